/*
 * Tests ZRMString, which can be viewed as a std::u16string of code units. The tests cover decoding
 * from UTF-8 and narrow bytes, encoding back to UTF-8, conversion to and from wide text, and the
 * helpers for splitting, replacing, trimming, parsing and copying. Table-driven cases compare
 * units directly through a cast to std::u16string, and iconv, run through RunTool, serves as the
 * reference for well-formed UTF-8. Several cases pin down the lenient handling of truncated,
 * overlong or out-of-range input.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/ZRMString.h"
#include "base_test_support.h"

namespace {

using base_test::RunTool;

ZRMString Utf8(const std::string& bytes) {
    return ZRMString(bytes.c_str(), ZRMStringEncoding::UTF8);
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    ZRMStringEncoding encoding;
    std::u16string units;
};

// A truncated sequence at the end is dropped, and a byte above F7 ends decoding, keeping what came
// before. An overlong form is decoded, not rejected. Narrow bytes are sign-extended, so 0xA9
// becomes 0xFFA9 and 0xFF becomes 0xFFFF.
TEST(BaseZRMString, DecodesUtf8LenientlyAndSignExtendsNarrowBytes) {
    const std::vector<DecodeCase> cases = {
        {"empty utf8", "", ZRMStringEncoding::UTF8, u""},
        {"empty narrow", "", ZRMStringEncoding::Narrow, u""},
        {"ascii", "AZ~", ZRMStringEncoding::UTF8, u"AZ~"},
        {"two bytes", "\xC3\xA9", ZRMStringEncoding::UTF8, u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", ZRMStringEncoding::UTF8, u"\u20AC"},
        {"four bytes", "\xF0\x9F\x98\x80", ZRMStringEncoding::UTF8, {0xD83D, 0xDE00}},
        {"highest plane", "\xF4\x8F\xBF\xBF", ZRMStringEncoding::UTF8, {0xDBFF, 0xDFFF}},
        {"continuation as lead", "\x80\x41", ZRMStringEncoding::UTF8, {0x0001}},
        {"cut sequence", "\x41\xC3", ZRMStringEncoding::UTF8, u"A"},
        {"cut four-byte sequence", "\x41\xF0\x9F\x98", ZRMStringEncoding::UTF8, u"A"},
        {"byte above F7 stops", "\x41\xF8\x42", ZRMStringEncoding::UTF8, u"A"},
        {"overlong accepted", "\xC0\xAF", ZRMStringEncoding::UTF8, u"/"},
        {"narrow sign extension", "\xA9", ZRMStringEncoding::Narrow, {0xFFA9}},
        {"narrow long text",
         "abcdefgh\xFF",
         ZRMStringEncoding::Narrow,
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xFFFF}},
    };
    for (const DecodeCase& c : cases) {
        const ZRMString text(c.bytes.c_str(), c.encoding);
        EXPECT_EQ(static_cast<const std::u16string&>(text), c.units) << c.name;
    }
}

TEST(BaseZRMString, NullTextAndUnknownEncodingGiveEmptyStrings) {
    EXPECT_TRUE(ZRMString(nullptr, ZRMStringEncoding::UTF8).empty());
    // An encoding value outside the enumeration yields an empty string, as does a null text.
    EXPECT_TRUE(ZRMString("abc", static_cast<ZRMStringEncoding>(7)).empty());
}

struct EncodeCase {
    std::u16string units;
    std::string bytes;
};

TEST(BaseZRMString, EncodesUnitsToUtf8KeepingLoneSurrogatesAndNul) {
    // A unit that is not part of a valid pair is encoded on its own, so a lone surrogate becomes
    // three bytes. A NUL unit in the middle is kept rather than ending the text.
    const std::vector<EncodeCase> cases = {
        {u"A", "A"},
        {{0x07FF}, "\xDF\xBF"},
        {{0x0800}, "\xE0\xA0\x80"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {{0xD800, 0x0041}, "\xED\xA0\x80\x41"},  // lone high surrogate
        {{0xDC00}, "\xED\xB0\x80"},              // lone low surrogate
        {{0xFFFF}, "\xEF\xBF\xBF"},
        {{0x0041, 0x0000, 0x0042}, std::string("A\0B", 3)},
    };
    for (const EncodeCase& c : cases) {
        EXPECT_EQ(ZRMString(c.units).ToUTF8(), c.bytes);
    }
}

// iconv is the oracle for well-formed text: the units must be iconv's UTF-16LE
// and ToUTF8 must give the input back.
TEST(BaseZRMString, AgreesWithIconvOnWellFormedText) {
    const std::vector<std::string> samples = {
        "plain ASCII text, with punctuation: !?#",
        "Z\xC3\xBCrich \xE2\x82\xAC \xC5\x81\xC3\xB3\x64\xC5\xBA",
        "\xF0\x9F\x98\x80 \xF0\x90\x8D\x88 \xF4\x8F\xBF\xBF \xF0\x90\x80\x80",
        "\xE4\xB8\xAD\xE6\x96\x87 \xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA \xEF\xBF\xBD",
    };
    for (const std::string& sample : samples) {
        // iconv turns the sample into little-endian UTF-16 bytes, which UnitsFromUtf16Le converts
        // to the units ZRMString must hold. The second check is the round trip back to the same
        // bytes.
        const std::string utf16 = RunTool({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, sample);
        const ZRMString text = Utf8(sample);
        EXPECT_EQ(static_cast<const std::u16string&>(text), base_test::UnitsFromUtf16Le(utf16))
            << sample;
        EXPECT_EQ(text.ToUTF8(), sample);
    }
}

TEST(BaseZRMString, ToWStringZeroExtendsEachUnit) {
    // Units are widened one at a time, so surrogate halves stay separate wchar_t values rather
    // than being combined.
    const ZRMString text(std::u16string{0x0041, 0xD83D, 0xDE00, 0xFFFF});
    EXPECT_EQ(text.ToWString(),
              (std::wstring{L'A', wchar_t(0xD83D), wchar_t(0xDE00), wchar_t(0xFFFF)}));
}

TEST(BaseZRMString, WideConstructorKeepsLowSixteenBits) {
    // 0x1F600 does not fit in 16 bits, so only 0xF600 is kept; a null pointer gives an empty
    // string.
    const wchar_t wide[] = {L'a', wchar_t(0x1F600), 0};
    EXPECT_EQ(static_cast<const std::u16string&>(ZRMString(wide)), (std::u16string{u'a', 0xF600}));
    EXPECT_TRUE(ZRMString(static_cast<const wchar_t*>(nullptr)).empty());
}

TEST(BaseZRMString, CopyStopsAtNulButAssignmentAndMovesKeepEverything) {
    const ZRMString withNul(std::u16string{0x0041, 0x0000, 0x0042});
    // The copy constructor stops at the embedded NUL, leaving only "A".
    const ZRMString copy(withNul);
    EXPECT_EQ(static_cast<const std::u16string&>(copy), u"A");

    ZRMString assigned;
    assigned = withNul;
    EXPECT_EQ(assigned.size(), 3u);

    ZRMString source(withNul);
    // source is assigned so that it holds all three units, since building it by copy cut it at the
    // NUL. The move then keeps all three.
    source = withNul;
    const ZRMString moved(std::move(source));
    EXPECT_EQ(moved.size(), 3u);
}

TEST(BaseZRMString, ComparisonAndConcatenationWithByteAndWideTexts) {
    const ZRMString text = Utf8("caf\xC3\xA9");
    // Byte texts are compared and joined as UTF-8 and wide texts as wchar_t units, so both
    // spellings of the word compare equal.
    EXPECT_TRUE(text == "caf\xC3\xA9");
    EXPECT_TRUE("caf\xC3\xA9" == text);
    EXPECT_FALSE(text == "cafe");
    EXPECT_TRUE(text == L"caf\u00e9");
    EXPECT_TRUE(L"caf\u00e9" == text);
    EXPECT_FALSE(text == L"caf");
    EXPECT_EQ((text + " au lait").ToUTF8(), "caf\xC3\xA9 au lait");
    EXPECT_EQ(("un " + text).ToUTF8(), "un caf\xC3\xA9");
    EXPECT_EQ((text + L"!").ToUTF8(), "caf\xC3\xA9!");
    EXPECT_EQ((L"\u00bf" + text).ToUTF8(),
              "\xC2\xBF"
              "caf\xC3\xA9");
    ZRMString appended = Utf8("x");
    appended += "\xE2\x82\xAC";
    EXPECT_EQ(static_cast<const std::u16string&>(appended), u"x\u20AC");
}

TEST(BaseZRMString, SplitAppendsNonEmptyRunsOnly) {
    std::vector<ZRMString> list = {Utf8("kept")};
    // Split appends without clearing, so "kept" stays first, and the empty runs between and after
    // commas are skipped.
    EXPECT_TRUE(Utf8("a,,b,").Split(Utf8(","), list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].ToUTF8(), "a");
    EXPECT_EQ(list[2].ToUTF8(), "b");

    std::vector<ZRMString> multi;
    // Each character of the delimiter text separates on its own, so both ';' and ' ' split " x;y z
    // " into x, y and z.
    EXPECT_TRUE(Utf8(" x;y z ").Split(Utf8("; "), multi));
    ASSERT_EQ(multi.size(), 3u);
    EXPECT_EQ(multi[2].ToUTF8(), "z");

    std::vector<ZRMString> untouched;
    // An empty delimiter returns false and leaves the list untouched.
    EXPECT_FALSE(Utf8("a,b").Split(ZRMString(), untouched));
    EXPECT_TRUE(untouched.empty());
}

TEST(BaseZRMString, ReplaceAllCollapsesRunsAndStopsOnSelfContainingReplacement) {
    ZRMString blanks = Utf8("a  b     c  ");
    // The run of five spaces collapses to a single one, so the replacement is applied again to its
    // own output here: "a  b     c  " becomes "a b c ".
    blanks.ReplaceAll(Utf8("  "), Utf8(" "));
    EXPECT_EQ(blanks.ToUTF8(), "a b c ");

    ZRMString unchanged = Utf8("abc");
    unchanged.ReplaceAll(ZRMString(), Utf8("x"));
    EXPECT_EQ(unchanged.ToUTF8(), "abc");

    ZRMString growing = Utf8("aXa");
    // A replacement that contains the pattern is applied once, so "aXa" becomes "aaXaa" instead of
    // growing without end.
    growing.ReplaceAll(Utf8("a"), Utf8("aa"));
    EXPECT_EQ(growing.ToUTF8(), "aaXaa");
}

TEST(BaseZRMString, SmallQueries) {
    // The second argument is the index where searching starts; starting at 3, the length of "abc",
    // finds nothing.
    EXPECT_TRUE(Utf8("abc").ContainsAnyOf(Utf8("xc"), 0));
    EXPECT_FALSE(Utf8("abc").ContainsAnyOf(Utf8("xa"), 1));
    EXPECT_FALSE(Utf8("abc").ContainsAnyOf(ZRMString(), 0));
    EXPECT_FALSE(Utf8("abc").ContainsAnyOf(Utf8("c"), 3));

    for (const char* special :
         {"~", "`",  "a!", "@", "#", "$", "%", "^", "&", "*", "(", ")", "_", "+", "{", "}",
          ":", "\"", "<",  ">", "?", "/", ".", ",", "'", ";", "[", "]", "=", "-", "|", "\\"}) {
        EXPECT_TRUE(Utf8(special).ContainsSpecialCharacters()) << special;
    }
    EXPECT_FALSE(Utf8("Plain Name 42").ContainsSpecialCharacters());

    EXPECT_FALSE(ZRMString().IsValidFileName());
    EXPECT_TRUE(Utf8("firmware-1.2_x.bin").IsValidFileName());
    // An empty name, or one holding any of these path or wildcard characters, is not a valid file
    // name.
    for (const char* bad : {"a\\b", "a/b", "c:", "a?", "50%", "*", "<", "\"", ">", "|"}) {
        EXPECT_FALSE(Utf8(bad).IsValidFileName()) << bad;
    }

    // Any of the given characters is stripped from both ends until another character is met; if
    // all are stripped the result is empty.
    EXPECT_EQ(Utf8("  xx--hello--xx ").Trim(Utf8(" x-")).ToUTF8(), "hello");
    EXPECT_TRUE(Utf8("xxx").Trim(Utf8("x")).empty());

    // Parsing skips leading spaces, stops at the first character that cannot continue the number
    // and yields 0 when nothing is read; std::hex switches the base.
    EXPECT_EQ(Utf8(" 42 rest").ToUInt(), 42u);
    EXPECT_EQ(Utf8("ff").ToUInt(std::hex), 255u);
    EXPECT_EQ(Utf8("zz").ToUInt(), 0u);
    EXPECT_DOUBLE_EQ(Utf8("2.5e1x").ToDouble(), 25.0);
    EXPECT_DOUBLE_EQ(Utf8("none").ToDouble(), 0.0);
}

TEST(BaseZRMString, SubStringBounds) {
    // The arguments are start and count: start 2 and count 3 of "abcdef" give "cde". A start equal
    // to the length gives an empty string and a start past it throws std::out_of_range, yet an
    // empty string with start 99 returns empty.
    EXPECT_EQ(Utf8("abcdef").SubString(2, 3).ToUTF8(), "cde");
    EXPECT_EQ(Utf8("abc").SubString(3, 1).ToUTF8(), "");
    EXPECT_TRUE(ZRMString().SubString(99, 1).empty());
    EXPECT_THROW(Utf8("abc").SubString(4, 1), std::out_of_range);
}

TEST(BaseZRMString, CopyToBufferWritesUtf8AndNul) {
    const ZRMString text = Utf8("\xC3\xA9t\xC3\xA9");
    char buffer[16];
    std::size_t size = sizeof buffer;
    // On success the result is 0 and size is set to the UTF-8 length without the NUL: 2 + 1 + 2 =
    // 5 bytes here.
    EXPECT_EQ(text.CopyToBuffer(buffer, size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(buffer, "\xC3\xA9t\xC3\xA9");

    std::size_t zero = 0;
    // A zero size, a null buffer, or a buffer smaller than the 6 bytes needed with the NUL each
    // return 1, and the small buffer is left unchanged.
    EXPECT_EQ(text.CopyToBuffer(buffer, zero), 1);
    std::size_t some = 4;
    EXPECT_EQ(text.CopyToBuffer(nullptr, some), 1);
    char small[3] = {'x', 'x', 'x'};
    std::size_t smallSize = sizeof small;
    EXPECT_EQ(text.CopyToBuffer(small, smallSize), 1);
    EXPECT_EQ(small[0], 'x');  // nothing written past the buffer
}

TEST(BaseZRMString, AppendWritesDecimalDigits) {
    ZRMString text = Utf8("n=");
    // Append returns 0 and writes the value in decimal. The extremes of each width are written in
    // full, including the most negative 64-bit value.
    EXPECT_EQ(text.Append(std::int32_t{-7}), 0);
    text += ",";
    text.Append(std::uint32_t{4294967295u});
    text += ",";
    text.Append(std::int64_t{-9223372036854775807LL - 1});
    text += ",";
    text.Append(std::uint64_t{18446744073709551615ULL});
    EXPECT_EQ(text.ToUTF8(), "n=-7,4294967295,-9223372036854775808,18446744073709551615");
}

}  // namespace
