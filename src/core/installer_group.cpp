#include "core/installer_group.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// At most this many groups are on record; a run starts far fewer.
constexpr std::size_t kMaxGroups = 16;

// The record: one line per group, its number and its leader's start time.
// Anything that is not such lines is no record at all.
std::vector<ProcessStamp> read_record() {
    // Its folders are walked as the logs' are; the record itself is never a
    // link and a FIFO under its name does not block.
    const auto text = pathwalk::read_and_close_small(
        open_regular_no_follow(installer_group_record_path(), O_RDONLY),
        kMaxGroups * pathwalk::kMaxStampBytes);
    if (!text) return {};
    std::vector<ProcessStamp> groups;
    for (std::size_t start = 0; start < text->size();) {
        const std::size_t end = text->find('\n', start);
        if (end == std::string::npos) return {};
        const auto record =
            pathwalk::parse_stamp(std::string_view(*text).substr(start, end + 1 - start));
        // Groups 0 and 1 are never an installer's; a number no group can have
        // is no record either.
        if (!record || record->id <= 1 || static_cast<pid_t>(record->id) != record->id) return {};
        groups.push_back(*record);
        start = end + 1;
    }
    return groups;
}

// True while the recorded group has a live member, its leader included.
bool group_alive(const ProcessStamp& record) {
    const auto group = static_cast<pid_t>(record.id);
    const auto leader = pathwalk::read_process_stat(group);
    // The installer itself still runs, in its group or out of it.
    if (leader && leader->start == record.start) return true;
    // No member left, zombies included: the group has ended.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    // Members remain. While any of them lives the kernel gives the group's
    // number to no new process, so a process under that number with another
    // start time leads a group of its own, not the recorded one.
    return !leader;
}

// The recorded groups that still have a live member.
std::vector<ProcessStamp> live_groups() {
    std::vector<ProcessStamp> groups = read_record();
    std::erase_if(groups, [](const ProcessStamp& group) { return !group_alive(group); });
    return groups;
}

// Puts `groups` on record, or removes the record when there are none.
void write_record(const std::vector<ProcessStamp>& groups) {
    std::string name;
    const int folder = open_folder_of(installer_group_record_path(), name);
    if (folder < 0) {
        debug("note_installer_group() - the record's folder could not be opened");
        return;
    }
    // A fresh file each time: whatever stands under the name (a link, another
    // file's hard link) is removed rather than written through.
    ::unlinkat(folder, name.c_str(), 0);
    if (groups.empty()) {
        ::close(folder);
        return;
    }
    const int fd = open_regular_at(folder, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ::close(folder);
    if (fd < 0) {
        debug("note_installer_group() - the record could not be created");
        return;
    }
    std::string text;
    for (const ProcessStamp& group : groups) text += pathwalk::format_stamp(group);
    if (!write_whole(fd, text)) debug("note_installer_group() - the record could not be written");
    ::close(fd);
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
    // Earlier groups of this run whose members live on stay on record beside it.
    std::vector<ProcessStamp> groups = live_groups();
    std::erase_if(groups, [pgid](const ProcessStamp& group) { return group.id == pgid; });
    if (groups.size() >= kMaxGroups) groups.erase(groups.begin());
    groups.push_back({pgid, leader->start});
    write_record(groups);
}

void clear_installer_group() {
    // A group whose leader has ended while members it started live on stays
    // on record: a later run must not start an installer beside them.
    const std::vector<ProcessStamp> groups = live_groups();
    if (groups.empty()) {
        unlink_no_follow(installer_group_record_path());
    } else if (groups.size() != read_record().size()) {
        write_record(groups);
    }
    g_running.store(false);
}

bool installer_running() { return g_running.load(); }

bool earlier_installer_group_alive() { return !live_groups().empty(); }

}  // namespace quon
