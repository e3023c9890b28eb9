// The Redfish library's waits, which no clock ends, the stop, and the bound
// of one read.
#include "redfish/wait_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform_hooks.h"
#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"
#include "redfish_test_support.h"
#include "support/reset_between_tests.h"

QUON_RESET_BEFORE_EACH_TEST(quon::testing::reset_platform_state_for_testing);

namespace quon::redfish {
namespace {

using quon::redfish_test::TraceMark;
using quon::testing::advance_monotonic_clock_for_testing;

// Pauses are recorded, not slept: they pass on the clock alone.
class WaitBudgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quon::testing::set_sleeper_for_testing([this](std::uint64_t ms) { pauses.push_back(ms); });
    }
    void TearDown() override { quon::testing::set_sleeper_for_testing({}); }

    std::vector<std::uint64_t> pauses;
};

// A wait's pauses last as long as meant, however much passes on the clock
// besides them (slow answers, a long reset handling): no clock ends a wait,
// not even after the largest budget a caller can give.
TEST_F(WaitBudgetTest, NoClockEndsAWait) {
    const Wait wait("test wait");
    EXPECT_TRUE(wait.Pause(30000));
    advance_monotonic_clock_for_testing(4294967295000u);
    EXPECT_FALSE(wait.MustEnd());
    EXPECT_TRUE(wait.Pause(30000));
    advance_monotonic_clock_for_testing(4294967295000u);
    EXPECT_TRUE(wait.Pause(30000));
    EXPECT_EQ(pauses, std::vector<std::uint64_t>(3, 30000));
    TraceMark mark;
    wait.TraceEnded();
    EXPECT_EQ(mark.text().find("test wait"), std::string::npos);
}

TEST_F(WaitBudgetTest, AStopEndsEveryWaitAtOnce) {
    const Wait wait("stopping");
    EXPECT_FALSE(wait.MustEnd());
    quon::platform::request_stop();
    EXPECT_TRUE(wait.MustEnd());
    // No pause begins.
    EXPECT_FALSE(wait.Pause(30000));
    EXPECT_TRUE(pauses.empty());
    TraceMark mark;
    wait.TraceEnded();
    EXPECT_NE(mark.text().find("stopping ends: the run is stopping"), std::string::npos);
}

// A read's attempts, in every retry loop around it, begin within five
// minutes of its start: the loops inside share the start of the outermost,
// no pause is taken after which no attempt could begin.
TEST_F(WaitBudgetTest, AReadBeginsNoAttemptAfterFiveMinutes) {
    {
        ReadRetries read;
        int attempts = 1;
        while (read.PauseBeforeRetry(10000)) ++attempts;
        // Attempts at 0, 10, ..., 300 s; the pause to 310 s is not taken.
        EXPECT_EQ(attempts, 31);
        EXPECT_EQ(pauses, std::vector<std::uint64_t>(30, 10000));
        // At 300 s an attempt may still begin, past them none.
        EXPECT_TRUE(read.MayRetry());
        advance_monotonic_clock_for_testing(1000);
        EXPECT_FALSE(read.MayRetry());
    }
    pauses.clear();
    {
        ReadRetries outer;
        advance_monotonic_clock_for_testing(250'000);
        {
            // A GET inside the loop joins the read: 50 s are left to it.
            ReadRetries inner;
            int attempts = 1;
            while (inner.PauseBeforeRetry(10000)) ++attempts;
            EXPECT_EQ(attempts, 6);
        }
        advance_monotonic_clock_for_testing(1000);
        EXPECT_FALSE(outer.MayRetry());
    }
    // The next read starts afresh.
    EXPECT_TRUE(ReadRetries().MayRetry());
    pauses.clear();
    {
        // The wait a read runs in, however long it has lasted, does not
        // shorten the read.
        const Wait wait("wait");
        advance_monotonic_clock_for_testing(100'000'000);
        ReadRetries read;
        int attempts = 1;
        while (read.PauseBeforeRetry(10000)) ++attempts;
        EXPECT_EQ(attempts, 31);
        EXPECT_FALSE(wait.MustEnd());
    }
    pauses.clear();
    {
        ReadRetries read;
        quon::platform::request_stop();
        EXPECT_FALSE(read.MayRetry());
        EXPECT_FALSE(read.PauseBeforeRetry(10000));
        EXPECT_TRUE(pauses.empty());
    }
}

}  // namespace
}  // namespace quon::redfish
