// SELECT and GET through the query component: the grammar's errors, the live-or-copy decision,
// FROM sub-queries, the TABLES listing, parameters and re-runs, INTO tables, table locks and
// the nesting limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/components/session.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "sql/operators/fields.h"
#include "sql/operators/table_operator.h"
#include "sql/sql_startup.h"
#include "sql/statements/nesting_guard.h"
#include "sql/statements/query_expression.h"
#include "sql/statements/sql_select.h"
#include "sql/statements/token_writer.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"
#include "tests/support/code_of.h"
#include "tests/support/counting_cursor.h"

namespace qvl {
namespace {

using testkit::CodeOf;

class SQLSelectTest : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("SEL");
        using difftest::Value;
        difftest::Table t{"T", {{"K", "INTEGER"}, {"V", "VARCHAR(20)"}}, {{"K"}}, {}};
        for (int k = 1; k <= 6; ++k)
            t.Rows.push_back({Value(std::to_string(k)), Value("v" + std::to_string(k % 3))});
        R->Load(t);
        difftest::Table u{"U", {{"A", "INTEGER"}}, {}, {{Value("7")}}};
        R->Load(u);
    }

    std::vector<difftest::Row> Rows(const std::string& Sql, bool Disk = false) {
        return R->Ours(Sql, Disk);
    }
    static difftest::Row Ints(std::initializer_list<int> L) {
        difftest::Row r;
        for (int v : L) r.push_back(std::to_string(v));
        return r;
    }
};

TEST_F(SQLSelectTest, GrammarErrorsRaiseTheirCodesAtTheirTokens) {
    const struct {
        const char16_t* Sql;
        int32_t Code;
        const char* Where; // part of the message, or empty
    } cases[] = {
        {u"SELECT TOP x * FROM T", 30158, "'x' found at line 1, column 12"},
        {u"SELECT TOP 3000000000 * FROM T", 30158, ""},
        {u"SELECT TOP 10, FROM T", 30159, "'FROM'"},
        {u"SELECT TOP 1, 3000000000 * FROM T", 30159, ""},
        {u"SELECT K AS FROM T", 30184, "'T' found"},
        {u"SELECT K AS", 30161, ""},
        {u"SELECT *, K FROM T", 30184, "Token 'FROM' expected, but ','"},
        {u"SELECT K FROM T WHERE K = 1 INTO U2", 11337, "line 1, column 29"},
        {u"SELECT K FROM T GROUP BY K + 1", 10409, ""},
        {u"SELECT K FROM T GROUP K", 30185, "Token 'BY'"},
        {u"SELECT * FROM T ORDER K", 30188, ""},
        {u"SELECT * FROM T ORDER BY INDEX 1", 11244, ""},
        {u"SELECT * FROM T ORDER BY T., K", 30186, ""},
        {u"SELECT * FROM T ORDER BY K, 1.5", 30189, ""},
        {u"SELECT * FROM", 30161, ""},
        {u"SELECT * FROM ,", 30180, ""},
        {u"SELECT * FROM T, ,", 30181, ""},
        {u"SELECT K, FROM T", 12525, ""},
        {u"SELECT K AS 1 FROM T", 30162, ""},
        {u"SELECT K INTO 1 FROM T", 30165, ""},
        {u"GET FIELDS", 11978, "Token 'TABLES' expected, but 'FIELDS'"},
        {u"GET TABLES 0", 50682, ""},
        {u"GET TABLES 9", 50682, ""},
        {u"GET TABLES 99999999999999", 50682, ""},
        // The command ends after its last clause.
        {u"SELECT * FROM T WHER K = 1", 50621, "'K'"},
        {u"SELECT * FROM T ORDER BY K + 1", 50621, "'+'"},
        {u"SELECT * FROM T x y", 50621, "'y'"},
        // OUTER needs its kind; a kind needs JOIN.
        {u"SELECT * FROM T OUTER JOIN U", 30175, "'LEFT or RIGHT or FULL' expected"},
        {u"SELECT * FROM T LEFT U", 30171, "'U'"},
        {u"SELECT * FROM T LEFT OUTER U", 30174, ""},
        {u"SELECT * FROM T LEFT OUTER LEFT", 30175, "'JOIN' expected"},
        {u"SELECT * FROM T JOIN U USING K", 30167, ""},
        {u"SELECT * FROM T AS 1", 30177, ""},
        {u"SELECT * FROM (SELECT K FROM T) AS 1", 11659, ""},
        {u"SELECT K FROM T HAVING K > 1", 50680, "line 1, column 17"},
        // Names and columns.
        {u"SELECT X.* FROM T", 10305, "Cannot find field *"},
        {u"SELECT Z FROM T", 10305, "Cannot find field Z"},
        {u"SELECT K, V FROM T ORDER BY 3", 11666, "FieldNo = 2, number of fields = 2"},
        {u"SELECT K FROM T ORDER BY Z", 30195, ""},
        {u"SELECT * FROM T ORDER BY INDEX NOPE", 11667, ""},
        // A FROM sub-query over a missing memory table fails as the table itself does, and
        // makes no table of that name (the next case would then find it).
        {u"SELECT * FROM (SELECT K FROM NOPE) x", 11505, ""},
        {u"SELECT * FROM NOPE", 11505, ""},
        {u"SELECT *, K + 1 FROM T", 30184, ""},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(OpenCode(c.Sql, &message), c.Code) << WideToUtf8(c.Sql) << ": " << message;
        if (*c.Where) {
            EXPECT_NE(message.find(c.Where), std::string::npos) << message;
        }
    }
}

TEST_F(SQLSelectTest, SelectListNamesAndColumns) {
    // Same column twice, alias letters kept, a star of the table beside an expression, two
    // unnamed expressions under different names.
    auto q = Query(u"SELECT K, k, V AS vAlue, T.*, K + 1, K * 2 FROM T WHERE K = 2");
    q->Open();
    ASSERT_EQ(q->FieldCount(), 7);
    EXPECT_EQ(q->Fields(1)->GetAsInteger(), 2);
    EXPECT_EQ(q->Fields(0)->GetAsInteger(), 2);
    EXPECT_EQ(q->FieldDefs().Items(2)->Name, u"vAlue");
    EXPECT_EQ(q->Fields(5)->GetAsInteger(), 3);
    EXPECT_EQ(q->Fields(6)->GetAsInteger(), 4);
    EXPECT_NE(q->FieldDefs().Items(5)->Name, q->FieldDefs().Items(6)->Name);
    EXPECT_EQ(Rows("SELECT T.*, K + 10 FROM T WHERE K = 1"),
              (std::vector<difftest::Row>{{"1", "v1", "11"}}));
    // A name after the table is its alias, in the select list and the condition.
    EXPECT_EQ(Rows("SELECT x.K FROM T x WHERE x.K = 1"), (std::vector<difftest::Row>{{"1"}}));
}

TEST_F(SQLSelectTest, LiveOnlyWhenAskedAndNothingForcesACopy) {
    const struct {
        const char16_t* Sql;
        bool Live;
        bool ReadOnly;
    } cases[] = {
        {u"SELECT * FROM T", true, false},
        {u"SELECT * FROM T", false, true},
        {u"SELECT K FROM T WHERE K > 2", true, false},
        {u"SELECT * FROM T ORDER BY K", true, false}, // the index on K gives the order
        {u"SELECT * FROM T ORDER BY V", true, true},  // a copy with a temporary index
        {u"SELECT TOP 2 * FROM T", true, true},
        {u"SELECT DISTINCT V FROM T", true, true},
        {u"SELECT K + 1 FROM T", true, true},
    };
    for (const auto& c : cases) {
        auto q = Query(c.Sql, false, c.Live);
        q->Open();
        EXPECT_EQ(q->GetReadOnly(), c.ReadOnly) << WideToUtf8(c.Sql) << " live " << c.Live;
    }
    // A live result is the table: a change made through it reaches the table.
    {
        auto q = Query(u"SELECT * FROM T WHERE K = 3", false, true);
        q->Open();
        ASSERT_FALSE(q->GetReadOnly());
        q->Edit();
        q->FieldByName(u"V")->SetAsWideString(u"changed");
        q->Post();
    }
    EXPECT_EQ(Rows("SELECT V FROM T WHERE K = 3"), (std::vector<difftest::Row>{{"changed"}}));
    // ORDER BY on the live index gives the index order.
    auto q = Query(u"SELECT K FROM T ORDER BY K", false, true);
    q->Open();
    int last = 0;
    for (q->First(); !q->Eof(); q->Next()) {
        EXPECT_GT(q->Fields(0)->GetAsInteger(), last);
        last = q->Fields(0)->GetAsInteger();
    }
    EXPECT_EQ(last, 6);
}

TEST_F(SQLSelectTest, FromSubQueryTextReadsBackAsTheSameQuery) {
    difftest::Table odd{"odd name]", {{"A B", "INTEGER"}, {"S", "VARCHAR(20)"}}, {}, {}};
    odd.Rows.push_back({std::string("1"), std::string("it's \"q\"")});
    odd.Rows.push_back({std::string("2"), std::string("x`y")});
    R->Load(odd);
    const char16_t* inner[] = {
        u"SELECT S FROM [odd name]]] WHERE S = 'it''s \"q\"'",
        u"SELECT [A B], S FROM [odd name]]] WHERE S LIKE 'x`%' /* comment */",
        u"SELECT [FROM] FROM (SELECT [A B] AS [FROM] FROM [odd name]]]) X",
        u"SELECT K FROM T WHERE K > :`low`",
        u"SELECT K FROM T WHERE V = \"v1\" -- tail\n",
    };
    for (const char16_t* q : inner) {
        // Written back token by token, the text lexes to the same tokens.
        TQVLLexer a(q, nullptr), b(u"", nullptr);
        ASSERT_TRUE(a.GetNextCommand());
        const std::u16string written = WriteTokens(a, 0, a.GetNumTokens());
        TQVLLexer c(written, nullptr);
        ASSERT_TRUE(c.GetNextCommand()) << WideToUtf8(written);
        ASSERT_EQ(c.GetNumTokens(), a.GetNumTokens()) << WideToUtf8(written);
        for (int32_t i = 0; i < a.GetNumTokens(); ++i) {
            TToken x, y;
            a.SetCurrentTokenNo(i, x);
            c.SetCurrentTokenNo(i, y);
            EXPECT_EQ(x.TokenType, y.TokenType) << WideToUtf8(written);
            EXPECT_EQ(x.Text, y.Text) << WideToUtf8(written);
        }
        if (std::u16string(q).find(u':') != std::u16string::npos) continue;
        // SELECT * FROM (q) s gives q's rows.
        const std::string text = WideToUtf8(q);
        EXPECT_EQ(difftest::Compare(Rows("SELECT * FROM (" + text + "\n) s"), Rows(text), {}), "")
            << text;
    }
    // The sub-query's parameters come from the statement.
    auto q = Query(u"SELECT * FROM (SELECT K FROM T WHERE K > :low) s");
    q->Params().ParamByName(u"low")->SetAsInteger(4);
    q->Open();
    EXPECT_EQ(q->RecordCount(), 2);
    // A failing sub-query: 10303 with its text and the inner message.
    std::string message;
    EXPECT_EQ(OpenCode(u"SELECT * FROM (SELECT Z FROM T) s", &message), 10303);
    EXPECT_NE(message.find("SELECT Z FROM T"), std::string::npos) << message;
    EXPECT_NE(message.find("Cannot find field Z"), std::string::npos) << message;
    // A missing disk table: 10303 around the open error.
    auto disk = Query(u"SELECT * FROM NOPE", true);
    EXPECT_EQ(CodeOf([&] { disk->Open(); }), 10303);
}

TEST_F(SQLSelectTest, GetTablesListsEightColumnsInTheAskedOrder) {
    auto q = Query(u"GET TABLES");
    q->Open();
    const char16_t* names[] = {u"Table Name", u"Creation Date", u"Last Modification Date",
                               u"Last Operation", u"Status", u"State", u"MetaData State",
                               u"Comment"};
    ASSERT_EQ(q->FieldCount(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(q->FieldDefs().Items(i)->Name, names[i]);
    EXPECT_EQ(q->FieldDefs().Items(4)->Size, 4);
    EXPECT_EQ(q->FieldDefs().Items(5)->Size, 8);
    EXPECT_EQ(q->FieldDefs().Items(6)->Size, 2);
    std::vector<std::u16string> order;
    for (q->First(); !q->Eof(); q->Next()) {
        order.push_back(q->Fields(0)->GetAsWideString());
        const std::u16string state = q->Fields(5)->GetAsWideString();
        EXPECT_EQ(state.size(), 8u);
        EXPECT_EQ(state.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);
    }
    EXPECT_EQ(order, (std::vector<std::u16string>{u"T", u"U"}));
    EXPECT_EQ(Rows("SELECT * FROM TABLES ORDER BY 1 DESC")[0][0], "U");
    EXPECT_EQ(Rows("SELECT * FROM TABLES ORDER BY [Table Name] DESC")[0][0], "U");
    EXPECT_EQ(Rows("GET TABLES 1").size(), 2u);
    EXPECT_EQ(Rows("GET TABLES x")[0][0], "T"); // a word after TABLES: by the first column
    EXPECT_EQ(Rows("GET TABLES 4").size(), 2u);
}

TEST_F(SQLSelectTest, KeyEqualityProbesTheIndexAlsoOnARerun) {
    difftest::Table big{"B", {{"ID", "INTEGER"}, {"N", "INTEGER"}}, {{"ID"}}, {}};
    for (int i = 0; i < 500; ++i) big.Rows.push_back({std::to_string(i), std::to_string(i % 7)});
    R->Load(big);
    testkit::CountedSourceCursors counted;
    auto& counters = counted.Counters;
    for (bool disk : {false, true}) {
        counted.Clear();
        auto q = Query(u"SELECT N FROM B WHERE ID = :id", disk);
        q->Prepare();
        q->Params().ParamByName(u"id")->SetAsInteger(123);
        q->Open();
        ASSERT_EQ(q->RecordCount(), 1);
        EXPECT_EQ(q->Fields(0)->GetAsInteger(), 123 % 7);
        ASSERT_FALSE(counters.empty());
        EXPECT_LE(counted.LastReads(), 3) << "disk " << disk;
        q->Close();
        q->Params().ParamByName(u"id")->SetAsInteger(401);
        // A statement that frees its tree between runs builds a new source cursor; a kept one
        // goes on with the same.
        if (*counted.FreedReads.back() >= 0)
            counted.Clear();
        else
            counters.back()->ResetCounts();
        q->Open();
        ASSERT_EQ(q->RecordCount(), 1);
        EXPECT_EQ(q->Fields(0)->GetAsInteger(), 401 % 7);
        ASSERT_FALSE(counters.empty());
        EXPECT_LE(counted.LastReads(), 3) << "disk " << disk;
    }
}

TEST_F(SQLSelectTest, ReExecAfterUpdateParamsGivesTheNewRows) {
    TQVLSQLDatabaseParams p;
    {
        auto q = Query(u"SELECT K FROM T");
        q->Open();
        q->GetBaseSession()->SetDatabaseParams(p);
    }
    TQVLSQLParams params;
    TQVLSQLParam* k = params.AddCreated();
    k->SetName(u"k");
    k->SetAsInteger(2);
    TQVLLexer lexer(u"SELECT K, V FROM T WHERE K = :k", &params);
    ASSERT_TRUE(lexer.GetNextCommand());
    auto statement = TQVLSQLCommand::Build(std::make_unique<TQVLSQLUnion>(&lexer, p, nullptr));
    bool readOnly = false;
    statement->ExecSQL(true, false, readOnly);
    TQVLCursor* first = statement->GetResultCursor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetRecordCount(), 1);
    TQVLDataSet* ds = statement->GetResultDataset();
    params.GetValue(0)->SetAsInteger(5);
    statement->UpdateParams(&params);
    statement->ReExecSQL(false, readOnly);
    EXPECT_EQ(statement->GetResultDataset(), ds); // the same result object
    ds->First();
    TQVLVariant v;
    ds->GetFieldValue(v, 0, false, true);
    EXPECT_EQ(v.GetAsInteger(), 5);
}

// A prepared SELECT opened again with new parameter values: every run's rows are its own,
// whether the run refills the result table of the run before (a plain copy nobody reads any
// more) or makes a new one (an ordered result); a run that fails raises what a first run
// raises, and the next run is whole again.
TEST_F(SQLSelectTest, ReRunsWithNewParametersGiveEachRunsRows) {
    const struct {
        const char16_t* Sql;
        bool Sorted; // the rows compared in their order; otherwise as a set
        bool Refills; // the result cursor of the first run serves the later runs
        std::vector<std::pair<int, std::vector<std::string>>> Runs; // value of :p, rows
    } cases[] = {
        {u"SELECT K, V FROM T WHERE K = :p", false, true,
         {{2, {"2|v2"}}, {5, {"5|v2"}}, {9, {}}, {3, {"3|v0"}}, {3, {"3|v0"}}}},
        {u"SELECT K FROM T WHERE K >= :p", false, true,
         {{5, {"5", "6"}}, {2, {"2", "3", "4", "5", "6"}}, {7, {}}, {6, {"6"}}}},
        {u"SELECT DISTINCT V FROM T WHERE K <= :p", false, true,
         {{6, {"v0", "v1", "v2"}}, {2, {"v1", "v2"}}, {4, {"v0", "v1", "v2"}}}},
        {u"SELECT TOP 2 K FROM T WHERE K > :p", false, true,
         {{0, {"1", "2"}}, {4, {"5", "6"}}, {5, {"6"}}}},
        {u"SELECT K * :p AS X, V FROM T WHERE K < 3", false, true,
         {{2, {"2|v1", "4|v2"}}, {-1, {"-1|v1", "-2|v2"}}}},
        {u"SELECT V, COUNT(*) FROM T WHERE K <= :p GROUP BY V", false, true,
         {{6, {"v0|2", "v1|2", "v2|2"}}, {1, {"v1|1"}}, {4, {"v0|1", "v1|2", "v2|1"}}}},
        // A set operation's inputs cannot leave their tables between runs: its tree is built
        // anew at every run, with a new result.
        {u"SELECT K FROM T WHERE K = :p UNION SELECT A FROM U", false, false,
         {{1, {"1", "7"}}, {7, {"7"}}, {4, {"4", "7"}}}},
        {u"SELECT K FROM T WHERE K > :p ORDER BY K DESC", true, false,
         {{3, {"6", "5", "4"}}, {4, {"6", "5"}}, {0, {"6", "5", "4", "3", "2", "1"}}}},
        {u"SELECT TOP 2 K FROM T WHERE K > :p ORDER BY V, K", true, false,
         {{0, {"3", "6"}}, {3, {"6", "4"}}}},
    };
    for (bool disk : {false, true})
        for (const auto& c : cases) {
            const std::string what = WideToUtf8(c.Sql) + (disk ? " (disk)" : " (memory)");
            auto q = Query(c.Sql, disk);
            q->Prepare();
            TQVLCursor* first = nullptr;
            for (const auto& [value, expected] : c.Runs) {
                q->Params().ParamByName(u"p")->SetAsInteger(value);
                q->Open();
                if (first == nullptr) first = q->Handle();
                if (c.Refills) {
                    EXPECT_EQ(q->Handle(), first) << what;
                }
                std::vector<std::string> rows;
                for (q->First(); !q->Eof(); q->Next()) {
                    std::string row;
                    for (int32_t i = 0; i < q->FieldCount(); ++i)
                        row += (i > 0 ? "|" : "") + WideToUtf8(q->Fields(i)->GetAsWideString());
                    rows.push_back(row);
                }
                q->Close();
                std::vector<std::string> want = expected;
                if (!c.Sorted) {
                    std::sort(rows.begin(), rows.end());
                    std::sort(want.begin(), want.end());
                }
                EXPECT_EQ(rows, want) << what << " :p = " << value;
            }
        }
}

// A sorted result of many index pages, run again with other parameters (the result's index is
// emptied and filled anew each time, one publish per row), comes in SQLite's order every run:
// text with ties broken by the key, NULLs, both directions.
TEST_F(SQLSelectTest, AManyPageSortedResultRunAgainKeepsSQLitesOrder) {
    using difftest::Value;
    difftest::Table b{"B", {{"K", "INTEGER"}, {"S", "VARCHAR(20)"}}, {{"K"}}, {}};
    for (int k = 0; k < 4000; ++k) {
        const std::string text = "row " + std::to_string((k * 7919) % 1500);
        b.Rows.push_back({Value(std::to_string(k)), k % 97 == 0 ? Value() : Value(text)});
    }
    R->Load(b);
    for (const char* order : {"S, K", "S DESC, K DESC"}) {
        const std::string sql = std::string("SELECT K, S FROM B WHERE K < :p ORDER BY ") + order;
        for (bool disk : {false, true}) {
            auto q = Query(Utf8ToWide(sql), disk);
            q->Prepare();
            for (int p : {4000, 1200, 3999, 0, 4000}) {
                q->Params().ParamByName(u"p")->SetAsInteger(p);
                q->Open();
                std::vector<difftest::Row> rows;
                for (q->First(); !q->Eof(); q->Next())
                    rows.push_back({Value(WideToUtf8(q->Fields(0)->GetAsWideString())),
                                    q->Fields(1)->IsNull()
                                        ? Value()
                                        : Value(WideToUtf8(q->Fields(1)->GetAsWideString()))});
                q->Close();
                std::string lite = sql;
                lite.replace(lite.find(":p"), 2, std::to_string(p));
                EXPECT_TRUE(rows == R->Lite(lite))
                    << sql << (disk ? " (disk)" : "") << " :p = " << p;
            }
        }
    }
}

// The values of a run again go into the parameter slots of the run before: a value of another
// kind, NULL and back, a longer and a shorter text, and a value equal to the last one all give
// the rows of their own run.
TEST_F(SQLSelectTest, ReRunsRebindValuesOfAnyKindAndLength) {
    using TSet = std::function<void(TParam*)>;
    const auto text = [](const char16_t* S) { return TSet([S](TParam* P) { P->SetAsWideString(S); }); };
    const auto number = [](int V) { return TSet([V](TParam* P) { P->SetAsInteger(V); }); };
    const auto large = [](int64_t V) { return TSet([V](TParam* P) { P->SetAsLargeInt(V); }); };
    const auto real = [](double V) { return TSet([V](TParam* P) { P->SetAsFloat(V); }); };
    const TSet null = [](TParam* P) { P->Clear(); };
    const struct {
        TSet V, K;
        std::vector<std::string> Rows;
    } runs[] = {
        {text(u"v2"), number(1), {"2", "5"}},
        {text(u"v2"), number(3), {"5"}},
        {null, number(3), {}},
        {text(u"v1"), number(3), {"4"}},
        {text(u"v10"), number(0), {}},
        {text(u"v"), number(0), {}},
        {text(u"v0"), text(u"4"), {"6"}},
        {text(u"v0"), text(u"4"), {"6"}},
        {text(u"v0"), null, {}},
        {text(u"v1"), number(0), {"1", "4"}},
        {text(u"v2"), large(2), {"2", "5"}},
        {text(u"v2"), large(3), {"5"}},
        {text(u"v2"), real(4.5), {"5"}},
        {text(u"v2"), real(1.5), {"2", "5"}},
        {text(u"v2"), number(2), {"2", "5"}},
        {text(u"v2"), number(3), {"5"}},
        {text(u"v2"), large(3), {"5"}},
    };
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT K FROM T WHERE V = :v AND K >= :k ORDER BY K", disk);
        q->Prepare();
        int n = 0;
        for (const auto& r : runs) {
            r.V(q->Params().ParamByName(u"v"));
            r.K(q->Params().ParamByName(u"k"));
            q->Open();
            std::vector<std::string> rows;
            for (q->First(); !q->Eof(); q->Next()) rows.push_back(WideToUtf8(q->Fields(0)->GetAsWideString()));
            q->Close();
            EXPECT_EQ(rows, r.Rows) << "run " << n << (disk ? " (disk)" : " (memory)");
            ++n;
        }
    }
}

// A run whose values the statement never took (a text parameter whose value cannot be read as
// text stops the binding after the values before it were written, its slot keeping the last
// text) leaves nothing behind: a next run with that text back gives that run's rows, not those
// of the run before the failure.
TEST_F(SQLSelectTest, ARunRefusedWhileBindingPassesEveryValueAtTheNext) {
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT K FROM T WHERE K = :a OR V = :b ORDER BY K", disk);
        q->Prepare();
        const auto run = [&](int A, bool Readable) {
            q->Params().ParamByName(u"a")->SetAsInteger(A);
            TParam* b = q->Params().ParamByName(u"b");
            b->SetAsString("v2");
            if (!Readable) b->SetValue(Variant(Variant::Opaque{varError}));
            std::vector<int> keys;
            q->Open();
            for (q->First(); !q->Eof(); q->Next()) keys.push_back(q->Fields(0)->GetAsInteger());
            q->Close();
            return keys;
        };
        EXPECT_EQ(run(1, true), (std::vector<int>{1, 2, 5}));
        EXPECT_NE(CodeOf([&] { run(3, false); }), 0);
        EXPECT_FALSE(q->Active());
        EXPECT_EQ(run(3, true), (std::vector<int>{2, 3, 5})) << "disk " << disk;
        EXPECT_EQ(run(3, true), (std::vector<int>{2, 3, 5})) << "disk " << disk;
    }
}

TEST_F(SQLSelectTest, AFailedReRunRaisesAsAFirstRunAndTheNextRunIsWhole) {
    const std::u16string sql = u"SELECT K, 12 / (K - :p) FROM T WHERE K <= 4";
    for (bool disk : {false, true}) {
        int32_t fresh = 0;
        {
            auto q = Query(sql, disk);
            q->Prepare();
            q->Params().ParamByName(u"p")->SetAsInteger(3);
            fresh = CodeOf([&] { q->Open(); });
        }
        ASSERT_NE(fresh, 0);
        auto q = Query(sql, disk);
        q->Prepare();
        for (int p : {0, 3, 10, 3, 6}) {
            q->Params().ParamByName(u"p")->SetAsInteger(p);
            if (p == 3) {
                EXPECT_EQ(CodeOf([&] { q->Open(); }), fresh) << "disk " << disk;
                EXPECT_FALSE(q->Active());
                continue;
            }
            q->Open();
            std::vector<int> values;
            for (q->First(); !q->Eof(); q->Next()) values.push_back(q->Fields(1)->GetAsInteger());
            q->Close();
            std::sort(values.begin(), values.end());
            std::vector<int> want;
            for (int k = 1; k <= 4; ++k) want.push_back(12 / (k - p));
            std::sort(want.begin(), want.end());
            EXPECT_EQ(values, want) << "disk " << disk << " :p = " << p;
        }
    }
}

// A caller holding the previous run's result (a cursor handed over by the statement) keeps its
// rows: the next run makes a new result table instead of refilling that one. The held result
// keeps what its session lives in, so it is read and closed after the statement's next runs and
// after the statement itself is gone.
TEST_F(SQLSelectTest, AHeldResultKeepsItsRowsWhileTheStatementRunsAgain) {
    auto keys = [](TQVLCursor& c) {
        std::vector<int64_t> out;
        c.InternalFirst();
        uint8_t* buffer = c.AllocateRecordBuffer();
        c.FCurrentRecordBuffer = buffer;
        while (c.GetRecordBuffer(grmNext) == grrOK) {
            TQVLVariant v;
            c.GetFieldValue(v, 0, false, true);
            out.push_back(v.GetAsInteger());
        }
        c.FCurrentRecordBuffer = nullptr;
        c.FreeRecordBuffer(buffer);
        return out;
    };
    for (bool statementFirst : {false, true})
    for (bool disk : {false, true}) {
        TQVLSQLDatabaseParams p;
        auto open = Query(u"SELECT K FROM T", disk);
        open->Open();
        open->GetBaseSession()->SetDatabaseParams(p);
        TQVLSQLParams params;
        TQVLSQLParam* k = params.AddCreated();
        k->SetName(u"k");
        k->SetAsInteger(5);
        TQVLLexer lexer(u"SELECT K, V FROM T WHERE K >= :k", &params);
        ASSERT_TRUE(lexer.GetNextCommand());
        auto statement = TQVLSQLCommand::Build(std::make_unique<TQVLSQLUnion>(&lexer, p, nullptr));
        bool readOnly = false;
        statement->ExecSQL(true, false, readOnly);
        std::unique_ptr<TQVLCursor> held = statement->TakeResultCursor();
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->GetRecordCount(), 2);
        for (int value : {2, 6}) {
            params.GetValue(0)->SetAsInteger(value);
            statement->UpdateParams(&params);
            statement->ReExecSQL(false, readOnly);
            TQVLCursor* now = statement->GetResultCursor();
            ASSERT_NE(now, nullptr);
            EXPECT_NE(now, held.get());
            EXPECT_EQ(now->GetRecordCount(), 7 - value) << "disk " << disk;
            EXPECT_EQ(held->GetRecordCount(), 2) << "disk " << disk;
        }
        if (statementFirst) statement.reset();
        EXPECT_EQ(keys(*held), (std::vector<int64_t>{5, 6})) << "disk " << disk;
        held.reset();
        statement.reset();
    }
}

TEST_F(SQLSelectTest, IntoTablesGetTheRowsAndNeverTheTableRead) {
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT TOP 3 K, V INTO R1 FROM T WHERE K > 1 ORDER BY K DESC", disk);
        q->ExecSQL();
        EXPECT_EQ(Rows("SELECT * FROM R1", disk),
                  (std::vector<difftest::Row>{{"6", "v0"}, {"5", "v2"}, {"4", "v1"}}));
        // Into an existing table: it is replaced by the result.
        auto again = Query(u"SELECT K INTO R1 FROM T WHERE K = 1", disk);
        again->ExecSQL();
        EXPECT_EQ(Rows("SELECT * FROM R1", disk), (std::vector<difftest::Row>{{"1"}}));
        // Into the table the statement reads: refused, the table stays.
        auto self = Query(u"SELECT K, V INTO T FROM T WHERE K = 1", disk);
        EXPECT_EQ(CodeOf([&] { self->ExecSQL(); }), 50683);
        EXPECT_EQ(Rows("SELECT * FROM T", disk).size(), 6u);
        // Into a table another cursor has open: refused, the table and the cursor stay.
        TQVLTable open(nullptr);
        open.SetInMemory(!disk);
        open.SetDatabaseName(disk ? R->DiskName() : R->MemoryName());
        open.SetTableName(u"R1");
        open.Open();
        auto busy = Query(u"SELECT K INTO R1 FROM T", disk);
        EXPECT_NE(CodeOf([&] { busy->ExecSQL(); }), 0);
        EXPECT_EQ(open.RecordCount(), 1);
        open.Close();
        EXPECT_EQ(Rows("SELECT * FROM R1", disk), (std::vector<difftest::Row>{{"1"}}));
    }
}

TEST_F(SQLSelectTest, NestingBeyondTheLimitRaisesTheNestingCode) {
    std::u16string deep = u"SELECT * FROM ";
    for (int i = 0; i < 10000; ++i) deep += u'(';
    deep += u"T";
    for (int i = 0; i < 10000; ++i) deep += u')';
    EXPECT_EQ(OpenCode(deep), 50620);
    std::u16string chain = u"SELECT * FROM T";
    for (int i = 0; i < 300; ++i) chain = u"SELECT * FROM (" + chain + u") s";
    EXPECT_EQ(OpenCode(chain), 50620);
    // Within the limit both run: parentheses just below it, and a chain of sub-queries.
    std::u16string atLimit = u"SELECT * FROM ";
    for (int i = 0; i < QVLMaxSQLNesting - 8; ++i) atLimit += u'(';
    atLimit += u"T";
    for (int i = 0; i < QVLMaxSQLNesting - 8; ++i) atLimit += u')';
    EXPECT_EQ(OpenCode(atLimit), 0);
    std::u16string fine = u"SELECT * FROM T";
    for (int i = 0; i < 20; ++i) fine = u"SELECT * FROM (" + fine + u") s";
    EXPECT_EQ(OpenCode(fine), 0);
    EXPECT_EQ(TQVLSQLNestingGuard::CurrentLevel(), 0);
}

TEST_F(SQLSelectTest, FieldAccessRaisesItsCodes) {
    TQVLSQLDatabaseParams p;
    {
        auto q = Query(u"SELECT K FROM T");
        q->Open();
        q->GetBaseSession()->SetDatabaseParams(p);
    }
    TQVLAOTable ao(p.Session, nullptr, R->MemoryName(), "", u"T", u"x", u"", nullptr, true,
                   false, false, false);
    TQVLVariant v;
    ao.First();
    EXPECT_EQ(CodeOf([&] { ao.GetFieldValue(v, 0, false, false); }), 10310); // hidden
    EXPECT_EQ(CodeOf([&] { ao.GetFieldValue(v, 0, false, true); }), 0);
    for (int32_t bad : {-1, 2}) {
        EXPECT_EQ(CodeOf([&] { ao.GetFieldValue(v, bad, false, true); }), 10307);
        EXPECT_EQ(CodeOf([&] { ao.GetFieldName(bad, false); }), 10306);
        EXPECT_EQ(CodeOf([&] { ao.GetFieldType(bad); }), 10376);
        EXPECT_EQ(CodeOf([&] { ao.GetFieldSize(bad); }), 10377);
        EXPECT_EQ(CodeOf([&] { ao.GetFieldPrecision(bad); }), 10378);
        EXPECT_EQ(ao.GetResultFieldName(bad), u"");
    }
    EXPECT_EQ(ao.GetFieldPrecision(0), 0);
    const struct {
        const char16_t* Field;
        const char16_t* Table;
        int32_t Count;
    } names[] = {{u"k", u"X", 1}, {u"K", u"other", 0}, {u"Z", u"", 0},
                 // aliased, the table is known by its alias alone
                 {u"K", u"t", 0}};
    for (const auto& n : names) {
        std::vector<int32_t> found;
        EXPECT_EQ(ao.FieldExists(n.Field, n.Table, false, found, false), n.Count)
            << WideToUtf8(n.Field) << " " << WideToUtf8(n.Table);
    }
    EXPECT_TRUE(ao.FieldLinks()[0].Hidden); // found, not shown
    std::vector<int32_t> found;
    EXPECT_EQ(ao.FieldExists(u"*", u"", true, found, false), 2);
    EXPECT_FALSE(ao.FieldLinks()[1].Hidden);
}

TEST_F(SQLSelectTest, FieldListsCopyTheirExpressions) {
    TQVLFields a, b;
    TQVLSelectListItem item;
    item.FFieldName = u"x";
    item.FIsExpression = true;
    item.ValueExpr = std::make_unique<TQVLExpression>(nullptr, nullptr);
    a.Append(std::move(item));
    b.Assign(&a);
    ASSERT_EQ(b.ItemCount(), 1);
    EXPECT_NE(b.Items[0].ValueExpr.get(), a.Items[0].ValueExpr.get());
    a.Clear();
    EXPECT_NE(b.Items[0].ValueExpr, nullptr);
    EXPECT_EQ(CodeOf([&] { b.Assign(nullptr); }), 12196);
    struct TOther : TQVLFields {
        std::string_view ClassName() const noexcept override { return "TOther"; }
    } other;
    std::string message;
    try {
        b.Assign(&other);
    } catch (const EQVLException& e) {
        message = e.what();
        EXPECT_EQ(e.NativeError(), 12197);
    }
    EXPECT_NE(message.find("TQVLFields"), std::string::npos);
    EXPECT_NE(message.find("TOther"), std::string::npos);
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// A second session on the same disk database meets the first one's statements: a live result
// holds the table lock while its statement runs, a copy lets it go once copied, and a failed
// statement leaves none behind.
class SQLSelectConcurrency : public SQLSelectTest {
protected:
    // Whether the second session, on its own thread, can take T's write lock now.
    bool SecondSessionWriteLocks() {
        bool locked = false;
        std::thread other([&] {
            TQVLDatabase db(nullptr);
            db.SetDatabaseName(R->DiskName() + "_2");
            db.SetDatabaseFileNameAnsi((Dir.Path() / (std::string(R->DiskName()).substr(
                                                          0, R->DiskName().size() - 5) +
                                                      ".qvl"))
                                           .string());
            db.Open();
            TQVLTable t(nullptr);
            t.SetDatabaseName(db.GetDatabaseName());
            t.SetTableName(u"T");
            t.Open();
            locked = CodeOf([&] { t.LockTable(true); }) == 0;
            if (locked) t.UnlockTable(true);
            t.Close();
            db.Close();
        });
        other.join();
        return locked;
    }
    // The statement's tree, built and locked as the statement does, for a step-by-step run.
    std::unique_ptr<TQVLSQLUnion> Statement(const std::u16string& Sql, bool Live) {
        auto q = Query(u"SELECT K FROM T", true);
        q->Open();
        q->GetBaseSession()->SetDatabaseParams(FParams);
        FParams.RequestLive = Live;
        FLexer = std::make_unique<TQVLLexer>(Sql, nullptr);
        EXPECT_TRUE(FLexer->GetNextCommand());
        auto s = std::unique_ptr<TQVLSQLUnion>(static_cast<TQVLSQLUnion*>(
            TQVLSQLCommand::Build(std::make_unique<TQVLSQLUnion>(FLexer.get(), FParams, nullptr))
                .release()));
        s->FRequestLive = Live;
        s->RootAO = s->BuildAOTree(FParams.Session, nullptr);
        s->RootAO->LockTable(false);
        return s;
    }
    TQVLSQLDatabaseParams FParams;
    std::unique_ptr<TQVLLexer> FLexer;
};

TEST_F(SQLSelectConcurrency, TableLocksLastAsLongAsTheSourceIsRead) {
    ASSERT_TRUE(SecondSessionWriteLocks());
    {
        auto live = Statement(u"SELECT * FROM T WHERE K > 2", true);
        live->RootAO->Execute(true);
        EXPECT_FALSE(SecondSessionWriteLocks()); // the live result still reads the table
        live->RootAO->UnlockTable();
        EXPECT_TRUE(SecondSessionWriteLocks());
    }
    {
        auto copy = Statement(u"SELECT K + 1 FROM T", false);
        EXPECT_FALSE(SecondSessionWriteLocks());
        copy->RootAO->Execute(true);
        EXPECT_TRUE(SecondSessionWriteLocks()); // copied: the table is free before the end
        copy->RootAO->UnlockTable();
    }
    // Failed statements leave no lock: one failing while it materialises, one at row k.
    for (const char16_t* bad : {u"SELECT * FROM T ORDER BY INDEX nope",
                                u"SELECT K / (K - 3) FROM T"}) {
        auto q = Query(bad, true);
        EXPECT_NE(CodeOf([&] { q->Open(); }), 0) << WideToUtf8(bad);
        EXPECT_TRUE(SecondSessionWriteLocks()) << WideToUtf8(bad);
    }
}

// Two sessions, each on its own thread with its own session and database objects over one
// file, run kept point SELECTs again and again while each adds rows of its own to the table
// read: every run answers with the row just added, and the other session's result tables
// are never touched.
TEST_F(SQLSelectConcurrency, TwoSessionsReRunKeptSelectsAtOnce) {
    std::atomic<int32_t> wrong{0}, failures{0};
    constexpr int32_t Rounds = 40;
    auto session = [&](int32_t No) {
        try {
            TQVLSession own(nullptr);
            own.SetSessionName("SELC" + std::to_string(No));
            TQVLDatabase db(nullptr);
            db.SetSessionName(own.GetSessionName());
            const std::string disk = R->DiskName();
            db.SetDatabaseName(disk + "_" + std::to_string(No));
            db.SetDatabaseFileNameAnsi(
                (Dir.Path() / (disk.substr(0, disk.size() - 5) + ".qvl")).string());
            db.Open();
            TQVLQuery add(nullptr), get(nullptr);
            for (TQVLQuery* q : {&add, &get}) {
                q->SetSessionName(own.GetSessionName());
                q->SetDatabaseName(db.GetDatabaseName());
            }
            add.SetSQL(u"INSERT INTO T VALUES (:k, :v)");
            get.SetSQL(u"SELECT K, V FROM T WHERE K = :k");
            add.Prepare();
            get.Prepare();
            for (int32_t i = 0; i < Rounds; ++i) {
                const int32_t key = 1000 * No + i;
                const std::u16string value = Utf8ToWide("s" + std::to_string(No) + "_" +
                                                        std::to_string(i));
                add.ParamByName(u"k")->SetAsInteger(key);
                add.ParamByName(u"v")->SetAsWideString(value);
                add.ExecSQL();
                // The new row, then one of the fixed rows: each run's own answer.
                for (int32_t k : {key, 1 + i % 6}) {
                    get.ParamByName(u"k")->SetAsInteger(k);
                    get.Open();
                    if (get.RecordCount() != 1 || get.Fields(0)->GetAsInteger() != k ||
                        (k == key && get.Fields(1)->GetAsWideString() != value))
                        ++wrong;
                    get.Close();
                }
            }
            get.UnPrepare();
            add.UnPrepare();
            db.Close();
        } catch (const std::exception&) {
            ++failures;
        }
    };
    std::thread a(session, 1), b(session, 2);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    auto q = Query(u"SELECT K FROM T WHERE K >= 1000", true);
    q->Open();
    EXPECT_EQ(q->RecordCount(), 2 * Rounds);
}

} // namespace
} // namespace qvl
