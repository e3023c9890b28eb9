// The sample package, built with tools/make-package around the real runner, run as a user
// would: help, refused option combinations, a non-root user, a second instance, a stale
// lock, and the three logs with their header, line formats and closing lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

// Separator of 68 '=' signs around the debug log's header; header_regex spells the same rule as
// ={68}.
const std::string kRule(68, '=');

// Ends in a newline so it can be printed as is; the non-root test drops that last character and
// looks for it as one whole console line from split_lines.
const std::string kNotRoot =
    kPackageFile + " Error: Package execution requires 'root' user privileges.\n";

// The usage text, line by line as the program's help defines it.
std::string usage_text() {
    const char* const lines[] = {
        "",
        "Command-line options for the Update Package",
        "",
        "Usage: <package name> [options...]",
        "",
        "Options:",
        "",
        "-h,--help     : Display command-line usage help",
        "-c            : Determine if the update can be applied to the system (1)",
        "-f            : Force a downgrade to an older version. (1)(2)",
        "-q            : Execute the update package silently without user intervention",
        "-r            : Reboot if necessary after the update (2)",
        "-x            : Uninstalls the software from the system.(8)",
        "-v,--version  : Display version information",
        "--list        : Display contents of package (3)",
        "--installpath=<path>    : Install the update package in the specified path only if "
        "options (2) and (8)  are supported.",
        "--extract <path> : Extract files to specified path (3)(4)",
        "-qi, --queryinventory   : Inventory if selective update is supported. (2) (5)",
        "-su=<device list> or --selectiveupdate=<device list>    :  give the list of devices to "
        "update.(2) (6) (7)",
        "--bmcpath=<value>       : Chooses Inventory/Update path (value specified will be : ipmi "
        "- use KCS path or usbnic - use OS-BMC passthrough)",
        "--invtimeout=<time in seconds>   : Resets the default value\u2014lower inventory "
        "timeout\u2014in the QAF.",
        "--updtimeout=<time in seconds>   : Resets the default value\u2014lower update "
        "timeout\u2014in the QAF.",
        "--stoponfailure : QAF exits if either of PreInstall or PostInstall fails.",
        "",
        "(1) Can NOT use -f with the -c option",
        "(2) Only takes effect if used with -q",
        "(3) Can be used only before extracting the package",
        "(4) Can NOT use --extract with any other option",
        "(5) Can use only with -q option. Can NOT be used with -f, -c, -h, -r, -v, --list, "
        "--extract, -su",
        "(6) Can NOT be used with -c, -h, -v, --list, --extract, -qi",
        "(7) Device list should not contain any space.",
        "(8) Only Application/Driver QAF supports.",
    };
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    return text;
}
// Built once at static initialisation; the tests expect the console to show this text followed by
// one more "\n".
const std::string kUsage = usage_text();

// Regex fragment for a "YYYY-MM-DD HH:MM:SS" stamp without capture groups; the package-log regex
// wraps it in parentheses itself so that \1 can repeat it.
const char kDate[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// Puts a backslash before each ECMAScript special character ("$&" in the replacement is the whole
// match), so "A.B(1)" becomes "A\.B\(1\)" and matches only itself.
std::string escape_regex(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Splits on '\n' without keeping it; because the loop runs while start <= size, a trailing newline
// yields a final empty line: "a\nb\n" gives {"a", "b", ""}, and "" gives {""}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Checks one support or debug log line: "[%Y-%m-%dT%H:%M:%S%.3f] : ", the source file name
// right-aligned in 25 columns, ": ", the line number right-aligned in 5, ": ", then the
// optional marker and the message. Returns an empty text when it holds, else why not.
std::string check_line_format(const std::string& line, const std::string& expected_rest) {
    // Group 1 is the padding before the file name, 2 the name, 3 the padding before the number, 4
    // the number; the single space after "] :" belongs to the separator, not to the padding.
    static const std::regex prefix(
        R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\] : ( *)([^ ]+): ( *)(\d+): )");
    std::smatch m;
    if (!std::regex_search(line, m, prefix)) return "no line prefix in: " + line;
    // A name shorter than 25 needs padding that makes exactly 25 columns ("main.cpp", 8 chars,
    // needs 17 spaces); a name of 25 or more must have no padding at all.
    std::size_t name = m[1].length() + m[2].length();
    if (m[2].length() < 25 ? name != 25 : m[1].length() != 0)
        return "file name not right-aligned in 25 columns: " + line;
    // Same rule in 5 columns: line number 42 needs 3 spaces before it, 123456 none.
    std::size_t number = m[3].length() + m[4].length();
    if (m[4].length() < 5 ? number != 5 : m[3].length() != 0)
        return "line number not right-aligned in 5 columns: " + line;
    // The whole rest after the prefix must equal the expected message, so extra trailing text also
    // fails.
    if (line.substr(m[0].length()) != expected_rest) return "unexpected message in: " + line;
    return "";
}

// The log lines (support or debug format) whose message, after the prefix, is `rest`.
std::vector<std::string> lines_ending(const std::string& log, const std::string& rest) {
    // A line counts only if it starts with '[' (a formatted log line) and `rest` follows ": "
    // directly, so a message that merely ends with the same words, such as "Y X" for rest "X", is
    // not counted.
    std::vector<std::string> found;
    for (const auto& line : split_lines(log))
        if (line.size() > rest.size() && line[0] == '[' &&
            line.compare(line.size() - rest.size(), rest.size(), rest) == 0 &&
            line.compare(line.size() - rest.size() - 2, 2, ": ") == 0)
            found.push_back(line);
    return found;
}

// ASSERT_EQ here returns from this helper only; the calling test goes on, so a missing or
// duplicated line is reported without the format check on lines[0].
void expect_logged_once(const std::string& log, const std::string& rest) {
    auto lines = lines_ending(log, rest);
    ASSERT_EQ(lines.size(), 1u) << "expected one line ending with \"" << rest << "\"";
    EXPECT_EQ(check_line_format(lines[0], rest), "");
}

// The header that opens the package and support logs.
std::string header_regex(const std::string& args) {
    // Not anchored; callers add "^" or use regex_match. Callers pass args with a trailing space
    // ("-h "), matching a logged command line that ends in a space; "Commands:" and "Date:" are
    // followed by padding spaces.
    return R"(<< PACKAGE LOG \()" + escape_regex(kPackageName) +
           R"(\) >>\n===============> Update Package application started <===============\n\n)"
           "Commands:  " +
           escape_regex(kPackage + " " + args) + R"(\n\nDate:      )" + kDate + R"(\n\n={68}\n\n)";
}

// Polls every 20 ms until the deadline, then asks once more, so a condition met just at the limit
// still counts; with a zero limit `done` is called exactly once.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

class RunnerE2E : public SamplePackageRuns {
  protected:
    // The lock's folder is made inside the sandbox as root before the file is written through its
    // host path.
    void put_lock(const std::string& content) {
        ASSERT_EQ(box_->run({"mkdir", "-p", "/var/log/quon/updatepackage"}).exit_code, 0);
        write_file(box_->host_path(kLock), content);
    }

    // A process ID inside the sandbox that belonged to a process that has ended.
    std::string dead_pid() {
        // The inner shell prints its own PID and exits before run() returns, so the PID is
        // normally free; the EXPECT catches the rare case where /proc still has it.
        Result r = box_->run({"sh", "-c", "echo $$"});
        std::string pid = r.out.substr(0, r.out.find('\n'));
        EXPECT_FALSE(fs::exists(box_->host_path("/proc/" + pid)));
        return pid;
    }

    // Starts the package with -h and an output that is already full, so the run holds the
    // guard until finish(); returns once the guard is taken.
    Process start_held(Sandbox& box) {
        // With stdout blocked the -h run cannot finish printing the usage, so it keeps the
        // single-instance name bound and the lock in place until finish() drains it.
        Process p = box.start({kPackage, "-h"}, {.stdout_blocked = true});
        bool held = wait_until(
            [&] {
                // The sandbox's unix socket table is read through the host PID of its first
                // process; both the bound name and the lock file must be present before the guard
                // counts as taken.
                auto table = read_file("/proc/" + std::to_string(box.host_pid()) + "/net/unix");
                return table && table->find(kSocketName) != std::string::npos &&
                       fs::exists(box.host_path(kLock));
            },
            std::chrono::seconds(60));
        // An EXPECT rather than an ASSERT, so the process is still returned and finished by the
        // caller.
        EXPECT_TRUE(held) << "the first instance never took the guard";
        return p;
    }
};

class HelpOption : public RunnerE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(HelpOption, PrintsTheUsageTextOnceAndExitsZero) {
    // Guards the usage table above: any change to a line's text changes this byte count and must
    // be made here as well.
    ASSERT_EQ(kUsage.size(), 1754u);
    Result r = run({GetParam()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUsage + "\n");
    EXPECT_EQ(r.err, "");
    // inside() gives no value when the file cannot be read, which is how a deleted lock shows.
    EXPECT_FALSE(inside(kLock).has_value()) << "the lock must be gone after the run";
}

// Test names may hold only letters, digits and underscores, so dashes are removed: "--HELP"
// becomes "HELP", and case keeps "h" and "H" distinct.
INSTANTIATE_TEST_SUITE_P(Spellings, HelpOption, ::testing::Values("-h", "--help", "-H", "--HELP"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    // Empty for LogCopyIntoAFolder: the usage text alone is printed.
    std::string console;  // what precedes the usage text on the console
    std::string in_logs;  // logged with the usage text in quiet mode; empty otherwise
    // Lets gtest print a parameter by its case name.
    friend std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }
};

class RefusedCommandLine : public RunnerE2E, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCommandLine, PrintsWhyAndTheUsageAndExitsWithTheMappedCode) {
    const Refusal& c = GetParam();
    Result r = run(c.args);
    // The support log below shows the unmapped code 142, while the process exit status is the
    // mapped 1.
    EXPECT_EQ(r.exit_code, 1) << "142 maps to 1";
    EXPECT_EQ(r.out, c.console + kUsage + "\n");

    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log && l.support_log);
    EXPECT_NE(l.package_log->find("Exit Code = 1 (Failure)\n\n"), std::string::npos);
    expect_logged_once(*l.support_log, "<< PACKAGE LOG >> Error code before being mapped: 142");
    // Set for all cases, but checked in opposite directions depending on whether `in_logs` is
    // empty.
    bool usage_logged = l.package_log->find(kUsage) != std::string::npos;
    if (c.in_logs.empty()) {
        EXPECT_FALSE(usage_logged) << "without -q the usage text is not logged";
    } else {
        // In quiet mode the reason and the usage text stand between blank lines in the package
        // log, and the support log carries the reason right after the marker with no space.
        EXPECT_NE(l.package_log->find("\n\n" + c.in_logs + "\n\n" + kUsage + "\n\n"),
                  std::string::npos)
            << *l.package_log;
        expect_logged_once(*l.support_log, "<< PACKAGE LOG >>" + c.in_logs);
    }
}

// "-q -BOGUS" is expected to show "-bogus" on the console, so the console report of an unknown
// option is in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLine,
    ::testing::Values(
        Refusal{"ForceAlone", {"-f"}, "Invalid option combination\n", ""},
        Refusal{"CheckWithForceQuiet",
                {"-c", "-f", "-q"},
                "Invalid option combination\n",
                "Invalid option combination"},
        Refusal{"CheckWithReboot", {"-c", "-r"}, "Invalid option combination\n", ""},
        Refusal{"InventoryQueryWithoutQuiet", {"-qi"}, "Invalid option combination\n", ""},
        Refusal{"SelectiveUpdateWithoutQuiet", {"-su=ctl1"}, "Invalid option combination\n", ""},
        Refusal{"ExtractSwallowingQuiet", {"--extract", "-q"}, "Invalid option combination\n", ""},
        // The parser reports an unknown argument itself; "Invalid option:" is only logged.
        Refusal{"UnknownOption", {"-bogus"}, "invalid option -- -bogus\n", ""},
        Refusal{"UnknownOptionQuiet",
                {"-q", "-BOGUS"},
                "invalid option -- -bogus\n",
                "Invalid option:"},
        Refusal{"LogCopyIntoAFolder", {"-h", "-l=/tmp"}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct LockState {
    const char* name;
    bool folders;                     // the log folders exist, made by root
    // "DEAD" is never written as is; it is replaced by dead_pid() when the test runs.
    std::optional<std::string> lock;  // content of a lock file, if any; "DEAD" a dead PID
    friend std::ostream& operator<<(std::ostream& os, const LockState& s) { return os << s.name; }
};

class NonRootUser : public RunnerE2E, public ::testing::WithParamInterface<LockState> {};

TEST_P(NonRootUser, IsRefusedWithExitElevenAndLeavesTheLockAlone) {
    const LockState& s = GetParam();
    // Folders made by root here cannot be written by "nobody", so the run must refuse before
    // touching them.
    if (s.folders) {
        ASSERT_EQ(box_->run({"mkdir", "-p", kLogDir + "/support"}).exit_code, 0);
    }
    if (s.lock) put_lock(*s.lock == "DEAD" ? dead_pid() : *s.lock);
    // Snapshot of the lock, or of its absence, to compare after the refused run.
    auto before = inside(kLock);

    Result r = run({"-h"}, {.user = "nobody"});
    // Exit code 11 is kept even with a live, dead or missing lock owner.
    EXPECT_EQ(r.exit_code, 11);
    auto console = split_lines(r.out);
    EXPECT_NE(std::find(console.begin(), console.end(), kNotRoot.substr(0, kNotRoot.size() - 1)),
              console.end())
        << r.out;
    EXPECT_EQ(r.out.find(kUsage), std::string::npos) << "a refused run shows no help";
    // Comparing optionals also checks that a missing lock stays missing.
    EXPECT_EQ(inside(kLock), before);
}

INSTANTIATE_TEST_SUITE_P(States, NonRootUser,
                         ::testing::Values(LockState{"NoLogFolders", false, std::nullopt},
                                           LockState{"NoLock", true, std::nullopt},
                                           // PID 1 is the sandbox's first process: a live owner.
                                           LockState{"LiveOwner", true, std::string("1")},
                                           LockState{"DeadOwner", true, std::string("DEAD")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerE2E, SecondInstanceIsRefusedWhileTheFirstHoldsTheGuard) {
    Process first = start_held(*box_);
    // Read while the first instance is held, so this is the PID it wrote into the lock.
    auto owner = inside(kLock);
    ASSERT_TRUE(owner.has_value());
    ASSERT_FALSE(owner->empty());

    // While it runs, the first instance's debug log exists.
    RunnerLogs during = logs();
    EXPECT_EQ(during.debug_log_names.size(), 1u);

    // Runs to completion while the first is still blocked; the guard refuses it before any usage
    // text is printed.
    Result second = run({"-h"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, kAlreadyRunning);
    EXPECT_EQ(inside(kLock), owner) << "the second instance must leave the owner's lock";

    Result r = first.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUsage + "\n");
    EXPECT_FALSE(inside(kLock).has_value()) << "the owner deletes its lock at the end";

    RunnerLogs after = logs();
    // Both instances have ended by now, so no debug log file may be left in the collected logs.
    EXPECT_TRUE(after.debug_log_names.empty()) << "debug logs are folded into the support log";
    ASSERT_TRUE(after.support_log);
    expect_logged_once(*after.support_log,
                       "QAF is already running and its PID is [" + *owner + "]");
    // 176 is the internal code that was mapped to the second instance's exit code 1.
    expect_logged_once(*after.support_log, "<< PACKAGE LOG >> Error code before being mapped: 176");
    // After finish() no process of the sandbox still has the name bound.
    EXPECT_FALSE(socket_bound());
}

TEST_F(RunnerE2E, AnotherSandboxRunsBesideAHeldInstance) {
    Process first = start_held(*box_);
    // A second io folder and its own package, so the other sandbox shares neither files nor socket
    // table with box_.
    fs::path other_io = work_ / "io-other";
    make_package(fs::path(QUON_EXAMPLES_DIR) / "sample-package", other_io / kPackageFile,
                 {.runner = QUON_RUNNER_EXE});
    Sandbox other(other_io);
    Result r = other.run({kPackage, "-h"});
    // Exits 0 while the first instance still holds its guard, so the guard does not reach beyond
    // its sandbox.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, kUsage + "\n");
    EXPECT_EQ(first.finish().exit_code, 0);
}

class StaleLock : public RunnerE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(StaleLock, IsTakenOverAndReleased) {
    // "DEAD" becomes a PID that has just ended; the other parameters are written verbatim as stale
    // content.
    std::string old = GetParam() == std::string("DEAD") ? dead_pid() : GetParam();
    put_lock(old);

    Process run = start_held(*box_);
    // The lock was there before the run: the name is bound a moment before
    // the lock is rewritten, so wait for the rewrite itself.
    std::optional<std::string> owner;
    EXPECT_TRUE(wait_until(
        [&] {
            owner = inside(kLock);
            return owner && *owner != old;
        },
        std::chrono::seconds(60)));
    // The lock now names a live process that runs the package.
    ASSERT_TRUE(owner.has_value());
    EXPECT_NE(*owner, old);
    ASSERT_FALSE(owner->empty());
    // The new owner must be a decimal PID only.
    EXPECT_EQ(owner->find_first_not_of("0123456789"), std::string::npos) << *owner;
    std::error_code ec;
    // The error_code overload yields an empty path instead of throwing when the PID is gone, so a
    // dead or wrong owner fails this EXPECT; the PID is read through the sandbox's own /proc.
    EXPECT_EQ(fs::read_symlink(box_->host_path("/proc/" + *owner + "/exe"), ec), kPackage);

    Result r = run.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUsage + "\n");
    EXPECT_FALSE(inside(kLock).has_value());
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log);
    expect_logged_once(*l.support_log, ".lock is updated with PID: " + *owner);
}

// The names map "DEAD" to DeadProcess, "" to Empty and "not a pid" to NotANumber, since raw
// parameters are not valid test names.
INSTANTIATE_TEST_SUITE_P(Contents, StaleLock, ::testing::Values("DEAD", "not a pid", ""),
                         [](const auto& info) {
                             std::string name = info.param;
                             if (name == "DEAD") return std::string("DeadProcess");
                             return std::string(name.empty() ? "Empty" : "NotANumber");
                         });

TEST_F(RunnerE2E, LogsHoldHeaderLineFormatsAndClosingLines) {
    Result r = run({"-h"});
    ASSERT_EQ(r.exit_code, 0);
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log && l.support_log);
    EXPECT_TRUE(l.debug_log_names.empty()) << "the debug log is deleted at the end";

    // The package log, whole: header, exit message, closing lines with one timestamp.
    std::regex package(header_regex("-h ") + R"(Exit Code = 0 \(Success\)\n\n<<()" + kDate +
                       R"()>>\n\n)"
                       R"(<< PACKAGE LOG \()" +
                       escape_regex(kPackageName) +
                       R"(\) >>\n\n)"
                       R"(Update Package finished\.  Exit code = 0\n\n<<\1>>\n\n)");
    EXPECT_TRUE(std::regex_match(*l.package_log, package)) << *l.package_log;

    // The support log: its own header, marked lines, closing lines, then the debug log.
    const std::string& support = *l.support_log;
    std::smatch m;
    // Only the first 400 bytes are searched, with "^", so the header must open the support log.
    std::string head = support.substr(0, 400);
    EXPECT_TRUE(std::regex_search(head, m, std::regex("^" + header_regex("-h ")))) << head;
    expect_logged_once(support, "<< PACKAGE LOG >> Error code before being mapped: 0");
    expect_logged_once(support, "<< PACKAGE LOG >>Exit Code = 0 (Success)");

    auto closing_time = lines_ending(support, "<< PACKAGE LOG (" + kPackageName + ") >>");
    // Exactly two closing lines with the package name: one in the support part and one in the
    // appended debug part.
    ASSERT_EQ(closing_time.size(), 2u) << "once from the support log, once from the debug log";
    for (const auto& line : closing_time)
        EXPECT_EQ(check_line_format(line, "<< PACKAGE LOG (" + kPackageName + ") >>"), "");

    // The debug log follows, from its own header on, and ends the support log.
    std::regex debug_header("\n\n" + kRule + "\n\n" + escape_regex(kLogDir) + R"(/support/)" +
                            escape_regex(kPackageName) +
                            R"((\d+)_debug_log\.txt Starts here \nDate:      )" + kDate + "\n\n" +
                            kRule + "\n\n");
    std::size_t at = support.find("_debug_log.txt Starts here ");
    ASSERT_NE(at, std::string::npos) << "the debug log was not appended";
    // Searching backwards from the marker finds the blank lines and rule that open the debug part;
    // `from` is where it begins.
    std::size_t from = support.rfind("\n\n" + kRule, at);
    ASSERT_NE(from, std::string::npos);
    std::string debug = support.substr(from);
    std::string debug_head = debug.substr(0, 300);
    // match_continuous makes the header match at the very start of the debug part, not somewhere
    // inside it.
    EXPECT_TRUE(
        std::regex_search(debug_head, m, debug_header, std::regex_constants::match_continuous))
        << debug_head;
    expect_logged_once(debug, "Log initalized");
    expect_logged_once(debug, "main() - Exit Code = Exit Code = 0 (Success)");
    expect_logged_once(debug, "release_resource completed");
    EXPECT_TRUE(lines_ending(debug, "<< PACKAGE LOG >>").empty())
        << "debug lines never carry the marker";
    std::string last = "<< PACKAGE LOG (" + kPackageName + ") >>\n\n";
    // The support log's last bytes must be the debug part's closing line plus a blank line.
    EXPECT_EQ(support.compare(support.size() - last.size(), last.size(), last), 0)
        << "the debug log's last line ends the support log";

    // In the support part and in the debug part, the timestamped closing line comes just
    // before the one with the package name.
    std::regex stamped(R"(<< PACKAGE LOG \()" + std::string(kDate) + R"(\) >>$)");
    for (const std::string& part : {support.substr(0, from), debug}) {
        auto lines = split_lines(part);
        std::vector<std::size_t> stamps, names;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Only lines that start with '[' are log lines; blank lines and header text are
            // skipped.
            if (lines[i].empty() || lines[i][0] != '[') continue;
            if (std::regex_search(lines[i], m, stamped)) {
                EXPECT_EQ(check_line_format(lines[i], m.str()), "");
                stamps.push_back(i);
            }
            if (lines[i].ends_with(": << PACKAGE LOG (" + kPackageName + ") >>"))
                names.push_back(i);
        }
        ASSERT_EQ(stamps.size(), 1u);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0], stamps[0] + 2) << "one blank line between the two closing lines";
    }
}

class FileModes : public RunnerE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(FileModes, LockAndLogsGet0644WhateverTheUmask) {
    const std::string umask = GetParam();
    // exec replaces the shell with the package, so the umask set here applies to the runner
    // itself; "$0" is kPackage and "$@" is "-h".
    Process held =
        box_->start({"sh", "-c", "umask " + umask + " && exec \"$0\" \"$@\"", kPackage, "-h"},
                    {.stdout_blocked = true});
    ASSERT_TRUE(wait_until([&] { return socket_bound() && inside(kLock).has_value(); },
                           std::chrono::seconds(60)));
    auto mode = [&](const std::string& path) {
        // Masked with perms::all so only the 0777 bits are compared; umask 000 alone would give
        // 0666 and 077 alone 0600, so 0644 in both cases does not come from the umask.
        return fs::status(box_->host_path(path)).permissions() & fs::perms::all;
    };
    // Checked while the run is held, since the lock is deleted at the end; the logs are checked
    // only after finish().
    EXPECT_EQ(mode(kLock), fs::perms(0644));
    EXPECT_EQ(held.finish().exit_code, 0);
    EXPECT_EQ(mode(kLogDir + "/" + kPackageName + ".txt"), fs::perms(0644));
    EXPECT_EQ(mode(kLogDir + "/support/" + kPackageName + ".log"), fs::perms(0644));
}

INSTANTIATE_TEST_SUITE_P(Umasks, FileModes, ::testing::Values("000", "077"),
                         [](const auto& info) { return "Umask" + std::string(info.param); });

struct ReuseCase {
    const char* name;
    std::size_t size;
    bool continued;
    friend std::ostream& operator<<(std::ostream& os, const ReuseCase& c) { return os << c.name; }
};

class LogReuse : public RunnerE2E, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(LogReuse, ContinuesUpToHalfAMillionBytesAndStartsAfreshAbove) {
    const ReuseCase& c = GetParam();
    ASSERT_EQ(box_->run({"mkdir", "-p", kLogDir + "/support"}).exit_code, 0);
    // Exactly c.size bytes ending in a newline: for 500000, 499999 'x' and one '\n'.
    std::string old = std::string(c.size - 1, 'x') + "\n";
    write_file(box_->host_path(kLogDir + "/" + kPackageName + ".txt"), old);
    write_file(box_->host_path(kLogDir + "/support/" + kPackageName + ".log"), old);

    ASSERT_EQ(run({"-h"}).exit_code, 0);
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log && l.support_log);
    const std::string opening = "<< PACKAGE LOG (" + kPackageName + ") >>\n";
    // Pointers into the RunnerLogs, so both logs are checked without copying them.
    for (const std::string* log : {&*l.package_log, &*l.support_log}) {
        if (c.continued) {
            EXPECT_EQ(log->compare(0, old.size(), old), 0) << "the old text must stay";
            // When continued, the new run's opening line follows the old text directly.
            EXPECT_EQ(log->compare(old.size(), opening.size(), opening), 0);
        } else {
            EXPECT_EQ(log->compare(0, opening.size(), opening), 0) << "the log must start afresh";
            // Shorter than the old text, so none of the old bytes can have been kept.
            EXPECT_LT(log->size(), old.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boundary, LogReuse,
                         ::testing::Values(ReuseCase{"AtTheLimit", 500000, true},
                                           ReuseCase{"OneByteOver", 500001, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UserLogCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> copies;  // paths inside that must equal the package log
    std::vector<std::string> absent;  // paths inside that must not exist
    friend std::ostream& operator<<(std::ostream& os, const UserLogCase& c) { return os << c.name; }
};

class UserLog : public RunnerE2E, public ::testing::WithParamInterface<UserLogCase> {};

TEST_P(UserLog, ReceivesThePackageLogUnchanged) {
    const UserLogCase& c = GetParam();
    Result r = run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log);
    // Comparing optionals means the copy must exist and equal the package log byte for byte.
    for (const auto& path : c.copies) EXPECT_EQ(inside(path), l.package_log) << path;
    for (const auto& path : c.absent) EXPECT_FALSE(inside(path).has_value()) << path;
}

// "copy.txt" is expected at /mnt/copy.txt, so the working folder of these runs is /mnt.
INSTANTIATE_TEST_SUITE_P(
    Options, UserLog,
    ::testing::Values(
        UserLogCase{"Unicode", {"-h", "-u=/tmp/user.txt"}, {"/tmp/user.txt"}, {}},
        UserLogCase{"Ascii", {"-h", "-log=/tmp/ascii.txt"}, {"/tmp/ascii.txt"}, {}},
        UserLogCase{"BothTakeOnlyTheUnicodeOne",
                    {"-h", "-l=/tmp/ascii.txt", "-ulog=/tmp/user.txt"},
                    {"/tmp/user.txt"},
                    {"/tmp/ascii.txt"}},
        UserLogCase{"RelativeToTheWorkingFolder", {"-h", "-l=copy.txt"}, {"/mnt/copy.txt"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
