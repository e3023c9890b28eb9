#include "documents/text_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/run_stop.h"
#include "core/utility.h"
#include "pathwalk/read_below.h"
#include "pathwalk/utf8_encode.h"

namespace quon::textfile {

namespace {

// The bytes validated between two looks at the run's stop.
constexpr std::size_t kBlock = 65536;

// Codes of the document category for what no file type says.
constexpr int kLinkOnTheWay = 1;
constexpr int kMountOnTheWay = 2;
constexpr int kClimbsOut = 3;

class DocumentCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "quon.document"; }
    std::string message(int code) const override {
        pathwalk::NotOpened why;
        why.link_on_the_way = code == kLinkOnTheWay;
        why.mount_on_the_way = code == kMountOnTheWay;
        why.climbs_out = code == kClimbsOut;
        why.type = static_cast<mode_t>(code > kClimbsOut ? code : 0);
        return why.text();
    }
};

// What stands there, or the system's error.
std::error_code as_error(const pathwalk::NotOpened& why) {
    if (why.link_on_the_way) return {kLinkOnTheWay, document_category()};
    if (why.mount_on_the_way) return {kMountOnTheWay, document_category()};
    if (why.climbs_out) return {kClimbsOut, document_category()};
    if (why.type != 0) return {static_cast<int>(why.type), document_category()};
    return {why.error, std::generic_category()};
}

// Opens the document at `path` as the module opens what an installer may
// have left (pathwalk::open_file_named): below the extraction folder, by its
// descriptor, when the path names something there.
int open_named(const std::string& path, std::error_code& error) {
    struct stat st {};
    pathwalk::NotOpened why;
    const int fd = pathwalk::open_file_named(path, st, why);
    if (fd < 0) error = as_error(why);
    return fd;
}

// Reads `fd` until `content` holds `limit` bytes or the file ends. False on a
// read error, with `error` set and what was read kept, and, with
// `stoppable`, once the run is ending (std::errc::operation_canceled).
bool read_up_to(int fd, std::size_t limit, std::string& content, std::error_code& error,
                bool stoppable = false) {
    bool stopped = false;
    const bool read = pathwalk::for_each_file_block(fd, limit - content.size(),
                                                    [&](const char* data, std::size_t size) {
                                                        content.append(data, size);
                                                        stopped = stoppable && run_ending();
                                                        return !stopped;
                                                    });
    if (!read) {
        error = std::error_code(errno, std::generic_category());
    } else if (stopped) {
        error = std::make_error_code(std::errc::operation_canceled);
    }
    return read && !stopped;
}

}  // namespace

const std::error_category& document_category() {
    static const DocumentCategory category;
    return category;
}

std::optional<std::string> read_all(const std::string& path, std::error_code& error,
                                    bool keep_partial) {
    const int fd = open_named(path, error);
    if (fd < 0) return std::nullopt;
    auto too_large = [&] {
        error = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    };
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) {
        ::close(fd);
        return too_large();
    }
    std::string content;
    // The size seen above may not hold for a growing file: a byte past the
    // bound says it is too large.
    const bool read = read_up_to(fd, kMaxDocumentBytes + 1, content, error);
    ::close(fd);
    if (!read) {
        if (keep_partial) return content;
        return std::nullopt;
    }
    if (content.size() > kMaxDocumentBytes) return too_large();
    return content;
}

namespace {

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t sequence_length(std::string_view bytes, std::size_t i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) return 1;
    std::size_t length;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + length > bytes.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        auto cc = static_cast<unsigned char>(bytes[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
    if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) ||
        (length == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

namespace {

// UTF-16 code units to UTF-8 up to the first unpaired surrogate, which with
// `lossy` becomes U+FFFD instead. False when one stopped it.
bool decode_utf16(std::string_view bytes, ByteOrder order, bool lossy, std::string& out) {
    const std::size_t units = bytes.size() / 2;
    auto unit_at = [&](std::size_t i) -> std::uint32_t {
        auto a = static_cast<unsigned char>(bytes[2 * i]);
        auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return order == ByteOrder::Little ? (a | (b << 8)) : ((a << 8) | b);
    };
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit_at(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            std::uint32_t low = unit_at(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                pathwalk::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            // Without `lossy`, `out` keeps what came before it.
            if (!lossy) return false;
            pathwalk::append_utf8(out, 0xFFFD);
            continue;
        }
        pathwalk::append_utf8(out, u);
    }
    return true;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::string_view bytes, ByteOrder order, bool lossy) {
    std::string out;
    if (!decode_utf16(bytes, order, lossy, out)) return std::nullopt;
    return out;
}

std::string_view logged_prefix(std::string_view text) {
    return text.substr(0, log_text_head_length(text, kLoggedDocumentPrefix, false));
}

std::optional<std::string> read_head(const std::string& path, std::error_code& error,
                                     bool stop_when_run_ends) {
    if (stop_when_run_ends && run_ending()) {
        error = std::make_error_code(std::errc::operation_canceled);
        return std::nullopt;
    }
    const int fd = open_named(path, error);
    if (fd < 0) return std::nullopt;
    std::string content;
    // One byte past the bound says that the document goes on beyond it.
    const bool read = read_up_to(fd, kMaxDocumentBytes + 1, content, error, stop_when_run_ends);
    ::close(fd);
    if (!read) return std::nullopt;
    return content;
}

ReadablePart readable_utf8_part(std::string_view bytes, bool stop_when_run_ends) {
    const std::size_t bound = std::min(bytes.size(), kMaxDocumentBytes);
    std::size_t i = 0;
    std::size_t next_look = 0;
    while (i < bound) {
        if (stop_when_run_ends && i >= next_look) {
            if (run_ending()) return {i, ReadablePart::Stop::RunEnding};
            next_look = i + kBlock;
        }
        const std::size_t length = sequence_length(bytes, i);
        if (length == 0) {
            // A sequence that reaches past the bound may only have been cut there.
            const bool at_bound = bytes.size() > bound && i + 4 > bound;
            return {i, at_bound ? ReadablePart::Stop::Bound : ReadablePart::Stop::NotUtf8};
        }
        if (i + length > bound) return {i, ReadablePart::Stop::Bound};
        i += length;
    }
    return {bound, bound < bytes.size() ? ReadablePart::Stop::Bound : ReadablePart::Stop::End};
}

std::string not_valid_at(std::string_view text, std::size_t offset, std::string_view encoding) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column =
        1 + (line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1);
    return "line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": the text is not valid " + std::string(encoding);
}

StrictDecoding decode_by_byte_order_mark_strictly(std::string_view bytes) {
    StrictDecoding result;
    auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (starts("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        result.encoding = "UTF-8";
        const ReadablePart part = readable_utf8_part(bytes);
        result.text.assign(bytes.substr(0, part.length));
        result.stopped = part.stop == ReadablePart::Stop::NotUtf8;
        return result;
    }
    ByteOrder order = ByteOrder::Little;
    if (starts("\xFE\xFF")) {
        order = ByteOrder::Big;
        bytes.remove_prefix(2);
    } else if (starts("\xFF\xFE")) {
        bytes.remove_prefix(2);
    }
    // A trailing odd byte is half a code unit.
    const std::size_t units = bytes.size() / 2;
    const bool whole = decode_utf16(bytes.substr(0, 2 * units), order, false, result.text);
    result.stopped = !whole || bytes.size() % 2 != 0;
    return result;
}

std::string decode_by_byte_order_mark(std::string_view bytes) {
    auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (starts("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        // Invalid sequences become U+FFFD, as a decoding text reader does.
        std::string out;
        for (std::size_t i = 0; i < bytes.size();) {
            std::size_t length = sequence_length(bytes, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(bytes.substr(i, length));
                i += length;
            }
        }
        return out;
    }
    if (starts("\xFE\xFF")) return *utf16_to_utf8(bytes.substr(2), ByteOrder::Big, true);
    if (starts("\xFF\xFE")) return *utf16_to_utf8(bytes.substr(2), ByteOrder::Little, true);
    return *utf16_to_utf8(bytes, ByteOrder::Little, true);
}

}  // namespace quon::textfile
