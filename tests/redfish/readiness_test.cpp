// Controller readiness and system information over Redfish, against
// redfish-sim on loopback with real libcurl; every pause is recorded.
#include "callwrapper_test_support.h"
#include "platform/testing_hooks.h"
#include "redfish/IWYRRedfishSystemInfo.h"
#include "redfish/WYRImplRedfishSystemInfo.h"
#include "slow_requests.h"

namespace quon::redfish_test {
namespace {

constexpr char kBmcPath[] = "/redfish/v1/Managers/bmc";
constexpr char kGenerationPath[] =
    "/redfish/v1/Systems/System.Embedded.1/Oem/Quon/QuonSystem/System.Embedded.1";

class ReadinessTest : public CallHost {
  protected:
    void SetUp() override {
        CallHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    }

    // redfish-sim without tokens, and an object over it with the call
    // wrapper's wait settings (and `auth`).
    WYRImplRedfishSystemInfo& serve(std::map<std::string, std::string> fixtures,
                                    const std::string& script = "", AuthInfo auth = {}) {
        quon::testing::RedfishSimOptions options;
        options.fixtures = std::move(fixtures);
        options.script = script;
        start_sim("127.0.0.1", options, false);
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        connection.auth = auth;
        connection.jobWaitStatus = &waits;
        info = std::make_unique<WYRImplRedfishSystemInfo>(connection);
        return *info;
    }

    JobWaitStatusInfo waits{1, 720, 30, 1800, 10, 1, 1};
    std::unique_ptr<WYRImplRedfishSystemInfo> info;
};

TEST_F(ReadinessTest, AReadyOlvexIsAskedOnce) {
    auto& system = serve({}, ready_script());
    EXPECT_EQ(system.waitTillOlvexReady(), 0);
    const auto posts = requests_to(kZMServicePath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].body.value_or(""), "{\n}");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(ReadinessTest, AnOlvexThatNeverSaysReadyIsGivenUpAfterTwentyFiveQueries) {
    // "ready" in lower case is not ready.
    auto& system = serve({}, ready_script("ready"));
    // A controller that answers at once, however fast this build's requests.
    quon::testing::hold_real_time_for_testing();
    TraceMark mark;
    EXPECT_EQ(system.waitTillOlvexReady(), 0xE000);
    EXPECT_EQ(requests_to(kZMServicePath).size(), 25u);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(24, 30000));
    EXPECT_NE(mark.text().find("waitTillOlvex is not ready. Waiting for 720 havingwith max wait "
                               "time 720"),
              std::string::npos);
}

// The three waits against a controller that is never ready.
enum class Wait { kOlvex, kZM, kOpenBmc };

constexpr char kNeverReadyZM[] = R"({"Status": "Busy", "ZMStatus": "Busy"})";
constexpr char kNeverReadyBmc[] = R"({"Oem": {"Quon": {"BMCReady": "no"}}})";

class ReadinessClockTest : public ReadinessTest {
  protected:
    // A controller that never says ready to `wait`, every request taking
    // `requestMs`; the wait's result, its queries and the seconds it took.
    struct Outcome {
        RedfishLibStatus result;
        std::size_t queries;
        std::uint64_t seconds;
    };
    Outcome never_ready(Wait wait, SlowRequests& requests) {
        const std::string zmScript =
            std::string(R"({"POST )") + kZMServicePath + R"(": [{"body": )" + kNeverReadyZM + "}]}";
        auto& system = wait == Wait::kOpenBmc
                           ? serve({{kBmcPath, kNeverReadyBmc}}, "", requests.auth())
                           : serve({}, zmScript, requests.auth());
        const std::uint64_t start = quon::platform::monotonic_ms();
        const RedfishLibStatus result = wait == Wait::kOlvex ? system.waitTillOlvexReady()
                                        : wait == Wait::kZM  ? system.waitTillZMReady()
                                                             : system.waitTillZULReady();
        const std::size_t queries =
            requests_to(wait == Wait::kOpenBmc ? kBmcPath : kZMServicePath).size();
        return {result, queries, seconds_since(start)};
    }
};

// Every wait counts the sum of its pauses, however long the controller takes
// to answer: 25 queries of 720 s in steps of 30 s, the last at the end of the
// budget's pauses and no pause after it, whether the answers come at once,
// after 100 ms, 1.5 s or 20 s. A budget of 0 asks once, one below the
// interval pauses for the budget and asks again. No clock ends the wait: a
// controller that holds every request up to the request's limit of two
// minutes gets its 25 queries too, 720 s of pauses and 25 times two minutes.
TEST_F(ReadinessClockTest, TheWaitCountsItsPausesNotTheAnswersTime) {
    struct Case {
        const char* name;
        Wait wait;
        std::uint64_t requestMs;
        std::size_t queries;
        std::uint32_t maxWait = 720;
    };
    const std::vector<Case> cases = {
        {"Olvex at once", Wait::kOlvex, 0, 25},
        {"ZM at once", Wait::kZM, 0, 25},
        {"OpenBMC at once", Wait::kOpenBmc, 0, 25},
        {"Olvex, answers of 100 ms", Wait::kOlvex, 100, 25},
        {"OpenBMC, answers of 1.5 s", Wait::kOpenBmc, 1500, 25},
        {"ZM, answers of 20 s", Wait::kZM, 20000, 25},
        {"OpenBMC, answers of 20 s", Wait::kOpenBmc, 20000, 25},
        {"ZM, 300 s, answers of 200 ms", Wait::kZM, 200, 11, 300},
        {"a budget of 0", Wait::kOpenBmc, 0, 1, 0},
        {"a budget of 1 s", Wait::kOlvex, 0, 2, 1},
        {"a budget below the interval", Wait::kZM, 0, 2, 29},
        {"Olvex at the request limit", Wait::kOlvex, 120000, 25},
        {"ZM at the request limit", Wait::kZM, 120000, 25},
        {"OpenBMC at the request limit", Wait::kOpenBmc, 120000, 25},
    };
    const char* names[] = {"waitTillOlvexReady", "waitTillZMReady", "waitTillZULReady"};
    // Requests take the time their rows give, however fast this build's are.
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps.clear();
        waits.readyMaxWait = c.maxWait;
        SlowRequests requests(c.requestMs);
        TraceMark mark;
        const Outcome outcome = never_ready(c.wait, requests);
        EXPECT_EQ(outcome.result, 0xE000);
        EXPECT_EQ(outcome.queries, c.queries);
        // Pauses between the queries, none after the last.
        const std::vector<std::uint64_t> pauses = recorded_sleeps();
        EXPECT_EQ(pauses.size(), c.queries - 1);
        std::uint64_t paused = 0;
        for (std::uint64_t ms : pauses) paused += ms;
        const std::string name = names[static_cast<int>(c.wait)];
        EXPECT_EQ(paused, c.maxWait * 1000ull);
        EXPECT_EQ(outcome.seconds, c.maxWait + c.queries * c.requestMs / 1000);
        EXPECT_NE(mark.text().find(name + " gives up after " + std::to_string(c.maxWait) +
                                   " s (budget " + std::to_string(c.maxWait) + " s)"),
                  std::string::npos);
    }
}

// The longest a readiness wait takes over Redfish is its pauses and its
// queries, each a read of up to seven minutes (421 s) on the OpenBMC-based
// controller: 3 hours 8 minutes for 720 s in steps of 30 s. A service that
// answers 503 for good, each answer 90.333 s late, holds each query's read
// for four attempts, the last begun at 300.999 s, 391 s in all: the wait
// takes its 25 reads and 720 s of pauses, 10503 s, within that bound.
TEST_F(ReadinessClockTest, ABusyServiceHoldsTheWaitForItsReadsAndPausesAndNoLonger) {
    SlowRequests requests(90333);
    auto& system = serve({}, std::string(R"({"GET )") + kBmcPath + R"(": [{"status": 503}]})",
                         requests.auth());
    // Only the answers' time and the pauses pass on the clock.
    quon::testing::hold_real_time_for_testing();
    const std::uint64_t start = quon::platform::monotonic_ms();
    EXPECT_EQ(system.waitTillZULReady(), 0xE000 | 503);
    const std::uint64_t seconds = seconds_since(start);
    EXPECT_EQ(requests_to(kBmcPath).size(), 25u * 4);
    EXPECT_EQ(count_sleeps(10000), 25 * 3);
    EXPECT_EQ(count_sleeps(30000), 24);
    EXPECT_EQ(seconds, 10503u);
    EXPECT_LE(seconds, 25u * 421 + 720);
}

// A controller that answers slowly and becomes ready within the budget's
// pauses is waited for: not ready for 19 queries, each answered after 20 s,
// ready at the 20th; ready only at the 25th, the last of 720 s; and ready at
// the fourth query of the largest budget, which is a long wait, not none.
TEST_F(ReadinessClockTest, ASlowControllerThatBecomesReadyIsWaitedFor) {
    struct Case {
        const char* name;
        Wait wait;
        std::uint64_t requestMs;
        std::size_t notReady;
        std::uint32_t maxWait;
    };
    const Case cases[] = {
        {"Olvex, answers of 20 s, ready at the 20th", Wait::kOlvex, 20000, 19, 720},
        {"OpenBMC, answers of 20 s, ready at the 25th", Wait::kOpenBmc, 20000, 24, 720},
        {"ZM, the largest budget", Wait::kZM, 0, 3, 4294967295u},
    };
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps.clear();
        waits.readyMaxWait = c.maxWait;
        SlowRequests requests(c.requestMs);
        std::string answers;
        const std::string path = c.wait == Wait::kOpenBmc ? kBmcPath : kZMServicePath;
        const std::string busy = c.wait == Wait::kOpenBmc ? kNeverReadyBmc : kNeverReadyZM;
        for (std::size_t i = 0; i < c.notReady; ++i) answers += R"({"body": )" + busy + "}, ";
        answers += c.wait == Wait::kOpenBmc
                       ? R"({"body": {"Oem": {"Quon": {"BMCReady": "Ready"}}}})"
                       : R"({"body": {"Status": "Ready", "ZMStatus": "Ready"}})";
        const std::string method = c.wait == Wait::kOpenBmc ? "GET " : "POST ";
        auto& system = serve({}, "{\"" + method + path + "\": [" + answers + "]}", requests.auth());
        const RedfishLibStatus result = c.wait == Wait::kOlvex ? system.waitTillOlvexReady()
                                        : c.wait == Wait::kZM  ? system.waitTillZMReady()
                                                               : system.waitTillZULReady();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(requests_to(path).size(), c.notReady + 1);
        EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(c.notReady, 30000));
    }
}

TEST_F(ReadinessClockTest, AStopEndsTheWaitAtOnce) {
    // The stop arrives during the second query: no pause and no query follow.
    SlowRequests stopping(0, 2);
    TraceMark mark;
    const Outcome outcome = never_ready(Wait::kOlvex, stopping);
    EXPECT_EQ(outcome.result, 0xE000);
    EXPECT_EQ(stopping.requests, 2);
    EXPECT_GE(outcome.queries, 1u);
    EXPECT_LE(outcome.queries, 2u);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>{30000});
    EXPECT_NE(mark.text().find("waitTillOlvexReady ends: the run is stopping"), std::string::npos);

    // The stop stays requested: the next wait asks nothing and awaits nothing.
    sleeps.clear();
    SlowRequests requests(0);
    const Outcome unasked = never_ready(Wait::kOpenBmc, requests);
    EXPECT_EQ(unasked.result, 0xE000);
    EXPECT_EQ(requests.requests, 0);
    EXPECT_EQ(unasked.queries, 0u);
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(ReadinessTest, AFailingQueryCountsAsNotReady) {
    auto& system = serve({}, ready_script("Ready", 500));
    waits.readyMaxWait = 60;
    EXPECT_EQ(system.waitTillZMReady(), 0xE000);
    EXPECT_EQ(requests_to(kZMServicePath).size(), 3u);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(2, 30000));
}

TEST_F(ReadinessTest, SwitchedOffWaitsAskNothing) {
    auto& system = serve({}, ready_script("busy"));
    waits.zmReadyCheck = 0;
    waits.bmcReadyCheck = 0;
    EXPECT_EQ(system.waitTillOlvexReady(), 0);
    EXPECT_EQ(system.waitTillZMReady(), 0);
    EXPECT_EQ(system.waitTillZULReady(), 0);
    RedfishConnectionInfo connection;
    connection.socket = socket_info();
    WYRImplRedfishSystemInfo withoutSettings(connection);
    EXPECT_EQ(withoutSettings.waitTillOlvexReady(), 0);
    EXPECT_EQ(withoutSettings.waitTillZULReady(), 0);
    EXPECT_TRUE(redfish_sim->requests().empty());
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(ReadinessTest, TheOpenBmcControllersReadyFlag) {
    struct Case {
        std::string body;
        int result;
        std::size_t queries;
    };
    const std::vector<Case> cases = {
        {R"({"Oem": {"Quon": {"BMCReady": true}}})", 0, 1},
        {R"({"Oem": {"Quon": {"BMCReady": "Ready"}}})", 0, 1},
        {R"({"oem": {"quon": {"bmcready": "true"}}})", 0, 1},
        {R"({"Oem": {"Quon": {"BMCReady": "yes"}}})", 0xE000, 3},
        {R"({"Oem": {"Quon": {}}})", 0xE000, 3},
        {R"({"Oem": {}})", 0xE000, 3},
        {"not json", 0xE006, 3},
    };
    waits.readyMaxWait = 60;
    for (const Case& c : cases) {
        auto& system = serve({{kBmcPath, c.body}});
        sleeps.clear();
        EXPECT_EQ(system.waitTillZULReady(), c.result) << c.body;
        EXPECT_EQ(requests_to(kBmcPath).size(), c.queries) << c.body;
        // A pause between the queries that did not find it ready.
        EXPECT_EQ(recorded_sleeps().size(), c.result == 0 ? 0u : c.queries - 1) << c.body;
    }
}

// The controller answers 404 for good: each query's GET keeps its eleven
// attempts 10 s apart, the wait pauses its 30 s between the two queries, and
// ends with the last query's code.
TEST_F(ReadinessTest, TheOpenBmcWaitEndsWithTheLastQuerysCode) {
    auto& system = serve({});
    waits.readyMaxWait = 30;
    sleeps.clear();
    quon::testing::hold_real_time_for_testing();
    EXPECT_EQ(system.waitTillZULReady(), 0xE194);
    EXPECT_EQ(requests_to(kBmcPath).size(), 22u);
    std::vector<std::uint64_t> pauses(10, 10000);
    pauses.push_back(30000);
    pauses.insert(pauses.end(), 10, 10000);
    EXPECT_EQ(recorded_sleeps(), pauses);
}

TEST_F(ReadinessTest, SystemIdAndFirmwareVersion) {
    auto& system =
        serve({{"/redfish/v1/Systems/System.Embedded.1",
                R"({"Oem": {"Quon": {"QuonSystem": {"SystemID": 1234}}}})"},
               {"/redfish/v1/Managers/Olvex.Embedded.1", R"({"FirmwareVersion": "7.10.30"})"}});
    IWYRRedfishZMAttributeInfo* id = nullptr;
    ASSERT_EQ(system.GetSystemID(&id), 0);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->GetSystemID(), "04d2");
    EXPECT_EQ(id->GetStatus(), "");
    delete id;
    IWYRRedfishOlvexInfo* version = nullptr;
    ASSERT_EQ(system.GetOlvexFirmwareVersion(&version), 0);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->GetFirmwareVersion(), "7.10.30");
    delete version;
}

TEST_F(ReadinessTest, AnswersThatAreNotJsonHandOutNothing) {
    auto& system = serve({{"/redfish/v1/Managers/Olvex.Embedded.1", "<html/>"}});
    IWYRRedfishOlvexInfo* version = nullptr;
    EXPECT_EQ(system.GetOlvexFirmwareVersion(&version), 0xE006);
    EXPECT_EQ(version, nullptr);
    IWYRRedfishZMAttributeInfo* id = nullptr;
    EXPECT_EQ(system.GetSystemID(&id), 0xE194);
    EXPECT_EQ(id, nullptr);
}

TEST_F(ReadinessTest, RemoteGenerationOverRedfish) {
    auto& system = serve({{kGenerationPath, R"({"SystemGeneration": "K17 Monolithic"})"}});
    EXPECT_EQ(system.QuerytoRedfishServiceSystemGeneration(), 6);
    EXPECT_EQ(requests_to(kGenerationPath).size(), 1u);
    RedfishConnectionInfo empty;
    WYRImplRedfishSystemInfo noHost(empty);
    TraceMark mark;
    EXPECT_EQ(noHost.QuerytoRedfishServiceSystemGeneration(), 0xE000);
    EXPECT_NE(mark.text().find("IP Address Invalid"), std::string::npos);
}

// A generation resource that is busy for good, each answer taking 4 s: the
// query's rounds and the transport's attempts inside them are one read,
// which begins no attempt after five minutes: eleven attempts in each of two
// rounds, 14 s apart, and no third round nor a pause after the last.
TEST_F(ReadinessTest, ABusyGenerationIsGivenUpAfterFiveMinutes) {
    SlowRequests slow(4000);
    auto& system = serve(
        {}, std::string(R"({"GET )") + kGenerationPath + R"(": [{"status": 503}]})", slow.auth());
    TraceMark mark;
    quon::testing::hold_real_time_for_testing();
    const std::uint64_t start = quon::platform::monotonic_ms();
    EXPECT_EQ(system.QuerytoRedfishServiceSystemGeneration(), 0);
    ExpectAReadGivenUpAfterFiveMinutes(requests_to(kGenerationPath).size(), recorded_sleeps(),
                                       start);
    const std::string trace = mark.text();
    EXPECT_EQ(occurrences(trace, " QuerytoRedfishServiceSystemGeneration HTTP Status: 503"), 2u);
    EXPECT_NE(trace.find("RetryCount = 2, sleepSec = 10"), std::string::npos);
}

// The generation `body` names, read by a system object whose last answer named
// K14 (3): a body that says nothing leaves the K14 standing.
void ExpectGenerationAfterK14(const std::string& body, int generation, const std::string& label) {
    WYRImplRedfishSystemInfo system{RedfishConnectionInfo{}};
    const std::string earlier = R"({"SystemGeneration": "K14"})";
    ASSERT_EQ(system.parseServiceQueryResponseForRemoteSystemGeneration(&earlier), 3);
    EXPECT_EQ(system.parseServiceQueryResponseForRemoteSystemGeneration(&body), generation)
        << label;
}

TEST(RemoteGeneration, TheFirstLabelInOrderWins) {
    struct Case {
        std::string body;
        int generation;
    };
    const std::vector<Case> cases = {
        {R"({"SystemGeneration": "K16 Modular"})", 5},
        {R"({"SystemGeneration": "K17 or K13"})", 2},
        {R"({"SystemGeneration": "K18"})", 7},
        {R"({"systemgeneration": "K15"})", 4},
        {R"({"SystemGeneration": "Z9"})", 0},
        {R"({"SystemGeneration": ""})", 3},  // unchanged
        {R"({"Other": "K16"})", 3},          // unchanged
        {"K16", 3},                          // not JSON: unchanged
    };
    for (const Case& c : cases) ExpectGenerationAfterK14(c.body, c.generation, c.body);
    WYRImplRedfishSystemInfo system{RedfishConnectionInfo{}};
    EXPECT_EQ(system.parseServiceQueryResponseForRemoteSystemGeneration(nullptr), 0);
}

// Only a JSON text of printable ASCII names a generation, by the first label
// it holds; any other value is a generation not recognised (0), and an
// absent, null or empty member says nothing (the earlier K14 stays).
TEST(RemoteGeneration, OnlyATextOfPrintableCharactersNamesAGeneration) {
    struct Case {
        const char* name;
        std::string body;
        int generation;
    };
    const std::vector<Case> cases = {
        {"a text", R"({"SystemGeneration": "K17"})", 6},
        {"K16 among other words", R"({"SystemGeneration": "Quon K16 Monolithic"})", 5},
        {"K13 and K17", R"({"SystemGeneration": "K13 and K17"})", 2},
        {"an escaped backslash, no NUL", R"({"SystemGeneration": "K17 \\u0000"})", 6},
        {"an object holding a label", R"({"SystemGeneration": {"a": "K17"}})", 0},
        {"an array holding a label", R"({"SystemGeneration": ["K17"]})", 0},
        {"a number", R"({"SystemGeneration": 17})", 0},
        {"a boolean", R"({"SystemGeneration": true})", 0},
        {"an encoded NUL after the label", R"({"SystemGeneration": "K17\u0000"})", 0},
        {"an encoded NUL alone", R"({"SystemGeneration": "\u0000"})", 0},
        {"an encoded NUL elsewhere", R"({"Name": "a\u0000b", "SystemGeneration": "K17"})", 0},
        {"an encoded line feed", R"({"SystemGeneration": "K17\n"})", 0},
        {"a raw tab", "{\"SystemGeneration\": \"K17\t\"}", 0},
        {"an encoded DEL", R"({"SystemGeneration": "K17\u007f"})", 0},
        {"a letter beyond ASCII", R"({"SystemGeneration": "K17 \u00e9"})", 0},
        {"null", R"({"SystemGeneration": null})", 3},
    };
    for (const Case& c : cases) ExpectGenerationAfterK14(c.body, c.generation, c.name);
    // Escapes are followed as the parser follows them.
    EXPECT_TRUE(HoldsEncodedNul(R"({"b\u0000": 1})"));
    EXPECT_TRUE(HoldsEncodedNul(R"({"a": "\\\u0000"})"));
    EXPECT_FALSE(HoldsEncodedNul(R"({"a": "\\u0000"})"));
    EXPECT_FALSE(HoldsEncodedNul(R"({"a": "\"\\", "u0000": "\u0001"})"));
}

TEST(AnswerParsers, ReadTheirMembers) {
    std::unique_ptr<IWYRRedfishZMAttributeInfo> id(
        ParseSystemIDResponse(R"({"Oem": {"Quon": {"QuonSystem": {"SystemID": "2770"}}}})"));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->GetSystemID(), "0ad2");
    id.reset(ParseSystemIDResponse(R"({"Oem": {"Quon": {}}})"));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->GetSystemID(), "");
    EXPECT_EQ(ParseSystemIDResponse("nope"), nullptr);
    std::unique_ptr<IWYRRedfishZMAttributeInfo> zm(
        ParseZMServiceResponse(R"({"ZMStatus": "Ready", "Status": "Busy"})"));
    ASSERT_TRUE(zm);
    EXPECT_EQ(zm->GetZMStatus(), "Ready");
    EXPECT_EQ(zm->GetStatus(), "Busy");
    std::unique_ptr<IWYRRedfishOlvexInfo> version(
        ParseOlvexFirmwareVersionResponse(R"({"FirmwareVersion": 7})"));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->GetFirmwareVersion(), "7");
    EXPECT_EQ(ParseBMCReadyResponse(R"({"Oem": {"Quon": {"BMCReady": true}}})"), 0);
    EXPECT_EQ(ParseBMCReadyResponse(R"({"Oem": {"Quon": {"BMCReady": false}}})"), 0xE000);
    EXPECT_EQ(ParseBMCReadyResponse("["), 0xE006);
}

TEST_F(ReadinessTest, TheFactoryChecksItsInputs) {
    int authObject = 0;
    RedfishConnectionInfo connection;
    connection.socket.host = "[::1]";
    connection.auth.authObject = &authObject;
    IWYRRedfishSystemInfo* created = nullptr;
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishSystemInfoIF(connection, &created), 0xE00B);
    EXPECT_EQ(created, nullptr);
    connection.socket.host = "::1";
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishSystemInfoIF(connection, nullptr), 0xE00B);
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishSystemInfoIF(connection, &created), 0);
    ASSERT_NE(created, nullptr);
    delete created;
    API_WYR_REDFISH::Finalize();
    created = nullptr;
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishSystemInfoIF(connection, &created), 0xE00A);
    EXPECT_EQ(created, nullptr);
}

}  // namespace
}  // namespace quon::redfish_test
