// Small helpers for the runner's tests: a scratch folder that is removed
// afterwards, whole-file reads and writes, and a fixed clock.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing_hooks.h"
#include "support/reset_between_tests.h"

QUON_RESET_BEFORE_EACH_TEST(quon::testing::reset_core_state_for_testing);

namespace quon::testing {

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quon-runner-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t file_mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// 2024-03-05 07:08:09.123 UTC; tests run with TZ=UTC so local time is UTC.
inline std::chrono::system_clock::time_point fixed_time() {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(123);
}

inline void use_utc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// The messages of support or debug log lines ("[stamp] : file: line: message",
// each followed by a blank line), without their prefixes; a marker stays in front.
inline std::vector<std::string> log_messages(const std::string& text) {
    std::vector<std::string> messages;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\n\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t stamp_end = line.find("] : ");
        if (line.empty() || line[0] != '[' || stamp_end == std::string::npos) continue;
        std::size_t at = line.find(": ", stamp_end + 4);
        if (at != std::string::npos) at = line.find(": ", at + 2);
        if (at != std::string::npos) messages.push_back(line.substr(at + 2));
    }
    return messages;
}

}  // namespace quon::testing
