/*
 * Holds the base folder, the single-instance name and an optional clock in one heap object guarded
 * by a mutex. Every path is built from the base folder at call time, so a test that moves it moves
 * the log, support, lock and installer-record paths together. reset_core_state_for_testing
 * restores these defaults and then clears the logger, the package file and the ending flag.
 */
#include "core/system_hooks.h"

#include <mutex>

#include "core/testing_hooks.h"

namespace quon {
namespace {

constexpr const char* kUpdatePackageDir = "/var/log/quon/updatepackage/";
constexpr const char* kInstanceName = "Global\\WY_QAF_7A3F1C52-8E04-4B19-A6D2-3F90C81E5B77";

struct Hooks {
    std::mutex mutex;
    std::string base_dir = kUpdatePackageDir;
    std::string instance = kInstanceName;
    std::function<std::chrono::system_clock::time_point()> clock;
};

Hooks& hooks() {
    static Hooks* h = new Hooks;  // never freed: loggers may run during exit
    return *h;
}

std::string base_dir() {
    std::lock_guard lock(hooks().mutex);
    return hooks().base_dir;
}

}  // namespace

// Each path is appended to the base folder, which must therefore end with "/"; a base of "/tmp/x/"
// gives "/tmp/x/log/support/".
std::string log_root_dir() { return base_dir() + "log/"; }
std::string support_log_dir() { return log_root_dir() + "support/"; }
std::string lock_file_path() { return base_dir() + ".lock"; }
std::string installer_group_record_path() { return base_dir() + ".installer"; }

std::string instance_name() {
    std::lock_guard lock(hooks().mutex);
    return hooks().instance;
}

std::chrono::system_clock::time_point current_time() {
    // The function is copied out under the lock and called after the lock is released, so a test
    // clock that calls another hook cannot deadlock on the mutex.
    std::function<std::chrono::system_clock::time_point()> clock;
    {
        std::lock_guard lock(hooks().mutex);
        clock = hooks().clock;
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

namespace testing {

void set_updatepackage_dir_for_testing(const std::string& dir) {
    std::lock_guard lock(hooks().mutex);
    hooks().base_dir = dir;
}

void set_instance_name_for_testing(const std::string& name) {
    std::lock_guard lock(hooks().mutex);
    hooks().instance = name;
}

void set_clock_for_testing(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard lock(hooks().mutex);
    hooks().clock = std::move(clock);
}

void reset_core_state_for_testing() {
    {
        std::lock_guard lock(hooks().mutex);
        hooks().base_dir = kUpdatePackageDir;
        hooks().instance = kInstanceName;
        hooks().clock = nullptr;
    }
    // These resets run after the lock scope has closed, so none of them runs while this mutex is
    // held.
    reset_logger_for_testing();
    reset_package_file_for_testing();
    reset_run_ending_for_testing();
}

}  // namespace testing
}  // namespace quon
