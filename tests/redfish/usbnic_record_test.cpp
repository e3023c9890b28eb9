// The record of a USB-NIC switched on by this process: what it holds, that it
// is never written through a link nor kept in a folder reached through one,
// whom a record found names: this process, one that still runs, or one that
// has ended (reaped, a zombie, or a process ID that a new process reuses), and
// that of two processes racing for an abandoned switch-on only one takes it
// over. Real child processes play the others.
#include "redfish/usbnic_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing_hooks.h"
#include "redfish/testing_hooks.h"
#include "redfish_test_support.h"

namespace quon::redfish_test {
namespace {

namespace fs = std::filesystem;
using quon::redfish::UsbnicRecordOwner;

// The state letter and start time of a process, read by the test itself.
struct Stat {
    char state = '?';
    unsigned long long start = 0;
};
Stat stat_of(pid_t pid) {
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    Stat s;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    fields >> s.state;
    // Fields 4 to 21 lie between the state and the start time.
    for (int i = 4; i <= 21; ++i) fields >> field;
    fields >> s.start;
    return s;
}

std::string record_line(pid_t pid, unsigned long long start) {
    return std::to_string(pid) + " " + std::to_string(start) + "\n";
}

class UsbnicRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quon-usbnic-record-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        record_ = dir_ / ".usbnic";
        quon::redfish::testing::set_usbnic_record_file_for_testing(record_.string());
    }
    void TearDown() override {
        for (const pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        for (const pid_t zombie : zombies_) ::waitpid(zombie, nullptr, 0);
        // Left on the removed folder, where nothing can be written.
        fs::remove_all(dir_);
    }

    // A child that runs until the test ends.
    pid_t live_child() {
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        children_.push_back(child);
        return child;
    }

    // A child that has ended, with what its record would have held.
    std::string ended_child_record(bool reap) {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        // Its stat stays readable until it is reaped.
        Stat s;
        for (int i = 0; i < 500 && (s = stat_of(child)).state != 'Z'; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(s.state, 'Z');
        if (reap)
            ::waitpid(child, nullptr, 0);
        else
            zombies_.push_back(child);
        return record_line(child, s.start);
    }

    fs::path dir_, record_;
    std::vector<pid_t> children_, zombies_;
};

TEST_F(UsbnicRecordTest, HoldsThisProcessAndItsStartTimeForItsOwnerOnly) {
    ASSERT_TRUE(quon::redfish::NoteUsbnicSwitchedOn());
    EXPECT_EQ(read_text(record_), record_line(::getpid(), stat_of(::getpid()).start));
    struct stat st {};
    ASSERT_EQ(::lstat(record_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);

    quon::redfish::ClearUsbnicRecord();
    EXPECT_FALSE(fs::exists(fs::symlink_status(record_)));
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kNone);
}

TEST_F(UsbnicRecordTest, IsNeverWrittenThroughALink) {
    const fs::path victim = dir_ / "victim";
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        write_text(victim, "keep\n");
        fs::remove(record_);
        if (hard)
            fs::create_hard_link(victim, record_);
        else
            fs::create_symlink(victim, record_);
        ASSERT_TRUE(quon::redfish::NoteUsbnicSwitchedOn());
        EXPECT_EQ(read_text(victim), "keep\n");
        EXPECT_FALSE(fs::is_symlink(record_));
        EXPECT_EQ(fs::hard_link_count(victim), 1u);
        EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
    }
}

TEST_F(UsbnicRecordTest, TellsWhetherTheRecordedProcessStillRuns) {
    const pid_t live = live_child();
    struct Case {
        const char* name;
        std::string line;
        UsbnicRecordOwner owner;
    };
    const Stat self = stat_of(::getpid());
    const Case cases[] = {
        {"another process that runs", record_line(live, stat_of(live).start),
         UsbnicRecordOwner::kLiveProcess},
        {"a process that ended and was reaped", ended_child_record(true),
         UsbnicRecordOwner::kEndedProcess},
        {"a process that ended and is a zombie", ended_child_record(false),
         UsbnicRecordOwner::kEndedProcess},
        {"this process ID, started at another time", record_line(::getpid(), self.start + 1),
         UsbnicRecordOwner::kEndedProcess},
        {"a live process ID, started at another time", record_line(live, stat_of(live).start + 7),
         UsbnicRecordOwner::kEndedProcess},
        {"empty", "", UsbnicRecordOwner::kNone},
        {"one number", "12\n", UsbnicRecordOwner::kNone},
        {"no line end", std::to_string(live) + " " + std::to_string(stat_of(live).start),
         UsbnicRecordOwner::kNone},
        {"words", "abc def\n", UsbnicRecordOwner::kNone},
        {"process 0", "0 5\n", UsbnicRecordOwner::kNone},
        {"negative", "-3 5\n", UsbnicRecordOwner::kNone},
        {"longer than a record", std::string(100, '1') + " 1\n", UsbnicRecordOwner::kNone},
    };
    for (const Case& c : cases) {
        fs::remove(record_);
        write_text(record_, c.line);
        EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), c.owner) << c.name;
    }
}

TEST_F(UsbnicRecordTest, WhatIsNotAPlainFileOfItsOwnerIsNoRecord) {
    const std::string ended = ended_child_record(true);
    const fs::path real = dir_ / "real";
    write_text(real, ended);
    fs::create_symlink(real, record_);
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kNone) << "link";

    fs::remove(record_);
    ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kNone) << "FIFO";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    fs::remove(record_);
    fs::create_directory(record_);
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kNone) << "folder";

    if (::geteuid() == 0) {
        fs::remove(record_);
        write_text(record_, ended);
        ASSERT_EQ(::chown(record_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kNone)
            << "another user's";
    }
}

TEST_F(UsbnicRecordTest, OnlyARecordOfAnEndedProcessIsForgotten) {
    const pid_t live = live_child();
    write_text(record_, record_line(live, stat_of(live).start));
    quon::redfish::ForgetRecordOfEndedProcess();
    EXPECT_TRUE(fs::exists(record_));

    ASSERT_TRUE(quon::redfish::NoteUsbnicSwitchedOn());
    quon::redfish::ForgetRecordOfEndedProcess();
    EXPECT_TRUE(fs::exists(record_));

    fs::remove(record_);
    write_text(record_, ended_child_record(true));
    quon::redfish::ForgetRecordOfEndedProcess();
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(UsbnicRecordTest, AFolderThatIsNotThereGetsNoRecord) {
    quon::redfish::testing::set_usbnic_record_file_for_testing((dir_ / "missing/.usbnic").string());
    EXPECT_FALSE(quon::redfish::NoteUsbnicSwitchedOn());
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kNone);
}

}  // namespace
}  // namespace quon::redfish_test

namespace quon::redfish_test {
namespace {

// The record's folder reached through a symbolic link, the folder itself or
// one above it: nothing is kept there, nothing found there counts, and the
// trace says why.
TEST_F(UsbnicRecordTest, AFolderReachedThroughALinkIsRefused) {
    struct Case {
        const char* name;
        fs::path link;    // the link, below dir_
        fs::path target;  // the real folder it points at, below dir_
        fs::path record;  // the record as named, below the link
        fs::path real;    // where that record would really be
    };
    const Case cases[] = {
        {"the record's folder", "linked", "real", "linked/.usbnic", "real/.usbnic"},
        {"a folder above it", "up", "top", "up/sub/.usbnic", "top/sub/.usbnic"},
    };
    const std::string ended = ended_child_record(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path real = dir_ / c.real;
        fs::create_directories(real.parent_path());
        fs::create_directory_symlink(dir_ / c.target, dir_ / c.link);
        quon::redfish::testing::set_usbnic_record_file_for_testing((dir_ / c.record).string());

        const TraceMark mark;
        EXPECT_FALSE(quon::redfish::NoteUsbnicSwitchedOn());
        EXPECT_TRUE(fs::is_empty(real.parent_path())) << "written through the link";
        EXPECT_NE(mark.text().find("USB-NIC record " + (dir_ / c.record).string() + " refused: " +
                                   c.link.string() + " in its folder's path is a symbolic link"),
                  std::string::npos)
            << mark.text();

        // An abandoned switch-on's record behind the link is neither read,
        // nor taken over, nor removed.
        write_text(real, ended);
        EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kNone);
        EXPECT_FALSE(quon::redfish::TakeOverRecordOfEndedProcess());
        quon::redfish::ForgetRecordOfEndedProcess();
        quon::redfish::ClearUsbnicRecord();
        EXPECT_EQ(read_text(real), ended);
        EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), {}), 1);
    }
}

// Two processes find the same abandoned switch-on: only one takes it over,
// and the record then names that one. Both wait while a third holds the
// folder's lock and race as it lets go; both still run when the other looks,
// as two runs would.
TEST_F(UsbnicRecordTest, OfTwoProcessesOnlyOneTakesOverTheSwitchOn) {
    // A pipe whose readers wait until every writer has closed it.
    struct Gate {
        int fds[2] = {-1, -1};
        Gate() { EXPECT_EQ(::pipe(fds), 0); }
        ~Gate() {
            open();
            ::close(fds[0]);
        }
        void wait() const {
            char byte;
            while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
        void open() {
            if (fds[1] >= 0) ::close(fds[1]);
            fds[1] = -1;
        }
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(record_);
        const std::string ended = ended_child_record(true);
        write_text(record_, ended);
        const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        Gate start, end;
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        pid_t racers[2];
        for (pid_t& racer : racers) {
            racer = ::fork();
            if (racer == 0) {
                // The lock belongs to the parent's open folder alone.
                ::close(held);
                start.open();
                end.open();
                start.wait();
                const bool took = quon::redfish::TakeOverRecordOfEndedProcess();
                [[maybe_unused]] const ssize_t n = ::write(done[1], "x", 1);
                end.wait();
                ::_exit(took ? 1 : 0);
            }
            ASSERT_GT(racer, 0);
        }
        ::close(done[1]);
        start.open();
        // Held past the racers' start: neither gets past the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(read_text(record_), ended);
        ::close(held);
        char results[2];
        std::size_t got = 0;
        while (got < sizeof results) {
            const ssize_t n = ::read(done[0], results + got, sizeof results - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(done[0]);
        EXPECT_EQ(got, sizeof results);
        end.open();

        int winners = 0;
        pid_t winner = 0;
        for (const pid_t racer : racers) {
            int status = 0;
            ASSERT_EQ(::waitpid(racer, &status, 0), racer);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 1) {
                ++winners;
                winner = racer;
            }
        }
        EXPECT_EQ(winners, 1);
        const std::string text = read_text(record_);
        EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(winner)) << text;
    }
}

// A lock held for longer than any change of the record takes is given up on
// after its bound: the switch-on is not taken over, the record stays.
TEST_F(UsbnicRecordTest, ALockHeldTooLongIsGivenUpOn) {
    const std::string ended = ended_child_record(true);
    write_text(record_, ended);
    const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::uint64_t paused = 0;
    quon::testing::set_sleeper_for_testing([&paused](std::uint64_t ms) { paused += ms; });
    EXPECT_FALSE(quon::redfish::TakeOverRecordOfEndedProcess());
    quon::testing::set_sleeper_for_testing({});
    EXPECT_GE(paused, 2000u);
    EXPECT_LE(paused, 4000u);
    EXPECT_EQ(read_text(record_), ended);
    ::close(held);
    EXPECT_TRUE(quon::redfish::TakeOverRecordOfEndedProcess());
}

}  // namespace
}  // namespace quon::redfish_test
