// Shared pieces of the document readers' tests: a scratch folder, a real
// runner logger pointed at it (so debug lines can be checked), fixture
// access, and running real tools as child processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/testing_hooks.h"
#include "support/fork_flushed.h"
#include "support/reset_between_tests.h"

QUON_RESET_BEFORE_EACH_TEST(quon::testing::reset_core_state_for_testing);

namespace quon::testing {

inline std::string fixture_path(const std::string& name) {
    return std::string(QUON_FIXTURES_DIR) + "/documents/" + name;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists_path(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string fixture(const std::string& name) { return slurp(fixture_path(name)); }

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs a program (absolute path) with arguments in `cwd`; returns its exit
// status, or -1 when it could not start. Output is discarded.
inline int run_tool(const std::vector<std::string>& argv, const std::string& cwd = {}) {
    pid_t pid = ::quon::testing::fork_flushed();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string utf8_to_utf16le_with_mark(const std::string& utf8) {
    // ASCII-only helper for small inline documents.
    std::string out = "\xFF\xFE";
    for (char c : utf8) {
        out += c;
        out += '\0';
    }
    return out;
}

// A scratch folder with a real runner logger whose files live inside it; the
// logger starts afresh before every test.
class DocumentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quon-documents-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/upd/log/support");
        set_updatepackage_dir_for_testing(dir_ + "/upd/");
        init_logger("", false, 0);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The messages of the debug log, in order.
    std::vector<std::string> debug_messages() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/upd/log/support")) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 14 && name.ends_with("_debug_log.txt")) text = slurp(entry.path());
        }
        static const std::regex line(R"(\[[^\]]+\] : +[^:]+: +\d+: )");
        std::vector<std::string> messages;
        std::vector<std::size_t> starts;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
             it != std::sregex_iterator(); ++it) {
            starts.push_back(static_cast<std::size_t>(it->position()));
            starts.push_back(static_cast<std::size_t>(it->position() + it->length()));
        }
        for (std::size_t i = 0; i < starts.size(); i += 2) {
            std::size_t end = i + 2 < starts.size() ? starts[i + 2] : text.size();
            std::string message = text.substr(starts[i + 1], end - starts[i + 1]);
            if (message.ends_with("\n\n")) message.resize(message.size() - 2);
            messages.push_back(message);
        }
        return messages;
    }

    std::size_t count_debug(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& m : debug_messages()) n += (m == message);
        return n;
    }

    bool debug_starts_with(const std::string& prefix) const {
        for (const auto& m : debug_messages()) {
            if (m.starts_with(prefix)) return true;
        }
        return false;
    }

    std::string debug_text() const {
        std::string all;
        for (const auto& m : debug_messages()) all += m + "\n";
        return all;
    }

    std::string dir_;
};

}  // namespace quon::testing
