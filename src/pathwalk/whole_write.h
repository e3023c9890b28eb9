// Writing a whole text, across short writes and signals, for every file the
// program writes: runner and library side alike.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace quon::pathwalk {

// Writes all of `bytes` to `fd`, again after a short or interrupted write.
// 0 when all went out, else the error number. A write that takes nothing
// reports no error of its own: the file system is full, and that is ENOSPC.
int write_whole_or_error(int fd, std::string_view bytes);

}  // namespace quon::pathwalk
