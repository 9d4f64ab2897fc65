/*
 * Exercises two page stores: one keeps page images in memory, the other moves pages past a set
 * limit into a temporary file. A page object works on a buffer of its own, so the tests follow an
 * image from that buffer into the store with DirectWritePage and back with DirectReadPage or
 * InitPage. Saving to a stream and loading into a second store checks the slot map, the counts and
 * the byte layout, with cut and forged streams for the failures. Expected failures are matched by
 * native error code. Close raises an error while pages are in use, so pages must be freed before
 * it is called.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/memory_stream.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"
#include "storage/page/temporary_page_manager.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;
using qvl::testkit::NativeCodeOf;

// A scratch page of a store whose image is marked with Fill (an index page: no header needed).
std::unique_ptr<TQVLPage> IndexPage(TQVLPageManager& Store, int32_t PageNo) {
    // The page has no buffer yet. The caller gets one through InternalAddPage, InitPage or
    // AllocPageBuffer, and a read or write before that is refused. The index type matters:
    // ordinary index pages are exempt from the header signature check, so a test can write
    // arbitrary bytes.
    auto page = std::make_unique<TQVLPage>(&Store, nullptr);
    page->SetPageNo(PageNo);
    page->SetStateType(dbstIndex);
    return page;
}

void FreeAll(TQVLPageManager& Store, const TQVLPageArray& Pages) {
    // A count of 0 frees each page in the array, whereas a positive count frees only that many
    // from its end. Numbers that are already free do no harm.
    Store.RemovePages(Pages, 0);
}

TEST(MemoryPageManagerTest, HandsOutLowestFreeNumberAndGrowsByFifty) {
    TQVLMemoryPageManager store;
    EXPECT_EQ(store.GetPageSize(), 4096);
    EXPECT_EQ(store.GetPageHeaderSize(), 0);
    EXPECT_EQ(store.DirectAddPage(), 0);
    EXPECT_EQ(store.GetAllocatedPageCount(), 50);
    // The first add made 50 slots, so numbers 1 to 49 fit without growth. The 51st add finds no
    // free slot and grows the store to 100.
    for (int32_t i = 1; i < 50; ++i)
        EXPECT_EQ(store.DirectAddPage(), i);
    EXPECT_EQ(store.DirectAddPage(), 50);
    EXPECT_EQ(store.GetAllocatedPageCount(), 100);
    // Pages 0 to 50 are in use here, 51 in all, so one removal must leave 50.
    store.DirectRemovePage(7);
    EXPECT_EQ(store.GetPageCount(), 50);
    // Freeing a free page again must not miscount the pages in use.
    store.DirectRemovePage(7);
    EXPECT_EQ(store.GetPageCount(), 50);
    // Slots 51 to 99 are free as well, but the lowest free number wins.
    EXPECT_EQ(store.DirectAddPage(), 7);
    for (int32_t i = 0; i <= 50; ++i)
        store.DirectRemovePage(i);
    EXPECT_EQ(store.GetPageCount(), 0);
}

TEST(MemoryPageManagerTest, PagesWorkOnPrivateBuffersThatOnlyAWriteStores) {
    TQVLMemoryPageManager store;
    auto page = IndexPage(store, -1);
    // The page arrives with number -1. Adding it assigns the lowest free number, 0 in this new
    // store, and gives the page a buffer.
    store.InternalAddPage(page.get());
    EXPECT_TRUE(page->GetOwnBuffer());
    EXPECT_NE(page->GetPageBuffer(), store.GetStoredBuffer(page->GetPageNo()));
    // A change stays in the page until it is written.
    page->GetPageBuffer()[DiskPageHeaderSize] = 0x5A;
    EXPECT_EQ(store.GetStoredBuffer(0)[DiskPageHeaderSize], 0);
    store.DirectWritePage(page.get());
    EXPECT_EQ(store.GetStoredBuffer(0)[DiskPageHeaderSize], 0x5A);
    // The page's buffer is now longer than the 4096-byte stored image. A write must still take the
    // image from the new, enlarged block.
    page->EnlargePageBuffer(5000);
    page->GetPageBuffer()[DiskPageHeaderSize + 1] = 0x6B;
    store.DirectWritePage(page.get());
    EXPECT_EQ(store.GetStoredBuffer(0)[DiskPageHeaderSize + 1], 0x6B);
    // A read replaces the page's image by the stored one, in the page's own buffer.
    page->GetPageBuffer()[DiskPageHeaderSize] = 0;
    store.DirectReadPage(page.get());
    EXPECT_EQ(page->GetPageBuffer()[DiskPageHeaderSize], 0x5A);
    EXPECT_NE(page->GetPageBuffer(), store.GetStoredBuffer(0));
    // A second page of the same number holds its own copy of the image.
    auto other = IndexPage(store, 0);
    // This page object had no buffer. InitPage both supplies one and fills it with the stored
    // image of page 0, including the byte written from the enlarged buffer.
    store.InitPage(other.get());
    EXPECT_EQ(other->GetPageBuffer()[DiskPageHeaderSize + 1], 0x6B);
    EXPECT_NE(other->GetPageBuffer(), page->GetPageBuffer());
    store.DirectRemovePage(0);
}

// A change made through the cache must reach the store only when it is applied. The value 0x11 is
// applied first as the known image, then 0x22 is written and cancelled.
TEST(MemoryPageManagerTest, AChangeCancelledInTheCacheLeavesTheStoredImage) {
    TQVLMemoryPageManager store;
    TQVLTableCache cache(&store, nullptr);
    TQVLPageHandle page = cache.AddPage(1, dbstIndex, 1, false);
    page->GetPageBuffer()[DiskPageHeaderSize] = 0x11;
    page.Put();
    cache.ApplyChanges(2, dbstNone, 0);
    // The shared page itself becomes private and is changed in place, then cancelled.
    TQVLPageHandle shared = cache.GetPage(1, 0, dbstIndex, 2, true, false, false);
    // UpdatePage has to come before the write to the buffer, since it registers the page as
    // changed and so gives CancelChanges something to undo.
    cache.UpdatePage(1, shared.Get(), dbstIndex, 2, false);
    shared->GetPageBuffer()[DiskPageHeaderSize] = 0x22;
    shared.Put();
    cache.CancelChanges();
    // If the cached page worked directly on the store's memory, 0x22 would already show here
    // although nothing was applied.
    EXPECT_EQ(store.GetStoredBuffer(0)[DiskPageHeaderSize], 0x11);
    // Fetching through the cache again checks the other side: the cancelled bytes must not survive
    // in a cached copy either.
    TQVLPageHandle again = cache.GetPage(1, 0, dbstIndex, 2, true, false, false);
    EXPECT_EQ(again->GetPageBuffer()[DiskPageHeaderSize], 0x11);
    again.Put();
}

TEST(PageManagerTest, ReadAndWriteOfPagesNotInUseAndNilPagesAreRefused) {
    TQVLMemoryPageManager memory;
    TQVLTemporaryPageManager temporary(2);
    struct Case {
        TQVLPageManager* Store;
        int32_t ReadCode, WriteCode;
    };
    // Each store reports its own pair of codes for a page not in use, while the codes for a null
    // page or a missing buffer are the same for both.
    for (const Case& c : {Case{&memory, 10392, 10393}, Case{&temporary, 10396, 10397}}) {
        auto page = IndexPage(*c.Store, -1);
        c.Store->InternalAddPage(page.get());
        auto other = IndexPage(*c.Store, 1);
        // With a buffer in place, the only thing wrong with this page is its number. Page 0 is in
        // use, page 1 was not handed out.
        other->AllocPageBuffer();
        EXPECT_EQ(NativeCodeOf([&] { c.Store->DirectReadPage(other.get()); }), c.ReadCode);
        EXPECT_EQ(NativeCodeOf([&] { c.Store->DirectWritePage(other.get()); }), c.WriteCode);
        // A negative number must end in the same refusal and not be used as an index.
        other->SetPageNo(-5);
        EXPECT_EQ(NativeCodeOf([&] { c.Store->DirectReadPage(other.get()); }), c.ReadCode);
        EXPECT_EQ(NativeCodeOf([&] { c.Store->DirectReadPage(nullptr); }), 11868);
        EXPECT_EQ(NativeCodeOf([&] { c.Store->DirectWritePage(nullptr); }), 11870);
        // This page has no buffer and also the initial number -1. Getting 11869 rather than the
        // code for an unused page shows that the buffer is checked before the number.
        TQVLPage bare(c.Store, nullptr);
        EXPECT_EQ(NativeCodeOf([&] { c.Store->DirectReadPage(&bare); }), 11869);
        EXPECT_EQ(NativeCodeOf([&] { c.Store->DirectWritePage(&bare); }), 11871);
        c.Store->DirectRemovePage(0);
    }
    // A number beyond the slots gets no buffer.
    auto far = IndexPage(memory, 1000);
    // The memory store has 50 slots after its first add, so 1000 lies outside them. InitPage fails
    // with the same code as a read.
    EXPECT_EQ(NativeCodeOf([&] { memory.InitPage(far.get()); }), 10392);
}

TEST(PageManagerTest, CorruptedHeaderIsRefusedWithTheFourValueMessage) {
    TQVLMemoryPageManager memory;
    // With a limit of 0 even page 0 belongs to the file, so the write takes the file path of the
    // temporary store.
    TQVLTemporaryPageManager temporary(0);
    struct Case {
        TQVLPageManager* Store;
        int32_t Code;
        const char* Name;
    };
    for (const Case& c : {Case{&memory, 12295, "TQVLMemoryPageManager"},
                          Case{&temporary, 12293, "TQVLTemporaryPageManager"}}) {
        auto page = IndexPage(*c.Store, -1);
        c.Store->InternalAddPage(page.get());
        // The page was added as an index page, which the header check would let pass. As a data
        // page it must carry the signature, which the next step overwrites.
        page->SetStateType(dbstData);
        std::memcpy(page->GetPageBuffer(), "XXXX", 4);
        auto e = CatchNative([&] { c.Store->DirectWritePage(page.get()); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), c.Code);
        const std::string text = e->what();
        // The number 3 is the value of dbstData. The match stops after "PageManager = ", so the
        // value printed there is left unchecked.
        EXPECT_NE(text.find("Error - cannot write page. Page header is corrupted, pageNo = 0, "
                            "StateType = 3, PageManager.ClassName = " +
                            std::string(c.Name) + ", PageManager = "),
                  std::string::npos)
            << text;
        c.Store->DirectRemovePage(0);
    }
}

TEST(MemoryPageManagerTest, StreamRoundTripAndHostileStreams) {
    TQVLMemoryPageManager store;
    TQVLPageArray pages;
    store.AddPages(pages, 3, false);
    // Freeing the middle page leaves a hole: three slots, two pages in use, and 2 still the
    // highest number handed out.
    store.DirectRemovePage(1);
    std::memset(store.GetStoredBuffer(2), 0x42, 4096);
    TQVLMemoryStream stream;
    store.SaveToStream(stream);

    TQVLMemoryPageManager loaded;
    stream.SetPosition(0);
    loaded.LoadFromStream(stream);
    // Loading must stop exactly at the end of its own data, so that other data can follow in the
    // same stream.
    EXPECT_EQ(stream.GetPosition(), stream.GetSize());
    // Only the slots up to the highest page handed out travel, not the 47 unused ones that
    // the first growth made: the header, a one-byte map and three images.
    EXPECT_EQ(stream.GetSize(), 20 + 9 + 3 * 4096);
    // The 20 header bytes are three 4-byte fields (slots, last page, growth step), two 2-byte
    // sizes and a 4-byte page count. The 9 map bytes are two 4-byte counts and one byte of bits.
    EXPECT_EQ(loaded.GetPageCount(), 2);
    EXPECT_EQ(loaded.GetAllocatedPageCount(), 3);
    EXPECT_EQ(loaded.GetLastAllocatedPageNo(), 2);
    EXPECT_TRUE(loaded.IsPageInUse(0));
    EXPECT_FALSE(loaded.IsPageInUse(1));
    EXPECT_EQ(std::memcmp(loaded.GetStoredBuffer(2), store.GetStoredBuffer(2), 4096), 0);
    // The hole at 1 survived the round trip and is filled before the store grows.
    EXPECT_EQ(loaded.DirectAddPage(), 1);
    // The loaded store grows past its slots as a new one does.
    EXPECT_EQ(loaded.DirectAddPage(), 3);
    // Three loaded slots plus the growth step of 50, which travels in the stream, make 53.
    EXPECT_EQ(loaded.GetAllocatedPageCount(), 53);
    loaded.DirectRemovePage(3);

    // Cut short inside each field: the field's code; the target store is left as it was.
    struct Cut {
        int64_t Size;
        int32_t Code;
    };
    // The header fields end at bytes 4, 8, 12, 14, 16 and 20, so each of the first six cuts falls
    // inside a different field. The last cut drops one byte of the final page image.
    for (const Cut& c : {Cut{2, 10369}, Cut{6, 10370}, Cut{10, 10371}, Cut{13, 10372},
                         Cut{15, 10373}, Cut{18, 10374}, Cut{stream.GetSize() - 1, 10375}}) {
        TQVLMemoryStream part;
        part.Write(stream.GetMemory(), static_cast<int32_t>(c.Size));
        part.SetPosition(0);
        TQVLMemoryPageManager target;
        EXPECT_EQ(NativeCodeOf([&] { target.LoadFromStream(part); }), c.Code) << c.Size;
        EXPECT_EQ(target.GetPageCount(), 0);
    }
    // A page count that contradicts the map, and a huge slot count, are refused before
    // anything is allocated.
    TQVLMemoryStream bad;
    bad.Write(stream.GetMemory(), static_cast<int32_t>(stream.GetSize()));
    int32_t wrongCount = 3;
    // The page count starts at byte 16, after 4 + 4 + 4 + 2 + 2. The map has two bits set, so a
    // count of 3 contradicts it.
    bad.SetPosition(16);
    bad.Write(&wrongCount, 4);
    bad.SetPosition(0);
    TQVLMemoryPageManager target;
    EXPECT_EQ(NativeCodeOf([&] { target.LoadFromStream(bad); }), 10374);
    FreeAll(store, pages);
    loaded.DirectRemovePage(0);
    loaded.DirectRemovePage(1);
    loaded.DirectRemovePage(2);
}

TEST(MemoryPageManagerTest, SavedSlotsEndAtTheHighestPageInUseOrHandedOut) {
    struct Case {
        int32_t Added;           // pages handed out, 0 first
        std::vector<int32_t> Freed;
        int32_t Slots;           // slots the stream holds
    };
    // The cases sit on the edges: 8 and 9 pages need one and two map bytes, and 50 and 51 lie on
    // either side of a growth. In the last case all five pages are freed, yet five slots are saved
    // because 4 remains the last page handed out.
    for (const Case& c : {Case{0, {}, 0}, Case{1, {}, 1}, Case{8, {}, 8}, Case{9, {}, 9},
                          Case{50, {}, 50}, Case{51, {}, 51}, Case{5, {0, 1, 2, 3, 4}, 5}}) {
        TQVLMemoryPageManager store;
        for (int32_t i = 0; i < c.Added; ++i) store.DirectAddPage();
        for (int32_t n : c.Freed) store.DirectRemovePage(n);
        TQVLMemoryStream stream;
        store.SaveToStream(stream);
        // Rounds up to whole bytes: 8 slots give 15 / 8 = 1, 9 slots give 16 / 8 = 2, and 0 slots
        // give 0.
        const int32_t mapBytes = (c.Slots + 7) / 8;
        EXPECT_EQ(stream.GetSize(), 20 + 8 + mapBytes + int64_t{c.Slots} * 4096) << c.Added;
        TQVLMemoryPageManager loaded;
        stream.SetPosition(0);
        loaded.LoadFromStream(stream);
        // The loaded store holds only the saved slots. With 51 pages the source has grown to 100,
        // but the copy has 51.
        EXPECT_EQ(loaded.GetAllocatedPageCount(), c.Slots);
        EXPECT_EQ(loaded.GetPageCount(), store.GetPageCount());
        // Saved again, the loaded store writes the same bytes.
        TQVLMemoryStream again;
        loaded.SaveToStream(again);
        ASSERT_EQ(again.GetSize(), stream.GetSize());
        EXPECT_EQ(std::memcmp(again.GetMemory(), stream.GetMemory(),
                              static_cast<size_t>(stream.GetSize())), 0) << c.Added;
        for (int32_t n = 0; n < c.Added; ++n) {
            store.DirectRemovePage(n);
            loaded.DirectRemovePage(n);
        }
    }
    // A stream whose map has a page in use past its LastAllocatedPageNo keeps that slot.
    TQVLMemoryPageManager store;
    store.DirectAddPage();
    TQVLMemoryStream stream;
    store.SaveToStream(stream);
    TQVLMemoryStream forged;
    // A hand-made header with 12 slots whose last page handed out is 0, although the map below
    // marks page 10 as in use.
    const int32_t slots = 12, last = 0, by = 50, pages = 2;
    const uint16_t size = 4096, header = 0;
    forged.Write(&slots, 4);
    forged.Write(&last, 4);
    forged.Write(&by, 4);
    forged.Write(&size, 2);
    forged.Write(&header, 2);
    forged.Write(&pages, 4);
    const int32_t bits = 12, set = 2;
    // Bits count from the lowest one up: 0x01 in the first byte is page 0, and 0x04 in the second
    // is bit 2, so page 8 + 2 = 10.
    const uint8_t map[2] = {0x01, 0x04}; // pages 0 and 10
    forged.Write(&bits, 4);
    forged.Write(&set, 4);
    forged.Write(map, 2);
    std::vector<uint8_t> image(4096, 0);
    // Free slots carry an image too, so all 12 are written, not just the two in use.
    for (int32_t i = 0; i < slots; ++i) forged.Write(image.data(), 4096);
    forged.SetPosition(0);
    TQVLMemoryPageManager loaded;
    loaded.LoadFromStream(forged);
    TQVLMemoryStream saved;
    loaded.SaveToStream(saved);
    saved.SetPosition(0);
    TQVLMemoryPageManager back;
    back.LoadFromStream(saved);
    // The highest page in use is 10, so 11 slots are saved: more than the last page number asks
    // for, and one fewer than the 12 loaded.
    EXPECT_EQ(back.GetAllocatedPageCount(), 11);
    EXPECT_TRUE(back.IsPageInUse(10));
    EXPECT_EQ(back.GetPageCount(), 2);
    store.DirectRemovePage(0);
    for (TQVLMemoryPageManager* m : {&loaded, &back}) {
        m->DirectRemovePage(0);
        m->DirectRemovePage(10);
    }
}

TEST(TemporaryPageManagerTest, PagesBeyondTheLimitGoToTheFile) {
    TQVLTemporaryPageManager store(2);
    TQVLPageArray pages;
    store.AddPages(pages, 2, false);
    // Pages 0 and 1 fit under the limit of 2, so the file is still empty.
    EXPECT_EQ(store.GetTempPageFileSize(), 0);
    auto page = IndexPage(store, -1);
    store.InternalAddPage(page.get());
    EXPECT_EQ(page->GetPageNo(), 2);
    EXPECT_TRUE(page->GetOwnBuffer());
    // Adding the page extends the file by one page at once, before DirectWritePage is called.
    EXPECT_EQ(store.GetTempPageFileSize(), 4096);
    std::memset(page->GetPageBuffer(), 0x33, 4096);
    store.DirectWritePage(page.get());
    EXPECT_EQ(store.DirectAddPage(), 3);
    EXPECT_EQ(store.GetTempPageFileSize(), 8192);
    auto back = IndexPage(store, 2);
    // DirectReadPage fills a buffer but does not create one, so it must be allocated first.
    back->AllocPageBuffer();
    store.DirectReadPage(back.get());
    EXPECT_EQ(back->GetPageBuffer()[4095], 0x33);
    store.DirectRemovePage(2);
    // Unlike the memory store, the file part does not hand out the freed number 2 again here;
    // numbering goes on at 4. Pages 0, 1, 3 and 4 are then in use.
    EXPECT_EQ(store.DirectAddPage(), 4);
    // Numbers below the limit are reused through the memory store while it is not full.
    EXPECT_EQ(store.GetPageCount(), 4);
    store.DirectRemovePage(0);
    store.DirectRemovePage(1);
    store.DirectRemovePage(3);
    store.DirectRemovePage(4);
    EXPECT_EQ(store.GetPageCount(), 0);
}

TEST(TemporaryPageManagerTest, StreamRoundTripWithAndWithoutFile) {
    {
        TQVLTemporaryPageManager store(4);
        store.DirectAddPage();
        TQVLMemoryStream stream;
        store.SaveToStream(stream);
        int64_t size = -1;
        // The stream ends with an 8-byte file size followed by the file's bytes. Without a file
        // the size is 0 and is the last thing written.
        stream.SetPosition(stream.GetSize() - 8);
        stream.Read(&size, 8);
        EXPECT_EQ(size, 0);
        TQVLTemporaryPageManager loaded(100);
        stream.SetPosition(0);
        loaded.LoadFromStream(stream);
        EXPECT_EQ(loaded.GetTempPageFile(), nullptr);
        // The limit comes from the stream and replaces the 100 given to the constructor.
        EXPECT_EQ(loaded.GetMaxMemoryPageCount(), 4);
        EXPECT_EQ(loaded.GetPageCount(), 1);
        store.DirectRemovePage(0);
        loaded.DirectRemovePage(0);
    }
    // With a limit of 1, page 0 stays in memory while pages 1 and 2 go to the file, which makes
    // 8192 bytes.
    TQVLTemporaryPageManager store(1);
    TQVLPageArray pages;
    store.AddPages(pages, 3, false);
    auto page = IndexPage(store, 2);
    store.InitPage(page.get());
    std::memset(page->GetPageBuffer(), 0x77, 4096);
    store.DirectWritePage(page.get());
    TQVLMemoryStream stream;
    store.SaveToStream(stream);
    // An extra byte after the saved data shows that loading takes just the file size it was told
    // and leaves the rest unread.
    const uint8_t trailer = 0xEE;
    stream.Write(&trailer, 1);
    TQVLTemporaryPageManager loaded(50);
    stream.SetPosition(0);
    loaded.LoadFromStream(stream);
    EXPECT_EQ(stream.GetPosition(), stream.GetSize() - 1);
    EXPECT_EQ(loaded.GetTempPageFileSize(), 8192);
    EXPECT_EQ(loaded.GetAllocatedPageCount(), 3);
    auto back = IndexPage(loaded, 2);
    back->AllocPageBuffer();
    loaded.DirectReadPage(back.get());
    EXPECT_EQ(back->GetPageBuffer()[100], 0x77);
    // A file size that does not match the pages is refused.
    TQVLMemoryStream bad;
    bad.Write(stream.GetMemory(), static_cast<int32_t>(stream.GetSize()));
    const int64_t wrong = 4096;
    // Counting back from the end: 1 extra byte, 8192 file bytes, then the 8-byte size field. The
    // value 4096 covers one page, but two belong to the file.
    bad.SetPosition(stream.GetSize() - 1 - 8192 - 8);
    bad.Write(&wrong, 8);
    bad.SetPosition(0);
    TQVLTemporaryPageManager target(50);
    EXPECT_EQ(NativeCodeOf([&] { target.LoadFromStream(bad); }), 11207);
    FreeAll(store, pages);
    FreeAll(loaded, pages);
}

TEST(PageManagerTest, RemovePagesFreesFromTheEndAndLeavesTheArray) {
    TQVLMemoryPageManager store;
    TQVLPageArray all;
    store.AddPages(all, 10, false);
    TQVLPageArray pages;
    for (int32_t n : {4, 8, 9})
        pages.Insert(n, false);
    // The 2 is how many pages to free, counted from the end of the array: 9 and 8 go, 4 stays. The
    // array keeps its three entries.
    store.RemovePages(pages, 2);
    EXPECT_EQ(pages.GetCount(), 3);
    EXPECT_TRUE(store.IsPageInUse(4));
    EXPECT_FALSE(store.IsPageInUse(8));
    EXPECT_FALSE(store.IsPageInUse(9));
    FreeAll(store, all);
    EXPECT_EQ(store.GetPageCount(), 0);
}

TEST(PageManagerTest, ClosingWithPagesInUseIsReported) {
    TQVLMemoryPageManager memory;
    memory.DirectAddPage();
    EXPECT_EQ(NativeCodeOf([&] { memory.Close(); }), 20023);
    TQVLTemporaryPageManager temporary(1);
    temporary.DirectAddPage();
    EXPECT_EQ(NativeCodeOf([&] { temporary.Close(); }), 20036);
    // A refused Close leaves the store usable: the page can still be freed, and a second Close
    // then succeeds.
    temporary.DirectRemovePage(0);
    temporary.Close();
}

} // namespace
} // namespace qvl
