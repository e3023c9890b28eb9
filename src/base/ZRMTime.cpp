/*
 * Keeps a time as seconds since the epoch, with zero meaning unset. Every text and component
 * getter turns the seconds into local calendar fields through quon::base::to_local_time and fails
 * on zero or on a failed conversion. SetComponents goes the other way: it checks ranges, writes
 * the fields into a text, parses that text with strptime, and converts the result through
 * quon::base::from_local_time. ZRMGuid compares its four fields in declaration order.
 */
#include "base/ZRMTime.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>

#include "base/system_seams.h"

namespace {

bool LocalTime(std::int64_t seconds, std::tm& out) {
    return quon::base::to_local_time(static_cast<std::time_t>(seconds), out);
}

ZRMString FromUtf8(const char* text) { return ZRMString(text, ZRMStringEncoding::UTF8); }

}  // namespace

ZRMTime::ZRMTime() : m_time(0) {}
ZRMTime::ZRMTime(std::int64_t seconds) : m_time(seconds) {}
ZRMTime::ZRMTime(const ZRMTime& other) = default;
ZRMTime& ZRMTime::operator=(const ZRMTime& other) = default;
ZRMTime::~ZRMTime() = default;

ZRMTime ZRMTime::Now() { return ZRMTime(static_cast<std::int64_t>(quon::base::current_time())); }

bool ZRMTime::GetDateString(ZRMString& text, bool shortForm) const {
    text.clear();
    // Zero means unset, so the epoch second itself can never be formatted.
    if (m_time == 0) return false;
    std::tm local{};
    // A failed conversion returns false with `text` already cleared.
    if (!LocalTime(m_time, local)) return false;
    char buffer[100] = {};
    if (shortForm) {
        // tm_mon counts from 0 and tm_year from 1900, and no leading zeros are written: month 2,
        // day 1 and year 126 give "3/1/2026".
        std::snprintf(buffer, sizeof buffer, "%d/%d/%d", local.tm_mon + 1, local.tm_mday,
                      local.tm_year + 1900);
    } else {
        // strftime's %G is the ISO 8601 week-based year, which differs from the calendar year for
        // some days near January 1.
        std::strftime(buffer, sizeof buffer, "%A, %B %d, %G", &local);
    }
    text = FromUtf8(buffer);
    return true;
}

bool ZRMTime::GetTimeString(ZRMString& text) const {
    text.clear();
    if (m_time == 0) return false;
    std::tm local{};
    if (!LocalTime(m_time, local)) return false;
    char buffer[100] = {};
    std::strftime(buffer, sizeof buffer, "%I:%M%p", &local);
    text = FromUtf8(buffer);
    return true;
}

bool ZRMTime::operator==(const ZRMTime& other) const { return m_time == other.m_time; }
bool ZRMTime::operator!=(const ZRMTime& other) const { return m_time != other.m_time; }
bool ZRMTime::operator<(const ZRMTime& other) const { return m_time < other.m_time; }
bool ZRMTime::operator>(const ZRMTime& other) const { return m_time > other.m_time; }

void ZRMTime::Set(std::int64_t seconds) { m_time = seconds; }
std::int64_t ZRMTime::Get() const { return m_time; }
bool ZRMTime::IsSet() const { return m_time != 0; }

bool ZRMTime::GetComponents(int* year, int* month, int* day, int* hour, int* minute, int* second,
                            int* weekday) const {
    if (m_time == 0) return false;
    std::tm local{};
    if (!LocalTime(m_time, local)) return false;
    if (year != nullptr) *year = local.tm_year + 1900;
    if (month != nullptr) *month = local.tm_mon + 1;
    if (day != nullptr) *day = local.tm_mday;
    if (hour != nullptr) *hour = local.tm_hour;
    if (minute != nullptr) *minute = local.tm_min;
    if (second != nullptr) *second = local.tm_sec;
    // tm_wday counts Sunday as 0, so adding one gives 1 to 7.
    if (weekday != nullptr) *weekday = local.tm_wday + 1;
    return true;
}

bool ZRMTime::SetComponents(int year, int month, int day, int hour, int minute, int second) {
    // Day 31 passes this check for every month; the year must be above 1600.
    if (year <= 1600 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59) {
        return false;
    }
    char text[64];
    // Example: 2026, 3, 1, 14, 5, 0 gives "2026-3-1 14:5:0", which strptime accepts without
    // leading zeros.
    std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d", year, month, day, hour, minute, second);
    std::tm local{};
    if (strptime(text, "%Y-%m-%d %H:%M:%S", &local) == nullptr) return false;
    // The converter is told that daylight saving time is not in effect.
    local.tm_isdst = 0;
    m_time = static_cast<std::int64_t>(quon::base::from_local_time(local));
    return true;
}

// All four fields are plain integers, so zeroing the bytes of the struct clears it.
void ZRMGuid::Clear() { std::memset(this, 0, sizeof *this); }

bool ZRMGuid::operator==(const ZRMGuid& other) const {
    return Data1 == other.Data1 && Data2 == other.Data2 && Data3 == other.Data3 &&
           std::memcmp(Data4, other.Data4, sizeof Data4) == 0;
}
bool ZRMGuid::operator!=(const ZRMGuid& other) const { return !(*this == other); }

bool ZRMGuid::operator<(const ZRMGuid& other) const {
    if (Data1 != other.Data1) return Data1 < other.Data1;
    if (Data2 != other.Data2) return Data2 < other.Data2;
    if (Data3 != other.Data3) return Data3 < other.Data3;
    // memcmp compares the eight bytes as unsigned values from first to last.
    return std::memcmp(Data4, other.Data4, sizeof Data4) < 0;
}
// Defined as the negation of operator<, so it agrees with that ordering.
bool ZRMGuid::operator>=(const ZRMGuid& other) const { return !(*this < other); }
