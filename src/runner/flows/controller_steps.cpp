#include "runner/flows/controller_steps.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/logger.h"
#include "core/run_stop.h"
#include "core/utility.h"
#include "extractor/file_listing.h"
#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "extractor/package_extractor.h"
#include "extractor/package_hashes.h"
#include "extractor/temp_folder.h"
#include "extractor/version_report.h"
#include "libside/library_side.h"
#include "pathwalk/extraction_folder.h"
#include "pathwalk/unique_fd.h"
#include "runner/flows/cmd_rollback.h"
#include "runner/flows/console_io.h"
#include "runner/flows/flow_common.h"
#include "runner/flows/termination_signals.h"
#include "runner/flows/testing_hooks.h"

extern char** environ;

namespace quon {
namespace {

using pathwalk::UniqueFd;

std::mutex g_reboot_mutex;
std::vector<std::string> g_reboot_override;

// The three settings of the "Invoking" and "Command Line" lines.
std::string invocation_settings() {
    return "/packagename=\"" + get_running_file_name() + "\" /supportlog_dir=\"" +
           get_support_log_dir() + "\" /currentpath=\"" + get_current_path() + "\"";
}

std::string effective_user_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr) {
        return "unknown";
    }
    std::string name = found->pw_name;
    return is_valid_utf8(name) ? name : "unknown";
}

// Brings l64/ into the folder and makes everything executable. A copy that
// failed leaves installers missing or cut: the step fails at once, and `why`
// says which file and why.
bool make_runnable(const std::string& folder, const char* failed, const char* added,
                   std::string* why) {
    const int held = pathwalk::extraction_folder();
    if (const std::string copy = correct_dir_structure(held, folder, "l64"); !copy.empty()) {
        // A copy a stop cut short is no fault of the disk: say why it ended.
        const std::string text =
            run_ending() ? std::string("extraction stopped: ") + kRunEnding
                         : "The copy of l64/ into the extraction folder failed: " + copy;
        QLOG(LogKind::PackageAndSupportLog, text);
        if (why != nullptr) *why = text;
        return false;
    }
    debug(add_execute_permission(held, folder) ? failed : added);
    return true;
}

std::vector<std::string> reboot_command() {
    {
        std::lock_guard lock(g_reboot_mutex);
        if (!g_reboot_override.empty()) return g_reboot_override;
    }
    const char* path = std::getenv("PATH");
    return {find_in_path("sudo", path != nullptr ? path : ""), "sudo", "shutdown", "-r", "now"};
}

}  // namespace

namespace testing {
void set_reboot_command_for_testing(std::vector<std::string> argv) {
    std::lock_guard lock(g_reboot_mutex);
    if (argv.empty()) {
        g_reboot_override.clear();
    } else {
        // program, then argv[0] and the arguments
        g_reboot_override = {argv.front()};
        g_reboot_override.insert(g_reboot_override.end(), argv.begin(), argv.end());
    }
}

void reset_flows_state_for_testing() {
    set_reboot_command_for_testing({});
    reset_usbnic_guard_for_testing();
    reset_update_outcome_for_testing();
}
}  // namespace testing

ResultCode extract(const std::string& folder, std::string* why) {
    debug("extract() - Begin");
    ResultCode result = rc::Success;
    if (extract_package(folder, why) != ExtractResult::Success) {
        debug("extract() - Failed to extract the QAF");
        QLOG(LogKind::SupportLogMarked, "Failed to extract the QAF");
        result = rc::Failure;
    } else {
        debug("extract() - QAF Extracted Successfully");
        QLOG(LogKind::SupportLogMarked, "Extraction success.");
    }
    debug("extract() - End");
    return result;
}

ResultCode pre_install_check(SelfExtractableController& controller, std::string* why) {
    if (controller.pre_install_done) return rc::Success;
    debug("pre_install_check() - Begin");
    if (!controller.package_xml_failure.empty()) {
        // A damaged package is no reason to unpack it, nor to judge the system by it.
        QLOG(LogKind::PackageAndSupportLogMarked, controller.package_xml_failure);
        debug("pre_install_check() - package.xml cannot be read, nothing is extracted");
        if (why != nullptr) *why = controller.package_xml_failure;
        debug("pre_install_check() - End");
        return rc::Failure;
    }
    ResultCode result = rc::Success;
    const char* kAddFailed = "pre_install_check() - Failed to add the execution permission";
    const char* kAdded = "pre_install_check() - Execution permission successfully added.";

    if (is_release_build()) {
        debug("pre_install_check() - In release mode");
        auto [code, path] = compuate_space_and_extract();
        if (code != rc::Success) {
            result = code;
        } else {
            controller.extraction_dir = path;
            set_temp_dir_path(path);
            debug("pre_install_check() - Temp location is: " + path);
            debug(path);
            if (extract(path, why) != rc::Success) {
                debug("pre_install_check() - Extraction failed, reading from current directory");
                result = rc::Failure;
            } else {
                // The folder held since it was made, never its path again.
                if (::fchdir(pathwalk::extraction_folder()) != 0) {
                    // Later steps reach the folder by its descriptor all the same.
                }
                debug("pre_install_check() - QAF extraction success");
                QLOG(LogKind::AllLogs, "Extraction Success");
                controller.pre_install_done = true;
                QLOG(LogKind::SupportLog,
                     "Invoking " + controller.extraction_dir + invocation_settings());
                debug("pre_install_check() - System type is linux. Correcting the Dir structure");
                if (!make_runnable(controller.extraction_dir, kAddFailed, kAdded, why)) {
                    // Not ready: a later call must not take it for ready.
                    controller.pre_install_done = false;
                    result = rc::Failure;
                }
                // Stopped part-way, as the extraction stops: the folder is not ready.
                if (result == rc::Success && run_ending()) {
                    debug("pre_install_check() - The run is ending");
                    if (why != nullptr) *why = std::string("extraction stopped: ") + kRunEnding;
                    result = rc::Failure;
                }
            }
        }
    } else {
        debug("pre_install_check() - In debug mode, skipping the space check and QAF extraction");
        controller.pre_install_done = true;
        controller.extraction_dir = get_current_dir();
        debug("pre_install_check() - Extraction path is: " + controller.extraction_dir);
        // The working folder is the one the run works in, held as the
        // extraction folder is (never removed).
        pathwalk::hold_extraction_folder(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                         controller.extraction_dir);
        debug("pre_install_check() - System type is linux. Correcting the Dir structure");
        if (!make_runnable(controller.extraction_dir, kAddFailed, kAdded, why)) {
            controller.pre_install_done = false;
            result = rc::Failure;
        }
        debug("pre_install_check() - validate pm data");
    }

    QLOG(LogKind::PackageAndSupportLogMarked, "Release ID: " + controller.package.releaseID);
    QLOG(LogKind::SupportLogMarked, get_framework_version_text());
    QLOG(LogKind::PackageLog, get_framework_version_text());
    QLOG(LogKind::SupportLog, "Command Line: " + invocation_settings());
    QLOG(LogKind::PackageAndSupportLogMarked, "User: " + effective_user_name());
    QLOG(LogKind::SupportLogMarked, "Package Source : " + controller.extraction_dir);
    debug("pre_install_check() - End");
    return result;
}

ResultCode move_payload_dir(SelfExtractableController& controller, bool copy_required) {
    controller.payload_files.clear();
    const int held = pathwalk::extraction_folder();
    const std::string& folder = controller.extraction_dir;
    if (!copy_required) {
        // Listed where it is, by descriptor: a link or a mount there is not
        // the package's payload.
        const UniqueFd payload(open_folder_here(held, "payload"));
        if (!payload.valid() ||
            list_files_below(payload.get(), "payload/", controller.payload_files) != 0)
            controller.payload_files.clear();
        return rc::Success;
    }
    PayloadAside payload;
    std::string refused;
    const int aside = payload.set_aside(held, folder, refused);
    // Listed as set aside: the names as the folder will hold them.
    if (aside != 0 || list_files_below(payload.folder(), "", controller.payload_files) != 0)
        controller.payload_files.clear();
    for (const auto& name : controller.payload_files) debug("vector::" + name);
    const ServerGeneration generation = library_side().get_is_system_k17_or_higher();
    if (generation == ServerGeneration::NotKnown) {
        payload.put_back();
        // Whether to copy or to move is not known; the run is ending anyway.
        const std::string text = std::string("The payload was not placed: ") + kRunEnding;
        QLOG(LogKind::PackageAndSupportLog, text);
        print("\n" + text + "\n");
        return rc::Failure;
    }
    const bool k17 = generation == ServerGeneration::K17OrLater;
    // The installer would run without its image: the run ends here, and says why.
    const auto failed = [&](const std::string& text) {
        QLOG(LogKind::PackageAndSupportLog, text);
        print("\n" + text + "\n");
        return rc::Failure;
    };
    if (k17) {
        debug("System is K17 Copying the contents of the payload directory.");
        std::string why = refused;
        if (aside == 0) {
            why = payload.copy_entries();
            payload.put_back();
        }
        if (why.empty()) return rc::Success;
        debug("Copy the contents of the payload directory failed.");
        return failed("Copy the contents of the payload directory failed: " + why);
    }
    debug("move_payload_dir() - Begin");
    std::string why = refused;
    if (aside == ENOENT) {
        debug("move_payload_dir() - Failed to read the subdir content");
        debug("move_payload_dir() - End");
        return rc::Success;
    }
    if (aside != 0) {
        debug("move_payload_dir() - End");
        debug("Moving the contents of the payload directory failed.");
    } else if (payload.move_entries(&why) == rc::Success) {
        return rc::Success;
    }
    return failed("Moving the contents of the payload directory failed: " + why);
}

ResultCode cleanup_n_exit(SelfExtractableController& controller, ResultCode code,
                          ResultCode without_reboot) {
    debug("cleanup_n_exit() - Begin");
    ResultCode result = code;
    if (!is_release_build()) {
        debug("cleanup_n_exit() - In debug mode, nothing to clean");
    } else {
        debug("cleanup_n_exit() - In release mode");
        if (code == rc::RebootRequired || code == rc::ExitReboot ||
            code == rc::RebootRequiredSoftDepsNotMet) {
            debug("cleanup_n_exit() - Exit code = " + std::to_string(code));
            // The folder must not be the working directory when it goes.
            if (::chdir(get_start_dir().c_str()) != 0) {
            }
            result = cleanup_n_exit_utility(controller, code, without_reboot);
        } else {
            debug("cleanup_n_exit() - Else case. Exit code = " + std::to_string(code));
        }
    }
    debug("cleanup_n_exit() - End");
    return result;
}

ResultCode cleanup_n_exit_utility(SelfExtractableController& controller, ResultCode code,
                                  ResultCode without_reboot) {
    debug("cleanup_n_exit_utility() - Begin");
    delete_tmp_folder(controller.extraction_dir);
    // Removed once: the run's end has no folder left to remove, nor to say
    // again what stayed of it.
    if (get_temp_dir_path() == controller.extraction_dir) set_temp_dir_path("");
    ResultCode result = code;
    if (code == rc::ExitReboot) {
        debug("cleanup_n_exit_utility() - EXIT_REBOOT is required");
        // A signal has either come already, and the run ends without a
        // reboot, or waits here until the reboot has been started.
        const EndingSignalsHeld held;
        if (termination_signal() != 0) {
            debug("cleanup_n_exit_utility() - The run is ending: no reboot is started");
            print(std::string("\n") + kNoRebootStarted + "\n");
            result = without_reboot;
        } else {
            result = shutdown();
        }
    }
    debug("cleanup_n_exit_utility() - End");
    controller.extraction_dir.clear();
    return result;
}

ResultCode shutdown() {
    debug("shutdown() - Begin");
    const std::vector<std::string> command = reboot_command();
    std::vector<char*> argv;
    for (std::size_t i = 1; i < command.size(); ++i)
        argv.push_back(const_cast<char*>(command[i].c_str()));
    argv.push_back(nullptr);

    int error = ENOENT;
    if (!command.front().empty()) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        error = ::posix_spawn(&pid, command.front().c_str(), nullptr, &attributes, argv.data(),
                              environ);
        posix_spawnattr_destroy(&attributes);
    }
    if (error != 0) {
        debug(std::string("Restart Failed, error : ") + std::strerror(error));
        debug("shutdown() - End");
        return rc::Failure;
    }
    // Not waited for: the reboot takes the process with it.
    debug("shutdown() - Shutdown will begin in 120 seconds");
    debug("shutdown() - End");
    return rc::ExitReboot;
}

}  // namespace quon
