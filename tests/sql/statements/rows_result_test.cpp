// A plain one-table SELECT read through its cursor keeps its rows in memory instead of a
// temporary table: it navigates, counts, numbers and bookmarks its rows as the table would, and
// anything else (Locate, a dataset filter, a result past the memory bound) goes to the table
// built from the same rows. Beside each, the same rows through the table (TOP forces the copy).
// The rows are read while the statement runs: another session's later changes, and its DROP of
// the table, leave an open result as it was.
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "sql/operators/relational_operator.h"
#include "sql/operators/rows_result.h"

namespace qvl {
namespace {

using difftest::Value;

class RowsResult : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("RROW");
        difftest::Table t{"T",
                          {{"K", "INTEGER"}, {"V", "VARCHAR(20)"}, {"F", "FLOAT"}},
                          {{"K", "UNIQUE"}},
                          {}};
        for (int i = 0; i < 60; ++i)
            t.Rows.push_back({Value(std::to_string(i)),
                              i % 7 == 3 ? Value() : Value("v" + std::to_string(i)),
                              Value(std::to_string(i) + ".5")});
        R->Load(t);
    }
    static TQVLRowsResultCursor* Rows(TQVLQuery& Q) {
        return dynamic_cast<TQVLRowsResultCursor*>(Q.Handle());
    }
    // Every row of Q from its first as "K:V" texts.
    static std::vector<std::string> Texts(TQVLQuery& Q) {
        std::vector<std::string> out;
        for (Q.First(); !Q.Eof(); Q.Next())
            out.push_back(Q.Fields(0)->GetAsString() + ":" + Q.Fields(1)->GetAsString());
        return out;
    }
};

TEST_F(RowsResult, NavigatesCountsAndFallsBackAsTheTableDoes) {
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk" : "memory");
        auto rows = Query(u"SELECT K, V FROM T WHERE K >= :lo AND K < :hi", disk);
        auto table = Query(u"SELECT TOP 1000 K, V FROM T WHERE K >= :lo AND K < :hi", disk);
        rows->Prepare();
        for (const auto& [lo, hi] : {std::pair{10, 20}, std::pair{30, 33}, std::pair{70, 80}}) {
            std::vector<std::string> seen[2];
            int64_t marks[2][4] = {};
            int i = 0;
            for (TQVLQuery* q : {rows.get(), table.get()}) {
                q->ParamByName(u"lo")->SetAsInteger(lo);
                q->ParamByName(u"hi")->SetAsInteger(hi);
                q->Open();
                if (q == rows.get()) {
                    ASSERT_NE(Rows(*q), nullptr);
                    EXPECT_FALSE(Rows(*q)->Materialized());
                }
                seen[i] = Texts(*q);
                marks[i][0] = q->RecordCount();
                q->Last();
                marks[i][1] = q->RecNo();
                if (q->RecordCount() > 2) {
                    q->Prior();
                    q->Prior();
                    const TBookmark b = q->GetBookmark();
                    const int32_t k = q->Fields(0)->GetAsInteger();
                    q->First();
                    q->GotoBookmark(b);
                    EXPECT_EQ(q->Fields(0)->GetAsInteger(), k);
                    marks[i][2] = q->RecNo();
                    // Locate is the table's: the rows go there, the position stays.
                    EXPECT_TRUE(q->Locate(u"K", Variant(int32_t(lo + 1)), 0));
                    marks[i][3] = q->RecNo();
                    q->Next();
                    EXPECT_EQ(q->Fields(0)->GetAsInteger(), lo + 2);
                    if (q == rows.get()) {
                        EXPECT_TRUE(Rows(*q)->Materialized());
                    }
                    // A dataset filter is served by the table too.
                    q->SetFilter(u"K <> " + Utf8ToWide(std::to_string(lo + 1)));
                    q->SetFiltered(true);
                    EXPECT_EQ(Texts(*q).size(), seen[i].size() - 1);
                    q->SetFiltered(false);
                }
                q->Close();
                ++i;
            }
            EXPECT_EQ(seen[0], seen[1]);
            EXPECT_EQ(seen[0].size(), static_cast<size_t>(std::max(0, std::min(hi, 60) - lo)));
            for (int m = 0; m < 4; ++m) EXPECT_EQ(marks[0][m], marks[1][m]) << m;
        }
        rows->UnPrepare();
    }
}

// Computed columns and groups give the rows the table gives.
TEST_F(RowsResult, ComputedAndGroupedRowsAreTheTables) {
    const char16_t* cases[] = {
        u"K * 2, V || '!', F / 2 FROM T WHERE K BETWEEN 3 AND 30",
        u"COUNT(*), SUM(K), MIN(V), MAX(F) FROM T WHERE K >= 10 AND K < 20",
        u"COUNT(*), SUM(K) FROM T WHERE K > 100",
        u"V, COUNT(*), SUM(F) FROM T WHERE K < 40 GROUP BY V HAVING COUNT(*) > 0"};
    for (const bool disk : {false, true})
        for (const char16_t* c : cases) {
            SCOPED_TRACE(WideToUtf8(c));
            auto rows = Query(u"SELECT " + std::u16string(c), disk);
            auto table = Query(u"SELECT TOP 1000 " + std::u16string(c), disk);
            rows->Open();
            table->Open();
            EXPECT_NE(Rows(*rows), nullptr);
            EXPECT_EQ(Rows(*table), nullptr);
            ASSERT_EQ(rows->FieldCount(), table->FieldCount());
            EXPECT_EQ(rows->RecordCount(), table->RecordCount());
            for (rows->First(), table->First(); !rows->Eof() && !table->Eof();
                 rows->Next(), table->Next())
                for (int32_t i = 0; i < rows->FieldCount(); ++i) {
                    // Generated names of expressions differ from run to run.
                    if (table->Fields(i)->FieldName.rfind(u"Expr", 0) != 0) {
                        EXPECT_EQ(rows->Fields(i)->FieldName, table->Fields(i)->FieldName);
                    }
                    EXPECT_EQ(rows->Fields(i)->DataType(), table->Fields(i)->DataType());
                    EXPECT_EQ(rows->Fields(i)->Size(), table->Fields(i)->Size());
                    EXPECT_EQ(rows->Fields(i)->IsNull(), table->Fields(i)->IsNull());
                    EXPECT_EQ(rows->Fields(i)->GetAsString(), table->Fields(i)->GetAsString());
                }
            EXPECT_TRUE(rows->Eof() && table->Eof());
        }
}

// A kept statement's result keeps its field definitions from one open to the next; a result
// of another shape derives its own.
TEST_F(RowsResult, AKeptStatementDerivesItsFieldDefinitionsOnce) {
    for (const bool disk : {false, true}) {
        for (const char16_t* sql : {u"SELECT K, V FROM T WHERE K = :k",
                                    u"SELECT TOP 5 K, V FROM T WHERE K = :k"}) {
            SCOPED_TRACE(WideToUtf8(sql));
            auto q = Query(sql, disk);
            q->Prepare();
            const TFieldDef* first = nullptr;
            for (const int32_t k : {4, 5, 8}) {
                q->ParamByName(u"k")->SetAsInteger(k);
                q->Open();
                ASSERT_EQ(q->FieldDefs().Count(), 2);
                if (first == nullptr) first = q->FieldDefs().Items(0);
                EXPECT_EQ(q->FieldDefs().Items(0), first);
                EXPECT_EQ(q->FieldDefs().Items(1)->Name, u"V");
                EXPECT_EQ(q->Fields(0)->GetAsInteger(), k);
                EXPECT_EQ(q->Fields(1)->GetAsString(), "v" + std::to_string(k));
                q->Close();
            }
            q->UnPrepare();
            q->SetSQL(u"SELECT F, K, V FROM T WHERE K = :k");
            q->Prepare();
            q->ParamByName(u"k")->SetAsInteger(9);
            q->Open();
            ASSERT_EQ(q->FieldDefs().Count(), 3);
            EXPECT_EQ(q->FieldDefs().Items(0)->Name, u"F");
            EXPECT_EQ(q->Fields(0)->GetAsString(), "9.5");
            EXPECT_EQ(q->Fields(1)->GetAsInteger(), 9);
            q->Close();
            q->UnPrepare();
        }
    }
}

// The columns of a kept statement's rows are made at its first run: a column selected twice
// keeps its second name, and a computed one its name and values, from run to run.
TEST_F(RowsResult, AKeptStatementKeepsItsColumnNamesFromRunToRun) {
    for (const bool disk : {false, true}) {
        auto q = Query(u"SELECT K, K, V || 'x' AS W FROM T WHERE K = :k", disk);
        q->Prepare();
        std::vector<WideString> names;
        for (const int32_t k : {4, 5, 8, 4}) {
            q->ParamByName(u"k")->SetAsInteger(k);
            q->Open();
            ASSERT_NE(Rows(*q), nullptr);
            ASSERT_EQ(q->FieldDefs().Count(), 3);
            std::vector<WideString> now;
            for (int32_t i = 0; i < 3; ++i) now.push_back(q->FieldDefs().Items(i)->Name);
            if (names.empty()) names = now;
            EXPECT_EQ(now, names) << disk << " " << k;
            EXPECT_NE(names[1], names[0]);
            EXPECT_EQ(names[2], u"W");
            EXPECT_EQ(q->Fields(0)->GetAsInteger(), k);
            EXPECT_EQ(q->Fields(1)->GetAsInteger(), k);
            EXPECT_EQ(q->Fields(2)->GetAsString(), "v" + std::to_string(k) + "x");
            q->Close();
        }
        q->UnPrepare();
    }
}

// A kept statement's default fields come back at each open as if made anew: none while the
// query is closed, nothing a caller set on them at the last open, values (NULL too) of the
// run; a field of the caller's own added while closed stands instead of them.
TEST_F(RowsResult, AKeptStatementsDefaultFieldsComeBackFresh) {
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk" : "memory");
        auto q = Query(u"SELECT K, V FROM T WHERE K = :k", disk);
        q->Prepare();
        for (const int32_t k : {4, 3, 10, 3}) {
            q->ParamByName(u"k")->SetAsInteger(k);
            q->Open();
            ASSERT_EQ(q->FieldCount(), 2);
            EXPECT_TRUE(q->DefaultFields());
            EXPECT_EQ(q->Fields(1)->DisplayLabel, u"");
            EXPECT_FALSE(q->Fields(1)->ReadOnly);
            bool changed = false;
            q->Fields(1)->OnChange = [&](TField*) { changed = true; };
            q->Fields(1)->DisplayLabel = u"label";
            q->Fields(1)->ReadOnly = true;
            EXPECT_EQ(q->Fields(0)->GetAsInteger(), k);
            EXPECT_EQ(q->Fields(1)->IsNull(), k % 7 == 3);
            q->Close();
            EXPECT_EQ(q->FieldCount(), 0);
            EXPECT_EQ(q->FindField(u"K"), nullptr);
            EXPECT_FALSE(changed);
        }
        auto* own = new TIntegerField(q.get());
        own->FieldName = u"K";
        own->SetDataSet(q.get());
        q->ParamByName(u"k")->SetAsInteger(8);
        q->Open();
        ASSERT_EQ(q->FieldCount(), 1);
        EXPECT_EQ(q->Fields(0), own);
        EXPECT_EQ(own->GetAsInteger(), 8);
        EXPECT_FALSE(q->DefaultFields());
        q->Close();
        EXPECT_EQ(q->FieldCount(), 1);
        q->UnPrepare();
    }
}

TEST_F(RowsResult, WhichResultsAreKept) {
    R->Exec("CREATE TABLE B (K INTEGER, M MEMO)");
    R->Exec("INSERT INTO B (K, M) VALUES (1, 'memo')");
    struct TCase {
        const char16_t* Sql;
        bool Kept;
    } cases[] = {{u"SELECT * FROM T WHERE K = 5", true},
                 {u"SELECT V, K FROM T", true},
                 {u"SELECT K + 1, V || 'x' FROM T WHERE K = 5", true},
                 {u"SELECT COUNT(*), SUM(F) FROM T WHERE K < 10", true},
                 {u"SELECT V, COUNT(*) FROM T GROUP BY V", true},
                 {u"SELECT DISTINCT V FROM T", false},
                 {u"SELECT K FROM T ORDER BY F DESC", false},
                 {u"SELECT TOP 3 K FROM T", false},
                 {u"SELECT x.K FROM T x, T y WHERE x.K = y.K", false},
                 {u"SELECT * FROM B", false},
                 {u"SELECT K FROM B", true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.Sql));
        auto q = Query(c.Sql);
        q->Open();
        EXPECT_EQ(Rows(*q) != nullptr, c.Kept);
        q->Close();
        auto live = Query(c.Sql, false, true);
        live->Open();
        EXPECT_EQ(Rows(*live), nullptr);
        live->Close();
    }
    // The BLOB value reads as before.
    auto q = Query(u"SELECT M FROM B");
    q->Open();
    EXPECT_EQ(q->Fields(0)->GetAsString(), "memo");
    q->Close();
}

// A column of the same stored kind and size as its source field is copied into the rows as the
// field's bytes; every other column (calculated, converted, BLOB) through a value cell. A kept
// statement run over keys whose texts get shorter, empty and NULL reads what SQLite reads, and
// what the copy through value cells alone reads, on memory and disk.
TEST_F(RowsResult, RowsCopiedAsBytesReadAsTheirValues) {
    R->Exec("CREATE TABLE W (K INTEGER, S SMALLINT, L LARGEINT, B BOOLEAN, F FLOAT, C CHAR(4), "
            "V VARCHAR(12), N WIDESTRING(6), D DATE, M MEMO)",
            "CREATE TABLE W (K INTEGER, S INTEGER, L INTEGER, B INTEGER, F REAL, C TEXT, "
            "V TEXT, N TEXT, D TEXT, M TEXT)");
    const char* rows[] = {
        "(1, 7, 9000000000, TRUE, 1.25, 'wxyz', 'abcdefghijkl', 'aeiouy', '2024-01-02', 'memo')",
        "(2, -3, -1, FALSE, -0.5, 'q', 'ab', 'e', '1999-12-31', 'm')",
        "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
        "(4, 0, 0, FALSE, 0, '', '', '', '2000-01-01', '')",
        "(5, 32767, -9000000000, TRUE, 1e300, 'abc', 'xyz', 'uvwxyz', '2024-02-29', 'x')"};
    for (const char* r : rows)
        R->Exec(std::string("INSERT INTO W (K, S, L, B, F, C, V, N, D, M) VALUES ") + r,
                std::string("INSERT INTO W (K, S, L, B, F, C, V, N, D, M) VALUES ") +
                    std::regex_replace(std::regex_replace(r, std::regex("TRUE"), "1"),
                                       std::regex("FALSE"), "0"));
    struct TCase {
        const char* Columns;
        bool Oracle; // SQLite reads the same texts (but for the empty ones, NULL here)
    } cases[] = {{"K, S, L, F, V, C, N", true},
                 {"K * 2, L, V, F / 2", true},
                 {"V || '!', K, N", false},
                 {"CAST(V AS VARCHAR(3)), CAST(S AS INTEGER), CAST(N AS VARCHAR(6)), F", false},
                 {"B, D, V, K", false},
                 {"M, V, K", false},
                 {"*", false}};
    const int keys[] = {1, 2, 3, 4, 5, 1, 4, 3, 2, 9};
    // Each row's values as texts with their NULLs, types and sizes.
    const auto read = [](TQVLQuery& Q) {
        std::vector<difftest::Row> out;
        TQVLVariant v;
        for (Q.First(); !Q.Eof(); Q.Next()) {
            difftest::Row r;
            for (int32_t i = 0; i < Q.FieldCount(); ++i) {
                Q.GetFieldValue(v, i, false, true);
                r.push_back(v.GetIsNull() ? Value() : Value(WideToUtf8(v.GetAsWideString())));
                v.SetNull();
                r.push_back(std::to_string(int(Q.Fields(i)->DataType())) + "/" +
                            std::to_string(Q.Fields(i)->Size()) + "/" +
                            std::to_string(Q.Fields(i)->IsNull()));
            }
            out.push_back(r);
        }
        return out;
    };
    for (const bool disk : {false, true})
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(disk ? "disk: " : "memory: ") + c.Columns);
            const std::string sql = std::string("SELECT ") + c.Columns + " FROM W WHERE K = ";
            auto bytes = Query(Utf8ToWide(sql + ":k"), disk);
            auto cells = Query(Utf8ToWide(sql + ":k"), disk);
            bytes->Prepare();
            cells->Prepare();
            for (const int k : keys) {
                SCOPED_TRACE(k);
                bytes->ParamByName(u"k")->SetAsInteger(k);
                cells->ParamByName(u"k")->SetAsInteger(k);
                bytes->Open();
                const bool was = SetRowsRecordCopy(false);
                cells->Open();
                SetRowsRecordCopy(was);
                const std::vector<difftest::Row> ours = read(*bytes);
                EXPECT_EQ(ours, read(*cells));
                if (c.Oracle && k != 4) {
                    std::vector<difftest::Row> values;
                    for (const difftest::Row& r : ours) {
                        values.emplace_back();
                        for (size_t i = 0; i < r.size(); i += 2) values.back().push_back(r[i]);
                    }
                    EXPECT_EQ(difftest::Compare(values, R->Lite(sql + std::to_string(k)), {}), "");
                }
                bytes->Close();
                cells->Close();
            }
        }
}

// A kept statement copies its columns' bytes by a plan made once: its source table altered so
// that the fields move (a longer NULL bitmap), made again with other columns, or the byte copy
// turned off and on between runs, each run still reads the row as it stands.
TEST_F(RowsResult, AKeptStatementsByteCopyFollowsItsSourceBetweenRuns) {
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk" : "memory");
        const auto exec = [&](const char16_t* Sql) { Query(Sql, disk)->ExecSQL(); };
        exec(u"CREATE TABLE X (K INTEGER, V VARCHAR(8), N WIDESTRING(4))");
        exec(u"INSERT INTO X VALUES (1, 'one', 'uno')");
        exec(u"INSERT INTO X VALUES (2, 'two', NULL)");
        auto q = Query(u"SELECT N, V, K FROM X WHERE K = :k", disk);
        q->Prepare();
        const auto run = [&](int32_t K) {
            q->ParamByName(u"k")->SetAsInteger(K);
            q->Open();
            std::string out = q->Eof() ? std::string("-")
                                       : q->Fields(0)->GetAsString() + "|" + q->Fields(1)->GetAsString() +
                                             "|" + q->Fields(2)->GetAsString() + "|" +
                                             std::to_string(q->Fields(0)->IsNull());
            q->Close();
            return out;
        };
        EXPECT_EQ(run(1), "uno|one|1|0");
        EXPECT_EQ(run(2), "|two|2|1");
        const bool was = SetRowsRecordCopy(false);
        EXPECT_EQ(run(1), "uno|one|1|0");
        SetRowsRecordCopy(was);
        EXPECT_EQ(run(2), "|two|2|1");
        exec(u"ALTER TABLE X ADD (A1 INT, A2 INT, A3 INT, A4 INT, A5 INT, A6 INT, A7 INT, A8 INT)");
        exec(u"UPDATE X SET V = 'eins', A8 = 8 WHERE K = 1");
        EXPECT_EQ(run(1), "uno|eins|1|0");
        exec(u"DROP TABLE X");
        exec(u"CREATE TABLE X (A INT, N WIDESTRING(6), B INT, K INTEGER, V VARCHAR(30))");
        exec(u"INSERT INTO X VALUES (5, 'tres', 6, 3, 'three')");
        exec(u"INSERT INTO X VALUES (7, NULL, 8, 1, 'first')");
        EXPECT_EQ(run(3), "tres|three|3|0");
        EXPECT_EQ(run(1), "|first|1|1");
        EXPECT_EQ(run(2), "-");
        q->UnPrepare();
        exec(u"DROP TABLE X");
    }
}

TEST_F(RowsResult, AResultPastTheMemoryBoundGoesToTheTable) {
    // On the memory database only: the rows cursor is the same on both.
    const std::string text(1990, 'x');
    Query(u"CREATE TABLE W (K INTEGER, S VARCHAR(2000))")->ExecSQL();
    Query(Utf8ToWide("INSERT INTO W (K, S) VALUES (0, '" + text + "')"))->ExecSQL();
    int32_t count = 1;
    for (; count * 1990 <= QVLMaxRowsResultBytes; count *= 2)
        Query(Utf8ToWide("INSERT INTO W SELECT K + " + std::to_string(count) + ", S FROM W"))
            ->ExecSQL();
    auto q = Query(u"SELECT K, S FROM W");
    q->Open();
    ASSERT_NE(Rows(*q), nullptr);
    EXPECT_TRUE(Rows(*q)->Materialized());
    EXPECT_EQ(q->RecordCount(), count);
    int64_t sum = 0, n = 0;
    for (q->First(); !q->Eof(); q->Next(), ++n) {
        if (n % 64 == 5) {
            EXPECT_EQ(q->RecNo(), n + 1);
        }
        EXPECT_EQ(q->Fields(1)->GetAsString().size(), text.size());
        sum += q->Fields(0)->GetAsInteger();
    }
    EXPECT_EQ(sum, int64_t{count} * (count - 1) / 2);
    q->Close();
}

class RowsResultConcurrency : public RowsResult {
protected:
    // The native code of Sql run on the session of the database component Name (0: none).
    static int32_t Run(const std::string& Name, const std::u16string& Sql) {
        try {
            TQVLQuery w(nullptr);
            w.SetDatabaseName(Name);
            w.SetSQL(Sql);
            w.ExecSQL();
        } catch (const EQVLException& e) {
            return e.NativeError();
        }
        return 0;
    }
};

// A result holds the rows as they were when its statement ran, as the result table did. A
// writer session updates five rows at once, again and again, while a reader session opens the
// rows: every result shows one version of all five, and reading it again after more updates
// shows the same version.
TEST_F(RowsResultConcurrency, AResultIsOneStateAndStaysIt) {
    const std::string names[2] = {R->DiskName() + "_R", R->DiskName() + "_W"};
    std::unique_ptr<TQVLDatabase> dbs[2] = {DiskSession(names[0]), DiskSession(names[1])};
    ASSERT_EQ(Run(names[1], u"UPDATE T SET V = 'w' WHERE K < 5"), 0);
    std::atomic<bool> done{false};
    std::atomic<int32_t> failures{0};
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i)
            if (Run(names[1], u"UPDATE T SET V = 'w" + Utf8ToWide(std::to_string(i)) +
                                  u"' WHERE K < 5") != 0)
                ++failures;
        done = true;
    });
    TQVLQuery reader(nullptr);
    reader.SetDatabaseName(names[0]);
    reader.SetSQL(u"SELECT K, V FROM T WHERE K < :hi");
    reader.Prepare();
    int32_t opened = 0;
    for (int i = 0; i < 2000 && (!done || opened < 3); ++i, ++opened) {
        reader.ParamByName(u"hi")->SetAsInteger(5);
        reader.Open();
        EXPECT_NE(Rows(reader), nullptr);
        const std::vector<std::string> first = Texts(reader);
        ASSERT_EQ(first.size(), 5u);
        for (const std::string& t : first)
            EXPECT_EQ(t.substr(t.find(':')), first[0].substr(first[0].find(':')));
        std::this_thread::yield();
        EXPECT_EQ(Texts(reader), first);
        reader.Close();
    }
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    reader.UnPrepare();
    for (auto& db : dbs) db->Close();
}

// Another session's DELETE, ALTER and DROP while a result is open: the changes that go through
// leave the result's rows as they were, the refused ones are refused as for the result table,
// and after the results close the table goes and a new run fails as a new statement does.
TEST_F(RowsResultConcurrency, AnOpenResultKeepsItsRowsWhileAnotherSessionChangesTheTable) {
    const std::string names[2] = {R->DiskName() + "_R", R->DiskName() + "_W"};
    std::unique_ptr<TQVLDatabase> dbs[2] = {DiskSession(names[0]), DiskSession(names[1])};
    auto run = [&](const char16_t* Sql) {
        int32_t code = 0;
        std::thread writer([&] { code = Run(names[1], Sql); });
        writer.join();
        return code;
    };
    TQVLQuery rows(nullptr), copy(nullptr);
    rows.SetDatabaseName(names[0]);
    rows.SetSQL(u"SELECT K, V FROM T WHERE K < 5");
    copy.SetDatabaseName(names[0]);
    copy.SetSQL(u"SELECT TOP 100 K, V FROM T WHERE K < 5");
    rows.Open();
    copy.Open();
    ASSERT_NE(Rows(rows), nullptr);
    ASSERT_EQ(Rows(copy), nullptr);
    const std::vector<std::string> before = Texts(rows);
    ASSERT_EQ(before.size(), 5u);
    EXPECT_EQ(run(u"DELETE FROM T WHERE K = 1"), 0);
    const int32_t dropped = run(u"DROP TABLE T");
    const int32_t altered = run(u"ALTER TABLE T ADD X INTEGER");
    // Refused or not, as for the table copy beside it.
    for (TQVLQuery* q : {&rows, &copy}) {
        EXPECT_EQ(Texts(*q), before);
        EXPECT_TRUE(q->Locate(u"K", Variant(int32_t(3)), 0));
        EXPECT_EQ(q->Fields(1)->GetAsString(), before[3].substr(before[3].find(':') + 1));
        EXPECT_EQ(q->RecordCount(), 5);
        q->Close();
    }
    if (dropped != 0) {
        EXPECT_EQ(run(u"DROP TABLE T"), 0);
    }
    (void)altered;
    EXPECT_THROW(rows.Open(), EQVLException);
    for (auto& db : dbs) db->Close();
}

} // namespace
} // namespace qvl
