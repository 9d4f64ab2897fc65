// Sub-queries against SQLite on a memory and a disk database: IN and NOT IN, EXISTS and NOT
// EXISTS, scalar, ANY and ALL (EXISTS forms for SQLite), correlated and not, three levels deep,
// in WHERE, the select list and HAVING; then the NULL rules, the edge cases with our own values,
// the run counts of correlated and uncorrelated sub-queries, copies and the nesting limit.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/memory_manager.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "sql/statements/query_expression.h"
#include "sql/statements/subquery_node.h"
#include "sqlexpr/expression.h"
#include "sqlexpr/sql_lexer.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;

class SQLSubQueryDifferential : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("SUBQ");
        // T and U share some keys; W holds a subset of U's. No NULL in a searched column.
        R->Load(Make("T", {{"1", "a", "1.5"}, {"2", "b", "2"}, {"3", "c", "3"}, {"3", "c", "3.5"},
                           {"4", "", "4"}, {"6", "f", "0.5"}, {"8", "h", "8"}},
                     {}));
        R->Load(Make("U", {{"1", "a", "1"}, {"3", "x", "3"}, {"3", "y", "2.5"}, {"5", "e", "5"},
                           {"6", "F", "7"}, {"9", "i", "9"}},
                     {{"K"}}));
        R->Load(Make("W", {{"3", "c", "3"}, {"6", "f", "6"}, {"7", "g", "7"}}, {}));
    }
    static difftest::Table Make(const std::string& Name,
                                const std::vector<std::vector<std::string>>& Rows,
                                std::vector<std::vector<std::string>> Indexes) {
        difftest::Table t{Name, {{"K", "INTEGER"}, {"V", "VARCHAR(10)"}, {"F", "FLOAT"}},
                          std::move(Indexes), {}};
        for (const auto& r : Rows)
            t.Rows.push_back({Value(r[0]), r[1].empty() ? Value() : Value(r[1]), Value(r[2])});
        return t;
    }
    // The first column of each row of Sql on our memory or disk database.
    std::vector<Value> Column(const std::string& Sql, bool Disk) {
        std::vector<Value> out;
        for (const Row& r : R->Ours(Sql, Disk)) out.push_back(r.empty() ? Value() : r[0]);
        return out;
    }
};

const difftest::Case kCases[] = {
    // IN and NOT IN, through an indexed column (U.K) and without an index (T.K, V).
    {"SELECT K, V FROM T WHERE K IN (SELECT K FROM U)", "", {}, "", {}},
    {"SELECT K, V FROM T WHERE K NOT IN (SELECT K FROM U)", "", {}, "", {}},
    {"SELECT K FROM U WHERE K IN (SELECT K FROM T WHERE F > 2)", "", {}, "", {}},
    {"SELECT K, V FROM T WHERE K IN (SELECT K FROM U WHERE F > 4)", "", {}, "", {}},
    {"SELECT K, V FROM T WHERE K NOT IN (SELECT DISTINCT K FROM U WHERE F < 6)", "", {}, "", {}},
    {"SELECT K FROM U WHERE V IN (SELECT V FROM T WHERE V IS NOT NULL)", "", {}, "", {}},
    {"SELECT K FROM U WHERE F IN (SELECT F FROM T)", "", {}, "", {}},
    {"SELECT K FROM T WHERE K IN (SELECT K FROM U UNION SELECT K FROM W)", "", {}, "", {}},
    {"SELECT K, V FROM T WHERE K IN (SELECT K FROM U) AND F > 2", "", {}, "", {}},
    // EXISTS and NOT EXISTS, correlated and not.
    {"SELECT K, V FROM T WHERE EXISTS (SELECT * FROM U WHERE U.K = T.K)", "", {}, "", {}},
    {"SELECT K, V FROM T WHERE NOT EXISTS (SELECT * FROM U WHERE U.K = T.K)", "", {}, "", {}},
    {"SELECT K FROM T WHERE EXISTS (SELECT * FROM W WHERE W.F > T.F AND W.K <> T.K)", "", {}, "", {}},
    {"SELECT K FROM T WHERE EXISTS (SELECT * FROM U WHERE K > 8)", "", {}, "", {}},
    // The inner table has an alias: T.K names the outer table's column.
    {"SELECT K FROM T WHERE EXISTS (SELECT * FROM T X WHERE X.K = T.K - 1)", "", {}, "", {}},
    {"SELECT K FROM T WHERE NOT EXISTS (SELECT * FROM U WHERE K > 100)", "", {}, "", {}},
    // Scalar, in WHERE and in the select list.
    {"SELECT K FROM T WHERE F > (SELECT MIN(F) FROM U WHERE K > 1)", "", {}, "", {}},
    {"SELECT K, (SELECT MAX(F) FROM U WHERE U.K = T.K) AS M FROM T", "", {}, "", {}},
    {"SELECT K, (SELECT COUNT(*) FROM U WHERE U.K <= T.K) AS C FROM T", "", {}, "", {}},
    // ANY and ALL; SQLite has neither and reads the EXISTS forms.
    {"SELECT K FROM T WHERE K > ANY (SELECT K FROM W)",
     "SELECT K FROM T WHERE EXISTS (SELECT 1 FROM W WHERE T.K > W.K)", {}, "", {}},
    {"SELECT K FROM T WHERE K = SOME (SELECT K FROM U)",
     "SELECT K FROM T WHERE EXISTS (SELECT 1 FROM U WHERE T.K = U.K)", {}, "", {}},
    {"SELECT K FROM T WHERE K >= ALL (SELECT K FROM W)",
     "SELECT K FROM T WHERE NOT EXISTS (SELECT 1 FROM W WHERE NOT (T.K >= W.K))", {}, "", {}},
    {"SELECT K FROM T WHERE K < ALL (SELECT K FROM U WHERE U.K > T.K)",
     "SELECT K FROM T WHERE NOT EXISTS (SELECT 1 FROM U WHERE U.K > T.K AND NOT (T.K < U.K))", {},
     "", {}},
    {"SELECT K FROM T WHERE F <> ALL (SELECT F FROM W)",
     "SELECT K FROM T WHERE NOT EXISTS (SELECT 1 FROM W WHERE T.F = W.F)", {}, "", {}},
    {"SELECT K FROM T WHERE K <= NOT ANY (SELECT K FROM W)",
     "SELECT K FROM T WHERE NOT EXISTS (SELECT 1 FROM W WHERE T.K <= W.K)", {}, "", {}},
    // Three levels, each correlated with the one around it.
    {"SELECT K FROM T WHERE K IN (SELECT K FROM U WHERE EXISTS (SELECT * FROM W WHERE W.K = U.K))",
     "", {}, "", {}},
    {"SELECT K, V FROM T WHERE EXISTS (SELECT * FROM U WHERE U.K = T.K AND EXISTS "
     "(SELECT * FROM W WHERE W.K = U.K))",
     "", {}, "", {}},
    {"SELECT K FROM T WHERE NOT EXISTS (SELECT * FROM U WHERE U.K = T.K AND U.K NOT IN "
     "(SELECT K FROM W))",
     "", {}, "", {}},
    // Correlated sub-queries whose result is copied: refilled for every outer row.
    {"SELECT K FROM T WHERE EXISTS (SELECT K FROM U WHERE U.K = T.K UNION SELECT K FROM W "
     "WHERE W.K = T.K)",
     "", {}, "", {}},
    {"SELECT K, (SELECT COUNT(*) FROM U WHERE U.K >= T.K AND U.K IN (SELECT K FROM W)) AS C "
     "FROM T",
     "", {}, "", {}},
    {"SELECT K FROM T WHERE 2 <= (SELECT COUNT(*) FROM U WHERE U.K >= T.K)", "", {}, "", {}},
    // The innermost query reads a column of the outermost one, through the middle one.
    {"SELECT K, V FROM T WHERE K IN (SELECT K FROM U WHERE EXISTS (SELECT * FROM W WHERE "
     "W.K = T.K))",
     "", {}, "", {}},
    {"SELECT K, F FROM T WHERE EXISTS (SELECT * FROM U WHERE U.K = T.K AND EXISTS (SELECT * "
     "FROM W WHERE W.K = U.K AND W.F >= T.F))",
     "", {}, "", {}},
    {"SELECT K, (SELECT COUNT(*) FROM U WHERE U.K <= T.K AND U.K IN (SELECT K FROM W WHERE "
     "W.F > T.F)) AS C FROM T",
     "", {}, "", {}},
    // HAVING, uncorrelated and over a group column.
    {"SELECT K, COUNT(*) AS N FROM T GROUP BY K HAVING COUNT(*) >= (SELECT COUNT(*) FROM W WHERE K < 4)",
     "", {}, "", {}},
    {"SELECT K, COUNT(*) AS N FROM T GROUP BY K HAVING K IN (SELECT K FROM W)", "", {}, "", {}},
    // Over a join: the correlated part goes to the side that holds the column.
    {"SELECT T.K, W.V FROM T, W WHERE T.K = W.K AND EXISTS (SELECT * FROM U WHERE U.K = W.K)", "",
     {}, "", {}},
    {"SELECT T.K, W.F FROM T JOIN W ON T.K = W.K WHERE EXISTS (SELECT * FROM U WHERE U.K = T.K) "
     "AND W.F > (SELECT MIN(F) FROM U)",
     "", {}, "", {}},
    // ORDER BY over a filtered result.
    {"SELECT K, V FROM T WHERE K IN (SELECT K FROM U) ORDER BY K DESC", "", {0}, "", {}},
};

TEST_F(SQLSubQueryDifferential, AgreeWithSQLite) {
    for (const difftest::Case& c : kCases) {
        try {
            EXPECT_EQ(R->Check(c), "") << c.Sql;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.Sql << ": " << e.what();
        }
    }
}

TEST_F(SQLSubQueryDifferential, LiveResultsAgreeWithCopiedOnes) {
    for (const difftest::Case& c : kCases) {
        if (c.Sql.find("GROUP BY") != std::string::npos) continue;
        for (bool disk : {false, true}) {
            auto q = Query(Utf8ToWide(c.Sql), disk, true);
            q->Open();
            int64_t live = 0;
            for (q->First(); !q->Eof(); q->Next()) ++live;
            EXPECT_EQ(live, static_cast<int64_t>(R->Ours(c.Sql, disk).size())) << c.Sql;
        }
    }
}

// NULL rules and the edge cases, with answers of our own: IN is two-valued, ANY and ALL ignore
// NULL records except for the value they give, an empty result gives ANY False and ALL True, a
// scalar sub-query gives NULL over no rows and its first row over several.
TEST_F(SQLSubQueryDifferential, NullRulesAndEdgeCases) {
    difftest::Table n{"N", {{"A", "INTEGER"}}, {}, {{Value("1")}, {Value()}}};
    R->Load(n);
    difftest::Table m{"M", {{"A", "INTEGER"}}, {}, {{Value()}, {Value("3")}}};
    R->Load(m);
    difftest::Table e{"E", {{"A", "INTEGER"}}, {{"A"}}, {}};
    R->Load(e);
    difftest::Table x{"X", {{"A", "INTEGER"}}, {}, {{Value("2")}, {Value("3")}, {Value("4")}, {Value()}}};
    R->Load(x);
    difftest::Table y{"Y", {{"A", "INTEGER"}, {"V", "VARCHAR(3)"}}, {{"V"}}, {{Value("1"), Value("abc")}}};
    R->Load(y);
    difftest::Table z{"Z", {{"A", "INTEGER"}, {"V", "VARCHAR(10)"}}, {},
                      {{Value("1"), Value("abcdef")}, {Value("2"), Value("abc")}, {Value("3"), Value("ABC")}}};
    R->Load(z);
    const struct {
        std::string Sql;
        std::vector<Value> Expected;
    } cases[] = {
        {"SELECT A FROM X WHERE A IN (SELECT A FROM E)", {}},
        {"SELECT A FROM X WHERE A NOT IN (SELECT A FROM E)", {"2", "3", "4", std::nullopt}},
        // 2 against (1, NULL): False, and NOT IN True (no NULL outcome).
        {"SELECT A FROM X WHERE A IN (SELECT A FROM N)", {}},
        {"SELECT A FROM X WHERE A NOT IN (SELECT A FROM N)", {"2", "3", "4", std::nullopt}},
        {"SELECT A FROM X WHERE A > ANY (SELECT A FROM E)", {}},
        {"SELECT A FROM X WHERE A > ALL (SELECT A FROM E)", {"2", "3", "4", std::nullopt}},
        // (NULL, 3): x = 3 is True; x = 4 is NULL, False as a condition.
        {"SELECT A FROM X WHERE A = ANY (SELECT A FROM M)", {"3"}},
        // As a condition ALL passes over the NULL record: 2 and 4 differ from 3.
        {"SELECT A FROM X WHERE A <> ALL (SELECT A FROM M)", {"2", "4", std::nullopt}},
        {"SELECT A FROM X WHERE A = NOT ANY (SELECT A FROM M)", {"2", "4", std::nullopt}},
        // The value forms.
        {"SELECT (SELECT A FROM E) AS S FROM N WHERE A = 1", {std::nullopt}},
        {"SELECT (SELECT A FROM X) AS S FROM N WHERE A = 1", {"2"}},
        {"SELECT (X.A = ANY (SELECT A FROM M)) AS S FROM X WHERE A = 4", {std::nullopt}},
        {"SELECT (X.A IN (SELECT A FROM N)) AS S FROM X WHERE A = 2", {"False"}},
        // A correlated scalar used as a condition is true where its value reads as True.
        {"SELECT A FROM X WHERE (SELECT COUNT(*) FROM M WHERE M.A = X.A)", {"3"}},
        // A value the key column cannot hold exactly does not match through conversion:
        // 3.5 is not 3, 'abcdef' is not 'abc'.
        {"SELECT K FROM T WHERE F IN (SELECT A FROM X)", {"2", "3", "4"}},
        {"SELECT A FROM Z WHERE V IN (SELECT V FROM Y)", {"2"}},
        {"SELECT A FROM Z WHERE V IN (SELECT V FROM Y WHERE A > 0)", {"2"}},
    };
    for (const auto& c : cases)
        for (bool disk : {false, true}) {
            std::vector<Value> got;
            try {
                got = Column(c.Sql, disk);
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.Sql << ": " << e.what();
                continue;
            }
            std::vector<Value> want = c.Expected;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << c.Sql << (disk ? " disk" : " memory");
        }
}

TEST_F(SQLSubQueryDifferential, ErrorsRaiseTheirCodes) {
    const struct {
        std::u16string Sql;
        int32_t Code;
    } cases[] = {
        // The lexer counts the parentheses of a command.
        {u"SELECT K FROM T WHERE K IN (SELECT K FROM U", 30059},
        {u"SELECT K FROM T WHERE K IN (SELECT K FROM U) )", 30060},
        // A sub-query reads no ORDER BY: the token after it must close it.
        {u"SELECT K FROM T WHERE EXISTS (SELECT K FROM U ORDER BY K)", 50791},
        {u"SELECT K FROM T WHERE K IN (SELECT K FROM U WHERE U.K = T.Z)", 11764},
        {u"SELECT K FROM T WHERE K IN (SELECT K FROM NOSUCH)", 0},
        {u"SELECT K FROM T WHERE K IN (SELEC K FROM U)", 0},
    };
    for (const auto& c : cases) {
        const int32_t code = OpenCode(c.Sql);
        if (c.Code == 0)
            EXPECT_NE(code, 0) << WideToUtf8(c.Sql);
        else
            EXPECT_EQ(code, c.Code) << WideToUtf8(c.Sql);
    }
    // A node for IN, ANY or ALL needs its left operand.
    for (TQVLDataOperator op : {doSubQueryIN, doSubQueryANY, doSubQueryALL}) {
        try {
            TQVLExprNodeSubQuery n(nullptr, op, nullptr, false, nullptr, doEQ, true, false);
            ADD_FAILURE() << "made without an operand";
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 10850);
        }
    }
}

// A correlated EXISTS runs its tree once per outer row, with no temporary table and no memory
// kept per run; an uncorrelated IN runs once however many rows test it.
TEST_F(SQLSubQueryDifferential, CorrelatedRunsPerRowAndUncorrelatedOnce) {
    difftest::Table o{"O", {{"K", "INTEGER"}}, {}, {}};
    for (int i = 0; i < 10000; ++i) o.Rows.push_back({Value(std::to_string(i % 11))});
    R->Load(o);
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT K FROM O WHERE EXISTS (SELECT * FROM U WHERE U.K = O.K)", disk);
        q->Open();
        int64_t rows = 0;
        for (q->First(); !q->Eof(); q->Next()) ++rows;
        // O.K in {1, 3, 5, 6, 9}: 909 rows each.
        EXPECT_EQ(rows, 909 * 5) << disk;
    }
    // Run counts through the node itself, over the outer table read directly.
    TQVLTable outer(nullptr);
    outer.SetInMemory(true);
    outer.SetDatabaseName(R->MemoryName());
    outer.SetTableName(u"O");
    outer.Open();
    auto runCase = [&](const std::u16string& Condition, bool Correlated) {
        TQVLExpression e(outer.Handle()->FSession, nullptr);
        e.FInMemory = true;
        e.FDatabaseName = Utf8ToWide(R->MemoryName());
        TQVLLexer lexer(Condition, nullptr);
        EXPECT_TRUE(lexer.GetNextCommand());
        e.ParseForBooleanExpression(&lexer);
        TQVLExprNodeSubQuery* node = nullptr;
        for (TQVLExprNode* at = e.GetRoot(); at != nullptr && node == nullptr;
             at = at->GetChildrenCount() > 0 ? at->Child(0) : nullptr)
            node = dynamic_cast<TQVLExprNodeSubQuery*>(at);
        EXPECT_NE(node, nullptr);
        if (node == nullptr) return int64_t{-1};
        EXPECT_EQ(node->GetCorrelated(), Correlated);
        e.AssignCursor(outer.Handle());
        TQVLMemoryManager& memory = SharedMemoryManager();
        auto live = [&] {
            return memory.AllocMemCallCount() + memory.GetMemCallCount() - memory.FreeMemCallCount();
        };
        int64_t afterWarmUp = 0, passed = 0, n = 0;
        // Every run reads the same result table: none is made per outer row.
        std::set<const void*> results;
        for (outer.First(); !outer.Eof(); outer.Next(), ++n) {
            e.AssignCursorBuffer(outer.ActiveBuffer());
            if (e.GetResult()) ++passed;
            if (n == 100) afterWarmUp = live();
            results.insert(node->Query()->GetResultCursor());
        }
        EXPECT_LE(live() - afterWarmUp, 64) << "blocks kept per run: " << WideToUtf8(Condition);
        EXPECT_EQ(results.size(), 1u) << WideToUtf8(Condition);
        EXPECT_EQ(passed, 909 * 5);
        return node->RunCount();
    };
    EXPECT_EQ(runCase(u"EXISTS (SELECT * FROM U WHERE U.K = O.K)", true), 10000);
    // A grouped result is copied: each run refills the kept table.
    EXPECT_EQ(runCase(u"(SELECT COUNT(*) FROM U WHERE U.K = O.K) > 0", true), 10000);
    EXPECT_EQ(runCase(u"O.K IN (SELECT K FROM U)", false), 1);
}

// A copy of a node made for another database's expression reads that database.
TEST_F(SQLSubQueryDifferential, CopyForAnotherSessionReadsItsDatabase) {
    // U differs on disk: one more key.
    TQVLTable u(nullptr);
    u.SetDatabaseName(R->DiskName());
    u.SetTableName(u"U");
    u.Open();
    u.Append();
    u.Fields(0)->SetAsInteger(8);
    u.Post();
    u.Close();
    auto open = [&](TQVLTable& T, bool Disk) {
        T.SetInMemory(!Disk);
        T.SetDatabaseName(Disk ? R->DiskName() : R->MemoryName());
        T.SetTableName(u"T");
        T.Open();
    };
    auto passing = [](TQVLExpression& E, TQVLTable& T) {
        E.AssignCursor(T.Handle());
        std::vector<int32_t> out;
        for (T.First(); !T.Eof(); T.Next()) {
            E.AssignCursorBuffer(T.ActiveBuffer());
            if (E.GetResult()) out.push_back(T.Fields(0)->GetAsInteger());
        }
        return out;
    };
    TQVLTable dt(nullptr), mt(nullptr);
    open(dt, true);
    open(mt, false);
    TQVLExpression source(dt.Handle()->FSession, nullptr);
    source.FDatabaseName = Utf8ToWide(R->DiskName());
    TQVLLexer lexer(u"K IN (SELECT K FROM U WHERE K > 2)", nullptr);
    ASSERT_TRUE(lexer.GetNextCommand());
    source.ParseForBooleanExpression(&lexer);
    // The copy is made for the memory session's expression, which hands its session down.
    TQVLExpression copy(nullptr, nullptr);
    copy.Assign(source, true);
    copy.LSession = mt.Handle()->FSession;
    copy.FInMemory = true;
    copy.FDatabaseName = Utf8ToWide(R->MemoryName());
    copy.UpdateExpressionParams();
    EXPECT_EQ(passing(source, dt), (std::vector<int32_t>{3, 3, 6, 8}));
    EXPECT_EQ(passing(copy, mt), (std::vector<int32_t>{3, 3, 6}));
}

TEST_F(SQLSubQueryDifferential, PreparedReopenSeesChangedRows) {
    auto q = Query(u"SELECT K FROM T WHERE K IN (SELECT K FROM W)");
    q->Prepare();
    q->Open();
    EXPECT_EQ(q->RecordCount(), 3);
    q->Close();
    TQVLTable w(nullptr);
    w.SetInMemory(true);
    w.SetDatabaseName(R->MemoryName());
    w.SetTableName(u"W");
    w.Open();
    w.Append();
    w.Fields(0)->SetAsInteger(1);
    w.Post();
    w.Close();
    q->Open();
    EXPECT_EQ(q->RecordCount(), 4);
}

TEST_F(SQLSubQueryDifferential, ParametersOfASubQueryTakeNewValuesOnReopen) {
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT K FROM T WHERE K IN (SELECT K FROM U WHERE F > :v) AND EXISTS "
                       u"(SELECT * FROM W WHERE W.K = T.K AND W.F < :w)",
                       disk);
        q->Prepare();
        const struct {
            int32_t V, W, Rows;
        } runs[] = {{4, 100, 1}, {0, 100, 3}, {0, 5, 2}, {10, 100, 0}};
        for (const auto& r : runs) {
            q->Params().ParamByName(u"v")->SetAsInteger(r.V);
            q->Params().ParamByName(u"w")->SetAsInteger(r.W);
            q->Open();
            EXPECT_EQ(q->RecordCount(), r.Rows) << r.V << " " << r.W << (disk ? " disk" : "");
            q->Close();
        }
    }
}

TEST_F(SQLSubQueryDifferential, NestingBeyondTheLimitRaisesTheNestingCode) {
    for (int depth : {200, 10000}) {
        std::u16string sql = u"SELECT K FROM T WHERE K IN ";
        for (int i = 0; i < depth; ++i) sql += u"(SELECT K FROM U WHERE K IN ";
        sql += u"(SELECT K FROM W)";
        for (int i = 0; i < depth; ++i) sql += u")";
        const int32_t code = OpenCode(sql);
        if (depth == 10000)
            EXPECT_EQ(code, 50620);
        else
            EXPECT_TRUE(code == 0 || code == 50620) << code;
    }
}

} // namespace
} // namespace qvl
