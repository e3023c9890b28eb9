/*
 * Moves text between byte forms and 16-bit units: UTF-8 comes in through DecodeUtf8 and goes out
 * through ToUTF8, which reads the units via ToWString. Texts of type const char* are taken as
 * UTF-8 by the operators, and wchar_t texts are cut to 16 bits by NarrowedWide. Trim works on the
 * UTF-8 bytes and decodes its result again, and the numeric parsers read the UTF-8 form through a
 * string stream.
 */
#include "base/ZRMString.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

// Lenient UTF-8 decoding: continuation bytes are taken as lead bytes, overlong
// forms decode as they are, and decoding stops at a byte above 0xF7 or at a
// sequence cut by the end of the text.
void DecodeUtf8(const char* text, std::u16string& out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // The input must be NUL-terminated; decoding stops at its first zero byte.
    const std::size_t length = std::strlen(text);
    std::size_t offset = 0;
    while (offset < length) {
        const unsigned lead = bytes[offset];
        if (lead < 0x80) {
            out.push_back(static_cast<char16_t>(lead));
            offset += 1;
        } else if (lead <= 0xDF) {
            // Units decoded before a cut sequence are kept; only the rest of the text is dropped.
            if (offset + 2 > length) return;
            const unsigned second = bytes[offset + 1];
            // Example: bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
            out.push_back(static_cast<char16_t>(((lead & 0x1Fu) << 6) | (second & 0x3Fu)));
            offset += 2;
        } else if (lead <= 0xEF) {
            if (offset + 3 > length) return;
            const unsigned second = bytes[offset + 1];
            const unsigned third = bytes[offset + 2];
            out.push_back(static_cast<char16_t>(((lead & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) |
                                                (third & 0x3Fu)));
            offset += 3;
        } else if (lead <= 0xF7) {
            if (offset + 4 > length) return;
            const unsigned second = bytes[offset + 1];
            const unsigned third = bytes[offset + 2];
            const unsigned fourth = bytes[offset + 3];
            // Example: F0 9F 98 80 gives plane 1, high = 0xD800 | 0x3C | 0x01 = 0xD83D and low =
            // 0xDC00 | 0x200 | 0x00 = 0xDE00.
            const unsigned plane = ((lead & 0x07u) << 2) | ((second & 0x3Fu) >> 4);
            // An overlong form gives plane 0; unsigned arithmetic keeps the
            // wrapped value, cut to 16 bits like the unit itself.
            const unsigned high =
                (0xD800u | ((plane - 1u) << 6) | ((second & 0x0Fu) << 2) | ((third & 0x3Fu) >> 4)) &
                0xFFFFu;
            const unsigned low = 0xDC00u | ((third & 0x0Fu) << 6) | (fourth & 0x3Fu);
            out.push_back(static_cast<char16_t>(high));
            out.push_back(static_cast<char16_t>(low));
            offset += 4;
        } else {
            return;
        }
    }
}

ZRMString DecodedUtf8(const char* text) { return ZRMString(text, ZRMStringEncoding::UTF8); }

// Units of a wide text, each cut to 16 bits.
std::u16string NarrowedWide(const wchar_t* text) {
    std::u16string units;
    if (text == nullptr) return units;
    for (; *text != L'\0'; ++text) {
        units.push_back(static_cast<char16_t>(static_cast<std::uint32_t>(*text) & 0xFFFFu));
    }
    return units;
}

template <typename Value>
int AppendFormatted(ZRMString& target, const char* format, Value value) {
    // 32 bytes hold any 64-bit decimal value: at most 20 digits, a sign and the NUL.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    target += buffer;
    return 0;
}

}  // namespace

ZRMString::ZRMString() = default;

ZRMString::ZRMString(const std::u16string& units) : std::u16string(units) {}

// Because the length comes from c_str, a copy ends at the first NUL unit, while a move or an
// assignment keeps every unit.
ZRMString::ZRMString(const ZRMString& other)
    : std::u16string(other.data(), std::char_traits<char16_t>::length(other.c_str())) {}

ZRMString::ZRMString(ZRMString&& other) noexcept : std::u16string(std::move(other)) {}

ZRMString::ZRMString(const char* text, ZRMStringEncoding encoding) {
    if (text == nullptr) return;
    if (encoding == ZRMStringEncoding::Narrow) {
        const std::size_t length = std::strlen(text);
        if (length > 7) reserve(length);
        for (std::size_t i = 0; i < length; ++i) {
            // Sign extension: bytes 0x80..0xFF become 0xFF80..0xFFFF.
            const auto extended = static_cast<std::int16_t>(static_cast<signed char>(text[i]));
            push_back(static_cast<char16_t>(extended));
        }
    } else if (encoding == ZRMStringEncoding::UTF8) {
        DecodeUtf8(text, *this);
    }
}

ZRMString::ZRMString(const wchar_t* text) : std::u16string(NarrowedWide(text)) {}

ZRMString::~ZRMString() = default;

ZRMString& ZRMString::operator=(const ZRMString& other) {
    std::u16string::operator=(other);
    return *this;
}

ZRMString& ZRMString::operator=(ZRMString&& other) noexcept {
    std::u16string::operator=(std::move(other));
    return *this;
}

std::wstring ZRMString::ToWString() const {
    std::wstring wide;
    wide.reserve(size());
    for (char16_t unit : *this) wide.push_back(static_cast<wchar_t>(unit));
    return wide;
}

std::string ZRMString::ToUTF8() const {
    const std::wstring wide = ToWString();
    std::string out;
    out.reserve(wide.size() * 2);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // Each unit is zero-extended by ToWString, so `unit` never exceeds 0xFFFF.
        const std::uint32_t unit = static_cast<std::uint32_t>(wide[i]);
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() &&
                   static_cast<std::uint32_t>(wide[i + 1]) >= 0xDC00 &&
                   static_cast<std::uint32_t>(wide[i + 1]) <= 0xDFFF) {
            const std::uint32_t low = static_cast<std::uint32_t>(wide[i + 1]);
            const std::uint32_t cp = 0x10000 + ((unit & 0x3FF) << 10) + (low & 0x3FF);
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            ++i;
        } else {
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    // Returns the memory left over from reserving two bytes per unit.
    out.shrink_to_fit();
    return out;
}

bool ZRMString::ContainsAnyOf(const ZRMString& set, std::uint32_t start) const {
    // An empty set, or a start at or past the end, answers false without searching.
    if (set.empty() || start >= size()) return false;
    return find_first_of(set, start) != npos;
}

ZRMString ZRMString::SubString(size_type pos, size_type count) const {
    // An empty string gives an empty result for any pos, before the range check; on a non-empty
    // string, pos equal to the length also gives an empty result.
    if (empty()) return ZRMString();
    if (pos > size()) throw std::out_of_range("ZRMString::SubString: position beyond the text");
    return ZRMString(std::u16string(substr(pos, count)));
}

int ZRMString::CopyToBuffer(char* buffer, std::size_t& size) const {
    // In both refusals `size` is left unchanged.
    if (buffer == nullptr || size == 0) return 1;
    const std::string utf8 = ToUTF8();
    // A buffer too short for the text and its NUL receives nothing.
    if (utf8.size() + 1 > size) return 1;
    std::memcpy(buffer, utf8.c_str(), utf8.size() + 1);
    size = utf8.size();
    return 0;
}

std::uint32_t ZRMString::ToUInt(std::ios_base& (*base)(std::ios_base&)) const {
    std::istringstream stream(ToUTF8());
    // `base` is a stream manipulator such as std::hex; null leaves the stream's decimal default.
    if (base != nullptr) stream >> base;
    std::uint32_t value = 0;
    stream >> value;
    // Text the stream cannot read as a number gives 0; anything after the digits is ignored
    // because only the failure flag is checked.
    return stream.fail() ? 0 : value;
}

double ZRMString::ToDouble() const {
    std::istringstream stream(ToUTF8());
    double value = 0;
    stream >> value;
    // As in ToUInt, an unreadable text gives 0 and trailing text is ignored.
    return stream.fail() ? 0 : value;
}

bool ZRMString::ContainsSpecialCharacters() const {
    static const char16_t kSpecial[] = u"~`!@#$%^&*()_+{}:\"<>?/.,';[]=-|\\";
    return ContainsAnyOf(ZRMString(std::u16string(kSpecial)), 0);
}

ZRMString ZRMString::Trim(const ZRMString& set) const {
    // Both the text and the set are compared as UTF-8 bytes, so each byte of a multi-byte
    // character in the set is removed on its own at either end.
    const std::string text = ToUTF8();
    const std::string characters = set.ToUTF8();
    const std::size_t first = text.find_first_not_of(characters);
    // A text made only of set characters, or an empty one, trims to an empty string.
    if (first == std::string::npos) return ZRMString();
    const std::size_t last = text.find_last_not_of(characters);
    return DecodedUtf8(text.substr(first, last - first + 1).c_str());
}

bool ZRMString::IsValidFileName() const {
    if (empty()) return false;
    // An empty name is invalid, and so is any name holding one of the listed separators or
    // wildcard characters.
    return find_first_of(u"\\/:?%*<\">|") == npos;
}

ZRMString& ZRMString::operator+=(const char* utf8) {
    append(DecodedUtf8(utf8));
    return *this;
}

// Example: Append(-42) appends the units of "-42".
int ZRMString::Append(std::int32_t value) { return AppendFormatted(*this, "%" PRId32, value); }
int ZRMString::Append(std::uint32_t value) { return AppendFormatted(*this, "%" PRIu32, value); }
int ZRMString::Append(std::int64_t value) { return AppendFormatted(*this, "%" PRId64, value); }
int ZRMString::Append(std::uint64_t value) { return AppendFormatted(*this, "%" PRIu64, value); }

bool ZRMString::Split(const ZRMString& delimiters, std::vector<ZRMString>& list) const {
    if (delimiters.empty()) return false;
    // Leading delimiters are skipped, and adjacent delimiters produce no empty entries; `list` is
    // not cleared first. Example: ",a,,b" split on "," appends "a" and "b".
    size_type start = find_first_not_of(delimiters);
    while (start != npos) {
        const size_type end = find_first_of(delimiters, start);
        // When no delimiter follows, `end` is npos and substr takes the rest of the text.
        list.push_back(ZRMString(std::u16string(substr(start, end - start))));
        if (end == npos) break;
        start = find_first_not_of(delimiters, end);
    }
    return true;
}

ZRMString& ZRMString::ReplaceAll(const ZRMString& find, const ZRMString& with) {
    // An empty `find` leaves the text unchanged, since it would match at every position.
    if (find.empty()) return *this;
    if (with.find(find) != npos) {
        // Searching again from the start would never end: one pass, left to right.
        size_type pos = this->find(find);
        while (pos != npos) {
            replace(pos, find.size(), with);
            // The search resumes after the inserted text. Example: "a" to "aa" in "aa" gives
            // "aaaa".
            pos = this->find(find, pos + with.size());
        }
        return *this;
    }
    // Each search restarts at the beginning, so text formed by a replacement is replaced too.
    // Example: "ab" to "" in "aabb" gives "ab" and then "".
    for (size_type pos = this->find(find); pos != npos; pos = this->find(find)) {
        replace(pos, find.size(), with);
    }
    return *this;
}

bool operator==(const ZRMString& left, const wchar_t* right) {
    const std::u16string& units = left;
    // The wide text is cut to 16 bits per character before comparing, and a null pointer compares
    // equal to an empty string.
    return units == NarrowedWide(right);
}
bool operator==(const wchar_t* left, const ZRMString& right) { return right == left; }

bool operator==(const ZRMString& left, const char* utf8) {
    const std::u16string& units = left;
    // A null pointer decodes to an empty string, so it equals an empty ZRMString.
    const std::u16string& decoded = DecodedUtf8(utf8);
    return units == decoded;
}
bool operator==(const char* utf8, const ZRMString& right) { return right == utf8; }

ZRMString operator+(const ZRMString& left, const wchar_t* right) {
    ZRMString result;
    // Assigning through the base class copies every unit of `left`, NUL units included, where the
    // copy constructor would stop at the first.
    result.std::u16string::operator=(left);
    result.append(NarrowedWide(right));
    return result;
}
ZRMString operator+(const wchar_t* left, const ZRMString& right) {
    ZRMString result(NarrowedWide(left));
    result.append(right);
    return result;
}
ZRMString operator+(const ZRMString& left, const char* utf8) {
    ZRMString result;
    result.std::u16string::operator=(left);
    result += utf8;
    return result;
}
ZRMString operator+(const char* utf8, const ZRMString& right) {
    ZRMString result = DecodedUtf8(utf8);
    result.append(right);
    return result;
}
