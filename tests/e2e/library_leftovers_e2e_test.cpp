// The sample package whose installers leave things where the library side
// works in the extraction folder: hard links to a file outside, FIFOs and
// devices under the names of its trace logs; FIFOs and links under the
// names of the files it reads (the debug marker, the IPMI library's
// configuration, the rule documents); and anything but a regular file of its
// own under the name of the SMBIOS inventory document. The file outside is
// whole after the run, nothing waits (the run's cap is only a fail-safe), the
// run ends as it does without them, and its logs say what stood there. The
// rows with FIFOs run again where openat2 is missing or refused and where no
// mount id is told.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "sample_package_runs.h"
#include "support/older_kernels.h"

namespace quon::e2e {
namespace {

using quon::testing::kOlderKernels;
using quon::testing::name_of;
using quon::testing::OlderKernel;

constexpr int kUpdated = 2;  // the sample's update, which needs a reboot, run without -r

const std::string kOutsideText = "<kept>a file of the host, outside the folder</kept>\n";
const std::string kLogs =
    "baseutils.log debug_status.log activationre.log zrmipmi.log "
    "zrmipmi_internal.log";

// The library side's debug logger opens one log a run: the SMBIOS reader's
// while the debug marker stands (the inventory's step), else the rule
// engine's. (The IPMI library's and the Redfish library's logs are written
// where the run speaks to a controller with the marker standing, which the
// sample's run does not.)
const std::vector<std::string> kSmbiosLog = {"baseutils.log"};
const std::vector<std::string> kRulesLog = {"activationre.log"};

struct Row {
    const char* name;
    std::string inventory_leaves;   // shell lines the inventory installer runs first
    std::string update_leaves;      // and the update installer
    std::vector<std::string> said;  // lines the logs hold; @ stands for the folder
    bool kernels = false;           // run again under each filter
};

std::string each_log(const std::string& command) {
    return "for n in " + kLogs + "; do " + command + "; done";
}

std::vector<std::string> replaced_logs(const std::vector<std::string>& logs,
                                       const std::string& kind) {
    std::vector<std::string> said;
    for (const std::string& name : logs)
        said.push_back("@/" + name + " was " + kind +
                       ": replaced by a new file, not written through");
    return said;
}

std::string not_read(const std::string& name, const std::string& kind) {
    return "@/" + name + " is " + kind + ", not a regular file: not read";
}

const std::vector<Row>& rows() {
    static const std::vector<Row> all = {
        {.name = "HardLinksAtTheLogs",
         .inventory_leaves = each_log("ln /tmp/outside $n"),
         .said = replaced_logs(kSmbiosLog, "a hard link of a file with 6 names")},
        {.name = "FifosAtTheLogs",
         .inventory_leaves = each_log("mkfifo $n"),
         .said = replaced_logs(kSmbiosLog, "a FIFO"),
         .kernels = true},
        {.name = "DevicesAtTheLogs",
         .inventory_leaves = each_log("mknod $n c 1 3"),
         .said = replaced_logs(kSmbiosLog, "a character device")},
        // Without the marker after the inventory's step, the rule engine's log.
        {.name = "HardLinksAtTheLogsWithoutTheMarker",
         .inventory_leaves = "rm qafdebuglog && " + each_log("ln /tmp/outside $n"),
         .said = replaced_logs(kRulesLog, "a hard link of a file with 6 names")},
        {.name = "FifosAtTheLogsWithoutTheMarker",
         .inventory_leaves = "rm qafdebuglog && " + each_log("mkfifo $n"),
         .said = replaced_logs(kRulesLog, "a FIFO")},
        {.name = "DevicesAtTheLogsWithoutTheMarker",
         .inventory_leaves = "rm qafdebuglog && " + each_log("mknod $n c 1 3"),
         .said = replaced_logs(kRulesLog, "a character device")},
        // The marker and the configuration are read after the inventory
        // installer (the SMBIOS reader, the IPMI library), the rule documents
        // after the update installer.
        {.name = "FifosAtTheFilesRead",
         .inventory_leaves = "rm -f qafdebuglog && mkfifo qafdebuglog ZRMIPMIConfig.xml",
         .update_leaves = "rm -f validation.xml && mkfifo validation.xml",
         .said = {not_read("qafdebuglog", "a FIFO"), not_read("ZRMIPMIConfig.xml", "a FIFO"),
                  not_read("validation.xml", "a FIFO")},
         .kernels = true},
        {.name = "LinksAtTheFilesRead",
         .inventory_leaves = "rm -f qafdebuglog && ln -s /tmp/outside qafdebuglog && "
                             "ln -s /tmp/outside ZRMIPMIConfig.xml",
         .update_leaves = "rm -f validation.xml && ln -s /tmp/outside validation.xml",
         .said = {not_read("qafdebuglog", "a symbolic link"),
                  not_read("ZRMIPMIConfig.xml", "a symbolic link"),
                  not_read("validation.xml", "a symbolic link")}},
        // The rule engine reads package.xml first: one that is not read
        // leaves validation.xml unread.
        {.name = "AFifoAtThePackageDocumentAfterTheUpdate",
         .update_leaves = "rm -f package.xml && mkfifo package.xml",
         .said = {not_read("package.xml", "a FIFO")}},
        {.name = "ALinkAtThePackageDocumentAfterTheUpdate",
         .update_leaves = "rm -f package.xml && ln -s /tmp/outside package.xml",
         .said = {not_read("package.xml", "a symbolic link")}},
        // The SMBIOS inventory document, written after the inventory
        // installer unless it stands there already.
        {.name = "AFifoAtTheSmbiosInventory",
         .inventory_leaves = "mkfifo smbios_inv.xml",
         .said = {"@/smbios_inv.xml is not the document: it is a FIFO: written anew"}},
        {.name = "ADeviceAtTheSmbiosInventory",
         .inventory_leaves = "mknod smbios_inv.xml c 1 3",
         .said = {"@/smbios_inv.xml is not the document: it is a character device: written anew"}},
        {.name = "ALinkAtTheSmbiosInventory",
         .inventory_leaves = "ln -s /tmp/outside smbios_inv.xml",
         .said = {"@/smbios_inv.xml is not the document: it is a symbolic link: written anew"}},
        {.name = "AHardLinkAtTheSmbiosInventory",
         .inventory_leaves = "ln /tmp/outside smbios_inv.xml",
         .said = {"@/smbios_inv.xml is a hard link of a file with 2 names, not the document: "
                  "written anew"}},
    };
    return all;
}

// `line` as a pattern, @ standing for an extraction folder as the run names it.
std::string as_pattern(const std::string& line) {
    std::string pattern;
    for (const char c : line) {
        if (c == '@') {
            pattern += "/(tmp|opt/quon)/[-0-9a-f]{36}";
        } else {
            if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
                pattern += '\\';
            pattern += c;
        }
    }
    return pattern;
}

struct Param {
    const Row* row;
    OlderKernel kernel;
    std::string name() const { return row->name + std::string(name_of(kernel)); }
    friend std::ostream& operator<<(std::ostream& os, const Param& p) { return os << p.name(); }
};

std::vector<Param> params() {
    std::vector<Param> all;
    for (const Row& row : rows()) {
        for (const OlderKernel kernel : kOlderKernels) {
            all.push_back({&row, kernel});
            if (!row.kernels) break;
        }
    }
    return all;
}

// The sample package, UTF-16 as it ships, with `rules` added to its package.xml.
std::string with_rules(const std::string& utf16, const std::string& rules) {
    std::string text;
    for (std::size_t i = 2; i + 1 < utf16.size(); i += 2) text += utf16[i];
    const std::string end = "</SoftwareComponent>";
    text.insert(text.rfind(end), "<ActivationRules>" + rules + "</ActivationRules>\n");
    std::string out = "\xFF\xFE";
    for (const char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

class LibraryLeftovers : public SamplePackageRuns, public ::testing::WithParamInterface<Param> {
  protected:
    void build(const Row& row) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        // A rule, so that the rule engine reads validation.xml and writes its log.
        write_file(dir / "package.xml",
                   with_rules(*read_file(dir / "package.xml"),
                              "<Rule index=\"1\" name=\"reboot\"><Message text=\"Restart the "
                              "system to activate the firmware.\"/><RebootRequiredRule/></Rule>"));
        begin_installers(dir, row.inventory_leaves, row.update_leaves);
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        shell("printf '%s' '" + kOutsideText + "' >/tmp/outside");
    }
};

TEST_P(LibraryLeftovers, NothingOutsideIsWrittenNothingWaitsAndTheRunSaysWhatStoodThere) {
    const Param& p = GetParam();
    const Row& row = *p.row;
    build(row);
    const std::vector<std::string> argv = {
        QUON_OLDER_KERNEL, p.kernel == OlderKernel::Current ? "Current" : name_of(p.kernel),
        kPackage, "-q"};
    // The cap is only a fail-safe: a run that waited on a FIFO would never end.
    const Result r = box_->run(argv, {.timeout = std::chrono::seconds(240)});
    ASSERT_FALSE(r.timed_out) << "the run waited\n" << r.out << r.err;
    ASSERT_NE(r.exit_code, 125) << r.err;
    EXPECT_EQ(r.exit_code, kUpdated) << r.out << r.err;
    EXPECT_EQ(output_of("cat /tmp/outside"), kOutsideText) << "the file outside was written";
    EXPECT_EQ(left_behind(), "");
    const RunnerLogs l = logs();
    ASSERT_TRUE(l.support_log.has_value());
    for (const std::string& line : row.said) {
        const std::regex said(as_pattern(line));
        EXPECT_TRUE(std::regex_search(*l.support_log, said)) << line << "\n" << *l.support_log;
    }
}

INSTANTIATE_TEST_SUITE_P(Installers, LibraryLeftovers, ::testing::ValuesIn(params()),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quon::e2e
