/*
 * Checks a parsed command line and runs the command it asks for. check_option_combination refuses
 * conflicting options, and refuse reports the refusal along with the usage text.
 * launch_start_screen_cli reads the package descriptor, checks the options, then calls
 * handle_cmd_args. That call either finishes a command itself or returns rc::ValdCmdOption to hand
 * the kept controller to the interactive flow. Only the path that does not go to the interactive
 * flow calls end_usbnic_session here.
 */
#include "runner/framework_cli.h"

#include <string>

#include "core/logger.h"
#include "documents/selfextractable_controller.h"
#include "extractor/archive_commands.h"
#include "extractor/version_report.h"
#include "runner/console.h"
#include "runner/flows/interactive_flow.h"
#include "runner/flows/silent_mode.h"
#include "runner/flows/update_rollback.h"
#include "runner/flows/usbnic_guard.h"

namespace quon {
namespace {

// Refusals shared by the rules for -qi, -su= and --installpath=.
bool any_one_shot(const CommandLineOptions& o) { return o.list || o.help || o.version; }

// With -q the message and the usage text also go to every log, since the console may not be
// watched; the usage is printed to the console in both cases.
void refuse(OptionCheck check, const CommandLineOptions& o) {
    const std::string message =
        check == OptionCheck::InvalidArgument ? "Invalid option:" : "Invalid option combination";
    if (o.quiet) {
        QLOG(LogKind::AllLogs, message);
        log_own_text(kUsageText, LogKind::AllLogs);
    }
    // The parser already printed what was wrong with a bad argument.
    if (check == OptionCheck::InvalidCombination) print_line(message);
    print_usage();
    QLOG(LogKind::DebugLog, "launch_start_screen_cli() - Invalid command line arguments supplied");
    QLOG(LogKind::DebugLog, "launch_start_screen_cli() - End");
}

// Cases c and d: the package does not support what -su= or -qi asks for.
void refuse_selective(const std::string& text) {
    QLOG(LogKind::PackageAndSupportLog, text);
    print_line(text);
}

}  // namespace

// The first of query_inventory, selective_update, install_path_given and extract that is set
// decides which rules apply; the check_only and force rules then hold for every command line.
OptionCheck check_option_combination(const CommandLineOptions& o) {
    constexpr auto refused = OptionCheck::InvalidCombination;
    if (o.invalid) return OptionCheck::InvalidArgument;
    if (o.query_inventory) {
        if (any_one_shot(o) || o.selective_update || o.force || o.reboot || !o.quiet || o.extract ||
            o.install_path_given) {
            return refused;
        }
    } else if (o.selective_update) {
        if (!o.quiet || any_one_shot(o) || o.extract || o.install_path_given) return refused;
    } else if (o.install_path_given) {
        if (any_one_shot(o) || !o.quiet || o.extract) return refused;
    } else if (o.extract) {
        // A lone extract refuses only an extra argument; -q and the one-shot options stay allowed
        // with it.
        if (o.other_argument) return refused;
    }
    // For example, force set with check_only unset and quiet unset fails the second branch and
    // returns InvalidCombination; with check_only set, force is refused whether or not quiet is
    // set.
    if (o.check_only) {
        if (o.reboot || o.force) return refused;
    } else if (o.force && !o.quiet) {
        return refused;
    }
    return OptionCheck::Accepted;
}

ResultCode launch_start_screen_cli(const CommandLineOptions& options) {
    QLOG(LogKind::DebugLog, "launch_start_screen_cli() - Begin");
    // Kept for the whole call: the interactive flow works on this copy.
    SelfExtractableController controller = parse_package_xml();
    QLOG(LogKind::SupportLogMarked, get_framework_version_text());

    const OptionCheck check = check_option_combination(options);
    if (check != OptionCheck::Accepted) {
        refuse(check, options);
        return rc::InvalidArguments;
    }

    QLOG(LogKind::DebugLog, "handle_cmd_args() - Begin");
    const ResultCode result = handle_cmd_args(options, controller);
    if (result == rc::ValdCmdOption) {
        QLOG(LogKind::DebugLog,
             "launch_start_screen_cli() - VALD_CMD_OPTION returned from handle_cmd_args");
        // The interactive flow takes over, and its result is returned as it stands.
        return run_interactive_flow(options, controller);
    }
    QLOG(LogKind::DebugLog,
         "launch_start_screen_cli() - handle_cmd_args return code: " + std::to_string(result));
    // Reached by every command finished inside handle_cmd_args, whether it succeeded or failed.
    end_usbnic_session();
    QLOG(LogKind::DebugLog, "launch_start_screen_cli() - End");
    return result;
}

ResultCode handle_cmd_args(const CommandLineOptions& o, SelfExtractableController& package) {
    // With -q, help is treated as a one-shot option by the cases below instead of being printed
    // here.
    if (o.help && !o.quiet) {  // handle_help_cmd; with -q the cases below decide
        print_usage();
        QLOG(LogKind::DebugLog, "handle_cmd_args() - handle_help_cmd return code: 0");
        return rc::Success;
    }
    // --stoponfailure looks at nothing else: the list, version, rollback and
    // extract handling are skipped.
    if (o.stop_on_failure) return o.quiet ? execute_in_silentmode(o) : rc::ValdCmdOption;

    if (o.selective_update) {
        // The descriptor is read again, so a read failure is reported before the support flag is
        // trusted.
        const SelfExtractableController fresh = parse_package_xml();
        if (!fresh.package_xml_failure.empty()) {
            refuse_selective(fresh.package_xml_failure);
            return rc::Failure;
        }
        if (!fresh.package.supportsSelectiveUpdate) {
            refuse_selective("Selective udpate not supported");
            return rc::Failure;
        }
        if (o.selective_update_list.empty()) {
            refuse_selective("Empty component list for selective update");
            return rc::Failure;
        }
    }
    if (o.query_inventory) {
        // The inventory query relies on the same selective-update support flag, so a package
        // without it is refused.
        const SelfExtractableController fresh = parse_package_xml();
        if (!fresh.package_xml_failure.empty()) {
            refuse_selective(fresh.package_xml_failure);
            return rc::Failure;
        }
        if (!fresh.package.supportsSelectiveUpdate) {
            refuse_selective("Inventory not suppported");
            return rc::Failure;
        }
    }

    ResultCode result = rc::Success;
    // The first set option wins, in this order: list, framework version, installer version,
    // version, rollback, then quiet, extract and the interactive default.
    if (o.list) {
        result = handle_list_cmd(o.quiet);
    } else if (o.framework_version) {
        result = get_is_framework_version(o.quiet);
    } else if (o.installer_version) {
        result = get_is_installer_version(o.quiet);
    } else if (o.version) {
        result = get_is_version(o.quiet);
    } else if (o.update_rollback) {
        // Starts from an empty controller because get_is_update_rollback reads the package
        // information into it itself.
        SelfExtractableController rollback_package;
        result = get_is_update_rollback(rollback_package);
    } else {
        QLOG(LogKind::DebugLog, "handle_cmd_args() - else case");
        if (o.quiet) {
            result = execute_in_silentmode(o);
            QLOG(LogKind::DebugLog, "handle_cmd_args() - return code to proceed installation: " +
                                        std::to_string(result));
        } else if (o.extract) {
            result = get_is_extract_path_set(o.extract_path);
        } else {
            // Tells launch_start_screen_cli to run the interactive flow.
            result = rc::ValdCmdOption;
        }
    }
    QLOG(LogKind::DebugLog, "handle_cmd_args() - End");
    return result;
}

}  // namespace quon
