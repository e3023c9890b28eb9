// The unchanged package executable against the simulated management controller
// (ipmi-sim behind /dev/ipmi0) and fixture SMBIOS tables, in the sandbox: the
// branding record is filled from the controller's answers, smbios_inv.xml is
// written from the fixture, and the requests reach the controller as the entry
// points define them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

const std::string kPackageFile = "QUON_SAMPLE_FW_1.0.0_A00.BIN";
const std::string kPackageName = "QUON_SAMPLE_FW_1.0.0_A00";
const std::string kPackage = "/mnt/" + kPackageFile;

const char kInventoryInstaller[] =
    "#!/bin/sh\n"
    "[ \"${1-}\" = \"-inventory\" ] || exit 2\n"
    "cat <<'XML'\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<RXVInventory lang=\"en\" schemaVersion=\"1.0\" timeStamp=\"2026-12-01T10:00:00\" "
    "inventoryCollectorVersion=\"1.0.0\" inventoryCollectorName=\"qsinv\">\n"
    "  <OperatingSystem osVendor=\"Generic\" osArch=\"x64\" majorVersion=\"5\" "
    "minorVersion=\"10\" />\n"
    "  <Device componentID=\"104711\" display=\"Quon Sample Storage Controller\" "
    "vendorID=\"FFF1\" deviceID=\"00A1\" subDeviceID=\"0101\" subVendorID=\"FFF1\" "
    "FQDD=\"RAID.Slot.1-1\">\n"
    "    <Application componentType=\"FRMW\" version=\"0.9.5\" display=\"Quon Sample Storage "
    "Controller Firmware\" />\n"
    "  </Device>\n"
    "  <VXStatus result=\"true\" />\n"
    "</RXVInventory>\n"
    "XML\n";

class PlatformE2E : public SandboxFixture<> {
  protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        // The sample package, except that its inventory installer leaves the
        // SMBIOS document to the host platform, as a real installer does.
        const fs::path package_dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", package_dir,
                 fs::copy_options::recursive);
        write_file(package_dir / "l64" / "qsinv", kInventoryInstaller);
        fs::permissions(package_dir / "l64" / "qsinv",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
        make_package(package_dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        box_ =
            std::make_unique<Sandbox>(io_, Sandbox::Options{.platform = Sandbox::Platform::Custom});
    }

    void TearDown() override {
        for (const char* fake : {"sudo", "shutdown", "reboot", "poweroff", "halt", "systemctl"})
            EXPECT_TRUE(box_->recorded(fake).empty()) << fake << " was called";
        SandboxFixture::TearDown();
    }

    // The simulated controller with these ipmi-sim options, and the fixture tables.
    void start_platform(const std::vector<std::string>& sim_options,
                        const std::string& smbios = "sample_server") {
        Result r = box_->set_up_simulated_platform(sim_options, smbios);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    Result run_package(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kPackage};
        argv.insert(argv.end(), args.begin(), args.end());
        return box_->run(argv);
    }

    // The support log, which ends with the run's debug log.
    std::string support_log() {
        RunnerLogs logs = read_runner_logs(box_->collect(), kPackageName);
        return logs.support_log.value_or("");
    }

    std::vector<std::string> requests() { return box_->recorded("ipmi"); }

    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
};

// As the debug log carries it: its lines after the first are continuation lines.
const char kSmbiosDebugForm[] =
    "SMBIOSInformation {\n"
    "  |     bios_version: \"1.4.2\",\n"
    "  |     system_id: \"0x0A1B\",\n"
    "  |     service_tag: \"SMPL001\",\n"
    "  |     product_name: \"QuonServer QS-10\",\n"
    "  |     oem_name: \"Quon System\",\n"
    "  |     vendor_name: \"Quon Inc.\",\n"
    "  | }";

TEST_F(PlatformE2E, RebrandedServerFillsTheRecordFromTheController) {
    start_platform({"--pm-status", "2", "--product-name", "Acme Server", "--default-product-name",
                    "Acme Default", "--system-id", "0a1b", "--generation", "50"});
    Result r = run_package({"-q"});
    EXPECT_FALSE(r.timed_out);
    const std::string log = support_log();
    EXPECT_NE(log.find("SEBrandInfo { is_initialized: true, brand_info_status: SEBISAvailable, "
                       "branding_type: SEBTStringRebrand, manufacturer_name: \"Quon \", system_id: "
                       "\"0A1B\", product_name: \"Acme Server\", default_product_name: \"Acme "
                       "Default\", branding_information_path: \"\", url: \"\", legal_name: \"\", "
                       "is_locked: false, ipmi_driver_error: 0, branding_information_populated: "
                       "false, product_code: 7 }\n"),
              std::string::npos)
        << log;
    // Filled once; later calls use the record.
    EXPECT_NE(log.find("PM data available."), std::string::npos);
    EXPECT_NE(log.find(kSmbiosDebugForm), std::string::npos) << "smbios_inv.xml from the fixture";

    // The fill's requests, in its order: status, lockdown, default product name,
    // product name, system ID.
    const auto sent = requests();
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(
        std::vector<std::string>(sent.begin(), sent.begin() + 5),
        (std::vector<std::string>{"30 a9 12 00 00 00", "30 d0 01 29 08 00 00 00",
                                  "30 a9 13 00 00 00", "30 a9 14 00 00 00", "06 59 00 c9 00 00"}));
    EXPECT_TRUE(has(sent, "30 bd"));  // the generation question
}

TEST_F(PlatformE2E, PlainServerWithoutIdentityModule) {
    start_platform({});
    Result r = run_package({"-q"});
    EXPECT_FALSE(r.timed_out);
    const std::string log = support_log();
    EXPECT_NE(log.find("SEBrandInfo { is_initialized: true, brand_info_status: SEBISUnavailable, "
                       "branding_type: SEBTDefault, manufacturer_name: \"\", system_id: \"\","),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Default PM or no Identity Module installed, no need to process anything."),
              std::string::npos);
    EXPECT_NE(log.find(kSmbiosDebugForm), std::string::npos);
    // No identity module: neither the product names nor the system ID are asked for.
    EXPECT_FALSE(has(requests(), "30 a9 14 00 00 00"));
    EXPECT_FALSE(has(requests(), "06 59 00 c9 00 00"));
}

TEST_F(PlatformE2E, LockdownReportedByTheControllerStopsTheUpdate) {
    start_platform({"--pm-status", "4", "--locked", "1"}, "quon_server");
    Result r = run_package({"-q"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5);
    const std::string log = support_log();
    EXPECT_NE(log.find("branding_type: SEBTQuonbrand, manufacturer_name: \"Quon \""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("is_locked: true"), std::string::npos);
    EXPECT_NE(log.find("Update is terminated, as the lockdown mode is enabled."),
              std::string::npos);
}

}  // namespace
}  // namespace quon::e2e
