// Following an update's task or job: the state tables and answer parsers,
// and the Olvex poll against redfish-sim on loopback, across the
// controller's own reset with the simulated controller answering IPMI.
#include "job_poll_test_support.h"
#include "platform/testing_hooks.h"
#include "slow_requests.h"

namespace quon::redfish_test {
namespace {

// --- State tables ----------------------------------------------------------

TEST(JobStateTables, TaskCheckOfTheOlvexFlows) {
    struct Case {
        const char* taskState;
        const char* taskStatus;
        const char* jobState;
        const char* messageId;
        RedfishLibStatus expected;
    };
    const std::vector<Case> cases = {
        {"completed", "ok", "completed", "", 0},
        {"completed", "ok", "running", "", 0},
        {"completed", "warning", "completed", "", 0xE009},
        {"completed", "", "completed", "", 0xE009},
        {"completed", "ok", "userintervention", "QUON.1.0.PR39", 2},
        {"completed", "ok", "userintervention", "pr39", 88},  // the search keeps case
        {"completed", "ok", "userintervention", "", 88},
        {"exception", "ok", "completed", "", 0xE009},
        {"killed", "ok", "running", "", 0xE009},
        {"cancelled", "critical", "scheduled", "", 0xE009},
        {"running", "ok", "scheduled", "", 0xE00D},
        {"new", "", "scheduled", "", 0xE00D},
        {"running", "ok", "running", "", 0xE008},
        {"Completed", "OK", "Completed", "", 0xE008},  // the callers lower-case first
        {"", "", "", "", 0xE008},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Update::validatejobstatus(c.taskState, c.jobState, c.taskStatus, c.messageId),
                  c.expected)
            << c.taskState << "/" << c.taskStatus << "/" << c.jobState << "/" << c.messageId;
}

TEST(JobStateTables, JobCheckAfterTheReset) {
    struct Case {
        const char* jobState;
        const char* jobStatus;
        RedfishLibStatus expected;
    };
    const std::vector<Case> cases = {
        {"completed", "ok", 0},      {"completed", "critical", 0xE009},
        {"completed", "", 0xE009},   {"exception", "ok", 0xE009},
        {"running", "ok", 0xE008},   {"scheduled", "ok", 0xE008},
        {"cancelled", "ok", 0xE008}, {"", "", 0xE008},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Update::validateJobURIStatus(c.jobState, c.jobStatus), c.expected)
            << c.jobState << "/" << c.jobStatus;
}

TEST(JobStateTables, TaskCheckOfThePushFlow) {
    struct Case {
        const char* taskState;
        const char* taskStatus;
        std::uint32_t acceptStarting;
        RedfishLibStatus expected;
    };
    const std::vector<Case> cases = {
        {"starting", "", 1, 0},
        {"starting", "ok", 0, 0xE009},
        {"starting", "ok", 2, 0xE009},
        {"completed", "ok", 0, 0},
        {"completed", "warning", 1, 0xE009},
        {"running", "ok", 1, 0xE008},
        {"running", "critical", 1, 0xE009},
        // Not ended yet.
        {"new", "", 1, 0xE008},
        {"pending", "ok", 0, 0xE008},
        {"service", "ok", 1, 0xE008},
        {"suspended", "warning", 1, 0xE008},
        {"interrupted", "", 1, 0xE008},
        {"exception", "ok", 1, 0xE009},
        {"killed", "ok", 1, 0xE009},
        {"cancelled", "ok", 1, 0xE009},
        {"", "", 1, 0xE009},
    };
    JobWaitStatusInfo waits{};
    RedfishConnectionInfo connection;
    connection.jobWaitStatus = &waits;
    const auto update = update_client(connection);
    for (const Case& c : cases) {
        waits.acceptStartingTask = c.acceptStarting;
        EXPECT_EQ(update->validateTaskStatusZUL(c.taskState, c.taskStatus), c.expected)
            << c.taskState << "/" << c.taskStatus << "/" << c.acceptStarting;
    }
    // Without settings the polls' own record counts: "starting" is accepted.
    EXPECT_EQ(update_client(RedfishConnectionInfo{})->validateTaskStatusZUL("starting", ""), 0);
}

// --- Parsers -----------------------------------------------------------------

TEST(JobParsers, TaskAnswerOfTheOlvexFlows) {
    std::string taskState, jobState = "stale", taskStatus, name, messageId;
    EXPECT_EQ(Update::parseJobStatus(
                  R"({"taskstate": "Completed", "TASKSTATUS": "OK", "name": "Olvex Update",
                      "oem": {"QUON": {"jobstate": "UserIntervention", "message": "Reboot needed",
                                       "messageid": "QUON.1.PR39"}}})",
                  taskState, jobState, taskStatus, name, messageId),
              0);
    EXPECT_EQ(taskState, "completed");
    EXPECT_EQ(taskStatus, "ok");
    EXPECT_EQ(jobState, "userintervention");
    EXPECT_EQ(name, "Olvex Update");  // keeps its case
    EXPECT_EQ(messageId, "QUON.1.PR39");
    EXPECT_EQ(LastJobMessage.GetMessage(), "Reboot needed");
    EXPECT_EQ(LastJobMessage.GetMessageId(), "QUON.1.PR39");

    struct Case {
        const char* name;
        std::string body;
        RedfishLibStatus expected;
    };
    const std::vector<Case> cases = {
        {"not JSON", "<html>", 0xE006},
        {"empty", "", 0xE006},
        {"no Oem", R"({"TaskState": "Running"})", 0xE006},
        {"Oem without Quon", R"({"TaskState": "Running", "Oem": {"Other": {"JobState": "x"}}})",
         0xE006},
        {"no TaskState", R"({"Oem": {"Quon": {"JobState": "Running"}}})", 0xE006},
        {"Message without id", task("n", "Running", "OK", "Running", "only text", ""), 0},
        {"id without Message", task("n", "Running", "OK", "Running", "", "ID.1"), 0},
    };
    for (const Case& c : cases) {
        jobState = "stale";
        EXPECT_EQ(Update::parseJobStatus(c.body, taskState, jobState, taskStatus, name, messageId),
                  c.expected)
            << c.name;
        if (c.body.empty() || c.body[0] != '{') {
            EXPECT_TRUE(jobState.empty()) << c.name;
        }
        // Only a complete pair replaces the last job message.
        EXPECT_EQ(LastJobMessage.GetMessage(), "Reboot needed") << c.name;
    }
}

TEST(JobParsers, JobAnswer) {
    std::string jobState, jobStatus;
    EXPECT_EQ(Update::ParseJobURI(job("Completed", "OK", "Firmware applied", "QUON.1.SUP"),
                                  jobState, jobStatus),
              0);
    EXPECT_EQ(jobState, "completed");
    EXPECT_EQ(jobStatus, "ok");
    EXPECT_EQ(LastJobMessage.GetMessage(), "Firmware applied");
    EXPECT_EQ(LastJobMessage.GetMessageId(), "QUON.1.SUP");

    // Only the first message counts; an empty list or an incomplete pair
    // leaves the last job message as it was.
    EXPECT_EQ(Update::ParseJobURI(R"({"jobstate": "Running", "JOBSTATUS": "OK", "Messages": []})",
                                  jobState, jobStatus),
              0);
    EXPECT_EQ(Update::ParseJobURI(R"({"JobState": "Running", "JobStatus": "OK", "Messages":
                                      [{"Message": "first"}, {"Message": "m", "MessageId": "i"}]})",
                                  jobState, jobStatus),
              0);
    EXPECT_EQ(Update::ParseJobURI(R"({"JobState": "Running", "JobStatus": "OK", "Messages": "x"})",
                                  jobState, jobStatus),
              0);
    EXPECT_EQ(LastJobMessage.GetMessage(), "Firmware applied");
    EXPECT_EQ(Update::ParseJobURI(R"({"JobState": "Running"})", jobState, jobStatus), 0xE006);
    EXPECT_EQ(Update::ParseJobURI(R"({"JobStatus": "OK"})", jobState, jobStatus), 0xE006);
    EXPECT_EQ(Update::ParseJobURI("{", jobState, jobStatus), 0xE006);
}

TEST(JobParsers, TaskAnswerOfThePushFlow) {
    LastJobMessage.Set("kept", "KEPT");
    std::string taskState = "x", taskStatus = "y";
    EXPECT_EQ(Update::parseJobStatusZUL(R"({"TaskState": "Running", "taskstatus": "OK",
                                            "Oem": {"Quon": {"Message": "m", "MessageId": "i"}}})",
                                        taskState, taskStatus),
              0);
    EXPECT_EQ(taskState, "running");
    EXPECT_EQ(taskStatus, "ok");
    EXPECT_EQ(Update::parseJobStatusZUL(R"({"TaskState": "Running"})", taskState, taskStatus),
              0xE000);
    EXPECT_EQ(Update::parseJobStatusZUL("not json", taskState, taskStatus), 0xE006);
    EXPECT_EQ(taskState, "");
    EXPECT_EQ(taskStatus, "");
    EXPECT_EQ(LastJobMessage.GetMessage(), "kept");
}

TEST(JobPollSettings, OwnRecordOnlyWhileTheClientHasNone) {
    const auto owned = update_client(RedfishConnectionInfo{});
    Update& update = *owned;
    {
        Update::ScopedPollSettings poll(update);
        ASSERT_NE(update.WorkingConnection().jobWaitStatus, nullptr);
        const JobWaitStatusInfo& s = poll.settings();
        EXPECT_EQ(s.zmReadyCheck, 0);
        EXPECT_EQ(s.readyMaxWait, 300u);
        EXPECT_EQ(s.readyInterval, 30u);
        EXPECT_EQ(s.jobMaxWait, 1800u);
        EXPECT_EQ(s.jobInterval, 10u);
        EXPECT_EQ(s.acceptStartingTask, 1u);
        EXPECT_EQ(s.bmcReadyCheck, 1);
        EXPECT_EQ(poll.interval(), 10u);
        EXPECT_EQ(poll.cycleBudget(), 180u);
    }
    EXPECT_EQ(update.WorkingConnection().jobWaitStatus, nullptr);

    JobWaitStatusInfo mine{1, 60, 5, 95, 0, 0, 0};
    RedfishConnectionInfo connection;
    connection.jobWaitStatus = &mine;
    const auto ownedWithSettings = update_client(connection);
    Update& withSettings = *ownedWithSettings;
    {
        Update::ScopedPollSettings poll(withSettings);
        EXPECT_EQ(&poll.settings(), &mine);
        EXPECT_EQ(poll.interval(), 10u);  // 0 is taken as the default
        EXPECT_EQ(poll.cycleBudget(), 9u);
    }
    EXPECT_EQ(withSettings.WorkingConnection().jobWaitStatus, &mine);
}

// --- The Olvex poll ----------------------------------------------------------

TEST_F(JobPollTest, AFinishedTaskEndsThePollAtOnce) {
    auto& update = serve(script({{std::string("GET ") + kTaskPath,
                                  {answer(200, task("BIOS Update", "Completed", "OK", "Completed",
                                                    "Job completed successfully", "SYS053"))}}}));
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0);
    EXPECT_EQ(request_lines(), (std::vector<std::string>{std::string("GET ") + kTaskPath}));
    EXPECT_EQ(recorded_sleeps(), sleeps_of({10}));
    EXPECT_EQ(LastJobMessage.GetMessage(), "Job completed successfully");
    EXPECT_EQ(LastJobMessage.GetMessageId(), "SYS053");
    // The poll's own settings were attached for the call only.
    EXPECT_EQ(update.WorkingConnection().jobWaitStatus, nullptr);
}

TEST_F(JobPollTest, AnAbsoluteLocationOfTheControllerIsPolledByItsPath) {
    auto& update = serve(script({{std::string("GET ") + kTaskPath,
                                  {answer(200, task("BIOS", "Completed", "OK", "Completed"))}}}));
    const std::string location = redfish_sim->url(kTaskPath);
    EXPECT_EQ(update.getJobStatus(location), 0);
    EXPECT_EQ(requests_to(kTaskPath).size(), 1u);
}

TEST_F(JobPollTest, TheFirstRealTaskNameDecidesTheFirmwareKind) {
    // "update:new" leaves it open; the controller's firmware halves the
    // pause from then on, whatever later names say.
    auto& update =
        serve(script({{std::string("GET ") + kTaskPath,
                       {answer(200, task("update:new", "New", "OK", "New")),
                        answer(200, task("Olvex Firmware Update", "Running", "OK", "Running")),
                        answer(200, task("BIOS", "Running", "OK", "Running")),
                        answer(200, task("BIOS", "Completed", "OK", "Completed"))}}}),
              {}, &waits);
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0);
    EXPECT_EQ(requests_to(kTaskPath).size(), 4u);
    EXPECT_EQ(recorded_sleeps(), sleeps_of({10, 10, 5, 5}));
}

TEST_F(JobPollTest, AScheduledJobCountsAsRunningThreeTimesPerProcess) {
    auto& update = serve(script({{std::string("GET ") + kTaskPath,
                                  {answer(200, task("BIOS", "Running", "OK", "Scheduled"))}}}),
                         {}, &waits);
    TraceMark mark;
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0xE00D);
    EXPECT_EQ(requests_to(kTaskPath).size(), 4u);
    EXPECT_EQ(ScheduledJobCount, 3);
    EXPECT_NE(mark.text().find("wait for job to start - running"), std::string::npos);
    // The grace is used up for the rest of the process.
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0xE00D);
    EXPECT_EQ(requests_to(kTaskPath).size(), 5u);
}

// A task that never ends is polled for the budget's cycles, a pause and a
// GET each, and not once more for what jobMaxWait holds beyond whole
// intervals; the first cycle runs whatever the budget, its pause cut to it.
// A poll that runs away ends in moments: its token object stops the run at
// twice the polls expected.
TEST_F(JobPollTest, ATaskThatNeverEndsUsesUpTheBudget) {
    struct Case {
        std::uint32_t maxWait;
        std::uint32_t interval;
        std::vector<std::uint64_t> sleeps;  // one before each poll but at a budget of 0
        std::size_t polls;
    };
    const std::vector<Case> cases = {
        {30, 10, sleeps_of({10, 10, 10}), 3},
        {20, 0, sleeps_of({10, 10}), 2},   // an interval of 0 is the default 10 s
        {25, 10, sleeps_of({10, 10}), 2},  // 2 cycles: no third poll at 25 s
        {5, 7, sleeps_of({5}), 1},         // less than one interval: one poll at the end
        {5, 10, sleeps_of({5}), 1},
        {0, 10, {}, 1},  // one poll, at once
        {4, 1, sleeps_of({1, 1, 1, 1}), 4},
        // The whole budget of the default record: 180 cycles of 10 s.
        {1800, 10, std::vector<std::uint64_t>(180, 10000), 180},
    };
    serve(script({{std::string("GET ") + kTaskPath,
                   {answer(200, task("BIOS", "Running", "OK", "Running"))}}}),
          {}, &waits);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxWait) + " s at " + std::to_string(c.interval) + " s");
        quon::testing::reset_wait_clock_for_testing();
        // A controller that answers at once, however fast this build's requests.
        quon::testing::hold_real_time_for_testing();
        sleeps.clear();
        const std::size_t before = requests_to(kTaskPath).size();
        waits.jobMaxWait = c.maxWait;
        waits.jobInterval = c.interval;
        SlowRequests bounded(0, static_cast<int>(2 * c.polls + 2));
        auto& update = make_client(bounded.auth(), &waits);
        TraceMark mark;
        EXPECT_EQ(update.getJobStatus(kTaskPath), 0xE008);
        EXPECT_FALSE(quon::platform::stop_requested()) << "the poll ran away";
        EXPECT_EQ(recorded_sleeps(), c.sleeps);
        EXPECT_EQ(requests_to(kTaskPath).size() - before, c.polls);
        EXPECT_NE(
            mark.text().find("getJobStatus gives up after " + std::to_string(c.polls) + " polls"),
            std::string::npos)
            << mark.text();
    }
}

// A budget below one interval, 0 included, still runs the first cycle: a
// task that has completed is read and reported so.
TEST_F(JobPollTest, ABudgetBelowOneIntervalStillPollsOnce) {
    struct Case {
        std::uint32_t maxWait;
        std::vector<std::uint64_t> sleeps;
    };
    const Case cases[] = {{0, {}}, {1, sleeps_of({1})}, {5, sleeps_of({5})}, {9, sleeps_of({9})}};
    auto& update = serve(script({{std::string("GET ") + kTaskPath,
                                  {answer(200, task("BIOS", "Completed", "OK", "Completed"))}}}),
                         {}, &waits);
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxWait) + " s at 10 s");
        sleeps.clear();
        const std::size_t before = requests_to(kTaskPath).size();
        waits.jobMaxWait = c.maxWait;
        TraceMark mark;
        EXPECT_EQ(update.getJobStatus(kTaskPath), 0);
        EXPECT_EQ(requests_to(kTaskPath).size() - before, 1u);
        EXPECT_EQ(recorded_sleeps(), c.sleeps);
        // The trace gives the budget the cycle has not yet counted against:
        // there is none.
        EXPECT_NE(mark.text().find("sleepSec =10, retCount = 0\n"), std::string::npos)
            << mark.text();
    }
}

// The trace gives each cycle the budget it has not yet counted against: 3,
// 2 and 1 for three cycles.
TEST_F(JobPollTest, TheTraceGivesTheCyclesLeft) {
    auto& update = serve(script({{std::string("GET ") + kTaskPath,
                                  {answer(200, task("BIOS", "Running", "OK", "Running"))}}}),
                         {}, &waits);
    waits.jobMaxWait = 30;
    TraceMark mark;
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0xE008);
    const std::string trace = mark.text();
    std::vector<std::string> left;
    for (std::size_t at = trace.find("retCount = "); at != std::string::npos;
         at = trace.find("retCount = ", at + 1))
        left.push_back(trace.substr(at + 11, trace.find('\n', at) - at - 11));
    EXPECT_EQ(left, (std::vector<std::string>{"3", "2", "1"}));
}

// The controller's own firmware is polled at half the interval, rounded
// down, but never back to back: at an interval of 1 s every poll still
// pauses a second. The poll lasts its budget / interval cycles and no more:
// the first pause is the whole interval (the kind is not known before the
// first answer, or before the first name that is not "update:new"), the
// others the shorter pause, and the poll ends with its last cycle, not at
// jobMaxWait with twice as many polls. A poll that runs away ends in
// seconds: its token object stops the run at twice the polls expected.
TEST_F(JobPollTest, ControllerFirmwarePausesHalfItsIntervalForItsCycles) {
    const std::string named = "/redfish/v1/TaskService/Tasks/JID_4712";
    struct Case {
        std::string path;
        std::uint32_t maxWait;
        std::uint32_t interval;
        std::uint64_t firstPauses;  // of the whole interval
        std::uint64_t shortPauses;  // of half of it, at least 1 s
    };
    const std::vector<Case> cases = {
        // 180 cycles: 10 s, then 179 of 5 s: 180 polls in 905 s.
        {kTaskPath, 1800, 10, 1, 179},
        {kTaskPath, 120, 10, 1, 11},
        // The name is known at the second answer.
        {named, 120, 10, 2, 10},
        {kTaskPath, 20, 1, 1, 19},
        // 3 s: a pause of 1 s, 4 polls in 6 s.
        {kTaskPath, 12, 3, 1, 3},
        // 2 cycles, and no third poll for the 5 s beyond them.
        {kTaskPath, 25, 10, 1, 1},
    };
    const std::string running =
        answer(200, task("Firmware Update: Olvex", "Running", "OK", "Running"));
    serve(script({{std::string("GET ") + kTaskPath, {running}},
                  {std::string("GET ") + named,
                   {answer(200, task("update:new", "New", "OK", "New")), running}}}),
          {}, &waits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + ": " + std::to_string(c.maxWait) + " s at " +
                     std::to_string(c.interval) + " s");
        quon::testing::reset_wait_clock_for_testing();
        // A controller that answers at once, however fast this build's requests.
        quon::testing::hold_real_time_for_testing();
        sleeps.clear();
        const std::size_t before = requests_to(c.path).size();
        waits.jobMaxWait = c.maxWait;
        waits.jobInterval = c.interval;
        const std::uint64_t shortPause = std::max<std::uint64_t>(c.interval / 2, 1);
        std::vector<std::uint64_t> expected(c.firstPauses, c.interval * 1000ull);
        expected.insert(expected.end(), c.shortPauses, shortPause * 1000);
        SlowRequests bounded(0, static_cast<int>(2 * expected.size() + 2));
        auto& update = make_client(bounded.auth(), &waits);
        const std::uint64_t start = quon::platform::monotonic_ms();
        EXPECT_EQ(update.getJobStatus(c.path), 0xE008);
        EXPECT_FALSE(quon::platform::stop_requested()) << "the poll ran away";
        EXPECT_EQ(recorded_sleeps(), expected);
        EXPECT_EQ(requests_to(c.path).size() - before, expected.size());
        EXPECT_EQ(seconds_since(start), c.firstPauses * c.interval + c.shortPauses * shortPause);
    }
}

// The poll counts its cycles, a pause and a GET each, however long the
// controller takes to answer: a task that completes at the last cycle of its
// budget is read and reported so, whether its answers take 200 ms, 8 s or
// 20 s, the controller's own firmware (polled at half the interval) as any
// other. No clock ends the poll: a controller that holds every request up to
// the request's limit of two minutes gets all 180 cycles at the defaults, a
// pause and a two-minute request each, and the poll then ends as its count
// says.
TEST_F(JobPollTest, ThePollCountsItsCyclesNotTheAnswersTime) {
    const std::string olvexPath = "/redfish/v1/TaskService/Tasks/JID_4712";
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t requestMs;
        std::uint32_t maxWait;
        std::size_t polls;  // the last answers "Completed" when the task completes
        bool completes;
        std::uint64_t endsAt;  // seconds
    };
    const std::vector<Case> cases = {
        {"defaults, answers of 200 ms", kTaskPath, 200, 1800, 180, true, 1836},
        {"100 s, answers of 8 s", kTaskPath, 8000, 100, 10, true, 180},
        {"the controller's firmware, 100 s, answers of 8 s", olvexPath, 8000, 100, 10, true, 135},
        {"defaults, answers of 20 s", kTaskPath, 20000, 1800, 180, true, 5400},
        // 180 cycles of 10 s and 120 s.
        {"defaults, answers at the request limit", kTaskPath, 120000, 1800, 180, false, 23400},
        // 10 s, then 179 of 5 s, and 180 requests of 120 s.
        {"the controller's firmware at the request limit", olvexPath, 120000, 1800, 180, false,
         22505},
    };
    // What the local requests take in real time stays out of the count.
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.path == olvexPath ? "Olvex Firmware" : "BIOS";
        std::vector<std::string> answers(c.polls - 1,
                                         answer(200, task(name, "Running", "OK", "Running")));
        answers.push_back(c.completes ? answer(200, task(name, "Completed", "OK", "Completed"))
                                      : answers.back());
        redfish_sim.reset();
        serve(script({{std::string("GET ") + c.path, answers}}), {}, &waits);
        waits.jobMaxWait = c.maxWait;
        SlowRequests requests(c.requestMs);
        auto& update = make_client(requests.auth(), &waits);
        sleeps.clear();
        TraceMark mark;
        const std::uint64_t start = quon::platform::monotonic_ms();
        EXPECT_EQ(update.getJobStatus(c.path), c.completes ? 0 : 0xE008);
        EXPECT_EQ(requests_to(c.path).size(), c.polls);
        EXPECT_EQ(seconds_since(start), c.endsAt);
        const std::string trace = mark.text();
        EXPECT_EQ(trace.find("getJobStatus gives up after 180 polls (budget 180 cycles)") !=
                      std::string::npos,
                  !c.completes)
            << trace.substr(trace.size() > 2000 ? trace.size() - 2000 : 0);
    }
}

// The largest budget a caller can give is a long wait, not one cycle.
TEST_F(JobPollTest, TheLargestBudgetIsALongWait) {
    const std::string running = answer(200, task("BIOS", "Running", "OK", "Running"));
    auto& update = serve(
        script({{std::string("GET ") + kTaskPath,
                 {running, running, answer(200, task("BIOS", "Completed", "OK", "Completed"))}}}),
        {}, &waits);
    waits.jobMaxWait = 4294967295u;
    waits.jobInterval = 1;
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0);
    EXPECT_EQ(requests_to(kTaskPath).size(), 3u);
    EXPECT_EQ(recorded_sleeps(), sleeps_of({1, 1, 1}));
}

// A task answered at the end of its budget is followed to its end: four
// answers of "Running" and one of "Completed", each taking 3 s, at 60 s in
// steps of 10 s: five whole pauses, however long the answers took.
TEST_F(JobPollTest, ATaskThatCompletesInItsLastIntervalIsFollowedToItsEnd) {
    const std::string running = answer(200, task("BIOS", "Running", "OK", "Running"));
    serve(script({{std::string("GET ") + kTaskPath,
                   {running, running, running, running,
                    answer(200, task("BIOS", "Completed", "OK", "Completed"))}}}),
          {}, &waits);
    quon::testing::hold_real_time_for_testing();
    waits.jobMaxWait = 60;
    waits.jobInterval = 10;
    SlowRequests requests(3000);
    auto& update = make_client(requests.auth(), &waits);
    const std::uint64_t start = quon::platform::monotonic_ms();
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0);
    EXPECT_EQ(requests_to(kTaskPath).size(), 5u);
    EXPECT_EQ(recorded_sleeps(), sleeps_of({10, 10, 10, 10, 10}));
    EXPECT_EQ(seconds_since(start), 65u);
}

// A task that answers 503 at once: the GET's own retries (eleven attempts 10
// s apart) run whole, whatever the poll's budget, and the poll ends with the
// GET's failure.
TEST_F(JobPollTest, ABusyTaskGetsTheRetriesOfItsGet) {
    serve(script({{std::string("GET ") + kTaskPath, {answer(503)}}}), {}, &waits);
    quon::testing::hold_real_time_for_testing();
    for (const std::uint32_t maxWait : {10u, 25u}) {
        SCOPED_TRACE(std::to_string(maxWait) + " s");
        sleeps.clear();
        const std::size_t before = requests_to(kTaskPath).size();
        waits.jobMaxWait = maxWait;
        waits.jobInterval = 1;
        SlowRequests requests(0);
        auto& update = make_client(requests.auth(), &waits);
        const std::uint64_t start = quon::platform::monotonic_ms();
        EXPECT_EQ(update.getJobStatus(kTaskPath), 0xE007);
        EXPECT_EQ(requests_to(kTaskPath).size() - before, 11u);
        std::vector<std::uint64_t> pauses(11, 10000);
        pauses.front() = 1000;
        EXPECT_EQ(recorded_sleeps(), pauses);
        EXPECT_EQ(seconds_since(start), 101u);
    }
}

// A stop ends the poll at once: one during a pause sends no further request;
// one during a request ends the poll with that request's failure.
TEST_F(JobPollTest, AStopEndsThePollAtOnce) {
    serve(script({{std::string("GET ") + kTaskPath,
                   {answer(200, task("BIOS", "Running", "OK", "Running"))}}}),
          {}, &waits);
    quon::testing::set_sleeper_for_testing([this](std::uint64_t ms) {
        sleeps.push_back(ms);
        if (sleeps.size() == 3) quon::platform::request_stop();
    });
    TraceMark mark;
    EXPECT_EQ(client->getJobStatus(kTaskPath), 0xE008);
    EXPECT_EQ(requests_to(kTaskPath).size(), 2u);
    EXPECT_EQ(sleeps.size(), 3u);
    EXPECT_NE(mark.text().find("getJobStatus ends: the run is stopping"), std::string::npos);

    quon::testing::reset_wait_clock_for_testing();
    const std::size_t before = requests_to(kTaskPath).size();
    sleeps.clear();
    SlowRequests stopping(0, 2);
    auto& update = make_client(stopping.auth(), &waits);
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0xE007);
    EXPECT_EQ(stopping.requests, 2);
    EXPECT_LE(requests_to(kTaskPath).size() - before, 2u);
    EXPECT_EQ(sleeps.size(), 2u);
}

TEST_F(JobPollTest, AnswersThatEndThePollOfOtherFirmware) {
    struct Case {
        const char* id;
        std::string answer;
        RedfishLibStatus expected;
    };
    const std::vector<Case> cases = {
        {"failed", answer(200, task("BIOS", "Exception", "Critical", "Failed")), 0xE009},
        {"killed", answer(200, task("BIOS", "Killed", "OK", "Running")), 0xE009},
        {"completedbad", answer(200, task("BIOS", "Completed", "Warning", "Completed")), 0xE009},
        {"nostate", answer(200, R"({"Name": "BIOS", "TaskState": "Running"})"), 0xE000},
        {"notjson", answer(200, R"("<html>busy</html>")", R"({"Content-Type": "text/html"})"),
         0xE000},
        // An answer without a body is a lost connection, as a failed GET is.
        {"nobody", answer(200), 0xE007},
        {"gone", answer(410), 0xE007},
        // Reboot pending or a power cycle pending end the poll with their codes.
        {"reboot", answer(200, task("BIOS", "Completed", "OK", "UserIntervention", "m", "PR39")),
         2},
        {"powercycle", answer(200, task("BIOS", "Completed", "OK", "UserIntervention", "m", "PR7")),
         88},
    };
    std::map<std::string, std::vector<std::string>> sequences;
    for (const Case& c : cases)
        sequences["GET /redfish/v1/TaskService/Tasks/" + std::string(c.id)] = {c.answer};
    auto& update = serve(script(sequences), {}, &waits);
    for (const Case& c : cases) {
        sleeps.clear();
        const std::string path = "/redfish/v1/TaskService/Tasks/" + std::string(c.id);
        EXPECT_EQ(update.getJobStatus(path), c.expected) << c.id;
        EXPECT_EQ(requests_to(path).size(), 1u) << c.id;
        EXPECT_EQ(recorded_sleeps().front(), 10000u) << c.id;
    }
    // Nothing of the reset handling ran.
    EXPECT_EQ(count_sleeps(40000), 0);
}

TEST_F(JobPollTest, LocationsThatMayNotBePolledAreRefusedUnasked) {
    auto& update = serve(script({}), {}, &waits);
    const std::vector<std::string> locations = {
        "",
        "/redfish/v1/TaskService/Tasks/",  // no job identifier
        "/redfish/v1/TaskService/Tasks/JID:1",
        "/redfish/v1/TaskService/Tasks/..",
        "/redfish/v1/TaskService/Tasks/../../../Managers",
        "/redfish/v1/TaskService/Tasks/JID_1?$expand=*",
        "JID_1",  // not a path
        "https://198.51.100.7/redfish/v1/TaskService/Tasks/JID_1",
        "https://user@127.0.0.1/redfish/v1/TaskService/Tasks/JID_1",
        "/redfish/v1/TaskService/Tasks/JID_1\r\nX-Injected: 1",
        "/other/v1/TaskService/Tasks/JID_1",
    };
    for (const std::string& location : locations)
        EXPECT_EQ(update.getJobStatus(location), 0xE000) << location;
    EXPECT_TRUE(redfish_sim->requests().empty());
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(JobPollTest, TheShortPushTaskPoll) {
    struct Case {
        const char* id;
        std::vector<std::string> answers;
        RedfishLibStatus expected;
        std::size_t polls;
    };
    const std::string running = answer(200, R"({"TaskState": "Running", "TaskStatus": "OK"})");
    const std::vector<Case> cases = {
        {"done", {running, answer(200, R"({"TaskState": "Completed", "TaskStatus": "OK"})")}, 0, 2},
        {"starting", {answer(200, R"({"TaskState": "Starting", "TaskStatus": "OK"})")}, 0, 1},
        {"endless", {running}, 0xE008, 5},
        {"failed", {answer(200, R"({"TaskState": "Exception", "TaskStatus": "OK"})")}, 0xE009, 1},
        {"unreadable", {answer(200, R"({"TaskState": "Running"})")}, 0xE007, 1},
        {"nobody", {answer(200)}, 0xE000, 1},
        {"gone", {answer(410)}, 0xE007, 1},
    };
    std::map<std::string, std::vector<std::string>> sequences;
    for (const Case& c : cases)
        sequences["GET /redfish/v1/TaskService/Tasks/" + std::string(c.id)] = c.answers;
    const std::string busy = "/redfish/v1/TaskService/Tasks/busy";
    sequences["GET " + busy] = {answer(503)};
    auto& update = serve(script(sequences), {}, &waits);
    for (const Case& c : cases) {
        sleeps.clear();
        const std::string path = "/redfish/v1/TaskService/Tasks/" + std::string(c.id);
        EXPECT_EQ(update.pollTaskStateZUL(path), c.expected) << c.id;
        EXPECT_EQ(requests_to(path).size(), c.polls) << c.id;
        EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(c.polls, 3000)) << c.id;
    }
    // A task that answers 503 for good: its GET keeps its eleven attempts,
    // 10 s apart, after the poll's first pause.
    quon::testing::hold_real_time_for_testing();
    sleeps.clear();
    EXPECT_EQ(update.pollTaskStateZUL(busy), 0xE007);
    EXPECT_EQ(requests_to(busy).size(), 11u);
    std::vector<std::uint64_t> busyPauses(11, 10000);
    busyPauses.front() = 3000;
    EXPECT_EQ(recorded_sleeps(), busyPauses);

    const std::size_t before = redfish_sim->requests().size();
    EXPECT_EQ(update.pollTaskStateZUL(""), 0xE000);
    EXPECT_EQ(update.pollTaskStateZUL("https://192.0.2.8/redfish/v1/TaskService/Tasks/1"), 0xE000);
    EXPECT_EQ(redfish_sim->requests().size(), before);

    // Answers of 2 s do not cost the poll a cycle: five, and 25 s in all.
    sleeps.clear();
    SlowRequests slow(2000);
    auto& slowly = make_client(slow.auth(), &waits);
    const std::uint64_t start = quon::platform::monotonic_ms();
    EXPECT_EQ(slowly.pollTaskStateZUL("/redfish/v1/TaskService/Tasks/endless"), 0xE008);
    EXPECT_EQ(slow.requests, 5);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(5, 3000));
    EXPECT_EQ(seconds_since(start), 25u);
}

}  // namespace
}  // namespace quon::redfish_test
