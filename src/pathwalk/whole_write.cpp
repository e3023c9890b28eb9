/*
 * Loops over write, shrinking the view by what each call took, until it is empty.
 */
#include "pathwalk/whole_write.h"

#include <unistd.h>

#include <cerrno>

namespace quon::pathwalk {

int write_whole_or_error(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        // A partial write of 3 of 10 bytes drops those 3, and the next call sends the remaining 7.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace quon::pathwalk
