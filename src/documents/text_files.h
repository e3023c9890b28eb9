// Internal to the document readers: whole-file reads and the text decodings
// the documents use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quon::textfile {

// Reads the whole file (never creating it). Fails with the system's error.
// With `keep_partial`, a read error after the open keeps what was read.
std::optional<std::string> read_all(const std::string& path, std::error_code& error,
                                    bool keep_partial = false);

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
