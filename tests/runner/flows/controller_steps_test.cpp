// The controller steps on real folders: payload placement before and after
// K17, the clean-up with its reboot through a recording command, and the
// preparation of the extraction folder from a real archive.
#include "runner/flows/controller_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/package_file.h"
#include "core/run_stop.h"
#include "core/testing_hooks.h"
#include "core/utility.h"
#include "extractor/temp_folder.h"
#include "flows_test_util.h"
#include "support/child_process.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::file_mode;
using testing::read_file;
using testing::utf16le;
using testing::write_executable;
using testing::write_file;

class ControllerSteps : public testing::FlowsTest {
  protected:
    void make_payload() {
        fs::create_directories(folder + "/payload/sub");
        write_file(folder + "/payload/a.img", "image a");
        write_file(folder + "/payload/sub/b.img", "image b");
        controller.extraction_dir = folder;
    }

    // Empties the folder, which is the current folder.
    void clear_folder() const {
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    }

    std::vector<std::string> sorted_payload() const {
        auto names = controller.payload_files;
        std::sort(names.begin(), names.end());
        return names;
    }

    // The recorder is started and not waited for: wait for its whole line, with
    // a ceiling a loaded machine does not reach.
    std::string reboot_record() const {
        const std::string path = reboot_recorder + ".log";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::string record = exists(path) ? read_file(path) : std::string();
            if (record.find('\n') != std::string::npos || std::chrono::steady_clock::now() >= until)
                return record;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    SelfExtractableController controller;
};

TEST_F(ControllerSteps, WithoutCopyRequiredThePayloadIsOnlyListed) {
    make_payload();
    EXPECT_EQ(move_payload_dir(controller, false), 0);
    EXPECT_EQ(sorted_payload(), (std::vector<std::string>{"payload/a.img", "payload/sub/b.img"}));
    EXPECT_TRUE(exists(folder + "/payload/a.img"));
    EXPECT_FALSE(exists(folder + "/a.img"));
    EXPECT_EQ(fake.count("get_is_system_k17_or_higher"), 0u);
}

TEST_F(ControllerSteps, BeforeK17ThePayloadIsMovedIntoTheFolder) {
    make_payload();
    fs::create_directories(folder + "/sub");
    write_file(folder + "/sub/kept", "already there");  // the folder cannot be renamed over it
    EXPECT_EQ(move_payload_dir(controller, true), 0);
    EXPECT_EQ(sorted_payload(), (std::vector<std::string>{"a.img", "sub/b.img"}));
    EXPECT_EQ(read_file(folder + "/a.img"), "image a");
    EXPECT_EQ(read_file(folder + "/sub/b.img"), "image b");
    EXPECT_EQ(read_file(folder + "/sub/kept"), "already there");
    EXPECT_FALSE(exists(folder + "/payload"));
    EXPECT_TRUE(logged("vector::sub/b.img"));
}

TEST_F(ControllerSteps, FromK17OnThePayloadIsCopied) {
    make_payload();
    fake.k17_or_higher = true;
    EXPECT_EQ(move_payload_dir(controller, true), 0);
    EXPECT_EQ(read_file(folder + "/a.img"), "image a");
    EXPECT_EQ(read_file(folder + "/sub/b.img"), "image b");
    EXPECT_TRUE(exists(folder + "/payload/a.img")) << "the payload folder stays";
    EXPECT_TRUE(logged("System is K17 Copying the contents of the payload directory."));
}

// A FIFO the inventory installer left in the payload (it ran before the
// payload is placed) is not waited on: the placement fails and says which
// file it is and what. In a child, bounded by its end (a cap only as a
// fail-safe): a copy that blocks is seen as hung.
TEST_F(ControllerSteps, FromK17AFifoInThePayloadFailsThePlacementWithoutBlocking) {
    make_payload();
    fake.k17_or_higher = true;
    const std::string fifo = folder + "/payload/sub/b.img";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const testing::ChildReport report = testing::run_in_child_capped(
        [&](int out) {
            const int placed = move_payload_dir(controller, true);
            const bool said = logged("Copy the contents of the payload directory failed.") &&
                              logged(fifo + ": it is a FIFO");
            testing::write_report(out, std::to_string(placed) + (said ? " said" : " unsaid"));
        },
        120);
    ASSERT_FALSE(report.hung) << "the placement blocked";
    EXPECT_EQ(report.text, "1 said");
}

// A folder "payload" in the payload is an entry like any other: before K17
// it is moved into the folder, where the installer finds its files, and is
// not taken for the payload folder itself.
TEST_F(ControllerSteps, BeforeK17AFolderNamedPayloadInThePayloadIsPlacedLikeAnyOther) {
    make_payload();
    fs::create_directories(folder + "/payload/payload");
    write_file(folder + "/payload/payload/x.bin", "image x");
    EXPECT_EQ(move_payload_dir(controller, true), 0);
    EXPECT_EQ(sorted_payload(), (std::vector<std::string>{"a.img", "payload/x.bin", "sub/b.img"}));
    EXPECT_EQ(read_file(folder + "/payload/x.bin"), "image x");
    EXPECT_EQ(read_file(folder + "/a.img"), "image a");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder + "/payload"), fs::directory_iterator()),
              1)
        << "only the folder placed stands there";
}

// What an installer put in place of payload/ is not the payload: a link to
// a folder elsewhere fails the placement on both generations, said, and
// nothing behind it is listed, moved, copied or removed.
TEST_F(ControllerSteps, ALinkInPlaceOfThePayloadFailsThePlacementSaid) {
    for (const bool k17 : {false, true}) {
        SCOPED_TRACE(k17 ? "K17" : "before K17");
        clear_folder();
        testing::TempDir outside;
        write_file(outside / "a.img", "the host's");
        fs::create_directories(outside / "sub");
        write_file(outside / "sub/b.img", "the host's too");
        fs::create_directory_symlink(outside.path(), folder + "/payload");
        controller.extraction_dir = folder;
        fake.k17_or_higher = k17;
        EXPECT_EQ(move_payload_dir(controller, true), 1);
        EXPECT_TRUE(controller.payload_files.empty());
        EXPECT_EQ(read_file(outside / "a.img"), "the host's");
        EXPECT_EQ(read_file(outside / "sub/b.img"), "the host's too");
        EXPECT_FALSE(exists(folder + "/a.img"));
        EXPECT_TRUE(fs::is_symlink(folder + "/payload"));
        const std::string said = (k17 ? "Copy the contents of the payload directory failed: "
                                      : "Moving the contents of the payload directory failed: ") +
                                 folder + "/payload: it is a symbolic link";
        EXPECT_NE(read_file(support_log).find(said), std::string::npos) << read_file(support_log);
    }
}

TEST_F(ControllerSteps, AMissingPayloadFolderIsNothingToPlace) {
    controller.extraction_dir = folder;
    EXPECT_EQ(move_payload_dir(controller, true), 0);
    EXPECT_TRUE(controller.payload_files.empty());
    EXPECT_TRUE(logged("move_payload_dir() - Failed to read the subdir content"));
}

TEST_F(ControllerSteps, AFileThatCannotBeMovedFailsThePlacement) {
    make_payload();
    fs::create_directories(folder + "/a.img/inside");  // a folder where the file goes
    EXPECT_EQ(move_payload_dir(controller, true), 1);
    EXPECT_EQ(read_file(folder + "/sub/b.img"), "image b") << "the other entries still move";
    EXPECT_FALSE(exists(folder + "/payload")) << "removed with what it still holds";
    EXPECT_TRUE(logged("Moving the contents of the payload directory failed."));
}

// Names that are not UTF-8 are the package's bytes: before K17 they are moved
// and from K17 on copied as they are, and listed as they are for the rollback
// list, a folder's and a file's alike. Where one cannot be placed (a folder
// stands where the file goes), the failure names it, escaped.
TEST_F(ControllerSteps, NamesThatAreNotUtf8ArePlacedByTheirBytes) {
    const std::string bad = "bad\xff\xfename.bin";
    const std::string folder_name = "d\xc3";
    for (const bool k17 : {false, true}) {
        SCOPED_TRACE(k17 ? "K17" : "before K17");
        clear_folder();
        fs::create_directories(folder + "/payload/" + folder_name);
        write_file(folder + "/payload/" + bad, "image bad");
        write_file(folder + "/payload/" + folder_name + "/" + bad, "image in d");
        controller.extraction_dir = folder;
        fake.k17_or_higher = k17;
        EXPECT_EQ(move_payload_dir(controller, true), 0);
        EXPECT_EQ(read_file(folder + "/" + bad), "image bad");
        EXPECT_EQ(read_file(folder + "/" + folder_name + "/" + bad), "image in d");
        EXPECT_EQ(sorted_payload(), (std::vector<std::string>{bad, folder_name + "/" + bad}));
    }
    for (const bool k17 : {false, true}) {
        SCOPED_TRACE(k17 ? "K17, blocked" : "before K17, blocked");
        clear_folder();
        fs::create_directories(folder + "/payload");
        write_file(folder + "/payload/" + bad, "image bad");
        fs::create_directories(folder + "/" + bad + "/inside");
        controller.extraction_dir = folder;
        fake.k17_or_higher = k17;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(move_payload_dir(controller, true), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string named = k17 ? folder + "/bad\\x{ff}\\x{fe}name.bin: Is a directory"
                                      : folder + "/payload/bad\\x{ff}\\x{fe}name.bin: ";
        EXPECT_NE(out.find(named), std::string::npos) << out;
    }
}

// A run told to end places nothing: the copy and the moves look for the stop
// before each entry and block, and the placement fails, saying why. With the
// server's generation not known (the controller no longer asked, no earlier
// answer) it is not tried at all.
TEST_F(ControllerSteps, ARunThatIsEndingPlacesNothingAndSaysWhy) {
    struct Case {
        const char* name;
        bool k17, not_known;
        std::string said;
    };
    for (const Case& c : {
             Case{"K17", true, false, "Copy the contents of the payload directory failed: "},
             Case{"before K17", false, false,
                  "Moving the contents of the payload directory failed: "},
             Case{"not known", false, true, "The payload was not placed: "},
         }) {
        SCOPED_TRACE(c.name);
        make_payload();
        fake.k17_or_higher = c.k17;
        fake.generation_not_known = c.not_known;
        note_run_ending();
        ::testing::internal::CaptureStdout();
        const ResultCode placed = move_payload_dir(controller, true);
        const std::string out = ::testing::internal::GetCapturedStdout();
        quon::testing::reset_run_ending_for_testing();
        EXPECT_EQ(placed, 1);
        EXPECT_EQ(out, "\n" + c.said + "the run is ending\n");
        EXPECT_FALSE(exists(folder + "/a.img"));
        EXPECT_FALSE(exists(folder + "/sub"));
        fs::remove_all(folder + "/payload");
    }
}

struct CleanupCase {
    const char* name;
    ResultCode code;
    bool removed;
    ResultCode result;
    bool reboots;
    friend std::ostream& operator<<(std::ostream& os, const CleanupCase& c) { return os << c.name; }
};

class Cleanup : public ControllerSteps, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(Cleanup, RemovesTheFolderForRebootCodesAndRebootsForSix) {
    const CleanupCase& c = GetParam();
    controller.extraction_dir = folder;
    set_temp_dir_path(folder);
    write_file(folder + "/file", "x");
    EXPECT_EQ(cleanup_n_exit(controller, c.code), c.result);
    EXPECT_EQ(!exists(folder), c.removed);
    EXPECT_EQ(controller.extraction_dir.empty(), c.removed);
    // Removed once: the run's end finds no folder recorded to remove again.
    EXPECT_EQ(get_temp_dir_path().empty(), c.removed);
    set_temp_dir_path("");
    if (c.removed) {
        EXPECT_EQ(fs::current_path().string(), start_dir) << "not inside the folder";
    }
    if (c.reboots) {
        EXPECT_EQ(reboot_record(), "shutdown -r now\n");
        EXPECT_TRUE(logged("shutdown() - Shutdown will begin in 120 seconds"));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(exists(reboot_recorder + ".log"));
        EXPECT_TRUE(c.removed ||
                    logged("cleanup_n_exit() - Else case. Exit code = " + std::to_string(c.code)));
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, Cleanup,
                         ::testing::Values(CleanupCase{"Success", 0, false, 0, false},
                                           CleanupCase{"Failure", 1, false, 1, false},
                                           CleanupCase{"SoftDependencies", 13, false, 13, false},
                                           CleanupCase{"RebootRequired", 2, true, 2, false},
                                           CleanupCase{"RebootSoftDeps", 14, true, 14, false},
                                           CleanupCase{"Reboot", 6, true, 6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerSteps, ARebootThatCannotStartIsAFailure) {
    testing::set_reboot_command_for_testing({dir / "no-such-program", "shutdown", "-r", "now"});
    controller.extraction_dir = folder;
    EXPECT_EQ(cleanup_n_exit(controller, rc::ExitReboot), rc::Failure);
    EXPECT_FALSE(exists(folder)) << "the folder is gone already";
    EXPECT_TRUE(logged("Restart Failed, error : No such file or directory"));
}

TEST_F(ControllerSteps, TheRebootProgramIsLookedUpInAbsoluteFoldersOnly) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    write_file(dir / "a/sudo", "not executable");
    write_executable(dir / "b/sudo", "#!/bin/sh\n");
    write_executable(folder + "/sudo", "#!/bin/sh\n");  // in the working directory
    EXPECT_EQ(find_in_path("sudo", ".:" + dir / "a" + "::" + dir / "b"), dir / "b/sudo");
    EXPECT_EQ(find_in_path("sudo", "relative:."), "");
    EXPECT_EQ(find_in_path("sudo", ""), "");
}

TEST_F(ControllerSteps, PreInstallCheckPreparesTheFolderOnce) {
    if (get_temporary_folder_path() != "/tmp") GTEST_SKIP() << "the base would be /opt/quon";
    // A package archive: an installer under l64/, a payload file, a descriptor.
    const std::string tree = dir / "tree";
    fs::create_directories(tree + "/l64");
    fs::create_directories(tree + "/payload");
    write_file(tree + "/l64/inventory", "#!/bin/sh\n");
    write_file(tree + "/payload/fw.img", "image");
    const std::string archive = dir / "package.zip";
    ASSERT_EQ(std::system(("cd '" + tree + "' && zip -qr '" + archive + "' l64 payload").c_str()),
              0);
    bind_package_file(archive);
    controller.package.releaseID = "QX7N2";

    EXPECT_EQ(pre_install_check(controller), 0);
    const std::string made = controller.extraction_dir;
    ASSERT_EQ(made.rfind("/tmp/", 0), 0u) << made;
    EXPECT_EQ(fs::current_path().string(), made);
    EXPECT_EQ(get_temp_dir_path(), made);
    EXPECT_EQ(read_file(made + "/payload/fw.img"), "image");
    EXPECT_EQ(read_file(made + "/inventory"), "#!/bin/sh\n") << "l64/ comes into the root";
    EXPECT_NE(file_mode(made + "/inventory") & 0111, 0u);
    const std::string support = read_file(support_log);
    EXPECT_NE(support.find("<< PACKAGE LOG >>Release ID: QX7N2\n"), std::string::npos);
    EXPECT_NE(support.find("<< PACKAGE LOG >>User: root\n"), std::string::npos);
    EXPECT_NE(support.find("Invoking " + made + "/packagename=\""), std::string::npos);

    const std::string before = debug_text();
    EXPECT_EQ(pre_install_check(controller), 0);
    EXPECT_EQ(controller.extraction_dir, made) << "no second folder";
    EXPECT_EQ(debug_text(), before) << "the second call logs nothing";
    delete_tmp_folder(made);
}

TEST_F(ControllerSteps, PreInstallCheckReportsAnArchiveThatCannotBeUnpacked) {
    if (get_temporary_folder_path() != "/tmp") GTEST_SKIP() << "the base would be /opt/quon";
    write_file(dir / "not-a-package", "MZ without an archive");
    bind_package_file(dir / "not-a-package");
    EXPECT_EQ(pre_install_check(controller), 1);
    EXPECT_FALSE(controller.pre_install_done);
    EXPECT_EQ(fs::current_path().string(), folder) << "the working directory stays";
    EXPECT_TRUE(logged("pre_install_check() - Extraction failed, reading from current directory"));
    if (!controller.extraction_dir.empty()) delete_tmp_folder(controller.extraction_dir);
}

}  // namespace
}  // namespace quon
