// The whole-file reader's size bound and the bounded prefix that log lines
// carry of a document.
#include "documents/text_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "documents_test_util.h"

namespace quon {
namespace {

using textfile::kLoggedDocumentPrefix;
using textfile::kMaxDocumentBytes;

class DocTextFilesTest : public testing::DocumentsTest {};

TEST_F(DocTextFilesTest, FilesAboveTheBoundAreRefusedUnread) {
    struct Case {
        const char* name;
        std::uintmax_t size;
        bool read;
    };
    const Case cases[] = {{"at_bound", kMaxDocumentBytes, true},
                          {"one_above", kMaxDocumentBytes + 1, false},
                          {"hundred_mb", std::uintmax_t{100} << 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sparse files: the size is what counts, not what is on disk.
        testing::write_bytes(path(c.name), "<x/>");
        std::filesystem::resize_file(path(c.name), c.size);
        for (bool keep_partial : {false, true}) {
            std::error_code error;
            auto bytes = textfile::read_all(path(c.name), error, keep_partial);
            if (c.read) {
                ASSERT_TRUE(bytes.has_value());
                EXPECT_EQ(bytes->size(), c.size);
                EXPECT_FALSE(error);
            } else {
                EXPECT_FALSE(bytes.has_value());
                EXPECT_EQ(error, std::errc::file_too_large);
            }
        }
    }
}

TEST_F(DocTextFilesTest, LoggedPrefixIsBoundedAndEndsOnWholeCharacters) {
    EXPECT_EQ(textfile::logged_prefix("<a>caf\xC3\xA9</a>"), "<a>caf\xC3\xA9</a>");
    const std::string exact(kLoggedDocumentPrefix, 'a');
    EXPECT_EQ(textfile::logged_prefix(exact).size(), kLoggedDocumentPrefix);

    // A two-byte character straddling the bound is left out whole.
    const std::string straddling = std::string(kLoggedDocumentPrefix - 1, 'a') + "\xC3\xA9" + "b";
    EXPECT_EQ(textfile::logged_prefix(straddling), std::string(kLoggedDocumentPrefix - 1, 'a'));
    // A four-byte one that ends exactly at the bound stays.
    const std::string fitting =
        std::string(kLoggedDocumentPrefix - 4, 'a') + "\xF0\x9F\x98\x80" + "b";
    EXPECT_EQ(textfile::logged_prefix(fitting), fitting.substr(0, kLoggedDocumentPrefix));
}

}  // namespace
}  // namespace quon
