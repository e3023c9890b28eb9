#include "runner/flows/update_rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "actions/execute_action.h"
#include "core/logger.h"
#include "core/utility.h"
#include "extractor/folder_layout.h"
#include "extractor/package_hashes.h"
#include "extractor/temp_folder.h"
#include "libside/library_side.h"
#include "pathwalk/extraction_folder.h"
#include "runner/flows/cmd_rollback.h"
#include "runner/flows/controller_steps.h"
#include "runner/flows/termination_signals.h"

namespace quon {
namespace {

constexpr const char* kMarkerFile = "qafdebuglog";

// Chooses the extraction folder: a new one in a release build, the working
// directory in a debug build. 0, or the folder-creation code.
ResultCode pre_temp_folder_check(SelfExtractableController& controller) {
    debug("pre_temp_folder_check() - Begin");
    ResultCode status = rc::Success;
    if (is_release_build()) {
        debug("pre_temp_folder_check() - In release mode");
        auto [code, path] = compuate_space_and_extract();
        if (code != rc::Success) {
            debug("pre_temp_folder_check() - Failed to create temp directory " + path);
            status = code;
        } else {
            debug("pre_temp_folder_check() - Temp location is: " + path);
            controller.extraction_dir = path;
            debug(path);
            log_message(path, LogKind::SupportLogMarked);
        }
    } else {
        debug("pre_temp_folder_check() - In debug mode, skipping the space check");
        controller.extraction_dir = get_current_dir();
        debug("pre_temp_folder_check() - Extraction path is: " + controller.extraction_dir);
        // Held as the extraction folder is (never removed).
        pathwalk::hold_extraction_folder(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                         controller.extraction_dir);
    }
    debug("pre_temp_folder_check() - End with status: " + std::to_string(status));
    return status;
}

// False, said, when the copy of `subfolder` into the folder failed: the
// rollback program or what it needs may be missing or cut.
bool make_runnable(const std::string& folder, const std::string& subfolder) {
    const int held = pathwalk::extraction_folder();
    if (const std::string copy = correct_dir_structure(held, folder, subfolder); !copy.empty()) {
        const std::string text =
            "The copy of " + subfolder + "/ into the extraction folder failed: " + copy;
        QLOG(LogKind::PackageAndSupportLog, text);
        print_line(text);
        return false;
    }
    debug(add_execute_permission(held, folder)
              ? "factory_update_rollback() - Failed to add the execution permission"
              : "factory_update_rollback() - Execution permission successfully added.");
    return true;
}

ResultCode factory_update_rollback(SelfExtractableController& controller) {
    const ServerGeneration generation = library_side().get_is_system_k17_or_higher();
    if (generation == ServerGeneration::NotKnown) {
        // How to place the payload is not known; the run is ending anyway.
        debug("factory_update_rollback() - The run is ending: no rollback is run");
        return rc::Failure;
    }
    const bool copy = generation == ServerGeneration::EarlierThanK17;
    const ResultCode placed = move_payload_dir(controller, copy);
    debug("Doing Rollback using VRAS API");
    if (placed != rc::Success) return rc::Failure;

    const std::string& folder = controller.extraction_dir;
    create_file_in_dir(folder, kMarkerFile);
    debug("factory_update_rollback() - System type is linux. Correcting the Dir structure");
    struct stat st {};
    const bool rollback_folder =
        ::fstatat(pathwalk::extraction_folder(), "updaterollback", &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool runnable = make_runnable(folder, "l64") &&
                          (!rollback_folder || make_runnable(folder, "updaterollback"));

    ResultCode result = rc::Success;
    std::string list_failure;
    const bool listed =
        runnable && write_rollback_list(folder, controller.payload_files, &list_failure) == 0;
    if (!runnable) {
        result = 12;
        set_temp_logs_only_on_failure(false);
    } else if (controller.payload_files.empty()) {
        debug("UpdRollBack through framework: Payload File Not Found");
        result = 11;
    } else if (!listed) {
        // The program would run over a list it cannot trust.
        debug("UpdRollBack through framework: UpdRollBack.lst file could not be created.");
        if (!list_failure.empty()) print_line(list_failure);
        result = 12;
        set_temp_logs_only_on_failure(false);
    } else {
        bool started = false;
        if (run_upd_rollback(folder, &started) != rc::Success) {
            result = 12;
            set_temp_logs_only_on_failure(false);
        }
        // Done or cut short, the rollback happened as far as it went: its code
        // stands, whatever signal came meanwhile or comes now.
        if (started) note_rollback_outcome_known();
    }
    // Gone already (a program that cleans its folder): the run ends as failed,
    // but through its shut-down, which releases the lock and removes the folder.
    if (!delete_file_in_dir(folder, kMarkerFile)) result = rc::Failure;
    return result;
}

}  // namespace

ResultCode get_is_update_rollback(SelfExtractableController& controller) {
    // handle_upd_rollback_cmd
    controller = parse_package_xml();
    debug("Entering UpdateRollback");
    auto done = [&](ResultCode code) {
        debug("handle_cmd_args() - get_is_update_rollback code: " + std::to_string(code));
        return code;
    };
    if (!controller.package_xml_failure.empty()) {
        // Whether the package rolls back is in its descriptor: unknown here.
        QLOG(LogKind::PackageAndSupportLogMarked, controller.package_xml_failure);
        print_line(controller.package_xml_failure);
        return done(rc::Failure);
    }
    if (!controller.package.fmp_wrapper_information.update_rollback) {
        log_message("Rollback is not supported for this device", LogKind::PackageAndDebugLog);
        return done(rc::Success);
    }
    log_message("Rollback is supported for this device and /urb option is provided.",
                LogKind::PackageAndDebugLog);

    // Nothing is run from any other folder than a fresh, complete one.
    if (const ResultCode status = pre_temp_folder_check(controller); status != rc::Success) {
        return done(rc::Failure);
    }
    const std::string& folder = controller.extraction_dir;
    const ResultCode extracted = extract(folder);
    set_temp_dir_path(folder);  // main removes the folder at exit
    if (extracted != rc::Success) return done(rc::Failure);
    if (::fchdir(pathwalk::extraction_folder()) != 0) debug("Failed to set current dir");

    log_message("Validating PM data", LogKind::PackageAndDebugLog);
    // branding_type() reads the record under its lock and releases it: the
    // permission check takes the same lock.
    if (library_side().branding_type() != SEBrandType::SEBTDefault) {
        debug("handle_upd_rollback_cmd() - check for IDM update permissions");
        if (validate_pm_data() == rc::UpdatesNotAllowed) {
            debug("handle_upd_rollback_cmd() - validate pm data failed!!!");
            debug("handle_upd_rollback_cmd() - End");
            return done(rc::Failure);
        }
    }

    const ResultCode result = factory_update_rollback(controller);
    debug("Leaving UpdateRollback");
    cleanup_n_exit(controller, result);
    return done(result);
}

}  // namespace quon
