// The rule engine's document reader: UTF-16 in both byte orders, narrow text,
// and the path errors of the base library's module file.
#include "rules/rule_file_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/VXException.h"
#include "rules_test_support.h"

namespace {

namespace fs = std::filesystem;
using quon::rules::ReadRuleDocument;
using quon::rules::testing::ScratchDir;
using quon::rules::testing::WriteFile;

TEST(RuleFileReader, ReadsBothByteOrdersAndNarrowText) {
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {"little-endian", std::string("\xFF\xFE<\0a\0/\0>\0", 10), L"<a/>"},
        {"big-endian", std::string("\xFE\xFF\0<\0a\0/\0>", 10), L"<a/>"},
        {"big-endian beyond latin-1", std::string("\xFE\xFF\x01\x41\0a", 6), L"\u0141a"},
        {"big-endian surrogate pair", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6),
         std::wstring(1, wchar_t(0x1F600))},
        {"big-endian odd last byte", std::string("\xFE\xFF\0a\0", 5), L"a"},
        {"big-endian mark only", "\xFE\xFF", L""},
        {"narrow", "<a>b</a>", L"<a>b</a>"},
        {"one byte", "<", L"<"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir.path() / "doc.xml", c.bytes);
        EXPECT_EQ(static_cast<const std::wstring&>(
                      ReadRuleDocument(VXString((dir.path() / "doc.xml").string()))),
                  c.text);
    }
}

TEST(RuleFileReader, PathErrorsAndHugeFilesThrow) {
    ScratchDir dir;
    EXPECT_THROW(ReadRuleDocument(VXString((dir.path() / "absent.xml").string())), VXException);
    EXPECT_THROW(ReadRuleDocument(VXString(dir.path().string())), VXException);
    WriteFile(dir.path() / "huge.xml", "\xFE\xFF");
    fs::resize_file(dir.path() / "huge.xml", quon::rules::kMaxRuleDocumentBytes + 1);
    EXPECT_THROW(ReadRuleDocument(VXString((dir.path() / "huge.xml").string())), std::length_error);
}

}  // namespace
