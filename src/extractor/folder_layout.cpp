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
// Deeper trees are not the package's; the bound also ends any walk that
// something placed beside the package would make endless.
constexpr int kMaxNesting = 64;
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

// One entry of l64/ copied into the folder: the first problem met, in words
// for the entry's log line; the copy goes on past it with the next entry.
class TreeCopy {
  public:
    void entry(int from, int to, const std::string& name, const std::string& from_path,
               const std::string& to_path, int nesting) {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(from_path, errno);
        } else if (S_ISLNK(st.st_mode)) {
            left_alone(from_path);
        } else if (S_ISDIR(st.st_mode)) {
            folder(from, to, name, from_path, to_path, nesting);
        } else if (S_ISREG(st.st_mode)) {
            file(from, to, name, from_path, to_path);
        } else {
            fail(from_path, ENOTSUP);
        }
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

    void folder(int from, int to, const std::string& name, const std::string& from_path,
                const std::string& to_path, int nesting) {
        if (nesting >= kMaxNesting) return fail(from_path, ELOOP);
        const UniqueFd source(::openat(from, name.c_str(), kEntryFlags | O_DIRECTORY));
        struct stat st {};
        if (!source.valid() || ::fstat(source.get(), &st) != 0) return fail(from_path, errno);
        // Made with the source's mode, or merged into the folder that is there.
        if (::mkdirat(to, name.c_str(), st.st_mode & kCopyModeBits) != 0 && errno != EEXIST)
            return fail(to_path, errno);
        const UniqueFd target(::openat(to, name.c_str(), kEntryFlags | O_DIRECTORY));
        if (!target.valid()) {
            if (is_link_at(to, name)) return left_alone(to_path);
            return fail(to_path, errno);
        }
        struct stat there {};
        if (::fstat(target.get(), &there) != 0) return fail(to_path, errno);
        if (same_file(st, there)) return;  // the folder itself: nothing to copy
        std::vector<std::string> names;
        if (const int error = list_entry_names(source.get(), names)) return fail(from_path, error);
        for (const auto& child : names) {
            if (run_ending()) return fail(from_path, kStoppedError);
            entry(source.get(), target.get(), child, from_path + "/" + child, to_path + "/" + child,
                  nesting + 1);
        }
    }

    void file(int from, int to, const std::string& name, const std::string& from_path,
              const std::string& to_path) {
        const UniqueFd source(::openat(from, name.c_str(), kEntryFlags));
        struct stat st {};
        if (!source.valid() || ::fstat(source.get(), &st) != 0) return fail(from_path, errno);
        if (!S_ISREG(st.st_mode)) return fail(from_path, ENOTSUP);
        struct stat there {};
        const bool exists = ::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) return fail(to_path, errno);
        if (exists) {
            if (S_ISLNK(there.st_mode)) return left_alone(to_path);
            if (S_ISDIR(there.st_mode)) return fail(to_path, EISDIR);
            if (!S_ISREG(there.st_mode)) return fail(to_path, EEXIST);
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
        if (!copy.valid()) return fail(to_path, errno);
        int error = copy_bytes(source.get(), copy.get());
        if (error == 0 && ::fchmod(copy.get(), st.st_mode & kCopyModeBits) != 0) error = errno;
        if (error == 0 && ::close(copy.release()) != 0) error = errno;
        if (error == 0) error = place(to, temporary, name, exists);
        if (error == 0) return;
        copy.reset();
        ::unlinkat(to, temporary.c_str(), 0);
        if (is_link_at(to, name)) return left_alone(to_path);
        fail(to_path, error);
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

// Adds the bits to the opened file or folder `fd` (unless `itself` is false),
// and for a folder to everything below it. The path of the entry an error
// came from is left in `failed_at`.
std::error_code add_bits(int fd, const std::string& path, int nesting, std::string& failed_at,
                         bool itself = true) {
    failed_at = path;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_code();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
    if (itself && ::fchmod(fd, (st.st_mode & 07777) | 0111) != 0) return errno_code();
    if (S_ISREG(st.st_mode)) return {};
    if (nesting >= kMaxNesting) return errno_code(ELOOP);
    std::vector<std::string> names;
    if (const int error = list_entry_names(fd, names)) return errno_code(error);
    for (const auto& name : names) {
        if (run_ending()) return errno_code(kStoppedError);
        const std::string entry_path = path + "/" + name;
        const UniqueFd entry(::openat(fd, name.c_str(), kEntryFlags));
        if (!entry.valid()) {
            const int error = errno;
            if (is_link_at(fd, name)) {
                log_link_left_alone(kModeStep, entry_path);
                continue;
            }
            // Gone meanwhile, or a socket: nothing to change.
            if (error == ENOENT || error == ENXIO) continue;
            failed_at = entry_path;
            return errno_code(error);
        }
        if (auto error = add_bits(entry.get(), entry_path, nesting + 1, failed_at)) return error;
    }
    return {};
}

// add_execute_bits, leaving the path of the entry an error came from in
// `failed_at`.
std::error_code execute_bits_at(const std::string& path, std::string& failed_at) {
    failed_at = path;
    const UniqueFd opened(::open(path.c_str(), kEntryFlags));
    if (opened.valid()) return add_bits(opened.get(), path, 0, failed_at);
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
    const UniqueFd sub(::openat(folder, name.c_str(), kEntryFlags | O_DIRECTORY));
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
        copy.entry(sub.get(), folder, entry, path, shown_as + "/" + entry, 0);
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

std::error_code add_execute_bits(const std::string& path) {
    std::string failed_at;
    return execute_bits_at(path, failed_at);
}

bool add_execute_permission(int folder, const std::string& shown_as, std::string* why) {
    // The folder keeps its own mode: a folder only root may enter stays so.
    return report_execute_bits(
        [&](std::string& failed_at) { return add_bits(folder, shown_as, 0, failed_at, false); },
        why);
}

bool add_execute_permission(const std::string& folder) {
    return report_execute_bits(
        [&](std::string& failed_at) { return execute_bits_at(folder, failed_at); }, nullptr);
}

}  // namespace quon
