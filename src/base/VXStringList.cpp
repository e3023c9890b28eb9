/*
 * Splitting helpers over caller-owned C buffers, plus a reader of UTF-16LE files. The token
 * splitters tokenize a copy with the shared template, then write NULs into the caller's buffer
 * where strtok would, so both the list and the buffer change. The multi-string splitters walk
 * NUL-separated texts up to the empty one. ReadWideTextFile decodes everything after the first two
 * bytes.
 */
#include "base/VXStringList.h"

#include <string>

#include "base/VXTextAlgorithms.h"

namespace vx {

void SplitTokens(char* text, const VXString& delimiters, std::vector<VXString>& list) {
    list.clear();
    if (text == nullptr) return;
    std::string copy(text);
    vx::detail::Tokenize<std::string>(copy, delimiters, list);
    // The caller's buffer ends up as strtok leaves it: delimiters after tokens
    // become NULs.
    std::size_t pos = copy.find_first_not_of(delimiters);
    while (pos != std::string::npos) {
        const std::size_t end = copy.find_first_of(delimiters, pos);
        if (end == std::string::npos) break;
        // Only the delimiter right after a token is cut: in "a,,b" with "," position 1 becomes NUL
        // and position 2 stays a comma, as strtok leaves it.
        text[end] = '\0';
        pos = copy.find_first_not_of(delimiters, end);
    }
}

void SplitWideTokens(wchar_t* text, const VXUString& delimiters, std::vector<VXUString>& list) {
    list.clear();
    if (text == nullptr) return;
    std::wstring copy(text);
    vx::detail::Tokenize<std::wstring>(copy, delimiters, list);
    std::size_t pos = copy.find_first_not_of(delimiters);
    while (pos != std::wstring::npos) {
        const std::size_t end = copy.find_first_of(delimiters, pos);
        if (end == std::wstring::npos) break;
        text[end] = L'\0';
        pos = copy.find_first_not_of(delimiters, end);
    }
}

void SplitMultiStringBuffer(const char* buffer, std::vector<VXString>& list) {
    list.clear();
    if (buffer == nullptr) return;
    // Each step moves past a text and its NUL; the loop stops at the first empty text, so the
    // buffer needs a second NUL at its end.
    for (const char* p = buffer; *p != '\0'; p += std::char_traits<char>::length(p) + 1) {
        list.push_back(VXString(p));
    }
}

void SplitWideMultiStringBuffer(const wchar_t* buffer, std::vector<VXUString>& list) {
    list.clear();
    if (buffer == nullptr) return;
    for (const wchar_t* p = buffer; *p != L'\0'; p += std::char_traits<wchar_t>::length(p) + 1) {
        list.push_back(VXUString(p));
    }
}

VXUString ReadWideTextFile(const VXString& path) {
    std::string bytes;
    if (!vx::detail::ReadWholeFile(path, bytes)) return VXUString();
    return VXUString(vx::detail::DecodeUtf16AfterMark(bytes));
}

}  // namespace vx
