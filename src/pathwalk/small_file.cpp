#include "pathwalk/small_file.h"

#include <unistd.h>

#include <cstdint>

#include "pathwalk/read_below.h"

namespace quon::pathwalk {

std::optional<std::string> read_and_close_small(int fd, std::size_t limit) {
    if (fd < 0) return std::nullopt;
    // One byte more than the bound tells a file that is too long.
    std::string text;
    const int error = read_at_most(fd, std::uint64_t{limit} + 1, text);
    ::close(fd);
    if (error != 0 || text.size() > limit) return std::nullopt;
    return text;
}

}  // namespace quon::pathwalk
