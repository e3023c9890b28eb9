// Reading one of the program's own small files (a lock, a record, a /proc
// entry) whole, with a bound: a file planted or grown past what the program
// ever writes is not read at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quon::pathwalk {

// The whole content of the file open on `fd` (which is closed), read from
// where it stands; nullopt when `fd` is negative, a read fails or the file
// holds more than `limit` bytes.
std::optional<std::string> read_and_close_small(int fd, std::size_t limit);

}  // namespace quon::pathwalk
