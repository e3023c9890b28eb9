// Internal to the document readers: whole-file reads and the text decodings
// the documents use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/logger.h"

namespace quon::textfile {

// No package document comes near this size. Larger ones are refused before
// they are read, so a corrupt or hostile file cannot take the memory of the
// several copies that decoding and parsing make.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

// What is said of a document refused for its size, after its name: "is
// larger than 16777216 bytes".
inline std::string over_bound_text() {
    return "is larger than " + std::to_string(kMaxDocumentBytes) + " bytes";
}

// The most log text of a document's text that one log line carries.
inline constexpr std::size_t kLoggedDocumentPrefix = kLoggedPrefixBytes;

// The documents are read from the extraction folder, where installers have
// run: a document is opened only when it is a regular file, below the folder
// that holds it, never through a symbolic link nor across a mount, never
// blocking (pathwalk::open_file_named; a path in the extraction folder is
// reached through the folder's descriptor). Anything else fails the read
// with an error of document_category(), whose message names what stands
// there ("it is a FIFO", "a symbolic link is on the way to it", ...).
const std::error_category& document_category();

// Reads the whole document (never creating it). Fails with the system's error,
// and with std::errc::file_too_large for a file above kMaxDocumentBytes.
// With `keep_partial`, a read error after the open keeps what was read.
std::optional<std::string> read_all(const std::string& path, std::error_code& error,
                                    bool keep_partial = false);

// Reads at most kMaxDocumentBytes + 1 bytes of the document (never creating
// it): a document ends within its first kMaxDocumentBytes or is too large,
// whatever follows. Fails with the system's error. With
// `stop_when_run_ends`, a run that is ending reads nothing more: the stop is
// looked at before the file is opened and between two blocks, and the read
// then fails with std::errc::operation_canceled.
std::optional<std::string> read_head(const std::string& path, std::error_code& error,
                                     bool stop_when_run_ends = false);
// The bytes of a document that a reader parses: at most kMaxDocumentBytes,
// and nothing from the first byte that is not valid UTF-8 on. A document
// whose root element ends within them is whole, whatever follows; one whose
// root does not is broken at that byte, or too large.
// With `stop_when_run_ends`, a run that is ending ends the look within a
// block's worth of bytes (Stop::RunEnding; never returned otherwise).
struct ReadablePart {
    enum class Stop { End, NotUtf8, Bound, RunEnding };
    std::size_t length = 0;
    Stop stop = Stop::End;
};
ReadablePart readable_utf8_part(std::string_view bytes, bool stop_when_run_ends = false);

// Where a document broke, as the readers say it ("line 3, column 7: ..."),
// for the byte at `offset` of `text` that is not valid in its encoding.
std::string not_valid_at(std::string_view text, std::size_t offset, std::string_view encoding);

// The head of a document's text whose log text (escapes and continuation
// marks included) is at most kLoggedDocumentPrefix bytes, cut before a
// character, an escape or a CR LF pair that would not fit whole.
std::string_view logged_prefix(std::string_view text);

enum class ByteOrder { Little, Big };

// UTF-16 code units in the given order to UTF-8; a trailing odd byte is
// dropped. With `lossy`, an unpaired surrogate becomes U+FFFD; otherwise it
// makes the result empty.
std::optional<std::string> utf16_to_utf8(std::string_view bytes, ByteOrder order, bool lossy);

// The text of a file read through a reader that detects its encoding from
// the byte-order mark: FF FE little-endian and FE FF big-endian UTF-16,
// EF BB BF UTF-8; without a mark, UTF-16 little-endian. Never fails.
std::string decode_by_byte_order_mark(std::string_view bytes);

// The same without replacing anything: the text decoded up to the first
// sequence that is not valid in the encoding the mark chose (an unpaired
// surrogate, a byte that is no UTF-8, a trailing odd byte), and whether one
// stopped it.
struct StrictDecoding {
    std::string text;
    bool stopped = false;
    const char* encoding = "UTF-16";
};
StrictDecoding decode_by_byte_order_mark_strictly(std::string_view bytes);

}  // namespace quon::textfile
