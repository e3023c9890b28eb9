// The identity-module permission query of the unchanged package executable,
// against the simulated controller (ipmi-sim behind /dev/ipmi0) in the sandbox.
// Only the path without a secure-update session runs here: the sandbox has no
// controller disk, and a session would write udev rules into the host's rule
// directories. The session itself is covered by tests/platform/pmdata.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace quon::e2e {
namespace {

const std::string kPackageFile = "QUON_SAMPLE_FW_1.0.0_A00.BIN";
const std::string kPackageName = "QUON_SAMPLE_FW_1.0.0_A00";

class PmDataE2E : public SandboxFixture<> {
  protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        make_package(QUON_EXAMPLES_DIR "/sample-package", io_ / kPackageFile,
                     {.runner = QUON_RUNNER_EXE});
        box_ =
            std::make_unique<Sandbox>(io_, Sandbox::Options{.platform = Sandbox::Platform::Custom});
    }

    // The simulated controller alone: no SMBIOS tables.
    void start_controller(const std::vector<std::string>& sim_options) {
        Result r = box_->set_up_simulated_platform(sim_options, "");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
};

// A rebranded server before K17 has its permissions asked for. The controller
// answers the collector's status query with the short record, which counts as
// no identity module: no session opens and every permission stands.
TEST_F(PmDataE2E, PreK17ServerWithoutIdentityModuleDataKeepsEveryPermission) {
    start_controller({"--pm-status", "2", "--product-name", "Acme Server", "--default-product-name",
                      "Acme Default", "--generation", "50"});
    Result r = box_->run({"/mnt/" + kPackageFile, "-q"});
    EXPECT_FALSE(r.timed_out);
    // The permission check lets the package through to validation.
    EXPECT_NE(r.out.find("Running validation..."), std::string::npos) << r.out << r.err;

    RunnerLogs logs = read_runner_logs(box_->collect(), kPackageName);
    const std::string log = logs.support_log.value_or("");
    EXPECT_NE(log.find("validate_pm_data() - Begin"), std::string::npos) << log;
    EXPECT_NE(log.find("pm_data = 15"), std::string::npos) << log;
    EXPECT_NE(log.find("validate_pm_data() - end 0"), std::string::npos) << log;

    // The collector's own status and lockdown queries follow the branding
    // fill's; no secure-update session is opened.
    const std::vector<std::string> sent = box_->recorded("ipmi");
    int statusQueries = 0;
    for (const auto& line : sent) {
        if (line == "30 a9 12 00 00 00") ++statusQueries;
        EXPECT_NE(line.rfind("30 a2 21", 0), 0u) << "a session was opened";
    }
    EXPECT_GE(statusQueries, 2);
}

}  // namespace
}  // namespace quon::e2e
