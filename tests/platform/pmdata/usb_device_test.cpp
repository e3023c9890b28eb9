// The secure-update disk on the host: the udev rule files, the operating-system
// detection, the SCSI generic and disk matching through the test probe, and
// mounting through the test mounter into the run's private mount point.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/testing_hooks.h"
#include "platform/pmdata/USBDevice.h"
#include "platform/pmdata/private_area.h"
#include "support/pmdata_test_support.h"

namespace quon::pmdata_test {
namespace {

using quon::pmdata::USBDevice;

// Fixture for USBDevice on the simulated host. fat_image makes FAT images for the probe,
// pretend_esxi switches the system name, and fixture reads the expected rule texts.
class UsbDeviceTest : public SecureDiskHost {
  protected:
    void TearDown() override {
        // Removes the uname override, so ESXi detection cannot leak from one test into the next.
        quon::base::testing::set_uname_for_testing({});
        SecureDiskHost::TearDown();
    }

    fs::path fat_image(const std::string& name, const std::string& label) {
        fs::path img = root / "images" / name;
        std::vector<std::string> options{"-F", "12"};
        // The -n label pair is added only for a non-empty label, so fat_image("blank.img", "")
        // gives an image with no label at all.
        if (!label.empty()) options.insert(options.end(), {"-n", label});
        make_fat_image(img, options, 1440);
        return img;
    }

    static void pretend_esxi() {
        // Zeroes the whole utsname and sets only sysname to "VMkernel"; the 0 returned stands for
        // a successful uname call.
        quon::base::testing::set_uname_for_testing([](struct utsname& u) {
            std::memset(&u, 0, sizeof u);
            std::strcpy(u.sysname, "VMkernel");
            return 0;
        });
    }

    static std::string fixture(const char* name) {
        // Expected files live in a pmdata folder under the build-time fixtures directory.
        return read_file(fs::path(QUON_FIXTURES_DIR) / "pmdata" / name);
    }
};

// ---- udev rules ------------------------------------------------------------

TEST_F(UsbDeviceTest, RuleFilesAreWrittenByteExactIntoEveryRuleDirectoryAndRemovedAgain) {
    // Installation writes both rule files into each of the three rule directories (2 × 3 = 6
    // files) and reloads udev once.
    USBDevice device;
    EXPECT_TRUE(device.InstallUdevRules());
    for (const auto& dir : paths.ruleDirs) {
        for (const char* name : {"00-secupd-quon.rules", "98-secupdusb.rules"}) {
            const fs::path file = fs::path(dir) / name;
            EXPECT_EQ(read_file(file), fixture(name)) << file;
            struct stat st {};
            // lstat, not stat, so a link left at the name would fail the S_ISREG check instead of
            // being followed.
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // Only permission bits are compared: the 07777 mask drops the file-type bits.
            EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
        }
    }
    EXPECT_EQ(rule_files().size(), 6u);  // no temporary files left behind
    EXPECT_EQ(programs_named("udevadm"),
              (std::vector<std::string>{"udevadm control --reload-rules"}));

    EXPECT_TRUE(device.UninstallUdevRules());
    EXPECT_TRUE(rule_files().empty());
    // Uninstalling reloads again, making two udevadm runs in all.
    EXPECT_EQ(programs_named("udevadm").size(), 2u);
}

TEST_F(UsbDeviceTest, RuleFileTextsMatchTheFixtures) {
    // The built-in texts must equal the fixture files byte for byte.
    EXPECT_EQ(pmdata::kQuonRulesText, fixture("00-secupd-quon.rules"));
    EXPECT_EQ(pmdata::kUsbRulesText, fixture("98-secupdusb.rules"));
    // "98-secupdusb.rules" ends with an empty line, "00-secupd-quon.rules" does not.
    EXPECT_EQ(std::string(pmdata::kUsbRulesText).substr(std::strlen(pmdata::kUsbRulesText) - 2),
              "\n\n");
    EXPECT_NE(std::string(pmdata::kQuonRulesText).substr(std::strlen(pmdata::kQuonRulesText) - 2),
              "\n\n");
}

TEST_F(UsbDeviceTest, MissingRuleDirectoryIsSkipped) {
    // Removing the third rule directory leaves two directories, so 2 × 2 = 4 files.
    fs::remove_all(paths.ruleDirs[2]);
    USBDevice device;
    EXPECT_TRUE(device.InstallUdevRules());
    EXPECT_EQ(rule_files().size(), 4u);
    // Installation must not recreate a directory that is gone.
    EXPECT_FALSE(fs::exists(paths.ruleDirs[2]));
    device.UninstallUdevRules();
    EXPECT_TRUE(rule_files().empty());
}

// Whatever sits at a rule file's name is replaced, never written through.
TEST_F(UsbDeviceTest, LinkAtTheRuleFileNameIsReplacedNotFollowed) {
    const fs::path victim = root / "victim";
    write_file(victim, "keep me\n");
    const fs::path rule = fs::path(paths.ruleDirs[0]) / "00-secupd-quon.rules";
    // A symlink at the rule name, pointing at a file outside the rule directories.
    fs::create_symlink(victim, rule);
    USBDevice device;
    device.InstallUdevRules();
    // The target keeps its text, and the name now holds a regular file with the rule text.
    EXPECT_EQ(read_file(victim), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(rule));
    EXPECT_EQ(read_file(rule), fixture("00-secupd-quon.rules"));
}

TEST_F(UsbDeviceTest, ReloadUsesUdevcontrolWithoutUdevadmAndNothingWithoutEither) {
    // Without udevadm and with an empty udevcontrol file present, the reload falls back to
    // "udevcontrol reload_rules".
    fs::remove(paths.udevadm);
    write_file(paths.udevcontrol, "");
    {
        USBDevice device;
        EXPECT_TRUE(device.InstallUdevRules());
    }
    EXPECT_EQ(programs_named("udevcontrol"),
              (std::vector<std::string>{"udevcontrol reload_rules"}));
    // With neither reloader present, installation still succeeds but runs no reload: udevcontrol
    // stays at one run and udevadm at none.
    fs::remove(paths.udevcontrol);
    USBDevice device;
    EXPECT_TRUE(device.InstallUdevRules());
    EXPECT_EQ(programs_named("udevcontrol").size(), 1u);
    EXPECT_TRUE(programs_named("udevadm").empty());
}

// SLES host with an executable HAL daemon script; running chooses which status text the query
// gets.
class SlesHalDaemonTest : public UsbDeviceTest {
  protected:
    void SetUp() override {
        UsbDeviceTest::SetUp();
        write_file(root / "etc/SuSE-release", "SUSE Linux Enterprise Server 11\n");
        write_file(paths.halDaemon, "#!/bin/sh\n");
        fs::permissions(paths.halDaemon, fs::perms::owner_all);
    }
    int run(const std::vector<std::string>& argv, std::string* output) override {
        // Only the status query with an output buffer gets the canned text, and every call still
        // goes on to the base run, so it is recorded like any other program.
        if (argv[0] == paths.halDaemon && argv.size() > 1 && argv[1] == "status" && output)
            *output = running ? "Checking for HAL: running\n" : "Checking for HAL: unused\n";
        return UsbDeviceTest::run(argv, output);
    }
    bool running = true;
};

TEST_F(SlesHalDaemonTest, RunningHalDaemonIsStoppedAndStartedAgain) {
    USBDevice device;
    EXPECT_EQ(device.OSType(), pmdata::kOsSles);
    EXPECT_TRUE(device.InstallUdevRules());
    device.UninstallUdevRules();
    // Across install and uninstall, a running daemon is queried, stopped and started once each.
    EXPECT_EQ(programs_named("haldaemon"),
              (std::vector<std::string>{"haldaemon status", "haldaemon stop", "haldaemon start"}));
}

TEST_F(SlesHalDaemonTest, IdleHalDaemonIsLeftAlone) {
    // An unused daemon is only queried: no stop or start runs.
    running = false;
    USBDevice device;
    EXPECT_TRUE(device.InstallUdevRules());
    device.UninstallUdevRules();
    EXPECT_EQ(programs_named("haldaemon"), (std::vector<std::string>{"haldaemon status"}));
}

// ---- operating-system detection -------------------------------------------

struct OsCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // path under the root, content
    // Expected OSType result once the row's files are in place.
    std::int32_t kind;
};
void PrintTo(const OsCase& c, std::ostream* os) { *os << c.name; }

class OsDetection : public UsbDeviceTest, public ::testing::WithParamInterface<OsCase> {};

TEST_P(OsDetection, KindFollowsTheReleaseFiles) {
    // Writes the row's release files under the test root before the device is built.
    for (const auto& [path, content] : GetParam().files) write_file(root / path, content);
    USBDevice device;
    EXPECT_EQ(device.OSType(), GetParam().kind);
    EXPECT_TRUE(device.getLinuxOSVer());  // detected once; later calls keep it
    EXPECT_EQ(device.OSType(), GetParam().kind);
}

// Plain Red Hat gives 0, like no files. XenServer gives 4 and CentOS 12; CentOS plus a
// jorv-version holding JORV_MAJOR_VERSION gives 9, with other text 0. VERSION or VER_INFO boot
// files give 5. A vmware-release naming ESX gives 6; other VMware text falls through to the SuSE
// file, giving 1.
INSTANTIATE_TEST_SUITE_P(
    Table, OsDetection,
    ::testing::Values(
        OsCase{"NothingKnown", {}, 0},
        OsCase{"RedHat", {{"etc/redhat-release", "Red Hat Enterprise Linux release 8.9\n"}}, 0},
        OsCase{"XenServer", {{"etc/redhat-release", "XenServer release 7.1\n"}}, 4},
        OsCase{"CentOs", {{"etc/redhat-release", "CentOS Linux release 7.9\n"}}, 12},
        OsCase{"NewBootImage",
               {{"etc/redhat-release", "CentOS Linux release 7.9\n"},
                {"jorv-version", "BUILD=12\nJORV_MAJOR_VERSION=3\n"}},
               9},
        OsCase{"CentOsWithOtherJorvVersion",
               {{"etc/redhat-release", "CentOS Linux release 7.9\n"}, {"jorv-version", "x\n"}},
               0},
        OsCase{"Sles", {{"etc/SuSE-release", "SUSE Linux Enterprise Server 12\n"}}, 1},
        OsCase{"BootImageJorv", {{"VERSION", "A=1\nJORV_MAJOR_VERSION=2\n"}}, 5},
        OsCase{"BootImagePasq", {{"VER_INFO", "PASQ_MAJOR_VERSION=2\n"}}, 5},
        OsCase{"Esx", {{"etc/vmware-release", "VMware ESX 4.1 (Kandinsky)\n"}}, 6},
        OsCase{"OtherVmware",
               {{"etc/vmware-release", "VMware Workstation\n"}, {"etc/SuSE-release", "SUSE\n"}},
               1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, EsxiIsDetectedByTheSystemName) {
    pretend_esxi();
    USBDevice device;
    // Detection here rests on the uname hook alone, with no release file written.
    EXPECT_EQ(device.OSType(), pmdata::kOsVmwareEsxi);
    EXPECT_TRUE(device.UsbAccessAllowed());
    // No lsmod on ESXi.
    EXPECT_FALSE(device.isSGDriverLoaded());
    EXPECT_TRUE(programs_named("lsmod").empty());
}

class ArbitratorTest : public UsbDeviceTest {
  protected:
    int run(const std::vector<std::string>& argv, std::string* output) override {
        // Feeds ps_output as the output of any ps run, then hands the call to the base run so it
        // is still recorded.
        if (fs::path(argv[0]).filename() == "ps" && output != nullptr) *output = ps_output;
        return UsbDeviceTest::run(argv, output);
    }
    std::string ps_output;
};

TEST_F(ArbitratorTest, RunningUsbArbitratorOnEsxBlocksTheDisk) {
    write_file(root / "etc/vmware-release", "VMware ESX 4.1\n");
    // An arbitrator line in the ps listing makes the device refuse USB access on ESX.
    ps_output = "root 1 init\nroot 77 /usr/lib/vmware/bin/vmware-usbarbitrator -t\n";
    EXPECT_FALSE(USBDevice().UsbAccessAllowed());
    // Only a grep for it: not running.
    ps_output = "root 1 init\nroot 90 grep vmware-usbarbitrator\n";
    EXPECT_TRUE(USBDevice().UsbAccessAllowed());
    // Each USBDevice built runs "ps aux" once, hence two runs for the two devices.
    EXPECT_EQ(programs_named("ps"), (std::vector<std::string>{"ps aux", "ps aux"}));
}

TEST_F(ArbitratorTest, RunningUsbArbitratorOnEsxiIsFoundIgnoringCase) {
    pretend_esxi();
    // An upper-case name on ESXi still blocks access.
    ps_output = "12 12 VMWARE-USBARBITRATOR\n";
    EXPECT_FALSE(USBDevice().UsbAccessAllowed());
    ps_output = "12 12 hostd\n";
    EXPECT_TRUE(USBDevice().UsbAccessAllowed());
}

TEST_F(ArbitratorTest, PlainLinuxNeverAsks) {
    // On plain Linux ps is not run at all, so even an arbitrator line in its output cannot block.
    ps_output = "vmware-usbarbitrator\n";
    EXPECT_TRUE(USBDevice().UsbAccessAllowed());
    EXPECT_TRUE(programs_named("ps").empty());
}

class SgModuleTest : public UsbDeviceTest {
  protected:
    int run(const std::vector<std::string>& argv, std::string* output) override {
        // Any lsmod run answers with modules and exit status 0 without reaching the base run.
        if (fs::path(argv[0]).filename() == "lsmod") {
            if (output != nullptr) *output = modules;
            return 0;
        }
        return UsbDeviceTest::run(argv, output);
    }
    std::string modules;
};

TEST_F(SgModuleTest, SgModuleIsListedAsAWholeWord) {
    // sg counts as a module line of its own or as a name in the Used-by list (sg,sd_mod). sg_io
    // and usb_sg merely contain it and do not count. Empty output means not loaded.
    const std::pair<const char*, bool> cases[] = {
        {"Module Size Used by\nsg 40960 0\nsd_mod 61440 2\n", true},
        {"Module Size Used by\nscsi_mod 270336 3 sg,sd_mod\n", true},
        {"Module Size Used by\nsg_io 4096 0\nusb_sg 4096 0\n", false},
        {"Module Size Used by\nsd_mod 61440 2\n", false},
        {"", false},
    };
    for (const auto& [text, loaded] : cases) {
        modules = text;
        EXPECT_EQ(USBDevice().isSGDriverLoaded(), loaded) << text;
    }
}

// ---- SCSI matching ---------------------------------------------------------

TEST_F(UsbDeviceTest, EmulatedGenericDeviceLeadsToItsLabelledDisk) {
    // Two images: one labelled SECUPD, one labelled DATA.
    const fs::path secupd = fat_image("secupd.img", "SECUPD");
    const fs::path other = fat_image("other.img", "DATA");
    // sg0: a real disk controller (not emulated); sg1: the USB disk; sg2: a
    // USB disk with another label.
    add_generic("sg0", generic_device(0, 0, 0, 0, /*emulated=*/0));
    // Arguments are host, channel, id and LUN, as the matching test below varies them; the fifth,
    // defaulted here, marks the device as emulated.
    add_generic("sg1", generic_device(6, 0, 0, 0));
    add_generic("sg2", generic_device(7, 0, 0, 1));
    probe.add("/dev/sda", disk_device(0, 0, 0, 0, secupd));  // labelled, but behind sg0
    probe.add("/dev/sdb", disk_device(7, 0, 0, 1, other));
    probe.add("/dev/sdc", disk_device(6, 0, 0, 0, secupd));

    USBDevice device;
    device.SetLabel("SECUPD");
    std::string path = "unchanged";
    EXPECT_TRUE(device.GetDeviceWithLabel(path));
    EXPECT_EQ(path, "/dev/sdc");
    // All three generic devices are listed, but Devices() keeps only the two emulated ones, each
    // mapped to the disk at its address.
    EXPECT_EQ(device.SGDevicePaths().size(), 3u);
    ASSERT_EQ(device.Devices().size(), 2u);
    EXPECT_EQ(device.Devices().at("/dev/sg1").diskPath, "/dev/sdc");
    EXPECT_EQ(device.Devices().at("/dev/sg2").diskPath, "/dev/sdb");
    // Every descriptor the search opened through the probe has been closed again.
    EXPECT_EQ(probe.open_descriptors(), 0u);
}

TEST_F(UsbDeviceTest, DisksAreMatchedOnHostChannelIdAndLun) {
    const fs::path secupd = fat_image("secupd.img", "SECUPD");
    add_generic("sg1", generic_device(6, 1, 2, 3));
    // Each differs from sg1 in one part of its address.
    probe.add("/dev/sda", disk_device(5, 1, 2, 3, secupd));
    probe.add("/dev/sdb", disk_device(6, 0, 2, 3, secupd));
    probe.add("/dev/sdc", disk_device(6, 1, 0, 3, secupd));
    probe.add("/dev/sdd", disk_device(6, 1, 2, 0, secupd));
    USBDevice device;
    device.SetLabel("SECUPD");
    std::string path;
    // A search with no matching disk still returns true and leaves the path empty.
    EXPECT_TRUE(device.GetDeviceWithLabel(path));
    EXPECT_EQ(path, "");
    // /dev/sdzz is DiskDeviceName(701) in the naming test below, and it is found once its address
    // matches.
    probe.add("/dev/sdzz", disk_device(6, 1, 2, 3, secupd));
    EXPECT_TRUE(device.GetDeviceWithLabel(path));
    EXPECT_EQ(path, "/dev/sdzz");
}

TEST_F(UsbDeviceTest, FirstEntryInKeyOrderWinsAndThePrefixMatches) {
    // The disk behind sg10 carries SECUPD2, the one behind sg2 the exact label SECUPD.
    const fs::path a = fat_image("a.img", "SECUPD2");
    const fs::path b = fat_image("b.img", "SECUPD");
    add_generic("sg2", generic_device(2, 0, 0, 0));
    add_generic("sg10", generic_device(10, 0, 0, 0));
    probe.add("/dev/sda", disk_device(2, 0, 0, 0, b));
    probe.add("/dev/sdb", disk_device(10, 0, 0, 0, a));
    USBDevice device;
    device.SetLabel("SECUPD");
    std::string path;
    EXPECT_TRUE(device.GetDeviceWithLabel(path));
    EXPECT_EQ(path,
              "/dev/sdb");  // "/dev/sg10" sorts before "/dev/sg2"; "SECUPD2" begins with "SECUPD"
}

TEST_F(UsbDeviceTest, PartitionedDiskIsFoundThroughItsFirstPartition) {
    const fs::path part = fat_image("part.img", "SECUPD");
    const fs::path whole = root / "images/whole.img";
    // 1 << 16 = 65536 zero bytes, with no FAT, so no label can be read from the whole disk.
    write_file(whole, std::string(1 << 16, '\0'));  // a partition table, say: no FAT
    add_generic("sg1", generic_device(6, 0, 0, 0));
    probe.add("/dev/sdb", disk_device(6, 0, 0, 0, whole));
    // The first partition shares the whole disk's address and carries the label.
    probe.add("/dev/sdb1", disk_device(6, 0, 0, 0, part));
    USBDevice device;
    device.SetLabel("SECUPD");
    std::string path;
    EXPECT_TRUE(device.GetDeviceWithLabel(path));
    EXPECT_EQ(path, "/dev/sdb1");
}

TEST_F(UsbDeviceTest, WithoutTheSgDriverDisksAreSearchedAlone) {
    const fs::path secupd = fat_image("secupd.img", "SECUPD");
    add_generic("sg1", generic_device(6, 0, 0, 0));
    probe.add("/dev/sdb", disk_device(3, 0, 0, 0, secupd));  // matches no generic device
    USBDevice device;
    // The SG driver reports absent here, and SetSGDriverMissing makes the search look at disks
    // alone, so no generic address has to match.
    EXPECT_FALSE(device.isSGDriverLoaded());
    device.SetSGDriverMissing(true);
    device.SetLabel("SECUPD");
    std::string path;
    EXPECT_TRUE(device.GetDeviceWithLabel(path));
    EXPECT_EQ(path, "/dev/sdb");
    // No generic devices are collected in this mode.
    EXPECT_TRUE(device.SGDevicePaths().empty());
}

TEST_F(UsbDeviceTest, SearchFailsWithoutEmulatedGenericDeviceOrAnsweringDisk) {
    const fs::path secupd = fat_image("secupd.img", "SECUPD");
    // Only a non-emulated generic device, so its labelled disk does not count.
    add_generic("sg0", generic_device(0, 0, 0, 0, 0));
    probe.add("/dev/sda", disk_device(0, 0, 0, 0, secupd));
    std::string path;
    {
        USBDevice device;
        device.SetLabel("SECUPD");
        EXPECT_FALSE(device.GetDeviceWithLabel(path));
    }
    {
        // Disk devices only, none of which answers the identity queries.
        FakeDevice mute = disk_device(0, 0, 0, 0, secupd);
        mute.answersId = false;
        // Replaces the probe's sda with a disk that gives no answer to identity queries.
        probe.add("/dev/sda", mute);
        USBDevice device;
        device.SetSGDriverMissing(true);
        device.SetLabel("SECUPD");
        EXPECT_FALSE(device.GetDeviceWithLabel(path));
    }
    // Neither failed search wrote to the path.
    EXPECT_EQ(path, "");
}

TEST_F(UsbDeviceTest, WithoutSysfsGenericDevicesAreTriedByNumber) {
    // No sysfs entries here, only probe devices. Names with a number after sg are taken, and
    // missing sg1 and sg2 do not stop the scan before sg3. sga is skipped.
    probe.add("/dev/sg0", generic_device(1, 0, 0, 0));
    probe.add("/dev/sg3", generic_device(2, 0, 0, 0));
    probe.add("/dev/sga", generic_device(3, 0, 0, 0));
    USBDevice device;
    EXPECT_TRUE(device.GetAllSGDevices());
    EXPECT_EQ(device.SGDevicePaths(), (std::vector<std::string>{"/dev/sg0", "/dev/sg3"}));
}

TEST(DiskDeviceNames, FollowTheKernelSuffixes) {
    const std::pair<int, const char*> cases[] = {
        {0, "/dev/sda"},     {25, "/dev/sdz"},     {26, "/dev/sdaa"},
        {51, "/dev/sdaz"},   {52, "/dev/sdba"},    {701, "/dev/sdzz"},
        {702, "/dev/sdaaa"}, {1378, "/dev/sdbaa"}, {18277, "/dev/sdzzz"}};
    // Names work like bijective base-26 numbers after sd: one letter for 0-25, two for 26-701,
    // three from 702. E.g. 1378 - 702 = 676 = 1·676 + 0·26 + 0 gives b, a, a: /dev/sdbaa.
    for (const auto& [index, name] : cases) EXPECT_EQ(pmdata::DiskDeviceName(index), name) << index;
}

// ---- mounting --------------------------------------------------------------

class MountTest : public UsbDeviceTest {
  protected:
    void SetUp() override {
        // Every mount test starts with a labelled disk at sg1's address and a tree holding
        // qaf/QAFCtrl.xml.
        UsbDeviceTest::SetUp();
        secupd = fat_image("secupd.img", "SECUPD");
        add_generic("sg1", generic_device(6, 0, 0, 0));
        probe.add("/dev/sdb", disk_device(6, 0, 0, 0, secupd));
        tree = root / "disk";
        write_file(tree / "qaf/QAFCtrl.xml", "<ALLOW_UPDATES>YES</ALLOW_UPDATES>\n");
        // The mounter maps /dev/sdb to this tree, so mounting that disk exposes the tree's file at
        // the mount point.
        mounter.trees["/dev/sdb"] = tree;
    }
    fs::path secupd;
    fs::path tree;
};

TEST_F(MountTest, DiskIsMountedReadOnlyInThePrivateMountPoint) {
    USBDevice device;
    device.SetLabel("SECUPD");
    // getDevicePath both searches for the labelled disk and mounts it.
    ASSERT_TRUE(device.getDevicePath());
    ASSERT_EQ(mounter.mounts.size(), 1u);
    const MountCall& call = mounter.mounts[0];
    EXPECT_EQ(call.device, "/dev/sdb");
    EXPECT_EQ(call.fsType, "vfat");
    // Read-only, with setuid, device nodes and execution all disabled on the mounted disk.
    EXPECT_EQ(call.flags, static_cast<unsigned long>(MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC));
    EXPECT_EQ(call.data, "shortname=mixed");
    EXPECT_TRUE(call.privateDir);
    EXPECT_EQ(call.mountPoint, device.GetMountPoint());
    // The mount point lies in a folder of its own under the work base.
    const fs::path area = fs::path(call.mountPoint).parent_path();
    EXPECT_EQ(area.parent_path(), fs::path(paths.workBase));
    // rfind from position 0 is a prefix test: the folder name must begin with "quon-secupd.".
    EXPECT_EQ(area.filename().string().rfind("quon-secupd.", 0), 0u);
    EXPECT_EQ(fs::status(area).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(fs::path(call.mountPoint) / "qaf/QAFCtrl.xml"));

    EXPECT_TRUE(device.UnmountDevice());
    EXPECT_FALSE(device.UnmountDevice());  // nothing mounted any more
    // Removing the private area must leave the work base empty, so no mount point folder stays
    // behind.
    pmdata::RemovePrivateArea();
    EXPECT_TRUE(fs::is_empty(paths.workBase));
}

TEST_F(MountTest, FailedMountIsRetriedWithTheSameDevice) {
    // Two failing mounts, then a success: three calls for the same disk and a 1000 sleep after
    // each failure.
    mounter.failures = 2;
    USBDevice device;
    device.SetLabel("SECUPD");
    EXPECT_TRUE(device.getDevicePath());
    ASSERT_EQ(mounter.mounts.size(), 3u);
    for (const auto& call : mounter.mounts) EXPECT_EQ(call.device, "/dev/sdb");
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{1000, 1000}));
}

TEST_F(MountTest, DeviceFoundOnceIsMountedAgainWhenALaterSearchFindsNoLabel) {
    // The first search finds the disk but the mount fails; afterwards the disk
    // shows no label, and the device found before is mounted again.
    const fs::path blank = fat_image("blank.img", "");
    mounter.failures = 1;
    // After a mount call, the probe's sdb turns into the unlabelled image, so any later search
    // finds no label.
    mounter.after_mount = [&] { probe.add("/dev/sdb", disk_device(6, 0, 0, 0, blank)); };
    USBDevice device;
    device.SetLabel("SECUPD");
    EXPECT_TRUE(device.getDevicePath());
    ASSERT_EQ(mounter.mounts.size(), 2u);
    // The retry still mounts the disk found by the first search.
    EXPECT_EQ(mounter.mounts[1].device, "/dev/sdb");
}

TEST_F(MountTest, DiskThatNeverAppearsGivesUpAfterSixtySearches) {
    // With the probe reporting nothing present, the search runs 60 times with a 1000 sleep each
    // and mounts nothing.
    probe.present = [] { return false; };
    USBDevice device;
    device.SetLabel("SECUPD");
    EXPECT_FALSE(device.getDevicePath());
    EXPECT_TRUE(mounter.mounts.empty());
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(60, 1000));
}

TEST_F(MountTest, MountPointThatIsNotOurOwnFolderIsRefused) {
    const std::string mountPoint = pmdata::PrivateMountPoint();
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    // A symlink at the private mount point leads elsewhere, and the mount must be refused.
    fs::create_directory_symlink(elsewhere, mountPoint);
    {
        USBDevice device;
        device.SetLabel("SECUPD");
        EXPECT_FALSE(device.getDevicePath());
    }
    fs::remove(mountPoint);
    fs::create_directories(mountPoint);
    // Then a real directory owned by another uid (4321) is refused as well; the test needs this
    // chown to succeed.
    ASSERT_EQ(::chown(mountPoint.c_str(), 4321, 4321), 0);
    {
        USBDevice device;
        device.SetLabel("SECUPD");
        EXPECT_FALSE(device.getDevicePath());
    }
    EXPECT_TRUE(mounter.mounts.empty());
    // Nothing was mounted and nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(MountTest, EsxiLeavesMountingToTheStorageService) {
    pretend_esxi();
    USBDevice device;
    device.SetLabel("SECUPD");
    // On ESXi the mount point is the volumes path plus the label and a slash, and no unmount is
    // done here.
    EXPECT_EQ(device.GetMountPoint(), paths.esxiVolumes + "SECUPD/");
    EXPECT_FALSE(device.UnmountDevice());
    EXPECT_TRUE(mounter.unmounts.empty());
    // Only the arbitrator test of the constructor ran.
    EXPECT_EQ(program_names(), (std::vector<std::string>{"ps"}));
}

class EsxiSearchTest : public UsbDeviceTest {
  protected:
    void SetUp() override {
        // ESXi host with an existing volumes directory.
        UsbDeviceTest::SetUp();
        pretend_esxi();
        fs::create_directories(paths.esxiVolumes);
    }
    int run(const std::vector<std::string>& argv, std::string* output) override {
        // lsusb answers with usb and fails when it is empty. automount creates the SECUPD volume
        // while volumeAppears is set. rescan returns rescanStatus. Every other call goes on to the
        // base run.
        const std::string name = fs::path(argv[0]).filename();
        if (name == "lsusb") {
            if (output != nullptr) *output = usb;
            return usb.empty() ? 1 : 0;
        }
        if (name == "esxcli" && argv.size() > 3 && argv[3] == "automount" && volumeAppears)
            fs::create_directories(fs::path(paths.esxiVolumes) / "SECUPD");
        if (name == "esxcli" && argv.size() > 3 && argv[3] == "rescan") return rescanStatus;
        return UsbDeviceTest::run(argv, output);
    }
    std::string usb;
    bool volumeAppears = true;
    int rescanStatus = 0;
};

TEST_F(EsxiSearchTest, WithoutTheControllerDeviceAttemptsEndAtOnce) {
    // With no USB device listed, each of the 60 attempts runs lsusb and esxcli once and moves on
    // without sleeping.
    USBDevice device;
    device.SetLabel("SECUPD");
    EXPECT_FALSE(device.getDevicePath());
    EXPECT_TRUE(recorded_sleeps().empty());
    EXPECT_EQ(programs_named("lsusb").size(), 60u);
    EXPECT_EQ(programs_named("esxcli").size(), 60u);
}

TEST_F(EsxiSearchTest, AttachedDeviceIsAutomountedAndListed) {
    // A single lsusb line for the device lets the search go on to the storage commands.
    usb = "Bus 001 Device 003: ID FFFF:5EC1 Virtual Disk\n";
    USBDevice device;
    device.SetLabel("SECUPD");
    EXPECT_TRUE(device.getDevicePath());
    // Rescan, automount, rescan, then one 2000 sleep; the automount is what makes the SECUPD
    // volume appear.
    EXPECT_EQ(programs_named("esxcli"),
              (std::vector<std::string>{"esxcli storage filesystem rescan",
                                        "esxcli storage filesystem automount",
                                        "esxcli storage filesystem rescan"}));
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{2000}));
}

TEST_F(EsxiSearchTest, CleanMountedPartitionWaitsForTheVolumeToGo) {
    // The SECUPD volume exists before the first call and stays through it.
    fs::create_directories(fs::path(paths.esxiVolumes) / "SECUPD");
    {
        USBDevice device;
        device.SetLabel("SECUPD");
        EXPECT_FALSE(device.CleanMountedPartition());  // still listed after five rescans
    }
    // Five sleeps of 2000, one per rescan, before giving up.
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(5, 2000));
    fs::remove(fs::path(paths.esxiVolumes) / "SECUPD");
    USBDevice device;
    device.SetLabel("SECUPD");
    EXPECT_TRUE(device.CleanMountedPartition());
    // With the volume gone the call succeeds at once; the count stays 5 because recorded sleeps
    // add up over the whole test.
    EXPECT_EQ(recorded_sleeps().size(), 5u);
}

TEST_F(UsbDeviceTest, CleanMountedPartitionDoesNothingOnLinux) {
    USBDevice device;
    // On Linux the call returns false and runs no program.
    EXPECT_FALSE(device.CleanMountedPartition());
    EXPECT_TRUE(program_names().empty());
}

}  // namespace
}  // namespace quon::pmdata_test
