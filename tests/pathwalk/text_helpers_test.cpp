// The text helpers both sides write documents with: the UTF-8 encoder and the
// XML escapers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pathwalk/utf8_encode.h"
#include "pathwalk/xml_escape.h"

namespace quon::pathwalk {
namespace {

// Each length's first and last code point, as the standard writes them.
TEST(TextHelpers, CodePointsBecomeTheirUtf8Bytes) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [cp, bytes] : cases) {
        std::string out = "x";
        append_utf8(out, cp);
        EXPECT_EQ(out, "x" + bytes) << std::hex << cp;
    }
}

// Element content takes "&", "<" and ">" as an attribute does, and leaves
// the quotes and line breaks that only an attribute needs escaped.
TEST(TextHelpers, ElementTextEscapesWhatContentNeeds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
        {"&amp;", "&amp;amp;"},  // nothing counts as escaped already
        {R"("q" 'a')", R"("q" 'a')"},
        {"l\nc\rt\t", "l\nc\rt\t"},
        {"caf\xC3\xA9\x01", "caf\xC3\xA9\x01"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(escape_xml_text(in), out) << ::testing::PrintToString(in);
    }
    for (const char* both : {"&", "<", ">", "x&<>y"}) {
        EXPECT_EQ(escape_xml_text(both), escape_xml_attribute(both)) << both;
    }
}

}  // namespace
}  // namespace quon::pathwalk
