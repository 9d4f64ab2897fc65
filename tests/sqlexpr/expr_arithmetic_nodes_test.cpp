/*
 * Builds small expression trees from constant and column operands, evaluates them, and checks the
 * result text, its type or the error raised. Constant cases run from one table in which a failure
 * is written as a code in brackets, so values and errors are compared the same way. Column
 * operands read the row buffer last given to the tree with AssignCursorBuffer, which therefore has
 * to come before evaluation. Running aggregates keep their total inside the node from one
 * evaluation to the next, so those tests depend on the order of the rows and on how often a node
 * is run. Declared types and sizes are checked separately, without any row.
 */
#include "sqlexpr/expr_arithmetic_nodes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/catch_native.h"
#include "sqlexpr/expr_test_kit.h"

namespace qvl {
namespace {

using namespace testkit;
using Node = std::unique_ptr<TQVLExprNode>;

// One row of the table. The tree comes from a factory, so it is built only when its row runs and
// belongs to that loop pass alone. Leaving the type at bftUnknown skips the type check.
struct ArithCase {
    const char* name;
    std::function<TQVLExprNode*()> make;
    std::string expected; // value text, or the failure in brackets
    TQVLBaseFieldType type = bftUnknown; // checked when given
};

TEST(ArithmeticNodeTest, OperatorsByTable) {
    // Points that are easy to break: a NULL makes a numeric result NULL, but text plus a NULL of
    // text type keeps the text. ROUND without a digit count turns 2.5 into 2, while with a count
    // it returns text. 2.675 has to give 2.68 although the nearest double lies just below 2.675,
    // so rounding the exact binary value would fail here. ATAN2 receives its children as 1, 0 and
    // must return 0; taking the first child as the y coordinate would give pi/2. LOG takes the
    // value first and the base second: 8 and 2 give 3, not 1/3.
    const ArithCase cases[] = {
        {"5 + NULL", [] { return Arith(doADD, {Int(5), Null()}); }, "NULL"},
        {"NULL + 5", [] { return Arith(doADD, {Null(), Int(5)}); }, "NULL"},
        {"1 + 2 + NULL + 4", [] { return Arith(doADD, {Int(1), Int(2), Null(), Int(4)}); },
         "NULL"},
        {"5 - NULL", [] { return Arith(doSUB, {Int(5), Null()}); }, "NULL"},
        {"NULL * 5", [] { return Arith(doMUL, {Null(), Int(5)}); }, "NULL"},
        {"1 + 2 + 3", [] { return Arith(doADD, {Int(1), Int(2), Int(3)}); }, "6",
         bftSignedInt32},
        {"'a' + 1", [] { return Arith(doADD, {Str("a"), Int(1)}); }, "a1", bftVarchar},
        {"'a' + NULL", [] { return Arith(doADD, {Str("a"), Null(bftVarchar)}); }, "a"},
        {"-x", [] { return Arith(doSUB, {Int(7)}); }, "-7", bftSignedInt32},
        {"x - y", [] { return Arith(doSUB, {Int(7), Int(9)}); }, "-2"},
        {"2 * 3 * 4", [] { return Arith(doMUL, {Int(2), Int(3), Int(4)}); }, "24"},
        {"7 / 2", [] { return Arith(doDIV, {Int(7), Int(2)}); }, "3", bftSignedInt32},
        {"7 / 0", [] { return Arith(doDIV, {Int(7), Int(0)}); }, "[30128]"},
        {"7.5 / 2.5", [] { return Arith(doDIV, {Dbl(7.5), Dbl(2.5)}); }, "3", bftDouble},
        // Overflow of + - * raises 30139 instead of wrapping; unary minus keeps the host error.
        {"2147483647 + 1", [] { return Arith(doADD, {Int(2147483647), Int(1)}); },
         "[30139]"},
        {"-(-2147483648)", [] { return Arith(doSUB, {Int(INT32_MIN)}); }, "[intoverflow]"},
        {"int64 max * 2", [] { return Arith(doMUL, {Int64(INT64_MAX), Int(2)}); },
         "[30139]"},
        {"2147483647 + 1 (64-bit)", [] { return Arith(doADD, {Int(2147483647), Int64(1)}); },
         "2147483648", bftSignedInt64},
        {"ABS(-3)", [] { return Arith(doABS, {Int(-3)}); }, "3"},
        {"SIGN(-3.5)", [] { return Arith(doSIGN, {Dbl(-3.5)}); }, "-1"},
        {"CEILING(2.1)", [] { return Arith(doCEILING, {Dbl(2.1)}); }, "3", bftSignedInt32},
        {"FLOOR(-2.1)", [] { return Arith(doFLOOR, {Dbl(-2.1)}); }, "-3", bftSignedInt32},
        {"MOD(7, 3)", [] { return Arith(doMOD, {Int(7), Int(3)}); }, "1", bftSignedInt64},
        {"MOD(NULL, 3)", [] { return Arith(doMOD, {Null(), Int(3)}); }, "NULL"},
        {"POWER(2, 10)", [] { return Arith(doPOWER, {Int(2), Int(10)}); }, "1024",
         bftSignedInt64},
        {"ROUND(2.5)", [] { return Arith(doROUND, {Dbl(2.5)}); }, "2", bftSignedInt64},
        {"ROUND(2.567, 2)", [] { return Arith(doROUND, {Dbl(2.567), Int(2)}); }, "2.57",
         bftVarchar},
        {"ROUND(2.345, 2)", [] { return Arith(doROUND, {Dbl(2.345), Int(2)}); }, "2.35"},
        {"ROUND(2.675, 2)", [] { return Arith(doROUND, {Dbl(2.675), Int(2)}); }, "2.68"},
        {"ROUND(1, NULL)", [] { return Arith(doROUND, {Dbl(1), Null()}); }, "[30016]"},
        {"TRUNCATE(-2.7)", [] { return Arith(doTRUNCATE, {Dbl(-2.7)}); }, "-2"},
        {"TRUNCATE(2.349, 2)", [] { return Arith(doTRUNCATE, {Dbl(2.349), Int(2)}); }, "2.34"},
        {"~5", [] { return Arith(doBitwiseNOT, {Int(5)}); }, "-6"},
        {"12 & 10", [] { return Arith(doBitwiseAND, {Int(12), Int(10)}); }, "8"},
        {"12 | 10", [] { return Arith(doBitwiseOR, {Int(12), Int(10)}); }, "14"},
        {"12 ^ 10", [] { return Arith(doXOR, {Int(12), Int(10)}); }, "6"},
        {"1 << 4", [] { return Arith(doSHL, {Int(1), Int(4)}); }, "16"},
        {"256 >> 4", [] { return Arith(doSHR, {Int(256), Int(4)}); }, "16"},
        {"HEX(255)", [] { return Arith(doHEX, {Int(255)}); }, "000000FF"},
        {"HEX(255, 1)", [] { return Arith(doHEX, {Int(255), Int(1)}); }, "$000000FF"},
        // The value cell writes the 0x form in lower case.
        {"HEX(255, 2)", [] { return Arith(doHEX, {Int(255), Int(2)}); }, "0x000000ff"},
        {"HEX(255, 7)", [] { return Arith(doHEX, {Int(255), Int(7)}); }, "000000FF"},
        {"SQRT(16)", [] { return Arith(doSQRT, {Dbl(16)}); }, "4"},
        {"SQR(3)", [] { return Arith(doSQR, {Int(3)}); }, "9"},
        {"EXP(0)", [] { return Arith(doEXP, {Dbl(0)}); }, "1"},
        {"LOG(8, 2)", [] { return Arith(doLOG, {Dbl(8), Dbl(2)}); }, "3"},
        {"LOG10(1000)", [] { return Arith(doLOG10, {Dbl(1000)}); }, "3"},
        {"ATAN2(0, 1)", [] { return Arith(doATAN2, {Dbl(1), Dbl(0)}); }, "0"},
        {"DEGREES(0)", [] { return Arith(doDEGREES, {Dbl(0)}); }, "0"},
        {"COS(0)", [] { return Arith(doCOS, {Dbl(0)}); }, "1"},
        {"PI()", [] { return Arith(doPI, {}); }, "3.14159265358979", bftExtended},
        {"ATAN2(1)", [] { return Arith(doATAN2, {Dbl(1)}); }, "[12500]"},
        {"EXP()", [] { return Arith(doEXP, {}); }, "[12485]"},
        {"RADIANS()", [] { return Arith(doRADIANS, {}); }, "[12516]"},
        {"CUMSUM()", [] { return Arith(doCUMSUM, {}); }, "[11766]"},
        {"CUMPROD()", [] { return Arith(doCUMPROD, {}); }, "[11767]"},
        {"CUMSUM('a')", [] { return Arith(doCUMSUM, {Str("a")}); }, "[11765]"},
        {"CUMPROD('a')", [] { return Arith(doCUMPROD, {Str("a")}); }, "[11768]"},
        {"unknown operator", [] { return Arith(doLIKE, {Int(1)}); }, "[30121]"},
        {"missing operand", [] { return Arith(doDIV, {Int(1)}); }, "[12384]"},
    };
    for (const ArithCase& c : cases) {
        // The unique_ptr takes over the raw tree from the factory, so it is freed at the end of
        // each pass, also when a check fails.
        Node n(c.make());
        EXPECT_EQ(Outcome(*n), c.expected) << c.name;
        // The type is read from the node's own value cell, so this check has to follow Outcome,
        // which evaluates the node and fills that cell.
        if (c.type != bftUnknown) {
            EXPECT_EQ(n->Value.GetDataType(), c.type) << c.name;
        }
    }
    // The count message names the operator and both counts.
    Node atan2(Arith(doATAN2, {Dbl(1)}));
    // The table sees only the error code, so the whole message is checked here. The ASSERT has to
    // stand before the arrow access, because the result tests false when nothing was raised.
    auto e = CatchNative([&] { atan2->GetDataValue(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "Invalid number of parameters in expression. Operator = ATAN2, "
                            "Children.Count = 1, Expected Children.Count = 2 - Native error: 12500");
}

// Evaluates a node and then looks at its operands again. An operator that used a child's cell or
// the row buffer as scratch space would still return the right result once, but would spoil later
// reads.
TEST(ArithmeticNodeTest, OperandsAreNotChangedByTheOperation) {
    // MOD and POWER convert their argument: the child's own cell keeps its value and type.
    Node n(Arith(doMOD, {Dbl(7.9), Dbl(3.2)}));
    // Both operands are cut to integers first: 7.9 and 3.2 become 7 and 3, and 7 mod 3 is 1.
    // Rounding would give 8 mod 3 = 2, and a floating-point remainder would give 1.5.
    EXPECT_EQ(ValueText(*n), "1");
    EXPECT_EQ(n->Child(1)->Value.GetDataType(), bftDouble);
    EXPECT_EQ(n->Child(0)->Value.GetAsDouble(), 7.9);
    Node sum(Arith(doADD, {Int(5), Int(6)}));
    EXPECT_EQ(ValueText(*sum), "11");
    // The second evaluation must not build on the first: adding into the first child's cell would
    // give 17 here instead of 11.
    EXPECT_EQ(ValueText(*sum), "11");
    EXPECT_EQ(sum->Child(0)->Value.GetAsInteger(), 5);
    // A column is read in place and never written.
    ExprTestCursor cursor;
    cursor.Define({{u"i", aftInteger, 0}});
    std::vector<uint8_t> row = cursor.NewRow();
    cursor.SetInt(row, 0, -3);
    // With one operand doSUB is the unary minus. Most of these operators turn -3 into another
    // number, 3 for ABS and minus, 2 for the bitwise NOT and 9 for SQR, so a write into the row
    // would show up in the next read.
    for (TQVLDataOperator op : {doABS, doSUB, doBitwiseNOT, doSQR, doROUND}) {
        Node n(Arith(op, {Field(&cursor, u"i")}));
        n->AssignCursorBuffer(row.data());
        n->GetDataValue();
        // A fresh field node reads the same row again, so the check sees the buffer itself and not
        // a value held in the operand of the first tree.
        Node plain(Field(&cursor, u"i"));
        plain->AssignCursorBuffer(row.data());
        EXPECT_EQ(ValueText(*plain), "-3") << GetOperatorName(op);
    }
}

// Without an operand the result is a fraction from 0 up to but not including 1; with the operand 6
// it is a whole number from 0 to 5. The type is checked on each draw, so the very first one must
// already have it. The bounds are checked over 200 draws because the values themselves cannot be
// predicted.
TEST(ArithmeticNodeTest, RandomGivesItsKindFromTheFirstRow) {
    Node unit(Arith(doRANDOM, {}));
    Node dice(Arith(doRANDOM, {Int(6)}));
    for (int i = 0; i < 200; ++i) {
        const TQVLVariant& u = *unit->GetDataValue();
        ASSERT_EQ(u.GetDataType(), bftExtended);
        ASSERT_GE(u.GetAsExtended(), 0);
        ASSERT_LT(u.GetAsExtended(), 1);
        const TQVLVariant& d = *dice->GetDataValue();
        ASSERT_EQ(d.GetDataType(), bftSignedInt32);
        ASSERT_GE(d.GetAsInteger(), 0);
        ASSERT_LE(d.GetAsInteger(), 5);
    }
    // A NULL range is an error and does not give a NULL result. The code is the one ROUND raises
    // for a NULL digit count in the table above.
    Node nullRange(Arith(doRANDOM, {Null()}));
    EXPECT_EQ(Outcome(*nullRange), "[30016]");
}

// A column of rows fed to a running aggregate: each row's value in turn.
struct RowFeed {
    // Field nodes are built with the address of this cursor, so a feed is declared before the
    // nodes that read it and is destroyed after them.
    ExprTestCursor cursor;
    std::vector<std::vector<uint8_t>> rows;
    // Builds one row buffer for each entry, with a null pointer standing for a NULL cell.
    RowFeed(TQVLAdvancedFieldType Type, std::initializer_list<const char*> Values) {
        cursor.Define({{u"x", Type, 0}});
        for (const char* v : Values) {
            rows.push_back(cursor.NewRow());
            // A new row starts with its field NULL, so leaving it untouched is enough.
            if (v == nullptr) continue;
            // The entries are text and SetFieldValue converts them to the column's type, so the
            // same constructor serves integer, 64-bit and double columns.
            TQVLVariant cell;
            cell.SetAsString(v);
            cursor.SetFieldValue(cell, 0, true, rows.back().data());
        }
    }
    // Evaluates the node once for each row, in order, and does not reset it. A second Run on the
    // same node therefore carries on from the total of the first. A failing row is recorded as its
    // bracketed code and the remaining rows still run.
    std::vector<std::string> Run(TQVLExprNode& n) {
        std::vector<std::string> out;
        for (auto& r : rows) {
            n.AssignCursorBuffer(r.data());
            out.push_back(Outcome(n));
        }
        return out;
    }
};

TEST(ArithmeticNodeTest, RunningAggregatesCarryFromRowToRow) {
    using V = std::vector<std::string>;
    {
        RowFeed feed(aftInteger, {"1", nullptr, "3"});
        Node n(Arith(doCUMSUM, {Field(&feed.cursor, u"x")}));
        // The NULL in the second row adds nothing and repeats the total: 1, then 1, then 1 + 3 =
        // 4.
        EXPECT_EQ(feed.Run(*n), (V{"1", "1", "4"}));
        EXPECT_EQ(n->GetDataType(), aftLargeint);
        EXPECT_EQ(n->Value.GetDataType(), bftSignedInt64);
        // A copy starts again from its first row; the original runs on.
        Node copy = n->MakeCopy(nullptr);
        EXPECT_EQ(feed.Run(*copy), (V{"1", "1", "4"}));
        // The original stood at 4 before the copy ran, so it goes on with 4 + 1 = 5, 5 for the
        // NULL, and 5 + 3 = 8. With a total shared with the copy it would start at 9.
        EXPECT_EQ(feed.Run(*n), (V{"5", "5", "8"}));
    }
    {
        // A NULL before any value gives the neutral start value, 0 for the sum and 1 for the
        // product, and not NULL as the plain operators do.
        RowFeed feed(aftInteger, {nullptr, "2"});
        Node sum(Arith(doCUMSUM, {Field(&feed.cursor, u"x")}));
        EXPECT_EQ(feed.Run(*sum), (V{"0", "2"}));
        Node prod(Arith(doCUMPROD, {Field(&feed.cursor, u"x")}));
        EXPECT_EQ(feed.Run(*prod), (V{"1", "2"}));
    }
    {
        RowFeed feed(aftDouble, {nullptr, "2.5", "4"});
        Node prod(Arith(doCUMPROD, {Field(&feed.cursor, u"x")}));
        // The product starts from 1 and stays a double: 1 for the NULL, 1 * 2.5 = 2.5, then 2.5 *
        // 4 = 10.
        EXPECT_EQ(feed.Run(*prod), (V{"1", "2.5", "10"}));
        EXPECT_EQ(prod->GetDataType(), aftDouble);
    }
    {
        // A 32-bit column sums past 32 bits; a failed step keeps the running value.
        RowFeed feed(aftLargeint, {"9223372036854775800", "100", "5"});
        Node sum(Arith(doCUMSUM, {Field(&feed.cursor, u"x")}));
        // Adding 100 would pass the 64-bit maximum 9223372036854775807, so that row raises. The
        // total stays at ...800, and the 5 of the last row brings it to ...805.
        EXPECT_EQ(feed.Run(*sum), (V{"9223372036854775800", "[30139]", "9223372036854775805"}));
        RowFeed wide(aftInteger, {"2147483647", "2147483647"});
        Node sum2(Arith(doCUMSUM, {Field(&wide.cursor, u"x")}));
        EXPECT_EQ(wide.Run(*sum2), (V{"2147483647", "4294967294"}));
    }
}

// Asks each node for its result type and size with no row assigned, so the answers have to follow
// from the operator, the operand count and the column definitions. HEX shows how the size is made
// up: a 32-bit column needs 8 digits and one more, 9; the 0x form adds two, 11; a 16-bit column
// with the one-character prefix needs 1 + 4 + 1 = 6. POWER follows its first operand: integer
// gives aftLargeint, double gives aftExtended. CUMSUM without an operand answers aftUnknown here
// and raises only when evaluated.
TEST(ArithmeticNodeTest, DeclaredTypesAndSizes) {
    ExprTestCursor cursor;
    cursor.Define({{u"i", aftInteger, 0}, {u"s", aftSmallint, 0}, {u"d", aftDouble, 0}});
    struct Case {
        const char* name;
        std::function<TQVLExprNode*()> make;
        TQVLAdvancedFieldType type;
        int32_t size;
    } cases[] = {
        {"MOD", [&] { return Arith(doMOD, {Field(&cursor, u"d"), Int(2)}); }, aftLargeint, 0},
        {"HEX(i)", [&] { return Arith(doHEX, {Field(&cursor, u"i")}); }, aftString, 9},
        {"HEX(i, 2)", [&] { return Arith(doHEX, {Field(&cursor, u"i"), Int(2)}); }, aftString, 11},
        {"HEX(s, 1)", [&] { return Arith(doHEX, {Field(&cursor, u"s"), Int(1)}); }, aftString, 6},
        {"ROUND(d)", [&] { return Arith(doROUND, {Field(&cursor, u"d")}); }, aftLargeint, 0},
        {"ROUND(d, 2)", [&] { return Arith(doROUND, {Field(&cursor, u"d"), Int(2)}); },
         aftString, 324},
        {"TRUNCATE(d, 2)", [&] { return Arith(doTRUNCATE, {Field(&cursor, u"d"), Int(2)}); },
         aftString, 324},
        {"RANDOM()", [&] { return Arith(doRANDOM, {}); }, aftExtended, 0},
        {"RANDOM(6)", [&] { return Arith(doRANDOM, {Int(6)}); }, aftInteger, 0},
        {"CEILING", [&] { return Arith(doCEILING, {Field(&cursor, u"d")}); }, aftInteger, 0},
        {"POWER(i, d)", [&] { return Arith(doPOWER, {Field(&cursor, u"i"), Field(&cursor, u"d")}); },
         aftLargeint, 0},
        {"POWER(d, i)", [&] { return Arith(doPOWER, {Field(&cursor, u"d"), Field(&cursor, u"i")}); },
         aftExtended, 0},
        {"CUMSUM(d)", [&] { return Arith(doCUMSUM, {Field(&cursor, u"d")}); }, aftDouble, 0},
        {"CUMSUM(s)", [&] { return Arith(doCUMSUM, {Field(&cursor, u"s")}); }, aftLargeint, 0},
        {"CUMSUM()", [&] { return Arith(doCUMSUM, {}); }, aftUnknown, 0},
        {"PI", [&] { return Arith(doPI, {}); }, aftExtended, 0},
        {"i + d", [&] { return Arith(doADD, {Field(&cursor, u"i"), Field(&cursor, u"d")}); },
         aftDouble, 0},
    };
    for (const Case& c : cases) {
        Node n(c.make());
        EXPECT_EQ(n->GetDataType(), c.type) << c.name;
        EXPECT_EQ(n->GetDataSize(), c.size) << c.name;
    }
    // HEX of a column holding 255.
    std::vector<uint8_t> row = cursor.NewRow();
    // Field 0 is the 32-bit column, so 255 is padded to eight digits, which fits the declared size
    // of 9.
    cursor.SetInt(row, 0, 255);
    Node hex(Arith(doHEX, {Field(&cursor, u"i")}));
    hex->AssignCursorBuffer(row.data());
    EXPECT_EQ(ValueText(*hex), "000000FF");
}

} // namespace
} // namespace qvl
