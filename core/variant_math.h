// Arithmetic and functions of typed values (the operations themselves are members of
// TQVLVariant, see core/variant.h) and the calendar arithmetic behind DATEADD and DATEDIFF.
//
// The calendar is the proleptic Gregorian one of years 1 to 9999. Day numbers count 0001-01-01
// as day 1 (the engine date); a moment is a day number and the milliseconds of its day.
// Both routines compute their results directly, whatever the number of units.
#pragma once

#include <cstdint>

#include "core/shared_types.h"

namespace qvl {

// Day number of 9999-12-31, the last day of the calendar.
inline constexpr int64_t MaxCalendarDay = 3652059;

// Moves the moment (Day, MSecOfDay) by Number units of DatePart. Fields carry into the next
// larger one; for years, quarters and months a day beyond the resulting month's length becomes
// its last day. False, with the moment unchanged, for dpUNDEFINED, an invalid moment or a result
// outside the calendar.
bool DateAddMoment(TQVLDatePart DatePart, int64_t Number, int64_t& Day,
                   int32_t& MSecOfDay) noexcept;

// Number of unit boundaries from the moment Start to the moment End (Start not after End):
// years, quarters, months and days by their calendar fields, weeks by the Sundays reached, the
// units of the day by the boundaries of that unit. False for dpUNDEFINED or an invalid moment.
bool DateDiffMoments(TQVLDatePart DatePart, int64_t StartDay, int32_t StartMSec, int64_t EndDay,
                     int32_t EndMSec, int64_t& Count) noexcept;

} // namespace qvl
