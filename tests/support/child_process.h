// Child processes of a test: a body run in a forked child that reports back
// through a pipe (for what must not outlive the child: signal handlers, a
// stop, a network namespace, exit handlers), and a program's standard output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/fork_flushed.h"

namespace quon::testing {

// How a child ended and what it reported.
struct ChildReport {
    bool ran = false;   // the pipe, the fork and the wait all worked
    int status = 0;     // as waitpid gives it
    std::string text;   // everything written to the report descriptor
    bool hung = false;  // still running at the cap of run_in_child_capped
};

// Everything `fd` gives until its end, then closes it.
inline std::string read_to_end(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Runs `body` in a forked child, handing it the write end of the report pipe;
// the child ends with status 0 when `body` returns, unless `body` ends it
// first. The report is read until every holder of the write end is gone (exit
// handlers and the child's own children included), then the child is waited
// for.
inline ChildReport run_in_child_capped(const std::function<void(int report)>& body,
                                       int cap_seconds);
inline ChildReport run_in_child(const std::function<void(int report)>& body) {
    return run_in_child_capped(body, -1);
}

// run_in_child for a body that must not block: the child's report is waited
// for until the child ends (the pipe's end), with `cap_seconds` (none when
// negative) only as a fail-safe against a body that hangs, whose child is
// then killed (`hung`).
inline ChildReport run_in_child_capped(const std::function<void(int report)>& body,
                                       int cap_seconds) {
    ChildReport result;
    int report[2];
    if (::pipe(report) != 0) return result;
    const pid_t child = ::quon::testing::fork_flushed();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return result;
    }
    if (child == 0) {
        ::close(report[0]);
        body(report[1]);
        ::_exit(0);
    }
    ::close(report[1]);
    char buffer[512];
    for (;;) {
        pollfd look{report[0], POLLIN, 0};
        const int ready = ::poll(&look, 1, cap_seconds < 0 ? -1 : cap_seconds * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.hung = true;
            ::kill(child, SIGKILL);
            break;
        }
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    result.ran = ::waitpid(child, &result.status, 0) == child && !result.hung;
    return result;
}

// Waits for the child `pid` to end, with `cap_seconds` only as a fail-safe
// against a wait that would never end: the child (and its process group,
// when it leads one) is then killed and reaped, and false returned. `status`
// as waitpid gives it.
inline bool wait_capped(pid_t pid, int cap_seconds, int& status) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    if (pidfd >= 0) {
        pollfd look{pidfd, POLLIN, 0};
        int ready;
        while ((ready = ::poll(&look, 1, cap_seconds * 1000)) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        if (ready == 0) {
            ended = false;
            if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ended;
}

// Writes `text` to a child's report descriptor.
inline void write_report(int report, const std::string& text) {
    [[maybe_unused]] const ssize_t n = ::write(report, text.data(), text.size());
}

// What a program printed on its standard output (its standard input and error
// are /dev/null); empty when it did not end with status 0.
inline std::string program_output(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::quon::testing::fork_flushed();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    const std::string text = read_to_end(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {};
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

}  // namespace quon::testing
