/*
 * Tests the logger end to end: each test installs a configuration, logs through LogMessage, then
 * reads back the log files and captured standard error. SetUp fixes the clock and the UTC offset
 * through the testing hooks so every timestamp is predictable, and TearDown removes both hooks.
 * Config points both logs at files in a fresh temporary directory, and Prefix rebuilds the
 * expected column layout so a test can compare whole file contents. Logging counts only between
 * Initialize and Close; lines logged outside that span are dropped.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ZRMLogger.h"
#include "base/testing_hooks.h"
#include "base_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace hooks = quon::base::testing;
using base_test::ReadFile;
using base_test::TempDir;

// Converts test text to a ZRMString decoded as UTF-8, the form every logger and configuration call
// here takes.
ZRMString U(const std::string& text) { return ZRMString(text.c_str(), ZRMStringEncoding::UTF8); }

// 2026-03-01 14:05:09 in a zone one hour east of UTC.
constexpr std::time_t kFixedTime = 1772370309;

class BaseZRMLogger : public ::testing::Test {
  protected:
    void SetUp() override {
        hooks::set_utc_offset_for_testing(3600);
        hooks::set_clock_for_testing([] { return kFixedTime; });
    }
    void TearDown() override {
        // Passing nullopt and nullptr gives back the real offset and clock, so the fixed time does
        // not carry into later tests.
        hooks::set_utc_offset_for_testing(std::nullopt);
        hooks::set_clock_for_testing(nullptr);
    }

    // Module name, internal level 5 and both paths are fixed and only the user level varies. The
    // user level decides which lines reach the user log, and at 0 whether that file is opened at
    // all.
    ZRMLogConfig Config(int userLevel) {
        ZRMLogConfig config;
        EXPECT_TRUE(config.SetModuleName(U("ZRMIPMILibrary")));
        EXPECT_TRUE(config.SetInternalLogLevel(5));
        EXPECT_TRUE(config.SetUserLogLevel(userLevel));
        EXPECT_TRUE(config.SetUserLogFile(ZRMFile(U(m_dir / "zrmipmi.log"))));
        EXPECT_TRUE(config.SetInternalLogFile(ZRMFile(U(m_dir / "zrmipmi_internal.log"))));
        return config;
    }
    std::string Internal() { return ReadFile(m_dir / "zrmipmi_internal.log"); }
    std::string User() { return ReadFile(m_dir / "zrmipmi.log"); }

    // Passes the text through a "%s" format, so it arrives as an argument, and uses the function
    // and file names that Prefix expects.
    void Log(int level, const char* message, int line = 42) {
        ZRMLogger::LogMessage(U("IPMIRequest"), U("src/platform/ZRMIPMISession.cpp"), line, level,
                              "%s", message);
    }

    TempDir m_dir;
};

// The fixed prefix with every column padded as the line format says; the file
// name (31 characters) is wider than its column of 30 and written whole.
std::string Prefix(const std::string& level, int line = 42) {
    std::string levelColumn = level + std::string(5 - level.size(), ' ');
    std::string lineColumn = std::to_string(line);
    lineColumn = std::string(lineColumn.size() < 3 ? 3 - lineColumn.size() : 0, ' ') + lineColumn;
    return "ZRMIPMILibrary " + levelColumn + " : 3/1/2026 02:05PM IPMIRequest" +
           std::string(40 - 11, ' ') + "() src/platform/ZRMIPMISession.cpp" + ":" + lineColumn +
           " ";
}

TEST_F(BaseZRMLogger, ConfigRecordKeepsItsFields) {
    const ZRMLogConfig config = Config(4);
    EXPECT_EQ(config.GetModuleName().ToUTF8(), "ZRMIPMILibrary");
    EXPECT_EQ(config.GetInternalLogLevel(), 5);
    EXPECT_EQ(config.GetUserLogLevel(), 4);
    EXPECT_EQ(config.GetUserLogFile().GetPath().ToUTF8(), m_dir / "zrmipmi.log");
    EXPECT_EQ(config.GetInternalLogFile().GetPath().ToUTF8(), m_dir / "zrmipmi_internal.log");
    // A default configuration has user level 0 and an internal log file with no path.
    const ZRMLogConfig fresh;
    EXPECT_EQ(fresh.GetUserLogLevel(), 0);
    EXPECT_FALSE(fresh.GetInternalLogFile().HasPath());
}

// At user level 5 these three lines go to the internal log only. The user log file is still
// created but stays empty, and none of these levels reaches standard error.
TEST_F(BaseZRMLogger, IpmiLibraryConfigurationWritesExactLinesToTheInternalLogOnly) {
    base_test::CapturedStderr err;
    ASSERT_TRUE(ZRMLogger::Initialize(Config(5)));
    Log(ZRMLogLevelError, "Failed to open device");
    Log(ZRMLogLevelInfo, "Request sent", 7);
    Log(ZRMLogLevelDebug, "Response 0x00", 123456);
    EXPECT_TRUE(ZRMLogger::Close());
    EXPECT_EQ(Internal(), Prefix("ERROR") + "Failed to open device\n" + Prefix("INFO", 7) +
                              "Request sent\n" + Prefix("DEBUG", 123456) + "Response 0x00\n");
    EXPECT_TRUE(fs::exists(m_dir / "zrmipmi.log"));
    EXPECT_EQ(User(), "");
    EXPECT_EQ(err.Text(), "");
}

TEST_F(BaseZRMLogger, ShortFileNameIsPaddedToThirtyColumns) {
    ASSERT_TRUE(ZRMLogger::Initialize(Config(5)));
    ZRMLogger::LogMessage(U("Init"), U("a.cpp"), 7, ZRMLogLevelWarn, "x=%d", 3);
    ZRMLogger::Close();
    EXPECT_EQ(Internal(), "ZRMIPMILibrary WARN  : 3/1/2026 02:05PM Init" + std::string(36, ' ') +
                              "() a.cpp" + std::string(25, ' ') + ":  7 x=3\n");
}

TEST_F(BaseZRMLogger, NothingBeforeInitializeOrAfterClose) {
    Log(ZRMLogLevelError, "too early");
    ASSERT_TRUE(ZRMLogger::Initialize(Config(5)));
    Log(ZRMLogLevelError, "kept");
    ZRMLogger::Close();
    Log(ZRMLogLevelError, "too late");
    EXPECT_EQ(Internal(), Prefix("ERROR") + "kept\n");
}

TEST_F(BaseZRMLogger, UserLevelZeroOpensOnlyTheInternalLogAndWritesNothing) {
    // At user level 0 the user log file is never created, and the ERROR line does not reach the
    // internal log either.
    ASSERT_TRUE(ZRMLogger::Initialize(Config(0)));
    Log(ZRMLogLevelError, "dropped");
    ZRMLogger::Close();
    EXPECT_TRUE(fs::exists(m_dir / "zrmipmi_internal.log"));
    EXPECT_FALSE(fs::exists(m_dir / "zrmipmi.log"));
    EXPECT_EQ(Internal(), "");
}

TEST_F(BaseZRMLogger, UserLevelFourEchoesLevelsUpToFourButNotFive) {
    ASSERT_TRUE(ZRMLogger::Initialize(Config(4)));
    // The array is indexed by level, so each line's text is the name its prefix should show.
    const char* names[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};
    for (int level = 0; level <= 6; ++level) Log(level, names[level]);
    ZRMLogger::Close();
    std::string internal, user;
    for (int level = 0; level <= 6; ++level) {
        internal += Prefix(names[level]) + names[level] + "\n";
        // The internal log receives all seven levels, DEBUG included, though the internal level is
        // 5. The user log echoes only levels 0 through 4, with the line number unpadded.
        if (level <= 4) {
            std::string echo = Prefix(names[level]);
            echo.replace(echo.rfind(": 42 "), 5, ":42 ");  // the echo has no line width
            user += echo + names[level] + "\n";
        }
    }
    EXPECT_EQ(Internal(), internal);
    EXPECT_EQ(User(), user);
}

TEST_F(BaseZRMLogger, TraceLinesEchoToStandardErrorAndCloseKeepsTheUserLogOpen) {
    base_test::CapturedStderr err;
    ASSERT_TRUE(ZRMLogger::Initialize(Config(5)));
    // The TRACE line goes to standard error with the unpadded line number and the INFO line does
    // not; neither reaches the user log file.
    Log(ZRMLogLevelTrace, "traced", 7);
    Log(ZRMLogLevelInfo, "not echoed", 7);
    EXPECT_TRUE(ZRMLogger::Close());
    EXPECT_EQ(Internal(), Prefix("TRACE", 7) + "traced\n" + Prefix("INFO", 7) + "not echoed\n");
    std::string echo = Prefix("TRACE", 7);
    echo.replace(echo.rfind(":  7 "), 5, ":7 ");
    EXPECT_EQ(err.Text(), echo + "traced\n");
    EXPECT_EQ(User(), "");

    // The user log file's descriptor stays open for the rest of the process.
    bool userLogOpen = false;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        // With an error code, read_symlink returns an empty path instead of throwing for an entry
        // it cannot resolve.
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec).string() == m_dir / "zrmipmi.log") userLogOpen = true;
    }
    EXPECT_TRUE(userLogOpen);
}

TEST_F(BaseZRMLogger, NewlineIsAddedOnlyWhenTheFormatLacksOne) {
    ASSERT_TRUE(ZRMLogger::Initialize(Config(5)));
    // Level 2 is ERROR. "ends here\n" already ends the format, so no newline is added. The "%s"
    // format does not end in one, so a newline follows the argument's own. An empty argument
    // yields only the added newline.
    ZRMLogger::LogMessage(U("IPMIRequest"), U("src/platform/ZRMIPMISession.cpp"), 42, 2,
                          "ends here\n");
    ZRMLogger::LogMessage(U("IPMIRequest"), U("src/platform/ZRMIPMISession.cpp"), 42, 2, "%s",
                          "argument ends\n");
    ZRMLogger::LogMessage(U("IPMIRequest"), U("src/platform/ZRMIPMISession.cpp"), 42, 2, "%s", "");
    ZRMLogger::Close();
    EXPECT_EQ(Internal(), Prefix("ERROR") + "ends here\n" + Prefix("ERROR") + "argument ends\n\n" +
                              Prefix("ERROR") + "\n");
}

// Formatted arguments carry outside texts: their lines after the first are
// marked, in the internal log and in the echo alike, and control characters
// other than the line feed are escaped.
TEST_F(BaseZRMLogger, OutsideTextBeginsNoLineOfEitherLog) {
    base_test::CapturedStderr err;
    ASSERT_TRUE(ZRMLogger::Initialize(Config(5)));
    ZRMLogger::LogMessage(
        U("IPMIRequest"), U("src/platform/ZRMIPMISession.cpp"), 7, 5, "answer %s\n",
        "ok\nZRMIPMILibrary ERROR : forged\x1b[2J \xc0\x8a\xc0\x9b\xed\xa0\x80\n");
    ZRMLogger::Close();
    const std::string message =
        "answer ok\n  | ZRMIPMILibrary ERROR : forged\\u{1b}[2J "
        "\\x{c0}\\x{8a}\\x{c0}\\x{9b}\\x{ed}\\x{a0}\\x{80}\n\n";
    EXPECT_EQ(Internal(), Prefix("TRACE", 7) + message);
    std::string echo = Prefix("TRACE", 7);
    echo.replace(echo.rfind(":  7 "), 5, ":7 ");
    EXPECT_EQ(err.Text(), echo + message);
}

TEST_F(BaseZRMLogger, AppendsToAnExistingLogAndCreatesPrivateFiles) {
    // An existing log is appended to, not truncated, and the newly created user log gets owner
    // read and write permission only.
    base_test::WriteFile(m_dir / "zrmipmi_internal.log", "earlier run\n");
    ASSERT_TRUE(ZRMLogger::Initialize(Config(5)));
    Log(ZRMLogLevelError, "again");
    ZRMLogger::Close();
    EXPECT_EQ(Internal(), "earlier run\n" + Prefix("ERROR") + "again\n");
    EXPECT_EQ(fs::status(m_dir / "zrmipmi.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A link at the log's name is replaced by the log, never written through.
TEST_F(BaseZRMLogger, ReplacesASymbolicLinkAndNeverWritesThroughIt) {
    // The link target lives in a second directory, so the test can show the target kept its
    // content while a regular file took the link's place.
    TempDir elsewhere;
    base_test::WriteFile(elsewhere / "victim", "precious\n");
    fs::create_symlink(elsewhere / "victim", m_dir / "zrmipmi_internal.log");
    EXPECT_TRUE(ZRMLogger::Initialize(Config(5)));
    Log(ZRMLogLevelError, "lands in the new log");
    ZRMLogger::Close();
    EXPECT_EQ(ReadFile(elsewhere / "victim"), "precious\n");
    EXPECT_FALSE(fs::is_symlink(m_dir / "zrmipmi_internal.log"));
    EXPECT_NE(Internal().find("lands in the new log"), std::string::npos);
    EXPECT_EQ(User(), "");
}

// A log that cannot be made (a folder stands at its name) is reported.
TEST_F(BaseZRMLogger, ReportsALogThatCannotBeMade) {
    // A directory at the internal log's path makes Initialize fail and print the message below
    // with that path; later lines are written nowhere.
    fs::create_directory(m_dir / "zrmipmi_internal.log");
    base_test::CapturedStderr err;
    EXPECT_FALSE(ZRMLogger::Initialize(Config(5)));
    Log(ZRMLogLevelError, "must not land anywhere");
    ZRMLogger::Close();
    EXPECT_EQ(err.Text(), "Error in Initialize opening user log file: " +
                              (m_dir / "zrmipmi_internal.log") + "\n");
    EXPECT_EQ(User(), "");
}

TEST_F(BaseZRMLogger, SecondInitializeOpensOnlyMissingStreamsAndReplacesTheConfiguration) {
    ASSERT_TRUE(ZRMLogger::Initialize(Config(0)));  // internal only
    ZRMLogConfig second = Config(4);
    second.SetModuleName(U("Other"));
    // This call opens the user log that the first one left unopened and installs the new module
    // name, which the next internal line starts with.
    ASSERT_TRUE(ZRMLogger::Initialize(second));
    ZRMLogger::LogMessage(U("F"), U("f.cpp"), 1, ZRMLogLevelError, "both open");
    ZRMLogger::Close();
    // rfind from position 0 tests that the text begins with the given prefix.
    EXPECT_EQ(Internal().rfind("Other ERROR : ", 0), 0u);
    EXPECT_NE(User().find("both open"), std::string::npos);
}

// Threads log while the configuration is installed again: every line whole,
// none lost (the logger's mutex, created on first use, serialises them).
TEST_F(BaseZRMLogger, ConcurrentLinesStayWhole) {
    ASSERT_TRUE(ZRMLogger::Initialize(Config(5)));
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Eight workers each write 200 DEBUG lines while a ninth thread reinstalls the configuration
    // 50 times, and all spin on go so they start together. The file must hold exactly 1600 lines,
    // each with the full prefix, so none was lost or torn.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                ZRMLogger::LogMessage(U("Worker"), U("w.cpp"), t, ZRMLogLevelDebug,
                                      "thread %d line %d", t, i);
            }
        });
    }
    threads.emplace_back([&go, this] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) ZRMLogger::Initialize(Config(5));
    });
    go = true;
    for (std::thread& thread : threads) thread.join();
    ZRMLogger::Close();

    std::istringstream lines(Internal());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("ZRMIPMILibrary DEBUG : 3/1/2026 02:05PM Worker", 0), 0u) << line;
        EXPECT_NE(line.find(" line "), std::string::npos) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
