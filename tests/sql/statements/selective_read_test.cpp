// Reads of only the fields a scan uses: a statement's results stay SQLite's, a record read with
// some fields is read whole before another field, an edit, a post or a delete meets it, and a
// scan that meets another session's changes sees them only once committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/fields.h"
#include "storage/session/cursor.h"
#include "tests/sql/statements/dml_kit.h"

namespace qvl::dmltest {
namespace {

using difftest::Row;
using difftest::Value;

class SelectiveReadTest : public DMLTest {
protected:
    // T's rows 1..10 with K = 4 holding NULLs in S and M, and A holding rows 1..5 of T.
    void SetUp() override {
        DMLTest::SetUp();
        Same("UPDATE T SET S = NULL, M = NULL WHERE K = 4");
        Same("INSERT INTO A SELECT * FROM T WHERE K < 6",
             "INSERT INTO A SELECT * FROM T WHERE K < 6");
    }

    // T opened on the database, reading only the fields it has used.
    std::unique_ptr<TQVLTable> Selective(bool OnDisk) {
        auto t = Table(u"T", OnDisk);
        t->Open();
        t->Handle()->SetSelectiveReads(true);
        t->First();
        return t;
    }
    static std::string Text(TQVLTable& T, const char16_t* Field) {
        TField* f = T.FieldByName(Field);
        return f->IsNull() ? "<null>" : WideToUtf8(f->GetAsWideString());
    }
    // Every row of T on both of ours agrees with SQLite's.
    void ExpectSameT(const std::string& Why) {
        const std::string all = "SELECT K, I, S, F, M FROM T";
        for (bool d : {false, true})
            EXPECT_EQ(difftest::Compare(Ours(all, d), LiteRows(all), {}), "")
                << Why << (d ? " (disk)" : " (memory)");
    }
};

// Statements whose sources read some columns: the used ones in the select list, only in WHERE,
// only in ORDER BY, in a join's condition, in a correlated sub-query, VARCHAR and MEMO columns,
// NULLs.
TEST_F(SelectiveReadTest, StatementsGiveSQLiteResults) {
    const struct {
        const char* Sql;
        std::vector<size_t> OrderKeys;
    } cases[] = {
        {"SELECT K, S FROM T WHERE I > 30", {}},
        {"SELECT K FROM T WHERE S IS NOT NULL ORDER BY S DESC", {0}},
        {"SELECT K, M FROM T WHERE F > 2 ORDER BY F DESC", {0}},
        {"SELECT I, COUNT(*), MAX(S) FROM T GROUP BY I", {}},
        {"SELECT COUNT(*), SUM(I) FROM T WHERE S IS NULL OR M = 'memo 7'", {}},
        {"SELECT T.K, A.S, A.M FROM T INNER JOIN A ON T.K = A.K WHERE T.S IS NOT NULL AND T.S <> 's3'", {}},
        {"SELECT T.K, A.I FROM T LEFT OUTER JOIN A ON T.I = A.I WHERE T.K > 3", {}},
        {"SELECT K FROM T WHERE EXISTS (SELECT * FROM A WHERE A.K = T.K AND A.M = T.M)", {}},
        {"SELECT K, S FROM T WHERE K IN (SELECT K FROM A WHERE S IS NOT NULL AND S <> 's2')", {}},
    };
    for (const auto& c : cases)
        for (bool d : {false, true})
            EXPECT_EQ(difftest::Compare(Ours(c.Sql, d), LiteRows(c.Sql), c.OrderKeys), "")
                << c.Sql << (d ? " (disk)" : " (memory)");
}

// A cursor that has read K alone reads the next rows with K only; whatever comes next reads
// the row whole first: another field's value, a NULL, a MEMO, an edit, a post, a delete.
TEST_F(SelectiveReadTest, PartialRecordsAreReadWholeBeforeUse) {
    struct Step {
        const char* Name;
        // Runs on the cursor standing on K = 2 (read with K only); the change SQLite mirrors.
        std::function<void(TQVLTable&)> Run;
        const char* Lite;
    };
    const Step steps[] = {
        {"another field's value",
         [](TQVLTable& T) {
             EXPECT_EQ(Text(T, u"S"), "s2");
             EXPECT_EQ(Text(T, u"M"), "memo 2");
             T.Next();
             T.Next(); // K = 4, read with K and S: S NULL, F read whole again
             EXPECT_EQ(Text(T, u"K"), "4");
             EXPECT_EQ(Text(T, u"S"), "<null>");
             EXPECT_EQ(Text(T, u"F"), "4.5");
             EXPECT_EQ(Text(T, u"M"), "<null>");
         },
         nullptr},
        {"a whole number learned after the row was read",
         [](TQVLTable& T) {
             // I joins the fields read after the row was read with K only: the row's I is stale
             // until the row is read whole.
             TQVLCursor& c = *T.Handle();
             c.AddSelectiveField(1);
             int64_t i = 0;
             ASSERT_TRUE(T.ReadIntegerField(1, i));
             EXPECT_EQ(i, 20);
             EXPECT_EQ(Text(T, u"S"), "s2");
         },
         nullptr},
        {"an edit of one field",
         [](TQVLTable& T) {
             T.Edit();
             T.FieldByName(u"I")->SetAsInteger(999);
             T.Post();
         },
         "UPDATE T SET I = 999 WHERE K = 2"},
        {"an edit of a MEMO",
         [](TQVLTable& T) {
             T.Edit();
             T.FieldByName(u"M")->SetAsWideString(u"changed");
             T.Post();
         },
         "UPDATE T SET M = 'changed' WHERE K = 2"},
        {"a delete", [](TQVLTable& T) { T.Delete(); }, "DELETE FROM T WHERE K = 2"},
    };
    for (const Step& s : steps) {
        for (bool d : {false, true}) {
            SCOPED_TRACE(std::string(s.Name) + (d ? " (disk)" : " (memory)"));
            auto t = Selective(d);
            ASSERT_EQ(Text(*t, u"K"), "1");
            t->Next();
            ASSERT_EQ(Text(*t, u"K"), "2");
            TQVLCursor& c = *t->Handle();
            EXPECT_GT(c.FPartialReads, 0u);
            const uint64_t completed = c.FCompletedReads;
            s.Run(*t);
            EXPECT_GT(c.FCompletedReads, completed);
            t->Close();
        }
        if (s.Lite != nullptr)
            ASSERT_EQ(sqlite3_exec(Lite, s.Lite, nullptr, nullptr, nullptr), SQLITE_OK);
        ExpectSameT(s.Name);
    }
    ExpectSameT("after every step");
}

// Another session's changes meet a partial scan: uncommitted ones stay unseen (the scan reads
// the row whole as committed), committed ones are read whole, and the changing session's own
// scans, with its changes pending, see them.
TEST_F(SelectiveReadTest, ScanMeetsAnotherSessionsCommitConcurrency) {
    ASSERT_EQ(Code(u"CREATE TABLE C (K INTEGER, S VARCHAR(30), M MEMO)", true), 0) << LastMessage;
    {
        auto t = Table(u"C", true);
        t->Open();
        for (int32_t k = 0; k < 300; ++k) {
            t->Append();
            t->Fields(0)->SetAsInteger(k);
            t->Fields(1)->SetAsWideString(u"old " + Utf8ToWide(std::to_string(k)));
            t->Fields(2)->SetAsWideString(u"memo " + Utf8ToWide(std::to_string(k)));
            t->Post();
        }
        t->Close();
    }
    auto other = Second("SELECTIVEB");
    auto otherRows = [&](const std::string& Sql) {
        return OursIn(Sql, "SELECTIVEB", false);
    };
    auto scan = Table(u"C", true);
    scan->Open();
    scan->Handle()->SetSelectiveReads(true);
    scan->First();
    int32_t k = 0;
    for (; k < 100; ++k, scan->Next()) ASSERT_EQ(scan->Fields(0)->GetAsInteger(), k);

    other->StartTransaction();
    ASSERT_NO_THROW(otherRows("SELECT COUNT(*) FROM C")); // the session opens its tables
    {
        TQVLQuery q(nullptr);
        q.SetInMemory(false);
        q.SetDatabaseName("SELECTIVEB");
        q.SetSQL(u"UPDATE C SET S = 'new', M = 'changed' WHERE K >= 100");
        q.ExecSQL();
        EXPECT_EQ(q.RowsAffected(), 200);
    }
    // Its own scans, with the changes pending, see them (a GROUP BY and a filter on the text).
    const std::vector<Row> groups = otherRows("SELECT S, COUNT(*) FROM C WHERE K >= 50 GROUP BY S");
    EXPECT_EQ(groups.size(), 51u);
    EXPECT_NE(std::find(groups.begin(), groups.end(), Row{Value("new"), Value("200")}),
              groups.end());
    EXPECT_EQ(otherRows("SELECT COUNT(*) FROM C WHERE M = 'changed' AND S = 'new'"),
              (std::vector<Row>{{Value("200")}}));
    // Ours does not: the scan reads K = 100 .. 149 with K alone, then S of one row whole.
    for (; k < 150; ++k, scan->Next()) ASSERT_EQ(scan->Fields(0)->GetAsInteger(), k);
    EXPECT_EQ(Text(*scan, u"S"), "old 150");
    EXPECT_EQ(Text(*scan, u"M"), "memo 150");
    EXPECT_EQ(Ours("SELECT COUNT(*) FROM C WHERE M = 'changed'", true),
              (std::vector<Row>{{Value("0")}}));

    other->Commit();
    // Rows read from now on show the committed values, whole.
    for (++k, scan->Next(); k < 300; ++k, scan->Next()) {
        ASSERT_FALSE(scan->Eof());
        ASSERT_EQ(scan->Fields(0)->GetAsInteger(), k);
        ASSERT_EQ(Text(*scan, u"S"), "new");
        ASSERT_EQ(Text(*scan, u"M"), "changed");
    }
    EXPECT_TRUE(scan->Eof());
    EXPECT_GT(scan->Handle()->FPartialReads, 100u);
    scan->Close();
    EXPECT_EQ(Ours("SELECT S, COUNT(*) FROM C GROUP BY S", true).size(), 101u);
    other->Close();
}

// Sessions scanning one disk table side by side, each reading its rows with no field first and
// then whole (the set of fields forgotten after every row): a whole read made beside another
// session's read of the table must give the row the bookmark names, never the other one's.
TEST_F(SelectiveReadTest, PartialRowsReadWholeBesideOtherScansConcurrency) {
    ASSERT_EQ(Code(u"CREATE TABLE W (K INTEGER, S VARCHAR(30), D INTEGER)", true), 0)
        << LastMessage;
    constexpr int32_t Rows = 150, Readers = 4, Passes = 2;
    {
        auto t = Table(u"W", true);
        t->Open();
        for (int32_t k = 0; k < Rows; ++k) {
            t->Append();
            t->Fields(0)->SetAsInteger(k);
            t->Fields(1)->SetAsWideString(u"row " + Utf8ToWide(std::to_string(k)));
            t->Fields(2)->SetAsInteger(k * 3);
            t->Post();
        }
        t->Close();
    }
    std::vector<std::unique_ptr<TQVLDatabase>> sessions;
    for (int i = 0; i < Readers; ++i) sessions.push_back(Second("SELECTIVEW" + std::to_string(i)));
    std::vector<std::string> faults(Readers);
    std::vector<uint64_t> completed(Readers, 0);
    auto reader = [&](int Me) {
        try {
            TQVLTable t(nullptr);
            t.SetInMemory(false);
            t.SetDatabaseName("SELECTIVEW" + std::to_string(Me));
            t.SetTableName(u"W");
            t.Open();
            TQVLCursor& c = *t.Handle();
            for (int pass = 0; pass < Passes && faults[Me].empty(); ++pass) {
                int32_t seen = 0;
                c.SetSelectiveReads(true);
                for (t.First(); !t.Eof() && faults[Me].empty(); t.Next(), ++seen) {
                    const int32_t k = t.Fields(0)->GetAsInteger();
                    const std::string s = Text(t, u"S");
                    const int32_t d = t.Fields(2)->GetAsInteger();
                    if (k != seen || s != "row " + std::to_string(k) || d != k * 3)
                        faults[Me] = "row " + std::to_string(seen) + " read as K " +
                                     std::to_string(k) + ", S " + s + ", D " + std::to_string(d);
                    c.SetSelectiveReads(true); // the next row is read with no field
                }
                if (faults[Me].empty() && seen != Rows)
                    faults[Me] = std::to_string(seen) + " rows in a pass";
            }
            completed[Me] = c.FCompletedReads;
            t.Close();
        } catch (const EQVLException& e) {
            faults[Me] = std::to_string(e.NativeError()) + " " + e.what();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < Readers; ++i) threads.emplace_back(reader, i);
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < Readers; ++i) {
        EXPECT_EQ(faults[i], "") << "reader " << i;
        // The premise: the rows were read partial and then whole.
        EXPECT_GE(completed[i], uint64_t{Rows}) << "reader " << i;
    }
    for (auto& s : sessions) s->Close();
}

} // namespace
} // namespace qvl::dmltest
