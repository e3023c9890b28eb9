// A child process with a mount namespace of its own, for a test that mounts
// (root only): what it mounts there goes with the child, and the host's
// mount table never sees it. And the trees such tests mount and walk.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/fork_flushed.h"

namespace quon::testing {

// The exit code of a child that could not have a mount namespace, or whose
// body could not mount (the caller skips then), and of one whose body threw.
inline constexpr int kCannotMount = 3;
inline constexpr int kBodyThrew = 5;

// Runs `body` in a child process in a mount namespace of its own, the mounts
// it inherits made private; the result is the child's exit code, that of
// `body`. -1 when the child did not end by itself.
inline int in_own_mount_namespace(const std::function<int()>& body) {
    const pid_t child = fork_flushed();
    if (child < 0) return -1;
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kCannotMount);
        try {
            ::_exit(body());
        } catch (...) {
            ::_exit(kBodyThrew);
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Makes the tree `entries` below `root`: each a path and its content, a
// folder where the path ends in "/"; the folders on the way are made too.
inline void make_tree(const std::string& root,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [path, content] : entries) {
        const std::filesystem::path full = root + "/" + path;
        std::filesystem::create_directories(path.ends_with('/') ? full : full.parent_path());
        if (!path.ends_with('/')) std::ofstream(full, std::ios::binary) << content;
    }
}

// Fills `folder` with what the tests' mounted folders hold: x ("kept x")
// and y/z ("kept z").
inline void fill_mounted_folder(const std::string& folder) {
    make_tree(folder, {{"x", "kept x"}, {"y/z", "kept z"}});
}

}  // namespace quon::testing
