#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "actions/cmd_execute.h"
#include "actions/testing_hooks.h"
#include "core/installer_group.h"
#include "core/logger.h"
#include "core/utility.h"
#include "pathwalk/unique_fd.h"

extern char** environ;

namespace quon {
namespace {

using quon::pathwalk::UniqueFd;

std::atomic<bool> g_ignore_sigint{false};
std::atomic<bool> g_gets_terminal{false};
std::atomic<bool> g_stopped{false};
// Written by stop_installers(), polled by the waiting call: the read end turns
// readable for good once the run is ending.
std::atomic<int> g_stop_read{-1};
std::atomic<int> g_stop_write{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used from a signal handler");
std::atomic<bool> g_no_pidfd_for_testing{false};
// The process group of an installer that was handed the terminal, until the
// terminal is back with this run (or has gone elsewhere); 0 for none.
std::atomic<pid_t> g_handed_group{0};

// Makes this run's group the terminal's foreground again when the group it
// handed the terminal to holds it; any other foreground (the user's shell
// with this run in the background, another job) is job control's, left
// alone: a read of the terminal then stops the run as it stops any
// background job, until the shell gives it the terminal. Empty, or why the
// terminal could not be taken back.
std::string take_terminal_from_handed_group() {
    const pid_t handed = g_handed_group.load();
    if (handed <= 0) return {};
    const pid_t own = ::getpgrp();
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    if (foreground != handed || own <= 0) {
        // Back already, or gone to a group this run did not hand it to.
        g_handed_group.store(0);
        return {};
    }
    // This run's group is in the background now: setting the foreground
    // needs SIGTTOU blocked.
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    const int r = ::tcsetpgrp(STDIN_FILENO, own);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (r == 0) {
        g_handed_group.store(0);
        return {};
    }
    return "the terminal cannot be taken back from process group " + std::to_string(foreground) +
           ": " + std::strerror(error);
}

// A process descriptor through the system call itself: the C library's
// wrapper lacks C++ linkage guards in some versions. Kernels before 5.3 have
// none; the child is then supervised by asking for its end at short intervals.
int open_pidfd(pid_t pid) {
    if (g_no_pidfd_for_testing.load()) return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// How often the end of a child without a process descriptor is asked for.
constexpr int kReapTickMs = 20;

// After the child has ended, its pipes are read for at most this long: a
// grandchild that keeps them open must not hold up the run.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(1000);

// Decodes one UTF-8 sequence at `pos`. Returns its length and sets `cp`, or
// returns the length of the maximal invalid subpart (at least 1) and sets cp to -1.
std::size_t decode_utf8(std::string_view s, std::size_t pos, long& cp) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    cp = -1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    long value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (pos + i >= s.size()) return i;
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char min = (i == 1) ? lo : 0x80;
        const unsigned char max = (i == 1) ? hi : 0xBF;
        if (b < min || b > max) return i;
        value = (value << 6) | (b & 0x3F);
    }
    cp = value;
    return len;
}

bool is_unicode_white_space(long cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

using Clock = std::chrono::steady_clock;

int poll_timeout_ms(Clock::time_point now, Clock::time_point deadline) {
    if (deadline <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// One output stream of the child: its first `limit` bytes, and a count of
// the rest.
struct KeptOutput {
    std::size_t limit = 0;
    std::string bytes;
    std::uint64_t dropped = 0;
};

// Reads what is available; returns false at end of file or on an error.
bool read_some(int fd, KeptOutput& into) {
    std::array<char, 65536> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            const std::size_t keep = std::min(got, into.limit - into.bytes.size());
            // Grown by doubling, but never past the bound.
            const std::size_t needed = into.bytes.size() + keep;
            if (needed > into.bytes.capacity())
                into.bytes.reserve(
                    std::min(into.limit, std::max(needed, 2 * into.bytes.capacity())));
            into.bytes.append(buf.data(), keep);
            into.dropped += got - keep;
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

CmdExecResult start_failure(const std::string& reason) {
    QLOG(LogKind::DebugLog, "Failed to create process. Error : " + reason);
    CmdExecResult result;
    result.code = CMD_EXEC_START_FAILED;
    result.start_error = reason;
    return result;
}

}  // namespace

bool CmdExecResult::exited_normally() const { return WIFEXITED(exit_status); }

int CmdExecResult::exit_code() const { return exited_normally() ? WEXITSTATUS(exit_status) : 1; }

std::string CmdExecResult::status_text() const { return wait_status_text(exit_status); }

std::string CmdExecResult::stdout_log_text() const {
    // Cut on the bytes as the child wrote them, so that the count is of those.
    const std::string_view shown = textfile::logged_prefix(stdout_bytes);
    std::string text = to_utf8_lossy(shown);
    const std::uint64_t left_out = stdout_bytes.size() - shown.size() + stdout_dropped;
    if (left_out > 0)
        text +=
            "\n[" + std::to_string(left_out) + " more bytes of the installer's output left out]";
    return text;
}

void set_installer_sigint_ignored(bool ignored) { g_ignore_sigint.store(ignored); }

void set_installer_gets_terminal(bool gets_terminal) { g_gets_terminal.store(gets_terminal); }

std::string hold_terminal() { return take_terminal_from_handed_group(); }

void prepare_installer_stop() {
    if (g_stop_read.load() >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_stop_write.store(fds[1]);
    g_stop_read.store(fds[0]);
}

void stop_installers() {
    g_stopped.store(true);
    const int fd = g_stop_write.load();
    if (fd >= 0) {
        const char byte = 1;
        ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe is readable already
        (void)ignored;
    }
}

bool installers_stopped() { return g_stopped.load(); }

int installer_stop_descriptor() { return g_stop_read.load(); }

bool installer_sigint_ignored() { return g_ignore_sigint.load(); }

namespace testing {
void set_process_descriptors_unavailable_for_testing(bool unavailable) {
    g_no_pidfd_for_testing.store(unavailable);
}

void reset_installer_stop_for_testing() {
    for (std::atomic<int>* end : {&g_stop_read, &g_stop_write}) {
        const int fd = end->exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    g_stopped.store(false);
}
}  // namespace testing

std::vector<std::string> split_command_words(std::string_view command) {
    std::vector<std::string> words;
    std::string current;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < command.size()) {
        long cp = -1;
        const std::size_t len = decode_utf8(command, pos, cp);
        if (cp >= 0 && is_unicode_white_space(cp)) {
            if (in_word) words.push_back(std::move(current));
            current.clear();
            in_word = false;
        } else {
            current.append(command.substr(pos, len));
            in_word = true;
        }
        pos += len;
    }
    if (in_word) words.push_back(std::move(current));
    return words;
}

bool is_name_inside_folder(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        std::string text = "signal: " + std::to_string(sig);
        if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
        return text;
    }
    return "unknown wait status: " + std::to_string(status);
}

namespace {

// Starts `program` with `args` (argv[0] included) in `working_dir`, with the
// runner's environment (LD_LIBRARY_PATH="." for a package installer), and
// waits for it at most `timeout_seconds`.
CmdExecResult spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                             const std::string& working_dir, bool installer_environment,
                             std::uint64_t timeout_seconds, void (*on_own_end)()) {
    // Everything the child needs is built before fork: between fork and exec
    // only async-signal-safe calls are made.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    static const char kLdPath[] = "LD_LIBRARY_PATH=.";
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!installer_environment || std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            envp.push_back(*e);
    }
    if (installer_environment) envp.push_back(const_cast<char*>(kLdPath));
    envp.push_back(nullptr);

    UniqueFd out_read, out_write, err_read, err_write, status_read, status_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write) ||
        !make_pipe(status_read, status_write)) {
        return start_failure(std::strerror(errno));
    }
    const bool ignore_sigint = installer_sigint_ignored();
    if (installers_stopped()) return start_failure("the run is ending");
    // The terminal is handed over only by a runner that holds its foreground
    // under a group it can name to take it back: a group outside this PID
    // namespace reads as 0 (and so does a foreground group outside it).
    const pid_t own_group = ::getpgrp();
    const bool give_terminal = g_gets_terminal.load() && own_group > 0 &&
                               ::isatty(STDIN_FILENO) == 1 &&
                               ::tcgetpgrp(STDIN_FILENO) == own_group;
    const char* dir = working_dir.c_str();
    const char* program_path = program.c_str();

    const pid_t pid = ::fork();
    if (pid < 0) return start_failure(std::strerror(errno));
    if (pid == 0) {
        // Child. Its own process group, so that a time-out kills everything
        // the installer started.
        ::setpgid(0, 0);
        if (give_terminal) {
            // Done by the child itself before exec, so that its first read of
            // the terminal cannot come before the hand-over. A background
            // group may set it only with SIGTTOU blocked.
            sigset_t ttou;
            sigemptyset(&ttou);
            sigaddset(&ttou, SIGTTOU);
            ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
            ::tcsetpgrp(STDIN_FILENO, ::getpid());
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &sa, nullptr);
        if (ignore_sigint) {
            // Ctrl-C and Ctrl-\ alike: both come from the keyboard.
            sa.sa_handler = SIG_IGN;
            ::sigaction(SIGINT, &sa, nullptr);
            ::sigaction(SIGQUIT, &sa, nullptr);
        }
        int err = 0;
        if (::dup2(out_write.get(), STDOUT_FILENO) < 0 ||
            ::dup2(err_write.get(), STDERR_FILENO) < 0)
            err = errno;
        if (err == 0 && ::chdir(dir) != 0) err = errno;
        if (err == 0) {
            // The runner's own descriptors (package file, lock) stay with the runner.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(program_path, argv.data(), envp.data());
            err = errno;
        }
        ssize_t ignored = ::write(status_write.get(), &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from here, so the group exists before any kill
    // On record until it is reaped: should this runner die, a later run must
    // not start an installer beside it.
    note_installer_group(pid);
    // Over once this call returns, its output read: a keyboard signal held
    // back while it ran is taken then.
    struct Done {
        ~Done() { note_installer_done(); }
    } done;
    if (give_terminal) g_handed_group.store(pid);

    // Takes the terminal back once the child has ended, from its group only.
    auto take_terminal_back = [&]() {
        if (give_terminal) take_terminal_from_handed_group();
    };
    out_write.reset();
    err_write.reset();
    status_write.reset();

    // Only this child is ever waited for, by its process ID: until it is
    // reaped that ID cannot name another process.
    auto reap_blocking = [&]() {
        int status = 1;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        take_terminal_back();
        clear_installer_group();
        return status;
    };

    // Did exec succeed? The status pipe closes on exec; an errno arrives otherwise.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        reap_blocking();
        return start_failure(std::strerror(child_errno));
    }
    UniqueFd pidfd(open_pidfd(pid));

    CmdExecResult result;
    KeptOutput out, err;
    out.limit = kKeptOutputBytes;
    bool out_open = true, err_open = true;
    bool ended = false;
    int status = 1;

    const auto start = Clock::now();
    const auto max_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
    const auto deadline =
        timeout_seconds >= static_cast<std::uint64_t>(max_seconds)
            ? Clock::time_point::max()
            : start + std::chrono::seconds(static_cast<std::int64_t>(timeout_seconds));

    auto try_reap = [&]() {
        int raw = 1;
        pid_t r;
        while ((r = ::waitpid(pid, &raw, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r == pid) {
            status = raw;
            ended = true;
            // At once: a signal that comes after the installer ended by itself
            // must find its outcome settled, however long what follows takes.
            if (on_own_end != nullptr) on_own_end();
            take_terminal_back();
            clear_installer_group();
        }
    };

    // Service both pipes while waiting, so a talkative installer never blocks
    // on a full pipe.
    const int stop_fd = g_stop_read.load();
    bool stop_requested = false;
    auto service = [&](int timeout_ms, bool watch_child) {
        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        int out_idx = -1, err_idx = -1, pid_idx = -1, stop_idx = -1;
        if (watch_child && stop_fd >= 0) {
            stop_idx = static_cast<int>(count);
            fds[count++] = pollfd{stop_fd, POLLIN, 0};
        }
        if (watch_child) {
            pid_idx = static_cast<int>(count);
            fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
        }
        if (out_open) {
            out_idx = static_cast<int>(count);
            fds[count++] = pollfd{out_read.get(), POLLIN, 0};
        }
        if (err_open) {
            err_idx = static_cast<int>(count);
            fds[count++] = pollfd{err_read.get(), POLLIN, 0};
        }
        // With nothing to watch, poll only waits.
        const int r = ::poll(fds.data(), count, timeout_ms);
        if (r <= 0) return;  // time-out or EINTR: the caller loops
        if (out_idx >= 0 && fds[out_idx].revents != 0) out_open = read_some(out_read.get(), out);
        if (err_idx >= 0 && fds[err_idx].revents != 0) err_open = read_some(err_read.get(), err);
        if (pid_idx >= 0 && fds[pid_idx].revents != 0) try_reap();
        if (stop_idx >= 0 && fds[stop_idx].revents != 0) stop_requested = true;
    };

    bool timed_out = false;
    while (!ended) {
        if (stop_requested || installers_stopped()) {
            try_reap();
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            try_reap();
            if (!ended) timed_out = true;
            break;
        }
        if (pidfd.get() >= 0) {
            service(poll_timeout_ms(now, deadline), true);
        } else {
            service(std::min(poll_timeout_ms(now, deadline), kReapTickMs), false);
            try_reap();
        }
    }

    const bool stopped = !ended && !timed_out;
    if (stopped) QLOG(LogKind::DebugLog, "Installer stopped: the run is ending");
    if (timed_out || stopped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);  // in case it left its group
        status = reap_blocking();
        ended = true;
    }

    // Whatever is still in the pipes, for a bounded time.
    const auto drain_deadline = Clock::now() + kDrainAfterExit;
    while (out_open || err_open) {
        const auto now = Clock::now();
        if (now >= drain_deadline) break;
        service(poll_timeout_ms(now, drain_deadline), false);
    }

    result.stdout_bytes = std::move(out.bytes);
    result.stdout_dropped = out.dropped;
    result.stderr_dropped = err.dropped;
    result.exit_status = status;
    result.code = timed_out ? CMD_EXEC_TIMED_OUT : stopped ? CMD_EXEC_STOPPED : CMD_EXEC_COMPLETED;
    return result;
}

}  // namespace

CmdExecResult run_cmd_with_timeout(std::string command, const std::string& working_dir,
                                   std::uint64_t timeout_seconds, void (*on_own_end)()) {
    std::vector<std::string> words = split_command_words(command);
    if (words.empty()) return start_failure("the command line holds no program name");
    if (!is_name_inside_folder(words.front())) {
        QLOG(LogKind::DebugLog,
             "Refused to run a program outside the extraction folder: " + words.front());
        return start_failure("program name outside the extraction folder");
    }
    // The program is a file of the extraction folder, never looked up on PATH.
    words.front().insert(0, "./");
    const std::string program = words.front();
    return spawn_and_wait(program, words, working_dir, true, timeout_seconds, on_own_end);
}

CmdExecResult run_system_program(const std::string& absolute_path,
                                 const std::vector<std::string>& arguments,
                                 std::uint64_t timeout_seconds) {
    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(absolute_path);
    args.insert(args.end(), arguments.begin(), arguments.end());
    return spawn_and_wait(absolute_path, args, "/", false, timeout_seconds, nullptr);
}

}  // namespace quon
