// What the installer runner's tests share: waiting for the numbers scripts
// write, a scratch extraction folder, a run on a terminal of its own, and
// looks at a process's state.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "actions/testing_hooks.h"
#include "actions_test_util.h"
#include "support/child_process.h"
#include "support/fork_flushed.h"

namespace quon::cmd_test {

using actions_test::read_file;
using actions_test::TempDir;
using actions_test::TestLogs;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline pid_t read_pid(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        const std::string text = read_file(path);
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// As read_pid, for a process that a loaded machine may take long to start.
inline pid_t await_pid(const std::string& path) {
    for (int look = 0; look < 30; ++look)
        if (const pid_t pid = read_pid(path); pid > 0) return pid;
    return -1;
}

class ActionsCmdExecute : public ::testing::Test {
  protected:
    void SetUp() override {
        // Orphaned grandchildren come back to this process, so a test can see
        // how they ended.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    TestLogs logs;
    TempDir dir;
};

// Runs `body` in a child process that leads a session of its own on a
// pseudo-terminal, its controlling terminal and standard input, as a shell's
// foreground job has one; returns the child's exit code (-1: it did not exit,
// or it was still running at `cap_seconds`, a fail-safe against a body that
// would hang, and was killed with its group).
template <typename Body>
int in_a_terminal_session(Body body, int cap_seconds = 240) {
    const pid_t child = ::quon::testing::fork_flushed();
    if (child < 0) return -1;
    if (child == 0) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(100);
        if (::setsid() < 0) ::_exit(101);
        const int slave = ::open(::ptsname(master), O_RDWR);  // the controlling terminal
        if (slave < 0 || ::dup2(slave, STDIN_FILENO) < 0) ::_exit(102);
        testing::reset_installer_stop_for_testing();
        ::_exit(body());
    }
    int status = 0;
    if (!::quon::testing::wait_capped(child, cap_seconds, status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True once process `pid` has ended (gone, or a zombie).
inline bool ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 &&
           (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// Opens the FIFO `path` for writing and writes a line, releasing a reader
// blocked on it; false when no reader was there.
inline bool release(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, "go\n", 3);
    ::close(fd);
    return n == 3;
}

// The one-letter state of process `pid` in /proc/PID/stat; '?' when gone.
inline char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 ? stat[close + 2] : '?';
}

}  // namespace quon::cmd_test
