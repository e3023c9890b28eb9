#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "actions/cmd_execute.h"
#include "actions/testing_hooks.h"
#include "core/installer_group.h"
#include "core/logger.h"
#include "core/process_table.h"
#include "core/run_stop.h"
#include "core/terminal.h"
#include "core/utility.h"
#include "pathwalk/child_signals.h"
#include "pathwalk/extraction_folder.h"
#include "pathwalk/process_stamp.h"
#include "pathwalk/read_below.h"
#include "pathwalk/unique_fd.h"

extern char** environ;

namespace quon {
namespace {

using quon::pathwalk::UniqueFd;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_ignore_sigint{false};
std::atomic<bool> g_in_run_job{false};
std::atomic<bool> g_stopped{false};
// Written by stop_installers(), polled by the waiting call: the read end turns
// readable for good once the run is ending.
std::atomic<int> g_stop_read{-1};
std::atomic<int> g_stop_write{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used from a signal handler");
std::atomic<bool> g_no_pidfd_for_testing{false};
std::function<void()> g_before_go_ahead_for_testing;

// A process descriptor through the system call itself: the C library's
// wrapper lacks C++ linkage guards in some versions. Kernels before 5.3 have
// none; the child is then supervised by asking for its end at short intervals.
int open_pidfd(pid_t pid) {
    if (g_no_pidfd_for_testing.load()) return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// How often the end of a child without a process descriptor is asked for.
constexpr std::int64_t kReapTickMs = 20;

// After the child has ended, its pipes are read for at most this long: a
// grandchild that keeps them open must not hold up the run.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(1000);

// The installer's time-out is counted in waits of at most this long, each
// counting the time the run spent running (RunningTime below), never more than
// it asked for.
constexpr std::int64_t kWaitTickMs = 250;

// The run's stops while it waits for an installer, as its handlers see them:
// the time spent stopped by the terminal's Ctrl-Z (or its stop of a job in the
// background that read or wrote), and every continue, with the last one's
// instant. A stop the run cannot see begin (SIGSTOP) is noticed by its
// continue: of that wait only the time after the continue counts.
std::atomic<std::int64_t> g_stopped_ns{0};
std::atomic<std::uint64_t> g_seen_stops{0};
std::atomic<std::uint64_t> g_continues{0};
std::atomic<std::int64_t> g_continued_at_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "set from a signal handler");

// The monotonic clock in nanoseconds; async-signal-safe.
std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int kJobStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

bool terminal_stop(int sig) { return sig == SIGTTIN || sig == SIGTTOU; }

// Only async-signal-safe calls. Notes when the run stops, stops it as the
// signal's default would (the process group may be orphaned: the kernel then
// drops it, as it drops the default), and notes for how long. A run that is
// ending does not stop for the terminal: those signals are ignored from then on,
// also where the ending came while the run was stopped here.
void on_job_stop(int sig) {
    const int saved_errno = errno;
    if (terminal_stop(sig) && run_ending()) {
        ignore_terminal_stops();
        errno = saved_errno;
        return;
    }
    const std::int64_t began = monotonic_ns();
    struct sigaction stop {
    }, mine{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(sig, &stop, &mine);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::raise(sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // stopped here until continued
    ::sigaction(sig, &mine, nullptr);
    if (run_ending()) ignore_terminal_stops();
    g_stopped_ns.fetch_add(monotonic_ns() - began);
    g_seen_stops.fetch_add(1);
    errno = saved_errno;
}

void on_continue(int) {
    g_continued_at_ns.store(monotonic_ns());
    g_continues.fetch_add(1);
}

// While an installer is waited for, the run notes its own stops so that the
// time it spends stopped is not counted to the installer's time-out. A signal
// the run did not leave at its default (ignored by the caller, or another
// handler) is left as it is; each comes back as it was, but for the terminal's
// stops of a run that is ending meanwhile, which stay ignored.
class StopsNoted {
  public:
    StopsNoted() {
        for (std::size_t i = 0; i < std::size(kJobStopSignals); ++i)
            take(kJobStopSignals[i], on_job_stop, previous_[i], taken_[i]);
        take(SIGCONT, on_continue, previous_[3], taken_[3]);
    }
    ~StopsNoted() {
        // Held while their handling is set back: the ending may come meanwhile.
        sigset_t terminal_stops, before;
        sigemptyset(&terminal_stops);
        sigaddset(&terminal_stops, SIGTTIN);
        sigaddset(&terminal_stops, SIGTTOU);
        ::pthread_sigmask(SIG_BLOCK, &terminal_stops, &before);
        for (std::size_t i = 0; i < std::size(kJobStopSignals); ++i)
            if (taken_[i]) ::sigaction(kJobStopSignals[i], &previous_[i], nullptr);
        if (taken_[3]) ::sigaction(SIGCONT, &previous_[3], nullptr);
        if (run_ending()) ignore_terminal_stops();
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    StopsNoted(const StopsNoted&) = delete;
    StopsNoted& operator=(const StopsNoted&) = delete;

  private:
    static void take(int sig, void (*handler)(int), struct sigaction& previous, bool& taken) {
        taken = false;
        if (::sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL) return;
        struct sigaction sa {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        taken = ::sigaction(sig, &sa, nullptr) == 0;
    }
    struct sigaction previous_[4]{};
    bool taken_[4] = {};
};

// The time the run spent running between two looks at the clock: what passed
// less the stops it saw, and only the time after the last continue when it was
// stopped unseen. Never more than `asked`: a wait that ended much later than
// asked ended in a stop or on a loaded machine, and either only makes the
// time-out come later.
class RunningTime {
  public:
    explicit RunningTime(Clock::time_point start) : last_(start) { mark(); }
    Clock::duration since_last(Clock::time_point now, Clock::duration asked) {
        const std::int64_t stopped = g_stopped_ns.load() - stopped_;
        const std::uint64_t seen = g_seen_stops.load() - seen_;
        const std::uint64_t continues = g_continues.load() - continues_;
        auto ran = (now - last_) - std::chrono::nanoseconds(stopped);
        if (continues > seen) {
            const auto after = std::chrono::nanoseconds(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch())
                    .count() -
                g_continued_at_ns.load());
            ran = std::min<Clock::duration>(ran, after);
        }
        last_ = now;
        mark();
        return std::clamp<Clock::duration>(ran, Clock::duration::zero(), asked);
    }

  private:
    void mark() {
        stopped_ = g_stopped_ns.load();
        seen_ = g_seen_stops.load();
        continues_ = g_continues.load();
    }
    Clock::time_point last_;
    std::int64_t stopped_ = 0;
    std::uint64_t seen_ = 0, continues_ = 0;
};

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
    result.ran = false;
    return result;
}

// The run was ending before the program could run: no failure of the
// program's, a step the stop kept from happening.
CmdExecResult never_run() {
    QLOG(LogKind::DebugLog, "The program was not run: the run is ending");
    CmdExecResult result;
    result.code = CMD_EXEC_STOPPED;
    result.ran = false;
    return result;
}

}  // namespace

bool CmdExecResult::exited_normally() const { return WIFEXITED(exit_status); }

int CmdExecResult::exit_code() const { return exited_normally() ? WEXITSTATUS(exit_status) : 1; }

std::string CmdExecResult::status_text() const { return wait_status_text(exit_status); }

std::string CmdExecResult::stdout_log_text() const {
    // Cut on the bytes as the child wrote them, so that the count is of those,
    // where their log text, escapes included, reaches the bound.
    const std::string_view shown =
        std::string_view(stdout_bytes)
            .substr(0, log_text_head_length(stdout_bytes, kLoggedPrefixBytes, true));
    std::string text = to_utf8_lossy(shown);
    const std::uint64_t left_out = stdout_bytes.size() - shown.size() + stdout_dropped;
    if (left_out > 0) {
        // Appended apart: GCC 12 at -O3 warns (-Wrestrict) on "\n" + line.
        text += '\n';
        text += left_out_line(left_out, "the installer's output");
    }
    return text;
}

void set_installer_sigint_ignored(bool ignored) { g_ignore_sigint.store(ignored); }

void set_installer_in_run_job(bool in_run_job) { g_in_run_job.store(in_run_job); }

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

void set_before_installer_go_ahead_hook_for_testing(std::function<void()> hook) {
    g_before_go_ahead_for_testing = std::move(hook);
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

// What the child is started with, built before fork: between fork and exec
// only async-signal-safe calls are made.
struct ChildPlan {
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* program = nullptr;
    const char* dir = nullptr;
    // The held extraction folder when `dir` names it: entered by its
    // descriptor, whatever an installer mounted on its path since.
    int dir_fd = -1;
    // Ctrl-C and Ctrl-\ are ignored in the child.
    bool ignore_keyboard = false;
    // The package's program, opened below its folder before the fork (-1: a
    // program of the system, run by its path). A binary is executed by this
    // descriptor: what an installer put at its name since is not what runs.
    int program_fd = -1;
    // The program is a "#!" script. Executed from a descriptor, its
    // interpreter would get "/dev/fd/N" as its name ($0), and a script that
    // finds its files or names itself by $0 would break: it is executed by
    // its name, once looked at, the kernel refusing a link at that name.
    bool program_is_script = false;
    // The child stays in the run's process group, the job the terminal and the
    // shell know: the terminal's keys (Ctrl-Z, Ctrl-C, Ctrl-\) and its
    // hang-up reach the run and the installer together. Otherwise it leads a
    // session of its own, as a service's programs do: no controlling terminal
    // (/dev/tty answers ENXIO), so nothing it does with the terminal stops it,
    // and its session's one group, which a time-out kills whole.
    bool in_run_job = false;
    // SIGCHLD was ignored when the run started: the child gets it so too, as it
    // gets any signal the run was started with ignored, though the run puts it
    // at its default while it waits (ChildEndsKept).
    bool sigchld_ignored = false;
    // Standard input is the end of input (/dev/null) instead of the terminal:
    // a child outside the terminal's job, which is not its controlling
    // terminal, would take the user's keys from it, and one the run does not
    // let the user answer (the silent flow, the rollback program) gets no
    // answer but the end.
    bool null_input = false;
};

ChildPlan plan_child(const std::string& program, const std::vector<std::string>& args,
                     const std::string& working_dir, bool installer_environment) {
    static const char kLdPath[] = "LD_LIBRARY_PATH=.";
    ChildPlan plan;
    plan.argv.reserve(args.size() + 1);
    for (const auto& a : args) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!installer_environment || std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            plan.envp.push_back(*e);
    }
    if (installer_environment) plan.envp.push_back(const_cast<char*>(kLdPath));
    plan.envp.push_back(nullptr);
    plan.program = program.c_str();
    plan.dir = working_dir.c_str();
    std::string inside;
    if (pathwalk::below_extraction_folder(working_dir, inside) >= 0 && inside == ".")
        plan.dir_fd = pathwalk::extraction_folder();
    plan.ignore_keyboard = installer_sigint_ignored();
    // Only where the terminal is the run's own: its keys reach the run's job.
    // And only where the run can name its job and the processes below it: a
    // group outside its PID namespace (0) or init's (1) cannot be recorded,
    // and numbers read from a /proc of another namespace name other
    // processes here, which must never be signalled. The installer then
    // leads a group of its own, which a time-out kills whole.
    plan.in_run_job = installer_environment && g_in_run_job.load() && ::isatty(STDIN_FILENO) == 1 &&
                      ::tcgetpgrp(STDIN_FILENO) != -1 && ::getpgrp() > 1 &&
                      own_pid_namespace().has_value();
    plan.null_input = !plan.in_run_job && ::isatty(STDIN_FILENO) == 1;
    return plan;
}

// A program of the package, opened to be executed.
struct PackageProgram {
    UniqueFd fd;
    bool script = false;
};

// Opens `name` (relative, no "..") below `working_dir` as the program to run:
// a regular file below the folder, with no link on the way and on the
// folder's mount, reached in the extraction folder through the held
// descriptor. An installer may have left anything there: a link to a program
// of the host, a FIFO, a folder. Empty, or what stood there instead.
std::string open_package_program(const std::string& working_dir, const std::string& name,
                                 PackageProgram& program) {
    std::string inside;
    int folder = pathwalk::below_extraction_folder(working_dir, inside);
    std::string below = name;
    UniqueFd opened_folder;
    if (folder >= 0) {
        if (inside != ".") below = inside + "/" + name;
    } else {
        // Not the run's folder (a program run elsewhere): that folder as named.
        opened_folder.reset(::open(working_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!opened_folder.valid()) return std::strerror(errno);
        folder = opened_folder.get();
    }
    struct stat st {};
    pathwalk::NotOpened why;
    program.fd.reset(pathwalk::open_file_below(folder, below, st, why));
    if (!program.fd.valid()) return why.text();
    char start[2] = {};
    program.script = ::pread(program.fd.get(), start, sizeof start, 0) == 2 && start[0] == '#' &&
                     start[1] == '!';
    return {};
}

// Runs in the child between fork and exec; never returns. The child runs the
// program only once the run has put it on record (a byte on `go_read`): a run
// killed before that closes its end without one, and the child ends unrun.
// Outside the run's job it first makes its session, and says so with a byte
// on `go_read` (the socket goes both ways): only the child itself can, since
// once anything has made it lead a group, setsid() fails and it would keep
// the terminal.
[[noreturn]] void become_child(const ChildPlan& plan, int out_write, int err_write,
                               int status_write, int go_read, int go_write) {
    ::close(go_write);
    int err = 0;
    if (!plan.in_run_job) {
        if (::setsid() < 0) err = errno;
        const char made = 1;
        while (::send(go_read, &made, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    // Every signal is blocked since before fork: none runs a handler of the
    // run in here. Those handlers go back to the default; a signal ignored when
    // the run started stays ignored.
    pathwalk::drop_parent_handlers_in_child();
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_DFL;
    // As from a shell, whatever the run was started with (a service manager
    // ignores it).
    ::sigaction(SIGPIPE, &sa, nullptr);
    if (plan.ignore_keyboard) {
        // Ctrl-C and Ctrl-\ alike: both come from the keyboard.
        sa.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGQUIT, &sa, nullptr);
    }
    if (plan.sigchld_ignored) {
        sa.sa_handler = SIG_IGN;
        ::sigaction(SIGCHLD, &sa, nullptr);
    }
    // A signal that came meanwhile now takes its default action here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (err == 0 && plan.null_input) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) err = errno;
        if (null > STDIN_FILENO) ::close(null);
    }
    if (err == 0 && (::dup2(out_write, STDOUT_FILENO) < 0 || ::dup2(err_write, STDERR_FILENO) < 0))
        err = errno;
    if (err == 0 && (plan.dir_fd >= 0 ? ::fchdir(plan.dir_fd) : ::chdir(plan.dir)) != 0)
        err = errno;
    if (err == 0) {
        // The runner's own descriptors (package file, lock) stay with the runner.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        char go = 0;
        ssize_t n;
        while ((n = ::read(go_read, &go, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) ::_exit(127);
        if (plan.program_fd < 0) {
            ::execve(plan.program, plan.argv.data(), plan.envp.data());
        } else if (!plan.program_is_script) {
            ::fexecve(plan.program_fd, plan.argv.data(), plan.envp.data());
        } else if (::execveat(AT_FDCWD, plan.program, plan.argv.data(), plan.envp.data(),
                              AT_SYMLINK_NOFOLLOW) != 0 &&
                   errno == ENOSYS) {
            ::execve(plan.program, plan.argv.data(), plan.envp.data());
        }
        err = errno;
    }
    ssize_t ignored = ::write(status_write, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// A started child: its process, its pipes, and when it started.
struct Child {
    pid_t pid = -1;
    bool in_run_job = false;
    unsigned long long start_ticks = 0;
    UniqueFd pidfd, out, err;
};

// Only this child is ever waited for, by its process ID: until it is reaped
// that ID cannot name another process.
int reap_blocking(pid_t pid) {
    int status = 1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Reaps the processes handed to this run (it is their reaper while an
// installer shares its job) that have ended since `since`: what the installer
// started and left behind, never a child this run started itself (`installer`
// is reaped by its own wait).
void reap_handed_back(pid_t installer, unsigned long long since) {
    const pid_t self = ::getpid();
    for (const ProcessEntry& p : list_processes()) {
        if (p.parent != self || !p.ended || p.start < since || p.id == installer) continue;
        while (::waitpid(p.id, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
    }
}

// While an installer shares the run's job, the processes it leaves without a
// parent are handed to this run (a child subreaper) rather than to a reaper
// outside it; the setting the run had before comes back afterwards.
class HandedBackToThisRun {
  public:
    explicit HandedBackToThisRun(bool wanted) : wanted_(wanted) {
        if (!wanted_) return;
        int before = 0;
        ::prctl(PR_GET_CHILD_SUBREAPER, &before);
        was_on_ = before != 0;
        if (!was_on_) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~HandedBackToThisRun() {
        if (wanted_ && !was_on_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    HandedBackToThisRun(const HandedBackToThisRun&) = delete;
    HandedBackToThisRun& operator=(const HandedBackToThisRun&) = delete;

  private:
    bool wanted_;
    bool was_on_ = false;
};

// A run started with SIGCHLD ignored (or with SA_NOCLDWAIT) would have its
// children reaped by the kernel as they end: the wait could learn neither that
// nor how the child ended, and would take it for running until its time-out.
// While a child is started and waited for the signal is at its default and the
// flag off; both come back as they were afterwards.
class ChildEndsKept {
  public:
    ChildEndsKept() {
        if (::sigaction(SIGCHLD, nullptr, &previous_) != 0) return;
        ignored_ = previous_.sa_handler == SIG_IGN;
        if (!ignored_ && (previous_.sa_flags & SA_NOCLDWAIT) == 0) return;
        struct sigaction kept = previous_;
        if (ignored_) kept.sa_handler = SIG_DFL;
        kept.sa_flags &= ~SA_NOCLDWAIT;
        changed_ = ::sigaction(SIGCHLD, &kept, nullptr) == 0;
    }
    ~ChildEndsKept() {
        if (changed_) ::sigaction(SIGCHLD, &previous_, nullptr);
    }
    ChildEndsKept(const ChildEndsKept&) = delete;
    ChildEndsKept& operator=(const ChildEndsKept&) = delete;
    bool was_ignored() const { return ignored_; }

  private:
    struct sigaction previous_ {};
    bool ignored_ = false;
    bool changed_ = false;
};

// Starts the child and puts it on record. Empty, else the start failure (the
// child, when there was one, reaped).
std::optional<CmdExecResult> start_child(const ChildPlan& plan, Child& child) {
    UniqueFd out_write, err_write, status_read, status_write, go_read, go_write;
    // The go-ahead goes through a socket: sent without SIGPIPE to a child
    // that has ended already.
    int go[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) == 0) {
        go_read.reset(go[0]);
        go_write.reset(go[1]);
    }
    if (!make_pipe(child.out, out_write) || !make_pipe(child.err, err_write) ||
        !make_pipe(status_read, status_write) || go_read.get() < 0) {
        return start_failure(std::strerror(errno));
    }
    if (installers_stopped()) return never_run();
    // Blocked until the child has put the run's handlers away (and here until
    // fork has returned): a signal meanwhile reaches the run, or the child as
    // its default action, never the run's handler in the child.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0)
        become_child(plan, out_write.get(), err_write.get(), status_write.get(), go_read.get(),
                     go_write.get());
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return start_failure(std::strerror(fork_errno));
    child.pid = pid;
    child.in_run_job = plan.in_run_job;
    go_read.reset();
    // Its session (and so its group) exists before it is put on record and
    // before any kill: the child says when it has made it, or ends first.
    if (!plan.in_run_job) {
        char made = 0;
        while (::recv(go_write.get(), &made, 1, 0) < 0 && errno == EINTR) {
        }
    }
    if (const auto stat = pathwalk::read_process_stat(pid)) child.start_ticks = stat->start;
    out_write.reset();
    err_write.reset();
    status_write.reset();
    // On record until it is reaped, and before it runs: should this runner
    // die, a later run must not start an installer beside it or beside what
    // it started. A record that cannot be written (the log file system full)
    // does not hold the update back, as no log that cannot be written does;
    // the debug log says so where it can.
    if (!note_installer_group(pid, plan.in_run_job ? ::getpgrp() : pid))
        QLOG(LogKind::DebugLog, "The installer " + std::to_string(pid) +
                                    " runs without a record: the installer record could not "
                                    "be written");
    // A child that ended unrun, or failed at its exec, leaves nothing on record.
    const auto forget_child = [pid] {
        reap_blocking(pid);
        clear_installer_group();
        note_installer_done();
    };
    if (g_before_go_ahead_for_testing) g_before_go_ahead_for_testing();
    // A stop that came since the look above: the child gets no go-ahead and
    // ends unrun.
    if (installers_stopped()) {
        go_write.reset();
        forget_child();
        return never_run();
    }
    // A child that has ended before it got this (its folder missing, say)
    // tells why through the status pipe below.
    const char ahead = 1;
    while (::send(go_write.get(), &ahead, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    go_write.reset();

    // Did exec succeed? The status pipe closes on exec; an errno arrives otherwise.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        forget_child();
        // A link put at a script's name since it was looked at.
        if (plan.program_fd >= 0 && child_errno == ELOOP)
            return start_failure(pathwalk::NotOpened{0, S_IFLNK}.text());
        return start_failure(std::strerror(child_errno));
    }
    child.pidfd.reset(open_pidfd(pid));
    return std::nullopt;
}

// The descriptors one wait watches.
struct PollSet {
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    int add(int fd) {
        fds[count] = pollfd{fd, POLLIN, 0};
        return static_cast<int>(count++);
    }
    bool ready(int index) const { return index >= 0 && fds[index].revents != 0; }
};

// The child's standard output and standard error, both read while it runs so
// that a talkative installer never blocks on a full pipe.
class ChildOutput {
  public:
    ChildOutput(UniqueFd& out, UniqueFd& err) : out_fd_(out), err_fd_(err) {
        out_.limit = kKeptOutputBytes;
    }
    void watch(PollSet& set) {
        out_idx_ = out_open_ ? set.add(out_fd_.get()) : -1;
        err_idx_ = err_open_ ? set.add(err_fd_.get()) : -1;
    }
    void take(const PollSet& set) {
        if (set.ready(out_idx_)) out_open_ = read_some(out_fd_.get(), out_);
        if (set.ready(err_idx_)) err_open_ = read_some(err_fd_.get(), err_);
    }
    // Whatever is still in the pipes once the child has ended, for a bounded
    // time: a grandchild that keeps them open must not hold up the run.
    void drain() {
        const auto deadline = Clock::now() + kDrainAfterExit;
        while (out_open_ || err_open_) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            PollSet set;
            watch(set);
            if (::poll(set.fds.data(), set.count, poll_timeout_ms(now, deadline)) > 0) take(set);
        }
    }
    void move_into(CmdExecResult& result) {
        result.stdout_bytes = std::move(out_.bytes);
        result.stdout_dropped = out_.dropped;
        result.stderr_dropped = err_.dropped;
    }

  private:
    UniqueFd& out_fd_;
    UniqueFd& err_fd_;
    KeptOutput out_, err_;
    bool out_open_ = true, err_open_ = true;
    int out_idx_ = -1, err_idx_ = -1;
};

// Killed: the child died of a signal. It did not end by itself, whoever sent
// it; it is left unreaped, so that its number stays its own (and its group's)
// while what it started is ended.
enum class WaitEnd { Ended, Killed, TimedOut, Stopped };

enum class ChildState { Running, Exited, Killed };

// How the child stands, without reaping it.
ChildState look_at_child(pid_t pid) {
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
           errno == EINTR) {
    }
    if (r != 0 || info.si_pid != pid) return ChildState::Running;
    return info.si_code == CLD_EXITED ? ChildState::Exited : ChildState::Killed;
}

// The time-out as the steady clock counts, saturating: one that long never
// comes.
Clock::duration timeout_duration(std::uint64_t timeout_seconds) {
    const auto max_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    return timeout_seconds >= static_cast<std::uint64_t>(max_seconds)
               ? Clock::duration::max()
               : std::chrono::seconds(static_cast<std::int64_t>(timeout_seconds));
}

// Waits until the child ends by itself (reaped, `status` set, `on_own_end`
// called at once), dies of a signal (Killed), its time-out is used up, or the
// run is ending; reads its output meanwhile. Only time the run spends running
// counts toward the time-out (see kWaitTickMs).
WaitEnd wait_for_child(Child& child, ChildOutput& output, std::uint64_t timeout_seconds,
                       void (*on_own_end)(), int& status) {
    const int stop_fd = g_stop_read.load();
    const bool with_pidfd = child.pidfd.get() >= 0;
    Clock::duration left = timeout_duration(timeout_seconds);
    RunningTime running(Clock::now());
    ChildState state = ChildState::Running;
    for (;;) {
        if (installers_stopped()) {
            // Dead of the signal that is ending the run, or still running: the
            // stop's, either way. Only an exit is the child's own end.
            if (look_at_child(child.pid) == ChildState::Exited) break;
            return WaitEnd::Stopped;
        }
        if (left <= Clock::duration::zero()) {
            state = look_at_child(child.pid);
            if (state == ChildState::Exited) break;
            return state == ChildState::Killed ? WaitEnd::Killed : WaitEnd::TimedOut;
        }
        const Clock::duration asked = std::min(
            left,
            Clock::duration(std::chrono::milliseconds(with_pidfd ? kWaitTickMs : kReapTickMs)));
        PollSet set;
        // Only to wake the wait: the stop is read from installers_stopped().
        if (stop_fd >= 0 && with_pidfd) set.add(stop_fd);
        const int pid_idx = with_pidfd ? set.add(child.pidfd.get()) : -1;
        output.watch(set);
        const int r =
            ::poll(set.fds.data(), set.count,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(asked).count()));
        left -= running.since_last(Clock::now(), asked);
        if (r > 0) output.take(set);
        if (with_pidfd && !set.ready(pid_idx)) continue;
        state = look_at_child(child.pid);
        if (state == ChildState::Exited) break;
        // Killed by a signal: no end of its own, whether the signal reaches
        // the run (its stop) or came to it alone.
        if (state == ChildState::Killed) return WaitEnd::Killed;
    }
    status = reap_blocking(child.pid);
    // At once: a signal that comes after the installer ended by itself must
    // find its outcome settled, however long what follows takes.
    if (on_own_end != nullptr) on_own_end();
    return WaitEnd::Ended;
}

// Signals process `id` when it is still the one `expected` names (same start
// time and parent): a process whose parent is stopped, or is this run, keeps
// its number until it is reaped, so the check leaves no gap.
void signal_if_same(const ProcessEntry& expected, int sig) {
    const auto now = pathwalk::read_process_stat(expected.id);
    if (!now || now->ended() || now->start != expected.start || now->parent != expected.parent)
        return;
    ::kill(expected.id, sig);
}

// How many times end_installer_tree() looks for what is left before it gives
// up on processes the kernel does not let go (stuck in a device).
constexpr int kMaxTreeRounds = 1000;

// Ends an installer that shares the run's job and everything it started: its
// descendants, and what was handed to this run (its reaper meanwhile) since
// it started. Each look stops what it found, parents before their children,
// so that none is reaped and its number reused before it is signalled, then
// kills it all; what one of them started meanwhile is handed to this run once
// its parent is gone, and a later look finds it, until one finds nothing.
// Only processes below this run are ever signalled.
void end_installer_tree(const Child& child) {
    const pid_t self = ::getpid();
    for (int round = 0; round < kMaxTreeRounds; ++round) {
        const ProcessMap map;
        // Each live member with its depth below the installer or this run.
        std::vector<std::pair<int, const ProcessEntry*>> members;
        for (const ProcessEntry& p : map.all()) {
            if (p.ended || p.id == self) continue;
            const ProcessEntry* at = &p;
            for (int depth = 0; depth < ProcessMap::kMaxAncestry && at != nullptr; ++depth) {
                const bool root =
                    at->id == child.pid || (at->parent == self && at->start >= child.start_ticks);
                if (root) {
                    members.emplace_back(depth, &p);
                    break;
                }
                if (at->parent == self || at->parent <= 1) break;
                at = map.find(at->parent);
            }
        }
        if (members.empty()) return;
        // Parents first.
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [depth, p] : members) signal_if_same(*p, SIGSTOP);
        for (const auto& [depth, p] : members) signal_if_same(*p, SIGKILL);
        reap_handed_back(child.pid, child.start_ticks);
        ::poll(nullptr, 0, 10);  // the kernel ends them meanwhile
    }
    debug("Processes the installer started could not all be ended");
}

// Ends the child at its time-out or a stop and reaps it.
int end_child(const Child& child) {
    if (child.in_run_job) {
        end_installer_tree(child);
    } else {
        ::kill(-child.pid, SIGKILL);
    }
    ::kill(child.pid, SIGKILL);  // in case it left its group
    return reap_blocking(child.pid);
}

// Starts `program` with `args` (argv[0] included) in `working_dir`, with the
// runner's environment (LD_LIBRARY_PATH="." for a package installer), and
// waits for it at most `timeout_seconds` of the run's own time. A package's
// program is executed through `package_program`, the file opened below its
// folder (PackageProgram); a program of the system by its path.
CmdExecResult spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                             const std::string& working_dir, bool installer_environment,
                             std::uint64_t timeout_seconds, void (*on_own_end)(),
                             const PackageProgram* package_program = nullptr) {
    const ChildEndsKept child_ends_kept;
    ChildPlan plan = plan_child(program, args, working_dir, installer_environment);
    if (package_program != nullptr) {
        plan.program_fd = package_program->fd.get();
        plan.program_is_script = package_program->script;
    }
    plan.sigchld_ignored = child_ends_kept.was_ignored();
    // While an installer shares the run's job, what it leaves behind is
    // handed to this run rather than to a reaper outside it: a time-out or a
    // stop can then still end all of it.
    HandedBackToThisRun handed_back(plan.in_run_job);
    StopsNoted stops_noted;
    // What the terminal's modes were: however the child ends (by itself, by a
    // key, at its time-out or killed with an ending run), it has no say in
    // them once it is gone.
    const TerminalModes modes(STDIN_FILENO);
    Child child;
    if (auto failure = start_child(plan, child)) return std::move(*failure);
    // Over once this call returns, its output read: a keyboard signal held
    // back while it ran is taken then.
    struct Done {
        ~Done() { note_installer_done(); }
    } done;

    ChildOutput output(child.out, child.err);
    int status = 1;
    const WaitEnd end = wait_for_child(child, output, timeout_seconds, on_own_end, status);
    // A signal that reaches the run's whole job kills the child too: whether
    // the run or its wait sees it first, the run's stop ended the child.
    const bool stopped =
        end == WaitEnd::Stopped || (end == WaitEnd::Killed && installers_stopped());
    if (stopped) {
        QLOG(LogKind::DebugLog, "Installer stopped: the run is ending");
        status = end_child(child);
    } else if (end == WaitEnd::Killed) {
        // Alone: what it started is left as an installer's own end leaves it.
        status = reap_blocking(child.pid);
        QLOG(LogKind::DebugLog, "The installer was ended by a signal: " + wait_status_text(status));
    } else if (end == WaitEnd::TimedOut) {
        status = end_child(child);
    }
    modes.restore();
    if (child.in_run_job) reap_handed_back(child.pid, child.start_ticks);
    clear_installer_group();
    output.drain();

    CmdExecResult result;
    output.move_into(result);
    result.exit_status = status;
    result.code = stopped                    ? CMD_EXEC_STOPPED
                  : end == WaitEnd::Killed   ? CMD_EXEC_KILLED
                  : end == WaitEnd::TimedOut ? CMD_EXEC_TIMED_OUT
                                             : CMD_EXEC_COMPLETED;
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
    // The program is a file of the extraction folder, never looked up on PATH,
    // and only a regular file there, looked at before it runs.
    PackageProgram opened;
    if (const std::string refused = open_package_program(working_dir, words.front(), opened);
        !refused.empty())
        return start_failure(refused);
    words.front().insert(0, "./");
    const std::string program = words.front();
    return spawn_and_wait(program, words, working_dir, true, timeout_seconds, on_own_end, &opened);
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
