#include "extractor/inside_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/logger.h"
#include "core/utility.h"
#include "extractor/temp_folder.h"
#include "pathwalk/unique_fd.h"

namespace quon {

std::string without_trailing_slashes(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

int open_folder_itself(const std::string& path) {
    // A trailing slash would have the kernel follow a link in the last place.
    return ::open(without_trailing_slashes(path).c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int list_entry_names(int folder, std::vector<std::string>& names) {
    // A listing of its own: the caller's descriptor keeps its position.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return errno;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listed);
        return error;
    }
    int result = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            result = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return result;
}

namespace {

// Set once the kernel has said it has no openat2.
std::atomic<bool> openat2_missing{false};

}  // namespace

bool FileSystemPlace::same_as(const FileSystemPlace& other) const {
    return device == other.device && (!mount || !other.mount || *mount == *other.mount);
}

int place_of(int folder, const std::string& path, FileSystemPlace& place) {
    const int flags = AT_SYMLINK_NOFOLLOW | (path.empty() ? AT_EMPTY_PATH : 0);
    struct statx sx {};
    if (::statx(folder, path.c_str(), flags, STATX_MNT_ID, &sx) == 0) {
        place.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        place.mount.reset();
        if ((sx.stx_mask & STATX_MNT_ID) != 0) place.mount = sx.stx_mnt_id;
        return 0;
    }
    if (errno != ENOSYS) return errno;
    struct stat st {};
    if (::fstatat(folder, path.c_str(), &st, flags) != 0) return errno;
    place = {std::nullopt, st.st_dev};
    return 0;
}

int open_folder_here(int folder, const std::string& name, int flags) {
    flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    pathwalk::UniqueFd opened;
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        // The kernel refuses, before it opens anything there, a name that is
        // a mount point (EXDEV) or a link (ELOOP).
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = -1;
        do {
            fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            opened.reset(static_cast<int>(fd));
        } else if (errno == ENOSYS) {
            openat2_missing.store(true, std::memory_order_relaxed);
        } else if (errno != EPERM) {
            // EPERM is no answer for opening a folder to read, but what a
            // container's filter of system calls may give for one it does
            // not know: the open below gives the folder's own answer.
            return -1;
        }
    }
    // Without openat2: the mount of what was opened, when the kernel tells
    // it, else its device alone. With it, the device still: one mount may
    // hold more than one (a subvolume).
    if (!opened.valid()) opened.reset(::openat(folder, name.c_str(), flags));
    if (!opened.valid()) return -1;
    FileSystemPlace here;
    FileSystemPlace there;
    int error = place_of(folder, "", here);
    if (error == 0) error = place_of(opened.get(), "", there);
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (!here.same_as(there)) {
        errno = EXDEV;
        return -1;
    }
    return opened.release();
}

bool is_link_at(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

void log_link_left_alone(const std::string& step, const std::string& path) {
    debug(step + " - The path " + escape_outside_text(path) +
          " is a symbolic link that the package did not make; it is left as it is");
}

bool entry_is(int folder, const std::string& name, const FileId& id) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           FileId{st.st_dev, st.st_ino} == id;
}

namespace {

// Removes the folder `name` of `folder` that make_private_folder made, when
// it is still there: a folder of the process's user's. Removing a folder
// takes nothing but an empty one, which whoever may write `folder`, and so
// could have put one there, may remove as well.
void remove_made_folder(int folder, const std::string& name) {
    const int error = errno;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid())
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    errno = error;
}

}  // namespace

int make_private_folder(int folder, std::string& name, FileId& id) {
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        name = ".quon-extract-" + new_uuid_v4();
        if (::mkdirat(folder, name.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt + 1 == kAttempts) return -1;
    }
    debug("make_private_folder() - Made the folder " + escape_outside_text(name));
    // From here on, every failure removes the folder made (remove_made_folder).
    pathwalk::UniqueFd made(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    struct stat holder {};
    if (!made.valid() || ::fstat(made.get(), &st) != 0 || ::fstat(folder, &holder) != 0) {
        remove_made_folder(folder, name);
        return -1;
    }
    std::vector<std::string> held;
    if (const int listed = list_entry_names(made.get(), held); listed != 0) {
        remove_made_folder(folder, name);
        errno = listed;
        return -1;
    }
    // A folder made in a set-group-ID folder is set-group-ID itself.
    const mode_t inherited = holder.st_mode & S_ISGID;
    // Anything else was put in its place; it is someone else's to remove.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07077 & ~inherited) != 0 || !held.empty()) {
        // One of the process's user's own that is empty can only be the one
        // made (or one just like it); removed, so that no failure leaves it.
        if (st.st_uid == ::geteuid()) remove_made_folder(folder, name);
        errno = EPERM;
        return -1;
    }
    id = {st.st_dev, st.st_ino};
    // Made with 0700 before the umask; the run needs to write it whatever that
    // is. The inherited set-group-ID bit stays, as every other tool leaves it
    // on a folder made there: what the run places gets the folder's group.
    if (::fchmod(made.get(), 0700 | (st.st_mode & inherited)) != 0) {
        const int error = errno;
        if (entry_is(folder, name, id)) ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        errno = error;
        return -1;
    }
    return made.release();
}

FolderDescent::~FolderDescent() {
    if (current_ >= 0) ::close(current_);
}

int FolderDescent::start(int top, std::string path) {
    top_ = top;
    path_ = std::move(path);
    levels_.assign(1, Level{});
    struct stat st {};
    if (::fstat(top, &st) != 0) return errno;
    levels_.back().id = {st.st_dev, st.st_ino};
    return list_entry_names(top, levels_.back().names);
}

bool FolderDescent::next(std::string& name) {
    Level& level = levels_.back();
    if (level.next >= level.names.size()) return false;
    name = std::move(level.names[level.next++]);
    return true;
}

int FolderDescent::enter(int child, const std::string& name) {
    pathwalk::UniqueFd opened(child);
    Level level;
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) return errno;
    level.id = {st.st_dev, st.st_ino};
    if (const int error = list_entry_names(opened.get(), level.names)) return error;
    level.path_length = path_.size();
    path_ += "/" + name;
    levels_.push_back(std::move(level));
    if (current_ >= 0) ::close(current_);
    current_ = opened.release();
    return 0;
}

int FolderDescent::leave(std::string& left) {
    const Level& here = levels_.back();
    left = path_.substr(here.path_length + 1);
    const Level& above = levels_[levels_.size() - 2];
    if (levels_.size() == 2) {
        // Back at the top, which the caller holds open.
        ::close(current_);
        current_ = -1;
    } else {
        pathwalk::UniqueFd parent(::openat(current_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!parent.valid() || ::fstat(parent.get(), &st) != 0) return errno;
        if (!(FileId{st.st_dev, st.st_ino} == above.id)) return ESTALE;
        ::close(current_);
        current_ = parent.release();
    }
    path_.resize(here.path_length);
    levels_.pop_back();
    return 0;
}

namespace {

// Opens the folder `name` of `folder` for the removal to go into. Another
// file system there, mounted by an installer that left it so, is not the
// run's to empty: it stays, said as the busy mount point it is (EBUSY), the
// reason its removal would give.
int open_removed_folder(int folder, const std::string& name) {
    const int opened = open_folder_here(folder, name);
    if (opened < 0 && errno == EXDEV) errno = EBUSY;
    return opened;
}

// What a removal left, as it goes.
struct RemovalNotes {
    RemovalLeft left;
    int first_error = 0;

    void note(const std::string& path, int error) {
        if (first_error == 0) first_error = error;
        if (left.entries.size() < kRemovalLeftNamed) {
            left.entries.push_back(path + ": " + std::strerror(error));
        } else {
            ++left.more;
        }
    }
    std::size_t count() const { return left.entries.size() + left.more; }
};

// Goes down into the folder `entry` of the folder being walked. True when the
// walk went down; else what stays is noted.
bool enter(FolderDescent& walk, const std::string& entry, int unlink_error, RemovalNotes& out) {
    pathwalk::UniqueFd inner(open_removed_folder(walk.folder(), entry));
    if (!inner.valid()) {
        const int error = errno;
        if (error == ENOENT) return false;  // gone meanwhile
        // Not a folder: the unlink's own refusal is what stays.
        out.note(walk.path_of(entry), error == ENOTDIR ? unlink_error : error);
        return false;
    }
    if (const int error = walk.enter(inner.release(), entry)) {
        out.note(walk.path_of(entry), error);
        return false;
    }
    return true;
}

// Removes what is below the opened folder `top`, named `name`: files go as
// they are met, each folder once it is emptied, on the walk's way back up.
void remove_below(int top, const std::string& name, RemovalNotes& out) {
    FolderDescent walk;
    if (const int error = walk.start(top, name)) return out.note(name, error);
    // For the top and each folder the walk is in: whether something in it
    // stays, so that it stays too.
    std::vector<bool> keeps{false};
    for (std::string entry;;) {
        if (walk.next(entry)) {
            if (::unlinkat(walk.folder(), entry.c_str(), 0) == 0) continue;
            const int error = errno;
            if (error == ENOENT) continue;  // gone meanwhile
            const std::size_t noted = out.count();
            if (error == EISDIR || error == EPERM) {
                if (enter(walk, entry, error, out)) {
                    keeps.push_back(false);
                    continue;
                }
            } else {
                out.note(walk.path_of(entry), error);
            }
            if (out.count() != noted) keeps.back() = true;
            continue;
        }
        if (walk.depth() == 0) return;
        const std::string path = walk.path();
        std::string left;
        // The way back up is not known: what is still below is left.
        if (const int error = walk.leave(left)) return out.note(path, error);
        const bool kept = keeps.back();
        keeps.pop_back();
        if (kept) {
            keeps.back() = true;
            continue;
        }
        if (::unlinkat(walk.folder(), left.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        out.note(path, errno);
        keeps.back() = true;
    }
}

}  // namespace

int remove_entry_at(int folder, const std::string& name, RemovalLeft* left) {
    RemovalNotes notes;
    const auto finish = [&] {
        if (left != nullptr) *left = notes.left;
        return notes.first_error;
    };
    if (::unlinkat(folder, name.c_str(), 0) == 0) return finish();
    if (errno != EISDIR && errno != EPERM) {
        notes.left.not_there = errno == ENOENT;
        notes.note(name, errno);
        return finish();
    }
    const pathwalk::UniqueFd top(open_removed_folder(folder, name));
    if (!top.valid()) {
        notes.note(name, errno);
        return finish();
    }
    remove_below(top.get(), name, notes);
    if (notes.first_error == 0 && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
        notes.note(name, errno);
    return finish();
}

int remove_path(const std::string& path, RemovalLeft* left, std::string* leaf) {
    std::string name;
    const pathwalk::UniqueFd parent(open_folder_of(without_trailing_slashes(path), name));
    const int error = parent.valid() ? remove_entry_at(parent.get(), name, left) : errno;
    if (leaf != nullptr) *leaf = parent.valid() ? name : std::string();
    return error;
}

}  // namespace quon
