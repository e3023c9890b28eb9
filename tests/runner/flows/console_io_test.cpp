// The yes/no questions: exact replies, one line end removed, end of input as no,
// a read error as no answer.
#include "runner/flows/console_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace quon {
namespace {

struct ReplyCase {
    const char* name;
    std::string input;
    Reply reply;
    std::string text;
    int invalid;  // "Invalid input." lines printed before the answer
    bool end_of_input;
    friend std::ostream& operator<<(std::ostream& os, const ReplyCase& c) { return os << c.name; }
};

class ReadYesNo : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadYesNo, AcceptsExactRepliesAndEndsAtEndOfInput) {
    const ReplyCase& c = GetParam();
    std::string buffer = c.input;
    std::FILE* in = ::fmemopen(buffer.data(), buffer.size(), "r");
    if (buffer.empty()) in = ::fopen("/dev/null", "r");
    ASSERT_NE(in, nullptr);
    ::testing::internal::CaptureStdout();
    const Answer answer = read_yes_no(in);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::fclose(in);

    EXPECT_EQ(answer.reply, c.reply);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(answer.end_of_input, c.end_of_input);
    std::string expected;
    for (int i = 0; i < c.invalid; ++i) expected += "Invalid input.\n";
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadYesNo,
    ::testing::Values(ReplyCase{"LowerY", "y\n", Reply::Yes, "y", 0, false},
                      ReplyCase{"CarriageReturnBeforeLineFeed", "y\r\n", Reply::Yes, "y", 0, false},
                      ReplyCase{"YesWord", "Yes\n", Reply::Yes, "Yes", 0, false},
                      ReplyCase{"NoWords", "No\n", Reply::No, "No", 0, false},
                      ReplyCase{"TrailingBlankThenYes", "Yes \ny\n", Reply::Yes, "y", 1, false},
                      ReplyCase{"CapitalsThenNo", "YES\nNO\nn\n", Reply::No, "n", 2, false},
                      ReplyCase{"LastLineWithoutLineFeed", "x\nyes", Reply::Yes, "yes", 1, false},
                      // Only a carriage return that stood before a line feed is removed.
                      ReplyCase{"CarriageReturnAtEnd", "y\r", Reply::No, "", 1, true},
                      ReplyCase{"TwoCarriageReturns", "y\r\r\nn\n", Reply::No, "n", 1, false},
                      ReplyCase{"EmptyInputIsNo", "", Reply::No, "", 0, true},
                      ReplyCase{"InvalidThenEndOfInput", "maybe\n", Reply::No, "", 1, true},
                      ReplyCase{"EmptyLineIsInvalid", "\ny\n", Reply::Yes, "y", 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that fails is no answer, and says why; plain end of input has no error.
TEST(ReadYesNoErrors, AReadErrorEndsTheReadingWithItsReason) {
    std::FILE* folder = ::fopen("/", "r");  // reading a folder fails with EISDIR
    ASSERT_NE(folder, nullptr);
    ::testing::internal::CaptureStdout();
    Answer answer = read_yes_no(folder);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::fclose(folder);
    EXPECT_TRUE(answer.end_of_input);
    EXPECT_EQ(answer.read_error, std::strerror(EISDIR));

    std::FILE* empty = ::fopen("/dev/null", "r");
    ASSERT_NE(empty, nullptr);
    answer = read_yes_no(empty);
    std::fclose(empty);
    EXPECT_TRUE(answer.end_of_input);
    EXPECT_EQ(answer.read_error, "");
}

}  // namespace
}  // namespace quon
