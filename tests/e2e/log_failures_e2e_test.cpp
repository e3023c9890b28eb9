// A run never loses its record without a word. A package file whose name is
// not UTF-8 keeps its logs under the name with each invalid sequence marked
// U+FFFD, as it keeps the package's path; and when /var/log fills or turns
// read-only in the middle of a run, the console says once for each log that
// stops being written which file and why, and the update's exit code stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "k17_package_runs.h"
#include "sample_package_runs.h"
#include "support/text_order.h"

namespace quon::e2e {
namespace {

using quon::testing::expect_in_order;

const std::string kMark = "\xEF\xBF\xBD";  // U+FFFD
const std::string kFinished = "Update Package finished.  Exit code = ";
const std::string kPauseDir = "/tmp/pause";
const std::string kLogLine = "The log file ";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The console's lines about log files, in order.
std::vector<std::string> log_file_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(kLogLine)) lines.push_back(line);
    return lines;
}

class LogFailures : public SamplePackageRuns {};

TEST_F(LogFailures, NameThatIsNotUtf8KeepsItsLogsUnderTheMarkedName) {
    std::string marks_84, marks_83;
    for (int i = 0; i < 84; ++i) marks_84 += kMark;
    for (int i = 0; i < 83; ++i) marks_83 += kMark;
    struct Case {
        const char* name;
        std::string file;     // the package file's name
        std::string package;  // the package name, marked
        std::string logs;     // the name its logs are kept under; empty: the package name
    } cases[] = {
        {"a byte that begins no sequence", "\xFFpkg.BIN", kMark + "pkg", ""},
        {"a sequence cut short", "pkg_\xE2\x82.BIN", "pkg_" + kMark, ""},
        {"an overlong form beside a valid letter", "caf\xC3\xA9_\xC0\xAF.BIN",
         "caf\xC3\xA9_" + kMark + kMark, ""},
        // 84 marks and ".txt" are 256 bytes, one more than a file name takes:
        // the logs' names are shortened to whole marks, the header keeps all.
        {"a name too long once marked", std::string(84, '\xFF') + ".BIN", marks_84, marks_83},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(io_ / kPackageFile, io_ / c.file);
        Result r = box_->run({Sandbox::inside_io(c.file), "-q"});
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Execution completed successfully.\n")) << r.out;
        EXPECT_EQ(log_file_lines(r.out), std::vector<std::string>{}) << r.out;

        RunnerLogs l = read_runner_logs(box_->collect(), c.logs.empty() ? c.package : c.logs);
        ASSERT_TRUE(l.package_log.has_value() && l.support_log.has_value());
        // The header's path is the package's path, marked the same way.
        const std::string path = "/mnt/" + c.package + c.file.substr(c.file.find(".BIN"));
        for (const std::string* log : {&*l.package_log, &*l.support_log}) {
            expect_in_order(
                *log, {"<< PACKAGE LOG (" + c.package + ") >>", "Commands:  " + path + " -q",
                       "Executing update...", "Update Result",
                       "Update ready to be applied at reboot", "Exit Code = 2 (Reboot required)"});
        }
        EXPECT_TRUE(has(*l.package_log, kFinished + "2\n\n<<")) << *l.package_log;
        // The debug log was kept too, and folded into the support log at the end.
        EXPECT_TRUE(has(*l.support_log, "_debug_log.txt Starts here")) << *l.support_log;
        EXPECT_TRUE(l.debug_log_names.empty());
    }
}

// /var/log full before the run: every log is created but its header cannot
// be written, so none is kept; the console names each of the three, once,
// with the cause, and the update runs to its exit code all the same.
TEST_F(LogFailures, FullAtTheHeadersNamesEveryLogOnce) {
    shell("mount -t tmpfs -o size=1m,mode=0755 tmpfs /var/log && mkdir -p " + kLogDir +
          "/support && (dd if=/dev/zero of=/var/log/fill bs=64k 2>/dev/null; true)");
    Result r = box_->run({kPackage, "-q"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    const std::vector<std::string> lines = log_file_lines(r.out);
    const std::string reason = " cannot be opened: No space left on device";
    const std::string support = kLogDir + "/support/" + kPackageName;
    EXPECT_EQ(lines.size(), 3u) << r.out;
    for (const std::string& file : {support + ".log", kLogDir + "/" + kPackageName + ".txt"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kLogLine + file + reason), 1)
            << file << "\n"
            << r.out;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                                return line.starts_with(kLogLine + support) &&
                                       line.ends_with("_debug_log.txt" + reason);
                            }),
              1)
        << r.out;
}

struct MidRunFault {
    const char* name;
    std::string action;  // run in the sandbox while the run is held
    std::string reason;  // what the console gives as the cause
};

// Filled: a file takes every free page, and each log's last page is filled
// up (with blank lines), so that the next line of every log finds no room.
const MidRunFault kFaults[] = {
    {"Full",
     "dd if=/dev/zero of=/var/log/fill bs=64k 2>/dev/null; for f in " + kLogDir + "/*.txt " +
         kLogDir +
         "/support/*; do head -c 8192 /dev/zero | tr '\\0' '\\n' >>\"$f\" 2>/dev/null; "
         "done; true",
     "No space left on device"},
    {"ReadOnly", "mount -o remount,ro /var/log", "Read-only file system"},
};

void PrintTo(const MidRunFault& fault, std::ostream* os) { *os << fault.name; }

class LogStopsMidRun : public LogFailures, public ::testing::WithParamInterface<MidRunFault> {};

// The run is held right after it logged "Executing update..." (at its warning
// on the console, when no log is open), /var/log fails, and the run goes on:
// the logs stop before the update's result, and the console names each of the
// three once, with the cause; the exit code is the update's.
TEST_P(LogStopsMidRun, ConsoleSaysOnceWhichLogStoppedAndWhy) {
    const MidRunFault& fault = GetParam();
    shell("mount -t tmpfs -o size=1m,mode=0755 tmpfs /var/log && mkdir -m 0700 " + kPauseDir);
    Process held = box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                "QUON_PAUSE_TEXT=WARNING: DO NOT STOP THIS PROCESS",
                                "QUON_PAUSE_DIR=" + kPauseDir, kPackage, "-q"},
                               {.timeout = std::chrono::seconds(240)});
    const bool paused = wait_until([&] { return inside(kPauseDir + "/paused").has_value(); },
                                   std::chrono::seconds(120));
    if (paused) shell(fault.action);
    shell("touch " + kPauseDir + "/resume");
    const Result r = held.finish();
    ASSERT_TRUE(paused) << "the run never reached its warning\n" << r.out << r.err;

    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Execution completed successfully.\n")) << r.out;
    const std::vector<std::string> lines = log_file_lines(r.out);
    EXPECT_EQ(lines.size(), 3u) << r.out;
    const std::string support = kLogDir + "/support/" + kPackageName;
    for (const std::string& file : {kLogDir + "/" + kPackageName + ".txt", support + ".log"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             kLogLine + file + " cannot be written: " + fault.reason),
                  1)
            << file << "\n"
            << r.out;
    }
    const std::string debug_end = "_debug_log.txt cannot be written: " + fault.reason;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                                return line.starts_with(kLogLine + support) &&
                                       line.ends_with(debug_end);
                            }),
              1)
        << r.out;

    RunnerLogs l = logs();
    // The support log lacks the debug log's lines: the debug log stays.
    EXPECT_EQ(l.debug_log_names.size(), 1u) << "the debug log was deleted unfolded";
    ASSERT_TRUE(l.package_log.has_value()) << r.out;
    EXPECT_TRUE(has(*l.package_log, "Executing update...")) << *l.package_log;
    EXPECT_FALSE(has(*l.package_log, "Update Result")) << *l.package_log;
    EXPECT_FALSE(has(*l.package_log, kFinished)) << *l.package_log;
}

INSTANTIATE_TEST_SUITE_P(Faults, LogStopsMidRun, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
