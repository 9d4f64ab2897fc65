// The page map of one disk table: which database pages hold the table's rows and data items,
// the kind of each page, how many rows a row page holds and how many bytes an item page still
// has free. The map lives in table PFS pages (page type 13); each describes a fixed range of N
// database pages: a 16-bit word per page (0xFFFF: not the table's; else its row count or free
// bytes) followed by a 2-bit page kind per page. A summary (one entry per table PFS page: its
// page number and the rows of the row pages it describes) stays in memory and is saved in the
// table's most-updated-data file.
//
// Entry k always describes the database pages k x N .. k x N + N - 1: new entries are appended
// in range order, whatever page numbers the database gives their table PFS pages.
//
// No lock of its own: the table object calls it with the table's syncs held. Every table PFS
// page read is checked (page type 13, the table's id, words within their limits) before use.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "core/shared_types.h"
#include "platform/stream.h"
#include "storage/page/page_handle.h"

namespace qvl {

class TQVLPage;
struct TQVLPageExtent;
class TQVLTableData;

// One summary entry: the table PFS page and the rows of the row pages it describes.
struct TQVLTablePFSPageMapItem {
    int32_t PageNo;
    int32_t PageRecordCount;
};

inline constexpr uint16_t TablePFSNoPage = 0xFFFF;

class TQVLTablePageMapsManager {
public:
    // 10500 nil table object, 10501 without database object, 10502 without page manager.
    TQVLTablePageMapsManager(TQVLTableData* aTableData, int32_t aRandomSearchRetryCount);
    ~TQVLTablePageMapsManager() = default;
    TQVLTablePageMapsManager(const TQVLTablePageMapsManager&) = delete;
    TQVLTablePageMapsManager& operator=(const TQVLTablePageMapsManager&) = delete;

    // A new database page of the table, held for update, entered with its kind; its word stays
    // 0xFFFF until the caller sets it.
    TQVLPageHandle AddPage(int32_t SessionID, TQVLTablePageType TablePageType);
    // The page's word becomes 0xFFFF (a row-start page's rows leave the summary).
    void RemovePage(int32_t SessionID, int32_t PageNo, TQVLTablePageType TablePageType);
    // A page held for update: a row page with fewer than Size rows, or an item page with at
    // least Size free bytes; PageRecordCount is its word, 0xFFFF for a newly added page.
    // MapPage (optional): when the page was found in the map, the table PFS page that holds its
    // word, held for update, for the SetPageRecordCount that follows (one fetch of it instead of
    // two); empty otherwise. Extent (optional): what of a found page a statement mark keeps
    // (the whole page without it).
    TQVLPageHandle GetPageForAddingNewData(int32_t SessionID, TQVLTablePageType TablePageType,
                                           int32_t Size, uint16_t& PageRecordCount,
                                           TQVLPageHandle* MapPage = nullptr,
                                           const TQVLPageExtent* Extent = nullptr);
    // Row-start pages in page order; -1 when there is none.
    int32_t GetFirstRowBeginPageNo(int32_t SessionID);
    int32_t GetLastRowBeginPageNo(int32_t SessionID);
    int32_t GetNextRowBeginPageNo(int32_t SessionID, int32_t PageNo);
    int32_t GetPriorRowBeginPageNo(int32_t SessionID, int32_t PageNo);
    // Rows in the row-start pages below RecordID.PageNo; -1 beyond the table PFS pages.
    int64_t GetRecNoByRecordID(int32_t SessionID, const TQVLRecordID& RecordID);
    // {row page, position of the row in it} of the 0-based RecNo; PageNo -1 when none.
    TQVLRecordID GetRecordIDByRecNo(int32_t SessionID, int64_t RecNo);
    int64_t GetRecordCount() const noexcept;
    // Held: a change inside a TAddScope (under the table's write sync) that reads the word from
    // the table PFS page the scope holds when it is that page; readers never look there.
    void GetPageTypeAndRecordCount(int32_t SessionID, int32_t PageNo,
                                   TQVLTablePageType& TablePageType, uint16_t& PageRecordCount,
                                   bool Held = false);
    // Sets the page's word (and the summary's row count for a row-start page). MapPage: a table
    // PFS page held for update (GetPageForAddingNewData's), used when it is the one of PageNo.
    void SetPageRecordCount(int32_t SessionID, int32_t PageNo, TQVLTablePageType TablePageType,
                            uint16_t Value, TQVLPage* MapPage = nullptr);
    // Frees every page the map knows and every table PFS page.
    void Empty(int32_t SessionID);

    // While a TAddScope stands (one row operation: a row and its data items, added or deleted),
    // the table PFS page of the last entry that an add or a word's update took for update stays
    // held, so the words of one row fetch it once; the change's own reads of a word may look
    // there (GetPageTypeAndRecordCount's Held). Nothing between them ends the change or a mark
    // of it.
    class TAddScope {
    public:
        explicit TAddScope(TQVLTablePageMapsManager& Maps) noexcept : FMaps(Maps) {
            ++FMaps.FAddDepth;
        }
        ~TAddScope() {
            if (--FMaps.FAddDepth == 0 && FMaps.FRun == nullptr) FMaps.FKeptMap = {};
        }
        TAddScope(const TAddScope&) = delete;
        TAddScope& operator=(const TAddScope&) = delete;

    private:
        TQVLTablePageMapsManager& FMaps;
    };
    // A run of adds: the rows of one inserting statement inside a transaction, under the
    // statement's mark, which has kept every page the run changes from its first change on. From
    // one row of the run to the next, the table PFS page of the add scope and, per page kind,
    // the page the last add went to stay held, so that the next row takes none of them from the
    // cache again. They are trusted only while nothing else changed a page of the table's cache
    // (its private-change count, which every page taken for a change, every rollback, cancel
    // and apply moves, stands as the run's last row left it) and the table's state stands: a
    // row that meets anything else gives them back and takes its pages as any add does. Any
    // other change of the maps, and the run's end, gives them back too.
    // BeginRunRow opens an add of Run (nullptr: an add outside a run), EndRunRow closes one
    // that ended well.
    void BeginRunRow(const void* Run);
    void EndRunRow() noexcept;
    void ReleaseRun() noexcept;
    // The page of the kind that the run holds from its earlier rows, as they left it (nullptr:
    // none); asked after BeginRunRow, before the row's own adds.
    TQVLPage* RunPage(TQVLTablePageType TablePageType) const noexcept {
        return FRun != nullptr ? FRunPages[TablePageType & 3].Get() : nullptr;
    }
    // FPageCount, FTablePFSPageCount, then the entries (PageNo, PageRecordCount), Int32 each.
    // Loading checks the form against the file before it changes anything.
    void LoadFileFromStream(TStream& Stream);
    void SaveFileToStream(TStream& Stream) const;

    // The largest word a row-start page may carry (the record manager's rows per page).
    void SetMaxRowsPerPage(int32_t Value) noexcept { FMaxRowsPerPage = Value; }
    int32_t GetPageCount() const noexcept { return FPageCount; }
    int32_t GetTablePFSPageCount() const noexcept { return FTablePFSPageCount; }
    uint16_t GetPFSItemsPerPage() const noexcept { return FPFSItemsPerPage; }
    const std::vector<TQVLTablePFSPageMapItem>& GetItems() const noexcept {
        return FTablePFSPageMapItems;
    }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLTableData* LTableData; // not owned
    uint16_t FPFSItemsPerPage = 0;
    uint16_t FPageTypeOffset = 0;
    int32_t FRandomSearchRetryCount = 0;
    int32_t FPageCount = 0;
    int32_t FTablePFSPageCount = 0;
    std::vector<TQVLTablePFSPageMapItem> FTablePFSPageMapItems;

private:
    uint32_t State() const;
    TQVLDBStateType StateTypeOf(TQVLTablePageType Code) const noexcept;
    // Entry k's table PFS page, checked; for update or for reading.
    TQVLPageHandle GetTablePFSPage(int32_t SessionID, int32_t k, bool ForUpdate);
    // The last position of entry k that describes a page of the table's range.
    int32_t LastPosition(int32_t k) const noexcept;
    // Word and code of position j of a table PFS page's data; a word above its kind's limit is
    // corruption.
    uint16_t Word(const TQVLPage& Page, int32_t j) const;
    TQVLTablePageType Code(const TQVLPage& Page, int32_t j) const noexcept;
    void SetCode(TQVLPage& Page, int32_t j, TQVLTablePageType Code) noexcept;
    void SetPageType(int32_t SessionID, int32_t PageNo, TQVLTablePageType Code);
    // The held page of a TAddScope when it is entry k's table PFS page, else nullptr.
    TQVLPage* KeptMapOf(int32_t k) const noexcept;
    void InitTablePFSPage(TQVLPage& Page);
    void AddTablePFSPageToMap(int32_t PageNo);
    // Lowest position of entry k's page whose kind is Code and which has room for Size; -1.
    int32_t FindPageWithRoom(const TQVLPage& Page, int32_t k, TQVLTablePageType Code, int32_t Size,
                             uint16_t& Found) const;
    // Row-start search from entry k at position j (step +1 or -1).
    int32_t FindRowBegin(int32_t SessionID, int32_t k, int32_t j, int Step);

    int32_t FMaxRowsPerPage = 0xFFFE;
    // The held table PFS page of a TAddScope (empty outside one) and the scopes standing.
    int32_t FAddDepth = 0;
    TQVLPageHandle FKeptMap;
    // Where the search for room of each entry and page kind may start: the pages below From had
    // no room for a request of Size when last looked at (rows: at least Size rows; items: fewer
    // than Size free bytes), so a request that needs at least as much skips them; every word set
    // below From moves it down. Items (whose sizes differ from one request to the next) also keep
    // Bounds: for each run of RoomBlock positions, a bound that every free-byte word of the kind
    // in the run lies below (NoBound: not looked at yet). A run whose bound is at most the size
    // asked for is skipped, a run looked at in full gets its exact bound, and every word set
    // raises its run's bound to cover it. Items keep Below too: a bound that every free-byte
    // word of the kind below From lies below (the largest word a search passed over, plus one),
    // so that a request smaller than the last one but at least Below starts at From as well
    // instead of from the first position. A hint that another process or a cancelled change
    // outdates only costs a page with room that is not reused.
    static constexpr int32_t RoomBlock = 64;
    static constexpr uint32_t NoBound = 0xFFFFFFFFu;
    struct TRoomHint {
        int32_t From = 0;
        int32_t Size = 0;
        uint32_t Below = 0;
        std::vector<uint32_t> Bounds;
    };
    // Whether entry k's hint for items says that no page of the kind has Size free bytes.
    bool NoRoomKnown(int32_t k, TQVLTablePageType Code, int32_t Size) const noexcept;
    // A bound that every free-byte word of the kind in entry k lies below (NoBound: unknown).
    uint32_t EntryBound(int32_t k, TQVLTablePageType Code) const noexcept;
    // Per page kind, the page the last search for room chose (PageNo -1: none) and the requests
    // for which it is the page a search would choose while it has room: rows up to Size, items
    // of at least Below bytes (every page the search passed over had less room). Any word set
    // of another page of the kind forgets it (that page may have gained room), as do loading
    // and emptying the map; a kept page that no longer has room is forgotten when met. Its word
    // is read before it is used, so one outdated by a rollback or another process costs only a
    // search.
    struct TKeptRoom {
        int32_t PageNo = -1;
        int32_t Size = 0;
        uint32_t Below = 0;
    };
    std::array<TKeptRoom, 4> FKeptRoom{};
    // The run whose pages are held (nullptr: none), per page kind the page its last add went to
    // (held for update), and the stamp its last row left (Valid once a row ended well).
    struct TRunStamp {
        uint64_t PrivateChanges = 0;
        uint32_t State = 0;
        bool Valid = false;
    };
    TRunStamp RunStampNow() const;
    const void* FRun = nullptr;
    std::array<TQVLPageHandle, 4> FRunPages;
    TRunStamp FRunStamp;
    mutable std::vector<std::array<TRoomHint, 4>> FRoomHints;
    std::minstd_rand FRandom{20260601u};
};

} // namespace qvl
