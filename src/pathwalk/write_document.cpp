#include "pathwalk/write_document.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pathwalk/extraction_folder.h"
#include "pathwalk/read_below.h"
#include "pathwalk/same_mount.h"
#include "pathwalk/unique_fd.h"
#include "pathwalk/whole_write.h"

namespace quon::pathwalk {
namespace {

// A hidden name beside `name` that nothing there has: 64 random bits.
std::string fresh_name(const std::string& name) {
    static unsigned long long count = 0;
    unsigned long long bits = 0;
    // Without the kernel's generator, the process and a count: O_EXCL refuses
    // a name taken all the same.
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = (static_cast<unsigned long long>(::getpid()) << 32) + ++count;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", bits);
    return "." + name + "." + suffix;
}

}  // namespace

int open_fresh_beside(int folder, const std::string& name, mode_t mode, std::string& made) {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 5; ++attempt) {
        made = fresh_name(name);
        fd = ::openat(folder, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
        if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
    return fd;
}

int write_and_rename_over(int folder, int fd, const std::string& aside, const std::string& name,
                          std::string_view bytes, WriteFailure* failed) {
    WriteFailure ignored = WriteFailure::None;
    WriteFailure& where = failed != nullptr ? *failed : ignored;
    int error = write_whole_or_error(fd, bytes);
    // A file system that reports a failed write only at the close (NFS) fails here.
    if (::close(fd) != 0 && error == 0) error = errno;
    where = error != 0 ? WriteFailure::Writing : WriteFailure::None;
    if (error == 0 && ::renameat(folder, aside.c_str(), folder, name.c_str()) != 0) {
        error = errno;
        where = WriteFailure::Making;
    }
    if (error != 0) ::unlinkat(folder, aside.c_str(), 0);
    return error;
}

std::string write_document(int folder, const std::string& name, std::string_view bytes, mode_t mode,
                           WriteFailure* failed) {
    WriteFailure ignored = WriteFailure::None;
    WriteFailure& where = failed != nullptr ? *failed : ignored;
    where = WriteFailure::Making;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::strerror(EINVAL);
    std::string aside;
    const int fd = open_fresh_beside(folder, name, mode, aside);
    if (fd < 0) return std::strerror(errno);
    const int error = write_and_rename_over(folder, fd, aside, name, bytes, &where);
    return error == 0 ? std::string() : std::strerror(error);
}

std::string write_document_named(const std::string& path, std::string_view bytes, mode_t mode,
                                 WriteFailure* failed) {
    UniqueFd opened;
    std::string leaf;
    NotOpened why;
    const int at = holder_named(path, leaf, opened, why);
    if (at != -1) return write_document(at, leaf, bytes, mode, failed);
    if (failed != nullptr) *failed = WriteFailure::Making;
    return why.text();
}

namespace {

// What stood at a log's name and is replaced, in words; empty for a plain file.
std::string replaced_kind(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return file_kind(st.st_mode);
    if (st.st_nlink > 1)
        return "a hard link of a file with " + std::to_string(st.st_nlink) + " names";
    return {};
}

// The regular file of one name at `leaf`, opened to append when it is still
// the file looked at; -1 otherwise.
int open_to_append(int at, const std::string& leaf, const struct stat& looked) {
    // Without blocking: what stands there may have changed since it was looked at.
    UniqueFd fd(open_here(at, leaf, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_dev != looked.st_dev || st.st_ino != looked.st_ino)
        return -1;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

}  // namespace

OpenedLog open_log_named(const std::string& path, mode_t mode,
                         const std::function<bool(const struct stat&)>& keep) {
    OpenedLog log;
    UniqueFd opened;
    std::string leaf;
    NotOpened why;
    const int at = holder_named(path, leaf, opened, why);
    if (at == -1) {
        log.cause = why.text();
        return log;
    }
    if (leaf.empty() || leaf == "." || leaf == "..") {
        log.cause = "it is " + file_kind(S_IFDIR);
        return log;
    }
    struct stat st {};
    const bool stands = ::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (stands && S_ISDIR(st.st_mode)) {
        log.cause = "it is " + file_kind(st.st_mode);
        return log;
    }
    if (stands && S_ISREG(st.st_mode) && st.st_nlink == 1 && keep && keep(st)) {
        log.fd = open_to_append(at, leaf, st);
        if (log.fd >= 0) return log;
    }
    std::string made;
    UniqueFd fd(open_fresh_beside(at, leaf, mode, made));
    if (!fd.valid()) {
        log.cause = std::strerror(errno);
        return log;
    }
    // A mount at the name refuses the rename (EBUSY), and the log is not made.
    if (::renameat(at, made.c_str(), at, leaf.c_str()) != 0) {
        log.cause = std::strerror(errno);
        ::unlinkat(at, made.c_str(), 0);
        return log;
    }
    if (stands) log.replaced = replaced_kind(st);
    log.fd = fd.release();
    return log;
}

int remove_named(const std::string& path) {
    UniqueFd opened;
    std::string leaf;
    NotOpened why;
    const int at = holder_named(path, leaf, opened, why);
    if (at == -1) return why.error != 0 ? why.error : EINVAL;
    return ::unlinkat(at, leaf.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace quon::pathwalk
