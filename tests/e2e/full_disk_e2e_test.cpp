// Files the run writes and then reads or relies on, on a file system that
// fills up at that very moment: the run is held at the log line written just
// before the step (a test-only preload, pause_at_line.cpp), a small tmpfs is
// filled (its space, or its inodes) or made to fail writes with EIO (a FUSE
// file system, eio-fs) while it waits, and the run goes on. A
// write that fails is that step's failure, said on the console with the file
// and the cause: never an update reported "not applied" that the installer
// applied, never a package reported as not fitting the system, never a
// USB-NIC switched on without its record.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "k17_package_runs.h"
#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

// Where the preload says it holds the run, and is told to let it go on: in
// the test's own folder, which the filling leaves alone.
const std::string kPauseDir = "/mnt/pause";
// The preload, copied into the test's own folder before a row mounts its
// file system over /tmp: a checkout under /tmp (a build tree there) is
// hidden by that mount.
const std::string kPausePreload = "/mnt/pause_at_line.so";
const std::string kCopyPreload = "cp " + std::string(QUON_PAUSE_PRELOAD) + " " + kPausePreload;

const std::string kSmallTmp = "mount -t tmpfs -o size=16m,mode=1777 tmpfs /tmp";
const std::string kFewInodesTmp = "mount -t tmpfs -o size=16m,nr_inodes=400,mode=1777 tmpfs /tmp";
// /tmp on eio-fs (tests/sim/eio_fs_main.cpp), whose writes fail with EIO
// once kEioOn exists.
const std::string kEioOn = "/mnt/eio-on";
const std::string kEioTmp = "mkdir -m 1777 /opt/backing && " + std::string(QUON_EIO_FS) +
                            " --fail-when=" + kEioOn + " /opt/backing /tmp";
const std::string kFailWrites = "touch " + kEioOn;
// smbios_inv.xml put into the extraction folder ahead of the step that would
// write it, so that the step after it is the first to write.
const std::string kSmbiosInPlace =
    "for d in /tmp/*/; do [ -f \"$d/PIEConfig.xml\" ] || continue; printf '<?xml "
    "version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory BiosVersion= \"1.0.0\" "
    "></SMBIOSInventory>\\n' >\"$d/smbios_inv.xml\"; done && ";
// Every block, or every inode, of the file system under FOLDER taken.
std::string fill_space(const std::string& folder) {
    return "dd if=/dev/zero of=" + folder + "/fill bs=64k 2>/dev/null; true";
}
std::string fill_inodes(const std::string& folder) {
    return "i=0; while touch " + folder + "/inode$i 2>/dev/null; do i=$((i+1)); done";
}

// The sample server at generation code 0x60: K17, without an identity module.
const std::vector<std::string> kK17 = {"--generation", "60"};

bool has_text(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct FullAt {
    const char* name;
    std::vector<std::string> sim_options;  // ipmi-sim's (the server)
    std::string mounts;                    // inside the sandbox, before the run
    std::string pause_at;                  // the log line the run is held at
    std::string fill;                      // while it is held
    int exit_code;
    std::vector<std::string> printed;  // on the console, each
    std::vector<std::string> logged;   // in the package log, each
    std::vector<std::string> never;    // neither on the console nor in the package log
    friend std::ostream& operator<<(std::ostream& os, const FullAt& f) { return os << f.name; }
};

const std::string kNotApplied = "Update was not applied";
const std::string kNotCompatible = "not compatible";
const std::string kApplied = "Execution completed successfully.\n";
const std::string kAtReboot = "Update ready to be applied at reboot";
const std::string kNoSpace = ": No space left on device\n";
const std::string kEio = ": Input/output error\n";

const std::vector<FullAt> kFullAt = {
    // The execution installer has flashed the image and printed its result:
    // the result document cannot be written, the outcome comes from memory.
    {"ExecutionResultWithoutSpace",
     {},
     kSmallTmp,
     "IE Exit Code: ",
     fill_space("/tmp"),
     2,
     {"/update.xml could not be written" + kNoSpace, kApplied},
     {"/update.xml could not be written" + kNoSpace, kAtReboot},
     {kNotApplied, "Update execution failed"}},
    {"ExecutionResultWithoutInodes",
     {},
     kFewInodesTmp,
     "IE Exit Code: ",
     fill_inodes("/tmp"),
     2,
     {"/update.xml could not be written" + kNoSpace, kApplied},
     {"/update.xml could not be written" + kNoSpace, kAtReboot},
     {kNotApplied, "Update execution failed"}},
    {"ExecutionResultWithEio",
     {},
     kEioTmp,
     "IE Exit Code: ",
     kFailWrites,
     2,
     {"/update.xml could not be written" + kEio, kApplied},
     {"/update.xml could not be written" + kEio, kAtReboot},
     {kNotApplied, "Update execution failed"}},
    // The inventory installer's output cannot be written: the inventory
    // fails as such, never as a package that does not fit.
    {"InventoryDocumentWithoutSpace",
     {},
     kSmallTmp,
     // The line before the installer runs; its command is in the extracted
     // configuration's bytes too.
     "Pass through is not enabled. ",
     fill_space("/tmp"),
     1,
     {"/inv.xml could not be written" + kNoSpace},
     {"/inv.xml could not be written" + kNoSpace},
     {kNotCompatible, "Running validation"}},
    // The combined inventory that validation reads cannot be written (the
    // SMBIOS document it is completed from is there already).
    {"CombinedInventoryWithoutSpace",
     {},
     kSmallTmp,
     "Parsed inv.xml file",
     kSmbiosInPlace + fill_space("/tmp"),
     1,
     {"/vx_inv.xml could not be written" + kNoSpace},
     {"/vx_inv.xml could not be written" + kNoSpace},
     {kNotCompatible, "Running validation"}},
    {"CombinedInventoryWithoutInodes",
     {},
     kFewInodesTmp,
     "Parsed inv.xml file",
     kSmbiosInPlace + fill_inodes("/tmp"),
     1,
     {"/vx_inv.xml could not be written" + kNoSpace},
     {"/vx_inv.xml could not be written" + kNoSpace},
     {kNotCompatible, "Running validation"}},
    {"CombinedInventoryWithEio",
     {},
     kEioTmp,
     "Parsed inv.xml file",
     kSmbiosInPlace + kFailWrites,
     1,
     {"/vx_inv.xml could not be written" + kEio},
     {"/vx_inv.xml could not be written" + kEio},
     {kNotCompatible, "Running validation"}},
    // The validation document, which the activation rules read later.
    {"ValidationDocumentWithoutSpace",
     {},
     kSmallTmp,
     "package validation started",
     fill_space("/tmp"),
     1,
     {"/validation.xml could not be written" + kNoSpace},
     {"/validation.xml could not be written" + kNoSpace},
     {kNotCompatible, "Update Package is valid for this system", "Executing update..."}},
    // The SMBIOS document, which the inventory's completion and validation
    // read: an empty one would be a server without identity.
    {"SmbiosDocumentWithoutSpace",
     {},
     kSmallTmp,
     "tempdir path ",
     fill_space("/tmp"),
     1,
     {"/smbios_inv.xml could not be written" + kNoSpace},
     {"/smbios_inv.xml could not be written" + kNoSpace},
     {kNotCompatible, "Running validation"}},
    {"SmbiosDocumentWithEio",
     {},
     kEioTmp,
     "tempdir path ",
     kFailWrites,
     1,
     {"/smbios_inv.xml could not be written" + kEio},
     {"/smbios_inv.xml could not be written" + kEio},
     {kNotCompatible, "Running validation"}},
    // The installers and their libraries, copied out of l64/: the run ends
    // there, before any installer runs.
    {"InstallerCopyWithoutSpace",
     {},
     kSmallTmp,
     "Correcting the Dir structure",
     fill_space("/tmp"),
     1,
     {"The copy of l64/ into the extraction folder failed: /tmp/", kNoSpace},
     {"The copy of l64/ into the extraction folder failed: /tmp/"},
     {"Collecting inventory...", "Inventory collection failed"}},
    {"InstallerCopyWithoutInodes",
     {},
     kFewInodesTmp,
     "Correcting the Dir structure",
     fill_inodes("/tmp"),
     1,
     {"The copy of l64/ into the extraction folder failed: /tmp/", kNoSpace},
     {"The copy of l64/ into the extraction folder failed: /tmp/"},
     {"Collecting inventory...", "Inventory collection failed"}},
    {"InstallerCopyWithEio",
     {},
     kEioTmp,
     "Correcting the Dir structure",
     kFailWrites,
     1,
     {"The copy of l64/ into the extraction folder failed: /tmp/", kEio},
     {"The copy of l64/ into the extraction folder failed: /tmp/"},
     {"Collecting inventory...", "Inventory collection failed"}},
    // On a K17 server the payload is copied beside the installers.
    {"PayloadCopyOnK17WithoutSpace",
     kK17,
     kSmallTmp,
     "System is K17 Copying the contents of the payload directory.",
     fill_space("/tmp"),
     1,
     {"Copy the contents of the payload directory failed: /tmp/", "/QSSC_1.0.0.img" + kNoSpace},
     {"Copy the contents of the payload directory failed: /tmp/"},
     {"Executing update...", kApplied}},
    {"PayloadCopyOnK17WithEio",
     kK17,
     kEioTmp,
     "System is K17 Copying the contents of the payload directory.",
     kFailWrites,
     1,
     {"Copy the contents of the payload directory failed: /tmp/", "/QSSC_1.0.0.img" + kEio},
     {"Copy the contents of the payload directory failed: /tmp/"},
     {"Executing update...", kApplied}},
};

class FullFileSystem : public SandboxFixture<>, public ::testing::WithParamInterface<FullAt> {
  protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        make_package(std::filesystem::path(QUON_EXAMPLES_DIR) / "sample-package",
                     io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        box_ =
            std::make_unique<Sandbox>(io_, Sandbox::Options{.sim_options = GetParam().sim_options});
    }

    void shell(const std::string& command) {
        Result r = box_->run({"sh", "-c", command});
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }
};

TEST_P(FullFileSystem, TheStepFailsAsWhatItIsAndSaysWhy) {
    const FullAt& c = GetParam();
    shell(kCopyPreload);
    shell(c.mounts);
    shell("mkdir -p " + kPauseDir);
    Process held =
        box_->start({"env", "LD_PRELOAD=" + kPausePreload, "QUON_PAUSE_TEXT=" + c.pause_at,
                     "QUON_PAUSE_DIR=" + kPauseDir, kPackage, "-q"},
                    {.timeout = std::chrono::seconds(240)});
    const bool paused =
        wait_until([&] { return read_file(box_->host_path(kPauseDir + "/paused")).has_value(); },
                   std::chrono::seconds(120));
    if (paused) shell(c.fill);
    shell("touch " + kPauseDir + "/resume");
    const Result r = held.finish();
    ASSERT_TRUE(paused) << "the run never reached \"" << c.pause_at << "\"\n" << r.out << r.err;

    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const std::string package_log =
        read_runner_logs(box_->collect(), kPackageName).package_log.value_or("");
    for (const auto& text : c.printed) EXPECT_TRUE(has_text(r.out, text)) << text << "\n" << r.out;
    for (const auto& text : c.logged)
        EXPECT_TRUE(has_text(package_log, text)) << text << "\n" << package_log;
    for (const auto& text : c.never) {
        EXPECT_FALSE(has_text(r.out, text)) << text << "\n" << r.out;
        EXPECT_FALSE(has_text(package_log, text)) << text << "\n" << package_log;
    }
    for (const char* fake : {"sudo", "shutdown", "reboot", "poweroff", "halt", "systemctl"})
        EXPECT_TRUE(box_->recorded(fake).empty()) << fake << " was called";
}

INSTANTIATE_TEST_SUITE_P(Writes, FullFileSystem, ::testing::ValuesIn(kFullAt),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the USB-NIC's switch-on record ----

// The K17 switch-on (mode 1) as ipmi-sim records it.
const std::string kSwitchOnK17 = "30 cf 00 02 18 00 00 00 18 00 01 01";
const std::string kNotSwitchedOn =
    "The USB-NIC was not switched on: its record " + kUsbnicRecord + " could not be written: ";

class RecordFolderRuns : public K17PackageRuns {
  protected:
    // The K17 package with the USB-NIC off, the sandbox's commands `mounts`
    // run before the run.
    void start_with(const std::string& mounts) {
        build_package("BIOS");
        start({"--usbnic", "off"}, {.fixtures = "all_allowed", .script = "olvex_ready.json"});
        ASSERT_FALSE(usbnic_link_up());
        Result mounted = box_->run({"sh", "-c", mounts + " && mkdir -p " + kPauseDir});
        ASSERT_EQ(mounted.exit_code, 0) << mounted.out << mounted.err;
    }

    // A run, its clock sped up as sped_up() does, held as its USB-NIC session
    // begins while `action` runs in the sandbox.
    Result run_held_at_the_session(const std::string& action) {
        Process held = box_->start(
            {"env", std::string("LD_PRELOAD=") + kFakeTimeLibrary + ":" + QUON_PAUSE_PRELOAD,
             "FAKETIME=+0 x10", "QUON_PAUSE_TEXT=begin_usbnic_session() entry",
             "QUON_PAUSE_DIR=" + kPauseDir, "/mnt/" + kPackageFile, "-q"},
            {.timeout = std::chrono::seconds(240)});
        const bool paused = wait_until(
            [&] { return read_file(box_->host_path(kPauseDir + "/paused")).has_value(); },
            std::chrono::seconds(150));
        if (paused) box_->run({"sh", "-c", action});
        box_->run({"touch", kPauseDir + "/resume"});
        const Result r = held.finish();
        EXPECT_TRUE(paused) << "the run never reached its USB-NIC session\n" << r.out << r.err;
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // The switch-on was refused: said with `cause`, never sent, the USB-NIC
    // left off, and the update went on as without the controller's answer.
    void expect_refused(const Result& r, const std::string& cause) {
        EXPECT_TRUE(has_text(r.out, kNotSwitchedOn + cause)) << r.out;
        EXPECT_EQ(r.exit_code, 2) << "the update goes on without the controller's answer\n"
                                  << r.out << r.err;
        EXPECT_FALSE(usbnic_link_up()) << "switched on without its record";
        const std::string sent = read_file(io_ / "record" / "ipmi.log").value_or("");
        EXPECT_FALSE(has_text(sent, kSwitchOnK17)) << "the switch-on was sent\n" << sent;
    }
};

class FullLogFolder : public RecordFolderRuns {};

// /var/log fills as the USB-NIC session begins: the switch-on's record cannot
// be written, so the switch-on is not sent, the console says why, and the run
// goes on as when the controller's Redfish cannot be reached. Nothing is left
// on for good.
TEST_F(FullLogFolder, NoSwitchOnWithoutItsRecord) {
    start_with("mount -t tmpfs -o size=16m,mode=0755 tmpfs /var/log");
    const Result r = run_held_at_the_session(fill_space("/var/log"));
    expect_refused(r, "No space left on device\n");
    EXPECT_FALSE(fs::exists(box_->host_path(kUsbnicRecord)));
}

// The record's folder is there but cannot be opened when the session begins
// (what stands at its path was changed while the run was held): that is no
// host without the folder, where the switch-on goes out unrecorded, but a
// record that cannot be written. The folder is moved aside, and a regular
// file, or a link that another user could have made, put in its place.
struct Unopenable {
    const char* name;
    std::string action;
    std::string cause;
    friend std::ostream& operator<<(std::ostream& os, const Unopenable& u) { return os << u.name; }
};

const std::string kMoveAside = "mv /var/log/quon/updatepackage /var/log/quon/aside && ";

class UnopenableRecordFolder : public RecordFolderRuns,
                               public ::testing::WithParamInterface<Unopenable> {};

TEST_P(UnopenableRecordFolder, RefusesTheSwitchOnAndSaysWhy) {
    start_with("true");
    const Result r = run_held_at_the_session(GetParam().action);
    expect_refused(r, "its folder cannot be opened: " + GetParam().cause);
    EXPECT_FALSE(fs::exists(box_->host_path("/var/log/quon/aside/.usbnic")))
        << "written through the link";
}

INSTANTIATE_TEST_SUITE_P(
    Records, UnopenableRecordFolder,
    ::testing::Values(
        Unopenable{"RegularFile", kMoveAside + "echo x >/var/log/quon/updatepackage",
                   "/var/log/quon/updatepackage: Not a directory\n"},
        Unopenable{"AnotherUsersLink",
                   kMoveAside + "ln -s aside /var/log/quon/updatepackage && chown -h "
                                "65534:65534 /var/log/quon/updatepackage",
                   "/var/log/quon/updatepackage is a symbolic link that a user other than root "
                   "could have made or replaced\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// /var/log on eio-fs whose syncs fail (its writes go through): the record,
// written but not synced, would not outlast a crash of the machine, so the
// switch-on is refused; and the logs, whose last sync fails at the end of
// the run, are named on the console, each once.
TEST_F(FullLogFolder, FailingSyncsRefuseTheSwitchOnAndNameTheLogs) {
    start_with("mkdir -m 0755 /opt/backing-log && touch " + kEioOn + " && " +
               std::string(QUON_EIO_FS) + " --fail-when=" + kEioOn +
               " --syncs-only /opt/backing-log /var/log");
    const Result r = run_held_at_the_session("true");
    expect_refused(r, "Input/output error\n");
    const std::string root = "/var/log/quon/updatepackage/log/";
    for (const std::string& log :
         {root + kPackageName + ".txt", root + "support/" + kPackageName + ".log"}) {
        const std::string line = "The log file " + log + " cannot be written: Input/output error\n";
        const auto first = r.out.find(line);
        EXPECT_NE(first, std::string::npos) << line << r.out;
        EXPECT_EQ(r.out.find(line, first + 1), std::string::npos) << "said once\n" << r.out;
    }
    // Its lines were written all the same: only their sync failed.
    const RunnerLogs logs = read_runner_logs(box_->collect(), kPackageName);
    EXPECT_TRUE(has_text(logs.package_log.value_or(""), "Exit Code = 2")) << r.out;
}

}  // namespace
}  // namespace quon::e2e
