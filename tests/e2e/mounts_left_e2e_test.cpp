// The sample package with installers that mount something in their working
// folder, the extraction folder, and leave it mounted: the update installer
// forgot, or it was killed at its time-out with a mount in place. The run's
// removal of the folder never goes into what is mounted there: the mounted
// folder's files are all there afterwards, the mount point alone is left and
// named where the user looks, everything around it is removed, and the run
// ends as the sample package does without the mount.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <utility>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

// The sample package's exit codes without the mount: an update that needs a
// reboot, run without -r; and an update killed at its time-out.
constexpr int kUpdatedRebootRequired = 2;
constexpr int kUpdateFailed = 1;

struct Row {
    const char* name;
    std::string mounted;  // the folder mounted on m, as the sandbox sees it afterwards ("" = m)
    std::string inventory_begins;  // lines put first in the inventory installer
    std::string update_begins;     // and in the update installer
    int timeout;                   // the update's time-out, in seconds
    int exit_code;
    friend std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }
};

const Row kRows[] = {
    // The extraction folder is in /tmp: the same file system, the same device.
    {"BindMountOfAFolderOfTheSameFileSystem", "/tmp/precious", "",
     "mkdir -p m && mount --bind /tmp/precious m", 1800, kUpdatedRebootRequired},
    {"BindMountOfAHostFolder", "/var/log/precious", "",
     "mkdir -p m && mount --bind /var/log/precious m", 1800, kUpdatedRebootRequired},
    {"TmpfsHoldingFiles", "", "",
     "mkdir -p m && mount -t tmpfs none m && echo a >m/a && mkdir m/b && echo c >m/b/c", 1800,
     kUpdatedRebootRequired},
    // The mount is in place before the update starts, whatever the machine's
    // load: made by the inventory installer, which ran before it.
    {"KilledAtItsTimeOutWithTheMountInPlace", "/var/log/precious",
     "mkdir -p m && mount --bind /var/log/precious m", "sleep 600", 3, kUpdateFailed},
};

class MountsLeft : public SamplePackageRuns, public ::testing::WithParamInterface<Row> {
  protected:
    // Replaces the sample package built by the fixture with one whose
    // installers begin as `row` says before they do their work.
    void build(const Row& row) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        begin_installers(dir, row.inventory_begins, row.update_begins);
        const fs::path config = dir / "PIEConfig.xml";
        write_file(config,
                   replace_first(*read_file(config), "\"Execution\" timeout=\"1800\"",
                                 "\"Execution\" timeout=\"" + std::to_string(row.timeout) + "\""));
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
    }
};

TEST_P(MountsLeft, TheMountedFilesAreAllThereAndTheMountPointIsNamedAsLeft) {
    const Row& row = GetParam();
    build(row);
    for (const char* folder : {"/tmp/precious", "/var/log/precious"})
        shell("mkdir -p " + std::string(folder) + "/b && echo a >" + folder + "/a && echo c >" +
              folder + "/b/c");

    const Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;

    // The mount point alone is named, as a busy one.
    std::smatch said;
    const std::regex line(
        "The extraction folder (/\\S+) could not be removed whole; left there: \\1/m: Device or "
        "resource busy\n");
    ASSERT_TRUE(std::regex_search(r.out, said, line)) << r.out;
    const std::string folder = said[1];
    const RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_NE(l.package_log->find(said.str(0)), std::string::npos) << *l.package_log;

    // Everything around it is removed; what is mounted there is whole.
    const Result listed = box_->run({"ls", "-A", folder});
    EXPECT_EQ(listed.out, "m\n") << listed.err;
    const std::string mounted = row.mounted.empty() ? folder + "/m" : row.mounted;
    EXPECT_EQ(inside(mounted + "/a"), std::string("a\n"));
    EXPECT_EQ(inside(mounted + "/b/c"), std::string("c\n"));
    EXPECT_EQ(inside(folder + "/m/a"), std::string("a\n")) << "mounted there still";
    // The host folder that was not mounted is untouched too.
    for (const char* folder : {"/tmp/precious", "/var/log/precious"})
        EXPECT_EQ(inside(std::string(folder) + "/b/c"), std::string("c\n")) << folder;
}

INSTANTIATE_TEST_SUITE_P(Installers, MountsLeft, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
