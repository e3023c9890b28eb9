// Where the logs and the extraction folder cannot be had, a run still writes
// whatever it can and says why: each log starts on its own (a file in place of
// the support folder leaves the package log to the end), a read-only /var/log
// gives the system's reason on the console, and a refused /opt/quon link behind
// a noexec /tmp is named on the console and in the log. The lines of the
// extraction base are written where the folder is made, and only then.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sample_package_runs.h"
#include "support/text_order.h"

namespace quon::e2e {
namespace {

using quon::testing::expect_in_order;

const std::string kFinished = "Update Package finished.  Exit code = ";
const std::string kRefusedOpt =
    "/opt/quon is a symbolic link that a user other than root could have made or replaced";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LogStarts : public SamplePackageRuns {};

// No support log and no debug log can be had; the update runs to its exit code
// and the package log holds the whole run, its closing lines last.
TEST_F(LogStarts, FileInPlaceOfTheSupportFolderLeavesThePackageLogToItsEnd) {
    shell("mkdir -p " + kLogDir + " && echo in-the-way > " + kLogDir + "/support");
    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "File already exists: " + kLogDir + "/support\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Failed to create Debug Support Directory\n")) << r.out;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    const std::string& log = *l.package_log;
    expect_in_order(log, {"===============> Update Package application started", "Commands:  ",
                          "Executing update...", "Update ready to be applied at reboot",
                          "Exit Code = 2 (Reboot required)", kFinished + "2\n\n<<"});
    EXPECT_TRUE(log.ends_with(">>\n\n")) << log;
    EXPECT_EQ(inside(kLogDir + "/support"), "in-the-way\n");
}

// /var/log read-only: the console gives the system's reason for the folder
// that could not be made, not only that the files are missing.
TEST_F(LogStarts, ReadOnlyLogFileSystemGivesTheSystemsReason) {
    shell("mount -o remount,ro /var/log");
    Result r = run({"-q"});
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(
        r.out, "Failed to create Support Directory\n/var/log/quon: Read-only file system\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "already running")) << r.out;
}

// /tmp cannot run programs and /opt/quon is another user's link: the run fails
// with exit code 1, and the console and the logs say which link was refused
// rather than the system's "Too many levels of symbolic links"; nothing is made
// behind the link.
TEST_F(LogStarts, RefusedOptLinkBehindANoexecTmpIsNamed) {
    shell(
        "mount -o remount,noexec /tmp && mkdir -p /opt/elsewhere && "
        "ln -s /opt/elsewhere /opt/quon && chown -h nobody /opt/quon");
    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string line = "No extraction folder could be made: " + kRefusedOpt + "\n";
    EXPECT_TRUE(contains(r.out, line)) << r.out;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value() && l.support_log.has_value());
    EXPECT_TRUE(contains(*l.package_log, line)) << *l.package_log;
    EXPECT_TRUE(contains(*l.support_log, " could not be created: " + kRefusedOpt + "\n"))
        << *l.support_log;
    EXPECT_FALSE(contains(*l.support_log, "Too many levels of symbolic links"));
    EXPECT_TRUE(contains(*l.package_log, kFinished + "1\n")) << *l.package_log;
    EXPECT_EQ(box_->run({"find", "/opt/elsewhere", "-mindepth", "1"}).out, "");
}

// A run that never extracts (help) writes none of the base's lines; an update
// writes them after the space check, where the folder is made.
TEST_F(LogStarts, BaseLinesComeWhereTheFolderIsMade) {
    Result help = run({"-h"});
    EXPECT_EQ(help.exit_code, 0) << help.out << help.err;
    RunnerLogs before = logs();
    ASSERT_TRUE(before.support_log.has_value());
    EXPECT_FALSE(contains(*before.support_log, "get_temporary_folder_path()"))
        << *before.support_log;

    Result update = run({"-q"});
    EXPECT_EQ(update.exit_code, 2) << update.out << update.err;
    RunnerLogs after = logs();
    ASSERT_TRUE(after.support_log.has_value());
    const std::string run = after.support_log->substr(before.support_log->size());
    expect_in_order(run,
                    {"check_space_compatibility() - End", "compuate_space_and_extract() - Begin",
                     "get_temporary_folder_path() - Begin",
                     "get_temporary_folder_path() - Tempory folder for extraction is: /tmp\n",
                     "get_temporary_folder_path() - End", "create_temporary_folder() - Begin",
                     "compuate_space_and_extract() - End"});
}

}  // namespace
}  // namespace quon::e2e
