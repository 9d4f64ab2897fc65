#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <thread>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/scoped_tunable.h"
#include "platform/ticks.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using qvl::testkit::NativeCodeOf;

// A memory store whose cache the test drives; every page is an index page.
struct CacheFixture : ::testing::Test {
    TQVLMemoryPageManager Store;
    TQVLDatabaseCache& Cache = *Store.GetCache();

    TQVLPageHandle Add(int32_t Session, uint32_t State = 1) {
        return Cache.AddPage(Session, dbstIndex, State, false);
    }
};

TEST_F(CacheFixture, OnlyTheActiveSessionChangesOthersStillRead) {
    TQVLPageHandle page = Add(1);
    TQVLPage* const added = page.Get();
    page.Put();
    Cache.ApplyChanges(1, dbstNone, 0);
    TQVLPageHandle more = Add(1);
    EXPECT_EQ(NativeCodeOf([&] { Cache.AddPage(2, dbstIndex, 1, false); }), 11828);
    EXPECT_EQ(NativeCodeOf([&] { Cache.RemovePage(2, 0, dbstIndex, 1); }), 11828);
    EXPECT_EQ(NativeCodeOf([&] { Cache.GetPage(2, 0, dbstIndex, 1, true, true, false); }), 11828);
    TQVLPageHandle read = Cache.GetPage(2, 0, dbstIndex, 1, true, false, false);
    EXPECT_EQ(read.Get(), added);
    read.Put();
    more.Put();
    Cache.CancelChanges();
    EXPECT_EQ(Cache.GetActiveSessionID(), -1);
    Cache.RemovePage(1, 0, dbstIndex, 1);
    Cache.ApplyChanges(1, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

TEST_F(CacheFixture, InvalidGetPageParametersChangeNothing) {
    EXPECT_EQ(NativeCodeOf([&] { Cache.GetPage(1, 0, dbstIndex, 1, true, false, true); }), 11801);
    EXPECT_EQ(NativeCodeOf([&] { Cache.GetPage(-1, 0, dbstIndex, 1, true, true, false); }), 11801);
    EXPECT_EQ(NativeCodeOf([&] { Cache.GetPage(1, -3, dbstIndex, 1, false, false, false); }),
              11801);
    EXPECT_EQ(Cache.GetActiveSessionID(), -1);
}

TEST_F(CacheFixture, UseCountsAndRemovalWhileInUse) {
    TQVLPageHandle page = Add(1);
    page.Put();
    Cache.ApplyChanges(1, dbstNone, 0);
    TQVLPageHandle a = Cache.GetPage(1, 0, dbstIndex, 1, true, false, false);
    TQVLPageHandle b = Cache.GetPage(2, 0, dbstIndex, 1, true, false, false);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(a->GetUseCount(), 2);
    TQVLPage* const shared = a.Get();
    a.Put();
    b.Put();
    EXPECT_EQ(shared->GetUseCount(), 0);

    TQVLPageHandle held = Add(1);                               // page 1, use count 1
    TQVLPageHandle idle = Cache.AddPage(1, dbstIndex, 1, true); // page 2, use count 0
    Cache.RemovePage(1, held->GetPageNo(), dbstIndex, 1);
    Cache.RemovePage(1, idle->GetPageNo(), dbstIndex, 1);
    EXPECT_EQ(Cache.GetUpdatedPages()->GetCount(), 1); // the idle one went at once
    EXPECT_TRUE(held->GetDeleted());
    held.Put(); // frees it (ASan checks nothing is left)
    EXPECT_EQ(Cache.GetUpdatedPages()->GetCount(), 0);
    EXPECT_EQ(NativeCodeOf([&] { Cache.RemovePage(1, 2, dbstIndex, 1); }), 11807);
    Cache.ApplyChanges(1, dbstNone, 0);
    EXPECT_FALSE(Store.IsPageInUse(1));
    EXPECT_FALSE(Store.IsPageInUse(2));
    Cache.RemovePage(1, 0, dbstIndex, 1);
    Cache.ApplyChanges(1, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

TEST_F(CacheFixture, ApplyMakesPrivatePagesSharedAndDropsStalePages) {
    TQVLPageHandle p0 = Add(1, 5);
    TQVLPageHandle p1 = Add(1, 5);
    p0.Put();
    p1.Put();
    Cache.ApplyChanges(5, dbstNone, 0);
    EXPECT_EQ(Cache.GetSharedPageCount(), 2);
    // Page 1 is read under an old stamp: neither the new stamp nor the last change's.
    TQVLPageHandle r = Cache.GetPage(2, 1, dbstIndex, 3, true, false, false);
    r->SetState(3);
    r.Put();
    TQVLPageHandle changed = Cache.GetPage(1, 0, dbstIndex, 6, true, true, false);
    changed->GetPageBuffer()[0] = 0x11;
    EXPECT_EQ(Cache.GetSharedPageCount(), 1);
    Cache.ApplyChanges(7, dbstNone, 0);
    EXPECT_EQ(Cache.GetSharedPageCount(), 1);
    TQVLPage* shared = nullptr;
    EXPECT_GE(Cache.GetSharedPages()->Find(0, shared), 0);
    EXPECT_EQ(shared, changed.Get());
    EXPECT_EQ(shared->GetUseCount(), 0);
    EXPECT_FALSE(shared->GetUpdated());
    EXPECT_EQ(shared->GetState(), 7u);
    EXPECT_EQ(Store.GetStoredBuffer(0)[0], 0x11);
    changed.Put(); // a commit leaves it unheld
    TQVLPageArray all;
    all.Insert(0, false);
    all.Insert(1, false);
    Cache.RemovePages(all, 1, dbstIndex, 7, 0);
    Cache.ApplyChanges(7, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

// Publishing again under the stamps of the last publish keeps the shared pages; a page that
// entered the shared list meanwhile under another stamp (a reader's stale read) still goes.
TEST_F(CacheFixture, APublishUnderTheSameStampStillDropsPagesReadUnderAnother) {
    for (int i = 0; i < 3; ++i) Add(1, 5).Put();
    Cache.ApplyChanges(5, dbstNone, 0);
    for (int round = 0; round < 2; ++round) {
        TQVLPageHandle changed = Cache.GetPage(1, 0, dbstIndex, 5, true, true, true);
        changed->GetPageBuffer()[0] = static_cast<uint8_t>(0x20 + round);
        changed.Put();
        Cache.ApplyChanges(5, dbstNone, 0);
        EXPECT_EQ(Cache.GetSharedPageCount(), 3);
    }
    Cache.GetPage(2, 1, dbstIndex, 3, true, false, false).Put();
    Cache.GetPage(1, 0, dbstIndex, 5, true, true, true).Put();
    Cache.ApplyChanges(5, dbstNone, 0);
    EXPECT_EQ(Cache.GetSharedPageCount(), 2);
    TQVLPage* page = nullptr;
    EXPECT_LT(Cache.GetSharedPages()->Find(1, page), 0);
    ASSERT_GE(Cache.GetSharedPages()->Find(2, page), 0);
    EXPECT_EQ(page->GetState(), 5u);
    // A new stamp sweeps as before: the pages of the old one go.
    Cache.GetPage(1, 0, dbstIndex, 9, true, true, true).Put();
    Cache.ApplyChanges(9, dbstNone, 0);
    EXPECT_EQ(Cache.GetSharedPageCount(), 1);
    EXPECT_LT(Cache.GetSharedPages()->Find(2, page), 0);
    EXPECT_EQ(Store.GetStoredBuffer(0)[0], 0x21);
}

// Commits that change one page move the stamp of every other shared page without a sweep
// (here past the number of stamps carried at once, and with a second page type whose stamp
// moves every third commit): readers at the new stamps keep finding the pages cached before
// (a mark written into a cached page only shows they were not read again), a read under a
// carried old stamp gets a page of its own, and that page never passes for one of the
// current stamp, nor does one kept under a stamp that is used again.
TEST_F(CacheFixture, CommitsCarryTheStampsOfThePagesTheyLeaveAlone) {
    for (int i = 0; i < 3; ++i) Add(1, 1).Put();
    {
        TQVLPageHandle meta = Cache.AddPage(1, dbstTableMetaData, 1, false); // page 3
        std::memcpy(meta->GetPageBuffer(), DiskPageSignature, 4);
    }
    Cache.ApplyChanges(1, dbstTableMetaData, 1);
    auto read = [&](int32_t Session, int32_t PageNo, uint32_t State) {
        const TQVLDBStateType type = PageNo == 3 ? dbstTableMetaData : dbstIndex;
        return Cache.GetPage(Session, PageNo, type, State, true, false, false);
    };
    for (int32_t no = 1; no < 4; ++no) read(2, no, 1)->GetPageBuffer()[9] = uint8_t(0x70 + no);
    uint32_t state = 1, meta = 1;
    for (int round = 0; round < 45; ++round) {
        SCOPED_TRACE(round);
        TQVLPageHandle changed = Cache.GetPage(1, 0, dbstIndex, state, true, true, false);
        changed->GetPageBuffer()[0] = static_cast<uint8_t>(round);
        changed.Put();
        if (round % 3 == 0) {
            Cache.GetPage(1, 3, dbstTableMetaData, meta, true, true, false).Put();
            ++meta;
        }
        Cache.ApplyChanges(++state, dbstTableMetaData, meta);
        for (int32_t no = 1; no < 3; ++no)
            EXPECT_EQ(read(2, no, state)->GetPageBuffer()[9], 0x70 + no);
        EXPECT_EQ(read(2, 3, meta)->GetPageBuffer()[9], 0x73);
        EXPECT_EQ(Cache.GetSharedPageCount(), 4);
    }
    // Page 1 read under a carried old stamp: a page of its own, with the stored image.
    Store.GetStoredBuffer(1)[7] = 0x5A;
    {
        TQVLPageHandle old = read(3, 1, state - 5);
        EXPECT_EQ(old->GetPageBuffer()[7], 0x5A);
        EXPECT_EQ(old->GetPageBuffer()[9], 0);
        old->GetPageBuffer()[9] = 0x33;
    }
    // It replaced the shared page of that number: readers at the current stamp read again.
    {
        TQVLPageHandle current = read(2, 1, state);
        EXPECT_EQ(current->GetPageBuffer()[9], 0);
        current->GetPageBuffer()[9] = 0x44;
    }
    EXPECT_EQ(read(2, 1, state)->GetPageBuffer()[9], 0x44);
    EXPECT_EQ(read(2, 2, state)->GetPageBuffer()[9], 0x72);
    EXPECT_EQ(read(2, 3, meta)->GetPageBuffer()[9], 0x73);
    // The next commit carries again; then a stamp used again: what was kept under it before
    // is not taken for current.
    Cache.GetPage(1, 0, dbstIndex, state, true, true, false).Put();
    Cache.ApplyChanges(state + 1, dbstTableMetaData, meta);
    EXPECT_EQ(read(2, 1, state + 1)->GetPageBuffer()[9], 0x44);
    Cache.GetPage(1, 0, dbstIndex, state + 1, true, true, false).Put();
    Cache.ApplyChanges(state, dbstTableMetaData, meta);
    EXPECT_EQ(read(2, 2, state)->GetPageBuffer()[9], 0x72);
    EXPECT_EQ(read(2, 2, state + 1)->GetPageBuffer()[9], 0);
}

TEST_F(CacheFixture, CancelFreesAddedNumbersIncludingOnesRemovedAgain) {
    TQVLPageHandle first = Add(1);
    TQVLPage* const kept = first.Get();
    kept->GetPageBuffer()[0] = 0x21;
    first.Put();
    Cache.ApplyChanges(1, dbstNone, 0);
    // A change through a copy: a reader holds the shared page, and readers keep it.
    TQVLPageHandle holder = Cache.GetPage(2, 0, dbstIndex, 1, false, false, false);
    TQVLPageHandle copy = Cache.GetPage(1, 0, dbstIndex, 1, true, true, true);
    EXPECT_NE(copy.Get(), kept);
    EXPECT_NE(copy->GetPageBuffer(), kept->GetPageBuffer());
    copy->GetPageBuffer()[0] = 0x22;
    EXPECT_EQ(kept->GetPageBuffer()[0], 0x21);
    copy.Put();
    TQVLPageHandle added = Add(1);
    const int32_t addedNo = added->GetPageNo();
    added.Put();
    TQVLPageHandle again = Add(1);
    const int32_t againNo = again->GetPageNo();
    again.Put();
    Cache.RemovePage(1, againNo, dbstIndex, 1); // added and removed in one change
    EXPECT_EQ(Store.GetPageCount(), 3);
    Cache.CancelChanges();
    EXPECT_EQ(Store.GetPageCount(), 1);
    EXPECT_FALSE(Store.IsPageInUse(addedNo));
    EXPECT_FALSE(Store.IsPageInUse(againNo));
    TQVLPageHandle read = Cache.GetPage(2, 0, dbstIndex, 1, false, false, false);
    EXPECT_EQ(read.Get(), kept);
    EXPECT_EQ(read->GetPageBuffer()[0], 0x21);
    read.Put();
    holder.Put();
    Cache.RemovePage(1, 0, dbstIndex, 1);
    Cache.ApplyChanges(1, dbstNone, 0);
}

TEST_F(CacheFixture, AddPagesReusesRemovedNumbersFirst) {
    TQVLPageArray base;
    Cache.AddPages(base, 6, false, 1, dbstIndex, 1, true);
    Cache.ApplyChanges(1, dbstNone, 0);
    struct Case {
        bool HoldThirdFromLast;
        bool Consecutive;
        int32_t NewFromStore;
    };
    for (const Case& c : {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 3}}) {
        TQVLPageArray removed;
        for (int32_t n : {1, 2, 3, 4, 5})
            removed.Insert(n, false);
        TQVLPageHandle held;
        if (c.HoldThirdFromLast) held = Cache.GetPage(1, 3, dbstIndex, 1, false, true, false);
        Cache.RemovePages(removed, 1, dbstIndex, 1, 0);
        const int32_t before = Store.GetPageCount();
        TQVLPageArray got;
        Cache.AddPages(got, 3, c.Consecutive, 1, dbstIndex, 1, true);
        EXPECT_EQ(got.GetCount(), 3);
        EXPECT_EQ(Store.GetPageCount() - before, c.NewFromStore);
        if (c.HoldThirdFromLast) {
            EXPECT_EQ(got.Find(3), -1);
            EXPECT_GE(Cache.GetDeletedPages()->Find(3), 0);
            held.Put();
        }
        Cache.CancelChanges();
        EXPECT_EQ(Store.GetPageCount(), 6);
    }
    Cache.RemovePages(base, 1, dbstIndex, 1, 0);
    Cache.ApplyChanges(1, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

TEST_F(CacheFixture, SweepFreesIdleUnheldPagesOnly) {
    TQVLPageArray pages;
    Cache.AddPages(pages, 3, false, 1, dbstIndex, 1, true);
    Cache.ApplyChanges(1, dbstNone, 0);
    TQVLPageHandle held = Cache.GetPage(2, 1, dbstIndex, 1, false, false, false);
    TQVLPageHandle fresh = Cache.GetPage(2, 2, dbstIndex, 1, false, false, false);
    fresh.Put();
    const uint32_t now = GetTickCount();
    TQVLPage* idle = nullptr;
    Cache.GetSharedPages()->Find(0, idle);
    idle->SetLastAccessTime(now - 3600001);
    held->SetLastAccessTime(now - 4000000);
    Cache.ClearSharedCache();
    EXPECT_EQ(Cache.GetSharedPageCount(), 2); // the idle page went; the held and fresh stay
    {
        testkit::ScopedTunable limit(CacheMemoryLimit, int64_t{0}); // every idle page goes
        Cache.ClearSharedCache();
    }
    EXPECT_EQ(Cache.GetSharedPageCount(), 1);
    held.Put();
    Cache.RemovePages(pages, 1, dbstIndex, 1, 0);
    Cache.ApplyChanges(1, dbstNone, 0);
}

TEST_F(CacheFixture, SharedPagesHeldByReadersSurviveCommitAndClear) {
    TQVLPageHandle page = Add(1);
    page.Put();
    Cache.ApplyChanges(1, dbstNone, 0);
    TQVLPageHandle reader = Cache.GetPage(2, 0, dbstIndex, 1, false, false, false);
    // The writer changes a copy; the commit replaces the shared page the reader holds.
    TQVLPageHandle copy = Cache.GetPage(1, 0, dbstIndex, 2, false, true, true);
    copy.Put();
    Cache.ApplyChanges(2, dbstNone, 0);
    EXPECT_EQ(Cache.GetOrphanCount(), 1);
    EXPECT_EQ(reader->GetUseCount(), 1); // still whole
    reader.Put();                        // its last user frees it
    EXPECT_EQ(Cache.GetOrphanCount(), 0);
    TQVLPageHandle again = Cache.GetPage(2, 0, dbstIndex, 2, false, false, false);
    Cache.ClearAllSharedPages();
    EXPECT_EQ(Cache.GetOrphanCount(), 1);
    again.Put();
    EXPECT_EQ(Cache.GetOrphanCount(), 0);
    Cache.RemovePage(1, 0, dbstIndex, 2);
    Cache.ApplyChanges(2, dbstNone, 0);
}

// A memory store's reads copy the committed image, so a change takes a shared page nobody holds
// in place of a copy: others read the store meanwhile, which stays as committed until the change
// is applied, and a cancel leaves it so. A page someone holds is still copied, and the holder's
// image never moves.
TEST_F(CacheFixture, AnUnheldSharedPageIsLentToAChangeAndReadersSeeTheCommittedImage) {
    const size_t at = DiskPageHeaderSize;
    const auto byte = [&](int32_t Session, uint32_t State) {
        TQVLPageHandle page = Cache.GetPage(Session, 0, dbstIndex, State, true, false, false);
        return page->GetPageBuffer()[at];
    };
    const auto change = [&](uint32_t State, uint8_t Value) {
        TQVLPageHandle page = Cache.GetPage(1, 0, dbstIndex, State, true, true, true);
        page->GetPageBuffer()[at] = Value;
        return page.Get();
    };
    {
        TQVLPageHandle page = Add(1);
        page->GetPageBuffer()[at] = 1;
    }
    Cache.ApplyChanges(1, dbstNone, 0);
    TQVLPage* shared = Cache.GetSharedPages()->Lookup(0);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(change(1, 9), shared); // lent, not copied
    EXPECT_EQ(Cache.GetSharedPages()->Lookup(0), nullptr);
    EXPECT_EQ(byte(2, 1), 1);        // read from the store into a page of its own
    EXPECT_EQ(byte(1, 1), 9);        // the writer reads its change
    Cache.CancelChanges();
    EXPECT_EQ(byte(2, 1), 1);
    EXPECT_EQ(byte(1, 1), 1);
    change(1, 7);
    Cache.ApplyChanges(2, dbstNone, 0);
    EXPECT_EQ(byte(2, 2), 7);
    EXPECT_EQ(Store.GetStoredBuffer(0)[at], 7);

    // Held by a reader: the change works on a copy; the reader's page keeps its image.
    TQVLPageHandle reader = Cache.GetPage(2, 0, dbstIndex, 2, true, false, false);
    EXPECT_NE(change(2, 5), reader.Get());
    EXPECT_EQ(reader->GetPageBuffer()[at], 7);
    Cache.ApplyChanges(3, dbstNone, 0);
    EXPECT_EQ(reader->GetPageBuffer()[at], 7);
    reader.Put();
    EXPECT_EQ(byte(2, 3), 5);

    // A mark rolled back over a lent page leaves no private page: readers and the writer read
    // the store again.
    Cache.BeginMark(1);
    change(3, 6);
    ASSERT_TRUE(Cache.RollbackMark(1));
    EXPECT_EQ(byte(1, 3), 5);
    EXPECT_EQ(byte(2, 3), 5);
    Cache.CancelChanges();
    Cache.RemovePage(1, 0, dbstIndex, 3);
    Cache.ApplyChanges(3, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

TEST_F(CacheFixture, AHandleGivesItsPageBackWhenItGoesOutOfScope) {
    TQVLPageHandle page = Add(1);
    page.Put();
    Cache.ApplyChanges(1, dbstNone, 0);
    TQVLPage* shared = nullptr;
    try {
        TQVLPageHandle held = Cache.GetPage(2, 0, dbstIndex, 1, false, false, false);
        shared = held.Get();
        TQVLPageHandle moved = std::move(held);
        EXPECT_FALSE(held.Holds());
        EXPECT_EQ(shared->GetUseCount(), 1);
        throw std::runtime_error("an error while the page is held");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(shared->GetUseCount(), 0);
    {
        // A page dropped from the list while held goes with its handle.
        TQVLPageHandle held = Cache.GetPage(2, 0, dbstIndex, 1, false, false, false);
        Cache.ClearAllSharedPages();
        EXPECT_EQ(Cache.GetOrphanCount(), 1);
    }
    EXPECT_EQ(Cache.GetOrphanCount(), 0);
    // A page added without a use is not held: its handle gives nothing back.
    TQVLPageHandle unheld = Cache.AddPage(1, dbstIndex, 1, true);
    EXPECT_FALSE(unheld.Holds());
    EXPECT_EQ(unheld->GetUseCount(), 0);
    Cache.CancelChanges();
    Cache.RemovePage(1, 0, dbstIndex, 1);
    Cache.ApplyChanges(1, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

TEST_F(CacheFixture, AStaleSharedPageIsReadAgainIntoANewPageAndItsHoldersKeepTheirs) {
    // A shared page that owns its buffer (a committed copy) is held by one session while another
    // reads it under another stamp, as a reader and as the writer. The holder's buffer stays
    // where it was, with its content, until its own give-back.
    TQVLPageHandle first = Add(1);
    first.Put();
    Cache.ApplyChanges(1, dbstNone, 0);
    uint32_t stamp = 1;
    for (bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "writer" : "reader");
        const uint8_t mark = writer ? 0x42 : 0x41;
        TQVLPageHandle copy = Cache.GetPage(1, 0, dbstIndex, stamp, true, true, true);
        copy->GetPageBuffer()[0] = mark;
        copy.Put();
        Cache.ApplyChanges(++stamp, dbstNone, 0);
        TQVLPageHandle held = Cache.GetPage(2, 0, dbstIndex, stamp, true, false, false);
        ASSERT_TRUE(held->GetOwnBuffer());
        const uint8_t* const buffer = held->GetPageBuffer();
        TQVLPageHandle again = Cache.GetPage(3, 0, dbstIndex, stamp + 100, true, writer, false);
        EXPECT_NE(again.Get(), held.Get());
        EXPECT_EQ(again->GetPageBuffer()[0], mark);
        ASSERT_EQ(held->GetPageBuffer(), buffer);
        EXPECT_EQ(held->GetPageBuffer()[0], mark);
        again.Put();
        held.Put();
        if (writer) Cache.CancelChanges();
        EXPECT_EQ(Cache.GetOrphanCount(), 0);
    }
    Cache.RemovePage(1, 0, dbstIndex, stamp);
    Cache.ApplyChanges(stamp, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

TEST_F(CacheFixture, TheLastGiveBackOfADroppedPageKeepsItUntilItIsDone) {
    // Between the moment the last give-back of a dropped page sees the page's mark and the
    // moment it frees the page, the side that frees dropped pages runs: the sweep for a page
    // dropped from the shared list, a cancel for a removed private page. Neither may free the
    // page then: the give-back frees it.
    TQVLPageHandle first = Add(1);
    first.Put();
    Cache.ApplyChanges(1, dbstNone, 0);
    struct Case {
        const char* Name;
        bool Private;
    };
    for (const Case& c : {Case{"shared", false}, Case{"private", true}}) {
        SCOPED_TRACE(c.Name);
        TQVLPageHandle held = Cache.GetPage(2, 0, dbstIndex, 1, false, c.Private, false);
        if (c.Private)
            Cache.RemovePage(2, 0, dbstIndex, 1);
        else
            Cache.ClearAllSharedPages();
        ASSERT_TRUE(held->GetDeleted());
        int32_t orphansInTheWindow = -1;
        Cache.OnTestPoint = [&](TQVLCacheTestPoint Point) {
            if (Point != ctpDroppedPageGiveBack) return;
            if (c.Private)
                Cache.CancelChanges();
            else
                Cache.ClearSharedCache();
            orphansInTheWindow = Cache.GetOrphanCount();
        };
        held.Put();
        Cache.OnTestPoint = nullptr;
        EXPECT_EQ(orphansInTheWindow, 1);
        EXPECT_EQ(Cache.GetOrphanCount(), 0);
    }
    Cache.RemovePage(1, 0, dbstIndex, 1);
    Cache.ApplyChanges(1, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

// Concurrency: bounded rounds of two threads released together; each round checks an outcome
// that holds whatever the interleaving, and the sanitizer builds catch races and freed pages.
class PageCacheConcurrency : public CacheFixture {};

TEST_F(PageCacheConcurrency, TwoSessionsStartingAChangeAtOnceMakeOneActive) {
    for (int32_t round = 0; round < 200; ++round) {
        std::latch start(2);
        std::atomic<int32_t> started{0};
        std::atomic<int32_t> refused{0};
        auto change = [&](int32_t session) {
            start.arrive_and_wait();
            try {
                Cache.AddPage(session, dbstIndex, 1, true);
                ++started;
            } catch (const EQVLException& e) {
                if (e.NativeError() == 11828) ++refused;
            }
        };
        std::thread a(change, 1), b(change, 2);
        a.join();
        b.join();
        ASSERT_EQ(started.load(), 1) << "round " << round;
        ASSERT_EQ(refused.load(), 1);
        Cache.CancelChanges();
    }
    EXPECT_EQ(Store.GetPageCount(), 0);
}

TEST_F(PageCacheConcurrency, ADroppedPageGivenBackWhileTheSweepRunsIsFreedOnce) {
    TQVLPageHandle page = Add(1);
    page.Put();
    Cache.ApplyChanges(1, dbstNone, 0);
    for (int32_t round = 0; round < 300; ++round) {
        TQVLPageHandle held = Cache.GetPage(2, 0, dbstIndex, 1, false, false, false);
        Cache.ClearAllSharedPages(); // held: it leaves the list and waits for its last user
        ASSERT_EQ(Cache.GetOrphanCount(), 1);
        std::latch start(2);
        std::thread reader([&] {
            start.arrive_and_wait();
            held.Put();
        });
        std::thread sweep([&] {
            start.arrive_and_wait();
            Cache.ClearSharedCache();
        });
        reader.join();
        sweep.join();
        Cache.ClearSharedCache();
        ASSERT_EQ(Cache.GetOrphanCount(), 0);
    }
    Cache.RemovePage(1, 0, dbstIndex, 1);
    Cache.ApplyChanges(1, dbstNone, 0);
}

TEST_F(PageCacheConcurrency, ReadersKeepTheirPagesWhileTheWriterGrowsTheStore) {
    TQVLPageArray pages;
    Cache.AddPages(pages, 2, false, 1, dbstIndex, 1, true);
    Cache.ApplyChanges(1, dbstNone, 0);
    TQVLPageHandle held = Cache.GetPage(2, 0, dbstIndex, 1, false, false, false);
    uint8_t* const stored = held->GetPageBuffer();
    std::latch start(3);
    std::atomic<bool> lost{false};
    // One reader works on page 0 while another reads it again and again under other stamps (a
    // re-read from the store each time, into a page of its own); the writer meanwhile grows the
    // store's map and slots. The held page keeps its buffer, and every re-read sees its image.
    std::thread user([&] {
        start.arrive_and_wait();
        for (int32_t i = 0; i < 2000; ++i)
            if (held->GetPageBuffer() != stored) lost = true;
    });
    std::thread rereader([&] {
        start.arrive_and_wait();
        for (uint32_t i = 0; i < 300; ++i) {
            TQVLPageHandle again = Cache.GetPage(3, 0, dbstIndex, 100 + i, true, false, false);
            if (again->GetPageBuffer() == stored ||
                std::memcmp(again->GetPageBuffer() + DiskPageHeaderSize,
                            stored + DiskPageHeaderSize,
                            again->GetPageSize() - DiskPageHeaderSize) != 0)
                lost = true;
            again.Put();
        }
    });
    TQVLPageArray added;
    std::thread writer([&] {
        start.arrive_and_wait();
        Cache.AddPages(added, 300, false, 1, dbstIndex, 2, true);
    });
    user.join();
    rereader.join();
    writer.join();
    EXPECT_FALSE(lost.load());
    held.Put();
    Cache.CancelChanges();
    Cache.RemovePages(pages, 1, dbstIndex, 1, 0);
    Cache.ApplyChanges(1, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

// Readers of a memory store while one writer changes its pages again and again, committing or
// cancelling: the writer takes the unheld shared pages in place, so a reader must never see a
// change before it is applied nor a page half written. Every page is written whole with one
// byte; every commit takes a new stamp, as a table's commit does, and a reader asks for the
// stamp last committed: its page is uniform and holds that commit's value or a later one.
TEST_F(PageCacheConcurrency, ReadersNeverSeeAChangeOfALentPageBeforeItIsApplied) {
    constexpr int32_t Pages = 8;
    constexpr uint32_t Stamp = 1000; // the stamp of the commit of value v is Stamp + v
    const size_t from = DiskPageHeaderSize;
    TQVLPageArray pages;
    Cache.AddPages(pages, Pages, false, 1, dbstIndex, Stamp, true);
    for (int32_t i = 0; i < Pages; ++i) {
        TQVLPageHandle page =
            Cache.GetPage(1, pages.GetItem(i), dbstIndex, Stamp, false, true, false);
        std::memset(page->GetPageBuffer() + from, 0, page->GetPageSize() - from);
    }
    Cache.ApplyChanges(Stamp, dbstNone, 0);
    std::atomic<int32_t> applied{0}; // the value of the last commit
    std::atomic<int32_t> upper{0};   // the value being committed, set before the commit
    std::atomic<bool> done{false}, wrong{false};
    std::latch start(3);
    auto reader = [&](int32_t Session) {
        start.arrive_and_wait();
        for (int32_t round = 0; round < 4000 && !done.load(); ++round) {
            const int32_t floor = applied.load();
            TQVLPageHandle page = Cache.GetPage(Session, pages.GetItem(round % Pages), dbstIndex,
                                                Stamp + floor, true, false, false);
            const uint8_t* b = page->GetPageBuffer();
            const size_t size = page->GetPageSize();
            const uint8_t first = b[from];
            for (size_t k = from; k < size; ++k)
                if (b[k] != first) wrong = true;
            // Committed values are even and grow; a cancelled one is odd.
            if ((first & 1) != 0 || first < floor || first > upper.load()) wrong = true;
        }
    };
    std::thread a(reader, 2), b(reader, 3);
    start.arrive_and_wait();
    for (int32_t value = 1; value < 250; ++value) {
        const uint32_t committed = Stamp + static_cast<uint32_t>(applied.load());
        for (int32_t i = 0; i < Pages; ++i) {
            TQVLPageHandle page =
                Cache.GetPage(1, pages.GetItem(i), dbstIndex, committed, true, true, true);
            std::memset(page->GetPageBuffer() + from, value, page->GetPageSize() - from);
        }
        if ((value & 1) != 0) {
            Cache.CancelChanges();
        } else {
            upper = value;
            Cache.ApplyChanges(Stamp + static_cast<uint32_t>(value), dbstNone, 0);
            applied = value;
        }
    }
    done = true;
    a.join();
    b.join();
    EXPECT_FALSE(wrong.load());
    const uint32_t last = Stamp + static_cast<uint32_t>(applied.load());
    Cache.RemovePages(pages, 1, dbstIndex, last, 0);
    Cache.ApplyChanges(last, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 0);
}

TEST(TableCacheTest, ImportAndExportMoveTheTablesSharedPages) {
    TQVLMemoryPageManager store;
    TQVLDatabaseCache& database = *store.GetCache();
    TQVLPageArray pages;
    database.AddPages(pages, 2, false, 1, dbstIndex, 1, true);
    database.ApplyChanges(1, dbstNone, 0);
    TQVLPageHandle p = database.GetPage(1, 0, dbstIndex, 1, false, false, false);
    p->SetTableID(42);
    p.Put();
    database.GetPage(1, 1, dbstIndex, 1, false, false, false).Put();
    {
        TQVLTableCache table(&store, &database);
        EXPECT_EQ(NativeCodeOf([&] { table.ImportPagesFromParent(); }), 11865);
        table.SetTableID(42);
        table.ImportPagesFromParent();
        EXPECT_EQ(table.GetSharedPageCount(), 1);
        EXPECT_EQ(database.GetSharedPageCount(), 1);
        EXPECT_EQ(database.GetChildrenCount(), 1);
    } // the destructor hands the page back
    EXPECT_EQ(database.GetSharedPageCount(), 2);
    EXPECT_EQ(database.GetChildrenCount(), 0);
    database.RemovePages(pages, 1, dbstIndex, 1, 0);
    database.ApplyChanges(1, dbstNone, 0);
}

// Many pages of a table between the parent's own, and one the parent read again meanwhile:
// the export hands every page back (the table's copy replacing the parent's) and the parent
// finds each of them under its number.
TEST(TableCacheTest, ExportMergesManyPagesAmongTheParentsOwn) {
    TQVLMemoryPageManager store;
    TQVLDatabaseCache& database = *store.GetCache();
    TQVLPageArray pages;
    const int32_t count = 60;
    database.AddPages(pages, count, false, 1, dbstIndex, 1, true);
    database.ApplyChanges(1, dbstNone, 0);
    for (int32_t i = 0; i < count; ++i) {
        TQVLPageHandle p = database.GetPage(1, i, dbstIndex, 1, false, false, false);
        if (i % 3 != 0) p->SetTableID(42);
        p.Put();
    }
    {
        TQVLTableCache table(&store, &database);
        table.SetTableID(42);
        table.ImportPagesFromParent();
        EXPECT_EQ(table.GetSharedPageCount(), 40);
        EXPECT_EQ(database.GetSharedPageCount(), 20);
        // The parent reads one of the table's pages again while the table holds it.
        database.GetPage(1, 1, dbstIndex, 1, false, false, false).Put();
        EXPECT_EQ(database.GetSharedPageCount(), 21);
    }
    EXPECT_EQ(database.GetSharedPageCount(), count);
    for (int32_t i = 0; i < count; ++i) {
        TQVLPageHandle p = database.GetPage(1, i, dbstIndex, 1, false, false, false);
        EXPECT_EQ(p->GetPageNo(), i);
        EXPECT_EQ(p->GetTableID(), i % 3 != 0 ? 42 : p->GetTableID()) << i;
        p.Put();
    }
    EXPECT_EQ(database.GetSharedPageCount(), count);
    database.RemovePages(pages, 1, dbstIndex, 1, 0);
    database.ApplyChanges(1, dbstNone, 0);
}

// A parent that holds only the table's pages hands them over whole, and takes them back whole
// into an empty list: every page is found under its number on the side that holds it, belongs
// to that side's list, and is given back and freed there.
TEST(TableCacheTest, AllOfTheParentsPagesMoveToTheTableAndBackWhole) {
    TQVLMemoryPageManager store;
    TQVLDatabaseCache& database = *store.GetCache();
    TQVLPageArray pages;
    const int32_t count = 40;
    database.AddPages(pages, count, false, 1, dbstIndex, 1, true);
    database.ApplyChanges(1, dbstNone, 0);
    for (int32_t i = count - 1; i >= 0; --i) { // read in falling order: pairs appended unsorted
        TQVLPageHandle p = database.GetPage(1, i, dbstIndex, 1, false, false, false);
        p->SetTableID(42);
        p.Put();
    }
    const auto allFoundIn = [&](TQVLCache& Cache) {
        for (int32_t i = 0; i < count; ++i) {
            TQVLPage* page = Cache.GetSharedPages()->Lookup(i);
            if (page == nullptr || page->GetPageNo() != i ||
                page->GetParent() != Cache.GetSharedPages() ||
                Cache.GetSharedPages()->GetKey(i) != i)
                return false;
        }
        return true;
    };
    {
        TQVLTableCache table(&store, &database);
        table.SetTableID(42);
        table.ImportPagesFromParent();
        EXPECT_EQ(table.GetSharedPageCount(), count);
        EXPECT_EQ(database.GetSharedPageCount(), 0);
        EXPECT_TRUE(allFoundIn(table));
        // A page the parent reads meanwhile joins its list beside the table's.
        database.GetPage(1, 5, dbstIndex, 1, false, false, false).Put();
        EXPECT_EQ(database.GetSharedPageCount(), 1);
        database.ClearAllSharedPages();
        table.ExportPagesToParent();
        EXPECT_EQ(table.GetSharedPageCount(), 0);
        EXPECT_TRUE(allFoundIn(database));
        table.ImportPagesFromParent();
        EXPECT_TRUE(allFoundIn(table));
        TQVLPageHandle held = table.GetPage(1, 7, dbstIndex, 1, false, false, false);
        table.ClearAllSharedPages(); // held: it waits for its last user in the table cache
        EXPECT_EQ(table.GetOrphanCount(), 1);
        held.Put();
        EXPECT_EQ(table.GetOrphanCount(), 0);
    }
    EXPECT_EQ(database.GetSharedPageCount(), 0);
    database.RemovePages(pages, 1, dbstIndex, 1, 0);
    database.ApplyChanges(1, dbstNone, 0);
    EXPECT_EQ(store.GetPageCount(), 0);
}

TEST(CacheManagerConcurrency, CachesRegisterAndTheThreadStopsPromptly) {
    {
        TQVLMemoryPageManager store;
        {
            CacheManagerSync().WaitAndLockForWrite();
            ASSERT_NE(CacheManager, nullptr);
            EXPECT_GE(CacheManager->GetCacheCount(), 1);
            // The sweep can be driven directly.
            CacheManager->SweepCaches();
            CacheManagerSync().Unlock();
        }
    }
    EXPECT_TRUE(StopCacheManager(10000));
    EXPECT_EQ(CacheManager, nullptr);
    EXPECT_TRUE(StopCacheManager(10000)); // nothing left to stop
    // A cache made afterwards starts a new thread.
    TQVLMemoryPageManager store;
    CacheManagerSync().WaitAndLockForWrite();
    EXPECT_NE(CacheManager, nullptr);
    CacheManagerSync().Unlock();
}

TEST(CacheManagerConcurrency, TheThreadSweepsOnceTheIntervalHasPassed) {
    TQVLMemoryPageManager store;
    TQVLDatabaseCache& cache = *store.GetCache();
    TQVLPageHandle page = cache.AddPage(1, dbstIndex, 1, true);
    (void)page;
    cache.ApplyChanges(1, dbstNone, 0);
    ASSERT_EQ(cache.GetSharedPageCount(), 1);
    testkit::ScopedTunable limit(CacheMemoryLimit, int64_t{0});
    testkit::ScopedTickShift ticks;
    // Keep moving the clock past the sweep interval (the thread may take its first reading
    // only after a first move); the thread notices within its next checks.
    bool swept = false;
    for (uint32_t i = 1; i <= 3000 && !swept; ++i) {
        SetTickCountShift(static_cast<uint32_t>(CacheSweepInterval) * 2 * i);
        swept = cache.GetSharedPageCount() == 0;
        if (!swept) Sleep(10);
    }
    EXPECT_TRUE(swept);
    cache.RemovePage(1, 0, dbstIndex, 1);
    cache.ApplyChanges(1, dbstNone, 0);
}

// Caches come and go on many threads while sweeps run and the thread is stopped and started
// again: every cache leaves the registry whole, none is reached after it is freed (the sweep
// clears caches whose pages go idle at once), and the count returns to where it was.
TEST(CacheManagerConcurrency, CachesComeAndGoOnManyThreadsWhileSweepsRun) {
    const auto count = [] {
        TQVLReadLock guard(CacheManagerSync());
        return CacheManager != nullptr ? CacheManager->GetCacheCount() : -1;
    };
    TQVLMemoryPageManager keep; // keeps a thread running from the start
    const int32_t before = count();
    ASSERT_GE(before, 1);
    int32_t perStore = 0;
    {
        TQVLMemoryPageManager probe;
        perStore = count() - before;
    }
    ASSERT_GE(perStore, 1);
    testkit::ScopedTunable limit(CacheMemoryLimit, int64_t{0}); // every idle page goes
    std::atomic<bool> done{false};
    std::vector<std::thread> makers;
    for (int t = 0; t < 6; ++t)
        makers.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                TQVLMemoryPageManager store;
                TQVLDatabaseCache& cache = *store.GetCache();
                cache.AddPage(1, dbstIndex, 1, true);
                cache.ApplyChanges(1, dbstNone, 0);
                cache.GetPage(1, 0, dbstIndex, 1, false, false, false).Put();
            }
        });
    std::thread sweeper([&] {
        int round = 0;
        while (!done.load()) {
            {
                TQVLWriteLock guard(CacheManagerSync());
                if (CacheManager != nullptr) CacheManager->SweepCaches();
            }
            // Now and then the thread stops; the next cache made starts another.
            if (++round % 16 == 0) StopCacheManager(10000);
        }
    });
    for (auto& m : makers) m.join();
    done.store(true);
    sweeper.join();
    TQVLMemoryPageManager again; // a thread runs again
    EXPECT_EQ(count(), before + perStore);
}

} // namespace
} // namespace qvl
