// The library side's own files in the extraction folder, where installers
// have run and may have left anything under their names: its trace logs, the
// debug marker, the IPMI configuration, the rule documents. They are reached
// as the runner reaches its own there: through the folder the run holds (or,
// while none is held, the working folder), a file read only when it is a
// regular file reached through no link and across no mount, never waited on,
// and a log made anew, never written through what stood at its name. What
// stood there is said to the run's logs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quon::base {

// Whoever takes the library side's lines for the run's logs. Null (the
// default, the library used alone): nobody, and the lines go nowhere else.
using RunNoteSink = void (*)(std::string_view line);
void set_run_note_sink(RunNoteSink sink);
// Hands `line` to the sink, if any.
void run_note(std::string_view line);

// `name` as lines give it: below the held extraction folder's path when it
// names something there.
std::string shown_path(const std::string& name);

// Opens the trace log `name` for writing (pathwalk::open_log_named, mode
// 0600: traces may carry controller data). With `append`, a regular file of
// one name there is appended to when the run holds no folder (the library
// used alone in its working folder) or when this process made it itself;
// anything else there is replaced. What was replaced is said to the run's
// logs, and so is a log that cannot be opened, with its cause, also left in
// `cause`. -1 then.
int open_trace_log(const std::string& name, bool append, std::string& cause);

// Opens `name` for reading as a file of the folder (pathwalk::open_file_named),
// its metadata in `st`. -1 when it cannot be had: nothing there (ENOENT, said
// nowhere), or something that is not a regular file, said to the run's logs
// and in `said` as the run says a file it did not read ("<path> is a FIFO, not
// a regular file: not read"). errno: ENOENT for nothing there, EISDIR for a
// folder (and a block device or socket), ELOOP for a link, EACCES for anything else not read,
// else the system's error.
int open_library_file(const std::string& name, struct stat& st, std::string& said);

// True when `name` is a regular file there (open_library_file), which is
// not kept open; what else stands there is said, as by open_library_file.
bool library_file_present(const std::string& name, std::string& said);

// The most of a library file read whole: none of them comes near it.
inline constexpr std::uint64_t kMaxLibraryFileBytes = std::uint64_t{16} << 20;

// Reads the whole of `name` into `bytes` (at most `limit` bytes and one more,
// which says it is larger) through open_library_file. False when it cannot be
// opened or read.
bool read_library_file(const std::string& name, std::string& bytes, std::string& said,
                       std::uint64_t limit = kMaxLibraryFileBytes);

}  // namespace quon::base
