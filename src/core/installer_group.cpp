#include "core/installer_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "core/system_hooks.h"
#include "core/utility.h"
#include "pathwalk/small_file.h"

namespace quon {
namespace {

// Both records are a line of two decimal numbers; anything longer is not ours.
constexpr std::size_t kMaxRecordBytes = 64;
// /proc/<pid>/stat: the command name may hold 15 bytes of anything; the
// fields are numbers.
constexpr std::size_t kMaxStatBytes = 4096;

struct GroupRecord {
    pid_t pgid = 0;
    unsigned long long leader_start = 0;
};

using pathwalk::read_and_close_small;

// A file of /proc, never through a symbolic link and never blocking.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return read_and_close_small(fd, limit);
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The fields of /proc/<pid>/stat after the command name: the name is the text
// between the first "(" and the last ")", so nothing in it can shift them.
std::optional<GroupRecord> read_process_group_and_start(pid_t pid) {
    const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes);
    if (!text) return std::nullopt;
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    // After the name: state (3), ppid (4), pgrp (5), ... starttime (22).
    std::string_view fields[20];
    std::size_t count = 0;
    while (count < 20) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    GroupRecord record;
    if (count < 20 || !parse_number(fields[2], record.pgid) ||
        !parse_number(fields[19], record.leader_start))
        return std::nullopt;
    return record;
}

std::optional<GroupRecord> read_record() {
    // Its folders are walked as the logs' are; the record itself is never a
    // link and a FIFO under its name does not block.
    const auto text = read_and_close_small(
        open_regular_no_follow(installer_group_record_path(), O_RDONLY), kMaxRecordBytes);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    const std::string_view line = std::string_view(*text).substr(0, text->size() - 1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    GroupRecord record;
    if (!parse_number(line.substr(0, blank), record.pgid) ||
        !parse_number(line.substr(blank + 1), record.leader_start) || record.pgid <= 1)
        return std::nullopt;
    return record;
}

}  // namespace

void note_installer_group(pid_t pgid) {
    const auto leader = read_process_group_and_start(pgid);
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
    const std::string line =
        std::to_string(pgid) + " " + std::to_string(leader->leader_start) + "\n";
    if (!write_whole(fd, line)) debug("note_installer_group() - the record could not be written");
    ::close(fd);
}

void clear_installer_group() { unlink_no_follow(installer_group_record_path()); }

bool earlier_installer_group_alive() {
    const auto record = read_record();
    if (!record) return false;
    const auto leader = read_process_group_and_start(record->pgid);
    // The installer itself still runs, in its group or out of it.
    if (leader && leader->leader_start == record->leader_start) return true;
    // No member left, zombies included: the group has ended.
    if (::kill(-record->pgid, 0) != 0 && errno == ESRCH) return false;
    // Members remain. While any of them lives the kernel gives the group's
    // number to no new process, so a process under that number with another
    // start time leads a group of its own, not the recorded one.
    return !leader;
}

}  // namespace quon
