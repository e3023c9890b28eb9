// Real package files run as root in the sandbox against input that once went wrong: a
// package.xml of 100 MB, a big-endian package.xml with activation rules, and a host whose
// IPMI kernel modules cannot be loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

const std::string kPackageFile = "QUON_FAULT_FW_1.0.0_A00.BIN";
const std::string kPackageName = "QUON_FAULT_FW_1.0.0_A00";
const std::string kPackage = "/mnt/" + kPackageFile;
const std::string kSimState = "/var/log/ipmi-sim";  // not /tmp: /tmp must end up empty

enum class ByteOrder { Little, Big };

std::string utf16_with_mark(const std::string& ascii, ByteOrder order) {
    std::string out = order == ByteOrder::Little ? "\xFF\xFE" : "\xFE\xFF";
    out.reserve(2 + 2 * ascii.size());
    for (const char c : ascii) {
        if (order == ByteOrder::Big) out += '\0';
        out += c;
        if (order == ByteOrder::Little) out += '\0';
    }
    return out;
}

// A package for the fixture server "quon_server" (system ID 0AF9) with one device whose
// installed firmware is older than the packaged one. `padding` blanks go into a comment
// inside the root element.
std::string package_xml(const std::string& rules, std::size_t padding) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n") +
           "<SoftwareComponent schemaVersion=\"2.0\" releaseID=\"QF3K9\" releaseDate=\"December "
           "01, 2026\" vendorVersion=\"1.0.0\" quonVersion=\"1.0.0\" packageType=\"LN64\" path=\"" +
           kPackageFile +
           "\" packageID=\"QF3K9\" rebootRequired=\"false\" containerPowerCycleRequired=\"false\" "
           "supportsSelectiveUpdate=\"false\">\n<!--" +
           std::string(padding, ' ') +
           "-->\n"
           "<Name><Display lang=\"en\"><![CDATA[Quon Fault Controller "
           "Firmware]]></Display></Name>\n"
           "<ComponentType value=\"FRMW\"><Display lang=\"en\"><![CDATA[Firmware]]></Display>"
           "</ComponentType>\n"
           "<SupportedDevices><Device componentID=\"104711\" embedded=\"false\"><Display "
           "lang=\"en\"><![CDATA[Quon Fault Controller]]></Display><PCIInfo deviceID=\"00A1\" "
           "vendorID=\"FFF1\" subDeviceID=\"0101\" subVendorID=\"FFF1\" /></Device>"
           "</SupportedDevices>\n"
           "<SupportedSystems display=\"true\"><Brand key=\"3\" prefix=\"QF\"><Display "
           "lang=\"en\"><![CDATA[QuonServer]]></Display><Model systemID=\"0AF9\"><Display "
           "lang=\"en\"><![CDATA[QS-50]]></Display></Model></Brand></SupportedSystems>\n"
           "<SupportedOperatingSystems><OperatingSystem osCode=\"LIN64\" osVendor=\"Generic\" "
           "osArch=\"x64\" osType=\"Linux\" majorVersion=\"5\" minorVersion=\"10\"><Display "
           "lang=\"en\"><![CDATA[Linux x86_64]]></Display></OperatingSystem>"
           "</SupportedOperatingSystems>\n" +
           (rules.empty() ? "" : "<ActivationRules>" + rules + "</ActivationRules>\n") +
           "</SoftwareComponent>\n";
}

const std::string kPieConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig>\n"
    "<OperatingSystem>Linux</OperatingSystem>\n<CopyRequired>1</CopyRequired>\n"
    "<RebootRequired>0</RebootRequired>\n<Plugins>\n"
    "<Plugin description=\"Inventory\" timeout=\"600\"><Startfile>./qfinv</Startfile>"
    "<CliToFile><Command>./qfinv -inventory &gt; inv.xml</Command><Output>inv.xml</Output>"
    "</CliToFile></Plugin>\n"
    "<Plugin description=\"Execution\" timeout=\"600\"><Startfile>./qfupdate</Startfile>"
    "<CliToFile><Command>./qfupdate -update &gt; update.xml</Command><Output>update.xml</Output>"
    "</CliToFile></Plugin>\n</Plugins>\n<FeatureSet></FeatureSet>\n</PIEConfig>\n";

const std::string kInventory =
    "#!/bin/sh\necho \"${0##*/} $*\" >>/mnt/record/installers.log\ncat <<'XML'\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVInventory lang=\"en\" "
    "schemaVersion=\"1.0\">\n  <OperatingSystem osVendor=\"Generic\" osArch=\"x64\" "
    "majorVersion=\"5\" minorVersion=\"10\" />\n  <Device componentID=\"104711\" "
    "display=\"Quon Fault Controller\" vendorID=\"FFF1\" deviceID=\"00A1\" "
    "subDeviceID=\"0101\" subVendorID=\"FFF1\" FQDD=\"RAID.Slot.1-1\">\n    <Application "
    "componentType=\"FRMW\" version=\"0.9.5\" display=\"Quon Fault Controller Firmware\" />\n"
    "  </Device>\n  <VXStatus result=\"true\" />\n</RXVInventory>\nXML\n";

const std::string kUpdate =
    "#!/bin/sh\necho \"${0##*/} $*\" >>/mnt/record/installers.log\ncat <<'XML'\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVExecution lang=\"en\">\n  <Device "
    "componentID=\"104711\" display=\"Quon Fault Controller\">\n    <Application "
    "componentType=\"FRMW\" version=\"1.0.0\" display=\"Quon Fault Controller Firmware\">\n"
    "      <VXStatus result=\"true\"><Message id=\"0\">Applied.</Message></VXStatus>\n"
    "    </Application>\n  </Device>\n  <RebootRequired>0</RebootRequired>\n</RXVExecution>\n"
    "XML\n";

const std::string kRebootRule =
    "<Rule index=\"1\" name=\"reboot\"><Message text=\"Restart the system to activate the "
    "firmware.\"/><RebootRequiredRule/></Rule>";

// Fake kernel-module tools of a host without IPMI modules (any virtual machine): lsmod
// lists nothing, modprobe fails, rmmod fails; every call is recorded.
const std::string kModuleLessTools =
    "#!/bin/sh\nname=${0##*/}\necho \"$name $*\" >>/mnt/record/kmod.log\n"
    "if [ \"$name\" = lsmod ]; then echo 'Module                  Size  Used by'; exit 0; fi\n"
    "exit 1\n";

void write_executable(const fs::path& path, const std::string& text) {
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FaultsE2E : public SandboxFixture<> {
  protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        fs::create_directories(io_ / "record");
    }

    // Builds the package around `package_xml_bytes` and starts its sandbox with the
    // simulated controller, or with no IPMI device at all.
    void prepare(const std::string& package_xml_bytes, bool with_device = true,
                 const std::string& inventory = kInventory, const std::string& update = kUpdate) {
        const fs::path dir = work_ / "package";
        fs::create_directories(dir / "l64");
        fs::create_directories(dir / "payload");
        write_file(dir / "package.xml", package_xml_bytes);
        write_file(dir / "PIEConfig.xml", kPieConfig);
        write_file(dir / "Version.txt", "Quon Fault Controller Firmware\nVersion: 1.0.0 A00\n");
        write_file(dir / "PIEInfo.txt", "Installer: Quon fault installer set 1.0.0\n");
        write_file(dir / "payload/QF_1.0.0.img", "a test firmware image\n");
        write_executable(dir / "l64/qfinv", inventory);
        write_executable(dir / "l64/qfupdate", update);
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        fs::remove_all(dir);
        box_ = std::make_unique<Sandbox>(
            io_, Sandbox::Options{.fake_less = true, .platform = Sandbox::Platform::Custom});
        Result r = box_->set_up_simulated_platform({}, "quon_server", with_device);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    RunnerLogs logs() { return read_runner_logs(box_->collect(), kPackageName); }
};

// A 100 MB package.xml is refused through the descriptor's parse-failure path: the run
// says so and fails, stays small in memory, and the support log carries nothing of the
// document.
TEST_F(FaultsE2E, HugePackageDocumentIsRefusedWithinBoundedMemory) {
    constexpr std::size_t kPadding = std::size_t{50} << 20;  // 100 MB once in UTF-16
    prepare(utf16_with_mark(package_xml("", kPadding), ByteOrder::Little));
    Result r = box_->run({"/usr/bin/time", "-f", "%M", "-o", "/mnt/record/maxrss", kPackage, "-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // A package that cannot be read says so; it is no verdict about this system.
    EXPECT_NE(r.out.find("The package's package.xml is larger than 16777216 bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("not compatible"), std::string::npos) << r.out;

    const auto maxrss = read_file(io_ / "record/maxrss");
    ASSERT_TRUE(maxrss.has_value());
    // time puts "Command exited with non-zero status N" before the figure.
    const std::string figure = maxrss->substr(maxrss->find_last_of('\n', maxrss->size() - 2) + 1);
    const long kib = std::stol(figure);
    EXPECT_LT(kib, 64 * 1024) << "peak resident memory in KiB";

    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    const std::string& support = *l.support_log;
    // The front end and the silent flow each read the descriptor; each refusal goes
    // through the parse-failure path.
    const std::size_t refused =
        count(support, "parse_package_xml() - package.xml is larger than 16777216 bytes");
    EXPECT_GE(refused, 1u);
    EXPECT_EQ(count(support, "parse_package_xml() - Failed to parse package xml"), refused);
    EXPECT_EQ(count(support, "parse_package_xml() - Successully read package.xml"), 0u);
    EXPECT_EQ(support.find("<SoftwareComponent"), std::string::npos);
    EXPECT_LT(support.size(), std::size_t{1} << 20);
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_NE(l.package_log->find("Update Package finished.  Exit code = 1\n"), std::string::npos);
    EXPECT_FALSE(l.lock.has_value());
}

// An installer that writes 256 MiB, on its standard output after its document or
// on its standard error before it: the run reads all of it as it comes, keeps and
// logs a bounded share, and ends as it would have with everything kept. A document
// whose root ends within the bound is read whatever follows it.
struct LoudInstaller {
    const char* name;
    bool inventory;       // the inventory installer, else the execution installer
    bool after_document;  // on standard output after the document, else standard error first
    int exit_code;        // the run's verdict
    const char* console;  // what the console shows
};

class LoudInstallers : public FaultsE2E, public ::testing::WithParamInterface<LoudInstaller> {};

TEST_P(LoudInstallers, StayWithinBoundedMemoryAndLogsAndKeepTheirVerdict) {
    const LoudInstaller& row = GetParam();
    constexpr std::uint64_t kLoud = std::uint64_t{256} << 20;
    const std::string filler = "yes 'the loud installer goes on and on' | head -c " +
                               std::to_string(kLoud) + (row.after_document ? "\n" : " >&2\n");
    auto loud = [&](const std::string& script) {
        std::string text = script;
        if (row.after_document)
            text += filler;
        else
            text.insert(text.find("cat <<"), filler);
        return text;
    };
    prepare(utf16_with_mark(package_xml("", 0), ByteOrder::Little), true,
            row.inventory ? loud(kInventory) : kInventory, row.inventory ? kUpdate : loud(kUpdate));
    Result r = box_->run({"/usr/bin/time", "-f", "%M", "-o", "/mnt/record/maxrss", kPackage, "-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out.substr(0, 4096) << r.err.substr(0, 4096);
    EXPECT_NE(r.out.find(row.console), std::string::npos) << r.out.substr(0, 4096);
    EXPECT_LT(r.out.size(), std::size_t{4} << 20) << "console bytes";

    const auto maxrss = read_file(io_ / "record/maxrss");
    ASSERT_TRUE(maxrss.has_value());
    // time puts "Command exited with non-zero status N" before the figure.
    const std::string figure = maxrss->substr(maxrss->find_last_of('\n', maxrss->size() - 2) + 1);
    // Everything kept would be over a gigabyte.
    EXPECT_LT(std::stol(figure), 128 * 1024) << "peak resident memory in KiB";

    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_LT(l.support_log->size(), std::size_t{8} << 20);
    EXPECT_LT(l.package_log->size(), std::size_t{64} << 10);
    if (l.debug_log) {
        EXPECT_LT(l.debug_log->size(), std::size_t{8} << 20);
    }
    // The output's share in the logs says what it left out.
    if (row.after_document) {
        EXPECT_NE(l.support_log->find(" more bytes of the installer's output left out]"),
                  std::string::npos);
    }
    EXPECT_NE(l.package_log->find(
                  "Update Package finished.  Exit code = " + std::to_string(row.exit_code) + "\n"),
              std::string::npos);
    EXPECT_FALSE(l.lock.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoudInstallers,
    ::testing::Values(LoudInstaller{"InventoryDocumentThenMore", true, true, 0,
                                    "\nExecution completed successfully.\n"},
                      LoudInstaller{"InventoryErrorStreamFirst", true, false, 0,
                                    "\nExecution completed successfully.\n"},
                      LoudInstaller{"ExecutionDocumentThenMore", false, true, 0,
                                    "\nExecution completed successfully.\n"},
                      LoudInstaller{"ExecutionErrorStreamFirst", false, false, 0,
                                    "\nExecution completed successfully.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule engine reads a big-endian package.xml as the runner does: its reboot rule
// turns the silent update into "reboot required".
TEST_F(FaultsE2E, BigEndianPackageKeepsItsRebootRule) {
    prepare(utf16_with_mark(package_xml(kRebootRule, 0), ByteOrder::Big));
    Result r = box_->run({kPackage, "-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    const auto installers = read_file(io_ / "record/installers.log");
    ASSERT_TRUE(installers.has_value());
    EXPECT_NE(installers->find("qfupdate -update"), std::string::npos);
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    EXPECT_NE(l.package_log->find("\n\nExit Code = 2 (Reboot required)\n\n"), std::string::npos)
        << *l.package_log;
    EXPECT_TRUE(box_->recorded("sudo").empty()) << "no reboot without -r";
}

// On a host whose IPMI modules cannot be loaded, -v neither waits nor unloads anything.
TEST_F(FaultsE2E, VersionOnAHostWithoutIpmiModulesReturnsAtOnce) {
    prepare(utf16_with_mark(package_xml("", 0), ByteOrder::Little), /*with_device=*/false);
    write_executable(io_ / "kmod", kModuleLessTools);
    // Cover the module tools wherever the runner looks for them, in the sandbox only.
    Result cover = box_->run(
        {"/bin/sh", "-c",
         "for t in lsmod modprobe rmmod; do for d in /usr/sbin /sbin /usr/bin /bin; do "
         "if [ -e \"$d/$t\" ]; then mount --bind /mnt/kmod \"$(realpath \"$d/$t\")\" || exit 1; "
         "fi; done; done"});
    ASSERT_EQ(cover.exit_code, 0) << cover.out << cover.err;

    Result r = box_->run({kPackage, "-v"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    const auto calls = read_file(io_ / "record/kmod.log");
    ASSERT_TRUE(calls.has_value()) << "the module tools were asked";
    EXPECT_GE(count(*calls, "modprobe ipmi_msghandler"), 1u) << *calls;
    // Each unload waits 3 s before its rmmod: none was asked for.
    EXPECT_EQ(count(*calls, "rmmod"), 0u) << "no 3-second unload waits: " << *calls;
    EXPECT_EQ(count(*calls, "rmmod"), 0u) << *calls;
}

}  // namespace
}  // namespace quon::e2e
