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

// The trace text of `beginning`, the start of a longer message, as far as
// what follows cannot change it: the start of the whole message's trace text.
// A character cut short at its end and a carriage return there, which a line
// feed may follow, are left out.
std::string trace_text_of_beginning(std::string_view beginning);

// The length of the longest beginning of `text` no longer than `limit` that
// does not end inside a UTF-8 character, so that a trace line cut there shows
// none cut short: at most three bytes shorter than `limit`.
std::size_t trace_text_cut(std::string_view text, std::size_t limit);

}  // namespace quon::base
