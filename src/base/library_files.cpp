/*
 * Opens the trace logs and the library's input files, and reports each refusal as a one-line run
 * note sent to a sink set by the process. When an extraction folder is held, an existing log is
 * appended to only if this process made it, which is tracked by device and inode in a registry
 * that is never freed. Library file refusals are turned into errno values, and every one except a
 * missing file is also noted.
 */
#include "base/library_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "pathwalk/extraction_folder.h"
#include "pathwalk/read_below.h"
#include "pathwalk/unique_fd.h"
#include "pathwalk/write_document.h"

namespace quon::base {
namespace {

// Atomic so the sink can be set and read from different threads; null means notes are dropped.
std::atomic<RunNoteSink> g_sink{nullptr};

// The logs this process made, by file: only these are appended to again in
// a held folder (the IPMI library opens its logs anew at each start).
struct MadeLogs {
    std::mutex mutex;
    std::vector<std::pair<dev_t, ino_t>> files;
};

MadeLogs& made_logs() {
    // Never freed, so the registry can still be used during static destruction.
    static auto* made = new MadeLogs();
    return *made;
}

bool made_here(const struct stat& st) {
    MadeLogs& made = made_logs();
    std::lock_guard<std::mutex> lock(made.mutex);
    for (const auto& [dev, ino] : made.files)
        if (dev == st.st_dev && ino == st.st_ino) return true;
    return false;
}

void remember_made(int fd) {
    struct stat st {};
    // A failed fstat leaves the file unrecorded, and a file already recorded is not added a second
    // time.
    if (::fstat(fd, &st) != 0 || made_here(st)) return;
    MadeLogs& made = made_logs();
    std::lock_guard<std::mutex> lock(made.mutex);
    made.files.emplace_back(st.st_dev, st.st_ino);
}

}  // namespace

void set_run_note_sink(RunNoteSink sink) { g_sink.store(sink); }

void run_note(std::string_view line) {
    if (const RunNoteSink sink = g_sink.load()) sink(line);
}

std::string shown_path(const std::string& name) {
    std::string relative;
    const int folder = pathwalk::below_extraction_folder(name, relative);
    const std::string& held = pathwalk::extraction_folder_path();
    // The name is shown as given when the lookup answers -1 or AT_FDCWD or no folder path is held;
    // otherwise it is shown as the held path joined with the relative part, where "." stands for
    // the held path alone.
    if (folder == -1 || folder == AT_FDCWD || held.empty()) return name;
    return relative == "." ? held : held + "/" + relative;
}

int open_trace_log(const std::string& name, bool append, std::string& cause) {
    const bool held = pathwalk::extraction_folder() >= 0;
    const pathwalk::OpenedLog log = pathwalk::open_log_named(
        name, 0600, [&](const struct stat& st) { return append && (!held || made_here(st)); });
    if (log.fd < 0) {
        cause = log.cause;
        run_note("The trace log " + shown_path(name) + " cannot be written: " + cause);
        return -1;
    }
    if (!log.replaced.empty())
        run_note(shown_path(name) + " was " + log.replaced +
                 ": replaced by a new file, not written through");
    // Recording the new file lets later opens in this run append to it, even inside a held folder.
    remember_made(log.fd);
    return log.fd;
}

int open_library_file(const std::string& name, struct stat& st, std::string& said) {
    pathwalk::NotOpened why;
    const int fd = pathwalk::open_file_named(name, st, why);
    if (fd >= 0) return fd;
    // Of what is not read, a folder and what shares its mode bit (a block
    // device, a socket) count as no file at all, and so does a link; nothing
    // there is said nowhere.
    const bool failed_open =
        why.type == 0 && !why.link_on_the_way && !why.mount_on_the_way && !why.climbs_out;
    // A failed open without an error code reports EINVAL. The directory bit gives EISDIR, a link
    // found at the end or along the path gives ELOOP, and anything else gives EACCES.
    const int error = failed_open                 ? (why.error != 0 ? why.error : EINVAL)
                      : (why.type & S_IFDIR) != 0 ? EISDIR
                      : why.type == S_IFLNK || why.link_on_the_way ? ELOOP
                                                                   : EACCES;
    // A missing file is silent: no note is sent and `said` is left unchanged.
    if (error != ENOENT) {
        said = why.not_read_line(shown_path(name));
        run_note(said);
    }
    // errno is set after the note, so work done by the sink cannot overwrite it.
    errno = error;
    return -1;
}

bool library_file_present(const std::string& name, std::string& said) {
    struct stat st {};
    // Only whether the open succeeded is returned; the descriptor is held just for this
    // expression.
    return pathwalk::UniqueFd(open_library_file(name, st, said)).valid();
}

bool read_library_file(const std::string& name, std::string& bytes, std::string& said,
                       std::uint64_t limit) {
    // Cleared before the open, so any open failure leaves `bytes` empty.
    bytes.clear();
    struct stat st {};
    const pathwalk::UniqueFd fd(open_library_file(name, st, said));
    if (!fd.valid()) return false;
    // Asking for one byte more than `limit` lets the caller tell a file longer than the limit from
    // one that fits exactly.
    const int error = pathwalk::read_at_most(fd.get(), limit + 1, bytes);
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

}  // namespace quon::base
