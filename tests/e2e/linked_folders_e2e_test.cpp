// /var/log/quon as a symbolic link, made inside the sandbox: an administrator
// who moved the logs to a larger disk (root's link, in a folder only root
// writes, or one of root's that its group may write, as Ubuntu ships /var/log)
// gets whole runs with every log behind the link (a K17 run killed
// outright with the logs moved is a row of redfish_e2e_test.cpp); a link
// another user owns is not followed, and the console says which path was
// refused and why, not that another update runs. The host's own /var/log is
// never reached through the link: every file is read at the folder the link
// points to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::string kMoved = "/var/log/moved/quon";
const std::string kLinkTheLogs = "mkdir -p " + kMoved + " && ln -s " + kMoved + " /var/log/quon";
const std::string kRefusedLink =
    "/var/log/quon is a symbolic link that a user other than root could have made or replaced";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LinkedLogFolder : public SamplePackageRuns {
  protected:
    void shell(const std::string& command) {
        Result r = box_->run({"sh", "-c", command});
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }
    // Every regular file below the folder the link points to.
    std::string files_behind_the_link() { return box_->run({"find", kMoved, "-type", "f"}).out; }

    // A quiet update runs whole with its logs behind the link.
    void expect_update_behind_the_link() {
        Result r = run({"-q"});
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Execution completed successfully.")) << r.out;
        EXPECT_FALSE(has(r.out, "already running")) << r.out;
        EXPECT_FALSE(has(r.out, "cannot be")) << r.out;
        RunnerLogs l = read_runner_logs(box_->host_path(kMoved), kPackageName);
        ASSERT_TRUE(l.package_log.has_value()) << files_behind_the_link();
        ASSERT_TRUE(l.support_log.has_value());
        EXPECT_TRUE(has(*l.package_log, "Update Package finished.  Exit code = 2"))
            << *l.package_log;
        EXPECT_TRUE(has(*l.support_log, "Exit Code = 2 (Reboot required)")) << *l.support_log;
        EXPECT_TRUE(l.debug_log_names.empty());
        EXPECT_FALSE(l.lock.has_value());
        EXPECT_EQ(box_->run({"readlink", "/var/log/quon"}).out, kMoved + "\n");
    }
};

// Root's link: the update completes, its logs are behind the link, its lock
// is gone again, and the link is still the link.
TEST_F(LinkedLogFolder, RootsLinkIsFollowedAndTheLogsLandBehindIt) {
    shell(kLinkTheLogs);
    expect_update_behind_the_link();
}

// /var/log as Ubuntu ships it, root's and writable by a group of its choice:
// root's own delegation, so root's link there is followed as well.
TEST_F(LinkedLogFolder, RootsLinkInAFolderItsGroupMayWriteIsFollowed) {
    shell("chown 0:4 /var/log && chmod 0775 /var/log && " + kLinkTheLogs);
    expect_update_behind_the_link();
}

// Another user's link: no log and no lock behind it, and the console names the
// path and the reason instead of another update running; the exit code stays.
TEST_F(LinkedLogFolder, AnotherUsersLinkIsRefusedByName) {
    shell(kLinkTheLogs + " && chown -h nobody /var/log/quon");
    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "already running")) << r.out;
    EXPECT_TRUE(has(r.out, "The log file /var/log/quon/updatepackage/log/support/" + kPackageName +
                               ".log cannot be opened: " + kRefusedLink + "\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "The lock file /var/log/quon/updatepackage/.lock cannot be created: " +
                               kRefusedLink + "\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Executing update...")) << r.out;
    EXPECT_EQ(files_behind_the_link(), "");
}

}  // namespace
}  // namespace quon::e2e
