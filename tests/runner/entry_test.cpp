#include "runner/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/logger.h"
#include "core/run_stop.h"
#include "core/system_hooks.h"
#include "core/utility.h"
#include "runner/console.h"
#include "runner/single_instance.h"
#include "runner/testing_hooks.h"
#include "runner_fixture.h"
#include "support/fork_flushed.h"
#include "support/peak_memory.h"
#include "support/text_order.h"

extern char** environ;

namespace quon {
namespace {

using quon::testing::exists;
using quon::testing::expect_in_order;
using quon::testing::read_file;
using quon::testing::write_file;

const std::string kRule68(68, '=');
const std::string kStamp = "2024-03-05 07:08:09";

struct RunOutcome {
    int exit_code;
    std::string out;
};

// Runs a program from an argument vector and waits; its exit status or -1.
int spawn_and_wait(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RunnerEntry : public quon::testing::RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        // A package file as the runner expects it: an image with a ZIP archive
        // (made by zip) appended.
        write_file(dir / "payload.txt", "payload");
        ASSERT_EQ(spawn_and_wait({"zip", "-q", "-j", dir / "payload.zip", dir / "payload.txt"}), 0);
        write_file(package,
                   "\x7f"
                   "ELF stand-in image" +
                       read_file(dir / "payload.zip"));
    }

    RunOutcome run(std::vector<std::string> args) {
        args.insert(args.begin(), "/any/Pkg.BIN");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        const int code = run_main(static_cast<int>(args.size()), argv.data(), package);
        return {code, ::testing::internal::GetCapturedStdout()};
    }

    std::string package = dir / "Pkg_1.2.BIN";

    std::string header(const std::string& args) const {
        return "<< PACKAGE LOG (" + name + ") >>\n" +
               "===============> Update Package application started <===============\n\n" +
               "Commands:  " + package + " " + args + "\n\n" + "Date:      " + kStamp + "\n\n" +
               kRule68 + "\n\n";
    }

    // The console's line for each of the three logs, in the order they are
    // prepared, when none can be kept for `reason` (" cannot be opened: ...\n").
    std::string every_log(const std::string& reason) const {
        std::string lines;
        for (const std::string& log : {support_log, package_log, debug_log})
            lines += "The log file " + log + reason;
        return lines;
    }

    std::string closing_package_lines(int code) const {
        return "<<" + kStamp + ">>\n\n<< PACKAGE LOG (" + name + ") >>\n\n" +
               "Update Package finished.  Exit code = " + std::to_string(code) + "\n\n<<" + kStamp +
               ">>\n\n";
    }
};

TEST_F(RunnerEntry, HelpRun) {
    const RunOutcome r = run({"-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(kUsageText) + "\n");

    EXPECT_EQ(read_file(package_log),
              header("-h ") + "Exit Code = 0 (Success)\n\n" + closing_package_lines(0));

    EXPECT_FALSE(exists(debug_log));
    EXPECT_FALSE(exists(lock));
    const std::string support = read_file(support_log);
    EXPECT_EQ(support.substr(0, header("-h ").size()), header("-h "));
    expect_in_order(
        support, {
                     "<< PACKAGE LOG >>Update Package version : ",
                     "<< PACKAGE LOG >> Error code before being mapped: 0\n\n",
                     "<< PACKAGE LOG >>Exit Code = 0 (Success)\n\n",
                     ": << PACKAGE LOG (" + kStamp + ") >>\n\n",
                     ": << PACKAGE LOG (" + name + ") >>\n\n",
                     // the folded debug log
                     "\n\n" + kRule68 + "\n\n" + debug_log + " Starts here \nDate:      " + kStamp,
                     ": Log initalized\n\n",
                     ": .lock is updated with PID: " + std::to_string(::getpid()),
                     ": launch_start_screen_cli() - Begin\n\n",
                     ": handle_cmd_args() - handle_help_cmd return code: 0\n\n",
                     ": main() - Exit Code = Exit Code = 0 (Success)\n\n",
                     ": val xml string is (\"  \", \"  \")\n\n",
                     ": release_resource completed\n\n",
                     ": delete_temp_dir -begin\n\n",
                     ": Temp dir does not exist\n\n",
                     ": << PACKAGE LOG (" + kStamp + ") >>\n\n",
                 });
    EXPECT_TRUE(support.ends_with(": << PACKAGE LOG (" + name + ") >>\n\n"));
}

TEST_F(RunnerEntry, ForceWithoutQuietIsABadCombination) {
    const RunOutcome r = run({"-f"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Invalid option combination\n" + std::string(kUsageText) + "\n");
    EXPECT_EQ(read_file(package_log),
              header("-f ") + "Exit Code = 1 (Failure)\n\n" + closing_package_lines(1));
    expect_in_order(read_file(support_log),
                    {"<< PACKAGE LOG >> Error code before being mapped: 142\n\n",
                     "launch_start_screen_cli() - Invalid command line arguments supplied"});
}

// In quiet mode the refusal and the usage go to the logs, and the usage reaches
// the console once.
TEST_F(RunnerEntry, QuietBadArgumentLogsTheUsage) {
    const RunOutcome r = run({"-Bogus", "-q"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "invalid option -- -bogus\n" + std::string(kUsageText) + "\n");
    EXPECT_EQ(read_file(package_log), header("-Bogus -q ") + "Invalid option:\n\n" +
                                          std::string(kUsageText) + "\n\n" +
                                          "Exit Code = 1 (Failure)\n\n" + closing_package_lines(1));
}

TEST_F(RunnerEntry, AnotherInstanceRunning) {
    std::filesystem::create_directories(base);
    write_file(lock, "1");
    // The other instance holds the name, as a running instance does.
    const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string held = instance_name();
    std::memcpy(address.sun_path + 1, held.data(), held.size());
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + held.size())),
              0);
    const RunOutcome r = run({"-h"});
    ::close(other);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "Exit code = 1 (An update package is already running. Wait until it is completed "
              "before proceeding with another update.)\n");
    EXPECT_EQ(read_file(lock), "1");
    expect_in_order(read_file(support_log),
                    {"<< PACKAGE LOG >> Error code before being mapped: 176\n\n",
                     "<< PACKAGE LOG >>Exit Code = 1 (Failure)\n\n"});
}

TEST_F(RunnerEntry, StaleLockIsTakenOverAndReleased) {
    std::filesystem::create_directories(base);
    const pid_t gone = ::quon::testing::fork_flushed();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    write_file(lock, std::to_string(gone));
    const RunOutcome r = run({"-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(exists(lock));
}

TEST_F(RunnerEntry, NonRootIsRefusedAndLeavesTheLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    std::filesystem::create_directories(base + "/log/support");
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    write_file(lock, "1");
    const std::string out = dir / "out.txt";
    const pid_t child = ::quon::testing::fork_flushed();
    if (child == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(99);
        }
        std::string a0 = "/any/Pkg.BIN", a1 = "-h";
        char* argv[] = {a0.data(), a1.data(), nullptr};
        ::_exit(run_main(2, argv, package));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 11);
    EXPECT_EQ(read_file(out),
              name + " Error: Package execution requires 'root' user privileges.\n");
    EXPECT_EQ(read_file(lock), "1");
}

TEST_F(RunnerEntry, UnicodeUserLogWinsOverAsciiUserLog) {
    const std::string u = dir / "U.txt", l = dir / "L.txt";
    const RunOutcome r = run({"-l=" + l, "-u=" + u, "-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(u), read_file(package_log));
    EXPECT_FALSE(exists(l));
}

TEST_F(RunnerEntry, AsciiUserLogAlone) {
    const std::string l = dir / "L.txt";
    EXPECT_EQ(run({"-LOG=" + l, "-h"}).exit_code, 0);
    EXPECT_EQ(read_file(l), read_file(package_log));
}

// Without an archive the package size is unknown, so the space check fails:
// said by its cause alone, the package, not the disk.
TEST_F(RunnerEntry, PackageWithoutArchiveFailsTheSpaceCheckByItsCauseAlone) {
    write_file(package, "no archive here");
    const RunOutcome r = run({"-h"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "The package's archive cannot be read: "
              "invalid Zip archive: no end of central directory\n");
    EXPECT_FALSE(exists(lock));
    // The support log's own lines, then the folded debug log.
    const std::string support = read_file(support_log);
    expect_in_order(support, {"<< PACKAGE LOG >> Error code before being mapped: 1", "Starts here",
                              ": main() - The package cannot be read"});
    EXPECT_EQ(support.find("Insufficent space"), std::string::npos);
}

// The log directory itself a link: followed when root alone could have made
// it, and the logs land behind it; refused as a security risk when another
// user could have.
TEST_F(RunnerEntry, LinkedLogDirectoryIsFollowedOnlyWhenRootAloneCouldHaveMadeIt) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool roots;  // the link is root's, in a folder only root writes
        std::string out;
    } cases[] = {
        {"another user's link", false,
         "Security risk; directory is a symbolic link: " + base + "/log\n" +
             "Failed to create Support Directory\n" +
             every_log(" cannot be opened: " + base +
                       "/log is a symbolic link that a user other than root could have made or "
                       "replaced\n") +
             std::string(kUsageText) + "\n"},
        {"root's link", true, std::string(kUsageText) + "\n"},
    };
    std::filesystem::create_directories(base);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.roots && !root) continue;  // only root makes root's links
        quon::testing::reset_logger_for_testing();
        // A second run in this process: the first one's guard is let go.
        quon::testing::let_go_of_the_guard_for_testing();
        quon::testing::set_instance_name_for_testing("quon-test-entry-loglink-" +
                                                     std::to_string(::getpid()) + "-" +
                                                     std::to_string(++round));
        const std::string elsewhere = dir / ("elsewhere" + std::to_string(round));
        std::filesystem::create_directories(elsewhere + "/support");
        std::filesystem::remove(base + "/log");
        std::filesystem::create_directory_symlink(elsewhere, base + "/log");
        if (!c.roots && root) {
            ASSERT_EQ(::lchown((base + "/log").c_str(), 65534, 65534), 0);
        }
        const RunOutcome r = run({"-h"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(exists(elsewhere + "/" + name + ".txt"), c.roots);
    }
}

TEST_F(RunnerEntry, FailedLogDirectoriesArePrintedAndTheRunGoesOn) {
    std::filesystem::create_directories(base);
    write_file(base + "/log", "a file where the folder should be");
    const RunOutcome r = run({"-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "File already exists: " + base + "/log\n" +
                         "Failed to create Support Directory\n" +
                         every_log(" cannot be opened: " + base + "/log: Not a directory\n") +
                         std::string(kUsageText) + "\n");
}

// A log folder that cannot be made for a reason of the system's says the path
// and the reason after the fixed line (the lines for the log and the lock
// would only find it missing); one that create_dir_secure refused aloud says
// nothing more. The logs that can start do: a file in place of the support
// folder leaves the package log to be written to its end.
TEST_F(RunnerEntry, FailedLogFoldersSayWhy) {
    struct Case {
        const char* name;
        std::string file;     // a file made where a folder should be
        std::string printed;  // the console begins with this
        bool package_log;     // the package log is written
    } cases[] = {
        {"a file in place of the folder of the logs", base,
         "Failed to create Support Directory\n" + base + ": Not a directory\n", false},
        {"a file in place of the support folder", base + "/log/support",
         "File already exists: " + base + "/log/support\n" +
             "Failed to create Debug Support Directory\nThe log file " + support_log +
             " cannot be opened: " + base + "/log/support: Not a directory\nThe log file " +
             debug_log + " cannot be opened: " + base + "/log/support: Not a directory\n" +
             std::string(kUsageText) + "\n",
         true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quon::testing::reset_logger_for_testing();
        quon::testing::set_instance_name_for_testing(
            "quon-test-entry-why-" + std::to_string(::getpid()) + "-" + std::to_string(++round));
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(std::filesystem::path(c.file).parent_path());
        write_file(c.file, "a file where a folder should be");
        const RunOutcome r = run({"-h"});
        EXPECT_TRUE(r.out.starts_with(c.printed)) << r.out;
        EXPECT_EQ(exists(package_log), c.package_log);
        if (c.package_log) {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_TRUE(read_file(package_log).ends_with(closing_package_lines(0)))
                << read_file(package_log);
        }
    }
}

// The folder of the lock and the logs reached through a link: a link only root
// could have made is followed, and the run goes on with its logs behind it;
// behind another user's link neither the logs nor the lock are had, and the
// console names the path and the reason rather than another instance.
TEST_F(RunnerEntry, LinkedFolderOfTheLockAndLogs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    const std::string refused =
        base + " is a symbolic link that a user other than root could have made or replaced";
    struct Case {
        const char* name;
        uid_t link_owner;
        int exit_code;
        std::string out;
    } cases[] = {
        {"root's link", 0, 0, std::string(kUsageText) + "\n"},
        {"another user's link", 65534, 1,
         "Failed to create Support Directory\n" +
             every_log(" cannot be opened: " + refused + "\n") + "The lock file " + lock +
             " cannot be created: " + refused + "\n"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quon::testing::reset_logger_for_testing();
        quon::testing::set_instance_name_for_testing(
            "quon-test-entry-linked-" + std::to_string(::getpid()) + "-" + std::to_string(++round));
        const std::string real = dir / ("moved" + std::to_string(round));
        std::filesystem::create_directories(real + "/log/support");
        std::filesystem::remove(base);
        std::filesystem::create_directory_symlink(real, base);
        ASSERT_EQ(::lchown(base.c_str(), c.link_owner, c.link_owner), 0);
        const RunOutcome r = run({"-h"});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        if (c.exit_code == 0) {
            EXPECT_NE(read_file(real + "/log/" + name + ".txt").find("Exit Code = 0 (Success)"),
                      std::string::npos);
            EXPECT_FALSE(exists(real + "/.lock"));
        } else {
            EXPECT_FALSE(exists(real + "/log/" + name + ".txt"));
            EXPECT_FALSE(exists(real + "/.lock"));
        }
    }
}

// The debug log is deleted only once it stands at the end of the support log.
TEST_F(RunnerEntry, DebugLogFolding) {
    make_log_dirs();
    init_logger("", false, 0);
    QLOG(LogKind::DebugLog, "kept");
    const std::string debug = read_file(debug_log);

    std::filesystem::remove(support_log);
    fold_debug_log_into_support_log();
    EXPECT_EQ(read_file(debug_log), debug);

    write_file(support_log, "S");
    fold_debug_log_into_support_log();
    EXPECT_FALSE(exists(debug_log));
    EXPECT_EQ(read_file(support_log), "S" + debug);
}

// Bytes that are not UTF-8 (written there by anyone) are folded escaped, and
// the debug log is deleted all the same.
TEST_F(RunnerEntry, DebugLogThatIsNotUtf8IsFoldedEscaped) {
    make_log_dirs();
    init_logger("", false, 0);
    QLOG(LogKind::DebugLog, "bad \xFF byte");
    std::ofstream(debug_log, std::ios::app | std::ios::binary)
        << "raw \xFE\xC3 \xC0\x8A\xC0\x9B\xED\xA0\x80 bytes\n";
    const std::string support = read_file(support_log);
    fold_debug_log_into_support_log();
    EXPECT_FALSE(exists(debug_log));
    const std::string folded = read_file(support_log).substr(support.size());
    EXPECT_NE(folded.find(": bad \\x{ff} byte\n\n"), std::string::npos) << folded;
    EXPECT_TRUE(folded.ends_with(
        "raw \\x{fe}\\x{c3} \\x{c0}\\x{8a}\\x{c0}\\x{9b}\\x{ed}\\x{a0}\\x{80} bytes\n"))
        << folded;
}

// Installers' logs copied into it may make the debug log of any size: it is
// folded in blocks, escaped as it would be whole wherever a block ends (a
// UTF-8 sequence, valid or not, or a CR LF pair cut in two), in bounded
// memory, and deleted once the whole of it stands in the support log.
TEST_F(RunnerEntry, ALongDebugLogIsFoldedInBlocksAsWhole) {
    make_log_dirs();
    init_logger("", false, 0);
    std::string tail;
    const std::string pieces[] = {"\xc3\xa9", "\xf0\x9f\x98\x80", "\xe2\x82", "\xff", "\r\n"};
    for (const std::string& piece : pieces)
        for (std::size_t before = 0; before <= piece.size(); ++before)
            tail += std::string((std::size_t{64} << 10) - before, 'a') + piece +
                    std::string(before, 'b');
    std::string lines;
    while (lines.size() < (std::size_t{64} << 10)) lines += "line \x1b[2K text\r\n";
    {
        std::ofstream out(debug_log, std::ios::app | std::ios::binary);
        for (std::size_t written = 0; written < (std::size_t{64} << 20); written += lines.size())
            out << lines;
        out << tail;
    }
    const std::string debug = read_file(debug_log);
    const std::string support = read_file(support_log);
    const std::optional<long> grown_kib =
        quon::testing::peak_growth_kib([] { fold_debug_log_into_support_log(); });
    ASSERT_TRUE(grown_kib.has_value());
    EXPECT_FALSE(exists(debug_log));
    EXPECT_TRUE(read_file(support_log) == support + escape_log_text(debug))
        << "the support log does not end in the escaped debug log";
    if (quon::testing::kPeakMemoryTells) {
        EXPECT_LT(*grown_kib, 8 * 1024) << "KiB taken to fold " << debug.size() << " bytes";
    }
}

// A debug-log name planted as a link (to a root-only file, say) is never read
// into the support log.
TEST_F(RunnerEntry, DebugLogPlantedAsALinkIsNotFolded) {
    make_log_dirs();
    const std::string secret = dir / "secret";
    write_file(secret, "root-only text");
    ::chmod(secret.c_str(), 0600);
    std::filesystem::create_symlink(secret, debug_log);
    init_logger("", false, 0);
    fold_debug_log_into_support_log();
    EXPECT_EQ(read_file(support_log).find("root-only text"), std::string::npos);
    EXPECT_EQ(read_file(secret), "root-only text");
}

struct CopyCase {
    ResultCode code;
    bool only_on_failure;
    bool copied;
};

class RunnerTempDirCopy : public RunnerEntry, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(RunnerTempDirCopy, CopiesTheFoldersLogsOnFailure) {
    const CopyCase& c = GetParam();
    make_log_dirs();
    init_logger("", false, 0);
    const std::string folder = dir / "extract";
    std::filesystem::create_directories(folder + "/sub");
    for (const char* f : {"a.log", "b.txt", "Version.txt", "PIEInfo.txt", "HashOfHashFileList.txt",
                          "c.xml", "sub/d.log", "e.LOG"}) {
        write_file(folder + "/" + f, std::string("content of ") + f);
    }
    set_temp_dir_path(folder);
    set_temp_logs_only_on_failure(c.only_on_failure);
    delete_temp_dir(c.code);
    const std::string debug = read_file(debug_log);
    EXPECT_NE(debug.find("Temp dir exist\n"), std::string::npos);
    for (const char* f : {"a.log", "b.txt"}) {
        EXPECT_EQ(debug.find(std::string("content of ") + f) != std::string::npos, c.copied) << f;
    }
    for (const char* f :
         {"Version.txt", "PIEInfo.txt", "HashOfHashFileList.txt", "c.xml", "sub/d.log", "e.LOG"}) {
        EXPECT_EQ(debug.find(std::string("content of ") + f), std::string::npos) << f;
    }
    EXPECT_FALSE(exists(folder));  // a release build removes the folder
}

INSTANTIATE_TEST_SUITE_P(Codes, RunnerTempDirCopy,
                         ::testing::Values(CopyCase{1, true, true}, CopyCase{5, true, true},
                                           CopyCase{12, true, true}, CopyCase{0, true, false},
                                           CopyCase{142, true, false}, CopyCase{0, false, true}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                             return "code" + std::to_string(info.param.code) +
                                    (info.param.only_on_failure ? "" : "_always");
                         });

// Logs an installer left, each of which alone is written as far more than a
// mebibyte of log text (ESC as six bytes, NUL as five, bytes that are not
// UTF-8 as three): together they add to the debug log at most the bound of
// the run's copies and a little. The files copied once it is reached are
// named, each once, in one line, and nothing of them is copied.
TEST_F(RunnerEntry, PastTheBoundOfTheRunsCopiesTheFilesAreNamedAsLeftOut) {
    make_log_dirs();
    init_logger("", false, 0);
    const std::string folder = dir / "extract";
    std::filesystem::create_directories(folder);
    const std::size_t size = std::size_t{3} << 19;  // 1.5 MiB
    const std::pair<const char*, char> files[] = {
        {"esc1.log", '\x1b'}, {"esc2.log", '\x1b'}, {"nul1.log", '\0'},   {"nul2.txt", '\0'},
        {"bad1.log", '\xff'}, {"bad2.txt", '\xff'}, {"esc3.log", '\x1b'},
    };
    for (const auto& [name, byte] : files) write_file(folder + "/" + name, std::string(size, byte));
    set_temp_dir_path(folder);
    const std::size_t from = read_file(debug_log).size();
    delete_temp_dir(rc::Failure);
    const std::string debug = read_file(debug_log).substr(from);
    EXPECT_LE(debug.size(), kCopiedLogsBytes + (std::size_t{16} << 10));

    const std::string lead = "[3 more files of the extraction folder left out: ";
    const auto listed_at = debug.find(lead);
    ASSERT_NE(listed_at, std::string::npos) << debug.substr(debug.size() - 2000);
    const std::string listed = debug.substr(listed_at, debug.find(']', listed_at) - listed_at);
    int copied = 0, named = 0;
    for (const auto& [name, byte] : files) {
        // Built piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "/" + text.
        std::string banner(1, '/');
        banner += name;
        banner += " Starts here";
        const bool has_banner = debug.find(banner) != std::string::npos;
        const bool is_named = listed.find(name) != std::string::npos;
        EXPECT_NE(has_banner, is_named) << name;
        copied += has_banner;
        named += is_named;
    }
    EXPECT_EQ(copied, 4);
    EXPECT_EQ(named, 3);
    EXPECT_FALSE(exists(folder));
}

// A run that is ending still carries the head of each of the folder's logs
// (the library side's own say why it stopped; each copy ends within its first
// block), and the folder is removed all the same.
TEST_F(RunnerEntry, ARunThatIsEndingCarriesTheHeadOfEachLogOfTheFolder) {
    make_log_dirs();
    init_logger("", false, 0);
    const std::string folder = dir / "extract";
    std::filesystem::create_directories(folder);
    for (const char* f : {"a.log", "b.txt", "c.log"})
        write_file(folder + "/" + f, std::string("content of ") + f);
    set_temp_dir_path(folder);
    quon::testing::reset_run_ending_for_testing();
    note_run_ending();
    delete_temp_dir(rc::Failure);
    quon::testing::reset_run_ending_for_testing();
    const std::string debug = read_file(debug_log);
    for (const char* f : {"a.log", "b.txt", "c.log"})
        EXPECT_NE(debug.find(std::string("content of ") + f), std::string::npos) << f << debug;
    EXPECT_FALSE(exists(folder));
}

TEST(RunnerEntryRecord, QuotedDocumentPair) {
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"  ", "  "}, R"(("  ", "  "))"},
        {{"Execution", "<a b=\"1\">\n\t\\</a>"}, R"(("Execution", "<a b=\"1\">\n\t\\</a>"))"},
        {{"Inventory", "x\r\x01y"}, R"(("Inventory", "x\r\u{1}y"))"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(quoted_document_pair(in.first, in.second), out);
    }
}

}  // namespace
}  // namespace quon
