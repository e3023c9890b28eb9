// Small platform functions of the VX modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/VXString.h"

namespace vx {

// vsnprintf into the buffer; returns 0.
int FormatToBuffer(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Effective user ID is 0.
bool IsRoot();
// sync, then reboot(RB_AUTOBOOT); returns reboot's result.
int RebootSystem();
// "en"
VXString GetLanguage();
// Always 0.
int GetZero();
// All ones for an empty text; otherwise swscanf "%X" (all ones when nothing reads).
std::uint32_t HexValue(const std::wstring& text);
// Columns of the terminal on standard input; 80 when unknown.
int GetTerminalWidth();
// "%d" into the buffer when it is not null (the caller gives room for 12 bytes).
void IntToText(int value, char* buffer);
// "%0.1f" into the buffer when it is not null.
void FloatToText(char* buffer, float value);
// Base-10 strtol of the text; the all-ones 32-bit value for null.
long WideDecimalValue(const wchar_t* text);
// FF FE and little-endian UTF-16 in, UTF-8 out; bytes written, 0 when the mark is
// missing, a pointer is null or the output has no room for everything.
std::size_t Utf16ToUtf8(const unsigned char* input, std::size_t inputSize, char* output,
                        std::size_t outputCapacity);

}  // namespace vx
