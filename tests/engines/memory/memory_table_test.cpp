#include "engines/memory/memory_table_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/memory_manager.h"
#include "engines/memory/memory_record_manager.h"
#include "engines/memory_table_kit.h"
#include "storage/page/page_cache.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::MemoryCursor;
using testkit::MemoryTableWorld;
using testkit::NativeCodeOf;

std::string BlobOf(int32_t Key) {
    return "value of " + std::to_string(Key) + std::string(static_cast<size_t>(Key % 50), 'x');
}

// Keys 0 .. Count-1, value = key, a BLOB on every third row.
void Fill(MemoryCursor& C, int32_t Count) {
    for (int32_t k = 0; k < Count; ++k)
        ASSERT_TRUE(C.Insert(k, k, k % 3 == 0 ? std::optional<std::string>(BlobOf(k)) : std::nullopt));
}

TEST(MemoryTable, RollbackRestoresRowsBLOBValuesAndIndex) {
    MemoryTableWorld w;
    MemoryCursor& c = *w.Cursor;
    Fill(c, 1000);
    const auto committed = c.Scan();
    const int64_t values = w.Table->GetBLOBValueCount();
    ASSERT_EQ(values, 334);

    w.Session.StartTransaction();
    for (int32_t k = 1000; k < 2000; ++k)
        ASSERT_TRUE(c.Insert(k, k, k % 2 == 0 ? std::optional<std::string>("new") : std::nullopt));
    for (int32_t k = 0; k < 1000; k += 2) {
        ASSERT_TRUE(c.Seek(k));
        // Replace, drop or keep the BLOB.
        const std::optional<std::string> blob =
            k % 6 == 0 ? std::optional<std::string>("") : std::optional<std::string>("changed");
        ASSERT_TRUE(c.Update(-k, k % 4 == 0 ? blob : std::nullopt));
    }
    for (int32_t k = 1; k < 1000; k += 4) {
        ASSERT_TRUE(c.Seek(k));
        ASSERT_TRUE(c.Delete());
    }
    EXPECT_NE(c.Scan(), committed);
    w.Session.Rollback();

    EXPECT_EQ(c.Scan(), committed);
    EXPECT_EQ(w.Table->GetBLOBValueCount(), values);
    for (int32_t k = 0; k < 1000; ++k) {
        ASSERT_TRUE(c.Seek(k)) << k;
        EXPECT_EQ(c.GetInt(MemoryCursor::V), k);
    }
    EXPECT_FALSE(c.Seek(1500));
    EXPECT_EQ(w.Table->GetMemoryRecordManager()->GetUndoEntryCount(w.Session.GetSessionID()), 0u);

    // Committed changes stay, and the values they let go are freed then.
    w.Session.StartTransaction();
    ASSERT_TRUE(c.Seek(3));
    ASSERT_TRUE(c.Delete());
    EXPECT_EQ(w.Table->GetBLOBValueCount(), values); // held until the commit
    w.Session.Commit(false);
    EXPECT_EQ(w.Table->GetBLOBValueCount(), values - 1);
    EXPECT_FALSE(c.Seek(3));
}

// A commit that changes rows alone (no index page) leaves the index pages in the cache as the
// store holds them: the look-ups after it read no page from the store again, where they used to
// read every page they passed through after each commit. A commit that changes the index still
// shows its keys.
TEST(MemoryTable, ARowCommitKeepsTheIndexPagesCached) {
    MemoryTableWorld w;
    MemoryCursor& c = *w.Cursor;
    Fill(c, 3000);
    TQVLPageManager& store = *w.Table->GetPageManager();
    auto lookUps = [&](int32_t Sign) {
        for (int32_t k = 0; k < 3000; k += 7) {
            ASSERT_TRUE(c.Seek(k)) << k;
            ASSERT_EQ(c.GetInt(MemoryCursor::V), Sign * k) << k;
        }
    };
    lookUps(1);
    for (const bool inTransaction : {true, false}) {
        SCOPED_TRACE(inTransaction);
        const int32_t sign = inTransaction ? -1 : 1;
        if (inTransaction) w.Session.StartTransaction();
        for (int32_t k = 0; k < 3000; k += 7) {
            ASSERT_TRUE(c.Seek(k));
            ASSERT_TRUE(c.Update(sign * k));
        }
        if (inTransaction) w.Session.Commit(false);
        const int64_t reads = store.GetReadCount();
        lookUps(sign);
        EXPECT_EQ(store.GetReadCount(), reads);
    }
    // New keys change index pages: they are found after their commit, and so are the old ones.
    w.Session.StartTransaction();
    for (int32_t k = 3000; k < 3500; ++k)
        ASSERT_TRUE(c.Insert(k, k));
    w.Session.Commit(false);
    lookUps(1);
    for (int32_t k = 3000; k < 3500; ++k)
        ASSERT_TRUE(c.Seek(k)) << k;
}

// Rows inserted one after the other share one undo entry (each under the mark of its own
// operation), and every rollback still stops where its mark stood: a statement's, an inner
// one's, the transaction's.
TEST(MemoryTable, ARunOfInsertsUndoesToEachMark) {
    MemoryTableWorld w;
    MemoryCursor& c = *w.Cursor;
    Fill(c, 10);
    const auto committed = c.Scan();
    const int64_t values = w.Table->GetBLOBValueCount();
    TQVLMemoryRecordManager& store = *w.Table->GetMemoryRecordManager();
    const int32_t session = w.Session.GetSessionID();

    w.Session.StartTransaction();
    for (int32_t k = 100; k < 200; ++k)
        ASSERT_TRUE(c.Insert(k, k, k % 10 == 0 ? std::optional<std::string>("b") : std::nullopt));
    EXPECT_EQ(store.GetUndoEntryCount(session), 1u);
    const auto before = c.Scan();

    // A statement's rows go with its mark, those before it stay.
    w.Session.BeginStatement();
    for (int32_t k = 200; k < 250; ++k)
        ASSERT_TRUE(c.Insert(k, k, std::optional<std::string>("s")));
    w.Session.RollbackStatement();
    EXPECT_EQ(c.Scan(), before);
    EXPECT_FALSE(c.Seek(200));
    EXPECT_TRUE(c.Seek(199));

    // An inner mark (a failed row's) takes its rows alone; the run around it stays.
    w.Session.BeginStatement();
    ASSERT_TRUE(c.Insert(300, 1));
    w.Session.BeginStatement();
    ASSERT_TRUE(c.Insert(301, 1, std::optional<std::string>("inner")));
    ASSERT_TRUE(c.Insert(302, 1));
    w.Session.RollbackStatement();
    ASSERT_TRUE(c.Insert(303, 1));
    w.Session.ReleaseStatement();
    EXPECT_TRUE(c.Seek(300));
    EXPECT_FALSE(c.Seek(301));
    EXPECT_FALSE(c.Seek(302));
    EXPECT_TRUE(c.Seek(303));
    EXPECT_EQ(c.Scan().size(), before.size() + 2);

    w.Session.Rollback();
    EXPECT_EQ(c.Scan(), committed);
    EXPECT_EQ(w.Table->GetBLOBValueCount(), values);
    EXPECT_FALSE(c.Seek(100));
    EXPECT_EQ(store.GetUndoEntryCount(session), 0u);
}

TEST(MemoryTable, RollbackOfDeletingEveryVisibleRecord) {
    MemoryTableWorld w;
    MemoryCursor& c = *w.Cursor;
    Fill(c, 50);
    const auto committed = c.Scan();
    w.Session.StartTransaction();
    w.Table->DeleteVisibleRecords(&c);
    EXPECT_TRUE(c.Scan().empty());
    ASSERT_TRUE(c.Insert(7, 70)); // a row after the emptying goes too
    w.Session.Rollback();
    EXPECT_EQ(c.Scan(), committed);
    ASSERT_TRUE(c.Seek(49));
    EXPECT_EQ(c.ReadBLOB(), "<null>");
    ASSERT_TRUE(c.Seek(48));
    EXPECT_EQ(c.ReadBLOB(), BlobOf(48));

    // Outside a transaction the delete is final and frees every value.
    w.Table->DeleteVisibleRecords(&c);
    EXPECT_TRUE(c.Scan().empty());
    EXPECT_EQ(w.Table->GetBLOBValueCount(), 0);
    EXPECT_FALSE(c.Seek(48));
}

// A write that fails after the store took the record (its index step) cancels the session's
// changes: the record goes again, with the BLOB value it brought.
TEST(MemoryTable, CancelledChangesLeaveNoRow) {
    MemoryTableWorld w;
    MemoryCursor& c = *w.Cursor;
    Fill(c, 5);
    const auto committed = c.Scan();
    const int32_t session = w.Session.GetSessionID();
    TQVLBaseRecordManager& store = *w.Table->GetRecordManager();
    c.Insert(100, 1); // fills the buffer only through the table: remove it below via the store
    ASSERT_TRUE(c.Seek(100));
    ASSERT_TRUE(c.Delete());
    // The store's steps alone, as a failing insert and update leave them before the cancel.
    c.WriteBLOB(std::string("brought"));
    TQVLRecordID id{};
    ASSERT_TRUE(store.AddRecord(c.FCurrentRecordBuffer, id, session));
    ASSERT_TRUE(store.UpdateRecord(c.FCurrentRecordBuffer, {0, 0}, session));
    TQVLRecordID first{1, 0};
    ASSERT_TRUE(store.DeleteRecord(first, session));
    w.Table->CancelSessionChanges(session);
    EXPECT_EQ(c.Scan(), committed);
    EXPECT_EQ(w.Table->GetBLOBValueCount(), 2);
}

TEST(MemoryTable, NoBLOBValueOutlivesItsRows) {
    {
        MemoryTableWorld w;
        MemoryCursor& c = *w.Cursor;
        Fill(c, 30);
        for (int32_t k = 0; k < 30; ++k) {
            ASSERT_TRUE(c.Seek(k));
            ASSERT_TRUE(c.Delete());
        }
        EXPECT_EQ(w.Table->GetBLOBValueCount(), 0);
        EXPECT_EQ(w.Table->GetMemoryRecordManager()->GetAllocatedRecordCount(), 0);
    }
    {
        MemoryTableWorld w;
        Fill(*w.Cursor, 30);
        w.Table->CloseTable(w.Cursor.get());
        w.Table->EmptyTable(w.Cursor.get(), false);
        EXPECT_EQ(w.Table->GetBLOBValueCount(), 0);
        EXPECT_EQ(w.Table->GetTableState().LastTableOperation, ltoEmpty);
    }
    {
        MemoryTableWorld w;
        Fill(*w.Cursor, 30);
        w.Table->CloseTable(w.Cursor.get());
        w.Table->DeleteTable(&w.Session, false, false);
        EXPECT_EQ(w.Table->GetBLOBValueCount(), 0);
        EXPECT_EQ(w.Table->GetRecordCount(w.Cursor.get(), true), 0);
    }
}

// A drop does not walk the index pages to free them one by one: they go with the table's page
// store when the dropped object goes, and nothing of the table's memory stays behind.
TEST(MemoryTable, ADroppedTableLeavesNoMemoryBehind) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    {
        MemoryTableWorld warm;
        Fill(*warm.Cursor, 10);
    }
    const int64_t before = mm.TotalMemAllocated();
    {
        MemoryTableWorld w;
        Fill(*w.Cursor, 3000);
        ASSERT_GT(w.Table->GetPageManager()->GetPageCount(), 1);
        w.Table->CloseTable(w.Cursor.get());
        w.Table->DeleteTable(&w.Session, false, false);
        EXPECT_TRUE(w.Table->GetDropped());
        EXPECT_EQ(w.Table->GetRecordCount(w.Cursor.get(), true), 0);
        EXPECT_EQ(w.Table->GetBLOBValueCount(), 0);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
}

TEST(MemoryTable, RecordNumbersAndIds) {
    MemoryTableWorld w(1, false);
    MemoryCursor& c = *w.Cursor;
    for (int32_t k = 0; k < 5; ++k)
        ASSERT_TRUE(c.Insert(k, k));
    for (int32_t slot : {0, 1, 3}) {
        c.FirstPosition = false;
        c.CurrentRecordID = {slot, 0};
        ASSERT_EQ(w.Table->GetRecordBuffer(&c, grmCurrent), grrOK);
        ASSERT_TRUE(c.Delete());
    }
    w.Table->InternalSetRecNo(&c, 1);
    EXPECT_EQ(int32_t{c.CurrentRecordID.PageNo}, 2);
    c.CurrentRecordID = {4, 0};
    EXPECT_EQ(w.Table->InternalGetRecNo(&c), 2);
    c.CurrentRecordID = {3, 0};
    EXPECT_EQ(w.Table->InternalGetRecNo(&c), 1);
    EXPECT_EQ(w.Table->CompareRecordID({3, 0}, {3, 9}), 0);
    EXPECT_EQ(w.Table->CompareRecordID({4, 0}, {3, 0}), 1);
    EXPECT_EQ(int32_t{w.Table->GetRecordIDByBitmapRecNo(7).PageNo}, 7);
    EXPECT_THROW(w.Table->GetRecordIDByBitmapRecNo(int64_t{1} << 40), ERangeError);
}

TEST(MemoryTable, TableOperationErrors) {
    MemoryTableWorld w;
    MemoryCursor& c = *w.Cursor;
    TQVLFieldDefs none;
    EXPECT_EQ(NativeCodeOf([&] { w.Table->CreateTable(&c, nullptr, nullptr, nullptr); }), 12401);
    EXPECT_EQ(NativeCodeOf([&] { w.Table->CreateTable(&c, &none, nullptr, nullptr); }), 11989);
    EXPECT_EQ(NativeCodeOf([&] { w.Table->DeleteTable(nullptr, false, false); }), 11885);
    // Refused after the X lock was taken (a cursor has the table open): the lock goes again.
    EXPECT_EQ(NativeCodeOf([&] { w.Table->DeleteTable(&w.Session, false, false); }), 20017);
    testkit::StubSession late(78);
    auto lateCursor = w.NewCursor(late);
    w.Table->CloseTable(lateCursor.get());
    // A second session holds the table open: no X lock, and the lock is not left behind.
    testkit::StubSession other(77);
    auto reader = w.NewCursor(other);
    w.Table->CloseTable(&c);
    EXPECT_EQ(NativeCodeOf([&] { w.Table->DeleteTable(&w.Session, false, true); }), 11893);
    w.Table->CloseTable(reader.get());
    c.FExclusive = true;
    w.Table->OpenTable(&c);
    EXPECT_EQ(NativeCodeOf([&] { w.Table->OpenTable(reader.get()); }), 11913);
    w.Table->CloseTable(&c);
    c.FExclusive = false;
    w.Table->OpenTable(&c);
}

// The table's page copies stay while any cursor has it open and go with the last close,
// whichever session closes last; the rows stay readable through the index afterwards.
TEST(MemoryTable, LastCloseFreesTheTablePages) {
    for (const bool ownerClosesLast : {false, true}) {
        SCOPED_TRACE(ownerClosesLast ? "owner closes last" : "other session closes last");
        MemoryTableWorld w;
        Fill(*w.Cursor, 3000);
        TQVLTableCache& cache = *w.Table->FCache;
        testkit::StubSession other(77);
        auto reader = w.NewCursor(other);
        for (int32_t k = 0; k < 3000; k += 7) ASSERT_TRUE(reader->Seek(k)) << k;
        ASSERT_GT(cache.GetSharedPageCount(), 0);
        MemoryCursor& first = ownerClosesLast ? *reader : *w.Cursor;
        MemoryCursor& last = ownerClosesLast ? *w.Cursor : *reader;
        w.Table->CloseTable(&first);
        EXPECT_GT(cache.GetSharedPageCount(), 0) << "pages of an open table";
        ASSERT_TRUE(last.Seek(2999));
        w.Table->CloseTable(&last);
        EXPECT_EQ(cache.GetSharedPageCount(), 0);
        EXPECT_EQ(cache.GetOrphanCount(), 0);
        w.Table->OpenTable(w.Cursor.get());
        for (int32_t k = 0; k < 3000; k += 101) EXPECT_TRUE(w.Cursor->Seek(k)) << k;
    }
}

// Two sessions open, read and close the table over and over: every read finds its rows while
// the other's closes free pages, and once both are done the cache holds no page of the table.
TEST(MemoryTableConcurrency, ClosesFreePagesWhileAnotherSessionReads) {
    MemoryTableWorld w;
    Fill(*w.Cursor, 3000);
    w.Table->CloseTable(w.Cursor.get());
    std::atomic<int32_t> misses{0};
    auto work = [&](int32_t Id) {
        testkit::StubSession session(70 + Id);
        for (int32_t round = 0; round < 40; ++round) {
            auto c = w.NewCursor(session);
            for (int32_t k = Id + round; k < 3000; k += 97)
                if (!c->Seek(k)) ++misses;
            w.Table->CloseTable(c.get());
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(w.Table->FCache->GetSharedPageCount(), 0);
    EXPECT_EQ(w.Table->FCache->GetOrphanCount(), 0);
    w.Table->OpenTable(w.Cursor.get());
}

// Cursors of several sessions enter and free values in one table at once.
TEST(MemoryTableConcurrency, BLOBValueTableIsShared) {
    MemoryTableWorld w;
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            std::vector<TQVLBLOBHandle> handles;
            for (int32_t i = 0; i < 2000; ++i) {
                handles.push_back(w.Table->RegisterBLOBValue(
                    static_cast<uint8_t*>(SharedMemoryManager().GetMem(16))));
                if (i % 3 == 0) {
                    w.Table->FreeBLOBValue(handles.back());
                    handles.pop_back();
                }
            }
            for (const TQVLBLOBHandle h : handles)
                w.Table->FreeBLOBValue(h);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(w.Table->GetBLOBValueCount(), 0);
}

} // namespace
} // namespace qvl
