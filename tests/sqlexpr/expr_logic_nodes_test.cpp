/*
 * Checks the nodes for conditions and for ISNULL, NULLIF, COALESCE and CASE. A condition can be
 * read in two ways: GetDataValue keeps NULL as a third outcome, while GetBooleanValue always
 * settles on true or false, and many tests compare the two. Column operands read from a row
 * buffer, so AssignCursorBuffer must bind a row to the tree before it is evaluated. Further tests
 * cover error codes, declared result sizes, memory use per row and the independence of copied
 * trees.
 */
#include "sqlexpr/expr_logic_nodes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/catch_native.h"
#include "core/memory_manager.h"
#include "core/type_conversion.h"
#include "sqlexpr/expr_test_kit.h"

namespace qvl {
namespace {

using namespace testkit;
using Node = std::unique_ptr<TQVLExprNode>;

// Each case states both readings, since they may differ on NULL. The factory is a plain function
// pointer, so its lambda cannot capture anything and has to return exactly TQVLExprNode*, hence
// the casts in the table.
struct LogicCase {
    const char* name;
    TQVLExprNode* (*make)();
    const char* value;  // the value reading
    bool boolean;       // the Boolean reading
};

// NOT NULL shows the two readings apart: the value stays NULL, but the Boolean reading first takes
// the operand as false and then negates it to true. An empty AND is true and an empty OR is false.
// IN takes the sought value as its first child and answers 0 or 1 even with NULLs involved, where
// standard SQL would give NULL. BETWEEN does not swap its bounds, so 5 is not between 6 and 4.
const LogicCase LogicCases[] = {
    {"TRUE AND NULL", [] { return (TQVLExprNode*)Logic(doAND, {Bool(true), Null(bftLogical)}); },
     "NULL", false},
    {"FALSE AND NULL", [] { return (TQVLExprNode*)Logic(doAND, {Bool(false), Null(bftLogical)}); },
     "0", false},
    {"NULL AND FALSE", [] { return (TQVLExprNode*)Logic(doAND, {Null(bftLogical), Bool(false)}); },
     "0", false},
    {"TRUE OR NULL", [] { return (TQVLExprNode*)Logic(doOR, {Bool(true), Null(bftLogical)}); },
     "1", true},
    {"FALSE OR NULL", [] { return (TQVLExprNode*)Logic(doOR, {Bool(false), Null(bftLogical)}); },
     "NULL", false},
    {"NOT NULL", [] { return (TQVLExprNode*)Logic(doNOT, {Null(bftLogical)}); }, "NULL", true},
    {"NOT TRUE", [] { return (TQVLExprNode*)Logic(doNOT, {Bool(true)}); }, "0", false},
    {"AND()", [] { return (TQVLExprNode*)Logic(doAND, {}); }, "1", true},
    {"OR()", [] { return (TQVLExprNode*)Logic(doOR, {}); }, "0", false},
    {"1 AND 2 AND 3", [] { return (TQVLExprNode*)Logic(doAND, {Int(1), Int(2), Int(3)}); }, "1",
     true},
    {"x IN (1, NULL), x = 2",
     [] { return (TQVLExprNode*)Logic(doIN, {Int(2), Int(1), Null()}); }, "0", false},
    {"x IN (1, NULL), x = 1",
     [] { return (TQVLExprNode*)Logic(doIN, {Int(1), Int(1), Null()}); }, "1", true},
    {"NULL IN (1)", [] { return (TQVLExprNode*)Logic(doIN, {Null(), Int(1)}); }, "0", false},
    {"NULL NOT IN (1)", [] { return (TQVLExprNode*)Logic(doNOTIN, {Null(), Int(1)}); }, "1", true},
    {"'ABC' IN ('abc')", [] { return (TQVLExprNode*)Logic(doIN, {Str("ABC"), Str("abc")}, true); },
     "0", false},
    {"5 BETWEEN 6 AND 4", [] { return (TQVLExprNode*)Logic(doBETWEEN, {Int(5), Int(6), Int(4)}); },
     "0", false},
    {"5 BETWEEN 4 AND 6", [] { return (TQVLExprNode*)Logic(doBETWEEN, {Int(5), Int(4), Int(6)}); },
     "1", true},
    {"5 BETWEEN 5 AND 5", [] { return (TQVLExprNode*)Logic(doBETWEEN, {Int(5), Int(5), Int(5)}); },
     "1", true},
    {"NULL NOT BETWEEN 1 AND 2",
     [] { return (TQVLExprNode*)Logic(doNOTBETWEEN, {Null(), Int(1), Int(2)}); }, "1", true},
    // With case, lower sorts before upper: 'abc' is below 'ABC'.
    {"'abc' BETWEEN 'ABC' AND 'ABD' (no case)",
     [] { return (TQVLExprNode*)Logic(doBETWEEN, {Str("abc"), Str("ABC"), Str("ABD")}, true); },
     "1", true},
    {"'abc' BETWEEN 'ABC' AND 'ABD'",
     [] { return (TQVLExprNode*)Logic(doBETWEEN, {Str("abc"), Str("ABC"), Str("ABD")}); }, "0",
     false},
    {"NULL IS NULL", [] { return (TQVLExprNode*)Logic(doISNULL, {Null()}); }, "1", true},
    {"1 IS NOT NULL", [] { return (TQVLExprNode*)Logic(doISNOTNULL, {Int(1)}); }, "1", true},
};

TEST(BooleanNodeTest, BothReadings) {
    for (const LogicCase& c : LogicCases) {
        Node n(c.make());
        // The same node is read both ways in turn, so the value reading must not disturb the
        // Boolean reading that follows it.
        EXPECT_EQ(ValueText(*n), c.value) << c.name;
        EXPECT_EQ(n->GetBooleanValue(), c.boolean) << c.name;
        EXPECT_EQ(n->GetDataType(), aftBoolean);
    }
}

TEST(BooleanNodeTest, NotOverANullBooleanColumnDiffersByReading) {
    ExprTestCursor cursor;
    cursor.Define({{u"b", aftBoolean, 0}});
    // No field is set in the new row, so column b is NULL. This repeats the constant NOT NULL case
    // with an operand that comes from a record.
    std::vector<uint8_t> row = cursor.NewRow();
    Node n(Logic(doNOT, {Field(&cursor, u"b")}));
    n->AssignCursorBuffer(row.data());
    EXPECT_EQ(ValueText(*n), "NULL");
    EXPECT_TRUE(n->GetBooleanValue());
}

// A node that counts its evaluations and fails the test when asked at all.
class ForbiddenNode : public TQVLExprNodeConst {
public:
    ForbiddenNode() : TQVLExprNodeConst(nullptr) {}
    // ADD_FAILURE records the failure without leaving the function, so a valid cell still has to
    // be returned for the evaluation to finish.
    TQVLVariant* GetDataValue() override {
        ADD_FAILURE() << "evaluated after the deciding child";
        return &Value;
    }
};

// FALSE settles an AND and TRUE settles an OR, so the second child must not be touched. Both
// readings are tried, as each has to stop early.
TEST(BooleanNodeTest, AndOrStopAtTheDecidingChild) {
    Node a(Logic(doAND, {Bool(false), new ForbiddenNode}));
    Node o(Logic(doOR, {Bool(true), new ForbiddenNode}));
    EXPECT_EQ(ValueText(*a), "0");
    EXPECT_FALSE(a->GetBooleanValue());
    EXPECT_EQ(ValueText(*o), "1");
    EXPECT_TRUE(o->GetBooleanValue());
}

// The check on operands belongs to evaluation, not to construction: a node without children can be
// built, and either reading then raises 12384.
TEST(BooleanNodeTest, MissingOperandsRaiseInsteadOfCrashing) {
    for (TQVLDataOperator op : {doNOT, doIN, doBETWEEN, doLIKE, doISNULL}) {
        Node n(Logic(op, {}));
        EXPECT_EQ(NativeCodeOf([&] { n->GetBooleanValue(); }), 12384) << GetOperatorName(op);
        EXPECT_EQ(NativeCodeOf([&] { n->GetDataValue(); }), 12384) << GetOperatorName(op);
    }
    Node empty(Cmp(doEQ, nullptr, nullptr));
    EXPECT_EQ(NativeCodeOf([&] { empty->GetBooleanValue(); }), 12384);
}

// These operators are not handled by this node class. Building the node succeeds, and both
// readings raise the same code, 30116.
TEST(BooleanNodeTest, UnknownOperatorsRaise) {
    for (TQVLDataOperator op : {doTRUE, doISNULLFUNCTION, doADD}) {
        Node n(Logic(op, {Int(1)}));
        EXPECT_EQ(NativeCodeOf([&] { n->GetDataValue(); }), 30116);
        EXPECT_EQ(NativeCodeOf([&] { n->GetBooleanValue(); }), 30116);
    }
}

struct LikeCase {
    const char* text;
    const char* pattern;
    const char* escape; // nullptr: no ESCAPE
    bool like;
};

// The escape character makes the next pattern character literal: with !, the pattern 10!% matches
// "10%" but not "100", and a!!b matches "a!b". A pattern that ends in a lone escape does not
// match, so "a" is not LIKE "a!". Without an escape, % also matches nothing at all, as in "abc"
// LIKE "abc%".
TEST(BooleanNodeTest, LikeWithAndWithoutEscape) {
    const LikeCase cases[] = {
        {"abc", "a_c", nullptr, true},   {"abc", "%c", nullptr, true},
        {"abc", "a%", nullptr, true},    {"abc", "abc%", nullptr, true},
        {"abc", "abc%%", nullptr, true}, {"abc", "a_", nullptr, false},
        {"abc", "ab", nullptr, false},   {"", "%", nullptr, true},
        {"", "%%", nullptr, true},       {"", "_", nullptr, false},
        {"10%", "10!%", "!", true},      {"100", "10!%", "!", false},
        {"a_b", "a!_b", "!", true},      {"axb", "a!_b", "!", false},
        {"a!b", "a!!b", "!", true},      {"a", "a!", "!", false},
    };
    for (const LikeCase& c : cases) {
        // The wide pass widens the text in one node and the pattern in the other, so both mixed
        // combinations of narrow and wide operands are covered.
        for (bool wide : {false, true}) {
            auto text = [&](const char* s) -> TQVLExprNode* {
                // The two helpers return different pointer types, and the cast gives the
                // conditional a common one.
                return wide ? static_cast<TQVLExprNode*>(WStr(AnsiToWide(s))) : Str(s);
            };
            Node like(Logic(doLIKE, {text(c.text), Str(c.pattern)}));
            Node notLike(Logic(doNOTLIKE, {Str(c.text), text(c.pattern)}));
            // The escape is an optional third child, so it is added only for cases that have one.
            if (c.escape) {
                like->AddChild(Node(Str(c.escape)));
                notLike->AddChild(Node(text(c.escape)));
            }
            EXPECT_EQ(like->GetBooleanValue(), c.like) << c.text << " LIKE " << c.pattern;
            EXPECT_EQ(ValueText(*notLike), c.like ? "0" : "1") << c.text << " " << c.pattern;
        }
    }
}

// In the Boolean reading a NULL operand makes LIKE false and NOT LIKE true, whether the NULL is
// the text or the escape.
TEST(BooleanNodeTest, LikeNullsCaseAndErrors) {
    Node nullText(Logic(doLIKE, {Null(bftVarchar), Str("%")}));
    Node nullNotLike(Logic(doNOTLIKE, {Null(bftVarchar), Str("%")}));
    Node nullEscape(Logic(doLIKE, {Str("a"), Str("a"), Null(bftVarchar)}));
    Node nullNotEscape(Logic(doNOTLIKE, {Str("a"), Str("a"), Null(bftVarchar)}));
    EXPECT_FALSE(nullText->GetBooleanValue());
    EXPECT_TRUE(nullNotLike->GetBooleanValue());
    EXPECT_FALSE(nullEscape->GetBooleanValue());
    EXPECT_TRUE(nullNotEscape->GetBooleanValue());
    Node upper(Logic(doLIKE, {Str("ABC"), Str("a%")}));
    EXPECT_FALSE(upper->GetBooleanValue());
    // The flag is consulted at each evaluation, so setting it on a node that has already been
    // evaluated changes the next answer.
    upper->FCaseInsensitive = true;
    EXPECT_TRUE(upper->GetBooleanValue());
    // Numbers, dates and Booleans take part by their text; bytes have no text form.
    Node bytes(new TQVLExprNodeConst(nullptr, false, false));
    static_cast<TQVLExprNodeConst*>(bytes.get())->Value.SetData("ab", 2, bftBytes);
    // release hands the constant over to the new parent. Keeping it in the smart pointer as well
    // would delete it twice.
    Node number(Logic(doLIKE, {bytes.release(), Str("%")}));
    auto e = testkit::CatchNative([&] { number->GetBooleanValue(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30120);
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(std::string(e->what()).rfind("Not string argument in function 'LIKE'", 0), 0u);
    // The escape must be exactly one character; two, as in "!!", raise 30401.
    for (const char* bad : {"", "!!"}) {
        Node n(Logic(doLIKE, {Str("a"), Str("a"), Str(bad)}));
        auto err = testkit::CatchNative([&] { n->GetBooleanValue(); });
        ASSERT_TRUE(err);
        EXPECT_EQ(err->NativeError(), 30401);
    }
}

TEST(BooleanNodeTest, RecordTextWithoutTerminatorIsReadOnlyToTheFieldEnd) {
    ExprTestCursor cursor;
    cursor.Define({{u"s", aftString, 3}});
    std::vector<uint8_t> row = cursor.NewRow();
    cursor.SetText(row, 0, "abc");
    const int32_t offset = cursor.FFieldDefs.GetDef(0)->FMemoryOffset;
    const int32_t size = cursor.FFieldDefs.GetDef(0)->FMemoryDataSize;
    // A string field of length 3 takes 4 bytes in the record, the fourth being the terminator that
    // is overwritten below.
    ASSERT_EQ(size, 4);
    // A damaged record: the terminator overwritten, the buffer ending with the field.
    std::vector<uint8_t> damaged(row.begin(), row.begin() + offset + size);
    damaged[static_cast<size_t>(offset + 3)] = 'd';
    Node like(Logic(doLIKE, {Field(&cursor, u"s"), Str("abcd")}));
    Node eq(Cmp(doEQ, Field(&cursor, u"s"), Str("abcd")));
    like->AssignCursorBuffer(damaged.data());
    eq->AssignCursorBuffer(damaged.data());
    // With the terminator gone, all four bytes count as text, hence "abcd". The vector ends at the
    // same byte, so a scan for a zero further on would leave its memory.
    EXPECT_TRUE(like->GetBooleanValue());
    EXPECT_TRUE(eq->GetBooleanValue());
}

// Evaluates one condition over many rows and requires that the memory manager's counters do not
// move after the first pass.
TEST(BooleanNodeTest, BoundConditionsAllocateNothingPerRow) {
    ExprTestCursor cursor;
    cursor.Define({{u"n", aftInteger, 0}, {u"s", aftString, 20}});
    std::vector<std::vector<uint8_t>> rows;
    for (int i = 0; i < 10; ++i) {
        rows.push_back(cursor.NewRow());
        cursor.SetInt(rows.back(), 0, i);
        // Odd rows hold "alpha" and even rows "beta", so LIKE 'a%a' keeps 1, 3, 5, 7 and 9, and n
        // > 3 then reduces them to 5, 7 and 9.
        cursor.SetText(rows.back(), 1, i % 2 ? "alpha" : "beta");
    }
    Node cond(Logic(doAND, {Cmp(doGT, Field(&cursor, u"n"), Int(3)),
                            Logic(doLIKE, {Field(&cursor, u"s"), Str("a%a")})}));
    // One warm-up pass lets every cell take its buffer.
    for (auto& row : rows) {
        cond->AssignCursorBuffer(row.data());
        cond->GetDataValue();
        // Both readings belong in the warm-up, because the measured loop uses both and either may
        // need a buffer of its own.
        cond->GetBooleanValue();
    }
    TQVLMemoryManager& mm = SharedMemoryManager();
    // The call counts are compared as well as the total, since a block taken and given back for
    // each row would leave the total unchanged.
    const int64_t gets = mm.GetMemCallCount(), allocs = mm.AllocMemCallCount(),
                  reallocs = mm.ReallocMemCallCount(), total = mm.TotalMemAllocated();
    int matches = 0;
    for (int i = 0; i < 1000; ++i) {
        cond->AssignCursorBuffer(rows[static_cast<size_t>(i % 10)].data());
        matches += cond->GetBooleanValue() ? 1 : 0;
        cond->GetDataValue();
    }
    // Three of the ten rows match and each row is visited 100 times, which gives 300.
    EXPECT_EQ(matches, 300); // n in 5, 7, 9
    EXPECT_EQ(mm.GetMemCallCount(), gets);
    EXPECT_EQ(mm.AllocMemCallCount(), allocs);
    EXPECT_EQ(mm.ReallocMemCallCount(), reallocs);
    EXPECT_EQ(mm.TotalMemAllocated(), total);
}

// ---- ISNULL, NULLIF, COALESCE, CASE ---------------------------------------------------------------

TEST(IsNullFunctionTest, ReplacementAndTypes) {
    // With one argument the function is a test that yields a Boolean; with two it yields the first
    // value or its replacement.
    Node one(IsNullFn(Null()));
    EXPECT_EQ(ValueText(*one), "1");
    EXPECT_EQ(one->GetDataType(), aftBoolean);
    // The replacement takes on the type of the first operand, so the text '12' comes back as the
    // integer 12.
    Node replaced(IsNullFn(Null(bftSignedInt32), Str("12")));
    const TQVLVariant* v = replaced->GetDataValue();
    EXPECT_EQ(v->GetDataType(), bftSignedInt32);
    EXPECT_EQ(v->GetAsInteger(), 12);
    // The replacement must not be evaluated when the first value is not NULL; ForbiddenNode fails
    // the test if it is.
    Node kept(IsNullFn(Int(3), new ForbiddenNode));
    EXPECT_EQ(ValueText(*kept), "3");
    auto* blob = new TQVLExprNodeConst(nullptr);
    blob->Value.SetData("xy", 2, bftBlob);
    Node mismatch(IsNullFn(Null(bftSignedInt32), blob));
    auto e = testkit::CatchNative([&] { mismatch->GetDataValue(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11600);
    // The message names both types by their numeric values, so the expected text is built from the
    // enumerators and stays right if these are renumbered.
    const std::string expected = "Types mismatches in SQL function ISNULL: " +
                                 std::to_string(static_cast<int>(aftInteger)) + ", " +
                                 std::to_string(static_cast<int>(aftBlob));
    EXPECT_EQ(std::string(e->what()).rfind(expected, 0), 0u) << e->what();
}

TEST(NullIfFunctionTest, EqualValuesGiveNull) {
    Node same(NullIf(Int(1), Int(1)));
    const TQVLVariant* v = same->GetDataValue();
    EXPECT_TRUE(v->GetIsNull());
    // The NULL that stands for equal values keeps the type of the first operand.
    EXPECT_EQ(v->GetDataType(), bftSignedInt32);
    Node differ(NullIf(Int(1), Int(2)));
    EXPECT_EQ(ValueText(*differ), "1");
    Node text(NullIf(Str("a"), Str("A")));
    EXPECT_EQ(ValueText(*text), "a");
    text->FCaseInsensitive = true;
    EXPECT_EQ(ValueText(*text), "NULL");
    // Whether two NULLs count as equal or the first is simply passed on, the result is NULL.
    Node nulls(NullIf(Null(), Null()));
    EXPECT_EQ(ValueText(*nulls), "NULL");
}

TEST(CoalesceFunctionTest, FirstValueAndDeclaredType) {
    Node nulls(Coalesce({Null(), Null()}));
    EXPECT_EQ(ValueText(*nulls), "NULL");
    // The arguments are tried from left to right and the first that is not NULL wins, so 8 plays
    // no part.
    Node second(Coalesce({Null(), Int(7), Int(8)}));
    EXPECT_EQ(ValueText(*second), "7");
    ExprTestCursor cursor;
    cursor.Define({{u"a", aftString, 5}, {u"b", aftString, 9}, {u"n", aftInteger, 0}});
    Node strings(Coalesce({Field(&cursor, u"a"), Field(&cursor, u"b")}));
    EXPECT_EQ(strings->GetDataType(), aftString);
    // A text column's record size includes the terminator: 5 + 1 = 6 and 9 + 1 = 10, of which the
    // larger is declared.
    EXPECT_EQ(strings->GetDataSize(), 10); // the larger record-buffer size
    // A number before a text: the text result holds the number's text (11 characters) and
    // the text's size, the larger of the two.
    Node mixed(Coalesce({Field(&cursor, u"n"), Field(&cursor, u"a")}));
    EXPECT_EQ(mixed->GetDataType(), aftString);
    // The longest 32-bit integer, -2147483648, has 11 characters, more than the 5 + 1 = 6 of
    // column a.
    EXPECT_EQ(mixed->GetDataSize(), 11);
}

// The result size is the largest of the text sizes and the other alternatives' text widths;
// NULL constants count for nothing. Neither a later short text nor a leading NULL or number
// shrinks it, so no alternative is cut.
TEST(CoalesceFunctionTest, TextResultHoldsEveryAlternative) {
    ExprTestCursor cursor;
    cursor.Define({{u"s", aftString, 3},
                   {u"name", aftString, 12},
                   {u"b", aftInteger, 0},
                   {u"big", aftLargeint, 0}});
    std::vector<uint8_t> row = cursor.NewRow();
    cursor.SetText(row, 0, "abc");
    cursor.SetText(row, 1, "Johnson");
    TQVLVariant big;
    // The value fills the widest text a 64-bit integer can need, a sign and 19 digits, so a size
    // below 20 would cut it.
    big.SetAsInt64(-1234567890123456789);
    cursor.SetFieldValue(big, 3, true, row.data());
    // The expected sizes follow from the operands: column s gives 3 + 1 = 4, and name gives 12 + 1
    // = 13, which beats the 11 characters of integer b. A constant counts its characters alone, so
    // 'x' gives 1. Column b is never set in the row, so COALESCE(b, name, 'xy') goes on to name.
    // The factories capture the cursor, which is why std::function is used here.
    const struct {
        const char* name;
        std::function<TQVLExprNodeVarcharResultFunction*()> make;
        const char* value;
        int32_t size;
    } cases[] = {
        {"COALESCE(NULL, s, 'x')",
         [&] {
             return Coalesce({Null(), Field(&cursor, u"s"), Str("x")});
         },
         "abc", 4},
        {"COALESCE(b, name, 'xy')",
         [&] {
             return Coalesce({Field(&cursor, u"b"), Field(&cursor, u"name"), Str("xy")});
         },
         "Johnson", 13},
        {"COALESCE(big, 'xy')",
         [&] {
             return Coalesce({Field(&cursor, u"big"), Str("xy")});
         },
         "-1234567890123456789", 20},
        {"COALESCE(NULL, 'x')",
         [&] {
             return Coalesce({Null(), Str("x")});
         },
         "x", 1},
        {"CASE WHEN b IS NULL THEN name ELSE 'xy' END",
         [&] {
             return Case(
                 false, 1,
                 {Logic(doISNULL, {Field(&cursor, u"b")}), Field(&cursor, u"name"), Str("xy")});
         },
         "Johnson", 13},
        {"CASE WHEN FALSE THEN NULL ELSE 'ab' END",
         [&] {
             return Case(false, 1, {Bool(false), Null(), Str("ab")});
         },
         "ab", 2},
    };
    for (const auto& c : cases) {
        Node n(c.make());
        // The row has to be bound before the value is read, as the column nodes take their data
        // from it; the declared type and size do not depend on its contents.
        n->AssignCursorBuffer(row.data());
        EXPECT_TRUE(IsStringType(n->GetDataType())) << c.name;
        EXPECT_EQ(n->GetDataSize(), c.size) << c.name;
        EXPECT_EQ(ValueText(*n), c.value) << c.name;
    }
}

TEST(CaseNodeTest, SimpleAndSearchedForms) {
    auto simple = [](TQVLExprNode* x) {
        // The first argument selects the simple form, whose first child is the compared value. The
        // second is the number of WHEN and THEN pairs, and a child left over after them would be
        // the ELSE. There is none here, so 3 matches nothing and gives NULL.
        return Node(Case(true, 2, {x, Int(1), Str("a"), Int(2), Str("b")}));
    };
    EXPECT_EQ(ValueText(*simple(Int(3))), "NULL");
    EXPECT_EQ(ValueText(*simple(Int(2))), "b");
    // In the simple form a NULL operand matches a NULL WHEN value, unlike the = comparison of
    // standard SQL.
    Node nullWhen(Case(true, 1, {Null(), Null(), Int(1)}));
    EXPECT_EQ(ValueText(*nullWhen), "1");
    ExprTestCursor cursor;
    cursor.Define({{u"x", aftInteger, 0}});
    std::vector<uint8_t> row = cursor.NewRow();
    Node searched(Case(false, 1, {Cmp(doGT, Field(&cursor, u"x"), Int(1)), Str("big"),
                                  Str("small")}));
    searched->AssignCursorBuffer(row.data());
    // Column x is still NULL here, so x > 1 is not true and the ELSE branch is taken.
    EXPECT_EQ(ValueText(*searched), "small");
    // The row is changed in place. The tree reads through the bound pointer, so it sees the new
    // value without being bound again.
    cursor.SetInt(row, 0, 5);
    EXPECT_EQ(ValueText(*searched), "big");
    // The result keeps the chosen branch's type.
    Node typed(Case(false, 1, {Bool(true), Int64(5), Str("x")}));
    EXPECT_EQ(typed->GetDataValue()->GetDataType(), bftSignedInt64);
}

TEST(CaseNodeTest, ResultTypeSkipsConditionsAndWhenValues) {
    ExprTestCursor cursor;
    cursor.Define({{u"s", aftString, 30}, {u"n", aftInteger, 0}});
    Node simple(Case(true, 1, {Field(&cursor, u"n"), Field(&cursor, u"n"), Field(&cursor, u"s")}));
    EXPECT_EQ(simple->GetDataType(), PromoteAdvancedFieldTypes(aftInteger, aftString));
    Node searched(Case(false, 1, {Cmp(doEQ, Field(&cursor, u"n"), Int(1)), Field(&cursor, u"s"),
                                  Str("abc")}));
    EXPECT_EQ(searched->GetDataType(), aftString);
    // The size comes from column s, 30 + 1 = 31, which is larger than the constant 'abc'. The
    // Boolean condition has no influence on it.
    EXPECT_EQ(searched->GetDataSize(), 31);
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

using namespace testkit;

// Builds one tree that nests these node classes in each other, copies it and requires both to
// agree on every row, including one that is all NULL.
TEST(NodeCopyTest, ATreeOfEveryClassEvaluatesLikeItsCopy) {
    ExprTestCursor cursor;
    cursor.Define({{u"x", aftInteger, 0}, {u"s", aftString, 10}});
    // Each call makes a new node, because every place in the tree owns its operand and one node
    // cannot stand in two places.
    auto x = [&]() -> TQVLExprNode* { return Field(&cursor, u"x"); };
    auto s = [&]() -> TQVLExprNode* { return Field(&cursor, u"s"); };
    // CASE WHEN x > 2 AND s LIKE 'a%' THEN COALESCE(NULLIF(x, 4), 0)
    //      WHEN ISNULL(x, 0) BETWEEN 0 AND 1 THEN CASE x WHEN 1 THEN 10 ELSE 11 END
    //      ELSE ISNULL(x) END, plus IN and NOT over the same row.
    std::unique_ptr<TQVLExprNode> tree(Logic(
        doOR,
        {Cmp(doEQ,
             Case(false, 2,
                  {Logic(doAND, {Cmp(doGT, x(), Int(2)), Logic(doLIKE, {s(), Str("a%")})}),
                   Coalesce({NullIf(x(), Int(4)), Int(0)}),
                   Logic(doBETWEEN, {IsNullFn(x(), Int(0)), Int(0), Int(1)}),
                   Case(true, 1, {x(), Int(1), Int(10), Int(11)}), IsNullFn(x())}),
             Int(10)),
         Logic(doNOT, {Logic(doIN, {x(), Int(3), Int(5)})})}));
    std::unique_ptr<TQVLExprNode> copy = tree->MakeCopy(nullptr);
    std::vector<std::vector<uint8_t>> rows;
    // The values lead through different branches. For 1 the inner CASE gives 10, so the comparison
    // holds. For 3 the COALESCE gives 3, and since 3 is in the list the whole tree is false. For 4
    // the outer CASE falls through to its ELSE, but 4 is not in the list, so the tree is true.
    for (int v : {0, 1, 3, 4, 5}) {
        rows.push_back(cursor.NewRow());
        cursor.SetInt(rows.back(), 0, v);
        cursor.SetText(rows.back(), 1, v % 2 ? "abc" : "xyz");
    }
    rows.push_back(cursor.NewRow()); // all NULL
    int trues = 0;
    for (auto& row : rows) {
        // Original and copy are bound separately, since each holds its own column nodes.
        tree->AssignCursorBuffer(row.data());
        copy->AssignCursorBuffer(row.data());
        EXPECT_EQ(ValueText(*tree), ValueText(*copy));
        EXPECT_EQ(tree->GetBooleanValue(), copy->GetBooleanValue());
        // The inner CASE alone, through both trees.
        TQVLExprNode* innerA = tree->Child(0)->Child(0);
        TQVLExprNode* innerB = copy->Child(0)->Child(0);
        EXPECT_EQ(ValueText(*innerA), ValueText(*innerB));
        trues += tree->GetBooleanValue() ? 1 : 0;
    }
    // Guards against an empty success: two trees that always answered false would agree on every
    // row too.
    EXPECT_GT(trues, 0);
    copy.reset();
    // Row 1 holds x = 1, for which the comparison with 10 is true, so the original must still
    // answer true after its copy has been destroyed.
    tree->AssignCursorBuffer(rows[1].data()); // the original stays usable
    EXPECT_TRUE(tree->GetBooleanValue());
}

} // namespace
} // namespace qvl
