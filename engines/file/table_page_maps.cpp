/*
 * Keeps, for one table, a map of which database pages hold its row starts, row continuations,
 * varchar and BLOB data, and how full each one is. Entry k of the in-memory list names the table
 * PFS page that describes the k-th range of page numbers; that page holds a 16-bit word and a
 * 2-bit kind code per position. Writers ask for a page with room, then set its word, which also
 * corrects the entry's row total and the search hints. Record navigation uses those totals to skip
 * whole ranges. The list itself is loaded from and saved to a stream.
 */
#include "engines/file/table_page_maps.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "platform/endian.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"
#include "storage/page/page_manager.h"
#include "storage/table/table_data.h"

namespace qvl {

// Derives the layout of a table PFS page from the page data size. The table data, its database
// data and its page manager must all exist; each has its own error number.
TQVLTablePageMapsManager::TQVLTablePageMapsManager(TQVLTableData* aTableData,
                                                   int32_t aRandomSearchRetryCount)
    : LTableData(aTableData) {
    if (aTableData == nullptr) throw EQVLException(10500, msg::NilPointerOccured);
    if (aTableData->GetDatabaseData() == nullptr)
        throw EQVLException(10501, msg::NilPointerOccured);
    TQVLPageManager* pages = aTableData->GetPageManager();
    if (pages == nullptr) throw EQVLException(10502, msg::NilPointerOccured);
    // A position costs 16 bits of word and 2 bits of code, hence the 18. With 8000 data bytes that
    // gives 3555 positions: words in bytes 0 to 7109, then 889 bytes of codes from offset 7110,
    // 7999 bytes in all.
    FPFSItemsPerPage = static_cast<uint16_t>(int32_t{pages->GetPageDataSize()} * 8 / 18);
    FPageTypeOffset = static_cast<uint16_t>(2 * int32_t{FPFSItemsPerPage});
    FRandomSearchRetryCount = aRandomSearchRetryCount;
}

// Read from the table data at each call, so that every page access carries the table state of that
// moment.
uint32_t TQVLTablePageMapsManager::State() const {
    return LTableData->GetTableState().TableState;
}

// Row starts and row continuations share the row state type.
TQVLDBStateType TQVLTablePageMapsManager::StateTypeOf(TQVLTablePageType Code) const noexcept {
    switch (Code) {
    case tptVarchar:
        return dbstVarchar;
    case tptBLOB:
        return dbstBLOB;
    default:
        return dbstRow;
    }
}

// Fetches the table PFS page of entry k, which the caller must have checked against the entry
// count. The page type and table id in its header must match, so that a wrong entry raises 50100
// before another object's bytes are read or changed as words and codes.
TQVLPageHandle TQVLTablePageMapsManager::GetTablePFSPage(int32_t SessionID, int32_t k,
                                                         bool ForUpdate) {
    const int32_t pageNo = FTablePFSPageMapItems[static_cast<size_t>(k)].PageNo;
    TQVLPageHandle page =
        LTableData->GetPage(SessionID, pageNo, dbstTablePFS, State(), true, ForUpdate, false);
    const TQVLDiskPageHeader header = page->GetPageHeader();
    if (header.PageType != PageTypeIDTablePFS || header.ObjectID != LTableData->GetTableID())
        throw EQVLException(50100, msg::TPMForeignPage,
                            {pageNo, int32_t{PageTypeIDTablePFS}, LTableData->GetTableID(),
                             int32_t{header.PageType}, header.ObjectID});
    return page;
}

// The last position of entry k that stands for a page below FPageCount. Entries before the last
// are full; with 3555 positions and 5000 pages, entry 1 ends at 4999 % 3555 = 1444. An empty map
// gives -1, which makes the loops over positions run zero times.
int32_t TQVLTablePageMapsManager::LastPosition(int32_t k) const noexcept {
    if (k == FTablePFSPageCount - 1)
        return FPageCount <= 0 ? -1 : (FPageCount - 1) % FPFSItemsPerPage;
    return FPFSItemsPerPage - 1;
}

// Four codes share a byte, the lowest bits first: position 6 is in byte 1, shifted by 4. The code
// says something about a page only when the position's word is not TablePFSNoPage.
TQVLTablePageType TQVLTablePageMapsManager::Code(const TQVLPage& Page, int32_t j) const noexcept {
    const uint8_t b = Page.GetPageData()[FPageTypeOffset + j / 4];
    return static_cast<TQVLTablePageType>((b >> (2 * (j % 4))) & 3);
}

// Clears the two bits of position j before setting them, leaving the three neighbours in the byte
// as they are.
void TQVLTablePageMapsManager::SetCode(TQVLPage& Page, int32_t j, TQVLTablePageType Code) noexcept {
    uint8_t& b = Page.GetPageData()[FPageTypeOffset + j / 4];
    const int shift = 2 * (j % 4);
    b = static_cast<uint8_t>((b & ~(3 << shift)) | ((Code & 3) << shift));
}

// The checked read of a word: what it may hold depends on the kind of page. A row start page
// counts rows, up to FMaxRowsPerPage; a continuation page has 0; varchar and BLOB pages give free
// bytes, up to the page data size. A larger value raises 50101 and does not reach the sums and
// searches.
uint16_t TQVLTablePageMapsManager::Word(const TQVLPage& Page, int32_t j) const {
    const uint16_t w = LoadLE<uint16_t>(Page.GetPageData() + 2 * j);
    if (w == TablePFSNoPage) return w;
    const TQVLTablePageType c = Code(Page, j);
    const int32_t limit = c == tptRowStart      ? FMaxRowsPerPage
                          : c == tptRowContinue ? 0
                                                : Page.GetPageDataSize();
    if (w > limit)
        throw EQVLException(50101, msg::TPMInvalidWord, {Page.GetPageNo(), int32_t{c}, int32_t{w}});
    return w;
}

// Sets the kind code alone; the word, the entry's row total and the hints are SetPageRecordCount's
// work.
void TQVLTablePageMapsManager::SetPageType(int32_t SessionID, int32_t PageNo,
                                           TQVLTablePageType Code) {
    // A negative page number becomes an entry number that is out of range in any map, so the one
    // test below refuses it too.
    const int32_t k = PageNo < 0 ? INT32_MAX : PageNo / FPFSItemsPerPage;
    if (k >= FTablePFSPageCount)
        throw EQVLException(10512, msg::TPMInvalidPageNoCount, {k, FTablePFSPageCount});
    if (TQVLPage* kept = KeptMapOf(k)) {
        SetCode(*kept, PageNo % FPFSItemsPerPage, Code);
        return;
    }
    TQVLPageHandle page = GetTablePFSPage(SessionID, k, true);
    SetCode(*page, PageNo % FPFSItemsPerPage, Code);
    page.Put();
}

// The table PFS page held since an earlier step, when it is the one of entry k, else null. It is
// compared by page number, so k must be a valid entry number.
TQVLPage* TQVLTablePageMapsManager::KeptMapOf(int32_t k) const noexcept {
    return FKeptMap && FKeptMap->GetPageNo() == FTablePFSPageMapItems[static_cast<size_t>(k)].PageNo
               ? FKeptMap.Get()
               : nullptr;
}

// Writes the word of PageNo and brings everything derived from words into line with it: the
// entry's row total, the kept page and the room hints. MapPage may be null or another entry's
// page; then the held page is used, or the right one is fetched. TablePageType must be the kind
// the page is mapped as, because it decides which total and hints are corrected; the code stored
// in the page is not consulted.
void TQVLTablePageMapsManager::SetPageRecordCount(int32_t SessionID, int32_t PageNo,
                                                  TQVLTablePageType TablePageType, uint16_t Value,
                                                  TQVLPage* MapPage) {
    const int32_t k = PageNo < 0 ? INT32_MAX : PageNo / FPFSItemsPerPage;
    if (k >= FTablePFSPageCount)
        throw EQVLException(10513, msg::TPMInvalidPageNoCount, {k, FTablePFSPageCount});
    TQVLPageHandle page;
    if (MapPage == nullptr ||
        MapPage->GetPageNo() != FTablePFSPageMapItems[static_cast<size_t>(k)].PageNo)
        MapPage = KeptMapOf(k);
    if (MapPage == nullptr) {
        page = GetTablePFSPage(SessionID, k, true);
        // Within a row operation the next word set (or read) is most likely on this page too.
        if (FAddDepth > 0) {
            // The handle moves into FKeptMap, so page is empty from here on, and the Put at the
            // end leaves the held page alone.
            FKeptMap = std::move(page);
            MapPage = FKeptMap.Get();
        }
    }
    TQVLPage& map = page ? *page : *MapPage;
    uint8_t* at = map.GetPageData() + 2 * (PageNo % FPFSItemsPerPage);
    const uint16_t old = LoadLE<uint16_t>(at);
    // Only row starts count towards the entry's total. A word going from 7 to 10 adds 3, a freed
    // page with 7 rows takes 7 away, and a page getting its first word of 10 adds 10. Without
    // this, record numbers and GetRecordCount would drift from the words.
    if (TablePageType == tptRowStart) {
        int32_t delta = 0;
        if (Value == TablePFSNoPage && old != TablePFSNoPage)
            delta = -int32_t{old};
        else if (Value != TablePFSNoPage && old != TablePFSNoPage)
            delta = int32_t{Value} - int32_t{old};
        else if (Value != TablePFSNoPage)
            delta = Value;
        int32_t& count = FTablePFSPageMapItems[static_cast<size_t>(k)].PageRecordCount;
        count = static_cast<int32_t>(std::max<int64_t>(0, int64_t{count} + delta));
    }
    // Another page of the kind may now have room the kept one's search passed over; a freed
    // page is no longer the table's.
    if (FKeptRoom[TablePageType & 3].PageNo != PageNo || Value == TablePFSNoPage)
        FKeptRoom[TablePageType & 3] = {};
    if (static_cast<size_t>(k) < FRoomHints.size()) {
        TRoomHint& hint = FRoomHints[static_cast<size_t>(k)][TablePageType & 3];
        const int32_t j = PageNo % FPFSItemsPerPage;
        // From only moves down here: the changed page may now have room, so the next search must
        // not start behind it.
        hint.From = std::min(hint.From, j);
        const size_t b = static_cast<size_t>(j / RoomBlock);
        // A bound lies one above the largest word of its run: 300 free bytes need a bound of at
        // least 301, or a request for exactly 300 would pass the page over. It is only raised
        // here, since lowering it needs a look at the whole run, and a run without a bound stays
        // unknown.
        if (Value != TablePFSNoPage && b < hint.Bounds.size() && hint.Bounds[b] != NoBound)
            hint.Bounds[b] = std::max(hint.Bounds[b], uint32_t{Value} + 1);
    }
    StoreLE<uint16_t>(at, Value);
    if (page) page.Put();
}

// Marks the position as holding no page; the code stays. The kind must be the page's own, so that
// a row page's count leaves the right total.
void TQVLTablePageMapsManager::RemovePage(int32_t SessionID, int32_t PageNo,
                                          TQVLTablePageType TablePageType) {
    SetPageRecordCount(SessionID, PageNo, TablePageType, TablePFSNoPage);
}

// With Held the answer may come from the table PFS page already held, which spares a fetch. The
// code is read even when the word is TablePFSNoPage, so the caller must look at the count before
// relying on the type.
void TQVLTablePageMapsManager::GetPageTypeAndRecordCount(int32_t SessionID, int32_t PageNo,
                                                         TQVLTablePageType& TablePageType,
                                                         uint16_t& PageRecordCount,
                                                         bool Held) {
    const int32_t k = PageNo < 0 ? INT32_MAX : PageNo / FPFSItemsPerPage;
    if (k >= FTablePFSPageCount)
        throw EQVLException(10515, msg::TPMInvalidPageNoCount, {k, FTablePFSPageCount});
    const int32_t j = PageNo % FPFSItemsPerPage;
    if (const TQVLPage* kept = Held ? KeptMapOf(k) : nullptr) {
        TablePageType = Code(*kept, j);
        PageRecordCount = Word(*kept, j);
        return;
    }
    TQVLPageHandle page = GetTablePFSPage(SessionID, k, false);
    TablePageType = Code(*page, j);
    PageRecordCount = Word(*page, j);
    page.Put();
}

// Stamps a fresh page with the type and table id that GetTablePFSPage insists on, and appends it
// to the map. Only the words are filled; the codes need no start value, because searches test the
// word first.
void TQVLTablePageMapsManager::InitTablePFSPage(TQVLPage& Page) {
    TQVLDiskPageHeader header = Page.GetPageHeader();
    header.ObjectID = LTableData->GetTableID();
    header.PageType = PageTypeIDTablePFS;
    Page.SetPageHeader(header);
    AddTablePFSPageToMap(Page.GetPageNo());
    std::memset(Page.GetPageData(), 0xFF, FPageTypeOffset);
}

// A page may be entered once only: two entries sharing a page would overwrite each other's words.
// FRoomHints grows in step, as both lists are indexed by k.
void TQVLTablePageMapsManager::AddTablePFSPageToMap(int32_t PageNo) {
    if (FTablePFSPageCount < 0)
        throw EQVLException(10703, msg::DPMInvalidPageNo, {FTablePFSPageCount});
    for (int32_t i = 0; i < FTablePFSPageCount; ++i)
        if (FTablePFSPageMapItems[static_cast<size_t>(i)].PageNo == PageNo)
            throw EQVLException(10480, msg::TPMCannotAddPFSPage,
                                {FTablePFSPageCount, i, PageNo, PageNo});
    // Appended: entry k describes the k-th range of pages whatever its own page number.
    FTablePFSPageMapItems.push_back({PageNo, 0});
    FRoomHints.emplace_back();
    ++FTablePFSPageCount;
}

// Gets a new page and records its kind, first extending the map until an entry covers its page
// number. The word is still unset on return: until SetPageRecordCount gives it one, the searches
// do not see the page.
TQVLPageHandle TQVLTablePageMapsManager::AddPage(int32_t SessionID,
                                                 TQVLTablePageType TablePageType) {
    TQVLPageHandle page =
        LTableData->AddPage(SessionID, StateTypeOf(TablePageType), State(), false);
    const int32_t pageNo = page->GetPageNo();
    if (pageNo >= FPageCount) {
        // The entries needed for c pages, rounded up, less those there are. With 3555 positions,
        // one entry and new page 3600, c is 3601 and (3601 + 3554) / 3555 - 1 = 1 more. A page
        // number far ahead may need several at once.
        const int32_t c = pageNo + 1;
        const int64_t needed =
            (int64_t{c} + FPFSItemsPerPage - 1) / FPFSItemsPerPage - FTablePFSPageCount;
        if (needed == 1) {
            TQVLPageHandle pfs = LTableData->AddPage(SessionID, dbstTablePFS, State(), false);
            InitTablePFSPage(*pfs);
            pfs.Put();
        } else if (needed > 1) {
            TQVLPageArray pages;
            LTableData->AddPages(pages, static_cast<int32_t>(needed), false, SessionID,
                                 dbstTablePFS, State(), true);
            for (int32_t i = 0; i < pages.GetCount(); ++i) {
                TQVLPageHandle pfs = LTableData->GetPage(SessionID, pages.GetItem(i), dbstTablePFS,
                                                         State(), false, true, false);
                InitTablePFSPage(*pfs);
                pfs.Put();
            }
        }
        // Raised only when the entries exist, as LastPosition takes the last entry to be the one
        // that contains page FPageCount - 1.
        FPageCount = c;
    }
    SetPageType(SessionID, pageNo, TablePageType);
    return page;
}

// Tells from the bounds alone that entry k has no varchar or BLOB page with Size free bytes, which
// spares fetching its table PFS page. False means only that a search is needed: rows have no
// bounds, and neither has an entry that was not searched yet.
bool TQVLTablePageMapsManager::NoRoomKnown(int32_t k, TQVLTablePageType Code,
                                           int32_t Size) const noexcept {
    if (Code != tptVarchar && Code != tptBLOB) return false;
    if (static_cast<size_t>(k) >= FRoomHints.size()) return false;
    const TRoomHint& hint = FRoomHints[static_cast<size_t>(k)][Code & 3];
    const int32_t last = LastPosition(k);
    if (last < 0) return true;
    const size_t blocks = static_cast<size_t>(last / RoomBlock + 1);
    if (hint.Bounds.size() < blocks) return false;
    // From the last run down: room is most often where pages were added last.
    const uint32_t size = static_cast<uint32_t>(std::max(Size, 0));
    for (size_t b = blocks; b-- > 0;)
        if (hint.Bounds[b] > size) return false;
    return true;
}

// Looks in one entry for a page of the kind with room and returns its position, or -1. For rows
// Size is a row count and a page fits when it has fewer rows; for the other kinds it is a byte
// count and a page fits when at least that much is free. Each search leaves in the entry's hint
// what it learned, so that the next one can skip the same pages.
int32_t TQVLTablePageMapsManager::FindPageWithRoom(const TQVLPage& Page, int32_t k,
                                                   TQVLTablePageType Code, int32_t Size,
                                                   uint16_t& Found) const {
    const int32_t last = LastPosition(k);
    const bool rows = Code == tptRowStart;
    TRoomHint spare;
    TRoomHint& hint = static_cast<size_t>(k) < FRoomHints.size()
                          ? FRoomHints[static_cast<size_t>(k)][Code & 3]
                          : spare;
    // The word of position j when a page of the kind asked for is there, else -1: Code and Word
    // of every position a search passes, read straight from the page (a search passes a dozen
    // positions or more for every row or item added), the limit fixed by the kind.
    const uint8_t* data = Page.GetPageData();
    const int32_t limit = rows                      ? FMaxRowsPerPage
                          : Code == tptRowContinue ? 0
                                                   : Page.GetPageDataSize();
    auto wordOfKind = [&](int32_t j) -> int32_t {
        // The unset word is tested before the code, and a word above the limit goes to Word for
        // its exception.
        const uint16_t w = LoadLE<uint16_t>(data + 2 * j);
        if (w == TablePFSNoPage) return -1;
        const uint8_t b = data[FPageTypeOffset + j / 4];
        if (static_cast<TQVLTablePageType>((b >> (2 * (j % 4))) & 3) != Code) return -1;
        if (w > limit) return Word(Page, j); // raises 50101
        return w;
    };
    // Varchar and BLOB pages vary in free space, so a single start position would not do. Each run
    // of RoomBlock positions has a bound, and From with Below describes the pages before the last
    // hit.
    if (!rows && Code != tptRowContinue) {
        // Items: runs whose bound says no word reaches Size are passed over.
        const size_t blocks = static_cast<size_t>((FPFSItemsPerPage + RoomBlock - 1) / RoomBlock);
        if (hint.Bounds.size() != blocks) hint.Bounds.assign(blocks, NoBound);
        // The pages below From had less than Below free bytes: a request for at least as much
        // starts there. Passed is the bound of every word below the place the search reached.
        const uint32_t size = static_cast<uint32_t>(std::max(Size, 0));
        // With Below at 150, a request for 180 bytes may start at From, since every page before it
        // has less than 150 free. A request for 100 could fit in one of those, so it starts at 0
        // and claims nothing about them.
        const bool atFrom = size >= hint.Below;
        const uint32_t below = atFrom ? hint.Below : 0;
        const int32_t from = atFrom ? std::max(hint.From, 0) : 0;
        uint32_t passed = below;
        for (int32_t start = from / RoomBlock * RoomBlock; start <= last; start += RoomBlock) {
            uint32_t& bound = hint.Bounds[static_cast<size_t>(start / RoomBlock)];
            // Every word of the run is below its bound, so none reaches size. The bound still goes
            // into passed, which must cover skipped pages as well as those looked at.
            if (bound <= size) {
                passed = std::max(passed, bound);
                continue;
            }
            const int32_t first = std::max(start, from);
            const int32_t end = std::min(start + RoomBlock - 1, last);
            uint32_t seen = 0;
            for (int32_t j = first; j <= end; ++j) {
                const int32_t w = wordOfKind(j);
                if (w < 0) continue;
                // The run's own bound stays as it was, because the positions after j were not
                // looked at.
                if (w >= Size) {
                    Found = static_cast<uint16_t>(w);
                    hint.From = j;
                    hint.Size = Size;
                    hint.Below = std::max(passed, seen);
                    return j;
                }
                seen = std::max(seen, static_cast<uint32_t>(w) + 1);
            }
            // Positions past the last page carry no word yet: a page added there raises the
            // bound when its word is set. The positions of the run below From lie below Below.
            bound = first == start ? seen : std::min(bound, std::max(seen, below));
            passed = std::max(passed, seen);
        }
        // One past the last position, so that a page added later is the first one the next search
        // sees.
        hint.From = last + 1;
        hint.Size = Size;
        hint.Below = passed;
        return -1;
    }
    // The pages before From failed for hint.Size, so they fail for any request at least as
    // demanding. For rows that is a smaller or equal Size: pages that all have 20 rows or more
    // cannot serve a limit of 15. For continuation pages it is a larger or equal one.
    const bool skip = rows ? Size <= hint.Size : Size >= hint.Size;
    for (int32_t j = skip ? std::max(hint.From, 0) : 0; j <= last; ++j) {
        const int32_t w = wordOfKind(j);
        if (w < 0) continue;
        if (rows ? w < Size : w >= Size) {
            Found = static_cast<uint16_t>(w);
            hint.From = j;
            hint.Size = Size;
            return j;
        }
    }
    hint.From = last + 1;
    hint.Size = Size;
    return -1;
}

// A value above every free-byte word of entry k, or NoBound while its runs have not been set up by
// a search. An entry without positions gives 0, which does not affect a maximum taken over
// entries.
uint32_t TQVLTablePageMapsManager::EntryBound(int32_t k, TQVLTablePageType Code) const noexcept {
    if (static_cast<size_t>(k) >= FRoomHints.size()) return NoBound;
    const TRoomHint& hint = FRoomHints[static_cast<size_t>(k)][Code & 3];
    const int32_t last = LastPosition(k);
    if (last < 0) return 0;
    const size_t blocks = static_cast<size_t>(last / RoomBlock + 1);
    if (hint.Bounds.size() < blocks) return NoBound;
    uint32_t bound = 0;
    for (size_t b = 0; b < blocks; ++b) bound = std::max(bound, hint.Bounds[b]);
    return bound;
}

// Finds or makes a page for new data in three steps: the page kept from the last request, then a
// search of the entries from the last one, then a new page. PageRecordCount gets the word found,
// or TablePFSNoPage for a new page. MapPage comes back filled only when the table PFS page was
// taken for update and no add scope holds it; otherwise SetPageRecordCount finds the held page or
// fetches it.
TQVLPageHandle TQVLTablePageMapsManager::GetPageForAddingNewData(int32_t SessionID,
                                                                 TQVLTablePageType TablePageType,
                                                                 int32_t Size,
                                                                 uint16_t& PageRecordCount,
                                                                 TQVLPageHandle* MapPage,
                                                                 const TQVLPageExtent* Extent) {
    if (MapPage != nullptr) MapPage->Put();
    const bool rows = TablePageType == tptRowStart;
    const int32_t count = FTablePFSPageCount;
    // With a retry count of 10 and 4 entries, entries 3, 2, 1 and 0 are all tried. With 50
    // entries, entry 49 comes first and then up to nine random ones, so a miss no longer proves
    // that the table has no room.
    const bool sequential = FRandomSearchRetryCount >= count;
    // The found page, held for update; the table PFS page that holds its word goes to the
    // caller when it asked for it and it was taken for update.
    auto take = [&](int32_t pageNo, uint16_t found, TQVLPageHandle& pfs,
                    bool kept) -> TQVLPageHandle {
        // A run's held page of the kind is taken as it is (its mark kept it already).
        const TQVLPageHandle& held = FRunPages[TablePageType & 3];
        const bool reuse = FRun != nullptr && held && held->GetPageNo() == pageNo;
        TQVLPageHandle page =
            reuse ? TQVLPageHandle(nullptr, held.Get())
            : Extent != nullptr && LTableData->FCache != nullptr
                ? LTableData->FCache->GetPage(SessionID, pageNo, StateTypeOf(TablePageType),
                                              State(), true, true, false, *Extent)
                : LTableData->GetPage(SessionID, pageNo, StateTypeOf(TablePageType), State(),
                                      true, true, false);
        // The handle returned does not keep the page in this case; FRunPages does. It is good only
        // until that slot is replaced or ReleaseRun puts the page back.
        if (FRun != nullptr && !reuse) {
            // A run keeps the page for its next row; the caller gets it without a use.
            FRunPages[TablePageType & 3] = std::move(page);
            page = TQVLPageHandle(nullptr, FRunPages[TablePageType & 3].Get());
        }
        if (kept && pfs && MapPage != nullptr)
            *MapPage = std::move(pfs);
        else if (pfs)
            pfs.Put();
        PageRecordCount = found;
        return page;
    };
    // Entry k's table PFS page: the one an add scope holds, or fetched (for update when kept; an
    // add scope then holds it, otherwise it goes to Handle).
    auto mapOf = [&](int32_t k, bool keep, TQVLPageHandle& Handle) -> TQVLPage* {
        // A held page is used only when the map page is wanted for update; a plain look at an
        // entry fetches its own handle and leaves FKeptMap as it is.
        if (TQVLPage* held = keep ? KeptMapOf(k) : nullptr) return held;
        Handle = GetTablePFSPage(SessionID, k, keep);
        TQVLPage* map = Handle.Get();
        if (keep && FAddDepth > 0) FKeptMap = std::move(Handle);
        return map;
    };
    // The page the last request of the kind got, while nothing can have given a page that the
    // search prefers room since: its word says whether it still has room for this request.
    TKeptRoom& kept = FKeptRoom[TablePageType & 3];
    if (kept.PageNo >= 0) {
        const int32_t k = kept.PageNo / FPFSItemsPerPage;
        const int32_t j = kept.PageNo % FPFSItemsPerPage;
        // The kept page is the right choice only if the pages passed over before it cannot serve
        // this request. For rows they all had at least kept.Size rows; for items they all had less
        // than kept.Below bytes free. A smaller item must search again, or the gaps it fits in
        // would stay unused.
        const bool fits = rows ? Size <= kept.Size : Size >= 0 && uint32_t(Size) >= kept.Below;
        if (fits && k < count && j <= LastPosition(k)) {
            const bool keep = MapPage != nullptr || FAddDepth > 0;
            TQVLPageHandle pfs;
            TQVLPage* map = mapOf(k, keep, pfs);
            const uint16_t w = LoadLE<uint16_t>(map->GetPageData() + 2 * j);
            if (w != TablePFSNoPage && Code(*map, j) == TablePageType) {
                const int32_t limit = rows                            ? FMaxRowsPerPage
                                      : TablePageType == tptRowContinue ? 0
                                                                        : map->GetPageDataSize();
                if (w > limit) Word(*map, j); // raises 50101
                if (rows ? w < Size : w >= Size) return take(kept.PageNo, w, pfs, keep);
            }
        }
        // Too full by now, or not the right choice for this Size: it is forgotten and the search
        // below picks the next one.
        kept = {};
    }
    if (count > 0) {
        std::set<int32_t> tried;
        // Items: the bound below which every free-byte word of the entries tried before the
        // one that has room lies (items smaller than it may fit in those).
        uint32_t above = 0;
        for (int32_t t = 0; t < FRandomSearchRetryCount; ++t) {
            int32_t k;
            if (sequential) {
                if (t >= count) break;
                k = count - 1 - t;
            } else {
                k = t == 0 ? count - 1
                           : static_cast<int32_t>(FRandom() % 2147483647u % uint32_t(count));
                // An entry drawn a second time uses up its try, so the loop ends after
                // FRandomSearchRetryCount turns whatever the random numbers are.
                if (!tried.insert(k).second) continue;
            }
            const bool noRoom = NoRoomKnown(k, TablePageType, Size);
            if (noRoom) {
                above = std::max(above, EntryBound(k, TablePageType));
                continue;
            }
            // The last entry, where room usually is, is taken for the word's update at once when
            // the caller or an add scope keeps it (a miss there leaves a page changed by nothing).
            const bool keep = (MapPage != nullptr || FAddDepth > 0) && t == 0;
            TQVLPageHandle pfs;
            TQVLPage* map = mapOf(k, keep, pfs);
            uint16_t found = 0;
            const int32_t j = FindPageWithRoom(*map, k, TablePageType, Size, found);
            if (j < 0) {
                above = std::max(above, EntryBound(k, TablePageType));
                continue;
            }
            const int32_t pageNo = k * FPFSItemsPerPage + j;
            // Kept when the entries before it were all looked at (a random search's choice is
            // not kept, unless it is the last entry, which every search looks at first).
            if (sequential || t == 0) {
                const uint32_t below = FRoomHints.size() > static_cast<size_t>(k)
                                           ? FRoomHints[static_cast<size_t>(k)][TablePageType & 3].Below
                                           : NoBound;
                // Below must hold for every page passed over, in this entry and in those tried
                // before it, hence the larger of the two. Without a known bound no later item
                // could be judged against it, so nothing is kept.
                kept = {pageNo, Size, std::max(below, above)};
                if (!rows && kept.Below == NoBound) kept = {};
            }
            return take(pageNo, found, pfs, keep);
        }
    }
    TQVLPageHandle page = AddPage(SessionID, TablePageType);
    PageRecordCount = TablePFSNoPage;
    if (FRun != nullptr) {
        FRunPages[TablePageType & 3] = std::move(page);
        page = TQVLPageHandle(nullptr, FRunPages[TablePageType & 3].Get());
    }
    // Every page of the kind had no room for this request (when the search looked at every
    // entry): the new page is where the next one that needs as much goes.
    if (sequential) {
        // Each entry was found to have no Size free bytes, so Size itself is a valid bound where
        // the entry's own is higher or unknown. For a request of 200 and entry bounds of 121 and
        // NoBound, below becomes 200. Rows are judged by kept.Size and leave it at 0.
        uint32_t below = 0;
        for (int32_t k = 0; k < count && !rows; ++k)
            below = std::max(below, std::min(EntryBound(k, TablePageType),
                                             static_cast<uint32_t>(std::max(Size, 0))));
        kept = {page->GetPageNo(), Size, below};
    }
    return page;
}

// What must stay equal between two rows for the held pages to be reused: the cache's count of
// private changes and the table state. Without a cache the stamp is invalid, and no run is
// started.
TQVLTablePageMapsManager::TRunStamp TQVLTablePageMapsManager::RunStampNow() const {
    const TQVLCache* cache = LTableData->FCache.get();
    if (cache == nullptr) return {};
    return {cache->GetPrivateChangeCount(), State(), true};
}

// Starts a row of a run, a series of rows that reuses the pages it holds. They survive only when
// the same Run goes on, its previous row reached EndRunRow and the stamp has not changed;
// otherwise they are put back and fetched anew. Run serves as an identity and is never
// dereferenced here.
void TQVLTablePageMapsManager::BeginRunRow(const void* Run) {
    if (Run == nullptr) {
        ReleaseRun();
        return;
    }
    const TRunStamp now = RunStampNow();
    if (Run != FRun || !FRunStamp.Valid || !now.Valid ||
        now.PrivateChanges != FRunStamp.PrivateChanges || now.State != FRunStamp.State)
        ReleaseRun();
    FRun = now.Valid ? Run : nullptr;
    // Until the row ends well: a row that fails leaves nothing to trust.
    FRunStamp.Valid = false;
}

// Makes the held pages valid for the next row. A row that fails before this call leaves the stamp
// invalid, so the next BeginRunRow releases them.
void TQVLTablePageMapsManager::EndRunRow() noexcept {
    if (FRun == nullptr) return;
    try {
        FRunStamp = RunStampNow();
    } catch (...) {
        FRunStamp.Valid = false;
    }
}

// Each page is put back in its own try block, so that one failure does not leave the others held.
// The held table PFS page stays while an add scope is open, because that scope still uses it.
void TQVLTablePageMapsManager::ReleaseRun() noexcept {
    FRun = nullptr;
    FRunStamp = {};
    for (TQVLPageHandle& page : FRunPages) {
        try {
            page.Put();
        } catch (...) {
        }
    }
    if (FAddDepth == 0) {
        try {
            FKeptMap.Put();
        } catch (...) {
        }
    }
}

// Walks from position j of entry k in the direction of Step to the next row start page and returns
// its page number, or -1 at the end of the map. A start just outside the entry, -1 or one past its
// end, makes the inner loop run zero times and the walk goes on in the neighbouring entry.
int32_t TQVLTablePageMapsManager::FindRowBegin(int32_t SessionID, int32_t k, int32_t j, int Step) {
    for (; k >= 0 && k<FTablePFSPageCount; k += Step, j = Step> 0 ? 0 : INT32_MAX) {
        // An entry whose total is 0 is passed over without reading its page. Within the other
        // entries a row page with a word of 0 is still returned, so the page found may have no
        // rows.
        if (FTablePFSPageMapItems[static_cast<size_t>(k)].PageRecordCount <= 0) continue;
        TQVLPageHandle page = GetTablePFSPage(SessionID, k, false);
        const int32_t last = LastPosition(k);
        for (int32_t p = Step > 0 ? j : std::min(j, last); p >= 0 && p <= last; p += Step) {
            if (Word(*page, p) != TablePFSNoPage && Code(*page, p) == tptRowStart) {
                page.Put();
                return k * FPFSItemsPerPage + p;
            }
        }
        page.Put();
    }
    return -1;
}

int32_t TQVLTablePageMapsManager::GetFirstRowBeginPageNo(int32_t SessionID) {
    return FTablePFSPageCount == 0 ? -1 : FindRowBegin(SessionID, 0, 0, +1);
}

int32_t TQVLTablePageMapsManager::GetLastRowBeginPageNo(int32_t SessionID) {
    return FTablePFSPageCount == 0 ? -1
                                   : FindRowBegin(SessionID, FTablePFSPageCount - 1, INT32_MAX, -1);
}

int32_t TQVLTablePageMapsManager::GetNextRowBeginPageNo(int32_t SessionID, int32_t PageNo) {
    if (PageNo < 0) return -1;
    const int32_t k0 = PageNo / FPFSItemsPerPage;
    if (k0 > FTablePFSPageCount - 1) return -1;
    return FindRowBegin(SessionID, k0, PageNo % FPFSItemsPerPage + 1, +1);
}

int32_t TQVLTablePageMapsManager::GetPriorRowBeginPageNo(int32_t SessionID, int32_t PageNo) {
    if (PageNo < 0) return -1;
    const int32_t k0 = PageNo / FPFSItemsPerPage;
    if (k0 > FTablePFSPageCount - 1) return -1;
    return FindRowBegin(SessionID, k0, PageNo % FPFSItemsPerPage - 1, -1);
}

// The number of rows on all row pages before the record's page; PageItemNo is not added. The
// entries before k contribute their totals and only entry k's page is read: a total of 100 and
// words of 7 and 5 before the page give 112. Pages outside the map give -1.
int64_t TQVLTablePageMapsManager::GetRecNoByRecordID(int32_t SessionID,
                                                     const TQVLRecordID& RecordID) {
    const int32_t pageNo = RecordID.PageNo;
    if (FTablePFSPageCount == 0 || pageNo < 0) return -1;
    const int32_t k = pageNo / FPFSItemsPerPage;
    if (k >= FTablePFSPageCount) return -1;
    int64_t sum = 0;
    for (int32_t i = 0; i < k; ++i)
        sum += FTablePFSPageMapItems[static_cast<size_t>(i)].PageRecordCount;
    TQVLPageHandle page = GetTablePFSPage(SessionID, k, false);
    // Stops before the record's own page, and at the entry's last position when the page number
    // lies beyond it.
    const int32_t end = std::min(pageNo % FPFSItemsPerPage, LastPosition(k) + 1);
    for (int32_t j = 0; j < end; ++j) {
        const uint16_t w = Word(*page, j);
        if (w != TablePFSNoPage && Code(*page, j) == tptRowStart) sum += w;
    }
    page.Put();
    return sum;
}

// Finds the record with the zero-based number RecNo, first by entry totals and then by the words
// of one entry. For RecNo 112 with a first total of 100 and words 7, 5 and 9 next, the sum reaches
// 112 at the third page and the item number is 0. A number past the end gives page -1.
TQVLRecordID TQVLTablePageMapsManager::GetRecordIDByRecNo(int32_t SessionID, int64_t RecNo) {
    TQVLRecordID result{-1, 0};
    if (FTablePFSPageCount == 0 || RecNo < 0) return result;
    int64_t sum = 0;
    int32_t k = 0;
    for (; k < FTablePFSPageCount; ++k) {
        const int32_t inEntry = FTablePFSPageMapItems[static_cast<size_t>(k)].PageRecordCount;
        if (RecNo < sum + inEntry) break;
        sum += inEntry;
    }
    if (k >= FTablePFSPageCount) return result;
    TQVLPageHandle page = GetTablePFSPage(SessionID, k, false);
    const int32_t last = LastPosition(k);
    for (int32_t j = 0; j <= last; ++j) {
        const uint16_t w = Word(*page, j);
        if (w == TablePFSNoPage || Code(*page, j) != tptRowStart) continue;
        if (RecNo < sum + w) {
            result.PageNo = k * FPFSItemsPerPage + j;
            result.PageItemNo = static_cast<uint16_t>(RecNo - sum);
            break;
        }
        sum += w;
    }
    page.Put();
    return result;
}

// Adds the entry totals and reads no page, so it is exactly as good as the corrections made in
// SetPageRecordCount.
int64_t TQVLTablePageMapsManager::GetRecordCount() const noexcept {
    int64_t sum = 0;
    for (const auto& item : FTablePFSPageMapItems)
        sum += item.PageRecordCount;
    return sum;
}

// Gives back every mapped page and the table PFS pages themselves. The list is complete before
// anything is removed, since the map pages that name the others go too, and the entries are
// cleared only after RemovePages succeeds. Words are read without Word's range check, so that an
// invalid one does not stop the emptying.
void TQVLTablePageMapsManager::Empty(int32_t SessionID) {
    if (FTablePFSPageCount == 0) return;
    std::vector<int32_t> pages;
    for (int32_t k = 0; k < FTablePFSPageCount; ++k) {
        TQVLPageHandle page = GetTablePFSPage(SessionID, k, false);
        const int32_t last = LastPosition(k);
        for (int32_t j = 0; j <= last; ++j)
            if (LoadLE<uint16_t>(page->GetPageData() + 2 * j) != TablePFSNoPage)
                pages.push_back(k * FPFSItemsPerPage + j);
        page.Put();
        pages.push_back(FTablePFSPageMapItems[static_cast<size_t>(k)].PageNo);
    }
    // A damaged map may name a table PFS page as a data page too: every page goes once.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    TQVLPageArray list;
    list.SetSize(static_cast<int32_t>(pages.size()));
    for (size_t i = 0; i < pages.size(); ++i)
        list.SetItem(static_cast<int32_t>(i), pages[i]);
    // The held handles go before the pages they refer to are removed.
    ReleaseRun();
    FKeptMap = {};
    FKeptRoom = {};
    LTableData->RemovePages(list, SessionID, dbstData, State(), 0);
    FTablePFSPageMapItems.clear();
    FRoomHints.clear();
    FTablePFSPageCount = 0;
    FPageCount = 0;
}

// Reads the page count, the entry count and 8 bytes per entry. Everything is read into locals and
// checked before the first member changes, so a stream that is refused leaves the present map as
// it was.
void TQVLTablePageMapsManager::LoadFileFromStream(TStream& Stream) {
    const int32_t pageCount = LoadValueFromStream<int32_t>(Stream, 11773);
    const int32_t count = LoadCountFromStream(Stream, 11774, 8);
    const int64_t expected =
        pageCount < 0 ? -1 : (int64_t{pageCount} + FPFSItemsPerPage - 1) / FPFSItemsPerPage;
    // The entry count must be exactly what the page count needs, rounded up: 3601 pages at 3555
    // positions take 2 entries. LastPosition and all range tests rest on this; a negative page
    // count matches nothing.
    if (expected != count) throw EQVLException(50102, msg::TPMInvalidStream, {pageCount, count});
    std::vector<TQVLTablePFSPageMapItem> items(static_cast<size_t>(count));
    for (auto& item : items) {
        item.PageNo = LoadValueFromStream<int32_t>(Stream, 11775);
        item.PageRecordCount = LoadValueFromStream<int32_t>(Stream, 11775);
    }
    const int32_t total = count == 0 ? 0 : LTableData->GetPageManager()->GetPageCount();
    std::set<int32_t> seen;
    for (int32_t i = 0; i < count; ++i) {
        const auto& item = items[static_cast<size_t>(i)];
        // Every entry must name an existing page that no other entry names, and have a total that
        // is not negative.
        if (item.PageNo < 0 || item.PageNo >= total || item.PageRecordCount < 0 ||
            !seen.insert(item.PageNo).second)
            throw EQVLException(50103, msg::TPMInvalidStreamItem,
                                {i, item.PageNo, item.PageRecordCount, total});
    }
    // Held pages, kept pages and hints describe the old map and would send searches to wrong
    // positions in the new one.
    ReleaseRun();
    FKeptMap = {};
    FKeptRoom = {};
    FPageCount = pageCount;
    FTablePFSPageCount = count;
    FTablePFSPageMapItems = std::move(items);
    FRoomHints.assign(static_cast<size_t>(count), {});
}

// Writes the fields in the order and sizes LoadFileFromStream expects; hints and held pages are
// not saved.
void TQVLTablePageMapsManager::SaveFileToStream(TStream& Stream) const {
    SaveValueToStream<int32_t>(FPageCount, Stream, 11770);
    SaveValueToStream<int32_t>(FTablePFSPageCount, Stream, 11771);
    // The entries go in few writes, through a buffer on the stack: the map is saved (or copied
    // for a statement's mark) with every change of a row.
    constexpr size_t Chunk = 256;
    uint8_t bytes[Chunk * 8];
    const size_t count = FTablePFSPageMapItems.size();
    for (size_t from = 0; from < count; from += Chunk) {
        // The last write takes only what is left: 600 entries go as 256, 256 and 88.
        const size_t n = std::min(Chunk, count - from);
        uint8_t* at = bytes;
        for (size_t i = from; i < from + n; ++i) {
            StoreLE<int32_t>(at, FTablePFSPageMapItems[i].PageNo);
            StoreLE<int32_t>(at + 4, FTablePFSPageMapItems[i].PageRecordCount);
            at += 8;
        }
        SaveDataToStream(bytes, static_cast<int32_t>(n * 8), Stream, 11772);
    }
}

} // namespace qvl
