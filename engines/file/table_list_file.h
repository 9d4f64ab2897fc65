// The catalogue of a disk database: the tables with their names, comments, ids, creation dates
// and the first pages of their own files, the views, and every table's 16-byte state.
//
// The catalogue is an internal file (page type 7, stream, not compressed) loaded whole and
// written back whole: the table names and the comments (two name arrays), then one 34-byte item
// per table, then the view definitions. The table-list header in the prologue carries the table
// count, a save counter (State) that tells other processes the list changed, and the number of
// state pages.
//
// Table states live in state pages of 16-byte slots that fill the whole page; they are read and
// written 16 bytes at a time straight from the file, plain, so every read sees the last write of
// any process. Which slots are in use is rebuilt from the items on every load.
//
// A view section that cannot be read is kept as it stands and written back unchanged; until it
// is repaired, no view is listed and every view operation raises 50054.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/object_name_array.h"
#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/internal_db_file.h"
#include "storage/page/page_arrays.h"
#include "storage/schema/view_defs.h"

namespace qvl {

class TQVLMemoryStream;
class TQVLWideStringList;

inline constexpr int32_t TableListItemSize = 34;
inline constexpr int32_t TableStateSize = 16;

struct TQVLTableListItem {
    uint32_t TableNameCRC = 0;
    int32_t TableID = 0;
    TQVLRecordID TableStateAddress{-1, 0}; // state page, byte offset in it
    double CreationDate = 0;
    int32_t MetaDataFilePageNo = -1;
    int32_t MostUpdatedDataFilePageNo = -1;
    int32_t LockFilePageNo = -1;
};

// Field by field, little-endian, 34 bytes.
void EncodeTableListItem(uint8_t* Buffer, const TQVLTableListItem& Item) noexcept;
TQVLTableListItem DecodeTableListItem(const uint8_t* Buffer) noexcept;
// 16 bytes, little-endian.
void EncodeTableState(uint8_t* Buffer, const TQVLTableState& State) noexcept;
TQVLTableState DecodeTableState(const uint8_t* Buffer) noexcept;

// What a load rebuilds from the contents of the list file.
struct TQVLTableListContents {
    std::unique_ptr<TQVLObjectNameArray> Names = std::make_unique<TQVLObjectNameArray>();
    std::unique_ptr<TQVLObjectNameArray> Comments = std::make_unique<TQVLObjectNameArray>();
    std::vector<TQVLTableListItem> Items;
    std::unique_ptr<TQVLViewDefs> Views = std::make_unique<TQVLViewDefs>();
    // The view section as stored when it cannot be read; empty otherwise.
    std::vector<uint8_t> RawViews;
    bool ViewsDamaged = false;
    // The distinct state pages in the order they first occur among the items.
    std::vector<int32_t> StatePages;
};

class TQVLTableListFile {
public:
    // 11857 without a page store.
    explicit TQVLTableListFile(TQVLDiskPageManager* PageManager);
    ~TQVLTableListFile();
    TQVLTableListFile(const TQVLTableListFile&) = delete;
    TQVLTableListFile& operator=(const TQVLTableListFile&) = delete;

    // The empty list file of a new database; returns its first page.
    int32_t CreateFile();
    void OpenFile(int32_t aStartPageNo);
    // Reads the header and, when this object never loaded or another save happened since, the
    // whole catalogue. On a file this process holds exclusively, the header is not read while
    // the page store's table-list stamp stands where this object last left it.
    void Load();
    // Writes the catalogue, then the header with State + 1.
    void Save();

    bool GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                              TQVLTableListItem& TableItem) const;
    bool GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                              TQVLTableListItem& TableItem, WideString& Comment) const;
    bool GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                              TQVLTableListItem& TableItem, int32_t& ItemIndex) const;
    // Ignored for an index outside the list.
    void UpdateTableItem(int32_t ItemIndex, const TQVLTableListItem& TableItem,
                         const WideString& Comment);
    // Adds a table and reserves its state slot (the caller writes the state).
    void CreateTable(TQVLTableListItem& TableItem, const TQVLTableState& TableState,
                     const WideString& TableName, const WideString& Comment);
    void DeleteTable(uint32_t TableNameCRC, const WideString& TableName);
    void RenameTable(const WideString& OldTableName, const WideString& NewTableName);
    // Table names in list order, then view names.
    void GetTablesList(TQVLWideStringList& List) const;
    TQVLTableInfoArray GetTablesInfo(bool SortByTableName);
    int32_t GetNewTableID() const;
    // The 16 bytes at the table's state address; a last operation out of range raises 50053.
    TQVLTableState LoadTableState(const TQVLTableListItem& TableItem);
    void SaveTableState(const TQVLTableListItem& TableItem, const TQVLTableState& TableState);
    WideString GetTableComment(const WideString& TableName) const;
    void SetTableComment(const WideString& TableName, const WideString& Comment);
    // Takes ownership; stamps the creation date.
    void CreateView(const WideString& ViewName, std::unique_ptr<TQVLViewDef> ViewDef);
    // A copy, or nullptr.
    std::unique_ptr<TQVLViewDef> FindView(const WideString& ViewName) const;
    bool ViewExists(const WideString& ViewName) const;
    void DropView(const WideString& ViewName, bool Cascade);
    void DeleteViewsByTable(const WideString& TableName, bool Cascade);
    bool TableExists(const WideString& TableName) const;

    // The catalogue of a list file's contents, checked against the header and the page count
    // (the checks of Load); Stream is read from its start.
    static void LoadContents(TQVLMemoryStream& Stream, const TQVLTLHeader& Header,
                             int32_t TotalPageCount, uint16_t PageSize,
                             const TQVLDatabaseFreeSpaceManager* FreeSpace,
                             TQVLTableListContents& Contents);

    const TQVLTLHeader& GetHeader() const noexcept { return FHeader; }
    int32_t GetTableCount() const noexcept { return static_cast<int32_t>(FTableList.size()); }
    const std::vector<TQVLTableListItem>& GetItems() const noexcept { return FTableList; }
    const TQVLPageArray& GetStatePages() const noexcept { return FStatePages; }
    bool GetViewsDamaged() const noexcept { return FViewsDamaged; }
    const TQVLViewDefs& GetViews() const noexcept { return *FViews; }
    // The next Load reads the file again (after a failed change).
    void MarkNotLoaded() noexcept { FNotLoaded = true; }
    // How often the list file itself was read (tests).
    int32_t GetFileReadCount() const noexcept { return FFileReadCount; }
    // How often its header was read (tests).
    int32_t GetHeaderReadCount() const noexcept { return FHeaderReadCount; }

private:
    // Index of the table with that name hash and upper-cased name, -1 when absent.
    int32_t FindTable(uint32_t TableNameCRC, const WideString& TableName) const;
    int32_t FindTable(const WideString& TableName) const;
    // Index of the view by hash and upper-cased name, -1 when absent (none while the view
    // section is damaged).
    int32_t FindViewIndex(const WideString& ViewName) const;
    // 50054 while the view section is damaged.
    void CheckViewsUsable() const;
    // Reserves a free state slot (a new page when all are taken).
    TQVLRecordID AllocateStateSlot();
    void FreeStateSlot(const TQVLRecordID& Address);
    bool IsSlotUsed(int32_t PageIndex, int32_t Slot) const;
    void SetSlot(int32_t PageIndex, int32_t Slot, bool Used);
    void RebuildStateMap();
    WideString TableNameOf(const TQVLTableListItem& TableItem) const;

    TQVLDiskPageManager* LPageManager;
    std::unique_ptr<TQVLInternalDBFile> FHandle;
    TQVLTLHeader FHeader;
    std::vector<TQVLTableListItem> FTableList;
    uint32_t FState = 0;
    // The page store's table-list stamp when FState was last read or written (0: none).
    uint64_t FStamp = 0;
    bool FNotLoaded = true;
    std::unique_ptr<TQVLReadWriteThreadSyncBySingleCriticalSection> FThreadSync;
    int32_t FStatesPerPage;
    int32_t FStateMapBytesPerPage;
    TQVLPageArray FStatePages;
    // One bit per state slot, a block of FStateMapBytesPerPage bytes per state page.
    std::vector<uint8_t> FStateMap;
    std::unique_ptr<TQVLObjectNameArray> FNames;
    std::unique_ptr<TQVLObjectNameArray> FComments;
    std::unique_ptr<TQVLViewDefs> FViews;
    std::vector<uint8_t> FRawViews;
    bool FViewsDamaged = false;
    int32_t FFileReadCount = 0;
    int32_t FHeaderReadCount = 0;
};

} // namespace qvl
