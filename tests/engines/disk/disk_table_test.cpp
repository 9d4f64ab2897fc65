#include "engines/disk/disk_table_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/wide_string_list.h"
#include "storage/schema/view_def.h"

#include "engines/file/disk_page_manager.h"
#include "engines/file/disk_record_manager.h"
#include "engines/file/table_lock_file.h"
#include "storage/schema/constraint_defs.h"
#include "tests/core/catch_native.h"
#include "tests/engines/disk/disk_table_kit.h"
#include "tests/engines/file/file_test_util.h"

namespace qvl {
namespace {

using testkit::DiskRow;
using testkit::DiskWorld;
using testkit::NativeCodeOf;

TEST(DiskTable, RowsSurviveClosingTheDatabase) {
    DiskWorld w;
    const std::vector<DiskRow> rows = {
        {1, "one", std::string("blob-one")}, {2, "", std::nullopt}, {3, "three", std::string()}};
    {
        TQVLLocalSession& s = w.NewSession();
        TQVLLocalCursor& c = w.NewCursor(s);
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        for (const DiskRow& r : rows)
            ASSERT_EQ(DiskWorld::Insert(c, r), 0) << WideToUtf8(c.FErrorMessage);
        DiskWorld::Release(c);
        s.SetConnected(false);
    }
    TQVLLocalSession& s = w.NewSession();
    TQVLLocalCursor& c = w.NewCursor(s);
    DiskWorld::Open(c);
    const std::vector<DiskRow> expected = {
        {1, "one", std::string("blob-one")}, {2, "", std::nullopt}, {3, "three", std::nullopt}};
    EXPECT_EQ(DiskWorld::Scan(c), expected);
}

TEST(DiskTable, BitmapNumbers) {
    EXPECT_EQ(TQVLDiskTableData::BitmapShiftFor(10), 4);
    EXPECT_EQ(TQVLDiskTableData::BitmapShiftFor(1), 1);
    EXPECT_EQ(TQVLDiskTableData::BitmapShiftFor(0x8000), 16);
    const struct {
        TQVLRecordID Id;
        int32_t Shift;
        int64_t Number;
    } cases[] = {
        {{7, 3}, 4, 115},
        {{9, 0}, 1, 18},
        // Above 2^(31 - b) the number needs 64 bits.
        {{(1 << 28) + 5, 9}, 4, (int64_t{(1 << 28) + 5} << 4) | 9},
        {{0x7FFFFFFF, 15}, 4, (int64_t{0x7FFFFFFF} << 4) | 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TQVLDiskTableData::BitmapRecNo(c.Id, c.Shift), c.Number);
        const TQVLRecordID back = TQVLDiskTableData::RecordIDOfBitmapRecNo(c.Number, c.Shift);
        EXPECT_EQ(back.PageNo, c.Id.PageNo);
        EXPECT_EQ(back.PageItemNo, c.Id.PageItemNo);
    }
}

// Table-level refusals through the local cursor, each on a database of its own.
TEST(DiskTable, TableOperationCodes) {
    struct Case {
        const char* Name;
        int32_t Code;
        std::function<void(DiskWorld&, TQVLLocalSession&)> Run;
    };
    const Case cases[] = {
        {"no fields", 10025,
         [](DiskWorld& W, TQVLLocalSession& S) {
             TQVLFieldDefs none;
             W.NewCursor(S).CreateTable(&none, nullptr, nullptr);
         }},
        {"rename to a table's name", 11490,
         [](DiskWorld& W, TQVLLocalSession& S) {
             DiskWorld::Create(W.NewCursor(S, u"U"));
             W.NewCursor(S).RenameTable(u"u");
         }},
        {"rename to a view's name", 11490,
         [](DiskWorld& W, TQVLLocalSession& S) {
             TQVLWideStringList read;
             read.Add(u"T");
             DiskWorld::Database(S).CreateView(
                 &S, u"VW", new TQVLViewDef(u"VW", u"SELECT * FROM T", read, nullptr, false, u""));
             W.NewCursor(S).RenameTable(u"VW");
         }},
        {"delete of neither table nor view", 10780,
         [](DiskWorld& W, TQVLLocalSession& S) { W.NewCursor(S, u"NONE").DeleteTable(false); }},
        {"create while open", 10779,
         [](DiskWorld& W, TQVLLocalSession& S) {
             DiskWorld::Open(W.NewCursor(S));
             DiskWorld::Create(W.NewCursor(S));
         }},
        {"delete while open", 10782,
         [](DiskWorld& W, TQVLLocalSession& S) {
             DiskWorld::Open(W.NewCursor(S));
             W.NewCursor(S).DeleteTable(false);
         }},
        {"empty while open", 10785,
         [](DiskWorld& W, TQVLLocalSession& S) {
             DiskWorld::Open(W.NewCursor(S));
             W.NewCursor(S).EmptyTable();
         }},
        {"rename while open", 10789,
         [](DiskWorld& W, TQVLLocalSession& S) {
             DiskWorld::Open(W.NewCursor(S));
             W.NewCursor(S).RenameTable(u"X");
         }},
        {"exclusive open beside another session's cursor", 10810,
         [](DiskWorld& W, TQVLLocalSession&) {
             DiskWorld::Open(W.NewCursor(W.NewSession()));
             TQVLLocalCursor& c = W.NewCursor(W.NewSession());
             c.FExclusive = true;
             DiskWorld::Open(c);
         }},
        {"empty inside a transaction", 10836,
         [](DiskWorld& W, TQVLLocalSession& S) {
             S.StartTransaction();
             TQVLLocalCursor& c = W.NewCursor(S);
             S.GetDatabaseData()->FindOrCreateTableData(&c)->EmptyTable(&c, false);
         }},
        {"open of a missing table", 10797,
         [](DiskWorld& W, TQVLLocalSession& S) {
             TQVLLocalCursor& c = W.NewCursor(S, u"NONE");
             S.GetDatabaseData()->CreateTableData(&c)->OpenTable(&c);
         }},
    };
    for (const Case& c : cases) {
        DiskWorld w;
        TQVLLocalSession& s = w.NewSession();
        DiskWorld::Create(w.NewCursor(s));
        EXPECT_EQ(NativeCodeOf([&] { c.Run(w, s); }), c.Code) << c.Name;
        // The table is still there and whole.
        EXPECT_TRUE(s.TableExists(u"T")) << c.Name;
    }
}

// Another process holds the table list: a delete waits for it (on a clock that runs ahead) and
// gives up with 50116, the table whole.
TEST(DiskTable, DeleteRefusedWhileAnotherProcessHoldsTheTableList) {
    // The clock the page manager is given outlives it: it is still asked while the world closes.
    uint32_t now = 0;
    DiskWorld w;
    TQVLLocalSession& s = w.NewSession(false);
    DiskWorld::Create(w.NewCursor(s));
    TQVLLocalCursor& c = w.NewCursor(s);
    DiskWorld::Open(c);
    ASSERT_EQ(DiskWorld::Insert(c, {1, "one", std::nullopt}), 0);
    DiskWorld::Release(c);
    testkit::THelperProcess other(QVL_DISK_HELPER);
    ASSERT_NE(other.Ask("connect " + w.Name + " 1").rfind("err", 0), 0u);
    ASSERT_EQ(other.Ask("locktables"), "1");
    DiskWorld::Database(s).GetDiskPageManager()->SetLockWaitClock([&] { return now; },
                                                                  [&](uint32_t) { now += 500; });
    EXPECT_EQ(NativeCodeOf([&] { w.NewCursor(s).DeleteTable(false); }), 50116);
    other.Kill();
    EXPECT_TRUE(s.TableExists(u"T"));
    DiskWorld::Open(c);
    EXPECT_EQ(DiskWorld::Scan(c).size(), 1u);
}

// The database's RandomSearchRetryCount reaches each table's search: 0 is the default 10, and
// values above 100 are 100.
TEST(DiskTable, RandomSearchRetryCountOfTheDatabase) {
    DiskWorld w;
    {
        TQVLLocalSession& s = w.NewSession();
        TQVLLocalCursor& c = w.NewCursor(s);
        DiskWorld::Create(c);
        DiskWorld::Release(c);
        s.SetConnected(false);
    }
    for (const auto& [asked, used] : {std::pair<uint32_t, int32_t>{0, 10},
                                      {1, 1},
                                      {37, 37},
                                      {100, 100},
                                      {101, 100},
                                      {0xFFFFFFFF, 100}}) {
        SCOPED_TRACE(asked);
        TQVLLocalSession s;
        w.Prepare(s, true);
        s.FOptions.RandomSearchRetryCount = asked;
        s.SetConnected(true);
        std::unique_ptr<TQVLCursor> made = s.CreateCursor(u"T", false);
        auto& c = dynamic_cast<TQVLLocalCursor&>(*made);
        DiskWorld::Open(c);
        EXPECT_EQ(DiskWorld::Table(c).FRandomSearchRetryCount, used);
        DiskWorld::Release(c);
        made.reset();
        s.SetConnected(false);
    }
}

TEST(DiskTable, DeletingAViewNameDropsTheView) {
    DiskWorld w;
    TQVLLocalSession& s = w.NewSession();
    DiskWorld::Create(w.NewCursor(s));
    TQVLWideStringList read;
    read.Add(u"T");
    DiskWorld::Database(s).CreateView(
        &s, u"VW", new TQVLViewDef(u"VW", u"SELECT * FROM T", read, nullptr, false, u""));
    w.NewCursor(s, u"VW").DeleteTable(false);
    EXPECT_EQ(DiskWorld::Database(s).FindView(&s, u"VW"), nullptr);
    EXPECT_TRUE(s.TableExists(u"T"));
    // A table that views read is refused without Cascade and keeps its entry.
    DiskWorld::Database(s).CreateView(
        &s, u"VW2", new TQVLViewDef(u"VW2", u"SELECT * FROM T", read, nullptr, false, u""));
    EXPECT_EQ(NativeCodeOf([&] { w.NewCursor(s).DeleteTable(false); }), 12580);
    EXPECT_TRUE(s.TableExists(u"T"));
    w.NewCursor(s).DeleteTable(true);
    EXPECT_FALSE(s.TableExists(u"T"));
    EXPECT_EQ(DiskWorld::Database(s).FindView(&s, u"VW2"), nullptr);
}

TEST(DiskTable, EmptyFreesEveryPageAndRenameKeepsTheFiles) {
    DiskWorld w;
    TQVLLocalSession& s = w.NewSession();
    TQVLDiskDatabaseData& db = DiskWorld::Database(s);
    TQVLLocalCursor& c = w.NewCursor(s);
    DiskWorld::Create(c);
    const int32_t usedEmpty = db.GetTotalPageCount(&s) - db.GetFreePageCount(&s);
    DiskWorld::Open(c);
    const TQVLTableListItem item = DiskWorld::Table(c).GetTableItem();
    const std::string big(20000, 'b');
    for (int32_t k = 0; k < 500; ++k)
        ASSERT_EQ(DiskWorld::Insert(c, {k, "row " + std::to_string(k), big.substr(0, k * 40)}), 0);
    DiskWorld::Release(c);
    EXPECT_GT(db.GetTotalPageCount(&s) - db.GetFreePageCount(&s), usedEmpty + 10);
    const TQVLTableState before = db.GetTableState(u"T");

    c.EmptyTable();
    const TQVLTableState after = db.GetTableState(u"T");
    EXPECT_EQ(after.TableState, before.TableState + 1);
    EXPECT_EQ(after.LastTableOperation, ltoEmpty);
    EXPECT_EQ(after.TableMetaDataState, before.TableMetaDataState);
    EXPECT_EQ(db.GetTotalPageCount(&s) - db.GetFreePageCount(&s), usedEmpty);
    DiskWorld::Open(c);
    EXPECT_EQ(c.GetRecordCount(), 0);
    EXPECT_EQ(c.FFieldDefs.Count(), 3);
    EXPECT_EQ(c.GetIndexDefs()->Count(), 1);
    EXPECT_EQ(DiskWorld::Table(c).GetTableID(), item.TableID);
    ASSERT_EQ(DiskWorld::Insert(c, {7, "again", std::string("x")}), 0);
    DiskWorld::Release(c);

    c.RenameTable(u"R");
    EXPECT_FALSE(s.TableExists(u"T"));
    EXPECT_TRUE(s.TableExists(u"R"));
    TQVLLocalCursor& r = w.NewCursor(s, u"R");
    DiskWorld::Open(r);
    const TQVLTableListItem renamed = DiskWorld::Table(r).GetTableItem();
    EXPECT_EQ(renamed.TableID, item.TableID);
    EXPECT_EQ(renamed.MetaDataFilePageNo, item.MetaDataFilePageNo);
    EXPECT_EQ(renamed.MostUpdatedDataFilePageNo, item.MostUpdatedDataFilePageNo);
    EXPECT_EQ(renamed.LockFilePageNo, item.LockFilePageNo);
    EXPECT_EQ(DiskWorld::Scan(r), (std::vector<DiskRow>{{7, "again", std::string("x")}}));
}

TEST(DiskTable, RecreatedOverItsEntryWithAUniqueIndex) {
    DiskWorld w;
    TQVLLocalSession& s = w.NewSession();
    TQVLLocalCursor& c = w.NewCursor(s);
    DiskWorld::Create(c, false);
    DiskWorld::Open(c);
    for (int32_t k = 0; k < 50; ++k)
        ASSERT_EQ(DiskWorld::Insert(c, {k % 5, "dup", std::nullopt}), 0);
    const int32_t id = DiskWorld::Table(c).GetTableID();
    DiskWorld::Release(c);
    TQVLDiskDatabaseData& db = DiskWorld::Database(s);
    const int32_t usedBefore = db.GetTotalPageCount(&s) - db.GetFreePageCount(&s);

    DiskWorld::Create(c, true);
    DiskWorld::Open(c);
    EXPECT_EQ(DiskWorld::Table(c).GetTableID(), id);
    EXPECT_EQ(c.GetRecordCount(), 0);
    for (int32_t k = 0; k < 20; ++k)
        ASSERT_EQ(DiskWorld::Insert(c, {k, "k" + std::to_string(k), std::nullopt}), 0);
    EXPECT_NE(DiskWorld::Insert(c, {3, "again", std::nullopt}), 0);
    EXPECT_TRUE(DiskWorld::Seek(c, 13));
    EXPECT_EQ(std::get<1>(DiskWorld::Current(c)), "k13");
    EXPECT_FALSE(DiskWorld::Seek(c, 99));
    DiskWorld::Release(c);
    // The old rows' pages were given back (the new index adds its root).
    EXPECT_LE(db.GetTotalPageCount(&s) - db.GetFreePageCount(&s), usedBefore + 1);
}

TEST(DiskTable, RecordNumbersRoundTrip) {
    DiskWorld w;
    TQVLLocalSession& s = w.NewSession();
    TQVLLocalCursor& c = w.NewCursor(s);
    DiskWorld::Create(c, false);
    DiskWorld::Open(c);
    for (int32_t k = 0; k < 700; ++k)
        ASSERT_EQ(DiskWorld::Insert(c, {k, "n", std::nullopt}), 0);
    for (int64_t n : {int64_t{1}, int64_t{350}, int64_t{700}}) {
        c.SetRecNo(n);
        ASSERT_EQ(c.GetRecordBuffer(grmCurrent), grrOK);
        const int32_t key = std::get<0>(DiskWorld::Current(c));
        EXPECT_EQ(c.GetRecNo(), n);
        c.SetRecNo(c.GetRecNo());
        ASSERT_EQ(c.GetRecordBuffer(grmCurrent), grrOK);
        EXPECT_EQ(std::get<0>(DiskWorld::Current(c)), key);
    }
    EXPECT_EQ(NativeCodeOf([&] { DiskWorld::Table(c).InternalSetRecNo(&c, 701); }), 10580);
}

TEST(DiskTable, DeleteRefusedByAForeignKeyKeepsTheEntry) {
    DiskWorld w;
    {
        TQVLLocalSession& s = w.NewSession();
        // P (K primary) and C (K, P referencing P).
        TQVLFieldDefs parentFields;
        TQVLFieldDef* pk = parentFields.AddCreated();
        pk->SetName(u"K");
        pk->SetFieldDefDataType(aftInteger, 0);
        TQVLIndexDefs parentIndexes;
        TQVLIndexDef* primary = parentIndexes.AddCreated();
        primary->SetName(u"PK");
        primary->SetColumnCount(1);
        primary->GetIndexColumn(0).SetFieldName(u"K");
        primary->FPrimary = primary->FUnique = true;
        TQVLConstraintDefs parentConstraints;
        TQVLConstraintDefPrimary* pkc = parentConstraints.AddPK();
        pkc->SetName(u"PK");
        pkc->FIndexName = u"PK";
        pkc->Columns.push_back({u"K", 0});
        w.NewCursor(s, u"P").CreateTable(&parentFields, &parentIndexes, &parentConstraints);

        TQVLFieldDefs childFields;
        for (const char16_t* name : {u"K", u"P"}) {
            TQVLFieldDef* f = childFields.AddCreated();
            f->SetName(name);
            f->SetFieldDefDataType(aftInteger, 0);
        }
        TQVLConstraintDefs childConstraints;
        TQVLConstraintDefForeignKey* fk = childConstraints.AddFK();
        fk->SetName(u"FK_C");
        fk->FReferencedTableName = u"P";
        fk->Columns.push_back({u"P", 0});
        w.NewCursor(s, u"C").CreateTable(&childFields, nullptr, &childConstraints);

        EXPECT_EQ(NativeCodeOf([&] { w.NewCursor(s, u"P").DeleteTable(false); }), 11481);
        EXPECT_TRUE(s.TableExists(u"P"));
        for (auto& c : w.Cursors)
            DiskWorld::Release(*c);
        w.Cursors.clear();
        s.SetConnected(false);
    }
    // What the next session of the file reads: the entry, with the action it carries.
    TQVLLocalSession& s = w.NewSession();
    EXPECT_TRUE(s.TableExists(u"P"));
    TQVLLocalCursor& p = w.NewCursor(s, u"P");
    DiskWorld::Open(p);
    EXPECT_TRUE(DiskWorld::Table(p)
                    .GetConstraintManager()
                    ->GetConstraintDefs()
                    .GetForeignKeysActionsExists());
    DiskWorld::Release(p);
    // With Cascade both ends go.
    w.NewCursor(s, u"P").DeleteTable(true);
    EXPECT_FALSE(s.TableExists(u"P"));
    TQVLLocalCursor& c = w.NewCursor(s, u"C");
    DiskWorld::Open(c);
    EXPECT_FALSE(
        DiskWorld::Table(c).GetConstraintManager()->GetConstraintDefs().GetForeignKeysExists());
}

TEST(DiskTable, ATransactionOverTwoTablesCommitsOrRollsBackBoth) {
    DiskWorld w;
    TQVLLocalSession& writer = w.NewSession();
    TQVLLocalSession& reader = w.NewSession();
    DiskWorld::Create(w.NewCursor(writer, u"T"));
    DiskWorld::Create(w.NewCursor(writer, u"U"));
    TQVLLocalCursor& t = w.NewCursor(writer, u"T");
    TQVLLocalCursor& u = w.NewCursor(writer, u"U");
    TQVLLocalCursor& rt = w.NewCursor(reader, u"T");
    TQVLLocalCursor& ru = w.NewCursor(reader, u"U");
    for (TQVLLocalCursor* c : {&t, &u, &rt, &ru})
        DiskWorld::Open(*c);
    auto counts = [&](TQVLLocalCursor& A, TQVLLocalCursor& B) {
        return std::make_pair(DiskWorld::Scan(A).size(), DiskWorld::Scan(B).size());
    };

    writer.StartTransaction();
    ASSERT_EQ(DiskWorld::Insert(t, {1, "t", std::string("blob t")}), 0);
    ASSERT_EQ(DiskWorld::Insert(u, {1, "u", std::nullopt}), 0);
    EXPECT_EQ(counts(t, u), std::make_pair(size_t{1}, size_t{1}));
    EXPECT_EQ(counts(rt, ru), std::make_pair(size_t{0}, size_t{0}));
    writer.Commit(true);
    EXPECT_EQ(counts(rt, ru), std::make_pair(size_t{1}, size_t{1}));

    writer.StartTransaction();
    ASSERT_EQ(DiskWorld::Insert(t, {2, "t2", std::nullopt}), 0);
    ASSERT_EQ(DiskWorld::Insert(u, {2, "u2", std::string("blob u")}), 0);
    writer.Rollback();
    EXPECT_EQ(counts(t, u), std::make_pair(size_t{1}, size_t{1}));
    EXPECT_EQ(counts(rt, ru), std::make_pair(size_t{1}, size_t{1}));
    EXPECT_EQ(DiskWorld::Scan(rt), (std::vector<DiskRow>{{1, "t", std::string("blob t")}}));

    // Tables closed before the commit: the transaction keeps their objects until it ends.
    DiskWorld::Release(rt);
    DiskWorld::Release(ru);
    writer.StartTransaction();
    ASSERT_EQ(DiskWorld::Insert(t, {3, "t3", std::nullopt}), 0);
    ASSERT_EQ(DiskWorld::Insert(u, {3, "u3", std::nullopt}), 0);
    DiskWorld::Release(t);
    DiskWorld::Release(u);
    writer.Commit(false);
    DiskWorld::Open(rt);
    DiskWorld::Open(ru);
    EXPECT_EQ(counts(rt, ru), std::make_pair(size_t{2}, size_t{2}));
}

TEST(DiskTable, RepairCopiesTheReadableRows) {
    DiskWorld w;
    int32_t damaged = -1;
    size_t lost = 0;
    {
        TQVLLocalSession& s = w.NewSession();
        TQVLLocalCursor& c = w.NewCursor(s);
        DiskWorld::Create(c, false, true);
        DiskWorld::Open(c);
        for (int32_t k = 1; k <= 1000; ++k)
            ASSERT_EQ(DiskWorld::Insert(c, {k, "r" + std::to_string(k), std::nullopt}), 0);
        TQVLDiskRecordManager& rows = *DiskWorld::Table(c).GetDiskRecordManager();
        TQVLTablePageMapsManager& maps = rows.GetTablePageMapsManager();
        const int32_t first = maps.GetFirstRowBeginPageNo(s.FSessionID);
        damaged = maps.GetNextRowBeginPageNo(s.FSessionID, first);
        ASSERT_GT(damaged, 0);
        ASSERT_GT(maps.GetNextRowBeginPageNo(s.FSessionID, damaged), 0);
        lost = static_cast<size_t>(rows.GetRecordsPerPage());
        // Full row pages: the rows share pages.
        int32_t rowPages = 0;
        for (int32_t p = first; p > 0; p = maps.GetNextRowBeginPageNo(s.FSessionID, p))
            ++rowPages;
        EXPECT_EQ(rowPages, static_cast<int32_t>((1000 + lost - 1) / lost));
        const TQVLDiskPageManager& pages = *DiskWorld::Database(s).GetDiskPageManager();
        const int64_t at =
            pages.GetOffsetToFirstPage() + int64_t{damaged} * pages.GetPageSize() + 21;
        DiskWorld::Release(c);
        w.Cursors.clear();
        s.SetConnected(false);
        // Every slot of the page reads as free while the map says it holds rows.
        std::vector<uint8_t> bytes = testkit::ReadFileBytes(w.Name);
        std::fill_n(bytes.begin() + at, (lost + 7) / 8, uint8_t{0xFF});
        testkit::WriteFileBytes(w.Name, bytes);
    }
    TQVLLocalSession& s = w.NewSession();
    TQVLLocalCursor& c = w.NewCursor(s);
    c.FExclusive = true;
    AnsiString log;
    ASSERT_TRUE(c.RepairTable(log, nullptr, nullptr));
    EXPECT_NE(log.find("Error during table repairing. Cannot get records from first, table: T"),
              std::string::npos)
        << log;
    std::vector<std::string> names;
    TQVLWideStringList list;
    s.GetTablesList(list);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetStrings(0), u"T");
    TQVLLocalCursor& r = w.NewCursor(s);
    DiskWorld::Open(r);
    const std::vector<DiskRow> kept = DiskWorld::Scan(r);
    EXPECT_EQ(kept.size(), 1000 - lost) << log;
    // Each row once.
    std::set<int32_t> keys;
    for (const DiskRow& row : kept)
        keys.insert(std::get<0>(row));
    EXPECT_EQ(keys.size(), kept.size());
    // The autoincrement goes on after the largest value copied.
    r.InternalInitRecord(r.FCurrentRecordBuffer, true);
    TQVLVariant text;
    text.SetAsString("next");
    r.SetFieldValue(text, testkit::DS, true);
    r.InternalPost(true);
    ASSERT_EQ(r.FErrorCode, 0);
    int32_t next = 0;
    for (const DiskRow& row : DiskWorld::Scan(r))
        if (std::get<1>(row) == "next") next = std::get<0>(row);
    EXPECT_EQ(next, 1001);
}

// Index and field changes on an open table are saved with the table's definitions.
TEST(DiskTable, StructureChangesAreSaved) {
    DiskWorld w;
    {
        TQVLLocalSession& s = w.NewSession();
        TQVLLocalCursor& c = w.NewCursor(s);
        DiskWorld::Create(c, false);
        c.FExclusive = true;
        DiskWorld::Open(c);
        for (int32_t k = 0; k < 300; ++k)
            ASSERT_EQ(DiskWorld::Insert(c, {299 - k, "v" + std::to_string(k), std::nullopt}), 0);
        c.AddIndex(testkit::DiskKeyIndex()->GetIndexDef(0));
        EXPECT_TRUE(DiskWorld::Seek(c, 42));
        TQVLIndexDef byText;
        byText.SetName(u"IS");
        byText.SetColumnCount(1);
        byText.GetIndexColumn(0).SetFieldName(u"S");
        c.AddIndex(&byText);
        c.DeleteIndex(u"IS");
        // A shared cursor may not change indexes.
        DiskWorld::Release(c);
        c.FExclusive = false;
        DiskWorld::Open(c);
        TQVLIndexDef other;
        other.SetName(u"IS");
        other.SetColumnCount(1);
        other.GetIndexColumn(0).SetFieldName(u"S");
        EXPECT_EQ(NativeCodeOf([&] { c.AddIndex(&other); }), 10609);
        DiskWorld::Release(c);
        c.FExclusive = true;
        c.RenameField(u"S", u"TEXT");
        s.SetConnected(false);
    }
    TQVLLocalSession& s = w.NewSession();
    TQVLLocalCursor& c = w.NewCursor(s);
    DiskWorld::Open(c);
    ASSERT_EQ(c.GetIndexDefs()->Count(), 1);
    EXPECT_EQ(c.GetIndexDefs()->GetIndexDef(0)->GetName(), u"IK");
    EXPECT_EQ(c.FFieldDefs.GetDef(testkit::DS)->GetName(), u"TEXT");
    EXPECT_TRUE(DiskWorld::Seek(c, 42));
    EXPECT_EQ(std::get<1>(DiskWorld::Current(c)), "v257");
    EXPECT_EQ(c.GetRecordCount(), 300);
}

// A shared database: the table's locks go through its lock file.
TEST(DiskTable, SharedDatabaseSessions) {
    DiskWorld w;
    TQVLLocalSession& a = w.NewSession(false);
    TQVLLocalSession& b = w.NewSession(false);
    TQVLLocalCursor& ca = w.NewCursor(a);
    DiskWorld::Create(ca);
    DiskWorld::Open(ca);
    ASSERT_NE(DiskWorld::Table(ca).GetTableLockFile(), nullptr);
    TQVLLocalCursor& cb = w.NewCursor(b);
    DiskWorld::Open(cb);
    ASSERT_EQ(DiskWorld::Insert(ca, {1, "a", std::string("from a")}), 0);
    ASSERT_EQ(DiskWorld::Insert(cb, {2, "b", std::nullopt}), 0);
    EXPECT_EQ(DiskWorld::Insert(cb, {1, "dup", std::nullopt}) != 0, true);
    a.StartTransaction();
    ASSERT_EQ(DiskWorld::Insert(ca, {3, "c", std::nullopt}), 0);
    a.Commit(true);
    EXPECT_EQ(DiskWorld::Scan(cb).size(), 3u);
    // An exclusive open waits for no one: b's cursor has the table, so X is refused.
    TQVLLocalCursor& x = w.NewCursor(a);
    x.FExclusive = true;
    EXPECT_EQ(NativeCodeOf([&] { DiskWorld::Open(x); }), 10810);
    DiskWorld::Release(cb);
    DiskWorld::Release(ca);
    DiskWorld::Open(x);
    EXPECT_EQ(DiskWorld::Scan(x).size(), 3u);
}

// A table whose stored definitions are damaged fails its open with a clean code; the other
// tables of the file stay usable.
TEST(DiskTable, ADamagedTableLeavesTheOthersUsable) {
    DiskWorld w;
    int64_t at = 0;
    {
        TQVLLocalSession& s = w.NewSession();
        for (const char16_t* name : {u"T", u"U"}) {
            TQVLLocalCursor& c = w.NewCursor(s, name);
            DiskWorld::Create(c);
            DiskWorld::Open(c);
            ASSERT_EQ(DiskWorld::Insert(c, {1, "one", std::string("b")}), 0);
        }
        const TQVLDiskPageManager& pages = *DiskWorld::Database(s).GetDiskPageManager();
        const int32_t meta = DiskWorld::Table(*w.Cursors[0]).GetTableItem().MetaDataFilePageNo;
        at = pages.GetOffsetToFirstPage() + int64_t{meta} * pages.GetPageSize() + 21;
        for (auto& c : w.Cursors)
            DiskWorld::Release(*c);
        w.Cursors.clear();
        s.SetConnected(false);
    }
    std::vector<uint8_t> bytes = testkit::ReadFileBytes(w.Name);
    ASSERT_EQ(bytes.at(static_cast<size_t>(at)), 'Q');
    bytes[static_cast<size_t>(at)] = 'X';
    testkit::WriteFileBytes(w.Name, bytes);
    TQVLLocalSession& s = w.NewSession();
    EXPECT_NE(NativeCodeOf([&] { DiskWorld::Open(w.NewCursor(s, u"T")); }), 0);
    TQVLLocalCursor& u = w.NewCursor(s, u"U");
    DiskWorld::Open(u);
    EXPECT_EQ(DiskWorld::Scan(u), (std::vector<DiskRow>{{1, "one", std::string("b")}}));
    // The failed open left nothing loaded behind: it fails the same way again.
    EXPECT_NE(NativeCodeOf([&] { DiskWorld::Open(w.NewCursor(s, u"T")); }), 0);
}


// A parked cursor (a kept statement between two runs) gives its locks back but keeps the
// table loaded for its next run: on a shared file it leaves the cursor list and holds the load;
// on a file held exclusively the table keeps it listed, idle. DROP, EMPTY and RENAME of another
// cursor let it go with the load and go through; the cursor's end lets the load go too.
TEST(DiskTable, AParkedCursorHoldsTheLoadUntilDDLOrItsEnd) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared file" : "exclusive file");
        DiskWorld w;
        TQVLLocalSession& s = w.NewSession(!shared);
        TQVLLocalCursor& c = w.NewCursor(s);
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        ASSERT_EQ(DiskWorld::Insert(c, {1, "one", std::nullopt}), 0);
        TQVLDatabaseData& db = DiskWorld::Database(s);
        const auto loaded = [&] {
            auto* t = static_cast<TQVLDiskTableData*>(db.FindTableData(&c));
            return t != nullptr && t->IsLoaded() ? t->GetParkedHolds() : -1;
        };
        const auto heldForNextRun = [&] {
            const bool kept = c.FKeptState.load() == CursorKeptIdle;
            return shared ? loaded() == 1 && !kept : loaded() == 0 && kept;
        };
        ASSERT_TRUE(c.Park());
        EXPECT_TRUE(heldForNextRun());
        ASSERT_TRUE(c.Resume());
        EXPECT_EQ(loaded(), 0);
        ASSERT_TRUE(DiskWorld::Seek(c, 1));
        ASSERT_TRUE(c.Park());
        // The statement's end lets the load go.
        DiskWorld::Release(c);
        EXPECT_EQ(loaded(), -1);

        // EMPTY and RENAME of another cursor go through a held load; the parked cursor meets
        // the table as it is then.
        DiskWorld::Open(c);
        ASSERT_EQ(DiskWorld::Insert(c, {2, "two", std::nullopt}), 0);
        ASSERT_TRUE(c.Park());
        TQVLLocalCursor& other = w.NewCursor(s);
        other.EmptyTable();
        EXPECT_EQ(loaded(), -1);
        ASSERT_TRUE(c.Resume());
        EXPECT_TRUE(DiskWorld::Scan(c).empty());
        ASSERT_EQ(DiskWorld::Insert(c, {3, "three", std::nullopt}), 0);
        ASSERT_TRUE(c.Park());
        other.RenameTable(u"U");
        EXPECT_NE(NativeCodeOf([&] { (void)c.Resume(); }), 0);
        other.RenameTable(u"T");
        DiskWorld::Release(c);
        DiskWorld::Open(c);
        EXPECT_EQ(DiskWorld::Scan(c).size(), 1u);

        // DROP goes through a held load; the parked cursor never makes the table again.
        ASSERT_TRUE(c.Park());
        EXPECT_TRUE(heldForNextRun());
        other.DeleteTable(false);
        EXPECT_FALSE(db.TableExists(&s, u"T"));
        EXPECT_NE(NativeCodeOf([&] { (void)c.Resume(); }), 0);
        EXPECT_FALSE(db.TableExists(&s, u"T"));
    }
}

// On a file held exclusively a parked cursor stays listed but holds no lock: another session
// writes the table meanwhile and the cursor's next run reads those rows. An exclusive open of
// another session lets the cursor go; its next run then waits for the table as an open does.
TEST(DiskTable, AKeptCursorHoldsNoLockAndGivesWayToAnExclusiveOpen) {
    DiskWorld w;
    TQVLLocalSession& s1 = w.NewSession();
    TQVLLocalSession& s2 = w.NewSession();
    TQVLLocalCursor& c = w.NewCursor(s1);
    DiskWorld::Create(c);
    DiskWorld::Open(c);
    ASSERT_EQ(DiskWorld::Insert(c, {1, "one", std::nullopt}), 0);
    ASSERT_TRUE(c.Park());
    ASSERT_EQ(c.FKeptState.load(), CursorKeptIdle);

    TQVLLocalCursor& writer = w.NewCursor(s2);
    DiskWorld::Open(writer);
    ASSERT_EQ(DiskWorld::Insert(writer, {2, "two", std::nullopt}), 0);
    DiskWorld::Release(writer);
    ASSERT_TRUE(c.Resume());
    EXPECT_TRUE(DiskWorld::Seek(c, 2));
    EXPECT_EQ(DiskWorld::Scan(c).size(), 2u);
    ASSERT_TRUE(c.Park());

    TQVLLocalCursor& alter = w.NewCursor(s2);
    alter.FExclusive = true;
    DiskWorld::Open(alter);
    EXPECT_EQ(c.FKeptState.load(), CursorKeptReleased);
    EXPECT_NE(NativeCodeOf([&] { (void)c.Resume(); }), 0);
    DiskWorld::Release(alter);
    ASSERT_TRUE(c.Resume());
    EXPECT_EQ(DiskWorld::Scan(c).size(), 2u);
    ASSERT_TRUE(c.Park());
    // The statement's end lets the table go: nothing stays loaded for it.
    DiskWorld::Release(c);
    auto* t = static_cast<TQVLDiskTableData*>(DiskWorld::Database(s1).FindTableData(&c));
    EXPECT_TRUE(t == nullptr || !t->IsLoaded());
}

// A table object that one session found by name outlives the table behind the name: another
// session renames the table aside, gives the name to another table and drops the old one, whose
// pages go to a new table. Opened under the name again, the object locks through the lock file
// of the table the name stands for now, never through the dropped table's, whose pages the new
// table has: every table keeps its rows.
TEST(DiskTable, AnObjectFoundBeforeASwapLocksThroughTheNewTablesFile) {
    DiskWorld w;
    TQVLLocalSession& s1 = w.NewSession(false);
    TQVLLocalSession& s2 = w.NewSession(false);
    for (const char16_t* name : {u"T", u"U"}) {
        TQVLLocalCursor& c = w.NewCursor(s1, name);
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        ASSERT_EQ(DiskWorld::Insert(c, {1, WideToUtf8(name), std::nullopt}), 0);
        DiskWorld::Release(c);
    }
    // Session 1 has found T's object (as an open does before it locks) and keeps it: the
    // object keeps T's lock file between its loads.
    TQVLDiskDatabaseData& db = DiskWorld::Database(s1);
    TQVLLocalCursor& held = w.NewCursor(s1, u"T");
    auto* table = static_cast<TQVLDiskTableData*>(db.FindOrCreateTableData(&held));
    held.FTableData = table;
    table->OpenTable(&held);
    table->CloseTable(&held);
    ASSERT_NE(table->GetTableLockFile(), nullptr);
    const int32_t oldLockPage = table->GetTableLockFile()->GetStartPageNo();

    // Session 2 swaps U in under the name and drops the old table; new tables take its pages.
    w.NewCursor(s2, u"T").RenameTable(u"OLD");
    w.NewCursor(s2, u"U").RenameTable(u"T");
    w.NewCursor(s2, u"OLD").DeleteTable(false);
    std::vector<TQVLLocalCursor*> fresh;
    for (const char16_t* name : {u"N1", u"N2"}) {
        TQVLLocalCursor& c = w.NewCursor(s2, name);
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        ASSERT_EQ(DiskWorld::Insert(c, {7, WideToUtf8(name), std::string("blob")}), 0);
        fresh.push_back(&c);
    }

    // Under the name again, the object locks through the file of the table it loads now.
    table->OpenTable(&held);
    const TQVLTableLockFile* lockFile = table->GetTableLockFile();
    ASSERT_NE(lockFile, nullptr);
    EXPECT_EQ(lockFile->GetStartPageNo(), table->GetTableItem().LockFilePageNo);
    EXPECT_EQ(lockFile->GetTableID(), table->GetTableItem().TableID);
    EXPECT_NE(lockFile->GetStartPageNo(), oldLockPage);
    table->CloseTable(&held);
    held.FTableData = nullptr;
    db.UnpinAndFreeIfUnused(table);

    // The new tables' pages took no lock writes: their rows read back whole after a reload.
    for (TQVLLocalCursor* c : fresh)
        DiskWorld::Release(*c);
    for (const char16_t* name : {u"N1", u"N2"}) {
        TQVLLocalCursor& c = w.NewCursor(s1, name);
        DiskWorld::Open(c);
        EXPECT_EQ(DiskWorld::Scan(c),
                  (std::vector<DiskRow>{{7, WideToUtf8(name), std::string("blob")}}));
    }
    TQVLLocalCursor& t = w.NewCursor(s1, u"T");
    DiskWorld::Open(t);
    EXPECT_EQ(DiskWorld::Scan(t), (std::vector<DiskRow>{{1, "U", std::nullopt}}));
}

} // namespace
} // namespace qvl
