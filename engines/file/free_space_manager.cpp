/*
 * Tracks which pages of a database file are in use, through bit maps stored in pages of that same
 * file. Each public allocation or release goes through Run, which opens a write step, takes the
 * free-space lock, performs one private step and then applies map pages and header together, or
 * undoes both. The private steps share FPages, with one slot for each kind of map, and FHeader,
 * whose total says where the file ends. CreateFreeSpaceManager stands apart: it lays out the first
 * maps of a new database without Run, before the other operations can work on it.
 */
#include "engines/file/free_space_manager.h"

#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"

namespace qvl {

namespace {

// Session id of every map page request.
constexpr int32_t MapSessionID = -3;
// Indexed by TMapKind, so the order must stay that of mkPFS, mkGAM and mkSGAM.
const char* const KindNames[3] = {"PFS", "GAM", "SGAM"};

} // namespace

TQVLDatabaseFreeSpaceManager::TQVLDatabaseFreeSpaceManager(TQVLDiskPageManager* aPageManager,
                                                           const TQVLLockParams& aLockParams)
    : LPageManager(aPageManager), FLockParams(aLockParams) {
    const TQVLDBHeader& h = aPageManager->GetDBHeader();
    // The other sizes follow from the data area. With 4,000 data bytes and extents of 8 pages, one
    // PFS page covers 32,000 pages, and one GAM or SGAM page covers 32,000 extents, that is
    // 256,000 pages. The examples below use these numbers.
    PageDataSize = int32_t(h.PageSize) - DiskPageHeaderSize;
    PagePerPFSPage = 8 * PageDataSize;
    ExtentPageCount = h.ExtentPageCount;
    PagePerExt = PagePerPFSPage * ExtentPageCount;
}

TQVLDatabaseFreeSpaceManager::~TQVLDatabaseFreeSpaceManager() {
    PutMapPages();
}

// A PFS page starts each run of PagePerPFSPage pages, and a GAM and an SGAM page follow the first
// one of each larger interval. With the sizes above these are pages 0, 1, 2, 32000, 64000 and so
// on, then 256000, 256001 and 256002. A negative number gives false, so callers need their own
// range check.
bool TQVLDatabaseFreeSpaceManager::IsSystemPage(int32_t PageNo) const {
    if (PageNo < 0) return false;
    const int32_t inInterval = PageNo % PagePerExt;
    return PageNo % PagePerPFSPage == 0 || inInterval == 1 || inInterval == 2;
}

TQVLDatabaseFreeSpaceManager::TPosition
TQVLDatabaseFreeSpaceManager::GetPFSPosition(int32_t PageNo) const {
    // Page 32005 gives PFS page 32000 and bit 5.
    return {PageNo - PageNo % PagePerPFSPage, PageNo % PagePerPFSPage};
}

TQVLDatabaseFreeSpaceManager::TPosition
TQVLDatabaseFreeSpaceManager::GetGAMPosition(int32_t PageNo) const {
    // Page 256020 gives GAM page 256001 and bit 20 / 8 = 2. The SGAM page is the next page and
    // uses the same bit number, which is why callers add 1 to PageNo for it.
    return {PageNo - PageNo % PagePerExt + 1, (PageNo % PagePerExt) / ExtentPageCount};
}

// ---------------------------------------------------------------------------------------------
// Held map pages

void TQVLDatabaseFreeSpaceManager::LoadMapPage(int32_t PageNo, TMapKind Kind, bool ReadPage,
                                               bool UpdatePage) {
    try {
        // The old page goes back and the flag is cleared before the request, so a failing GetPage
        // leaves the slot empty and not marked for update.
        FPages[Kind].Put();
        FForUpdate[Kind] = false;
        FPages[Kind] = LPageManager->GetPage(MapSessionID, PageNo, dbstFreeSpaceManager,
                                             FHeader.State, ReadPage, UpdatePage, false);
        FForUpdate[Kind] = UpdatePage;
    } catch (const std::exception& e) {
        throw EQVLException(11809, msg::FSMGetPageFailed,
                            {PageNo, KindNames[Kind], std::string(e.what())});
    }
}

void TQVLDatabaseFreeSpaceManager::HoldForUpdate(int32_t PageNo, TMapKind Kind) {
    if (FPages[Kind] && FPages[Kind]->GetPageNo() == PageNo) {
        if (!FForUpdate[Kind]) {
            try {
                // The page was loaded for reading only, as AllocatePage does while it searches. It
                // has to be marked before a bit changes, and FForUpdate makes sure that this is
                // asked once per hold.
                LPageManager->UpdatePage(MapSessionID, FPages[Kind].Get(), dbstFreeSpaceManager,
                                         FHeader.State, false);
            } catch (const std::exception& e) {
                throw EQVLException(11809, msg::FSMGetPageFailed,
                                    {PageNo, KindNames[Kind], std::string(e.what())});
            }
            FForUpdate[Kind] = true;
        }
        return;
    }
    LoadMapPage(PageNo, Kind, true, true);
}

void TQVLDatabaseFreeSpaceManager::NewMapPage(int32_t PageNo, TMapKind Kind) {
    LoadMapPage(PageNo, Kind, false, true);
    // A clear bit means free, so a new map starts with nothing in use. The caller must then set
    // the bits of the map pages themselves, or they would be handed out.
    std::memset(Data(Kind), 0, PageDataSize);
}

// Runs in the destructor and in catch blocks, so an error from one slot is swallowed and the other
// slots are still given back.
void TQVLDatabaseFreeSpaceManager::PutMapPages() noexcept {
    for (int k = 0; k < 3; ++k) {
        try {
            FPages[k].Put();
        } catch (...) {
        }
        FForUpdate[k] = false;
    }
}

uint8_t* TQVLDatabaseFreeSpaceManager::Data(TMapKind Kind) const noexcept {
    return FPages[Kind]->GetPageData();
}

bool TQVLDatabaseFreeSpaceManager::TestBit(TMapKind Kind, int32_t BitNo) const noexcept {
    // Bits count from the lowest of each byte: bit 18 is byte 2, mask 1 << 2. The slot must hold a
    // page, and BitNo must be below PagePerPFSPage; neither is checked here.
    return (Data(Kind)[BitNo >> 3] >> (BitNo & 7)) & 1;
}

void TQVLDatabaseFreeSpaceManager::SetBit(TMapKind Kind, int32_t BitNo) noexcept {
    Data(Kind)[BitNo >> 3] |= uint8_t(1u << (BitNo & 7));
}

void TQVLDatabaseFreeSpaceManager::ClearBit(TMapKind Kind, int32_t BitNo) noexcept {
    Data(Kind)[BitNo >> 3] &= uint8_t(~(1u << (BitNo & 7)));
}

// ---------------------------------------------------------------------------------------------
// Public operations

template <typename Step> void TQVLDatabaseFreeSpaceManager::Run(const TCodes& Codes, Step step) {
    // One write step (the commit lock, taken before the lock byte): the maps and the header
    // reach the file together, and before another process can read them.
    LPageManager->BeginWriteStep();
    if (!LPageManager->LockFreeSpaceManager(true)) {
        LPageManager->AbortWriteStep();
        throw EQVLException(Codes.Lock, msg::DPMLockingFSM, {LPageManager->DatabaseFileName()});
    }
    try {
        // Each step must start with empty slots, since a page left from an earlier step could show
        // bits that are no longer current.
        if (FPages[mkPFS]) throw EQVLException(Codes.PFSHeld, msg::FSMPageNotFree);
        if (FPages[mkGAM]) throw EQVLException(Codes.GAMHeld, msg::FSMPageNotFree);
        if (FPages[mkSGAM]) throw EQVLException(Codes.SGAMHeld, msg::FSMPageNotFree);
        step();
        // The pages go back before ApplyChanges, and the stamp rises before it too, so that the
        // changes and the header carry the same new State.
        PutMapPages();
        FHeader.State += 1;
        LPageManager->ApplyChanges(FHeader.State, dbstNone, 0);
        LPageManager->WriteFSMHeader(FHeader);
    } catch (...) {
        PutMapPages();
        try {
            // Errors of the undo calls are swallowed so that the remaining ones still run and the
            // lock is still released. The closing throw passes on the step's own error, unless the
            // unlock fails, which then takes its place.
            LPageManager->CancelChanges();
        } catch (...) {
        }
        // Undoing the step also reads the header the file (or the step before) holds.
        LPageManager->AbortWriteStep();
        try {
            LPageManager->ReadFSMHeader(FHeader);
        } catch (...) {
        }
        bool unlocked = false;
        try {
            unlocked = LPageManager->UnlockFreeSpaceManager();
        } catch (...) {
        }
        if (!unlocked)
            throw EQVLException(Codes.Unlock, msg::FSMUnlocking,
                                {LPageManager->DatabaseFileName()});
        throw;
    }
    try {
        // Ends the write step while the free-space lock is still held; the lock is released
        // afterwards on both the normal and the failing path.
        LPageManager->EndWriteStepDeferred();
    } catch (...) {
        try {
            LPageManager->UnlockFreeSpaceManager();
        } catch (...) {
        }
        throw;
    }
    if (!LPageManager->UnlockFreeSpaceManager())
        throw EQVLException(Codes.Unlock, msg::FSMUnlocking, {LPageManager->DatabaseFileName()});
}

int32_t TQVLDatabaseFreeSpaceManager::GetPage() {
    int32_t result = -1;
    Run({11808, 11707, 11813, 11814, 11815}, [&] { result = AllocatePage(); });
    return result;
}

void TQVLDatabaseFreeSpaceManager::FreePage(int32_t PageNo) {
    Run({11708, 11709, 11819, 11820, 11821}, [&] { ReleasePage(PageNo); });
}

void TQVLDatabaseFreeSpaceManager::GetPages(TQVLPageArray& Pages, int32_t NumPagesToAdd,
                                            bool ConsecutiveOrder) {
    Run({11839, 11840, 11836, 11837, 11838},
        [&] { AllocatePages(Pages, NumPagesToAdd, ConsecutiveOrder); });
}

void TQVLDatabaseFreeSpaceManager::FreePages(const TQVLPageArray* Pages, int32_t NumPagesFromEnd) {
    // An empty list returns before Run, so it takes no lock and does not raise the stamp.
    if (Pages == nullptr || Pages->GetCount() == 0) return;
    Run({11844, 11845, 11841, 11842, 11843}, [&] { ReleasePages(*Pages, NumPagesFromEnd); });
}

// ---------------------------------------------------------------------------------------------
// Steps

void TQVLDatabaseFreeSpaceManager::CreateFreeSpaceManager() {
    // The first extent of an interval holds three map pages, and AddPageAtEnd places a data page
    // fourth, so an extent must have room for four.
    if (ExtentPageCount < 4) throw EQVLException(50028, msg::FSMTooSmallExtentPageCount);
    FHeader = TQVLFSMHeader{3, 0, 0};
    try {
        NewMapPage(1, mkGAM);
        NewMapPage(2, mkSGAM);
        NewMapPage(0, mkPFS);
        // Pages 0 to 2 hold the maps themselves and are marked in use. That puts extent 0 into the
        // GAM, while its SGAM bit stays clear because page 3 at least is still to come.
        SetBit(mkPFS, 0);
        SetBit(mkPFS, 1);
        SetBit(mkPFS, 2);
        SetBit(mkGAM, 0);
        PFSCount = 1;
        GAMCount = 1;
        LPageManager->AdjustFileSize();
        PutMapPages();
        LPageManager->ApplyChanges(0, dbstNone, 0);
        LPageManager->WriteFSMHeader(FHeader);
    } catch (...) {
        PutMapPages();
        throw;
    }
}

// Searches interval by interval for the first extent whose SGAM bit is clear, then takes the first
// clear PFS bit in it. Whenever the last interval offers nothing below the end of the file, the
// loop stops and the file grows instead.
int32_t TQVLDatabaseFreeSpaceManager::AllocatePage() {
    const int32_t total = FHeader.TotalPageCount;
    // The counts round up: 32,000 pages need one PFS page and 32,001 need two.
    PFSCount = (total - 1) / PagePerPFSPage + 1;
    GAMCount = (total - 1) / PagePerExt + 1;
    if (FHeader.FreePageCount <= 0) return AddPageAtEnd();
    for (int32_t i = 0; i < GAMCount; ++i) {
        const bool last = i == GAMCount - 1;
        const int32_t base = i * PagePerExt;
        LoadMapPage(base + 2, mkSGAM, true, false);
        LoadMapPage(base + 1, mkGAM, true, false);
        int32_t k = PagePerPFSPage - 1;
        if (last) {
            // An extent index past the map page (the file ends exactly at the interval's end)
            // names no extent: the search stops at the page's last bit.
            k = std::min((total - base) / ExtentPageCount, PagePerPFSPage - 1);
        }
        if (k >= PagePerPFSPage)
            throw EQVLException(11825, msg::FSMInvalidBitNo, {k, PageDataSize});
        int32_t e = 0;
        while (e <= k && TestBit(mkSGAM, e))
            ++e;
        if (e > k) {
            if (last) break;
            PutMapPages();
            continue;
        }
        const int32_t first = base + e * ExtentPageCount;
        // An extent that starts at or after the end holds no candidate, and its PFS page may
        // not exist yet: the file grows instead.
        if (last && first >= total) break;
        const TPosition pfs = GetPFSPosition(first);
        LoadMapPage(pfs.PageNo, mkPFS, true, false);
        if (pfs.BitNo >= PagePerPFSPage)
            throw EQVLException(11826, msg::FSMInvalidBitNo, {pfs.BitNo, PageDataSize});
        const int32_t lastBit = pfs.BitNo + ExtentPageCount - 1;
        if (lastBit >= PagePerPFSPage)
            throw EQVLException(11827, msg::FSMInvalidBitNo, {lastBit, PageDataSize});
        int32_t used = 0;
        int32_t candidate = -1;
        for (int32_t j = 0; j < ExtentPageCount; ++j) {
            if (TestBit(mkPFS, pfs.BitNo + j))
                ++used;
            else if (candidate < 0)
                candidate = first + j;
        }
        // Bits past the end of the file are clear but name pages that do not exist yet, so in the
        // last interval such a candidate means growing. In an earlier interval it means that SGAM
        // and PFS disagree, which is an error.
        if (candidate < 0 || candidate >= total) {
            if (last) break;
            throw EQVLException(50026, msg::FSMInvalidBitNo, {e, PageDataSize});
        }
        // A map page or a page of the database's own files offered as free means damaged
        // maps: handing it out would write over them.
        if (IsSystemPage(candidate) || LPageManager->IsSystemPageNo(candidate))
            throw EQVLException(50241, msg::FSMFreeSystemPage,
                                {IsSystemPage(candidate) ? "map" : "system", candidate});
        HoldForUpdate(pfs.PageNo, mkPFS);
        SetBit(mkPFS, candidate - pfs.PageNo);
        // The count was taken before the new bit was set. With extents of 8, used == 0 means that
        // this page opens the extent, and used == 7 means that it fills it.
        if (used == 0 && !TestBit(mkGAM, e)) {
            HoldForUpdate(base + 1, mkGAM);
            SetBit(mkGAM, e);
        }
        if (used >= ExtentPageCount - 1 && !TestBit(mkSGAM, e)) {
            HoldForUpdate(base + 2, mkSGAM);
            SetBit(mkSGAM, e);
        }
        if (FHeader.FreePageCount > 0) --FHeader.FreePageCount;
        PutMapPages();
        return candidate;
    }
    const int32_t page = AddPageAtEnd();
    PutMapPages();
    return page;
}

int32_t TQVLDatabaseFreeSpaceManager::AddPageAtEnd() {
    const int32_t t = FHeader.TotalPageCount;
    // The largest step below adds 4 to the total, which must not overflow.
    if (t > INT32_MAX - 4) throw EQVLException(10707, msg::DPMInvalidPageNo, {t});
    // A new GAM interval begins: at t = 256000 the three maps take 256000 to 256002, the caller
    // gets 256003 and the total becomes 256004.
    if (t % PagePerExt == 0) {
        PutMapPages();
        NewMapPage(t, mkPFS);
        NewMapPage(t + 1, mkGAM);
        NewMapPage(t + 2, mkSGAM);
        for (int32_t b = 0; b < 4; ++b)
            SetBit(mkPFS, b);
        SetBit(mkGAM, 0);
        if (ExtentPageCount == 4) SetBit(mkSGAM, 0);
        FHeader.TotalPageCount = t + 4;
        ++PFSCount;
        ++GAMCount;
        return t + 3;
    }
    // Only a new PFS page is due: at t = 32000 it takes that number, the caller gets 32001 and the
    // total becomes 32002. Both pages lie in one extent, so one GAM bit covers them.
    if (t % PagePerPFSPage == 0) {
        PutMapPages();
        NewMapPage(t, mkPFS);
        const TPosition gam = GetGAMPosition(t);
        HoldForUpdate(gam.PageNo, mkGAM);
        SetBit(mkPFS, 0);
        SetBit(mkPFS, 1);
        SetBit(mkGAM, gam.BitNo);
        FHeader.TotalPageCount = t + 2;
        ++PFSCount;
        return t + 1;
    }
    const TPosition pfs = GetPFSPosition(t);
    HoldForUpdate(pfs.PageNo, mkPFS);
    SetBit(mkPFS, pfs.BitNo);
    const TPosition gam = GetGAMPosition(t);
    // The first page of an extent opens it in the GAM: t = 40 sets bit 5. Later pages of that
    // extent find the bit set.
    if (t % ExtentPageCount == 0) {
        HoldForUpdate(gam.PageNo, mkGAM);
        SetBit(mkGAM, gam.BitNo);
    }
    if (t % ExtentPageCount == ExtentPageCount - 1) {
        HoldForUpdate(gam.PageNo + 1, mkSGAM);
        SetBit(mkSGAM, gam.BitNo);
    }
    FHeader.TotalPageCount = t + 1;
    return t;
}

void TQVLDatabaseFreeSpaceManager::AllocatePages(TQVLPageArray& Pages, int32_t NumPagesToAdd,
                                                 bool ConsecutiveOrder) {
    for (int32_t n = 0; n < NumPagesToAdd; ++n) {
        // In consecutive order free pages inside the file are passed over. The numbers rise but
        // can skip a map page, for example from 31999 to 32001.
        const int32_t page = ConsecutiveOrder ? AddPageAtEnd() : AllocatePage();
        Pages.Insert(page, false);
    }
    PutMapPages();
}

void TQVLDatabaseFreeSpaceManager::ReleasePage(int32_t PageNo) {
    if (IsSystemPage(PageNo))
        throw EQVLException(11818, msg::FSMSystemPage,
                            {PageNo, FHeader.TotalPageCount, PagePerExt, PagePerPFSPage});
    if (PageNo < 0 || PageNo >= FHeader.TotalPageCount)
        throw EQVLException(11816, msg::FSMInvalidPageNo, {PageNo, FHeader.TotalPageCount});
    const TPosition pfs = GetPFSPosition(PageNo);
    HoldForUpdate(pfs.PageNo, mkPFS);
    if (!TestBit(mkPFS, pfs.BitNo))
        throw EQVLException(11817, msg::FSMPageAlreadyDeleted, {PageNo});
    ClearBit(mkPFS, pfs.BitNo);
    const bool nextFree = pfs.BitNo + 1 < PagePerPFSPage && !TestBit(mkPFS, pfs.BitNo + 1);
    const int32_t first = (PageNo / ExtentPageCount) * ExtentPageCount;
    const int32_t firstBit = first - pfs.PageNo;
    // An extent must lie within one PFS page. These two checks catch an extent size that does not
    // divide PagePerPFSPage.
    if (firstBit < 0) throw EQVLException(50006, msg::FSMInvalidBitNo, {firstBit, PageDataSize});
    const int32_t lastBit = firstBit + ExtentPageCount - 1;
    if (lastBit >= PagePerPFSPage)
        throw EQVLException(50007, msg::FSMInvalidBitNo, {lastBit, PageDataSize});
    // Counted after the bit was cleared: 0 means the extent is now empty and leaves the GAM, while
    // ExtentPageCount - 1 means it was full until now and has room again in the SGAM.
    int32_t used = 0;
    for (int32_t b = firstBit; b <= lastBit; ++b)
        if (TestBit(mkPFS, b)) ++used;
    const TPosition gam = GetGAMPosition(PageNo);
    if (used == 0) {
        HoldForUpdate(gam.PageNo, mkGAM);
        if (gam.BitNo >= PagePerPFSPage)
            throw EQVLException(11829, msg::FSMInvalidBitNo, {gam.BitNo, PageDataSize});
        ClearBit(mkGAM, gam.BitNo);
    }
    if (used == ExtentPageCount - 1) {
        HoldForUpdate(gam.PageNo + 1, mkSGAM);
        if (gam.BitNo >= PagePerPFSPage)
            throw EQVLException(11830, msg::FSMInvalidBitNo, {gam.BitNo, PageDataSize});
        ClearBit(mkSGAM, gam.BitNo);
    }
    PutMapPages();
    ++FHeader.FreePageCount;
    // A free neighbour may belong to a free run that reaches the end of the file, so that case
    // tries to shorten the file too.
    if (PageNo == FHeader.TotalPageCount - 1 || nextFree) TruncateFreePages();
}

void TQVLDatabaseFreeSpaceManager::ReleasePages(const TQVLPageArray& Pages,
                                                int32_t NumPagesFromEnd) {
    const int32_t count = Pages.GetCount();
    // With 5 numbers, a request for 2 releases indexes 4 and 3; 0 or 9 releases all five. The
    // array itself is not changed.
    const int32_t n = NumPagesFromEnd <= 0 || NumPagesFromEnd > count ? count : NumPagesFromEnd;
    for (int32_t i = count - 1; i >= count - n; --i)
        ReleasePage(Pages.GetItem(i));
    PutMapPages();
}

void TQVLDatabaseFreeSpaceManager::TruncateFreePages() {
    const int32_t n = FHeader.TotalPageCount - 1;
    const TPosition start = GetPFSPosition(n);
    if (start.BitNo >= PagePerPFSPage)
        throw EQVLException(11831, msg::FSMInvalidBitNo, {start.BitNo, PageDataSize});
    if (start.BitNo == 0) return;
    int32_t dropped = 0;
    int32_t page = n;
    int32_t heldPFS = -1;
    // Walks down to the last page in use; pages 0 to 2 always stay.
    for (; page > 2; --page) {
        const TPosition pfs = GetPFSPosition(page);
        if (pfs.PageNo != heldPFS) {
            LoadMapPage(pfs.PageNo, mkPFS, true, false);
            heldPFS = pfs.PageNo;
        }
        // Map pages within the free tail are dropped too, but do not count as free pages. If 32001
        // to 32004 are free and 31999 is in use, dropped is 4 and the total becomes 32000; the
        // next growth then builds PFS page 32000 anew.
        if (!TestBit(mkPFS, pfs.BitNo))
            ++dropped;
        else if (!IsSystemPage(page))
            break;
    }
    PutMapPages();
    FHeader.TotalPageCount = page + 1;
    if (FHeader.FreePageCount - dropped >= 0) FHeader.FreePageCount -= dropped;
}

} // namespace qvl
