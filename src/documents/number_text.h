// Conversions of attribute texts shared by the document readers: decimal and
// hexadecimal integers with the error kinds the debug log names, and exact
// "true"/"false" flags.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quon::numtext {

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };

// "ParseIntError { kind: InvalidDigit }", as the debug log writes it.
std::string describe(IntErrorKind kind);

template <typename T>
using IntResult = std::variant<T, IntErrorKind>;

// An optional "+" (or "-" for a signed type) and one or more digits of the
// base, nothing else: no blanks, no "0x".
template <typename T>
IntResult<T> parse_int(std::string_view text, unsigned base = 10) {
    static_assert(std::is_integral_v<T>);
    if (text.empty()) return IntErrorKind::Empty;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) return IntErrorKind::InvalidDigit;
        if (negative && !std::is_signed_v<T>) return IntErrorKind::InvalidDigit;
    }
    // Accumulate towards the sign so that the most negative value fits.
    T value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            digit = static_cast<unsigned>(c - 'a') + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = static_cast<unsigned>(c - 'A') + 10;
        } else {
            return IntErrorKind::InvalidDigit;
        }
        if (digit >= base) return IntErrorKind::InvalidDigit;
        T next;
        if (negative) {
            if (__builtin_mul_overflow(value, static_cast<T>(base), &next) ||
                __builtin_sub_overflow(next, static_cast<T>(digit), &next)) {
                return IntErrorKind::NegOverflow;
            }
        } else if (__builtin_mul_overflow(value, static_cast<T>(base), &next) ||
                   __builtin_add_overflow(next, static_cast<T>(digit), &next)) {
            return IntErrorKind::PosOverflow;
        }
        value = next;
    }
    return value;
}

// The value, or 0 when the text does not convert.
template <typename T>
T int_or_zero(std::string_view text) {
    auto result = parse_int<T>(text);
    return std::holds_alternative<T>(result) ? std::get<T>(result) : T{0};
}

// Exactly "true" or "false".
std::optional<bool> parse_strict_bool(std::string_view text);

}  // namespace quon::numtext
