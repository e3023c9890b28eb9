/*
 * Tests ZRMTime's local-time texts, component get and set, comparisons, and ZRMGuid's comparison
 * and ordering. Each fixture test pins a fixed UTC offset through the testing hook in SetUp, so
 * results do not depend on the host's zone. TearDown resets both the offset and the clock hook.
 * Expected epochs come from LocalEpoch, which turns a wall-clock time in that pinned zone into
 * seconds since the epoch.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/ZRMTime.h"
#include "base/testing_hooks.h"

namespace {

namespace hooks = quon::base::testing;

// 19800 seconds. A fixed offset has no daylight-saving gaps, so every local wall time maps to
// exactly one epoch value.
constexpr long kOffset = 5 * 3600 + 30 * 60;  // a zone east of UTC without daylight saving

// Seconds since the epoch of a local wall-clock time in the test zone.
std::int64_t LocalEpoch(int year, int month, int day, int hour, int minute, int second) {
    // Value-initialised so the fields not set below reach timegm as zero.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, so the offset is taken off. For example, local 2026-03-01
    // 00:05 is the UTC epoch of that wall time minus 19800 s, which is 18:35 UTC the previous day.
    return static_cast<std::int64_t>(timegm(&tm)) - kOffset;
}

class BaseZRMTime : public ::testing::Test {
  protected:
    void SetUp() override { hooks::set_utc_offset_for_testing(kOffset); }
    // Both hooks go back to their defaults so no later test inherits the pinned offset or the fake
    // clock.
    void TearDown() override {
        hooks::set_utc_offset_for_testing(std::nullopt);
        hooks::set_clock_for_testing(nullptr);
    }
};

// A default time and a time of 0 both count as unset: every getter returns false, and a string
// getter also empties its output.
TEST_F(BaseZRMTime, UnsetTimeGivesNothing) {
    ZRMString text(u"stale");
    EXPECT_FALSE(ZRMTime().GetDateString(text, true));
    EXPECT_TRUE(text.empty());
    text = ZRMString(u"stale");
    EXPECT_FALSE(ZRMTime(0).GetTimeString(text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(
        ZRMTime().GetComponents(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ZRMTime().IsSet());
}

struct TextCase {
    std::int64_t time;
    bool shortDate;
    std::string date;
    std::string clock;
};

TEST_F(BaseZRMTime, DateAndTimeTextsInLocalTime) {
    // The clock text is 12-hour with a two-digit hour, so 00:05 shows as 12:05AM and 13:05 as
    // 01:05PM.
    const std::vector<TextCase> cases = {
        {LocalEpoch(2026, 3, 1, 0, 5, 0), true, "3/1/2026", "12:05AM"},
        {LocalEpoch(2026, 12, 31, 13, 5, 59), true, "12/31/2026", "01:05PM"},
        {LocalEpoch(2027, 1, 1, 12, 0, 0), false, "Friday, January 01, 2026", "12:00PM"},
        {LocalEpoch(2026, 7, 4, 23, 59, 0), false, "Saturday, July 04, 2026", "11:59PM"},
    };
    for (const TextCase& c : cases) {
        ZRMString date, clock;
        EXPECT_TRUE(ZRMTime(c.time).GetDateString(date, c.shortDate));
        EXPECT_TRUE(ZRMTime(c.time).GetTimeString(clock));
        EXPECT_EQ(date.ToUTF8(), c.date);
        EXPECT_EQ(clock.ToUTF8(), c.clock);
    }
}

TEST_F(BaseZRMTime, NowReadsTheClock) {
    hooks::set_clock_for_testing([] { return std::time_t{1772323509}; });
    EXPECT_EQ(ZRMTime::Now().Get(), 1772323509);
}

TEST_F(BaseZRMTime, SetComponentsValidatesAndStoresLocalTime) {
    ZRMTime time(1234);
    for (const auto& bad : std::vector<std::vector<int>>{{1600, 1, 1, 0, 0, 0},
                                                         {2026, 13, 1, 0, 0, 0},
                                                         {2026, 0, 1, 0, 0, 0},
                                                         {2026, 1, 0, 0, 0, 0},
                                                         {2026, 1, 32, 0, 0, 0},
                                                         {2026, 1, 1, 24, 0, 0},
                                                         {2026, 1, 1, 0, 60, 0},
                                                         {2026, 1, 1, 0, 0, 60}}) {
        // A rejected set must leave the stored value at 1234.
        EXPECT_FALSE(time.SetComponents(bad[0], bad[1], bad[2], bad[3], bad[4], bad[5]));
        EXPECT_EQ(time.Get(), 1234);
    }
    EXPECT_TRUE(time.SetComponents(2026, 3, 1, 14, 5, 9));
    EXPECT_EQ(time.Get(), LocalEpoch(2026, 3, 1, 14, 5, 9));

    // The -1 starting values show which outputs GetComponents actually wrote.
    int year = 0, month = -1, day = -1, hour = -1, minute = -1, second = -1, weekday = -1;
    EXPECT_TRUE(time.GetComponents(&year, &month, &day, &hour, &minute, &second, &weekday));
    // The expectation numbers weekdays so that Sunday is 1.
    EXPECT_EQ((std::vector<int>{year, month, day, hour, minute, second, weekday}),
              (std::vector<int>{2026, 3, 1, 14, 5, 9, 1}));  // a Sunday

    int onlyYear = 0, untouched = -1;
    // Null pointers mark components the caller does not want.
    EXPECT_TRUE(
        time.GetComponents(&onlyYear, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(onlyYear, 2026);
    EXPECT_EQ(untouched, -1);
}

TEST_F(BaseZRMTime, Comparisons) {
    EXPECT_TRUE(ZRMTime(5) == ZRMTime(5));
    EXPECT_TRUE(ZRMTime(5) != ZRMTime(6));
    EXPECT_TRUE(ZRMTime(5) < ZRMTime(6));
    EXPECT_TRUE(ZRMTime(7) > ZRMTime(6));
    ZRMTime copy;
    copy = ZRMTime(9);
    EXPECT_EQ(copy.Get(), 9);
}

TEST(BaseZRMGuid, ClearCompareAndOrder) {
    ZRMGuid a{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    ZRMGuid b = a;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(a >= b);
    // Changing only the last byte of Data4 makes b larger, so the comparison reaches Data4.
    b.Data4[7] = 9;
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    ZRMGuid c = a;
    c.Data1 = 0;
    c.Data4[0] = 0xFF;
    EXPECT_TRUE(c < a);  // the first field decides
    // After Clear the guid equals a value-initialised one.
    c.Clear();
    const ZRMGuid zero{};
    EXPECT_TRUE(c == zero);
}

}  // namespace
