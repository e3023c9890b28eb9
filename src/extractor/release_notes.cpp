#include "extractor/release_notes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/terminal.h"
#include "core/utility.h"
#include "pathwalk/child_signals.h"

extern char** environ;

namespace quon {

const std::string_view kMakerNotice = "Copyright (C) 2026 Quon, Inc. All rights reserved.";

const std::string_view kLessPrompt =
    "-PPage notes with 'less', press 'q' to continue QAF exec; .?ltlines %lt-%lb?L/%L. "
    "?e\\(END\\) :?pB%pB\\%..%t$-PwCtrl-c to interrupt$-P=Release Notes; .?ltlines "
    "%lt-%lb?L/%L. ?e\\(END\\) :?pB%pB\\%..%t";

std::string build_release_notes_text(const ReleaseNotesInput& in) {
    std::string os_lines;
    for (const auto& os : in.operating_systems) {
        if (os) os_lines += *os + "\n";
    }
    std::string device_lines;
    for (const auto& device : in.devices) {
        if (device) device_lines += *device + "\n";
    }
    if (!in.additional_info_url.empty()) {
        device_lines += "\n";
        if (in.additional_info_display) device_lines += *in.additional_info_display + "\n";
        device_lines += in.additional_info_url;
    }
    std::set<std::string> systems;  // unique, in ascending byte order
    for (const auto& brand : in.brands) {
        if (!brand.display) continue;
        for (const auto& model : brand.models) {
            if (model) systems.insert(*brand.display + " " + *model + "\n");
        }
    }
    std::string system_lines;
    for (const auto& line : systems) system_lines += line;

    std::string text(kMakerNotice);
    text += "\n\nRelease Title\n" + in.title;
    text += "\n\nRelease Date\n" + in.release_date;
    text += std::string("\n\nReboot Required\n") + (in.reboot_required ? "YES" : "NO");
    text += "\n\nDescription\n" + in.description;
    text += "\n\nSupported Device(s)\n" + device_lines;
    if (!system_lines.empty()) text += "\n\nSupported Systems\n" + system_lines;
    if (!os_lines.empty()) text += "\n\nSupported Operating System(s)\n" + os_lines;
    if (in.fixes) text += "\n\nFixes / Enhancements\n" + *in.fixes;
    if (in.important_info) text += "\n\nImportant Device Information\n" + *in.important_info;
    if (!in.pie_info.empty()) text += "\n\nPIE Information\n" + in.pie_info;
    return text;
}

namespace {

std::atomic<int> g_pager_stop{-1};

std::string search_path() {
    if (const char* path = std::getenv("PATH")) return path;
    // execvp's own default when PATH is unset.
    std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (!fallback.empty()) {
        ::confstr(_CS_PATH, fallback.data(), fallback.size());
        fallback.pop_back();
    }
    return fallback;
}

// The program's environment with LESS replaced for the pager.
std::vector<std::string> pager_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "LESS=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("LESS=" + std::string(kLessPrompt));
    return env;
}

// Whether the run is ending: the stop descriptor has turned readable.
bool run_ending(int stop_fd) {
    if (stop_fd < 0) return false;
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Writes the whole text unless the pager quits first or the run is ending
// (false for the latter); a closed pipe must not end the runner, so SIGPIPE is
// held back for the write and any it raised is taken away again.
bool write_to_pager(int fd, const std::string& text, int stop_fd) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending_before;
    sigpending(&pending_before);
    const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;

    // Never blocked in a write: a pager that reads no further must not hold
    // up the end of the run.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool ending = false;
    std::size_t done = 0;
    while (done < text.size()) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, stop_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stop_fd >= 0 && fds[1].revents != 0) {
            ending = true;
            break;
        }
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;  // the pager has gone
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);

    sigset_t pending;
    sigpending(&pending);
    if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !ending;
}

// How long an ended pager has to restore the terminal itself before it is
// killed, and how often the end of a pager without a process descriptor is
// asked for.
constexpr std::uint64_t kPagerGraceMs = 2000;
constexpr int kPagerTickMs = 20;

std::uint64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// Ctrl-Z at the pager. "less" ignores it when it runs secure, and would go on
// reading the terminal while the run is stopped: the run ends it and stops.
// The handler only says that the key came; the wait for the pager does the rest.
std::atomic<int> g_suspend_write{-1};

void on_suspend(int) {
    const int saved_errno = errno;
    const char key = 'z';
    ssize_t ignored = ::write(g_suspend_write.load(), &key, 1);
    (void)ignored;
    errno = saved_errno;
}

// While it lives, Ctrl-Z (SIGTSTP) makes its descriptor readable, unless the
// run was started with SIGTSTP ignored, which stays so.
class SuspendWatch {
  public:
    explicit SuspendWatch(bool wanted) {
        struct sigaction current {};
        if (!wanted || ::sigaction(SIGTSTP, nullptr, &current) != 0 ||
            current.sa_handler == SIG_IGN || ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        g_suspend_write.store(fds_[1]);
        struct sigaction sa {};
        sa.sa_handler = on_suspend;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTSTP, &sa, &previous_);
    }
    ~SuspendWatch() {
        if (fds_[0] < 0) return;
        ::sigaction(SIGTSTP, &previous_, nullptr);
        g_suspend_write.store(-1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    SuspendWatch(const SuspendWatch&) = delete;
    SuspendWatch& operator=(const SuspendWatch&) = delete;

    int fd() const { return fds_[0]; }
    // Takes the keys noted so far.
    void drain() const {
        char buffer[64];
        while (::read(fds_[0], buffer, sizeof buffer) > 0) {
        }
    }

  private:
    int fds_[2] = {-1, -1};
    struct sigaction previous_ {};
};

// Stops the run as its job stops at Ctrl-Z, until the shell continues it.
void stop_the_run() {
    struct sigaction stop {
    }, handler{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &handler);
    ::kill(::getpid(), SIGTSTP);
    ::sigaction(SIGTSTP, &handler, nullptr);
}

// Waits until the pager has ended; true when Ctrl-Z ended it. Once the run is
// ending, or Ctrl-Z came, the pager is asked to end (SIGTERM, on which "less"
// leaves its screen, restores the terminal's modes and quits, as on "q"), and
// killed when it has not within the grace time; the terminal's modes are then
// put back as they were before it started. A pager of a run that is not the
// terminal's foreground (stopped from outside with its job, or continued in
// the background) is killed at once: setting the modes back from there would
// stop it again, and they are the foreground job's. Input typed ahead at the
// pager (the Enter after its "q") is dropped once it has ended by itself: it
// was meant for the pager, not for the question that follows.
bool wait_for_pager(pid_t pid, int stop_fd, bool ending, const TerminalModes& before,
                    const SuspendWatch& suspend) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool asked = false, killed = false, suspended = false;
    std::uint64_t kill_at = 0;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (ending && !asked) {
            asked = true;
            if (::isatty(STDOUT_FILENO) != 1 || in_terminal_foreground(STDOUT_FILENO)) {
                ::kill(pid, SIGTERM);
                ::kill(pid, SIGCONT);  // a pager stopped with the run takes it too
                kill_at = now_ms() + kPagerGraceMs;
            } else {
                ::kill(pid, SIGKILL);
                killed = true;
            }
        }
        if (asked && !killed && now_ms() >= kill_at) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        int timeout = pidfd >= 0 ? -1 : kPagerTickMs;
        if (asked && !killed) {
            const std::uint64_t left = kill_at - std::min(kill_at, now_ms());
            timeout =
                timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        pollfd fds[3];
        nfds_t count = 0;
        if (pidfd >= 0) fds[count++] = pollfd{pidfd, POLLIN, 0};
        const bool watch_stop = !ending && stop_fd >= 0;
        const nfds_t stop_at = count;
        if (watch_stop) fds[count++] = pollfd{stop_fd, POLLIN, 0};
        const bool watch_suspend = !ending && suspend.fd() >= 0;
        const nfds_t suspend_at = count;
        if (watch_suspend) fds[count++] = pollfd{suspend.fd(), POLLIN, 0};
        if (::poll(fds, count, timeout) <= 0) continue;
        if (watch_stop && fds[stop_at].revents != 0) {
            ending = true;
        } else if (watch_suspend && fds[suspend_at].revents != 0) {
            suspend.drain();
            suspended = true;
            ending = true;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (asked) {
        before.restore();
    } else if (in_terminal_foreground(STDIN_FILENO)) {
        ::tcflush(STDIN_FILENO, TCIFLUSH);
    }
    return suspended;
}

// Starts the pager `program` with `input` as its standard input, in the run's
// process group; -1 when it cannot be started. The pager ends when the run
// dies, also killed (SIGKILL), where the run has no say: the kernel sends it
// SIGTERM then, on which "less" sets the terminal's modes back and quits,
// rather than read on at the terminal that the shell has taken back. The
// kernel sends it when the thread that started the pager ends, and that thread
// waits for the pager until it has ended: it comes only with the run's end.
pid_t start_pager(const char* program, int input, char* const argv[], char* const envp[]) {
    // The start's errno, should the exec fail; the pipe closes on the exec.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return -1;
    const pid_t run = ::getpid();
    // Blocked until the child has put the run's handlers away: no signal runs
    // the run's code in the child.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        pathwalk::drop_parent_handlers_in_child();
        int err = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) err = errno;
        // A run that died before that sent nothing: the child was handed on.
        if (err == 0 && ::getppid() != run) ::_exit(127);
        if (err == 0 && ::dup2(input, STDIN_FILENO) < 0) err = errno;
        if (err == 0) {
            // As the installers, with no signal blocked.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program, argv, envp);
            err = errno;
        }
        ssize_t ignored = ::write(status[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(status[1]);
    if (pid < 0) {
        ::close(status[0]);
        return -1;
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(status[0]);
    if (n == 0) return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

void set_pager_stop_descriptor(int fd) { g_pager_stop.store(fd); }

void show_release_notes(std::string text) {
    ::setenv("LESSSECURE", "1", 1);
    const int stop_fd = g_pager_stop.load();
    const std::string pager = find_in_path("less", search_path());
    if (pager.empty()) return;
    std::vector<std::string> env = pager_environment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argv0 = "less";
    char* argv[] = {argv0.data(), nullptr};

    // Ctrl-Z at the pager ends it as "q" does and stops the run; once the
    // shell has made the job its foreground again, the notes are shown anew.
    // The secure "less" cannot stop itself, and one stopped from outside could
    // not leave its screen: a job ended while stopped (`kill %1`, also
    // `kill -9 %1`) would leave the terminal on the pager's screen.
    for (;;) {
        if (run_ending(stop_fd)) return;  // nothing to read for a run that is ending
        // The pager takes the terminal's modes as it starts, and sets them back
        // as it ends: it starts only once the run is the terminal's foreground
        // job, never over the modes of the shell that has it meanwhile.
        if (wait_for_terminal(STDOUT_FILENO) == TerminalTurn::Unreachable) return;
        bool suspended = false;
        {
            const TerminalModes before(STDOUT_FILENO);
            const SuspendWatch suspend(before.saved());
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return;
            const pid_t pid = start_pager(pager.c_str(), fds[0], argv, envp.data());
            ::close(fds[0]);
            if (pid < 0) {
                ::close(fds[1]);
                return;
            }
            const bool written = write_to_pager(fds[1], text, stop_fd);
            suspended = wait_for_pager(pid, stop_fd, !written, before, suspend);
        }
        if (!suspended || run_ending(stop_fd)) return;
        stop_the_run();
    }
}

}  // namespace quon
