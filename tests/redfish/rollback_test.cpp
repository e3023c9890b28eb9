// Rollback: the target per controller kind and generation, the multipart
// request with the file first and the rollback parameters, the immediate
// answers, the task polls of the Olvex and of the OpenBMC-based controller,
// the retries and channel refreshes, and every way the rollback refuses to
// report success; real libcurl against redfish-sim on loopback and the
// simulated controller over IPMI.
#include <optional>

#include "platform/testing_hooks.h"
#include "slow_requests.h"
#include "update_client_test_support.h"

namespace quon::redfish_test {
namespace {

constexpr char kMonitorPath[] = "/redfish/v1/TaskService/TaskMonitors/RB_17";
constexpr char kTaskPath[] = "/redfish/v1/TaskService/Tasks/RB_17";
const std::string kParameters =
    R"({"@Redfish.OperationApplyTime": "Immediate", "Oem": {"Quon": {"OperationType": "Rollback"}}})";
const std::string kSuccess = answer(200, R"({"response": "Success"})");

std::string TaskAnswer(const std::string& state, const std::string& status) {
    std::string body = R"({"Id": "RB_17", "TaskState": ")" + state + "\"";
    if (!status.empty()) body += R"(, "TaskStatus": ")" + status + "\"";
    return answer(200, body + "}");
}

struct Outcome {
    std::string message;
    std::string messageId;
};

void ExpectOutcome(const std::optional<Outcome>& got, const std::optional<Outcome>& want) {
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) return;
    EXPECT_EQ(got->message, want->message);
    EXPECT_EQ(got->messageId, want->messageId);
}

// A task poll after the rollback: the answers of the polled path, the
// result, the message handed out and how many polls were made.
struct TaskPollCase {
    const char* name;
    std::vector<std::string> answers;
    int result;
    Outcome handed;
    std::size_t polls;
};

// The Olvex before K17 unless a test says otherwise, no readiness waits.
class RollbackTest : public UpdateClientHost {
  protected:
    void SetUp() override {
        UpdateClientHost::SetUp();
        set_generation(kK16);
        waits.zmReadyCheck = 0;
    }

    void TearDown() override {
        delete handed_;
        handed_ = nullptr;
        UpdateClientHost::TearDown();
    }

    // The client of the rollback with `rollbackUri`, over OAuth.
    WYRImplRedfishSoftwareUpdate& serve(const std::string& scriptText,
                                        const std::string& rollbackUri = kRollbackPath) {
        return serve_oauth(scriptText, olvex_k16_uris(rollbackUri));
    }

    // Runs the rollback of the image; the job message handed out, if any, is
    // kept in handed_.
    int rollback() {
        delete handed_;
        handed_ = nullptr;
        sleeps.clear();
        return client->PopulateRollback(image().c_str(), &handed_);
    }

    // The rollback of a K17 controller of `kind` at `target`, answered with
    // the task monitor, for every case with its answers at `polled`; one
    // pause before each poll, and the other of monitor and task never asked.
    void expect_task_polls(std::uint8_t kind, const char* target, const char* polled,
                           const std::vector<TaskPollCase>& cases) {
        const char* unpolled = std::string(polled) == kTaskPath ? kMonitorPath : kTaskPath;
        set_controller(kind, kK17);
        // A controller that answers at once: the local requests' real time
        // stays out of the poll's count.
        quon::testing::hold_real_time_for_testing();
        for (const TaskPollCase& c : cases) {
            SCOPED_TRACE(c.name);
            serve(script({{std::string("POST ") + target, {located(202, kMonitorPath)}},
                          {std::string("GET ") + polled, c.answers}}));
            EXPECT_EQ(rollback(), c.result);
            ExpectOutcome(handed(), c.handed);
            EXPECT_EQ(sent("GET", polled).size(), c.polls);
            EXPECT_TRUE(sent("GET", unpolled).empty());
            EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(c.polls, 10'000));
        }
    }

    std::optional<Outcome> handed() const {
        if (handed_ == nullptr) return std::nullopt;
        return Outcome{handed_->GetMessage(), handed_->GetMessageId()};
    }

    IWYRRedfishUpdateJobMessage* handed_ = nullptr;
};

TEST_F(RollbackTest, TheTargetFollowsTheControllerKindAndGeneration) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::uint8_t generation;
        const char* target;
    };
    const std::vector<Case> cases = {
        {"Olvex K16", 1, kK16, kMultipartPath},
        {"Olvex K17", 1, kK17, kRollbackPath},
        {"OpenBMC K17", 2, kK17, kMultipartPath},
        {"OpenBMC K16", 2, kK16, kMultipartPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_controller(c.kind, c.generation);
        serve(script({{std::string("POST ") + kMultipartPath, {kSuccess}},
                      {std::string("POST ") + kRollbackPath, {kSuccess}}}));
        EXPECT_EQ(rollback(), 0);
        EXPECT_EQ(client->ConnectedBMCType(), c.kind);

        const auto requests = redfish_sim->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, c.target);
        ASSERT_EQ(requests[0].parts.size(), 2u);
        const auto& file = requests[0].parts[0];
        EXPECT_EQ(file.name, "UpdateFile");
        EXPECT_EQ(file.filename, "firmware.bin");
        EXPECT_EQ(file.content_type, "application/octet-stream");
        EXPECT_EQ(file.length, kImageLength);
        EXPECT_EQ(file.sha256, kImageSha256);
        const auto& parameters = requests[0].parts[1];
        EXPECT_EQ(parameters.name, "UpdateParameters");
        EXPECT_EQ(parameters.content_type, "application/json");
        EXPECT_EQ(parameters.text.value_or(""), Formatted(kParameters));

        ExpectOutcome(handed(), Outcome{"Success", ""});
        EXPECT_TRUE(recorded_sleeps().empty());
    }
}

TEST_F(RollbackTest, AnImmediateAnswerCountsOnlyWhenItSaysSuccess) {
    struct Case {
        const char* name;
        std::string answer;
        int result;
        std::optional<Outcome> handed;
    };
    const std::vector<Case> cases = {
        {"success", R"({"body": {"response": "Success"}})", 0, Outcome{"Success", ""}},
        {"failed", R"({"body": {"response": "Failed"}})", 0xE000, Outcome{"Failed", ""}},
        {"success in lower case", R"({"body": {"response": "success"}})", 0xE000,
         Outcome{"success", ""}},
        {"not JSON", R"({"headers": {"Content-Type": "text/plain"}, "body": "done"})", 0xE006,
         std::nullopt},
        {"no content", R"({"status": 204})", 0xE000, std::nullopt},
        {"task without location", R"({"status": 202})", 0xE000, std::nullopt},
        {"task at another host",
         located(202, "https://198.51.100.7/redfish/v1/TaskService/Tasks/1"), 0xE000, std::nullopt},
        {"task climbing out", located(202, "/redfish/v1/TaskService/TaskMonitors/../../../x"),
         0xE000, std::nullopt},
        {"bad request", R"({"status": 400})", 0xE190, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(script({{std::string("POST ") + kMultipartPath, {c.answer}}}));
        EXPECT_EQ(rollback(), c.result);
        ExpectOutcome(handed(), c.handed);
        // One request, and nothing asked where an answer pointed.
        EXPECT_EQ(request_lines(), std::vector<std::string>{std::string("POST ") + kMultipartPath});
        EXPECT_TRUE(recorded_sleeps().empty());
    }
}

TEST_F(RollbackTest, AnOlvexTaskIsReadFromItsTaskResource) {
    const std::string notJson = answer(200, R"("busy")", R"({"Content-Type": "text/plain"})");
    expect_task_polls(
        1, kRollbackPath, kTaskPath,
        {
            {"completed",
             {TaskAnswer("Running", "OK"), TaskAnswer("Completed", "OK")},
             0,
             Outcome{"completed", "Rollback Update successful"},
             2},
            {"completed critically",
             {TaskAnswer("Completed", "Critical")},
             0xE009,
             Outcome{"completed", "Rollback Update Failed"},
             1},
            {"exception",
             {TaskAnswer("Running", "OK"), TaskAnswer("Exception", "OK")},
             0xE009,
             Outcome{"exception", "Rollback Update Failed"},
             2},
            {"cancelled",
             {TaskAnswer("Cancelled", "Warning")},
             0xE009,
             Outcome{"cancelled", "Rollback Update Failed"},
             1},
            {"other success status",
             {answer(201, R"({"TaskState": "Running"})")},
             0xE000,
             Outcome{"running", "Rollback Update Failed"},
             1},
            {"task GET refused", {answer(400)}, 0xE190, Outcome{"", ""}, 1},
            {"never completes", {TaskAnswer("Running", "OK")}, 0xE008, Outcome{"", ""}, 30},
            {"never JSON", {notJson}, 0xE008, Outcome{"", ""}, 30},
        });
}

// The monitor itself is polled: only the Olvex moves to the task. This
// controller's task may carry no TaskStatus: "completed" alone is done.
TEST_F(RollbackTest, AnOpenBmcTaskIsPolledThreeTimesAtMost) {
    const std::string notJson = answer(200, R"("busy")", R"({"Content-Type": "text/plain"})");
    expect_task_polls(2, kMultipartPath, kMonitorPath,
                      {
                          {"completed without status",
                           {TaskAnswer("Completed", "")},
                           0,
                           Outcome{"completed", "Rollback Update successful"},
                           1},
                          {"completed after running",
                           {TaskAnswer("Running", "OK"), TaskAnswer("Completed", "OK")},
                           0,
                           Outcome{"completed", "Rollback Update successful"},
                           2},
                          {"completed critically",
                           {TaskAnswer("Completed", "Critical")},
                           0xE009,
                           Outcome{"completed", "Rollback Update Failed"},
                           1},
                          {"killed",
                           {TaskAnswer("Killed", "")},
                           0xE009,
                           Outcome{"killed", "Rollback Update Failed"},
                           1},
                          {"still running",
                           {TaskAnswer("Running", "OK")},
                           0xE000,
                           Outcome{"running", "Rollback Update Failed"},
                           3},
                          {"never JSON", {notJson}, 0xE000, Outcome{"", ""}, 3},
                      });
}

// A task that answers 503 for good: each of the poll's three cycles pauses
// 10 s and its GET keeps its eleven attempts, 10 s apart; the poll ends with
// the last GET's code.
TEST_F(RollbackTest, AnOpenBmcTaskThatStaysBusyGetsItsCyclesAndTheirRetries) {
    set_controller(2, kK17);
    serve(script({{std::string("POST ") + kMultipartPath, {located(202, kMonitorPath)}},
                  {std::string("GET ") + kMonitorPath, {answer(503)}}}));
    quon::testing::hold_real_time_for_testing();
    TraceMark mark;
    EXPECT_EQ(rollback(), 0xE1F7);
    EXPECT_EQ(sent("GET", kMonitorPath).size(), 33u);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(33, 10'000));
    EXPECT_EQ(mark.text().find("ended by"), std::string::npos);
}

// Both rollback polls count their cycles, however long the controller takes
// to answer: the OpenBMC-based controller's task completed at the third of
// three cycles with answers of 5 s or 16 s, the Olvex's at the 30th of 30
// with answers of 2 s or 11 s. No clock ends them: answers at the request's
// limit of two minutes get every cycle too, and the polls end as their
// counts say.
TEST_F(RollbackTest, ThePollsCountTheirCyclesNotTheAnswersTime) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        const char* target;
        const char* polled;
        std::uint64_t requestMs;
        std::size_t polls;
        bool completes;  // the last poll answers "Completed"
        int result;
    };
    const Case cases[] = {
        {"OpenBMC, answers of 5 s", 2, kMultipartPath, kMonitorPath, 5000, 3, true, 0},
        {"OpenBMC, answers of 16 s", 2, kMultipartPath, kMonitorPath, 16000, 3, true, 0},
        {"Olvex, answers of 2 s", 1, kRollbackPath, kTaskPath, 2000, 30, true, 0},
        {"Olvex, answers of 11 s", 1, kRollbackPath, kTaskPath, 11000, 30, true, 0},
        {"OpenBMC at the request limit", 2, kMultipartPath, kMonitorPath, 120000, 3, false, 0xE000},
        {"Olvex at the request limit", 1, kRollbackPath, kTaskPath, 120000, 30, false, 0xE008},
    };
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_controller(c.kind, kK17);
        std::vector<std::string> answers(c.polls - 1, TaskAnswer("Running", "OK"));
        answers.push_back(c.completes ? TaskAnswer("Completed", "OK")
                                      : TaskAnswer("Running", "OK"));
        redfish_sim.reset();
        UpdateClientHost::serve(
            script({{std::string("POST ") + c.target, {located(202, kMonitorPath)}},
                    {std::string("GET ") + c.polled, answers}}));
        SlowRequests requests(c.requestMs);
        make_client(requests.auth(), &waits, olvex_k16_uris());
        // The kind and generation are read over IPMI, as with the library's token.
        helper();
        TraceMark mark;
        EXPECT_EQ(rollback(), c.result);
        EXPECT_EQ(sent("GET", c.polled).size(), c.polls);
        // One pause before each poll.
        EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(c.polls, 10'000));
        EXPECT_EQ(mark.text().find("ended by"), std::string::npos);
        if (c.completes) {
            EXPECT_EQ(LastJobMessage.GetMessageId(), "Rollback Update successful");
        }
    }
}

TEST_F(RollbackTest, ABusyControllerIsAskedTwice) {
    serve(script({{std::string("POST ") + kMultipartPath, {answer(503)}}}));
    LastJobMessage.Set("an earlier job", "QU001");
    TraceMark mark;
    EXPECT_EQ(rollback(), 0xE1F7);
    EXPECT_EQ(sent("POST", kMultipartPath).size(), 2u);
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{10'000, 10'000}));
    EXPECT_NE(mark.text().find("http Error: 503"), std::string::npos);
    EXPECT_EQ(handed_, nullptr);
    EXPECT_EQ(LastJobMessage.GetMessage(), "");
    EXPECT_EQ(flow_runs, 0);
}

TEST_F(RollbackTest, ALostConnectionRefreshesTheChannelOnce) {
    struct Case {
        const char* name;
        std::string second;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"then success", R"({"body": {"response": "Success"}})", true},
        {"lost again", dropped(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flow_runs = 0;
        serve(script({{std::string("POST ") + kMultipartPath, {dropped(), c.second}}}));
        TraceMark mark;
        const int result = rollback();
        if (c.succeeds) {
            EXPECT_EQ(result, 0);
            ExpectOutcome(handed(), Outcome{"Success", ""});
        } else {
            EXPECT_GE(result, 0xC000);
            EXPECT_LE(result, 0xDFFF);
            EXPECT_EQ(handed_, nullptr);
        }
        EXPECT_EQ(sent("POST", kMultipartPath).size(), 2u);
        EXPECT_EQ(flow_runs, 1);
        EXPECT_NE(mark.text().find("PopulateRollback() Curl Error: (0xC000|error) : "),
                  std::string::npos);
        const std::size_t flowSleeps = recorded_sleeps().size();
        EXPECT_EQ(flowSleeps, 1 + refresh_pauses());
    }
}

TEST_F(RollbackTest, NothingIsSentWithoutAKnownControllerAndTarget) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string rollbackUri;
        int result;
    };
    const quon::sim::Fault silent = unanswered(0x30, 0xBD);
    const quon::sim::Fault silentLater = unanswered(0x30, 0xBD, -1, 1);
    const std::vector<Case> cases = {
        {"no rollback URI on a K17 Olvex", [] {}, "", 0xE005},
        {"generation unreadable", [&] { sim.inject(silent); }, kRollbackPath, 0xE000},
        {"generation unreadable for the target", [&] { sim.inject(silentLater); }, kRollbackPath,
         0xE000},
        {"no IPMI helper", [] { WYRUsbnicIPMIHelper::Destroy(); }, kRollbackPath, 0xE00F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_controller(1, kK17);
        serve(script({{std::string("POST ") + kRollbackPath, {kSuccess}},
                      {std::string("POST ") + kMultipartPath, {kSuccess}}}),
              c.rollbackUri);
        c.arrange();
        EXPECT_EQ(rollback(), c.result);
        sim.clear_faults();
        EXPECT_EQ(handed_, nullptr);
        EXPECT_TRUE(redfish_sim->requests().empty());
    }
    EXPECT_EQ(client->PopulateRollback(image().c_str(), nullptr), 0xE00B);
    EXPECT_TRUE(redfish_sim->requests().empty());
}

TEST_F(RollbackTest, WithBasicAuthenticationTheGenerationComesOverRedfish) {
    // The local controller would say K16; the remote service says K17.
    set_controller(1, kK16);
    serve_basic(script({{std::string("POST ") + kRollbackPath, {kSuccess}}}),
                {{kRemoteGenerationPath, R"({"SystemGeneration": "K17 Monolithic"})"}}, nullptr,
                olvex_k16_uris());
    sim.clear_requests();
    EXPECT_EQ(rollback(), 0);
    EXPECT_EQ(sent("POST", kRollbackPath).size(), 1u);
    for (const auto& r : sim.requests()) EXPECT_FALSE(r.netfn == 0x30 && r.cmd == 0xBD);
    ExpectOutcome(handed(), Outcome{"Success", ""});
}

TEST_F(RollbackTest, TheParametersAskForAnImmediateRollback) {
    serve("");
    EXPECT_EQ(client->BuildRollbackUpdateParameters(), Formatted(kParameters));
    HTTPResponse response;
    EXPECT_EQ(client->sendRollbackRequest(nullptr, &response), 0xE000);
    EXPECT_EQ(client->sendRollbackRequest(image().c_str(), nullptr), 0xE000);
    EXPECT_TRUE(redfish_sim->requests().empty());
}

}  // namespace
}  // namespace quon::redfish_test
