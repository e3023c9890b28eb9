#include "redfish/usbnic_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "pathwalk/folder_walk.h"
#include "pathwalk/process_stamp.h"
#include "pathwalk/root_lock.h"
#include "pathwalk/small_file.h"
#include "pathwalk/unique_fd.h"
#include "pathwalk/whole_write.h"
#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/redfish_log.h"
#include "redfish/redfish_seams.h"

namespace quon::redfish {
namespace {

using pathwalk::ProcessStamp;

// At most `limit` bytes of the regular file `name` in the folder `dir` that
// this process's user owns, never through a symbolic link and never blocking
// on a planted FIFO; nullopt when it cannot be read whole.
std::optional<std::string> ReadOwnSmallFile(int dir, const std::string& name, std::size_t limit) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        return quon::pathwalk::read_and_close_small(fd, limit);
    ::close(fd);
    return std::nullopt;
}

std::optional<ProcessStamp> ThisProcess() {
    const auto self = pathwalk::read_process_stat(0);
    if (!self) return std::nullopt;
    return ProcessStamp{static_cast<long long>(::getpid()), self->start};
}

// The record's folder, opened once through the folder walk of
// pathwalk/folder_walk.h (a link on the way is followed only when root alone
// could have made or replaced it), and the record's own name in it.
// Everything is done relative to it, never through a link under that name.
class RecordFolder {
  public:
    RecordFolder() : m_path(usbnic_record_file()) {
        pathwalk::WalkFailure failure;
        m_fd.reset(pathwalk::open_parent_folder(m_path, m_name, &failure));
        if (!m_fd.valid()) {
            m_missing = failure.error == ENOENT && !failure.link_refused && !failure.folder_refused;
            m_openFailure = "its folder cannot be opened: " + pathwalk::describe(failure);
            REDFISH_LOG("USB-NIC record %s: %s", m_path.c_str(), m_openFailure.c_str());
        }
    }

    const std::string& OpenFailure() const { return m_openFailure; }
    // The folder does not exist at all: not a host the runner has run on.
    bool Missing() const { return m_missing; }

    bool IsOpen() const { return m_fd.valid(); }
    int Fd() const { return m_fd.get(); }
    const std::string& Name() const { return m_name; }
    const std::string& Path() const { return m_path; }

    // The record's lock, held until the folder object ends: reading, checking
    // and changing the record happen under it, so no two processes can both
    // take over the same switch-on. It is a file beside the record that only
    // root can open (pathwalk/root_lock.h), so no other user can hold it.
    // Whoever holds it holds it only for a few file operations; the wait is
    // bounded all the same. It lasts its own bound on the clock whatever
    // waits it runs in, and a stop does not cut it short: a stopping run's
    // switch-on is the one whose record matters most.
    bool Lock() {
        const std::string name = m_name + kLockSuffix;
        const std::uint64_t deadline = platform::monotonic_ms() + kLockWaitMs;
        for (;;) {
            const auto attempt = pathwalk::try_root_lock(m_fd.get(), name, m_lock);
            if (attempt == pathwalk::LockAttempt::kTaken) return true;
            if (attempt == pathwalk::LockAttempt::kFailed) {
                REDFISH_LOG("USB-NIC record %s: its lock %s cannot be made: %s", m_path.c_str(),
                            name.c_str(), std::strerror(errno));
                return false;
            }
            const std::uint64_t now = platform::monotonic_ms();
            if (now >= deadline) break;
            PauseEvenWhenStopping(std::min(kLockPollMs, deadline - now));
        }
        REDFISH_LOG("USB-NIC record %s: its lock could not be had", m_path.c_str());
        return false;
    }

  private:
    static constexpr char kLockSuffix[] = ".lock";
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

    std::string m_path;
    std::string m_name;
    std::string m_openFailure;
    bool m_missing = false;
    pathwalk::UniqueFd m_fd;
    pathwalk::UniqueFd m_lock;
};

std::optional<ProcessStamp> ReadRecord(const RecordFolder& folder) {
    const auto text = ReadOwnSmallFile(folder.Fd(), folder.Name(), pathwalk::kMaxStampBytes);
    if (!text) return std::nullopt;
    const auto stamp = pathwalk::parse_stamp(*text);
    if (!stamp || stamp->id <= 0) return std::nullopt;
    return stamp;
}

UsbnicRecordOwner OwnerIn(const RecordFolder& folder) {
    const auto recorded = ReadRecord(folder);
    if (!recorded) return UsbnicRecordOwner::kNone;
    const auto self = ThisProcess();
    // Without /proc nothing can be told about the recorded process.
    if (!self) return UsbnicRecordOwner::kNone;
    if (self->id == recorded->id && self->start == recorded->start)
        return UsbnicRecordOwner::kThisProcess;
    // A number no process can have is one that has ended.
    const auto pid = static_cast<pid_t>(recorded->id);
    const auto found = pid == recorded->id ? pathwalk::read_process_stat(pid) : std::nullopt;
    // Under the same number a process with another start time is a new one.
    if (found && found->start == recorded->start && !found->ended())
        return UsbnicRecordOwner::kLiveProcess;
    return UsbnicRecordOwner::kEndedProcess;
}

// Writes the record of this process in a fresh file and renames it over the
// record's name: whatever stood there (a link, another file's hard link) is
// replaced rather than written through, and a reader sees the old record or
// the new one whole. The file and then the folder are synced, so that the
// record outlasts a crash of the machine too. A file that cannot be written
// whole, synced or closed is no record (the old one, if any, stays); a
// folder sync that fails is logged and the record stands all the same (it
// still outlasts a killed run). `why` receives the cause of a failure.
bool WriteRecord(const RecordFolder& folder, std::string& why) {
    const auto self = ThisProcess();
    if (!self) {
        why = "this process's start time is unreadable";
        REDFISH_LOG("USB-NIC record not written: %s", why.c_str());
        return false;
    }
    const std::string fresh = folder.Name() + ".new";
    const int dir = folder.Fd();
    // Left by a process killed half-way, or planted: never written through.
    ::unlinkat(dir, fresh.c_str(), 0);
    const int fd =
        ::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        REDFISH_LOG("USB-NIC record %s not written: %s", folder.Path().c_str(), why.c_str());
        return false;
    }
    const int write_error = pathwalk::write_whole_or_error(fd, pathwalk::format_stamp(*self));
    bool written = write_error == 0;
    if (!written) why = std::strerror(write_error);
    if (written && ::fsync(fd) != 0) {
        written = false;
        why = std::strerror(errno);
        REDFISH_LOG("USB-NIC record %s: its file cannot be synced: %s", folder.Path().c_str(),
                    why.c_str());
    }
    const bool closed = ::close(fd) == 0;
    if (written && !closed) why = std::strerror(errno);
    bool renamed = false;
    if (written && closed) {
        renamed = ::renameat(dir, fresh.c_str(), dir, folder.Name().c_str()) == 0;
        if (!renamed) why = std::strerror(errno);
    }
    if (!renamed) {
        ::unlinkat(dir, fresh.c_str(), 0);
        REDFISH_LOG("USB-NIC record %s not written: %s", folder.Path().c_str(), why.c_str());
        return false;
    }
    if (::fsync(dir) != 0)
        REDFISH_LOG("USB-NIC record %s: its folder cannot be synced: %s", folder.Path().c_str(),
                    std::strerror(errno));
    return true;
}

bool WriteRecord(const RecordFolder& folder) {
    std::string why;
    return WriteRecord(folder, why);
}

void RemoveRecord(const RecordFolder& folder) {
    if (::unlinkat(folder.Fd(), folder.Name().c_str(), 0) == 0)
        REDFISH_LOG("USB-NIC record %s cleared", folder.Path().c_str());
}

}  // namespace

bool NoteUsbnicSwitchOn(std::string* why) {
    RecordFolder folder;
    std::string cause;
    auto refused = [&](const std::string& text) {
        if (why != nullptr) *why = "its record " + folder.Path() + " could not be written: " + text;
        return false;
    };
    if (!folder.IsOpen()) return folder.Missing() ? false : refused(folder.OpenFailure());
    // Only root can hold the lock; a root process that holds it past its
    // wait is stuck, and what it holds keeps no switch-on unrecorded. The
    // record is renamed into place whole, so it stands whoever else writes.
    if (!folder.Lock())
        REDFISH_LOG("USB-NIC record %s: written without its lock", folder.Path().c_str());
    if (!WriteRecord(folder, cause)) return refused(cause);
    REDFISH_LOG("USB-NIC switch-on by this process: recorded in %s before it is sent",
                folder.Path().c_str());
    return true;
}

namespace {
std::mutex g_refusalMutex;
std::string g_refusal;      // not yet handed out
std::string g_refusalSaid;  // the last one handed out
}  // namespace

void NoteSwitchOnRefused(const std::string& why) {
    std::lock_guard<std::mutex> lock(g_refusalMutex);
    if (why != g_refusalSaid) g_refusal = why;
}

std::string TakeSwitchOnRefusal() {
    std::lock_guard<std::mutex> lock(g_refusalMutex);
    std::string text = std::move(g_refusal);
    g_refusal.clear();
    if (!text.empty()) g_refusalSaid = text;
    return text;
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
