// Byte text of the VX classes with a compare mode (2: case-insensitive,
// anything else: case-sensitive). Narrow and wide texts convert as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kVXCompareCaseSensitive = 1;
inline constexpr int kVXCompareCaseInsensitive = 2;

class VXString : public std::string {
  public:
    VXString();
    // Null gives an empty text.
    VXString(const char* text);
    VXString(const std::string& text);
    VXString(const VXString& other);
    // UTF-8 form of the wide text; empty for null or a text that cannot be encoded.
    VXString(const wchar_t* text);
    // "%.4X"
    explicit VXString(std::int32_t value);
    explicit VXString(std::uint32_t value);
    // "%f"
    explicit VXString(float value);
    explicit VXString(double value);
    virtual ~VXString();

    VXString& operator=(const VXString& other);
    // The following keep the compare mode.
    VXString& operator=(const std::string& text);
    VXString& operator=(const char* text);
    VXString& operator=(std::int32_t value);
    VXString& operator=(std::uint32_t value);
    VXString& operator=(float value);
    VXString& operator=(double value);

    void SetCompareMode(int mode);
    int GetCompareMode() const;

    using std::string::operator+=;
    VXString& operator+=(const VXString& other);

    // strcasecmp (mode 2) or strcmp of the two texts as NUL-terminated texts.
    int Compare(const VXString& other) const;
    int Compare(const VXString& other, int mode) const;
    bool operator==(const VXString& other) const;
    bool operator!=(const VXString& other) const;
    bool operator<(const VXString& other) const;
    bool operator<=(const VXString& other) const;
    bool operator>(const VXString& other) const;
    bool operator>=(const VXString& other) const;
    // Compared in this object's mode.
    bool operator==(const char* text) const;
    bool operator==(const std::string& text) const;

    // Empty for npos; throws std::out_of_range for pos beyond the length.
    VXString SubString(size_type pos, size_type count) const;
    // Without leading and trailing blanks (0x20 only).
    VXString Trim() const;
    VXString Wrap(size_type width) const;
    // Left to right, resuming after each inserted replacement; returns this text.
    VXString& ReplaceAll(const VXString& find, const VXString& with);
    // Null for a null buffer or when the text does not fit; an unconvertible text
    // gives an empty wide text.
    wchar_t* ToWide(wchar_t* buffer, std::size_t capacity) const;

    // Empties the list, then appends every non-empty piece between delimiters.
    void Tokenize(const VXString& delimiters, std::vector<VXString>& list) const;
    // NUL-separated texts ended by an empty one.
    void SplitMultiString(std::vector<VXString>& list) const;
    // Blank-separated arguments; double quotes group and stay in the arguments.
    void SplitCommandLine(std::vector<VXString>& list) const;

  protected:
    int m_compareMode;
};

// Always case-sensitive.
bool operator==(const char* text, const VXString& right);
VXString operator+(const VXString& left, const VXString& right);
VXString operator+(const VXString& left, const char* right);
// Writes the text and flushes the stream.
std::ostream& operator<<(std::ostream& stream, const VXString& text);

namespace vx {

// Strict UTF-8 conversions between narrow and wide texts; false (and an empty
// result) when the input is not valid.
bool Utf8ToWide(std::string_view text, std::wstring& out);
bool WideToUtf8(std::wstring_view text, std::string& out);

}  // namespace vx
