#include "core/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/run_stop.h"
#include "pathwalk/child_signals.h"

namespace quon {
namespace {

// How many times the run was continued (SIGCONT) while it waited for its turn.
std::atomic<unsigned> g_continued{0};

void on_continue(int) { g_continued.fetch_add(1); }

bool ignored(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The foreground process group of the terminal on `fd`, or -1 where there is
// none (no terminal, or one hung up). A terminal that is not the run's
// controlling one (ENOTTY: `setsid`) knows no job control of the run's: the
// run has it whenever it runs, as its foreground.
pid_t foreground_of(int fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    if (foreground == -1 && errno == ENOTTY && ::isatty(fd) == 1) return ::getpgrp();
    return foreground;
}

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

}  // namespace

bool in_terminal_foreground(int fd) {
    if (::isatty(fd) != 1) return false;
    const pid_t foreground = foreground_of(fd);
    return foreground != -1 && foreground == ::getpgrp();
}

void ignore_terminal_stops() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int sig : {SIGTTIN, SIGTTOU}) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        pathwalk::note_ignored_by_run(sig);
        ::sigaction(sig, &ignore, nullptr);
    }
}

TerminalTurn wait_for_terminal(int fd) {
    if (::isatty(fd) != 1) return TerminalTurn::NoTerminal;
    // A caller that ignored both asked that the run never stop for the terminal.
    const int stop = !ignored(SIGTTIN) ? SIGTTIN : !ignored(SIGTTOU) ? SIGTTOU : 0;
    struct sigaction counting {
    }, previous{};
    counting.sa_handler = on_continue;
    sigemptyset(&counting.sa_mask);
    counting.sa_flags = SA_RESTART;
    ::sigaction(SIGCONT, &counting, &previous);
    TerminalTurn turn = TerminalTurn::Unreachable;
    for (;;) {
        if (run_ending()) break;
        const pid_t foreground = foreground_of(fd);
        if (foreground == -1) break;  // the terminal is gone
        if (foreground == ::getpgrp()) {
            turn = TerminalTurn::Foreground;
            break;
        }
        if (stop == 0) break;
        // The whole job stops, as the kernel stops a job that reads the
        // terminal in the background; the shell's `fg` continues it. A stop
        // that did not happen (an orphaned group) brings no SIGCONT: the run
        // would only ask again and again.
        const unsigned before = g_continued.load();
        ::kill(0, stop);
        if (g_continued.load() == before) break;
    }
    ::sigaction(SIGCONT, &previous, nullptr);
    return turn;
}

TerminalModes::TerminalModes(int fd) {
    if (!in_terminal_foreground(fd) || ::tcgetattr(fd, &modes_) != 0) return;
    terminal_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

TerminalModes::~TerminalModes() {
    if (terminal_ >= 0) ::close(terminal_);
}

void TerminalModes::restore() const {
    // A terminal hung up meanwhile has no foreground: nothing is set there.
    if (terminal_ < 0 || !in_terminal_foreground(terminal_)) return;
    termios now{};
    // Unchanged modes are left alone: a drain that waits for output the user
    // held back (Ctrl-S) would hold up the run for nothing.
    if (::tcgetattr(terminal_, &now) == 0 && same_modes(now, modes_)) return;
    ::tcsetattr(terminal_, TCSADRAIN, &modes_);
}

}  // namespace quon
