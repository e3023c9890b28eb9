#include "core/utility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/logger.h"
#include "pathwalk/folder_walk.h"
#include "pathwalk/unique_fd.h"
#include "pathwalk/whole_write.h"
#include "pathwalk/write_document.h"

namespace quon {
namespace {

using quon::pathwalk::UniqueFd;

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
// Also returns the length of the maximal invalid subpart through `skip`.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& skip) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    skip = 1;
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= text.size()) return 0;
        const unsigned char b = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return 0;
        skip = k + 1;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t skip = 0;
        const std::size_t len = utf8_sequence(text, i, skip);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t skip = 0;
        const std::size_t len = utf8_sequence(text, i, skip);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += skip;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string quoted_debug(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", u);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string path_to_text(const std::filesystem::path& path) {
    const std::string& native = path.native();
    return is_valid_utf8(native) ? native : std::string();
}

std::string join_path(std::string_view folder, std::string_view name) {
    return path_to_text(std::filesystem::path(folder) / std::filesystem::path(name));
}

bool path_does_not_exist(const std::string& path) {
    // In the extraction folder by its descriptor (pathwalk::exists_named).
    return !pathwalk::exists_named(path);
}

void create_file_in_dir(std::string_view folder, std::string_view name) {
    const std::string path = join_path(folder, name);
    if (path.empty()) return;
    // Never through what stands at the name (pathwalk::write_document_named).
    (void)pathwalk::write_document_named(path, "");
}

bool delete_file_in_dir(std::string_view folder, std::string_view name) {
    const int error = pathwalk::remove_named(join_path(folder, name));
    if (error == 0) return true;
    const std::string message = std::string("Unable to delete file: ") + std::strerror(error);
    QLOG(LogKind::DebugLog, message);
    std::fprintf(stderr, "%s\n", message.c_str());
    return false;
}

void trim_newline(std::string& text) {
    if (text.empty() || text.back() != '\n') return;
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
}

std::string get_current_dir() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : path_to_text(cwd);
}

std::string get_exe_file_name() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return path_to_text(exe.filename());
}

bool write_whole(int fd, std::string_view bytes) {
    const int error = pathwalk::write_whole_or_error(fd, bytes);
    if (error != 0) errno = error;
    return error == 0;
}

bool write_console(std::string_view text) {
    static std::atomic<bool> reader_gone{false};
    if (reader_gone.load(std::memory_order_relaxed)) return false;
    std::fflush(stdout);
    if (write_whole(STDOUT_FILENO, text)) return true;
    if (errno == EPIPE) reader_gone.store(true, std::memory_order_relaxed);
    return false;
}

void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    write_console(line);
}

std::string find_in_path(const std::string& name, std::string_view path_variable) {
    std::size_t start = 0;
    while (start <= path_variable.size()) {
        std::size_t end = path_variable.find(':', start);
        if (end == std::string_view::npos) end = path_variable.size();
        const std::string_view dir = path_variable.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        const std::string candidate = join_path(dir, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace quon

namespace quon {
namespace {

void append_hex_escape(std::string& out, const char* form, unsigned value) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, form, value);
    out += escaped;
}

// Appends the escape of the unit at `i` (see escape_log_unit) and returns its
// length: control characters and bytes that are not UTF-8 escaped (with
// `lossy`, such bytes are one U+FFFD); with `keep_lines`, line feeds, tabs
// and a CR LF pair pass unchanged.
std::size_t escape_unit(std::string_view text, std::size_t i, bool keep_lines, bool lossy,
                        std::string& out) {
    std::size_t skip = 0;
    const std::size_t len = utf8_sequence(text, i, skip);
    if (len == 0) {
        if (lossy) {
            out += "\xEF\xBF\xBD";
        } else {
            for (std::size_t k = 0; k < skip; ++k)
                append_hex_escape(out, "\\x{%x}", static_cast<unsigned char>(text[i + k]));
        }
        return skip;
    }
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (len == 2 && b0 == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // U+0080 to U+009F: C1 controls, which terminals also obey.
        append_hex_escape(out, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
    } else if (len == 3 && b0 == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029, which some viewers break lines at.
        append_hex_escape(out, "\\u{%x}",
                          0x2000u + static_cast<unsigned char>(text[i + 2]) - 0x80u);
    } else if (len > 1 || (b0 >= 0x20 && b0 != 0x7F)) {
        out.append(text.substr(i, len));
    } else if (keep_lines && b0 == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        out += "\r\n";
        return 2;
    } else if (keep_lines && (b0 == '\n' || b0 == '\t')) {
        out += static_cast<char>(b0);
    } else if (b0 == '\n') {
        out += "\\n";
    } else if (b0 == '\r') {
        out += "\\r";
    } else if (b0 == '\t') {
        out += "\\t";
    } else {
        append_hex_escape(out, "\\u{%x}", b0);
    }
    return len;
}

std::string escape_text(std::string_view text, bool keep_lines, bool lossy = false) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) i += escape_unit(text, i, keep_lines, lossy, out);
    return out;
}

// The words for a file of ours that cannot be opened: a name that is a link
// or not a regular file, else the system's reason.
std::string leaf_failure(int error) {
    if (error == ELOOP) return "it is a symbolic link";
    if (error == EINVAL) return "it is not a regular file";
    return std::strerror(error);
}

}  // namespace

std::string escape_outside_text(std::string_view text) { return escape_text(text, false); }

std::string escape_log_text(std::string_view text) { return escape_text(text, true); }

std::size_t escape_log_unit(std::string_view text, std::size_t at, bool lossy, std::string& out) {
    return escape_unit(text, at, true, lossy, out);
}

std::string BlockEscaper::escaped(std::string_view bytes) const {
    return escape_text(bytes, true, lossy_);
}

std::string BlockEscaper::add(std::string_view block) { return escaped(settle(block)); }

std::string BlockEscaper::settle(std::string_view block) {
    held_.append(block);
    // Up to the last sequence that might go on in the next block: one whose
    // lead byte the held bytes end in before it is complete. A byte that no
    // sequence may hold goes with the sequence before it only when it is one
    // of its continuation bytes, so no earlier sequence can change.
    std::size_t settled = held_.size();
    for (std::size_t back = 1; back <= 3 && back <= held_.size(); ++back) {
        const std::size_t at = held_.size() - back;
        std::size_t skip = 0;
        if (utf8_sequence(held_, at, skip) == 0 && at + skip == held_.size()) {
            const auto lead = static_cast<unsigned char>(held_[at]);
            if (lead >= 0xC2 && lead <= 0xF4) settled = at;
        }
        if ((static_cast<unsigned char>(held_[at]) & 0xC0) != 0x80) break;
    }
    // A CR is kept only before an LF, which may be the next block's first byte.
    if (settled > 0 && held_[settled - 1] == '\r') --settled;
    std::string out = held_.substr(0, settled);
    held_.erase(0, settled);
    return out;
}

std::string BlockEscaper::finish() { return escaped(take_held()); }

std::string BlockEscaper::take_held() {
    std::string out = std::move(held_);
    held_.clear();
    return out;
}

int open_folder_of(const std::string& path, std::string& leaf, std::string* why) {
    pathwalk::WalkFailure failure;
    const int fd = pathwalk::open_parent_folder(path, leaf, &failure);
    if (fd < 0 && why != nullptr) *why = pathwalk::describe(failure);
    return fd;
}

int open_folder_of_as_named(const std::string& path, std::string& leaf, std::string* why) {
    pathwalk::WalkFailure failure;
    const int fd = pathwalk::open_parent_folder_as_named(path, leaf, &failure);
    if (fd < 0 && why != nullptr) *why = pathwalk::describe(failure);
    return fd;
}

int open_regular_no_follow(const std::string& path, int flags, mode_t mode, std::string* why) {
    std::string leaf;
    UniqueFd parent(open_folder_of(path, leaf, why));
    if (parent.get() < 0) return -1;
    return open_regular_at(parent.get(), leaf, flags, mode, why);
}

int open_regular_at(int folder, const std::string& name, int flags, mode_t mode, std::string* why) {
    const auto failed = [why](int error) {
        if (why != nullptr) *why = leaf_failure(error);
        errno = error;
        return -1;
    };
    // Looked at first: a device's open may act, so nothing but a regular file
    // (or nothing, to be made) is opened.
    struct stat seen {};
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(seen.st_mode)) {
        if (S_ISLNK(seen.st_mode)) return failed(ELOOP);
        if (why != nullptr) *why = "it is " + file_kind(seen.st_mode);
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: a FIFO planted under the name meanwhile must not hang the run.
    const int fd = ::openat(folder, name.c_str(),
                            (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A FIFO with no reader, or a socket, refuses a write-only open
        // (ENXIO): said as what it is, not as the system's "no such device".
        const int error = errno;
        struct stat st {};
        if (error == ENXIO && why != nullptr &&
            ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(st.st_mode)) {
            *why = "it is " + file_kind(st.st_mode);
            errno = error;
            return -1;
        }
        return failed(error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(EINVAL);
    }
    // Truncated only once it is known to be a regular file.
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    return fd;
}

bool unlink_no_follow(const std::string& path) {
    std::string leaf;
    UniqueFd parent(pathwalk::open_parent_folder(path, leaf));
    return parent.get() >= 0 && ::unlinkat(parent.get(), leaf.c_str(), 0) == 0;
}

}  // namespace quon
