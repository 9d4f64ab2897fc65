// Marks of one session's private changes in the page cache: rolled back, the private layer
// stands as it stood at the mark (images, removed numbers, numbers taken from the store);
// released, an inner mark hands what it kept to the outer one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "storage/page/memory_page_manager.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"

namespace qvl {
namespace {

struct MarksFixture : ::testing::Test {
    TQVLMemoryPageManager Store;
    TQVLDatabaseCache& Cache = *Store.GetCache();

    int32_t Add(int32_t Session, uint8_t Byte) {
        TQVLPageHandle page = Cache.AddPage(Session, dbstIndex, 1, false);
        std::memset(page->GetPageBuffer(), Byte, static_cast<size_t>(page->GetPageSize()));
        const int32_t no = page->GetPageNo();
        page.Put();
        return no;
    }
    // Count pages of byte 1 added by session 1 and published.
    std::vector<int32_t> AddPublished(int32_t Count) {
        std::vector<int32_t> pages;
        for (int32_t i = 0; i < Count; ++i)
            pages.push_back(Add(1, 1));
        Cache.ApplyChanges(1, dbstNone, 0);
        return pages;
    }
    void Write(int32_t Session, int32_t PageNo, uint8_t Byte) {
        TQVLPageHandle page = Cache.GetPage(Session, PageNo, dbstIndex, 1, true, true, true);
        std::memset(page->GetPageBuffer(), Byte, static_cast<size_t>(page->GetPageSize()));
        page.Put();
    }
    // The first byte the session reads of the page; -1 when it cannot be read.
    int32_t Read(int32_t Session, int32_t PageNo) {
        try {
            TQVLPageHandle page = Cache.GetPage(Session, PageNo, dbstIndex, 1, true, false, false);
            const int32_t byte = page->GetPageBuffer()[0];
            page.Put();
            return byte;
        } catch (...) {
            return -1;
        }
    }
};

TEST_F(MarksFixture, RollbackPutsThePrivateLayerBack) {
    const int32_t kept = Add(1, 1);
    Cache.ApplyChanges(1, dbstNone, 0);
    const int32_t pagesBefore = Store.GetPageCount();
    const int32_t changed = Add(1, 2); // private before the mark
    Cache.BeginMark(1);
    Write(1, kept, 9);               // shared before the mark
    Write(1, changed, 8);            // private before the mark
    const int32_t fresh = Add(1, 7); // taken after the mark
    Cache.RemovePage(1, changed, dbstIndex, 1);
    EXPECT_EQ(Cache.GetMarkCount(1), 1);
    ASSERT_TRUE(Cache.RollbackMark(1));
    EXPECT_EQ(Cache.GetMarkCount(1), 0);
    EXPECT_EQ(Read(1, kept), 1);
    EXPECT_EQ(Read(1, changed), 2);
    EXPECT_EQ(Cache.GetAddedPages()->Find(fresh), -1);
    EXPECT_EQ(Cache.GetDeletedPages()->Find(changed), -1);
    // What the mark kept is what the session commits.
    Cache.ApplyChanges(2, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), pagesBefore + 1);
    EXPECT_EQ(Read(2, kept), 1);
    EXPECT_EQ(Read(2, changed), 2);
}

TEST_F(MarksFixture, NestedMarksReleaseIntoTheOuterOne) {
    const int32_t a = Add(1, 1);
    Cache.ApplyChanges(1, dbstNone, 0);
    Cache.BeginMark(1);
    Write(1, a, 2);
    Cache.BeginMark(1);
    Write(1, a, 3);
    const int32_t b = Add(1, 4);
    Cache.ReleaseMark(1);
    EXPECT_EQ(Read(1, a), 3);
    Cache.BeginMark(1);
    Write(1, a, 5);
    ASSERT_TRUE(Cache.RollbackMark(1)); // the inner one: back to 3
    EXPECT_EQ(Read(1, a), 3);
    EXPECT_EQ(Read(1, b), 4);
    ASSERT_TRUE(Cache.RollbackMark(1)); // the outer one: back to the shared 1, b goes
    EXPECT_EQ(Read(1, a), 1);
    EXPECT_EQ(Cache.GetAddedPages()->Find(b), -1);
    Cache.ApplyChanges(2, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), 1);
}

TEST_F(MarksFixture, AnotherSessionsCancelLeavesTheChangesAndMarks) {
    const int32_t a = Add(1, 1);
    Cache.BeginMark(1);
    Write(1, a, 2);
    Cache.CancelSessionChanges(2);
    EXPECT_EQ(Cache.GetActiveSessionID(), 1);
    EXPECT_EQ(Cache.GetMarkCount(1), 1);
    EXPECT_EQ(Read(1, a), 2);
    Cache.CancelSessionChanges(1);
    EXPECT_EQ(Cache.GetActiveSessionID(), -1);
    EXPECT_EQ(Cache.GetMarkCount(1), 0);
}

TEST_F(MarksFixture, ApplyingEndsTheMarks) {
    Cache.BeginMark(1);
    const int32_t a = Add(1, 1);
    Cache.BeginMark(1);
    Cache.ApplyChanges(1, dbstNone, 0);
    EXPECT_EQ(Cache.GetMarkCount(1), 0);
    // Nothing is left to roll back: the page stays.
    EXPECT_TRUE(Cache.RollbackMark(1));
    EXPECT_EQ(Read(1, a), 1);
}


// Many private pages taken in no order of number: a mark rolled back, a commit and a cancel each
// leave every page as it should be, for the writer and for another session.
TEST_F(MarksFixture, ManyPrivatePagesInAnyOrderCommitRollBackAndCancel) {
    constexpr int32_t Count = 600;
    std::vector<int32_t> pages = AddPublished(Count);
    std::mt19937 rng(5);
    std::shuffle(pages.begin(), pages.end(), rng);
    const auto firstHalf = pages.begin() + Count / 2;
    for (auto it = pages.begin(); it != firstHalf; ++it)
        Write(1, *it, 2);
    Cache.BeginMark(1);
    for (int32_t no : pages)
        Write(1, no, 3); // half already private, half shared until now
    ASSERT_TRUE(Cache.RollbackMark(1));
    for (int32_t i = 0; i < Count; ++i) {
        ASSERT_EQ(Read(1, pages[i]), i < Count / 2 ? 2 : 1) << i;
        ASSERT_EQ(Read(2, pages[i]), 1) << i;
    }
    EXPECT_EQ(Cache.GetUpdatedPages()->GetCount(), Count / 2);
    Cache.ApplyChanges(2, dbstNone, 0);
    for (int32_t i = 0; i < Count; ++i)
        ASSERT_EQ(Read(2, pages[i]), i < Count / 2 ? 2 : 1) << i;

    std::shuffle(pages.begin(), pages.end(), rng);
    for (int32_t no : pages)
        Write(1, no, 4);
    Cache.CancelChanges();
    Cache.ClearSharedCache();
    for (int32_t no : pages)
        ASSERT_NE(Read(2, no), 4) << no;
    EXPECT_EQ(Cache.GetUpdatedPages()->GetCount(), 0);
}

// Marks of many pages find their pages by number: a page changed again under the same mark
// keeps the image of its first change, an inner mark released into an outer one adds only the
// pages the outer one lacks, and the rollback puts every page back as it stood at the outer
// mark (a number taken under it goes back to the store).
TEST_F(MarksFixture, LargeMarksKeepEachPageOnceAcrossChangesAndReleases) {
    constexpr int32_t Count = 300;
    std::vector<int32_t> pages = AddPublished(Count);
    for (int32_t i = 0; i < Count; i += 3)
        Write(1, pages[size_t(i)], 2); // private before the marks
    Cache.BeginMark(1);
    for (int32_t i = 0; i < Count; i += 2)
        Write(1, pages[size_t(i)], 3);
    for (int32_t i = 0; i < Count; i += 2)
        Write(1, pages[size_t(i)], 4); // again: the mark keeps what it kept
    const int32_t fresh = Add(1, 5);
    Cache.BeginMark(1);
    for (int32_t i = Count - 1; i >= 0; --i)
        Write(1, pages[size_t(i)], 6);
    Write(1, fresh, 7);
    Cache.ReleaseMark(1);
    ASSERT_EQ(Cache.GetMarkCount(1), 1);
    for (int32_t i = 0; i < Count; ++i)
        ASSERT_EQ(Read(1, pages[size_t(i)]), 6) << i;
    ASSERT_TRUE(Cache.RollbackMark(1));
    for (int32_t i = 0; i < Count; ++i)
        ASSERT_EQ(Read(1, pages[size_t(i)]), i % 3 == 0 ? 2 : 1) << i;
    EXPECT_EQ(Cache.GetAddedPages()->Find(fresh), -1);
    Cache.ApplyChanges(2, dbstNone, 0);
    EXPECT_EQ(Store.GetPageCount(), Count);
    for (int32_t i = 0; i < Count; ++i)
        ASSERT_EQ(Read(2, pages[size_t(i)]), i % 3 == 0 ? 2 : 1) << i;
}

// A mark given an extent keeps the bytes the page uses (here the length its first two bytes
// name) and its undo puts back those alone: the bytes past them stay as the change left them.
// A length outside the page keeps the whole page. An inner mark hands its kept bytes to the
// outer one.
TEST_F(MarksFixture, AnExtentKeepsAndPutsBackTheUsedBytesAlone) {
    TQVLPageExtent extent;
    extent.UsedLength = [](const void*, const uint8_t* Buffer, int32_t) noexcept {
        return int32_t{Buffer[0]} | int32_t{Buffer[1]} << 8;
    };
    const auto fill = [&](int32_t PageNo, int32_t Used, uint8_t Byte) {
        TQVLPageHandle page =
            Cache.GetPage(1, PageNo, dbstIndex, 1, true, true, true, extent);
        uint8_t* b = page->GetPageBuffer();
        std::memset(b, Byte, static_cast<size_t>(page->GetPageSize()));
        b[0] = static_cast<uint8_t>(Used);
        b[1] = static_cast<uint8_t>(Used >> 8);
        page.Put();
    };
    const auto bytes = [&](int32_t PageNo) {
        TQVLPageHandle page = Cache.GetPage(1, PageNo, dbstIndex, 1, true, false, false);
        std::vector<uint8_t> image(page->GetPageBuffer(),
                                   page->GetPageBuffer() + page->GetPageSize());
        page.Put();
        return image;
    };
    const int32_t no = Add(1, 0);
    const int32_t size = static_cast<int32_t>(bytes(no).size());
    for (const bool nested : {false, true}) {
        for (const int32_t used : {100, size, size + 7, 0}) {
            SCOPED_TRACE(used);
            fill(no, used, 0x11); // private before the mark
            Cache.BeginMark(1);
            if (nested) Cache.BeginMark(1);
            fill(no, 3, 0x22);
            if (nested) Cache.ReleaseMark(1);
            ASSERT_TRUE(Cache.RollbackMark(1));
            const std::vector<uint8_t> image = bytes(no);
            const int32_t kept = used <= 0 || used > size ? size : used;
            EXPECT_EQ(image[0], static_cast<uint8_t>(used));
            EXPECT_EQ(image[1], static_cast<uint8_t>(used >> 8));
            for (int32_t i = 2; i < size; ++i)
                ASSERT_EQ(image[size_t(i)], i < kept ? 0x11 : 0x22) << i;
        }
    }
}

// The pages a commit publishes under numbers the shared list lacks enter it together; when the
// list refuses them they are dropped, and every session reads what was committed from the store.
TEST_F(MarksFixture, PublishedPagesTheSharedListRefusesAreReadFromTheStore) {
    const int32_t old = Add(1, 1);
    Cache.ApplyChanges(1, dbstNone, 0);
    ASSERT_EQ(Read(2, old), 1); // shared
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        std::vector<int32_t> fresh;
        for (int32_t i = 0; i < 40; ++i) fresh.push_back(Add(1, 5));
        Write(1, old, refuse ? 7 : 6);
        if (refuse)
            Cache.OnTestPoint = [](TQVLCacheTestPoint Point) {
                if (Point == ctpPublishedPagesEnter) throw std::bad_alloc();
            };
        Cache.ApplyChanges(refuse ? 3 : 2, dbstNone, 0);
        Cache.OnTestPoint = nullptr;
        EXPECT_EQ(Cache.GetUpdatedPages()->GetCount(), 0);
        for (const int32_t no : fresh) {
            EXPECT_EQ(Cache.GetSharedPages()->Contains(no), !refuse) << no;
            EXPECT_EQ(Read(2, no), 5) << no;
        }
        EXPECT_EQ(Read(2, old), refuse ? 7 : 6);
        for (int32_t i = 1; i < Cache.GetSharedPages()->GetCount(); ++i)
            ASSERT_LT(Cache.GetSharedPages()->GetKey(i - 1), Cache.GetSharedPages()->GetKey(i));
    }
}

} // namespace
} // namespace qvl
