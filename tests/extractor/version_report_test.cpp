// The version reports write their lines through the one console writer: a
// line that could not be written (a full pipe) is lost alone, and the next
// line still reaches the console.
#include "extractor/version_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "extractor_test_util.h"

namespace quon {
namespace {

// Standard output on a non-blocking pipe for the test's life: first full, so
// that a write fails with EAGAIN, then drained.
class FullStdout {
  public:
    FullStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK) != 0) return;
        read_ = fds[0];
        write_ = fds[1];
        const std::string block(4096, 'x');
        while (::write(write_, block.data(), block.size()) > 0) {
        }
        ::dup2(write_, STDOUT_FILENO);
    }
    ~FullStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        for (int fd : {saved_, read_, write_}) ::close(fd);
    }
    FullStdout(const FullStdout&) = delete;
    FullStdout& operator=(const FullStdout&) = delete;

    bool full() const {
        return ::write(write_, "x", 1) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Empties the pipe and returns what it held that is not the filler.
    std::string drain() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        return text.substr(std::min(text.find_first_not_of('x'), text.size()));
    }

  private:
    int saved_ = -1, read_ = -1, write_ = -1;
};

TEST(VersionReport, ALineAfterAFailedWriteStillReachesTheConsole) {
    testing::ScratchLogs logs;
    struct Case {
        const char* name;
        ResultCode (*report)(bool);
        std::string line;
    } cases[] = {
        {"framework version", get_is_framework_version, "Update Package version : 26.03.00.38\n"},
        {"installer version", get_is_installer_version, "QAF Installer version : Not Available\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullStdout out;
        ASSERT_TRUE(out.full());
        EXPECT_EQ(c.report(false), rc::Success) << "a lost line fails no report";
        EXPECT_EQ(out.drain(), "") << "nothing of the line fitted";
        EXPECT_EQ(c.report(false), rc::Success);
        EXPECT_EQ(out.drain(), c.line);
    }
}

}  // namespace
}  // namespace quon
