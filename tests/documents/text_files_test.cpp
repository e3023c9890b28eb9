// The whole-file reader's size bound and the bounded prefix that log lines
// carry of a document.
#include "documents/text_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/run_stop.h"
#include "documents_test_util.h"
#include "pathwalk/read_below.h"
#include "support/child_process.h"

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

// What an installer may leave in place of a document: read as nothing but a
// regular file, never through a link, never waiting on a FIFO, and said as
// what it is. Each read runs in a child, bounded by its end (a cap only as a
// fail-safe): a read that blocks is seen as hung.
TEST_F(DocTextFilesTest, ADocumentThatIsNoRegularFileIsRefusedWithoutBlocking) {
    ASSERT_EQ(::mkfifo(path("fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", path("zero.xml").c_str()), 0);
    testing::write_bytes(path("real.xml"), "<x/>");
    ASSERT_EQ(::symlink(path("real.xml").c_str(), path("to_real.xml").c_str()), 0);
    std::filesystem::create_directories(path("folder.xml"));
    std::filesystem::create_directories(path("sub"));
    ASSERT_EQ(::symlink(path("sub").c_str(), path("linked").c_str()), 0);
    testing::write_bytes(path("sub/inner.xml"), "<x/>");
    struct Case {
        const char* name;
        const char* said;
    };
    const Case cases[] = {{"fifo.xml", "it is a FIFO"},
                          {"zero.xml", "it is a symbolic link"},
                          {"to_real.xml", "it is a symbolic link"},
                          {"folder.xml", "it is a folder"}};
    using Reader = std::function<std::optional<std::string>(const std::string&, std::error_code&)>;
    const std::pair<const char*, Reader> readers[] = {
        {"read_all",
         [](const std::string& p, std::error_code& e) { return textfile::read_all(p, e); }},
        {"read_all keeping",
         [](const std::string& p, std::error_code& e) { return textfile::read_all(p, e, true); }},
        {"read_head",
         [](const std::string& p, std::error_code& e) { return textfile::read_head(p, e, true); }}};
    for (const auto& [reader_name, reader] : readers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(reader_name) + " " + c.name);
            const testing::ChildReport report = testing::run_in_child_capped(
                [&, &r = reader](int out) {
                    std::error_code error;
                    const auto bytes = r(path(c.name), error);
                    testing::write_report(out, bytes ? "read" : error.message());
                },
                120);
            if (report.hung) {
                ADD_FAILURE() << "the read blocked";
                continue;
            }
            EXPECT_EQ(report.text, c.said);
        }
    }
    // A folder the caller names is the run's, links and all; below it, the
    // document alone decides.
    std::error_code error;
    EXPECT_EQ(textfile::read_all(path("linked/inner.xml"), error), "<x/>") << error.message();
    // Below an open folder, no link on the way either.
    const int folder = ::open(path(".").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct stat st {};
    pathwalk::NotOpened why;
    const int fd = pathwalk::open_file_below(folder, "linked/inner.xml", st, why);
    ::close(folder);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(why.text(), "a symbolic link is on the way to it");
}

}  // namespace
}  // namespace quon
