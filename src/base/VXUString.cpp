/*
 * VXUString is a std::wstring that carries a compare mode, and that mode decides how its
 * comparison operators match text. Constructors and assignments take wide text, UTF-8 bytes
 * through WideOf, or numbers through Formatted. Copy construction and copy assignment carry the
 * mode over, while the other assignments change only the text. Every comparison operator goes
 * through Compare with the left operand's mode. SubString and Wrap pass the mode on to their
 * result, while Trim and the free operator+ start from the default case-sensitive mode.
 */
#include "base/VXUString.h"

#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "base/VXTextAlgorithms.h"

namespace {

std::wstring WideOf(const std::string& text) {
    std::wstring wide;
    vx::Utf8ToWide(text, wide);  // text that is not valid UTF-8 gives ""
    return wide;
}

// Number texts are ASCII, so each byte widens to one character.
template <typename... Args>
std::wstring Formatted(const char* format, Args... args) {
    // snprintf writes at most 79 characters plus the NUL, so a longer result is cut short rather
    // than written past the buffer.
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return std::wstring(buffer, buffer + std::char_traits<char>::length(buffer));
}

}  // namespace

VXUString::VXUString() : m_compareMode(kVXCompareCaseSensitive) {}
VXUString::VXUString(const wchar_t* text)
    : std::wstring(text != nullptr ? text : L""), m_compareMode(kVXCompareCaseSensitive) {}
VXUString::VXUString(const std::wstring& text)
    : std::wstring(text), m_compareMode(kVXCompareCaseSensitive) {}
VXUString::VXUString(const VXUString& other)
    : std::wstring(other), m_compareMode(other.m_compareMode) {}
VXUString::VXUString(const std::string& text)
    : std::wstring(WideOf(text)), m_compareMode(kVXCompareCaseSensitive) {}
VXUString::VXUString(const char* text)
    : std::wstring(text != nullptr ? WideOf(text) : std::wstring()),
      m_compareMode(kVXCompareCaseSensitive) {}
// The precision pads to at least four digits: 7 gives "0007", -7 gives "-0007", and 12345 stays
// "12345".
VXUString::VXUString(std::int32_t value)
    : std::wstring(Formatted("%.4d", value)), m_compareMode(kVXCompareCaseSensitive) {}
// Upper-case hex padded to four digits: 255 gives "00FF" and 65536 gives "10000".
VXUString::VXUString(std::uint32_t value)
    : std::wstring(Formatted("%.4X", value)), m_compareMode(kVXCompareCaseSensitive) {}
// The value is reinterpreted as unsigned long and written in the same padded hex form, so 4096
// gives "1000".
VXUString::VXUString(std::int64_t value)
    : std::wstring(Formatted("%.4lX", static_cast<unsigned long>(value))),
      m_compareMode(kVXCompareCaseSensitive) {}
// Six decimals: 1.5f gives "1.500000".
VXUString::VXUString(float value)
    : std::wstring(Formatted("%f", static_cast<double>(value))),
      m_compareMode(kVXCompareCaseSensitive) {}
VXUString::VXUString(double value)
    : std::wstring(Formatted("%f", value)), m_compareMode(kVXCompareCaseSensitive) {}
VXUString::~VXUString() = default;

VXUString& VXUString::operator=(const VXUString& other) {
    if (this != &other) {
        std::wstring::operator=(other);
        m_compareMode = other.m_compareMode;
    }
    return *this;
}
VXUString& VXUString::operator=(const std::wstring& text) {
    std::wstring::operator=(text);
    return *this;
}
VXUString& VXUString::operator=(const wchar_t* text) {
    std::wstring::operator=(text != nullptr ? text : L"");
    return *this;
}
VXUString& VXUString::operator=(const std::string& text) {
    std::wstring::operator=(WideOf(text));
    return *this;
}
VXUString& VXUString::operator=(const char* text) {
    std::wstring::operator=(text != nullptr ? WideOf(text) : std::wstring());
    return *this;
}
// A temporary VXUString does the formatting and only its text is assigned, so this object's mode
// stays as it was.
VXUString& VXUString::operator=(std::int32_t value) {
    std::wstring::operator=(VXUString(value));
    return *this;
}
VXUString& VXUString::operator=(std::uint32_t value) {
    std::wstring::operator=(VXUString(value));
    return *this;
}
VXUString& VXUString::operator=(std::int64_t value) {
    std::wstring::operator=(VXUString(value));
    return *this;
}
VXUString& VXUString::operator=(float value) {
    std::wstring::operator=(VXUString(value));
    return *this;
}
VXUString& VXUString::operator=(double value) {
    std::wstring::operator=(VXUString(value));
    return *this;
}

void VXUString::SetCompareMode(int mode) { m_compareMode = mode; }
int VXUString::GetCompareMode() const { return m_compareMode; }

VXUString& VXUString::operator+=(const VXUString& other) {
    append(other);
    return *this;
}

int VXUString::Compare(const VXUString& other) const { return Compare(other, m_compareMode); }
// Only kVXCompareCaseInsensitive selects wcscasecmp; any other mode value compares code units
// exactly. Both sides end at their first NUL, so a text holding "a\0b" equals "a".
int VXUString::Compare(const VXUString& other, int mode) const {
    return mode == kVXCompareCaseInsensitive ? wcscasecmp(c_str(), other.c_str())
                                             : std::wcscmp(c_str(), other.c_str());
}

// Each operator uses this object's mode, so if a is case-insensitive, b is case-sensitive, and
// they hold "X" and "x", then a == b is true but b == a is false.
bool VXUString::operator==(const VXUString& other) const { return Compare(other) == 0; }
bool VXUString::operator!=(const VXUString& other) const { return Compare(other) != 0; }
bool VXUString::operator<(const VXUString& other) const { return Compare(other) < 0; }
bool VXUString::operator<=(const VXUString& other) const { return Compare(other) <= 0; }
bool VXUString::operator>(const VXUString& other) const { return Compare(other) > 0; }
bool VXUString::operator>=(const VXUString& other) const { return Compare(other) >= 0; }
// The temporary's own default mode plays no part, since Compare reads this object's mode.
bool VXUString::operator==(const wchar_t* text) const { return Compare(VXUString(text)) == 0; }
bool VXUString::operator==(const std::wstring& text) const { return Compare(VXUString(text)) == 0; }

// For a text of length 5, pos 5 gives an empty result and pos 6 throws; a count past the end is
// clipped by substr.
VXUString VXUString::SubString(size_type pos, size_type count) const {
    VXUString result;
    result.m_compareMode = m_compareMode;
    // The npos test must come before the range test, because npos is larger than any length and
    // would otherwise throw.
    if (pos == npos) return result;
    if (pos > size()) throw std::out_of_range("VXUString::SubString: position beyond the text");
    result.assign(substr(pos, count));
    return result;
}

VXUString operator+(const VXUString& left, const VXUString& right) {
    // The result is built from the plain wstring, so it has the default mode rather than left's.
    VXUString result(static_cast<const std::wstring&>(left));
    result.append(right);
    return result;
}
VXUString operator+(const VXUString& left, const wchar_t* right) {
    VXUString result(static_cast<const std::wstring&>(left));
    if (right != nullptr) result.append(right);
    return result;
}

// The result is built from a plain wstring, so it has the default mode whatever this object's mode
// is.
VXUString VXUString::Trim() const { return VXUString(vx::detail::TrimBlanks<std::wstring>(*this)); }

VXUString VXUString::Wrap(size_type width) const {
    VXUString result(vx::detail::Wrap<std::wstring>(*this, width));
    result.m_compareMode = m_compareMode;
    return result;
}

void VXUString::Tokenize(const VXUString& delimiters, std::vector<VXUString>& list) const {
    vx::detail::Tokenize<std::wstring>(*this, delimiters, list);
}

void VXUString::SplitMultiString(std::vector<VXUString>& list) const {
    vx::detail::SplitMulti<std::wstring>(*this, list);
}

// The conversion stops at the first NUL, and the flush pushes the text out on every write.
std::ostream& operator<<(std::ostream& stream, const VXUString& text) {
    stream << VXString(text.c_str());
    stream.flush();
    return stream;
}
