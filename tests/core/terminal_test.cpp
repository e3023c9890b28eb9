// The run's terminal, on a pseudo-terminal: a child that leads a session with
// it as its controlling terminal stands for the run, and a process group of
// that session takes the terminal's foreground from it, as a shell gives the
// terminal to another job.
#include "core/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "pathwalk/child_signals.h"
#include "support/child_process.h"

namespace quon {
namespace {

using namespace quon::testing;

// A pseudo-terminal whose slave side the child takes; the master side stays
// open in the test for as long as the child runs.
struct PseudoTerminal {
    PseudoTerminal() { opened = ::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0; }
    ~PseudoTerminal() {
        if (!opened) return;
        ::close(master);
        ::close(slave);
    }
    bool opened = false;
    int master = -1;
    int slave = -1;
};

// In the child: a session of its own, with `slave` as its controlling terminal
// unless `controlling` is false (as `setsid` leaves a program at its shell's
// terminal). Setting the foreground back from the background must not stop it.
bool lead_a_session(int slave, bool controlling = true) {
    ::signal(SIGTTOU, SIG_IGN);
    if (::setsid() == -1) return false;
    return !controlling || ::ioctl(slave, TIOCSCTTY, 0) == 0;
}

// Another process group of the child's session, which waits to be killed.
class OtherGroup {
  public:
    explicit OtherGroup(int report) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report);
            ::setpgid(0, 0);
            for (;;) ::pause();
        }
        ::setpgid(pid_, pid_);
    }
    ~OtherGroup() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

std::string yes_no(bool value) { return value ? "yes" : "no"; }

bool echoes(int fd) {
    termios modes{};
    return ::tcgetattr(fd, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
}

TEST(TerminalTest, TheRunIsInTheForegroundOnlyWhileItsOwnGroupIs) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.opened);
    const ChildReport child = run_in_child([&](int report) {
        if (!lead_a_session(terminal.slave)) ::_exit(2);
        std::string seen = yes_no(in_terminal_foreground(terminal.slave));
        {
            OtherGroup other(report);
            ::tcsetpgrp(terminal.slave, other.pid());
            seen += ' ';
            seen += yes_no(in_terminal_foreground(terminal.slave));
            ::tcsetpgrp(terminal.slave, ::getpgrp());
            seen += ' ';
            seen += yes_no(in_terminal_foreground(terminal.slave));
        }
        seen += ' ';
        seen += yes_no(in_terminal_foreground(::open("/dev/null", O_RDWR)));
        write_report(report, seen);
    });
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.text, "yes no yes no");
}

// The modes are set back only while the run is the terminal's foreground: never
// over those of the job that has the terminal meanwhile. Modes are taken only in
// the foreground too.
TEST(TerminalTest, ModesAreSetBackOnlyInTheForeground) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.opened);
    const ChildReport child = run_in_child([&](int report) {
        if (!lead_a_session(terminal.slave)) ::_exit(2);
        const TerminalModes before(terminal.slave);
        std::string seen = "saved " + yes_no(before.saved());
        termios changed{};
        ::tcgetattr(terminal.slave, &changed);
        changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(terminal.slave, TCSANOW, &changed);
        {
            OtherGroup other(report);
            ::tcsetpgrp(terminal.slave, other.pid());
            before.restore();
            seen += ", in the background echo " + yes_no(echoes(terminal.slave));
            seen += " saved " + yes_no(TerminalModes(terminal.slave).saved());
            ::tcsetpgrp(terminal.slave, ::getpgrp());
        }
        before.restore();
        seen += ", in the foreground echo " + yes_no(echoes(terminal.slave));
        write_report(report, seen);
    });
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.text,
              "saved yes, in the background echo no saved no, in the foreground echo yes");
}

// A terminal that is not the run's controlling terminal (`setsid` at a shell's
// prompt) knows no job control of the run's: the run has its turn at once, and
// sets the modes back there; a descriptor that is no terminal has none.
TEST(TerminalTest, ATerminalThatIsNotTheControllingOneIsTheRunsOwn) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.opened);
    const ChildReport child = run_in_child([&](int report) {
        if (!lead_a_session(terminal.slave, false)) ::_exit(2);
        std::string seen = yes_no(in_terminal_foreground(terminal.slave));
        seen += ' ';
        seen += std::to_string(static_cast<int>(wait_for_terminal(terminal.slave)));
        const TerminalModes before(terminal.slave);
        termios changed{};
        ::tcgetattr(terminal.slave, &changed);
        changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(terminal.slave, TCSANOW, &changed);
        before.restore();
        seen += " echo " + yes_no(echoes(terminal.slave));
        seen += ' ';
        seen += std::to_string(static_cast<int>(wait_for_terminal(::open("/dev/null", O_RDWR))));
        write_report(report, seen);
    });
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.text, "yes " + std::to_string(static_cast<int>(TerminalTurn::Foreground)) +
                              " echo yes " +
                              std::to_string(static_cast<int>(TerminalTurn::NoTerminal)));
}

std::string disposition(int sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler == SIG_IGN ? "ignored" : now.sa_handler == SIG_DFL ? "default" : "caught";
}

// A run that is ending stops no more for the terminal: SIGTTIN and SIGTTOU are
// ignored (not caught: a write under TOSTOP then proceeds). A program it starts
// afterwards gets them at their default again, but one ignored when the run
// started, which stays ignored for the run and for what it starts.
TEST(TerminalTest, AnEndingRunIgnoresTheTerminalsStopsButNotForItsChildren) {
    const ChildReport child = run_in_child([&](int report) {
        ::signal(SIGTTIN, SIG_IGN);  // as the caller asked
        ::signal(SIGTTOU, [](int) {});
        ignore_terminal_stops();
        std::string seen = "run " + disposition(SIGTTIN) + " " + disposition(SIGTTOU);
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) ::_exit(2);
        const pid_t started = ::fork();
        if (started == 0) {
            pathwalk::drop_parent_handlers_in_child();
            const std::string in_child = disposition(SIGTTIN) + " " + disposition(SIGTTOU);
            write_report(pipe_fds[1], in_child);
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        seen += ", started " + read_to_end(pipe_fds[0]);
        ::waitpid(started, nullptr, 0);
        write_report(report, seen);
    });
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.text, "run ignored ignored, started ignored default");
}

// The modes are set back through the run's own descriptor of the terminal:
// the descriptor they were taken from may name the end of input by then (an
// ending run puts /dev/null on its standard input).
TEST(TerminalTest, ModesAreSetBackThoughTheDescriptorTheyWereTakenFromNamesNoTerminalNow) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.opened);
    const ChildReport child = run_in_child([&](int report) {
        if (!lead_a_session(terminal.slave)) ::_exit(2);
        if (::dup2(terminal.slave, STDIN_FILENO) != STDIN_FILENO) ::_exit(3);
        const TerminalModes before(STDIN_FILENO);
        termios changed{};
        ::tcgetattr(terminal.slave, &changed);
        changed.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        ::tcsetattr(terminal.slave, TCSANOW, &changed);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, STDIN_FILENO) != STDIN_FILENO) ::_exit(4);
        before.restore();
        termios now{};
        ::tcgetattr(terminal.slave, &now);
        write_report(report, std::string(echoes(terminal.slave) ? "echo" : "-echo") +
                                 ((now.c_lflag & ICANON) ? " icanon" : " -icanon"));
    });
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.text, "echo icanon");
}

}  // namespace
}  // namespace quon
