// The Olvex job poll across the controller's own reset: the controller
// going away while it installs its own firmware, waited for over IPMI and
// Redfish, then the job read, against redfish-sim on loopback with the
// simulated controller answering IPMI.
#include "job_poll_test_support.h"
#include "platform/testing_hooks.h"
#include "sim_faults.h"
#include "slow_requests.h"

namespace quon::redfish_test {
namespace {

// The controller's own firmware, and a controller that loses the poll again
// after every reset: each reset is handled with its own limits (the
// controller answers its first probe after 20 s, 40 s, its readiness, the job
// read and still running) and takes the cycle in which it began, so the poll
// ends when its 180 cycles are spent, however long that takes: 179 rounds
// after the first poll at 10 s. A poll refused at once costs each round 65 s
// (its 5 s pause, 20 s, 40 s), one lost in three transfers 10 s apart 20 s
// more.
TEST_F(JobPollTest, AControllerThatResetsInALoopEndsThePollWhenItsCyclesAreSpent) {
    struct Case {
        const char* name;
        std::vector<std::string> lost;  // the answers of one lost poll
        std::uint64_t endsAt;           // seconds
    };
    const Case cases[] = {
        {"refused at once", {answer(410)}, 10 + 179 * 65},
        {"dropped", std::vector<std::string>(3, dropped()), 10 + 179 * 85},
    };
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The job read after a reset answers; the next poll of it is lost.
        std::vector<std::string> jobAnswers;
        for (int round = 0; round < 200; ++round) {
            jobAnswers.push_back(answer(200, job("Running", "OK")));
            jobAnswers.insert(jobAnswers.end(), c.lost.begin(), c.lost.end());
        }
        std::vector<std::string> taskAnswers = {
            answer(200, task("Olvex Firmware", "Running", "OK", "Running"))};
        taskAnswers.insert(taskAnswers.end(), c.lost.begin(), c.lost.end());
        redfish_sim.reset();
        auto& update = serve_basic(script({{std::string("GET ") + kTaskPath, taskAnswers},
                                           {std::string("GET ") + kJobPath, jobAnswers}}),
                                   {}, &waits);
        sleeps.clear();
        TraceMark mark;
        const std::uint64_t start = quon::platform::monotonic_ms();
        EXPECT_EQ(update.getJobStatus(kTaskPath), 0xE008);
        EXPECT_EQ(seconds_since(start), c.endsAt);
        const std::string trace = mark.text();
        EXPECT_EQ(count_sleeps(40000), 179) << ::testing::PrintToString(recorded_sleeps());
        // A read after each reset, and the lost poll of each but the last.
        EXPECT_EQ(requests_to(kJobPath).size(), 179 + 178 * c.lost.size());
        EXPECT_EQ(requests_to(kTaskPath).size(), 1 + c.lost.size());
        EXPECT_NE(trace.find("getJobStatus gives up after 180 polls (budget 180 cycles)"),
                  std::string::npos)
            << trace.substr(trace.size() - 3000);
        EXPECT_EQ(trace.find("ended by"), std::string::npos);
    }
}

// The controller's own firmware at the defaults, in band, every answer 20 s
// late: the controller resets twice, each time refusing all 18 probes of the
// controller wait and all 18 IPMI probes after it, its readiness busy for 24
// queries and ready at the 25th; the job completes at the 180th cycle. Each
// reset handling takes the cycle in which it began, and no clock ends the
// poll: the update is reported done.
TEST_F(JobPollTest, ASlowControllerResettingTwiceGetsEveryCycle) {
    const std::string running = answer(200, task("Olvex Firmware", "Running", "OK", "Running"));
    const std::string jobRunning = answer(200, job("Running", "OK"));
    // Cycles 1 to 100 read the task; the 101st is lost and begins the first
    // reset; the job is read after it, polled in cycles 102 to 140, lost in
    // the 141st, read after the second reset, polled in 142 to 179 and found
    // completed in the 180th.
    std::vector<std::string> taskAnswers(100, running);
    taskAnswers.insert(taskAnswers.end(), 3, dropped());
    std::vector<std::string> jobAnswers(40, jobRunning);
    jobAnswers.insert(jobAnswers.end(), 3, dropped());
    jobAnswers.insert(jobAnswers.end(), 39, jobRunning);
    jobAnswers.push_back(answer(200, job("Completed", "OK", "Update successful", "QUON.1.SUP")));
    const std::string busy = answer(200, R"({"Status": "Busy", "ZMStatus": "Busy"})");
    std::vector<std::string> oneReset(24, busy);
    oneReset.push_back(answer(200, R"({"Status": "Ready", "ZMStatus": "Ready"})"));
    std::vector<std::string> readiness = oneReset;
    readiness.insert(readiness.end(), oneReset.begin(), oneReset.end());
    serve(script({{std::string("GET ") + kTaskPath, taskAnswers},
                  {std::string("GET ") + kJobPath, jobAnswers},
                  {std::string("POST ") + kZMServicePath, readiness}}),
          {}, &waits);
    quon::testing::hold_real_time_for_testing();
    SlowRequests slow(20000);
    auto& update = make_client(slow.auth(), &waits);
    helper();
    // The status requests that bringing the USB-NIC back sends, once it is on.
    std::string host = update.WorkingConnection().socket.host;
    std::string interfaceName = update.WorkingConnection().socket.interfaceName;
    update.EnableUsbNicReboot(host, interfaceName);
    sim.clear_requests();
    update.EnableUsbNicReboot(host, interfaceName);
    int statusQueries = 0;
    for (const auto& r : sim.requests())
        if (r.netfn == 0x30 && r.cmd == 0xCF && !r.data.empty() && r.data[0] == 0x01)
            ++statusQueries;
    // Each reset refuses the 36 probes (status queries, of either form); the
    // USB-NIC's own queries between the two resets are answered. The second
    // fault counts only once the first is spent.
    sim.clear_faults();
    sim.inject(on_data(refused(0xCE, 0x30, 0xCF, 36), {0x01}));
    sim.inject(on_data(refused(0xCE, 0x30, 0xCF, 36, statusQueries), {0x01}));
    sleeps.clear();
    TraceMark mark;
    const std::uint64_t start = quon::platform::monotonic_ms();
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0);
    EXPECT_EQ(requests_to(kTaskPath).size(), 103u);
    EXPECT_EQ(requests_to(kJobPath).size(), 83u);
    EXPECT_EQ(requests_to(kZMServicePath).size(), 50u);
    EXPECT_EQ(count_sleeps(40000), 2);
    EXPECT_EQ(count_sleeps(20000), 72);
    EXPECT_EQ(count_sleeps(30000), 48);
    // Far past twice the poll's budget and twice one reset handling's limits.
    EXPECT_GT(seconds_since(start), 2 * 1800u + 2 * (360u + 40u + 360u + 720u));
    EXPECT_EQ(LastJobMessage.GetMessage(), "Update successful");
    const std::string trace = mark.text();
    EXPECT_EQ(trace.find("gives up"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("ended by"), std::string::npos);
    EXPECT_NE(trace.find("retCount = 1\n"), std::string::npos);
}

// Two resets: the controller's own firmware at 300 s in steps of
// 10 s, the controller going away twice, back the second time at the 13th
// probe (260 s), the job then completed; and at the defaults, two resets,
// each back after 360 s and ready after about 600 s. Each reset is handled
// with its own limits, however much of the poll's budget was left.
TEST_F(JobPollTest, EveryResetIsHandledWithItsOwnLimits) {
    struct Case {
        const char* name;
        std::uint32_t maxWait;
        int running;        // "Running" answers before the first reset
        int firstBackAt;    // the probe at which the controller answers after the first
        int secondBackAt;   // and after the second
        int busyReadiness;  // per reset
    };
    const Case cases[] = {
        {"300 s, back at the 13th probe", 300, 25, 1, 13, 0},
        {"the defaults, back after 360 s, ready after 600 s", 1800, 170, 18, 18, 20},
    };
    const std::string running = answer(200, task("Olvex Firmware", "Running", "OK", "Running"));
    const std::string busy = answer(200, R"({"Status": "Busy", "ZMStatus": "Busy"})");
    const std::string readyAnswer = answer(200, R"({"Status": "Ready", "ZMStatus": "Ready"})");
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> taskAnswers(c.running, running);
        taskAnswers.push_back(answer(410));
        std::vector<std::string> readiness(c.busyReadiness, busy);
        readiness.push_back(readyAnswer);
        readiness.insert(readiness.end(), c.busyReadiness, busy);
        readiness.push_back(readyAnswer);
        std::vector<std::string> inventory(c.firstBackAt - 1, answer(400));
        inventory.push_back(answer(200, R"({"Members": []})"));
        inventory.insert(inventory.end(), c.secondBackAt - 1, answer(400));
        inventory.push_back(answer(200, R"({"Members": []})"));
        redfish_sim.reset();
        auto& update = serve_basic(
            script({{std::string("GET ") + kTaskPath, taskAnswers},
                    {std::string("GET ") + kJobPath,
                     {answer(200, job("Running", "OK")), answer(410),
                      answer(200, job("Completed", "OK", "Update successful", "QUON.1.SUP"))}},
                    {std::string("GET ") + kInventoryPath, inventory},
                    {std::string("POST ") + kZMServicePath, readiness}}),
            {}, &waits);
        waits.jobMaxWait = c.maxWait;
        sleeps.clear();
        TraceMark mark;
        EXPECT_EQ(update.getJobStatus(kTaskPath), 0);
        EXPECT_EQ(count_sleeps(40000), 2);
        EXPECT_EQ(count_sleeps(20000), c.firstBackAt + c.secondBackAt);
        EXPECT_EQ(count_sleeps(30000), 2 * c.busyReadiness);
        EXPECT_EQ(requests_to(kJobPath).size(), 3u);
        EXPECT_EQ(requests_to(kZMServicePath).size(), 2u * c.busyReadiness + 2);
        EXPECT_EQ(LastJobMessage.GetMessage(), "Update successful");
        const std::string trace = mark.text();
        EXPECT_EQ(trace.find("ended by"), std::string::npos) << trace;
    }
}

// The controller's own firmware: the connection drops while it resets, the
// poll waits for the controller over IPMI, brings the USB-NIC back, waits
// for readiness and then follows the job, reading every later answer as a job.
TEST_F(JobPollTest, ControllerFirmwareIsFollowedAcrossTheResetInBand) {
    auto& update = serve(
        script({{std::string("GET ") + kTaskPath,
                 {answer(200, task("Olvex Firmware", "Running", "OK", "Running")), dropped()}},
                {std::string("GET ") + kJobPath,
                 {answer(200, job("Running", "OK")),
                  answer(200, job("Completed", "OK", "Update successful", "QUON.1.SUP"))}}}),
        {}, &waits);
    // The controller refuses the first two responsiveness probes.
    helper();
    sim.inject(refused(0xCE, 0x30, 0xCF, 2));
    sim.clear_requests();
    TraceMark mark;

    EXPECT_EQ(update.getJobStatus(kTaskPath), 0);

    EXPECT_EQ(
        request_lines(),
        (std::vector<std::string>{std::string("GET ") + kTaskPath, std::string("GET ") + kTaskPath,
                                  std::string("GET ") + kTaskPath, std::string("GET ") + kTaskPath,
                                  std::string("POST ") + kZMServicePath,
                                  std::string("GET ") + kJobPath, std::string("GET ") + kJobPath}));
    // 10 s, then half of it; between the three transfers of the dropped GET;
    // the controller wait (three probes); 40 s; one IPMI probe; the USB-NIC
    // off; the job polls at half the pause.
    const std::vector<std::uint64_t> expected = sleeps_of({10, 5, 10, 10, 20, 20, 20, 40, 20});
    const auto all = recorded_sleeps();
    ASSERT_GE(all.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::uint64_t>(all.begin(), all.begin() + expected.size()), expected);
    EXPECT_EQ(count_sleeps(5000), 3);
    EXPECT_EQ(all.back(), 5000u);
    EXPECT_GE(k17_switches(0), 1);
    EXPECT_GE(k17_switches(1), 1);
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("olvex IPMI status 0"), std::string::npos);
    EXPECT_NE(trace.find("EnableUsbNicReboot usbnic enabled"), std::string::npos);
    EXPECT_NE(trace.find(std::string("Retriving the job status after Olvex reset ") + kJobPath),
              std::string::npos);
    EXPECT_EQ(LastJobMessage.GetMessage(), "Update successful");
    EXPECT_EQ(update.WorkingConnection().socket.host, "127.0.0.1");
    EXPECT_EQ(update.WorkingConnection().socket.port, redfish_sim->port());
}

TEST_F(JobPollTest, WithBasicAuthenticationTheResetIsWaitedOutOverRedfishAlone) {
    auto& update = serve_basic(
        script({{std::string("GET ") + kTaskPath,
                 {answer(200, task("Olvex Firmware", "Running", "OK", "Running")),
                  answer(200, task("Olvex Firmware", "Completed", "OK", "UserIntervention",
                                   "Reboot required", "QUON.PR39"))}},
                {std::string("GET ") + kJobPath,
                 {answer(200, job("Completed", "OK", "Update successful", "QUON.1.SUP"))}}}),
        {}, &waits);
    sim.clear_requests();
    EXPECT_EQ(update.getJobStatus(kTaskPath), 0);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{
                  std::string("GET ") + kTaskPath, std::string("GET ") + kTaskPath,
                  std::string("GET ") + kInventoryPath, std::string("POST ") + kZMServicePath,
                  std::string("GET ") + kJobPath}));
    EXPECT_EQ(recorded_sleeps(), sleeps_of({10, 5, 20, 40}));
    for (const auto& r : redfish_sim->requests())
        EXPECT_EQ(r.header("Authorization").rfind("Basic ", 0), 0u) << r.path;
}

TEST_F(JobPollTest, AfterTheResetTheJobDecides) {
    struct Case {
        const char* name;
        std::vector<std::string> jobAnswers;
        RedfishLibStatus expected;
    };
    const std::vector<Case> cases = {
        {"failed", {answer(200, job("Completed", "Critical"))}, 0xE009},
        {"exception", {answer(200, job("Exception", "OK"))}, 0xE009},
        // An unreadable job keeps the code that started the reset handling.
        {"unreadable", {answer(200, R"({"Id": "JID_4711"})")}, 2},
        {"gone", {answer(404)}, 0xE007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redfish_sim.reset();
        auto& update =
            serve_basic(script({{std::string("GET ") + kTaskPath,
                                 {answer(200, task("Olvex Firmware", "Completed", "OK",
                                                   "UserIntervention", "m", "QUON.PR39"))}},
                                {std::string("GET ") + kJobPath, c.jobAnswers}}),
                        {}, &waits);
        EXPECT_EQ(update.getJobStatus(kTaskPath), c.expected);
    }
}

// A controller that is not ready after its reset fails the poll, after the
// readiness wait's own limit however few of the poll's cycles are left: 300
// s at 10 s are 30 cycles, but the readiness wait of 720 s runs to its end,
// queries 30 s apart from 95 s. Polls at 10 and 15 s (the second lost in
// three transfers 10 s apart), the controller back at its first probe, 40 s.
TEST_F(JobPollTest, AControllerThatIsNotReadyAfterItsResetFailsThePoll) {
    struct Case {
        std::uint32_t readyMaxWait;
        std::uint32_t jobMaxWait;
        std::size_t queries;
        std::uint64_t endsAt;
    };
    const Case cases[] = {{30, 1800, 2, 125}, {720, 300, 25, 815}};
    const std::string zm = std::string("POST ") + kZMServicePath;
    const auto controller = [&](std::string firstPoll) -> Update& {
        redfish_sim.reset();
        return serve_basic(
            script({{std::string("GET ") + kTaskPath, {firstPoll, dropped()}},
                    {std::string("GET ") + kJobPath, {answer(200, job("Completed", "OK"))}},
                    {zm, {answer(200, R"({"Status": "Busy", "ZMStatus": "Busy"})")}}}),
            {}, &waits);
    };
    // The kind is known from a first answer only: a dropped first poll of
    // an undecided task ends it.
    EXPECT_EQ(controller(dropped()).getJobStatus(kTaskPath), 0xE007);
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.readyMaxWait) + " s of readiness, " +
                     std::to_string(c.jobMaxWait) + " s of polling");
        auto& update = controller(answer(200, task("Olvex Firmware", "Running", "OK", "Running")));
        waits.readyMaxWait = c.readyMaxWait;
        waits.jobMaxWait = c.jobMaxWait;
        TraceMark mark;
        const std::uint64_t start = quon::platform::monotonic_ms();
        EXPECT_EQ(update.getJobStatus(kTaskPath), 0xE000);
        EXPECT_EQ(seconds_since(start), c.endsAt);
        EXPECT_EQ(requests_to(kZMServicePath).size(), c.queries);
        EXPECT_TRUE(requests_to(kJobPath).empty());
        const std::string trace = mark.text();
        EXPECT_NE(trace.find("Olvex not Ready Status: 57344"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("getJobStatus gives up"), std::string::npos) << trace;
    }
}

// An update of the controller's own firmware that completes is reported so
// however long the controller's reset takes within the reset handling's own
// limits, and however much time the polls before it took: the reset
// handling runs outside the poll's count. The controller resets
// after its task's "Running" answers (the next poll is lost), refuses its
// availability probes over IPMI for a while (20 s apart), answers "Busy" to
// readiness queries (30 s apart) and then reports the job completed.
TEST_F(JobPollTest, AControllerUpdateThatCompletesIsReportedHoweverLongItsResetTakes) {
    struct Case {
        const char* name;
        std::uint32_t maxWait;
        int running;  // "Running" answers before the last poll
        bool resets;  // the last poll is lost; else it answers "Completed"
        int refusedProbes;
        int busyReadiness;
        std::uint64_t requestMs;
    };
    const Case cases[] = {
        {"1800 s, 120 answers, back after four minutes, ready at the fourth query", 1800, 120, true,
         12, 3, 0},
        {"1800 s, 150 answers, ten busy readiness answers", 1800, 150, true, 12, 10, 0},
        {"120 s, reset at the fourth answer, back at once", 120, 3, true, 0, 0, 0},
        {"300 s, one answer, ready after 600 s", 300, 1, true, 0, 20, 0},
        {"60 s, answers of 3 s, completed at the sixth", 60, 5, false, 0, 0, 3000},
    };
    const std::string running = answer(200, task("Olvex Firmware", "Running", "OK", "Running"));
    const std::string busy = answer(200, R"({"Status": "Busy", "ZMStatus": "Busy"})");
    quon::testing::hold_real_time_for_testing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> taskAnswers(c.running, running);
        taskAnswers.push_back(
            c.resets ? dropped()
                     : answer(200, task("Olvex Firmware", "Completed", "OK", "Completed")));
        std::vector<std::string> readiness(c.busyReadiness, busy);
        readiness.push_back(answer(200, R"({"Status": "Ready", "ZMStatus": "Ready"})"));
        redfish_sim.reset();
        serve(script({{std::string("GET ") + kTaskPath, taskAnswers},
                      {std::string("GET ") + kJobPath,
                       {answer(200, job("Completed", "OK", "Update successful", "QUON.1.SUP"))}},
                      {std::string("POST ") + kZMServicePath, readiness}}),
              {}, &waits);
        waits.jobMaxWait = c.maxWait;
        SlowRequests requests(c.requestMs);
        auto& update = make_client(requests.auth(), &waits);
        helper();
        sim.clear_faults();
        if (c.refusedProbes > 0) sim.inject(refused(0xCE, 0x30, 0xCF, c.refusedProbes));
        sleeps.clear();
        TraceMark mark;
        EXPECT_EQ(update.getJobStatus(kTaskPath), 0);
        const std::string trace = mark.text();
        EXPECT_EQ(trace.find("getJobStatus gives up"), std::string::npos) << trace;
        // Every cycle after the first pauses half the interval; then the
        // lost poll's transfers 10 s apart, the probes until the controller
        // answers, 40 s, and the first IPMI probe.
        std::vector<std::uint64_t> expected(1, 10000);
        expected.insert(expected.end(), c.running, 5000);
        if (c.resets) {
            expected.insert(expected.end(), 2, 10000);
            expected.insert(expected.end(), c.refusedProbes + 1, 20000);
            expected.push_back(40000);
            expected.push_back(20000);
        }
        const std::vector<std::uint64_t> all = recorded_sleeps();
        EXPECT_EQ(std::vector<std::uint64_t>(all.begin(),
                                             all.begin() + std::min(all.size(), expected.size())),
                  expected);
        if (c.resets) {
            EXPECT_EQ(requests_to(kTaskPath).size(), c.running + 3u);
            EXPECT_EQ(count_sleeps(40000), 1);
            EXPECT_EQ(count_sleeps(30000), c.busyReadiness);
            EXPECT_EQ(requests_to(kZMServicePath).size(), c.busyReadiness + 1u);
            EXPECT_EQ(requests_to(kJobPath).size(), 1u);
            EXPECT_EQ(LastJobMessage.GetMessage(), "Update successful");
        } else {
            EXPECT_EQ(all, expected);
            EXPECT_EQ(requests_to(kTaskPath).size(), c.running + 1u);
            EXPECT_TRUE(requests_to(kJobPath).empty());
        }
    }
}

// A stop during the controller's reset ends the poll at once, though the
// reset runs outside the poll's count: after the settling pause nothing more is
// asked; during the readiness wait, the job is not read.
TEST_F(JobPollTest, AStopDuringTheResetEndsThePoll) {
    struct Case {
        std::uint64_t stopAtPauseMs;
        std::size_t readinessQueries;
    };
    const Case cases[] = {{40000, 0}, {30000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopAtPauseMs);
        quon::testing::reset_wait_clock_for_testing();
        redfish_sim.reset();
        auto& update = serve_basic(
            script({{std::string("GET ") + kTaskPath,
                     {answer(200, task("Olvex Firmware", "Running", "OK", "Running")), dropped()}},
                    {std::string("GET ") + kJobPath, {answer(200, job("Completed", "OK"))}},
                    {std::string("POST ") + kZMServicePath,
                     {answer(200, R"({"Status": "Busy", "ZMStatus": "Busy"})")}}}),
            {}, &waits);
        sleeps.clear();
        quon::testing::set_sleeper_for_testing([this, &c](std::uint64_t ms) {
            sleeps.push_back(ms);
            if (ms == c.stopAtPauseMs) quon::platform::request_stop();
        });
        TraceMark mark;
        EXPECT_EQ(update.getJobStatus(kTaskPath), 0xE008);
        EXPECT_EQ(requests_to(kZMServicePath).size(), c.readinessQueries);
        EXPECT_TRUE(requests_to(kJobPath).empty());
        EXPECT_NE(mark.text().find("getJobStatus ends: the run is stopping"), std::string::npos);
    }
}

}  // namespace
}  // namespace quon::redfish_test
