/*
 * Converts between calendar fields, text and the double value of TDateTime. Encoding turns a date
 * into a day count and a time into a fraction; decoding goes back through SplitDateTime, which
 * does the rounding to milliseconds for date and time alike. Parsing moves one Scanner along the
 * text and leaves the range checks of the fields to the TryEncode functions. The only state kept
 * between calls is the local time that Now caches per thread.
 */
#include "platform/datetime.h"

#include <cmath>
#include <ctime>

#include "platform/exception.h"

namespace qvl {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known era-based algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) noexcept {
    // Counts years from March, so that the leap day is the last day of a year and shifts no month
    // start.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, where plain division
    // would give 0 and a negative yoe.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: April gives (153 * 1 + 2) / 5 = 31, the length of March.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) noexcept {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: for doe 146096 the result is 145999 / 365 = 399, and without it the year would come out
    // as 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// 0001-01-01 is day 1 of the engine's day numbers and day -719162 since 1970-01-01.
constexpr int64_t DayNumberOf1970 = 719163;

[[noreturn]] void InvalidDate() {
    throw EConvertError("Invalid argument to date encode");
}
[[noreturn]] void InvalidTime() {
    throw EConvertError("Invalid argument to time encode");
}

void Put2(std::string& out, int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// Text cursor for the parsers.
struct Scanner {
    std::string_view s;
    size_t i = 0;
    bool AtEnd() const { return i >= s.size(); }
    void SkipBlanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
    // Fails when a digit follows the last one allowed, so "123" is no month rather than 12 and a
    // rest. The cursor stays where reading stopped even on failure; a caller that tries another
    // form must put it back.
    bool Number(int minDigits, int maxDigits, int& value) {
        int n = 0;
        value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n < maxDigits) {
            value = value * 10 + (s[i] - '0');
            ++i;
            ++n;
        }
        if (i < s.size() && s[i] >= '0' && s[i] <= '9') return false; // too many digits
        return n >= minDigits;
    }
    bool Char(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
};

bool ScanDate(Scanner& sc, TDateTime& result) {
    int y, m, d;
    return sc.Number(1, 4, y) && sc.Char('-') && sc.Number(1, 2, m) && sc.Char('-') &&
           sc.Number(1, 2, d) && TryEncodeDate(y, m, d, result);
}

bool ScanTime(Scanner& sc, TDateTime& result) {
    int h, n, s = 0, ms = 0;
    if (!sc.Number(1, 2, h) || !sc.Char(':') || !sc.Number(1, 2, n)) return false;
    if (sc.Char(':')) {
        if (!sc.Number(1, 2, s)) return false;
        if (sc.Char('.')) {
            size_t start = sc.i;
            if (!sc.Number(1, 3, ms)) return false;
            // Scales by the number of digits read: ".25" reads 25 from two digits, and one round
            // makes it 250.
            for (size_t k = sc.i - start; k < 3; ++k)
                ms *= 10; // ".5" is half a second
        }
    }
    return TryEncodeTime(h, n, s, ms, result);
}

} // namespace

bool IsLeapYear(int Year) noexcept {
    return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
}

int MonthDays(int Year, int Month) noexcept {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Also guards the table index. The 0 makes TryEncodeDate refuse a bad month, as each Day from
    // 1 up exceeds it.
    if (Month < 1 || Month > 12) return 0;
    return Month == 2 && IsLeapYear(Year) ? 29 : days[Month - 1];
}

int64_t CivilToDayNumber(int64_t Year, int Month, int Day) noexcept {
    return DaysFromCivil(Year, Month, Day) + DayNumberOf1970;
}

void DayNumberToCivil(int64_t DayNumber, int64_t& Year, int& Month, int& Day) noexcept {
    CivilFromDays(DayNumber - DayNumberOf1970, Year, Month, Day);
}

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result) noexcept {
    if (Year < 1 || Year > 9999 || Day < 1 || Day > MonthDays(Year, Month)) return false;
    // 1970-01-01 gives 719163 - 693594 = 25569.
    Result = static_cast<double>(CivilToDayNumber(Year, Month, Day) - DateDelta);
    return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
    TDateTime r;
    if (!TryEncodeDate(Year, Month, Day, r)) InvalidDate();
    return r;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result) noexcept {
    if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 ||
        MSec > 999)
        return false;
    // At most 86399999 / 86400000, so the fraction stays below 1; 06:00 gives 21600000 / 86400000
    // = 0.25.
    Result = ((Hour * 3600 + Min * 60 + Sec) * 1000 + MSec) / static_cast<double>(MSecsPerDay);
    return true;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
    TDateTime r;
    if (!TryEncodeTime(Hour, Min, Sec, MSec, r)) InvalidTime();
    return r;
}

bool SplitDateTime(TDateTime Value, int64_t& Day, int32_t& MSecOfDay) noexcept {
    if (!std::isfinite(Value)) return false;
    const double whole = std::trunc(Value);
    // Converting a double beyond the range of int64_t is undefined, so large values stop here.
    if (std::fabs(whole) > 1e15) return false;
    Day = static_cast<int64_t>(whole);
    double ms = std::nearbyint(std::fabs(Value - whole) * MSecsPerDay);
    // Adding one day is right for negative values too: -1.9999999999 rounds to 24:00 of day -1,
    // which is midnight of day 0.
    if (ms >= MSecsPerDay) {
        ms = 0;
        ++Day;
    }
    MSecOfDay = static_cast<int32_t>(ms);
    return true;
}

TDateTime CombineDateTime(TDateTime Date, TDateTime Time) noexcept {
    // Moves away from zero on a negative date: -1 and 0.25 give -1.25, where adding would give
    // -0.75, a time on day 0.
    return Date < 0 ? Date - Time : Date + Time;
}

void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day) {
    int64_t day;
    int32_t ms;
    if (!SplitDateTime(Value, day, ms)) InvalidDate();
    int64_t y;
    DayNumberToCivil(day + DateDelta, y, Month, Day);
    if (y < 1 || y > 9999) InvalidDate();
    Year = static_cast<int>(y);
}

void DecodeTime(TDateTime Value, int& Hour, int& Min, int& Sec, int& MSec) {
    int64_t day;
    int32_t ms;
    if (!SplitDateTime(Value, day, ms)) InvalidTime();
    // 3661001 ms gives 1, 1, 1 and 1, that is 01:01:01.001.
    Hour = ms / 3600000;
    Min = ms / 60000 % 60;
    Sec = ms / 1000 % 60;
    MSec = ms % 1000;
}

std::string DateToStr(TDateTime Value) {
    int y, m, d;
    DecodeDate(Value, y, m, d);
    std::string out;
    out.reserve(10);
    Put2(out, y / 100);
    Put2(out, y % 100);
    out += '-';
    Put2(out, m);
    out += '-';
    Put2(out, d);
    return out;
}

// Milliseconds are cut off, not rounded: 12:00:00.999 shows as 12:00:00.
std::string TimeToStr(TDateTime Value) {
    int h, n, s, ms;
    DecodeTime(Value, h, n, s, ms);
    std::string out;
    out.reserve(8);
    Put2(out, h);
    out += ':';
    Put2(out, n);
    out += ':';
    Put2(out, s);
    return out;
}

std::string DateTimeToStr(TDateTime Value) {
    int64_t day;
    int32_t ms;
    if (!SplitDateTime(Value, day, ms)) InvalidDate();
    std::string out = DateToStr(Value);
    // Tests the rounded milliseconds, so a value that rounds to midnight shows the date alone,
    // while 400 ms past midnight still adds " 00:00:00".
    if (ms != 0) out += ' ' + TimeToStr(Value);
    return out;
}

bool TryStrToDate(std::string_view Text, TDateTime& Result) noexcept {
    Scanner sc{Text};
    sc.SkipBlanks();
    if (!ScanDate(sc, Result)) return false;
    sc.SkipBlanks();
    return sc.AtEnd();
}

bool TryStrToTime(std::string_view Text, TDateTime& Result) noexcept {
    Scanner sc{Text};
    sc.SkipBlanks();
    if (!ScanTime(sc, Result)) return false;
    sc.SkipBlanks();
    return sc.AtEnd();
}

bool TryStrToDateTime(std::string_view Text, TDateTime& Result) noexcept {
    Scanner sc{Text};
    sc.SkipBlanks();
    TDateTime date = 0, time = 0;
    const size_t start = sc.i;
    if (ScanDate(sc, date)) {
        sc.SkipBlanks();
        if (!sc.AtEnd()) {
            // A time follows the date only after at least one blank.
            if (sc.s[sc.i - 1] != ' ' && sc.s[sc.i - 1] != '\t') return false;
            if (!ScanTime(sc, time)) return false;
            sc.SkipBlanks();
        }
    } else {
        // Not a date: "12:30" stopped at the colon, so reading restarts for a time alone, which
        // keeps day 0.
        sc.i = start;
        date = 0;
        if (!ScanTime(sc, time)) return false;
        sc.SkipBlanks();
    }
    if (!sc.AtEnd()) return false;
    // Result is written only here, once the whole text has been accepted.
    Result = CombineDateTime(date, time);
    return true;
}

TDateTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The local time of a second is the same all through it: each thread keeps the last one
    // it converted, since a change stamps its table with the time (localtime_r is about half
    // of a one-row autocommit write's stamp otherwise).
    thread_local time_t lastSecond = 0;
    // Needed because 0 is also a real second.
    thread_local bool lastValid = false;
    thread_local tm lastLocal{};
    if (!lastValid || lastSecond != ts.tv_sec) {
        // Converts into a fresh value, so a failed call leaves the cached second and its fields
        // matching.
        tm fresh{};
        if (localtime_r(&ts.tv_sec, &fresh) == nullptr) return 0;
        lastLocal = fresh;
        lastSecond = ts.tv_sec;
        lastValid = true;
    }
    const tm& local = lastLocal;
    TDateTime date = 0, time = 0;
    if (!TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, date)) return 0;
    // A leap second shows as the last second of its minute.
    TryEncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000000), time);
    return CombineDateTime(date, time);
}

} // namespace qvl
