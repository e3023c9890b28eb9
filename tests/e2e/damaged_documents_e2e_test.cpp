// Real package files run as root in the sandbox with documents cut short or broken
// inside, as an installer that dies mid-write or a damaged package leaves them: the
// package's own package.xml and PIEConfig.xml, the inventory and execution documents
// its installers print (bytes that are not UTF-8 and more than the documents' bound
// included), and the package file itself cut short, grown or corrupted. Each is a
// failure of its step, said on the console with the file and where it broke, never a
// verdict about the system and never a success; a result document that gives no
// outcome leaves the outcome unknown, never "not applied".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

const std::string kPackageFile = "QUON_CUT_FW_1.0.0_A00.BIN";
const std::string kPackageName = "QUON_CUT_FW_1.0.0_A00";
const std::string kPackage = "/mnt/" + kPackageFile;
const std::string kImage = "a test firmware image that the package carries\n";

std::string utf16le_with_mark(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// For the fixture server "quon_server" (system ID 0AF9): one device, package 1.0.0.
const std::string kPackageXml =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<SoftwareComponent schemaVersion=\"2.0\" releaseID=\"QC4M8\" releaseDate=\"December 01, "
    "2026\" vendorVersion=\"1.0.0\" quonVersion=\"1.0.0\" packageType=\"LN64\" path=\"" +
    kPackageFile +
    "\" packageID=\"QC4M8\" rebootRequired=\"false\" containerPowerCycleRequired=\"false\" "
    "supportsSelectiveUpdate=\"false\">\n"
    "<Name><Display lang=\"en\"><![CDATA[Quon Cut Controller Firmware]]></Display></Name>\n"
    "<ComponentType value=\"FRMW\"><Display lang=\"en\"><![CDATA[Firmware]]></Display>"
    "</ComponentType>\n"
    "<SupportedDevices><Device componentID=\"104711\" embedded=\"false\"><Display "
    "lang=\"en\"><![CDATA[Quon Cut Controller]]></Display><PCIInfo deviceID=\"00A1\" "
    "vendorID=\"FFF1\" subDeviceID=\"0101\" subVendorID=\"FFF1\" /></Device>"
    "</SupportedDevices>\n"
    "<SupportedSystems display=\"true\"><Brand key=\"3\" prefix=\"QF\"><Display "
    "lang=\"en\"><![CDATA[QuonServer]]></Display><Model systemID=\"0AF9\"><Display "
    "lang=\"en\"><![CDATA[QS-50]]></Display></Model></Brand></SupportedSystems>\n"
    "<SupportedOperatingSystems><OperatingSystem osCode=\"LIN64\" osVendor=\"Generic\" "
    "osArch=\"x64\" osType=\"Linux\" majorVersion=\"5\" minorVersion=\"10\"><Display "
    "lang=\"en\"><![CDATA[Linux x86_64]]></Display></OperatingSystem>"
    "</SupportedOperatingSystems>\n"
    "</SoftwareComponent>\n";

const std::string kPieConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig>\n"
    "<OperatingSystem>Linux</OperatingSystem>\n<CopyRequired>1</CopyRequired>\n"
    "<RebootRequired>0</RebootRequired>\n<Plugins>\n"
    "<Plugin description=\"Inventory\" timeout=\"600\"><Startfile>./qcinv</Startfile>"
    "<CliToFile><Command>./qcinv -inventory &gt; inv.xml</Command><Output>inv.xml</Output>"
    "</CliToFile></Plugin>\n"
    "<Plugin description=\"Execution\" timeout=\"600\"><Startfile>./qcupdate</Startfile>"
    "<CliToFile><Command>./qcupdate -update &gt; update.xml</Command><Output>update.xml</Output>"
    "</CliToFile><CliforceToFile><Command>./qcupdate -update &gt; update.xml</Command>"
    "<Output>update.xml</Output></CliforceToFile></Plugin>\n</Plugins>\n<FeatureSet></"
    "FeatureSet>\n</PIEConfig>\n";

// The inventory document with the installed version and the status it reports.
std::string inventory(const std::string& installed, bool result = true) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVInventory lang=\"en\" "
           "schemaVersion=\"1.0\">\n  <OperatingSystem osVendor=\"Generic\" osArch=\"x64\" "
           "majorVersion=\"5\" minorVersion=\"10\" />\n  <Device componentID=\"104711\" "
           "display=\"Quon Cut Controller\" vendorID=\"FFF1\" deviceID=\"00A1\" "
           "subDeviceID=\"0101\" subVendorID=\"FFF1\" FQDD=\"RAID.Slot.1-1\">\n    <Application "
           "componentType=\"FRMW\" version=\"" +
           installed +
           "\" display=\"Quon Cut Controller Firmware\" />\n  </Device>\n  <VXStatus result=\"" +
           (result ? "true" : "false") +
           "\"><Message id=\"7\">Inventory of the controller.</Message></VXStatus>\n"
           "</RXVInventory>\n";
}

const std::string kExecution =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVExecution lang=\"en\">\n"
    "  <VXStatus result=\"true\"><Message id=\"0\">Applied.</Message></VXStatus>\n"
    "</RXVExecution>\n";

std::string up_to(const std::string& text, const std::string& mark) {
    const auto at = text.find(mark);
    EXPECT_NE(at, std::string::npos) << mark;
    return text.substr(0, at + mark.size());
}

std::string before(const std::string& text, const std::string& mark) {
    const auto at = text.find(mark);
    EXPECT_NE(at, std::string::npos) << mark;
    return text.substr(0, at);
}

std::string with_byte_after(const std::string& text, const std::string& mark, char byte) {
    std::string out = text;
    out.insert(out.find(mark) + mark.size(), 1, byte);
    return out;
}

std::string with_nul_after(const std::string& text, const std::string& mark) {
    return with_byte_after(text, mark, '\0');
}

// The installer prints its document as it is, bytes and all, then runs `more`
// (shell lines), and records its call.
std::string printing_installer(const std::string& document_file, const std::string& more) {
    return "#!/bin/sh\necho \"${0##*/} $*\" >>/mnt/record/installers.log\ncat ./" + document_file +
           "\n" + more;
}

// Shell lines that print 17 MiB of `byte` (an octal escape of tr), past the
// documents' bound of 16 MiB.
std::string past_the_bound(const std::string& byte) {
    return "head -c 17825792 /dev/zero | tr '\\0' '" + byte + "'\n";
}

// The configuration with the execution installer's output not redirected: the
// installer writes its result file itself.
std::string without_redirect(std::string pieconfig) {
    const std::string redirected = "./qcupdate -update &gt; update.xml</Command>";
    for (auto at = pieconfig.find(redirected); at != std::string::npos;
         at = pieconfig.find(redirected, at))
        pieconfig.replace(at, redirected.size(), "./qcupdate -update</Command>");
    return pieconfig;
}

const std::string kOutcomeUnknown = "The outcome of the update is not known";

struct Package {
    std::string package_xml = kPackageXml;  // ASCII; saved as UTF-16 with its mark
    std::string pieconfig = kPieConfig;
    std::string inventory_document = inventory("0.9.5");
    std::string execution_document = kExecution;
    std::string inventory_more;  // shell lines the inventory installer runs after printing
    std::string execution_more;
    std::string config_xml;  // the channel configuration, as stored; none when empty
};

// The inventory command with only a blank before its redirect.
std::string blank_inventory_command(std::string pieconfig) {
    const std::string command = "<Command>./qcinv -inventory &gt; inv.xml</Command>";
    pieconfig.replace(pieconfig.find(command), command.size(), "<Command> &gt; inv.xml</Command>");
    return pieconfig;
}

// A channel configuration that names a Redfish module, followed by white
// space past the documents' bound.
std::string config_past_the_bound() {
    std::string config = utf16le_with_mark(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Configuration><Channel "
        "name=\"OutOfBand\"><Module path=\"modules/RedfishUpdate.so\" /></Channel>"
        "</Configuration>\n");
    config.resize(std::size_t{17} << 20, ' ');
    return config;
}

const std::string kNoProgram = "The inventory command of PIEConfig.xml names no program";

// The execution installer leaves a folder where its result file goes.
void result_file_a_folder(Package& p) {
    p.pieconfig = without_redirect(kPieConfig);
    p.execution_more = "mkdir update.xml\n";
}

struct Row {
    const char* name;
    std::function<void(Package&)> change;
    int exit_code;
    std::vector<std::string> console;  // each printed, in this order
    bool updated;                      // the execution installer ran
    std::vector<std::string> args = {"-q"};
    std::string answers = {};  // standard input (the interactive flow's question)
    friend std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }
};

std::string inventory_cut(const std::string& where) {
    return "The inventory document inv.xml is cut short at " + where;
}

std::string inventory_broken(const std::string& where) {
    return "The inventory document inv.xml is broken at " + where;
}

// `text` with `element` inserted right before `mark`.
std::string with_before(const std::string& text, const std::string& mark,
                        const std::string& element) {
    std::string out = text;
    out.insert(out.find(mark), element);
    return out;
}

// A root start tag of 100,000 attributes (1.09 MB).
std::string with_many_attributes(const std::string& text, const std::string& root) {
    std::string attributes;
    for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    std::string out = text;
    out.insert(out.find("<" + root) + 1 + root.size(), attributes);
    return out;
}

// The package for another server only.
std::string for_another_server(std::string package_xml) {
    const std::string here = "systemID=\"0AF9\"";
    package_xml.replace(package_xml.find(here), here.size(), "systemID=\"0BB1\"");
    return package_xml;
}

// A result of the device, applied.
const std::string kDeviceExecution =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVExecution lang=\"en\">\n"
    "  <Device componentID=\"104711\" display=\"Quon Cut Controller\">\n"
    "    <Application componentType=\"FRMW\" version=\"1.0.0\" display=\"Firmware\">\n"
    "      <VXStatus result=\"true\"><Message id=\"0\">Applied.</Message></VXStatus>\n"
    "    </Application>\n  </Device>\n</RXVExecution>\n";

const Row kRows[] = {
    {"WholeDowngradeIsRefused",
     [](Package& p) { p.inventory_document = inventory("2.0.0"); },
     3,
     {"Update can be forced by using the -f command-line option in silent mode."},
     false},
    {"DowngradeCutAfterTheDeviceTagFails",
     [](Package& p) { p.inventory_document = up_to(inventory("2.0.0"), "RAID.Slot.1-1\">"); },
     1,
     {inventory_cut("line ")},
     false},
    {"DowngradeCutInsideApplicationFails",
     [](Package& p) { p.inventory_document = up_to(inventory("2.0.0"), "<Application"); },
     1,
     {inventory_cut("line ")},
     false},
    {"FailedInventoryCutBeforeItsStatusFails",
     [](Package& p) { p.inventory_document = before(inventory("0.9.5", false), "<VXStatus"); },
     1,
     {inventory_cut("line ")},
     false},
    // Read with the byte replaced, the installed version would be empty and the
    // downgrade applied.
    {"DowngradeWithAByteNotUtf8Fails",
     [](Package& p) {
         p.inventory_document = with_byte_after(inventory("2.0.0"), "FRMW\" versi", '\xFF');
     },
     1,
     {inventory_broken("line 5, column 44: the text is not valid UTF-8")},
     false},
    {"DowngradeWithAByteNotUtf8FailsTheCheck",
     [](Package& p) { p.inventory_document = with_byte_after(inventory("2.0.0"), "<Ap", '\xFF'); },
     1,
     {inventory_broken("line ")},
     false,
     {"-q", "-c"}},
    {"DowngradeWithAByteNotUtf8FailsInteractively",
     [](Package& p) {
         p.inventory_document = with_byte_after(inventory("2.0.0"), "FRMW\" versi", '\xFF');
     },
     1,
     {inventory_broken("line 5, column 44: the text is not valid UTF-8")},
     false,
     {},
     "y\n"},
    {"DowngradeCutInsideItsRootStartTagFails",
     [](Package& p) {
         p.inventory_document = up_to(inventory("2.0.0"), "<RXVInventory lang=\"en\" ");
     },
     1,
     {inventory_cut("line 2, column ")},
     false},
    {"InventoryWithAByteOrderMarkIsRead",
     [](Package& p) { p.inventory_document = "\xEF\xBB\xBF" + inventory("0.9.5"); },
     0,
     {"Executing update...", "Execution completed successfully."},
     true},
    {"InventoryThenMoreThanTheBoundIsRead",
     [](Package& p) { p.inventory_more = past_the_bound("\\377"); },
     0,
     {"Executing update...", "Execution completed successfully."},
     true},
    {"InventoryWhoseRootDoesNotEndWithinTheBoundFails",
     [](Package& p) {
         p.inventory_document = before(inventory("2.0.0"), "</RXVInventory>");
         p.inventory_more = past_the_bound(" ") + "echo '</RXVInventory>'\n";
     },
     1,
     {"The inventory document inv.xml is larger than 16777216 bytes"},
     false},
    {"NulInsideTheVersionFails",
     [](Package& p) { p.inventory_document = with_nul_after(inventory("0.9.5"), "\"0.9"); },
     1,
     {inventory_broken("line ")},
     false},
    {"TextAfterAWholeInventoryIsTolerated",
     [](Package& p) { p.inventory_document = inventory("0.9.5") + "<trailing & garbage\n"; },
     0,
     {"Executing update...", "Execution completed successfully."},
     true},
    // A document ends where its root ends: one named like the root inside
    // it is an element like any other, and what follows decides nothing.
    {"DowngradeWithARootNamedElementInsideItsDeviceIsRefused",
     [](Package& p) {
         p.inventory_document = with_before(inventory("2.0.0"), "<Application", "<RXVInventory/>");
     },
     3,
     {"Update can be forced by using the -f command-line option in silent mode."},
     false},
    {"DowngradeWithARootNamedElementInsideItsDeviceIsNotValidForTheSystem",
     [](Package& p) {
         p.inventory_document = with_before(inventory("2.0.0"), "<Application", "<RXVInventory/>");
     },
     3,
     {},
     false,
     {"-q", "-c"}},
    {"FailedInventoryAfterARootNamedElementFails",
     [](Package& p) {
         p.inventory_document =
             with_before(inventory("0.9.5", false), "<VXStatus", "<RXVInventory/>");
     },
     1,
     {"Inventory of the controller."},
     false},
    {"FailedInventoryAfterADescriptorNamedElementFails",
     [](Package& p) {
         p.inventory_document =
             with_before(inventory("0.9.5", false), "<VXStatus", "<SoftwareComponent/>");
     },
     1,
     {"Inventory of the controller."},
     false},
    {"FailedInventoryAfterARootNamedElementInsideItsDeviceFails",
     [](Package& p) {
         p.inventory_document = with_before(inventory("0.9.5", false), "<Application",
                                            "<RXVInventory></RXVInventory>");
     },
     1,
     {"Inventory of the controller."},
     false},
    {"InventoryFollowedByASecondCopyIsRead",
     [](Package& p) { p.inventory_document = inventory("0.9.5") + inventory("0.9.5"); },
     0,
     {"Executing update...", "Execution completed successfully."},
     true},
    {"PackageForAnotherServerWithARootNamedElementIsNotApplied",
     [](Package& p) {
         p.package_xml = with_before(for_another_server(kPackageXml), "<SupportedSystems",
                                     "<SoftwareComponent/>");
     },
     5,
     {},
     false},
    {"InventoryOfATagWithTooManyAttributesFails",
     [](Package& p) {
         p.inventory_document = with_many_attributes(inventory("0.9.5"), "RXVInventory");
     },
     1,
     {"The inventory document inv.xml exceeds the reader's limits at line 2, column 1: an "
      "element with more than 256 attributes"},
     false},
    // Whole documents beyond the reader's limits are refused as such.
    {"InventoryWithAnAttributeOf10MiBFails",
     [](Package& p) { p.inventory_document = inventory(std::string(std::size_t{10} << 20, '9')); },
     1,
     {"The inventory document inv.xml exceeds the reader's limits at line 5, column 5: a tag "
      "longer than 8388608 bytes"},
     false},
    {"PackageXmlNestedDeeperThanTheLimitFails",
     [](Package& p) {
         std::string nested;
         for (int i = 0; i < 300; ++i) nested += "<X>";
         for (int i = 0; i < 300; ++i) nested += "</X>";
         p.package_xml = with_before(kPackageXml, "<SupportedOperatingSystems", nested);
     },
     1,
     {"The package's package.xml exceeds the reader's limits at line 7, column 766: elements "
      "nested more than 256 deep"},
     false},
    {"AppliedUpdateWithARootNamedElementInsideItsDeviceIsApplied",
     [](Package& p) {
         p.execution_document = with_before(kDeviceExecution, "<Application", "<RXVExecution/>");
     },
     0,
     {"Executing update...", "Execution completed successfully."},
     true},
    {"ResultFollowedByASecondCopyIsApplied",
     [](Package& p) { p.execution_document = kExecution + kExecution; },
     0,
     {"Executing update...", "Execution completed successfully."},
     true},
    {"ResultFollowedByACommentNeverClosedIsApplied",
     [](Package& p) { p.execution_document = kExecution + "<!-- "; },
     0,
     {"Executing update...", "Execution completed successfully."},
     true},
    {"ResultFollowedByAProcessingInstructionNeverClosedIsApplied",
     [](Package& p) { p.execution_document = kExecution + "<?note "; },
     0,
     {"Executing update...", "Execution completed successfully."},
     true},
    // What the installer did is not known: never "not applied".
    {"NoResultLeavesTheOutcomeUnknown",
     [](Package& p) { p.execution_document = ""; },
     1,
     {"The execution result document update.xml is cut short at line 1, column 1: ",
      kOutcomeUnknown},
     true},
    {"ResultOfATagWithTooManyAttributesLeavesTheOutcomeUnknown",
     [](Package& p) { p.execution_document = with_many_attributes(kExecution, "RXVExecution"); },
     1,
     {"The execution result document update.xml exceeds the reader's limits at line 2, column 1: "
      "an element with more than 256 attributes",
      kOutcomeUnknown},
     true},
    {"ExecutionCutAfterItsTrueStatusLeavesTheOutcomeUnknown",
     [](Package& p) { p.execution_document = up_to(kExecution, "<VXStatus result=\"true\">"); },
     1,
     {"The execution result document update.xml is cut short at line ", kOutcomeUnknown},
     true},
    // Read with the byte replaced, it would report a success.
    {"ExecutionWithAByteNotUtf8LeavesTheOutcomeUnknown",
     [](Package& p) { p.execution_document = with_byte_after(kExecution, "Appl", '\xFF'); },
     1,
     {"The execution result document update.xml is broken at line 3, column 47: "
      "the text is not valid UTF-8",
      kOutcomeUnknown},
     true},
    {"ExecutionCutAfterItsTrueStatusInteractivelyLeavesTheOutcomeUnknown",
     [](Package& p) { p.execution_document = up_to(kExecution, "<VXStatus result=\"true\">"); },
     1,
     {"The execution result document update.xml is cut short at line ", kOutcomeUnknown},
     true,
     {},
     "y\n"},
    {"ExecutionDocumentThenMoreThanTheBoundIsApplied",
     [](Package& p) { p.execution_more = past_the_bound("\\377"); },
     0,
     {"Executing update...", "Execution completed successfully."},
     true},
    {"ExecutionWhoseRootDoesNotEndWithinTheBoundLeavesTheOutcomeUnknown",
     [](Package& p) {
         p.execution_document = before(kExecution, "</RXVExecution>");
         p.execution_more = past_the_bound(" ") + "echo '</RXVExecution>'\n";
     },
     1,
     {"The execution result document update.xml is larger than 16777216 bytes", kOutcomeUnknown},
     true},
    // A folder where the result file should be: it cannot be read.
    {"ResultFileAFolderLeavesTheOutcomeUnknown",
     result_file_a_folder,
     1,
     {"The result document /tmp/", kOutcomeUnknown},
     true},
    {"ResultFileAFolderInteractivelyLeavesTheOutcomeUnknown",
     result_file_a_folder,
     1,
     {"The result document /tmp/", kOutcomeUnknown},
     true,
     {},
     "y\n"},
    {"PackageXmlCutShortFails",
     [](Package& p) { p.package_xml = before(kPackageXml, "<SupportedSystems"); },
     1,
     {"The package's package.xml is cut short at line "},
     false},
    {"PackageXmlCutInsideItsRootStartTagFails",
     [](Package& p) {
         p.package_xml = up_to(kPackageXml, "<SoftwareComponent schemaVersion=\"2.0\" ");
     },
     1,
     {"The package's package.xml is cut short at line 2, column "},
     false},
    {"PieConfigWithTextAfterItsRootSaysSo",
     [](Package& p) { p.pieconfig = kPieConfig + "<more/>\n"; },
     1,
     {"The installer configuration PIEConfig.xml has text after its root element at line ",
      "Inventory collection failed"},
     false},
    {"PieConfigCutShortFails",
     [](Package& p) { p.pieconfig = before(kPieConfig, "</Plugins>"); },
     1,
     {"The installer configuration PIEConfig.xml is cut short at line ",
      "Inventory collection failed"},
     false},
    // A whole configuration, then white space past the bound: refused unread.
    {"PieConfigFollowedByMoreThanTheBoundSaysSo",
     [](Package& p) { p.pieconfig = kPieConfig + std::string(std::size_t{17} << 20, ' '); },
     1,
     {"The installer configuration PIEConfig.xml is larger than 16777216 bytes",
      "Inventory collection failed"},
     false},
    // Only a blank before the redirect: no program to start.
    {"BlankInventoryCommandFails",
     [](Package& p) { p.pieconfig = blank_inventory_command(kPieConfig); },
     1,
     {"Collecting inventory...", kNoProgram},
     false},
    {"BlankInventoryCommandFailsInteractively",
     [](Package& p) { p.pieconfig = blank_inventory_command(kPieConfig); },
     1,
     {kNoProgram},
     false,
     {},
     "y\n"},
    // Refused unread, it switches nothing on; the update goes on.
    {"ChannelConfigurationPastTheBoundIsSaidAndTheUpdateGoesOn",
     [](Package& p) { p.config_xml = config_past_the_bound(); },
     0,
     {"The channel configuration config.xml could not be read: it is larger than 16777216 "
      "bytes; the USB-NIC was not switched on",
      "Collecting inventory...", "Executing update...", "Execution completed successfully."},
     true},
    // Whether the package rolls back is in the descriptor it cannot read.
    {"PackageXmlCutShortFailsTheRollbackCommand",
     [](Package& p) { p.package_xml = before(kPackageXml, "<SupportedSystems"); },
     1,
     {"The package's package.xml is cut short at line "},
     false,
     {"--urb"}},
};

class DamagedRuns : public SandboxFixture<> {
  protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        fs::create_directories(io_ / "record");
    }

    void build(const Package& p, const PackageOptions& options = {}) {
        const fs::path dir = work_ / "package";
        fs::create_directories(dir / "l64");
        fs::create_directories(dir / "payload");
        write_file(dir / "package.xml", utf16le_with_mark(p.package_xml));
        write_file(dir / "PIEConfig.xml", p.pieconfig);
        if (!p.config_xml.empty()) write_file(dir / "config.xml", p.config_xml);
        write_file(dir / "Version.txt", "Quon Cut Controller Firmware\nVersion: 1.0.0 A00\n");
        write_file(dir / "PIEInfo.txt", "Installer: Quon cut installer set 1.0.0\n");
        write_file(dir / "payload/QC_1.0.0.img", kImage);
        write_file(dir / "l64/qcinv.xml", p.inventory_document);
        write_file(dir / "l64/qcupdate.xml", p.execution_document);
        for (const auto& [name, more] :
             {std::pair<std::string, std::string>{"qcinv", p.inventory_more},
              std::pair<std::string, std::string>{"qcupdate", p.execution_more}}) {
            write_file(dir / "l64" / name, printing_installer(name + ".xml", more));
            fs::permissions(dir / "l64" / name, fs::perms::owner_all | fs::perms::group_read |
                                                    fs::perms::group_exec | fs::perms::others_read |
                                                    fs::perms::others_exec);
        }
        PackageOptions with_runner = options;
        with_runner.runner = QUON_RUNNER_EXE;
        make_package(dir, io_ / kPackageFile, with_runner);
        fs::remove_all(dir);
    }

    void start_sandbox() {
        box_ = std::make_unique<Sandbox>(
            io_, Sandbox::Options{.fake_less = true, .platform = Sandbox::Platform::Custom});
        Result r = box_->set_up_simulated_platform({}, "quon_server");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    bool update_ran() {
        const auto calls = read_file(io_ / "record/installers.log");
        return calls && calls->find("qcupdate -update") != std::string::npos;
    }

    RunnerLogs logs() { return read_runner_logs(box_->collect(), kPackageName); }
};

class DamagedDocumentsE2E : public DamagedRuns, public ::testing::WithParamInterface<Row> {};

// Each console text in order, each at the start of a line.
void expect_in_order(const std::string& out, const std::vector<std::string>& texts) {
    std::size_t from = 0;
    for (const auto& text : texts) {
        const auto at = out.find("\n" + text, from == 0 ? 0 : from - 1);
        ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << text << "\n" << out;
        from = at + 1 + text.size();
    }
}

TEST_P(DamagedDocumentsE2E, SaysTheBreakAndFailsItsStep) {
    const Row& row = GetParam();
    Package p;
    row.change(p);
    build(p);
    start_sandbox();
    std::vector<std::string> argv = {kPackage};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Result r = box_->run(argv, {.stdin_text = row.answers});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    expect_in_order("\n" + r.out, row.console);
    EXPECT_EQ(update_ran(), row.updated);
    // Never a verdict about the system, never a success, for a broken document.
    if (row.exit_code == 1) {
        EXPECT_EQ(r.out.find("not compatible"), std::string::npos) << r.out;
        if (!row.updated) {
            EXPECT_EQ(r.out.find("Update Package is valid for this system"), std::string::npos)
                << r.out;
        }
        EXPECT_EQ(r.out.find("Execution completed successfully"), std::string::npos) << r.out;
        // The package log holds the cause the console gave.
        RunnerLogs l = logs();
        ASSERT_TRUE(l.package_log.has_value());
        EXPECT_NE(l.package_log->find(row.console.front()), std::string::npos) << *l.package_log;
        EXPECT_NE(l.package_log->find("Update Package finished.  Exit code = 1\n"),
                  std::string::npos);
        // What nobody knows is never said.
        const bool unknown = row.console.back() == kOutcomeUnknown;
        EXPECT_EQ(l.package_log->find(kOutcomeUnknown) != std::string::npos, unknown)
            << *l.package_log;
        if (unknown) {
            EXPECT_EQ(l.package_log->find("Update was not applied"), std::string::npos)
                << *l.package_log;
            EXPECT_EQ(r.out.find("Update execution failed"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("The update failed to complete"), std::string::npos) << r.out;
        }
    }
}

// ---- A stop while a document is read ---------------------------------------------

// The bytes the process has read so far (read(2) and the like), a count no
// load of the machine changes.
long long bytes_read(Sandbox& box, const std::string& pid) {
    std::istringstream io(box.run({"cat", "/proc/" + pid + "/io"}).out);
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// SIGTERM right before an inventory of 15 MiB is read: the reading looks at
// the stop before its first block (it is said not read, and the run reads
// next to nothing of the file after the signal), and the run ends as a
// stopped run does, before any update.
TEST_F(DamagedRuns, AStopWhileTheInventoryIsReadEndsTheReading) {
    Package p;
    std::string devices;
    const std::string device =
        "  <Device componentID=\"104712\" display=\"Quon Other Controller\" vendorID=\"FFF1\" "
        "deviceID=\"00A2\"><Application componentType=\"FRMW\" version=\"3.1.4\" "
        "display=\"Other\" /></Device>\n";
    while (devices.size() < (std::size_t{15} << 20)) devices += device;
    p.inventory_document = with_before(inventory("0.9.5"), "  <VXStatus", devices);
    build(p);
    start_sandbox();
    const std::string pause = "/tmp/pause";
    ASSERT_EQ(box_->run({"mkdir", "-m", "0700", pause}).exit_code, 0);
    // Held right before the inventory is read, and once the reading is over.
    Process held = box_->start({"env", std::string("LD_PRELOAD=") + QUON_PAUSE_PRELOAD,
                                "QUON_PAUSE_TEXT=temp_xml_data : |inv.xml file",
                                "QUON_PAUSE_DIR=" + pause, kPackage, "-q"},
                               {.timeout = std::chrono::seconds(240)});
    auto reached = [&](const std::string& marker) {
        for (int i = 0; i < 1200; ++i) {
            if (read_file(box_->host_path(pause + "/" + marker))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    long long at_signal = -1, at_end = -1;
    std::string pid;
    if (reached("paused")) {
        pid = box_->run({"sh", "-c", "head -n1 " + pause + "/paused | tr -d '\\n'"}).out;
        at_signal = bytes_read(*box_, pid);
        box_->run({"kill", "-TERM", pid});
        box_->run({"touch", pause + "/resume"});
        if (reached("paused-2")) {
            at_end = bytes_read(*box_, pid);
            box_->run({"touch", pause + "/resume-2"});
        }
    }
    const Result r = held.finish();
    ASSERT_FALSE(pid.empty()) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    expect_in_order("\n" + r.out,
                    {"The inventory document inv.xml was not read: the run is ending"});
    ASSERT_GE(at_signal, 0);
    ASSERT_GE(at_end, 0);
    EXPECT_LT(at_end - at_signal, 1 << 20) << "bytes read after the signal";
    EXPECT_FALSE(update_ran());
    RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    EXPECT_NE(l.support_log->find("main() - Ended by signal 15"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedDocumentsE2E, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// ---- The package file itself damaged ----------------------------------------------

struct FileRow {
    const char* name;
    std::function<void(std::string& bytes)> damage;
    std::vector<std::string> console;  // each printed, in this order
    std::string logged_from;           // the last console line from here is in the package log
    std::vector<std::string> args = {"-q"};
    friend std::ostream& operator<<(std::ostream& os, const FileRow& r) { return os << r.name; }
};

// The end-of-central-directory record (the archive has no comment) counting one
// member fewer than its central directory holds, on its disk and in all.
void undercount(std::string& bytes) {
    const auto end = bytes.size() - 22;
    ASSERT_EQ(bytes.compare(end, 4, "PK\x05\x06"), 0);
    for (const std::size_t at : {end + 8, end + 10}) {
        ASSERT_NE(bytes[at], '\0');
        --bytes[at];
    }
}

const std::string kUnreadable = "The package's archive cannot be read: ";
const std::string kUndercounted = kUnreadable + "invalid Zip archive: the end record counts ";

const FileRow kFileRows[] = {
    {"CutShort",
     [](std::string& bytes) { bytes.resize(bytes.size() - 100); },
     {kUnreadable},
     kUnreadable},
    {"BytesAppended",
     [](std::string& bytes) { bytes += std::string(70000, 'x'); },
     {kUnreadable},
     kUnreadable},
    // Found readable by the space check, it fails only where its image is read.
    {"ImageCorrupted",
     [](std::string& bytes) {
         const auto at = bytes.rfind(kImage);
         ASSERT_NE(at, std::string::npos);
         bytes[at + 3] ^= 0x20;
     },
     {"Extraction of the package into /tmp/"},
     " failed at member payload/QC_1.0.0.img: "},
    // Read by the count alone, the last member would be missing, and the run a success.
    {"EndRecordUndercounts", undercount, {kUndercounted}, kUndercounted},
    {"EndRecordUndercountsExtract",
     undercount,
     {kUndercounted},
     kUndercounted,
     {"--extract", "/tmp/out"}},
    {"EndRecordUndercountsList", undercount, {kUndercounted}, kUndercounted, {"--list"}},
};

class DamagedPackageE2E : public DamagedRuns, public ::testing::WithParamInterface<FileRow> {};

TEST_P(DamagedPackageE2E, SaysTheCauseTheLogHolds) {
    const FileRow& row = GetParam();
    // Stored, so the image's bytes stand in the file as they are.
    build(Package{}, {.method = "stored"});
    auto bytes = read_file(io_ / kPackageFile);
    ASSERT_TRUE(bytes.has_value());
    row.damage(*bytes);
    write_file(io_ / kPackageFile, *bytes);
    fs::permissions(io_ / kPackageFile, fs::perms::owner_all);
    start_sandbox();
    std::vector<std::string> argv = {kPackage};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Result r = box_->run(argv);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    expect_in_order("\n" + r.out, row.console);
    // A package that cannot be read is no shortage of space.
    EXPECT_EQ(r.out.find("Not enough space"), std::string::npos) << r.out;
    EXPECT_FALSE(update_ran());
    EXPECT_EQ(extraction_folders_left(*box_), "");
    EXPECT_FALSE(fs::exists(box_->host_path("/tmp/out")));
    RunnerLogs l = logs();
    ASSERT_TRUE(l.package_log.has_value());
    // The console's cause line is what the package log holds.
    const auto at = r.out.find(row.console.back());
    ASSERT_NE(at, std::string::npos);
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    const auto from = line.find(row.logged_from);
    ASSERT_NE(from, std::string::npos) << line;
    EXPECT_NE(l.package_log->find(line.substr(from) + "\n"), std::string::npos) << line << "\n"
                                                                                << *l.package_log;
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedPackageE2E, ::testing::ValuesIn(kFileRows),
                         [](const ::testing::TestParamInfo<FileRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quon::e2e
