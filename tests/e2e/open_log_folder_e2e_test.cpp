// /var/log as every user may write it, without the sticky bit, made inside the
// sandbox: any local user may put what they like in it, or take it away, so
// the run takes nothing from it. The console says so, naming /var/log and its
// reason on every line about the log folders, the logs and the lock, and never
// a reason of a path below it, whatever that user left there.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::string kRefused =
    "/var/log is a folder that every user may write and that is not sticky";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class OpenLogFolder : public SamplePackageRuns {};

TEST_F(OpenLogFolder, EveryLineNamesTheRefusedFolderAndItsReason) {
    struct Case {
        const char* name;
        std::string below;  // what stands in /var/log before the run
    } cases[] = {
        {"nothing below it", ""},
        {"the program's folders below it", "mkdir -p " + kLogDir + "/support"},
        {"another user's file in place of the program's folder",
         "touch /var/log/quon && chown nobody: /var/log/quon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell("rm -rf /var/log/quon && chmod 0777 /var/log" +
              (c.below.empty() ? "" : " && " + c.below));
        const std::string before = box_->run({"find", "/var/log"}).out;

        Result r = run({"-q"});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_FALSE(has(r.out, "already running")) << r.out;
        EXPECT_FALSE(has(r.out, "No such file or directory")) << r.out;
        EXPECT_FALSE(has(r.out, "Not a directory")) << r.out;
        EXPECT_TRUE(has(r.out, "The log file " + kLogDir + "/support/" + kPackageName +
                                   ".log cannot be opened: " + kRefused + "\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "The lock file " + kLock + " cannot be created: " + kRefused + "\n"))
            << r.out;
        // Every line about a path under /var/log gives /var/log's refusal.
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (has(line, "/var/log")) {
                EXPECT_TRUE(line.ends_with(kRefused)) << line;
            }
        }
        EXPECT_FALSE(has(r.out, "Executing update...")) << r.out;
        EXPECT_EQ(box_->run({"find", "/var/log"}).out, before) << "the run made something there";
    }
}

}  // namespace
}  // namespace quon::e2e
