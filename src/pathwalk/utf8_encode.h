// Writing one Unicode code point as UTF-8, for the readers that turn other
// encodings (UTF-16 documents, SMBIOS strings) into the program's text.
#pragma once

#include <cstdint>
#include <string>

namespace quon::pathwalk {

// Appends `code_point` (at most U+10FFFF; the caller has checked it) to `out`
// in one to four bytes.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace quon::pathwalk
