/*
 * Tests the narrow VXString and wide VXUString text types, their list-splitting helpers, and the
 * small vx platform functions. Narrow text is UTF-8 and converts to and from wide text; invalid
 * input gives an empty result, and the tests check conversions against iconv through RunTool.
 * Other tests pin down comparison modes, number formatting, trimming, substring bounds, wrapping,
 * tokenizing, command-line splitting, and UTF-16 decoding into a caller's buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/VXPlatform.h"
#include "base/VXString.h"
#include "base/VXStringList.h"
#include "base/VXUString.h"
#include "base_test_support.h"

namespace {

using base_test::RunTool;

// Copies a list into plain standard strings so EXPECT_EQ can compare and print whole lists.
std::vector<std::string> Texts(const std::vector<VXString>& list) {
    return std::vector<std::string>(list.begin(), list.end());
}
std::vector<std::wstring> Texts(const std::vector<VXUString>& list) {
    return std::vector<std::wstring>(list.begin(), list.end());
}

TEST(BaseVXString, CompareModes) {
    VXString upper("ABC");
    const VXString lower("abc");
    EXPECT_FALSE(upper == lower);
    EXPECT_TRUE(upper != lower);
    upper.SetCompareMode(kVXCompareCaseInsensitive);
    EXPECT_EQ(upper.GetCompareMode(), 2);
    EXPECT_TRUE(upper == lower);
    EXPECT_FALSE(lower == upper);  // the left operand's mode decides
    EXPECT_TRUE(upper == "aBc");
    EXPECT_FALSE("aBc" == upper);  // the C-text form is always case-sensitive
    EXPECT_TRUE(VXString("a") < VXString("b"));
    EXPECT_TRUE(VXString("b") >= VXString("b"));
    // With mode 2, Compare returns exactly what strcasecmp returns, not just its sign.
    EXPECT_EQ(VXString("abc").Compare(VXString("ABD"), 2), strcasecmp("abc", "ABD"));
    // Texts compare as C texts: an embedded NUL ends them.
    EXPECT_TRUE(VXString(std::string("ab\0x", 4)) == VXString("ab"));

    VXString copy;
    // Copy assignment takes the source's compare mode along with its text.
    copy = upper;
    EXPECT_EQ(copy.GetCompareMode(), 2);
    copy = "xyz";
    EXPECT_EQ(copy.GetCompareMode(), 2);  // the text changes, the mode stays
}

TEST(BaseVXString, NumberTexts) {
    // A narrow 32-bit integer prints as hexadecimal with at least four digits: 42 gives "002A",
    // while 0x12345 needs five.
    EXPECT_EQ(VXString(std::int32_t{42}), "002A");
    EXPECT_EQ(VXString(std::int32_t{0x12345}), "12345");
    EXPECT_EQ(VXString(std::uint32_t{0xABCDEF01u}), "ABCDEF01");
    // Floating values print with six decimals, as printf's %f does.
    EXPECT_EQ(VXString(1.5), "1.500000");
    EXPECT_EQ(VXString(0.25f), "0.250000");
    VXString assigned("x");
    assigned.SetCompareMode(2);
    // Assigning a number replaces the text but keeps the compare mode, just as assigning C text
    // does.
    assigned = std::int32_t{255};
    EXPECT_EQ(assigned, "00FF");
    EXPECT_EQ(assigned.GetCompareMode(), 2);
    // Wide text of a signed 32-bit value is decimal padded to four digits (26 gives "0026"), while
    // an unsigned value prints in hexadecimal (26 gives "001A").
    EXPECT_EQ(VXUString(std::int32_t{26}), L"0026");
    EXPECT_EQ(VXUString(std::uint32_t{26}), L"001A");
    // A 64-bit value prints all its hexadecimal digits, with no cut to 32 bits.
    EXPECT_EQ(VXUString(std::int64_t{0x123456789}), L"123456789");
    EXPECT_EQ(VXUString(2.5), L"2.500000");
}

// Narrow and wide texts convert as UTF-8: text that is not ASCII is kept; only
// text that is not valid UTF-8 (or not encodable) becomes empty.
TEST(BaseVXString, NarrowWideConversionsUseUtf8) {
    const std::string utf8 = "Ger\xC3\xA4t \xE2\x80\x93 \xF0\x9F\x98\x80";
    // iconv gives four little-endian bytes per code point; the loop copies each group into a
    // wchar_t, and the bound i + 3 < size skips a trailing partial group.
    const std::string utf32 = RunTool({"iconv", "-f", "UTF-8", "-t", "UTF-32LE"}, utf8);
    std::wstring expected;
    for (std::size_t i = 0; i + 3 < utf32.size(); i += 4) {
        std::uint32_t cp = 0;
        std::memcpy(&cp, utf32.data() + i, 4);
        expected.push_back(static_cast<wchar_t>(cp));
    }
    EXPECT_EQ(static_cast<const std::wstring&>(VXUString(utf8)), expected);
    EXPECT_EQ(static_cast<const std::string&>(VXString(expected.c_str())), utf8);

    EXPECT_TRUE(VXUString("bad \xC3").empty());
    EXPECT_TRUE(VXUString("bad \xC0\xAF overlong").empty());
    EXPECT_TRUE(VXUString("\xED\xA0\x80").empty());  // an encoded surrogate
    EXPECT_TRUE(VXUString(static_cast<const char*>(nullptr)).empty());
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    // An unpaired surrogate cannot be encoded, so the whole narrow result is empty.
    EXPECT_TRUE(VXString(lone).empty());
    EXPECT_TRUE(VXString(static_cast<const wchar_t*>(nullptr)).empty());

    wchar_t buffer[8];
    // ToWide returns the buffer on success; here the decoded text fits in 8 slots with its NUL.
    EXPECT_EQ(VXString("d\xC3\xA9j\xC3\xA0").ToWide(buffer, 8), buffer);
    EXPECT_EQ(std::wstring(buffer), L"d\u00e9j\u00e0");
    // Seven characters plus the NUL need 8 slots, so a 7-slot buffer returns nullptr.
    EXPECT_EQ(VXString("1234567").ToWide(buffer, 7), nullptr);
    EXPECT_EQ(VXString("abc").ToWide(nullptr, 7), nullptr);
    // Invalid UTF-8 still returns the buffer, which then holds an empty string.
    EXPECT_EQ(VXString("\xFF").ToWide(buffer, 8), buffer);
    EXPECT_EQ(buffer[0], L'\0');

    std::ostringstream out;
    out << VXUString(L"\u00e9t\u00e9") << "|" << VXString("x");
    // Streaming a wide string writes it as UTF-8.
    EXPECT_EQ(out.str(), "\xC3\xA9t\xC3\xA9|x");
}

TEST(BaseVXString, TrimSubStringReplaceAll) {
    EXPECT_EQ(VXString("   ").Trim(), "");
    // Only spaces are trimmed: a leading tab and an inner newline stay.
    EXPECT_EQ(VXString("\ta ").Trim(), "\ta");
    EXPECT_EQ(VXUString(L"  w \n ").Trim(), L"w \n");
    VXString moded("");
    moded.SetCompareMode(2);
    // Trim keeps the compare mode of the string it came from.
    EXPECT_EQ(moded.Trim().GetCompareMode(), 2);

    // A start equal to the length, or npos, gives an empty result, but a start past the length
    // throws out_of_range.
    EXPECT_EQ(VXString("abc").SubString(3, 1), "");
    EXPECT_EQ(VXString("abcdef").SubString(1, 3), "bcd");
    EXPECT_EQ(VXString("abc").SubString(std::string::npos, 1), "");
    EXPECT_THROW(VXString("abc").SubString(4, 1), std::out_of_range);
    EXPECT_THROW(VXUString(L"abc").SubString(4, 1), std::out_of_range);
    // A length beyond the end is cut to the remaining characters.
    EXPECT_EQ(VXUString(L"abcdef").SubString(4, 9), L"ef");

    VXString text("aaa");
    // Inserted text is not searched again, so each of the three "a" becomes "aa" once and the call
    // ends.
    text.ReplaceAll(VXString("a"), VXString("aa"));
    EXPECT_EQ(text, "aaaaaa");
    VXString untouched("abc");
    // An empty pattern leaves the text unchanged.
    untouched.ReplaceAll(VXString(""), VXString("x"));
    EXPECT_EQ(untouched, "abc");

    EXPECT_EQ(VXString("ab") + VXString("cd"), "abcd");
    EXPECT_EQ(VXString("ab") + "cd", "abcd");
    EXPECT_EQ(VXUString(L"ab") + L"cd", L"abcd");
    VXUString sum(L"a");
    sum += VXUString(L"b");
    EXPECT_EQ(sum, L"ab");
}

TEST(BaseVXString, WrapBreaksAtBlanks) {
    // A remainder longer than the width breaks at its last blank before that width: "the quick
    // brown fox" at 10 becomes "the quick" plus the 9-character "brown fox".
    EXPECT_EQ(VXString("the quick brown fox").Wrap(10), "the quick\nbrown fox");
    EXPECT_EQ(VXString("short").Wrap(10), "short");
    // A word with no blank is left whole, even when it is longer than the width.
    EXPECT_EQ(VXString("nospaceshere").Wrap(4), "nospaceshere");
    // An existing newline restarts the count: "cd ef gh" is 8 characters, its last blank before
    // position 5 follows "cd", and "ef gh" then fits.
    EXPECT_EQ(VXString("ab\ncd ef gh").Wrap(5), "ab\ncd\nef gh");
    EXPECT_EQ(VXUString(L"one two three").Wrap(7), L"one\ntwo\nthree");
}

TEST(BaseVXStringList, TokenizeAndMultiStrings) {
    std::vector<VXUString> wide = {VXUString(L"stale")};
    // Tokenize clears the list first and drops empty tokens, so delimiters alone or empty input
    // leave it empty.
    VXUString(L",,,").Tokenize(VXUString(L","), wide);
    EXPECT_TRUE(wide.empty());
    wide.push_back(VXUString(L"stale"));
    VXUString(L"").Tokenize(VXUString(L","), wide);
    EXPECT_TRUE(wide.empty());
    VXUString(L"\na\r\n\nb\n").Tokenize(VXUString(L"\n"), wide);
    // Only "\n" is a delimiter here, so the "\r" before it stays in the token.
    EXPECT_EQ(Texts(wide), (std::vector<std::wstring>{L"a\r", L"b"}));

    std::vector<VXString> narrow;
    // Each character of the delimiter text separates tokens on its own.
    VXString(" x  y;z ").Tokenize(VXString(" ;"), narrow);
    EXPECT_EQ(Texts(narrow), (std::vector<std::string>{"x", "y", "z"}));

    // Entries end at each NUL and the list ends at the first empty entry, so the "d" after the
    // double NUL is never read.
    VXString(std::string("a\0bc\0\0d", 7)).SplitMultiString(narrow);
    EXPECT_EQ(Texts(narrow), (std::vector<std::string>{"a", "bc"}));
    VXUString(std::wstring(L"p\0q", 3)).SplitMultiString(wide);
    EXPECT_EQ(Texts(wide), (std::vector<std::wstring>{L"p", L"q"}));

    vx::SplitMultiStringBuffer("one\0two\0\0", narrow);
    EXPECT_EQ(Texts(narrow), (std::vector<std::string>{"one", "two"}));
    vx::SplitWideMultiStringBuffer(L"w\0\0", wide);
    EXPECT_EQ(Texts(wide), (std::vector<std::wstring>{L"w"}));

    char buffer[] = "k1=v1;k2=v2";
    vx::SplitTokens(buffer, VXString(";"), narrow);
    EXPECT_EQ(Texts(narrow), (std::vector<std::string>{"k1=v1", "k2=v2"}));
    EXPECT_STREQ(buffer, "k1=v1");  // modified in place, as strtok leaves it
    wchar_t wideBuffer[] = L"a b";
    vx::SplitWideTokens(wideBuffer, VXUString(L" "), wide);
    EXPECT_EQ(Texts(wide), (std::vector<std::wstring>{L"a", L"b"}));
}

TEST(BaseVXStringList, SplitCommandLine) {
    struct Case {
        std::string line;
        std::vector<std::string> arguments;
    };
    // Quotes keep blanks inside one argument and stay in its text; an unclosed quote gets a
    // closing quote added; a quoted part inside a word joins the pieces around it into one
    // argument; an empty line gives no arguments.
    const std::vector<Case> cases = {
        {"-q \"a b\" -f", {"-q", "\"a b\"", "-f"}},
        {"plain  words here", {"plain", "words", "here"}},
        {"-x /passthrough=\"-a b -c\"", {"-x", "/passthrough=\"-a b -c\""}},
        {"open \"never closed", {"open", "\"never closed\""}},
        {"pre\"fix a\"tail next", {"pre\"fix a\"tail", "next"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<VXString> arguments;
        VXString(c.line).SplitCommandLine(arguments);
        EXPECT_EQ(Texts(arguments), c.arguments) << c.line;
    }
}

TEST(BaseVXStringList, ReadWideTextFileDecodesUtf16) {
    const VXUString text = vx::ReadWideTextFile(VXString(base_test::Fixture("utf16-text.txt")));
    const std::string expected = RunTool({"iconv", "-f", "UTF-16", "-t", "UTF-8"},
                                         base_test::ReadFile(base_test::Fixture("utf16-text.txt")));
    EXPECT_EQ(static_cast<const std::string&>(VXString(text.c_str())), expected);
    // A missing file gives empty text, whereas VXModuleFile throws.
    EXPECT_TRUE(vx::ReadWideTextFile(VXString("/nonexistent/file")).empty());
}

TEST(BaseVXPlatform, SmallFunctions) {
    // Empty or non-hex text returns 0xFFFFFFFF.
    EXPECT_EQ(vx::HexValue(L""), 0xFFFFFFFFu);
    EXPECT_EQ(vx::HexValue(L"1a2B"), 0x1A2Bu);
    EXPECT_EQ(vx::HexValue(L"zz"), 0xFFFFFFFFu);
    // A null pointer gives 4294967295, leading blanks and a trailing "\r" are accepted, and text
    // that is not a number gives 0.
    EXPECT_EQ(vx::WideDecimalValue(nullptr), 4294967295L);
    EXPECT_EQ(vx::WideDecimalValue(L" 6047\r"), 6047);
    EXPECT_EQ(vx::WideDecimalValue(L"x"), 0);
    char buffer[64];
    vx::IntToText(-12, buffer);
    EXPECT_STREQ(buffer, "-12");
    vx::FloatToText(buffer, 2.25f);
    // FloatToText writes one decimal, so 2.25 gives "2.2".
    EXPECT_STREQ(buffer, "2.2");
    vx::FloatToText(buffer, -3.4e38f);
    // A very large value is written in full digits ending in ".0", not in exponent form.
    EXPECT_EQ(std::string(buffer).rfind("-33999999", 0), 0u);
    EXPECT_EQ(std::string(buffer).substr(std::strlen(buffer) - 2), ".0");
    vx::IntToText(1, nullptr);
    vx::FloatToText(nullptr, 1.0f);
    // Output is cut to fit size 6, meaning five characters plus the NUL, and the call returns 0.
    EXPECT_EQ(vx::FormatToBuffer(buffer, 6, "%s-%d", "abc", 123), 0);
    EXPECT_STREQ(buffer, "abc-1");
    EXPECT_EQ(vx::GetLanguage(), "en");
    EXPECT_EQ(vx::GetZero(), 0);
    EXPECT_EQ(vx::IsRoot(), geteuid() == 0);
}

TEST(BaseVXPlatform, Utf16ToUtf8AgreesWithIconv) {
    const std::string utf16 = base_test::ReadFile(base_test::Fixture("utf16-text.txt"));
    const std::string expected = RunTool({"iconv", "-f", "UTF-16", "-t", "UTF-8"}, utf16);
    std::vector<char> out(expected.size());
    // The return value is the number of UTF-8 bytes written, and here the output exactly fills the
    // buffer.
    EXPECT_EQ(vx::Utf16ToUtf8(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(),
                              out.data(), out.size()),
              expected.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    // One byte short: nothing.
    EXPECT_EQ(vx::Utf16ToUtf8(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(),
                              out.data(), out.size() - 1),
              0u);
    const unsigned char noMark[] = {'a', 0};
    // Input without the FF FE mark is refused.
    EXPECT_EQ(vx::Utf16ToUtf8(noMark, 2, out.data(), out.size()), 0u);
    const unsigned char lone[] = {0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00, 0x42};  // odd last byte
    char small[8];
    // The lone high surrogate is written as its own three-byte sequence, unlike VXModuleFile,
    // which gives U+FFFD. The odd last byte is dropped, leaving 4 bytes.
    ASSERT_EQ(vx::Utf16ToUtf8(lone, sizeof lone, small, sizeof small), 4u);
    EXPECT_EQ(std::string(small, 4), "\xED\xA0\x80\x41");
    EXPECT_EQ(vx::Utf16ToUtf8(nullptr, 4, small, sizeof small), 0u);
}

}  // namespace
