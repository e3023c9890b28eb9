// What tells one process from another that later gets the same number: its
// process ID with its start time, as /proc/<pid>/stat shows them, and the
// one-line record "<id> <start>" in which runs leave them for a later run.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace quon::pathwalk {

// A process as /proc/<pid>/stat shows it.
struct ProcessStat {
    char state = '?';              // R, S, Z, ...; Z and X: the process has ended
    long long parent = 0;          // its parent; 0 when outside this /proc's namespace
    long long group = 0;           // its process group; 0 when outside this /proc's namespace
    long long session = 0;         // its session; 0 when outside this /proc's namespace
    unsigned long long start = 0;  // clock ticks after boot
    bool ended() const { return state == 'Z' || state == 'X'; }
};

// /proc/<pid>/stat of `pid`, or of this process for 0; nullopt when there is
// no such process or the text is not what the kernel writes. Read without a
// link and without blocking, a few kilobytes at most; the command name
// stands between the first "(" and the last ")", so nothing in it can shift
// the fields after it.
std::optional<ProcessStat> read_process_stat(pid_t pid);

// An ID (of a process or a process group) with a start time.
struct ProcessStamp {
    long long id = 0;
    unsigned long long start = 0;
};

// The record's one line: "<id> <start>\n".
std::string format_stamp(const ProcessStamp& stamp);

// The record read back: two decimal numbers, one blank between them, a line
// end after them and nothing else; nullopt otherwise (the caller judges
// which IDs it takes).
std::optional<ProcessStamp> parse_stamp(std::string_view text);

// The most bytes a record ever holds; anything longer is not one.
inline constexpr std::size_t kMaxStampBytes = 64;

}  // namespace quon::pathwalk
