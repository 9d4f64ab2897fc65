/*
 * Exercises the arithmetic, bitwise, numeric, hexadecimal and date methods of TQVLVariant, which
 * write their result into the cell they are called on. A typical test walks a table: it builds
 * fresh cells for a row, runs the method inside FailureOf, and compares the returned string with
 * the row's expected failure, where an empty string means success. After a success it reads back
 * both the type and the value, because a method may change the cell's type as well. Several
 * methods also convert their argument in place, so cells are built anew for a row instead of being
 * reused. The tests share no cells with each other and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/field_types.h"
#include "core/variant.h"
#include "core/variant_math.h"
#include "platform/exception.h"
#include "tests/core/catch_native.h"
#include "tests/core/value_cells.h"

namespace qvl {
namespace {

using testkit::CellPtr;
using testkit::DateTimeCell;
using testkit::NativeCodeOf;
using testkit::NullCell;
using testkit::NumberCell;
using testkit::TextCell;
using testkit::WideCell;

// The kind of failure an operation raised: its native code for EQVLException, otherwise a name.
std::string FailureOf(const std::function<void()>& f) {
    // Handlers are tried from top to bottom, so the catch of std::exception has to stay last:
    // placed earlier, it would take the exceptions derived from it and hide their short names.
    try {
        f();
    } catch (const EQVLException& e) {
        // The code is returned as decimal text, so one string column in a table can hold a native
        // code such as 30139 or a name such as range.
        return std::to_string(e.NativeError());
    } catch (const ERangeError&) {
        return "range";
    } catch (const EIntOverflow&) {
        return "intoverflow";
    } catch (const EDivByZero&) {
        return "divbyzero";
    } catch (const EZeroDivide&) {
        return "zerodivide";
    } catch (const EInvalidOp&) {
        return "invalidop";
    } catch (const EOverflow&) {
        return "overflow";
    } catch (const std::exception& e) {
        // An unexpected exception keeps its message, which then appears in the output of the
        // failed comparison.
        return std::string("other: ") + e.what();
    }
    // An empty string stands for no failure; the tables rely on this and test *c.Failure == 0
    // before they look at the result.
    return "";
}

// Builds a date-time cell from calendar fields and milliseconds since midnight. The default msec
// of -1 lies outside the 0 to 86399999 of a day and is handed on unchanged; cases about whole
// dates use it, while those that need midnight pass 0.
CellPtr Date(int y, int m, int d, int msec = -1) {
    // Engine day numbers: 0001-01-01 is day 1.
    auto v = std::make_unique<TQVLVariant>(bftDateTime);
    v->SetAsTDateTime(0);
    TQVLVariant probe;
    // The fields are not padded, so January 31 of 2021 is written 2021-1-31 and the cast to
    // bftDate has to accept single digits.
    probe.SetAsString(std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d));
    // The cast turns the text into a day number and must come before GetAsQVLDate reads the probe,
    // which holds plain text until then.
    probe.Cast(bftDate);
    v->SetAsQVLDateTime({probe.GetAsQVLDate(), msec});
    return v;
}

// Maps a null cell to the text NULL, so that a date table can expect a date or a null in the same
// string column.
std::string DateText(const TQVLVariant& v) {
    return v.GetIsNull() ? "NULL" : v.GetAsString();
}

// ---------------------------------------------------------------------------------------------
// Operators

// The operators on fixed-size pairs take a direct way for a cell that owns its buffer; a cell
// with a borrowed buffer takes the general one. Both give the same type, bytes and errors for the
// same-type pairs and integer against float, values at the edges included.
TEST(VariantMathTest, DirectWayAgreesWithGeneralWay) {
    struct Operand {
        TQVLBaseFieldType type;
        long double value;
    };
    // The values sit at limits: 9007199254740993 is 2^53 + 1, which a double cannot hold exactly,
    // so a detour through double would change the bytes. The largest double and 3.4e38 overflow
    // when doubled, and the zeros bring division by zero into the pairs.
    const std::vector<Operand> operands = {
        {bftSignedInt8, 127},         {bftSignedInt8, -3},
        {bftUnsignedInt16, 65535},    {bftSignedInt32, 2147483647},
        {bftSignedInt32, -7},         {bftSignedInt32, 0},
        {bftSignedInt64, 9007199254740993.0L}, {bftSignedInt64, -9223372036854775807.0L - 1},
        {bftUnsignedInt32, 4294967295.0L}, {bftDouble, 0.1L},
        {bftDouble, 1.7976931348623157e308L},  {bftDouble, 0},
        {bftSingle, 3.4e38L},         {bftSingle, -2.5L},
        {bftCurrency, 12.5L},         {bftCurrency, 0},
    };
    using Op = void (TQVLVariant::*)(const TQVLVariant&);
    const Op ops[] = {&TQVLVariant::Add, &TQVLVariant::Sub, &TQVLVariant::Mul,
                      &TQVLVariant::Division};
    // Compares raw bytes instead of numbers, so that a difference between 0.0 and -0.0, which
    // compare equal as numbers, would still show. A null is given its own text, as it has no value
    // bytes to compare.
    auto bytesOf = [](const TQVLVariant& v) {
        return v.GetIsNull() ? std::string("NULL")
                             : std::string(static_cast<const char*>(v.GetPData()),
                                           static_cast<size_t>(v.GetDataSize()));
    };
    for (const Operand& l : operands)
        for (const Operand& r : operands) {
            // Drops the pairs of an integer with a currency, in either order. Of the 16 x 16 = 256
            // pairs these are 2 x 9 x 2 = 36, so 220 pairs run through four operators, 880
            // comparisons in total.
            if (l.type != r.type && !(IsIntegerBaseType(l.type) && IsIntegerBaseType(r.type)) &&
                l.type != bftDouble && r.type != bftDouble && l.type != bftSingle &&
                r.type != bftSingle)
                continue;
            for (int o = 0; o < 4; ++o) {
                // The operators overwrite their left cell, so both left cells are built again for
                // every operator; otherwise the second operator would start from the result of the
                // first.
                CellPtr direct = NumberCell(l.type, l.value);
                // Owns the buffer that general borrows. It is a cell apart from direct, so a write
                // through general cannot touch the other result, and it is declared before general
                // so that it is destroyed after it.
                CellPtr source = NumberCell(l.type, l.value);
                TQVLVariant general;
                general.Assign(source.get(), false); // borrowed buffer: the general way
                CellPtr right = NumberCell(r.type, r.value);
                const Op op = ops[o];
                const std::function<void()> onDirect = [&] { ((*direct).*op)(*right); };
                const std::function<void()> onGeneral = [&] { (general.*op)(*right); };
                // Both ways run even if the first one fails, because the comparisons below also
                // apply after an error: a failed operator must leave the same type and bytes in
                // both cells.
                const std::string directFailure = FailureOf(onDirect);
                const std::string generalFailure = FailureOf(onGeneral);
                const std::string where = std::to_string(int(l.type)) + " " +
                                          std::to_string(double(l.value)) + " op " +
                                          std::to_string(o) + " " + std::to_string(int(r.type)) +
                                          " " + std::to_string(double(r.value));
                EXPECT_EQ(directFailure, generalFailure) << where;
                EXPECT_EQ(int(direct->GetDataType()), int(general.GetDataType())) << where;
                EXPECT_EQ(bytesOf(*direct), bytesOf(general)) << where;
            }
        }
}

// Concatenation into a text cell builds the same value as joining the two texts.
TEST(VariantMathTest, ConcatenationBuildsTheJoinedText) {
    // The cells are part of the table, and the left one is changed by the test, so a row can be
    // used once.
    struct Case {
        CellPtr left, right;
        const char* text; // nullptr: NULL
        TQVLBaseFieldType type;
    };
    // The lengths circle the inline limit of 16 bytes, terminator included: 8 + 7 = 15 characters
    // need exactly 16 bytes and stay in the cell, 8 + 8 = 16 characters need 17 and move to a
    // block. The result keeps the left type, so bftChar plus bftVarchar is bftChar, except that
    // two nulls end with the type of the right one.
    Case cases[] = {
        {TextCell(bftVarchar, "abc"), TextCell(bftVarchar, "def"), "abcdef", bftVarchar},
        {TextCell(bftVarchar, "abcdefgh"), TextCell(bftVarchar, "ijklmno"), "abcdefghijklmno",
         bftVarchar},
        {TextCell(bftVarchar, "abcdefgh"), TextCell(bftVarchar, "ijklmnop"), "abcdefghijklmnop",
         bftVarchar},
        {TextCell(bftVarchar, std::string(20, 'l')), TextCell(bftVarchar, "r"),
         "llllllllllllllllllllr", bftVarchar},
        {TextCell(bftChar, "abc"), TextCell(bftVarchar, "de"), "abcde", bftChar},
        {TextCell(bftVarchar, "n="), NumberCell(bftSignedInt32, 42), "n=42", bftVarchar},
        {TextCell(bftVarchar, "x"), NullCell(bftVarchar), "x", bftVarchar},
        {NullCell(bftChar), TextCell(bftVarchar, "y"), "y", bftChar},
        {NullCell(bftChar), NullCell(bftVarchar), nullptr, bftVarchar},
    };
    for (Case& c : cases) {
        c.left->Add(*c.right);
        EXPECT_EQ(int(c.left->GetDataType()), int(c.type)) << (c.text ? c.text : "NULL");
        if (c.text == nullptr) {
            EXPECT_TRUE(c.left->GetIsNull());
            // A null has no text, size or storage place to compare.
            continue;
        }
        EXPECT_EQ(c.left->GetAsString(), c.text);
        // The data size counts the terminating zero, so abcdef has a size of 7.
        EXPECT_EQ(c.left->GetDataSize(), int32_t(std::strlen(c.text) + 1));
        // A result that fits the cell lives in it; a longer one takes a block.
        EXPECT_EQ(c.left->IsDataInline(), std::strlen(c.text) + 1 <= 16) << c.text;
    }
    // The left text may be the cell's own buffer: a cell added to itself.
    CellPtr self = TextCell(bftVarchar, "ab");
    self->Add(*self);
    EXPECT_EQ(self->GetAsString(), "abab");
    // The source text takes 11 bytes and is inline, but the doubled one needs 21. The result
    // therefore has to leave the cell while the right operand is still that same cell, and the
    // text must be read before its place is given up.
    CellPtr longSelf = TextCell(bftVarchar, "0123456789");
    longSelf->Add(*longSelf);
    EXPECT_EQ(longSelf->GetAsString(), "01234567890123456789");
}

TEST(VariantMathTest, NullOperands) {
    // A null on the left of an addition acts as if it were absent: the cell takes over the value
    // and also the type of the right operand, so a double cell becomes a 32-bit integer holding 5.
    auto nullPlusFive = NullCell(bftDouble);
    nullPlusFive->Add(*NumberCell(bftSignedInt32, 5));
    EXPECT_EQ(nullPlusFive->GetDataType(), bftSignedInt32);
    EXPECT_EQ(nullPlusFive->GetAsInteger(), 5);

    using Op = void (TQVLVariant::*)(const TQVLVariant&);
    for (Op op :
         {&TQVLVariant::Add, &TQVLVariant::Sub, &TQVLVariant::Mul, &TQVLVariant::Division}) {
        // With the null on the right, the four operators agree: the number turns into a null and
        // keeps its own type. Addition is thus not symmetric, since null + 5 is 5 but 5 + null is
        // null.
        auto five = NumberCell(bftSignedInt32, 5);
        (five.get()->*op)(*NullCell(bftSignedInt32));
        EXPECT_TRUE(five->GetIsNull());
        EXPECT_EQ(five->GetDataType(), bftSignedInt32);
        // Addition is left out here because a null left operand gives 5, as checked at the start
        // of the test.
        if (op != &TQVLVariant::Add) {
            auto null = NullCell(bftSignedInt32);
            (null.get()->*op)(*NumberCell(bftSignedInt32, 5));
            EXPECT_TRUE(null->GetIsNull());
        }
    }
}

// The left cell decides between joining and adding. For text on the left a null on the right adds
// nothing and does not make the result null, unlike the integer case in NullOperands.
TEST(VariantMathTest, AdditionOfTextConcatenates) {
    auto ab = TextCell(bftVarchar, "ab");
    ab->Add(*NullCell(bftSignedInt32));
    EXPECT_EQ(ab->GetAsString(), "ab");
    ab->Add(*NumberCell(bftSignedInt32, 3));
    EXPECT_EQ(ab->GetAsString(), "ab3");
    EXPECT_EQ(ab->GetDataType(), bftVarchar);

    // U+0100 lies outside Latin-1, so this value shows whether the text stayed wide or went
    // through a narrow form on the way.
    auto wide = WideCell(bftWideVarchar, u"\u0100");
    wide->Add(*TextCell(bftVarchar, "x"));
    EXPECT_EQ(wide->GetAsWideString(), u"\u0100x");
    // An ANSI cell keeps its type: the wide concatenation is narrowed into it.
    auto narrowed = TextCell(bftVarchar, "x");
    narrowed->Add(*WideCell(bftWideVarchar, u"\u0100"));
    EXPECT_EQ(narrowed->GetDataType(), bftVarchar);
    // U+0100 cannot be kept in the narrow cell and arrives as a question mark; no error is raised
    // for the loss.
    EXPECT_EQ(narrowed->GetAsString(), "x?");

    // The text 3ab is stored back into the integer cell.
    EXPECT_EQ(NativeCodeOf([] { NumberCell(bftSignedInt32, 3)->Add(*TextCell(bftVarchar, "ab")); }),
              30051);
    // Two nulls stay null and do not become an empty text.
    auto empty = NullCell(bftVarchar);
    empty->Add(*NullCell(bftVarchar));
    EXPECT_TRUE(empty->GetIsNull());
    EXPECT_EQ(empty->GetDataType(), bftVarchar);
}

TEST(VariantMathTest, IntegerArithmeticByPromotedType) {
    // ResultType and Result are read for rows with an empty Failure; in the failing rows they are
    // fillers. Values sit on either side of a limit: 200 + 56 = 256 is one more than an unsigned
    // 8-bit cell holds, while -65536 * 32768 is exactly INT32_MIN and passes. The result type
    // depends on the operand order: unsigned 16-bit plus signed 8-bit gives signed 32-bit, the
    // reverse gives unsigned 16-bit.
    struct Case {
        char Op;
        TQVLBaseFieldType LeftType;
        long double Left;
        TQVLBaseFieldType RightType;
        long double Right;
        TQVLBaseFieldType ResultType;
        int64_t Result;
        const char* Failure;
    } cases[] = {
        {'+', bftSignedInt8, 100, bftSignedInt8, 27, bftSignedInt8, 127, ""},
        {'+', bftSignedInt8, 100, bftSignedInt8, 100, bftSignedInt8, 0, "30139"},
        {'+', bftUnsignedInt8, 200, bftUnsignedInt8, 56, bftUnsignedInt8, 0, "30139"},
        {'-', bftUnsignedInt16, 1, bftUnsignedInt16, 2, bftUnsignedInt16, 0, "30139"},
        {'*', bftSignedInt16, -300, bftSignedInt16, 100, bftSignedInt16, -30000, ""},
        // Every kind raises the overflow error 30139 where the result does not fit, never wraps.
        {'+', bftSignedInt32, 2147483647, bftSignedInt32, 1, bftSignedInt32, 0, "30139"},
        {'+', bftSignedInt32, 2147483646, bftSignedInt32, 1, bftSignedInt32, INT32_MAX, ""},
        {'-', bftSignedInt32, INT32_MIN, bftSignedInt32, 1, bftSignedInt32, 0, "30139"},
        {'-', bftSignedInt32, -5, bftSignedInt32, 7, bftSignedInt32, -12, ""},
        {'*', bftSignedInt32, 65536, bftSignedInt32, 65536, bftSignedInt32, 0, "30139"},
        {'*', bftSignedInt32, -65536, bftSignedInt32, 32768, bftSignedInt32, INT32_MIN, ""},
        {'-', bftUnsignedInt32, 0, bftUnsignedInt32, 1, bftUnsignedInt32, 0, "30139"},
        {'+', bftUnsignedInt32, UINT32_MAX, bftUnsignedInt32, 1, bftUnsignedInt32, 0,
         "30139"},
        {'+', bftSignedInt64, INT64_MAX, bftSignedInt64, 1, bftSignedInt64, 0, "30139"},
        {'-', bftSignedInt64, INT64_MIN, bftSignedInt64, 1, bftSignedInt64, 0, "30139"},
        {'*', bftSignedInt64, 4294967296.0L, bftSignedInt64, 4294967296.0L, bftSignedInt64, 0,
         "30139"},
        {'*', bftSignedInt64, -4294967296.0L, bftSignedInt64, 2147483648.0L, bftSignedInt64,
         INT64_MIN, ""},
        // A 32-bit value meeting a 64-bit one computes in 64 bits.
        {'+', bftSignedInt32, 2147483647, bftSignedInt64, 1, bftSignedInt64, 2147483648LL, ""},
        {'+', bftUnsignedInt16, 5, bftSignedInt8, -1, bftSignedInt32, 4, ""},
        // The promoted type of a signed 8-bit and an unsigned 16-bit value is unsigned.
        {'+', bftSignedInt8, -1, bftUnsignedInt16, 5, bftUnsignedInt16, 0, "30139"},
        {'/', bftSignedInt32, 7, bftSignedInt32, 2, bftSignedInt32, 3, ""},
        {'/', bftSignedInt32, -7, bftSignedInt32, 2, bftSignedInt32, -3, ""},
        {'/', bftSignedInt32, 7, bftSignedInt32, 0, bftSignedInt32, 0, "30128"},
        {'/', bftUnsignedInt8, 7, bftUnsignedInt8, 0, bftUnsignedInt8, 0, "30128"},
        {'/', bftSignedInt8, -128, bftSignedInt8, -1, bftSignedInt8, 0, "30128"},
        {'/', bftSignedInt32, INT32_MIN, bftSignedInt32, -1, bftSignedInt32, 0, "30128"},
        {'/', bftSignedInt64, 9, bftSignedInt64, 0, bftSignedInt64, 0, "30128"},
        {'+', bftDate, 5, bftLogical, 1, bftDate, 0, "30052"},
        {'/', bftDate, 5, bftLogical, 1, bftDate, 0, "30052"},
        {'+', bftDate, 5, bftDate, 3, bftDate, 8, ""},
        {'-', bftTime, 1000, bftTime, 3000, bftTime, -2000, ""},
        {'*', bftDate, 5, bftSignedInt32, 3, bftDate, 15, ""},
    };
    // In the division rows the quotient is cut toward zero, so -7 / 2 is -3. A minimum divided by
    // -1 has no result in its own type, as 128 does not fit a signed 8-bit cell, and it is
    // reported with the same code 30128 as a division by zero.
    for (const Case& c : cases) {
        auto l = NumberCell(c.LeftType, c.Left);
        auto r = NumberCell(c.RightType, c.Right);
        const std::string failure = FailureOf([&] {
            // The operators return void, so returning the call ends the lambda and no break is
            // needed between the cases.
            switch (c.Op) {
            case '+':
                return l->Add(*r);
            case '-':
                return l->Sub(*r);
            case '*':
                return l->Mul(*r);
            default:
                return l->Division(*r);
            }
        });
        const std::string what = std::string(1, c.Op) + " " + std::to_string(int(c.LeftType)) +
                                 "/" + std::to_string(int(c.RightType));
        EXPECT_EQ(failure, c.Failure) << what;
        if (*c.Failure == 0) {
            EXPECT_EQ(l->GetDataType(), c.ResultType) << what;
            // Date and time cells are read as their raw count of days or milliseconds. The time
            // row gives 1000 - 3000 = -2000, so a subtraction does not wrap a time into the day.
            EXPECT_EQ(l->GetAsInt64(), c.Result) << what;
        }
    }
    // The table checks the code alone; this checks the whole message, including the prefix of the
    // operator and the code added at its end.
    auto e = testkit::CatchNative(
        [] { NumberCell(bftSignedInt32, 7)->Division(*NumberCell(bftSignedInt32, 0)); });
    // Must be an ASSERT: the next line dereferences e, so the test has to stop if nothing was
    // caught.
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(), "Division error: Division by zero - Native error: 30128");
}

TEST(VariantMathTest, FloatDateTimeLogicalAndOtherOperands) {
    auto half = NumberCell(bftDouble, 7);
    half->Division(*NumberCell(bftDouble, 2));
    EXPECT_EQ(half->GetAsDouble(), 3.5);
    // The integer cell on the left becomes a double, since an integer result would lose the 0.25.
    auto mixed = NumberCell(bftSignedInt32, 1);
    mixed->Add(*NumberCell(bftDouble, 0.25));
    EXPECT_EQ(mixed->GetDataType(), bftDouble);
    EXPECT_EQ(mixed->GetAsDouble(), 1.25);
    EXPECT_EQ(NativeCodeOf([] { NumberCell(bftDouble, 1)->Division(*NumberCell(bftDouble, 0)); }),
              30128);
    // 3e38 * 10 = 3e39 exceeds the largest single, about 3.4e38, though a double could hold it.
    // The limit that counts is that of the cell's type, and the failure is the same 30139 as for
    // integers.
    EXPECT_EQ(FailureOf([] { NumberCell(bftSingle, 3e38)->Mul(*NumberCell(bftSingle, 10)); }),
              "30139");

    // Date and time separately, then whole days carried out of the time.
    auto dt = DateTimeCell(10, 20 * 3600000);
    dt->Add(*DateTimeCell(0, 6 * 3600000));
    EXPECT_EQ(dt->GetAsQVLDateTime().Date, 11);
    EXPECT_EQ(dt->GetAsQVLDateTime().Time, 2 * 3600000);
    // The parts are subtracted on their own: 10 - 1 = 9 days and 1000 - 5000 = -4000 ms. No day is
    // borrowed to make the time positive, so code reading the time part must accept a negative
    // value.
    auto negative = DateTimeCell(10, 1000);
    negative->Sub(*DateTimeCell(1, 5000));
    EXPECT_EQ(negative->GetAsQVLDateTime().Date, 9);
    EXPECT_EQ(negative->GetAsQVLDateTime().Time, -4000); // not normalised

    // Logical operands combine by OR whatever the operator.
    auto t = NumberCell(bftLogical, 1);
    t->Sub(*NumberCell(bftLogical, 0));
    EXPECT_TRUE(t->GetAsBoolean());
    // 1 * 0 would be false under multiplication; the cell stays true because the operands are
    // combined by OR.
    t->Mul(*NumberCell(bftLogical, 0));
    EXPECT_TRUE(t->GetAsBoolean());
    auto f = NumberCell(bftLogical, 0);
    f->Division(*NumberCell(bftLogical, 0));
    EXPECT_FALSE(f->GetAsBoolean());

    // Text that meets text outside concatenation is not numeric.
    EXPECT_EQ(NativeCodeOf([] { TextCell(bftVarchar, "a")->Sub(*TextCell(bftVarchar, "b")); }),
              30125);
    // The two text types differ here, yet the pair is refused like two of the same type. The codes
    // tell the operators apart: 30125 for Sub, 30126 for Mul, 30127 for Division.
    EXPECT_EQ(NativeCodeOf([] { TextCell(bftVarchar, "a")->Mul(*TextCell(bftChar, "b")); }), 30126);
    EXPECT_EQ(NativeCodeOf([] { TextCell(bftVarchar, "a")->Division(*TextCell(bftVarchar, "b")); }),
              30127);
}

TEST(VariantMathTest, UnaryMinus) {
    // An unsigned cell accepts a value whose negative fits the signed type of the same width and
    // stores it modulo that width: 5 gives 256 - 5 = 251, and 128 gives 128. 200 would need -200,
    // below -128, and fails. The minimum of a signed type has no positive counterpart: the 8- and
    // 16-bit types report range, the 32-bit one intoverflow. A time wraps within the day, 86400000
    // - 1000 = 86399000.
    struct Case {
        TQVLBaseFieldType Type;
        long double Value;
        long double Result;
        const char* Failure;
    } cases[] = {
        {bftSignedInt8, 5, -5, ""},
        {bftSignedInt8, -128, 0, "range"},
        {bftSignedInt16, -32768, 0, "range"},
        {bftSignedInt32, INT32_MIN, 0, "intoverflow"},
        {bftSignedInt64, -7, 7, ""},
        {bftUnsignedInt8, 5, 251, ""},
        {bftUnsignedInt8, 128, 128, ""},
        {bftUnsignedInt8, 200, 0, "range"},
        {bftUnsignedInt16, 1, 65535, ""},
        {bftUnsignedInt32, 2147483648.0L, 2147483648.0L, ""},
        {bftUnsignedInt32, 2147483649.0L, 0, "range"},
        {bftDouble, 2.5, -2.5, ""},
        {bftCurrency, -1.25, 1.25, ""},
        {bftDate, 5, -5, ""},
        {bftTime, 1000, 86399000, ""},
        // A Boolean has no sign: refused, not read as NOT.
        {bftLogical, 1, 0, "50400"},
        {bftLogical, 0, 0, "50400"},
    };
    for (const Case& c : cases) {
        auto v = NumberCell(c.Type, c.Value);
        EXPECT_EQ(FailureOf([&] { v->InvertValue(); }), c.Failure)
            << int(c.Type) << " " << double(c.Value);
        if (*c.Failure == 0) {
            // The sign change must not widen the cell, so the type is checked along with the
            // value.
            EXPECT_EQ(v->GetDataType(), c.Type);
            EXPECT_EQ(v->GetAsExtended(), c.Result) << int(c.Type) << " " << double(c.Value);
        }
    }
    // In a date-time cell both parts are negated separately, and the time stays at -100 instead of
    // wrapping as it does in a bftTime cell.
    auto dt = DateTimeCell(3, 100);
    dt->InvertValue();
    EXPECT_EQ(dt->GetAsQVLDateTime().Date, -3);
    EXPECT_EQ(dt->GetAsQVLDateTime().Time, -100);
    auto e = testkit::CatchNative([] { TextCell(bftVarchar, "a")->InvertValue(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30123);
    EXPECT_STREQ(e->what(),
                 "Cannot invert value with not numeric type 'STRING' - Native error: 30123");
    // A null is passed through without an error and remains a null.
    auto null = NullCell(bftSignedInt32);
    null->InvertValue();
    EXPECT_TRUE(null->GetIsNull());
}

// ---------------------------------------------------------------------------------------------
// Numeric functions

TEST(VariantMathTest, AbsSignCeilingFloor) {
    // ceiling and floor deliver a signed 32-bit integer whatever the input, and the limit applies
    // after rounding: the ceiling of -2147483648.5 is -2147483648 and fits, that of -2147483649.5
    // is -2147483649 and does not. The failure depends on the source type, as 3e9 gives 30051 from
    // an unsigned 32-bit cell but intoverflow from a double.
    struct Case {
        const char* Function;
        TQVLBaseFieldType Type;
        long double Value;
        TQVLBaseFieldType ResultType;
        long double Result;
        const char* Failure;
    } cases[] = {
        {"abs", bftSignedInt8, -128, bftSignedInt8, 0, "range"},
        {"abs", bftSignedInt16, -5, bftSignedInt16, 5, ""},
        {"abs", bftSignedInt32, INT32_MIN, bftSignedInt32, 0, "intoverflow"},
        {"abs", bftSignedInt64, -5, bftSignedInt64, 5, ""},
        {"abs", bftUnsignedInt8, 200, bftUnsignedInt8, 200, ""},
        {"abs", bftDouble, -2.5, bftDouble, 2.5, ""},
        {"abs", bftDate, 1, bftDate, 0, "11651"},
        {"sign", bftSignedInt16, -7, bftSignedInt16, -1, ""},
        {"sign", bftUnsignedInt32, 0, bftUnsignedInt32, 0, ""},
        {"sign", bftUnsignedInt32, 9, bftUnsignedInt32, 1, ""},
        {"sign", bftDouble, -0.5, bftDouble, -1, ""},
        {"sign", bftLogical, 1, bftLogical, 0, "11652"},
        {"floor", bftDouble, -1.5, bftSignedInt32, -2, ""},
        {"ceiling", bftDouble, 1.2, bftSignedInt32, 2, ""},
        {"ceiling", bftCurrency, 2.0001, bftSignedInt32, 3, ""},
        {"floor", bftSignedInt64, -5, bftSignedInt32, -5, ""},
        {"floor", bftUnsignedInt8, 200, bftSignedInt32, 200, ""},
        {"floor", bftUnsignedInt32, 3e9, bftSignedInt32, 0, "30051"},
        // Beyond 32 bits: an overflow, not the value modulo 2^32.
        {"floor", bftDouble, 3e9, bftSignedInt32, 0, "intoverflow"},
        {"ceiling", bftExtended, -2147483649.5L, bftSignedInt32, 0, "intoverflow"},
        {"ceiling", bftSignedInt64, 5e9, bftSignedInt32, 0, "intoverflow"},
        {"floor", bftSignedInt64, -2147483649.0L, bftSignedInt32, 0, "intoverflow"},
        {"ceiling", bftDouble, -2147483648.5L, bftSignedInt32, -2147483648.0L, ""},
    };
    for (const Case& c : cases) {
        auto v = NumberCell(c.Type, c.Value);
        // Copied into a std::string so that == compares the characters; on the two const char
        // pointers it would compare addresses.
        const std::string fn = c.Function;
        EXPECT_EQ(FailureOf([&] {
                      if (fn == "abs")
                          v->AbsData();
                      else if (fn == "sign")
                          v->SignData();
                      else if (fn == "floor")
                          v->FloorData();
                      else
                          v->CeilingData();
                  }),
                  c.Failure)
            << fn << " " << double(c.Value);
        if (*c.Failure == 0) {
            EXPECT_EQ(v->GetDataType(), c.ResultType) << fn << " " << double(c.Value);
            EXPECT_EQ(v->GetAsExtended(), c.Result) << fn << " " << double(c.Value);
        }
    }
    // Text has no floor, but this is no error: the cell becomes null and keeps its text type.
    auto text = TextCell(bftVarchar, "abc");
    text->FloorData();
    EXPECT_TRUE(text->GetIsNull());
    EXPECT_EQ(text->GetDataType(), bftVarchar);
}

TEST(VariantMathTest, ModAndPower) {
    // Runs one remainder on a signed 32-bit left cell. It also checks that the divisor cell itself
    // is turned into a 64-bit integer, a side effect that a caller reusing this cell has to
    // expect.
    auto mod = [](long double a, TQVLBaseFieldType bt, long double b) {
        auto l = NumberCell(bftSignedInt32, a);
        auto r = NumberCell(bt, b);
        l->ModData(*r);
        EXPECT_EQ(r->GetDataType(), bftSignedInt64); // converted in place
        return l->GetAsInt64();
    };
    // The remainder takes the sign of the dividend: -7 mod 3 is -1 and 7 mod -3 is 1.
    EXPECT_EQ(mod(-7, bftSignedInt32, 3), -1);
    EXPECT_EQ(mod(7, bftSignedInt8, -3), 1);
    // A result of 1 means that 7.9 counts as 7: with 8 on the left, a divisor of 2 or 3 would
    // leave 0 or 2.
    EXPECT_EQ(mod(7.9L, bftDouble, 2.5), 1);
    EXPECT_EQ(FailureOf([] {
                  auto x = NullCell(bftSignedInt32);
                  NumberCell(bftSignedInt32, 7)->ModData(*x);
              }),
              "30016");
    EXPECT_EQ(FailureOf([] {
                  auto x = NumberCell(bftSignedInt32, 0);
                  NumberCell(bftSignedInt32, 7)->ModData(*x);
              }),
              "divbyzero");
    // The type of a null divisor matters: a null without a type makes the result null, while the
    // null integer above raises 30016.
    auto untyped = NullCell(bftUnknown);
    auto seven = NumberCell(bftSignedInt32, 7);
    seven->ModData(*untyped);
    EXPECT_TRUE(seven->GetIsNull());
    // The quotient of INT64_MIN and -1 does not fit 64 bits, and the plain C++ % is undefined for
    // this pair. The remainder is still 0 and has to be delivered without a trap.
    auto minimum = NumberCell(bftSignedInt64, static_cast<long double>(INT64_MIN));
    auto minusOne = NumberCell(bftSignedInt64, -1);
    minimum->ModData(*minusOne);
    EXPECT_EQ(minimum->GetAsInt64(), 0);

    // Two integer operands of different widths give a signed 64-bit result, 2^10 = 1024, computed
    // in the left cell.
    auto power = NumberCell(bftSignedInt32, 2);
    auto ten = NumberCell(bftUnsignedInt8, 10);
    power->PowerData(*ten);
    EXPECT_EQ(power->GetDataType(), bftSignedInt64);
    EXPECT_EQ(power->GetAsInt64(), 1024);
    auto root = NumberCell(bftDouble, 2);
    // Starts as an integer, but dividing by a double makes it a double of 0.5, so PowerData sees a
    // fractional exponent and answers with an extended value.
    auto half = NumberCell(bftSignedInt32, 1);
    half->Division(*NumberCell(bftDouble, 2));
    root->PowerData(*half);
    EXPECT_EQ(root->GetDataType(), bftExtended);
    EXPECT_EQ(root->GetAsExtended(), std::sqrt(2.0L));
    // The last row is a success, 10^0, and has an empty Failure. 10^30 is far beyond the 64-bit
    // limit of about 9.2 * 10^18. A negative base with a fractional exponent is an invalid
    // operation, even for -8 and one third, where a real cube root exists.
    struct Case {
        TQVLBaseFieldType LeftType;
        long double Left;
        TQVLBaseFieldType RightType;
        long double Right;
        const char* Failure;
    } failures[] = {
        {bftSignedInt32, 0, bftSignedInt32, -1, "zerodivide"},
        {bftDouble, -8, bftDouble, 1.0L / 3, "invalidop"},
        {bftSignedInt32, 10, bftSignedInt32, 30, "intoverflow"},
        {bftSignedInt32, 10, bftSignedInt32, 0, ""},
    };
    for (const Case& c : failures) {
        auto l = NumberCell(c.LeftType, c.Left);
        auto r = NumberCell(c.RightType, c.Right);
        EXPECT_EQ(FailureOf([&] { l->PowerData(*r); }), c.Failure) << double(c.Left);
    }
    auto nullExponent = NullCell(bftSignedInt32);
    EXPECT_EQ(FailureOf([&] { NumberCell(bftSignedInt32, 2)->PowerData(*nullExponent); }), "30016");
}

// Without a range cell the result is an extended fraction from 0 up to but not including 1. With
// one, both cells become signed 32-bit integers and a range of 10 gives 0 to 9. The draws are
// random, so the test checks limits over 200 rounds, and the ASSERT forms stop at the first bad
// draw.
TEST(VariantMathTest, RandomRanges) {
    for (int i = 0; i < 200; ++i) {
        auto fraction = NullCell(bftUnknown);
        fraction->RandomData(nullptr);
        ASSERT_EQ(fraction->GetDataType(), bftExtended);
        ASSERT_GE(fraction->GetAsExtended(), 0);
        ASSERT_LT(fraction->GetAsExtended(), 1);
        auto n = NumberCell(bftDouble, 1);
        auto range = NumberCell(bftDouble, 10);
        n->RandomData(range.get());
        ASSERT_EQ(n->GetDataType(), bftSignedInt32);
        ASSERT_EQ(range->GetDataType(), bftSignedInt32);
        ASSERT_GE(n->GetAsInteger(), 0);
        ASSERT_LT(n->GetAsInteger(), 10);
    }
}

TEST(VariantMathTest, RoundAndTruncate) {
    // Two sets of rules are covered. With no number of decimals the result is an integer and a tie
    // goes to the even neighbour: 2.5 gives 2, 3.5 gives 4. With a number of decimals the result
    // is text with that many digits and a tie goes away from zero: 0.125 gives 0.13. A value
    // rounded to zero loses its sign, so -0.001 gives 0.00.
    struct Case {
        bool Round;
        long double Value;
        TQVLBaseFieldType NumberType; // bftUnknown: no number of decimals
        int64_t Decimals;
        std::string Expected; // the text, or the failure in brackets
    } cases[] = {
        {true, 2.5, bftUnknown, 0, "2"},
        {true, 3.5, bftUnknown, 0, "4"},
        {true, -2.5, bftUnknown, 0, "-2"},
        {false, -2.7, bftUnknown, 0, "-2"},
        {true, 2.345, bftSignedInt32, 2, "2.35"},
        {false, 2.349, bftSignedInt32, 2, "2.34"},
        // Negative values truncate toward zero too.
        {false, -2.349, bftSignedInt32, 2, "-2.34"},
        {false, -0.999, bftSignedInt64, 1, "-0.9"},
        {true, -2.346, bftSignedInt32, 2, "-2.35"},
        {false, 5, bftSignedInt32, 2, "5.00"},
        // The decimal value as written is rounded or cut, not its nearest binary value.
        {true, 2.675, bftSignedInt32, 2, "2.68"},
        {true, 1.005, bftSignedInt32, 2, "1.01"},
        {true, -1.005, bftSignedInt32, 2, "-1.01"},
        {true, 9.995, bftSignedInt32, 2, "10.00"},
        {false, 2.3, bftSignedInt32, 1, "2.3"},
        {true, -0.001, bftSignedInt32, 2, "0.00"},
        {true, 0.125, bftSignedInt32, 2, "0.13"},
        {true, 1.25, bftSignedInt8, 0, "1"},
        {true, 1.5, bftSignedInt32, 10, "[intoverflow]"},
        {false, 2.5, bftSignedInt32, -1, "[range]"},
        {true, 2.5, bftSignedInt64, -3, "[range]"},
    };
    // 2.675 and 1.005 are stored as doubles slightly below the written value, so rounding the
    // binary number would give 2.67 and 1.00. The expected 2.68 and 1.01 need the decimal digits
    // to be recovered first.
    for (const Case& c : cases) {
        auto v = NumberCell(bftDouble, c.Value);
        // For bftUnknown no cell is made and n.get() passes a null pointer, meaning no number of
        // decimals. This differs from passing a cell that holds a null, which is refused further
        // below.
        CellPtr n = c.NumberType == bftUnknown
                        ? nullptr
                        : NumberCell(c.NumberType, static_cast<long double>(c.Decimals));
        const std::string failure = FailureOf([&] {
            if (c.Round)
                v->RoundData(n.get());
            else
                v->TruncateData(n.get());
        });
        const std::string what = std::string(c.Round ? "ROUND(" : "TRUNCATE(") +
                                 std::to_string(double(c.Value)) + ", " +
                                 std::to_string(c.Decimals) + ")";
        if (c.Expected[0] == '[') {
            EXPECT_EQ("[" + failure + "]", c.Expected) << what;
            // Nothing changed before the failure.
            if (c.Decimals < 0) {
                // A negative number of decimals must be refused before the value is converted, so
                // the cell is still the original double. The row with ten decimals fails as well
                // but is not held to this.
                EXPECT_EQ(v->GetDataType(), bftDouble) << what;
                EXPECT_EQ(v->GetAsDouble(), static_cast<double>(c.Value)) << what;
            }
            continue;
        }
        ASSERT_EQ(failure, "") << what;
        // The type follows from whether a number was passed, not from its value: 1.25 with 0
        // decimals is the text 1, while without a number the result would be an integer.
        EXPECT_EQ(v->GetDataType(), n ? bftVarchar : bftSignedInt64) << what;
        EXPECT_EQ(v->GetAsString(), c.Expected) << what;
    }
    // A null value still changes its type as a number would: to a 64-bit integer without decimals,
    // to text with them.
    auto nullPlain = NullCell(bftDouble);
    nullPlain->RoundData(nullptr);
    EXPECT_TRUE(nullPlain->GetIsNull());
    EXPECT_EQ(nullPlain->GetDataType(), bftSignedInt64);
    auto nullDecimals = NullCell(bftDouble);
    auto two = NumberCell(bftSignedInt32, 2);
    nullDecimals->TruncateData(two.get());
    EXPECT_TRUE(nullDecimals->GetIsNull());
    EXPECT_EQ(nullDecimals->GetDataType(), bftVarchar);
    auto value = NumberCell(bftDouble, 1.5);
    auto nullN = NullCell(bftSignedInt32);
    // A null number of decimals is an error and does not make the result null; the value cell must
    // keep its type.
    EXPECT_EQ(FailureOf([&] { value->RoundData(nullN.get()); }), "30016");
    EXPECT_EQ(value->GetDataType(), bftDouble);
}

// ---------------------------------------------------------------------------------------------
// Bitwise and logical operators

TEST(VariantMathTest, BitwiseOperators) {
    // Shift counts wrap at the width used: 1 shl 33 equals 1 shl 1 = 2. shr fills with zeros, so
    // -2 shr 1 is 2147483647 in 32 bits and -1 shr 60 leaves four bits, 15. A signed 8-bit cell
    // shows the same wide result, which does not fit and gives range, as does 100 shl 1 = 200.
    // Unsuitable types are refused with a code that belongs to the operator.
    struct Case {
        const char* Op;
        TQVLBaseFieldType LeftType;
        long double Left;
        TQVLBaseFieldType RightType;
        long double Right;
        long double Result;
        const char* Failure;
    } cases[] = {
        {"and", bftSignedInt32, 12, bftSignedInt32, 10, 8, ""},
        {"or", bftSignedInt32, 12, bftSignedInt32, 10, 14, ""},
        {"xor", bftSignedInt32, 12, bftSignedInt32, 10, 6, ""},
        {"and", bftSignedInt8, -1, bftSignedInt8, 5, 5, ""},
        {"shl", bftSignedInt32, 1, bftSignedInt32, 33, 2, ""},
        {"shl", bftSignedInt8, 100, bftSignedInt8, 1, 0, "range"},
        {"shl", bftUnsignedInt8, 100, bftUnsignedInt8, 1, 200, ""},
        {"shr", bftSignedInt8, -2, bftSignedInt8, 0, -2, ""},
        {"shr", bftSignedInt8, -2, bftSignedInt8, 1, 0, "range"},
        {"shr", bftSignedInt32, -2, bftSignedInt32, 1, 2147483647, ""},
        {"shl", bftSignedInt32, 1, bftSignedInt32, 31, INT32_MIN, ""},
        {"shl", bftSignedInt64, 1, bftSignedInt64, 40, 1099511627776.0L, ""},
        {"shr", bftSignedInt64, -1, bftSignedInt64, 60, 15, ""},
        {"and", bftLogical, 1, bftLogical, 0, 0, ""},
        {"or", bftLogical, 1, bftLogical, 0, 1, ""},
        {"xor", bftLogical, 1, bftLogical, 1, 0, ""},
        {"shl", bftLogical, 1, bftLogical, 1, 0, "11648"},
        {"shr", bftDouble, 1, bftDouble, 1, 0, "11649"},
        {"and", bftDouble, 1, bftDouble, 1, 0, "11645"},
        {"or", bftDate, 1, bftDate, 1, 0, "11646"},
        {"xor", bftCurrency, 1, bftCurrency, 1, 0, "11650"},
        {"and", bftDate, 1, bftLogical, 1, 0, "30052"},
    };
    for (const Case& c : cases) {
        auto l = NumberCell(c.LeftType, c.Left);
        auto r = NumberCell(c.RightType, c.Right);
        const std::string op = c.Op;
        const std::string failure = FailureOf([&] {
            if (op == "and")
                l->AndData(*r);
            else if (op == "or")
                l->OrData(*r);
            else if (op == "xor")
                l->XorData(*r);
            else if (op == "shl")
                l->ShlData(*r);
            else
                l->ShrData(*r);
        });
        EXPECT_EQ(failure, c.Failure) << op << " " << double(c.Left) << " " << double(c.Right);
        if (*c.Failure == 0) {
            EXPECT_EQ(l->GetAsExtended(), c.Result) << op << " " << double(c.Left);
        }
    }
    // A null on the right makes the result null, and the cell keeps its own 16-bit type instead of
    // the wider type of the operand.
    auto v = NumberCell(bftSignedInt16, 3);
    v->AndData(*NullCell(bftSignedInt32));
    EXPECT_TRUE(v->GetIsNull());
    EXPECT_EQ(v->GetDataType(), bftSignedInt16);

    // Integers have their bits flipped within the cell's width, so an unsigned 8-bit 5 gives 255 -
    // 5 = 250 and a signed one gives -6. A logical value is negated, whereas InvertValue refuses
    // it.
    struct NotCase {
        TQVLBaseFieldType Type;
        long double Value, Result;
        const char* Failure;
    } nots[] = {
        {bftSignedInt8, 5, -6, ""},
        {bftUnsignedInt8, 5, 250, ""},
        {bftUnsignedInt32, 0, UINT32_MAX, ""},
        {bftSignedInt64, -1, 0, ""},
        {bftLogical, 1, 0, ""},
        {bftDouble, 1, 0, "11647"},
    };
    for (const NotCase& c : nots) {
        auto n = NumberCell(c.Type, c.Value);
        EXPECT_EQ(FailureOf([&] { n->NotData(); }), c.Failure);
        if (*c.Failure == 0) {
            EXPECT_EQ(n->GetAsExtended(), c.Result) << int(c.Type);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Transcendental functions, square, pi

TEST(VariantMathTest, TranscendentalFunctions) {
    // The receiver is the number and the argument is the base: log of 8 to base 2 is 3.
    auto log = NumberCell(bftDouble, 8);
    auto base = NumberCell(bftSignedInt32, 2);
    log->LogData(base.get());
    EXPECT_DOUBLE_EQ(log->GetAsDouble(), 3);
    auto ln = NumberCell(bftDouble, 8);
    // A null base selects the natural logarithm; the result is not null.
    auto nullBase = NullCell(bftSignedInt32);
    ln->LogData(nullBase.get());
    EXPECT_DOUBLE_EQ(ln->GetAsDouble(), std::log(8.0));
    auto sqrtInt = NumberCell(bftSignedInt32, 2);
    sqrtInt->SqrtData();
    // An integer cell has to take the result as an integer, so 1.414 is stored as 1.
    EXPECT_EQ(sqrtInt->GetAsInteger(), 1);
    auto sqrtDouble = NumberCell(bftDouble, 2);
    sqrtDouble->SqrtData();
    EXPECT_EQ(sqrtDouble->GetAsDouble(), std::sqrt(2.0));
    // The receiver is x and the argument is y: y = -1 and x = 1 give minus a quarter of pi. With
    // the roles exchanged the angle would be three quarters of pi.
    auto atan2 = NumberCell(bftDouble, 1);
    auto y = NumberCell(bftDouble, -1);
    atan2->Atan2Data(y.get());
    EXPECT_DOUBLE_EQ(atan2->GetAsDouble(), -std::atan(1.0));
    auto unchanged = NumberCell(bftDouble, 1);
    // A null argument leaves the receiver as it was, unlike the binary operators, where a null on
    // the right makes a number null.
    auto nullY = NullCell(bftDouble);
    unchanged->Atan2Data(nullY.get());
    EXPECT_EQ(unchanged->GetAsDouble(), 1);
    auto degrees = NumberCell(bftExtended, 3.141592653589793238462643383279502884L);
    degrees->DegreesData();
    EXPECT_NEAR(static_cast<double>(degrees->GetAsExtended()), 180, 1e-12);
    auto radians = NumberCell(bftSingle, 180);
    radians->RadiansData();
    EXPECT_FLOAT_EQ(radians->GetAsSingle(), 3.14159265f);
    auto sinInt = NumberCell(bftSignedInt8, 100);
    sinInt->SinData(); // sin(100) = -0.506..., rounded
    // Cutting -0.506 would give 0, so -1 shows that the result is rounded before it is stored.
    EXPECT_EQ(sinInt->GetAsShortint(), -1);
    auto fromText = TextCell(bftVarchar, "abc");

    using Fn = void (TQVLVariant::*)();
    // The names separate the causes: an argument outside the domain gives invalidop, a pole such
    // as log of 0 or cot of 0 gives zerodivide, and a result too large gives overflow. exp(10) is
    // about 22026, a fine double but too large for a signed 8-bit cell, hence range. Dates, times
    // and logicals are refused with a code that depends on the function.
    struct Case {
        Fn Function;
        TQVLBaseFieldType Type;
        long double Value;
        const char* Failure;
    } failures[] = {
        {&TQVLVariant::SqrtData, bftDouble, -1, "invalidop"},
        {&TQVLVariant::Log10Data, bftDouble, 0, "zerodivide"},
        {&TQVLVariant::AcosData, bftDouble, 2, "invalidop"},
        {&TQVLVariant::CotData, bftDouble, 0, "zerodivide"},
        {&TQVLVariant::ExpData, bftDouble, 100000, "overflow"},
        {&TQVLVariant::ExpData, bftSignedInt8, 10, "range"},
        {&TQVLVariant::CosData, bftDate, 1, "12491"},
        {&TQVLVariant::TanData, bftLogical, 1, "12507"},
        {&TQVLVariant::AtanData, bftTime, 1, "12502"},
    };
    for (const Case& c : failures) {
        auto v = NumberCell(c.Type, c.Value);
        EXPECT_EQ(FailureOf([&] { (v.get()->*c.Function)(); }), c.Failure) << double(c.Value);
    }
    // The text abc fails with 30051, while 1, which reads as a number, is refused below with 12488
    // because the cell holds text. The two cases must stay distinct.
    EXPECT_EQ(FailureOf([] { TextCell(bftVarchar, "abc")->ExpData(); }), "30051");
    auto e = testkit::CatchNative([] { TextCell(bftVarchar, "1")->ExpData(); });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(), "Not numeric argument in numeric operator 'EXP' - Native error: 12488");
    auto null = NullCell(bftDouble);
    null->ExpData();
    EXPECT_TRUE(null->GetIsNull());
}

TEST(VariantMathTest, SquareAndPi) {
    // The limit tested differs by type: 182 * 182 = 33124 is beyond 32767, and 46341 * 46341 =
    // 2147488281 is beyond 2147483647, which gives range for the unsigned 8- and 16-bit cells. The
    // pairs of neighbours 46340 and 46341, 65535 and 65536, 3037000499 and 3037000500 mark the
    // last square that fits and the first that does not.
    struct Case {
        TQVLBaseFieldType Type;
        long double Value, Result;
        const char* Failure;
    } cases[] = {
        {bftSignedInt8, 11, 121, ""},
        {bftSignedInt8, 12, 0, "30051"}, // 144 does not fit the cell
        {bftUnsignedInt8, 15, 225, ""},
        {bftUnsignedInt8, 182, 0, "range"},
        {bftSignedInt16, -181, 32761, ""},
        {bftUnsignedInt16, 46341, 0, "range"},
        {bftSignedInt32, 46340, 2147395600, ""},
        {bftSignedInt32, 46341, 0, "intoverflow"},
        {bftUnsignedInt32, 65535, 4294836225.0L, ""},
        {bftUnsignedInt32, 65536, 0, "intoverflow"},
        {bftSignedInt64, 3037000499.0L, 9223372030926249001.0L, ""},
        {bftSignedInt64, 3037000500.0L, 0, "intoverflow"},
        {bftDouble, 1.5, 2.25, ""},
        {bftDate, 2, 0, "12511"},
    };
    for (const Case& c : cases) {
        auto v = NumberCell(c.Type, c.Value);
        EXPECT_EQ(FailureOf([&] { v->SqrData(); }), c.Failure)
            << int(c.Type) << " " << double(c.Value);
        if (*c.Failure == 0) {
            EXPECT_EQ(v->GetDataType(), c.Type);
            EXPECT_EQ(v->GetAsExtended(), c.Result) << int(c.Type) << " " << double(c.Value);
        }
    }
    // A cell without a type takes the extended type, so the constant is kept in full precision;
    // the integer cell below reads back 3.
    auto pi = NullCell(bftUnknown);
    pi->PiData();
    EXPECT_EQ(pi->GetDataType(), bftExtended);
    EXPECT_EQ(pi->GetAsExtended(), 3.141592653589793238462643383279502884L);
    auto piInt = NullCell(bftSignedInt32);
    piInt->PiData();
    EXPECT_EQ(piInt->GetAsInteger(), 3);
}

TEST(VariantMathTest, Hexadecimal) {
    // Numbers are written with the highest digit first, while text and blobs are written byte by
    // byte in memory order, so the wide A is 4100 and U+0100 is 0001. The 0x form uses small
    // letters, the other two capitals. A signed 8-bit -1 is widened to 32 bits and gives eight
    // digits, but an unsigned 8-bit 10 gives two.
    struct Case {
        CellPtr Cell;
        TQVLHexStringFormat Format;
        std::u16string Expected;
    };
    const uint8_t clob[3] = {'h', 'i', 0x7F};
    std::vector<Case> cases;
    cases.push_back({NumberCell(bftSignedInt16, 255), ahexfZeroX, u"0x00ff"});
    cases.push_back({TextCell(bftVarchar, "AB"), ahexfDollar, u"$4142"});
    cases.push_back({NumberCell(bftUnsignedInt8, 10), ahexfDefault, u"0A"});
    cases.push_back({NumberCell(bftSignedInt8, -1), ahexfDefault, u"FFFFFFFF"});
    cases.push_back({NumberCell(bftSignedInt32, 48879), ahexfDollar, u"$0000BEEF"});
    cases.push_back({NumberCell(bftSignedInt64, -2), ahexfDefault, u"FFFFFFFFFFFFFFFE"});
    cases.push_back({WideCell(bftWideVarchar, u"A\u0100"), ahexfDefault, u"41000001"});
    cases.push_back({testkit::RawCell(bftClob, clob, 3), ahexfZeroX, u"0x68697f"});
    for (Case& c : cases) {
        c.Cell->HexData(c.Format);
        EXPECT_EQ(c.Cell->GetDataType(), bftWideChar);
        EXPECT_EQ(c.Cell->GetAsWideString(), c.Expected);
    }
    // A date has no hexadecimal form and turns into a null of type bftChar, whereas a cell that
    // was null before the call keeps its type.
    auto date = NumberCell(bftDate, 5);
    date->HexData(ahexfDefault);
    EXPECT_TRUE(date->GetIsNull());
    EXPECT_EQ(date->GetDataType(), bftChar);
    auto null = NullCell(bftSignedInt32);
    null->HexData(ahexfDollar);
    EXPECT_TRUE(null->GetIsNull());
    EXPECT_EQ(null->GetDataType(), bftSignedInt32);
}

// ---------------------------------------------------------------------------------------------
// Date functions

TEST(VariantMathTest, DateAdd) {
    // The day is limited to the length of the final month, not month by month: January 31 plus one
    // month is February 28, plus two is March 31. A result outside the years 1 to 9999 is a null,
    // not an error. 2000000000 minutes are 1388888 days, 21 hours and 20 minutes, so the sum must
    // be formed in more than 32 bits once it is in milliseconds.
    struct Case {
        CellPtr Cell;
        TQVLDatePart Part;
        int32_t Number;
        std::string Expected;
    };
    std::vector<Case> cases;
    cases.push_back({Date(2021, 1, 31), dpMONTH, 1, "2021-02-28"});
    cases.push_back({Date(2020, 1, 31), dpMONTH, 1, "2020-02-29"});
    cases.push_back({Date(2021, 1, 31), dpMONTH, 2, "2021-03-31"}); // the end of month at the end
    cases.push_back({Date(2021, 5, 31), dpQUARTER, -1, "2021-02-28"});
    cases.push_back({Date(2021, 3, 1), dpDAY, -1, "2021-02-28"});
    cases.push_back({Date(2020, 2, 29), dpYEAR, 1, "2021-02-28"});
    cases.push_back({Date(2021, 1, 1), dpYEAR, 9000, "NULL"});
    cases.push_back({Date(1, 1, 1), dpDAY, -1, "NULL"});
    cases.push_back({Date(9999, 12, 31, 86399999), dpMILLISECOND, 1, "NULL"});
    cases.push_back({Date(2021, 12, 31, 86399999), dpMILLISECOND, 1, "2022-01-01"});
    cases.push_back({Date(2021, 1, 1), dpWEEK, 3, "2021-01-22"});
    cases.push_back({Date(2021, 1, 1, 0), dpHOUR, -1, "2020-12-31 23:00:00"});
    cases.push_back({Date(2021, 1, 1, 0), dpMINUTE, 2000000000, "5823-08-26 21:20:00"});
    cases.push_back({Date(2021, 1, 1, 0), dpSECOND, -86400 * 366, "2020-01-01"});
    cases.push_back({TextCell(bftVarchar, "2021-01-31"), dpDAY, 1, "2021-02-01"});
    cases.push_back({TextCell(bftVarchar, "no date"), dpDAY, 1, "NULL"});
    cases.push_back({NullCell(bftDateTime), dpDAY, 1, "NULL"});
    for (Case& c : cases) {
        // Taken before the call because DateAdd overwrites the cell, and a failure message should
        // show the starting date.
        const std::string before = DateText(*c.Cell);
        c.Cell->DateAdd(c.Part, c.Number);
        EXPECT_EQ(DateText(*c.Cell), c.Expected)
            << before << " + " << c.Number << " of " << int(c.Part);
        // A null result also loses its type, even if the cell was a date-time before. A valid
        // result is a date-time, also when the cell started as text.
        if (c.Expected == "NULL")
            EXPECT_EQ(c.Cell->GetDataType(), bftUnknown);
        else
            EXPECT_EQ(c.Cell->GetDataType(), bftDateTime);
    }
    // Date and time cells keep their kind.
    auto date = std::make_unique<TQVLVariant>(bftDate);
    date->SetAsString("2021-01-31");
    date->DateAdd(dpMONTH, 1);
    EXPECT_EQ(date->GetDataType(), bftDate);
    EXPECT_EQ(date->GetAsString(), "2021-02-28");
    // 23 h + 2 h = 25 h, and a time cell has no date to carry into, so it wraps to 1 h = 3600000
    // ms.
    auto time = NumberCell(bftTime, 23 * 3600000);
    time->DateAdd(dpHOUR, 2);
    EXPECT_EQ(time->GetDataType(), bftTime);
    EXPECT_EQ(time->GetAsQVLTime(), 3600000);
    // An undefined date part is ignored: the cell is neither changed nor made null.
    auto undefined = Date(2021, 1, 1);
    undefined->DateAdd(dpUNDEFINED, 5);
    EXPECT_EQ(DateText(*undefined), "2021-01-01");
}

TEST(VariantMathTest, DateDiff) {
    // Counts the boundaries crossed between start and end, not full units elapsed: 10:59 to 11:01
    // is one hour, and December 31 to January 1 is one year. Months come from the fields alone,
    // (2021 - 2019) * 12 + 2 - 11 = 15. Weeks start on Sunday. An end before the start gives a
    // negative count.
    struct Case {
        CellPtr Start, End;
        TQVLDatePart Part;
        std::string Expected;
    };
    std::vector<Case> cases;
    cases.push_back({Date(2020, 12, 31), Date(2021, 1, 1), dpYEAR, "1"});
    cases.push_back({Date(2021, 1, 2), Date(2021, 1, 1), dpDAY, "-1"});
    cases.push_back({Date(2021, 1, 2), Date(2021, 1, 3), dpWEEK, "1"}); // Saturday to Sunday
    cases.push_back({Date(2021, 1, 3), Date(2021, 1, 9), dpWEEK, "0"}); // Sunday to Saturday
    cases.push_back({Date(2021, 1, 9), Date(2020, 12, 1), dpWEEK, "-5"});
    cases.push_back({Date(2021, 3, 31), Date(2021, 4, 1), dpQUARTER, "1"});
    cases.push_back({Date(2021, 1, 1), Date(2021, 3, 31), dpQUARTER, "0"});
    cases.push_back({Date(2019, 11, 30), Date(2021, 2, 1), dpMONTH, "15"});
    cases.push_back({Date(2021, 1, 1, 10 * 3600000 + 59 * 60000),
                     Date(2021, 1, 1, 11 * 3600000 + 60000), dpHOUR, "1"});
    cases.push_back({Date(2021, 1, 1), Date(2021, 1, 2), dpMILLISECOND, "86400000"});
    cases.push_back({Date(2021, 1, 1, 999), Date(2021, 1, 1, 1000), dpSECOND, "1"});
    // Answered at once across the whole calendar: beyond 32 bits, so NULL.
    cases.push_back({Date(1, 1, 1), Date(9999, 12, 31), dpMILLISECOND, "NULL"});
    cases.push_back({Date(1, 1, 1), Date(9999, 12, 31), dpMINUTE, "NULL"});
    // 3652058 days * 24 = 87649392 hours still fits 32 bits; the same span in minutes is
    // 5258963520 and does not, hence the null in the row before.
    cases.push_back({Date(1, 1, 1), Date(9999, 12, 31), dpHOUR, "87649392"});
    cases.push_back({Date(9999, 12, 31), Date(1, 1, 1), dpDAY, "-3652058"});
    cases.push_back({NullCell(bftDateTime), Date(2021, 1, 1), dpDAY, "NULL"});
    cases.push_back(
        {TextCell(bftVarchar, "2021-01-01"), TextCell(bftVarchar, "2021-03-01"), dpDAY, "59"});
    for (Case& c : cases) {
        // Starts as a double of 1, so the checks show that DateDiff replaces both the value and
        // the type of the receiver, also when the answer is a null.
        auto result = NumberCell(bftDouble, 1);
        result->DateDiff(c.Part, *c.Start, *c.End);
        EXPECT_EQ(result->GetIsNull() ? "NULL" : result->GetAsString(), c.Expected)
            << DateText(*c.Start) << " .. " << DateText(*c.End) << " in " << int(c.Part);
        // As with DateAdd, a null answer has no type; a valid count is a signed 32-bit integer.
        EXPECT_EQ(result->GetDataType(), c.Expected == "NULL" ? bftUnknown : bftSignedInt32);
    }
    auto text = TextCell(bftVarchar, "2021-01-01");
    auto end = Date(2021, 1, 5);
    auto result = NullCell(bftUnknown);
    result->DateDiff(dpDAY, *text, *end);
    EXPECT_EQ(text->GetDataType(), bftDateTime); // converted in place
    // An undefined part leaves the receiver with its old value 7, so a caller cannot tell from the
    // cell alone that nothing was computed.
    auto untouched = NumberCell(bftSignedInt32, 7);
    untouched->DateDiff(dpUNDEFINED, *text, *end);
    EXPECT_EQ(untouched->GetAsInteger(), 7);
}

} // namespace
} // namespace qvl
