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
#include <string>
#include <system_error>
#include <thread>

#include "core/run_stop.h"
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

// A stop that comes while a document is being read ends the read at its next
// block: the document comes through a FIFO, and the run is told to end once
// its first block is in. The stop cannot be taken back: in a child process.
TEST_F(DocTextFilesTest, AStopDuringTheReadEndsItAtItsNextBlock) {
    const std::string fifo = path("slow.xml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_IGN);  // the reader may be gone before the writer is done
            std::thread writer([&] {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                const std::string block(std::size_t{64} << 10, ' ');
                bool written = fd >= 0 && ::write(fd, "<r>", 3) == 3;
                for (int i = 0; i < 8 && written; ++i) {
                    if (i == 1) note_run_ending();
                    written = ::write(fd, block.data(), block.size()) > 0;
                }
                if (fd >= 0) ::close(fd);
            });
            std::error_code error;
            const auto bytes = textfile::read_head(fifo, error, true);
            // A writer still waiting for a reader that never came is let go.
            ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            writer.join();
            std::_Exit(bytes.has_value() ? 2 : error != std::errc::operation_canceled ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quon
