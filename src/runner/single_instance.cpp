#include "runner/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/installer_group.h"
#include "core/logger.h"
#include "core/system_hooks.h"
#include "core/utility.h"
#include "pathwalk/decimal.h"
#include "pathwalk/root_lock.h"
#include "pathwalk/small_file.h"
#include "pathwalk/unique_fd.h"
#include "pathwalk/write_document.h"
#include "runner/socket_owner.h"
#include "runner/testing_hooks.h"

namespace quon {
namespace {

constexpr mode_t kLockFileMode = 0644;
// A process ID in decimal, with an optional "+", never needs more.
constexpr std::size_t kLockReadLimit = 16;

// The lock that only root can take, beside the lock file: what keeps a second
// run out when another user holds the instance name. Never removed.
constexpr char kRootLockName[] = ".instance.lock";

// A name held whose owner cannot be told is bound again this often at most,
// this far apart, within this time on the clock.
constexpr int kBindAttempts = 5;
constexpr auto kBindPause = std::chrono::milliseconds(20);
constexpr auto kBindWindow = std::chrono::milliseconds(250);

int instance_socket = -1;      // held open until the process ends
pathwalk::UniqueFd root_lock;  // held until the process ends

std::string error_text(int error) { return std::strerror(error); }

// The lock file's process ID: optional "+", digits only, fits 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint32_t pid = 0;
    if (!pathwalk::parse_decimal(text, pid)) return std::nullopt;
    return pid;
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
    if (pathwalk::write_and_rename_over(folder, fd, fresh, name, pid) != 0) return false;
    QLOG(LogKind::DebugLog, "open file .lock is success");
    QLOG(LogKind::DebugLog, ".lock is updated with PID: " + pid);
    return true;
}

// kFailed: no socket, or a name that cannot be bound; errno tells why.
enum class Bind { kBound, kInUse, kFailed };

Bind bind_instance_name() {
    const std::string name = instance_name();
    sockaddr_un address{};
    if (name.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return Bind::kFailed;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Bind::kFailed;
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';  // abstract name: a NUL byte, then the name
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return error == EADDRINUSE ? Bind::kInUse : Bind::kFailed;
    }
    instance_socket = fd;
    return Bind::kBound;
}

void unbind_instance_name() {
    if (instance_socket >= 0) ::close(instance_socket);
    instance_socket = -1;
    root_lock.reset();
}

// The instance name taken, or who holds it.
enum class Name {
    kBound,              // this process holds it now
    kInstance,           // root holds it: a running instance
    kFailed,             // it could not be bound for a reason of its own (no socket)
    kLeftToTheRootLock,  // another user holds it, or one whose owner cannot be told
};

// Binds the instance name. Only root runs update, so a holder of another
// user's is no running instance: it is logged and the root lock keeps a
// second run out in its place. Nor is a holder whose owner cannot be told (a
// name another user binds and frees in a loop is gone by the look-up): the
// name is tried again, a few times, briefly, and where its owner still cannot
// be told the root lock decides, which every root run holds.
Name take_instance_name() {
    const auto began = current_time();
    for (int attempt = 1;; ++attempt) {
        switch (bind_instance_name()) {
            case Bind::kBound:
                return Name::kBound;
            case Bind::kFailed:
                QLOG(LogKind::DebugLog, "The instance name cannot be bound: " + error_text(errno));
                return Name::kFailed;
            case Bind::kInUse:
                break;
        }
        if (const auto owner = abstract_name_owner(instance_name())) {
            if (*owner == 0) return Name::kInstance;
            QLOG(LogKind::PackageAndSupportLogMarked,
                 "The instance name is held by user ID " + std::to_string(*owner) +
                     ", not root: it is no running update package");
            return Name::kLeftToTheRootLock;
        }
        if (attempt == kBindAttempts || current_time() - began >= kBindWindow) break;
        std::this_thread::sleep_for(kBindPause);
    }
    QLOG(LogKind::DebugLog,
         "The instance name is held; its owner cannot be told: the root lock decides");
    return Name::kLeftToTheRootLock;
}

// Another instance runs (or the guard could not be taken): logged with the
// process ID that the lock names.
ResultCode already_running(const std::string& lock_path) {
    QLOG(LogKind::DebugLog, "QAF is already running and its PID is [" +
                                std::to_string(read_lock_pid(lock_path)) + "]");
    return rc::AnotherInstance;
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
ResultCode acquire_single_instance(std::string* refusal, std::string* reason) {
    const std::string lock_path = lock_file_path();

    const Name taken = take_instance_name();
    if (taken == Name::kInstance || taken == Name::kFailed) return already_running(lock_path);
    const bool name_bound = taken == Name::kBound;
    if (const auto earlier = earlier_installer_process()) {
        // An installer of a run that died still flashes: two must never overlap.
        const std::string why =
            "An installer started by an earlier run of an update package is still running.";
        const std::string which = "Process " + std::to_string(earlier->id) + " (" +
                                  earlier->command + ") keeps this run out.";
        QLOG(LogKind::PackageAndSupportLogMarked, why);
        QLOG(LogKind::PackageAndSupportLogMarked, which);
        if (reason != nullptr) *reason = why + "\n" + which;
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
            unbind_instance_name();
            return already_running(lock_path);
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
