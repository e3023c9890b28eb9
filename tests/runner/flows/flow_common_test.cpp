// The flows' decisions as tables: the version verdicts and the outcome after
// a successful execution.
#include "runner/flows/flow_common.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "flows_test_util.h"

namespace quon {
namespace {

InventoryStatusEntry entry(const std::string& installed, const std::string& packaged = "1.0.0") {
    return InventoryStatusEntry{"Controller", packaged, "Firmware", installed, {}};
}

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

struct CheckCase {
    const char* name;
    ResultCode validation;
    std::vector<InventoryStatusEntry> entries;
    ResultCode verdict;
    friend std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.name; }
};

class CheckOnly : public ::testing::TestWithParam<CheckCase> {};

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

TEST_P(SilentOutcomes, FollowTheFixedOrder) {
    const SilentCase& c = GetParam();
    const SilentDecision d =
        decide_silent_outcome(c.rules, c.package_power_cycle, c.action, c.execution, c.pie_reboot,
                              c.reboot_option, c.version);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.result, c.result);
}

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

}  // namespace
}  // namespace quon
