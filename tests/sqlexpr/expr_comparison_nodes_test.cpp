/*
 * Checks comparison nodes in their three uses: giving a truth value for a row, turning themselves
 * into search conditions for an index scan, and telling whether they can join two row sources.
 * NULL handling depends on a flag that selects three-valued or two-valued logic, and the flag
 * affects both the truth value and the index conditions. An operand pair may be written in either
 * order, and many cases state a comparison both ways to show that the answer stays the same. For
 * an index, CanUseIndex is asked first and AddAsIndexScanCondition then fills the lists of scan
 * conditions and extracted conditions.
 */
#include "sqlexpr/expr_comparison_nodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/catch_native.h"
#include "core/constants.h"
#include "core/memory_manager.h"
#include "sqlexpr/expr_test_kit.h"
#include "storage/schema/index_def.h"

namespace qvl {
namespace {

using namespace testkit;
using Node = std::unique_ptr<TQVLExprNode>;

// One comparison of two integers, either of which may be NULL, under one of the two logics.
struct CompareCase {
    const char* name;
    TQVLDataOperator op;
    std::optional<int32_t> left, right; // nullopt: NULL
    bool threeValued;
    bool expected;
};

TQVLExprNode* IntOrNull(std::optional<int32_t> v) {
    // The cast gives both branches of the conditional the base node as their common pointer type.
    return v ? static_cast<TQVLExprNode*>(Int(*v)) : Null();
}

// In three-valued logic a NULL operand makes the tested =, < and >= false and <> true, even for
// NULL against NULL. In two-valued logic NULL equals NULL and sorts below every number, so NULL <
// 1 and 1 > NULL hold.
TEST(ComparisonNodeTest, NullRulesInBothLogics) {
    const CompareCase cases[] = {
        {"NULL = 1 (3VL)", doEQ, std::nullopt, 1, true, false},
        {"NULL < 1 (3VL)", doLT, std::nullopt, 1, true, false},
        {"NULL = NULL (3VL)", doEQ, std::nullopt, std::nullopt, true, false},
        {"NULL <> 1 (3VL)", doNE, std::nullopt, 1, true, true},
        {"NULL <> NULL (3VL)", doNE, std::nullopt, std::nullopt, true, true},
        {"1 >= NULL (3VL)", doGE, 1, std::nullopt, true, false},
        {"NULL < 1", doLT, std::nullopt, 1, false, true},
        {"NULL = NULL", doEQ, std::nullopt, std::nullopt, false, true},
        {"1 > NULL", doGT, 1, std::nullopt, false, true},
        {"NULL >= 1", doGE, std::nullopt, 1, false, false},
        {"2 <= 2", doLE, 2, 2, true, true},
        {"3 > 2", doGT, 3, 2, true, true},
        {"-1 < 5", doLT, -1, 5, true, true},
    };
    for (const CompareCase& c : cases) {
        Node n(Cmp(c.op, IntOrNull(c.left), IntOrNull(c.right), c.threeValued));
        // A node can be asked for its truth value directly or through its value cell. Both ways
        // have to agree, so each row of the table checks both.
        EXPECT_EQ(n->GetBooleanValue(), c.expected) << c.name;
        const TQVLVariant* v = n->GetDataValue();
        ASSERT_FALSE(v->GetIsNull()) << c.name; // a comparison is never NULL
        EXPECT_EQ(v->GetDataType(), bftLogical);
        EXPECT_EQ(v->GetAsBoolean(), c.expected) << c.name;
    }
}

// Compares "5 op x" with "x mirrored-op 5" over the same rows. It states no expected answers of
// its own, only that the two forms agree.
TEST(ComparisonNodeTest, OperandOrderNeverChangesTheAnswer) {
    ExprTestCursor cursor;
    cursor.Define({{u"x", aftInteger, 0}});
    std::vector<std::vector<uint8_t>> rows;
    // One value below the constant, one equal to it and one above it, so that < and <= or > and >=
    // differ on at least one row.
    for (int v : {4, 5, 6}) {
        rows.push_back(cursor.NewRow());
        cursor.SetInt(rows.back(), 0, v);
    }
    rows.push_back(cursor.NewRow()); // x NULL
    for (TQVLDataOperator op : {doEQ, doNE, doLT, doGT, doLE, doGE}) {
        for (bool threeValued : {true, false}) {
            Node a(Cmp(op, Int(5), Field(&cursor, u"x"), threeValued));
            // Swapping the operands turns < into > and <= into >=, and the reverse; = and <> are
            // their own mirror. For x = 6, both 5 < x and x > 5 hold.
            TQVLDataOperator mirrored = op == doLT ? doGT : op == doGT ? doLT
                                      : op == doLE ? doGE : op == doGE ? doLE : op;
            Node b(Cmp(mirrored, Field(&cursor, u"x"), Int(5), threeValued));
            for (auto& row : rows) {
                a->AssignCursorBuffer(row.data());
                b->AssignCursorBuffer(row.data());
                EXPECT_EQ(a->GetBooleanValue(), b->GetBooleanValue()) << GetOperatorName(op);
                EXPECT_EQ(a->GetDataValue()->GetAsBoolean(), b->GetDataValue()->GetAsBoolean());
            }
        }
    }
}

TEST(ComparisonNodeTest, TextCasePartialKeyAndMixedTypes) {
    // Builds an equality in three-valued logic with the given case and partial-key flags. The
    // unique_ptr frees the tree once the answer has been taken.
    auto eq = [](TQVLExprNode* a, TQVLExprNode* b, bool ci, bool partial) {
        Node n(new TQVLExprNodeComparison(nullptr, doEQ, a, b, true, ci, partial));
        return n->GetBooleanValue();
    };
    EXPECT_FALSE(eq(Str("abc"), Str("ABC"), false, false));
    EXPECT_TRUE(eq(Str("abc"), Str("ABC"), true, false));
    // The partial-key length is that of the right operand, the value beside the field.
    ExprTestCursor cursor;
    cursor.Define({{u"s", aftString, 10}});
    std::vector<uint8_t> row = cursor.NewRow();
    cursor.SetText(row, 0, "abcdef");
    // With the partial flag only the first three characters of abcdef count, as many as abc has,
    // and they match. Without it the whole texts are compared and differ. The expected answer is
    // thus the flag itself.
    for (bool partial : {true, false}) {
        Node n(new TQVLExprNodeComparison(nullptr, doEQ, Str("abc"), Field(&cursor, u"s"), true,
                                          false, partial));
        n->AssignCursorBuffer(row.data());
        EXPECT_EQ(n->GetBooleanValue(), partial);
    }
    // An integer and a text compare by value once both have a common type, so 12 equals the text
    // 12.
    EXPECT_TRUE(eq(Int(12), Str("12"), false, false)); // the promoted type
    EXPECT_TRUE(eq(WStr(u"\u0416x"), WStr(u"\u0416x"), false, false));
    // Narrow and wide text with the same characters are equal too, so the two encodings may be
    // mixed in one comparison.
    EXPECT_TRUE(eq(Str("abc"), WStr(u"abc"), false, false));
}

// The trees are built outside the guarded calls, so building them must succeed and the error has
// to come from the evaluation.
TEST(ComparisonNodeTest, TypesWithoutOrderRaise) {
    auto* currency = new TQVLExprNodeConst(nullptr, false, false);
    currency->Value.SetAsCurrency(1.0);
    // A currency and a boolean have no common type to be compared in.
    Node noCommon(Cmp(doEQ, currency, Bool(true)));
    auto e = CatchNative([&] { noCommon->GetBooleanValue(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30044);
    // Each call makes a new node, so the two sides of the comparison are separate nodes with the
    // same two bytes.
    auto bytes = [] {
        auto* n = new TQVLExprNodeConst(nullptr, false, false);
        const uint8_t b[2] = {1, 2};
        n->Value.SetData(b, 2, bftBytes);
        return n;
    };
    Node noOrder(Cmp(doEQ, bytes(), bytes()));
    // Byte values raise even for = and even though both sides are equal here; no comparison of the
    // contents is attempted.
    EXPECT_EQ(NativeCodeOf([&] { noOrder->GetBooleanValue(); }), 30047);
    // An operator that is not a comparison is accepted by the constructor and refused only on
    // evaluation.
    Node wrongOp(Cmp(doAND, Int(1), Int(1)));
    EXPECT_EQ(NativeCodeOf([&] { wrongOp->GetBooleanValue(); }), 12383);
}

TEST(ComparisonNodeTest, ClobAgainstTextComparesAsText) {
    ExprTestCursor cursor;
    cursor.Define({{u"memo", aftMemo, 0}});
    // The text sits in the cursor's BLOB store under the field number, not in the row, so reading
    // it has to go through the cursor.
    cursor.Blobs[0] = "123456789";
    std::vector<uint8_t> row = cursor.NewRow();
    // The lowest bit of the first byte is the NULL flag of field 0, and a new row has it set. The
    // mask clears that bit and leaves the other flags alone.
    row[0] &= static_cast<uint8_t>(~1u); // not NULL: the value lives in the BLOB store
    Node eq(Cmp(doEQ, Field(&cursor, u"memo"), Str("123456789")));
    // 123 is the beginning of the memo's text, and a prefix sorts before the longer text. The memo
    // is the right operand here and the left one above, so both positions are covered.
    Node lt(Cmp(doLT, Str("123"), Field(&cursor, u"memo")));
    eq->AssignCursorBuffer(row.data());
    lt->AssignCursorBuffer(row.data());
    EXPECT_TRUE(eq->GetBooleanValue());
    EXPECT_TRUE(lt->GetBooleanValue());
    // The record-buffer size of a BLOB field (8) says nothing about its values.
    EXPECT_FALSE(static_cast<TQVLExprNodeComparison*>(eq.get())->IsIncompatible());
}

// A text that cannot fit into the field can never equal it, and the node reports this without
// reading a row. For a field of size 10 the expected answer is yes at 12 characters and still no
// at 11.
TEST(ComparisonNodeTest, IncompatibleEqualityOfAShortTextField) {
    ExprTestCursor cursor;
    cursor.Define({{u"s", aftString, 10}, {u"n", aftInteger, 0}});
    Node eq12(Cmp(doEQ, Field(&cursor, u"s"), Str("abcdefghijkl")));
    Node eq11(Cmp(doEQ, Str("abcdefghijk"), Field(&cursor, u"s")));
    // Only equality can be ruled out by length: a short field value may well sort below a longer
    // constant.
    Node lt12(Cmp(doLT, Field(&cursor, u"s"), Str("abcdefghijkl")));
    // A number field has no text length to measure the constant against, and a NULL constant has
    // no text, so neither counts as incompatible.
    Node num(Cmp(doEQ, Field(&cursor, u"n"), Str("abcdefghijkl")));
    Node nul(Cmp(doEQ, Field(&cursor, u"s"), Null(bftVarchar)));
    auto inc = [](Node& n) { return static_cast<TQVLExprNodeComparison*>(n.get())->IsIncompatible(); };
    EXPECT_TRUE(inc(eq12));
    EXPECT_FALSE(inc(eq11));
    EXPECT_FALSE(inc(lt12));
    EXPECT_FALSE(inc(num));
    EXPECT_FALSE(inc(nul));
}

// A wide constant beside a narrow text field becomes narrow, with its characters kept, while
// beside a wide field it stays wide. The operands' types must therefore be known before the call,
// which is why both fields are bound to a cursor.
TEST(ComparisonNodeTest, AdjustConstantTypesNarrowsWideConstantsForAnsiFields) {
    ExprTestCursor cursor;
    cursor.Define({{u"s", aftString, 10}, {u"w", aftWideString, 10}});
    Node a(Cmp(doEQ, WStr(u"abc"), Field(&cursor, u"s")));
    Node b(Cmp(doEQ, WStr(u"abc"), Field(&cursor, u"w")));
    a->AdjustConstantTypes();
    b->AdjustConstantTypes();
    // The constant was passed as the first operand but is read from FNode2: the node keeps the
    // field on the left and the value on the right, whichever way they were written.
    auto* ac = static_cast<TQVLExprNodeComparison*>(a.get())->FNode2;
    auto* bc = static_cast<TQVLExprNodeComparison*>(b.get())->FNode2;
    EXPECT_EQ(ac->Value.GetDataType(), bftVarchar);
    EXPECT_EQ(ac->Value.GetAsString(), "abc");
    EXPECT_EQ(bc->Value.GetDataType(), bftWideVarchar);
}

// ---- Index services -----------------------------------------------------------------------------

class IndexServices : public ::testing::Test {
protected:
    // Runs before each test and sets up an index on the integer column only. The index names it X
    // and the cursor x, so matching has to ignore case. The object ID 7 has to come back as the
    // IndexID of the scan conditions.
    void SetUp() override {
        cursor.Define({{u"x", aftInteger, 0}, {u"s", aftString, 10}});
        index.FObjectID = 7;
        index.AssignByNames({u"X"}, {u""}, {u""});
    }
    ExprTestCursor cursor;
    TQVLIndexDef index;
};

// A comparison that runs towards the NULL keys (x < 5, x <= 5: NULL keys sort before every value,
// after every value on a descending column) gets a second condition just past them, on an
// all-NULL key, so that the range never takes a NULL key in. Two-valued logic, where NULL is
// the lowest value, keeps the one condition.
TEST_F(IndexServices, MirroredOperandGivesTheMirroredCondition) {
    struct Row {
        TQVLDataOperator op;
        bool fieldLeft, descending, threeValued;
        TQVLSearchCondition expected;
        TQVLSearchCondition nullBound; // scNone: none
    };
    // Two turns can apply to the written operator, one for a field on the right and one for a
    // descending column. For 5 >= x on a descending column, swapping gives x <= 5 and the reversed
    // key order makes it scGreaterEqual; the NULL keys then lie after the values, so the second
    // condition is scLower.
    const Row rows[] = {
        {doLT, false, false, true, scGreater, scNone},     // 5 < x
        {doGT, true, false, true, scGreater, scNone},      // x > 5
        {doGT, true, true, true, scLower, scNone},         // x > 5 on a descending column
        {doLE, false, false, true, scGreaterEqual, scNone}, // 5 <= x
        {doGE, true, true, true, scLowerEqual, scNone},
        {doEQ, false, true, true, scEqual, scNone},
        {doLT, true, false, true, scLower, scGreater},     // x < 5
        {doGT, false, false, true, scLower, scGreater},    // 5 > x
        {doLE, true, false, true, scLowerEqual, scGreater},
        {doLT, true, true, true, scGreater, scLower},      // x < 5 on a descending column
        {doGE, false, true, true, scGreaterEqual, scLower}, // 5 >= x, descending
        {doLT, true, false, false, scLower, scNone},       // two-valued
        {doLE, true, true, false, scGreaterEqual, scNone},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(GetOperatorName(r.op)) + (r.fieldLeft ? " field left" : "") +
                     (r.descending ? " descending" : "") + (r.threeValued ? "" : " 2VL"));
        // The index is shared by the whole loop, so the direction is set anew for each row, before
        // the node looks at it.
        index.GetIndexColumn(0).FDescending = r.descending;
        TQVLExprNode* field = Field(&cursor, u"x");
        TQVLExprNode* five = Int(5);
        auto n = std::unique_ptr<TQVLExprNodeComparison>(
            r.fieldLeft ? Cmp(r.op, field, five, r.threeValued)
                        : Cmp(r.op, five, field, r.threeValued));
        ASSERT_TRUE(n->CanUseIndex(&index));
        TQVLScanSearchConditionArray scans;
        TQVLExtractedConditionsInfo infos;
        n->AddAsIndexScanCondition(scans, &index, nullptr, infos);
        // The second condition is present only when a NULL bound is expected. Both conditions come
        // from one comparison, so there is still just one extracted-condition record.
        ASSERT_EQ(scans.Count(), r.nullBound == scNone ? 1 : 2);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(scans.Items[0]->Condition, r.expected);
        EXPECT_EQ(scans.Items[0]->IndexID, 7);
        EXPECT_EQ(scans.Items[0]->KeyFieldCount, 1);
        TQVLVariant key;
        // A key buffer has the layout of the cursor's records. Pointing the cursor at it for a
        // moment lets GetFieldValue decode the key; the old pointer is kept so that it can be put
        // back.
        uint8_t* saved = cursor.FCurrentRecordBuffer;
        cursor.FCurrentRecordBuffer = scans.Items[0]->KeyRecordBuffer;
        cursor.GetFieldValue(key, 0, true, true);
        EXPECT_EQ(key.GetAsInteger(), 5);
        if (r.nullBound != scNone) {
            const TQVLScanSearchCondition& bound = *scans.Items[1];
            EXPECT_EQ(bound.Condition, r.nullBound);
            EXPECT_EQ(bound.IndexID, 7);
            EXPECT_EQ(bound.KeyFieldCount, 1);
            // The bound's key is the same buffer that the extracted-condition record holds, not a
            // second copy.
            EXPECT_EQ(bound.KeyRecordBuffer, infos[0]->NullBoundKeyBuffer);
            cursor.FCurrentRecordBuffer = bound.KeyRecordBuffer;
            cursor.GetFieldValue(key, 0, true, true);
            EXPECT_TRUE(key.GetIsNull());
        } else {
            EXPECT_EQ(infos[0]->NullBoundKeyBuffer, nullptr);
        }
        // Put back before this pass ends, since the key buffers belong to lists that are local to
        // it and the cursor is used again in the next pass.
        cursor.FCurrentRecordBuffer = saved;
        EXPECT_EQ(infos[0]->Node, n.get());
        infos[0]->Node = nullptr; // the test keeps the node
    }
}

TEST_F(IndexServices, WhenAnIndexCannotServe) {
    // Equality on a prefix, as selected by the last flag, is refused even though the field is the
    // index column and the operator would suit.
    Node partial(new TQVLExprNodeComparison(nullptr, doEQ, Field(&cursor, u"x"), Int(5), true,
                                            false, true));
    // Unequal keys lie on both sides of the value, so they do not form one range.
    Node ne(Cmp(doNE, Field(&cursor, u"x"), Int(5)));
    // A search key needs a value beside the field, and a second field of the same row gives none.
    Node twoFields(Cmp(doEQ, Field(&cursor, u"x"), Field(&cursor, u"x")));
    Node otherField(Cmp(doEQ, Field(&cursor, u"s"), Str("a")));
    auto can = [this](Node& n) {
        return static_cast<TQVLExprNodeComparison*>(n.get())->CanUseIndex(&index);
    };
    EXPECT_FALSE(can(partial));
    EXPECT_FALSE(can(ne));
    EXPECT_FALSE(can(twoFields));
    EXPECT_FALSE(can(otherField));
    // A comparison with a NULL value holds for no row in three-valued logic, while an index
    // would find keys for it; without that logic NULL is a key like any other.
    Node belowNull(Cmp(doLT, Field(&cursor, u"x"), Null()));
    Node aboveNull2VL(Cmp(doGT, Field(&cursor, u"x"), Null(), false));
    EXPECT_FALSE(can(belowNull));
    EXPECT_TRUE(can(aboveNull2VL));
    // A text column must agree in case sensitivity.
    TQVLIndexDef textIndex;
    // The index ignores case while the comparison on s respects it, so the index would find keys
    // that the comparison rejects.
    textIndex.AssignByNames({u"s"}, {u""}, {u"NO_CASE"});
    auto* text = static_cast<TQVLExprNodeComparison*>(otherField.get());
    EXPECT_FALSE(text->CanUseIndex(&textIndex));
    // The flag is changed on the existing node, so CanUseIndex has to look at it on each call and
    // cannot rely on an earlier answer.
    text->FCaseInsensitive = true;
    EXPECT_TRUE(text->CanUseIndex(&textIndex));
}

TEST_F(IndexServices, AHashMatchWithAnotherNameIsNoMatch) {
    // Two names with the same case-insensitive name hash.
    const std::u16string a = u"F9303986", b = u"F56000640";
    // Precondition of the test: if the hashes differed, the checks below would pass without
    // showing that the names themselves are compared.
    ASSERT_EQ(GetWideStringCRC(a, true), GetWideStringCRC(b, true));
    TQVLIndexDef onA, onB;
    onA.AssignByNames({a}, {u""}, {u""});
    onB.AssignByNames({b}, {u""}, {u""});
    // The field has no cursor, so the match with the index has to work from its name alone.
    Node n(Cmp(doEQ, new TQVLExprNodeField(nullptr, nullptr, b, u""), Int(1)));
    EXPECT_FALSE(static_cast<TQVLExprNodeComparison*>(n.get())->CanUseIndex(&onA));
    EXPECT_TRUE(static_cast<TQVLExprNodeComparison*>(n.get())->CanUseIndex(&onB));
    // Nor does a field reference bind to a field of another name with its hash.
    ExprTestCursor c;
    c.Define({{a.c_str(), aftInteger, 0}});
    // The name is looked up while the field node is being built, so the error comes from the
    // construction and no evaluation is needed.
    EXPECT_EQ(NativeCodeOf([&] { Node f(Field(&c, b)); }), 30115);
}

// Calls AddAsIndexScanCondition without asking CanUseIndex first, so its own checks have to catch
// what does not fit: no value beside the field, a field without a cursor, and an index without
// columns.
TEST_F(IndexServices, ScanConditionErrors) {
    TQVLScanSearchConditionArray scans;
    TQVLExtractedConditionsInfo infos;
    Node noValue(Cmp(doEQ, Field(&cursor, u"x"), Field(&cursor, u"x")));
    EXPECT_EQ(NativeCodeOf([&] {
                  static_cast<TQVLExprNodeComparison*>(noValue.get())
                      ->AddAsIndexScanCondition(scans, &index, nullptr, infos);
              }),
              20055);
    auto* unbound = new TQVLExprNodeField(nullptr, nullptr, u"x", u"");
    Node noCursor(Cmp(doEQ, unbound, Int(1)));
    EXPECT_EQ(NativeCodeOf([&] {
                  static_cast<TQVLExprNodeComparison*>(noCursor.get())
                      ->AddAsIndexScanCondition(scans, &index, nullptr, infos);
              }),
              20054);
    TQVLIndexDef empty;
    Node ok(Cmp(doEQ, Field(&cursor, u"x"), Int(1)));
    EXPECT_EQ(NativeCodeOf([&] {
                  static_cast<TQVLExprNodeComparison*>(ok.get())
                      ->AddAsIndexScanCondition(scans, &empty, nullptr, infos);
              }),
              20057);
    // The three failed calls shared these lists, and none of them may leave a half-built entry
    // behind.
    EXPECT_EQ(scans.Count(), 0);
    EXPECT_TRUE(infos.empty());
}

// ---- Join conditions ----------------------------------------------------------------------------

// An operator over named fields of named tables.
class FakeAO : public TQVLExprRowSource {
public:
    // A field is known by its table and name; its number is its position in Fields.
    struct F {
        WideString table, name;
        TQVLAdvancedFieldType type;
        int32_t size;
    };
    std::vector<F> Fields;
    // Lists the numbers of all matching fields and returns how many there are. An empty table name
    // matches fields of any table, so a name found in two tables gives 2. The list is cleared
    // first, so results of an earlier call do not add up.
    int32_t FieldExists(const WideString& FieldName, const WideString& TableName, bool,
                        std::vector<int32_t>& Numbers, bool) override {
        Numbers.clear();
        for (size_t i = 0; i < Fields.size(); ++i)
            if (SameObjectName(Fields[i].name, FieldName) &&
                (TableName.empty() || SameObjectName(Fields[i].table, TableName)))
                Numbers.push_back(static_cast<int32_t>(i));
        return static_cast<int32_t>(Numbers.size());
    }
    void GetFieldValue(TQVLVariant& V, int32_t FieldNo, bool, bool) override {
        V.SetAsInteger(100 + FieldNo);
    }
    TQVLAdvancedFieldType GetFieldType(int32_t No) override { return Fields.at(No).type; }
    int32_t GetFieldSize(int32_t No) override { return Fields.at(No).size; }
    int32_t GetFieldPrecision(int32_t) override { return 3; }
};

TEST(ComparisonNodeTest, JoinConditionNeedsTwoFieldsKnownToTheOperators) {
    FakeAO left, right;
    left.Fields = {{u"a", u"id", aftInteger, 0}};
    right.Fields = {{u"b", u"ref", aftInteger, 0}};
    auto field = [](const char16_t* t, const char16_t* n) {
        // The helper takes the table first, while the node's constructor takes the field name
        // before the table. With no cursor given, the field can be found only through the row
        // sources passed to IsJoinCondition.
        return new TQVLExprNodeField(nullptr, nullptr, n, t);
    };
    // The one case that qualifies: an equality whose left field is known to the left source and
    // whose right field is known to the right one. Each of the next three breaks a single
    // requirement: the operator is not =, the table c is known to neither source, or one side is a
    // constant.
    Node join(Cmp(doEQ, field(u"a", u"id"), field(u"b", u"ref")));
    Node lt(Cmp(doLT, field(u"a", u"id"), field(u"b", u"ref")));
    Node other(Cmp(doEQ, field(u"a", u"id"), field(u"c", u"x")));
    Node constant(Cmp(doEQ, field(u"a", u"id"), Int(1)));
    EXPECT_TRUE(join->IsJoinCondition(&left, &right));
    EXPECT_FALSE(lt->IsJoinCondition(&left, &right));
    EXPECT_FALSE(other->IsJoinCondition(&left, &right));
    EXPECT_FALSE(constant->IsJoinCondition(&left, &right));
}

} // namespace
} // namespace qvl
