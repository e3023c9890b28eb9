/*
 * Implements VXString, a std::string with a compare mode that selects strcmp or strcasecmp for
 * every comparison operator, plus strict UTF-8 conversions between narrow and wide texts, which
 * the wide constructor and ToWide use. Numeric constructors format through a fixed 72-byte buffer.
 * Assignments other than copy assignment keep the target's compare mode, while SubString and Wrap
 * carry it into their results. Trimming, wrapping and tokenizing go through the templates in
 * VXTextAlgorithms.h. SplitCommandLine scans quotes itself and keeps a trailing /passthrough="
 * section as one argument.
 */
#include "base/VXString.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/VXTextAlgorithms.h"

namespace vx {

bool Utf8ToWide(std::string_view text, std::wstring& out) {
    out.clear();
    std::wstring result;
    result.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length) {
        const unsigned lead = bytes[i];
        std::uint32_t cp = 0;
        std::size_t extra = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // 0xC0 and 0xC1 are left out of two-byte leads because they could only encode values
            // below 0x80.
            cp = lead & 0x1F;
            extra = 1;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0F;
            extra = 2;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            cp = lead & 0x07;
            extra = 3;
            minimum = 0x10000;
        } else {
            // Continuation bytes 0x80..0xBF, 0xC0, 0xC1 and 0xF5..0xFF cannot start a sequence.
            return false;
        }
        // Every continuation byte must lie inside the text. Example: E2 82 AC gives ((0x02 << 6 |
        // 0x02) << 6) | 0x2C = 0x20AC.
        if (i + extra >= length) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned next = bytes[i + k];
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Rejects overlong forms such as E0 80 80, whose value 0 is below the 0x800 minimum for
        // three bytes.
        if (extra > 0 && cp < minimum) return false;
        // Surrogate values and anything past U+10FFFF fail as well.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        result.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    // The result is built aside and swapped in only on success, so out stays empty after any
    // failure.
    out.swap(result);
    return true;
}

bool WideToUtf8(std::wstring_view text, std::string& out) {
    out.clear();
    std::string result;
    result.reserve(text.size());
    for (wchar_t ch : text) {
        const auto cp = static_cast<std::uint32_t>(ch);
        // One wide character outside the Unicode scalar range fails the whole conversion.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp < 0x80) {
            result.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    out.swap(result);
    return true;
}

}  // namespace vx

namespace {

std::string NarrowOf(const wchar_t* text) {
    std::string narrow;
    // The result flag is ignored: a null or unencodable text leaves narrow empty, because
    // WideToUtf8 clears its output on failure.
    if (text != nullptr) vx::WideToUtf8(text, narrow);
    return narrow;
}

template <typename... Args>
std::string Formatted(const char* format, Args... args) {
    // snprintf cuts any output beyond 71 characters; %.4X of a 32-bit value needs at most 8.
    char buffer[72];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

}  // namespace

VXString::VXString() : m_compareMode(kVXCompareCaseSensitive) {}
VXString::VXString(const char* text)
    : std::string(text != nullptr ? text : ""), m_compareMode(kVXCompareCaseSensitive) {}
VXString::VXString(const std::string& text)
    : std::string(text), m_compareMode(kVXCompareCaseSensitive) {}
VXString::VXString(const VXString& other)
    : std::string(other), m_compareMode(other.m_compareMode) {}
VXString::VXString(const wchar_t* text)
    : std::string(NarrowOf(text)), m_compareMode(kVXCompareCaseSensitive) {}
// Formats as unsigned hex with at least four digits: 255 gives "00FF" and -1 gives "FFFFFFFF".
VXString::VXString(std::int32_t value)
    : std::string(Formatted("%.4X", static_cast<unsigned>(value))),
      m_compareMode(kVXCompareCaseSensitive) {}
VXString::VXString(std::uint32_t value)
    : std::string(Formatted("%.4X", static_cast<unsigned>(value))),
      m_compareMode(kVXCompareCaseSensitive) {}
// %f gives six decimals: 1.5f gives "1.500000".
VXString::VXString(float value)
    : std::string(Formatted("%f", static_cast<double>(value))),
      m_compareMode(kVXCompareCaseSensitive) {}
VXString::VXString(double value)
    : std::string(Formatted("%f", value)), m_compareMode(kVXCompareCaseSensitive) {}
VXString::~VXString() = default;

VXString& VXString::operator=(const VXString& other) {
    if (this != &other) {
        std::string::operator=(other);
        m_compareMode = other.m_compareMode;
    }
    return *this;
}
VXString& VXString::operator=(const std::string& text) {
    std::string::operator=(text);
    return *this;
}
VXString& VXString::operator=(const char* text) {
    std::string::operator=(text != nullptr ? text : "");
    return *this;
}
// Going through c_str() selects the const char* assignment, so this text keeps its compare mode.
VXString& VXString::operator=(std::int32_t value) { return *this = VXString(value).c_str(); }
VXString& VXString::operator=(std::uint32_t value) { return *this = VXString(value).c_str(); }
VXString& VXString::operator=(float value) { return *this = VXString(value).c_str(); }
VXString& VXString::operator=(double value) { return *this = VXString(value).c_str(); }

void VXString::SetCompareMode(int mode) { m_compareMode = mode; }
int VXString::GetCompareMode() const { return m_compareMode; }

VXString& VXString::operator+=(const VXString& other) {
    append(other);
    return *this;
}

int VXString::Compare(const VXString& other) const { return Compare(other, m_compareMode); }
// Any mode other than 2 compares case-sensitively. Both sides stop at their first embedded NUL
// because the C functions see c_str().
int VXString::Compare(const VXString& other, int mode) const {
    return mode == kVXCompareCaseInsensitive ? strcasecmp(c_str(), other.c_str())
                                             : std::strcmp(c_str(), other.c_str());
}

bool VXString::operator==(const VXString& other) const { return Compare(other) == 0; }
bool VXString::operator!=(const VXString& other) const { return Compare(other) != 0; }
bool VXString::operator<(const VXString& other) const { return Compare(other) < 0; }
bool VXString::operator<=(const VXString& other) const { return Compare(other) <= 0; }
bool VXString::operator>(const VXString& other) const { return Compare(other) > 0; }
bool VXString::operator>=(const VXString& other) const { return Compare(other) >= 0; }
// The temporary is case-sensitive, but Compare runs in this object's mode, so the left side
// decides.
bool VXString::operator==(const char* text) const { return Compare(VXString(text)) == 0; }
bool VXString::operator==(const std::string& text) const { return Compare(VXString(text)) == 0; }

// The mode is passed explicitly, so the right side's own mode is ignored.
bool operator==(const char* text, const VXString& right) {
    return VXString(text).Compare(right, kVXCompareCaseSensitive) == 0;
}

VXString VXString::SubString(size_type pos, size_type count) const {
    VXString result;
    result.m_compareMode = m_compareMode;
    // npos gives an empty text in this text's mode; pos equal to size() also gives an empty text,
    // and larger positions throw.
    if (pos == npos) return result;
    if (pos > size()) throw std::out_of_range("VXString::SubString: position beyond the text");
    result.assign(substr(pos, count));
    return result;
}

VXString operator+(const VXString& left, const VXString& right) {
    // Built from the plain string part, so the result is case-sensitive whatever modes the
    // operands have.
    VXString result(static_cast<const std::string&>(left));
    result.append(right);
    return result;
}
VXString operator+(const VXString& left, const char* right) {
    VXString result(static_cast<const std::string&>(left));
    if (right != nullptr) result.append(right);
    return result;
}

VXString VXString::Trim() const {
    if (empty()) return *this;
    // A non-empty text comes back case-sensitive; an empty one is copied with its mode.
    return VXString(vx::detail::TrimBlanks<std::string>(*this));
}

VXString VXString::Wrap(size_type width) const {
    VXString result(vx::detail::Wrap<std::string>(*this, width));
    result.m_compareMode = m_compareMode;
    return result;
}

VXString& VXString::ReplaceAll(const VXString& find, const VXString& with) {
    if (find.empty()) return *this;
    // Searching resumes after each inserted replacement, so replacing "a" with "aa" in "aa" gives
    // "aaaa". Without the empty-find check above, the loop would never advance.
    for (size_type pos = this->find(find); pos != npos; pos = this->find(find, pos + with.size())) {
        replace(pos, find.size(), with);
    }
    return *this;
}

wchar_t* VXString::ToWide(wchar_t* buffer, std::size_t capacity) const {
    // size() counts UTF-8 bytes, which are never fewer than the wide characters they produce, so
    // size() < capacity also leaves room for the terminator.
    if (buffer == nullptr || size() >= capacity) return nullptr;
    std::wstring wide;
    vx::Utf8ToWide(c_str(), wide);  // up to the first NUL; invalid text gives ""
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = L'\0';
    return buffer;
}

void VXString::Tokenize(const VXString& delimiters, std::vector<VXString>& list) const {
    vx::detail::Tokenize<std::string>(*this, delimiters, list);
}

void VXString::SplitMultiString(std::vector<VXString>& list) const {
    vx::detail::SplitMulti<std::string>(*this, list);
}

void VXString::SplitCommandLine(std::vector<VXString>& list) const {
    list.clear();
    // A /passthrough=" marker cuts the text: everything from the marker to the end becomes the
    // last argument, unsplit.
    std::string text(*this);
    std::string passthrough;
    const size_type marker = text.find("/passthrough=\"");
    if (marker != npos) {
        passthrough = text.substr(marker);
        text.erase(marker);
    }
    size_type pos = 0;
    while (pos < text.size()) {
        // When no quote remains in the rest of the text, the remainder is split on blanks alone.
        if (text.find('"', pos) == npos) {
            std::vector<VXString> rest;
            vx::detail::Tokenize<std::string>(text.substr(pos), std::string(" "), rest);
            list.insert(list.end(), rest.begin(), rest.end());
            break;
        }
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos >= text.size()) break;
        const size_type blank = text.find(' ', pos);
        const size_type quote = text.find('"', pos);
        // A quote before the next blank makes the argument run to the first blank after the
        // closing quote, so x"b c"d stays one argument with its quotes.
        if (quote != npos && (blank == npos || quote < blank)) {
            const size_type closing = text.find('"', quote + 1);
            if (closing == npos) {
                // An unclosed quote takes the rest of the text as one argument and gets a closing
                // quote appended.
                list.push_back(VXString(text.substr(pos) + "\""));
                break;
            }
            const size_type end = text.find(' ', closing + 1);
            list.push_back(VXString(text.substr(pos, end == npos ? npos : end - pos)));
            pos = end == npos ? text.size() : end;
        } else {
            // A quote still lies further on here, so blank is a real position before it, and the
            // unquoted word ends there.
            list.push_back(VXString(text.substr(pos, blank - pos)));
            pos = blank;
        }
    }
    if (!passthrough.empty()) list.push_back(VXString(passthrough));
}

std::ostream& operator<<(std::ostream& stream, const VXString& text) {
    stream << static_cast<const std::string&>(text);
    // Every write flushes, so the text appears at once even on a buffered stream.
    stream.flush();
    return stream;
}
