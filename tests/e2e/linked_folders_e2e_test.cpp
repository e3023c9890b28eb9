// /var/log/quon as a symbolic link, made inside the sandbox: an administrator
// who moved the logs to a larger disk (root's link, in a folder only root
// writes) gets whole runs with every log and record behind the link, a K17
// run killed outright included; a link another user owns is not followed,
// and the console says which path was refused and why, not that another
// update runs. The host's own /var/log is never reached through the link:
// every file is read at the folder the link points to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sample_package_runs.h"

namespace quon::e2e {
namespace {

const std::string kMoved = "/var/log/moved/quon";
const std::string kLinkTheLogs = "mkdir -p " + kMoved + " && ln -s " + kMoved + " /var/log/quon";
const std::string kRefusedLink =
    "/var/log/quon is a symbolic link that a user other than root could have made or replaced";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

class LinkedLogFolder : public SamplePackageRuns {
  protected:
    void shell(const std::string& command) {
        Result r = box_->run({"sh", "-c", command});
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }
    // Every regular file below the folder the link points to.
    std::string files_behind_the_link() { return box_->run({"find", kMoved, "-type", "f"}).out; }
};

// Root's link: the update completes, its logs are behind the link, its lock
// is gone again, and the link is still the link.
TEST_F(LinkedLogFolder, RootsLinkIsFollowedAndTheLogsLandBehindIt) {
    shell(kLinkTheLogs);
    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Execution completed successfully.")) << r.out;
    EXPECT_FALSE(has(r.out, "already running")) << r.out;
    RunnerLogs l = read_runner_logs(box_->host_path(kMoved), kPackageName);
    ASSERT_TRUE(l.package_log.has_value()) << files_behind_the_link();
    ASSERT_TRUE(l.support_log.has_value());
    EXPECT_TRUE(has(*l.package_log, "Update Package finished.  Exit code = 2")) << *l.package_log;
    EXPECT_TRUE(has(*l.support_log, "Exit Code = 2 (Reboot required)")) << *l.support_log;
    EXPECT_TRUE(l.debug_log_names.empty());
    EXPECT_FALSE(l.lock.has_value());
    EXPECT_EQ(box_->run({"readlink", "/var/log/quon"}).out, kMoved + "\n");
}

// Another user's link: no log and no lock behind it, and the console names the
// path and the reason instead of another update running; the exit code stays.
TEST_F(LinkedLogFolder, AnotherUsersLinkIsRefusedByName) {
    shell(kLinkTheLogs + " && chown -h nobody /var/log/quon");
    Result r = run({"-q"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "already running")) << r.out;
    EXPECT_TRUE(has(r.out, "The log file /var/log/quon/updatepackage/log/support/" + kPackageName +
                               ".log cannot be opened: " + kRefusedLink + "\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "The lock file /var/log/quon/updatepackage/.lock cannot be created: " +
                               kRefusedLink + "\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Executing update...")) << r.out;
    EXPECT_EQ(files_behind_the_link(), "");
}

// ---- a K17 run killed during the permission query, with the logs moved ----

// A rebranded K17 server (generation code 0x60) whose USB-NIC starts off.
const std::vector<std::string> kK17Server = {
    "--pm-status",  "2",           "--product-name", "Acme Server",  "--default-product-name",
    "Acme Default", "--system-id", "0a1b",           "--generation", "60",
    "--usbnic",     "off"};
const char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
const std::string kReadinessPath =
    "/redfish/v1/Managers/Olvex.Embedded.1/Oem/Quon/QuonZMService/Actions/"
    "QuonZMService.GetRemoteServicesAPIStatus";
// The first readiness request is never answered, the next is, at once.
const std::string kOnceSilent = R"({"POST )" + kReadinessPath +
                                R"(": [{"silent": true}, )"
                                R"({"body": {"Status": "Ready", "ZMStatus": "Ready"}}]})";

std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

class LinkedLogFolderK17 : public SandboxFixture<> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kFakeTimeLibrary))
            << "these runs need Debian's faketime package: " << kFakeTimeLibrary;
        SandboxFixture::SetUp();
    }

    // The sample package as a BIOS package whose channel configuration names a
    // Redfish module: the runner switches the USB-NIC on for the query.
    void build_package() {
        const fs::path dir = work_ / "package";
        fs::copy(fs::path(QUON_EXAMPLES_DIR) / "sample-package", dir, fs::copy_options::recursive);
        std::string xml = read_file(dir / "package.xml").value();
        const std::string from = utf16le("<ComponentType value=\"FRMW\"");
        const auto at = xml.find(from);
        ASSERT_NE(at, std::string::npos);
        xml.replace(at, from.size(), utf16le("<ComponentType value=\"BIOS\""));
        write_file(dir / "package.xml", xml);
        write_file(dir / "config.xml",
                   "\xFF\xFE" + utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
                                        "<Configuration><Channel name=\"OutOfBand\">"
                                        "<Module path=\"modules/RedfishUpdate.so\" />"
                                        "</Channel></Configuration>\n"));
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
    }

    std::vector<std::string> sped_up_run() const {
        return {"env", std::string("LD_PRELOAD=") + kFakeTimeLibrary, "FAKETIME=+0 x10",
                "/mnt/" + kPackageFile, "-q"};
    }

    bool usbnic_link_up() {
        return box_->run({"ip", "link", "show", "dev", "olvex"}).exit_code == 0;
    }

    // Read at the folder the link points to, never through the link.
    std::optional<std::string> behind_the_link(const std::string& name) {
        return read_file(box_->host_path(kMoved + "/updatepackage/" + name));
    }

    bool waiting_for_readiness() {
        return box_->run({"sh", "-c",
                          "grep -qs waitTillOlvexReadyToPerformJob /tmp/*/debug_status.log "
                          "/opt/quon/*/debug_status.log"})
                   .exit_code == 0;
    }
};

// The killed run's switch-on is recorded behind the link, and the next run
// takes it over and switches the USB-NIC off at its end.
TEST_F(LinkedLogFolderK17, UsbnicLeftOnByAKilledRunIsSwitchedOffByTheNext) {
    build_package();
    write_file(io_ / "once_silent.json", kOnceSilent);
    box_ = std::make_unique<Sandbox>(io_, Sandbox::Options{.platform = Sandbox::Platform::Custom});
    Result set_up = box_->set_up_simulated_platform(
        kK17Server, "sample_server", true,
        Sandbox::RedfishLink{.fixtures = "all_allowed",
                             .service_args = {"--script", Sandbox::inside_io("once_silent.json")}});
    ASSERT_EQ(set_up.exit_code, 0) << set_up.out << set_up.err;
    Result link = box_->run({"sh", "-c", kLinkTheLogs});
    ASSERT_EQ(link.exit_code, 0) << link.err;
    ASSERT_FALSE(usbnic_link_up());

    Process killed = box_->start(sped_up_run());
    ASSERT_TRUE(wait_until([&] { return waiting_for_readiness(); }, std::chrono::seconds(150)))
        << "the run never reached the permission query";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string lock = behind_the_link(".lock").value_or("");
    const std::string pid = lock.substr(0, lock.find_first_not_of("0123456789"));
    ASSERT_FALSE(pid.empty()) << "no lock behind the link";
    ASSERT_EQ(box_->run({"kill", "-KILL", pid}).exit_code, 0);
    EXPECT_NE(killed.finish().exit_code, 0);
    EXPECT_TRUE(usbnic_link_up()) << "nothing switched it off";
    const std::string record = behind_the_link(".usbnic").value_or("");
    EXPECT_EQ(record.substr(0, record.find(' ')), pid) << "the switch-on went unrecorded";

    Result next = box_->run(sped_up_run());
    EXPECT_FALSE(next.timed_out);
    EXPECT_EQ(next.exit_code, 2) << next.out << next.err;
    EXPECT_TRUE(has(next.out, "Execution completed successfully.")) << next.out;
    RunnerLogs l = read_runner_logs(box_->host_path(kMoved), kPackageName);
    const std::string support = l.support_log.value_or("");
    EXPECT_TRUE(
        has(support, "USBNIC left enabled by an ended run; will restore to disabled after QAF."))
        << support;
    EXPECT_TRUE(has(support, "restore: usbnic_disable() rc=0")) << support;
    EXPECT_FALSE(usbnic_link_up());
    EXPECT_FALSE(behind_the_link(".usbnic").has_value());
    EXPECT_FALSE(behind_the_link(".lock").has_value());
}

}  // namespace
}  // namespace quon::e2e
