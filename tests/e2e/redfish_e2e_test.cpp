// The host-update permission query of K17 and later servers, run by the
// unchanged package executable in the sandbox: ipmi-sim plays a rebranded K17
// server whose controller switches its USB-NIC's link on for real, and
// redfish-sim answers the controller's Redfish behind that link with fixture
// attributes. The USB-NIC ends each run in the state it started in; the access
// token the controller handed out appears in no log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

const std::string kPackageFile = "QUON_SAMPLE_FW_1.0.0_A00.BIN";
const std::string kPackageName = "QUON_SAMPLE_FW_1.0.0_A00";

// The attribute query as the controller expects it, path and query together.
const std::string kAttributesPath =
    "/redfish/v1/Managers/Olvex.Embedded.1/Oem/Quon/QuonAttributes/Olvex.Embedded.1";
const std::string kAttributesQuery =
    "$select=Attributes/IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,Attributes/"
    "IDModule.1.AllowBIOSUpdate,Attributes/IDModule.1.AllowOLVEXUpdate";

// A rebranded K17 server (generation code 0x60).
const std::vector<std::string> kK17Server = {
    "--pm-status",  "2",           "--product-name", "Acme Server",  "--default-product-name",
    "Acme Default", "--system-id", "0a1b",           "--generation", "60"};

std::string utf16le_with_bom(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// The package's waits for the link, for the controller to settle and for it
// to become ready last up to minutes of real time: its clock runs faster, set
// from outside the program with Debian's faketime preload.
const char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::vector<std::string> sped_up(const std::vector<std::string>& argv, int factor) {
    std::vector<std::string> full = {"env", std::string("LD_PRELOAD=") + kFakeTimeLibrary,
                                     "FAKETIME=+0 x" + std::to_string(factor)};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string recorded_text(const Sandbox& box, const std::string& name) {
    std::string text;
    for (const auto& line : box.recorded(name)) text += line + "\n";
    return text;
}

class RedfishE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kFakeTimeLibrary))
            << "these runs need Debian's faketime package: " << kFakeTimeLibrary;
        host_before_ = host_state_snapshot();
        work_ = test_work_dir();
        io_ = work_ / "io";
    }

    void TearDown() override {
        box_.reset();
        EXPECT_EQ(host_state_snapshot(), host_before_) << "a test touched the host's logs or lock";
        if (!HasFailure()) fs::remove_all(work_);
    }

    // The sample package as a BIOS package whose channel configuration names a
    // Redfish module, so that the runner switches the USB-NIC on for the run.
    void build_package(const std::string& component_type, bool failing_installer = false) {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        if (failing_installer) {
            // The installer reports a failed flash, which makes the runner fold the
            // extraction folder's traces into its logs.
            const fs::path installer = dir / "l64" / "qsupdate";
            std::string text = read_file(installer).value();
            const std::string ok =
                "result=true message=\"The firmware image $image was applied.\" status=0";
            const auto at = text.find(ok);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, ok.size(),
                         "result=false message=\"The flash did not take.\" status=1");
            write_file(installer, text);
        }
        std::string xml = read_file(dir / "package.xml").value();
        const std::string from = utf16le_with_bom("<ComponentType value=\"FRMW\"").substr(2);
        const std::string to =
            utf16le_with_bom("<ComponentType value=\"" + component_type + "\"").substr(2);
        const auto at = xml.find(from);
        ASSERT_NE(at, std::string::npos);
        xml.replace(at, from.size(), to);
        write_file(dir / "package.xml", xml);
        write_file(dir / "config.xml",
                   utf16le_with_bom("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
                                    "<Configuration><Channel name=\"OutOfBand\">"
                                    "<Module path=\"modules/RedfishUpdate.so\" />"
                                    "</Channel></Configuration>\n"));
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
    }

    void start(const std::vector<std::string>& extra, const Sandbox::RedfishLink& link) {
        box_ =
            std::make_unique<Sandbox>(io_, Sandbox::Options{.platform = Sandbox::Platform::Custom});
        std::vector<std::string> options = kK17Server;
        options.insert(options.end(), extra.begin(), extra.end());
        Result r = box_->set_up_simulated_platform(options, "sample_server", true, link);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // Whether the USB-NIC's link is there, asked in the sandbox's network.
    bool usbnic_link_up() {
        Result r = box_->run({"ip", "link", "show", "dev", "olvex"});
        return r.exit_code == 0;
    }

    // Every log of the run: the runner's logs (with the extraction folder's
    // traces folded in) and the rest of /var/log/quon.
    std::string all_logs() {
        const fs::path quon = box_->collect();
        std::string text;
        for (const auto& entry : fs::recursive_directory_iterator(quon)) {
            if (entry.is_regular_file()) text += read_file(entry.path()).value_or("");
        }
        return text;
    }

    void expect_no_token_in_logs(const std::string& logs) {
        const std::string token = read_file(io_ / "record" / "token").value_or("");
        ASSERT_FALSE(token.empty()) << "the controller handed out no token";
        EXPECT_FALSE(has(logs, token)) << "the access token was logged";
    }

    std::string host_before_;
    fs::path work_, io_;
    std::unique_ptr<Sandbox> box_;
};

TEST_F(RedfishE2E, WithheldBiosPermissionRefusesBiosPackage) {
    build_package("BIOS");
    start({"--usbnic", "off"}, {.fixtures = "bios_withheld", .script = "olvex_ready.json"});
    ASSERT_FALSE(usbnic_link_up());

    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Update is terminated, PM module disabled updates from HOST")) << r.out;
    EXPECT_FALSE(has(r.out, "Running validation...")) << r.out;

    const std::string logs = all_logs();
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "get_redfish_pm_details for K17: Start")) << support;
    EXPECT_TRUE(has(support, "Connected BMC Type is Olvex && is ready!!!")) << support;
    EXPECT_TRUE(has(support, "Found BIOS update package.. Update not allowed!!!")) << support;
    EXPECT_TRUE(has(support, "validate_pm_data() - end 173")) << support;
    EXPECT_TRUE(has(support, "Update is terminated, PM module disabled updates from HOST"))
        << support;

    // The attribute query went out once ready, with the token of the session.
    const std::string record = recorded_text(*box_, "redfish");
    const std::string token = read_file(io_ / "record" / "token").value_or("");
    EXPECT_EQ((kAttributesPath + "?" + kAttributesQuery).size(), 231u);
    bool asked = false;
    for (const auto& line : box_->recorded("redfish")) {
        if (!has(line, "\"path\":\"" + kAttributesPath + "\"")) continue;
        asked = true;
        EXPECT_TRUE(has(line, "\"query\":\"" + kAttributesQuery + "\"")) << line;
        EXPECT_TRUE(has(line, "\"method\":\"GET\"")) << line;
        EXPECT_TRUE(has(line, "\"status\":200")) << line;
        EXPECT_TRUE(has(line, "bearer " + token) || has(line, "Bearer " + token)) << line;
    }
    EXPECT_TRUE(asked) << record;

    // Off before, off again after.
    EXPECT_FALSE(usbnic_link_up());
    expect_no_token_in_logs(logs + r.out + r.err);
}

TEST_F(RedfishE2E, AllowedBiosPackageGoesOnToInstall) {
    build_package("BIOS");
    // A K17 controller whose USB-NIC is already on holds its K17 address.
    start({"--usbnic", "on", "--usbnic-address", "169.254.1.1"},
          {.fixtures = "all_allowed", .script = "olvex_ready.json"});
    ASSERT_TRUE(usbnic_link_up());

    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(has(r.out, "PM module disabled updates")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Running validation...")) << r.out << r.err;
    // Installed; the sample package asks for a reboot.
    EXPECT_TRUE(has(r.out, "Execution completed successfully.")) << r.out;
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;

    const std::string logs = all_logs();
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "Connected BMC Type is Olvex && is ready!!!")) << support;
    EXPECT_TRUE(has(support, "validate_pm_data() - end 0")) << support;
    EXPECT_TRUE(has(recorded_text(*box_, "redfish"), kAttributesPath));

    // On before, on after.
    EXPECT_TRUE(usbnic_link_up());
    expect_no_token_in_logs(logs + r.out + r.err);
}

// The controller never reports its remote services ready: after the whole
// wait (twelve minutes, sped up here) the query is given up and the update
// goes on.
TEST_F(RedfishE2E, ControllerNeverReadyLetsUpdateGoOn) {
    build_package("BIOS", true);
    start({"--usbnic", "off"}, {.fixtures = "bios_withheld", .script = "olvex_never_ready.json"});

    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 100));
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(has(r.out, "PM module disabled updates")) << r.out << r.err;
    // The installer ran (and failed as it was made to).
    EXPECT_TRUE(has(r.out, "Executing update...")) << r.out;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

    const std::string logs = all_logs();
    EXPECT_TRUE(has(logs, "Permission query got no answer: the controller was not ready")) << logs;
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "Connected BMC Type is Olvex && is not ready!!!")) << support;
    // Readiness was asked for, the attributes never.
    const std::string record = recorded_text(*box_, "redfish");
    EXPECT_TRUE(has(record, "GetRemoteServicesAPIStatus")) << record;
    EXPECT_FALSE(has(record, kAttributesPath)) << record;

    EXPECT_FALSE(usbnic_link_up());
    expect_no_token_in_logs(logs + r.out + r.err);
}

TEST_F(RedfishE2E, OpenBmcControllerIsNotAsked) {
    build_package("BIOS");
    start({"--usbnic", "off", "--bmc-kind", "openbmc"},
          {.fixtures = "bios_withheld", .script = "olvex_ready.json"});

    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(has(r.out, "PM module disabled updates")) << r.out << r.err;

    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "Connected BMC Type is not Olvex!!!")) << support;
    EXPECT_TRUE(box_->recorded("redfish").empty()) << recorded_text(*box_, "redfish");
    EXPECT_FALSE(usbnic_link_up());
}

}  // namespace
}  // namespace quon::e2e
