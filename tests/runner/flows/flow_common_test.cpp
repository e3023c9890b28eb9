// The flows' decisions as tables: the version verdicts, the outcome after
// a successful execution, and the steps after it that a signal left undone.
#include "runner/flows/flow_common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "actions/update_status.h"
#include "flows_test_util.h"
#include "runner/flows/termination_signals.h"
#include "runner/options.h"
#include "support/child_process.h"

namespace quon {
namespace {

using testing::exists;
using testing::read_file;
using testing::write_file;

// Builds one inventory entry for the tables below, where only the installed version and the
// packaged one (default "1.0.0") vary; the row names call installed "0.9.5" against "1.0.0" Newer
// and "1.2.0" Older, so they name the package's side of the comparison.
InventoryStatusEntry entry(const std::string& installed, const std::string& packaged = "1.0.0") {
    return InventoryStatusEntry{"Controller", packaged, "Firmware", installed, {}};
}

// One row of the silent version table: validation is the code the verdict starts from, force is
// passed straight through, and code and ran_out are the verdict expected. In these rows ran_out is
// true only for the unforced single equal entry and for the two empty lists.
struct VersionCase {
    const char* name;
    ResultCode validation;
    std::vector<InventoryStatusEntry> entries;
    bool force;
    ResultCode code;
    bool ran_out;
    friend std::ostream& operator<<(std::ostream& os, const VersionCase& c) { return os << c.name; }
};

class SilentVersions : public testing::FlowsTest,
                       public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SilentVersions, WalkTheEntries) {
    const VersionCase& c = GetParam();
    const VersionVerdict v = silent_version_verdict(c.validation, c.entries, c.force);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.ran_out, c.ran_out);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SilentVersions,
    ::testing::Values(
        VersionCase{"Newer", 0, {entry("0.9.5")}, false, 0, false},
        VersionCase{"Same", 0, {entry("1.0.0")}, false, 13, true},
        VersionCase{"OlderForced", 0, {entry("1.2.0")}, true, 0, false},
        VersionCase{
            "SameThenNewerKeepsThirteen", 0, {entry("1.0.0"), entry("0.1")}, false, 13, false},
        VersionCase{"NewerFirstStops", 0, {entry("0.1"), entry("1.0.0")}, false, 0, false},
        VersionCase{"SoftDependencyForcedKeepsIt", 13, {entry("1.0.0")}, true, 13, false},
        VersionCase{"EmptyRunsOut", 0, {}, false, 0, true},
        VersionCase{"EmptyForcedRunsOut", 13, {}, true, 13, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One row for check_only_verdict: the validation code going in, the entries, and the single code
// expected back.
struct CheckCase {
    const char* name;
    ResultCode validation;
    std::vector<InventoryStatusEntry> entries;
    ResultCode verdict;
    friend std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.name; }
};

class CheckOnly : public ::testing::TestWithParam<CheckCase> {};

// In the rows a validation of 0 becomes 13 as soon as one installed version equals or passes the
// packaged 1.0.0 ("OneSame", "Older") and stays 0 when every one is lower; a nonzero validation
// (5, 4 or 13) comes back unchanged whatever the entries say.
TEST_P(CheckOnly, OnlyAnAcceptedPackageTurnsIntoThirteen) {
    const CheckCase& c = GetParam();
    EXPECT_EQ(check_only_verdict(c.validation, c.entries), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, CheckOnly,
                         ::testing::Values(CheckCase{"Newer", 0, {entry("0.9")}, 0},
                                           CheckCase{
                                               "OneSame", 0, {entry("0.9"), entry("1.0.0")}, 13},
                                           CheckCase{"Older", 0, {entry("2.0")}, 13},
                                           CheckCase{"RefusedStaysRefused", 5, {entry("1.0.0")}, 5},
                                           CheckCase{"HardDependencyStays", 4, {entry("2.0")}, 4},
                                           CheckCase{"SoftDependency", 13, {entry("0.9")}, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the silent decision table: rules is the activation-rule mask, package_power_cycle,
// pie_reboot and reboot_option are separate requests, action, execution and version are codes
// passed in, and outcome with result is what decide_silent_outcome must return.
struct SilentCase {
    const char* name;
    std::int32_t rules;
    bool package_power_cycle;
    ResultCode action;
    std::uint8_t execution;
    bool pie_reboot;
    bool reboot_option;
    ResultCode version;
    SilentOutcome outcome;
    ResultCode result;
    friend std::ostream& operator<<(std::ostream& os, const SilentCase& c) { return os << c.name; }
};

class SilentOutcomes : public ::testing::TestWithParam<SilentCase> {};

// The rows fix which request wins. "PowerCyclePackage" has action 18, execution 2 and pie_reboot
// all set and still gives PowerCycle; its version code 13 turns the 15 of "PowerCycleRule" into
// 16, as 13 turns a reboot's 2 into 14.
TEST_P(SilentOutcomes, FollowTheFixedOrder) {
    const SilentCase& c = GetParam();
    const SilentDecision d =
        decide_silent_outcome(c.rules, c.package_power_cycle, c.action, c.execution, c.pie_reboot,
                              c.reboot_option, c.version);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.result, c.result);
}

// Reading the rows: a virtual AC result is the action code itself (18 or 19), 6 comes only from an
// execution or rule reboot with reboot_option set, "ConfiguredReboot" gives 2 even with
// reboot_option set, and mask 1 alone ends Done.
INSTANTIATE_TEST_SUITE_P(
    Table, SilentOutcomes,
    ::testing::Values(
        SilentCase{"Done", 0, false, 0, 0, false, false, 0, SilentOutcome::Done, 0},
        SilentCase{"DoneSoftDeps", 0, false, 0, 0, false, false, 13, SilentOutcome::Done, 13},
        SilentCase{"PowerCycleRule", 2, false, 0, 0, false, true, 0, SilentOutcome::PowerCycle, 15},
        SilentCase{"PowerCyclePackage", 4, true, 18, 2, true, true, 13, SilentOutcome::PowerCycle,
                   16},
        SilentCase{"VirtualAcRequested", 4, false, 18, 2, true, true, 0, SilentOutcome::VirtualAc,
                   18},
        SilentCase{"VirtualAcRequired", 0, false, 19, 0, false, false, 0, SilentOutcome::VirtualAc,
                   19},
        SilentCase{"ExecutionRebootWithR", 0, false, 0, 2, false, true, 0, SilentOutcome::Reboot,
                   6},
        SilentCase{"ExecutionReboot", 0, false, 0, 2, false, false, 0, SilentOutcome::Reboot, 2},
        SilentCase{"ExecutionRebootSoftDeps", 0, false, 0, 2, false, false, 13,
                   SilentOutcome::Reboot, 14},
        // A reboot the rules ask for is required even after a plain success.
        SilentCase{"RuleRebootWithoutR", 4, false, 0, 0, false, false, 0, SilentOutcome::Reboot, 2},
        SilentCase{"RuleRebootWithR", 5, false, 0, 0, false, true, 0, SilentOutcome::Reboot, 6},
        SilentCase{"ConfiguredReboot", 0, false, 0, 0, true, true, 0,
                   SilentOutcome::ConfiguredReboot, 2},
        SilentCase{"ConfiguredRebootSoftDeps", 0, false, 0, 0, true, false, 13,
                   SilentOutcome::ConfiguredReboot, 14},
        SilentCase{"ResetOnlyIsDone", 1, false, 0, 0, false, false, 0, SilentOutcome::Done, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Same shape as the silent row without the reboot option; the validation code takes the version
// code's place in the result.
struct InteractiveCase {
    const char* name;
    std::int32_t rules;
    bool package_power_cycle;
    ResultCode action;
    std::uint8_t execution;
    bool pie_reboot;
    ResultCode validation;
    InteractiveOutcome outcome;
    ResultCode result;
    friend std::ostream& operator<<(std::ostream& os, const InteractiveCase& c) {
        return os << c.name;
    }
};

class InteractiveOutcomes : public ::testing::TestWithParam<InteractiveCase> {};

// Every reboot here becomes RebootQuestion with 2, or 14 when validation is 13. In "PowerCycle"
// the rule mask 2 still wins over action 19, execution 2 and pie_reboot together.
TEST_P(InteractiveOutcomes, FollowTheFixedOrder) {
    const InteractiveCase& c = GetParam();
    const InteractiveDecision d = decide_interactive_outcome(
        c.rules, c.package_power_cycle, c.action, c.execution, c.pie_reboot, c.validation);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.result, c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InteractiveOutcomes,
    ::testing::Values(
        InteractiveCase{"Done", 0, false, 0, 0, false, 0, InteractiveOutcome::Done, 0},
        InteractiveCase{"DoneSoftDeps", 0, false, 0, 0, false, 13, InteractiveOutcome::Done, 13},
        InteractiveCase{"PowerCycle", 2, false, 19, 2, true, 0, InteractiveOutcome::PowerCycle, 15},
        InteractiveCase{"PowerCycleSoftDeps", 0, true, 0, 0, false, 13,
                        InteractiveOutcome::PowerCycle, 16},
        InteractiveCase{"VirtualAc", 4, false, 18, 0, true, 0, InteractiveOutcome::VirtualAc, 18},
        InteractiveCase{"ExecutionReboot", 0, false, 0, 2, false, 0,
                        InteractiveOutcome::RebootQuestion, 2},
        InteractiveCase{"RuleReboot", 4, false, 0, 0, false, 13, InteractiveOutcome::RebootQuestion,
                        14},
        InteractiveCase{"ConfiguredReboot", 0, false, 0, 0, true, 0,
                        InteractiveOutcome::RebootQuestion, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// One activation-rules row: the mask and message the fake reports, the debug lines expected in
// their order, and whether a BMC reset command must be sent once.
struct RulesCase {
    const char* name;
    std::int32_t mask;
    std::string message;
    std::vector<std::string> lines;  // the debug lines, in order
    bool reset;
    friend std::ostream& operator<<(std::ostream& os, const RulesCase& c) { return os << c.name; }
};

class ActivationRules : public testing::FlowsTest,
                        public ::testing::WithParamInterface<RulesCase> {};

TEST_P(ActivationRules, LogAndResetAtTheCallersPlace) {
    const RulesCase& c = GetParam();
    // The fake's mask and message are what apply_activation_rules reads; its return must be the
    // mask unchanged.
    fake.rule_mask = c.mask;
    fake.rule_message = c.message;
    // Holds the number of the line that makes the call, so the logged place can be matched; the
    // call has to stay directly below this line or the check fails.
    const std::uint32_t line = __LINE__ + 1;
    EXPECT_EQ(apply_activation_rules("flow()"), c.mask);
    EXPECT_EQ(debug_messages(), c.lines);
    // Of the masks used, only 5 sends the reset; 4 alone logs the reboot type and message but
    // sends nothing.
    EXPECT_EQ(fake.count("send_bmc_reset_cmd"), c.reset ? 1u : 0u);
    // The message goes to the support log only when there are rules.
    if (!c.message.empty()) {
        // For "NoRules" the message must be absent from the support log, for "RebootWithMessage"
        // present; "ResetWithoutMessage" has no message to look for.
        const std::string support = read_file(support_log);
        EXPECT_EQ(support.find(c.message) != std::string::npos, c.mask != 0) << support;
    }
    // The lines carry the caller's file and line, as when the flows logged them.
    char place[64];
    // The prefix is the file name right-aligned in 25 characters and the line in 5: a __LINE__ of
    // 42 gives "     flow_common_test.cpp:    42: ", five spaces before the 20-character name.
    std::snprintf(place, sizeof place, "%25s: %5u: ", "flow_common_test.cpp", line);
    EXPECT_NE(debug_text().find(place), std::string::npos) << debug_text();
}

INSTANTIATE_TEST_SUITE_P(
    Masks, ActivationRules,
    ::testing::Values(RulesCase{"NoRules",
                                0,
                                "ignored without rules",
                                {"flow() - Check for Activation Rules", "flow() - reboot_type = 0"},
                                false},
                      RulesCase{"RebootWithMessage",
                                4,
                                "Reboot needed",
                                {"flow() - Check for Activation Rules", "flow() - reboot_type = 4",
                                 "ActivationRule message:Reboot needed"},
                                false},
                      RulesCase{
                          "ResetWithoutMessage",
                          5,
                          "",
                          {"flow() - Check for Activation Rules", "flow() - reboot_type = 5",
                           "flow() - BMC Reset flag is set", "flow() - BMC Reset is completed."},
                          true}),
    [](const auto& info) { return std::string(info.param.name); });

// Grouping only; FlowsTest supplies the current folder, the fake and the logs these tests read.
class InstallationOptions : public testing::FlowsTest {};

TEST_F(InstallationOptions, PassTheCommandAndTheFormedPath) {
    // Written into the current folder, where the call is expected to find it; the InstallPath
    // feature's command holds $PATH$, which must come back replaced by the given path as "./setup
    // -p /opt/app".
    write_file("PIEConfig.xml",
               "<PIEConfig><FeatureSet><Feature name=\"InstallPath\"><commandLine "
               "value=\"./setup -p $PATH$\"/></Feature></FeatureSet></PIEConfig>");
    CommandLineOptions options;
    options.passthrough_given = true;
    options.passthrough = "-x 1";
    options.install_path_given = true;
    options.install_path = "/opt/app";
    InvokerContext context("en");
    EXPECT_EQ(pass_installation_options(options, "APAC", context), rc::Success);
    // The passthrough goes to the execution only; the inventory passthrough below stays empty.
    EXPECT_EQ(context.execution_passthrough, "-x 1");
    EXPECT_EQ(context.inventory_passthrough, "");
    EXPECT_EQ(context.install_path_command, "./setup -p /opt/app");
    EXPECT_TRUE(logged("update installpath argument")) << debug_text();
    EXPECT_NE(read_file(support_log).find("Passthrough command is passed with := -x 1"),
              std::string::npos);
}

// With no PIEConfig.xml written and category "DRVR", forming the path fails with 1; that status
// becomes the return, the command stays empty and the update line is never logged.
TEST_F(InstallationOptions, AnUnformedPathStopsWithItsStatus) {
    CommandLineOptions options;
    options.install_path_given = true;
    options.install_path = "/opt/app";
    InvokerContext context("en");
    EXPECT_EQ(pass_installation_options(options, "DRVR", context), 1);
    EXPECT_EQ(context.install_path_command, "");
    EXPECT_TRUE(logged("form_application_install_path failed ret : [1]")) << debug_text();
    EXPECT_FALSE(logged("update installpath argument"));
}

TEST_F(InstallationOptions, NoneGivenLeavesTheContext) {
    InvokerContext context("en");
    // Default options ask for nothing: the call succeeds and leaves every context field as
    // constructed.
    EXPECT_EQ(pass_installation_options(CommandLineOptions{}, "APAC", context), rc::Success);
    EXPECT_EQ(context.execution_passthrough, "");
    EXPECT_EQ(context.install_path_command, "");
}

// The PostInstall step's end, the same in both flows: with SIGTERM come (the
// run's handlers in place, in a child), a step a signal ended after an
// applied update is said undone and gives 20; with --stoponfailure a failure
// ends the flow at once, with 20 after a successful execution (or an applied
// one the signal cut short) and the step's own code otherwise.
struct PostInstallCase {
    const char* name;
    bool signal;
    // The PostInstall step's own code; execution is the update's execution code the step followed.
    ResultCode code;
    std::uint8_t execution;
    bool stop_on_failure;
    int stops_with;  // -1: the flow goes on
    bool said;
    // Checked through StepsLeftUndone::over with rc::RebootRequired, i.e. 2.
    ResultCode over_two;  // what an outcome of 2 becomes
    friend std::ostream& operator<<(std::ostream& os, const PostInstallCase& c) {
        return os << c.name;
    }
};

class PostInstallEnd : public testing::FlowsTest,
                       public ::testing::WithParamInterface<PostInstallCase> {};

// The exact console lines expected; each is printed after an empty line, hence the leading "\n" in
// the expected text.
const char kPostInstallUndone[] =
    "The post-install step was not completed: the run was ended by a signal.";
const char kRollbackUndone[] =
    "The framework rollback was not completed: the run was ended by a signal.";

// Runs `body` in a child with the run's signal handlers (SIGTERM raised
// first when `signal`) and its console in a file; what `body` reports, then
// "|" and what the console said.
std::string with_handlers(bool signal, const std::string& console,
                          const std::function<std::string()>& body) {
    // What this process still holds for its standard output (a file when the
    // output is redirected) would be written by the child into its console.
    std::fflush(stdout);
    // Each call forks a fresh child, so a raised SIGTERM and the handlers stay out of the test
    // process.
    const testing::ChildReport child = testing::run_in_child([&](int report) {
        // The child registers its own fake library side for the body and unregisters it after
        // reporting.
        testing::FakeLibrarySide fake;
        set_library_side(&fake);
        // Truncated for every call so each case reads only its own console; O_CLOEXEC keeps this
        // descriptor from programs the body starts, while the dup2 copy onto standard output is
        // inherited.
        const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, STDOUT_FILENO);
        // Installed before the raise so SIGTERM reaches the run's handler instead of its default
        // action, which would end the child.
        install_termination_handlers();
        if (signal) ::raise(SIGTERM);
        testing::write_report(report, body());
        set_library_side(nullptr);
    });
    // For example "20 1 20|" followed by the post-install line when a signal left the step undone,
    // or "-1 0 2|" when nothing was said.
    return child.text + "|" + read_file(console);
}

TEST_P(PostInstallEnd, SaysAStepASignalLeftUndoneAndEndsAsTheFlowsDo) {
    const PostInstallCase& c = GetParam();
    const std::string seen = with_handlers(c.signal, dir / "console", [&] {
        StepsLeftUndone undone;
        // An empty optional means the flow goes on and is reported as -1; otherwise it holds the
        // code the flow stops with.
        const auto stop = undone.postinstall_ended(c.code, c.execution, c.stop_on_failure);
        return std::to_string(stop ? int{*stop} : -1) + " " + std::to_string(undone.any()) + " " +
               std::to_string(undone.over(rc::RebootRequired));
    });
    EXPECT_EQ(seen, std::to_string(c.stops_with) + " " + std::to_string(c.said) + " " +
                        std::to_string(c.over_two) + "|" +
                        (c.said ? "\n" + std::string(kPostInstallUndone) + "\n" : ""));
}

// Without a signal, code 9 after execution 0 stops with 20 while code 3 after execution 2 stops
// with 3. With a signal, the step is said undone only for a nonzero code after execution 0 or 2,
// and over then turns 2 into 20.
INSTANTIATE_TEST_SUITE_P(
    Ends, PostInstallEnd,
    ::testing::Values(
        PostInstallCase{"Completed", true, 0, 0, true, -1, false, 2},
        PostInstallCase{"FailedGoesOn", false, 9, 0, false, -1, false, 2},
        PostInstallCase{"FailedStopsWithTwenty", false, 9, 0, true, 20, false, 2},
        PostInstallCase{"FailedAfterRebootRequired", false, 3, 2, true, 3, false, 2},
        PostInstallCase{"EndedBySignal", true, 1, 0, false, -1, true, 20},
        PostInstallCase{"EndedBySignalAfterRebootRequired", true, 1, 2, true, 20, true, 20},
        PostInstallCase{"EndedBySignalAfterAFailedUpdate", true, 3, 1, false, -1, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// After the execution, an installer that did not end by itself: the run's stop
// ended it, or a signal killed it, alone or before the run's own signal was
// taken (the run's wait saw its death first). The update was not completed,
// said in the stop's words once the run knows of its signal, else with the
// signal that killed the installer; the outcome is not known either way.
struct EndedDuringUpdateCase {
    // One row: whether the run had its own signal, what note is made about the installer's end,
    // and the first console line expected.
    const char* name;
    bool run_signal;
    const char* killed_by;  // nullptr: the run's stop ended it; "": nothing ended it
    const char* said;       // the first line; nullptr: nothing said
    friend std::ostream& operator<<(std::ostream& os, const EndedDuringUpdateCase& c) {
        return os << c.name;
    }
};

class EndedDuringUpdate : public testing::FlowsTest,
                          public ::testing::WithParamInterface<EndedDuringUpdateCase> {};

TEST_P(EndedDuringUpdate, SaysTheUpdateWasNotCompletedAndItsOutcomeNotKnown) {
    const EndedDuringUpdateCase& c = GetParam();
    const std::string seen = with_handlers(c.run_signal, dir / "console", [&] {
        // Starts from no recorded end so only this row's note counts.
        forget_execution_result();
        if (c.killed_by == nullptr) {
            note_execution_stopped();
        } else if (*c.killed_by != '\0') {
            note_execution_killed(c.killed_by);
        }
        // Returns whether the update was said not completed, printed as 0 or 1; when 1 the console
        // also carries the line that the outcome is not known.
        return std::to_string(ended_during_update());
    });
    EXPECT_EQ(seen, c.said == nullptr ? std::string("0|")
                                      : "1|\n" + std::string(c.said) +
                                            "\nThe outcome of the update is not known\n");
}

// In "KilledWithTheRun" the installer died of SIGTERM while the run had its own signal, so the
// run's words are used rather than the installer's signal; "NotEnded" says nothing.
INSTANTIATE_TEST_SUITE_P(
    Ends, EndedDuringUpdate,
    ::testing::Values(
        EndedDuringUpdateCase{"StoppedByTheRun", true, nullptr,
                              "The update was not completed: the run was ended by a signal."},
        EndedDuringUpdateCase{"KilledAlone", false, "signal: 9 (SIGKILL)",
                              "The update was not completed: its installer was ended by a "
                              "signal (signal: 9 (SIGKILL))."},
        EndedDuringUpdateCase{"KilledWithTheRun", true, "signal: 15 (SIGTERM)",
                              "The update was not completed: the run was ended by a signal."},
        EndedDuringUpdateCase{"NotEnded", false, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The framework rollback of an applied update, due on this pre-K17 server,
// that a signal keeps from running: said, and the update's code stays (a
// rollback's failure never changes it). Not said without a signal, for an
// update that was not applied, or when the status reports no success (no
// rollback at all then).
TEST_F(PostInstallEnd, ARollbackASignalLeftUndoneKeepsTheUpdatesCode) {
    // A UTF-16 descriptor in the current folder, category Network, whose Update element asks for
    // rollback.
    write_file("package.xml",
               testing::utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
                                "<SoftwareComponent><LUCategory value=\"Network\"/><FMPWrappers>"
                                "<FMPWrapperInformation><Update rollback=\"true\"/>"
                                "</FMPWrapperInformation></FMPWrappers></SoftwareComponent>\n"));
    // The rollback program only touches "ran" in the working folder, so that file shows whether
    // the rollback was run.
    testing::write_executable(folder + "/UpdRollBack", "#!/bin/sh\ntouch ran\n");
    SelfExtractableController controller;
    controller.extraction_dir = folder;
    // One placed payload entry, so there is an applied update to roll back.
    controller.payload_files = {"a.img"};
    struct Case {
        bool signal, success;
        std::uint8_t execution;
        bool said;
    };
    // Signal and success after execution 0 or 2 are said; execution 1 was not applied, success
    // false means no rollback, and without a signal the rollback runs and nothing is said.
    for (const Case& c :
         {Case{true, true, 0, true}, Case{true, true, 2, true}, Case{true, true, 1, false},
          Case{true, false, 0, false}, Case{false, true, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.signal) + std::to_string(c.success) +
                     std::to_string(c.execution));
        const std::string seen = with_handlers(c.signal, dir / "console", [&] {
            StepsLeftUndone undone;
            UpdateXmlStatus status;
            status.success = c.success;
            status.execution_code = c.execution;
            undone.framework_rollback(controller, status);
            // over(0) stays 0 in every row: the update's code is kept even when the rollback was
            // left undone.
            return std::to_string(undone.any()) + " " + std::to_string(undone.over(0));
        });
        EXPECT_EQ(seen, std::to_string(c.said) + " 0|" +
                            (c.said ? "\n" + std::string(kRollbackUndone) + "\n" : ""));
        // The rollback ran only without a signal and with a successful status.
        EXPECT_EQ(exists(folder + "/ran"), !c.signal && c.success);
        // Removes the marker so the next row starts without it.
        std::filesystem::remove(folder + "/ran");
    }
}

}  // namespace
}  // namespace quon
