// The removal of a folder in which something is mounted, as an installer that
// mounts in its working folder and does not unmount leaves it: the mounted
// file system is not the run's to empty. Nor is it the run's to fill: the
// copy of updaterollback/ into that folder, made after the installers ran,
// copies neither into nor from a folder mounted there. Each case runs in a
// child process with a mount namespace of its own (root only), whose mounts
// go with it; the child reports what the walk said and what is still there,
// through the mounts, and the parent judges it. The removal's cases run
// again on a kernel that lacks openat2, as older ones do, and where a filter
// refuses it (a seccomp filter gives ENOSYS, or EPERM), and on kernels without
// statx's mount id or name_to_handle_at as well (support/older_kernels.h).
// The run's own folder is removed through the descriptors it holds: a mount
// put on it, or on the folder that holds it, changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

// What stands where: "dir", or "file:" and the content (snapshot()).
using Tree = std::map<std::string, std::string>;

enum class Where { Inside, OnTheTop, OnTheHeldTop, OnTheHeldParent };
enum class What { BindOfAFolderOfTheSameFileSystem, Tmpfs, FileBoundOnAFile };

struct Case {
    const char* name;
    What what;
    Where where;
};

const Case kCases[] = {
    {"BindOfAFolderOfTheSameFileSystem", What::BindOfAFolderOfTheSameFileSystem, Where::Inside},
    {"Tmpfs", What::Tmpfs, Where::Inside},
    {"FileBoundOnAFile", What::FileBoundOnAFile, Where::Inside},
    {"TmpfsOnTheTopItself", What::Tmpfs, Where::OnTheTop},
    {"HeldFolderWithAFolderBoundOnItsTop", What::BindOfAFolderOfTheSameFileSystem,
     Where::OnTheHeldTop},
    {"HeldFolderWithATmpfsOnItsParent", What::Tmpfs, Where::OnTheHeldParent},
};

using Param = OnKernel<Case>;

// The child's exit codes besides 0 and in_own_mount_namespace's.
constexpr int kCannotFilter = 4;
constexpr int kFailed = 6;

// The run's folder, with the mount point deep in it so that the folders
// holding it and the entries beside them are seen: top/f, top/a/g,
// top/a/b/h, top/a/b/m/ (where a folder is mounted), top/a/b/file (where a
// file is), top/c/d/e.
void make_top(const std::string& top) {
    make_tree(top, {{"f", "f"},
                    {"a/g", "g"},
                    {"a/b/h", "h"},
                    {"a/b/m/", ""},
                    {"a/b/file", "file"},
                    {"c/d/e", "e"}});
}

// What the mounted file system holds (fill_mounted_folder).
const Tree kMounted = {{"x", "file:kept x"}, {"y", "dir"}, {"y/z", "file:kept z"}};

// In the child: mounts as the case says, removes "top" and writes the report
// (the removal's result, what it left, and what is there) to `report`.
int remove_over_mount(const Param& p, const std::string& dir, const std::string& report) {
    // The run's folder held, as it is from its making: "top" in "p".
    const bool held = p.c.where == Where::OnTheHeldTop || p.c.where == Where::OnTheHeldParent;
    const std::string above = held ? dir + "/p" : dir;
    const std::string top = above + "/top";
    const pathwalk::UniqueFd parent(open_folder_itself(above));
    const pathwalk::UniqueFd held_top(held ? open_folder_itself(top) : -1);
    if (!parent.valid() || (held && !held_top.valid())) return kFailed;
    const std::string point = p.c.where == Where::OnTheHeldParent  ? above
                              : p.c.where != Where::Inside         ? top
                              : p.c.what == What::FileBoundOnAFile ? top + "/a/b/file"
                                                                   : top + "/a/b/m";
    switch (p.c.what) {
        case What::BindOfAFolderOfTheSameFileSystem:
            if (::mount((dir + "/host").c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return kCannotMount;
            break;
        case What::Tmpfs:
            if (::mount("none", point.c_str(), "tmpfs", 0, nullptr) != 0) return kCannotMount;
            if (p.c.where != Where::OnTheHeldParent) fill_mounted_folder(point);
            break;
        case What::FileBoundOnAFile:
            if (::mount((dir + "/hostfile").c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return kCannotMount;
            break;
    }
    if (!become(p.kernel)) return kCannotFilter;
    RemovalLeft left;
    const int removed = held ? remove_held_folder(parent.get(), "top", held_top.get(), &left)
                             : remove_entry_at(parent.get(), "top", &left);
    std::string text = "returned " + std::to_string(removed) + "\n";
    for (const auto& entry : left.entries) text += "left " + entry + "\n";
    if (fs::exists(top))
        for (const auto& [path, what] : snapshot(top)) text += path + " " + what + "\n";
    write_file(report, text);
    return 0;
}

class RemovalOverMounts : public ::testing::TestWithParam<Param> {};

// The mounted file system all there afterwards, through its mount point,
// which is named as left, a busy mount point; the folders holding it stay,
// everything else goes. A mount on the top itself keeps all of the top.
TEST_P(RemovalOverMounts, LeavesTheMountedFileSystemWholeAndNamesItsMountPoint) {
    const Param& p = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    TempDir dir;
    const bool held = p.c.where == Where::OnTheHeldTop || p.c.where == Where::OnTheHeldParent;
    const std::string top = held ? dir / "p/top" : dir / "top";
    make_top(top);
    fill_mounted_folder(dir / "host");
    write_file(dir / "hostfile", "kept file");
    const std::string report = dir / "report";

    const int ended =
        in_own_mount_namespace([&] { return remove_over_mount(p, dir.path(), report); });
    if (ended == kCannotMount) GTEST_SKIP() << "no mount namespace here";
    if (ended == kCannotFilter) GTEST_SKIP() << "no seccomp filter here";
    ASSERT_EQ(ended, 0);

    std::string expected;
    const auto stays = [&](const Tree& tree, const std::string& below) {
        for (const auto& [path, what] : tree) expected += below + path + " " + what + "\n";
    };
    const std::string busy = ": Device or resource busy";
    if (p.c.where == Where::OnTheHeldParent) {
        // Removed whole, from under the mount.
        expected = "returned 0\n";
    } else if (p.c.where == Where::OnTheHeldTop) {
        // All below it removed; the top alone stays, named, what is mounted
        // on it seen through its path.
        expected = "returned " + std::to_string(EBUSY) + "\nleft top" + busy + "\n";
        stays(kMounted, "");
    } else if (p.c.where == Where::OnTheTop) {
        expected = "returned " + std::to_string(EBUSY) + "\nleft top" + busy + "\n";
        stays(kMounted, "");
    } else if (p.c.what == What::FileBoundOnAFile) {
        expected = "returned " + std::to_string(EBUSY) + "\nleft top/a/b/file" + busy + "\n";
        stays({{"a", "dir"}, {"a/b", "dir"}, {"a/b/file", "file:kept file"}}, "");
    } else {
        expected = "returned " + std::to_string(EBUSY) + "\nleft top/a/b/m" + busy + "\n";
        stays({{"a", "dir"}, {"a/b", "dir"}, {"a/b/m", "dir"}}, "");
        stays(kMounted, "a/b/m/");
    }
    EXPECT_EQ(read_file(report), expected);
    // The bound folder and file, seen where they are, not through the mount.
    EXPECT_EQ(snapshot(dir / "host"), kMounted);
    EXPECT_EQ(read_file(dir / "hostfile"), "kept file");
    // Nothing below a mount on the top was touched either.
    if (p.c.where == Where::OnTheTop) {
        EXPECT_EQ(snapshot(dir / "top").size(), 10u);
    }
    // Once the mounts are gone: the held folder emptied beneath the one on
    // its top, or gone with the one on its parent.
    if (p.c.where == Where::OnTheHeldTop) {
        EXPECT_TRUE(snapshot(top).empty());
    }
    if (p.c.where == Where::OnTheHeldParent) {
        EXPECT_FALSE(fs::exists(top));
    }
}

// The copy of updaterollback/ into the extraction folder, where an installer
// left a folder of the same file system bound on "d", which the copy would
// merge into, or on "updaterollback/s", which it would copy from: that
// folder is a problem, named, and nothing is copied into or out of it.
TEST(CopyOverMounts, CopiesNeitherIntoNorFromAFolderMountedThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    struct Case {
        const char* point;  // below the extraction folder
        const char* named;  // in the problem, below it
    };
    for (const Case& c : {Case{"d", "d"}, Case{"updaterollback/s", "updaterollback/s"}}) {
        SCOPED_TRACE(c.point);
        TempDir dir;
        const std::string folder = dir / "folder";
        make_tree(folder, {{"updaterollback/d/x", "new x"},
                           {"updaterollback/d/sub/w", "new w"},
                           {"updaterollback/s/", ""},
                           {"d/", ""}});
        fill_mounted_folder(dir / "host");
        const std::string report = dir / "report";
        const int ended = in_own_mount_namespace([&] {
            if (::mount((dir / "host").c_str(), (folder + "/" + c.point).c_str(), nullptr, MS_BIND,
                        nullptr) != 0)
                return kCannotMount;
            write_file(report, copy_up(folder, "updaterollback"));
            return 0;
        });
        if (ended == kCannotMount) GTEST_SKIP() << "no mount namespace here";
        ASSERT_EQ(ended, 0);
        EXPECT_EQ(read_file(report), folder + "/" + c.named + ": Invalid cross-device link");
        EXPECT_EQ(snapshot(dir / "host"), kMounted);
        EXPECT_FALSE(fs::exists(folder + "/s/x")) << "copied from the mount";
    }
}

INSTANTIATE_TEST_SUITE_P(Mounts, RemovalOverMounts, ::testing::ValuesIn(on_every_kernel(kCases)),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quon
