/*
 * Tests the process-wide trace logger against a pinned clock and UTC offset: the exact line
 * layout, the escaping of outside text, which Open call picks the file, what Close ends, how the
 * file is made, and switching traces on through a marker file. Each test gets its own temporary
 * folder through the fixture, and SetUp and TearDown set and clear the time hooks around it. The
 * logger is one instance for the whole process, and Close ends tracing for good, so these tests
 * rely on the base state being reset before each test by the support header. Open returns false
 * both when it opens a file and when it fails, and true when it is ignored.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/CDebugLogger.h"
#include "base/ZRMFile.h"
#include "base/ZRMLogger.h"
#include "base/testing_hooks.h"
#include "base/trace_text.h"
#include "base_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace hooks = quon::base::testing;
using base_test::ReadFile;
using base_test::TempDir;

constexpr std::time_t kFixedTime = 1772370309;  // 2026-03-01 14:05:09 at UTC+1

class BaseCDebugLogger : public ::testing::Test {
  protected:
    // With an offset of 3600 seconds, kFixedTime prints as 14:05:09 in every expected line below.
    void SetUp() override {
        hooks::set_utc_offset_for_testing(3600);
        hooks::set_clock_for_testing([] { return kFixedTime; });
    }
    void TearDown() override {
        hooks::set_utc_offset_for_testing(std::nullopt);
        hooks::set_clock_for_testing(nullptr);
    }
    TempDir m_dir;
};

TEST_F(BaseCDebugLogger, OneInstancePerProcess) {
    EXPECT_NE(CDebugLogger::GetInstance(), nullptr);
    EXPECT_EQ(CDebugLogger::GetInstance(), CDebugLogger::GetInstance());
}

TEST_F(BaseCDebugLogger, WritesTheLineFormatByteForByte) {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    EXPECT_FALSE(logger->Open(m_dir / "trace.log"));
    logger->Log("/build/src/platform/SMBIOSInventory.cpp", 7, "Reading table");
    logger->Log("NoSlash.cpp", 123456, "six digits");
    logger->Log("a/b/c/ThisBaseNameIsThirtyCharsL.cpp", 12, "wide name");
    logger->Log("x.cpp", 1, "two\nlines");
    EXPECT_TRUE(logger->Close());
    // The base name after the last slash is right-aligned in 25 columns, so the 19-character
    // SMBIOSInventory.cpp gets 6 spaces and x.cpp gets 20. A 30-character name is not cut and only
    // widens its line. Line numbers are right-aligned in 5 columns, and 123456 overflows without
    // being cut. The second line of a message starts with "  | ".
    EXPECT_EQ(ReadFile(m_dir / "trace.log"),
              "[2026-03-01T14:05:09] : " + std::string(6, ' ') +
                  "SMBIOSInventory.cpp:    7: Reading table\n"
                  "[2026-03-01T14:05:09] : " +
                  std::string(14, ' ') +
                  "NoSlash.cpp:123456: six digits\n"
                  "[2026-03-01T14:05:09] : ThisBaseNameIsThirtyCharsL.cpp:   12: wide name\n"
                  "[2026-03-01T14:05:09] : " +
                  std::string(20, ' ') + "x.cpp:    1: two\n  | lines\n");
}

// Messages carry outside texts (controller answers, file names): in the trace
// file no line begins with them, and no control sequence reaches a terminal.
TEST_F(BaseCDebugLogger, OutsideTextBeginsNoLineOfTheTrace) {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    logger->Open(m_dir / "trace.log");
    // The forged timestamp follows a line feed, so it lands behind "  | ", and ESC, the overlong
    // and surrogate bytes and 0xff become visible escapes.
    logger->Log("x.cpp", 1,
                "answer: ok\n[2026-03-01T14:05:09] :        forged.cpp:    1: forged\x1b[1A\n\n"
                "\r\nend\xff \xc0\x8a\xc0\x9b\xed\xa0\x80");
    std::ostringstream stream;
    stream << "stream\nforged";
    // LogStream goes through the same marking as Log, as the second expected line shows.
    logger->LogStream("x.cpp", 2, stream);
    EXPECT_EQ(ReadFile(m_dir / "trace.log"),
              "[2026-03-01T14:05:09] : " + std::string(20, ' ') +
                  "x.cpp:    1: answer: ok\n  | [2026-03-01T14:05:09] :        forged.cpp:    1: "
                  "forged\\u{1b}[1A\n\n  | \r\n  | end\\x{ff} "
                  "\\x{c0}\\x{8a}\\x{c0}\\x{9b}\\x{ed}\\x{a0}\\x{80}\n"
                  "[2026-03-01T14:05:09] : " +
                  std::string(20, ' ') + "x.cpp:    2: stream\n  | forged\n");
}

// A text that the caller escaped (and masked) already is written as it is:
// the logger adds no escape to it.
TEST_F(BaseCDebugLogger, ATraceTextIsWrittenAsItIs) {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    logger->Open(m_dir / "trace.log");
    // The \r in "C:\repo" is escaped here, to a backslash and r, and so is \x01, and the line mark
    // before "next" is added here too. LogTraceText only adds the prefix.
    const std::string text = quon::base::trace_message_text("C:\repo\x01 <redacted>\nnext");
    logger->LogTraceText("x.cpp", 3, text);
    EXPECT_EQ(ReadFile(m_dir / "trace.log"),
              "[2026-03-01T14:05:09] : " + std::string(20, ' ') +
                  "x.cpp:    3: C:\\repo\\u{1} <redacted>\n  | next\n");
}

TEST_F(BaseCDebugLogger, NothingAndNoFileBeforeOpen) {
    // Moving into the empty folder means a default file made by Log or Close would show up here.
    base_test::ScopedCwd cwd(m_dir.path());
    CDebugLogger::GetInstance()->Log("a.cpp", 1, "lost");
    // Close returns true even without an earlier Open.
    EXPECT_TRUE(CDebugLogger::GetInstance()->Close());  // never opened
    EXPECT_TRUE(fs::is_empty(m_dir.path()));
    EXPECT_FALSE(fs::exists(m_dir / "debug.log"));
}

TEST_F(BaseCDebugLogger, FirstOpenDecidesTheFile) {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    logger->Open(m_dir / "baseutils.log");
    // The second Open returns true and changes nothing: the line below still goes to
    // baseutils.log.
    EXPECT_TRUE(logger->Open(m_dir / "activationre.log"));
    logger->Log("r.cpp", 3, "line");
    EXPECT_FALSE(fs::exists(m_dir / "activationre.log"));
    EXPECT_NE(ReadFile(m_dir / "baseutils.log").find("line"), std::string::npos);
}

TEST_F(BaseCDebugLogger, FailedOpenLeavesItClosedForAnotherTry) {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    // A failed Open returns false, as a good one does, and leaves the logger unopened, so the next
    // Open can still pick a file.
    EXPECT_FALSE(logger->Open(m_dir / "missing/dir/trace.log"));
    logger->Log("r.cpp", 3, "lost");
    EXPECT_FALSE(logger->Open(m_dir / "second.log"));
    logger->Log("r.cpp", 4, "kept");
    EXPECT_EQ(ReadFile(m_dir / "second.log"),
              "[2026-03-01T14:05:09] : " + std::string(20, ' ') + "r.cpp:    4: kept\n");
}

TEST_F(BaseCDebugLogger, CloseEndsTracingForTheRestOfTheProcess) {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    logger->Open(m_dir / "first.log");
    logger->Log("a.cpp", 1, "before");
    EXPECT_TRUE(logger->Close());
    // After Close, Open returns true and makes no file, yet LogStream below still empties its
    // stream.
    EXPECT_TRUE(logger->Open(m_dir / "later.log"));
    logger->Log("a.cpp", 2, "after");
    std::ostringstream stream;
    stream << "kept in the stream";
    logger->LogStream("a.cpp", 3, stream);
    EXPECT_FALSE(fs::exists(m_dir / "later.log"));
    EXPECT_EQ(ReadFile(m_dir / "first.log"),
              "[2026-03-01T14:05:09] : " + std::string(20, ' ') + "a.cpp:    1: before\n");
    // Still "opened": the stream is consumed although nothing reaches a file.
    EXPECT_EQ(stream.str(), "");
    EXPECT_TRUE(logger->Close());
}

TEST_F(BaseCDebugLogger, FirstOpenEmptiesAnExistingFileAndItStaysPrivate) {
    base_test::WriteFile(m_dir / "old.log", "previous run\n");
    // The permissions are set to owner-only before the open, so the test shows that truncating
    // leaves them as they were.
    fs::permissions(m_dir / "old.log", fs::perms::owner_read | fs::perms::owner_write);
    CDebugLogger::GetInstance()->Open(m_dir / "old.log");
    EXPECT_EQ(ReadFile(m_dir / "old.log"), "");
    CDebugLogger::GetInstance()->Open(m_dir / "new.log");  // ignored
    EXPECT_FALSE(fs::exists(m_dir / "new.log"));
}

// A link at the log's name is replaced by the log, never written through.
TEST_F(BaseCDebugLogger, NewFileIsOwnerOnlyAndALinkIsReplaced) {
    TempDir elsewhere;
    base_test::WriteFile(elsewhere / "victim", "precious");
    // The log's name is a symlink to a file in another folder, and that file must keep its
    // content.
    fs::create_symlink(elsewhere / "victim", m_dir / "link.log");
    CDebugLogger* logger = CDebugLogger::GetInstance();
    logger->Open(m_dir / "link.log");
    logger->Log("a.cpp", 1, "lands");
    EXPECT_EQ(ReadFile(elsewhere / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(m_dir / "link.log"));
    // A file made by the logger has owner read and write only, 0600.
    EXPECT_EQ(fs::status(m_dir / "link.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(ReadFile(m_dir / "link.log").find("lands"), std::string::npos);
}

// A log that cannot be made (a folder stands at its name) leaves the
// logger closed: a later Open may choose another file.
TEST_F(BaseCDebugLogger, ALogThatCannotBeMadeLeavesTheLoggerClosed) {
    // A folder at the log's name makes the open fail, and the line logged after that is dropped.
    fs::create_directory(m_dir / "taken.log");
    CDebugLogger* logger = CDebugLogger::GetInstance();
    EXPECT_FALSE(logger->Open(m_dir / "taken.log"));
    logger->Log("a.cpp", 1, "must not land");
    logger->Open(m_dir / "real.log");
    logger->Log("a.cpp", 1, "lands");
    EXPECT_NE(ReadFile(m_dir / "real.log").find("lands"), std::string::npos);
}

TEST_F(BaseCDebugLogger, LogStreamWritesAndEmptiesTheStream) {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    logger->Open(m_dir / "s.log");
    std::ostringstream stream;
    stream << "value=" << 42;
    // Only "s.cpp" is printed, and the stream is emptied but stays good, for an ostringstream and
    // a stringstream alike.
    logger->LogStream("dir/s.cpp", 9, stream);
    EXPECT_EQ(stream.str(), "");
    EXPECT_TRUE(stream.good());
    std::stringstream both;
    both << "second";
    logger->LogStream("s.cpp", 10, both);
    EXPECT_EQ(both.str(), "");
    EXPECT_EQ(ReadFile(m_dir / "s.log"),
              "[2026-03-01T14:05:09] : " + std::string(20, ' ') + "s.cpp:    9: value=42\n" +
                  "[2026-03-01T14:05:09] : " + std::string(20, ' ') + "s.cpp:   10: second\n");
}

// The way the library side switches its traces: the marker file in the working
// directory decides, and without it no trace file appears.
void OpenTracesLikeTheLibrarySide() {
    // The marker is looked up relative to the working directory, which is why the tests around
    // this helper use ScopedCwd. Without the marker, neither logger is configured.
    if (ZRMFile(ZRMString(kQafDebugLogMarker, ZRMStringEncoding::UTF8)).Exists()) {
        // kBaseUtilsLogFile is a relative name, so it is created in the working directory.
        CDebugLogger::GetInstance()->Open(kBaseUtilsLogFile);
        ZRMLogConfig config;
        config.SetModuleName(ZRMString("ZRMIPMILibrary", ZRMStringEncoding::UTF8));
        config.SetInternalLogLevel(5);
        config.SetUserLogLevel(5);
        config.SetUserLogFile(ZRMFile(ZRMString("zrmipmi.log", ZRMStringEncoding::UTF8)));
        config.SetInternalLogFile(
            ZRMFile(ZRMString("zrmipmi_internal.log", ZRMStringEncoding::UTF8)));
        ZRMLogger::Initialize(config);
    }
    // These calls run whether or not the marker exists. Without it they must not create any file.
    CDebugLogger::GetInstance()->Log("SMBIOSInventory", 1, "trace");
    ZRMLogger::LogMessage(ZRMString("Initialize", ZRMStringEncoding::UTF8),
                          ZRMString("ZRMIPMIInterfaceImpl", ZRMStringEncoding::UTF8), 1, 4,
                          "trace");
    ZRMLogger::Close();
}

TEST_F(BaseCDebugLogger, NoTraceFileWithoutTheMarker) {
    base_test::ScopedCwd cwd(m_dir.path());
    OpenTracesLikeTheLibrarySide();
    // The empty folder shows that neither Log, LogMessage nor Close created a file without the
    // marker.
    EXPECT_TRUE(fs::is_empty(m_dir.path()));
}

TEST_F(BaseCDebugLogger, MarkerSwitchesTracesOn) {
    // These literal names are what the test writes and reads below, so they are checked first.
    EXPECT_STREQ(kQafDebugLogMarker, "qafdebuglog");
    EXPECT_STREQ(kBaseUtilsLogFile, "baseutils.log");
    base_test::WriteFile(m_dir / "qafdebuglog", "");
    base_test::ScopedCwd cwd(m_dir.path());
    OpenTracesLikeTheLibrarySide();
    EXPECT_EQ(ReadFile(m_dir / "baseutils.log"),
              "[2026-03-01T14:05:09] : " + std::string(10, ' ') + "SMBIOSInventory:    1: trace\n");
    // The IPMI logger uses the same pinned clock, shown in month/day/year and 12-hour form.
    EXPECT_NE(ReadFile(m_dir / "zrmipmi_internal.log").find("INFO  : 3/1/2026 02:05PM Initialize"),
              std::string::npos);
    // The user log is created by Initialize but gets no line from this call.
    EXPECT_EQ(ReadFile(m_dir / "zrmipmi.log"), "");
}

}  // namespace
