#include "pathwalk/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quon::pathwalk {
namespace {

constexpr mode_t kLockMode = 0600;
// A file replaced between the open and the lock is opened once more; that
// happens only when a process of root's replaces it in that instant, so a few
// attempts are plenty.
constexpr int kAttempts = 4;

// A file that no user but this one can have opened: regular, owned by this
// process's user, open to nobody else, with no other name that someone else
// could reach it by.
bool only_ours(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
           st.st_nlink == 1;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the lock file, making it (anew, when what stands there is not only
// ours); -1 with errno set when it cannot be made.
int open_lock_file(int folder, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::openat(folder, name.c_str(), kFlags | O_CREAT, kLockMode);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && only_ours(st)) return fd;
        ::close(fd);
    } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO) {
        // ELOOP: a link; EISDIR: a folder; anything else is the system's
        // reason not to make the file at all.
        return -1;
    }
    // Not only ours: removed, whatever it is, and made afresh.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno == EISDIR &&
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
        return -1;
    return ::openat(folder, name.c_str(), kFlags | O_CREAT | O_EXCL, kLockMode);
}

}  // namespace

LockAttempt try_root_lock(int folder, const std::string& name, UniqueFd& held) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        UniqueFd fd(open_lock_file(folder, name));
        if (!fd.valid()) return LockAttempt::kFailed;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR) return LockAttempt::kBusy;
            return LockAttempt::kFailed;
        }
        // Still the file under the name: one replaced meanwhile is no lock.
        struct stat mine {
        }, named{};
        if (::fstat(fd.get(), &mine) == 0 &&
            ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(mine, named) && only_ours(named)) {
            held = std::move(fd);
            return LockAttempt::kTaken;
        }
    }
    errno = EAGAIN;
    return LockAttempt::kFailed;
}

}  // namespace quon::pathwalk
