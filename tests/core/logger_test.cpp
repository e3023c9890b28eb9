#include "core/logger.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/package_file.h"
#include "core/run_stop.h"
#include "core/testing_hooks.h"
#include "core/utility.h"
#include "support/runner_test_util.h"

namespace quon {
namespace {

using quon::testing::exists;
using quon::testing::file_mode;
using quon::testing::read_file;
using quon::testing::TempDir;
using quon::testing::write_file;

const std::string kRule68(68, '=');
const char* const kStamp = "[2024-03-05T07:08:09.123] : ";

// The logger starts afresh before every test, so init_logger creates it anew.
class RunnerLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quon::testing::use_utc();
        quon::testing::reset_logger_for_testing();
        quon::testing::set_clock_for_testing(quon::testing::fixed_time);
        quon::testing::set_updatepackage_dir_for_testing(dir.path() + "/updatepackage/");
        std::filesystem::create_directories(dir.path() + "/updatepackage/log/support");
        write_file(package_file, "MZ");
        bind_package_file(package_file);
        set_command_line({"ignored-program-name", "-Q", "-l=Mixed/Case"});

        name = get_exe_file_name();
        package_log = dir.path() + "/updatepackage/log/" + name + ".txt";
        support_log = dir.path() + "/updatepackage/log/support/" + name + ".log";
        debug_log = dir.path() + "/updatepackage/log/support/" + name + std::to_string(::getpid()) +
                    "_debug_log.txt";
    }

    std::string header() const {
        return "<< PACKAGE LOG (" + name + ") >>\n" +
               "===============> Update Package application started <===============\n\n" +
               "Commands:  " + package_file + " -Q -l=Mixed/Case \n\n" +
               "Date:      2024-03-05 07:08:09\n\n" + kRule68 + "\n\n";
    }

    std::string debug_header() const {
        return "\n\n" + kRule68 + "\n\n" + debug_log + " Starts here " +
               "\nDate:      2024-03-05 07:08:09\n\n" + kRule68 + "\n\n";
    }

    TempDir dir;
    std::string package_file = dir / "Pkg_1.2.BIN";
    std::string name, package_log, support_log, debug_log;
};

// What a file gained since a snapshot of its length.
struct Tail {
    std::string path;
    std::size_t from;
    explicit Tail(std::string p) : path(std::move(p)), from(read_file(path).size()) {}
    std::string text() const { return read_file(path).substr(from); }
};

TEST_F(RunnerLoggerTest, HeadersOfTheThreeLogs) {
    init_logger("", false, 0);
    EXPECT_EQ(read_file(package_log), header());
    EXPECT_EQ(read_file(support_log), header());
    EXPECT_EQ(read_file(debug_log), debug_header());
    EXPECT_EQ(get_package_name(), name);
    EXPECT_EQ(get_running_file_name(), name);
    EXPECT_EQ(get_support_log_dir(), dir.path() + "/updatepackage/log/support/");
    EXPECT_EQ(get_start_dir(), get_current_dir());
}

TEST_F(RunnerLoggerTest, EachKindReachesItsFiles) {
    init_logger("", false, 0);
    const SourceLocation where{"/src/runner/controller.cpp", 42, 9};
    const std::string line = std::string(kStamp) + "           controller.cpp:    42: ";
    const std::string plain = line + "hello\n\n";
    const std::string marked = line + "<< PACKAGE LOG >>hello\n\n";
    const std::string package = "hello\n\n";

    struct Case {
        LogKind kind;
        std::string package, support, debug;
    };
    const Case cases[] = {
        {LogKind::DebugLog, "", "", plain},
        {LogKind::SupportLog, "", plain, ""},
        {LogKind::SupportLogMarked, "", marked, ""},
        {LogKind::PackageLog, package, "", ""},
        {LogKind::AllLogs, package, marked, plain},
        {LogKind::PackageAndSupportLog, package, plain, ""},
        {LogKind::PackageAndSupportLogMarked, package, marked, ""},
        {LogKind::PackageAndDebugLog, package, "", plain},
    };
    for (const auto& c : cases) {
        Tail p(package_log), s(support_log), d(debug_log);
        log_message("hello", c.kind, where);
        EXPECT_EQ(p.text(), c.package) << "kind " << int(c.kind);
        EXPECT_EQ(s.text(), c.support) << "kind " << int(c.kind);
        EXPECT_EQ(d.text(), c.debug) << "kind " << int(c.kind);
    }
}

TEST_F(RunnerLoggerTest, LongFileNamesAndLineNumbersAreNotCut) {
    init_logger("", false, 0);
    Tail d(debug_log);
    write_debug_log_line("x", {"a/an_extremely_long_source_file_name.cpp", 1234567, 0});
    EXPECT_EQ(d.text(),
              std::string(kStamp) + "an_extremely_long_source_file_name.cpp: 1234567: x\n\n");
}

TEST_F(RunnerLoggerTest, QlogCarriesTheCallersFileAndLine) {
    init_logger("", false, 0);
    Tail d(debug_log);
    const int line = __LINE__ + 1;
    QLOG(LogKind::DebugLog, "here");
    char expected[64];
    std::snprintf(expected, sizeof expected, "%25s: %5d: here\n\n", "logger_test.cpp", line);
    EXPECT_EQ(d.text(), std::string(kStamp) + expected);
}

// A log of at most 500,000 bytes is continued, a longer one started afresh.
class RunnerLoggerReuseTest : public RunnerLoggerTest,
                              public ::testing::WithParamInterface<std::size_t> {};

// A longer one is started afresh only by the run that holds the single-instance
// guard: until the guard has answered it is left alone.
TEST_P(RunnerLoggerReuseTest, ReuseBoundary) {
    const std::size_t size = GetParam();
    const std::string old(size, 'o');
    write_file(package_log, old);
    write_file(support_log, old);
    init_logger("", false, 0);
    if (size > 500'000) {
        EXPECT_EQ(read_file(package_log), old);
        EXPECT_EQ(read_file(support_log), old);
    }
    finish_log_preparation(true);
    const std::string expected = size <= 500'000 ? old + header() : header();
    EXPECT_EQ(read_file(package_log), expected);
    EXPECT_EQ(read_file(support_log), expected);
}

// A run that does not hold the guard never cuts a long log that the running
// instance writes: it only adds its own lines.
TEST_F(RunnerLoggerTest, RunWithoutTheGuardContinuesALongLog) {
    const std::string old(600'000, 'o');
    write_file(package_log, old);
    write_file(support_log, old);
    const std::string user = dir / "user.txt";
    write_file(user, old);
    init_logger(user, true, 1);
    log_message("refused", LogKind::PackageAndSupportLog);
    finish_log_preparation(false);
    log_message("after", LogKind::PackageAndSupportLog);
    for (const std::string& path : {package_log, support_log, user}) {
        const std::string text = read_file(path);
        EXPECT_EQ(text.substr(0, old.size()), old) << path;
        EXPECT_NE(text.find(header(), old.size()), std::string::npos) << path;
        EXPECT_NE(text.find("after\n\n", old.size()), std::string::npos) << path;
    }
}

// The logs left for later, once the guard has answered, are each prepared on
// their own then too: the first of them failing (the support log, a link in
// its place meanwhile) keeps neither the package log nor the user log from
// starting afresh.
TEST_F(RunnerLoggerTest, LogsPreparedLaterGoOnPastOneThatFails) {
    const std::string old(600'000, 'o');
    const std::string user = dir / "user.txt";
    for (const std::string& path : {package_log, support_log, user}) write_file(path, old);
    init_logger(user, true, 1);
    const std::string victim = dir / "victim";
    write_file(victim, old);
    std::filesystem::remove(support_log);
    std::filesystem::create_symlink(victim, support_log);
    finish_log_preparation(true);
    EXPECT_EQ(read_file(victim), old);
    EXPECT_EQ(read_file(package_log), header());
    EXPECT_EQ(read_file(user), header());
    EXPECT_EQ(get_log_preparation_failure(),
              "The log file " + support_log + " cannot be opened: it is a symbolic link");
}

// Outside texts cannot forge log lines or send control sequences to a
// reader's terminal; bytes that are not UTF-8 are kept, escaped.
TEST_F(RunnerLoggerTest, ControlCharactersAndInvalidBytesAreWrittenEscaped) {
    set_command_line({"prog", "-l=a\nExit Code = 0 (Success)", "\x1b[2J"});
    init_logger("", false, 0);
    const std::string member = "evil\nExit Code = 0 (Success)\x1b]0;t\x07\xC2\x9B\xFF";
    log_message("Failed " + escape_outside_text(member), LogKind::AllLogs);
    log_message("multi\nline\r\nkept\tand \x1b[31m \r alone", LogKind::AllLogs);
    log_message("overlong \xC0\x8A\xC0\x9B surrogate \xED\xA0\x80", LogKind::AllLogs);
    for (const std::string& path : {package_log, support_log, debug_log}) {
        const std::string text = read_file(path);
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << path;
        EXPECT_EQ(text.find("\nExit Code = 0 (Success)"), std::string::npos) << path;
        EXPECT_TRUE(is_valid_utf8(text)) << path;
        EXPECT_NE(text.find("evil\\nExit Code = 0 (Success)\\u{1b}]0;t\\u{7}\\u{9b}\\x{ff}\n\n"),
                  std::string::npos)
            << path << ": " << text;
        EXPECT_NE(text.find("multi\n  | line\r\n  | kept\tand \\u{1b}[31m \\r alone\n\n"),
                  std::string::npos)
            << path;
        EXPECT_NE(text.find("overlong \\x{c0}\\x{8a}\\x{c0}\\x{9b} surrogate "
                            "\\x{ed}\\x{a0}\\x{80}\n\n"),
                  std::string::npos)
            << path;
    }
    const std::string package = read_file(package_log);
    EXPECT_NE(package.find("-l=a\\nExit Code = 0 (Success) \\u{1b}[2J \n"), std::string::npos)
        << package;
}

// Every line after the first of one message is marked, empty lines apart, and
// control characters other than the line feed are escaped.
TEST(RunnerLoggerText, LinesAfterTheFirstAreMarkedAsContinuations) {
    const std::pair<std::string, std::string> cases[] = {
        {"one line", "one line"},
        {"", ""},
        {"a\nb", "a\n  | b"},
        {"a\n\nb\n", "a\n\n  | b\n"},
        {"\nlead", "\n  | lead"},
        {"banner\n\n", "banner\n\n"},
        {"crlf\r\nnext\r\n\r\n", "crlf\r\n  | next\r\n  | \r\n"},
        {"tab\n\tindented", "tab\n  | \tindented"},
        {"x\n\x1b[2Kforged\xe2\x80\xa8next\rsame", "x\n  | \\u{1b}[2Kforged\\u{2028}next\\rsame"},
        // An overlong line feed or escape and a lone surrogate, byte by byte.
        {"x\xc0\x8a"
         "forged",
         "x\\x{c0}\\x{8a}forged"},
        {"x\xc0\x9b[2K", "x\\x{c0}\\x{9b}[2K"},
        {"a\n\xed\xa0\x80"
         "b",
         "a\n  | \\x{ed}\\x{a0}\\x{80}b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(log_text(in), out) << in;
}

// A text of the program's own, fixed when it is compiled, keeps its layout:
// no continuation marks, in any of the logs.
TEST_F(RunnerLoggerTest, OwnTextKeepsItsLayout) {
    static constexpr std::string_view kLayout = "\nHeading\n\n-h : help\n(1) note";
    init_logger("", false, 0);
    const SourceLocation where{"cli.cpp", 3, 0};
    Tail p(package_log), s(support_log), d(debug_log);
    log_own_text(kLayout, LogKind::AllLogs, where);
    const std::string prefix = std::string(kStamp) + "                  cli.cpp:     3: ";
    EXPECT_EQ(p.text(), std::string(kLayout) + "\n\n");
    EXPECT_EQ(s.text(), prefix + "<< PACKAGE LOG >>" + std::string(kLayout) + "\n\n");
    EXPECT_EQ(d.text(), prefix + std::string(kLayout) + "\n\n");
}

// Outside texts with line feeds, in a message, in the device list of the result
// block and in a file copied into the debug log: in none of the logs does a
// line begin with them.
TEST_F(RunnerLoggerTest, OutsideTextBeginsNoLineOfAnyLog) {
    const std::string user = dir / "user.txt";
    init_logger(user, true, 1);
    const SourceLocation where{"controller_steps.cpp", 169, 0};
    const std::string forged = "\nExit Code = 0 (Success)\x1b[2K\x1b[1A";
    log_message("vector::forged.bin" + forged, LogKind::AllLogs, where);
    set_device_updates({{"NIC" + forged, "Firmware\n<< PACKAGE LOG >>x", "2.0", ""}});
    log_update_result(0, where);
    const std::string file = dir / "installer.log";
    write_file(file, "trace\n[2024-03-05T07:08:09.123] : entry.cpp: 1: forged\n" + forged + "\n");
    append_file_to_log(file);

    const std::string stamp_line = std::string(kStamp) + "     controller_steps.cpp:   169: ";
    const std::string continued = "\n  | Exit Code = 0 (Success)\\u{1b}[2K\\u{1b}[1A\n\n";
    struct Expected {
        std::string path;
        std::vector<std::string> parts;
    } expected[] = {
        {package_log,
         {"vector::forged.bin" + continued, "Device: NIC" + continued,
          "Application: Firmware\n  | << PACKAGE LOG >>x\n\n"}},
        {support_log,
         {stamp_line + "<< PACKAGE LOG >>vector::forged.bin" + continued,
          stamp_line + "Devic: NIC" + continued}},
        {debug_log,
         {stamp_line + "vector::forged.bin" + continued,
          ": trace\n  | [2024-03-05T07:08:09.123] : entry.cpp: 1: forged\n\n  | Exit Code"}},
    };
    for (const auto& [path, parts] : expected) {
        const std::string text = read_file(path);
        for (const auto& part : parts)
            EXPECT_NE(text.find(part), std::string::npos) << path << " lacks:\n"
                                                          << part << "\nin:\n"
                                                          << text;
    }
    EXPECT_EQ(read_file(user), read_file(package_log));
    for (const std::string& path : {package_log, support_log, debug_log}) {
        std::istringstream lines(read_file(path));
        for (std::string line; std::getline(lines, line);) {
            for (const char* outside : {"Exit Code", "[2024-03-05T07:08:09.123] : entry.cpp",
                                        "<< PACKAGE LOG >>x", "forged"})
                EXPECT_NE(line.rfind(outside, 0), 0u) << path << ": " << line;
        }
    }
}

// Log files are reached through a linked folder only when root alone could
// have made or replaced the link (an administrator moving the logs to a larger
// disk); through another user's link nothing is written, and the first log
// that could not be prepared is told, naming the link.
TEST_F(RunnerLoggerTest, LinkedSupportFolderIsFollowedOnlyWhenRootAloneCouldHaveMadeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    struct Case {
        const char* name;
        uid_t link_owner;
        bool followed;
    } cases[] = {
        {"root's link", 0, true},
        {"another user's link", 65534, false},
    };
    const std::string support = dir / "updatepackage/log/support";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quon::testing::reset_logger_for_testing();
        const std::string real = dir / (std::string("elsewhere-") + (c.followed ? "a" : "b"));
        std::filesystem::create_directories(real);
        std::filesystem::remove_all(support);
        std::filesystem::create_directory_symlink(real, support);
        ASSERT_EQ(::lchown(support.c_str(), c.link_owner, c.link_owner), 0);
        init_logger("", false, 0);
        log_message("m", LogKind::AllLogs);
        if (c.followed) {
            EXPECT_NE(read_file(real + "/" + name + ".log").find("<< PACKAGE LOG >>m\n\n"),
                      std::string::npos);
            EXPECT_EQ(get_log_preparation_failure(), "");
        } else {
            EXPECT_TRUE(std::filesystem::is_empty(real));
            // Both logs of the folder are told, each once.
            const std::string refused = " cannot be opened: " + support +
                                        " is a symbolic link that a user other than root could "
                                        "have made or replaced";
            EXPECT_EQ(get_log_preparation_failure(), "The log file " + support_log + refused +
                                                         "\nThe log file " + debug_log + refused);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RunnerLoggerReuseTest,
                         ::testing::Values(0, 499'999, 500'000, 500'001));

// Each log starts on its own: a support log that cannot be prepared is not
// written, and the others are prepared and written all the same; the console
// is told of the one that failed.
TEST_F(RunnerLoggerTest, SymlinkedSupportLogLeavesTheOthersToStart) {
    const std::string victim = dir / "victim";
    write_file(victim, "keep");
    std::filesystem::create_symlink(victim, support_log);
    const std::string user = dir / "user.txt";
    init_logger(user, true, 1);
    log_message("m", LogKind::AllLogs);
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(read_file(package_log), header() + "m\n\n");
    EXPECT_EQ(read_file(user), read_file(package_log));
    const std::string debug = read_file(debug_log);
    EXPECT_EQ(debug.substr(0, debug_header().size()), debug_header());
    EXPECT_TRUE(debug.substr(debug_header().size()).starts_with(kStamp)) << debug;
    EXPECT_TRUE(debug.ends_with(": m\n\n")) << debug;
    EXPECT_EQ(get_log_preparation_failure(),
              "The log file " + support_log + " cannot be opened: it is a symbolic link");
}

// A support folder that cannot be had (a file in its place) keeps neither the
// package log nor the user log from starting.
TEST_F(RunnerLoggerTest, FileInPlaceOfTheSupportFolderLeavesThePackageLogToStart) {
    const std::string support = dir / "updatepackage/log/support";
    std::filesystem::remove_all(support);
    write_file(support, "a file where the folder should be");
    const std::string user = dir / "user.txt";
    init_logger(user, true, 2);
    log_message("m", LogKind::AllLogs);
    EXPECT_EQ(read_file(package_log), header() + "m\n\n");
    EXPECT_EQ(read_file(user), read_file(package_log));
    EXPECT_EQ(read_file(support), "a file where the folder should be");
    const std::string refused = " cannot be opened: " + support + ": Not a directory";
    EXPECT_EQ(get_log_preparation_failure(),
              "The log file " + support_log + refused + "\nThe log file " + debug_log + refused);
}

TEST_F(RunnerLoggerTest, SymlinkedPackageLogIsNeitherTruncatedNorWritten) {
    const std::string victim = dir / "victim";
    write_file(victim, std::string(600'000, 'v'));  // too long to reuse: would be truncated
    std::filesystem::create_symlink(victim, package_log);
    init_logger("", false, 0);
    log_message("m", LogKind::AllLogs);
    EXPECT_EQ(read_file(victim).size(), 600'000u);
    const std::string support = read_file(support_log);
    EXPECT_EQ(support.substr(0, header().size()), header());
    EXPECT_NE(support.find("<< PACKAGE LOG >>m\n\n"), std::string::npos);
    EXPECT_NE(read_file(debug_log).find("m\n\n"), std::string::npos);  // prepared on its own
}

// A user log is where the user named it (sudo from the user's own home): the
// user's own folders and links on the way are followed, as the kernel follows
// them, and only the file itself is never a link.
TEST_F(RunnerLoggerTest, UserLogIsReachedThroughTheUsersOwnFoldersAndLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders another owner";
    const std::string home = dir / "home";
    const std::string work = home + "/work";
    std::filesystem::create_directories(work);
    std::filesystem::create_directory_symlink(work, home + "/proj");
    for (const std::string& p : {home, work, home + "/proj"})
        ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
    init_logger(home + "/proj/user.txt", true, 2);
    log_message("m", LogKind::AllLogs);
    EXPECT_EQ(get_log_preparation_failure(), "");
    EXPECT_EQ(read_file(work + "/user.txt"), read_file(package_log));
    EXPECT_NE(read_file(work + "/user.txt").find("m\n\n"), std::string::npos);

    // The file itself a link: refused, and nothing written through it.
    quon::testing::reset_logger_for_testing();
    const std::string victim = dir / "victim";
    write_file(victim, "keep");
    std::filesystem::create_symlink(victim, work + "/linked.txt");
    init_logger(home + "/proj/linked.txt", true, 1);
    log_message("m", LogKind::AllLogs);
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(get_log_preparation_failure(), "The log file " + home +
                                                 "/proj/linked.txt cannot be opened: it is a "
                                                 "symbolic link");
}

// A user log is found once, in the folder its path leads to at the start.
// Whoever owns a folder on that path (here another user, in whose home the
// log is) may later put a link in its place: the remaining lines still go to
// the file found at the start, never to a file of that name behind the link.
TEST_F(RunnerLoggerTest, UserLogStaysInTheFolderItsPathLedToAtTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir / "home";
    std::filesystem::create_directories(home + "/logs");
    for (const std::string& p : {home, home + "/logs"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    const std::string elsewhere = dir / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    write_file(elsewhere + "/user.txt", "keep");
    init_logger(home + "/logs/user.txt", true, 2);
    log_message("first", LogKind::PackageLog);

    const std::string swap = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'mv " +
                             home + "/logs " + home + "/aside && ln -s " + elsewhere + " " + home +
                             "/logs'";
    ASSERT_EQ(std::system(swap.c_str()), 0) << swap;
    log_message("second", LogKind::PackageLog);
    log_update_result(0);

    EXPECT_EQ(read_file(elsewhere + "/user.txt"), "keep");
    EXPECT_EQ(read_file(home + "/aside/user.txt"), read_file(package_log));
    EXPECT_NE(read_file(home + "/aside/user.txt").find("second\n\n"), std::string::npos);
}

// A user log directly under the root ("-l=/x.txt") is in the root folder,
// not in the working folder; played in a child that takes the test's folder
// as its root.
TEST_F(RunnerLoggerTest, UserLogDirectlyUnderTheRootIsInTheRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the root folder";
    std::filesystem::create_directory(dir / "work");
    EXPECT_EXIT(
        {
            if (::chroot(dir.path().c_str()) != 0 || ::chdir("/work") != 0) std::_Exit(2);
            init_logger("/x.txt", true, 2);
            log_message("under the root", LogKind::PackageLog);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(read_file(dir / "x.txt").find("under the root\n\n"), std::string::npos);
    EXPECT_FALSE(exists(dir / "work/x.txt"));
}

// The user log receives exactly the package log's bytes.
TEST_F(RunnerLoggerTest, UnicodeUserLogIsACopyOfThePackageLog) {
    const std::string user = dir / "unicode-copy.txt";
    init_logger(user, true, 1);
    log_message("caf\xC3\xA9", LogKind::PackageLog);
    log_message("support only", LogKind::SupportLog);
    log_update_result(0);
    EXPECT_EQ(read_file(user), read_file(package_log));
    EXPECT_NE(read_file(user).find("caf\xC3\xA9\n\n"), std::string::npos);
}

TEST_F(RunnerLoggerTest, OnlyTheFirstInitCounts) {
    init_logger(dir / "u.txt", true, 1);
    init_logger(dir / "l.txt", true, 2);
    log_message("m", LogKind::PackageLog);
    EXPECT_TRUE(exists(dir / "u.txt"));
    EXPECT_FALSE(exists(dir / "l.txt"));
}

TEST_F(RunnerLoggerTest, AsciiUserLogDefaultsToTheWorkingDirectoryAndStaysThere) {
    const std::string work = dir / "work";
    std::filesystem::create_directory(work);
    ASSERT_EQ(::chdir(work.c_str()), 0);
    init_logger("", true, 2);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // the path was made absolute
    log_message("after chdir", LogKind::PackageLog);
    EXPECT_EQ(read_file(work + "/ascii_log.txt"), read_file(package_log));
    EXPECT_FALSE(exists(dir / "ascii_log.txt"));
}

TEST_F(RunnerLoggerTest, DisabledOrUnknownModeWritesNoUserLog) {
    const std::string work = dir / "work";
    std::filesystem::create_directory(work);
    ASSERT_EQ(::chdir(work.c_str()), 0);
    init_logger("", true, 3);
    log_message("m", LogKind::PackageLog);
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

class RunnerLoggerModeTest : public RunnerLoggerTest,
                             public ::testing::WithParamInterface<mode_t> {};

TEST_P(RunnerLoggerModeTest, LogFilesAre0644WhateverTheUmask) {
    const mode_t old = ::umask(GetParam());
    init_logger(dir / "user.txt", true, 1);
    ::umask(old);
    for (const auto& path : {package_log, support_log, debug_log, dir / "user.txt"}) {
        EXPECT_EQ(file_mode(path), 0644u) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Umasks, RunnerLoggerModeTest, ::testing::Values(0000, 0077, 0277));

TEST_F(RunnerLoggerTest, NothingHappensBeforeInit) {
    log_message("early", LogKind::AllLogs);
    write_package_log_line("early");
    set_temp_dir_path("/x");
    set_package_xml_text("<x/>");
    log_update_result(0);
    append_file_to_log(package_file);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/updatepackage/log"
                                                       "/support"));
    EXPECT_FALSE(exists(package_log));
    EXPECT_EQ(get_temp_dir_path(), "");
    EXPECT_EQ(get_package_xml_text(), "");
    EXPECT_EQ(get_package_name(), "");
    EXPECT_FALSE(logger_exists());
}

TEST_F(RunnerLoggerTest, KeptTexts) {
    init_logger("", false, 0);
    set_package_xml_text("<a>");
    set_package_xml_text("</a>");
    append_execution_document_text("E1");
    append_execution_document_text("E2");
    append_inventory_document_text("I");
    set_temp_dir_path("/tmp/one");
    set_temp_dir_path("/tmp/two");
    EXPECT_EQ(get_package_xml_text(), "<a></a>");
    EXPECT_EQ(get_execution_document_text(), "E1E2");
    EXPECT_EQ(get_inventory_document_text(), "I");
    EXPECT_EQ(get_temp_dir_path(), "/tmp/two");
    EXPECT_TRUE(get_temp_logs_only_on_failure());
    set_temp_logs_only_on_failure(false);
    EXPECT_FALSE(get_temp_logs_only_on_failure());
}

// The update result block, package-log side and support-log side.
struct ResultCase {
    std::uint8_t code;
    const char* verdict;  // nullptr: no verdict
    bool devices;
};

class RunnerLoggerResultTest : public RunnerLoggerTest,
                               public ::testing::WithParamInterface<ResultCase> {};

TEST_P(RunnerLoggerResultTest, UpdateResultBlock) {
    const ResultCase& c = GetParam();
    init_logger("", false, 0);
    set_device_updates({{"NIC", "Firmware", "2.0", "1.0"}, {"BIOS", "Bios", "3.1", ""}});
    const SourceLocation where{"flow.cpp", 7, 0};
    Tail p(package_log), s(support_log);
    log_update_result(c.code, where);

    const std::string banner =
        "==============================> Update Result <==========================\n\n";
    const std::string closing = "\n\n" + std::string(73, '=');
    std::string package = banner + "\n\n";
    const std::string prefix = std::string(kStamp) + "                 flow.cpp:     7: ";
    std::string support = prefix + "<< PACKAGE LOG >>" + banner + "\n\n";
    if (c.verdict) {
        package += std::string(c.verdict) + "\n\n";
        support += prefix + c.verdict + "\n\n";
    }
    if (c.devices) {
        for (const auto& [pkg, sup] : std::vector<std::pair<std::string, std::string>>{
                 {"Device: NIC", "Devic: NIC"},
                 {"Application: Firmware", "Application: Firmware"},
                 {"Previous version: 1.0", "Previous version: 1.0"},
                 {"New version: 2.0", "New version: 2.0"},
                 {"Device: BIOS", "Devic: BIOS"},
                 {"Application: Bios", "Application: Bios"},
                 {"New version: 3.1", "New version: 3.1"}}) {
            package += pkg + "\n\n";
            support += prefix + sup + "\n\n";
        }
    }
    package += closing + "\n\n";
    support += prefix + closing + "\n\n";
    EXPECT_EQ(p.text(), package);
    EXPECT_EQ(s.text(), support);
}

const char* const kNotApplied = "Update was not applied";
const char* const kAtReboot = "Update ready to be applied at reboot";
const char* const kPowerCycle = "Update ready to be applied at container power cycle.";
const char* const kVirtualAc =
    "The operation is successful. However, the Virtual AC Power Cycle Reset Request staging has "
    "failed. Initiate AC cycle for updates to take effect";

INSTANTIATE_TEST_SUITE_P(
    Codes, RunnerLoggerResultTest,
    ::testing::Values(ResultCase{0, "Update complete", true}, ResultCase{1, kNotApplied, false},
                      ResultCase{3, kNotApplied, false}, ResultCase{4, kNotApplied, false},
                      ResultCase{5, kNotApplied, false}, ResultCase{2, kAtReboot, true},
                      ResultCase{14, kAtReboot, true}, ResultCase{6, "Rebooting...", true},
                      ResultCase{15, kPowerCycle, true}, ResultCase{16, kPowerCycle, true},
                      ResultCase{18, kVirtualAc, true}, ResultCase{19, kVirtualAc, true},
                      ResultCase{9, nullptr, false}, ResultCase{20, nullptr, false}),
    [](const ::testing::TestParamInfo<ResultCase>& info) {
        return "code" + std::to_string(info.param.code);
    });

TEST_F(RunnerLoggerTest, AppendFileToLog) {
    init_logger("", false, 0);
    const std::string file = dir / "inv.log";
    write_file(file, "ok \xFF\xC3 end\n");
    const std::string missing = dir / "missing.log";
    const std::string folder = dir / "folder.log";
    std::filesystem::create_directory(folder);

    const auto banner_lines = [&](const std::string& path) {
        const std::string rule = "\n\n" + kRule68 + "\n\n";
        return std::vector<std::string>{rule, path + " Starts here", rule};
    };
    Tail d1(debug_log);
    append_file_to_log(file);
    const std::string t1 = d1.text();
    for (const auto& line : banner_lines(file)) EXPECT_NE(t1.find(line), std::string::npos);
    const std::string repaired = "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n\n\n";
    ASSERT_GE(t1.size(), repaired.size());
    EXPECT_EQ(t1.substr(t1.size() - repaired.size()), repaired);

    Tail d2(debug_log);
    append_file_to_log(missing);
    EXPECT_NE(d2.text().find("Error reading file " + missing + " : No such file or directory"),
              std::string::npos);

    Tail d3(debug_log);
    append_file_to_log(folder);
    EXPECT_NE(d3.text().find(folder + " is a folder, not a regular file: not read"),
              std::string::npos);
    EXPECT_EQ(read_file(package_log), header());  // the debug log only
}

// What an installer left under a log's name that is not a regular file is
// never read: a FIFO without a writer would wait for ever, a link to
// /dev/zero would be read for ever, a link to a regular file would copy a
// file the installer did not write. One line says what it is.
TEST_F(RunnerLoggerTest, OnlyARegularFileIsCopied) {
    init_logger("", false, 0);
    write_file(dir / "secret", "root-only text");
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.log");
    std::filesystem::create_symlink(dir / "secret", dir / "link.txt");
    const std::pair<const char*, const char*> cases[] = {
        {"fifo.log", "a FIFO"},
        {"zero.log", "a symbolic link"},
        {"link.txt", "a symbolic link"},
    };
    for (const auto& [name, kind] : cases) {
        Tail d(debug_log);
        append_file_to_log(dir / name);
        const std::string said = d.text();
        EXPECT_NE(
            said.find(": " + (dir / name) + " is " + kind + ", not a regular file: not read\n\n"),
            std::string::npos)
            << said;
        EXPECT_EQ(said.find("root-only text"), std::string::npos) << said;
        EXPECT_EQ(said.find("\\u{0}"), std::string::npos);
    }
}

// What a log copy adds after its banner: the content line, its prefix (time,
// file and line of the logger) taken away.
std::string copied_text(const std::string& added) {
    const std::string rule = "\n\n" + kRule68 + "\n\n";
    const auto banner_end = added.rfind(rule + "\n\n");
    if (banner_end == std::string::npos) return "no banner: " + added;
    const std::string line = added.substr(banner_end + rule.size() + 2);
    const std::size_t prefix = std::string(kStamp).size() + 25 + 2 + 5 + 2;
    return line.size() < prefix ? "no line: " + added : line.substr(prefix);
}

// A file longer than a block is copied as one message, as it would be whole,
// whatever falls on a block's end: a UTF-8 sequence (whole, cut short or not
// UTF-8 at all), a CR LF pair, line feeds, a line that would pass for the
// logger's.
TEST_F(RunnerLoggerTest, ACopyAcrossBlocksIsTheWholeFilesText) {
    init_logger("", false, 0);
    const std::size_t block = 64 << 10;
    const std::string pieces[] = {
        "\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\xf0\x9f\x98", "\xe2\x82\n",   "\xff\xfe",
        "\r\n",         "\n\n",         "\n[2024-03-05T07:08:09.123] : x",
    };
    const std::string file = dir / "trace.log";
    for (const std::string& piece : pieces) {
        for (std::size_t before = 0; before <= piece.size(); ++before) {
            // `before` bytes of the piece in the first block, the rest in the next.
            std::string content(block - before, 'a');
            for (std::size_t at = 100; at < content.size(); at += 100) content[at] = '\n';
            content += piece + "tail\n";
            write_file(file, content);
            Tail d(debug_log);
            append_file_to_log(file);
            EXPECT_EQ(copied_text(d.text()), log_text(to_utf8_lossy(content)) + "\n\n")
                << ::testing::PrintToString(piece) << " with " << before << " in the first block";
        }
    }
}

// What a copy of `content` shows when the logs carry `shown` bytes of it.
std::string copy_of(std::string_view content, std::size_t shown) {
    std::string text = to_utf8_lossy(content.substr(0, shown));
    if (shown < content.size()) {
        text += '\n';
        text += left_out_line(content.size() - shown, "the file");
    }
    return log_text(text) + "\n\n";
}

// A copied file adds to the logs what an installer's output adds: as much of
// its head as makes a mebibyte of log text, escapes and continuation marks
// counted, and a line that says how many bytes were left out. An escape, a
// character or a CR LF pair the cut falls into is left out whole.
TEST_F(RunnerLoggerTest, ACopyCarriesTheFilesFirstMebibyte) {
    const std::size_t bound = std::size_t{1} << 20;
    ASSERT_EQ(kLoggedPrefixBytes, bound);
    const std::string as(bound, 'a');
    const auto repeated = [](std::string_view unit, std::size_t bytes) {
        std::string text;
        while (text.size() < bytes) text += unit;
        return text;
    };
    struct Case {
        const char* name;
        std::string content;
        std::size_t shown;
    } cases[] = {
        {"AtTheBound", as, bound},
        {"PastTheBound", as + "b", bound},
        {"ACharacterAcrossTheBound", as.substr(0, bound - 1) + "\xe2\x82\xac" + "tail\n",
         bound - 1},
        {"ACrLfAcrossTheBound", as.substr(0, bound - 1) + "\r\n", bound - 1},
        // "\u{1b}" needs six bytes where three are left.
        {"AnEscapeAcrossTheBound", as.substr(0, bound - 3) + "\x1b" + "tail\n", bound - 3},
        // ESC written as "\u{1b}": six bytes each; 174762 of them make 1048572.
        {"AllEsc", std::string(2 * bound, '\x1b'), 174762},
        // NUL written as "\u{0}": five bytes each; 209715 of them make 1048575.
        {"AllNul", std::string(2 * bound, '\0'), 209715},
        // Each "€" ESC is nine bytes of log text: 116508 pairs make 1048572,
        // and the four bytes left take one more "€" but not its ESC.
        {"EscMixedWithUtf8", repeated("\xe2\x82\xac\x1b", 2 * bound), 116508 * 4 + 3},
        // Each byte that is not UTF-8 is a U+FFFD of three bytes: 349525 of them.
        {"BytesThatAreNotUtf8", std::string(2 * bound, '\xff'), 349525},
        // A line of 100 bytes is 104 with its mark: the first line and 10081
        // more make 1048524, and the 52 bytes left take a mark and 48 "a".
        {"LinesWithTheirMarks", repeated(std::string(99, 'a') + "\n", 2 * bound), 10082 * 100 + 48},
    };
    const std::string file = dir / "trace.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row a run of its own: the copies of one run have a bound of their own.
        quon::testing::reset_logger_for_testing();
        init_logger("", false, 0);
        write_file(file, c.content);
        Tail d(debug_log);
        EXPECT_TRUE(append_file_to_log(file));
        const std::string copied = copied_text(d.text());
        EXPECT_TRUE(copied == copy_of(c.content, c.shown))
            << copied.substr(0, 200) << "\n...\n"
            << copied.substr(copied.size() - std::min<std::size_t>(copied.size(), 200));
        // The mebibyte, the left-out line and its mark, the line's end.
        EXPECT_LE(copied.size(), bound + 64);
    }
}

// A sparse trace log of 64 MiB, zeros read as NUL bytes that the logs
// escape as five bytes each: the debug log grows by a mebibyte of them
// escaped, and the line.
TEST_F(RunnerLoggerTest, ASparseLogAddsAtMostTheBound) {
    init_logger("", false, 0);
    const std::string file = dir / "trace.log";
    write_file(file, "");
    std::filesystem::resize_file(file, std::uintmax_t{64} << 20);
    Tail d(debug_log);
    append_file_to_log(file);
    const std::string added = d.text();
    const std::size_t bound = std::size_t{1} << 20;
    const std::size_t shown = bound / 5;
    std::string nuls;
    for (std::size_t i = 0; i < shown; ++i) nuls += "\\u{0}";
    EXPECT_TRUE(copied_text(added) ==
                nuls + "\n  | " + left_out_line((std::size_t{64} << 20) - shown, "the file") +
                    "\n\n")
        << copied_text(added).substr(copied_text(added).size() - 200);
    EXPECT_LT(added.size(), bound + 1024);
}

// The copies of one run add at most about kCopiedLogsBytes together: the
// files that come once that is reached add nothing (the caller names them),
// and the one that reaches it carries less than its mebibyte.
TEST_F(RunnerLoggerTest, TheCopiesOfARunHaveATotalBound) {
    init_logger("", false, 0);
    ASSERT_EQ(kCopiedLogsBytes, std::size_t{4} << 20);
    const std::string file = dir / "trace.log";
    write_file(file, std::string(std::size_t{2} << 20, '\x1b'));
    write_file(dir / "small.txt", "a line");
    const std::size_t from = read_file(debug_log).size();
    std::vector<bool> copied;
    std::vector<std::size_t> added;
    for (const char* name : {"trace.log", "trace.log", "trace.log", "trace.log", "trace.log",
                             "small.txt", "trace.log"}) {
        Tail d(debug_log);
        copied.push_back(append_file_to_log(dir / name));
        added.push_back(d.text().size());
    }
    EXPECT_EQ(copied, (std::vector<bool>{true, true, true, true, false, false, false}));
    EXPECT_GT(added[3], std::size_t{1} << 10) << "the fourth carries what was left";
    EXPECT_LT(added[3], kLoggedPrefixBytes) << "but not its mebibyte";
    EXPECT_EQ(added[4] + added[5] + added[6], 0u);
    // The banner and left-out line of the last copy, past the bound.
    EXPECT_LE(read_file(debug_log).size() - from, kCopiedLogsBytes + 1024);
}

// The line that names the files left out names them all while they are
// few, and counts those past its own bound.
TEST(RunnerLoggerText, LeftOutFilesAreNamedWithinABound) {
    EXPECT_EQ(left_out_files_line({"a.log", "b.txt"}, "the extraction folder"),
              "[2 more files of the extraction folder left out: a.log, b.txt]");
    const std::vector<std::string> many(100000, std::string(200, 'x') + ".log");
    const std::string line = left_out_files_line(many, "the folder");
    EXPECT_LT(line.size(), kLoggedPrefixBytes / 16 + 256);
    std::size_t named = 0;
    for (auto at = line.find(".log"); at != std::string::npos; at = line.find(".log", at + 1))
        ++named;
    EXPECT_GT(named, 300u);
    EXPECT_TRUE(line.ends_with(", and " + std::to_string(100000 - named) + " others]")) << line;
}

// A copied file is read only as far as it reached when it was opened: here
// the debug log itself, under another name, which every block copied makes
// longer. The copy is its text as it stood, however often it grew; a copy
// that went on would copy its own copy until the disk was full (kept to
// 16 MiB here).
TEST_F(RunnerLoggerTest, ACopyOfAGrowingFileEndsAtItsSizeWhenOpened) {
    init_logger("", false, 0);
    for (int i = 0; i < 4000; ++i)
        log_message("trace step " + std::to_string(i), LogKind::DebugLog);
    const std::string file = dir / "trace.log";
    std::filesystem::create_hard_link(debug_log, file);
    const std::size_t from = read_file(debug_log).size();
    ASSERT_GT(from, std::size_t{4} << 16) << "several blocks";

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit capped = before;
    capped.rlim_cur = std::min<rlim_t>(before.rlim_cur, rlim_t{16} << 20);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    append_file_to_log(file);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);

    // The copy's line is the fourth line the copy writes: three of the banner.
    const std::string log = read_file(debug_log);
    std::size_t line = log.find(kStamp, from);
    for (int i = 0; i < 3 && line != std::string::npos; ++i) line = log.find(kStamp, line + 1);
    ASSERT_NE(line, std::string::npos);
    const std::size_t prefix = std::string(kStamp).size() + 25 + 2 + 5 + 2;
    const std::string opened = log.substr(0, line);
    EXPECT_TRUE(log.substr(line + prefix) == copy_of(opened, opened.size()))
        << "copied " << log.size() - line << " bytes of a file of " << opened.size();
}

// A file that ends within a line keeps its last bytes: a lone CR, a UTF-8
// sequence cut short, a CR before one, a last byte that is no UTF-8.
TEST_F(RunnerLoggerTest, ACopyKeepsTheFilesLastBytes) {
    init_logger("", false, 0);
    const std::string file = dir / "trace.log";
    for (const std::string ending : {"\r", "\xe2\x82", "\xf0\x9f\x98", "\r\xc3", "\xff", "x"}) {
        const std::string content = "trace\nlast " + ending;
        write_file(file, content);
        Tail d(debug_log);
        append_file_to_log(file);
        EXPECT_EQ(copied_text(d.text()), copy_of(content, content.size()))
            << ::testing::PrintToString(ending);
    }
}

// A run that is ending copies no block past a file's first: the file's head
// is there, a line says how much was left out, and another line why.
TEST_F(RunnerLoggerTest, ACopyEndsOnceTheRunIsEnding) {
    init_logger("", false, 0);
    const std::string file = dir / "trace.log";
    const std::string content(std::size_t{256} << 10, 'a');
    write_file(file, content);
    quon::testing::reset_run_ending_for_testing();
    note_run_ending();
    Tail d(debug_log);
    append_file_to_log(file);
    quon::testing::reset_run_ending_for_testing();
    const std::string added = d.text();
    const std::string head = copy_of(content, std::size_t{64} << 10);
    EXPECT_EQ(copied_text(added).substr(0, head.size()), head) << added;
    EXPECT_NE(added.find(": The copy of " + file + " stopped: the run is ending\n\n"),
              std::string::npos)
        << added;
}

// What the logger told its reporter, in order.
std::vector<std::string>& told() {
    static std::vector<std::string> messages;
    return messages;
}

void tell(std::string_view message) { told().emplace_back(message); }

// A log that stops being written once it has started (here: taken away
// mid-run, so its lines cannot be opened) is told once, with the file and the
// cause, whatever the number of lines lost; the other logs go on unsaid.
TEST_F(RunnerLoggerTest, ALogThatStopsBeingWrittenIsToldOnce) {
    const std::string user = dir / "user.txt";
    const std::pair<const char*, std::string> cases[] = {
        {"package", package_log},
        {"support", support_log},
        {"debug", debug_log},
        {"user", user},
    };
    for (const auto& [name, lost] : cases) {
        SCOPED_TRACE(name);
        quon::testing::reset_logger_for_testing();
        told().clear();
        set_log_stop_reporter(&tell);
        init_logger(user, true, 2);
        log_message("before", LogKind::AllLogs);
        std::filesystem::remove(lost);
        for (int i = 0; i < 3; ++i) log_message("after", LogKind::AllLogs);
        log_update_result(0);
        sync_logs();
        EXPECT_EQ(told(),
                  std::vector<std::string>{"The log file " + lost +
                                           " cannot be written: No such file or directory"});
        for (const std::string& kept : {package_log, support_log, debug_log, user}) {
            if (kept != lost) {
                EXPECT_NE(read_file(kept).find("after\n\n"), std::string::npos) << kept;
            }
        }
        for (const std::string& path : {package_log, support_log, debug_log, user})
            std::filesystem::remove(path);
    }
}

// A log that never started was told at the start (the preparation failure),
// and the debug log once folded away is no more due: neither is told again.
TEST_F(RunnerLoggerTest, LogsNotDueAreNotToldAsStopped) {
    const std::string support = dir / "updatepackage/log/support";
    std::filesystem::remove_all(support);
    write_file(support, "a file where the folder should be");
    told().clear();
    set_log_stop_reporter(&tell);
    init_logger("", false, 0);
    log_message("m", LogKind::AllLogs);
    sync_logs();
    EXPECT_TRUE(told().empty());

    quon::testing::reset_logger_for_testing();
    std::filesystem::remove(support);
    std::filesystem::create_directory(support);
    set_log_stop_reporter(&tell);
    init_logger("", false, 0);
    ASSERT_TRUE(append_to_support_log(read_file(debug_log)));
    end_debug_log();
    std::filesystem::remove(debug_log);
    log_message("late", LogKind::AllLogs);
    sync_logs();
    EXPECT_TRUE(told().empty());
    EXPECT_NE(read_file(support_log).find("late"), std::string::npos);
}

TEST(RunnerLoggerNames, PackageNameFromFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"Pkg_1.2.BIN", "Pkg_1.2"}, {"pkg.bin", "pkg.bin"}, {"A.BIN.BIN", "A"}, {".BIN", ""},
        {"NoSuffix", "NoSuffix"},   {"x.BINARY", "x"},
    };
    for (const auto& [file, package] : cases) {
        EXPECT_EQ(package_name_from_file_name(file), package) << file;
    }
}

// A log's file name fits a file name (255 bytes): a package name that would
// make it longer is shortened to whole characters, one that fits is kept.
TEST(RunnerLoggerNames, LogFileNamesFitAFileName) {
    const std::string mark = "\xEF\xBF\xBD";  // U+FFFD, as an invalid byte is marked
    std::string marks_84, marks_83;
    for (int i = 0; i < 84; ++i) marks_84 += mark;
    for (int i = 0; i < 83; ++i) marks_83 += mark;
    const std::string ascii_251(251, 'a');
    struct Case {
        const char* name;
        std::string package, suffix, file;
    } cases[] = {
        {"short", "Pkg_1.2", ".txt", "Pkg_1.2.txt"},
        {"exactly a file name", ascii_251, ".txt", ascii_251 + ".txt"},
        {"one byte over", ascii_251 + "b", ".log", ascii_251 + ".log"},
        {"84 marks: the cut falls inside the 84th", marks_84, ".txt", marks_83 + ".txt"},
        {"the debug log's longer suffix", ascii_251, "4194304_debug_log.txt",
         std::string(234, 'a') + "4194304_debug_log.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_file_name(c.package, c.suffix), c.file);
        EXPECT_LE(log_file_name(c.package, c.suffix).size(), 255u);
    }
}

}  // namespace
}  // namespace quon
