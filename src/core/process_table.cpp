/*
 * Reads this run's /proc to tell its PID namespace and boot, to list processes with their parent,
 * group, session and start time, and to check whether a stamped process still lives.
 * own_pid_namespace checks, in order, that /proc/self names getpid(), that any NSpid line holds
 * only that ID, that the namespace link can be stat'ed, and that the boot ID reads well.
 * list_processes feeds ProcessMap, which indexes the list by ID for walking up parents. Tests
 * replace the listing through g_process_list_for_testing.
 */
#include "core/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>
#include <utility>

#include "core/testing_hooks.h"
#include "pathwalk/decimal.h"
#include "pathwalk/small_file.h"

namespace quon {
namespace {

// /proc/self/status is a few kilobytes; the boot ID one line.
constexpr std::size_t kMaxStatusBytes = 16384;
constexpr std::size_t kBootIdBytes = 36;

// When set, list_processes returns what it gives instead of reading /proc.
std::function<std::vector<ProcessEntry>()> g_process_list_for_testing;

std::optional<std::string> read_proc_file(const char* path, std::size_t limit) {
    // O_NOFOLLOW and O_NONBLOCK: the open neither follows a final link nor blocks.
    return pathwalk::read_and_close_small(
        ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), limit);
}

bool is_boot_id(std::string_view text) {
    // Exactly 36 characters of lowercase hex digits and dashes; uppercase letters are refused.
    if (text.size() != kBootIdBytes) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    return true;
}

// The numbers of the "NSpid:" line of /proc/self/status: this process's ID in
// the namespace of that /proc and in each namespace below it down to its own.
// nullopt when the kernel writes no such line.
std::optional<std::vector<std::string_view>> namespace_ids(std::string_view status) {
    // The leading line feed makes the key match only at the start of a line.
    constexpr std::string_view kKey = "\nNSpid:";
    const std::size_t at = status.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view line = status.substr(at + kKey.size());
    line = line.substr(0, line.find('\n'));
    std::vector<std::string_view> ids;
    // Splits on spaces and tabs: "\t1234\t7" gives {"1234", "7"}. The views point into `status`,
    // which must outlive them.
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        // find_first_of gives npos on the last field; min clamps it to the size, so that field is
        // taken whole.
        const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
        ids.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return ids;
}

}  // namespace

std::optional<PidNamespace> own_pid_namespace(std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    const std::string own = std::to_string(::getpid());
    char link[32] = {};
    // One byte less than the array keeps its zeroed last byte; readlink writes no terminator, so n
    // bounds the text.
    const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
    if (n <= 0) return fail("/proc shows no process as this one");
    if (std::string_view(link, static_cast<std::size_t>(n)) != own)
        return fail("/proc shows this process as " +
                    std::string(link, static_cast<std::size_t>(n)) + ", not as " + own +
                    ": it belongs to another PID namespace");
    const auto status = read_proc_file("/proc/self/status", kMaxStatusBytes);
    if (!status) return fail("/proc/self/status cannot be read");
    // A missing NSpid line is accepted. A present one must hold exactly one ID equal to getpid():
    // "1234 7" fails, since it shows two namespaces.
    if (const auto ids = namespace_ids(*status); ids && (ids->size() != 1 || ids->front() != own))
        return fail("/proc belongs to a PID namespace above this process's own");
    struct stat ns {};
    if (::stat("/proc/self/ns/pid", &ns) != 0)
        return fail("this process's PID namespace cannot be told");
    // One byte past the 36 is read so that the trailing line feed can be checked.
    const auto boot = read_proc_file("/proc/sys/kernel/random/boot_id", kBootIdBytes + 1);
    if (!boot || boot->size() != kBootIdBytes + 1 || boot->back() != '\n' ||
        !is_boot_id(std::string_view(*boot).substr(0, kBootIdBytes)))
        return fail("the boot cannot be told");
    // The boot ID without its line feed, and the namespace inode: together they pin a PID and
    // start time to one process.
    return PidNamespace{boot->substr(0, kBootIdBytes), static_cast<unsigned long long>(ns.st_ino)};
}

std::vector<ProcessEntry> list_processes() {
    if (g_process_list_for_testing) return g_process_list_for_testing();
    std::vector<ProcessEntry> processes;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            long long pid = 0;
            // Only entries whose name is a positive decimal that fits pid_t are taken as
            // processes.
            if (!pathwalk::parse_decimal(std::string_view(entry->d_name), pid) || pid <= 0 ||
                static_cast<pid_t>(pid) != pid)
                continue;
            // An entry without a readable stat, or with a parent, group or session that does not
            // fit pid_t, is skipped.
            const auto stat = pathwalk::read_process_stat(static_cast<pid_t>(pid));
            if (!stat || static_cast<pid_t>(stat->parent) != stat->parent ||
                static_cast<pid_t>(stat->group) != stat->group ||
                static_cast<pid_t>(stat->session) != stat->session)
                continue;
            processes.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(stat->parent),
                                 static_cast<pid_t>(stat->group), static_cast<pid_t>(stat->session),
                                 stat->start, stat->ended()});
        }
        ::closedir(proc);
    }
    return processes;
}

ProcessMap::ProcessMap() : processes_(list_processes()) {
    // emplace does not overwrite, so for a repeated ID the first entry in the list wins.
    for (std::size_t i = 0; i < processes_.size(); ++i) index_.emplace(processes_[i].id, i);
}

const ProcessEntry* ProcessMap::find(pid_t id) const {
    const auto at = index_.find(id);
    // The pointer stays valid only while this map lives.
    return at == index_.end() ? nullptr : &processes_[at->second];
}

bool ProcessMap::descends_from(pid_t id, pid_t ancestor) const {
    // At most kMaxAncestry steps, so a chain of parents that loops still ends. ID 0 or an unlisted
    // process ends the walk with false. With 5→3→1, descends_from(5, 1) is true on the third step.
    for (int step = 0; step < kMaxAncestry && id > 0; ++step) {
        if (id == ancestor) return true;
        const ProcessEntry* p = find(id);
        if (p == nullptr) return false;
        id = p->parent;
    }
    return false;
}

bool process_alive(const pathwalk::ProcessStamp& stamp) {
    // The start time must match too, so a reused ID that names a later process counts as not
    // alive.
    if (stamp.id <= 0 || static_cast<pid_t>(stamp.id) != stamp.id) return false;
    const auto stat = pathwalk::read_process_stat(static_cast<pid_t>(stamp.id));
    return stat && !stat->ended() && stat->start == stamp.start;
}

namespace testing {

void set_process_list_for_testing(std::function<std::vector<ProcessEntry>()> list) {
    g_process_list_for_testing = std::move(list);
}

}  // namespace testing
}  // namespace quon
