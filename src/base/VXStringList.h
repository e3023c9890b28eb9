// Splitting helpers over caller buffers and the reader of 16-bit text files.
#pragma once

#include <vector>

#include "base/VXString.h"
#include "base/VXUString.h"

namespace vx {

// In place: the buffer is modified. The list is emptied first.
void SplitTokens(char* text, const VXString& delimiters, std::vector<VXString>& list);
void SplitWideTokens(wchar_t* text, const VXUString& delimiters, std::vector<VXUString>& list);
// A buffer of NUL-terminated texts ended by an empty one.
void SplitMultiStringBuffer(const char* buffer, std::vector<VXString>& list);
void SplitWideMultiStringBuffer(const wchar_t* buffer, std::vector<VXUString>& list);
// A little-endian UTF-16 file after its two-byte mark; empty when unreadable.
VXUString ReadWideTextFile(const VXString& path);

}  // namespace vx
