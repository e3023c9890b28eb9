// --extract into a path the user names, run as root in the sandbox: the links on
// the way are followed as mkdir -p follows them (the user chose the path, links
// of the user's own included), the folder itself is made fresh and is never a
// link, and every failure says on the console which path failed and why.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ExtractFolder : public SamplePackageRuns {};

// A user's home where ~/proj is the user's own link to ~/work: the package is
// unpacked behind the link, missing folders on the way are made there, and
// the link stays the link.
TEST_F(ExtractFolder, UsersOwnLinkOnTheWayIsFollowed) {
    shell(
        "mkdir -p /tmp/home/user/work && ln -s work /tmp/home/user/proj && "
        "chown -R nobody /tmp/home/user && chown -h nobody /tmp/home/user/proj");
    for (const std::string path : {"/tmp/home/user/proj/out", "/tmp/home/user/proj/new/deeper"}) {
        SCOPED_TRACE(path);
        Result r = run({"--extract", path});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "Successfully extracted to " + path + "\n");
    }
    for (const std::string behind : {"/tmp/home/user/work/out", "/tmp/home/user/work/new/deeper"}) {
        EXPECT_TRUE(inside(behind + "/package.xml").has_value()) << behind;
        EXPECT_TRUE(inside(behind + "/qsupdate").has_value()) << behind << ": l64/ came up";
    }
    EXPECT_EQ(box_->run({"readlink", "/tmp/home/user/proj"}).out, "work\n");
}

struct Failure {
    const char* name;
    std::string setup;    // run inside the sandbox first
    std::string folder;   // named after --extract
    std::string printed;  // the console holds this line
    friend std::ostream& operator<<(std::ostream& os, const Failure& f) { return os << f.name; }
};

class ExtractFailure : public ExtractFolder, public ::testing::WithParamInterface<Failure> {};

// The run ends with exit code 1 and the console names the path and the reason.
TEST_P(ExtractFailure, ConsoleSaysWhichPathFailedAndWhy) {
    const Failure& f = GetParam();
    shell(f.setup);
    Result r = run({"--extract", f.folder});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, f.printed + "\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Successfully extracted")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExtractFailure,
    ::testing::Values(
        Failure{"FileOnTheWay", "touch /tmp/file", "/tmp/file/out",
                "Unable to create/access the extraction path directory: /tmp/file: Not a "
                "directory"},
        Failure{"LinkThatLeadsNowhere", "ln -s /tmp/nowhere /tmp/dangling", "/tmp/dangling",
                "Unable to create/access the extraction path directory: /tmp/dangling: File "
                "exists"},
        Failure{"ReadOnlyFileSystem", "mkdir /tmp/ro && mount -t tmpfs -o ro tmpfs /tmp/ro",
                "/tmp/ro/out",
                "Unable to create/access the extraction path directory: /tmp/ro/out: Read-only "
                "file system"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file system with room for the folder and two more entries: the console names
// the folder, the member the extraction stopped at, and the reason.
TEST_F(ExtractFolder, FullFileSystemNamesTheFolderAndTheMember) {
    shell("mkdir /tmp/full && mount -t tmpfs -o nr_inodes=4 tmpfs /tmp/full");
    Result r = run({"--extract", "/tmp/full/out"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("Extraction of the package into /tmp/full/out failed at member "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(": No space left on device\n")) << r.out;
}

}  // namespace
}  // namespace quon::e2e
