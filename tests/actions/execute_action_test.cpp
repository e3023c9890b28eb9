// Action execution with a fake library side and real installer scripts.
#include "actions/execute_action.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "actions/testing_hooks.h"
#include "actions/update_status.h"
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
using actions_test::write_script;
using actions_test::xmllint_ok;

// package.xml is written in UTF-16LE with a byte-order mark. Its component type and category are
// what validate_pm_data compares against the permission bits.
std::string package_xml(const std::string& component_type, const std::string& category) {
    return utf16le_with_bom(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<SoftwareComponent vendorVersion=\"1.0.0\">\n  <ComponentType value=\"" +
        component_type + "\" />\n  <Category value=\"" + category +
        "\" />\n</SoftwareComponent>\n");
}

// Inventory: invtool; Execution: upd (normal and forced); the three phases.
std::string pieconfig(const std::string& execution_command = "upd -normal &gt; update.xml",
                      const std::string& execution_output = "update.xml",
                      int execution_timeout = 20, const std::string& pre_command = "phase pre") {
    // Commands inside the XML write ">" as "&gt;", so after parsing the default execution command
    // reads "upd -normal > update.xml". An empty pre_command lets a test give PreInstall nothing
    // to run.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig>\n  <Plugins>\n"
           "    <Plugin description=\"Inventory\" timeout=\"20\">\n"
           "      <Startfile>invtool</Startfile>\n"
           "      <CliToFile><Command>invtool -inventory &gt; "
           "inv.xml</Command><Output>inv.xml</Output></CliToFile>\n"
           "    </Plugin>\n"
           "    <Plugin description=\"Execution\" timeout=\"" +
           std::to_string(execution_timeout) +
           "\">\n"
           "      <Startfile>upd</Startfile>\n"
           "      <CliToFile><Command>" +
           execution_command + "</Command><Output>" + execution_output +
           "</Output></CliToFile>\n"
           "      <CliforceToFile><Command>upd -force &gt; "
           "force.xml</Command><Output>force.xml</Output>"
           "</CliforceToFile>\n"
           "    </Plugin>\n"
           "    <Plugin description=\"PreInstall\" timeout=\"20\"><CliToStdout><Command>" +
           pre_command +
           "</Command></CliToStdout></Plugin>\n"
           "    <Plugin description=\"PostInstall\" timeout=\"20\"><CliToStdout><Command>phase "
           "post</Command>"
           "</CliToStdout></Plugin>\n"
           "    <Plugin description=\"UnInstall\" timeout=\"20\"><CliToStdout><Command>phase "
           "uninstall</Command>"
           "</CliToStdout></Plugin>\n"
           "  </Plugins>\n</PIEConfig>\n";
}

// A result document for one device (104) that reports success; tests compare files and the held
// text against it byte for byte.
const char* kUpdateDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVExecution lang=\"en\">\n"
    "  <Device componentID=\"104\" display=\"Controller\">\n"
    "    <Application componentType=\"FRMW\" version=\"1.0.0\" display=\"Controller FW\">\n"
    "      <VXStatus result=\"true\"><Message id=\"0\">Done</Message></VXStatus>\n"
    "    </Application>\n  </Device>\n</RXVExecution>\n";

class ActionsExecute : public ::testing::Test {
  protected:
    void SetUp() override {
        // The scripts below use bare relative names (doc.xml, args.txt, phases.txt), so they work
        // only when run from this folder.
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // the runner works in the extraction folder
        write_file(dir.file("package.xml"), package_xml("FRMW", "SF"));
        write_file(dir.file("PIEConfig.xml"), pieconfig());
        write_file(dir.file("doc.xml"), fixture("inventory/inv_controller.xml"));
        write_file(dir.file("update_doc.xml"), kUpdateDocument);
        // Every tool notes whether the marker file exists while it runs.
        write_script(dir.file("invtool"),
                     "test -f qafdebuglog && touch marker_seen\ntouch ran\ncat doc.xml\n");
        // upd records its arguments in args.txt, prints the result document, and exits with
        // $UPD_EXIT (0 when unset), which lets tests choose its exit code through the environment.
        write_script(
            dir.file("upd"),
            "test -f qafdebuglog && touch marker_seen\necho \"$@\" > args.txt\ncat update_doc.xml\n"
            "exit ${UPD_EXIT:-0}\n");
        // phase appends to phases.txt, so the order of several phase runs stays visible.
        write_script(dir.file("phase"),
                     "test -f qafdebuglog && touch marker_seen\necho \"$@\" >> phases.txt\n"
                     "exit ${PHASE_EXIT:-0}\n");
        // The OS identity is fixed so that results do not depend on the host; TearDown removes it
        // again with nullopt.
        OsIdentity os;
        os.vendor = "Debian";
        os.word_size = "64-bit";
        os.major_version = "12";
        os.minor_version = "0";
        testing::set_os_identity_for_testing(os);
    }
    void TearDown() override { testing::set_os_identity_for_testing(std::nullopt); }

    // Pairs what execute_action returned with what get_updatexml_status later reads, since several
    // tests check that the two agree.
    struct Execution {
        ActionResult action;
        UpdateXmlStatus status;  // the result as the run then reads it
    };
    // Runs the execution installer and reads its result from the extraction
    // folder; what the readers print of a broken document is kept off the output.
    Execution execute_and_read(const InvokerContext& context = InvokerContext("en")) {
        ::testing::internal::CaptureStdout();
        // Runs without the force flag, then reads the status through a controller that points at
        // the same folder.
        Execution e{execute_action("Execution", dir.path(), context, false), {}};
        SelfExtractableController controller;
        controller.extraction_dir = dir.path();
        e.status = get_updatexml_status(controller, false);
        (void)::testing::internal::GetCapturedStdout();
        return e;
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }

    // Members are built in this order and destroyed in reverse. scoped takes fake in its
    // constructor, so fake must be declared before it, and scoped is torn down first.
    TestLogs logs;
    TempDir dir;
    ::quon::testing::FakeLibrarySide fake;
    ::quon::testing::ScopedLibrarySide scoped{fake};
};

// With lockdown on under a complete rebrand, the run refuses with 185 before it creates the
// marker, runs the installer, or asks any permission source.
TEST_F(ActionsExecute, LockdownRefusesBeforeAnythingRuns) {
    fake.locked = true;
    fake.brand = SEBrandType::SEBTCompleteRebrand;
    const ActionResult r = execute_action("Inventory", dir.path(), InvokerContext("en"), false);
    EXPECT_EQ(r.code, 185);
    EXPECT_EQ(r.message, "");
    EXPECT_FALSE(exists("ran"));
    EXPECT_FALSE(exists("qafdebuglog"));
    EXPECT_EQ(fake.count("get_is_system_k17_or_higher"), 0u);
    EXPECT_EQ(fake.count("GetIPMIPMDetails") + fake.count("GetRedfishPMDetails"), 0u);
    EXPECT_NE(logs.package_log().find(
                  "Update is terminated, as lockdown mode is enabled. Disable lockdown mode and "
                  "try update again.\n\n"),
              std::string::npos);
    EXPECT_NE(logs.debug_log().find("execute_action() - Lockdown is enabled"), std::string::npos);
}

// With the fake's default brand the permission check is never reached: mask 0 would refuse, yet
// the inventory runs and neither generation nor permissions are asked.
TEST_F(ActionsExecute, ServerWithoutIdentityModuleSkipsThePermissionCheck) {
    fake.ipmi_pm = 0x00;  // would refuse everything if it were asked
    const ActionResult r = execute_action("Inventory", dir.path(), InvokerContext("en"), false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(fake.count("get_is_system_k17_or_higher"), 0u);
    EXPECT_EQ(fake.count("GetIPMIPMDetails"), 0u);
    EXPECT_TRUE(exists("ran"));
}

// mask is given to both permission sources; component_type and category fill package.xml; log_line
// is a line expected in the debug log.
struct PermissionCase {
    const char* name;
    bool k17;
    std::int32_t mask;
    const char* component_type;  // nullptr: no package.xml
    const char* category;
    ResultCode expected;
    const char* log_line;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class ActionsPermission : public ActionsExecute,
                          public ::testing::WithParamInterface<PermissionCase> {};

// A string rebrand turns the permission check on. The check is made once directly and once through
// execute_action, and both must agree.
TEST_P(ActionsPermission, DecidesOnPositiveAnswersOnly) {
    const PermissionCase& c = GetParam();
    fake.brand = SEBrandType::SEBTStringRebrand;
    fake.k17_or_higher = c.k17;
    // The cast keeps the low 8 bits; every mask in the table fits in them (the largest is 0x3F).
    fake.ipmi_pm = static_cast<std::uint8_t>(c.mask);
    fake.redfish_pm = c.mask;
    if (c.component_type != nullptr)
        write_file(dir.file("package.xml"), package_xml(c.component_type, c.category));
    else
        std::filesystem::remove(dir.file("package.xml"));

    EXPECT_EQ(validate_pm_data(), c.expected);
    EXPECT_NE(logs.debug_log().find(c.log_line), std::string::npos) << logs.debug_log();

    // Through the inventory action: 173 stops it before the installer, any
    // other answer lets the inventory run.
    std::filesystem::remove(dir.file("ran"));
    const ActionResult r = execute_action("Inventory", dir.path(), InvokerContext("en"), false);
    // 173 from validate_pm_data must stop the run before the marker is made or the installer runs.
    if (c.expected == rc::UpdatesNotAllowed) {
        EXPECT_EQ(r.code, 173);
        EXPECT_FALSE(exists("ran"));
        EXPECT_FALSE(exists("qafdebuglog"));
    } else {
        EXPECT_TRUE(exists("ran"));
    }
}

// Before K17, 0x0F allows all and 0x0E refuses every package. 0x0D refuses only BIOS packages,
// while 0x0B and 0x07 refuse the "Olvex with Zemora Controller" category. With no package.xml,
// 0x0F gives 1, not 173. On K17, 0x00 and 0x10 end without refusal.
INSTANTIATE_TEST_SUITE_P(
    Masks, ActionsPermission,
    ::testing::Values(
        PermissionCase{"pre_k17_all_allowed", false, 0x0F, "BIOS", "BI", 0,
                       "validate_pm_data() - end 0"},
        PermissionCase{"pre_k17_updates_withheld", false, 0x0E, "FRMW", "SF", 173,
                       "updates are not allowed!!!"},
        PermissionCase{"pre_k17_updates_withheld_no_package", false, 0x0E, nullptr, "", 173,
                       "validate_pm_data() - end 173"},
        PermissionCase{"pre_k17_bios_withheld_bios", false, 0x0D, "BIOS", "BI", 173,
                       "Found BIOS update package.. Update not allowed!!!"},
        PermissionCase{"pre_k17_bios_withheld_other", false, 0x0D, "FRMW", "SF", 0,
                       "validate_pm_data() - end 0"},
        PermissionCase{"pre_k17_olvex_withheld", false, 0x0B, "FRMW",
                       "Olvex with Zemora Controller", 173,
                       "Found Olvex update package.. Update not allowed!!!"},
        PermissionCase{"pre_k17_zm_withheld", false, 0x07, "FRMW", "Olvex with Zemora Controller",
                       173, "Found ZM update package.. Update not allowed!!!"},
        PermissionCase{"pre_k17_olvex_withheld_bios", false, 0x03, "BIOS", "BI", 0,
                       "validate_pm_data() - end 0"},
        PermissionCase{"pre_k17_no_package", false, 0x0F, nullptr, "", 1,
                       "validate_pm_data() - end"},
        PermissionCase{"k17_not_olvex", true, 0x00, "BIOS", "BI", 0,
                       "Connected BMC Type is not Olvex!!!"},
        PermissionCase{"k17_olvex_not_ready", true, 0x10, "BIOS", "BI", 0,
                       "Connected BMC Type is Olvex && is not ready!!!"},
        PermissionCase{"k17_bios_withheld", true, 0x3D, "BIOS", "BI", 173,
                       "Found BIOS update package.. Update not allowed!!!"},
        PermissionCase{"k17_olvex_withheld", true, 0x33, "FRMW", "Olvex with Zemora Controller",
                       173, "Found ZM update package.. Update not allowed!!!"},
        PermissionCase{"k17_updates_withheld", true, 0x3E, "FRMW", "SF", 173,
                       "updates are not allowed!!!"},
        PermissionCase{"k17_all_allowed", true, 0x3F, "BIOS", "Olvex with Zemora Controller", 0,
                       "Connected BMC Type is Olvex && is ready!!!"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the run is ending, with the server's generation not known (the
// controller no longer asked, no earlier answer), neither permission source
// is read as if it had answered: nothing is refused, as for any failure to
// learn the permissions.
TEST_F(ActionsExecute, AGenerationNotKnownAsksNoPermissions) {
    // Both masks are 0, which would refuse a BIOS package, so a Success here shows the masks were
    // never read.
    fake.brand = SEBrandType::SEBTStringRebrand;
    fake.generation_not_known = true;
    fake.ipmi_pm = 0;
    fake.redfish_pm = 0;
    write_file(dir.file("package.xml"), package_xml("BIOS", "BI"));
    EXPECT_EQ(validate_pm_data(), rc::Success);
    EXPECT_EQ(fake.count("GetIPMIPMDetails"), 0u);
    EXPECT_EQ(fake.count("GetRedfishPMDetails"), 0u);
}

// A debrand also applies the check. On K17 the mask is read through the Redfish path, and 0x33
// with the Olvex category logs the Olvex refusal before the ZM one.
TEST_F(ActionsExecute, WithheldControllerPermissionLogsBothLines) {
    fake.brand = SEBrandType::SEBTDebrand;
    fake.k17_or_higher = true;
    fake.redfish_pm = 0x33;
    write_file(dir.file("package.xml"), package_xml("FRMW", "Olvex with Zemora Controller"));
    EXPECT_EQ(validate_pm_data(), 173);
    const std::string log = logs.debug_log();
    const auto olvex = log.find("Found Olvex update package.. Update not allowed!!!");
    const auto zm = log.find("Found ZM update package.. Update not allowed!!!");
    EXPECT_NE(olvex, std::string::npos);
    EXPECT_NE(zm, std::string::npos);
    EXPECT_LT(olvex, zm);
    EXPECT_NE(log.find("get_redfish_pm_details for K17: Start"), std::string::npos);
    // 0x33 is logged in decimal, as 51.
    EXPECT_NE(log.find(log_text("\npm_data = 51")), std::string::npos);
}

// The qafdebuglog marker exists while the installer runs (marker_seen) and is gone afterwards. The
// message carries the inventory's return code 30 even though the action's code is 0.
TEST_F(ActionsExecute, InventoryMarkerExistsOnlyWhileTheInstallerRuns) {
    const ActionResult r = execute_action("Inventory", dir.path(), InvokerContext("en"), false);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(exists("marker_seen"));
    EXPECT_FALSE(exists("qafdebuglog"));
    EXPECT_EQ(
        r.message.rfind("Return code: 30\tExit code: exit status: 0\tResultant String: <?xml", 0),
        0u);
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("The return code in the get_inventory_ret_code is:30"), std::string::npos);
    EXPECT_NE(log.find("execute_action() - Inventory Success"), std::string::npos);
}

// An inventory installer that prints no document fails with 1.
TEST_F(ActionsExecute, InventoryResultFollowsTheFailureFlag) {
    write_script(dir.file("invtool"), "exit 0\n");  // no document
    const ActionResult r = execute_action("Inventory", dir.path(), InvokerContext("en"), false);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(logs.debug_log().find("execute_action() - Inventory Failed. Error code recieve: 1"),
              std::string::npos);
}

// If the installer deletes the marker itself, the later failed delete is only logged and the run
// still reaches its end.
TEST_F(ActionsExecute, MarkerRemovedByTheInstallerDoesNotStopTheRun) {
    write_script(dir.file("upd"), "rm -f qafdebuglog\ncat update_doc.xml\nexit 0\n");
    const ActionResult r = execute_action("Execution", dir.path(), InvokerContext("en"), false);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(
        logs.debug_log().find("Unable to delete file qafdebuglog : No such file or directory"),
        std::string::npos);
    EXPECT_NE(logs.debug_log().find("execute_action() - End"), std::string::npos);
}

// The redirect is removed from the command, so upd sees only "-normal", and the runner writes its
// output to update.xml. The forced command's file is not written.
TEST_F(ActionsExecute, ExecutionMarkerAndNormalCommand) {
    const ActionResult r = execute_action("Execution", dir.path(), InvokerContext("en"), false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "");
    EXPECT_TRUE(exists("marker_seen"));
    EXPECT_FALSE(exists("qafdebuglog"));
    EXPECT_EQ(read_file(dir.file("args.txt")), "-normal\n");
    EXPECT_EQ(read_file(dir.file("update.xml")), kUpdateDocument);  // written by the runner
    EXPECT_FALSE(exists("force.xml"));
    EXPECT_EQ(get_execution_document_text(), kUpdateDocument);
    EXPECT_NE(logs.support_log().find("<< PACKAGE LOG >>" + log_text(kUpdateDocument)),
              std::string::npos);
    EXPECT_NE(logs.package_log().find("Execution completed."), std::string::npos);
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("exec_command : upd -normal "), std::string::npos);
    EXPECT_NE(log.find("Parsed update.xml file"), std::string::npos);
    EXPECT_NE(log.find("Return code: 30\t,IE Exit code: exit status: 0\tResultant String: <?xml"),
              std::string::npos);
}

// The result files the runner writes from the installer's output, where they
// cannot be written (a folder stands under the name): the outcome is what the
// installer reported, held in memory, and the failure is said with the file
// and its cause.
TEST_F(ActionsExecute, AnUnwritableResultFileKeepsTheReportedOutcome) {
    // Each case puts a folder under one result name so that writing that file fails with "Is a
    // directory".
    struct Case {
        const char* name;
        bool direct;        // pass-through: Output.xml and the configured copy
        const char* where;  // the file that cannot be written
    };
    for (const Case c :
         {Case{"redirected", false, "update.xml"}, Case{"pass-through", true, "Output.xml"},
          Case{"pass-through copy", true, "update.xml"}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.file("update.xml"));
        std::filesystem::remove_all(dir.file("Output.xml"));
        std::filesystem::create_directory(dir.file(c.where));
        InvokerContext context("en");
        // Pass-through makes the runner write Output.xml and then copy it to the configured
        // update.xml, so either write can be the one that fails.
        if (c.direct) context.set_passthrough_command("-pt", false);
        const auto [action, status] = execute_and_read(context);
        EXPECT_EQ(action.code, 0);
        const std::string failure = std::string("The result document ") + dir.file(c.where) +
                                    " could not be written: Is a directory";
        EXPECT_NE(logs.package_log().find(failure), std::string::npos) << logs.package_log();
        // The held result stays the installer's document; no error text replaces it.
        EXPECT_EQ(get_execution_document_text().find("Error"), std::string::npos);

        EXPECT_EQ(status.execution_code, 0);
        EXPECT_TRUE(status.success);
        EXPECT_FALSE(status.outcome_unknown);
        // The status carries the same failure text that the package log shows.
        EXPECT_EQ(status.notice, failure);
    }
}

// The installer's output reaches the result file and the outcome as the
// installer wrote it: a byte that is not UTF-8 breaks the document there
// (with the byte replaced it would read as a success), and the logs say
// the held result did not load.
TEST_F(ActionsExecute, TheResultIsReadAsTheInstallerWroteIt) {
    std::string broken = kUpdateDocument;
    broken.insert(broken.find("true") + 2, 1, '\xFF');
    write_file(dir.file("update_doc.xml"), broken);
    const auto [action, status] = execute_and_read();
    EXPECT_EQ(action.code, 0);
    // The result file keeps the invalid byte; it is not replaced or dropped.
    EXPECT_EQ(read_file(dir.file("update.xml")), broken);
    EXPECT_TRUE(status.outcome_unknown);
    EXPECT_FALSE(status.success);
    const std::string cause =
        "the document is broken at line 5, column 27: the text is not valid UTF-8";
    EXPECT_NE(logs.debug_log().find("Failed to open update.xml file error : " + cause),
              std::string::npos)
        << logs.debug_log();
    EXPECT_EQ(status.notice,
              "The execution result document update.xml is broken at line 5, "
              "column 27: the text is not valid UTF-8");
}

// An installer that runs to its end and prints nothing gave a result cut at
// its first byte: the outcome is not known (it is no failure it reported),
// whatever its exit code, and no result file is made of it.
TEST_F(ActionsExecute, AnInstallerThatPrintsNoResultLeavesTheOutcomeUnknown) {
    // An empty printed result counts as a document cut at its first byte, for exit code 0 and 1
    // alike.
    write_file(dir.file("update_doc.xml"), "");
    for (const char* exit_code : {"0", "1"}) {
        SCOPED_TRACE(exit_code);
        ::setenv("UPD_EXIT", exit_code, 1);
        const UpdateXmlStatus status = execute_and_read().status;
        EXPECT_TRUE(status.outcome_unknown);
        EXPECT_FALSE(status.success);
        EXPECT_EQ(status.execution_code, 1);
        EXPECT_EQ(status.notice,
                  "The execution result document update.xml is cut short at line 1, column 1: "
                  "the document ends before its root element");
        EXPECT_FALSE(exists("update.xml"));
    }
    ::unsetenv("UPD_EXIT");
    // Clears the held execution result so that later tests do not read this one.
    forget_execution_result();
}

// An installer that writes its result file itself and prints nothing: the
// file is read as the installer left it, the same outcome as the document
// printed, whatever its mode bits and owner (the extraction folder is one no
// other user may enter). A link, or what is no regular file, gives none.
TEST_F(ActionsExecute, AResultFileTheInstallerWroteItselfIsRead) {
    struct Case {
        const char* label;
        std::string writes;   // shell lines of the installer, which prints nothing
        const char* refused;  // why the file is not taken; empty: read
    };
    // A link and a folder are refused; a file any user may write and a file owned by another user
    // are both read.
    const Case cases[] = {
        {"written", "cp update_doc.xml update.xml\n", ""},
        {"written in UTF-16", "cp update_doc16.xml update.xml\n", ""},
        {"a link", "cp update_doc.xml elsewhere.xml\nln -s elsewhere.xml update.xml\n",
         "it is a symbolic link"},
        {"a file every user may write", "cp update_doc.xml update.xml\nchmod 0666 update.xml\n",
         ""},
        {"another user's file",
         "cp update_doc.xml update.xml\nchown 65534 update.xml\nchmod 0644 update.xml\n", ""},
        {"a folder", "mkdir update.xml\n", "it is a folder"},
    };
    // Written once for the UTF-16 case, which the installer copies into place.
    write_file(dir.file("update_doc16.xml"), utf16le_with_bom(kUpdateDocument));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir.file("update.xml"));
        // The installer prints nothing, so the status can come only from the file it leaves.
        write_script(dir.file("upd"), "echo \"$@\" > args.txt\n" + c.writes + "exit 0\n");
        const Execution e = execute_and_read();
        EXPECT_EQ(e.action.code, 0);
        // An empty refused text marks a case whose file is read.
        if (*c.refused == '\0') {
            EXPECT_FALSE(e.status.outcome_unknown) << e.status.notice;
            EXPECT_TRUE(e.status.success);
            EXPECT_EQ(e.status.execution_code, 0);
            ASSERT_EQ(e.status.entries.size(), 1u);
            EXPECT_EQ(e.status.entries[0].device_name, "Controller");
            EXPECT_EQ(e.status.notice, "");
        } else {
            EXPECT_TRUE(e.status.outcome_unknown);
            EXPECT_FALSE(e.status.success);
            EXPECT_EQ(e.status.notice, "The result document " + dir.file("update.xml") +
                                           " could not be read: " + c.refused);
        }
    }
    forget_execution_result();
}

// The result file the installer leaves is read once, right after it ran, and
// its outcome taken from what was read: a document put under the name later
// (here one that reports success) is not the installer's result. The same
// when nothing could be run.
TEST_F(ActionsExecute, TheResultFileIsReadOnceAfterTheInstallerRan) {
    // In each case a successful document is placed under the name after the run; the status must
    // still come from what was there when the installer ended.
    struct Case {
        const char* label;
        std::string command;  // the execution's command; it prints nothing
        std::string writes;   // shell lines of the installer
        bool unknown;         // the outcome is not known
    };
    // A blank command runs nothing at all; a cut-off file left by the installer makes the outcome
    // unknown, while no file at all does not.
    const Case cases[] = {
        {"none left", "upd -a b", "", false},
        {"a broken one left", "upd -a b", "printf '<RXVExecution' >update.xml\n", true},
        {"nothing to run", " ", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir.file("update.xml"));
        write_file(dir.file("PIEConfig.xml"), pieconfig(c.command, "update.xml"));
        write_script(dir.file("upd"), "echo \"$@\" > args.txt\n" + c.writes + "exit 0\n");
        ::testing::internal::CaptureStdout();
        execute_action("Execution", dir.path(), InvokerContext("en"), false);
        // Written after the run, so it must not change the outcome read below.
        write_file(dir.file("update.xml"), kUpdateDocument);
        SelfExtractableController controller;
        controller.extraction_dir = dir.path();
        const UpdateXmlStatus status = get_updatexml_status(controller, false);
        (void)::testing::internal::GetCapturedStdout();
        // In all three cases the later document is ignored: there is no success, the code is 1,
        // and there are no entries.
        EXPECT_FALSE(status.success);
        EXPECT_EQ(status.execution_code, 1);
        EXPECT_EQ(status.outcome_unknown, c.unknown) << status.notice;
        EXPECT_TRUE(status.entries.empty());
    }
    forget_execution_result();
}

// The force flag selects the CliforceToFile command, so the result goes to force.xml and
// update.xml is not made.
TEST_F(ActionsExecute, ForceFlagPicksTheForcedCommand) {
    const ActionResult r = execute_action("Execution", dir.path(), InvokerContext("en"), true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_file(dir.file("args.txt")), "-force\n");
    EXPECT_EQ(read_file(dir.file("force.xml")), kUpdateDocument);
    EXPECT_FALSE(exists("update.xml"));
    EXPECT_NE(logs.debug_log().find("Parsed force.xml file"), std::string::npos);
}

// Extra arguments follow the command's own arguments. Without a redirect no result file is
// written, and the attempt to open update.xml is logged as failed.
TEST_F(ActionsExecute, CommandWithoutRedirectRunsWholeAndWritesNoFile) {
    write_file(dir.file("PIEConfig.xml"), pieconfig("upd -a b", "update.xml"));
    InvokerContext context("en");
    context.execution_extra_arguments = "-su=raid.slot.1-1";
    EXPECT_EQ(execute_action("Execution", dir.path(), context, false).code, 0);
    EXPECT_EQ(read_file(dir.file("args.txt")), "-a b -su=raid.slot.1-1\n");
    EXPECT_FALSE(exists("update.xml"));
    EXPECT_NE(logs.debug_log().find("Failed to open update.xml file error : "), std::string::npos);
}

// In pass-through the configured arguments are replaced by the pass-through ones, even under
// force. A silent installer gets a built document carrying return code 30 and its exit status.
TEST_F(ActionsExecute, PassThroughWithSilentInstallerWritesTheMinimalDocument) {
    write_script(dir.file("upd"), "echo \"$@\" > args.txt\nexit 0\n");
    InvokerContext context("en");
    context.set_passthrough_command("-pt 1", false);
    EXPECT_EQ(execute_action("Execution", dir.path(), context, true).code, 0);
    EXPECT_EQ(read_file(dir.file("args.txt")), "-pt 1\n");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><RXVExecution lang=\"en\"><VXStatus result = "
        "\"true\">"
        "<Message id=\"0\">\"Update Execution: Return code: 30\t,IE Exit code: exit status: "
        "0\"</Message>"
        "</VXStatus></RXVExecution>";
    // The built document must also be well-formed XML.
    EXPECT_EQ(read_file(dir.file("Output.xml")), expected);
    EXPECT_TRUE(xmllint_ok(dir.file("Output.xml")));
    // The CliToFile output gets the copy whatever the force flag.
    EXPECT_EQ(read_file(dir.file("update.xml")), expected);
    EXPECT_FALSE(exists("force.xml"));
    EXPECT_NE(logs.debug_log().find("Parsed Output.xml file"), std::string::npos);
}

// The install-path command replaces the configured one, and its output becomes both Output.xml and
// update.xml.
TEST_F(ActionsExecute, InstallPathCommandOutputBecomesTheDocument) {
    InvokerContext context("en");
    context.set_install_path("upd -installpath=/opt/app");
    EXPECT_EQ(execute_action("Execution", dir.path(), context, false).code, 0);
    EXPECT_EQ(read_file(dir.file("args.txt")), "-installpath=/opt/app\n");
    EXPECT_EQ(read_file(dir.file("Output.xml")), kUpdateDocument);
    EXPECT_EQ(read_file(dir.file("update.xml")), kUpdateDocument);
}

// Exit codes map as follows: 0, 1, 2, 14 and 200 stay as they are; 7 becomes 1, 8 becomes 9, and
// 13 becomes 3. The PostInstall phase maps the same way.
TEST_F(ActionsExecute, ExitCodesAreMapped) {
    struct Case {
        const char* exit;
        ResultCode expected;
    };
    const Case cases[] = {{"0", 0}, {"1", 1},  {"2", 2},   {"7", 1},
                          {"8", 9}, {"13", 3}, {"14", 14}, {"200", 200}};
    for (const auto& c : cases) {
        ::setenv("UPD_EXIT", c.exit, 1);
        // Execution and PostInstall are run with the same exit code in each row, through UPD_EXIT
        // and PHASE_EXIT.
        EXPECT_EQ(execute_action("Execution", dir.path(), InvokerContext("en"), false).code,
                  c.expected)
            << c.exit;
        ::setenv("PHASE_EXIT", c.exit, 1);
        EXPECT_EQ(execute_action("PostInstall", dir.path(), InvokerContext("en"), false).code,
                  c.expected)
            << c.exit;
    }
    ::unsetenv("UPD_EXIT");
    ::unsetenv("PHASE_EXIT");
}

// An update installer killed by a signal after it printed its document (alone,
// as the kernel's out-of-memory killer kills, or with the run): it did not end
// by itself, so its document is not read. The outcome is not known, the run
// knows which signal ended it, and nothing says the execution completed.
TEST_F(ActionsExecute, AnUpdateInstallerKilledAfterItsDocumentLeavesTheOutcomeUnknown) {
    // The script prints its document and then signals itself, so the document was complete when
    // the installer died.
    for (const char* sig : {"TERM", "KILL"}) {
        SCOPED_TRACE(sig);
        write_script(dir.file("upd"),
                     std::string("cat update_doc.xml\nkill -") + sig + " $$\nsleep 5\n");
        // Only the log written after this point is searched, so an earlier iteration's "Execution
        // completed." cannot match.
        const std::size_t from = logs.package_log().size();
        const auto [action, status] = execute_and_read();
        EXPECT_EQ(action.code, 1);
        EXPECT_TRUE(execution_stopped());
        // The signal is reported as its number followed by its name.
        EXPECT_EQ(execution_killed_by(),
                  std::string("signal: ") + (sig[0] == 'T' ? "15 (SIGTERM)" : "9 (SIGKILL)"));
        EXPECT_TRUE(status.outcome_unknown);
        EXPECT_FALSE(status.success);
        EXPECT_EQ(status.execution_code, 1);
        EXPECT_EQ(status.notice, "") << "no reader's error";
        EXPECT_TRUE(status.entries.empty());
        EXPECT_EQ(logs.package_log().find("Execution completed.", from), std::string::npos)
            << logs.package_log();
    }
    forget_execution_result();
}

// The command line's 1 second equals the package's 1 second, so the package's time-out is kept.
// The sleeping installer is then killed with SIGKILL, and the action fails with 1.
TEST_F(ActionsExecute, TimedOutExecutionIsAFailure) {
    write_file(dir.file("PIEConfig.xml"), pieconfig("upd &gt; update.xml", "update.xml", 1));
    write_script(dir.file("upd"), "sleep 30\n");
    InvokerContext context("en");
    context.cli_update_timeout_set = true;
    context.cli_update_timeout = 1;
    EXPECT_EQ(execute_action("Execution", dir.path(), context, false).code, 1);
    EXPECT_NE(logs.support_log().find("Invenotry Execution Timedout"), std::string::npos);
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("Execution Timedout"), std::string::npos);
    EXPECT_NE(
        log.find(
            "Cli configured update timeout is less than QAF update timeout, thus ignore cli update "
            "timeout and consider QAF update timeout 1"),
        std::string::npos);
    EXPECT_NE(log.find("IE Exit Code: signal: 9 (SIGKILL)"), std::string::npos);
}

// The command line's update time-out counts only where it is longer than the
// package's (20 seconds here); the choice is logged, and nothing is where no
// time-out was given.
TEST_F(ActionsExecute, CommandLineTimeOutOverridesOnlyWhenGreater) {
    // Each case gives the command line's time-out, or leaves it unset, against the package's 20
    // seconds.
    struct Case {
        bool given;
        std::uint64_t seconds;
        std::string line;  // "": no line about the command line's time-out
    };
    // 30 overrides 20, but 20 against 20 is ignored: only a strictly longer time-out counts.
    const std::vector<Case> cases = {
        {true, 30,
         "Cli configured update timeout is greater than QAF update timeout, thus override with "
         "cli update timeout 30"},
        {true, 20,
         "Cli configured update timeout is less than QAF update timeout, thus ignore cli update "
         "timeout and consider QAF update timeout 20"},
        {false, 30, ""},
    };
    write_file(dir.file("PIEConfig.xml"), pieconfig("upd -a b", "update.xml"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        InvokerContext context("en");
        context.cli_update_timeout_set = c.given;
        context.cli_update_timeout = c.seconds;
        // Only this iteration's share of the debug log is searched.
        const std::size_t from = logs.debug_log().size();
        EXPECT_EQ(execute_action("Execution", dir.path(), context, false).code, 0);
        const std::string log = logs.debug_log().substr(from);
        if (c.line.empty()) {
            EXPECT_EQ(log.find("Cli configured"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

// A program that cannot be found fails with 1. Empty Execution and PreInstall commands fail
// without logging a command. Without PIEConfig.xml every action fails at parsing, and phase never
// runs.
TEST_F(ActionsExecute, StartFailuresAndEmptyCommands) {
    write_file(dir.file("PIEConfig.xml"), pieconfig("missing_tool &gt; update.xml", "update.xml"));
    EXPECT_EQ(execute_action("Execution", dir.path(), InvokerContext("en"), false).code, 1);
    EXPECT_NE(logs.debug_log().find("ExecCmd returned Error"), std::string::npos);

    write_file(dir.file("PIEConfig.xml"), pieconfig("", "update.xml", 20, ""));
    EXPECT_EQ(execute_action("Execution", dir.path(), InvokerContext("en"), false).code, 1);
    EXPECT_EQ(execute_action("PreInstall", dir.path(), InvokerContext("en"), false).code, 1);
    EXPECT_EQ(logs.debug_log().find("Preinstall Command : "), std::string::npos);

    std::filesystem::remove(dir.file("PIEConfig.xml"));
    EXPECT_EQ(execute_action("PostInstall", dir.path(), InvokerContext("en"), false).code, 1);
    EXPECT_NE(logs.debug_log().find("Parsing PIEConfig.xml Failed with exit code ()"),
              std::string::npos);
    EXPECT_EQ(execute_action("Execution", dir.path(), InvokerContext("en"), false).code, 1);
    EXPECT_FALSE(exists("phases.txt"));
}

// An installer the package lacks, or that cannot be run as it stands (a
// folder, an empty file, a file without execute permission), or a command
// that names no program: the inventory and the execution installer alike are
// named with the cause, in the package log, and the execution's with the
// update's status for the console.
TEST_F(ActionsExecute, InstallersThatCannotStartAreNamed) {
    struct Case {
        const char* name;
        const char* command;         // both installers' command
        std::function<void()> make;  // the package's file "qstool"
        const char* said;            // "%s" stands for the installer's role
    };
    // Seven cases: a program the package lacks (with and without "./"), a folder, an empty
    // executable file, a file without execute permission, and a blank or empty command.
    const Case cases[] = {
        {"missing", "qstool -run &gt; out.xml", [] {}, "The package holds no qstool"},
        {"missing_with_dot", "./qstool -run &gt; out.xml", [] {}, "The package holds no qstool"},
        {"folder", "./qstool -run &gt; out.xml",
         [&] { std::filesystem::create_directory(dir.file("qstool")); },
         "The %s installer qstool could not be started: it is a folder"},
        {"empty_file", "./qstool -run &gt; out.xml",
         [&] {
             write_file(dir.file("qstool"), "");
             ::chmod(dir.file("qstool").c_str(), 0755);
         },
         "The %s installer qstool could not be started: it is an empty file"},
        {"not_executable", "./qstool -run &gt; out.xml",
         [&] { write_file(dir.file("qstool"), "#!/bin/sh\nexit 0\n"); },
         "The %s installer qstool could not be started: Permission denied"},
        {"blank", " &gt; out.xml", [] {}, "The %s command of PIEConfig.xml names no program"},
        {"empty", "", [] {}, "The %s command of PIEConfig.xml names no program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.file("qstool"));
        c.make();
        std::string config = pieconfig(c.command, "out.xml");
        const std::string inventory = "invtool -inventory &gt; inv.xml";
        // The inventory command is replaced with the same command, so both installers fail for the
        // same reason.
        config.replace(config.find(inventory), inventory.size(), c.command);
        write_file(dir.file("PIEConfig.xml"), config);
        // Puts the installer's role in place of the first "%s"; texts without one are returned
        // unchanged.
        auto said = [&](const std::string& role) {
            std::string text = c.said;
            if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, role);
            return text;
        };

        const ActionResult inventory_result =
            execute_action("Inventory", dir.path(), InvokerContext("en"), false);
        EXPECT_EQ(inventory_result.code, 1);
        EXPECT_EQ(inventory_result.message, said("inventory"));

        const auto [action, status] = execute_and_read();
        EXPECT_EQ(action.code, 1);
        EXPECT_EQ(execution_start_failure(), said("execution"));
        EXPECT_NE(logs.package_log().find(said("execution") + "\n"), std::string::npos)
            << logs.package_log();
        EXPECT_EQ(status.notice, said("execution"));
        EXPECT_EQ(status.execution_code, 1);
        EXPECT_FALSE(status.outcome_unknown);
    }
    // An installer that starts leaves nothing of an earlier one's failure.
    write_file(dir.file("PIEConfig.xml"), pieconfig());
    // A later successful start clears the failure recorded by the last case.
    EXPECT_EQ(execute_action("Execution", dir.path(), InvokerContext("en"), false).code, 0);
    EXPECT_EQ(execution_start_failure(), "");
}

// An output path that leaves the extraction folder is refused before anything runs, so upd never
// writes args.txt.
TEST_F(ActionsExecute, OutputNameOutsideTheFolderIsRefused) {
    write_file(dir.file("PIEConfig.xml"), pieconfig("upd &gt; ../update.xml", "../update.xml"));
    EXPECT_EQ(execute_action("Execution", dir.path(), InvokerContext("en"), false).code, 1);
    EXPECT_FALSE(exists("args.txt"));
    EXPECT_NE(logs.debug_log().find(
                  "Refused execution output file outside the extraction folder: ../update.xml"),
              std::string::npos);
}

// The three phases run their commands in order. No marker is made for them, so phase never sees
// qafdebuglog.
TEST_F(ActionsExecute, PhasesRunTheirCommandsWithoutMarker) {
    EXPECT_EQ(execute_action("PreInstall", dir.path(), InvokerContext("en"), false).code, 0);
    EXPECT_EQ(execute_action("PostInstall", dir.path(), InvokerContext("en"), false).code, 0);
    EXPECT_EQ(execute_action("UnInstall", dir.path(), InvokerContext("en"), false).code, 0);
    EXPECT_EQ(read_file(dir.file("phases.txt")), "pre\npost\nuninstall\n");
    EXPECT_FALSE(exists("marker_seen"));
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("Preinstall Command : phase pre"), std::string::npos);
    EXPECT_NE(log.find("Postinstall Command : phase post"), std::string::npos);
    EXPECT_NE(log.find("Uninstall Command : phase uninstall"), std::string::npos);
    EXPECT_NE(log.find("invoke_handle_installation_phases  - end"), std::string::npos);
}

// Action names are matched case-sensitively: "inventory" matches nothing and falls through to the
// execution, which runs upd with "-normal".
TEST_F(ActionsExecute, UnknownContextRunsTheExecution) {
    EXPECT_EQ(execute_action("inventory", dir.path(), InvokerContext("en"), false).code, 0);
    EXPECT_EQ(read_file(dir.file("args.txt")), "-normal\n");
}

}  // namespace
}  // namespace quon
