/*
 * Both public escapers run one private loop that copies the text byte by byte and swaps characters
 * for entities. The attribute form adds more characters to swap and lets the caller choose how a
 * tab is written.
 */
#include "pathwalk/xml_escape.h"

namespace quon::pathwalk {
namespace {

// The one escaper: `attribute` adds the quotes and the line breaks (and,
// with `tab`, the tab) to the three that element content needs.
std::string escape_xml(std::string_view text, bool attribute, XmlTab tab) {
    std::string out;
    out.reserve(text.size());
    // Each byte is handled alone, so multibyte UTF-8 passes unchanged: none of its bytes is in the
    // ASCII range that the cases match.
    for (const char c : text) {
        // These three cases continue straight to the next byte, so they never reach the attribute
        // switch below.
        switch (c) {
            case '&':
                out += "&amp;";
                continue;
            case '<':
                out += "&lt;";
                continue;
            case '>':
                out += "&gt;";
                continue;
            default:
                break;
        }
        // For element content, quotes, line breaks and tabs are copied as they are.
        if (!attribute) {
            out += c;
            continue;
        }
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\n':
                out += "&#xA;";
                break;
            case '\r':
                out += "&#xD;";
                break;
            case '\t':
                // With XmlTab::Keep, "a<TAB>b" stays as it is; with Escape it becomes "a&#x9;b".
                out += tab == XmlTab::Escape ? "&#x9;" : "\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// When `attribute` is false the tab choice is never read, so Keep here changes nothing.
std::string escape_xml_text(std::string_view text) { return escape_xml(text, false, XmlTab::Keep); }

std::string escape_xml_attribute(std::string_view text, XmlTab tab) {
    return escape_xml(text, true, tab);
}

}  // namespace quon::pathwalk
