// The records of one disk table. Every record is stored as a row of fixed size: the record's
// null bitmap, then each field at its disk offset (a varchar or BLOB field as the 6-byte record
// id of its data item). Rows that fit a page at least twice share row pages (page type 12: a
// free-slot bitmap, then the slots); larger rows take a chain of pages of their own. Varchar and
// BLOB values live in data items (a 20-byte header, then the data): small items share item pages
// (page type 10, with an item map at the page's end), larger ones take a chain of pages
// (type 11). The table page maps find pages with room and walk the rows in page order.
//
// Pages are reached only through the table object's cache, so every change is part of the
// changing session's pending page changes. The table object calls it with the table's syncs
// held: a change alone, reads of many sessions at once. A change works on FDiskRecordBuffer. A
// read keeps everything it changes to its thread (TReaderCache): the row it reads into, the
// scans' page copies and the item indexes, so that reads of many sessions meet on nothing but
// the pages and a read of one session pays no lock for them. Every page read from the file is
// checked (its type, the table's id, bitmaps, item maps and chains against their limits) before
// its bytes are used.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "engines/file/table_page_maps.h"
#include "storage/page/page_cache.h"
#include "platform/stream.h"
#include "storage/table/record_manager.h"

namespace qvl {

class TQVLFieldDef;
class TQVLFieldDefs;
class TQVLPage;
class TQVLTableData;

// The head of a data item, little-endian at the item's start.
struct TQVLDataItemHeader {
    int32_t NumBlocks = 0;        // -1 for a varchar value
    int64_t UncompressedSize = 0; // the value's bytes before compression
    int64_t DataSize = 0;         // the data bytes that follow the header
};
inline constexpr int32_t DataItemHeaderSize = 20;

// One entry of a small item page's map: the whole item's size, header included.
struct TQVLDataItem {
    uint16_t ItemID;
    uint16_t DataSize;
};

class TQVLDiskRecordManager : public TQVLBaseRecordManager {
public:
    // 11876 nil table object, 11877 without page manager; 10522 when fewer than two small rows
    // fit a page (or the sizes are not positive).
    TQVLDiskRecordManager(int32_t RecordBufferSize, int32_t DiskRecordBufferSize,
                          TQVLTableData* aTableData, int32_t aRandomSearchRetryCount);
    ~TQVLDiskRecordManager() override;

    int64_t GetRecordCount() override;
    void Empty(int32_t SessionID) override;
    bool AddRecord(const uint8_t* RecordBuffer, TQVLRecordID& RecordID, int32_t SessionID) override;
    // The adds of a run keep their pages from one row to the next (see the page maps' run).
    void SetAddRun(const void* Run) noexcept override { FAddRun = Run; }
    void EndAddRun() noexcept override;
    bool UpdateRecord(const uint8_t* RecordBuffer, const TQVLRecordID& RecordID,
                      int32_t SessionID) override;
    bool DeleteRecord(TQVLRecordID& RecordID, int32_t SessionID) override;
    bool IsRecordExists(TQVLRecordID& RecordID, int32_t SessionID) override;
    void GetRecordBuffer(TQVLNavigationInfo& NavigationInfo) override;
    // One fetch of the row page: the existence look keeps the page and the row is read from it,
    // never from a session's kept copy of the page.
    bool RereadRecord(TQVLNavigationInfo& NavigationInfo) override;
    int64_t GetApproximateRecNo(const TQVLRecordID& RecordID, int32_t SessionID) override;

    // 1-based record numbers in page order, then slot order.
    int64_t GetRecNoByRecordID(const TQVLRecordID& RecordID, int32_t SessionID);
    TQVLRecordID GetRecordIDByRecNo(int64_t RecNo, int32_t SessionID);
    void LoadTablePFSMapFromStream(TStream& Stream);
    void SaveTablePFSMapToStream(TStream& Stream);

    // ---- Data items --------------------------------------------------------------------------
    void WriteDataItem(int32_t SessionID, const TQVLDataItemHeader& Header, TQVLRecordID& RecordID,
                       bool IsVarchar, const uint8_t* Data);
    // Reads one item. A nil Buffer is allocated from the shared memory manager with DataSize
    // bytes (none for an empty item; the caller frees it); a given Buffer takes at most Capacity
    // bytes. Size is the number of data bytes read.
    void ReadDataItem(int32_t SessionID, const TQVLRecordID& RecordID, int64_t& Size,
                      uint8_t*& Buffer, TQVLDataItemHeader& Header, bool IsVarchar,
                      int64_t Capacity = 0);
    // What a check of an item map learnt besides the items.
    struct TItemsMapSummary {
        int64_t DataBytes = 0;    // bytes of all items, headers included
        uint16_t FirstFreeID = 0; // the lowest id no item uses
        int32_t Count = 0;        // entries of the map
    };
    // The summary of the item map of a small item page, checked as ReadDataItemsMap checks it.
    void SummarizeDataItemsMap(int32_t ErrorCode, const TQVLPage& Page,
                               TItemsMapSummary& Summary) const;
    // Adds Item after the Count entries of the page's map.
    void AppendDataItemToMap(TQVLPage& Page, int32_t Count, const TQVLDataItem& Item) const;
    // The item map of a small item page, checked against the page; ErrorCode for a count of 0.
    void ReadDataItemsMap(int32_t ErrorCode, const TQVLPage& Page, std::vector<TQVLDataItem>& Items,
                          TItemsMapSummary* Summary = nullptr) const;
    // Writes the map of Items. The first Kept of them are the page's map as it stands (with
    // Kept entries), moved rather than written again.
    void WriteDataItemsMap(TQVLPage& Page, const std::vector<TQVLDataItem>& Items,
                           int32_t Kept = 0) const;
    void WriteFieldDataItem(int32_t SessionID, const TQVLFieldDef& FieldDef, uint8_t* RecordBuffer);
    void ReadFieldDataItem(int32_t SessionID, const TQVLFieldDef& FieldDef, uint8_t* RecordBuffer);
    void DeleteFieldDataItem(int32_t SessionID, const TQVLFieldDef& FieldDef);

    TQVLTablePageMapsManager& GetTablePageMapsManager() noexcept { return *FTablePageMapsManager; }
    bool GetLargeRows() const noexcept { return FLargeRows; }
    int32_t GetRecordsPerPage() const noexcept { return FRecordsPerPage; }
    int32_t GetDiskRecordBufferSize() const noexcept { return FDiskRecordBufferSize; }
    // The row of this thread's last record operation: the row its last read read (when a read
    // came last on this thread), else FDiskRecordBuffer, the row of the last change (for
    // diagnostics and tests).
    const uint8_t* GetDiskRecordBuffer() const noexcept;

    // What the reads of this table on one thread keep (see above); bound to this table on the
    // thread's first read of it, for as long as the thread reads no more than a few other tables
    // in between.
    struct TReaderCache;

    // ---- State, in declaration order --------------------------------------------------------
    uint8_t* FDiskRecordBuffer = nullptr; // shared memory manager, owned
    std::unique_ptr<TQVLTablePageMapsManager> FTablePageMapsManager;
    TQVLTableData* LTableData; // not owned
    int32_t FDiskRecordBufferSize = 0;
    bool FLargeRows = false;
    int32_t FRecordsPerPage = 0;
    uint16_t FPageDataSize = 0;

private:
    // The row buffer of the running operation of this thread (see above), and the scope of an
    // outermost public call that sets it: FDiskRecordBuffer for a change, the thread's own
    // buffer for a read. Nested calls of the same record manager keep the outer one's.
    static uint8_t* Row() noexcept { return tRow; }
    class TRowScope;
    static thread_local uint8_t* tRow;
    static thread_local const void* tRowOwner;
    // The reader cache of the running read of this thread (tRowOwner's), else nullptr.
    static thread_local TReaderCache* tRowCache;
    // This thread's reader cache of this table: the running read's when there is one.
    TReaderCache& ReadCache() {
        return tRowOwner == this && tRowCache != nullptr ? *tRowCache : ReaderCache();
    }
    // This thread's reader cache (see TReaderCache), bound on its first read of the table.
    TReaderCache& ReaderCache();
    // This thread's reader cache when one is bound to this table, else nullptr.
    TReaderCache* BoundReaderCache() const noexcept;
    uint32_t State() const;
    const TQVLFieldDefs& FieldDefs() const;
    int32_t BitmapSize() const noexcept {
        return static_cast<int32_t>(static_cast<uint32_t>(FRecordsPerPage + 7) / 8);
    }
    // Page type and the table's id; 50104 (rows) or 50105 (items) otherwise.
    void CheckPage(const TQVLPage& Page, uint16_t PageType, int32_t Code) const;
    bool IsSlotFree(const TQVLPage& Page, int32_t Slot) const noexcept;
    int32_t UsedSlots(const TQVLPage& Page) const noexcept;
    // The lowest free slot of a rows page, or -1 when it has none.
    int32_t FirstFreeSlot(const TQVLPage& Page) const noexcept;
    // Lowest used slot from From upwards, highest from From downwards; -1 when none.
    int32_t LowestUsedSlot(const TQVLPage& Page, int32_t From) const noexcept;
    int32_t HighestUsedSlot(const TQVLPage& Page, int32_t From) const noexcept;
    // Positions RecordID on the first (FromStart) or last used row of the row page PageNo; the
    // page, checked, goes to Keep when given.
    TQVLGetRecordResult EnterRowPage(int32_t SessionID, int32_t PageNo, bool FromStart,
                                     TQVLRecordID& RecordID, TQVLPageHandle* Keep = nullptr);
    TQVLPageHandle GetRowPage(int32_t SessionID, int32_t PageNo, bool ForUpdate);
    // What of a row page a statement mark keeps: the header, the slot bitmap and the slots up
    // to the highest used one (RowPageUsedBytes). Only for pages of several rows; a page of a
    // large row is kept whole.
    TQVLPageExtent RowPageExtent() const noexcept;
    static int32_t RowPageUsedBytes(const void* Context, const uint8_t* Buffer,
                                    int32_t PageSize) noexcept;
    // The page number of an item or of its chain (10248 first page, 10247 further pages).
    void CheckItemPageNo(int32_t PageNo, int32_t Code);

    // The item map of the small item page the last change appended to, as the append left it,
    // with its summary: the next append to that page whose map is still the same bytes takes
    // the summary from here instead of walking every item (the map alone gives the count, the
    // items' bytes and the free id). Kept only for a page whose ids run 0 .. count - 1.
    struct TLastItemMap {
        int32_t PageNo = -1;
        TItemsMapSummary Summary;
        std::vector<uint8_t> Map; // the map's entries and its count word
    };
    TLastItemMap FLastItemMap;
    // The run of the next AddRecord (SetAddRun), taken by it.
    const void* FAddRun = nullptr;
    // The summary of Page's map from FLastItemMap when the map is the one kept there.
    bool KeptItemsMapSummary(const TQVLPage& Page, TItemsMapSummary& Summary) const;
    // Keeps Page's map after an append gave it Summary. RunOnly: the page is held by a run of
    // adds, whose next rows trust the summary while the run holds the page; the map's bytes are
    // not kept (a later add outside the run walks the map).
    void KeepItemsMap(const TQVLPage& Page, const TItemsMapSummary& Summary, bool RunOnly = false);

    // The item map of the private item page the last delete of an item changed, as that delete
    // left it, with the bytes of its items: a range delete takes the items of one page one after
    // another, and each walked and checked the whole map again. The next delete on that page
    // whose map is still the same bytes (and the page still private) finds its item from here;
    // any other page, or a map changed since, is walked and checked as before.
    struct TDeletedItemMap {
        int32_t PageNo = -1;
        int64_t DataBytes = 0;    // bytes of all items, headers included
        std::vector<uint8_t> Map; // the map's entries and its count word
        // The page was the session's private page then: it still is, with nothing but the
        // session's own changes since, while no change was published or undone.
        int32_t SessionID = -1;
        uint64_t SharedChanges = 0;
        uint64_t UndoCount = 0;
        uint32_t State = 0;
    };
    TDeletedItemMap FDeletedItemMap;
    // The item's entry (At), the map's Count, the bytes up to and with the item (End), of the
    // other items (Other) and of the item (Del), when Page's map is the one kept; false to walk.
    // 50109 when the item's header disagrees with its entry.
    bool FindDeletedItemInKeptMap(int32_t SessionID, const TQVLPage& Page, uint16_t ItemID,
                                  int32_t& Count, int32_t& At, int64_t& End, int64_t& Other,
                                  int64_t& Del) const;
    // Keeps the map of Count entries of SessionID's private Page after a delete left it with
    // DataBytes of items.
    void KeepDeletedItemMap(int32_t SessionID, const TQVLPage& Page, int32_t Count,
                            int64_t DataBytes);

    // Kept, when given, holds per field the stored item a varchar value keeps (PageNo -1: the
    // value is written as a new item).
    void RecordBufferToDiskRecord(int32_t SessionID, const uint8_t* RecordBuffer,
                                  const TQVLRecordID* Kept = nullptr);
    // How a read turns the stored row into a record buffer, made once per layout of the field
    // definitions (and kept per reading thread, in its reader cache): for each field its places
    // and how it is copied, the fixed fields that lie one after another in both records copied
    // as one run. Varchar and BLOB fields, and a field whose places or sizes do not fit the two
    // records, go field by field, which raises 10520 for the latter as a read reaches them.
    struct TReadPlan {
        struct TField {
            int32_t MemoryOffset = 0;
            int32_t DiskOffset = 0;
            int32_t Size = 0;
            int32_t NullByte = 0; // the field's NULL flag: its byte of the bitmap and its bit
            uint8_t NullMask = 0;
            bool Fixed = false; // copied as it is stored
        };
        struct TRun {
            int32_t MemoryOffset = 0;
            int32_t DiskOffset = 0;
            int32_t Size = 0;
        };
        const TQVLFieldDefs* Defs = nullptr;
        uint64_t Serial = 0; // the definitions' layout serial the plan was made for
        int32_t BitmapBytes = 0;
        std::vector<TField> Fields;
        std::vector<TRun> Runs;      // every fixed field, in runs
        std::vector<int32_t> Others; // the numbers of the other fields
    };
    // The thread's plan for Defs as they stand; nullptr when Defs were never laid out (the read
    // then goes field by field).
    const TReadPlan* ReadPlanFor(TReaderCache& Cache, const TQVLFieldDefs& Defs);
    // Makes Cache's plan for Defs (the layout changed since it was made).
    const TReadPlan* MakeReadPlan(TReaderCache& Cache, const TQVLFieldDefs& Defs);
    // Fields, when given, names the fields to fill besides every NULL flag (a search's test
    // reads no more); each is filled exactly as a whole read fills it.
    void DiskRecordToRecordBuffer(int32_t SessionID, uint8_t* RecordBuffer,
                                  const TQVLFieldSelection* Fields, const TQVLFieldDefs& Defs,
                                  const TReadPlan* Plan);
    // Field n of the stored row (in FDiskRecordBuffer), whose NULL flag RecordBuffer already
    // holds, into RecordBuffer.
    void DiskFieldToRecordBuffer(int32_t SessionID, const TQVLFieldDef& FieldDef, int32_t n,
                                 uint8_t* RecordBuffer);
    // Runs ReadRow (which fills the disk record buffer with row ID) and converts the row into
    // Info's record buffer; a failed read or conversion raises 10518 / 10519 naming the row.
    // Cache is the running read's reader cache.
    template <typename TReadRow>
    void LoadRecord(TReaderCache& Cache, TQVLNavigationInfo& Info, const TQVLRecordID& ID,
                    const TReadRow& ReadRow);
    // Held: the row's page, already taken and checked, used (and given back) instead of taking
    // it again when it is the row's page.
    void ReadDiskRecord(int32_t SessionID, const TQVLRecordID& RecordID, uint8_t* Target,
                        TQVLPageHandle* Held = nullptr);
    void AddSmallRow(const uint8_t* RecordBuffer, TQVLRecordID& RecordID, int32_t SessionID);
    void AddLargeRow(const uint8_t* RecordBuffer, TQVLRecordID& RecordID, int32_t SessionID);
    void UpdateSmallRow(const uint8_t* RecordBuffer, const TQVLRecordID& RecordID,
                        int32_t SessionID, const TQVLRecordID* Kept = nullptr);
    void UpdateLargeRow(const uint8_t* RecordBuffer, const TQVLRecordID& RecordID,
                        int32_t SessionID, const TQVLRecordID* Kept = nullptr);
    void DeleteSmallRow(const TQVLRecordID& RecordID, int32_t SessionID);
    void DeleteLargeRow(const TQVLRecordID& RecordID, int32_t SessionID);
    // Kept, when given, names the varchar items that stay (as RecordBufferToDiskRecord).
    void DeleteDataItems(int32_t SessionID, const uint8_t* NewRecordBuffer,
                         const TQVLRecordID* Kept = nullptr);
    // Marks in FKeptItems the varchar fields of the stored row (in FDiskRecordBuffer) whose item
    // already holds what RecordBuffer would write; true when any does.
    bool FindUnchangedVarchars(int32_t SessionID, const uint8_t* RecordBuffer);
    // Whether the stored item of a varchar field holds exactly the bytes and header that
    // WriteFieldDataItem would write for the value in RecordBuffer. An item that cannot be read
    // counts as changed: the update then goes the usual way and meets the damage there.
    bool VarcharItemUnchanged(int32_t SessionID, const TQVLFieldDef& FieldDef,
                              const uint8_t* RecordBuffer);
    // Positioning; grrOK with RecordID set, or the outcome. Keep, when given, takes the row
    // page of a small row that was moved to.
    TQVLGetRecordResult FirstRecord(int32_t SessionID, TQVLRecordID& RecordID,
                                    TQVLPageHandle* Keep = nullptr);
    TQVLGetRecordResult LastRecord(int32_t SessionID, TQVLRecordID& RecordID,
                                   TQVLPageHandle* Keep = nullptr);
    TQVLGetRecordResult NextRecord(int32_t SessionID, TQVLRecordID& RecordID,
                                   TQVLPageHandle* Keep = nullptr);
    TQVLGetRecordResult PriorRecord(int32_t SessionID, TQVLRecordID& RecordID,
                                    TQVLPageHandle* Keep = nullptr);
    // Copies into the change's row buffer the stored row RecordID when this thread's last read
    // of the table left it in its reader cache and nothing the read depended on has changed
    // since (the stamp SessionID would read under now is the read's); false to read it.
    bool TakeReadRow(int32_t SessionID, const TQVLRecordID& RecordID) noexcept;
    // Whether RecordID names a live row; the row page of a small row, checked, goes to Keep
    // when given and the row exists.
    bool RowExists(int32_t SessionID, const TQVLRecordID& RecordID, TQVLPageHandle* Keep);
    // Whether PageNo is a row-start page of the table with rows, by the page maps; its row
    // count comes back through Count.
    bool IsRowPage(int32_t SessionID, int32_t PageNo, uint16_t* Count = nullptr);
    // A row page whose bitmap disagrees with the count the maps keep for it raises 50106: a
    // scan would otherwise pass over rows, or stop, without a word.
    void CheckSlotCount(const TQVLPage& Page, int32_t PageNo, uint16_t Count) const;

    // ---- The row page a session's scan stands on ----------------------------------------------
    // A scan that moves within one row page steps on a copy of the page taken when it came to
    // it: no page-map test, no fetch and no slot count per row. The copy is trusted while the
    // table's row changes, the shared pages' changes and the table's state stand as they did
    // before the page was read, and only while the session reads the shared pages (it has no
    // changes of its own pending); otherwise the move goes the checked way and takes a new copy.
    struct TScanStamp {
        uint64_t RowChanges = 0;
        uint64_t SharedChanges = 0;
        uint64_t PrivateChanges = 0; // 0 for a session without pending changes
        uint32_t State = 0;
        bool Valid = false; // last: the stamp fits four words
    };
    struct TScanPage {
        int32_t SessionID = -1;
        int32_t PageNo = -1;
        TScanStamp Stamp;
        std::unique_ptr<uint8_t[]> Data; // the page's data
        // The row of the session's last read of its current row that found no copy: a read of
        // another row of the same page next takes one (reads in the rows' own order do; reads
        // in another order, which rarely meet one page twice in a row, and reads of one row
        // again, as an index move does, copy nothing).
        int32_t LastCurrentPageNo = -1;
        int32_t LastCurrentSlot = -1;
        TScanStamp LastCurrentStamp; // the stamp that read ran under
    };
    static constexpr int32_t ScanPageCount = 4;
    // Taken before any page of a read is fetched; not Valid when no copy may be used or taken.
    TScanStamp ScanStamp(int32_t SessionID) const noexcept;
    // The session's copy of PageNo when Stamp trusts it, else nullptr.
    TScanPage* TrustedScanPage(TReaderCache& Cache, int32_t SessionID, int32_t PageNo,
                               const TScanStamp& Stamp) noexcept;
    // The session's entry, nullptr when it has none.
    static TScanPage* SessionScanPage(TReaderCache& Cache, int32_t SessionID) noexcept;
    // Keeps a copy of Page, a checked row page, for the session under Stamp (taken before Page
    // was fetched).
    void KeepScanPage(TReaderCache& Cache, int32_t SessionID, const TQVLPage& Page,
                      const TScanStamp& Stamp) noexcept;
    // The read of a row on the session's trusted copy (a step to the next row of the page, or
    // the current row again) done whole, without the checked way's set-up; false, with nothing
    // done, for any other read (the checked way then decides, as it would have).
    bool ReadOnScanCopy(TQVLNavigationInfo& Info);
    // The read of a row of a session's trusted copy whose selection names fixed fields alone (a
    // scan reading a few fixed columns): the row into Cache's row and the fields straight from
    // Stored, the row's bytes on the copy, without the general conversion's set-up. False, with
    // nothing done, for any other read (a table without items, another selection, a plan to be
    // made).
    bool ReadFixedFieldsOfCopy(TReaderCache& Cache, TQVLNavigationInfo& Info,
                               const uint8_t* Stored);
    // GetRecordBuffer's checked way: every read the scan's copy does not serve.
    void ReadRecordChecked(TQVLNavigationInfo& Info);

    // ---- The item pages reads met lately ------------------------------------------------------
    // Reads of varchar values meet the same item pages many times while a statement runs (rows
    // read in their own order meet one page many times in a row; rows read in key order go back
    // and forth between the pages their values were written to). The second read of another
    // item of a page whose map passed its whole check builds an index of the map (item id ->
    // place, size and entry), kept in memory only, and later reads of the page find their item
    // through it instead of walking the map. Up to ItemIndexCount pages are indexed at once, the
    // one used longest ago making room; an entry keeps its memory for the next page it takes.
    // Each entry is trusted under the stamp it was built under, as the scan's copy: any change
    // of the table's rows or of the shared pages, a change of the table's state, or pending
    // changes of the reading session leave every entry unused until it is built again.
    struct TItemPlace {
        uint16_t Offset = 0;
        uint16_t Size = 0; // 0: no item has the id
        uint16_t Entry = 0;
    };
    struct TItemIndex {
        int32_t SessionID = -1;
        int32_t PageNo = -1;
        TScanStamp Stamp;
        bool Built = false;
        int32_t LastItemID = -1; // the item the last read of the page took
        uint64_t LastUse = 0;    // the clock when a read last met the entry
        std::vector<TItemPlace> Places; // by item id
        // The page's data as it was indexed (Copied): later reads of the page take their item
        // from here without fetching the page, under the same trust as the places.
        std::unique_ptr<uint8_t[]> Data;
        bool Copied = false;
    };
    static constexpr int32_t ItemIndexCount = 16;
    // Ids past this are found by walking the map (a map hands out ids from the lowest free one,
    // so a page's ids stay below its item count).
    static constexpr uint16_t IndexedItemIDs = 4096;
    // Both valid and equal.
    static bool SameStamp(const TScanStamp& A, const TScanStamp& B) noexcept;
    // The session's entry of PageNo whose stamp Stamp trusts, else nullptr.
    static TItemIndex* TrustedItemIndex(TReaderCache& Cache, int32_t SessionID, int32_t PageNo,
                                        const TScanStamp& Stamp) noexcept;
    // The place of ItemID on PageNo, a page whose map passed its whole check, through the index
    // when Stamp trusts it; false when there is none to use. With Copy, only an index that holds
    // a copy of its page serves, and Copy takes the copy's data (the page need not be fetched).
    bool FindIndexedItem(int32_t SessionID, int32_t PageNo, const TScanStamp& Stamp,
                         uint16_t ItemID, TItemPlace& Place,
                         const uint8_t** Copy = nullptr) noexcept;
    // Notes a read of ItemID on Page, whose map passed its whole check; a read of another item
    // of the page next builds the index (one item read again, as a lookup does, builds nothing).
    void NoteItemPage(int32_t SessionID, const TQVLPage& Page, const TScanStamp& Stamp,
                      uint16_t ItemID) noexcept;

public:
    // Item reads that found their item through an index (for tests and diagnostics; reads of
    // many sessions at once may miss a few).
    uint64_t GetIndexedItemReads() const noexcept {
        return FIndexedItemReads.load(std::memory_order_relaxed);
    }
    // Row reads that stepped on a session's copy of its row page (as GetIndexedItemReads).
    uint64_t GetScanCopyReads() const noexcept {
        return FScanCopyReads.load(std::memory_order_relaxed);
    }

    // Row deletions and updates that took the stored row from the last read instead of reading
    // it again (as GetIndexedItemReads).
    uint64_t GetReadRowTakes() const noexcept {
        return FReadRowTakes.load(std::memory_order_relaxed);
    }

private:
    // Counted without a locked step: a read of one session pays nothing for them.
    static void Count(std::atomic<uint64_t>& Counter) noexcept {
        Counter.store(Counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> FIndexedItemReads{0};
    std::atomic<uint64_t> FScanCopyReads{0};
    std::atomic<uint64_t> FReadRowTakes{0};
    // Names this record manager among every one a thread's caches were bound to (never reused).
    const uint64_t FSerial;
    // The thread caches bound to this record manager, under the caches' registry lock: they are
    // wiped when it goes.
    std::vector<TReaderCache*> FBoundCaches;
    std::vector<TQVLRecordID> FKeptItems; // per field, for one update
    std::vector<uint8_t> FItemBuffer;     // a stored varchar value read for a comparison
};

// What the reads of one record manager keep on one thread. Only its thread touches it, but for
// the wipe of a record manager that goes (under the registry lock, with no read of the table
// running).
struct TQVLDiskRecordManager::TReaderCache {
    TQVLDiskRecordManager* Owner = nullptr; // the record manager bound, nullptr: free
    TScanPage ScanPages[ScanPageCount];
    int32_t NextScanPage = 0; // the entry a new session's copy takes
    TItemIndex ItemIndexes[ItemIndexCount];
    uint64_t ItemIndexClock = 0;
    int32_t LastItemIndex = 0; // the entry the last look found, tried first
    // The stamp the last copy of an item page was taken under: the counters in it only move on,
    // so a read under another stamp finds no copy to trust (a statement changing the rows it
    // reads looks for none).
    TScanStamp LastCopyStamp;
    std::vector<uint8_t> Row; // the row a read works on
    bool RowLast = false;     // a read came last on this thread: Row is its row
    // The stored row Row holds as the last whole read of a row left it: row ReadRowID read by
    // ReadRowSession under ReadRowStamp (taken before its pages were); not Valid while a read
    // works on Row or when the last one did not end well.
    TQVLRecordID ReadRowID{-1, 0};
    int32_t ReadRowSession = -1;
    TScanStamp ReadRowStamp;
    TReadPlan Plan;           // for the field definitions' layout it names
    // Wipes the page copies (rows of an encrypted table are plain in them) and the row, and
    // frees them.
    void Clear() noexcept;
    // Leaves the record manager bound (Clear included); under the registry lock.
    void Unbind() noexcept;
};

class TQVLDiskRecordManager::TRowScope {
public:
    // rsChange: a change works on FDiskRecordBuffer. rsRead: a read works on its thread's row
    // buffer. rsGiven: an operation on the row of this thread's last record operation, which the
    // caller may have set (GetDiskRecordBuffer).
    enum TMode { rsChange, rsRead, rsGiven };
    TRowScope(TQVLDiskRecordManager& Records, TMode Mode)
        : FOuterRow(tRow), FOuterOwner(tRowOwner), FOuterCache(tRowCache) {
        if (tRowOwner == &Records) return;
        uint8_t* row = Records.FDiskRecordBuffer;
        if (Mode == rsRead) {
            FRead = &Records.ReaderCache();
            FRead->ReadRowStamp.Valid = false;
            row = FRead->Row.data();
        } else if (Mode == rsGiven) {
            row = const_cast<uint8_t*>(Records.GetDiskRecordBuffer());
        } else if (TReaderCache* cache = Records.BoundReaderCache()) {
            cache->RowLast = false;
        }
        tRow = row;
        tRowOwner = &Records;
        tRowCache = FRead;
    }
    ~TRowScope() {
        if (FRead != nullptr) FRead->RowLast = true;
        tRow = FOuterRow;
        tRowOwner = FOuterOwner;
        tRowCache = FOuterCache;
    }
    // A read on Cache, this thread's reader cache of Records, which no read of Records runs on.
    TRowScope(TQVLDiskRecordManager& Records, TReaderCache& Cache)
        : FOuterRow(tRow), FOuterOwner(tRowOwner), FOuterCache(tRowCache), FRead(&Cache) {
        Cache.ReadRowStamp.Valid = false;
        tRow = Cache.Row.data();
        tRowOwner = &Records;
        tRowCache = &Cache;
    }
    TRowScope(const TRowScope&) = delete;
    TRowScope& operator=(const TRowScope&) = delete;
    // The reader cache an outermost read took, else nullptr.
    TReaderCache* Read() const noexcept { return FRead; }

private:
    uint8_t* FOuterRow;
    const void* FOuterOwner;
    TReaderCache* FOuterCache;
    TReaderCache* FRead = nullptr;
};

} // namespace qvl
