// Host date-time values: TDateTime counts days since 1899-12-30 as a double, the time of day
// being the fraction. Before 1899-12-30 the day is the (negative) integer part and the time of
// day is the absolute value of the fraction: -1.25 is 1899-12-29 06:00.
// Calendar: proleptic Gregorian. Text forms use the fixed regional settings: date "yyyy-mm-dd",
// time "hh:nn:ss".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvl {

using TDateTime = double;

// Day number of 1899-12-30 when 0001-01-01 is day 1.
inline constexpr int32_t DateDelta = 693594;
inline constexpr int32_t MSecsPerDay = 86400000;

bool IsLeapYear(int Year) noexcept;
// Days of a month (1..12) of a year; 0 for a month outside 1..12.
int MonthDays(int Year, int Month) noexcept;

// Day number of a calendar date, 0001-01-01 being day 1 (the date need not be valid).
int64_t CivilToDayNumber(int64_t Year, int Month, int Day) noexcept;
// Calendar date of a day number (0001-01-01 = day 1); years before 1 are proleptic.
void DayNumberToCivil(int64_t DayNumber, int64_t& Year, int& Month, int& Day) noexcept;

// Encoding and decoding; the Encode forms raise EConvertError for an invalid date or time,
// the Decode forms for a value whose date lies outside the years 1..9999 or is not finite.
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result) noexcept;
TDateTime EncodeDate(int Year, int Month, int Day);
void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result) noexcept;
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
void DecodeTime(TDateTime Value, int& Hour, int& Min, int& Sec, int& MSec);
// Joins a date (whole days) and a time of day (fraction in [0, 1)) into one value.
TDateTime CombineDateTime(TDateTime Date, TDateTime Time) noexcept;

// The current local date and time (millisecond precision).
TDateTime Now();

// Splits a value into its day (integer part) and the milliseconds of its time of day
// (rounded, halves to even); a time that rounds to 24:00 moves to 00:00 of the next day.
// Returns false for a value that is not finite or whose day does not fit 64 bits.
bool SplitDateTime(TDateTime Value, int64_t& Day, int32_t& MSecOfDay) noexcept;

// Text forms: "yyyy-mm-dd", "hh:nn:ss" and "yyyy-mm-dd hh:nn:ss" (the time left out when the
// value is exactly midnight). Raise EConvertError for a date outside the years 1..9999.
std::string DateToStr(TDateTime Value);
std::string TimeToStr(TDateTime Value);
std::string DateTimeToStr(TDateTime Value);

// Parsing, blanks around the text allowed: a date is "y-m-d" (year of 1 to 4 digits, month and
// day of 1 or 2), a time "h:n", "h:n:s" or "h:n:s.zzz"; a date-time is a date, a time, or a date,
// blanks and a time.
bool TryStrToDate(std::string_view Text, TDateTime& Result) noexcept;
bool TryStrToTime(std::string_view Text, TDateTime& Result) noexcept;
bool TryStrToDateTime(std::string_view Text, TDateTime& Result) noexcept;

} // namespace qvl
