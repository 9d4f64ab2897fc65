// The expression parser: grouping, operator forms, postfix tests, named functions, errors and
// the bounds on untrusted input.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include "platform/thread.h"
#include "sqlexpr/expr_parse_kit.h"

namespace qvl {
namespace {

using namespace testkit;

// Feeds SQL expression text to the parser and checks what comes back: the printed shape of the
// tree, the error code, or the value the tree gives when evaluated. Most tests walk a table of
// texts and print the failing text, so one bad case does not hide the others. Cases that read
// fields first bind the tree to a cursor and then hand it a record buffer. The later tests push
// size instead of syntax: nesting at and beyond the limit, stack use measured on a painted thread
// stack, and chains of thousands of operands that must stay flat.
TEST(ExprParserTest, OperatorsGroupByLevelFromTheLeft) {
    // AND and OR share one level, so whichever comes first on the left groups first: `a = 1 OR b =
    // 2 AND c = 3` gives AND over OR. NOT takes all that follows it. A repeated + or || is merged
    // into one node, while - nests to the left because its grouping changes the result. Comparing
    // with NULL or '' turns into a null test, + beside text turns into ||, and || between Booleans
    // turns into OR.
    const struct {
        const char* text;
        const char* shape;
    } cases[] = {
        {"a = 1 AND b = 2 OR c = 3", "OR(AND(=(a,1),=(b,2)),=(c,3))"},
        {"a = 1 OR b = 2 AND c = 3", "AND(OR(=(a,1),=(b,2)),=(c,3))"},
        {"NOT a = 1 AND b = 2", "NOT(AND(=(a,1),=(b,2)))"},
        {"a = 1 AND NOT b = 2 OR c = 3", "AND(=(a,1),NOT(OR(=(b,2),=(c,3))))"},
        {"1 + 2 * 3", "+(1,*(2,3))"},
        {"2 * 3 + 1", "+(*(2,3),1)"},
        {"x = 1 + 2 * 3", "=(x,+(1,*(2,3)))"},
        {"a = b + c * d", "=(a,+(b,*(c,d)))"},
        {"a + b * c - d", "-(+(a,*(b,c)),d)"},
        {"a + b + c", "+(a,b,c)"},
        {"a - b - c", "-(-(a,b),c)"},
        {"a AND b AND c", "AND(a,b,c)"},
        {"x = NULL", "ISNULL(x)"},
        {"x IS NULL", "ISNULL(x)"},
        {"x = ''", "ISNULL(x)"},
        {"x <> NULL", "ISNOTNULL(x)"},
        {"x != ''", "ISNOTNULL(x)"},
        {"x IS NOT NULL", "ISNOTNULL(x)"},
        {"x IS UNKNOWN", "ISNULL(x)"},
        {"x IS TRUE", "x"},
        {"x IS NOT TRUE", "NOT(x)"},
        {"x IS FALSE", "NOT(x)"},
        {"x IN (1, 2, 3)", "IN(x,1,2,3)"},
        {"a + b IN (1, 2)", "+(a,IN(b,1,2))"},
        {"(x) IS NULL AND y = 1", "AND(ISNULL(x),=(y,1))"},
        {"x LIKE 'a' || y AND z = 1", "AND(LIKE(x,||('a',CAST(y))),=(z,1))"},
        {"x LIKE ('a%')", "LIKE(x,'a%')"},
        {"x LIKE 'a!%' ESCAPE '!'", "LIKE(x,'a!%','!')"},
        {"x BETWEEN 1 AND 2 AND y = 3", "AND(BETWEEN(x,1,2),=(y,3))"},
        {"t.[select] = 1", "=(t.select,1)"},
        {"`order` = [group]", "=(order,group)"},
        {"-(a + 1)", "-(+(a,1))"},
        {"- - 5", "-(-(5))"},
        {"name || 'a'", "||(CAST(name),'a')"},
        {"name + 'a'", "||(CAST(name),'a')"},
        {"c1 || c2", "||(c1,c2)"},
        {"s || 'c' = 'abc'", "=(||(CAST(s),'c'),'abc')"},
        {"LAST_AUTOINC(t, id) = 1", "=(op74(),1)"},
        {"LASTAUTOINC(t, id) = 1", "=(op74(),1)"},
        {"1 + 2", "+(1,2)"},
        {"'a' + 1 + 'b'", "||('a',CAST(1),'b')"},
        {"TRUE OR FALSE", "OR(TRUE,FALSE)"},
        {"TRUE || FALSE", "OR(TRUE,FALSE)"},
        {"(a = 1) = (b = 2)", "=(=(a,1),=(b,2))"},
        {"((a))", "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShapeOf(c.text), c.shape) << c.text;
}

// a = 1, b = c = 0 over a cursor: evaluation follows the grouping.
TEST(ExprParserTest, ConditionsEvaluateOverACursor) {
    ExprTestCursor cursor;
    cursor.Define({{u"a", aftInteger, 0}, {u"b", aftInteger, 0}, {u"c", aftInteger, 0},
                   {u"s", aftString, 20}});
    // One record buffer serves all the cases; it is declared outside the loop so that it outlives
    // each expression that reads from it.
    std::vector<uint8_t> row = cursor.NewRow();
    cursor.SetInt(row, 0, 1);
    cursor.SetInt(row, 1, 0);
    cursor.SetInt(row, 2, 0);
    cursor.SetText(row, 3, "ab");
    // The first two rows have results that depend on the grouping. `a=1 OR b=1 AND c=1` is (True
    // OR False) AND False, so False; with AND binding tighter it would be True. `NOT 1=1 AND 2=3`
    // is NOT (True AND False), so True; with NOT binding tighter it would be False.
    const struct {
        const char* text;
        bool result;
    } cases[] = {
        {"a=1 OR b=1 AND c=1", false},
        {"NOT 1=1 AND 2=3", true},
        {"a = 1 AND b = 0", true},
        {"a + b * 2 = 1", true},
        {"a - b - c = 1", true},
        {"s || 'c' = 'abc'", true},
        {"s + 'c' = 'abc'", true},
        {"POSITION('b' IN s) = 2", true},
        {"POS('b', s) = 2", true},
        {"a IN (2, 3)", false},
        {"a NOT IN (2, 3)", true},
        {"a BETWEEN 0 AND 1", true},
        {"s LIKE 'a%'", true},
        {"(a=1) || (b=1)", true},
        {"(a=1) OR (b=1)", true},
        {"LENGTH(s) + 1 = 3", true},
        {"CASE WHEN a = 1 THEN 'x' ELSE 'y' END = 'x'", true},
        {"COALESCE(NULL, a) = 1", true},
        {"CAST(a AS VARCHAR(20)) = '1'", true},
        {"SUBSTRING(s FROM 2 FOR 1) = 'b'", true},
        {"UPPER(s) = 'AB'", true},
        {"TRIM(BOTH 'a' FROM s) = 'b'", true},
        {"a IS NOT NULL", true},
        {"s = ''", false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<TQVLExpression> e = ParseText(c.text, &cursor);
        // Parsing with the cursor resolves the field names, but the values come from this buffer,
        // so it has to be assigned before GetResult.
        e->AssignCursorBuffer(row.data());
        EXPECT_EQ(e->GetResult(), c.result) << c.text;
    }
}

TEST(ExprParserTest, ErrorsCarryTheirCodes) {
    // The code depends on which operand is missing: `a +` and `a = 1 AND` give 12530, while `a =`
    // gives 12528. Numbers that do not fit raise 30408 instead of wrapping or becoming infinite:
    // twenty nines exceed 64 bits, and 1e999 exceeds a double. Subqueries and `@v` share 30409.
    const struct {
        const char* text;
        int32_t code;
    } cases[] = {
        {"(a + 1 x)", 12518},
        {"(a) IN (1, 2)", 12518},
        {"(a + 1", 30059},
        {"a +", 12530},
        {"a = 1 AND", 12530},
        {"a =", 12528},
        {"a ~ b", 12545},
        {"a & ", 12546},
        {"x IN ()", 12538},
        {"x IN 5", 12538},
        {"x IN (1, )", 12538},
        {"x BETWEEN 1", 12539},
        {"x LIKE", 12540},
        {"NOT", 12520},
        {"COUNT(x, y)", 30075},
        {"COUNT(*", 30059},
        {"SUM()", 30102},
        {"GROUP_CONCAT(x, )", 11769},
        {"CASE END", 12409},
        {"CASE WHEN 1 END", 12409},
        {"CAST(x AS BLOB)", 30077},
        {"CAST(x AS NOSUCHTYPE)", 30077},
        {"CAST(x AS VARCHAR(20 1))", 30076},
        {"TRIM(' ' FROM s)", 30091},
        {"PI()", 11640},
        {"ABS(1, 2)", 11644},
        {"MOD(1)", 11641},
        {"COALESCE()", 12406},
        {"COALESCE(a b)", 12406},
        {"NULLIF(a)", 12469},
        {"ISNULL(a b)", 11599},
        {"POSITION('a' 'abc')", 30080},
        {"SUBSTRING(s, 1 2)", 30103},
        {"REPLACE(a, b)", 12482},
        {"TOBLOB(1)", 11346},
        {"TOBLOB('AA', XX)", 11347},
        {"TODATE(d, 1)", 30109},
        {"TOSTRING(d, f)", 30096},
        {"EXTRACT(YEAR d)", 11602},
        {"EXTRACT(CENTURY FROM d)", 12525},
        {"YEAR d", 11603},
        {"DATEADD(FORTNIGHT, 1, d)", 30406},
        {"DATEDIFF(x, d, e)", 30406},
        {"LAST_AUTOINC(t id)", 30334},
        {"99999999999999999999 = 1", 30408},
        {"1e999 = 1", 30408},
        {"x = (SELECT 1)", 30409},
        {"EXISTS (SELECT 1)", 30409},
        {"x IN (SELECT 1)", 30409},
        {"@v = 1", 30409},
        {")", 30060},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseCode(c.text), c.code) << c.text;
    // These look for a fragment, so the rest of the message may change freely. The two CAST cases
    // share code 30077 and differ in the text: a known type that CAST refuses is named, and a name
    // that matches no type is reported as 'Unknown'.
    EXPECT_NE(ParseMessage("CASE END").find("Error - cannot parse CASE. Parameters missed"),
              std::string::npos);
    EXPECT_NE(ParseMessage("CAST(x AS BLOB)").find("'BLOB'"), std::string::npos);
    EXPECT_NE(ParseMessage("CAST(x AS NOSUCHTYPE)").find("'Unknown'"), std::string::npos);
    EXPECT_NE(ParseMessage("a +").find("operator = '+'"), std::string::npos);
}

TEST(ExprParserTest, FunctionFormsBuildTheirNodes) {
    // Returns the owning expression, not its root node. Node pointers taken from GetRoot are valid
    // while that expression lives, which is why the blocks below keep it in a local; the one-line
    // checks use it before the temporary is destroyed.
    auto root = [](const char* text) { return ParseText(text); };
    {
        auto e = root("COUNT(*)");
        EXPECT_TRUE(e->IsCountAll());
        EXPECT_TRUE(e->IsCountAllOnly());
        EXPECT_TRUE(e->IsAggregated());
    }
    // DISTINCT is accepted inside the parentheses or before them, and both spellings must give the
    // same node. Counting x is not counting rows, so IsCountAll stays False.
    for (const char* text : {"COUNT(DISTINCT x)", "COUNT DISTINCT (x)"}) {
        auto e = root(text);
        auto* agg = dynamic_cast<TQVLExprNodeAggregated*>(e->GetRoot());
        ASSERT_NE(agg, nullptr) << text;
        EXPECT_TRUE(agg->FDistinct);
        EXPECT_EQ(agg->Operator, doCOUNT);
        EXPECT_FALSE(e->IsCountAll());
    }
    {
        // DISTINCT and DESC become flags on the node, so the two children are the name and the
        // separator. STDDEV below accepts a second argument but ends with a single child.
        auto e = root("GROUP_CONCAT(DISTINCT DESC name, '; ')");
        auto* agg = dynamic_cast<TQVLExprNodeAggregated*>(e->GetRoot());
        ASSERT_NE(agg, nullptr);
        EXPECT_TRUE(agg->FDistinct && agg->FDescending);
        EXPECT_EQ(agg->GetChildrenCount(), 2);
        EXPECT_EQ(root("STDDEV(x, 2)")->GetRoot()->GetChildrenCount(), 1);
    }
    EXPECT_EQ(ShapeOf("SUBSTRING(s FROM 2 FOR 3)"), ShapeOf("SUBSTRING(s, 2, 3)"));
    EXPECT_EQ(root("SUBSTRING(s, 2)")->GetRoot()->GetChildrenCount(), 2);
    {
        // The two children are the characters to trim and the source text; the side, such as
        // LEADING, is held in FTrimType and does not count as a child.
        auto e = root("TRIM(BOTH ' ' FROM s)");
        EXPECT_EQ(e->GetRoot()->GetChildrenCount(), 2);
        auto e2 = root("TRIM(LEADING 'x' FROM s)");
        EXPECT_EQ(dynamic_cast<TQVLExprNodeStringFunction*>(e2->GetRoot())->FTrimType, attLeading);
    }
    EXPECT_EQ(ShapeOf("EXTRACT(YEAR FROM d)"), ShapeOf("YEAR(d)"));
    EXPECT_EQ(ShapeOf("EXTRACT(YEAR, d)"), ShapeOf("YEAR(d)"));
    EXPECT_EQ(dynamic_cast<TQVLExprNodeDateAddFunction*>(root("DATEADD(DAY, 1, d)")->GetRoot())
                  ->FDatePart,
              dpDAY);
    EXPECT_EQ(dynamic_cast<TQVLExprNodeDateDiffFunction*>(
                  root("DATEDIFF(MILLISECOND, d, e)")->GetRoot())
                  ->FDatePart,
              dpMILLISECOND);
    for (const char* text : {"NOW", "SYSDATE", "CURRENT_TIMESTAMP"})
        EXPECT_EQ(root(text)->GetRoot()->Operator, doSYSDATE) << text;
    {
        // NOW() leaves the '(' to the statement parser.
        TQVLLexer lexer(u"NOW()", nullptr);
        // The lexer must be moved to its first command before an expression can be parsed from it.
        ASSERT_TRUE(lexer.GetNextCommand());
        TQVLExpression e(nullptr, nullptr);
        // Parsed directly rather than through the helper because the check needs the expression's
        // Token afterwards, which holds the first token the parser did not use.
        e.ParseForValueExpression(&lexer);
        EXPECT_EQ(e.Token.TokenType, tktLeftParenthesis);
    }
    {
        // The table and field names are stored in the node's own fields, not as children. The
        // three forms are a bare table, one qualified by a database, and one marked MEMORY; each
        // expression stays in its own local because s points into it.
        auto e1 = root("LAST_AUTOINC(t, id)");
        auto* s = dynamic_cast<TQVLExprNodeSystem*>(e1->GetRoot());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->FTableName, u"t");
        EXPECT_EQ(s->FFieldName, u"id");
        auto e2 = root("LAST_AUTOINC(db.t, id)");
        s = dynamic_cast<TQVLExprNodeSystem*>(e2->GetRoot());
        EXPECT_EQ(s->FDatabaseName, u"db");
        EXPECT_EQ(s->FTableName, u"t");
        auto e3 = root("LAST_AUTOINC(MEMORY t, id)");
        s = dynamic_cast<TQVLExprNodeSystem*>(e3->GetRoot());
        EXPECT_TRUE(s->FInMemory);
        EXPECT_EQ(s->FTableName, u"t");
    }
    {
        auto e1 = root("CASE WHEN a = 1 THEN 'x' ELSE 'y' END");
        auto* c = dynamic_cast<TQVLExprNodeCase*>(e1->GetRoot());
        ASSERT_NE(c, nullptr);
        // The children are the condition, the THEN value and the ELSE value.
        EXPECT_EQ(c->GetChildrenCount(), 3);
        EXPECT_EQ(c->FNumWhen, 1);
        EXPECT_FALSE(c->FSimpleForm);
        auto e2 = root("CASE x WHEN 1 THEN 2 END");
        c = dynamic_cast<TQVLExprNodeCase*>(e2->GetRoot());
        // The simple form also has three children, here x, 1 and 2 with no ELSE, so the count
        // cannot tell the two forms apart and FSimpleForm has to.
        EXPECT_TRUE(c->FSimpleForm);
        EXPECT_EQ(c->GetChildrenCount(), 3);
    }
    // CAST takes either a comma or AS before the type, and the type name is matched in either
    // letter case.
    EXPECT_EQ(dynamic_cast<TQVLExprNodeCast*>(root("CAST(x, INTEGER)")->GetRoot())->FCastType,
              aftInteger);
    EXPECT_EQ(dynamic_cast<TQVLExprNodeCast*>(root("CAST(x AS varchar)")->GetRoot())->FCastType,
              aftString);
    EXPECT_EQ(root("RANDOM")->GetRoot()->GetChildrenCount(), 0);
    EXPECT_EQ(root("ROUND(x, 2)")->GetRoot()->GetChildrenCount(), 2);
    EXPECT_EQ(root("ISNULL(x)")->GetRoot()->GetChildrenCount(), 1);
    EXPECT_EQ(root("TOBLOB('AAEC', HEX)")->GetRoot()->Operator, doTOBLOB);
}

TEST(ExprParserTest, CatalogueLookups) {
    // Operators without a catalogue name answer "unknown" rather than raising. The type lookups
    // further down have their own answers for a miss: aftUnknown for an unlisted name, and an
    // empty text for aftUnknown.
    EXPECT_EQ(GetOperatorName(doMONTH), "unknown");
    EXPECT_EQ(GetOperatorName(doIN), "unknown");
    EXPECT_EQ(GetOperatorName(doCOUNTALL), "COUNT(*)");
    EXPECT_EQ(GetFieldTypeBySQLName("varchar2"), aftString);
    EXPECT_EQ(GetFieldTypeBySQLName("DOUBLE"), aftDouble);
    EXPECT_EQ(GetFieldTypeBySQLName("nosuch"), aftUnknown);
    EXPECT_EQ(GetSQLNameByFieldType(aftTimeStamp), "TIMESTAMP");
    EXPECT_EQ(GetSQLNameByFieldType(aftChar), "CHAR");
    EXPECT_EQ(GetSQLNameByFieldType(aftUnknown), "");
}

TEST(ExprParserTest, ParametersAndLiterals) {
    TQVLSQLParams params;
    TQVLSQLParam* p = params.AddCreated();
    p->SetName(u"p");
    p->SetAsInteger(7);
    // The lexer and the expression are given the same parameter list, and p is kept so that its
    // value can be changed after the parse.
    TQVLLexer lexer(u"x = :p AND y = :missing", &params);
    ASSERT_TRUE(lexer.GetNextCommand());
    TQVLExpression e(nullptr, &params);
    e.ParseForBooleanExpression(&lexer);
    // `:missing` matches no parameter and reads as NULL without an error. The comparison stays
    // =(y,NULL), whereas the literal `y = NULL` would have been turned into ISNULL(y).
    EXPECT_EQ(Shape(e.GetRoot()), "AND(=(x,7),=(y,NULL))");
    TQVLExprNodeList nodes;
    e.ExtractAllParameterNodes(nodes);
    // The unmatched parameter is counted too, so both nodes are found.
    ASSERT_EQ(nodes.size(), 2u);
    p->SetAsInteger(8);
    // Carries the new value into the tree already parsed: 7 becomes 8 without parsing again, and
    // the unmatched parameter stays NULL.
    e.UpdateExpressionParams();
    EXPECT_EQ(Shape(e.GetRoot()), "AND(=(x,8),=(y,NULL))");
    // A $ starts a hexadecimal number: FF is 15 * 16 + 15 = 255. The next check uses the largest
    // signed 64-bit value, which must still be accepted as an integer.
    EXPECT_EQ(ShapeOf("x = $FF"), "=(x,255)");
    EXPECT_EQ(ShapeOf("x = 9223372036854775807"), "=(x,9223372036854775807)");
    EXPECT_EQ(ShapeOf("x = 1.5"), "=(x,1.5)");
    // The empty text is a value.
    auto e2 = ParseText("'' LIKE '%'");
    EXPECT_TRUE(e2->GetResult());
}

// Deep input raises a clear error; at the limit a tree parses, evaluates, copies and frees.
TEST(ExprParserTest, NestingIsBounded) {
    auto repeat = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i)
            r += s;
        return r;
    };
    const int deep = 10000;
    // The closing parentheses are all there, so the text is well formed and its depth is the one
    // thing left to refuse. The same holds for the other deep inputs here.
    EXPECT_EQ(ParseCode(repeat("(", deep) + "1" + repeat(")", deep)), 30405);
    EXPECT_EQ(ParseCode(repeat("NOT ", deep) + "1 = 1"), 30405);
    EXPECT_EQ(ParseCode(repeat("- ", deep) + "1"), 30405);
    EXPECT_EQ(ParseCode(repeat("CAST(", deep) + "1" + repeat(" AS INTEGER)", deep)), 30405);
    // Subtraction has no brackets in the text yet still nests: `a - a - a` is -(-(a,a),a), one
    // level more for each operator. A chain of + would not do, since it is merged into one flat
    // node.
    std::string chain = "a";
    for (int i = 0; i < deep; ++i)
        chain += " - a";
    EXPECT_EQ(ParseCode(chain), 30405);

    // The heights: a comparison over its operands is 2, each prefix or CAST adds one.
    const int limit = MaxExpressionNesting - 2;
    // Parentheses leave no node in the tree, so their text can use the full limit, while the forms
    // that build nodes stop at limit.
    const std::string texts[] = {
        repeat("(", MaxExpressionNesting) + "1 = 1" + repeat(")", MaxExpressionNesting),
        repeat("NOT ", limit) + "1 = 1",
        "1 = " + repeat("- ", limit) + "1",
        repeat("CAST(", limit) + "1" + repeat(" AS INTEGER)", limit) + " = 1",
        [&] {
            // With a limit of 2 this would be `1 - 1 - 1 < 0`, that is <(-(-(1,1),1),0): two
            // subtractions, the comparison and the leaf make height 4, or limit + 2.
            std::string s = "1";
            for (int i = 0; i < limit; ++i)
                s += " - 1";
            return s + " < 0";
        }(),
    };
    for (const std::string& text : texts) {
        std::unique_ptr<TQVLExpression> e = ParseText(text);
        // The texts do not share one result, since for instance the NOT chain flips with each
        // prefix, so the copy is compared with the original rather than with a fixed value.
        const bool value = e->GetResult();
        TQVLExpression copy(nullptr, nullptr);
        copy.Assign(*e, true);
        EXPECT_EQ(copy.GetResult(), value) << text.substr(0, 40);
    }
}

// A sign binds to its primary, so the postfix tests apply to the signed value; NOT and ~
// cover the whole expression after them. IN, BETWEEN and LIKE take the one operand before
// them: `(a + b) IN (1)` has no operand of its own for IN and cannot be written.
TEST(ExprParserTest, PrefixesBindAsTheDialectSays) {
    // The shape is a std::string because the ~ case is built at run time: an operator without a
    // printed name shows as op and its number. A leading + leaves no node, so `+x IN (2)` is
    // simply IN(x,2).
    const struct {
        const char* text;
        std::string shape;
    } cases[] = {
        {"-x IS NULL", "ISNULL(-(x))"},
        {"-a NOT IN (5)", "NOTIN(-(a),5)"},
        {"-x BETWEEN -3 AND -1", "BETWEEN(-(x),-(3),-(1))"},
        {"+x IN (2)", "IN(x,2)"},
        {"- -x IS NOT NULL", "ISNOTNULL(-(-(x)))"},
        {"-(x + 1) LIKE '%'", "LIKE(-(+(x,1)),'%')"},
        {"NOT x IS NULL", "NOT(ISNULL(x))"},
        {"NOT a IN (5) AND b = 1", "NOT(AND(IN(a,5),=(b,1)))"},
        {"~x IN (1)", "op" + std::to_string(static_cast<int>(doBitwiseNOT)) + "(IN(x,1))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShapeOf(c.text), c.shape) << c.text;
    // ParseCode gives 0 for text that parses, so this asks for a refusal without fixing which code
    // it has.
    EXPECT_NE(ParseCode("(a + b) IN (1)"), 0);
}

// Arithmetic over a Boolean is refused; a Boolean beside text still concatenates.
TEST(ExprParserTest, ArithmeticRefusesBooleans) {
    for (const char* text :
         {"-(1 = 1)", "(1 = 1) + 1", "1 - TRUE", "TRUE * 2", "4 / (1 = 1)", "TRUE % 2"}) {
        // The refusal comes with evaluation, not with parsing: ParseText must succeed here, and
        // Outcome then shows the error code in brackets.
        std::unique_ptr<TQVLExpression> e = ParseText(text);
        EXPECT_EQ(Outcome(*e->GetRoot()), "[50400]") << text;
    }
    EXPECT_EQ(Outcome(*ParseText("'a' + (1 = 1)")->GetRoot()), "aTrue");
}

// A quoted string is fixed-kind text, and the text functions over it pass that kind on.
TEST(ExprParserTest, TextLiteralIsFixedKindText) {
    // Kept in a local because c points into this tree.
    auto literal = ParseText("'abc'");
    auto* c = dynamic_cast<TQVLExprNodeConst*>(literal->GetRoot());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Value.GetDataType(), bftChar);
    EXPECT_EQ(c->GetDataType(), aftChar);
    EXPECT_EQ(c->GetDataSize(), 3);
    // The three bytes are the UTF-8 form of the euro sign, U+20AC. A literal holding it gets the
    // wide kind instead of the fixed kind that 'abc' has.
    EXPECT_EQ(dynamic_cast<TQVLExprNodeConst*>(ParseText("'\xE2\x82\xAC'")->GetRoot())
                  ->Value.GetDataType(),
              bftWideVarchar);
    for (const char* text : {"CASE WHEN 1 = 1 THEN 'ab' ELSE 'c' END", "TRIM('  ab ')",
                             "'ab' || 'c'", "COALESCE(NULL, 'ab')"})
        EXPECT_EQ(ParseText(text)->GetRoot()->GetDataType(), aftChar) << text;
    // The empty literal is still a value.
    EXPECT_TRUE(ParseText("'' LIKE '%'")->GetResult());
}

// DATEDIFF over a NULL date is NULL of no type, as the value cell's own DATEDIFF leaves it.
TEST(ExprParserTest, DateDiffOverNullIsUntypedNull) {
    // NULL is tried on each side in turn, since either one alone must make the result NULL.
    for (const char* text : {"DATEDIFF(DAY, NULL, CAST('2024-01-02' AS DATE))",
                             "DATEDIFF(DAY, CAST('2024-01-02' AS DATE), NULL)"}) {
        std::unique_ptr<TQVLExpression> e = ParseText(text);
        const TQVLVariant* v = e->GetRoot()->GetDataValue();
        EXPECT_TRUE(v->GetIsNull()) << text;
        EXPECT_EQ(v->GetDataType(), bftUnknown) << text;
    }
    std::unique_ptr<TQVLExpression> e =
        ParseText("DATEDIFF(DAY, CAST('2024-01-02' AS DATE), CAST('2024-01-05' AS DATE))");
    // The count runs from the second argument to the third: 2 January to 5 January is 3, not -3.
    EXPECT_EQ(ValueText(*e->GetRoot()), "3");
}

// Inside POSITION's parentheses IN separates the arguments only at their top level: inside
// CASE ... END, a function's argument list or parentheses it is the IN test.
TEST(ExprParserTest, InSeparatesPositionArgumentsOnlyAtTheTop) {
    ExprTestCursor cursor;
    cursor.Define({{u"x", aftInteger, 0}, {u"s", aftString, 10}});
    std::vector<uint8_t> row = cursor.NewRow();
    cursor.SetInt(row, 0, 2);
    cursor.SetText(row, 1, "xab");
    // Positions count from 1. With x = 2 and s = 'xab', the first CASE gives 'a', found at 2;
    // under NOT IN the ELSE gives 'b', found at 3. In the last row the test is cast to 'True',
    // which starts at 3 in 'isTrue'.
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"POSITION(CASE WHEN x IN (1, 2) THEN 'a' END IN s)", "2"},
        {"POSITION(CASE WHEN x NOT IN (1, 2) THEN 'a' ELSE 'b' END IN s)", "3"},
        {"POSITION(CASE x IN (2) WHEN TRUE THEN 'b' END IN s)", "3"},
        {"POSITION(COALESCE(CASE WHEN x IN (2) THEN 'b' END, 'z') IN s)", "3"},
        {"POS(CASE WHEN x IN (2) THEN 'x' END, s)", "1"},
        {"POSITION(UPPER(CASE WHEN x IN (2) THEN 'a' END) IN 'xA')", "2"},
        {"POSITION(CAST(x IN (2) AS VARCHAR(5)) IN 'isTrue')", "3"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<TQVLExpression> e = ParseText(c.text, &cursor);
        e->AssignCursorBuffer(row.data());
        EXPECT_EQ(Outcome(*e->GetRoot()), c.value) << c.text;
    }
}

// Aggregates and LAST_AUTOINC have no value outside the operators that compute them: a filter
// that holds one raises instead of reading NULL as False.
TEST(ExprParserTest, AggregatesAndSystemFunctionsRaiseWhenEvaluated) {
    for (const char* text : {"COUNT(*) > 0", "SUM(x) IS NULL", "NOT MAX(x) = 1",
                             "LAST_AUTOINC(t, id) IS NULL", "COALESCE(MIN(x), 1) = 1"}) {
        std::unique_ptr<TQVLExpression> e = ParseText(text);
        try {
            // Parsing these is allowed and evaluating them has to raise. If GetResult returns, the
            // next line records the text and the loop goes on to the remaining cases.
            e->GetResult();
            ADD_FAILURE() << text;
        } catch (const EQVLException& ex) {
            // LAST_AUTOINC without the table services of the dataset layer: 50602.
            const bool system = std::string_view(text).find("LAST_AUTOINC") != std::string_view::npos;
            EXPECT_EQ(ex.NativeError(), system ? 50602 : 50401) << text;
        }
    }
}

// Parenthesised AND groups are gathered under the root in one pass, in order.
TEST(ExprParserTest, AndGroupsGatherFlatUnderTheRoot) {
    // More groups than the nesting limit could hold, as 10000 levels are already refused above, so
    // this parses only if chained groups add no height.
    const int groups = 20000;
    std::string text = "(a = 0 AND b = 0)";
    for (int i = 1; i < groups; ++i)
        text += " AND (a = " + std::to_string(i) + " AND b = " + std::to_string(i) + ")";
    std::unique_ptr<TQVLExpression> e = ParseText(text);
    TQVLExprNode* root = e->GetRoot();
    ASSERT_EQ(root->Operator, doAND);
    // Two comparisons from each group, 40000 in all. This has to stop the test on failure because
    // the loop below indexes the children by position.
    ASSERT_EQ(root->GetChildrenCount(), 2 * groups);
    // Samples 21 of the groups, from 0 to 19940. For i = 997 the children 1994 and 1995 must be
    // =(a,997) and =(b,997), which shows that the order was kept.
    for (int i = 0; i < groups; i += 997) {
        EXPECT_EQ(Shape(root->Child(2 * i)), "=(a," + std::to_string(i) + ")");
        EXPECT_EQ(Shape(root->Child(2 * i + 1)), "=(b," + std::to_string(i) + ")");
    }
}

std::string Repeat(const std::string& S, int N) {
    std::string r;
    for (int i = 0; i < N; ++i)
        r += S;
    return r;
}

// Bytes from the low end of a painted stack that still hold the paint (read without the address
// checks: the stack's shadow may still mark old frames).
__attribute__((no_sanitize_address)) size_t PaintLeft(const volatile uint8_t* Low, size_t Size) {
    // Stops at Size, so an untouched stack counts as wholly painted. Bytes that a frame reserved
    // but did not write still look painted, so the use derived from this can come out slightly low
    // at the deepest edge.
    size_t i = 0;
    while (i < Size && Low[i] == 0xA5)
        ++i;
    return i;
}

// Entry point in the form pthread_create needs. Fn points to a std::function owned by the caller,
// which must keep it alive until the thread is joined.
void* RunFunction(void* Fn) {
    (*static_cast<std::function<void()>*>(Fn))();
    return nullptr;
}

// Runs Fn on a thread whose stack of ThreadStackSize bytes is painted first, and gives the
// deepest extent of the stack it used.
size_t PeakStackUse(std::function<void()> Fn) {
    const size_t size = ThreadStackSize, guard = 64 * 1024;
    void* mapping =
        mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Returns without running Fn. The caller notices because its results stay empty, not from the
    // size alone.
    if (mapping == MAP_FAILED) return size;
    // An overflow meets the guard below the stack instead of another mapping.
    mprotect(mapping, guard, PROT_NONE);
    void* stack = static_cast<uint8_t*>(mapping) + guard;
    // Painting must come before the thread starts, or it would overwrite live frames.
    std::memset(stack, 0xA5, size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The address given is the lowest byte of the stack, not its top. The stack grows down towards
    // it, which is why the guard sits just beneath.
    pthread_attr_setstack(&attr, stack, size);
    pthread_t thread;
    // If the thread cannot be created, the whole stack is reported as used.
    size_t used = size;
    if (pthread_create(&thread, &attr, RunFunction, &Fn) == 0) {
        // The scan must wait for the thread to end, both for the final depth and because the
        // mapping is released below.
        pthread_join(thread, nullptr);
        // The paint survives at the low end, so the rest was used: of 1000 bytes with 700 still
        // painted, 300 were used.
        used = size - PaintLeft(static_cast<const uint8_t*>(stack), size);
    }
    pthread_attr_destroy(&attr);
    munmap(mapping, size + guard);
    return used;
}

// Runs a function on a thread of the system (the owned-thread class, with its default stack).
class FunctionThread : public TThread {
public:
    explicit FunctionThread(std::function<void()> Fn) : FFn(std::move(Fn)) {}
    // Done here and not left to the base class: when the TThread destructor runs, FFn is already
    // destroyed and this override of Execute no longer applies.
    ~FunctionThread() override { ShutdownThread(); }
    // Makes the same call as the destructor, so ShutdownThread runs a second time when a joined
    // object is destroyed.
    void Join() { ShutdownThread(); }

protected:
    void Execute() override { FFn(); }

private:
    std::function<void()> FFn;
};

// The deepest CAST, CASE and parenthesis chains the parser accepts parse, evaluate, copy and
// free within the stack the nesting limit is sized for, on a thread of the system's stack size;
// one level deeper raises 30405.
TEST(ExprParserTest, DeepestChainsFitTheThreadStack) {
    using Maker = std::function<std::string(int)>;
    const struct {
        const char* name;
        Maker make;
    } chains[] = {
        {"CAST",
         [](int n) { return Repeat("CAST(", n) + "1" + Repeat(" AS INTEGER)", n) + " = 1"; }},
        {"CASE",
         [](int n) {
             return Repeat("CASE WHEN 1 = 1 THEN ", n) + "1" + Repeat(" END", n) + " = 1";
         }},
        {"parentheses", [](int n) { return Repeat("(", n) + "1 = 1" + Repeat(")", n); }},
    };
    // The checks run on other threads and add their findings here; the test thread reads the text
    // after the thread has been joined.
    std::string failures;
    std::vector<int> deepest;
    auto runAll = [&] {
        // An exception leaving the thread function would end the program, so it is turned into a
        // failure text.
        try {
            // runAll is run twice, and the second pass must not append to the depths of the first.
            deepest.clear();
            for (const auto& chain : chains) {
                // The search starts below the limit because each form spends a different number of
                // levels besides its repeats. It climbs one at a time and gives up 16 above the
                // limit.
                int n = MaxExpressionNesting - 16;
                if (ParseCode(chain.make(n)) != 0) failures += std::string(chain.name) + " start; ";
                while (n < MaxExpressionNesting + 16 && ParseCode(chain.make(n + 1)) == 0)
                    ++n;
                // Confirms that the climb stopped on the nesting error and not on some other one.
                // If it stopped at the upper bound instead, the longer chain still parses, the
                // code is 0, and the chain is reported as not bounded.
                if (ParseCode(chain.make(n + 1)) != 30405)
                    failures += std::string(chain.name) + " not bounded; ";
                deepest.push_back(n);
                std::unique_ptr<TQVLExpression> e = ParseText(chain.make(n));
                TQVLExpression copy(nullptr, nullptr);
                copy.Assign(*e, true);
                // Each of the chains reduces to 1 = 1, so both the tree and its copy must be True.
                if (!e->GetResult() || !copy.GetResult())
                    failures += std::string(chain.name) + " value; ";
            }
        } catch (const std::exception& ex) {
            failures += ex.what();
        }
    };
    // runAll captures the locals by reference, which is sound because PeakStackUse joins its
    // thread before returning.
    const size_t peak = PeakStackUse(runAll);
    EXPECT_EQ(failures, "");
    // Fewer than three depths means that runAll was cut short or did not run, and the lines below
    // index all three.
    ASSERT_EQ(deepest.size(), 3u);
    std::cout << "deepest CAST " << deepest[0] << ", CASE " << deepest[1] << ", parentheses "
              << deepest[2] << ": peak stack " << peak / 1024 << " KiB of "
              << ThreadStackSize / 1024 << " KiB\n";
    // n CASTs, the comparison and the leaf make height n + 2, so MaxExpressionNesting - 2 is
    // expected to fit; the bound leaves one level of slack. Parentheses add no node and must reach
    // the full limit.
    EXPECT_GE(deepest[0], MaxExpressionNesting - 3);
    EXPECT_GE(deepest[2], MaxExpressionNesting);
    // The budget is a fixed share of stack for each level, so raising the nesting limit or using
    // larger frames has to be weighed against it.
    EXPECT_LE(peak, static_cast<size_t>(MaxExpressionNesting) * ExpressionStackPerLevel);

    // Emptied so that the second pass, on a thread with the default stack, is judged by its own
    // findings.
    failures.clear();
    FunctionThread thread(runAll);
    thread.Start();
    thread.Join();
    EXPECT_EQ(thread.FatalMessage(), "");
    EXPECT_EQ(failures, "");
}

// Long flat chains are built in linear time: the result stays flat.
TEST(ExprParserTest, LongChainsStayFlat) {
    std::string add = "x = 1", ors = "x = 1", cat = "s = 'a'", in = "x IN (0";
    for (int i = 0; i < 20000; ++i) {
        add += " + 1";
        ors += " OR x = 1";
        cat += " || 'a'";
        in += ", 1";
    }
    in += ")";
    // The root is the comparison, and its right side holds the first 1 and the 20000 added ones in
    // a single node. The || chain below has the same layout, while the ORs sit directly at the
    // root.
    EXPECT_EQ(ParseText(add)->GetRoot()->Child(1)->GetChildrenCount(), 20001);
    EXPECT_EQ(ParseText(ors)->GetRoot()->GetChildrenCount(), 20001);
    EXPECT_EQ(ParseText(cat)->GetRoot()->Child(1)->GetChildrenCount(), 20001);
    // The children are x, the leading 0 and the 20000 ones, hence 20002.
    EXPECT_EQ(ParseText(in)->GetRoot()->GetChildrenCount(), 20002);
}

} // namespace
} // namespace qvl
