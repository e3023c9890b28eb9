// A flows test in its own scratch tree: the logger writes under it, the
// working directory is a scratch extraction folder, the library side is a
// fake. Process-wide records start afresh before every test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/testing_hooks.h"
#include "core/utility.h"
#include "pathwalk/extraction_folder.h"
#include "runner/flows/testing_hooks.h"
#include "support/fake_library_side.h"
#include "support/reset_between_tests.h"
#include "support/runner_test_util.h"

QUON_RESET_BEFORE_EACH_TEST(quon::testing::reset_flows_state_for_testing);

namespace quon::testing {

// UTF-16 little-endian with a byte-order mark, as packages carry package.xml
// and config.xml. ASCII text only.
inline std::string utf16le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

inline void write_executable(const std::string& path, const std::string& text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

class FlowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        use_utc();
        set_clock_for_testing(fixed_time);
        set_updatepackage_dir_for_testing(dir.path() + "/updatepackage/");
        std::filesystem::create_directories(dir.path() + "/updatepackage/log/support");
        std::filesystem::create_directories(folder);
        init_logger("", false, 0);
        debug_log = dir.path() + "/updatepackage/log/support/" + get_exe_file_name() +
                    std::to_string(::getpid()) + "_debug_log.txt";
        support_log = dir.path() + "/updatepackage/log/support/" + get_exe_file_name() + ".log";
        package_log =
            dir.path() + "/updatepackage/log/" + log_file_name(get_package_name(), ".txt");
        char* cwd = ::getcwd(nullptr, 0);
        start_dir = cwd;
        std::free(cwd);
        ASSERT_EQ(::chdir(folder.c_str()), 0);
        // The extraction folder, held as the run holds the one it makes.
        pathwalk::hold_extraction_folder(
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        set_library_side(&fake);
        // No test may reach a real reboot: the reboot command only records.
        write_executable(reboot_recorder, "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$0.log\"\n");
        set_reboot_command_for_testing({reboot_recorder, "shutdown", "-r", "now"});
    }

    void TearDown() override {
        set_library_side(nullptr);
        pathwalk::release_extraction_folder();
        ASSERT_EQ(::chdir(start_dir.c_str()), 0);
    }

    std::string debug_text() const { return read_file(debug_log); }

    // The messages of the debug log, without their line prefixes.
    std::vector<std::string> debug_messages() const {
        return quon::testing::log_messages(debug_text());
    }

    bool logged(const std::string& message) const {
        for (const auto& m : debug_messages())
            if (m == message) return true;
        return false;
    }

    TempDir dir;
    std::string reboot_recorder = dir / "reboot";
    std::string folder = dir / "extraction";
    std::string debug_log, support_log, package_log, start_dir;
    FakeLibrarySide fake;
};

}  // namespace quon::testing
