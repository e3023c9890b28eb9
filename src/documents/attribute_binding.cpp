/*
 * Binds XML attributes to record fields through a table of names and typed targets. bind walks the
 * attributes in order, looks up the first table entry with the same name and dispatches on its
 * target: strings are copied, flags and unsigned numbers are converted, and a failed conversion
 * only logs, leaving the field unchanged.
 */
#include "documents/attribute_binding.h"

#include "core/logger.h"
#include "documents/number_text.h"

namespace quon::binding {
namespace {

// parse_int yields either the number or an IntErrorKind; only the number is stored, so on failure
// the field keeps whatever it held before.
template <typename T>
void set_strict_number(T* field, const std::string& value) {
    auto result = numtext::parse_int<T>(value);
    if (std::holds_alternative<T>(result)) {
        *field = std::get<T>(result);
    } else {
        QLOG(LogKind::DebugLog,
             "Failed with error : " + numtext::describe(std::get<numtext::IntErrorKind>(result)));
    }
}

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void log_unknown_attribute(const std::string& name) {
    QLOG(LogKind::DebugLog, "default() " + name);
}

void bind(const std::vector<xml::Attribute>& attributes, std::initializer_list<Field> fields) {
    for (const auto& attribute : attributes) {
        const Field* match = nullptr;
        for (const auto& field : fields) {
            // The first entry with a matching name wins; a repeated attribute is bound again, so a
            // later valid value overwrites an earlier one.
            if (field.name == attribute.name) {
                match = &field;
                break;
            }
        }
        if (match == nullptr) {
            log_unknown_attribute(attribute.name);
            continue;
        }
        const std::string& value = attribute.value;
        std::visit(Overloaded{
                       [&](std::string* field) { *field = value; },
                       [&](StrictFlag flag) {
                           if (auto parsed = numtext::parse_strict_bool(value)) {
                               *flag.field = *parsed;
                           } else {
                               QLOG(LogKind::DebugLog, "Failed with error : ParseBoolError");
                           }
                       },
                       [&](LenientFlag flag) { *flag.field = value == "true"; },
                       [&](StrictU64 number) { set_strict_number(number.field, value); },
                       [&](StrictU32 number) { set_strict_number(number.field, value); },
                   },
                   match->target);
    }
}

}  // namespace quon::binding
