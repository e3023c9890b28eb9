/*
 * Names integer parse error kinds as the debug log prints them, and reads flags that must be
 * exactly "true" or "false".
 */
#include "documents/number_text.h"

namespace quon::numtext {

std::string describe(IntErrorKind kind) {
    // This starting name covers a value outside the four enumerators, which no case would match.
    const char* name = "InvalidDigit";
    switch (kind) {
        case IntErrorKind::Empty:
            name = "Empty";
            break;
        case IntErrorKind::InvalidDigit:
            name = "InvalidDigit";
            break;
        case IntErrorKind::PosOverflow:
            name = "PosOverflow";
            break;
        case IntErrorKind::NegOverflow:
            name = "NegOverflow";
            break;
    }
    return std::string("ParseIntError { kind: ") + name + " }";
}

// Case and blanks count, so "True" and " true" give no value.
std::optional<bool> parse_strict_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

}  // namespace quon::numtext
