// A document that could not be written whole leaves what stood at its name
// as it was and nothing of the attempt beside it, and says where it failed:
// on a full file system, on one that reports the failed write only at the
// close (eio-fs, as NFS does), and where the name cannot take it. Each row
// mounts in a child with a mount namespace of its own (root only); the child
// reports, the parent judges.
#include "pathwalk/write_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pathwalk/unique_fd.h"
#include "support/eio_fs.h"
#include "support/mount_namespace.h"

namespace quon::pathwalk {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;

std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<none>";
}

const char* stage_name(WriteFailure failed) {
    switch (failed) {
        case WriteFailure::None:
            return "none";
        case WriteFailure::Making:
            return "making";
        case WriteFailure::Writing:
            return "writing";
    }
    return "?";
}

TEST(WriteDocument, AFailedWriteLeavesTheNameAsItWasAndNothingBesideIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    enum class Where { FullTmpfs, FailingClose, FolderAtTheName };
    struct Case {
        const char* name;
        Where where;
        int error;
        WriteFailure failed;
    };
    const Case cases[] = {
        {"AFullFileSystem", Where::FullTmpfs, ENOSPC, WriteFailure::Writing},
        {"AFileSystemThatFailsAtTheClose", Where::FailingClose, EIO, WriteFailure::Writing},
        {"AFolderAtTheName", Where::FolderAtTheName, EISDIR, WriteFailure::Making},
    };
    // Beyond what the full file system takes.
    const std::string text(std::size_t{256} << 10, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char name[] = "/tmp/quon-write-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        const std::string scratch = name;
        const std::string folder = scratch + "/folder";
        const std::string backing = scratch + "/backing";
        const std::string control = scratch + "/failing";
        const std::string report = scratch + "/report";
        fs::create_directories(folder);
        fs::create_directories(backing);
        const int ended = in_own_mount_namespace([&] {
            bool mounted = true;
            if (c.where == Where::FullTmpfs)
                mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
            if (c.where == Where::FailingClose)
                mounted = mount_eio_fs(QUON_EIO_FS, "--closes-only", backing, folder, control);
            if (!mounted) return kCannotMount;
            const std::string target = folder + "/doc.xml";
            if (c.where == Where::FolderAtTheName) {
                fs::create_directories(target);
            } else {
                std::ofstream(target, std::ios::binary) << "earlier";
            }
            std::ofstream(control) << "";
            const UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            WriteFailure failed = WriteFailure::None;
            const std::string cause = write_document(at.get(), "doc.xml", text, 0666, &failed);
            fs::remove(control);
            std::string entries;
            for (const auto& entry : fs::directory_iterator(folder)) {
                entries += ' ';
                entries += entry.path().filename().string();
            }
            std::ofstream(report) << cause << "\n"
                                  << stage_name(failed) << "\n"
                                  << (fs::is_directory(target) ? "<folder>" : content_of(target))
                                  << "\n"
                                  << entries;
            if (c.where == Where::FailingClose) unmount_eio_fs(folder);
            return 0;
        });
        if (ended == kCannotMount) {
            fs::remove_all(scratch);
            GTEST_SKIP() << "no mount namespace or FUSE here";
        }
        EXPECT_EQ(ended, 0);
        const std::string kept = c.where == Where::FolderAtTheName ? "<folder>" : "earlier";
        EXPECT_EQ(content_of(report), std::string(std::strerror(c.error)) + "\n" +
                                          stage_name(c.failed) + "\n" + kept + "\n doc.xml");
        fs::remove_all(scratch);
    }
}

}  // namespace
}  // namespace quon::pathwalk
