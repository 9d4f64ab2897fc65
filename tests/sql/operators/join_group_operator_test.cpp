// The join and grouping operators beyond what SQLite can judge: their error codes, delivery
// order, the choice of the scanned input, the record-count shortcut, live grouping through an
// index, re-runs with new parameter values and correlated sub-query runs through the statement's
// entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_manager.h"
#include "core/qvl_exception.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/components/session.h"
#include "dataset/components/database.h"
#include "dataset/datasets.h"
#include "dataset/framework/params.h"
#include "sql/operators/fields.h"
#include "sql/operators/group_operator.h"
#include "sql/operators/join_operator.h"
#include "sql/operators/table_operator.h"
#include "sql/sql_startup.h"
#include "sql/statements/query_expression.h"
#include "sql/statements/sql_select.h"
#include "sqlexpr/expression.h"
#include "sqlexpr/sql_lexer.h"
#include "storage/session/base_session.h"
#include "tests/core/temp_dir.h"
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"
#include "tests/support/counting_cursor.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;

class SQLJoinGroupTest : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("JGO");
        difftest::Table a{"A", {{"K", "INTEGER"}, {"X", "INTEGER"}}, {{"K"}}, {}};
        for (int k : {1, 2, 3}) a.Rows.push_back({Value(std::to_string(k)), Value(std::to_string(k * 10))});
        R->Load(a);
        difftest::Table b{"B", {{"K", "INTEGER"}, {"Y", "INTEGER"}}, {}, {}};
        for (int k : {2, 3, 4, 5}) b.Rows.push_back({Value(std::to_string(k)), Value(std::to_string(k * 100))});
        R->Load(b);
        R->Load({"E", {{"K", "INTEGER"}}, {}, {}});
    }
    void TearDown() override {
        Session.reset();
        SQLQueryTest::TearDown();
    }
    std::vector<Row> Rows(const std::string& Sql, bool Disk = false) { return R->Ours(Sql, Disk); }
    // A statement of the memory database, parsed and ready to build its tree.
    std::unique_ptr<TQVLSQLUnion> Statement(const std::u16string& Sql, bool SubQuery = false,
                                            TQVLSQLParams* Params = nullptr) {
        if (!Session) {
            Session = Query(u"SELECT K FROM A");
            Session->Open();
            Session->GetBaseSession()->SetDatabaseParams(FParams);
        }
        Lexers.push_back(std::make_unique<TQVLLexer>(Sql, Params));
        EXPECT_TRUE(Lexers.back()->GetNextCommand());
        return std::unique_ptr<TQVLSQLUnion>(static_cast<TQVLSQLUnion*>(
            TQVLSQLCommand::Build(
                std::make_unique<TQVLSQLUnion>(Lexers.back().get(), FParams, nullptr, SubQuery))
                .release()));
    }

    std::unique_ptr<TQVLQuery> Session;
    TQVLSQLDatabaseParams FParams;
    std::vector<std::unique_ptr<TQVLLexer>> Lexers;
};

TEST_F(SQLJoinGroupTest, ConstructionErrorsRaiseTheirCodes) {
    const struct {
        const char16_t* Sql;
        int32_t Code;
        const char* Text;
    } cases[] = {
        {u"SELECT * FROM A JOIN B USING (Y)", 10331, "FieldName = 'Y'"},
        {u"SELECT * FROM A JOIN B USING (X)", 10332, "FieldName = 'X'"},
        {u"SELECT * FROM A NATURAL JOIN E", 0, ""},
        {u"SELECT * FROM A LEFT JOIN B ON A.X > B.Y", 10333, "item count = 0"},
        {u"SELECT * FROM A LEFT JOIN B ON A.K = A.X", 10333, ""},
        {u"SELECT K, COUNT(*) FROM A", 10342, "Field name = 'K'"},
        {u"SELECT Y FROM B GROUP BY K", 10342, "Field name = 'Y'"},
        {u"SELECT * FROM A GROUP BY K", 10342, ""},
        {u"SELECT COUNT(*) FROM A JOIN B ON A.K = B.K GROUP BY K", 10343, "FieldExists = 2"},
        {u"SELECT COUNT(*) FROM A GROUP BY Z", 10343, "FieldExists = 0"},
        {u"SELECT * FROM A JOIN B ON A.K = B.K AND C.Z = 1", 12230, ""},
        {u"SELECT K FROM A WHERE SUM(X) > 1", 30144, ""},
        {u"SELECT K FROM A GROUP BY K HAVING Z > 1", 11764, "Z"},
        {u"SELECT K FROM A GROUP BY K HAVING X > 1", 0, ""},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(OpenCode(c.Sql, &message), c.Code) << WideToUtf8(c.Sql);
        EXPECT_NE(message.find(c.Text), std::string::npos) << message;
    }
    // NATURAL over inputs without a common column has no pair.
    R->Load({"N", {{"Q", "INTEGER"}}, {}, {}});
    EXPECT_EQ(OpenCode(u"SELECT * FROM A NATURAL JOIN N"), 10333);
    // Lists of different lengths, and a pair from one input.
    auto s = Statement(u"SELECT K FROM A");
    auto table = [&](const char16_t* Name) {
        return std::make_unique<TQVLAOTable>(FParams.Session, nullptr, R->MemoryName(), "", Name,
                                             u"", u"", nullptr, true, false, false, false);
    };
    TQVLFields one, two, sameSide;
    TQVLFieldItem k, x;
    k.FFieldName = u"K";
    k.FTableName = u"A";
    x.FFieldName = u"X";
    x.FTableName = u"A";
    one.Append(k);
    two.Append(k);
    two.Append(x);
    sameSide.Append(x);
    auto codeOf = [&](const TQVLFields& L1, const TQVLFields& L2) {
        try {
            TQVLAOJoin join(FParams.Session, nullptr, table(u"A"), table(u"B"), ajtInner, false,
                            false, &L1, &L2, false);
        } catch (const EQVLException& e) {
            return e.NativeError();
        }
        return 0;
    };
    EXPECT_EQ(codeOf(one, two), 10330);
    EXPECT_EQ(codeOf(one, sameSide), 10334);
}

TEST_F(SQLJoinGroupTest, FullAndCrossJoinsDeliverInTheirOrder) {
    // Each scanned row with its partners or NULL-extended, then the never-matched rows of the
    // filtered input (B has no index on K and A does: B is scanned).
    EXPECT_EQ(Rows("SELECT A.K, B.K FROM A FULL JOIN B ON A.K = B.K"),
              (std::vector<Row>{{"2", "2"}, {"3", "3"}, {Value(), "4"}, {Value(), "5"}, {"1", Value()}}));
    EXPECT_EQ(Rows("SELECT A.K, E.K FROM E FULL JOIN A ON A.K = E.K"),
              (std::vector<Row>{{"1", Value()}, {"2", Value()}, {"3", Value()}}));
    // The right input varies fastest.
    EXPECT_EQ(Rows("SELECT A.K, B.K FROM A, B WHERE B.K < 4"),
              (std::vector<Row>{{"1", "2"}, {"1", "3"}, {"2", "2"}, {"2", "3"}, {"3", "2"}, {"3", "3"}}));
    // USING and NATURAL show the key once, from the left input.
    EXPECT_EQ(Rows("SELECT * FROM A JOIN B USING (K)"),
              (std::vector<Row>{{"2", "20", "200"}, {"3", "30", "300"}}));
    EXPECT_EQ(Rows("SELECT * FROM A NATURAL JOIN B"), Rows("SELECT * FROM A JOIN B USING (K)"));
}

TEST_F(SQLJoinGroupTest, ScanSideFollowsIndexesAndWeights) {
    auto s = Statement(u"SELECT K FROM A");
    // Both inputs indexed on the key: a disk table with a variable-length string weighs five
    // times its rows against a memory table.
    difftest::Table v{"V", {{"K", "INTEGER"}, {"S", "VARCHAR(10)"}}, {{"K"}}, {}};
    for (int i = 0; i < 100; ++i) v.Rows.push_back({Value(std::to_string(i)), Value("s")});
    R->Load(v);
    auto scanLeft = [&](int MemoryRows) {
        difftest::Table m{"M" + std::to_string(MemoryRows), {{"K", "INTEGER"}}, {{"K"}}, {}};
        for (int i = 0; i < MemoryRows; ++i) m.Rows.push_back({Value(std::to_string(i))});
        R->Load(m);
        auto left = std::make_unique<TQVLAOTable>(FParams.Session, nullptr, R->DiskName(), "", u"V",
                                                  u"", u"", nullptr, false, false, false, false);
        auto right = std::make_unique<TQVLAOTable>(FParams.Session, nullptr, R->MemoryName(), "",
                                                   Utf8ToWide(m.Name), u"", u"", nullptr, true,
                                                   false, false, false);
        TQVLFields l1, l2;
        TQVLFieldItem a, b;
        a.FFieldName = b.FFieldName = u"K";
        a.FTableName = u"V";
        b.FTableName = Utf8ToWide(m.Name);
        l1.Append(a);
        l2.Append(b);
        TQVLAOJoin join(FParams.Session, nullptr, std::move(left), std::move(right), ajtInner, false,
                        false, &l1, &l2, false);
        join.LockTable(false);
        join.Execute(true);
        join.UnlockTable();
        EXPECT_EQ(join.GetResultDataset()->RecordCount(), std::min(100, MemoryRows));
        return join.ScanLeft();
    };
    EXPECT_FALSE(scanLeft(400)); // 500 against 400: the memory table is scanned
    EXPECT_TRUE(scanLeft(500));  // 500 against 500: the left one
}

// A leaf that only claims a row count, to ask a cross join for its estimate.
class TCountOnly : public TQVLAO {
public:
    explicit TCountOnly(int64_t N) : TQVLAO(nullptr, nullptr, nullptr, nullptr, u"C", u""), FN(N) {
        TQVLFieldLink l;
        l.FieldName = u"Q";
        l.FieldType = aftInteger;
        FieldLinks().push_back(l);
    }
    int64_t InternalGetRecordCount() override { return FN; }

private:
    int64_t FN;
};

TEST_F(SQLJoinGroupTest, CrossJoinEstimateSaturates) {
    TQVLAOJoin join(nullptr, nullptr, std::make_unique<TCountOnly>(int64_t{3} << 31),
                    std::make_unique<TCountOnly>(int64_t{1} << 40), ajtCross, false, false, nullptr,
                    nullptr, false);
    EXPECT_EQ(join.GetRecordCount(), std::numeric_limits<int64_t>::max());
    TQVLRecordComparison sized(1, join.GetRecordCount()); // capped, allocates nothing big
    SUCCEED();
}

TEST_F(SQLJoinGroupTest, RecordCountShortcutReadsNoRowsAndFeedsHaving) {
    testkit::CountedSourceCursors counted;
    difftest::Table c{"C", {{"K", "INTEGER"}}, {}, {}};
    for (int i = 0; i < 300; ++i) c.Rows.push_back({Value(std::to_string(i))});
    R->Load(c);
    for (bool disk : {false, true}) {
        // The statements free their source cursors before the reads are looked at.
        counted.Clear();
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM C", disk), (std::vector<Row>{{"300"}}));
        ASSERT_FALSE(counted.Counters.empty());
        EXPECT_LT(counted.LastReads(), 10) << disk; // what opening the table costs
        counted.Clear();
        EXPECT_EQ(Rows("SELECT SUM(K) + COUNT(*) FROM C", disk), (std::vector<Row>{{"45150"}}));
        ASSERT_FALSE(counted.Counters.empty());
        EXPECT_GE(counted.LastReads(), 300) << disk;
        EXPECT_EQ(Rows("SELECT COUNT(*) * 2 + 1 FROM B", disk), (std::vector<Row>{{"9"}}));
        // A sum beside the count reads the rows and adds each once.
        EXPECT_EQ(Rows("SELECT SUM(Y) + COUNT(*) FROM B", disk), (std::vector<Row>{{"1404"}}));
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM B HAVING COUNT(*) > 1", disk), (std::vector<Row>{{"4"}}));
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM E HAVING COUNT(*) > 1", disk), (std::vector<Row>{}));
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM E", disk), (std::vector<Row>{{"0"}}));
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM B WHERE K > 3 HAVING COUNT(*) > 1", disk),
                  (std::vector<Row>{{"2"}}));
    }
}

TEST_F(SQLJoinGroupTest, GroupsAscendCaseSensitivelyWithNullsTogether) {
    difftest::Table g{"G", {{"S", "VARCHAR(5)"}, {"N", "INTEGER"}}, {}, {}};
    for (const char* s : std::vector<const char*>{"b", "B", "a", nullptr, "b", nullptr})
        g.Rows.push_back({s ? Value(s) : Value(), Value("1")});
    R->Load(g);
    // Case-sensitive groups; they come in the order of the input's index, which follows the
    // database's case-insensitivity.
    EXPECT_EQ(difftest::Compare(Rows("SELECT S, COUNT(*) FROM G GROUP BY S"),
                                {{Value(), "2"}, {"B", "1"}, {"a", "1"}, {"b", "2"}}, {}),
              "");
    EXPECT_EQ(Rows("SELECT DISTINCT S FROM G GROUP BY S").size(), 4u);
    // An empty input gives one row: the group column NULL, the aggregates at their start.
    EXPECT_EQ(Rows("SELECT K, COUNT(*), SUM(K) FROM E GROUP BY K"),
              (std::vector<Row>{{Value(), "0", Value()}}));
    EXPECT_EQ(Rows("SELECT K FROM E GROUP BY K"), (std::vector<Row>{}));
}

TEST_F(SQLJoinGroupTest, GroupByAnIndexReadsTheTableLive) {
    auto grouped = [&](const char16_t* Sql) {
        auto s = Statement(Sql);
        s->RootAO = s->BuildAOTree(FParams.Session, nullptr);
        s->RootAO->LockTable(false);
        s->RootAO->Execute(true);
        s->RootAO->UnlockTable();
        return s;
    };
    // A value that depends on the order of the rows in a group: read in the index's order.
    auto s = grouped(u"SELECT K, GROUP_CONCAT(X) FROM A GROUP BY K");
    auto* input = dynamic_cast<TQVLAOTable*>(s->RootAO->Left());
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(input->IsLive());
    EXPECT_FALSE(static_cast<TQVLAOGroupBy*>(s->RootAO.get())->HashGrouping());
    EXPECT_EQ(s->RootAO->GetResultDataset()->RecordCount(), 3);
    // Counts and whole-number sums come out the same in any order: the table's own order.
    auto c = grouped(u"SELECT K, COUNT(*), SUM(X) FROM A GROUP BY K");
    EXPECT_TRUE(static_cast<TQVLAOTable*>(c->RootAO->Left())->IsLive());
    EXPECT_TRUE(static_cast<TQVLAOGroupBy*>(c->RootAO.get())->HashGrouping());
    EXPECT_EQ(c->RootAO->GetResultDataset()->RecordCount(), 3);
    // Without an index the table is read live too, and grouped by hash.
    auto t = grouped(u"SELECT Y, COUNT(*) FROM B GROUP BY Y");
    EXPECT_TRUE(static_cast<TQVLAOTable*>(t->RootAO->Left())->IsLive());
    EXPECT_TRUE(static_cast<TQVLAOGroupBy*>(t->RootAO.get())->HashGrouping());
    // Sorted grouping stays where hash grouping could not give the same rows: a group row
    // reading a column that is not grouped, aggregates with a value table, text groups.
    for (const char16_t* sql : {u"SELECT K, Y + 0 FROM B GROUP BY K",
                                u"SELECT K, COUNT(DISTINCT Y) FROM B GROUP BY K",
                                u"SELECT K, GROUP_CONCAT(Y) FROM B GROUP BY K"}) {
        auto u = grouped(sql);
        EXPECT_FALSE(static_cast<TQVLAOGroupBy*>(u->RootAO.get())->HashGrouping())
            << WideToUtf8(sql);
        EXPECT_FALSE(static_cast<TQVLAOTable*>(u->RootAO->Left())->IsLive()) << WideToUtf8(sql);
    }
}

TEST_F(SQLJoinGroupTest, HashGroupingGivesTheRowsOfSortedGrouping) {
    // Negative and large numbers, NULL groups, -0 beside 0, floats whose sums depend on the
    // order of adding, a text column; no index, so the groups are formed by hash.
    difftest::Table h{"H",
                      {{"I", "INTEGER"}, {"N", "INTEGER"}, {"F", "FLOAT"}, {"L", "LARGEINT"},
                       {"S", "VARCHAR(4)"}, {"X", "INTEGER"}},
                      {},
                      {}};
    const char* floats[] = {"-1.5", "-0", "0", "2.25", "10000000000.1", nullptr, "0.1", "3e-7"};
    const char* texts[] = {"b", "B", "a", nullptr};
    for (int i = 0; i < 600; ++i) {
        auto v = [](const char* s) { return s == nullptr ? Value() : Value(s); };
        h.Rows.push_back({Value(std::to_string((i * 37) % 23 - 11)),
                          i % 7 == 0 ? Value() : Value(std::to_string(i % 5)),
                          v(floats[(i * 5) % 8]),
                          Value(std::to_string((i % 3) * 4000000000000LL - 4000000000000LL)),
                          v(texts[i % 4]), Value(std::to_string(i))});
    }
    R->Load(h);
    h.Name = "HI"; // the same rows with an index on each grouped number
    h.Indexes = {{"I"}, {"N"}, {"F"}, {"L", "N"}};
    R->Load(h);
    const char* cases[] = {
        "SELECT I, COUNT(*), SUM(X), MIN(F), MAX(S), AVG(F) FROM H GROUP BY I",
        "SELECT N, COUNT(N), SUM(F), MAX(X) FROM H GROUP BY N",
        "SELECT F, COUNT(*), SUM(X) FROM H GROUP BY F",
        "SELECT L, N, COUNT(*), SUM(X), MIN(L) FROM H GROUP BY L, N",
        "SELECT N, F, COUNT(*) FROM H GROUP BY N, F",
        "SELECT I, SUM(X) FROM H GROUP BY I HAVING COUNT(*) > 26 AND SUM(X) > 7000",
        "SELECT I * 2 + 1, COUNT(*) + MAX(X) FROM H GROUP BY I ORDER BY 2 DESC",
        "SELECT I, COUNT(*) FROM H WHERE X > 100 GROUP BY I",
        "SELECT I, COUNT(*), SUM(X) FROM H WHERE X < 0 GROUP BY I",
        "SELECT TOP 3 I, COUNT(*) FROM H GROUP BY I",
        "SELECT DISTINCT N FROM H GROUP BY N",
        "SELECT COUNT(*) FROM H GROUP BY N",
        "SELECT a.N, COUNT(*), SUM(b.X) FROM H a JOIN H b ON a.I = b.N GROUP BY a.N",
        // Sorted grouping below, the rows must not change either.
        "SELECT I, X + 0 FROM H GROUP BY I",
        "SELECT I, COUNT(DISTINCT N), GROUP_CONCAT(X) FROM H GROUP BY I",
        "SELECT S, COUNT(*) FROM H GROUP BY S",
    };
    std::vector<std::string> all;
    for (const char* sql : cases) {
        all.push_back(sql);
        all.push_back(std::regex_replace(sql, std::regex(" H "), " HI "));
    }
    for (bool disk : {false, true})
        for (const std::string& sql : all) {
            TQVLAOGroupBy::SetHashGroupingAllowed(false);
            const std::vector<Row> sorted = Rows(sql, disk);
            TQVLAOGroupBy::SetHashGroupingAllowed(true);
            EXPECT_EQ(Rows(sql, disk), sorted) << sql << (disk ? " (disk)" : "");
            // Every group hashed alike: the value comparison alone tells the groups apart.
            const TQVLRowHashFunction old = SetRowHashFilter([](uint64_t) { return 7u; });
            EXPECT_EQ(Rows(sql, disk), sorted) << sql << " (one hash)";
            SetRowHashFilter(old);
        }
    // The column check still applies.
    EXPECT_EQ(OpenCode(u"SELECT I, X FROM H GROUP BY I"), 10342);
}

// Runs a statement's tree as the query component does.
std::unique_ptr<TQVLSQLUnion> RunTree(std::unique_ptr<TQVLSQLUnion> S, TQVLBaseSession* Session) {
    S->RootAO = S->BuildAOTree(Session, nullptr);
    S->RootAO->LockTable(false);
    S->RootAO->Execute(true);
    S->RootAO->UnlockTable();
    return S;
}

std::vector<Row> ResultRows(TQVLDataSet* Result) {
    std::vector<Row> rows;
    TQVLVariant v;
    for (Result->First(); !Result->Eof(); Result->Next()) {
        Row r;
        for (int32_t i = 0; i < Result->FieldCount(); ++i) {
            Result->GetFieldValue(v, i, false, true);
            r.push_back(v.GetIsNull() ? Value() : Value(WideToUtf8(v.GetAsWideString())));
            v.SetNull();
        }
        rows.push_back(r);
    }
    return rows;
}

TEST_F(SQLJoinGroupTest, JoinsProbeAHashTableAndAggregatesReadThemLive) {
    // A join at the root hashes its probed input and copies the pairs.
    auto s = RunTree(Statement(u"SELECT A.X, B.Y FROM A JOIN B ON A.K = B.K"), FParams.Session);
    auto* join = dynamic_cast<TQVLAOJoin*>(s->RootAO.get());
    ASSERT_NE(join, nullptr);
    EXPECT_TRUE(join->HashProbed());
    EXPECT_FALSE(join->Streamed());
    EXPECT_EQ(ResultRows(s->RootAO->GetResultDataset()),
              (std::vector<Row>{{"20", "200"}, {"30", "300"}}));
    // Under an aggregate the join makes no result table: the grouping reads its rows.
    for (const char16_t* sql : {u"SELECT COUNT(*), SUM(B.Y) FROM A JOIN B ON A.K = B.K",
                                u"SELECT B.K, COUNT(*), SUM(A.X) FROM A JOIN B ON A.K = B.K GROUP BY B.K",
                                u"SELECT COUNT(*) FROM A JOIN B ON A.K = B.K"}) {
        auto g = RunTree(Statement(sql), FParams.Session);
        auto* input = dynamic_cast<TQVLAOJoin*>(g->RootAO->Left());
        ASSERT_NE(input, nullptr) << WideToUtf8(sql);
        EXPECT_TRUE(input->Streamed()) << WideToUtf8(sql);
        EXPECT_TRUE(input->HashProbed()) << WideToUtf8(sql);
        EXPECT_FALSE(input->GetResultDataset()->Active()) << WideToUtf8(sql);
    }
    EXPECT_EQ(Rows("SELECT COUNT(*), SUM(B.Y) FROM A JOIN B ON A.K = B.K"),
              (std::vector<Row>{{"2", "500"}}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM A JOIN B ON A.K = B.K WHERE A.X + B.Y > 250"),
              (std::vector<Row>{{"1"}}));
    // Grouped through an index of its input, the join still copies.
    auto sorted = RunTree(Statement(u"SELECT B.K, GROUP_CONCAT(A.X) FROM A JOIN B ON A.K = B.K GROUP BY B.K"),
                          FParams.Session);
    EXPECT_FALSE(static_cast<TQVLAOJoin*>(sorted->RootAO->Left())->Streamed());
    // Keys that meet only through a conversion are probed through the cursor filter.
    difftest::Table t{"TX", {{"S", "VARCHAR(4)"}}, {}, {}};
    for (const char* v : {"2", "3", "7"}) t.Rows.push_back({Value(v)});
    R->Load(t);
    auto mixed = RunTree(Statement(u"SELECT A.X FROM A JOIN TX ON A.K = TX.S"), FParams.Session);
    EXPECT_FALSE(static_cast<TQVLAOJoin*>(mixed->RootAO.get())->HashProbed());
    EXPECT_EQ(difftest::Compare(ResultRows(mixed->RootAO->GetResultDataset()), {{"20"}, {"30"}}, {}), "");
}

TEST_F(SQLJoinGroupTest, HashJoinFallsBackPastItsMemoryAndHashesCollideSafely) {
    difftest::Table w{"W", {{"K", "INTEGER"}, {"S", "VARCHAR(20)"}}, {}, {}};
    for (int i = 0; i < 300; ++i)
        w.Rows.push_back({Value(std::to_string(i % 40)), Value("row " + std::to_string(i))});
    R->Load(w);
    const std::u16string sql = u"SELECT A.X, W.S FROM A LEFT JOIN W ON A.K = W.K";
    auto hashed = RunTree(Statement(sql), FParams.Session);
    ASSERT_TRUE(static_cast<TQVLAOJoin*>(hashed->RootAO.get())->HashProbed());
    const std::vector<Row> expected = ResultRows(hashed->RootAO->GetResultDataset());
    ASSERT_EQ(expected.size(), 24u);
    // A table past the memory allowed is given up while it is read: the cursor filter serves.
    const int64_t old = TQVLAOJoin::SetHashJoinByteLimit(4096);
    auto capped = RunTree(Statement(sql), FParams.Session);
    TQVLAOJoin::SetHashJoinByteLimit(old);
    EXPECT_FALSE(static_cast<TQVLAOJoin*>(capped->RootAO.get())->HashProbed());
    EXPECT_EQ(difftest::Compare(ResultRows(capped->RootAO->GetResultDataset()), expected, {}), "");
    // Every row in one bucket with one hash: the key comparison alone finds the partners.
    const TQVLRowHashFunction filter = SetRowHashFilter([](uint64_t) { return 7u; });
    auto collided = RunTree(Statement(sql), FParams.Session);
    SetRowHashFilter(filter);
    EXPECT_TRUE(static_cast<TQVLAOJoin*>(collided->RootAO.get())->HashProbed());
    EXPECT_EQ(ResultRows(collided->RootAO->GetResultDataset()), expected);
}

TEST_F(SQLJoinGroupTest, CaseInsensitiveHashJoinMatchesAsTheFilterDoes) {
    // Case folds away, accents do not; a text as long as the column, and one longer.
    difftest::Table l{"TL", {{"S", "VARCHAR(6)"}, {"N", "INTEGER"}}, {}, {}};
    difftest::Table r{"TR", {{"S", "VARCHAR(3)"}, {"M", "INTEGER"}}, {}, {}};
    const char* left[] = {"abc", "ABC", "\xc3\xa9t\xc3\xa9", "ETE", "\xc3\x89T\xc3\x89", "abcdef", "Ab"};
    const char* right[] = {"aBc", "\xc3\xa9t\xc3\xa9", "ete", "ab", "abc", "AB"};
    int n = 0;
    for (const char* v : left) l.Rows.push_back({Value(v), Value(std::to_string(++n))});
    for (const char* v : right) r.Rows.push_back({Value(v), Value(std::to_string(++n))});
    R->Load(l);
    R->Load(r);
    Statement(u"SELECT K FROM A"); // the session's parameters, then the case rule
    FParams.CaseInsensitive = true;
    for (const char16_t* sql : {u"SELECT TL.N, TR.M FROM TL JOIN TR ON TL.S = TR.S",
                                u"SELECT TL.N, TR.M FROM TL FULL JOIN TR ON TR.S = TL.S"}) {
        auto hashed = RunTree(Statement(sql), FParams.Session);
        EXPECT_TRUE(static_cast<TQVLAOJoin*>(hashed->RootAO.get())->HashProbed());
        TQVLAOJoin::SetHashJoinAllowed(false);
        auto filtered = RunTree(Statement(sql), FParams.Session);
        TQVLAOJoin::SetHashJoinAllowed(true);
        const std::vector<Row> rows = ResultRows(hashed->RootAO->GetResultDataset());
        EXPECT_EQ(difftest::Compare(rows, ResultRows(filtered->RootAO->GetResultDataset()), {}), "")
            << WideToUtf8(sql);
        EXPECT_GE(rows.size(), 5u) << WideToUtf8(sql); // two match case-sensitively
    }
    FParams.CaseInsensitive = false;
}

TEST_F(SQLJoinGroupTest, AggregateOverAJoinRerunsWithANewParameter) {
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT COUNT(*), SUM(B.Y) FROM A JOIN B ON A.K = B.K WHERE B.Y > :v", disk);
        q->Prepare();
        auto run = [&](int32_t V) {
            q->Close();
            q->Params().ParamByName(u"v")->SetAsInteger(V);
            q->Open();
            return std::make_pair(q->Fields(0)->GetAsInteger(), q->Fields(1)->GetAsInteger());
        };
        EXPECT_EQ(run(200), std::make_pair(1, 300)) << disk;
        EXPECT_EQ(run(0), std::make_pair(2, 500)) << disk;
        EXPECT_EQ(run(300), std::make_pair(0, 0)) << disk;
        EXPECT_EQ(run(250), std::make_pair(1, 300)) << disk;
    }
}

// A kept join parks its inputs' cursors between runs as a single-table tree does, and the next
// run gives what SQLite gives for that run's value and the rows as they are then, whether it
// probes a hash table or the cursor filter, streamed into an aggregate or copied, inner or outer.
// An input copied without parameters (B has no index on the key, so the join asks for one in
// B's copy) keeps its first run's rows: such a tree is built anew instead, and rows added
// between two runs show either way.
TEST_F(SQLJoinGroupTest, KeptJoinParksItsInputsAndRerunsWithEachValue) {
    difftest::Table g{"G", {{"K", "INTEGER"}, {"D", "INTEGER"}}, {}, {}};
    for (int i = 0; i < 200; ++i)
        g.Rows.push_back({Value(std::to_string(i)), i % 7 == 0 ? Value() : Value(std::to_string(i % 5))});
    R->Load(g);
    const std::string sqls[] = {
        "SELECT COUNT(*), SUM(A.X) FROM G INNER JOIN A ON G.D = A.K WHERE G.K < :v",
        "SELECT G.K, A.X FROM G INNER JOIN A ON G.D = A.K WHERE G.K < :v ORDER BY G.K",
        "SELECT G.K, A.X FROM G LEFT OUTER JOIN A ON G.D = A.K WHERE G.K < :v",
        "SELECT A.X, G.K FROM A FULL OUTER JOIN G ON A.K = G.D WHERE G.K IS NULL OR G.K < :v",
        "SELECT COUNT(*), SUM(B.Y) FROM G INNER JOIN B ON G.D = B.K WHERE G.K >= :v",
    };
    int added = 0;
    for (const bool hash : {true, false}) {
        TQVLAOJoin::SetHashJoinAllowed(hash);
        for (const bool disk : {false, true})
            for (const std::string& sql : sqls) {
                SCOPED_TRACE(sql + (disk ? " disk" : " memory") + (hash ? " hash" : " filter"));
                auto q = Query(Utf8ToWide(sql), disk);
                q->Prepare();
                for (const int v : {50, 120, 0, 200, 7}) {
                    if (v == 0) {
                        // Between two runs: a row for each side of every join.
                        ++added;
                        R->Exec("INSERT INTO A VALUES (" + std::to_string(added % 4) + ", " +
                                std::to_string(1000 + added) + ")");
                        R->Exec("INSERT INTO B VALUES (" + std::to_string(added % 4) + ", " +
                                std::to_string(2000 + added) + ")");
                    }
                    q->Params().ParamByName(u"v")->SetAsInteger(v);
                    q->Open();
                    std::vector<Row> ours;
                    for (q->First(); !q->Eof(); q->Next()) {
                        Row row;
                        for (int32_t i = 0; i < q->FieldCount(); ++i)
                            row.push_back(q->Fields(i)->IsNull() ? Value()
                                                                 : Value(q->Fields(i)->GetAsString()));
                        ours.push_back(row);
                    }
                    q->Close();
                    std::string lite = sql;
                    lite.replace(lite.find(":v"), 2, std::to_string(v));
                    EXPECT_EQ(difftest::Compare(ours, R->Lite(lite), {}), "") << v;
                }
                q->UnPrepare();
            }
    }
    TQVLAOJoin::SetHashJoinAllowed(true);
}

// Whole-number keys of two widths meet by value through the hash table, NULL keys meet nothing,
// and an aggregate over a column of the hashed input reads each row's copy (NULLs skipped),
// whichever input is hashed and with the preserved rows of an outer join NULL-extended.
TEST_F(SQLJoinGroupTest, HashedWholeNumberKeysAndAggregatesMatchSQLite) {
    difftest::Table p{"P", {{"K", "SMALLINT"}, {"V", "SMALLINT"}}, {}, {}};
    for (const auto& [k, v] : std::vector<std::pair<Value, Value>>{
             {Value("-3"), Value("1")}, {Value("0"), Value()}, {Value(), Value("5")},
             {Value("7"), Value("2")}, {Value("7"), Value()}, {Value("300"), Value("4")}})
        p.Rows.push_back({k, v});
    R->Load(p);
    difftest::Table q{"Q", {{"K", "INTEGER"}, {"W", "INTEGER"}}, {}, {}};
    for (const auto& [k, w] : std::vector<std::pair<Value, Value>>{
             {Value("-3"), Value("10")}, {Value("7"), Value("20")}, {Value("70000"), Value("30")},
             {Value(), Value("40")}, {Value("300"), Value()}, {Value("0"), Value("50")},
             {Value("7"), Value("60")}, {Value("-65533"), Value("70")}})
        q.Rows.push_back({k, w});
    R->Load(q);
    for (const bool disk : {false, true})
        for (const char* sql : {
                 "SELECT COUNT(*), SUM(P.V), SUM(Q.W), COUNT(Q.W) FROM P JOIN Q ON P.K = Q.K",
                 "SELECT COUNT(*), SUM(P.V), SUM(Q.W), COUNT(P.V) FROM Q JOIN P ON Q.K = P.K",
                 "SELECT COUNT(*), SUM(P.V), SUM(Q.W), COUNT(Q.W) FROM P LEFT JOIN Q ON P.K = Q.K",
                 "SELECT COUNT(*), SUM(P.V), SUM(Q.W), COUNT(P.V) FROM Q LEFT JOIN P ON Q.K = P.K",
                 "SELECT P.K, P.V, Q.W FROM P JOIN Q ON P.K = Q.K AND P.V + 9 < Q.W ORDER BY 1, 2, 3",
             })
            EXPECT_EQ(difftest::Compare(Rows(sql, disk), R->Lite(sql), {}), "") << sql << disk;
}

TEST_F(SQLJoinGroupTest, AnyConditionKeepsTheInputsForAnotherRun) {
    auto run = [&](const char16_t* Sql) {
        auto s = Statement(Sql);
        s->RootAO = s->BuildAOTree(FParams.Session, nullptr);
        s->RootAO->LockTable(false);
        s->RootAO->Execute(true);
        s->RootAO->UnlockTable();
        return std::make_pair(s->RootAO->FParametrized, s->RootAO->Left() != nullptr);
    };
    EXPECT_EQ(run(u"SELECT * FROM A JOIN B ON A.K = B.K WHERE A.X > 10"), std::make_pair(true, true));
    EXPECT_EQ(run(u"SELECT * FROM A, B"), std::make_pair(false, false));
}

TEST_F(SQLJoinGroupTest, JoinWithAParameterBelowItRerunsWithTheNewValue) {
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT A.X, B.Y FROM A JOIN B ON A.K = B.K WHERE B.Y > :v", disk);
        q->Prepare();
        q->Params().ParamByName(u"v")->SetAsInteger(200);
        q->Open();
        EXPECT_EQ(q->RecordCount(), 1);
        q->Close();
        q->Params().ParamByName(u"v")->SetAsInteger(0);
        q->Open();
        EXPECT_EQ(q->RecordCount(), 2);
    }
}

TEST_F(SQLJoinGroupTest, HashGroupingRerunsWithANewParameter) {
    for (bool disk : {false, true})
        for (const char16_t* sql : {u"SELECT K, COUNT(*), SUM(Y) FROM B WHERE Y > :v GROUP BY K",
                                    u"SELECT K, COUNT(*), SUM(Y) FROM B GROUP BY K HAVING SUM(Y) > :v"}) {
            auto q = Query(sql, disk);
            q->Prepare();
            auto run = [&](int32_t V) {
                q->Close();
                q->Params().ParamByName(u"v")->SetAsInteger(V);
                q->Open();
                std::vector<int64_t> sums;
                for (q->First(); !q->Eof(); q->Next()) sums.push_back(q->Fields(2)->GetAsInteger());
                return sums;
            };
            EXPECT_EQ(run(300), (std::vector<int64_t>{400, 500})) << WideToUtf8(sql);
            EXPECT_EQ(run(0), (std::vector<int64_t>{200, 300, 400, 500})) << WideToUtf8(sql);
            EXPECT_EQ(run(450), (std::vector<int64_t>{500})) << WideToUtf8(sql);
        }
}

TEST_F(SQLJoinGroupTest, FromListOfManyTablesRaisesTheNestingCode) {
    std::u16string sql = u"SELECT * FROM A";
    for (int i = 0; i < 10000; ++i) sql += u", A a" + Utf8ToWide(std::to_string(i));
    EXPECT_EQ(OpenCode(sql), 50620);
    std::u16string joins = u"SELECT * FROM A";
    for (int i = 0; i < 10000; ++i) joins += u" JOIN A a" + Utf8ToWide(std::to_string(i)) + u" USING (K)";
    EXPECT_EQ(OpenCode(joins), 50620);
}

TEST_F(SQLJoinGroupTest, OuterReferenceReadsAnExpressionColumnOfTheOuterRow) {
    // The outer column is computed: each run, made while the outer operator stands on a row as
    // its copy loop does, sees the expression's value on that row.
    auto sub = Statement(u"SELECT Y FROM B WHERE B.K = X1", true);
    ASSERT_TRUE(sub->PrepareSubQuery(false));
    ASSERT_EQ(sub->RootAO->ExternalFieldNodes().size(), 1u);
    auto outer = Statement(u"SELECT K + 1 AS X1, K FROM A");
    outer->RootAO = outer->BuildAOTree(FParams.Session, nullptr);
    TQVLAO* o = outer->RootAO.get();
    o->AssignExternalFieldNodes(sub->RootAO.get());
    o->LockTable(false);
    std::vector<std::pair<int64_t, int64_t>> seen; // outer K, the sub-query's Y (-1: none)
    TQVLVariant k;
    for (o->InternalFirst(); !o->InternalEof(); o->InternalNext()) {
        sub->ExecuteSubQuery();
        o->GetFieldValue(k, o->ResultFieldsOrder()[1], false, true);
        TQVLDataSet* result = sub->GetResultDataset();
        result->First();
        seen.emplace_back(k.GetAsInt64(),
                          result->Eof() ? -1 : result->FieldByName(u"Y")->GetAsInteger());
        k.SetNull();
    }
    o->UnlockTable();
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{1, 200}, {2, 300}, {3, 400}}));
}

TEST_F(SQLJoinGroupTest, CorrelatedSubQueryRunsThroughTheEntryPoints) {
    difftest::Table o{"O", {{"K", "INTEGER"}}, {}, {}};
    for (int i = 0; i < 10000; ++i) o.Rows.push_back({Value(std::to_string(i % 7))});
    R->Load(o);
    auto sub = Statement(u"SELECT Y FROM B WHERE B.K = O.K", true);
    ASSERT_TRUE(sub->PrepareSubQuery(false));
    EXPECT_EQ(sub->RootAO->ExternalFieldNodes().size(), 1u);
    // An outer operator without the column refuses the binding.
    TQVLAOTable wrong(FParams.Session, nullptr, R->MemoryName(), "", u"A", u"", u"", nullptr, true,
                      false, false, false);
    try {
        wrong.AssignExternalFieldNodes(sub->RootAO.get());
        ADD_FAILURE() << "bound to a table without the column";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 12432);
    }
    // Bound to a live outer table operator: each positioning hands the row over.
    {
        TQVLAOTable live(FParams.Session, nullptr, R->MemoryName(), "", u"O", u"", u"", nullptr,
                         true, true, false, false);
        live.AssignExternalFieldNodes(sub->RootAO.get());
        live.LockTable(false);
        live.Execute(true);
        ASSERT_TRUE(live.IsLive());
        int32_t rows = 0;
        for (live.First(); !live.GetEof() && rows < 14; live.Next(), ++rows) {
            sub->ExecuteSubQuery();
            const int64_t k = rows % 7;
            EXPECT_EQ(sub->GetResultDataset()->RecordCount(), k >= 2 && k <= 5 ? 1 : 0) << rows;
        }
        live.UnlockTable();
        for (const auto& n : sub->RootAO->ExternalFieldNodes()) n->SetDoNotReassign(false);
    }
    TQVLTable outer(nullptr);
    outer.SetInMemory(true);
    outer.SetDatabaseName(R->MemoryName());
    outer.SetTableName(u"O");
    outer.Open();
    sub->RootAO->SetExternalFieldNodesCursor(outer.Handle());
    TQVLMemoryManager& memory = SharedMemoryManager();
    auto live = [&] {
        return memory.AllocMemCallCount() + memory.GetMemCallCount() - memory.FreeMemCallCount();
    };
    int64_t afterWarmUp = 0;
    int32_t n = 0;
    for (outer.First(); !outer.Eof(); outer.Next(), ++n) {
        sub->RootAO->SetExternalFieldNodesCursorBuffer(outer.ActiveBuffer());
        sub->ExecuteSubQuery();
        const int64_t k = n % 7;
        const int64_t expected = k >= 2 && k <= 5 ? 1 : 0;
        ASSERT_EQ(sub->GetResultDataset()->RecordCount(), expected) << "outer row " << n;
        if (n == 100) afterWarmUp = live();
    }
    EXPECT_EQ(n, 10000);
    EXPECT_LE(live() - afterWarmUp, 64) << "blocks kept per run";
}

// Two sessions, each on its own thread with its own database object over one file, group by
// hash at the same time: each gets its own groups.
using SQLJoinGroupConcurrency = SQLJoinGroupTest;

TEST_F(SQLJoinGroupConcurrency, TwoSessionsGroupByHashAtOnce) {
    difftest::Table w{"W", {{"G", "INTEGER"}, {"V", "INTEGER"}}, {}, {}};
    for (int i = 0; i < 2000; ++i)
        w.Rows.push_back({Value(std::to_string((i * 7) % 50)), Value(std::to_string(i))});
    R->Load(w);
    const std::string sql = "SELECT G, COUNT(*), SUM(V) FROM W GROUP BY G HAVING SUM(V) > 1000";
    const std::vector<Row> expected = Rows(sql, true);
    ASSERT_EQ(expected.size(), 50u);
    std::atomic<int> mismatches{0};
    auto session = [&](int No) {
        TQVLSession own(nullptr);
        own.SetSessionName("JGC" + std::to_string(No));
        TQVLDatabase db(nullptr);
        db.SetSessionName(own.GetSessionName());
        const std::string disk = R->DiskName();
        db.SetDatabaseName(disk + "_" + std::to_string(No));
        db.SetDatabaseFileNameAnsi(
            (Dir.Path() / (disk.substr(0, disk.size() - 5) + ".qvl")).string());
        db.Open();
        for (int run = 0; run < 10; ++run) {
            TQVLQuery q(nullptr);
            q.SetSessionName(own.GetSessionName());
            q.SetDatabaseName(db.GetDatabaseName());
            q.SetSQL(Utf8ToWide(sql));
            q.Open();
            std::vector<Row> rows;
            for (q.First(); !q.Eof(); q.Next())
                rows.push_back({Value(std::to_string(q.Fields(0)->GetAsInteger())),
                                Value(std::to_string(q.Fields(1)->GetAsInteger())),
                                Value(std::to_string(q.Fields(2)->GetAsLargeInt()))});
            q.Close();
            if (rows != expected) ++mismatches;
        }
        db.Close();
    };
    std::thread a(session, 1), b(session, 2);
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace qvl
