// Loading the package descriptor package.xml (UTF-16 with byte-order mark)
// into a SoftwareComponent. Both entry points refresh the branding record
// first (get_sebrand_details), which may rewrite the maker's names in the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "documents/load_result.h"
#include "documents/package_update_elements.h"

namespace quon {

// Reads the descriptor file at `path` (never creating it). Fails with the
// system's error when the file cannot be opened or read, and with
// std::errc::illegal_byte_sequence when it is shorter than its two-byte mark
// or its UTF-16 does not decode; nothing is logged and nothing is refreshed then.
// Fails as broken when the document breaks or ends before its root element
// is complete.
LoadResult<SoftwareComponent> load_package_xml(const std::string& path);

// Parses a descriptor text the caller already holds (read from the archive,
// as the run's first step: a run that is ending gives the reading up). Never
// fails; `broken_at`, when given, receives where the document broke before
// its root element ended, or empty, and `kind` what it then is.
SoftwareComponent update_brand_details(const std::string& text, std::string* broken_at = nullptr,
                                       BreakKind* kind = nullptr);

// Decodes package.xml's bytes: the first two bytes are the byte-order mark
// (FE FF big-endian, anything else little-endian) and never part of the text;
// a trailing odd byte is dropped. Empty when fewer than two bytes are given, a
// surrogate is unpaired, or the bytes are no UTF-16 at all: without a UTF-16
// mark and without a single NUL byte (XML's markup is ASCII, whose every
// UTF-16 unit holds one; UTF-8 or ASCII text holds none).
std::optional<std::string> decode_package_xml_bytes(std::string_view bytes);

// True when package.xml's bytes begin with no byte-order mark, so that decoding
// takes a character of the document itself for one (white space aside, whose
// loss changes nothing).
bool package_xml_lost_a_character_to_the_mark(std::string_view bytes);

}  // namespace quon
