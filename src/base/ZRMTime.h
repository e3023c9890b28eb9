// Calendar time in seconds since the epoch with local-time texts, and the
// 16-byte GUID value.
#pragma once

#include <cstdint>

#include "base/ZRMString.h"

class ZRMTime {
  public:
    ZRMTime();
    ZRMTime(std::int64_t seconds);
    ZRMTime(const ZRMTime& other);
    ZRMTime& operator=(const ZRMTime& other);
    virtual ~ZRMTime();

    static ZRMTime Now();

    // Both clear `text`; false when no time is set.
    // shortForm: "3/1/2026"; otherwise strftime "%A, %B %d, %G".
    bool GetDateString(ZRMString& text, bool shortForm) const;
    // strftime "%I:%M%p", e.g. "02:05PM".
    bool GetTimeString(ZRMString& text) const;

    bool operator==(const ZRMTime& other) const;
    bool operator!=(const ZRMTime& other) const;
    bool operator<(const ZRMTime& other) const;
    bool operator>(const ZRMTime& other) const;

    void Set(std::int64_t seconds);
    std::int64_t Get() const;
    bool IsSet() const;

    // Local-time parts; null pointers are skipped; weekday 1 (Sunday) to 7.
    bool GetComponents(int* year, int* month, int* day, int* hour, int* minute, int* second,
                       int* weekday) const;
    bool SetComponents(int year, int month, int day, int hour, int minute, int second);

  private:
    std::int64_t m_time;
};

struct ZRMGuid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];

    void Clear();
    bool operator==(const ZRMGuid& other) const;
    bool operator!=(const ZRMGuid& other) const;
    // Field by field in declaration order.
    bool operator<(const ZRMGuid& other) const;
    bool operator>=(const ZRMGuid& other) const;
};
