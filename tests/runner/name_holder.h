// An abstract UNIX socket name held by a real child process of a given user,
// as another user's process (or another run) would hold it.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "support/fork_flushed.h"

namespace quon::testing {

// The abstract address of `name` (without its leading NUL byte); its length.
inline socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Makes this process (a forked child) the user `uid`, with that group and no
// other; false when it cannot.
inline bool become_user(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

// Binds `name` (without its leading NUL byte) in this process; -1 when it
// cannot.
inline int bind_abstract_name(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address;
    const socklen_t length = abstract_address(name, address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A child that becomes `uid` (when that is not this process's own), binds
// `name` and holds it until the holder ends.
class NameHolder {
  public:
    NameHolder(uid_t uid, const std::string& name) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::quon::testing::fork_flushed();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (uid != ::geteuid() && !become_user(uid)) ::_exit(1);
            const char ok = bind_abstract_name(name) >= 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = '0';
        bound_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~NameHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NameHolder(const NameHolder&) = delete;
    NameHolder& operator=(const NameHolder&) = delete;

    bool bound() const { return bound_; }

  private:
    pid_t pid_ = -1;
    bool bound_ = false;
};

}  // namespace quon::testing
