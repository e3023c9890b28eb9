// Escaping text for the XML documents the program writes, on either side of
// the program: element content and double-quoted attribute values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quon::pathwalk {

// Element content: "&", "<" and ">" as their entities; everything else as
// it is.
std::string escape_xml_text(std::string_view text);

// Whether escape_xml_attribute turns a tab into "&#x9;" or leaves it.
enum class XmlTab : std::uint8_t { Escape, Keep };

// A quoted attribute value: & < > " ' as their entities, line feed and
// carriage return as "&#xA;" and "&#xD;" (and a tab as "&#x9;" unless
// `tab` keeps it), so that a parser returns the value unchanged.
std::string escape_xml_attribute(std::string_view text, XmlTab tab = XmlTab::Escape);

}  // namespace quon::pathwalk
