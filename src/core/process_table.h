// The processes of this boot and PID namespace as the runner can tell them:
// only where its /proc shows its own process as itself does a process ID read
// there name the process this run knows by that number.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pathwalk/process_stamp.h"

namespace quon {

// Where a process ID and start time mean one process: a boot and a PID
// namespace in it.
struct PidNamespace {
    std::string boot;           // /proc/sys/kernel/random/boot_id, 36 characters
    unsigned long long id = 0;  // the namespace's inode number
};

// This run's boot and PID namespace, when its /proc belongs to that namespace
// (it shows this process under the number getpid() gives, and under no other
// namespace's number beside it); nullopt otherwise, with the reason in `why`:
// a run started through `unshare --pid --fork` without a /proc of its own, or
// through `nsenter --pid`, reads another namespace's processes there.
std::optional<PidNamespace> own_pid_namespace(std::string* why = nullptr);

// One process as this run's /proc shows it.
struct ProcessEntry {
    pid_t id = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    unsigned long long start = 0;  // clock ticks after boot
    bool ended = false;            // a zombie, or on its way out
};

// Every process this run's /proc shows, in no particular order.
std::vector<ProcessEntry> list_processes();

// The processes of this run's /proc by their ID, for following parents.
class ProcessMap {
  public:
    // How far up a chain of parents is followed.
    static constexpr int kMaxAncestry = 256;

    ProcessMap();
    const std::vector<ProcessEntry>& all() const { return processes_; }
    const ProcessEntry* find(pid_t id) const;
    // True when `ancestor` is `id` or above it.
    bool descends_from(pid_t id, pid_t ancestor) const;

  private:
    std::vector<ProcessEntry> processes_;
    std::unordered_map<pid_t, std::size_t> index_;
};

// True while the process `stamp` names (its ID and start time) has not ended.
bool process_alive(const pathwalk::ProcessStamp& stamp);

}  // namespace quon
