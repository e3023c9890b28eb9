// An installer started as the runner starts one: held before its script until
// it has been noted, so that it cannot have ended, nor started anything,
// before the note. The go-ahead is a line on its standard input, a socket:
// sent without SIGPIPE to a shell that has ended; without it the shell ends
// unrun. In a group of its own, or in this process's.
#pragma once

#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace quon::testing {

class HeldInstaller {
  public:
    HeldInstaller(const std::string& script, bool own_group) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        go_ = ends[0];
        const std::string held = "read go || exit 1; " + script;
        const char* argv[] = {"/bin/sh", "-c", held.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (own_group) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
        }
        if (::posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
    }
    ~HeldInstaller() {
        if (go_ >= 0) ::close(go_);
    }
    HeldInstaller(const HeldInstaller&) = delete;
    HeldInstaller& operator=(const HeldInstaller&) = delete;

    // The go-ahead: the shell runs its script from here.
    bool go() {
        const bool sent = ::send(go_, "\n", 1, MSG_NOSIGNAL) == 1;
        ::close(go_);
        go_ = -1;
        return sent;
    }

    pid_t pid = -1;

  private:
    int go_ = -1;
};

}  // namespace quon::testing
