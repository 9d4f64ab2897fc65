/*
 * Exercises the shared table logic of TQVLTableData with no real storage behind it. A small table
 * subclass fills in the engine hooks, and its fake indexes append what they are asked to do to a
 * log in World, so tests compare whole logs to see which index calls happened and in what order.
 * Most tests start from Fixture, whose Create() builds a table with two fields and one index and
 * then empties the log. Cursors are opened and closed directly on the table, and the tests watch
 * the cursor list, the caches, the state counters and the native error codes of refused calls.
 * World and the database stub must outlive the table, which keeps references to them and reports
 * to the database when it is destroyed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/catch_native.h"
#include "core/constants.h"
#include "core/memory_stream.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "platform/exception.h"
#include "storage/engine_test_stubs.h"
#include "storage/page/memory_page_manager.h"
#include "storage/table/record_cache.h"
#include "storage/table/table_data.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::StubCursor;
using testkit::StubSession;

// ---- Test engine ------------------------------------------------------------------------------

class TestDatabaseData : public testkit::StubDatabaseData {
public:
    // One entry per destroyed table, with the lock flag it passed. The pointer is stale by the
    // time a test looks, so the tests read the count and the flag and leave the pointer alone.
    std::vector<std::pair<TQVLTableData*, bool>> Removed;

    void RemoveTableData(TQVLTableData* TableData, bool LockDatabase) noexcept override {
        Removed.emplace_back(TableData, LockDatabase);
    }
};

class CountingRecordManager : public TQVLBaseRecordManager {
public:
    void Empty(int32_t) override { FRecordCount = 0; }
    bool AddRecord(const uint8_t*, TQVLRecordID&, int32_t) override { return false; }
    bool IsRecordExists(TQVLRecordID&, int32_t) override { return false; }
    void GetRecordBuffer(TQVLNavigationInfo& Info) override { Info.GetRecordResult = grrEOF; }
    int64_t GetApproximateRecNo(const TQVLRecordID&, int32_t) override { return -1; }
};

// What the fake indexes saw.
struct World {
    // Entries read "verb id", or "clear id session" for cache clearing, in call order. The table,
    // its index manager and its indexes share this one World by reference, so the order holds
    // across different indexes.
    std::vector<std::string> Log;
    // While true, the fake indexes answer no to both the insert and the update question, as if the
    // key were already taken.
    bool RefuseKeys = false;
    // Gives each built index its own root page: the first gets 10, the next 11. A test can then
    // tell whether a copied definition carries the page of the right index.
    int32_t NextPage = 10;
};

class FakeIndex : public testkit::StubIndex {
public:
    FakeIndex(TQVLBaseIndexManager* Manager, World& W) : StubIndex(Manager), W(W) {}
    // Reads the id from the definition at the time of the call, so log entries carry the id the
    // table assigned and tests need not know it in advance.
    std::string Id() const { return std::to_string(FIndexDef->FObjectID); }

    void ClearIndexCache(int32_t SessionID) override {
        W.Log.push_back("clear " + Id() + " " + std::to_string(SessionID));
    }
    void CreateIndex(TQVLCursor* Cursor, TQVLIndexDef& Def) override {
        // The base class runs first. The root page then goes into both the index's own definition
        // and the caller's, so the caller can compare its definition with the copies handed to
        // cursors.
        TQVLIndex::CreateIndex(Cursor, Def);
        FIndexDef->FRootPageNo = Def.FRootPageNo = W.NextPage++;
        W.Log.push_back("build " + Id());
    }
    void DropIndex(int32_t, bool EmptyIndex) override {
        // One hook serves both cases: the flag tells emptying an index that stays from removing
        // it, and the log verb keeps them apart.
        W.Log.push_back((EmptyIndex ? "empty " : "drop ") + Id());
    }
    bool CanInsertRecord(int32_t, const uint8_t*) override {
        W.Log.push_back("can insert " + Id());
        return !W.RefuseKeys;
    }
    bool CanUpdateRecord(int32_t, const uint8_t*, const uint8_t*) override {
        W.Log.push_back("can update " + Id());
        return !W.RefuseKeys;
    }

    World& W;
};

class FakeIndexManager : public TQVLBaseIndexManager {
public:
    FakeIndexManager(TQVLTableData* Table, World& W) : TQVLBaseIndexManager(Table), W(W) {}

protected:
    // The base manager calls this whenever it needs an index object, so indexes made at creation
    // and those added later write to the same log.
    std::unique_ptr<TQVLIndex> CreateIndexObject() override {
        return std::make_unique<FakeIndex>(this, W);
    }
    World& W;
};

class TestTableData : public TQVLTableData {
public:
    TestTableData(TQVLDatabaseData* Db, World& W) : TQVLTableData(Db), W(W) {}

    // The tests that need a page manager set one on the database stub instead; the table itself
    // offers none.
    TQVLPageManager* GetPageManager() override { return nullptr; }
    void CreateRecordManager() override {
        FRecordManager = std::make_unique<testkit::TestRecordManager>();
    }
    void CreateIndexManager(TQVLIndexDefs& IndexDefs) override {
        // Ids go into the caller's list before the manager takes its definitions from it. With the
        // order reversed, the two sides would not share the same object ids.
        AssignNewObjectIds(IndexDefs);
        auto manager = std::make_unique<FakeIndexManager>(this, W);
        manager->CreateIndexDefs(IndexDefs);
        // Installed last: if creating the definitions throws, the table still has the manager it
        // had before.
        FIndexManager = std::move(manager);
    }
    void CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                     TQVLConstraintDefs* ConstraintDefs) override {
        // Forwards to the base class's common sequence, which comes back to the two
        // Create...Manager overrides above for the engine's own parts.
        CreateTableSteps(Cursor, FieldDefs, IndexDefs, ConstraintDefs);
    }
    int64_t GetBitmapRecNoByRecordID(const TQVLRecordID&) override { return 0; }
    TQVLRecordID GetRecordIDByBitmapRecNo(int64_t) override { return {}; }
    int32_t CompareRecordID(const TQVLRecordID&, const TQVLRecordID&) override { return 0; }
    bool InsertRecord(TQVLCursor*&) override { return false; }
    bool DeleteRecord(TQVLCursor*) override { return false; }
    bool UpdateRecord(TQVLCursor*) override { return false; }
    void InternalSetRecNo(TQVLCursor*, int64_t) override {}
    int64_t InternalGetRecNo(TQVLCursor*) override { return 0; }

protected:
    World& W;
};

// The returned definition belongs to Defs, so callers may go on setting its properties but must
// not free it. Size matters for types with a length, such as the 10 of a char field.
TQVLFieldDef* AddField(TQVLFieldDefs& Defs, const char16_t* Name, TQVLAdvancedFieldType Type,
                       int32_t Size = 0) {
    TQVLFieldDef* def = Defs.AddCreated();
    def->SetName(Name);
    def->SetFieldDefDataType(Type, Size);
    return def;
}

// A table "T" created with ID (auto-increment), NAME (char 10) and one index over NAME.
struct Fixture {
    // W and Db stand before Table on purpose. Members are destroyed in reverse order, and the
    // table's destructor still calls Db.RemoveTableData, so moving either below Table would leave
    // it with a dead reference.
    World W;
    TestDatabaseData Db;
    std::unique_ptr<TestTableData> Table = std::make_unique<TestTableData>(&Db, W);
    // The number is the session id, which shows up again as the last part of a "clear" log entry.
    StubSession Session1{1};
    StubSession Session2{2};
    StubCursor Cursor;

    // The definition lists are locals and die on return, so what the tests read later comes from
    // the copies held by the table's managers.
    void Create() {
        TQVLFieldDefs fields;
        TQVLFieldDef* id = AddField(fields, u"ID", aftAutoIncInteger);
        id->FAutoincInitialValue = 0;
        id->FAutoincIncrement = 1;
        AddField(fields, u"NAME", aftChar, 10);
        TQVLIndexDefs indexes;
        TQVLIndexDef* index = indexes.AddCreated();
        index->SetName(u"BY_NAME");
        index->SetColumnCount(1);
        index->GetIndexColumn(0).SetFieldName(u"NAME");
        TQVLConstraintDefs constraints;
        Cursor.FTableName = u"T";
        Cursor.FComment = u"people";
        Cursor.FSession = &Session1;
        Table->CreateTable(&Cursor, &fields, &indexes, &constraints);
        // Drops whatever creation logged, so a test can compare the log with exactly the calls it
        // makes itself.
        W.Log.clear();
    }
    // Ids are handed out at creation, so tests look them up by position. Fetch the id before
    // deleting the index, since the position is gone afterwards.
    int32_t IndexID(int32_t i) {
        return Table->GetIndexManager()->GetIndexDefs().GetIndexDef(i)->FObjectID;
    }
};

// The vector owns the cursors through pointers, so the raw pointers returned here, and those in
// the table's cursor list, stay valid when the vector grows.
StubCursor* NewCursor(std::vector<std::unique_ptr<StubCursor>>& Cursors, TQVLBaseSession* Session,
                      bool Exclusive = false) {
    Cursors.push_back(std::make_unique<StubCursor>());
    Cursors.back()->FSession = Session;
    Cursors.back()->FExclusive = Exclusive;
    return Cursors.back().get();
}

// ---- Construction, state counters -------------------------------------------------------------

TEST(TableData, ConstructionMakesTheCacheOnlyOverAPageManager) {
    World w;
    TestDatabaseData plain;
    TestTableData noCache(&plain, w);
    EXPECT_EQ(noCache.FCache, nullptr);
    // -1 stands for a table without an id, which is why the id generator is checked against it
    // further down.
    EXPECT_EQ(noCache.GetTableID(), -1);
    EXPECT_EQ(noCache.GetTableNameCRC(), 0u);
    // The unary plus makes a plain value of the field, so the macro's reference parameter binds to
    // a temporary and not to the field itself. It also widens one-byte counters to int, which
    // print as numbers.
    EXPECT_NE(+noCache.GetTableState().LastModificationDate, 0.0);

    TQVLMemoryPageManager pages;
    TestDatabaseData withPages;
    // Must be set before the table is constructed, because the constructor decides whether there
    // is a cache.
    withPages.FPageManager = &pages;
    {
        TestTableData table(&withPages, w);
        EXPECT_NE(table.FCache, nullptr);
        // Both locks are plain reader/writer locks.
        table.LockThreadSync(true);
        table.UnlockThreadSync();
        // Passing false asks for shared access. Two shared holds overlap here, so two unlocks must
        // follow; an exclusive lock would block on the second call.
        table.LockCursorList(false);
        table.LockCursorList(false);
        table.UnlockCursorList();
        table.UnlockCursorList();
    }
    // The table leaves the database's list when freed, taking the lock unless told not to.
    ASSERT_EQ(withPages.Removed.size(), 1u);
    EXPECT_TRUE(withPages.Removed[0].second);
    {
        TestTableData table(&withPages, w);
        // The flag is read in the destructor, so setting it after construction is early enough.
        table.FDoNotLockDatabaseData = true;
    }
    ASSERT_EQ(withPages.Removed.size(), 2u);
    EXPECT_FALSE(withPages.Removed[1].second);
}

TEST(TableData, StateCountersWrapAndRecordTheOperation) {
    Fixture f;
    TQVLTableData& t = *f.Table;
    // The largest 32-bit value, so one more step wraps to 0 and the step after that gives 1.
    t.FTableState.TableState = std::numeric_limits<uint32_t>::max();
    // Zeroed so that a non-zero date afterwards can only come from IncTableState.
    t.FTableState.LastModificationDate = 0;
    t.IncTableState(ltoInsert);
    EXPECT_EQ(+t.GetTableState().TableState, 0u);
    EXPECT_EQ(t.GetLastTableOperation(), ltoInsert);
    EXPECT_NE(+t.GetTableState().LastModificationDate, 0.0);
    t.IncTableState(ltoDelete);
    EXPECT_EQ(+t.GetTableState().TableState, 1u);

    // The metadata counter is one byte wide: 255 plus one gives 0.
    t.FTableState.TableMetaDataState = 255;
    t.IncMetaDataState(ltoRename);
    EXPECT_EQ(+t.GetTableState().TableMetaDataState, 0);
    EXPECT_EQ(t.LoadTableState().LastTableOperation, ltoRename);

    // 0x10 is a bit that MarkTableFailure must leave alone. It works on bit 0x01: (true, false)
    // turns 0x10 into 0x11, (false, true) keeps 0x11, and (false, false) clears the bit and
    // returns to 0x10.
    t.FTableState.TableFailureFlags = 0x10;
    t.MarkTableFailure(true, false);
    EXPECT_EQ(+t.GetTableState().TableFailureFlags, 0x11);
    t.MarkTableFailure(false, true);
    EXPECT_EQ(+t.GetTableState().TableFailureFlags, 0x11);
    t.MarkTableFailure(false, false);
    EXPECT_EQ(+t.GetTableState().TableFailureFlags, 0x10);

    for (int i = 0; i < 20; ++i)
        EXPECT_NE(t.GenerateTableID(), -1);
}

// ---- Creating a table -------------------------------------------------------------------------

TEST(TableData, CreateTableRunsTheSharedSteps) {
    Fixture f;
    // Deliberately wrong for the fields below, which hold no BLOB, so the false read after
    // creation proves the flag was worked out afresh.
    f.Table->FBLOBFieldsPresent = true;
    TQVLFieldDefs fields;
    TQVLFieldDef* id = AddField(fields, u"ID", aftAutoIncInteger);
    id->FAutoincInitialValue = 0;
    id->FAutoincIncrement = 1;
    AddField(fields, u"NAME", aftChar, 10);
    TQVLIndexDefs indexes;
    TQVLIndexDef* byName = indexes.AddCreated();
    byName->SetName(u"BY_NAME");
    byName->SetColumnCount(1);
    byName->GetIndexColumn(0).SetFieldName(u"NAME");
    TQVLConstraintDefs constraints;
    // Lower case on purpose: the constraint must still find the field NAME, while its generated
    // name keeps the spelling given here.
    constraints.AddNotNull()->SetNames(u"name");
    f.Cursor.FTableName = u"People";
    f.Cursor.FComment = u"all of them";
    f.Table->CreateTable(&f.Cursor, &fields, &indexes, &constraints);

    TQVLTableData& t = *f.Table;
    EXPECT_EQ(t.GetTableName(), u"People");
    // The table was named "People", so equal checksums show that the name's CRC ignores case.
    EXPECT_EQ(t.GetTableNameCRC(), GetWideStringCRC(u"PEOPLE", true));
    EXPECT_EQ(t.GetComment(), u"all of them");
    EXPECT_NE(t.GetCreationDate(), 0.0);
    EXPECT_FALSE(t.GetBLOBFieldsPresent());
    // The constraints are linked to their fields and named.
    const TQVLBaseConstraintManager& m = *t.GetConstraintManager();
    EXPECT_FALSE(m.GetEmpty());
    // The cast holds because the list contains just the not-null constraint added above.
    const auto* notNull =
        static_cast<const TQVLConstraintDefNotNull*>(m.GetConstraintDefs().GetDef(0));
    EXPECT_EQ(notNull->GetName(), u"$C_NotNull$name");
    EXPECT_EQ(notNull->FColumnObjectID, fields.GetDef(1)->FObjectID);

    // New object ids went into the caller's lists and the managers' copies.
    const TQVLFieldDefs& stored = t.GetFieldManager()->GetFieldDefs();
    ASSERT_EQ(stored.Count(), 2);
    EXPECT_GT(fields.GetDef(0)->FObjectID, 0);
    EXPECT_EQ(stored.GetDef(0)->FObjectID, fields.GetDef(0)->FObjectID);
    EXPECT_NE(stored.GetDef(1)->FObjectID, stored.GetDef(0)->FObjectID);
    EXPECT_EQ(t.GetIndexManager()->GetIndexDefs().GetIndexDef(0)->FObjectID,
              indexes.GetIndexDef(0)->FObjectID);
    EXPECT_NE(t.GetRecordManager(), nullptr);

    // Record layout: a one-byte null bitmap, then a 4-byte integer and 11 bytes of text.
    EXPECT_EQ(stored.GetDef(0)->FMemoryOffset, 1);
    // The record ends where its last field ends, with no padding: 1 + 4 + 11 = 16 bytes by the
    // sizes given above.
    EXPECT_EQ(t.GetRecordBufferSize(),
              stored.GetDef(1)->FMemoryOffset + stored.GetDef(1)->FMemoryDataSize);
    EXPECT_EQ(f.Cursor.FFieldValuesOffset, 1);
    EXPECT_EQ(f.Cursor.FRecordSize, t.GetRecordBufferSize());

    // The auto-increment field has its own sequence; its first value is initial + increment.
    const int32_t seqID = stored.GetDef(0)->FSequenceDefObjectId;
    const TQVLSequenceDef* seq = t.GetSequenceManager()->GetSequenceDef(seqID);
    EXPECT_EQ(seq->GetName(), u"$S_Autoinc$People$ID");
    EXPECT_EQ(seq->FDataType, stored.GetDef(0)->FBaseFieldType);
    EXPECT_EQ(t.GetSequenceManager()->GetNextVal(nullptr, seqID), 1);
    // -1 marks a field without a sequence.
    EXPECT_EQ(stored.GetDef(1)->FSequenceDefObjectId, -1);
}

TEST(TableData, FieldManagerRefusesBLOBBlockSizeZeroBeforeChangingAnything) {
    Fixture f;
    f.Create();
    // Kept to compare the pointer: a refused call must leave the very same manager in place.
    TQVLBaseFieldManager* before = f.Table->GetFieldManager();
    // Covers zero and a negative size; both must fail in the same way.
    for (int32_t blockSize : {0, -5}) {
        TQVLFieldDefs fields;
        // The id the field has before the call. CreateFieldManager gives out new ids on success,
        // so an unchanged id shows the check runs before that step, even though the bad field
        // comes second in the list.
        const int32_t newID = AddField(fields, u"A", aftInteger)->FObjectID;
        AddField(fields, u"PICTURE", aftBlob)->FBLOBBlockSize = blockSize;
        auto e = testkit::CatchNative([&] { f.Table->CreateFieldManager(fields); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 10421);
        EXPECT_NE(std::string(e->what()).find("field PICTURE"), std::string::npos);
        EXPECT_EQ(f.Table->GetFieldManager(), before);
        EXPECT_EQ(fields.GetDef(0)->FObjectID, newID);
    }
    // The same field with its default block size is accepted, and the table then reports that it
    // has BLOB fields.
    TQVLFieldDefs fields;
    AddField(fields, u"PICTURE", aftBlob);
    f.Table->CreateFieldManager(fields);
    EXPECT_TRUE(f.Table->GetBLOBFieldsPresent());
}

TEST(TableData, RecordBufferSizeNeedsFields) {
    // Create() is left out on purpose, so the table has no field manager to compute a size from.
    Fixture f;
    EXPECT_EQ(NativeCodeOf([&] { f.Table->GetRecordBufferSize(); }), 10131);
    // Opening is refused before the cursor joins the list.
    EXPECT_EQ(NativeCodeOf([&] { f.Table->OpenTable(&f.Cursor); }), 10131);
    EXPECT_TRUE(f.Table->GetCursorList().empty());
    EXPECT_FALSE(f.Cursor.FIsOpen);
}

// ---- Opening and closing ----------------------------------------------------------------------

TEST(TableData, OpenAndCloseKeepCachesAndSessionIndexCaches) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    t.GetIndexManager()->OpenIndex(f.IndexID(0)); // so the index cache can be cleared
    std::vector<std::unique_ptr<StubCursor>> cursors;
    StubCursor* a1 = NewCursor(cursors, &f.Session1);
    StubCursor* a2 = NewCursor(cursors, &f.Session1);
    // The exclusive cursor belongs to the other session, which is what makes the table exclusive
    // from session 1's point of view.
    StubCursor* b = NewCursor(cursors, &f.Session2, true);

    t.OpenTable(a1);
    t.OpenTable(a1); // a second open does not list it twice
    t.OpenTable(a2);
    t.OpenTable(b);
    EXPECT_EQ(t.GetCursorList().size(), 3u);
    EXPECT_TRUE(a1->FIsOpen);
    // The new cursor had no comment of its own; opening copies the table's.
    EXPECT_EQ(a1->FComment, u"people");
    ASSERT_NE(t.GetRecordBufferCache(), nullptr);
    EXPECT_EQ(t.GetRecordBufferCache()->GetBufferSize(), t.GetRecordBufferSize());
    EXPECT_NE(t.GetFindRecordCache(), nullptr);

    // Another cursor of the same session stays: its search caches stay too.
    t.CloseTable(a1);
    EXPECT_TRUE(f.W.Log.empty());
    // Closing a1 recomputes the flag, and b, the exclusive cursor of session 2, is still open.
    EXPECT_TRUE(t.FExclusive);
    t.CloseTable(a2);
    // With a2 gone, session 1 has no cursor left on this table, so its index cache is cleared, and
    // session 2's is not touched. The trailing 1 is the session id.
    EXPECT_EQ(f.W.Log, (std::vector<std::string>{"clear " + std::to_string(f.IndexID(0)) + " 1"}));
    EXPECT_TRUE(t.FExclusive);
    EXPECT_NE(t.GetRecordBufferCache(), nullptr);

    t.CloseTable(b);
    EXPECT_FALSE(t.FExclusive);
    // The last cursor has left, so both caches are freed; they exist only while the table is in
    // use, unless a cursor is parked.
    EXPECT_EQ(t.GetRecordBufferCache(), nullptr);
    EXPECT_EQ(t.GetFindRecordCache(), nullptr);

    // Reopening makes the caches again with the current record size.
    TQVLFieldDefs wider;
    AddField(wider, u"WIDE", aftChar, 100);
    // Changes the record size while no cursor is open. A pool made for the old size would hand out
    // buffers that are too small for the new records.
    t.CreateFieldManager(wider);
    t.OpenTable(a1);
    EXPECT_EQ(t.GetRecordBufferCache()->GetBufferSize(), t.GetRecordBufferSize());
    t.CloseTable(a1);
}

// The last cursor leaving as a kept statement parks it keeps the table's buffer pool and the
// session's key paths for its next run; a record grown meanwhile gets a pool of its size.
TEST(TableData, ParkingCursorKeepsCachesForItsReturn) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    t.GetIndexManager()->OpenIndex(f.IndexID(0));
    std::vector<std::unique_ptr<StubCursor>> cursors;
    StubCursor* a = NewCursor(cursors, &f.Session1);
    t.OpenTable(a);
    TQVLRecordBufferCache* pool = t.GetRecordBufferCache();
    // CloseTable reads this flag, so it is raised just around the call and lowered again; left on,
    // the final close would count as parking too.
    a->FParking = true;
    t.CloseTable(a);
    a->FParking = false;
    EXPECT_TRUE(t.GetCursorList().empty());
    EXPECT_TRUE(f.W.Log.empty()); // no key path cleared
    // Compares the pointer and not just the size: the pool must be the same object, not a fresh
    // one of equal size.
    EXPECT_EQ(t.GetRecordBufferCache(), pool);
    EXPECT_NE(t.GetFindRecordCache(), nullptr);

    t.OpenTable(a);
    EXPECT_EQ(t.GetRecordBufferCache(), pool);
    a->FParking = true;
    t.CloseTable(a);
    a->FParking = false;
    TQVLFieldDefs wider;
    AddField(wider, u"WIDE", aftChar, 100);
    // The pool survived the second parking with buffers for the old, shorter record. The next open
    // has to notice the different size and replace it.
    t.CreateFieldManager(wider);
    t.OpenTable(a);
    ASSERT_NE(t.GetRecordBufferCache(), nullptr);
    EXPECT_EQ(t.GetRecordBufferCache()->GetBufferSize(), t.GetRecordBufferSize());

    // A plain close lets everything go.
    t.CloseTable(a);
    EXPECT_EQ(t.GetRecordBufferCache(), nullptr);
    EXPECT_EQ(t.GetFindRecordCache(), nullptr);
    // A single entry for three closes: the two parking ones added nothing, and the plain one
    // cleared session 1's key paths.
    EXPECT_EQ(f.W.Log, (std::vector<std::string>{"clear " + std::to_string(f.IndexID(0)) + " 1"}));
}

TEST(TableData, ExclusiveIsRecomputedAlsoWithoutIndexes) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    // With no index left, closing has no index caches to clear. The exclusive flag must be
    // recomputed all the same, so that work cannot hang on the presence of indexes.
    t.DeleteAllIndexes(&f.Cursor);
    std::vector<std::unique_ptr<StubCursor>> cursors;
    StubCursor* a = NewCursor(cursors, &f.Session1);
    StubCursor* b = NewCursor(cursors, &f.Session2, true);
    StubCursor* c = NewCursor(cursors, &f.Session1);
    t.OpenTable(a);
    t.OpenTable(b);
    t.OpenTable(c);
    // c keeps session 1 on the table, and b is still open, so the flag stays set.
    t.CloseTable(a);
    EXPECT_TRUE(t.FExclusive);
    t.CloseTable(b);
    EXPECT_FALSE(t.FExclusive); // the exclusive cursor is gone: table locks are taken again
    t.CloseTable(c);
}

// Kept cursors that a DDL releases leave the list without a close: what they counted goes with
// them, so a later close neither sees their session's exclusive open nor their session as still
// on the table, and a session's own exclusive cursor never makes the table exclusive to it.
TEST(TableData, ReleasedKeptCursorsNoLongerCountForCloses) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    t.GetIndexManager()->OpenIndex(f.IndexID(0));
    // Set before the cursors open, so the table treats them as ones that may be kept.
    t.FKeepsCursors = true;
    std::vector<std::unique_ptr<StubCursor>> cursors;
    StubCursor* kept = NewCursor(cursors, &f.Session1, true);
    StubCursor* busy = NewCursor(cursors, &f.Session1, true); // running, not kept: stays
    StubCursor* b1 = NewCursor(cursors, &f.Session2);
    StubCursor* b2 = NewCursor(cursors, &f.Session2, true);
    for (StubCursor* c : {kept, busy, b1, b2})
        t.OpenTable(c);
    // Marks just this cursor as idle. ReleaseKeptCursors picks cursors by this state, so busy
    // stays in the list although it belongs to the same session and is exclusive as well.
    kept->FKeptState.store(CursorKeptIdle);
    t.ReleaseKeptCursors();
    EXPECT_EQ(kept->FKeptState.load(), CursorKeptReleased);
    // The remaining cursors keep the order in which they were opened.
    EXPECT_EQ(t.GetCursorList(), (std::vector<TQVLCursor*>{busy, b1, b2}));

    t.CloseTable(busy); // session 1 has no cursor left; session 2's exclusive one stays
    // Were the released cursor still counted, session 1 would seem to be on the table and this
    // clear would be missing.
    EXPECT_EQ(f.W.Log, (std::vector<std::string>{"clear " + std::to_string(f.IndexID(0)) + " 1"}));
    EXPECT_TRUE(t.FExclusive);
    t.CloseTable(b1); // its own session's exclusive cursor does not count against it
    // What is left is b2, which is exclusive but belongs to the session that is closing.
    EXPECT_FALSE(t.FExclusive);
    // No new entry, because b2 still holds session 2 on the table; closing it adds the second one.
    EXPECT_EQ(f.W.Log.size(), 1u);
    t.CloseTable(b2);
    EXPECT_FALSE(t.FExclusive);
    EXPECT_EQ(f.W.Log.size(), 2u);
    EXPECT_TRUE(t.GetCursorList().empty());
}

TEST(TableData, CloseRefusesACursorWithoutSessionAfterRemovingIt) {
    Fixture f;
    f.Create();
    std::vector<std::unique_ptr<StubCursor>> cursors;
    StubCursor* lone = NewCursor(cursors, nullptr);
    f.Table->OpenTable(lone);
    // The error comes late: by then the cursor is off the list and, being the last one, has taken
    // the buffer pool with it. A caller that catches it must not close the cursor again.
    EXPECT_EQ(NativeCodeOf([&] { f.Table->CloseTable(lone); }), 11631);
    EXPECT_TRUE(f.Table->GetCursorList().empty());
    EXPECT_EQ(f.Table->GetRecordBufferCache(), nullptr);
}

// ---- Tables -----------------------------------------------------------------------------------

TEST(TableData, TableOperationsAreRefusedWhileOpen) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    TQVLMemoryStream stream;
    t.OpenTable(&f.Cursor);
    struct Case {
        int32_t Code;
        std::function<void()> Run;
    };
    // Every operation has its own error code, but all the messages name the table. The cursor
    // opened above stays open through the whole loop.
    const std::vector<Case> cases = {
        {20017, [&] { t.DeleteTable(&f.Session1, false, false); }},
        {10072, [&] { t.EmptyTable(&f.Cursor, false); }},
        {10150, [&] { t.RenameTable(&f.Cursor, u"U"); }},
        {10152, [&] { t.LoadTableFromStream(&f.Cursor, stream); }},
        {10153, [&] { t.SaveTableToStream(stream, acaNone, 0, 0, false); }},
    };
    for (const Case& c : cases) {
        auto e = testkit::CatchNative(c.Run);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), c.Code);
        EXPECT_NE(std::string(e->what()).find("table 'T'"), std::string::npos);
    }
    EXPECT_EQ(t.GetTableName(), u"T");
    // Design mode deletes, and saving may skip the check.
    t.DeleteTable(&f.Session1, false, true);
    t.SaveTableToStream(stream, acaNone, 0, 0, true);
    t.CloseTable(&f.Cursor);
}

TEST(TableData, EmptyAndRenameTable) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    // Emptying needs a cursor, and the refusal comes before any index is touched: the log below
    // holds the one entry of the valid call.
    EXPECT_EQ(NativeCodeOf([&] { t.EmptyTable(nullptr, false); }), 11887);
    t.EmptyTable(&f.Cursor, false);
    EXPECT_EQ(f.W.Log, (std::vector<std::string>{"empty " + std::to_string(f.IndexID(0))}));

    const uint8_t meta = t.GetTableState().TableMetaDataState;
    t.RenameTable(&f.Cursor, u"Staff");
    EXPECT_EQ(t.GetTableName(), u"Staff");
    // The lower-case spelling gives the same checksum, so the stored CRC must have been renewed
    // with the name, ignoring case.
    EXPECT_EQ(t.GetTableNameCRC(), GetWideStringCRC(u"staff", true));
    EXPECT_EQ(+t.GetTableState().TableMetaDataState, meta + 1);
    EXPECT_EQ(t.GetLastTableOperation(), ltoRename);
}

// ---- Fields -----------------------------------------------------------------------------------

TEST(TableData, RenameFieldChecksBeforeItRenames) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    const int32_t nameFieldID = t.GetFieldManager()->GetFieldDefs().GetDef(1)->FObjectID;
    // Added straight to the constraint list, since the test needs a foreign key that uses ID and
    // nothing else about it.
    TQVLConstraintDefForeignKey* fk = t.GetConstraintManager()->GetConstraintDefs().AddFK();
    fk->SetName(u"FK_OWNER");
    fk->Columns.push_back({u"ID", t.GetFieldManager()->GetFieldDefs().GetDef(0)->FObjectID});
    const uint8_t meta = t.GetTableState().TableMetaDataState;

    struct Case {
        const char16_t* From;
        const char16_t* To;
        int32_t Code;
        const char* Text;
    };
    // The cases follow the checks: the old name must exist, the new one must be free, and no index
    // or foreign key may use the field. "NAME" to "name" is refused as well, because names are
    // compared without case and the field meets itself. ID is in no index, so it gets as far as
    // the foreign key.
    const Case cases[] = {
        {u"MISSING", u"X", 30343, "Field 'MISSING' not found"},
        {u"NAME", u"name", 30344, "Cannot rename field 'NAME'. Field 'name' already exists"},
        {u"Name", u"ID", 30344, "Field 'ID' already exists"},
        {u"name", u"TITLE", 11489, "index 'BY_NAME' includes this field"},
        {u"ID", u"KEY", 11488, "foreign key 'FK_OWNER' includes this field"},
    };
    for (const Case& c : cases) {
        auto e = testkit::CatchNative([&] { t.RenameField(&f.Cursor, c.From, c.To); });
        ASSERT_TRUE(e) << c.Code;
        EXPECT_EQ(e->NativeError(), c.Code);
        EXPECT_NE(std::string(e->what()).find(c.Text), std::string::npos) << e->what();
    }
    // Five refused renames left the metadata counter alone; a raised counter would announce a
    // change that did not happen.
    EXPECT_EQ(+t.GetTableState().TableMetaDataState, meta);

    // The index over NAME blocks the rename, so it has to go first.
    t.DeleteAllIndexes(&f.Cursor);
    t.RenameField(&f.Cursor, u"NAME", u"TITLE");
    const TQVLFieldDef* renamed = t.GetFieldManager()->GetFieldDefs().GetFieldDefByName(u"title");
    ASSERT_NE(renamed, nullptr);
    // A rename keeps the object id, so whatever refers to the field by id still finds it.
    EXPECT_EQ(renamed->FObjectID, nameFieldID);
    EXPECT_EQ(t.GetFieldManager()->GetFieldDefs().GetFieldDefByName(u"NAME"), nullptr);
    EXPECT_EQ(t.GetLastTableOperation(), ltoRenameField);
}

// ---- Indexes ----------------------------------------------------------------------------------

TEST(TableData, AddIndexBuildsItAddsItsConstraintAndTellsEveryCursor) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    std::vector<std::unique_ptr<StubCursor>> cursors;
    StubCursor* other = NewCursor(cursors, &f.Session2);
    t.OpenTable(&f.Cursor);
    t.OpenTable(other);
    // A recognisable position, so the checks below can see that adding an index leaves the cursor
    // on the record where it stood.
    f.Cursor.CurrentRecordID = {7, 3};
    f.Cursor.FirstPosition = false;
    const TQVLTableState before = t.GetTableState();

    TQVLIndexDef def;
    def.SetName(u"BY_ID");
    // A unique index brings a unique constraint with it, linked through the index's object id.
    def.FUnique = true;
    def.SetColumnCount(1);
    def.GetIndexColumn(0).SetFieldName(u"ID");
    // def is also an output: on return it carries the new object id and the root page, which the
    // checks below rely on.
    t.AddIndex(def, &f.Cursor);
    EXPECT_EQ(f.W.Log, (std::vector<std::string>{"build " + std::to_string(def.FObjectID)}));
    const TQVLConstraintDefs& constraints = t.GetConstraintManager()->GetConstraintDefs();
    ASSERT_EQ(constraints.Count(), 1);
    EXPECT_EQ(constraints.GetDef(0)->FConstraintType, ctUnique);
    EXPECT_EQ(static_cast<const TQVLConstraintDefUnique*>(constraints.GetDef(0))->FIndexObjectID,
              def.FObjectID);
    // The second cursor belongs to another session and still gets the new list: BY_NAME plus
    // BY_ID.
    EXPECT_EQ(other->FIndexDefs.Count(), 2);
    EXPECT_EQ(f.Cursor.FIndexDefs.GetIndexDefByName(u"BY_ID")->FRootPageNo, def.FRootPageNo);
    // One added index raises both counters by exactly one.
    EXPECT_EQ(+t.GetTableState().TableState, before.TableState + 1);
    EXPECT_EQ(+t.GetTableState().TableMetaDataState, before.TableMetaDataState + 1);
    EXPECT_EQ(t.GetLastTableOperation(), ltoAddIndex);
    EXPECT_EQ(+f.Cursor.CurrentRecordID.PageNo, 7);
    EXPECT_FALSE(f.Cursor.FirstPosition);

    // A temporary index implies no constraint.
    f.W.Log.clear();
    TQVLIndexDef temp;
    temp.SetName(u"TMP");
    temp.FTemporary = true;
    temp.SetColumnCount(1);
    temp.GetIndexColumn(0).SetFieldName(u"NAME");
    t.AddIndex(temp, &f.Cursor);
    EXPECT_EQ(f.W.Log, (std::vector<std::string>{"build " + std::to_string(temp.FObjectID)}));
    // constraints is a reference to the live list, so this still counts the unique constraint from
    // before and nothing new.
    EXPECT_EQ(constraints.Count(), 1);
    t.CloseTable(other);
    t.CloseTable(&f.Cursor);
}

TEST(TableData, AddIndexTakesTheIndexBackWhenItsConstraintFails) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    // Set so that the failing path can be checked for restoring the position too.
    f.Cursor.CurrentRecordID = {9, 1};
    const TQVLTableState before = t.GetTableState();
    // The index builds, but its primary-key constraint names a field the table lacks.
    TQVLIndexDef def;
    def.SetName(u"PK");
    def.FPrimary = true;
    def.SetColumnCount(1);
    def.GetIndexColumn(0).SetFieldName(u"NOPE");
    EXPECT_EQ(NativeCodeOf([&] { t.AddIndex(def, &f.Cursor); }), 30331);
    EXPECT_TRUE(t.GetConstraintManager()->GetEmpty());
    // Just BY_NAME from Create() is left.
    EXPECT_EQ(t.GetIndexManager()->GetIndexDefs().Count(), 1);
    // def keeps the id it was given even though the call failed, which lets the test name the
    // index that was dropped.
    EXPECT_EQ(f.W.Log.back(), "drop " + std::to_string(def.FObjectID));
    EXPECT_EQ(+t.GetTableState().TableState, +before.TableState);
    EXPECT_EQ(+f.Cursor.CurrentRecordID.PageNo, 9);
}

TEST(TableData, DeleteAndEmptyIndexes) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    EXPECT_EQ(NativeCodeOf([&] { t.DeleteIndex(f.IndexID(0), nullptr); }), 11888);
    EXPECT_EQ(NativeCodeOf([&] { t.DeleteIndex(12345, &f.Cursor); }), 20018);
    EXPECT_TRUE(f.W.Log.empty());

    // Saved now, because after DeleteAllIndexes there is no definition left to read it from.
    const int32_t id = f.IndexID(0);
    t.EmptyIndex(id, 1);
    EXPECT_EQ(t.GetLastTableOperation(), ltoEmptyIndex);

    TQVLIndexDef second;
    second.SetName(u"BY_ID");
    // Being unique, this index adds a constraint, so the test can see that deleting the index
    // removes the constraint as well.
    second.FUnique = true;
    second.SetColumnCount(1);
    second.GetIndexColumn(0).SetFieldName(u"ID");
    t.AddIndex(second, &f.Cursor);
    t.OpenTable(&f.Cursor);
    f.W.Log.clear();
    const uint32_t state = t.GetTableState().TableState;
    t.DeleteAllIndexes(&f.Cursor);
    const std::string a = std::to_string(id), b = std::to_string(second.FObjectID);
    EXPECT_EQ(f.W.Log, (std::vector<std::string>{"drop " + a, "drop " + b}));
    EXPECT_TRUE(t.GetConstraintManager()->GetEmpty());
    EXPECT_EQ(t.GetIndexManager()->GetIndexDefs().Count(), 0);
    EXPECT_EQ(f.Cursor.FIndexDefs.Count(), 0);
    // The counter goes up once for each index dropped, so two indexes add 2.
    EXPECT_EQ(+t.GetTableState().TableState, state + 2);
    EXPECT_EQ(t.GetLastTableOperation(), ltoDeleteIndex);
    t.CloseTable(&f.Cursor);
}

TEST(TableData, FindIndexAndUniqueChecks) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    // Parallel lists with one entry per column searched for. Replacing the single name below
    // therefore leaves the other two lists at the right length.
    TQVLWideStringList names, order, cases;
    names.Add(u"NAME");
    order.Add(u"");
    cases.Add(u"");
    EXPECT_EQ(t.FindIndex(&f.Cursor, &names, &order, &cases), u"BY_NAME");
    names.Clear();
    names.Add(u"ID");
    EXPECT_EQ(t.FindIndex(&f.Cursor, &names, &order, &cases), u"");

    // The fake index does not look at record images, so the contents are irrelevant here.
    uint8_t image[32] = {};
    const TQVLRecordID rid{1, 0};
    // Set before the first call: if the index were asked about the empty table, its refusal would
    // turn the result into true.
    f.W.RefuseKeys = true;
    // An empty table has no duplicates: the index is not asked.
    EXPECT_FALSE(t.IsUniqueConstraintFailed(1, f.IndexID(0), image, nullptr, true, rid));
    EXPECT_TRUE(f.W.Log.empty());
    // Set directly, without real records, to get past the shortcut for an empty table.
    t.GetRecordManager()->FRecordCount = 3;
    // The flag chooses the question: true asks CanInsertRecord with the new image, false asks
    // CanUpdateRecord with both. The result is the opposite of the index's answer, so a refusal
    // means the constraint failed.
    EXPECT_TRUE(t.IsUniqueConstraintFailed(1, f.IndexID(0), image, nullptr, true, rid));
    EXPECT_TRUE(t.IsUniqueConstraintFailed(1, f.IndexID(0), image, image, false, rid));
    f.W.RefuseKeys = false;
    EXPECT_FALSE(t.IsUniqueConstraintFailed(1, f.IndexID(0), image, image, false, rid));
    const std::string id = std::to_string(f.IndexID(0));
    EXPECT_EQ(f.W.Log, (std::vector<std::string>{"can insert " + id, "can update " + id,
                                                 "can update " + id}));
}

// ---- Sequences in a stream --------------------------------------------------------------------

TEST(TableData, SequencesRoundTripThroughAStream) {
    Fixture f;
    f.Create();
    TQVLTableData& t = *f.Table;
    const int32_t seqID = t.GetFieldManager()->GetFieldDefs().GetDef(0)->FSequenceDefObjectId;
    // A value that a fresh sequence would not have, so finding 41 in the other table proves it
    // came through the stream.
    t.GetSequenceManager()->GetSequenceDef(seqID)->FLastValue = 41;
    // A sequence that belongs to no auto-increment field is not written.
    t.GetSequenceManager()->GetOrCreateSequenceDefByName(u"OTHER");

    TQVLMemoryStream stream;
    t.SaveSequencesToStream(stream);
    stream.SetPosition(0);
    // The stream starts with the number of sequences; 1 shows that OTHER was left out.
    EXPECT_EQ(LoadValueFromStream<int32_t>(stream, 1), 1);

    Fixture g;
    g.Create();
    // Reading the count moved the position, and loading expects to start at the count.
    stream.SetPosition(0);
    g.Table->LoadSequencesFromStream(stream);
    const TQVLSequenceDefs& loaded = g.Table->GetSequenceManager()->GetSequenceDefs();
    // g already had a sequence of its own from Create(), so a count of 1 shows that loading does
    // not simply append.
    ASSERT_EQ(loaded.Count(), 1);
    EXPECT_EQ(loaded.GetDef(0)->FObjectID, seqID);
    EXPECT_EQ(static_cast<const TQVLSequenceDef*>(loaded.GetDef(0))->FLastValue, 41);

    // A count that the stream cannot hold is refused before anything is read.
    TQVLMemoryStream bad;
    // A count of a million with no data behind it. Checking it against the stream first avoids a
    // long loop or a large allocation on a damaged stream.
    SaveValueToStream<int32_t>(1000000, bad, 1);
    bad.SetPosition(0);
    EXPECT_EQ(NativeCodeOf([&] { g.Table->LoadSequencesFromStream(bad); }), 10218);
    // An empty stream lacks even the count and is refused with the same code.
    TQVLMemoryStream shortStream;
    EXPECT_EQ(NativeCodeOf([&] { g.Table->LoadSequencesFromStream(shortStream); }), 10218);
}

} // namespace
} // namespace qvl
