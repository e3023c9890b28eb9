// The record of a USB-NIC switched on by this process: what it holds, that it
// is never written through a link, and whom a record found names: this
// process, one that still runs, or one that has ended (reaped, a zombie, or a
// process ID that a new process reuses). Real child processes play the others.
#include "redfish/usbnic_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "redfish/testing_hooks.h"

namespace quon::redfish_test {
namespace {

namespace fs = std::filesystem;
using quon::redfish::UsbnicRecordOwner;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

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
