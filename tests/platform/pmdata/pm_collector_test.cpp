// The identity-module collection end to end: the simulated controller opens the
// secure-update session, the test probe finds the FAT-labelled disk while the
// controller presents it, the test mounter shows the fixture tree, and the
// control file decides the permission mask. GetIPMIPMDetails redirects standard
// error for the rest of its process, so it runs in a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "platform/pmdata/PMCommands.h"
#include "platform/pmdata/PMDataCollector.h"
#include "platform/pmdata/private_area.h"
#include "quon/library_side.h"
#include "support/pmdata_test_support.h"

namespace quon::pmdata_test {
namespace {

using quon::pmdata::CollectPMData;
using quon::pmdata::PMDataRecord;
using quon::sim::ControllerState;
using quon::sim::Fault;
using quon::sim::FaultKind;

// All four permissions are YES. Two elements sit in one token here, and only the first of them is
// read (see TwoElementsInOneToken), but every bit starts set, so the mask is 15 either way.
const char kEverythingAllowed[] =
    "<ALLOW_UPDATES>YES</ALLOW_UPDATES><ALLOW_BIOS_UPDATE>YES</ALLOW_BIOS_UPDATE>\n"
    "<ALLOW_OLVEX_UPDATE>YES</ALLOW_OLVEX_UPDATE><ALLOW_ZM_UPDATE>YES</ALLOW_ZM_UPDATE>\n";
// Each element is on its own line, so each is a token of its own and all four are read, clearing
// every bit to give 0.
const char kNothingAllowed[] =
    "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>\n"
    "<ALLOW_OLVEX_UPDATE>NO</ALLOW_OLVEX_UPDATE>\n<ALLOW_ZM_UPDATE>NO</ALLOW_ZM_UPDATE>\n";

// SecureDiskHost supplies the simulated controller, the probe, the mounter and the recorded
// requests. SetUp adds an identity module with status 2, a FAT12 image labelled SECUPD behind
// /dev/sdb, none.img behind /dev/sda, and a private copy of the fixture disk tree that the mounter
// shows for /dev/sdb.
class PmCollectorTest : public SecureDiskHost {
  protected:
    void SetUp() override {
        SecureDiskHost::SetUp();
        // The sg module counts as loaded unless a test clears this, as
        // WithoutTheSgModuleTheDiskIsFoundAmongDisksAlone does.
        sgLoaded = true;
        // With pm_status 2 the record gets brandType 2 and the product name as brandName. The
        // session number 0x1234 shows up little-endian as "34 12" in the later a2 23 and a2 01
        // requests.
        set_state([](ControllerState& s) {
            s.full_pm_status = true;
            s.pm_status = 2;
            s.product_name = "Acme Box 9";
            s.default_product_name = "Acme Default";
            s.secure_update_session = 0x1234;
        });
        const fs::path image = root / "images/secupd.img";
        make_fat_image(image, {"-F", "12", "-n", "SECUPD"}, 1440);
        add_generic("sg0", generic_device(0, 0, 0, 0, 0));
        add_generic("sg1", generic_device(6, 0, 0, 0));
        probe.add("/dev/sda", disk_device(0, 0, 0, 0, root / "images/none.img"));
        probe.add("/dev/sdb", disk_device(6, 0, 0, 0, image));
        // The disk exists only while the controller presents it.
        probe.present = [this] { return sim.state().disk_presented; };
        mounter.present = probe.present;
        tree = root / "disk";
        // The tree is copied, not linked, so tests can edit or delete the control file without
        // touching the shared fixtures.
        fs::copy(fs::path(QUON_FIXTURES_DIR) / "pmdata/disk", tree, fs::copy_options::recursive);
        mounter.trees["/dev/sdb"] = tree;
    }
    void release_library() override { pmdata::PMUnInitIPMILibrary(); }

    // When arbitrator is set, a ps run gets an output line naming the USB arbitrator process
    // before the call passes on to the base run.
    int run(const std::vector<std::string>& argv, std::string* output) override {
        if (arbitrator && fs::path(argv[0]).filename() == "ps" && output != nullptr)
            *output = "root 77 /usr/lib/vmware/bin/vmware-usbarbitrator\n";
        return SecureDiskHost::run(argv, output);
    }

    // The whole state is read, changed and written back, so a lambda that touches one field leaves
    // the others as SetUp set them.
    void set_state(const std::function<void(ControllerState&)>& change) {
        ControllerState state = sim.state();
        change(state);
        sim.set_state(state);
    }

    // A mode 7 collection copies the disk's qaf folder, so this file decides the mask.
    void set_control_file(const std::string& text) { write_file(tree / "qaf/QAFCtrl.xml", text); }

    // GetIPMIPMDetails as the runner calls it, in a process of its own.
    int mask_in_child() {
        // The lambda's string is the child's result. An empty result maps to -1, outside the 0 to
        // 15 range, so a failed child never matches a mask.
        ChildOutcome outcome = run_in_child([] { return std::to_string(GetIPMIPMDetails()); });
        EXPECT_EQ(outcome.status, 0);
        // Nothing may reach standard error, since GetIPMIPMDetails sends it to /dev/null.
        EXPECT_EQ(outcome.stderrText, "");
        return outcome.result.empty() ? -1 : std::stoi(outcome.result);
    }

    // Matching is by prefix, using rfind at position 0, so "30 a2 23" also matches "30 a2 23 34 12
    // 00 00 00 00".
    bool sent(const std::string& prefix) {
        for (const auto& line : request_hex()) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    fs::path tree;
    // Only RunningUsbArbitratorPreventsTheSession sets this, which makes run report a running
    // arbitrator.
    bool arbitrator = false;
};

// ---- the permission mask ---------------------------------------------------

struct ControlCase {
    const char* name;
    std::string text;
    int mask;
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlFileVariants : public PmCollectorTest,
                            public ::testing::WithParamInterface<ControlCase> {};

// After a child run, both the rule files and the work area must be gone, so each run removes what
// it created.
TEST_P(ControlFileVariants, GiveTheMask) {
    set_control_file(GetParam().text);
    EXPECT_EQ(mask_in_child(), GetParam().mask);
    // Everything the run put on the host is gone again.
    EXPECT_TRUE(rule_files().empty());
    EXPECT_TRUE(fs::is_empty(paths.workBase));
}

// Each "<filler/> " is one blank-separated token, so an element placed after tokens(100) is token
// 101.
std::string tokens(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "<filler/> ";
    return text;
}

// The masks give the bits: ALLOW_UPDATES 1, BIOS 2, OLVEX 4, ZM 8, all set at the start. For
// example, OnlyOlvexNo is 15 − 4 = 11, and TabsAndLinesBetween clears 1 and 8 to give 6. Names and
// values match in any case. Blanks around the value, or a value other than YES or NO, leave the
// bit as it is. Only the first element of a token counts, the last value for an element wins, and
// only the first 101 tokens are read.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlFileVariants,
    ::testing::Values(
        ControlCase{"AllYes", kEverythingAllowed, 15}, ControlCase{"AllNo", kNothingAllowed, 0},
        ControlCase{"OnlyBiosNo", "<Q>\n<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>\n</Q>\n", 13},
        ControlCase{"OnlyOlvexNo", "<ALLOW_OLVEX_UPDATE>NO</ALLOW_OLVEX_UPDATE>", 11},
        ControlCase{"OnlyZmNo", "<ALLOW_ZM_UPDATE>NO</ALLOW_ZM_UPDATE>", 7},
        ControlCase{"NoElements", "<QAFCtrl></QAFCtrl>\n", 15}, ControlCase{"EmptyFile", "", 15},
        ControlCase{"LowerCase", "<allow_updates>no</allow_updates>", 14},
        ControlCase{"MixedCase", "<Allow_Bios_Update>No</Allow_Bios_Update>", 13},
        ControlCase{"BlanksAroundValue", "<ALLOW_UPDATES> NO </ALLOW_UPDATES>", 15},
        ControlCase{
            "TabsAndLinesBetween",
            "\t<ALLOW_UPDATES>NO</ALLOW_UPDATES>\r\n\n\t<ALLOW_ZM_UPDATE>NO</ALLOW_ZM_UPDATE>", 6},
        ControlCase{"TwoElementsInOneToken",
                    "<ALLOW_UPDATES>NO</ALLOW_UPDATES><ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>",
                    14},
        ControlCase{"LaterYesWins",
                    "<ALLOW_ZM_UPDATE>NO</ALLOW_ZM_UPDATE> <ALLOW_ZM_UPDATE>YES</ALLOW_ZM_UPDATE>",
                    15},
        ControlCase{"LaterNoWins",
                    "<ALLOW_ZM_UPDATE>YES</ALLOW_ZM_UPDATE> <ALLOW_ZM_UPDATE>NO</ALLOW_ZM_UPDATE>",
                    7},
        ControlCase{"ValueNeitherYesNorNo", "<ALLOW_UPDATES>MAYBE</ALLOW_UPDATES>", 15},
        ControlCase{"Token101IsRead", tokens(100) + "<ALLOW_UPDATES>NO</ALLOW_UPDATES>", 14},
        ControlCase{"Token102IsIgnored", tokens(101) + "<ALLOW_UPDATES>NO</ALLOW_UPDATES>", 15},
        // A run of more than 1023 characters goes on as the next token.
        ControlCase{"LongTokenSplits", std::string(1023, 'x') + "<ALLOW_UPDATES>NO</ALLOW_UPDATES>",
                    14},
        ControlCase{"LongTokenSplitsInsideElement",
                    std::string(1020, 'x') + "<ALLOW_UPDATES>NO</ALLOW_UPDATES>", 15}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture control file allows updates and OLVEX only, so the mask is 1 + 4 = 5.
TEST_F(PmCollectorTest, FixtureDiskGivesItsMaskThroughTheCHeader) {
    EXPECT_EQ(mask_in_child(), ALLOW_UPDATES_BIT | ALLOW_OLVEX_UPDATE_BIT);
}

// With no control file nothing is cleared, so all four bits stay set.
TEST_F(PmCollectorTest, MissingControlFileLeavesEveryPermission) {
    fs::remove(tree / "qaf/QAFCtrl.xml");
    EXPECT_EQ(mask_in_child(), 15);
}

// Standard error goes to /dev/null for the rest of the process, child
// processes included.
TEST_F(PmCollectorTest, StandardErrorStaysRedirectedForTheRestOfTheProcess) {
    // Only "before" may reach the captured standard error; "after", the raw write and the ls error
    // must all vanish.
    ChildOutcome outcome = run_in_child([] {
        std::fprintf(stderr, "before\n");
        std::fflush(stderr);
        const int mask = GetIPMIPMDetails();
        std::fprintf(stderr, "after\n");
        std::fflush(stderr);
        (void)!::write(STDERR_FILENO, "raw\n", 4);
        // A program started afterwards inherits the redirection.
        ToolResult tool = run_tool({"/bin/ls", "/nonexistent-quon-path"}, "/dev/null");
        struct stat err {
        }, null{};
        // Standard error counts as /dev/null when it is a character device with the same device
        // number.
        const bool toNull = ::fstat(STDERR_FILENO, &err) == 0 && ::stat("/dev/null", &null) == 0 &&
                            err.st_rdev == null.st_rdev && S_ISCHR(err.st_mode);
        return std::to_string(mask) + (toNull ? " null" : " not-null") +
               (tool.status != 0 ? " tool-failed" : " tool-ok");
    });
    EXPECT_EQ(outcome.status, 0);
    // 5 is the fixture mask. ls fails on the missing path, yet its message never shows.
    EXPECT_EQ(outcome.result, "5 null tool-failed");
    EXPECT_EQ(outcome.stderrText, "before\n");
}

// A second call in the same process starts from what the first one left.
TEST_F(PmCollectorTest, FlagsLiveForTheWholeProcess) {
    // The lambda captures this so that set_control_file and set_state work inside the child.
    ChildOutcome outcome = run_in_child([this] {
        std::string masks = std::to_string(GetIPMIPMDetails());
        set_control_file("<ALLOW_UPDATES>NO</ALLOW_UPDATES>");
        masks += " " + std::to_string(GetIPMIPMDetails());
        set_state([](ControllerState& s) { s.pm_status = 0; });
        masks += " " + std::to_string(GetIPMIPMDetails());
        return masks;
    });
    // The second call clears bit 1, taking the mask from 5 to 4. With no identity module the third
    // call still gives 4, so that path keeps the flags from earlier calls instead of resetting
    // them to 15.
    EXPECT_EQ(outcome.result, "5 4 4");
}

// With pm_status 0 the kNothingAllowed file is never read. The mask stays 15, and only two
// requests are sent, with no udev, probe or mount work.
TEST_F(PmCollectorTest, NoIdentityModuleGivesFifteenWithoutSession) {
    set_control_file(kNothingAllowed);
    set_state([](ControllerState& s) { s.pm_status = 0; });
    EXPECT_EQ(mask_in_child(), 15);

    std::unique_ptr<PMDataRecord> record;
    EXPECT_EQ(CollectPMData(7, record), 0);
    // Status 1 marks the no-module case, apart from the 0 of a normal collection and the -1 of a
    // failure.
    EXPECT_EQ(record->status, 1);
    EXPECT_EQ(record->brandType, 0);
    EXPECT_FALSE(record->filesDirectory);
    EXPECT_FALSE(record->manufacturerName);
    EXPECT_EQ(request_hex(),
              (std::vector<std::string>{"30 a9 12 00 00 00", "30 d0 01 29 08 00 00 00"}));
    EXPECT_TRUE(programs_named("udevadm").empty());
    EXPECT_EQ(probe.open_calls(), 0);
    EXPECT_TRUE(mounter.mounts.empty());
}

TEST_F(PmCollectorTest, ShortStatusAnswerCountsAsNoIdentityModule) {
    set_control_file(kNothingAllowed);
    // A status answer that is not full is handled like pm_status 0.
    set_state([](ControllerState& s) { s.full_pm_status = false; });
    EXPECT_EQ(mask_in_child(), 15);
}

// ---- one collection in detail ---------------------------------------------

TEST_F(PmCollectorTest, CollectionRunsTheSessionAroundTheCopy) {
    std::unique_ptr<PMDataRecord> record;
    EXPECT_EQ(CollectPMData(7, record), 0);
    EXPECT_EQ(record->status, 0);
    EXPECT_EQ(record->brandType, 2);
    EXPECT_EQ(record->brandName, "Acme Box 9");
    EXPECT_EQ(record->defaultBrandName, "Acme Default");
    EXPECT_EQ(record->manufacturerName, "");
    EXPECT_FALSE(record->errorText);
    EXPECT_EQ(record->lockdown, 0);
    // The 07 in the a2 21 request is the collection mode; ModeSixCopiesIntoTheCustomizationFolder
    // looks for 06 instead. The session 0x1234 from SetUp ends the list as "34 12" in the a2 23
    // and a2 01 requests, which are sent after the copy.
    EXPECT_EQ(request_hex(), (std::vector<std::string>{
                                 "30 a9 12 00 00 00",
                                 "30 d0 01 29 08 00 00 00",
                                 "30 a9 14 00 00 00",
                                 "30 a9 13 00 00 00",
                                 "30 a2 21 fa 00 07 ff ff 00 00 00 00",
                                 "30 a2 23 34 12 00 00 00 00",
                                 "30 a2 01 34 12 00 00",
                             }));
    ASSERT_TRUE(record->filesDirectory);
    const fs::path files = *record->filesDirectory;
    EXPECT_EQ(files, fs::path(pmdata::PrivateTargetDir(7)));
    // PrivateTargetDir(7) lies three levels below workBase.
    EXPECT_EQ(files.parent_path().parent_path().parent_path(), fs::path(paths.workBase));
    // The mode's subdirectory is copied into the target, privately.
    EXPECT_EQ(read_file(files / "qaf/QAFCtrl.xml"), read_file(tree / "qaf/QAFCtrl.xml"));
    EXPECT_EQ(read_file(files / "qaf/pivel.txt"), "PIVEL=1\n");
    // Only the mode's subdirectory is copied; the disk's common folder stays behind.
    EXPECT_FALSE(fs::exists(files / "common"));
    // The copy gets owner-only modes: 0700 for folders and 0600 for files.
    EXPECT_EQ(fs::status(files / "qaf").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(files / "qaf/QAFCtrl.xml").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // Mounted once, while the controller presented the disk, and unmounted.
    ASSERT_EQ(mounter.mounts.size(), 1u);
    EXPECT_EQ(mounter.mounts[0].device, "/dev/sdb");
    EXPECT_TRUE(mounter.mounts[0].privateDir);
    EXPECT_EQ(mounter.unmounts, (std::vector<std::string>{mounter.mounts[0].mountPoint}));
    EXPECT_FALSE(sim.state().disk_presented);
    // Rules in place during the session only; udev reloaded both times.
    EXPECT_TRUE(rule_files().empty());
    EXPECT_EQ(programs_named("udevadm").size(), 2u);

    // Once the private area is removed, nothing of the run is left under workBase.
    pmdata::RemovePrivateArea();
    EXPECT_TRUE(fs::is_empty(paths.workBase));
}

TEST_F(PmCollectorTest, ModeSixCopiesIntoTheCustomizationFolder) {
    std::unique_ptr<PMDataRecord> record;
    CollectPMData(6, record);
    ASSERT_TRUE(record->filesDirectory);
    EXPECT_EQ(fs::path(*record->filesDirectory).filename(), "customization");
    EXPECT_EQ(read_file(fs::path(*record->filesDirectory) / "varn/custom.txt"), "Theme=dark\n");
    EXPECT_TRUE(sent("30 a2 21 fa 00 06 ff ff"));
}

TEST_F(PmCollectorTest, WithoutTheSgModuleTheDiskIsFoundAmongDisksAlone) {
    // With sgLoaded false, the same /dev/sdb must still be chosen and mounted.
    sgLoaded = false;
    std::unique_ptr<PMDataRecord> record;
    CollectPMData(7, record);
    EXPECT_TRUE(record->filesDirectory);
    ASSERT_EQ(mounter.mounts.size(), 1u);
    EXPECT_EQ(mounter.mounts[0].device, "/dev/sdb");
}

TEST_F(PmCollectorTest, SessionThatNeverOpensRemovesTheRulesAndCopiesNothing) {
    set_control_file(kNothingAllowed);
    set_state([](ControllerState& s) {
        s.open_pending = true;
        // With open_busy_polls -1 the session never opens. After nine waits of 2000 the attempt
        // stops, and neither a2 23 nor a2 01 is sent.
        s.open_busy_polls = -1;
    });
    std::unique_ptr<PMDataRecord> record;
    CollectPMData(7, record);
    EXPECT_FALSE(record->filesDirectory);
    EXPECT_EQ(record->errorText, "IPMI Command failed");
    // Only errorText carries the failed session; the brand fields stay valid.
    EXPECT_EQ(record->status, 0);  // the brand data was read
    EXPECT_TRUE(rule_files().empty());
    EXPECT_EQ(programs_named("udevadm").size(), 2u);
    EXPECT_FALSE(sent("30 a2 23"));
    EXPECT_FALSE(sent("30 a2 01"));
    EXPECT_TRUE(mounter.mounts.empty());
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(9, 2000));

    // Nothing was copied, so the deny-everything control file is never read and the mask stays 15.
    EXPECT_EQ(mask_in_child(), 15);
}

TEST_F(PmCollectorTest, SessionOpenedAfterPollingIsUsed) {
    set_state([](ControllerState& s) {
        s.open_pending = true;
        // Opening takes two busy polls and ending takes one. The session still completes, and the
        // fixture mask 5 comes through.
        s.open_busy_polls = 2;
        s.end_pending = true;
        s.end_busy_polls = 1;
    });
    EXPECT_EQ(mask_in_child(), 5);
}

// Old files in the target never stand in for this run's copy.
TEST_F(PmCollectorTest, FailedCopyNeverUsesStaleData) {
    set_control_file(kEverythingAllowed);
    fs::remove_all(tree / "qaf");  // the disk lacks the control folder
    ChildOutcome outcome = run_in_child([] {
        const std::string target = pmdata::PrivateTargetDir(7);
        // A stale control file that denies everything is planted in the target before the call.
        // The disk has no qaf folder, so a result of 15 shows the stale file was ignored rather
        // than read as 0.
        fs::create_directories(target + "/qaf");
        ::chmod(fs::path(target).parent_path().c_str(), 0700);
        std::FILE* f = std::fopen((target + "/qaf/QAFCtrl.xml").c_str(), "w");
        std::fputs(kNothingAllowed, f);
        std::fclose(f);
        return std::to_string(GetIPMIPMDetails());
    });
    EXPECT_EQ(outcome.result, "15");

    std::unique_ptr<PMDataRecord> record;
    const std::string target = pmdata::PrivateTargetDir(7);
    // The parent repeats that setup through EnsurePrivateDir and expects the failed run to leave
    // the target empty.
    ASSERT_TRUE(pmdata::EnsurePrivateDir(fs::path(target).parent_path()));
    ASSERT_TRUE(pmdata::EnsurePrivateDir(target));
    write_file(fs::path(target) / "qaf/QAFCtrl.xml", kNothingAllowed);
    CollectPMData(7, record);
    EXPECT_FALSE(record->filesDirectory);
    EXPECT_TRUE(fs::is_empty(target));
    // 60 copy attempts two seconds apart, then the disk is unmounted and the
    // session ended all the same.
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(60, 2000));
    EXPECT_EQ(mounter.unmounts.size(), 1u);
    EXPECT_TRUE(sent("30 a2 23 34 12"));
}

TEST_F(PmCollectorTest, DiskThatCannotBeMountedStillEndsTheSession) {
    // There are more failures than the 60 mount attempts allowed, so every attempt fails.
    mounter.failures = 1000;
    std::unique_ptr<PMDataRecord> record;
    CollectPMData(7, record);
    EXPECT_FALSE(record->filesDirectory);
    // After 60 tries the session is still ended and the rules removed.
    EXPECT_EQ(mounter.mounts.size(), 60u);
    EXPECT_TRUE(sent("30 a2 23 34 12"));
    EXPECT_TRUE(sent("30 a2 01 34 12"));
    EXPECT_TRUE(rule_files().empty());
}

TEST_F(PmCollectorTest, FailedEndOfSessionKeepsTheCopiedData) {
    Fault f;
    f.kind = FaultKind::CompletionCode;
    f.completion_code = 0xC0;
    f.netfn = 0x30;
    f.cmd = 0xA2;
    f.count = -1;
    // Only the end requests fail: open the session first, then inject.
    set_control_file(kNothingAllowed);
    // The fault is injected from after_mount, so only a2 requests sent after mounting get
    // completion code 0xC0; the request that opened the session succeeded.
    mounter.after_mount = [&] { sim.inject(f); };
    // 0 is the kNothingAllowed mask, so the copied file is used even though ending the session
    // failed.
    EXPECT_EQ(mask_in_child(), 0);
}

TEST_F(PmCollectorTest, LibraryThatCannotStartLeavesEveryPermission) {
    set_control_file(kNothingAllowed);
    // With no device paths the library cannot start, so the record carries the initialization
    // error and the mask keeps every bit.
    device.set_device_paths({});
    std::unique_ptr<PMDataRecord> record;
    EXPECT_EQ(CollectPMData(7, record), 1);
    EXPECT_EQ(record->status, -1);
    EXPECT_EQ(record->brandType, 1);
    EXPECT_EQ(record->errorText, "ZRM IPMI Library Initialization failed");
    EXPECT_EQ(mask_in_child(), 15);
}

// One row of the brand table: the controller change, whether the mounter sees the disk,
// CollectPMData's return value and the expected record fields. files and manufacturer say only
// whether those optionals are set.
struct BrandCase {
    const char* name;
    std::function<void(ControllerState&)> state;
    bool diskPresent;
    int result;
    std::int32_t status;
    std::int32_t brandType;
    std::optional<std::string> brandName;
    std::optional<std::string> defaultBrandName;
    std::optional<std::string> errorText;
    bool files;
    bool manufacturer;
};
void PrintTo(const BrandCase& c, std::ostream* os) { *os << c.name; }

class BrandRecords : public PmCollectorTest, public ::testing::WithParamInterface<BrandCase> {};

TEST_P(BrandRecords, FollowTheStatusAndTheNames) {
    const BrandCase& c = GetParam();
    set_state(c.state);
    // This hides the disk from the mounter only; the probe still finds it.
    if (!c.diskPresent) mounter.present = [] { return false; };
    std::unique_ptr<PMDataRecord> record;
    EXPECT_EQ(CollectPMData(7, record), c.result);
    EXPECT_EQ(record->status, c.status);
    EXPECT_EQ(record->brandType, c.brandType);
    EXPECT_EQ(record->brandName, c.brandName);
    EXPECT_EQ(record->defaultBrandName, c.defaultBrandName);
    EXPECT_EQ(record->errorText, c.errorText);
    EXPECT_EQ(record->filesDirectory.has_value(), c.files);
    EXPECT_EQ(record->manufacturerName.has_value(), c.manufacturer);
}

// The status maps to brandType: 1 is debranded, 2 a string rebrand, 3 a complete rebrand. A
// complete rebrand whose disk cannot be mounted falls back to 2. A missing name gives status -1
// with "IPMI Command failed", and a rebrand without its default name drops to 1. Status 0x80 gives
// -1 with no error text, and a refused status request makes CollectPMData return 1. Only statuses
// 2 to 4 set manufacturerName.
INSTANTIATE_TEST_SUITE_P(
    Table, BrandRecords,
    ::testing::Values(
        BrandCase{"Debranded", [](ControllerState& s) { s.pm_status = 1; }, true, 0, 0, 1,
                  std::nullopt, "Acme Default", std::nullopt, true, false},
        BrandCase{"DebrandedWithoutDefaultName",
                  [](ControllerState& s) {
                      s.pm_status = 1;
                      s.default_product_name.clear();
                  },
                  true, 0, -1, 1, std::nullopt, std::nullopt, "IPMI Command failed", true, false},
        BrandCase{"StringRebrand", [](ControllerState& s) { s.pm_status = 2; }, true, 0, 0, 2,
                  "Acme Box 9", "Acme Default", std::nullopt, true, true},
        BrandCase{"CompleteRebrand", [](ControllerState& s) { s.pm_status = 3; }, true, 0, 0, 3,
                  "Acme Box 9", "Acme Default", std::nullopt, true, true},
        BrandCase{"CompleteRebrandWithoutFiles", [](ControllerState& s) { s.pm_status = 3; }, false,
                  0, 0, 2, "Acme Box 9", "Acme Default", std::nullopt, false, true},
        BrandCase{"MakerBrandedWithoutName",
                  [](ControllerState& s) {
                      s.pm_status = 4;
                      s.product_name.clear();
                  },
                  true, 0, -1, 4, std::nullopt, std::nullopt, "IPMI Command failed", true, true},
        BrandCase{"RebrandedWithoutDefaultName",
                  [](ControllerState& s) {
                      s.pm_status = 3;
                      s.default_product_name.clear();
                  },
                  true, 0, -1, 1, "Acme Box 9", std::nullopt, "IPMI Command failed", true, true},
        BrandCase{"StatusOutOfRange", [](ControllerState& s) { s.pm_status = 0x80; }, true, 0, -1,
                  0, std::nullopt, std::nullopt, std::nullopt, false, false},
        BrandCase{"StatusRefused", [](ControllerState& s) { s.pm_status_completion = 0xCB; }, true,
                  1, -1, 0, std::nullopt, std::nullopt, "IPMI Command failed", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PmCollectorTest, LockdownIsRecorded) {
    // A locked controller shows up as lockdown 1 in the record.
    set_state([](ControllerState& s) { s.locked = true; });
    std::unique_ptr<PMDataRecord> record;
    CollectPMData(7, record);
    EXPECT_EQ(record->lockdown, 1);
}

TEST_F(PmCollectorTest, RunningUsbArbitratorPreventsTheSession) {
    // With this release file and ps showing the arbitrator running, no a2 request is sent, udev is
    // not touched and the mask stays 15.
    write_file(root / "etc/vmware-release", "VMware ESX 4.1\n");
    arbitrator = true;
    set_control_file(kNothingAllowed);
    std::unique_ptr<PMDataRecord> record;
    CollectPMData(7, record);
    EXPECT_FALSE(record->filesDirectory);
    EXPECT_FALSE(sent("30 a2"));
    EXPECT_TRUE(programs_named("udevadm").empty());
    EXPECT_EQ(mask_in_child(), 15);
}

}  // namespace
}  // namespace quon::pmdata_test
