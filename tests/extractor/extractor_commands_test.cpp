// extract_package's own cases, the list and extract commands, the version
// reports, the hash lines and the space check, on real package files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/package_file.h"
#include "core/run_stop.h"
#include "core/testing_hooks.h"
#include "core/utility.h"
#include "extractor/archive_commands.h"
#include "extractor/package_extractor.h"
#include "extractor/package_hashes.h"
#include "extractor/release_notes.h"
#include "extractor/temp_folder.h"
#include "extractor/testing_hooks.h"
#include "extractor/version_report.h"
#include "extractor_test_util.h"
#include "support/fake_library_side.h"

namespace quon {
namespace {

using namespace quon::testing;
namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each test gets fresh scratch logs, a temporary folder and a package built from the payload tree;
// the package is bound as the running program's package, so the commands below read it. A test
// that needs a different archive rebuilds or rebinds it, and that binding lasts until the test
// ends.
class PackageTest : public ::testing::Test {
  protected:
    // A package made of the image and a zip of `tree` (zip -A adjusted).
    // With `keep_links`, links are stored as links (zip -y).
    void make_package(const std::string& tree_dir, bool keep_links = false) {
        fs::remove(package);
        std::vector<std::string> zip = {"zip", "-q", "-r", "-X"};
        if (keep_links) zip.push_back("-y");
        // zip runs inside `tree_dir` on ".", so member names are relative to the tree, such as
        // Version.txt or payload/readme.txt, with no leading folder.
        zip.insert(zip.end(), {dir / "archive.zip", "."});
        ASSERT_EQ(run(zip, tree_dir).status, 0);
        // The package is the fake image followed by the zip bytes; the offsets the zip holds still
        // count from its own start, which is why zip -A adjusts them below for the prepended
        // image.
        write_file(package, fake_image() + read_file(dir / "archive.zip"));
        fs::remove(dir / "archive.zip");
        ASSERT_EQ(run({"zip", "-q", "-A", package}).status, 0);
        // From here on the extractor functions take this file as the package of the running
        // executable.
        bind_package_file(package);
    }
    void SetUp() override {
        make_payload_tree(tree);
        make_package(tree);
    }

    // Declaration order matters: `tree` and `package` are initialised from `dir`, so `dir` must be
    // declared before them.
    ScratchLogs logs;
    TempDir dir;
    std::string tree = dir / "tree";
    std::string package = dir / "Pkg_1.2.BIN";
};

// ---- extract_package ----

TEST_F(PackageTest, ExtractIntoARegularFileIsNotADirectoryAndWritesNothing) {
    write_file(dir / "file", "keep");
    // The target exists as a regular file, so the result is NotADirectory; the check below shows
    // its content was not touched.
    EXPECT_EQ(extract_package(dir / "file"), ExtractResult::NotADirectory);
    EXPECT_EQ(read_file(dir / "file"), "keep");
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log, "error : It is not a directory : " + (dir / "file") + "\n"));
    EXPECT_TRUE(contains(log, "extracted! NotADirectory"));
}

TEST_F(PackageTest, ExtractWithoutPackageDescriptorFails) {
    // Binding a path that does not exist makes the lookup of the package path fail before any
    // archive is opened.
    bind_package_file(dir / "missing-link");
    EXPECT_EQ(extract_package(dir.path()), ExtractResult::EexcPathFailed);
    EXPECT_TRUE(contains(logs.debug_log(), "Failed to get current exe path"));
}

TEST_F(PackageTest, ExtractLogsSuccessAndKeepsTheUmask) {
    fs::create_directories(dir / "out");
    // umask returns the old mask, so setting 027 now and reading it back after the extraction
    // shows that extraction left the process mask as it found it.
    const mode_t before = ::umask(027);
    EXPECT_EQ(extract_package(dir / "out"), ExtractResult::Success);
    EXPECT_EQ(::umask(before), 027u);
    EXPECT_EQ(read_file(dir / "out/Version.txt"), "Version 1.2.3\nBuild 42\n");
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log, "file extracted successfully at " + (dir / "out")));
    EXPECT_TRUE(contains(log, "extracted! Success"));
}

TEST_F(PackageTest, ArchiveOfDirectoriesOnlyExtractsTheTree) {
    fs::create_directories(dir / "dirs/a/b/c");
    fs::create_directories(dir / "dirs/d");
    // Rebuilding replaces the package SetUp made with one that holds only folder entries and no
    // files.
    make_package(dir / "dirs");
    fs::create_directories(dir / "out");
    EXPECT_EQ(extract_package(dir / "out"), ExtractResult::Success);
    EXPECT_TRUE(fs::is_directory(dir / "out/a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir / "out/d"));
}

TEST_F(PackageTest, ExtractIntoAnOccupiedNameFailsAndRemovesNothingOfIt) {
    fs::create_directories(dir / "out");
    // The name the package would write is already taken; the result is a failure and the existing
    // file keeps its content.
    write_file(dir / "out/Version.txt", "mine");
    EXPECT_EQ(extract_package(dir / "out"), ExtractResult::FailToExtract);
    EXPECT_EQ(read_file(dir / "out/Version.txt"), "mine");
}

TEST_F(PackageTest, LargeMembersRoundTripAndABadOneLeavesNothing) {
    fs::create_directories(dir / "large");
    std::string data;
    // Lines carrying distinct numbers keep the data from collapsing to nothing when compressed;
    // the loop stops once the string reaches 9 MiB (9437184 bytes).
    for (std::uint64_t i = 0; data.size() < (9u << 20); ++i)
        data += "block " + std::to_string(i * 7919) + "\n";
    write_file(dir / "large/big.txt", data);
    make_package(dir / "large");
    fs::create_directories(dir / "out");
    EXPECT_EQ(extract_package(dir / "out"), ExtractResult::Success);
    EXPECT_EQ(read_file(dir / "out/big.txt"), data);

    // Stored, with one byte changed in the middle of its data.
    ASSERT_EQ(run({"zip", "-q", "-0", "-X", dir / "stored.zip", "big.txt"}, dir / "large").status,
              0);
    std::string bytes = read_file(dir / "stored.zip");
    // The archive is stored (-0), so nearly all of it is big.txt's raw data, and flipping the low
    // bit of the middle byte changes file data rather than zip headers; the CRC check then fails.
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(dir / "stored.zip", bytes);
    // A plain zip with no image in front is bound directly as the package.
    bind_package_file(dir / "stored.zip");
    fs::create_directories(dir / "out2");
    EXPECT_EQ(extract_package(dir / "out2"), ExtractResult::FailToExtract);
    // The member that failed its CRC check leaves no partial file behind.
    EXPECT_FALSE(exists(dir / "out2/big.txt"));
    EXPECT_TRUE(contains(logs.debug_log(), "Failed corrupt data in 'big.txt': CRC-32 mismatch"));
}

// Programs started while the package is being extracted (an installer begun
// on another thread) inherit none of the extraction's descriptors: neither
// the package file, nor the folder, its duplicates or the file being written.
TEST_F(PackageTest, ProgramsStartedDuringExtractionInheritNoneOfItsDescriptors) {
    fs::create_directories(dir / "large");
    // 64 MiB keeps the member being written long enough for the other thread to start programs
    // meanwhile.
    write_file(dir / "large/big.bin", std::string(64u << 20, 'z'));
    make_package(dir / "large");
    fs::create_directories(dir / "out");
    std::atomic<bool> done{false};
    int during = 0;
    std::string leaked;
    std::thread starter([&] {
        while (!done) {
            // Whether big.bin exists is read before the child starts, so only children started
            // once the member was being written count as "during".
            const bool begun = exists(dir / "out/big.bin");
            const RunResult child = run({"ls", "-l", "/proc/self/fd/"});
            // A child that may have started after extraction finished is discarded; so are
            // children started before the member appeared.
            if (!begun || done) continue;
            ++during;
            // Any descriptor line naming the temporary folder, whether package, output folder or
            // member file, would be a descriptor the child inherited.
            for (const auto& line : lines_of(child.out))
                if (contains(line, dir.path())) leaked += line + "\n";
        }
    });
    EXPECT_EQ(extract_package(dir / "out"), ExtractResult::Success);
    done = true;
    starter.join();
    // Without at least one child started during the write, an empty `leaked` would prove nothing.
    EXPECT_GT(during, 0) << "no program was started while the member was written";
    EXPECT_EQ(leaked, "");
}

// ---- --list ----

TEST_F(PackageTest, ListPrintsTheMembersAsBsdtarDoes) {
    CaptureStdout();
    EXPECT_EQ(handle_list_cmd(false), rc::Success);
    const std::string out = GetCapturedStdout();
    // The listing must match bsdtar's output byte for byte, order and folder entries included.
    EXPECT_EQ(out, run({"bsdtar", "-tf", package}).out);
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log, "Path of this executable is: " + package));
    EXPECT_TRUE(contains(log, "Update Package version : 26.03.00.38"));
    EXPECT_TRUE(contains(log, "handle_cmd_args() - handle_list_cmd return code: 0"));
}

TEST_F(PackageTest, QuietListPrintsNothingAndLogsTheNames) {
    CaptureStdout();
    EXPECT_EQ(handle_list_cmd(true), rc::Success);
    EXPECT_EQ(GetCapturedStdout(), "");
    // In quiet mode the member names go to the debug log only, nested paths included.
    EXPECT_TRUE(contains(logs.debug_log(), "payload/deep/er/firmware.bin\n"));
}

TEST_F(PackageTest, ListOfAFileWithoutArchiveFails) {
    // The fake image alone holds no archive, so listing fails, prints nothing and logs code 3.
    write_file(dir / "plain", fake_image());
    bind_package_file(dir / "plain");
    CaptureStdout();
    EXPECT_EQ(handle_list_cmd(false), rc::Failure);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(contains(logs.debug_log(), "Failed to list files : 3"));
}

// ---- --extract ----

TEST_F(PackageTest, ExtractCommandUnpacksAndMakesTheFolderRunnable) {
    // Neither "new" nor "new/extracted" exists yet; the command creates both.
    const std::string out = dir / "new/extracted";
    const mode_t before = ::umask(022);
    CaptureStdout();
    EXPECT_EQ(get_is_extract_path_set(out), rc::Success);
    EXPECT_EQ(GetCapturedStdout(), "Successfully extracted to " + out + "\n");
    ::umask(before);
    // With umask 022 the named folder ends as 01755 (sticky bit set) and the parent it created as
    // 0755.
    EXPECT_EQ(file_mode(out), 01755u);
    EXPECT_EQ(file_mode(dir / "new"), 0755u);
    // l64/ comes up into the folder, and everything is executable.
    EXPECT_EQ(read_file(out + "/installer"), "#!/bin/sh\necho installer\n");
    EXPECT_TRUE(exists(out + "/updaterollback/rollback.sh"));
    EXPECT_EQ(file_mode(out + "/Version.txt") & 0111, 0111u);
    EXPECT_EQ(file_mode(out + "/updaterollback/rollback.sh") & 0111, 0111u);
    EXPECT_TRUE(contains(logs.debug_log(), "QAF extraction Successfull"));
    // No hidden entry, such as the run's own work folder, is left in the named folder.
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// A relative path is taken from the working folder, as it always was.
TEST_F(PackageTest, ExtractCommandIntoARelativePath) {
    // The working folder is restored before any expectation runs, so later tests keep their
    // original current path.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    CaptureStdout();
    const ResultCode result = get_is_extract_path_set("rel/out");
    const std::string printed = GetCapturedStdout();
    fs::current_path(before);
    EXPECT_EQ(result, rc::Success);
    EXPECT_EQ(printed, "Successfully extracted to rel/out\n");
    EXPECT_EQ(read_file(dir / "rel/out/installer"), "#!/bin/sh\necho installer\n");
}

TEST_F(PackageTest, ExtractCommandRefusals) {
    struct Case {
        std::string path;
        ResultCode code;
        std::string printed;
    };
    fs::create_directories(dir / "occupied");
    write_file(dir / "occupied/x", "");
    fs::create_directories(dir / "empty");
    fs::create_symlink(dir / "empty", dir / "link_to_empty");
    write_file(dir / "regular", "");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // An empty name and an existing non-empty folder are refused as invalid arguments. A link to
    // an empty folder counts as an existing folder and is not followed into its target. A regular
    // file, a path below a file (ENOTDIR) and a dangling link (EEXIST) fail with the path named.
    const Case cases[] = {
        {"", rc::InvalidArguments,
         get_exe_file_name() + " Error: Please provide a directory name for extraction.\n"},
        {dir / "occupied", rc::InvalidArguments, "Folder exists , retry with new folder name\n"},
        {dir / "link_to_empty", rc::InvalidArguments,
         "Folder exists , retry with new folder name\n"},
        {dir / "regular", rc::Failure, "File already exists: " + (dir / "regular") + "\n"},
        // Every other failure names the path that failed and why.
        {dir / "regular/below", rc::Failure,
         "Unable to create/access the extraction path directory: " + (dir / "regular") +
             ": Not a directory\n"},
        {dir / "dangling", rc::Failure,
         "Unable to create/access the extraction path directory: " + (dir / "dangling") +
             ": File exists\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CaptureStdout();
        EXPECT_EQ(get_is_extract_path_set(c.path), c.code);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
    }
    // The link case wrote nothing through the link into its empty target.
    EXPECT_TRUE(fs::is_empty(dir / "empty"));
    // At least one of the failing paths above went through the recursive folder creation and
    // logged its failure.
    EXPECT_TRUE(contains(logs.debug_log(), "RecursiveCreateDirectory Directory Failed"));
}

TEST_F(PackageTest, ExtractCommandIntoAnEmptyFolderWorks) {
    fs::create_directories(dir / "empty");
    CaptureStdout();
    EXPECT_EQ(get_is_extract_path_set(dir / "empty"), rc::Success);
    GetCapturedStdout();
    EXPECT_TRUE(contains(logs.debug_log(), "Empty folder present"));
    // An empty existing folder is accepted and filled with the package's members.
    EXPECT_TRUE(exists(dir / "empty/payload/readme.txt"));
}

// The console names the folder, the member and the reason; the logs keep the
// result's text.
TEST_F(PackageTest, ExtractCommandOnABadArchiveSaysWhyAndLogsTheResultText) {
    bind_package_file(fixtures_dir() + "/hostile/bad_crc.zip");
    CaptureStdout();
    EXPECT_EQ(get_is_extract_path_set(dir / "out"), rc::Failure);
    const std::string printed = GetCapturedStdout();
    EXPECT_TRUE(printed.starts_with("Extraction of the package into " + (dir / "out") +
                                    " failed at member data.txt: "))
        << printed;
    EXPECT_TRUE(contains(printed, "CRC-32 mismatch\n")) << printed;
    // dir/out did not exist before; the command created it, so it still exists, but the failed
    // member and everything else the run wrote are gone.
    EXPECT_TRUE(fs::is_empty(dir / "out")) << "the run's own files are gone";
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log, "Failed to Extract the QAF"));
    EXPECT_TRUE(contains(log, "QAF extraction Failed"));
    EXPECT_TRUE(contains(logs.support_log(), "Extraction Failed"));
}

// ---- versions ----

TEST_F(PackageTest, FrameworkVersionPrintsOneLineAlsoWhenQuiet) {
    // The framework version line is printed whether quiet is set or not.
    for (bool quiet : {false, true}) {
        CaptureStdout();
        EXPECT_EQ(get_is_framework_version(quiet), rc::Success);
        EXPECT_EQ(GetCapturedStdout(), "Update Package version : 26.03.00.38\n");
    }
}

TEST_F(PackageTest, InstallerVersionPrintsOnlyWithoutQuiet) {
    CaptureStdout();
    EXPECT_EQ(get_is_installer_version(false), rc::Success);
    EXPECT_EQ(GetCapturedStdout(), "QAF Installer version : Not Available\n");
    CaptureStdout();
    // With quiet set nothing is printed, yet the support log below still holds both version lines.
    EXPECT_EQ(get_is_installer_version(true), rc::Success);
    EXPECT_EQ(GetCapturedStdout(), "");
    const std::string support = logs.support_log();
    EXPECT_TRUE(
        contains(support, "<< PACKAGE LOG >>Version Info QAF Installer version : Not Available"));
    EXPECT_TRUE(contains(
        support, "<< PACKAGE LOG >>Installer Version QAF Installer version : Not Available"));
}

TEST_F(PackageTest, QuietVersionPrintsTheRebrandedText) {
    FakeLibrarySide fake;
    // Each pass searches the text from its start again and replaces the 10-character "Quon, Inc.";
    // the loop ends because "Acme Ltd." does not contain the pattern.
    fake.rewrite = [](std::string& text) {
        for (std::size_t at; (at = text.find("Quon, Inc.")) != std::string::npos;) {
            text.replace(at, 10, "Acme Ltd.");
        }
    };
    ScopedLibrarySide scoped(fake);
    CaptureStdout();
    EXPECT_EQ(get_is_version(true), rc::Success);
    const std::string expected =
        "Update Package 26.03.00 (BLD_38) \n"
        "Copyright (C) 2026 Acme Ltd. All rights reserved.\n"
        "Version 1.2.3\nBuild 42\n\n";
    EXPECT_EQ(GetCapturedStdout(), expected);
    // The brand details are fetched once per version report.
    EXPECT_EQ(fake.count("get_sebrand_details"), 1u);
    const std::string log = logs.debug_log();
    EXPECT_TRUE(
        contains(log, "Version info fetched Successfully: Update Package 26.03.00 (BLD_38) \n"));
    EXPECT_TRUE(contains(log, "handle_cmd_args() - get_is_version return code: 0"));
    EXPECT_TRUE(contains(logs.package_log(), "Version info fetched Successfully: "));
}

TEST_F(PackageTest, VersionWithoutVersionTxtFails) {
    fs::remove(tree + "/Version.txt");
    make_package(tree);
    FakeLibrarySide fake;
    ScopedLibrarySide scoped(fake);
    CaptureStdout();
    EXPECT_EQ(get_is_version(true), rc::Failure);
    EXPECT_EQ(GetCapturedStdout(), "Version.txt File not found in archive " + package + "\n");
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log, "Version File not found inside the QAF"));
    EXPECT_TRUE(contains(log, "handle_cmd_args() - get_is_version return code: 1"));
    // Without Version.txt the report fails before any brand lookup is made.
    EXPECT_EQ(fake.count("get_sebrand_details"), 0u);
}

TEST_F(PackageTest, VersionTxtThatIsNotUtf8Fails) {
    // The bytes 0xff and 0xfe are never valid UTF-8, so the version text is refused and nothing is
    // printed.
    write_file(tree + "/Version.txt", "bad \xff\xfe text\n");
    make_package(tree);
    CaptureStdout();
    EXPECT_EQ(get_is_version(true), rc::Failure);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(contains(logs.debug_log(), "Failed to get the executable version!"));
}

// Neither a link's target name nor text past the documents' bound is shown
// as the package's version.
TEST_F(PackageTest, VersionTxtStoredAsALinkOrPastTheBoundFails) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // The first case stores Version.txt as a link to a file holding a plausible version; the
    // second case writes 16 MiB plus one byte, one past the bound.
    const Case cases[] = {
        {"link",
         [&] {
             fs::remove(tree + "/Version.txt");
             write_file(tree + "/notes.txt", "Version 9.9.9\n");
             fs::create_symlink("notes.txt", tree + "/Version.txt");
         }},
        {"past the bound",
         [&] { write_file(tree + "/Version.txt", std::string((16u << 20) + 1, 'v')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // With keep_links the link is stored as a link, not as the content of its target.
        make_package(tree, true);
        CaptureStdout();
        EXPECT_EQ(get_is_version(true), rc::Failure);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_TRUE(contains(logs.debug_log(), "Failed to get the executable version!"));
    }
}

TEST_F(PackageTest, VersionOfAFileWithoutArchivePrintsTheOpenFailure) {
    write_file(dir / "plain", fake_image());
    bind_package_file(dir / "plain");
    CaptureStdout();
    EXPECT_EQ(get_is_version(true), rc::Failure);
    // Opening fails because the file has no archive; the printed line names the path and an error
    // code.
    EXPECT_TRUE(GetCapturedStdout().starts_with("failed to open " + (dir / "plain") + " : err "));
    EXPECT_TRUE(contains(logs.debug_log(), "Failed to Open the Archived File"));
}

TEST(SmbiosInformationTest, DebugTextsInBothForms) {
    SMBIOSInformation info{"1.2.3", "0x0A3B", "SVC\"1", "Box\\9", "", "Line\nTwo"};
    // The single-line form escapes quotes, backslashes and newlines inside each value, and keeps
    // empty values as "".
    EXPECT_EQ(debug_text(info, false),
              "SMBIOSInformation { bios_version: \"1.2.3\", system_id: \"0x0A3B\", service_tag: "
              "\"SVC\\\"1\", product_name: \"Box\\\\9\", oem_name: \"\", vendor_name: "
              "\"Line\\nTwo\" }");
    // The multi-line form puts each field on its own line, indented four spaces, with a comma
    // after every field, the last one included.
    EXPECT_EQ(debug_text(info, true),
              "SMBIOSInformation {\n    bios_version: \"1.2.3\",\n    system_id: \"0x0A3B\",\n"
              "    service_tag: \"SVC\\\"1\",\n    product_name: \"Box\\\\9\",\n"
              "    oem_name: \"\",\n    vendor_name: \"Line\\nTwo\",\n}");
}

// ---- hashes ----

std::string sha256sum(const std::string& path) {
    // sha256sum prints the 64 hex digits first, then the path; only the digest is kept.
    return run({"sha256sum", path}).out.substr(0, 64);
}

TEST_F(PackageTest, HashLinesEqualSha256sumOfThePackageAndEachMember) {
    fs::create_directories(dir / "work");
    fs::copy_file(package, dir / "work/temp.exe");
    fs::create_directories(dir / "members");
    // bsdtar unpacks every member so that each one's digest can be computed independently of the
    // code under test.
    ASSERT_EQ(run({"bsdtar", "-xf", package, "-C", dir / "members"}).status, 0);
    log_package_hashes(dir / "work");
    const std::string log = logs.debug_log();
    const std::string path = dir / "work/temp.exe";
    EXPECT_TRUE(contains(log, "SHA-256 hash of " + path + ": " + sha256sum(path) + "\n"));
    EXPECT_TRUE(contains(log, "Extracting contents of " + path + ":"));
    std::size_t files = 0;
    for (const auto& name : lines_of(run({"bsdtar", "-tf", package}).out)) {
        // Folder entries end in "/" and get no hash line.
        if (name.ends_with("/")) continue;
        EXPECT_TRUE(contains(log, "- " + name + ": " + sha256sum(dir / "members/" + name) + "\n"))
            << name;
        ++files;
    }
    // The payload tree yields at least seven files; fewer would mean members were skipped.
    EXPECT_GE(files, 7u);
}

TEST_F(PackageTest, HashLinesOfMissingAndNonArchiveFiles) {
    // A folder without temp.exe gives one line saying so.
    log_package_hashes(dir / "nowhere");
    EXPECT_TRUE(contains(logs.debug_log(), "temp.exe does not exist"));
    fs::create_directories(dir / "work");
    write_file(dir / "work/temp.exe", "not an archive at all");
    log_package_hashes(dir / "work");
    const std::string log = logs.debug_log();
    EXPECT_TRUE(contains(log, "SHA-256 hash of " + (dir / "work/temp.exe") + ": " +
                                  sha256sum(dir / "work/temp.exe")));
    // The digest of the whole file is still logged, but opening it as an archive fails, so no
    // member list follows.
    EXPECT_TRUE(contains(log, "Error opening file " + (dir / "work/temp.exe") + " : "));
    EXPECT_FALSE(contains(log, "Extracting contents of"));
}

// A temp.exe an installer left as something else than a regular file is
// never opened to be read (a FIFO without a writer would wait for ever, a
// link to /dev/zero would be read for ever): one line says what it is, and
// the shut-down goes on. Read as a regular file, the same package digests as
// before.
TEST_F(PackageTest, HashLinesOnlyForARegularTempExe) {
    const std::string work = dir / "work";
    const std::string path = work + "/temp.exe";
    struct Case {
        const char* kind;
        std::function<void()> make;
    };
    // The two link cases differ: even a link to the real package is not followed. A folder is
    // refused too.
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a symbolic link", [&] { fs::create_symlink("/dev/zero", path); }},
        {"a symbolic link", [&] { fs::create_symlink(package, path); }},
        {"a folder", [&] { fs::create_directory(path); }},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty work folder, so an earlier case's entry cannot stand in
        // the way of the next one.
        fs::remove_all(work);
        fs::create_directories(work);
        c.make();
        // Only the log written during this case is examined, counted from its current length.
        const std::size_t from = logs.debug_log().size();
        log_package_hashes(work);
        const std::string log = logs.debug_log().substr(from);
        EXPECT_TRUE(contains(log, path + " is " + c.kind + ", not a regular file: not read\n"))
            << c.kind << "\n"
            << log;
        EXPECT_FALSE(contains(log, "SHA-256 hash of")) << log;
        EXPECT_FALSE(contains(log, "Extracting contents of")) << log;
    }
}

// A run that is ending reads no further block of temp.exe (it may be the
// package copy, gigabytes): its digest fails saying why, and no member is
// begun.
TEST_F(PackageTest, DigestsEndWhenTheRunIsEnding) {
    fs::create_directories(dir / "work");
    fs::copy_file(package, dir / "work/temp.exe");
    reset_run_ending_for_testing();
    // The run is marked as ending before any read, so the very first block of temp.exe is refused.
    note_run_ending();
    log_package_hashes(dir / "work");
    reset_run_ending_for_testing();
    const std::string log = logs.debug_log();
    const std::string path = dir / "work/temp.exe";
    EXPECT_TRUE(contains(log, "Error reading file " + path + ": the run is ending\n")) << log;
    EXPECT_FALSE(contains(log, "SHA-256 hash of")) << log;
    EXPECT_FALSE(contains(log, "Extracting contents of")) << log;
}

// The stop comes between two blocks of the same read: of temp.exe, or of a
// member (members may share their data many times over). The read ends at
// its next block, says why, and nothing after it is read.
TEST_F(PackageTest, DigestsEndAtTheNextBlockOnceTheRunIsEnding) {
    // Stored, so that temp.exe is several blocks long; big.bin, first, too.
    const std::string members = dir / "members";
    fs::create_directories(members);
    // 256 KiB stored uncompressed makes both temp.exe and big.bin several blocks long; big.bin is
    // zipped first, so small.txt is never reached once big.bin stops.
    write_file(members + "/big.bin", std::string(std::size_t{256} << 10, 'x'));
    write_file(members + "/small.txt", "small");
    fs::create_directories(dir / "work");
    const std::string path = dir / "work/temp.exe";
    ASSERT_EQ(run({"zip", "-q", "-0", "-X", path, "big.bin", "small.txt"}, members).status, 0);
    struct Case {
        const char* name;
        const char* stop_after;  // the first block hashed after this line, or at once
        std::string said;
        std::string never;
    } cases[] = {
        {"TempExe", nullptr, "Error reading file " + path + ": the run is ending\n",
         "SHA-256 hash of"},
        {"Member", "Extracting contents of", "Error reading file from big.bin: the run is ending\n",
         ": - "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_run_ending_for_testing();
        const std::size_t from = logs.debug_log().size();
        int blocks_after_stop = 0;
        // The hook runs for each hashed block. Once the run is ending, every further block is
        // counted and must stay at zero. Until then, the stop is noted at once, or only after this
        // case's log shows member hashing has begun.
        set_hashed_block_hook_for_testing([&] {
            if (run_ending()) {
                ++blocks_after_stop;
            } else if (c.stop_after == nullptr ||
                       contains(logs.debug_log().substr(from), c.stop_after)) {
                note_run_ending();
            }
        });
        log_package_hashes(dir / "work");
        // The hook is cleared so later tests hash without it.
        set_hashed_block_hook_for_testing({});
        reset_run_ending_for_testing();
        const std::string log = logs.debug_log().substr(from);
        EXPECT_EQ(blocks_after_stop, 0);
        EXPECT_TRUE(contains(log, c.said)) << log;
        EXPECT_FALSE(contains(log, c.never)) << log;
        EXPECT_FALSE(contains(log, "small.txt")) << log;
    }
}

// ---- space and build mode ----

TEST(SpaceCheckTest, BoundaryIsPackagePlusSixMegabytes) {
    // Package 100 MB: 106 MB free is refused and 107 accepted, so free space must exceed the
    // package by more than six megabytes.
    EXPECT_FALSE(space_check_verdict(100, 106, true));
    EXPECT_TRUE(space_check_verdict(100, 107, true));
    // In release mode, an unknown package size or an unknown free space is refused.
    EXPECT_FALSE(space_check_verdict(std::nullopt, 1000, true));
    EXPECT_FALSE(space_check_verdict(100, std::nullopt, true));
    // A debug build only needs the free space to be readable.
    EXPECT_TRUE(space_check_verdict(std::nullopt, 0, false));
    EXPECT_FALSE(space_check_verdict(100, std::nullopt, false));
}

TEST_F(PackageTest, PackageSizeIsTheSumOfMembersInMegabytes) {
    fs::create_directories(dir / "big");
    write_file(dir / "big/a", std::string(2u << 20, 'a'));
    write_file(dir / "big/b", std::string((1u << 20) + 5, 'b'));
    make_package(dir / "big");
    // 2 MiB plus 1 MiB and 5 bytes totals 3145733 bytes; the 5 extra bytes do not add a megabyte,
    // so the result is 3.
    EXPECT_EQ(get_qaf_size(), 3u);
    // Without a package path the size is unknown rather than zero, and the failure is logged.
    bind_package_file(dir / "missing-link");
    EXPECT_EQ(get_qaf_size(), std::nullopt);
    EXPECT_TRUE(contains(logs.debug_log(), "get_qaf_size() - failed to get the executable name"));
    EXPECT_TRUE(get_free_space_mb("/").has_value());
}

TEST(BuildModeTest, DebugExecutableNameIsNeverARelease) {
    // Only the release profile with an ordinary package name counts as a release. A name such as
    // SelfExtractable_deb, or a debug or unknown profile, does not.
    EXPECT_TRUE(is_release_build_for("release", "Pkg_1.2.BIN"));
    EXPECT_FALSE(is_release_build_for("release", "SelfExtractable_deb"));
    EXPECT_FALSE(is_release_build_for("debug", "Pkg_1.2.BIN"));
    EXPECT_FALSE(is_release_build_for("unknown", "SelfExtractable"));
    // This test build itself reports the release profile.
    EXPECT_EQ(build_profile(), "release");
}

}  // namespace
}  // namespace quon
