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
    int error = write_whole_or_error(fd, bytes);
    // A file system that reports a failed write only at the close (NFS) fails here.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) where = WriteFailure::Writing;
    if (error == 0 && ::renameat(folder, aside.c_str(), folder, name.c_str()) != 0) error = errno;
    if (error == 0) {
        where = WriteFailure::None;
        return {};
    }
    ::unlinkat(folder, aside.c_str(), 0);
    return std::strerror(error);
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

int remove_named(const std::string& path) {
    UniqueFd opened;
    std::string leaf;
    NotOpened why;
    const int at = holder_named(path, leaf, opened, why);
    if (at == -1) return why.error != 0 ? why.error : EINVAL;
    return ::unlinkat(at, leaf.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace quon::pathwalk
