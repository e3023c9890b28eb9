#include "extractor/folder_layout.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "core/logger.h"
#include "core/run_stop.h"
#include "core/utility.h"
#include "extractor/inside_folder.h"
#include "extractor/temp_folder.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {

using quon::pathwalk::UniqueFd;

constexpr const char* kCopyStep = "correct_dir_structure()";
constexpr const char* kModeStep = "add_execute_permission()";
// An entry is opened as what it is: never through a link, and neither a pipe
// nor a terminal may hold the walk up.
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr std::size_t kCopyBlock = 64u << 10;
// A copy made by root carries no set-user-ID, set-group-ID or sticky bit,
// as the extraction gives none.
constexpr mode_t kCopyModeBits = 0777;
// What a walk that stopped because the run is ending gives: it looks for the
// stop after every block and every entry, as the extraction does.
constexpr int kStoppedError = ECANCELED;

std::error_code errno_code(int error = errno) {
    return std::error_code(error, std::generic_category());
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A path for messages, made only when one is said: a walk of a deep tree
// must not build the path of every entry it meets.
using PathOf = std::function<std::string()>;

// One entry of l64/ copied into the folder: the first problem met, in words
// for the entry's log line; the copy goes on past it with the next entry.
class TreeCopy {
  public:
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
    void left_alone(const std::string& path) {
        log_link_left_alone(kCopyStep, path);
        if (error_.empty()) error_ = escape_outside_text(path) + ": a symbolic link, left as it is";
    }

    // The entry `name` of `from`: a file is copied into `to`, a link or a
    // problem noted; true for a folder, which the caller copies.
    bool copy_unless_folder(int from, int to, const std::string& name, const PathOf& from_path,
                            const PathOf& to_path) {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(from_path(), errno);
        } else if (S_ISLNK(st.st_mode)) {
            left_alone(from_path());
        } else if (S_ISDIR(st.st_mode)) {
            return true;
        } else if (S_ISREG(st.st_mode)) {
            file(from, to, name, from_path, to_path);
        } else {
            fail(from_path(), ENOTSUP);
        }
        return false;
    }

    // Opens the folder `name` of `from` and the folder of that name in `to`,
    // made with the source's mode or merged into the one that is there. False
    // when there is nothing to copy into it: a problem (noted), such as
    // either on another file system or mount (an installer may have left a
    // mount there), or the folder itself.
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
            if (is_link_at(to, name)) {
                left_alone(to_path());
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
        const UniqueFd source(::openat(from, name.c_str(), kEntryFlags));
        struct stat st {};
        if (!source.valid() || ::fstat(source.get(), &st) != 0) return fail(from_path(), errno);
        if (!S_ISREG(st.st_mode)) return fail(from_path(), ENOTSUP);
        struct stat there {};
        const bool exists = ::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) return fail(to_path(), errno);
        if (exists) {
            if (S_ISLNK(there.st_mode)) return left_alone(to_path());
            if (S_ISDIR(there.st_mode)) return fail(to_path(), EISDIR);
            if (!S_ISREG(there.st_mode)) return fail(to_path(), EEXIST);
            if (same_file(st, there)) return;  // the file itself
        }
        // Written under a fresh name and renamed into place: a file that is
        // there is replaced, never written into, and nothing half-copied
        // ever stands at the name.
        std::string temporary;
        UniqueFd copy;
        for (int attempt = 0; attempt < 5 && !copy.valid(); ++attempt) {
            temporary = ".quon-copy-" + new_uuid_v4();
            copy.reset(::openat(to, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!copy.valid() && errno != EEXIST) break;
        }
        if (!copy.valid()) return fail(to_path(), errno);
        int error = copy_bytes(source.get(), copy.get());
        if (error == 0 && ::fchmod(copy.get(), st.st_mode & kCopyModeBits) != 0) error = errno;
        if (error == 0 && ::close(copy.release()) != 0) error = errno;
        if (error == 0) error = place(to, temporary, name, exists);
        if (error == 0) return;
        copy.reset();
        ::unlinkat(to, temporary.c_str(), 0);
        if (is_link_at(to, name)) return left_alone(to_path());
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
        std::vector<char> buffer(kCopyBlock);
        for (;;) {
            const ssize_t got = ::read(from, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno;
            if (got == 0) return 0;
            if (!write_whole(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
                return errno;
            if (run_ending()) return kStoppedError;
        }
    }

    std::string error_;
};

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

// add_bits for the folder at `path`. A link there is left as it is, and
// nothing there is nothing to change.
std::error_code execute_bits_at(const std::string& path, std::string& failed_at) {
    failed_at = path;
    const UniqueFd opened(::open(path.c_str(), kEntryFlags));
    if (opened.valid()) return add_bits(opened.get(), path, failed_at);
    const int error = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        log_link_left_alone(kModeStep, path);
        return {};
    }
    if (error == ENOENT || error == ENXIO) return {};
    return errno_code(error);
}

bool report_execute_bits(const std::function<std::error_code(std::string&)>& add,
                         std::string* why) {
    debug("add_execute_permission() - Begin");
    bool failed = false;
    std::string failed_at;
    if (auto err = add(failed_at)) {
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
        TreeCopy copy;
        copy.entry(sub.get(), folder, entry, path, shown_as + "/" + entry);
        if (copy.error().empty()) {
            debug("correct_dir_structure() - Copying of file from " + shown + " to " + destination +
                  " success");
        } else {
            debug("correct_dir_structure() - copying of file from " + shown + " to " + destination +
                  " failed. Error code is:" + copy.error());
            if (first_failure.empty()) first_failure = copy.error();
        }
    }
    debug("correct_dir_structure() - End");
    return first_failure;
}

std::string correct_dir_structure(const std::string& folder, const std::string& name) {
    const UniqueFd opened(open_folder_itself(folder));
    const int open_error = opened.valid() ? 0 : errno;
    // A folder that cannot be opened has no sub-folder to read: logged so.
    std::string failure = correct_dir_structure(opened.get(), folder, name);
    if (open_error != 0) failure = escape_outside_text(folder) + ": " + std::strerror(open_error);
    return failure;
}

bool add_execute_permission(int folder, const std::string& shown_as, std::string* why) {
    // The folder keeps its own mode: a folder only root may enter stays so.
    return report_execute_bits(
        [&](std::string& failed_at) { return add_bits(folder, shown_as, failed_at); }, why);
}

bool add_execute_permission(const std::string& folder) {
    // The folder keeps its own mode here too: the update's extraction folder
    // stays one only root may enter, and its installers run from it as root.
    return report_execute_bits(
        [&](std::string& failed_at) { return execute_bits_at(folder, failed_at); }, nullptr);
}

}  // namespace quon
