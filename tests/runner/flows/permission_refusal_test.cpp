// The host-update permission refusal as the administrator and the logs see it.
// Each row is a whole run (run_main) of a real package file: a stand-in image
// with a ZIP archive made by zip appended, holding package.xml, PIEConfig.xml
// and real installer scripts that note each run in a file outside the
// extraction folder. The library side is a fake that plays a server whose
// identity module string-rebrands it, before K17 (the virtual disk's
// permission mask) or from K17 on (the controller's Redfish mask). The run goes
// silent (-q) or interactive (no option, answers through a pipe on standard
// input); the console, the exit code, the package log and the support log
// (with the debug log folded into it) are checked. The same runs, told to end
// by a signal while they ask a question or query the permissions, end as
// failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdio_ext.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/testing_hooks.h"
#include "extractor/package_hashes.h"
#include "extractor/temp_folder.h"
#include "flows_test_util.h"
#include "runner/entry.h"
#include "runner/runner_fixture.h"
#include "support/child_process.h"
#include "support/fork_flushed.h"

extern char** environ;

namespace quon {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_file;
using testing::utf16le;
using testing::write_executable;
using testing::write_file;

const std::string kStamp = "2024-03-05 07:08:09";
const char kSilentRefusal[] = "Update is terminated, PM module disabled updates from HOST";
const char kInteractiveRefusal[] =
    "Update is not allowed in the system. Contact your service provider.";
// The progress dots of the interactive flow, however many there were.
const char kDots[] = "<dots>";

enum class Flow { Silent, Interactive };

// The three kinds of package the permission bits tell apart.
enum class Package { Bios, Storage, Controller };

struct PackageKind {
    const char* component_type;
    const char* category;
};

PackageKind kind_of(Package p) {
    switch (p) {
        case Package::Bios:
            return {"BIOS", "BI"};
        case Package::Controller:
            return {"FRMW", "Olvex with Zemora Controller"};
        case Package::Storage:
            break;
    }
    return {"FRMW", "SF"};
}

struct Row {
    const char* name;
    bool k17;
    std::int32_t mask;  // GetRedfishPMDetails from K17 on, else GetIPMIPMDetails
    Package package;
    bool refused;
    // The permission check's debug-log messages after "\npm_data = " + mask.
    std::vector<std::string> decision;
};

// Redfish mask bits beyond the permissions: the controller is an Olvex (4),
// it answered as ready (5).
constexpr std::int32_t kOlvexReady = 0x30;

const std::string kEnd173 = "validate_pm_data() - end 173";
const std::string kEnd0 = "validate_pm_data() - end 0";
const std::string kNoUpdates = "updates are not allowed!!!";
const std::string kBios = "Found BIOS update package.. Update not allowed!!!";
const std::string kOlvex = "Found Olvex update package.. Update not allowed!!!";
const std::string kZm = "Found ZM update package.. Update not allowed!!!";
const std::string kIsOlvex = "Connected BMC Type is Olvex!!!";
const std::string kReady = "Connected BMC Type is Olvex && is ready!!!";

const Row kRows[] = {
    // Before K17: the control file's flags, bit 0 all updates, 1 BIOS, 2 the
    // controller, 3 its embedded feature.
    {"NoUpdatesAtAll", false, 0x0E, Package::Storage, true, {kNoUpdates, kEnd173}},
    {"NoUpdatesAtAllEvenWithEveryOtherBitSet",
     false,
     0xFE,
     Package::Bios,
     true,
     {kNoUpdates, kEnd173}},
    {"BiosWithheld", false, 0x0D, Package::Bios, true, {kBios, kEnd173}},
    {"ControllerWithheld", false, 0x0B, Package::Controller, true, {kOlvex, kEnd173}},
    {"ZmWithheld", false, 0x07, Package::Controller, true, {kZm, kEnd173}},
    {"BiosWithheldOtherPackageRuns", false, 0x0D, Package::Storage, false, {kEnd0}},
    {"ControllerWithheldBiosRuns", false, 0x03, Package::Bios, false, {kEnd0}},
    {"EverythingAllowed", false, 0x0F, Package::Controller, false, {kEnd0}},
    // From K17 on: the controller's attributes; bits 2 and 3 move together.
    {"K17NoUpdatesAtAll",
     true,
     kOlvexReady | 0x0E,
     Package::Storage,
     true,
     {kIsOlvex, kReady, kNoUpdates, kEnd173}},
    {"K17BiosWithheld",
     true,
     kOlvexReady | 0x0D,
     Package::Bios,
     true,
     {kIsOlvex, kReady, kBios, kEnd173}},
    {"K17ControllerWithheld",
     true,
     kOlvexReady | 0x03,
     Package::Controller,
     true,
     {kIsOlvex, kReady, kOlvex, kZm, kEnd173}},
    {"K17ControllerWithheldBiosRuns",
     true,
     kOlvexReady | 0x03,
     Package::Bios,
     false,
     {kIsOlvex, kReady, kEnd0}},
    // Nothing learnt from the controller withholds nothing.
    {"K17NotAnOlvex",
     true,
     0x20,
     Package::Controller,
     false,
     {"Connected BMC Type is not Olvex!!!"}},
    {"K17OlvexNotReady",
     true,
     0x10,
     Package::Bios,
     false,
     {kIsOlvex, "Connected BMC Type is Olvex && is not ready!!!"}},
};

struct Case {
    Flow flow;
    Row row;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.flow == Flow::Silent ? "Silent_" : "Interactive_") << c.row.name;
}

// A package descriptor of the given kind: one device, no supported systems
// or operating systems (so validation depends on the inventory alone).
std::string descriptor(Package p) {
    const PackageKind kind = kind_of(p);
    return utf16le(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<SoftwareComponent schemaVersion=\"2.0\" releaseID=\"QRF01\" releaseDate=\"March 05, "
        "2024\" vendorVersion=\"2.0.0\" quonVersion=\"2.0.0\" packageType=\"LN64\" "
        "path=\"QUON_PERM_2.0.0_A00.BIN\" packageID=\"QRF01\" rebootRequired=\"false\" "
        "containerPowerCycleRequired=\"false\">\n"
        "<Name><Display lang=\"en\"><![CDATA[Quon Permission Test Firmware]]></Display></Name>\n"
        "<ComponentType value=\"" +
        std::string(kind.component_type) +
        "\"><Display lang=\"en\"><![CDATA[Firmware]]></Display></ComponentType>\n"
        "<Category value=\"" +
        kind.category +
        "\"><Display lang=\"en\"><![CDATA[Test]]></Display></Category>\n"
        "<SupportedDevices><Device componentID=\"104711\" embedded=\"false\">"
        "<Display lang=\"en\"><![CDATA[Quon Test Device]]></Display>"
        "<PCIInfo deviceID=\"00A1\" vendorID=\"FFF1\" subDeviceID=\"0101\" subVendorID=\"FFF1\"/>"
        "</Device></SupportedDevices>\n"
        "</SoftwareComponent>\n");
}

const char kPieConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<PIEConfig>
  <OperatingSystem>Linux</OperatingSystem>
  <CopyRequired>0</CopyRequired>
  <RebootRequired>0</RebootRequired>
  <Plugins>
    <Plugin description="Inventory" timeout="60">
      <Startfile>./quoninv</Startfile>
      <CliToFile><Command>./quoninv -inventory &gt; inv.xml</Command><Output>inv.xml</Output></CliToFile>
    </Plugin>
    <Plugin description="Execution" timeout="60">
      <Startfile>./quonupd</Startfile>
      <CliToFile><Command>./quonupd -update &gt; update.xml</Command><Output>update.xml</Output></CliToFile>
      <CliforceToFile><Command>./quonupd -update -force &gt; update.xml</Command><Output>update.xml</Output></CliforceToFile>
    </Plugin>
  </Plugins>
</PIEConfig>
)";

// The installers note their runs in `record`, outside the extraction folder
// (which the run removes at its end). The device, of the package's own type,
// is one version older than the package.
std::string inventory_installer(const std::string& record, Package p) {
    return "#!/bin/sh\necho \"inventory $*\" >> '" + record + "'\n" + R"(cat <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<RXVInventory lang="en" schemaVersion="1.0" inventoryCollectorName="quoninv">
  <Device display="Quon Test Device" vendorID="FFF1" deviceID="00A1" subDeviceID="0101" subVendorID="FFF1" FQDD="Test.Slot.1-1">
    <Application componentType=")" +
           kind_of(p).component_type + R"(" version="1.9.0" display="Quon Test Firmware" />
  </Device>
  <VXStatus result="true" />
</RXVInventory>
XML
)";
}

std::string execution_installer(const std::string& record) {
    return "#!/bin/sh\necho \"execution $*\" >> '" + record + "'\n" + R"(cat <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<RXVExecution lang="en">
  <Device componentID="104711" display="Quon Test Device">
    <Application componentType="FRMW" version="2.0.0" display="Quon Test Firmware">
      <VXStatus result="true"><Message id="0">The firmware was applied.</Message></VXStatus>
    </Application>
  </Device>
  <RebootRequired>0</RebootRequired>
</RXVExecution>
XML
)";
}

// Runs a program from an argument vector in `cwd` and waits; its exit status or -1.
int spawn_and_wait(std::vector<std::string> args, const std::string& cwd) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The interactive progress line: one dot a second, then ".\n".
        if (!line.empty() && line.find_first_not_of('.') == std::string::npos) line = kDots;
        lines.push_back(line);
    }
    return lines;
}

// `expected` occurs in `messages` in this order (other lines may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& messages,
                                    const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const auto& want : expected) {
        while (at < messages.size() && messages[at] != want) ++at;
        if (at == messages.size())
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << want << "\"";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

bool contains(const std::vector<std::string>& messages, const std::string& text) {
    for (const auto& m : messages)
        if (m.find(text) != std::string::npos) return true;
    return false;
}

// A whole run of a package built for the test, against the fake library side.
class PermissionRun : public testing::RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        make_log_dirs();
        fake.brand = SEBrandType::SEBTStringRebrand;
        fake.usbnic_status = 0;  // off until this run switches it on
        set_library_side(&fake);
        // No row may reach a real reboot.
        write_executable(dir / "reboot", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$0.log\"\n");
        testing::set_reboot_command_for_testing({dir / "reboot", "shutdown", "-r", "now"});
        // The release notes go to a pager that only keeps what it was given.
        fs::create_directories(dir / "bin");
        write_executable(dir / "bin/less", "#!/bin/sh\ncat >'" + dir / "pager.txt" + "'\n");
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "/usr/bin:/bin";
        ::setenv("PATH", (dir / "bin" + ":" + old_path_).c_str(), 1);
    }

    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        testing::set_reboot_command_for_testing({});
        set_library_side(nullptr);
        RunnerFixture::TearDown();
    }

    void make_package(Package p) {
        const std::string tree = dir / "tree";
        fs::create_directories(tree + "/l64");
        write_file(tree + "/package.xml", descriptor(p));
        write_file(tree + "/PIEConfig.xml", kPieConfig);
        write_file(tree + "/PIEInfo.txt", "Quon permission test package\n");
        // A Redfish channel: the run switches the controller's USB NIC on.
        write_file(tree + "/config.xml",
                   utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Config><Module "
                           "path=\"lib/libREDFISHchannel.so\"/></Config>\n"));
        write_executable(tree + "/l64/quoninv", inventory_installer(record, p));
        write_executable(tree + "/l64/quonupd", execution_installer(record));
        const std::string archive = dir / "package.zip";
        ASSERT_EQ(spawn_and_wait({"/usr/bin/zip", "-q", "-r", archive, "."}, tree), 0);
        write_file(package,
                   "\x7f"
                   "ELF stand-in image" +
                       read_file(archive));
    }

    // The whole run; `answers` is all standard input holds.
    ExitCode run(std::vector<std::string> args, const std::string& answers) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], answers.data(), answers.size()),
                  static_cast<ssize_t>(answers.size()));
        ::close(fds[1]);
        return run_reading(std::move(args), fds[0]);
    }

    // The whole run, its standard input read from `input`, which it closes.
    ExitCode run_reading(std::vector<std::string> args, int input) {
        args.insert(args.begin(), "/any/QUON_PERM_2.0.0_A00.BIN");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        const int saved_stdin = ::dup(STDIN_FILENO);
        ::dup2(input, STDIN_FILENO);
        ::close(input);
        __fpurge(stdin);
        clearerr(stdin);

        ::testing::internal::CaptureStdout();
        const ExitCode code = run_main(static_cast<int>(args.size()), argv.data(), package);
        console = ::testing::internal::GetCapturedStdout();

        __fpurge(stdin);
        clearerr(stdin);
        ::dup2(saved_stdin, STDIN_FILENO);
        ::close(saved_stdin);
        return code;
    }

    // The support log's own lines, and the debug log folded in after them.
    void split_support_log() {
        const std::string text = read_file(support_log);
        const std::string mark = debug_log + " Starts here ";
        const std::size_t at = text.find(mark);
        ASSERT_NE(at, std::string::npos) << "the debug log was not folded in";
        support_messages = quon::testing::log_messages(text.substr(0, at));
        debug_messages = quon::testing::log_messages(text.substr(at));
    }

    // The package log from "Collecting inventory..." on.
    std::string package_log_from_inventory() const {
        const std::string text = read_file(package_log);
        const std::size_t at = text.find("Collecting inventory...\n\n");
        return at == std::string::npos ? text : text.substr(at);
    }

    std::string closing_package_lines(int code) const {
        return "<<" + kStamp + ">>\n\n<< PACKAGE LOG (" + name + ") >>\n\n" +
               "Update Package finished.  Exit code = " + std::to_string(code) + "\n\n<<" + kStamp +
               ">>\n\n";
    }

    testing::FakeLibrarySide fake;
    std::string package = dir / "QUON_PERM_2.0.0_A00.BIN";
    std::string record = dir / "installer-runs.txt";
    std::string console;
    std::vector<std::string> support_messages, debug_messages;

  private:
    std::string old_path_;
};

class PermissionRefusal : public PermissionRun, public ::testing::WithParamInterface<Case> {};

// What every row must show up to the permission decision, in the debug log.
std::vector<std::string> permission_messages(const Row& row) {
    std::vector<std::string> m = {"execute_action() - Context type is Inventory",
                                  "execute_action() - check for IDM update permissions",
                                  "validate_pm_data() - Begin"};
    if (row.k17) m.push_back("get_redfish_pm_details for K17: Start");
    m.push_back(log_text("\npm_data = " + std::to_string(row.mask)));
    m.insert(m.end(), row.decision.begin(), row.decision.end());
    return m;
}

// The console of a run that got past the permission check: inventory,
// validation, the per-device verdict, then the silent flow installs and the
// interactive one is told no.
std::vector<std::string> allowed_console(Flow flow) {
    if (flow == Flow::Silent) {
        return {"Collecting inventory...", "Running validation...",
                // validation's own verdict text, as its document writer words it
                " The version of this Update Package is newer than the currently installed "
                "version. ",
                "   Software application name: Quon Test Firmware ", "   Package version: 2.0.0 ",
                "   Installed version: 1.9.0", "Executing update...",
                "WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN "
                "PROGRESS. THESE ACTIONS MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!",
                "Execution completed successfully."};
    }
    return {"Collecting inventory...",
            kDots,
            "Running validation...",
            "Update Package is valid for this system",
            "",
            "Device: Quon Test Device",
            "",
            "The version of this Update Package is greater than the currently installed version. ",
            "Software application name: Quon Test Firmware",
            "Package version: 2.0.0",
            "Installed version: 1.9.0",
            "Continue? Y/N",
            "n entered; user chose not to update"};
}

TEST_P(PermissionRefusal, ConsoleExitCodeAndLogs) {
    if (!is_release_build()) GTEST_SKIP() << "only a release build extracts its archive";
    if (get_temporary_folder_path() != "/tmp") GTEST_SKIP() << "the base would be /opt/quon";
    const Case& c = GetParam();
    const Row& row = c.row;
    fake.k17_or_higher = row.k17;
    if (row.k17) {
        fake.redfish_pm = row.mask;
        fake.ipmi_pm = 0;  // must not be asked
    } else {
        fake.ipmi_pm = static_cast<std::uint8_t>(row.mask);
        fake.redfish_pm = 0;  // must not be asked
    }
    make_package(row.package);
    if (HasFatalFailure()) return;

    const bool silent = c.flow == Flow::Silent;
    const ExitCode code =
        run(silent ? std::vector<std::string>{"-q"} : std::vector<std::string>{}, "n\n");
    split_support_log();
    if (HasFatalFailure()) return;

    // The mask came once from the query the server generation selects, while
    // the USB NIC was on; a refusal leaves the NIC off again as it was found.
    std::vector<std::string> calls;
    for (const auto& call : fake.calls)
        if (call.rfind("usbnic_", 0) == 0 || call.find("PMDetails") != std::string::npos)
            calls.push_back(call);
    EXPECT_EQ(calls, (std::vector<std::string>{"usbnic_get_status", "usbnic_enable",
                                               row.k17 ? "GetRedfishPMDetails" : "GetIPMIPMDetails",
                                               "usbnic_disable"}));
    EXPECT_TRUE(in_order(debug_messages, permission_messages(row)));
    if (!silent) {
        EXPECT_NE(read_file(dir / "pager.txt"), "") << "the release notes came first";
    }

    if (row.refused) {
        EXPECT_EQ(code, 5);
        EXPECT_FALSE(exists(record)) << read_file(record);
        EXPECT_TRUE(
            in_order(debug_messages, {kEnd173, "pre_install_check() - validate pm data failed!!!",
                                      "execute_action() - End"}));
        if (silent) {
            EXPECT_EQ(lines_of(console),
                      (std::vector<std::string>{"Collecting inventory...", "", kSilentRefusal}))
                << console;
            // A plain support-log line: no package-log marker.
            EXPECT_TRUE(in_order(support_messages, {kSilentRefusal}));
            EXPECT_TRUE(in_order(
                debug_messages,
                {"execute_silent() - Execution completed. Return code: 173",
                 "execute_in_silentmode() - Update is terminated, as the PM module disabled "
                 "updates from HOST",
                 "execute_in_silentmode() - End"}));
        } else {
            EXPECT_EQ(lines_of(console), (std::vector<std::string>{"Collecting inventory...", kDots,
                                                                   "", kInteractiveRefusal}))
                << console;
            EXPECT_TRUE(
                in_order(support_messages, {std::string("<< PACKAGE LOG >>") + kSilentRefusal}));
            EXPECT_TRUE(in_order(debug_messages,
                                 {"launch_start_screen_cli() - " + std::string(kInteractiveRefusal),
                                  "launch_start_screen_cli() - End"}));
        }
        EXPECT_FALSE(contains(debug_messages, "Inventory collection failed"));
        EXPECT_FALSE(contains(debug_messages, "Running validation..."));
        // The refusal itself leaves nothing in the package log: from the
        // inventory line straight to the exit message.
        EXPECT_EQ(package_log_from_inventory(),
                  "Collecting inventory...\n\n"
                  "Exit Code = 5 (Qualification error)\n\n" +
                      closing_package_lines(5));
    } else {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(read_file(record),
                  silent ? "inventory -inventory\nexecution -update\n" : "inventory -inventory\n");
        EXPECT_EQ(lines_of(console), allowed_console(c.flow)) << console;
        EXPECT_FALSE(contains(support_messages, "PM module disabled"));
        EXPECT_FALSE(contains(debug_messages, "validate pm data failed"));
        const std::string log = read_file(package_log);
        EXPECT_EQ(log.find("PM module"), std::string::npos);
        EXPECT_NE(log.find("Exit Code = 0 (Success)\n\n" + closing_package_lines(0)),
                  std::string::npos);
    }
}

// The library side of a K17 server whose permission query is under way when
// the run is told to end: the signal arrives, and the query comes back as the
// real one does then (an Olvex that gave no answer: nothing withheld).
class SignalDuringQuery : public testing::FakeLibrarySide {
  public:
    explicit SignalDuringQuery(int sig) : sig_(sig) {}
    std::int32_t get_redfish_pm_details() override {
        calls.push_back("GetRedfishPMDetails");
        // Sent to the process, as a shell or a closed terminal sends it: the
        // query runs in one of the action runner's workers, which leave it
        // to the run's own thread. Answered once that thread has taken it.
        ::kill(::getpid(), sig_);
        for (int look = 0; look < 100000 && stop_requests.load() == 0; ++look) ::usleep(100);
        return 0x1F;
    }

  private:
    int sig_;
};

class StopDuringPermissionQuery : public PermissionRun {};

// A run told to end while it asks for the permissions reads the unanswered
// query as no refusal, but starts no installer: it ends as a failure, with the
// USB NIC off again and the lock released.
TEST_F(StopDuringPermissionQuery, StartsNoInstallerAndEndsAsAFailure) {
    if (!is_release_build()) GTEST_SKIP() << "only a release build extracts its archive";
    if (get_temporary_folder_path() != "/tmp") GTEST_SKIP() << "the base would be /opt/quon";
    make_package(Package::Bios);
    if (HasFatalFailure()) return;
    for (const std::pair<int, int>& stop : {std::pair{SIGTERM, 15}, std::pair{SIGHUP, 1}}) {
        // Plain names, not bindings: clang before 16 cannot capture a binding.
        const int sig = stop.first, number = stop.second;
        SCOPED_TRACE(number);
        fs::remove(record);
        fs::remove(support_log);
        // The handlers and the stop stay with the process: a child runs it.
        const testing::ChildReport child = testing::run_in_child([&](int report) {
            testing::reset_installer_stop_for_testing();
            SignalDuringQuery library(sig);
            library.brand = SEBrandType::SEBTStringRebrand;
            library.k17_or_higher = true;
            library.usbnic_status = 0;
            set_library_side(&library);
            const ExitCode code = run({"-q"}, "");
            bool queried = false, disabled_after = false;
            for (const auto& call : library.calls) {
                if (call == "GetRedfishPMDetails") queried = true;
                if (queried && call == "usbnic_disable") disabled_after = true;
            }
            const std::string line =
                "exit=" + std::to_string(code) + " installer=" + (exists(record) ? "1" : "0") +
                " stop=" + (library.stop_requests.load() > 0 ? "1" : "0") +
                " switched-off=" + (disabled_after ? "1" : "0") +
                " lock=" + (exists(lock) ? "1" : "0") + " ended-by=" +
                (read_file(support_log)
                             .find("main() - Ended by signal " + std::to_string(number)) !=
                         std::string::npos
                     ? "1"
                     : "0");
            testing::write_report(report, line);
        });
        ASSERT_TRUE(child.ran);
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
        EXPECT_EQ(child.text, "exit=1 installer=0 stop=1 switched-off=1 lock=0 ended-by=1");
    }
}

// ---- A run told to end while it waits at its question --------------------------------------

// The signals sent to a run that waits at "Continue? Y/N". The first goes to the main thread,
// blocked in the read of its answer, or to a thread beside it, whose handler must then still
// end that read; a second comes while the run, its question ended, switches the USB NIC off.
struct PromptStop {
    const char* name;
    bool other_thread;
    std::vector<int> signals;
};
void PrintTo(const PromptStop& s, std::ostream* os) { *os << s.name; }

const PromptStop kPromptStops[] = {
    {"TermOnTheMainThread", false, {SIGTERM}},   {"TermOnAnotherThread", true, {SIGTERM}},
    {"HangUpOnAnotherThread", true, {SIGHUP}},   {"TermThenHangUp", true, {SIGTERM, SIGHUP}},
    {"HangUpThenTerm", true, {SIGHUP, SIGTERM}},
};

// Whether thread `tid` of process `pid` is blocked in a read of its standard input.
bool reads_standard_input(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    std::string number, fd;
    return static_cast<bool>(in >> number >> fd) && number == std::to_string(SYS_read) &&
           fd == "0x0";
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads one line from `fd` within `limit`; empty when none came.
std::string read_line(int fd, std::chrono::seconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (char c;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
            ::read(fd, &c, 1) != 1 || c == '\n')
            return line;
        line += c;
    }
}

// The library side of a run stopped at its question: once a signal came, switching the USB
// NIC off tells the test, which sends the second signal then, and goes on only when that
// signal's handler has run.
class SecondSignalAtSwitchOff : public testing::FakeLibrarySide {
  public:
    explicit SecondSignalAtSwitchOff(int events) : events_(events) {}
    std::int32_t usbnic_disable() override {
        if (events_ >= 0 && stop_requests.load() > 0) {
            const int handled = stop_requests.load();
            testing::write_report(events_, "switching off\n");
            ::close(events_);
            events_ = -1;
            second_missed_ =
                !wait_for([&] { return stop_requests.load() > handled; }, std::chrono::seconds(20));
        }
        return FakeLibrarySide::usbnic_disable();
    }

    // The second signal's handler had not run when the switch-off gave up on it.
    bool second_missed() const { return second_missed_; }

  private:
    int events_;
    bool second_missed_ = false;
};

class StopAtThePrompt : public PermissionRun, public ::testing::WithParamInterface<PromptStop> {};

// The question ends as if no were answered, nothing is installed, the run ends as a failure
// within seconds, and the signal it reports is the first that came.
TEST_P(StopAtThePrompt, EndsTheQuestionAndReportsTheFirstSignal) {
    if (!is_release_build()) GTEST_SKIP() << "only a release build extracts its archive";
    if (get_temporary_folder_path() != "/tmp") GTEST_SKIP() << "the base would be /opt/quon";
    const PromptStop& stop = GetParam();
    make_package(Package::Controller);
    if (HasFatalFailure()) return;

    // The answer's pipe stays open and empty: only a signal ends the read.
    int input[2], events[2], report[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(events), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::quon::testing::fork_flushed();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(input[1]);
        ::close(events[0]);
        ::close(report[0]);
        // Not the stop of the test program, which an earlier child may have requested.
        testing::reset_installer_stop_for_testing();
        SecondSignalAtSwitchOff library(stop.signals.size() > 1 ? events[1] : -1);
        library.brand = SEBrandType::SEBTStringRebrand;
        library.usbnic_status = 0;
        library.ipmi_pm = 0x0F;  // everything allowed: the run reaches its question
        set_library_side(&library);
        // A thread beside the main one that only takes signals.
        std::thread([fd = events[1]] {
            testing::write_report(fd, std::to_string(::gettid()) + "\n");
            for (;;) ::pause();
        }).detach();
        const ExitCode code = run_reading({}, input[0]);
        const std::string log = read_file(support_log);
        std::string ended_by;
        for (const int sig : {SIGHUP, SIGTERM})
            if (log.find("main() - Ended by signal " + std::to_string(sig) + "\n") !=
                std::string::npos)
                ended_by += std::to_string(sig);
        testing::write_report(
            report[1], "exit=" + std::to_string(code) + " ended-by=" + ended_by + " asked=" +
                           (console.find("Continue? Y/N\n") != std::string::npos ? "1" : "0") +
                           " installed=" +
                           (read_file(record).find("execution") != std::string::npos ? "1" : "0") +
                           " lock=" + (exists(lock) ? "1" : "0") +
                           (library.second_missed() ? " second-signal-missed" : ""));
        ::_exit(0);
    }
    ::close(input[0]);
    ::close(events[1]);
    ::close(report[1]);

    const std::string helper = read_line(events[0], std::chrono::seconds(10));
    const bool asked =
        !helper.empty() &&
        wait_for([&] { return reads_standard_input(child, child); }, std::chrono::seconds(120));
    EXPECT_TRUE(asked) << "the run never waited for its answer";
    const auto sent = std::chrono::steady_clock::now();
    bool read_ended = false;
    if (asked) {
        const pid_t first = stop.other_thread ? std::stoi(helper) : child;
        ::syscall(SYS_tgkill, child, first, stop.signals.front());
        read_ended =
            wait_for([&] { return !reads_standard_input(child, child); }, std::chrono::seconds(10));
        EXPECT_TRUE(read_ended) << "the read of the answer went on";
    }
    if (read_ended && stop.signals.size() > 1) {
        EXPECT_EQ(read_line(events[0], std::chrono::seconds(30)), "switching off");
        ::kill(child, stop.signals[1]);
    }
    int status = 0;
    const bool exited =
        read_ended && wait_for([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                               std::chrono::seconds(30));
    EXPECT_TRUE(exited) << "the run did not end";
    if (!exited) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    // Every wait above is bounded on its own; this only keeps a hang from
    // passing unseen.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(60));
    ::close(input[1]);
    ::close(events[0]);
    const std::string seen = testing::read_to_end(report[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(seen, "exit=1 ended-by=" + std::to_string(stop.signals.front()) +
                        " asked=1 installed=0 lock=0");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopAtThePrompt, ::testing::ValuesIn(kPromptStops),
                         [](const ::testing::TestParamInfo<PromptStop>& info) {
                             return std::string(info.param.name);
                         });

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const Flow flow : {Flow::Silent, Flow::Interactive})
        for (const Row& row : kRows) cases.push_back({flow, row});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, PermissionRefusal, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.flow == Flow::Silent ? "Silent_"
                                                                                : "Interactive_") +
                                    info.param.row.name;
                         });

}  // namespace
}  // namespace quon
