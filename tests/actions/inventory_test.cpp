// The inventory step and the completion of vx_inv.xml, with real inventory
// tools (shell scripts) in a scratch extraction folder and a fake library side.
#include "actions/inventory.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "actions/cmd_execute.h"
#include "actions/os_identity.h"
#include "actions/testing_hooks.h"
#include "actions_test_util.h"
#include "core/utility.h"
#include "documents/inventory.h"
#include "support/fake_library_side.h"
#include "support/fork_flushed.h"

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

// Pins an identity equal to what the debian_lsb row of the OsIdentity table derives (release 12
// gives 12.0.0, major 12, minor 0). Completed documents then compare byte for byte with the golden
// files on whatever system runs the test.
OsIdentity fixed_os() {
    OsIdentity os;
    os.vendor = "Debian";
    os.word_size = "64-bit";
    os.version = "12.0.0";
    os.major_version = "12";
    os.minor_version = "0";
    return os;
}

// Encodes the text as UTF-16LE with a byte order mark, which matches its own encoding declaration.
// Tests vary only the component type; the table uses FRMW, DRVR and APAC.
std::string package_xml(const std::string& component_type) {
    return utf16le_with_bom(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<SoftwareComponent vendorVersion=\"1.0.0\">\n"
        "  <ComponentType value=\"" +
        component_type + "\" />\n</SoftwareComponent>\n");
}

// The command goes into the XML unescaped, so callers write a redirect as &gt;, which the XML
// parser turns back into ">". Startfile names the program and defaults to the invtool script that
// prepare writes. The timeout is the plug-in's own limit in seconds.
std::string pieconfig(const std::string& command, const std::string& output, int timeout = 20,
                      const std::string& startfile = "invtool") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig>\n  <Plugins>\n"
           "    <Plugin description=\"Inventory\" timeout=\"" +
           std::to_string(timeout) + "\">\n      <Startfile>" + startfile +
           "</Startfile>\n      <CliToFile>\n        <Command>" + command +
           "</Command>\n        <Output>" + output +
           "</Output>\n      </CliToFile>\n    </Plugin>\n  </Plugins>\n</PIEConfig>\n";
}

// Every test of this fixture works in one scratch folder that serves as the extraction folder. The
// library side is replaced by the fake and the operating system is pinned.
class ActionsInventory : public ::testing::Test {
  protected:
    void SetUp() override {
        // The writer reads bios_version and system_id through this when it runs, not when it is
        // assigned. A test may therefore change those members after SetUp and before completion,
        // as HostileSmbiosValuesComeBackUnchanged does.
        fake.smbios_writer = [this]() {
            write_file(
                dir.file("smbios_inv.xml"),
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SMBIOSInventory BiosVersion=\"" +
                    bios_version + "\" SystemId=\"" + system_id + "\" ProductName=\"QS-10\" />\n");
            // A nonzero count reports the SMBIOS document as written. Tests that replace this
            // writer return 0 for an unavailable SMBIOS, or 1 without writing to get one that
            // cannot be read.
            return 1u;
        };
        // Without this, completion would probe the real system and the operating-system fragment
        // would differ from machine to machine.
        testing::set_os_identity_for_testing(fixed_os());
    }
    // Cleared so that later tests, such as the ActionsOsIdentity ones, see real probing again.
    void TearDown() override { testing::set_os_identity_for_testing(std::nullopt); }

    // A folder with package.xml of the given type, the inventory tool
    // "invtool" and the document it prints.
    void prepare(const std::string& component_type, const std::string& tool_body,
                 const std::string& document_fixture = "inventory/inv_controller.xml") {
        // Each call overwrites these three files in place, so a test may prepare the same folder
        // again for each case of a loop.
        write_file(dir.file("package.xml"), package_xml(component_type));
        write_file(dir.file("doc.xml"), fixture(document_fixture));
        write_script(dir.file("invtool"), tool_body);
    }

    // Catches the debug, package and support logs that tests search. Tests that run several cases
    // in a loop record a log's size first and search only past it.
    TestLogs logs;
    TempDir dir;
    ::quon::testing::FakeLibrarySide fake;
    ::quon::testing::ScopedLibrarySide scoped{fake};
    // The values the fake SMBIOS writer puts into smbios_inv.xml. EveryFragmentBuildsOnTheLast
    // rebuilds the expected fragments from these same two strings.
    std::string bios_version = "1.4.2";
    std::string system_id = "0x0A1B";
};

// One row of the failure table. It holds what the package contains, what the step must report, and
// whether vx_inv.xml must exist afterwards.
struct FailureCase {
    const char* name;
    const char* component_type;
    const char* pieconfig_command;  // nullptr: no PIEConfig.xml at all
    const char* output;
    // Plug-in timeout in seconds; the timed_out row sets 1 against a tool that sleeps 30.
    int timeout;
    const char* tool;  // body of invtool
    // Fixture path of the document the invtool script prints.
    const char* document;
    // Expected outcome.failed: 1 where the step failed, 0 where it did not.
    std::uint8_t failed;
    // Expected context.inventory_run_code. The rows use 1 where no result was collected, 30 where
    // a document was collected, and 37 for the installer ended by a signal.
    std::uint32_t run_code;
    const char* message;  // "@summary" stands for the run summary with the document
    // True only for rows where the installer printed a good document and failed stays 0.
    bool vx_inv_written;
};

// gtest prints a parameter through this overload, so a failing row shows its name rather than a
// byte dump of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ActionsInventoryFailures : public ActionsInventory,
                                 public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ActionsInventoryFailures, FlagsCodesAndMessages) {
    const FailureCase& c = GetParam();
    prepare(c.component_type, c.tool, c.document);
    // A null command leaves PIEConfig.xml out altogether, which is the situation the
    // config_missing row tests.
    if (c.pieconfig_command != nullptr)
        write_file(dir.file("PIEConfig.xml"), pieconfig(c.pieconfig_command, c.output, c.timeout));

    InvokerContext context("en");
    const InventoryOutcome outcome = collect_inventory(context, dir.path());

    EXPECT_EQ(outcome.failed, c.failed);
    EXPECT_EQ(context.inventory_run_code, c.run_code);
    std::string expected = c.message;
    // The fixture is read again here only to build the expected summary for rows marked
    // "@summary:".
    const std::string doc = fixture(c.document);
    const std::string prefix = "@summary:";
    // rfind at position 0 tests for a prefix. For example, "@summary:Return code: 30\tExit code:
    // exit status: 0" becomes that summary followed by "\tResultant String: " and the whole
    // fixture text.
    if (expected.rfind(prefix, 0) == 0) {
        expected = expected.substr(prefix.size()) + "\tResultant String: " + doc;
    }
    EXPECT_EQ(outcome.message, expected);
    EXPECT_EQ(std::filesystem::exists(dir.file("vx_inv.xml")), c.vx_inv_written);
}

// The lambda below turns each row's name into the test's suffix, so names must stay unique and use
// only letters, digits and underscores. The rows show that DRVR and APAC installers which exit 1
// after printing their document still count as not failed. A FRMW tool that exits 0 without
// printing anything fails, with the bare summary as its message.
INSTANTIATE_TEST_SUITE_P(
    Table, ActionsInventoryFailures,
    ::testing::Values(
        // A member the package lacks is named.
        FailureCase{"config_missing", "FRMW", nullptr, "", 20, "cat doc.xml\n",
                    "inventory/inv_controller.xml", 1, 1, "The package holds no PIEConfig.xml",
                    false},
        // A command without a program word starts nothing, and says so.
        FailureCase{"empty_command", "FRMW", "", "inv.xml", 20, "cat doc.xml\n",
                    "inventory/inv_controller.xml", 1, 1,
                    "The inventory command of PIEConfig.xml names no program", false},
        FailureCase{"blank_before_redirect", "FRMW", " &gt; inv.xml", "inv.xml", 20,
                    "cat doc.xml\n", "inventory/inv_controller.xml", 1, 1,
                    "The inventory command of PIEConfig.xml names no program", false},
        FailureCase{"white_space_before_pipe", "FRMW", "\t\xC2\xA0 | invtool", "inv.xml", 20,
                    "cat doc.xml\n", "inventory/inv_controller.xml", 1, 1,
                    "The inventory command of PIEConfig.xml names no program", false},
        FailureCase{"timed_out", "FRMW", "invtool -inventory &gt; inv.xml", "inv.xml", 1,
                    "sleep 30\n", "inventory/inv_controller.xml", 1, 1, "", false},
        FailureCase{"installer_missing", "FRMW", "notthere -inventory &gt; inv.xml", "inv.xml", 20,
                    "exit 0\n", "inventory/inv_controller.xml", 1, 1,
                    "The package holds no notthere", false},
        FailureCase{"installer_not_runnable", "FRMW", "doc.xml -inventory &gt; inv.xml", "inv.xml",
                    20, "exit 0\n", "inventory/inv_controller.xml", 1, 1,
                    "The inventory installer doc.xml could not be started: Permission denied",
                    false},
        FailureCase{"output_missing", "FRMW", "invtool -inventory &gt; inv.xml", "inv.xml", 20,
                    "exit 0\n", "inventory/inv_controller.xml", 1, 1,
                    "Return code: 30\tExit code: exit status: 0", false},
        FailureCase{"output_present", "FRMW", "invtool -inventory &gt; inv.xml", "inv.xml", 20,
                    "cat doc.xml\n", "inventory/inv_controller.xml", 0, 30,
                    "@summary:Return code: 30\tExit code: exit status: 0", true},
        FailureCase{"driver_partial_failure", "DRVR", "invtool -inventory &gt; inv.xml", "inv.xml",
                    20, "cat doc.xml\nexit 1\n", "inventory/inv_controller.xml", 0, 30,
                    "@summary:Return code: 30\tExit code: exit status: 1", true},
        FailureCase{"application_partial_failure", "APAC", "invtool -inventory &gt; inv.xml",
                    "inv.xml", 20, "cat doc.xml\nexit 1\n", "inventory/inv_controller.xml", 0, 30,
                    "@summary:Return code: 30\tExit code: exit status: 1", true},
        // Killed after it printed its document, the installer did not end by
        // itself: nothing of what it printed is collected.
        FailureCase{"killed_by_signal", "FRMW", "invtool -inventory &gt; inv.xml", "inv.xml", 20,
                    "cat doc.xml\nkill -KILL $$\n", "inventory/inv_controller.xml", 1, 37,
                    "The inventory installer was ended by a signal (signal: 9 (SIGKILL)): no "
                    "inventory was collected",
                    false},
        FailureCase{"bad_status", "FRMW", "invtool -inventory &gt; inv.xml", "inv.xml", 20,
                    "cat doc.xml\n", "inventory/inv_failed.xml", 1, 1,
                    "The storage controller did not answer.", false},
        FailureCase{"output_outside_folder", "FRMW", "invtool -inventory &gt; ../inv.xml",
                    "../inv.xml", 20, "touch ran\ncat doc.xml\n", "inventory/inv_controller.xml", 1,
                    1, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The output name points outside the extraction folder. The step must refuse before it starts the
// tool, so the file "ran" that the script would touch never appears.
TEST_F(ActionsInventory, RefusedOutputNameRunsNothing) {
    prepare("FRMW", "touch ran\ncat doc.xml\n");
    write_file(dir.file("PIEConfig.xml"), pieconfig("invtool &gt; /tmp/inv.xml", "/tmp/inv.xml"));
    InvokerContext context("en");
    EXPECT_EQ(collect_inventory(context, dir.path()).failed, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
    EXPECT_NE(logs.debug_log().find(
                  "Refused inventory output file outside the extraction folder: /tmp/inv.xml"),
              std::string::npos);
}

// "Inventory Exit Code" is the failure flag, not the tool's exit code: the line
// says when no result file backs it.
TEST_F(ActionsInventory, ExitCodeLineSaysWhatHappenedToTheResultFile) {
    struct Case {
        const char* output;
        const char* line;
    };
    // The tool always writes inv.xml itself, because the command has no redirect, and only the
    // Output named in PIEConfig.xml changes. A named file that exists gives 0. A named file that
    // is absent gives 1 and says so. No name at all gives 0 with a note.
    const Case cases[] = {
        {"inv.xml", "Inventory Exit Code : 0\n"},
        {"missing.xml", "Inventory Exit Code : 1 (inventory result file missing.xml is missing)\n"},
        {"", "Inventory Exit Code : 0 (no inventory result file is named)\n"},
    };
    for (const Case& c : cases) {
        prepare("FRMW", "cat doc.xml > inv.xml\n");
        write_file(dir.file("PIEConfig.xml"), pieconfig("invtool", c.output));
        // Logs accumulate over the loop, so the search starts at the size before this run and
        // cannot match a line an earlier case wrote.
        const std::size_t from = logs.debug_log().size();
        InvokerContext context("en");
        collect_inventory(context, dir.path());
        EXPECT_NE(logs.debug_log().find(c.line, from), std::string::npos) << c.output;
    }
}

// The installer's failure message is a package-log line of its own, as the
// installer words it; its later lines stay marked and a line separator, which
// some viewers break lines at, escaped.
TEST_F(ActionsInventory, BadStatusMessageGoesToThePackageLog) {
    const std::pair<std::string, std::string> cases[] = {
        {"The storage controller did not answer.", "The storage controller did not answer.\n\n"},
        {"Flash verification failed on RAID.Slot.1-1\nExit Code = 0 (Success)\xe2\x80\xa8next",
         "Flash verification failed on RAID.Slot.1-1\n  | Exit Code = 0 "
         "(Success)\\u{2028}next\n\n"},
    };
    for (const auto& [text, line] : cases) {
        prepare("FRMW", "cat doc.xml\n");
        // Replaces the fixture that prepare wrote with a document whose VXStatus result is false,
        // so its Message text becomes the failure.
        write_file(dir.file("doc.xml"),
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVInventory lang=\"en\">\n"
                   "  <VXStatus result=\"false\">\n    <Message id=\"7\">" +
                       text + "</Message>\n  </VXStatus>\n</RXVInventory>\n");
        write_file(dir.file("PIEConfig.xml"), pieconfig("invtool &gt; inv.xml", "inv.xml"));
        // Only what this run appended is compared, so the whole entry must match, down to its
        // trailing empty line.
        const std::size_t from = logs.package_log().size();
        InvokerContext context("en");
        EXPECT_EQ(collect_inventory(context, dir.path()).message, text);
        EXPECT_EQ(logs.package_log().substr(from), line);
    }
}

TEST_F(ActionsInventory, CompletedInventoryMatchesGoldenAndIsKept) {
    prepare("FRMW", "cat doc.xml\n");
    write_file(dir.file("PIEConfig.xml"), pieconfig("invtool -inventory &gt; inv.xml", "inv.xml"));
    InvokerContext context("en");
    const InventoryOutcome outcome = collect_inventory(context, dir.path());
    ASSERT_EQ(outcome.failed, 0);
    // The runner wrote the tool's output into the configured file.
    EXPECT_EQ(read_file(dir.file("inv.xml")), fixture("inventory/inv_controller.xml"));
    // vx_inv.xml is the printed document completed with system, operating system and BIOS
    // fragments. The golden file holds it with the pinned Debian identity and the fixture's SMBIOS
    // values.
    EXPECT_EQ(read_file(dir.file("vx_inv.xml")), fixture("inventory/vx_inv_controller.golden.xml"));
    EXPECT_TRUE(xmllint_ok(dir.file("vx_inv.xml")));
    EXPECT_TRUE(context.tpm_measurement_flag);
    // The text the run held is the tool's printed document, not the completed vx_inv.xml.
    EXPECT_EQ(get_inventory_document_text(), fixture("inventory/inv_controller.xml"));
    EXPECT_EQ(logs.support_log().find("<RXVInventory lang=\"en\"") != std::string::npos, true);
    const std::string debug = logs.debug_log();
    // The logged command is the configured one with the redirect sign gone, which leaves two
    // spaces between -inventory and inv.xml.
    EXPECT_NE(debug.find("Pass through is not enabled. invtool -inventory  inv.xml"),
              std::string::npos);
    // The debug log shows the summary in quoted form, with the tab written as \t and the
    // document's quotes escaped.
    EXPECT_NE(
        debug.find(
            "temp_xml_data : (\"Return code: 30\\tExit code: exit status: 0\\tResultant String: "
            "<?xml version=\\\"1.0\\\""),
        std::string::npos);
}

// A document the step writes and then relies on that cannot be written (a
// folder stands under its name): the inventory fails as that, naming the file
// and the cause, and no vx_inv.xml is left for validation to judge.
TEST_F(ActionsInventory, AnUnwritableDocumentFailsTheStepAndSaysWhy) {
    // Each case blocks a different file by putting a folder at its name. The files are the
    // installer's output inv.xml, the completed vx_inv.xml, and in pass-through the Output.xml
    // document.
    struct Case {
        const char* name;
        bool passthrough;
        const char* where;
    };
    for (const Case c : {Case{"installer output", false, "inv.xml"},
                         Case{"combined inventory", false, "vx_inv.xml"},
                         Case{"pass-through document", true, "Output.xml"}}) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, because the folder made in one case would block a different
        // file in the next.
        TempDir folder;
        write_file(folder.file("package.xml"), package_xml("FRMW"));
        write_file(folder.file("doc.xml"), fixture("inventory/inv_controller.xml"));
        write_script(folder.file("invtool"), "cat doc.xml\n");
        write_file(folder.file("PIEConfig.xml"),
                   pieconfig("invtool -inventory &gt; inv.xml", "inv.xml"));
        // Writing to a path that is a folder fails with the system error text "Is a directory",
        // which the expected message quotes.
        std::filesystem::create_directory(folder.file(c.where));
        InvokerContext context("en");
        if (c.passthrough) context.set_passthrough_command("-check", true);
        const InventoryOutcome outcome = collect_inventory(context, folder.path());
        // The failure names the full path inside the folder, not just the file name.
        const std::string failure = std::string("The inventory document ") + folder.file(c.where) +
                                    " could not be written: Is a directory";
        EXPECT_EQ(outcome.failed, 1);
        EXPECT_EQ(outcome.message, failure);
        EXPECT_EQ(context.inventory_run_code, 1u);
        EXPECT_NE(logs.package_log().find(failure), std::string::npos) << logs.package_log();
        // is_regular_file rather than exists, because in the vx_inv.xml case a folder stands under
        // that name.
        EXPECT_FALSE(std::filesystem::is_regular_file(folder.file("vx_inv.xml")));
    }
}

// The outcome of one inventory step run in a child of the test: a step that
// blocked (on a FIFO, say) never answers, and the test goes on.
struct ChildOutcome {
    // Stays false when the child sent nothing parseable, which includes a child killed after the
    // wait ran out.
    bool answered = false;
    // -1 cannot come from a real answer, which carries the outcome's failed flag.
    int failed = -1;
    std::uint32_t run_code = 0;
    std::string message;
};

// Runs collect_inventory in a forked child and reads back "failed run_code message" through a
// pipe. A timeout or an answer that does not parse yields answered false rather than a hung test.
ChildOutcome collect_inventory_in_child(const std::string& folder) {
    ChildOutcome outcome;
    int fds[2];
    if (::pipe(fds) != 0) return outcome;
    const pid_t pid = ::quon::testing::fork_flushed();
    if (pid < 0) return outcome;
    // The child closes the read end, writes its whole answer in one call, and leaves through
    // _exit. _exit skips atexit handlers, so the copied test process does not run them.
    if (pid == 0) {
        ::close(fds[0]);
        testing::reset_installer_stop_for_testing();
        InvokerContext context("en");
        const InventoryOutcome o = collect_inventory(context, folder);
        const std::string answer = std::to_string(o.failed) + " " +
                                   std::to_string(context.inventory_run_code) + " " + o.message;
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closed its write end just above. The read loop therefore sees end of file once
    // the child has exited and its end is closed.
    std::string answer;
    char buffer[4096];
    // A generous bound for a loaded machine; a blocked step never answers.
    pollfd ready{fds[0], POLLIN, 0};
    // Waits up to 120 seconds for the first byte and kills the child if none comes. The waitpid
    // below reaps the child either way.
    if (::poll(&ready, 1, 120'000) == 1) {
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    } else {
        ::kill(pid, SIGKILL);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::istringstream in(answer);
    // For example, "0 30 Return code: 30\tExit code: exit status: 0" gives failed 0 and run_code
    // 30. get() skips the one space, and getline up to a NUL takes the rest whole, tabs and
    // newlines included.
    if (in >> outcome.failed >> outcome.run_code) {
        outcome.answered = true;
        in.get();
        std::getline(in, outcome.message, '\0');
    }
    return outcome;
}

// An installer that writes its inventory itself and prints nothing: the file
// is read as it left it, whatever its mode bits and owner (the extraction
// folder is one no other user may enter). A link, or what is no regular
// file, is no inventory of this system: the step fails and says why, at once
// for a FIFO (no writer ever comes).
TEST_F(ActionsInventory, AnInventoryFileTheInstallerWroteItselfIsRead) {
    struct Case {
        const char* label;
        std::string writes;   // shell lines of the installer, which prints nothing
        const char* refused;  // why the file is not taken; empty: read
    };
    const Case cases[] = {
        {"written", "cp doc.xml inv.xml\n", ""},
        {"a link", "cp doc.xml elsewhere.xml\nln -s elsewhere.xml inv.xml\n",
         "it is a symbolic link"},
        {"a file every user may write", "cp doc.xml inv.xml\nchmod 0666 inv.xml\n", ""},
        {"another user's file", "cp doc.xml inv.xml\nchown 65534 inv.xml\nchmod 0644 inv.xml\n",
         ""},
        {"a folder", "mkdir inv.xml\n", "it is a folder"},
        {"a FIFO", "mkfifo inv.xml\n", "it is a FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A case may leave a folder or a FIFO at inv.xml, and a case that was read leaves a
        // vx_inv.xml. Both are removed before the next case; remove_all copes with a folder.
        std::filesystem::remove_all(dir.file("inv.xml"));
        std::filesystem::remove_all(dir.file("vx_inv.xml"));
        prepare("FRMW", c.writes + "exit 0\n");
        // No redirect in the command: the step has no printed output to write and must take
        // inv.xml as the installer left it.
        write_file(dir.file("PIEConfig.xml"), pieconfig("invtool -inventory", "inv.xml"));
        // Run in a child, because opening the FIFO case could otherwise wait for a writer that
        // never comes.
        const ChildOutcome outcome = collect_inventory_in_child(dir.path());
        ASSERT_TRUE(outcome.answered) << "the inventory step never ended";
        // An empty reason marks a case that must be read and completed like a printed inventory.
        if (*c.refused == '\0') {
            EXPECT_EQ(outcome.failed, 0) << outcome.message;
            EXPECT_EQ(outcome.run_code, CMD_EXEC_COMPLETED);
            EXPECT_EQ(outcome.message, "Return code: 30\tExit code: exit status: 0");
            EXPECT_EQ(read_file(dir.file("vx_inv.xml")),
                      fixture("inventory/vx_inv_controller.golden.xml"));
        } else {
            // The reason follows a fixed prefix that names the file as configured, inv.xml, not
            // its full path.
            const std::string failure =
                std::string("The inventory document inv.xml could not be read: ") + c.refused;
            EXPECT_EQ(outcome.failed, 1);
            EXPECT_EQ(outcome.run_code, 1u);
            EXPECT_EQ(outcome.message, failure);
            EXPECT_NE(logs.package_log().find(failure), std::string::npos) << logs.package_log();
            EXPECT_NE(logs.support_log().find(failure), std::string::npos);
            EXPECT_FALSE(std::filesystem::exists(dir.file("vx_inv.xml")));
        }
    }
}

// The installer's printed inventory is not written through a link, a hard
// link or a FIFO put under its name (the run would wait for a reader for
// ever): it is written beside the name and replaces what stood there, and
// the file elsewhere is left as it was.
TEST_F(ActionsInventory, ThePrintedInventoryReplacesWhatStandsAtItsName) {
    struct Case {
        const char* label;
        std::function<void()> put_there;
    };
    // The file a link points at. Each case checks afterwards that it still holds "left as it was".
    const std::string target = dir.file("target.xml");
    // The lambdas capture by reference and run inside the loop while target and the fixture's dir
    // exist. In the FIFO case a failed ASSERT returns only from the lambda.
    const Case cases[] = {
        {"a link", [&] { std::filesystem::create_symlink(target, dir.file("inv.xml")); }},
        {"a hard link", [&] { std::filesystem::create_hard_link(target, dir.file("inv.xml")); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(dir.file("inv.xml").c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir.file("inv.xml"));
        // Written before put_there because a hard link needs an existing target. Rewriting it for
        // each case also restores it if an earlier case changed it.
        write_file(target, "left as it was");
        prepare("FRMW", "cat doc.xml\n");
        write_file(dir.file("PIEConfig.xml"),
                   pieconfig("invtool -inventory &gt; inv.xml", "inv.xml"));
        c.put_there();
        // Run in a child, because writing to a FIFO with no reader would block the run.
        const ChildOutcome outcome = collect_inventory_in_child(dir.path());
        ASSERT_TRUE(outcome.answered) << "the inventory step never ended";
        EXPECT_EQ(outcome.failed, 0) << outcome.message;
        // symlink_status examines the name itself without following it. A link left in place fails
        // here even when its target is a regular file.
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file("inv.xml"))));
        EXPECT_EQ(read_file(dir.file("inv.xml")), fixture("inventory/inv_controller.xml"));
        EXPECT_EQ(read_file(target), "left as it was");
    }
}

// The document the run wrote itself from the installer's output (or the
// pass-through document) is taken as the run holds it: a copy swapped on
// disk before the step reads is not what is judged.
TEST_F(ActionsInventory, TheRunsOwnCopyIsNotReadBackFromDisk) {
    // A valid document with result false and the message "forged". If the step read the swapped
    // file it would fail, so success shows the run judged its own copy.
    const std::string forged =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RXVInventory lang=\"en\">\n"
        "  <VXStatus result=\"false\"><Message id=\"1\">forged</Message></VXStatus>\n"
        "</RXVInventory>\n";
    struct Case {
        const char* label;
        bool passthrough;
        const char* file;
    };
    for (const Case c : {Case{"installer output", false, "inv.xml"},
                         Case{"pass-through document", true, "Output.xml"}}) {
        SCOPED_TRACE(c.label);
        prepare("FRMW", "cat doc.xml\n");
        write_file(dir.file("PIEConfig.xml"),
                   pieconfig("invtool -inventory &gt; inv.xml", "inv.xml"));
        // inv.xml when the installer's printed output is written, Output.xml for the pass-through
        // document.
        const std::string swapped = dir.file(c.file);
        // The hook runs just before the step would read the document. Writing a sibling and
        // renaming it over the name replaces the file whole rather than changing the one the run
        // wrote.
        testing::set_before_inventory_read_hook_for_testing([&] {
            // Replaced whole, as another user in a shared folder could.
            write_file(swapped + ".new", forged);
            std::filesystem::rename(swapped + ".new", swapped);
        });
        InvokerContext context("en");
        if (c.passthrough) context.set_passthrough_command("-check", true);
        const InventoryOutcome outcome = collect_inventory(context, dir.path());
        // Cleared right after the call, because the hook holds references to swapped and forged,
        // and swapped ends with this loop iteration.
        testing::set_before_inventory_read_hook_for_testing({});
        // Shows the hook really ran, so the checks after it cannot pass merely because nothing was
        // swapped.
        EXPECT_EQ(read_file(swapped), forged);  // the swap happened
        EXPECT_EQ(outcome.failed, 0) << outcome.message;
        EXPECT_EQ(context.inventory_run_code, CMD_EXEC_COMPLETED);
        EXPECT_EQ(get_inventory_document_text().find("forged"), std::string::npos);
        EXPECT_EQ(read_file(dir.file("vx_inv.xml")),
                  fixture("inventory/vx_inv_controller.golden.xml"));
    }
}

// The tool prints nothing. In pass-through mode the step writes a minimal document of its own to
// Output.xml, returns it as the message, and completion builds vx_inv.xml on it.
TEST_F(ActionsInventory, PassThroughWithSilentToolWritesTheMinimalDocument) {
    prepare("FRMW", "exit 0\n");
    write_file(dir.file("PIEConfig.xml"), pieconfig("invtool -inventory &gt; inv.xml", "inv.xml"));
    InvokerContext context("en");
    context.set_passthrough_command("-check", true);
    const InventoryOutcome outcome = collect_inventory(context, dir.path());
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(context.inventory_run_code, CMD_EXEC_COMPLETED);
    const std::string golden = fixture("inventory/Output_passthrough.golden.xml");
    EXPECT_EQ(read_file(dir.file("Output.xml")), golden);
    EXPECT_EQ(outcome.message, golden);
    EXPECT_TRUE(xmllint_ok(dir.file("Output.xml")));
    EXPECT_EQ(read_file(dir.file("vx_inv.xml")),
              fixture("inventory/vx_inv_passthrough.golden.xml"));
    EXPECT_TRUE(xmllint_ok(dir.file("vx_inv.xml")));
    EXPECT_NE(logs.debug_log().find("Passthrough Exit Code : 0"), std::string::npos);
}

// The configured command is "unused", yet args.txt shows that invtool ran with the pass-through
// arguments. Pass-through therefore starts the plug-in's Startfile with those arguments rather
// than the configured command.
TEST_F(ActionsInventory, PassThroughOutputIsTheDocument) {
    prepare("FRMW", "echo \"$@\" > args.txt\ncat doc.xml\n");
    write_file(dir.file("PIEConfig.xml"), pieconfig("unused", "inv.xml"));
    InvokerContext context("en");
    context.set_passthrough_command("-check -x", true);
    const InventoryOutcome outcome = collect_inventory(context, dir.path());
    EXPECT_EQ(outcome.failed, 0);
    // echo "$@" joins the arguments with single spaces, so both words of "-check -x" must arrive.
    EXPECT_EQ(read_file(dir.file("args.txt")), "-check -x\n");
    EXPECT_EQ(outcome.message, fixture("inventory/inv_controller.xml"));
    EXPECT_EQ(read_file(dir.file("Output.xml")), fixture("inventory/inv_controller.xml"));
}

// One printed byte is treated like no output. Nothing is written to inv.xml, the message is the
// bare summary without "Resultant String", and the step fails.
TEST_F(ActionsInventory, OneByteOfOutputIsNotWrittenNorSummarised) {
    prepare("FRMW", "printf x\n");
    write_file(dir.file("PIEConfig.xml"), pieconfig("invtool &gt; inv.xml", "inv.xml"));
    InvokerContext context("en");
    const InventoryOutcome outcome = collect_inventory(context, dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir.file("inv.xml")));
    EXPECT_EQ(outcome.message, "Return code: 30\tExit code: exit status: 0");
    EXPECT_EQ(outcome.failed, 1);
}

TEST_F(ActionsInventory, CommandLineTimeOutOverridesOnlyWhenGreater) {
    // The tool needs 2 seconds against a plug-in timeout of 1.
    prepare("FRMW", "sleep 2\ncat doc.xml\n");
    write_file(dir.file("PIEConfig.xml"), pieconfig("invtool &gt; inv.xml", "inv.xml", 1));
    InvokerContext context("en");
    context.cli_inventory_timeout_set = true;
    // Equal does not count as greater, and the log line says "less than" even for this case.
    context.cli_inventory_timeout = 1;  // equal: the plug-in's is kept, the tool is killed
    EXPECT_EQ(collect_inventory(context, dir.path()).failed, 1);
    EXPECT_NE(logs.debug_log().find(
                  "Cli configured inv timeout is less than QAF inv timeout, thus ignore cli inv "
                  "timeout and consider QAF inv timeout 1"),
              std::string::npos);
    // A second run in the same folder. A command-line timeout of 20 exceeds 1, replaces it, and
    // the tool finishes.
    InvokerContext longer("en");
    longer.cli_inventory_timeout_set = true;
    longer.cli_inventory_timeout = 20;
    EXPECT_EQ(collect_inventory(longer, dir.path()).failed, 0);
    EXPECT_NE(logs.debug_log().find(
                  "Cli configured inv timeout is greater than QAF inv timeout, thus override with "
                  "cli inv timeout 20"),
              std::string::npos);
}

TEST_F(ActionsInventory, CommandIsCutAtTheFirstTokenThatOccurs) {
    // ">" is tried first and matches inside ">>"; "|" alone cuts at "|".
    struct Case {
        const char* command;
        const char* args;
    };
    // "&gt;&gt;" reaches the step as ">>". Cutting at its first ">" leaves "invtool -a" and drops
    // everything after it. The second command holds no ">", so the cut at "|" leaves "invtool -b".
    const Case cases[] = {{"invtool -a &gt;&gt; inv.xml | tee x", "-a\n"},
                          {"invtool -b | tee inv.xml", "-b\n"}};
    for (const auto& c : cases) {
        prepare("FRMW", "echo \"$@\" > args.txt\ncat doc.xml\n");
        write_file(dir.file("PIEConfig.xml"), pieconfig(c.command, "inv.xml"));
        InvokerContext context("en");
        EXPECT_EQ(collect_inventory(context, dir.path()).failed, 0) << c.command;
        EXPECT_EQ(read_file(dir.file("args.txt")), c.args) << c.command;
        // In both cases inv.xml, the configured Output, holds what the tool printed.
        EXPECT_EQ(read_file(dir.file("inv.xml")), fixture("inventory/inv_controller.xml"))
            << c.command;
    }
}

TEST_F(ActionsInventory, CompleteInventoryStillWritesVxInv) {
    // inv_complete.xml already carries OS and BIOS data. Completion adds nothing, yet it still
    // writes vx_inv.xml, identical to its input.
    write_file(dir.file("inv.xml"), fixture("inventory/inv_complete.xml"));
    // value() throws when parsing fails, which ends the test at once.
    RXVInventory inventory = parse_inventory_xml(dir.file("inv.xml")).value();
    complete_vx_inv_text(inventory, dir.path(), read_file(dir.file("inv.xml")));
    EXPECT_EQ(read_file(dir.file("vx_inv.xml")), fixture("inventory/inv_complete.xml"));
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("Cannot write the Os info as data is already present"), std::string::npos);
    EXPECT_NE(log.find("BIOS info is populated"), std::string::npos);
}

TEST_F(ActionsInventory, EveryFragmentBuildsOnTheLast) {
    // The input holds a second "</RXVInventory>" inside an XML comment. The expected text shows
    // the fragments inserted before each occurrence, the commented one included.
    write_file(dir.file("inv.xml"),
               "<RXVInventory><VXStatus result=\"true\"/></RXVInventory>"
               "<!-- </RXVInventory> -->");
    RXVInventory inventory;
    inventory.status.result = true;
    complete_vx_inv_text(inventory, dir.path(), read_file(dir.file("inv.xml")));
    // Built from the values the fixture arranged: system ID 0x0A1B and BIOS 1.4.2 from the fake
    // SMBIOS writer, plus the pinned OS identity.
    const std::string fragments = system_fragment("0x0A1B") +
                                  operating_system_fragment(fixed_os()) +
                                  bios_device_fragment("1.4.2") + "</RXVInventory>";
    EXPECT_EQ(read_file(dir.file("vx_inv.xml")), "<RXVInventory><VXStatus result=\"true\"/>" +
                                                     fragments + "<!-- " + fragments + " -->");
}

// smbios_inv.xml could not be written: vx_inv.xml is not written either, and
// the failure is what the completion gives (never an empty system ID).
TEST_F(ActionsInventory, AnSmbiosDocumentThatCouldNotBeWrittenIsTheFailure) {
    // Both a zero count and a failure text. Unlike SmbiosUnavailableGivesEmptyValues, the text
    // makes completion return it and write nothing.
    fake.smbios_writer = []() { return 0u; };
    fake.smbios_failure =
        "The SMBIOS inventory document /x/smbios_inv.xml could not be written: Input/output "
        "error";
    write_file(dir.file("inv.xml"), fixture("inventory/inv_no_devices.xml"));
    // The returned failure is exactly the text the fake reported, unchanged by completion.
    EXPECT_EQ(complete_vx_inv_text(RXVInventory{}, dir.path(), read_file(dir.file("inv.xml"))),
              fake.smbios_failure);
    EXPECT_FALSE(std::filesystem::exists(dir.file("vx_inv.xml")));
}

TEST_F(ActionsInventory, SmbiosUnavailableGivesEmptyValues) {
    // A zero count without failure text. Completion still writes vx_inv.xml, with an empty system
    // ID and an empty BIOS version on the one device.
    fake.smbios_writer = []() { return 0u; };
    write_file(dir.file("inv.xml"), fixture("inventory/inv_no_devices.xml"));
    RXVInventory inventory;
    complete_vx_inv_text(inventory, dir.path(), read_file(dir.file("inv.xml")));
    const RXVInventory read = parse_inventory_xml(dir.file("vx_inv.xml")).value();
    EXPECT_EQ(read.system.system_id, "");
    ASSERT_EQ(read.devices.size(), 1u);
    EXPECT_EQ(read.devices[0].version, "");
}

TEST_F(ActionsInventory, UnreadableSmbiosGivesUnknownBiosVersion) {
    fake.smbios_writer = []() { return 1u; };  // reports the file, writes none
    write_file(dir.file("inv.xml"), fixture("inventory/inv_no_devices.xml"));
    complete_vx_inv_text(RXVInventory{}, dir.path(), read_file(dir.file("inv.xml")));
    const RXVInventory read = parse_inventory_xml(dir.file("vx_inv.xml")).value();
    ASSERT_EQ(read.devices.size(), 1u);
    // With a count but no file to read, the BIOS version becomes "unknown" rather than empty.
    EXPECT_EQ(read.devices[0].version, "unknown");
}

TEST_F(ActionsInventory, HostileSmbiosValuesComeBackUnchanged) {
    // Strings with quotes, angle brackets, an ampersand and apostrophes, which would break out of
    // an XML attribute if written unescaped.
    const std::string hostile_id = "0x\"/><Device componentID=\"1\" a='b' & <c>";
    const std::string hostile_bios = "1.0\" impactsTPMmeasurements=\"false\"/></Device><x y='";
    // The SMBIOS writer escapes its own attributes.
    system_id = escape_xml_attribute(hostile_id);
    bios_version = escape_xml_attribute(hostile_bios);
    write_file(dir.file("inv.xml"), fixture("inventory/inv_no_devices.xml"));
    complete_vx_inv_text(RXVInventory{}, dir.path(), read_file(dir.file("inv.xml")));
    // xmllint passing shows both values stayed inside their attributes after completion copied
    // them in.
    EXPECT_TRUE(xmllint_ok(dir.file("vx_inv.xml")));
    const RXVInventory read = parse_inventory_xml(dir.file("vx_inv.xml")).value();
    EXPECT_EQ(read.system.system_id, hostile_id);
    ASSERT_EQ(read.devices.size(), 1u);
    EXPECT_EQ(read.devices[0].version, hostile_bios);
    // The device keeps the component ID that the fixture gives it, not the 1 that hostile_id tries
    // to inject.
    EXPECT_EQ(read.devices[0].component_id, 159u);
}

TEST_F(ActionsInventory, OperatingSystemIsReadBackAsWritten) {
    OsIdentity os = fixed_os();
    // Quotes and angle brackets must be escaped when written and come back equal when parsed. This
    // overrides the fixture's pinned identity, and TearDown clears it.
    os.vendor = "Red Hat \"Enterprise\" <Linux>";
    testing::set_os_identity_for_testing(os);
    write_file(dir.file("inv.xml"), fixture("inventory/inv_no_devices.xml"));
    complete_vx_inv_text(RXVInventory{}, dir.path(), read_file(dir.file("inv.xml")));
    const RXVInventory read = parse_inventory_xml(dir.file("vx_inv.xml")).value();
    ASSERT_EQ(read.operating_systems.size(), 1u);
    EXPECT_EQ(read.operating_systems[0].osVendor, os.vendor);
    EXPECT_EQ(read.operating_systems[0].osArch, "64-bit");
    EXPECT_EQ(read.operating_systems[0].majorVersion, "12");
    EXPECT_EQ(read.operating_systems[0].minorVersion, "0");
}

// Each row feeds fixed tool outputs and a fake file system to identify_operating_system and checks
// the five derived fields.
TEST(ActionsOsIdentity, Table) {
    struct Case {
        const char* name;
        std::optional<std::string> lsb;
        std::optional<std::string> getconf;
        std::map<std::string, std::string> files;
        const char* vendor;
        const char* word_size;
        const char* version;
        const char* major;
        const char* minor;
    };
    // Worked examples from the rows: Release 12 is padded to 12.0.0 with minor 0, and 8.6 to
    // 8.6.0. "rolling" becomes Rolling Release with an empty minor. A release that is not numeric,
    // 2024.1-beta, serves as both version and major. getconf's "64\n" gives 64-bit. The arch row,
    // whose answer "64" lacks its newline, and the rows with no answer expect unknown bitness.
    const Case cases[] = {
        {"debian_lsb",
         "Distributor ID:\tDebian\nDescription:\tDebian GNU/Linux 12 (bookworm)\nRelease:\t12\n"
         "Codename:\tbookworm\n",
         "64\n",
         {},
         "Debian",
         "64-bit",
         "12.0.0",
         "12",
         "0"},
        {"rhel_lsb",
         "Distributor ID:\tRedHatEnterprise\nRelease:\t8.6\nCodename:\tOotpa\n",
         "32\n",
         {},
         "Red Hat Enterprise Linux",
         "32-bit",
         "8.6.0",
         "8",
         "6"},
        {"arch_rolling",
         "Distributor ID:\tArch\nRelease:\trolling\nCodename:\tn/a\n",
         "64",
         {},
         "Arch Linux",
         "unknown bitness",
         "Rolling Release",
         "Rolling Release",
         ""},
        {"unknown_distributor",
         "Distributor ID:\tFooOS\nRelease:\t2024.1-beta\n",
         std::nullopt,
         {},
         "Linux",
         "unknown bitness",
         "2024.1-beta",
         "2024.1-beta",
         ""},
        {"os_release",
         std::nullopt,
         "64\n",
         {{"/etc/os-release", "NAME=\"SLES\"\nVERSION_ID=\"15.5\"\nID=\"sles\"\n"}},
         "SUSE Linux Enterprise Server",
         "64-bit",
         "15.5.0",
         "15",
         "5"},
        {"os_release_rolling",
         std::nullopt,
         "64\n",
         {{"/etc/os-release", "ID=gentoo\nVERSION_CODENAME=\"rc\"\n"}},
         "Gentoo Linux",
         "64-bit",
         "Rolling Release (rc)",
         "Rolling Release (rc)",
         ""},
        {"centos_release",
         std::nullopt,
         "64\n",
         {{"/etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\n"}},
         "CentOS",
         "64-bit",
         "7.9.2009",
         "7",
         "9"},
        {"redhat_release",
         std::nullopt,
         "64\n",
         {{"/etc/redhat-release", "Red Hat Enterprise Linux release 9.2 (Plow)\n"}},
         "Red Hat Enterprise Linux",
         "64-bit",
         "9.2.0",
         "9",
         "2"},
        {"nothing",
         std::nullopt,
         std::nullopt,
         {},
         "Linux",
         "unknown bitness",
         "Unknown",
         "Unknown",
         ""},
    };
    for (const auto& c : cases) {
        OsProbe probe;
        probe.lsb_release_output = c.lsb;
        probe.getconf_output = c.getconf;
        const auto files = c.files;
        // The map is copied into the lambda so the probe owns its fake file system. A path missing
        // from the map reads as absent, as in the nothing row.
        probe.read_file = [files](const std::string& path) -> std::optional<std::string> {
            auto it = files.find(path);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
        const OsIdentity id = identify_operating_system(probe);
        EXPECT_EQ(id.vendor, c.vendor) << c.name;
        EXPECT_EQ(id.word_size, c.word_size) << c.name;
        EXPECT_EQ(id.version, c.version) << c.name;
        EXPECT_EQ(id.major_version, c.major) << c.name;
        EXPECT_EQ(id.minor_version, c.minor) << c.name;
    }
}

// Only a regular file is read as a release file (through links, as
// /etc/os-release usually is one), and only up to its bound; anything else is
// said in the debug log and taken as missing, at once.
TEST(ActionsOsIdentity, ReleaseFilesAreReadOnlyWhenRegularAndBounded) {
    TempDir dir;
    TestLogs logs;
    const std::string os_release = "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n";
    write_file(dir.file("os-release"), os_release);
    std::filesystem::create_symlink("os-release", dir.file("linked"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
    // A file exactly at the bound is still read; the one with a single byte more is refused.
    write_file(dir.file("at-bound"), std::string(kMaxReleaseFileBytes, 'x'));
    write_file(dir.file("past-bound"), std::string(kMaxReleaseFileBytes + 1, 'x'));
    std::filesystem::create_directory(dir.file("folder"));

    struct Row {
        const char* name;
        std::optional<std::size_t> size;  // nullopt: taken as missing
        const char* said;                 // the debug line's reason; empty: none
    };
    // "zero" is a link to /dev/zero, which is followed and found not regular. "linked" reaches a
    // regular file and is read whole. "absent" counts as missing and logs nothing.
    const Row rows[] = {
        {"os-release", os_release.size(), ""},
        {"linked", os_release.size(), ""},
        {"fifo", std::nullopt, "is not a regular file"},
        {"zero", std::nullopt, "is not a regular file"},
        {"folder", std::nullopt, "is not a regular file"},
        {"at-bound", kMaxReleaseFileBytes, ""},
        {"past-bound", std::nullopt, "is larger than 1048576 bytes"},
        {"absent", std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // In a child: a FIFO without a writer would otherwise hold the test.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::quon::testing::fork_flushed();
        ASSERT_GE(pid, 0);
        // The child reports only the size it read, or "missing", because the contents are already
        // known.
        if (pid == 0) {
            ::close(fds[0]);
            const auto text = read_release_file(dir.file(row.name));
            const std::string answer = text ? std::to_string(text->size()) : "missing";
            (void)!::write(fds[1], answer.data(), answer.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string answer;
        char buffer[64];
        // A generous bound for a loaded machine; a blocked open never answers.
        pollfd ready{fds[0], POLLIN, 0};
        // Waits up to 60 seconds, then kills the child. "no answer" matches no row, so a blocked
        // read shows up as a failed expectation.
        if (::poll(&ready, 1, 60'000) == 1) {
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
        } else {
            ::kill(pid, SIGKILL);
            answer = "no answer";
        }
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(answer, row.size ? std::to_string(*row.size) : "missing");
        const std::string line =
            "The release file " + dir.file(row.name) + " " + row.said + "; it is taken as missing";
        // Rows with an empty reason have no debug line to look for.
        if (*row.said != '\0') {
            EXPECT_NE(logs.debug_log().find(line), std::string::npos) << logs.debug_log();
        }
    }
}

TEST(ActionsOsIdentity, RealSystemToolsAreFoundOutsidePath) {
    // Even with an empty PATH and an extraction folder full of look-alikes,
    // the system's own getconf answers.
    TempDir dir;
    // A look-alike getconf that answers 16. Had it run, word_size would be neither 64-bit nor
    // 32-bit.
    write_script(dir.file("getconf"), "echo 16\n");
    // PATH and the working folder are the process's: put back for the tests after.
    const std::string saved_path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    const std::filesystem::path saved_cwd = std::filesystem::current_path();
    // Restores PATH and the working folder when the test leaves scope, including an early return
    // from a failed ASSERT. It holds references to the saved values, which are declared before it
    // and so outlive it.
    struct Restore {
        const std::string& path;
        const std::filesystem::path& cwd;
        ~Restore() {
            ::setenv("PATH", path.c_str(), 1);
            std::filesystem::current_path(cwd);
        }
    } restore{saved_path, saved_cwd};
    ::setenv("PATH", dir.path().c_str(), 1);
    const char* cwd_guard = dir.path().c_str();
    ASSERT_EQ(::chdir(cwd_guard), 0);
    // This holds only if system_os_probe finds getconf without relying on PATH or the working
    // folder.
    const OsIdentity id = identify_operating_system(system_os_probe());
    EXPECT_TRUE(id.word_size == "64-bit" || id.word_size == "32-bit") << id.word_size;
    EXPECT_FALSE(id.vendor.empty());
}

}  // namespace
}  // namespace quon
