// Text of 16-bit code units (UTF-16) with conversions from and to byte texts.
// The IPMI library keeps every text it handles in this type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <vector>

// Encoding of a byte text handed to the ZRMString constructor.
enum class ZRMStringEncoding : int {
    Narrow = 0,  // one unit per byte, sign-extended
    UTF8 = 1,    // decoded leniently; four-byte sequences become surrogate pairs
};

class ZRMString : public std::u16string {
  public:
    ZRMString();
    ZRMString(const std::u16string& units);
    // Copies the units up to, not including, the first NUL unit.
    ZRMString(const ZRMString& other);
    // Moves keep every unit, so results returned by value stay whole.
    ZRMString(ZRMString&& other) noexcept;
    // A null text or an unknown encoding gives an empty string.
    ZRMString(const char* text, ZRMStringEncoding encoding);
    // One unit per wide character, cut to its low 16 bits; null gives an empty string.
    ZRMString(const wchar_t* text);
    virtual ~ZRMString();

    // Copies all units, NUL units included.
    ZRMString& operator=(const ZRMString& other);
    ZRMString& operator=(ZRMString&& other) noexcept;

    std::string ToUTF8() const;
    // One wide character per unit, zero-extended; surrogates are not joined.
    std::wstring ToWString() const;

    bool ContainsAnyOf(const ZRMString& set, std::uint32_t start) const;
    // Throws std::out_of_range for pos beyond the length of a non-empty string.
    ZRMString SubString(size_type pos, size_type count) const;
    // Writes the UTF-8 form and a NUL; `size` holds the buffer size in and the byte
    // length without the NUL out. Returns 0, or 1 when nothing could be written.
    int CopyToBuffer(char* buffer, std::size_t& size) const;
    std::uint32_t ToUInt(std::ios_base& (*base)(std::ios_base&) = std::dec) const;
    double ToDouble() const;
    bool ContainsSpecialCharacters() const;
    ZRMString Trim(const ZRMString& set) const;
    bool IsValidFileName() const;

    using std::u16string::operator=;
    using std::u16string::operator+=;
    // Appends a UTF-8 text.
    ZRMString& operator+=(const char* utf8);
    // Append the decimal digits of the value; return 0.
    int Append(std::int32_t value);
    int Append(std::uint32_t value);
    int Append(std::int64_t value);
    int Append(std::uint64_t value);

    // Appends every non-empty run between delimiter units; false for an empty set.
    bool Split(const ZRMString& delimiters, std::vector<ZRMString>& list) const;
    // Replaces occurrences until none is left; `with` must not contain `find`.
    ZRMString& ReplaceAll(const ZRMString& find, const ZRMString& with);
};

bool operator==(const ZRMString& left, const wchar_t* right);
bool operator==(const wchar_t* left, const ZRMString& right);
bool operator==(const ZRMString& left, const char* utf8);
bool operator==(const char* utf8, const ZRMString& right);
ZRMString operator+(const ZRMString& left, const wchar_t* right);
ZRMString operator+(const wchar_t* left, const ZRMString& right);
ZRMString operator+(const ZRMString& left, const char* utf8);
ZRMString operator+(const char* utf8, const ZRMString& right);
