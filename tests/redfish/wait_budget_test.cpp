// The measure every wait of the Redfish library takes: time on the monotonic
// clock, requests counted in whole seconds, enclosing waits and the stop.
#include "redfish/wait_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/platform_hooks.h"
#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"
#include "support/reset_between_tests.h"

QUON_RESET_BEFORE_EACH_TEST(quon::testing::reset_platform_state_for_testing);

namespace quon::redfish {
namespace {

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

TEST_F(WaitBudgetTest, MoreWholeSecondsThanTheBudgetSpendIt) {
    WaitBudget budget(60);
    budget.Pause(60000);
    EXPECT_EQ(budget.ElapsedSeconds(), 60u);
    EXPECT_FALSE(budget.Spent());
    // Time outside the wait's steps counts as it passes.
    advance_monotonic_clock_for_testing(990);
    EXPECT_FALSE(budget.Spent());
    advance_monotonic_clock_for_testing(10);
    EXPECT_EQ(budget.ElapsedSeconds(), 61u);
    EXPECT_TRUE(budget.Spent());
    EXPECT_EQ(pauses, std::vector<std::uint64_t>{60000});
}

TEST_F(WaitBudgetTest, ARequestCountsInWholeSeconds) {
    struct Case {
        std::uint64_t requestMs;
        std::uint64_t counted;
    };
    // A wait's budget also binds the requests it runs, as a job poll's does:
    // a step's part-second is still forgiven only once.
    for (const Case& c :
         std::vector<Case>{{0, 0}, {990, 0}, {1000, 1}, {1500, 1}, {120000, 120}, {120400, 120}}) {
        // Large enough that the twenty requests never spend it.
        WaitBudget budget(3600);
        // Twenty requests: what each took beyond its whole seconds never adds up.
        for (int request = 0; request < 20; ++request) {
            const int result = budget.Step([&] {
                advance_monotonic_clock_for_testing(c.requestMs);
                return 7;
            });
            EXPECT_EQ(result, 7);
        }
        EXPECT_EQ(budget.ElapsedSeconds(), 20 * c.counted) << c.requestMs;
    }
}

TEST_F(WaitBudgetTest, AStepThatRunsPastTheBudgetIsNotForgivenBackInsideIt) {
    // A GET whose retry pauses were cut to what the wait had left ends just
    // past the budget; the part-second of that step must not bring the wait
    // back inside it, for itself nor for the wait that encloses it.
    WaitBudget outer(30);
    WaitBudget inner(30);
    advance_monotonic_clock_for_testing(500);
    inner.Step([] { advance_monotonic_clock_for_testing(30600); });
    EXPECT_TRUE(inner.Exceeded());
    EXPECT_TRUE(outer.Exceeded());
    EXPECT_TRUE(WaitsMustEnd());
}

TEST_F(WaitBudgetTest, APauseCountsAsMeantAndItsOvershootInWholeSeconds) {
    struct Case {
        std::uint64_t askedMs;
        std::uint64_t tookMs;
        std::uint64_t counted;
    };
    // The pause counts as meant, its overshoot in whole seconds only.
    const std::vector<Case> cases{{1000, 1000, 1}, {1000, 1900, 1}, {1000, 3500, 3},
                                  {1500, 2400, 1}, {1500, 4300, 3}, {10000, 10999, 10}};
    std::vector<std::uint64_t> asked;
    for (const Case& c : cases) {
        // A sleeper that oversleeps, as a loaded machine's does.
        quon::testing::set_sleeper_for_testing([&](std::uint64_t ms) {
            pauses.push_back(ms);
            advance_monotonic_clock_for_testing(c.tookMs - ms);
        });
        WaitBudget budget(720);
        budget.Pause(c.askedMs);
        asked.push_back(c.askedMs);
        EXPECT_EQ(budget.ElapsedSeconds(), c.counted) << c.askedMs << " took " << c.tookMs;
    }
    EXPECT_EQ(pauses, asked);
}

TEST_F(WaitBudgetTest, AnEnclosingWaitEndsTheWaitsInsideIt) {
    WaitBudget outer(100);
    WaitBudget inner(1000);
    EXPECT_FALSE(WaitsMustEnd());
    // The inner wait's requests count in whole seconds for the outer one too.
    inner.Step([] { advance_monotonic_clock_for_testing(100900); });
    EXPECT_EQ(outer.ElapsedSeconds(), 100u);
    EXPECT_FALSE(inner.Spent());
    inner.Pause(1000);
    EXPECT_TRUE(outer.Exceeded());
    EXPECT_FALSE(inner.Exceeded());
    EXPECT_TRUE(inner.Spent());
    EXPECT_TRUE(WaitsMustEnd());
}

TEST_F(WaitBudgetTest, TheEnclosingWaitLastsOnlyForItsScope) {
    {
        WaitBudget outer(0);
        advance_monotonic_clock_for_testing(1000);
        EXPECT_TRUE(WaitsMustEnd());
    }
    EXPECT_FALSE(WaitsMustEnd());
    EXPECT_FALSE(WaitBudget(10).Spent());
}

TEST_F(WaitBudgetTest, AStopEndsEveryWait) {
    WaitBudget budget(720);
    EXPECT_FALSE(budget.Spent());
    quon::platform::request_stop();
    EXPECT_TRUE(budget.Spent());
    EXPECT_FALSE(budget.Exceeded());
    EXPECT_TRUE(WaitsMustEnd());
    // A pause of a stopping run passes at once and is not counted.
    budget.Pause(30000);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(budget.ElapsedSeconds(), 0u);
}

}  // namespace
}  // namespace quon::redfish
