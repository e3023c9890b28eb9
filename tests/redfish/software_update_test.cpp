// The update client's core against the simulated controller (IPMI) and
// redfish-sim on loopback: the flow chosen per controller kind and
// generation, the kind and generation queries, the waits for the controller,
// the lock-down query, the inventory GET and its headers, the answers'
// locations, and the USB-NIC brought back after a reset.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "platform/testing_hooks.h"
#include "slow_requests.h"
#include "update_client_test_support.h"

namespace quon::redfish_test {
namespace {

using Update = WYRImplRedfishSoftwareUpdate;

// Records which Olvex install ran and what it found; everything else is the
// real client.
class RecordingUpdate : public WYRImplRedfishSoftwareUpdate {
  public:
    using WYRImplRedfishSoftwareUpdate::WYRImplRedfishSoftwareUpdate;
    // Stands in for the Olvex install: counts calls, keeps the path, and snapshots the job message
    // as it was on entry, so a test can see what UpdatePackage cleared before calling here. It
    // then plants the scripted job texts, so UpdatePackage has something to hand out, and returns
    // installResult unchanged.
    RedfishLibStatus InstallPackage(const char* path) override {
        ++installs;
        installPath = path;
        messageOnEntry = LastJobMessage.GetMessage();
        // Only a non-empty jobMessage is planted; with an empty one the global keeps whatever
        // UpdatePackage left in it, which is how the second half of the first test gets a message
        // with two empty texts.
        if (!jobMessage.empty()) LastJobMessage.Set(jobMessage, jobMessageId);
        return installResult;
    }
    // Number of InstallPackage calls; push flows must leave it at 0.
    int installs = 0;
    std::string installPath;
    // LastJobMessage's message text at the moment InstallPackage was entered.
    std::string messageOnEntry;
    // Texts written into LastJobMessage during the install; left empty, nothing is written.
    std::string jobMessage;
    std::string jobMessageId;
    // Returned as is from InstallPackage, and in the first test passed straight through
    // UpdatePackage, for example 0xE009.
    RedfishLibStatus installResult = 0;
};

// Fixture over UpdateClientHost that can also build a RecordingUpdate on the host's working
// connection with an auth of the test's choice, and can change the generation text that
// redfish-sim serves at the remote generation path.
class UpdateClientTest : public UpdateClientHost {
  protected:
    // The recording client is released before the host's own TearDown runs, so it goes while the
    // simulators and settings it was built on still exist.
    void TearDown() override {
        recorder.reset();
        UpdateClientHost::TearDown();
    }

    // Serves the script together with a remote generation of "K16", then builds the recorder on a
    // copy of the host client's working connection with only the auth replaced. The inventory and
    // multipart paths are passed twice, once for each pair of targets the constructor takes. Any
    // earlier recorder is destroyed when the new one is assigned.
    RecordingUpdate& recording(const std::string& scriptText, AuthInfo auth = {}) {
        serve(scriptText, {{kRemoteGenerationPath, R"({"SystemGeneration": "K16"})"}});
        RedfishConnectionInfo connection = client->WorkingConnection();
        connection.auth = auth;
        recorder = std::make_unique<RecordingUpdate>(connection, kInventoryPath, kMultipartPath,
                                                     kInventoryPath, kMultipartPath);
        return *recorder;
    }

    // Replaces the served generation after recording() has set "K16"; the text is pasted into the
    // JSON unescaped, so it must not hold a quote or backslash.
    void set_remote_generation(const std::string& text) {
        redfish_sim->set_fixture(kRemoteGenerationPath,
                                 R"({"SystemGeneration": ")" + text + R"("})");
    }

    // Owns the client that recording() returns by reference; the reference is only good until the
    // next recording() call or TearDown.
    std::unique_ptr<RecordingUpdate> recorder;
};

// A client of a controller at 127.0.0.1:8443 that is never asked anything.
std::unique_ptr<Update> unconnected_client() {
    RedfishConnectionInfo connection;
    connection.socket.host = "127.0.0.1";
    connection.socket.port = 8443;
    return update_client(connection);
}

// --- The flow per controller --------------------------------------------------

TEST_F(UpdateClientTest, AnOlvexBeforeK17InstallsAndHandsOutTheJobMessage) {
    // Generation byte 0x50 comes back as GenerationType 5 below, the before-K17 case that goes to
    // the install.
    set_generation(0x50);
    auto& update = recording(script({}));
    // Creates the IPMI helper; without it the kind and generation queries fail with 0xE00F, as
    // KindAndGenerationInBand shows.
    helper();
    update.jobMessage = "Firmware update failed";
    update.jobMessageId = "QUON.1.RED007";
    update.installResult = 0xE009;
    // Texts of an earlier job, to prove UpdatePackage empties them before the install runs.
    LastJobMessage.Set("an earlier job", "OLD.1");
    IWYRRedfishUpdateJobMessage* message = nullptr;
    // Trace collected from here on is what mark.text() returns.
    TraceMark mark;
    // The install's own status, 0xE009, is what UpdatePackage returns.
    EXPECT_EQ(update.UpdatePackage("/tmp/image.bin", &message), 0xE009);
    EXPECT_EQ(update.installs, 1);
    EXPECT_EQ(update.installPath, "/tmp/image.bin");
    // The earlier job's texts were gone before the install began.
    EXPECT_EQ(update.messageOnEntry, "");
    // The handed-out message is a new object owned by the caller, hence the delete after reading
    // it.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetMessage(), "Firmware update failed");
    EXPECT_EQ(message->GetMessageId(), "QUON.1.RED007");
    delete message;
    EXPECT_EQ(update.ConnectedBMCType(), 1);
    EXPECT_EQ(update.GenerationType(), 5);
    const std::string trace = mark.text();
    // UpdatePackage traces the kind and generation it chose the flow by.
    EXPECT_NE(trace.find("m_eConnectedBMCType = [1] m_genType = [5]"), std::string::npos);
    EXPECT_NE(trace.find("Job MessageId: QUON.1.RED007"), std::string::npos);

    // No job parsed: a message with two empty texts.
    update.jobMessage.clear();
    // Second run on the same recorder, now with no job texts planted, so the message reflects the
    // cleared global.
    update.installResult = 0;
    LastJobMessage.Set("an earlier job", "OLD.1");
    message = nullptr;
    EXPECT_EQ(update.UpdatePackage("/tmp/image.bin", &message), 0);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetMessage(), "");
    EXPECT_EQ(message->GetMessageId(), "");
    delete message;
}

TEST_F(UpdateClientTest, PushFlowsLeaveTheCallersMessageAlone) {
    // Each case pairs a controller kind and generation with the request that begins its push flow.
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::uint8_t generation;
        // The first request of the push flow, answered 400 to end it there.
        std::string firstRequest;
    };
    // Olvex from K17 on (0x61, 0x70) pushes a multipart POST; OpenBMC, even at K16, starts with a
    // PATCH of the update service.
    const std::vector<Case> cases = {
        {"Olvex K17", 1, 0x61, std::string("POST ") + kMultipartPath},
        {"Olvex K18", 1, 0x70, std::string("POST ") + kMultipartPath},
        {"OpenBMC K16", 2, 0x50, std::string("PATCH ") + kUpdateServicePath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh redfish-sim per case, so the scripted 400 and the request log start over.
        redfish_sim.reset();
        set_kind(c.kind);
        set_generation(c.generation);
        auto& update = recording(script({{c.firstRequest, {answer(400)}}}));
        helper();
        LastJobMessage.Set("an earlier job", "OLD.1");
        // A pointer value that is never dereferenced; it only shows that UpdatePackage does not
        // write the out-parameter on a push flow.
        auto* sentinel = reinterpret_cast<IWYRRedfishUpdateJobMessage*>(0x1);
        IWYRRedfishUpdateJobMessage* message = sentinel;
        EXPECT_EQ(update.UpdatePackage(image().c_str(), &message), 0xE190);
        EXPECT_EQ(message, sentinel);
        EXPECT_EQ(update.installs, 0);
        // The earlier job texts are still cleared on the push path, though no message is handed
        // out.
        EXPECT_EQ(LastJobMessage.GetMessage(), "");
        const auto requests = request_lines();
        // The scripted 400 on the first request is what ends the flow with 0xE190.
        EXPECT_NE(std::find(requests.begin(), requests.end(), c.firstRequest), requests.end());
        EXPECT_EQ(update.ConnectedBMCType(), c.kind);
    }
}

TEST_F(UpdateClientTest, BasicAuthenticationChoosesByTheRemoteGeneration) {
    // Cases of UpdatePackage with Basic auth, where the flow depends on the remote generation text
    // and the kind already held.
    struct Case {
        const char* name;
        int kind;  // as the client holds it; Basic does not ask the controller
        std::string generation;
        RedfishLibStatus expected;
        int installs;
        bool pushed;
    };
    // With Basic auth Olvex K16 installs and Olvex K17 pushes; any other kind, or an unreadable
    // generation, ends with 0xE000 and neither happens.
    const std::vector<Case> cases = {
        {"Olvex K16", 1, "K16", 0, 1, false},
        {"Olvex K17", 1, "K17", 0xE190, 0, true},
        // A generation that cannot be read picks no flow.
        {"unreadable", 1, "unknown", 0xE000, 0, false},
        {"other kind K16", 3, "K15", 0xE000, 0, false},
        {"other kind K17", 3, "K18", 0xE000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redfish_sim.reset();
        // recording() serves "K16" first, so set_remote_generation must come after it or the
        // case's text would be overwritten.
        auto& update = recording(script({{std::string("POST ") + kMultipartPath, {answer(400)}}}),
                                 basic_auth());
        set_remote_generation(c.generation);
        // Kind from the case and generation 0, so any generation used has to come from the remote
        // query.
        update.SetControllerForTesting(c.kind, 0);
        // Cleared so that the IPMI check below covers only UpdatePackage.
        sim.clear_requests();
        TraceMark mark;
        IWYRRedfishUpdateJobMessage* message = nullptr;
        EXPECT_EQ(update.UpdatePackage(image().c_str(), &message), c.expected);
        delete message;
        EXPECT_EQ(update.installs, c.installs);
        EXPECT_EQ(!requests_to(kMultipartPath).empty(), c.pushed);
        EXPECT_EQ(update.ConnectedBMCType(), c.kind);
        // Nothing over IPMI: the controller may be another machine's.
        EXPECT_TRUE(sim.requests().empty());
        // The unreadable case traces both the failed generation read and the failed kind.
        if (c.generation == "unknown") {
            EXPECT_NE(mark.text().find("Failed to retreive Remote system generation type."),
                      std::string::npos);
            EXPECT_NE(mark.text().find("Failed to retreive BMC type"), std::string::npos);
        }
    }
}

// Only a text of the generation's form counts: a member that is an object
// holding "K17", or a text cut short at an encoded NUL, is no generation, and
// no flow runs.
TEST_F(UpdateClientTest, AMalformedRemoteGenerationPicksNoFlow) {
    // Three bodies whose SystemGeneration is not a plain string: an object, a string with an
    // embedded NUL after "K17", and an array.
    for (const std::string body :
         {R"({"SystemGeneration": {"a": "K17"}})", R"({"SystemGeneration": "K17\u0000"})",
          R"({"SystemGeneration": ["K17"]})"}) {
        SCOPED_TRACE(body);
        redfish_sim.reset();
        // The multipart POST is scripted to succeed, so an empty request log below shows the flow
        // was never entered rather than refused.
        auto& update = recording(script({{std::string("POST ") + kMultipartPath, {answer(202)}}}),
                                 basic_auth());
        redfish_sim->set_fixture(kRemoteGenerationPath, body);
        IWYRRedfishUpdateJobMessage* message = nullptr;
        EXPECT_EQ(update.UpdatePackage(image().c_str(), &message), 0xE000);
        EXPECT_EQ(message, nullptr);
        EXPECT_EQ(update.installs, 0);
        EXPECT_TRUE(requests_to(kMultipartPath).empty());
        // No generation was stored from the bad body.
        EXPECT_EQ(update.GenerationType(), 0);
    }
}

TEST_F(UpdateClientTest, KindAndGenerationInBand) {
    // serve() here is called before helper(), so the queries below run with no IPMI helper.
    auto& update = serve(script({}));
    // No IPMI helper yet: none is created here.
    EXPECT_EQ(update.QueryControllerKindAndGeneration(), 0xE00F);
    IWYRRedfishUpdateJobMessage* none = nullptr;
    EXPECT_EQ(update.UpdatePackage("/tmp/image.bin", &none), 0xE00F);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(redfish_sim->requests().empty());

    // Once the helper exists, the simulated kind 2 and generation byte 0x70 come back as kind 2
    // and generation 7.
    helper();
    set_kind(2);
    set_generation(0x70);
    EXPECT_EQ(update.QueryControllerKindAndGeneration(), 0);
    EXPECT_EQ(update.ConnectedBMCType(), 2);
    EXPECT_EQ(update.GenerationType(), 7);

    // A generation request that is not answered gives the IPMI library's
    // failure code, which is no generation.
    sim.inject(unanswered(0x30, 0xBD));
    TraceMark mark;
    EXPECT_EQ(update.QueryControllerKindAndGeneration(), 0xE000);
    // The failed query keeps the earlier generation, 7.
    EXPECT_EQ(update.GenerationType(), 7);
    EXPECT_NE(mark.text().find("Failed to retreive system generation type."), std::string::npos);
    IWYRRedfishUpdateJobMessage* message = nullptr;
    // UpdatePackage redoes the query, fails the same way, and sends no multipart POST.
    EXPECT_EQ(update.UpdatePackage("/tmp/image.bin", &message), 0xE000);
    EXPECT_EQ(message, nullptr);
    EXPECT_NE(mark.text().find("Failed to retreive BMC type"), std::string::npos);
    EXPECT_TRUE(requests_to(kMultipartPath).empty());
}

// --- Waits, lock-down and generation -----------------------------------------

TEST_F(UpdateClientTest, WaitingForTheControllerOverIpmi) {
    auto& update = serve(script({}));
    // Over IPMI a controller that answers at once costs one 20 s pause: each probe is preceded by
    // its pause.
    EXPECT_EQ(update.WaitForControllerAvailable(true), 0);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>{20000});

    // A controller that refuses every responsiveness probe.
    sim.inject(refused(0xCE, 0x30, 0xCF));
    sim.clear_requests();
    sleeps.clear();
    // After 18 refused probes, each after a 20 s pause, the wait gives up with 0xE00E.
    EXPECT_EQ(update.WaitForControllerAvailable(true), 0xE00E);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(18, 20000));
    int probes = 0;
    for (const auto& r : sim.requests()) probes += r.netfn == 0x30 && r.cmd == 0xCF ? 1 : 0;
    EXPECT_EQ(probes, 18);
    // The IPMI wait sends nothing to Redfish.
    EXPECT_TRUE(redfish_sim->requests().empty());
}

TEST_F(UpdateClientTest, WaitingForTheControllerOverRedfish) {
    // Two 410 answers and then a 200: three probes, each after a 20 s pause, and no IPMI traffic.
    auto& update = serve(script(
        {{std::string("GET ") + kInventoryPath, {answer(410), answer(410), answer(200, "{}")}}}));
    sim.clear_requests();
    EXPECT_EQ(update.WaitForControllerAvailable(false), 0);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(3, 20000));
    EXPECT_EQ(requests_to(kInventoryPath).size(), 3u);
    EXPECT_TRUE(sim.requests().empty());
}

// The controller wait counts its 18 probes, however long each takes: answers
// of 20 s still get all 18, and a service that answers 503 for longer than
// one read (five minutes) is asked again at the next probe, with all the
// retries of its read. No clock ends the wait: a controller that holds every
// request up to the request's limit of two minutes gets all 18 probes too.
TEST_F(UpdateClientTest, TheControllerWaitCountsItsProbes) {
    // Each case scripts the inventory answers and the time each request takes, then checks the
    // result, the request count, the number of 20 s pauses and the clock at the end.
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // of the inventory, the last repeated
        std::uint64_t requestMs;
        int result;
        std::size_t requests;
        std::size_t probePauses;  // of 20 s
        std::uint64_t endsAt;     // seconds
    };
    // 17 answers of 400 and a 200: with 20 s per request and a 20 s pause before each probe, 18 ×
    // (20 + 20) = 720 s.
    std::vector<std::string> awayThenBack(17, answer(400));
    awayThenBack.push_back(answer(200, "{}"));
    // 40 busy answers then a 200: 31 attempts on the first probe, 10 on the second, 41 requests in
    // all.
    std::vector<std::string> busyThenBack(40, answer(503));
    busyThenBack.push_back(answer(200, "{}"));
    // 101 requests: three reads of 31 attempts give 93, plus 8 on the fourth probe.
    std::vector<std::string> longBusyThenBack(100, answer(503));
    longBusyThenBack.push_back(answer(200, "{}"));
    // The fourth case: 18 probes, each a 20 s pause and a request held two minutes, 18 × 140 =
    // 2520 s, and the wait ends with 0xE00E.
    const Case cases[] = {
        {"answers of 20 s, back at the 18th probe", awayThenBack, 20000, 0, 18, 18, 720},
        // The first probe's read gives up after 31 attempts, from 20 s to
        // 320 s; the second's tenth, at 430 s, is answered.
        {"busy for 40 requests", busyThenBack, 0, 0, 41, 2, 430},
        // Three reads of 31 attempts, 300 s each after their probe's pause;
        // the fourth probe's eighth attempt, at 1050 s, is answered.
        {"busy for 100 requests", longBusyThenBack, 0, 0, 101, 4, 1050},
        // 18 probes of 20 s and two minutes.
        {"answers at the request limit", {answer(400)}, 120000, 0xE00E, 18, 18, 2520},
    };
    // Real time is held still, so the monotonic clock moves only by the recorded pauses and by
    // SlowRequests, and the end times come out exact.
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redfish_sim.reset();
        serve(script({{std::string("GET ") + kInventoryPath, c.answers}}));
        // Each token fetch moves the clock on by requestMs; with 0 only the pauses and the
        // transport's own retry waits add time.
        SlowRequests requests(c.requestMs);
        // The client is rebuilt per case on the fresh redfish-sim and the slow auth.
        auto& update = make_client(requests.auth(), &waits);
        sleeps.clear();
        TraceMark mark;
        const std::uint64_t start = quon::platform::monotonic_ms();
        EXPECT_EQ(update.WaitForControllerAvailable(false), c.result);
        EXPECT_EQ(requests_to(kInventoryPath).size(), c.requests);
        EXPECT_EQ(count_sleeps(20000), static_cast<int>(c.probePauses));
        EXPECT_EQ(seconds_since(start), c.endsAt);
        // No trace line containing "ended by" appears in any case: each wait ends only through its
        // probes.
        EXPECT_EQ(mark.text().find("ended by"), std::string::npos);
    }
}

TEST_F(UpdateClientTest, LockDownState) {
    auto& update = serve(script({}));
    // 7 is neither answer, so an unchanged 7 shows the call did not write it.
    std::uint8_t locked = 7;
    // There is no Redfish path.
    EXPECT_EQ(update.GetLockDownStatus(false, &locked), 0xE000);
    EXPECT_EQ(locked, 7);
    EXPECT_TRUE(sim.requests().empty());

    EXPECT_EQ(update.GetLockDownStatus(true, &locked), 0);
    EXPECT_EQ(locked, 0);
    // Locking the simulated controller makes the next query report 1.
    auto state = sim.state();
    state.locked = true;
    sim.set_state(state);
    EXPECT_EQ(update.GetLockDownStatus(true, &locked), 0);
    EXPECT_EQ(locked, 1);
    // A null out-pointer is refused with 0xE00B.
    EXPECT_EQ(update.GetLockDownStatus(true, nullptr), 0xE00B);

    // Only the next lock-down request is refused (count 1); the failure sets the flag to 0 and
    // returns 0xE002.
    sim.inject(refused(0xC1, 0x30, 0xD0, 1));
    EXPECT_EQ(update.GetLockDownStatus(true, &locked), 0xE002);
    EXPECT_EQ(locked, 0);
}

// A success answer too short to carry the lock-down flag is a failed query,
// whichever byte the caller had: not locked, and the failure code.
TEST_F(UpdateClientTest, AShortLockDownAnswerIsAFailedQuery) {
    auto& update = serve(script({}));
    auto state = sim.state();
    state.locked = true;
    sim.set_state(state);
    // Completion code 0 turns the answer into a success of one byte, the completion code alone.
    quon::sim::Fault shortAnswer = refused(0x00, 0x30, 0xD0, 1);
    // Same match and count, but cut to 8 bytes, which leaves out the lock-down flag byte.
    quon::sim::Fault noFlag = shortAnswer;
    noFlag.kind = quon::sim::FaultKind::Cut;
    noFlag.size = 8;  // the completion code and seven data bytes: d7 is missing
    for (const auto& [name, fault] : std::vector<std::pair<std::string, quon::sim::Fault>>{
             {"completion code only", shortAnswer}, {"no flag byte", noFlag}}) {
        SCOPED_TRACE(name);
        // Starting values 0, 1 and 7: whatever the caller held, a short answer leaves 0.
        for (const std::uint8_t before : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{7}}) {
            std::uint8_t locked = before;
            // Injected again on each pass, since each fault is spent on one request.
            sim.inject(fault);
            EXPECT_EQ(update.GetLockDownStatus(true, &locked), 0xE002);
            EXPECT_EQ(locked, 0);
        }
    }
    // A whole answer still sets it.
    std::uint8_t locked = 0;
    // With no fault left, the locked state is read in full.
    EXPECT_EQ(update.GetLockDownStatus(true, &locked), 0);
    EXPECT_EQ(locked, 1);
}

TEST_F(UpdateClientTest, GenerationOverIpmi) {
    auto& update = serve(script({}));
    // Only the IPMI form is served; the other returns 0xE000 and sends nothing.
    EXPECT_EQ(update.GetSystemGeneration(false), 0xE000);
    EXPECT_TRUE(sim.requests().empty());
    TraceMark mark;
    // The simulated controller's generation comes back as 6 and is traced in hex.
    EXPECT_EQ(update.GetSystemGeneration(true), 6);
    EXPECT_NE(mark.text().find("System Generation: 0x6"), std::string::npos);
    sim.inject(unanswered());
    // With every request unanswered the call returns 320 in place of a generation.
    EXPECT_EQ(update.GetSystemGeneration(true), 320);
}

TEST_F(UpdateClientTest, WithoutAnIpmiHelperNothingIsGuessed) {
    auto& update = serve(script({}));
    // The helper is destroyed and the IPMI device swapped for one that is missing, so no helper
    // can be made again.
    WYRUsbnicIPMIHelper::Destroy();
    MissingIpmiDevice missing;
    quon::testing::set_ipmi_device_for_testing(&missing);
    std::uint8_t locked = 7;
    EXPECT_EQ(update.GetLockDownStatus(true, &locked), 0xE00F);
    EXPECT_EQ(locked, 7);
    EXPECT_EQ(update.GetSystemGeneration(true), 0xE00F);
    EXPECT_EQ(update.WaitForControllerAvailable(true), 0xE00F);
    EXPECT_EQ(update.QueryControllerKindAndGeneration(), 0xE00F);
    std::string host = "127.0.0.1";
    std::string name = "lo";
    // host and name are passed by reference; on 0xE00F they are left as they were.
    EXPECT_EQ(update.EnableUsbNicReboot(host, name), 0xE00F);
    EXPECT_EQ(host, "127.0.0.1");
    // No probe ran and the USB-NIC was not touched.
    EXPECT_EQ(count_sleeps(20000), 0);
    EXPECT_EQ(count_sleeps(5000), 0);
    // Puts the fixture's device back for the rest of the teardown; EXPECT failures above do not
    // stop the test, so this line always runs.
    quon::testing::set_ipmi_device_for_testing(&device);
}

// --- Inventory GET and locations -----------------------------------------------

TEST_F(UpdateClientTest, InventoryGetRetriesOnlyBusyAnswers) {
    // The transport retries a busy answer eleven times itself; the client
    // asks again once that gave up.
    std::vector<std::string> busyThenFine(12, answer(503));
    // The 13th request is answered with the inventory and two headers, one of them holding a
    // space.
    busyThenFine.push_back(
        answer(200, R"({"Members": []})", R"({"ETag": "\"W/inv-17\"", "X-Other": "a b"})"));
    auto& update = serve(script({{std::string("GET ") + kInventoryPath, busyThenFine}}));
    TraceMark mark;
    std::map<std::string, std::string> headers;
    EXPECT_EQ(update.getInventoryHeader(headers), 0);
    // 11 busy attempts in the first transport call, then the client asks again: a 12th busy answer
    // and the 200, 13 in all.
    EXPECT_EQ(requests_to(kInventoryPath).size(), 13u);
    EXPECT_EQ(headers["ETag"], "\"W/inv-17\"");
    // The space in "a b" is gone from the value handed back.
    EXPECT_EQ(headers["X-Other"], "ab");
    const std::string trace = mark.text();
    // The client's first retry traces retCount 10 and a 10 s pause; no retCount 9 follows, as the
    // second call succeeds.
    EXPECT_NE(trace.find(" getInventory HTTP Status: 503, sleepSec = 10, retCount = 10"),
              std::string::npos);
    EXPECT_EQ(trace.find("retCount = 9"), std::string::npos);
    EXPECT_NE(trace.find(" getInventory HTTP Status: 200"), std::string::npos);
    EXPECT_NE(trace.find("getInventoryHeader retCode = 0, HttpStatus : 200"), std::string::npos);
}

TEST_F(UpdateClientTest, InventoryGetEndsOnOtherAnswers) {
    // Cases of a single non-busy answer, repeated, and the status and request count each gives.
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        RedfishLibStatus expected;
        std::size_t requests;
    };
    // A 404 runs through the transport's own 11 attempts with no client retry; a 403 or a 200 is
    // asked once.
    const std::vector<Case> cases = {
        // 404 is retried by the transport only.
        {"not found", {answer(404)}, 0xE194, 11},
        {"refused", {answer(403)}, 0xE193, 1},
        {"fine", {answer(200, "{}")}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redfish_sim.reset();
        auto& update = serve(script({{std::string("GET ") + kInventoryPath, c.answers}}));
        // A stale entry survives every failure; only a successful read replaces the map's
        // contents.
        std::map<std::string, std::string> headers{{"stale", "1"}};
        EXPECT_EQ(update.getInventoryHeader(headers), c.expected);
        EXPECT_EQ(requests_to(kInventoryPath).size(), c.requests);
        EXPECT_EQ(headers.count("stale"), c.expected == 0 ? 0u : 1u);
    }
    // Nobody listening: the transport's code, asked once.
    redfish_sim.reset();
    auto& update = serve(script({}));
    RedfishConnectionInfo connection = update.WorkingConnection();
    // Nothing listens on port 1, so the request cannot connect.
    connection.socket.port = 1;
    const auto unreachable = update_client(connection);
    HTTPResponse response;
    const RedfishLibStatus ret = unreachable->getInventory(response);
    // Only the high nibble is checked, the transport's range of codes; no HTTP status was
    // received, so it stays -1.
    EXPECT_EQ(ret & 0xF000, 0xC000);
    EXPECT_EQ(response.status, -1);
}

// A 202 answer built in memory, headers from the given text and a body of "{}", for the location
// tests that reach no controller.
HTTPResponse answer_with_headers(const std::string& headerText) {
    HTTPResponse response;
    response.headers = std::make_unique<std::stringstream>(headerText);
    response.body = std::make_unique<std::stringstream>("{}");
    response.status = 202;
    return response;
}

TEST(UpdateClientLocations, HeaderNamesHaveNoCase) {
    const auto update = unconnected_client();
    struct Case {
        const char* name;
        std::string headers;
        std::string location;
    };
    // Header names match in any case; with both "LOCATION" and "Location" present, the "Location"
    // value, "/redfish/v1/b", is returned; with no such header, or no headers, the result is
    // empty.
    const std::vector<Case> cases = {
        {"usual", "HTTP/1.1 202 Accepted\r\nLocation: /redfish/v1/TaskService/Tasks/7\r\n\r\n",
         "/redfish/v1/TaskService/Tasks/7"},
        {"lower", "HTTP/1.1 202 Accepted\r\nlocation: /redfish/v1/TaskService/Tasks/8\r\n",
         "/redfish/v1/TaskService/Tasks/8"},
        {"upper", "HTTP/1.1 202 Accepted\r\nLOCATION: /redfish/v1/TaskService/Tasks/9\r\n",
         "/redfish/v1/TaskService/Tasks/9"},
        {"usual wins", "LOCATION: /redfish/v1/a\r\nLocation: /redfish/v1/b\r\n", "/redfish/v1/b"},
        {"absent", "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\n", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(update->GetLocationHeader(answer_with_headers(c.headers)), c.location) << c.name;
    // A response with no header stream at all also gives an empty location.
    EXPECT_EQ(update->GetLocationHeader(HTTPResponse{}), "");
}

TEST(UpdateClientLocations, OnlyTheControllersOwnPathsAreFollowed) {
    const auto update = unconnected_client();
    struct Case {
        std::string location;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases = {
        {"/redfish/v1/TaskService/Tasks/7", "/redfish/v1/TaskService/Tasks/7"},
        {"https://127.0.0.1:8443/redfish/v1/TaskService/Tasks/7",
         "/redfish/v1/TaskService/Tasks/7"},
        {"", ""},
        {"https://127.0.0.1:9443/redfish/v1/TaskService/Tasks/7", std::nullopt},
        {"https://203.0.113.9:8443/redfish/v1/TaskService/Tasks/7", std::nullopt},
        {"http://127.0.0.1:8443/redfish/v1/TaskService/Tasks/7", std::nullopt},
        {"https://x@127.0.0.1:8443/redfish/v1/TaskService/Tasks/7", std::nullopt},
        {"/redfish/v1/TaskService/../../etc/passwd", std::nullopt},
        {"/redfish/v1/Tasks/7#frag", std::nullopt},
        {"TaskService/Tasks/7", std::nullopt},
    };
    for (const Case& c : cases) {
        // The location is wrapped into a one-header answer so GetLocationPath reads it the way it
        // reads a real reply.
        HTTPResponse response = answer_with_headers("Location: " + c.location + "\r\n");
        EXPECT_EQ(update->GetLocationPath(response), c.path) << c.location;
    }
}

// --- Targets of the update service --------------------------------------------

// A client built on targets that leave the controller's Redfish tree sends
// nothing for them, no credential either: the flow ends with 0xE006 before
// its first request.
TEST_F(UpdateClientTest, TargetsOutsideTheControllersTreeAreNeverRequested) {
    const std::string climbing = "/redfish/v1/../../private/steal-image?x=1";
    const std::string fragment = "/redfish/v1/../../cgi-bin/steal?x=1#frag";
    const std::string foreign = "https://192.0.2.7/redfish/v1/UpdateService/FirmwareInventory";
    // Which entry point of the client each case drives.
    enum Flow { kOlvexInstall, kPush, kRollback, kControllerWait };
    struct Case {
        const char* name;
        Flow flow;
        ClientUris uris;
    };
    // Copies the given target set and replaces one member through a pointer-to-member, so each
    // case changes a single target.
    auto with = [](ClientUris uris, std::string ClientUris::*member, const std::string& value) {
        uris.*member = value;
        return uris;
    };
    // Each case breaks exactly one target: an upload, install or inventory of the Olvex K16 set,
    // the push or rollback target, or an inventory given without a leading slash.
    const std::vector<Case> cases = {
        {"an Olvex upload target that climbs out", kOlvexInstall,
         with(olvex_k16_uris(), &ClientUris::upload, climbing)},
        {"an Olvex install target with a query and a fragment", kOlvexInstall,
         with(olvex_k16_uris(), &ClientUris::install, fragment)},
        {"an Olvex inventory on another host", kOlvexInstall,
         with(olvex_k16_uris(), &ClientUris::inventory, foreign)},
        {"a push target that climbs out", kPush, with({}, &ClientUris::install, climbing)},
        {"a push target on another port", kPush,
         with({}, &ClientUris::install, "https://127.0.0.1:1" + std::string(kMultipartPath))},
        {"a K17 rollback target that climbs out", kRollback,
         with({}, &ClientUris::rollback, climbing)},
        {"an inventory that is no path", kControllerWait,
         with({}, &ClientUris::inventory, "FirmwareInventory")},
    };
    serve(script({}));
    helper();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& update = make_client(oauth(), &waits, c.uris);
        // Kind 1 and generation 6, whatever flow the case then calls directly.
        update.SetControllerForTesting(1, 6);
        sleeps.clear();
        RedfishLibStatus result = 0;
        switch (c.flow) {
            case kOlvexInstall:
                result = update.InstallPackage(image().c_str());
                break;
            case kPush:
                result = update.InstallPackageZUL(image().c_str());
                break;
            case kRollback: {
                IWYRRedfishUpdateJobMessage* message = nullptr;
                result = update.PopulateRollback(image().c_str(), &message);
                delete message;
                break;
            }
            case kControllerWait: {
                HTTPResponse response;
                result = update.getInventory(response);
                // The inventory that is no path fails each probe, so the wait runs all its probes
                // and ends with 0xE00E, with its pauses taken.
                EXPECT_EQ(update.WaitForControllerAvailable(false), 0xE00E);
                break;
            }
        }
        // Each flow refuses its broken target with 0xE006 before sending any request.
        EXPECT_EQ(result, 0xE006);
        EXPECT_EQ(request_lines(), std::vector<std::string>{});
        // Only the controller wait is allowed to have slept.
        if (c.flow != kControllerWait) {
            EXPECT_TRUE(recorded_sleeps().empty());
        }
    }
}

// --- USB-NIC after a reset, channel refresh, readiness ------------------------------

TEST_F(UpdateClientTest, TheUsbnicComesBackOnAnotherAddressFamily) {
    // The controller answers on IPv6 loopback after its reset; the client
    // still points at an IPv4 address where nobody listens.
    const std::string script = std::string(R"({"POST )") + kZMServicePath +
                               R"(": [{"body": {"Status": "Ready", "ZMStatus": "Ready"}}]})";
    // The controller is started on ::1 with an inventory fixture and a ZM service that answers
    // Ready.
    start_controller("::1", {{kInventoryPath, R"({"Members": []})"}}, script, false);
    // The client is built on an IPv4 address at port 1, where nothing listens, and an old
    // interface name.
    RedfishConnectionInfo connection;
    connection.socket.host = "127.0.0.1";
    connection.socket.family = AF_INET;
    connection.socket.port = 1;
    connection.socket.interfaceName = "eth-old";
    const auto owned = update_client(connection);
    Update& update = *owned;
    helper();
    RedfishConnectionInfo working = update.WorkingConnection();
    std::string host = working.socket.host;
    std::string name = working.socket.interfaceName;
    TraceMark mark;
    // The re-enable finds the controller again and writes the new address and interface name back
    // into host and name.
    EXPECT_EQ(update.EnableUsbNicReboot(host, name), 0);
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(name, "lo");
    EXPECT_EQ(update.WorkingConnection().socket.port, redfish_sim->port());
    // The working connection takes the new port and the IPv6 family along with the address.
    EXPECT_EQ(update.WorkingConnection().socket.family, AF_INET6);
    // The pause between switching the USB-NIC off and on again.
    EXPECT_EQ(count_sleeps(5000), 1);
    EXPECT_NE(mark.text().find("EnableUsbNicReboot usbnic disabled"), std::string::npos);

    // The flows hand in the working address and name: with them the
    // working settings reach the controller at its new address.
    SocketInfo socket = update.WorkingConnection().socket;
    socket.host = host;
    socket.interfaceName = name;
    HTTPResponse response;
    // The rebuilt socket reaches the controller's inventory with a single GET.
    EXPECT_EQ(WYRCurlCommon::GetURL(socket, kInventoryPath, AuthInfo{}, &response, false), 0);
    EXPECT_EQ(requests_to(kInventoryPath).size(), 1u);
}

TEST_F(UpdateClientTest, AFailedReEnableLeavesTheSettingsAlone) {
    auto& update = serve(script({}));
    helper();
    // The host side of the re-enable is made to fail.
    fail_host_side = true;
    const RedfishConnectionInfo before = update.WorkingConnection();
    std::string host = "192.0.2.1";
    std::string name = "eth-old";
    // The call still returns 0, but host, name, port and family keep their earlier values.
    EXPECT_EQ(update.EnableUsbNicReboot(host, name), 0);
    EXPECT_EQ(host, "192.0.2.1");
    EXPECT_EQ(name, "eth-old");
    EXPECT_EQ(update.WorkingConnection().socket.port, before.socket.port);
    EXPECT_EQ(update.WorkingConnection().socket.family, before.socket.family);
}

TEST_F(UpdateClientTest, ChannelRefreshOnlyInBand) {
    auto& update = serve(script({}));
    RedfishConnectionInfo connection = update.WorkingConnection();
    connection.socket.port = 1;
    // An in-band client whose port is wrong on purpose.
    const auto inBand = update_client(connection);
    helper();
    // The refresh sets the port to redfish-sim's and keeps the IPv4 loopback host, after which the
    // inventory GET succeeds.
    EXPECT_EQ(inBand->RefreshUsbnicChannel(), 0);
    EXPECT_EQ(inBand->WorkingConnection().socket.port, redfish_sim->port());
    EXPECT_EQ(inBand->WorkingConnection().socket.host, "127.0.0.1");
    EXPECT_EQ(inBand->WorkingConnection().socket.family, AF_INET);
    HTTPResponse response;
    EXPECT_EQ(inBand->getInventory(response), 0);

    // A client with Basic auth on another host is taken as remote: the refresh returns 0 and
    // changes nothing, with no IPMI request and no pause.
    WYRImplRedfishBasicAuthMethod credentials("operator", "s3cret");
    connection.auth = AuthInfo{kAuthTypeBasic, &credentials};
    connection.socket.host = "192.0.2.10";
    const auto remote = update_client(connection);
    sim.clear_requests();
    sleeps.clear();
    EXPECT_EQ(remote->RefreshUsbnicChannel(), 0);
    EXPECT_EQ(remote->WorkingConnection().socket.host, "192.0.2.10");
    EXPECT_EQ(remote->WorkingConnection().socket.port, 1);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(UpdateClientTest, ReadinessWaitsFollowTheKindAndTheSettings) {
    // The BMC readiness path is served as ready, and the client is built on the fixture's waits
    // settings so the cases can switch the checks.
    serve(script({}), {{kBmcPath, kBmcReady}}, &waits);
    struct Case {
        const char* name;
        int kind;
        std::uint8_t zmCheck;
        std::uint8_t bmcCheck;
        std::size_t zmPosts;  // after Olvex, ZUL and ZM waits
        std::size_t bmcGets;
    };
    // Olvex with the ZM check on makes two ZM POSTs over the three waits and never reads the BMC
    // path. OpenBMC reads the BMC path once and makes no ZM POST. Turning off the check that
    // applies to the kind turns off its requests.
    const std::vector<Case> cases = {
        {"Olvex", 1, 1, 1, 2, 0},
        {"Olvex, checks off", 1, 0, 1, 0, 0},
        {"OpenBMC", 2, 1, 1, 0, 1},
        {"OpenBMC, check off", 2, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waits.zmReadyCheck = c.zmCheck;
        waits.bmcReadyCheck = c.bmcCheck;
        client->SetControllerForTesting(c.kind, 6);
        // The client and redfish-sim carry over between cases, so only the requests made by this
        // case's three waits are counted.
        const std::size_t postsBefore = requests_to(kZMServicePath).size();
        const std::size_t getsBefore = requests_to(kBmcPath).size();
        EXPECT_EQ(client->WaitForOlvexReadiness(), 0);
        EXPECT_EQ(client->WaitForZULReadiness(), 0);
        EXPECT_EQ(client->WaitForZMReadiness(), 0);
        EXPECT_EQ(requests_to(kZMServicePath).size() - postsBefore, c.zmPosts);
        EXPECT_EQ(requests_to(kBmcPath).size() - getsBefore, c.bmcGets);
    }
    // Without settings no wait runs.
    EXPECT_EQ(update_client(RedfishConnectionInfo{})->WaitForOlvexReadiness(), 0);
}

TEST_F(UpdateClientTest, RollbackInfoIsLogged) {
    auto& update = serve(script({}));
    TraceMark mark;
    // Kind 2 and generation 6 set directly, as they are printed below.
    update.SetControllerForTesting(2, 6);
    update.PrintRollbackInfo();
    // The message's lines each stand on a trace line of their own.
    const std::string trace = mark.text();
    // Each expected line ends in a newline, so the checks fail if the rollback URL, kind and
    // generation are run together on one trace line.
    EXPECT_NE(trace.find(std::string("Rollback member URL : ") + kMultipartPath + ", \n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find(" m_eConnectedBMCType: 2 \n"), std::string::npos);
    EXPECT_NE(trace.find(" m_genType: 6\n"), std::string::npos);
}

}  // namespace
}  // namespace quon::redfish_test
