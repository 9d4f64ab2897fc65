/*
 * Checks how a database file hands out, releases and counts its pages, against a small in-memory
 * model and against files whose bytes the tests read or patch themselves. The model keeps one bit
 * per page for use and two per extent, for started and for full, and applies the same allocation,
 * growth and truncation rules without any storage behind it. A seeded random run drives store and
 * model side by side and compares page numbers and both counts as it goes. The other tests pin
 * single borders: a search that runs off the end, a file ending exactly at an interval, a released
 * tail, extents that straddle a map page, and two processes allocating at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engines/file/disk_page_manager.h"
#include "engines/file/free_space_manager.h"
#include "platform/endian.h"
#include "storage/page/page_arrays.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/file_test_util.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::ReadFileBytes;
using testkit::TempDir;

const TQVLLockParams Params{10, 10};

// The allocation rules over plain bit vectors indexed by page and by extent, without map pages
// or a cache: what the maps must hand out and count.
class TMapModel {
public:
    // With 128-byte pages, 107 bytes remain after the 21-byte page header, so one map page holds
    // 856 bits. PPP is then 856 pages, and PPE is 6848 pages for extents of 8 or 3424 for extents
    // of 4.
    TMapModel(int32_t pageSize, int32_t extent, int32_t capacity)
        : Ext(extent), PPP(8 * (pageSize - 21)), PPE(PPP * extent), Pfs(capacity),
          Gam(capacity / extent + 1), Sgam(capacity / extent + 1) {
        Pfs[0] = Pfs[1] = Pfs[2] = true;
        Gam[0] = true;
    }

    // The first page of every PPP pages is a PFS page; the second and third of every PPE pages are
    // the GAM and SGAM pages.
    bool IsSystem(int32_t p) const { return p % PPP == 0 || p % PPE == 1 || p % PPE == 2; }

    // Takes the lowest free page of the first extent not marked full, and grows the file when no
    // page counts as free or the search reaches the end.
    int32_t Allocate() {
        if (Free <= 0) return AddAtEnd();
        // Total - 1 is the last page, so a file of exactly 6848 pages counts as one interval and
        // not two.
        const int32_t gamCount = (Total - 1) / PPE + 1;
        for (int32_t i = 0; i < gamCount; ++i) {
            const bool last = i == gamCount - 1;
            // In the last interval the search may include an extent that starts right at the end:
            // Total 1712 with extents of 8 gives k = 214, whose first page is 1712. The cap keeps
            // k on the map page: Total 6848 would give 856, but the last bit is 855.
            const int32_t k = last ? std::min((Total - i * PPE) / Ext, PPP - 1) : PPP - 1;
            const int32_t firstExtent = i * PPE / Ext;
            int32_t e = 0;
            while (e <= k && Sgam[firstExtent + e]) ++e;
            if (e > k) {
                if (last) break;
                continue;
            }
            const int32_t first = i * PPE + e * Ext;
            int32_t used = 0, candidate = -1;
            for (int32_t j = 0; j < Ext; ++j) {
                if (Pfs[first + j])
                    ++used;
                else if (candidate < 0)
                    candidate = first + j;
            }
            // A free bit at or past Total is a page that does not exist yet, so the search ends
            // and the file grows instead.
            if (candidate < 0 || candidate >= Total) break;
            Pfs[candidate] = true;
            Gam[firstExtent + e] = Gam[firstExtent + e] || used == 0;
            // used was counted before this page was taken, so Ext - 1 means the extent has just
            // become full.
            if (used >= Ext - 1) Sgam[firstExtent + e] = true;
            if (Free > 0) --Free;
            return candidate;
        }
        return AddAtEnd();
    }

    // Appends one page for the caller, preceded by whatever map pages fall due at that position,
    // and returns the caller's page. Free is untouched, since nothing is reused.
    int32_t AddAtEnd() {
        const int32_t t = Total;
        // A new interval needs its PFS, GAM and SGAM pages first, so the caller gets the fourth
        // page: t = 6848 returns 6851. Truncate leaves the bits of dropped map pages set, so the
        // ranges are cleared before use.
        if (t % PPE == 0) {
            ClearPfsPage(t);
            std::fill(Gam.begin() + t / Ext, Gam.begin() + t / Ext + PPP, false);
            std::fill(Sgam.begin() + t / Ext, Sgam.begin() + t / Ext + PPP, false);
            for (int32_t b = 0; b < 4; ++b) Pfs[t + b] = true;
            Gam[t / Ext] = true;
            // Three map pages and the caller's page already fill an extent of 4; an extent of 8
            // still has room.
            if (Ext == 4) Sgam[t / Ext] = true;
            Total = t + 4;
            return t + 3;
        }
        // Only a PFS page is due here, as at t = 1712, which returns 1713. Two pages cannot fill
        // an extent of 4 or 8, so the full bit stays clear.
        if (t % PPP == 0) {
            ClearPfsPage(t);
            Pfs[t] = Pfs[t + 1] = true;
            Gam[t / Ext] = true;
            Total = t + 2;
            return t + 1;
        }
        Pfs[t] = true;
        if (t % Ext == 0) Gam[t / Ext] = true;
        if (t % Ext == Ext - 1) Sgam[t / Ext] = true;
        Total = t + 1;
        return t;
    }

    // Expects a page in use; a second release of the same page would raise Free again.
    void Release(int32_t p) {
        Pfs[p] = false;
        // The neighbour is looked at only within the same PFS page: for page 855 the next page,
        // 856, belongs to another one and counts as not free.
        const bool nextFree = (p + 1) % PPP != 0 && !Pfs[p + 1];
        const int32_t first = p / Ext * Ext;
        int32_t used = 0;
        for (int32_t j = 0; j < Ext; ++j) used += Pfs[first + j];
        if (used == 0) Gam[p / Ext] = false;
        // Ext - 1 pages left in use means the extent was full until now, so it becomes searchable
        // again.
        if (used == Ext - 1) Sgam[p / Ext] = false;
        ++Free;
        if (p == Total - 1 || nextFree) Truncate();
    }

    // Cuts the free run at the end of the file. Map pages inside the run go with it but are not
    // counted in dropped, because they were never part of Free. Pages 0 to 2 always stay.
    void Truncate() {
        const int32_t n = Total - 1;
        if (n % PPP == 0) return;
        int32_t dropped = 0, page = n;
        for (; page > 2; --page) {
            if (!Pfs[page])
                ++dropped;
            else if (!IsSystem(page))
                break;
        }
        Total = page + 1;
        if (Free - dropped >= 0) Free -= dropped;
    }

    int32_t Total = 3;
    int32_t Free = 0;

private:
    void ClearPfsPage(int32_t t) { std::fill(Pfs.begin() + t, Pfs.begin() + t + PPP, false); }

    // PPE is initialized from PPP, so PPP has to be declared before it.
    int32_t Ext, PPP, PPE;
    std::vector<bool> Pfs, Gam, Sgam;
};

class FreeSpaceMapsReplay : public ::testing::TestWithParam<int32_t> {};

INSTANTIATE_TEST_SUITE_P(Extents, FreeSpaceMapsReplay, ::testing::Values(8, 4));

TEST_P(FreeSpaceMapsReplay, AgreesWithTheModelAcrossMapBorders) {
    const int32_t extent = GetParam();
    const int32_t interval = 856 * extent;
    TempDir dir;
    const std::string name = dir.File("m.qvl");
    TQVLDiskPageManager store(Params);
    store.CreateAndOpenDatabase(name, u"", 1, 128, uint16_t(extent), true);
    TMapModel model(128, extent, 60000);
    // Pages 3 to 6 hold the database's own files, which never give them back.
    TQVLPageArray system;
    store.AddPages(system, 4, true);
    for (int32_t n = 0; n < 4; ++n)
        ASSERT_EQ(system.GetItem(n), model.AddAtEnd());
    // The seed is fixed for each extent size, so a failing step number can be reached again.
    std::mt19937 random(20261212 + extent);
    std::vector<int32_t> inUse;
    int32_t highest = 0;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        if (random() % 10 < 7 || inUse.empty()) {
            const int32_t count = 1 + int32_t(random() % 24);
            const bool consecutive = random() % 4 == 0;
            TQVLPageArray pages;
            store.AddPages(pages, count, consecutive);
            ASSERT_EQ(pages.GetCount(), count);
            for (int32_t n = 0; n < count; ++n) {
                const int32_t expected = consecutive ? model.AddAtEnd() : model.Allocate();
                ASSERT_EQ(pages.GetItem(n), expected);
                inUse.push_back(expected);
            }
        } else {
            // count is at most inUse.size(), so the list cannot run empty inside the loop below.
            const int32_t count = 1 + int32_t(random() % std::min<size_t>(inUse.size(), 16));
            TQVLPageArray pages;
            for (int32_t n = 0; n < count; ++n) {
                const size_t at = random() % inUse.size();
                pages.Insert(inUse[at], false);
                // Dropping the page from the list keeps it from being released twice.
                inUse.erase(inUse.begin() + at);
            }
            store.RemovePages(pages, 0);
            for (int32_t n = count - 1; n >= 0; --n) model.Release(pages.GetItem(n));
        }
        ASSERT_EQ(store.GetTotalPageCount(), model.Total);
        ASSERT_EQ(store.GetFreePageCount(), model.Free);
        highest = std::max(highest, model.Total);
    }
    EXPECT_GT(highest, 2 * interval + 100); // three GAM intervals were reached
    store.CloseDatabase();
    // Page 0 starts 333 bytes into the file, so the length also shows that truncation reached the
    // file itself.
    EXPECT_EQ(int64_t(ReadFileBytes(name).size()), 333 + int64_t(model.Total) * 128);
}

TEST(FreeSpaceMaps, SearchReachingTheEndGrowsTheFile) {
    TempDir dir;
    const std::string name = dir.File("g.qvl");
    {
        TQVLDiskPageManager store(Params);
        store.CreateAndOpenDatabase(name, u"", 1, 128, 8, true);
        TQVLPageArray pages;
        // Pages 3 to 1711 without PFS page 856 are 1708 pages.
        store.AddPages(pages, 1712 - 3 - 1, true); // every extent full up to PFS page 1712
        ASSERT_EQ(store.GetTotalPageCount(), 1712);
        store.CloseDatabase();
    }
    // A free count that sends the search past the last extent, to one starting at the end,
    // whose PFS page does not exist yet.
    std::vector<uint8_t> bytes = ReadFileBytes(name);
    StoreLE<int32_t>(bytes.data() + 302, 1);
    testkit::WriteFileBytes(name, bytes);
    TQVLDiskPageManager store(Params);
    bool readOnly = false;
    store.OpenDatabase(name, u"", readOnly, true, true);
    EXPECT_EQ(store.DirectAddPage(), 1713);
    EXPECT_EQ(store.GetTotalPageCount(), 1714);
}

TEST(FreeSpaceMaps, FileEndingAtAnIntervalBorderStillFindsAFreePage) {
    TempDir dir;
    TQVLDiskPageManager store(Params);
    store.CreateAndOpenDatabase(dir.File("k.qvl"), u"", 1, 128, 8, true);
    // 6848 pages: one whole GAM interval, with 7 more PFS pages inside it.
    TQVLPageArray pages;
    store.AddPages(pages, 6848 - 3 - 7, true);
    ASSERT_EQ(store.GetTotalPageCount(), 6848);
    // Page 101 is still in use, so nothing is truncated and page 100 stays behind as a hole.
    store.InternalRemovePage(100);
    EXPECT_EQ(store.GetFreePageCount(), 1);
    EXPECT_EQ(store.DirectAddPage(), 100);
    EXPECT_EQ(store.GetFreePageCount(), 0);
    // The next page at the end opens the second interval.
    EXPECT_EQ(store.DirectAddPage(), 6851);
    EXPECT_EQ(store.GetTotalPageCount(), 6852);
}

TEST(FreeSpaceMaps, ReleasingTheTailLowersThePageCount) {
    TempDir dir;
    TQVLDiskPageManager store(Params);
    store.CreateAndOpenDatabase(dir.File("t.qvl"), u"", 1, 128, 4, true);
    TQVLPageArray pages;
    store.AddPages(pages, 6, true); // pages 3 to 8
    store.InternalRemovePage(5);
    store.InternalRemovePage(6);
    EXPECT_EQ(store.GetFreePageCount(), 2);
    // Releasing 8 lowers the total to 8 and leaves 2 pages free. Releasing 7 makes 3 free, and the
    // run 7, 6, 5 is cut at once, which leaves 5 pages and none free.
    store.RemovePages(pages, 2); // 8, then 7: the free run below goes too
    EXPECT_EQ(store.GetTotalPageCount(), 5);
    EXPECT_EQ(store.GetFreePageCount(), 0);
    TQVLPageArray rest;
    rest.Insert(3, false);
    rest.Insert(4, false);
    store.RemovePages(rest, 0);
    EXPECT_EQ(store.GetTotalPageCount(), 3); // pages 0 to 2 stay
    EXPECT_EQ(store.DirectAddPage(), 3);
}

TEST(FreeSpaceMaps, ExtentsCrossingAMapPageFailCleanly) {
    TempDir dir;
    const std::string name = dir.File("x.qvl");
    {
        TQVLDiskPageManager store(Params);
        store.CreateAndOpenDatabase(name, u"", 1, 128, 8, true);
        store.CloseDatabase();
    }
    // 12-page extents do not divide the 856 pages of a PFS page: extent 71 is pages 852 to
    // 863 across the PFS page 856. Another writer may have made such a file.
    std::vector<uint8_t> bytes = ReadFileBytes(name);
    StoreLE<uint16_t>(bytes.data() + 16, 12);
    testkit::WriteFileBytes(name, bytes);
    TQVLDiskPageManager store(Params);
    bool readOnly = false;
    store.OpenDatabase(name, u"", readOnly, true, true);
    TQVLPageArray pages;
    // Pages 3 to 855 are 853 pages; the other three follow PFS page 856 as 857 to 859, so the file
    // ends inside extent 71.
    store.AddPages(pages, 856, true);
    ASSERT_EQ(store.GetTotalPageCount(), 860);
    EXPECT_EQ(NativeCodeOf([&] { store.InternalRemovePage(853); }), 50007);
    EXPECT_EQ(store.GetFreePageCount(), 0);
    store.CloseDatabase();
    // A free count pointing the search at the crossing extent.
    bytes = ReadFileBytes(name);
    // Extents 0 to 70 are full, so a search allowed by this count stops at extent 71. The failed
    // call must leave both counts as they were.
    StoreLE<int32_t>(bytes.data() + 302, 1);
    testkit::WriteFileBytes(name, bytes);
    store.OpenDatabase(name, u"", readOnly, true, true);
    EXPECT_EQ(NativeCodeOf([&] { store.DirectAddPage(); }), 11827);
    EXPECT_EQ(store.GetTotalPageCount(), 860);
    EXPECT_EQ(store.GetFreePageCount(), 1);
}

TEST(FreeSpaceMaps, TwoProcessesShareOneFile) {
    TempDir dir;
    const std::string name = dir.File("s.qvl");
    {
        TQVLDiskPageManager store(Params);
        store.CreateAndOpenDatabase(name, u"", 1, 128, 8, true);
        store.CloseDatabase();
    }
    testkit::THelperProcess a, b;
    ASSERT_EQ(a.Ask("dbopen " + name), "ok");
    ASSERT_EQ(b.Ask("dbopen " + name), "ok");
    // Both commands are sent before either answer is read, so the two helpers can allocate at the
    // same time.
    a.Send("alloc 2000 1");
    b.Send("alloc 2000 2");
    ASSERT_EQ(a.Read(), "ok");
    ASSERT_EQ(b.Read(), "ok");
    a.Send("quit");
    b.Send("quit");
    a.Read(); // end of output: the helper has closed the database
    b.Read();

    TQVLDiskPageManager store(Params);
    bool readOnly = false;
    store.OpenDatabase(name, u"", readOnly, true, true);
    TQVLDatabaseFreeSpaceManager& maps = *store.GetFreeSpaceManager();
    const int32_t total = store.GetTotalPageCount();
    EXPECT_EQ(store.GetFreePageCount(), 0);
    const std::vector<uint8_t> bytes = ReadFileBytes(name);
    ASSERT_EQ(int64_t(bytes.size()), 333 + int64_t(total) * 128);
    // Reads bit n of a map page straight from the file bytes, after the 21-byte page header and
    // lowest bit first.
    auto bit = [&](int32_t mapPage, int32_t n) {
        return (bytes[333 + size_t(mapPage) * 128 + 21 + n / 8] >> (n % 8)) & 1;
    };
    int32_t owned[3] = {0, 0, 0};
    for (int32_t p = 0; p < total; ++p) {
        EXPECT_EQ(bit(p - p % 856, p % 856), 1) << p;
        if (maps.IsSystemPage(p)) continue;
        // The first four bytes after the page header hold the number given to the alloc command,
        // so a page handed to both helpers would leave one of them short of 2000.
        const int32_t id = LoadLE<int32_t>(bytes.data() + 333 + size_t(p) * 128 + 21);
        ASSERT_TRUE(id == 1 || id == 2) << p;
        ++owned[id];
    }
    EXPECT_EQ(owned[1], 2000);
    EXPECT_EQ(owned[2], 2000);
    EXPECT_EQ(total, 3 + 4000 + 4); // four more PFS pages
    // Only whole extents are checked: 4007 pages make 500 of them, and the last 7 pages form a
    // started extent that is not full.
    for (int32_t e = 0; e < total / 8; ++e) {
        EXPECT_EQ(bit(1, e), 1) << e;
        EXPECT_EQ(bit(2, e), 1) << e;
    }
}

} // namespace
} // namespace qvl
