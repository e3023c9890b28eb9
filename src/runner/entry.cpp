#include "runner/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/package_file.h"
#include "core/run_stop.h"
#include "core/system_hooks.h"
#include "core/utility.h"
#include "extractor/dir_helpers.h"
#include "extractor/inside_folder.h"
#include "extractor/package_hashes.h"
#include "extractor/temp_folder.h"
#include "libside/library_side.h"
#include "pathwalk/extraction_folder.h"
#include "pathwalk/list_folder.h"
#include "pathwalk/unique_fd.h"
#include "runner/console.h"
#include "runner/flows/termination_signals.h"
#include "runner/framework_cli.h"
#include "runner/options.h"
#include "runner/single_instance.h"

namespace quon {
namespace {

// Named without the trailing slash, so that the checks see the directory entry
// itself: with the slash a symbolic link planted there would be followed.
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A folder that could not be made for a reason of the system's (a read-only
// or full file system) says it: the log and lock lines that follow would only
// find it missing. A refusal is told already, by create_dir_secure or by the
// log and lock lines, which name the same link.
void tell_why_not_made(const DirFailure& failure) {
    if (!failure.printed && !failure.refused) print_line(failure.reason);
}

void create_log_directories() {
    DirFailure failure;
    if (!create_dir_secure(without_trailing_slash(log_root_dir()), DirMode::LogDirectory,
                           &failure)) {
        print_line("Failed to create Support Directory");
        tell_why_not_made(failure);
        return;
    }
    if (!create_dir_secure(without_trailing_slash(support_log_dir()), DirMode::LogDirectory,
                           &failure)) {
        print_line("Failed to create Debug Support Directory");
        tell_why_not_made(failure);
    }
}

void start_logger(const CommandLineOptions& options) {
    if (options.ulog_given) init_logger(options.ulog_path, true, 1);
    if (options.log_given) init_logger(options.log_path, true, 2);
    if (!options.ulog_given && !options.log_given) init_logger("", false, 0);
    QLOG(LogKind::DebugLog, "Log initalized");
}

}  // namespace

std::string quoted_document_pair(std::string_view label, std::string_view text) {
    // Appended rather than built with operator+ on a literal, on which GCC 12
    // warns falsely (-Wrestrict) when optimising.
    std::string pair(1, '(');
    pair += quoted_debug(label);
    pair += ", ";
    pair += quoted_debug(text);
    pair += ')';
    return pair;
}

void fold_debug_log_into_support_log() {
    if (!logger_exists()) return;
    const std::string debug_path = get_debug_log_path();
    // Never through a link: a name planted as a link to a root-only file must
    // not copy that file into the support log.
    const pathwalk::UniqueFd fd(open_regular_no_follow(debug_path, O_RDONLY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
    // In blocks, whatever the installers' logs copied into it made its size,
    // and as far as it reached when it was opened. Bytes that are not UTF-8
    // are folded escaped, so the log is never left behind for them.
    BlockEscaper escaper(false);
    bool written = true;
    const bool read = for_each_file_block(
        fd.get(), static_cast<std::uint64_t>(st.st_size), [&](const char* data, std::size_t n) {
            written = append_to_support_log(escaper.add(std::string_view(data, n)));
            return written;
        });
    // Removed only once the whole of it stands in the support log.
    if (!read || !written || !append_to_support_log(escaper.finish())) return;
    end_debug_log();
    unlink_no_follow(debug_path);
}

void delete_temp_dir(ResultCode result) {
    QLOG(LogKind::DebugLog, "delete_temp_dir -begin");
    static const char* const kKeep[] = {"HashOfHashFileList.txt", "PIEInfo.txt", "Version.txt"};

    const bool release = is_release_build();
    const std::string folder = release ? get_temp_dir_path() : get_start_dir();
    // None when the run removed it already (cleanup_n_exit_utility).
    if (!folder.empty()) log_package_hashes(folder);

    // The held folder is looked at through its descriptor, whatever was
    // mounted over its path since.
    if (folder.empty() || path_does_not_exist(folder)) {
        QLOG(LogKind::DebugLog, "Temp dir does not exist");
        return;
    }
    QLOG(LogKind::DebugLog, "Temp dir exist");

    const bool copy_logs = result == rc::Failure || result == rc::QualificationError ||
                           result == 12 || (logger_exists() && !get_temp_logs_only_on_failure());
    if (copy_logs) {
        // Listed by the descriptor the run holds, no link followed.
        std::string relative;
        const int held = pathwalk::below_extraction_folder(folder, relative);
        const pathwalk::UniqueFd opened(held == -1 ? open_folder_itself(folder) : -1);
        std::vector<std::string> names, left_out;
        if (held != -1 || opened.valid())
            pathwalk::list_entries(held != -1 ? held : opened.get(), names);
        for (const std::string& name : names) {
            const std::string extension = std::filesystem::path(name).extension().native();
            bool keep = false;
            for (const char* k : kKeep) keep = keep || name == k;
            if (extension == ".log" || (extension == ".txt" && !keep)) {
                const std::string text = path_to_text(std::filesystem::path(folder) / name);
                // Past the bound of the run's copies, each is only named.
                if (!text.empty() && !append_file_to_log(text))
                    left_out.push_back(path_to_text(name));
            }
        }
        if (!left_out.empty())
            QLOG(LogKind::DebugLog, left_out_files_line(left_out, "the extraction folder"));
    }

    if (::chdir(get_start_dir().c_str()) != 0) {
        // The folder is removed by its absolute path all the same.
    }
    if (release) delete_tmp_folder(folder);  // a debug build keeps it for inspection
}

ExitCode run_main(int argc, char** argv, const std::string& exe_link) {
    std::vector<std::string> args(argv, argv + argc);
    install_termination_handlers();
    survive_a_closed_console();

    bind_package_file(exe_link);
    create_log_directories();
    const CommandLineOptions options = parse_command_line(args);
    set_command_line(args);
    // A log that stops being written says so once, whatever the user: the
    // record of the update is lost from there on.
    set_log_stop_reporter(&print_line);
    start_logger(options);
    pass_library_notes_to_logs();

    std::string lock_refusal, instance_reason;
    const ResultCode guard = acquire_single_instance(&lock_refusal, &instance_reason);
    const bool is_root = ::geteuid() == 0;
    finish_log_preparation(guard == rc::Success && is_root);
    // A root run whose logs or lock cannot be had says where and why: nothing
    // else would, and the refusal is not another instance.
    if (const std::string unlogged = get_log_preparation_failure(); is_root && !unlogged.empty())
        print_line(unlogged);
    ResultCode result = rc::Success;
    if (!is_root) {
        print_line(get_exe_file_name() +
                   " Error: Package execution requires 'root' user privileges.");
        result = rc::NotRoot;
    } else if (guard == rc::AnotherInstance && !lock_refusal.empty()) {
        print_line(lock_refusal);
        result = rc::AnotherInstance;
    } else if (guard == rc::AnotherInstance) {
        const std::string message =
            "Exit code = 1 (An update package is already running. Wait until it is completed "
            "before proceeding with another update.)";
        QLOG(LogKind::DebugLog, message);
        if (!instance_reason.empty()) print_line(instance_reason);
        print_line(message);
        result = rc::AnotherInstance;
    } else if (std::string cause; !check_space_compatibility(&cause)) {
        if (cause.empty()) {
            print_line("Not enough space available in Temp folder.");
            QLOG(LogKind::DebugLog, "main() - Insufficent space");
        } else {
            // A package that cannot be read is no shortage of space: its cause alone.
            print_line(cause);
            QLOG(LogKind::DebugLog, "main() - The package cannot be read");
        }
        result = rc::Failure;
    } else {
        if (!options.any_argument) {
            QLOG(LogKind::DebugLog,
                 "main() - Os type in not windows and no args present. Launching CLI mode");
        }
        result = launch_start_screen_cli(options);
    }
    if (const int sig = termination_signal(); sig != 0) {
        QLOG(LogKind::DebugLog, "main() - Ended by signal " + std::to_string(sig));
        if (signal_fails_the_run()) {
            // Whatever the flow made of its stopped installer, the run failed.
            result = rc::Failure;
        } else if (rollback_outcome_known()) {
            // The rollback program ran: its code (12 when the signal ended it) stands.
            QLOG(LogKind::DebugLog,
                 "main() - The rollback program's outcome: " + std::to_string(result) + " stands");
        } else {
            // The update's outcome was known before it came: that outcome stands.
            QLOG(LogKind::DebugLog, "main() - The signal came after the update's outcome: " +
                                        std::to_string(result) + " stands");
        }
    }

    // Shut-down: every result, refusals included, runs all of it.
    QLOG(LogKind::SupportLogMarked, " Error code before being mapped: " + std::to_string(result));
    const ExitCode exit_code = map_exit_code(result);
    const std::string message = exit_message(exit_code);
    QLOG(LogKind::PackageAndSupportLogMarked, message);
    QLOG(LogKind::DebugLog, "main() - Exit Code = " + message);

    std::string label = "  ", document = "  ";
    if (auto text = get_execution_document_text(); !text.empty()) {
        label = "Execution";
        document = std::move(text);
    } else if (auto inventory = get_inventory_document_text(); !inventory.empty()) {
        label = "Inventory";
        document = std::move(inventory);
    }
    QLOG(LogKind::SupportLogMarked, get_package_xml_text());
    QLOG(LogKind::DebugLog, "val xml string is " + quoted_document_pair(label, document));

    if (guard == rc::Success && is_root) release_resource();
    delete_temp_dir(result);
    set_temp_dir_path("");

    const std::string stamp = log_timestamp();
    const std::string name = get_package_name();
    const auto here = SourceLocation::current();
    write_support_log_line("<< PACKAGE LOG (" + stamp + ") >>", false, here);
    write_debug_log_line("<< PACKAGE LOG (" + stamp + ") >>", here);
    write_package_log_line("<<" + stamp + ">>");
    write_support_log_line("<< PACKAGE LOG (" + name + ") >>", false, here);
    write_debug_log_line("<< PACKAGE LOG (" + name + ") >>", here);
    write_package_log_line("<< PACKAGE LOG (" + name + ") >>");
    write_package_log_line("Update Package finished.  Exit code = " + std::to_string(exit_code));
    write_package_log_line("<<" + stamp + ">>");

    fold_debug_log_into_support_log();
    sync_logs();
    return exit_code;
}

}  // namespace quon
