// The on-disk record of a run's installer process group, against real process
// groups: a later run must see an earlier run's installer that is still alive,
// and nothing else.
#include "core/installer_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process_table.h"
#include "core/system_hooks.h"
#include "core/testing_hooks.h"
#include "pathwalk/process_stamp.h"
#include "support/child_process.h"
#include "support/held_installer.h"
#include "support/runner_test_util.h"

extern char** environ;

namespace quon {
namespace {

using quon::testing::HeldInstaller;
using quon::testing::read_file;
using quon::testing::TempDir;
using quon::testing::write_file;

// A shell in a process group of its own that leaves a member beside itself:
// like an installer script running a tool.
pid_t start_group(const std::string& script) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Waits until the group has a member other than its leader.
bool wait_for_member(pid_t pgid) {
    for (int i = 0; i < 500; ++i) {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (pid != pgid && ::getpgid(pid) == pgid) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A process number as a word of the record's lines: `lead` (" ", or " g" for
// a group), the number, a space.
std::string word_of(pid_t id, std::string_view lead = " ") {
    std::string word(lead);
    word += std::to_string(id);
    word += ' ';
    return word;
}

class InstallerGroup : public ::testing::Test {
  protected:
    void SetUp() override {
        // Orphaned members come back to this process, which reaps them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        quon::testing::set_updatepackage_dir_for_testing(dir_.path() + "/");
    }
    void TearDown() override {
        quon::testing::set_updatepackage_dir_for_testing("/var/log/quon/updatepackage/");
        for (pid_t pid : started_) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    pid_t group(const std::string& script) {
        const pid_t pid = start_group(script);
        EXPECT_GT(pid, 0);
        started_.push_back(pid);
        return pid;
    }
    std::string record() const { return installer_group_record_path(); }
    // A record of this boot and namespace holding the one group `id`, its
    // installer started at `since` in `session`; false without a namespace.
    bool record_group(pid_t id, unsigned long long since, pid_t session) const {
        const auto own = own_pid_namespace();
        if (!own) return false;
        write_file(record(), own->boot + "\n" + std::to_string(own->id) + " g" +
                                 std::to_string(id) + " 0 " + std::to_string(since) + " " +
                                 std::to_string(session) + "\n");
        return true;
    }
    // Leaves the boot and the first line, the installer's own, on record.
    void keep_only_the_installers_line() const {
        const std::string text = read_file(record());
        write_file(record(), text.substr(0, text.find('\n', 37) + 1));
    }

    TempDir dir_;
    std::vector<pid_t> started_;
};

TEST_F(InstallerGroup, NoRecordMeansNoEarlierInstaller) {
    EXPECT_FALSE(earlier_installer_process().has_value());
}

// Noted at its start, the installer itself is on record with its group:
// should the runner die, the installer keeps later runs out while it runs,
// and so does what it started in its group, a plain child or a double-forked
// one, after it has ended unseen, until that has ended too.
TEST_F(InstallerGroup, WhatTheInstallerStartedInItsGroupKeepsLaterRunsOutAfterTheRunnerDied) {
    for (const char* child : {"sleep 30 & wait", "(sleep 30 &) ; exec sleep 30"}) {
        SCOPED_TRACE(child);
        const pid_t leader = group(child);
        ASSERT_TRUE(wait_for_member(leader));
        note_installer_group(leader, leader);
        EXPECT_EQ(record(), dir_ / ".installer");
        EXPECT_EQ(quon::testing::file_mode(record()), 0600u);
        EXPECT_TRUE(earlier_installer_process().has_value());

        // The runner died and the leader was reaped: its end went unseen.
        kill_and_reap(leader);
        EXPECT_TRUE(earlier_installer_process().has_value()) << "its child still runs in its group";
        ::kill(-leader, SIGKILL);
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            gone = !earlier_installer_process().has_value();
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "the child has ended";
        ::unlink(record().c_str());
    }
}

// A look at the process table is no snapshot: a process born while it goes on,
// under a number below where it has come, is not seen, while its parent,
// looked at after it ended, shows as ended. An installer that left a relay
// in its group, each process starting the next and ending at once, keeps
// later runs out at every look all the same.
TEST_F(InstallerGroup, ARelayOfProcessesThatEachStartTheNextKeepsLaterRunsOut) {
    const std::string relay = dir_.path() + "/relay";
    write_file(relay, "#!/bin/sh\n\"$0\" &\n");
    ASSERT_EQ(::chmod(relay.c_str(), 0755), 0);
    const pid_t leader = group("'" + relay + "' & exec sleep 30");
    ASSERT_TRUE(wait_for_member(leader));
    note_installer_group(leader, leader);
    // The runner died and the leader was reaped: its end went unseen.
    kill_and_reap(leader);
    int missed = 0;
    for (int check = 0; check < 5; ++check) {
        if (!earlier_installer_process().has_value()) ++missed;
        // The relay's ended processes come back to this process.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    ::kill(-leader, SIGKILL);
    EXPECT_EQ(missed, 0) << "checks that found the relay's group ended";
}

// An installer that shares the group of its run, which a script that runs the
// package leads: once the run has died, what the installer started keeps
// later runs out, but neither the script nor what the script starts later
// (the next run, a `tee` beside it) does. The script started well before the
// installer, as a run takes a while to get to its installers.
TEST_F(InstallerGroup, InTheRunsGroupOnlyWhatTheInstallerStartedKeepsLaterRunsOut) {
    const std::string d = "'" + dir_.path() + "'";
    const pid_t script =
        group("cd " + d +
              " || exit 1; sleep 0.1; "
              "sh -c 'sleep 30 & echo $! >child; (sleep 30 & echo $! >orphan); "
              "echo $$ >installer; exec sleep 30' & "
              "while [ ! -e go ]; do sleep 0.05; done; sleep 30 & echo $! >later; wait");
    const auto pid_in = [&](const char* name) {
        for (int i = 0; i < 500; ++i) {
            const std::string text = read_file(dir_ / name);
            if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_t{-1};
    };
    const pid_t installer = pid_in("installer");
    ASSERT_GT(installer, 0);
    note_installer_group(installer, script);
    write_file(dir_ / "go", "");
    const pid_t later = pid_in("later");
    const pid_t child = pid_in("child");
    const pid_t orphan = pid_in("orphan");
    ASSERT_GT(later, 0);
    ASSERT_GT(child, 0);
    ASSERT_GT(orphan, 0);
    EXPECT_TRUE(earlier_installer_process().has_value());
    // A killed process lives on until it has been scheduled to die: each is
    // waited for until it has ended.
    const auto end = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        for (int i = 0; i < 500; ++i) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            const auto stat = pathwalk::read_process_stat(pid);
            if (!stat || stat->ended()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(end(installer));  // the script reaps it
    for (const pid_t left : {child, orphan}) {
        EXPECT_TRUE(earlier_installer_process().has_value()) << "a child of the installer runs";
        ASSERT_TRUE(end(left));
    }
    EXPECT_EQ(::kill(later, 0), 0) << "the script's later child runs";
    EXPECT_FALSE(earlier_installer_process().has_value())
        << "the script and its later child are no "
           "installer's";
}

TEST_F(InstallerGroup, LeaderThatLeftItsGroupStillCounts) {
    // The leader joins this test's group: its own group has no member left.
    const pid_t leader = group("exec perl -e 'setpgrp(0, getpgrp(getppid())) or die; sleep 30'");
    note_installer_group(leader, leader);
    for (int i = 0; i < 500 && ::getpgid(leader) != ::getpgrp(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::getpgid(leader), ::getpgrp());
    EXPECT_TRUE(earlier_installer_process().has_value());
    kill_and_reap(leader);
    EXPECT_FALSE(earlier_installer_process().has_value());
}

TEST_F(InstallerGroup, ReusedProcessNumberIsNotTheRecordedProcess) {
    const pid_t leader = group("sleep 30");
    note_installer_group(leader, leader);
    keep_only_the_installers_line();
    const std::string text = read_file(record());
    // The same number with another start time: the recorded process has gone.
    const auto last = text.rfind(' ');
    ASSERT_NE(last, std::string::npos);
    const std::string start = text.substr(last + 1, text.size() - last - 2);
    write_file(record(), text.substr(0, last + 1) + std::to_string(std::stoull(start) + 1) + "\n");
    EXPECT_FALSE(earlier_installer_process().has_value());
}

// The record names its boot and PID namespace: a process ID and start time
// from another boot (a record carried over a reboot) or another namespace
// names no process here; a run keeps another namespace's lines for a run
// there, whatever its own /proc shows under their numbers, and drops another
// boot's.
TEST_F(InstallerGroup, OnlyThisBootAndNamespaceCount) {
    const pid_t leader = group("sleep 30");
    note_installer_group(leader, leader);
    keep_only_the_installers_line();
    const std::string text = read_file(record());
    ASSERT_GT(text.size(), 37u);
    ASSERT_TRUE(earlier_installer_process().has_value());
    const std::string boot = text.substr(0, 36);
    std::string line = text.substr(37);
    const std::string ns = line.substr(0, line.find(' '));
    const std::string rest = line.substr(line.find(' '));

    std::string other_boot = boot;
    other_boot[0] = other_boot[0] == '0' ? '1' : '0';
    write_file(record(), other_boot + "\n" + line);
    EXPECT_FALSE(earlier_installer_process().has_value()) << "another boot";

    const std::string other_ns = std::to_string(std::stoull(ns) + 1);
    write_file(record(), boot + "\n" + other_ns + rest);
    EXPECT_FALSE(earlier_installer_process().has_value()) << "another namespace";
    // Ended here, the process that line names tells nothing of the other
    // namespace's process under that number: the line stays all the same.
    kill_and_reap(leader);
    const pid_t next = group("exec sleep 30");
    note_installer_group(next, next);
    EXPECT_EQ(read_file(record()).find(other_ns + rest), 37u) << "kept for a run there";
    EXPECT_TRUE(earlier_installer_process().has_value());
    kill_and_reap(next);
    clear_installer_group();
    EXPECT_EQ(read_file(record()), boot + "\n" + other_ns + rest);

    write_file(record(), other_boot + "\n" + line);
    const pid_t third = group("exec sleep 30");
    note_installer_group(third, third);
    EXPECT_EQ(read_file(record()).substr(0, 37), boot + "\n");
    EXPECT_EQ(read_file(record()).find(rest), std::string::npos) << "another boot's lines go";
    kill_and_reap(third);
    clear_installer_group();
    EXPECT_FALSE(quon::testing::exists(record()));
}

// A recorded process that has ended but is not reaped (a zombie) has ended:
// a group of only zombies keeps no run out.
TEST_F(InstallerGroup, AZombieHasEnded) {
    HeldInstaller held("exit 0", true);
    const pid_t leader = held.pid;
    ASSERT_GT(leader, 0);
    started_.push_back(leader);
    note_installer_group(leader, leader);
    ASSERT_TRUE(earlier_installer_process().has_value()) << "held, it lives";
    ASSERT_TRUE(held.go());
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT), 0);
    const auto stat = pathwalk::read_process_stat(leader);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->state, 'Z');
    EXPECT_FALSE(earlier_installer_process().has_value());
}

// What lives on in the installer's group when it has ended is recorded, each
// process by itself: the group's number alone keeps no run out, and a
// process that left the group before is not followed.
TEST_F(InstallerGroup, TheMembersAliveAtTheInstallersEndAreRecorded) {
    // The installer ends once the one that leaves has left: that one says so
    // on a FIFO after its setsid, and ends the line, or the FIFO, either way.
    HeldInstaller held("cd '" + dir_.path() +
                           "' || exit 1; mkfifo left.fifo || exit 1; sleep 30 & echo $! >member; "
                           "setsid sh -c 'echo $$; exec sleep 30 >/dev/null' >left.fifo & "
                           "read left <left.fifo || exit 1; echo $left >left; exit 0",
                       true);
    const pid_t leader = held.pid;
    ASSERT_GT(leader, 0);
    started_.push_back(leader);
    note_installer_group(leader, leader);
    ASSERT_TRUE(held.go());
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    ASSERT_EQ(status, 0);
    clear_installer_group();
    const std::string text = read_file(record());
    const pid_t member = static_cast<pid_t>(std::stol(read_file(dir_ / "member")));
    const pid_t left = static_cast<pid_t>(std::stol(read_file(dir_ / "left")));
    started_.push_back(left);
    // A process's field in a record line, " PID ".
    const auto field = [](pid_t pid) {
        std::string f = std::to_string(pid);
        f.insert(f.begin(), ' ');
        f.push_back(' ');
        return f;
    };
    EXPECT_NE(text.find(field(member)), std::string::npos) << text;
    EXPECT_EQ(text.find(field(left)), std::string::npos) << text;
    EXPECT_EQ(text.find(field(leader)), std::string::npos) << text;
    EXPECT_TRUE(earlier_installer_process().has_value());
    kill_and_reap(member);
    EXPECT_FALSE(earlier_installer_process().has_value()) << "the one that left is not followed";
}

// Cleared once the installer is reaped, the record keeps only the groups that
// still have a live member: a child the installer left running keeps its
// group on record, beside the next installer's, until it has ended too.
TEST_F(InstallerGroup, ClearingKeepsOnlyGroupsWithALiveMember) {
    const pid_t alone = group("exec sleep 30");
    note_installer_group(alone, alone);
    ASSERT_TRUE(earlier_installer_process().has_value());
    kill_and_reap(alone);
    clear_installer_group();
    EXPECT_FALSE(quon::testing::exists(record()));
    EXPECT_FALSE(earlier_installer_process().has_value());
    clear_installer_group();  // nothing to remove: no harm

    const pid_t parent = group("sleep 30 & wait");
    ASSERT_TRUE(wait_for_member(parent));
    note_installer_group(parent, parent);
    kill_and_reap(parent);
    clear_installer_group();
    EXPECT_TRUE(earlier_installer_process().has_value()) << "its child still runs";
    const pid_t next = group("exec sleep 30");
    note_installer_group(next, next);
    kill_and_reap(next);
    clear_installer_group();
    EXPECT_TRUE(earlier_installer_process().has_value()) << "the child's group stays on record";

    ::kill(-parent, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    EXPECT_FALSE(earlier_installer_process().has_value()) << "the child has ended";
    clear_installer_group();
    EXPECT_FALSE(quon::testing::exists(record()));
}

TEST_F(InstallerGroup, UnreadableOrForeignRecordsCountAsNone) {
    const pid_t leader = group("sleep 30");
    note_installer_group(leader, leader);
    keep_only_the_installers_line();
    const std::string good = read_file(record());
    ASSERT_TRUE(earlier_installer_process().has_value());
    const std::string boot = good.substr(0, 37);
    const std::string line = good.substr(37);
    const std::string ns = line.substr(0, line.find(' '));
    const std::string id = std::to_string(leader);
    const std::string start = line.substr(line.rfind(' ') + 1);
    const std::vector<std::string> bad = {"",
                                          "\n",
                                          line,                     // no boot
                                          id + " " + start,         // the old form
                                          boot + id + " " + start,  // no namespace
                                          boot + ns + " " + id + " x\n",
                                          boot + ns + " " + id + " 12 13\n",
                                          good.substr(0, good.size() - 1),  // no line end
                                          boot + " " + line,
                                          boot + "+" + line,
                                          boot + ns + " 1 " + start,
                                          boot + ns + " 0 " + start,
                                          boot + ns + " -" + id + " " + start,
                                          boot.substr(1) + line};
    for (const auto& text : bad) {
        ::unlink(record().c_str());
        write_file(record(), text);
        EXPECT_FALSE(earlier_installer_process().has_value()) << ::testing::PrintToString(text);
    }

    // A link to a good record is not followed, and a FIFO does not block.
    ::unlink(record().c_str());
    write_file(dir_ / "elsewhere", good);
    std::filesystem::create_symlink(dir_ / "elsewhere", record());
    EXPECT_FALSE(earlier_installer_process().has_value());
    ::unlink(record().c_str());
    ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0);
    EXPECT_FALSE(earlier_installer_process().has_value());
}

// Process 1 is init's: a record naming it, even with init's own start time,
// names no installer.
TEST_F(InstallerGroup, ARecordOfGroupOneNamesNoInstaller) {
    const auto init = pathwalk::read_process_stat(1);
    ASSERT_TRUE(init.has_value());
    for (const unsigned long long start : {init->start, init->start + 1}) {
        note_installer_group(::getpid(), ::getpid());  // a record of this boot and namespace
        keep_only_the_installers_line();
        const std::string boot = read_file(record()).substr(0, 37);
        const std::string line = read_file(record()).substr(37);
        write_file(record(), boot + line.substr(0, line.find(' ')) + " " +
                                 pathwalk::format_stamp({1, start}));
        EXPECT_FALSE(earlier_installer_process().has_value()) << "start time " << start;
        ::unlink(record().c_str());
    }
}

TEST_F(InstallerGroup, NotingNeverWritesThroughWhatStandsUnderTheName) {
    write_file(dir_ / "victim", "keep");
    std::filesystem::create_symlink(dir_ / "victim", record());
    const pid_t leader = group("sleep 30");
    note_installer_group(leader, leader);
    EXPECT_EQ(read_file(dir_ / "victim"), "keep");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record())));

    ::unlink(record().c_str());
    ASSERT_EQ(::link((dir_ / "victim").c_str(), record().c_str()), 0);
    note_installer_group(leader, leader);
    EXPECT_EQ(read_file(dir_ / "victim"), "keep");
    EXPECT_TRUE(earlier_installer_process().has_value());
}

// The record's folder is walked as the logs' are: reached through a link
// that root alone could have made, but never through another user's link,
// where nothing is written, read or removed.
TEST_F(InstallerGroup, RecordFolderThroughALinkOnlyWhenRootAloneCouldHaveMadeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links owners";
    const pid_t leader = group("sleep 30");
    note_installer_group(leader, leader);
    const std::string good = read_file(record());
    ASSERT_FALSE(good.empty());
    ::unlink(record().c_str());
    struct Case {
        const char* name;
        uid_t link_owner;
        bool followed;
    } cases[] = {
        {"root's link in a folder only root writes", 0, true},
        {"another user's link", 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string behind = dir_ / ("behind-" + std::to_string(c.link_owner));
        const std::string link = dir_ / ("linked-" + std::to_string(c.link_owner));
        std::filesystem::create_directory(behind);
        std::filesystem::create_directory_symlink(behind, link);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        quon::testing::set_updatepackage_dir_for_testing(link + "/");

        const pid_t installer = group("exec sleep 30");
        note_installer_group(installer, installer);
        EXPECT_EQ(quon::testing::exists(behind + "/.installer"), c.followed);
        if (!c.followed) write_file(behind + "/.installer", good);
        EXPECT_EQ(earlier_installer_process().has_value(), c.followed);
        kill_and_reap(installer);
        clear_installer_group();
        EXPECT_EQ(quon::testing::exists(behind + "/.installer"), !c.followed);
    }
}

TEST_F(InstallerGroup, AnEndedInstallerLeavesNoRecord) {
    const pid_t leader = group("exit 0");
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    note_installer_group(leader, leader);
    EXPECT_FALSE(quon::testing::exists(record()));
}

// A line that cannot be read costs only itself: the lines beside it, before
// and after, still keep later runs out.
TEST_F(InstallerGroup, ALineThatCannotBeReadCostsOnlyItself) {
    const pid_t leader = group("sleep 30");
    note_installer_group(leader, leader);
    keep_only_the_installers_line();
    const std::string good = read_file(record());
    const std::string boot = good.substr(0, 37);
    const std::string line = good.substr(37);
    const std::string ns = line.substr(0, line.find(' '));
    for (const std::string& bad : std::vector<std::string>{
             ns + " g0 5 6 7\n", ns + " g1 5 6 7\n", ns + " 1 5\n", "garbage\n", ns + " x 5\n",
             std::string(200, '7') + "\n", ns + " g12 5 6 7 8\n"}) {
        for (const bool before : {true, false}) {
            write_file(record(), before ? boot + bad + line : good + bad);
            EXPECT_TRUE(earlier_installer_process().has_value()) << ::testing::PrintToString(bad);
        }
    }
    // A last line cut short is no line; the ones before it stand.
    write_file(record(), good + ns + " 12");
    EXPECT_TRUE(earlier_installer_process().has_value());
}

// A group that this namespace cannot name (0: the run's group lies outside
// it; 1: init's) is never recorded; the installer itself is, and keeps later
// runs out.
TEST_F(InstallerGroup, NoGroupZeroOrOneIsRecorded) {
    for (const pid_t unnamed : {0, 1}) {
        SCOPED_TRACE(unnamed);
        const pid_t installer = group("exec sleep 30");
        ASSERT_TRUE(note_installer_group(installer, unnamed));
        const std::string text = read_file(record());
        EXPECT_EQ(text.find(" g"), std::string::npos) << text;
        EXPECT_TRUE(earlier_installer_process().has_value());
        kill_and_reap(installer);
        clear_installer_group();
        EXPECT_FALSE(quon::testing::exists(record()));
    }
}

// A process that later got the group's number is no installer's: a group on
// record counts only where its leader, when alive, is the one recorded, and
// only members of the installer's session count (a daemon that took the
// number with setsid leads a session of its own). Each field of the group's
// line changed as such a reuse would show it keeps no run out.
TEST_F(InstallerGroup, AReusedGroupNumberIsNotTheInstallers) {
    struct Case {
        const char* name;
        bool leader_alive;
        int field;  // of the group's line: 2 the leader's start, 4 the session
    } cases[] = {{"another leader under the number", true, 2},
                 {"a leaderless group of another session", false, 4},
                 {"a live leader of another session", true, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(record().c_str());
        const pid_t leader = group("sleep 30 & wait");
        ASSERT_TRUE(wait_for_member(leader));
        note_installer_group(leader, leader);
        if (!c.leader_alive) kill_and_reap(leader);
        ASSERT_TRUE(earlier_installer_process().has_value()) << "as recorded, its member counts";
        std::string text = read_file(record());
        const std::size_t at = text.find(word_of(leader, " g"));
        ASSERT_NE(at, std::string::npos) << text;
        // The fields of the line: namespace, g<pgid>, leader start, since, session.
        std::size_t start = at + 1;
        for (int f = 1; f < c.field; ++f) start = text.find(' ', start) + 1;
        const std::size_t end = text.find_first_of(" \n", start);
        const unsigned long long value = std::stoull(text.substr(start, end - start));
        text.replace(start, end - start, std::to_string(value + 1));
        write_file(record(), text);
        if (c.leader_alive) {
            // The installer's own line is off: only the group's judged.
            const std::string own = word_of(leader);
            const std::size_t line = text.find(own);
            ASSERT_NE(line, std::string::npos);
            const std::size_t line_start = text.rfind('\n', line) + 1;
            text.erase(line_start, text.find('\n', line) + 1 - line_start);
            write_file(record(), text);
        }
        EXPECT_FALSE(earlier_installer_process().has_value()) << text;
        ::kill(-leader, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

// No live process is forgotten to make room: an installer that left 70
// processes running is recorded whole beside what an earlier installer left,
// which still keeps later runs out once the 70 have ended.
TEST_F(InstallerGroup, SeventyLeftoversAreRecordedBesideAnEarlierOne) {
    HeldInstaller held_first("sleep 30 & exit 0", true);
    const pid_t first = held_first.pid;
    ASSERT_GT(first, 0);
    started_.push_back(first);
    note_installer_group(first, first);
    ASSERT_TRUE(held_first.go());
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_EQ(status, 0);
    clear_installer_group();
    ASSERT_TRUE(earlier_installer_process().has_value());

    HeldInstaller held_second("i=0; while [ $i -lt 70 ]; do sleep 30 & i=$((i + 1)); done; exit 0",
                              true);
    const pid_t second = held_second.pid;
    ASSERT_GT(second, 0);
    started_.push_back(second);
    note_installer_group(second, second);
    ASSERT_TRUE(held_second.go());
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    ASSERT_EQ(status, 0);
    clear_installer_group();
    const std::string text = read_file(record());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 1 + 70) << text;
    ::kill(-second, SIGKILL);
    // They come back to this process, which reaps them.
    for (int i = 0; i < 500 && ::kill(-second, 0) == 0; ++i) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(::kill(-second, 0), 0) << "the 70 have ended";
    EXPECT_TRUE(earlier_installer_process().has_value())
        << "the first installer's child still runs";
    ::kill(-first, SIGKILL);
}

// Only what can count is compared between two looks: a script older than the
// installer that keeps starting short commands in the group never counts, and
// the group is found ended once the installer has.
TEST_F(InstallerGroup, AScriptThatKeepsStartingCommandsInTheGroupKeepsNoRunOut) {
    const std::string d = "'" + dir_.path() + "'";
    const pid_t script = group("cd " + d +
                               " || exit 1; "
                               "for i in 1 2; do (while :; do /bin/true; done) & done; "
                               "sleep 0.1; "
                               "sh -c 'echo $$ >installer; exec sleep 30' & "
                               "wait");
    // The installer starts nothing of its own: the shell's echo writes its
    // number, line end included, at once.
    pid_t installer = -1;
    for (int i = 0; i < 500 && installer < 0; ++i) {
        const std::string text = read_file(dir_ / "installer");
        if (!text.empty() && text.back() == '\n')
            installer = static_cast<pid_t>(std::stol(text));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(installer, 0);
    note_installer_group(installer, script);
    ::kill(installer, SIGKILL);
    for (int i = 0;
         i < 500 &&
         !pathwalk::read_process_stat(installer).value_or(pathwalk::ProcessStat{'Z'}).ended();
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int refused = 0;
    for (int check = 0; check < 5; ++check)
        if (earlier_installer_process().has_value()) ++refused;
    EXPECT_EQ(refused, 0) << "checks kept out by the script's commands";
}

// The process that keeps a run out is named: its number and its command.
TEST_F(InstallerGroup, TheProcessThatKeepsARunOutIsNamed) {
    const pid_t leader = group("sleep 31 & wait");
    ASSERT_TRUE(wait_for_member(leader));
    note_installer_group(leader, leader);
    kill_and_reap(leader);
    // The member is the shell's fork until it has run sleep: named as it is then.
    auto earlier = earlier_installer_process();
    for (int look = 0; look < 500 && earlier && earlier->command != "sleep 31"; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        earlier = earlier_installer_process();
    }
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(::getpgid(earlier->id), leader);
    EXPECT_EQ(earlier->command, "sleep 31");
}

// Another user's command line reaches the terminal in the refusal line: a CSI
// (U+009B), an ESC sequence and bytes that are not UTF-8 are shown escaped,
// as the logs show them, and nothing of them as it is.
TEST_F(InstallerGroup, TheCommandOfTheProcessThatKeepsARunOutIsEscaped) {
    // Not the shell's last command: the shell stays, its command line as given.
    const pid_t installer = group(
        "sleep 30; : '\xc2\x9b"
        "2J' '\x1b]0;t\x07' '\xff\xfe'");
    // The spawn returns before the new program's arguments are in place.
    const std::string cmdline = "/proc/" + std::to_string(installer) + "/cmdline";
    for (int look = 0; look < 500 && read_file(cmdline).empty(); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    note_installer_group(installer, installer);
    const auto earlier = earlier_installer_process();
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->id, installer);
    EXPECT_EQ(earlier->command,
              "/bin/sh -c sleep 30; : '\\u{9b}2J' '\\u{1b}]0;t\\u{7}' '\\x{ff}\\x{fe}'");
    for (const char c : earlier->command) {
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(u >= 0x20 && u < 0x7f) << "byte " << static_cast<int>(u);
    }
}

// A process whose command line reads empty is named by its process name, in
// brackets: another user's text too, escaped as its command line would be.
// The process here is a child that has cleared its arguments, in place, and
// named itself with a CSI (U+009B), an ESC sequence and a byte that is not
// UTF-8.
TEST_F(InstallerGroup, TheNameOfAProcessWithoutACommandLineIsEscaped) {
    // Where this program's arguments lie: the child has them at the same place.
    const std::string stat = read_file("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
    // arg_start and arg_end, the 48th and 49th fields; the state is the 3rd.
    ASSERT_GT(after_name.size(), 46u) << stat;
    const auto arg_start = std::stoul(after_name[45]);
    const auto arg_end = std::stoul(after_name[46]);
    ASSERT_LT(arg_start, arg_end) << stat;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t named = quon::testing::fork_flushed();
    if (named == 0) {
        ::close(ready[0]);
        ::setpgid(0, 0);
        std::memset(reinterpret_cast<void*>(arg_start), 0, arg_end - arg_start);
        ::prctl(PR_SET_NAME,
                "\x1b]0;t\x07\xc2\x9b"
                "2J\xff");
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    ASSERT_GT(named, 0);
    started_.push_back(named);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(read_file("/proc/" + std::to_string(named) + "/cmdline").find_first_not_of('\0'),
              std::string::npos);
    note_installer_group(named, named);
    const auto earlier = earlier_installer_process();
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->id, named);
    EXPECT_EQ(earlier->command, "[\\u{1b}]0;t\\u{7}\\u{9b}2J\\x{ff}]");
}

// An installer in the run's own group: what is below the run and older than
// the installer (a child the run started before it) is not what the
// installer left, and is not recorded when it is cleared.
TEST_F(InstallerGroup, TheRunsOlderChildrenAreNotTheInstallers) {
    const char* older_argv[] = {"/bin/sleep", "30", nullptr};
    pid_t older = -1;
    ASSERT_EQ(::posix_spawn(&older, older_argv[0], nullptr, nullptr, const_cast<char**>(older_argv),
                            environ),
              0);
    started_.push_back(older);
    // A clock tick or more later: start times are counted in ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    HeldInstaller held("sleep 30 & exit 0", false);
    const pid_t installer = held.pid;
    ASSERT_GT(installer, 0);
    note_installer_group(installer, ::getpgrp());
    ASSERT_TRUE(held.go());
    int status = 0;
    ASSERT_EQ(::waitpid(installer, &status, 0), installer);
    ASSERT_EQ(status, 0);
    clear_installer_group();
    const std::string text = read_file(record());
    EXPECT_EQ(text.find(word_of(older)), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "the installer's child: " << text;
    // The installer's child, handed back to this process, is ended here.
    const std::string line = text.substr(text.find('\n') + 1);
    const std::string child = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    if (!child.empty()) ::kill(static_cast<pid_t>(std::stol(child)), SIGKILL);
}

// A later run in the group an earlier run's installer shared, started after
// that installer as a script that runs the package again may start it, is
// not the earlier installer's: neither the run itself nor the process above
// it in that group keeps it out.
TEST_F(InstallerGroup, ALaterRunInTheInstallersGroupDoesNotKeepItselfOut) {
    const pid_t leader = group("exec sleep 30");
    // A clock tick or more later: start times are counted in ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pid_t installer = quon::testing::fork_flushed();
    if (installer == 0) {
        ::setpgid(0, leader);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(installer, 0);
    started_.push_back(installer);
    ::setpgid(installer, leader);
    ASSERT_EQ(::getpgid(installer), leader);
    note_installer_group(installer, leader);
    kill_and_reap(installer);
    ASSERT_FALSE(earlier_installer_process().has_value()) << "the group's leader is older";
    // The later run reports whether it was kept out, '1', or not, '0'.
    const auto run = [](int report) {
        quon::testing::write_report(report, earlier_installer_process().has_value() ? "1" : "0");
    };
    struct Case {
        const char* name;
        bool below_a_parent_in_the_group;
    } cases[] = {{"the run alone in the group", false},
                 {"the run below a parent in the group", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = quon::testing::run_in_child([&](int out) {
            if (::setpgid(0, leader) != 0) ::_exit(2);
            if (!c.below_a_parent_in_the_group) return run(out);
            const pid_t later = quon::testing::fork_flushed();
            if (later == 0) {
                run(out);
                ::_exit(0);
            }
            ::waitpid(later, nullptr, 0);
        });
        ASSERT_TRUE(report.ran);
        EXPECT_EQ(report.status, 0);
        EXPECT_EQ(report.text, "0") << "1: the later run kept itself out";
    }
}

// A look at the process table that missed a process born while it went on:
// the installer's child that left a grandchild is seen ended, the grandchild
// not at all (it got a number below where the look had come). The looks are
// served from `tables` in turn, the last one again once they are spent.
class MissedByALook {
  public:
    explicit MissedByALook(std::vector<std::vector<ProcessEntry>> tables)
        : tables_(std::move(tables)) {
        quon::testing::set_process_list_for_testing(
            [this] { return tables_.at(std::min(looks_++, tables_.size() - 1)); });
    }
    ~MissedByALook() { quon::testing::set_process_list_for_testing(nullptr); }
    MissedByALook(const MissedByALook&) = delete;
    MissedByALook& operator=(const MissedByALook&) = delete;

    // Numbers above any the kernel hands out: nothing real answers to them.
    static constexpr pid_t kChild = 4194400;
    static constexpr pid_t kGrandchild = 4194401;
    // The child, ended, and with `grandchild` the grandchild, alive, both in
    // `group` and `session` and started at `since` or later.
    static std::vector<ProcessEntry> table(pid_t group, pid_t session, unsigned long long since,
                                           bool grandchild) {
        std::vector<ProcessEntry> t{{kChild, 1, group, session, since, true}};
        if (grandchild) t.push_back({kGrandchild, kChild, group, session, since + 1, false});
        return t;
    }

  private:
    std::vector<std::vector<ProcessEntry>> tables_;
    std::size_t looks_ = 0;
};

// A group on record is found ended only once two looks agree: a look that saw
// the installer's child ended and missed the grandchild it left is not
// believed, and the grandchild keeps later runs out.
TEST_F(InstallerGroup, AGroupIsFoundEndedOnlyWhenTwoLooksAgree) {
    constexpr pid_t kGroup = 4194402;
    constexpr unsigned long long kSince = 1000;
    const pid_t session = ::getsid(0);
    ASSERT_TRUE(record_group(kGroup, kSince, session));
    const MissedByALook looks({MissedByALook::table(kGroup, session, kSince, false),
                               MissedByALook::table(kGroup, session, kSince, true)});
    const auto earlier = earlier_installer_process();
    ASSERT_TRUE(earlier.has_value()) << "one look was believed";
    EXPECT_EQ(earlier->id, MissedByALook::kGrandchild);
}

// A script in the recorded group, older than its installer, that keeps
// starting commands changes the group at every look; none of that can be the
// installer's, so two looks still agree and no run is kept out.
TEST_F(InstallerGroup, CommandsAnOlderScriptKeepsStartingInTheGroupChangeNoLookThatCounts) {
    constexpr pid_t kGroup = 4194402;
    constexpr pid_t kScript = 4194403;
    constexpr unsigned long long kSince = 1000;
    const pid_t session = ::getsid(0);
    ASSERT_TRUE(record_group(kGroup, kSince, session));
    std::vector<std::vector<ProcessEntry>> tables;
    for (pid_t look = 0; look < 64; ++look)
        tables.push_back({{kScript, 1, kGroup, session, kSince - 10, false},
                          {kScript + 1 + look, kScript, kGroup, session,
                           kSince + static_cast<unsigned long long>(look), false}});
    const MissedByALook looks(std::move(tables));
    const auto earlier = earlier_installer_process();
    EXPECT_FALSE(earlier.has_value())
        << "kept out by " << earlier->id << " (" << earlier->command << ")";
}

// What the installer left in its group is recorded from looks that agree: a
// look that missed the grandchild its child left is not the one recorded.
TEST_F(InstallerGroup, WhatTheInstallerLeftIsRecordedFromLooksThatAgree) {
    const pid_t installer = group("exec sleep 30");
    const auto started = pathwalk::read_process_stat(installer);
    ASSERT_TRUE(started.has_value());
    note_installer_group(installer, installer);
    kill_and_reap(installer);
    const pid_t session = static_cast<pid_t>(started->session);
    const std::vector<ProcessEntry> nothing;
    // The record's group is found ended by two looks that agree; the looks
    // that follow go on as the installer's child and grandchild are seen.
    const MissedByALook looks({nothing, nothing,
                               MissedByALook::table(installer, session, started->start, false),
                               MissedByALook::table(installer, session, started->start, true)});
    clear_installer_group();
    const std::string text = read_file(record());
    EXPECT_NE(text.find(word_of(MissedByALook::kGrandchild)), std::string::npos) << text;
}

}  // namespace
}  // namespace quon
