/*
 * Tests the table component on the real memory, disk and temporary engines. World opens a database
 * of either kind under a fresh name, and the tables it hands out attach through that name; the
 * tests written with TEST_P run once for memory and once for disk. Small helpers fill a table with
 * (A, B) pairs and read it back in the current order, which is how index, range and master-detail
 * behaviour is checked. Temporary tables need no World, as they live in a database of their
 * session, and the last fixtures use them from several threads.
 */
#include "dataset/components/qvl_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/components/session.h"
#include "dataset/datasets.h"
#include "dataset/framework/data_links.h"
#include "dataset/framework/db_common.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"
#include "tests/support/step_errors.h"

namespace qvl {
namespace {

// One counter serves both prefixes and is atomic, so names stay unique within the process whoever
// calls.
AnsiString NextName(const char* Prefix) {
    static std::atomic<int32_t> next{0};
    return AnsiString(Prefix) + std::to_string(++next);
}

using testkit::CodeOf;
using testkit::DbErrorOf;

enum class Kind { Memory, Disk };

// A database component, in memory or in a file.
struct World {
    // A disk database must have its file created before it can be opened, while a memory database
    // only needs its flag set before Open. The file name can be fixed because each World has a
    // directory of its own.
    explicit World(Kind K) : IsDisk(K == Kind::Disk) {
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Name = NextName(IsDisk ? "TBDISK" : "TBMEM");
        Db->SetDatabaseName(Name);
        if (IsDisk) {
            Db->SetDatabaseFileNameAnsi(Dir.File("t.qvl"));
            Db->CreateDatabase();
        } else {
            Db->SetInMemory(true);
        }
        Db->Open();
    }
    ~World() { Db->Close(); }
    // Gives a closed component, whether or not such a table exists yet. The parameter hides the
    // member Name, so the database name has to be written as this->Name.
    std::unique_ptr<TQVLTable> Table(const WideString& Name) const {
        auto t = std::make_unique<TQVLTable>(nullptr);
        if (!IsDisk) t->SetInMemory(true);
        t->SetDatabaseName(this->Name);
        t->SetTableName(Name);
        return t;
    }
    bool IsDisk;
    // Declared ahead of Db and therefore destroyed after it, so the database component is gone
    // before the directory object.
    testkit::TempDir Dir;
    AnsiString Name;
    std::unique_ptr<TQVLDatabase> Db;
};

// Table Name with integer A, B and text S, an index "AB" on (A, B).
void MakeABTable(TQVLTable& T) {
    T.FieldDefs().Add(u"A", ftInteger, 0, false);
    T.FieldDefs().Add(u"B", ftInteger, 0, false);
    T.FieldDefs().Add(u"S", ftString, 20, false);
    // Flags of 0 make the index neither primary nor unique, so equal (A, B) pairs are allowed.
    T.IndexDefs().Add(u"AB", u"A;B", 0);
    T.CreateTable();
}

// The table must be open. S is "r" and one character counted up from '0', so B = 7 gives "r7".
// Above 9 the character is no longer a digit (B = 78 gives "r~"), but S keeps its length of two.
void AddAB(TQVLTable& T, int32_t A, int32_t B) {
    T.Append();
    T.FieldByName(u"A")->SetAsInteger(A);
    T.FieldByName(u"B")->SetAsInteger(B);
    T.FieldByName(u"S")->SetAsWideString(u"r" + std::u16string(1, char16_t(u'0' + B)));
    T.Post();
}

// Reads in the order of the current index and within the range or master link in force. It moves
// the table and leaves it at the end, so callers that care about the position must set it again.
std::vector<std::pair<int32_t, int32_t>> Rows(TQVLTable& T) {
    std::vector<std::pair<int32_t, int32_t>> out;
    T.First();
    // The guard ends the loop after 10000 rows, so a table that never reports its end fails a
    // comparison instead of hanging the run.
    for (int guard = 0; !T.Eof() && guard < 10000; ++guard) {
        out.emplace_back(T.FieldByName(u"A")->GetAsInteger(), T.FieldByName(u"B")->GetAsInteger());
        T.Next();
    }
    return out;
}

// Reads the current record without moving the table.
std::pair<int32_t, int32_t> Here(TQVLTable& T) {
    return {T.FieldByName(u"A")->GetAsInteger(), T.FieldByName(u"B")->GetAsInteger()};
}

// Datasets are started before a test body creates components and stopped after it. A World is a
// local of the body, so its database is closed by the time TearDown runs.
class TableTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
    }
    void TearDown() override { StopDatasets(); }
};

class TableEngines : public TableTest, public ::testing::WithParamInterface<Kind> {};
INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, TableEngines, ::testing::Values(Kind::Memory, Kind::Disk),
                         [](const auto& I) {
                             // The returned text becomes the last part of the test's name, so a
                             // failure shows which engine it came from.
                             return I.param == Kind::Disk ? std::string("Disk")
                                                          : std::string("Memory");
                         });

TEST_P(TableEngines, StructureOperationsWithKeysAndForeignKey) {
    World w(GetParam());
    auto parent = w.Table(u"P");
    parent->FieldDefs().Add(u"ID", ftInteger, 0, true);
    parent->FieldDefs().Add(u"CODE", ftString, 10, false);
    parent->IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
    parent->IndexDefs().Add(u"UCODE", u"CODE", ixUnique);
    // Definitions alone make no table: it exists only once CreateTable has run.
    EXPECT_FALSE(parent->Exists());
    parent->CreateTable();
    EXPECT_TRUE(parent->Exists());
    EXPECT_EQ(w.Db->DataSetCount(), 0); // the structure operation let the database go

    auto child = w.Table(u"C");
    child->FieldDefs().Add(u"PID", ftInteger, 0, false);
    child->IndexDefs().Add(u"IPID", u"PID", 0);
    child->ForeignKeyDefs().Add(u"FK", u"PID", u"P", fkmtDefault, fkaDefault, fkaDefault);
    child->CreateTable();

    parent->Open();
    parent->Append();
    parent->FieldByName(u"ID")->SetAsInteger(1);
    parent->FieldByName(u"CODE")->SetAsWideString(u"x");
    parent->Post();
    // The unique index refuses a second "x".
    parent->Append();
    parent->FieldByName(u"ID")->SetAsInteger(2);
    parent->FieldByName(u"CODE")->SetAsWideString(u"x");
    EXPECT_ANY_THROW(parent->Post());
    // The refused Post leaves the new record pending, and Cancel drops it so that the table can go
    // on to be used and closed.
    parent->Cancel();
    EXPECT_TRUE(parent->Exists());
    EXPECT_EQ(DbErrorOf([&] { parent->EmptyTable(); }),
              "Cannot perform this operation on an open dataset");
    EXPECT_EQ(DbErrorOf([&] { parent->SetTableName(u"Q"); }),
              "Cannot perform this operation on an open dataset");
    parent->Close();

    // The foreign key refuses a child without parent.
    child->Open();
    child->Append();
    child->FieldByName(u"PID")->SetAsInteger(9);
    EXPECT_ANY_THROW(child->Post());
    child->Cancel();
    child->Close();

    // EmptyTable and RenameTable need a closed table, which is why the child was closed just
    // before.
    child->EmptyTable();
    child->RenameTable(u"C2");
    EXPECT_EQ(child->GetTableName(), u"C2");
    // A failed rename keeps the name.
    EXPECT_ANY_THROW(child->RenameTable(u"P"));
    EXPECT_EQ(child->GetTableName(), u"C2");
    // The flags must be back to 0 after the failed rename too, not only after the operations that
    // succeeded.
    EXPECT_EQ(child->DBFlags(), 0);
    child->DeleteTable(true);
    EXPECT_FALSE(child->Exists());

    // A closed table's state leaves no database attached.
    parent->GetTableState();
    EXPECT_EQ(parent->Database(), nullptr);
    EXPECT_EQ(parent->LastAutoincValue(0), -1);

    auto unnamed = w.Table(u"");
    // Exists simply answers false for a table without a name, whereas CreateTable and Open raise
    // an error.
    EXPECT_FALSE(unnamed->Exists());
    EXPECT_EQ(DbErrorOf([&] { unnamed->CreateTable(); }), "Missing TableName property");
    EXPECT_EQ(DbErrorOf([&] { unnamed->Open(); }), "Missing TableName property");
}

TEST_P(TableEngines, KeysRangesAndNearest) {
    World w(GetParam());
    auto t = w.Table(u"K");
    MakeABTable(*t);
    t->Open();
    // The rows go in unsorted, so the sorted list read further down can only come from the index.
    for (auto [a, b] : std::vector<std::pair<int, int>>{{2, 1}, {1, 2}, {1, 1}, {3, 1}, {2, 2}})
        AddAB(*t, a, b);
    // FindKey without an index.
    EXPECT_EQ(DbErrorOf([&] { t->FindKey({Variant(int32_t(1))}); }),
              "No index currently active");
    t->SetIndexName(u"AB");
    EXPECT_EQ(t->IndexFieldCount(), 2);
    EXPECT_EQ(Rows(*t), (std::vector<std::pair<int32_t, int32_t>>{
                            {1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}}));

    // One key field of two matches on A alone.
    t->SetKey();
    // After SetKey an assignment to a field goes into the search key and not into the current
    // record.
    t->FieldByName(u"A")->SetAsInteger(2);
    // Only A takes part in the search, so B need not be given. The count has to fit the index:
    // with two fields, 3 and -1 are both refused.
    t->SetKeyFieldCount(1);
    EXPECT_EQ(t->GetKeyFieldCount(), 1);
    EXPECT_EQ(CodeOf([&] { t->SetKeyFieldCount(3); }), 50600);
    EXPECT_EQ(CodeOf([&] { t->SetKeyFieldCount(-1); }), 50600);
    EXPECT_TRUE(t->GotoKey());
    // Both (2, 1) and (2, 2) match the partial key, so only A is checked.
    EXPECT_EQ(Here(*t).first, 2);
    // Outside set-key the key properties are refused.
    EXPECT_EQ(DbErrorOf([&] { t->GetKeyExclusive(); }), "Dataset not in edit or insert mode");

    // Full keys: found, and not found.
    EXPECT_TRUE(t->FindKey({Variant(int32_t(2)), Variant(int32_t(2))}));
    EXPECT_EQ(Here(*t), std::make_pair(2, 2));
    EXPECT_FALSE(t->FindKey({Variant(int32_t(2)), Variant(int32_t(5))}));

    // Nearest: inclusive stands on the key, exclusive skips it, past the end the last record.
    t->FindNearest({Variant(int32_t(2)), Variant(int32_t(1))});
    EXPECT_EQ(Here(*t), std::make_pair(2, 1));
    t->SetKey();
    t->FieldByName(u"A")->SetAsInteger(2);
    t->FieldByName(u"B")->SetAsInteger(1);
    t->SetKeyExclusive(true);
    // Here Post ends the key state and keeps the key with its exclusive setting; no record is
    // written.
    t->Post();
    t->GotoNearest();
    EXPECT_EQ(Here(*t), std::make_pair(2, 2));
    // No key reaches 9, so the table stops on its last record, (3, 1).
    t->FindNearest({Variant(int32_t(9))});
    EXPECT_EQ(Here(*t), std::make_pair(3, 1));

    // A range on A = 1 .. 2, applied twice without moving.
    t->SetRange({Variant(int32_t(1))}, {Variant(int32_t(2))});
    EXPECT_EQ(Rows(*t), (std::vector<std::pair<int32_t, int32_t>>{
                            {1, 1}, {1, 2}, {2, 1}, {2, 2}}));
    t->Next();
    const auto before = Here(*t);
    // The same range is built again step by step: start values, Post, end values, Post, then
    // ApplyRange. As the bounds equal those in force, the current record must not change.
    t->SetRangeStart();
    t->FieldByName(u"A")->SetAsInteger(1);
    t->SetKeyFieldCount(1);
    t->Post();
    t->SetRangeEnd();
    t->FieldByName(u"A")->SetAsInteger(2);
    t->SetKeyFieldCount(1);
    t->Post();
    t->ApplyRange();
    EXPECT_EQ(Here(*t), before);
    t->CancelRange();
    EXPECT_EQ(Rows(*t).size(), 5u);
    // Without a range in force CancelRange leaves the position.
    t->Next();
    t->Next();
    const auto here = Here(*t);
    t->CancelRange();
    EXPECT_EQ(Here(*t), here);
    // Index fields.
    EXPECT_EQ(t->GetIndexField(1)->FieldName, u"B");
    EXPECT_EQ(DbErrorOf([&] { t->GetIndexField(2); }), "Field index out of range");
    EXPECT_EQ(CodeOf([&] { t->SetIndexName(u"NOPE"); }), 10325);
    // Clearing the field names also drops the index that was chosen by name, which leaves no index
    // fields.
    t->SetIndexFieldNames(u"");
    EXPECT_EQ(t->GetIndexName(), u"");
    EXPECT_EQ(t->IndexFieldCount(), 0);
    t->Close();
}

TEST_P(TableEngines, DetailFollowsItsMaster) {
    World w(GetParam());
    auto master = w.Table(u"M");
    master->FieldDefs().Add(u"ID", ftInteger, 0, false);
    master->IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
    master->CreateTable();
    auto detail = w.Table(u"D");
    MakeABTable(*detail);
    master->Open();
    for (int id = 1; id <= 3; ++id) {
        master->Append();
        master->FieldByName(u"ID")->SetAsInteger(id);
        master->Post();
    }
    detail->Open();
    // The rows are added before the link is made, because a linked detail gives each new row the
    // master's value in A.
    for (auto [a, b] : std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {2, 2}, {3, 1}})
        AddAB(*detail, a, b);
    detail->Close();

    master->SetIndexName(u"PK");
    TDataSource source(nullptr);
    source.SetDataSet(master.get());
    detail->SetIndexName(u"AB");
    detail->SetMasterSource(&source);
    // ID of the master is matched with A, the first field of the detail's index AB. Master ID 2
    // therefore shows (2, 1) and (2, 2).
    detail->SetMasterFields(u"ID");
    detail->Open();
    master->First();
    EXPECT_EQ(Rows(*detail).size(), 1u);
    // Only the master is moved; the detail must follow without a call of its own.
    master->Next();
    EXPECT_EQ(Rows(*detail), (std::vector<std::pair<int32_t, int32_t>>{{2, 1}, {2, 2}}));
    // A new detail row takes the master's value.
    detail->Append();
    EXPECT_EQ(detail->FieldByName(u"A")->GetAsInteger(), 2);
    detail->FieldByName(u"B")->SetAsInteger(7);
    detail->Post();
    // The new row (2, 7) belongs to the current master, so it joins the two that were there.
    EXPECT_EQ(Rows(*detail).size(), 3u);
    master->Last();
    EXPECT_EQ(Rows(*detail), (std::vector<std::pair<int32_t, int32_t>>{{3, 1}}));
    // A circular link is refused.
    TDataSource back(nullptr);
    // This source shows the detail, which already depends on the master, so using it as the
    // master's own source would close a ring.
    back.SetDataSet(detail.get());
    EXPECT_EQ(DbErrorOf([&] { master->SetMasterSource(&back); }),
              "Circular datalinks are not allowed");
    detail->Close();
    master->Close();
}

TEST_F(TableTest, ReadOnlyDatabaseRefusesStructureAndClearsFlags) {
    World w(Kind::Disk);
    auto t = w.Table(u"R");
    MakeABTable(*t);
    // The table had to be created while the database was still writable; read-only mode takes
    // effect with the new opening.
    w.Db->Close();
    w.Db->SetReadOnly(true);
    w.Db->Open();
    EXPECT_EQ(DbErrorOf([&] { t->EmptyTable(); }), "Error - database is in read only mode");
    EXPECT_EQ(DbErrorOf([&] { t->RenameTable(u"R2"); }), "Error - database is in read only mode");
    // A refused operation must leave the component as it was: no flags, no attached database and
    // the old name.
    EXPECT_EQ(t->DBFlags(), 0);
    EXPECT_EQ(t->Database(), nullptr);
    EXPECT_EQ(t->GetTableName(), u"R");
    // An engine failure clears the flag all the same.
    auto missing = w.Table(u"NOPE");
    w.Db->Close();
    // Writable again, so that DeleteTable fails on the missing table and not on the read-only
    // check.
    w.Db->SetReadOnly(false);
    w.Db->Open();
    EXPECT_ANY_THROW(missing->DeleteTable());
    EXPECT_EQ(missing->DBFlags(), 0);
}

TEST_F(TableTest, TemporaryTablesOfTwoSessionsNeverMeet) {
    TQVLSession s1(nullptr), s2(nullptr);
    s1.SetSessionName("TS1");
    s2.SetSessionName("TS2");
    // The table joins its session by name, so the session must already carry that name.
    auto make = [](TQVLSession& S) {
        auto t = std::make_unique<TQVLTable>(nullptr);
        t->SetSessionName(S.GetSessionName());
        t->SetTemporary(true);
        t->SetTableName(u"TMP");
        t->FieldDefs().Add(u"V", ftInteger, 0, false);
        return t;
    };
    auto t1 = make(s1);
    auto t2 = make(s2);
    // The database name is built from the session's serial number, which is what keeps equal table
    // names of two sessions apart.
    EXPECT_EQ(t1->GetDatabaseName(), "TEMP_" + std::to_string(s1.SessionSerial()));
    EXPECT_NE(t1->GetDatabaseName(), t2->GetDatabaseName());
    // Switching Temporary off leaves the database name as it was set, and does not bring an
    // earlier one back.
    t1->SetTemporary(false);
    EXPECT_EQ(t1->GetDatabaseName(), "TEMP_" + std::to_string(s1.SessionSerial()));
    t1->SetTemporary(true);
    // Both on this one thread.
    t1->CreateTable();
    t2->CreateTable();
    t1->Open();
    t2->Open();
    t1->Append();
    t1->FieldByName(u"V")->SetAsInteger(1);
    t1->Post();
    // Both tables are called TMP, yet the row shows up only in the session that added it.
    EXPECT_EQ(t1->RecordCount(), 1);
    EXPECT_EQ(t2->RecordCount(), 0);
    t1->Close();
    t2->Close();
}

// Two sessions on two threads make temporary tables of one name and fill them at once.
TEST_F(TableTest, TemporaryTableKeepsItsIndexesAndRefusesAForeignKey) {
    // No session name is set, so these tables belong to the default session.
    auto make = [] {
        auto t = std::make_unique<TQVLTable>(nullptr);
        t->SetTemporary(true);
        t->SetTableName(u"TK");
        t->FieldDefs().Add(u"ID", ftInteger, 0, true);
        t->FieldDefs().Add(u"CODE", ftString, 10, false);
        t->IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
        t->IndexDefs().Add(u"UCODE", u"CODE", ixUnique);
        return t;
    };
    auto t = make();
    t->CreateTable();
    t->Open();
    EXPECT_TRUE(t->Exists());
    t->Append();
    t->FieldByName(u"ID")->SetAsInteger(1);
    t->FieldByName(u"CODE")->SetAsWideString(u"x");
    t->Post();
    t->Append();
    t->FieldByName(u"ID")->SetAsInteger(1);
    t->FieldByName(u"CODE")->SetAsWideString(u"y");
    t->Post(); // the temporary engine checks no constraints
    EXPECT_EQ(t->RecordCount(), 2);
    std::vector<WideString> names;
    t->GetIndexNames(names);
    // The index definitions are still listed, although two rows with ID 1 were just accepted.
    EXPECT_NE(std::find(names.begin(), names.end(), u"PK"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), u"UCODE"), names.end());
    t->Close();
    EXPECT_EQ(t->DBFlags(), 0);

    auto fk = make();
    fk->ForeignKeyDefs().Add(u"FK", u"ID", u"TK", fkmtDefault, fkaDefault, fkaDefault);
    // The foreign key can be added to the definitions; the refusal comes when the table is
    // created, and it must clear the flags as well.
    EXPECT_EQ(CodeOf([&] { fk->CreateTable(); }), 11426);
    EXPECT_EQ(fk->DBFlags(), 0);
}

class TableConcurrency : public TableTest {};

TEST_F(TableConcurrency, TemporaryTablesOfOneNameStayApart) {
    TQVLSession s1(nullptr), s2(nullptr);
    s1.SetSessionName("TC1");
    s2.SetSessionName("TC2");
    // An exception that leaves a thread's function ends the process, so each thread catches its
    // own and counts it here for a check after the joins.
    std::atomic<int32_t> failures{0};
    // Starting at -1 keeps a thread that never got as far as counting from passing as an empty
    // table. Each thread writes only its own slot, so the vector needs no lock.
    std::vector<int32_t> counts(2, -1);
    auto run = [&](TQVLSession* S, int32_t Slot, int32_t Rows) {
        try {
            TQVLTable t(nullptr);
            t.SetSessionName(S->GetSessionName());
            t.SetTemporary(true);
            t.SetTableName(u"SAME");
            t.FieldDefs().Add(u"V", ftInteger, 0, false);
            t.CreateTable();
            t.Open();
            for (int32_t i = 0; i < Rows; ++i) {
                t.Append();
                t.FieldByName(u"V")->SetAsInteger(i);
                t.Post();
            }
            counts[static_cast<size_t>(Slot)] = t.RecordCount();
            t.Close();
        } catch (...) {
            ++failures;
        }
    };
    // The row counts differ, so rows landing in the other session's table would show in the
    // totals. The joins also make sure that both sessions outlive the threads using them.
    std::thread a(run, &s1, 0, 40);
    std::thread b(run, &s2, 1, 25);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counts[0], 40);
    EXPECT_EQ(counts[1], 25);
}

// Threads of one session (the default one) make, fill, read and free temporary tables at once:
// they share the session's temporary database, which each thread's last table may free while
// another thread is finding it, and its list of attached datasets.
TEST_F(TableConcurrency, ThreadsOfOneSessionShareItsTemporaryDatabase) {
    constexpr int32_t Threads = 6, Rounds = 30;
    std::atomic<int32_t> failures{0}, wrong{0}, done{0};
    auto run = [&](int32_t Me) {
        for (int32_t round = 0; round < Rounds; ++round) {
            try {
                // Gives 1 to 20 rows, differing by thread and round: thread 5 in round 29 has 64 %
                // 20 = 4 and so 5 rows.
                const int32_t rows = 1 + (Me * 7 + round) % 20;
                TQVLTable t(nullptr);
                t.SetTemporary(true);
                t.FieldDefs().Add(u"V", ftInteger, 0, false);
                t.CreateTable();
                t.Open();
                for (int32_t i = 0; i < rows; ++i) {
                    t.Append();
                    // Each thread writes values from its own thousand, so thread 3 writes 3000,
                    // 3001 and so on, and a row from another thread upsets the sum below.
                    t.FieldByName(u"V")->SetAsInteger(Me * 1000 + i);
                    t.Post();
                }
                int32_t seen = 0, sum = 0;
                for (t.First(); !t.Eof(); t.Next()) {
                    ++seen;
                    sum += t.FieldByName(u"V")->GetAsInteger() - Me * 1000;
                }
                // Without the thread's base the values are 0 to rows - 1, which add up to rows *
                // (rows - 1) / 2; 5 rows give 10. The row count is checked too, since a stray
                // value could cancel out in the sum.
                if (seen != rows || sum != rows * (rows - 1) / 2) ++wrong;
                t.Close();
                ++done;
            } catch (...) {
                ++failures;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < Threads; ++i) threads.emplace_back(run, i);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // A round that throws counts as a failure and not as done, so all 180 rounds (6 threads of 30)
    // must have reached Close.
    EXPECT_EQ(done.load(), Threads * Rounds);
    // The temporary database went with the last table that used it.
    TQVLSession* session = GetDefaultSession();
    // All threads have been joined, so nothing changes the session's list during this walk.
    for (int32_t i = 0; i < session->DatabaseCount(); ++i)
        EXPECT_FALSE(session->GetDatabase(i)->GetTemporary());
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// A cursor walking an index meets a key that another component changed ahead of it in the
// leaf it is walking: what the walk read of the leaf serves only while the leaf is unchanged.
TEST_P(TableEngines, IndexWalkSeesChangesMadeWithinItsLeaf) {
    World w(GetParam());
    auto reader = w.Table(u"W");
    MakeABTable(*reader);
    reader->Open();
    // A is the same throughout and B runs 0, 2, 4 up to 78, which leaves an odd gap between
    // neighbours for a changed key.
    for (int32_t b = 0; b < 40; ++b) AddAB(*reader, 1, 2 * b);
    reader->SetIndexName(u"AB");
    // A second component on the same table with its own position, so its edit does not move the
    // reader.
    auto writer = w.Table(u"W");
    writer->Open();
    writer->SetIndexName(u"AB");
    reader->First();
    // Five steps from B = 0 reach B = 10, just before the key that is about to change.
    for (int32_t i = 0; i < 5; ++i) reader->Next();
    ASSERT_EQ(Here(*reader), std::make_pair(1, 10));
    // Ahead of the walk, within the leaf: 12 takes key 13 (the leaf keeps its entry count).
    ASSERT_TRUE(writer->FindKey({Variant(int32_t(1)), Variant(int32_t(12))}));
    writer->Edit();
    // 13 still lies between 10 and 14, so the entry keeps its place in the order and only its
    // value differs.
    writer->FieldByName(u"B")->SetAsInteger(13);
    writer->Post();
    std::vector<int32_t> seen;
    for (int32_t i = 0; i < 5 && !reader->Eof(); ++i) {
        reader->Next();
        seen.push_back(Here(*reader).second);
    }
    // A walk that trusted what it had read earlier from the leaf would deliver 12 first instead of
    // 13.
    EXPECT_EQ(seen, (std::vector<int32_t>{13, 14, 16, 18, 20}));
}

} // namespace
} // namespace qvl
