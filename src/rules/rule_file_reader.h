// Reads the documents the rule engine evaluates (package.xml, validation.xml)
// into wide text.
#pragma once

#include <cstddef>

#include "base/VXString.h"
#include "base/VXUString.h"

namespace quon::rules {

// No rule document comes near this size; a larger file is refused rather than
// held in memory several times over.
inline constexpr std::size_t kMaxRuleDocumentBytes = std::size_t{16} << 20;

// The text of the file at `path`: UTF-16 in the byte order of its mark (FF FE
// little-endian, FE FF big-endian, as the runner reads package.xml), any other
// file as narrow text. Throws VXException as VXModuleFile does for a missing,
// directory or unreadable path, and std::length_error for a file above
// kMaxRuleDocumentBytes.
VXUString ReadRuleDocument(const VXString& path);

}  // namespace quon::rules
