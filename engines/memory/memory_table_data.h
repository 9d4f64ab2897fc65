// A memory table: the lockable table data over a memory record store and a memory page store
// for its index pages. Records live in the record store's slots (ids {slot, 0}); record numbers
// count live slots in slot order.
//
// Rollback rolls back: the record store keeps each session's undo log, which the table replays
// when a session's operation fails (the operation's entries) or its transaction rolls back (all
// of them), and drops when the change is published or committed. BLOB values that a change lets
// go are freed only then. Other sessions read a memory table's uncommitted rows: one version of
// each row is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "storage/page/memory_page_manager.h"
#include "storage/table/advanced_table_data.h"

namespace qvl {

class TQVLMemoryRecordManager;
class TStream;

// The name of the saved memory table at the stream's position (the wide string after the 42-byte
// header); the position is left where it was. Empty when the header or the name cannot be read.
WideString ReadTableNameFromStream(TStream& Stream);

class TQVLMemoryTableData : public TQVLAdvancedTableData {
public:
    TQVLMemoryTableData(TQVLDatabaseData* aDatabaseData, int32_t AllocRecordsBy);
    // Closes the cursors still listed, drops the views that read the table, frees every record
    // with its BLOB values, the indexes and the page store. Never raises.
    ~TQVLMemoryTableData() override;

    TQVLPageManager* GetPageManager() override { return FPageManager.get(); }
    void CreateRecordManager() override;
    // 12401 without field definitions, 11989 without fields.
    void CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                     TQVLConstraintDefs* ConstraintDefs) override;
    // A view of that name is dropped instead. 11885 without session, 50300 while a transaction
    // holds the table, 11893 without the X lock (released again on every way out). EMPTY
    // (50301), RENAME (50303) and the index and constraint changes (50302) are refused while a
    // transaction holds the table as well.
    void DeleteTable(TQVLBaseSession* Session, bool Cascade, bool DesignMode) override;
    // 11494 while foreign keys with a delete action reference the table (unless SkipFKCheck).
    void EmptyTable(TQVLCursor* Cursor, bool SkipFKCheck) override;
    // 11491 when a table or view of the new name exists.
    void RenameTable(TQVLCursor* Cursor, const WideString& NewTableName) override;
    // A memory table is its listed object: the name is taken only while no other table has it
    // (11491), so a table another session made or renamed to it since the check keeps it.
    void TakeNewTableName(const WideString& Value) override;
    void DeleteConstraint(TQVLCursor* Cursor, const WideString& Name, bool Cascade,
                          bool FKPartialDelete) override;
    // An exclusive cursor takes the X lock (11912), any other the IS lock (11913).
    void OpenTable(TQVLCursor* Cursor) override;
    void CloseTable(TQVLCursor* Cursor) override;
    // A kept cursor holds no table lock between runs: another session's DDL takes it off the
    // list (ReleaseKeptCursors) as it finds no lock in its way. Not for exclusive cursors, nor
    // for a cursor whose table data is pinned.
    bool KeepCursor(TQVLCursor* Cursor) override;
    // The IS lock again, one attempt without waiting.
    bool RejoinKeptCursor(TQVLCursor* Cursor) override;
    void CloseKeptCursor(TQVLCursor* Cursor) override;
    void AddIndex(TQVLIndexDef& IndexDef, TQVLCursor* Cursor) override;
    void DeleteIndex(int32_t IndexID, TQVLCursor* Cursor) override;
    void EmptyIndex(int32_t IndexID, int32_t SessionID) override;
    void DeleteAllIndexes(TQVLCursor* Cursor) override;
    void EmptyAllIndexes(int32_t SessionID) override;
    int64_t GetBitmapRecNoByRecordID(const TQVLRecordID& RecordID) override;
    // ERangeError outside the 32-bit range.
    TQVLRecordID GetRecordIDByBitmapRecNo(int64_t RecordNo) override;
    int32_t CompareRecordID(const TQVLRecordID& RecordID1,
                            const TQVLRecordID& RecordID2) override;
    // 10074 / 10033 without a record store; 10457 past the flags.
    void InternalSetRecNo(TQVLCursor* Cursor, int64_t RecNo) override;
    int64_t InternalGetRecNo(TQVLCursor* Cursor) override;
    // Frees every record with its BLOB values. Inside DeleteVisibleRecords it is an undoable
    // change of the session instead.
    void EmptyAllRecords(int32_t SessionID) override;
    void DeleteVisibleRecords(TQVLCursor* Cursor) override;
    // The record store releases a deleted record's values itself, when the delete is final.
    void ReleaseRecordBLOBValues(uint8_t* RecordBuffer) override;

    // Only while some session holds changes that are not final.
    bool RowsMayLeadIndexes() noexcept override;
    void PublishRecordChanges(int32_t SessionID) noexcept override;
    void MarkRecordChanges(int32_t SessionID) noexcept override;
    void CancelRecordChanges(int32_t SessionID, bool WholeTransaction) noexcept override;
    void BeginRecordMark(int32_t SessionID) override;
    void ReleaseRecordMark(int32_t SessionID) noexcept override;
    void RollbackRecordMark(int32_t SessionID) noexcept override;

    // The saved memory table stream (memory_table_stream.cpp). Saving appends the table at the
    // stream's position; a compression algorithm other than 0 compresses the body as one block
    // (50368 when that fails), a mode of 0 is written as 1. Loading expects a table object that
    // holds no records yet (the local cursor and the database load into new ones) and reads
    // every field of the stream with a check before anything is allocated for it; a failure
    // leaves the object without records or BLOB values, under the cursor's table name.
    void SaveTableToStream(TQVLStream& Stream, TQVLCompressionAlgorithm CompressionAlgorithm,
                           uint8_t CompressionMode, int32_t BlockSize,
                           bool SkipCheckIsTableOpened) override;
    // 11607 without a cursor, 10152 while a cursor has the table open; the table takes the
    // stream's name, and the cursor its comment.
    void LoadTableFromStream(TQVLCursor* Cursor, TQVLStream& Stream) override;
    // The load itself for Session: TakeName False keeps the table's own name (the stream's name
    // is then in LoadedName).
    void LoadTableStream(TQVLBaseSession* Session, TQVLStream& Stream, bool TakeName,
                         WideString& LoadedName);

    // True once DeleteTable has gone through (set before its X lock is given back, so a
    // session that holds the table's IS or another lock after it reads it safely).
    bool GetDropped() const noexcept { return FDropped; }

    // The record store (nil before CreateRecordManager).
    TQVLMemoryRecordManager* GetMemoryRecordManager() const noexcept;

    // ---- State, in declaration order --------------------------------------------------------
    int32_t FLoadedRecordCount = 0;
    int32_t FAllocRecordsBy;
    std::unique_ptr<TQVLMemoryPageManager> FPageManager;

private:
    // Step (EMPTY's or RENAME's change) under the table's X lock, given back however Step
    // ends; OpenCode with OpenMessage when another session has the table open.
    template <typename TStep>
    void UnderTableX(int32_t SessionID, int32_t OpenCode, std::string_view OpenMessage,
                     TStep Step);
    // Index changes of SessionID under the table sync (and the cursor-list sync when asked),
    // applied at once; a failure cancels them (that session's pending pages only).
    template <typename TStep>
    void ChangeIndexes(int32_t SessionID, bool WithCursorList, TStep Step);
    // Set while DeleteVisibleRecords runs: emptying the store and the indexes is part of the
    // session's change then, not a table operation of its own.
    bool FInVisibleDelete = false;
    // Set once DeleteTable has gone through: the views that read the table were dealt with
    // there, and a table made again under the name (with views of its own) may stand by the
    // time a statement that held this object lets it go.
    bool FDropped = false;
};

} // namespace qvl
