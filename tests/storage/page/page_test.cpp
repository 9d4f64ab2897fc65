/*
 * Checks the page object on its own: its geometry, the byte layout of its disk header, and above
 * all who owns its buffer. A stub store supplies page size, header size and system page numbers
 * but stores nothing, so what a buffer holds comes from the page or the test. A page either owns
 * its block, which it frees and may wipe, or borrows one that it must leave alone; enlarging turns
 * a borrowed buffer into an owned copy. Leaks are found by comparing the memory manager's total
 * before and after a scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/scoped_tunable.h"
#include "storage/page/page.h"
#include "storage/page/page_manager.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;
using qvl::testkit::NativeCodeOf;

// A store with a chosen geometry and chosen system pages.
class TTestPageManager : public TQVLPageManager {
public:
    // The sizes go unchecked here, so a test can build an unusable geometry and see the page
    // constructor refuse it.
    TTestPageManager(uint16_t PageSize, uint16_t HeaderSize, std::set<int32_t> SystemPages = {})
        : TQVLPageManager(PageSize, HeaderSize), FSystemPages(std::move(SystemPages)) {}
    bool IsSystemPageNo(int32_t PageNo) const override { return FSystemPages.count(PageNo) > 0; }
    // These do nothing because the tests call the page's own buffer methods and need no stored
    // image.
    void InternalAddPage(TQVLPage*) override {}
    void InternalRemovePage(int32_t) override {}
    void InternalReadPage(TQVLPage*) override {}
    void InternalWritePage(TQVLPage*) override {}

private:
    std::set<int32_t> FSystemPages;
};

// Only differences of this total mean anything, since other blocks may be allocated already. Tests
// take it before a scope and compare after the page is gone.
int64_t Allocated() {
    return SharedMemoryManager().TotalMemAllocated();
}

using CryptoScope = testkit::ScopedTunable<std::atomic<bool>>;

TEST(PageTest, CreateTakesTheGeometryOfItsStoreAndRefusesUnusableStores) {
    TTestPageManager disk(4096, 21);
    int cache = 0; // any address stands for the cache
    // The address is only stored and compared. It points to an int, so following it as a cache
    // would be invalid.
    TQVLPage p(&disk, reinterpret_cast<TQVLCache*>(&cache));
    EXPECT_EQ(p.GetPageManager(), &disk);
    EXPECT_EQ(p.GetCache(), reinterpret_cast<TQVLCache*>(&cache));
    EXPECT_EQ(p.GetParent(), nullptr);
    EXPECT_EQ(p.GetPageNo(), -1);
    EXPECT_EQ(p.GetPageBuffer(), nullptr);
    EXPECT_EQ(p.GetPageData(), nullptr);
    EXPECT_TRUE(p.GetOwnBuffer());
    EXPECT_FALSE(p.GetUpdated());
    EXPECT_FALSE(p.GetDeleted());
    EXPECT_EQ(p.GetUseCount(), 0);
    EXPECT_EQ(p.GetState(), 0u);
    EXPECT_EQ(p.GetStateType(), dbstData);
    EXPECT_EQ(p.GetTableID(), -1);
    EXPECT_EQ(p.GetPageSize(), 4096);
    EXPECT_EQ(p.GetPageHeaderSize(), 21);
    // The data part is what the store's header leaves: 4096 - 21 = 4075.
    EXPECT_EQ(p.GetPageDataSize(), 4075);

    EXPECT_EQ(NativeCodeOf([] { TQVLPage q(nullptr, nullptr); }), 11867);
    // A page must hold the disk header that every new buffer gets, and the store's header.
    const struct { uint16_t size, header; } bad[] = {{0, 0}, {20, 0}, {100, 101}, {21, 22}};
    // The first two sizes cannot hold the 21-byte disk header. The last two are large enough for
    // it but smaller than the header their store declares.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.size);
        TTestPageManager m(b.size, b.header);
        auto e = CatchNative([&] { TQVLPage q(&m, nullptr); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 11867);
        EXPECT_NE(e->Message().find("Invalid page size"), std::string::npos);
    }
    // The smallest geometry accepted: the header fills all 21 bytes, leaving no data, and the
    // signature still fits.
    TTestPageManager smallest(21, 21);
    TQVLPage q(&smallest, nullptr);
    q.AllocPageBuffer();
    EXPECT_EQ(q.GetPageDataSize(), 0);
    EXPECT_FALSE(q.IsHeaderCorrupted());
}

TEST(PageTest, NewBufferHoldsAFreshHeaderInItsStoredLayout) {
    TTestPageManager disk(512, 21);
    const int64_t before = Allocated();
    {
        // The inner scope ends the page's life before the last check, so that check covers the
        // destructor too.
        TQVLPage p(&disk, nullptr);
        p.AllocPageBuffer();
        EXPECT_EQ(Allocated(), before + 512);
        // After the four signature bytes come NextPageNo and ObjectID, both -1 and so all 0xFF.
        // CRC32, PageType, CRCType, CipherType and Reserved are zero.
        const uint8_t expected[21] = {'Q',  'V',  'S',  'P',  0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(std::memcmp(p.GetPageBuffer(), expected, 21), 0);
        const std::vector<uint8_t> rest(p.GetPageBuffer() + 21, p.GetPageBuffer() + 512);
        EXPECT_EQ(rest, std::vector<uint8_t>(491, 0));
        EXPECT_EQ(p.GetPageData(), p.GetPageBuffer() + 21);

        // The header's fields sit little-endian at their offsets.
        TQVLDiskPageHeader h = p.GetPageHeader();
        h.NextPageNo = 0x01020304;
        // In two's complement -2 is 0xFFFFFFFE, stored lowest byte first as FE FF FF FF at offset
        // 8.
        h.ObjectID = -2;
        h.CRC32 = 0xA1B2C3D4;
        // This constant is 15 and takes two bytes at offset 16, stored as 15, 0. The three
        // single-byte fields follow at 18, 19 and 20.
        h.PageType = QVLPageTypeIDTableMostUpdated;
        h.CRCType = 7;
        h.CipherType = 8;
        h.Reserved = 9;
        p.SetPageHeader(h);
        const uint8_t stored[21] = {'Q',  'V',  'S',  'P',  0x04, 0x03, 0x02,
                                    0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xD4, 0xC3,
                                    0xB2, 0xA1, 15,   0,    7,    8,    9};
        EXPECT_EQ(std::memcmp(p.GetPageBuffer(), stored, 21), 0);
        const TQVLDiskPageHeader back = LoadDiskPageHeader(p.GetPageBuffer());
        EXPECT_EQ(back.NextPageNo, h.NextPageNo);
        EXPECT_EQ(back.ObjectID, -2);
        EXPECT_EQ(back.CRC32, h.CRC32);
        EXPECT_EQ(back.PageType, 15);

        // A fresh header leaves Reserved as the buffer holds it.
        p.InitPageHeader();
        // Byte 20 is Reserved. It keeps the 9 stored above, while NextPageNo goes back to -1, so
        // InitPageHeader is no substitute for clearing the buffer.
        EXPECT_EQ(p.GetPageBuffer()[20], 9);
        EXPECT_EQ(LoadDiskPageHeader(p.GetPageBuffer()).NextPageNo, -1);

        // A second buffer replaces the first without leaking it.
        p.AllocPageBuffer();
        EXPECT_EQ(Allocated(), before + 512);
        // A newly allocated block starts zeroed, so the old 9 is gone, in contrast to
        // InitPageHeader on an existing buffer.
        EXPECT_EQ(p.GetPageBuffer()[20], 0);

        p.ClearPageBuffer();
        EXPECT_EQ(std::vector<uint8_t>(p.GetPageBuffer(), p.GetPageBuffer() + 512),
                  std::vector<uint8_t>(512, 0));
        p.FreeAndNilPageBuffer();
        EXPECT_EQ(p.GetPageBuffer(), nullptr);
        EXPECT_EQ(Allocated(), before);
    }
    EXPECT_EQ(Allocated(), before);
}

TEST(PageTest, HeaderAccessWithoutABufferFailsOrDoesNothing) {
    TTestPageManager disk(512, 21);
    TQVLPage p(&disk, nullptr);
    EXPECT_EQ(NativeCodeOf([&] { p.InitPageHeader(); }), 20038);
    EXPECT_EQ(NativeCodeOf([&] { (void)p.GetPageHeader(); }), 20038);
    EXPECT_EQ(NativeCodeOf([&] { p.SetPageHeader(TQVLDiskPageHeader{}); }), 20038);
    // Clearing and freeing accept a page without a buffer, so cleanup code can call them at any
    // time. The header accessors above raise an error instead.
    p.ClearPageBuffer();
    p.FreeAndNilPageBuffer();
    EXPECT_EQ(p.GetPageBuffer(), nullptr);
}

TEST(PageTest, HeaderCheckSparesOnlyIndexPagesOutsideTheSystemPages) {
    // Pages 0 and 6 are the system pages, and 3 stands for an ordinary one. The store's header
    // size is 0, but AllocPageBuffer still writes the disk header with its signature.
    TTestPageManager store(512, 0, {0, 6});
    const struct {
        const char* name;
        bool buffer;
        TQVLDBStateType type;
        int32_t pageNo;
        bool signature;
        bool corrupted;
    } cases[] = {
        {"no buffer", false, dbstData, 3, false, true},
        {"index page without buffer", false, dbstIndex, 3, false, true},
        {"data page with signature", true, dbstData, 3, true, false},
        {"data page without signature", true, dbstData, 3, false, true},
        {"index page without signature", true, dbstIndex, 3, false, false},
        {"system index page without signature", true, dbstIndex, 6, false, true},
        {"system index page with signature", true, dbstIndex, 0, true, false},
        {"row page without signature", true, dbstRow, 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQVLPage p(&store, nullptr);
        p.SetPageNo(c.pageNo);
        p.SetStateType(c.type);
        if (c.buffer) {
            p.AllocPageBuffer();
            // Only the last signature character is spoiled, so a check that compared fewer than
            // four bytes would miss it.
            if (!c.signature) p.GetPageBuffer()[3] = 'X';
        }
        EXPECT_EQ(p.IsHeaderCorrupted(), c.corrupted);
    }
}

TEST(PageTest, EnlargingAnOwnedBufferKeepsItsContents) {
    // Both settings run because freeing takes another path while encryption is in use: the block
    // is wiped first, and the wipe must match its enlarged length.
    for (bool crypto : {false, true}) {
        SCOPED_TRACE(crypto);
        CryptoScope scope(CryptoInUse, crypto);
        TTestPageManager disk(256, 21);
        const int64_t before = Allocated();
        {
            TQVLPage p(&disk, nullptr);
            p.AllocPageBuffer();
            std::memset(p.GetPageData(), 0xAB, 256 - 21);
            p.EnlargePageBuffer(300);
            EXPECT_TRUE(p.GetOwnBuffer());
            // The logical page size stays 256. Only the block grows, and its real length is known
            // to the memory manager, not to GetPageSize.
            EXPECT_EQ(p.GetPageSize(), 256);
            EXPECT_EQ(SharedMemoryManager().GetMemoryBufferSize(p.GetPageBuffer()), 300);
            EXPECT_FALSE(p.IsHeaderCorrupted());
            EXPECT_EQ(std::vector<uint8_t>(p.GetPageData(), p.GetPageBuffer() + 256),
                      std::vector<uint8_t>(235, 0xAB));
            // The added 300 - 256 = 44 bytes must be zero and not leftovers from the heap.
            EXPECT_EQ(std::vector<uint8_t>(p.GetPageBuffer() + 256, p.GetPageBuffer() + 300),
                      std::vector<uint8_t>(44, 0));
            // Writing into the grown part and freeing the page (the whole block is wiped while
            // encryption is in use) must stay within the block.
            std::memset(p.GetPageBuffer() + 256, 0xCD, 44);
            p.EnlargePageBuffer(256); // back to the page size is allowed
            EXPECT_EQ(p.GetPageBuffer()[255], 0xAB);
            // Growing again from 256 to 400 gives 144 extra bytes. They are filled so that the
            // destructor meets a block written to its very end.
            p.EnlargePageBuffer(400);
            std::memset(p.GetPageBuffer() + 256, 0xEF, 144);
        }
        EXPECT_EQ(Allocated(), before);
    }
}

TEST(PageTest, EnlargingALentBufferCopiesItAndLeavesTheLenderAlone) {
    TTestPageManager memory(128, 0);
    std::vector<uint8_t> lent(128);
    // Values 0 to 127 make each byte distinct, so a shifted or partial copy would show.
    for (size_t i = 0; i < lent.size(); ++i)
        lent[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> original = lent;
    const int64_t before = Allocated();
    {
        TQVLPage p(&memory, nullptr);
        // Ownership is given up before the buffer is attached, so at no point does the page count
        // the lender's memory as its own to free.
        p.SetOwnBuffer(false);
        p.SetPageBuffer(lent.data());
        p.SetStateType(dbstIndex);
        EXPECT_EQ(p.GetPageData(), lent.data());
        // One byte less than the page size is refused, and the page keeps the lent buffer it had.
        EXPECT_EQ(NativeCodeOf([&] { p.EnlargePageBuffer(127); }), 20039);
        EXPECT_EQ(p.GetPageBuffer(), lent.data());
        p.EnlargePageBuffer(150);
        // Enlarging is the step that changes ownership: the page now has a block of its own, 150
        // bytes long, and its last 22 bytes are zero.
        EXPECT_TRUE(p.GetOwnBuffer());
        EXPECT_NE(p.GetPageBuffer(), lent.data());
        EXPECT_EQ(std::vector<uint8_t>(p.GetPageBuffer(), p.GetPageBuffer() + 128), original);
        EXPECT_EQ(std::vector<uint8_t>(p.GetPageBuffer() + 128, p.GetPageBuffer() + 150),
                  std::vector<uint8_t>(22, 0));
        // A write to the copy. The comparison of lent with original after the scope shows that it
        // did not reach the lender.
        p.GetPageBuffer()[0] = 0xFF;
        EXPECT_EQ(Allocated(), before + 150);
    }
    EXPECT_EQ(lent, original);
    EXPECT_EQ(Allocated(), before);

    TQVLPage empty(&memory, nullptr);
    // A page without a buffer has nothing to copy, so even a valid size fails, with the same code
    // as header access without a buffer.
    EXPECT_EQ(NativeCodeOf([&] { empty.EnlargePageBuffer(200); }), 20038);
}

TEST(PageTest, ALentBufferIsNeverFreedOrWipedByThePage) {
    // The lender (a memory page store) keeps its buffer: letting go of it must neither free it
    // nor zero its bytes, even while encryption is in use.
    CryptoScope scope(CryptoInUse, true);
    TTestPageManager memory(64, 0);
    std::vector<uint8_t> lent(64, 0x5A);
    {
        TQVLPage p(&memory, nullptr);
        p.SetOwnBuffer(false);
        p.SetPageBuffer(lent.data());
        p.FreeAndNilPageBuffer();
        EXPECT_EQ(p.GetPageBuffer(), nullptr);
        EXPECT_EQ(lent, std::vector<uint8_t>(64, 0x5A));

        // A new buffer replaces a lent one without touching it; the page does not claim it.
        p.SetPageBuffer(lent.data());
        p.AllocPageBuffer();
        EXPECT_NE(p.GetPageBuffer(), lent.data());
        // AllocPageBuffer leaves the ownership flag as it was. Without SetOwnBuffer(true) the page
        // would treat its new block as lent and let go of it without freeing it.
        EXPECT_FALSE(p.GetOwnBuffer());
        EXPECT_EQ(lent, std::vector<uint8_t>(64, 0x5A));
        p.SetOwnBuffer(true); // the new buffer is the page's to free

        TQVLPage q(&memory, nullptr);
        q.SetOwnBuffer(false);
        // Here the destructor does the letting go, where the first part of the test used
        // FreeAndNilPageBuffer.
        q.SetPageBuffer(lent.data());
    } // q goes without freeing the lent buffer
    EXPECT_EQ(lent, std::vector<uint8_t>(64, 0x5A));
}

TEST(PageControllerTest, ReadsAndWritesThroughItsPage) {
    // A controller needs a page, and a null one gives the same code as a page built without a
    // store.
    EXPECT_EQ(NativeCodeOf([] { TQVLPageController c(nullptr); }), 11867);
    TTestPageManager disk(64, 21);
    TQVLPage p(&disk, nullptr);
    p.AllocPageBuffer();
    TQVLPageController c(&p);
    EXPECT_EQ(c.GetPage(), &p);
    EXPECT_EQ(c.GetPageManager(), &disk);
    EXPECT_EQ(c.GetPageSize(), 64);
    // Values set through the controller are read back from the page itself, since the controller
    // must not keep copies that could drift apart.
    c.SetPageNo(12);
    c.SetUseCount(3);
    EXPECT_EQ(p.GetPageNo(), 12);
    EXPECT_EQ(p.GetUseCount(), 3);
    c.EnlargePageBuffer(80);
    // Enlarging replaces the block, so a controller that remembered the old pointer would fail
    // here.
    EXPECT_EQ(c.GetPageBuffer(), p.GetPageBuffer());
    EXPECT_EQ(SharedMemoryManager().GetMemoryBufferSize(c.GetPageBuffer()), 80);
    EXPECT_EQ(NativeCodeOf([&] { c.EnlargePageBuffer(63); }), 20039);
}

} // namespace
} // namespace qvl
