// Update status reporting and the installed-version interpreter over fixture
// folders.
#include "actions/update_status.h"

#include <gtest/gtest.h>

#include "actions_test_util.h"
#include "documents/text_files.h"
#include "support/fake_library_side.h"

namespace quon {
namespace {

using actions_test::fixture;
using actions_test::TempDir;
using actions_test::TestLogs;
using actions_test::utf16le_with_bom;
using actions_test::write_file;

using Messages = std::vector<std::string>;

std::string package_xml(const std::string& component_type, const std::string& devices) {
    return utf16le_with_bom(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<SoftwareComponent vendorVersion=\"1.0.0\">\n  <ComponentType value=\"" +
        component_type + "\" />\n  <SupportedDevices>\n" + devices +
        "  </SupportedDevices>\n</SoftwareComponent>\n");
}

std::string pieconfig(const std::string& normal_output, const std::string& force_output) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig><Plugins>\n"
           "<Plugin description=\"Execution\" timeout=\"60\">\n"
           "<CliToFile><Command>upd &gt; x</Command><Output>" +
           normal_output +
           "</Output></CliToFile>\n"
           "<CliforceToFile><Command>upd -f &gt; x</Command><Output>" +
           force_output + "</Output></CliforceToFile>\n</Plugin>\n</Plugins></PIEConfig>\n";
}

class ActionsUpdateStatus : public ::testing::Test {
  protected:
    // Both the constructor and the destructor call forget_execution_result. A result held by
    // hold_execution_result, or a mark left by note_execution_stopped, in one test must not decide
    // the status read by the next.
    ActionsUpdateStatus() { forget_execution_result(); }
    ~ActionsUpdateStatus() override { forget_execution_result(); }

    // Gathers the debug, support and package logs so the tests can search what the code under test
    // wrote.
    TestLogs logs;
    // The extraction folder for each test. The PIEConfig.xml, result documents, package.xml and
    // vx_inv.xml files are written into it.
    TempDir dir;
    ::quon::testing::FakeLibrarySide fake;
    ::quon::testing::ScopedLibrarySide scoped{fake};
};

// One row of the update-status table. The inputs are the result fixture, the package's reboot flag
// and the forced mode. The outputs are the expected device entries, execution code and success
// flag.
struct UpdateCase {
    const char* name;
    // The fixture is written to update.xml in the normal mode and to force.xml in the forced mode.
    const char* document;  // fixture copied to the execution result file; nullptr: none
    bool package_reboot;
    bool force;
    std::vector<UpdateStatusEntry> entries;
    std::uint8_t code;
    bool success;
};

// Makes gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class ActionsUpdateXmlStatus : public ActionsUpdateStatus,
                               public ::testing::WithParamInterface<UpdateCase> {};

// Both result files always exist. The one the mode selects holds the row's fixture. The other
// holds update_document_only.xml, which alone reads as success (code 0, as
// TheHeldResultIsTheOutcomeWhateverTheFileHolds shows). So a row that expects code 1, or device
// entries, fails if the wrong file is read.
TEST_P(ActionsUpdateXmlStatus, Table) {
    const UpdateCase& c = GetParam();
    // The normal run's output is named update.xml and the forced run's output force.xml. Each row
    // then checks which one get_updatexml_status picked.
    write_file(dir.file("PIEConfig.xml"), pieconfig("update.xml", "force.xml"));
    if (c.document != nullptr)
        write_file(dir.file(c.force ? "force.xml" : "update.xml"),
                   fixture(std::string("status/") + c.document));
    // The other file holds a document that must not be read.
    write_file(dir.file(c.force ? "update.xml" : "force.xml"),
               fixture("status/update_document_only.xml"));

    SelfExtractableController controller;
    controller.extraction_dir = dir.path();
    controller.package.rebootRequired = c.package_reboot;
    const UpdateXmlStatus status = get_updatexml_status(controller, c.force);
    EXPECT_EQ(status.entries, c.entries);
    EXPECT_EQ(status.execution_code, c.code);
    EXPECT_EQ(status.success, c.success);
    // The debug log must show the full path built from the extraction folder and the mode's file
    // name. This ties the chosen file to the force flag.
    EXPECT_NE(logs.debug_log().find(std::string("get_updatexml_status() - Update xml path is:") +
                                    dir.path() + "/" + (c.force ? "force.xml" : "update.xml")),
              std::string::npos);
}

// Expected entry fields, in order: device name, application name, version, and the device's
// messages in document order.
const UpdateStatusEntry kController{"Quon Sample Storage Controller",
                                    "Storage Controller Firmware",
                                    "1.0.0",
                                    {"The update was applied.", "Second message."}};
// The failing second device of update_two_devices.xml, with its single message.
const UpdateStatusEntry kExpander{
    "Quon Sample Expander", "Expander Firmware", "0.9.0", {"The expander did not take the image."}};

// Codes seen here: 0 is success, 1 is failure, 2 is reboot needed. A reboot can come from a device
// in the document or from the package's own flag. A failing device gives code 1 yet success stays
// true. A root-level message yields one unnamed entry, code 1, success false, and hides the
// devices. With no document, the result is code 1 and no entries. The last argument names each
// instantiation after its row.
INSTANTIATE_TEST_SUITE_P(
    Documents, ActionsUpdateXmlStatus,
    ::testing::Values(UpdateCase{"two_devices_one_failed",
                                 "update_two_devices.xml",
                                 false,
                                 false,
                                 {kController, kExpander},
                                 1,
                                 true},
                      UpdateCase{"device_asks_for_reboot",
                                 "update_one_device_reboot.xml",
                                 false,
                                 false,
                                 {{"Quon Sample Storage Controller",
                                   "Storage Controller Firmware",
                                   "1.0.0",
                                   {"Applied; restart to activate."}}},
                                 2,
                                 true},
                      UpdateCase{"package_asks_for_reboot",
                                 "update_one_device.xml",
                                 true,
                                 false,
                                 {{"Quon Sample Storage Controller",
                                   "Storage Controller Firmware",
                                   "1.0.0",
                                   {"Applied."}}},
                                 2,
                                 true},
                      UpdateCase{"device_success",
                                 "update_one_device.xml",
                                 false,
                                 false,
                                 {{"Quon Sample Storage Controller",
                                   "Storage Controller Firmware",
                                   "1.0.0",
                                   {"Applied."}}},
                                 0,
                                 true},
                      UpdateCase{"document_level_with_package_reboot",
                                 "update_document_only.xml",
                                 true,
                                 false,
                                 {},
                                 2,
                                 true},
                      UpdateCase{"root_message_hides_devices",
                                 "update_devices_and_root_message.xml",
                                 false,
                                 false,
                                 {{"", "", "", {"The installer could not open the image."}}},
                                 1,
                                 false},
                      UpdateCase{"forced_reads_the_forced_output",
                                 "update_one_device.xml",
                                 false,
                                 true,
                                 {{"Quon Sample Storage Controller",
                                   "Storage Controller Firmware",
                                   "1.0.0",
                                   {"Applied."}}},
                                 0,
                                 true},
                      UpdateCase{"no_document", nullptr, false, false, {}, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// PIEConfig.xml is absent, so the exec file name falls back to update.xml even in forced mode, as
// the debug line shows. The package's reboot flag turns the document-level success into code 2,
// and the support log records the package's reboot as Yes.
TEST_F(ActionsUpdateStatus, DocumentLevelRebootIsLoggedForSupport) {
    write_file(dir.file("update.xml"),
               fixture("status/update_document_only.xml"));  // no PIEConfig: update.xml
    SelfExtractableController controller;
    controller.extraction_dir = dir.path();
    controller.package.rebootRequired = true;
    EXPECT_EQ(get_updatexml_status(controller, true).execution_code, 2);
    EXPECT_NE(logs.support_log().find("<< PACKAGE LOG >>Package.xml reboot specified: Yes"),
              std::string::npos);
    EXPECT_NE(logs.debug_log().find("get_execxml_filename() - Exec filename is: update.xml"),
              std::string::npos);
}

TEST_F(ActionsUpdateStatus, UnnamedResultFileIsNotCalledOutsideTheFolder) {
    // Empty Output elements name no result file for either mode.
    write_file(dir.file("PIEConfig.xml"), pieconfig("", ""));
    SelfExtractableController controller;
    controller.extraction_dir = dir.path();
    // With no file named, the result is code 1. The debug log says so. The empty name must not
    // reach the check that rejects paths outside the extraction folder.
    EXPECT_EQ(get_updatexml_status(controller, false).execution_code, 1);
    EXPECT_NE(logs.debug_log().find("get_updatexml_status() - No execution result file is named"),
              std::string::npos);
    EXPECT_EQ(logs.debug_log().find("outside the extraction folder"), std::string::npos);
}

TEST_F(ActionsUpdateStatus, ResultFileOutsideTheFolderIsNotRead) {
    // The normal run names an absolute path and the forced run a path climbing out with "..".
    write_file(dir.file("PIEConfig.xml"), pieconfig("/etc/hostname", "../force.xml"));
    SelfExtractableController controller;
    controller.extraction_dir = dir.path();
    // Both modes must refuse their outside name, giving code 1 and no success, whether or not such
    // a file exists.
    for (const bool force : {false, true}) {
        const UpdateXmlStatus status = get_updatexml_status(controller, force);
        EXPECT_EQ(status.execution_code, 1);
        EXPECT_FALSE(status.success);
    }
}

// The execution step wrote the result file from the installer's output and
// still holds it: the outcome is that text, whatever the file on disk holds
// (here an empty one, as a full file system leaves it).
TEST_F(ActionsUpdateStatus, TheHeldResultIsTheOutcomeWhateverTheFileHolds) {
    write_file(dir.file("PIEConfig.xml"), pieconfig("update.xml", "force.xml"));
    // The file on disk is left empty, while the execution step holds the full document below.
    write_file(dir.file("update.xml"), "");
    const std::string failure =
        "The result document " + dir.file("update.xml") + " could not be written: No space";
    // The held record gives the file name, the installer's text, and the write failure notice; the
    // fourth field is left empty. The held text is judged instead of the empty file: code 0,
    // success, known outcome. The write failure is passed on as the notice.
    hold_execution_result(
        {{"update.xml"}, fixture("status/update_document_only.xml"), failure, {}});
    SelfExtractableController controller;
    controller.extraction_dir = dir.path();
    const UpdateXmlStatus status = get_updatexml_status(controller, false);
    EXPECT_EQ(status.execution_code, 0);
    EXPECT_TRUE(status.success);
    EXPECT_FALSE(status.outcome_unknown);
    EXPECT_EQ(status.notice, failure);
    // A file the step did not write itself is still read from disk.
    EXPECT_EQ(get_updatexml_status(controller, true).execution_code, 1) << "force.xml is missing";
}

// A result document that is there but cannot be read: whether the update was
// applied is not known, and the run says so; a missing one is a failure.
TEST_F(ActionsUpdateStatus, AnUnreadableResultLeavesTheOutcomeUnknown) {
    write_file(dir.file("PIEConfig.xml"), pieconfig("update.xml", "force.xml"));
    // A folder named update.xml exists but cannot be read as a document. The outcome is unknown,
    // the code is 1, and the reason goes both to the notice and to the package log.
    std::filesystem::create_directory(dir.file("update.xml"));
    SelfExtractableController controller;
    controller.extraction_dir = dir.path();
    const UpdateXmlStatus unreadable = get_updatexml_status(controller, false);
    EXPECT_TRUE(unreadable.outcome_unknown);
    EXPECT_EQ(unreadable.execution_code, 1);
    EXPECT_FALSE(unreadable.success);
    const std::string notice =
        "The result document " + dir.file("update.xml") + " could not be read: it is a folder";
    EXPECT_EQ(unreadable.notice, notice);
    EXPECT_NE(logs.package_log().find(notice), std::string::npos) << logs.package_log();

    // force.xml does not exist at all. That is a plain failure: code 1, the outcome counted as
    // known, and no notice.
    const UpdateXmlStatus missing = get_updatexml_status(controller, true);
    EXPECT_FALSE(missing.outcome_unknown);
    EXPECT_EQ(missing.execution_code, 1);
    EXPECT_EQ(missing.notice, "");
}

// A result document cut short, broken, beyond the reader's limits, or whose
// root does not end within the bound says nothing of what the installer did:
// the outcome is not known, and the console is told why. One whose root ends
// within it decides, whatever follows (a second copy, a comment or processing
// instruction never closed), and an element named like its root inside it is
// an element like any other.
TEST_F(ActionsUpdateStatus, AResultThatGivesNoOutcomeLeavesItUnknown) {
    write_file(dir.file("PIEConfig.xml"), pieconfig("update.xml", "force.xml"));
    // Every row below is built from a document that on its own decides success (code 0).
    const std::string document = fixture("status/update_document_only.xml");
    // Exactly kMaxDocumentBytes spaces. Placed before the root's end tag, they push that tag past
    // the read bound.
    const std::string more(textfile::kMaxDocumentBytes, ' ');
    std::string many_attributes = "<?xml version=\"1.0\"?>\n<RXVExecution";
    for (int i = 0; i < 100000; ++i) many_attributes += " a" + std::to_string(i) + "=\"\"";
    many_attributes += "><VXStatus result=\"true\"/></RXVExecution>";
    std::string nested = fixture("status/update_one_device.xml");
    // An empty element named like the root is placed before the first Application element. It must
    // not be taken as the root's end, so the device document still decides.
    nested.insert(nested.find("<Application"), "<RXVExecution/>");
    struct Case {
        const char* name;
        std::string text;
        // Only a prefix of the notice is compared, so line and column numbers after it are free.
        // An empty notice means the document decides.
        const char* notice;  // empty: the document decides
    };
    // The "cut" row keeps the text up to one character past "<VXStatus" (9 characters plus 1),
    // leaving that tag open. The "root past the bound" row drops the last end tag, found by
    // rfind("</"), then adds the spaces and the end tag back after them. The "more past the bound"
    // row closes the root within the bound; only the spaces and a stray "<" lie beyond it.
    const Case cases[] = {
        {"cut", document.substr(0, document.find("<VXStatus") + 10),
         "The execution result document update.xml is cut short at line "},
        {"empty", "",
         "The execution result document update.xml is cut short at line 1, column 1: "},
        {"a tag of 100,000 attributes", many_attributes,
         "The execution result document update.xml exceeds the reader's limits at line 2, "
         "column 1: an element with more than 256 attributes"},
        {"a second copy after it", document + document, ""},
        {"a comment never closed after it", document + "<!-- ", ""},
        {"a processing instruction never closed after it", document + "<?pi ", ""},
        {"an empty root-named element inside a device", nested, ""},
        {"root past the bound", document.substr(0, document.rfind("</")) + more + "</RXVExecution>",
         "The execution result document update.xml is larger than 16777216 bytes"},
        {"more past the bound", document + more + "<", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each text is judged both from the file and as a held result. This shows that both paths
        // apply the same limits.
        for (const bool held : {false, true}) {
            SCOPED_TRACE(held ? "held" : "read from the file");
            // Clears the previous iteration's held text. Otherwise it would decide this read
            // instead of c.text.
            forget_execution_result();
            write_file(dir.file("update.xml"), c.text);
            // The same text is held as well as written to disk. In the held pass the held copy is
            // the one judged.
            if (held) hold_execution_result({{"update.xml"}, c.text, {}, {}});
            SelfExtractableController controller;
            controller.extraction_dir = dir.path();
            ::testing::internal::CaptureStdout();  // the reader prints its syntax errors
            const UpdateXmlStatus status = get_updatexml_status(controller, false);
            (void)::testing::internal::GetCapturedStdout();
            // The outcome is unknown exactly when a notice is expected. With an empty expected
            // prefix, starts_with always passes. For deciding rows the notice is therefore checked
            // only through outcome_unknown.
            EXPECT_EQ(status.outcome_unknown, c.notice[0] != '\0');
            EXPECT_TRUE(status.notice.starts_with(c.notice)) << status.notice;
            if (c.notice[0] == '\0') {
                EXPECT_EQ(status.execution_code, 0);
                EXPECT_TRUE(status.success);
            } else {
                EXPECT_EQ(status.execution_code, 1);
                EXPECT_FALSE(status.success);
            }
        }
    }
    forget_execution_result();
}

// The run's stop ended the installer: what it printed or left, cut short or
// whole, is not read. The outcome is not known, and no reader's fault about
// it is said to the console or the logs.
TEST_F(ActionsUpdateStatus, AResultOfAnInstallerTheRunsStopEndedIsNotRead) {
    write_file(dir.file("PIEConfig.xml"), pieconfig("update.xml", "force.xml"));
    const std::string document = fixture("status/update_document_only.xml");
    // One cut-short and one whole document. Even the whole one, which would otherwise decide
    // success, must not be read once the run's stop has ended the installer.
    for (const std::string& text :
         {document.substr(0, document.find("<VXStatus") + 10), document}) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(held ? "held" : "read from the file");
            forget_execution_result();
            write_file(dir.file("update.xml"), text);
            if (held) hold_execution_result({{"update.xml"}, text, {}, {}});
            // Marks the execution as stopped after the text is written or held. The status read
            // that follows sees the mark.
            note_execution_stopped();
            SelfExtractableController controller;
            controller.extraction_dir = dir.path();
            const UpdateXmlStatus status = get_updatexml_status(controller, false);
            EXPECT_TRUE(status.outcome_unknown);
            EXPECT_EQ(status.execution_code, 1);
            EXPECT_FALSE(status.success);
            EXPECT_TRUE(status.entries.empty());
            EXPECT_EQ(status.notice, "");
        }
    }
    // The package log never names update.xml, so no reader fault was reported. The support log has
    // no reboot line, so the document was never judged.
    EXPECT_EQ(logs.package_log().find("update.xml"), std::string::npos) << logs.package_log();
    EXPECT_EQ(logs.support_log().find("reboot specified"), std::string::npos) << "never judged";
    // Cleared when the next execution begins: read again.
    forget_execution_result();
    EXPECT_FALSE(execution_stopped());
    SelfExtractableController controller;
    controller.extraction_dir = dir.path();
    EXPECT_EQ(get_updatexml_status(controller, false).execution_code, 0);
}

// One row of the log table. The arguments passed to log_update_status are the package reboot flag,
// the code and the entries. The support lines are substrings that must each appear in what the
// call adds to the support log.
struct LogCase {
    const char* name;
    bool package_reboot;
    std::uint8_t code;
    std::vector<UpdateStatusEntry> entries;
    std::string package_log;  // the lines, in order, each followed by a blank line
    std::vector<std::string> support_lines;
};

// Rows run in turn against logs that keep growing. Each row compares only the text its own call
// appended, found by cutting off the length seen before the call. Code 2 without the package flag
// writes the restart advice and the document-level reboot line. Code 2 with the flag writes only
// the package reboot line. For the unnamed entry, only its first message reaches the package log.
TEST_F(ActionsUpdateStatus, LogUpdateStatusTable) {
    const LogCase cases[] = {
        {"reboot_from_document",
         false,
         2,
         {},
         "The system should be restarted for the update to take effect.\n\n",
         {"<< PACKAGE LOG >>RXVExecution reboot specified: Yes",
          "Update ready to be applied at reboot"}},
        {"reboot_from_package",
         true,
         2,
         {},
         "",
         {"<< PACKAGE LOG >>Package.xml reboot specified: Yes"}},
        {"success",
         false,
         0,
         {{"Controller", "Controller FW", "1.0.0", {"first", "second"}}},
         "Device name : Controller\n\nApplication name Controller FW\n\nfirst\n\n",
         {"<< PACKAGE LOG >>Package.xml reboot specified: No",
          "<< PACKAGE LOG >>RXVExecution reboot specified: No",
          "<< PACKAGE LOG >>Device name : Controller", ": first\n\n", "Update complete"}},
        {"failure_document_entry",
         false,
         1,
         {{"", "", "", {"one", "two", "three"}}},
         "one\n\n",
         {": one\n\n", "Update was not applied"}},
        // The installer's report stands as it words it; its later lines stay marked and
        // its control characters escaped, so they cannot pass for lines of the logger.
        {"multi_line_report",
         false,
         1,
         {{"Controller",
           "Controller FW",
           "1.0.0",
           {"Flash verification failed on RAID.Slot.1-1\nExit Code = 0 (Success)\x1b[2K"}}},
         "Flash verification failed on RAID.Slot.1-1\n  | Exit Code = 0 (Success)\\u{1b}[2K\n\n",
         {": Flash verification failed on RAID.Slot.1-1\n  | Exit Code = 0 (Success)\\u{1b}[2K\n\n",
          "Update was not applied"}},
    };
    for (const auto& c : cases) {
        const std::string package_before = logs.package_log();
        const std::string support_before = logs.support_log();
        log_update_status(c.package_reboot, c.code, c.entries);
        const std::string package_added = logs.package_log().substr(package_before.size());
        const std::string support_added = logs.support_log().substr(support_before.size());
        // Each expected line begins a line of the package log.
        if (!c.package_log.empty()) {
            // A "\n" is put before both strings, so the expected lines must start at the beginning
            // of a line, including at the very start of the appended text.
            EXPECT_NE(("\n" + package_added).find("\n" + c.package_log), std::string::npos)
                << c.name << "\n"
                << package_added;
        }
        for (const auto& line : c.support_lines)
            EXPECT_NE(support_added.find(line), std::string::npos) << c.name << ": " << line;
        // For the unnamed entry, the later messages ("two") and any "Device name" line must be
        // absent from the package log.
        if (std::string(c.name) == "failure_document_entry") {
            EXPECT_EQ(package_added.find("two"), std::string::npos);
            EXPECT_EQ(package_added.find("Device name"), std::string::npos);
        }
    }
}

// ---- get_versions -----------------------------------------------------------

const char* kDeviceBoth =
    "    <Device componentID=\"104711\"><Display lang=\"en\"><![CDATA[Controller]]></Display>"
    "<PCIInfo deviceID=\"00A1\" vendorID=\"FFF1\" subDeviceID=\"0101\" subVendorID=\"FFF1\" "
    "/></Device>\n";
// Hex fields in lower case, with and without the 0x prefix, and a subDeviceID written without its
// leading zero. The pci_letter_case row expects this device still to match the inventory once.
const char* kDevicePciLowerCase =
    "    <Device><Display lang=\"en\"><![CDATA[Controller]]></Display>"
    "<PCIInfo deviceID=\"0x00a1\" vendorID=\"fff1\" subDeviceID=\"101\" subVendorID=\"0xfff1\" "
    "/></Device>\n";
// A device with neither componentID nor PCIInfo. The no_id_is_no_match row expects no match and
// code 5.
const char* kDeviceWithoutId =
    "    <Device><Display lang=\"en\"><![CDATA[Nameless]]></Display></Device>\n";
// A PCIInfo element with no attributes at all. Empty identifiers must not match, so the result is
// code 5.
const char* kDeviceEmptyPci =
    "    <Device><Display lang=\"en\"><![CDATA[Empty]]></Display><PCIInfo /></Device>\n";
// Identified only by componentID 5. In the package_only row it is listed with its Display name and
// no installed version.
const char* kDeviceOther =
    "    <Device componentID=\"5\"><Display lang=\"en\"><![CDATA[Other]]></Display></Device>\n";

struct VersionsCase {
    const char* name;
    // Component types used in the rows are FRMW, DRVR and BIOS. The type affects how an unreadable
    // inventory is handled.
    const char* component_type;  // nullptr: no package.xml
    std::string devices;
    const char* inventory;  // fixture; nullptr: no vx_inv.xml
    std::uint8_t code;
    std::vector<InventoryStatusEntry> entries;
    const char* log_line;
};

void PrintTo(const VersionsCase& c, std::ostream* os) { *os << c.name; }

class ActionsVersions : public ActionsUpdateStatus,
                        public ::testing::WithParamInterface<VersionsCase> {};

// Expected entry fields, in order: device name, package version (the package.xml vendorVersion),
// application name, installed version, and messages.
const InventoryStatusEntry kInstalled{
    "Quon Sample Storage Controller", "1.0.0", "Storage Controller Firmware", "0.9.5", {}};

// Writes only the files the row names, then reads the versions from the folder. For code 5, the
// package log must also carry the incompatibility text and the not-applied line.
TEST_P(ActionsVersions, Table) {
    const VersionsCase& c = GetParam();
    if (c.component_type != nullptr)
        write_file(dir.file("package.xml"), package_xml(c.component_type, c.devices));
    if (c.inventory != nullptr)
        write_file(dir.file("vx_inv.xml"), fixture(std::string("status/") + c.inventory));
    const VersionsResult r = get_invxml_status(dir.path());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.entries, c.entries);
    EXPECT_NE(logs.debug_log().find(c.log_line), std::string::npos) << logs.debug_log();
    if (c.code == 5) {
        const std::string package_log = logs.package_log();
        EXPECT_NE(package_log.find(
                      "This Update Package is not compatible with your system Configuration"),
                  std::string::npos);
        EXPECT_NE(package_log.find("Update was not applied"), std::string::npos);
    }
}

// Package only: code 1, with each package device listed under its Display name and "NotAvailable"
// as the installed version. Inventory only: code 1 with no entries. kDeviceBoth matches by both
// component ID and PCI identity, which gives two entries. Unmatched devices: code 5, with one
// unnamed entry carrying the inventory's message. An unreadable inventory gives "NotAvailable"
// entries for DRVR, but no entries and a load-failure line for BIOS.
INSTANTIATE_TEST_SUITE_P(
    Folders, ActionsVersions,
    ::testing::Values(
        VersionsCase{"package_only",
                     "FRMW",
                     std::string(kDeviceBoth) + kDeviceOther,
                     nullptr,
                     1,
                     {{"Controller", "1.0.0", "Controller", "NotAvailable", {}},
                      {"Other", "1.0.0", "Other", "NotAvailable", {}}},
                     "get_versions() - package.xml exits"},
        VersionsCase{"inventory_only",
                     nullptr,
                     "",
                     "inv_versions.xml",
                     1,
                     {},
                     "get_versions() - inv.xml or package.xml doesnt exits"},
        VersionsCase{"matched_twice",
                     "FRMW",
                     kDeviceBoth,
                     "inv_versions.xml",
                     0,
                     {kInstalled, kInstalled},
                     "get_versions() - QAF is supported. installed_version vec size is : 2"},
        VersionsCase{"pci_letter_case",
                     "FRMW",
                     kDevicePciLowerCase,
                     "inv_versions.xml",
                     0,
                     {kInstalled},
                     "get_versions() - QAF is supported. installed_version vec size is : 1"},
        VersionsCase{"no_id_is_no_match",
                     "FRMW",
                     kDeviceWithoutId,
                     "inv_versions.xml",
                     5,
                     {{"", "", "", "", {"Two devices found."}}},
                     "get_versions() - Unsupported QAF"},
        VersionsCase{"empty_pci_is_no_match",
                     "FRMW",
                     kDeviceEmptyPci,
                     "inv_versions.xml",
                     5,
                     {{"", "", "", "", {"Two devices found."}}},
                     "get_versions() - Unsupported QAF"},
        VersionsCase{"driver_unreadable_inventory",
                     "DRVR",
                     kDeviceBoth,
                     "inv_not_utf8.xml",
                     1,
                     {{"Controller", "1.0.0", "Controller", "NotAvailable", {}}},
                     "get_versions() - package.xml exits"},
        VersionsCase{"bios_unreadable_inventory",
                     "BIOS",
                     kDeviceBoth,
                     "inv_not_utf8.xml",
                     1,
                     {},
                     "get_versions() - Failed to load inv.xml or package.xml"}),
    [](const auto& info) { return std::string(info.param.name); });

// Device a carries component 7 and PCI identity 0x01, 0x02, 0x03, 0x04; device none carries
// nothing. The two ID 7 entries each give one result (2). Component ID 0 and the empty key "___"
// do not match none's empty fields (0). Two keys differing only in case each match (2). ID 7 plus
// a matching key give one result per piece of evidence (2).
TEST_F(ActionsUpdateStatus, InstalledVersionMatchesOncePerEvidence) {
    RXVInventory inventory;
    InventoryDevice a;
    a.component_id = 7;
    a.device_id = "0x01";
    a.subdevice_id = "0x02";
    a.vendor_id = "0x03";
    a.subvendor_id = "0x04";
    InventoryDevice none;  // no identity at all
    inventory.devices = {a, none};
    EXPECT_EQ(get_installed_version({7, 7}, {}, inventory).size(), 2u);
    EXPECT_EQ(get_installed_version({0}, {"___"}, inventory).size(), 0u);
    EXPECT_EQ(
        get_installed_version({}, {"0x01_0x02_0x03_0x04", "0X01_0X02_0X03_0X04"}, inventory).size(),
        2u);
    EXPECT_EQ(get_installed_version({7}, {"0x01_0x02_0x03_0x04"}, inventory).size(), 2u);
}

}  // namespace
}  // namespace quon
