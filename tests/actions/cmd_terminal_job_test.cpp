// The installer runner at a terminal: an installer in the run's job, its
// time-out and stop, the run stopped by the terminal's keys, and signals
// between fork and exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "actions/cmd_execute.h"
#include "actions/testing_hooks.h"
#include "actions_test_util.h"
#include "cmd_execute_test_util.h"
#include "core/installer_group.h"
#include "core/process_table.h"
#include "core/system_hooks.h"
#include "core/testing_hooks.h"
#include "pathwalk/process_stamp.h"
#include "support/fork_flushed.h"
#include "support/handler_in_children.h"

namespace quon {
namespace {

using actions_test::write_script;
using namespace cmd_test;

// The two ways an installer is ended: its time-out, and a stop of the run.
struct EndingCase {
    const char* name;
    bool stop;
    std::uint32_t code;
};
const EndingCase kEndings[] = {{"time-out", false, CMD_EXEC_TIMED_OUT},
                               {"stop", true, CMD_EXEC_STOPPED}};

// When `stop`, a thread that stops the installers once the installer has
// written its number to `told` (or a loaded machine's wait for it is spent).
std::thread stop_once_told(bool stop, const std::string& told) {
    if (!stop) return {};
    return std::thread([told] {
        await_pid(told);
        stop_installers();
    });
}

// An installer started for the interactive flow stays in the run's process
// group when standard input is the run's terminal, so that the terminal's
// keys reach both, and reads that terminal; without a terminal, or outside
// that flow, it leads a group of its own. Outside the terminal's job it would
// sit stopped reading the terminal: it reads the end of input at once instead,
// and without a terminal it reads the run's own input.
TEST_F(ActionsCmdExecute, AnInstallerSharesTheRunsGroupOnlyInItsJobAtATerminal) {
    // The group it runs in, the group on record for it (what it leaves in the
    // run's job is recorded only under the run's group), and what it reads.
    write_script(dir.file("group"),
                 "cut -d')' -f2 /proc/$$/stat | cut -d' ' -f4\n"
                 "grep -o ' g[0-9]*' \"$1\" | head -n 1 | cut -c3-\n"
                 "if [ -t 0 ]; then echo terminal; elif read -r line; then echo \"read $line\"; "
                 "else echo end; fi\n");
    struct Case {
        const char* name;
        bool in_run_job;
        bool terminal;
        bool shares;
        const char* input;
    } cases[] = {
        {"in the run's job at a terminal", true, true, true, "terminal"},
        {"in the run's job without a terminal", true, false, false, "read piped"},
        {"outside the run's job at a terminal", false, true, false, "end"},
        {"outside the run's job without a terminal", false, false, false, "read piped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int code = in_a_terminal_session([&] {
            if (!c.terminal) {
                int fds[2];
                if (::pipe(fds) != 0 || ::write(fds[1], "piped\n", 6) != 6) return 20;
                ::close(fds[1]);
                if (::dup2(fds[0], STDIN_FILENO) < 0) return 20;
            }
            set_installer_in_run_job(c.in_run_job);
            const CmdExecResult r =
                run_cmd_with_timeout("group " + installer_group_record_path(), dir.path(), 20);
            if (r.code != CMD_EXEC_COMPLETED || r.stdout_bytes.empty()) return 21;
            const pid_t group = static_cast<pid_t>(std::stol(r.stdout_bytes));
            const std::size_t second = r.stdout_bytes.find('\n') + 1;
            const std::size_t third = r.stdout_bytes.find('\n', second) + 1;
            if (third == 0 || third >= r.stdout_bytes.size() ||
                std::stol(r.stdout_bytes.substr(second)) != group)
                return 22;  // recorded under another group than its own
            if (r.stdout_bytes.substr(third) != std::string(c.input) + "\n") return 24;
            // While it ran, this run was its leftovers' reaper; no longer.
            int reaper = 1;
            if (::prctl(PR_GET_CHILD_SUBREAPER, &reaper) != 0 || reaper != 0) return 23;
            return group == ::getpgrp() ? 1 : 0;
        });
        EXPECT_EQ(code, c.shares ? 1 : 0)
            << "22: recorded under another group; 24: the installer's input was not " << c.input;
    }
}

// At its time-out, and when the run is stopped, an installer in the run's job
// is ended with everything it started: a plain child, a double-forked one, one
// in a session of its own, and what those started in turn. Nothing else is:
// neither a child the run started before the installer nor one outside it.
TEST_F(ActionsCmdExecute, TimeOutAndStopEndAllThatAnInstallerInTheRunsJobStarted) {
    write_script(dir.file("tree"),
                 "sleep 60 & echo $! >plain\n"
                 "(sleep 60 & echo $! >orphan)\n"
                 "setsid sh -c 'sleep 60 & echo $! >deep; exec sleep 60' & echo $! >session\n"
                 "while [ ! -s deep ]; do sleep 0.05; done\n"
                 "echo $$ >installer\n"
                 "sleep 60\n");
    for (const EndingCase& c : kEndings) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"plain", "orphan", "session", "deep", "installer"})
            std::filesystem::remove(dir.file(name));
        const pid_t bystander =
            ::quon::testing::fork_flushed();  // this test's own child, not the installer's
        if (bystander == 0) {
            ::pause();
            ::_exit(0);
        }
        const int code = in_a_terminal_session([&] {
            // The run's own child, in its group, started before the installer.
            const pid_t older = ::quon::testing::fork_flushed();
            if (older == 0) {
                ::pause();
                ::_exit(0);
            }
            if (older < 0) return 32;
            // A clock tick or more later: start times are counted in ticks.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            set_installer_in_run_job(true);
            set_installer_sigint_ignored(true);
            prepare_installer_stop();
            std::thread stopper = stop_once_told(c.stop, dir.file("installer"));
            // Long enough for the script to start everything on a loaded machine.
            const CmdExecResult r = run_cmd_with_timeout("tree", dir.path(), c.stop ? 120 : 5);
            if (stopper.joinable()) stopper.join();
            const bool older_ended = ended(older);
            ::kill(older, SIGKILL);
            ::waitpid(older, nullptr, 0);
            return r.code != c.code ? 30 : older_ended ? 31 : 0;
        });
        EXPECT_EQ(code, 0) << "31: the run's own child older than the installer was ended";
        for (const char* name : {"plain", "orphan", "session", "deep", "installer"}) {
            const pid_t pid = read_pid(dir.file(name));
            ASSERT_GT(pid, 0) << name;
            bool gone = false;
            for (int i = 0; i < 500 && !gone; ++i) {
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                gone = ended(pid);
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(gone) << name << " " << pid << " still runs";
            if (!gone) ::kill(pid, SIGKILL);
        }
        EXPECT_FALSE(ended(bystander)) << "a process the installer did not start was ended";
        ::kill(bystander, SIGKILL);
        ::waitpid(bystander, nullptr, 0);
    }
}

// An installer outside the run's job at a terminal leads a session of its own
// without a controlling terminal, whichever way it ends: setting the
// terminal's modes or reading it through /dev/tty fails at once ("No such
// device or address") instead of stopping it until its time-out. Its session
// is its group, on record, and killed whole at its time-out and at a stop.
TEST_F(ActionsCmdExecute, AnInstallerOutsideTheTerminalsJobHasNoTerminalAndIsEndedWhole) {
    // Told last, in `ids`: its number, group, session and terminal (0: none),
    // once it has tried the terminal and started a child; `recorded` holds the
    // group's line of the installer record.
    write_script(dir.file("terminal_user"),
                 "stty -echo -icanon 2>>tried </dev/tty\n"
                 "head -c 1 2>>tried </dev/tty >/dev/null\n"
                 "grep -o ' g[0-9]* [0-9]* [0-9]* [0-9]*' \"$2\" >recorded\n"
                 "sleep 60 & echo $! >member\n"
                 "set -- \"$1\" $(cut -d')' -f2 /proc/$$/stat)\n"
                 "echo \"$$ $4 $5 $6\" >ids\n"
                 "[ \"$1\" = end ] && { kill $!; exit 3; }\n"
                 "sleep 60\n");
    struct Case {
        const char* name;
        const char* mode;
        bool stop;
        std::uint64_t timeout;
        std::uint32_t code;
    } cases[] = {
        // A stuck installer fails the first by its time-out.
        {"ends by itself", "end", false, 60, CMD_EXEC_COMPLETED},
        {"time-out", "wait", false, 20, CMD_EXEC_TIMED_OUT},
        {"stop", "wait", true, 120, CMD_EXEC_STOPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"tried", "recorded", "member", "ids"})
            std::filesystem::remove(dir.file(name));
        const int code = in_a_terminal_session([&] {
            termios before{};
            if (::tcgetattr(STDIN_FILENO, &before) != 0) return 60;
            set_installer_in_run_job(false);
            prepare_installer_stop();
            std::thread stopper = stop_once_told(c.stop, dir.file("ids"));
            const CmdExecResult r = run_cmd_with_timeout(
                std::string("terminal_user ") + c.mode + " " + installer_group_record_path(),
                dir.path(), c.timeout);
            if (stopper.joinable()) stopper.join();
            termios after{};
            if (::tcgetattr(STDIN_FILENO, &after) != 0) return 60;
            if (before.c_lflag != after.c_lflag) return 61;
            if (r.code != c.code) return 62;
            if (c.code == CMD_EXEC_COMPLETED && r.exit_code() != 3) return 63;
            return 0;
        });
        EXPECT_EQ(code, 0) << "61: the terminal's modes changed; 62: not ended as " << c.name;
        const std::string tried = read_file(dir.file("tried"));
        // Each of the two tries failed so.
        const std::size_t first = tried.find("No such device or address");
        EXPECT_NE(first, std::string::npos) << tried;
        EXPECT_NE(first, tried.rfind("No such device or address")) << tried;
        const pid_t installer = read_pid(dir.file("ids"));
        ASSERT_GT(installer, 0);
        const std::string ids = read_file(dir.file("ids"));
        const std::string self = std::to_string(installer);
        EXPECT_EQ(ids, self + " " + self + " " + self + " 0\n")
            << "number, group, session, terminal";
        // " g<group> <leader start> <since> <session>"
        const std::string recorded = read_file(dir.file("recorded"));
        EXPECT_EQ(recorded.rfind(" g" + self + " ", 0), 0u) << recorded;
        EXPECT_TRUE(recorded.ends_with(" " + self + "\n")) << "its session: " << recorded;
        if (c.code == CMD_EXEC_COMPLETED) continue;
        const pid_t member = read_pid(dir.file("member"));
        ASSERT_GT(member, 0);
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            gone = ended(member);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "its group's other process still runs";
        if (!gone) ::kill(member, SIGKILL);
    }
}

// Every process /proc shows, read past the seam that can hide some of them.
std::vector<ProcessEntry> processes_in_proc() {
    std::vector<ProcessEntry> all;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto id = static_cast<pid_t>(std::stol(name));
        if (const auto stat = pathwalk::read_process_stat(id))
            all.push_back({id, static_cast<pid_t>(stat->parent), static_cast<pid_t>(stat->group),
                           static_cast<pid_t>(stat->session), stat->start, stat->ended()});
    }
    return all;
}

// An installer in the run's job that keeps starting children, in the
// foreground, in the background and detached (handed to the run at once): a
// look at the process table is no snapshot, and the first look of its end may
// miss all that was born while it went on. Here the first look after the
// installer has started sees the installer alone; at its time-out and at a
// stop, nothing of it lives once the run has ended it.
TEST_F(ActionsCmdExecute, AnInstallerThatKeepsForkingIsEndedWhole) {
    write_script(dir.file("forker"),
                 "while :; do\n"
                 "  sleep 600 & (sleep 600 &)\n"
                 "  [ -s installer ] || echo $$ >installer\n"
                 "  sleep 0.2\n"
                 "done\n");
    for (const EndingCase& c : kEndings) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("installer"));
        const int code = in_a_terminal_session([&] {
            set_installer_in_run_job(true);
            prepare_installer_stop();
            bool missed = false;
            ::quon::testing::set_process_list_for_testing([&] {
                std::vector<ProcessEntry> all = processes_in_proc();
                const std::string told = read_file(dir.file("installer"));
                if (!missed && !told.empty() && told.back() == '\n') {
                    missed = true;
                    const auto installer = static_cast<pid_t>(std::stol(told));
                    std::erase_if(all, [&](const ProcessEntry& p) { return p.id != installer; });
                }
                return all;
            });
            std::thread stopper = stop_once_told(c.stop, dir.file("installer"));
            // Long enough for the script to tell its number on a loaded machine.
            const CmdExecResult r = run_cmd_with_timeout("forker", dir.path(), c.stop ? 120 : 5);
            if (stopper.joinable()) stopper.join();
            ::quon::testing::set_process_list_for_testing(nullptr);
            // What lives on below this run, killed here so that no failure
            // leaves it running.
            const ProcessMap map;
            int left = 0;
            for (const ProcessEntry& p : map.all()) {
                if (p.id == ::getpid() || p.ended || !map.descends_from(p.id, ::getpid())) continue;
                ++left;
                ::kill(p.id, SIGKILL);
            }
            while (::waitpid(-1, nullptr, 0) > 0) {
            }
            return r.code != c.code ? 30 : !missed ? 32 : left > 0 ? 31 : 0;
        });
        EXPECT_EQ(code, 0) << "31: processes the installer started live on; 32: no look missed "
                              "them";
    }
}

// The terminal's Ctrl-Z stops the run with its installer; the time the run
// spends stopped is not the installer's: continued after longer than its
// time-out, the installer still ends by itself within it.
TEST_F(ActionsCmdExecute, TimeTheRunSpendsStoppedDoesNotEndItsInstallersTimeOut) {
    constexpr int kTimeOut = 4;
    write_script(dir.file("gated"), "echo $$ >installer\nread answer <gate\nexit 7\n");
    ASSERT_EQ(::mkfifo(dir.file("gate").c_str(), 0600), 0);
    // The run is forked before the user's thread starts: a thread that
    // allocates while the process forks can leave the child's allocator
    // locked (under AddressSanitizer), and the run would hang in it.
    const pid_t run = ::quon::testing::fork_flushed();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::setpgid(0, 0);
        testing::reset_installer_stop_for_testing();
        const CmdExecResult r = run_cmd_with_timeout("gated", dir.path(), kTimeOut);
        ::_exit(r.code == CMD_EXEC_COMPLETED && r.exit_code() == 7 ? 0 : 40 + (r.code & 7));
    }
    ::setpgid(run, run);
    std::thread user([&] {
        while (read_pid(dir.file("installer")) <= 0) {
        }
        // The run's group, stopped as Ctrl-Z stops it, for twice the time-out.
        ::kill(-run, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(2 * kTimeOut + 1));
        ::kill(-run, SIGCONT);
        const int gate = ::open(dir.file("gate").c_str(), O_WRONLY | O_NONBLOCK);
        if (gate >= 0) {
            const ssize_t n = ::write(gate, "go\n", 3);
            (void)n;
            ::close(gate);
        }
    });
    int status = 0;
    ::waitpid(run, &status, 0);
    user.join();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "41: timed out";
}

// Between fork and exec the child takes no signal through the run's
// handlers: hang-ups flood the run's process group, which an installer in the
// run's job shares until its exec, while installers start one after another;
// the run's handler only ever runs in the run.
// The runs take seconds together, a child killed by the flood included: one
// whose death the wait missed would hold its run up to its time-out.
constexpr int kRunsCap = 120;

TEST_F(ActionsCmdExecute, NoSignalReachesTheRunsHandlerInAChildBeforeItsExec) {
    write_script(dir.file("quick"), "exit 0\n");
    const int code = in_a_terminal_session(
        [&] {
            set_installer_in_run_job(true);
            int started = 0;
            const int elsewhere =
                ::quon::testing::sighup_handler_runs_in_children([&](const auto& caught_elsewhere) {
                    for (int i = 0; i < 150 && !caught_elsewhere(); ++i)
                        started += run_cmd_with_timeout("quick", dir.path(), 60).code !=
                                   CMD_EXEC_START_FAILED;
                });
            return elsewhere != 0 ? 51 : started > 0 ? 0 : 50;
        },
        kRunsCap);
    EXPECT_NE(code, 51) << "the run's handler ran in a child";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quon
