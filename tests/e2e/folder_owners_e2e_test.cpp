// Folders on the way to the lock and the logs that another user owns, made
// inside the sandbox: where /var/log/quon is another user's, that user can put
// a tree of its own in place of the program's. The run takes nothing from it:
// no log is written into the other user's files, no record of theirs makes it
// say that another update runs, and the console names the folder and why.
#include <gtest/gtest.h>

#include <string>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class FolderOwners : public SamplePackageRuns {
  protected:
    Result shell(const std::string& command, const std::string& user = "") {
        Result r = box_->run({"sh", "-c", command}, {.user = user});
        EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
        return r;
    }
};

// /var/log/quon is given to another user, who renames the program's folder
// aside and makes its own: a package log all may write, and an installer
// record naming a process of its own that still runs.
TEST_F(FolderOwners, AnotherUsersTreeInPlaceOfTheProgramsIsRefusedByName) {
    shell("mkdir -p " + kLogDir + "/support && chown nobody: /var/log/quon");
    const std::string package_log = kLogDir + "/" + kPackageName + ".txt";
    const std::string plant =
        "cd /var/log/quon && mv updatepackage aside && mkdir -p updatepackage/log/support && : > " +
        package_log + " && chmod 0666 " + package_log +
        " || exit 1\n"
        // The installer record names the group of a process of the user's own.
        "setsid sleep 600 </dev/null >/dev/null 2>&1 &\n"
        "pid=$!\n"
        "echo \"$pid $(cut -d' ' -f22 /proc/$pid/stat)\" > updatepackage/.installer\n"
        "echo $pid";
    const std::string pid = shell(plant, "nobody").out;
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(shell("kill -0 " + pid).exit_code, 0) << "the other user's process has ended";

    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "already running")) << r.out;
    EXPECT_TRUE(has(r.out, "The log file /var/log/quon/updatepackage/log/support/" + kPackageName +
                               ".log cannot be opened: /var/log/quon is a folder owned by user "
                               "65534, not by root\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "The lock file " + kLock +
                               " cannot be created: /var/log/quon is a folder owned by user "
                               "65534, not by root\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Executing update...")) << r.out;
    EXPECT_EQ(inside(package_log), "") << "the run wrote into the other user's log";
    EXPECT_EQ(box_->run({"find", "/var/log/quon", "-user", "root", "-newer",
                         "/var/log/quon/updatepackage/.installer"})
                  .out,
              "")
        << "the run made something in the other user's tree";
}

}  // namespace
}  // namespace quon::e2e
