#include "core/installer_group.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/process_table.h"
#include "core/system_hooks.h"
#include "core/utility.h"
#include "pathwalk/decimal.h"
#include "pathwalk/small_file.h"

namespace quon {
namespace {

using pathwalk::ProcessStamp;

std::atomic<bool> g_running{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
std::atomic<void (*)()> g_done_listener{nullptr};
// The group of the installer running now; only the waiting thread uses it.
std::atomic<pid_t> g_group{0};

// At most this many processes are on record; an installer leaves far fewer.
constexpr std::size_t kMaxProcesses = 64;
// A line: namespace, process ID, start time, each at most 20 digits.
constexpr std::size_t kMaxLineBytes = 64;
constexpr std::size_t kBootIdBytes = 36;

// One process on record: its PID namespace, its ID there and its start time.
struct Entry {
    unsigned long long ns = 0;
    ProcessStamp process;
};

// The record: the boot's ID on the first line, then one line per process,
// "<namespace> <pid> <start>". Anything that is not such lines is no record.
struct Record {
    std::string boot;
    std::vector<Entry> entries;
};

std::optional<Entry> parse_entry(std::string_view line) {
    Entry entry;
    std::string_view fields[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t blank = i < 2 ? line.find(' ') : line.size();
        if (blank == std::string_view::npos) return std::nullopt;
        fields[i] = line.substr(0, blank);
        line.remove_prefix(i < 2 ? blank + 1 : blank);
    }
    // Process 1 is never an installer's; an ID no process can have is no record.
    if (!pathwalk::parse_decimal(fields[0], entry.ns) ||
        !pathwalk::parse_decimal(fields[1], entry.process.id) ||
        !pathwalk::parse_decimal(fields[2], entry.process.start) || entry.process.id <= 1 ||
        static_cast<pid_t>(entry.process.id) != entry.process.id)
        return std::nullopt;
    return entry;
}

Record read_record() {
    // Its folders are walked as the logs' are; the record itself is never a
    // link and a FIFO under its name does not block.
    const auto text = pathwalk::read_and_close_small(
        open_regular_no_follow(installer_group_record_path(), O_RDONLY),
        kBootIdBytes + 1 + kMaxProcesses * kMaxLineBytes);
    if (!text || text->size() <= kBootIdBytes || (*text)[kBootIdBytes] != '\n') return {};
    Record record{text->substr(0, kBootIdBytes), {}};
    for (std::size_t start = kBootIdBytes + 1; start < text->size();) {
        const std::size_t end = text->find('\n', start);
        if (end == std::string::npos || end - start >= kMaxLineBytes) return {};
        const auto entry = parse_entry(std::string_view(*text).substr(start, end - start));
        if (!entry || record.entries.size() == kMaxProcesses) return {};
        record.entries.push_back(*entry);
        start = end + 1;
    }
    return record;
}

// What stays on record beside this run's own: nothing of another boot (none
// of it lives), the processes of this namespace that still live, and those
// of another namespace as they are, for a run there to judge.
std::vector<Entry> kept_entries(const PidNamespace& own) {
    Record record = read_record();
    if (record.boot != own.boot) return {};
    std::erase_if(record.entries, [&](const Entry& entry) {
        return entry.ns == own.id && !process_alive(entry.process);
    });
    return std::move(record.entries);
}

void add_entry(std::vector<Entry>& entries, const Entry& entry) {
    for (const Entry& e : entries)
        if (e.ns == entry.ns && e.process.id == entry.process.id &&
            e.process.start == entry.process.start)
            return;
    if (entries.size() >= kMaxProcesses) entries.erase(entries.begin());
    entries.push_back(entry);
}

// Puts `entries` on record, or removes the record when there are none.
void write_record(const std::string& boot, const std::vector<Entry>& entries) {
    std::string name;
    const int folder = open_folder_of(installer_group_record_path(), name);
    if (folder < 0) {
        debug("note_installer_group() - the record's folder could not be opened");
        return;
    }
    // A fresh file each time: whatever stands under the name (a link, another
    // file's hard link) is removed rather than written through.
    ::unlinkat(folder, name.c_str(), 0);
    if (entries.empty()) {
        ::close(folder);
        return;
    }
    const int fd = open_regular_at(folder, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ::close(folder);
    if (fd < 0) {
        debug("note_installer_group() - the record could not be created");
        return;
    }
    std::string text = boot + "\n";
    for (const Entry& e : entries)
        text += std::to_string(e.ns) + " " + pathwalk::format_stamp(e.process);
    if (!write_whole(fd, text)) debug("note_installer_group() - the record could not be written");
    ::close(fd);
}

// This run's namespace, or nullopt with the reason logged once.
std::optional<PidNamespace> recording_namespace() {
    std::string why;
    auto own = own_pid_namespace(&why);
    static std::atomic<bool> said{false};
    if (!own && !said.exchange(true))
        debug("The installers' processes are not recorded, nor those of earlier runs told: " + why);
    return own;
}

}  // namespace

void note_installer_group(pid_t pgid) {
    g_running.store(true);
    g_group.store(pgid);
    const auto own = recording_namespace();
    if (!own) return;
    const auto leader = pathwalk::read_process_stat(pgid);
    if (!leader || leader->ended()) {
        // Already gone: nothing of it can outlive this run.
        debug("note_installer_group() - the installer " + std::to_string(pgid) + " has ended");
        return;
    }
    std::vector<Entry> entries = kept_entries(*own);
    add_entry(entries, {own->id, {pgid, leader->start}});
    write_record(own->boot, entries);
}

void clear_installer_group() {
    const auto own = recording_namespace();
    if (!own) return;
    const Record before = read_record();
    std::vector<Entry> entries = kept_entries(*own);
    // What the installer leaves running in its group stays on record: a later
    // run must not start an installer beside it.
    std::size_t found = 0;
    const pid_t group = g_group.load();
    for (const ProcessStamp& member : live_group_members(group, kMaxProcesses, &found))
        add_entry(entries, {own->id, member});
    if (found > 0)
        debug("clear_installer_group() - " + std::to_string(found) +
              " processes live on in the installer's group " + std::to_string(group));
    if (found > kMaxProcesses)
        debug("clear_installer_group() - only " + std::to_string(kMaxProcesses) +
              " of them are recorded");
    if (entries.empty()) {
        unlink_no_follow(installer_group_record_path());
    } else if (before.boot != own->boot || entries.size() != before.entries.size() ||
               !std::equal(entries.begin(), entries.end(), before.entries.begin(),
                           [](const Entry& a, const Entry& b) {
                               return a.ns == b.ns && a.process.id == b.process.id &&
                                      a.process.start == b.process.start;
                           })) {
        write_record(own->boot, entries);
    }
}

void note_installer_done() {
    g_running.store(false);
    if (const auto listener = g_done_listener.load()) listener();
}

bool installer_running() { return g_running.load(); }

void set_installer_done_listener(void (*listener)()) { g_done_listener.store(listener); }

bool earlier_installer_group_alive() {
    const auto own = recording_namespace();
    if (!own) return false;
    const Record record = read_record();
    if (record.boot != own->boot) return false;
    for (const Entry& entry : record.entries)
        if (entry.ns == own->id && process_alive(entry.process)) return true;
    return false;
}

}  // namespace quon
