// The runner logger: the package log, the support log, the debug log and the
// optional user log, plus the few texts of the run that other steps keep in it.
// One process-wide record, created by init_logger and never freed; before that,
// messages are dropped and getters return empty texts. Never writes to the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utility.h"

namespace quon {

enum class LogKind : std::uint8_t {
    DebugLog = 0,
    SupportLog = 1,
    SupportLogMarked = 2,
    PackageLog = 3,
    AllLogs = 4,
    PackageAndSupportLog = 5,
    PackageAndSupportLogMarked = 6,
    PackageAndDebugLog = 7,
};

#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define QUON_BUILTIN_COLUMN __builtin_COLUMN()
#endif
#endif
#ifndef QUON_BUILTIN_COLUMN
#define QUON_BUILTIN_COLUMN 0  // the column is never shown in a log line
#endif

struct SourceLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    // The builtins rather than std::source_location: clang 14 with libstdc++ 12
    // (the fuzzing toolchain) has no std::source_location.
    static SourceLocation current(const char* file = __builtin_FILE(),
                                  std::uint32_t line = __builtin_LINE(),
                                  std::uint32_t column = QUON_BUILTIN_COLUMN) {
        return SourceLocation{file, line, column};
    }
};

struct DeviceUpdateEntry {
    std::string device_name;
    std::string application;
    std::string new_version;
    std::string previous_version;
};

void init_logger(const std::string& path, bool enabled, std::uint8_t mode);

// Logs shared with other runs (support, package and user logs) that are too
// long to continue are not started afresh by init_logger: a run that was
// refused must never cut a log that the running instance writes. main calls
// this once the single-instance guard has answered: the holder starts such a
// log afresh, any other run continues it.
void finish_log_preparation(bool holds_guard);

// Each log file that could not be prepared, in words for the console, one
// line each: "The log file <path> cannot be opened: <reason>"; empty when
// every one was.
std::string get_log_preparation_failure();

// The process's arguments as main received them (program name first), for the
// "Commands:" line of the log headers; call it before init_logger. Without it
// the headers take the arguments from /proc/self/cmdline.
void set_command_line(std::vector<std::string> arguments);

// The package name of a running file name: the text before the first ".BIN".
std::string package_name_from_file_name(std::string_view running_file_name);
// A log's file name: the package name and `suffix` (".txt", ".log", or the
// process ID and "_debug_log.txt"), the name shortened, never inside a
// character, when the whole would be too long for a file name, as a name
// whose every byte was marked U+FFFD (three bytes) becomes.
std::string log_file_name(const std::string& package_name, const std::string& suffix);

// Every line after the first of one message begins with this. Support and
// debug lines begin with "[", and no package-log message of the program begins
// with it, so text from outside (file and member names, documents' texts, a
// controller's answers, an installer's output) that a message carries onto a
// line of its own can never pass for a line the logger wrote.
inline constexpr std::string_view kLogContinuation = "  | ";

// The most log text that one text from outside, an installer's output or a
// file an installer left, adds to a log: a mebibyte, counted after escaping
// (a NUL or ESC byte is written as five or six bytes) with the continuation
// marks, then left_out_line() says how many bytes of it were left out.
inline constexpr std::size_t kLoggedPrefixBytes = std::size_t{1} << 20;

// The most log text that the copies of the extraction folder's files add to
// the debug log in one run, all together: files copied once it is reached
// are named as left out (left_out_files_line()).
inline constexpr std::size_t kCopiedLogsBytes = std::size_t{4} << 20;

// "[N more bytes of <what> left out]": the line that ends a text the logs
// carry only the start of.
std::string left_out_line(std::uint64_t bytes, std::string_view what);

// "[N more files of <what> left out: a.log, b.txt]": the line that names the
// files a bound left out; names past the first kLoggedPrefixBytes / 16 bytes
// of them are only counted ("..., and 12 others").
std::string left_out_files_line(const std::vector<std::string>& names, std::string_view what);

// Outside text that comes in blocks as log_text() makes it (escapes and
// continuation marks), only as far as `bound` bytes of that log text: what
// add() and finish() return, put together, is the log text of the longest
// head of the text that fits, cut between characters and never in an escape
// or a CR LF pair. With `lossy`, bytes that are not UTF-8 are U+FFFD first.
class LogTextHead {
  public:
    LogTextHead(std::uint64_t bound, bool lossy) : escaper_(lossy), room_(bound), lossy_(lossy) {}
    // The log text of the bytes no later block can change, as far as it fits.
    std::string add(std::string_view block);
    // The log text of the bytes held back, at the text's end, as far as it fits.
    std::string finish();
    // Whether the bound has left out some of the text given so far.
    bool full() const { return full_; }
    // How many bytes of the text given so far the log text carries.
    std::uint64_t taken() const { return taken_; }

  private:
    std::string fit(std::string_view bytes);

    BlockEscaper escaper_;
    std::uint64_t room_;
    bool lossy_;
    std::uint64_t taken_ = 0;
    bool full_ = false;
    bool line_start_ = false;  // after a line feed
};

// The length of the longest head of `text` whose log text LogTextHead keeps
// within `bound` bytes.
std::size_t log_text_head_length(std::string_view text, std::uint64_t bound, bool lossy);

// A message as the logs receive it: escape_log_text, and every line after the
// first that is not empty begins with kLogContinuation.
std::string log_text(std::string_view message);

// A message's first line stands at the start of a package-log line, so it must
// begin with the program's own words, never with outside text. The one
// exception is what the package's own installers report (a result's message,
// the devices of an inventory): the package log carries it as they word it,
// for automation reads it there.
void log_message(std::string_view message, LogKind kind,
                 const SourceLocation& location = SourceLocation::current());

// A text of the program's own that is fixed when it is compiled (the usage
// text): its line feeds are its layout, so the logs mark no continuation lines
// in it. Only a constant can become one, so no outside text can pass as one.
class OwnText {
  public:
    consteval OwnText(std::string_view text) : text_(text) {}
    std::string_view text() const { return text_; }

  private:
    std::string_view text_;
};

// log_message for such a text.
void log_own_text(OwnText text, LogKind kind,
                  const SourceLocation& location = SourceLocation::current());

// One debug-log line that carries the caller's source location.
inline void debug(std::string_view message,
                  const SourceLocation& location = SourceLocation::current()) {
    log_message(message, LogKind::DebugLog, location);
}

void write_package_log_line(std::string_view message);
void write_support_log_line(std::string_view message, bool marked, const SourceLocation& location);
void write_debug_log_line(std::string_view message, const SourceLocation& location);

// Whoever is told when a log that was started stops being written: a line
// that cannot be opened, written whole or closed, or a failed sync_logs. Told
// once per file, as "The log file <path> cannot be written: <reason>"; the
// logs themselves get no line about it. Null (the default): nobody is told.
using LogStopReporter = void (*)(std::string_view message);
void set_log_stop_reporter(LogStopReporter reporter);
// Appends the text, as it stands, to the support log; false when it was not
// written whole (and told, as for a line).
bool append_to_support_log(std::string_view text);
// The debug log has been folded into the support log and removed: a line
// that still comes for it is dropped without a word.
void end_debug_log();
// Syncs every log that is still written to its disk, so that a failure the
// system reports only then (a write-back error) is told too.
void sync_logs();
std::string log_timestamp();
void log_update_result(std::uint8_t code,
                       const SourceLocation& location = SourceLocation::current());
void log_device_update_summary(const SourceLocation& location = SourceLocation::current());
// The file's text goes in as one message, its lines after the first marked
// as continuation lines: at most kLoggedPrefixBytes of log text, as far as
// the file reached when it was opened, and left_out_line() for the rest.
// Copied in blocks, so memory stays bounded whatever its size; a run that is
// ending copies no block past a file's first, and says so. Only a regular
// file is read (never through a link, never blocking): anything else is
// said in one line and left unread. All the copies of a run together add at
// most about kCopiedLogsBytes: false when they had reached it before this
// one, which then adds nothing (the caller names it as left out).
bool append_file_to_log(const std::string& path);

void set_package_xml_text(std::string_view text);
void set_temp_dir_path(const std::string& path);
void append_execution_document_text(std::string_view text);
void append_inventory_document_text(std::string_view text);
void set_device_updates(std::vector<DeviceUpdateEntry> entries);
void set_temp_logs_only_on_failure(bool value);

std::string get_temp_dir_path();
std::string get_package_name();
std::string get_running_file_name();
std::string get_start_dir();
std::string get_current_path();
std::string get_support_log_dir();
std::string get_package_xml_text();
std::string get_execution_document_text();
std::string get_inventory_document_text();
std::vector<DeviceUpdateEntry> get_device_updates();
bool get_temp_logs_only_on_failure();

// Shut-down needs these: whether init_logger has run, and the debug log's path
// (empty before the logger exists or when the running file's name was unknown).
bool logger_exists();
std::string get_debug_log_path();

}  // namespace quon

// Logs with the caller's source location: QLOG(quon::LogKind::DebugLog, text).
#define QLOG(kind, message) \
    ::quon::log_message((message), (kind), ::quon::SourceLocation::current())
