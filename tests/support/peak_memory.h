// How much a step adds to the process's peak memory, measured in a forked
// child: the child's peak starts at what it holds at the fork, not at the
// highest the test process ever held, so the step's own peak shows.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "support/fork_flushed.h"

namespace quon::testing {

// The growth of the peak resident size, in KiB, that `step` caused in a
// child process (whatever the step changes on disk stays; in memory, it is
// the child's); none when the child could not report it.
template <typename Step>
std::optional<long> peak_growth_kib(Step&& step) {
    int report[2];
    if (::pipe(report) != 0) return std::nullopt;
    const pid_t child = fork_flushed();
    if (child == 0) {
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        step();
        ::getrusage(RUSAGE_SELF, &after);
        const long grown = after.ru_maxrss - before.ru_maxrss;
        const bool whole = ::write(report[1], &grown, sizeof grown) == sizeof grown;
        ::_exit(whole ? 0 : 1);
    }
    ::close(report[1]);
    long grown = -1;
    const bool reported = child > 0 && ::read(report[0], &grown, sizeof grown) == sizeof grown;
    ::close(report[0]);
    int status = 0;
    const bool ended = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                       WEXITSTATUS(status) == 0;
    if (!reported || !ended) return std::nullopt;
    return grown;
}

// Sanitizers keep freed blocks aside, or shadow them: a peak tells nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPeakMemoryTells = false;
#else
inline constexpr bool kPeakMemoryTells = true;
#endif

}  // namespace quon::testing
