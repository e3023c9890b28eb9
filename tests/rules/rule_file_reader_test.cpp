// The rule engine's document reader: UTF-16 in both byte orders, narrow text,
// and the path errors of the base library's module file.
#include "rules/rule_file_reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "base/VXException.h"
#include "rules_test_support.h"
#include "support/left_in_folder.h"

namespace {

namespace fs = std::filesystem;
using quon::rules::ReadRuleDocument;
using quon::rules::testing::ScratchDir;
using quon::rules::testing::WriteFile;

// A leading FF FE marks little-endian UTF-16 and FE FF big-endian; a surrogate pair becomes one
// wide character, an odd last byte is dropped, a lone mark gives empty text, and bytes without a
// mark are read as narrow text. Explicit lengths keep the embedded zero bytes.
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
        // Each case overwrites the same file, so the cases run in sequence against one path.
        WriteFile(dir.path() / "doc.xml", c.bytes);
        // The cast reads the VXString result as its wide string for comparison.
        EXPECT_EQ(static_cast<const std::wstring&>(
                      ReadRuleDocument(VXString((dir.path() / "doc.xml").string()))),
                  c.text);
    }
}

// A missing file and a directory both throw VXException; a file one byte over
// kMaxRuleDocumentBytes throws std::length_error instead.
TEST(RuleFileReader, PathErrorsAndHugeFilesThrow) {
    ScratchDir dir;
    EXPECT_THROW(ReadRuleDocument(VXString((dir.path() / "absent.xml").string())), VXException);
    EXPECT_THROW(ReadRuleDocument(VXString(dir.path().string())), VXException);
    WriteFile(dir.path() / "huge.xml", "\xFE\xFF");
    // The two mark bytes are written first; resize_file then pads with zero bytes up to the limit
    // plus one.
    fs::resize_file(dir.path() / "huge.xml", quon::rules::kMaxRuleDocumentBytes + 1);
    EXPECT_THROW(ReadRuleDocument(VXString((dir.path() / "huge.xml").string())), std::length_error);
}

using quon::testing::LeftInFolder;
using quon::testing::LeftRow;

// A rule document an installer replaced in the extraction folder (the
// engine reads it there after the update): not read, nothing waits, a
// module-file error as for a file that cannot be opened (a link: as for a
// missing one), and the run is told what stood there.
class RuleDocumentsLeft : public ::testing::TestWithParam<std::tuple<const char*, LeftRow>> {};

// The read runs in a child process, so a read that blocks shows as hung instead of stalling the
// suite; the child reports the exception's error code, or "read" when nothing was thrown. A left
// link expects a different code from every other kind, and the output must name the path, the kind
// and that the file was not read.
TEST_P(RuleDocumentsLeft, AreNotReadAndTheRunIsToldWhatStoodThere) {
    const auto& [name, row] = GetParam();
    LeftInFolder folder("<ActivationRules><Rule/></ActivationRules>");
    // Skips kinds the helper cannot create on this system.
    if (!folder.leave(name, row.left)) GTEST_SKIP() << "cannot leave " << row.kind << " here";
    const quon::testing::ChildReport child = quon::testing::outcome_in_child([&] {
        try {
            ReadRuleDocument(VXString(name));
        } catch (const VXException& e) {
            return std::to_string(e.GetErrorCode());
        }
        return std::string("read");
    });
    ASSERT_TRUE(child.ran);
    ASSERT_FALSE(child.hung) << "the read waited";
    const bool link = row.left == quon::testing::Left::SymbolicLink;
    EXPECT_EQ(child.text.substr(0, child.text.find('\n')), link ? "6047" : "6046") << child.text;
    EXPECT_NE(child.text.find((folder.folder() / name).string() + " is " + row.kind +
                              ", not a regular file: not read"),
              std::string::npos)
        << child.text;
}

// Each file name is paired with every row of kLeftAtAFileRead; test names join the file stem and
// the row name, such as "package_" followed by the row name.
INSTANTIATE_TEST_SUITE_P(LeftByAnInstaller, RuleDocumentsLeft,
                         ::testing::Combine(::testing::Values("package.xml", "validation.xml"),
                                            ::testing::ValuesIn(quon::testing::kLeftAtAFileRead)),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param);
                             name = name.substr(0, name.find('.'));
                             return name + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
