#include "runner/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "runner/flows/console_io.h"
#include "support/child_process.h"
#include "support/runner_test_util.h"

namespace quon {
namespace {

// The usage text byte for byte against the fixture.
TEST(RunnerConsole, UsageTextIsTheFixedText) {
    const std::string expected =
        quon::testing::read_file(std::string(QUON_FIXTURES_DIR) + "/runner/usage.txt");
    ASSERT_EQ(expected.size(), 1754u);
    EXPECT_EQ(std::string(kUsageText), expected);
}

TEST(RunnerConsole, PrintUsageAddsOneNewline) {
    ::testing::internal::CaptureStdout();
    print_usage();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.size(), 1755u);
    EXPECT_EQ(printed, std::string(kUsageText) + "\n");
}

TEST(RunnerConsole, PrintLine) {
    ::testing::internal::CaptureStdout();
    print_line("one");
    print_line("");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "one\n\n");
}

// Standard output's reader has gone: the process is not ended, the console
// is no longer written, and a program it starts has SIGPIPE at its default,
// however the process itself was started (as under a service manager that
// ignores SIGPIPE, or by a shell).
TEST(RunnerConsole, AClosedConsoleEndsNothing) {
    for (const auto started_with : {SIG_DFL, SIG_IGN}) {
        SCOPED_TRACE(started_with == SIG_IGN ? "started ignoring SIGPIPE" : "started at default");
        const auto child = quon::testing::run_in_child([&](int report) {
            ::signal(SIGPIPE, started_with);
            survive_a_closed_console();
            int fds[2];
            if (::pipe(fds) != 0) ::_exit(3);
            ::close(fds[0]);
            // grep reports the signal state it was started with.
            const std::string status = quon::testing::program_output(
                {"/bin/grep", "-E", "^Sig(Ign|Cgt):", "/proc/self/status"});
            ::dup2(fds[1], STDOUT_FILENO);
            print_line("to nobody");
            print_line("again");
            quon::testing::write_report(report, "alive\n" + status);
        });
        ASSERT_TRUE(child.ran);
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
            << "status " << child.status;
        EXPECT_TRUE(child.text.starts_with("alive\n")) << child.text;
        for (const char* field : {"SigIgn:", "SigCgt:"}) {
            const auto at = child.text.find(field);
            ASSERT_NE(at, std::string::npos) << child.text;
            const unsigned long long mask = std::stoull(child.text.substr(at + 7), nullptr, 16);
            EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << field << " " << child.text;
        }
    }
}

// What standard output gives a line written while it is a working pipe.
std::string written_to_a_pipe(const std::function<void()>& write) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    write();
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    return quon::testing::read_to_end(fds[0]);
}

// Only a reader that went away ends console output: after a full disk under a
// redirect (/dev/full) or a pipe that would block (EAGAIN) the next line is
// written again; after a closed pipe (EPIPE) nothing is, wherever standard
// output leads. Both console writers, each in a process of its own.
TEST(RunnerConsole, OnlyAReaderThatWentAwayEndsTheConsole) {
    struct Writer {
        const char* name;
        std::function<void(const std::string&)> line;
    } writers[] = {
        {"print_line", [](const std::string& text) { print_line(text); }},
        {"print", [](const std::string& text) { print(text + "\n"); }},
    };
    // Each failure in turn, then a line to a working pipe; the reader going
    // away comes last, for it is for good.
    const std::function<void()> failures[] = {
        [] {
            const int full = ::open("/dev/full", O_WRONLY);
            ::dup2(full, STDOUT_FILENO);
            ::close(full);
        },
        [] {
            int fds[2];
            if (::pipe2(fds, O_NONBLOCK) != 0) return;
            const std::string block(4096, 'x');
            while (::write(fds[1], block.data(), block.size()) > 0) {
            }
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[1]);  // the read end stays open: the pipe is only full
        },
        [] {
            int fds[2];
            if (::pipe(fds) != 0) return;
            ::close(fds[0]);
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[1]);
        },
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        const auto child = quon::testing::run_in_child([&](int report) {
            survive_a_closed_console();
            std::string got;
            for (const auto& fail : failures) {
                fail();
                writer.line("lost");
                got += written_to_a_pipe([&] { writer.line("next"); }) + "|";
            }
            quon::testing::write_report(report, got);
        });
        ASSERT_TRUE(child.ran);
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
            << "status " << child.status;
        EXPECT_EQ(child.text, "next\n|next\n||");
    }
}

}  // namespace
}  // namespace quon
