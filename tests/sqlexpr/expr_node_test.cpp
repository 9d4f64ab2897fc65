/*
 * Unit tests for expression tree nodes: sizes and types of operator nodes, deep copies, text
 * output, constants and parameters, and column references. Trees are built by hand, with children
 * passed as raw pointers that the parent node then owns. A column node is first bound by name,
 * either to a cursor or to a row source, which fixes its field number; a cursor-bound node also
 * needs a record buffer before its value is read. Failures are checked by native error code, since
 * callers tell them apart by number.
 */
#include "sqlexpr/expr_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/catch_native.h"
#include "core/constants.h"
#include "platform/exception.h"
#include "sqlexpr/expr_test_kit.h"

namespace qvl {
namespace {

using namespace testkit;
using Node = std::unique_ptr<TQVLExprNode>;

// A node class of the kind every concrete class is, with an operator of the test's choosing.
class OpNode : public TQVLExprNode {
public:
    using TQVLExprNode::TQVLExprNode;
    // Hands out the node's own Value, so a test sets a result by writing Value directly and
    // nothing is computed from the children.
    TQVLVariant* GetDataValue() override { return &Value; }
    // Both flags are false and no operator is given, so whatever else a copy holds must have been
    // carried over from the source node.
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* e) override {
        return std::make_unique<OpNode>(e, false, false);
    }
    std::string_view ClassName() const noexcept override { return "OpNode"; }
};

// One that makes no empty node.
class NoCopyNode : public OpNode {
public:
    using OpNode::OpNode;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression*) override { return nullptr; }
    std::string_view ClassName() const noexcept override { return "NoCopyNode"; }
};

TEST(ExprNodeTest, DefaultTypeAndSize) {
    OpNode empty(nullptr, doUNDEFINED, false, false);
    EXPECT_EQ(empty.GetDataType(), aftUnknown);
    EXPECT_EQ(empty.GetDataSize(), 0);
    EXPECT_EQ(empty.GetPrecision(), 0);

    ExprTestCursor cursor;
    cursor.Define({{u"i8", aftShortint, 0},
                   {u"i16", aftSmallint, 0},
                   {u"i32", aftInteger, 0},
                   {u"i64", aftLargeint, 0},
                   {u"s", aftString, 10},
                   {u"n", aftString, 0}});
    struct Row {
        const char16_t* field;
        int32_t format; // second child's value; 0: none
        int32_t size;
    };
    const Row rows[] = {{u"i8", 0, 3},  {u"i16", 0, 5},  {u"i32", 0, 9}, {u"i64", 0, 17},
                        {u"i8", 2, 5},  {u"i16", 2, 7},  {u"i32", 1, 10}, {u"i64", 2, 19},
                        {u"s", 0, 24}};
    // HEX declares a string; its size comes from the operand's type.
    class HexOf : public OpNode {
    public:
        using OpNode::OpNode;
        TQVLAdvancedFieldType GetDataType() override { return aftString; }
    };
    // An integer takes two digits per byte plus one: i32 gives 2*4+1 = 9. A second operand of 1
    // adds one more (10 for i32), and 2 adds two (19 for i64).
    for (const Row& r : rows) {
        HexOf h(nullptr, doHEX, Field(&cursor, r.field), false, false);
        // With format 0 the node keeps a single child, which covers the form of HEX without a
        // format operand.
        if (r.format != 0) h.AddChild(Node(Int(r.format)));
        EXPECT_EQ(h.GetDataSize(), r.size) << std::string(r.field, r.field + 1);
    }
    // CAST to a variable-length string with a size operand: 1024 per child.
    class VarcharCast : public OpNode {
    public:
        using OpNode::OpNode;
        TQVLAdvancedFieldType GetDataType() override { return aftString; }
    };
    VarcharCast cast(nullptr, doCAST, Field(&cursor, u"s"), Int(20), false, false);
    // Two children at 1024 each give 2048; neither the field's length of 10 nor the operand 20
    // enters the sum.
    EXPECT_EQ(cast.GetDataSize(), 2048);
    // A number result has no size.
    OpNode add(nullptr, doADD, Int(1), Int(2), false, false);
    EXPECT_EQ(add.GetDataSize(), 0);
    EXPECT_EQ(add.GetDataType(), aftInteger);
}

TEST(ExprNodeTest, SizeSumsThatPassThirtyTwoBitsRaise) {
    class Wide : public OpNode {
    public:
        using OpNode::OpNode;
        TQVLAdvancedFieldType GetDataType() override { return aftChar; }
        // A leaf reports 1073741824, which still fits. Two of them add up to 2147483648, one more
        // than INT32_MAX, so the parent's sum has to raise instead of wrapping to a negative size.
        int32_t GetDataSize() override {
            return Children.empty() ? INT32_MAX / 2 + 1 : OpNode::GetDataSize();
        }
    };
    Wide sum(nullptr, doCONCAT, new Wide(nullptr, doUNDEFINED, false, false),
             new Wide(nullptr, doUNDEFINED, false, false), false, false);
    EXPECT_THROW(sum.GetDataSize(), EIntOverflow);
}

TEST(ExprNodeTest, CopiesAreDeepAndForTheNewParent) {
    // These addresses are only identities for telling two parents apart. No object lives there, so
    // nothing reached from this test may dereference a node's parent.
    auto* parent = reinterpret_cast<TQVLExpression*>(0x10);
    auto* other = reinterpret_cast<TQVLExpression*>(0x20);
    // The last two arguments become FCaseInsensitive and FPartialKey. They are true here because
    // CreateEmptyNode passes false, so a copy that dropped them would fail the checks below.
    Node tree(new OpNode(parent, doADD, Int(1), new OpNode(parent, doSUB, Str("x"), false, false),
                         true, true));
    tree->FIsParameter = true;
    tree->FParamCRC = 77;
    tree->Value.SetAsInteger(5);
    tree->SetDoNotReassign(true);
    Node copy = tree->MakeCopy(other);
    EXPECT_EQ(copy->ClassName(), "OpNode");
    EXPECT_EQ(copy->Operator, doADD);
    EXPECT_TRUE(copy->FCaseInsensitive);
    EXPECT_TRUE(copy->FPartialKey);
    EXPECT_TRUE(copy->FIsParameter);
    EXPECT_EQ(copy->FParamCRC, 77u);
    EXPECT_EQ(copy->Value.GetAsInteger(), 5);
    EXPECT_FALSE(copy->GetDoNotReassign()); // not copied
    ASSERT_EQ(copy->GetChildrenCount(), 2);
    // Different child addresses show that the copy shares no nodes with the source; the next
    // checks follow the new parent and the value down to the grandchild.
    EXPECT_NE(copy->Child(1), tree->Child(1));
    EXPECT_EQ(copy->Child(1)->GetParentExpr(), other);
    EXPECT_EQ(copy->Child(1)->Child(0)->Value.GetAsString(), "x");
    // The text holds the class name, the operator and the number of children, not the children
    // themselves.
    EXPECT_EQ(ExprNodeToText(tree.get()), "OpNode(+,2)");
    EXPECT_EQ(tree->GetChildrenCount(), 2); // the source is unchanged

    NoCopyNode lone(nullptr, false, false);
    // MakeCopy depends on CreateEmptyNode for the new object, so a null result there must end in
    // an error that names the class.
    auto e = CatchNative([&] { lone.MakeCopy(nullptr); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 12193);
    // rfind with position 0 is a starts-with test, which leaves the rest of the message free to
    // vary.
    EXPECT_EQ(std::string(e->what()).rfind("Error in NoCopyNode object - cannot make a copy", 0),
              0u);
    EXPECT_EQ(NativeCodeOf([&] { tree->Assign(nullptr); }), 12191);
    // NoCopyNode derives from OpNode, yet it is refused as a source, and with a different code
    // than a null source.
    EXPECT_EQ(NativeCodeOf([&] { tree->Assign(&lone); }), 12192);
}

TEST(ExprNodeTest, ClearThenAddKeepsOnlyTheNewChildren) {
    OpNode n(nullptr, doADD, Int(1), Int(2), false, false);
    n.Clear();
    EXPECT_EQ(n.GetChildrenCount(), 0);
    // The node stays usable after Clear, and numbering starts again at 0.
    n.AddChild(Node(Int(3)));
    ASSERT_EQ(n.GetChildrenCount(), 1);
    EXPECT_EQ(n.Child(0)->Value.GetAsInteger(), 3);
}

TEST(ExprNodeTest, TextOfNodes) {
    EXPECT_EQ(ExprNodeToText(nullptr), "nil");
    Node c(Int(42));
    EXPECT_EQ(ExprNodeToText(c.get()), "TQVLExprNodeConst(42)");
    Node f(new TQVLExprNodeField(nullptr, nullptr, u"f", u"t"));
    EXPECT_EQ(ExprNodeToText(f.get()), "TQVLExprNodeField(t.f)");
    Node b(Logic(doIN, {Int(1), Int(2)}));
    // IN has no text of its own here and prints as unknown, while the child count is still given.
    EXPECT_EQ(ExprNodeToText(b.get()), "TQVLExprNodeBoolean(unknown,2)");
}

// ---- Leaves -------------------------------------------------------------------------------------

TEST(ConstNodeTest, AParameterIsFoundByItsNameNotByAHashAlone) {
    const std::u16string a = u"F9303986", b = u"F56000640"; // one name hash
    // The test rests on this collision. If the hash function changed and the names no longer
    // collided, the checks below would pass without proving anything, so it stops here first.
    ASSERT_EQ(GetWideStringCRC(a, true), GetWideStringCRC(b, true));
    TQVLExprNodeConst p(nullptr);
    p.SetParamName(a);
    EXPECT_TRUE(p.GetIsParameter());
    EXPECT_TRUE(p.IsParameterNamed(u"f9303986"));
    EXPECT_FALSE(p.IsParameterNamed(b));
    // The copy must carry the name as well as its hash, or it would answer to b too.
    std::unique_ptr<TQVLExprNode> copy = p.MakeCopy(nullptr);
    EXPECT_TRUE(static_cast<TQVLExprNodeConst*>(copy.get())->IsParameterNamed(a));
    EXPECT_FALSE(static_cast<TQVLExprNodeConst*>(copy.get())->IsParameterNamed(b));
}

TEST(ConstNodeTest, SizesAndParameters) {
    Node wide(WStr(u"abc")), ansi(Str("abc")), number(Int(1)), null(Null(bftVarchar));
    // Sizes are in bytes: three wide characters take 6, three narrow ones 3. Numbers and NULL
    // report 0.
    EXPECT_EQ(wide->GetDataSize(), 6);
    EXPECT_EQ(ansi->GetDataSize(), 3);
    EXPECT_EQ(number->GetDataSize(), 0);
    EXPECT_EQ(null->GetDataSize(), 0);
    EXPECT_EQ(wide->GetDataType(), aftWideString);
    EXPECT_EQ(number->GetDataType(), aftInteger);

    // The raw pointer is kept because the tree takes ownership of the node; it stays valid as long
    // as the tree does.
    auto* param = Int(0);
    param->SetParamName(u"p");
    Node tree(Logic(doAND, {Cmp(doEQ, param, Int(1)), Int(2)}));
    TQVLExprNodeList params;
    // The search goes below the top level, and the list receives pointers to nodes still owned by
    // the tree.
    tree->ExtractAllParameterNodes(params);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0], param);
    TQVLVariant v;
    v.SetAsInteger(1);
    // The parameter starts as 0, so the comparison 0 = 1 would be false. Storing 1 through the
    // same node makes it true without rebuilding or rebinding the tree.
    param->SetDataValue(&v, true);
    EXPECT_TRUE(tree->Child(0)->GetBooleanValue());
}

TEST(FieldNodeTest, BindsByNameToFieldsAndVisibleFields) {
    ExprTestCursor cursor;
    cursor.Define({{u"a", aftInteger, 0}, {u"b", aftString, 4}});
    // A visible-only name that refers to field "b".
    cursor.FVisibleFieldDefs.GetDef(0)->SetName(u"alias");
    // The visible entry at position 0 now points at field 1, so binding to the alias must yield 1
    // and not the entry's own position.
    cursor.FVisibleFieldDefs.GetDef(0)->FFieldNoReference = 1;
    std::vector<uint8_t> row = cursor.NewRow();
    cursor.SetInt(row, 0, 9);
    cursor.SetText(row, 1, "xy");
    // Lookup ignores case. The name a is gone from the visible list after the rename, so this one
    // is found among the cursor's real fields.
    TQVLExprNodeField a(nullptr, &cursor, u"A", u"");
    TQVLExprNodeField alias(nullptr, &cursor, u"ALIAS", u"");
    EXPECT_EQ(a.FFieldNo, 0);
    EXPECT_EQ(alias.FFieldNo, 1);
    // The size is one byte more than the declared length of 4.
    EXPECT_EQ(alias.GetDataSize(), 5);
    EXPECT_EQ(alias.GetDataType(), aftString);
    a.AssignCursorBuffer(row.data());
    alias.AssignCursorBuffer(row.data());
    EXPECT_EQ(a.GetDataValue()->GetAsInteger(), 9);
    const TQVLVariant* v = alias.GetDataValue();
    EXPECT_EQ(v->GetAsString(), "xy");
    EXPECT_TRUE(v->GetIsDataLinked()); // read in place
    // The value points into the row buffer at the field's offset, so the buffer must outlive any
    // use of the value.
    EXPECT_EQ(v->GetPData(), row.data() + cursor.FFieldDefs.GetDef(1)->FMemoryOffset);

    EXPECT_EQ(NativeCodeOf([&] { TQVLExprNodeField n(nullptr, &cursor, u"zz", u""); }), 30115);
    // A null cursor is accepted by the constructor, which leaves the node unbound, but not by
    // AssignCursor.
    EXPECT_EQ(NativeCodeOf([&] { a.AssignCursor(nullptr); }), 30202);
}

TEST(FieldNodeTest, NullBitWinsAndUnboundNodesRaise) {
    ExprTestCursor cursor;
    cursor.Define({{u"a", aftInteger, 0}});
    std::vector<uint8_t> row = cursor.NewRow(); // a is NULL
    TQVLExprNodeField f(nullptr, &cursor, u"a", u"");
    // The field number found at construction remains. The null bit is tested before the cursor is
    // needed, so this order of checks is what lets the read below succeed.
    f.LCursor = nullptr; // no cursor: a NULL field still reads
    f.AssignCursorBuffer(row.data());
    EXPECT_TRUE(f.GetDataValue()->GetIsNull());
    EXPECT_EQ(f.GetDataValue()->GetDataType(), bftSignedInt32);
    // Storing a value makes the field non-NULL, so the same read now needs the cursor and raises.
    cursor.SetInt(row, 0, 1);
    EXPECT_EQ(NativeCodeOf([&] { f.GetDataValue(); }), 11300);
    TQVLExprNodeField unbound(nullptr, nullptr, u"a", u"");
    EXPECT_EQ(NativeCodeOf([&] { unbound.GetDataValue(); }), 30196);
}

TEST(FieldNodeTest, DoNotReassignPinsTheSourceButNotTheBuffer) {
    ExprTestCursor first, second;
    first.Define({{u"a", aftInteger, 0}});
    // The field a sits at 0 in the first cursor and at 1 in the second, so an unwanted rebinding
    // would show in FFieldNo.
    second.Define({{u"z", aftInteger, 0}, {u"a", aftInteger, 0}});
    TQVLExprNodeField f(nullptr, &first, u"a", u"");
    f.SetDoNotReassign(true);
    f.AssignCursor(&second);
    EXPECT_EQ(f.LCursor, &first);
    EXPECT_EQ(f.FFieldNo, 0);
    f.AssignAO(nullptr);
    EXPECT_EQ(f.LCursor, &first);
    std::vector<uint8_t> row = first.NewRow();
    first.SetInt(row, 0, 4);
    f.AssignCursorBuffer(row.data());
    EXPECT_EQ(f.GetDataValue()->GetAsInteger(), 4);
}

TEST(FieldNodeTest, BlobReadPutsTheCursorBufferBack) {
    ExprTestCursor cursor;
    cursor.Define({{u"m", aftMemo, 0}});
    cursor.Blobs[0] = "hello";
    std::vector<uint8_t> row = cursor.NewRow();
    // A new row starts with its field NULL, which would end the read early; clearing the first
    // byte lets it go on to the blob.
    row[0] = 0;
    uint8_t before[4] = {};
    cursor.FCurrentRecordBuffer = before;
    TQVLExprNodeField f(nullptr, &cursor, u"m", u"");
    f.AssignCursorBuffer(row.data());
    // Comparing as C strings stops at the first zero byte, so a terminator counted in the value's
    // length does not matter.
    EXPECT_STREQ(f.GetDataValue()->GetAsString().c_str(), "hello");
    EXPECT_EQ(cursor.FCurrentRecordBuffer, before);
    // The second read fails midway, and the cursor's own buffer must be put back on that path as
    // well. The exact code is left open.
    cursor.FailBlobRead = true;
    EXPECT_NE(NativeCodeOf([&] { f.GetDataValue(); }), 0);
    EXPECT_EQ(cursor.FCurrentRecordBuffer, before);
}

// A row source backed by a plain list, where a field's number is its index in Fields.
class FieldAO : public TQVLExprRowSource {
public:
    std::vector<std::pair<WideString, WideString>> Fields; // table, name
    // Returns the number of matches and lists their indexes. An empty table name matches every
    // table: with the fields of the test below, b alone gives 1 and 2, while t.b gives only 1.
    int32_t FieldExists(const WideString& FieldName, const WideString& TableName, bool,
                        std::vector<int32_t>& Numbers, bool) override {
        Numbers.clear();
        for (size_t i = 0; i < Fields.size(); ++i)
            if (SameObjectName(Fields[i].second, FieldName) &&
                (TableName.empty() || SameObjectName(Fields[i].first, TableName)))
                Numbers.push_back(static_cast<int32_t>(i));
        return static_cast<int32_t>(Numbers.size());
    }
    // The value encodes the field number, so a read shows which field the node was bound to.
    void GetFieldValue(TQVLVariant& V, int32_t FieldNo, bool, bool) override {
        V.SetAsInteger(100 + FieldNo);
    }
    TQVLAdvancedFieldType GetFieldType(int32_t) override { return aftInteger; }
    int32_t GetFieldSize(int32_t) override { return 0; }
    int32_t GetFieldPrecision(int32_t) override { return 3; }
    bool SourceDatasetHasField(const WideString& Name) override { return Name == u"b"; }
};

TEST(FieldNodeTest, OperatorBindingAndOuterReferences) {
    FieldAO ao;
    ao.Fields = {{u"t", u"a"}, {u"t", u"b"}, {u"u", u"b"}};
    TQVLExprNodeField b(nullptr, nullptr, u"b", u"t");
    b.AssignAO(&ao);
    EXPECT_EQ(b.FFieldNo, 1);
    EXPECT_EQ(b.FFieldPrecision, 3);
    EXPECT_EQ(b.GetPrecision(), 0); // not reported
    EXPECT_EQ(b.GetDataValue()->GetAsInteger(), 101);
    EXPECT_TRUE(b.AllFieldsInSourceDataset(&ao));
    TQVLExprNodeField ambiguous(nullptr, nullptr, u"b", u"");
    // Two tables have a field b, so the unqualified name is refused with the not-found message.
    // The empty table name leaves the leading dot in its text.
    auto e = CatchNative([&] { ambiguous.AssignAO(&ao); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30197);
    EXPECT_EQ(std::string(e->what()).rfind("Field '.b' not found", 0), 0u);
    // The row source is stored before the lookup, so it remains set after the failure.
    EXPECT_EQ(ambiguous.LAO, &ao);

    // A reference the operator does not know is taken out for a placeholder constant.
    Node tree(Cmp(doEQ, new TQVLExprNodeField(nullptr, nullptr, u"x", u"o"), Int(1)));
    TQVLExprNodeList fields, consts;
    // The field node moves to one list and the constant now in its place to the other, so a caller
    // can later write the outer value into that constant.
    EXPECT_TRUE(tree->ExtractAllExternalFieldNodes(fields, consts, &ao));
    ASSERT_EQ(fields.size(), 1u);
    ASSERT_EQ(consts.size(), 1u);
    Node taken(fields[0]); // the caller owns the field node now
    EXPECT_EQ(tree->Child(0), consts[0]);
    EXPECT_TRUE(tree->Child(0)->Value.GetIsNull());
    auto c = CatchNative([&] { taken->CheckInvalidFieldNames(); });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->NativeError(), 11764);
    EXPECT_EQ(std::string(c->what()).rfind("Field 'o.x' not found", 0), 0u);
}

class Item : public TQVLExprSelectItem {
public:
    Item(WideString f, WideString t, WideString alias, bool expr) : Expression(expr) {
        FFieldName = std::move(f);
        FTableName = std::move(t);
        Pseudonym = std::move(alias);
    }
    bool Expression;
    // Records that ClearValueExpression was called, which FillItem is expected to do.
    bool Cleared = false;
    bool IsExpression() const override { return Expression; }
    void ClearValueExpression() override { Cleared = true; }
};

TEST(FieldNodeTest, AliasesAndSelectListItems) {
    Item plain(u"real", u"t", u"Total", false), computed(u"sum", u"", u"calc", true);
    TQVLExprSelectList list = {&plain, &computed};
    TQVLExprNodeField byAlias(nullptr, nullptr, u"TOTAL", u"");
    TQVLExprNodeField qualified(nullptr, nullptr, u"total", u"t");
    TQVLExprNodeField toExpression(nullptr, nullptr, u"calc", u"");
    // Only the first of the three changes: an unqualified name, matched without regard to case,
    // whose item is a plain column. A table qualifier rules out an alias, and an alias of a
    // computed item stays as written.
    byAlias.ReplacePseudonyms(list);
    qualified.ReplacePseudonyms(list);
    toExpression.ReplacePseudonyms(list);
    EXPECT_EQ(byAlias.FFieldName, u"real");
    EXPECT_EQ(byAlias.FTableName, u"t");
    // The hash has to follow the new name, or later lookups by hash would still search for the
    // alias.
    EXPECT_EQ(byAlias.FFieldNameCRC, GetWideStringCRC(u"real", true));
    EXPECT_EQ(qualified.FFieldName, u"total");
    EXPECT_EQ(toExpression.FFieldName, u"calc");
    Item target(u"", u"", u"", true);
    byAlias.FillItem(target);
    EXPECT_EQ(target.FFieldName, u"real");
    EXPECT_EQ(target.FTableName, u"t");
    EXPECT_TRUE(target.Cleared);
}

} // namespace
} // namespace qvl
