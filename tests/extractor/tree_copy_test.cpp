// The one copy of a tree inside the extraction folder, on the shapes packages
// have and on what an installer may leave in the tree or on the copy's way:
// a link to a folder, a file mounted on a file, a folder mounted, the copied
// folder itself a mount point. The cases with mounts run in a child with a
// mount namespace of its own (root only), on this kernel and again where
// openat2 is missing (ENOSYS) or refused (EPERM), and where the mount ids are
// not told either (openat2, statx and name_to_handle_at answer ENOSYS).
#include "extractor/tree_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "extractor_test_util.h"
#include "pathwalk/unique_fd.h"
#include "support/mount_namespace.h"
#include "support/older_kernels.h"

namespace quon {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;
using pathwalk::UniqueFd;

using Tree = std::map<std::string, std::string>;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// copy_entry of `name` from the folder `from` into the folder `to`.
std::string copy_tree(const std::string& from, const std::string& to, const std::string& name) {
    const UniqueFd source(open_folder_itself(from));
    const UniqueFd target(open_folder_itself(to));
    return copy_entry(source.get(), target.get(), name, from + "/" + name, to + "/" + name, "test");
}

// Several sub-folders, empty folders, files at every level: the tree comes
// whole, merged into what is there (files of the same name replaced, others
// kept), each with its mode but no set-ID or sticky bit.
TEST(TreeCopy, CopiesTheShapesPackagesHave) {
    TempDir dir;
    make_tree(dir / "from/tree", {{"top.bin", "top"},
                                  {"empty/", ""},
                                  {"a/one.bin", "one"},
                                  {"a/empty/", ""},
                                  {"a/b/two.bin", "two"},
                                  {"a/b/c/three.bin", "three"},
                                  {"d/four.bin", "four"}});
    ::chmod((dir / "from/tree/top.bin").c_str(), 04750);
    ::chmod((dir / "from/tree/a/b").c_str(), 02750);
    make_tree(dir / "to/tree",
              {{"top.bin", "old top, longer than the new one"}, {"a/kept.bin", "kept"}});
    Tree expected = snapshot(dir / "from/tree");
    expected["a/kept.bin"] = "file:kept";

    EXPECT_EQ(copy_tree(dir / "from", dir / "to", "tree"), "");

    EXPECT_EQ(snapshot(dir / "to/tree"), expected);
    EXPECT_EQ(mode_of(dir / "to/tree/top.bin"), 0750u);
    EXPECT_EQ(mode_of(dir / "to/tree/a/b"), 0750u);
    EXPECT_EQ(mode_of(dir / "to/tree/a/b/c/three.bin"), mode_of(dir / "from/tree/a/b/c/three.bin"));
    EXPECT_EQ(snapshot(dir / "from/tree").size(), expected.size() - 1) << "a copy, not a move";
}

enum class Shape {
    SourceLinkToAFolder,       // from/tree/sub: a link to the host's folder
    TargetLinkToAFolder,       // to/tree/sub: a link to the host's folder, on the copy's way
    SourceFileMountedOnAFile,  // the host's file bound on from/tree/sub/f
    TargetFileMountedOnAFile,  // and on to/tree/sub/f
    SourceFolderMounted,       // the host's folder bound on from/tree/sub
    TargetFolderMounted,       // and on to/tree/sub
    TheFolderItselfMounted,    // on from/tree, which correct_dir_structure copies up
};

struct Case {
    const char* name;
    Shape shape;
    const char* named;  // the path the problem names, below the scratch folder
    const char* said;   // and what it says
};

const Case kCases[] = {
    {"SourceLinkToAFolder", Shape::SourceLinkToAFolder, "from/tree/sub", "it is a symbolic link"},
    {"TargetLinkToAFolder", Shape::TargetLinkToAFolder, "to/tree/sub", "it is a symbolic link"},
    {"SourceFileMountedOnAFile", Shape::SourceFileMountedOnAFile, "from/tree/sub/f",
     "Invalid cross-device link"},
    {"TargetFileMountedOnAFile", Shape::TargetFileMountedOnAFile, "to/tree/sub/f",
     "Invalid cross-device link"},
    {"SourceFolderMounted", Shape::SourceFolderMounted, "from/tree/sub",
     "Invalid cross-device link"},
    {"TargetFolderMounted", Shape::TargetFolderMounted, "to/tree/sub", "Invalid cross-device link"},
    {"TheFolderItselfMounted", Shape::TheFolderItselfMounted, "from/tree",
     "Invalid cross-device link"},
};

using Param = OnKernel<Case>;

constexpr int kCannotFilter = 4;

class TreeCopyOverLeftovers : public ::testing::TestWithParam<Param> {};

// The copy names what stands there and what it is, goes on with the rest,
// and neither reads from nor writes into anything of the host's.
TEST_P(TreeCopyOverLeftovers, NamesItAndTouchesNothingOfTheHost) {
    const Param& p = GetParam();
    const bool mounts =
        p.c.shape != Shape::SourceLinkToAFolder && p.c.shape != Shape::TargetLinkToAFolder;
    if (mounts && ::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    TempDir dir;
    const std::string host = dir / "host";
    const std::string host_file = dir / "hostfile";
    fill_mounted_folder(host);
    write_file(host + "/f", "kept f");
    write_file(host_file, "kept file");
    make_tree(dir / "from/tree", {{"sub/f", "new f"}, {"sub/x", "new x"}, {"other", "new other"}});
    make_tree(dir / "to/tree", {{"sub/f", "old f"}});
    const Tree host_before = snapshot(host);
    std::string point;
    switch (p.c.shape) {
        case Shape::SourceLinkToAFolder:
            fs::remove_all(dir / "from/tree/sub");
            fs::create_directory_symlink(host, dir / "from/tree/sub");
            break;
        case Shape::TargetLinkToAFolder:
            fs::remove_all(dir / "to/tree/sub");
            fs::create_directory_symlink(host, dir / "to/tree/sub");
            break;
        case Shape::SourceFileMountedOnAFile:
            point = dir / "from/tree/sub/f";
            break;
        case Shape::TargetFileMountedOnAFile:
            point = dir / "to/tree/sub/f";
            break;
        case Shape::SourceFolderMounted:
            point = dir / "from/tree/sub";
            break;
        case Shape::TargetFolderMounted:
            point = dir / "to/tree/sub";
            break;
        case Shape::TheFolderItselfMounted:
            point = dir / "from/tree";
            break;
    }
    const bool file = p.c.shape == Shape::SourceFileMountedOnAFile ||
                      p.c.shape == Shape::TargetFileMountedOnAFile;
    const std::string report = dir / "report";
    const int ended = in_own_mount_namespace([&] {
        if (!point.empty() && ::mount((file ? host_file : host).c_str(), point.c_str(), nullptr,
                                      MS_BIND, nullptr) != 0)
            return kCannotMount;
        if (!become(p.kernel)) return kCannotFilter;
        if (p.c.shape == Shape::TheFolderItselfMounted) {
            const UniqueFd from(open_folder_itself(dir / "from"));
            write_file(report, correct_dir_structure(from.get(), dir / "from", "tree"));
        } else {
            write_file(report, copy_tree(dir / "from", dir / "to", "tree"));
        }
        return 0;
    });
    if (ended == kCannotMount) GTEST_SKIP() << "no mount namespace here";
    if (ended == kCannotFilter) GTEST_SKIP() << "no seccomp filter here";
    ASSERT_EQ(ended, 0);

    EXPECT_EQ(read_file(report), dir / p.c.named + ": " + p.c.said);
    EXPECT_EQ(snapshot(host), host_before) << "the host's folder changed";
    EXPECT_EQ(read_file(host_file), "kept file");
    // Nothing of the host's came into the folder.
    for (const auto& [path, what] : snapshot(dir / "to"))
        EXPECT_EQ(what.find("kept"), std::string::npos) << path << " " << what;
    for (const auto& [path, what] : snapshot(dir / "from"))
        EXPECT_EQ(what.find("kept"), std::string::npos) << path << " " << what;
    if (p.c.shape != Shape::TheFolderItselfMounted) {
        // The rest of the tree came.
        EXPECT_EQ(read_file(dir / "to/tree/other"), "new other");
    }
}

INSTANTIATE_TEST_SUITE_P(Leftovers, TreeCopyOverLeftovers,
                         ::testing::ValuesIn(on_every_kernel(kCases)),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quon
