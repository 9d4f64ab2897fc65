// Date format patterns for TODATE and TOSTRING: a pattern such as 'YYYY-MM-DD HH24:NN:SS' is
// split once into elements; the formatter then writes date-time values as text, reads text back
// and tells the longest text a pattern gives. Also the calendar helpers of the date functions.
// Month and day names are the fixed English ones.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"

namespace qvl {

// Pattern elements, in the order of the keyword table.
enum TDateFormatType : uint8_t {
    dfYYYY,
    dfYY,
    dfYEAR,
    dfQ,
    dfMONTH,
    dfMON,
    dfMM,
    dfM,
    dfRM,
    dfDDD,
    dfDD,
    dfDAY,
    dfDY,
    dfDW,
    dfD,
    dfHH12,
    dfHH24,
    dfHH,
    dfH12,
    dfH24,
    dfH,
    dfNN,
    dfN,
    dfSS,
    dfS,
    dfZZZ,
    dfZ,
    dfAMPM,
    dfText
};

inline constexpr int DateKeywordCount = 28;
inline constexpr std::array<std::u16string_view, DateKeywordCount> DateKeywords = {
    u"YYYY", u"YY",  u"YEAR", u"Q",  u"MONTH", u"MON",  u"MM",   u"M",   u"RM",  u"DDD",
    u"DD",   u"DAY", u"DY",   u"DW", u"D",     u"HH12", u"HH24", u"HH",  u"H12", u"H24",
    u"H",    u"NN",  u"N",    u"SS", u"S",     u"ZZZ",  u"Z",    u"AMPM"};

// Length of the longest keyword (5, MONTH).
inline constexpr int MaxDateKeywordLength = [] {
    size_t n = 0;
    for (auto k : DateKeywords)
        n = k.size() > n ? k.size() : n;
    return static_cast<int>(n);
}();

struct TDateFormatToken {
    TDateFormatType TokenType = dfText;
    std::u16string Text; // the keyword as written, or the literal text
};

class TDateFormater {
public:
    explicit TDateFormater(const std::u16string& DateFormat);
    virtual ~TDateFormater() = default;

    virtual const char* ClassName() const noexcept { return "TDateFormater"; }

    // The value formatted element by element. A value whose date lies outside the years
    // 1..9999 raises EConvertError.
    std::u16string TOString(TDateTime dt) const;
    // The text read element by element. A text that does not fit the pattern raises 30135
    // naming the text; an AMPM element that reads neither AM nor PM raises 30129.
    TDateTime ToDate(const std::u16string& str) const;
    // The most characters TOString gives for this pattern.
    int32_t GetStringMaxSize() const;
    // Copies Source's elements: 12200 for nullptr, 12201 for another class.
    void Assign(const TDateFormater* Source);
    // One line per element: "1 <dfYYYY> = 'yyyy'" and CR LF.
    std::u16string DebugGetTokenList() const;

    std::vector<TDateFormatToken> FDateFormat;
};

// English month and day names; day names start with Sunday.
extern const std::array<std::u16string_view, 12> LongMonthNames;
extern const std::array<std::u16string_view, 12> ShortMonthNames;
extern const std::array<std::u16string_view, 7> LongDayNames;
extern const std::array<std::u16string_view, 7> ShortDayNames;

// Calendar helpers; a value whose date lies outside the years 1..9999 raises EConvertError.
int DateYear(TDateTime dt);
TDateTime DateStartOfYear(TDateTime dt); // January 1 of the value's year
int DateMonth(TDateTime dt);
int DateDayOfYear(TDateTime dt); // 1 for January 1
int DateHour(TDateTime dt);
int DateDayOfWeekMonday(TDateTime dt); // 1 Monday .. 7 Sunday
int DateDayOfWeekSunday(TDateTime dt); // 1 Sunday .. 7 Saturday
// ISO 8601 week number; ISOYear is the year the week belongs to.
int DateISOWeek(TDateTime dt, int& ISOYear);
// 1 plus the Mondays after January 1 up to and including the date.
int DateWeekOfYear(TDateTime dt);

} // namespace qvl
