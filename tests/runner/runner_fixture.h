// A runner test in its own scratch tree: the log root, the lock file and the
// single-instance name all point into it, the clock is fixed, time is UTC.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/testing_hooks.h"
#include "core/utility.h"
#include "support/runner_test_util.h"

namespace quon::testing {

class RunnerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        use_utc();
        reset_logger_for_testing();
        set_clock_for_testing(fixed_time);
        set_updatepackage_dir_for_testing(base + "/");
        // A fresh name per test: the process keeps every name it has bound.
        static unsigned count = 0;
        set_instance_name_for_testing("quon-test-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(++count));
        name = get_exe_file_name();
        package_log = base + "/log/" + name + ".txt";
        support_log = base + "/log/support/" + name + ".log";
        debug_log = base + "/log/support/" + name + std::to_string(::getpid()) + "_debug_log.txt";
        lock = base + "/.lock";
    }

    void make_log_dirs() { std::filesystem::create_directories(base + "/log/support"); }

    TempDir dir;
    std::string base = dir / "updatepackage";
    std::string name, package_log, support_log, debug_log, lock;
};

}  // namespace quon::testing
