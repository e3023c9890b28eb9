// The update flows end to end: package files built around the real runner, run as root in
// the sandbox against the simulated management controller and a fixture server's SMBIOS
// tables. Each scenario is a row: the package, the command line, the answers, and the exact
// exit code, console lines and log lines it must give. After every run the lock file and
// the extraction folder are gone and the package log ends with its closing lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

const std::string kPackageFile = "QUON_TEST_FW_1.0.0_A00.BIN";
const std::string kPackageName = "QUON_TEST_FW_1.0.0_A00";
const std::string kPackage = "/mnt/" + kPackageFile;
const std::string kLock = "/var/log/quon/updatepackage/.lock";
const std::string kSimState = "/var/log/ipmi-sim";  // not /tmp: /tmp must end up empty
const std::string kWarning =
    "WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. "
    "THESE ACTIONS MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!";
const std::string kRebootRule =
    "<Rule index=\"1\" name=\"reboot\"><Message text=\"Restart the system to activate the "
    "firmware.\"/><RebootRequiredRule/></Rule>";

// ---- The package ------------------------------------------------------------------------

struct Device {
    std::string installed = "0.9.5";  // what the inventory installer reports
};

struct Package {
    std::vector<Device> devices{Device{}};
    std::string component_type = "FRMW";
    std::string system_id = "0AF9";  // the fixture server's system ID
    bool reboot_required = false;    // package.xml rebootRequired
    bool power_cycle = false;        // package.xml containerPowerCycleRequired
    std::string rules;               // ActivationRules content; empty: none
    bool selective = false;          // supportsSelectiveUpdate
    bool soft_dependency = false;    // an unmet soft dependency (validation code 13)
    bool wrapper_rollback = false;   // FMPWrapperInformation/Update rollback
    // PIEConfig.xml
    bool copy_required = true;
    bool pie_reboot = false;
    bool redfish_rollback = false;  // RedfishRollbackRequired
    std::string features;           // FeatureSet content
    int exec_timeout = 600;
    std::string preinstall;   // script body; empty: no PreInstall plug-in
    std::string postinstall;  // script body; empty: no PostInstall plug-in
    std::string uninstall;    // script body; empty: no UnInstall plug-in
    // The execution installer.
    int exec_status = 0;
    bool exec_success = true;
    std::string exec_message;  // its result's message; empty: "Applied." or "Not applied."
    int exec_doc_reboot = 0;
    int exec_sleep = 0;
    std::string exec_before;       // script run first, before the sleep
    bool exec_reads_line = false;  // the execution installer reads a line from its input
    std::string exec_after;        // script run after the result document, before the exit
    int inventory_sleep = 0;       // the inventory installer's run time before its output
    std::string inventory_before;  // script the inventory installer runs first
    // The rollback program, in updaterollback/; empty: none.
    std::string rollback;
};

std::string utf16le_with_bom(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string device_id(std::size_t i) { return "00A" + std::to_string(1 + i); }
std::string component_id(std::size_t i) { return std::to_string(104711 + i); }

std::string package_xml(const Package& p) {
    std::string devices;
    for (std::size_t i = 0; i < p.devices.size(); ++i) {
        devices += "<Device componentID=\"" + component_id(i) +
                   "\" embedded=\"false\"><Display lang=\"en\"><![CDATA[Quon Test Controller " +
                   std::to_string(i + 1) + "]]></Display><PCIInfo deviceID=\"" + device_id(i) +
                   "\" vendorID=\"FFF1\" subDeviceID=\"0101\" subVendorID=\"FFF1\" />";
        if (p.soft_dependency)
            devices +=
                "<SoftDependency componentID=\"999999\" version=\"2.0.0\"><Display "
                "lang=\"en\"><![CDATA[Quon Test Driver]]></Display></SoftDependency>";
        devices += "</Device>";
    }
    const auto flag = [](bool b) { return b ? "\"true\"" : "\"false\""; };
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n") +
           "<SoftwareComponent schemaVersion=\"2.0\" releaseID=\"QT7N2\" releaseDate=\"December "
           "01, 2026\" vendorVersion=\"1.0.0\" quonVersion=\"1.0.0\" packageType=\"LN64\" "
           "path=\"" +
           kPackageFile + "\" packageID=\"QT7N2\" rebootRequired=" + flag(p.reboot_required) +
           " containerPowerCycleRequired=" + flag(p.power_cycle) +
           " supportsSelectiveUpdate=" + flag(p.selective) + ">\n" +
           "<Name><Display lang=\"en\"><![CDATA[Quon Test Controller Firmware]]></Display></Name>\n"
           "<ComponentType value=\"" +
           p.component_type +
           "\"><Display lang=\"en\"><![CDATA["
           "Firmware]]></Display></ComponentType>\n"
           "<Description><Display lang=\"en\"><![CDATA[A package of the flow tests.]]></Display>"
           "</Description>\n"
           "<LUCategory value=\"Network\"><Display lang=\"en\"><![CDATA[Network]]></Display>"
           "</LUCategory>\n"
           "<SupportedDevices>" +
           devices +
           "</SupportedDevices>\n"
           "<SupportedSystems display=\"true\"><Brand key=\"3\" prefix=\"QF\"><Display "
           "lang=\"en\"><![CDATA[QuonServer]]></Display><Model systemID=\"" +
           p.system_id +
           "\"><Display lang=\"en\"><![CDATA[QS-50]]></Display></Model></Brand>"
           "</SupportedSystems>\n"
           "<SupportedOperatingSystems><OperatingSystem osCode=\"LIN64\" osVendor=\"Generic\" "
           "osArch=\"x64\" osType=\"Linux\" majorVersion=\"5\" minorVersion=\"10\"><Display "
           "lang=\"en\"><![CDATA[Linux x86_64]]></Display></OperatingSystem>"
           "</SupportedOperatingSystems>\n"
           "<FMPWrappers><FMPWrapperInformation identifier=\"t\" name=\"t\"><Update "
           "supported=\"true\" rollback=" +
           flag(p.wrapper_rollback) + " /></FMPWrapperInformation></FMPWrappers>\n" +
           (p.rules.empty() ? "" : "<ActivationRules>" + p.rules + "</ActivationRules>\n") +
           "</SoftwareComponent>\n";
}

std::string plugin(const std::string& role, const std::string& command) {
    return "<Plugin description=\"" + role + "\" timeout=\"60\"><CliToStdout><Command>" + command +
           "</Command></CliToStdout></Plugin>";
}

std::string pieconfig_xml(const Package& p) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig>\n") +
           "<OperatingSystem>Linux</OperatingSystem>\n<CopyRequired>" +
           (p.copy_required ? "1" : "0") + "</CopyRequired>\n<RebootRequired>" +
           (p.pie_reboot ? "1" : "0") + "</RebootRequired>\n" +
           (p.redfish_rollback ? "<RedfishRollbackRequired>1</RedfishRollbackRequired>\n" : "") +
           "<Plugins>\n" +
           "<Plugin description=\"Inventory\" timeout=\"600\"><Startfile>./qtinv</Startfile>"
           "<CliToFile><Command>./qtinv -inventory &gt; inv.xml</Command><Output>inv.xml</Output>"
           "</CliToFile></Plugin>\n" +
           "<Plugin description=\"Execution\" timeout=\"" + std::to_string(p.exec_timeout) +
           "\"><Startfile>./qtupdate</Startfile><CliToFile><Command>./qtupdate -update -image "
           "QT_1.0.0.img &gt; update.xml</Command><Output>update.xml</Output></CliToFile>"
           "<CliforceToFile><Command>./qtupdate -update -force -image QT_1.0.0.img &gt; "
           "update.xml</Command><Output>update.xml</Output></CliforceToFile></Plugin>\n" +
           (p.preinstall.empty() ? "" : plugin("PreInstall", "./qtpre") + "\n") +
           (p.postinstall.empty() ? "" : plugin("PostInstall", "./qtpost") + "\n") +
           (p.uninstall.empty() ? "" : plugin("UnInstall", "./qtremove") + "\n") +
           "</Plugins>\n<FeatureSet>" + p.features + "</FeatureSet>\n</PIEConfig>\n";
}

// Every installer notes its calls in /mnt/record/installers.log.
const std::string kNote = "echo \"${0##*/} $*\" >>/mnt/record/installers.log\n";

// A shell line that writes `value` (a shell word) to /mnt/record/`name` whole: the
// file appears with its content, so a test that waits for it never reads it half
// written.
std::string record_whole(const std::string& name, const std::string& value) {
    const std::string path = "/mnt/record/" + name;
    return "echo " + value + " >" + path + ".part && mv " + path + ".part " + path + "\n";
}

std::string inventory_script(const Package& p) {
    std::string devices;
    for (std::size_t i = 0; i < p.devices.size(); ++i) {
        devices += "  <Device componentID=\"" + component_id(i) +
                   "\" display=\"Quon Test Controller " + std::to_string(i + 1) +
                   "\" vendorID=\"FFF1\" deviceID=\"" + device_id(i) +
                   "\" subDeviceID=\"0101\" subVendorID=\"FFF1\" FQDD=\"RAID.Slot." +
                   std::to_string(i + 1) + "-1\">\n    <Application componentType=\"" +
                   p.component_type + "\" version=\"" + p.devices[i].installed +
                   "\" display=\"Quon Test Controller Firmware\" />\n  </Device>\n";
    }
    const std::string slow = p.inventory_sleep == 0
                                 ? ""
                                 : record_whole("qtinv.pid", "$$") + "sleep " +
                                       std::to_string(p.inventory_sleep) +
                                       "\necho 'qtinv finished' >>/mnt/record/installers.log\n";
    return "#!/bin/sh\n" + kNote + p.inventory_before + slow +
           "cat <<'XML'\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
           "<RXVInventory lang=\"en\" schemaVersion=\"1.0\">\n  <OperatingSystem "
           "osVendor=\"Generic\" osArch=\"x64\" majorVersion=\"5\" minorVersion=\"10\" />\n" +
           devices + "  <VXStatus result=\"true\" />\n</RXVInventory>\nXML\n";
}

std::string update_script(const Package& p) {
    std::string devices;
    for (std::size_t i = 0; i < p.devices.size(); ++i) {
        devices += "  <Device componentID=\"" + component_id(i) +
                   "\" display=\"Quon Test Controller " + std::to_string(i + 1) +
                   "\">\n    <Application componentType=\"" + p.component_type +
                   "\" version=\"1.0.0\" display=\"Quon Test Controller " +
                   "Firmware\">\n      <VXStatus result=\"" + (p.exec_success ? "true" : "false") +
                   "\"><Message id=\"0\">" +
                   (!p.exec_message.empty() ? p.exec_message
                    : p.exec_success        ? "Applied."
                                            : "Not applied.") +
                   "</Message></VXStatus>\n    </Application>\n  </Device>\n";
    }
    return "#!/bin/sh\n" + kNote +
           "[ -f QT_1.0.0.img ] || echo 'qtupdate no image' >>/mnt/record/installers.log\n" +
           p.exec_before +
           (p.exec_sleep > 0 ? "sleep " + std::to_string(p.exec_sleep) + "\n" : "") +
           (p.exec_reads_line ? "read -r answer\n" + record_whole("answer", "\"read: $answer\"")
                              : "") +
           "cat <<'XML'\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVExecution lang=\"en\">\n" +
           devices + "  <RebootRequired>" + std::to_string(p.exec_doc_reboot) +
           "</RebootRequired>\n</RXVExecution>\nXML\n" + p.exec_after +
           "echo 'qtupdate finished' >>/mnt/record/installers.log\nexit " +
           std::to_string(p.exec_status) + "\n";
}

void write_executable(const fs::path& path, const std::string& text) {
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void build_package_tree(const Package& p, const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir / "l64");
    fs::create_directories(dir / "payload");
    write_file(dir / "package.xml", utf16le_with_bom(package_xml(p)));
    write_file(dir / "PIEConfig.xml", pieconfig_xml(p));
    write_file(dir / "Version.txt", "Quon Test Controller Firmware\nPackage version: 1.0.0 A00\n");
    write_file(dir / "PIEInfo.txt", "Installer: Quon test installer set 1.0.0\n");
    write_file(dir / "payload/QT_1.0.0.img", "a test firmware image\n");
    write_executable(dir / "l64/qtinv", inventory_script(p));
    write_executable(dir / "l64/qtupdate", update_script(p));
    if (!p.preinstall.empty())
        write_executable(dir / "l64/qtpre", "#!/bin/sh\n" + kNote + p.preinstall);
    if (!p.postinstall.empty())
        write_executable(dir / "l64/qtpost", "#!/bin/sh\n" + kNote + p.postinstall);
    if (!p.uninstall.empty())
        write_executable(dir / "l64/qtremove", "#!/bin/sh\n" + kNote + p.uninstall);
    if (!p.rollback.empty()) {
        fs::create_directories(dir / "updaterollback");
        write_executable(dir / "updaterollback/UpdRollBack", "#!/bin/sh\n" + kNote + p.rollback);
    }
}

// ---- Checks -----------------------------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The package log's messages (each line is a message and a blank line).
std::vector<std::string> package_messages(const std::string& log) {
    std::vector<std::string> messages;
    for (const auto& line : split_lines(log))
        if (!line.empty()) messages.push_back(line);
    return messages;
}

// True when `wanted` occur in `lines` in this order, each as a whole line.
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& wanted,
                                    const std::string& text) {
    std::size_t at = 0;
    for (const auto& w : wanted) {
        while (at < lines.size() && lines[at] != w) ++at;
        if (at == lines.size())
            return ::testing::AssertionFailure()
                   << "missing (in this order): \"" << w << "\"\nin:\n"
                   << text;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

const char* exit_message(int code) {
    switch (code) {
        case 0:
            return "Exit Code = 0 (Success)";
        case 1:
            return "Exit Code = 1 (Failure)";
        case 2:
            return "Exit Code = 2 (Reboot required)";
        case 3:
            return "Exit Code = 3 (Soft dependency error)";
        case 5:
            return "Exit Code = 5 (Qualification error)";
        case 6:
            return "Exit Code = 6 (Rebooting System)";
        case 12:
            return "Exit Code = 12";
        case 14:
            return "Exit Code = 14 (Update is successful. Reboot is required. Soft Dependencies "
                   "are not met)";
        case 15:
            return "Exit Code = 15 (Update is successful. Container power cycle is required for "
                   "update to be applied.)";
        case 16:
            return "Exit Code = 16 (Update is successful. Container power cycle is required for "
                   "update to be applied.Soft Dependencies are not met)";
        case 18:
            return "Exit Code = 18 (Update is successful. Virtual ac requested)";
        case 19:
            return "Exit Code = 19 (Update is successful. Virtual ac required)";
        case 20:
            return "Exit Code = 20 (Update is successful. PostInstall failed)";
        default:
            return "Unknown return code";
    }
}

class FlowsE2E : public SandboxFixture<> {
  protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        fs::create_directories(io_);
    }

    // Builds the package and starts its sandbox with the simulated controller
    // (and the recording fake "less", or the real one).
    void prepare(const Package& p, const std::vector<std::string>& sim_options = {},
                 bool fake_less = true) {
        build_package_tree(p, work_ / "package");
        make_package(work_ / "package", io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        box_ = std::make_unique<Sandbox>(
            io_, Sandbox::Options{.fake_less = fake_less, .platform = Sandbox::Platform::Custom});
        std::vector<std::string> setup = {
            (source_dir() / "tests/sim/ipmi-sandbox-setup").string(),
            "--sim",
            QUON_IPMI_SIM,
            "--state-dir",
            kSimState,
            "--smbios",
            (source_dir() / "tests/fixtures/platform/smbios/quon_server").string(),
            "--"};
        setup.insert(setup.end(), sim_options.begin(), sim_options.end());
        Result r = box_->run(setup);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    Result run(const std::vector<std::string>& args, const std::string& answers = "") {
        std::vector<std::string> argv = {kPackage};
        argv.insert(argv.end(), args.begin(), args.end());
        return box_->run(argv, {.stdin_text = answers});
    }

    // Runs the package with `args` and `answers`, held where it first writes `text` (a
    // log or console line, a record) until it has been sent SIGTERM there. `signalled`
    // says whether it was held and the signal sent.
    Result run_terminated_at(const std::string& text, const std::vector<std::string>& args,
                             const std::string& answers, bool& signalled) {
        fs::create_directories(io_ / "pause");
        for (const char* name : {"paused", "resume"}) fs::remove(io_ / "pause" / name);
        std::vector<std::string> argv = {"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                         "QUON_PAUSE_TEXT=" + text, "QUON_PAUSE_DIR=/mnt/pause",
                                         kPackage};
        argv.insert(argv.end(), args.begin(), args.end());
        Process held = box_->start(argv, {.stdin_text = answers});
        const bool paused =
            wait_until([&] { return fs::exists(io_ / "pause/paused"); }, std::chrono::seconds(120));
        const std::string marker = read_file(io_ / "pause/paused").value_or("");
        const std::string pid = marker.substr(0, marker.find('\n'));
        signalled = paused && !pid.empty() && box_->run({"kill", "-TERM", pid}).exit_code == 0;
        write_file(io_ / "pause/resume", "");
        return held.finish();
    }

    std::vector<std::string> installer_calls() const {
        auto text = read_file(io_ / "record/installers.log");
        return text ? split_lines(*text) : std::vector<std::string>{};
    }

    int inventory_runs() const {
        const auto calls = installer_calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), "qtinv -inventory"));
    }

    bool update_ran() const {
        for (const auto& call : installer_calls())
            if (call.rfind("qtupdate -update", 0) == 0) return true;
        return false;
    }

    // The run was ended by signal `number` and kept the code its outcome
    // gave: `kept` is the support log's line for it ("The signal came after
    // the update's outcome: 2", "The rollback program's outcome: 0").
    static void expect_ended_keeping(const RunnerLogs& logs, int number, const std::string& kept) {
        const std::string support = logs.support_log.value_or("");
        EXPECT_NE(support.find("main() - Ended by signal " + std::to_string(number)),
                  std::string::npos)
            << support;
        EXPECT_NE(support.find("main() - " + kept + " stands"), std::string::npos) << support;
    }

    // What every run leaves: no lock, no extraction folder, the closing lines.
    void expect_clean_end(const RunnerLogs& logs, int exit_code) {
        EXPECT_FALSE(logs.lock.has_value()) << "the lock file must be gone";
        // The sandbox binds the checkout and the build tree in at their own paths when
        // they live under /tmp or /opt: those and the folders leading to them are not the
        // run's.
        const std::string kept[] = {source_dir().string(), build_dir().string()};
        const fs::path root = box_->host_path("/");
        for (const char* base : {"/tmp", "/opt"}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(box_->host_path(base), ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec)) {
                const std::string inside =
                    std::string("/").append(it->path().lexically_relative(root).string());
                bool ours = false;
                for (const std::string& dir : kept) {
                    if (inside == dir) it.disable_recursion_pending();
                    ours = ours || inside == dir || dir.rfind(inside + "/", 0) == 0;
                }
                if (!ours) ADD_FAILURE() << "left behind: " << it->path();
            }
        }
        ASSERT_TRUE(logs.package_log.has_value());
        static const std::regex closing(
            R"(\n\n<<\d{4}-\d\d-\d\d \d\d:\d\d:\d\d>>\n\n<< PACKAGE LOG \(QUON_TEST_FW_1\.0\.0_A00\) >>\n\nUpdate Package finished\.  Exit code = (\d+)\n\n<<\d{4}-\d\d-\d\d \d\d:\d\d:\d\d>>\n\n$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(*logs.package_log, m, closing)) << *logs.package_log;
        EXPECT_EQ(m[1].str(), std::to_string(exit_code));
        const std::string message = std::string(exit_message(exit_code)) + "\n\n";
        EXPECT_NE(logs.package_log->find("\n\n" + message), std::string::npos) << message;
        ASSERT_TRUE(logs.support_log.has_value());
        EXPECT_NE(logs.support_log->rfind("<< PACKAGE LOG (" + kPackageName + ") >>\n\n"),
                  std::string::npos);
        EXPECT_TRUE(logs.debug_log_names.empty()) << "the debug log is folded into the support log";
    }

    RunnerLogs logs() { return read_runner_logs(box_->collect(), kPackageName); }
};

// ---- Scenario rows ----------------------------------------------------------------------

struct Scenario {
    const char* name;
    std::function<void(Package&)> package;
    std::vector<std::string> args;
    std::string answers;           // standard input
    std::vector<std::string> sim;  // simulated controller's options
    int exit_code;
    std::vector<std::string> console;      // whole console lines, in this order
    std::vector<std::string> absent;       // console lines that must not appear
    std::vector<std::string> package_log;  // package-log messages, in this order
    bool installs;                         // the execution installer ran
    bool reboots = false;                  // "sudo shutdown -r now" was started
    std::vector<std::string> calls = {};   // installer calls that must be recorded, in order
    friend std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }
};

class Flow : public FlowsE2E, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Flow, GivesTheExactOutcome) {
    const Scenario& s = GetParam();
    Package p;
    if (s.package) s.package(p);
    prepare(p, s.sim);
    Result r = run(s.args, s.answers);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, s.exit_code) << r.out << r.err;
    const auto console = split_lines(r.out);
    EXPECT_TRUE(in_order(console, s.console, r.out));
    for (const auto& line : s.absent)
        EXPECT_EQ(std::find(console.begin(), console.end(), line), console.end()) << line;
    EXPECT_EQ(update_ran(), s.installs);
    const auto calls = installer_calls();
    EXPECT_TRUE(in_order(calls, s.calls, read_file(io_ / "record/installers.log").value_or("")));

    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_TRUE(in_order(package_messages(*l.package_log), s.package_log, *l.package_log));
    expect_clean_end(l, s.exit_code);

    if (s.reboots) {
        EXPECT_TRUE(
            wait_until([&] { return !box_->recorded("sudo").empty(); }, std::chrono::seconds(10)));
        EXPECT_EQ(box_->recorded("sudo"), (std::vector<std::string>{"sudo shutdown -r now"}));
    } else {
        EXPECT_TRUE(box_->recorded("sudo").empty());
    }
    for (const char* fake : {"shutdown", "reboot", "poweroff", "halt", "systemctl"})
        EXPECT_TRUE(box_->recorded(fake).empty()) << fake << " was called";
}

const std::string kNotApplied = "Update was not applied";
const std::string kFlashReport =
    "Flash verification failed on RAID.Slot.1-1: read-back checksum 0x5A3C does not match the "
    "image";
const std::vector<std::string> kUpdateLines = {"Collecting inventory...", "Running validation...",
                                               "Executing update...", kWarning};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Silent, Flow,
    ::testing::Values(
        Scenario{"NewerPackageInstalls",
                 nullptr,
                 {"-q"},
                 "",
                 {},
                 0,
                 with(kUpdateLines, {"Execution completed successfully."}),
                 {},
                 {"Collecting inventory...", "Running validation...", "Executing update...",
                  "Execution completed.", "Update complete", "Exit Code = 0 (Success)"},
                 true},
        Scenario{"EqualVersionIsNotApplied",
                 [](Package& p) { p.devices[0].installed = "1.0.0"; },
                 {"-q"},
                 "",
                 {},
                 3,
                 {"Collecting inventory...", "Running validation...",
                  "Update can be forced by using the -f command-line option in silent mode."},
                 {"Executing update..."},
                 {"Update can be forced by using the -f command-line option in silent mode.",
                  "=========================> Update Result <=========================",
                  kNotApplied, std::string(73, '='), "Exit Code = 3 (Soft dependency error)"},
                 false},
        Scenario{"ForceRefusedByDisableForceUpdate",
                 [](Package& p) {
                     p.devices[0].installed = "1.0.0";
                     p.features =
                         "<Feature name=\"DisableForceUpdate\"><commandLine value=\"\"/></Feature>";
                 },
                 {"-q", "-f"},
                 "",
                 {},
                 3,
                 {"The Version of the Update Package is the Same as the currently installed "
                  "version and Force Option is Not Allowed for this package, so QAF cannot apply "
                  "this update."},
                 {"Executing update..."},
                 {kNotApplied},
                 false},
        Scenario{"ForcedDowngrade",
                 [](Package& p) { p.devices[0].installed = "2.0.0"; },
                 {"-q", "-f"},
                 "",
                 {},
                 0,
                 with(kUpdateLines, {"Execution completed successfully."}),
                 {},
                 {"Update was forced by user", "Executing update...", "Update complete"},
                 true},
        Scenario{"CheckOnlyInstallsNothing",
                 nullptr,
                 {"-q", "-c"},
                 "",
                 {},
                 0,
                 {"Collecting inventory...", "Running validation..."},
                 {"Executing update..."},
                 {"=========================> Verification Result <=========================",
                  "Update Package is valid for this system", std::string(73, '=')},
                 false},
        Scenario{"ExecutionStatusTwo",
                 [](Package& p) { p.exec_doc_reboot = 1; },
                 {"-q"},
                 "",
                 {},
                 2,
                 with(kUpdateLines, {"Execution completed successfully."}),
                 {},
                 {"The system should be restarted for the update to take effect.",
                  "Update ready to be applied at reboot"},
                 true},
        Scenario{"RebootRuleWithRebootOption",
                 [](Package& p) { p.rules = kRebootRule; },
                 {"-q", "-r"},
                 "",
                 {},
                 6,
                 with(kUpdateLines, {"Execution completed successfully."}),
                 {},
                 {"Update complete", "Exit Code = 6 (Rebooting System)"},
                 true,
                 true},
        // The rules ask for a reboot that -r does not grant: the reboot is still required.
        Scenario{"RebootRuleWithoutRebootOption",
                 [](Package& p) { p.rules = kRebootRule; },
                 {"-q"},
                 "",
                 {},
                 2,
                 with(kUpdateLines, {"Execution completed successfully."}),
                 {},
                 {"Exit Code = 2 (Reboot required)"},
                 true},
        Scenario{"ContainerPowerCycle",
                 [](Package& p) { p.power_cycle = true; },
                 {"-q"},
                 "",
                 {},
                 15,
                 with(kUpdateLines, {"Execution completed successfully."}),
                 {},
                 {},
                 true},
        Scenario{"UnknownSelectiveDevice",
                 [](Package& p) {
                     p.selective = true;
                     p.features =
                         "<Feature name=\"SelectiveUpdate\"><commandLine value=\"-su=\" "
                         "separator=\",\"/></Feature>";
                 },
                 {"-q", "-su=nic.slot.9-1"},
                 "",
                 {},
                 1,
                 {"Collecting inventory...", "Running validation...",
                  "Invalid FQDD has been passed in command line parameter. Exiting."},
                 {},
                 {"Invalid FQDD has been passed in command line parameter. Exiting.", kNotApplied},
                 false},
        Scenario{"SelectiveDeviceInstalls",
                 [](Package& p) {
                     p.selective = true;
                     p.features =
                         "<Feature name=\"SelectiveUpdate\"><commandLine value=\"-su=\" "
                         "separator=\",\"/></Feature>";
                 },
                 {"-q", "-su=RAID.Slot.1-1"},
                 "",
                 {},
                 0,
                 with(kUpdateLines, {"Execution completed successfully."}),
                 {},
                 {"Update complete"},
                 true},
        Scenario{"InventoryQueryListsTheDevices",
                 [](Package& p) {
                     p.selective = true;
                     p.devices = {Device{"0.9.5"}, Device{"1.0.0"}};
                 },
                 {"-q", "-qi"},
                 "",
                 {},
                 0,
                 {"Collecting inventory...", "Running validation...",
                  "Supported Device Details for Selective Update ......", "RAID.Slot.1-1,0.9.5",
                  "RAID.Slot.2-1,1.0.0"},
                 {"Executing update..."},
                 // One line per device, as the inventory installer reports them.
                 {"Supported Device Details for Selective Update ......", "RAID.Slot.1-1,0.9.5",
                  "RAID.Slot.2-1,1.0.0"},
                 false},
        // The installer's report of a failed flash is a package-log line of its own, word for
        // word, where automation reads it.
        Scenario{"InstallerReportIsALineOfItsOwn",
                 [](Package& p) {
                     p.exec_success = false;
                     p.exec_message = kFlashReport;
                 },
                 {"-q"},
                 "",
                 {},
                 1,
                 kUpdateLines,
                 {"Execution completed successfully."},
                 {"Device name : Quon Test Controller 1",
                  "Application name Quon Test Controller Firmware", kFlashReport, kNotApplied},
                 true},
        // Validation refuses the package (wrong system); one device is the same version and a
        // later one newer. The refusal stands: nothing is installed.
        Scenario{"RefusedPackageWithALaterNewerDevice",
                 [](Package& p) {
                     p.system_id = "0B00";
                     p.devices = {Device{"1.0.0"}, Device{"0.9.5"}};
                 },
                 {"-q"},
                 "",
                 {},
                 5,
                 {"Collecting inventory...", "Running validation..."},
                 {"Executing update..."},
                 {kNotApplied, "Exit Code = 5 (Qualification error)"},
                 false},
        Scenario{"ExecutionTimesOut",
                 [](Package& p) {
                     p.exec_timeout = 2;
                     p.exec_sleep = 30;
                 },
                 {"-q"},
                 "",
                 {},
                 1,
                 with(kUpdateLines, {"Update execution failed"}),
                 {"Execution completed successfully."},
                 {"Update execution failed"},
                 true},
        Scenario{
            "LockdownRefusesTheInventory",
            nullptr,
            {"-q"},
            "",
            {"--locked", "1"},
            5,
            {"Collecting inventory...", "Update is terminated, lockdown mode enabled"},
            {"Running validation..."},
            {"Update is terminated, as lockdown mode is enabled. Disable lockdown mode and try "
             "update again."},
            false},
        Scenario{"PreInstallFailsWithStopOnFailure",
                 [](Package& p) { p.preinstall = "exit 3\n"; },
                 {"-q", "--stoponfailure"},
                 "",
                 {},
                 1,
                 {"Collecting inventory...", "Running validation..."},
                 {"Executing update..."},
                 {"Running validation..."},
                 false,
                 false,
                 {"qtinv -inventory", "qtpre "}},
        Scenario{"PreInstallFailsWithoutStopOnFailure",
                 [](Package& p) { p.preinstall = "exit 3\n"; },
                 {"-q"},
                 "",
                 {},
                 0,
                 with(kUpdateLines, {"Execution completed successfully."}),
                 {},
                 {"Update complete"},
                 true,
                 false,
                 {"qtpre ", "qtupdate -update -image QT_1.0.0.img"}},
        Scenario{"InstallPathFormsTheInstallerCommand",
                 [](Package& p) {
                     p.component_type = "APAC";
                     p.features =
                         "<Feature name=\"InstallPath\"><commandLine value=\"qtupdate -install "
                         "$PATH$ -image QT_1.0.0.img\"/></Feature>";
                 },
                 {"-q", "--installpath=/opt/quon-app"},
                 "",
                 {},
                 0,
                 with(kUpdateLines, {"Execution completed successfully."}),
                 {},
                 {"Executing update...", "Update complete"},
                 false,
                 false,
                 {"qtinv -inventory", "qtupdate -install /opt/quon-app -image QT_1.0.0.img"}},
        Scenario{"InstallPathRefusedForFirmware",
                 nullptr,
                 {"-q", "--installpath=/opt/quon-app"},
                 "",
                 {},
                 1,
                 {"Collecting inventory...", "Running validation..."},
                 {"Executing update..."},
                 {"Running validation..."},
                 false},
        Scenario{"CheckOnlyWithPassThroughRunsOnlyTheInventory",
                 nullptr,
                 {"-q", "-c", "--passthrough=-query all"},
                 "",
                 {},
                 0,
                 {"Collecting inventory..."},
                 {"Running validation...", "Executing update..."},
                 {"Collecting inventory...",
                  "Passthrough command is passed with check option enabled :=-query all"},
                 false,
                 false,
                 {"qtinv -query all"}},
        Scenario{"SelectiveUpdateNotSupported",
                 nullptr,
                 {"-q", "-su=RAID.Slot.1-1"},
                 "",
                 {},
                 1,
                 {"Selective udpate not supported"},
                 {"Collecting inventory..."},
                 {"Selective udpate not supported"},
                 false},
        Scenario{"SelectiveUpdateWithAnEmptyList",
                 [](Package& p) { p.selective = true; },
                 {"-q", "-su="},
                 "",
                 {},
                 1,
                 {"Empty component list for selective update"},
                 {"Collecting inventory..."},
                 {"Empty component list for selective update"},
                 false},
        Scenario{"SelectiveUpdateWithoutTheFeature",
                 [](Package& p) { p.selective = true; },
                 {"-q", "-su=RAID.Slot.1-1"},
                 "",
                 {},
                 1,
                 {"Invalid Option(s) /su="},
                 {"Collecting inventory..."},
                 {"Invalid Option(s) /su="},
                 false},
        Scenario{"QueryInventoryNotSupported",
                 nullptr,
                 {"-q", "-qi"},
                 "",
                 {},
                 1,
                 {"Inventory not suppported"},
                 {"Collecting inventory..."},
                 {"Inventory not suppported"},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

const std::vector<std::string> kInteractiveStart = {
    "Collecting inventory...", "Running validation...", "Update Package is valid for this system",
    "Device: Quon Test Controller 1", "Continue? Y/N"};

std::vector<std::string> interactive(const std::vector<std::string>& after) {
    return with(kInteractiveStart, after);
}

INSTANTIATE_TEST_SUITE_P(
    Interactive, Flow,
    ::testing::Values(
        Scenario{"CarriageReturnLineFeedYes",
                 nullptr,
                 {},
                 "y\r\n",
                 {},
                 0,
                 interactive({"y entered; update was forced by user", "Executing update...",
                              "The update completed successfully"}),
                 {},
                 {"Update was forced by user", "Update complete"},
                 true},
        Scenario{"YesWithABlankIsInvalid",
                 nullptr,
                 {},
                 "Yes \nn\n",
                 {},
                 0,
                 interactive({"Invalid input.", "n entered; user chose not to update"}),
                 {"Executing update..."},
                 {"User choose not to udpate"},
                 false},
        // The input ends before an answer came: said as no answer, and the run
        // goes on as after "n"; an invalid line before the end changes nothing.
        Scenario{"EndOfInputIsNoAnswer",
                 nullptr,
                 {},
                 "",
                 {},
                 0,
                 interactive({"No answer came: the input has ended", kNotApplied}),
                 {"Invalid input.", " entered; user chose not to update"},
                 {"No answer came: the input has ended", kNotApplied},
                 false},
        Scenario{"EndOfInputAfterAnInvalidLineIsNoAnswer",
                 nullptr,
                 {},
                 "maybe\n",
                 {},
                 0,
                 interactive({"Invalid input.", "No answer came: the input has ended",
                              kNotApplied}),
                 {" entered; user chose not to update"},
                 {"No answer came: the input has ended", kNotApplied},
                 false},
        Scenario{"CheckOnlyVerdict",
                 nullptr,
                 {"-c"},
                 "",
                 {},
                 0,
                 {"Collecting inventory...", "Running validation...",
                  "Update Package is valid for this system"},
                 {"Continue? Y/N"},
                 {"=========================> Verification Result <=========================",
                  "Update Package is valid for this system", std::string(73, '=')},
                 false},
        Scenario{"CheckOnlyRefusedStaysRefused",
                 [](Package& p) {
                     p.system_id = "0B00";
                     p.devices[0].installed = "1.0.0";
                 },
                 {"-c"},
                 "",
                 {},
                 5,
                 {"Collecting inventory...", "Running validation..."},
                 {"Continue? Y/N"},
                 {"=========================> Verification Result <=========================",
                  "Update Package is not valid for this system"},
                 false},
        // The outcomes after "yes".
        Scenario{"RebootRequiredAnswerNo",
                 [](Package& p) { p.exec_doc_reboot = 1; },
                 {},
                 "y\nn\n",
                 {},
                 2,
                 interactive({"Executing update...", "Would you like to reboot your system now?",
                              "Continue? Y/N"}),
                 {},
                 {"Update ready to be applied at reboot"},
                 true},
        Scenario{"RebootRequiredEndOfInput",
                 [](Package& p) { p.exec_doc_reboot = 1; },
                 {},
                 "y\n",
                 {},
                 2,
                 interactive({"Executing update...", "Would you like to reboot your system now?",
                              "Continue? Y/N", "No answer came: the input has ended",
                              "No reboot was started: the update takes effect at the next "
                              "reboot"}),
                 {},
                 {"Update ready to be applied at reboot"},
                 true},
        Scenario{"RebootRequiredAnswerYes",
                 [](Package& p) { p.exec_doc_reboot = 1; },
                 {},
                 "y\ny\n",
                 {},
                 6,
                 interactive({"Would you like to reboot your system now?"}),
                 {},
                 {},
                 true,
                 true},
        Scenario{"RebootRequiredSoftDependencies",
                 [](Package& p) {
                     p.soft_dependency = true;
                     p.pie_reboot = true;
                 },
                 {},
                 "y\nno\n",
                 {},
                 14,
                 {"Would you like to reboot your system now?"},
                 {},
                 {},
                 true},
        Scenario{"Refused",
                 [](Package& p) { p.system_id = "0B00"; },
                 {},
                 "y\n",
                 {},
                 5,
                 {"Collecting inventory...", "Running validation..."},
                 {"Continue? Y/N"},
                 {kNotApplied},
                 false},
        Scenario{"PowerCycle",
                 [](Package& p) { p.power_cycle = true; },
                 {},
                 "y\n",
                 {},
                 15,
                 interactive({"To enable the update the container power cycle operation is "
                              "required to be applied."}),
                 {"Would you like to reboot your system now?"},
                 {},
                 true},
        Scenario{"PowerCycleSoftDependencies",
                 [](Package& p) {
                     p.power_cycle = true;
                     p.soft_dependency = true;
                 },
                 {},
                 "y\n",
                 {},
                 16,
                 {"Continue? Y/N"},
                 {},
                 {},
                 true},
        Scenario{"VirtualAcRequested",
                 [](Package& p) { p.exec_status = 88; },
                 {},
                 "y\n",
                 {},
                 18,
                 interactive({"Executing update..."}),
                 {"The update completed successfully"},
                 {},
                 true},
        Scenario{"VirtualAcRequired",
                 [](Package& p) { p.exec_status = 89; },
                 {},
                 "y\n",
                 {},
                 19,
                 interactive({"Executing update..."}),
                 {},
                 {},
                 true},
        Scenario{"PostInstallFailsWithStopOnFailure",
                 [](Package& p) { p.postinstall = "exit 4\n"; },
                 {"--stoponfailure"},
                 "y\n",
                 {},
                 20,
                 interactive({"Executing update...", "Executing postinstall...",
                              "Postinstall failed..."}),
                 {},
                 {},
                 true},
        Scenario{"ExecutionFails",
                 [](Package& p) { p.exec_success = false; },
                 {},
                 "y\n",
                 {},
                 1,
                 interactive({"Executing update...", "The update failed to complete"}),
                 {},
                 {"Update was not applied"},
                 true},
        Scenario{"PreInstallFailsWithStopOnFailure",
                 [](Package& p) { p.preinstall = "exit 3\n"; },
                 {"--stoponfailure"},
                 "y\n",
                 {},
                 1,
                 interactive({"Executing preinstall...", "Preinstall failed..."}),
                 {"Executing update..."},
                 {},
                 false,
                 false,
                 {"qtinv -inventory", "qtpre "}},
        Scenario{"InstallPathNeedsSilentMode",
                 [](Package& p) { p.component_type = "APAC"; },
                 {"--installpath=/opt/quon-app"},
                 "y\n",
                 {},
                 1,
                 {"Invalid option combination"},
                 {"Collecting inventory..."},
                 {},
                 false},
        Scenario{"CheckOnlyWithPassThroughRunsOnlyTheInventory",
                 nullptr,
                 {"-c", "--passthrough=-query all"},
                 "",
                 {},
                 0,
                 {"Collecting inventory..."},
                 {"Running validation...", "Continue? Y/N"},
                 {"Passthrough command is passed with check option enabled :=-query all"},
                 false,
                 false,
                 {"qtinv -query all"}},
        Scenario{"UninstallOfFirmwareIsRefused",
                 [](Package& p) {
                     p.uninstall = "exit 0\n";
                     p.features =
                         "<Feature name=\"UnInstallSupported\"><commandLine value=\"\"/></Feature>";
                 },
                 {"-x"},
                 "",
                 {},
                 1,
                 {},
                 {"Collecting inventory..."},
                 {"Uninstall is supported only for Driver and Application"},
                 false},
        Scenario{"UninstallOfAnApplication",
                 [](Package& p) {
                     p.component_type = "APAC";
                     p.uninstall = "exit 0\n";
                     p.features =
                         "<Feature name=\"UnInstallSupported\"><commandLine value=\"\"/></Feature>";
                 },
                 {"-x"},
                 "",
                 {},
                 0,
                 {},
                 {"Collecting inventory..."},
                 {},
                 false,
                 false,
                 {"qtremove "}},
        Scenario{"UninstallThatFails",
                 [](Package& p) {
                     p.component_type = "DRVR";
                     p.uninstall = "exit 5\n";
                     p.features =
                         "<Feature name=\"UnInstallSupported\"><commandLine value=\"\"/></Feature>";
                 },
                 {"-x"},
                 "",
                 {},
                 1,
                 {},
                 {"Collecting inventory..."},
                 {},
                 false,
                 false,
                 {"qtremove "}},
        Scenario{"UninstallNotSupportedGoesOnToTheUpdateQuestion",
                 [](Package& p) {
                     p.component_type = "APAC";
                     p.uninstall = "exit 0\n";
                 },
                 {"-x"},
                 "n\n",
                 {},
                 0,
                 interactive({"n entered; user chose not to update"}),
                 {},
                 {"User choose not to udpate"},
                 false},
        Scenario{"RebootNoticeBeforeTheQuestion",
                 [](Package& p) { p.reboot_required = true; },
                 {},
                 "n\n",
                 {},
                 0,
                 {"Device: Quon Test Controller 1", "Reboot Required for activating the updated "
                  "firmware", "Continue? Y/N"},
                 {"Power Cycle Required for activating the updated firmware"},
                 {},
                 false},
        Scenario{"PowerCycleNoticeBeforeTheQuestion",
                 [](Package& p) { p.power_cycle = true; },
                 {},
                 "n\n",
                 {},
                 0,
                 {"Device: Quon Test Controller 1",
                  "Power Cycle Required for activating the updated firmware", "Continue? Y/N"},
                 {"Reboot Required for activating the updated firmware"},
                 {},
                 false},
        Scenario{"RebootRuleNotice",
                 [](Package& p) {
                     p.reboot_required = true;
                     p.rules = kRebootRule;
                 },
                 {},
                 "n\n",
                 {},
                 0,
                 {"Device: Quon Test Controller 1",
                  "Reboot Required for activating the updated firmware", "Continue? Y/N"},
                 {"Power Cycle Required for activating the updated firmware"},
                 {},
                 false},
        Scenario{"PowerCycleRuleNotice",
                 [](Package& p) {
                     p.reboot_required = true;
                     p.rules =
                         "<Rule index=\"1\" name=\"cycle\"><Message text=\"Power cycle the "
                         "container.\"/><ContainerPowerCycleRequiredRule/></Rule>";
                 },
                 {},
                 "n\n",
                 {},
                 0,
                 {"Device: Quon Test Controller 1",
                  "Power Cycle Required for activating the updated firmware", "Continue? Y/N"},
                 {"Reboot Required for activating the updated firmware"},
                 {},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Ctrl-C under a terminal ------------------------------------------------------------

TEST_F(FlowsE2E, CtrlCDuringAnInstallerLetsRunnerAndInstallerFinish) {
    Package p;
    p.exec_sleep = 5;
    prepare(p);
    TmuxPane pane(*box_, io_);
    auto tmux_cmd = [&](std::vector<std::string> args) { return pane.cmd(std::move(args)); };
    auto screen = [&] { return pane.screen(); };
    ASSERT_EQ(pane.start({"env", kPackage}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return screen().find("Continue? Y/N") != std::string::npos; },
                           std::chrono::seconds(60)))
        << screen();

    // A reply with a trailing blank is not an answer; "y" is.
    tmux_cmd({"send-keys", "-t", "qaf", "Yes ", "Enter"});
    ASSERT_TRUE(wait_until([&] { return screen().find("Invalid input.") != std::string::npos; },
                           std::chrono::seconds(10)));
    tmux_cmd({"send-keys", "-t", "qaf", "y", "Enter"});
    ASSERT_TRUE(wait_until([&] { return update_ran(); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    tmux_cmd({"send-keys", "-t", "qaf", "C-c"});

    // tmux marks the pane dead when the terminal closes and learns the exit status when
    // it reaps the process, which under load it sometimes misses, leaving a zombie. So
    // the wait status comes from tmux when it has it, else from the zombie's own record
    // (field 52 of /proc/PID/stat).
    const std::string pane_pid =
        tmux_cmd({"display-message", "-p", "-t", "qaf", "#{pane_pid}"}).out;
    std::string dead;
    ASSERT_TRUE(wait_until(
        [&] {
            dead = tmux_cmd({"display-message", "-p", "-t", "qaf",
                             "#{pane_dead} #{pane_dead_status} #{pane_dead_signal}"})
                       .out;
            return dead.rfind("1 ", 0) == 0;
        },
        std::chrono::seconds(60)))
        << screen();
    if (dead == "1  \n") {
        std::istringstream stat(
            box_->run({"cat", "/proc/" + pane_pid.substr(0, pane_pid.find('\n')) + "/stat"}).out);
        std::vector<std::string> fields;
        for (std::string field; stat >> field;) fields.push_back(field);
        ASSERT_GE(fields.size(), 52u) << "no status from tmux and no zombie record";
        const int status = std::stoi(fields[51]);
        dead = "1 " + (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "") + " " +
               (WIFSIGNALED(status) ? std::to_string(WTERMSIG(status)) : "") + "\n";
    }
    EXPECT_EQ(dead, "1 0 \n") << screen();
    const std::string text = screen();
    tmux_cmd({"kill-server"});

    const auto calls = installer_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "qtupdate finished"), calls.end())
        << "the installer ran to its end";
    const auto lines = split_lines(text);
    EXPECT_TRUE(in_order(lines,
                         {"Continue? Y/N", "Invalid input.", "y entered; update was forced by user",
                          "Executing update...", kWarning, "The update completed successfully"},
                         text));
    // The dots went on through the interrupt: at least four for a five-second installer.
    static const std::regex dots(R"(\.{4,}\n)");
    EXPECT_TRUE(std::regex_search(text.substr(text.find(kWarning)), dots)) << text;

    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_TRUE(in_order(package_messages(*l.package_log), {"Update complete"}, *l.package_log));
    expect_clean_end(l, 0);
}

// ---- Signals at the pager and after the update -----------------------------------------

// A signal to the runner while the real "less" shows the release notes, sent to the runner
// alone or typed at the terminal, ends the pager and the run through its shut-down before
// anything is prepared.
TEST_F(FlowsE2E, ASignalAtThePagerEndsThePagerAndTheRun) {
    struct Case {
        const char* name;
        const char* kill;  // the signal sent to the runner alone, or nullptr
        const char* keys;  // else what is typed at the terminal
        int number;
    };
    const Case cases[] = {
        {"Term", "-TERM", nullptr, 15},
        {"Hup", "-HUP", nullptr, 1},
        {"CtrlC", nullptr, "C-c", 2},
    };
    prepare(Package{}, {}, false);
    TmuxPane pane(*box_, io_);
    auto screen = [&] { return pane.screen(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(box_->run({"rm", "-rf", "/var/log/quon"}).exit_code, 0);
        ASSERT_EQ(pane.start({"env", kPackage}, 160, 40).exit_code, 0);
        ASSERT_TRUE(
            wait_until([&] { return screen().find("Page notes with 'less'") != std::string::npos; },
                       std::chrono::seconds(60)))
            << screen();
        if (c.kill != nullptr) {
            const std::string lock = read_file(box_->host_path(kLock)).value_or("");
            const std::string pid = lock.substr(0, lock.find_first_not_of("0123456789"));
            ASSERT_FALSE(pid.empty());
            ASSERT_EQ(box_->run({"kill", c.kill, pid}).exit_code, 0);
        } else {
            pane.cmd({"send-keys", "-t", "qaf", c.keys});
        }
        const bool ended = wait_until([&] { return pane.dead(); }, std::chrono::seconds(30));
        const std::string text = screen();
        pane.cmd({"kill-server"});
        ASSERT_TRUE(ended) << "the pager or the run goes on: " << text;
        EXPECT_NE(box_->run({"pgrep", "-x", "less"}).exit_code, 0) << "the pager was ended";
        EXPECT_EQ(text.find("Collecting inventory..."), std::string::npos) << text;
        EXPECT_TRUE(installer_calls().empty());
        RunnerLogs l = logs();
        expect_clean_end(l, 1);
        EXPECT_NE(
            l.support_log.value_or("").find("main() - Ended by signal " + std::to_string(c.number)),
            std::string::npos);
    }
}

// The execution installer reports an applied update that needs a reboot and ends; a child
// it leaves behind waits until the runner has reaped it and then sends SIGTERM to the
// runner. Holding the installer's output open, the child lands the signal while the runner
// drains that output; without, just after. The update was applied: its exit code stands,
// in the silent and the interactive flow.
TEST_F(FlowsE2E, ASignalJustAfterTheExecutionInstallerKeepsTheAppliedUpdatesExitCode) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string answers;
        bool holds_output;
    };
    const Case cases[] = {
        {"SilentDuringTheDrain", {"-q"}, "", true},
        {"InteractiveDuringTheDrain", {}, "y\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package p;
        p.exec_doc_reboot = 1;
        p.exec_after = std::string("installer=$$ runner=$PPID\n") +
                       "(while kill -0 $installer 2>/dev/null; do sleep 0.01; done\n" +
                       " kill -TERM $runner\n exec sleep 3)" +
                       (c.holds_output ? "" : " >/dev/null 2>&1") + " &\n";
        prepare(p);
        Result r = run(c.args, c.answers);
        EXPECT_EQ(r.exit_code, 2) << "applied, a reboot required: " << r.out << r.err;
        EXPECT_TRUE(box_->recorded("sudo").empty());
        RunnerLogs l = logs();
        expect_ended_keeping(l, 15, "The signal came after the update's outcome: 2");
        ASSERT_TRUE(l.package_log.has_value());
        EXPECT_TRUE(in_order(package_messages(*l.package_log),
                             {"Update ready to be applied at reboot"}, *l.package_log));
        expect_clean_end(l, 2);
    }
}

// The execution installer reports an applied update that needs a reboot and ends, leaving
// a child in its group that lives on for a second once the installer is reaped, holding
// the installer's standard output or not. The run is held at the line it logs at that
// reap, when the child is found still alive (a test-only preload), SIGTERM comes then, and
// the run goes on, reading what is left in the pipes while the child holds them: the
// update's outcome was settled at the reap, before the signal, so the applied update's
// exit code stands.
TEST_F(FlowsE2E, ASignalOnceTheExecutionInstallerIsReapedKeepsTheAppliedUpdatesExitCode) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string answers;
        bool holds_output;
    };
    const Case cases[] = {{"Silent", {"-q"}, "", true},
                          {"Interactive", {}, "y\n", true},
                          {"SilentOutputLetGo", {"-q"}, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(io_ / "pause");
        fs::create_directories(io_ / "pause");
        Package p;
        p.exec_doc_reboot = 1;
        p.exec_after =
            std::string("installer=$$\n") +
            "(while kill -0 $installer 2>/dev/null; do sleep 0.01; done\n exec sleep 1)" +
            (c.holds_output ? "" : " >/dev/null 2>&1") + " &\n";
        prepare(p);
        std::vector<std::string> argv = {"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                         "QUON_PAUSE_TEXT=processes the installer started live on",
                                         "QUON_PAUSE_DIR=/mnt/pause", kPackage};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process held = box_->start(argv, {.stdin_text = c.answers});
        const fs::path paused = io_ / "pause" / "paused";
        const bool reaped = wait_until([&] { return !read_file(paused).value_or("").empty(); },
                                       std::chrono::seconds(120));
        const std::string pid = read_file(paused).value_or("");
        const bool signalled =
            reaped && box_->run({"kill", "-TERM", pid.substr(0, pid.find('\n'))}).exit_code == 0;
        write_file(io_ / "pause" / "resume", "");
        Result r = held.finish();
        ASSERT_TRUE(reaped) << "held at the installer's reap: " << r.out << r.err;
        ASSERT_TRUE(signalled) << pid;
        EXPECT_EQ(r.exit_code, 2) << "applied, a reboot required: " << r.out << r.err;
        EXPECT_TRUE(box_->recorded("sudo").empty());
        RunnerLogs l = logs();
        expect_ended_keeping(l, 15, "The signal came after the update's outcome: 2");
        expect_clean_end(l, 2);
    }
}

// The steps that follow an applied update's execution installer, with SIGTERM landing after
// the installer: a child the installer leaves sends it once the installer is reaped, and the
// run is held at the log line before the step (a test-only preload) until the signal has
// come. The controller reset that the activation rules ask for still goes out and the run
// ends with the exit code of the same run undisturbed; a step that no longer happens (no
// program starts once the run is ending, and no reboot) is said on the console and in the
// exit code.
const std::string kResetRule =
    "<Rule index=\"2\" name=\"reset\"><Message text=\"Reset the controller to activate the "
    "firmware.\"/><BMCResetRequiredRule/></Rule>";

const char kPostInstallUndone[] =
    "The post-install step was not completed: the run was ended by a signal.";
const char kRollbackUndone[] =
    "The framework rollback was not completed: the run was ended by a signal.";
const char kCompleted[] = "The update completed successfully";

struct AfterTheInstaller {
    const char* name;
    std::function<void(Package&)> package;
    std::vector<std::string> args;
    std::string answers;
    // The log line before the step; with "|", the log lines the run writes
    // in this order, the run held at the last.
    std::string hold_at;
    int undisturbed;                    // exit code without the signal
    int exit_code;                      // with it
    int resets;                         // cold resets recorded, with the signal and without
    std::string console;                // a console line with the signal; empty: none
    std::string not_run;                // an installer call made only without the signal
    bool reboots;                       // a reboot is started without the signal
    std::vector<std::string> sim = {};  // the simulated controller's options
    // Console lines that must not appear with the signal.
    std::vector<std::string> absent = {};
};
void PrintTo(const AfterTheInstaller& c, std::ostream* os) { *os << c.name; }

class StepsAfterTheInstaller : public FlowsE2E,
                               public ::testing::WithParamInterface<AfterTheInstaller> {};

TEST_P(StepsAfterTheInstaller, WhenASignalHasComeHappenOrAreSaidNotTo) {
    const AfterTheInstaller& c = GetParam();
    const std::string signaller =
        "installer=$$ runner=$PPID\n"
        "(while kill -0 $installer 2>/dev/null; do sleep 0.01; done\n"
        " kill -TERM $runner\n touch /mnt/record/signalled) >/dev/null 2>&1 &\n";
    auto resets = [&] {
        int count = 0;
        for (const auto& line : box_->recorded("ipmi")) count += line.rfind("06 02", 0) == 0;
        return count;
    };
    auto called = [&](const std::string& call) {
        const auto calls = installer_calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    fs::create_directories(io_ / "record");
    Package p;
    c.package(p);
    std::vector<std::string> sim = {"--record", "/mnt/record/ipmi.log"};
    sim.insert(sim.end(), c.sim.begin(), c.sim.end());
    prepare(p, sim);
    Result r = run(c.args, c.answers);
    EXPECT_EQ(r.exit_code, c.undisturbed) << r.out << r.err;
    EXPECT_EQ(resets(), c.resets);
    EXPECT_EQ(box_->recorded("sudo").size(), c.reboots ? 1u : 0u);
    if (!c.not_run.empty()) {
        EXPECT_TRUE(called(c.not_run));
    }

    fs::remove_all(io_ / "record");
    fs::create_directories(io_ / "record");
    fs::create_directories(io_ / "pause");
    p.exec_after = signaller;
    prepare(p, sim);
    // Only the last of the lines holds the run.
    const auto points = std::count(c.hold_at.begin(), c.hold_at.end(), '|') + 1;
    auto suffix = [](long point) {
        return point == 1 ? std::string() : "-" + std::to_string(point);
    };
    for (long point = 1; point < points; ++point)
        write_file(io_ / "pause" / ("resume" + suffix(point)), "");
    std::vector<std::string> argv = {"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                     "QUON_PAUSE_TEXT=" + c.hold_at, "QUON_PAUSE_DIR=/mnt/pause",
                                     kPackage};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process held = box_->start(argv, {.stdin_text = c.answers});
    const bool ready = wait_until(
        [&] {
            return fs::exists(io_ / "pause" / ("paused" + suffix(points))) &&
                   fs::exists(io_ / "record/signalled");
        },
        std::chrono::seconds(120));
    write_file(io_ / "pause" / ("resume" + suffix(points)), "");
    r = held.finish();
    ASSERT_TRUE(ready) << "held before the step, after the signal: " << r.out << r.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(resets(), c.resets) << "the reset goes out after the signal";
    EXPECT_TRUE(box_->recorded("sudo").empty());
    if (!c.console.empty()) {
        EXPECT_TRUE(in_order(split_lines(r.out), {c.console}, r.out));
    }
    for (const auto& line : c.absent) {
        EXPECT_FALSE(in_order(split_lines(r.out), {line}, r.out)) << line;
    }
    if (!c.not_run.empty()) {
        EXPECT_FALSE(called(c.not_run));
    }
    RunnerLogs l = logs();
    expect_ended_keeping(
        l, 15, "The signal came after the update's outcome: " + std::to_string(c.exit_code));
    expect_clean_end(l, c.exit_code);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepsAfterTheInstaller,
    ::testing::Values(
        AfterTheInstaller{"SilentReset",
                          [](Package& p) { p.rules = kResetRule; },
                          {"-q"},
                          "",
                          "BMC Reset flag is set",
                          0,
                          0,
                          1,
                          "",
                          "",
                          false},
        AfterTheInstaller{"InteractiveReset",
                          [](Package& p) { p.rules = kResetRule; },
                          {},
                          "y\n",
                          "BMC Reset flag is set",
                          0,
                          0,
                          1,
                          "",
                          "",
                          false},
        AfterTheInstaller{"SilentResetAndReboot",
                          [](Package& p) {
                              p.rules = kResetRule;
                              p.exec_doc_reboot = 1;
                          },
                          {"-q", "-r"},
                          "",
                          "BMC Reset flag is set",
                          6,
                          2,
                          1,
                          "No reboot was started: the run was ended by a signal.",
                          "",
                          true},
        AfterTheInstaller{"SilentPostInstall",
                          [](Package& p) { p.postinstall = "exit 0\n"; },
                          {"-q"},
                          "",
                          "PostInstall - Start",
                          0,
                          20,
                          0,
                          kPostInstallUndone,
                          "qtpost ",
                          false},
        // The interactive flow announces no step that no longer starts.
        AfterTheInstaller{"InteractivePostInstall",
                          [](Package& p) { p.postinstall = "exit 0\n"; },
                          {},
                          "y\n",
                          "PostInstall - Start",
                          0,
                          20,
                          0,
                          kPostInstallUndone,
                          "qtpost ",
                          false,
                          {},
                          {kCompleted, "Executing postinstall..."}},
        // Nobody is left to answer the reboot question: it is not asked.
        AfterTheInstaller{"InteractiveRebootQuestion",
                          [](Package& p) { p.exec_doc_reboot = 1; },
                          {},
                          "y\ny\n",
                          "launch_start_screen_cli() - Execution success, Reboot required",
                          6,
                          2,
                          0,
                          "No reboot was started: the run was ended by a signal.",
                          "",
                          true,
                          {},
                          {"Would you like to reboot your system now?"}},
        // A rollback left undone keeps the update's own exit code.
        AfterTheInstaller{"SilentFrameworkRollback",
                          [](Package& p) {
                              p.wrapper_rollback = true;
                              p.rollback = "exit 0\n";
                          },
                          {"-q"},
                          "",
                          "exec_status : ",
                          0,
                          0,
                          0,
                          kRollbackUndone,
                          "UpdRollBack ",
                          false},
        AfterTheInstaller{"InteractiveFrameworkRollback",
                          [](Package& p) {
                              p.wrapper_rollback = true;
                              p.rollback = "exit 0\n";
                          },
                          {},
                          "y\n",
                          "parse_updatexml_and_print() - Begin",
                          0,
                          0,
                          0,
                          kRollbackUndone,
                          "UpdRollBack ",
                          false,
                          {},
                          {kCompleted}},
        // On a K17 server whose package requires the framework's rollback,
        // the signal comes before the run asks the server's generation: the
        // controller is not asked, and the run goes by the generation it
        // learnt placing the payload; without that (no copy of the payload)
        // the generation is not known, and a rollback that either
        // generation's rule asks for counts as left undone.
        AfterTheInstaller{"SilentK17RollbackByTheGenerationLearnt",
                          [](Package& p) {
                              p.redfish_rollback = true;
                              p.rollback = "exit 0\n";
                          },
                          {"-q"},
                          "",
                          "exec_status : |get_is_system_k17_or_higher() : Begin",
                          0,
                          0,
                          0,
                          kRollbackUndone,
                          "UpdRollBack ",
                          false,
                          {"--generation", "60"}},
        AfterTheInstaller{
            "InteractiveK17RollbackWithTheGenerationNotKnown",
            [](Package& p) {
                p.redfish_rollback = true;
                p.copy_required = false;
                p.rollback = "exit 0\n";
            },
            {},
            "y\n",
            "parse_updatexml_and_print() - Begin|get_is_system_k17_or_higher() : Begin",
            0,
            0,
            0,
            kRollbackUndone,
            "UpdRollBack ",
            false,
            {"--generation", "60"},
            {kCompleted}},
        // A rollback only the other generation's rule asks for was never due:
        // nothing is said.
        AfterTheInstaller{"SilentK17RollbackNeverDue",
                          [](Package& p) {
                              p.wrapper_rollback = true;
                              p.rollback = "exit 0\n";
                          },
                          {"-q"},
                          "",
                          "exec_status : |get_is_system_k17_or_higher() : Begin",
                          0,
                          0,
                          0,
                          "",
                          "",
                          false,
                          {"--generation", "60"},
                          {kRollbackUndone}}),
    [](const auto& info) { return std::string(info.param.name); });

// The record of what installers left running names processes by their ID and start time,
// in their boot and PID namespace. Each execution installer here leaves a child in its
// group until the test writes to a FIFO.
class InstallerRecord : public FlowsE2E {
  protected:
    static constexpr const char* kRecord = "/var/log/quon/updatepackage/.installer";
    static constexpr const char* kRefusal =
        "An installer started by an earlier run of an update package is still running.";

    void prepare_leaving_a_child() {
        Package p;
        p.exec_after =
            "echo $$ >/mnt/record/qtupdate.pid\n(read go </mnt/record/gate) >/dev/null 2>&1 &\n";
        prepare(p);
        fs::create_directories(io_ / "record");
        ASSERT_EQ(::mkfifo((io_ / "record/gate").c_str(), 0600), 0);
    }
    // Ends every child left waiting at the gate.
    void open_the_gate() { box_->run({"timeout", "20", "sh", "-c", "echo go >/mnt/record/gate"}); }
    std::string installer_group() {
        const std::string text = read_file(io_ / "record/qtupdate.pid").value_or("");
        return text.substr(0, text.find('\n'));
    }
    bool group_has_members(const std::string& group) {
        return box_->run({"pgrep", "-g", group}).exit_code == 0;
    }
    std::optional<std::string> record() { return read_file(box_->host_path(kRecord)); }
};

// An execution installer leaves a child running in its process group (until the test
// writes to a FIFO) and ends. Its run neither waits for the child nor ends it; a later run
// is refused as for an installer that outlived its runner, until the child is gone.
TEST_F(InstallerRecord, AChildAnInstallerLeftRunningKeepsLaterRunsOutUntilItEnds) {
    prepare_leaving_a_child();
    auto inventory_runs = [&] {
        const auto calls = installer_calls();
        return std::count(calls.begin(), calls.end(), "qtinv -inventory");
    };

    Result first = run({"-q"});
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    const std::string text = read_file(io_ / "record/qtupdate.pid").value_or("");
    const std::string group = text.substr(0, text.find('\n'));
    ASSERT_FALSE(group.empty());
    auto child_alive = [&] { return box_->run({"pgrep", "-g", group}).exit_code == 0; };
    ASSERT_TRUE(child_alive()) << "the run neither waits for the child nor ends it";

    Result second = run({"-q"});
    EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("An installer started by an earlier run of an update package is "
                              "still running."),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("An update package is already running"), std::string::npos)
        << second.out;
    EXPECT_EQ(inventory_runs(), 1) << "no installer beside the child";

    ASSERT_EQ(box_->run({"timeout", "20", "sh", "-c", "echo go >/mnt/record/gate"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return !child_alive(); }, std::chrono::seconds(60)));
    Result third = run({"-q"});
    EXPECT_EQ(third.exit_code, 0) << third.out << third.err;
    EXPECT_EQ(inventory_runs(), 2);
    expect_clean_end(logs(), 0);
}

// A run's installer left a child, which has ended since; the group's number then went to an
// unrelated group whose leader has left it (a daemon's double fork). That group keeps no run
// out. Then a record of a child that still runs keeps the next run out, until the record is
// one carried over from another boot (as after a reboot), which names no process of this one.
TEST_F(InstallerRecord, OnlyTheVeryProcessesOfThisBootKeepLaterRunsOut) {
    prepare_leaving_a_child();
    Result first = run({"-q"});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const std::string group = installer_group();
    ASSERT_FALSE(group.empty());
    ASSERT_TRUE(group_has_members(group));
    ASSERT_TRUE(record().has_value());
    open_the_gate();
    ASSERT_TRUE(wait_until([&] { return !group_has_members(group); }, std::chrono::seconds(30)));

    // The group's number taken again: a process made to get it leads a group of its own, its
    // child stays there, and it leaves.
    const std::string take =
        "for i in 1 2 3 4 5; do echo $((" + group +
        " - 1)) >/proc/sys/kernel/ns_last_pid; setsid sh -c 'sleep 600 </dev/null >/dev/null "
        "2>&1 & echo $$ $! >/mnt/record/daemon; exit 0'; set -- $(cat /mnt/record/daemon); "
        "[ \"$1\" = " +
        group + " ] && exit 0; kill \"$2\"; done; exit 1";
    Result taken = box_->run({"sh", "-c", take});
    ASSERT_EQ(taken.exit_code, 0) << "the number could not be had: " << taken.out << taken.err;
    ASSERT_TRUE(group_has_members(group));
    ASSERT_NE(box_->run({"kill", "-0", group}).exit_code, 0) << "its leader has left";

    Result second = run({"-q"});
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(second.out.find(kRefusal), std::string::npos) << second.out;

    // The second run's installer left its own child: the next run is kept out.
    const std::string text = record().value_or("");
    ASSERT_GT(text.size(), 37u) << text;
    Result third = run({"-q"});
    EXPECT_EQ(third.exit_code, 1) << third.out << third.err;
    EXPECT_NE(third.out.find(kRefusal), std::string::npos) << third.out;
    EXPECT_EQ(record(), text) << "a refused run leaves the record as it is";

    // The same record from another boot.
    std::string other_boot = text;
    other_boot[0] = other_boot[0] == '0' ? '1' : '0';
    write_file(box_->host_path(kRecord), other_boot);
    Result fourth = run({"-q"});
    EXPECT_EQ(fourth.exit_code, 0) << fourth.out << fourth.err;
    EXPECT_EQ(fourth.out.find(kRefusal), std::string::npos) << fourth.out;

    open_the_gate();
    box_->run({"pkill", "-f", "sleep 600"});
    expect_clean_end(logs(), 0);
}

// A run keeps another PID namespace's lines on record as they are, whatever its own /proc
// shows under their numbers: in a namespace with a /proc of its own, the first run's
// installer leaves a child; a run outside it rewrites the record; the next run in that
// namespace is still kept out.
TEST_F(InstallerRecord, ARunElsewhereKeepsAnotherNamespacesLeftoverOnRecord) {
    prepare_leaving_a_child();
    ASSERT_EQ(::mkfifo((io_ / "record/next").c_str(), 0600), 0);
    const std::string inside = kPackage + " -q >/dev/null 2>&1; echo $? >/mnt/record/first; " +
                               "read go </mnt/record/next; " + kPackage +
                               " -q >/mnt/record/third 2>&1; echo third=$?";
    const std::string script =
        "unshare --pid --fork --mount-proc sh -c '" + inside + "' &\n" +
        "for i in $(seq 1200); do [ -s /mnt/record/first ] && break; sleep 0.1; done\n" + kPackage +
        " -q >/dev/null 2>&1; echo second=$?\n" + "echo go >/mnt/record/next; wait\n";
    Result r = box_->run({"sh", "-c", script});
    open_the_gate();
    EXPECT_EQ(read_file(io_ / "record/first").value_or(""), "0\n");
    EXPECT_TRUE(in_order(split_lines(r.out), {"second=0", "third=1"}, r.out)) << r.err;
    EXPECT_NE(read_file(io_ / "record/third").value_or("").find(kRefusal), std::string::npos)
        << read_file(io_ / "record/third").value_or("");
}

// Started through `unshare --pid --fork`, the run reads the sandbox's /proc, where its
// installers' numbers name other processes (here long-lived ones at every low number): it
// records nothing, and the next run goes on.
TEST_F(InstallerRecord, ARunWithoutItsOwnProcRecordsNothing) {
    prepare(Package{});
    Result filled = box_->run({"sh", "-c",
                               "for i in $(seq 40); do echo 1 >/proc/sys/kernel/ns_last_pid; "
                               "sleep 600 </dev/null >/dev/null 2>&1 & done"});
    ASSERT_EQ(filled.exit_code, 0) << filled.err;
    Result first = box_->run({"unshare", "--pid", "--fork", kPackage, "-q"});
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_FALSE(record().has_value()) << record().value_or("");
    RunnerLogs l = logs();
    EXPECT_NE(l.support_log.value_or("").find(
                  "The installers' processes are not recorded, nor those of earlier runs told: "
                  "/proc shows this process as "),
              std::string::npos)
        << l.support_log.value_or("");
    Result second = run({"-q"});
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(second.out.find(kRefusal), std::string::npos) << second.out;
    box_->run({"pkill", "-f", "sleep 600"});
    expect_clean_end(logs(), 0);
}

// In a PID namespace whose first process reaps only what it started (as in a container),
// the child an installer left has ended but stays a zombie: its group has ended, and the
// next run goes on.
TEST_F(InstallerRecord, AGroupOfOnlyZombiesHasEnded) {
    Package p;
    p.exec_after = "sleep 1 </dev/null >/dev/null 2>&1 &\necho $! >/mnt/record/child.pid\n";
    prepare(p);
    const std::string first_process =
        "for my $i (1, 2) {\n"
        "  my $p = fork // die; if (!$p) { exec @ARGV or die }\n"
        "  waitpid($p, 0); print \"run$i=\", $? >> 8, \"\\n\";\n"
        "  next if $i == 2;\n"
        "  open my $f, '<', '/mnt/record/child.pid' or die; my $c = <$f>; chomp $c;\n"
        "  for (1 .. 300) {\n"
        "    open my $s, '<', \"/proc/$c/stat\" or last; my $l = <$s>;\n"
        "    if ($l =~ /\\) Z /) { print \"zombie\\n\"; last }\n"
        "    select undef, undef, undef, 0.1;\n"
        "  }\n"
        "}\n";
    Result r = box_->run({"unshare", "--pid", "--fork", "--mount-proc", "perl", "-e", first_process,
                          kPackage, "-q"});
    EXPECT_TRUE(in_order(split_lines(r.out), {"run1=0", "zombie", "run2=0"}, r.out)) << r.err;
    EXPECT_EQ(r.out.find(kRefusal), std::string::npos) << r.out;
    expect_clean_end(logs(), 0);
}

// SIGTERM while the PostInstall installer of a -r run runs: the update was applied and asks
// for a reboot, but the run is ending, so the PostInstall is stopped and no reboot is
// started; the console and the exit code say that the post-install step did not complete.
TEST_F(FlowsE2E, TermDuringPostInstallOfARebootRunStartsNoReboot) {
    Package p;
    p.exec_doc_reboot = 1;
    p.postinstall = "kill -TERM $PPID\nsleep 30\n";
    prepare(p);
    Result r = run({"-q", "-r"});
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_TRUE(in_order(split_lines(r.out),
                         {"The post-install step was not completed: the run was ended by a signal.",
                          "No reboot was started: the run was ended by a signal."},
                         r.out));
    EXPECT_TRUE(box_->recorded("sudo").empty()) << "a reboot was started";
    RunnerLogs l = logs();
    const std::string support = l.support_log.value_or("");
    EXPECT_NE(support.find("cleanup_n_exit_utility() - The run is ending: no reboot is started"),
              std::string::npos)
        << support;
    EXPECT_NE(support.find("main() - Ended by signal 15"), std::string::npos);
    expect_clean_end(l, 20);
}

// Ctrl-C or Ctrl-\ (SIGINT, SIGQUIT) while an installer of a -r run runs, or in the
// interactive flow while its execution action runs: the installer runs to its end, and
// then the run ends as after SIGTERM, saying so; the update asked for a reboot, but none
// is started, and the exit code says that one is still required.
struct KeyboardSignalCase {
    const char* name;
    const char* sig;  // as kill names it
    bool interactive;
    friend std::ostream& operator<<(std::ostream& os, const KeyboardSignalCase& c) {
        return os << c.name;
    }
};

class KeyboardSignalDuringAnInstaller : public FlowsE2E,
                                        public ::testing::WithParamInterface<KeyboardSignalCase> {};

TEST_P(KeyboardSignalDuringAnInstaller, LetsItEndAndThenEndsTheRunWithoutAReboot) {
    const KeyboardSignalCase c = GetParam();
    const std::string sig = c.sig;
    const std::string send = "sleep 1\nkill -" + sig + " $PPID\nsleep 2\n";
    const std::string mark = "echo \"${0##*/} ended\" >>/mnt/record/installers.log\n";
    Package p;
    p.exec_doc_reboot = 1;
    if (c.interactive) {
        // The answers would start the reboot, were the signal taken without a trace.
        p.exec_after = send;
    } else {
        p.postinstall = send + mark;
    }
    prepare(p);
    Result r = c.interactive ? run({}, "y\ny\n") : run({"-q", "-r"});
    EXPECT_EQ(r.exit_code, 2) << "applied, a reboot still required: " << r.out << r.err;
    const std::string key = sig == "INT" ? "Ctrl-C (SIGINT)" : "Ctrl-\\ (SIGQUIT)";
    const std::string said =
        key + " came while a step of the update ran: the run ends now that the step is done.";
    EXPECT_TRUE(in_order(split_lines(r.out),
                         {said, "No reboot was started: the run was ended by a signal."}, r.out));
    EXPECT_TRUE(box_->recorded("sudo").empty()) << "a reboot was started";
    const auto calls = installer_calls();
    if (c.interactive) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), "qtupdate finished"), calls.end());
    } else {
        EXPECT_NE(std::find(calls.begin(), calls.end(), "qtpost ended"), calls.end())
            << "the post-install step ran to its end";
    }
    RunnerLogs l = logs();
    const std::string support = l.support_log.value_or("");
    EXPECT_NE(support.find(said), std::string::npos) << support;
    EXPECT_NE(support.find("main() - Ended by signal " + std::string(sig == "INT" ? "2" : "3")),
              std::string::npos)
        << support;
    expect_clean_end(l, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KeyboardSignalDuringAnInstaller,
    ::testing::Values(KeyboardSignalCase{"SilentCtrlCInPostInstall", "INT", false},
                      KeyboardSignalCase{"SilentCtrlBackslashInPostInstall", "QUIT", false},
                      KeyboardSignalCase{"InteractiveCtrlCInTheExecution", "INT", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Uninstall --------------------------------------------------------------------------

TEST_F(FlowsE2E, UninstallRunsOnlyForApplicationsThatSupportIt) {
    struct Case {
        const char* name;
        std::string type;
        bool feature;
        int exit_code;
        bool removes;
    };
    for (const Case& c :
         {Case{"firmware", "FRMW", true, 1, false}, Case{"application", "APAC", true, 0, true},
          Case{"application without the feature", "APAC", false, 1, false}}) {
        SCOPED_TRACE(c.name);
        Package p;
        p.component_type = c.type;
        p.uninstall = "exit 0\n";
        if (c.feature)
            p.features = "<Feature name=\"UnInstallSupported\"><commandLine value=\"\"/></Feature>";
        fs::remove(io_ / "record/installers.log");
        prepare(p);
        Result r = run({"-q", "-x"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        const auto calls = installer_calls();
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "qtremove ") != calls.end(), c.removes);
        EXPECT_EQ(r.out.find("Collecting inventory..."), std::string::npos)
            << "no inventory for an uninstall";
        RunnerLogs l = logs();
        expect_clean_end(l, c.exit_code);
        box_.reset();
    }
}

// ---- The update-rollback command --------------------------------------------------------

TEST_F(FlowsE2E, UpdateRollbackRunsTheProgramOverTheListedPayload) {
    Package p;
    p.wrapper_rollback = true;
    p.rollback = "cp UpdRollBack.lst /mnt/record/seen.lst\n";
    prepare(p);
    Result r = run({"--urb"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(io_ / "record/seen.lst"), std::optional<std::string>("./QT_1.0.0.img\n"))
        << "the payload file, moved into the folder before K17";
    EXPECT_FALSE(update_ran());
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_TRUE(in_order(package_messages(*l.package_log),
                         {"Rollback is supported for this device and /urb option is provided.",
                          "Validating PM data", "Exit Code = 0 (Success)"},
                         *l.package_log));
    expect_clean_end(l, 0);
}

TEST_F(FlowsE2E, AFailingRollbackGivesTwelveAndKeepsTheFolderLogs) {
    Package p;
    p.wrapper_rollback = true;
    p.rollback = "echo 'rollback trace: flash bank B not writable' >rollback.log\nexit 7\n";
    prepare(p);
    Result r = run({"--urb"});
    EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    EXPECT_NE(l.support_log->find("rollback.log Starts here"), std::string::npos);
    EXPECT_NE(l.support_log->find("rollback trace: flash bank B not writable"), std::string::npos)
        << "the folder's logs are copied into the support log";
    EXPECT_NE(
        l.support_log->find("UpdRollBack through framework: Command Failed with exit Code:  12"),
        std::string::npos);
    expect_clean_end(l, 12);
}

// The update-rollback command once its rollback program has run: the
// program's outcome stands whatever signal comes. SIGTERM while it runs ends
// it, a rollback that did not complete (12); SIGTERM once it has ended, the
// run held at the log line after it until the signal has come, keeps the 0 of
// a completed rollback or the 12 of a failed one.
struct RollbackSignal {
    const char* name;
    std::string program;  // the rollback program's body
    std::string hold_at;  // the log line the run is held at; empty: not held
    int exit_code;
    bool finished;  // the program ran to its end
};
void PrintTo(const RollbackSignal& c, std::ostream* os) { *os << c.name; }

class RollbackSignals : public FlowsE2E, public ::testing::WithParamInterface<RollbackSignal> {};

// Started in the background by a rollback program: once the program has
// ended, SIGTERM to the run, then a mark.
const std::string kSignalOnceEnded =
    "program=$$ runner=$PPID\n"
    "(while kill -0 $program 2>/dev/null; do sleep 0.01; done\n"
    " kill -TERM $runner\n touch /mnt/record/signalled) >/dev/null 2>&1 &\n";
const std::string kFinished = "touch /mnt/record/rollback-finished\n";

TEST_P(RollbackSignals, LeaveTheRollbacksOwnCode) {
    const RollbackSignal& c = GetParam();
    Package p;
    p.wrapper_rollback = true;
    p.rollback = c.program;
    fs::create_directories(io_ / "record");
    prepare(p);
    Result r;
    if (c.hold_at.empty()) {
        r = run({"--urb"});
    } else {
        fs::create_directories(io_ / "pause");
        Process held = box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                    "QUON_PAUSE_TEXT=" + c.hold_at, "QUON_PAUSE_DIR=/mnt/pause",
                                    kPackage, "--urb"});
        const bool ready = wait_until(
            [&] {
                return fs::exists(io_ / "pause/paused") && fs::exists(io_ / "record/signalled");
            },
            std::chrono::seconds(120));
        write_file(io_ / "pause/resume", "");
        r = held.finish();
        ASSERT_TRUE(ready) << "held after the program, the signal come: " << r.out << r.err;
    }
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(fs::exists(io_ / "record/rollback-finished"), c.finished);
    EXPECT_FALSE(update_ran());
    RunnerLogs l = logs();
    expect_ended_keeping(l, 15, "The rollback program's outcome: " + std::to_string(c.exit_code));
    expect_clean_end(l, c.exit_code);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RollbackSignals,
    ::testing::Values(RollbackSignal{"TermWhileItRuns", "kill -TERM $PPID\nsleep 60\n" + kFinished,
                                     "", 12, false},
                      RollbackSignal{"TermOnceItCompleted", kSignalOnceEnded + kFinished,
                                     "Leaving UpdateRollback", 0, true},
                      RollbackSignal{"TermOnceItFailed", kSignalOnceEnded + kFinished + "exit 7\n",
                                     "Leaving UpdateRollback", 12, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal that comes before the rollback program has started fails the update-rollback
// command (1): no rollback ran, so there is no rollback outcome to keep. The run is held
// at the last log line before the program starts, the signal sent, and the run let go.
TEST_F(FlowsE2E, ASignalBeforeTheRollbackProgramStartsFailsTheCommand) {
    Package p;
    p.wrapper_rollback = true;
    p.rollback = kFinished;
    fs::create_directories(io_ / "record");
    fs::create_directories(io_ / "pause");
    prepare(p);
    // Said once for "l64" and once for "updaterollback": the second is the last before
    // the program.
    const std::string line = "factory_update_rollback() - Execution permission successfully added.";
    Process held = box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                "QUON_PAUSE_TEXT=" + line + "|" + line, "QUON_PAUSE_DIR=/mnt/pause",
                                kPackage, "--urb"});
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(io_ / "pause/paused"); }, std::chrono::seconds(120)));
    write_file(io_ / "pause/resume", "");
    const bool ready =
        wait_until([&] { return fs::exists(io_ / "pause/paused-2"); }, std::chrono::seconds(120));
    const std::string held_pid = read_file(io_ / "pause/paused-2").value_or("");
    const std::string pid = held_pid.substr(0, held_pid.find_first_not_of("0123456789"));
    if (ready && !pid.empty()) box_->run({"kill", "-TERM", pid});
    write_file(io_ / "pause/resume-2", "");
    Result r = held.finish();
    ASSERT_TRUE(ready && !pid.empty()) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(fs::exists(io_ / "record/rollback-finished")) << "the program started";
    RunnerLogs l = logs();
    const std::string support = l.support_log.value_or("");
    EXPECT_NE(support.find("main() - Ended by signal 15"), std::string::npos) << support;
    EXPECT_EQ(support.find("The rollback program's outcome"), std::string::npos) << support;
    expect_clean_end(l, 1);
}

// Ctrl-C at the terminal while the rollback program runs: the program runs to
// its end and the run ends with the 0 of a completed rollback.
TEST_F(FlowsE2E, CtrlCWhileTheRollbackProgramRunsKeepsItsCompletedRollback) {
    Package p;
    p.wrapper_rollback = true;
    p.rollback =
        "touch /mnt/record/rollback-started\n"
        "while [ ! -e /mnt/record/go ]; do sleep 0.05; done\n" +
        kFinished;
    fs::create_directories(io_ / "record");
    prepare(p);
    TmuxPane pane(*box_, io_);
    auto screen = [&] { return pane.screen(); };
    ASSERT_EQ(pane.start({"env", kPackage, "--urb"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(io_ / "record/rollback-started"); },
                           std::chrono::seconds(60)))
        << screen();
    pane.cmd({"send-keys", "-t", "qaf", "C-c"});
    // The terminal echoes the key as it sends the signal to the run.
    ASSERT_TRUE(wait_until([&] { return screen().find("^C") != std::string::npos; },
                           std::chrono::seconds(20)))
        << screen();
    write_file(io_ / "record/go", "");
    const bool ended = wait_until([&] { return pane.dead(); }, std::chrono::seconds(60));
    const std::string text = screen();
    pane.cmd({"kill-server"});
    ASSERT_TRUE(ended) << text;
    EXPECT_TRUE(fs::exists(io_ / "record/rollback-finished")) << "the program ran to its end";
    EXPECT_NE(text.find("Ctrl-C (SIGINT) came while a step of the update ran: the run ends now "
                        "that the step is done."),
              std::string::npos)
        << text;
    RunnerLogs l = logs();
    expect_ended_keeping(l, 2, "The rollback program's outcome: 0");
    expect_clean_end(l, 0);
}

// The framework rollback after an update, whose list of payload files cannot
// be written (/tmp fills while the run is held right before it): the program
// is not run, the console and the package log say why, and the update's
// exit code stands.
TEST_F(FlowsE2E, AFrameworkRollbackWhoseListCannotBeWrittenIsSaid) {
    Package p;
    p.wrapper_rollback = true;
    p.rollback = "touch /mnt/record/rollback-ran\n";
    prepare(p);
    fs::create_directories(io_ / "pause");
    // The preload is copied out of the way of the mount over /tmp, which
    // would hide a build tree there.
    Result mounted = box_->run({"sh", "-c",
                                std::string("cp ") + QUON_PAUSE_PRELOAD +
                                    " /mnt/pause_at_line.so && mount -t tmpfs -o "
                                    "size=16m,mode=1777 tmpfs /tmp"});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.out << mounted.err;
    Process held = box_->start(
        {"env", "LD_PRELOAD=/mnt/pause_at_line.so",
         "QUON_PAUSE_TEXT=Module is NIC and rollback supported but not attempted by IE.",
         "QUON_PAUSE_DIR=/mnt/pause", kPackage, "-q"},
        {.timeout = std::chrono::seconds(240)});
    const bool paused =
        wait_until([&] { return fs::exists(io_ / "pause/paused"); }, std::chrono::seconds(120));
    if (paused) box_->run({"sh", "-c", "dd if=/dev/zero of=/tmp/fill bs=64k 2>/dev/null; true"});
    write_file(io_ / "pause/resume", "");
    const Result r = held.finish();
    ASSERT_TRUE(paused) << "the run never reached its framework rollback\n" << r.out << r.err;

    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string said =
        "/UpdRollBack.lst could not be written: No space left on device; the "
        "framework rollback was not run\n";
    EXPECT_NE(r.out.find("The rollback list /tmp/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(io_ / "record/rollback-ran"));
    RunnerLogs l = logs();
    EXPECT_NE(l.package_log.value_or("").find(said), std::string::npos)
        << l.package_log.value_or("");
}

TEST_F(FlowsE2E, APackageWithoutRollbackSupportEndsTheCommandWithZero) {
    Package p;
    p.rollback = "touch /mnt/record/rollback-ran\n";
    prepare(p);
    Result r = run({"--urb"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(io_ / "record/rollback-ran"));
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_TRUE(in_order(package_messages(*l.package_log),
                         {"Rollback is not supported for this device", "Exit Code = 0 (Success)"},
                         *l.package_log));
    expect_clean_end(l, 0);
}

// ---- No extraction folder --------------------------------------------------------------

TEST_F(FlowsE2E, InteractiveRunWithoutAnExtractionFolderIsInstallationFailed) {
    prepare(Package{});
    // The folder cannot be made: the temporary file system is read-only.
    ASSERT_EQ(box_->run({"mount", "-o", "remount,ro", "/tmp"}).exit_code, 0);
    Result r = run({}, "y\n");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto console = split_lines(r.out);
    EXPECT_TRUE(in_order(console, {"Installation Failed"}, r.out));
    EXPECT_EQ(std::find(console.begin(), console.end(), "Collecting inventory..."), console.end());
    EXPECT_TRUE(installer_calls().empty());
    RunnerLogs l = logs();
    expect_clean_end(l, 1);
}

// ---- Runs ended from outside ------------------------------------------------------------

class RunsEndedFromOutside : public FlowsE2E {
  protected:
    // Starts a silent run whose inventory installer runs `seconds` and waits until it runs.
    Process start_slow_inventory_run(int seconds) {
        Process run = box_->start({kPackage, "-q"});
        EXPECT_TRUE(wait_until([&] { return fs::exists(io_ / "record/qtinv.pid"); },
                               std::chrono::seconds(60)));
        return run;
    }
    // The runner's process ID, from the lock it holds.
    std::string runner_pid() {
        const auto text = read_file(box_->host_path(kLock)).value_or("");
        return text.substr(0, text.find_first_not_of("0123456789"));
    }
    std::string installer_pid() {
        const auto text = read_file(io_ / "record/qtinv.pid").value_or("");
        return text.substr(0, text.find('\n'));
    }
    // Whether any process of the installer's group lives in the sandbox.
    bool installer_group_alive() {
        return box_->run({"pgrep", "-g", installer_pid()}).exit_code == 0;
    }
};

TEST_F(RunsEndedFromOutside, TermAndHangUpEndTheRunAsAFailure) {
    for (const std::string sig : {"TERM", "HUP"}) {
        SCOPED_TRACE(sig);
        fs::remove_all(io_ / "record");
        Package p;
        p.inventory_sleep = 60;
        prepare(p);
        Process run = start_slow_inventory_run(60);
        const std::string pid = runner_pid();
        ASSERT_FALSE(pid.empty());
        ASSERT_TRUE(installer_group_alive());
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(box_->run({"sh", "-c", "kill -" + sig + " " + pid}).exit_code, 0);
        Result r = run.finish();
        // The installer did not run to its end (below); the bound only keeps
        // a hang from passing unseen, below the installer's own 60 s.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(45));
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_FALSE(installer_group_alive()) << "the installer's whole group was stopped";
        const auto calls = installer_calls();
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "qtinv finished"), calls.end());
        EXPECT_FALSE(update_ran());

        RunnerLogs l = logs();
        expect_clean_end(l, 1);
        ASSERT_TRUE(l.support_log.has_value());
        const std::string number = sig == "TERM" ? "15" : "1";
        EXPECT_NE(l.support_log->find("main() - Ended by signal " + number), std::string::npos);
        box_.reset();
    }
}

TEST_F(RunsEndedFromOutside, NoRunStartsAnInstallerBesideOneThatOutlivedItsRunner) {
    Package p;
    p.inventory_sleep = 12;
    prepare(p);
    Process first = start_slow_inventory_run(12);
    const std::string pid = runner_pid();
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(box_->run({"sh", "-c", "kill -KILL " + pid}).exit_code, 0);
    first.finish();
    ASSERT_TRUE(installer_group_alive()) << "nothing stops the orphan: it may be flashing";

    // Its lock is stale, but its installer still runs: refused as already running.
    Result second = run({"-q"});
    EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("An update package is already running"), std::string::npos)
        << second.out;
    EXPECT_EQ(inventory_runs(), 1) << "no second installer beside the first";

    // Once that installer has ended, runs go on as usual.
    ASSERT_TRUE(wait_until([&] { return !installer_group_alive(); }, std::chrono::seconds(60)));
    Result third = run({"-q"});
    EXPECT_EQ(third.exit_code, 0) << third.out << third.err;
    EXPECT_EQ(inventory_runs(), 2);
    EXPECT_TRUE(update_ran());
}

// The run killed while its execution installer runs, which has started a child in its
// process group (plain, or forked twice so that it has no parent in the run's line): once
// the installer has ended, that child still keeps later runs out, until it has ended too.
TEST_F(RunsEndedFromOutside, WhatAKilledRunsInstallerLeftInItsGroupKeepsLaterRunsOut) {
    struct Case {
        const char* name;
        const char* child;
    } cases[] = {
        {"plain", "(read go </mnt/record/gate) >/dev/null 2>&1 &\n"},
        {"double-forked", "( (read go </mnt/record/gate) >/dev/null 2>&1 & )\n"},
    };
    const std::string refusal =
        "An installer started by an earlier run of an update package is still running.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(io_ / "record");
        Package p;
        p.exec_after = record_whole("qtupdate.pid", "$$") + c.child + "sleep 3\n";
        prepare(p);
        ASSERT_EQ(::mkfifo((io_ / "record/gate").c_str(), 0600), 0);
        Process first = box_->start({kPackage, "-q"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(io_ / "record/qtupdate.pid"); },
                               std::chrono::seconds(60)));
        const std::string text = read_file(io_ / "record/qtupdate.pid").value_or("");
        const std::string installer = text.substr(0, text.find('\n'));
        ASSERT_FALSE(installer.empty());
        const std::string pid = runner_pid();
        ASSERT_FALSE(pid.empty());
        ASSERT_EQ(box_->run({"kill", "-KILL", pid}).exit_code, 0);
        first.finish();
        // The installer runs to its end unseen; its child stays in its group.
        const std::string installer_runs = "[ -d /proc/" + installer +
                                           " ] && ! grep -q '^State:.*Z' /proc/" + installer +
                                           "/status";
        ASSERT_TRUE(wait_until(
            [&] {
                return box_->run({"sh", "-c", installer_runs}).exit_code != 0;
            },
            std::chrono::seconds(60)));
        ASSERT_EQ(box_->run({"pgrep", "-g", installer}).exit_code, 0) << "the child is gone";

        Result second = run({"-q"});
        EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
        EXPECT_NE(second.out.find(refusal), std::string::npos) << second.out;
        const auto calls = installer_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "qtupdate finished"), 1)
            << "no installer beside the child";

        ASSERT_EQ(box_->run({"timeout", "20", "sh", "-c", "echo go >/mnt/record/gate"}).exit_code,
                  0);
        ASSERT_TRUE(wait_until(
            [&] {
                return box_->run({"pgrep", "-g", installer}).exit_code != 0;
            },
            std::chrono::seconds(60)));
        Result third = run({"-q"});
        EXPECT_EQ(third.exit_code, 0) << third.out << third.err;
        EXPECT_EQ(third.out.find(refusal), std::string::npos) << third.out;
        box_.reset();
    }
}

// The boot's ID, which every write of the installer record holds: where a
// test holds the run in that write (a test-only preload), the record is being
// replaced.
std::string boot_id() {
    return read_file("/proc/sys/kernel/random/boot_id").value_or("").substr(0, 36);
}

// The run killed while it replaces the installer record, once its execution installer has
// ended leaving a child in its group: the record it was replacing stands whole, and that
// child keeps the next run out, which is told which process does.
TEST_F(RunsEndedFromOutside, AKillWhileTheRecordIsReplacedLeavesTheOldOneWhole) {
    const std::string refusal =
        "An installer started by an earlier run of an update package is still running.";
    fs::create_directories(io_ / "pause");
    Package p;
    p.exec_after = "(read go </mnt/record/gate) >/dev/null 2>&1 &\n";
    prepare(p);
    ASSERT_EQ(::mkfifo((io_ / "record/gate").c_str(), 0600), 0);
    Process first =
        box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                     "QUON_PAUSE_TEXT=processes the installer started live on|" + boot_id(),
                     "QUON_PAUSE_DIR=/mnt/pause", kPackage, "-q"});
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(io_ / "pause/paused"); }, std::chrono::seconds(120)));
    write_file(io_ / "pause/resume", "");
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(io_ / "pause/paused-2"); }, std::chrono::seconds(60)));
    const std::string held = read_file(io_ / "pause/paused-2").value_or("");
    ASSERT_EQ(box_->run({"kill", "-KILL", held.substr(0, held.find('\n'))}).exit_code, 0);
    first.finish();

    Result second = run({"-q"});
    EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
    const auto console = split_lines(second.out);
    const auto at = std::find(console.begin(), console.end(), refusal);
    ASSERT_NE(at, console.end()) << second.out;
    ASSERT_NE(at + 1, console.end()) << second.out;
    EXPECT_EQ((at + 1)->rfind("Process ", 0), 0u) << second.out;
    EXPECT_NE((at + 1)->find("keeps this run out."), std::string::npos) << second.out;

    ASSERT_EQ(box_->run({"timeout", "20", "sh", "-c", "echo go >/mnt/record/gate"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return run({"-q"}).exit_code == 0; }, std::chrono::seconds(60)));
}

// The run killed after it has started its inventory installer and before that is on
// record: the installer never runs, so nothing is left unrecorded beside the next run.
TEST_F(RunsEndedFromOutside, AKillBeforeTheInstallerIsOnRecordLeavesItUnrun) {
    fs::create_directories(io_ / "pause");
    Package p;
    p.inventory_sleep = 60;
    prepare(p);
    Process first =
        box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                     "QUON_PAUSE_TEXT=" + boot_id(), "QUON_PAUSE_DIR=/mnt/pause", kPackage, "-q"});
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(io_ / "pause/paused"); }, std::chrono::seconds(120)));
    const std::string held = read_file(io_ / "pause/paused").value_or("");
    ASSERT_EQ(box_->run({"kill", "-KILL", held.substr(0, held.find('\n'))}).exit_code, 0);
    first.finish();
    // The child it had started, still the runner's program, ends without running it.
    ASSERT_TRUE(wait_until(
        [&] {
            return box_->run({"pgrep", "-x", kPackageFile.substr(0, 15)}).exit_code != 0;
        },
        std::chrono::seconds(60)));
    EXPECT_NE(box_->run({"pgrep", "-f", "qtinv"}).exit_code, 0) << "the installer runs";
    EXPECT_FALSE(fs::exists(io_ / "record/qtinv.pid"));
    EXPECT_EQ(inventory_runs(), 0);
    write_file(io_ / "pause/resume", "");
}

// SIGTERM as an installer is started, the run held until the signal has come: where it
// puts the inventory installer on record, or where it announces the update. The installer
// never runs, and the console says before which step the run ended, judging nothing.
TEST_F(RunsEndedFromOutside, ASignalAsAnInstallerStartsLeavesItUnrun) {
    struct Case {
        const char* name;
        std::string held_at;
        bool silent;
        const char* step;
    };
    const Case cases[] = {
        {"InventoryOnRecord", boot_id(), true, "the validation"},
        {"UpdateAnnounced", "Executing update...", true, "the update"},
        {"UpdateAnnouncedInteractively", "Executing update...", false, "the update"},
    };
    prepare(Package{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(io_ / "record/installers.log");
        bool signalled = false;
        const Result r = run_terminated_at(
            c.held_at, c.silent ? std::vector<std::string>{"-q"} : std::vector<std::string>{},
            "y\n", signalled);
        ASSERT_TRUE(signalled) << r.out << r.err;
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(in_order(split_lines(r.out),
                             {std::string("The run was ended by a signal before ") + c.step + ".",
                              "Update was not applied"},
                             r.out));
        for (const char* judged : {"could not be started", "The update failed to complete",
                                   "Update execution failed", "not compatible"})
            EXPECT_EQ(r.out.find(judged), std::string::npos) << judged << " in " << r.out;
        if (c.held_at == boot_id()) {
            EXPECT_EQ(inventory_runs(), 0);
        }
        EXPECT_FALSE(update_ran());
        expect_clean_end(logs(), 1);
    }
}

// SIGTERM while the package is unpacked, the run held at the write of its image's bytes,
// silent and interactive: the console and the package log say, as for every stop before the
// update, that the run was ended by a signal and that the update was not applied, never
// "Installation Failed" nor the extraction's own account of its stop.
TEST_F(RunsEndedFromOutside, AStopDuringTheExtractionIsSaidAsAStopBeforeTheUpdate) {
    prepare(Package{});
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "interactive");
        fs::remove(io_ / "record/installers.log");
        bool signalled = false;
        const Result r = run_terminated_at(
            "a test firmware image",
            silent ? std::vector<std::string>{"-q"} : std::vector<std::string>{}, "y\n", signalled);
        ASSERT_TRUE(signalled) << r.out << r.err;
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        const std::vector<std::string> said = {"The run was ended by a signal before the update.",
                                               "Update was not applied"};
        EXPECT_TRUE(in_order(split_lines(r.out), said, r.out));
        for (const char* other : {"Installation Failed", "extraction stopped",
                                  "Extraction of the package", "Collecting inventory..."})
            EXPECT_EQ(r.out.find(other), std::string::npos) << other << " in " << r.out;
        EXPECT_EQ(inventory_runs(), 0);
        EXPECT_FALSE(update_ran());
        const RunnerLogs l = logs();
        EXPECT_TRUE(in_order(package_messages(l.package_log.value_or("")), said,
                             l.package_log.value_or("")));
        expect_clean_end(l, 1);
    }
}

// SIGTERM from the execution installer itself (the run is its parent), once it has printed
// half of its result document, or nothing of it, silent and interactive: the run ends it and
// reads nothing of what it printed. The console and the package log say that the update was
// not completed, the run ended by a signal, and that its outcome is not known: never that it
// failed nor that it was not applied, and no reader's fault about the document it cut short.
// The same when the installer prints its whole document and is then killed by a signal that
// reaches it alone (SIGTERM, or SIGKILL as the kernel's out-of-memory killer sends it): it did
// not end by itself, and the update was not completed, by that signal. Never that the
// execution completed, nor a version or a reboot read from the document.
TEST_F(RunsEndedFromOutside, AStopThatEndsTheUpdateInstallerLeavesItsOutcomeUnknown) {
    struct Case {
        const char* name;
        std::string before;  // shell lines run before the document
        std::string after;   // and after it
        bool silent;
        std::string first;  // what the console and the package log say first
    };
    const std::string half =
        "printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<RXVExecution lang=\"en\">\\n"
        "  <Device componentID=\"1\" disp'\n";
    const std::string stop = "kill -TERM $PPID\nsleep 30\n";
    const std::string by_the_run = "The update was not completed: the run was ended by a signal.";
    const std::string killed =
        "The update was not completed: its installer was ended by a signal (signal: ";
    const Case cases[] = {
        {"HalfADocument", half + stop, "", true, by_the_run},
        {"HalfADocumentInteractively", half + stop, "", false, by_the_run},
        {"NothingPrinted", stop, "", true, by_the_run},
        {"NothingPrintedInteractively", stop, "", false, by_the_run},
        {"KilledAloneAfterItsDocument", "", "kill -TERM $$\nsleep 5\n", true,
         killed + "15 (SIGTERM))."},
        {"KilledByTheKernelAfterItsDocument", "", "kill -KILL $$\nsleep 5\n", true,
         killed + "9 (SIGKILL))."},
        {"KilledByTheKernelAfterItsDocumentInteractively", "", "kill -KILL $$\nsleep 5\n", false,
         killed + "9 (SIGKILL))."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(io_ / "record");
        Package p;
        p.exec_doc_reboot = 1;
        p.exec_before = c.before;
        p.exec_after = c.after;
        prepare(p);
        const Result r =
            run(c.silent ? std::vector<std::string>{"-q"} : std::vector<std::string>{}, "y\n");
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        const std::vector<std::string> said = {c.first, "The outcome of the update is not known"};
        std::vector<std::string> console = {"Executing update..."};
        console.insert(console.end(), said.begin(), said.end());
        EXPECT_TRUE(in_order(split_lines(r.out), console, r.out));
        const RunnerLogs l = logs();
        const std::string package_log = l.package_log.value_or("");
        EXPECT_TRUE(in_order(package_messages(package_log), said, package_log));
        for (const char* judged :
             {"The update failed to complete", "Update execution failed", "Update was not applied",
              "Execution completed.\n", "Execution completed successfully",
              "Update ready to be applied", "New version", "Reboot Required",
              "The execution result document", "cut short", "is broken at"}) {
            EXPECT_EQ(r.out.find(judged), std::string::npos) << judged << " in " << r.out;
            EXPECT_EQ(package_log.find(judged), std::string::npos)
                << judged << " in " << package_log;
            EXPECT_EQ(l.support_log.value_or("").find(judged), std::string::npos) << judged;
        }
        expect_clean_end(l, 1);
        box_.reset();
    }
}

// SIGTERM from the inventory installer itself once it has printed half of its document,
// silent and interactive: the run ends it and reads nothing of what it printed. The run
// says that it was ended by a signal before the validation and that the update was not
// applied, and no reader's fault about the document the stop cut short.
TEST_F(RunsEndedFromOutside, AStopThatEndsTheInventoryInstallerReadsNothingOfIt) {
    Package p;
    p.inventory_before =
        "printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<RXVInventory lang=\"en\">\\n"
        "  <Device componentID=\"1\" disp'\nkill -TERM $PPID\nsleep 30\n";
    const std::vector<std::string> said = {"The run was ended by a signal before the validation.",
                                           "Update was not applied"};
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "interactive");
        fs::remove_all(io_ / "record");
        prepare(p);
        const Result r =
            run(silent ? std::vector<std::string>{"-q"} : std::vector<std::string>{}, "y\n");
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(in_order(split_lines(r.out), said, r.out));
        EXPECT_EQ(inventory_runs(), 1);
        EXPECT_FALSE(update_ran());
        const RunnerLogs l = logs();
        const std::string package_log = l.package_log.value_or("");
        EXPECT_TRUE(in_order(package_messages(package_log), said, package_log));
        for (const char* judged : {"The inventory document", "cut short", "is broken at",
                                   "Inventory collection failed", "not compatible"}) {
            EXPECT_EQ(r.out.find(judged), std::string::npos) << judged << " in " << r.out;
            EXPECT_EQ(package_log.find(judged), std::string::npos)
                << judged << " in " << package_log;
        }
        expect_clean_end(l, 1);
        box_.reset();
    }
}

// A killed run's installer and its group have ended, and a daemon then gets the group's
// number (the sandbox's next process number set to it), newer than the installer. One that
// still leads its session under that number is not the installer's, and keeps no run out.
// One whose leader has ended too (`setsid sh -c 'sleep 600 & exit 0'`) cannot be told from
// what the installer left in its own session: it keeps later runs out, named, while it lives.
struct DaemonUnderTheNumber {
    const char* name;
    const char* daemon;  // started with the group's number
    int second_exit;
    friend std::ostream& operator<<(std::ostream& os, const DaemonUnderTheNumber& c) {
        return os << c.name;
    }
};

class DaemonsUnderTheGroupsNumber : public RunsEndedFromOutside,
                                    public ::testing::WithParamInterface<DaemonUnderTheNumber> {};

TEST_P(DaemonsUnderTheGroupsNumber, KeepRunsOutOnlyWhereTheyCannotBeToldApart) {
    const DaemonUnderTheNumber& c = GetParam();
    Package p;
    p.inventory_sleep = 8;  // the next run's too
    prepare(p);
    Process first = start_slow_inventory_run(8);
    const std::string pid = runner_pid();
    const std::string installer = installer_pid();
    ASSERT_FALSE(pid.empty());
    ASSERT_FALSE(installer.empty());
    ASSERT_EQ(box_->run({"kill", "-KILL", pid}).exit_code, 0);
    ASSERT_EQ(box_->run({"kill", "-KILL", "--", "-" + installer}).exit_code, 0);
    first.finish();
    ASSERT_TRUE(wait_until([&] { return !installer_group_alive(); }, std::chrono::seconds(60)));
    // The number taken again: the daemon's first process is the next one started.
    const std::string reuse = "echo $((" + installer + " - 1)) >/proc/sys/kernel/ns_last_pid && " +
                              c.daemon + "; sleep 0.2; pgrep -g " + installer + " >/dev/null";
    bool reused = false;
    for (int attempt = 0; attempt < 5 && !reused; ++attempt)
        reused = box_->run({"sh", "-c", reuse}).exit_code == 0;
    ASSERT_TRUE(reused) << "no process got the group's number";

    Result second = run({"-q"});
    EXPECT_EQ(second.exit_code, c.second_exit) << second.out << second.err;
    if (c.second_exit != 0) {
        EXPECT_NE(second.out.find("(sleep 600) keeps this run out."), std::string::npos)
            << second.out;
    }
    box_->run({"pkill", "-KILL", "-g", installer});
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, DaemonsUnderTheGroupsNumber,
    ::testing::Values(
        DaemonUnderTheNumber{"LeaderAlive",
                             "{ setsid sh -c 'exec sleep 600' </dev/null >/dev/null 2>&1 & }", 0},
        DaemonUnderTheNumber{"LeaderGone",
                             "setsid sh -c 'sleep 600 & exit 0' </dev/null >/dev/null 2>&1", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Runs in a PID namespace of their own -----------------------------------------------

class OwnPidNamespace : public FlowsE2E {
  protected:
    bool on_screen(TmuxPane& pane, const std::string& text) {
        return pane.screen().find(text) != std::string::npos;
    }
    // Starts `command` in the pane, answers its question yes, and waits until the
    // execution installer runs.
    void start_update_in(TmuxPane& pane, const std::vector<std::string>& command) {
        ASSERT_EQ(pane.start(command).exit_code, 0);
        ASSERT_TRUE(
            wait_until([&] { return on_screen(pane, "Continue? Y/N"); }, std::chrono::seconds(60)))
            << pane.screen();
        pane.cmd({"send-keys", "-t", "qaf", "y", "Enter"});
        ASSERT_TRUE(wait_until([&] { return update_ran(); }, std::chrono::seconds(30)))
            << pane.screen();
    }
};

// At a terminal, a script runs the package twice in a PID namespace with its own /proc,
// where the run's process group lies outside (its number there is 0). The first run is
// killed while its execution installer runs, which then ends unseen, leaving a child in its
// group: the installer led a group of its own, on record, and the second run is refused,
// naming that child, rather than starting an installer beside it.
TEST_F(OwnPidNamespace, ARunKilledThereKeepsTheNextRunThereOut) {
    Package p;
    p.exec_after = record_whole("qtupdate.pid", "$$") +
                   "(read go </mnt/record/gate) >/dev/null 2>&1 &\nsleep 3\n" +
                   record_whole("exec-done", "1");
    prepare(p);
    ASSERT_EQ(::mkfifo((io_ / "record/gate").c_str(), 0600), 0);
    TmuxPane pane(*box_, io_);
    // The second run once the installer has ended.
    ASSERT_EQ(pane.start({"unshare", "--pid", "--fork", "--mount-proc", "sh", "-c",
                          kPackage +
                              "; while [ ! -e /mnt/record/exec-done ]; do sleep 0.1; done; "
                              "sleep 1; " +
                              kPackage})
                  .exit_code,
              0);
    ASSERT_TRUE(
        wait_until([&] { return on_screen(pane, "Continue? Y/N"); }, std::chrono::seconds(60)))
        << pane.screen();
    pane.cmd({"send-keys", "-t", "qaf", "y", "Enter"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(io_ / "record/qtupdate.pid"); },
                           std::chrono::seconds(60)))
        << pane.screen();
    const Result found = box_->run({"pgrep", "-x", kPackageFile.substr(0, 15)});
    ASSERT_EQ(found.exit_code, 0);
    const std::string pid = found.out.substr(0, found.out.find('\n'));
    ASSERT_EQ(box_->run({"kill", "-KILL", pid}).exit_code, 0);
    EXPECT_TRUE(wait_until(
        [&] {
            return on_screen(pane,
                             "An installer started by an earlier run of an update package is "
                             "still running.");
        },
        std::chrono::seconds(60)))
        << pane.screen();
    EXPECT_TRUE(on_screen(pane, "keeps this run out.")) << pane.screen();
    EXPECT_EQ(inventory_runs(), 1) << "no second run beside what the first left";
    box_->run({"timeout", "20", "sh", "-c", "echo go >/mnt/record/gate"});
    pane.cmd({"kill-server"});
}

// At a terminal, a run started through `unshare --pid --fork` reads another namespace's
// processes in its /proc. Its execution installer times out: it is ended whole, as one
// in a group of its own, and no process is signalled by a number read there (a bystander
// that the sandbox's first process, numbered like the run in its own namespace, adopted
// after the installer started lives on).
TEST_F(OwnPidNamespace, ARunReadingAnotherNamespacesProcessesSignalsNoneOfThem) {
    Package p;
    p.exec_sleep = 60;
    p.exec_timeout = 4;
    prepare(p);
    TmuxPane pane(*box_, io_);
    ASSERT_NO_FATAL_FAILURE(start_update_in(pane, {"unshare", "--pid", "--fork", "env", kPackage}));
    // Its output let go, or the call would wait for its end.
    ASSERT_EQ(box_->run({"sh", "-c",
                         "setsid -f sh -c 'echo $$ >/mnt/record/bystander.part; "
                         "mv /mnt/record/bystander.part /mnt/record/bystander; "
                         "exec sleep 600' </dev/null >/dev/null 2>&1"})
                  .exit_code,
              0);
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(io_ / "record/bystander"); }, std::chrono::seconds(30)));
    const std::string bystander = read_file(io_ / "record/bystander").value_or("");
    const std::string id = bystander.substr(0, bystander.find('\n'));
    ASSERT_TRUE(wait_until(
        [&] {
            // By its name: the tmux server's command line holds the package's path.
            return box_->run({"pgrep", "-x", kPackageFile.substr(0, 15)}).exit_code != 0;
        },
        std::chrono::seconds(90)))
        << pane.screen();
    EXPECT_NE(box_->run({"pgrep", "-f", "qtupdate"}).exit_code, 0) << "the installer lives on";
    const Result state = box_->run({"sh", "-c", "grep '^State:' /proc/" + id + "/status"});
    EXPECT_EQ(state.exit_code, 0) << "the bystander was killed";
    EXPECT_NE(state.out.find("sleeping"), std::string::npos) << state.out;
    box_->run({"kill", "-KILL", id});
    pane.cmd({"kill-server"});
}

// At a terminal, in a session of its own inside a PID namespace whose /proc it does not
// have (`unshare --pid --fork`, then `setsid --ctty`): its process group is seen there,
// but its /proc shows another namespace's processes. The execution installer leads a
// group of its own, outside the run's job, and is ended whole at its time-out.
TEST_F(OwnPidNamespace, ASeenGroupWithAnotherNamespacesProcLeavesTheInstallerItsOwnGroup) {
    Package p;
    p.exec_sleep = 60;
    p.exec_timeout = 4;
    prepare(p);
    TmuxPane pane(*box_, io_);
    ASSERT_NO_FATAL_FAILURE(start_update_in(
        pane, {"unshare", "--pid", "--fork", "sh", "-c",
               "setsid --ctty " + kPackage + "; echo \"run ended with $?\"; sleep 600"}));
    // Groups as the sandbox sees them: the installer's shell, and the run (the oldest
    // process of the package's name, before any child it forks).
    const Result groups =
        box_->run({"sh", "-c",
                   "i=$(pgrep -o -f qtupdate) && r=$(pgrep -o -x " + kPackageFile.substr(0, 15) +
                       ") && echo \"$i $(ps -o pgid= -p $i) $(ps -o pgid= -p $r)\""});
    std::istringstream in(groups.out);
    long installer = 0, installer_group = 0, run_group = 0;
    ASSERT_TRUE(in >> installer >> installer_group >> run_group) << groups.out << groups.err;
    EXPECT_EQ(installer_group, installer) << "the installer does not lead its own group";
    EXPECT_NE(installer_group, run_group) << "the installer is in the run's job";
    ASSERT_TRUE(
        wait_until([&] { return on_screen(pane, "run ended with "); }, std::chrono::seconds(90)))
        << pane.screen();
    EXPECT_TRUE(on_screen(pane, "run ended with 1")) << pane.screen();
    EXPECT_NE(box_->run({"pgrep", "-f", "qtupdate"}).exit_code, 0) << "the installer lives on";
    EXPECT_NE(box_->run({"pgrep", "-x", "-f", "sleep 60"}).exit_code, 0)
        << "the installer's child lives on";
    pane.cmd({"kill-server"});
}

// ---- An installer that asks at the console ----------------------------------------------

// Plainly, the execution installer, in the run's job at the terminal, reads a
// line from it, and the runner then asks its reboot question there. Started
// through `unshare --pid --fork`, the run's process group lies outside its PID
// namespace; each question still waits for its answer and takes it.
struct TerminalCase {
    const char* name;
    bool fresh_pid_namespace;
    friend std::ostream& operator<<(std::ostream& os, const TerminalCase& c) {
        return os << c.name;
    }
};

class TerminalHandOver : public FlowsE2E, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalHandOver, TheRunnerAsksAtTheTerminalAndTakesTheAnswers) {
    const bool fresh = GetParam().fresh_pid_namespace;
    Package p;
    // An installer outside the terminal's foreground would be stopped reading it.
    p.exec_reads_line = !fresh;
    p.exec_timeout = 40;    // a stopped installer would be killed here and the run fail
    p.exec_doc_reboot = 1;  // then the runner itself asks at the terminal again
    prepare(p);
    TmuxPane pane(*box_, io_);
    auto tmux_cmd = [&](std::vector<std::string> args) { return pane.cmd(std::move(args)); };
    auto screen = [&] { return pane.screen(); };
    auto pane_dead = [&] { return pane.dead(); };
    std::vector<std::string> session;
    if (fresh) session = {"unshare", "--pid", "--fork"};
    session.insert(session.end(), {"env", kPackage});
    ASSERT_EQ(pane.start(session).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return screen().find("Continue? Y/N") != std::string::npos; },
                           std::chrono::seconds(60)))
        << screen();
    // The question waits for its answer.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_FALSE(pane_dead()) << screen();
    ASSERT_EQ(screen().find(" entered; "), std::string::npos) << screen();
    tmux_cmd({"send-keys", "-t", "qaf", "y", "Enter"});
    ASSERT_TRUE(wait_until([&] { return update_ran(); }, std::chrono::seconds(30))) << screen();
    if (!fresh) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tmux_cmd({"send-keys", "-t", "qaf", "typed at the console", "Enter"});
        const auto typed = std::chrono::steady_clock::now();
        EXPECT_TRUE(
            wait_until([&] { return fs::exists(io_ / "record/answer"); }, std::chrono::seconds(60)))
            << screen();
        // An installer stopped until its time-out is killed there, its answer
        // never written; the bound keeps below that time-out's 40 s.
        EXPECT_LT(std::chrono::steady_clock::now() - typed, std::chrono::seconds(35))
            << "the installer was stopped until its time-out";
        EXPECT_EQ(read_file(io_ / "record/answer"),
                  std::optional<std::string>("read: typed at the console\n"));
    }

    ASSERT_TRUE(wait_until(
        [&] {
            return screen().find("Would you like to reboot your system now?") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << screen();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_FALSE(pane_dead()) << "the reboot question waits: " << screen();
    tmux_cmd({"send-keys", "-t", "qaf", "n", "Enter"});
    ASSERT_TRUE(wait_until(pane_dead, std::chrono::seconds(60))) << screen();
    const std::string text = screen();
    tmux_cmd({"kill-server"});
    EXPECT_TRUE(
        in_order(split_lines(text),
                 {"Continue? Y/N", "y entered; update was forced by user", "Executing update...",
                  "Would you like to reboot your system now?", "Continue? Y/N"},
                 text));
    EXPECT_EQ(text.find("cannot be read"), std::string::npos) << text;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_TRUE(in_order(package_messages(*l.package_log), {"Update ready to be applied at reboot"},
                         *l.package_log));
    expect_clean_end(l, 2);
}

INSTANTIATE_TEST_SUITE_P(Runs, TerminalHandOver,
                         ::testing::Values(TerminalCase{"InTheSandboxsPidNamespace", false},
                                           TerminalCase{"InAFreshPidNamespace", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started in the background from an interactive shell (`PKG &`), the run never takes the
// terminal from the shell: before its release notes it stops, as a background job that
// uses the terminal does; `fg` brings it back, and the answer typed at its question is
// taken. The shell keeps its terminal throughout and reports the run's exit code.
TEST_F(FlowsE2E, ARunInTheBackgroundOfAShellLeavesItTheTerminal) {
    prepare(Package{});
    TmuxPane pane(*box_, io_);
    auto tmux_cmd = [&](std::vector<std::string> args) { return pane.cmd(std::move(args)); };
    auto screen = [&] { return pane.screen(); };
    auto pane_dead = [&] { return pane.dead(); };
    auto type = [&](const std::string& line) {
        tmux_cmd({"send-keys", "-t", "qaf", "-l", line});
        tmux_cmd({"send-keys", "-t", "qaf", "Enter"});
    };
    ASSERT_EQ(pane.start({"env", "PS1=shell$ ", "bash", "--norc", "--noprofile", "-i"}).exit_code,
              0);
    ASSERT_TRUE(wait_until([&] { return screen().find("shell$") != std::string::npos; },
                           std::chrono::seconds(30)))
        << screen();
    type(kPackage + " &");
    // Stopped before its pager: the shell says so once it is asked about its jobs.
    ASSERT_TRUE(wait_until(
        [&] {
            type("jobs");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return screen().find("Stopped") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << screen();
    ASSERT_FALSE(pane_dead()) << "the shell lost its terminal: " << screen();
    EXPECT_EQ(screen().find("Continue? Y/N"), std::string::npos) << screen();
    type("fg");
    ASSERT_TRUE(wait_until([&] { return screen().find("Continue? Y/N") != std::string::npos; },
                           std::chrono::seconds(60)))
        << screen();
    type("n");
    ASSERT_TRUE(wait_until(
        [&] { return screen().find("n entered; user chose not to update") != std::string::npos; },
        std::chrono::seconds(30)))
        << screen();
    ASSERT_TRUE(wait_until(
        [&] {
            return box_->run({"pgrep", "-f", kPackageFile}).exit_code != 0;
        },
        std::chrono::seconds(30)));
    type("echo \"run ended with $?\"");
    const bool reported =
        wait_until([&] { return screen().find("run ended with 0") != std::string::npos; },
                   std::chrono::seconds(30));
    const bool dead = pane_dead();
    const std::string text = screen();
    tmux_cmd({"kill-server"});
    EXPECT_TRUE(reported) << text;
    EXPECT_FALSE(dead) << "the shell lost its terminal: " << text;
    EXPECT_EQ(text.find("Invalid input."), std::string::npos) << text;
    EXPECT_FALSE(update_ran());
    expect_clean_end(logs(), 0);
}

// ---- The terminal's keys while an installer runs ----------------------------------------

// An interactive shell in a tmux pane runs the package in its foreground, as a user does;
// the keys are typed at that terminal, never sent to a process.
constexpr const char* kPagerPrompt = "Page notes with 'less'";

class KeysAtTheTerminal : public FlowsE2E {
  protected:
    void type(const std::string& line) {
        pane_->cmd({"send-keys", "-t", "qaf", "-l", line});
        pane_->cmd({"send-keys", "-t", "qaf", "Enter"});
    }
    void press(const std::string& key) { pane_->cmd({"send-keys", "-t", "qaf", key}); }
    std::string screen() { return pane_->screen(); }
    bool on_screen(const std::string& text) { return screen().find(text) != std::string::npos; }
    // Whether the terminal shows its alternate screen (a full-screen program's).
    bool alternate_screen_on() {
        return pane_->cmd({"display-message", "-p", "-t", "qaf", "#{alternate_on}"})
                   .out.rfind("1", 0) == 0;
    }
    bool run_alive() { return box_->run({"pgrep", "-f", kPackageFile}).exit_code == 0; }
    bool called(const std::string& start) {
        for (const auto& call : installer_calls())
            if (call.rfind(start, 0) == 0) return true;
        return false;
    }

    // Starts an interactive shell in the pane, in place of any before, and waits
    // for its prompt.
    void start_shell() {
        if (pane_) pane_->cmd({"kill-server"});
        pane_ = std::make_unique<TmuxPane>(*box_, io_);
        ASSERT_EQ(
            pane_->start({"env", "PS1=shell$ ", "bash", "--norc", "--noprofile", "-i"}).exit_code,
            0);
        ASSERT_TRUE(wait_until([&] { return on_screen("shell$"); }, std::chrono::seconds(30)))
            << screen();
    }

    // The run's process ID, from its lock; empty without one.
    std::string runner_from_lock() {
        const std::string lock = read_file(box_->host_path(kLock)).value_or("");
        return lock.substr(0, lock.find_first_not_of("0123456789"));
    }

    // Waits for the end of a run that may never end by itself: one still
    // running after that long is killed (by its ID, from its lock), and false.
    bool run_ends_within(std::chrono::seconds bound) {
        if (wait_until([&] { return !run_alive(); }, bound)) return true;
        const std::string runner = runner_from_lock();
        if (!runner.empty()) box_->run({"kill", "-KILL", runner});
        return false;
    }

    // Answers the run's question yes once it is asked.
    void answer_yes() {
        ASSERT_TRUE(
            wait_until([&] { return on_screen("Continue? Y/N"); }, std::chrono::seconds(60)))
            << screen();
        type("y");
    }

    // Waits until the record folder holds `name`, which an installer writes.
    void wait_for_record(const std::string& name) {
        ASSERT_TRUE(
            wait_until([&] { return fs::exists(io_ / "record" / name); }, std::chrono::seconds(60)))
            << screen();
    }

    // The terminal's modes as a command run at the shell's prompt finds them
    // (`stty -g`), written to the record folder as `name`.
    std::string modes_at_the_shell(const std::string& name) {
        const fs::path file = io_ / "record" / name;
        fs::remove(file);
        type("stty -g >/mnt/record/" + name + ".part && mv /mnt/record/" + name +
             ".part /mnt/record/" + name);
        EXPECT_TRUE(wait_until([&] { return fs::exists(file); }, std::chrono::seconds(30)))
            << screen();
        return read_file(file).value_or("");
    }

    // Starts the shell and the package in its foreground, answers yes, and waits until
    // the execution installer has run for a moment.
    void start_update() {
        start_shell();
        type(kPackage);
        ASSERT_NO_FATAL_FAILURE(answer_yes());
        ASSERT_TRUE(wait_until([&] { return update_ran(); }, std::chrono::seconds(30))) << screen();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    // Starts the shell and `command` (which runs the package) in its foreground, and stops
    // the job with Ctrl-Z at the release notes, on the pager's screen, until the shell has
    // its prompt back.
    void stop_at_the_pager(const std::string& command) {
        start_shell();
        type(command);
        ASSERT_TRUE(wait_until([&] { return on_screen(kPagerPrompt); }, std::chrono::seconds(60)))
            << screen();
        ASSERT_TRUE(alternate_screen_on());
        press("C-z");
        ASSERT_TRUE(wait_until([&] { return on_screen("Stopped"); }, std::chrono::seconds(30)))
            << "the shell never got its prompt back: " << screen();
    }

    // Types `command` at the shell and waits until the screen shows `pattern`: its first
    // group, empty when it never comes.
    std::string typed_and_seen(const std::string& command, const std::regex& pattern) {
        type(command);
        std::string seen;
        wait_until(
            [&] {
                std::smatch m;
                const std::string text = screen();
                if (!std::regex_search(text, m, pattern)) return false;
                seen = m[1].str();
                return true;
            },
            std::chrono::seconds(30));
        return seen;
    }

    // Once the run has ended, the exit code the shell reports for it.
    std::string exit_code_reported() {
        EXPECT_TRUE(wait_until([&] { return !run_alive(); }, std::chrono::seconds(60))) << screen();
        static const std::regex ended(R"(\nrun ended with (\d+))");
        return typed_and_seen("echo \"run ended with $?\"", ended);
    }

    // Once a job in the background has ended, the exit code the shell reports for it.
    std::string job_exit_code_reported(const std::string& command = "jobs") {
        static const std::regex done(R"(\]\+ +Exit (\d+))");
        return typed_and_seen(command, done);
    }

    void TearDown() override {
        if (pane_) pane_->cmd({"kill-server"});
        FlowsE2E::TearDown();
    }

    std::unique_ptr<TmuxPane> pane_;
};

// Ctrl-Z while the execution installer runs stops the run and the installer together and
// gives the shell its prompt; stopped for longer than the installer's time-out, both wait
// where they were; `fg` continues both, and the run completes as without the stop.
TEST_F(KeysAtTheTerminal, CtrlZStopsTheRunWithItsInstallerAndFgResumesBoth) {
    constexpr int kTimeOut = 10;
    Package p;
    // The key comes a second into the installer's run: a loaded machine has five more
    // before the installer would have ended unstopped.
    p.exec_sleep = 6;
    p.exec_timeout = kTimeOut;
    prepare(p);
    start_update();
    press("C-z");
    ASSERT_TRUE(wait_until([&] { return on_screen("Stopped"); }, std::chrono::seconds(30)))
        << "the shell never got its prompt back: " << screen();
    std::this_thread::sleep_for(std::chrono::seconds(kTimeOut + 2));
    EXPECT_FALSE(called("qtupdate finished")) << "the installer ran on: " << screen();
    type("jobs");
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = screen();
            const auto at = text.rfind("jobs");
            return at != std::string::npos && text.find("Stopped", at) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << screen();
    type("fg");
    EXPECT_EQ(exit_code_reported(), "0") << screen();
    const std::string text = screen();
    EXPECT_TRUE(called("qtupdate finished")) << text;
    EXPECT_TRUE(in_order(split_lines(text),
                         {"y entered; update was forced by user", "Executing update...", kWarning,
                          "The update completed successfully"},
                         text));
    RunnerLogs l = logs();
    const std::string support = l.support_log.value_or("");
    EXPECT_EQ(support.find("Ended by signal"), std::string::npos) << support;
    expect_clean_end(l, 0);
}

// Ctrl-Z and `fg` again and again while the execution installer runs cost it none of its
// time-out: an installer that needs twenty seconds of running time, with a time-out of
// twenty-one, completes after sixteen stops, each longer than one wait of the run (a
// stop that cost up to a quarter of a second, an eighth on average, would use up the
// second to spare).
TEST_F(KeysAtTheTerminal, CtrlZAgainAndAgainCostsTheInstallerNoTime) {
    constexpr int kStops = 16;
    Package p;
    // Twenty seconds of the installer's running time: a stop does not use up select()'s
    // time-out, which the kernel counts down and restarts with what is left (as
    // `sleep`'s is not: it ends at its instant, however long it was stopped).
    p.exec_after = "perl -e 'select(undef, undef, undef, 20)'\n";
    p.exec_timeout = 21;
    prepare(p);
    start_update();
    const std::string lock = read_file(box_->host_path(kLock)).value_or("");
    const std::string runner = lock.substr(0, lock.find_first_not_of("0123456789"));
    ASSERT_FALSE(runner.empty());
    auto stopped = [&] {
        return box_->run({"ps", "-o", "stat=", "-p", runner}).out.rfind('T', 0) == 0;
    };
    for (int stop = 0; stop < kStops; ++stop) {
        press("C-z");
        ASSERT_TRUE(wait_until(stopped, std::chrono::seconds(30))) << stop << screen();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        type("fg");
        ASSERT_TRUE(wait_until([&] { return !stopped(); }, std::chrono::seconds(30)))
            << stop << screen();
    }
    EXPECT_EQ(exit_code_reported(), "0") << screen();
    EXPECT_TRUE(called("qtupdate finished")) << "the installer was ended at its time-out";
    expect_clean_end(logs(), 0);
}

// Ctrl-C and Ctrl-\ typed while the execution installer runs end the run once the
// installer has ended, exactly as the same signal sent to the run does: the same exit
// code, the same words, no PostInstall and no reboot.
struct KeyCase {
    const char* name;
    const char* key;  // as tmux names it
    const char* sig;  // as kill names it
    int number;
    const char* said;
    friend std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }
};

class KeyboardSignalKeys : public KeysAtTheTerminal,
                           public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyboardSignalKeys, EndTheRunAfterTheInstallerAsTheSignalToTheRunDoes) {
    const KeyCase c = GetParam();
    const std::string said = std::string(c.said) +
                             " came while a step of the update ran: the run ends now that the "
                             "step is done.";
    const std::string no_reboot = "No reboot was started: the run was ended by a signal.";
    Package p;
    p.exec_doc_reboot = 1;
    p.exec_sleep = 6;  // the key comes a second in: five to spare on a loaded machine
    // With the marker the installer sends the signal to its run itself.
    p.exec_after = "[ -e /mnt/record/to-the-run ] && kill -" + std::string(c.sig) + " $PPID\n";
    p.postinstall = "exit 0\n";
    prepare(p);

    fs::create_directories(io_ / "record");
    write_file(io_ / "record/to-the-run", "");
    Result sent = run({}, "y\ny\n");
    fs::remove(io_ / "record/to-the-run");
    // The update applied, its PostInstall not run: the post-install step did not complete.
    EXPECT_EQ(sent.exit_code, 20) << sent.out << sent.err;
    EXPECT_TRUE(in_order(split_lines(sent.out), {said, no_reboot}, sent.out));
    EXPECT_FALSE(called("qtpost")) << "PostInstall ran after the signal";
    fs::remove(io_ / "record/installers.log");

    start_update();
    press(c.key);
    const std::string code = exit_code_reported();
    const std::string text = screen();
    EXPECT_EQ(code, std::to_string(sent.exit_code)) << text;
    EXPECT_TRUE(called("qtupdate finished")) << "the installer ran to its end";
    EXPECT_FALSE(called("qtpost")) << "PostInstall ran after the key: " << text;
    EXPECT_TRUE(in_order(split_lines(text), {said, no_reboot}, text));
    EXPECT_TRUE(box_->recorded("sudo").empty()) << "a reboot was started";
    RunnerLogs l = logs();
    const std::string support = l.support_log.value_or("");
    EXPECT_NE(support.find("main() - Ended by signal " + std::to_string(c.number)),
              std::string::npos)
        << support;
    expect_clean_end(l, sent.exit_code);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyboardSignalKeys,
                         ::testing::Values(KeyCase{"CtrlC", "C-c", "INT", 2, "Ctrl-C (SIGINT)"},
                                           KeyCase{"CtrlBackslash", "C-\\", "QUIT", 3,
                                                   "Ctrl-\\ (SIGQUIT)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The user's shell killed while the execution installer runs: the terminal hangs up the
// run with its installer, and the run ends as after SIGHUP, with no later installer.
TEST_F(KeysAtTheTerminal, AClosedTerminalEndsTheRunAsAHangUpDoes) {
    Package p;
    p.exec_sleep = 10;
    p.postinstall = "exit 0\n";
    prepare(p);
    start_update();
    const std::string shell = pane_->cmd({"display-message", "-p", "-t", "qaf", "#{pane_pid}"}).out;
    ASSERT_EQ(box_->run({"kill", "-KILL", shell.substr(0, shell.find('\n'))}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return !run_alive(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(called("qtupdate finished")) << "the installer was not ended with the run";
    EXPECT_FALSE(called("qtpost")) << "PostInstall ran after the hang-up";
    EXPECT_NE(box_->run({"pgrep", "-f", "qtupdate"}).exit_code, 0) << "no installer runs on";
    RunnerLogs l = logs();
    const std::string support = l.support_log.value_or("");
    EXPECT_NE(support.find("main() - Ended by signal 1"), std::string::npos) << support;
    expect_clean_end(l, 1);
}

// At the shell's terminal the update installer runs in the run's job, has printed its whole
// document and still runs, when a signal reaches the whole job: SIGTERM or SIGHUP sent to
// the job's process group, Ctrl-Z and then `kill %1`, or the terminal closed (its shell hangs
// up its jobs as it ends). The run's handler and its wait for the installer race to see the
// signal; whichever sees it first, the installer did not end by itself. Each case runs many
// times so that both orders come: the outcome of the update is not known every time, the
// exit code is 1, and nothing says that the execution completed or shows a reader's error.
TEST_F(KeysAtTheTerminal, ASignalToTheWholeJobDuringTheUpdateLeavesItsOutcomeUnknownEveryTime) {
    constexpr int kRepetitions = 20;
    enum class Way { KillTheGroup, StopAndKill, CloseTheTerminal };
    struct Case {
        const char* name;
        Way way;
        const char* sig;  // for KillTheGroup
    };
    const Case cases[] = {{"TermToTheJob", Way::KillTheGroup, "-TERM"},
                          {"HupToTheJob", Way::KillTheGroup, "-HUP"},
                          {"CtrlZThenKill", Way::StopAndKill, nullptr},
                          {"ClosedTerminal", Way::CloseTheTerminal, nullptr}};
    Package p;
    p.exec_doc_reboot = 1;
    p.exec_after = record_whole("qtupdate.printed", "$$") + "sleep 30\n";
    fs::create_directories(io_ / "record");
    prepare(p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int wait_first = 0, stop_first = 0;
        for (int i = 0; i < kRepetitions; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(box_->run({"rm", "-rf", "/var/log/quon"}).exit_code, 0);
            fs::remove(io_ / "record/qtupdate.printed");
            start_shell();
            type(kPackage);
            ASSERT_NO_FATAL_FAILURE(answer_yes());
            ASSERT_NO_FATAL_FAILURE(wait_for_record("qtupdate.printed"));
            const std::string runner = runner_from_lock();
            ASSERT_FALSE(runner.empty());
            switch (c.way) {
                case Way::KillTheGroup:
                    ASSERT_EQ(box_->run({"kill", c.sig, "--", "-" + runner}).exit_code, 0);
                    break;
                case Way::StopAndKill:
                    press("C-z");
                    ASSERT_TRUE(
                        wait_until([&] { return on_screen("Stopped"); }, std::chrono::seconds(30)))
                        << screen();
                    type("kill %1");
                    break;
                case Way::CloseTheTerminal:
                    pane_->cmd({"kill-window", "-t", "qaf"});
                    break;
            }
            ASSERT_TRUE(run_ends_within(std::chrono::seconds(60))) << screen();
            std::string text, code = "1";
            if (c.way == Way::KillTheGroup) {
                code = exit_code_reported();
            } else if (c.way == Way::StopAndKill) {
                code = job_exit_code_reported();
            }
            if (c.way != Way::CloseTheTerminal) {
                text = screen();
                EXPECT_TRUE(in_order(
                    split_lines(text),
                    {"Executing update...", "The outcome of the update is not known"}, text));
            }
            EXPECT_EQ(code, "1") << text;
            const RunnerLogs l = logs();
            const std::string package_log = l.package_log.value_or("");
            const std::string support = l.support_log.value_or("");
            EXPECT_TRUE(in_order(package_messages(package_log),
                                 {"The outcome of the update is not known"}, package_log));
            for (const char* judged :
                 {"Execution completed.\n", "Execution completed successfully",
                  "Update ready to be applied", "New version", "The execution result document",
                  "cut short", "is broken at", "The update failed to complete"}) {
                EXPECT_EQ(text.find(judged), std::string::npos) << judged << " in " << text;
                EXPECT_EQ(package_log.find(judged), std::string::npos)
                    << judged << " in " << package_log;
                EXPECT_EQ(support.find(judged), std::string::npos) << judged << " in " << support;
            }
            expect_clean_end(l, 1);
            // Which of the two saw the signal first: the wait, before the run's stop was
            // under way, or the run's handler.
            if (support.find("The installer was ended by a signal") != std::string::npos)
                ++wait_first;
            else
                ++stop_first;
        }
        std::printf("%s: the wait saw the signal first %d times, the run's stop %d times\n", c.name,
                    wait_first, stop_first);
    }
}

// A signal ignored when the run starts stays ignored for the run and its installers: a run
// under `nohup` whose terminal is closed while its execution installer runs, and a run that
// a shell without job control started in the background (it ignores Ctrl-C and Ctrl-\\ for
// it) when those keys are typed, carry on and complete the update and its post-install step.
struct IgnoredCase {
    const char* name;
    std::string command;  // typed at the interactive shell
    const char* key;      // as tmux names it; empty: the terminal is closed
    friend std::ostream& operator<<(std::ostream& os, const IgnoredCase& c) { return os << c.name; }
};

class SignalsIgnoredAtTheStart : public KeysAtTheTerminal,
                                 public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(SignalsIgnoredAtTheStart, StayIgnoredForTheRunAndItsInstallers) {
    const IgnoredCase& c = GetParam();
    Package p;
    p.exec_sleep = 6;  // the key or the hang-up comes a second in: five to spare
    p.postinstall = "exit 0\n";
    fs::create_directories(io_ / "record");
    prepare(p);
    start_shell();
    type(c.command);
    ASSERT_TRUE(wait_until([&] { return update_ran(); }, std::chrono::seconds(60))) << screen();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (std::string(c.key).empty()) {
        // The terminal goes away: its shell hangs up its jobs as it ends.
        pane_->cmd({"kill-window", "-t", "qaf"});
    } else {
        press(c.key);
    }
    ASSERT_TRUE(run_ends_within(std::chrono::seconds(120)));
    EXPECT_TRUE(called("qtupdate finished")) << "the installer was ended";
    EXPECT_TRUE(called("qtpost")) << "the run ended before its post-install step";
    RunnerLogs l = logs();
    const std::string support = l.support_log.value_or("");
    EXPECT_EQ(support.find("Ended by signal"), std::string::npos) << support;
    expect_clean_end(l, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, SignalsIgnoredAtTheStart,
    ::testing::Values(IgnoredCase{"NohupAndAClosedTerminal",
                                  "nohup " + kPackage + " -q >/mnt/record/console 2>&1 &", ""},
                      IgnoredCase{"CtrlCAtAShellWithoutJobControl",
                                  "sh -c '" + kPackage + " -q >/mnt/record/console 2>&1 & wait'",
                                  "C-c"},
                      IgnoredCase{"CtrlBackslashAtAShellWithoutJobControl",
                                  "sh -c '" + kPackage + " -q >/mnt/record/console 2>&1 & wait'",
                                  "C-\\"}),
    [](const auto& info) { return std::string(info.param.name); });

// Started at the terminal, a program the run does not let the user answer reads the end of
// its input at once instead of sitting stopped on the terminal until its time-out: the
// silent flow's execution installer, and the update-rollback command's rollback program,
// which asks no question.
struct UnansweredCase {
    const char* name;
    const char* option;
    const char* record;  // the file in the record folder where the program says what it read
    const char* read;    // what it says it read
    friend std::ostream& operator<<(std::ostream& os, const UnansweredCase& c) {
        return os << c.name;
    }
};

class ProgramsNotAnswered : public KeysAtTheTerminal,
                            public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(ProgramsNotAnswered, ReadTheEndOfTheirInputAtOnce) {
    const UnansweredCase& c = GetParam();
    Package p;
    p.exec_reads_line = true;
    p.exec_timeout = 40;  // a stopped installer would be killed here and the run fail
    p.wrapper_rollback = true;
    p.rollback =
        "if read -r answer; then echo \"read: $answer\"; else echo 'end of input'; fi "
        ">/mnt/record/rollback-input\nexit 0\n";
    fs::create_directories(io_ / "record");
    prepare(p);
    start_shell();
    type(kPackage + " " + c.option);
    ASSERT_TRUE(run_ends_within(std::chrono::seconds(150)))
        << "stopped on the terminal: " << screen();
    EXPECT_EQ(read_file(io_ / "record" / c.record).value_or("(nothing)"),
              std::string(c.read) + "\n");
    EXPECT_EQ(exit_code_reported(), "0") << screen();
    expect_clean_end(logs(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramsNotAnswered,
    ::testing::Values(UnansweredCase{"SilentInstaller", "-q", "answer", "read: "},
                      UnansweredCase{"RollbackProgram", "--urb", "rollback-input", "end of input"}),
    [](const auto& info) { return std::string(info.param.name); });

// Started at the terminal, a program outside the terminal's job has no controlling terminal:
// one that sets the terminal's modes or reads it through /dev/tty is told "No such device or
// address" at once instead of sitting stopped until its time-out. The silent flow's inventory
// and execution installers, the update-rollback command's rollback program, and the framework
// rollback after an interactive update each end by themselves; the run ends with the exit code
// it has without them, and the terminal's modes are as before.
std::string touches_the_terminal(const std::string& who) {
    const std::string record = "/mnt/record/" + who;
    // The errors first, so that they say why /dev/tty could not be opened.
    return "stty -echo -icanon 2>>" + record + " </dev/tty\nhead -c 1 2>>" + record +
           " </dev/tty >/dev/null\necho tried >>" + record + "\n";
}

struct TerminalToucher {
    const char* name;
    const char* option;  // empty: the interactive flow, answered yes
    void (*program)(Package&);
    std::vector<std::string> who;  // what each program that touches the terminal records
    friend std::ostream& operator<<(std::ostream& os, const TerminalToucher& c) {
        return os << c.name;
    }
};

class ProgramsOutsideTheTerminalsJob : public KeysAtTheTerminal,
                                       public ::testing::WithParamInterface<TerminalToucher> {};

TEST_P(ProgramsOutsideTheTerminalsJob, HaveNoTerminalAndEndByThemselves) {
    const TerminalToucher& c = GetParam();
    Package p;
    p.exec_timeout = 40;  // a stopped installer would be killed here and the run fail
    c.program(p);
    fs::create_directories(io_ / "record");
    prepare(p);
    start_shell();
    const std::string before = modes_at_the_shell("modes-before");
    ASSERT_FALSE(before.empty());
    type(kPackage + (*c.option != '\0' ? std::string(" ") + c.option : std::string()));
    if (*c.option == '\0') {
        ASSERT_NO_FATAL_FAILURE(answer_yes());
    }
    ASSERT_TRUE(run_ends_within(std::chrono::seconds(150)))
        << "stopped on the terminal: " << screen();
    for (const std::string& who : c.who) {
        const std::string tried = read_file(io_ / "record" / who).value_or("(nothing)");
        const std::size_t first = tried.find("No such device or address");
        EXPECT_NE(first, std::string::npos) << who << ": " << tried;
        EXPECT_NE(first, tried.rfind("No such device or address")) << who << ": " << tried;
        EXPECT_TRUE(tried.ends_with("tried\n")) << who << ": " << tried;
    }
    EXPECT_EQ(exit_code_reported(), "0") << screen();
    EXPECT_EQ(modes_at_the_shell("modes-after"), before);
    expect_clean_end(logs(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramsOutsideTheTerminalsJob,
    ::testing::Values(TerminalToucher{"SilentInstallers",
                                      "-q",
                                      [](Package& p) {
                                          p.inventory_before = touches_the_terminal("inventory");
                                          p.exec_before = touches_the_terminal("update");
                                      },
                                      {"inventory", "update"}},
                      TerminalToucher{"RollbackProgram",
                                      "--urb",
                                      [](Package& p) {
                                          p.wrapper_rollback = true;
                                          p.rollback =
                                              touches_the_terminal("rollback") + "exit 0\n";
                                      },
                                      {"rollback"}},
                      TerminalToucher{"FrameworkRollbackAfterAnInteractiveUpdate",
                                      "",
                                      [](Package& p) {
                                          p.wrapper_rollback = true;
                                          p.rollback =
                                              touches_the_terminal("rollback") + "exit 0\n";
                                      },
                                      {"rollback"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A script at the terminal runs the package twice, the second run's output through a pipe;
// the first run is killed while its execution installer runs, in the script's process
// group. Once that installer has ended, neither the script nor what it started since (a
// pause, the pipe's reader, the second run) keeps the second run out.
TEST_F(KeysAtTheTerminal, AScriptThatRunsThePackageAgainIsNotKeptOutByItsOwnGroup) {
    Package p;
    p.exec_sleep = 3;
    prepare(p);
    pane_ = std::make_unique<TmuxPane>(*box_, io_);
    ASSERT_EQ(pane_->start({"env", "PS1=shell$ ", "bash", "--norc", "--noprofile", "-i"}).exit_code,
              0);
    ASSERT_TRUE(wait_until([&] { return on_screen("shell$"); }, std::chrono::seconds(30)))
        << screen();
    type("sh -c '" + kPackage + "; echo \"first $?\"; sleep 6; " + kPackage +
         " | cat; echo \"second $?\"'");
    ASSERT_TRUE(wait_until([&] { return on_screen("Continue? Y/N"); }, std::chrono::seconds(60)))
        << screen();
    type("y");
    ASSERT_TRUE(wait_until([&] { return update_ran(); }, std::chrono::seconds(30))) << screen();
    const std::string lock = read_file(box_->host_path(kLock)).value_or("");
    const std::string runner = lock.substr(0, lock.find_first_not_of("0123456789"));
    ASSERT_FALSE(runner.empty());
    ASSERT_EQ(box_->run({"kill", "-KILL", runner}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return on_screen("first 137"); }, std::chrono::seconds(30)))
        << screen();
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = screen();
            return text.find("Continue? Y/N", text.find("first 137")) != std::string::npos;
        },
        std::chrono::seconds(90)))
        << screen();
    type("n");
    ASSERT_TRUE(wait_until([&] { return on_screen("second 0"); }, std::chrono::seconds(60)))
        << screen();
    const std::string text = screen();
    EXPECT_TRUE(called("qtupdate finished")) << "the first run's installer ran to its end";
    EXPECT_EQ(text.find("An installer started by an earlier run of an update package is still "
                        "running."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("n entered; user chose not to update"), std::string::npos) << text;
}

// ---- The run's turn at the terminal, and the terminal's modes ---------------------------

// Started in the background of a shell (`PKG &`), the run shows its release notes in the
// real pager only once `fg` has made it the terminal's foreground job: the pager then
// takes the modes the shell gives a job, not those of the shell's own line editing, and
// sets those back when "q" ends it, so the question's answer is echoed and ended by Enter.
TEST_F(KeysAtTheTerminal, ARunStartedInTheBackgroundPagesOnlyInTheForeground) {
    prepare(Package{}, {}, false);
    start_shell();
    type(kPackage + " &");
    ASSERT_TRUE(wait_until(
        [&] {
            type("jobs");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return on_screen("Stopped");
        },
        std::chrono::seconds(60)))
        << screen();
    type("fg");
    ASSERT_TRUE(wait_until([&] { return on_screen(kPagerPrompt); }, std::chrono::seconds(30)))
        << screen();
    press("q");
    ASSERT_TRUE(wait_until([&] { return on_screen("Continue? Y/N"); }, std::chrono::seconds(60)))
        << screen();
    type("n");
    EXPECT_TRUE(wait_until([&] { return on_screen("n entered; user chose not to update"); },
                           std::chrono::seconds(30)))
        << "the answer was not read as typed: " << screen();
    EXPECT_EQ(exit_code_reported(), "0") << screen();
    EXPECT_FALSE(on_screen("Invalid input.")) << screen();
    EXPECT_FALSE(update_ran());
}

// Ctrl-Z at the pager, though "less" in its secure mode ignores the key, ends the pager as
// "q" does (the terminal shows the screen as before the run) and stops the run: the shell
// alone reads the terminal meanwhile. `fg` shows the release notes anew, "q" ends the pager
// (the Enter typed with it is not taken for the answer), and the question takes its answer.
TEST_F(KeysAtTheTerminal, CtrlZAtThePagerStopsTheRunAndFgShowsTheNotesAgain) {
    prepare(Package{}, {}, false);
    ASSERT_NO_FATAL_FAILURE(stop_at_the_pager(kPackage));
    EXPECT_NE(box_->run({"pgrep", "-x", "less"}).exit_code, 0) << "the pager goes on";
    const Result run = box_->run({"ps", "-o", "stat=", "-p", runner_from_lock()});
    EXPECT_EQ(run.out.substr(0, 1), "T") << "the run goes on: " << run.out;
    // The shell has the screen as before the run, as the pager leaves it on "q".
    EXPECT_FALSE(alternate_screen_on()) << screen();
    type("echo shell-$((6*7))");
    ASSERT_TRUE(wait_until([&] { return on_screen("shell-42"); }, std::chrono::seconds(30)))
        << "what was typed did not reach the shell: " << screen();
    type("fg");
    // The pager shows the notes again, on its own screen.
    ASSERT_TRUE(wait_until([&] { return !on_screen("shell-42") && on_screen(kPagerPrompt); },
                           std::chrono::seconds(30)))
        << "the pager did not come back: " << screen();
    EXPECT_TRUE(alternate_screen_on());
    pane_->cmd({"send-keys", "-t", "qaf", "q", "Enter"});
    ASSERT_TRUE(wait_until([&] { return on_screen("Continue? Y/N"); }, std::chrono::seconds(60)))
        << screen();
    EXPECT_FALSE(alternate_screen_on()) << screen();
    type("n");
    EXPECT_TRUE(wait_until([&] { return on_screen("n entered; user chose not to update"); },
                           std::chrono::seconds(30)))
        << screen();
    EXPECT_EQ(exit_code_reported(), "0") << screen();
    EXPECT_FALSE(on_screen("Invalid input.")) << screen();
    EXPECT_FALSE(update_ran());
}

// Looks at most `looks` times, a tenth of a second apart, until `done`: a bound by count.
bool within_looks(int looks, const std::function<bool()>& done) {
    for (int look = 0; look < looks; ++look) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Stopped with Ctrl-Z at its pager, the run is told to end by the shell (`kill %1`, which
// sends SIGTERM and SIGCONT to the job; SIGTERM to the run alone and `bg`; `kill -HUP %1`):
// the run ends, though it writes to the terminal from the background (under `stty
// tostop`), which stops a job, no pager is left, the terminal shows the screen as before
// the run, and the console says that the update was not applied. The lock is gone: the
// next run is not kept out.
struct StoppedPagerCase {
    const char* name;
    std::vector<std::string> typed;  // at the shell; "RUN" stands for the run's PID
    int signal;
    friend std::ostream& operator<<(std::ostream& os, const StoppedPagerCase& c) {
        return os << c.name;
    }
};

class AStoppedPager : public KeysAtTheTerminal,
                      public ::testing::WithParamInterface<StoppedPagerCase> {};

TEST_P(AStoppedPager, EndsWithTheRunWhenTheShellEndsItsJob) {
    const StoppedPagerCase& c = GetParam();
    prepare(Package{}, {}, false);
    ASSERT_NO_FATAL_FAILURE(stop_at_the_pager(kPackage));
    const std::string runner = runner_from_lock();
    ASSERT_FALSE(runner.empty());
    for (std::string line : c.typed) {
        if (const auto at = line.find("RUN"); at != std::string::npos) line.replace(at, 3, runner);
        type(line);
    }
    const auto pager_alive = [&] { return box_->run({"pgrep", "-x", "less"}).exit_code == 0; };
    const bool ended = within_looks(300, [&] { return !run_alive() && !pager_alive(); });
    const Result stat = box_->run({"ps", "-o", "pid=,stat=,comm=", "-p", runner});
    if (!ended) {
        box_->run({"kill", "-KILL", runner});
        box_->run({"pkill", "-KILL", "-x", "less"});
    }
    ASSERT_TRUE(ended) << "still there: " << stat.out << screen();
    // The screen is the one before the run, not the pager's.
    EXPECT_FALSE(alternate_screen_on()) << screen();
    type("jobs");
    ASSERT_TRUE(wait_until([&] { return on_screen("Exit 1"); }, std::chrono::seconds(30)))
        << screen();
    // Written from the background, the words may share a line with the shell's prompt.
    const std::string text = screen();
    const auto said = text.find("The run was ended by a signal before the update.\n");
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_NE(text.find("Update was not applied\n", said), std::string::npos) << text;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_TRUE(
        in_order(package_messages(*l.package_log),
                 {"The run was ended by a signal before the update.", "Update was not applied"},
                 *l.package_log));
    const std::string support = l.support_log.value_or("");
    EXPECT_NE(support.find("main() - Ended by signal " + std::to_string(c.signal)),
              std::string::npos)
        << support;
    expect_clean_end(l, 1);
    EXPECT_FALSE(update_ran());
    // The shell has its terminal as it left it, and the next run starts.
    type("echo shell-$((6*7))");
    EXPECT_TRUE(
        wait_until([&] { return on_screen("echo shell-$((6*7))") && on_screen("shell-42"); },
                   std::chrono::seconds(30)))
        << screen();
    Result next = run({"-q"});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_EQ(next.out.find("already running"), std::string::npos) << next.out;
}

INSTANTIATE_TEST_SUITE_P(
    Kills, AStoppedPager,
    ::testing::Values(StoppedPagerCase{"KillJob", {"kill %1"}, SIGTERM},
                      StoppedPagerCase{"TermThenBg", {"kill -TERM RUN", "bg"}, SIGTERM},
                      // The run itself then writes its last words from the background.
                      StoppedPagerCase{"KillJobUnderTostop", {"stty tostop; kill %1"}, SIGTERM},
                      StoppedPagerCase{"HangUpJob", {"kill -HUP %1"}, SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

// Killed with its job (`kill -9 %1`) while stopped at its pager, the run has no say, and
// neither has the pager: the terminal shows the screen as before the run all the same,
// with what the shell wrote there, and the shell goes on.
TEST_F(KeysAtTheTerminal, AJobKilledWhileStoppedAtThePagerLeavesTheScreenAsBefore) {
    prepare(Package{}, {}, false);
    ASSERT_NO_FATAL_FAILURE(stop_at_the_pager("echo before-$((6*7)); " + kPackage));
    type("kill -9 %1");
    const auto pager_alive = [&] { return box_->run({"pgrep", "-x", "less"}).exit_code == 0; };
    const bool ended = within_looks(300, [&] { return !run_alive() && !pager_alive(); });
    if (!ended) {
        const std::string runner = runner_from_lock();
        if (!runner.empty()) box_->run({"kill", "-KILL", runner});
        box_->run({"pkill", "-KILL", "-x", "less"});
    }
    ASSERT_TRUE(ended) << screen();
    type("echo after-$((6*7))");
    EXPECT_TRUE(wait_until([&] { return on_screen("after-42"); }, std::chrono::seconds(30)))
        << screen();
    EXPECT_FALSE(alternate_screen_on()) << screen();
    EXPECT_TRUE(on_screen("before-42")) << "the screen before the run is gone: " << screen();
}

// The same at the execution installer: stopped there with Ctrl-Z, under `stty tostop`,
// the run told to end by `kill %1` ends its installer and writes its last words from the
// background: the terminal stops it no more, also once its own handling of the job's
// stops for the installer's time-out is put away.
TEST_F(KeysAtTheTerminal, AStoppedRunToldToEndAtItsInstallerEnds) {
    Package p;
    p.exec_sleep = 60;
    prepare(p);
    start_update();
    const std::string lock = read_file(box_->host_path(kLock)).value_or("");
    const std::string runner = lock.substr(0, lock.find_first_not_of("0123456789"));
    ASSERT_FALSE(runner.empty());
    press("C-z");
    ASSERT_TRUE(wait_until([&] { return on_screen("Stopped"); }, std::chrono::seconds(30)))
        << "the shell never got its prompt back: " << screen();
    type("stty tostop; kill %1");
    const bool ended = within_looks(300, [&] {
        return !run_alive() && box_->run({"pgrep", "-f", "qtupdate"}).exit_code != 0;
    });
    const Result stat = box_->run({"ps", "-o", "pid=,stat=,comm=", "-p", runner});
    if (!ended) box_->run({"kill", "-KILL", runner});
    ASSERT_TRUE(ended) << "still there: " << stat.out << screen();
    const std::string code = job_exit_code_reported("stty -tostop; jobs");
    ASSERT_FALSE(code.empty()) << screen();
    EXPECT_FALSE(called("qtupdate finished")) << "the installer was not ended with the run";
    expect_clean_end(logs(), std::stoi(code));
    Result next = run({"-q"});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
}

// Ctrl-C at the pager, or SIGTERM to the run while it shows its release notes: the pager
// ends with the run, and the console and the logs say that the update was not applied,
// as when the run is ended before a later step.
TEST_F(KeysAtTheTerminal, AStopAtThePagerSaysTheUpdateWasNotApplied) {
    struct Case {
        const char* name;
        bool key;  // Ctrl-C typed; otherwise SIGTERM sent to the run
    };
    prepare(Package{}, {}, false);
    for (const Case c : {Case{"CtrlC", true}, Case{"Term", false}}) {
        SCOPED_TRACE(c.name);
        start_shell();
        type(kPackage);
        ASSERT_TRUE(wait_until([&] { return on_screen(kPagerPrompt); }, std::chrono::seconds(60)))
            << screen();
        if (c.key) {
            press("C-c");
        } else {
            const std::string lock = read_file(box_->host_path(kLock)).value_or("");
            const std::string runner = lock.substr(0, lock.find_first_not_of("0123456789"));
            ASSERT_FALSE(runner.empty());
            ASSERT_EQ(box_->run({"kill", "-TERM", runner}).exit_code, 0);
        }
        EXPECT_EQ(exit_code_reported(), "1") << screen();
        const std::string text = screen();
        EXPECT_TRUE(in_order(split_lines(text),
                             {"The run was ended by a signal before the update.",
                              "Update was not applied", "run ended with 1"},
                             text));
        RunnerLogs l = logs();
        ASSERT_TRUE(l.package_log.has_value());
        EXPECT_TRUE(
            in_order(package_messages(*l.package_log),
                     {"The run was ended by a signal before the update.", "Update was not applied"},
                     *l.package_log));
        expect_clean_end(l, 1);
        EXPECT_FALSE(update_ran());
    }
}

// The run killed (SIGKILL) while its pager shows the release notes: the pager ends with
// it, and the next command typed at the shell is the shell's, run with its output shown,
// not taken by a pager that reads on; the terminal's modes are as before the run.
TEST_F(KeysAtTheTerminal, ThePagerEndsWhenItsRunIsKilled) {
    prepare(Package{}, {}, false);
    start_shell();
    const std::string before = modes_at_the_shell("modes.before");
    ASSERT_FALSE(before.empty());
    type(kPackage);
    ASSERT_TRUE(wait_until([&] { return on_screen(kPagerPrompt); }, std::chrono::seconds(60)))
        << screen();
    const std::string runner = runner_from_lock();
    ASSERT_FALSE(runner.empty());
    ASSERT_EQ(box_->run({"kill", "-KILL", runner}).exit_code, 0);
    const auto pager_alive = [&] { return box_->run({"pgrep", "-x", "less"}).exit_code == 0; };
    const bool ended = within_looks(300, [&] { return !run_alive() && !pager_alive(); });
    if (!ended) box_->run({"pkill", "-KILL", "-x", "less"});
    ASSERT_TRUE(ended) << "the pager goes on: " << screen();
    type("echo shell-$((6*7))");
    EXPECT_TRUE(
        wait_until([&] { return on_screen("echo shell-$((6*7))") && on_screen("shell-42"); },
                   std::chrono::seconds(30)))
        << screen();
    EXPECT_EQ(modes_at_the_shell("modes.after"), before) << screen();
}

// `setsid -w` at the shell's prompt: the terminal is the run's standard input and output
// but not its controlling terminal, so no job control applies to the run there. The
// release notes are shown all the same, and the question takes its answer.
TEST_F(KeysAtTheTerminal, ARunInASessionOfItsOwnShowsItsReleaseNotes) {
    prepare(Package{}, {}, false);
    start_shell();
    type("setsid -w " + kPackage);
    ASSERT_TRUE(wait_until([&] { return on_screen(kPagerPrompt); }, std::chrono::seconds(60)))
        << "no release notes: " << screen();
    press("q");
    ASSERT_TRUE(wait_until([&] { return on_screen("Continue? Y/N"); }, std::chrono::seconds(60)))
        << screen();
    type("n");
    EXPECT_TRUE(wait_until([&] { return on_screen("n entered; user chose not to update"); },
                           std::chrono::seconds(30)))
        << screen();
    EXPECT_EQ(exit_code_reported(), "0") << screen();
    EXPECT_FALSE(update_ran());
    expect_clean_end(logs(), 0);
}

// The execution installer turns the terminal's echo and line editing off and is killed at
// its time-out: the run sets the modes back, so the shell echoes what is typed after it.
TEST_F(KeysAtTheTerminal, AnInstallerEndedAtItsTimeOutLeavesTheTerminalsModesAsTheyWere) {
    Package p;
    p.exec_before = "stty -echo -icanon\n";
    p.exec_sleep = 60;
    p.exec_timeout = 3;
    prepare(p);
    start_update();
    EXPECT_EQ(exit_code_reported(), "1") << screen();
    EXPECT_FALSE(called("qtupdate finished"));
    type("stty -a >/mnt/record/modes; echo visible-$((6*7))");
    ASSERT_TRUE(wait_until([&] { return on_screen("visible-42"); }, std::chrono::seconds(30)))
        << screen();
    EXPECT_TRUE(on_screen("echo visible-$((6*7))"))
        << "what was typed was not echoed: " << screen();
    const std::string modes = read_file(io_ / "record/modes").value_or("");
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
}

// An installer turns the terminal's echo and line editing off and waits for Ctrl-C; the
// run is ended there from outside (SIGTERM, or SIGHUP sent by `kill`, the terminal still
// there), or the installer ends by itself at the key, the run ending after it. Either way
// the shell finds the terminal's modes as they were before the run, at the inventory
// installer as at the update installer.
TEST_F(KeysAtTheTerminal, AnInstallerThatSwitchedEchoOffLeavesTheModesAsTheyWereHoweverItEnds) {
    struct Case {
        const char* name;
        const char* installer;  // qtinv or qtupdate
        const char* ended_by;   // a signal as kill names it, sent to the run; empty: Ctrl-C
    };
    const Case cases[] = {
        {"UpdateTerm", "qtupdate", "TERM"},  {"UpdateHangUp", "qtupdate", "HUP"},
        {"UpdateCtrlC", "qtupdate", ""},     {"InventoryTerm", "qtinv", "TERM"},
        {"InventoryHangUp", "qtinv", "HUP"}, {"InventoryCtrlC", "qtinv", ""},
    };
    // Only the installer the marker names holds; it ends by itself once Ctrl-C has
    // reached its job (it ignores the key itself, as the run has it), looking a few
    // thousand times at most.
    const auto holding = [](const std::string& name) {
        return "if [ -e /mnt/record/hold-" + name + " ]; then\nstty -echo -icanon </dev/tty\n" +
               record_whole(name + ".held", "$$") +
               "perl -e '$SIG{INT} = sub { exit 0 }; select(undef, undef, undef, 0.1) for "
               "1..3000'\nfi\n";
    };
    Package p;
    p.inventory_before = holding("qtinv");
    p.exec_before = holding("qtupdate");
    prepare(p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string installer = c.installer;
        for (const std::string name :
             {"hold-qtinv", "hold-qtupdate", "qtinv.held", "qtupdate.held", "installers.log"})
            fs::remove(io_ / "record" / name);
        write_file(io_ / "record" / ("hold-" + installer), "");
        start_shell();
        const std::string before = modes_at_the_shell("modes.before");
        ASSERT_FALSE(before.empty());
        type(kPackage);
        if (installer == "qtupdate") {
            ASSERT_NO_FATAL_FAILURE(answer_yes());
        }
        ASSERT_NO_FATAL_FAILURE(wait_for_record(installer + ".held"));
        if (*c.ended_by != '\0') {
            const std::string runner = runner_from_lock();
            ASSERT_FALSE(runner.empty());
            ASSERT_EQ(box_->run({"kill", std::string("-") + c.ended_by, runner}).exit_code, 0);
        } else {
            press("C-c");
        }
        ASSERT_TRUE(run_ends_within(std::chrono::seconds(60))) << screen();
        EXPECT_EQ(box_->run({"pgrep", "-f", installer}).exit_code, 1) << "the installer runs on";
        if (*c.ended_by != '\0') {
            EXPECT_EQ(exit_code_reported(), "1") << screen();
        }
        EXPECT_EQ(modes_at_the_shell("modes.after"), before) << screen();
    }
}

// Ctrl-C typed while the inventory or the pre-install installer runs, in either flow: the
// installer runs to its end, then the run ends, and the console says before which step,
// announcing and judging no later one (no validation and verdict, no update and its
// failure). Exit code 1, as for any stop before the update's outcome.
TEST_F(KeysAtTheTerminal, CtrlCAtAnInstallerBeforeTheUpdateNamesTheStepNotRun) {
    struct Case {
        const char* name;
        bool silent;
        bool at_preinstall;
    };
    const Case cases[] = {
        {"InteractiveInventory", false, false},
        {"InteractivePreInstall", false, true},
        {"SilentInventory", true, false},
        {"SilentPreInstall", true, true},
    };
    // The installer at which the key is typed runs until it has been typed, however slow
    // the machine: it waits for the test's word, a look every tenth of a second.
    const auto until_typed = [](const std::string& name) {
        return "touch /mnt/record/" + name + ".started\ni=0; while [ ! -e /mnt/record/" + name +
               ".go ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\necho \"" + name +
               " waited\" >>/mnt/record/installers.log\n";
    };
    Package p;
    p.inventory_before = until_typed("qtinv");
    p.preinstall = until_typed("qtpre") + "exit 0\n";
    prepare(p);
    const std::string said =
        "Ctrl-C (SIGINT) came while a step of the update ran: the run ends now that the step "
        "is done.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = c.at_preinstall ? "qtpre" : "qtinv";
        for (const char* name :
             {"installers.log", "qtinv.started", "qtpre.started", "qtinv.go", "qtpre.go"})
            fs::remove(io_ / "record" / name);
        if (c.at_preinstall) write_file(io_ / "record/qtinv.go", "");
        start_shell();
        type(kPackage + (c.silent ? " -q" : ""));
        if (c.at_preinstall && !c.silent) {
            ASSERT_NO_FATAL_FAILURE(answer_yes());
        }
        ASSERT_NO_FATAL_FAILURE(wait_for_record(at + ".started"));
        press("C-c");
        // The terminal echoes the key once it has sent the signal to its foreground job.
        ASSERT_TRUE(wait_until([&] { return on_screen("^C"); }, std::chrono::seconds(60)))
            << screen();
        write_file(io_ / "record" / (at + ".go"), "");
        EXPECT_EQ(exit_code_reported(), "1") << screen();
        const std::string text = screen();
        const std::string ended = std::string("The run was ended by a signal before ") +
                                  (c.at_preinstall ? "the update." : "the validation.");
        EXPECT_TRUE(in_order(split_lines(text), {said, ended, "Update was not applied"}, text));
        const std::vector<std::string> later =
            c.at_preinstall
                ? std::vector<std::string>{"Preinstall failed", "Executing update...",
                                           "could not be started", "The update failed to complete",
                                           "Update execution failed"}
                : std::vector<std::string>{"Inventory collection failed", "Running validation...",
                                           "not compatible", "Continue? Y/N"};
        for (const std::string& step : later) {
            EXPECT_EQ(text.find(step), std::string::npos) << step << " in " << text;
        }
        EXPECT_TRUE(called(at + " waited")) << text;
        EXPECT_FALSE(update_ran());
    }
}

// Standard input that cannot be read (here a folder): the question gets no
// answer, and the run says so and fails instead of taking it for a no.
// SIGTERM before the question "Continue? Y/N" (the run held at the log line
// before it until the signal has come): nobody is left to answer, so the
// question is not asked, and the update is not applied.
TEST_F(FlowsE2E, ASignalBeforeTheQuestionLeavesItUnasked) {
    prepare(Package{});
    bool signalled = false;
    Result r = run_terminated_at("get_exec_confirmation() - Begin", {}, "y\n", signalled);
    ASSERT_TRUE(signalled) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Continue? Y/N"), std::string::npos) << r.out;
    EXPECT_TRUE(in_order(split_lines(r.out), {"Update was not applied"}, r.out));
    EXPECT_FALSE(update_ran());
    RunnerLogs l = logs();
    expect_clean_end(l, 1);
}

TEST_F(FlowsE2E, AQuestionWhoseAnswerCannotBeReadIsNoAnswer) {
    prepare(Package{});
    Result r = box_->run({"sh", "-c", "exec \"$0\" </", kPackage});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(
        in_order(split_lines(r.out),
                 {"Continue? Y/N", "", "The answer cannot be read from the console: Is a directory",
                  "Update was not applied"},
                 r.out));
    EXPECT_EQ(r.out.find("user chose not to update"), std::string::npos) << r.out;
    EXPECT_FALSE(update_ran());
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_TRUE(in_order(
        package_messages(*l.package_log),
        {"The answer cannot be read from the console: Is a directory", "Update was not applied"},
        *l.package_log));
    expect_clean_end(l, 1);
}

// ---- A program that cleans its folder ---------------------------------------------------

TEST_F(FlowsE2E, ARollbackProgramThatRemovesTheMarkerEndsTheRunThroughItsShutDown) {
    Package p;
    p.wrapper_rollback = true;
    p.rollback = "rm -f qafdebuglog\n";
    prepare(p);
    Result r = run({"--urb"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Unable to delete file"), std::string::npos) << r.err;
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    EXPECT_NE(l.support_log->find("Unable to delete file"), std::string::npos);
    expect_clean_end(l, 1);
}

}  // namespace
}  // namespace quon::e2e
