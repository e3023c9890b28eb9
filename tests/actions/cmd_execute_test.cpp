// The installer process runner against real child processes (small shell
// scripts written into a scratch extraction folder).
#include "actions/cmd_execute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string_view>
#include <thread>
#include <vector>

#include "actions/testing_hooks.h"
#include "actions_test_util.h"
#include "cmd_execute_test_util.h"
#include "core/installer_group.h"
#include "core/logger.h"
#include "core/system_hooks.h"
#include "core/utility.h"
#include "pathwalk/extraction_folder.h"
#include "support/child_process.h"
#include "support/fork_flushed.h"
#include "support/program_in_place.h"

namespace quon {
namespace {

using actions_test::read_file;
using actions_test::TempDir;
using actions_test::TestLogs;
using actions_test::write_file;
using actions_test::write_script;
using namespace cmd_test;

// The child is supervised through a process descriptor where the kernel has
// them (5.3 and later) and by asking for its end at short intervals where not;
// both must give the same results.
class ActionsCmdSupervision : public ActionsCmdExecute, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        ActionsCmdExecute::SetUp();
        testing::set_process_descriptors_unavailable_for_testing(!GetParam());
    }
    void TearDown() override { testing::set_process_descriptors_unavailable_for_testing(false); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, ActionsCmdSupervision, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WithProcessDescriptor" : "WithoutProcessDescriptor");
});

TEST_P(ActionsCmdSupervision, ExitStatusIsReportedWithItsText) {
    write_script(dir.file("inv"), "echo out; echo err >&2; exit 3\n");
    const CmdExecResult r = run_cmd_with_timeout("inv", dir.path(), 10);
    EXPECT_EQ(r.code, CMD_EXEC_COMPLETED);
    EXPECT_TRUE(r.exited_normally());
    EXPECT_EQ((r.exit_status >> 8) & 0xFF, 3);
    EXPECT_EQ(r.exit_code(), 3);
    EXPECT_EQ(r.status_text(), "exit status: 3");
    EXPECT_EQ(r.stdout_bytes, "out\n");
    EXPECT_EQ(r.stderr_dropped, 4u) << "standard error is counted, never kept";
}

// A child that died of a signal, here after it printed its document, did not
// end by itself: what it printed is kept for the logs, but the run code says
// it was killed.
TEST_P(ActionsCmdSupervision, AChildThatDiedOfASignalDidNotEndByItself) {
    write_script(dir.file("inv"), "echo '<doc/>'\nkill -TERM $$\nsleep 5\n");
    const CmdExecResult r = run_cmd_with_timeout("inv", dir.path(), 10);
    EXPECT_EQ(r.code, CMD_EXEC_KILLED);
    EXPECT_TRUE(r.ran);
    EXPECT_FALSE(r.exited_normally());
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.status_text(), "signal: 15 (SIGTERM)");
    EXPECT_EQ(r.stdout_bytes, "<doc/>\n");
}

TEST_P(ActionsCmdSupervision, TimeOutKillsTheWholeGroupAndReapsTheChild) {
    write_script(dir.file("hang"),
                 "echo $$ > child.pid\n"
                 "sleep 60 &\n"
                 "echo $! > grandchild.pid\n"
                 "echo started\n"
                 "sleep 60\n");
    const auto start = Clock::now();
    // Two seconds leave the script time to note its process IDs even on a
    // busy machine.
    const CmdExecResult r = run_cmd_with_timeout("hang", dir.path(), 2);
    const double took = seconds_since(start);
    EXPECT_EQ(r.code, CMD_EXEC_TIMED_OUT);
    EXPECT_GE(took, 2.0);
    // Killed, not ended by itself (its SIGKILL status says so); the bound only
    // keeps a hang from passing unseen, far below the script's own 60 s.
    EXPECT_LT(took, 45.0);
    EXPECT_EQ(r.status_text(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.stdout_bytes, "started\n");

    // The child was reaped by the runner: no zombie is left for anyone.
    const pid_t child = read_pid(dir.file("child.pid"));
    ASSERT_GT(child, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // The grandchild in the same group was killed too. Orphaned, it comes
    // back to this subreaper, which sees how it ended; when it died before
    // the shell did, the shell may have reaped it itself, and then it is gone.
    const pid_t grandchild = read_pid(dir.file("grandchild.pid"));
    ASSERT_GT(grandchild, 0);
    const pid_t waited = ::waitpid(grandchild, &status, 0);
    if (waited == grandchild) {
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    } else {
        EXPECT_EQ(errno, ECHILD);
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(grandchild)));
    }
}

TEST_P(ActionsCmdSupervision, TimeOutAlsoKillsAnInstallerThatLeftItsGroup) {
    // The installer tries to move itself into this test's group, where the
    // group kill would miss it: leading a session of its own, it cannot, and
    // is killed at its time-out either way.
    write_script(dir.file("escape"),
                 "exec perl -e '$| = 1; setpgrp(0, getpgrp(getppid())) and print \"left\\n\"; "
                 "print \"tried\\n\"; sleep 30'\n");
    const CmdExecResult r = run_cmd_with_timeout("escape", dir.path(), 2);
    EXPECT_EQ(r.code, CMD_EXEC_TIMED_OUT);
    // Killed at the time-out: an installer the run only waited for would
    // have ended by itself after its 30 s.
    EXPECT_EQ(r.status_text(), "signal: 9 (SIGKILL)") << "the escaped installer held the run";
    EXPECT_EQ(r.stdout_bytes, "tried\n") << "it left its group";
}

TEST_P(ActionsCmdSupervision, TheRunningInstallerIsOnRecordUntilReaped) {
    // The record names the boot, and the installer by its PID namespace, its
    // ID and its start time, and its group, led by it, in its session. It is
    // in place before the installer's first instruction.
    write_script(dir.file("rec"),
                 "cat /proc/sys/kernel/random/boot_id\n"
                 "ns=$(stat -L -c %i /proc/self/ns/pid)\n"
                 "start=$(cut -d')' -f2- /proc/$$/stat | cut -d' ' -f21)\n"
                 "session=$(cut -d')' -f2- /proc/$$/stat | cut -d' ' -f5)\n"
                 "echo $ns $$ $start\n"
                 "echo $ns g$$ $start $start $session\n"
                 "cat \"$1\"\n");
    const std::string record = installer_group_record_path();
    const CmdExecResult r = run_cmd_with_timeout("rec " + record, dir.path(), 10);
    ASSERT_EQ(r.code, CMD_EXEC_COMPLETED);
    std::size_t newline = 0;
    for (int line = 0; line < 3 && newline != std::string::npos; ++line)
        newline = r.stdout_bytes.find('\n', line == 0 ? 0 : newline + 1);
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(r.stdout_bytes.substr(newline + 1), r.stdout_bytes.substr(0, newline + 1));
    EXPECT_FALSE(std::filesystem::exists(record)) << "cleared once the installer was reaped";

    write_script(dir.file("hang"), "sleep 30\n");
    EXPECT_EQ(run_cmd_with_timeout("hang", dir.path(), 0).code, CMD_EXEC_TIMED_OUT);
    // Killed with its group at the time-out: once its members are gone too
    // (this process reaps them), it keeps no later run out.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        gone = !earlier_installer_process().has_value();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "no later run is kept out after a time-out";
}

std::atomic<int> g_own_ends{0};
void count_own_end() { g_own_ends.fetch_add(1); }

// The caller learns that the installer has ended by itself (the update's
// outcome is settled then), and only then: not for one killed at its time-out.
TEST_P(ActionsCmdSupervision, OnlyAnInstallerThatEndedByItselfIsToldAsEnded) {
    struct Case {
        const char* name;
        const char* script;
        std::uint64_t timeout;
        std::uint32_t code;
        int told;
    } cases[] = {
        {"exits", "exit 3\n", 10, CMD_EXEC_COMPLETED, 1},
        {"dies of a signal", "kill -KILL $$\n", 10, CMD_EXEC_KILLED, 0},
        {"killed at its time-out", "sleep 30\n", 0, CMD_EXEC_TIMED_OUT, 0},
        {"killed at a time-out of one second", "sleep 30\n", 1, CMD_EXEC_TIMED_OUT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(dir.file("inst"), c.script);
        g_own_ends.store(0);
        const CmdExecResult r = run_cmd_with_timeout("inst", dir.path(), c.timeout, &count_own_end);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(g_own_ends.load(), c.told);
    }
}

// The children of the calling thread that still run this program: forked
// and not yet replaced by another (an installer waiting for its go-ahead).
// What earlier tests left running (their installers' children) runs other
// programs, and an ended child has no program at all.
std::vector<pid_t> children_running_this_program() {
    std::vector<pid_t> children;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    std::ifstream in("/proc/thread-self/children");
    for (pid_t pid = 0; in >> pid;) {
        const auto program =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && program == self) children.push_back(pid);
    }
    return children;
}

// An installer that died of a signal, first seen as its time-out runs out
// (here one of no time at all, with the installer killed and dead before the
// wait's first look): it was killed, not timed out.
TEST_P(ActionsCmdSupervision, AnInstallerDeadOfASignalAsItsTimeOutRunsOutWasKilled) {
    write_script(dir.file("inst"), "exec sleep 30\n");
    bool killed = false;
    testing::set_before_installer_go_ahead_hook_for_testing([&] {
        const std::vector<pid_t> children = children_running_this_program();
        if (children.size() != 1) return;
        // Killed as it waits for its go-ahead, and dead (not reaped) by the time
        // the wait looks.
        ::kill(children.front(), SIGKILL);
        siginfo_t info{};
        killed =
            ::waitid(P_PID, static_cast<id_t>(children.front()), &info, WEXITED | WNOWAIT) == 0 &&
            info.si_code == CLD_KILLED;
    });
    const CmdExecResult r = run_cmd_with_timeout("inst", dir.path(), 0);
    testing::set_before_installer_go_ahead_hook_for_testing({});
    ASSERT_TRUE(killed) << "the installer was not the one child";
    EXPECT_EQ(r.code, CMD_EXEC_KILLED);
    EXPECT_EQ(r.status_text(), "signal: 9 (SIGKILL)");
}

void stop_on_usr1(int) { stop_installers(); }

// A signal that reaches the run's whole job (a closed terminal, kill -TERM
// -PGID) kills its installer too, here after the installer printed its
// document, and the run's handler and its wait race to see it. Either way the
// installer did not end by itself: the run is told of no end of its own, and
// the code is the stop's when the run's stop is already set as the wait looks,
// else the kill's (as for an installer killed alone). The run is held
// (SIGSTOP) while the installer dies; its stop, when there is one, is the
// first thing it takes when it goes on. The stop is for the rest of the
// process, so the run is a child process.
TEST_P(ActionsCmdSupervision, AnInstallerKilledWithTheRunIsNeverTakenAsEndedWhicheverIsSeenFirst) {
    struct Case {
        const char* name;
        bool stop_first;
        std::uint32_t code;
    } cases[] = {
        {"the run's stop seen first", true, CMD_EXEC_STOPPED},
        {"the installer's death seen first", false, CMD_EXEC_KILLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("gate"));
        std::filesystem::remove(dir.file("installer.pid"));
        ASSERT_EQ(::mkfifo(dir.file("gate").c_str(), 0600), 0);
        write_script(dir.file("inst"),
                     "echo '<doc/>'\necho $$ >installer.pid\nread answer <gate\nexit 0\n");
        const pid_t run = ::quon::testing::fork_flushed();
        ASSERT_GE(run, 0);
        if (run == 0) {
            testing::reset_installer_stop_for_testing();
            prepare_installer_stop();
            struct sigaction sa {};
            sa.sa_handler = stop_on_usr1;
            sigemptyset(&sa.sa_mask);
            ::sigaction(SIGUSR1, &sa, nullptr);
            g_own_ends.store(0);
            const CmdExecResult r = run_cmd_with_timeout("inst", dir.path(), 600, &count_own_end);
            const bool ok = r.code == c.code && g_own_ends.load() == 0 &&
                            r.status_text() == "signal: 15 (SIGTERM)" &&
                            r.stdout_bytes == "<doc/>\n";
            std::fprintf(stderr, "code %u, told %d, %s\n", r.code, g_own_ends.load(),
                         r.status_text().c_str());
            std::_Exit(ok ? 0 : 1);
        }
        const pid_t installer = await_pid(dir.file("installer.pid"));
        ASSERT_GT(installer, 0);
        ::kill(run, SIGSTOP);
        while (process_state(run) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(installer, SIGTERM);
        while (process_state(installer) != 'Z')
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (c.stop_first) ::kill(run, SIGUSR1);
        ::kill(run, SIGCONT);
        // The installer is dead: the run sees it at once, long before the
        // installer's time-out (a cap as a fail-safe).
        int status = 0;
        ASSERT_TRUE(::quon::testing::wait_capped(run, 60, status))
            << "the run did not see its installer's death";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A run started with SIGCHLD ignored (a caller that leaves its children to be
// reaped by the kernel passes that on) still learns at once how its installer
// ended, and the installer gets the signal ignored, as the run was started.
// The setting is for the rest of the process, so the run is a child process.
TEST_P(ActionsCmdSupervision, AnInstallerEndsAsItDidUnderAnIgnoredSigchld) {
    write_script(dir.file("quick"), "kill -TERM $$\nexit 3\n");
    write_script(dir.file("exits"), "exit 3\n");
    // No shell in between, which might set the signal's handling itself.
    std::filesystem::copy_file("/bin/cat", dir.file("cat"));
    const pid_t run = ::quon::testing::fork_flushed();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::signal(SIGCHLD, SIG_IGN);
        const auto start = Clock::now();
        const CmdExecResult exited = run_cmd_with_timeout("exits", dir.path(), 10);
        const CmdExecResult killed = run_cmd_with_timeout("quick", dir.path(), 10);
        const double took = seconds_since(start);
        const CmdExecResult status = run_cmd_with_timeout("cat /proc/self/status", dir.path(), 10);
        const auto at = status.stdout_bytes.find("\nSigIgn:");
        const unsigned long long ignored =
            at == std::string::npos ? 0
                                    : std::stoull(status.stdout_bytes.substr(at + 8), nullptr, 16);
        struct sigaction now {};
        ::sigaction(SIGCHLD, nullptr, &now);
        const bool ok = exited.code == CMD_EXEC_COMPLETED && exited.exit_code() == 3 &&
                        killed.code == CMD_EXEC_KILLED &&
                        killed.status_text() == "signal: 15 (SIGTERM)" &&
                        (ignored & (1ULL << (SIGCHLD - 1))) != 0 && now.sa_handler == SIG_IGN;
        std::fprintf(stderr, "codes %u %u, %s, took %.1f, ignored %llx\n", exited.code, killed.code,
                     killed.status_text().c_str(), took, ignored);
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(run, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The stop is for the rest of the process, so it runs in a child process.
TEST_F(ActionsCmdExecute, StopKillsTheRunningInstallerGroupAndRefusesNewOnes) {
    write_script(dir.file("hang"),
                 "sleep 30 &\n"
                 "echo $! > member.pid\n"
                 "sleep 30\n");
    write_script(dir.file("ok"), "exit 0\n");
    auto body = [&] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // not inherited by this child process
        prepare_installer_stop();
        // The stop comes once the installer has started its member, however
        // long a busy machine takes to get there.
        std::atomic<Clock::time_point> stopped_at{Clock::time_point::max()};
        std::thread stopper([&] {
            const auto give_up = Clock::now() + std::chrono::seconds(30);
            while (read_pid(dir.file("member.pid")) <= 0 && Clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stopped_at.store(Clock::now());
            stop_installers();
        });
        const CmdExecResult r = run_cmd_with_timeout("hang", dir.path(), 60);
        stopper.join();
        const double took = seconds_since(stopped_at.load());
        const pid_t member = read_pid(dir.file("member.pid"));
        // The member, orphaned, comes back to this subreaper: killed, not left
        // running. When it dies before the installer, the installer's own wait
        // may reap it first; then it is simply gone.
        int status = 0;
        const pid_t reaped = member > 0 ? ::waitpid(member, &status, 0) : -1;
        const bool killed_here =
            reaped == member && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const bool gone = reaped < 0 && errno == ECHILD && ::kill(member, 0) != 0 && errno == ESRCH;
        const bool member_killed = member > 0 && (killed_here || gone);
        const CmdExecResult later = run_cmd_with_timeout("ok", dir.path(), 5);
        const bool refused = later.code == CMD_EXEC_STOPPED && !later.ran;
        // The group's other members, killed with it, come back here too: once
        // they are gone, the stopped group keeps no later run out.
        bool group_gone = false;
        for (int i = 0; i < 500 && !group_gone; ++i) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            group_gone = !earlier_installer_process().has_value();
            if (!group_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Stopped and killed: an installer that was not would have ended by
        // itself after its 30 s, or at its time-out; the bound only keeps a
        // hang from passing unseen.
        const bool ok = r.code == CMD_EXEC_STOPPED && r.status_text() == "signal: 9 (SIGKILL)" &&
                        took < 20.0 && member_killed && refused && installers_stopped() &&
                        group_gone;
        std::fprintf(stderr, "code %u took %.1f after the stop, member %d refused %d\n", r.code,
                     took, member_killed, refused);
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// A stop that comes once the installer is on record, right before it would be
// let run: it never runs, not even for a moment before a kill (the kernel
// notes the open of its program that its start would make), and the run says
// it was not run and leaves nothing on record. The stop is for the rest of the
// process, so it runs in a child process.
TEST_F(ActionsCmdExecute, AStopBetweenTheRecordAndTheGoAheadKeepsTheInstallerUnrun) {
    write_script(dir.file("inst"), "exec sleep 30\n");
    auto body = [&] {
        prepare_installer_stop();
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0 || ::inotify_add_watch(watch, dir.file("inst").c_str(), IN_OPEN) < 0)
            std::_Exit(2);
        bool on_record = false;
        char event[sizeof(inotify_event) + NAME_MAX + 1];
        testing::set_before_installer_go_ahead_hook_for_testing([&] {
            on_record = earlier_installer_process().has_value();
            // The run's own look at the program, to execute what it opened, is
            // no start of it.
            while (::read(watch, event, sizeof event) > 0) {
            }
            stop_installers();
        });
        const CmdExecResult r = run_cmd_with_timeout("inst", dir.path(), 60);
        const bool opened = ::read(watch, event, sizeof event) > 0;
        const bool ok = on_record && !opened && r.code == CMD_EXEC_STOPPED && !r.ran &&
                        !earlier_installer_process().has_value();
        std::fprintf(stderr, "on record %d, program opened %d, code %u, ran %d\n", on_record,
                     opened, r.code, r.ran);
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// An installer that writes without a pause wakes the wait at every write: its
// time-out still comes, however short each of those waits is.
TEST_P(ActionsCmdSupervision, AnInstallerThatNeverStopsWritingStillTimesOut) {
    write_script(dir.file("chatty"), "exec yes\n");
    const auto start = Clock::now();
    const CmdExecResult r = run_cmd_with_timeout("chatty", dir.path(), 2);
    EXPECT_EQ(r.code, CMD_EXEC_TIMED_OUT);
    EXPECT_LT(seconds_since(start), 60.0) << "a hang guard";
    EXPECT_EQ(r.stdout_bytes.substr(0, 4), "y\ny\n");
}

TEST_P(ActionsCmdSupervision, ZeroTimeOutKillsAtOnce) {
    write_script(dir.file("hang"), "sleep 60\n");
    const auto start = Clock::now();
    const CmdExecResult r = run_cmd_with_timeout("hang", dir.path(), 0);
    // Killed (its SIGKILL status says so), long before the script's own end;
    // the bound only keeps a hang from passing unseen.
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(r.code, CMD_EXEC_TIMED_OUT);
    EXPECT_EQ(r.status_text(), "signal: 9 (SIGKILL)");
}

struct StartFailureCase {
    const char* name;
    const char* command;
    const char* log_text;
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class ActionsCmdExecuteStartFailure : public ActionsCmdExecute,
                                      public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(ActionsCmdExecuteStartFailure, YieldsCode35AndTheDefaultStatus) {
    write_file(dir.file("not_executable"), "#!/bin/sh\nexit 0\n");
    write_script(dir.file("ok"), "exit 0\n");
    const auto& c = GetParam();
    const CmdExecResult r = run_cmd_with_timeout(c.command, dir.path(), 5);
    EXPECT_EQ(r.code, CMD_EXEC_START_FAILED);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.stdout_bytes.empty());
    EXPECT_EQ(r.exit_code(), 1);
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("Failed to create process. Error : "), std::string::npos) << log;
    EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActionsCmdExecuteStartFailure,
    ::testing::Values(
        StartFailureCase{"missing", "no_such_tool -x", "No such file or directory"},
        StartFailureCase{"not_executable", "not_executable", "Permission denied"},
        StartFailureCase{"absolute", "/bin/true", "outside the extraction folder: /bin/true"},
        StartFailureCase{"dotdot", "../ok", "outside the extraction folder: ../ok"},
        StartFailureCase{"inner_dotdot", "sub/../../ok", "outside the extraction folder"},
        StartFailureCase{"only_blanks", " \t ", "holds no program name"}),
    [](const auto& info) { return std::string(info.param.name); });

// What an installer left at another installer's name is looked at through
// the held extraction folder before anything runs: a link to the host's
// program, a link on the way, a FIFO, a folder or nothing is a start failure
// that says what stood there, and the host's program never runs.
class ActionsProgramInPlace : public ActionsCmdExecute,
                              public ::testing::WithParamInterface<testing::ProgramInPlace> {};

TEST_P(ActionsProgramInPlace, IsRefusedAsWhatStandsThere) {
    const testing::ProgramInPlace& c = GetParam();
    const TempDir host_folder;
    const std::string host = host_folder.file("qtool");
    testing::write_host_program(host);
    c.place(dir.path(), c.program, host);
    pathwalk::hold_extraction_folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                     dir.path());
    const CmdExecResult r = run_cmd_with_timeout(std::string(c.program) + " -x", dir.path(), 60);
    pathwalk::release_extraction_folder();
    EXPECT_EQ(r.code, CMD_EXEC_START_FAILED);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.start_error, c.said);
    EXPECT_FALSE(std::filesystem::exists(host + ".ran")) << "the host's program ran";
}

INSTANTIATE_TEST_SUITE_P(Things, ActionsProgramInPlace,
                         ::testing::ValuesIn(testing::programs_in_place()),
                         [](const auto& info) { return std::string(info.param.name); });

// A program of the package runs, whichever it is: a script, one in a folder
// below, and a binary (a copy of the system's shell), in the held folder and
// in a folder the run does not hold. A script knows itself by its name as the
// command gives it ($0), as when it is run from a shell.
TEST_F(ActionsCmdExecute, ScriptsAndBinariesOfThePackageRunFromTheirOpenedFile) {
    std::filesystem::create_directory(dir.file("sub"));
    write_script(dir.file("script"), "echo \"$0 $1\"; exit 4\n");
    write_script(dir.file("sub/inner"), "echo \"$0 $1\"; exit 5\n");
    std::filesystem::copy_file("/bin/sh", dir.file("shell"));
    write_file(dir.file("body"), "echo \"body $1\"; exit 6\n");
    struct Case {
        const char* command;
        const char* out;
        int exit;
    } cases[] = {{"script a", "./script a\n", 4},
                 {"sub/inner b", "./sub/inner b\n", 5},
                 {"shell body c", "body c\n", 6}};
    for (const bool held : {true, false}) {
        if (held)
            pathwalk::hold_extraction_folder(
                ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir.path());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.command) + (held ? " held" : " as named"));
            const CmdExecResult r = run_cmd_with_timeout(c.command, dir.path(), 60);
            EXPECT_EQ(r.code, CMD_EXEC_COMPLETED) << r.start_error;
            EXPECT_EQ(r.exit_code(), c.exit);
            EXPECT_EQ(r.stdout_bytes, c.out);
        }
        if (held) pathwalk::release_extraction_folder();
    }
}

// A link put at the program's name once the run has looked at it, right
// before it runs: a binary runs as the file looked at, a script (run by its
// name) is refused by the kernel as a link; the host's program never runs.
TEST_F(ActionsCmdExecute, ALinkPutAtTheProgramsNameAfterTheLookIsNotRun) {
    const TempDir host_folder;
    const std::string host = host_folder.file("host");
    testing::write_host_program(host);
    write_file(dir.file("body"), "exit 6\n");
    struct Case {
        const char* name;
        std::uint32_t code;
        int exit;
        const char* said;
    } cases[] = {{"binary", CMD_EXEC_COMPLETED, 6, ""},
                 {"script", CMD_EXEC_START_FAILED, 1, "it is a symbolic link"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("prog"));
        if (std::string(c.name) == "binary")
            std::filesystem::copy_file("/bin/sh", dir.file("prog"));
        else
            write_script(dir.file("prog"), "exit 6\n");
        testing::set_before_installer_go_ahead_hook_for_testing([&] {
            std::filesystem::remove(dir.file("prog"));
            std::filesystem::create_symlink(host, dir.file("prog"));
        });
        const CmdExecResult r = run_cmd_with_timeout("prog body", dir.path(), 60);
        testing::set_before_installer_go_ahead_hook_for_testing(nullptr);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.exit_code(), c.exit);
        EXPECT_EQ(r.start_error, c.said);
        EXPECT_FALSE(std::filesystem::exists(host + ".ran")) << "the host's program ran";
    }
}

TEST_F(ActionsCmdExecute, MissingWorkingFolderIsAStartFailure) {
    const CmdExecResult r = run_cmd_with_timeout("ok", dir.file("gone"), 5);
    EXPECT_EQ(r.code, CMD_EXEC_START_FAILED);
}

TEST_P(ActionsCmdSupervision, MoreThanAPipeOfOutputDoesNotBlockTheInstaller) {
    // 3 MiB on standard output and 2 MiB on standard error, interleaved.
    write_script(dir.file("loud"),
                 "head -c 3145728 /dev/zero | tr '\\0' a\n"
                 "head -c 2097152 /dev/zero | tr '\\0' b >&2\n"
                 "exit 0\n");
    // A blocked installer would be killed at its time-out: completed, it was not.
    const CmdExecResult r = run_cmd_with_timeout("loud", dir.path(), 30);
    EXPECT_EQ(r.code, CMD_EXEC_COMPLETED);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.stdout_bytes.size(), 3145728u);
    EXPECT_EQ(r.stderr_dropped, 2097152u);
    EXPECT_EQ(r.stdout_bytes.find_first_not_of('a'), std::string::npos);
}

// What is kept of standard output stops one byte past the largest document;
// the rest is read and counted, and the log's share says how much it left
// out. Standard error is read and counted whole.
struct OutputBoundCase {
    const char* name;
    std::uint64_t written;  // bytes on standard output, and as many on standard error
};

class ActionsCmdOutputBound : public ActionsCmdExecute,
                              public ::testing::WithParamInterface<OutputBoundCase> {};

TEST_P(ActionsCmdOutputBound, KeepsTheStartOfEachStreamAndCountsTheRest) {
    const std::uint64_t written = GetParam().written;
    const std::string count = std::to_string(written);
    write_script(dir.file("loud"), "head -c " + count + " /dev/zero | tr '\\0' a\nhead -c " +
                                       count + " /dev/zero | tr '\\0' b >&2\nexit 0\n");
    const CmdExecResult r = run_cmd_with_timeout("loud", dir.path(), 120);
    EXPECT_EQ(r.code, CMD_EXEC_COMPLETED);
    EXPECT_EQ(r.exit_code(), 0);
    const std::uint64_t kept = std::min<std::uint64_t>(written, kKeptOutputBytes);
    EXPECT_EQ(r.stdout_bytes.size(), kept);
    EXPECT_EQ(r.stdout_dropped, written - kept);
    EXPECT_EQ(r.stderr_dropped, written);
    EXPECT_EQ(r.stdout_bytes.find_first_not_of('a'), std::string::npos);

    const std::string logged = r.stdout_log_text();
    const std::size_t shown = std::min<std::size_t>(written, textfile::kLoggedDocumentPrefix);
    EXPECT_EQ(logged.substr(0, shown), std::string(shown, 'a'));
    if (written > shown) {
        EXPECT_EQ(logged.substr(shown), "\n[" + std::to_string(written - shown) +
                                            " more bytes of the installer's output left out]");
    } else {
        EXPECT_EQ(logged.size(), shown);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ActionsCmdOutputBound,
    ::testing::Values(OutputBoundCase{"WithinTheLogShare", 4096},
                      OutputBoundCase{"ExactlyTheLogShare", textfile::kLoggedDocumentPrefix},
                      OutputBoundCase{"ALargestDocument", textfile::kMaxDocumentBytes},
                      OutputBoundCase{"OneBytePastIt", textfile::kMaxDocumentBytes + 1},
                      OutputBoundCase{"FarPastIt", std::uint64_t{64} << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActionsCmdExecuteText, LogShareCutsBeforeASequenceAndCountsWhatItLeftOut) {
    CmdExecResult r;
    // A four-byte sequence straddles the share's end; the stream went on for 10 bytes more.
    r.stdout_bytes = std::string(textfile::kLoggedDocumentPrefix - 2, 'a') + "\xF0\x9F\x98\x80z";
    r.stdout_dropped = 10;
    EXPECT_EQ(r.stdout_log_text(), std::string(textfile::kLoggedDocumentPrefix - 2, 'a') +
                                       "\n[15 more bytes of the installer's output left out]");
}

struct EscapedOutputCase {
    const char* name;
    std::string printed;  // what the installer prints
    std::size_t shown;    // the bytes of it the logs carry
    friend std::ostream& operator<<(std::ostream& os, const EscapedOutputCase& c) {
        return os << c.name;
    }
};

// Output the logs write longer than it is: ESC as "\u{1b}" (six bytes), NUL
// as "\u{0}" (five), a byte that is not UTF-8 as U+FFFD (three). The logs
// carry as much of its head as makes a mebibyte of such log text, never half
// an escape or a character, and a line that says how much was left out; the
// bytes kept for the documents are as the installer wrote them.
class ActionsCmdEscapedOutput : public ActionsCmdExecute,
                                public ::testing::WithParamInterface<EscapedOutputCase> {};

TEST_P(ActionsCmdEscapedOutput, IsBoundedAsTheLogsWriteIt) {
    const EscapedOutputCase& c = GetParam();
    const std::string& printed = c.printed;
    {
        std::ofstream out(dir.file("printed.bin"), std::ios::binary);
        out << printed;
    }
    write_script(dir.file("loud"), "cat printed.bin\nexit 0\n");
    const CmdExecResult r = run_cmd_with_timeout("loud", dir.path(), 120);
    EXPECT_EQ(r.code, CMD_EXEC_COMPLETED);
    EXPECT_TRUE(r.stdout_bytes == printed);

    const std::string logged = r.stdout_log_text();
    EXPECT_TRUE(logged == to_utf8_lossy(std::string_view(printed).substr(0, c.shown)) + "\n[" +
                              std::to_string(printed.size() - c.shown) +
                              " more bytes of the installer's output left out]")
        << logged.substr(logged.size() - std::min<std::size_t>(logged.size(), 100));
    // As the logs write it: the mebibyte and the left-out line.
    EXPECT_LE(log_text(logged).size(), kLoggedPrefixBytes + 64);
}

const std::size_t kOutputMiB = std::size_t{1} << 20;

std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ActionsCmdEscapedOutput,
    ::testing::Values(
        // 174762 escapes of six bytes make 1048572.
        EscapedOutputCase{"AllEsc", std::string(2 * kOutputMiB, '\x1b'), 174762},
        // 209715 escapes of five bytes make 1048575.
        EscapedOutputCase{"AllNul", std::string(2 * kOutputMiB, '\0'), 209715},
        // "€" ESC is nine bytes: 116508 pairs make 1048572, and one more "€" fits.
        EscapedOutputCase{"EscMixedWithUtf8", repeated("\xe2\x82\xac\x1b", 2 * kOutputMiB),
                          116508 * 4 + 3},
        // 349525 U+FFFD of three bytes make 1048575.
        EscapedOutputCase{"BytesThatAreNotUtf8", std::string(2 * kOutputMiB, '\xff'), 349525},
        // "a" ESC is seven bytes: 149796 pairs make 1048572, and one more "a" fits.
        EscapedOutputCase{"AnEscapeAcrossTheBound", repeated("a\x1b", 2 * kOutputMiB),
                          149796 * 2 + 1}),
    [](const auto& info) { return std::string(info.param.name); });

// How many looks (10 ms apart) a watcher gives the run to come back once the
// installer has ended: far more than it needs, on a loaded machine too.
constexpr int kLooksForTheRun = 1500;

// Waits for the installer whose number `pid_file` gets to end, then gives the
// run its looks to come back: whether it came back (`returned`) in time.
bool came_back_in_time(const std::string& pid_file, const std::atomic<bool>& returned) {
    const pid_t installer = await_pid(pid_file);
    while (installer > 0 && !ended(installer))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int look = 0; look < kLooksForTheRun && !returned.load(); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return returned.load();
}

// A grandchild that keeps the installer's pipes open does not hold the run:
// once the installer has ended, the run comes back with what it read while the
// grandchild still runs (a live process, not a zombie nobody reaped).
TEST_P(ActionsCmdSupervision, GrandchildHoldingThePipeCannotHangTheRun) {
    ASSERT_EQ(::mkfifo(dir.file("hold").c_str(), 0600), 0);
    write_script(dir.file("detach"),
                 "read g <hold &\n"
                 "echo $! > grandchild.pid\n"
                 "echo $$ > installer.pid\n"
                 "echo done\n"
                 "exit 0\n");
    std::atomic<bool> returned{false}, released_by_watcher{false};
    std::thread watcher([&] {
        if (came_back_in_time(dir.file("installer.pid"), returned)) return;
        // The run waits for the grandchild: let it end, so that the test does.
        released_by_watcher.store(true);
        while (!returned.load()) {
            release(dir.file("hold"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const CmdExecResult r = run_cmd_with_timeout("detach", dir.path(), 600);
    returned.store(true);
    watcher.join();
    const pid_t grandchild = read_pid(dir.file("grandchild.pid"));
    ASSERT_GT(grandchild, 0);
    const char state = process_state(grandchild);
    release(dir.file("hold"));
    ::waitpid(grandchild, nullptr, 0);  // handed to this subreaper once the installer ended
    EXPECT_EQ(r.code, CMD_EXEC_COMPLETED);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.stdout_bytes, "done\n");
    EXPECT_FALSE(released_by_watcher.load()) << "the run waited for the grandchild to end";
    EXPECT_TRUE(state == 'S' || state == 'R' || state == 'D')
        << "the grandchild was no longer running when the run came back: " << state;
}

// Without a process descriptor too, an installer that has ended is noticed at
// once, not at its time-out: the run comes back within a few looks of its end.
// The stop is for the rest of the process, so the run is a child process.
TEST_P(ActionsCmdSupervision, AnInstallerThatEndedIsNoticedAtOnce) {
    write_script(dir.file("quick"), "echo $$ > installer.pid\nexit 3\n");
    const pid_t run = ::quon::testing::fork_flushed();
    ASSERT_GE(run, 0);
    if (run == 0) {
        testing::reset_installer_stop_for_testing();
        prepare_installer_stop();
        std::atomic<bool> returned{false}, stopped_by_watcher{false};
        std::thread watcher([&] {
            if (came_back_in_time(dir.file("installer.pid"), returned)) return;
            stopped_by_watcher.store(true);
            stop_installers();
        });
        const CmdExecResult r = run_cmd_with_timeout("quick", dir.path(), 3600);
        returned.store(true);
        watcher.join();
        const bool ok =
            !stopped_by_watcher.load() && r.code == CMD_EXEC_COMPLETED && r.exit_code() == 3;
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(run, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the ended installer was noticed only at a stop";
}

// What the installer wrote just before it ended is all read, however much of
// it waits in the pipe when its end is noticed: the run is held (SIGSTOP)
// while the installer writes 300 KiB into a pipe it made large enough, and
// ends.
TEST_P(ActionsCmdSupervision, OutputWrittenJustBeforeTheEndIsKept) {
    ASSERT_EQ(::mkfifo(dir.file("gate").c_str(), 0600), 0);
    write_script(dir.file("last"),
                 "echo $$ > installer.pid\n"
                 "read g <gate\n"
                 "exec perl -e 'fcntl(STDOUT, 1031, 1048576) or die; print \"a\" x 307200'\n");
    const pid_t run = ::quon::testing::fork_flushed();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::setpgid(0, 0);
        const CmdExecResult r = run_cmd_with_timeout("last", dir.path(), 600);
        const bool ok = r.code == CMD_EXEC_COMPLETED && r.exit_code() == 0 &&
                        r.stdout_bytes == std::string(307200, 'a');
        std::fprintf(stderr, "kept %zu bytes\n", r.stdout_bytes.size());
        std::_Exit(ok ? 0 : 1);
    }
    const pid_t installer = await_pid(dir.file("installer.pid"));
    ASSERT_GT(installer, 0);
    ::kill(run, SIGSTOP);
    while (process_state(run) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!release(dir.file("gate"))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!ended(installer)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(run, SIGCONT);
    int status = 0;
    ::waitpid(run, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "output written just before the end was dropped";
}

TEST_F(ActionsCmdExecute, WordsSplitAtWhiteSpaceWithoutQuoting) {
    write_script(dir.file("args"), "for a in \"$@\"; do echo \"[$a]\"; done\n");
    // Runs of blanks, a tab, a no-break space and an ideographic space all
    // separate; quotes stay part of their words.
    const CmdExecResult r = run_cmd_with_timeout(
        "  args   one\t\"two three\"\xC2\xA0"
        "four\xE3\x80\x80"
        "five  ",
        dir.path(), 5);
    ASSERT_EQ(r.code, CMD_EXEC_COMPLETED);
    EXPECT_EQ(r.stdout_bytes, "[one]\n[\"two]\n[three\"]\n[four]\n[five]\n");
}

TEST_F(ActionsCmdExecute, ChildRunsInTheFolderWithLibraryPathDot) {
    write_script(dir.file("env"), "echo \"$LD_LIBRARY_PATH\"; pwd -P\n");
    ::setenv("LD_LIBRARY_PATH", "/somewhere/else", 1);
    const CmdExecResult r = run_cmd_with_timeout("env", dir.path(), 5);
    ASSERT_EQ(r.code, CMD_EXEC_COMPLETED);
    const std::string expected = ".\n" + std::filesystem::canonical(dir.path()).string() + "\n";
    EXPECT_EQ(r.stdout_bytes, expected);
}

TEST_F(ActionsCmdExecute, SigintCanBeIgnoredInTheChild) {
    write_script(dir.file("mask"), "grep '^SigIgn:' /proc/self/status\n");
    auto sigint_ignored = [&]() {
        const CmdExecResult r = run_cmd_with_timeout("mask", dir.path(), 5);
        EXPECT_EQ(r.code, CMD_EXEC_COMPLETED);
        const std::string hex = r.stdout_bytes.substr(r.stdout_bytes.find_first_not_of(" \t", 7));
        return (std::stoull(hex, nullptr, 16) & (1ULL << (SIGINT - 1))) != 0;
    };
    ::signal(SIGINT, SIG_DFL);  // whatever the test was started with
    EXPECT_FALSE(sigint_ignored());
    set_installer_sigint_ignored(true);
    EXPECT_TRUE(sigint_ignored());
    set_installer_sigint_ignored(false);
    EXPECT_FALSE(sigint_ignored());
}

void pipe_handler(int) {}

// An installer starts with SIGPIPE at its default, as from a shell, whether
// the runner ignores it (as under a service manager) or catches it.
TEST_F(ActionsCmdExecute, SigpipeIsAtItsDefaultInTheChild) {
    write_script(dir.file("mask"), "grep -E '^Sig(Ign|Cgt):' /proc/self/status\n");
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    struct Case {
        const char* name;
        void (*disposition)(int);
    };
    const Case cases[] = {{"ignored", SIG_IGN}, {"caught", pipe_handler}, {"default", SIG_DFL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction sa {};
        sa.sa_handler = c.disposition;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
        const CmdExecResult r = run_cmd_with_timeout("mask", dir.path(), 5);
        ASSERT_EQ(r.code, CMD_EXEC_COMPLETED);
        for (const char* field : {"SigIgn:", "SigCgt:"}) {
            const auto at = r.stdout_bytes.find(field);
            ASSERT_NE(at, std::string::npos) << r.stdout_bytes;
            const std::uint64_t mask = std::stoull(r.stdout_bytes.substr(at + 7), nullptr, 16);
            EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << field << r.stdout_bytes;
        }
    }
    ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(ActionsCmdExecuteText, SplitWords) {
    struct Case {
        const char* in;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"a", {"a"}},
        {"a    b  c     d", {"a", "b", "c", "d"}},
        {"\ta\nb\rc\vd\fe", {"a", "b", "c", "d", "e"}},
        {"a\xC2\x85"
         "b\xE1\x9A\x80"
         "c\xE2\x80\x8A"
         "d\xE2\x80\xA8"
         "e",
         {"a", "b", "c", "d", "e"}},
        {"a\xE2\x80\x8B"
         "b",
         {"a\xE2\x80\x8B"
          "b"}},                      // zero-width space is not White_Space
        {"a\xFF b", {"a\xFF", "b"}},  // invalid bytes stay in their word
        {"'x y'", {"'x", "y'"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_words(c.in), c.words) << c.in;
}

TEST(ActionsCmdExecuteText, NamesInsideTheFolder) {
    struct Case {
        const char* name;
        bool inside;
    };
    const Case cases[] = {{"inv", true},     {"l64/inv", true}, {"./inv", true},    {"a..b", true},
                          {"..inv", true},   {"", false},       {"/bin/sh", false}, {"..", false},
                          {"../inv", false}, {"a/../b", false}, {"a/..", false},    {"//x", false}};
    for (const auto& c : cases) EXPECT_EQ(is_name_inside_folder(c.name), c.inside) << c.name;
}

TEST(ActionsCmdExecuteText, WaitStatusText) {
    EXPECT_EQ(wait_status_text(0), "exit status: 0");
    EXPECT_EQ(wait_status_text(3 << 8), "exit status: 3");
    EXPECT_EQ(wait_status_text(9), "signal: 9 (SIGKILL)");
    EXPECT_EQ(wait_status_text(1), "signal: 1 (SIGHUP)");
    EXPECT_EQ(wait_status_text(11 | 0x80), "signal: 11 (SIGSEGV)");
}

}  // namespace
}  // namespace quon
