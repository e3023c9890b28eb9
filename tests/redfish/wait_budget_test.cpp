// The ceilings of the Redfish library's waits on the monotonic clock, the
// waits they run in, the stop, and the bound of one read.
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

// A wait's pauses last as long as meant, whatever passes on the clock besides
// them: the wait counts them itself. Its ceiling comes once that much time has
// passed on the clock, requests included; a pause is then cut to it, and the
// wait may not go on.
TEST_F(WaitBudgetTest, TheCeilingComesOnTheClockAndCutsThePauseToIt) {
    Wait wait("test wait", 100);
    EXPECT_EQ(wait.CeilingSeconds(), 100u);
    EXPECT_TRUE(wait.Pause(30000));
    // A slow answer passes on the clock.
    advance_monotonic_clock_for_testing(60000);
    EXPECT_FALSE(wait.MustEnd());
    EXPECT_EQ(wait.SecondsSinceStart(), 90u);
    // 10 s are left to the ceiling.
    EXPECT_FALSE(wait.Pause(30000));
    EXPECT_TRUE(wait.MustEnd());
    EXPECT_TRUE(WaitsMustEnd());
    // None after it.
    EXPECT_FALSE(wait.Pause(30000));
    EXPECT_EQ(pauses, (std::vector<std::uint64_t>{30000, 10000}));
    TraceMark mark;
    wait.TraceEnded();
    EXPECT_NE(mark.text().find("test wait ended by its ceiling of 100 s"), std::string::npos);
}

// Ceilings: twice the budget, and twice one whole reset handling's limits;
// the largest budgets a caller can give neither overflow nor end at once.
TEST_F(WaitBudgetTest, CeilingsAreTwiceTheBudgetAndTheResetHandling) {
    EXPECT_EQ(CeilingSeconds(720), 1440u);
    EXPECT_EQ(CeilingSeconds(1800, 360 + 40 + 360 + 720), 6560u);
    EXPECT_EQ(CeilingSeconds(0), 0u);
    EXPECT_EQ(CeilingSeconds(4294967295u, 4294967295ull + 760), 17179870700u);
    Wait largest("largest", CeilingSeconds(4294967295u, 4294967295ull + 760));
    EXPECT_EQ(largest.CeilingSeconds(), 17179870700u);
    advance_monotonic_clock_for_testing(4294967295000u);
    EXPECT_FALSE(largest.MustEnd());
    EXPECT_TRUE(largest.Pause(1000));
}

// A wait inside another ends with the ceiling of the one it runs in: its
// pauses are cut to it, and it says which wait's ceiling ended it.
TEST_F(WaitBudgetTest, AnEnclosingCeilingEndsTheWaitsInsideIt) {
    Wait outer("outer wait", 100);
    advance_monotonic_clock_for_testing(85000);
    {
        Wait inner("inner wait", 1440);
        EXPECT_EQ(MsUntilWaitsMustEnd(), 15000u);
        EXPECT_FALSE(inner.Pause(30000));
        EXPECT_TRUE(inner.MustEnd());
        TraceMark mark;
        inner.TraceEnded();
        EXPECT_NE(mark.text().find("inner wait ended by the ceiling of outer wait (100 s)"),
                  std::string::npos);
    }
    EXPECT_EQ(pauses, std::vector<std::uint64_t>{15000});
    EXPECT_TRUE(outer.MustEnd());
}

TEST_F(WaitBudgetTest, AWaitBindsOnlyForItsScope) {
    {
        Wait outer("outer", 0);
        advance_monotonic_clock_for_testing(1);
        EXPECT_TRUE(WaitsMustEnd());
    }
    EXPECT_FALSE(WaitsMustEnd());
    EXPECT_EQ(MsUntilWaitsMustEnd(), std::nullopt);
    EXPECT_FALSE(Wait("alone", 10).MustEnd());
}

TEST_F(WaitBudgetTest, AStopEndsEveryWaitAtOnce) {
    Wait wait("stopping", 1440);
    EXPECT_FALSE(wait.MustEnd());
    quon::platform::request_stop();
    EXPECT_TRUE(wait.MustEnd());
    EXPECT_TRUE(WaitsMustEnd());
    EXPECT_EQ(MsUntilWaitsMustEnd(), 0u);
    // No pause begins.
    EXPECT_FALSE(wait.Pause(30000));
    PauseWithinWaits(40000);
    EXPECT_TRUE(pauses.empty());
    TraceMark mark;
    wait.TraceEnded();
    EXPECT_NE(mark.text().find("stopping ends: the run is stopping"), std::string::npos);
}

// A read's attempts, in every retry loop around it, begin within five
// minutes of its start: the loops inside share the start of the outermost,
// no pause is taken after which no attempt could begin, and a pause is cut
// to what an enclosing wait has left.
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
        // A read inside a wait: no pause after which the wait's ceiling
        // would have come, for no attempt could follow it.
        Wait wait("wait", 25);
        ReadRetries read;
        int attempts = 1;
        while (read.PauseBeforeRetry(10000)) ++attempts;
        // Attempts at 0, 10 and 20 s; the pause to 30 s is not taken.
        EXPECT_EQ(attempts, 3);
        EXPECT_EQ(pauses, std::vector<std::uint64_t>(2, 10000));
        EXPECT_FALSE(wait.MustEnd());
    }
    pauses.clear();
    {
        Wait wait("wait", 5);
        ReadRetries read;
        EXPECT_FALSE(read.PauseBeforeRetry(10000));
        EXPECT_TRUE(pauses.empty());
        // Nor once its ceiling has come.
        advance_monotonic_clock_for_testing(6000);
        EXPECT_FALSE(read.PauseBeforeRetry(1000));
        EXPECT_TRUE(pauses.empty());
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
