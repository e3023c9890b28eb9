// Package validation over fixture folders: verdict codes, console texts and
// validation.xml against golden files.
#include "actions/validation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "actions_test_util.h"
#include "core/logger.h"
#include "support/fake_library_side.h"

namespace quon {
namespace {

using actions_test::fixture;
using actions_test::read_file;
using actions_test::TempDir;
using actions_test::TestLogs;
using actions_test::utf16le_with_bom;
using actions_test::write_file;
using actions_test::xmllint_ok;

// Replaces every @KEY@ marker with its value. The map is walked in key order.
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        const std::string marker = "@" + key + "@";
        for (auto pos = text.find(marker); pos != std::string::npos;
             pos = text.find(marker, pos + value.size()))
            text.replace(pos, marker.size(), value);
    }
    return text;
}

// The defaults describe a supported system and OS, with installed versions older than package
// 1.0.0, no dependencies and no FQDD filter. NewerPackage shows they validate with code 0.
struct FolderSetup {
    std::string package_version = "1.0.0";
    std::string dependencies;
    std::string controller_version = "0.9.5";
    std::string expander_version = "0.9.0";
    std::string os_vendor = "Debian";
    std::string system_id = "0x0A1B";
    std::string product = "QS-10";
    std::vector<std::string> fqdds;
};

// Two soft entries for component 300: one needs 3.0 and one needs 2.0. The installed 2.1 meets
// only the second. The unmet entry comes first.
const char* kSoftUnmetFirst =
    "      <SoftDependency componentType=\"DRVR\" componentID=\"300\" version=\"3.0\" "
    "path=\"drivers/qsd-3.0.BIN\" />\n"
    "      <SoftDependency componentType=\"DRVR\" componentID=\"300\" version=\"2.0\" "
    "path=\"drivers/qsd-2.0.BIN\" />";
// The same soft pair, with the unmet 3.0 entry last.
const char* kSoftUnmetLast =
    "      <SoftDependency componentType=\"DRVR\" componentID=\"300\" version=\"2.0\" "
    "path=\"drivers/qsd-2.0.BIN\" />\n"
    "      <SoftDependency componentType=\"DRVR\" componentID=\"300\" version=\"3.0\" "
    "path=\"drivers/qsd-3.0.BIN\" />";
// Hard counterparts of the soft pair, with the unmet 3.0 entry first.
const char* kHardUnmetFirst =
    "      <Dependency componentType=\"DRVR\" componentID=\"300\" version=\"3.0\" "
    "path=\"drivers/qsd-3.0.BIN\" />\n"
    "      <Dependency componentType=\"DRVR\" componentID=\"300\" version=\"2.0\" "
    "path=\"drivers/qsd-2.0.BIN\" />";
// Hard counterparts, with the unmet 3.0 entry last.
const char* kHardUnmetLast =
    "      <Dependency componentType=\"DRVR\" componentID=\"300\" version=\"2.0\" "
    "path=\"drivers/qsd-2.0.BIN\" />\n"
    "      <Dependency componentType=\"DRVR\" componentID=\"300\" version=\"3.0\" "
    "path=\"drivers/qsd-3.0.BIN\" />";
// Soft 2.1 and hard 1.0, both met by the installed 2.1.
const char* kAllMet =
    "      <SoftDependency componentType=\"DRVR\" componentID=\"300\" version=\"2.1\" "
    "path=\"drivers/qsd.BIN\" />\n"
    "      <Dependency componentType=\"DRVR\" componentID=\"300\" version=\"1.0\" "
    "path=\"drivers/qsd.BIN\" />";

const std::string kController = "Storage Controller Firmware";
const std::string kExpander = "Expander Firmware";

// Console text for one device when the package is newer. Each line ends in a space before its
// newline, unlike the equal-version text in EqualPackage.
std::string newer_text(const std::string& app, const std::string& installed) {
    return " The version of this Update Package is newer than the currently installed version. \n"
           "   Software application name: " +
           app + " \n   Package version: 1.0.0 \n   Installed version: " + installed;
}

class ActionsValidation : public ::testing::Test {
  protected:
    // Moves into the temporary folder, because run() writes relative file names and validation.xml
    // is read from dir.
    void SetUp() override { ASSERT_EQ(::chdir(dir.path().c_str()), 0); }

    // Builds package.xml (UTF-16LE with BOM), vx_inv.xml and smbios_inv.xml from fixtures with the
    // setup's values filled in. It then sets the FQDD filter and validates with the shared
    // context.
    ValidationResult run(const FolderSetup& s) {
        write_file("package.xml",
                   utf16le_with_bom(substitute(fixture("validation/package.utf8.xml"),
                                               {{"PACKAGE_VERSION", s.package_version},
                                                {"DEPENDENCIES", s.dependencies}})));
        write_file("vx_inv.xml", substitute(fixture("validation/vx_inv.xml"),
                                            {{"CONTROLLER_VERSION", s.controller_version},
                                             {"EXPANDER_VERSION", s.expander_version},
                                             {"OS_VENDOR", s.os_vendor}}));
        write_file("smbios_inv.xml",
                   substitute(fixture("validation/smbios_inv.xml"),
                              {{"SYSTEM_ID", s.system_id}, {"PRODUCT", s.product}}));
        context.selective_update_fqdds = s.fqdds;
        return validate_package(context);
    }

    // Compares validation.xml byte for byte with the golden file and checks that xmllint accepts
    // it.
    void expect_document(const std::string& golden) {
        EXPECT_EQ(read_file(dir.file("validation.xml")), fixture("validation/" + golden)) << golden;
        EXPECT_TRUE(xmllint_ok(dir.file("validation.xml")));
        // Validation copies the document into the support log, its lines after
        // the first marked as continuation lines.
        EXPECT_NE(logs.support_log().find("<< PACKAGE LOG >>" +
                                          log_text(read_file(dir.file("validation.xml")))),
                  std::string::npos);
    }

    TestLogs logs;
    TempDir dir;
    ::quon::testing::FakeLibrarySide fake;
    ::quon::testing::ScopedLibrarySide scoped{fake};
    // The "en" here becomes the lang attribute of RXVValidation. Validation also leaves its
    // verdicts in context.validation, which the tests inspect.
    InvokerContext context{"en"};
};

// Both the system ID and the product differ from the supported ones. The result is code 5, a text
// naming this system and the supported ones, and exactly one SMBIOS inventory generation.
TEST_F(ActionsValidation, SystemMismatch) {
    FolderSetup s;
    s.system_id = "0x0B00";
    s.product = "QS-60";
    const ValidationResult r = run(s);
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.text,
              "This Update Package is not compatible with your system.\n\nYour system: QS-60\n\n"
              "System(s) supported by this package: QuonServer QS-10 QS-20 ");
    EXPECT_FALSE(context.validation.system_valid);
    expect_document("system_mismatch.golden.xml");
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("System Validation Failed"), std::string::npos);
    EXPECT_NE(log.find("Validation error "), std::string::npos);
    EXPECT_EQ(fake.count("generate_smbios_inventory"), 1u);
}

// The SMBIOS document could not be written: no verdict on a server whose
// identity is unknown (never "not compatible"); the failure, said.
TEST_F(ActionsValidation, AnSmbiosDocumentThatCouldNotBeWrittenEndsIt) {
    // The fake's writer returns 0 and reports the given failure. Validation must then end with
    // code 1 and that text, and write it to the package log.
    fake.smbios_writer = []() { return 0u; };
    fake.smbios_failure =
        "The SMBIOS inventory document /x/smbios_inv.xml could not be written: No space left on "
        "device";
    FolderSetup s;
    // A system ID that would mismatch. If the system check ran, it would give code 5, not 1.
    s.system_id = "0x0B00";  // would not match: the verdict must not come from it
    const ValidationResult r = run(s);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.text, fake.smbios_failure);
    EXPECT_NE(logs.package_log().find(fake.smbios_failure + "\n"), std::string::npos);
    EXPECT_EQ(logs.debug_log().find("System Validation Failed"), std::string::npos);
}

TEST_F(ActionsValidation, SystemIdKeepsItsPrefixOnlyOnTheSmbiosSide) {
    FolderSetup s;
    // The test's SMBIOS system ID drops the 0x prefix and still validates with code 0.
    s.system_id = "0A1B";  // without prefix: still the same system
    EXPECT_EQ(run(s).code, 0);
}

// The system matches but the OS vendor does not. The result is code 5 with system_valid still
// true.
TEST_F(ActionsValidation, OperatingSystemMismatch) {
    FolderSetup s;
    s.os_vendor = "Ubuntu";
    const ValidationResult r = run(s);
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.text, "This Update Package cannot be executed under the current operating system.");
    EXPECT_TRUE(context.validation.system_valid);
    EXPECT_FALSE(context.validation.os_valid);
    expect_document("os_mismatch.golden.xml");
    EXPECT_NE(logs.debug_log().find("os Validation Failed"), std::string::npos);
}

// get_device_updates lists the controller first, with the package version as new and the inventory
// version as previous.
TEST_F(ActionsValidation, NewerPackage) {
    const ValidationResult r = run(FolderSetup{});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, newer_text(kController, "0.9.5") + "\n" + newer_text(kExpander, "0.9.0"));
    expect_document("newer.golden.xml");
    ASSERT_EQ(context.validation.valid_devices.size(), 2u);
    const auto updates = get_device_updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].device_name, "Quon Sample Storage Controller");
    EXPECT_EQ(updates[0].application, kController);
    EXPECT_EQ(updates[0].new_version, "1.0.0");
    EXPECT_EQ(updates[0].previous_version, "0.9.5");
}

// Equal versions give code 0 and texts without trailing spaces.
TEST_F(ActionsValidation, EqualPackage) {
    FolderSetup s;
    s.controller_version = "1.0.0";
    s.expander_version = "1.0.0";
    const ValidationResult r = run(s);
    EXPECT_EQ(r.code, 0);
    const auto same = [](const std::string& app) {
        return "The version of this Update Package is the same as the currently installed "
               "version.\n"
               "   Software application name: " +
               app + "\n   Package version: 1.0.0\n   Installed version: 1.0.0";
    };
    EXPECT_EQ(r.text, same(kController) + "\n" + same(kExpander));
    expect_document("equal.golden.xml");
}

// Installed versions newer than the package still give code 0; only the document differs.
TEST_F(ActionsValidation, OlderPackage) {
    FolderSetup s;
    s.controller_version = "1.1.0";
    s.expander_version = "1.0.1";
    EXPECT_EQ(run(s).code, 0);
    expect_document("older.golden.xml");
}

// When one device is newer, the equal device's text also gets a space before each newline.
TEST_F(ActionsValidation, OneNewerDeviceSpacesTheOtherTexts) {
    FolderSetup s;
    s.controller_version = "1.0.0";  // equal
    s.expander_version = "0.9.0";    // newer: state 1
    const ValidationResult r = run(s);
    EXPECT_EQ(
        r.text,
        "The version of this Update Package is the same as the currently installed version. \n"
        "   Software application name: " +
            kController + " \n   Package version: 1.0.0 \n   Installed version: 1.0.0\n" +
            newer_text(kExpander, "0.9.0"));
}

// A lower-case FQDD keeps only the controller, in the text and in the document.
TEST_F(ActionsValidation, SelectiveUpdateFilter) {
    FolderSetup s;
    s.fqdds = {"raid.slot.1-1"};
    const ValidationResult r = run(s);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, newer_text(kController, "0.9.5"));
    expect_document("selective.golden.xml");
    EXPECT_NE(logs.debug_log().find("Filter fqdd_device raid.slot.1-1"), std::string::npos);
}

// No device matches the filter, so the result is code 5 with an empty text.
TEST_F(ActionsValidation, SelectiveUpdateWithoutMatchIsNotApplicable) {
    FolderSetup s;
    s.fqdds = {"nic.slot.9-1"};
    const ValidationResult r = run(s);
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.text, "");
    EXPECT_NE(logs.debug_log().find("Device Validation unSuccessfull"), std::string::npos);
}

// The hard flag selects which finding text the row expects.
struct DependencyCase {
    const char* name;
    const char* dependencies;
    std::uint8_t code;
    bool hard;
};

class ActionsValidationDependencies : public ActionsValidation,
                                      public ::testing::WithParamInterface<DependencyCase> {};

void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.name; }

// Whichever order the entries come in, the unmet one decides: code 13 for soft, 4 for hard. The
// finding sits between the two device texts, after a leading newline. The support log adds the
// unmet entry's download path.
TEST_P(ActionsValidationDependencies, UnmetDependencyDecidesWhateverTheOrder) {
    const DependencyCase& c = GetParam();
    FolderSetup s;
    s.dependencies = c.dependencies;
    const ValidationResult r = run(s);
    EXPECT_EQ(r.code, c.code);
    // The document carries the versions; the findings go to the console and support log texts.
    expect_document("newer.golden.xml");
    const std::string finding =
        c.hard ? "The Update process cannot proceed till the following requirements are met. \n   "
                 "Software Name: DRVR"
                 " \n   Current version: 2.1 \n   Required version:  3.0"
               : "The prerequisite software version for this update was not found: \n   Software "
                 "Name: Quon Sample "
                 "Storage Controller \n   Current version: 2.1 \n   Required version: 3.0";
    EXPECT_EQ(r.text, "\n" + newer_text(kController, "0.9.5") + "\n" + finding + "\n" +
                          newer_text(kExpander, "0.9.0"));
    const std::string details =
        finding + "\n DownloadPath: https://downloads.quon.example/drivers/qsd-3.0.BIN";
    EXPECT_NE(logs.support_log().find("<< PACKAGE LOG >>" + log_text(details)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ActionsValidationDependencies,
    ::testing::Values(DependencyCase{"soft_unmet_first", kSoftUnmetFirst, 13, false},
                      DependencyCase{"soft_unmet_last", kSoftUnmetLast, 13, false},
                      DependencyCase{"hard_unmet_first", kHardUnmetFirst, 4, true},
                      DependencyCase{"hard_unmet_last", kHardUnmetLast, 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActionsValidation, MetDependenciesAreValid) {
    FolderSetup s;
    s.dependencies = kAllMet;
    const ValidationResult r = run(s);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(logs.debug_log().find("dependency check done"), std::string::npos);
}

// No files at all: validation.xml still gets an empty system ID and compare state -1, with code 5.
TEST_F(ActionsValidation, MissingRecordsStillWriteTheDocument) {
    // Nothing in the folder: every record keeps its default.
    const ValidationResult r = validate_package(context);
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(read_file(dir.file("validation.xml")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<RXVValidation lang=\"en\">\n  <System "
              "systemID=\"\" />\n"
              "  <TargetCompareState>-1</TargetCompareState>\n</RXVValidation>");
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("Failed to open file with error No such file or directory"),
              std::string::npos);
    EXPECT_NE(log.find("inventory info not available"), std::string::npos);
}

// Revision letters A and X differ. The result stays code 0, but the text opens with the mismatch,
// and the document records a soft validation with result false.
TEST_F(ActionsValidation, RevisionTypesThatDifferAreRefused) {
    FolderSetup s;
    s.package_version = "X02";
    s.controller_version = "A01";
    s.expander_version = "X01";
    const ValidationResult r = run(s);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(
        r.text.substr(0, r.text.find('\n')),
        "Currently installed revision type A01 and Update Package revision type X02 do not match.");
    const std::string doc = read_file(dir.file("validation.xml"));
    EXPECT_NE(doc.find("<Validation result=\"false\" type=\"soft\">\n      <Message>Currently "
                       "installed revision"),
              std::string::npos);
}

}  // namespace
}  // namespace quon
