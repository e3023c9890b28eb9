// The library side's trace logs in the extraction folder, where an installer
// left something under their names: each is made anew through the held
// folder, so that nothing outside is written, nothing waits, and the run is
// told what stood there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <tuple>

#include "base/CDebugLogger.h"
#include "base/ZRMFile.h"
#include "base/ZRMLogger.h"
#include "base_test_support.h"
#include "support/left_in_folder.h"

namespace {

using quon::testing::LeftInFolder;
using quon::testing::LeftRow;

const std::string kOutside = "a file of the host's, outside the folder\n";
const std::string kTraceLine = "the library side's trace line";

struct LogName {
    const char* name;
    bool ipmi_library;  // written by the IPMI library's logger, else the debug logger
};

const LogName kLogNames[] = {
    {"baseutils.log", false}, {"debug_status.log", false},    {"activationre.log", false},
    {"zrmipmi.log", true},    {"zrmipmi_internal.log", true},
};

ZRMFile FileNamed(const std::string& name) {
    return ZRMFile(ZRMString(name.c_str(), ZRMStringEncoding::UTF8));
}

// Opens the log `name` as its writer does, writes one line and closes it.
void WriteOneLine(const LogName& log) {
    if (!log.ipmi_library) {
        CDebugLogger* logger = CDebugLogger::GetInstance();
        logger->Open(log.name);
        logger->Log("x.cpp", 1, kTraceLine);
        logger->Close();
        return;
    }
    // Both files of the IPMI library's logger, the other one beside it; a
    // level that echoes the line into the user log too.
    const bool user = std::string(log.name) == "zrmipmi.log";
    ZRMLogConfig config;
    config.SetUserLogLevel(4);
    config.SetUserLogFile(FileNamed(user ? log.name : "zrmipmi.log"));
    config.SetInternalLogFile(FileNamed(user ? "zrmipmi_internal.log" : log.name));
    ZRMLogger::Initialize(config);
    ZRMLogger::LogMessage(ZRMString("f", ZRMStringEncoding::UTF8),
                          ZRMString("x.cpp", ZRMStringEncoding::UTF8), 1, 2, "%s",
                          kTraceLine.c_str());
    ZRMLogger::Close();
}

class LibraryLogs : public ::testing::TestWithParam<std::tuple<LogName, LeftRow>> {};

TEST_P(LibraryLogs, AreMadeAnewAndTheRunIsToldWhatStoodThere) {
    const auto& [log, row] = GetParam();
    LeftInFolder folder(kOutside);
    if (!folder.leave(log.name, row.left)) GTEST_SKIP() << "cannot leave " << row.kind << " here";
    const quon::testing::ChildReport child = quon::testing::outcome_in_child([&] {
        WriteOneLine(log);
        return std::string("written");
    });
    ASSERT_TRUE(child.ran);
    ASSERT_FALSE(child.hung) << "the log's open waited";
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;

    EXPECT_EQ(base_test::ReadFile(folder.outside()), kOutside) << "the file outside was written";
    if (row.left == quon::testing::Left::FifoWithPeer) {
        EXPECT_EQ(folder.through_the_fifo(), kOutside) << "the log was written into the FIFO";
    }
    const std::string at = (folder.folder() / log.name).string();
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    // Read only as a regular file: a FIFO still there would hold the test.
    ASSERT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << "what was left still stands";
    EXPECT_NE(base_test::ReadFile(at).find(kTraceLine), std::string::npos);
    EXPECT_NE(
        child.text.find(at + " was " + row.kind + ": replaced by a new file, not written through"),
        std::string::npos)
        << child.text;
}

INSTANTIATE_TEST_SUITE_P(LeftByAnInstaller, LibraryLogs,
                         ::testing::Combine(::testing::ValuesIn(kLogNames),
                                            ::testing::ValuesIn(quon::testing::kLeftAtALog)),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name + "_" + std::get<1>(info.param).name;
                         });

// The IPMI library opens its logs anew at each start within one run: a log
// this process made is appended to, not replaced, and a plain file in the
// working folder of a library used alone is appended to as before.
TEST(LibraryLogs, TheIpmiLibrarysOwnLogIsAppendedToAtItsNextStart) {
    LeftInFolder folder(kOutside);
    const LogName internal = {"zrmipmi_internal.log", true};
    WriteOneLine(internal);
    WriteOneLine(internal);
    const std::string text = base_test::ReadFile(folder.folder() / internal.name);
    const auto first = text.find(kTraceLine);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(kTraceLine, first + 1), std::string::npos) << text;
    EXPECT_EQ(LeftInFolder::all_said(), "");
}

// A log whose name holds a folder cannot be made: the run is told why.
TEST(LibraryLogs, ALogThatCannotBeMadeIsSaid) {
    LeftInFolder folder(kOutside);
    std::filesystem::create_directory(folder.folder() / "baseutils.log");
    CDebugLogger::GetInstance()->Open("baseutils.log");
    EXPECT_TRUE(LeftInFolder::said("The trace log " + (folder.folder() / "baseutils.log").string() +
                                   " cannot be written: it is a folder"))
        << LeftInFolder::all_said();
}

}  // namespace
