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

#include "core/logger.h"
#include "core/system_hooks.h"
#include "core/utility.h"

namespace quon {
namespace {

constexpr mode_t kLockFileMode = 0644;

int instance_socket = -1;  // held open until the process ends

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

bool read_whole(int fd, std::string& out) {
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Replaces the lock file's content with this process's ID. A failure is only
// logged: the socket name still keeps a second instance out.
void write_own_pid(const std::string& lock_path) {
    const int fd =
        ::open(lock_path.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode);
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

}  // namespace

ResultCode acquire_single_instance() {
    const std::string lock_path = lock_file_path();

    const int created = ::open(lock_path.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    if (created >= 0) {
        ::close(created);
    } else {
        QLOG(LogKind::DebugLog, "Info : " + error_text(errno));
        const int existing = ::open(lock_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (existing < 0) {
            QLOG(LogKind::DebugLog, "Error issue with open lock file : " + error_text(errno));
            return rc::AnotherInstance;
        }
        std::string content;
        if (!read_whole(existing, content)) content.clear();  // unreadable: not a number
        ::close(existing);

        const std::uint32_t pid = parse_pid(content).value_or(0);
        struct stat st {};
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) {
            QLOG(LogKind::DebugLog,
                 "QAF is already running and its PID is [" + std::to_string(pid) + "]");
            return rc::AnotherInstance;
        }
        // The owner is gone: the lock is stale and this run takes it over.
    }

    write_own_pid(lock_path);
    return bind_instance_name() ? rc::Success : rc::AnotherInstance;
}

void release_resource() {
    if (::unlink(lock_file_path().c_str()) != 0) {
        QLOG(LogKind::DebugLog, "Failed to delete lock file with error : " + error_text(errno));
    }
    QLOG(LogKind::DebugLog, "release_resource completed");
}

}  // namespace quon
