/*
 * Drives the interactive update from release notes to exit code. run shows the notes, runs the
 * pre-install check and reads PIEConfig, handles uninstall, and opens the USB-NIC session.
 * inventory_and_validation collects inventory, validates, prints the per-device versions and asks
 * whether to continue. installation runs the pre-install, execution and post-install installers.
 * outcome chooses between power cycle, virtual AC, a reboot question or plain success. Before each
 * new step, ended_before decides whether a signal ends the flow as a failure. The flow object
 * holds the options, the controller, an InvokerContext filled as it goes, the parsed PIEConfig,
 * the validation code and the StepsLeftUndone record.
 */
#include "runner/flows/interactive_flow.h"

#include <cstdio>
#include <string>

#include "actions/cmd_execute.h"
#include "actions/dependency_check.h"
#include "actions/update_status.h"
#include "actions/validation.h"
#include "core/logger.h"
#include "documents/invoker_context.h"
#include "documents/pieconfig.h"
#include "extractor/release_notes.h"
#include "extractor/release_notes_controller.h"
#include "libside/library_side.h"
#include "runner/console.h"
#include "runner/flows/action_runner.h"
#include "runner/flows/console_io.h"
#include "runner/flows/controller_steps.h"
#include "runner/flows/flow_common.h"
#include "runner/flows/termination_signals.h"
#include "runner/flows/usbnic_guard.h"

namespace quon {
namespace {

// Takes the kind first, the reverse of log_message. The default loc records the place that calls
// log, not this wrapper.
void log(LogKind kind, const std::string& text,
         const SourceLocation& loc = SourceLocation::current()) {
    log_message(text, kind, loc);
}

// end() writes this debug line by default. Callers that pass false have either logged it already
// or end without it.
constexpr const char* kEnd = "launch_start_screen_cli() - End";
constexpr const char* kPowerCycleNotice =
    "\nPower Cycle Required for activating the updated firmware\n\n";
constexpr const char* kRebootNotice = "\nReboot Required for activating the updated firmware\n\n";

// Reads the answer to a question from the console; `unreadable` says why no
// answer could be read (empty when one was, or the input ended). In the
// background of a shell the read stops the run, as any background job's, until
// the shell gives it the terminal.
Answer read_answer(std::string& unreadable) {
    Answer answer = read_yes_no(stdin);
    unreadable = answer.read_error;
    return answer;
}

// The input ended (Ctrl-D, or a script's input used up) before an answer came:
// it is nobody's answer either, and the run goes on as the line says.
constexpr const char* kNoAnswer = "No answer came: the input has ended";
// Only the reboot question uses this. An ended input there leaves the applied update waiting for
// the next reboot instead of failing the flow.
constexpr const char* kNoRebootWithoutAnswer =
    "No reboot was started: the update takes effect at the next reboot";

// Says that the question's answer cannot be read: it is nobody's answer.
void say_unreadable(const std::string& unreadable, LogKind kind) {
    // The console gets the text between blank lines, and the logs get it with the caller's kind:
    // AllLogs before the update, SupportLogMarked for the reboot question.
    const std::string text = "The answer cannot be read from the console: " + unreadable;
    print("\n" + text + "\n");
    log(kind, text);
}

// Unanswered is kept apart from No. A refusal or an ended input ends the flow with Success, while
// a signal or an unreadable console ends it with Failure.
enum class Confirmation { Yes, No, Unanswered };

// "Continue? Y/N" before the update.
Confirmation get_exec_confirmation() {
    debug("get_exec_confirmation() - Begin");
    // A run that is ending asks nothing: nobody is left to answer.
    std::string unreadable;
    Answer answer;
    // The signal is checked both before and after the read. A signal that arrives while the
    // question waits is caught by the second check, even though a read had started.
    if (termination_signal() == 0) {
        print("Continue? Y/N\n");
        answer = read_answer(unreadable);
    }
    if (termination_signal() != 0) {
        // Ctrl-C or another signal ended the question: nobody chose anything.
        print("\nUpdate was not applied\n");
        log(LogKind::AllLogs, "Update was not applied");
        debug("get_exec_confirmation() - The run is ending");
        return Confirmation::Unanswered;
    }
    if (!unreadable.empty()) {
        say_unreadable(unreadable, LogKind::AllLogs);
        print("Update was not applied\n");
        log(LogKind::AllLogs, "Update was not applied");
        debug("get_exec_confirmation() - No answer could be read");
        return Confirmation::Unanswered;
    }
    // An ended input counts as a refusal, not a failure: nothing is updated and the flow ends with
    // Success.
    if (answer.end_of_input) {
        print(std::string(kNoAnswer) + "\nUpdate was not applied\n");
        log(LogKind::AllLogs, kNoAnswer);
        log(LogKind::AllLogs, "Update was not applied");
        debug("get_exec_confirmation() - The input has ended: no update");
        return Confirmation::No;
    }
    if (answer.reply == Reply::No) {
        print(answer.text + " entered; user chose not to update\n");
        log(LogKind::AllLogs, "User choose not to udpate");
        debug("get_exec_confirmation() - User choose not to update");
        return Confirmation::No;
    }
    // Every reply that is not Reply::No reaches here and goes on with the update.
    print(answer.text + " entered; update was forced by user\n");
    log(LogKind::PackageAndSupportLog, "Update was forced by user");
    debug("get_exec_confirmation() - User choose to udpate");
    return Confirmation::Yes;
}

// The reboot question: 6 for yes, `no_result` for no. A run that is ending
// asks nothing: nobody is left to answer, and no reboot follows.
ResultCode get_reboot_confirmation(ResultCode no_result) {
    debug("get_reboot_confirmation() - Begin");
    // Checked before printing, so no question appears once the run is ending.
    if (termination_signal() != 0) {
        debug("get_reboot_confirmation() - The run is ending: no question, no reboot");
        print(std::string("\n") + kNoRebootStarted + "\n");
        debug("get_reboot_confirmation() - End");
        return no_result;
    }
    print("Would you like to reboot your system now?\n\n");
    print("Continue? Y/N\n");
    std::string unreadable;
    const Answer answer = read_answer(unreadable);
    // code stays no_result on every path except an explicit yes. A signal, an unreadable console
    // or an ended input all give the same result as answering no.
    ResultCode code = no_result;
    if (termination_signal() != 0) {
        // The question was ended by a signal, not answered.
        debug("get_reboot_confirmation() - The run is ending: no reboot");
        print(std::string("\n") + kNoRebootStarted + "\n");
    } else if (!unreadable.empty()) {
        // Nobody chose: the update stays applied, and waits for a reboot.
        say_unreadable(unreadable, LogKind::SupportLogMarked);
        debug("get_reboot_confirmation() - No answer could be read: no reboot");
    } else if (answer.end_of_input) {
        print(std::string(kNoAnswer) + "\n" + kNoRebootWithoutAnswer + "\n");
        log(LogKind::SupportLogMarked, kNoAnswer);
        log(LogKind::SupportLogMarked, kNoRebootWithoutAnswer);
        debug("get_reboot_confirmation() - The input has ended: no reboot");
    } else if (answer.reply == Reply::Yes) {
        log(LogKind::SupportLogMarked, "User choose to reboot");
        debug("get_reboot_confirmation() - User choose to reboot");
        code = rc::ExitReboot;
    } else {
        log(LogKind::SupportLogMarked, "User choose not to reboot");
        debug("get_reboot_confirmation() - User choose not to reboot");
    }
    debug("get_reboot_confirmation() - End");
    return code;
}

// The per-device verdicts and the activation notice; 0, or the failing status
// of the inventory read.
ResultCode parse_invxml_and_print(const SelfExtractableController& controller) {
    debug("parse_invxml_and_print() - Begin");
    const VersionsResult versions = get_invxml_status(controller.extraction_dir);
    // A failed inventory read prints the not-compatible line and returns its own code, which the
    // caller passes straight out through end().
    if (versions.code != rc::Success) {
        debug("parse_invxml_and_print() - Failed to read inventory File");
        debug("parse_invxml_and_print() -End");
        debug("launch_start_screen_cli() - Unsupported QAF");
        log(LogKind::SupportLogMarked, "Unsupported QAF");
        print(std::string("\n") + kNotCompatible + "\n");
        return versions.code;
    }
    for (const auto& entry : versions.entries) {
        print("\nDevice: " + entry.device_name + "\n\n");
        // The comparison here only picks the line shown for each device. The result comes from the
        // version verdicts elsewhere, not from this loop.
        switch (version_compare(entry.installed_version, entry.package_version)) {
            case VersionOrder::Greater:
                print(
                    "The version of this Update Package is greater than the currently installed "
                    "version. \n");
                break;
            case VersionOrder::Equal:
                print(
                    "The version of this Update Package is similar as the currently installed "
                    "version. \n");
                break;
            case VersionOrder::Less:
                print(
                    "The version of this Update Package is lesser than the currently installed "
                    "version. \n");
                break;
        }
        print("Software application name: " + entry.application_name + "\n");
        print("Package version: " + entry.package_version + "\n");
        print("Installed version: " + entry.installed_version + "\n");
    }
    const SoftwareComponent& package = controller.package;
    // A container power cycle wins: such a package prints only that notice. With activation rules
    // the mask decides. Value 2 prints the power-cycle notice and value 4 the reboot notice, so a
    // mask of 6 prints both and a mask of 1 prints neither.
    if (package.containerPowerCycleRequired) {
        print(kPowerCycleNotice);
    } else if (package.rebootRequired) {
        if (package.activation_rules_present) {
            const std::int32_t rules = library_side().get_activation_rule_details();
            if ((rules & 2) != 0) print(kPowerCycleNotice);
            if ((rules & 4) != 0) print(kRebootNotice);
        } else {
            print(kRebootNotice);
        }
    }
    debug("parse_invxml_and_print() -End");
    return rc::Success;
}

// Reads and prints the update status; its execution code and success flag.
UpdateXmlStatus parse_updatexml_and_print(const SelfExtractableController& controller) {
    debug("parse_updatexml_and_print() - Begin");
    UpdateXmlStatus status = get_updatexml_status(controller, true);
    // The status goes to the logs before the per-device lines are printed. The status is returned
    // even when its outcome is unknown, so installation can check outcome_unknown itself.
    report_update_status(controller.package.rebootRequired, status);
    debug("parse_updatexml_and_print() - Update xml size is: " +
          std::to_string(status.entries.size()));
    for (const auto& entry : status.entries) {
        print("\nDevice: " + entry.device_name + "\n");
        print("\tApplication: " + entry.application_name + "\n");
        for (const auto& line : entry.messages) print("\t" + line + "\n");
    }
    debug("parse_updatexml_and_print() - End");
    return status;
}

class InteractiveFlow {
  public:
    InteractiveFlow(const CommandLineOptions& options, SelfExtractableController& controller)
        : options_(options), controller_(controller) {}

    ResultCode run() {
        show_release_notes(build_release_notes_text(controller_));
        if (ended_before("the update")) {
            // The pager was ended with the run: nothing has been prepared yet.
            debug("launch_start_screen_cli() - The run is ending");
            return rc::Failure;
        }
        std::string why;
        // A failed check is held, not returned, while PIEConfig is read. This lets an uninstall
        // request still run after a failed check; only afterwards does the held failure end the
        // flow.
        ResultCode current = pre_install_check(controller_, &why);
        // A stop that cut the preparation short is said as every stop is.
        if (current != rc::Success && ended_before("the update")) return end(rc::Failure);
        config_ = read_pieconfig(controller_.extraction_dir, "Parsing PIEConfig.xml Failed");

        // Uninstall runs only for the two listed component types. When the configuration lacks the
        // UnInstallSupported feature, the request falls through and the flow goes on as an update.
        if (options_.uninstall) {
            const std::string& type = controller_.package.component_type.value;
            if (type != "DRVR" && type != "APAC") {
                log(LogKind::AllLogs, "Uninstall is supported only for Driver and Application");
                return rc::Failure;
            }
            debug("launch_start_screen_cli() - Uninstall option ");
            if (config_.features.UnInstallSupported.name == "UnInstallSupported") {
                const ActionResult uninstall =
                    execute("UnInstall", controller_.extraction_dir, context_, true);
                debug("Uninstall ends with exit code : " + std::to_string(uninstall.code) + " ");
                if (uninstall.code != rc::Success) {
                    if (!uninstall.message.empty()) print(uninstall.message + "\n");
                    return rc::Failure;
                }
                return rc::Success;
            }
        }
        if (current != rc::Success) {
            debug("launch_start_screen_cli() - Installation failed");
            print("Installation Failed\n");
            if (!why.empty()) print(why + "\n");
            return end(current);
        }
        // Timeouts go into the context before inventory, the first installer this flow runs. For a
        // check-only run the passthrough is stored with true here; a real update stores it later,
        // with false, through pass_installation_options.
        apply_timeouts(options_, context_);
        if (options_.check_only && options_.passthrough_given) {
            context_.set_passthrough_command(options_.passthrough, true);
        }
        // From here on every return passes through end(), which closes this session again.
        begin_usbnic_session();
        return inventory_and_validation();
    }

  private:
    // The end of the flow: the USB-NIC interface goes back to how it was found.
    ResultCode end(ResultCode code, bool log_end = true) {
        end_usbnic_session();
        if (log_end) debug(kEnd);
        return code;
    }

    ResultCode inventory_and_validation() {
        const std::string& folder = controller_.extraction_dir;
        if (ended_before("the inventory")) return end(rc::Failure);
        print("Collecting inventory...\n");
        log(LogKind::AllLogs, "Collecting inventory...");
        const ActionResult inventory = execute("Inventory", folder, context_, false);
        say_usbnic_switch_on_refusal();  // the permission query's own switch-on
        // An inventory the run's stop ended, or one that ran on to its end
        // while a key's signal waited, leads to no verdict: what the step
        // itself said of its stop is shown, not judged.
        if (termination_signal() != 0 && inventory.code != rc::Success &&
            !inventory.message.empty()) {
            print("\n" + inventory.message + "\n");
        }
        if (ended_before("the validation")) return end(rc::Failure);
        // Lockdown and updates disabled from the host both end with QualificationError rather than
        // Failure, each after its own console text.
        if (inventory.code == rc::LockdownEnabled) {
            debug(
                "launch_start_screen_cli() - Update is terminated, as the lockdown mode is "
                "enabled");
            log(LogKind::SupportLogMarked, "Update is terminated, lockdown mode enabled");
            print(
                "\nUpdate is terminated, as the lockdown mode is enabled. Disable the lockdown "
                "mode and try the update again.\n");
            return end(rc::QualificationError);
        }
        if (inventory.code == rc::UpdatesNotAllowed) {
            const std::string text =
                "Update is not allowed in the system. Contact your service provider.";
            debug("launch_start_screen_cli() - " + text);
            log(LogKind::SupportLogMarked,
                "Update is terminated, PM module disabled updates from HOST");
            print("\n" + text + "\n");
            return end(rc::QualificationError);
        }
        if (inventory.code != rc::Success) {
            debug("launch_start_screen_cli() - Inventory collection failed");
            log(LogKind::SupportLogMarked, "Inventory collection failed");
            print("\n" +
                  (inventory.message.empty() ? std::string("Inventory collection failed")
                                             : inventory.message) +
                  "\n");
            return end(rc::Failure);
        }
        // Check-only with a passthrough stops after a successful inventory. No validation runs and
        // the flow ends with Success.
        if (options_.check_only && options_.passthrough_given) {
            debug(
                "launch_start_screen_cli() - Passthrough command is passed with check option "
                "enabled :=" +
                options_.passthrough);
            log(LogKind::PackageLog, "Passthrough command is passed with check option enabled :=" +
                                         options_.passthrough);
            cleanup_n_exit(controller_, rc::Success);
            return end(rc::Success);
        }

        print("Running validation...\n");
        log(LogKind::AllLogs, "Running validation...");
        const ValidationResult validation = validate_package(context_);
        // Its documents are not read to their end once the run is ending.
        if (ended_before("the version check")) return end(rc::Failure);
        validation_code_ = validation.code;
        // Failure from validation means no verdict at all. Any other non-Success code is a refusal
        // that is reported here; outside check-only it ends the flow, except
        // SoftDependenciesNotMet, which goes on to the update.
        if (validation_code_ == rc::Failure) {
            // Its document could not be written: a failure of the run, no verdict.
            print("\n" + validation.text + "\n");
            return end(rc::Failure);
        }
        if (validation_code_ != rc::Success) {
            debug("launch_start_screen_cli() - Update Package is not valid for this system");
            if (!validation.text.empty()) {
                print(validation.text + "\n");
                log(LogKind::PackageAndSupportLog, validation.text);
            } else {
                print(
                    "\nThis Update Package is not compatible with your system configuration.\n\n");
                log(LogKind::PackageAndSupportLog,
                    "This Update Package is not compatible with your system configuration.");
            }
        } else {
            print(std::string(kValidForSystem) + "\n");
            log(LogKind::SupportLogMarked, kValidForSystem);
        }

        // The verification block calls both Success and SoftDependenciesNotMet valid. end gets
        // false because kEnd was just written.
        if (options_.check_only) {
            // Only an accepted package can turn into 13; a refusal stays a refusal.
            const VersionsResult versions = get_invxml_status(folder);
            const ResultCode verdict = check_only_verdict(validation_code_, versions.entries);
            debug(kEnd);
            log(LogKind::PackageAndSupportLog, kVerificationBanner);
            log(LogKind::PackageAndSupportLog,
                verdict == rc::Success || verdict == rc::SoftDependenciesNotMet
                    ? kValidForSystem
                    : kNotValidForSystem);
            log(LogKind::PackageAndSupportLog, closing_rule());
            cleanup_n_exit(controller_, verdict);
            return end(verdict, false);
        }
        if (validation_code_ != rc::Success && validation_code_ != rc::SoftDependenciesNotMet) {
            debug(kEnd);
            log_update_result(validation_code_);
            cleanup_n_exit(controller_, validation_code_);
            return end(validation_code_, false);
        }
        // Reached only by an accepted package or one with unmet soft dependencies; versions and
        // notices are printed before the continue question.
        if (const ResultCode status = parse_invxml_and_print(controller_); status != rc::Success) {
            return end(status);
        }
        switch (get_exec_confirmation()) {
            case Confirmation::Yes:
                break;
            case Confirmation::No:
                return end(rc::Success);
            case Confirmation::Unanswered:
                return end(rc::Failure);
        }
        return installation();
    }

    ResultCode installation() {
        const std::string& folder = controller_.extraction_dir;
        // A failed payload move ends without the kEnd line and without cleanup_n_exit.
        if (move_payload_dir(controller_, config_.CopyRequired) != rc::Success) {
            return end(rc::Failure, false);
        }
        if (const ResultCode status = pass_installation_options(
                options_, controller_.package.component_type.value, context_);
            status != rc::Success) {
            debug(kEnd);
            cleanup_n_exit(controller_, status);
            return end(status, false);
        }

        // The pre-install step runs only when the configuration names a command for it. Its
        // failure stops the flow only with stop_on_failure; otherwise the update runs anyway. A
        // signal during it is caught by the check that follows.
        if (!config_.plugins.PreInstall.CliToStdout.empty()) {
            if (ended_before("the pre-install step")) return end(rc::Failure);
            debug("PreInstall - Start");
            print("Executing preinstall...\n");
            const ActionResult pre = execute("PreInstall", folder, context_, true);
            debug("PreInstall ends with exit code : " + std::to_string(pre.code));
            if (ended_before("the update")) return end(rc::Failure);
            if (pre.code != rc::Success && options_.stop_on_failure) {
                print("Preinstall failed...\n");
                return end(map_exit_code(rc::Failure), false);
            }
        }

        if (ended_before("the update")) return end(rc::Failure);
        print("Executing update...\n");
        log(LogKind::AllLogs, "Executing update...");
        print(std::string(kUpdateWarning) + "\n");
        const ActionResult execution = execute("Execution", folder, context_, true);
        // A stop that came as the update was announced: its installer never ran.
        if (execution_not_begun() && ended_before("the update")) return end(rc::Failure);
        note_update_outcome_known();

        // Checked before the status document is read, so an installer ended by a signal leaves
        // nothing to be judged.
        if (ended_during_update()) return end(rc::Failure);
        const UpdateXmlStatus status = parse_updatexml_and_print(controller_);
        const std::uint8_t execution_code = status.execution_code;

        if (!config_.plugins.PostInstall.CliToStdout.empty()) {
            debug("PostInstall - Start");
            // A run that is ending starts no installer: the step is not
            // announced, only said undone.
            ActionResult post{rc::Failure, {}};
            // post starts as Failure, so a post-install skipped because of a signal is treated by
            // postinstall_ended as a failed step, and as undone after an applied update.
            if (termination_signal() == 0) {
                print("Executing postinstall...\n");
                post = execute("PostInstall", folder, context_, true);
            }
            debug("PostInstall ends with exit code : " + std::to_string(post.code));
            if (const auto stop = undone_.postinstall_ended(post.code, execution_code,
                                                            options_.stop_on_failure)) {
                print("Postinstall failed...\n");
                return end(*stop, false);
            }
        }
        // Runs even after a failed execution; framework_rollback returns at once unless the status
        // reports success.
        undone_.framework_rollback(controller_, status);

        // An unknown outcome is checked first and ends as Failure without the execution code being
        // judged.
        if (status.outcome_unknown) {
            debug("launch_start_screen_cli() - The outcome of the update is not known");
            print(std::string("\n") + kOutcomeUnknown + "\n");
            return end(rc::Failure);
        }
        // Only Success and RebootRequired go on to outcome; every other execution code is a failed
        // update.
        if (execution_code != rc::Success && execution_code != rc::RebootRequired) {
            debug("launch_start_screen_cli() - Update execution failed");
            log(LogKind::SupportLogMarked, "Update execution failed");
            print("\nThe update failed to complete\n");
            return end(rc::Failure);
        }
        // outcome runs first, so its reboot question and cleanup happen in every case. over then
        // replaces its result with PostInstallFailed when a post-install step was left undone.
        return undone_.over(outcome(execution.code, execution_code));
    }

    ResultCode outcome(ResultCode execution_action_code, std::uint8_t execution_code) {
        debug("launch_start_screen_cli() - Installion process completed. Update return code: " +
              std::to_string(execution_code));
        std::int32_t rules = 0;
        // Without activation rules the mask stays 0, so only the package flag, the execution codes
        // and PIEConfig decide.
        if (controller_.package.activation_rules_present) {
            rules = apply_activation_rules("launch_start_screen_cli()");
        }

        const InteractiveDecision decision = decide_interactive_outcome(
            rules, controller_.package.containerPowerCycleRequired, execution_action_code,
            execution_code, config_.RebootRequired, validation_code_);
        // The power-cycle and Done branches pass decision.result to end directly. The virtual-AC
        // and reboot branches pass on what cleanup_n_exit returns.
        switch (decision.outcome) {
            case InteractiveOutcome::PowerCycle:
                print(
                    "\nTo enable the update the container power cycle operation is required to "
                    "be applied.\n");
                debug(
                    "launch_start_screen_cli() - Execution success, Container power cycle "
                    "required");
                log(LogKind::SupportLogMarked, "Package.xml Container power cycle required");
                cleanup_n_exit(controller_, decision.result);
                return end(decision.result);
            case InteractiveOutcome::VirtualAc:
                log(LogKind::SupportLogMarked, decision.result == rc::VirtualAcRequested
                                                   ? "Operation required : Virtual AC Requested"
                                                   : "Operation required : Virtual AC Required");
                return end(cleanup_n_exit(controller_, decision.result));
            // The log names PIEConfig when it asked for the reboot, else the activation rule. A
            // reboot asked for only by the execution code logs neither line.
            case InteractiveOutcome::RebootQuestion: {
                if (config_.RebootRequired) {
                    log(LogKind::SupportLogMarked, "PieConfig reboot specified: Yes");
                } else if ((rules & 4) != 0) {
                    log(LogKind::SupportLogMarked,
                        "Activation rule reboot required specified: Yes");
                }
                debug("launch_start_screen_cli() - Execution success, Reboot required");
                // The answer gives ExitReboot or decision.result, and cleanup_n_exit also receives
                // decision.result as its third argument.
                const ResultCode code = get_reboot_confirmation(decision.result);
                return end(cleanup_n_exit(controller_, code, decision.result));
            }
            case InteractiveOutcome::Done:
                // A step left undone has been said: the update did not complete.
                if (!undone_.any()) print("\nThe update completed successfully\n");
                if (decision.result == rc::SoftDependenciesNotMet) {
                    debug(
                        "launch_start_screen_cli() - Execution success, SoftDependency not "
                        "matched");
                }
                cleanup_n_exit(controller_, decision.result);
                return end(decision.result);
        }
        // Reached only if decision.outcome holds a value outside the four enumerators.
        return end(rc::Failure);
    }

    const CommandLineOptions& options_;
    SelfExtractableController& controller_;
    InvokerContext context_{"en"};
    PIEConfig config_;
    // Set during validation and read again by outcome, where SoftDependenciesNotMet turns each
    // result into its soft-dependency form.
    ResultCode validation_code_ = rc::Success;
    // Written by installation and read by outcome's Done branch and by over(). It lives only as
    // long as one flow object.
    StepsLeftUndone undone_;
};

}  // namespace

// A new InteractiveFlow per call, so no context, configuration or undone step carries over from an
// earlier run.
ResultCode run_interactive_flow(const CommandLineOptions& options,
                                SelfExtractableController& controller) {
    return InteractiveFlow(options, controller).run();
}

}  // namespace quon
