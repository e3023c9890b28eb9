// The runner logger. Every line opens its file for appending, writes and closes
// it again, so what was logged survives an abnormal end of the process. Files
// are created with mode 0644 whatever the umask and never through a symbolic
// link (a link among their folders only when root alone could have made it;
// a user log's folder is the one its path led to at the start);
// errors of the logger itself are swallowed, but the first file that could
// not be prepared is kept for the console, and a log that stops being written
// later is told once to the one who set a reporter (main: the console).
#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>

#include "core/package_file.h"
#include "core/run_stop.h"
#include "core/system_hooks.h"
#include "core/testing_hooks.h"
#include "core/utility.h"
#include "pathwalk/read_below.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {

constexpr std::uintmax_t kReusableLogLimit = 500'000;
constexpr mode_t kLogFileMode = 0644;
const std::string kRule68(68, '=');
constexpr const char* kPackageLogMarker = "<< PACKAGE LOG >>";

enum class LogFile { Support, Package, Debug, Unicode, Ascii };
constexpr std::size_t kLogFiles = 5;

// One log file as the run keeps it: whether it was started (prepared, so its
// lines are due in it), and whether its loss was told.
struct LogUpkeep {
    std::atomic<bool> started{false};
    std::atomic<bool> told{false};
};

struct Logger {
    std::string running_file_name;
    std::string package_name;
    std::string start_dir;
    std::string support_dir;
    std::string support_log_path;
    std::string debug_log_path;
    std::string ascii_log_path;
    std::string unicode_log_path;
    std::string package_log_path;
    bool unicode_log_enabled = false;
    bool ascii_log_enabled = false;
    // The user log's folder as its path led at the start, held (O_PATH) for
    // the run, and the log's name in it: every line opens the file there, so
    // a folder on the path swapped for a link later leads nowhere else.
    pathwalk::UniqueFd user_log_folder;
    std::string user_log_name;
    // Each file that could not be prepared and why, a line each, for the console.
    std::string preparation_failure;
    LogUpkeep upkeep[kLogFiles];  // by LogFile

    // Written by the run's steps after start-up.
    std::mutex mutex;
    std::string execution_document_text;
    std::string inventory_document_text;
    std::string package_xml_text;
    std::string temp_dir_path;
    std::vector<DeviceUpdateEntry> device_updates;
    bool temp_logs_only_on_failure = true;
    // What the copies of the extraction folder's files may still add.
    std::uint64_t copies_room = kCopiedLogsBytes;
};

std::atomic<Logger*> LOGGER{nullptr};
std::once_flag logger_once;

std::mutex command_line_mutex;
std::vector<std::string>* command_line = nullptr;  // set once by main, never freed

Logger* logger() { return LOGGER.load(std::memory_order_acquire); }

std::string format_local_time(std::chrono::system_clock::time_point when, const char* format,
                              bool with_millis) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    std::string out(buffer, n);
    if (with_millis) {
        const auto since_epoch = when.time_since_epoch();
        auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
        if (millis < 0) millis += 1000;
        char ms[8];
        std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis));
        out += ms;
    }
    return out;
}

std::string right_aligned(std::string_view text, std::size_t width) {
    std::string out;
    if (text.size() < width) out.assign(width - text.size(), ' ');
    out.append(text);
    return out;
}

std::string last_component(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "[time] : <file right-aligned 25>: <line right-aligned 5>: "
std::string line_prefix(const SourceLocation& location) {
    std::string out = "[";
    out += format_local_time(current_time(), "%Y-%m-%dT%H:%M:%S", true);
    out += "] : ";
    out += right_aligned(last_component(location.file), 25);
    out += ": ";
    out += right_aligned(std::to_string(location.line), 5);
    out += ": ";
    return out;
}

// log_text's marks, for a message that may come in pieces: every line after
// the first that is not empty begins with kLogContinuation.
class ContinuationMarks {
  public:
    std::string apply(std::string_view escaped) {
        std::string out;
        out.reserve(escaped.size());
        for (const char c : escaped) {
            if (line_start_ && c != '\n') out += kLogContinuation;
            out += c;
            line_start_ = c == '\n';
        }
        return out;
    }

  private:
    bool line_start_ = false;  // after a line feed
};

// A log file as every open reaches it: the program's own logs by their path,
// through the folder walk (a link among their folders only when root alone
// could have made it); a user log (-l=, -u=) by its name in its folder as
// resolved when it was prepared. The file itself is never a link.
struct LogPlace {
    const std::string& path;
    bool user = false;
    int folder = -1;                    // a user log's folder
    const std::string* name = nullptr;  // a user log's name in it
};

int open_log(const LogPlace& place, int flags, mode_t mode, std::string* why) {
    return place.user ? open_regular_at(place.folder, *place.name, flags, mode, why)
                      : open_regular_no_follow(place.path, flags, mode, why);
}

int open_for_append(const LogPlace& place) {
    if (place.path.empty()) return -1;
    return open_log(place, O_WRONLY | O_APPEND, 0, nullptr);
}

// What preparing a log file found.
enum class LogState {
    Missing,    // no such file: it is created
    Reusable,   // a regular file of at most 500,000 bytes: it is continued
    Oversized,  // a longer regular file, or one that cannot be read: started afresh
    Refused,    // a link, a link on the way, or not a regular file
};

LogState log_file_state(const LogPlace& place, std::string& why) {
    const int fd = open_log(place, O_RDONLY, 0, &why);
    if (fd < 0) {
        if (errno == ENOENT) return LogState::Missing;
        return errno == EACCES ? LogState::Oversized : LogState::Refused;
    }
    struct stat st {};
    const bool small =
        ::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) <= kReusableLogLimit;
    ::close(fd);
    return small ? LogState::Reusable : LogState::Oversized;
}

bool open_existing_log_file(const LogPlace& place, std::string& why) {
    const int fd = open_log(place, O_WRONLY | O_APPEND, 0, &why);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Creates the file, or truncates it when `truncate` (only the run that holds
// the single-instance guard may do that to a log another run may write).
bool create_log_file(const LogPlace& place, bool truncate, std::string& why) {
    const int fd =
        open_log(place, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), kLogFileMode, &why);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, kLogFileMode) == 0;  // the umask must not decide
    if (!ok) why = std::strerror(errno);
    ::close(fd);
    return ok;
}

// Appends one header; only a failed write counts as failure.
bool append_header(const LogPlace& place, std::string_view text) {
    const int fd = open_for_append(place);
    if (fd < 0) return true;
    const bool ok = write_whole(fd, text);
    ::close(fd);
    return ok;
}

std::vector<std::string> read_proc_cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

std::vector<std::string> process_arguments() {
    {
        std::lock_guard lock(command_line_mutex);
        if (command_line) return *command_line;
    }
    return read_proc_cmdline();
}

std::string log_header(const std::string& package_name) {
    std::string package_path;
    {
        PackageFileLock lock;
        package_path = lock.path();
    }
    // The package name is the running file's name: outside text.
    std::string text = log_text("<< PACKAGE LOG (" + package_name + ") >>") + "\n";
    text += "===============> Update Package application started <===============\n\n";
    // The arguments are the caller's text: escaped, they cannot forge lines.
    text += "Commands:  " + escape_outside_text(package_path) + " ";
    const auto args = process_arguments();
    for (std::size_t i = 1; i < args.size(); ++i) text += escape_outside_text(args[i]) + " ";
    text += "\n\n";
    text += "Date:      " + log_timestamp() + "\n\n" + kRule68 + "\n\n";
    return text;
}

std::string debug_header(const std::string& debug_log_path) {
    return "\n\n" + kRule68 + "\n\n" + log_text(debug_log_path + " Starts here ") +
           "\nDate:      " + log_timestamp() + "\n\n" + kRule68 + "\n\n";
}

// Log files that were too long to continue, left for finish_log_preparation.
std::mutex deferred_mutex;
std::vector<LogFile>* deferred_logs = nullptr;  // never freed, like the logger

enum class Prepared { Ready, Deferred, Failed };

const std::string& path_of(const Logger& log, LogFile which) {
    switch (which) {
        case LogFile::Support:
            return log.support_log_path;
        case LogFile::Package:
            return log.package_log_path;
        case LogFile::Debug:
            return log.debug_log_path;
        case LogFile::Unicode:
            return log.unicode_log_path;
        case LogFile::Ascii:
            break;
    }
    return log.ascii_log_path;
}

bool is_user_log(LogFile which) { return which == LogFile::Unicode || which == LogFile::Ascii; }

LogPlace place_of(const Logger& log, LogFile which) {
    return LogPlace{path_of(log, which), is_user_log(which), log.user_log_folder.get(),
                    &log.user_log_name};
}

// Creates or continues one log file and writes its header. A log that must be
// started afresh is truncated only with `may_restart`; otherwise it is left
// as it is and the caller decides later (Deferred), or, with `continue_long`,
// it is continued.
Prepared start_log_file(Logger& log, LogFile which, bool may_restart, bool continue_long) {
    const std::string& path = path_of(log, which);
    if (path.empty()) return Prepared::Failed;
    // Every log that is not kept is told, once: a failed one is never
    // started, so nothing tells it again. The others are prepared all the same.
    std::string why;
    const auto failed = [&] {
        std::lock_guard lock(log.mutex);
        if (!log.preparation_failure.empty()) log.preparation_failure += '\n';
        log.preparation_failure += "The log file " + path + " cannot be opened: " + why;
        return Prepared::Failed;
    };
    // A user log's path is resolved once, to its folder, when it is first
    // prepared; a failure to resolve it is a failure of the log.
    if (is_user_log(which) && !log.user_log_folder.valid()) {
        log.user_log_folder.reset(open_folder_of_as_named(path, log.user_log_name, &why));
        if (!log.user_log_folder.valid()) return failed();
    }
    const LogPlace place = place_of(log, which);
    bool ready = false;
    switch (log_file_state(place, why)) {
        case LogState::Missing:
            ready = create_log_file(place, false, why);
            break;
        case LogState::Reusable:
            ready = open_existing_log_file(place, why);
            break;
        case LogState::Oversized:
            if (may_restart) {
                ready = create_log_file(place, true, why);
            } else if (continue_long) {
                ready = open_existing_log_file(place, why);
            } else {
                return Prepared::Deferred;
            }
            break;
        case LogState::Refused:
            break;
    }
    if (!ready) return failed();
    const bool written = append_header(
        place, which == LogFile::Debug ? debug_header(path) : log_header(log.package_name));
    if (!written) why = std::strerror(errno);
    return written ? Prepared::Ready : failed();
}

// start_log_file, noting whether the log's lines are due in it from now on
// (a deferred one is there, and is written until it is decided).
Prepared prepare_log_file(Logger& log, LogFile which, bool may_restart, bool continue_long) {
    const Prepared result = start_log_file(log, which, may_restart, continue_long);
    log.upkeep[static_cast<std::size_t>(which)].started.store(result != Prepared::Failed);
    return result;
}

// The per-process debug log is this run's own; the others may be written by
// a running instance, so a long one waits for the single-instance guard.
void prepare_at_start(Logger& log, LogFile which) {
    const bool own = which == LogFile::Debug;
    const Prepared result = prepare_log_file(log, which, own, false);
    if (result == Prepared::Deferred) {
        std::lock_guard lock(deferred_mutex);
        if (!deferred_logs) deferred_logs = new std::vector<LogFile>;
        deferred_logs->push_back(which);
    }
}

void create_logger(const std::string& path, bool enabled, std::uint8_t mode) {
    auto* log = new Logger;  // never freed: lines may be logged until the process ends

    if (enabled && mode == 1) {
        log->unicode_log_enabled = true;
        log->unicode_log_path = path.empty() ? "unicode.txt" : path;
    } else if (enabled && mode == 2) {
        log->ascii_log_enabled = true;
        log->ascii_log_path = path.empty() ? "ascii_log.txt" : path;
    }

    log->start_dir = get_current_dir();

    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A name that is not UTF-8 is kept as the package file's path is: each
    // invalid sequence as U+FFFD, so that such a run still keeps its logs.
    const std::string name = ec ? std::string() : to_utf8_lossy(exe.filename().native());
    if (!name.empty()) {
        log->running_file_name = name;
        log->package_name = package_name_from_file_name(name);
        log->support_dir = support_log_dir();
        log->support_log_path = log->support_dir + log_file_name(log->package_name, ".log");
        log->package_log_path = log_root_dir() + log_file_name(log->package_name, ".txt");
        log->debug_log_path =
            log->support_dir +
            log_file_name(log->package_name, std::to_string(::getpid()) + "_debug_log.txt");
    }

    // Each log starts on its own: one that cannot be (its folder missing, a
    // refused link, a full disk) must not keep the others from being written.
    // A failed one only means later lines to that file are dropped.
    prepare_at_start(*log, LogFile::Support);
    prepare_at_start(*log, LogFile::Package);
    prepare_at_start(*log, LogFile::Debug);
    if (log->unicode_log_enabled) prepare_at_start(*log, LogFile::Unicode);
    if (log->ascii_log_enabled) prepare_at_start(*log, LogFile::Ascii);

    LOGGER.store(log, std::memory_order_release);
}

std::atomic<LogStopReporter> log_stop_reporter{nullptr};

// A started log whose text could not be written: told once, naming the file
// and the cause. A log that never started was told at the start, if at all.
void tell_log_stopped(Logger& log, LogFile which, const std::string& why) {
    LogUpkeep& upkeep = log.upkeep[static_cast<std::size_t>(which)];
    if (!upkeep.started.load() || upkeep.told.exchange(true)) return;
    if (const LogStopReporter report = log_stop_reporter.load())
        report("The log file " + path_of(log, which) + " cannot be written: " + why);
}

// Appends text to one log: opened, written whole and closed, or told.
bool append_to_log(Logger& log, LogFile which, std::string_view text) {
    const LogPlace place = place_of(log, which);
    if (place.path.empty()) return false;
    std::string why;
    const int fd = open_log(place, O_WRONLY | O_APPEND, 0, &why);
    if (fd >= 0) {
        bool ok = write_whole(fd, text);
        if (!ok) why = std::strerror(errno);
        if (::close(fd) != 0 && ok) {
            ok = false;
            why = std::strerror(errno);
        }
        if (ok) return true;
    }
    tell_log_stopped(log, which, why);
    return false;
}

// The writers of lines already in their final form: a message passed through
// log_text, or a text of the logger's own whose line feeds are its layout.
void append_package_line(std::string_view text) {
    Logger* log = logger();
    if (!log) return;
    std::string line(text);
    line += "\n\n";
    append_to_log(*log, LogFile::Package, line);
    if (log->ascii_log_enabled) append_to_log(*log, LogFile::Ascii, line);
    if (log->unicode_log_enabled) append_to_log(*log, LogFile::Unicode, line);
}

void append_support_line(std::string_view text, bool marked, const SourceLocation& location) {
    Logger* log = logger();
    if (!log) return;
    std::string line = line_prefix(location);
    if (marked) line += kPackageLogMarker;
    line += text;
    line += "\n\n";
    append_to_log(*log, LogFile::Support, line);
}

void append_debug_line(std::string_view text, const SourceLocation& location) {
    Logger* log = logger();
    if (!log) return;
    std::string line = line_prefix(location);
    line += text;
    line += "\n\n";
    append_to_log(*log, LogFile::Debug, line);
}

// One message, in its final form, to the files its kind selects: package log
// (and user log), support log, debug log, in this order.
void write_to_logs(std::string_view text, LogKind kind, const SourceLocation& location) {
    switch (kind) {
        case LogKind::DebugLog:
            append_debug_line(text, location);
            break;
        case LogKind::SupportLog:
            append_support_line(text, false, location);
            break;
        case LogKind::SupportLogMarked:
            append_support_line(text, true, location);
            break;
        case LogKind::PackageLog:
            append_package_line(text);
            break;
        case LogKind::AllLogs:
            append_package_line(text);
            append_support_line(text, true, location);
            append_debug_line(text, location);
            break;
        case LogKind::PackageAndSupportLog:
            append_package_line(text);
            append_support_line(text, false, location);
            break;
        case LogKind::PackageAndSupportLogMarked:
            append_package_line(text);
            append_support_line(text, true, location);
            break;
        case LogKind::PackageAndDebugLog:
            append_package_line(text);
            append_debug_line(text, location);
            break;
    }
}

// What one copy of a file writes to the debug log, counted: its banner,
// its text and its lines of its own all count against what the run's copies
// may still add.
struct CopyWriter {
    Logger& log;
    SourceLocation here;
    std::uint64_t added = 0;

    bool put(std::string_view text) {
        added += text.size();
        return append_to_log(log, LogFile::Debug, text);
    }
    // A line of the logger's own (already log text).
    bool line(std::string_view text) {
        std::string whole = line_prefix(here);
        whole += text;
        whole += "\n\n";
        return put(whole);
    }
};

// The file's text as one message, after its banner: at most
// kLoggedPrefixBytes of log text, and less when the run's copies may add only
// `room` more (what the banner took counted). Left by an installer: read
// only as a regular file, never through a link, never waiting on a FIFO or a
// device planted under a log's name; below the extraction folder, by its
// descriptor (pathwalk::open_file_named).
void copy_file_text(CopyWriter& copy, const std::string& path, std::uint64_t room) {
    struct stat st {};
    pathwalk::NotOpened why;
    const pathwalk::UniqueFd fd(pathwalk::open_file_named(path, st, why));
    if (!fd.valid()) {
        copy.line(log_text(why.not_read_line(path)));
        return;
    }
    // One message, as it would be whole, but of bounded size, as an
    // installer's output is: as much of its head as gives kLoggedPrefixBytes
    // of log text, escapes included (a sparse trace log of gigabytes, each
    // NUL escaped as five bytes, would fill /var/log), and a line for the
    // rest. Copied in blocks, only as far as the file reached when it was
    // opened (one that grows as it is read, the debug log itself under
    // another name, ends all the same), and, once the run is ending, no
    // block past the first: a stopped run still carries the head of every
    // log (the library side's own among them, which say why it stopped), and
    // ends within one block of each. Every line after the first is marked as
    // a continuation line, so none of them can pass for one of the logger's
    // own.
    if (!copy.put(line_prefix(copy.here))) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t share =
        std::min<std::uint64_t>(kLoggedPrefixBytes, room > copy.added ? room - copy.added : 0);
    // Each byte gives at least a byte of log text: no more is ever needed.
    const std::uint64_t limit = std::min(size, share);
    LogTextHead head(share, true);
    std::uint64_t read_bytes = 0;
    bool written = true;
    bool stopped = false;
    const bool read = for_each_file_block(fd.get(), limit, [&](const char* data, std::size_t n) {
        if (read_bytes > 0 && run_ending()) {
            stopped = true;
            return false;
        }
        read_bytes += n;
        written = copy.put(head.add(std::string_view(data, n)));
        return written && !head.full();
    });
    const int error = errno;
    if (!written) return;
    // Cut short (the bound, or the stop): a character or a CR LF pair the cut
    // falls into is left out whole, as an installer's output is cut before a
    // character.
    const bool cut = stopped || head.full() || (read && read_bytes == limit && limit < size);
    std::string rest = cut ? std::string() : head.finish();
    if (cut || head.full()) rest += log_text("\n" + left_out_line(size - head.taken(), "the file"));
    if (!copy.put(rest + "\n\n")) return;
    if (stopped) copy.line(log_text("The copy of " + path + " stopped: " + kRunEnding));
    if (!read)
        copy.line(
            log_text(std::string("Error reading file debug_status: ") + std::strerror(error)));
}

}  // namespace

std::string package_name_from_file_name(std::string_view running_file_name) {
    const auto pos = running_file_name.find(".BIN");
    return std::string(running_file_name.substr(0, pos));
}

std::string log_file_name(const std::string& package_name, const std::string& suffix) {
    // The longest file name the file systems of /var/log take.
    constexpr std::size_t kMaxFileName = NAME_MAX;
    std::size_t keep = package_name.size();
    if (keep + suffix.size() > kMaxFileName) {
        keep = suffix.size() < kMaxFileName ? kMaxFileName - suffix.size() : 0;
        // Back to the start of the character the cut falls in.
        while (keep > 0 && (static_cast<unsigned char>(package_name[keep]) & 0xC0) == 0x80) --keep;
    }
    return package_name.substr(0, keep) + suffix;
}

void set_command_line(std::vector<std::string> arguments) {
    std::lock_guard lock(command_line_mutex);
    if (command_line) {
        *command_line = std::move(arguments);
    } else {
        command_line = new std::vector<std::string>(std::move(arguments));
    }
}

void init_logger(const std::string& path, bool enabled, std::uint8_t mode) {
    std::call_once(logger_once, [&] { create_logger(path, enabled, mode); });
}

void finish_log_preparation(bool holds_guard) {
    Logger* log = logger();
    if (!log) return;
    std::vector<LogFile> pending;
    {
        std::lock_guard lock(deferred_mutex);
        if (!deferred_logs) return;
        pending.swap(*deferred_logs);
    }
    for (const LogFile which : pending) {
        // The guard's holder starts a log afresh if it is still too long;
        // any other run only adds to it. Each on its own, as at the start.
        prepare_log_file(*log, which, holds_guard, true);
    }
}

void log_message(std::string_view message, LogKind kind, const SourceLocation& location) {
    if (!logger()) return;
    write_to_logs(log_text(message), kind, location);
}

void log_own_text(OwnText text, LogKind kind, const SourceLocation& location) {
    if (!logger()) return;
    write_to_logs(escape_log_text(text.text()), kind, location);
}

std::string left_out_line(std::uint64_t bytes, std::string_view what) {
    // Piece by piece: GCC 12 at -O3 takes "[" + text for an overlapping copy
    // (-Wrestrict).
    std::string line(1, '[');
    line += std::to_string(bytes);
    line += " more bytes of ";
    line += what;
    line += " left out]";
    return line;
}

std::string left_out_files_line(const std::vector<std::string>& names, std::string_view what) {
    constexpr std::size_t kNamedBytes = kLoggedPrefixBytes / 16;
    // Piece by piece, as left_out_line: no "[" + text (-Wrestrict at -O3).
    std::string line(1, '[');
    line += std::to_string(names.size());
    line += " more files of ";
    line += what;
    line += " left out: ";
    std::size_t named = 0, listed = 0;
    for (; named < names.size(); ++named) {
        listed += names[named].size() + 2;
        if (named > 0 && listed > kNamedBytes) break;
        if (named > 0) line += ", ";
        line += names[named];
    }
    if (named < names.size()) line += ", and " + std::to_string(names.size() - named) + " others";
    line += "]";
    return line;
}

std::string log_text(std::string_view message) {
    return ContinuationMarks().apply(escape_log_text(message));
}

std::string LogTextHead::add(std::string_view block) { return fit(escaper_.settle(block)); }

std::string LogTextHead::finish() { return fit(escaper_.take_held()); }

std::string LogTextHead::fit(std::string_view bytes) {
    std::string out;
    // Unit by unit, so that the cut falls between two: as soon as one does
    // not fit, the rest of the text is left out. Each byte gives at least
    // one byte of log text, so no more than the bound is ever looked at.
    for (std::size_t at = 0; at < bytes.size() && !full_;) {
        const std::size_t before = out.size();
        // As ContinuationMarks marks it: a line after a line feed that is not empty.
        if (line_start_ && bytes[at] != '\n') out += kLogContinuation;
        const std::size_t length = escape_log_unit(bytes, at, lossy_, out);
        if (out.size() - before > room_) {
            out.resize(before);
            full_ = true;
            break;
        }
        room_ -= out.size() - before;
        taken_ += length;
        at += length;
        line_start_ = bytes[at - 1] == '\n';
    }
    return out;
}

std::size_t log_text_head_length(std::string_view text, std::uint64_t bound, bool lossy) {
    LogTextHead head(bound, lossy);
    head.add(text);
    if (!head.full()) head.finish();
    return static_cast<std::size_t>(head.taken());
}

void write_package_log_line(std::string_view message) {
    if (!logger()) return;
    append_package_line(log_text(message));
}

void write_support_log_line(std::string_view message, bool marked, const SourceLocation& location) {
    if (!logger()) return;
    append_support_line(log_text(message), marked, location);
}

void write_debug_log_line(std::string_view message, const SourceLocation& location) {
    if (!logger()) return;
    append_debug_line(log_text(message), location);
}

void set_log_stop_reporter(LogStopReporter reporter) { log_stop_reporter.store(reporter); }

bool append_to_support_log(std::string_view text) {
    Logger* log = logger();
    return log != nullptr && append_to_log(*log, LogFile::Support, text);
}

void end_debug_log() {
    if (Logger* log = logger())
        log->upkeep[static_cast<std::size_t>(LogFile::Debug)].started.store(false);
}

void sync_logs() {
    Logger* log = logger();
    if (!log) return;
    for (const LogFile which :
         {LogFile::Package, LogFile::Support, LogFile::Debug, LogFile::Unicode, LogFile::Ascii}) {
        if (!log->upkeep[static_cast<std::size_t>(which)].started.load()) continue;
        // Read-only is enough to sync, and a file system turned read-only
        // after its last line holds every line.
        std::string why;
        const int fd = open_log(place_of(*log, which), O_RDONLY, 0, &why);
        if (fd >= 0) {
            const bool synced = ::fdatasync(fd) == 0;
            if (!synced) why = std::strerror(errno);
            if (::close(fd) == 0 && synced) continue;
            if (synced) why = std::strerror(errno);
        }
        tell_log_stopped(*log, which, why);
    }
}

std::string log_timestamp() {
    return format_local_time(current_time(), "%Y-%m-%d %H:%M:%S", false);
}

void log_update_result(std::uint8_t code, const SourceLocation& location) {
    if (!logger()) return;
    // The banner and the closing rule are the logger's own layout, written as they are.
    const std::string banner =
        "==============================> Update Result <==========================\n\n";
    append_package_line(banner);
    append_support_line(banner, true, location);

    const char* verdict = nullptr;
    bool with_devices = true;
    switch (code) {
        case 0:
            verdict = "Update complete";
            break;
        case 1:
        case 3:
        case 4:
        case 5:
            verdict = "Update was not applied";
            with_devices = false;
            break;
        case 2:
        case 14:
            verdict = "Update ready to be applied at reboot";
            break;
        case 6:
            verdict = "Rebooting...";
            break;
        case 15:
        case 16:
            verdict = "Update ready to be applied at container power cycle.";
            break;
        case 18:
        case 19:
            verdict =
                "The operation is successful. However, the Virtual AC Power Cycle Reset Request "
                "staging has failed. Initiate AC cycle for updates to take effect";
            break;
        default:
            break;
    }
    if (verdict) {
        write_package_log_line(verdict);
        write_support_log_line(verdict, false, location);
        if (with_devices) log_device_update_summary(location);
    }

    const std::string closing = "\n\n" + std::string(73, '=');
    append_package_line(closing);
    append_support_line(closing, false, location);
}

void log_device_update_summary(const SourceLocation& location) {
    for (const auto& entry : get_device_updates()) {
        write_package_log_line("Device: " + entry.device_name);
        write_support_log_line("Devic: " + entry.device_name, false, location);
        const std::string application = "Application: " + entry.application;
        write_package_log_line(application);
        write_support_log_line(application, false, location);
        if (!entry.previous_version.empty()) {
            const std::string previous = "Previous version: " + entry.previous_version;
            write_package_log_line(previous);
            write_support_log_line(previous, false, location);
        }
        const std::string next = "New version: " + entry.new_version;
        write_package_log_line(next);
        write_support_log_line(next, false, location);
    }
}

bool append_file_to_log(const std::string& path) {
    Logger* log = logger();
    if (!log) return true;
    std::uint64_t room = 0;
    {
        std::lock_guard lock(log->mutex);
        room = log->copies_room;
    }
    if (room == 0) return false;
    CopyWriter copy{*log, SourceLocation::current()};
    const std::string rule = "\n\n" + kRule68 + "\n\n";
    copy.line(rule);
    copy.line(log_text(path + " Starts here"));
    copy.line(rule);
    copy_file_text(copy, path, room);
    std::lock_guard lock(log->mutex);
    log->copies_room -= std::min(log->copies_room, copy.added);
    return true;
}

void set_package_xml_text(std::string_view text) {
    Logger* log = logger();
    if (!log) return;
    std::lock_guard lock(log->mutex);
    log->package_xml_text += text;
}

void set_temp_dir_path(const std::string& path) {
    Logger* log = logger();
    if (!log) return;
    std::lock_guard lock(log->mutex);
    log->temp_dir_path = path;
}

void append_execution_document_text(std::string_view text) {
    Logger* log = logger();
    if (!log) return;
    std::lock_guard lock(log->mutex);
    log->execution_document_text += text;
}

void append_inventory_document_text(std::string_view text) {
    Logger* log = logger();
    if (!log) return;
    std::lock_guard lock(log->mutex);
    log->inventory_document_text += text;
}

void set_device_updates(std::vector<DeviceUpdateEntry> entries) {
    Logger* log = logger();
    if (!log) return;
    std::lock_guard lock(log->mutex);
    log->device_updates = std::move(entries);
}

void set_temp_logs_only_on_failure(bool value) {
    Logger* log = logger();
    if (!log) return;
    std::lock_guard lock(log->mutex);
    log->temp_logs_only_on_failure = value;
}

namespace {

template <typename T>
T read_field(T Logger::*field, T fallback = T{}) {
    Logger* log = logger();
    if (!log) return fallback;
    std::lock_guard lock(log->mutex);
    return log->*field;
}

}  // namespace

std::string get_temp_dir_path() { return read_field(&Logger::temp_dir_path); }
std::string get_package_name() { return read_field(&Logger::package_name); }
std::string get_running_file_name() { return read_field(&Logger::running_file_name); }
std::string get_start_dir() { return read_field(&Logger::start_dir); }
std::string get_current_path() { return read_field(&Logger::start_dir); }
std::string get_support_log_dir() { return read_field(&Logger::support_dir); }
std::string get_log_preparation_failure() { return read_field(&Logger::preparation_failure); }
std::string get_package_xml_text() { return read_field(&Logger::package_xml_text); }
std::string get_execution_document_text() { return read_field(&Logger::execution_document_text); }
std::string get_inventory_document_text() { return read_field(&Logger::inventory_document_text); }
std::vector<DeviceUpdateEntry> get_device_updates() { return read_field(&Logger::device_updates); }
bool logger_exists() { return logger() != nullptr; }
std::string get_debug_log_path() { return read_field(&Logger::debug_log_path); }
bool get_temp_logs_only_on_failure() {
    return read_field(&Logger::temp_logs_only_on_failure, true);
}

namespace testing {

void reset_logger_for_testing() {
    delete LOGGER.exchange(nullptr, std::memory_order_acq_rel);
    log_stop_reporter.store(nullptr);
    // A once_flag cannot be re-armed; a new one in its place lets the next
    // init_logger create a logger again.
    logger_once.~once_flag();
    new (&logger_once) std::once_flag;
    {
        std::lock_guard lock(deferred_mutex);
        delete deferred_logs;
        deferred_logs = nullptr;
    }
    std::lock_guard lock(command_line_mutex);
    delete command_line;
    command_line = nullptr;
}

}  // namespace testing
}  // namespace quon
