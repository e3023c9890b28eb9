// The sample package on the file systems servers are updated from: /tmp on a
// tmpfs; on ext4, xfs and btrfs (a loop image each, made in the sandbox); in
// a btrfs subvolume; on an overlay whose lower layer is on another file
// system than its upper one, as a live or rescue system has it (a squashfs
// below, a tmpfs above: a file there gives its layer's device, not its
// folder's); and a noexec /tmp with /opt/quon a link to a folder on another
// file system. The silent update and --extract end on each as on a plain
// /tmp, leaving nothing behind. The overlay's rows run the silent update on
// a K17 server too, and again where openat2 is missing or refused and where
// no mount id is told but /proc's (a seccomp filter over the run and all it
// starts). Everything is mounted in the sandbox's own mount namespace, the
// images are kept in its own /tmp and their loop devices go with the mounts.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "k17_package_runs.h"
#include "sample_package_runs.h"
#include "support/older_kernels.h"

namespace quon::e2e {
namespace {

using quon::testing::kOlderKernels;
using quon::testing::name_of;
using quon::testing::OlderKernel;

// over_tmp COMMAND...: runs COMMAND, which mounts a file system on /tmp, and
// binds back what the sandbox's own /tmp held (the simulated platform's
// state, a checkout kept reachable there), so that all of it stays where it
// was (named through the held folder, which mount must not resolve to its
// path); /tmp is then open to all, as it is on a host. The images are made
// in the sandbox's own /tmp, which the mount then covers.
const std::string kOverTmp = R"(set -e
images=/tmp/.images
mkdir -p "$images"
over_tmp() {
    entries=$(ls -A /tmp)
    exec 9</tmp
    "$@"
    chmod 1777 /tmp
    for e in $entries; do
        if [ -d "/proc/self/fd/9/$e" ]; then mkdir "/tmp/$e"; else touch "/tmp/$e"; fi
        mount --no-canonicalize --rbind "/proc/self/fd/9/$e" "/tmp/$e"
    done
    exec 9<&-
}
)";

// A loop image of SIZE made by MKFS (with its options), mounted on /tmp.
std::string loop_image(const std::string& name, const std::string& size, const std::string& mkfs) {
    const std::string image = "\"$images/" + name + ".img\"";
    return "truncate -s " + size + " " + image + " && " + mkfs + " " + image +
           " >/dev/null && over_tmp mount -o loop " + image + " /tmp";
}

struct Host {
    const char* name;
    std::string set_up;  // after kOverTmp, in the sandbox
    bool live = false;   // an overlay's row: on a K17 server and every kernel too
    std::string empty;   // a folder elsewhere that the run leaves empty
};

const Host kHosts[] = {
    {.name = "Tmpfs", .set_up = "over_tmp mount -t tmpfs tmpfs /tmp"},
    {.name = "Ext4", .set_up = loop_image("ext4", "64M", "mkfs.ext4 -q")},
    // The smallest file system mkfs.xfs makes.
    {.name = "Xfs", .set_up = loop_image("xfs", "300M", "mkfs.xfs -q")},
    {.name = "Btrfs", .set_up = loop_image("btrfs", "128M", "mkfs.btrfs -q")},
    {.name = "BtrfsSubvolume",
     .set_up = "truncate -s 128M \"$images/btrfs.img\" && mkfs.btrfs -q \"$images/btrfs.img\" && "
               "mkdir -p /var/log/.btrfs && mount -o loop \"$images/btrfs.img\" /var/log/.btrfs "
               "&& btrfs -q subvolume create /var/log/.btrfs/tmp && "
               "over_tmp mount --bind /var/log/.btrfs/tmp /tmp"},
    // Without "xino", which a kernel may set on its own, as Debian's does not.
    {.name = "OverlayOfATmpfsOverASquashfs",
     .set_up = "mkdir -p /var/log/.live && mount -t tmpfs tmpfs /var/log/.live && "
               "cd /var/log/.live && mkdir lower upper work image && "
               "mksquashfs image \"$images/lower.squashfs\" -quiet -noappend >/dev/null && "
               "mount -o loop,ro \"$images/lower.squashfs\" lower && "
               "over_tmp mount -t overlay overlay -o "
               "lowerdir=/var/log/.live/lower,upperdir=/var/log/.live/upper,"
               "workdir=/var/log/.live/work,xino=off /tmp",
     .live = true},
    {.name = "NoexecTmpWithOptQuonALinkToAnotherFileSystem",
     .set_up = "mount -o remount,noexec /tmp && mkdir -p /var/log/elsewhere && "
               "ln -s /var/log/elsewhere /opt/quon",
     .empty = "/var/log/elsewhere"},
};

enum class Run { Silent, SilentK17, Extract };

struct Param {
    Host host;
    Run run;
    OlderKernel kernel;
    std::string name() const {
        const char* run_name = run == Run::Silent      ? "SilentUpdate"
                               : run == Run::SilentK17 ? "SilentUpdateK17"
                                                       : "Extract";
        return std::string(host.name) + run_name + name_of(kernel);
    }
    friend std::ostream& operator<<(std::ostream& os, const Param& p) { return os << p.name(); }
};

std::vector<Param> params() {
    std::vector<Param> all;
    for (const Host& host : kHosts) {
        for (const Run run : {Run::Silent, Run::SilentK17, Run::Extract}) {
            if (run == Run::SilentK17 && !host.live) continue;
            for (const OlderKernel kernel : kOlderKernels) {
                all.push_back({host, run, kernel});
                if (!host.live) break;
            }
        }
    }
    return all;
}

const std::string kExtracted = "/tmp/out";
// Every entry of a tree with its type and mode, and every file's sum.
const std::string kListing =
    " && find . -printf '%y %m %p\\n' | sort && find . -type f | sort | xargs md5sum";

class HostFileSystems : public K17PackageRuns, public ::testing::WithParamInterface<Param> {
  protected:
    void SetUp() override {
        K17PackageRuns::SetUp();
        if (GetParam().run == Run::SilentK17) {
            build_package("BIOS");
            start({"--usbnic", "off"}, {.fixtures = "all_allowed", .script = "olvex_ready.json"});
        } else {
            make_package(fs::path(QUON_EXAMPLES_DIR) / "sample-package", io_ / kPackageFile,
                         {.runner = QUON_RUNNER_EXE});
            box_ = std::make_unique<Sandbox>(io_);
        }
    }

    void TearDown() override {
        if (box_) {
            for (const char* fake : {"sudo", "shutdown", "reboot", "poweroff", "halt", "systemctl"})
                EXPECT_TRUE(box_->recorded(fake).empty()) << fake << " was called";
        }
        K17PackageRuns::TearDown();
    }

    Result shell(const std::string& command) { return box_->run({"sh", "-c", command}); }

    // The package run with `args` under the row's kernel.
    Result run_package(const std::vector<std::string>& args) {
        const Param& p = GetParam();
        std::vector<std::string> package = {kPackage};
        package.insert(package.end(), args.begin(), args.end());
        if (p.run == Run::SilentK17) package = sped_up(package, 10);
        std::vector<std::string> argv = {
            QUON_OLDER_KERNEL, p.kernel == OlderKernel::Current ? "Current" : name_of(p.kernel)};
        argv.insert(argv.end(), package.begin(), package.end());
        return box_->run(argv, {.timeout = std::chrono::seconds(240)});
    }
};

TEST_P(HostFileSystems, EndsAsOnAPlainTmpLeavingNothingBehind) {
    const Param& p = GetParam();
    // What --extract gives on the sandbox's plain /tmp.
    std::string plain;
    if (p.run == Run::Extract) {
        const Result r = box_->run({kPackage, "--extract", "/tmp/plain"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        plain = shell("cd /tmp/plain" + kListing).out;
        ASSERT_NE(plain.find(" ./l64/qsupdate\n"), std::string::npos) << plain;
        ASSERT_EQ(shell("rm -rf /tmp/plain /var/log/quon").exit_code, 0);
    }
    const Result set_up = shell(kOverTmp + p.host.set_up);
    ASSERT_EQ(set_up.exit_code, 0) << p.host.set_up << "\n" << set_up.out << set_up.err;

    if (p.run == Run::Extract) {
        const Result r = run_package({"--extract", kExtracted});
        ASSERT_FALSE(r.timed_out);
        ASSERT_NE(r.exit_code, 125) << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "Successfully extracted to " + kExtracted + "\n");
        EXPECT_EQ(shell("cd " + kExtracted + kListing).out, plain);
    } else {
        const Result r = run_package({"-q"});
        ASSERT_FALSE(r.timed_out);
        ASSERT_NE(r.exit_code, 125) << r.err;
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Execution completed successfully")) << r.out;
        const RunnerLogs l = read_runner_logs(box_->collect(), kPackageName);
        expect_finished(l, 2, "Reboot required");
        if (p.run == Run::SilentK17) {
            EXPECT_TRUE(
                has(all_logs(), "System is K17 Copying the contents of the payload directory."));
        }
    }
    EXPECT_EQ(extraction_folders_left(*box_), "");
    if (!p.host.empty.empty()) {
        EXPECT_EQ(shell("ls -A " + p.host.empty).out, "") << "left in " << p.host.empty;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostFileSystems, ::testing::ValuesIn(params()),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quon::e2e
