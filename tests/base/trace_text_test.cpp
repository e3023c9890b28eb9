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

// A long message is escaped from its beginning: cut anywhere, the beginning's
// trace text is the start of the whole message's, also where the cut falls
// inside a character, between a CR and its LF or inside a run of bytes that
// are no UTF-8.
TEST(BaseTraceText, ABeginningIsEscapedAsTheWholeMessageBegins) {
    const std::string messages[] = {
        "crlf\r\nlone\r\r\r\nend\r",
        "\xc3\xa4\xe4\xb8\xad\xf0\x9f\x98\x80 \xe2\x80\xa8\xc2\x9b\n\nx",
        "bad \xff\xc3\xe4\xb8\xf0\x9f\x98 \x80\x80\x80\x80\xf0\xf0\xf0\x1b",
    };
    for (const std::string& message : messages) {
        const std::string whole = quon::base::trace_message_text(message);
        for (std::size_t cut = 0; cut <= message.size(); ++cut) {
            const std::string begun = quon::base::trace_text_of_beginning(message.substr(0, cut));
            EXPECT_EQ(whole.compare(0, begun.size(), begun), 0) << message << " cut at " << cut;
            // Ending in plain characters, a beginning leaves nothing out.
            const std::string plain = message.substr(0, cut) + "abcd";
            EXPECT_EQ(quon::base::trace_text_of_beginning(plain),
                      quon::base::trace_message_text(plain))
                << cut;
        }
    }
}

// A trace line cut at a length ends between two characters: up to three
// bytes shorter, never inside one.
TEST(BaseTraceText, ACutEndsBetweenCharacters) {
    const std::string text = "a\xc3\xa4\xe4\xb8\xad\xf0\x9f\x98\x80z";
    const std::size_t cuts[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
    for (std::size_t limit = 0; limit < std::size(cuts); ++limit)
        EXPECT_EQ(quon::base::trace_text_cut(text, limit), cuts[limit]) << limit;
    // Bytes that are no UTF-8 (which a trace text never holds) are cut where asked.
    EXPECT_EQ(quon::base::trace_text_cut("\x80\x80\x80\x80\x80", 4), 4u);
}

}  // namespace
