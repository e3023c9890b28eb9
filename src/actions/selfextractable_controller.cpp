#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "actions/action_steps.h"
#include "actions/cmd_execute.h"
#include "actions/execute_action.h"
#include "actions/inventory.h"
#include "actions/update_status.h"
#include "core/logger.h"
#include "core/utility.h"
#include "documents/execution.h"
#include "documents/package_descriptor.h"
#include "documents/text_files.h"
#include "libside/library_side.h"
#include "pathwalk/read_below.h"
#include "pathwalk/write_document.h"

namespace quon {
namespace {

constexpr const char* kMarkerFile = "qafdebuglog";

// Bits of the permission mask.
constexpr std::uint32_t kAllowUpdates = 0x01;
constexpr std::uint32_t kAllowBios = 0x02;
constexpr std::uint32_t kAllowOlvex = 0x04;
constexpr std::uint32_t kAllowZm = 0x08;
constexpr std::uint32_t kBmcIsOlvex = 0x10;
constexpr std::uint32_t kBmcReady = 0x20;

ActionResult run_inventory(const std::string& extraction_dir, InvokerContext& context) {
    debug("execute_action() - Context type is Inventory");

    if (library_side().is_locked()) {
        debug("execute_action() - Lockdown is enabled");
        debug("execute_action() - End");
        log_message(
            "Update is terminated, as lockdown mode is enabled. Disable lockdown mode and try "
            "update again.",
            LogKind::PackageLog);
        return ActionResult{rc::LockdownEnabled, {}};
    }

    if (library_side().branding_type() != SEBrandType::SEBTDefault) {
        debug("execute_action() - check for IDM update permissions");
        if (validate_pm_data() == rc::UpdatesNotAllowed) {
            debug("pre_install_check() - validate pm data failed!!!");
            debug("execute_action() - End");
            return ActionResult{rc::UpdatesNotAllowed, {}};
        }
    }

    detail::create_marker_file(extraction_dir);
    const InventoryOutcome outcome = collect_inventory(context, extraction_dir);
    context.inventory_message = outcome.message;
    debug("Message from inv.xml :" + outcome.message);
    if (detail::get_inventory_ret_code(context)) {
        debug("execute_action() - Inventory Success");
    } else {
        debug("execute_action() - Inventory Failed. Error code recieve: " +
              std::to_string(context.inventory_run_code));
    }
    const ResultCode code = map_exit_code(outcome.failed != 0 ? rc::Failure : rc::Success);
    detail::delete_marker_file(extraction_dir);
    debug("execute_action() - End");
    return ActionResult{code, outcome.message};
}

}  // namespace

namespace detail {

void create_marker_file(const std::string& extraction_dir) {
    create_file_in_dir(extraction_dir, kMarkerFile);
}

void delete_marker_file(const std::string& extraction_dir) {
    // The installer has run by now: a marker that is already gone or cannot
    // be removed must not stop the run and lose its outcome.
    if (const int error = pathwalk::remove_named(join_path(extraction_dir, kMarkerFile)))
        debug(std::string("Unable to delete file ") + kMarkerFile + " : " + std::strerror(error));
}

std::uint64_t chosen_timeout(std::uint64_t configured, bool given_set, std::uint64_t given,
                             std::string_view what) {
    if (!given_set) return configured;
    const std::string w(what);
    if (given > configured) {
        debug("Cli configured " + w + " timeout is greater than QAF " + w +
              " timeout, thus override with cli " + w + " timeout " + std::to_string(given));
        return given;
    }
    debug("Cli configured " + w + " timeout is less than QAF " + w + " timeout, thus ignore cli " +
          w + " timeout and consider QAF " + w + " timeout " + std::to_string(configured));
    return configured;
}

bool cut_at_redirect(std::string& command, const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) {
        if (token.empty()) continue;
        const auto pos = command.find(token);
        if (pos != std::string::npos) {
            command.erase(pos);
            return true;
        }
    }
    return false;
}

std::string write_file_or_cause(const std::string& path, std::string_view text) {
    // Installers ran there: whatever they left at the name is replaced, never
    // written through (in the extraction folder by its descriptor).
    return pathwalk::write_document_named(path, text);
}

std::string no_program_failure(std::string_view role) {
    return "The " + std::string(role) + " command of PIEConfig.xml names no program";
}

std::string installer_start_failure(std::string_view role, const std::string& command,
                                    const std::string& extraction_dir,
                                    const std::string& start_error) {
    const std::vector<std::string> words = split_command_words(command);
    if (words.empty()) return no_program_failure(role);
    std::string program = words.front();
    // Named as the package holds it, not as the command line reaches it.
    while (program.starts_with("./")) program.erase(0, 2);
    std::string cause = start_error;
    if (is_name_inside_folder(program)) {
        // Looked at as the run found it: a link there, or on the way, is
        // what the start failure says, not what the link leads to.
        struct stat st {};
        pathwalk::UniqueFd opened;
        std::string leaf;
        pathwalk::NotOpened why;
        const int at =
            pathwalk::holder_named(join_path(extraction_dir, program), leaf, opened, why);
        const int error = at == -1                                                     ? why.error
                          : ::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                       : errno;
        if (error == ENOENT) return "The package holds no " + escape_outside_text(program);
        // What execve says of these ("Permission denied", "Exec format
        // error") would send a reader looking for the wrong fault.
        if (S_ISDIR(st.st_mode)) {
            cause = "it is a folder";
        } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
            cause = "it is an empty file";
        }
    }
    return "The " + std::string(role) + " installer " + escape_outside_text(program) +
           " could not be started: " + cause;
}

}  // namespace detail

ResultCode validate_pm_data() {
    debug("validate_pm_data() - Begin");
    std::uint32_t mask = 0;
    const ServerGeneration generation = library_side().get_is_system_k17_or_higher();
    if (generation == ServerGeneration::NotKnown) {
        // The run is ending: which permissions apply is not known, and no
        // query of them would be answered. As for any failure to learn them,
        // the run goes on to its end.
        debug("validate_pm_data() - The run is ending: the permissions are not asked");
        return rc::Success;
    }
    const bool k17 = generation == ServerGeneration::K17OrLater;
    if (k17) {
        debug("get_redfish_pm_details for K17: Start");
        mask = static_cast<std::uint32_t>(library_side().get_redfish_pm_details());
    } else {
        mask = library_side().get_ipmi_pm_details();
    }
    debug("\npm_data = " + std::to_string(mask));

    if (k17) {
        if ((mask & kBmcIsOlvex) == 0) {
            debug("Connected BMC Type is not Olvex!!!");
            return rc::Success;
        }
        debug("Connected BMC Type is Olvex!!!");
        if ((mask & kBmcReady) == 0) {
            debug("Connected BMC Type is Olvex && is not ready!!!");
            return rc::Success;
        }
        debug("Connected BMC Type is Olvex && is ready!!!");
    }

    ResultCode result = rc::Success;
    if ((mask & kAllowUpdates) == 0) {
        debug("updates are not allowed!!!");
        result = rc::UpdatesNotAllowed;
    } else {
        const auto package = load_package_xml("./package.xml");
        if (!package) {
            debug("validate_pm_data() - end");
            return rc::Failure;
        }
        const std::string& type = package->component_type.value;
        const std::string& category = package->category.value;
        if ((mask & kAllowBios) == 0 && type == "BIOS") {
            debug("Found BIOS update package.. Update not allowed!!!");
            result = rc::UpdatesNotAllowed;
        }
        if ((mask & kAllowOlvex) == 0 && category == "Olvex with Zemora Controller") {
            debug("Found Olvex update package.. Update not allowed!!!");
            result = rc::UpdatesNotAllowed;
        }
        if ((mask & kAllowZm) == 0 && category == "Olvex with Zemora Controller") {
            debug("Found ZM update package.. Update not allowed!!!");
            result = rc::UpdatesNotAllowed;
        }
    }
    debug("validate_pm_data() - end " + std::to_string(result));
    return result;
}

ActionResult execute_action(const std::string& context_name, const std::string& extraction_dir,
                            InvokerContext context, bool force) {
    debug("execute_action() - Begin");
    if (context_name == "Inventory") return run_inventory(extraction_dir, context);

    if (context_name == "UnInstall" || context_name == "PreInstall" ||
        context_name == "PostInstall") {
        debug("execute_action() - Context type is " + context_name);
        const ResultCode code =
            detail::invoke_handle_installation_phases(context_name, extraction_dir);
        debug("execute_action() - End");
        return ActionResult{code, {}};
    }

    const int exit_code = detail::exec_command(extraction_dir, context, force);
    const ResultCode code = map_exit_code(static_cast<ResultCode>(exit_code));
    detail::delete_marker_file(extraction_dir);
    debug("execute_action() - End");
    return ActionResult{code, {}};
}

namespace {
std::mutex g_held_mutex;
std::optional<HeldExecutionResult> g_held;
std::string g_start_failure;
bool g_not_begun = false;
bool g_stopped = false;
std::string g_killed_by;
}  // namespace

void hold_execution_result(HeldExecutionResult held) {
    std::lock_guard lock(g_held_mutex);
    g_held = std::move(held);
}

void forget_execution_result() {
    std::lock_guard lock(g_held_mutex);
    g_held.reset();
    g_start_failure.clear();
    g_not_begun = false;
    g_stopped = false;
    g_killed_by.clear();
}

void note_execution_start_failure(const std::string& failure) {
    log_message(failure, LogKind::PackageAndSupportLog);
    std::lock_guard lock(g_held_mutex);
    g_start_failure = failure;
}

std::string execution_start_failure() {
    std::lock_guard lock(g_held_mutex);
    return g_start_failure;
}

void note_execution_not_begun() {
    std::lock_guard lock(g_held_mutex);
    g_not_begun = true;
}

bool execution_not_begun() {
    std::lock_guard lock(g_held_mutex);
    return g_not_begun;
}

void note_execution_stopped() {
    std::lock_guard lock(g_held_mutex);
    g_stopped = true;
}

void note_execution_killed(const std::string& status_text) {
    std::lock_guard lock(g_held_mutex);
    g_stopped = true;
    g_killed_by = status_text;
}

bool execution_stopped() {
    std::lock_guard lock(g_held_mutex);
    return g_stopped;
}

std::string execution_killed_by() {
    std::lock_guard lock(g_held_mutex);
    return g_killed_by;
}

std::optional<HeldExecutionResult> held_execution_result() {
    std::lock_guard lock(g_held_mutex);
    return g_held;
}

VersionsResult get_invxml_status(const std::string& folder) {
    debug("get_invxml_status() - Begin");
    VersionsResult result = get_versions(folder);
    debug("get_invxml_status() - End");
    return result;
}

namespace {

// A status cut short, broken or beyond the reader's limits, one not read
// because the run is ending, or one whose root does not end within the
// bound, says nothing of what the installer did: the outcome is not known.
void note_unusable_result(UpdateXmlStatus& status, const std::string& name,
                          const LoadResult<RXVExecution>& loaded) {
    const std::string why = loaded.is_broken()
                                ? " " + loaded.fault(escape_outside_text(loaded.broken_at()))
                                : " " + textfile::over_bound_text();
    const std::string failure = "The execution result document " + escape_outside_text(name) + why;
    log_message(failure, LogKind::PackageAndSupportLogMarked);
    debug(failure);
    status.outcome_unknown = true;
    status.notice += (status.notice.empty() ? "" : "\n") + failure;
}

}  // namespace

UpdateXmlStatus get_updatexml_status(const SelfExtractableController& controller, bool force) {
    debug("get_updatexml_status() - Begin");
    UpdateXmlStatus status;
    // An installer that never started applied nothing: said before whatever
    // its result file gives.
    status.notice = execution_start_failure();
    if (execution_stopped()) {
        // What the installer the run's stop (or any signal) ended had written
        // of its result is no outcome, whole or cut short: not read, so that
        // no reader's fault about it is said, and the outcome is not known.
        debug("get_updatexml_status() - A signal ended the installer: no result is read");
        status.outcome_unknown = true;
        debug("get_updatexml_status() - End");
        return status;
    }
    const std::string name = get_execxml_filename(controller, force);
    const std::string path = join_path(controller.extraction_dir, name);
    debug("get_updatexml_status() - Update xml path is:" + path);

    std::optional<RXVExecution> document;
    const std::optional<HeldExecutionResult> held = held_execution_result();
    if (name.empty()) {
        debug("get_updatexml_status() - No execution result file is named");
    } else if (!is_name_inside_folder(name)) {
        // The configuration may only name files of the extraction folder.
        debug("Refused execution result file outside the extraction folder: " + name);
    } else if (held && std::find(held->file_names.begin(), held->file_names.end(), name) !=
                           held->file_names.end()) {
        // The run wrote this file from the installer's output, or read the
        // one the installer left, once, and still holds it: the outcome is
        // what the installer reported, whether or not the copy on disk could
        // be written, and whatever stands there now.
        debug("get_updatexml_status() - Update xml is read from the installer's output");
        if (!held->write_failure.empty())
            status.notice += (status.notice.empty() ? "" : "\n") + held->write_failure;
        if (held->left_none) {
            // No result file: no outcome, as for an installer that reported a failure.
        } else if (!held->read_failure.empty()) {
            // Logged when it was read: what the installer reported cannot be known.
            status.outcome_unknown = true;
            status.notice += (status.notice.empty() ? "" : "\n") + held->read_failure;
        } else if (auto loaded = load_update_text(held->text)) {
            document = std::move(*loaded);
        } else {
            note_unusable_result(status, name, loaded);
        }
    } else if (const detail::LeftResult left =
                   detail::read_left_result(controller.extraction_dir, name);
               !left.found) {
        // No result file: no outcome, as for an installer that reported a failure.
    } else if (!left.failure.empty()) {
        // There, but not to be taken: what the installer reported cannot be known.
        status.outcome_unknown = true;
        const std::string failure =
            "The result document " + path + " could not be read: " + left.failure;
        log_message(failure, LogKind::PackageAndSupportLog);
        status.notice += (status.notice.empty() ? "" : "\n") + failure;
    } else if (auto loaded = load_update_text(left.text)) {
        document = std::move(*loaded);
    } else {
        note_unusable_result(status, name, loaded);
    }

    if (document) {
        const RXVExecution& doc = *document;
        if (doc.devices.empty() || !doc.status.messages.empty()) {
            debug(
                "get_updatexml_status() - Device size is 0, popluating the Update vector using "
                "VXStatus struct");
            UpdateStatusEntry entry;
            for (const auto& m : doc.status.messages) entry.messages.push_back(m.text);
            if (!entry.messages.empty()) status.entries.push_back(std::move(entry));
            if (doc.status.result) {
                if (controller.package.rebootRequired) {
                    log_message("Package.xml reboot specified: Yes", LogKind::SupportLogMarked);
                    status.execution_code = 2;
                } else {
                    log_message("Package.xml reboot specified: No", LogKind::SupportLogMarked);
                    status.execution_code = 0;
                }
                status.success = true;
            } else {
                status.execution_code = 1;
                status.success = false;
            }
        } else {
            debug("get_updatexml_status() - Device size is " + std::to_string(doc.devices.size()) +
                  ", popluating the Update vector using device struct");
            const bool reboot = doc.reboot_required || controller.package.rebootRequired;
            bool any_failed = false;
            for (const auto& device : doc.devices) {
                UpdateStatusEntry entry{
                    device.display, device.application_display, device.version, {}};
                for (const auto& m : device.status.messages) entry.messages.push_back(m.text);
                status.entries.push_back(std::move(entry));
                if (device.status.result)
                    status.success = true;
                else
                    any_failed = true;
            }
            status.execution_code = any_failed ? 1 : reboot ? 2 : 0;
        }
    }
    debug("get_updatexml_status() - End");
    return status;
}

void log_update_status(bool package_reboot, std::uint8_t execution_code,
                       const std::vector<UpdateStatusEntry>& entries) {
    debug("log_update_status() - Start");
    if (execution_code == 2) {
        log_message("The system should be restarted for the update to take effect.",
                    LogKind::PackageLog);
        log_message(package_reboot ? "Package.xml reboot specified: Yes"
                                   : "RXVExecution reboot specified: Yes",
                    LogKind::SupportLogMarked);
    } else {
        log_message("Package.xml reboot specified: No", LogKind::SupportLogMarked);
        log_message("RXVExecution reboot specified: No", LogKind::SupportLogMarked);
    }
    for (const auto& entry : entries) {
        if (!entry.device_name.empty())
            log_message("Device name : " + entry.device_name, LogKind::PackageAndSupportLogMarked);
        if (!entry.application_name.empty())
            log_message("Application name " + entry.application_name,
                        LogKind::PackageAndSupportLogMarked);
        // The package's own installer reports this, and automation reads it from the
        // package log as it stands: the text alone, its later lines still marked.
        if (!entry.messages.empty())
            log_message(entry.messages.front(), LogKind::PackageAndSupportLog);
    }
    log_update_result(execution_code);
    debug("log_update_status() - End");
}

}  // namespace quon
