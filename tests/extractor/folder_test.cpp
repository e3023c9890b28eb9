// The directory helpers, the temporary extraction folder and the folder layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <utility>

#include "extractor/dir_helpers.h"
#include "extractor/file_listing.h"
#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "extractor/temp_folder.h"
#include "extractor_test_util.h"
#include "pathwalk/unique_fd.h"
#include "support/mount_namespace.h"
#include "support/text_order.h"

namespace quon {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;
using quon::pathwalk::UniqueFd;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// ---- create_dir_secure ----

TEST(CreateDirSecureTest, CreatesMissingParentsWithTheTableModes) {
    UmaskScope mask(022);
    TempDir dir;
    const std::pair<std::uint8_t, mode_t> table[] = {{0, 0700}, {1, 01755}, {2, 0755}};
    for (const auto& [index, mode] : table) {
        const std::string leaf =
            dir / std::string("p").append(std::to_string(index)).append("/q/leaf");
        EXPECT_TRUE(create_dir_secure(leaf, index));
        EXPECT_EQ(file_mode(leaf), mode) << int(index);
        EXPECT_EQ(file_mode(dir / std::string("p").append(std::to_string(index))), 0755u);
        EXPECT_EQ(file_mode(dir / std::string("p").append(std::to_string(index)).append("/q")),
                  0755u);
    }
}

TEST(CreateDirSecureTest, ExistingPathsAndLinks) {
    TempDir dir;
    fs::create_directories(dir / "plain");
    ::chmod((dir / "plain").c_str(), 0751);
    write_file(dir / "file", "x");
    fs::create_directory_symlink(dir / "plain", dir / "link_dir");
    fs::create_symlink(dir / "file", dir / "link_file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    struct Case {
        std::string path;
        bool result;
        std::string printed;
    };
    const Case cases[] = {
        {dir / "plain", true, ""},
        {dir / "file", false, "File already exists: " + (dir / "file") + "\n"},
        {dir / "link_dir", false,
         "Security risk; directory is a symbolic link: " + (dir / "link_dir") + "\n"},
        {dir / "link_file", false, "File already exists: " + (dir / "link_file") + "\n"},
        {dir / "dangling", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CaptureStdout();
        EXPECT_EQ(create_dir_secure(c.path, DirMode::ExtractCommand), c.result);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
    }
    EXPECT_EQ(file_mode(dir / "plain"), 0751u);
    EXPECT_FALSE(exists(dir / "nowhere"));
}

// The folders on the way are walked one at a time: a symbolic link among them
// is followed only when root alone could have made or replaced it, and
// nothing is made behind any other. The last component may be such a link
// only for a log folder; the folders the program makes for itself elsewhere
// are never links. A folder all may write, not sticky, holds nothing of the
// program's: a log folder linked from there is refused with that folder.
TEST(CreateDirSecureTest, LinksOnTheWayFollowTheRootOnlyRule) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders owners";
    constexpr uid_t kOtherUser = 65534;
    UmaskScope mask(022);
    TempDir dir;
    // Root's folders searchable by all, as /var/log is.
    const auto folder = [&](const std::string& name, mode_t mode) {
        fs::create_directories(dir / name);
        ASSERT_EQ(::chown((dir / name).c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
    };
    const auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
        fs::create_symlink(dir / target, dir / name);
        ASSERT_EQ(::lchown((dir / name).c_str(), owner, owner), 0);
    };
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    folder("real", 0755);    // where root's links lead
    folder("behind", 0755);  // where the refused links lead: stays empty
    folder("safe", 0755);    // only root may write
    folder("sticky", 01777);
    folder("open", 0777);   // all may write, not sticky
    folder("users", 0755);  // where another user's links lead for a path the user named
    write_file(dir / "file", "x");
    link("real", "safe/root", 0);
    link("behind", "safe/user", kOtherUser);
    link("file", "safe/root_to_file", 0);
    link("behind/nothing", "safe/root_dangling", 0);
    link("real", "sticky/root", 0);
    link("behind", "sticky/user", kOtherUser);
    link("behind", "open/root", 0);
    link("users", "safe/named", kOtherUser);
    link("users", "open/named", kOtherUser);

    enum Printed { Nothing, FileExists, SecurityRisk };
    struct Case {
        const char* name;
        std::string path;
        DirMode mode;
        bool result;
        int error;
        Printed printed;
        std::vector<std::pair<std::string, mode_t>> made;  // folders made, with their modes
    };
    const Case cases[] = {
        {"parent: root's link in a folder only root writes",
         "safe/root/p1/leaf",
         DirMode::LogDirectory,
         true,
         0,
         Nothing,
         {{"real/p1", 0755}, {"real/p1/leaf", 0755}}},
        {"parent: root's link, extraction folder",
         "safe/root/p2/leaf",
         DirMode::ExtractionFolder,
         true,
         0,
         Nothing,
         {{"real/p2", 0755}, {"real/p2/leaf", 0700}}},
        {"parent: root's link in a sticky folder of root's",
         "sticky/root/p3",
         DirMode::ExtractCommand,
         true,
         0,
         Nothing,
         {{"real/p3", 01755}}},
        {"parent: another user's link",
         "safe/user/p4/leaf",
         DirMode::LogDirectory,
         false,
         ELOOP,
         Nothing,
         {}},
        {"parent: another user's link in a sticky folder",
         "sticky/user/p5",
         DirMode::LogDirectory,
         false,
         ELOOP,
         Nothing,
         {}},
        {"parent: root's link in a folder all may write",
         "open/root/p6",
         DirMode::LogDirectory,
         false,
         ELOOP,
         Nothing,
         {}},
        // The extract command's folder is a path the user named: the links
        // on the way are followed as mkdir -p follows them.
        {"parent: another user's link, extract command folder",
         "safe/named/p8/leaf",
         DirMode::ExtractCommand,
         true,
         0,
         Nothing,
         {{"users/p8", 0755}, {"users/p8/leaf", 01755}}},
        {"parent: another user's link in a folder all may write, extract command folder",
         "open/named/p9",
         DirMode::ExtractCommand,
         true,
         0,
         Nothing,
         {{"users/p9", 01755}}},
        {"leaf: another user's link, extract command folder",
         "safe/named",
         DirMode::ExtractCommand,
         false,
         ELOOP,
         SecurityRisk,
         {}},
        {"leaf: root's link, log folder", "safe/root", DirMode::LogDirectory, true, 0, Nothing, {}},
        {"leaf: root's link with a trailing slash, log folder",
         "safe/root/",
         DirMode::LogDirectory,
         true,
         0,
         Nothing,
         {}},
        {"leaf: root's link, extraction folder",
         "safe/root",
         DirMode::ExtractionFolder,
         false,
         ELOOP,
         SecurityRisk,
         {}},
        {"leaf: root's link, extract command folder",
         "safe/root",
         DirMode::ExtractCommand,
         false,
         ELOOP,
         SecurityRisk,
         {}},
        {"leaf: root's link named with a trailing slash",
         "safe/root/",
         DirMode::ExtractCommand,
         false,
         ELOOP,
         SecurityRisk,
         {}},
        {"leaf: another user's link, log folder",
         "safe/user",
         DirMode::LogDirectory,
         false,
         ELOOP,
         SecurityRisk,
         {}},
        {"leaf: root's link in a folder all may write, log folder",
         "open/root",
         DirMode::LogDirectory,
         false,
         EPERM,
         Nothing,
         {}},
        {"leaf: root's link to a file, log folder",
         "safe/root_to_file",
         DirMode::LogDirectory,
         false,
         EEXIST,
         FileExists,
         {}},
        {"leaf: root's link that leads nowhere",
         "safe/root_dangling",
         DirMode::LogDirectory,
         false,
         EEXIST,
         Nothing,
         {}},
        {"leaf: an existing file", "file", DirMode::LogDirectory, false, EEXIST, FileExists, {}},
        {"a file on the way", "file/p7", DirMode::LogDirectory, false, ENOTDIR, Nothing, {}},
        {"a file on the way, extract command folder",
         "file/p10",
         DirMode::ExtractCommand,
         false,
         ENOTDIR,
         Nothing,
         {}},
        {"missing parents",
         "fresh/a/leaf",
         DirMode::ExtractionFolder,
         true,
         0,
         Nothing,
         {{"fresh", 0755}, {"fresh/a", 0755}, {"fresh/a/leaf", 0700}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.path;
        CaptureStdout();
        errno = 0;
        const bool result = create_dir_secure(path, c.mode);
        const int error = errno;
        const std::string printed = GetCapturedStdout();
        EXPECT_EQ(result, c.result);
        if (!c.result) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        const std::string expected[] = {
            "", "File already exists: " + path + "\n",
            "Security risk; directory is a symbolic link: " + path + "\n"};
        EXPECT_EQ(printed, expected[c.printed]);
        for (const auto& [made, mode] : c.made) {
            struct stat st {};
            ASSERT_EQ(::lstat((dir / made).c_str(), &st), 0) << made;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
            EXPECT_EQ(st.st_mode & 07777, mode) << made;
        }
        EXPECT_TRUE(fs::is_empty(dir / "behind")) << "nothing is made behind a refused link";
    }
    EXPECT_EQ(file_mode(dir / "real"), 0755u);
}

// A failure names the path that failed and the reason: the system's, the
// walk's refusal of a link on the way, or the refusal message printed.
TEST(CreateDirSecureTest, FailuresSayWhichPathFailedAndWhy) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "planted");
    const bool root = ::geteuid() == 0;
    // Another user's link; without root, every link is one to the walk.
    if (root) {
        ASSERT_EQ(::lchown((dir / "planted").c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string path;
        DirMode mode;
        std::string reason;
        bool printed;
        bool refused;
    };
    const Case cases[] = {
        {dir / "file/below", DirMode::LogDirectory, dir / "file" + ": Not a directory", false,
         false},
        {dir / "file/below", DirMode::ExtractCommand, dir / "file" + ": Not a directory", false,
         false},
        {dir / "file", DirMode::ExtractCommand, "File already exists: " + (dir / "file"), true,
         false},
        {dir / "dangling", DirMode::ExtractCommand, dir / "dangling" + ": File exists", false,
         false},
        {dir / "dangling/below", DirMode::ExtractCommand,
         dir / "dangling" + ": No such file or directory", false, false},
        {"/proc/quon-no-such-folder/below", DirMode::ExtractionFolder,
         "/proc/quon-no-such-folder: No such file or directory", false, false},
        {"/proc/quon-no-such-folder/below", DirMode::ExtractCommand,
         "/proc/quon-no-such-folder: No such file or directory", false, false},
        {dir / "planted/below", DirMode::LogDirectory,
         dir / "planted" +
             " is a symbolic link that a user other than root could have made or replaced",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " mode " + std::to_string(static_cast<int>(c.mode)));
        DirFailure failure;
        CaptureStdout();
        EXPECT_FALSE(create_dir_secure(c.path, c.mode, &failure));
        const std::string printed = GetCapturedStdout();
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_EQ(failure.printed, c.printed);
        EXPECT_EQ(failure.refused, c.refused);
        EXPECT_EQ(printed, c.printed ? c.reason + "\n" : "");
    }
    EXPECT_FALSE(exists(dir / "real/below"));
    // The user's own path is followed through the same link.
    DirFailure failure;
    EXPECT_TRUE(create_dir_secure(dir / "planted/below", DirMode::ExtractCommand, &failure))
        << failure.reason;
    EXPECT_TRUE(fs::is_directory(dir / "real/below"));
}

// ---- is_dir_empty, list_files_below ----

TEST(DirectoryListingTest, EmptinessAndRecursiveListing) {
    TempDir dir;
    const auto empty = [](const std::string& path) {
        return is_dir_empty(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).get());
    };
    EXPECT_FALSE(empty(dir / "missing"));
    fs::create_directories(dir / "a/b/c");
    EXPECT_TRUE(empty(dir / "a/b/c"));
    EXPECT_FALSE(empty(dir / "a"));
    write_file(dir / "a/1", "");
    EXPECT_FALSE(empty(dir / "a/1")) << "a file is no folder to list";
    write_file(dir / "a/b/2", "");
    write_file(dir / "a/b/c/3", "");
    fs::create_directory_symlink(dir / "a", dir / "a/b/loop");  // listed, never followed
    std::vector<std::string> files{"already"};
    const UniqueFd a(open_folder_itself(dir / "a"));
    EXPECT_EQ(list_files_below(a.get(), "payload/", files), 0);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"already", "payload/1", "payload/b/2",
                                               "payload/b/c/3", "payload/b/loop"}));
    EXPECT_EQ(list_files_below(-1, "", files), EBADF);
}

// A sub-folder the listing cannot go into (one it may not open, one with
// something mounted on it) makes the list incomplete: said with its cause,
// while the rest is still listed. Each runs in a child with a mount
// namespace of its own (root only); the child ends with the listing's
// result, plus 100 when the rest was not listed as it is.
TEST(DirectoryListingTest, AFolderThatCannotBeEnteredMakesTheListingFail) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts and another user need root";
    struct Case {
        const char* name;
        bool mounted;  // else a folder that the listing's user may not open
        int error;
    };
    const Case cases[] = {
        {"AFolderItMayNotOpen", false, EACCES},
        {"AFolderWithSomethingMountedOnIt", true, EXDEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "a/inner");
        fs::create_directories(dir / "host");
        write_file(dir / "a/1", "");
        write_file(dir / "a/inner/2", "");
        write_file(dir / "host/3", "");
        const int ended = in_own_mount_namespace([&] {
            if (c.mounted && ::mount((dir / "host").c_str(), (dir / "a/inner").c_str(), nullptr,
                                     MS_BIND, nullptr) != 0)
                return kCannotMount;
            const UniqueFd a(open_folder_itself(dir / "a"));
            if (!c.mounted) {
                ::chmod((dir / "a/inner").c_str(), 0);
                // Another user's: the search bit of a/ still lets it look at
                // the entries, but not into inner/.
                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                    return kCannotMount;
            }
            std::vector<std::string> files;
            const int result = list_files_below(a.get(), "payload/", files);
            const bool rest =
                std::count(files.begin(), files.end(), "payload/1") == 1 && files.size() == 1;
            return result + (rest ? 0 : 100);
        });
        if (ended == kCannotMount) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(ended, c.error) << std::strerror(ended % 100);
    }
}

// ---- temporary folder ----

// The folders probed are real; the file system under the build tree allows
// running programs, so the mount table never decides here.
TEST(TemporaryFolderTest, BaseFollowsTheFolderItself) {
    TempDir dir;
    fs::create_directories(dir / "tmp_exec");
    ::chmod((dir / "tmp_exec").c_str(), 01777);
    fs::create_directories(dir / "tmp_noexec_bits");
    ::chmod((dir / "tmp_noexec_bits").c_str(), 01666);
    const std::string mounts = fixtures_dir() + "/mounts/";
    struct Case {
        std::string mounts_file;
        std::string tmp;
        const char* base;
    };
    const Case cases[] = {
        // The kernel says the folder allows running programs, whatever the table says.
        {mounts + "tmp_noexec", dir / "tmp_exec", "/tmp"},
        {mounts + "tmp_noexec_stacked", dir / "tmp_exec", "/tmp"},
        {mounts + "tmp_not_mounted", dir / "tmp_exec", "/tmp"},
        {mounts + "tmp_not_mounted", dir / "tmp_noexec_bits", "/opt/quon"},
        {mounts + "tmp_not_mounted", dir / "tmp_missing", "/opt/quon"},
        // A missing folder has no kernel answer: the table's noexec is read.
        {mounts + "tmp_noexec", dir / "tmp_missing", "/opt/quon"},
        {mounts + "tmp_exec_crlf", dir / "tmp_exec", "/tmp"},
        {mounts + "tmp_noexec_lookalike", dir / "tmp_exec", "/tmp"},
        {dir / "unreadable_mounts", dir / "tmp_exec", "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mounts_file + " " + c.tmp);
        EXPECT_EQ(find_temporary_base(c.mounts_file, c.tmp).base, c.base);
    }
    EXPECT_EQ(statvfs_noexec(dir / "tmp_exec"), std::optional<bool>(false));
    EXPECT_EQ(statvfs_noexec(dir / "tmp_missing"), std::nullopt);
}

// The decision from what was found: the kernel's noexec answer for the folder
// when there is one, else the last "/tmp" entry of the mount table, which is
// the one mounted over the others.
TEST(TemporaryFolderTest, BaseFollowsTheKernelThenTheLastMountEntry) {
    TempDir dir;
    const std::string mounts = fixtures_dir() + "/mounts/";
    const std::optional<bool> unknown, noexec = true, exec = false;
    struct Case {
        bool executable;
        std::optional<bool> kernel_noexec;
        std::string mounts_file;
        const char* base;
    };
    const Case cases[] = {
        {true, unknown, mounts + "tmp_noexec", "/opt/quon"},
        {true, unknown, mounts + "tmp_noexec_stacked", "/opt/quon"},
        {true, unknown, mounts + "tmp_exec_stacked", "/tmp"},
        {true, unknown, mounts + "tmp_not_mounted", "/tmp"},
        {false, unknown, mounts + "tmp_not_mounted", "/opt/quon"},
        {true, unknown, mounts + "tmp_exec_crlf", "/tmp"},
        {true, unknown, mounts + "tmp_noexec_lookalike", "/tmp"},
        {true, unknown, dir / "unreadable_mounts", "/tmp"},
        // A noexec file system holding /tmp without a mount of its own.
        {true, noexec, mounts + "tmp_not_mounted", "/opt/quon"},
        {true, noexec, mounts + "tmp_exec_stacked", "/opt/quon"},
        {true, exec, mounts + "tmp_noexec", "/tmp"},
        {true, exec, mounts + "tmp_noexec_stacked", "/tmp"},
        {false, exec, mounts + "tmp_not_mounted", "/opt/quon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mounts_file + " executable=" + std::to_string(c.executable) +
                     " kernel=" + (c.kernel_noexec ? std::to_string(*c.kernel_noexec) : "none"));
        EXPECT_EQ(choose_temporary_base(c.executable, c.kernel_noexec, c.mounts_file).base, c.base);
    }
}

// The decision is made without a log line (the space check uses it before
// anything else); its lines are written when the folder is made.
TEST(TemporaryFolderTest, NoexecMountIsLoggedWhenTheBaseIsTakenOnly) {
    const std::string mounts = fixtures_dir() + "/mounts/";
    struct Case {
        std::optional<bool> kernel_noexec;
        const char* mounts_file;
        const char* logged;
    };
    const Case cases[] = {
        {std::nullopt, "tmp_noexec", "rw,nosuid,noexec,size=1024k"},
        {std::nullopt, "tmp_noexec_stacked", "rw,nosuid,nodev,noexec,relatime"},
        {true, "tmp_noexec_stacked", "rw,nosuid,nodev,noexec,relatime"},
        {true, "tmp_not_mounted", "noexec"},
    };
    ScratchLogs logs;  // one logger per process: each row reads what it added
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mounts_file);
        const std::size_t before = logs.debug_log().size();
        const TemporaryBase decided =
            choose_temporary_base(true, c.kernel_noexec, mounts + c.mounts_file);
        find_temporary_base(mounts + c.mounts_file);
        EXPECT_EQ(logs.debug_log().size(), before) << "the decision alone logs nothing";
        EXPECT_EQ(get_temporary_folder_path(decided), "/opt/quon");
        const std::string log = logs.debug_log().substr(before);
        expect_in_order(
            log, {"get_temporary_folder_path() - Begin",
                  std::string("get_temporary_folder_path() - /tmp folder is a mount point: ") +
                      c.logged + "\n",
                  "get_temporary_folder_path() - Tempory folder for extraction is: /opt/quon\n",
                  "get_temporary_folder_path() - End"});
    }
}

TEST(TemporaryFolderTest, FolderNamesAreFreshVersion4Uuids) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(TemporaryFolderTest, FolderIsPrivateAndRemovedAtTheEnd) {
    // The log folders first: under umask 0 they would be open to every user,
    // and no log is written into such a folder.
    ScratchLogs logs;
    UmaskScope mask(0);
    TempDir dir;
    const std::string base = dir / "opt/quon";
    auto [code, path] = create_folder_under(base);
    auto [code2, path2] = create_folder_under(base);
    EXPECT_EQ(code, rc::Success);
    EXPECT_EQ(code2, rc::Success);
    EXPECT_NE(path, path2);
    EXPECT_EQ(path.substr(0, base.size() + 1), base + "/");
    EXPECT_EQ(file_mode(path), 0700u);
    EXPECT_EQ(file_mode(dir / "opt"), 0755u);
    write_file(path + "/inside", "x");
    fs::create_directories(path + "/deep/er");
    delete_tmp_folder(path);
    EXPECT_FALSE(exists(path));
    delete_tmp_folder(path);
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log, "create_temporary_folder() - Directory successfully created"));
    EXPECT_TRUE(contains(logs.support_log(),
                         " Unique Temporary Folder Path << " + path + " >> is Created"));
    EXPECT_TRUE(contains(log, "delete_tmp_folder() - Deleting the temp path is successful"));
    EXPECT_TRUE(contains(
        log, "delete_tmp_folder() - Failed to delete temp folder. Error type is: NotFound"));
}

TEST(TemporaryFolderTest, UncreatableFolderGives114) {
    ScratchLogs logs;
    TempDir dir;
    write_file(dir / "base", "a file where the base should be");
    auto [code, path] = create_folder_under(dir / "base");
    EXPECT_EQ(code, rc::TempDirFailed);
    EXPECT_EQ(path.substr(0, (dir / "base/").size()), dir / "base/");
    EXPECT_TRUE(
        contains(logs.debug_log(), "create_temporary_folder() - Directory creation failed"));
}

// The support log names the folder and the path that failed with the
// system's reason; the package log and the console say that no folder could
// be made, and why.
TEST(TemporaryFolderTest, UncreatableFolderIsLoggedWithItsReason) {
    TempDir dir;
    write_file(dir / "file", "a file where a folder should be");
    fs::create_directories(dir / "closed");
    ::chmod((dir / "closed").c_str(), 0500);
    struct Case {
        std::string base;
        std::string reason;
        bool needs_permission_checks;
    };
    const Case cases[] = {
        {dir / "file", dir / "file" + ": Not a directory", false},
        {dir / "file/below", dir / "file" + ": Not a directory", false},
        {"/proc/quon-no-such-folder", "/proc/quon-no-such-folder: No such file or directory",
         false},
        {dir / "closed", "", true},  // the folder's own path, known once it is named
    };
    ScratchLogs logs;  // one logger per process; each row's folder and base are its own
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        if (c.needs_permission_checks && ::geteuid() == 0) continue;  // root passes them
        CaptureStdout();
        auto [code, path] = create_folder_under(c.base);
        const std::string printed = GetCapturedStdout();
        const std::string reason = c.reason.empty() ? path + ": Permission denied" : c.reason;
        EXPECT_EQ(code, rc::TempDirFailed);
        EXPECT_TRUE(contains(logs.support_log(),
                             "The extraction folder " + path + " could not be created: " + reason))
            << logs.support_log();
        const std::string line = "No extraction folder could be made: " + reason + "\n";
        EXPECT_TRUE(contains(logs.package_log(), line)) << logs.package_log();
        EXPECT_EQ(printed, line);
    }
}

// The free space logged is that of the file system the folder will be made
// on, through the nearest existing parent of a base not made yet: /proc has
// no free blocks, where "/" has.
TEST(TemporaryFolderTest, SpaceIsMeasuredWhereTheFolderWillBe) {
    ScratchLogs logs;
    EXPECT_FALSE(check_space_compatibility_for("/proc/quon-no-such-folder/quon"));
    EXPECT_TRUE(contains(logs.support_log(), "The present free space on disk is 0 MB"))
        << logs.support_log();
}

// A base two folders below the nearest one that exists, on a file system with
// free blocks (as /opt/quon on a host without /opt): the walk climbs all the
// way up, so the free space is that of the existing folder, never none.
TEST(TemporaryFolderTest, NearestExistingFolderIsFoundFromTwoFoldersBelow) {
    TempDir dir;
    const std::string base = dir / "missing/quon";
    EXPECT_EQ(nearest_existing(base), dir.path());
    EXPECT_EQ(nearest_existing(dir / "missing/a/b/c"), dir.path());
    EXPECT_EQ(nearest_existing(dir.path()), dir.path());
    EXPECT_EQ(nearest_existing("/quon-no-such-folder/quon"), "/");
    const auto free_mb = get_free_space_mb(dir.path());
    ASSERT_TRUE(free_mb.has_value());
    if (*free_mb == 0) GTEST_SKIP() << "the scratch file system is full";
    ScratchLogs logs;
    check_space_compatibility_for(base);
    EXPECT_FALSE(contains(logs.support_log(), "The present free space on disk is 0 MB"))
        << logs.support_log();
    EXPECT_FALSE(exists(dir / "missing")) << "the check makes nothing";
}

// ---- layout ----

TEST(FolderLayoutTest, L64ComesUpIntoTheFolder) {
    ScratchLogs logs;
    TempDir dir;
    fs::create_directories(dir / "l64/updaterollback/sub");
    write_file(dir / "l64/tool", "new tool");
    write_file(dir / "tool", "old tool");
    write_file(dir / "l64/updaterollback/a", "a");
    write_file(dir / "l64/updaterollback/sub/b", "b");
    fs::create_directories(dir / "updaterollback");
    write_file(dir / "updaterollback/kept", "k");
    EXPECT_EQ(copy_up(dir.path(), "l64"), "");
    EXPECT_EQ(read_file(dir / "tool"), "new tool");
    EXPECT_EQ(read_file(dir / "updaterollback/a"), "a");
    EXPECT_EQ(read_file(dir / "updaterollback/sub/b"), "b");
    EXPECT_EQ(read_file(dir / "updaterollback/kept"), "k");
    EXPECT_TRUE(exists(dir / "l64/tool"));
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log, "correct_dir_structure() - Copying of file from " +
                                  (dir / "l64/tool") + " to " + dir.path() + "/ success"));
}

TEST(FolderLayoutTest, MissingL64OnlyLogs) {
    ScratchLogs logs;
    TempDir dir;
    EXPECT_EQ(copy_up(dir.path(), "l64"), "") << "nothing to copy is no failure";
    const std::string log = logs.debug_log();
    const auto inside = log.find("correct_dir_structure() - Inside the subdir: " + (dir / "l64"));
    const auto failed = log.find("correct_dir_structure() - Failed to read the subdir content");
    const auto end = log.find("correct_dir_structure() - End");
    EXPECT_NE(inside, std::string::npos);
    EXPECT_LT(inside, failed);
    EXPECT_LT(failed, end);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

// A copy that fails is reported with the path and the cause; the entries
// that could be copied are.
TEST(FolderLayoutTest, AFailedCopyIsReportedWithThePathAndTheCause) {
    ScratchLogs logs;
    TempDir dir;
    fs::create_directories(dir / "l64/blocked");
    write_file(dir / "l64/blocked/file", "x");
    write_file(dir / "l64/tool", "new tool");
    write_file(dir / "blocked", "a file where the folder goes");
    EXPECT_EQ(copy_up(dir.path(), "l64"), dir / "blocked" + ": Not a directory");
    EXPECT_EQ(read_file(dir / "tool"), "new tool");
}

// Writes the file and gives it the mode, whatever the umask.
void write_with_mode(const std::string& path, const std::string& text, mode_t mode) {
    write_file(path, text);
    ::chmod(path.c_str(), mode);
}

// Every entry below `root` (links not followed): its type, mode and content.
std::map<std::string, std::string> tree_with_modes(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        const std::string mode = std::to_string(file_mode(e.path()));
        if (e.is_symlink()) {
            tree[rel] = "link to " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            tree[rel] = "dir " + mode;
        } else {
            tree[rel] = "file " + mode + " " + read_file(e.path());
        }
    }
    return tree;
}

std::string link_left_alone(const std::string& step, const std::string& path) {
    return step + " - The path " + path +
           " is a symbolic link that the package did not make; it is left as it is";
}

struct PlantedLink {
    const char* name;
    std::string link;    // in the folder, relative to it
    std::string target;  // relative to the folder outside, or as it stands
    std::string absent;  // what the copy must not make in the folder ("": nothing)
};

// A link placed beside the package's files (the package holds none) is
// neither followed, written through nor changed by the copy of l64/, only
// logged; the rest of l64/ still comes up.
TEST(FolderLayoutTest, CopyLeavesLinksAsTheyAre) {
    const std::vector<PlantedLink> cases = {
        {"file where the copy writes", "tool", "victim", ""},
        {"folder where the copy writes", "updaterollback", ".", ""},
        {"l64 itself", "l64", ".", "victim"},
        {"link to a file in l64", "l64/leak", "victim", "leak"},
        {"link loop in l64", "l64/loop", "@.", "loop"},
    };
    ScratchLogs logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, outside;
        write_with_mode(outside / "victim", "secret", 0600);
        ::chmod(outside.path().c_str(), 0700);
        fs::create_directories(dir / "l64/updaterollback");
        write_file(dir / "l64/tool", "new tool");
        write_file(dir / "l64/updaterollback/a", "a");
        write_file(dir / "l64/other", "other");
        const bool l64_replaced = c.link == "l64";
        if (l64_replaced) fs::rename(dir / "l64", dir / "l64.real");
        const std::string target =
            c.target.starts_with("@") ? c.target.substr(1) : outside / c.target;
        fs::create_symlink(target, dir / c.link);
        const auto before = tree_with_modes(outside.path());

        copy_up(dir.path(), "l64");

        EXPECT_EQ(tree_with_modes(outside.path()), before) << "changed through the link";
        EXPECT_EQ(fs::read_symlink(dir / c.link), target);
        if (!c.absent.empty()) {
            EXPECT_FALSE(exists(dir / c.absent));
        }
        if (!l64_replaced) {
            EXPECT_EQ(read_file(dir / "other"), "other") << "the rest comes up";
        }
        EXPECT_TRUE(
            contains(logs.debug_log(), link_left_alone("correct_dir_structure()", dir / c.link)))
            << logs.debug_log();
    }
}

// The execute bits go to the package's files and folders, keeping their other
// bits; a link among them is left as it is, and so is what it leads to.
TEST(FolderLayoutTest, ExecuteBitsLeaveLinksAndKeepOtherBits) {
    ScratchLogs logs;
    TempDir dir, outside;
    fs::create_directories(dir / "root/sub");
    write_with_mode(dir / "root/a", "", 0644);
    write_with_mode(dir / "root/sub/b", "", 0755);
    write_with_mode(outside / "target", "", 0600);
    fs::create_directories(outside / "folder");
    ::chmod((outside / "folder").c_str(), 0700);
    fs::create_symlink(outside / "target", dir / "root/link");
    fs::create_symlink(outside / "folder", dir / "root/sub/folder_link");
    fs::create_symlink(".", dir / "root/sub/loop");
    ::chmod((dir / "root/sub").c_str(), 0700);
    ::chmod((dir / "root").c_str(), 0700);
    EXPECT_FALSE(execute_bits_failed(dir / "root"));
    EXPECT_EQ(file_mode(dir / "root"), 0700u) << "the folder itself keeps its mode";
    EXPECT_EQ(file_mode(dir / "root/a"), 0755u);
    EXPECT_EQ(file_mode(dir / "root/sub/b"), 0755u);
    EXPECT_EQ(file_mode(dir / "root/sub"), 0711u);
    EXPECT_EQ(file_mode(outside / "target"), 0600u);
    EXPECT_EQ(file_mode(outside / "folder"), 0700u);
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log,
                         "add_execute_permission() - Successfully changed the permission of "
                         "the extraction folder"));
    for (const char* link : {"root/link", "root/sub/folder_link", "root/sub/loop"})
        EXPECT_TRUE(contains(log, link_left_alone("add_execute_permission()", dir / link)))
            << link << "\n"
            << log;
}

// Both steps work in the folder as it was opened: moved aside and replaced
// by a link afterwards, the folder opened is made runnable and nothing
// behind the link changes.
TEST(FolderLayoutTest, StepsWorkInTheFolderAsOpened) {
    ScratchLogs logs;
    TempDir dir, outside;
    fs::create_directories(dir / "work/l64");
    write_with_mode(dir / "work/l64/tool", "tool", 0644);
    fs::create_directories(outside / "l64");
    write_file(outside / "l64/planted", "planted");
    write_with_mode(outside / "victim", "secret", 0600);
    const auto before = tree_with_modes(outside.path());
    const UniqueFd folder(open_folder_itself(dir / "work"));
    ASSERT_TRUE(folder.valid());
    fs::rename(dir / "work", dir / "moved");
    fs::create_symlink(outside.path(), dir / "work");

    correct_dir_structure(folder.get(), dir / "work", "l64");
    EXPECT_FALSE(add_execute_permission(folder.get(), dir / "work"));

    EXPECT_EQ(tree_with_modes(outside.path()), before);
    EXPECT_EQ(read_file(dir / "moved/tool"), "tool");
    EXPECT_EQ(file_mode(dir / "moved/tool"), 0755u);
    EXPECT_EQ(file_mode(dir / "moved/l64/tool"), 0755u);
    // A folder that is a link when named is never opened.
    EXPECT_FALSE(UniqueFd(open_folder_itself(dir / "work")).valid());
    EXPECT_FALSE(UniqueFd(open_folder_itself(dir / "work/")).valid());
}

// The copy never gives a file or folder a set-user-ID, set-group-ID or
// sticky bit, as the extraction gives none; the other bits come along.
TEST(FolderLayoutTest, CopyCarriesNoSetIdOrStickyBits) {
    ScratchLogs logs;
    TempDir dir;
    fs::create_directories(dir / "l64/shared");
    write_with_mode(dir / "l64/setuid", "u", 04755);
    write_with_mode(dir / "l64/setgid", "g", 02750);
    write_with_mode(dir / "l64/shared/plain", "p", 0640);
    ::chmod((dir / "l64/shared").c_str(), 01755);
    ASSERT_EQ(file_mode(dir / "l64/setuid"), 04755u) << "the set-up";

    const UniqueFd folder(open_folder_itself(dir.path()));
    EXPECT_EQ(correct_dir_structure(folder.get(), dir.path(), "l64"), "");

    EXPECT_EQ(file_mode(dir / "setuid"), 0755u);
    EXPECT_EQ(file_mode(dir / "setgid"), 0750u);
    EXPECT_EQ(file_mode(dir / "shared"), 0755u);
    EXPECT_EQ(file_mode(dir / "shared/plain"), 0640u);
    EXPECT_EQ(read_file(dir / "setuid"), "u");
}

// Each step says what stopped it, naming the entry: the copy the first entry
// that did not come up, the execute bits the entry they stopped at.
TEST(FolderLayoutTest, StepsSayWhatStoppedThem) {
    ScratchLogs logs;
    TempDir dir, outside;
    fs::create_directories(dir / "l64");
    write_file(dir / "l64/tool", "tool");
    fs::create_symlink(outside / "victim", dir / "tool");
    const UniqueFd folder(open_folder_itself(dir.path()));
    EXPECT_EQ(correct_dir_structure(folder.get(), dir.path(), "l64"),
              dir / "tool" + ": it is a symbolic link");
    // No l64/ at all is nothing to copy.
    const UniqueFd bare(open_folder_itself(outside.path()));
    EXPECT_EQ(correct_dir_structure(bare.get(), outside.path(), "l64"), "");
}

// Each folder of a chain: 400 of them make a path longer than any the system
// takes (4096 bytes).
const std::string kLink(12, 'd');

// Folders `levels` deep below a new folder `name` of `parent`, each made
// relative to the one above it (mode 0700), and the file "leaf" (0644) at
// the bottom.
void make_chain(int parent, const std::string& name, int levels) {
    ASSERT_EQ(::mkdirat(parent, name.c_str(), 0700), 0);
    UniqueFd at(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(at.get(), kLink.c_str(), 0700), 0) << i;
        at.reset(::openat(at.get(), kLink.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(at.valid()) << i;
    }
    const UniqueFd leaf(::openat(at.get(), "leaf", O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(leaf.valid());
    ASSERT_EQ(::write(leaf.get(), "leaf", 4), 4);
}

// The modes met going down the chain `name` of `parent`: how many folders
// have all the execute bits, and the leaf's mode (0 when the chain is cut).
std::pair<int, mode_t> chain_modes(int parent, const std::string& name, int levels) {
    UniqueFd at(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY));
    int executable = 0;
    for (int i = 0; i <= levels && at.valid(); ++i) {
        struct stat st {};
        if (::fstat(at.get(), &st) == 0 && (st.st_mode & 0111) == 0111) ++executable;
        if (i < levels) at.reset(::openat(at.get(), kLink.c_str(), O_RDONLY | O_DIRECTORY));
    }
    struct stat leaf {};
    if (!at.valid() || ::fstatat(at.get(), "leaf", &leaf, 0) != 0) return {executable, 0};
    return {executable, leaf.st_mode & 07777};
}

// The process may open only a few more descriptors than it holds now, while
// it lives.
class FewDescriptors {
  public:
    FewDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const auto held =
            std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(held) + 16;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

// A package's folder 400 levels deep: its paths are longer than any the
// system takes (4096 bytes), and it is deeper than the descriptors the
// process may hold. The copy of l64/, the execute bits, the removal of the
// run's own folder and of the extraction folder take it whole all the same.
TEST(FolderLayoutTest, TreesOfAnyDepthAreWalkedWhole) {
    constexpr int kLevels = 400;
    ScratchLogs logs;
    TempDir dir, extraction;
    const UniqueFd folder(open_folder_itself(dir.path()));
    ASSERT_EQ(::mkdirat(folder.get(), "l64", 0700), 0);
    const UniqueFd l64(::openat(folder.get(), "l64", O_RDONLY | O_DIRECTORY));
    make_chain(l64.get(), "deep", kLevels);
    {
        const FewDescriptors few;
        EXPECT_EQ(correct_dir_structure(folder.get(), dir.path(), "l64"), "");
        std::string why;
        EXPECT_FALSE(add_execute_permission(folder.get(), dir.path(), &why)) << why;
    }
    EXPECT_EQ(chain_modes(folder.get(), "deep", kLevels), std::make_pair(kLevels + 1, 0755u))
        << "the copy, with the execute bits";
    EXPECT_EQ(chain_modes(l64.get(), "deep", kLevels), std::make_pair(kLevels + 1, 0755u));
    {
        const FewDescriptors few;
        EXPECT_EQ(remove_entry_at(folder.get(), "deep"), 0);
        EXPECT_EQ(remove_entry_at(folder.get(), "l64"), 0);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    const std::string made = extraction / "made";
    ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    const UniqueFd inside(open_folder_itself(made));
    make_chain(inside.get(), "deep", kLevels);
    delete_tmp_folder(made);
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    EXPECT_TRUE(
        contains(logs.debug_log(), "delete_tmp_folder() - Deleting the temp path is successful"));
}

// The run's own folder: a fresh hidden name, only its user may enter it, and
// it starts empty; removing it takes all it holds and nothing a link in it
// leads to.
TEST(PrivateFolderTest, FreshOwnFolderRemovedWhole) {
    TempDir dir, outside;
    write_with_mode(outside / "victim", "secret", 0600);
    const UniqueFd folder(open_folder_itself(dir.path()));
    std::string name, other;
    FileId id, other_id;
    UniqueFd work, second;
    {
        const UmaskScope mask(0277);
        work.reset(make_private_folder(folder.get(), name, id));
        second.reset(make_private_folder(folder.get(), other, other_id));
    }
    ASSERT_TRUE(work.valid()) << std::strerror(errno);
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.quon-extract-[0-9a-f-]{36})"))) << name;
    EXPECT_NE(name, other);
    EXPECT_FALSE(id == other_id);
    EXPECT_TRUE(entry_is(folder.get(), name, id));
    EXPECT_EQ(file_mode(dir / name), 0700u) << "whatever the umask";
    struct stat st {};
    ASSERT_EQ(::fstat(work.get(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());

    const std::string made = dir / name;
    fs::create_directories(made + "/a/b");
    write_file(made + "/a/b/file", "x");
    fs::create_symlink(outside.path(), made + "/a/link");
    fs::create_symlink(outside / "victim", made + "/a/b/file_link");
    EXPECT_EQ(remove_entry_at(folder.get(), name), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name)));
    EXPECT_EQ(read_file(outside / "victim"), "secret");
    EXPECT_EQ(file_mode(outside / "victim"), 0600u);
    EXPECT_EQ(remove_entry_at(folder.get(), other), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// In a set-group-ID folder the run's own folder has that folder's group and
// set-group-ID bit, as every folder made there has, so that what is made in
// it gets the group too; its group still may not enter it.
TEST(PrivateFolderTest, SetGroupIdFolderGivesItsGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder another group takes root";
    constexpr gid_t kGroup = 65534;
    TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
    const UniqueFd folder(open_folder_itself(dir.path()));
    std::string name;
    FileId id;
    const UniqueFd work(make_private_folder(folder.get(), name, id));
    ASSERT_TRUE(work.valid()) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(work.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02700u);
    EXPECT_EQ(st.st_gid, kGroup);
    ASSERT_EQ(::mkdirat(work.get(), "sub", 0700), 0);
    struct stat sub {};
    ASSERT_EQ(::fstatat(work.get(), "sub", &sub, 0), 0);
    EXPECT_EQ(sub.st_gid, kGroup);
    EXPECT_EQ(remove_entry_at(folder.get(), name), 0);
}

}  // namespace
}  // namespace quon
