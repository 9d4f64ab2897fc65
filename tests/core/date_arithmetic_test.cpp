// The calendar arithmetic of DATEADD and DATEDIFF against the C++ <chrono> calendar, over dates
// from year 1 to 9999.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/variant.h"
#include "core/variant_math.h"

namespace qvl {
namespace {

namespace chr = std::chrono;

// Engine day number 1 is 0001-01-01.
constexpr int64_t DayOffset = 719163;

// Moves an engine day onto the chrono time line, whose day 0 is 1970-01-01: day 719163 gives 0,
// and day 1 gives -719162, which is 0001-01-01.
chr::sys_days ToSys(int64_t Day) {
    return chr::sys_days{chr::days{Day - DayOffset}};
}
// Inverse of ToSys, so expected dates worked out in chrono can be compared with engine day
// numbers.
int64_t FromSys(chr::sys_days d) {
    return d.time_since_epoch().count() + DayOffset;
}

// Decides whether DateAddMoment is expected to succeed: a result outside years 1 to 9999 must be
// refused.
bool InCalendar(const chr::year_month_day& d) {
    return d.year() >= chr::year{1} && d.year() <= chr::year{9999};
}

// Month arithmetic with the day cut to the month's last day.
chr::year_month_day AddMonths(chr::year_month_day d, int64_t n) {
    // Adding months in chrono moves only year and month and keeps the day, so 31 January plus one
    // month is 31 February. That date fails ok() and is replaced by the last day of February.
    const chr::year_month_day moved = d + chr::months{n};
    if (moved.ok()) return moved;
    return chr::year_month_day{
        chr::year_month_day_last{moved.year(), chr::month_day_last{moved.month()}}};
}

// Sundays in (Start, End].
int64_t SundaysAfter(chr::sys_days Start, chr::sys_days End) {
    // Start itself is excluded, so a Sunday start has its first counted Sunday seven days later.
    // From a Wednesday (w = 3) it is four days on.
    const unsigned w = chr::weekday{Start}.c_encoding(); // 0 = Sunday
    const chr::sys_days first = Start + chr::days{w == 0 ? 7 : 7 - w};
    // One for the first Sunday and one for each full week after it. With Start on a Wednesday and
    // End 11 days later, (11 - 4) / 7 + 1 gives 2.
    return End < first ? 0 : (End - first).count() / 7 + 1;
}

// A day of the sweep and a pseudo-random time of day derived from it.
int32_t MSecOf(int64_t Day) {
    // The product is taken in 64 bits and the remainder stays below one day's milliseconds, so the
    // cast cannot overflow. Day 1 gives 7919 + 12345 = 20264, or 00:00:20.264.
    return static_cast<int32_t>((Day * 7919 + 12345) % 86400000);
}

TEST(DateArithmeticTest, AddAgreesWithChronoCalendar) {
    // Both signs and steps of many years, so that sweep days near either end also produce results
    // outside the calendar.
    const int64_t steps[] = {1, -1, 2, 11, -13, 25, 120, -500, 4000};
    for (int64_t day = 1; day <= MaxCalendarDay; day += 61) {
        const chr::year_month_day ymd{ToSys(day)};
        for (int64_t n : steps) {
            // Quarters and years are expected to act as 3 and 12 months, including the cut to the
            // month's end: 29 February plus one year is 28 February when the new year has no leap
            // day.
            struct Unit {
                TQVLDatePart Part;
                chr::year_month_day Expected;
            } units[] = {
                {dpMONTH, AddMonths(ymd, n)},
                {dpQUARTER, AddMonths(ymd, 3 * n)},
                {dpYEAR, AddMonths(ymd, 12 * n)},
                {dpDAY, chr::year_month_day{ToSys(day) + chr::days{n}}},
                {dpWEEK, chr::year_month_day{ToSys(day) + chr::weeks{n}}},
            };
            for (const Unit& u : units) {
                // DateAddMoment changes the day and time in place, so each unit starts from fresh
                // copies.
                int64_t d = day;
                int32_t ms = MSecOf(day);
                const bool ok = DateAddMoment(u.Part, n, d, ms);
                ASSERT_EQ(ok, InCalendar(u.Expected)) << day << " + " << n << " of " << int(u.Part);
                if (ok) {
                    ASSERT_EQ(d, FromSys(chr::sys_days{u.Expected}))
                        << day << " + " << n << " of " << int(u.Part);
                    // Calendar units must leave the time of day untouched.
                    ASSERT_EQ(ms, MSecOf(day));
                }
            }
            // Units of the day move along the time line.
            const chr::sys_time<chr::milliseconds> t = ToSys(day) + chr::milliseconds{MSecOf(day)};
            struct TimeUnit {
                TQVLDatePart Part;
                chr::milliseconds Length;
            } timeUnits[] = {{dpHOUR, chr::hours{1}},
                             {dpMINUTE, chr::minutes{1}},
                             {dpSECOND, chr::seconds{1}},
                             {dpMILLISECOND, chr::milliseconds{1}}};
            for (const TimeUnit& u : timeUnits) {
                // The factor 997 makes even small steps carry across days: 997 hours are 41 days
                // and 13 hours.
                const chr::sys_time<chr::milliseconds> moved = t + u.Length * (n * 997);
                // Rounding must go down, not toward zero: before 1970 the count is negative, and
                // truncation would put a moment into the following day.
                const chr::sys_days movedDay = chr::floor<chr::days>(moved);
                int64_t d = day;
                int32_t ms = MSecOf(day);
                const bool ok = DateAddMoment(u.Part, n * 997, d, ms);
                ASSERT_EQ(ok, InCalendar(chr::year_month_day{movedDay}));
                if (ok) {
                    ASSERT_EQ(d, FromSys(movedDay));
                    // Because the day was floored, this remainder runs from 0 to 86399999 even
                    // when the step was negative.
                    ASSERT_EQ(ms, (moved - movedDay).count());
                }
            }
        }
    }
}

TEST(DateArithmeticTest, DiffAgreesWithChronoCalendar) {
    const int64_t gaps[] = {0, 1, 6, 7, 30, 89, 365, 1461, 40000, 3000000};
    // A stride of 97 days is no multiple of 7, so the starts pass through every weekday, which the
    // week count depends on.
    for (int64_t start = 1; start <= MaxCalendarDay; start += 97) {
        for (int64_t gap : gaps) {
            const int64_t end = start + gap;
            if (end > MaxCalendarDay) continue;
            const chr::year_month_day s{ToSys(start)}, e{ToSys(end)};
            // Counts month boundaries crossed, not full months elapsed: 31 January to 1 February
            // is 1. The widening to int64_t comes before the subtraction, because unsigned months
            // would wrap when the end month is the smaller.
            const int64_t months = (int(e.year()) - int(s.year())) * 12 +
                                   (int64_t(unsigned(e.month())) - unsigned(s.month()));
            // Months become quarter indexes 0 to 3 before subtracting, so 31 December to 1 January
            // gives 4 + 0 - 3 = 1.
            const int64_t quarters = (int(e.year()) - int(s.year())) * 4 +
                                     (int64_t(unsigned(e.month()) - 1) / 3) -
                                     (int64_t(unsigned(s.month()) - 1) / 3);
            const chr::sys_time<chr::milliseconds> ts =
                ToSys(start) + chr::milliseconds{MSecOf(start)};
            const chr::sys_time<chr::milliseconds> te = ToSys(end) + chr::milliseconds{MSecOf(end)};
            if (te < ts) continue;
            // The time units also count boundaries, by flooring both ends first: 10:59:59 to
            // 11:00:00 is one hour, though only a second has passed.
            struct Unit {
                TQVLDatePart Part;
                int64_t Expected;
            } units[] = {
                {dpYEAR, int(e.year()) - int(s.year())},
                {dpQUARTER, quarters},
                {dpMONTH, months},
                {dpDAY, (ToSys(end) - ToSys(start)).count()},
                {dpWEEK, SundaysAfter(ToSys(start), ToSys(end))},
                {dpHOUR, (chr::floor<chr::hours>(te) - chr::floor<chr::hours>(ts)).count()},
                {dpMINUTE, (chr::floor<chr::minutes>(te) - chr::floor<chr::minutes>(ts)).count()},
                {dpSECOND, (chr::floor<chr::seconds>(te) - chr::floor<chr::seconds>(ts)).count()},
                {dpMILLISECOND, (te - ts).count()},
            };
            for (const Unit& u : units) {
                int64_t count;
                ASSERT_TRUE(DateDiffMoments(u.Part, start, MSecOf(start), end, MSecOf(end), count));
                ASSERT_EQ(count, u.Expected) << start << ".." << end << " in " << int(u.Part);
            }
        }
    }
}

// The same through value cells, on a coarser sweep: DATEADD of months and DATEDIFF of days.
TEST(DateArithmeticTest, CellsAgreeWithChronoCalendar) {
    for (int64_t day = 1; day <= MaxCalendarDay; day += 997) {
        const chr::year_month_day ymd{ToSys(day)};
        TQVLVariant v(bftDate);
        v.SetAsQVLDate(static_cast<int32_t>(day));
        // DateAdd works on the cell itself, and a result outside the calendar turns it null
        // instead of throwing.
        v.DateAdd(dpMONTH, 7);
        const chr::year_month_day expected = AddMonths(ymd, 7);
        if (!InCalendar(expected)) {
            EXPECT_TRUE(v.GetIsNull());
            continue;
        }
        ASSERT_EQ(v.GetDataType(), bftDate);
        ASSERT_EQ(v.GetAsQVLDate(), FromSys(chr::sys_days{expected})) << day;

        TQVLVariant start(bftDate), end(bftDate), diff;
        start.SetAsQVLDate(static_cast<int32_t>(day));
        end.SetAsQVLDate(v.GetAsQVLDate());
        // The count runs from the first cell to the second. The later date is passed first, so the
        // result is negative: for day 1 and its date seven months on, -212.
        diff.DateDiff(dpDAY, end, start);
        ASSERT_EQ(diff.GetAsInteger(), -(chr::sys_days{expected} - ToSys(day)).count());
    }
}

} // namespace
} // namespace qvl
