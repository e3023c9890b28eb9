#include "extractor/tree_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/run_stop.h"
#include "core/utility.h"
#include "extractor/inside_folder.h"
#include "pathwalk/same_mount.h"
#include "pathwalk/unique_fd.h"
#include "pathwalk/write_document.h"

namespace quon {
namespace {

using quon::pathwalk::UniqueFd;

// An entry is opened as what it is: never through a link, and neither a pipe
// nor a terminal may hold the copy up.
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A copy made by root carries no set-user-ID, set-group-ID or sticky bit,
// as the extraction gives none.
constexpr mode_t kCopyModeBits = 0777;
// What a copy that stopped because the run is ending gives.
constexpr int kStoppedError = ECANCELED;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A path for messages, made only when one is said: a walk of a deep tree
// must not build the path of every entry it meets.
using PathOf = std::function<std::string()>;

class TreeCopy {
  public:
    explicit TreeCopy(const char* step) : step_(step) {}

    void entry(int from, int to, const std::string& name, const std::string& from_path,
               const std::string& to_path) {
        if (copy_unless_folder(
                from, to, name, [&] { return from_path; }, [&] { return to_path; }))
            folder(from, to, name, from_path, to_path);
    }
    const std::string& error() const { return error_; }

  private:
    void fail(const std::string& path, int error) {
        if (error_.empty()) error_ = escape_outside_text(path) + ": " + std::strerror(error);
    }
    // What stands there is not what the copy takes or replaces: named, never
    // opened.
    void refuse(const std::string& path, mode_t mode) {
        if (S_ISLNK(mode)) log_link_left_alone(step_, path);
        if (error_.empty()) error_ = escape_outside_text(path) + ": it is " + file_kind(mode);
    }

    // The entry `name` of `from`: a file is copied into `to`, anything else
    // but a folder refused; true for a folder, which the caller copies.
    bool copy_unless_folder(int from, int to, const std::string& name, const PathOf& from_path,
                            const PathOf& to_path) {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(from_path(), errno);
        } else if (S_ISDIR(st.st_mode)) {
            return true;
        } else if (S_ISREG(st.st_mode)) {
            file(from, to, name, from_path, to_path);
        } else {
            refuse(from_path(), st.st_mode);
        }
        return false;
    }

    // Opens the folder `name` of `from` and the folder of that name in `to`,
    // made with the source's mode or merged into the one that is there. False
    // when there is nothing to copy into it: a problem (noted), such as
    // either on another mount (an installer may have left a mount there), a
    // link or a file at the target's name, or the folder itself.
    bool open_pair(int from, int to, const std::string& name, const PathOf& from_path,
                   const PathOf& to_path, UniqueFd& source, UniqueFd& target, FileId& target_id) {
        source.reset(open_folder_here(from, name, kEntryFlags));
        struct stat st {};
        if (!source.valid() || ::fstat(source.get(), &st) != 0) {
            fail(from_path(), errno);
            return false;
        }
        const bool made = ::mkdirat(to, name.c_str(), st.st_mode & kCopyModeBits) == 0;
        if (!made && errno != EEXIST) {
            fail(to_path(), errno);
            return false;
        }
        target.reset(open_folder_here(to, name, kEntryFlags));
        if (!target.valid()) {
            const int error = errno;
            struct stat there {};
            if (::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(there.st_mode)) {
                refuse(to_path(), there.st_mode);
            } else {
                fail(to_path(), error);
            }
            return false;
        }
        struct stat there {};
        if (::fstat(target.get(), &there) != 0) {
            fail(to_path(), errno);
            return false;
        }
        // A folder made here gets the source's bits whatever the umask; one
        // made in a set-group-ID folder keeps that bit, as every folder made
        // there has. A folder that was there keeps its own.
        if (made &&
            ::fchmod(target.get(), (st.st_mode & kCopyModeBits) | (there.st_mode & S_ISGID)) != 0) {
            fail(to_path(), errno);
            return false;
        }
        target_id = {there.st_dev, there.st_ino};
        return !same_file(st, there);  // the folder itself: nothing to copy
    }

    // Copies the folder and all below it, however deep: the walk goes down
    // the source (FolderDescent) and the copy in step with it.
    void folder(int from, int to, const std::string& name, const std::string& from_path,
                const std::string& to_path) {
        UniqueFd source, target;
        FileId target_id;
        if (!open_pair(
                from, to, name, [&] { return from_path; }, [&] { return to_path; }, source, target,
                target_id))
            return;
        FolderDescent walk;
        if (const int error = walk.start(source.get(), from_path)) return fail(from_path, error);
        // The copies of the folders the walk came down from, nearest last.
        std::vector<FileId> above;
        const auto copy_path = [&] { return to_path + walk.path().substr(from_path.size()); };
        for (std::string child;;) {
            if (!walk.next(child)) {
                if (walk.depth() == 0) return;
                std::string left;
                if (const int error = walk.leave(left)) return fail(walk.path(), error);
                UniqueFd parent(::openat(target.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                struct stat st {};
                if (!parent.valid() || ::fstat(parent.get(), &st) != 0)
                    return fail(copy_path(), errno);
                if (!(FileId{st.st_dev, st.st_ino} == above.back()))
                    return fail(copy_path(), ESTALE);
                // Back in the folder above: the next sibling's ".." is checked
                // against it, not against the folder just left.
                target = std::move(parent);
                target_id = above.back();
                above.pop_back();
                continue;
            }
            if (run_ending()) return fail(walk.path(), kStoppedError);
            const PathOf child_from = [&] { return walk.path_of(child); };
            const PathOf child_to = [&] { return copy_path() + "/" + child; };
            if (!copy_unless_folder(walk.folder(), target.get(), child, child_from, child_to))
                continue;
            UniqueFd inner_source, inner_target;
            FileId inner_id;
            if (!open_pair(walk.folder(), target.get(), child, child_from, child_to, inner_source,
                           inner_target, inner_id))
                continue;
            if (const int error = walk.enter(inner_source.release(), child)) {
                fail(child_from(), error);
                continue;
            }
            above.push_back(target_id);
            target = std::move(inner_target);
            target_id = inner_id;
        }
    }

    void file(int from, int to, const std::string& name, const PathOf& from_path,
              const PathOf& to_path) {
        // A file mounted on the package's file is not the package's (EXDEV).
        const UniqueFd source(pathwalk::open_here(from, name, kEntryFlags));
        struct stat st {};
        if (!source.valid() || ::fstat(source.get(), &st) != 0) return fail(from_path(), errno);
        // Replaced meanwhile: opened (not as a FIFO's reader that waits), not read.
        if (!S_ISREG(st.st_mode)) return refuse(from_path(), st.st_mode);
        struct stat there {};
        const bool exists = ::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) return fail(to_path(), errno);
        if (exists) {
            if (S_ISDIR(there.st_mode)) return fail(to_path(), EISDIR);
            if (!S_ISREG(there.st_mode)) return refuse(to_path(), there.st_mode);
            if (const int error = pathwalk::on_mount_of_folder(to, name))
                return fail(to_path(), error);
            if (same_file(st, there)) return;  // the file itself
        }
        // Written under a fresh name and renamed into place: a file that is
        // there is replaced, never written into, and nothing half-copied
        // ever stands at the name.
        std::string temporary;
        UniqueFd copy(pathwalk::open_fresh_beside(to, name, 0600, temporary));
        if (!copy.valid()) return fail(to_path(), errno);
        int error = copy_bytes(source.get(), copy.get());
        if (error == 0 && ::fchmod(copy.get(), st.st_mode & kCopyModeBits) != 0) error = errno;
        if (error == 0 && ::close(copy.release()) != 0) error = errno;
        if (error == 0) error = place(to, temporary, name, exists);
        if (error == 0) return;
        copy.reset();
        ::unlinkat(to, temporary.c_str(), 0);
        struct stat now {};
        if (::fstatat(to, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode))
            return refuse(to_path(), now.st_mode);
        fail(to_path(), error);
    }

    // Renames the copy to `name`: over the file there when `replace`, else
    // only while the name is still free, so that what came there meanwhile
    // is not replaced. 0, or the system's error number.
    static int place(int to, const std::string& temporary, const std::string& name, bool replace) {
        if (!replace) {
            if (::renameat2(to, temporary.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0)
                return 0;
            // A file system without it (NFS): the name was free a moment ago.
            if (errno != EINVAL && errno != ENOSYS) return errno;
        }
        return ::renameat(to, temporary.c_str(), to, name.c_str()) == 0 ? 0 : errno;
    }

    // 0, or the error number of the read or write that failed.
    static int copy_bytes(int from, int to) {
        int error = 0;
        const bool read =
            for_each_file_block(from, std::numeric_limits<std::uint64_t>::max(),
                                [&](const char* data, std::size_t size) {
                                    if (!write_whole(to, std::string_view(data, size))) {
                                        error = errno;
                                    } else if (run_ending()) {
                                        error = kStoppedError;
                                    }
                                    return error == 0;
                                });
        return read ? error : errno;
    }

    const char* step_;
    std::string error_;
};

}  // namespace

std::string copy_entry(int from, int to, const std::string& name, const std::string& from_path,
                       const std::string& to_path, const char* step) {
    TreeCopy copy(step);
    copy.entry(from, to, name, from_path, to_path);
    return copy.error();
}

}  // namespace quon
