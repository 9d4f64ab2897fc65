/*
 * Checks the expression nodes for date parts, date arithmetic, casts and BLOB literals by building
 * small trees from constants and evaluating them. Most tests walk a table whose rows hold a
 * factory for a fresh node and the expected text, where a failure is written in brackets, such as
 * [11606]. Evaluation fills the node's own Value, so the checks that read Value directly come
 * after a call that evaluates the node. Declared types and sizes are tested apart from values.
 * Copies made with MakeCopy must give the same results as their source.
 */
#include "sqlexpr/expr_function_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "core/catch_native.h"
#include "platform/datetime.h"
#include "sqlexpr/expr_test_kit.h"

namespace qvl {
namespace {

using namespace testkit;
using Node = std::unique_ptr<TQVLExprNode>;

TQVLExprNodeConst* Day(int y, int m, int d, TQVLBaseFieldType T = bftDateTime) {
    return DateTimeConst(EncodeDate(y, m, d), T);
}
// A date-time counts days, with the time of day as a fraction, so adding the encoded date and the
// encoded time gives the moment.
TQVLExprNodeConst* Moment(int y, int m, int d, int h, int n, int s) {
    return DateTimeConst(EncodeDate(y, m, d) + EncodeTime(h, n, s, 0));
}

// The factory delays construction until the loop runs, where a smart pointer takes the node. A
// type left at bftUnknown means that the result's kind is not checked for that row.
struct DateCase {
    const char* name;
    std::function<TQVLExprNode*()> make;
    std::string expected;
    TQVLBaseFieldType type = bftUnknown;
};

// DAYOFWEEK and WEEKDAY number the week differently: for Monday 2024-03-04 the first gives 1 and
// the second 2. DAYOFYEAR of 2024-03-01 is 31 + 29 + 1 = 61 because 2024 is a leap year. ISOWEEK
// of 2021-01-03 is 53, since that Sunday still belongs to the last ISO week of 2020.
TEST(DateFunctionNodeTest, PartsByTable) {
    const DateCase cases[] = {
        {"YEAR", [] { return DateFn(doYEAR, Day(2024, 3, 6)); }, "2024", bftUnsignedInt16},
        {"QUARTER March", [] { return DateFn(doQUARTER, Day(2024, 3, 31)); }, "1"},
        {"QUARTER October", [] { return DateFn(doQUARTER, Day(2024, 10, 1)); }, "4"},
        {"MONTH", [] { return DateFn(doMONTH, Day(2024, 3, 6)); }, "3"},
        {"DAY", [] { return DateFn(doDAY, Day(2024, 3, 6)); }, "6"},
        {"DAYOFWEEK Monday", [] { return DateFn(doDAYOFWEEK, Day(2024, 3, 4)); }, "1"},
        {"WEEKDAY Monday", [] { return DateFn(doWEEKDAY, Day(2024, 3, 4)); }, "2"},
        {"DAYNAME Wednesday", [] { return DateFn(doDAYNAME, Day(2024, 3, 6)); }, "Wednesday"},
        {"MONTHNAME", [] { return DateFn(doMONTHNAME, Day(2024, 12, 6)); }, "December"},
        {"HOUR", [] { return DateFn(doHOUR, Moment(2024, 3, 6, 13, 45, 59)); }, "13"},
        {"MINUTE", [] { return DateFn(doMINUTE, Moment(2024, 3, 6, 13, 45, 59)); }, "45"},
        {"SECOND", [] { return DateFn(doSECOND, Moment(2024, 3, 6, 13, 45, 59)); }, "59"},
        {"MSECOND", [] { return DateFn(doMSECOND, DateTimeConst(EncodeTime(1, 2, 3, 456))); },
         "456"},
        {"DAYOFYEAR", [] { return DateFn(doDAYOFYEAR, Day(2024, 3, 1)); }, "61"},
        {"ISOWEEK", [] { return DateFn(doISOWEEK, Day(2021, 1, 3)); }, "53"},
        {"WEEK", [] { return DateFn(doWEEK, Day(2024, 1, 8)); }, "2"},
        {"YEAR of a date kind", [] { return DateFn(doYEAR, Day(1999, 5, 5, bftDate)); }, "1999"},
        {"YEAR(NULL)", [] { return DateFn(doYEAR, Null(bftDate)); }, "NULL", bftUnsignedInt16},
        {"DAYNAME(NULL)", [] { return DateFn(doDAYNAME, Null(bftDate)); }, "NULL", bftVarchar},
        {"YEAR()", [] { return DateFn(doYEAR, nullptr); }, "[11606]"},
        {"YEAR of 1e300", [] { return DateFn(doYEAR, Dbl(1e300)); }, "[convert]"},
        {"YEAR of NaN",
         [] { return DateFn(doYEAR, Dbl(std::numeric_limits<double>::quiet_NaN())); },
         "[convert]"},
        {"MONTH of day -700000", [] { return DateFn(doMONTH, Dbl(-700000)); }, "[convert]"},
        {"TOSTRING of 1e300", [] { return DateFn(doTOString, Dbl(1e300), u"YYYY"); },
         "[convert]"},
        {"unknown operator", [] { return DateFn(doADD, Int(1)); }, "[30130]"},
    };
    for (const DateCase& c : cases) {
        Node n(c.make());
        // Outcome must run before the type check below, as it is the evaluation that gives Value
        // its kind. A NULL result is typed too: YEAR(NULL) is still bftUnsignedInt16.
        EXPECT_EQ(Outcome(*n), c.expected) << c.name;
        if (c.type != bftUnknown) {
            EXPECT_EQ(n->Value.GetDataType(), c.type) << c.name;
        }
    }
}

TEST(DateFunctionNodeTest, PatternsReadAndWrite) {
    // The pattern decides the kind of the result: date parts alone give bftDate, time parts alone
    // give bftTime, and both together give bftDateTime.
    Node dateOnly(DateFn(doTODATE, Str("2024-03-06"), u"YYYY-MM-DD"));
    EXPECT_EQ(dateOnly->GetDataValue()->GetDataType(), bftDate);
    EXPECT_EQ(dateOnly->GetDataValue()->GetAsTDateTime(), EncodeDate(2024, 3, 6));
    Node timeOnly(DateFn(doTODATE, Str("10:20:30"), u"HH24:NN:SS"));
    EXPECT_EQ(timeOnly->GetDataValue()->GetDataType(), bftTime);
    EXPECT_EQ(timeOnly->GetDataValue()->GetAsTTime(), EncodeTime(10, 20, 30, 0));
    Node both(DateFn(doTODATE, Str("2024-03-06 10:20:30"), u"YYYY-MM-DD HH24:NN:SS"));
    EXPECT_EQ(both->GetDataValue()->GetDataType(), bftDateTime);
    // With NULL text the result is a NULL of kind bftDateTime, which is also the type TODATE
    // declares.
    Node nullDate(DateFn(doTODATE, Null(bftVarchar), u"YYYY"));
    EXPECT_EQ(ValueText(*nullDate), "NULL");
    EXPECT_EQ(nullDate->Value.GetDataType(), bftDateTime);
    // Month 13 matches the shape of the pattern but is no valid date, so it raises an error
    // instead of rolling over into the next year.
    EXPECT_EQ(NativeCodeOf([] { Node n(DateFn(doTODATE, Str("2024-13-01"), u"YYYY-MM-DD"));
                                n->GetDataValue(); }),
              30135);

    Node ansi(DateFn(doTOString, Day(2024, 3, 6), u"DD.MM.YYYY"));
    EXPECT_FALSE(ansi->GetDataValue()->IsWideStringDataType());
    EXPECT_EQ(ValueText(*ansi), "06.03.2024");
    // One character outside the narrow range in the pattern, here U+5E74, turns the whole result
    // into wide text. The pattern before it gave narrow text.
    Node wide(DateFn(doTOString, Day(2024, 3, 6), u"YYYY\u5e74"));
    EXPECT_EQ(wide->GetDataValue()->GetDataType(), bftWideVarchar);
    EXPECT_EQ(wide->GetDataValue()->GetAsWideString(), u"2024\u5e74");
    Node nullText(DateFn(doTOString, Null(bftDate), u"YYYY"));
    EXPECT_EQ(ValueText(*nullText), "NULL");
    // A copy carries the pattern.
    Node copy = ansi->MakeCopy(nullptr);
    EXPECT_EQ(ValueText(*copy), "06.03.2024");
    // The size follows from the pattern carried by the copy: DD.MM.YYYY produces 10 characters.
    EXPECT_EQ(copy->GetDataSize(), 10);

    // The current date and time, each of its kind and consistent with the clock.
    const TDateTime before = Now();
    Node sys(DateFn(doSYSDATE, nullptr));
    Node today(DateFn(doCURRENT_DATE, nullptr));
    Node time(DateFn(doCURRENT_TIME, nullptr));
    const double s = sys->GetDataValue()->GetAsTDateTime();
    EXPECT_EQ(today->GetDataValue()->GetDataType(), bftDate);
    EXPECT_EQ(time->GetDataValue()->GetDataType(), bftTime);
    // One second of slack (1/86400 of a day) lets a clock reading that was cut to whole seconds
    // pass.
    EXPECT_GE(s, before - 1.0 / 86400);
    // The floor of a date-time is its midnight. If the day changes between the two readings, today
    // is later than that midnight and the check still holds.
    EXPECT_GE(today->GetDataValue()->GetAsTDateTime(), std::floor(before));
    EXPECT_LT(time->GetDataValue()->GetAsTDateTime(), 1.0);
}

// Declared types are read here without evaluating the nodes. The size 9 is enough for the longest
// English names, Wednesday and September; types without a text length report 0.
TEST(DateFunctionNodeTest, DeclaredTypesAndSizes) {
    struct Case {
        TQVLDataOperator op;
        const char16_t* pattern;
        TQVLAdvancedFieldType type;
        int32_t size;
    } cases[] = {
        {doSYSDATE, u"", aftDateTime, 0},    {doTODATE, u"YYYY", aftDateTime, 0},
        {doTOString, u"MONTH", aftString, 9}, {doDAYNAME, u"", aftString, 9},
        {doMONTHNAME, u"", aftString, 9},    {doYEAR, u"", aftWord, 0},
        {doWEEK, u"", aftWord, 0},
    };
    for (const Case& c : cases) {
        Node n(DateFn(c.op, Day(2024, 1, 1), c.pattern));
        EXPECT_EQ(n->GetDataType(), c.type) << GetOperatorName(c.op);
        EXPECT_EQ(n->GetDataSize(), c.size) << GetOperatorName(c.op);
    }
    Node bad(DateFn(doADD, nullptr));
    // Asking an unknown operator for its type raises 30287, while evaluating one raises 30130, so
    // callers can tell the two stages apart.
    EXPECT_EQ(NativeCodeOf([&] { bad->GetDataType(); }), 30287);
}

TEST(DateAddNodeTest, MovesTheDateAndCopiesStandAlone) {
    auto make = [](TQVLDatePart part, TQVLExprNode* number, TQVLExprNode* date) {
        return Node(new TQVLExprNodeDateAddFunction(nullptr, part, number, date));
    };
    // 2024 is a leap year, so three days after 27 February run through the 28th and 29th to 1
    // March.
    Node days = make(dpDAY, Int(3), Day(2024, 2, 27));
    EXPECT_EQ(days->GetDataValue()->GetAsTDateTime(), EncodeDate(2024, 3, 1));
    EXPECT_EQ(days->GetDataType(), aftDateTime);
    // 31 January plus one month has no matching day and is held at the last day of February, the
    // 29th. The result also keeps the bftDate kind of its operand.
    Node months = make(dpMONTH, Int(1), Day(2024, 1, 31, bftDate));
    EXPECT_EQ(months->GetDataValue()->GetDataType(), bftDate);
    EXPECT_EQ(months->GetDataValue()->GetAsTDateTime(), EncodeDate(2024, 2, 29));
    // A copy gives the same result; the source stays usable.
    Node copy = days->MakeCopy(nullptr);
    EXPECT_EQ(copy->GetDataValue()->GetAsTDateTime(), EncodeDate(2024, 3, 1));
    // Destroying the source proves that the copy owns its operands; a shared child would be gone
    // by the next evaluation.
    days.reset();
    EXPECT_EQ(copy->GetDataValue()->GetAsTDateTime(), EncodeDate(2024, 3, 1));
    // A negative count moves backwards and may cross a day and a year: 01:00 on 1 January 2024
    // minus two hours is 23:00 on 31 December 2023.
    Node source = make(dpHOUR, Int(-2), Moment(2024, 1, 1, 1, 0, 0));
    Node copy2 = source->MakeCopy(nullptr);
    EXPECT_EQ(source->GetDataValue()->GetAsTDateTime(), copy2->GetDataValue()->GetAsTDateTime());
    EXPECT_EQ(ValueText(*source), ValueText(*copy2));

    // The two operands treat NULL differently: a NULL count raises 30016, while a NULL date makes
    // the result NULL.
    EXPECT_EQ(Outcome(*make(dpDAY, Null(), Day(2024, 1, 1))), "[30016]");
    EXPECT_EQ(Outcome(*make(dpDAY, Int(1), Null(bftDate))), "NULL");
    EXPECT_EQ(Outcome(*make(dpUNDEFINED, Int(1), Day(2024, 1, 1))), "[30404]");
    // The sum would be year 11024, beyond the four-digit years a date can hold, so it is reported
    // as a conversion failure.
    EXPECT_EQ(Outcome(*make(dpYEAR, Int(9000), Day(2024, 1, 1))), "[convert]");
    EXPECT_EQ(Outcome(*make(dpDAY, Int(1), Dbl(1e300))), "[convert]");
    EXPECT_EQ(Outcome(*make(dpDAY, Int(1), nullptr)), "[12438]");
    Node noDate = make(dpDAY, Int(1), nullptr);
    EXPECT_EQ(NativeCodeOf([&] { noDate->GetDataType(); }), 12439);
}

TEST(DateDiffNodeTest, CountsUnitsBetweenTwoDates) {
    auto make = [](TQVLDatePart part, TQVLExprNode* start, TQVLExprNode* end) {
        return Node(new TQVLExprNodeDateDiffFunction(nullptr, part, start, end));
    };
    EXPECT_EQ(Outcome(*make(dpDAY, Day(2024, 3, 1), Day(2024, 3, 6))), "5");
    // Months are counted by calendar position, not by full elapsed months. From March 2024 back to
    // December 2023 is -3, although the days in between do not fill three months.
    EXPECT_EQ(Outcome(*make(dpMONTH, Day(2024, 3, 6), Day(2023, 12, 31))), "-3");
    EXPECT_EQ(Outcome(*make(dpDAY, Null(bftDate), Day(2024, 3, 6))), "NULL");
    EXPECT_EQ(Outcome(*make(dpUNDEFINED, Day(2024, 3, 1), Day(2024, 3, 6))), "[30404]");
    EXPECT_EQ(Outcome(*make(dpDAY, nullptr, Day(2024, 3, 6))), "[12449]");
    EXPECT_EQ(Outcome(*make(dpDAY, Day(2024, 3, 6), nullptr)), "[12450]");
    EXPECT_EQ(Outcome(*make(dpDAY, Dbl(-1e9), Day(2024, 3, 6))), "[convert]");
    // The result is a 32-bit integer, which holds about 24.8 days of milliseconds. Almost ten
    // thousand years is around 3.2e14, so this must raise an overflow instead of wrapping.
    EXPECT_EQ(Outcome(*make(dpMILLISECOND, Day(1, 1, 1), Day(9999, 1, 1))), "[intoverflow]");
    Node n = make(dpWEEK, Day(2024, 3, 1), Day(2024, 3, 31));
    EXPECT_EQ(n->GetDataType(), aftInteger);
    Node copy = n->MakeCopy(nullptr);
    EXPECT_EQ(ValueText(*copy), ValueText(*n));
    // The operands' own cells are not converted.
    Node fromText = make(dpDAY, Str("2024-03-01"), Str("2024-03-03"));
    EXPECT_EQ(ValueText(*fromText), "2");
    // Text operands are converted for the calculation alone. The child's own cell stays varchar,
    // so evaluating the difference does not change what the child holds.
    EXPECT_EQ(fromText->Child(0)->Value.GetDataType(), bftVarchar);
}

// The last constructor argument is an expression for the length, or nullptr when the type has
// none. Text longer than the length is cut, a negative length raises 30402 and a NULL length
// raises 30016.
TEST(CastNodeTest, ConvertsAndCuts) {
    struct Case {
        const char* name;
        std::function<TQVLExprNode*()> make;
        std::string expected;
        TQVLBaseFieldType type = bftUnknown;
    } cases[] = {
        {"CAST('abcdef' AS VARCHAR(3))",
         [] { return new TQVLExprNodeCast(nullptr, Str("abcdef"), aftString, Int(3)); }, "abc",
         bftVarchar},
        {"CAST('12' AS INTEGER)",
         [] { return new TQVLExprNodeCast(nullptr, Str("12"), aftInteger, nullptr); }, "12",
         bftSignedInt32},
        {"CAST('x' AS INTEGER)",
         [] { return new TQVLExprNodeCast(nullptr, Str("x"), aftInteger, nullptr); }, "[30051]"},
        {"CAST(12 AS VARCHAR)",
         [] { return new TQVLExprNodeCast(nullptr, Int(12), aftString, nullptr); }, "12",
         bftVarchar},
        {"CAST(NULL AS INTEGER)",
         [] { return new TQVLExprNodeCast(nullptr, Null(bftVarchar), aftInteger, nullptr); },
         "NULL"},
        {"CAST('abc' AS VARCHAR(-1))",
         [] { return new TQVLExprNodeCast(nullptr, Str("abc"), aftString, Int(-1)); },
         "[30402]"},
        {"CAST('abc' AS VARCHAR(NULL))",
         [] { return new TQVLExprNodeCast(nullptr, Str("abc"), aftString, Null()); }, "[30016]"},
        {"CAST('abc' AS NVARCHAR(2))",
         [] { return new TQVLExprNodeCast(nullptr, Str("abc"), aftWideString, Int(2)); }, "ab",
         bftWideVarchar},
    };
    for (const auto& c : cases) {
        Node n(c.make());
        const std::string outcome = Outcome(*n);
        // Text that is no number may be reported under either of two neighbouring codes, and the
        // test accepts both.
        if (c.expected == "[30051]") {
            EXPECT_TRUE(outcome == "[30051]" || outcome == "[30052]") << c.name << outcome;
        } else {
            EXPECT_EQ(outcome, c.expected) << c.name;
        }
        if (c.type != bftUnknown) {
            EXPECT_EQ(n->Value.GetDataType(), c.type) << c.name;
        }
    }
    Node cast(new TQVLExprNodeCast(nullptr, Str("abcdef"), aftString, Int(3)));
    EXPECT_EQ(cast->GetDataType(), aftString);
    Node copy = cast->MakeCopy(nullptr);
    EXPECT_EQ(copy->GetDataType(), aftString);
    EXPECT_EQ(ValueText(*copy), "abc");
    // The operand is not cut in its own node.
    EXPECT_EQ(ValueText(*cast), "abc");
    // The cut happens in the cast's own value. Were it made in the operand's cell, the operand
    // would be left as "abc" after the first evaluation.
    EXPECT_EQ(ValueText(*cast->Child(0)), "abcdef");
}

// The text is decoded in the constructor, so malformed input fails when the node is built. That is
// why the failing cases below construct the node inside the lambda that catches the error.
TEST(BlobNodeTest, DecodesOnceAtCreation) {
    // The length is passed explicitly because a BLOB may contain zero bytes, at which a plain C
    // string would end.
    auto bytes = [](TQVLExprNode& n) {
        const TQVLVariant& v = *n.GetDataValue();
        return std::string(static_cast<const char*>(v.GetPData()),
                           static_cast<size_t>(v.GetDataSize()));
    };
    Node mime(new TQVLExprNodeBLOBFunction(nullptr, doTOBLOB, "AQI=", bvfMIME64));
    EXPECT_EQ(mime->GetDataValue()->GetDataType(), bftBlob);
    EXPECT_EQ(bytes(*mime), std::string("\x01\x02", 2));
    Node hex(new TQVLExprNodeBLOBFunction(nullptr, doTOBLOB, "0102", bvfHEX));
    EXPECT_EQ(bytes(*hex), std::string("\x01\x02", 2));
    // A leading $ is accepted as a hex prefix and adds no byte to the result.
    Node hexPrefixed(new TQVLExprNodeBLOBFunction(nullptr, doTOBLOB, "$ff00", bvfHEX));
    EXPECT_EQ(bytes(*hexPrefixed), std::string("\xff\x00", 2));
    EXPECT_EQ(mime->GetDataType(), aftBlob);
    EXPECT_EQ(mime->GetDataSize(), 0);
    Node copy = mime->MakeCopy(nullptr);
    EXPECT_EQ(bytes(*copy), std::string("\x01\x02", 2));
    Node empty(new TQVLExprNodeBLOBFunction(nullptr, doTOBLOB, "", bvfHEX));
    EXPECT_TRUE(empty->GetDataValue()->GetIsNull());

    auto e = CatchNative([] { TQVLExprNodeBLOBFunction n(nullptr, doTOBLOB, "!!", bvfMIME64); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11344);
    EXPECT_EQ(e->Message(), "Error - cannot convert BLOB value \"!!\", format = 0 - Native error: 11344");
    EXPECT_EQ(NativeCodeOf([] { TQVLExprNodeBLOBFunction n(nullptr, doTOBLOB, "zz", bvfHEX); }),
              11344);
    Node other(new TQVLExprNodeBLOBFunction(nullptr, doUNDEFINED, "AQI=", bvfMIME64));
    // Unlike bad text, a wrong operator gets through construction and is reported only when the
    // value is asked for.
    EXPECT_EQ(NativeCodeOf([&] { other->GetDataValue(); }), 11343);
}

} // namespace
} // namespace qvl
