// --extract into a path the user names, run as root in the sandbox: the links on
// the way are followed as mkdir -p follows them (the user chose the path, links
// of the user's own included), the folder itself is made fresh and is never a
// link, and every failure says on the console which path failed and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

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

// A package with a folder 70 levels deep in l64/, which the copy of l64/
// brings up too, and a path in payload/ longer than any path the system
// takes (4096 bytes): both come out whole, with the execute bits, and the
// run leaves nothing of its own behind, whether it extracts into a folder
// named or into its own extraction folder for an update.
class DeepPackage : public ExtractFolder {
  protected:
    void SetUp() override {
        ExtractFolder::SetUp();
        std::string deep = "l64/deep";
        for (int i = 0; i < kLevels; ++i) deep += "/d";
        std::string long_path = "payload/long";
        for (int i = 0; i < 21; ++i) long_path += "/" + std::string(200, 'x');
        const fs::path plain = work_ / "plain.bin";
        fs::copy_file(io_ / kPackageFile, plain);
        add_member_as_named(plain, work_ / "deep.bin", deep + "/leaf", "deep leaf");
        add_member_as_named(work_ / "deep.bin", io_ / kPackageFile, long_path + "/leaf",
                            "long leaf");
    }

    std::string output_of(const std::string& command) {
        return box_->run({"sh", "-c", command}).out;
    }

    static constexpr int kLevels = 70;
};

class DeepPackageExtracted : public DeepPackage,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(DeepPackageExtracted, WholeWithNothingLeftHidden) {
    const std::string folder = GetParam();
    Result r = run({"--extract", folder});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Successfully extracted to " + folder + "\n");
    EXPECT_EQ(output_of("ls -A " + folder + " | grep -c '^.quon-extract-'"), "0\n");
    std::string deep_leaf = folder + "/deep";
    for (int i = 0; i < kLevels; ++i) deep_leaf += "/d";
    deep_leaf += "/leaf";
    EXPECT_EQ(output_of("cat " + deep_leaf), "deep leaf");
    // The leaf in l64/, its copy, and the one deeper than 4096 bytes.
    EXPECT_EQ(output_of("find " + folder + " -name leaf -type f | wc -l"), "3\n");
    EXPECT_EQ(output_of("find " + folder + " \\( -type f -o -type d \\) ! -perm -0111"), "");
}

INSTANTIATE_TEST_SUITE_P(Folders, DeepPackageExtracted, ::testing::Values("/tmp/out", "/mnt/out"),
                         [](const auto& info) {
                             return std::string(info.param == "/tmp/out" ? "OnTmpfs" : "OnDisk");
                         });

// An update unpacks it into its own extraction folder, which is gone at the end.
TEST_F(DeepPackage, UpdateRemovesItsExtractionFolder) {
    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(output_of("find /tmp /opt -mindepth 1 -maxdepth 2 -regextype posix-extended -regex "
                        "'.*/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}' "
                        "2>/dev/null"),
              "");
    const RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    EXPECT_FALSE(contains(*l.support_log, "Failed to set permissions")) << *l.support_log;
}

// The sample package as `bsdtar --format zip` packs it: its first member is
// "./", the folder packed (0777 here), and every other name begins with "./".
// --extract gives what the package tools/make-package packs gives, the
// folder's mode included, and a silent update ends as the sample package's.
class BsdtarPackage : public ExtractFolder {
  protected:
    void SetUp() override {
        ExtractFolder::SetUp();
        fs::copy_file(io_ / kPackageFile, io_ / "plain.BIN");
        tree_ = work_ / "tree";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", tree_,
                 fs::copy_options::recursive);
        fs::permissions(tree_, fs::perms::all);
        pack();
    }

    // The package file from the tree as it is now.
    void pack() {
        const fs::path archive = work_ / "bsdtar.zip";
        fs::remove(archive);
        Result packed = run_host(
            {"bsdtar", "--format", "zip", "-cf", archive.string(), "-C", tree_.string(), "."});
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        Result listed = run_host({"bsdtar", "-tf", archive.string()});
        ASSERT_TRUE(listed.out.starts_with("./\n./")) << listed.out;
        write_file(io_ / kPackageFile,
                   read_file(QUON_RUNNER_EXE).value() + read_file(archive).value());
        fs::permissions(io_ / kPackageFile, fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
    }

    std::string output_of(const std::string& command) {
        return box_->run({"sh", "-c", command}).out;
    }

    fs::path tree_;  // what is packed
};

TEST_F(BsdtarPackage, ExtractGivesWhatThePlainPackageGives) {
    Result r = run({"--extract", "/tmp/out"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Successfully extracted to /tmp/out\n");
    Result plain = box_->run({"/mnt/plain.BIN", "--extract", "/tmp/ref"});
    ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
    const std::string listing = " && find . -printf '%y %m %s %p\\n' | sort";
    const std::string ours = output_of("cd /tmp/out" + listing);
    EXPECT_EQ(ours, output_of("cd /tmp/ref" + listing));
    EXPECT_TRUE(contains(ours, " ./qsupdate\n")) << ours;
    EXPECT_FALSE(contains(ours, "d 777 ")) << "the folder packed gave its mode: " << ours;
}

// The installer notes the mode of its working folder, the update's
// extraction folder: not the one the folder packed had.
TEST_F(BsdtarPackage, SilentUpdateEndsAsTheSamplePackages) {
    const fs::path installer = tree_ / "l64" / "qsupdate";
    std::string script = read_file(installer).value();
    script.insert(script.find('\n') + 1, "stat -c %a . >/mnt/record/folder-mode\n");
    write_file(installer, script);
    pack();
    fs::create_directories(io_ / "record");
    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Execution completed successfully.")) << r.out;
    const std::string mode = read_file(io_ / "record" / "folder-mode").value_or("none");
    EXPECT_NE(mode, "none") << "the installer did not run";
    EXPECT_NE(mode, "777\n") << "the folder packed gave its mode";
}

// The sample package with a folder of l64/ that holds two sub-folders, each
// with a file or empty, as vendors ship them: --extract places it whole,
// l64/'s folders brought up beside their sources, on tmpfs and on disk; and
// a silent update ends as the sample package's does (exit code 2), its
// extraction folder gone.
struct SiblingShape {
    const char* name;
    std::vector<std::string> members;  // added to the sample package; "/" ends a folder
    friend std::ostream& operator<<(std::ostream& os, const SiblingShape& s) {
        return os << s.name;
    }
};

class SiblingFolders : public ExtractFolder, public ::testing::WithParamInterface<SiblingShape> {
  protected:
    void SetUp() override {
        ExtractFolder::SetUp();
        fs::path from = work_ / "from.bin";
        fs::copy_file(io_ / kPackageFile, from);
        for (std::size_t i = 0; i < GetParam().members.size(); ++i) {
            const std::string& member = GetParam().members[i];
            const fs::path to = work_ / ("with-" + std::to_string(i) + ".bin");
            add_member_as_named(from, to, member, member.ends_with("/") ? "" : member);
            from = to;
        }
        fs::copy_file(from, io_ / kPackageFile, fs::copy_options::overwrite_existing);
    }

    std::string output_of(const std::string& command) {
        return box_->run({"sh", "-c", command}).out;
    }
};

TEST_P(SiblingFolders, ExtractPlacesThemWholeOnTmpfsAndOnDisk) {
    for (const std::string folder : {"/tmp/out", "/mnt/out"}) {
        SCOPED_TRACE(folder);
        Result r = run({"--extract", folder});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "Successfully extracted to " + folder + "\n");
        // Each folder and file of l64/t, and its copy at t, with the execute bits.
        std::vector<std::string> lines;
        for (const std::string& member : GetParam().members) {
            std::string name = member;
            while (name.ends_with("/")) name.pop_back();
            lines.push_back((member.ends_with("/") ? "d " : "f ") + name.substr(4));
        }
        lines.push_back("d t/a");
        lines.push_back("d t/b");
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        std::string expected;
        for (const auto& line : lines) expected += line + "\n";
        const std::string listing = " && find t -mindepth 1 -perm -0111 -printf '%y %p\\n' | sort";
        EXPECT_EQ(output_of("cd " + folder + listing), expected) << "the copy of l64/t";
        EXPECT_EQ(output_of("cd " + folder + "/l64" + listing), expected) << "l64/t as extracted";
        for (const std::string& member : GetParam().members) {
            if (member.ends_with("/")) continue;
            EXPECT_EQ(inside(folder + "/" + member.substr(4)), member);
        }
        EXPECT_EQ(output_of("ls -A " + folder + " | grep -c '^.quon-extract-'"), "0\n");
    }
}

TEST_P(SiblingFolders, SilentUpdateEndsAsTheSamplePackages) {
    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Execution completed successfully.")) << r.out;
    EXPECT_FALSE(contains(r.out, "Stale file handle")) << r.out;
    EXPECT_EQ(output_of("find /tmp /opt -mindepth 1 -maxdepth 2 -regextype posix-extended -regex "
                        "'.*/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}' "
                        "2>/dev/null"),
              "");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SiblingFolders,
    ::testing::Values(SiblingShape{"TwoSubFoldersWithAFileEach", {"l64/t/a/f", "l64/t/b/f"}},
                      SiblingShape{"TwoEmptySubFolders", {"l64/t/a/", "l64/t/b/"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
