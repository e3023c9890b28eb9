// The sample package with an installer that leaves something where the run
// places the payload (before K17: moved into the extraction folder; from K17
// on: copied) or copies updaterollback/ from: a link in place of payload/ or
// on the way of its files, a folder bound on payload/, a file bound on a file
// of updaterollback/; and packages whose payload holds a folder "payload" or
// paths longer than the system takes, and a K17 server whose /opt/quon is a
// link to another file system. What is outside the folder is whole after
// every run; the placement that cannot be done fails, said, and the package
// otherwise ends as it does without the leftover. The rows with links or
// mounts run again where openat2 is missing or refused and where no mount id
// is told (a seccomp filter over the run and all it starts).
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "k17_package_runs.h"
#include "sample_package_runs.h"
#include "support/older_kernels.h"

namespace quon::e2e {
namespace {

using quon::testing::kOlderKernels;
using quon::testing::name_of;
using quon::testing::OlderKernel;

// The kernel as e2e_older_kernel takes it.
std::string kernel_name(OlderKernel kernel) {
    return kernel == OlderKernel::Current ? "Current" : name_of(kernel);
}

constexpr int kUpdated = 2;  // an update that needs a reboot, run without -r
constexpr int kFailed = 1;

// An extraction folder, as the console names it.
const std::string kFolder = "/(tmp|opt/quon)/[-0-9a-f]{36}";

// Folders of chain_name() make a path longer than any the system takes.
constexpr int kChainLength = 24;
std::string chain_name() {
    std::string path = "deep";
    for (int i = 0; i < kChainLength; ++i) path += "/" + std::string(200, 'd');
    return path;
}

enum class Servers { BeforeK17, FromK17, Both };

struct Row {
    const char* name;
    Servers servers;
    std::vector<std::pair<std::string, std::string>> files;  // added below the package tree
    std::string inventory_begins;  // a line put first in the inventory installer
    std::string update_begins;     // and in the update installer
    std::string set_up;            // run in the sandbox before the package
    std::string outside;           // the host's paths that must stay whole
    int exit_code;
    std::string said;         // a pattern the console output holds (kFolder stands in it as @)
    std::string said_k17;     // the same from K17 on, where it differs
    std::string found;        // what the update installer copied to /mnt/record/found ("": none)
    bool kernels = false;     // run again under each filter
    bool rollback = false;    // the package has the framework roll back
    bool long_paths = false;  // the payload holds chain_name()/f.bin
};

const std::string kHostFolder = "mkdir -p /tmp/x/sub && echo a >/tmp/x/a && echo b >/tmp/x/sub/b";
const std::string kOtherHostFolder =
    "mkdir -p /var/log/x/sub && echo a >/var/log/x/a && echo b >/var/log/x/sub/b";
const std::string kNotMoved = "Moving the contents of the payload directory failed: ";
const std::string kNotCopied = "Copy the contents of the payload directory failed: ";
const std::string kBoundOnThePayload =
    kNotMoved +
    "@/payload: Invalid cross-device link(.|\n)*left there: @/payload: Device or "
    "resource busy";

const Row kRows[] = {
    {.name = "ALinkInPlaceOfThePayload",
     .servers = Servers::BeforeK17,
     .inventory_begins = "rm -rf payload && ln -s /tmp/x payload",
     .set_up = kHostFolder,
     .outside = "/tmp/x",
     .exit_code = kFailed,
     .said = kNotMoved + "@/payload: it is a symbolic link",
     .kernels = true},
    {.name = "AFolderOfThisFileSystemBoundOnThePayload",
     .servers = Servers::BeforeK17,
     .inventory_begins = "mount --bind /tmp/x payload",
     .set_up = kHostFolder,
     .outside = "/tmp/x",
     .exit_code = kFailed,
     .said = kBoundOnThePayload,
     .kernels = true},
    {.name = "AFolderOfAnotherFileSystemBoundOnThePayload",
     .servers = Servers::BeforeK17,
     .inventory_begins = "mount --bind /var/log/x payload",
     .set_up = kOtherHostFolder,
     .outside = "/var/log/x",
     .exit_code = kFailed,
     .said = kBoundOnThePayload,
     .kernels = true},
    {.name = "ALinkOnTheWayOfThePayloadsFiles",
     .servers = Servers::Both,
     .files = {{"payload/sub/fw.bin", "new fw\n"}},
     .inventory_begins = "ln -s /tmp/elsewhere sub",
     .set_up = "mkdir -p /tmp/elsewhere && echo kept >/tmp/elsewhere/fw.bin",
     .outside = "/tmp/elsewhere",
     .exit_code = kFailed,
     .said = kNotMoved + "@/payload/sub: @/sub: it is a symbolic link",
     .said_k17 = kNotCopied + "@/sub: it is a symbolic link",
     .kernels = true},
    // From K17 on the payload is copied and stays: its folder "payload" was
    // merged into it before as now.
    {.name = "APayloadFolderNamedPayload",
     .servers = Servers::BeforeK17,
     .files = {{"payload/payload/x.bin", "x image\n"}},
     .update_begins = "cp payload/x.bin /mnt/record/found",
     .exit_code = kUpdated,
     .said = "Execution completed successfully",
     .found = "x image\n"},
    {.name = "AFileBoundOnAFileOfUpdaterollback",
     .servers = Servers::FromK17,
     .files = {{"l64/updaterollback/UpdRollBack", "#!/bin/sh\necho ran >>/mnt/record/rollback\n"}},
     .update_begins = "mount --bind /tmp/x/evil updaterollback/UpdRollBack",
     .set_up = "mkdir -p /tmp/x && printf '#!/bin/sh\\necho evil >/mnt/record/evil\\n' "
               ">/tmp/x/evil && chmod 0755 /tmp/x/evil",
     .outside = "/tmp/x",
     .exit_code = kUpdated,
     .said = "left there: @/updaterollback/UpdRollBack: Device or resource busy",
     .kernels = true,
     .rollback = true},
    {.name = "OptQuonALinkToAnotherFileSystem",
     .servers = Servers::FromK17,
     .set_up = "mount -o remount,noexec /tmp && mkdir -p /var/log/elsewhere && "
               "ln -s /var/log/elsewhere /opt/quon",
     .exit_code = kUpdated,
     .said = "Execution completed successfully"},
    {.name = "PathsLongerThanTheSystemTakesWhereAFolderCollides",
     .servers = Servers::Both,
     .inventory_begins = "mkdir -p deep && echo kept >deep/kept",
     .update_begins = "find deep -name f.bin -execdir cat {} \\; >/mnt/record/found",
     .exit_code = kUpdated,
     .said = "Execution completed successfully",
     .found = "deep image\n",
     .long_paths = true},
};

struct Param {
    Row row;
    bool k17;
    OlderKernel kernel;
    std::string name() const { return row.name + std::string(k17 ? "K17" : "") + name_of(kernel); }
    friend std::ostream& operator<<(std::ostream& os, const Param& p) { return os << p.name(); }
};

std::vector<Param> params() {
    std::vector<Param> all;
    for (const Row& row : kRows) {
        for (const bool k17 : {false, true}) {
            if (row.servers != Servers::Both && k17 != (row.servers == Servers::FromK17)) continue;
            for (const OlderKernel kernel : kOlderKernels) {
                all.push_back({row, k17, kernel});
                if (!row.kernels) break;
            }
        }
    }
    return all;
}

class PayloadLeftovers : public K17PackageRuns, public ::testing::WithParamInterface<Param> {
  protected:
    // The package as the row has it, in the sandbox the row's server needs.
    void build(const Row& row, bool k17) {
        const fs::path dir = work_ / "package";
        if (k17) {
            build_package("BIOS");
        } else {
            fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir,
                     fs::copy_options::recursive);
        }
        for (const auto& [path, content] : row.files) {
            fs::create_directories((dir / path).parent_path());
            write_file(dir / path, content);
            if (path.starts_with("l64/")) fs::permissions(dir / path, fs::perms(0755));
        }
        begin_installers(dir, row.inventory_begins, row.update_begins);
        if (row.rollback) {
            const fs::path config = dir / "PIEConfig.xml";
            write_file(config,
                       replace_first(*read_file(config),
                                     "<RedfishRollbackRequired>0</RedfishRollbackRequired>",
                                     "<RedfishRollbackRequired>1</RedfishRollbackRequired>"));
        }
        if (row.long_paths) {
            fs::create_directories(io_);
            make_package(dir, work_ / "plain.bin", {.runner = QUON_RUNNER_EXE});
            add_member_as_named(work_ / "plain.bin", io_ / kPackageFile,
                                "payload/" + chain_name() + "/f.bin", "deep image\n");
        } else {
            make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        }
        if (k17) {
            start({"--usbnic", "off"}, {.fixtures = "all_allowed", .script = "olvex_ready.json"});
        } else {
            box_ = std::make_unique<Sandbox>(io_);
        }
        fs::create_directories(io_ / "record");
    }

    void shell(const std::string& command) {
        Result r = box_->run({"sh", "-c", command});
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }

    // Every path below `paths` and every file's content, as the sandbox has them.
    std::string state_of(const std::string& paths) {
        Result r = box_->run(
            {"sh", "-c",
             "find " + paths + " | sort && find " + paths + " -type f | sort | xargs -r md5sum"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
};

TEST_P(PayloadLeftovers, NothingOutsideChangesAndTheRunSaysWhatItCouldNotPlace) {
    const Param& p = GetParam();
    const Row& row = p.row;
    build(row, p.k17);
    if (!row.set_up.empty()) shell(row.set_up);
    const std::string before = row.outside.empty() ? "" : state_of(row.outside);
    ASSERT_TRUE(row.outside.empty() || before.find('\n') != before.rfind('\n'));

    std::vector<std::string> argv = {QUON_OLDER_KERNEL, kernel_name(p.kernel)};
    const std::vector<std::string> package = {kPackage, "-q"};
    const std::vector<std::string> run = p.k17 ? sped_up(package, 10) : package;
    argv.insert(argv.end(), run.begin(), run.end());
    const Result r = box_->run(argv, {.timeout = std::chrono::seconds(240)});
    ASSERT_FALSE(r.timed_out);
    ASSERT_NE(r.exit_code, 125) << r.err;
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    const std::string& pattern = p.k17 && !row.said_k17.empty() ? row.said_k17 : row.said;
    const std::regex said(std::regex_replace(pattern, std::regex("@"), kFolder));
    EXPECT_TRUE(std::regex_search(r.out, said)) << pattern << "\n" << r.out;

    if (!row.outside.empty()) {
        EXPECT_EQ(state_of(row.outside), before);
    }
    if (!row.found.empty()) {
        EXPECT_EQ(read_file(io_ / "record" / "found").value_or("not found"), row.found);
    }
    if (row.rollback) {
        EXPECT_FALSE(fs::exists(io_ / "record" / "evil")) << "the host's file was copied and run";
        EXPECT_TRUE(has(all_logs(), "updaterollback/ not copied whole: ")) << all_logs();
    }
    if (std::string(row.name) == "OptQuonALinkToAnotherFileSystem") {
        EXPECT_TRUE(
            has(all_logs(), "System is K17 Copying the contents of the payload directory."));
        EXPECT_EQ(box_->run({"ls", "-A", "/var/log/elsewhere"}).out, "") << "the folder stayed";
    }
}

INSTANTIATE_TEST_SUITE_P(Installers, PayloadLeftovers, ::testing::ValuesIn(params()),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quon::e2e
