/*
 * Thin wrappers over POSIX and C library calls: formatting into caller buffers, number parsing,
 * terminal width, a privilege check, reboot, and a UTF-16LE to UTF-8 encoder that writes into a
 * bounded buffer. The functions share no state. Several return a fixed fallback (0, 80 or all
 * ones) rather than an error code.
 */
#include "base/VXPlatform.h"

#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace vx {

int FormatToBuffer(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the output to size bytes including the NUL; its return value is not passed
    // on.
    std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return 0;
}

bool IsRoot() { return geteuid() == 0; }

int RebootSystem() {
    // sync flushes file system buffers first so that pending writes reach the disk; reboot returns
    // only when it fails.
    sync();
    return reboot(RB_AUTOBOOT);
}

VXString GetLanguage() { return VXString("en"); }

int GetZero() { return 0; }

std::uint32_t HexValue(const std::wstring& text) {
    if (text.empty()) return 0xFFFFFFFFu;
    unsigned int value = 0;
    // swscanf stops at the first non-hex character: L"1Fz" gives 0x1F, while L"zz" gives all ones.
    if (std::swscanf(text.c_str(), L"%X", &value) != 1) return 0xFFFFFFFFu;
    return value;
}

int GetTerminalWidth() {
    struct winsize size {};
    // TIOCGWINSZ fails when standard input is not a terminal, for example when it is redirected
    // from a file.
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) return 80;
    return size.ws_col;
}

void IntToText(int value, char* buffer) {
    // 12 bytes hold the longest 32-bit int text, -2147483648, plus its NUL.
    if (buffer != nullptr) std::snprintf(buffer, 12, "%d", value);
}

void FloatToText(char* buffer, float value) {
    // Room for the longest float in this form (sign, 39 digits, ".0", NUL).
    if (buffer != nullptr) std::snprintf(buffer, 48, "%0.1f", static_cast<double>(value));
}

long WideDecimalValue(const wchar_t* text) {
    if (text == nullptr) return static_cast<long>(0xFFFFFFFFul);
    // The wide text is narrowed to UTF-8 first; strtol stops at the first non-digit, so L"42abc"
    // gives 42 and a text with no digits gives 0.
    const VXString narrow(text);
    return std::strtol(narrow.c_str(), nullptr, 10);
}

std::size_t Utf16ToUtf8(const unsigned char* input, std::size_t inputSize, char* output,
                        std::size_t outputCapacity) {
    if (input == nullptr || output == nullptr || inputSize < 2 || input[0] != 0xFF ||
        input[1] != 0xFE) {
        return 0;
    }
    std::size_t written = 0;
    // put refuses to write past outputCapacity, and any refusal ends the whole conversion with 0
    // rather than a partial count.
    auto put = [&](unsigned value) {
        if (written >= outputCapacity) return false;
        output[written++] = static_cast<char>(value);
        return true;
    };
    for (std::size_t i = 2; i + 1 < inputSize; i += 2) {
        std::uint32_t cp = input[i] | (input[i + 1] << 8);
        // Example: D83D DE00 becomes 0x1F600 and takes the four-byte branch, giving F0 9F 98 80.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < inputSize) {
            const std::uint32_t low = input[i + 2] | (input[i + 3] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        bool ok;
        if (cp < 0x80) {
            ok = put(cp);
        } else if (cp < 0x800) {
            ok = put(0xC0 | (cp >> 6)) && put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Unpaired surrogates too, in the three-byte form of their own value.
            ok =
                put(0xE0 | (cp >> 12)) && put(0x80 | ((cp >> 6) & 0x3F)) && put(0x80 | (cp & 0x3F));
        } else {
            ok = put(0xF0 | (cp >> 18)) && put(0x80 | ((cp >> 12) & 0x3F)) &&
                 put(0x80 | ((cp >> 6) & 0x3F)) && put(0x80 | (cp & 0x3F));
        }
        if (!ok) return 0;
    }
    // No NUL terminator is written and the count excludes one; an input of only the mark also
    // gives 0.
    return written;
}

}  // namespace vx
