// Test set-up shared by the IPMI and lockdown tests: the simulated controller behind the
// library's device seam, recorded sleeps instead of real ones, a recording
// program runner in place of lsmod/modprobe/rmmod, and a private working folder
// (the library reads ZRMIPMIConfig.xml and the marker file from there).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing_hooks.h"
#include "platform/testing_hooks.h"
#include "sim_device.h"
#include "support/reset_between_tests.h"

// The base and platform libraries start every test as in a fresh process.
QUON_RESET_BEFORE_EACH_TEST(quon::base::testing::reset_base_state_for_testing);
QUON_RESET_BEFORE_EACH_TEST(quon::testing::reset_platform_state_for_testing);

namespace quon::platform_test {

namespace fs = std::filesystem;

inline const char kAllIpmiModules[] =
    "Module                  Size  Used by\n"
    "ipmi_si                 73728  0\n"
    "ipmi_devintf            20480  0\n"
    "ipmi_msghandler        122880  2 ipmi_devintf,ipmi_si\n";

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class SimulatedHost : public ::testing::Test {
  protected:
    void SetUp() override {
        original_dir_ = fs::current_path();
        // Parameterised test names hold a '/': keep the folder one level deep.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        work_dir_ = fs::temp_directory_path() /
                    ("quon-platform-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(work_dir_);
        fs::create_directories(work_dir_);
        fs::current_path(work_dir_);
        quon::testing::set_ipmi_device_for_testing(&device);
        quon::testing::set_sleeper_for_testing([this](std::uint64_t ms) {
            std::lock_guard lock(mutex_);
            sleeps.push_back(ms);
        });
        quon::testing::set_program_runner_for_testing(
            [this](const std::vector<std::string>& argv, std::string* output) {
                std::lock_guard lock(mutex_);
                commands.push_back(argv);
                return run(argv, output);
            });
    }

    void TearDown() override {
        release_library();
        quon::testing::set_ipmi_device_for_testing(nullptr);
        quon::testing::set_sleeper_for_testing({});
        quon::testing::set_program_runner_for_testing({});
        fs::current_path(original_dir_);
        fs::remove_all(work_dir_);
    }

    // Ends every session the test left open, before the device goes away.
    virtual void release_library() {}

    // The fake system tools: lsmod lists the three IPMI modules, every other
    // program succeeds.
    virtual int run(const std::vector<std::string>& argv, std::string* output) {
        if (fs::path(argv[0]).filename() == "lsmod" && output != nullptr) *output = kAllIpmiModules;
        return 0;
    }

    std::vector<std::uint64_t> recorded_sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps;
    }

    std::vector<std::string> program_names() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& argv : commands) {
            std::string text = fs::path(argv[0]).filename().string();
            for (std::size_t i = 1; i < argv.size(); ++i) text += " " + argv[i];
            names.push_back(text);
        }
        return names;
    }

    std::vector<std::string> request_hex() {
        std::vector<std::string> lines;
        for (const auto& r : sim.requests()) lines.push_back(r.hex());
        return lines;
    }

    const fs::path& work_dir() const { return work_dir_; }

    quon::sim::SimController sim;
    quon::sim::SimIpmiDevice device{sim};
    std::vector<std::uint64_t> sleeps;
    std::vector<std::vector<std::string>> commands;

  private:
    std::mutex mutex_;
    fs::path original_dir_;
    fs::path work_dir_;
};

}  // namespace quon::platform_test
