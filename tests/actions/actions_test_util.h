// Helpers shared by the action tests: a scratch folder, scripts written into
// it, and the runner logger pointed at a private log folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/logger.h"
#include "core/testing_hooks.h"
#include "support/runner_test_util.h"

namespace quon::actions_test {

using quon::testing::read_file;
using quon::testing::write_file;

inline void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// UTF-8 text as UTF-16LE with its byte-order mark, as package.xml is stored.
inline std::string utf16le_with_bom(const std::string& utf8) {
    std::string out = "\xFF\xFE";
    auto unit = [&](unsigned u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        unsigned cp = b;
        std::size_t len = 1;
        if (b >= 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else if (b >= 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if (b >= 0xC0) {
            cp = b & 0x1F;
            len = 2;
        }
        for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

inline std::string fixture(const std::string& name) {
    return read_file(std::string(QUON_FIXTURES_DIR) + "/actions/" + name);
}

// Runs xmllint --noout on a file; true when it is well formed.
inline bool xmllint_ok(const std::string& path) {
    const std::string command = "xmllint --noout '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// The runner tests' scratch folder, its files named as these tests name them.
class TempDir : public quon::testing::TempDir {
  public:
    std::string file(const std::string& name) const { return *this / name; }
};

// The logger writes into a private folder of the test's own; the logger starts
// afresh before every test, so one logger per test.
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
