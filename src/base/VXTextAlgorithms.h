// Text algorithms shared by VXString and VXUString (internal to the library).
#pragma once

#include <string>
#include <vector>

namespace vx::detail {

// Word wrap on a copy: blanks become newlines so that lines fit `width` where a
// blank allows it; a newline already in the text starts a new line.
template <typename String>
String Wrap(const String& text, typename String::size_type width) {
    using Char = typename String::value_type;
    String copy(text);
    if (width == 0 || width >= copy.size() || copy.find(Char(' ')) == String::npos) return copy;
    typename String::size_type start = 0;
    while (copy.size() - start > width) {
        const auto newline = copy.find(Char('\n'), start);
        if (newline != String::npos && newline < start + width) {
            start = newline + 1;
            continue;
        }
        const auto blank = copy.rfind(Char(' '), start + width - 1);
        if (blank != String::npos && blank >= start) {
            copy[blank] = Char('\n');
            start = blank + 1;
        } else {
            start += width + 1;
            if (start >= copy.size()) break;
        }
    }
    return copy;
}

// Every non-empty piece between delimiter characters, in order (as strtok).
template <typename String, typename Item>
void Tokenize(const String& text, const String& delimiters, std::vector<Item>& list) {
    list.clear();
    auto start = text.find_first_not_of(delimiters);
    while (start != String::npos) {
        const auto end = text.find_first_of(delimiters, start);
        list.push_back(Item(String(text.substr(start, end - start))));
        if (end == String::npos) break;
        start = text.find_first_not_of(delimiters, end);
    }
}

// NUL-separated texts ended by an empty one or by the end of the text.
template <typename String, typename Item>
void SplitMulti(const String& text, std::vector<Item>& list) {
    list.clear();
    typename String::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find(typename String::value_type(0), start);
        if (end == String::npos) end = text.size();
        if (end == start) break;
        list.push_back(Item(String(text.substr(start, end - start))));
        start = end + 1;
    }
}

// Leading and trailing blanks (0x20 only) removed.
template <typename String>
String TrimBlanks(const String& text) {
    using Char = typename String::value_type;
    const auto first = text.find_first_not_of(Char(' '));
    if (first == String::npos) return String();
    const auto last = text.find_last_not_of(Char(' '));
    return text.substr(first, last - first + 1);
}

}  // namespace vx::detail

namespace vx::detail {

// Little-endian UTF-16 after a two-byte mark (the first two bytes are skipped
// whatever they hold): surrogate pairs become one character, a lone surrogate
// becomes U+FFFD, NUL units are dropped and an odd last byte is ignored.
std::wstring DecodeUtf16AfterMark(const std::string& bytes);

// The whole content of a file (at most 16 MiB and one byte more), read as
// the library reads its files in the folder (quon::base::read_library_file);
// false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string& bytes);

}  // namespace vx::detail
