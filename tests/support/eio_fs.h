// eio-fs (tests/sim/eio_fs_main.cpp) mounted by a test, in a mount namespace
// of its own (support/mount_namespace.h): a file system that fails one kind
// of operation on demand, as a disk gone bad or NFS would.
#pragma once

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fork_flushed.h"

namespace quon::testing {

// Mounts eio-fs at `point` over the folder `backing`: while the file
// `control` exists, what `mode` names fails with EIO ("" for writes, else
// "--syncs-only", "--closes-only", "--listings-only", "--lookups-only"). True
// once it is mounted (eio-fs returns then and serves in the background, until
// the mount goes).
inline bool mount_eio_fs(const std::string& program, const std::string& mode,
                         const std::string& backing, const std::string& point,
                         const std::string& control) {
    std::vector<std::string> words = {program, "--fail-when=" + control};
    if (!mode.empty()) words.push_back(mode);
    words.insert(words.end(), {backing, point});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork_flushed();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes it away again; eio-fs ends with its mount.
inline void unmount_eio_fs(const std::string& point) { ::umount2(point.c_str(), MNT_DETACH); }

}  // namespace quon::testing
