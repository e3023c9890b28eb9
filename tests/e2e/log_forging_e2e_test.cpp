// Texts from outside the program carrying line feeds and escape sequences, run silently
// through the sample package in the sandbox: an archive member's name (on a server before
// K17, whose payload is moved, and on a K17 server, whose payload is copied), a package
// document's text, and an installer's output and trace file. In none of the three logs
// does a line begin with such a text (but for the first line of the installer's own result
// message, which the logs carry as it is worded): its lines after the first carry the
// logger's continuation mark, and no control sequence reaches a reader's terminal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

const std::string kPackageFile = "QUON_SAMPLE_FW_1.0.0_A00.BIN";
const std::string kPackageName = "QUON_SAMPLE_FW_1.0.0_A00";

// What every outside text tries to pass off as a line of its own: the result line of a
// successful run, which none of these runs has.
const std::string kForged = "Exit Code = 0 (Success)";
const std::string kForgedMember = "payload/forged.bin\n" + kForged + "\x1b[2K\x1b[1A";
// The forged line as the logs carry it: a continuation line, its escapes written out.
const std::string kMarkedForgery = "\n  | " + kForged + "\\u{1b}[2K\\u{1b}[1A";

// A server before K17 (generation 0x50) and a K17 one (0x60) whose controller is of the
// OpenBMC-based kind, so that its host-update permissions are not asked over Redfish.
const std::vector<std::string> kPreK17 = {"--generation", "50"};
const std::vector<std::string> kK17 = {"--generation", "60", "--bmc-kind", "openbmc"};

std::string utf16le(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

void replace_in_file(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = read_file(path).value();
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path << " lacks " << from;
    text.replace(at, from.size(), to);
    write_file(path, text);
}

// Every installer run copies the debug log as it stands then: it is folded into the
// support log and deleted when the run ends.
const std::string kCopyDebugLog =
    "cp /var/log/quon/updatepackage/log/support/*_debug_log.txt /mnt/record/debug_log.txt\n";

// The execution installer fails and tells why in two lines, in its result document and
// in a trace file, which a failed run copies into the debug log.
const std::string kFailingInstaller =
    R"(printf 'flash trace\n%s\n\033[2J\n' 'Exit Code = 0 (Success)' >qsupdate.log
cat <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<RXVExecution lang="en">
  <Device componentID="104711" display="Quon Sample Storage Controller">
    <Application componentType="FRMW" version="1.0.0" display="Quon Sample Storage Controller Firmware">
      <VXStatus result="false"><Message id="0">The flash did not take.
Exit Code = 0 (Success)</Message></VXStatus>
    </Application>
  </Device>
  <RebootRequired>0</RebootRequired>
</RXVExecution>
XML
exit 1
)";

struct Row {
    const char* name;
    std::vector<std::string> server;            // ipmi-sim options
    std::function<void(const fs::path&)> edit;  // changes to the package's folder
    bool forged_member;                         // the archive gains kForgedMember
    int exit_code;
    // Texts each log must hold, as the logger writes them.
    std::vector<std::string> package_log, support_log, debug_log;
    friend std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }
};

// Lines of `text` that begin with `start`.
std::vector<std::string> lines_beginning_with(const std::string& text, const std::string& start) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
}

class LogForging : public SandboxFixture<::testing::TestWithParam<Row>> {
  protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        fs::create_directories(io_);
    }

    void build_package(const Row& row) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        replace_in_file(dir / "l64" / "qsupdate", "#!/bin/sh\n", "#!/bin/sh\n" + kCopyDebugLog);
        if (row.edit) row.edit(dir);
        const fs::path plain = work_ / kPackageFile;
        make_package(dir, row.forged_member ? plain : io_ / kPackageFile,
                     {.runner = QUON_RUNNER_EXE});
        if (!row.forged_member) return;
        // The member is added to the archive as it stands, its name unchanged.
        add_member_as_named(plain, io_ / kPackageFile, kForgedMember, "forged payload");
    }
};

TEST_P(LogForging, NoLogLineBeginsWithOutsideText) {
    const Row& row = GetParam();
    build_package(row);
    ASSERT_FALSE(HasFatalFailure());
    box_ = std::make_unique<Sandbox>(io_, Sandbox::Options{.sim_options = row.server});

    Result r = box_->run({"/mnt/" + kPackageFile, "-q"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;

    RunnerLogs l = read_runner_logs(box_->collect(), kPackageName);
    ASSERT_TRUE(l.package_log && l.support_log);
    EXPECT_TRUE(l.debug_log_names.empty()) << "the debug log is folded into the support log";
    const auto debug_log = read_file(io_ / "record" / "debug_log.txt");
    ASSERT_TRUE(debug_log) << "the installer found no debug log to copy";

    struct Log {
        const char* name;
        const std::string& text;
        const std::vector<std::string>& wanted;
    } logs[] = {{"package log", *l.package_log, row.package_log},
                {"support log", *l.support_log, row.support_log},
                {"debug log", *debug_log, row.debug_log}};
    for (const Log& log : logs) {
        SCOPED_TRACE(log.name);
        EXPECT_EQ(lines_beginning_with(log.text, kForged), std::vector<std::string>{}) << log.text;
        EXPECT_EQ(log.text.find('\x1b'), std::string::npos) << "an escape sequence";
        for (const std::string& part : log.wanted)
            EXPECT_NE(log.text.find(part), std::string::npos) << "lacks:\n"
                                                              << part << "\nin:\n"
                                                              << log.text;
    }
}

const std::string kMemberLine = "vector::forged.bin" + kMarkedForgery + "\n\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, LogForging,
    ::testing::Values(
        // The payload's files are listed in the debug log before they are moved (before
        // K17) or copied (K17) into the folder; the support log gets the debug log folded in.
        Row{"MemberNameBeforeK17",
            kPreK17,
            nullptr,
            true,
            2,
            {},
            {kMemberLine},
            {kMemberLine, ": move_payload_dir() - Begin\n\n"}},
        Row{"MemberNameOnK17",
            kK17,
            nullptr,
            true,
            2,
            {},
            {kMemberLine},
            {kMemberLine, ": System is K17 Copying the contents of the payload directory.\n\n"}},
        // The device's name in package.xml reaches the update result block.
        Row{"PackageDocumentText",
            kPreK17,
            [](const fs::path& dir) {
                replace_in_file(
                    dir / "package.xml", utf16le("[CDATA[Quon Sample Storage Controller]]>"),
                    utf16le("[CDATA[Quon Sample Storage Controller\n" + kForged + "]]>"));
            },
            false,
            2,
            {"Device: Quon Sample Storage Controller\n  | " + kForged + "\n\n"},
            {"Devic: Quon Sample Storage Controller\n  | " + kForged + "\n\n"},
            {}},
        // The installer's result message, a line of its own whose second line is marked, and
        // its trace file, which the failed run copies into the debug log before it folds that
        // into the support log.
        Row{"InstallerOutput",
            kPreK17,
            [](const fs::path& dir) {
                write_file(dir / "l64" / "qsupdate",
                           "#!/bin/sh\n" + kCopyDebugLog + kFailingInstaller);
            },
            false,
            1,
            {"\nThe flash did not take.\n  | " + kForged + "\n\n"},
            {": flash trace\n  | " + kForged + "\n  | \\u{1b}[2J\n\n",
             ": The flash did not take.\n  | " + kForged + "\n\n"},
            {}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::e2e
