/*
 * Calls write() repeatedly, from the first unwritten byte, until the whole text is out.
 */
#include "redfish/write_whole.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quon::redfish {

bool WriteWhole(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of nothing ends the loop here, or it could spin forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quon::redfish
