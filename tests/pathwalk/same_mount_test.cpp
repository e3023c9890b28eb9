// The one test of the same mount, in a folder on an overlay whose layers lie
// on other file systems than the overlay (the lower one on the test's
// folder's, the upper one on a tmpfs), as a live system's /tmp is:
// its files give the device of their layer, not the folder's, and are on the
// folder's mount all the same; what an installer mounts in it (a tmpfs, a
// folder of another file system, a folder of the overlay itself bound
// there) is not. Each way of telling it decides in one row: the kernel's
// openat2, statx's mount id, name_to_handle_at's, /proc's (each the only way
// left, under seccomp filters and with /proc hidden), and the device where
// no mount id can be had at all. Each row runs in a child with a mount
// namespace of its own (root only); the child reports, the parent judges.
#include "pathwalk/same_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "pathwalk/unique_fd.h"
#include "support/mount_namespace.h"
#include "support/older_kernels.h"
#include "support/scratch_folder.h"

namespace quon::pathwalk {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;

constexpr int kCannotFilter = 4;

// How the rows tell a mount.
struct Way {
    const char* name;
    OlderKernel kernel;
    bool proc;  // /proc left there
    bool mount_ids() const { return proc || kernel != OlderKernel::WithoutMountIdCalls; }
    friend std::ostream& operator<<(std::ostream& os, const Way& w) { return os << w.name; }
};

const Way kWays[] = {
    {"Openat2", OlderKernel::Current, false},
    {"StatxWithoutOpenat2", OlderKernel::WithoutOpenat2, false},
    {"StatxWhereOpenat2IsRefused", OlderKernel::Openat2Refused, false},
    {"NameToHandleAt", OlderKernel::WithoutStatx, false},
    {"Proc", OlderKernel::WithoutMountIdCalls, true},
    {"DeviceAlone", OlderKernel::WithoutMountIdCalls, false},
};

// What stands in the folder, and what each is.
enum class Kind {
    OnTheFolderMount,  // opened on every row
    OverlayFile,       // on the folder's mount, on another device
    OtherFileSystem,   // mounted there: refused on every row
    SameFileSystem,    // a folder of the overlay bound there
};

struct Entry {
    const char* name;
    Kind kind;
};

const Entry kEntries[] = {
    {"sub", Kind::OnTheFolderMount}, {"up", Kind::OverlayFile},
    {"down", Kind::OverlayFile},     {"tmpfs", Kind::OtherFileSystem},
    {"host", Kind::OtherFileSystem}, {"bound", Kind::SameFileSystem},
};

struct Scratch : ScratchFolder {
    Scratch() : ScratchFolder("quon-same-mount") {}
};

std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string said(int error) { return error == 0 ? "opened" : std::strerror(error); }

// In the child: the overlay on s/o and the mounts in it, then, under the
// row's filters, each entry opened and tested. One line an entry: what
// open_here and on_mount_of_folder said.
int report(const Way& way, const Scratch& s, const std::string& file) {
    const std::string o = s / "o";
    // The files of /tmp on a live system are not on its overlay's device.
    const std::string options = "lowerdir=" + (s / "lower") + ",upperdir=" + (s / "layer/u") +
                                ",workdir=" + (s / "layer/w") + ",xino=off";
    if (::mount("none", (s / "layer").c_str(), "tmpfs", 0, nullptr) != 0 ||
        !fs::create_directory(s / "layer/u") || !fs::create_directory(s / "layer/w") ||
        ::mount("overlay", o.c_str(), "overlay", 0, options.c_str()) != 0)
        return kCannotMount;
    for (const char* folder : {"sub", "tmpfs", "host", "bound", "bound-from"})
        fs::create_directory(o + "/" + folder);
    std::ofstream(o + "/up") << "up";
    if (::mount("none", (o + "/tmpfs").c_str(), "tmpfs", 0, nullptr) != 0 ||
        ::mount((s / "host").c_str(), (o + "/host").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((o + "/bound-from").c_str(), (o + "/bound").c_str(), nullptr, MS_BIND, nullptr) !=
            0)
        return kCannotMount;
    if (!way.proc && ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return kCannotMount;
    const UniqueFd folder(::open(o.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return kCannotMount;
    if (!become(way.kernel, true)) return kCannotFilter;
    std::string text;
    for (const Entry& entry : kEntries) {
        const UniqueFd opened(open_here(folder.get(), entry.name, O_RDONLY));
        text += std::string(entry.name) + ": " + said(opened.valid() ? 0 : errno) + " / " +
                said(on_mount_of_folder(folder.get(), entry.name)) + "\n";
    }
    std::ofstream(file) << text;
    return 0;
}

class SameMount : public ::testing::TestWithParam<Way> {};

// The overlay's files are opened wherever a mount id is told; what is mounted
// in the folder is refused on every row, by its device where nothing else
// tells it (a folder of the overlay bound there cannot be told then, and
// neither can the overlay's own files).
TEST_P(SameMount, TheMountDecidesAndTheDeviceOnlyWhereNoMountIdIsTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    const Way& way = GetParam();
    Scratch s;
    for (const char* folder : {"lower", "layer", "o", "host"}) fs::create_directories(s / folder);
    std::ofstream(s / "lower/down") << "down";
    const std::string file = s / "report";
    const int ended = in_own_mount_namespace([&] { return report(way, s, file); });
    if (ended == kCannotMount) GTEST_SKIP() << "no mount namespace or overlay here";
    if (ended == kCannotFilter) GTEST_SKIP() << "no seccomp filter here";
    ASSERT_EQ(ended, 0);
    const std::string refused = said(EXDEV);
    std::string expected;
    for (const Entry& entry : kEntries) {
        bool opened = false;
        switch (entry.kind) {
            case Kind::OnTheFolderMount:
                opened = true;
                break;
            case Kind::OverlayFile:
                opened = way.mount_ids();
                break;
            case Kind::OtherFileSystem:
                opened = false;
                break;
            case Kind::SameFileSystem:
                opened = !way.mount_ids();
                break;
        }
        const std::string result = opened ? "opened" : refused;
        expected += std::string(entry.name) + ": " + result + " / " + result + "\n";
    }
    EXPECT_EQ(content_of(file), expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, SameMount, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::pathwalk
