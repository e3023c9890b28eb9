// The multipart push update of the OpenBMC-based controller and of the Olvex
// from K17 on, with real libcurl against redfish-sim on loopback and the
// simulated controller over IPMI: the apply-time PATCH, the push itself, its
// retries, the task poll and the reset that ends it, and the locations the
// controller may hand back. Every pause is recorded, none is slept.
#include <cjson/cJSON.h>

#include <algorithm>

#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/update_parameters.h"
#include "slow_requests.h"
#include "update_client_test_support.h"

namespace quon::redfish_test {
namespace {

constexpr char kTaskPath[] = "/redfish/v1/TaskService/Tasks/7";
constexpr char kBmcNotReady[] = R"({"Oem": {"Quon": {"BMCReady": "no"}}})";

constexpr int kOlvex = 1;
constexpr int kOpenBmc = 2;
// K17 as the client holds the generation.
constexpr int kK17Type = 6;

std::string Accepted(const std::string& location = kTaskPath) {
    return located(202, location, R"({"Id": "7"})");
}
std::string Task(const std::string& state, const std::string& status) {
    return answer(200, R"({"TaskState": ")" + state + R"(", "TaskStatus": ")" + status + R"("})");
}

std::string Get(const std::string& path) { return "GET " + path; }
std::string Post(const std::string& path) { return "POST " + path; }

class PushUpdateTest : public UpdateClientHost {
  protected:
    void SetUp() override {
        UpdateClientHost::SetUp();
        MultipartPushUriAvailable = 1;
        waits.readyMaxWait = 60;
    }

    void TearDown() override {
        MultipartPushUriAvailable = 0;
        UpdateClientHost::TearDown();
    }

    // redfish-sim as the controller of `kind` (OAuth tokens demanded, on
    // `port` when it is not 0), the controller's USB-NIC pointing at it, the
    // readiness answers and an apply-time PATCH answer in place unless the
    // sequences have their own, and an update client over it.
    WYRImplRedfishSoftwareUpdate& serve(int kind, Sequences sequences, int port = 0) {
        set_kind(static_cast<std::uint8_t>(kind));
        add_patch_answer(sequences);
        serve_oauth(script(std::move(sequences)), push_uris(), fixtures(), port);
        return ready(kind);
    }

    // The same with Basic authentication: the remote path, no IPMI.
    WYRImplRedfishSoftwareUpdate& serve_basic(int kind, Sequences sequences) {
        add_patch_answer(sequences);
        UpdateClientHost::serve_basic(script(std::move(sequences)), fixtures(), &waits,
                                      push_uris());
        return ready(kind);
    }

    static void add_patch_answer(Sequences& sequences) {
        sequences.emplace(std::string("PATCH ") + kUpdateServicePath,
                          std::vector<std::string>{answer(204)});
    }

    static std::map<std::string, std::string> fixtures() {
        return {{kBmcPath, kBmcReady}, {kInventoryPath, R"({"Members": []})"}};
    }

    static ClientUris push_uris() {
        ClientUris uris;
        uris.upload = kMultipartPath;
        return uris;
    }

    // The client knows the controller; nothing of the set-up is remembered.
    WYRImplRedfishSoftwareUpdate& ready(int kind) {
        client->SetControllerForTesting(kind, kK17Type);
        sleeps.clear();
        sim.clear_requests();
        return *client;
    }

    int install() { return client->InstallPackageZUL(image().c_str()); }

    std::size_t count(const std::string& methodAndPath) {
        const auto all = request_lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), methodAndPath));
    }
    // What was asked after the push: everything after the last POST to the
    // install URI.
    std::vector<std::string> after_push() {
        auto all = request_lines();
        const auto push = std::find(all.rbegin(), all.rend(), Post(kMultipartPath));
        return std::vector<std::string>(push.base(), all.end());
    }

    // IPMI requests that switch the USB-NIC (either form).
    int usbnic_switches() {
        int n = 0;
        for (const auto& r : sim.requests())
            if (r.netfn == 0x30 && r.cmd == 0xCF && !r.data.empty() && r.data[0] == 0x00) ++n;
        return n;
    }
};

// Targets of an UpdateParameters part.
std::vector<std::string> Targets(const quon::testing::RedfishSimPart& part) {
    std::vector<std::string> out;
    cJSON* root = cJSON_Parse(part.text.value_or("").c_str());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "Targets")) {
        if (cJSON_IsString(item)) out.push_back(item->valuestring);
    }
    cJSON_Delete(root);
    return out;
}

TEST_F(PushUpdateTest, AnOpenBmcUpdateSetsTheApplyTimePushesAndFollowsTheTask) {
    LastJobMessage.Set("an earlier job", "OLD1");
    serve(kOpenBmc, {{Post(kMultipartPath), {Accepted()}},
                     {Get(kTaskPath), {Task("Running", "OK"), Task("Completed", "OK")}},
                     {"PATCH /redfish/v1/UpdateService", {answer(204)}}});
    TraceMark mark;
    EXPECT_EQ(install(), 0);

    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{Get(kBmcPath), std::string("PATCH ") + kUpdateServicePath,
                                        Post(kMultipartPath), Get(kTaskPath), Get(kTaskPath)}));
    const auto patch = requests_to(kUpdateServicePath).at(0);
    EXPECT_EQ(patch.body.value_or(""),
              "{\n\t\"HttpPushUriOptions\":\t{\n\t\t\"HttpPushUriApplyTime\":\t{\n"
              "\t\t\t\"ApplyTime\":\t\"OnReset\"\n\t\t}\n\t}\n}");
    EXPECT_EQ(patch.header("Content-Type"), "application/json");
    EXPECT_EQ(patch.header("Authorization").rfind("bearer ", 0), 0u);

    const auto push = requests_to(kMultipartPath).at(0);
    ASSERT_TRUE(push.multipart);
    ASSERT_EQ(push.parts.size(), 2u);
    EXPECT_EQ(push.parts[0].name, "UpdateParameters");
    EXPECT_EQ(push.parts[0].content_type, "application/json");
    EXPECT_EQ(Targets(push.parts[0]), std::vector<std::string>{kBmcPath});
    EXPECT_EQ(push.parts[1].name, "UpdateFile");
    EXPECT_EQ(push.parts[1].filename, "firmware.bin");
    EXPECT_EQ(push.parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(push.parts[1].length, fs::file_size(image()));

    // A pause of jobInterval before each task query, nothing else.
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{10000, 10000}));
    EXPECT_EQ(LastJobMessage.GetMessage(), "");
    EXPECT_EQ(LastJobMessage.GetMessageId(), "");
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("User input option for HTTPS URI: OnReset"), std::string::npos);
    EXPECT_NE(trace.find("Ended InstallPackageZUL() with error code as 0"), std::string::npos);
}

TEST_F(PushUpdateTest, WithoutAMultipartPushUriTheImageIsTheBody) {
    std::string partHash;
    for (const std::uint8_t multipart : {1, 0}) {
        MultipartPushUriAvailable = multipart;
        serve(kOpenBmc,
              {{Post(kMultipartPath), {Accepted()}}, {Get(kTaskPath), {Task("Completed", "OK")}}});
        EXPECT_EQ(install(), 0) << int(multipart);
        const auto push = requests_to(kMultipartPath).at(0);
        EXPECT_EQ(push.multipart, multipart == 1);
        if (multipart == 1) {
            ASSERT_EQ(push.parts.size(), 2u);
            partHash = push.parts[1].sha256;
        } else {
            EXPECT_TRUE(push.parts.empty());
            EXPECT_EQ(push.body_length, fs::file_size(image()));
            EXPECT_EQ(push.body_sha256, partHash);
        }
    }
}

TEST_F(PushUpdateTest, TheTaskStatesOfTheOpenBmcPoll) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::uint32_t acceptStarting;
        int result;
        std::size_t queries;
    };
    const std::vector<Case> cases = {
        {"starting is accepted", {Task("Starting", "OK")}, 1, 0, 1},
        {"starting is refused", {Task("Starting", "OK")}, 0, 0xE009, 1},
        {"running then completed",
         {Task("Running", "OK"), Task("Running", "OK"), Task("Completed", "OK")},
         1,
         0,
         3},
        {"exception", {Task("Running", "OK"), Task("Exception", "OK")}, 1, 0xE009, 2},
        {"completed with a warning", {Task("Completed", "Warning")}, 1, 0xE009, 1},
        {"running with a critical status", {Task("Running", "Critical")}, 1, 0xE009, 1},
        {"pending has not ended yet", {Task("Pending", "OK"), Task("Completed", "OK")}, 1, 0, 2},
    };
    for (const Case& c : cases) {
        waits.acceptStartingTask = c.acceptStarting;
        serve(kOpenBmc, {{Post(kMultipartPath), {Accepted()}}, {Get(kTaskPath), c.answers}});
        EXPECT_EQ(install(), c.result) << c.name;
        EXPECT_EQ(count(Get(kTaskPath)), c.queries) << c.name;
        EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(c.queries, 10000)) << c.name;
    }
}

// A task that runs on is given up once the budget's cycles are spent, a
// pause and a query each; a budget of 0 or below one interval is one cycle,
// its pause cut to the budget. The task completes only five answers past
// the budget, so a poll that counted on past it ends there instead.
TEST_F(PushUpdateTest, ATaskThatNeverEndsIsGivenUpWhenTheBudgetIsSpent) {
    struct Case {
        std::uint32_t maxWait;
        std::uint32_t interval;
        std::size_t queries;
        std::vector<std::uint64_t> pauses;
    };
    const Case cases[] = {
        {30, 10, 3, {10000, 10000, 10000}},
        // An interval of 0 is taken as the default of 10 s.
        {30, 0, 3, {10000, 10000, 10000}},
        {20, 5, 4, {5000, 5000, 5000, 5000}},
        {0, 10, 1, {}},
        {5, 10, 1, {5000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxWait) + " s at " + std::to_string(c.interval) + " s");
        waits.jobMaxWait = c.maxWait;
        waits.jobInterval = c.interval;
        std::vector<std::string> answers(c.queries + 5, Task("Running", "OK"));
        answers.push_back(Task("Completed", "OK"));
        serve(kOpenBmc, {{Post(kMultipartPath), {Accepted()}}, {Get(kTaskPath), answers}});
        EXPECT_EQ(install(), 0xE008);
        EXPECT_EQ(count(Get(kTaskPath)), c.queries);
        EXPECT_EQ(recorded_sleeps(), c.pauses);
    }
}

TEST_F(PushUpdateTest, WithoutWaitSettingsThePollUsesItsOwnForTheCallOnly) {
    auto& served = serve(kOpenBmc, {{Post(kMultipartPath), {Accepted()}},
                                    {Get(kTaskPath), {Task("Starting", "OK")}}});
    RedfishConnectionInfo connection = served.WorkingConnection();
    connection.jobWaitStatus = nullptr;
    client =
        update_client(connection, ClientUris{kInventoryPath, kMultipartPath, kMultipartPath, ""});
    client->SetControllerForTesting(kOpenBmc, kK17Type);
    // Its own record accepts a starting task and polls every 10 s.
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(client->WorkingConnection().jobWaitStatus, nullptr);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>{10000});
    // Without settings there is no readiness wait before the push.
    EXPECT_EQ(count(Get(kBmcPath)), 0u);
}

TEST_F(PushUpdateTest, NothingIsPushedWhenTheStepsBeforeItFail) {
    struct Case {
        const char* name;
        int kind;
        std::vector<std::string> patch;
        std::string bmc;
        int result;
        std::vector<std::string> requests;
    };
    const std::string patchPath = std::string("PATCH ") + kUpdateServicePath;
    // Any libcurl failure.
    constexpr int kTransport = -1;
    const std::vector<Case> cases = {
        {"PATCH refused", kOpenBmc, {answer(400)}, kBmcReady, 0xE190, {Get(kBmcPath), patchPath}},
        {"PATCH lost", kOpenBmc, {dropped()}, kBmcReady, kTransport, {Get(kBmcPath), patchPath}},
        {"controller not ready",
         kOpenBmc,
         {answer(204)},
         kBmcNotReady,
         0xE000,
         {Get(kBmcPath), Get(kBmcPath)}},
        {"unknown controller kind", 3, {answer(204)}, kBmcReady, 0xE000, {}},
    };
    waits.readyMaxWait = 30;
    for (const Case& c : cases) {
        serve(c.kind == 3 ? kOpenBmc : c.kind, {{"PATCH /redfish/v1/UpdateService", c.patch},
                                                {Get(kBmcPath), {answer(200, c.bmc)}},
                                                {Post(kMultipartPath), {Accepted()}}});
        client->SetControllerForTesting(c.kind, kK17Type);
        TraceMark mark;
        const int result = install();
        if (c.result == kTransport) {
            EXPECT_GE(result, 0xC000) << c.name;
            EXPECT_LT(result, 0xE000) << c.name;
        } else {
            EXPECT_EQ(result, c.result) << c.name;
        }
        EXPECT_EQ(request_lines(), c.requests) << c.name;
        if (c.kind == 3 || c.bmc == kBmcNotReady) {
            EXPECT_NE(mark.text().find("BMC is not ready"), std::string::npos) << c.name;
        }
    }
}

TEST_F(PushUpdateTest, BusyUploadsAreRetriedTwiceWithTheWholeAttempt) {
    serve(kOpenBmc, {{Post(kMultipartPath), {answer(500), answer(503), Accepted()}},
                     {Get(kTaskPath), {Task("Starting", "OK")}},
                     {"PATCH /redfish/v1/UpdateService", {answer(204)}}});
    TraceMark mark;
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(count(Get(kBmcPath)), 3u);
    EXPECT_EQ(count(std::string("PATCH ") + kUpdateServicePath), 3u);
    EXPECT_EQ(count(Post(kMultipartPath)), 3u);
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{10000, 10000, 10000}));
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("http Error: 500"), std::string::npos);
    EXPECT_NE(trace.find("http Error: 503"), std::string::npos);
}

TEST_F(PushUpdateTest, AnUploadStillBusyAfterTheRetriesEndsWithItsStatus) {
    serve(kOpenBmc, {{Post(kMultipartPath), {answer(503)}}});
    EXPECT_EQ(install(), 0xE1F7);
    EXPECT_EQ(count(Post(kMultipartPath)), 3u);
    EXPECT_EQ(count(Get(kTaskPath)), 0u);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(3, 10000));
}

TEST_F(PushUpdateTest, OtherUploadFailuresAreNotRetried) {
    serve(kOpenBmc, {{Post(kMultipartPath), {answer(400), Accepted()}}});
    EXPECT_EQ(install(), 0xE190);
    EXPECT_EQ(count(Post(kMultipartPath)), 1u);
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(PushUpdateTest, ALostUploadRefreshesTheUsbnicChannelAndPushesAgain) {
    serve(kOpenBmc, {{Post(kMultipartPath), {dropped(), Accepted()}},
                     {Get(kTaskPath), {Task("Starting", "OK")}}});
    TraceMark mark;
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(count(Post(kMultipartPath)), 2u);
    EXPECT_EQ(flow_runs, 1);
    EXPECT_GE(count_sleeps(5000), 1);
    EXPECT_NE(mark.text().find("sleep for 5 seconds and retry upload"), std::string::npos);
}

// A task query that the controller no longer answers: the controller is
// resetting to apply the image.
class PushResetTest : public PushUpdateTest {
  protected:
    Sequences lost_task(std::vector<std::string> bmcAnswers) {
        return {{Post(kMultipartPath), {Accepted()}},
                {Get(kTaskPath), {Task("Running", "OK"), dropped()}},
                {Get(kBmcPath), std::move(bmcAnswers)}};
    }
};

TEST_F(PushResetTest, InBandTheControllerIsAwaitedOverIpmiAndTheUsbnicComesBack) {
    struct Case {
        std::vector<std::string> bmc;
        int result;
        std::size_t readinessQueries;
    };
    // With 30 s of readiness wait a controller that stays not ready is asked twice.
    waits.readyMaxWait = 30;
    for (const Case& c :
         std::vector<Case>{{{answer(200, kBmcReady)}, 0, 2},
                           {{answer(200, kBmcReady), answer(200, kBmcNotReady)}, 0xE000, 3}}) {
        serve(kOpenBmc, lost_task(c.bmc));
        TraceMark mark;
        // The readiness wait after the reset decides.
        EXPECT_EQ(install(), c.result);
        EXPECT_EQ(count(Get(kBmcPath)), c.readinessQueries);
        EXPECT_EQ(count(Get(kInventoryPath)), 0u);
        const std::string trace = mark.text();
        EXPECT_NE(trace.find("Wating for OpenBmc complete reset process."), std::string::npos);
        EXPECT_NE(trace.find("WaitForZULReset Ret == 0"), std::string::npos);
        EXPECT_NE(trace.find("EnableUsbNic after Reboot Ret == 0"), std::string::npos);
        // One IPMI probe answered; the USB-NIC was switched off and on.
        EXPECT_EQ(count_sleeps(20000), 1);
        EXPECT_GE(usbnic_switches(), 2);
    }
}

TEST_F(PushResetTest, WithBasicAuthenticationOnlyRedfishIsAsked) {
    serve_basic(kOpenBmc, lost_task({answer(200, kBmcReady)}));
    TraceMark mark;
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(count(Get(kInventoryPath)), 1u);
    EXPECT_EQ(count(Get(kBmcPath)), 2u);
    EXPECT_EQ(count_sleeps(20000), 1);
    // No IPMI at all: no probe, no USB-NIC switch, no channel refresh.
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(flow_runs, 0);
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("WaitForZULReset Ret == 0"), std::string::npos);
    EXPECT_EQ(trace.find("EnableUsbNic after Reboot"), std::string::npos);
    for (const auto& r : redfish_sim->requests())
        EXPECT_EQ(r.header("Authorization").rfind("Basic ", 0), 0u);
}

TEST_F(PushResetTest, ATaskAnswerWithoutABodyIsTakenForTheReset) {
    serve(kOpenBmc, {{Post(kMultipartPath), {Accepted()}}, {Get(kTaskPath), {answer(200)}}});
    TraceMark mark;
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(count(Get(kTaskPath)), 1u);
    EXPECT_EQ(count(Get(kBmcPath)), 2u);
    EXPECT_NE(mark.text().find("Wating for OpenBmc complete reset process."), std::string::npos);
}

// The task poll counts its cycles, and a lost answer starts the reset
// handling, which runs outside that count with its own limits: the controller
// wait, then the readiness wait with its own readyMaxWait (720 s here), whose
// answer ends the update. A budget of 0 or 1 s still asks once; the largest
// budget is a long wait, not one cycle.
TEST_F(PushResetTest, TheTaskPollCountsItsCyclesAndTheResetItsOwnLimits) {
    struct Case {
        const char* name;
        std::uint32_t maxWait;
        std::uint32_t interval;
        int running;   // "Running" answers before the last
        bool lost;     // the last is lost, else "Completed"
        int notReady;  // readiness answers after the reset before "Ready"
        std::vector<std::uint64_t> firstPauses;
    };
    const std::vector<Case> cases = {
        {"a budget of 0, the task completed", 0, 10, 0, false, 0, {}},
        {"a budget of 1 s, the task completed", 1, 10, 0, false, 0, {1000}},
        {"60 s, lost at the third answer, ready after three queries",
         60,
         10,
         2,
         true,
         3,
         {10000, 10000, 10000}},
        {"the defaults, lost after 170 answers", 1800, 10, 170, true, 0,
         std::vector<std::uint64_t>(171, 10000)},
        {"the largest budget at 1 s, completed at the third",
         4294967295u,
         1,
         2,
         false,
         0,
         {1000, 1000, 1000}},
    };
    waits.readyMaxWait = 720;
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> taskAnswers(c.running, Task("Running", "OK"));
        taskAnswers.push_back(c.lost ? dropped() : Task("Completed", "OK"));
        std::vector<std::string> bmc = {answer(200, kBmcReady)};
        bmc.insert(bmc.end(), c.notReady, answer(200, kBmcNotReady));
        bmc.push_back(answer(200, kBmcReady));
        redfish_sim.reset();
        serve(kOpenBmc, {{Post(kMultipartPath), {Accepted()}},
                         {Get(kTaskPath), taskAnswers},
                         {Get(kBmcPath), bmc}});
        waits.jobMaxWait = c.maxWait;
        waits.jobInterval = c.interval;
        TraceMark mark;
        EXPECT_EQ(install(), 0);
        // A lost answer takes three transfers.
        EXPECT_EQ(count(Get(kTaskPath)), c.running + (c.lost ? 3u : 1u));
        EXPECT_EQ(count(Get(kBmcPath)), c.lost ? 2u + c.notReady : 1u);
        const std::vector<std::uint64_t> all = recorded_sleeps();
        ASSERT_GE(all.size(), c.firstPauses.size());
        EXPECT_EQ(std::vector<std::uint64_t>(all.begin(), all.begin() + c.firstPauses.size()),
                  c.firstPauses);
        EXPECT_EQ(count_sleeps(30000), c.notReady);
        const std::string trace = mark.text();
        EXPECT_EQ(trace.find("ended by"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("gives up"), std::string::npos) << trace;
    }
}

// A controller that stays away after the reset is awaited once for each
// cycle left, 18 probes 20 s apart each time (after the first cycle's 30 s),
// and then its readiness is asked, however long that takes: no clock ends
// the poll. 300 s are thirty cycles: thirty controller waits, 10830 s.
TEST_F(PushResetTest, AControllerThatStaysAwayIsAwaitedForEachCycleLeft) {
    struct Case {
        const char* name;
        std::uint32_t maxWait;
        std::size_t probes;
        std::uint64_t endsAt;
    };
    const Case cases[] = {
        {"10 s: one cycle", 10, 18, 390},
        {"20 s: two cycles", 20, 36, 750},
        {"300 s: thirty cycles", 300, 540, 10830},
    };
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redfish_sim.reset();
        serve_basic(kOpenBmc, {{Post(kMultipartPath), {Accepted()}},
                               {Get(kTaskPath), {dropped()}},
                               {Get(kInventoryPath), {answer(400)}}});
        waits.jobMaxWait = c.maxWait;
        TraceMark mark;
        const std::uint64_t start = quon::platform::monotonic_ms();
        EXPECT_EQ(install(), 0);
        EXPECT_EQ((quon::platform::monotonic_ms() - start) / 1000, c.endsAt);
        EXPECT_EQ(count(Get(kTaskPath)), 3u);  // one query of three transfers
        EXPECT_EQ(count(Get(kInventoryPath)), c.probes);
        EXPECT_EQ(count_sleeps(20000), static_cast<int>(c.probes));
        // The readiness query before the push, and the one after the waits.
        EXPECT_EQ(count(Get(kBmcPath)), 2u);
        const std::string trace = mark.text();
        EXPECT_NE(trace.find("WaitForZULReset Ret == 57358"), std::string::npos);
        EXPECT_EQ(trace.find("ended by"), std::string::npos);
    }
}

// The OpenBMC-based controller at the defaults, every answer 20 s late: 170
// "Running" answers, then the connection drops as the controller resets; it
// answers its first IPMI probe, and its readiness is "NotReady" 24 times and
// then "Ready": the update ends well, whatever the whole took on the clock.
TEST_F(PushResetTest, ASlowControllerGetsEveryCycleAndItsReadinessWait) {
    std::vector<std::string> taskAnswers(170, Task("Running", "OK"));
    taskAnswers.push_back(dropped());
    std::vector<std::string> bmc(24, answer(200, kBmcNotReady));
    bmc.push_back(answer(200, kBmcReady));
    // redfish-sim asks for no token: the slow token object hands out its own.
    set_kind(kOpenBmc);
    UpdateClientHost::serve(script({{Get(kTaskPath), taskAnswers}, {Get(kBmcPath), bmc}}),
                            fixtures(), &waits);
    waits.jobMaxWait = 1800;
    waits.jobInterval = 10;
    waits.readyMaxWait = 720;
    waits.readyInterval = 30;
    quon::testing::hold_real_time_for_testing();
    SlowRequests slow(20000);
    auto& update = make_client(slow.auth(), &waits, push_uris());
    update.SetControllerForTesting(kOpenBmc, kK17Type);
    helper();
    sleeps.clear();
    sim.clear_requests();
    TraceMark mark;
    const std::uint64_t start = quon::platform::monotonic_ms();
    EXPECT_EQ(update.getTaskMonitorStatusZUL(kTaskPath), 0);
    // 170 answers and a lost one of three transfers; 25 readiness queries.
    EXPECT_EQ(count(Get(kTaskPath)), 173u);
    EXPECT_EQ(count(Get(kBmcPath)), 25u);
    EXPECT_EQ(count_sleeps(30000), 24);
    EXPECT_EQ(count_sleeps(20000), 1);
    // Far past twice the poll's budget and twice one reset handling's limits.
    EXPECT_GT(seconds_since(start), 2 * 1800u + 2 * (360u + 720u));
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("WaitForZULReset Ret == 0"), std::string::npos);
    EXPECT_EQ(trace.find("ended by"), std::string::npos);
    EXPECT_EQ(trace.find("gives up"), std::string::npos);
}

TEST_F(PushUpdateTest, AK17OlvexPushesWithoutPatchAndPollsTheTaskOfItsMonitor) {
    waits.zmReadyCheck = 1;
    serve(kOlvex,
          {{Post(kMultipartPath), {Accepted("/redfish/v1/TaskService/TaskMonitors/JID_42")}},
           {Get("/redfish/v1/TaskService/Tasks/JID_42"),
            {answer(200, R"({"TaskState": "Completed", "TaskStatus": "OK", "Name": "Task JID_42",
                             "Oem": {"Quon": {"JobState": "Completed", "Message": "Done.",
                                              "MessageId": "RED001"}}})")}}});
    TraceMark mark;
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{Post(kZMServicePath), Post(kMultipartPath),
                                        Get("/redfish/v1/TaskService/Tasks/JID_42")}));
    const auto push = requests_to(kMultipartPath).at(0);
    ASSERT_EQ(push.parts.size(), 2u);
    EXPECT_EQ(push.parts[0].name, "UpdateParameters");
    EXPECT_TRUE(Targets(push.parts[0]).empty());
    EXPECT_EQ(push.parts[1].name, "UpdateFile");
    EXPECT_EQ(LastJobMessage.GetMessage(), "Done.");
    EXPECT_NE(mark.text().find("locationURI == /redfish/v1/TaskService/Tasks/JID_42"),
              std::string::npos);
}

TEST_F(PushUpdateTest, OnlyLocationsInTheControllersOwnTreeAreFollowed) {
    struct Case {
        const char* name;
        int kind;
        std::string header;
        std::string location;  // "{port}" stands for redfish-sim's port
        std::string polled;    // empty: nothing is asked after the push, 0xE000
    };
    const std::string task = kTaskPath;
    const std::vector<Case> cases = {
        {"a path", kOpenBmc, "Location", task, task},
        {"lower-case header", kOpenBmc, "location", task, task},
        {"capital header", kOpenBmc, "LOCATION", task, task},
        {"own host and port", kOpenBmc, "Location", "https://127.0.0.1:{port}" + task, task},
        {"no location", kOpenBmc, "Location", "", ""},
        {"foreign host", kOpenBmc, "Location", "https://192.0.2.10:{port}" + task, ""},
        {"other port", kOpenBmc, "Location", "https://127.0.0.1:1" + task, ""},
        {"user in the URL", kOpenBmc, "Location", "https://u@127.0.0.1:{port}" + task, ""},
        {"dot-dot", kOpenBmc, "Location", "/redfish/v1/TaskService/../../../etc/passwd", ""},
        {"at sign", kOpenBmc, "Location", "/redfish/v1/TaskService/Tasks/7@evil", ""},
        {"outside the tree", kOpenBmc, "Location", "/etc/passwd", ""},
        {"Olvex monitor", kOlvex, "Location", "/redfish/v1/TaskService/TaskMonitors/JID_1",
         "/redfish/v1/TaskService/Tasks/JID_1"},
        {"Olvex task", kOlvex, "Location", "/redfish/v1/TaskService/Tasks/JID_2",
         "/redfish/v1/TaskService/Tasks/JID_2"},
        {"Olvex foreign host", kOlvex, "Location",
         "https://192.0.2.10:{port}/redfish/v1/TaskService/TaskMonitors/JID_1", ""},
        {"Olvex dot-dot", kOlvex, "Location", "/redfish/v1/TaskService/TaskMonitors/../../../x",
         ""},
        {"Olvex no location", kOlvex, "Location", "", ""},
    };
    waits.zmReadyCheck = 0;
    waits.bmcReadyCheck = 0;
    const std::string olvexTask =
        R"({"TaskState": "Completed", "TaskStatus": "OK", "Name": "Task",
            "Oem": {"Quon": {"JobState": "Completed"}}})";
    for (const Case& c : cases) {
        const auto sequences = [&](int port) {
            std::string location = c.location;
            if (auto at = location.find("{port}"); at != std::string::npos)
                location.replace(at, 6, std::to_string(port));
            Sequences answers = {{Post(kMultipartPath), {located(202, location, "", c.header)}}};
            if (!c.polled.empty())
                answers[Get(c.polled)] = {c.kind == kOlvex ? answer(200, olvexTask)
                                                           : Task("Starting", "OK")};
            return answers;
        };
        if (c.location.find("{port}") == std::string::npos) {
            serve(c.kind, sequences(0));
        } else {
            // The port is known once redfish-sim runs: start it to learn a
            // free one, then again on that port with the script (and once more
            // should another program take the port in between).
            for (int attempt = 0;; ++attempt) {
                serve(c.kind, {});
                const int port = redfish_sim->port();
                redfish_sim.reset();
                try {
                    serve(c.kind, sequences(port), port);
                    break;
                } catch (const std::runtime_error&) {
                    if (attempt == 2) throw;
                }
            }
        }
        EXPECT_EQ(install(), c.polled.empty() ? 0xE000 : 0) << c.name;
        EXPECT_EQ(after_push(), c.polled.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{Get(c.polled)})
            << c.name;
    }
}

TEST_F(PushUpdateTest, TheApplyTimeBodyAndItsEmptyForm) {
    auto& served = serve(kOpenBmc, {{"PATCH /redfish/v1/UpdateService", {answer(200)}}});
    EXPECT_EQ(served.BuildApplyTimePatchBody(),
              "{\n\t\"HttpPushUriOptions\":\t{\n\t\t\"HttpPushUriApplyTime\":\t{\n"
              "\t\t\t\"ApplyTime\":\t\"OnReset\"\n\t\t}\n\t}\n}");
    EXPECT_EQ(served.SetHttpPushUriApplyTime(false), 0);
    const auto patches = requests_to(kUpdateServicePath);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].method, "PATCH");
    EXPECT_EQ(patches[0].body.value_or(""), "{}");
}

TEST_F(PushUpdateTest, MissingArgumentsAskNothing) {
    auto& served = serve(kOpenBmc, {});
    HTTPResponse response;
    EXPECT_EQ(served.uploadFileToServerZUL(nullptr, &response), 0xE000);
    EXPECT_EQ(served.uploadFileToServerZUL(image().c_str(), nullptr), 0xE000);
    EXPECT_EQ(served.InstallPackageZUL(nullptr), 0xE000);
    EXPECT_EQ(served.getTaskMonitorStatusZUL("https://192.0.2.10/redfish/v1/Tasks/1"), 0xE000);
    EXPECT_TRUE(redfish_sim->requests().empty());
}

}  // namespace
}  // namespace quon::redfish_test
