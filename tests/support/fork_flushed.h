// fork(2) for tests and their helper programs, with the output buffers of the
// process flushed first. A forked child holds a copy of whatever the parent
// had buffered but not yet written (gtest's "Running main() from ..." line,
// say, which sits in the buffer whenever standard output is a file or a
// pipe); a child that writes through those buffers, or ends through exit(),
// would write it again into wherever its own output leads (a captured
// console, a report), so that a test's outcome would depend on how the
// binary's output was redirected.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace quon::testing {

// Writes out what the standard streams and every C stream hold.
inline void flush_output_buffers() {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
}

inline pid_t fork_flushed() {
    flush_output_buffers();
    return ::fork();
}

}  // namespace quon::testing
