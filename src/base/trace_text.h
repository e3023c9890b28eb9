// The message part of a trace line of the library side's loggers. Messages
// carry texts from outside (a controller's answers, file names, documents'
// texts), and the trace files end up in the runner's debug log: none of those
// texts may begin a line or reach a reader's terminal as control sequences.
#pragma once

#include <string>
#include <string_view>

namespace quon::base {

// Every line after the first of one message begins with this; trace lines
// begin with "[" (CDebugLogger) or the module name (ZRMLogger).
inline constexpr std::string_view kTraceContinuation = "  | ";

// The message with every control character but the line feed, the tab and the
// carriage return of a CR LF pair escaped ("\r", else "\u{hex}"), the line
// separators U+2028 and U+2029 escaped, every byte that is not UTF-8 written as
// "\x{hex}", and kTraceContinuation in front of every line after the first
// that is not empty.
std::string trace_message_text(std::string_view message);

}  // namespace quon::base
