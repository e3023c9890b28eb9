// A process told apart from a later one under the same number: its state and
// start time as /proc shows them, whatever its command name holds, and the
// one-line record of an ID with a start time, read back only as written.
#include "pathwalk/process_stamp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/fork_flushed.h"

namespace quon::pathwalk {
namespace {

TEST(ProcessStamp, RecordIsReadBackOnlyAsWritten) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<ProcessStamp> stamp;
    };
    const Case cases[] = {
        {"as written", format_stamp({1234, 98765}), ProcessStamp{1234, 98765}},
        {"largest start", "7 18446744073709551615\n", ProcessStamp{7, 18446744073709551615ull}},
        {"negative ID, for the caller to judge", "-3 5\n", ProcessStamp{-3, 5}},
        {"empty", "", std::nullopt},
        {"no line end", "12 34", std::nullopt},
        {"one number", "12\n", std::nullopt},
        {"two blanks", "12  34\n", std::nullopt},
        {"words", "abc def\n", std::nullopt},
        {"more after the line", "12 34\n5", std::nullopt},
        {"a second line", "12 34\n56 78\n", std::nullopt},
        {"start out of range", "1 99999999999999999999\n", std::nullopt},
        {"longer than a record", std::string(70, '1') + " 1\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stamp = parse_stamp(c.text);
        ASSERT_EQ(stamp.has_value(), c.stamp.has_value());
        if (!stamp) continue;
        EXPECT_EQ(stamp->id, c.stamp->id);
        EXPECT_EQ(stamp->start, c.stamp->start);
    }
    EXPECT_EQ(format_stamp({1234, 98765}), "1234 98765\n");
}

// A child whose command name looks like the fields after it: the state and
// start time still come from the kernel's own fields, they tell a running
// process from one that has ended, and a reaped one is no process at all.
TEST(ProcessStamp, StatTellsStateAndStartWhateverTheCommandName) {
    const auto self = read_process_stat(0);
    ASSERT_TRUE(self.has_value());
    const auto by_number = read_process_stat(::getpid());
    ASSERT_TRUE(by_number.has_value());
    EXPECT_EQ(self->start, by_number->start);
    EXPECT_FALSE(self->ended());

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::quon::testing::fork_flushed();
    if (child == 0) {
        ::prctl(PR_SET_NAME, ") Z 1 2 3 4 5", 0, 0, 0);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const auto running = read_process_stat(child);
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->ended()) << running->state;
    EXPECT_GE(running->start, self->start);
    EXPECT_EQ(running->parent, ::getpid()) << "read past the command name";
    EXPECT_EQ(running->group, ::getpgrp());

    ::kill(child, SIGKILL);
    std::optional<ProcessStat> zombie;
    for (int i = 0; i < 500; ++i) {
        zombie = read_process_stat(child);
        if (zombie && zombie->ended()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(zombie.has_value());
    EXPECT_TRUE(zombie->ended()) << zombie->state;
    EXPECT_EQ(zombie->start, running->start);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(read_process_stat(child).has_value());
}

// The start time is the kernel's, in clock ticks after boot: a process
// started a moment ago started within a few seconds of the boot clock's now,
// and one started a good while after another shows it.
TEST(ProcessStamp, StartIsTheTimeAfterBootInClockTicks) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    ASSERT_GT(ticks, 0);
    const auto boot_clock = [] {
        struct timespec now {};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    const auto started = [ticks](pid_t pid) {
        const auto stat = read_process_stat(pid);
        return stat ? static_cast<double>(stat->start) / static_cast<double>(ticks) : -1.0;
    };
    const auto sleeper = [] {
        const pid_t child = ::quon::testing::fork_flushed();
        if (child == 0) {
            for (;;) ::pause();
        }
        return child;
    };
    const pid_t first = sleeper();
    ASSERT_GT(first, 0);
    const double first_start = started(first);
    const double first_now = boot_clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const pid_t second = sleeper();
    ASSERT_GT(second, 0);
    const double second_start = started(second);
    for (const pid_t child : {first, second}) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    EXPECT_NEAR(first_start, first_now, 3.0);
    EXPECT_GE(second_start - first_start, 0.5);
    EXPECT_LT(second_start - first_start, 5.0);
}

}  // namespace
}  // namespace quon::pathwalk
