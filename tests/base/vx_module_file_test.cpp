/*
 * Tests VXModuleFile, which loads a file as wide text, and VXMessageFile, the catalogue that
 * supplies exception text. VXModuleFile decodes UTF-16 when the file starts with the FF FE mark
 * and reads UTF-8 otherwise. Each test writes a file in a temporary directory or uses a fixture,
 * builds the reader, and checks either the decoded text and IsUnicode or the VXException thrown.
 * Code 6047 covers paths that cannot be found and 6046 covers files that exist but cannot be
 * opened. Message text comes from an mc.txt in the working directory, so those tests switch
 * directory with ScopedCwd.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/VXException.h"
#include "base/VXMessageFile.h"
#include "base/VXModuleFile.h"
#include "base_test_support.h"

namespace {

namespace fs = std::filesystem;
using base_test::Fixture;
using base_test::ReadFile;
using base_test::RunTool;
using base_test::TempDir;

// Converts back to UTF-8 so results can be compared with iconv output or raw fixture bytes.
std::string Utf8Of(const VXUString& text) { return VXString(text.c_str()); }

// iconv decodes the fixture independently; the module file must agree exactly.
TEST(BaseVXModuleFile, ReadsUtf16WithNonAsciiAndSurrogatePairs) {
    const VXModuleFile file(VXString(Fixture("utf16-text.txt")));
    EXPECT_TRUE(file.IsUnicode());
    const std::string expected =
        RunTool({"iconv", "-f", "UTF-16", "-t", "UTF-8"}, ReadFile(Fixture("utf16-text.txt")));
    EXPECT_EQ(Utf8Of(file.GetText()), expected);
    // The carriage return stays, and the emoji is one character.
    EXPECT_NE(file.GetText().find(L"one\r\nZ"), std::wstring::npos);
    // Finding 0x1F600 as a single wchar_t shows the surrogate pair was combined, which relies on
    // the 32-bit wchar_t of this platform.
    EXPECT_NE(file.GetText().find(static_cast<wchar_t>(0x1F600)), std::wstring::npos);
}

TEST(BaseVXModuleFile, ReadsUtf8AsItIs) {
    const VXModuleFile file(VXString(Fixture("utf8-text.xml")));
    // UTF-8 input has no mark, so IsUnicode is false and the text equals the file's bytes read as
    // UTF-8.
    EXPECT_FALSE(file.IsUnicode());
    EXPECT_EQ(Utf8Of(file.GetText()), ReadFile(Fixture("utf8-text.xml")));
}

TEST(BaseVXModuleFile, EmptyAndOneByteFiles) {
    const VXModuleFile empty(VXString(Fixture("empty.txt")));
    EXPECT_TRUE(empty.GetText().empty());
    // Zero or one byte cannot hold the two-byte mark, so both files are read as narrow text.
    EXPECT_FALSE(empty.IsUnicode());
    const VXModuleFile one(VXString(Fixture("one-byte.txt")));
    EXPECT_EQ(one.GetText(), L"A");
    EXPECT_FALSE(one.IsUnicode());
}

// One UTF-16 case: a label for failure output, the exact file bytes, and the wide text expected.
struct UnitCase {
    const char* name;
    std::string bytes;
    std::wstring text;
};

TEST(BaseVXModuleFile, Utf16Details) {
    // The table fixes the decoding rules: NUL units are dropped, an odd trailing byte is ignored,
    // an unpaired surrogate becomes U+FFFD, and a pair becomes one code point.
    const std::vector<UnitCase> cases = {
        {"mark only", "\xFF\xFE", L""},
        {"crlf",
         std::string("\xFF\xFE"
                     "a\0\r\0\n\0b\0",
                     10),
         L"a\r\nb"},
        {"nul unit dropped",
         std::string("\xFF\xFE"
                     "a\0\0\0b\0",
                     8),
         L"ab"},
        {"odd last byte ignored",
         std::string("\xFF\xFE"
                     "a\0b",
                     5),
         L"a"},
        {"lone high surrogate",
         std::string("\xFF\xFE\x00\xD8"
                     "a\0",
                     6),
         L"\xFFFD"
         L"a"},
        {"lone low surrogate", std::string("\xFF\xFE\x00\xDC", 4), L"\xFFFD"},
        {"pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), std::wstring(1, wchar_t(0x1F600))},
        {"above latin-1", std::string("\xFF\xFE\x41\x01", 4), L"\u0141"},
    };
    // Every case reuses the file "f", so each WriteFile replaces the previous case's bytes.
    TempDir dir;
    for (const UnitCase& c : cases) {
        base_test::WriteFile(dir / "f", c.bytes);
        const VXModuleFile file(VXString(dir / "f"));
        // Each case begins with the FF FE mark, so each must be detected as UTF-16 even when
        // nothing follows the mark.
        EXPECT_TRUE(file.IsUnicode()) << c.name;
        // The cast to std::wstring lets gtest print both sides on a mismatch.
        EXPECT_EQ(static_cast<const std::wstring&>(file.GetText()), c.text) << c.name;
    }
}

TEST(BaseVXModuleFile, NarrowTextEndsAtNulAndInvalidUtf8GivesEmpty) {
    TempDir dir;
    // A NUL byte ends narrow text, so "abc\0def" reads as "abc".
    base_test::WriteFile(dir / "nul", std::string("abc\0def", 7));
    EXPECT_EQ(VXModuleFile(VXString(dir / "nul")).GetText(), L"abc");
    base_test::WriteFile(dir / "latin1", "caf\xE9");
    // A byte sequence that is not valid UTF-8 empties the whole result, not just the bad part.
    EXPECT_TRUE(VXModuleFile(VXString(dir / "latin1")).GetText().empty());
    base_test::WriteFile(dir / "fe-ff", "\xFE\xFF\x00\x41");
    // Only FF FE counts as the mark; the same two bytes in the other order leave the file
    // non-Unicode.
    EXPECT_FALSE(vx::IsUnicodeFile(VXString(dir / "fe-ff")));
}

// Returns the code of the VXException thrown while constructing the reader, or 0 if nothing is
// thrown, so a test expecting an error also fails when the read succeeds.
int ThrownCode(const std::string& path) {
    try {
        VXModuleFile file{VXString(path)};
    } catch (const VXException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

TEST(BaseVXModuleFile, MissingPathsAndDirectoriesThrow6047) {
    TempDir dir;
    EXPECT_EQ(ThrownCode(dir / "missing.xml"), 6047);
    // A directory, an empty path and a symlink whose target is missing are all reported as not
    // found, the same as a missing file.
    EXPECT_EQ(ThrownCode(dir.path()), 6047);
    EXPECT_EQ(ThrownCode(""), 6047);
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(ThrownCode(dir / "dangling"), 6047);
}

TEST(BaseVXModuleFile, UnopenableFileThrows6046) {
    TempDir dir;
    const std::string path = dir / "locked";
    // Without root, clearing every permission bit makes open fail while the path still exists.
    if (geteuid() != 0) {
        base_test::WriteFile(path, "x");
        fs::permissions(path, fs::perms::none);
    } else if (mknod(path.c_str(), S_IFCHR | 0600, makedev(251, 251)) != 0) {
        // Root reads every file; a device without a driver cannot be opened.
        GTEST_SKIP() << "cannot make a device node here";
    }
    // The path exists in both branches, so the code must be 6046 rather than the 6047 of a missing
    // file.
    EXPECT_EQ(ThrownCode(path), 6046);
}

TEST(BaseVXModuleFile, ExceptionTextComesFromTheCatalogueInTheWorkingDirectory) {
    TempDir dir;
    base_test::ScopedCwd cwd(dir.path());
    try {
        VXModuleFile file{VXString("validation.xml")};
        FAIL() << "no exception";
    } catch (const VXException& e) {
        EXPECT_EQ(e.GetErrorCode(), 6047);
        EXPECT_TRUE(e.GetErrorMessage().empty());  // no mc.txt here
    }
}

TEST(BaseVXModuleFile, ExceptionTextWithACatalogue) {
    TempDir dir;
    fs::copy_file(Fixture("mc.txt"), dir / "mc.txt");
    base_test::ScopedCwd cwd(dir.path());
    try {
        VXModuleFile file{VXString("/no/such/pack\xC3\xA4ge.xml")};
        FAIL() << "no exception";
    } catch (const VXException& e) {
        EXPECT_EQ(e.GetErrorCode(), 6047);
        // The message carries the path exactly as given, decoded from UTF-8 into wide text.
        EXPECT_EQ(e.GetErrorMessage(), L"Cannot find /no/such/pack\u00e4ge.xml.\n");
        // All four accessors give the same text: the narrow ones as UTF-8, the wide ones as
        // decoded characters.
        EXPECT_STREQ(e.GetMessageText(), "Cannot find /no/such/pack\xC3\xA4ge.xml.\n");
        EXPECT_EQ(e.GetNarrowMessage(), "Cannot find /no/such/pack\xC3\xA4ge.xml.\n");
        EXPECT_STREQ(e.GetWideMessage(), L"Cannot find /no/such/pack\u00e4ge.xml.\n");
    }
}

TEST(BaseVXException, Constructors) {
    const VXException narrow(7,
                             "stra\xC3\x9F"
                             "e");
    // The narrow constructor decodes its UTF-8 message into the wide text.
    EXPECT_EQ(narrow.GetErrorMessage(), L"stra\u00dfe");
    const VXException wide(8, L"w");
    EXPECT_EQ(wide.GetErrorCode(), 8);
    VXException copy = narrow;
    // Assignment replaces the message as well as the code, so the copy now reports "w".
    copy = wide;
    EXPECT_STREQ(copy.GetMessageText(), "w");
}

class BaseVXMessageFile : public ::testing::Test {
  protected:
    // Builds a catalogue over the fixture mc.txt for the given language code.
    VXMessageFile Catalogue(const char* language) {
        return VXMessageFile(VXString(Fixture("mc.txt")), VXString(language));
    }
};

TEST_F(BaseVXMessageFile, FormatsWithArgumentsAndLineBreaks) {
    EXPECT_EQ(Catalogue("fr").FormatMessage(6047, 1, L"/tmp/x"), L"Cannot find /tmp/x.\n");
    // With the language "" the catalogue still yields English text, as "fr" does for 6047 on the
    // line above.
    EXPECT_EQ(Catalogue("").FormatMessage(6046, 1, L"/a"), L"Cannot open /a.\n");
    EXPECT_EQ(Catalogue("en").FormatMessage(102, 3, L"one", L"two", L"three"),
              L"Args one and two and three");
    // Placeholders are numbered %1, %2 and so on; the count says how many arguments follow, and
    // placeholders beyond that count stay in the text.
    EXPECT_EQ(Catalogue("en").FormatMessage(102, 1, L"one"), L"Args one and %2 and %3");
    // An id with no record formats to an empty string.
    EXPECT_EQ(Catalogue("en").FormatMessage(9999, 0), L"");
}

TEST_F(BaseVXMessageFile, LanguageChoiceAndDuplicates) {
    EXPECT_EQ(Catalogue("fr").FormatMessage(100, 0), L"Texte fran\u00e7ais");
    EXPECT_EQ(Catalogue("fr").FormatMessage(101, 0), L"English two");   // the later match wins
    EXPECT_EQ(Catalogue("en").FormatMessage(100, 0), L"English text");  // first record wins
    EXPECT_EQ(Catalogue("de").FormatMessage(103, 0), L"Nur deutsch");
    // Id 103 exists only for "de", so "en" gets empty text rather than another language's record.
    EXPECT_EQ(Catalogue("en").FormatMessage(103, 0), L"");
}

TEST_F(BaseVXMessageFile, MissingCatalogueIsCachedEmpty) {
    TempDir dir;
    const VXString path(dir / "mc.txt");
    // The catalogue path does not exist yet, so formatting gives empty text.
    EXPECT_EQ(VXMessageFile(path, VXString("")).FormatMessage(6047, 1, L"/x"), L"");
    // Appearing later changes nothing: the empty table stays cached.
    fs::copy_file(Fixture("mc.txt"), dir / "mc.txt");
    EXPECT_EQ(VXMessageFile(path, VXString("")).FormatMessage(6047, 1, L"/x"), L"");
    // Another language reads the file that is now present, unlike the repeat with "".
    EXPECT_EQ(VXMessageFile(path, VXString("fr")).FormatMessage(6047, 1, L"/x"),
              L"Cannot find /x.\n");
}

}  // namespace
