#include "base/trace_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Every line after the first of one message is marked, empty lines apart;
// control characters other than the line feed, the tab and the CR of a CR LF
// pair are escaped, and bytes that are not UTF-8 too.
TEST(BaseTraceText, LinesAfterTheFirstAreMarkedAndControlsEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain \xc3\xa4", "plain \xc3\xa4"},
        {"a\nb", "a\n  | b"},
        {"a\n\nb\n", "a\n\n  | b\n"},
        {"\nlead", "\n  | lead"},
        {"crlf\r\nnext", "crlf\r\n  | next"},
        {"lone\rcr\ttab", "lone\\rcr\ttab"},
        {"\x1b[2J\x07", "\\u{1b}[2J\\u{7}"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"c1 \xc2\x9b del \x7f", "c1 \\u{9b} del \\u{7f}"},
        {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u{2028} ps \\u{2029}"},
        {"bad \xff\xc3", "bad \\x{ff}\\x{c3}"},
        {"cut \xe2\x80", "cut \\x{e2}\\x{80}"},
        // An overlong line feed or escape and a lone surrogate, byte by byte.
        {"lf \xc0\x8a", "lf \\x{c0}\\x{8a}"},
        {"esc \xc0\x9b[2J", "esc \\x{c0}\\x{9b}[2J"},
        {"sur \xed\xa0\x80", "sur \\x{ed}\\x{a0}\\x{80}"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quon::base::trace_message_text(in), out) << in;
}

}  // namespace
