#include "runner/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "core/installer_group.h"
#include "core/logger.h"
#include "core/system_hooks.h"
#include "core/utility.h"
#include "pathwalk/root_lock.h"
#include "pathwalk/small_file.h"
#include "pathwalk/unique_fd.h"
#include "runner/socket_owner.h"

namespace quon {
namespace {

constexpr mode_t kLockFileMode = 0644;
// A process ID in decimal, with an optional "+", never needs more.
constexpr std::size_t kLockReadLimit = 16;

// The lock that only root can take, beside the lock file: what keeps a second
// run out when another user holds the instance name. Never removed.
constexpr char kRootLockName[] = ".instance.lock";

int instance_socket = -1;      // held open until the process ends
pathwalk::UniqueFd root_lock;  // held until the process ends

std::string error_text(int error) { return std::strerror(error); }

// The lock file's process ID: optional "+", digits only, fits 32 bits.
std::optional<std::uint32_t> parse_pid(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The process ID the lock names; 0 for anything else. Reads a few bytes at
// most, and only from a regular file reached without a link: a lock that is
// a link to /dev/zero or a huge file is just not a process ID.
std::uint32_t read_lock_pid(const std::string& lock_path) {
    const auto content =
        pathwalk::read_and_close_small(open_regular_no_follow(lock_path, O_RDONLY), kLockReadLimit);
    return content ? parse_pid(*content).value_or(0) : 0;
}

// Replaces the content of the lock (`name` in `folder`) with this process's
// ID. A failure is only logged: the socket name still keeps a second instance out.
void write_own_pid(int folder, const std::string& name) {
    const int fd = open_regular_at(folder, name, O_WRONLY | O_CREAT | O_TRUNC, kLockFileMode);
    if (fd < 0) {
        QLOG(LogKind::DebugLog, "failed to open a file in write mode : " + error_text(errno));
        return;
    }
    ::fchmod(fd, kLockFileMode);
    QLOG(LogKind::DebugLog, "open file .lock is success");
    const std::string pid = std::to_string(::getpid());
    if (write_whole(fd, pid)) {
        QLOG(LogKind::DebugLog, ".lock is updated with PID: " + pid);
    } else {
        QLOG(LogKind::DebugLog, "Error : " + error_text(errno));
    }
    ::close(fd);
}

// Writes this process's ID to a fresh file beside the lock and renames that
// over the lock, so that whoever reads the lock never finds it empty or half
// written. Only the holder of the guard gets here, so no other run uses the
// fresh file's name at the same time. False, with nothing left
// behind, when that cannot be done.
bool publish_lock(int folder, const std::string& name) {
    const std::string fresh = name + ".new";
    ::unlinkat(folder, fresh.c_str(), 0);  // left by a run that died here
    const int fd = open_regular_at(folder, fresh, O_WRONLY | O_CREAT | O_EXCL, kLockFileMode);
    if (fd < 0) return false;
    ::fchmod(fd, kLockFileMode);
    const std::string pid = std::to_string(::getpid());
    const bool written = write_whole(fd, pid);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::renameat(folder, fresh.c_str(), folder, name.c_str()) != 0) {
        ::unlinkat(folder, fresh.c_str(), 0);
        return false;
    }
    QLOG(LogKind::DebugLog, "open file .lock is success");
    QLOG(LogKind::DebugLog, ".lock is updated with PID: " + pid);
    return true;
}

bool bind_instance_name() {
    const std::string name = instance_name();
    sockaddr_un address{};
    if (name.size() >= sizeof address.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';  // abstract name: a NUL byte, then the name
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return false;
    }
    instance_socket = fd;
    return true;
}

void unbind_instance_name() {
    if (instance_socket >= 0) ::close(instance_socket);
    instance_socket = -1;
    root_lock.reset();
}

// The name is bound already. Only root runs update, so a holder of another
// user's is no running instance: it is logged and the root lock keeps a
// second run out in its place. True when the holder counts as an instance
// (root's, or one whose owner cannot be told).
bool held_by_an_instance(const std::string& name) {
    const auto owner = abstract_name_owner(name);
    if (!owner) {
        QLOG(LogKind::DebugLog, "The instance name is held; its owner cannot be told");
        return true;
    }
    if (*owner == 0) return true;
    QLOG(LogKind::PackageAndSupportLogMarked, "The instance name is held by user ID " +
                                                  std::to_string(*owner) +
                                                  ", not root: it is no running update package");
    return false;
}

// The lock cannot be had for a reason of its own, not another instance: the
// logs and the caller's console text name the path and the reason.
ResultCode refuse(const std::string& lock_path, const std::string& reason, std::string* refusal) {
    QLOG(LogKind::DebugLog, "Error issue with open lock file : " + reason);
    const std::string message = "The lock file " + lock_path + " cannot be created: " + reason;
    QLOG(LogKind::PackageAndSupportLogMarked, message);
    if (refusal != nullptr) *refusal = message;
    unbind_instance_name();
    return rc::AnotherInstance;
}

}  // namespace

// The socket name decides when root holds it: the kernel grants it to one
// process only and frees it when that process ends, however it ends. Any
// user can bind an abstract name, though, so a name another user holds does
// not count, and the root lock, which the kernel frees the same way, decides
// in its place. So only the holder of both writes the lock; and a lock left
// by a run that died (its process ID perhaps reused since) never keeps a
// later run out.
ResultCode acquire_single_instance(std::string* refusal) {
    const std::string lock_path = lock_file_path();

    const bool name_bound = bind_instance_name();
    if (!name_bound && held_by_an_instance(instance_name())) {
        QLOG(LogKind::DebugLog, "QAF is already running and its PID is [" +
                                    std::to_string(read_lock_pid(lock_path)) + "]");
        return rc::AnotherInstance;
    }
    if (earlier_installer_group_alive()) {
        // An installer of a run that died still flashes: two must never overlap.
        QLOG(LogKind::PackageAndSupportLogMarked,
             "An installer started by an earlier run of an update package is still running.");
        unbind_instance_name();
        return rc::AnotherInstance;
    }

    // The lock's folder, walked once; the lock is looked at, written and
    // renamed relative to it.
    std::string name, why;
    const int folder = open_folder_of(lock_path, name, &why);
    if (folder < 0) return refuse(lock_path, why, refusal);
    struct FolderCloser {
        int fd;
        ~FolderCloser() { ::close(fd); }
    } closer{folder};

    // Every root run takes the root lock too: a run that holds the name must
    // not start beside one that began while another user held it.
    switch (pathwalk::try_root_lock(folder, kRootLockName, root_lock)) {
        case pathwalk::LockAttempt::kTaken:
            break;
        case pathwalk::LockAttempt::kBusy:
            QLOG(LogKind::DebugLog, "QAF is already running and its PID is [" +
                                        std::to_string(read_lock_pid(lock_path)) + "]");
            unbind_instance_name();
            return rc::AnotherInstance;
        case pathwalk::LockAttempt::kFailed: {
            // Not made (no space, say): no run holds it then. With the name
            // bound the name keeps others out; without it nothing would.
            const std::string reason = error_text(errno);
            if (!name_bound) {
                const std::string folder_path = lock_path.substr(0, lock_path.size() - name.size());
                return refuse(folder_path + kRootLockName, reason, refusal);
            }
            QLOG(LogKind::DebugLog, "The root lock cannot be made: " + reason);
            break;
        }
    }

    struct stat st {};
    const bool present = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present) {
        QLOG(LogKind::DebugLog, "Info : " + error_text(EEXIST));
        QLOG(LogKind::DebugLog,
             "Stale .lock of PID [" + std::to_string(read_lock_pid(lock_path)) + "] is taken over");
    }
    // A lock that is not a regular file (a link, a folder) is not replaced; it
    // is written in place below, which refuses it.
    if ((!present || S_ISREG(st.st_mode)) && publish_lock(folder, name)) return rc::Success;

    // No fresh file could be made (no inode left, say): the lock itself is
    // created, or taken over, and written.
    const int created =
        present ? -1 : open_regular_at(folder, name, O_WRONLY | O_CREAT | O_EXCL, kLockFileMode);
    if (created >= 0) {
        ::close(created);
    } else if (present || errno == EEXIST) {
        // Taken over: written in place below.
    } else {
        // Refused as before, but the logs and the console name the cause (no
        // space, no inodes, a read-only folder) rather than another instance.
        return refuse(lock_path, error_text(errno), refusal);
    }

    write_own_pid(folder, name);
    return rc::Success;
}

void release_resource() {
    if (!unlink_no_follow(lock_file_path())) {
        QLOG(LogKind::DebugLog, "Failed to delete lock file with error : " + error_text(errno));
    }
    QLOG(LogKind::DebugLog, "release_resource completed");
}

namespace testing {
void let_go_of_the_guard_for_testing() { unbind_instance_name(); }
}  // namespace testing

}  // namespace quon
