// The tree walks of the extraction folder on trees of the shapes packages
// have, with the archive's own listing (bsdtar) as the oracle: the
// extraction, the copy of l64/, the execute bits and the removal. And the
// walks when the tree changes under them at a given step: this binary
// interposes the system calls the walks make (mkdirat, renameat2),
// so that a folder is moved away or replaced, or the run told to end, at
// exactly that call, every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/package_file.h"
#include "core/run_stop.h"
#include "core/testing_hooks.h"
#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "extractor/package_extractor.h"
#include "extractor/temp_folder.h"
#include "extractor_test_util.h"
#include "pathwalk/unique_fd.h"

namespace {

// What the interposed calls do before (or after) the system's own call: set
// by a test for the call it changes, empty otherwise.
struct Hooks {
    std::function<void(int, const char*)> after_mkdir;
    std::function<void(int, const char*)> before_rename;
};
Hooks hooks;

}  // namespace

extern "C" int mkdirat(int folder, const char* name, mode_t mode) noexcept {
    const int made = static_cast<int>(::syscall(SYS_mkdirat, folder, name, mode));
    const int error = errno;
    if (made == 0 && hooks.after_mkdir) hooks.after_mkdir(folder, name);
    errno = error;
    return made;
}

extern "C" int renameat2(int from, const char* old_name, int to, const char* new_name,
                         unsigned int flags) noexcept {
    if (hooks.before_rename) hooks.before_rename(to, new_name);
    return static_cast<int>(::syscall(SYS_renameat2, from, old_name, to, new_name, flags));
}

namespace quon {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;
using quon::pathwalk::UniqueFd;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Clears the hooks when a test is done with them, however it ends.
class HooksScope {
  public:
    HooksScope() = default;
    HooksScope(const HooksScope&) = delete;
    HooksScope& operator=(const HooksScope&) = delete;
    ~HooksScope() { hooks = Hooks{}; }
};

// The path of an opened folder.
std::string path_of_fd(int fd) {
    char target[PATH_MAX];
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// ---- trees of the shapes packages have ----

// Makes a file immutable, as root may, while the scope lasts.
class ImmutableScope {
  public:
    explicit ImmutableScope(std::string path) : path_(std::move(path)) {}
    ImmutableScope(const ImmutableScope&) = delete;
    ImmutableScope& operator=(const ImmutableScope&) = delete;
    ~ImmutableScope() { clear(); }
    bool set() const { return change(true); }
    void clear() const { change(false); }

  private:
    bool change(bool on) const {
        const UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        int flags = 0;
        if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    std::string path_;
};

struct TreeShape {
    const char* name;
    int depth;        // levels of folders below the shape's own folder
    int sub_folders;  // in each folder above the last level
    bool files;       // a file in every folder
    bool empty;       // an empty folder in every folder
};

// The modes the generated entries take in turn, by their level.
constexpr mode_t kFolderModes[] = {0775, 0755, 0700, 0777};
constexpr mode_t kFileModes[] = {0644, 0755, 0600, 0664};

// Makes the shape's folder `path` at `level`, and all below it. Each file
// holds its own path below `root`, so a copy shows where it came from.
void make_shape(const std::string& root, const std::string& rel, const TreeShape& shape,
                int level) {
    const std::string path = root + "/" + rel;
    fs::create_directories(path);
    if (shape.files) {
        const std::string file = rel + "/f" + std::to_string(level);
        write_file(root + "/" + file, file);
        ::chmod((root + "/" + file).c_str(), kFileModes[level % 4]);
    }
    if (shape.empty) {
        const std::string empty = path + "/e" + std::to_string(level);
        fs::create_directories(empty);
        ::chmod(empty.c_str(), kFolderModes[(level + 1) % 4]);
    }
    if (level < shape.depth) {
        for (int i = 0; i < shape.sub_folders; ++i)
            make_shape(root, rel + "/s" + std::to_string(i), shape, level + 1);
    }
    ::chmod(path.c_str(), kFolderModes[level % 4]);
}

// One entry of a tree: its kind ('d' or '-') and permission bits.
struct Listed {
    char kind = '?';
    mode_t mode = 0;
    bool operator==(const Listed&) const = default;
};
using Listing = std::map<std::string, Listed>;

std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << l.kind << std::oct << l.mode << std::dec;
}

mode_t mode_of_text(const std::string& bits) {
    mode_t mode = 0;
    for (std::size_t i = 1; i < 10 && i < bits.size(); ++i)
        if (bits[i] != '-') mode |= mode_t{1} << (9 - i);
    return mode;
}

// The archive's members as bsdtar lists them: "drwxr-xr-x ... name/".
Listing archive_listing(const std::string& package) {
    Listing listing;
    for (const std::string& line : lines_of(run({"bsdtar", "-tvf", package}).out)) {
        const std::size_t space = line.find(' ');
        const std::size_t last = line.rfind(' ');
        if (space == std::string::npos || last == std::string::npos) continue;
        std::string name = line.substr(last + 1);
        while (name.ends_with("/")) name.pop_back();
        listing[name] = Listed{line[0], mode_of_text(line.substr(0, space))};
    }
    return listing;
}

// The tree below `root` as it is (links not followed), and each file's content.
Listing tree_listing(const std::string& root, std::map<std::string, std::string>* contents) {
    Listing listing;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        const mode_t mode = file_mode(e.path());
        listing[rel] = Listed{e.is_directory() ? 'd' : '-', mode};
        if (contents != nullptr && e.is_regular_file()) (*contents)[rel] = read_file(e.path());
    }
    return listing;
}

const TreeShape kShapes[] = {
    {"TwoSubFoldersOfOneFolder", 2, 2, true, false},
    {"SeveralSubFoldersAtSeveralDepths", 3, 3, true, true},
    {"ASingleChain", 6, 1, true, false},
    {"EmptyFoldersOnly", 2, 2, false, true},
    {"NoSubFolders", 0, 0, true, true},
    {"WideAndShallow", 1, 8, true, false},
    {"SubFoldersWithoutFiles", 3, 2, false, false},
};

// Every shape, in l64/ and in payload/ at once, under a umask that takes
// every bit and under one that takes none: the extraction gives each member
// the archive's bits, the copy of l64/ gives each entry its source's, the
// execute bits add 0111 to every one of them, and the removal takes it all.
TEST(TreeWalks, EveryShapeIsExtractedCopiedMadeRunnableAndRemovedWhole) {
    for (const TreeShape& shape : kShapes) {
        for (const mode_t mask : {mode_t{077}, mode_t{0}}) {
            SCOPED_TRACE(std::string(shape.name) + " under umask " + std::to_string(mask));
            ScratchLogs logs;
            TempDir dir;
            const std::string tree = dir / "tree";
            fs::create_directories(tree);
            write_file(tree + "/Version.txt", "Version 1.0\n");
            make_shape(tree, "l64/t", shape, 0);
            make_shape(tree, "payload/t", shape, 0);
            const std::string package = dir / "package.zip";
            ASSERT_EQ(run({"zip", "-q", "-r", "-X", package, "."}, tree).status, 0);
            const Listing archived = archive_listing(package);
            ASSERT_TRUE(archived.contains("l64/t")) << "the set-up";
            bind_package_file(package);

            const UmaskScope umask(mask);
            const std::string out = dir / "out";
            ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
            std::string why;
            ASSERT_EQ(extract_package(out, &why), ExtractResult::Success) << why;
            std::map<std::string, std::string> contents;
            EXPECT_EQ(tree_listing(out, &contents), archived) << "the extraction";
            for (const auto& [rel, content] : contents) {
                if (rel != "Version.txt") {
                    EXPECT_EQ(content, rel);
                }
            }

            EXPECT_EQ(copy_up(out, "l64"), "");
            Listing copied = archived;
            for (const auto& [name, listed] : archived) {
                if (name.starts_with("l64/")) copied[name.substr(4)] = listed;
            }
            contents.clear();
            EXPECT_EQ(tree_listing(out, &contents), copied) << "the copy of l64/";
            for (const auto& [rel, content] : contents) {
                if (rel == "Version.txt") continue;
                const bool in_place = rel.starts_with("l64/") || rel.starts_with("payload/");
                EXPECT_EQ(content, in_place ? rel : "l64/" + rel);
            }

            EXPECT_FALSE(execute_bits_failed(out));
            Listing runnable = copied;
            for (auto& [name, listed] : runnable) listed.mode |= 0111;
            EXPECT_EQ(tree_listing(out, nullptr), runnable) << "the execute bits";
            EXPECT_EQ(file_mode(out), 0700u) << "the folder itself stays root's alone";

            const UniqueFd parent(open_folder_itself(dir.path()));
            RemovalLeft left;
            EXPECT_EQ(remove_entry_at(parent.get(), "out", &left), 0);
            EXPECT_TRUE(left.entries.empty());
            EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
            EXPECT_EQ(remove_entry_at(parent.get(), "tree"), 0);
        }
    }
}

// ---- the walk back up ----

// The copy of l64/ goes back up the copy checking that ".." is the folder it
// came down from: a folder of the copy moved away while the copy is in it
// ends that entry's copy, and nothing of it lands in the folder moved to.
TEST(TreeWalks, AFolderOfTheCopyMovedAwayTakesNothingMoreWhereItWent) {
    const HooksScope scope;
    ScratchLogs logs;
    TempDir dir, outside;
    for (const char* sibling : {"a", "b"}) {
        fs::create_directories(dir / "l64/t/" + sibling);
        write_file(dir / "l64/t/" + sibling + "/f", sibling);
        write_file(dir / "l64/t/" + sibling + "/trigger", "");
    }
    fs::create_directories(outside / "t");
    int moved = 0;
    hooks.before_rename = [&](int to, const char* name) {
        if (std::strcmp(name, "trigger") != 0 || moved++ > 0) return;
        const std::string folder = path_of_fd(to);
        const std::string leaf = fs::path(folder).filename();
        ASSERT_EQ(::rename(folder.c_str(), (outside / "t/" + leaf).c_str()), 0);
    };
    const std::string copy = copy_up(dir.path(), "l64");
    hooks = Hooks{};
    EXPECT_EQ(moved, 1);
    EXPECT_TRUE(copy.ends_with(std::strerror(ESTALE))) << copy;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "t"), fs::directory_iterator()), 1)
        << "the copy went on in the folder moved to";
}

// ---- what the removal cannot take ----

// What the run cannot remove (a file an installer made immutable, as root
// may) stays with the folders holding it; everything else goes, and what is
// left is named, by the removal and where the user looks.
TEST(TreeWalks, TheRemovalGoesOnPastWhatItCannotRemoveAndSaysWhatIsLeft) {
    ScratchLogs logs;
    TempDir dir;
    const std::string top = dir / "top";
    fs::create_directories(top + "/a/kept_in");
    fs::create_directories(top + "/a/empty");
    fs::create_directories(top + "/b/c");
    write_file(top + "/a/f", "f");
    write_file(top + "/b/c/g", "g");
    write_file(top + "/a/kept_in/kept", "kept");
    const std::string kept = top + "/a/kept_in/kept";
    const ImmutableScope immutable(kept);
    if (!immutable.set()) GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);

    const UniqueFd parent(open_folder_itself(dir.path()));
    RemovalLeft left;
    EXPECT_EQ(remove_entry_at(parent.get(), "top", &left), EPERM);
    EXPECT_EQ(left.entries,
              std::vector<std::string>{"top/a/kept_in/kept: Operation not permitted"});
    EXPECT_EQ(tree_listing(top, nullptr).size(), 3u) << "a, a/kept_in and a/kept_in/kept";
    EXPECT_EQ(read_file(kept), "kept");

    // The same said where the user looks.
    fs::create_directories(top + "/b/c");
    write_file(top + "/b/c/g", "g");
    CaptureStdout();
    delete_tmp_folder(top);
    const std::string printed = GetCapturedStdout();
    const std::string line = "The extraction folder " + top +
                             " could not be removed whole; left there: " + kept +
                             ": Operation not permitted";
    EXPECT_EQ(printed, line + "\n");
    EXPECT_TRUE(contains(logs.package_log(), line)) << logs.package_log();
    EXPECT_TRUE(contains(logs.debug_log(),
                         "delete_tmp_folder() - Failed to delete temp folder. Error type is: "
                         "PermissionDenied"));
    EXPECT_FALSE(fs::exists(top + "/b"));

    // Nothing there: nothing to say.
    immutable.clear();
    delete_tmp_folder(top);
    EXPECT_FALSE(fs::exists(top));
    CaptureStdout();
    delete_tmp_folder(top);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// The run's own folder, made where others may write: a folder found at its
// name that is not the one made is refused, and when it is the process's
// user's own and empty, as the one made is, it is not left behind.
TEST(TreeWalks, ARefusedOwnFolderIsNotLeftBehind) {
    const HooksScope scope;
    TempDir dir;
    hooks.after_mkdir = [&](int folder, const char* name) {
        if (!std::string(name).starts_with(".quon-extract-")) return;
        // Moved aside, and another put in its place, open to its group.
        const std::string made = path_of_fd(folder) + "/" + name;
        ASSERT_EQ(::rename(made.c_str(), (dir / "aside").c_str()), 0);
        ASSERT_EQ(::syscall(SYS_mkdirat, AT_FDCWD, made.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(made.c_str(), 0750), 0);
    };
    const UniqueFd folder(open_folder_itself(dir.path()));
    std::string name;
    FileId id;
    errno = 0;
    const UniqueFd work(make_private_folder(folder.get(), name, id));
    const int error = errno;
    hooks = Hooks{};
    EXPECT_FALSE(work.valid());
    EXPECT_EQ(error, EPERM);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << "the refused folder was left";
    EXPECT_TRUE(fs::exists(dir / "aside"));
}

// ---- a stop during the extraction ----

// A stop is seen at the next member, whatever it is: a folder or an empty
// file, which write no block. The run is told to end when the folder
// "stop-here" is made, in the middle of the members.
TEST(TreeWalks, AStopIsSeenAtTheNextMemberWhateverItIs) {
    struct Case {
        const char* name;
        const char* after;  // the members after the stop: folders or empty files
    };
    for (const Case& c : {Case{"Folders", "/"}, Case{"EmptyFiles", ""}}) {
        SCOPED_TRACE(c.name);
        const HooksScope scope;
        ScratchLogs logs;
        TempDir dir;
        const std::string tree = dir / "tree";
        fs::create_directories(tree + "/payload/stop-here");
        std::vector<std::string> args = {"zip", "-q", dir / "package.zip", "payload/",
                                         "payload/stop-here/"};
        for (int i = 0; i < 300; ++i) {
            const std::string name = "payload/m" + std::to_string(1000 + i);
            if (c.after[0] == '/') {
                fs::create_directories(tree + "/" + name);
            } else {
                write_file(tree + "/" + name, "");
            }
            args.push_back(name + c.after);
        }
        ASSERT_EQ(run(args, tree).status, 0);
        bind_package_file(dir / "package.zip");
        reset_run_ending_for_testing();
        hooks.after_mkdir = [](int, const char* name) {
            if (std::strcmp(name, "stop-here") == 0) note_run_ending();
        };
        const std::string out = dir / "out";
        ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
        std::string why;
        const ExtractResult result = extract_package(out, &why);
        hooks = Hooks{};
        reset_run_ending_for_testing();
        EXPECT_EQ(result, ExtractResult::FailToExtract);
        EXPECT_TRUE(contains(
            why, "at member payload/m1000" + std::string(c.after) + ": " + kExtractionStopped))
            << why;
        EXPECT_EQ(tree_listing(out, nullptr).size(), 2u) << "payload and payload/stop-here";
    }
}

}  // namespace
}  // namespace quon
