// Text helpers of smbios_inv.xml: SMBIOS strings are outside input, so every
// value is made well-formed UTF-8 and escaped before it becomes an attribute.
#pragma once

#include <string>
#include <string_view>

namespace quon::platform {

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart;
// characters XML 1.0 does not allow (C0 controls other than tab, line feed and
// carriage return, U+FFFE, U+FFFF) become U+FFFD too.
std::string xml_safe_utf8(std::string_view bytes);

// xml_safe_utf8, then "&", "<", ">", double quote and apostrophe as entities
// and tab, line feed, carriage return as character references, so that an XML
// reader returns the value unchanged from a double-quoted attribute.
std::string escape_xml_attribute(std::string_view bytes);

}  // namespace quon::platform
