// The host-update permission chain in one process, the way a run goes through
// it: a real package file (tools/make-package over the sample package) is read
// and extracted by the runner's own steps, and the inventory action asks the
// real lockdown manager and the real identity-module collector. Below them the
// simulated controller plays a server before K17 whose identity module rebrands
// it, opens the secure-update session and presents the disk; the test device
// probe finds the disk's FAT image and the test mounter shows a control file
// that withholds the BIOS permission only.
//
// GetIPMIPMDetails sends standard error to /dev/null for the rest of its
// process, so each row runs from the package file on in a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "actions/execute_action.h"
#include "core/logger.h"
#include "core/package_file.h"
#include "core/result_codes.h"
#include "core/testing_hooks.h"
#include "documents/invoker_context.h"
#include "documents/selfextractable_controller.h"
#include "extractor/package_hashes.h"
#include "extractor/temp_folder.h"
#include "platform/testing_hooks.h"
#include "runner/flows/controller_steps.h"
#include "support/pmdata_test_support.h"
#include "support/runner_test_util.h"

namespace quon::actions_test {
namespace {

namespace fs = std::filesystem;
using namespace quon::pmdata_test;
using quon::sim::ControllerState;

const fs::path kSamplePackage = fs::path(QUON_SOURCE_DIR) / "examples/sample-package";
const fs::path kMakePackage = fs::path(QUON_SOURCE_DIR) / "tools/make-package";
// QAFCtrl.xml: updates allowed, BIOS withheld, controller and ZM allowed.
const fs::path kDiskTree = fs::path(QUON_FIXTURES_DIR) / "actions/permission_chain/disk";
// SMBIOS tables of another maker's server: the manufacturer the rebrand uses.
const fs::path kSmbios = fs::path(QUON_FIXTURES_DIR) / "platform/smbios/other_vendor";

const char kLockdownText[] =
    "Update is terminated, as lockdown mode is enabled. Disable lockdown mode and try update "
    "again.";

// The debug-log messages of the action up to the permission decision.
const std::vector<std::string> kPermissionGate = {
    "execute_action() - Begin",
    "execute_action() - Context type is Inventory",
    "execute_action() - check for IDM update permissions",
    "validate_pm_data() - Begin",
    "get_is_system_k17_or_higher() : Begin",
    "System is Pre K17",
    "get_is_system_k17_or_higher(): End",
    log_text("\npm_data = 13"),
    "PM data available.",
};

// The IPMI requests of the permission query: the generation, then the
// collector's status, lockdown and brand queries and its secure-update session.
const std::vector<std::string> kPermissionRequests = {
    "30 bd",
    "30 a9 12 00 00 00",
    "30 d0 01 29 08 00 00 00",
    "30 a9 14 00 00 00",
    "30 a9 13 00 00 00",
    "30 a2 21 fa 00 07 ff ff 00 00 00 00",
    "30 a2 23 34 12 00 00 00 00",
    "30 a2 01 34 12 00 00",
};

std::vector<std::string> with(std::vector<std::string> first,
                              const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

struct ChainRow {
    const char* name;
    const char* component_type;  // ComponentType value= of package.xml
    const char* category;        // Category value=
    bool locked = false;         // the controller reports lockdown mode
    std::uint8_t pm_status = 2;  // identity module: 1 debrand, 2 string, 3 complete rebrand
    ResultCode code = rc::Success;
    bool installer_runs = false;
    // The action's debug-log messages: all of them when `exact`, else the first ones.
    std::vector<std::string> messages{};
    bool exact = true;
    std::vector<std::string> requests{};  // IPMI requests the action sent
    std::string package_log{};            // what the action added to the package log
};
void PrintTo(const ChainRow& row, std::ostream* os) { *os << row.name; }

ChainRow refused_by_lockdown(const char* name, const char* type, const char* category) {
    return {.name = name,
            .component_type = type,
            .category = category,
            .locked = true,
            .code = rc::LockdownEnabled,
            .messages = {"execute_action() - Begin", "execute_action() - Context type is Inventory",
                         "execute_action() - Lockdown is enabled", "execute_action() - End"},
            .package_log = std::string(kLockdownText) + "\n\n"};
}

ChainRow let_through(const char* name, const char* type, const char* category) {
    return {.name = name,
            .component_type = type,
            .category = category,
            .installer_runs = true,
            .messages = with(kPermissionGate, {"validate_pm_data() - end 0"}),
            .exact = false,
            .requests = kPermissionRequests};
}

const ChainRow kRows[] = {
    {.name = "BiosPackageIsRefused",
     .component_type = "BIOS",
     .category = "BI",
     .code = rc::UpdatesNotAllowed,
     .messages =
         with(kPermissionGate,
              {"Found BIOS update package.. Update not allowed!!!", "validate_pm_data() - end 173",
               "pre_install_check() - validate pm data failed!!!", "execute_action() - End"}),
     .requests = kPermissionRequests},
    // A debranded server: the collector asks for the default brand name only.
    {.name = "BiosPackageIsRefusedOnADebrandedServer",
     .component_type = "BIOS",
     .category = "BI",
     .pm_status = 1,
     .code = rc::UpdatesNotAllowed,
     .messages =
         with(kPermissionGate,
              {"Found BIOS update package.. Update not allowed!!!", "validate_pm_data() - end 173",
               "pre_install_check() - validate pm data failed!!!", "execute_action() - End"}),
     .requests = {"30 bd", "30 a9 12 00 00 00", "30 d0 01 29 08 00 00 00", "30 a9 13 00 00 00",
                  "30 a2 21 fa 00 07 ff ff 00 00 00 00", "30 a2 23 34 12 00 00 00 00",
                  "30 a2 01 34 12 00 00"}},
    {.name = "BiosPackageIsRefusedOnACompletelyRebrandedServer",
     .component_type = "BIOS",
     .category = "BI",
     .pm_status = 3,
     .code = rc::UpdatesNotAllowed,
     .messages =
         with(kPermissionGate,
              {"Found BIOS update package.. Update not allowed!!!", "validate_pm_data() - end 173",
               "pre_install_check() - validate pm data failed!!!", "execute_action() - End"}),
     .requests = kPermissionRequests},
    let_through("StorageFirmwarePackageRuns", "FRMW", "SF"),
    // Only the BIOS permission is withheld: a controller package goes through.
    let_through("ControllerPackageRuns", "FRMW", "Olvex with Zemora Controller"),
    refused_by_lockdown("LockdownRefusesBios", "BIOS", "BI"),
    refused_by_lockdown("LockdownRefusesStorageFirmware", "FRMW", "SF"),
    refused_by_lockdown("LockdownRefusesController", "FRMW", "Olvex with Zemora Controller"),
};

// What the child reports back through its result pipe.
struct Outcome {
    int code = -1;
    std::string message;
    std::vector<std::string> requests;
    std::size_t mounts = 0;
    std::uintmax_t package_log_from = 0, support_log_from = 0, debug_log_from = 0;
};

constexpr char kSep = '\x1f';

std::string encode(const Outcome& o) {
    std::string requests;
    for (const auto& r : o.requests) requests += r + "\n";
    std::ostringstream s;
    s << o.code << kSep << o.message << kSep << requests << kSep << o.mounts << kSep
      << o.package_log_from << kSep << o.support_log_from << kSep << o.debug_log_from;
    return s.str();
}

Outcome decode(const std::string& text) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(kSep, start);
        f.push_back(text.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    Outcome o;
    if (f.size() != 7) return o;
    o.code = std::stoi(f[0]);
    o.message = f[1];
    std::istringstream lines(f[2]);
    for (std::string line; std::getline(lines, line);) o.requests.push_back(line);
    o.mounts = std::stoul(f[3]);
    o.package_log_from = std::stoull(f[4]);
    o.support_log_from = std::stoull(f[5]);
    o.debug_log_from = std::stoull(f[6]);
    return o;
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

std::string text_from(const std::string& path, std::uintmax_t offset) {
    const std::string text = read_file(path);
    return offset <= text.size() ? text.substr(offset) : std::string();
}

void replace_once(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

class PermissionChain : public SecureDiskHost, public ::testing::WithParamInterface<ChainRow> {
  protected:
    void SetUp() override {
        SecureDiskHost::SetUp();
        sgLoaded = true;

        quon::testing::set_updatepackage_dir_for_testing((work_dir() / "updatepackage/").string());
        fs::create_directories(work_dir() / "updatepackage/log/support");
        init_logger("", false, 0);

        platform::SmbiosSources smbios;
        smbios.entry_point_file = (kSmbios / "smbios_entry_point").string();
        smbios.table_file = (kSmbios / "DMI").string();
        smbios.memory_device = (work_dir() / "no-mem").string();
        smbios.esxi_device = (work_dir() / "no-esxi").string();
        quon::testing::set_smbios_sources_for_testing(smbios);

        // A rebranded server before K17.
        ControllerState state = sim.state();
        state.full_pm_status = true;
        state.product_name = "Example Box 9";
        state.default_product_name = "Example Default";
        state.generation = 0x50;
        state.secure_update_session = 0x1234;
        sim.set_state(state);

        // The controller's disk: a FAT image labelled SECUPD behind an emulated
        // SCSI host, there only while the session presents it.
        const fs::path image = root / "images/secupd.img";
        make_fat_image(image, {"-F", "12", "-n", "SECUPD"}, 1440);
        add_generic("sg0", generic_device(0, 0, 0, 0, 0));
        add_generic("sg1", generic_device(6, 0, 0, 0));
        probe.add("/dev/sda", disk_device(0, 0, 0, 0, root / "images/none.img"));
        probe.add("/dev/sdb", disk_device(6, 0, 0, 0, image));
        probe.present = [this] { return sim.state().disk_presented; };
        mounter.present = probe.present;
        mounter.trees["/dev/sdb"] = kDiskTree;
    }

    void TearDown() override {
        if (!folder_.empty() && folder_.rfind("/tmp/", 0) == 0) fs::remove_all(folder_);
        quon::testing::reset_smbios_sources_for_testing();
        SecureDiskHost::TearDown();
    }

    // The sample package with the row's type and category, and an inventory
    // installer that notes each run and whether the marker file was there.
    void make_package_file(const ChainRow& row) {
        const fs::path source = work_dir() / "package";
        fs::copy(kSamplePackage, source, fs::copy_options::recursive);

        ToolResult utf8 = run_tool(
            {"/usr/bin/iconv", "-f", "UTF-16", "-t", "UTF-8", (source / "package.xml").string()});
        ASSERT_EQ(utf8.status, 0) << utf8.output;
        std::string text = utf8.output;
        replace_once(text, "<ComponentType value=\"FRMW\">",
                     std::string("<ComponentType value=\"") + row.component_type + "\">");
        replace_once(text, "<Category value=\"SF\">",
                     std::string("<Category value=\"") + row.category + "\">");
        write_file(work_dir() / "package.utf8.xml", text);
        ToolResult utf16 = run_tool({"/usr/bin/iconv", "-f", "UTF-8", "-t", "UTF-16LE",
                                     (work_dir() / "package.utf8.xml").string()});
        ASSERT_EQ(utf16.status, 0) << utf16.output;
        write_file(source / "package.xml", "\xFF\xFE" + utf16.output);

        std::string installer = read_file(source / "l64/qsinv");
        const std::size_t body = installer.find('\n') + 1;
        installer.insert(body,
                         "[ -f qafdebuglog ] && m=marker || m=no-marker\n"
                         "echo \"qsinv $* $m\" >> installer-runs.txt\n");
        write_file(source / "l64/qsinv", installer);
        ::chmod((source / "l64/qsinv").c_str(), 0755);

        // The runner's image is not needed: only the appended archive is read.
        write_file(work_dir() / "runner-image", "runner image stand-in\n");
        package_file_ = work_dir() / "QUON_CHAIN_TEST_1.0.0_A00.BIN";
        ToolResult made =
            run_tool({"/usr/bin/python3", kMakePackage.string(), source.string(),
                      package_file_.string(), "--runner", (work_dir() / "runner-image").string()});
        ASSERT_EQ(made.status, 0) << made.output;
    }

    // The run's package and support logs, where the logger keeps them.
    std::string package_log() const {
        return (work_dir() / "updatepackage/log" / log_file_name(get_package_name(), ".txt"))
            .string();
    }
    static std::string support_log() {
        return get_support_log_dir() + log_file_name(get_package_name(), ".log");
    }

    // From the package file to the end of the inventory action, as a run does:
    // package.xml read from the archive (which fills the branding and lockdown
    // record), the extraction folder prepared, then the action.
    Outcome run_row() {
        const std::string console = (work_dir() / "console.txt").string();
        const fs::path folder_note = work_dir() / "folder.txt";
        ChildOutcome child = run_in_child([this, console, folder_note] {
            Outcome o;
            bind_package_file(package_file_.string());
            SelfExtractableController controller = parse_package_xml();
            if (pre_install_check(controller) != rc::Success) return std::string("no folder");
            // Known to the parent even if the rest of the child fails.
            write_file(folder_note, controller.extraction_dir);

            o.package_log_from = size_of(package_log());
            o.support_log_from = size_of(support_log());
            o.debug_log_from = size_of(get_debug_log_path());
            const std::size_t sent_before = sim.requests().size();
            std::cout.flush();
            std::fflush(stdout);
            const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(out, STDOUT_FILENO);

            const ActionResult result =
                execute_action("Inventory", controller.extraction_dir, InvokerContext("en"), false);

            std::cout.flush();
            std::fflush(stdout);
            o.code = result.code;
            o.message = result.message;
            const auto sent = sim.requests();
            for (std::size_t i = sent_before; i < sent.size(); ++i)
                o.requests.push_back(sent[i].hex());
            o.mounts = mounter.mounts.size();
            return encode(o);
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.stderrText, "");
        Outcome outcome = decode(child.result);
        folder_ = read_file(folder_note);
        EXPECT_FALSE(folder_.empty()) << child.result;
        console_ = read_file(console);
        return outcome;
    }

    fs::path package_file_;
    std::string folder_;
    std::string console_;
};

TEST_P(PermissionChain, DecidesBeforeTheInstallerRuns) {
    if (!is_release_build()) GTEST_SKIP() << "only a release build extracts its archive";
    if (get_temporary_folder_path() != "/tmp") GTEST_SKIP() << "the base would be /opt/quon";
    const ChainRow& row = GetParam();
    ControllerState state = sim.state();
    state.locked = row.locked;
    state.pm_status = row.pm_status;
    sim.set_state(state);
    make_package_file(row);
    if (HasFatalFailure()) return;

    const Outcome o = run_row();
    ASSERT_FALSE(folder_.empty());

    EXPECT_EQ(o.code, row.code);
    if (row.installer_runs) {
        // Once, with the marker file in place while it ran, and gone afterwards.
        EXPECT_EQ(read_file(fs::path(folder_) / "installer-runs.txt"), "qsinv -inventory marker\n");
        EXPECT_EQ(o.message.rfind("Return code: 30\t", 0), 0u) << o.message;
        EXPECT_TRUE(fs::exists(fs::path(folder_) / "vx_inv.xml"));
    } else {
        EXPECT_FALSE(fs::exists(fs::path(folder_) / "installer-runs.txt"));
        EXPECT_EQ(o.message, "");
        EXPECT_FALSE(fs::exists(fs::path(folder_) / "vx_inv.xml"));
    }
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "qafdebuglog"));

    // The exact texts, in order.
    const std::vector<std::string> messages =
        quon::testing::log_messages(text_from(get_debug_log_path(), o.debug_log_from));
    if (row.exact) {
        EXPECT_EQ(messages, row.messages);
    } else {
        ASSERT_GE(messages.size(), row.messages.size());
        EXPECT_EQ(std::vector<std::string>(messages.begin(),
                                           messages.begin() + std::ptrdiff_t(row.messages.size())),
                  row.messages);
        EXPECT_NE(
            std::find(messages.begin(), messages.end(), "execute_action() - Inventory Success"),
            messages.end());
        EXPECT_EQ(messages.back(), "execute_action() - End");
        for (const auto& m : messages) EXPECT_EQ(m.find("not allowed"), std::string::npos) << m;
    }
    EXPECT_EQ(text_from(package_log(), o.package_log_from), row.package_log);
    if (!row.installer_runs) {
        EXPECT_EQ(text_from(support_log(), o.support_log_from), "");
    }
    // The action writes nothing to the console; the flows print its outcome.
    EXPECT_EQ(console_, "");

    // The controller was asked only when lockdown let the action go on, and
    // then its disk was mounted once; nothing is left on the host.
    EXPECT_EQ(o.requests, row.requests);
    EXPECT_EQ(o.mounts, row.locked ? 0u : 1u);
    EXPECT_TRUE(rule_files().empty());
    EXPECT_TRUE(fs::is_empty(paths.workBase));
}

INSTANTIATE_TEST_SUITE_P(Table, PermissionChain, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon::actions_test
