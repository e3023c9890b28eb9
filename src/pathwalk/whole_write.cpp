#include "pathwalk/whole_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quon::pathwalk {

int write_whole_or_error(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string write_file_or_cause(const std::string& path, std::string_view bytes, int flags,
                                mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, mode);
    if (fd < 0) return std::strerror(errno);
    int error = write_whole_or_error(fd, bytes);
    // A file system that reports a failed write only at the close (NFS) fails here.
    if (::close(fd) != 0 && error == 0) error = errno;
    return error == 0 ? std::string() : std::string(std::strerror(error));
}

}  // namespace quon::pathwalk
