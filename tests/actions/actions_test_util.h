// Helpers shared by the action tests: a scratch folder, scripts written into
// it, and the runner logger pointed at a private log folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runner/core/logger.h"
#include "runner/core/testing_hooks.h"

namespace quon::actions_test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quon-actions-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        path_ = made != nullptr ? std::string(made) : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The logger writes into a private folder for the test's process; each test
// runs in its own process, so one logger per test.
class TestLogs {
public:
    TestLogs() {
        std::filesystem::create_directories(dir_.path() + "/log/support");
        quon::testing::set_updatepackage_dir_for_testing(dir_.path() + "/");
        init_logger("", false, 0);
    }
    std::string support_dir() const { return dir_.path() + "/log/support/"; }
    std::string debug_log() const { return read_matching("_debug_log.txt"); }
    std::string support_log() const { return read_matching(".log"); }
    std::string package_log() const {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/log")) {
            if (e.is_regular_file() && e.path().extension() == ".txt") return read_file(e.path());
        }
        return {};
    }

private:
    std::string read_matching(const std::string& suffix) const {
        for (const auto& e : std::filesystem::directory_iterator(support_dir())) {
            const std::string name = e.path().filename().string();
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return read_file(e.path());
        }
        return {};
    }
    TempDir dir_;
};

}  // namespace quon::actions_test
