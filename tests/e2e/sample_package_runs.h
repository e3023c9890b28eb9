// The sample package in a fresh sandbox, for end-to-end tests of the runner: the
// package file built from examples/sample-package with the runner in front, checks
// that no reboot command ran and that the host's logs and lock stayed untouched.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace quon::e2e {

inline const std::string kPackageFile = "QUON_SAMPLE_FW_1.0.0_A00.BIN";
inline const std::string kPackageName = "QUON_SAMPLE_FW_1.0.0_A00";
inline const std::string kPackage = "/mnt/" + kPackageFile;
inline const std::string kLock = "/var/log/quon/updatepackage/.lock";
inline const std::string kLogDir = "/var/log/quon/updatepackage/log";
inline const std::string kSocketName = "@Global\\WY_QAF_7A3F1C52-8E04-4B19-A6D2-3F90C81E5B77";
inline const std::string kAlreadyRunning =
    "Exit code = 1 (An update package is already running. Wait until it is completed before "
    "proceeding with another update.)\n";

class SamplePackageRuns : public SandboxFixture<> {
  protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        make_package(std::filesystem::path(QUON_EXAMPLES_DIR) / "sample-package",
                     io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
        box_ = std::make_unique<Sandbox>(io_);
    }

    void TearDown() override {
        for (const char* fake : {"sudo", "shutdown", "reboot", "poweroff", "halt", "systemctl"})
            EXPECT_TRUE(box_->recorded(fake).empty()) << fake << " was called";
        SandboxFixture::TearDown();
    }

    // A command of the set-up, run in the sandbox as root; it must succeed.
    void shell(const std::string& command) {
        Result r = box_->run({"sh", "-c", command});
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }

    std::vector<std::string> package_argv(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kPackage};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    Result run(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return box_->run(package_argv(args), options);
    }

    RunnerLogs logs() { return read_runner_logs(box_->collect(), kPackageName); }

    // The extraction folders (named by a UUID) that stand in /tmp or /opt/quon, one a
    // line; the simulated platform's state, or a checkout kept reachable there, aside.
    std::string left_behind() {
        Result r = box_->run(
            {"sh", "-c",
             "find /tmp /opt/quon -mindepth 1 -maxdepth 1 -regextype posix-extended -regex "
             "'.*/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}' "
             "2>/dev/null; true"});
        return r.out;
    }

    std::optional<std::string> inside(const std::string& path) {
        return read_file(box_->host_path(path));
    }

    // True while some process of the sandbox has the single-instance name bound.
    bool socket_bound() {
        auto table = read_file("/proc/" + std::to_string(box_->host_pid()) + "/net/unix");
        return table && table->find(kSocketName) != std::string::npos;
    }
};

}  // namespace quon::e2e
