#include "extractor/inside_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/logger.h"
#include "core/utility.h"
#include "extractor/temp_folder.h"
#include "pathwalk/list_folder.h"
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
    return pathwalk::list_entries(folder, names);
}

int open_folder_here(int folder, const std::string& name, int flags) {
    return pathwalk::open_here(folder, name, flags | O_DIRECTORY);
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

int remove_held_folder(int parent, const std::string& name, int folder, RemovalLeft* left) {
    RemovalNotes notes;
    remove_below(folder, name, notes);
    struct stat st {};
    if (notes.first_error == 0 && parent >= 0) {
        if (::fstat(folder, &st) != 0) {
            notes.note(name, errno);
        } else if (!entry_is(parent, name, {st.st_dev, st.st_ino})) {
            // Something mounted on it (as its removal would say, EBUSY), or
            // renamed away or replaced (ESTALE): the folder stays.
            const bool mounted = pathwalk::on_mount_of_folder(parent, name) == EXDEV;
            notes.note(name, mounted ? EBUSY : ESTALE);
        } else if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
            notes.note(name, errno);
        }
    }
    if (left != nullptr) *left = notes.left;
    return notes.first_error;
}

int remove_path(const std::string& path, RemovalLeft* left, std::string* leaf) {
    std::string name;
    const pathwalk::UniqueFd parent(open_folder_of(without_trailing_slashes(path), name));
    const int error = parent.valid() ? remove_entry_at(parent.get(), name, left) : errno;
    if (leaf != nullptr) *leaf = parent.valid() ? name : std::string();
    return error;
}

}  // namespace quon
