#include "pathwalk/small_file.h"

#include <unistd.h>

#include <cerrno>

namespace quon::pathwalk {

std::optional<std::string> read_and_close_small(int fd, std::size_t limit) {
    if (fd < 0) return std::nullopt;
    // One byte more than the bound tells a file that is too long.
    std::string buffer(limit + 1, '\0');
    std::size_t used = 0;
    bool ok = true;
    while (used < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok || used > limit) return std::nullopt;
    buffer.resize(used);
    return buffer;
}

}  // namespace quon::pathwalk
