// Writing a whole text, across short writes and signals, for every file the
// program writes: runner and library side alike.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quon::pathwalk {

// Writes all of `bytes` to `fd`, again after a short or interrupted write.
// 0 when all went out, else the error number. A write that takes nothing
// reports no error of its own: the file system is full, and that is ENOSPC.
int write_whole_or_error(int fd, std::string_view bytes);

// Creates or truncates `path` (`mode` before the umask, `flags` added to the
// open), writes `bytes` whole and closes it. Empty when all was written and
// the file closed without an error; else the cause in words.
std::string write_file_or_cause(const std::string& path, std::string_view bytes, int flags = 0,
                                mode_t mode = 0666);

}  // namespace quon::pathwalk
