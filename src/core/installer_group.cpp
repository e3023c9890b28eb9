#include "core/installer_group.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "core/logger.h"
#include "core/system_hooks.h"
#include "core/utility.h"
#include "pathwalk/process_stamp.h"
#include "pathwalk/small_file.h"

namespace quon {
namespace {

using pathwalk::ProcessStamp;

std::atomic<bool> g_running{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

// The record: the group's number and its leader's start time.
std::optional<ProcessStamp> read_record() {
    // Its folders are walked as the logs' are; the record itself is never a
    // link and a FIFO under its name does not block.
    const auto text = pathwalk::read_and_close_small(
        open_regular_no_follow(installer_group_record_path(), O_RDONLY), pathwalk::kMaxStampBytes);
    if (!text) return std::nullopt;
    const auto record = pathwalk::parse_stamp(*text);
    // Groups 0 and 1 are never an installer's; a number no group can have is
    // no record either.
    if (!record || record->id <= 1 || static_cast<pid_t>(record->id) != record->id)
        return std::nullopt;
    return record;
}

}  // namespace

void note_installer_group(pid_t pgid) {
    g_running.store(true);
    const auto leader = pathwalk::read_process_stat(pgid);
    if (!leader) {
        // Already gone: nothing of it can outlive this run.
        debug("note_installer_group() - the installer " + std::to_string(pgid) + " has ended");
        return;
    }
    std::string name;
    const int folder = open_folder_of(installer_group_record_path(), name);
    if (folder < 0) {
        debug("note_installer_group() - the record's folder could not be opened");
        return;
    }
    // A fresh file each time: whatever stands under the name (a link, another
    // file's hard link) is removed rather than written through.
    ::unlinkat(folder, name.c_str(), 0);
    const int fd = open_regular_at(folder, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ::close(folder);
    if (fd < 0) {
        debug("note_installer_group() - the record could not be created");
        return;
    }
    if (!write_whole(fd, pathwalk::format_stamp({pgid, leader->start})))
        debug("note_installer_group() - the record could not be written");
    ::close(fd);
}

void clear_installer_group() {
    unlink_no_follow(installer_group_record_path());
    g_running.store(false);
}

bool installer_running() { return g_running.load(); }

bool earlier_installer_group_alive() {
    const auto record = read_record();
    if (!record) return false;
    const auto group = static_cast<pid_t>(record->id);
    const auto leader = pathwalk::read_process_stat(group);
    // The installer itself still runs, in its group or out of it.
    if (leader && leader->start == record->start) return true;
    // No member left, zombies included: the group has ended.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    // Members remain. While any of them lives the kernel gives the group's
    // number to no new process, so a process under that number with another
    // start time leads a group of its own, not the recorded one.
    return !leader;
}

}  // namespace quon
