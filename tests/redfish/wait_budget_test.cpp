// The measure every wait of the Redfish library takes: time on the monotonic
// clock, requests counted in whole seconds, enclosing waits and the stop.
#include "redfish/wait_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

TEST_F(WaitBudgetTest, ARequestIsForgivenItsPartSecondUpToASecondInAll) {
    struct Case {
        std::uint64_t requestMs;
        std::uint64_t counted;  // of twenty such requests
    };
    // A wait's budget also binds the requests it runs, as a job poll's does:
    // what twenty prompt answers take is forgiven, twenty answers of just
    // under a second are forgiven one second in all, and a step's
    // part-second is forgiven only once.
    for (const Case& c : std::vector<Case>{{0, 0},
                                           {40, 0},
                                           {50, 0},
                                           {100, 1},
                                           {990, 18},
                                           {1000, 20},
                                           {1500, 29},
                                           {120000, 2400},
                                           {120400, 2407}}) {
        // Large enough that the twenty requests never spend it.
        WaitBudget budget(3600);
        for (int request = 0; request < 20; ++request) {
            const int result = budget.Step([&] {
                advance_monotonic_clock_for_testing(c.requestMs);
                return 7;
            });
            EXPECT_EQ(result, 7);
        }
        EXPECT_EQ(budget.ElapsedSeconds(), c.counted) << c.requestMs;
    }
}

// A poll that asks, and pauses a second unless its budget is spent: however
// long each answer takes, the wait ends within its budget, the second it
// forgives and the answer under way when it runs out (the "more than" of
// its whole seconds aside); a controller that answers at once still gets
// one query per second of the budget and the one after it.
TEST_F(WaitBudgetTest, AWaitEndsWithinItsBudgetHoweverLongItsAnswersTake) {
    struct Case {
        std::uint64_t answerMs;
        int queries;  // 0: not counted
    };
    for (const Case& c : std::vector<Case>{
             {0, 11}, {20, 11}, {500, 0}, {900, 0}, {990, 0}, {999, 0}, {1000, 0}, {1990, 0}}) {
        SCOPED_TRACE(c.answerMs);
        const std::uint64_t start = quon::platform::monotonic_ms();
        int queries = 0;
        {
            WaitBudget budget(10);
            while (!budget.Spent()) {
                budget.Step([&] {
                    ++queries;
                    advance_monotonic_clock_for_testing(c.answerMs);
                });
                if (budget.Spent()) break;
                budget.Pause(1000);
            }
        }
        const std::uint64_t took = quon::platform::monotonic_ms() - start;
        EXPECT_LE(took, 10'000u + 1000u + 1000u + c.answerMs) << queries << " queries";
        EXPECT_LT(took, 13'000u + c.answerMs / 1000 * 1000) << queries << " queries";
        if (c.queries != 0) {
            EXPECT_EQ(queries, c.queries);
        }
    }
}

// A wait that asks and then pauses its interval asks until its budget's end:
// with less than an interval left it pauses for what is left and asks once
// more, so a controller that answers promptly gets a query at the end; one
// inside another wait pauses to the nearer end, and asks nothing after it.
TEST_F(WaitBudgetTest, TheLastQueryOfAWaitFallsAtItsBudgetsEnd) {
    struct Case {
        const char* name;
        std::uint64_t seconds;
        std::uint64_t intervalMs;
        std::uint64_t answerMs;
        int queries;
        std::uint64_t lastPauseMs;  // the others are the interval
    };
    const Case cases[] = {
        {"720 s at 30 s, answers at once", 720, 30000, 0, 25, 30000},
        // 691.4 s counted after the 24th query (its first second forgiven):
        // the 25th at 720.4 s.
        {"720 s at 30 s, answers of 100 ms", 720, 30000, 100, 25, 29000},
        {"300 s at 30 s, answers of 200 ms", 300, 30000, 200, 11, 29000},
        {"60 s at 10 s, answers of 3 s", 60, 10000, 3000, 6, 5000},
        {"10 s at 1 s, answers at once", 10, 1000, 0, 11, 1000},
        {"a budget shorter than the interval", 5, 7000, 0, 2, 5000},
        {"an answer that outlasts the budget", 10, 1000, 12000, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pauses.clear();
        const std::uint64_t start = quon::platform::monotonic_ms();
        int queries = 0;
        {
            WaitBudget budget(c.seconds);
            while (!budget.Spent()) {
                budget.Step([&] {
                    ++queries;
                    advance_monotonic_clock_for_testing(c.answerMs);
                });
                if (!budget.PauseBeforeNext(c.intervalMs)) break;
            }
        }
        EXPECT_EQ(queries, c.queries);
        std::vector<std::uint64_t> expected(c.queries - 1, c.intervalMs);
        if (!expected.empty()) expected.back() = c.lastPauseMs;
        EXPECT_EQ(pauses, expected);
        // The last query began within the budget's end at the latest,
        // besides the second forgiven the answers.
        const std::uint64_t took = quon::platform::monotonic_ms() - start;
        EXPECT_LE(took, c.seconds * 1000 + 2000 + c.answerMs);
    }

    pauses.clear();
    {
        WaitBudget outer(100);
        advance_monotonic_clock_for_testing(85000);
        WaitBudget inner(720);
        int queries = 0;
        while (!inner.Spent()) {
            ++queries;
            if (!inner.PauseBeforeNext(30000)) break;
        }
        EXPECT_EQ(queries, 2);
        EXPECT_EQ(pauses, std::vector<std::uint64_t>{15000});
        EXPECT_FALSE(outer.Spent());
    }
    // A stop ends the wait without a pause.
    pauses.clear();
    WaitBudget stopping(60);
    quon::platform::request_stop();
    EXPECT_FALSE(stopping.PauseBeforeNext(10000));
    EXPECT_TRUE(pauses.empty());
}

// A wait's first query is sent whatever its budget: at once with a budget
// of 0, at the budget's end with less than an interval, after the interval
// otherwise; as its later queries, it is cut to the end of a wait it runs in,
// and not sent once that wait is spent or a stop was requested.
TEST_F(WaitBudgetTest, TheFirstQueryOfAWaitIsSentWhateverItsBudget) {
    struct Case {
        const char* name;
        std::uint64_t seconds;
        std::uint64_t outerSecondsLeft;  // 0: no wait around it
        bool stop;
        bool sent;
        std::vector<std::uint64_t> pauses;
    };
    const Case cases[] = {
        {"a budget of 0", 0, 0, false, true, {}},
        {"less than an interval", 5, 0, false, true, {5000}},
        {"a whole interval", 60, 0, false, true, {10000}},
        {"a wait around it ends sooner", 60, 3, false, true, {3000}},
        {"a wait around it at its end", 60, -1ull, false, false, {}},
        {"a stop", 60, 0, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quon::testing::reset_wait_clock_for_testing();
        pauses.clear();
        // The wait around it has 100 s and leaves the case's seconds, or has
        // spent its budget when the case gives it none at all.
        WaitBudget outer(100);
        if (c.outerSecondsLeft == -1ull)
            advance_monotonic_clock_for_testing(101000);
        else if (c.outerSecondsLeft > 0)
            advance_monotonic_clock_for_testing((100 - c.outerSecondsLeft) * 1000);
        if (c.stop) quon::platform::request_stop();
        WaitBudget budget(c.seconds);
        EXPECT_EQ(budget.PauseBeforeFirst(10000), c.sent);
        EXPECT_EQ(pauses, c.pauses);
        // The later queries keep to the budget's end: none follows once it has come.
        if (c.sent && c.outerSecondsLeft == 0 && c.seconds < 10) {
            EXPECT_FALSE(budget.PauseBeforeNext(10000));
            EXPECT_EQ(pauses, c.pauses);
        }
    }
}

// A stretch of a wait with limits of its own stops the wait's clock: what it
// takes is not counted, the wait's budget does not end what runs in it, and
// the wait counts on afterwards from where it stopped; a wait around it, and
// a stop, still end what runs in the stretch.
TEST_F(WaitBudgetTest, AStoppedClockNeitherCountsNorBindsItsStretch) {
    {
        WaitBudget wait(60);
        wait.Pause(50000);
        {
            const StoppedClock stopped(wait);
            EXPECT_FALSE(WaitsMustEnd());
            EXPECT_EQ(MsUntilWaitsMustEnd(), std::nullopt);
            // A wait of its own inside, longer than the wait has left.
            WaitBudget inner(720);
            int queries = 1;
            while (inner.PauseBeforeNext(30000)) ++queries;
            EXPECT_EQ(queries, 25);
            advance_monotonic_clock_for_testing(5000);
        }
        EXPECT_EQ(wait.ElapsedSeconds(), 50u);
        EXPECT_TRUE(wait.PauseBeforeNext(30000));
        EXPECT_EQ(pauses.back(), 10000u);
        EXPECT_FALSE(wait.PauseBeforeNext(30000));
        // A spent wait stays spent across a stopped stretch.
        advance_monotonic_clock_for_testing(1000);
        ASSERT_TRUE(wait.Spent());
        {
            const StoppedClock stopped(wait);
            advance_monotonic_clock_for_testing(100000);
        }
        EXPECT_TRUE(wait.Spent());
        EXPECT_EQ(wait.ElapsedSeconds(), 61u);
    }
    pauses.clear();
    {
        WaitBudget outer(100);
        WaitBudget wait(60);
        advance_monotonic_clock_for_testing(59000);
        {
            const StoppedClock stopped(wait);
            // The wait around still binds: it is spent 42 s from now.
            EXPECT_EQ(MsUntilWaitsMustEnd(), 42000u);
            PauseWithinWaits(60000);
            EXPECT_EQ(pauses, std::vector<std::uint64_t>{42000});
            EXPECT_TRUE(WaitsMustEnd());
        }
    }
    pauses.clear();
    {
        WaitBudget wait(60);
        const StoppedClock stopped(wait);
        quon::platform::request_stop();
        EXPECT_TRUE(WaitsMustEnd());
        PauseWithinWaits(40000);
        EXPECT_TRUE(pauses.empty());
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

// A wait inside another pauses no longer than the enclosing one has left, so
// that it ends with it rather than past it; a wait's own budget does not cut
// its own pause, which counts as meant.
TEST_F(WaitBudgetTest, AnEnclosingWaitCutsThePausesOfTheWaitsInsideIt) {
    {
        WaitBudget outer(10);
        advance_monotonic_clock_for_testing(5000);
        WaitBudget inner(360);
        inner.Pause(20000);
        EXPECT_TRUE(inner.Spent());
        // Nothing left to the enclosing wait: no pause at all.
        inner.Pause(20000);
    }
    EXPECT_EQ(pauses, std::vector<std::uint64_t>{6000});
    pauses.clear();
    WaitBudget alone(5);
    alone.Pause(20000);
    EXPECT_EQ(pauses, std::vector<std::uint64_t>{20000});
    EXPECT_EQ(alone.ElapsedSeconds(), 20u);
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
        // A read inside a wait: no pause after which the wait would have
        // spent its budget, for no attempt could follow it.
        WaitBudget wait(25);
        ReadRetries read;
        int attempts = 1;
        while (read.PauseBeforeRetry(10000)) ++attempts;
        // Attempts at 0, 10 and 20 s; the pause to 30 s is not taken.
        EXPECT_EQ(attempts, 3);
        EXPECT_EQ(pauses, std::vector<std::uint64_t>(2, 10000));
        EXPECT_FALSE(wait.Spent());
    }
    pauses.clear();
    {
        WaitBudget wait(5);
        ReadRetries read;
        EXPECT_FALSE(read.PauseBeforeRetry(10000));
        EXPECT_TRUE(pauses.empty());
        // Nor once the wait is spent.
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
