/*
 * Runs CREATE, EMPTY, DROP, ALTER and RENAME statements against real databases and reads the
 * outcome back by opening a table component or running a query afterwards. Statements go through
 * Code, which gives 0 or the native error code and overwrites LastMessage, so a message has to be
 * checked before the next call. All but two of the tests repeat their steps for d false (memory)
 * and d true (disk). These are separate databases, so a table left behind by the memory pass
 * cannot collide with the disk pass.
 */
#include <gtest/gtest.h>

#include <string>

#include "dataset/framework/fields.h"
#include "dataset/framework/index_defs.h"
#include "sql/statements/ddl_kit.h"

namespace qvl::ddltest {
namespace {

// Adds helpers that reach a table through a component of their own, opened and closed within the
// call. They keep no state between calls, so a test may use them between two statements, or while
// it holds the same table open itself.
class DDLTableTest : public DDLFixture {
protected:
    // The index definitions of the table as it is stored.
    struct TIndexInfo {
        // Column names joined by semicolons: Fields has the whole key, Desc and CaseIns the
        // columns of it that are descending or case-insensitive. A key on a descending and b
        // without case gives "a;b", "a" and "b".
        WideString Fields, Desc, CaseIns;
        TIndexOptions Options = 0;
    };
    std::vector<std::pair<WideString, TIndexInfo>> Indexes(const std::u16string& Name, bool D) {
        auto t = Table(Name, D);
        t->Open();
        // The component is new and was given no index definitions, so they have to be loaded from
        // the opened table before they can be counted.
        t->IndexDefs().Update();
        std::vector<std::pair<WideString, TIndexInfo>> out;
        for (int32_t i = 0; i < t->IndexDefs().Count(); ++i) {
            const TIndexDef* def = t->IndexDefs().Items(i);
            // Name and settings are copied out while the table is open; def points into the
            // component's own list, which goes away with t when the method returns.
            out.push_back({def->Name, {def->Fields, def->DescFields, def->CaseInsFields,
                                       def->Options}});
        }
        t->Close();
        return out;
    }
    // Appends rows (a, b) to the table.
    void Fill(const std::u16string& Name, bool D, int32_t Count, bool WithText = false) {
        auto t = Table(Name, D);
        t->Open();
        for (int32_t i = 0; i < Count; ++i) {
            t->Append();
            // Columns are reached by position: the first must take an integer and, with WithText,
            // the second a string. Count 3 gives a = 0, 1, 2 and b = 'v0', 'v1', 'v2'; without
            // WithText, b is left unassigned.
            t->Fields(0)->SetAsInteger(i);
            if (WithText) t->Fields(1)->SetAsString("v" + std::to_string(i));
            t->Post();
        }
        t->Close();
    }
    int32_t RowCount(const std::u16string& Name, bool D) {
        auto t = Table(Name, D);
        t->Open();
        int32_t n = 0;
        // Counts by walking the rows instead of asking for a stored total, so the result is what a
        // reader of the table really meets.
        for (t->First(); !t->Eof(); t->Next()) ++n;
        t->Close();
        return n;
    }
};

TEST_F(DDLTableTest, CreateTableBuildsItsKeysOnMemoryAndDisk) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        // The foreign key below names p without a column, so p and its primary key are made first.
        ASSERT_EQ(Code(u"CREATE TABLE p (k INT PRIMARY KEY)", d), 0) << LastMessage;
        // PRIMARY KEY stands on two columns, each with its own modifier. The checks below expect
        // one composite index from them, not two indexes, with DESC kept for a alone and NOCASE
        // for b alone.
        ASSERT_EQ(Code(u"CREATE TABLE t (a INT PRIMARY KEY DESC, b VARCHAR(10) PRIMARY KEY "
                       u"NOCASE, u1 INT UNIQUE, u2 INT UNIQUE, r INT NOT NULL, "
                       u"FOREIGN KEY fk (u1) REFERENCES p ON DELETE CASCADE ON UPDATE SET NULL) "
                       u"COMMENT 'a table'",
                       d),
                  0)
            << LastMessage;
        int primaries = 0, uniques = 0;
        // The primary bit is tested first, so a primary index that also carries the unique bit is
        // not counted among the uniques. An index with neither bit passes uncounted.
        for (const auto& [name, ix] : Indexes(u"t", d)) {
            if (ix.Options & ixPrimary) {
                ++primaries;
                EXPECT_EQ(ix.Fields, u"a;b");
                EXPECT_EQ(ix.Desc, u"a");
                EXPECT_EQ(ix.CaseIns, u"b");
                // rfind with position 0 can match only at the start, which makes this a prefix
                // test: the generated name may go on after C_PK$a$b.
                EXPECT_EQ(name.rfind(u"C_PK$a$b", 0), 0u) << WideToUtf8(name);
            } else if (ix.Options & ixUnique) {
                ++uniques;
                EXPECT_TRUE(ix.Fields == u"u1" || ix.Fields == u"u2");
            }
        }
        EXPECT_EQ(primaries, 1);
        EXPECT_EQ(uniques, 2);
        auto t = Table(u"t", d);
        t->Open();
        EXPECT_EQ(t->GetComment(), u"a table");
        EXPECT_TRUE(t->FieldByName(u"r")->Required);
        // UNIQUE alone must not make a column required; u1 has to accept null for ON UPDATE SET
        // NULL to be possible.
        EXPECT_FALSE(t->FieldByName(u"u1")->Required);
        const TQVLForeignKeyDef* fk = t->ForeignKeyDefs().Find(u"fk");
        ASSERT_NE(fk, nullptr);
        EXPECT_EQ(fk->DeleteAction, fkaCascade);
        EXPECT_EQ(fk->UpdateAction, fkaSetNull);
        t->Close();

        // A table without keys gets no index from the statement.
        ASSERT_EQ(Code(u"CREATE TABLE plain (a INT, b INT) COMMENT NULL", d), 0);
        EXPECT_TRUE(Indexes(u"plain", d).empty());
        auto plain = Table(u"plain", d);
        plain->Open();
        EXPECT_TRUE(plain->GetComment().empty());
        plain->Close();
    }
}

TEST_F(DDLTableTest, CreateDropEmptyAndTheirExistsForms) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE t (a INT, b VARCHAR(8))", d), 0) << LastMessage;
        EXPECT_EQ(Code(u"CREATE TABLE t (a INT)", d), 30247);
        EXPECT_NE(LastMessage.find("'t'"), std::string::npos) << LastMessage;
        // The column list differs from the stored table on purpose: had the statement replaced t,
        // the field count below would be 1 instead of 2.
        EXPECT_EQ(Code(u"CREATE TABLE IF NOT EXISTS t (z INT)", d), 0);
        auto t = Table(u"t", d);
        t->Open();
        EXPECT_EQ(t->FieldCount(), 2); // left as it was
        t->Close();
        Fill(u"t", d, 5);
        EXPECT_EQ(Code(u"EMPTY TABLE t", d), 0) << LastMessage;
        EXPECT_EQ(RowCount(u"t", d), 0);
        // The two statements treat a missing table differently: EMPTY TABLE raises an error unless
        // IF EXISTS is given, while DROP TABLE succeeds with or without it.
        EXPECT_EQ(Code(u"EMPTY TABLE missing", d), 12457);
        EXPECT_EQ(Code(u"EMPTY TABLE IF EXISTS missing", d), 0);
        EXPECT_EQ(Code(u"DROP TABLE missing", d), 0);
        EXPECT_EQ(Code(u"DROP TABLE IF EXISTS missing RESTRICT", d), 0);
        EXPECT_EQ(Code(u"DROP TABLE t CASCADE", d), 0) << LastMessage;
        EXPECT_FALSE(Table(u"t", d)->Exists());
    }
    // MEMORY names the memory database's table.
    ASSERT_EQ(Code(u"CREATE TABLE MEMORY m (a INT)", false), 0) << LastMessage;
    EXPECT_TRUE(Table(u"m", false)->Exists());
    // A failing create is wrapped with the component's message.
    EXPECT_EQ(Code(u"CREATE TABLE bad (a INT, a INT)", false), 30248);
    EXPECT_FALSE(Table(u"bad", false)->Exists());
}

// A table with rows in two indexes dropped and made again under its name: the new table starts
// empty and its indexes hold only its own keys (on memory the old index pages went with the
// dropped table's store, not one by one).
TEST_F(DDLTableTest, ATableDroppedWithItsIndexesIsMadeAgainEmpty) {
    // Counts through SQL with a condition on an indexed column, or over the whole table when Where
    // is empty. Where has to bring its own leading space.
    const auto count = [&](const std::u16string& Where, bool D) {
        TQVLQuery q(nullptr);
        q.SetInMemory(!D);
        q.SetDatabaseName(D ? DiskName : MemName);
        q.SetSQL(u"SELECT COUNT(*) FROM t" + Where);
        q.Open();
        const int32_t n = q.Fields(0)->GetAsInteger();
        q.Close();
        return n;
    };
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        for (int32_t round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(Code(u"CREATE TABLE t (a INT, b VARCHAR(20))", d), 0) << LastMessage;
            ASSERT_EQ(Code(u"CREATE UNIQUE INDEX ta ON t (a)", d), 0) << LastMessage;
            ASSERT_EQ(Code(u"CREATE INDEX tb ON t (b)", d), 0) << LastMessage;
            // The second round is much smaller, so that keys surviving from the first would show.
            // Round 0 stores a = 0 to 2999 and round 1 only 0 to 39: 25 is found in both, but 2500
            // must be gone in round 1.
            const int32_t rows = round == 0 ? 3000 : 40;
            Fill(u"t", d, rows, true);
            EXPECT_EQ(count(u"", d), rows);
            EXPECT_EQ(count(u" WHERE a = 25", d), 1);
            EXPECT_EQ(count(u" WHERE b = 'v25'", d), 1);
            EXPECT_EQ(count(u" WHERE a = 2500", d), round == 0 ? 1 : 0);
            EXPECT_EQ(count(u" WHERE b = 'v2500'", d), round == 0 ? 1 : 0);
            ASSERT_EQ(Code(u"DROP TABLE t", d), 0) << LastMessage;
            EXPECT_FALSE(Table(u"t", d)->Exists());
        }
    }
}

TEST_F(DDLTableTest, AlterKeepsEveryValueOfTenThousandRows) {
    constexpr int32_t N = 10000;
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE t (a INTEGER, b VARCHAR(10))", d), 0);
        // Each row ties its columns together, b being 'v' followed by a. After the rebuilds a row
        // can therefore be checked by itself, whatever order the rows come in.
        Fill(u"t", d, N, true);
        ASSERT_EQ(Code(u"ALTER TABLE t ADD (c INTEGER DEFAULT 7, x INTEGER)", d), 0)
            << LastMessage;
        ASSERT_EQ(Code(u"ALTER TABLE t MODIFY (a LARGEINT)", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"ALTER TABLE t ALTER COLUMN (b VARCHAR(40))", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"ALTER TABLE t DROP COLUMN x", d), 0) << LastMessage;
        auto t = Table(u"t", d);
        t->Open();
        // Two columns at first, plus c and x, less x, leaves three.
        ASSERT_EQ(t->FieldCount(), 3);
        EXPECT_EQ(t->AdvFieldDefs().Find(u"a")->DataType, aftLargeint);
        EXPECT_EQ(t->AdvFieldDefs().Find(u"b")->Size, 40);
        int32_t n = 0;
        // Gathers the comparison into one flag, so a broken rebuild reports one failure and not up
        // to ten thousand.
        bool same = true;
        for (t->First(); !t->Eof(); t->Next(), ++n) {
            const int64_t a = t->FieldByName(u"a")->GetAsLargeInt();
            same = same && t->FieldByName(u"b")->GetAsString() == "v" + std::to_string(a);
        }
        EXPECT_EQ(n, N);
        EXPECT_TRUE(same);
        t->Close();

        // A required column without a default on a filled table: filled or refused whole.
        const int32_t code = Code(u"ALTER TABLE t ADD (r INTEGER NOT NULL)", d);
        t->Open();
        if (code == 0) {
            ASSERT_NE(t->FindField(u"r"), nullptr);
            EXPECT_EQ(RowCount(u"t", d), N);
        } else {
            EXPECT_EQ(code, 30265);
            EXPECT_EQ(t->FindField(u"r"), nullptr);
            EXPECT_EQ(t->FieldCount(), 3);
        }
        t->Close();
        EXPECT_EQ(RowCount(u"t", d), N);
        // With a default the same kind of column has to be accepted, and the rows already stored
        // must receive the 5, not just later ones.
        ASSERT_EQ(Code(u"ALTER TABLE t ADD (q INTEGER NOT NULL DEFAULT 5)", d), 0) << LastMessage;
        t->Open();
        int32_t fives = 0;
        for (t->First(); !t->Eof(); t->Next())
            fives += t->FieldByName(u"q")->GetAsInteger() == 5;
        EXPECT_EQ(fives, N);
        t->Close();
    }
}

TEST_F(DDLTableTest, AlterActionForms) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE t (a INT, b INT, c VARCHAR(5)) COMMENT 'x'", d), 0);
        ASSERT_EQ(Code(u"CREATE TABLE p (k INT PRIMARY KEY)", d), 0);
        EXPECT_EQ(Code(u"ALTER TABLE t ADD (a INT)", d), 30265);
        EXPECT_NE(LastMessage.find("Field by name 'a' already exists"), std::string::npos)
            << LastMessage;
        EXPECT_EQ(Code(u"ALTER TABLE t MODIFY (zz INT)", d), 30265);
        ASSERT_EQ(Code(u"ALTER TABLE t ADD COLUMN (e INT UNIQUE)", d), 0) << LastMessage;
        // The table has no rows here, so no stored null can stand in the way of NOT NULL. The size
        // is repeated because MODIFY takes a whole column definition; the test checks that it is
        // still 5.
        ASSERT_EQ(Code(u"ALTER TABLE t MODIFY (c VARCHAR(5) NOT NULL)", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"ALTER TABLE t RENAME b TO bb", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"ALTER TABLE t ADD CONSTRAINT fk1 FOREIGN KEY (bb) REFERENCES p", d), 0)
            << LastMessage;
        auto t = Table(u"t", d);
        t->Open();
        EXPECT_TRUE(t->FieldByName(u"c")->Required);
        EXPECT_EQ(t->AdvFieldDefs().Find(u"c")->Size, 5);
        EXPECT_NE(t->FindField(u"bb"), nullptr);
        EXPECT_NE(t->ForeignKeyDefs().Find(u"fk1"), nullptr);
        EXPECT_EQ(t->GetComment(), u"x");
        t->Close();
        bool uniqueOnE = false;
        for (const auto& [name, ix] : Indexes(u"t", d))
            uniqueOnE = uniqueOnE || (ix.Fields == u"e" && (ix.Options & ixUnique));
        EXPECT_TRUE(uniqueOnE);

        // The foreign key reads bb, so it is removed before the attempts to drop that column; what
        // then blocks the drop is the unique index on e.
        ASSERT_EQ(Code(u"ALTER TABLE t DROP CONSTRAINT fk1 RESTRICT", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"ALTER TABLE t MODIFY COMMENT NULL", d), 0) << LastMessage;
        // A column an index reads cannot go while the index stays: the table is kept as it was.
        EXPECT_EQ(Code(u"ALTER TABLE t DROP (bb, e)", d), 30265);
        EXPECT_NE(Table(u"t", d)->Exists(), false);
        // The index got a generated name from ADD COLUMN, so it is looked up by its field. Indexes
        // returns a copy, which makes it harmless to drop an index inside the loop.
        for (const auto& [name, ix] : Indexes(u"t", d)) {
            if (ix.Fields == u"e") {
                ASSERT_EQ(Code(u"DROP INDEX t.[" + name + u"]", d), 0) << LastMessage;
            }
        }
        ASSERT_EQ(Code(u"ALTER TABLE t DROP (bb, e)", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"ALTER TABLE t RENAME TO u", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"RENAME u TO w", d), 0) << LastMessage;
        EXPECT_FALSE(Table(u"t", d)->Exists());
        auto w = Table(u"w", d);
        w->Open();
        // Started with a, b and c, gained e, then lost bb and e: a and c remain through both
        // renames.
        EXPECT_EQ(w->FieldCount(), 2);
        EXPECT_EQ(w->ForeignKeyDefs().Find(u"fk1"), nullptr);
        EXPECT_TRUE(w->GetComment().empty());
        w->Close();
    }
}

TEST_F(DDLTableTest, AddConstraintPrimaryKeyMakesANamedPrimaryIndex) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE t (a INT, b INT)", d), 0);
        // Stores a = 0, 1, 2, all different, so the primary key can be built over existing rows.
        Fill(u"t", d, 3);
        ASSERT_EQ(Code(u"ALTER TABLE t ADD CONSTRAINT pk1 PRIMARY KEY (a)", d), 0) << LastMessage;
        const auto indexes = Indexes(u"t", d);
        ASSERT_EQ(indexes.size(), 1u);
        // The constraint's own name becomes the index name, in place of a generated one.
        EXPECT_EQ(indexes[0].first, u"pk1");
        EXPECT_TRUE(indexes[0].second.Options & ixPrimary);
        auto t = Table(u"t", d);
        t->Open();
        EXPECT_EQ(t->ForeignKeyDefs().Count(), 0);
        t->Append();
        // The value 1 is already stored, so Post must fail on the new key. Cancel then discards
        // the pending row before the table is closed, and the count stays at 3.
        t->Fields(0)->SetAsInteger(1);
        EXPECT_ANY_THROW(t->Post());
        t->Cancel();
        t->Close();
        EXPECT_EQ(RowCount(u"t", d), 3);
    }
}

TEST_F(DDLTableTest, ManyColumnsWorkOrFailCleanly) {
    std::u16string sql = u"CREATE TABLE wide (";
    for (int i = 0; i < 5000; ++i)
        sql += (i ? u", c" : u"c") + Utf8ToWide(std::to_string(i)) + u" INT";
    // No column limit is assumed: the create either keeps all 5000 columns or fails without
    // leaving a table.
    const int32_t code = Code(sql + u")", false);
    if (code == 0) {
        auto t = Table(u"wide", false);
        t->Open();
        EXPECT_EQ(t->FieldCount(), 5000);
        t->Close();
    } else {
        EXPECT_FALSE(Table(u"wide", false)->Exists());
    }
}

// A rename or a create refused because another session has the table open leaves the table as
// it was for that session: its writes still take their locks, so a second session's write of
// the same row is refused while the first one's transaction holds it, never let through.
TEST_F(DDLTableTest, RefusedRenameAndCreateLeaveTheOpenTableLocked) {
    ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); INSERT INTO p VALUES (1, 'one')",
                   true),
              0)
        << LastMessage;
    std::unique_ptr<TQVLDatabase> first = Second(DiskName + "_A");
    {
        TQVLTable open(nullptr);
        // The database name decides the session: DiskName with _A belongs to first, while Table
        // and Code use the fixture's Disk. The table must stay open here during the refused calls,
        // since that is what they run into.
        open.SetDatabaseName(DiskName + "_A");
        open.SetTableName(u"p");
        open.Open();
        // Straight to the table, as a rebuild's rename and a create over the name go.
        std::unique_ptr<TQVLTable> other = Table(u"p", true);
        EXPECT_THROW(other->RenameTable(u"q"), EQVLException);
        // Gives the component a field to create, so that the refusal does not come merely from an
        // empty definition.
        other->FieldDefs().Add(u"a", ftInteger, 0, false);
        EXPECT_THROW(other->CreateTable(), EQVLException);
        first->StartTransaction();
        TQVLQuery upd(nullptr);
        upd.SetDatabaseName(DiskName + "_A");
        upd.SetSQL(u"UPDATE p SET b = 'first' WHERE a = 1");
        upd.ExecSQL();
        // Runs in the fixture's session while the other transaction is still uncommitted. Moved
        // below the Commit, it would no longer meet the row lock it is meant to test.
        EXPECT_NE(Code(u"UPDATE p SET b = 'second' WHERE a = 1", true), 0);
        first->Commit();
        open.Close();
    }
    TQVLQuery sel(nullptr);
    sel.SetDatabaseName(DiskName);
    sel.SetSQL(u"SELECT b FROM p WHERE a = 1");
    sel.Open();
    // Read from the session whose update was refused: it must see the committed value, not its
    // own.
    EXPECT_EQ(sel.FieldByName(u"b")->GetAsString(), "first");
    sel.Close();
    first->Close();
}

} // namespace
} // namespace qvl::ddltest
