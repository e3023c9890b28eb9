/*
 * Turns message text into trace text by walking it one UTF-8 character at a time. Printable
 * characters are kept; controls, the two line separators and invalid bytes are escaped; each
 * non-empty line after a line feed gets the continuation prefix. Both public renderers share
 * `TraceText`, and its `whole` flag decides whether a tail that later bytes could change is held
 * back. `trace_text_cut` separately picks a cut length that splits no character.
 */
#include "base/trace_text.h"

#include <cstdio>

namespace quon::base {
namespace {

// The length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    // The bounds on the second byte reject overlong forms (E0 needs A0 or more, F0 needs 90 or
    // more), surrogates (ED allows at most 9F) and code points above U+10FFFF (F4 allows at most
    // 8F). Lead bytes 80–C1 and F5–FF give 0. For example, ED A0 80 gives 0.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence running past the end counts as invalid, so in whole mode each of its bytes is
    // escaped singly.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

void AppendHex(std::string& out, const char* form, unsigned value) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, form, value);
    out += escaped;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `whole`: nothing follows `message`; else the escaping stops where a byte
// after it could change it.
std::string TraceText(std::string_view message, bool whole) {
    std::string out;
    out.reserve(message.size());
    // Starts false so the first line gets no prefix.
    bool lineStart = false;  // at the start of a line after the first
    for (std::size_t i = 0; i < message.size();) {
        const std::size_t length = Utf8Length(message, i);
        const auto b0 = static_cast<unsigned char>(message[i]);
        if (b0 == '\n') {
            out += '\n';
            lineStart = true;
            ++i;
            continue;
        }
        // A character begun in the last three bytes may end after them.
        if (!whole &&
            ((length == 0 && i + 4 > message.size()) || (b0 == '\r' && i + 1 == message.size())))
            break;
        // The prefix is written only before a character that is not a line feed, so empty lines
        // stay bare.
        if (lineStart) out += kTraceContinuation;
        lineStart = false;
        if (length == 0) {
            // Only one byte is consumed, so E2 28 becomes "\x{e2}(".
            AppendHex(out, "\\x{%x}", b0);
            ++i;
            continue;
        }
        const auto b1 = length > 1 ? static_cast<unsigned char>(message[i + 1]) : 0;
        const auto b2 = length > 2 ? static_cast<unsigned char>(message[i + 2]) : 0;
        if (length == 2 && b0 == 0xC2 && b1 < 0xA0) {
            AppendHex(out, "\\u{%x}", b1);  // C1 controls, which terminals obey too
        } else if (length == 3 && b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) {
            // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028.
            AppendHex(out, "\\u{%x}", 0x2000u + b2 - 0x80u);
        } else if (length > 1 || (b0 >= 0x20 && b0 != 0x7F) || b0 == '\t') {
            out.append(message.substr(i, length));
        } else if (b0 == '\r' && i + 1 < message.size() && message[i + 1] == '\n') {
            out += '\r';
        } else if (b0 == '\r') {
            out += "\\r";
        } else {
            AppendHex(out, "\\u{%x}", b0);
        }
        i += length;
    }
    return out;
}

}  // namespace

std::string trace_message_text(std::string_view message) { return TraceText(message, true); }

std::string trace_text_of_beginning(std::string_view beginning) {
    return TraceText(beginning, false);
}

std::size_t trace_text_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // `text[cut]` is the first byte left out; the loop steps back at most three bytes while that
    // byte is a continuation byte. For example, with "abcd" followed by C3 A9 and limit 5,
    // `text[5]` is A9, so the cut becomes 4. If three steps still land on a continuation byte (not
    // valid UTF-8), `limit` is returned.
    std::size_t cut = limit;
    while (cut > 0 && limit - cut < 3 && IsContinuationByte(text[cut])) --cut;
    return IsContinuationByte(text[cut]) ? limit : cut;
}

}  // namespace quon::base
