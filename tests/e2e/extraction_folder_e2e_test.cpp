// The sample package with installers that leave, in the extraction folder,
// what the run must not write through or be led out of the folder by: a hard
// link to a file elsewhere, a block device node or a FIFO a process it left
// behind reads, standing at a document the run writes afterwards; a host
// folder bound on the folder's top; a folder of the same file system bound
// in it. The run reaches the folder only through the descriptor it opened
// when it made it: the documents replace what stands at their names, nothing
// is written into or removed from what is outside, and the run ends as the
// sample package does without the leftover. The runs that tell mounts apart
// take place as on older kernels as well: without openat2, statx's mount id
// or name_to_handle_at (all ENOSYS), and where a filter refuses openat2
// (EPERM).
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

// The sample package's exit code: an update that needs a reboot, run without -r.
constexpr int kUpdatedRebootRequired = 2;

// A folder of the host on the extraction folder's file system, and its file.
const std::string kHost = "/tmp/x";
const std::string kHostFile = "/tmp/x/file1";
const std::string kKept = "precious\n";

// `text` with `from` replaced by `to`; `from` must occur.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class LeftInTheFolder : public SamplePackageRuns {
  protected:
    // The sample package whose inventory and update installers begin with
    // the lines given.
    void build(const std::string& inventory_begins, const std::string& update_begins) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        for (const auto& [installer, begins] :
             {std::pair{"l64/qsinv", inventory_begins}, {"l64/qsupdate", update_begins}}) {
            if (begins.empty()) continue;
            const fs::path file = dir / installer;
            write_file(file, replaced(*read_file(file), "#!/bin/sh\n",
                                      "#!/bin/sh\n{ " + begins + "\n} || exit 9\n"));
        }
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        shell("mkdir -p " + kHost + " && printf 'precious\\n' >" + kHostFile);
    }

    // What the host folder holds, one name a line.
    std::string host_listing() { return box_->run({"ls", "-A", kHost}).out; }
};

// ---- What stands at a document's name ----

enum class Leftover { HardLink, BlockDevice, FifoWithAReader };

struct DocumentRow {
    const char* name;
    const char* document;
    bool by_update;  // left by the update installer (else by the inventory's)
    Leftover leftover;
    friend std::ostream& operator<<(std::ostream& os, const DocumentRow& r) { return os << r.name; }
};

const DocumentRow kDocumentRows[] = {
    {"UpdateXmlHardLink", "update.xml", true, Leftover::HardLink},
    {"UpdateXmlBlockDevice", "update.xml", true, Leftover::BlockDevice},
    {"UpdateXmlFifoWithAReader", "update.xml", true, Leftover::FifoWithAReader},
    {"InvXmlHardLink", "inv.xml", false, Leftover::HardLink},
    {"InvXmlBlockDevice", "inv.xml", false, Leftover::BlockDevice},
    {"InvXmlFifoWithAReader", "inv.xml", false, Leftover::FifoWithAReader},
    {"VxInvXmlHardLink", "vx_inv.xml", false, Leftover::HardLink},
    {"VxInvXmlBlockDevice", "vx_inv.xml", false, Leftover::BlockDevice},
    {"VxInvXmlFifoWithAReader", "vx_inv.xml", false, Leftover::FifoWithAReader},
    {"ValidationXmlHardLink", "validation.xml", false, Leftover::HardLink},
    {"ValidationXmlBlockDevice", "validation.xml", false, Leftover::BlockDevice},
    {"ValidationXmlFifoWithAReader", "validation.xml", false, Leftover::FifoWithAReader},
};

// The shell lines that leave it. The FIFO's reader holds it open (read and
// write, so that its open never waits) and reads nothing: whatever is written
// into the FIFO stays there to be seen. Its number is left in /tmp/x/holder.
// The block device is one no driver answers (major 240, local use).
std::string leaving(const DocumentRow& row) {
    const std::string name = row.document;
    switch (row.leftover) {
        case Leftover::HardLink:
            return "rm -f " + name + " && ln " + kHostFile + " " + name;
        case Leftover::BlockDevice:
            return "rm -f " + name + " && mknod " + name + " b 240 250";
        case Leftover::FifoWithAReader:
            return "rm -f " + name + " && mkfifo " + name + " && { sh -c 'exec 3<>" + name +
                   " && echo $$ >/tmp/x/holder.new && mv /tmp/x/holder.new /tmp/x/holder && exec "
                   "sleep 100000' </dev/null >/dev/null 2>&1 & } && "
                   "while [ ! -s /tmp/x/holder ]; do :; done";
    }
    return "";
}

class DocumentsLeftAt : public LeftInTheFolder,
                        public ::testing::WithParamInterface<DocumentRow> {};

TEST_P(DocumentsLeftAt, AreReplacedAndTheFileOutsideIsWhole) {
    const DocumentRow& row = GetParam();
    build(row.by_update ? "" : leaving(row), row.by_update ? leaving(row) : "");
    const Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, kUpdatedRebootRequired) << r.out << r.err;
    EXPECT_EQ(left_behind(), "");
    EXPECT_EQ(inside(kHostFile), kKept);
    // Each document was written whole, as the sample package's always are.
    const std::string support = logs().support_log.value_or("");
    EXPECT_EQ(support.find("could not be written"), std::string::npos) << support;
    if (row.leftover == Leftover::FifoWithAReader) {
        // What is in the FIFO, through the reader that still holds it open.
        const Result in_fifo =
            box_->run({"sh", "-c",
                       "dd if=/proc/$(cat /tmp/x/holder)/fd/3 iflag=nonblock bs=65536 count=1 "
                       "2>/dev/null; kill $(cat /tmp/x/holder)"});
        EXPECT_EQ(in_fifo.out, "") << "written into the FIFO";
    }
}

INSTANTIATE_TEST_SUITE_P(Installers, DocumentsLeftAt, ::testing::ValuesIn(kDocumentRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Mounts, on this kernel and on older ones ----

enum class Mounted {
    Nothing,                     // the sample package as it is
    FolderLeftInIt,              // the update installer binds /tmp/x on m and leaves it
    HostOnItsTopByTheUpdate,     // the update installer binds /tmp/x on the folder itself
    HostOnItsTopByTheInventory,  // the inventory installer does, before the payload is placed
};

struct MountRow {
    std::string name;
    Mounted mounted;
    const char* kernel;  // older_kernel's row
    friend std::ostream& operator<<(std::ostream& os, const MountRow& r) { return os << r.name; }
};

std::vector<MountRow> mount_rows() {
    std::vector<MountRow> rows;
    const std::pair<const char*, Mounted> cases[] = {
        {"Nothing", Mounted::Nothing},
        {"AFolderOfTheSameFileSystemLeftBoundInIt", Mounted::FolderLeftInIt},
        {"AHostFolderBoundOnItsTopByTheUpdate", Mounted::HostOnItsTopByTheUpdate},
        {"AHostFolderBoundOnItsTopByTheInventory", Mounted::HostOnItsTopByTheInventory}};
    for (const char* kernel :
         {"Current", "WithoutOpenat2StatxAndNameToHandleAt", "Openat2Refused"}) {
        for (const auto& [name, mounted] : cases)
            rows.push_back(
                {std::string(name) +
                     (std::string(kernel) == "Current" ? "" : "On" + std::string(kernel)),
                 mounted, kernel});
    }
    return rows;
}

class MountedByAnInstaller : public LeftInTheFolder,
                             public ::testing::WithParamInterface<MountRow> {};

TEST_P(MountedByAnInstaller, NothingOutsideIsWrittenOrRemovedAndTheMountIsNamedAsLeft) {
    const MountRow& row = GetParam();
    const std::string on_top = "mount --bind " + kHost + " \"$PWD\"";
    build(row.mounted == Mounted::HostOnItsTopByTheInventory ? on_top : "",
          row.mounted == Mounted::HostOnItsTopByTheUpdate ? on_top
          : row.mounted == Mounted::FolderLeftInIt ? "mkdir -p m && mount --bind " + kHost + " m"
                                                   : "");
    const Result r = box_->run({QUON_OLDER_KERNEL, row.kernel, kPackage, "-q"});
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, kUpdatedRebootRequired)
        << r.out << r.err << logs().support_log.value_or("");

    // The host folder holds what it held, nothing more, nothing less.
    EXPECT_EQ(host_listing(), "file1\n");
    EXPECT_EQ(inside(kHostFile), kKept);
    std::smatch said;
    const std::regex left(
        "The extraction folder (/\\S+) could not be removed whole; left there: \\1(/m)?: Device "
        "or resource busy\n");
    const bool named = std::regex_search(r.out, said, left);
    if (row.mounted == Mounted::Nothing) {
        EXPECT_FALSE(named) << r.out;
        EXPECT_EQ(left_behind(), "");
        return;
    }
    ASSERT_TRUE(named) << r.out;
    EXPECT_EQ(said[2].matched, row.mounted == Mounted::FolderLeftInIt) << said.str(0);
    // Seen through the mount, the folder is the host's; beneath it, the
    // folder was emptied.
    const std::string folder = said[1];
    EXPECT_EQ(box_->run({"ls", "-A", folder}).out,
              row.mounted == Mounted::FolderLeftInIt ? "m\n" : "file1\n");
}

INSTANTIATE_TEST_SUITE_P(Installers, MountedByAnInstaller, ::testing::ValuesIn(mount_rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quon::e2e

namespace quon::e2e {
namespace {

// The update installer mounts a tmpfs over /tmp, which holds the extraction
// folder, and leaves it there: the run still removes its folder, beneath the
// mount, through what it holds open, and says nothing is left.
TEST_F(LeftInTheFolder, AMountOverTmpKeepsNothingFromBeingRemoved) {
    build("", "mount -t tmpfs none /tmp");
    const Result r = run({"-q"});
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, kUpdatedRebootRequired) << r.out << r.err;
    EXPECT_EQ(r.out.find("could not be removed"), std::string::npos) << r.out;
    // Beneath the mount, once it is gone: no folder, the host's file whole.
    shell("umount /tmp");
    EXPECT_EQ(left_behind(), "");
    EXPECT_EQ(inside(kHostFile), kKept);
}

}  // namespace
}  // namespace quon::e2e
