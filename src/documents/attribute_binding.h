// Internal to the document readers: binds an element's attributes to record
// fields by name, converting each as its field's type says, and logs the
// attributes the element does not know ("default() " + name).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "documents/xml_pull_reader.h"

namespace quon::binding {

// A flag that accepts exactly "true" and "false"; any other text keeps the
// field as it is and is logged like the other conversion failures.
struct StrictFlag {
    bool* field;
};
// A flag that is true for exactly "true" and false for anything else.
struct LenientFlag {
    bool* field;
};
// Unsigned decimal with an optional "+"; a text that does not convert keeps
// the field and logs the conversion error.
struct StrictU64 {
    std::uint64_t* field;
};
struct StrictU32 {
    std::uint32_t* field;
};

using Target = std::variant<std::string*, StrictFlag, LenientFlag, StrictU64, StrictU32>;

struct Field {
    std::string_view name;
    Target target;
};

// Visits the attributes in document order; each known one sets its field,
// each other one logs "default() " + its name.
void bind(const std::vector<xml::Attribute>& attributes, std::initializer_list<Field> fields);

// Logs "default() " + name to the debug log.
void log_unknown_attribute(const std::string& name);

}  // namespace quon::binding
