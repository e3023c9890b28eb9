// A whole text read as one decimal number, as the kernel and the program
// write them: digits only (a "-" only where the type is signed), nothing
// before or after them, and a value that fits the type.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace quon::pathwalk {

// True, with `value` set, when all of `text` is such a number.
template <typename T>
bool parse_decimal(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace quon::pathwalk
