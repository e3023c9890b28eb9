// The run's terminal, on a pseudo-terminal: a child that leads a session with
// it as its controlling terminal stands for the run, and a process group of
// that session takes the terminal's foreground from it, as a shell gives the
// terminal to another job.
#include "core/terminal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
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

// A change of one control character alone (the interrupt key, the least count
// of a read) is a change of the modes: it is set back too.
struct ControlCharacterCase {
    const char* name;
    int index;
    cc_t changed_to;
    friend std::ostream& operator<<(std::ostream& os, const ControlCharacterCase& c) {
        return os << c.name;
    }
};

class ControlCharacters : public ::testing::TestWithParam<ControlCharacterCase> {};

TEST_P(ControlCharacters, AreSetBackWhenTheyAloneChanged) {
    const ControlCharacterCase& c = GetParam();
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.opened);
    const ChildReport child = run_in_child([&](int report) {
        if (!lead_a_session(terminal.slave)) ::_exit(2);
        termios at_start{};
        ::tcgetattr(terminal.slave, &at_start);
        if (at_start.c_cc[c.index] == c.changed_to) ::_exit(3);
        const TerminalModes before(terminal.slave);
        termios changed = at_start;
        changed.c_cc[c.index] = c.changed_to;
        ::tcsetattr(terminal.slave, TCSANOW, &changed);
        termios now{};
        ::tcgetattr(terminal.slave, &now);
        std::string seen = now.c_cc[c.index] == c.changed_to ? "changed" : "unchanged";
        before.restore();
        ::tcgetattr(terminal.slave, &now);
        seen += now.c_cc[c.index] == at_start.c_cc[c.index] ? ", set back" : ", left";
        write_report(report, seen);
    });
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.text, "changed, set back");
}

INSTANTIATE_TEST_SUITE_P(Keys, ControlCharacters,
                         ::testing::Values(ControlCharacterCase{"Interrupt", VINTR, 'x'},
                                           ControlCharacterCase{"LeastRead", VMIN, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// The descriptor kept to set the modes back is the run's alone: a program the
// run starts (an installer) does not get it.
TEST(TerminalTest, TheKeptDescriptorIsNotInheritedByAProgramTheRunStarts) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.opened);
    const ChildReport child = run_in_child([&](int report) {
        if (!lead_a_session(terminal.slave)) ::_exit(2);
        // The test's own descriptor of it is closed on an exec as well.
        ::fcntl(terminal.slave, F_SETFD, FD_CLOEXEC);
        const char* name = ::ttyname(terminal.slave);
        if (name == nullptr) ::_exit(3);
        const TerminalModes before(terminal.slave);
        if (!before.saved()) ::_exit(4);
        const std::string open_files =
            program_output({"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"});
        std::istringstream lines(open_files);
        int of_the_terminal = 0;
        for (std::string line; std::getline(lines, line);) of_the_terminal += line == name;
        write_report(report, open_files.empty() ? std::string("nothing listed")
                                                : std::to_string(of_the_terminal) + " inherited");
    });
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.text, "0 inherited");
}

// Modes that did not change are not set again: setting them waits until the
// terminal has taken what is being written to it, which output the user held
// back (Ctrl-S) delays for as long as the user likes. Here a writer is held
// that way while the modes are set back; the cap only ends a child that hangs.
TEST(TerminalTest, UnchangedModesAreNotSetAgainBehindHeldOutput) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.opened);
    const ChildReport child = run_in_child_capped(
        [&](int report) {
            if (!lead_a_session(terminal.slave)) ::_exit(2);
            termios modes{};
            ::tcgetattr(terminal.slave, &modes);
            modes.c_iflag |= IXON;
            ::tcsetattr(terminal.slave, TCSANOW, &modes);
            const TerminalModes before(terminal.slave);
            if (::write(terminal.master, "\x13", 1) != 1) ::_exit(3);  // Ctrl-S
            static std::atomic<pid_t> writer_tid{0};
            static int slave = -1;
            slave = terminal.slave;
            pthread_t writer;
            ::pthread_create(
                &writer, nullptr,
                [](void*) -> void* {
                    writer_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
                    static char block[1 << 20];
                    for (;;) {
                        if (::write(slave, block, sizeof block) < 0 && errno != EINTR) break;
                    }
                    return nullptr;
                },
                nullptr);
            // Until the writer waits inside its write.
            const std::string writing = std::to_string(SYS_write) + " ";
            bool held = false;
            for (int look = 0; look < 2000 && !held; ++look) {
                const pid_t tid = writer_tid.load();
                if (tid != 0) {
                    const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
                    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                    char text[64] = {};
                    if (fd >= 0) {
                        [[maybe_unused]] const ssize_t n = ::read(fd, text, sizeof text - 1);
                        ::close(fd);
                    }
                    held = std::string(text).starts_with(writing);
                }
                if (!held) ::usleep(5000);
            }
            if (!held) {
                write_report(report, "the writer was never held");
                ::_exit(0);
            }
            before.restore();
            write_report(report, "set back while the output is held");
            ::_exit(0);  // the writer ends with the child
        },
        30);
    EXPECT_FALSE(child.hung) << "setting the unchanged modes waited for the held output";
    ASSERT_TRUE(child.ran);
    EXPECT_EQ(child.text, "set back while the output is held");
}

}  // namespace
}  // namespace quon
