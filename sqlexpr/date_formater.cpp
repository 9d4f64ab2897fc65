/*
 * Converts date-time values to text and back by a pattern that the constructor splits once into
 * the element list FDateFormat. TOString, ToDate, GetStringMaxSize and DebugGetTokenList each walk
 * that list in order and switch on the element type. ToDate moves a TDateReader through the text,
 * gathers the parts it meets and encodes them only at the end. The day and week helpers share
 * TOString's day number arithmetic, in which day 1 is a Monday.
 */
#include "sqlexpr/date_formater.h"

#include <cstdlib>
#include <typeinfo>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"

namespace qvl {

const std::array<std::u16string_view, 12> LongMonthNames = {
    u"January", u"February", u"March",     u"April",   u"May",      u"June",
    u"July",    u"August",   u"September", u"October", u"November", u"December"};
const std::array<std::u16string_view, 12> ShortMonthNames = {
    u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
const std::array<std::u16string_view, 7> LongDayNames = {
    u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
const std::array<std::u16string_view, 7> ShortDayNames = {u"Sun", u"Mon", u"Tue", u"Wed",
                                                          u"Thu", u"Fri", u"Sat"};

namespace {

constexpr std::array<std::u16string_view, 12> RomanMonths = {
    u"I", u"II", u"III", u"IV", u"V", u"VI", u"VII", u"VIII", u"IX", u"X", u"XI", u"XII"};

[[noreturn]] void UnknownType() {
    throw Exception("Unknown DateFormatType");
}

// Day number of the value's date (0001-01-01 = 1); raises EConvertError outside 1..9999.
int64_t DayNumberOf(TDateTime dt, int& Year, int& Month, int& Day) {
    DecodeDate(dt, Year, Month, Day);
    return CivilToDayNumber(Year, Month, Day);
}

int64_t DayNumberOf(TDateTime dt) {
    int y, m, d;
    return DayNumberOf(dt, y, m, d);
}

// Day 1 is a Monday, so the result runs from 1 Monday to 7 Sunday: day 7 gives 6 % 7 + 1 = 7.
// DayNumber must be at least 1, since C++ gives a negative remainder for a negative number.
int DayOfWeekMonday(int64_t DayNumber) {
    return static_cast<int>((DayNumber - 1) % 7) + 1;
}

// Digits is a least width, not a limit: Number(7, 2) gives 07, Number(123, 2) gives 123.
std::u16string Number(int Value, int Digits) {
    std::string s = std::to_string(Value);
    if (static_cast<int>(s.size()) < Digits)
        s.insert(0, static_cast<size_t>(Digits) - s.size(), '0');
    return std::u16string(s.begin(), s.end());
}

char16_t AsciiUpper(char16_t c) noexcept {
    return c >= u'a' && c <= u'z' ? c - 32 : c;
}

// Reads a text from a position, never past its end.
class TDateReader {
public:
    TDateReader(const std::u16string& Text) : FText(Text) {}

    bool AtEnd() const noexcept { return FPos >= FText.size(); }

    [[noreturn]] void Fail() const {
        throw EQVLException(30135, msg::DateFormatCannotConvert, {FText});
    }

    // The first character whatever it is, then digits up to MaxChars in all, as a number.
    int ReadNumber(size_t MaxChars) {
        const size_t start = FPos;
        // Needs no end test because ToDate checks AtEnd before each element; ToNumber rejects a
        // first character that is no digit. With MaxChars 2, 7/4 gives 7 and 12/4 gives 12.
        ++FPos;
        while (FPos - start < MaxChars && FPos < FText.size() && IsDigit(FText[FPos]))
            ++FPos;
        return ToNumber(start, FPos);
    }

    // Exactly Count characters (fewer when the text ends), as a number.
    int ReadFixed(size_t Count) {
        const size_t start = FPos;
        // Unlike ReadNumber this does not stop at a non-digit: with Count 4, 24-1 fails, while a
        // text ending after 99 gives 99.
        FPos = std::min(FText.size(), FPos + Count);
        return ToNumber(start, FPos);
    }

    // One of the names, full or short, in any case: its index.
    int ReadName(const std::u16string_view* Long, const std::u16string_view* Short, int Count) {
        // Full names go first, or March would match Mar and leave ch for the next element.
        for (const std::u16string_view* names : {Long, Short})
            for (int i = 0; i < Count; ++i)
                if (Matches(names[i])) {
                    FPos += names[i].size();
                    return i;
                }
        Fail();
    }

    // The first character, then up to three of I, V and X.
    std::u16string ReadRoman() {
        // Four characters are enough for VIII, the longest month numeral; ToDate decides which
        // month the letters mean.
        const size_t start = FPos;
        ++FPos;
        while (FPos - start < 4 && FPos < FText.size() &&
               (FText[FPos] == u'I' || FText[FPos] == u'V' || FText[FPos] == u'X'))
            ++FPos;
        return FText.substr(start, FPos - start);
    }

    std::u16string ReadChars(size_t Count) {
        const size_t start = FPos;
        FPos = std::min(FText.size(), FPos + Count);
        return FText.substr(start, FPos - start);
    }

    // Literal text is passed over without a comparison, so 2024/05 also fits the pattern YYYY-MM.
    void Skip(size_t Count) { FPos = std::min(FText.size(), FPos + Count); }

private:
    static bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

    int ToNumber(size_t From, size_t To) const {
        if (From == To) Fail();
        int value = 0;
        for (size_t i = From; i < To; ++i) {
            if (!IsDigit(FText[i])) Fail();
            // ToDate asks for at most 4 digits, so the value cannot overflow an int.
            value = value * 10 + (FText[i] - u'0');
        }
        return value;
    }

    bool Matches(std::u16string_view Name) const {
        if (FText.size() - FPos < Name.size()) return false;
        for (size_t i = 0; i < Name.size(); ++i)
            if (AsciiUpper(FText[FPos + i]) != AsciiUpper(Name[i])) return false;
        return true;
    }

    const std::u16string& FText;
    size_t FPos = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Pattern

TDateFormater::TDateFormater(const std::u16string& DateFormat) {
    // At each position the scan tries a quote, then a keyword, then takes one literal character.
    // YYYYMMDD becomes YYYY, MM and DD; in YYYY-MM-DD each dash becomes a literal element between
    // them.
    const size_t n = DateFormat.size();
    std::u16string pending;
    // Ends the run of loose literal characters, so that it keeps its place before the next
    // element. The clear is needed because a moved-from string has unspecified content.
    auto flush = [&] {
        if (!pending.empty()) FDateFormat.push_back({dfText, std::move(pending)});
        pending.clear();
    };
    size_t i = 0;
    while (i < n) {
        const char16_t c = DateFormat[i];
        if (c == u'\'' || c == u'"') {
            flush();
            // A quote closes only with the same sign, so the other kind can stand inside it as
            // literal text.
            const size_t close = DateFormat.find(c, i + 1);
            if (close == std::u16string::npos) {
                pending = DateFormat.substr(i + 1); // an unclosed quote's text stays literal
                break;
            }
            FDateFormat.push_back({dfText, DateFormat.substr(i + 1, close - i - 1)});
            i = close + 1;
            continue;
        }
        bool matched = false;
        // The longest candidate goes first: MONTH has to win over MON and M, and HH24 over HH, or
        // the rest would be left for the next element.
        for (size_t k = std::min<size_t>(MaxDateKeywordLength, n - i); k >= 1 && !matched; --k) {
            const std::u16string up = WideUpper(std::u16string_view(DateFormat).substr(i, k));
            for (int t = 0; t < DateKeywordCount; ++t)
                if (DateKeywords[t] == up) {
                    flush();
                    // The table index doubles as the element type, so DateKeywords and the enum
                    // must keep the same order. The stored text keeps its written case.
                    FDateFormat.push_back(
                        {static_cast<TDateFormatType>(t), DateFormat.substr(i, k)});
                    i += k;
                    matched = true;
                    break;
                }
        }
        // A character that starts no keyword is literal without quotes, but keywords are also
        // found inside loose words: T stays as it is, while on gives a literal o and the element
        // N.
        if (!matched) pending += DateFormat[i++];
    }
    flush();
}

std::u16string TDateFormater::TOString(TDateTime dt) const {
    int year, month, day, hour, minute, second, msec;
    const int64_t dayNumber = DayNumberOf(dt, year, month, day);
    DecodeTime(dt, hour, minute, second, msec);
    std::u16string out;
    for (const TDateFormatToken& e : FDateFormat) {
        switch (e.TokenType) {
        case dfYYYY:
        case dfYEAR:
            out += Number(year, 4);
            break;
        case dfYY:
            out += Number(year % 100, 2);
            break;
        case dfQ:
            out += Number((month - 1) / 3 + 1, 1);
            break;
        case dfMONTH:
            out += LongMonthNames[month - 1];
            break;
        case dfMON:
            out += ShortMonthNames[month - 1];
            break;
        case dfMM:
            out += Number(month, 2);
            break;
        case dfM:
            out += Number(month, 1);
            break;
        case dfRM:
            out += RomanMonths[month - 1];
            break;
        case dfDDD:
            // Distance from January 1 plus 1, without padding: February 1 gives 31 + 1 = 32.
            out += Number(static_cast<int>(dayNumber - CivilToDayNumber(year, 1, 1)) + 1, 1);
            break;
        case dfDD:
            out += Number(day, 2);
            break;
        case dfDAY:
            // The names start with Sunday, so the remainder takes Sunday from 7 to index 0 and
            // leaves Monday to Saturday at 1 to 6.
            out += LongDayNames[DayOfWeekMonday(dayNumber) % 7];
            break;
        case dfDY:
            out += ShortDayNames[DayOfWeekMonday(dayNumber) % 7];
            break;
        case dfDW:
            out += Number(DayOfWeekMonday(dayNumber), 1);
            break;
        case dfD:
            out += Number(day, 1);
            break;
        case dfHH12:
        case dfHH:
            // HH without a number is the 12-hour form. Noon and midnight both come out as 00, and
            // only an AMPM element tells them apart.
            out += Number(hour % 12, 2);
            break;
        case dfHH24:
            out += Number(hour, 2);
            break;
        case dfH12:
        case dfH:
            out += Number(hour % 12, 1);
            break;
        case dfH24:
            out += Number(hour, 1);
            break;
        case dfNN:
            out += Number(minute, 2);
            break;
        case dfN:
            out += Number(minute, 1);
            break;
        case dfSS:
            out += Number(second, 2);
            break;
        case dfS:
            out += Number(second, 1);
            break;
        case dfZZZ:
            out += Number(msec, 3);
            break;
        case dfZ:
            out += Number(msec, 1);
            break;
        case dfAMPM:
            out += hour < 12 ? u"AM" : u"PM";
            break;
        case dfText:
            out += e.Text;
            break;
        default:
            UnknownType();
        }
    }
    return out;
}

TDateTime TDateFormater::ToDate(const std::u16string& str) const {
    TDateReader r(str);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    bool yearRead = false, monthRead = false, dayRead = false;
    for (const TDateFormatToken& e : FDateFormat) {
        if (r.AtEnd()) break; // input that ends early keeps what was read
        switch (e.TokenType) {
        case dfYYYY:
        case dfYEAR:
            year = r.ReadFixed(4);
            yearRead = true;
            break;
        case dfYY: {
            const int yy = r.ReadFixed(2);
            // Two digits change century at 30: 29 gives 2029, 30 gives 1930.
            year = yy < 30 ? 2000 + yy : 1900 + yy;
            yearRead = true;
            break;
        }
        case dfQ: {
            const int q = r.ReadNumber(1);
            if (q < 1 || q > 4) r.Fail();
            // A quarter stands for its first month: 3 gives (3 - 1) * 3 + 1 = 7, July. Quarter and
            // month elements set the same variable, so the later one in the pattern wins.
            month = (q - 1) * 3 + 1;
            monthRead = true;
            break;
        }
        case dfMONTH:
        case dfMON:
            month = r.ReadName(LongMonthNames.data(), ShortMonthNames.data(), 12) + 1;
            monthRead = true;
            break;
        case dfMM:
        case dfM:
            month = r.ReadNumber(2);
            monthRead = true;
            break;
        case dfRM: {
            const std::u16string roman = r.ReadRoman();
            int m = 0;
            for (int i = 0; i < 12 && m == 0; ++i)
                if (RomanMonths[i] == roman) m = i + 1;
            if (m == 0) {
                const int len = static_cast<int>(roman.size());
                // Letters that form no month numeral still get a month from their length and first
                // character: VV gives 4 + 2 = 6. The text has 1 to 4 characters here, so the
                // result stays within 1 to 12.
                m = len == 4 ? 8 : roman[0] == u'I' ? len : roman[0] == u'V' ? 4 + len : 9 + len;
            }
            month = m;
            monthRead = true;
            break;
        }
        case dfDDD:
            // Day-of-year and weekday elements must be readable but have no say in the date; they
            // only move the position on.
            r.ReadNumber(3);
            break;
        case dfDW:
            r.ReadNumber(1);
            break;
        case dfDAY:
        case dfDY:
            r.ReadName(LongDayNames.data(), ShortDayNames.data(), 7);
            break;
        case dfDD:
        case dfD:
            day = r.ReadNumber(2);
            dayRead = true;
            break;
        case dfHH12:
        case dfHH24:
        case dfHH:
        case dfH12:
        case dfH24:
        case dfH:
            hour = r.ReadNumber(2);
            break;
        case dfNN:
        case dfN:
            minute = r.ReadNumber(2);
            break;
        case dfSS:
        case dfS:
            second = r.ReadNumber(2);
            break;
        case dfZZZ:
        case dfZ:
            msec = r.ReadNumber(3);
            break;
        case dfAMPM: {
            std::u16string word = r.ReadChars(2);
            for (char16_t& c : word)
                c = AsciiUpper(c);
            if (word == u"PM") {
                // 3 PM gives 15, 12 PM stays 12, and 00 PM, as TOString writes noon, gives 12. The
                // shift works on the hour read so far, so the hour element has to stand before
                // AMPM in the pattern.
                if (hour != 12) hour += 12;
            } else if (word == u"AM") {
                if (hour == 12) hour = 0;
            } else {
                throw EQVLException(30129, msg::DateFormatAMPMExpected, {word});
            }
            break;
        }
        case dfText:
            r.Skip(e.Text.size());
            break;
        default:
            UnknownType();
        }
    }
    TDateTime date = 0;
    if (yearRead) {
        // A missing month or day counts as 1: the text 2024-05 read with YYYY-MM-DD gives May 1,
        // 2024. A date that cannot be encoded ends in error 30135, which names the text.
        if (!TryEncodeDate(year, monthRead ? month : 1, dayRead ? day : 1, date)) r.Fail();
    } else if (monthRead || dayRead) {
        r.Fail(); // a month or day means nothing without its year
    }
    TDateTime time = 0;
    if (!TryEncodeTime(hour, minute, second, msec, time)) r.Fail();
    return CombineDateTime(date, time);
}

int32_t TDateFormater::GetStringMaxSize() const {
    // Adds up an upper bound for each element, in 64 bits so that the cap at the end sees the true
    // total. YYYY-MM-DD gives 4 + 1 + 2 + 1 + 2 = 10.
    int64_t size = 0;
    for (const TDateFormatToken& e : FDateFormat) {
        switch (e.TokenType) {
        case dfYYYY:
        case dfYEAR:
        case dfRM:
            size += 4;
            break;
        case dfQ:
            size += 1;
            break;
        case dfMONTH:
            size += 9;
            break;
        case dfMON:
        case dfDDD:
        case dfDY:
        case dfZZZ:
        case dfZ:
            size += 3;
            break;
        case dfDAY:
            size += 12;
            break;
        case dfText:
            size += static_cast<int64_t>(e.Text.size());
            break;
        default:
            if (e.TokenType > dfText) UnknownType();
            size += 2;
            break;
        }
    }
    return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

void TDateFormater::Assign(const TDateFormater* Source) {
    // Has to come before the typeid test, since typeid of a dereferenced null pointer throws
    // std::bad_typeid. That test compares dynamic types, so even a derived class is refused.
    if (Source == nullptr) throw EQVLException(12200, msg::DateFormatNilPointer);
    if (typeid(*Source) != typeid(*this))
        throw EQVLException(12201, msg::AssignInvalidSourceClass,
                            {ClassName(), Source->ClassName()});
    if (Source != this) FDateFormat = Source->FDateFormat;
}

std::u16string TDateFormater::DebugGetTokenList() const {
    std::u16string out;
    for (size_t i = 0; i < FDateFormat.size(); ++i) {
        const TDateFormatToken& e = FDateFormat[i];
        const std::string no = std::to_string(i + 1);
        out.append(no.begin(), no.end());
        if (e.TokenType == dfText) {
            out += u" <dfText> = '";
        } else if (e.TokenType < dfText) {
            out += u" <df";
            out += DateKeywords[e.TokenType];
            out += u"> = '";
        } else {
            UnknownType();
        }
        out += e.Text;
        out += u"'\r\n";
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Calendar helpers

int DateYear(TDateTime dt) {
    int y, m, d;
    DecodeDate(dt, y, m, d);
    return y;
}

TDateTime DateStartOfYear(TDateTime dt) {
    return EncodeDate(DateYear(dt), 1, 1);
}

int DateMonth(TDateTime dt) {
    int y, m, d;
    DecodeDate(dt, y, m, d);
    return m;
}

int DateDayOfYear(TDateTime dt) {
    int y, m, d;
    const int64_t n = DayNumberOf(dt, y, m, d);
    return static_cast<int>(n - CivilToDayNumber(y, 1, 1)) + 1;
}

int DateHour(TDateTime dt) {
    int h, n, s, z;
    DecodeTime(dt, h, n, s, z);
    return h;
}

int DateDayOfWeekMonday(TDateTime dt) {
    return DayOfWeekMonday(DayNumberOf(dt));
}

int DateDayOfWeekSunday(TDateTime dt) {
    // Monday moves from 1 to 2, and Sunday from 7 to 0 + 1 = 1.
    return DayOfWeekMonday(DayNumberOf(dt)) % 7 + 1;
}

int DateISOWeek(TDateTime dt, int& ISOYear) {
    // 2021-01-01 is a Friday, so its Thursday is n - 5 + 4, December 31, 2020. That lies 365 days
    // after January 1, 2020, and 365 / 7 + 1 gives week 53 of 2020.
    const int64_t n = DayNumberOf(dt);
    // The week belongs to the year of its Thursday.
    const int64_t thursday = n - DayOfWeekMonday(n) + 4;
    int64_t y;
    int m, d;
    DayNumberToCivil(thursday, y, m, d);
    ISOYear = static_cast<int>(y);
    return static_cast<int>((thursday - CivilToDayNumber(y, 1, 1)) / 7) + 1;
}

int DateWeekOfYear(TDateTime dt) {
    int y, m, d;
    // January 1 is in week 1 whatever its weekday, and each later Monday opens a new week: 2021
    // starts on a Friday, so Monday, January 4 is already in week 2.
    const int64_t n = DayNumberOf(dt, y, m, d);
    const int64_t jan1 = CivilToDayNumber(y, 1, 1);
    // Mondays are the day numbers 1, 8, 15, ...: count those in (jan1, n].
    return static_cast<int>((n - 1) / 7 - (jan1 - 1) / 7) + 1;
}

} // namespace qvl
