#include "extractor/dir_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "core/utility.h"
#include "extractor/inside_folder.h"
#include "pathwalk/folder_walk.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {

using quon::pathwalk::UniqueFd;

bool failed(DirFailure& out, std::string reason, int error) {
    out.reason = std::move(reason);
    errno = error;
    return false;
}

// The system's error for `path` (errno unless given), said as the console and
// the logs say it: "<path>: <system's reason>".
bool system_failure(DirFailure& out, const std::string& path, int error = errno) {
    return failed(out, path + ": " + std::strerror(error), error);
}

bool refuse_aloud(DirFailure& out, std::string message, int error) {
    print_line(message);
    out.printed = true;
    return failed(out, std::move(message), error);
}

// True when the folder `path` names can be opened: by the folder walk, links
// followed only where root alone could have placed them, or, for a path the
// user named, as the kernel resolves it.
bool opens_as_folder(const std::string& path, bool as_named, DirFailure& out) {
    if (as_named) {
        const UniqueFd folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid()) return true;
        return system_failure(out, path);
    }
    pathwalk::WalkFailure walk;
    const UniqueFd folder(pathwalk::open_folder(path, &walk));
    if (folder.valid()) return true;
    out.refused = walk.link_refused;
    return failed(out, pathwalk::describe(walk), walk.error);
}

// The folder holding the last component of a path the user named, which is
// left in `leaf`: the folder walk for a path the user named, each folder
// made with `mode` when missing. -1 with errno set otherwise, and the folder
// that failed named in `out`; EISDIR for a path without a last component.
int make_parents_as_named(const std::string& path, std::string& leaf, mode_t mode,
                          DirFailure& out) {
    pathwalk::WalkFailure walk;
    const int parent = pathwalk::make_parent_folders_as_named(path, leaf, mode, &walk);
    if (parent < 0) failed(out, pathwalk::describe(walk), walk.error);
    return parent;
}

// The last component is a symbolic link: refused, by what it leads to, unless
// it is a log folder that root alone could have linked elsewhere. The folders
// the program makes, and the extract command's folder, are never links.
bool linked_leaf_usable(const std::string& path, int parent, const std::string& leaf, DirMode mode,
                        DirFailure& out) {
    if (mode == DirMode::LogDirectory) {
        DirFailure walked;
        if (opens_as_folder(path, false, walked)) return true;
    }
    struct stat target {};
    if (::fstatat(parent, leaf.c_str(), &target, 0) == 0) {
        if (S_ISREG(target.st_mode))
            return refuse_aloud(out, "File already exists: " + path, EEXIST);
        if (S_ISDIR(target.st_mode))
            return refuse_aloud(out, "Security risk; directory is a symbolic link: " + path, ELOOP);
    }
    // A link that leads nowhere (or to a device) is in the way of the folder.
    return system_failure(out, path, EEXIST);
}

}  // namespace

mode_t create_dir_mode(std::uint8_t index) {
    switch (index) {
        case 1:
            return 01755;
        case 2:
            return 0755;
        default:
            // The extraction folder holds the package's programs: owner only.
            return 0700;
    }
}

bool create_dir_secure(const std::string& path, std::uint8_t index, DirFailure* failure,
                       int (*made)[2]) {
    constexpr mode_t kParentMode = 0755;
    DirFailure local;
    DirFailure& out = failure != nullptr ? *failure : local;
    out = DirFailure{};
    if (path.empty()) return failed(out, std::strerror(ENOENT), ENOENT);
    const DirMode mode{index};
    // The extract command's folder is where the user chose: the links on the
    // way are the user's to follow.
    const bool as_named = mode == DirMode::ExtractCommand;
    const std::string trimmed = without_trailing_slashes(path);
    // Every folder on the way is opened from the one before it, never by
    // name from the root, and missing ones are made in the folder just
    // opened; for the program's own folders a symbolic link among them is
    // followed only where root alone could have placed it.
    std::string leaf;
    pathwalk::WalkFailure walk;
    UniqueFd parent(as_named ? make_parents_as_named(trimmed, leaf, kParentMode, out)
                             : pathwalk::make_parent_folders(trimmed, leaf, kParentMode, &walk));
    // "/", "." or "..": a folder that exists or not, never made here.
    if (leaf.empty() || leaf == "." || leaf == "..") return opens_as_folder(trimmed, as_named, out);
    if (!parent.valid()) {
        if (as_named) return false;  // the reason is in `out` already
        out.refused = walk.link_refused;
        return failed(out, pathwalk::describe(walk), walk.error);
    }
    struct stat st {};
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return system_failure(out, trimmed);
        if (::mkdirat(parent.get(), leaf.c_str(), create_dir_mode(index)) != 0)
            return system_failure(out, trimmed);
        if (made == nullptr) return true;
        // Opened once, just made; taken only as the folder of the process's
        // user it was made as.
        UniqueFd folder(
            ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return system_failure(out, trimmed);
        if (st.st_uid != ::geteuid()) return system_failure(out, trimmed, EPERM);
        (*made)[0] = parent.release();
        (*made)[1] = folder.release();
        return true;
    }
    // A folder that must be made here was there already.
    if (made != nullptr) return system_failure(out, trimmed, EEXIST);
    if (S_ISDIR(st.st_mode)) return true;
    if (S_ISREG(st.st_mode)) return refuse_aloud(out, "File already exists: " + path, EEXIST);
    if (S_ISLNK(st.st_mode)) return linked_leaf_usable(path, parent.get(), leaf, mode, out);
    // A device or a pipe is in the way of the folder.
    return system_failure(out, trimmed, EEXIST);
}

int open_extract_folder(const std::string& path, NamedFolder& found, DirFailure* failure) {
    constexpr mode_t kParentMode = 0755;
    constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    DirFailure local;
    DirFailure& out = failure != nullptr ? *failure : local;
    out = DirFailure{};
    found = NamedFolder::Existing;
    if (path.empty()) {
        failed(out, std::strerror(ENOENT), ENOENT);
        return -1;
    }
    const std::string trimmed = without_trailing_slashes(path);
    std::string leaf;
    const UniqueFd parent(make_parents_as_named(trimmed, leaf, kParentMode, out));
    if (leaf.empty() || leaf == "." || leaf == "..") {
        // "/", "." or "..": a folder that is there or not, never made here.
        const int folder = ::open(trimmed.c_str(), kFolderFlags & ~O_NOFOLLOW);
        if (folder < 0) system_failure(out, trimmed);
        return folder;
    }
    if (!parent.valid()) return -1;  // the reason is in `out` already
    // Twice at most: a folder made by someone else at the same moment is
    // looked at once more, as any folder that is there.
    for (int look = 0; look < 2; ++look) {
        struct stat st {};
        if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) break;
            if (::mkdirat(parent.get(), leaf.c_str(),
                          create_dir_mode(static_cast<std::uint8_t>(DirMode::ExtractCommand))) !=
                0) {
                if (errno == EEXIST) continue;
                break;
            }
            found = NamedFolder::Made;
            st.st_mode = S_IFDIR;
        }
        if (S_ISDIR(st.st_mode)) {
            const int folder = ::openat(parent.get(), leaf.c_str(), kFolderFlags);
            if (folder < 0) break;
            return folder;
        }
        if (S_ISREG(st.st_mode)) {
            refuse_aloud(out, "File already exists: " + path, EEXIST);
            return -1;
        }
        struct stat target {};
        if (S_ISLNK(st.st_mode) && ::fstatat(parent.get(), leaf.c_str(), &target, 0) == 0) {
            if (S_ISDIR(target.st_mode)) {
                found = NamedFolder::LinkToFolder;
                failed(out, trimmed + ": " + std::strerror(ELOOP), ELOOP);
                return -1;
            }
            if (S_ISREG(target.st_mode)) {
                refuse_aloud(out, "File already exists: " + path, EEXIST);
                return -1;
            }
        }
        // A link that leads nowhere, a device or a pipe is in the way.
        errno = EEXIST;
        break;
    }
    system_failure(out, trimmed);
    return -1;
}

bool is_dir_empty(int folder) {
    std::vector<std::string> names;
    return list_entry_names(folder, names) == 0 && names.empty();
}

}  // namespace quon
