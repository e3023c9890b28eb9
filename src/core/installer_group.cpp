#include "core/installer_group.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/process_table.h"
#include "core/system_hooks.h"
#include "core/utility.h"
#include "pathwalk/decimal.h"
#include "pathwalk/small_file.h"
#include "pathwalk/write_document.h"

namespace quon {
namespace {

using pathwalk::ProcessStamp;

std::atomic<bool> g_running{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
std::atomic<void (*)()> g_done_listener{nullptr};

constexpr std::size_t kBootIdBytes = 36;
constexpr int kMaxAncestry = ProcessMap::kMaxAncestry;

// One process or group on record, in its PID namespace. A process: its ID
// and start time. A group: its ID, its leader's start time when the installer
// was noted (0: there was no leader then), the installer's start time
// (`since`: nothing older can be the installer's) and the installer's session
// (what the installer starts stays in it; a process that later gets the
// group's number and leads a group of its own under it has started a session
// of its own too). -1: a line of an earlier version, without the session.
struct Entry {
    unsigned long long ns = 0;
    ProcessStamp process;
    bool group = false;
    unsigned long long since = 0;
    long long session = -1;
};

bool same_entry(const Entry& a, const Entry& b) {
    return a.ns == b.ns && a.process.id == b.process.id && a.process.start == b.process.start &&
           a.group == b.group && a.since == b.since && a.session == b.session;
}

// The group of the installer running now, as noted, and whether it is the
// run's own; only the waiting thread uses them.
std::optional<Entry> g_group;
bool g_group_is_runs = false;

// The record: the boot's ID on the first line, then one line per process,
// "<namespace> <pid> <start>", or per group, "<namespace> g<pgid> <leader
// start> <since> <session>". A line that is none of these is passed over: it
// costs only itself. No record is larger than this; a rewrite that would make
// it larger is not made, and the record it would have replaced stands.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

struct Record {
    std::string boot;
    std::vector<Entry> entries;
};

std::optional<Entry> parse_entry(std::string_view line) {
    Entry entry;
    std::string_view fields[5];
    std::size_t count = 0;
    while (!line.empty()) {
        if (count == 5) return std::nullopt;
        const std::size_t blank = line.find(' ');
        fields[count++] = line.substr(0, blank);
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
        if (line.empty()) return std::nullopt;
    }
    if (count >= 2 && !fields[1].empty() && fields[1].front() == 'g') {
        entry.group = true;
        fields[1].remove_prefix(1);
    }
    // Neither process 1 nor group 1 is ever an installer's, and 0 is no
    // process's number in this namespace: such a line names nothing.
    if ((entry.group ? (count != 4 && count != 5) : count != 3) ||
        !pathwalk::parse_decimal(fields[0], entry.ns) ||
        !pathwalk::parse_decimal(fields[1], entry.process.id) ||
        !pathwalk::parse_decimal(fields[2], entry.process.start) || entry.process.id <= 1 ||
        static_cast<pid_t>(entry.process.id) != entry.process.id ||
        (entry.group && !pathwalk::parse_decimal(fields[3], entry.since)) ||
        (count == 5 && !pathwalk::parse_decimal(fields[4], entry.session)))
        return std::nullopt;
    return entry;
}

std::string format_entry(const Entry& e) {
    if (!e.group) return std::to_string(e.ns) + " " + pathwalk::format_stamp(e.process);
    return std::to_string(e.ns) + " g" + std::to_string(e.process.id) + " " +
           std::to_string(e.process.start) + " " + std::to_string(e.since) + " " +
           std::to_string(e.session) + "\n";
}

Record read_record() {
    // Its folders are walked as the logs' are; the record itself is never a
    // link and a FIFO under its name does not block.
    const auto text = pathwalk::read_and_close_small(
        open_regular_no_follow(installer_group_record_path(), O_RDONLY), kMaxRecordBytes);
    if (!text || text->size() <= kBootIdBytes || (*text)[kBootIdBytes] != '\n') return {};
    Record record{text->substr(0, kBootIdBytes), {}};
    for (std::size_t start = kBootIdBytes + 1; start < text->size();) {
        const std::size_t end = text->find('\n', start);
        if (end == std::string::npos) break;  // cut short: no line
        if (const auto entry = parse_entry(std::string_view(*text).substr(start, end - start)))
            record.entries.push_back(*entry);
        start = end + 1;
    }
    return record;
}

// This process and its ancestors: never an earlier installer's, though a
// script that runs the package one run after another may be in the group an
// earlier run's installer shared.
std::vector<pid_t> own_line(const ProcessMap& map) {
    std::vector<pid_t> line;
    pid_t id = ::getpid();
    for (int step = 0; step < kMaxAncestry && id > 0; ++step) {
        line.push_back(id);
        const ProcessEntry* p = map.find(id);
        if (p == nullptr) break;
        id = p->parent;
    }
    return line;
}

// Whether `p`, a process of the recorded group, is one its installer started
// (and so counts while it lives): in the installer's session, no older than
// the installer, not of `excluded`, and not started by a process of the group
// older than the installer (a script that runs the package, its other
// commands) nor below one of `excluded`. A process whose starter has ended
// was handed to a reaper outside the group: it counts.
bool started_by_installer(const ProcessEntry& p, const Entry& group, const ProcessMap& map,
                          const std::vector<pid_t>& excluded) {
    if (p.group != group.process.id || p.start < group.since ||
        (group.session >= 0 && p.session != group.session))
        return false;
    const ProcessEntry* at = &p;
    for (int step = 0; step < kMaxAncestry; ++step) {
        if (std::find(excluded.begin(), excluded.end(), at->id) != excluded.end()) return false;
        const ProcessEntry* parent = map.find(at->parent);
        if (parent == nullptr || parent->group != group.process.id) return true;
        if (parent->start < group.since) return false;
        at = parent;
    }
    return true;
}

// What one look at the process table saw of a recorded group: the members
// that its installer started, ended or not, and with `below` the processes
// below this run that the installer may have left, with their start times and
// whether they had ended. Only what can count is compared: a script in the
// group that keeps starting short commands leaves two looks in agreement.
using Sighting = std::vector<std::tuple<pid_t, unsigned long long, bool>>;

Sighting sighting(const Entry& group, const ProcessMap& map, const std::vector<pid_t>& excluded,
                  bool below) {
    Sighting seen;
    const pid_t self = ::getpid();
    for (const ProcessEntry& p : map.all())
        if (started_by_installer(p, group, map, excluded) ||
            (below && p.id != self && p.start >= group.since && map.descends_from(p.id, self)))
            seen.emplace_back(p.id, p.start, p.ended);
    std::sort(seen.begin(), seen.end());
    return seen;
}

// A look at the process table is no snapshot: a process born while it goes
// on, under a number below where the look has come, is not seen, while its
// parent, looked at after it ended, shows as ended. What a group holds is
// believed once two looks in a row agree on it; a group that changes at every
// one of this many looks counts as alive.
constexpr int kMaxLooks = 20;

// Tells whether entries of this namespace live. The process table is read
// only when it is needed: for a group on record, or for what the installer
// left running.
class Liveness {
  public:
    // The process that keeps the entry alive, if any. A group is still its
    // installer's while it holds a process the installer started. The kernel
    // hands out no process number that is a live group's ID: a process under
    // the group's number that is not its recorded leader means the group
    // ended.
    std::optional<pid_t> alive(const Entry& entry) {
        if (!entry.group) {
            if (process_alive(entry.process)) return static_cast<pid_t>(entry.process.id);
            return std::nullopt;
        }
        const auto leader = pathwalk::read_process_stat(static_cast<pid_t>(entry.process.id));
        if (leader && (entry.process.start == 0 || leader->start != entry.process.start))
            return std::nullopt;
        Sighting before;
        for (int look = 1;; ++look) {
            for (const ProcessEntry& p : map().all())
                if (!p.ended && started_by_installer(p, entry, map(), excluded())) return p.id;
            Sighting now = sighting(entry, map(), excluded(), false);
            if (look > 1 && now == before) return std::nullopt;
            if (look == kMaxLooks)
                return now.empty() ? static_cast<pid_t>(entry.process.id)
                                   : std::get<0>(now.front());
            before = std::move(now);
            look_again();
        }
    }
    // The process table, looked at until two looks in a row agree on what
    // `group` holds and what is below this run (or the looks are spent).
    const ProcessMap& settled(const Entry& group) {
        Sighting before = sighting(group, map(), excluded(), true);
        for (int look = 2; look <= kMaxLooks; ++look) {
            look_again();
            Sighting now = sighting(group, map(), excluded(), true);
            if (now == before) break;
            before = std::move(now);
        }
        return map();
    }
    const ProcessMap& map() {
        if (!map_) look_again();
        return *map_;
    }
    // This run and its ancestors.
    const std::vector<pid_t>& excluded() {
        map();
        return excluded_;
    }

  private:
    void look_again() {
        map_.emplace();
        excluded_ = own_line(*map_);
    }

    std::optional<ProcessMap> map_;
    std::vector<pid_t> excluded_;
};

// What stays on record beside this run's own: nothing of another boot (none
// of it lives), the processes and groups of this namespace that still live,
// and those of another namespace as they are, for a run there to judge.
std::vector<Entry> kept_entries(Record record, const PidNamespace& own, Liveness& liveness) {
    if (record.boot != own.boot) return {};
    std::erase_if(record.entries,
                  [&](const Entry& entry) { return entry.ns == own.id && !liveness.alive(entry); });
    return std::move(record.entries);
}

void add_entry(std::vector<Entry>& entries, const Entry& entry) {
    for (const Entry& e : entries)
        if (same_entry(e, entry)) return;
    entries.push_back(entry);
}

// Puts `entries` on record, or removes the record when there are none. The
// record is replaced whole: written beside it and renamed over it, so that a
// run killed at any point leaves either the old record or the new one, never
// none or a part. Only the holder of the single-instance guard gets here, so
// no other run uses the name beside it meanwhile. False when the record could
// not be replaced (the old one, if any, stands).
bool write_record(const std::string& boot, const std::vector<Entry>& entries) {
    std::string text = boot + "\n";
    for (const Entry& e : entries) text += format_entry(e);
    if (text.size() > kMaxRecordBytes) {
        debug("The installer record would grow past " + std::to_string(kMaxRecordBytes) +
              " bytes: it is left as it was");
        return false;
    }
    std::string name;
    const int folder = open_folder_of(installer_group_record_path(), name);
    if (folder < 0) {
        debug("The installer record's folder could not be opened");
        return false;
    }
    bool done = false;
    if (entries.empty()) {
        done = ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    } else {
        // A fresh file each time: whatever stands under either name (a link,
        // another file's hard link) is replaced rather than written through.
        // Not synced: the record speaks of processes of this boot alone, and
        // none outlives a crash that could lose what was written.
        const std::string aside = name + ".new";
        ::unlinkat(folder, aside.c_str(), 0);  // left by a run killed here
        const int fd = open_regular_at(folder, aside, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            errno = pathwalk::write_and_rename_over(folder, fd, aside, name, text);
            done = errno == 0;
        }
    }
    const int error = errno;
    ::close(folder);
    if (!done)
        debug("The installer record could not be replaced: " + std::string(std::strerror(error)));
    return done;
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

// The command line of process `id`, as far as it can be shown on one line. It
// is another user's text: escaped as the logs escape such text, so that no
// control sequence of it (C0, DEL or C1, nor bytes that are not UTF-8) reaches
// a terminal.
std::string command_of(pid_t id) {
    constexpr std::size_t kShown = 200;
    const auto text =
        pathwalk::read_and_close_small(::open(("/proc/" + std::to_string(id) + "/cmdline").c_str(),
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                                       64 * 1024);
    std::string shown;
    if (text) {
        std::string_view bytes(*text);
        while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
        // The arguments are separated by NULs: spaces between them.
        std::string line(bytes.substr(0, kShown));
        std::replace(line.begin(), line.end(), '\0', ' ');
        shown = escape_outside_text(line);
        if (bytes.size() > kShown) shown += "...";
    }
    if (!shown.empty()) return shown;
    // No command line (a kernel thread, a process ending): its name, in brackets.
    const auto comm =
        pathwalk::read_and_close_small(::open(("/proc/" + std::to_string(id) + "/comm").c_str(),
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                                       64);
    if (!comm) return shown;
    std::string named(1, '[');
    named.append(escape_outside_text(std::string_view(*comm).substr(0, comm->find('\n'))));
    named.push_back(']');
    return named;
}

}  // namespace

bool note_installer_group(pid_t installer, pid_t group) {
    g_running.store(true);
    g_group.reset();
    const auto own = recording_namespace();
    if (!own) return true;
    const auto started = pathwalk::read_process_stat(installer);
    if (!started || started->ended()) {
        // Already gone: nothing of it can outlive this run.
        debug("note_installer_group() - the installer " + std::to_string(installer) + " has ended");
        return true;
    }
    Liveness liveness;
    std::vector<Entry> entries = kept_entries(read_record(), *own, liveness);
    add_entry(entries, {own->id, {installer, started->start}});
    // A group this namespace cannot name (0: it lies outside; 1: init's) is
    // not recorded: the installer itself is.
    if (group > 1) {
        const auto leader = pathwalk::read_process_stat(group);
        const Entry group_entry{
            own->id, {group, leader ? leader->start : 0}, true, started->start, started->session};
        g_group = group_entry;
        g_group_is_runs = group != installer;
        add_entry(entries, group_entry);
    }
    return write_record(own->boot, entries);
}

void clear_installer_group() {
    const auto own = recording_namespace();
    if (!own) return;
    const Record before = read_record();
    Liveness liveness;
    std::vector<Entry> entries = kept_entries(before, *own, liveness);
    const std::optional<Entry> group = std::exchange(g_group, std::nullopt);
    if (group) {
        // The group itself goes off record now that this run can tell what
        // the installer left running in it, or below this run (handed back
        // to it): a later run must not start an installer beside that.
        std::erase_if(entries, [&](const Entry& e) { return same_entry(e, *group); });
        const ProcessMap& map = liveness.settled(*group);
        const pid_t self = ::getpid();
        std::size_t found = 0;
        for (const ProcessEntry& p : map.all()) {
            // Handed back to this run, its reaper while the installer shared
            // its group.
            const bool below_this_run = g_group_is_runs && p.id != self && !p.ended &&
                                        p.start >= group->since && map.descends_from(p.id, self);
            if (!below_this_run &&
                (p.ended || !started_by_installer(p, *group, map, liveness.excluded())))
                continue;
            ++found;
            add_entry(entries, {own->id, {p.id, p.start}});
        }
        if (found > 0)
            debug("clear_installer_group() - " + std::to_string(found) +
                  " processes the installer started live on");
    }
    if (before.boot != own->boot || entries.size() != before.entries.size() ||
        !std::equal(entries.begin(), entries.end(), before.entries.begin(), same_entry))
        write_record(own->boot, entries);
}

void note_installer_done() {
    g_running.store(false);
    if (const auto listener = g_done_listener.load()) listener();
}

bool installer_running() { return g_running.load(); }

void set_installer_done_listener(void (*listener)()) { g_done_listener.store(listener); }

std::optional<EarlierInstaller> earlier_installer_process() {
    const auto own = recording_namespace();
    if (!own) return std::nullopt;
    const Record record = read_record();
    if (record.boot != own->boot) return std::nullopt;
    Liveness liveness;
    for (const Entry& entry : record.entries) {
        if (entry.ns != own->id) continue;
        if (const auto id = liveness.alive(entry)) return EarlierInstaller{*id, command_of(*id)};
    }
    return std::nullopt;
}

}  // namespace quon
