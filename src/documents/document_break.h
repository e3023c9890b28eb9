// What a document that did not come whole is, in the words that follow its
// name in a message ("The inventory document inv.xml is cut short at ...").
#pragma once

#include <string>
#include <string_view>

namespace quon {

enum class BreakKind {
    Broken,     // not well formed before its root element ends
    CutShort,   // the text ends before its root element does
    OverLimit,  // whole or not, it exceeds what the reader takes in
    Stopped,    // the run is ending: the reading gave up
};

// `where`: the line, column and message, or, for a stopped reading, why.
inline std::string describe_break(BreakKind kind, std::string_view where) {
    switch (kind) {
        case BreakKind::CutShort:
            return "is cut short at " + std::string(where);
        case BreakKind::OverLimit:
            return "exceeds the reader's limits at " + std::string(where);
        case BreakKind::Stopped:
            return "was not read: " + std::string(where);
        case BreakKind::Broken:
            break;
    }
    return "is broken at " + std::string(where);
}

}  // namespace quon
