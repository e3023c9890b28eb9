#include "runner/console.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quon
