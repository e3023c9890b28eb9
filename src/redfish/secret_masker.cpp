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

// How the text read so far stands for an escape.
enum class Escape {
    kDone,  // it holds one whole
    kBad,   // it holds none: its backslash stands for itself
    kMore,  // it holds the start of one
};

// The `count` hex digits at `at`.
Escape ReadHex(std::string_view text, std::size_t at, std::size_t count, std::uint32_t& value) {
    value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (at + k >= text.size()) return Escape::kMore;
        const int digit = HexValue(text[at + k]);
        if (digit < 0) return Escape::kBad;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return Escape::kDone;
}

// 1 to `most` hex digits at `at` closed by '}'; `read` counts them and the '}'.
Escape ReadBraced(std::string_view text, std::size_t at, std::size_t most, std::uint32_t& value,
                  std::size_t& read) {
    value = 0;
    for (std::size_t k = 0;; ++k) {
        if (at + k >= text.size()) return Escape::kMore;
        if (text[at + k] == '}') {
            read = k + 1;
            return k == 0 ? Escape::kBad : Escape::kDone;
        }
        const int digit = HexValue(text[at + k]);
        if (digit < 0 || k == most) return Escape::kBad;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
}

// How many times over JSON text may have been quoted in JSON and still show a
// secret: a quote then stands behind 63 backslashes.
constexpr int kDepths = 6;

// The longest escape: a surrogate pair, "\uD83D\uDE00".
constexpr std::size_t kLongestEscape = 12;

// One character of a text as a decoder reads it: `length` characters that
// stand for the `count` bytes.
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

// The escape that `text` begins with, its backslash included, as JSON writes
// one, or as the trace writes a control character ("\u{hex}") or a byte that
// is not UTF-8 ("\x{hex}").
Escape ReadEscape(std::string_view text, Token& token) {
    if (text.size() < 2) return Escape::kMore;
    token.length = 2;
    switch (text[1]) {
        case '"':
        case '/':
        case '\\':
            SetByte(token, static_cast<unsigned char>(text[1]));
            return Escape::kDone;
        case 'b':
            SetByte(token, '\b');
            return Escape::kDone;
        case 'f':
            SetByte(token, '\f');
            return Escape::kDone;
        case 'n':
            SetByte(token, '\n');
            return Escape::kDone;
        case 'r':
            SetByte(token, '\r');
            return Escape::kDone;
        case 't':
            SetByte(token, '\t');
            return Escape::kDone;
        case 'x': {
            if (text.size() < 3) return Escape::kMore;
            if (text[2] != '{') return Escape::kBad;
            std::uint32_t value = 0;
            std::size_t read = 0;
            const Escape braced = ReadBraced(text, 3, 2, value, read);
            if (braced != Escape::kDone) return braced;
            SetByte(token, static_cast<unsigned char>(value));
            token.length = 3 + read;
            return Escape::kDone;
        }
        case 'u': {
            if (text.size() < 3) return Escape::kMore;
            std::uint32_t cp = 0;
            if (text[2] == '{') {
                std::size_t read = 0;
                const Escape braced = ReadBraced(text, 3, 6, cp, read);
                if (braced != Escape::kDone) return braced;
                token.length = 3 + read;
                return SetCodePoint(token, cp) ? Escape::kDone : Escape::kBad;
            }
            Escape hex = ReadHex(text, 2, 4, cp);
            if (hex != Escape::kDone) return hex;
            token.length = 6;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // The second half of a surrogate pair follows.
                if (text.size() > 6 && text[6] != '\\') return Escape::kBad;
                if (text.size() > 7 && text[7] != 'u') return Escape::kBad;
                std::uint32_t low = 0;
                hex = ReadHex(text, 8, 4, low);
                if (hex != Escape::kDone) return hex;
                if (low < 0xDC00 || low > 0xDFFF) return Escape::kBad;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                token.length = 12;
            }
            return SetCodePoint(token, cp) ? Escape::kDone : Escape::kBad;
        }
        default:
            return Escape::kBad;
    }
}

// How much settled text is written out at once.
constexpr std::size_t kWriteStep = 256;

struct Stretch {
    std::size_t begin, end;
};

}  // namespace

// The text read seven ways at once, each with its own state of the one
// automaton: as it is (level 0), and decoded as JSON once, twice and up to
// kDepths times, each level decoding in full what the level before it
// decoded. Every decoded byte keeps the stretch of the text it stands for.
class SecretMasker::Pass {
  public:
    Pass(const SecretMasker& masker, std::string_view text, std::string_view mask)
        : masker_(masker), text_(text), mask_(mask) {
        while (ring_ < masker.longest_secret_) ring_ <<= 1;
        levels_[0].begins.assign(ring_, 0);
        masks_hold_a_secret_ = MasksHoldASecret();
    }

    std::string Run(std::size_t limit, bool* needed_the_end) {
        out_.reserve(std::min(text_.size(), limit) + mask_.size());
        bool idle = true;
        for (std::size_t i = 0; i < text_.size() && out_.size() < limit; ++i) {
            const auto byte = static_cast<unsigned char>(text_[i]);
            if (idle && !masker_.starts_[byte] && byte != '\\') {
                // Read every way, this character begins no secret and
                // continues none: nothing found later reaches back to it.
                if (i + 1 >= copied_ + kWriteStep) Write(i + 1);
                continue;
            }
            Emit(0, byte, i, i + 1);
            idle = Idle();
            // Written out now and then, which is often enough for the cut.
            if (i + 1 >= copied_ + kWriteStep) {
                const std::size_t settled = Settled(i + 1);
                if (settled >= copied_ + kWriteStep) Write(settled);
            }
        }
        if (out_.size() < limit) {
            // An escape the text ends in is none.
            for (int level = 1; level < active_; ++level) Decode(level, true);
            Write(text_.size());
            if (needed_the_end != nullptr) *needed_the_end = true;
        }
        if (looked_past_the_end_ && needed_the_end != nullptr) *needed_the_end = true;
        if (out_.size() > limit) out_.resize(limit);
        return std::move(out_);
    }

  private:
    struct Level {
        // The characters of an escape begun in what the level before decoded,
        // from `head` on, each with the stretch of the text it stands for.
        // Twice as long as an escape, so that they move back to the front
        // at most once for every escape's length of characters.
        std::array<char, 2 * kLongestEscape> pending{};
        std::array<std::size_t, 2 * kLongestEscape> pending_begin{}, pending_end{};
        std::size_t head = 0, count = 0;
        std::uint32_t state = 0;
        std::size_t decoded = 0;
        // Where in the text each of the last bytes decoded begins.
        std::vector<std::size_t> begins;
    };

    // A byte decoded at `level`, standing for the text from `begin` to `end`.
    void Emit(int level, unsigned char byte, std::size_t begin, std::size_t end) {
        Level& l = levels_[level];
        if (level + 1 == active_ && level < kDepths && byte == '\\') {
            // The next level has read what this one decoded, byte for byte,
            // until now.
            Level& next = levels_[level + 1];
            next.state = l.state;
            next.decoded = l.decoded;
            next.begins = l.begins;
            ++active_;
        }
        l.begins[l.decoded & (ring_ - 1)] = begin;
        ++l.decoded;
        l.state = l.state == 0 && !masker_.starts_[byte] ? 0 : masker_.Next(l.state, byte);
        if (const std::uint32_t length = masker_.nodes_[l.state].longest)
            Add(l.begins[(l.decoded - length) & (ring_ - 1)], end);
        if (level + 1 < active_) Push(level + 1, byte, begin, end);
    }

    // A byte for `level` to decode.
    void Push(int level, unsigned char byte, std::size_t begin, std::size_t end) {
        Level& l = levels_[level];
        if (l.count == 0 && byte != '\\') {
            Emit(level, byte, begin, end);
            return;
        }
        if (l.head + l.count == l.pending.size()) {
            std::copy_n(l.pending.begin() + l.head, l.count, l.pending.begin());
            std::copy_n(l.pending_begin.begin() + l.head, l.count, l.pending_begin.begin());
            std::copy_n(l.pending_end.begin() + l.head, l.count, l.pending_end.begin());
            l.head = 0;
        }
        const std::size_t at = l.head + l.count;
        l.pending[at] = static_cast<char>(byte);
        l.pending_begin[at] = begin;
        l.pending_end[at] = end;
        ++l.count;
        Decode(level, false);
    }

    // Decodes what `level` holds, as far as it can tell what it stands for
    // (`at_end`: all of it, as nothing follows).
    void Decode(int level, bool at_end) {
        Level& l = levels_[level];
        while (l.count > 0) {
            const char first = l.pending[l.head];
            Token token;
            const Escape read =
                first == '\\'
                    ? ReadEscape(std::string_view(l.pending.data() + l.head, l.count), token)
                    : Escape::kBad;
            if (read == Escape::kMore && !at_end) return;
            const std::size_t length = read == Escape::kDone ? token.length : 1;
            const std::size_t begin = l.pending_begin[l.head];
            const std::size_t end = l.pending_end[l.head + length - 1];
            l.head += length;
            l.count -= length;
            if (l.count == 0) l.head = 0;
            if (read != Escape::kDone) {
                // The backslash, or a character after it, stands for itself.
                Emit(level, static_cast<unsigned char>(first), begin, end);
                continue;
            }
            for (int k = 0; k < token.count; ++k) Emit(level, token.bytes[k], begin, end);
        }
    }

    bool Idle() const {
        return std::all_of(levels_.begin(), levels_.begin() + active_,
                           [](const Level& l) { return l.count == 0 && l.state == 0; });
    }

    // Where the earliest secret found from now on can begin, once the text
    // before `read` has been read.
    std::size_t Settled(std::size_t read) const {
        std::size_t settled = read;
        for (int level = 0; level < active_; ++level) {
            const Level& l = levels_[level];
            if (l.count > 0) settled = std::min(settled, l.pending_begin[l.head]);
            // The bytes that may begin a secret with the next ones.
            if (const std::uint32_t depth = masker_.nodes_[l.state].depth)
                settled = std::min(settled, l.begins[(l.decoded - depth) & (ring_ - 1)]);
        }
        return settled;
    }

    // Whether copies of the mask in a row hold a secret as they are (which
    // they cannot do in any other form: they hold no backslash).
    bool MasksHoldASecret() const {
        if (mask_.empty()) return false;
        std::uint32_t state = 0;
        for (std::size_t copy = 0; copy < masker_.longest_secret_ / mask_.size() + 2; ++copy) {
            for (const char c : mask_) {
                state = masker_.Next(state, static_cast<unsigned char>(c));
                if (masker_.nodes_[state].longest != 0) return true;
            }
        }
        return false;
    }

    // Whether the text from `begin` to `end` lies within copies of the mask
    // in a row that the text holds.
    bool WithinMasks(std::size_t begin, std::size_t end) {
        const std::size_t size = mask_.size();
        if (size == 0) return false;
        std::size_t at = begin >= size ? begin - size + 1 : 0;
        while (at <= begin && !IsMask(at)) ++at;
        if (at > begin) return false;
        for (at += size; at < end; at += size) {
            if (!IsMask(at)) return false;
        }
        return true;
    }

    // Whether a copy of the mask stands at `at`; one that the text's end cuts
    // short may stand in a longer text.
    bool IsMask(std::size_t at) {
        if (at + mask_.size() > text_.size()) {
            looked_past_the_end_ = true;
            return false;
        }
        return text_[at] == mask_[0] && text_.compare(at, mask_.size(), mask_) == 0;
    }

    void Add(std::size_t begin, std::size_t end) {
        if (masks_hold_a_secret_ && WithinMasks(begin, end)) return;
        // Found in the order their last bytes were decoded, which an escape
        // still being read holds back: kept in order, overlapping ones as one.
        std::size_t after = found_.size();
        while (after > 0 && found_[after - 1].begin >= end) --after;
        std::size_t first = after;
        while (first > 0 && found_[first - 1].end > begin) {
            --first;
            begin = std::min(begin, found_[first].begin);
            end = std::max(end, found_[first].end);
        }
        if (first == after) {
            found_.insert(found_.begin() + static_cast<std::ptrdiff_t>(after), {begin, end});
            return;
        }
        found_[first] = {begin, end};
        found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(first + 1),
                     found_.begin() + static_cast<std::ptrdiff_t>(after));
    }

    // Writes out the text before `settled`, which no later find can reach.
    void Write(std::size_t settled) {
        while (!found_.empty() && found_.front().end <= settled) {
            out_.append(text_.substr(copied_, found_.front().begin - copied_));
            out_.append(mask_);
            copied_ = found_.front().end;
            found_.pop_front();
        }
        const std::size_t plain =
            found_.empty() ? settled : std::min(settled, found_.front().begin);
        if (plain > copied_) {
            out_.append(text_.substr(copied_, plain - copied_));
            copied_ = plain;
        }
    }

    const SecretMasker& masker_;
    std::string_view text_, mask_;
    // The size of each level's `begins`: a power of two, no shorter than a
    // secret.
    std::size_t ring_ = 1;
    std::array<Level, kDepths + 1> levels_;
    // The levels in use: until a level decodes a backslash, the levels after
    // it would read what it reads and find what it finds.
    int active_ = 1;
    // Found stretches not yet written, in order, none overlapping another.
    std::deque<Stretch> found_;
    std::string out_;
    std::size_t copied_ = 0;  // the text before this is in `out_`
    bool masks_hold_a_secret_ = false;
    // Whether a find's mask test read to the text's end.
    bool looked_past_the_end_ = false;
};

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

std::string SecretMasker::Decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Token token;
        if (text[i] == '\\' && ReadEscape(text.substr(i), token) == Escape::kDone) {
            out.append(reinterpret_cast<const char*>(token.bytes),
                       static_cast<std::size_t>(token.count));
            i += token.length;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string SecretMasker::Mask(std::string_view text, std::string_view mask, std::size_t limit,
                               bool* needed_the_end) const {
    if (needed_the_end != nullptr) *needed_the_end = longest_secret_ == 0 && text.size() < limit;
    if (longest_secret_ == 0) return std::string(text.substr(0, limit));
    return Pass(*this, text, mask).Run(limit, needed_the_end);
}
