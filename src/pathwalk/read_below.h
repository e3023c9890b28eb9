// Reading what an installer may have left below a folder the run holds: a
// regular file only, reached below the folder, through no link and across no
// mount, looked at before it is opened (a device's open may act, a FIFO's may
// wait) and opened without blocking; and the one bounded reader of a file in
// blocks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pathwalk/unique_fd.h"

namespace quon::pathwalk {

// What a file that is not regular is, for a line that says it was not read:
// "a symbolic link", "a FIFO", "a folder", "a character device", ...
std::string file_kind(mode_t mode);

// Why a file below a folder was not opened.
struct NotOpened {
    int error = 0;    // the system's error number (ENOENT: nothing there), or 0
    mode_t type = 0;  // what stands there instead of a regular file (S_IFLNK, S_IFIFO, ...)
    bool link_on_the_way = false;   // a symbolic link where a folder was looked for
    bool mount_on_the_way = false;  // another mount at the file or on the way to it
    bool climbs_out = false;        // a ".." on the way: nothing above the folder is its
    // In words: "it is a FIFO", "a symbolic link is on the way to it", "it is
    // on another mount than the folder", "it is outside the folder", or the
    // system's reason.
    std::string text() const;
    // The line that says `path` was not read: "<path> is a FIFO, not a
    // regular file: not read" for what stands there instead of one, else
    // "Error reading file <path> : " and text().
    std::string not_read_line(const std::string& path) const;
};

// Opens `name` (a relative path, no "..") below the opened `folder` for
// reading: every folder on the way is entered without following a link and
// only on the folder's own mount (open_here), the file is looked at without
// following a link and opened only when it is a regular file, O_NOFOLLOW |
// O_NONBLOCK | O_NOCTTY, and kept only when it is the file looked at. Its
// metadata in `st`. -1 otherwise, with the reason in `why`.
int open_file_below(int folder, const std::string& name, struct stat& st, NotOpened& why);

// Reads `fd` in blocks of 64 KiB from where it stands, at most `limit` bytes
// in all, handing each block to `sink(data, size)`, which returns false to
// stop the reading (a run that is ending, a full log). False with errno set
// on a read error.
template <typename Sink>
bool for_each_file_block(int fd, std::uint64_t limit, Sink&& sink) {
    std::vector<char> buffer(std::size_t{64} << 10);
    while (limit > 0) {
        const std::size_t want =
            limit < buffer.size() ? static_cast<std::size_t>(limit) : buffer.size();
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        limit -= static_cast<std::uint64_t>(n);
        if (!sink(static_cast<const char*>(buffer.data()), static_cast<std::size_t>(n))) break;
    }
    return true;
}

// Appends at most `limit` bytes of `fd` to `out`, through for_each_file_block.
// 0, or the read's error number (what was read before it stays in `out`).
int read_at_most(int fd, std::uint64_t limit, std::string& out);

// open_file_below for `path`: below the held extraction folder when `path`
// names something there (below_extraction_folder), else below the folder
// that holds it, reached as named.
int open_file_named(const std::string& path, struct stat& st, NotOpened& why);

// The folder that holds the last component of `path` (left in `leaf`),
// reached as open_file_named reaches it: the held extraction folder (or a
// folder below it, opened into `opened`) when `path` names something there,
// else the folder that holds it, reached as named (opened into `opened`).
// -1 with the reason in `why` otherwise.
int holder_named(const std::string& path, std::string& leaf, UniqueFd& opened, NotOpened& why);

// stat(2) of `path`, reached as holder_named reaches it (a link at the end
// followed). 0, or the system's error number.
int stat_named(const std::string& path, struct stat& st);

// True when something stands at `path` (stat_named).
bool exists_named(const std::string& path);

}  // namespace quon::pathwalk
