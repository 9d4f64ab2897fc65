/*
 * Checks the date and time code, in which a TDateTime is a double that counts days from 1899-12-30
 * and holds the time of day as its fraction. The calendar is compared with C++ chrono and the
 * clock with the C library, so both have an independent reference. Failure shows in two ways: the
 * Try functions return false, while the plain encoders and decoders raise EConvertError.
 */
#include "platform/datetime.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "platform/exception.h"

namespace qvl {
namespace {

using namespace std::chrono;

// The C++ calendar counts days from 1970-01-01, which is TDateTime 25569.
constexpr int64_t UnixEpochAsDateTime = 25569;

TEST(DateTimeTest, CalendarMatchesChronoOverSweep) {
    // Every 7th day from 0001-01-01 to 9999-12-31, plus both ends.
    const sys_days first = year{1} / January / 1, last = year{9999} / December / 31;
    for (sys_days d = first; d <= last; d += days{7}) {
        const year_month_day ymd{d};
        // Chrono gives 0 for 1970-01-01, so that date becomes 25569; dates before 1899-12-30 come
        // out negative.
        const int64_t serial = d.time_since_epoch().count() + UnixEpochAsDateTime;
        TDateTime encoded;
        ASSERT_TRUE(TryEncodeDate(int(ymd.year()), int(unsigned(ymd.month())),
                                  int(unsigned(ymd.day())), encoded));
        ASSERT_EQ(encoded, double(serial)) << int(ymd.year());
        int y, m, dd;
        // The added 18 hours must not change the decoded date, on either side of day 0: serial -1
        // becomes -1.75 and still belongs to day -1.
        DecodeDate(CombineDateTime(double(serial), 0.75), y, m, dd);
        ASSERT_EQ(y, int(ymd.year()));
        ASSERT_EQ(m, int(unsigned(ymd.month())));
        ASSERT_EQ(dd, int(unsigned(ymd.day())));
        // DateDelta moves day 0 from 1899-12-30 to the day before 0001-01-01, which makes
        // 0001-01-01 day 1.
        ASSERT_EQ(CivilToDayNumber(y, m, dd), serial + DateDelta);
    }
    EXPECT_EQ(CivilToDayNumber(1, 1, 1), 1);
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
}

TEST(DateTimeTest, InvalidDatesAndTimes) {
    TDateTime v;
    // A year divisible by 100 is a leap year only if 400 divides it too, so 2000 has a 29 February
    // and 1900 has none.
    EXPECT_FALSE(TryEncodeDate(2001, 2, 29, v));
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, v));
    EXPECT_FALSE(TryEncodeDate(1900, 2, 29, v));
    EXPECT_FALSE(TryEncodeDate(0, 1, 1, v));
    EXPECT_FALSE(TryEncodeDate(10000, 1, 1, v));
    EXPECT_FALSE(TryEncodeDate(2000, 13, 1, v));
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
    EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, v));
    EXPECT_THROW(EncodeDate(2000, 0, 1), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
    int y, m, d;
    // 0001-01-01 is serial -693593, so -700000 falls before the first date that can be decoded.
    EXPECT_THROW(DecodeDate(-700000, y, m, d), EConvertError); // before year 1
    EXPECT_THROW(DecodeDate(std::nan(""), y, m, d), EConvertError);
}

TEST(DateTimeTest, TimeOfDayBeforeEpochIsPositive) {
    // -1.25 is 1899-12-29 06:00: the day is the integer part, the time the fraction's magnitude.
    EXPECT_EQ(DateTimeToStr(-1.25), "1899-12-29 06:00:00");
    EXPECT_EQ(DateTimeToStr(1.25), "1899-12-31 06:00:00");
    // Before day 0 the time is subtracted from the day, not added: -1 and 0.25 give -1.25, where a
    // plain sum would give -0.75, a time on day 0.
    EXPECT_EQ(CombineDateTime(EncodeDate(1899, 12, 29), EncodeTime(6, 0, 0, 0)), -1.25);
    int64_t day;
    int32_t ms;
    ASSERT_TRUE(SplitDateTime(-1.5, day, ms));
    EXPECT_EQ(day, -1);
    EXPECT_EQ(ms, MSecsPerDay / 2);
    // A time that rounds to 24:00 moves to the start of the next day.
    ASSERT_TRUE(SplitDateTime(5.9999999999, day, ms));
    // The fraction is less than 0.01 ms short of a full day, so it rounds to 86,400,000 ms; that
    // carries into day 6 and leaves 0 ms.
    EXPECT_EQ(day, 6);
    EXPECT_EQ(ms, 0);
}

TEST(DateTimeTest, TextForms) {
    // A plain sum is right here because the date lies after day 0.
    const TDateTime v = EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 9, 999);
    EXPECT_EQ(DateToStr(v), "2024-02-29");
    EXPECT_EQ(TimeToStr(v), "13:05:09"); // milliseconds are not shown
    EXPECT_EQ(DateTimeToStr(v), "2024-02-29 13:05:09");
    EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 2, 29)), "2024-02-29"); // midnight: date only
    EXPECT_EQ(DateToStr(EncodeDate(1, 1, 1)), "0001-01-01");
}

// Dates need dashes but accept single digits and outer blanks, and nothing may follow them. A
// fraction of a second is decimal, so .5 is 500 ms. The date-time parser also takes a date or a
// time alone, but wants a gap between the two.
TEST(DateTimeTest, Parsing) {
    struct Case {
        const char* text;
        int kind; // 0 date, 1 time, 2 date-time
        bool ok;
        TDateTime expected;
    };
    const TDateTime d = EncodeDate(2020, 1, 5), t = EncodeTime(10, 20, 30, 500);
    const Case cases[] = {
        {"2020-01-05", 0, true, d},
        {" 2020-1-5 ", 0, true, d},
        {"2020/01/05", 0, false, 0},
        {"2020-02-30", 0, false, 0},
        {"2020-01-05 10:00", 0, false, 0},
        {"", 0, false, 0},
        {"10:20:30.5", 1, true, t},
        {"10:20", 1, true, EncodeTime(10, 20, 0, 0)},
        {"24:00:00", 1, false, 0},
        {"10:20:", 1, false, 0},
        {"2020-01-05 10:20:30.5", 2, true, d + t},
        {"2020-01-05", 2, true, d},
        {"10:20:30.5", 2, true, t},
        {"2020-01-0510:20", 2, false, 0},
        {"1899-12-29 06:00", 2, true, -1.25},
        {"x", 2, false, 0},
    };
    for (const Case& c : cases) {
        // No row expects -999, so a parser that reports success without writing its result is
        // caught.
        TDateTime v = -999;
        const bool ok = c.kind == 0   ? TryStrToDate(c.text, v)
                        : c.kind == 1 ? TryStrToTime(c.text, v)
                                      : TryStrToDateTime(c.text, v);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok && c.ok) {
            EXPECT_DOUBLE_EQ(v, c.expected) << c.text;
        }
    }
}

// Now is the local time of the second it is taken in, to the millisecond, on every thread
// (each keeps the last second it converted).
TEST(DateTimeTest, NowIsTheLocalTimeOfItsSecond) {
    const auto check = [] {
        int checked = 0;
        for (int i = 0; i < 2000; ++i) {
            timespec before{}, after{};
            clock_gettime(CLOCK_REALTIME, &before);
            const TDateTime now = Now();
            clock_gettime(CLOCK_REALTIME, &after);
            // If the second changed between the two readings, Now may belong to either one, so the
            // round proves nothing and is skipped.
            if (before.tv_sec != after.tv_sec) continue;
            tm local{};
            ASSERT_NE(localtime_r(&before.tv_sec, &local), nullptr);
            int y, m, d, h, mi, s, ms;
            DecodeDate(now, y, m, d);
            DecodeTime(now, h, mi, s, ms);
            ASSERT_EQ(y, local.tm_year + 1900);
            ASSERT_EQ(m, local.tm_mon + 1);
            ASSERT_EQ(d, local.tm_mday);
            ASSERT_EQ(h, local.tm_hour);
            ASSERT_EQ(mi, local.tm_min);
            // The C library may report second 60 for a leap second, which a TDateTime shows as 59.
            ASSERT_EQ(s, local.tm_sec > 59 ? 59 : local.tm_sec);
            // The milliseconds pass through a fraction of a day and back, so rounding may move
            // them by one.
            ASSERT_GE(ms, int(before.tv_nsec / 1000000) - 1);
            ASSERT_LE(ms, int(after.tv_nsec / 1000000) + 1);
            ++checked;
        }
        // Guards against a run in which each round was skipped and nothing was compared.
        EXPECT_GT(checked, 0);
    };
    check();
    std::thread other(check);
    other.join();
}

} // namespace
} // namespace qvl
