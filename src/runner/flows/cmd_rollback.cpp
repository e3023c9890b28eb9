#include "runner/flows/cmd_rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "actions/cmd_execute.h"
#include "core/logger.h"
#include "core/run_stop.h"
#include "core/utility.h"
#include "documents/package_descriptor.h"
#include "documents/pieconfig.h"
#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "extractor/temp_folder.h"
#include "extractor/tree_copy.h"
#include "libside/library_side.h"
#include "pathwalk/extraction_folder.h"
#include "pathwalk/write_document.h"

namespace quon {
namespace {

constexpr const char* kRollbackList = "UpdRollBack.lst";
constexpr const char* kRollbackProgram = "UpdRollBack";
// The rollback program may reflash a whole device; it gets most of a day.
constexpr std::uint64_t kRollbackTimeoutSeconds = 60000;

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

// Writes the list and runs the program; the list's failure is logged here,
// and one with a cause (not an empty list) said on the console too: the
// rollback the package asks for is not done. The program's result; 0 when
// the list could not be written.
ResultCode write_list_and_run(const SelfExtractableController& controller, bool log_list) {
    const std::string& folder = controller.extraction_dir;
    std::string why;
    if (write_rollback_list(folder, controller.payload_files, &why) != 0) {
        debug("UpdRollBack through framework: UpdRollBack.lst file could not be created.");
        if (!why.empty()) {
            const std::string text = why + "; the framework rollback was not run";
            QLOG(LogKind::PackageAndSupportLog, text);
            print_line(text);
        }
        return rc::Success;
    }
    if (log_list) {
        debug("UpdRollBack through framework: containt of lst file : " +
              quoted_list(controller.payload_files));
    }
    return run_upd_rollback(folder);
}

}  // namespace

int write_rollback_list(const std::string& folder, std::vector<std::string> names,
                        std::string* why) {
    if (names.empty()) return 1;
    const std::string path = folder + "/" + kRollbackList;
    // The rollback program must see every name: a list that was not
    // written whole counts as not created. Whatever an installer left under
    // the list's name is replaced, never written through (a link, a FIFO, a
    // file bound there is refused).
    std::string text;
    for (const auto& name : names) text += "./" + name + "\n";
    pathwalk::WriteFailure failed = pathwalk::WriteFailure::None;
    const std::string cause = pathwalk::write_document_named(path, text, 0666, &failed);
    if (cause.empty()) return 0;
    if (failed == pathwalk::WriteFailure::Writing)
        debug(std::string("Error writing to ") + kRollbackList + " file: " + cause);
    else
        debug(std::string("Error creating file ") + kRollbackList);
    if (why != nullptr) *why = "The rollback list " + path + " could not be written: " + cause;
    return 1;
}

ResultCode run_upd_rollback(const std::string& folder, bool* started) {
    const CmdExecResult run =
        run_cmd_with_timeout(kRollbackProgram, folder, kRollbackTimeoutSeconds);
    if (started != nullptr) *started = run.ran;
    // Refused as what stood at its name (a link, a FIFO, a folder) or not
    // started at all: said, as an installer's start failure is.
    if (run.code == CMD_EXEC_START_FAILED && !run.start_error.empty())
        QLOG(LogKind::PackageAndSupportLog, std::string("The rollback program ") +
                                                kRollbackProgram +
                                                " could not be started: " + run.start_error);
    if (run.code != CMD_EXEC_COMPLETED) {
        debug("UpdRollBack through framework: Command Failed. Return Code:  " +
              std::to_string(run.code));
        return 12;
    }
    if (run.exited_normally() && run.exit_code() == 0) {
        debug("UpdRollBack through framework: Sucessful with exit code: 0");
        return rc::Success;
    }
    debug("UpdRollBack through framework: Command Failed with exit Code:  12");
    return 12;
}

namespace {

// K17 and later: the installer configuration alone decides.
bool k17_rule_requires_rollback(const std::string& folder) {
    const char* not_needed =
        "UpdRollBack through framework: K17 Redfish UpdRollBack is not supported, framework "
        "need not rollback.";
    if (path_does_not_exist(join_path(folder, "PIEConfig.xml"))) {
        debug(not_needed);
        return false;
    }
    bool required = false;
    if (const std::optional<PIEConfig> config = parse_pieconfig_xml(folder)) {
        debug("Parsing PIEConfig.xml Success");
        required = config->RedfishRollbackRequired;
    } else {
        debug("Parsing PIEConfig.xml Failed with error ()");
    }
    if (!required) {
        debug(not_needed);
        return false;
    }
    debug(
        "UpdRollBack through framework: K17 Redfish UpdRollBack is supported, framework need "
        "to "
        "do rollback.");
    return true;
}

// Before K17: network and Fibre Channel packages whose wrapper supports a
// rollback that the installer has not attempted itself.
bool pre_k17_rule_requires_rollback(const std::string& folder) {
    if (!path_does_not_exist(join_path(folder, "rollback_attempt.txt"))) {
        debug(
            "UpdRollBack through framework: UpdRollBack done by IE module, framework need not "
            "rollback.");
        return false;
    }
    const std::string descriptor = join_path(folder, "package.xml");
    if (path_does_not_exist(descriptor)) {
        debug("UpdRollBack through Framework:  Package.xml is absent.");
        return false;
    }
    const auto package = load_package_xml(to_utf8_lossy(descriptor));
    if (!package) {
        debug("UpdRollBack through Framework: isRollbackSupported(): XML parsing error.");
        return false;
    }
    const std::string& category = package->lu_category.value;
    const bool network_module = category == "Fibre Channel" || category == "Network";
    if (!network_module) {
        debug(
            "UpdRollBack through Framework:  Module is NOT-NIC, hence framework not attempting "
            "rollback.");
        return false;
    }
    if (!package->fmp_wrapper_information.update_rollback) {
        debug(
            "UpdRollBack through Framework:  Rollback is not supported, hence not needed by "
            "framework.");
        return false;
    }
    debug(
        "UpdRollBack through framework: Module is NIC and rollback supported but not attempted "
        "by IE.");
    return true;
}

}  // namespace

bool rollback_through_framework(const SelfExtractableController& controller) {
    const std::string& folder = controller.extraction_dir;
    const int held = pathwalk::extraction_folder();
    struct stat st {};
    if (::fstatat(held, "updaterollback", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // What did not come up fails the rollback program, which says so.
        if (const std::string copy = correct_dir_structure(held, folder, "updaterollback");
            !copy.empty())
            debug("UpdRollBack through framework: updaterollback/ not copied whole: " + copy);
    }

    // Once the run is ending the controller is no longer asked: the
    // generation is the one the run learnt earlier, or not known.
    const ServerGeneration generation = library_side().get_is_system_k17_or_higher();
    ResultCode ran = rc::Success;
    switch (generation) {
        case ServerGeneration::K17OrLater:
            if (k17_rule_requires_rollback(folder)) ran = write_list_and_run(controller, false);
            break;
        case ServerGeneration::EarlierThanK17:
            if (pre_k17_rule_requires_rollback(folder)) ran = write_list_and_run(controller, true);
            break;
        case ServerGeneration::NotKnown: {
            // Which rule applies is not known: a rollback that either asks
            // for may be due, and is left undone (no program starts now).
            const bool k17 = k17_rule_requires_rollback(folder);
            const bool pre_k17 = pre_k17_rule_requires_rollback(folder);
            // Without payload files there is nothing to roll back.
            if ((!k17 && !pre_k17) || controller.payload_files.empty()) return false;
            debug("UpdRollBack through framework: the run is ending, the rollback is not run.");
            return true;
        }
    }
    // A stop that came meanwhile ended the program short of its end, or kept
    // it from starting.
    if (ran == rc::Success || !installers_stopped()) return false;
    debug("UpdRollBack through framework: the run is ending, the rollback was not completed.");
    return true;
}

namespace {

constexpr const char* kMoveStep = "move_payload_dir()";

// The entry `name` of the payload, as messages name it.
std::string payload_path(const std::string& folder_path, const std::string& name) {
    return folder_path + "/payload/" + name;
}

}  // namespace

int PayloadAside::set_aside(int folder, const std::string& folder_path, std::string& why) {
    top_ = folder;
    top_path_ = folder_path;
    const std::string shown = escape_outside_text(folder_path + "/payload");
    // Opened before it is moved: neither a link nor a mount point is taken
    // for the payload.
    pathwalk::UniqueFd opened(open_folder_here(folder, "payload"));
    if (!opened.valid()) {
        const int error = errno;
        struct stat st {};
        const bool there = ::fstatat(folder, "payload", &st, AT_SYMLINK_NOFOLLOW) == 0;
        // A folder that cannot be looked into is no folder without a payload.
        const int look_error = there ? 0 : errno;
        if (look_error != 0 && look_error != ENOENT) {
            why = shown + ": " + std::strerror(look_error);
            return look_error;
        }
        if (there && S_ISLNK(st.st_mode)) {
            log_link_left_alone(kMoveStep, folder_path + "/payload");
            why = shown + ": it is " + file_kind(st.st_mode);
            return ELOOP;
        }
        if (!there || !S_ISDIR(st.st_mode)) return ENOENT;
        why = shown + ": " + std::strerror(error);
        return error;
    }
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) {
        const int error = errno;
        why = shown + ": " + std::strerror(error);
        return error;
    }
    for (int attempt = 0;; ++attempt) {
        name_ = ".quon-payload-" + new_uuid_v4();
        if (::renameat2(folder, "payload", folder, name_.c_str(), RENAME_NOREPLACE) == 0) break;
        const int error = errno;
        if (error == EEXIST && attempt < 5) continue;
        name_.clear();
        why = shown + ": " + std::strerror(error);
        return error;
    }
    // Moved meanwhile by something the run did not start: not the one opened.
    if (!entry_is(folder, name_, FileId{st.st_dev, st.st_ino})) {
        put_back();
        why = shown + ": " + std::strerror(ESTALE);
        return ESTALE;
    }
    opened_ = std::move(opened);
    return 0;
}

std::string PayloadAside::copy_entries() {
    std::vector<std::string> names;
    if (const int error = list_entry_names(opened_.get(), names)) {
        debug("copy_dir - failed");
        return escape_outside_text(top_path_ + "/payload") + ": " + std::strerror(error);
    }
    for (const auto& name : names) {
        // A run told to end stops at the next entry (the copy at its next block).
        if (run_ending()) {
            debug("copy_dir - stopped: the run is ending");
            return kRunEnding;
        }
        const std::string path = payload_path(top_path_, name);
        const std::string target = top_path_ + "/" + name;
        struct stat st {};
        if (::fstatat(opened_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            debug("copy_dir - file format issue");
            return escape_outside_text(path) + ": " + std::strerror(error);
        }
        const std::string cause = copy_entry(opened_.get(), top_, name, path, target, "copy_dir()");
        if (!cause.empty()) {
            debug("copy_dir() - Copy file from " + escape_outside_text(path) + " to " +
                  escape_outside_text(target) + " failed.");
            debug(cause);
            // A copy a stop cut short is no fault of the files: said as what it is.
            return run_ending() ? std::string(kRunEnding) : cause;
        }
    }
    return {};
}

void PayloadAside::put_back() {
    if (name_.empty()) return;
    if (::renameat2(top_, name_.c_str(), top_, "payload", RENAME_NOREPLACE) == 0) {
        name_.clear();
        return;
    }
    // The copy of an entry "payload" of the payload stands there now: the
    // rest of the payload joins it, as it stays after the copy.
    const pathwalk::UniqueFd there(open_folder_here(top_, "payload"));
    std::vector<std::string> names;
    if (there.valid() && opened_.valid() && list_entry_names(opened_.get(), names) == 0) {
        for (const auto& name : names) {
            const std::string cause =
                copy_entry(opened_.get(), there.get(), name, payload_path(top_path_, name),
                           payload_path(top_path_, name), "copy_dir()");
            if (!cause.empty()) debug("copy_dir() - " + cause);
        }
    }
    if (const int removed = remove_entry_at(top_, name_); removed != 0 && removed != ENOENT)
        debug("copy_dir() - Remove dir " + escape_outside_text(top_path_ + "/payload") +
              " Failed. Error code is:" + std::strerror(removed));
    name_.clear();
}

ResultCode PayloadAside::move_entries(std::string* why) {
    const std::string folder_path = escape_outside_text(top_path_);
    std::vector<std::string> names;
    bool failed = false;
    const auto fail = [&](const std::string& text) {
        if (why != nullptr && !failed) *why = text;
        failed = true;
    };
    if (const int error = list_entry_names(opened_.get(), names))
        fail(escape_outside_text(top_path_ + "/payload") + ": " + std::strerror(error));
    for (const auto& name : names) {
        if (run_ending()) {
            debug("move_payload_dir() - Stopped: the run is ending");
            fail(kRunEnding);
            break;
        }
        // Names are the package's bytes, UTF-8 or not: moved as they are,
        // escaped where they are said.
        const std::string path = payload_path(top_path_, name);
        const std::string shown = escape_outside_text(path);
        const std::string destination = top_path_ + "/" + name;
        struct stat st {};
        if (::fstatat(opened_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            debug("move_payload_dir() - The path " + shown + " is not a file type.");
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            debug("move_payload_dir() - Moving " + shown);
            std::string error;
            if (::renameat(opened_.get(), name.c_str(), top_, name.c_str()) != 0) {
                // Not renameable (a folder of that name already there, or
                // something mounted on it): copied over, then removed.
                error = std::strerror(errno);
                const std::string cause =
                    copy_entry(opened_.get(), top_, name, path, destination, kMoveStep);
                if (!cause.empty()) {
                    error = run_ending() ? std::string(kRunEnding) : cause;
                } else if (const int removed = remove_entry_at(opened_.get(), name);
                           removed != 0 && removed != ENOENT) {
                    error = std::strerror(removed);
                } else {
                    error.clear();
                }
            }
            if (!error.empty()) {
                debug("move_payload_dir() - Move subdir from " + shown + " to " + folder_path +
                      " failed. Error code is:" + error);
                fail(shown + ": " + error);
                break;
            }
            continue;
        }
        // Only what the package holds is moved: what an installer left in
        // its place is named.
        std::string error;
        if (!S_ISREG(st.st_mode)) {
            if (S_ISLNK(st.st_mode)) log_link_left_alone(kMoveStep, path);
            error = "it is " + file_kind(st.st_mode);
        } else if (::renameat(opened_.get(), name.c_str(), top_, name.c_str()) != 0) {
            error = std::strerror(errno);
        }
        if (!error.empty()) {
            debug("move_payload_dir() - Move file from " + shown + " to " +
                  escape_outside_text(destination) + " failed. Error code is:" + error);
            fail(shown + ": " + error);
        }
    }
    opened_.reset();
    if (const int removed = remove_entry_at(top_, name_); removed != 0 && removed != ENOENT) {
        debug("move_payload_dir() - Remove dir " + escape_outside_text(top_path_ + "/payload") +
              " Failed. Error code is:" + std::strerror(removed));
    }
    name_.clear();
    debug("move_payload_dir() - End");
    if (failed) {
        debug("Moving the contents of the payload directory failed.");
        return rc::Failure;
    }
    return rc::Success;
}

}  // namespace quon
