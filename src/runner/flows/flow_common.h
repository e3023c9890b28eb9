// Pieces that the silent and the interactive flow share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "actions/update_status.h"
#include "core/logger.h"
#include "core/result_codes.h"
#include "documents/invoker_context.h"
#include "documents/pieconfig.h"
#include "documents/selfextractable_controller.h"
#include "runner/options.h"

namespace quon {

inline constexpr const char* kNotCompatible =
    "This Update Package is not compatible with your system Configuration";
inline constexpr const char* kVerificationBanner =
    "=========================> Verification Result <=========================";
inline constexpr const char* kUpdateResultBanner =
    "=========================> Update Result <=========================";
inline constexpr const char* kValidForSystem = "Update Package is valid for this system";
inline constexpr const char* kNotValidForSystem = "Update Package is not valid for this system";
inline constexpr const char* kUpdateWarning =
    "WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. "
    "THESE ACTIONS MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!";

// What the console says when a signal kept the run from starting the reboot
// that the update asked for.
inline constexpr const char* kNoRebootStarted =
    "No reboot was started: the run was ended by a signal.";

inline constexpr const char* kOutcomeUnknown = "The outcome of the update is not known";

// 73 "=" characters, the rule that closes the result blocks.
std::string closing_rule();

// After the execution: says on the console that the result document could not
// be written or read, and writes the update status to the logs; a result that
// could not be read closes with an unknown outcome, never "not applied".
void report_update_status(bool package_reboot, const UpdateXmlStatus& status,
                          const SourceLocation& loc = SourceLocation::current());

// The installer configuration of the extraction folder, or the empty one
// (logging which, with the flow's own failure text).
PIEConfig read_pieconfig(const std::string& folder, const std::string& failure_text);

// Puts the time-out options into the context.
void apply_timeouts(const CommandLineOptions& options, InvokerContext& context);

// Before the installation: the -p command and the command formed for
// --installpath= go into the context. 0, or the failing status of forming the
// install path; the caller ends the flow with it. Logs with `loc`, the caller's place.
ResultCode pass_installation_options(const CommandLineOptions& options,
                                     const std::string& component_type, InvokerContext& context,
                                     const SourceLocation& loc = SourceLocation::current());

// After the execution of a package with activation rules: the rule mask, with
// the rules' message logged and the controller reset done when bit 0 asks for
// it. `caller` begins the debug lines; logs with `loc`, the caller's place.
std::int32_t apply_activation_rules(const std::string& caller,
                                    const SourceLocation& loc = SourceLocation::current());

// Once the run is ending no later step is announced or judged: when it is,
// says on the console and in the logs before which step (`step`, as "the
// validation") the run was ended, and that the update was not applied, and
// returns true; the flow then ends as a failure.
bool ended_before(const std::string& step, const SourceLocation& loc = SourceLocation::current());

// After the execution: when the run's stop, or another signal, ended its
// installer, says on the console and in the logs that the update was not
// completed, that the run (or the installer alone) was ended by a signal, and
// that its outcome is not known (the logs' update result block), and returns
// true; the flow then ends as a failure, reading and judging nothing of what
// the installer left.
bool ended_during_update(const SourceLocation& loc = SourceLocation::current());

// The steps of an applied update that a signal kept from happening (no
// installer program starts once the run is ending), the same in both flows.
// Each is said on the console and in the logs as it is noted. A post-install
// step left undone gives 20, as its failure does; a framework rollback left
// undone keeps the update's own code, as a failed rollback does.
class StepsLeftUndone {
  public:
    // After the PostInstall installer ended with `code`: notes it undone when
    // a signal ended it after an applied update. With --stoponfailure and a
    // failed step, the result the flow ends with at once; none otherwise.
    std::optional<ResultCode> postinstall_ended(
        ResultCode code, std::uint8_t execution_code, bool stop_on_failure,
        const SourceLocation& loc = SourceLocation::current());
    // The framework rollback, when the update status reports success; notes
    // it when a signal left a due rollback of an applied update undone.
    void framework_rollback(const SelfExtractableController& controller,
                            const UpdateXmlStatus& status,
                            const SourceLocation& loc = SourceLocation::current());
    // Whether a step was left undone: the update then did not complete.
    bool any() const { return postinstall_ || rollback_; }
    // The flow's result for an applied update, with what was left undone.
    ResultCode over(ResultCode result) const {
        return postinstall_ ? rc::PostInstallFailed : result;
    }

  private:
    bool postinstall_ = false;
    bool rollback_ = false;
};

// The version verdict over the installed-version entries, starting from the
// validation code.
struct VersionVerdict {
    ResultCode code = rc::Success;
    bool ran_out = true;  // no entry stopped the walk
};

// The silent walk: stops at the first entry whose package version is higher,
// or, with force, at the first that is not; without force an entry that is
// not higher makes the verdict 13 and the walk goes on. Logs each entry.
VersionVerdict silent_version_verdict(ResultCode validation_code,
                                      const std::vector<InventoryStatusEntry>& entries, bool force);

// The interactive -c verdict: 13 as soon as one packaged version is not
// higher than the installed one, but only for a package that validation
// accepted (0); a refused package keeps its refusal.
ResultCode check_only_verdict(ResultCode validation_code,
                              const std::vector<InventoryStatusEntry>& entries);

// Silent outcome after a successful execution (E is 0 or 2), in the fixed
// order: container power cycle, virtual AC, reboot required, configured
// reboot, success.
enum class SilentOutcome { PowerCycle, VirtualAc, Reboot, ConfiguredReboot, Done };
struct SilentDecision {
    SilentOutcome outcome = SilentOutcome::Done;
    ResultCode result = rc::Success;
};
SilentDecision decide_silent_outcome(std::int32_t rule_mask, bool package_power_cycle,
                                     ResultCode execution_action_code, std::uint8_t execution_code,
                                     bool pieconfig_reboot, bool reboot_option,
                                     ResultCode version_code);

// Interactive outcome after a successful execution; the reboot question's
// answer decides between 6 and 2 (14 with unmet soft dependencies).
enum class InteractiveOutcome { PowerCycle, VirtualAc, RebootQuestion, Done };
struct InteractiveDecision {
    InteractiveOutcome outcome = InteractiveOutcome::Done;
    ResultCode result = rc::Success;  // for the question: the result of a "no"
};
InteractiveDecision decide_interactive_outcome(std::int32_t rule_mask, bool package_power_cycle,
                                               ResultCode execution_action_code,
                                               std::uint8_t execution_code, bool pieconfig_reboot,
                                               ResultCode validation_code);

}  // namespace quon
