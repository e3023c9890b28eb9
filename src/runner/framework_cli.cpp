#include "runner/framework_cli.h"

#include <string>

#include "extractor/version_report.h"
#include "runner/console.h"
#include "runner/core/logger.h"

namespace quon {
namespace {

// Refusals shared by the rules for -qi, -su= and --installpath=.
bool any_one_shot(const CommandLineOptions& o) { return o.list || o.help || o.version; }

void refuse(OptionCheck check, const CommandLineOptions& o) {
    const std::string message =
        check == OptionCheck::InvalidArgument ? "Invalid option:" : "Invalid option combination";
    if (o.quiet) {
        QLOG(LogKind::AllLogs, message);
        QLOG(LogKind::AllLogs, std::string(kUsageText));
    }
    // The parser already printed what was wrong with a bad argument.
    if (check == OptionCheck::InvalidCombination) print_line(message);
    print_usage();
    QLOG(LogKind::DebugLog, "launch_start_screen_cli() - Invalid command line arguments supplied");
    QLOG(LogKind::DebugLog, "launch_start_screen_cli() - End");
}

// Not built yet: the remaining commands and the flows come with later work.
// Each call below is where its handler is wired in.
ResultCode not_available_yet(const char* what) {
    QLOG(LogKind::DebugLog, std::string("handle_cmd_args() - ") + what + " is not available");
    return rc::Failure;
}

}  // namespace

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
        if (o.other_argument) return refused;
    }
    if (o.check_only) {
        if (o.reboot || o.force) return refused;
    } else if (o.force && !o.quiet) {
        return refused;
    }
    return OptionCheck::Accepted;
}

ResultCode launch_start_screen_cli(const CommandLineOptions& options) {
    QLOG(LogKind::DebugLog, "launch_start_screen_cli() - Begin");
    // To be wired: read the package information here (parse_package_xml) and
    // keep it for handle_cmd_args and the interactive flow.
    QLOG(LogKind::SupportLogMarked, get_framework_version_text());

    const OptionCheck check = check_option_combination(options);
    if (check != OptionCheck::Accepted) {
        refuse(check, options);
        return rc::InvalidArguments;
    }

    QLOG(LogKind::DebugLog, "handle_cmd_args() - Begin");
    const ResultCode result = handle_cmd_args(options);
    if (result == rc::ValdCmdOption) {
        QLOG(LogKind::DebugLog,
             "launch_start_screen_cli() - VALD_CMD_OPTION returned from handle_cmd_args");
        // To be wired: the interactive update flow, whose result is returned here.
        return not_available_yet("the interactive update flow");
    }
    QLOG(LogKind::DebugLog,
         "launch_start_screen_cli() - handle_cmd_args return code: " + std::to_string(result));
    // To be wired: end_usbnic_session().
    QLOG(LogKind::DebugLog, "launch_start_screen_cli() - End");
    return result;
}

ResultCode handle_cmd_args(const CommandLineOptions& o) {
    if (o.help && !o.quiet) {  // handle_help_cmd; with -q the cases below decide
        print_usage();
        QLOG(LogKind::DebugLog, "handle_cmd_args() - handle_help_cmd return code: 0");
        return rc::Success;
    }
    // To be wired, in this order: --stoponfailure (silent flow with -q, else 134);
    // -su= and -qi checks against the package's supportsSelectiveUpdate;
    // --list (handle_list_cmd); -fv; -iv; -v; --urb; else with -q the silent
    // flow (execute_in_silentmode), without it --extract (get_is_extract_path_set)
    // or 134 for the interactive update.
    if (o.stop_on_failure)
        return o.quiet ? not_available_yet("the silent flow") : rc::ValdCmdOption;
    if (o.selective_update || o.query_inventory) return not_available_yet("selective update");
    if (o.list) return not_available_yet("--list");
    if (o.framework_version) return not_available_yet("-fv");
    if (o.installer_version) return not_available_yet("-iv");
    if (o.version) return not_available_yet("-v");
    if (o.update_rollback) return not_available_yet("--urb");
    QLOG(LogKind::DebugLog, "handle_cmd_args() - else case");
    if (o.quiet) return not_available_yet("the silent flow");
    if (o.extract) return not_available_yet("--extract");
    return rc::ValdCmdOption;
}

}  // namespace quon
