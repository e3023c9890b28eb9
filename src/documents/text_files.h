// Internal to the document readers: whole-file reads and the text decodings
// the documents use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quon::textfile {

// No package document comes near this size. Larger ones are refused before
// they are read, so a corrupt or hostile file cannot take the memory of the
// several copies that decoding and parsing make.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

// The most of a document's text that one log line carries.
inline constexpr std::size_t kLoggedDocumentPrefix = std::size_t{1} << 20;

// Reads the whole file (never creating it). Fails with the system's error,
// and with std::errc::file_too_large for a file above kMaxDocumentBytes.
// With `keep_partial`, a read error after the open keeps what was read.
std::optional<std::string> read_all(const std::string& path, std::error_code& error,
                                    bool keep_partial = false);

// At most kLoggedDocumentPrefix bytes of a document's text, cut before a
// UTF-8 sequence that would not fit whole.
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

}  // namespace quon::textfile
