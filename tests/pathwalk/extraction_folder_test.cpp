// The module through which the run reaches into the extraction folder, on
// every kernel it meets (support/older_kernels.h): what an installer may
// leave there is read only as a regular file below the folder, through no
// link and across no mount, looked at before it is opened; a document is
// written beside its name and renamed over whatever stands there; and the
// folder, held by its descriptor, is the one reached whatever is mounted on
// it since. Each row runs in a child with a mount namespace of its own
// (root only) under the row's filters, /proc hidden from it unless /proc is
// the one way it has left, so that each way of telling a mount is the one
// that decides in some row; the child reports, the parent judges.
#include "pathwalk/extraction_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pathwalk/read_below.h"
#include "pathwalk/same_mount.h"
#include "pathwalk/unique_fd.h"
#include "pathwalk/write_document.h"
#include "support/mount_namespace.h"
#include "support/older_kernels.h"
#include "support/scratch_folder.h"

namespace quon::pathwalk {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;

constexpr int kCannotFilter = 4;
constexpr int kFailed = 6;

std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<none>";
}

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Scratch : ScratchFolder {
    Scratch() : ScratchFolder("quon-module") {}
};

// A block device no driver answers: an open of it fails (ENXIO), a write
// through it would reach no disk.
const dev_t kNoDisk = makedev(240, 250);

// The folder f (held), what stands in it, and what is outside: the file
// "outside" and the folders "host" and "host2", bound in it by the child.
void make_world(const Scratch& s) {
    for (const char* folder : {"f", "f/sub", "f/folder.xml", "f/mounted", "host", "host2"})
        fs::create_directories(s / folder);
    put(s / "outside", "kept");
    put(s / "host/x", "kept x");
    put(s / "f/doc.xml", "<doc/>");
    put(s / "f/sub/doc.xml", "<sub/>");
    put(s / "f/bound.xml", "under the mount");
    fs::create_symlink(s / "outside", s / "f/link.xml");
    fs::create_symlink("sub", s / "f/via");
    ASSERT_EQ(::mkfifo((s / "f/fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((s / "f/null.xml").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((s / "f/block.xml").c_str(), S_IFBLK | 0600, kNoDisk), 0);
}

// In the child: the row's kernel, then every step, one line each.
int report_steps(OlderKernel kernel, const Scratch& s, const std::string& report) {
    const std::string f = s / "f";
    // Same file system, other mounts: only a mount id, or the kernel's own
    // refusal, tells them.
    if (::mount((s / "outside").c_str(), (s / "f/bound.xml").c_str(), nullptr, MS_BIND, nullptr) !=
            0 ||
        ::mount((s / "host").c_str(), (s / "f/mounted").c_str(), nullptr, MS_BIND, nullptr) != 0)
        return kCannotMount;
    UniqueFd parent(::open((s / "").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    hold_extraction_folder(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), f,
                           parent.release());
    // An installer mounts a host folder on the folder's top.
    if (::mount((s / "host2").c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return kCannotMount;
    if (kernel != OlderKernel::WithoutMountIdCalls &&
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
        return kCannotMount;
    if (!become(kernel, true)) return kCannotFilter;

    std::string text;
    const int folder = extraction_folder();
    for (const char* name : {"doc.xml", "sub/doc.xml", "link.xml", "via/doc.xml", "../outside",
                             "sub/../doc.xml", "fifo.xml", "null.xml", "block.xml", "folder.xml",
                             "bound.xml", "mounted/x", "missing.xml"}) {
        struct stat st {};
        NotOpened why;
        const UniqueFd fd(open_file_below(folder, name, st, why));
        std::string read;
        if (fd.valid()) read_at_most(fd.get(), 100, read);
        text += std::string("read ") + name + ": " + (fd.valid() ? read : why.text()) + "\n";
    }
    // A reader left on the FIFO: a write through it would reach it. (The
    // folder's path leads into the folder mounted over it now.)
    const int reader = ::openat(folder, "fifo.xml", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0 || ::linkat(AT_FDCWD, (s / "outside").c_str(), folder, "hard.xml", 0) != 0)
        return kFailed;
    for (const char* name :
         {"hard.xml", "link.xml", "fifo.xml", "block.xml", "null.xml", "folder.xml", "bound.xml"}) {
        const std::string cause = write_document(folder, name, "<new/>");
        struct stat st {};
        const bool regular = ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISREG(st.st_mode) && st.st_nlink == 1;
        text += std::string("write ") + name + ": " + (cause.empty() ? "written" : cause) +
                (regular ? "" : ", not a lone regular file") + "\n";
    }
    char byte = 0;
    if (::read(reader, &byte, 1) == 1) text += "written into the FIFO\n";
    ::close(reader);
    // By its path, the held folder still, not what is mounted over it.
    text += "named write: " + write_document_named(f + "/update.xml", "<update/>") + "\n";
    struct stat st {};
    NotOpened why;
    const UniqueFd named(open_file_named(f + "/update.xml", st, why));
    std::string read;
    if (named.valid()) read_at_most(named.get(), 100, read);
    text += "named read: " + (named.valid() ? read : why.text()) + "\n";
    release_extraction_folder();
    put(report, text);
    return 0;
}

class ExtractionFolderModule : public ::testing::TestWithParam<OlderKernel> {};

TEST_P(ExtractionFolderModule, ReadsWritesAndReachesTheFolderOnlyAsTheRunsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts and device nodes need root";
    Scratch s;
    make_world(s);
    const std::string report = s / "report";
    const int ended = in_own_mount_namespace([&] { return report_steps(GetParam(), s, report); });
    if (ended == kCannotMount) GTEST_SKIP() << "no mount namespace here";
    if (ended == kCannotFilter) GTEST_SKIP() << "no seccomp filter here";
    ASSERT_EQ(ended, 0);
    const std::string busy = std::strerror(EBUSY);
    EXPECT_EQ(content_of(report),
              "read doc.xml: <doc/>\n"
              "read sub/doc.xml: <sub/>\n"
              "read link.xml: it is a symbolic link\n"
              "read via/doc.xml: a symbolic link is on the way to it\n"
              "read ../outside: it is outside the folder\n"
              "read sub/../doc.xml: it is outside the folder\n"
              "read fifo.xml: it is a FIFO\n"
              "read null.xml: it is a character device\n"
              "read block.xml: it is a block device\n"
              "read folder.xml: it is a folder\n"
              "read bound.xml: it is on another mount than the folder\n"
              "read mounted/x: it is on another mount than the folder\n"
              "read missing.xml: No such file or directory\n"
              "write hard.xml: written\n"
              "write link.xml: written\n"
              "write fifo.xml: written\n"
              "write block.xml: written\n"
              "write null.xml: written\n"
              "write folder.xml: " +
                  std::string(std::strerror(EISDIR)) +
                  ", not a lone regular file\n"
                  "write bound.xml: " +
                  busy +
                  "\n"
                  "named write: \n"
                  "named read: <update/>\n");
    // Outside, all is whole; nothing went into the folder mounted over it.
    EXPECT_EQ(content_of(s / "outside"), "kept");
    EXPECT_EQ(content_of(s / "host/x"), "kept x");
    EXPECT_TRUE(fs::is_empty(s / "host2"));
    EXPECT_EQ(content_of(s / "f/update.xml"), "<update/>");
}

INSTANTIATE_TEST_SUITE_P(Kernels, ExtractionFolderModule, ::testing::ValuesIn(kOlderKernels),
                         [](const auto& info) {
                             const std::string name = name_of(info.param);
                             return name.empty() ? std::string("Current") : name;
                         });

}  // namespace
}  // namespace quon::pathwalk

namespace quon::pathwalk {
namespace {

// The one bounded reader: no more than its limit, in blocks, and no block
// after the one its sink refused (a run that is ending, a full log).
TEST(BlockReader, ReadsNoMoreThanItsLimitAndStopsWhereItsSinkSays) {
    Scratch s;
    const std::string text(std::size_t{200} << 10, 'x');
    put(s / "big", text);
    const UniqueFd fd(::open((s / "big").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::string read;
    EXPECT_EQ(read_at_most(fd.get(), 70000, read), 0);
    EXPECT_EQ(read.size(), 70000u);
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    std::size_t blocks = 0;
    std::size_t bytes = 0;
    EXPECT_TRUE(for_each_file_block(fd.get(), text.size(), [&](const char*, std::size_t n) {
        bytes += n;
        return ++blocks < 2;
    }));
    EXPECT_EQ(blocks, 2u);
    EXPECT_EQ(bytes, std::size_t{128} << 10);
}

// With no folder held, a name is reached where it stands: a bare name in the
// working folder, a path in the folder that holds it.
TEST(NamedFiles, AreReachedWhereTheyStandWhenNoFolderIsHeld) {
    Scratch s;
    put(s / "doc.xml", "<a/>");
    release_extraction_folder();
    const UniqueFd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(here.valid());
    ASSERT_EQ(::chdir((s / ".").c_str()), 0);
    struct stat st {};
    NotOpened why;
    const UniqueFd bare(open_file_named("doc.xml", st, why));
    const UniqueFd full(open_file_named(s / "doc.xml", st, why));
    ASSERT_EQ(::fchdir(here.get()), 0);
    EXPECT_TRUE(bare.valid()) << why.text();
    EXPECT_TRUE(full.valid()) << why.text();
}

}  // namespace
}  // namespace quon::pathwalk

namespace quon::pathwalk {
namespace {

// Which paths name something below the held folder: the folder's own path
// followed by nothing or a slash, never a longer name that begins alike, a
// folder above it or any other absolute path; a relative path is taken in
// the folder (or the working folder while none is held). A folder held
// without a path (the working folder of a debug build) has no absolute path
// below it.
TEST(BelowExtractionFolder, OnlyThePathsBelowTheHeldFolderAreReachedThroughIt) {
    Scratch s;
    const std::string f = s / "abc";
    fs::create_directories(f);
    const std::string above = fs::path(f).parent_path();
    enum class Through { Held, Working, None };
    enum class Holding { Named, Unnamed, Nothing };
    struct Case {
        const char* name;
        Holding holding;
        std::string path;
        Through through;
        std::string relative;
    };
    const Case cases[] = {
        {"AName", Holding::Named, "doc.xml", Through::Held, "doc.xml"},
        {"TheFolderItself", Holding::Named, f, Through::Held, "."},
        {"TheFolderWithASlash", Holding::Named, f + "/", Through::Held, "."},
        {"AnEntry", Holding::Named, f + "/doc.xml", Through::Held, "doc.xml"},
        {"ADeeperEntryAfterTwoSlashes", Holding::Named, f + "//sub/doc.xml", Through::Held,
         "sub/doc.xml"},
        {"ALongerNameThatBeginsAlike", Holding::Named, f + "d", Through::None, f + "d"},
        {"AnEntryOfALongerName", Holding::Named, f + "d/doc.xml", Through::None, f + "d/doc.xml"},
        {"TheFolderAbove", Holding::Named, above, Through::None, above},
        {"ASiblingOfTheSameLength", Holding::Named, above + "/xyz/doc.xml", Through::None,
         above + "/xyz/doc.xml"},
        {"AShorterPath", Holding::Named, "/tmp", Through::None, "/tmp"},
        {"TheRoot", Holding::Named, "/", Through::None, "/"},
        {"ElsewhereOnTheHost", Holding::Named, "/etc/passwd", Through::None, "/etc/passwd"},
        {"NoPathAtAll", Holding::Named, "", Through::Held, ""},
        {"AbsoluteWhileTheHeldFolderHasNoPath", Holding::Unnamed, f + "/doc.xml", Through::None,
         f + "/doc.xml"},
        {"ANameWhileTheHeldFolderHasNoPath", Holding::Unnamed, "doc.xml", Through::Held, "doc.xml"},
        {"ANameWhileNoneIsHeld", Holding::Nothing, "doc.xml", Through::Working, "doc.xml"},
        {"AbsoluteWhileNoneIsHeld", Holding::Nothing, f + "/doc.xml", Through::None,
         f + "/doc.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        release_extraction_folder();
        if (c.holding != Holding::Nothing)
            hold_extraction_folder(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                   c.holding == Holding::Named ? f : std::string());
        const int held = extraction_folder();
        ASSERT_EQ(held >= 0, c.holding != Holding::Nothing);
        std::string relative = "unset";
        const int at = below_extraction_folder(c.path, relative);
        const Through through = at == -1                ? Through::None
                                : at == AT_FDCWD        ? Through::Working
                                : at == held && at >= 0 ? Through::Held
                                                        : Through::None;
        EXPECT_EQ(static_cast<int>(through), static_cast<int>(c.through)) << at;
        EXPECT_EQ(relative, c.relative);
    }
    release_extraction_folder();
}

}  // namespace
}  // namespace quon::pathwalk
