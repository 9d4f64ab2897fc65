// The expression object: empty expressions, filters, Locate, foreign-key conditions, the AND
// gathering, and the condition extraction over fake operators.
#include <gtest/gtest.h>

#include "sqlexpr/expr_parse_kit.h"
#include "storage/schema/constraint_def.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"

namespace qvl {
namespace {

using namespace testkit;
using NodeP = std::unique_ptr<TQVLExprNode>;

// Turns an outcome into a number: 0 when F returns, the native code when it raises EQVLException.
// An exception of another type passes through and fails the test. A check against a nonzero code
// therefore also fails when nothing was raised.
int32_t CodeOf(const std::function<void()>& F) {
    try {
        F();
        return 0;
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
}

TEST(ExpressionTest, EmptyExpression) {
    TQVLExpression e(nullptr, nullptr);
    // With no root, GetValue hands back a null pointer while GetResult raises 30110, so code that
    // wants a Boolean has to test IsEmpty first.
    EXPECT_EQ(e.GetValue(true), nullptr);
    EXPECT_EQ(CodeOf([&] { e.GetResult(); }), 30110);
    EXPECT_EQ(e.GetDataType(), aftUnknown);
    EXPECT_FALSE(e.IsCountAllOnly());
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_FALSE(e.IsIncompatible());
    WideString t, f;
    EXPECT_EQ(CodeOf([&] { e.GetFieldInfo(t, f); }), 30198);
    // GetNextCommand has not been called on this lexer, so it has no command to offer in spite of
    // its text. The two parse entry points report that with codes of their own, 30118 for a
    // Boolean and 30136 for a value.
    TQVLLexer empty(u"x", nullptr);
    EXPECT_EQ(CodeOf([&] { e.ParseForBooleanExpression(&empty); }), 30118);
    EXPECT_EQ(CodeOf([&] { e.ParseForValueExpression(&empty); }), 30136);
}

class CursorExpressions : public ::testing::Test {
protected:
    void SetUp() override {
        // The order of the definitions gives the field numbers used throughout: 0 is Name, 1 is
        // City, 2 is n.
        cursor.Define({{u"Name", aftString, 10}, {u"City", aftString, 10}, {u"n", aftInteger, 0}});
        row = cursor.NewRow();
        cursor.SetText(row, 0, "ann");
        cursor.SetText(row, 1, "Oslo");
        cursor.SetInt(row, 2, 5);
        cursor.FCurrentRecordBuffer = row.data();
    }
    // row is declared after cursor and so is destroyed before it. Clearing the pointer keeps the
    // cursor's destructor from running with the address of freed bytes.
    void TearDown() override { cursor.FCurrentRecordBuffer = nullptr; }
    ExprTestCursor cursor;
    std::vector<uint8_t> row;
};

TEST_F(CursorExpressions, FiltersTakeTheWholeText) {
    TQVLExpression e(nullptr, nullptr);
    EXPECT_EQ(CodeOf([&] { e.ParseForFilter(&cursor, u";", false, false); }), 30119);
    EXPECT_EQ(CodeOf([&] { e.ParseForFilter(&cursor, u"  ", false, false); }), 30119);
    // A filter must use up its text. A leftover word after n = 5 and a second command after the
    // semicolon both give 30407, whereas text with no tokens gives 30119.
    EXPECT_EQ(CodeOf([&] { e.ParseForFilter(&cursor, u"n = 5 x", false, false); }), 30407);
    EXPECT_EQ(CodeOf([&] { e.ParseForFilter(&cursor, u"n = 5; n = 6", false, false); }), 30407);
    EXPECT_TRUE(e.IsEmpty());
    // The first flag makes text comparison ignore case. The row holds ann, so 'ANN' matches here
    // and fails in the second filter, where the flag is false. The buffer is assigned again after
    // that parse because the parse builds new nodes.
    e.ParseForFilter(&cursor, u"n = 5 AND Name = 'ANN'", true, false);
    e.AssignCursorBuffer(row.data());
    EXPECT_TRUE(e.GetResult());
    e.ParseForFilter(&cursor, u"Name = 'ANN'", false, false);
    e.AssignCursorBuffer(row.data());
    EXPECT_FALSE(e.GetResult());
}

TEST_F(CursorExpressions, LocateBuildsOneEqualityPerField) {
    TQVLVariant name, city, other;
    name.SetAsString("ann");
    city.SetAsWideString(u"Oslo");
    other.SetAsInteger(1);
    TQVLExpression e(nullptr, nullptr);
    // Names are split at the semicolon and paired with the values by position. Two pairs give an
    // AND of two equalities; a single pair, as for n below, gives the bare equality with no AND
    // around it.
    e.ParseForLocate(&cursor, u"Name;City", {&name, &city}, false, false);
    EXPECT_EQ(Shape(e.GetRoot()), "AND(=(Name,'ann'),=(City,'Oslo'))");
    e.AssignCursorBuffer(row.data());
    EXPECT_TRUE(e.GetResult());
    // Both names and values are counted before anything is built: one name for two values is
    // 30112, and an empty name list is 12389.
    EXPECT_EQ(CodeOf([&] { e.ParseForLocate(&cursor, u"Name", {&name, &city}, false, false); }),
              30112);
    EXPECT_EQ(CodeOf([&] { e.ParseForLocate(&cursor, u"", {}, false, false); }), 12389);
    e.ParseForLocate(&cursor, u"n", {&other}, false, false);
    EXPECT_EQ(Shape(e.GetRoot()), "=(n,1)");
    // The prepared form needs the SQL processor's variable nodes.
    EXPECT_EQ(CodeOf([&] { e.ParseForLocate(&cursor, std::vector<WideString>{}, false, false); }),
              12390);
    // A field that exists gets past the empty-list check, which gives 12390, and the call then
    // stops at 30409.
    EXPECT_EQ(CodeOf([&] {
                  e.ParseForLocate(&cursor, std::vector<WideString>{u"n"}, false, false);
              }),
              30409);
    // The values go into the parameter list given to the constructor. e has no list, which is
    // 12391; p has a list of one, so two values are 12392 and one value lands in params[0].
    EXPECT_EQ(CodeOf([&] { e.SetLocateParams({&other}); }), 12391);
    TQVLSQLParams params;
    params.AddCreated();
    TQVLExpression p(nullptr, &params);
    EXPECT_EQ(CodeOf([&] { p.SetLocateParams({&other, &other}); }), 12392);
    p.SetLocateParams({&other});
    EXPECT_EQ(params[0]->GetAsInteger(), 1);
}

TEST_F(CursorExpressions, NullResultReadsFalseOnlyWhenAsked) {
    // n is 5 in this row, so NULLIF(n, 5) is NULL. GetValue(false) turns that into a Boolean False
    // that is not null, while GetValue(true) keeps the NULL for callers that must tell the two
    // apart.
    auto e = ParseText("NULLIF(n, 5)", &cursor);
    e->AssignCursorBuffer(row.data());
    EXPECT_FALSE(e->GetValue(false)->GetIsNull());
    EXPECT_FALSE(e->GetValue(false)->GetAsBoolean());
    EXPECT_TRUE(e->GetValue(true)->GetIsNull());
}

TEST_F(CursorExpressions, ForeignKeyConditionsSkipNullValues) {
    // The referencing row (City NULL, n = 5) against a referenced table keyed on (Name, n).
    ExprTestCursor referenced;
    referenced.Define({{u"Name", aftString, 10}, {u"n", aftInteger, 0}});
    TQVLIndexDef primary;
    primary.SetColumnCount(2);
    primary.GetIndexColumn(0).SetFieldName(u"Name");
    primary.GetIndexColumn(1).SetFieldName(u"n");
    // Gives the fields the object IDs 10, 11 and 12, so the foreign key's columns below carry 11
    // for City and 12 for n.
    for (int32_t i = 0; i < cursor.FFieldDefs.Count(); ++i)
        cursor.FFieldDefs.GetDef(i)->FObjectID = 10 + i;
    TQVLConstraintDefForeignKey fk;
    // These columns pair by position with those of the primary key: City is checked against Name,
    // and n against n. That is why the full condition further down reads =(Name,'Oslo'), a
    // referenced field with a value of the referencing row.
    fk.Columns = {{u"City", cursor.FFieldDefs.GetDef(1)->FObjectID},
                  {u"n", cursor.FFieldDefs.GetDef(2)->FObjectID}};
    std::vector<uint8_t> nullCity = cursor.NewRow();
    cursor.SetInt(nullCity, 2, 5);
    cursor.FCurrentRecordBuffer = nullCity.data();
    TQVLExpression e(nullptr, nullptr);
    e.PrepareForeignKeyCheck(&referenced, &cursor, fk, primary);
    // The NULL City adds no equality, and the one that is left stands as the root without an AND.
    EXPECT_EQ(Shape(e.GetRoot()), "=(n,5)");
    std::vector<uint8_t> allNull = cursor.NewRow();
    cursor.FCurrentRecordBuffer = allNull.data();
    // With both values NULL no condition remains. The empty result also shows that a new call
    // replaces the tree of the call before it.
    e.PrepareForeignKeyCheck(&referenced, &cursor, fk, primary);
    EXPECT_TRUE(e.IsEmpty());
    // Both values: AND of the two equalities in column order.
    cursor.FCurrentRecordBuffer = row.data();
    e.PrepareForeignKeyCheck(&referenced, &cursor, fk, primary);
    EXPECT_EQ(Shape(e.GetRoot()), "AND(=(Name,'Oslo'),=(n,5))");
}

TEST(ExpressionTest, MoveAndNodesToRootLeavesTheLastChild) {
    TQVLExpression e(nullptr, nullptr);
    e.SetRoot(NodeP(Logic(doAND, {Logic(doAND, {Field(nullptr, u"a"), Field(nullptr, u"b")}),
                                  Field(nullptr, u"c")})));
    // A nested AND is dissolved and its children are appended at the end of the root:
    // AND(AND(a,b),c) becomes AND(c,a,b). The order of the parts can change.
    e.MoveAndNodesToRoot();
    EXPECT_EQ(Shape(e.GetRoot()), "AND(c,a,b)");
    e.SetRoot(NodeP(Logic(doAND, {Field(nullptr, u"a"),
                                  Logic(doAND, {Field(nullptr, u"b"), Field(nullptr, u"c")})})));
    // A nested AND in last place stays as it is, so code that runs after this call can't take the
    // root for a flat list.
    e.MoveAndNodesToRoot();
    EXPECT_EQ(Shape(e.GetRoot()), "AND(a,AND(b,c))");
}

// ---- Condition extraction over fake operators ----------------------------------------------

class FakeAO : public TQVLExprRowSource {
public:
    FakeAO(std::initializer_list<std::pair<WideString, WideString>> Fields) : FFields(Fields) {}
    // Fills Numbers with the positions of the fields that match, after clearing it, and returns
    // how many there are: 0 means not found, more than 1 ambiguous. An empty TableName matches the
    // field in whichever table it sits.
    int32_t FieldExists(const WideString& FieldName, const WideString& TableName, bool,
                        std::vector<int32_t>& Numbers, bool) override {
        Numbers.clear();
        for (size_t i = 0; i < FFields.size(); ++i)
            if (SameObjectName(FFields[i].second, FieldName) &&
                (TableName.empty() || SameObjectName(FFields[i].first, TableName)))
                Numbers.push_back(static_cast<int32_t>(i));
        return static_cast<int32_t>(Numbers.size());
    }
    void GetFieldValue(TQVLVariant& V, int32_t, bool, bool) override { V.SetAsInteger(0); }
    TQVLAdvancedFieldType GetFieldType(int32_t) override { return aftInteger; }
    int32_t GetFieldSize(int32_t) override { return 0; }
    int32_t GetFieldPrecision(int32_t) override { return 0; }
    // Answers by field name without looking at the table. A known name gives the Source flag,
    // which is false until a test sets it, and an unknown name gives false.
    bool SourceDatasetHasField(const WideString& Name) override {
        for (const auto& f : FFields)
            if (SameObjectName(f.second, Name)) return Source;
        return false;
    }
    std::string FilterShape() const { return GetFilter() ? Shape(GetFilter()->GetRoot()) : "none"; }

    std::vector<std::pair<WideString, WideString>> FFields;
    bool Source = false;
};

// Records the fields handed to it as "table.field" texts, in the order of the calls, so pairs can
// be compared by position.
class Fields : public TQVLExprFieldList {
public:
    void Append(const TQVLExprSelectItem& Item) override {
        Names.push_back(WideToUtf8(Item.FTableName + u"." + Item.FFieldName));
    }
    std::vector<std::string> Names;
};

TEST(ConditionExtractionTest, JoinPairsLeaveTheRest) {
    FakeAO a({{u"a", u"x"}, {u"a", u"z"}}), b({{u"b", u"y"}});
    // Two parts compare a field of a with a field of b, the second with its sides swapped, and a.z
    // = 1 has a constant. Swapping doesn't matter: a.z goes to l1 and b.y to l2, so position i of
    // one list belongs to position i of the other.
    auto e = ParseText("a.x = b.y AND a.z = 1 AND b.y = a.z");
    Fields l1, l2;
    EXPECT_EQ(e->ExtractJoinConditions(&a, &b, l1, l2), 2);
    EXPECT_EQ(l1.Names, (std::vector<std::string>{"a.x", "a.z"}));
    EXPECT_EQ(l2.Names, (std::vector<std::string>{"b.y", "b.y"}));
    // The AND keeps its place even with one child left. Only when the root itself is the pair, as
    // in the next expression, does the expression become empty.
    EXPECT_EQ(Shape(e->GetRoot()), "AND(=(a.z,1))");
    auto single = ParseText("a.x = b.y");
    EXPECT_EQ(single->ExtractJoinConditions(&a, &b, l1, l2), 1);
    EXPECT_TRUE(single->IsEmpty());
}

TEST(ConditionExtractionTest, FilterPartsGoToTheInputsTheJoinAllows) {
    struct Case {
        TQVLJoinType type;
        bool joinOn;
        const char* left;
        const char* right;
        const char* join;
    };
    // left and right are the filters of the two inputs, join the join's own. Take a left outer
    // join with the condition in WHERE: rows of a without a match get NULL for b.y, and b.y = 2
    // has to drop them after the join. Moved into b it would let them through, so it stays above.
    // a.x = b.y needs both inputs and stays at the join in all eight cases.
    const Case cases[] = {
        {ajtInner, false, "=(a.x,1)", "=(b.y,2)", "=(a.x,b.y)"},
        {ajtLeftOuter, false, "=(a.x,1)", "none", "AND(=(b.y,2),=(a.x,b.y))"},
        {ajtRightOuter, false, "none", "=(b.y,2)", "AND(=(a.x,1),=(a.x,b.y))"},
        {ajtFullOuter, false, "none", "none", "AND(=(a.x,1),=(b.y,2),=(a.x,b.y))"},
        // An ON condition restricts only the null-supplying input of an outer join.
        {ajtLeftOuter, true, "none", "=(b.y,2)", "AND(=(a.x,1),=(a.x,b.y))"},
        {ajtRightOuter, true, "=(a.x,1)", "none", "AND(=(b.y,2),=(a.x,b.y))"},
        {ajtFullOuter, true, "none", "none", "AND(=(a.x,1),=(b.y,2),=(a.x,b.y))"},
        {ajtInner, true, "=(a.x,1)", "=(b.y,2)", "=(a.x,b.y)"},
    };
    for (const Case& c : cases) {
        FakeAO a({{u"a", u"x"}}), b({{u"b", u"y"}}), join({{u"a", u"x"}, {u"b", u"y"}});
        join.FIsJoin = true;
        join.FJoinType = c.type;
        join.FLeftAO = &a;
        join.FRightAO = &b;
        auto e = ParseText("a.x = 1 AND b.y = 2 AND a.x = b.y");
        // The result is false in these cases although the parts have left the expression, so it
        // can't be read as a sign that nothing was moved.
        EXPECT_FALSE(e->ApplyFilterParts(&join, false, c.joinOn, false, true));
        EXPECT_EQ(a.FilterShape(), c.left) << c.type << c.joinOn;
        EXPECT_EQ(b.FilterShape(), c.right) << c.type << c.joinOn;
        EXPECT_EQ(join.FilterShape(), c.join) << c.type << c.joinOn;
        EXPECT_TRUE(e->IsEmpty());
    }
    // HAVING visits no input; an old filter keeps its parts.
    FakeAO t({{u"a", u"x"}});
    t.SetFilter(ParseText("a.x > 0"));
    auto e = ParseText("a.x < 9");
    e->ApplyFilterParts(&t, true, false, false, false);
    EXPECT_EQ(t.FilterShape(), "AND(>(a.x,0),<(a.x,9))");
}

TEST(ConditionExtractionTest, SourceDatasetTakesItsPartsInOrder) {
    FakeAO t({{u"a", u"p"}, {u"a", u"q"}, {u"a", u"r"}});
    t.Source = true;
    auto e = ParseText("a.p = 1 AND b.x = 2 AND a.q = 3 AND c.y = 4 AND a.r = 5");
    // The parts of the table operator are bound to it, as the query builder binds them.
    for (auto& part : e->GetRoot()->Children)
        if (part->CanBeAssigned(&t)) part->AssignAO(&t);
    // Moves the first, third and fifth parts into a new expression and leaves the second and
    // fourth, both in their old order.
    std::unique_ptr<TQVLExpression> source = e->ExtractFilterConditionsAssignedToSourceDataset(&t);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(Shape(source->GetRoot()), "AND(=(a.p,1),=(a.q,3),=(a.r,5))");
    EXPECT_EQ(Shape(e->GetRoot()), "AND(=(b.x,2),=(c.y,4))");
    // Nothing bound to t is left, and the call answers with a null pointer instead of an empty
    // expression.
    EXPECT_EQ(e->ExtractFilterConditionsAssignedToSourceDataset(&t), nullptr);
    TQVLExprNodeList parts;
    auto f = ParseText("a.p = 1 AND b.x = 2");
    // f was not bound to t by the loop above, yet a.p = 1 is listed, and f still answers
    // afterwards that it has a field linked to t.
    f->ExtractFilterConditionsAssignedToAO(&t, parts);
    EXPECT_EQ(parts.size(), 1u);
    EXPECT_TRUE(f->IsNodeFieldChildrenLinkedToAOExists(&t));
}

TEST(ConditionExtractionTest, IndexScanConditions) {
    ExprTestCursor cursor;
    cursor.Define({{u"id", aftInteger, 0}, {u"name", aftString, 10}});
    TQVLIndexDefs indexes;
    TQVLIndexDef* onName = indexes.AddCreated();
    onName->SetColumnCount(1);
    onName->GetIndexColumn(0).SetFieldName(u"name");
    TQVLIndexDef* onId = indexes.AddCreated();
    onId->SetColumnCount(2);
    onId->GetIndexColumn(0).SetFieldName(u"id");
    // The descending column turns comparisons round: id > 5 means lower positions in this index,
    // hence scLower in the first case.
    onId->GetIndexColumn(0).FDescending = true;
    onId->GetIndexColumn(1).SetFieldName(u"name");
    onId->FObjectID = 7;
    struct Case {
        const char* text;
        int32_t conditions;
        TQVLSearchCondition condition;
        const char* left;
    };
    // conditions counts what moved into the scans, left is what the expression keeps. A <> gives
    // no range to scan, so it stays. The last case yields two scans, and the one on name comes
    // first because that index was added first.
    const Case cases[] = {
        {"id > 5", 1, scLower, "empty"},
        {"id = 5 AND name <> 'x'", 1, scEqual, "AND(<>(name,'x'))"},
        {"id <> 5", 0, scNone, "<>(id,5)"},
        {"name = 'a' AND id >= 2", 2, scEqual, "empty"},
    };
    for (const Case& c : cases) {
        auto e = ParseText(c.text, &cursor);
        TQVLScanSearchConditionArray scans;
        TQVLExtractedConditionsInfo infos;
        e->ExtractIndexScanConditions(&indexes, scans, infos);
        EXPECT_EQ(scans.Count(), c.conditions) << c.text;
        if (c.conditions > 0) {
            EXPECT_EQ(scans.Items[0]->Condition, c.condition) << c.text;
        }
        EXPECT_EQ(e->IsEmpty() ? "empty" : Shape(e->GetRoot()), c.left) << c.text;
        // Returned conditions go back into the expression.
        scans.ReturnConditionsToExpressions(infos);
        // The first and last cases had emptied the expression, so here the conditions must have
        // come back from the scans by way of infos.
        EXPECT_FALSE(e->IsEmpty()) << c.text;
    }
}

TEST(ConditionExtractionTest, AddNodeAndJoinConditions) {
    TQVLExpression e(nullptr, nullptr);
    // The first node becomes the root itself, the second puts an AND around both, and the third is
    // appended to that AND without nesting.
    e.AddNode(NodeP(Field(nullptr, u"a")));
    e.AddNode(NodeP(Field(nullptr, u"b")));
    e.AddNode(NodeP(Field(nullptr, u"c")));
    EXPECT_EQ(Shape(e.GetRoot()), "AND(a,b,c)");
    EXPECT_EQ(CodeOf([&] { e.AddJoinCondition(nullptr); }), 12168);
    auto other = ParseText("x = 1");
    // The root of other moves over: e holds the node from now on and other is left empty.
    e.AddJoinCondition(other.get());
    EXPECT_TRUE(other->IsEmpty());
    EXPECT_EQ(Shape(e.GetRoot()), "AND(a,b,c,=(x,1))");
}

} // namespace
} // namespace qvl
