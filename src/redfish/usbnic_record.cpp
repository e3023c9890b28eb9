#include "redfish/usbnic_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "redfish/redfish_log.h"
#include "redfish/redfish_seams.h"
#include "redfish/write_whole.h"

namespace quon::redfish {
namespace {

// The record is one line of two decimal numbers; anything longer is not ours.
constexpr std::size_t kMaxRecordBytes = 64;
// /proc/<pid>/stat: the command name holds at most 15 bytes of anything, the
// rest are numbers.
constexpr std::size_t kMaxStatBytes = 4096;
// Fields after the command name: state is the first, the start time the 20th.
constexpr std::size_t kStateField = 0;
constexpr std::size_t kStartTimeField = 19;

struct ProcessIdentity {
    long pid = 0;
    unsigned long long start = 0;
    bool zombie = false;
};

// At most `limit` bytes of a regular file, never through a symbolic link and
// never blocking on a planted FIFO; nullopt when it cannot be read whole.
// With `ownUser`, a file that another user owns is not read either.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit, bool ownUser) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!ownUser || st.st_uid == ::geteuid())) {
        std::string buffer(limit + 1, '\0');
        std::size_t used = 0;
        bool ok = true;
        while (used < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        if (ok && used <= limit) text = buffer.substr(0, used);
    }
    ::close(fd);
    return text;
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The process as /proc shows it; nullopt when there is no such process. The
// command name stands between the first "(" and the last ")", so nothing in
// it can shift the fields after it.
std::optional<ProcessIdentity> ReadProcess(const std::string& statPath, long pid) {
    const auto text = ReadSmallFile(statPath, kMaxStatBytes, false);
    if (!text) return std::nullopt;
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    std::string_view fields[kStartTimeField + 1];
    std::size_t count = 0;
    while (count < kStartTimeField + 1) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    ProcessIdentity identity;
    identity.pid = pid;
    if (count < kStartTimeField + 1 || !ParseNumber(fields[kStartTimeField], identity.start))
        return std::nullopt;
    identity.zombie = fields[kStateField] == "Z" || fields[kStateField] == "X";
    return identity;
}

std::optional<ProcessIdentity> ThisProcess() {
    return ReadProcess("/proc/self/stat", static_cast<long>(::getpid()));
}

std::optional<ProcessIdentity> ReadRecord() {
    const auto text = ReadSmallFile(usbnic_record_file(), kMaxRecordBytes, true);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    const std::string_view line = std::string_view(*text).substr(0, text->size() - 1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    ProcessIdentity identity;
    if (!ParseNumber(line.substr(0, blank), identity.pid) ||
        !ParseNumber(line.substr(blank + 1), identity.start) || identity.pid <= 0)
        return std::nullopt;
    return identity;
}

}  // namespace

bool NoteUsbnicSwitchedOn() {
    const auto self = ThisProcess();
    const std::string path = usbnic_record_file();
    if (!self) {
        REDFISH_LOG("USB-NIC record not written: this process's start time is unreadable");
        return false;
    }
    // A fresh file each time: whatever stands under the name (a link, another
    // file's hard link) is removed rather than written through.
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        REDFISH_LOG("USB-NIC record %s not written: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    const std::string line = std::to_string(self->pid) + " " + std::to_string(self->start) + "\n";
    const bool written = WriteWhole(fd, line);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(path.c_str());
        REDFISH_LOG("USB-NIC record %s not written", path.c_str());
        return false;
    }
    REDFISH_LOG("USB-NIC switched on by this process: recorded in %s", path.c_str());
    return true;
}

void ClearUsbnicRecord() {
    const std::string path = usbnic_record_file();
    if (::unlink(path.c_str()) == 0) REDFISH_LOG("USB-NIC record %s cleared", path.c_str());
}

UsbnicRecordOwner ReadUsbnicRecordOwner() {
    const auto recorded = ReadRecord();
    if (!recorded) return UsbnicRecordOwner::kNone;
    const auto self = ThisProcess();
    // Without /proc nothing can be told about the recorded process.
    if (!self) return UsbnicRecordOwner::kNone;
    if (self->pid == recorded->pid && self->start == recorded->start)
        return UsbnicRecordOwner::kThisProcess;
    const auto found =
        ReadProcess("/proc/" + std::to_string(recorded->pid) + "/stat", recorded->pid);
    // Under the same number a process with another start time is a new one.
    if (found && found->start == recorded->start && !found->zombie)
        return UsbnicRecordOwner::kLiveProcess;
    return UsbnicRecordOwner::kEndedProcess;
}

void ForgetRecordOfEndedProcess() {
    if (ReadUsbnicRecordOwner() == UsbnicRecordOwner::kEndedProcess) ClearUsbnicRecord();
}

}  // namespace quon::redfish
