// Wide text (32-bit characters) of the VX classes with a compare mode
// (2: case-insensitive, anything else: case-sensitive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/VXString.h"

class VXUString : public std::wstring {
  public:
    VXUString();
    // Null gives an empty text.
    VXUString(const wchar_t* text);
    VXUString(const std::wstring& text);
    VXUString(const VXUString& other);
    // Decoded as UTF-8; empty for null or a text that is not valid UTF-8.
    VXUString(const std::string& text);
    VXUString(const char* text);
    // "%.4d"
    explicit VXUString(std::int32_t value);
    // "%.4X"
    explicit VXUString(std::uint32_t value);
    // "%.4lX"
    explicit VXUString(std::int64_t value);
    // "%f"
    explicit VXUString(float value);
    explicit VXUString(double value);
    virtual ~VXUString();

    VXUString& operator=(const VXUString& other);
    // The following keep the compare mode.
    VXUString& operator=(const std::wstring& text);
    VXUString& operator=(const wchar_t* text);
    VXUString& operator=(const std::string& text);
    VXUString& operator=(const char* text);
    VXUString& operator=(std::int32_t value);
    VXUString& operator=(std::uint32_t value);
    VXUString& operator=(std::int64_t value);
    VXUString& operator=(float value);
    VXUString& operator=(double value);

    void SetCompareMode(int mode);
    int GetCompareMode() const;

    using std::wstring::operator+=;
    VXUString& operator+=(const VXUString& other);

    // wcscasecmp (mode 2) or wcscmp of the two texts as NUL-terminated texts.
    int Compare(const VXUString& other) const;
    int Compare(const VXUString& other, int mode) const;
    bool operator==(const VXUString& other) const;
    bool operator!=(const VXUString& other) const;
    bool operator<(const VXUString& other) const;
    bool operator<=(const VXUString& other) const;
    bool operator>(const VXUString& other) const;
    bool operator>=(const VXUString& other) const;
    // Compared in this object's mode.
    bool operator==(const wchar_t* text) const;
    bool operator==(const std::wstring& text) const;

    // Empty for npos; throws std::out_of_range for pos beyond the length.
    VXUString SubString(size_type pos, size_type count) const;
    // Without leading and trailing blanks (0x20 only); mode 1.
    VXUString Trim() const;
    VXUString Wrap(size_type width) const;

    // Empties the list, then appends every non-empty piece between delimiters.
    void Tokenize(const VXUString& delimiters, std::vector<VXUString>& list) const;
    // NUL-separated texts ended by an empty one.
    void SplitMultiString(std::vector<VXUString>& list) const;

  protected:
    int m_compareMode;
};

VXUString operator+(const VXUString& left, const VXUString& right);
VXUString operator+(const VXUString& left, const wchar_t* right);
// Writes the text as UTF-8 and flushes the stream.
std::ostream& operator<<(std::ostream& stream, const VXUString& text);
