// The yes/no questions: exact replies, one line end removed, end of input as no,
// a read error as no answer.
#include "runner/flows/console_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

// The console of a question that could not be read is put right before the
// next one (as the run puts the end of input under standard input when it is
// told to end): the earlier error says nothing of the later question, whose
// line or end of input is read as such.
TEST(ReadYesNoErrors, AnEarlierQuestionsErrorIsNotTheNextOnes) {
    for (const std::string later : {"", "y\n"}) {
        SCOPED_TRACE(later.empty() ? "end of input" : "a reply");
        std::FILE* in = ::fopen("/", "r");  // reading a folder fails with EISDIR
        ASSERT_NE(in, nullptr);
        ::testing::internal::CaptureStdout();
        const Answer first = read_yes_no(in);
        EXPECT_EQ(first.read_error, std::strerror(EISDIR));

        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        ASSERT_EQ(::write(pipe_fds[1], later.data(), later.size()),
                  static_cast<ssize_t>(later.size()));
        ::close(pipe_fds[1]);
        ASSERT_GE(::dup2(pipe_fds[0], ::fileno(in)), 0);
        ::close(pipe_fds[0]);
        const Answer second = read_yes_no(in);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        std::fclose(in);
        EXPECT_EQ(second.read_error, "");
        EXPECT_EQ(second.end_of_input, later.empty());
        EXPECT_EQ(second.reply, later.empty() ? Reply::No : Reply::Yes);
    }
}

}  // namespace
}  // namespace quon
