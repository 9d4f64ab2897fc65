/*
 * Checks a date formatter that splits a pattern into keywords and literal texts, then uses that
 * list in both directions: TOString writes a date and time, and ToDate reads one back. The
 * table-driven tests fix the splitting, the written text, the values read and the error codes
 * raised. Round trips and random patterns then tie the two directions together. The last tests
 * check the calendar helpers for week, weekday and day of year, first on known days and then
 * against Python over two centuries. Expected values are built with DT, so results are compared as
 * exact TDateTime values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "platform/datetime.h"
#include "platform/text.h"
#include "sqlexpr/date_formater.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;

std::u16string W(const char* s) {
    return Utf8ToWide(s);
}
std::string N(const std::u16string& s) {
    return WideToUtf8(s);
}

// Parts left out give midnight. A time without a date is written in these tests as DT(1899, 12,
// 30, ...), because that day is TDateTime zero.
TDateTime DT(int y, int m, int d, int h = 0, int n = 0, int s = 0, int z = 0) {
    return CombineDateTime(EncodeDate(y, m, d), EncodeTime(h, n, s, z));
}

// The elements of a pattern: keywords as written, texts in quotes.
std::string Elements(const char* Pattern) {
    TDateFormater f(W(Pattern));
    std::string out;
    for (const TDateFormatToken& e : f.FDateFormat) {
        if (!out.empty()) out += ",";
        // The quotes are added here, not taken from the pattern, so a literal can be told from a
        // keyword of the same letters: "AM" gives 'A',M because A alone is no keyword but M is.
        out += e.TokenType == dfText ? "'" + N(e.Text) + "'" : N(e.Text);
    }
    return out;
}

// Keywords match in either case and keep their spelling. The longest one wins, so MONTH is not
// read as MON plus text, while MONDAY splits into MON and DAY. A quoted text stays an element of
// its own beside unquoted text, may be empty, may hold the other kind of quote, and runs to the
// end of the pattern when it is not closed.
TEST(DateFormaterTest, SplitsPatterns) {
    struct Case {
        const char* pattern;
        const char* elements;
    } cases[] = {
        {"YYYY-MM-DD", "YYYY,'-',MM,'-',DD"},
        {"yyyy-mm-dd", "yyyy,'-',mm,'-',dd"},
        {"DD \"of\" MONTH", "DD,' ','of',' ',MONTH"},
        {"Date", "D,'ate'"},
        {"AM", "'A',M"},
        {"MONDAY", "MON,DAY"},
        {"HH24:NN:SS.ZZZ AMPM", "HH24,':',NN,':',SS,'.',ZZZ,' ',AMPM"},
        {"''YY", "'',YY"},
        {"'it\"s' \"x'y\"", "'it\"s',' ','x'y'"},
        {"DD 'open", "DD,' ','open'"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Elements(c.pattern), c.elements) << c.pattern;
    // MONTH has five letters; a longer keyword would have to raise this limit.
    EXPECT_EQ(MaxDateKeywordLength, 5);
}

// Entries count from 1 and show the text as typed, here in lower case, and the last entry ends
// with a line break too.
TEST(DateFormaterTest, DebugTokenList) {
    TDateFormater f(u"yyyy'-'Q");
    EXPECT_EQ(N(f.DebugGetTokenList()), "1 <dfYYYY> = 'yyyy'\r\n2 <dfText> = '-'\r\n"
                                        "3 <dfQ> = 'Q'\r\n");
}

// 5 March 2024 is a Tuesday: DW counts from Monday and gives 2, and DDD gives 31 + 29 + 5 = 65. HH
// and H are twelve-hour forms, so 14 becomes 02 or 2. The doubled and tripled forms pad with
// zeros, as in 045 for ZZZ against 45 for Z.
TEST(DateFormaterTest, FormatsValues) {
    const TDateTime dt = DT(2024, 3, 5, 14, 7, 9, 45);
    struct Case {
        const char* pattern;
        const char* text;
    } cases[] = {
        {"DD.MM.YYYY HH24:NN:SS.ZZZ", "05.03.2024 14:07:09.045"},
        {"HH:NN AMPM", "02:07 PM"},
        {"Q", "1"},
        {"RM", "III"},
        {"DW", "2"},
        {"DDD", "65"},
        {"MONTH MON DAY DY", "March Mar Tuesday Tue"},
        {"YY YEAR D M H12 H24 H N S Z", "24 2024 5 3 2 14 2 7 9 45"},
        {"HH12 \"text\"", "02 text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(N(TDateFormater(W(c.pattern)).TOString(dt)), c.text);

    // The twelve-hour value is the hour modulo 12, so noon is written as 00 PM and not as 12 PM.
    // ToDate has to accept that form for the round trips to hold.
    TDateFormater ampm(u"HH AMPM");
    EXPECT_EQ(N(ampm.TOString(DT(2024, 1, 1, 12))), "00 PM");
    EXPECT_EQ(N(ampm.TOString(DT(2024, 1, 1, 0))), "00 AM");
    EXPECT_EQ(N(ampm.TOString(DT(2024, 1, 1, 23, 59))), "11 PM");
}

// Month and day default to 1 when the pattern or the text lacks them, and a quarter gives its
// first month: 2 becomes April. DDD and DW are read but do not set the date, so 065 still yields 1
// January. MON also takes the full month name. Text left over after the last element is ignored,
// and empty text gives zero.
TEST(DateFormaterTest, ReadsText) {
    struct Case {
        const char* pattern;
        const char* text;
        TDateTime expected;
    } cases[] = {
        {"M/D/YYYY", "3/7/2024", DT(2024, 3, 7)},
        {"RM.YYYY", "IX.2024", DT(2024, 9, 1)},
        {"RM.YYYY", "Q.2024", DT(2024, 10, 1)}, // an unknown numeral keeps its reading
        {"YY", "98", DT(1998, 1, 1)},
        {"YY", "29", DT(2029, 1, 1)},
        {"YYYY", "2024", DT(2024, 1, 1)},
        {"Q YYYY", "2 2024", DT(2024, 4, 1)},
        {"DD-MON-YYYY", "05-mar-2024", DT(2024, 3, 5)},
        {"DD-MON-YYYY", "05-March-2024", DT(2024, 3, 5)},
        {"DD MONTH YYYY", "31 DECEMBER 1999", DT(1999, 12, 31)},
        {"DAY DD.MM.YYYY", "tuesday 05.03.2024", DT(2024, 3, 5)},
        {"DY DD.MM.YYYY", "Tue 05.03.2024", DT(2024, 3, 5)},
        {"DDD DW YYYY", "065 2 2024", DT(2024, 1, 1)},
        {"YYYY-MM-DD", "2024-03", DT(2024, 3, 1)}, // ends early
        {"YYYY-MM-DD", "2024-03-05 trailing", DT(2024, 3, 5)},
        {"HH24:NN:SS.ZZZ", "14:07:09.045", DT(1899, 12, 30, 14, 7, 9, 45)},
        {"HH AMPM", "00 PM", DT(1899, 12, 30, 12)},
        {"HH AMPM", "12 PM", DT(1899, 12, 30, 12)},
        {"HH AMPM", "12 am", DT(1899, 12, 30, 0)},
        {"HH AMPM", "00 AM", DT(1899, 12, 30, 0)},
        {"HH AMPM", "11 PM", DT(1899, 12, 30, 23)},
        {"H:N", "7:5", DT(1899, 12, 30, 7, 5)},
        {"YYYY", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TDateFormater(W(c.pattern)).ToDate(W(c.text)), c.expected)
            << c.pattern << " / " << c.text;
}

// Elements that do not set the date must still be readable: Funday and a DDD of x are refused. A
// sign is not accepted as part of a year, even when the width fits, as in -202. A bad AM/PM word
// has a code of its own, but an hour of 13 beside a valid PM is an ordinary conversion error.
TEST(DateFormaterTest, RejectsText) {
    struct Case {
        const char* pattern;
        const char* text;
        int32_t code;
    } cases[] = {
        {"Q", "2", 30135},         // a quarter without a year
        {"DD.MM", "05.03", 30135}, // a date without a year
        {"MM/DD/YYYY", "13/01/2024", 30135},
        {"YYYY-MM-DD", "2024-02-30", 30135},
        {"HH24", "24", 30135},
        {"HH AMPM", "13 PM", 30135},
        {"YYYY", "20x4", 30135},
        {"YYYY", "-202", 30135},
        {"MM YYYY", "a 2024", 30135},
        {"DD-MON-YYYY", "05-Foo-2024", 30135},
        {"DAY", "Funday", 30135},
        {"DDD YYYY", "x 2024", 30135},
        {"Q YYYY", "5 2024", 30135},
        {"YYYY", "0000", 30135},
        {"HH AMPM", "10 XM", 30129},
        {"HH AMPM", "10 P", 30129},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeCodeOf([&] { TDateFormater(W(c.pattern)).ToDate(W(c.text)); }), c.code)
            << c.pattern << " / " << c.text;

    // The conversion error quotes the whole input, here with a letter O in place of the zero,
    // whereas the AM/PM error quotes just the word found.
    auto e = CatchNative([] { TDateFormater(u"YYYY").ToDate(u"2O24"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "Cannot convert '2O24' to a date and time - Native error: 30135");
    e = CatchNative([] { TDateFormater(u"HH AMPM").ToDate(u"10 XM"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "AM/PM word expected, but 'XM' found - Native error: 30129");
}

// Random patterns over random short inputs: a value or EQVLException, never a read past the end.
TEST(DateFormaterTest, RandomInputsReadOrRaise) {
    const std::vector<std::u16string> keywords = {
        u"YYYY", u"YY",  u"Q",  u"MONTH", u"MON", u"MM",   u"M",    u"RM", u"DDD",
        u"DD",   u"DAY", u"DY", u"DW",    u"D",   u"HH12", u"HH24", u"H",  u"NN",
        u"SS",   u"ZZZ", u"Z",  u"AMPM",  u"-",   u" ",    u"'x'",  u"\""};
    // Valid numbers and names are mixed with a stray x and a letter outside ASCII, so that some
    // inputs parse and others fail in the middle of an element.
    const std::vector<std::u16string> pieces = {u"1",   u"2",     u"9",   u"0",  u"12",     u"2024",
                                                u"-",   u" ",     u"PM",  u"am", u"IX",     u"V",
                                                u"Jan", u"march", u"Sun", u"x",  u"\u00e9", u"."};
    // The fixed seed gives the same 3000 cases on each run, so a failure can be repeated.
    std::mt19937 rng(1212);
    int ok = 0, raised = 0;
    for (int i = 0; i < 3000; ++i) {
        std::u16string pattern, text;
        // Zero to five elements are joined, so the empty pattern occurs too, and a lone double
        // quote may open a text that never closes.
        for (int j = static_cast<int>(rng() % 6); j > 0; --j)
            pattern += keywords[rng() % keywords.size()];
        for (int j = static_cast<int>(rng() % 8); j > 0; --j)
            text += pieces[rng() % pieces.size()];
        try {
            TDateFormater(pattern).ToDate(text);
            ++ok;
        } catch (const EQVLException& e) {
            // Another exception type is not caught and fails the test; an EQVLException must carry
            // one of the two codes that reading text may raise.
            EXPECT_TRUE(e.NativeError() == 30135 || e.NativeError() == 30129)
                << N(pattern) << " / " << N(text);
            ++raised;
        }
    }
    // Both counts must be above zero, or the loop would have exercised just one of the two
    // outcomes.
    EXPECT_GT(ok, 0);
    EXPECT_GT(raised, 0);
}

TEST(DateFormaterTest, NamesAndTwelveHourFormsRoundTrip) {
    // Each pattern must fix the year, month, day, hour and minute, since ToDate would otherwise
    // fill in defaults and the comparison would fail. Twelve-hour forms therefore come with AMPM.
    const char* patterns[] = {
        "DD MONTH YYYY HH12:NN AMPM", "DY, DD-MON-YYYY HH:NN:SS AMPM",
        "DAY D M YYYY H12.N AMPM",    "MON DD YYYY H:NN AMPM",
        "MONTH D, YYYY HH24:NN",      "DD.RM.YYYY H24:NN:SS.ZZZ DW DDD",
    };
    const int days[][3] = {{2024, 3, 5}, {1999, 12, 31}, {2000, 2, 29},
                           {2023, 1, 1}, {2021, 5, 9},   {1900, 9, 17}};
    // These are the edges of the twelve-hour clock: noon is written as 00:00 PM and midnight as
    // 00:00 AM. There are no seconds, because some of the patterns do not write them.
    const int times[][2] = {{12, 0}, {0, 0}, {23, 59}, {11, 59}, {12, 1}};
    for (const char* p : patterns) {
        TDateFormater f(W(p));
        for (const auto& d : days)
            for (const auto& t : times) {
                const TDateTime dt = DT(d[0], d[1], d[2], t[0], t[1]);
                const std::u16string text = f.TOString(dt);
                EXPECT_EQ(f.ToDate(text), dt) << p << " / " << N(text);
                // GetStringMaxSize is an upper bound for the text, not its exact length.
                EXPECT_LE(static_cast<int32_t>(text.size()), f.GetStringMaxSize()) << p;
            }
    }
}

// The limit is the sum over the elements, without the quote marks. RM needs 4 for VIII, AMPM needs
// 2 because it writes AM or PM, and Z needs 3 although it is not padded, since 999 is possible.
// DAY counts 12, more than the nine letters of Wednesday.
TEST(DateFormaterTest, MaxSize) {
    EXPECT_EQ(TDateFormater(u"DD-MON-YYYY").GetStringMaxSize(), 11);
    EXPECT_EQ(TDateFormater(u"RM").GetStringMaxSize(), 4);
    EXPECT_EQ(TDateFormater(u"MONTH DAY 'ab'").GetStringMaxSize(), 9 + 1 + 12 + 1 + 2);
    EXPECT_EQ(TDateFormater(u"Q YY AMPM ZZZ Z").GetStringMaxSize(),
              1 + 1 + 2 + 1 + 2 + 1 + 3 + 1 + 3);
}

TEST(DateFormaterTest, Assign) {
    class TOtherFormater : public TDateFormater {
    public:
        using TDateFormater::TDateFormater;
        // The error message below takes the source's name from this override.
        const char* ClassName() const noexcept override { return "TOtherFormater"; }
    };
    TDateFormater a(u"YYYY-MM");
    TDateFormater b(u"DD");
    // The pattern moves with the assignment: b was built for DD and now writes year and month.
    b.Assign(&a);
    EXPECT_EQ(N(b.TOString(DT(2024, 3, 5))), "2024-03");
    EXPECT_EQ(NativeCodeOf([&] { b.Assign(nullptr); }), 12200);
    TOtherFormater other(u"D");
    // Being derived from TDateFormater is not enough: a source of another class is refused.
    auto e = CatchNative([&] { b.Assign(&other); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "Error in Assign method - invalid source class. Self.ClassName = "
                            "TDateFormater, Source.ClassName = TOtherFormater - Native error: "
                            "12201");
}

TEST(DateFormaterTest, CalendarHelpersKnownDays) {
    int isoYear = 0;
    // 1 January 2021 is a Friday, so its ISO week belongs to the year before, which is returned
    // through isoYear.
    EXPECT_EQ(DateISOWeek(DT(2021, 1, 1), isoYear), 53);
    EXPECT_EQ(isoYear, 2020);
    // Here week 1 starts on 1 January whatever the weekday, and each later Monday starts the next
    // week. Sunday the 4th is thus still in week 1, unlike in ISO numbering, where a week can
    // belong to another year.
    EXPECT_EQ(DateWeekOfYear(DT(2015, 1, 5)), 2); // 2015 starts on a Thursday
    EXPECT_EQ(DateWeekOfYear(DT(2015, 1, 4)), 1);
    EXPECT_EQ(DateStartOfYear(DT(2024, 7, 9, 13)), DT(2024, 1, 1));
    // In a negative TDateTime the whole part counts days backwards, but the fraction still runs
    // forward from midnight: 0.25 of a day is 6 hours.
    EXPECT_EQ(DateHour(-1.25), 6); // 1899-12-29 06:00
    EXPECT_EQ(DateDayOfWeekMonday(DT(1, 1, 1)), 1);
    EXPECT_THROW(DateYear(1e12), EConvertError);
}

// Every day of 1900-2100 against Python's datetime.
TEST(DateFormaterTest, CalendarHelpersMatchPython) {
    // The shell passes the script in single quotes, so it may contain none itself, and chr(10)
    // avoids a backslash escape inside the C++ string. The week counter is reset on 1 January
    // before the Monday test, so a year that starts on a Monday does not begin with week 2. The
    // expression isoweekday() % 7 + 1 turns Sunday into 1 and Saturday into 7.
    const char* script =
        "python3 -c '\n"
        "import datetime\n"
        "d = datetime.date(1900, 1, 1)\n"
        "one = datetime.timedelta(days=1)\n"
        "out = []\n"
        "week = 1\n"
        "while d.year <= 2100:\n"
        "    if d.month == 1 and d.day == 1: week = 1\n"
        "    elif d.weekday() == 0: week += 1\n"
        "    iy, iw, _ = d.isocalendar()\n"
        "    doy = d.toordinal() - datetime.date(d.year, 1, 1).toordinal() + 1\n"
        "    out.append(\"%d %d %d %d %d %d %d %d %d\" % (d.year, d.month, d.day, iy, iw, doy,\n"
        "               d.isoweekday(), d.isoweekday() % 7 + 1, week))\n"
        "    d += one\n"
        "print(chr(10).join(out))\n"
        "' 2>/dev/null";
    FILE* pipe = popen(script, "r");
    if (!pipe) GTEST_SKIP() << "python3 is not available";
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
    // popen succeeds once the shell starts, so a missing python3 shows up only here, in the exit
    // status or the empty output.
    if (status != 0 || output.empty()) GTEST_SKIP() << "python3 is not available";

    std::istringstream in(output);
    int y, m, d, iy, iw, doy, dowMon, dowSun, week;
    int days = 0, failures = 0;
    while (in >> y >> m >> d >> iy >> iw >> doy >> dowMon >> dowSun >> week) {
        // The afternoon time checks that the helpers ignore the fraction of the day.
        const TDateTime dt = DT(y, m, d, 17, 30);
        int isoYear = 0;
        const int isoWeek = DateISOWeek(dt, isoYear);
        const bool ok = isoWeek == iw && isoYear == iy && DateDayOfYear(dt) == doy &&
                        DateDayOfWeekMonday(dt) == dowMon && DateDayOfWeekSunday(dt) == dowSun &&
                        DateWeekOfYear(dt) == week && DateYear(dt) == y && DateMonth(dt) == m;
        // All failures are counted but just the first five are printed, so a systematic error does
        // not flood the log.
        if (!ok && ++failures <= 5) ADD_FAILURE() << y << "-" << m << "-" << d;
        ++days;
    }
    // 201 years of 365 days plus 49 leap days, as neither 1900 nor 2100 is a leap year. The count
    // also catches output that was cut short.
    EXPECT_EQ(days, 73414);
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace qvl
