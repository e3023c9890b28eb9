#include "redfish/secret_masker.h"

#include <algorithm>
#include <deque>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The `count` hex digits at `at`; false when any is missing.
bool ReadHex(std::string_view text, std::size_t at, std::size_t count, std::uint32_t& value) {
    if (at > text.size() || text.size() - at < count) return false;
    value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const int digit = HexValue(text[at + k]);
        if (digit < 0) return false;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
}

// 1 to `most` hex digits at `at` closed by '}'; the characters read, or 0.
std::size_t ReadBraced(std::string_view text, std::size_t at, std::size_t most,
                       std::uint32_t& value) {
    value = 0;
    std::size_t k = 0;
    for (; at + k < text.size() && k <= most; ++k) {
        if (text[at + k] == '}') return k == 0 ? 0 : k + 1;
        const int digit = HexValue(text[at + k]);
        if (digit < 0 || k == most) return 0;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return 0;
}

// The most backslashes read as one before an escape: JSON quoted in JSON six
// times over.
constexpr std::size_t kLongestRun = 63;

// How far past its first character a token is read, at most.
constexpr std::size_t kLookahead = 2 * kLongestRun + 16;

// One character of the text as a decoder reads it: `length` characters of
// the text that stand for the `count` bytes.
struct Token {
    std::size_t length = 1;
    unsigned char bytes[4] = {};
    int count = 0;
};

// The UTF-8 bytes of a code point; false for a surrogate or one past U+10FFFF.
bool SetCodePoint(Token& token, std::uint32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    if (cp < 0x80) {
        token.bytes[0] = static_cast<unsigned char>(cp);
        token.count = 1;
    } else if (cp < 0x800) {
        token.bytes[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        token.bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        token.count = 2;
    } else if (cp < 0x10000) {
        token.bytes[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        token.bytes[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        token.bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        token.count = 3;
    } else {
        token.bytes[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
        token.bytes[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
        token.bytes[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        token.bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        token.count = 4;
    }
    return true;
}

void SetByte(Token& token, unsigned char byte) {
    token.bytes[0] = byte;
    token.count = 1;
}

// The escape whose letter stands at `at` (after its backslash); `token.length`
// counts from the letter. `collapse`: a backslash before the second half of a
// surrogate pair may be a run of them.
bool ReadEscape(std::string_view text, std::size_t at, bool collapse, Token& token) {
    token.length = 1;
    switch (text[at]) {
        case '"':
        case '/':
        case '\\':
            SetByte(token, static_cast<unsigned char>(text[at]));
            return true;
        case 'b':
            SetByte(token, '\b');
            return true;
        case 'f':
            SetByte(token, '\f');
            return true;
        case 'n':
            SetByte(token, '\n');
            return true;
        case 'r':
            SetByte(token, '\r');
            return true;
        case 't':
            SetByte(token, '\t');
            return true;
        case 'x': {
            // The trace's form of a byte that is not UTF-8: \x{hex}.
            std::uint32_t value = 0;
            if (at + 1 >= text.size() || text[at + 1] != '{') return false;
            const std::size_t read = ReadBraced(text, at + 2, 2, value);
            if (read == 0) return false;
            SetByte(token, static_cast<unsigned char>(value));
            token.length = 2 + read;
            return true;
        }
        case 'u': {
            std::uint32_t cp = 0;
            if (at + 1 < text.size() && text[at + 1] == '{') {
                // The trace's form of a control character: \u{hex}.
                const std::size_t read = ReadBraced(text, at + 2, 6, cp);
                token.length = 2 + read;
                return read != 0 && SetCodePoint(token, cp);
            }
            if (!ReadHex(text, at + 1, 4, cp)) return false;
            token.length = 5;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                std::size_t p = at + 5;
                std::size_t run = 0;
                while (p < text.size() && text[p] == '\\' &&
                       (collapse ? run < kLongestRun : run == 0)) {
                    ++p;
                    ++run;
                }
                std::uint32_t low = 0;
                if (run == 0 || p >= text.size() || text[p] != 'u' ||
                    !ReadHex(text, p + 1, 4, low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                token.length = p + 5 - at;
            }
            return SetCodePoint(token, cp);
        }
        default:
            return false;
    }
}

// The token that begins at `i`. A JSON decoder (`collapse` false) reads a
// backslash as JSON does; the other takes a run of backslashes before an
// escape as one, which is how an escape reads once JSON text was quoted in
// JSON again (and again), and a run before anything else as one backslash.
// `run_end` keeps, between calls, where the last run of backslashes ended.
Token ReadToken(std::string_view text, std::size_t i, bool collapse, std::size_t& run_end) {
    Token token;
    SetByte(token, static_cast<unsigned char>(text[i]));
    if (text[i] != '\\') return token;
    std::size_t at = i + 1;
    if (collapse) {
        if (run_end <= i) {
            run_end = i;
            while (run_end < text.size() && text[run_end] == '\\') ++run_end;
        }
        // Deeper than any quoting: read the run's start one by one.
        if (run_end - i > kLongestRun) return token;
        at = run_end;
    }
    token.length = at - i;
    Token escaped;
    if (at < text.size() && ReadEscape(text, at, collapse, escaped)) {
        escaped.length += at - i;
        return escaped;
    }
    return token;
}

// How much settled text is written out at once.
constexpr std::size_t kWriteStep = 256;

struct Stretch {
    std::size_t begin, end;
};

}  // namespace

SecretMasker::SecretMasker(const std::vector<std::string>& secrets) {
    nodes_.emplace_back();
    starts_.fill(false);
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        starts_[static_cast<unsigned char>(secret[0])] = true;
        std::uint32_t state = 0;
        for (const char c : secret) {
            const auto byte = static_cast<unsigned char>(c);
            std::uint32_t child = Child(state, byte);
            if (child == 0) {
                child = static_cast<std::uint32_t>(nodes_.size());
                nodes_[state].children.emplace_back(byte, child);
                Node node;
                node.depth = nodes_[state].depth + 1;
                nodes_.push_back(std::move(node));
            }
            state = child;
        }
        nodes_[state].longest = nodes_[state].depth;
        longest_secret_ = std::max(longest_secret_, secret.size());
    }
    // Breadth first, so that a state's failure link, which is shallower, is
    // complete before the state's own.
    std::vector<std::uint32_t> queue;
    queue.reserve(nodes_.size());
    for (const auto& [byte, child] : nodes_[0].children) queue.push_back(child);
    for (std::size_t k = 0; k < queue.size(); ++k) {
        const std::uint32_t state = queue[k];
        if (nodes_[state].longest == 0) nodes_[state].longest = nodes_[nodes_[state].fail].longest;
        for (const auto& [byte, child] : nodes_[state].children) {
            nodes_[child].fail = state == 0 ? 0 : Next(nodes_[state].fail, byte);
            queue.push_back(child);
        }
    }
}

std::uint32_t SecretMasker::Child(std::uint32_t state, unsigned char byte) const {
    for (const auto& [b, child] : nodes_[state].children) {
        if (b == byte) return child;
    }
    return 0;
}

std::uint32_t SecretMasker::Next(std::uint32_t state, unsigned char byte) const {
    for (;;) {
        if (const std::uint32_t child = Child(state, byte)) return child;
        if (state == 0) return 0;
        state = nodes_[state].fail;
    }
}

std::string SecretMasker::Mask(std::string_view text, std::string_view mask, std::size_t limit,
                               bool* needed_the_end) const {
    if (needed_the_end != nullptr) *needed_the_end = longest_secret_ == 0 && text.size() < limit;
    if (longest_secret_ == 0) return std::string(text.substr(0, limit));
    const std::size_t window = longest_secret_;
    // The ring of `begins` below, a power of two that holds `window` entries.
    std::size_t ring = 1;
    while (ring < window) ring <<= 1;

    // The text read three ways at once: as it is, and through each decoder,
    // each with its own state of the one automaton.
    struct Decoder {
        bool collapse = false;
        std::uint32_t state = 0;
        std::size_t next = 0;  // where the next token begins
        std::size_t token_begin = 0, token_end = 0;
        Token token;
        std::size_t decoded = 0;
        std::size_t run_end = 0;
        // Where the token of each of the last `window` decoded bytes began.
        std::vector<std::size_t> begins;
    };
    Decoder decoders[2];
    decoders[1].collapse = true;
    for (Decoder& decoder : decoders) decoder.begins.assign(ring, 0);

    // Found stretches not yet written, in order, none overlapping another.
    std::deque<Stretch> found;
    std::string out;
    out.reserve(std::min(text.size(), limit) + mask.size());
    std::size_t copied = 0;  // the text before this is in `out`
    const auto add = [&](std::size_t begin, std::size_t end) {
        // Every stretch found ends here, so it can only swallow later ones.
        while (!found.empty() && found.back().end > begin) {
            begin = std::min(begin, found.back().begin);
            found.pop_back();
        }
        found.push_back({begin, end});
    };
    // Writes out the text before `settled`, which no later find can reach.
    const auto write = [&](std::size_t settled) {
        while (!found.empty() && found.front().end <= settled) {
            out.append(text.substr(copied, found.front().begin - copied));
            out.append(mask);
            copied = found.front().end;
            found.pop_front();
        }
        const std::size_t plain = found.empty() ? settled : std::min(settled, found.front().begin);
        if (plain > copied) {
            out.append(text.substr(copied, plain - copied));
            copied = plain;
        }
    };

    // A token read from here on may read otherwise where the text goes on:
    // nothing is written out before the end then.
    const std::size_t sure = text.size() > kLookahead ? text.size() - kLookahead : 0;
    std::uint32_t raw = 0;
    for (std::size_t i = 0; i < text.size() && out.size() < limit; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (raw == 0 && !starts_[byte] && byte != '\\' && decoders[0].state == 0 &&
            decoders[1].state == 0 && decoders[0].next == i && decoders[1].next == i) {
            // Read every way, this character begins no secret and continues
            // none: nothing found later reaches back to it.
            for (Decoder& d : decoders) d.token_end = d.next = i + 1;
            if (i + 1 >= copied + kWriteStep && i < sure) write(i + 1);
            continue;
        }
        raw = Next(raw, byte);
        if (const std::uint32_t length = nodes_[raw].longest) add(i + 1 - length, i + 1);
        // A secret found later ends after `i` and is no longer than `window`.
        std::size_t settled = i + 2 > window ? i + 2 - window : 0;
        for (Decoder& d : decoders) {
            if (i == d.next) {
                d.token = ReadToken(text, i, d.collapse, d.run_end);
                d.token_begin = i;
                d.token_end = d.next = i + d.token.length;
            }
            if (i + 1 == d.token_end) {
                for (int k = 0; k < d.token.count; ++k) {
                    d.begins[d.decoded & (ring - 1)] = d.token_begin;
                    ++d.decoded;
                    d.state = Next(d.state, d.token.bytes[k]);
                    if (const std::uint32_t length = nodes_[d.state].longest)
                        add(d.begins[(d.decoded - length) & (ring - 1)], i + 1);
                }
            }
            // A later find ends in a byte not decoded yet.
            std::size_t earliest = 0;
            if (window == 1)
                earliest = i + 1 < d.token_end ? d.token_begin : d.next;
            else if (d.decoded + 1 >= window)
                earliest = d.begins[(d.decoded + 1 - window) & (ring - 1)];
            settled = std::min(settled, earliest);
        }
        // Written out now and then, which is often enough for the cut.
        if (settled >= copied + kWriteStep && i < sure) write(settled);
    }
    if (out.size() < limit) {
        write(text.size());
        if (needed_the_end != nullptr) *needed_the_end = true;
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}
