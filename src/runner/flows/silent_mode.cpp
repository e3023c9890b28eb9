/*
 * Runs the unattended update from start to finish and, for the inventory query, lists the devices
 * a selective update may name. execute_in_silentmode reads the package and its PIEConfig, then
 * fills an InvokerContext with selective-update arguments, timeouts and passthrough. It then
 * drives inventory, validation, the version check, PreInstall, Execution and PostInstall in that
 * order, running the actions through execute_silent on the extraction folder. Between steps
 * ended_before asks whether a termination signal has stopped the run, and many exits pass through
 * cleanup_n_exit with the code the run ends on. A StepsLeftUndone value gathers what PostInstall
 * and rollback leave undone and has the last word on the result.
 */
#include "runner/flows/silent_mode.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "actions/update_status.h"
#include "actions/validation.h"
#include "core/logger.h"
#include "core/utility.h"
#include "documents/invoker_context.h"
#include "documents/pieconfig.h"
#include "documents/selfextractable_controller.h"
#include "documents/text_files.h"
#include "runner/flows/action_runner.h"
#include "runner/flows/console_io.h"
#include "runner/flows/controller_steps.h"
#include "runner/flows/flow_common.h"
#include "runner/flows/termination_signals.h"
#include "runner/flows/usbnic_guard.h"

namespace quon {
namespace {

// The default argument is evaluated where log is called, so SourceLocation::current() is taken at
// the caller rather than inside this wrapper; the wrapper also puts the kind first.
void log(LogKind kind, const std::string& text,
         const SourceLocation& loc = SourceLocation::current()) {
    log_message(text, kind, loc);
}

constexpr const char* kSelectiveHeading = "Supported Device Details for Selective Update ......";

// Every "," of the list becomes the feature's separator text.
std::string replace_commas(const std::string& list, const std::string& separator) {
    // Example: "a,b,c" with separator " " gives "a b c"; an empty list gives an empty string, and
    // a list without commas comes back unchanged.
    std::string out;
    for (const char c : list) {
        if (c == ',') {
            out += separator;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits at every comma and keeps empty pieces: "x,,y" gives "x", "", "y", and an empty text gives
// one empty item, so the result is never empty.
std::vector<std::string> split_at_commas(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // With no comma left, comma is npos and comma - start still exceeds what remains, so
        // substr takes the rest; for "x,y" the second pass starts at 2 and pushes "y" before the
        // break.
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

}  // namespace

// With a qualification error only the heading and the incompatibility are reported, and no device
// is listed; any other code lists the inventory and returns Success.
ResultCode report_selective_devices(ResultCode validation_code, const InvokerContext& context) {
    if (validation_code == rc::QualificationError) {
        log(LogKind::SupportLogMarked, kSelectiveHeading);
        log(LogKind::SupportLogMarked,
            "This Update Package is not compatible with your system configuration.");
        print(std::string(kSelectiveHeading) + "\n");
        print("his Update Package is not compatible with your system configuration.\n");
        return rc::QualificationError;
    }
    std::error_code error;
    // The whole validation.xml text goes to the package and support logs; a failed read is only
    // noted in the debug log, and the device listing still follows.
    if (const auto text = textfile::read_all("validation.xml", error)) {
        log(LogKind::PackageAndSupportLog, *text);
    } else {
        debug("Failed to read validation.xml " + error.message());
    }
    std::vector<std::string> lines;
    for (const auto& device : context.validation.inventory.devices) {
        lines.push_back(device.fqdd + "," + device.version);
    }
    // An empty inventory still prints and logs the heading, with no device lines under it.
    if (lines.empty()) debug("Devices not available in inv xml");
    // One package-log line per device, as the package's own inventory installer
    // reports it: automation reads the list from there.
    log(LogKind::PackageLog, kSelectiveHeading);
    print(std::string(kSelectiveHeading) + "\n");
    for (const auto& line : lines) {
        log(LogKind::PackageLog, line);
        print(line + "\n");
    }
    return rc::Success;
}

namespace {

// -su= after validation: every named device must be in the inventory.
bool selective_devices_found(const InvokerContext& context) {
    // An empty inventory fails the check even when no device was named.
    const auto& devices = context.validation.inventory.devices;
    if (devices.empty()) {
        debug("Devices not available in inv xml");
        return false;
    }
    for (const auto& item : context.selective_update_fqdds) {
        const bool found = std::any_of(devices.begin(), devices.end(), [&](const auto& device) {
            // Only the inventory FQDD goes through to_lower_ascii before the exact comparison; the
            // named item is compared as it stands.
            return to_lower_ascii(device.fqdd) == item;
        });
        if (!found) {
            debug("Couldn't find fqdd_device " + item);
            // The check stops at the first named device that is missing, and later names are not
            // looked up.
            return false;
        }
        debug("Found fqdd_device " + item);
    }
    return true;
}

// Writes a three-line block to the package and support logs: the banner, the valid or not-valid
// line, then the closing rule.
void log_verification_result(bool valid) {
    log(LogKind::PackageAndSupportLog, kVerificationBanner);
    log(LogKind::PackageAndSupportLog, valid ? kValidForSystem : kNotValidForSystem);
    log(LogKind::PackageAndSupportLog, closing_rule());
}

}  // namespace

// The order is fixed: pre_install_check must pass before PIEConfig is read, and the USB-NIC
// session begins only after the uninstall branch, so an uninstall never begins one.
ResultCode execute_in_silentmode(const CommandLineOptions& options) {
    debug("execute_in_silentmode() - Begin");
    // Only returns wrapped in finish write the End debug line.
    auto finish = [](ResultCode code) {
        debug("execute_in_silentmode() - End");
        return code;
    };

    InvokerContext context("en");
    SelfExtractableController controller = parse_package_xml();
    std::string why;
    // pre_install_check fills why with its reason; when a stop signal cut the preparation short,
    // ended_before reports the stop and why is not printed.
    if (pre_install_check(controller, &why) != rc::Success) {
        debug("execute_in_silentmode() - Preinstall check failed.");
        // A stop that cut the preparation short is said as every stop is.
        if (ended_before("the update")) return finish(rc::Failure);
        if (!why.empty()) print(why + "\n");
        return finish(rc::Failure);
    }
    const std::string& folder = controller.extraction_dir;
    // The folder is a reference into controller, which lives for the whole run, so it stays valid
    // to the end.
    const PIEConfig config = read_pieconfig(
        folder, "Parsing PIEConfig.xml Failed with error PIEConfig.xml could not be read");
    const FeatureSet& features = config.features;

    // A selective update needs the package's SelectiveUpdate feature; without it the option is
    // refused before any step runs.
    if (options.selective_update) {
        if (features.SelectiveUpdate.name.empty()) {
            log(LogKind::PackageAndSupportLog, "Invalid Option(s) /su=");
            print("Invalid Option(s) /su=\n");
            return rc::Failure;
        }
        const CommandLine& command_line = features.SelectiveUpdate.command_line;
        const std::string replaced =
            replace_commas(options.selective_update_list, command_line.other);
        // Example: list "a,b" with command_line.other "|" and command_line.value "X" gives extra
        // arguments "Xa|b"; the device names checked after validation are split from that replaced
        // text, so they come apart only at commas the separator itself leaves in it.
        context.execution_extra_arguments = command_line.value + replaced;
        context.selective_update_fqdds = split_at_commas(replaced);
    }

    // A package that names DisableForceUpdate ignores the force option: force stays false whatever
    // the command line says.
    const bool force = options.force && features.DisableForceUpdate.name.empty();
    apply_timeouts(options, context);
    // The passthrough command is set only together with check-only; the same pair ends the run
    // right after the inventory.
    if (options.check_only && options.passthrough_given) {
        context.set_passthrough_command(options.passthrough, true);
    }
    if (options.drivers_given) {
        debug("execute_in_silentmode() - Driver extraction path is set");
        log(LogKind::SupportLogMarked, "Executing in silent mode");
    }

    // Uninstall runs before any inventory and only for DRVR and APAC packages whose PIEConfig
    // names UnInstallSupported.
    if (options.uninstall) {
        const std::string& type = controller.package.component_type.value;
        if (type != "DRVR" && type != "APAC") {
            debug(
                "execute_in_silentmode() - Uninstall is supported only for Driver and Application");
            return rc::Failure;
        }
        debug("execute_in_silentmode() - Uninstall option ");
        if (features.UnInstallSupported.name.empty()) {
            debug("execute_in_silentmode() - Uninstall not supported ");
            log(LogKind::PackageLog, "Uninstall not supported ");
            return rc::Failure;
        }
        const ActionResult uninstall = execute_silent("UnInstall", folder, force, context);
        debug("Uninstall ends with exit code : " + std::to_string(uninstall.code) + " ");
        // Every non-success code from UnInstall collapses to Failure.
        return uninstall.code == rc::Success ? rc::Success : rc::Failure;
    }

    // Inventory.
    begin_usbnic_session();
    if (ended_before("the inventory")) return finish(rc::Failure);
    debug("execute_in_silentmode() - Collecting inventory");
    log(LogKind::AllLogs, "Collecting inventory...");
    print("Collecting inventory...\n");
    // Inventory always runs with force false, whatever the force option is.
    const ActionResult inventory = execute_silent("Inventory", folder, false, context);
    say_usbnic_switch_on_refusal();  // the permission query's own switch-on
    // An inventory the run's stop ended, or one that ran on to its end while a
    // key's signal waited, leads to no verdict: what the step itself said of
    // its stop is shown, not judged.
    if (termination_signal() != 0 && inventory.code != rc::Success && !inventory.message.empty()) {
        // Shown only when a signal has arrived and the failed inventory left a message; the
        // failure branches below may still print their own lines.
        print("\n" + inventory.message + "\n");
    }
    if (ended_before("the validation")) return finish(rc::Failure);
    // A lockdown leaves through cleanup_n_exit with the mapped lockdown code while the function
    // returns QualificationError; the PM refusal below returns the same code without
    // cleanup_n_exit.
    if (inventory.code == rc::LockdownEnabled) {
        debug("execute_in_silentmode() - Update is terminated, as the lockdown mode is enabled");
        log(LogKind::SupportLog,
            "Update is terminated, as the lockdown mode is enabled. Disable the lockdown mode and "
            "try the update again.");
        print("\nUpdate is terminated, lockdown mode enabled\n");
        cleanup_n_exit(controller, map_exit_code(rc::LockdownEnabled));
        return rc::QualificationError;
    }
    if (inventory.code == rc::UpdatesNotAllowed) {
        debug(
            "execute_in_silentmode() - Update is terminated, as the PM module disabled updates "
            "from HOST");
        log(LogKind::SupportLog, "Update is terminated, PM module disabled updates from HOST");
        print("\nUpdate is terminated, PM module disabled updates from HOST\n");
        return finish(rc::QualificationError);
    }
    // Any other failure prints the step's own message, or a default text when it gave none.
    if (inventory.code != rc::Success) {
        print("\n" +
              (inventory.message.empty() ? std::string("Inventory collection failed")
                                         : inventory.message) +
              "\n");
        debug("execute_in_silentmode() - Inventory collection failed");
        log(LogKind::SupportLogMarked, "Inventory collection failed");
        cleanup_n_exit(controller, map_exit_code(inventory.code));
        return rc::Failure;
    }
    // Check-only with a passthrough command stops here with Success once the inventory has run, so
    // validation and the update are skipped.
    if (options.check_only && options.passthrough_given) {
        log(LogKind::PackageAndDebugLog,
            "Passthrough command is passed with check option enabled :=" + options.passthrough);
        cleanup_n_exit(controller, rc::Success);
        return rc::Success;
    }

    // Validation.
    debug("execute_in_silentmode() - Inventory Success, Running validation");
    log(LogKind::PackageAndSupportLogMarked, "Running validation...");
    print("Running validation...\n");
    const ValidationResult validation = validate_package(context);
    // Its documents are not read to their end once the run is ending.
    if (ended_before("the version check")) return finish(rc::Failure);
    const ResultCode v = validation.code;
    if (v == rc::Failure) {
        // Its document could not be written: a failure of the run, no verdict.
        print("\n" + validation.text + "\n");
        cleanup_n_exit(controller, rc::Failure);
        return finish(rc::Failure);
    }

    // The query option only lists devices and installs nothing; a qualification error becomes the
    // run's result.
    if (options.query_inventory) {
        const ResultCode result = report_selective_devices(v, context);
        cleanup_n_exit(controller, result);
        return finish(result);
    }
    // Checked only after validation, since the device list it searches is
    // context.validation.inventory.
    if (options.selective_update && !selective_devices_found(context)) {
        const char* invalid = "Invalid FQDD has been passed in command line parameter. Exiting.";
        log(LogKind::PackageAndSupportLogMarked, invalid);
        print(std::string(invalid) + "\n");
        log_update_result(rc::Failure);
        cleanup_n_exit(controller, rc::Failure);
        return finish(rc::Failure);
    }
    // Validation's own text wins; only without it is a stock line printed, valid for Success and
    // not compatible for every other code, SoftDependenciesNotMet included.
    if (!validation.text.empty()) {
        log(LogKind::AllLogs, validation.text);
        print(validation.text + "\n");
    } else if (v == rc::Success) {
        print(std::string("\n") + kValidForSystem + "\n");
    } else {
        print(std::string("\n") + kNotCompatible + "\n");
    }

    // Versions.
    const VersionsResult versions = get_invxml_status(folder);
    // A failed version read ends the run with that code and without cleanup_n_exit; check-only
    // runs log a negative verification instead of an update result.
    if (versions.code != rc::Success) {
        if (v == rc::QualificationError || validation.text.empty()) {
            print(std::string("\n") + kNotCompatible + "\n");
        }
        if (!options.check_only) {
            log(LogKind::PackageLog, kNotCompatible);
            log_update_result(versions.code);
        } else {
            log_verification_result(false);
        }
        log(LogKind::SupportLogMarked, kNotCompatible);
        return finish(versions.code);
    }

    // A package that validation refused is never installed: its refusal
    // stands whatever the installed versions say.
    VersionVerdict verdict{v, false};
    // Only Success and SoftDependenciesNotMet reach silent_version_verdict; a QualificationError,
    // for example, stays as c with ran_out false and ends at the checks below.
    if (v == rc::Success || v == rc::SoftDependenciesNotMet) {
        verdict = silent_version_verdict(v, versions.entries, force);
    }
    const ResultCode c = verdict.code;

    // Check-only returns the verdict code itself after logging whether the package is valid, with
    // Success and SoftDependenciesNotMet both counted as valid.
    if (options.check_only) {
        log_verification_result(c == rc::Success || c == rc::SoftDependenciesNotMet);
        cleanup_n_exit(controller, c);
        return finish(c);
    }
    if (c != rc::Success && c != rc::SoftDependenciesNotMet) {
        log_update_result(c);
        cleanup_n_exit(controller, c);
        return finish(c);
    }
    // Stops before any installation and returns c, which here is Success or
    // SoftDependenciesNotMet, after logging that the update was not applied; the message differs
    // for packages that disable forcing.
    if (verdict.ran_out && !force) {
        const std::string text =
            !features.DisableForceUpdate.name.empty()
                ? "The Version of the Update Package is the Same as the currently installed "
                  "version and Force Option is Not Allowed for this package, so QAF cannot apply "
                  "this update."
                : "Update can be forced by using the -f command-line option in silent mode.";
        log(LogKind::PackageLog, text);
        print(text + "\n");
        log(LogKind::PackageAndSupportLog, kUpdateResultBanner);
        log(LogKind::PackageAndSupportLog, "Update was not applied");
        log(LogKind::PackageAndSupportLog, closing_rule());
        debug("execute_in_silentmode() - End " + std::to_string(c));
        cleanup_n_exit(controller, c);
        return c;
    }
    if (!verdict.ran_out && force) log(LogKind::PackageLog, "Update was forced by user");

    // Installation.
    if (move_payload_dir(controller, config.CopyRequired) != rc::Success)
        return finish(rc::Failure);
    // The options are checked against the component type; a non-success code ends the run through
    // cleanup_n_exit with that code.
    if (const ResultCode status =
            pass_installation_options(options, controller.package.component_type.value, context);
        status != rc::Success) {
        cleanup_n_exit(controller, status);
        return finish(status);
    }
    debug("execute_in_silentmode() - Validation Success.");

    // PreInstall runs only when PIEConfig gives it a CliToStdout; a failed PreInstall ends the run
    // only under stop_on_failure, otherwise the update goes ahead.
    if (!config.plugins.PreInstall.CliToStdout.empty()) {
        if (ended_before("the pre-install step")) return finish(rc::Failure);
        debug("execute_in_silentmode() - PreInstall - Start");
        const ActionResult pre = execute_silent("PreInstall", folder, force, context);
        if (ended_before("the update")) return finish(rc::Failure);
        if (pre.code != rc::Success && options.stop_on_failure) {
            debug("PreInstall end with exit code : " + std::to_string(pre.code));
            return map_exit_code(rc::Failure);
        }
        debug("execute_in_silentmode() - PreInstall ends with exit code : " +
              std::to_string(pre.code));
    }

    // Also covers packages without PreInstall, whose path has had no stop check since the version
    // check.
    if (ended_before("the update")) return finish(rc::Failure);
    debug("execute_in_silentmode() - Executing update");
    log(LogKind::PackageAndSupportLogMarked, "Executing update...");
    print("Executing update...\n");
    print(std::string(kUpdateWarning) + "\n");
    const ActionResult execution = execute_silent("Execution", folder, force, context);
    // A stop that came as the update was announced: its installer never ran.
    if (execution_not_begun() && ended_before("the update")) return finish(rc::Failure);
    // From here on a stop is judged by ended_during_update rather than ended_before.
    note_update_outcome_known();
    debug("execute_in_silentmode() - exec_status : " + std::to_string(execution.code));
    if (ended_during_update()) return finish(rc::Failure);
    // The update document decides the failure checks below through its execution code e, while
    // execution.code only feeds decide_silent_outcome.
    const UpdateXmlStatus status = get_updatexml_status(controller, force);
    report_update_status(controller.package.rebootRequired, status);
    const std::uint8_t e = status.execution_code;
    // Collects what PostInstall and the rollback leave undone, and over() applies it to the final
    // result.
    StepsLeftUndone undone;

    if (!config.plugins.PostInstall.CliToStdout.empty()) {
        debug("execute_in_silentmode() - PostInstall - Start");
        const ActionResult post = execute_silent("PostInstall", folder, force, context);
        // postinstall_ended weighs PostInstall's code, the update's code e and stop_on_failure;
        // when it yields a code the run ends with it at once, before rollback and the outcome.
        if (const auto stop = undone.postinstall_ended(post.code, e, options.stop_on_failure)) {
            debug("PostInstall end with exit code : " + std::to_string(post.code));
            return *stop;
        }
        debug("execute_in_silentmode() - PostInstall ends with exit code : " +
              std::to_string(post.code));
    }
    // Runs whether or not the package has a PostInstall, before the outcome checks.
    undone.framework_rollback(controller, status);

    // An unknown outcome fails the run without cleanup_n_exit or an update result line.
    if (status.outcome_unknown) {
        debug("execute_in_silentmode() - The outcome of the update is not known");
        print(std::string("\n") + kOutcomeUnknown + "\n");
        return finish(rc::Failure);
    }
    // RebootRequired counts as a successful execution here, and the reboot itself is settled by
    // decide_silent_outcome.
    if (e != rc::Success && e != rc::RebootRequired) {
        debug("execute_in_silentmode() - Update execution failed");
        log(LogKind::PackageAndSupportLog, "Update execution failed");
        print("\nUpdate execution failed\n");
        return finish(rc::Failure);
    }

    // Outcome.
    print("Execution completed successfully.\n");
    // Stays 0 when the package has no activation rules.
    std::int32_t rules = 0;
    if (controller.package.activation_rules_present) {
        rules = apply_activation_rules("execute_in_silentmode()");
    }

    // The outcome and its result code depend on the activation-rule value, the container
    // power-cycle flag, both execution codes, PIEConfig's reboot setting, the reboot option and
    // the verdict c.
    const SilentDecision decision =
        decide_silent_outcome(rules, controller.package.containerPowerCycleRequired, execution.code,
                              e, config.RebootRequired, options.reboot, c);
    ResultCode result = decision.result;
    switch (decision.outcome) {
        case SilentOutcome::PowerCycle:
            debug("execute_in_silentmode() - Execution success, Container power cycle required");
            log(LogKind::SupportLogMarked, "Execution success, Container power cycle required");
            result = cleanup_n_exit(controller, result);
            break;
        case SilentOutcome::VirtualAc:
            log(LogKind::SupportLogMarked, result == rc::VirtualAcRequested
                                               ? "Operation required : Virtual AC Requested"
                                               : "Operation required : Virtual AC Required");
            result = cleanup_n_exit(controller, result);
            break;
        case SilentOutcome::Reboot:
            debug("execute_in_silentmode() - Reboot Required");
            log(LogKind::SupportLogMarked, config.RebootRequired
                                               ? "PieConfig reboot specified: Yes"
                                               : "PieConfig reboot specified: No");
            // What the outcome is without -r, should the run end before its reboot.
            result = cleanup_n_exit(
                controller, result,
                decide_silent_outcome(rules, controller.package.containerPowerCycleRequired,
                                      execution.code, e, config.RebootRequired, false, c)
                    .result);
            break;
        // No cleanup_n_exit and no log line on this branch: result stays as decided.
        case SilentOutcome::ConfiguredReboot:
            break;
        case SilentOutcome::Done:
            if (c == rc::SoftDependenciesNotMet) {
                debug("execute_in_silentmode() - Execution success, SoftDependency not matched");
                log(LogKind::SupportLogMarked, "Execution success, SoftDependency not matched");
            }
            debug("execute_in_silentmode() - Installion process completed. Update return code: " +
                  std::to_string(result));
            log(LogKind::SupportLogMarked, "Update process completed");
            result = cleanup_n_exit(controller, result);
            break;
    }
    // Every outcome branch passes its result through undone.over last; a PostInstall stop returned
    // earlier never reaches it.
    return finish(undone.over(result));
}

}  // namespace quon
