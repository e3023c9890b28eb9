// The removal of a folder in which something is mounted, as an installer that
// mounts in its working folder and does not unmount leaves it: the mounted
// file system is not the run's to empty. Each case runs in a child process
// with a mount namespace of its own (root only), whose mounts go with it; the
// child reports what the removal said and what is still there, through the
// mounts, and the parent judges it. The same cases run again on a kernel
// that lacks openat2, as older ones do (a seccomp filter answers ENOSYS).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "extractor/inside_folder.h"
#include "extractor_test_util.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;

// What stands where: "dir", or "file:" and the content (snapshot()).
using Tree = std::map<std::string, std::string>;

enum class Where { Inside, OnTheTop };
enum class What { BindOfAFolderOfTheSameFileSystem, Tmpfs, FileBoundOnAFile };
enum class Kernel { Current, WithoutOpenat2 };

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
};

struct Param {
    Case c;
    Kernel kernel;
    std::string name() const {
        return std::string(c.name) + (kernel == Kernel::WithoutOpenat2 ? "WithoutOpenat2" : "");
    }
    friend std::ostream& operator<<(std::ostream& os, const Param& p) { return os << p.name(); }
};

std::vector<Param> params() {
    std::vector<Param> all;
    for (const Kernel kernel : {Kernel::Current, Kernel::WithoutOpenat2})
        for (const Case& c : kCases) all.push_back({c, kernel});
    return all;
}

// The child's exit codes besides 0.
constexpr int kCannotMount = 3;
constexpr int kCannotFilter = 4;
constexpr int kFailed = 5;

// The run's folder, with the mount point deep in it so that the folders
// holding it and the entries beside them are seen: top/f, top/a/g,
// top/a/b/h, top/a/b/m/ (where a folder is mounted), top/a/b/file (where a
// file is), top/c/d/e.
void make_top(const std::string& top) {
    fs::create_directories(top + "/a/b/m");
    fs::create_directories(top + "/c/d");
    write_file(top + "/f", "f");
    write_file(top + "/a/g", "g");
    write_file(top + "/a/b/h", "h");
    write_file(top + "/a/b/file", "file");
    write_file(top + "/c/d/e", "e");
}

// What the mounted file system holds.
void fill(const std::string& folder) {
    fs::create_directories(folder + "/y");
    write_file(folder + "/x", "kept x");
    write_file(folder + "/y/z", "kept z");
}

const Tree kMounted = {{"x", "file:kept x"}, {"y", "dir"}, {"y/z", "file:kept z"}};

// Makes openat2 answer ENOSYS in this process from now on.
bool drop_openat2() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In the child: mounts as the case says, removes "top" and writes the report
// (the removal's result, what it left, and what is there) to `report`.
int remove_over_mount(const Param& p, const std::string& dir, const std::string& report) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return kCannotMount;
    const std::string top = dir + "/top";
    const std::string point = p.c.where == Where::OnTheTop ? top
                              : p.c.what == What::FileBoundOnAFile ? top + "/a/b/file"
                                                                   : top + "/a/b/m";
    switch (p.c.what) {
        case What::BindOfAFolderOfTheSameFileSystem:
            if (::mount((dir + "/host").c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return kCannotMount;
            break;
        case What::Tmpfs:
            if (::mount("none", point.c_str(), "tmpfs", 0, nullptr) != 0) return kCannotMount;
            fill(point);
            break;
        case What::FileBoundOnAFile:
            if (::mount((dir + "/hostfile").c_str(), point.c_str(), nullptr, MS_BIND, nullptr) !=
                0)
                return kCannotMount;
            break;
    }
    if (p.kernel == Kernel::WithoutOpenat2 && !drop_openat2()) return kCannotFilter;
    const pathwalk::UniqueFd parent(open_folder_itself(dir));
    if (!parent.valid()) return kFailed;
    RemovalLeft left;
    const int removed = remove_entry_at(parent.get(), "top", &left);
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
    make_top(dir / "top");
    fill(dir / "host");
    write_file(dir / "hostfile", "kept file");
    const std::string report = dir / "report";

    const pid_t child = fork_flushed();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(remove_over_mount(p, dir.path(), report));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "no mount namespace here";
    if (WEXITSTATUS(status) == kCannotFilter) GTEST_SKIP() << "no seccomp filter here";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::string expected;
    const auto stays = [&](const Tree& tree, const std::string& below) {
        for (const auto& [path, what] : tree) expected += below + path + " " + what + "\n";
    };
    const std::string busy = ": Device or resource busy";
    if (p.c.where == Where::OnTheTop) {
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
}

INSTANTIATE_TEST_SUITE_P(Mounts, RemovalOverMounts, ::testing::ValuesIn(params()),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quon
