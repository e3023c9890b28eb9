/*
 * Checks bytes as UTF-8 one sequence at a time. The lead byte chooses how many continuation bytes
 * are needed, and the first continuation byte's bounds are narrowed for certain leads. Each
 * accepted code point is re-encoded through pathwalk::append_utf8. Invalid sequences and
 * characters XML forbids become one replacement each. Attribute escaping runs only on this cleaned
 * text.
 */
#include "platform/smbios_xml.h"

#include <cstdint>

#include "pathwalk/utf8_encode.h"
#include "pathwalk/xml_escape.h"

namespace quon::platform {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool AllowedInXml(std::uint32_t cp) {
    // Below 0x20 only tab, line feed and carriage return pass. Surrogates need no check here,
    // because the decoder never produces them.
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

}  // namespace

std::string xml_safe_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    while (i < n) {
        const std::uint8_t b = at(i);
        std::uint32_t cp = 0;
        std::size_t need = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            need = 2;
            // A lower bound of 0xA0 after 0xE0 rejects three-byte forms of values below 0x800.
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            need = 3;
            // 0x90 after 0xF0 rejects overlong four-byte forms, and 0x8F after 0xF4 stops at
            // U+10FFFF.
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        bool valid = true;
        for (; k <= need; ++k) {
            if (i + k >= n) {
                valid = false;
                break;
            }
            const std::uint8_t c = at(i + k);
            const std::uint8_t lo = k == 1 ? low : 0x80;
            const std::uint8_t hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!valid) {
            // The maximal subpart (lead byte and the continuation bytes that
            // fitted) becomes one replacement character.
            out += kReplacement;
            // k counts the lead byte and the accepted continuation bytes; the offending byte is
            // not consumed. For E0 41, i advances by 1, and 41 is then read as 'A'.
            i += k;
            continue;
        }
        if (AllowedInXml(cp)) {
            pathwalk::append_utf8(out, cp);
        } else {
            out += kReplacement;
        }
        // For C3 A9, cp = (0x03 << 6) | 0x29 = 0xE9, and two bytes are consumed.
        i += need + 1;
    }
    return out;
}

std::string escape_xml_attribute(std::string_view bytes) {
    return pathwalk::escape_xml_attribute(xml_safe_utf8(bytes));
}

}  // namespace quon::platform
