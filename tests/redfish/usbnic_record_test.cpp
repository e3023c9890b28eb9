// The record of a USB-NIC switched on by this process: what it holds, that it
// is never written through a link nor kept in a folder reached through a link
// that another user could have made, whom a record found names: this process,
// one that still runs, or one that has ended (reaped, a zombie, or a process
// ID that a new process reuses), that of two processes racing for an
// abandoned switch-on only one takes it over, that the record's lock is
// waited for as long as it declares, and that another user holds nothing
// that keeps it waiting. Real child processes play the others.
#include "redfish/usbnic_record.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/testing_hooks.h"
#include "redfish_test_support.h"
#include "support/fork_flushed.h"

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

// The pauses taken while it lives, recorded rather than slept (they pass on
// the clock alone).
struct PausesTaken {
    PausesTaken() {
        quon::testing::set_sleeper_for_testing([this](std::uint64_t ms) { taken.push_back(ms); });
    }
    ~PausesTaken() { quon::testing::set_sleeper_for_testing({}); }
    PausesTaken(const PausesTaken&) = delete;
    PausesTaken& operator=(const PausesTaken&) = delete;
    std::vector<std::uint64_t> taken;
};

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
        const pid_t child = ::quon::testing::fork_flushed();
        if (child == 0) {
            for (;;) ::pause();
        }
        children_.push_back(child);
        return child;
    }

    // A child that has ended, with what its record would have held.
    std::string ended_child_record(bool reap) {
        const pid_t child = ::quon::testing::fork_flushed();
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

    // Holds the record's lock as another process of root's would: the file
    // beside the record that only root can open. -1 when it cannot.
    int hold_record_lock() const {
        const fs::path lock = dir_ / ".usbnic.lock";
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return -1;
        return fd;
    }

    fs::path dir_, record_;
    std::vector<pid_t> children_, zombies_;
};

TEST_F(UsbnicRecordTest, HoldsThisProcessAndItsStartTimeForItsOwnerOnly) {
    ASSERT_TRUE(quon::redfish::NoteUsbnicSwitchOn());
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
        ASSERT_TRUE(quon::redfish::NoteUsbnicSwitchOn());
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
    {
        // Read at once: no pause of the lock's wait, nor a wait for a writer.
        PausesTaken pauses;
        EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kNone) << "FIFO";
        EXPECT_TRUE(pauses.taken.empty()) << "FIFO";
    }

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

    ASSERT_TRUE(quon::redfish::NoteUsbnicSwitchOn());
    quon::redfish::ForgetRecordOfEndedProcess();
    EXPECT_TRUE(fs::exists(record_));

    fs::remove(record_);
    write_text(record_, ended_child_record(true));
    quon::redfish::ForgetRecordOfEndedProcess();
    EXPECT_FALSE(fs::exists(record_));
}

// A host whose record folder does not exist at all has nowhere to keep it:
// no record, and no refusal either (nothing to say, the switch-on goes out).
TEST_F(UsbnicRecordTest, AFolderThatIsNotThereGetsNoRecord) {
    quon::redfish::testing::set_usbnic_record_file_for_testing((dir_ / "missing/.usbnic").string());
    std::string why = "unchanged";
    EXPECT_FALSE(quon::redfish::NoteUsbnicSwitchOn(&why));
    EXPECT_EQ(why, "unchanged") << "a missing folder is no refusal";
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kNone);
}

// A record folder that is there but cannot be opened is not a missing one:
// the switch-on is refused, and why names the record and the cause.
TEST_F(UsbnicRecordTest, AFolderThatCannotBeOpenedRefusesTheSwitchOn) {
    const fs::path file = dir_ / "a-file";
    write_text(file, "not a folder\n");
    const std::string record = (file / ".usbnic").string();
    quon::redfish::testing::set_usbnic_record_file_for_testing(record);
    std::string why;
    EXPECT_FALSE(quon::redfish::NoteUsbnicSwitchOn(&why));
    EXPECT_EQ(why.rfind("its record " + record +
                            " could not be written: its folder cannot be "
                            "opened: ",
                        0),
              0u)
        << why;
    EXPECT_NE(why.find("Not a directory"), std::string::npos) << why;
    EXPECT_EQ(read_text(file), "not a folder\n");
}

}  // namespace
}  // namespace quon::redfish_test

namespace quon::redfish_test {
namespace {

// The record's folder reached through a symbolic link, the folder itself or
// one above it: followed when root alone could have made or replaced the
// link, as an administrator moving /var/log does; refused when another user
// could have, and then nothing is kept there, nothing found there counts, and
// the trace says why.
TEST_F(UsbnicRecordTest, AFolderReachedThroughALinkIsUsedOnlyWhenRootAloneCouldHaveLinkedIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders owners";
    struct Case {
        const char* name;
        fs::path link;    // the link, below dir_
        fs::path target;  // the real folder it points at, below dir_
        fs::path record;  // the record as named, below the link
        fs::path real;    // where that record would really be
        uid_t link_owner;
        mode_t folder_mode;  // of the folder holding the link
        bool followed;
    };
    const Case cases[] = {
        {"root's link to the record's folder", "a/linked", "a/real", "a/linked/.usbnic",
         "a/real/.usbnic", 0, 0755, true},
        {"root's link to a folder above it", "b/up", "b/top", "b/up/sub/.usbnic",
         "b/top/sub/.usbnic", 0, 0755, true},
        {"root's link in a sticky folder all may write", "c/linked", "c/real", "c/linked/.usbnic",
         "c/real/.usbnic", 0, 01777, true},
        {"another user's link", "d/linked", "d/real", "d/linked/.usbnic", "d/real/.usbnic", 65534,
         0755, false},
        {"root's link in a folder all may write", "e/linked", "e/real", "e/linked/.usbnic",
         "e/real/.usbnic", 0, 0777, false},
    };
    const std::string ended = ended_child_record(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path real = dir_ / c.real;
        const fs::path link = dir_ / c.link;
        fs::create_directories(real.parent_path());
        ASSERT_EQ(::chmod(link.parent_path().c_str(), c.folder_mode), 0);
        fs::create_directory_symlink(dir_ / c.target, link);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        quon::redfish::testing::set_usbnic_record_file_for_testing((dir_ / c.record).string());

        const TraceMark mark;
        std::string why;
        EXPECT_EQ(quon::redfish::NoteUsbnicSwitchOn(&why), c.followed);
        if (c.followed) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(read_text(real), record_line(::getpid(), stat_of(::getpid()).start));
            EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
            quon::redfish::ClearUsbnicRecord();
            EXPECT_FALSE(fs::exists(real));
            // An abandoned switch-on's record there is taken over.
            write_text(real, ended);
            EXPECT_TRUE(quon::redfish::TakeOverRecordOfEndedProcess());
            EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
            continue;
        }
        EXPECT_TRUE(fs::is_empty(real.parent_path())) << "written through the link";
        // Refused, not taken for a host without the folder: the switch-on is not sent.
        EXPECT_EQ(why, "its record " + (dir_ / c.record).string() +
                           " could not be written: its folder cannot be opened: " + link.string() +
                           " is a symbolic link that a user other than root could have made or "
                           "replaced");
        EXPECT_NE(mark.text().find("USB-NIC record " + (dir_ / c.record).string() +
                                   ": its folder cannot be opened: " + link.string() +
                                   " is a symbolic link that a user other than root could have "
                                   "made or replaced"),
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

// The fresh file the record is written to first, left by a process killed
// half-way or planted as a file or a link: the switch-on is recorded all the
// same, and nothing is written through the link.
TEST_F(UsbnicRecordTest, ALeftoverFreshFileDoesNotKeepTheSwitchOnUnrecorded) {
    const fs::path fresh = dir_ / ".usbnic.new";
    const fs::path victim = dir_ / "victim";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a file", [&] { write_text(fresh, "123 456\n"); }},
        {"a link to another file", [&] { fs::create_symlink(victim, fresh); }},
        {"a link to nothing", [&] { fs::create_symlink(dir_ / "nothing", fresh); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_);
        write_text(victim, "keep\n");
        c.plant();
        ASSERT_TRUE(quon::redfish::NoteUsbnicSwitchOn());
        EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
        EXPECT_EQ(read_text(victim), "keep\n");
        EXPECT_FALSE(fs::exists(dir_ / "nothing"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
    }
}

// Two processes find the same abandoned switch-on: only one takes it over,
// and the record then names that one. Both wait while a third holds the
// record's lock and race as it lets go; both still run when the other looks,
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
        const int held = hold_record_lock();
        ASSERT_GE(held, 0);
        Gate start, end;
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        pid_t racers[2];
        for (pid_t& racer : racers) {
            racer = ::quon::testing::fork_flushed();
            if (racer == 0) {
                // The lock belongs to the parent's open file alone.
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

// Runs `call` in a child process and returns what it reports, or nullopt
// when the child has not ended within `limit` (it is killed then): a wait that
// never ends fails its test in seconds rather than at the test run's time-out.
std::optional<std::string> report_within(std::chrono::seconds limit,
                                         const std::function<std::string()>& call) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t child = ::quon::testing::fork_flushed();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string report = call();
        [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string report;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) report.append(buffer, static_cast<std::size_t>(n));
        ended = n == 0;
    }
    ::close(pipe_fds[0]);
    if (!ended) ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!ended) return std::nullopt;
    return report;
}

// While another process of root's holds the record's lock past the wait,
// the wait lasts what it declares, 2 s on the clock, whether the call runs
// alone or after a stop came. A
// switch-on is then not taken over, but it is recorded all the same: what
// another process holds never leaves a switch-on unrecorded. Switching the
// USB-NIC off removes the record all the same.
TEST_F(UsbnicRecordTest, TheLockIsWaitedForWhatItDeclares) {
    enum class Within { Alone, Stop };
    enum class Call { TakeOver, Note, Clear };
    enum class Record { Stays, Names, Gone };  // Names: the calling process
    struct Case {
        const char* name;
        Within within;
        Call call;
        bool result;
        Record record;
    };
    const Case cases[] = {
        {"taking over, alone", Within::Alone, Call::TakeOver, false, Record::Stays},
        {"taking over, after a stop", Within::Stop, Call::TakeOver, false, Record::Stays},
        {"recording a switch-on, alone", Within::Alone, Call::Note, true, Record::Names},
        {"recording a switch-on, after a stop", Within::Stop, Call::Note, true, Record::Names},
        {"switching off, alone", Within::Alone, Call::Clear, false, Record::Gone},
        {"switching off, after a stop", Within::Stop, Call::Clear, false, Record::Gone},
    };
    const std::string ended = ended_child_record(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(record_, ended);
        const int held = hold_record_lock();
        ASSERT_GE(held, 0);
        const auto report = report_within(std::chrono::seconds(10), [&c] {
            // The test sleeper's pauses count on the clock; after a stop the
            // wait sleeps for real.
            quon::testing::set_sleeper_for_testing([](std::uint64_t) {});
            if (c.within == Within::Stop) quon::platform::request_stop();
            const std::uint64_t started = quon::platform::monotonic_ms();
            bool result = false;
            switch (c.call) {
                case Call::TakeOver:
                    result = quon::redfish::TakeOverRecordOfEndedProcess();
                    break;
                case Call::Note:
                    result = quon::redfish::NoteUsbnicSwitchOn();
                    break;
                case Call::Clear:
                    quon::redfish::ClearUsbnicRecord();
                    break;
            }
            return std::to_string(quon::platform::monotonic_ms() - started) + " " +
                   (result ? "true" : "false") + " " +
                   record_line(::getpid(), stat_of(::getpid()).start);
        });
        ::close(held);
        ASSERT_TRUE(report.has_value()) << "the lock wait did not end within 10 s";
        std::istringstream fields(*report);
        std::uint64_t waited = 0;
        std::string result, caller;
        fields >> waited >> result;
        std::getline(fields >> std::ws, caller);
        EXPECT_GE(waited, 2000u) << *report;
        EXPECT_LT(waited, 2500u) << *report;
        EXPECT_EQ(result, c.result ? "true" : "false") << *report;
        switch (c.record) {
            case Record::Stays:
                EXPECT_EQ(read_text(record_), ended);
                break;
            case Record::Names:
                EXPECT_EQ(read_text(record_), caller + "\n");
                break;
            case Record::Gone:
                EXPECT_FALSE(fs::exists(record_));
                break;
        }
    }
    // Let go, the lock is had at once.
    write_text(record_, ended);
    EXPECT_TRUE(quon::redfish::TakeOverRecordOfEndedProcess());
}

// Another user can open the record's folder, the folders above it and the
// record itself and hold locks on them all; none of them is the record's
// lock, which that user cannot open: the record is written and taken over at
// once while it holds them.
TEST_F(UsbnicRecordTest, WhatAnotherUserHoldsKeepsNothingWaiting) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    const std::string ended = ended_child_record(true);
    write_text(record_, ended);
    ASSERT_EQ(::chmod(record_.c_str(), 0644), 0);
    // The lock made once, as a run before would have.
    const int made = hold_record_lock();
    ASSERT_GE(made, 0);
    ::close(made);
    const fs::path lock = dir_ / ".usbnic.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::quon::testing::fork_flushed();
    if (other == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(1);
        int holding = 0;
        for (const fs::path& p : {dir_.parent_path(), dir_, record_, lock}) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++holding;
        }
        const char count = static_cast<char>('0' + holding);
        (void)!::write(ready[1], &count, 1);
        for (;;) ::pause();
    }
    children_.push_back(other);
    ::close(ready[1]);
    char holding = 0;
    ASSERT_EQ(::read(ready[0], &holding, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(holding, '3') << "the folders and the record, not the lock";

    // Nothing waited for: no pause of the lock's wait.
    PausesTaken pauses;
    EXPECT_TRUE(quon::redfish::TakeOverRecordOfEndedProcess());
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
    quon::redfish::ClearUsbnicRecord();
    EXPECT_TRUE(quon::redfish::NoteUsbnicSwitchOn());
    EXPECT_TRUE(pauses.taken.empty());
}

}  // namespace
}  // namespace quon::redfish_test
