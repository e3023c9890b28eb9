#include "extractor/release_notes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

#include "core/utility.h"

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

// Waits until the pager has ended. Once the run is ending the pager is asked
// to end (SIGTERM, on which "less" restores the terminal and quits), and
// killed when it has not within the grace time; the terminal's modes are then
// put back as they were before it started.
void wait_for_pager(pid_t pid, int stop_fd, bool ending) {
    termios modes{};
    const bool have_modes = ::isatty(STDOUT_FILENO) == 1 && ::tcgetattr(STDOUT_FILENO, &modes) == 0;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool asked = false, killed = false;
    std::uint64_t kill_at = 0;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (ending && !asked) {
            ::kill(pid, SIGTERM);
            asked = true;
            kill_at = now_ms() + kPagerGraceMs;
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
        pollfd fds[2];
        nfds_t count = 0;
        if (pidfd >= 0) fds[count++] = pollfd{pidfd, POLLIN, 0};
        const bool watch_stop = !ending && stop_fd >= 0;
        if (watch_stop) fds[count++] = pollfd{stop_fd, POLLIN, 0};
        if (::poll(fds, count, timeout) > 0 && watch_stop && fds[count - 1].revents != 0)
            ending = true;
    }
    if (pidfd >= 0) ::close(pidfd);
    if (killed && have_modes) {
        // The runner is in the terminal's foreground group; SIGTTOU is held
        // back all the same, should it not be.
        sigset_t ttou, previous;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &ttou, &previous);
        ::tcsetattr(STDOUT_FILENO, TCSADRAIN, &modes);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

}  // namespace

void set_pager_stop_descriptor(int fd) { g_pager_stop.store(fd); }

void show_release_notes(std::string text) {
    ::setenv("LESSSECURE", "1", 1);
    const int stop_fd = g_pager_stop.load();
    if (run_ending(stop_fd)) return;  // nothing to read for a run that is ending
    const std::string pager = find_in_path("less", search_path());
    if (pager.empty()) return;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);

    std::vector<std::string> env = pager_environment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argv0 = "less";
    char* argv[] = {argv0.data(), nullptr};

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, pager.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (spawned != 0) {
        ::close(fds[1]);
        return;
    }
    const bool written = write_to_pager(fds[1], text, stop_fd);
    wait_for_pager(pid, stop_fd, !written);
}

}  // namespace quon
