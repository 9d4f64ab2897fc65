#include "storage/table/advanced_table_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "core/variant.h"
#include "platform/endian.h"
#include "platform/ticks.h"
#include "storage/engine_test_stubs.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page.h"
#include "storage/page/page_cache.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/btree_index.h"
#include "storage/table/field_manager.h"
#include "storage/table/transaction.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

// The session that works on a table on this thread: the record manager's count has no session
// argument, and each session sees its own view of the pages.
thread_local int32_t CurrentSessionID = -1;

// ---- A small engine whose records live in pages of the table cache ---------------------------
//
// Page 0 is the directory: the record count (Int32), then the page number of every record in
// ascending order. Each record has a page of its own; its id is (page number, 0). Every page goes
// through the table cache, so a session's changes stay private until they are applied and a
// cancel drops them, records and index pages alike.
class PageRecordManager : public TQVLBaseRecordManager {
public:
    explicit PageRecordManager(TQVLTableData* Table) : FTable(Table) {}

    // A record store step fails on demand: it raises, or answers False when FailQuietly.
    bool FailAdd = false, FailUpdate = false, FailDelete = false, FailQuietly = false;
    // The add fails once the record is stored (its directory entry written).
    bool FailAddLate = false;
    std::function<void()> OnUpdate; // runs before each update is stored
    int32_t EmptyCalls = 0;

    void CreateDirectory(int32_t SessionID) {
        TQVLPageHandle page = FTable->AddPage(SessionID, dbstIndex, State(), false);
        EXPECT_EQ(page->GetPageNo(), 0);
        StoreLE<int32_t>(Data(page.Get()), 0);
        page.Put();
    }

    int64_t GetRecordCount() override { return static_cast<int64_t>(Directory(Session()).size()); }
    void Empty(int32_t SessionID) override {
        ++EmptyCalls;
        for (int32_t pageNo : Directory(SessionID))
            FTable->RemovePage(SessionID, pageNo, dbstIndex, State());
        WriteDirectory(SessionID, {});
    }
    bool AddRecord(const uint8_t* RecordBuffer, TQVLRecordID& RecordID,
                   int32_t SessionID) override {
        if (Failing(FailAdd)) return false;
        std::vector<int32_t> dir = Directory(SessionID);
        TQVLPageHandle page = FTable->AddPage(SessionID, dbstIndex, State(), false);
        std::memcpy(Data(page.Get()), RecordBuffer, static_cast<size_t>(FRecordBufferSize));
        const int32_t pageNo = page->GetPageNo();
        page.Put();
        dir.insert(std::upper_bound(dir.begin(), dir.end(), pageNo), pageNo);
        WriteDirectory(SessionID, dir);
        RecordID = {pageNo, 0};
        return !Failing(FailAddLate);
    }
    bool UpdateRecord(const uint8_t* RecordBuffer, const TQVLRecordID& RecordID,
                      int32_t SessionID) override {
        if (Failing(FailUpdate)) return false;
        if (OnUpdate) OnUpdate();
        TQVLPageHandle page = WritablePage(SessionID, RecordID.PageNo);
        std::memcpy(Data(page.Get()), RecordBuffer, static_cast<size_t>(FRecordBufferSize));
        page.Put();
        return true;
    }
    bool DeleteRecord(TQVLRecordID& RecordID, int32_t SessionID) override {
        if (Failing(FailDelete)) return false;
        std::vector<int32_t> dir = Directory(SessionID);
        auto it = std::find(dir.begin(), dir.end(), RecordID.PageNo);
        if (it == dir.end()) return false;
        dir.erase(it);
        WriteDirectory(SessionID, dir);
        FTable->RemovePage(SessionID, RecordID.PageNo, dbstIndex, State());
        return true;
    }
    bool IsRecordExists(TQVLRecordID& RecordID, int32_t SessionID) override {
        const std::vector<int32_t> dir = Directory(SessionID);
        return RecordID.PageItemNo == 0 &&
               std::binary_search(dir.begin(), dir.end(), RecordID.PageNo);
    }
    void GetRecordBuffer(TQVLNavigationInfo& N) override {
        const std::vector<int32_t> dir = Directory(N.SessionID);
        const int32_t current = N.RecordID.PageNo;
        std::optional<int32_t> target;
        if (N.GetRecordMode == grmCurrent) {
            if (std::binary_search(dir.begin(), dir.end(), current)) target = current;
            if (!target) {
                N.GetRecordResult = grrError;
                return;
            }
        } else if (N.GetRecordMode == grmNext) {
            auto it =
                N.FirstPosition ? dir.begin() : std::upper_bound(dir.begin(), dir.end(), current);
            if (N.LastPosition || it == dir.end()) {
                N.GetRecordResult = grrEOF;
                N.LastPosition = true;
                N.FirstPosition = false;
                return;
            }
            target = *it;
        } else {
            auto it =
                N.LastPosition ? dir.end() : std::lower_bound(dir.begin(), dir.end(), current);
            if (N.FirstPosition || it == dir.begin()) {
                N.GetRecordResult = grrBOF;
                N.FirstPosition = true;
                N.LastPosition = false;
                return;
            }
            target = *std::prev(it);
        }
        TQVLPageHandle page =
            FTable->GetPage(N.SessionID, *target, dbstIndex, State(), true, false, false);
        std::memcpy(N.RecordBuffer, Data(page.Get()), static_cast<size_t>(FRecordBufferSize));
        page.Put();
        N.RecordID = {*target, 0};
        N.GetRecordResult = grrOK;
        N.FirstPosition = N.LastPosition = false;
    }
    int64_t GetApproximateRecNo(const TQVLRecordID&, int32_t) override { return -1; }

    std::vector<int32_t> Directory(int32_t SessionID) {
        TQVLPageHandle page = FTable->GetPage(SessionID, 0, dbstIndex, State(), true, false, false);
        const uint8_t* data = Data(page.Get());
        const int32_t n = LoadLE<int32_t>(data);
        std::vector<int32_t> dir;
        for (int32_t i = 0; i < n; ++i)
            dir.push_back(LoadLE<int32_t>(data + 4 + 4 * i));
        page.Put();
        return dir;
    }

private:
    static uint8_t* Data(TQVLPage* Page) { return Page->GetPageBuffer() + DiskPageHeaderSize; }
    uint32_t State() const { return FTable->GetTableState().TableState; }
    int32_t Session() const { return CurrentSessionID; }
    bool Failing(bool Flag) const {
        if (!Flag) return false;
        if (FailQuietly) return true;
        throw std::runtime_error("record store failed");
    }
    // The session's private copy of a page, made before anything changes it.
    TQVLPageHandle WritablePage(int32_t SessionID, int32_t PageNo) {
        return FTable->GetPage(SessionID, PageNo, dbstIndex, State(), true, true, true);
    }
    void WriteDirectory(int32_t SessionID, const std::vector<int32_t>& Dir) {
        TQVLPageHandle page = WritablePage(SessionID, 0);
        if (4 + 4 * static_cast<int64_t>(Dir.size()) + DiskPageHeaderSize > page->GetPageSize())
            throw std::length_error("directory page full"); // the handle gives the page back
        uint8_t* data = Data(page.Get());
        StoreLE<int32_t>(data, static_cast<int32_t>(Dir.size()));
        for (size_t i = 0; i < Dir.size(); ++i)
            StoreLE<int32_t>(data + 4 + 4 * i, Dir[i]);
        page.Put();
    }

    TQVLTableData* FTable;
};

// A page store whose flush can fail; the test database flushes through it.
class FlushStore : public TQVLMemoryPageManager {
public:
    bool FailFlush = false;
    void FlushFileBuffers() override {
        if (FailFlush) throw std::runtime_error("disk full");
    }
};

class TestDatabase : public testkit::StubDatabaseData {
public:
    TestDatabase() {
        FLockParams = {100000, 1}; // 100 s: waits end when the holder lets go
        FPageManager = &Flush;
    }
    void FlushFileBuffers() override { Flush.FlushFileBuffers(); }
    FlushStore Flush;
};

// A lockable table with fields A (Integer) and B (String 8) over its own memory page store.
class TestTable : public TQVLAdvancedTableData {
public:
    explicit TestTable(TestDatabase* Db, const char16_t* Name = u"T") : TQVLAdvancedTableData(Db) {
        SetTableName(Name);
        FCache = std::make_unique<TQVLTableCache>(&Pages, nullptr);
        FLockManager = std::make_unique<TQVLTableLockManager>(this, false);
        FFieldManager = std::make_unique<TQVLBaseFieldManager>(this, nullptr);
        TQVLFieldDefs& fields = FFieldManager->GetFieldDefs();
        TQVLFieldDef* a = fields.AddCreated();
        a->SetName(u"A");
        a->SetFieldDefDataType(aftInteger, 0);
        TQVLFieldDef* b = fields.AddCreated();
        b->SetName(u"B");
        b->SetFieldDefDataType(aftString, 8);
        fields.RecalcFieldOffsets();
        CreateRecordManager();
        FRecordManager->SetRecordBufferSize(fields.GetMemoryRecordBufferSize());
        FIndexManager = std::make_unique<TQVLBaseIndexManager>(this);
        TQVLIndexDef* def = FIndexManager->GetIndexDefs().AddCreated();
        def->SetName(u"ByA");
        def->FObjectID = Db->GetNewObjectId();
        def->SetColumnCount(1);
        def->GetIndexColumn(0).SetFieldName(u"A");
        IndexID = def->FObjectID;
        Records().CreateDirectory(99);
        ApplyChanges(0, dbstNone, 0);
        FIsTableOpened = true;
    }
    ~TestTable() override {
        FIndexManager.reset();
        FCache.reset();
    }

    TQVLPageManager* GetPageManager() override { return &Pages; }
    void CreateRecordManager() override {
        FRecordManager = std::make_unique<PageRecordManager>(this);
    }
    void CreateTable(TQVLCursor*, TQVLFieldDefs*, TQVLIndexDefs*, TQVLConstraintDefs*) override {}
    int64_t GetBitmapRecNoByRecordID(const TQVLRecordID&) override { return 0; }
    TQVLRecordID GetRecordIDByBitmapRecNo(int64_t) override { return {}; }
    int32_t CompareRecordID(const TQVLRecordID& A, const TQVLRecordID& B) override {
        return testkit::IdOf(A) < testkit::IdOf(B) ? -1 : testkit::IdOf(B) < testkit::IdOf(A);
    }
    void InternalSetRecNo(TQVLCursor*, int64_t) override {}
    int64_t InternalGetRecNo(TQVLCursor*) override { return 0; }
    void EmptyAllRecords(int32_t SessionID) override { FRecordManager->Empty(SessionID); }
    void LockTable(bool bWriteMode, TQVLBaseSession* Session, int32_t ErrorCode,
                   bool DoNotLockThread) override {
        TQVLAdvancedTableData::LockTable(bWriteMode, Session, ErrorCode, DoNotLockThread);
        CurrentSessionID = Session->GetSessionID();
    }
    // The commit of this table fails on demand, before its changes are applied.
    bool FailSaveState = false;
    void SaveTableState() override {
        if (FailSaveState) throw std::runtime_error("table state not saved");
    }

    // A statement mark of the records, and a load of the most updated data, run these first
    // (a test makes them fail); Loads counts the loads.
    std::function<void()> OnRecordMark, OnLoad;
    int32_t Loads = 0;
    void BeginRecordMark(int32_t SessionID) override {
        if (OnRecordMark) OnRecordMark();
        TQVLAdvancedTableData::BeginRecordMark(SessionID);
    }
    void LoadMostUpdatedData(int32_t SessionID) override {
        ++Loads;
        if (OnLoad) OnLoad();
        TQVLAdvancedTableData::LoadMostUpdatedData(SessionID);
    }
    // Another process commits the table: the next read of the stored state finds it moved on.
    bool ForeignCommit = false;
    TQVLTableState LoadTableState() override {
        TQVLTableState state = FTableState;
        if (ForeignCommit) ++state.TableState;
        ForeignCommit = false;
        return state;
    }

    PageRecordManager& Records() { return static_cast<PageRecordManager&>(*FRecordManager); }
    TQVLBTreeIndex& Index() {
        return *static_cast<TQVLBTreeIndex*>(FIndexManager->OpenIndex(IndexID));
    }

    TQVLMemoryPageManager Pages{4096};
    int32_t IndexID = -1;
};

// A session with transactions of its own, as the local session has.
class TestSession : public testkit::StubSession {
public:
    TestSession(int32_t SessionID, TestDatabase* Db) : StubSession(SessionID), FDb(Db) {}
    ~TestSession() override { FTransaction.reset(); }
    bool GetInTransaction() override { return FTransaction != nullptr; }
    void StartTransaction() override {
        FTransaction = std::make_unique<TQVLTransaction>(this, FDb);
    }
    void Commit(bool FlushFileBuffers) override {
        std::unique_ptr<TQVLTransaction> transaction = std::move(FTransaction);
        transaction->Commit(FlushFileBuffers);
    }
    void Rollback() override {
        std::unique_ptr<TQVLTransaction> transaction = std::move(FTransaction);
        transaction->Rollback();
    }
    TQVLTransaction* GetTransaction() override { return FTransaction.get(); }

private:
    TestDatabase* FDb;
    std::unique_ptr<TQVLTransaction> FTransaction;
};

// A cursor of one session on a table, in physical order or in the order of the index.
class TestCursor : public testkit::StubCursor {
public:
    TestCursor(TestTable& Table, TQVLBaseSession& Session, bool ByIndex = false) : FTable(Table) {
        FSession = &Session;
        FRecordBufferSize = Table.GetFieldManager()->GetFieldDefs().GetMemoryRecordBufferSize();
        FCurrentRecordBuffer = AllocateRecordBuffer();
        FEditRecordBuffer = AllocateRecordBuffer();
        if (ByIndex) FIndexID = Table.IndexID;
    }
    ~TestCursor() override {
        FreeRecordBuffer(FCurrentRecordBuffer);
        FreeRecordBuffer(FEditRecordBuffer);
    }

    void SetA(int32_t A) {
        std::memset(FCurrentRecordBuffer, 0, static_cast<size_t>(FRecordBufferSize));
        SetNullBit(FCurrentRecordBuffer, 1, true);
        std::memcpy(FCurrentRecordBuffer + Def(0).FMemoryOffset, &A, 4);
    }
    int32_t A() const {
        int32_t a = 0;
        std::memcpy(&a, FCurrentRecordBuffer + Def(0).FMemoryOffset, 4);
        return a;
    }
    bool Insert(int32_t A) {
        SetA(A);
        TQVLCursor* self = this;
        return FTable.InsertRecord(self);
    }
    TQVLGetRecordResult Read(TQVLGetRecordMode Mode) { return FTable.GetRecordBuffer(this, Mode); }
    void First() {
        FirstPosition = true;
        LastPosition = false;
    }
    // Positions on the record whose A is Value (in the cursor's order).
    bool Seek(int32_t Value) {
        First();
        while (Read(grmNext) == grrOK)
            if (A() == Value) return true;
        return false;
    }
    // Every A in the cursor's order.
    std::vector<int32_t> Scan() {
        std::vector<int32_t> values;
        First();
        while (Read(grmNext) == grrOK)
            values.push_back(A());
        return values;
    }
    // Updates the current record's A.
    bool Update(int32_t NewA) {
        std::memcpy(FEditRecordBuffer, FCurrentRecordBuffer,
                    static_cast<size_t>(FRecordBufferSize));
        std::memcpy(FCurrentRecordBuffer + Def(0).FMemoryOffset, &NewA, 4);
        FTable.EditRecord(this);
        return FTable.UpdateRecord(this);
    }

private:
    const TQVLFieldDef& Def(int32_t No) const {
        return *FTable.GetFieldManager()->GetFieldDefs().GetDef(No);
    }
    TestTable& FTable;
};

std::vector<int32_t> Sorted(std::vector<int32_t> V) {
    std::sort(V.begin(), V.end());
    return V;
}

// Records and index agree for the session: the index is sound and lists exactly the records.
void ExpectConsistent(TestTable& Table, TQVLBaseSession& Session) {
    Table.Index().CheckIntegrity(Session.GetSessionID());
    TestCursor physical(Table, Session);
    TestCursor ordered(Table, Session, true);
    const std::vector<int32_t> records = physical.Scan();
    const std::vector<int32_t> indexed = ordered.Scan();
    EXPECT_EQ(Sorted(records), indexed);
    EXPECT_TRUE(std::is_sorted(indexed.begin(), indexed.end()));
}

struct Fixture : ::testing::Test {
    TestDatabase Db;
    TestTable Table{&Db};
    TestSession A{1, &Db}, B{2, &Db};

    void InsertAll(TQVLBaseSession& Session, int32_t From, int32_t To) {
        TestCursor c(Table, Session);
        for (int32_t v = From; v <= To; ++v)
            ASSERT_TRUE(c.Insert(v));
    }
    std::vector<int32_t> Values(TQVLBaseSession& Session) {
        TestCursor c(Table, Session, true);
        return c.Scan();
    }
};

// ---- Locks inside and outside transactions ---------------------------------------------------

TEST_F(Fixture, ReadingInsideATransactionTakesIRWOnceAndLaterReadsTakeNoLock) {
    InsertAll(A, 1, 3);
    A.StartTransaction();
    TestCursor c(Table, A);
    EXPECT_EQ(Table.GetRecordCount(&c, false), 3);
    TQVLSessionLockInfo info{};
    ASSERT_TRUE(Table.FLockManager->GetSessionLockInfo(1, info));
    EXPECT_EQ(info.NumLocksIRW, 1u);
    TQVLTransactionLockInfo kept{};
    ASSERT_TRUE(Table.FLockManager->GetTransactionLockInfo(1, kept));
    EXPECT_TRUE(kept.LockIRW);
    EXPECT_EQ(c.Scan(), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_TRUE(Table.FLockManager->GetSessionLockInfo(1, info));
    EXPECT_EQ(info.NumLocksIRW, 1u);
    EXPECT_EQ(info.NumLocksS, 0u);
    ASSERT_EQ(A.GetTransaction()->GetTableDataList().size(), 1u);
    EXPECT_EQ(Table.FTransactionCount, 1u);
    // A reader only: it never became the writer.
    EXPECT_EQ(Table.FTransactionSessionID.load(), -1);
    A.Commit(false);
    EXPECT_EQ(Table.FLockManager->GetSessionLockCount(), 0);
    EXPECT_EQ(Table.FTransactionCount, 0u);
    EXPECT_EQ(Table.FLockCount, 0u);
}

// A transaction's writer and another session's reads in turns on one thread: each read of the
// writer sees its own rows, each read of the other session the committed ones only, however
// often the view changes between two reads or two inserts of the same cursor.
TEST_F(Fixture, TheWritersReadsAndOthersReadsInTurnsKeepEachItsOwnView) {
    InsertAll(A, 1, 2);
    A.StartTransaction();
    TestCursor writer(Table, A);
    std::vector<int32_t> own{1, 2};
    for (int32_t v = 10; v < 16; ++v) {
        ASSERT_TRUE(writer.Insert(v));
        own.push_back(v);
        // The other session twice, then the writer twice: each switch of view and each read
        // that follows one in the same view.
        EXPECT_EQ(Sorted(Values(B)), (std::vector<int32_t>{1, 2}));
        EXPECT_EQ(Sorted(Values(B)), (std::vector<int32_t>{1, 2}));
        EXPECT_EQ(Sorted(writer.Scan()), own);
        EXPECT_EQ(Sorted(writer.Scan()), own);
    }
    A.Commit(false);
    EXPECT_EQ(Sorted(Values(B)), own);
    EXPECT_EQ(Table.FLockCount, 0u);
    ExpectConsistent(Table, B);
}

TEST_F(Fixture, OthersSeeTheCommittedDataAndTheirWritesWaitForTheWritersCommit) {
    InsertAll(A, 1, 2);
    A.StartTransaction();
    InsertAll(A, 10, 12);
    EXPECT_EQ(Table.FTransactionSessionID.load(), 1);
    EXPECT_EQ(Values(A), (std::vector<int32_t>{1, 2, 10, 11, 12}));
    // B reads outside a transaction (S) and sees the committed rows only.
    EXPECT_EQ(Values(B), (std::vector<int32_t>{1, 2}));
    std::atomic<bool> inserted{false};
    std::thread writer([&] {
        TestCursor c(Table, B);
        inserted = c.Insert(20);
    });
    // B waits for RW, which A's transaction lock (IRW) keeps from it.
    while (Table.FLockManager->GetWaitingCount() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(inserted.load());
    A.Commit(false);
    writer.join();
    EXPECT_TRUE(inserted.load());
    EXPECT_EQ(Values(B), (std::vector<int32_t>{1, 2, 10, 11, 12, 20}));
    ExpectConsistent(Table, B);
    EXPECT_EQ(Table.FLockManager->GetSessionLockCount(), 0);
}

TEST_F(Fixture, ASecondTransactionThatWantsToWriteRaises11943AtOnce) {
    // A writes in a transaction while it has the table to itself (no locks); the table is
    // shared again before A commits.
    Table.FExclusive = true;
    A.StartTransaction();
    InsertAll(A, 1, 1);
    EXPECT_EQ(Table.FLockManager->GetSessionLockCount(), 0);
    Table.FExclusive = false;
    B.StartTransaction();
    TestCursor c(Table, B);
    EXPECT_EQ(NativeCodeOf([&] { c.Insert(5); }), 11943);
    // B still reads the committed data.
    EXPECT_EQ(c.Scan(), std::vector<int32_t>{});
    B.Rollback();
    Table.FExclusive = true;
    A.Commit(false);
    Table.FExclusive = false;
    EXPECT_EQ(Values(B), std::vector<int32_t>{1});
    EXPECT_EQ(Table.FTransactionCount, 0u);
    EXPECT_EQ(Table.FLockManager->GetSessionLockCount(), 0);
}

TEST_F(Fixture, ACommitBlockedByAnotherSessionsSharedLockRollsBackWith10826) {
    Db.FLockParams = {20, 1};
    TestTable table(&Db, u"Short");
    TestCursor a(table, A);
    ASSERT_TRUE(a.Insert(1));
    A.StartTransaction();
    ASSERT_TRUE(a.Insert(2));
    ASSERT_TRUE(table.TryToLockTableS(2, false));
    EXPECT_EQ(NativeCodeOf([&] { A.Commit(false); }), 10826);
    table.TryToUnlockTableS(2);
    TestCursor b(table, B, true);
    EXPECT_EQ(b.Scan(), std::vector<int32_t>{1});
    EXPECT_EQ(table.FTransactionSessionID.load(), -1);
    EXPECT_EQ(table.FLockManager->GetSessionLockCount(), 0);
    ExpectConsistent(table, B);
}

// A commit of two tables waits for the readers of both; it goes once they let go, whichever
// table they give back first, and its rows appear on both at once.
TEST(AdvancedTableDataConcurrency, ACommitOfTwoTablesWaitsForTheReadersOfBoth) {
    for (const bool firstTableFirst : {true, false}) {
        SCOPED_TRACE(firstTableFirst ? "first table given back first" : "second one first");
        TestDatabase db;
        TestTable t1(&db, u"One"), t2(&db, u"Two");
        TestSession a{1, &db}, b{2, &db};
        a.StartTransaction();
        {
            TestCursor c1(t1, a), c2(t2, a);
            ASSERT_TRUE(c1.Insert(1));
            ASSERT_TRUE(c2.Insert(2));
        }
        ASSERT_TRUE(t1.TryToLockTableS(2, false));
        ASSERT_TRUE(t2.TryToLockTableS(2, false));
        std::atomic<int> committed{-1};
        std::thread commit([&] {
            try {
                a.Commit(false);
                committed = 1;
            } catch (...) {
                committed = 0;
            }
        });
        const auto waiting = [](TestTable& t) {
            for (int i = 0; i < 20000 && t.FLockManager->GetWaitingCount() == 0; ++i)
                Sleep(1);
            return t.FLockManager->GetWaitingCount() != 0;
        };
        TestTable& first = firstTableFirst ? t1 : t2;
        TestTable& second = firstTableFirst ? t2 : t1;
        // The commit waits on one table or the other; the reader gives them back in turn.
        EXPECT_TRUE(waiting(t1) || waiting(t2));
        EXPECT_EQ(committed.load(), -1);
        first.TryToUnlockTableS(2);
        EXPECT_TRUE(waiting(second));
        EXPECT_EQ(committed.load(), -1);
        second.TryToUnlockTableS(2);
        commit.join();
        EXPECT_EQ(committed.load(), 1);
        TestCursor r1(t1, b, true), r2(t2, b, true);
        EXPECT_EQ(r1.Scan(), std::vector<int32_t>{1});
        EXPECT_EQ(r2.Scan(), std::vector<int32_t>{2});
        EXPECT_EQ(t1.FLockManager->GetWaitingCount(), 0);
        EXPECT_EQ(t2.FLockManager->GetWaitingCount(), 0);
    }
}

// A transaction's inserts and reads on one thread meet another session's reads on another:
// every scan of the reader holds exactly the committed rows, never one of the writer's, the
// writer's own scans hold all of its rows, and after the commit no count is left behind.
TEST(AdvancedTableDataConcurrency, ATransactionsWritesMeetAnotherSessionsReads) {
    TestDatabase db;
    TestTable table(&db);
    TestSession a{1, &db}, b{2, &db};
    {
        TestCursor c(table, a);
        for (int32_t v = 1; v <= 3; ++v)
            ASSERT_TRUE(c.Insert(v));
    }
    a.StartTransaction();
    std::atomic<int32_t> written{0};
    std::atomic<bool> ownSeen{true};
    std::thread writer([&] {
        TestCursor c(table, a);
        for (int32_t v = 100; v < 160; ++v) {
            if (c.Insert(v)) ++written;
            if (c.Scan().size() != static_cast<size_t>(3 + written.load())) ownSeen = false;
        }
    });
    const std::vector<int32_t> committed{1, 2, 3};
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(Sorted(TestCursor(table, b).Scan()), committed) << "scan " << i;
    writer.join();
    EXPECT_EQ(written.load(), 60);
    EXPECT_TRUE(ownSeen.load());
    a.Commit(false);
    EXPECT_EQ(TestCursor(table, b, true).Scan().size(), 63u);
    EXPECT_EQ(table.FLockCount, 0u);
}

TEST_F(Fixture, AnExclusiveTableTakesNoLocksButJoinsTheTransaction) {
    Table.FExclusive = true;
    A.StartTransaction();
    InsertAll(A, 1, 3);
    EXPECT_EQ(Table.FLockManager->GetSessionLockCount(), 0);
    EXPECT_EQ(A.GetTransaction()->GetTableDataList().size(), 1u);
    EXPECT_EQ(Table.FTransactionSessionID.load(), 1);
    A.Rollback();
    EXPECT_EQ(Values(A), std::vector<int32_t>{});
    EXPECT_EQ(Table.FTransactionSessionID.load(), -1);
    EXPECT_EQ(Table.FTransactionCount, 0u);
}

TEST_F(Fixture, ASessionWithoutTransactionsOfItsOwnInATransactionRaises11909) {
    struct RemoteSession : testkit::StubSession {
        RemoteSession() : StubSession(7) {}
        bool GetInTransaction() override { return true; }
    } remote;
    TestCursor c(Table, remote);
    try {
        c.Insert(1);
        FAIL() << "no error";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 11909);
        EXPECT_NE(std::string(e.what()).find("classname = RemoteSession"), std::string::npos);
    }
    EXPECT_EQ(NativeCodeOf([&] { TQVLTransaction(&A, &Db).AddTableData(nullptr); }), 11908);
}

// ---- Record operations -----------------------------------------------------------------------

TEST_F(Fixture, DeletingMovesToTheNextRecordOrThePriorOneAndTheLastLeavesBOF) {
    InsertAll(A, 1, 3);
    TestCursor c(Table, A, true);
    ASSERT_TRUE(c.Seek(2));
    ASSERT_TRUE(Table.DeleteRecord(&c));
    ASSERT_EQ(Table.GetRecordBuffer(&c, grmCurrent), grrOK);
    EXPECT_EQ(c.A(), 3);
    ASSERT_TRUE(Table.DeleteRecord(&c));
    ASSERT_EQ(Table.GetRecordBuffer(&c, grmCurrent), grrOK);
    EXPECT_EQ(c.A(), 1);
    ASSERT_TRUE(Table.DeleteRecord(&c));
    EXPECT_TRUE(c.FirstPosition);
    EXPECT_FALSE(c.LastPosition);
    EXPECT_EQ(NativeCodeOf([&] { Table.DeleteRecord(&c); }), 11921);
    EXPECT_EQ(Table.FLockManager->GetSessionLockCount(), 0);
}

TEST_F(Fixture, DeletingEveryVisibleRecordEmptiesRecordsAndIndexesInOneStep) {
    InsertAll(A, 1, 30);
    TestCursor c(Table, A);
    Table.DeleteVisibleRecords(&c);
    EXPECT_EQ(Table.Records().EmptyCalls, 1);
    EXPECT_TRUE(c.FirstPosition);
    EXPECT_EQ(Values(B), std::vector<int32_t>{});
    EXPECT_EQ(Table.InternalGetRecordCount(), 0);
    ExpectConsistent(Table, B);
}

TEST_F(Fixture, AnUpdateChangesRecordAndIndexAndReleasesTheRecordLock) {
    InsertAll(A, 1, 3);
    TestCursor c(Table, A, true);
    ASSERT_TRUE(c.Seek(2));
    ASSERT_TRUE(c.Update(7));
    EXPECT_EQ(Values(B), (std::vector<int32_t>{1, 3, 7}));
    TQVLSessionLockInfo info{};
    EXPECT_FALSE(Table.FLockManager->GetSessionLockInfo(1, info));
    // An edit holds the record's U lock until it is cancelled.
    Table.EditRecord(&c);
    ASSERT_TRUE(Table.FLockManager->GetSessionLockInfo(1, info));
    EXPECT_TRUE(info.LockU);
    Table.CancelRecord(&c, false);
    EXPECT_FALSE(Table.FLockManager->GetSessionLockInfo(1, info));
    ExpectConsistent(Table, A);
}

TEST_F(Fixture, SeveralThreadsInsertingThroughTheirOwnSessionsLoseNothing) {
    constexpr int32_t Threads = 4, PerThread = 60;
    std::vector<std::unique_ptr<TestSession>> sessions;
    for (int32_t t = 0; t < Threads; ++t)
        sessions.push_back(std::make_unique<TestSession>(10 + t, &Db));
    std::vector<std::thread> threads;
    std::atomic<int32_t> failures{0};
    for (int32_t t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            try {
                TestCursor c(Table, *sessions[static_cast<size_t>(t)]);
                for (int32_t i = 0; i < PerThread; ++i)
                    if (!c.Insert(t * 1000 + i)) ++failures;
            } catch (...) {
                ++failures;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<int32_t> expected;
    for (int32_t t = 0; t < Threads; ++t)
        for (int32_t i = 0; i < PerThread; ++i)
            expected.push_back(t * 1000 + i);
    EXPECT_EQ(Values(A), expected);
    ExpectConsistent(Table, A);
    EXPECT_EQ(Table.FLockManager->GetSessionLockCount(), 0);
    EXPECT_EQ(Table.FLockCount, 0u);
}

// ---- Faults mended ---------------------------------------------------------------------------

TEST_F(Fixture, ABulkUpdateThatFailsHalfwayLeavesNoChangeForTheNextWrite) {
    InsertAll(A, 1, 4);
    // The store fails on the third record: the two changed before must not reach the shared
    // pages with A's next write.
    TestCursor c(Table, A);
    TQVLFieldDefs& fields = Table.GetFieldManager()->GetFieldDefs();
    c.FFieldDefs.Assign(fields);
    c.FVisibleFieldDefs.Assign(fields);
    for (int32_t i = 0; i < fields.Count(); ++i)
        c.FVisibleFieldDefs.GetDef(i)->FFieldNoReference = i;
    PageRecordManager& records = Table.Records();
    int32_t updates = 0;
    records.OnUpdate = [&] {
        if (++updates == 3) throw std::runtime_error("record store failed");
    };
    TQVLVariant v;
    v.SetAsInteger(100);
    c.FreeRecordBuffer(c.FEditRecordBuffer); // the bulk update brings its own
    EXPECT_ANY_THROW(Table.UpdateVisibleRecords(&c, {u"A"}, {&v}, false));
    records.OnUpdate = nullptr;
    InsertAll(A, 5, 5);
    EXPECT_EQ(Values(B), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    ExpectConsistent(Table, B);
}

TEST_F(Fixture, RollingBackRestoresEveryPageOfRecordsAndIndex) {
    InsertAll(A, 1, 40);
    const int32_t pagesBefore = Table.Pages.GetPageCount();
    A.StartTransaction();
    InsertAll(A, 41, 400); // splits pages committed before the transaction
    ExpectConsistent(Table, A);
    A.Rollback();
    std::vector<int32_t> committed;
    for (int32_t v = 1; v <= 40; ++v)
        committed.push_back(v);
    EXPECT_EQ(Values(A), committed);
    ExpectConsistent(Table, A);
    // The store holds exactly the committed pages again.
    EXPECT_EQ(Table.Pages.GetPageCount(), pagesBefore);
    InsertAll(A, 41, 45);
    ExpectConsistent(Table, B);
}

TEST_F(Fixture, AFailedRecordStoreStepLeavesIndexAndRecordsEqual) {
    InsertAll(A, 1, 5);
    for (bool inTransaction : {false, true}) {
        for (bool quietly : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "transaction " << inTransaction << " quietly " << quietly);
            if (inTransaction) A.StartTransaction();
            PageRecordManager& records = Table.Records();
            records.FailQuietly = quietly;
            TestCursor c(Table, A, true);
            records.FailAdd = true;
            if (quietly)
                EXPECT_FALSE(c.Insert(100));
            else
                EXPECT_ANY_THROW(c.Insert(100));
            records.FailAdd = false;
            ASSERT_TRUE(c.Seek(3));
            records.FailUpdate = true;
            if (quietly)
                EXPECT_FALSE(c.Update(300));
            else
                EXPECT_ANY_THROW(c.Update(300));
            records.FailUpdate = false;
            Table.CancelRecord(&c, false);
            ASSERT_TRUE(c.Seek(3));
            records.FailDelete = true;
            if (quietly)
                EXPECT_FALSE(Table.DeleteRecord(&c));
            else
                EXPECT_ANY_THROW(Table.DeleteRecord(&c));
            records.FailDelete = false;
            EXPECT_EQ(Values(A), (std::vector<int32_t>{1, 2, 3, 4, 5}));
            ExpectConsistent(Table, A);
            EXPECT_EQ(Table.FLockManager->GetWaitingCount(), 0);
            if (inTransaction) A.Commit(false);
            ExpectConsistent(Table, B);
        }
    }
}

// The rows of an inserting statement take no marks of their own: a row that fails after it
// changed the table takes the table back to the statement's start, and the statement's mark goes
// on (its rollback and a later statement's release work as always).
TEST_F(Fixture, AStatementsRowFailingAfterItsChangeTakesTheTableBackToTheStatementsStart) {
    InsertAll(A, 1, 2);
    int32_t next = 10;
    for (bool quietly : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "quietly " << quietly);
        const std::vector<int32_t> before = Values(A);
        A.StartTransaction();
        InsertAll(A, next, next);
        std::vector<int32_t> start = before;
        start.push_back(next);
        A.BeginStatement();
        {
            TQVLStatementInserts rows(&Table, &A, true);
            TestCursor c(Table, A);
            ASSERT_TRUE(c.Insert(next + 1));
            ASSERT_TRUE(c.Insert(next + 2));
            PageRecordManager& records = Table.Records();
            records.FailQuietly = quietly;
            records.FailAddLate = true;
            if (quietly)
                EXPECT_FALSE(c.Insert(next + 3));
            else
                EXPECT_ANY_THROW(c.Insert(next + 3));
            records.FailAddLate = false;
            records.FailQuietly = false;
            EXPECT_EQ(Values(A), start);
            ExpectConsistent(Table, A);
            ASSERT_TRUE(c.Insert(next + 4));
        }
        EXPECT_EQ(Table.GetStatementMarkCount(A.GetSessionID()), 1);
        A.RollbackStatement();
        EXPECT_EQ(Values(A), start);
        A.BeginStatement();
        {
            TQVLStatementInserts rows(&Table, &A, true);
            InsertAll(A, next + 5, next + 6);
        }
        A.ReleaseStatement();
        ASSERT_FALSE(A.GetTransaction()->GetSpoiled());
        A.Commit(false);
        std::vector<int32_t> committed = start;
        committed.push_back(next + 5);
        committed.push_back(next + 6);
        EXPECT_EQ(Values(B), committed);
        ExpectConsistent(Table, B);
        next += 10;
    }
}

// A lock that fails once it has counted itself (its statement marks, or the load of another
// view) gives the count back, and one that fails before leaves the counts as they were: the
// transactions' counts stay until their ends, and once those come the next lock reads again the
// state that another process moved on.
TEST_F(Fixture, ALockThatFailsGivesBackExactlyTheCountItTook) {
    struct Case {
        const char* Name;
        std::function<void()> Run; // leaves the failing step armed and raises through it
        uint32_t Held;             // the transaction's count, left after the failure
    };
    // A page write that fails (EIO).
    const auto fail = [] {
        throw EQVLException(10401, msg::DBFileCannotWrite,
                            {"t.qvl", 0, 4096, 0, 0, EIO, "Input/output error"});
    };
    const Case cases[] = {
        {"the transaction's first write, whose marks fail",
         [&] {
             A.StartTransaction();
             A.BeginStatement();
             Table.OnRecordMark = fail;
             TestCursor(Table, A).Insert(10);
         },
         1},
        {"a later statement's write, whose marks fail",
         [&] {
             A.StartTransaction();
             A.BeginStatement();
             InsertAll(A, 10, 10);
             A.BeginStatement();
             Table.OnRecordMark = fail;
             TestCursor(Table, A).Insert(11);
         },
         1},
        {"a read whose view changes, whose load fails",
         [&] {
             A.StartTransaction();
             InsertAll(A, 10, 10);
             Table.OnLoad = fail;
             Values(B);
         },
         1},
        {"a transaction's first lock, whose load fails before it counts",
         [&] {
             // B's run of reads keeps the table counted meanwhile.
             TQVLTableReadRun run(Table, &B, 11896);
             A.StartTransaction();
             Table.ForeignCommit = true;
             Table.OnLoad = fail;
             Values(A);
         },
         1},
    };
    InsertAll(A, 1, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(NativeCodeOf(c.Run), 10401);
        Table.OnRecordMark = nullptr;
        Table.OnLoad = nullptr;
        EXPECT_EQ(Table.FLockCount, c.Held);
        if (A.GetInTransaction()) A.Rollback();
        if (B.GetInTransaction()) B.Rollback();
        EXPECT_EQ(Table.FLockCount, 0u);
        Table.ForeignCommit = true;
        Table.Loads = 0;
        EXPECT_EQ(Values(B), (std::vector<int32_t>{1, 2}));
        EXPECT_EQ(Table.Loads, 1);
        ExpectConsistent(Table, B);
    }
}

TEST_F(Fixture, AFailureInALaterTableOfACommitRollsBackOnlyTheRestAndSaysSo) {
    TestTable second(&Db, u"Second");
    A.StartTransaction();
    InsertAll(A, 1, 3);
    TestCursor s(second, A);
    ASSERT_TRUE(s.Insert(9));
    second.FailSaveState = true;
    try {
        A.Commit(false);
        FAIL() << "no error";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 10827);
        EXPECT_NE(std::string(e.what()).find("'Second' - 1 of 2 tables are committed"),
                  std::string::npos);
    }
    second.FailSaveState = false;
    // The first table stays committed and released once; the second is rolled back.
    EXPECT_EQ(Values(B), (std::vector<int32_t>{1, 2, 3}));
    TestCursor t(second, B);
    EXPECT_EQ(t.Scan(), std::vector<int32_t>{});
    for (TestTable* table : {&Table, &second}) {
        EXPECT_EQ(table->FTransactionSessionID.load(), -1);
        EXPECT_EQ(table->FTransactionCount, 0u);
        EXPECT_EQ(table->FLockManager->GetSessionLockCount(), 0);
    }
    // A failure in the first table rolls everything back and raises as it was.
    A.StartTransaction();
    InsertAll(A, 4, 4);
    ASSERT_TRUE(s.Insert(10));
    Table.FailSaveState = true;
    EXPECT_THROW(A.Commit(false), std::runtime_error);
    Table.FailSaveState = false;
    EXPECT_EQ(Values(B), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(t.Scan(), std::vector<int32_t>{});
}

TEST_F(Fixture, AFailingFlushAfterTheCommitSaysTheChangesAreCommittedButNotFlushed) {
    A.StartTransaction();
    InsertAll(A, 1, 2);
    Db.Flush.FailFlush = true;
    TQVLTransaction* transaction = A.GetTransaction();
    try {
        transaction->Commit(true);
        FAIL() << "no error";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 10828);
        EXPECT_NE(std::string(e.what()).find("committed but not flushed: disk full"),
                  std::string::npos);
    }
    EXPECT_TRUE(transaction->GetIsFinished());
    EXPECT_EQ(Values(B), (std::vector<int32_t>{1, 2}));
    Db.Flush.FailFlush = false;
}

TEST_F(Fixture, ACorruptedIndexPageIsReportedAndNotTakenForAMissingRecord) {
    InsertAll(A, 1, 5);
    TestCursor c(Table, A, true);
    // A record that is gone: the move goes on from the key the cursor holds.
    TQVLRecordID gone{12345, 0};
    c.CurrentRecordID = gone;
    c.FirstPosition = c.LastPosition = false;
    c.SetA(3);
    ASSERT_EQ(c.Read(grmNext), grrOK);
    EXPECT_EQ(c.A(), 3);
    c.CurrentRecordID = gone;
    c.SetA(3);
    ASSERT_EQ(c.Read(grmPrior), grrOK);
    EXPECT_EQ(c.A(), 3);
    // The root claims more entries than it can hold.
    TQVLBTreeIndex& index = Table.Index();
    {
        std::unique_ptr<TQVLBTreePage> root = index.GetBTreePage(1, index.GetRootPageNo());
        index.UpdateBTreePage(1, *root);
        root->SetEntryCount(root->GetEntryCapacity() + 5);
        index.PutBTreePage(std::move(root));
        Table.ApplyChanges(Table.GetTableState().TableState, dbstNone, 0);
    }
    c.First();
    EXPECT_EQ(NativeCodeOf([&] { c.Read(grmNext); }), 20026);
    std::vector<uint8_t> key(static_cast<size_t>(c.FRecordBufferSize), 0);
    const int32_t three = 3;
    std::memcpy(key.data() + Table.GetFieldManager()->GetFieldDefs().GetDef(0)->FMemoryOffset,
                &three, 4);
    c.FKeyBuffer = key.data();
    c.FKeyFieldCount = 1;
    EXPECT_EQ(NativeCodeOf([&] { Table.FindKey(&c, scEqual); }), 20026);
    c.FKeyBuffer = nullptr;
}

TEST_F(Fixture, AKeptKeyPathDoesNotOutliveAnotherSessionsCommit) {
    for (int32_t v : {3000, 3100, 3200}) {
        TestCursor c(Table, A);
        ASSERT_TRUE(c.Insert(v));
    }
    TestCursor reader(Table, B, true);
    ASSERT_TRUE(reader.Seek(3100));
    A.StartTransaction();
    InsertAll(A, 3001, 3099);
    A.Commit(false);
    ASSERT_EQ(reader.Read(grmNext), grrOK);
    EXPECT_EQ(reader.A(), 3200);
    ASSERT_EQ(reader.Read(grmPrior), grrOK);
    EXPECT_EQ(reader.A(), 3100);
    ASSERT_EQ(reader.Read(grmPrior), grrOK);
    EXPECT_EQ(reader.A(), 3099);
}

TEST_F(Fixture, AKeyPathIsValidOnlyWhileItsPagesStillSayWhatItSays) {
    InsertAll(A, 1, 3);
    TestCursor c(Table, A, true);
    ASSERT_TRUE(c.Seek(2));
    const TQVLRecordID id = c.CurrentRecordID;
    TQVLBTreeIndex& index = Table.Index();
    TQVLKeyPath kept;
    ASSERT_TRUE(index.FindRecordPath(1, id, c.FCurrentRecordBuffer, kept));
    EXPECT_TRUE(index.IsKeyPathValid(1, kept, id));
    EXPECT_FALSE(index.IsKeyPathValid(1, kept, TQVLRecordID{id.PageNo + 1, 0}));
    {
        TestCursor other(Table, A);
        ASSERT_TRUE(other.Insert(0)); // entry 1 of the leaf now holds record 1
    }
    EXPECT_FALSE(index.IsKeyPathValid(1, kept, id));
    TQVLKeyPath fresh;
    ASSERT_TRUE(index.FindRecordPath(1, id, c.FCurrentRecordBuffer, fresh));
    EXPECT_TRUE(index.IsKeyPathValid(1, fresh, id));
    // A path through node pages holds as long as nothing changed on it.
    InsertAll(A, 10, 600);
    ASSERT_TRUE(c.Seek(500));
    TQVLKeyPath deep;
    ASSERT_TRUE(index.FindRecordPath(1, c.CurrentRecordID, c.FCurrentRecordBuffer, deep));
    ASSERT_GE(deep.Count, 2);
    EXPECT_TRUE(index.IsKeyPathValid(1, deep, c.CurrentRecordID));
    deep.Items[0].EntryNo = deep.Items[0].EntryNo == 0 ? 1 : 0; // another child
    EXPECT_FALSE(index.IsKeyPathValid(1, deep, c.CurrentRecordID));
}

} // namespace
} // namespace qvl
