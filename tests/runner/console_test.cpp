#include "runner/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
            const bool failed_once = std::ferror(stdout) != 0;
            print_line("again");
            quon::testing::write_report(
                report, std::string(failed_once ? "failed " : "wrote ") + "alive\n" + status);
        });
        ASSERT_TRUE(child.ran);
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
            << "status " << child.status;
        EXPECT_TRUE(child.text.starts_with("failed alive\n")) << child.text;
        for (const char* field : {"SigIgn:", "SigCgt:"}) {
            const auto at = child.text.find(field);
            ASSERT_NE(at, std::string::npos) << child.text;
            const unsigned long long mask = std::stoull(child.text.substr(at + 7), nullptr, 16);
            EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << field << " " << child.text;
        }
    }
}

}  // namespace
}  // namespace quon
