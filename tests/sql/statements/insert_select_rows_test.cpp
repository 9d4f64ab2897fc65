// INSERT ... SELECT moves the rows of its query record to record where every column goes to a
// field of the same stored kind and size, and copies them field by field otherwise (and
// whenever the database component's record events are to see the rows). Both ways must store
// the same rows: each case runs once into X, as it comes, and once into Z with a record event
// that changes nothing (which takes the field-by-field copy), and the two tables must audit
// equal, with the same code and row count, on memory and on disk, and after a reopen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sql/statements/dml_kit.h"
#include "storage/schema/record_buffer.h"
#include "tests/sql/statements/table_audit_kit.h"

namespace qvl::dmltest {
namespace {

class InsertSelectRows : public DMLTest {
protected:
    void SetUp() override {
        DMLTest::SetUp();
        const char* source[] = {
            "CREATE TABLE S (K INTEGER, SI SMALLINT, L LARGEINT, B BOOLEAN, F FLOAT, C CHAR(4), "
            "V VARCHAR(8), W WIDESTRING(5), D DATE)",
            "INSERT INTO S (K, SI, L, B, F, C, V, W) VALUES (1, 1, 1, TRUE, 1.5, 'ab', "
            "'abcdefgh', 'wxyzv')",
            // Empty texts, the smallest values.
            "INSERT INTO S (K, SI, L, B, F, C, V, W) VALUES (2, -32768, -9223372036854775807, "
            "FALSE, -2.25, '', '', '')",
            "INSERT INTO S (K) VALUES (3)",
            "INSERT INTO S (K, SI, L, B, F, C, V, W) VALUES (4, 32767, 9223372036854775807, TRUE, "
            "1e300, 'abcd', 'a', '\xc3\xa9\xe2\x82\xac')",
            // A long text after a short one and the other way round.
            "INSERT INTO S (K, V, W) VALUES (5, 'xy', 'q')",
            "INSERT INTO S (K, V, W) VALUES (NULL, 'klmnopq', 'rstuv')"};
        for (bool d : {false, true})
            for (const char* s : source) ASSERT_EQ(Code(Utf8ToWide(s), d), 0) << s << LastMessage;
    }
    // Runs Sql in SQLite and on both engines, each to succeed.
    void Both(const std::string& Sql) {
        ASSERT_EQ(sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << Sql;
        for (bool d : {false, true}) ASSERT_EQ(Code(Utf8ToWide(Sql), d), 0) << LastMessage;
    }
    // The audit of X or Z, an index of Z (ZI) named as X's (XI).
    std::string Audit(const char16_t* Table, bool OnDisk) {
        std::string audit = sqltest::AuditTable(*Session(OnDisk), Table, u"");
        const size_t at = audit.find("index ZI ");
        if (at != std::string::npos) audit.replace(at, 9, "index XI ");
        return audit;
    }
};

struct TMoveCase {
    const char* Name;
    const char* Table;     // %T: X or Z
    const char* Statement; // run twice in a row
    bool Refused = false;  // the second run, in a transaction, refuses rows (11350)
};

const TMoveCase MoveCases[] = {
    {"EveryKindMoved",
     "CREATE TABLE %T (K INTEGER, SI SMALLINT, L LARGEINT, B BOOLEAN, F FLOAT, C CHAR(4), "
     "V VARCHAR(8), W WIDESTRING(5))",
     "INSERT INTO %T SELECT K, SI, L, B, F, C, V, W FROM S"},
    {"ByNameInAnotherOrder",
     "CREATE TABLE %T (K INTEGER, X INTEGER, V VARCHAR(8), W WIDESTRING(5))",
     "INSERT INTO %T (W, K, V) SELECT W, K, V FROM S WHERE K IS NULL OR K <> 3"},
    {"DefaultsAndAutoincrementOfFieldsLeftOut",
     "CREATE TABLE %T (ID AUTOINC(INTEGER), K INTEGER, V VARCHAR(8) DEFAULT 'dflt', "
     "N INTEGER DEFAULT 42, T VARCHAR(6) DEFAULT 'tttttt')",
     "INSERT INTO %T (K, V) SELECT K, V FROM S"},
    {"IntoAnAutoincrementField",
     "CREATE TABLE %T (ID AUTOINC(INTEGER), V VARCHAR(8))",
     "INSERT INTO %T (ID, V) SELECT K, V FROM S WHERE K > 1"},
    {"KindsConverted",
     "CREATE TABLE %T (K LARGEINT, SI INTEGER, V VARCHAR(20), W VARCHAR(5), B INTEGER)",
     "INSERT INTO %T SELECT K, SI, V, W, B FROM S"},
    {"TextsCut", "CREATE TABLE %T (K INTEGER, V VARCHAR(3), C CHAR(2))",
     "INSERT INTO %T SELECT K, V, C FROM S"},
    {"DatesConverted", "CREATE TABLE %T (K INTEGER, D DATE)", "INSERT INTO %T SELECT K, D FROM S"},
    {"FromAQueryResult",
     "CREATE TABLE %T (K INTEGER, V VARCHAR(8))",
     "INSERT INTO %T SELECT K, V FROM S ORDER BY V DESC"},
    {"IntoItself",
     "CREATE TABLE %T (K INTEGER, V VARCHAR(8), W WIDESTRING(5))",
     "INSERT INTO %T SELECT K, V, W FROM S; INSERT INTO %T SELECT * FROM %T"},
    {"NotNullRefusesSomeRows", "CREATE TABLE %T (K INTEGER NOT NULL, V VARCHAR(8))",
     "INSERT INTO %T SELECT K, V FROM S", true},
    {"CheckRefusesSomeRows", "CREATE TABLE %T (K INTEGER MINVALUE 2 MAXVALUE 4, V VARCHAR(8))",
     "INSERT INTO %T SELECT K, V FROM S WHERE K IS NOT NULL", true},
    // The second run meets a key of the first at every row.
    {"UniqueKeyRefusesRows",
     "CREATE TABLE %T (K INTEGER, V VARCHAR(8), W WIDESTRING(5)); "
     "CREATE UNIQUE INDEX %TI ON %T (K)",
     "INSERT INTO %T SELECT K, V, W FROM S WHERE K IS NOT NULL AND K <> 4", true},
};

std::string On(std::string Sql, const char* Table) {
    for (size_t p; (p = Sql.find("%T")) != std::string::npos;) Sql.replace(p, 2, Table);
    return Sql;
}

TEST_F(InsertSelectRows, RowsMovedRecordToRecordAreTheRowsCopiedFieldByField) {
    for (const TMoveCase& c : MoveCases) {
        SCOPED_TRACE(c.Name);
        for (bool d : {false, true}) {
            SCOPED_TRACE(d ? "disk" : "memory");
            TQVLDatabase& db = d ? *Disk : *Mem;
            ASSERT_EQ(Code(Utf8ToWide(On(c.Table, "X")), d), 0) << LastMessage;
            ASSERT_EQ(Code(Utf8ToWide(On(c.Table, "Z")), d), 0) << LastMessage;
            for (bool inTransaction : {false, true}) {
                if (inTransaction) ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
                const int32_t moved = Code(Utf8ToWide(On(c.Statement, "X")), d);
                const std::string movedMessage = LastMessage;
                int32_t events = 0;
                db.BeforeInsertRecord = [&](TDataSet*, const WideString&,
                                            const TQVLArrayOfTQVLVariant&, bool&) { ++events; };
                const int32_t copied = Code(Utf8ToWide(On(c.Statement, "Z")), d);
                db.BeforeInsertRecord = nullptr;
                EXPECT_GT(events, 0);
                EXPECT_EQ(moved, copied) << movedMessage << " / " << LastMessage;
                if (inTransaction && c.Refused) {
                    EXPECT_EQ(moved, 11350);
                }
                if (inTransaction) ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
                EXPECT_EQ(Audit(u"X", d), Audit(u"Z", d));
            }
            EXPECT_NE(Audit(u"X", d).find('|'), std::string::npos) << "rows went in";
            if (d) {
                Disk->Close();
                Disk->Open();
                EXPECT_EQ(Audit(u"X", d), Audit(u"Z", d));
            }
            ASSERT_EQ(Code(u"DROP TABLE X", d), 0) << LastMessage;
            ASSERT_EQ(Code(u"DROP TABLE Z", d), 0) << LastMessage;
        }
    }
}

// Integer rows moved by position, by a column list in another order and from the target
// itself end as SQLite stores them.
TEST_F(InsertSelectRows, MovedRowsAgreeWithSQLite) {
    const char* statements[] = {"INSERT INTO N SELECT K, I FROM T WHERE K > 5",
                                "INSERT INTO N (I, K) SELECT K, I FROM T WHERE K <= 3",
                                "INSERT INTO N (K) SELECT I FROM T WHERE K = 4",
                                "INSERT INTO N SELECT * FROM N WHERE K > 8"};
    const std::string all = "SELECT K, I FROM N ORDER BY K, I";
    for (const char* sql : statements) {
        SCOPED_TRACE(sql);
        ASSERT_EQ(sqlite3_exec(Lite, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        const int32_t changes = sqlite3_changes(Lite);
        for (bool d : {false, true}) {
            EXPECT_EQ(Run(sql, d), changes) << (d ? "disk" : "memory");
            EXPECT_EQ(difftest::Compare(Ours(all, d), LiteRows(all), {}), "")
                << (d ? "disk" : "memory");
        }
    }
}

// A prepared INSERT ... SELECT with a parameter, run again and again: each run moves the rows
// its own value selects, from the start of the source (the moved rows leave the source's
// cursor where the next run finds it), and then nothing of it holds either table.
TEST_F(InsertSelectRows, APreparedStatementMovesTheRowsOfEachRun) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE X (K INTEGER, V VARCHAR(8))", d), 0) << LastMessage;
        TQVLQuery q(nullptr);
        q.SetInMemory(!d);
        q.SetDatabaseName(d ? DiskName : MemName);
        q.SetSQL(u"INSERT INTO X SELECT K, V FROM S WHERE K >= :k");
        q.Prepare();
        const int32_t expected[] = {5, 3, 1, 0};
        for (int32_t run = 0; run < 4; ++run) {
            q.ParamByName(u"k")->SetAsInteger(run * 2 + 1);
            q.ExecSQL();
            EXPECT_EQ(q.RowsAffected(), expected[run]) << run;
        }
        q.UnPrepare();
        EXPECT_EQ(Ours("SELECT COUNT(*), SUM(K) FROM X", d),
                  (std::vector<difftest::Row>{{difftest::Value("9"), difftest::Value("32")}}));
        EXPECT_EQ(Code(u"DROP TABLE X", d), 0) << LastMessage;
        EXPECT_EQ(Code(u"DROP TABLE S", d), 0) << LastMessage;
    }
}

// Rows moved by INSERT ... SELECT inside a transaction stand or fall together: many rows over
// many pages, a later run that a key refuses far into its rows leaves the table as the good run
// left it (then ROLLBACK brings back the table as it was), and after COMMIT the rows are there,
// also once the file is opened again. SQLite, running the same, tells the rows.
TEST_F(InsertSelectRows, ManyRowsInATransactionStandOrFallTogether) {
    const std::string all = "SELECT K, V FROM X ORDER BY K";
    const char* lite[] = {"CREATE TABLE G (K INTEGER, V VARCHAR(30))",
                          "CREATE TABLE X (K INTEGER, V VARCHAR(30))",
                          "CREATE UNIQUE INDEX XK ON X (K)"};
    for (const char* sql : lite) ASSERT_EQ(sqlite3_exec(Lite, sql, nullptr, nullptr, nullptr), 0);
    for (bool d : {false, true})
        for (const char* sql : lite) ASSERT_EQ(Code(Utf8ToWide(sql), d), 0) << LastMessage;
    ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (bool d : {false, true}) ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
    for (int k = 0; k < 3000; ++k)
        Both("INSERT INTO G VALUES (" + std::to_string(k) + ", 'row " +
             std::to_string((k * 7919) % 3000) + " of the source')");
    Both("INSERT INTO X VALUES (2500, 'the obstacle')");
    Both("COMMIT");
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "COMMIT" : "ROLLBACK");
        const std::vector<difftest::Row> before = LiteRows(all);
        ASSERT_EQ(sqlite3_exec(Lite, "BEGIN; INSERT INTO X SELECT * FROM G WHERE K < 2000",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        const std::vector<difftest::Row> good = LiteRows(all);
        for (bool d : {false, true}) {
            SCOPED_TRACE(d ? "disk" : "memory");
            ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
            EXPECT_EQ(Run("INSERT INTO X SELECT * FROM G WHERE K < 2000", d), 2000);
            EXPECT_EQ(Code(u"INSERT INTO X SELECT * FROM G WHERE K >= 2000", d), 11350);
            EXPECT_EQ(difftest::Compare(Ours(all, d), good, {}), "");
            ASSERT_EQ(Code(commit ? u"COMMIT" : u"ROLLBACK", d), 0) << LastMessage;
            EXPECT_EQ(difftest::Compare(Ours(all, d), commit ? good : before, {}), "");
            EXPECT_EQ(sqltest::AuditFault(sqltest::AuditTable(*Session(d), u"X", u"XK")), "");
        }
        ASSERT_EQ(sqlite3_exec(Lite, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    Disk->Close();
    Disk->Open();
    EXPECT_EQ(difftest::Compare(Ours(all, true), LiteRows(all), {}), "");
    EXPECT_EQ(Count("X", true), 2001);
}

// The statements of one transaction into a table without an index, whose rows go from row to
// row onto the pages the statement's last row added to: a statement refused after many rows is
// undone whole, a DELETE between statements frees slots and items that the next statement fills,
// and the table holds what SQLite's does after the COMMIT or ROLLBACK and after a reopen.
TEST_F(InsertSelectRows, StatementsOfATransactionIntoAnUnindexedTableStandOrFallTogether) {
    const std::string all = "SELECT K, V FROM X ORDER BY K, V";
    ASSERT_EQ(sqlite3_exec(Lite,
                           "CREATE TABLE G (K INTEGER, V VARCHAR(40)); "
                           "CREATE TABLE X (K INTEGER, V VARCHAR(40))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (bool d : {false, true}) {
        ASSERT_EQ(Code(u"CREATE TABLE G (K INTEGER, V VARCHAR(40))", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"CREATE TABLE X (K INTEGER MAXVALUE 3999, V VARCHAR(40))", d), 0)
            << LastMessage;
    }
    ASSERT_EQ(sqlite3_exec(Lite, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (bool d : {false, true}) ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
    // Texts of 1 to 40 bytes: items of many sizes over many item pages.
    for (int k = 0; k < 3000; ++k)
        Both("INSERT INTO G VALUES (" + std::to_string(k) + ", '" +
             std::string(size_t(1 + (k * 7919) % 40), char('a' + k % 26)) + "')");
    Both("COMMIT");
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "COMMIT" : "ROLLBACK");
        const std::vector<difftest::Row> before = LiteRows(all);
        ASSERT_EQ(sqlite3_exec(Lite,
                               "BEGIN; INSERT INTO X SELECT * FROM G WHERE K < 1500; "
                               "DELETE FROM X WHERE K % 3 = 0; "
                               "INSERT INTO X SELECT K + 1000, V FROM G WHERE K < 1000",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        const std::vector<difftest::Row> good = LiteRows(all);
        for (bool d : {false, true}) {
            SCOPED_TRACE(d ? "disk" : "memory");
            ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
            EXPECT_EQ(Run("INSERT INTO X SELECT * FROM G WHERE K < 1500", d), 1500);
            // Refused at its 2,001st row (the key's maximum): its 2,000 rows go with it.
            EXPECT_NE(Code(u"INSERT INTO X SELECT K + 2000, V FROM G", d), 0);
            EXPECT_EQ(Run("DELETE FROM X WHERE K % 3 = 0", d), 500);
            EXPECT_EQ(Run("INSERT INTO X SELECT K + 1000, V FROM G WHERE K < 1000", d), 1000);
            EXPECT_EQ(difftest::Compare(Ours(all, d), good, {}), "");
            ASSERT_EQ(Code(commit ? u"COMMIT" : u"ROLLBACK", d), 0) << LastMessage;
            EXPECT_EQ(difftest::Compare(Ours(all, d), commit ? good : before, {}), "");
        }
        ASSERT_EQ(sqlite3_exec(Lite, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    Disk->Close();
    Disk->Open();
    EXPECT_EQ(difftest::Compare(Ours(all, true), LiteRows(all), {}), "");
    EXPECT_EQ(Count("X", true), 2000);
}

// The bytes of a text field after the text's end are stored zeroed, whatever an earlier row held
// there: rows moved record to record, copied field by field (a record event is assigned), and
// inserted by a prepared INSERT ... VALUES, each a short text after a long one.
TEST_F(InsertSelectRows, BytesPastATextsEndAreStoredZeroed) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE X (V VARCHAR(8), W WIDESTRING(5))", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"INSERT INTO X SELECT V, W FROM S", d), 0) << LastMessage;
        TQVLDatabase& db = d ? *Disk : *Mem;
        db.BeforeInsertRecord = [](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&,
                                   bool&) {};
        ASSERT_EQ(Code(u"INSERT INTO X SELECT V, W FROM S WHERE K IN (1, 3, 4)", d), 0)
            << LastMessage;
        db.BeforeInsertRecord = nullptr;
        {
            TQVLQuery q(nullptr);
            q.SetInMemory(!d);
            q.SetDatabaseName(d ? DiskName : MemName);
            q.SetSQL(u"INSERT INTO X VALUES (:v, :w)");
            q.Prepare();
            for (const char* text : {"abcdefgh", "ab"}) {
                q.Params().Items(0)->SetAsString(text);
                q.Params().Items(1)->SetAsString(std::string(text).substr(0, 5));
                q.ExecSQL();
            }
            q.UnPrepare();
        }
        test::TOpenLocalCursor open(*Session(d), u"X");
        TQVLLocalCursor& c = *open.C;
        int32_t rows = 0;
        c.InternalFirst();
        while (c.GetRecordBuffer(grmNext) == grrOK) {
            ++rows;
            c.EnsureWholeRecord(c.FCurrentRecordBuffer);
            for (int32_t f = 0; f < 2; ++f) {
                const TQVLFieldDef& def = *c.FFieldDefs.GetDef(f);
                if (IsNullBitSet(c.FCurrentRecordBuffer, f)) continue;
                const uint8_t* place = c.FCurrentRecordBuffer + def.FMemoryOffset;
                const int32_t unit = f == 0 ? 1 : 2;
                int32_t end = 0;
                while (end < def.FMemoryDataSize &&
                       (place[end] != 0 || (unit == 2 && place[end + 1] != 0)))
                    end += unit;
                for (int32_t i = end; i < def.FMemoryDataSize; ++i)
                    EXPECT_EQ(place[i], 0) << "row " << rows << " field " << f << " byte " << i;
            }
        }
        EXPECT_EQ(rows, 11);
    }
}

} // namespace
} // namespace qvl::dmltest
