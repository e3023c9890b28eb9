// The update-service information: both readings of the resource per
// controller kind and generation, and the reading over HTTP with its retries
// and USB-NIC channel refreshes against the simulated controller and
// redfish-sim on loopback.
#include "callwrapper_test_support.h"
#include "redfish/IWYRRedfishSoftwareInventory.h"
#include "redfish/IWYRRedfishSoftwareUpdate.h"
#include "redfish/WYRImplRedfishServiceInfo.h"
#include "redfish/update_parameters.h"
#include "redfish/update_service_parsers.h"
#include "slow_requests.h"

namespace quon::redfish_test {
namespace {

// The update-service resource every test here serves; requests_to counts the GETs made to it.
constexpr char kServicePath[] = "/redfish/v1/UpdateService";

// The reading for an Olvex before K17: the upload target is the inventory, the install target
// comes from the Oem action named as an install, rollback stays empty, and member names match
// whatever their case.
TEST(UpdateServiceParsers, OlvexBeforeK17) {
    struct Case {
        const char* name;
        std::string body;
        UpdateServiceURIs expected;
    };
    const std::vector<Case> cases = {
        {"full",
         R"({"ServiceEnabled": true, "FirmwareInventory": {"@odata.id": "/inv"},
             "Actions": {"Oem": {"#Quon.Install": {"target": "/install"},
                                 "#Quon.Other": {"target": "/other"}}}})",
         {true, "/inv", "/inv", "/install", ""}},
        {"enabled as text", R"({"ServiceEnabled": "True"})", {false, "", "", "", ""}},
        {"enabled missing", R"({"FirmwareInventory": {}})", {false, "", "", "", ""}},
        {"names without case",
         R"({"serviceenabled": true, "firmwareinventory": {"@ODATA.ID": "/i"}})",
         {true, "/i", "/i", "", ""}},
        {"empty OEM actions", R"({"Actions": {"Oem": {}}})", {false, "", "", "", ""}},
    };
    // A "ServiceEnabled" given as the text "True" is not a boolean, so it reads as false, as when
    // the member is missing.
    for (const Case& c : cases) {
        UpdateServiceURIs uris;
        EXPECT_TRUE(ParseUpdateServiceResponse(c.body, uris)) << c.name;
        EXPECT_EQ(uris.serviceEnabled, c.expected.serviceEnabled) << c.name;
        EXPECT_EQ(uris.inventory, c.expected.inventory) << c.name;
        EXPECT_EQ(uris.upload, c.expected.upload) << c.name;
        EXPECT_EQ(uris.install, c.expected.install) << c.name;
        EXPECT_EQ(uris.rollback, c.expected.rollback) << c.name;
    }
    // A body that is not JSON returns false and leaves every field of the output as it was before
    // the call.
    UpdateServiceURIs kept{true, "/a", "/b", "/c", "/d"};
    EXPECT_FALSE(ParseUpdateServiceResponse("not json", kept));
    EXPECT_EQ(kept.inventory, "/a");
    EXPECT_TRUE(kept.serviceEnabled);
}

// The later reading: kind 1 (an Olvex from K17) or 2 (OpenBMC). MultipartHttpPushUri wins over
// HttpPushUri for both upload and install, rollback is set only for kind 1 with a multipart URI,
// and "ServiceEnabled" is ignored even where it is true.
TEST(UpdateServiceParsers, OpenBmcAndOlvexFromK17) {
    struct Case {
        const char* name;
        std::string body;
        std::uint32_t kind;
        UpdateServiceURIs expected;
        std::uint8_t multipart;
    };
    const std::string both =
        R"({"FirmwareInventory": {"@odata.id": "/inv"}, "HttpPushUri": "/push",
            "MultipartHttpPushUri": "/multi", "ServiceEnabled": true})";
    const std::string pushOnly = R"({"FirmwareInventory": {"@odata.id": "/inv"},
                                     "HttpPushUri": "/push"})";
    const std::vector<Case> cases = {
        {"multipart on an Olvex", both, 1, {false, "/inv", "/multi", "/multi", "/multi"}, 1},
        {"multipart on OpenBMC", both, 2, {false, "/inv", "/multi", "/multi", ""}, 1},
        {"push only on an Olvex", pushOnly, 1, {false, "/inv", "/push", "/push", ""}, 0},
        {"push only on OpenBMC", pushOnly, 2, {false, "/inv", "/push", "/push", ""}, 0},
        {"nothing", "{}", 2, {false, "", "", "", ""}, 0},
    };
    for (const Case& c : cases) {
        UpdateServiceURIs uris;
        // Starts at 7 so the check proves that a successful parse writes 0 or 1 itself.
        std::uint8_t multipart = 7;
        EXPECT_TRUE(ParseUpdateServiceResponseZUL(c.body, c.kind, uris, multipart)) << c.name;
        EXPECT_EQ(uris.serviceEnabled, c.expected.serviceEnabled) << c.name;
        EXPECT_EQ(uris.inventory, c.expected.inventory) << c.name;
        EXPECT_EQ(uris.upload, c.expected.upload) << c.name;
        EXPECT_EQ(uris.install, c.expected.install) << c.name;
        EXPECT_EQ(uris.rollback, c.expected.rollback) << c.name;
        EXPECT_EQ(multipart, c.multipart) << c.name;
    }
    // A failed parse must leave the multipart flag untouched, here still 1.
    std::uint8_t multipart = 1;
    UpdateServiceURIs uris;
    EXPECT_FALSE(ParseUpdateServiceResponseZUL("{", 1, uris, multipart));
    EXPECT_EQ(multipart, 1);
}

// Each test gets a controller host and an initialised library; MultipartPushUriAvailable is a
// global that the readings set, so it is zeroed before and after each test, keeping one test's
// value out of the next.
class ServiceInfoTest : public CallHost {
  protected:
    void SetUp() override {
        CallHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
        MultipartPushUriAvailable = 0;
    }
    void TearDown() override {
        MultipartPushUriAvailable = 0;
        CallHost::TearDown();
    }

    // redfish-sim without tokens, the controller pointing at it, and the
    // service information over the endpoint `port` (redfish-sim's by default).
    WYRImplRedfishServiceInfo& serve(const std::string& body, const std::string& script = "",
                                     int port = 0) {
        // Serves `body` at kServicePath, with `script` adding scripted answers.
        start_controller("127.0.0.1", {{kServicePath, body}}, script, false);
        RedfishConnectionInfo connection = ConnectionWith(AuthInfo{});
        // Tests pass a port such as 1 that nobody listens on, to drive the USB-NIC refresh.
        if (port != 0) connection.socket.port = port;
        // Kept in the fixture so the returned reference stays valid for the whole test; a later
        // serve call destroys the previous object.
        info = std::make_unique<WYRImplRedfishServiceInfo>(kServicePath, connection);
        return *info;
    }

    // The simulator's endpoint with `auth`.
    RedfishConnectionInfo ConnectionWith(const AuthInfo& auth) {
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        connection.auth = auth;
        return connection;
    }

    // Owns the object serve returns; null until serve is called.
    std::unique_ptr<WYRImplRedfishServiceInfo> info;
};

// The answer of a pre-K17 Olvex: ServiceEnabled, the inventory and an Oem install action, but no
// push URIs.
constexpr char kOlvexService[] =
    R"({"ServiceEnabled": true, "FirmwareInventory": {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"},
        "Actions": {"Oem": {"#QuonUpdateService.Install": {"target": "/redfish/v1/UpdateService/Actions/Oem/Install"}}}})";
// The K17 answer: both push URIs and no ServiceEnabled.
constexpr char kK17Service[] =
    R"({"FirmwareInventory": {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"},
        "HttpPushUri": "/redfish/v1/UpdateService/update",
        "MultipartHttpPushUri": "/redfish/v1/UpdateService/update-multipart"})";

// Generation 0x50 reads as 5, which selects the pre-K17 reading. The constructor sends nothing.
// One GET serves inventory, upload and install. Each GetRollbackURI asks again (1 to 3), since an
// empty rollback is not kept, and IsServiceEnabled asks once more (4).
TEST_F(ServiceInfoTest, AnOlvexBeforeK17AsksAgainForTheRollbackUriEveryTime) {
    set_generation(0x50);
    auto& service = serve(kOlvexService);
    EXPECT_EQ(service.BMCKind(), 1u);
    EXPECT_EQ(service.Generation(), 5);
    EXPECT_TRUE(redfish_sim->requests().empty());
    EXPECT_EQ(service.GetInventoryURI(), "/redfish/v1/UpdateService/FirmwareInventory");
    EXPECT_EQ(service.GetUploadURI(), "/redfish/v1/UpdateService/FirmwareInventory");
    EXPECT_EQ(service.GetInstallURI(), "/redfish/v1/UpdateService/Actions/Oem/Install");
    EXPECT_EQ(requests_to(kServicePath).size(), 1u);
    EXPECT_EQ(service.GetRollbackURI(), "");
    EXPECT_EQ(service.GetRollbackURI(), "");
    EXPECT_EQ(requests_to(kServicePath).size(), 3u);
    EXPECT_TRUE(service.IsServiceEnabled());
    EXPECT_EQ(requests_to(kServicePath).size(), 4u);
}

// With no generation set, the K17 reading applies: one GET fills all three targets with the
// multipart URI and raises the global flag.
TEST_F(ServiceInfoTest, AK17OlvexUsesTheMultipartPushUriForUploadInstallAndRollback) {
    auto& service = serve(kK17Service);
    EXPECT_EQ(service.Generation(), 6);
    EXPECT_EQ(service.GetRollbackURI(), "/redfish/v1/UpdateService/update-multipart");
    EXPECT_EQ(service.GetUploadURI(), "/redfish/v1/UpdateService/update-multipart");
    EXPECT_EQ(service.GetInstallURI(), "/redfish/v1/UpdateService/update-multipart");
    EXPECT_EQ(MultipartPushUriAvailable, 1);
    EXPECT_EQ(requests_to(kServicePath).size(), 1u);
    // This reading has no "ServiceEnabled".
    EXPECT_FALSE(service.IsServiceEnabled());
}

// The flag is raised beforehand to show that a reading without a multipart URI clears it to 0;
// OpenBMC gets no rollback target.
TEST_F(ServiceInfoTest, AnOpenBmcControllerWithoutMultipartPushesToItsHttpPushUri) {
    set_kind(2);
    MultipartPushUriAvailable = 1;
    auto& service = serve(R"({"HttpPushUri": "/redfish/v1/UpdateService/update"})");
    EXPECT_EQ(service.BMCKind(), 2u);
    EXPECT_EQ(service.GetUploadURI(), "/redfish/v1/UpdateService/update");
    EXPECT_EQ(service.GetInstallURI(), "/redfish/v1/UpdateService/update");
    EXPECT_EQ(MultipartPushUriAvailable, 0);
    EXPECT_EQ(service.GetRollbackURI(), "");
}

// A service that is busy for good, each answer taking 4 s: the query's
// rounds and the transport's attempts inside them are one read, which begins
// no attempt after five minutes: eleven attempts in each of two rounds, 14 s
// apart, and no third round nor a pause after the last.
TEST_F(ServiceInfoTest, ABusyServiceIsGivenUpAfterFiveMinutes) {
    // Every GET of the service answers 503, so no attempt succeeds.
    start_controller("127.0.0.1", {{kServicePath, kK17Service}},
                     std::string(R"({"GET )") + kServicePath + R"(": [{"status": 503}]})", false);
    // Each answer takes 4000 ms, which counts against the five-minute limit.
    SlowRequests slow(4000);
    const RedfishConnectionInfo connection = ConnectionWith(slow.auth());
    WYRImplRedfishServiceInfo service(kServicePath, connection);
    TraceMark mark;
    quon::testing::hold_real_time_for_testing();
    const std::uint64_t start = quon::platform::monotonic_ms();
    EXPECT_EQ(service.GetInventoryURI(), "");
    // Checks the attempt count, the recorded pauses and the elapsed time against the five-minute
    // limit.
    ExpectAReadGivenUpAfterFiveMinutes(requests_to(kServicePath).size(), recorded_sleeps(), start);
    const std::string trace = mark.text();
    // Two rounds, each tracing its final 503 once.
    EXPECT_EQ(occurrences(trace, "retryQuerytoRedfishService HTTP Status: 503"), 2u);
    EXPECT_NE(trace.find("RetryCount = 9, sleepSec = 10"), std::string::npos);
    EXPECT_NE(trace.find("sendQuerytoRedfishService Ret code = 57847"), std::string::npos);
}

// An update's factory wants four addresses of a service that answers 503
// for good, at once: its one read gives up after five minutes (attempts at
// 0, 10, ..., 300 s), and no address left empty begins it again, so the
// factory fails after 31 GETs and 300 s rather than four reads of five
// minutes each.
TEST_F(ServiceInfoTest, AnUpdatesFactoryReadsABusyServiceOnce) {
    // The same permanent 503, but with answers that take no time, so only the pauses add up.
    start_controller("127.0.0.1", {{kServicePath, kK17Service}},
                     std::string(R"({"GET )") + kServicePath + R"(": [{"status": 503}]})", false);
    quon::testing::hold_real_time_for_testing();
    SlowRequests token(0);
    const RedfishConnectionInfo connection = ConnectionWith(token.auth());
    IWYRRedfishSoftwareUpdate* update = nullptr;
    TraceMark mark;
    const std::uint64_t start = quon::platform::monotonic_ms();
    // The factory fails and leaves `update` null.
    EXPECT_EQ(API_WYR_REDFISH::localCreateRedfishUpdateIF(connection, &update), 0xE005);
    std::unique_ptr<IWYRRedfishSoftwareUpdate> owned(update);
    EXPECT_EQ(update, nullptr);
    // 31 attempts at 0, 10, ..., 300 s are separated by 30 pauses of 10000 ms, so 30 × 10 s = 300
    // s in all.
    EXPECT_EQ(requests_to(kServicePath).size(), 31u);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(30, 10000));
    EXPECT_EQ(seconds_since(start), 300u);
    // A single final code in the trace shows the four addresses shared one read.
    EXPECT_EQ(occurrences(mark.text(), "sendQuerytoRedfishService Ret code = 57847"), 1u);
}

// One refresh (flow_runs 1) is enough: the endpoint's port becomes redfish-sim's, and the same
// call then succeeds.
TEST_F(ServiceInfoTest, AChannelRefreshFindsTheControllerAtItsNewPort) {
    // The endpoint names a port nobody listens on; the controller reports
    // redfish-sim's port once the USB-NIC was switched off and on again.
    auto& service = serve(kK17Service, "", 1);
    TraceMark mark;
    EXPECT_EQ(service.GetInventoryURI(), "/redfish/v1/UpdateService/FirmwareInventory");
    EXPECT_EQ(service.Endpoint().port, redfish_sim->port());
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("Refreshing the usbnic channel connection."), std::string::npos);
    EXPECT_NE(trace.find("USBNIC Connection enabled"), std::string::npos);
    EXPECT_EQ(flow_runs, 1);
}

// The controller keeps reporting port 1, so every refresh leads to the same dead port.
TEST_F(ServiceInfoTest, AnUnreachableControllerIsRefreshedThreeTimesAtMost) {
    auto& service = serve(kK17Service, "", 1);
    auto state = sim.state();
    state.https_port = 1;
    sim.set_state(state);
    TraceMark mark;
    EXPECT_EQ(service.GetInventoryURI(), "");
    // The refresh is tried three times, then the read gives up with an empty URI.
    EXPECT_EQ(flow_runs, 3);
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("sendQuerytoRedfishService Ret code = 49159"), std::string::npos);
    // No request ever reached redfish-sim.
    EXPECT_TRUE(redfish_sim->requests().empty());
}

// With Basic auth the dead port is kept: no refresh runs, and host and port stay as given.
TEST_F(ServiceInfoTest, ABasicEndpointIsNeverMovedToTheUsbnicLink) {
    start_controller("127.0.0.1", {{kServicePath, kK17Service}}, "", false);
    RedfishConnectionInfo connection;
    connection.socket = socket_info();
    connection.socket.port = 1;
    connection.auth.authType = kAuthTypeBasic;
    WYRImplRedfishServiceInfo service(kServicePath, connection);
    TraceMark mark;
    EXPECT_EQ(service.GetInventoryURI(), "");
    EXPECT_EQ(flow_runs, 0);
    EXPECT_EQ(service.Endpoint().host, "127.0.0.1");
    EXPECT_EQ(service.Endpoint().port, 1);
    EXPECT_EQ(mark.text().find("Refreshing the usbnic channel connection."), std::string::npos);
}

// Every target the update service hands back goes through the controller-path
// check before an object is built on it: a refused one fails the factory with
// 0xE006, and nothing but the update-service query itself was sent.
TEST_F(ServiceInfoTest, TheFactoriesRefuseTargetsOutsideTheControllersTree) {
    // Each case gives the status expected from the update factory and from the inventory factory.
    // The inventory factory uses only the inventory target, so it fails only where that target is
    // refused.
    struct Case {
        const char* name;
        std::uint8_t generation;
        std::string service;
        RedfishLibStatus update;
        RedfishLibStatus inventory;
    };
    const std::string inventory =
        R"("FirmwareInventory": {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"})";
    // Generation 0x61 selects the K17 reading and 0x50 the pre-K17 one with its Oem install
    // action.
    const std::vector<Case> cases = {
        {"a multipart push URI that climbs out of the tree", 0x61,
         "{" + inventory +
             R"(, "MultipartHttpPushUri": "/redfish/v1/../../private/steal-image?x=1"})",
         0xE006, 0},
        {"a push URI on another host", 0x61,
         "{" + inventory + R"(, "HttpPushUri": "https://192.0.2.9/redfish/v1/UpdateService/u"})",
         0xE006, 0},
        {"an inventory on another port", 0x61,
         R"({"FirmwareInventory": {"@odata.id": "https://127.0.0.1:1/redfish/v1/Inv"},
             "MultipartHttpPushUri": "/redfish/v1/UpdateService/update-multipart"})",
         0xE006, 0xE006},
        {"an inventory that is no path", 0x61,
         R"({"FirmwareInventory": {"@odata.id": "FirmwareInventory"},
             "MultipartHttpPushUri": "/redfish/v1/UpdateService/update-multipart"})",
         0xE006, 0xE006},
        {"a K16 install target that climbs out with a query and a fragment", 0x50,
         "{" + inventory +
             R"(, "Actions": {"Oem": {"#QuonUpdateService.Install":
                 {"target": "/redfish/v1/../../cgi-bin/steal?x=1#frag"}}}})",
         0xE006, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_generation(c.generation);
        // A fresh redfish-sim per case, so request_lines below holds only this case's requests.
        redfish_sim.reset();
        serve(c.service);
        SlowRequests token(0);
        const RedfishConnectionInfo connection = ConnectionWith(token.auth());
        IWYRRedfishSoftwareUpdate* update = nullptr;
        EXPECT_EQ(API_WYR_REDFISH::localCreateRedfishUpdateIF(connection, &update), c.update);
        std::unique_ptr<IWYRRedfishSoftwareUpdate> ownedUpdate(update);
        EXPECT_EQ(update != nullptr, c.update == 0);
        IWYRRedfishSoftwareInventory* reader = nullptr;
        EXPECT_EQ(API_WYR_REDFISH::CreateRedfishInventoryIF(connection, &reader), c.inventory);
        std::unique_ptr<IWYRRedfishSoftwareInventory> ownedReader(reader);
        // Only GETs of the service itself: no request was sent to a refused target.
        for (const std::string& line : request_lines())
            EXPECT_EQ(line, std::string("GET ") + kServicePath);
    }
}

// An absolute URL of the controller itself is accepted; the objects are
// handed its path.
TEST_F(ServiceInfoTest, TheFactoriesHandOnThePathOfTheControllersOwnUrls) {
    // The fixture is set after start because the origin needs redfish-sim's port, which is known
    // only once it listens.
    serve("{}");
    const std::string origin = "https://127.0.0.1:" + std::to_string(redfish_sim->port());
    redfish_sim->set_fixture(kServicePath, R"({"FirmwareInventory": {"@odata.id": ")" + origin +
                                               R"(/redfish/v1/UpdateService/FirmwareInventory"},
                        "MultipartHttpPushUri": ")" +
                                               origin +
                                               R"(/redfish/v1/UpdateService/update-multipart"})");
    SlowRequests token(0);
    const RedfishConnectionInfo connection = ConnectionWith(token.auth());
    IWYRRedfishSoftwareUpdate* update = nullptr;
    TraceMark mark;
    ASSERT_EQ(API_WYR_REDFISH::localCreateRedfishUpdateIF(connection, &update), 0);
    delete update;
    // The trace shows each target reduced to its path, with the origin removed.
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("inventoryURL= /redfish/v1/UpdateService/FirmwareInventory "),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("installURL=/redfish/v1/UpdateService/update-multipart "),
              std::string::npos);
    EXPECT_NE(trace.find("RollbackURL= /redfish/v1/UpdateService/update-multipart"),
              std::string::npos);
}

// A default connection names no host: the read sends nothing, traces "IP Address Invalid" and
// returns an empty URI.
TEST_F(ServiceInfoTest, AnEmptyHostAsksNothing) {
    RedfishConnectionInfo connection;
    WYRImplRedfishServiceInfo service(kServicePath, connection);
    TraceMark mark;
    EXPECT_EQ(service.GetInventoryURI(), "");
    EXPECT_NE(mark.text().find("IP Address Invalid"), std::string::npos);
}

}  // namespace
}  // namespace quon::redfish_test
