// Query expressions through the query component: the grammar's shape and errors, the INTO
// rule, which ORDER BY applies, copies, re-runs and the nesting limit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/wide_string_list.h"
#include "dataset/components/qvl_query.h"
#include "dataset/datasets.h"
#include "dataset/framework/params.h"
#include "sql/operators/fields.h"
#include "sql/operators/union_operator.h"
#include "sql/sql_startup.h"
#include "sql/statements/nesting_guard.h"
#include "sql/statements/query_expression.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;
using testkit::CodeOf;
using Rows = std::vector<Row>;

// Runs query expressions over two small tables and checks either the parsed tree or the rows and
// error codes of a run. The fixture loads the tables before each test. Parsed stops after building
// the statement, so a test can look at its tree or copy it, while the other tests go through the
// query component or the runner R, several of them both in memory and on disk.
class QueryExpressionTest : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("QEX");
        difftest::Table t{"T", {{"K", "INTEGER"}, {"V", "VARCHAR(20)"}}, {{"K"}}, {}};
        // K runs from 1 to 6 and V repeats v1, v2, v0, so K is distinct while each V occurs twice.
        for (int k = 1; k <= 6; ++k)
            t.Rows.push_back({Value(std::to_string(k)), Value("v" + std::to_string(k % 3))});
        R->Load(t);
        // U shares only the 1 with T and holds its rows unsorted. A UNION therefore gives 1 to 7,
        // an EXCEPT takes just the 1 from T, and a result in stored order (7, 1) can be told from
        // a sorted one.
        R->Load({"U", {{"A", "INTEGER"}}, {}, {{Value("7")}, {Value("1")}}});
    }
    // The parsed statement (not run).
    std::unique_ptr<TQVLSQLUnion> Parsed(const std::u16string& Sql) {
        // The statement gets a bare pointer to the lexer, so the fixture keeps the lexer alive
        // after the return. The next call replaces it, so a statement parsed earlier must not need
        // its lexer by then.
        FLexer = std::make_unique<TQVLLexer>(Sql, nullptr);
        EXPECT_TRUE(FLexer->GetNextCommand());
        // Build hands back an owning pointer to the base type. Ownership is released and taken up
        // again under the derived type, and the static_cast relies on Build returning the union
        // statement it was given.
        return std::unique_ptr<TQVLSQLUnion>(static_cast<TQVLSQLUnion*>(
            TQVLSQLCommand::Build(std::make_unique<TQVLSQLUnion>(FLexer.get(), FParams, nullptr))
                .release()));
    }
    // One-column rows in the order given; the order counts when they are compared with a result.
    static Rows Ints(std::initializer_list<int> L) {
        Rows r;
        for (int v : L) r.push_back({Value(std::to_string(v))});
        return r;
    }

    // Left at its defaults except in the copy test, which fills it from a live session before
    // parsing.
    TQVLSQLDatabaseParams FParams;
    std::unique_ptr<TQVLLexer> FLexer;
};

// The tree as text: leaves are "S", operators "(left op right)" with ALL and CORRESPONDING.
std::string Shape(const TQVLQueryExprNode* N) {
    // A recursive walk, left operand before right. A UNION CORRESPONDING BY (K, V) of two selects
    // comes out as "(S UC2 S)".
    if (N->NodeType == qetSelect) return "S";
    std::string op = N->NodeType == qetUnion ? " U" : N->NodeType == qetExcept ? " E" : " I";
    if (N->All) op += "A";
    if (N->Corresponding) op += "C";
    // The field list is null without a BY clause, so a plain CORRESPONDING shows as "C" with no
    // number.
    if (N->CorrespondingFields) op += std::to_string(N->CorrespondingFields->Count());
    return "(" + Shape(N->Left.get()) + op + " " + Shape(N->Right.get()) + ")";
}

// INTERSECT binds tighter than UNION and EXCEPT, which share one level and group from the left: A
// EXCEPT B UNION C is ((A E B) U C), but A UNION B INTERSECT C is (A U (B I C)). Redundant
// parentheses leave no node.
TEST_F(QueryExpressionTest, GrammarGivesPrecedenceAndLeftDeepChains) {
    const struct {
        const char16_t* Sql;
        const char* Shape;
    } cases[] = {
        {u"SELECT K FROM T", "S"},
        {u"((SELECT K FROM T))", "S"},
        {u"SELECT K FROM T UNION SELECT A FROM U ORDER BY 1", "(S U S)"},
        {u"SELECT K FROM T EXCEPT SELECT A FROM U UNION SELECT K FROM T", "((S E S) U S)"},
        {u"SELECT K FROM T UNION SELECT A FROM U INTERSECT SELECT K FROM T", "(S U (S I S))"},
        {u"SELECT K FROM T UNION (SELECT A FROM U EXCEPT SELECT K FROM T)", "(S U (S E S))"},
        {u"(SELECT K FROM T) UNION (SELECT A FROM U)", "(S U S)"},
        {u"SELECT K FROM T MINUS ALL SELECT A FROM U", "(S EA S)"},
        {u"SELECT K FROM T INTERSECT ALL CORRESPONDING SELECT A FROM U", "(S IAC S)"},
        {u"SELECT K FROM T UNION CORRESPONDING BY (K, V) SELECT K, V FROM T", "(S UC2 S)"},
    };
    for (const auto& c : cases) {
        auto s = Parsed(c.Sql);
        EXPECT_EQ(Shape(s->RootNode()), c.Shape) << WideToUtf8(c.Sql);
    }
}

TEST_F(QueryExpressionTest, ErrorsRaiseTheirCodes) {
    const struct {
        const char16_t* Sql;
        int32_t Code;
        // A piece the message must contain; when empty, only the code is checked.
        const char* Where;
    } cases[] = {
        {u"SELECT K FROM T UNION K", 30194, "Token 'SELECT' expected, but 'K'"},
        {u"SELECT K FROM T UNION CORRESPONDING BY K SELECT A FROM U", 30193,
         "Token '(' expected, but 'K'"},
        {u"UNION SELECT K FROM T", 30153, ""},
        {u"SELECT K FROM T UNION", 30161, ""},
        {u"SELECT K FROM T UNION ALL", 30161, ""},
        {u"(SELECT K FROM T UNION SELECT A FROM U", 30059, "Missing symbol ')'"},
        {u"SELECT K FROM T UNION SELECT A FROM U ORDER BY 1 K", 50621, "'K'"},
        {u"SELECT K FROM T UNION CORRESPONDING BY (Z) SELECT K FROM T", 10339, ""},
        {u"SELECT K FROM T UNION CORRESPONDING SELECT A FROM U", 10339, ""},
        {u"SELECT K FROM T UNION SELECT A FROM U ORDER BY V", 30195, ""},
        {u"SELECT K FROM T UNION SELECT A FROM U ORDER BY 2", 11666, ""},
        // An INTO the statement would not honour is refused.
        {u"SELECT K FROM T EXCEPT SELECT A INTO X1 FROM U", 50790, "EXCEPT or INTERSECT"},
        {u"SELECT K INTO X1 FROM T INTERSECT SELECT A FROM U", 50790, "EXCEPT or INTERSECT"},
        {u"SELECT K INTO X1 FROM T UNION SELECT A INTO X2 FROM U", 50790, "a second INTO"},
        {u"SELECT K INTO U FROM T UNION SELECT A FROM U", 50683, ""},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(OpenCode(c.Sql, &message), c.Code) << WideToUtf8(c.Sql) << ": " << message;
        if (*c.Where) {
            EXPECT_NE(message.find(c.Where), std::string::npos) << message;
        }
    }
    // The last case names U both as INTO target and as a source. Its two rows must survive the
    // refusal, which they would not if the target were emptied or replaced before the check.
    EXPECT_EQ(R->Ours("SELECT * FROM U", false), Ints({7, 1})); // the INTO source stays
}

// In the second case no ORDER BY follows the last operand, so the one written in the first sorts
// the whole result: 2, 1 and 7, 1 give 7, 2, 1, 1.
TEST_F(QueryExpressionTest, TheTrailingOrderByWinsOverAnOperands) {
    const struct {
        const char* Sql;
        Rows Expected;
    } cases[] = {
        {"SELECT K FROM T ORDER BY K DESC UNION SELECT A FROM U ORDER BY 1",
         Ints({1, 2, 3, 4, 5, 6, 7})},
        {"SELECT K FROM T WHERE K < 3 ORDER BY K DESC UNION ALL SELECT A FROM U",
         Ints({7, 2, 1, 1})},
        // No UNION was read: the last query block reads the ORDER BY, the result is sorted.
        {"SELECT K FROM T INTERSECT SELECT K FROM T WHERE K > 2 ORDER BY K DESC",
         Ints({6, 5, 4, 3})},
    };
    for (const auto& c : cases)
        for (bool disk : {false, true})
            EXPECT_EQ(R->Ours(c.Sql, disk), c.Expected) << c.Sql << (disk ? " disk" : "");
}

TEST_F(QueryExpressionTest, IntoUnderAUnionWritesTheWholeResult) {
    for (bool disk : {false, true}) {
        Query(u"SELECT K INTO X1 FROM T WHERE K < 3 UNION SELECT A FROM U", disk)->ExecSQL();
        // 1 and 2 from T join 7 and 1 from U, and the UNION drops the second 1. Reading with ORDER
        // BY keeps the check independent of the stored order.
        EXPECT_EQ(R->Ours("SELECT * FROM X1 ORDER BY 1", disk), Ints({1, 2, 7}));
        // The INTO of a later query block, also under an INTERSECT inside the union.
        Query(u"SELECT A FROM U UNION ALL (SELECT K FROM T INTERSECT SELECT K INTO X2 FROM T "
              u"WHERE K = 2)",
              disk)
            ->ExecSQL();
        // Read without ORDER BY, so this also checks that X2 was filled with the left rows 7, 1
        // before the intersection's single 2.
        EXPECT_EQ(R->Ours("SELECT * FROM X2", disk), Ints({7, 1, 2}));
    }
}

TEST_F(QueryExpressionTest, CopiesRunAndNodeCopiesCheckTheirSource) {
    auto q = Query(u"SELECT K FROM T");
    q->Open();
    // Hands the open query's session to FParams. This has to precede Parsed, which builds the
    // statement on FParams, and q stays in scope because the copy runs in that session.
    q->GetBaseSession()->SetDatabaseParams(FParams);
    auto s = Parsed(u"SELECT K FROM T WHERE K > 4 UNION ALL CORRESPONDING BY (K) "
                    u"(SELECT K FROM T EXCEPT SELECT A AS K FROM U) ORDER BY 1 DESC");
    auto copy = s->MakeCopy(FParams.Session, nullptr);
    s.reset(); // the copy owns everything it needs
    auto* u = static_cast<TQVLSQLUnion*>(copy.get());
    EXPECT_EQ(Shape(u->RootNode()), "(S UAC1 (S E S))");
    bool readOnly = false;
    copy->ExecSQL(true, false, readOnly);
    TQVLDataSet* ds = copy->GetResultDataset();
    std::vector<int32_t> got;
    TQVLVariant v;
    for (ds->First(); !ds->Eof(); ds->Next()) {
        ds->GetFieldValue(v, 0, false, true);
        got.push_back(v.GetAsInteger());
    }
    // The left side gives 5, 6 and the right side 2 to 6, since EXCEPT removes the 1. UNION ALL
    // keeps both copies of 5 and 6, and the sort is descending.
    EXPECT_EQ(got, (std::vector<int32_t>{6, 6, 5, 5, 4, 3, 2}));

    TQVLQueryExprNode node;
    EXPECT_EQ(CodeOf([&] { node.Assign(nullptr); }), 12194);
    // A derived node with another class name: Assign has to refuse a source of a different class,
    // with a code distinct from the one for null.
    struct TOther : TQVLQueryExprNode {
        std::string_view ClassName() const noexcept override { return "TOther"; }
    } other;
    EXPECT_EQ(CodeOf([&] { node.Assign(&other); }), 12195);
}

TEST_F(QueryExpressionTest, ReRunsDeliverLeftRowsThenRightRowsEachTime) {
    auto q = Query(u"SELECT A FROM U WHERE A > :k1 UNION ALL SELECT K FROM T WHERE K > :k2");
    // The result grows and then shrinks: 5 gives 7, 6; 0 gives all eight rows; 6 gives only 7 with
    // an empty right side. Rows or state left from an earlier run would show.
    for (int k : {5, 0, 6}) {
        q->Params().ParamByName(u"k1")->SetAsInteger(k);
        q->Params().ParamByName(u"k2")->SetAsInteger(k);
        q->Open();
        std::vector<int32_t> got;
        for (q->First(); !q->Eof(); q->Next()) got.push_back(q->Fields(0)->GetAsInteger());
        q->Close();
        // Built in the order the operands deliver, U's stored 7, 1 first and then T ascending,
        // because UNION ALL without ORDER BY must not mix them.
        std::vector<int32_t> want;
        for (int a : {7, 1}) if (a > k) want.push_back(a);
        for (int t = 1; t <= 6; ++t) if (t > k) want.push_back(t);
        EXPECT_EQ(got, want) << k;
    }
}

TEST_F(QueryExpressionTest, NestingBeyondTheLimitRaisesTheNestingCode) {
    const std::u16string leaf = u"SELECT K FROM T";
    std::u16string parens;
    for (int i = 0; i < 10000; ++i) parens += u'(';
    parens += leaf;
    for (int i = 0; i < 10000; ++i) parens += u')';
    EXPECT_EQ(OpenCode(parens), 50620);
    std::u16string chain = leaf;
    // No parentheses here, yet each UNION puts the tree so far under a new left operand, so a flat
    // chain also becomes deep.
    for (int i = 0; i < 10000; ++i) chain += u" UNION " + leaf;
    EXPECT_EQ(OpenCode(chain), 50620);
    // Each nesting built in linear time: "leaf EXCEPT (" n times, the leaf, n closings.
    const auto nest = [&](const std::u16string& Link, int Depth) {
        // With depth 2 and " UNION (" this gives leaf UNION (leaf UNION (leaf)), a tree that
        // deepens to the right.
        std::u16string text;
        for (int i = 0; i < Depth; ++i) text += leaf + Link;
        text += leaf;
        text.append(size_t(Depth), u')');
        return text;
    };
    const std::u16string right = nest(u" EXCEPT (", 10000);
    EXPECT_EQ(OpenCode(right), 50620);
    // Below the limit both forms run.
    const std::u16string nested = nest(u" UNION (", QVLMaxSQLNesting / 2 - 8);
    std::string message;
    EXPECT_EQ(OpenCode(nested, &message), 0) << message;
    std::u16string longChain = leaf;
    // This adds limit - 16 operands to the first one, so limit - 15 in all. Each delivers T's 6
    // rows and UNION ALL keeps duplicates, hence the count below.
    for (int i = 0; i < QVLMaxSQLNesting - 16; ++i) longChain += u" UNION ALL " + leaf;
    auto q = Query(longChain);
    q->Open();
    EXPECT_EQ(q->RecordCount(), 6 * (QVLMaxSQLNesting - 15));
    // The level must be back at zero after the refused statements as well as the successful ones;
    // a level left behind by an error would shorten the depth allowed to later statements.
    EXPECT_EQ(TQVLSQLNestingGuard::CurrentLevel(), 0);
}

} // namespace
} // namespace qvl
