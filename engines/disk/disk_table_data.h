// A disk table: the lockable, transactional table data of a table stored in a database file. One
// object per open table is shared by every cursor and session of the process. It owns the table's
// entry of the table list and its three internal files: the metadata file (page type 14: field,
// index and constraint definitions), the most-updated-data file (page type 15: sequences and the
// table page maps) and the lock file (page type 9). It creates, deletes, empties, renames, opens
// and closes the table and saves structural changes; rows live in the disk record manager.
//
// State stamps: the metadata file is read with the table's TableMetaDataState and written with
// its TableState; a structural change applies its pages with ApplyChanges(TableState,
// dbstTableMetaData, TableMetaDataState). The most-updated-data file is read and written with
// TableState. The table state itself lives in the table list's state pages.
//
// Lock order: the table lock, then the sessions sync (FSessionsSync), then the write sync
// (LockThreadSync), then the cursor-list sync; the table-list lock is taken inside the write
// sync. A record operation holds the sessions sync and may take the write sync (a BLOB read, a
// cascade that opens a cursor on its own table); OpenTable waits for the table lock holding no
// sync at all. Every lock and sync is released on every path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engines/file/table_list_file.h"
#include "storage/table/advanced_table_data.h"

namespace qvl {

class TQVLDiskDatabaseData;
class TQVLDiskPageManager;
class TQVLDiskRecordManager;
class TQVLInternalDBFile;
class TQVLMemoryStream;
class TQVLTableLockFile;

// Attempts of the search for a page with room: the database default and the most allowed.
inline constexpr int32_t DefaultRandomSearchRetryCount = 10;
inline constexpr uint32_t MaxRandomSearchRetryCount = 100;
// Attempts of an open that meets sessions holding locks through the lock file of another table
// of the name (about a millisecond apart).
inline constexpr int32_t StaleLockFileAttempts = 200;
// Waits (about a millisecond each) of a drop for opens through other objects that may still
// write the table's lock file.
inline constexpr int32_t LockFileReleaseAttempts = 5000;

// Installs the disk database's maker of disk table data (start-up).
void InstallDiskTableDataFactory();

class TQVLDiskTableData : public TQVLAdvancedTableData {
public:
    // The lock manager works in file-server mode when the database has session slots
    // (MaxSessionCount not 0) and the file is not open exclusively.
    explicit TQVLDiskTableData(TQVLDiskDatabaseData* aDiskDatabaseData);
    // Frees the internal files and the lock file; never raises.
    ~TQVLDiskTableData() override;

    // ---- Virtual operations, in slot order -------------------------------------------------
    TQVLPageManager* GetPageManager() override;
    int32_t GetTableID() override { return FTableItem.TableID; }
    TQVLTableState LoadTableState() override;
    void SaveTableState() override;
    void CreateRecordManager() override;
    void SaveTableMetaData(int32_t SessionID) override;
    // Frees the object (through its database) when it is not opened and no transaction counts
    // it. Nothing may touch the object after a call that freed it.
    void FreeIfNoSessionsConnected() override;
    // 10025 no fields; 10779 opened; 10616 / 12385 / 12387 table-list lock refused, 10617 /
    // 12386 / 12388 unlock failed. Over an existing entry the table is rebuilt empty, under X
    // (50243 when another session keeps it open).
    void CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                     TQVLConstraintDefs* ConstraintDefs) override;
    // A view of that name is dropped instead; 10780 for neither. 10782 opened, 50116 table-list
    // lock refused, 11891 exclusive lock refused, 12171 unlock failed.
    void DeleteTable(TQVLBaseSession* Session, bool Cascade, bool DesignMode) override;
    // 10785 opened, 10836 inside a transaction, 11493 foreign keys with delete actions. A
    // shared cursor's table is emptied under X: 50242 when another session keeps it open.
    void EmptyTable(TQVLCursor* Cursor, bool SkipFKCheck) override;
    // 11506 no cursor, 10789 opened, 10790 / 12169 lock refused, 11490 name taken, 10791 no
    // such table, 10794 / 12170 unlock failed; renamed under X (50244 when another session
    // keeps the table open).
    void RenameTable(TQVLCursor* Cursor, const WideString& NewTableName) override;
    void AddForeignKey(TQVLCursor* Cursor, TQVLConstraintDefForeignKey* ConstraintDef) override;
    void DeleteConstraint(TQVLCursor* Cursor, const WideString& Name, bool Cascade,
                          bool FKPartialDelete) override;
    void RenameReferenceTableName(TQVLCursor* Cursor, const WideString& OldName,
                                  const WideString& NewName) override;
    // Disk tables are not loaded from or saved to a table stream: 11668 / 11669.
    void LoadTableFromStream(TQVLCursor* Cursor, TQVLStream& Stream) override;
    void SaveTableToStream(TQVLStream& Stream, TQVLCompressionAlgorithm CompressionAlgorithm,
                           uint8_t CompressionMode, int32_t BlockSize,
                           bool SkipCheckIsTableOpened) override;
    // 10669 session id below 0; 10796 / 10798 table-list lock; 10797 no such table; 10810
    // exclusive use while another session has it open; 10799 / 10800 table lock refused.
    void OpenTable(TQVLCursor* Cursor) override;
    // 10801 session id below 0. A local cursor with FDoNotUnlockTable keeps its table lock.
    void CloseTable(TQVLCursor* Cursor) override;
    // Kept cursors of statements between runs (TQVLTableData::KeepCursor): only on a file this
    // process holds exclusively, where no other process changes the table while the cursor
    // holds no lock. The load stays with the listed cursor; every path that releases held loads
    // (ReleaseKeptLoadsOfTable) lets kept cursors go first.
    bool KeepCursor(TQVLCursor* Cursor) override;
    bool RejoinKeptCursor(TQVLCursor* Cursor) override;
    void CloseKeptCursor(TQVLCursor* Cursor) override;
    void KeptCursorsReleased(int32_t Count) noexcept override;
    // 10804 not opened exclusively, 10837 inside a transaction.
    void RenameField(TQVLCursor* Cursor, const WideString& FieldName,
                     const WideString& NewFieldName) override;
    // 10609 / 10610 / 10611 cursor not exclusive; 10834 / 10835 a transaction owns the table.
    void AddIndex(TQVLIndexDef& IndexDef, TQVLCursor* Cursor) override;
    void DeleteIndex(int32_t IndexID, TQVLCursor* Cursor) override;
    void DeleteAllIndexes(TQVLCursor* Cursor) override;
    // 11874 not opened exclusively.
    TQVLConstraintDefForeignKeyAction*
    AddForeignKeyAction(TQVLCursor* Cursor, TQVLConstraintDefForeignKey* ConstraintDef,
                        int32_t ReferencedTableObjectID,
                        const WideString& ReferencedTableName) override;
    // (PageNo shl b) or (PageItemNo and Mask), b the bit length of the rows per page, in 64 bits.
    int64_t GetBitmapRecNoByRecordID(const TQVLRecordID& RecordID) override;
    TQVLRecordID GetRecordIDByBitmapRecNo(int64_t RecordNo) override;
    // Page number (signed) first, then the slot.
    int32_t CompareRecordID(const TQVLRecordID& RecordID1, const TQVLRecordID& RecordID2) override;
    // A stored value is read into a private copy under the table's read lock (10629), 10628 for
    // a block size of 0, 10631 when the item gives no bytes; otherwise the generic stream.
    std::unique_ptr<TQVLStream> InternalCreateBlobStream(TQVLCursor* Cursor, bool ToInsert,
                                                         int32_t FieldNo,
                                                         TQVLBLOBOpenMode OpenMode) override;
    // A value made in the buffer (marked modified) is freed (10118 without one); a stored item's
    // id only loses its value. Either way the field becomes NULL.
    void ClearBLOBFieldInRecordBuffer(uint8_t* RecordBuffer, int32_t FieldNo) override;
    // 10566 / 10567 without record manager; 10580 no record of that number.
    void InternalSetRecNo(TQVLCursor* Cursor, int64_t RecNo) override;
    int64_t InternalGetRecNo(TQVLCursor* Cursor) override;
    void EmptyAllRecords(int32_t SessionID) override;
    // Reads outside a transaction share the table: the record manager guards its read state,
    // the index manager its open indexes, each index its kept paths, the cache its pages.
    bool GetSharedReads() const noexcept override { return true; }
    void LoadMostUpdatedData(int32_t SessionID) override;
    void SaveMostUpdatedData(int32_t SessionID) override;
    // The bytes SaveMostUpdatedData writes to the table's file, kept in memory instead.
    bool CopyMostUpdatedData(std::vector<uint8_t>& Image) override;
    bool RestoreMostUpdatedData(int32_t SessionID, const std::vector<uint8_t>& Image) override;

    // Bit length of the rows per page (1 for large rows), and bitmap numbers for it.
    static int32_t BitmapShiftFor(int32_t RecordsPerPage) noexcept;
    static int64_t BitmapRecNo(const TQVLRecordID& RecordID, int32_t Shift) noexcept;
    static TQVLRecordID RecordIDOfBitmapRecNo(int64_t RecordNo, int32_t Shift) noexcept;

    // The row size: the last field's disk offset plus its disk size; 10515 without fields.
    int32_t GetRecordSize() const;
    const TQVLTableListItem& GetTableItem() const noexcept { return FTableItem; }
    TQVLDiskRecordManager* GetDiskRecordManager() const noexcept;
    TQVLTableLockFile* GetTableLockFile() const noexcept { return FTableLockFile.get(); }

    // ---- Loads held by parked cursors ---------------------------------------------------------
    // A cursor that parks (TQVLCursor::Park) leaves the cursor list and its locks but holds the
    // table's load: while only parked cursors hold it, the last close keeps the managers loaded,
    // so that the next run of a kept statement joins a loaded table. The hold is named by an
    // epoch that changes whenever the load ends, so a hold of an earlier load counts for
    // nothing. A DROP, EMPTY, RENAME, CREATE over the table and an exclusive open (ALTER, the
    // structure changes) release the load first (ReleaseKeptLoadsOfTable); a parked cursor that
    // closes gives its hold back (DropParkedHold), and the last one unloads the table.
    //
    // The epoch the cursor's hold names; 0 when it holds none. Set by CloseTable on a parking
    // cursor.
    uint64_t KeptEpoch() const noexcept { return FKeptEpoch.load(); }
    // Gives back a hold of Epoch; the last hold of a table no cursor has open unloads it.
    void DropParkedHold(uint64_t Epoch) noexcept;
    // Lets kept cursors go, then ends the load held only by them or by parked cursors: the
    // managers go, every hold is void. Nothing while a cursor has the table open.
    void ReleaseKeptLoad() noexcept;
    // ReleaseKeptLoad on every listed object of this table (this one included). Called with no
    // sync of this object held.
    void ReleaseKeptLoadsOfTable() noexcept;
    // For tests: the holds of parked cursors, and whether the managers are loaded.
    int32_t GetParkedHolds();
    bool IsLoaded() const noexcept { return FIsTableOpened; }

    // ---- State, in declaration order --------------------------------------------------------
    int32_t FRandomSearchRetryCount = 0;
    TQVLTableListItem FTableItem{};
    TQVLDiskPageManager* LPageManager;       // not owned
    TQVLDiskDatabaseData* LDiskDatabaseData; // not owned
    std::unique_ptr<TQVLInternalDBFile> FTableMetaDataFile;
    std::unique_ptr<TQVLInternalDBFile> FTableMostUpdatedFile;
    // Where CopyMostUpdatedData writes, kept for the next copy.
    std::unique_ptr<TQVLMemoryStream> FSummaryCopy;
    std::unique_ptr<TQVLTableLockFile> FTableLockFile;

private:
    // Takes Cursor off the list (false, with nothing done, when it is not on it), runs
    // AfterLeaving, and unloads the table when the list is left empty and no parked cursor holds
    // its load. Under the sessions and cursor list syncs.
    template <class Left>
    bool LeaveCursorList(TQVLCursor* Cursor, Left&& AfterLeaving);
    void CreateInternalFiles();
    void FreeInternalFiles() noexcept;
    void LoadTableMetaData(int32_t SessionID);
    void CreateTableOverExisting(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs,
                                 TQVLConstraintDefs* ConstraintDefs, TQVLIndexDefs* IndexDefs);
    // The lock file of the entry for the lock manager in file-server mode (True without one).
    // A file of another table is kept, and False returned, while the object's opens or
    // sessions may lock through it (LockFileInUse).
    bool OpenTableLockFile();
    // Whether an open between its steps or a session holding or waiting for a lock may reach
    // the lock file through the lock manager.
    bool LockFileInUse() const;
    // OpenTable's steps before the table lock, under the write sync: the table's entry and name
    // (the table not open yet), the exclusive-use checks, the lock file in file-server mode.
    // CheckKeptLoad: a load held for parked cursors is checked against the file first. False
    // when the entry names another lock file than the one kept while sessions still hold or
    // wait for locks through the kept one: the caller gives its own back and tries again.
    bool PrepareOpen(TQVLCursor* Cursor, bool CheckKeptLoad = false);
    // The object takes the cursor's spelling of the table's name (the table not open: another
    // cursor's open may have given it its own), under the database's list lock.
    void TakeCursorsName(const TQVLCursor* Cursor);
    // Whether the lock file object is the file of the table's entry (its table and first page).
    bool LockFileOfEntry() const;
    // One attempt of OpenTable; False when the lock went through the lock file of another table
    // than the entry's (given back by then) or sessions still hold locks through such a file.
    bool OpenAttempt(TQVLCursor* Cursor, int32_t SessionID, bool Exclusive);
    void InternalOpenTable(int32_t SessionID);
    void InternalCloseTable(int32_t SessionID) noexcept;
    // The new table state: a new random id and metadata byte, no failure, ltoCreateTable.
    void SetNewTableState();
    // The field manager takes the file's format version (it selects the definitions' form).
    void SetEngineVersion();
    // Checks a loaded row layout against what the record manager can hold (50115).
    void CheckRowLayout() const;
    // Runs Work under the table-list lock (Exclusive or shared), loading the list first.
    // LockCode when refused, UnlockCode when the release fails (after Work succeeded).
    template <typename TWork>
    void WithTableList(bool Exclusive, int32_t LockCode, int32_t UnlockCode, TWork Work);
    // The step after a structural change's checks: Step, then the metadata (and the most
    // updated data), the applied pages and the state; a failure cancels and reloads the state.
    template <typename TStep> void SaveStructureChange(int32_t SessionID, bool WithMUD, TStep Step);
    // A failure after a change began: the cache drops the changes, the state comes back.
    void CancelStructureChange(int32_t SessionID) noexcept;
    WideString DatabaseFileName() const;
    // Whether Test holds for another listed disk table object of the database, asked under
    // the database's table-list sync.
    template <typename TTest> bool AnyOtherDiskTableData(TTest Test);
    // Whether another listed object of this table (the database's) has it opened.
    bool OpenedElsewhere();
    // Whether another listed object of the process keeps this table's lock file (one made for
    // the table's entry) while an open may write it or sessions hold or wait for locks through
    // it.
    bool LockFileUsedElsewhere();
    // Waits (boundedly) until no other object uses this table's lock file; False when one
    // still does.
    bool WaitForLockFileUsersElsewhere();
    // A loaded table whose cursor list is empty, re-entered by a cursor: still the table on
    // disk (its entry, files and state) when another process may have changed it meanwhile.
    // On a file this process holds exclusively, a check passed with the file unwritten since
    // and the same entry and state in memory passes again without reading the file.
    bool KeptLoadCurrent(int32_t SessionID);
    struct TKeptLoadCheck {
        uint64_t WriteStamp = 0; // 0: none passed
        TQVLTableListItem Item;
        uint32_t TableState = 0;
        uint8_t TableMetaDataState = 0;
    };
    TKeptLoadCheck FKeptLoadCheck;
    // Sets the holds of parked cursors (keeping the process-wide count of held loads).
    void SetParkedHolds(int32_t Value) noexcept;
    // Holds of parked cursors of the current load (changed under the cursor-list sync).
    std::atomic<int32_t> FParkedHolds{0};
    // The table whose lock file serves the lock manager (-1 without one), and the opens
    // between their first step and the end of their attempt, which may write it; read by the
    // drop of that table through another object.
    std::atomic<int32_t> FLockFileTableID{-1};
    std::atomic<int32_t> FLockFileUsers{0};
    std::atomic<uint64_t> FKeptEpoch{0};
};

} // namespace qvl
