/*
 * Holds the steps and verdicts that the silent and interactive flows share. These are reading the
 * installer configuration, copying command-line options into the InvokerContext, reporting how a
 * signal cut the run short, applying activation rules, and turning versions, rule masks and
 * execution codes into the flow's result. The decide_* functions and check_only_verdict only map
 * their inputs to a code; each flow keeps its own console wording. StepsLeftUndone is the one
 * piece with state across an update: it records which post-install or rollback step a signal left
 * undone, so the flow can adjust its result at the end through over().
 */
#include "runner/flows/flow_common.h"

#include <optional>

#include "actions/dependency_check.h"
#include "core/logger.h"
#include "core/utility.h"
#include "libside/library_side.h"
#include "runner/flows/cmd_install_path.h"
#include "runner/flows/cmd_rollback.h"
#include "runner/flows/console_io.h"
#include "runner/flows/termination_signals.h"

namespace quon {
namespace {

// Bits of the activation-rule mask from get_activation_rule_details. apply_activation_rules acts
// on the BMC reset bit itself; the power-cycle and reboot bits are only read by the decide_*
// functions.
constexpr std::int32_t kRuleBmcReset = 1;
constexpr std::int32_t kRuleContainerPowerCycle = 2;
constexpr std::int32_t kRuleReboot = 4;

// Both virtual-AC codes become the flow result unchanged. Any other execution action code falls
// through to the reboot checks.
bool is_virtual_ac(ResultCode code) {
    return code == rc::VirtualAcRequested || code == rc::VirtualAcRequired;
}

}  // namespace

// Built afresh on each call. Both the verification block and the update result block end with it.
std::string closing_rule() { return std::string(73, '='); }

namespace {

// The update result block of an update whose outcome is not known.
void log_unknown_outcome(const SourceLocation& loc) {
    log_message(kUpdateResultBanner, LogKind::PackageAndSupportLog, loc);
    log_message(kOutcomeUnknown, LogKind::PackageAndSupportLog, loc);
    log_message(closing_rule(), LogKind::PackageAndSupportLog, loc);
}

}  // namespace

// The notice is printed whether or not the outcome is known. Only a known outcome has its
// execution code and entries passed to log_update_status; an unknown one gets just the banner, the
// unknown-outcome line and the closing rule.
void report_update_status(bool package_reboot, const UpdateXmlStatus& status,
                          const SourceLocation& loc) {
    if (!status.notice.empty()) print("\n" + status.notice + "\n");
    if (!status.outcome_unknown) {
        log_update_status(package_reboot, status.execution_code, status.entries);
        return;
    }
    log_unknown_outcome(loc);
}

// On success the parsed configuration is moved out. On any failure a default-constructed PIEConfig
// is returned, so callers read its fields without checking which case happened; for example, an
// empty PreInstall.CliToStdout makes the interactive flow skip that step.
PIEConfig read_pieconfig(const std::string& folder, const std::string& failure_text) {
    std::string fault;
    if (std::optional<PIEConfig> config = parse_pieconfig_xml(folder, &fault)) {
        QLOG(LogKind::DebugLog, "Parsing PIEConfig.xml Success");
        return std::move(*config);
    }
    QLOG(LogKind::DebugLog, failure_text);
    // failure_text goes only to the debug log. The console and the marked log get the fault
    // detail, and only when parse_pieconfig_xml filled one in.
    if (!fault.empty()) {
        // Every step that needs it fails on it: say once which file and where.
        const std::string line =
            "The installer configuration PIEConfig.xml " + escape_outside_text(fault);
        QLOG(LogKind::PackageAndSupportLogMarked, line);
        print(line + "\n");
    }
    return PIEConfig{};
}

// Only options actually given are copied, each with its _set flag. An option left off the command
// line leaves whatever timeout the context already held.
void apply_timeouts(const CommandLineOptions& options, InvokerContext& context) {
    if (options.inventory_timeout_given) {
        context.cli_inventory_timeout = options.inventory_timeout;
        context.cli_inventory_timeout_set = true;
    }
    if (options.update_timeout_given) {
        context.cli_update_timeout = options.update_timeout;
        context.cli_update_timeout_set = true;
    }
}

// The passthrough is stored with false here, while the interactive check-only path stores it with
// true. A non-zero status from forming the install path returns before the install path is set,
// but a passthrough already stored stays in the context.
ResultCode pass_installation_options(const CommandLineOptions& options,
                                     const std::string& component_type, InvokerContext& context,
                                     const SourceLocation& loc) {
    if (options.passthrough_given) {
        context.set_passthrough_command(options.passthrough, false);
        log_message("Passthrough command is passed with := " + options.passthrough,
                    LogKind::PackageAndSupportLog, loc);
    }
    if (options.install_path_given) {
        const auto [status, formed] =
            form_application_install_path(component_type, options.install_path);
        if (status != 0) {
            log_message(
                "form_application_install_path failed ret : [" + std::to_string(status) + "]",
                LogKind::DebugLog, loc);
            return status;
        }
        log_message("update installpath argument", LogKind::DebugLog, loc);
        context.set_install_path(formed);
    }
    return rc::Success;
}

namespace {

void say_left_undone(const std::string& text, const SourceLocation& loc) {
    print("\n" + text + "\n");
    log_message(text, LogKind::PackageAndSupportLogMarked, loc);
}

// Plain success and reboot-required are the two execution codes the flows treat as a successful
// execution; signal handling in StepsLeftUndone only applies after one of them.
bool is_applied(std::uint8_t execution_code) {
    return execution_code == rc::Success || execution_code == rc::RebootRequired;
}

}  // namespace

// termination_signal is read once. Zero lets the caller go on. Any other value prints and logs
// before which step the run ended, plus the not-applied line, and the caller is expected to return
// a failure on true.
bool ended_before(const std::string& step, const SourceLocation& loc) {
    if (termination_signal() == 0) return false;
    say_left_undone("The run was ended by a signal before " + step + ".", loc);
    print("Update was not applied\n");
    log_message("Update was not applied", LogKind::AllLogs, loc);
    return true;
}

// When the run itself has a signal, or the killing signal has no name, the message blames the run.
// Only while the run is still going and a name is known is the installer alone named.
bool ended_during_update(const SourceLocation& loc) {
    if (!execution_stopped()) return false;
    // The signal that killed the installer may have reached the run as well:
    // said as the run's stop once the run knows of it.
    const std::string killed_by = execution_killed_by();
    if (termination_signal() != 0 || killed_by.empty()) {
        say_left_undone("The update was not completed: the run was ended by a signal.", loc);
    } else {
        say_left_undone("The update was not completed: its installer was ended by a signal (" +
                            killed_by + ").",
                        loc);
    }
    // Nothing of its result is read: the result block says only that.
    log_unknown_outcome(loc);
    print(std::string(kOutcomeUnknown) + "\n");
    return true;
}

// A successful step returns nothing and notes nothing. A failed step counts as signal-ended only
// after an applied update, and is announced once through postinstall_. Without stop_on_failure the
// flow goes on. With it, execution_code Success and code Failure map PostInstallFailed, and so
// does any signal case. execution_code RebootRequired with no signal maps the step's own code.
std::optional<ResultCode> StepsLeftUndone::postinstall_ended(ResultCode code,
                                                             std::uint8_t execution_code,
                                                             bool stop_on_failure,
                                                             const SourceLocation& loc) {
    if (code == rc::Success) return std::nullopt;
    const bool ended_by_signal = termination_signal() != 0 && is_applied(execution_code);
    if (ended_by_signal && !postinstall_) {
        postinstall_ = true;
        say_left_undone("The post-install step was not completed: the run was ended by a signal.",
                        loc);
    }
    if (!stop_on_failure) return std::nullopt;
    return map_exit_code(execution_code == rc::Success || ended_by_signal ? rc::PostInstallFailed
                                                                          : code);
}

// A failed status returns before the framework rollback is tried. rollback_ is set when
// rollback_through_framework returns true for an applied execution. It only affects any(), not
// over(), so the flow's result keeps the update's own code.
void StepsLeftUndone::framework_rollback(const SelfExtractableController& controller,
                                         const UpdateXmlStatus& status, const SourceLocation& loc) {
    if (!status.success) return;
    if (!rollback_through_framework(controller) || !is_applied(status.execution_code)) return;
    rollback_ = true;
    say_left_undone("The framework rollback was not completed: the run was ended by a signal.",
                    loc);
}

// The mask and the message are both fetched before the zero check, so a mask of 0 returns at once:
// nothing is logged to the support log and no reset is sent. A mask of 5 logs the message, sends
// the BMC reset for its value-1 bit, and returns 5, so the caller still sees the reboot bit 4.
std::int32_t apply_activation_rules(const std::string& caller, const SourceLocation& loc) {
    const auto debug = [&loc](const std::string& text) {
        log_message(text, LogKind::DebugLog, loc);
    };
    debug(caller + " - Check for Activation Rules");
    const std::int32_t rules = library_side().get_activation_rule_details();
    std::string message;
    library_side().get_activation_rule_msg(message);
    debug(caller + " - reboot_type = " + std::to_string(rules));
    if (rules == 0) return rules;
    if (!message.empty()) {
        debug("ActivationRule message:" + message);
        log_message(message, LogKind::SupportLogMarked, loc);
    }
    if ((rules & kRuleBmcReset) != 0) {
        debug(caller + " - BMC Reset flag is set");
        library_side().send_bmc_reset_cmd();
        debug(caller + " - BMC Reset is completed.");
    }
    return rules;
}

// code starts as validation_code and ran_out as true. With force off and entries [not higher,
// higher], the first entry sets SoftDependenciesNotMet and the walk goes on; the second returns
// that code with ran_out false. With force, the first entry that is not higher puts
// validation_code back and stops. An empty list returns validation_code with ran_out true.
VersionVerdict silent_version_verdict(ResultCode validation_code,
                                      const std::vector<InventoryStatusEntry>& entries,
                                      bool force) {
    VersionVerdict verdict{validation_code, true};
    for (const auto& entry : entries) {
        if (version_compare(entry.installed_version, entry.package_version) ==
            VersionOrder::Greater) {
            QLOG(LogKind::DebugLog, "Update Package has greater version");
            verdict.ran_out = false;
            return verdict;
        }
        QLOG(LogKind::DebugLog, "Update Package has older or same version");
        if (force) {
            verdict.code = validation_code;
            verdict.ran_out = false;
            return verdict;
        }
        verdict.code = rc::SoftDependenciesNotMet;
    }
    return verdict;
}

// A refused package returns its own code before any entry is compared. An empty entry list keeps
// Success.
ResultCode check_only_verdict(ResultCode validation_code,
                              const std::vector<InventoryStatusEntry>& entries) {
    if (validation_code != rc::Success) return validation_code;
    for (const auto& entry : entries) {
        if (version_compare(entry.installed_version, entry.package_version) !=
            VersionOrder::Greater) {
            return rc::SoftDependenciesNotMet;
        }
    }
    return validation_code;
}

// The checks run in priority order and the first match wins; a mask of 6 (power cycle plus reboot)
// gives PowerCycle, never Reboot. reboot_option turns any required reboot, soft or not, into
// ExitReboot, but leaves the configured-reboot case alone. Done passes the execution code through,
// which by then cannot be RebootRequired.
SilentDecision decide_silent_outcome(std::int32_t rule_mask, bool package_power_cycle,
                                     ResultCode execution_action_code, std::uint8_t execution_code,
                                     bool pieconfig_reboot, bool reboot_option,
                                     ResultCode version_code) {
    const bool soft_unmet = version_code == rc::SoftDependenciesNotMet;
    if ((rule_mask & kRuleContainerPowerCycle) != 0 || package_power_cycle) {
        return {SilentOutcome::PowerCycle,
                soft_unmet ? rc::PowerCycleRequiredSoftDepsNotMet : rc::PowerCycleRequired};
    }
    if (is_virtual_ac(execution_action_code)) {
        return {SilentOutcome::VirtualAc, execution_action_code};
    }
    if ((rule_mask & kRuleReboot) != 0 || execution_code == rc::RebootRequired) {
        // A reboot the rules ask for is a required reboot even when the
        // installer reported plain success.
        ResultCode result = soft_unmet ? rc::RebootRequiredSoftDepsNotMet : rc::RebootRequired;
        if (reboot_option) result = rc::ExitReboot;
        return {SilentOutcome::Reboot, result};
    }
    if (pieconfig_reboot) {
        return {SilentOutcome::ConfiguredReboot,
                soft_unmet ? rc::RebootRequiredSoftDepsNotMet : rc::RebootRequired};
    }
    return {SilentOutcome::Done, soft_unmet ? rc::SoftDependenciesNotMet : execution_code};
}

// Unlike the silent decision, a PIEConfig reboot joins the same question as a required reboot.
// Done gives Success rather than the execution code, and there is no reboot option that skips the
// question.
InteractiveDecision decide_interactive_outcome(std::int32_t rule_mask, bool package_power_cycle,
                                               ResultCode execution_action_code,
                                               std::uint8_t execution_code, bool pieconfig_reboot,
                                               ResultCode validation_code) {
    const bool soft_unmet = validation_code == rc::SoftDependenciesNotMet;
    if ((rule_mask & kRuleContainerPowerCycle) != 0 || package_power_cycle) {
        return {InteractiveOutcome::PowerCycle,
                soft_unmet ? rc::PowerCycleRequiredSoftDepsNotMet : rc::PowerCycleRequired};
    }
    if (is_virtual_ac(execution_action_code)) {
        return {InteractiveOutcome::VirtualAc, execution_action_code};
    }
    if (execution_code == rc::RebootRequired || (rule_mask & kRuleReboot) != 0 ||
        pieconfig_reboot) {
        return {InteractiveOutcome::RebootQuestion,
                soft_unmet ? rc::RebootRequiredSoftDepsNotMet : rc::RebootRequired};
    }
    return {InteractiveOutcome::Done, soft_unmet ? rc::SoftDependenciesNotMet : rc::Success};
}

}  // namespace quon
