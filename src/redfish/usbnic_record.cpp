#include "redfish/usbnic_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pathwalk/folder_walk.h"
#include "pathwalk/small_file.h"
#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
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

// At most `limit` bytes of the regular file `name` (relative to the folder
// `dir`, or AT_FDCWD), never through a symbolic link and never blocking on a
// planted FIFO; nullopt when it cannot be read whole. With `ownUser`, a file
// that another user owns is not read either.
std::optional<std::string> ReadSmallFile(int dir, const std::string& name, std::size_t limit,
                                         bool ownUser) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!ownUser || st.st_uid == ::geteuid()))
        return quon::pathwalk::read_and_close_small(fd, limit);
    ::close(fd);
    return std::nullopt;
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
    const auto text = ReadSmallFile(AT_FDCWD, statPath, kMaxStatBytes, false);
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

// The record's folder, opened once through the folder walk of
// pathwalk/folder_walk.h (a link on the way is followed only when root alone
// could have made or replaced it), and the record's own name in it.
// Everything is done relative to it, never through a link under that name.
class RecordFolder {
  public:
    RecordFolder() : m_path(usbnic_record_file()) {
        // The walk passes with search permission alone (O_PATH); the folder
        // itself is opened for reading at the end, as its lock needs.
        pathwalk::WalkFailure failure;
        const int walked = pathwalk::open_parent_folder(m_path, m_name, &failure);
        if (walked < 0) {
            REDFISH_LOG("USB-NIC record %s: its folder cannot be opened: %s", m_path.c_str(),
                        pathwalk::describe(failure).c_str());
            return;
        }
        m_fd = ::openat(walked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            REDFISH_LOG("USB-NIC record %s: its folder cannot be opened: %s", m_path.c_str(),
                        std::strerror(errno));
        ::close(walked);
    }
    ~RecordFolder() { Close(); }
    RecordFolder(const RecordFolder&) = delete;
    RecordFolder& operator=(const RecordFolder&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Name() const { return m_name; }
    const std::string& Path() const { return m_path; }

    // The folder's exclusive lock, held until the folder is closed: reading,
    // checking and changing the record happen under it, so no two processes
    // can both take over the same switch-on. Whoever holds it holds it only
    // for a few file operations; the wait is bounded all the same. It lasts
    // its own bound on the clock whatever waits it runs in, and a stop does
    // not cut it short: a stopping run's switch-on is the one whose record
    // matters most.
    bool Lock() {
        const std::uint64_t deadline = platform::monotonic_ms() + kLockWaitMs;
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            const std::uint64_t now = platform::monotonic_ms();
            if (now >= deadline) break;
            PauseEvenWhenStopping(std::min(kLockPollMs, deadline - now));
        }
        REDFISH_LOG("USB-NIC record %s: its folder's lock could not be had", m_path.c_str());
        return false;
    }

  private:
    // A lock that is taken in microseconds; what holds it longer is stuck.
    static constexpr std::uint64_t kLockWaitMs = 2000;
    static constexpr std::uint64_t kLockPollMs = 20;

    // The pauses of the lock wait: the platform's sleeper, which a stop
    // wakes at once; once a stop came, a plain sleep of the same length.
    static void PauseEvenWhenStopping(std::uint64_t milliseconds) {
        if (!platform::stop_requested()) {
            platform::sleep_ms(milliseconds);
            return;
        }
        timespec left{static_cast<time_t>(milliseconds / 1000),
                      static_cast<long>(milliseconds % 1000) * 1000000L};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    std::string m_path;
    std::string m_name;
    int m_fd = -1;
};

std::optional<ProcessIdentity> ReadRecord(const RecordFolder& folder) {
    const auto text = ReadSmallFile(folder.Fd(), folder.Name(), kMaxRecordBytes, true);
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

UsbnicRecordOwner OwnerIn(const RecordFolder& folder) {
    const auto recorded = ReadRecord(folder);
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

// Writes the record of this process in a fresh file and renames it over the
// record's name: whatever stood there (a link, another file's hard link) is
// replaced rather than written through, and a reader sees the old record or
// the new one whole.
bool WriteRecord(const RecordFolder& folder) {
    const auto self = ThisProcess();
    if (!self) {
        REDFISH_LOG("USB-NIC record not written: this process's start time is unreadable");
        return false;
    }
    const std::string fresh = folder.Name() + ".new";
    const int dir = folder.Fd();
    // Left by a process killed half-way, or planted: never written through.
    ::unlinkat(dir, fresh.c_str(), 0);
    const int fd =
        ::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        REDFISH_LOG("USB-NIC record %s not written: %s", folder.Path().c_str(),
                    std::strerror(errno));
        return false;
    }
    const std::string line = std::to_string(self->pid) + " " + std::to_string(self->start) + "\n";
    const bool written = WriteWhole(fd, line);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::renameat(dir, fresh.c_str(), dir, folder.Name().c_str()) != 0) {
        ::unlinkat(dir, fresh.c_str(), 0);
        REDFISH_LOG("USB-NIC record %s not written", folder.Path().c_str());
        return false;
    }
    return true;
}

void RemoveRecord(const RecordFolder& folder) {
    if (::unlinkat(folder.Fd(), folder.Name().c_str(), 0) == 0)
        REDFISH_LOG("USB-NIC record %s cleared", folder.Path().c_str());
}

}  // namespace

bool NoteUsbnicSwitchedOn() {
    RecordFolder folder;
    if (!folder.IsOpen() || !folder.Lock() || !WriteRecord(folder)) return false;
    REDFISH_LOG("USB-NIC switched on by this process: recorded in %s", folder.Path().c_str());
    return true;
}

void ClearUsbnicRecord() {
    RecordFolder folder;
    if (!folder.IsOpen()) return;
    // The USB-NIC is off: no record of a switch-on may stay, lock or not.
    folder.Lock();
    RemoveRecord(folder);
}

UsbnicRecordOwner ReadUsbnicRecordOwner() {
    const RecordFolder folder;
    return folder.IsOpen() ? OwnerIn(folder) : UsbnicRecordOwner::kNone;
}

void ForgetRecordOfEndedProcess() {
    RecordFolder folder;
    if (!folder.IsOpen() || !folder.Lock()) return;
    if (OwnerIn(folder) == UsbnicRecordOwner::kEndedProcess) RemoveRecord(folder);
}

bool TakeOverRecordOfEndedProcess() {
    RecordFolder folder;
    if (!folder.IsOpen() || !folder.Lock()) return false;
    if (OwnerIn(folder) != UsbnicRecordOwner::kEndedProcess || !WriteRecord(folder)) return false;
    REDFISH_LOG("USB-NIC record %s taken over by this process", folder.Path().c_str());
    return true;
}

}  // namespace quon::redfish
