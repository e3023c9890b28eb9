// The directory helpers, the temporary extraction folder and the folder layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "extractor/dir_helpers.h"
#include "extractor/folder_layout.h"
#include "extractor/temp_folder.h"
#include "extractor_test_util.h"

namespace quon {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

  private:
    mode_t previous_;
};

// ---- create_dir_secure ----

TEST(CreateDirSecureTest, CreatesMissingParentsWithTheTableModes) {
    UmaskScope mask(022);
    TempDir dir;
    const std::pair<std::uint8_t, mode_t> table[] = {{0, 0700}, {1, 01755}, {2, 0755}};
    for (const auto& [index, mode] : table) {
        const std::string leaf = dir / ("p" + std::to_string(index) + "/q/leaf");
        EXPECT_TRUE(create_dir_secure(leaf, index));
        EXPECT_EQ(file_mode(leaf), mode) << int(index);
        EXPECT_EQ(file_mode(dir / ("p" + std::to_string(index))), 0755u);
        EXPECT_EQ(file_mode(dir / ("p" + std::to_string(index) + "/q")), 0755u);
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

// ---- is_dir_empty, list_files_recursive ----

TEST(DirectoryListingTest, EmptinessAndRecursiveListing) {
    TempDir dir;
    EXPECT_FALSE(is_dir_empty(dir / "missing"));
    fs::create_directories(dir / "a/b/c");
    EXPECT_TRUE(is_dir_empty(dir / "a/b/c"));
    EXPECT_FALSE(is_dir_empty(dir / "a"));
    write_file(dir / "a/1", "");
    write_file(dir / "a/b/2", "");
    write_file(dir / "a/b/c/3", "");
    fs::create_directory_symlink(dir / "a", dir / "a/b/loop");  // must not list forever
    std::vector<std::string> files{"already"};
    EXPECT_EQ(list_files_recursive(dir / "a", files), 0);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{dir / "a/1", dir / "a/b/2", dir / "a/b/c/3", "already"}));
    EXPECT_EQ(list_files_recursive(dir / "missing", files), -1);

    auto listing = read_directory(dir / "a");
    EXPECT_FALSE(listing.error);
    EXPECT_EQ(std::distance(listing.entries, fs::directory_iterator()), 2);
    EXPECT_TRUE(read_directory(dir / "missing").error);
}

// ---- temporary folder ----

TEST(TemporaryFolderTest, BaseFollowsTheMountTable) {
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
        {mounts + "tmp_noexec", dir / "tmp_exec", "/opt/quon"},
        {mounts + "tmp_not_mounted", dir / "tmp_exec", "/tmp"},
        {mounts + "tmp_not_mounted", dir / "tmp_noexec_bits", "/opt/quon"},
        {mounts + "tmp_not_mounted", dir / "tmp_missing", "/opt/quon"},
        {mounts + "tmp_exec_crlf", dir / "tmp_exec", "/tmp"},
        {mounts + "tmp_noexec_lookalike", dir / "tmp_exec", "/tmp"},
        {dir / "unreadable_mounts", dir / "tmp_exec", "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mounts_file + " " + c.tmp);
        EXPECT_EQ(get_temporary_folder_path(c.mounts_file, c.tmp), c.base);
    }
}

TEST(TemporaryFolderTest, NoexecMountIsLogged) {
    ScratchLogs logs;
    TempDir dir;
    get_temporary_folder_path(fixtures_dir() + "/mounts/tmp_noexec", dir.path());
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log,
                         "get_temporary_folder_path() - /tmp folder is a mount point: "
                         "rw,nosuid,noexec,size=1024k"));
    EXPECT_TRUE(
        contains(log, "get_temporary_folder_path() - Tempory folder for extraction is: /opt/quon"));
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
    UmaskScope mask(0);
    ScratchLogs logs;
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
    correct_dir_structure(dir.path(), "l64");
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
    correct_dir_structure(dir.path(), "l64");
    const std::string log = logs.debug_log();
    const auto inside = log.find("correct_dir_structure() - Inside the subdir: " + (dir / "l64"));
    const auto failed = log.find("correct_dir_structure() - Failed to read the subdir content");
    const auto end = log.find("correct_dir_structure() - End");
    EXPECT_NE(inside, std::string::npos);
    EXPECT_LT(inside, failed);
    EXPECT_LT(failed, end);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

TEST(FolderLayoutTest, ExecuteBitsFollowLinksAndKeepOtherBits) {
    ScratchLogs logs;
    TempDir dir;
    fs::create_directories(dir / "root/sub");
    write_file(dir / "root/a", "");
    ::chmod((dir / "root/a").c_str(), 0644);
    write_file(dir / "root/sub/b", "");
    ::chmod((dir / "root/sub/b").c_str(), 0755);
    write_file(dir / "target", "");
    ::chmod((dir / "target").c_str(), 0600);
    fs::create_symlink(dir / "target", dir / "root/link");
    ::chmod((dir / "root/sub").c_str(), 0700);
    EXPECT_FALSE(add_execute_permission(dir / "root"));
    EXPECT_EQ(file_mode(dir / "root/a"), 0755u);
    EXPECT_EQ(file_mode(dir / "root/sub/b"), 0755u);
    EXPECT_EQ(file_mode(dir / "root/sub"), 0711u);
    EXPECT_EQ(file_mode(dir / "target"), 0711u);
    EXPECT_TRUE(contains(logs.debug_log(),
                         "add_execute_permission() - Successfully changed the permission of the "
                         "extraction folder"));
    EXPECT_FALSE(add_execute_bits(dir / "missing"));
}

}  // namespace
}  // namespace quon
