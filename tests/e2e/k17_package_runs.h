// The sample package as a K17 package in the sandbox: ipmi-sim plays a
// rebranded K17 server whose controller switches its USB-NIC's link on for
// real, redfish-sim answers the controller's Redfish behind that link, and
// the package's channel configuration names a Redfish module, so that the
// runner switches the USB-NIC on for its permission query. The package's
// clock can be sped up; a run can be held in the query.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "sample_package_runs.h"

namespace quon::e2e {

// A rebranded K17 server (generation code 0x60).
inline const std::vector<std::string> kK17Server = {
    "--pm-status",  "2",           "--product-name", "Acme Server",  "--default-product-name",
    "Acme Default", "--system-id", "0a1b",           "--generation", "60"};

inline std::string utf16le_with_bom(const std::string& ascii) {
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
inline constexpr char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

inline std::vector<std::string> sped_up(const std::vector<std::string>& argv, int factor) {
    std::vector<std::string> full = {"env", std::string("LD_PRELOAD=") + kFakeTimeLibrary,
                                     "FAKETIME=+0 x" + std::to_string(factor)};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The readiness query the call wrapper sends before the attribute query.
inline const std::string kReadinessPath =
    "/redfish/v1/Managers/Olvex.Embedded.1/Oem/Quon/QuonZMService/Actions/"
    "QuonZMService.GetRemoteServicesAPIStatus";
// redfish-sim's scripted answers to it: one that never comes, one that
// announces a large body and sends a byte of it every 0.4 s.
inline const std::string kSilent = R"({"silent": true})";
inline const std::string kTrickle = R"({"trickle_ms": 400})";
inline const std::string kReadyAnswer = R"({"body": {"Status": "Ready", "ZMStatus": "Ready"}})";

inline std::string readiness_script(const std::vector<std::string>& answers) {
    std::string list;
    for (const auto& a : answers) list += (list.empty() ? "" : ", ") + a;
    return R"({"POST )" + kReadinessPath + R"(": [)" + list + "]}";
}

inline const std::string kUsbnicRecord = "/var/log/quon/updatepackage/.usbnic";

inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

inline std::string recorded_text(const Sandbox& box, const std::string& name) {
    std::string text;
    for (const auto& line : box.recorded(name)) text += line + "\n";
    return text;
}

class K17PackageRuns : public SandboxFixture<> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kFakeTimeLibrary))
            << "these runs need Debian's faketime package: " << kFakeTimeLibrary;
        SandboxFixture::SetUp();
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

    // A redfish-sim script in the IO folder, as the service's arguments.
    std::vector<std::string> script_args(const std::string& name, const std::string& script) {
        write_file(io_ / name, script);
        return {"--script", Sandbox::inside_io(name)};
    }

    // The runner's process ID in the sandbox, from the lock it holds.
    std::string runner_pid(const std::string& lock = kLock) {
        const auto text = read_file(box_->host_path(lock)).value_or("");
        return text.substr(0, text.find_first_not_of("0123456789"));
    }

    // Kills the run that holds the lock outright (SIGKILL) while its USB-NIC
    // is switched on: the USB-NIC stays on, and the record names the run.
    // The run's process ID.
    std::string kill_run_with_the_usbnic_on(Process& run) {
        const std::string pid = runner_pid();
        EXPECT_FALSE(pid.empty());
        EXPECT_EQ(box_->run({"kill", "-KILL", pid}).exit_code, 0);
        EXPECT_NE(run.finish().exit_code, 0);
        EXPECT_TRUE(usbnic_link_up()) << "nothing switched it off";
        const std::string record = read_file(box_->host_path(kUsbnicRecord)).value_or("");
        EXPECT_EQ(record.substr(0, record.find(' ')), pid) << "the switch-on went unrecorded";
        return pid;
    }

    // A silent run after a killed one: it takes the killed run's switch-on
    // over and switches the USB-NIC off at its end, the record gone. Its
    // support log.
    std::string run_after_the_killed_one() {
        Result next = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
        EXPECT_FALSE(next.timed_out);
        EXPECT_EQ(next.exit_code, 2) << next.out << next.err;
        const std::string support =
            read_runner_logs(box_->collect(), kPackageName).support_log.value_or("");
        EXPECT_TRUE(has(support,
                        "USBNIC left enabled by an ended run; will restore to disabled after QAF."))
            << support;
        EXPECT_FALSE(usbnic_link_up()) << "the USB-NIC stayed on after the next run";
        EXPECT_FALSE(fs::exists(box_->host_path(kUsbnicRecord)));
        return support;
    }

    // Whether the permission query's call is waiting for the controller to
    // become ready: its trace, in the extraction folder, says so.
    bool waiting_for_readiness() {
        return box_->run({"sh", "-c",
                          "grep -qs waitTillOlvexReadyToPerformJob /tmp/*/debug_status.log "
                          "/opt/quon/*/debug_status.log"})
                   .exit_code == 0;
    }

    // Starts a silent run of the package (its clock sped up by `factor`, 1 for
    // none) and waits until the query waits for the controller.
    Process start_run_into_the_query(int factor) {
        const std::vector<std::string> argv = {"/mnt/" + kPackageFile, "-q"};
        Process run = box_->start(factor > 1 ? sped_up(argv, factor) : argv);
        EXPECT_TRUE(wait_until([&] { return waiting_for_readiness(); }, std::chrono::seconds(150)))
            << "the run never reached the permission query";
        // Into the readiness request itself.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return run;
    }
};

}  // namespace quon::e2e
