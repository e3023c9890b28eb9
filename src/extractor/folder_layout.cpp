#include "extractor/folder_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/logger.h"
#include "core/run_stop.h"
#include "core/utility.h"
#include "extractor/inside_folder.h"
#include "extractor/temp_folder.h"
#include "extractor/tree_copy.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {

using quon::pathwalk::UniqueFd;

constexpr const char* kCopyStep = "correct_dir_structure()";
constexpr const char* kModeStep = "add_execute_permission()";
// An entry is opened as what it is: never through a link, and neither a pipe
// nor a terminal may hold the walk up.
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// What a walk that stopped because the run is ending gives: it looks for the
// stop after every block and every entry, as the extraction does.
constexpr int kStoppedError = ECANCELED;

std::error_code errno_code(int error = errno) {
    return std::error_code(error, std::generic_category());
}

// Adds the bits to everything below the opened folder `fd`, however deep
// (FolderDescent), leaving the folder's own mode as it is; anything else is
// left alone. The path of the entry an error came from is left in `failed_at`.
std::error_code add_bits(int fd, const std::string& path, std::string& failed_at) {
    failed_at = path;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_code();
    if (!S_ISDIR(st.st_mode)) return {};
    FolderDescent walk;
    if (const int error = walk.start(fd, path)) return errno_code(error);
    for (std::string name;;) {
        if (!walk.next(name)) {
            if (walk.depth() == 0) return {};
            std::string left;
            if (const int error = walk.leave(left)) {
                failed_at = walk.path();
                return errno_code(error);
            }
            continue;
        }
        if (run_ending()) {
            failed_at = walk.path();
            return errno_code(kStoppedError);
        }
        UniqueFd entry(::openat(walk.folder(), name.c_str(), kEntryFlags));
        if (!entry.valid()) {
            const int error = errno;
            if (is_link_at(walk.folder(), name)) {
                log_link_left_alone(kModeStep, walk.path_of(name));
                continue;
            }
            // Gone meanwhile, or a socket: nothing to change.
            if (error == ENOENT || error == ENXIO) continue;
            failed_at = walk.path_of(name);
            return errno_code(error);
        }
        struct stat found {};
        if (::fstat(entry.get(), &found) != 0) {
            failed_at = walk.path_of(name);
            return errno_code();
        }
        if (!S_ISREG(found.st_mode) && !S_ISDIR(found.st_mode)) continue;
        if (::fchmod(entry.get(), (found.st_mode & 07777) | 0111) != 0) {
            failed_at = walk.path_of(name);
            return errno_code();
        }
        if (S_ISDIR(found.st_mode)) {
            if (const int error = walk.enter(entry.release(), name)) {
                failed_at = walk.path_of(name);
                return errno_code(error);
            }
        }
    }
}

}  // namespace

std::string correct_dir_structure(int folder, const std::string& shown_as,
                                  const std::string& name) {
    debug("correct_dir_structure() - Begin");
    std::string first_failure;
    const std::string subdir = shown_as + "/" + name;
    const UniqueFd sub(open_folder_here(folder, name, kEntryFlags));
    const int open_error = sub.valid() ? 0 : errno;
    std::vector<std::string> names;
    debug("correct_dir_structure() - Inside the subdir: " + escape_outside_text(subdir));
    if (open_error != 0 && is_link_at(folder, name)) log_link_left_alone(kCopyStep, subdir);
    const int list_error = open_error != 0 ? open_error : list_entry_names(sub.get(), names);
    if (list_error != 0) {
        debug("correct_dir_structure() - Failed to read the subdir content");
        debug("correct_dir_structure() - End");
        // A package without the sub-folder has nothing to copy.
        if (list_error == ENOENT) return {};
        return escape_outside_text(subdir) + ": " + std::strerror(list_error);
    }
    debug("correct_dir_structure() - Extraction Path is: " + escape_outside_text(shown_as));
    const std::string destination = escape_outside_text(shown_as + "/");
    for (const auto& entry : names) {
        const std::string path = subdir + "/" + entry;
        if (run_ending()) {
            debug("correct_dir_structure() - Stopped: the run is ending");
            if (first_failure.empty())
                first_failure = escape_outside_text(path) + ": " + std::strerror(kStoppedError);
            break;
        }
        const std::string shown = escape_outside_text(is_valid_utf8(path) ? path : "");
        struct stat st {};
        if (::fstatat(sub.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            debug("correct_dir_structure() - The path " + shown + " is not a file type.");
            if (first_failure.empty())
                first_failure = escape_outside_text(path) + ": " + std::strerror(error);
            continue;
        }
        const std::string copy_error =
            copy_entry(sub.get(), folder, entry, path, shown_as + "/" + entry, kCopyStep);
        if (copy_error.empty()) {
            debug("correct_dir_structure() - Copying of file from " + shown + " to " + destination +
                  " success");
        } else {
            debug("correct_dir_structure() - copying of file from " + shown + " to " + destination +
                  " failed. Error code is:" + copy_error);
            if (first_failure.empty()) first_failure = copy_error;
        }
    }
    debug("correct_dir_structure() - End");
    return first_failure;
}

bool add_execute_permission(int folder, const std::string& shown_as, std::string* why) {
    debug("add_execute_permission() - Begin");
    bool failed = false;
    std::string failed_at;
    // The folder keeps its own mode: a folder only root may enter stays so.
    if (auto err = add_bits(folder, shown_as, failed_at)) {
        debug("add_execute_permission() - Failed to set permissions: " + err.message());
        if (why != nullptr) *why = escape_outside_text(failed_at) + ": " + err.message();
        failed = true;
    } else {
        debug(
            "add_execute_permission() - Successfully changed the permission of the extraction "
            "folder");
    }
    debug("add_execute_permission() - End");
    return failed;
}

}  // namespace quon
