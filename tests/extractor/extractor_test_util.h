// Helpers of the extractor's tests: running the real archivers, building
// package files, and comparing extracted trees.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fork_flushed.h"
#include "support/runner_test_util.h"

namespace quon::testing {

// The process's umask for a scope, set back however the scope ends.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

  private:
    mode_t previous_;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // standard output
};

// Runs a program (looked up through PATH) with arguments in `cwd`, standard
// error discarded unless `keep_stderr`.
inline RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
                     bool keep_stderr = false) {
    // Everything the child needs is made before the fork: a test may fork while
    // another of its threads allocates, and the child then may not allocate.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::quon::testing::fork_flushed();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        if (!keep_stderr) {
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, 2);
        }
        ::close(fds[0]);
        ::close(fds[1]);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    RunResult result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Relative path -> "dir" or "file:" + content, for every entry below `root`.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = std::filesystem::relative(e.path(), root).string();
        if (e.is_symlink()) {
            tree[rel] = "link";
        } else if (e.is_directory()) {
            tree[rel] = "dir";
        } else {
            tree[rel] = "file:" + read_file(e.path().string());
        }
    }
    return tree;
}

// A small payload tree: empty, text, binary, nested, executable, read-only.
inline void make_payload_tree(const std::string& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/l64/updaterollback");
    fs::create_directories(root + "/payload/deep/er");
    fs::create_directories(root + "/empty_dir");
    write_file(root + "/Version.txt", "Version 1.2.3\nBuild 42\n");
    write_file(root + "/empty.txt", "");
    write_file(root + "/l64/installer", "#!/bin/sh\necho installer\n");
    ::chmod((root + "/l64/installer").c_str(), 0755);
    write_file(root + "/l64/updaterollback/rollback.sh", "#!/bin/sh\n");
    write_file(root + "/readonly.txt", "do not touch\n");
    ::chmod((root + "/readonly.txt").c_str(), 0444);
    std::string binary;
    unsigned x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245 + 12345;
        binary += static_cast<char>((i % 7 == 0) ? (x >> 16) : 'A' + i % 26);
    }
    write_file(root + "/payload/deep/er/firmware.bin", binary);
    write_file(root + "/payload/readme.txt", std::string(100000, 'r'));
}

// The executable image in front of the archive.
inline std::string fake_image() {
    return std::string(
               "\x7f"
               "ELF fake runner image\n",
               23) +
           std::string(5000, '\x90');
}

inline std::string source_dir() { return QUON_SOURCE_DIR; }
inline std::string fixtures_dir() { return std::string(QUON_FIXTURES_DIR) + "/extractor"; }

}  // namespace quon::testing

#include "core/logger.h"
#include "core/testing_hooks.h"

namespace quon::testing {

// Starts the runner logger with its files in a scratch folder, so a test can
// read the lines a step wrote. One per test (the logger starts afresh before
// every test).
class ScratchLogs {
  public:
    ScratchLogs() {
        set_updatepackage_dir_for_testing(dir_.path() + "/");
        std::filesystem::create_directories(dir_.path() + "/log/support");
        init_logger("", false, 0);
    }
    std::string debug_log() const {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/log/support")) {
            const std::string name = e.path().filename().string();
            if (name.size() > 14 && name.ends_with("_debug_log.txt")) return read_file(e.path());
        }
        return {};
    }
    std::string support_log() const {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/log/support")) {
            if (e.path().extension() == ".log") return read_file(e.path());
        }
        return {};
    }
    std::string package_log() const {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/log")) {
            if (e.path().extension() == ".txt") return read_file(e.path());
        }
        return {};
    }

  private:
    TempDir dir_;
};

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace quon::testing

#include <cerrno>
#include <cstring>

#include "extractor/folder_layout.h"
#include "extractor/inside_folder.h"
#include "pathwalk/unique_fd.h"

namespace quon::testing {

// The copy of `name` up into the folder at `folder`, and the execute bits
// below it, as the run does them: in the folder opened once. A folder that
// cannot be opened is the set-up's fault, said as "<folder>: <reason>" (and
// true for the bits).
inline std::string copy_up(const std::string& folder, const std::string& name) {
    const pathwalk::UniqueFd opened(open_folder_itself(folder));
    if (!opened.valid()) return folder + ": " + std::strerror(errno);
    return correct_dir_structure(opened.get(), folder, name);
}
inline bool execute_bits_failed(const std::string& folder) {
    const pathwalk::UniqueFd opened(open_folder_itself(folder));
    if (!opened.valid()) return true;
    return add_execute_permission(opened.get(), folder);
}

}  // namespace quon::testing
