// INSERT, UPDATE and DELETE through the query component on a memory and a disk database, each
// change also made on SQLite: rows affected and table contents must agree.
#include "tests/sql/statements/dml_kit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/variant.h"
#include "dataset/framework/fields.h"
#include "sql/statements/sql_update.h"
#include "sql/statements/sql_insert.h"
#include "tests/sql/sql_query_fixture.h"
#include "tests/sql/statements/table_audit_kit.h"

namespace qvl::dmltest {
namespace {

using difftest::Row;
using difftest::Value;

TEST_F(DMLTest, InsertFormsAgreeWithSQLite) {
    Same("INSERT INTO T (S, K) VALUES ('x', 11)");
    Same("INSERT INTO T VALUES (12, 5, 'y', 1.5, 'm', NULL)");
    Same("INSERT INTO T (K, I) VALUES (13, 2 * 7)");
    Same("INSERT INTO T", "INSERT INTO T DEFAULT VALUES");
    Same("INSERT INTO A (K, S) SELECT K, S FROM T WHERE K > 5");
    Same("INSERT INTO A SELECT * FROM A");  // doubles A
    Same("INSERT INTO A SELECT * FROM T WHERE K > 100");
    EXPECT_EQ(Count("A", false), 16);
}

TEST_F(DMLTest, InsertWithoutListFillsTheFirstFields) {
    // SQLite refuses fewer values than columns; ours fills the first fields and keeps the
    // defaults of the rest.
    for (bool d : {false, true}) {
        EXPECT_EQ(Run("INSERT INTO T VALUES (40, 7)", d), 1);
        EXPECT_EQ(Ours("SELECT K, I, S FROM T WHERE K = 40", d),
                  (std::vector<Row>{{Value("40"), Value("7"), Value()}}));
    }
}

TEST_F(DMLTest, InsertErrorsChangeNothing) {
    const struct {
        const char* Sql;
        int32_t Code;
    } cases[] = {
        {"INSERT", 30205},
        {"INSERT T VALUES (1)", 30206},
        {"INSERT INTO T (K, VALUES (1))", 30212},
        {"INSERT INTO T (K)", 30213},
        {"INSERT INTO T (K, 2) VALUES (1, 2)", 2156},
        {"INSERT INTO T VALUES 1", 30214},
        {"INSERT INTO T VALUES", 30203},
        {"INSERT INTO T VALUES (1, )", 30357},
        {"INSERT INTO T (K", 30059}, // unbalanced: the lexer's own check
        {"INSERT INTO T (K, S) VALUES (1)", 50820},
        {"INSERT INTO T (K) VALUES (1, 2)", 50820},
        {"INSERT INTO T VALUES (50, 1, 'a', 1, 'm', NULL, 7)", 50821},
        {"INSERT INTO T VALUES (51), (52)", 50621},
        {"INSERT INTO T VALUES (53) WHERE", 50621},
        {"INSERT INTO T X Y", 50621},
        {"INSERT INTO A (K) SELECT K, S FROM T", 50822},
        {"INSERT INTO N SELECT * FROM T", 50823},
        {"INSERT INTO A SELECT * FROM T WHER K = 7", 50621},
        {"INSERT INTO T (K) VALUES (1)", 30320}, // the engine's code for the unique key
    };
    for (bool d : {false, true})
        for (const auto& c : cases) {
            const auto t = Count("T", d), a = Count("A", d);
            EXPECT_EQ(Code(Utf8ToWide(c.Sql), d), c.Code) << c.Sql << " " << LastMessage;
            EXPECT_EQ(Count("T", d), t) << c.Sql;
            EXPECT_EQ(Count("A", d), a) << c.Sql;
        }
}

TEST_F(DMLTest, FailedInsertSelectKeepsOrUndoesItsRowsAndNamesTheCounts) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Run("INSERT INTO A (K) VALUES (20)", d), 1);
        ASSERT_EQ(Run("INSERT INTO A (K) VALUES (3)", d), 1); // T holds key 3 already
        ASSERT_EQ(Run("INSERT INTO A (K) VALUES (21)", d), 1);
        // Inside a transaction the statement is undone whole and the transaction goes on.
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
        EXPECT_EQ(Code(u"INSERT INTO T SELECT * FROM A", d), 11350);
        EXPECT_NE(LastMessage.find("2 rows appended, 1 refused"), std::string::npos)
            << LastMessage;
        EXPECT_EQ(Run("INSERT INTO T (K) VALUES (30)", d), 1);
        ASSERT_EQ(Code(u"COMMIT", d), 0);
        EXPECT_EQ(Count("T", d), 11);
        // In autocommit the rows that were appended stay.
        EXPECT_EQ(Code(u"INSERT INTO T SELECT * FROM A", d), 11350);
        EXPECT_EQ(Count("T", d), 13);
    }
}

// A query of another table is read as its rows come; one that reads the target (itself, a
// join, a sub-query, a view) is copied first. Both give SQLite's answers.
TEST_F(DMLTest, InsertSelectSourcesAgreeWithSQLite) {
    for (bool d : {false, true})
        ASSERT_EQ(Code(u"CREATE VIEW VA AS SELECT * FROM A", d), 0) << LastMessage;
    ASSERT_EQ(sqlite3_exec(Lite, "CREATE VIEW VA AS SELECT * FROM A", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const char* cases[] = {
        "INSERT INTO A SELECT * FROM T WHERE K > 3 AND I < 90",
        "INSERT INTO A (K, S) SELECT K, S FROM T WHERE K <= 2",
        "INSERT INTO A SELECT * FROM A WHERE K > 5",
        "INSERT INTO A SELECT T.* FROM T INNER JOIN A ON A.K = T.K WHERE T.K < 3",
        "INSERT INTO A SELECT * FROM VA WHERE K < 5",
        "INSERT INTO A SELECT * FROM A",
        "INSERT INTO N SELECT K, I FROM A WHERE NOT EXISTS (SELECT * FROM N WHERE N.K = A.K)",
        "INSERT INTO N SELECT K + 100, I FROM T WHERE K IN (SELECT K FROM N)",
        "INSERT INTO N SELECT * FROM N WHERE K > 100",
    };
    for (const char* sql : cases) Same(sql);
    const std::string n = "SELECT K, I FROM N ORDER BY K, I";
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        EXPECT_EQ(difftest::Compare(Ours(n, d), LiteRows(n), {}), "");
        // A streamed copy is undone whole by ROLLBACK, and its source is not held afterwards.
        const int64_t a = Count("A", d);
        ASSERT_EQ(Code(u"START TRANSACTION; INSERT INTO A SELECT * FROM T WHERE K > 3; "
                       u"INSERT INTO A SELECT * FROM N; ROLLBACK",
                       d),
                  0)
            << LastMessage;
        EXPECT_EQ(Count("A", d), a);
        EXPECT_EQ(Run("INSERT INTO A (K, I) SELECT * FROM N", d), Count("N", d));
        EXPECT_EQ(Code(u"DROP TABLE N", d), 0) << LastMessage;
    }
}

TEST_F(DMLTest, InsertRolledBackThroughSQLLeavesNoRow) {
    for (bool d : {false, true}) {
        ASSERT_EQ(Code(u"START TRANSACTION; INSERT INTO T (K) VALUES (60); "
                       u"INSERT INTO T (K) VALUES (61); ROLLBACK",
                       d),
                  0)
            << LastMessage;
        EXPECT_EQ(Count("T", d), 10);
        ASSERT_EQ(Code(u"START TRANSACTION; INSERT INTO T (K) VALUES (62); COMMIT", d), 0);
        EXPECT_EQ(Count("T", d), 11);
    }
}

TEST_F(DMLTest, UpdateAndDeleteAgreeWithSQLite) {
    const char* steps[] = {
        "UPDATE T SET I = 1 WHERE K = 2",
        "UPDATE T SET I = I + 1",
        "UPDATE T SET M = 'x' WHERE K < 4",
        "UPDATE T SET M = NULL WHERE K = 5",
        "UPDATE T SET F = F * 2, S = 'q' WHERE K BETWEEN 3 AND 6",
        "UPDATE T SET I = K, S = M WHERE I > 60",
        "UPDATE T AS X SET I = 0 WHERE X.K = 1",
        "UPDATE T SET K = K + 10 WHERE K >= 5",
        "UPDATE T SET I = NULL, S = NULL, F = NULL, M = NULL WHERE K = 2",
        "UPDATE T SET I = 5 WHERE K = 999",
        "DELETE FROM T WHERE K = 3",
        "DELETE FROM T WHERE I > 50",
        "DELETE FROM T",
    };
    for (const char* s : steps) Same(s);
    Same("INSERT INTO T (K) VALUES (1)");
    Same("DELETE FROM T X WHERE X.S IS NULL", "DELETE FROM T WHERE S IS NULL");
}

TEST_F(DMLTest, UpdateAndDeleteErrorsChangeNothing) {
    const struct {
        const char* Sql;
        int32_t Code;
    } cases[] = {
        {"UPDATE T SET NOFIELD = 1", 11590},
        {"UPDATE T I = 1", 30220},
        {"UPDATE T SET I 1", 30221},
        {"UPDATE T SET I = 1 S = 2", 30222},
        {"UPDATE T SET I = 1,", 30223},
        {"UPDATE , SET I = 1", 30217},
        {"UPDATE T SET I = 1 WHER K = 7", 30222},
        {"UPDATE T SET I = 1 WHERE K = 7 ORDER BY S", 12431},
        {"DELETE T", 30184},
        {"DELETE FROM T WHER K = 7", 50621},
        {"DELETE FROM T, A", 50824},
        {"DELETE FROM T ORDER BY S", 50824},
        {"DELETE FROM T WHERE", 30161},
        {"UPDATE T SET K = 2 WHERE K = 1", 30320},       // at once: the engine's refusal
        {"UPDATE T SET K = K + 1 WHERE K = 1", 30320},   // row by row: the same code
    };
    for (bool d : {false, true})
        for (const auto& c : cases) {
            const std::vector<Row> before = Ours("SELECT * FROM T", d);
            EXPECT_EQ(Code(Utf8ToWide(c.Sql), d), c.Code) << c.Sql << " " << LastMessage;
            EXPECT_EQ(difftest::Compare(Ours("SELECT * FROM T", d), before, {}), "") << c.Sql;
        }
}

// Every matching row moves once, also when the change moves it ahead in the index the result
// walks, in both directions of the index.
TEST_F(DMLTest, KeyChangesMoveEachRowOnce) {
    for (const char* order : {"", " DESC"}) {
        for (bool d : {false, true}) {
            SCOPED_TRACE(std::string(d ? "disk" : "memory") + order);
            ASSERT_EQ(Code(u"CREATE TABLE K2 (K INTEGER, V INTEGER)", d), 0);
            ASSERT_EQ(Code(Utf8ToWide(std::string("CREATE INDEX K2K ON K2 (K") + order + ")"),
                           d),
                      0)
                << LastMessage;
            for (int k = 1; k <= 20; ++k)
                ASSERT_EQ(Run("INSERT INTO K2 VALUES (" + std::to_string(k) + ", 0)", d), 1);
            EXPECT_EQ(Run("UPDATE K2 SET K = K + 10 WHERE K >= 5", d), 16);
            EXPECT_EQ(Run("UPDATE K2 SET K = K - 100 WHERE K <= 20", d), 10);
            std::vector<Row> expected;
            for (int k = 1; k <= 30; ++k)
                if (k <= 4 || k >= 15)
                    expected.push_back({Value(std::to_string(k <= 20 ? k - 100 : k))});
            EXPECT_EQ(difftest::Compare(Ours("SELECT K FROM K2", d), expected, {}), "");
            ASSERT_EQ(Code(u"DROP TABLE K2", d), 0);
        }
    }
}

TEST_F(DMLTest, RecordEventsChangeRowByRowWithTheSameResult) {
    // The same statements with and without a record event handler (which forces the changes
    // row by row) leave equal tables; an integer past a field's range is refused (50826) and a
    // fraction goes to the nearest integer, halves to even, in both ways.
    const char* steps[] = {
        "UPDATE W SET SM = 7000",
        "UPDATE W SET SM = -4000 WHERE K > 2",
        "UPDATE W SET I = 2.5 WHERE K = 1",
        "UPDATE W SET I = 3.5 WHERE K = 2",
        "UPDATE W SET I = -2.5 WHERE K = 3",
        "UPDATE W SET F = 3, S = 'z' WHERE K >= 3",
        "UPDATE W SET SM = NULL WHERE K = 4",
        "DELETE FROM W WHERE K = 5",
    };
    std::vector<std::vector<Row>> results;
    for (bool events : {false, true}) {
        for (bool d : {false, true}) {
            SCOPED_TRACE(std::string(d ? "disk" : "memory") + (events ? " events" : ""));
            TQVLDatabase& db = d ? *Disk : *Mem;
            int32_t updates = 0, deletes = 0;
            if (events) {
                db.BeforeUpdateRecord = [&](TDataSet*, const WideString&,
                                            const TQVLArrayOfTQVLVariant&,
                                            const TQVLArrayOfTQVLVariant&, bool&) { ++updates; };
                db.AfterDeleteRecord = [&](TDataSet*, const WideString&,
                                           const TQVLArrayOfTQVLVariant&) { ++deletes; };
            }
            ASSERT_EQ(Code(u"CREATE TABLE W (K INTEGER, SM SMALLINT, I INTEGER, F FLOAT, "
                           u"S VARCHAR(5))",
                           d),
                      0);
            for (int k = 1; k <= 6; ++k)
                ASSERT_EQ(Run("INSERT INTO W VALUES (" + std::to_string(k) + ", 1, 1, 1, 'a')", d),
                          1);
            int32_t affected = 0;
            for (const char* s : steps) affected += Run(s, d);
            EXPECT_EQ(Code(u"UPDATE W SET SM = 70000", d), 50826) << LastMessage;
            EXPECT_EQ(Code(u"UPDATE W SET SM = -40000 WHERE K > 2", d), 50826) << LastMessage;
            EXPECT_EQ(affected, 6 + 4 + 1 + 1 + 1 + 4 + 1 + 1);
            if (events) {
                EXPECT_EQ(updates, 18);
                EXPECT_EQ(deletes, 1);
            }
            results.push_back(Ours("SELECT K, SM, I, F, S FROM W", d));
            ASSERT_EQ(Code(u"DROP TABLE W", d), 0);
            db.BeforeUpdateRecord = nullptr;
            db.AfterDeleteRecord = nullptr;
        }
    }
    const std::vector<Row> expected = {
        {Value("1"), Value("7000"), Value("2"), Value("1"), Value("a")},
        {Value("2"), Value("7000"), Value("4"), Value("1"), Value("a")},
        {Value("3"), Value("-4000"), Value("-2"), Value("3"), Value("z")},
        {Value("4"), Value(), Value("1"), Value("3"), Value("z")},
        {Value("6"), Value("-4000"), Value("1"), Value("3"), Value("z")},
    };
    for (const auto& r : results) EXPECT_EQ(difftest::Compare(r, expected, {}), "");
}

TEST_F(DMLTest, StatementsReachTheDatabaseTheyName) {
    // A second memory and a second disk database, each with its own T.
    auto mem2 = std::make_unique<TQVLDatabase>(nullptr);
    mem2->SetInMemory(true);
    mem2->SetDatabaseName(MemName + "B");
    mem2->Open();
    auto disk2 = std::make_unique<TQVLDatabase>(nullptr);
    disk2->SetDatabaseName(DiskName + "B");
    disk2->SetDatabaseFileNameAnsi(Dir.File("dml2.qvl"));
    disk2->CreateDatabase();
    disk2->Open();
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        TQVLQuery q(nullptr);
        q.SetInMemory(!d);
        q.SetDatabaseName(d ? DiskName + "B" : MemName + "B");
        q.SetSQL(u"CREATE TABLE T (K INTEGER, I INTEGER); INSERT INTO T VALUES (1, 1)");
        q.ExecSQL();
        const std::string other = d ? DiskName + "B" : "MEMORY " + MemName + "B";
        EXPECT_EQ(Run("UPDATE " + other + ".T SET I = 7", d), 1);
        EXPECT_EQ(Run("INSERT INTO " + other + ".T VALUES (2, 2)", d), 1);
        EXPECT_EQ(Run("DELETE FROM " + other + ".T WHERE K = 1", d), 1);
        EXPECT_EQ(Ours("SELECT MIN(I) FROM T", d), (std::vector<Row>{{Value("10")}}));
        EXPECT_EQ(Count("T", d), 10);
        q.SetSQL(u"SELECT K, I FROM T");
        q.Open();
        ASSERT_EQ(q.RecordCount(), 1);
        EXPECT_EQ(q.FieldByName(u"I")->GetAsInteger(), 2);
        q.Close();
    }
    disk2->Close();
    mem2->Close();
}

TEST_F(DMLTest, KeptScriptAppliesNewParameterValuesOnEveryRun) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        TQVLQuery q(nullptr);
        q.SetInMemory(!d);
        q.SetDatabaseName(d ? DiskName : MemName);
        q.SetSQL(u"UPDATE T SET I = :v WHERE K = :k; DELETE FROM T WHERE K = :gone; "
                 u"INSERT INTO A SELECT * FROM T WHERE K = :k");
        q.Prepare();
        for (int run = 1; run <= 3; ++run) {
            q.ParamByName(u"v")->SetAsInteger(100 + run);
            q.ParamByName(u"k")->SetAsInteger(run);
            q.ParamByName(u"gone")->SetAsInteger(10 - run);
            q.ExecSQL();
            EXPECT_EQ(q.RowsAffected(), 3) << run;
        }
        q.UnPrepare();
        EXPECT_EQ(Ours("SELECT K, I FROM A", d),
                  (std::vector<Row>{{Value("1"), Value("101")},
                                    {Value("2"), Value("102")},
                                    {Value("3"), Value("103")}}));
        EXPECT_EQ(Count("T", d), 7);
        // Nothing of the kept statements holds the table any longer.
        EXPECT_EQ(Code(u"DROP TABLE A", d), 0) << LastMessage;
    }
}

// A kept UPDATE by key keeps its value cells from run to run: each run stores its own value as a
// new statement would (a long text cut, an empty one NULL, a short one after a long one whole, a
// refused integer changing nothing), and a kept DELETE by key takes its row out of the index.
TEST_F(DMLTest, KeptChangesByKeyStoreEachRunsOwnValue) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        TQVLQuery update(nullptr), remove(nullptr);
        for (TQVLQuery* q : {&update, &remove}) {
            q->SetInMemory(!d);
            q->SetDatabaseName(d ? DiskName : MemName);
        }
        update.SetSQL(u"UPDATE T SET S = :s, I = :i WHERE K = :k");
        remove.SetSQL(u"DELETE FROM T WHERE K = :k");
        update.Prepare();
        remove.Prepare();
        struct {
            int32_t Key;
            const char* Text; // nullptr: NULL
            int64_t Number;
            int32_t Code; // 0, or the run's native code
        } runs[] = {{1, "abcdefghijklmnopqrstuvwxyz", 11, 0}, {2, "", 12, 0},
                    {3, "ab", 13, 0},  {4, nullptr, 14, 0},
                    {5, "kept", 2147483648LL, 50826}, {5, "x", 15, 0}};
        for (const auto& r : runs) {
            update.ParamByName(u"k")->SetAsInteger(r.Key);
            if (r.Text == nullptr)
                update.ParamByName(u"s")->Clear();
            else
                update.ParamByName(u"s")->SetAsString(r.Text);
            update.ParamByName(u"i")->SetAsLargeInt(r.Number);
            int32_t code = 0;
            try {
                update.ExecSQL();
                EXPECT_EQ(update.RowsAffected(), 1) << r.Key;
            } catch (const EQVLException& e) {
                code = e.NativeError();
            }
            EXPECT_EQ(code, r.Code) << r.Key;
        }
        const int32_t deletes[][2] = {{6, 1}, {7, 1}, {6, 0}}; // key, rows affected
        for (const auto& del : deletes) {
            remove.ParamByName(u"k")->SetAsInteger(del[0]);
            remove.ExecSQL();
            EXPECT_EQ(remove.RowsAffected(), del[1]) << del[0];
        }
        update.UnPrepare();
        remove.UnPrepare();
        EXPECT_EQ(Ours("SELECT K, I, S FROM T WHERE K <= 7", d),
                  (std::vector<Row>{{Value("1"), Value("11"), Value("abcdefghijklmnopqrst")},
                                    {Value("2"), Value("12"), Value()},
                                    {Value("3"), Value("13"), Value("ab")},
                                    {Value("4"), Value("14"), Value()},
                                    {Value("5"), Value("15"), Value("x")}}));
        EXPECT_TRUE(Ours("SELECT K FROM T WHERE K = 6", d).empty());
        EXPECT_EQ(Run("INSERT INTO T (K, I) VALUES (6, 60)", d), 1);
        EXPECT_EQ(Ours("SELECT I FROM T WHERE K = 6", d), (std::vector<Row>{{Value("60")}}));
    }
}

TEST_F(DMLTest, CopiesApplyTheirWholeContentOnEveryRun) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        TQVLQuery query(nullptr);
        query.SetInMemory(!d);
        query.SetDatabaseName(d ? DiskName : MemName);
        for (const char* sql : {"UPDATE T SET I = I + 1 WHERE K <= 2",
                                "INSERT INTO A (K, I) SELECT K, I FROM T WHERE K = 1",
                                "INSERT INTO A (K) VALUES (77)", "DELETE FROM A WHERE K = 77"}) {
            TQVLBaseSQLProcessor processor(&query);
            TQVLLexer lexer(Utf8ToWide(sql), nullptr);
            ASSERT_TRUE(lexer.GetNextCommand());
            TToken token;
            lexer.GetCurrentToken(token);
            std::unique_ptr<TQVLSQLCommand> parsed = processor.ParseSQLCommand(lexer, token);
            std::unique_ptr<TQVLSQLCommand> copy = parsed->MakeCopy(nullptr, nullptr);
            parsed.reset();
            for (int run = 0; run < 2; ++run) {
                bool readOnly = false;
                copy->ExecSQL(true, false, readOnly);
            }
        }
        EXPECT_EQ(Ours("SELECT K, I FROM T WHERE K <= 2", d),
                  (std::vector<Row>{{Value("1"), Value("12")}, {Value("2"), Value("22")}}));
        EXPECT_EQ(Ours("SELECT K, I FROM A", d),
                  (std::vector<Row>{{Value("1"), Value("12")}, {Value("1"), Value("12")}}));
    }
}

TEST_F(DMLTest, ExportedRowsRunBackIntoANewDatabase) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Run("UPDATE T SET S = 'it''s', M = NULL WHERE K = 4", d), 1);
        const WideString script =
            Table(u"T", d)->ExportTableToSQL(true, false, true, false, true, true, true, false);
        auto other = std::make_unique<TQVLDatabase>(nullptr);
        other->SetInMemory(true);
        const AnsiString name = MemName + (d ? "XD" : "XM");
        other->SetDatabaseName(name);
        other->Open();
        TQVLQuery q(nullptr);
        q.SetInMemory(true);
        q.SetDatabaseName(name);
        q.SetSQL(script);
        ASSERT_NO_THROW(q.ExecSQL()) << WideToUtf8(script);
        const std::string all = "SELECT K, I, S, F, M FROM T";
        EXPECT_EQ(difftest::Compare(OursIn(all, name, true), Ours(all, d), {}), "")
            << WideToUtf8(script);
        other->Close();
    }
}

TEST_F(DMLTest, ValuesOfEveryKindStoreAndClear) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE B (K INTEGER, BT BYTES(16), DT DATE, M MEMO, W WIDESTRING(9))",
                       d),
                  0)
            << LastMessage;
        ASSERT_EQ(Run("INSERT INTO B VALUES (1, 'abc', NULL, 'wide memo text', 'w')", d), 1);
        auto t = Table(u"B", d);
        t->Open();
        const std::vector<uint8_t> bytes = static_cast<TBytesField*>(t->FieldByName(u"BT"))->GetAsBytes();
        ASSERT_EQ(bytes.size(), 16u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "abc");
        for (size_t i = 4; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
        EXPECT_EQ(static_cast<TBlobField*>(t->FieldByName(u"M"))->GetAsBytes().size(), 14u);
        t->Close();
        ASSERT_EQ(Run("UPDATE B SET BT = NULL, DT = NULL, M = NULL, W = NULL", d), 1);
        EXPECT_EQ(Ours("SELECT BT, DT, M, W FROM B", d),
                  (std::vector<Row>{{Value(), Value(), Value(), Value()}}));
    }
}

// On 100,000 rows a change by key reads the rows of the key, not the table: through the index
// on K, whether the rows change at once or one by one.
TEST_F(DMLTest, KeyConditionsReadOnlyTheRowsOfTheKey) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE P (K INTEGER, I INTEGER)", d), 0);
        ASSERT_EQ(Code(u"CREATE UNIQUE INDEX PK ON P (K)", d), 0);
        {
            auto t = Table(u"P", d);
            t->Open();
            for (int32_t k = 0; k < 100000; ++k) {
                t->Append();
                t->Fields(0)->SetAsInteger(k);
                t->Fields(1)->SetAsInteger(0);
                t->Post();
            }
            t->Close();
        }
        testkit::CountedSourceCursors counted;
        const struct {
            const char* Sql;
            int32_t Rows;
            int64_t MaxReads;
        } cases[] = {
            {"UPDATE P SET I = 5 WHERE K = 777", 1, 6},
            {"UPDATE P SET I = I + 1 WHERE K = 778", 1, 6},
            {"UPDATE P SET I = 6 WHERE K BETWEEN 1000 AND 1099", 100, 106},
            // Row by row: the walk that takes the bookmarks, then each row again.
            {"UPDATE P SET I = I + 1 WHERE K BETWEEN 2000 AND 2099", 100, 2 * 100 + 6},
            {"DELETE FROM P WHERE K = 888", 1, 6},
            {"DELETE FROM P WHERE K BETWEEN 3000 AND 3099", 100, 106},
        };
        for (const auto& c : cases) {
            counted.Clear();
            EXPECT_EQ(Run(c.Sql, d), c.Rows) << c.Sql;
            EXPECT_GE(counted.LastReads(), 0) << c.Sql;
            EXPECT_LE(counted.LastReads(), c.MaxReads) << c.Sql;
        }
        // Row by row (a record event): the walk, each row again and the row after each delete.
        TQVLDatabase& db = d ? *Disk : *Mem;
        db.AfterDeleteRecord = [](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&) {};
        counted.Clear();
        EXPECT_EQ(Run("DELETE FROM P WHERE K BETWEEN 4000 AND 4099", d), 100);
        EXPECT_LE(counted.LastReads(), 3 * 100 + 6);
        db.AfterDeleteRecord = nullptr;
        EXPECT_EQ(Count("P", d), 100000 - 201);
    }
}

// DROP TABLE drops a table whose foreign keys name only the table itself, with rows or without
// and with a cascade action, on either engine, and its name is free again; a link to another
// table still needs CASCADE (11481 inside the drop's 30250), and the other table is then free
// to go.
TEST_F(DMLTest, DropOfASelfReferencingTable) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        const char* forms[] = {
            "CREATE TABLE E (K INTEGER PRIMARY KEY, P INTEGER, FOREIGN KEY FKE (P) REFERENCES E)",
            "CREATE TABLE E (K INTEGER PRIMARY KEY, P INTEGER, "
            "FOREIGN KEY FKE (P) REFERENCES E ON DELETE CASCADE)",
            "CREATE TABLE E (K INTEGER PRIMARY KEY, P INTEGER, Q INTEGER, "
            "FOREIGN KEY FKE (P) REFERENCES E, FOREIGN KEY FKQ (Q) REFERENCES E)"};
        for (const char* create : forms)
            for (int rows : {0, 3}) {
                ASSERT_EQ(Code(Utf8ToWide(create), d), 0) << create << LastMessage;
                for (int k = 1; k <= rows; ++k)
                    ASSERT_EQ(Run("INSERT INTO E (K, P) VALUES (" + std::to_string(k) + ", " +
                                      (k == 1 ? std::string("NULL") : std::to_string(k - 1)) +
                                      ")",
                                  d),
                              1);
                EXPECT_EQ(Code(u"DROP TABLE E", d), 0) << create << LastMessage;
                EXPECT_NE(Code(u"SELECT * FROM E", d), 0) << create;
            }
        ASSERT_EQ(Code(u"CREATE TABLE R (K INTEGER PRIMARY KEY)", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"CREATE TABLE E (K INTEGER PRIMARY KEY, P INTEGER, Q INTEGER, "
                       u"FOREIGN KEY FKE (P) REFERENCES E, FOREIGN KEY FKR (Q) REFERENCES R)",
                       d),
                  0)
            << LastMessage;
        ASSERT_EQ(Run("INSERT INTO R VALUES (1)", d), 1);
        ASSERT_EQ(Run("INSERT INTO E VALUES (1, NULL, 1)", d), 1);
        EXPECT_EQ(Code(u"DROP TABLE E", d), 30250);
        EXPECT_NE(LastMessage.find("11481"), std::string::npos) << LastMessage;
        EXPECT_EQ(Count("E", d), 1);
        EXPECT_EQ(Code(u"DROP TABLE E CASCADE", d), 0) << LastMessage;
        EXPECT_EQ(Code(u"DROP TABLE R", d), 0) << LastMessage;
    }
}

// A table whose foreign key names the table itself, made by CREATE TABLE on either engine; a
// row-by-row DELETE (a record event set) whose cascade removes rows the statement has not yet
// reached passes over them, and so do UPDATE and DELETE when a handler removes a row ahead.
// SQLite, with its foreign keys on, is the oracle of what is left.
TEST_F(DMLTest, SelfReferencingCascadeWithRecordEvents) {
    ASSERT_EQ(sqlite3_exec(Lite, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string create =
        "CREATE TABLE C (K INTEGER PRIMARY KEY, P INTEGER, V INTEGER, "
        "FOREIGN KEY FKC (P) REFERENCES C ON DELETE CASCADE)";
    ASSERT_EQ(sqlite3_exec(Lite,
                           "CREATE TABLE C (K INTEGER PRIMARY KEY, P INTEGER, V INTEGER, "
                           "FOREIGN KEY (P) REFERENCES C ON DELETE CASCADE)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // A tree: 1 <- 2 <- 3 <- 4 and 1 <- 5; 6 <- 7 stands apart.
    const char* rows[] = {"(1, NULL, 10)", "(2, 1, 20)", "(3, 2, 30)", "(4, 3, 40)",
                          "(5, 1, 50)",    "(6, NULL, 60)", "(7, 6, 70)"};
    auto fill = [&](bool Disk) {
        for (const char* r : rows) ASSERT_EQ(Run(std::string("INSERT INTO C VALUES ") + r, Disk), 1);
    };
    auto fillLite = [&] {
        for (const char* r : rows)
            ASSERT_EQ(sqlite3_exec(Lite, (std::string("INSERT INTO C VALUES ") + r).c_str(),
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
    };
    fillLite();
    const std::string all = "SELECT K, P, V FROM C";
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(Utf8ToWide(create), d), 0) << LastMessage;
        fill(d);
        TQVLDatabase& db = d ? *Disk : *Mem;
        int32_t deleted = 0;
        db.AfterDeleteRecord = [&](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&) {
            ++deleted;
        };
        // The cascade from 1 removes 2, 3, 4 and 5 before the statement reaches them.
        EXPECT_EQ(Code(u"DELETE FROM C WHERE K <= 5", d), 0) << LastMessage;
        EXPECT_EQ(difftest::Compare(Ours(all, d),
                                    {{Value("6"), Value(), Value("60")},
                                     {Value("7"), Value("6"), Value("70")}},
                                    {}),
                  "");
        // Every row goes, some of them by the cascade.
        EXPECT_EQ(Code(u"DELETE FROM C", d), 0) << LastMessage;
        EXPECT_EQ(Count("C", d), 0);
        EXPECT_GE(deleted, 2);
        db.AfterDeleteRecord = nullptr;
    }
    ASSERT_EQ(sqlite3_exec(Lite, "DELETE FROM C WHERE K <= 5", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(Lite, "DELETE FROM C", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(LiteRows(all).size(), 0u);

    // A handler that deletes a row the statement has not yet visited: the row is passed over.
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        fill(d);
        TQVLDatabase& db = d ? *Disk : *Mem;
        bool busy = false;
        auto removeSeven = [&] {
            if (busy) return;
            busy = true;
            Exec(u"DELETE FROM C WHERE K = 7", d);
            busy = false;
        };
        db.BeforeUpdateRecord = [&](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&,
                                    const TQVLArrayOfTQVLVariant&, bool&) { removeSeven(); };
        EXPECT_EQ(Code(u"UPDATE C SET V = V + 1 WHERE K >= 6", d), 0) << LastMessage;
        db.BeforeUpdateRecord = nullptr;
        EXPECT_EQ(difftest::Compare(Ours("SELECT K, V FROM C WHERE K >= 6", d),
                                    {{Value("6"), Value("61")}}, {}),
                  "");
        ASSERT_EQ(Run("INSERT INTO C VALUES (7, 6, 70)", d), 1);
        db.BeforeDeleteRecord = [&](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&,
                                    bool&) { removeSeven(); };
        EXPECT_EQ(Code(u"DELETE FROM C WHERE K = 5 OR K = 7", d), 0) << LastMessage;
        db.BeforeDeleteRecord = nullptr;
        EXPECT_EQ(Count("C", d), 5);
        // A handler that changes a row ahead so that it no longer meets the condition: the
        // statement reads the row again when it reaches it and passes over it.
        const char16_t* change = u"UPDATE C SET V = 0 WHERE K = 4";
        auto changeAhead = [&] {
            if (busy) return;
            busy = true;
            Exec(change, d);
            busy = false;
        };
        db.BeforeUpdateRecord = [&](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&,
                                    const TQVLArrayOfTQVLVariant&, bool&) { changeAhead(); };
        EXPECT_EQ(Code(u"UPDATE C SET V = V + 1 WHERE V >= 30", d), 0) << LastMessage;
        db.BeforeUpdateRecord = nullptr;
        change = u"UPDATE C SET V = 0 WHERE K = 6";
        db.BeforeDeleteRecord = [&](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&,
                                    bool&) { changeAhead(); };
        EXPECT_EQ(Code(u"DELETE FROM C WHERE V >= 30", d), 0) << LastMessage;
        db.BeforeDeleteRecord = nullptr;
        EXPECT_EQ(difftest::Compare(Ours("SELECT K, V FROM C", d),
                                    {{Value("1"), Value("10")},
                                     {Value("2"), Value("20")},
                                     {Value("6"), Value("0")}},
                                    {}),
                  "");
    }
}

// Statements that change many index pages the transaction had changed already, then fail late:
// each is undone to where it began (a mark keeps only the bytes each index page uses), and the
// table, its indexes and the reads through them stand exactly as before it, also once the
// transaction commits and the disk database is opened again.
TEST_F(DMLTest, FailedStatementOverManyChangedPagesIsUndoneToItsMark) {
    const char* setup[] = {
        "CREATE TABLE W (K INTEGER NOT NULL, J INTEGER, S VARCHAR(30))",
        "CREATE UNIQUE INDEX WK ON W (K)",
        "CREATE INDEX WJ ON W (J, S)",
        "CREATE TABLE X (K INTEGER, J INTEGER, S VARCHAR(30))",
        "INSERT INTO W VALUES (1, 5000, 'a key long enough to fill')"};
    const std::string reads[] = {
        "SELECT K, J, S FROM W",
        "SELECT K, J FROM W WHERE J BETWEEN 3000 AND 4500 ORDER BY J",
        "SELECT K FROM W WHERE K >= 1500 ORDER BY K DESC",
        "SELECT COUNT(*), MIN(K), MAX(J) FROM W WHERE K > 700"};
    struct TFailure {
        const char* Sql;
        int32_t Code;
    };
    const TFailure failures[] = {
        // The last row of X meets a key of W, after every other row went in.
        {"INSERT INTO W SELECT * FROM X", 11350},
        {"UPDATE W SET J = J - 7, K = CASE WHEN K = 2040 THEN 2 ELSE K END", 30320},
    };
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        for (const char* s : setup) ASSERT_EQ(Code(Utf8ToWide(s), d), 0) << s << LastMessage;
        for (int n = 1; n < 2048; n *= 2) {
            const std::string step = std::to_string(n);
            ASSERT_EQ(Run("INSERT INTO W SELECT K + " + step + ", J - " + step + ", S FROM W", d),
                      n);
        }
        ASSERT_EQ(Run("INSERT INTO X SELECT K + 5000, J, S FROM W", d), 2048);
        ASSERT_EQ(Run("INSERT INTO X VALUES (2, 0, 'dup')", d), 1);
        // The transaction changes the pages first (and leaves some of them thin), so that the
        // failing statements find them private.
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
        ASSERT_EQ(Run("UPDATE W SET J = J + 1", d), 2048);
        ASSERT_EQ(Run("DELETE FROM W WHERE K BETWEEN 100 AND 400", d), 301);
        const std::string audit = sqltest::AuditTable(*Session(d), u"W", u"WK");
        ASSERT_EQ(sqltest::AuditFault(audit), "");
        std::vector<std::vector<Row>> before;
        for (const std::string& r : reads) before.push_back(Ours(r, d));
        const auto same = [&](const char* When) {
            EXPECT_EQ(sqltest::AuditTable(*Session(d), u"W", u"WK"), audit) << When;
            for (size_t i = 0; i < std::size(reads); ++i)
                EXPECT_EQ(difftest::Compare(Ours(reads[i], d), before[i], {}), "")
                    << When << ": " << reads[i];
        };
        for (const TFailure& f : failures) {
            EXPECT_EQ(Code(Utf8ToWide(f.Sql), d), f.Code) << f.Sql << " " << LastMessage;
            same(f.Sql);
        }
        ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
        same("after COMMIT");
        if (d) {
            Disk->Close();
            Disk->Open();
            same("after the database opened again");
        }
    }
}

} // namespace
} // namespace qvl::dmltest
