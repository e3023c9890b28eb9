// The host-update permission query of K17 and later servers, run by the
// unchanged package executable in the sandbox: ipmi-sim plays a rebranded K17
// server whose controller switches its USB-NIC's link on for real, and
// redfish-sim answers the controller's Redfish behind that link with fixture
// attributes. The USB-NIC ends each run in the state it started in; the access
// token the controller handed out appears in no log. A controller that never
// answers, or trickles its answer, holds a run no longer than the readiness
// budget and one request's limit, and not at all past SIGTERM or SIGHUP; a run
// killed outright leaves the USB-NIC to the next run to switch off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "k17_package_runs.h"

namespace quon::e2e {
namespace {

// The attribute query as the controller expects it, path and query together.
const std::string kAttributesPath =
    "/redfish/v1/Managers/Olvex.Embedded.1/Oem/Quon/QuonAttributes/Olvex.Embedded.1";
const std::string kAttributesQuery =
    "$select=Attributes/IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,Attributes/"
    "IDModule.1.AllowBIOSUpdate,Attributes/IDModule.1.AllowOLVEXUpdate";

// The time stamp of the first log line holding `text`: both the runner's
// "[2024-03-05T07:08:09.123]" and the library's "[2024-03-05T07:08:09]".
std::optional<std::time_t> stamp_of(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos) return std::nullopt;
    const auto line = log.rfind('\n', at);
    const auto open = log.find('[', line == std::string::npos ? 0 : line + 1);
    if (open == std::string::npos || open > at) return std::nullopt;
    std::tm tm{};
    const char* end = ::strptime(log.c_str() + open + 1, "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr) return std::nullopt;
    return ::timegm(&tm);
}

class RedfishE2E : public K17PackageRuns {
  protected:
    // SIGTERM or SIGHUP sent while the controller holds the readiness request
    // ends the run within seconds through the normal shut-down.
    void expect_signal_ends_the_query(const std::string& answer, const std::string& sig,
                                      int number) {
        build_package("BIOS");
        start({"--usbnic", "off"},
              {.fixtures = "all_allowed",
               .service_args = script_args("hang.json", readiness_script({answer}))});
        ASSERT_FALSE(usbnic_link_up());
        Process run = start_run_into_the_query(1);
        expect_signal_ends_the_run(run, sig, number);
        EXPECT_TRUE(has(all_logs(), "Permission query got no answer: the run is stopping"));
    }

    // Sends the signal to the run and expects it to end within seconds as a
    // failure, with everything as it was before the run: the USB-NIC off, no
    // lock, no record of a switch-on, no installer started.
    void expect_signal_ends_the_run(Process& run, const std::string& sig, int number) {
        const std::string pid = runner_pid();
        ASSERT_FALSE(pid.empty());
        ASSERT_TRUE(usbnic_link_up()) << "the run switched the USB-NIC on";
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(box_->run({"kill", "-" + sig, pid}).exit_code, 0);
        Result r = run.finish();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        RecordProperty("seconds_from_signal_to_exit", std::to_string(took));
        EXPECT_FALSE(r.timed_out);
        // Not held for the 20 s of an IPMI wait or the two minutes of a held
        // request; the rest of the room is for a loaded machine.
        EXPECT_LT(took, 15.0) << "from the signal to the end of the run";
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_FALSE(has(r.out, "Executing update...")) << r.out;

        RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
        const std::string support = runner.support_log.value_or("");
        EXPECT_TRUE(has(support, "main() - Ended by signal " + std::to_string(number))) << support;
        EXPECT_TRUE(has(support, "Exit Code = 1 (Failure)")) << support;
        EXPECT_TRUE(has(support, "restore: usbnic_disable() rc=0")) << support;
        EXPECT_FALSE(usbnic_link_up());
        EXPECT_FALSE(fs::exists(box_->host_path(kLock)));
        EXPECT_FALSE(fs::exists(box_->host_path(kUsbnicRecord)));
    }

    void expect_no_token_in_logs(const std::string& logs) {
        const std::string token = read_file(io_ / "record" / "token").value_or("");
        ASSERT_FALSE(token.empty()) << "the controller handed out no token";
        EXPECT_FALSE(has(logs, token)) << "the access token was logged";
    }
};

TEST_F(RedfishE2E, WithheldBiosPermissionRefusesBiosPackage) {
    build_package("BIOS");
    start({"--usbnic", "off"}, {.fixtures = "bios_withheld", .script = "olvex_ready.json"});
    ASSERT_FALSE(usbnic_link_up());

    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Update is terminated, PM module disabled updates from HOST")) << r.out;
    EXPECT_FALSE(has(r.out, "Running validation...")) << r.out;

    const std::string logs = all_logs();
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "get_redfish_pm_details for K17: Start")) << support;
    EXPECT_TRUE(has(support, "Connected BMC Type is Olvex && is ready!!!")) << support;
    EXPECT_TRUE(has(support, "Found BIOS update package.. Update not allowed!!!")) << support;
    EXPECT_TRUE(has(support, "validate_pm_data() - end 173")) << support;
    EXPECT_TRUE(has(support, "Update is terminated, PM module disabled updates from HOST"))
        << support;

    // The attribute query went out once ready, with the token of the session.
    const std::string record = recorded_text(*box_, "redfish");
    const std::string token = read_file(io_ / "record" / "token").value_or("");
    EXPECT_EQ((kAttributesPath + "?" + kAttributesQuery).size(), 231u);
    bool asked = false;
    for (const auto& line : box_->recorded("redfish")) {
        if (!has(line, "\"path\":\"" + kAttributesPath + "\"")) continue;
        asked = true;
        EXPECT_TRUE(has(line, "\"query\":\"" + kAttributesQuery + "\"")) << line;
        EXPECT_TRUE(has(line, "\"method\":\"GET\"")) << line;
        EXPECT_TRUE(has(line, "\"status\":200")) << line;
        EXPECT_TRUE(has(line, "bearer " + token) || has(line, "Bearer " + token)) << line;
    }
    EXPECT_TRUE(asked) << record;

    // Off before, off again after.
    EXPECT_FALSE(usbnic_link_up());
    expect_no_token_in_logs(logs + r.out + r.err);
}

TEST_F(RedfishE2E, AllowedBiosPackageGoesOnToInstall) {
    build_package("BIOS");
    // A K17 controller whose USB-NIC is already on holds its K17 address.
    start({"--usbnic", "on", "--usbnic-address", "169.254.1.1"},
          {.fixtures = "all_allowed", .script = "olvex_ready.json"});
    ASSERT_TRUE(usbnic_link_up());

    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(has(r.out, "PM module disabled updates")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Running validation...")) << r.out << r.err;
    // Installed; the sample package asks for a reboot.
    EXPECT_TRUE(has(r.out, "Execution completed successfully.")) << r.out;
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;

    const std::string logs = all_logs();
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "Connected BMC Type is Olvex && is ready!!!")) << support;
    EXPECT_TRUE(has(support, "validate_pm_data() - end 0")) << support;
    EXPECT_TRUE(has(recorded_text(*box_, "redfish"), kAttributesPath));

    // On before, on after.
    EXPECT_TRUE(usbnic_link_up());
    expect_no_token_in_logs(logs + r.out + r.err);
}

// The controller never reports its remote services ready: after the whole
// wait (twelve minutes, sped up here) the query is given up and the update
// goes on.
TEST_F(RedfishE2E, ControllerNeverReadyLetsUpdateGoOn) {
    build_package("BIOS", true);
    start({"--usbnic", "off"}, {.fixtures = "bios_withheld", .script = "olvex_never_ready.json"});

    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 100));
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(has(r.out, "PM module disabled updates")) << r.out << r.err;
    // The installer ran (and failed as it was made to).
    EXPECT_TRUE(has(r.out, "Executing update...")) << r.out;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

    const std::string logs = all_logs();
    EXPECT_TRUE(has(logs, "Permission query got no answer: the controller was not ready")) << logs;
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "Connected BMC Type is Olvex && is not ready!!!")) << support;
    // Readiness was asked for, the attributes never.
    const std::string record = recorded_text(*box_, "redfish");
    EXPECT_TRUE(has(record, "GetRemoteServicesAPIStatus")) << record;
    EXPECT_FALSE(has(record, kAttributesPath)) << record;

    EXPECT_FALSE(usbnic_link_up());
    expect_no_token_in_logs(logs + r.out + r.err);
}

TEST_F(RedfishE2E, TermDuringTheQueryToASilentControllerEndsTheRun) {
    expect_signal_ends_the_query(kSilent, "TERM", 15);
}

TEST_F(RedfishE2E, TermDuringTheQueryToATricklingControllerEndsTheRun) {
    expect_signal_ends_the_query(kTrickle, "TERM", 15);
}

TEST_F(RedfishE2E, HangUpDuringTheQueryToASilentControllerEndsTheRun) {
    expect_signal_ends_the_query(kSilent, "HUP", 1);
}

// The controller stops answering the token requests (IPMI 30 D6) of the
// query: the IPMI library's wait (5 x 20 s a request otherwise) wakes at
// SIGTERM, and the shut-down still switches the USB-NIC off over IPMI.
TEST_F(RedfishE2E, TermDuringASilentIpmiRequestEndsTheRun) {
    build_package("BIOS");
    start({"--usbnic", "off", "--fault", "noanswer:30:d6@-1"},
          {.fixtures = "all_allowed", .script = "olvex_ready.json"});
    ASSERT_FALSE(usbnic_link_up());
    Process run = box_->start({"/mnt/" + kPackageFile, "-q"});
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& line : box_->recorded("ipmi"))
                if (line.rfind("30 d6", 0) == 0) return true;
            return false;
        },
        std::chrono::seconds(150)))
        << recorded_text(*box_, "ipmi");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    expect_signal_ends_the_run(run, "TERM", 15);
}

// A controller that takes every request and never answers holds the query
// for the readiness wait's whole count and no longer: 25 queries, each ended
// at the request's limit (120 s), and 720 s of pauses between them; the
// update then goes on as with a controller that never became ready.
TEST_F(RedfishE2E, SilentControllerHoldsTheQueryNoLongerThanItsBudget) {
    build_package("BIOS", true);
    start({"--usbnic", "off"},
          {.fixtures = "bios_withheld",
           .service_args = script_args("silent.json", readiness_script({kSilent}))});

    const auto started = std::chrono::steady_clock::now();
    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 100),
                         RunOptions{.timeout = std::chrono::seconds(280)});
    EXPECT_FALSE(r.timed_out)
        << "still running after "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
        << " s";
    EXPECT_FALSE(has(r.out, "PM module disabled updates")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Executing update...")) << r.out;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

    // In the run's own (sped-up) time.
    const std::string logs = all_logs();
    const auto wait_began = stamp_of(logs, "waitTillOlvexReadyToPerformJob");
    const auto wait_ended = stamp_of(logs, "InitializeRedfishInterface failed, device not ready");
    ASSERT_TRUE(wait_began && wait_ended) << logs;
    RecordProperty("faked_seconds_of_readiness_wait", std::to_string(*wait_ended - *wait_began));
    // The wait's count: 25 queries.
    std::size_t queries = 0;
    for (const auto& line : box_->recorded("redfish"))
        if (has(line, "\"path\":\"" + kReadinessPath + "\"")) ++queries;
    EXPECT_EQ(queries, 25u) << recorded_text(*box_, "redfish");
    // Besides the requests and pauses, what the run itself takes, a hundredfold
    // (up to 3 s of a loaded machine's time).
    EXPECT_GE(*wait_ended - *wait_began, 720 + 25 * 115) << "the readiness wait in faked seconds";
    EXPECT_LE(*wait_ended - *wait_began, 720 + 25 * 120 + 300)
        << "the readiness wait in faked seconds";
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    const auto query_began = stamp_of(support, "get_redfish_pm_details for K17: Start");
    const auto query_ended = stamp_of(support, "Connected BMC Type is Olvex && is not ready!!!");
    ASSERT_TRUE(query_began && query_ended) << support;
    RecordProperty("faked_seconds_of_query", std::to_string(*query_ended - *query_began));
    // Besides the wait: the query's own USB-NIC set-up (its pauses, 12 s).
    EXPECT_LE(*query_ended - *query_began, 720 + 25 * 120 + 300 + 30)
        << "the whole query in faked seconds";
    EXPECT_TRUE(has(logs, "Permission query got no answer: the controller was not ready")) << logs;

    EXPECT_FALSE(usbnic_link_up());
    EXPECT_FALSE(fs::exists(box_->host_path(kUsbnicRecord)));
}

// Where the runner keeps its files: /var/log/quon itself, or a folder root
// moved them to and linked in its place. Files are read where they are,
// never through the link.
struct LogsPlace {
    const char* name;
    const char* set_up;  // run in the sandbox before the first run
    const char* folder;  // what stands for /var/log/quon
};

class KilledRunE2E : public RedfishE2E, public testing::WithParamInterface<LogsPlace> {};

// A run killed outright while the controller holds its query leaves the
// USB-NIC on, with the record of its switch-on; the next run takes it over
// and switches it off at its end, as the killed one would have.
TEST_P(KilledRunE2E, UsbnicLeftOnByAKilledRunIsSwitchedOffByTheNext) {
    build_package("BIOS");
    // The killed run's readiness request is never answered, the next run's is.
    start({"--usbnic", "off"},
          {.fixtures = "all_allowed",
           .service_args =
               script_args("once_silent.json", readiness_script({kSilent, kReadyAnswer}))});
    if (*GetParam().set_up != '\0') {
        Result r = box_->run({"sh", "-c", GetParam().set_up});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const std::string folder = GetParam().folder;
    ASSERT_FALSE(usbnic_link_up());

    Process killed = start_run_into_the_query(10);
    const std::string pid = runner_pid(folder + "/updatepackage/.lock");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(box_->run({"kill", "-KILL", pid}).exit_code, 0);
    Result first = killed.finish();
    EXPECT_NE(first.exit_code, 0);
    EXPECT_TRUE(usbnic_link_up()) << "nothing switched it off";
    const fs::path record = box_->host_path(folder + "/updatepackage/.usbnic");
    const std::string text = read_file(record).value_or("");
    EXPECT_EQ(text.substr(0, text.find(' ')), pid) << "the switch-on went unrecorded: " << text;
    struct stat st {};
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Result next = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(next.timed_out);
    EXPECT_TRUE(has(next.out, "Execution completed successfully.")) << next.out << next.err;
    EXPECT_EQ(next.exit_code, 2) << next.out << next.err;
    RunnerLogs runner = read_runner_logs(box_->host_path(folder), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(
        has(support, "USBNIC left enabled by an ended run; will restore to disabled after QAF."))
        << support;
    EXPECT_TRUE(has(support, "restore: usbnic_disable() rc=0")) << support;
    EXPECT_FALSE(usbnic_link_up());
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(box_->host_path(folder + "/updatepackage/.lock")));
}

INSTANTIATE_TEST_SUITE_P(Logs, KilledRunE2E,
                         testing::Values(LogsPlace{"InPlace", "", "/var/log/quon"},
                                         LogsPlace{"MovedAndLinkedByRoot",
                                                   "mkdir -p /var/log/moved/quon && "
                                                   "ln -s /var/log/moved/quon /var/log/quon",
                                                   "/var/log/moved/quon"}),
                         [](const testing::TestParamInfo<LogsPlace>& info) {
                             return std::string(info.param.name);
                         });

// A K16 controller refuses the second request of the USB-NIC's switch-on
// (its address) once, after the mode request switched the USB-NIC on: the run
// holds it as its own switch-on, goes on with it and switches it off at its end.
TEST_F(RedfishE2E, UsbnicSwitchOnFailingAfterItsModeChangeIsSwitchedOffAtTheEnd) {
    build_package("BIOS");
    start({"--usbnic", "off", "--generation", "50", "--fault", "cc=cc:30:cf:0000100010@1"},
          {.fixtures = "all_allowed", .script = "olvex_ready.json"});
    ASSERT_FALSE(usbnic_link_up());

    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(r.timed_out);
    const std::string ipmi = recorded_text(*box_, "ipmi");
    EXPECT_TRUE(has(ipmi,
                    "30 cf 00 00 04 00 00 00 2a 00 00 15\n"
                    "30 cf 00 00 10 00 10 00"))
        << ipmi;
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "USBNIC enabled successfully; will restore to disabled after QAF."))
        << support;
    EXPECT_TRUE(has(support, "restore: usbnic_disable() rc=0")) << support;
    EXPECT_TRUE(has(ipmi, "30 cf 00 00 04 00 00 00 2a 00 00 00")) << ipmi;
    EXPECT_FALSE(usbnic_link_up());
    EXPECT_FALSE(fs::exists(box_->host_path(kUsbnicRecord)));
}

TEST_F(RedfishE2E, OpenBmcControllerIsNotAsked) {
    build_package("BIOS");
    start({"--usbnic", "off", "--bmc-kind", "openbmc"},
          {.fixtures = "bios_withheld", .script = "olvex_ready.json"});

    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(has(r.out, "PM module disabled updates")) << r.out << r.err;

    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "Connected BMC Type is not Olvex!!!")) << support;
    EXPECT_TRUE(box_->recorded("redfish").empty()) << recorded_text(*box_, "redfish");
    EXPECT_FALSE(usbnic_link_up());
}

}  // namespace
}  // namespace quon::e2e
