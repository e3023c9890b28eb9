// The sample package in a fresh sandbox, for end-to-end tests of the runner: the
// package file built from examples/sample-package with the runner in front, checks
// that no reboot command ran and that the host's logs and lock stayed untouched.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// `text` with `from` replaced by `to`; `from` must occur.
inline std::string replace_first(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Puts a line first in the inventory installer and one in the update
// installer of the sample package tree `dir` (none where empty); the
// installer ends with 9 when its line fails.
inline void begin_installers(const std::filesystem::path& dir, const std::string& inventory,
                             const std::string& update) {
    for (const auto& [installer, begins] :
         {std::pair{"l64/qsinv", inventory}, std::pair{"l64/qsupdate", update}}) {
        if (begins.empty()) continue;
        const std::filesystem::path file = dir / installer;
        write_file(file, replace_first(*read_file(file), "#!/bin/sh\n",
                                       "#!/bin/sh\n" + begins + " || exit 9\n"));
    }
}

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

    std::string left_behind() { return extraction_folders_left(*box_); }

    // What a command run in the sandbox prints.
    std::string output_of(const std::string& command) {
        return box_->run({"sh", "-c", command}).out;
    }

    // A count of the process's /proc/<pid>/io, "rchar" or "wchar": the bytes
    // it has read or written so far.
    std::uint64_t io_count(const std::string& pid, const std::string& field) {
        const std::string io = output_of("cat /proc/" + pid + "/io");
        const auto at = io.find(field + ": ");
        EXPECT_NE(at, std::string::npos) << io;
        return at == std::string::npos ? 0 : std::stoull(io.substr(at + field.size() + 2));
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
