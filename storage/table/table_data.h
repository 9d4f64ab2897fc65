// The table data: one object per open table per database, shared by every cursor on it: its
// definitions through its managers, its record caches, the cursors that have it open, its two
// locks and its state counters, the shared steps of table creation and the DDL on tables,
// fields and indexes. Each engine (memory, temporary, disk) derives it and implements its
// abstract operations. Table data operations take no locks themselves: the
// engines hold the main lock and the cursor-list lock around them.
//
// TQVLTableData is the table object that TQVLTableDataLink stands for: the visible-record sets
// and record caches reach it through that interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/compression.h"
#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"
#include "platform/datetime.h"
#include "platform/text.h"
#include "storage/page/page_handle.h"
#include "storage/session/cursor.h"
#include "storage/schema/sequence_def.h"
#include "storage/table/constraint_manager.h"
#include "storage/table/database_data.h"
#include "storage/table/field_manager.h"
#include "storage/table/index_manager.h"
#include "storage/table/record_manager.h"
#include "storage/table/sequence_manager.h"
#include "storage/table/table_data_link.h"

namespace qvl {

class TQVLAdvancedTableData;
class TQVLBaseSession;
class TQVLConstraintDefForeignKey;
class TQVLConstraintDefForeignKeyAction;
class TQVLConstraintDefs;
class TQVLSearchExpression;
class TQVLFindRecordCache;
class TQVLMetaObjectDefs;
class TQVLRecordBitmap;
class TQVLRecordBufferCache;
class TQVLScanSearchCondition;
class TQVLScanSearchConditionArray;
class TQVLVariant;
class TQVLWideStringList;
class TQVLCursor;
class TQVLDatabaseData;
class TQVLFieldDefs;
class TQVLIndexDefs;
class TQVLLongValueSource;
class TQVLPageArray;
class TQVLPageManager;
class TQVLStream;
class TQVLTableCache;

// Inside a catch block: raises the exception being handled again when it reports damaged index
// pages (the B-tree's integrity codes) or exhausted memory. Read paths that answer "not found"
// for a record that has gone call it first, so that such a failure is never hidden as a missing
// record.
void RethrowIfSevere();

class TQVLTableData : public TQVLTableDataLink {
public:
    // aDatabaseData is not owned. Makes the two locks, the empty cursor list and, when the
    // database has a page manager, the table cache over it and its cache.
    explicit TQVLTableData(TQVLDatabaseData* aDatabaseData);
    // The lockable table data this is, or nil: what a cast asked on every statement run, at the
    // price of a virtual call.
    virtual TQVLAdvancedTableData* AsAdvanced() noexcept { return nullptr; }
    // Frees the caches, the managers (index, field, constraint, record, sequence), the cursor
    // list, the locks and the table cache, then leaves the database's list of table data.
    ~TQVLTableData() override;
    TQVLTableData(const TQVLTableData&) = delete;
    TQVLTableData& operator=(const TQVLTableData&) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    // Operations without a base body are abstract; those whose base body belongs to the record
    // search, the records and BLOB fields, or the foreign keys raise EAssertionFailed until
    // those parts give them one.

    // The page manager that holds this table's pages.
    virtual TQVLPageManager* GetPageManager() = 0;
    // What the index keys of long-value fields read their content through (the keys then
    // order by content); it lives as long as the table data. Base: nil, the keys compare the
    // slots, since a slot here names a value only while its record buffer holds it.
    virtual TQVLLongValueSource* GetLongValueSource() { return nullptr; }
    // Base: -1 (the disk engine answers the table's id).
    virtual int32_t GetTableID();
    // Base: a copy of FTableState; SaveTableState does nothing.
    virtual TQVLTableState LoadTableState();
    // FTableState = LoadTableState(); a state another process moved on moves the row change
    // count too.
    void ReloadTableState();
    virtual void SaveTableState();
    virtual TQVLLastTableOperation GetLastTableOperation();
    // TableState grows by one (wrapping to 0 after 4294967295), TableMetaDataState by one
    // (wrapping to 0 after 255); both record the operation and the modification date.
    virtual void IncTableState(TQVLLastTableOperation Operation);
    virtual void IncMetaDataState(TQVLLastTableOperation Operation);
    // Creates the engine's record manager into FRecordManager.
    virtual void CreateRecordManager() = 0;
    // Gives every definition a new object id (the caller's list changes) and replaces the
    // index manager by a new one holding a copy.
    virtual void CreateIndexManager(TQVLIndexDefs& IndexDefs);
    // FieldValuesOffset := the first field's memory offset; RecordSize := GetRecordBufferSize.
    virtual void SetCursorRecordLayout(TQVLCursor* Cursor);
    // Takes / releases the table's main lock ("Main").
    virtual void LockThreadSync(bool WriteMode);
    virtual void UnlockThreadSync();
    // Base: nothing (the disk engine writes its metadata file / frees unused tables).
    virtual void SaveTableMetaData(int32_t SessionID);
    virtual void FreeIfNoSessionsConnected();
    // Base: no table locks are taken.
    virtual void LockTable(bool bWriteMode, TQVLBaseSession* Session, int32_t ErrorCode,
                           bool DoNotLockThread);
    virtual void UnlockTable(bool bWriteMode, TQVLBaseSession* Session, bool DoNotLockThread);
    // Target := a copy of the index definitions (nothing without an index manager). Base: copies
    // them as they are; a table other sessions share copies them under its sessions' lock.
    virtual void CopyIndexDefs(TQVLIndexDefs& Target);
    // Creates the table from the definitions; each engine runs CreateTableSteps.
    virtual void CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                             TQVLConstraintDefs* ConstraintDefs) = 0;
    // Refused (20017) while a cursor has the table open, unless DesignMode; removes the
    // counterparts of the table's foreign keys; the engine then removes the data.
    virtual void DeleteTable(TQVLBaseSession* Session, bool Cascade, bool DesignMode);
    // Refused (10072) while a cursor has the table open, 11887 without a cursor; empties every
    // index. The engine removes the records.
    virtual void EmptyTable(TQVLCursor* Cursor, bool SkipFKCheck);
    // Refused (10150) while a cursor has the table open; the foreign keys of related tables
    // take the new name first.
    virtual void RenameTable(TQVLCursor* Cursor, const WideString& NewTableName);
    virtual void AddForeignKey(TQVLCursor* Cursor, TQVLConstraintDefForeignKey* ConstraintDef);
    virtual void DeleteConstraint(TQVLCursor* Cursor, const WideString& Name, bool Cascade,
                                  bool FKPartialDelete);
    virtual void RenameReferenceTableName(TQVLCursor* Cursor, const WideString& OldName,
                                          const WideString& NewName);
    // Refused (10152) while a cursor has the table open; the memory and temporary engines load.
    virtual void LoadTableFromStream(TQVLCursor* Cursor, TQVLStream& Stream);
    // Refused (10153) while a cursor has the table open, unless SkipCheckIsTableOpened.
    virtual void SaveTableToStream(TQVLStream& Stream,
                                   TQVLCompressionAlgorithm CompressionAlgorithm,
                                   uint8_t CompressionMode, int32_t BlockSize,
                                   bool SkipCheckIsTableOpened);
    // Adds the cursor to the cursor list (once), makes the record caches when missing and
    // opens the cursor on the table's definitions. The engines hold the cursor-list lock.
    virtual void OpenTable(TQVLCursor* Cursor);
    // Removes the cursor from the cursor list (11631 for a cursor without session), clears the
    // session's index search caches when it has no other cursor here, recomputes FExclusive and
    // frees the record caches with the last cursor.
    virtual void CloseTable(TQVLCursor* Cursor);
    // A kept statement's cursor between runs (tables with FKeepsCursors): KeepCursor leaves it
    // listed but gives up what it holds of the table (its lock, its statement read) and marks it
    // kept idle; False (nothing changed) where the table does not keep cursors. For a cursor its
    // owner holds in CursorKeptTaking: RejoinKeptCursor takes back what KeepCursor gave up in
    // one attempt that never waits (False when refused, nothing taken), CloseKeptCursor takes
    // it off the list without a lock. Base: no kept cursors.
    virtual bool KeepCursor(TQVLCursor* Cursor);
    virtual bool RejoinKeptCursor(TQVLCursor* Cursor);
    virtual void CloseKeptCursor(TQVLCursor* Cursor);
    // Told by ReleaseKeptCursors how many kept cursors it took off the list (Count > 0).
    virtual void KeptCursorsReleased(int32_t Count) noexcept;
    // Takes every idle kept cursor off the list (marked released), waiting for one its owner is
    // taking back: every path that counts open cursors, hands definitions to listed cursors,
    // takes X or drops the table does this first, so that a kept statement not running counts
    // as no open cursor. Takes the cursor list lock (the caller must not hold it). Returns how
    // many it released, after telling KeptCursorsReleased (outside the cursor list lock).
    int32_t ReleaseKeptCursors();
    // 30343 no such field, 30344 new name taken, 11489 an index uses the field, 11488 a
    // foreign key does.
    virtual void RenameField(TQVLCursor* Cursor, const WideString& FieldName,
                             const WideString& NewFieldName);
    // Creates and fills the index, adds the constraint it implies (unless the index or the
    // cursor is temporary) and hands every cursor the new definitions. IndexDef takes the new
    // object id and root page. An index whose constraint cannot be added is dropped again.
    virtual void AddIndex(TQVLIndexDef& IndexDef, TQVLCursor* Cursor);
    // 11888 without a cursor, 20018 for an unknown id; deletes the index's constraint (unless
    // the index or the cursor is temporary), drops the index with its pages.
    virtual void DeleteIndex(int32_t IndexID, TQVLCursor* Cursor);
    virtual void EmptyIndex(int32_t IndexID, int32_t SessionID);
    virtual void DeleteAllIndexes(TQVLCursor* Cursor);
    virtual void EmptyAllIndexes(int32_t SessionID);
    virtual TQVLConstraintDefForeignKeyAction*
    AddForeignKeyAction(TQVLCursor* Cursor, TQVLConstraintDefForeignKey* ConstraintDef,
                        int32_t ReferencedTableObjectID, const WideString& ReferencedTableName);
    // Record number of a record id in the order of the engine's visible-record sets, and back.
    virtual int64_t GetBitmapRecNoByRecordID(const TQVLRecordID& RecordID) = 0;
    virtual TQVLRecordID GetRecordIDByBitmapRecNo(int64_t RecordNo) = 0;
    virtual bool FindRecord(TQVLCursor* Cursor, TQVLSearchExpression* SearchExpression,
                            const TQVLScanSearchCondition* KeyCondition, bool Restart,
                            bool GoForward, TQVLRecordID* ResultRecordID,
                            TQVLRecordBitmap* RecordBitmap, bool InternalCall,
                            bool StopAtFirstFoundRecord);
    virtual bool IsRecordExists(TQVLCursor* Cursor);
    // Reads the cursor's current record (CurrentRecordID) as it is stored now into its record
    // buffer: True when it is still there and passes the cursor's range, filters and filter
    // callback. A searched change reads its row again this way once it holds the row's lock.
    virtual bool RereadRecord(TQVLCursor* Cursor);
    // 0 when equal, 1 when the first lies after the second in physical order, -1 before.
    virtual int32_t CompareRecordID(const TQVLRecordID& RecordID1,
                                    const TQVLRecordID& RecordID2) = 0;
    virtual TQVLGetRecordResult GetRecordBuffer(TQVLCursor* Cursor,
                                                TQVLGetRecordMode GetRecordMode);
    // Reads the whole record Id into Buffer for Cursor, whose read of only some fields left it
    // partial: ReadRecordByID with the table held as any read of the cursor holds it.
    virtual TQVLGetRecordResult ReadWholeRecord(TQVLCursor* Cursor, const TQVLRecordID& Id,
                                                uint8_t* Buffer);
    virtual std::unique_ptr<TQVLStream> InternalCreateBlobStream(TQVLCursor* Cursor, bool ToInsert,
                                                                 int32_t FieldNo,
                                                                 TQVLBLOBOpenMode OpenMode);
    virtual void WriteBLOBFieldToRecordBuffer(TQVLCursor* Cursor, int32_t FieldNo,
                                              TQVLStream* BLOBStream);
    virtual void ClearBLOBFieldInRecordBuffer(uint8_t* RecordBuffer, int32_t FieldNo);
    virtual void CheckConstraints(TQVLCursor* Cursor, int32_t SessionID,
                                  const uint8_t* NewRecordBuffer, const uint8_t* OldRecordBuffer,
                                  bool ToInsert, const TQVLRecordID& CurrentRecordID,
                                  bool SkipFKCheck);
    // Store the cursor's new record, delete its current record, write its edited record.
    virtual bool InsertRecord(TQVLCursor*& Cursor) = 0;
    virtual bool DeleteRecord(TQVLCursor* Cursor) = 0;
    virtual bool UpdateRecord(TQVLCursor* Cursor) = 0;
    // Base: nothing (the lockable table takes the record lock).
    virtual void EditRecord(TQVLCursor* Cursor);
    virtual void CancelRecord(TQVLCursor* Cursor, bool ToInsert);
    virtual void DeleteVisibleRecords(TQVLCursor* Cursor);
    virtual void UpdateVisibleRecords(TQVLCursor* Cursor, const std::vector<WideString>& FieldNames,
                                      const std::vector<TQVLVariant*>& Values, bool SkipFKCheck);
    virtual int64_t GetRecordCount(TQVLCursor* Cursor, bool InternalCall);
    virtual void SetRecNo(TQVLCursor* Cursor, int64_t RecNo);
    virtual int64_t GetRecNo(TQVLCursor* Cursor);
    // Positions the cursor at record RecNo (from 1) in physical order; its current number.
    virtual void InternalSetRecNo(TQVLCursor* Cursor, int64_t RecNo) = 0;
    virtual int64_t InternalGetRecNo(TQVLCursor* Cursor) = 0;
    // Base: 0 / nothing (the lockable table keeps the values).
    virtual int64_t LastAutoincValue(int32_t FieldNo, TQVLBaseSession* Session);
    virtual void SetLastAutoincValue(int64_t Value, int32_t FieldNo, TQVLCursor* Cursor);
    // The value the field's sequence last handed out to any session (what SetLastAutoincValue
    // sets). Base: False, no sequences.
    virtual bool GetSequenceLastValue(int32_t FieldNo, TQVLBaseSession* Session, int64_t& Value);
    virtual void ApplyChanges(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2);
    // Releases every table and record lock of the session (the database data's RemoveAllLocks).
    // Base: nothing, since the table takes no locks; the lockable table data releases them.
    virtual void RemoveAllSessionLocks(int32_t aSessionID);

    // ---- Record search (table_data_search.cpp) ----------------------------------------------
    // One navigation step: through index NavigationInfo.IndexID unless it is -1 or the mode is
    // grmCurrent, else by record id. 10015 / 10380 without record / index manager, 10016 for a
    // nil record buffer.
    void ReadRecord(int32_t SessionID, TQVLNavigationInfo& NavigationInfo);
    // ReadRecord of the whole record Id into RecordBuffer, where it stands.
    TQVLGetRecordResult ReadRecordByID(int32_t SessionID, const TQVLRecordID& Id,
                                       uint8_t* RecordBuffer,
                                       const TQVLFieldSelection* ReadFields = nullptr);
    // What a read of the cursor fills while it reads selectively (see TQVLCursor's selective
    // reads): the fields it has learned and those its own filters and index read; nil when that
    // is every field, or the cursor reads whole records.
    const TQVLFieldSelection* SelectiveReadFields(TQVLCursor* Cursor);
    // One step of a cursor without restrictions; grrError when the step raises. ReadFields
    // (nil: every field) is what the read record fills.
    TQVLGetRecordResult ReadCursorRecord(TQVLCursor* Cursor, TQVLGetRecordMode GetRecordMode,
                                         const TQVLFieldSelection* ReadFields = nullptr);
    // A step to the record next to (GetRecordMode) the cursor's, for the cursor to stand on
    // after a delete: a cursor without restrictions fills only the key of its index in the
    // record buffer; one with restrictions steps as GetRecordBuffer does.
    TQVLGetRecordResult StepToNeighbour(TQVLCursor* Cursor, TQVLGetRecordMode GetRecordMode);
    // Whether the cursor's current record lies within its range / passes its range, filters and
    // filter callback.
    bool IsRecordInRange(TQVLCursor* Cursor);
    bool RecordPassesRestrictions(TQVLCursor* Cursor);
    // Fills the cursor's visible-record set with every record that passes its restrictions.
    void BuildVisibleRecords(TQVLCursor* Cursor);
    // Turns the records a key seek kept into the cursor's visible-record set, in the same
    // order, for whatever needs the set itself (record numbers, the place of an inserted or
    // changed record); nothing when the cursor holds no seek.
    void KeepVisibleRecords(TQVLCursor* Cursor);
    // Whether the cursor shows its records through a visible-record set or a key seek.
    static bool VisibleRecordsHeld(const TQVLCursor* Cursor) noexcept;
    // Test switch: off, every restricted cursor builds its visible-record set.
    static void SetKeySeekAllowed(bool Value) noexcept;
    // Inserts the cursor's current record into its visible-record set after the nearest prior
    // record (in the cursor's order) that passes the restrictions, or first.
    void ShowRecord(TQVLCursor* Cursor);
    // Keep the cursor's visible-record set in step after it inserted / updated its current
    // record (nothing without a set). SavedPosition: the position before the insert.
    void PositionAfterInsert(TQVLCursor* Cursor, const uint8_t* SavedPosition);
    void PositionAfterUpdate(TQVLCursor* Cursor);
    // FindRecord after the conditions are collected: merges them, chooses the scan, runs it.
    bool FindRecordWithConditions(TQVLCursor* Cursor, TQVLScanSearchConditionArray& List,
                                  bool Restart, bool GoForward, TQVLRecordID* ResultRecordID,
                                  TQVLRecordBitmap* RecordBitmap, bool StopAtFirstFoundRecord);
    // The same once the conditions are merged.
    bool SearchMergedConditions(TQVLCursor* Cursor, TQVLScanSearchConditionArray& List,
                                bool Restart, bool GoForward, TQVLRecordID* ResultRecordID,
                                TQVLRecordBitmap* RecordBitmap, bool StopAtFirstFoundRecord);
    // Readies the records a restricted cursor shows when neither its visible-record set nor a
    // key seek holds them. When its restrictions hold an equality on every column of a unique
    // index, the one record they can show is found by a seek on that key; when an index serves
    // them otherwise (a range or an equality on its leading fields) and the cursor shows its
    // records in that index's order or in record order, the index is walked from the first key
    // to the last bound and the ids of the records that pass are kept. Either way they go to the
    // cursor's FKeySeek (True); otherwise the visible-record set is built (False). True at once
    // while a seek holds.
    bool SeekVisibleRecord(TQVLCursor* Cursor);
    // BuildVisibleRecords from conditions already collected, taken out and merged (nil:
    // collects them itself).
    void FillVisibleRecords(TQVLCursor* Cursor, TQVLScanSearchConditionArray* Merged);
    // Navigation over the records a key seek kept, as over a visible-record set of them.
    TQVLGetRecordResult KeySeekRecord(TQVLCursor* Cursor, TQVLGetRecordMode GetRecordMode);
    // The forward step of an active key seek from the id the cursor last read: the next id is
    // read straight from the record manager. False (nothing of the cursor moved) when the step
    // is not that one, the read fails or rows changed since the seek: the general way answers.
    bool StepKeySeek(TQVLCursor* Cursor, int32_t SessionID);
    // True when a move to the next record of Cursor can only answer grrEOF: its key seek holds
    // no record, or the cursor stands on the last one it holds (the step after a point look-up).
    // Such a move reads nothing, so the caller answers it without the table.
    // Its first checks are inline: a cursor without a seek, or before the first of the records
    // a seek holds (a move from there finds one), costs the caller a few instructions.
    static bool KeySeekAtEnd(const TQVLCursor* Cursor) noexcept {
        const TQVLCursor::TKeySeek& seek = Cursor->FKeySeek;
        if (!seek.Active || (Cursor->FirstPosition && !seek.Records.empty())) return false;
        return KeySeekAtEndHeld(Cursor);
    }
    // The rest of KeySeekAtEnd, for a cursor whose key seek is active.
    static bool KeySeekAtEndHeld(const TQVLCursor* Cursor) noexcept;

    // ---- Records and BLOB fields (table_data_records.cpp) ------------------------------------
    // The first record (in the cursor's order) that the expression accepts becomes current and
    // is read; nothing found (or a failing search) leaves the cursor where it was. 11375 for a
    // nil expression.
    bool Locate(TQVLCursor* Cursor, TQVLSearchExpression* SearchExpression);
    // As Locate with the cursor's key buffer (FKeyFieldCount fields) on its index; the record
    // found becomes current but is not read.
    bool FindKey(TQVLCursor* Cursor, TQVLSearchCondition SearchCondition);
    // The BLOB slot of a record buffer: the 32-bit entry number of the table's BLOB value table
    // in the slot's first four bytes (0: no value), the entry's UInt16 generation in the next
    // two, and the UInt16 modified mark after them. A handle (TQVLBLOBHandle) carries both the
    // entry number and the generation; it names a value block of the shared memory manager
    // (12-byte head, then the compressed blocks) that the table owns until FreeBLOBValue.
    static bool IsBLOBModified(const uint8_t* RecordBuffer, const TQVLFieldDef& FieldDef) noexcept;
    static void SetBLOBModified(bool Modified, uint8_t* RecordBuffer,
                                const TQVLFieldDef& FieldDef) noexcept;
    static TQVLBLOBHandle GetBLOBValueHandle(const uint8_t* RecordBuffer,
                                             const TQVLFieldDef& FieldDef) noexcept;
    static void SetBLOBValueHandle(uint8_t* RecordBuffer, const TQVLFieldDef& FieldDef,
                                   TQVLBLOBHandle Handle) noexcept;
    // The block the slot's handle names; nil for handle 0. 20093 for a handle the value table
    // does not hold (it is never dereferenced).
    uint8_t* GetBLOBValueBlock(const uint8_t* RecordBuffer, const TQVLFieldDef& FieldDef) const;
    // Enters Block into the value table (nil writes handle 0) and writes its handle into the
    // slot. The table owns the block from then on.
    void SetBLOBValueBlock(uint8_t* RecordBuffer, const TQVLFieldDef& FieldDef, uint8_t* Block);
    // The value table, guarded: several sessions' cursors enter and free values at once.
    // RegisterBLOBValue hands out a new handle for Block (never 0); FreeBLOBValue frees the
    // block of Handle (zero-filled while encryption is in use) and forgets the handle (0 does
    // nothing; 20093 for an unknown one); BLOBValueBlock is the block of a held handle (20093
    // otherwise); GetBLOBValueCount the number of values held. Freeing an entry moves its
    // generation on, so a handle kept in an old record buffer is unknown (20093) even after
    // the entry holds another value; an entry whose generation is used up is never reused.
    TQVLBLOBHandle RegisterBLOBValue(uint8_t* Block);
    void FreeBLOBValue(TQVLBLOBHandle Handle);
    uint8_t* BLOBValueBlock(TQVLBLOBHandle Handle) const;
    int64_t GetBLOBValueCount() const;
    void ClearBLOBFieldsInRecordBuffer(uint8_t* RecordBuffer);
    // The values of a record about to be deleted (read into RecordBuffer). Base: freed at once
    // (ClearBLOBFieldsInRecordBuffer). The memory engine's record store releases them itself
    // when the delete is final.
    virtual void ReleaseRecordBLOBValues(uint8_t* RecordBuffer);
    // Frees the values the cursor's current buffer made itself (mark modified).
    void ClearTemporaryBLOBValues(TQVLCursor* Cursor);
    void SetBLOBValuesModified(bool Modified, TQVLCursor* Cursor);
    // True when the cursor asks for exclusive use and a cursor of another session has the table
    // open.
    bool CheckCannotOpenExclusive(TQVLCursor* Cursor);
    // The foreign-key actions on delete / update of the cursor's current record (the edit
    // record buffer holds the record before an update). Cascading deletes that reach further
    // tables, or this one again, run one after the other from the outermost call, so a long
    // chain of references needs no deeper stack and a cycle of references ends.
    virtual void ExecuteForeignKeyActions(TQVLCursor* Cursor, bool IsUpdate);
    // Page access through the table's cache (EAssertionFailed without one).
    TQVLPageHandle AddPage(int32_t SessionID, TQVLDBStateType StateType, uint32_t State,
                           bool DoNotUse);
    void RemovePage(int32_t SessionID, int32_t PageNo, TQVLDBStateType StateType, uint32_t State);
    void RemovePages(const TQVLPageArray& Pages, int32_t SessionID, TQVLDBStateType StateType,
                     uint32_t State, int32_t NumPagesFromEnd);
    TQVLPageHandle GetPage(int32_t SessionID, int32_t PageNo, TQVLDBStateType StateType,
                           uint32_t State, bool ReadPage, bool UpdatePage, bool MakeCopy);
    void PutPage(class TQVLPage* Page);
    void UpdatePage(int32_t SessionID, class TQVLPage* Page, TQVLDBStateType StateType,
                    uint32_t State, bool MakeCopy);
    // Drops the pending page changes of SessionID; nothing while another session's are pending.
    void CancelChanges(int32_t SessionID);

    // ---- Page access ------------------------------------------------------------------------
    // Adds NumPagesToAdd pages through the table's cache, appending their numbers to Pages.
    // EAssertionFailed when the table has no cache.
    virtual void AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder,
                          int32_t SessionID, TQVLDBStateType StateType, uint32_t State,
                          bool DoNotUse);

    // ---- TQVLTableDataLink -------------------------------------------------------------------
    bool GetInMemory() const override { return FInMemory; }
    bool GetTemporary() const override { return FTemporary; }
    // The record manager's count; 0 without a record manager.
    int64_t InternalGetRecordCount() override;

    // ---- Definitions and managers -----------------------------------------------------------
    // The last field's memory offset plus its memory data size; 10131 without fields.
    int32_t GetRecordBufferSize() const;
    // Gives every definition of the list a new object id from the database, in list order.
    void AssignNewObjectIds(TQVLMetaObjectDefs& Defs);
    // A new, empty sequence manager over the database.
    void CreateSequenceManager();
    // 10421 for a BLOB field whose block size is not above 0 (nothing changes then); else new
    // object ids (the caller's list changes), a new field manager with a copy and its offsets.
    void CreateFieldManager(TQVLFieldDefs& FieldDefs);
    // New object ids, a new constraint manager with a copy, linked and named.
    void CreateConstraintManager(TQVLConstraintDefs& ConstraintDefs);
    // One sequence per auto-increment field, from the field's auto-increment settings.
    void CreateAutoincSequences();
    // The shared steps of every engine's CreateTable, in order: name, definition checks,
    // sequence, field, index and constraint managers, auto-increment sequences, referenced
    // tables, record manager, the cursor's record layout, comment and creation date. Nil
    // definition lists count as empty.
    void CreateTableSteps(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                          TQVLConstraintDefs* ConstraintDefs);

    // ---- Definition checks and foreign keys (table_data_foreign_keys.cpp) --------------------
    // Checks of a new table's definition lists; names compare upper-cased. Fields: 11429 none,
    // 11432 unnamed, 11430 duplicate name, 11435 a default longer than its field. Indexes:
    // 11433 unnamed, 11434 without columns, 11428 duplicate name, 11427 two primary indexes.
    // Constraints: 11431 duplicate name (unnamed ones are named later).
    void ValidateFieldDefs(TQVLFieldDefs& FieldDefs);
    void ValidateIndexDefs(TQVLIndexDefs& IndexDefs);
    void ValidateConstraintDefs(TQVLConstraintDefs& ConstraintDefs);
    // A unique or primary index may not hold a BLOB, memo or wide memo field: its keys order
    // such a field by where the value is stored, not by its content, so it could not tell two
    // equal values apart. Refused with Code (11450 when a table is made, 11451 when an index
    // is added). Indexes named in Kept (upper-cased) come from a stored table that is being
    // made again (restructure, repair) and stay as they were.
    void ValidateLongValueKeys(const TQVLFieldDefs& FieldDefs, const TQVLIndexDefs& IndexDefs,
                               const std::vector<WideString>& Kept, int32_t Code) const;
    void ValidateLongValueKey(const TQVLFieldDefs& FieldDefs, const TQVLIndexDef& Def,
                              int32_t Code) const;
    // A foreign key of this table against the primary index of Referenced (this table for a
    // self-reference): 11442 no primary index, 11443 column counts differ, 11444 / 11445 a field
    // missing on either side, 11446 types that cannot meet or are not scalar.
    void ValidateForeignKeyDef(const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                               TQVLTableData& Referenced);
    // The foreign keys of a table being created: each referenced table adds the action and the
    // foreign key takes its name and id; the referenced tables save their definitions only
    // when every foreign key succeeded.
    void UpdateReferencedTables(TQVLCursor* Cursor);
    // Every record of this table read through Cursor must satisfy ConstraintDef (11586).
    void CheckExistingRecordsForForeignKey(TQVLCursor* Cursor, TQVLCursor* ReferencedCursor,
                                           TQVLTableData& Referenced,
                                           const TQVLConstraintDefForeignKeyAction& ConstraintDef);
    // The NULL pattern of the foreign-key columns of Cursor's current record: True when the
    // key is satisfied without a search; InvalidNulls when the pattern violates it (11421 bad
    // match type, 11422 a column naming no field).
    bool CheckForeignKeyNulls(TQVLCursor* Cursor,
                              const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                              bool& InvalidNulls);
    // The search of Referenced for the record Cursor's current record refers to (11424 no
    // primary index there, 11425 too few columns).
    std::unique_ptr<TQVLSearchExpression>
    CreateForeignKeySearchExpression(TQVLCursor* ReferencedCursor, TQVLTableData& Referenced,
                                     TQVLCursor* Cursor,
                                     const TQVLConstraintDefForeignKeyAction& ConstraintDef);
    // Whether Cursor's current record violates the foreign key (11423 when the referenced table
    // cannot be opened).
    bool IsForeignKeyConstraintFailed(TQVLCursor* Cursor,
                                      TQVLConstraintDefForeignKey* ConstraintDef);
    // Whether the primary key differs between Cursor's current and edit record buffers (False
    // without a primary index).
    bool IsPrimaryKeyUpdated(TQVLCursor* Cursor);
    // Restricts ReferencingCursor (on Referencing) to the records whose foreign key equals the
    // key of Cursor's current record (the record before the change on update); True when none
    // does. Filter receives the filter expression, which must outlive the cursor's use of it.
    bool FilterReferencingRecords(TQVLCursor* ReferencingCursor, TQVLTableData& Referencing,
                                  TQVLCursor* Cursor, bool ToUpdate,
                                  const TQVLConstraintDefForeignKeyAction& Action,
                                  std::unique_ptr<TQVLSearchExpression>& Filter);
    // Writes the new key (cascade), NULLs or defaults into every selected referencing record.
    void ApplyForeignKeyAction(TQVLCursor* ReferencingCursor, TQVLTableData& Referencing,
                               TQVLCursor* Cursor, TQVLConstraintForeignKeyAction Kind,
                               const TQVLConstraintDefForeignKeyAction& Action);
    // Writes the new name into the foreign keys of the related tables, then of this one.
    void RenameReferencedTableInOtherTables(TQVLCursor* Cursor, const WideString& OldName,
                                            const WideString& NewName);
    // Without Cascade 11481 for a table with foreign keys or actions linking it to another
    // table (its references to itself do not count); with it, removes their counterparts in
    // the other tables.
    void DeleteTableForeignKeys(TQVLBaseSession* Session, bool Cascade);
    // A name without its leading "QVLFKTNP_" (upper-case comparison); 11585 when such a name
    // is shorter than 10 characters. RemoveTemporaryFKPrefixes treats the name and the
    // counterpart's name of a foreign key or action.
    static WideString RemoveTemporaryFKPrefix(const WideString& Name);
    static void RemoveTemporaryFKPrefixes(TQVLConstraintDefForeignKeyAction& ConstraintDef);

    // ---- Sequences in a stream --------------------------------------------------------------
    // Int32 count (10205), then the sequence of each auto-increment field once, in field order.
    void SaveSequencesToStream(TQVLStream& Stream);
    // Clears the sequences, reads the count (10218) and that many sequence definitions.
    void LoadSequencesFromStream(TQVLStream& Stream);

    // ---- Locks, state, ids ------------------------------------------------------------------
    void LockCursorList(bool WriteMode);
    void UnlockCursorList();
    // Sets (Mark) or clears bit 0 of TableFailureFlags; nothing when DoNotChange.
    void MarkTableFailure(bool Mark, bool DoNotChange) noexcept;
    // A new random table id (never -1); a random byte.
    int32_t GenerateTableID();
    uint8_t GetRandomByte();

    // ---- Indexes ----------------------------------------------------------------------------
    // The name of the index whose columns, directions and case rules match, or empty; 11384
    // when the matching id has no definition.
    WideString FindIndex(TQVLCursor* Cursor, const TQVLWideStringList* FieldNamesList,
                         const TQVLWideStringList* AscDescList,
                         const TQVLWideStringList* CaseSensitivityList);
    // False for an empty table; else whether index IndexID refuses the new record image (an
    // insert) or the change from OldRecordBuffer to NewRecordBuffer (an update).
    bool IsUniqueConstraintFailed(int32_t SessionID, int32_t IndexID,
                                  const uint8_t* NewRecordBuffer, const uint8_t* OldRecordBuffer,
                                  bool ToInsert, const TQVLRecordID& CurrentRecordID);

    // ---- Properties -------------------------------------------------------------------------
    TQVLDatabaseData* GetDatabaseData() const noexcept { return FDatabaseData; }
    const WideString& GetTableName() const noexcept { return FTableName; }
    // Stores the name and its case-insensitive hash (0 for an empty name).
    void SetTableName(const WideString& Value);
    // The same for a table in its database's list, under the database's sync for writing:
    // other sessions search the list by name and hash meanwhile.
    void SetListedTableName(const WideString& Value);
    // RenameTable's last step: the listed table takes its new name.
    virtual void TakeNewTableName(const WideString& Value);
    uint32_t GetTableNameCRC() const noexcept { return FTableNameCRC; }
    const WideString& GetComment() const noexcept { return FComment; }
    void SetComment(const WideString& Value) { FComment = Value; }
    TDateTime GetCreationDate() const noexcept { return FCreationDate; }
    void SetCreationDate(TDateTime Value) noexcept { FCreationDate = Value; }
    TQVLBaseFieldManager* GetFieldManager() const noexcept { return FFieldManager.get(); }
    TQVLBaseConstraintManager* GetConstraintManager() const noexcept {
        return FConstraintManager.get();
    }
    TQVLBaseIndexManager* GetIndexManager() const noexcept { return FIndexManager.get(); }
    TQVLBaseRecordManager* GetRecordManager() const noexcept { return FRecordManager.get(); }
    TQVLBaseSequenceManager* GetSequenceManager() const noexcept { return FSequenceManager.get(); }
    const std::vector<TQVLCursor*>& GetCursorList() const noexcept { return FCursorList; }
    bool GetBLOBFieldsPresent() const noexcept { return FBLOBFieldsPresent; }
    const TQVLTableState& GetTableState() const noexcept { return FTableState; }
    // Moves before every change of the table's rows by any session and with every undo of
    // such changes (rollbacks, cancels, another process's commit read in): a visible-record
    // set built while it stood as it stands now still lists exactly the rows it showed.
    uint64_t GetRowChangeCount() const noexcept { return FRowChangeCount.load(); }
    void NoteRowChange() noexcept { FRowChangeCount.fetch_add(1); }
    // Whether a read may meet a row whose values the table's indexes do not hold yet: a
    // memory table's rows change in place while its index keeps the committed keys until the
    // change is final. Asked under the table's read lock, where no change runs.
    virtual bool RowsMayLeadIndexes() noexcept { return FInMemory && !FTemporary; }
    // Whether rows may have changed since the cursor's visible-record set was built: its ids
    // may then name places that hold rows the cursor no longer shows.
    bool VisibleRecordsMayBeStale(const TQVLCursor* Cursor) const noexcept;
    TQVLRecordBufferCache* GetRecordBufferCache() const noexcept {
        return FRecordBufferCache.get();
    }
    TQVLFindRecordCache* GetFindRecordCache() const noexcept { return FFindRecordCache.get(); }

    // ---- State, in declaration order --------------------------------------------------------
    std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> FThreadSync; // "Main"
    bool FDoNotLockDatabaseData = false;
    bool FRepair = false;
    TQVLDatabaseData* FDatabaseData;        // not owned
    std::unique_ptr<TQVLTableCache> FCache; // nil when the database has no page manager
    std::unique_ptr<TQVLRecordBufferCache> FRecordBufferCache; // while a cursor has it open
    std::unique_ptr<TQVLFindRecordCache> FFindRecordCache;     // likewise
    WideString FTableName;
    WideString FComment;
    TDateTime FCreationDate = 0;
    uint32_t FTableNameCRC = 0;
    TQVLCompression FBLOBCompression{};
    bool FActive = false;
    std::unique_ptr<TQVLBaseFieldManager> FFieldManager;
    std::unique_ptr<TQVLBaseConstraintManager> FConstraintManager;
    std::unique_ptr<TQVLBaseIndexManager> FIndexManager;
    std::unique_ptr<TQVLBaseRecordManager> FRecordManager;
    std::unique_ptr<TQVLBaseSequenceManager> FSequenceManager;
    std::vector<TQVLCursor*> FCursorList; // not owning the cursors
    // FCursorList changes only through ListCursor and UnlistCursor, which keep the listed
    // cursors counted by session (those with a session only): whether a session still has a
    // cursor here, and whether another session has the table open exclusively, are answered
    // from the counts. Walking the list for them read every other cursor's session, a cache
    // miss each, on every close while the table's sessions waited.
    void ListCursor(TQVLCursor* Cursor);
    // False when the cursor was not listed.
    bool UnlistCursor(TQVLCursor* Cursor) noexcept;
    bool SessionHasListedCursor(int32_t SessionID) const noexcept;
    bool OtherSessionListedExclusive(int32_t SessionID) const noexcept;
    struct TListedSession {
        int32_t SessionID = 0;
        int32_t Cursors = 0;
        int32_t Exclusive = 0;
    };
    // One entry per session with a listed cursor, in no order: a flat array that keeps its room,
    // so that a kept statement's cursor leaving and joining the list at each run allocates
    // nothing once warm, and a search reads a few contiguous entries.
    std::vector<TListedSession> FListedSessions;
    TListedSession* FindListedSession(int32_t SessionID) noexcept;
    const TListedSession* FindListedSession(int32_t SessionID) const noexcept {
        return const_cast<TQVLTableData*>(this)->FindListedSession(SessionID);
    }
    int32_t FListedExclusive = 0;
    struct TListedCount {
        int32_t SessionID;
        bool WithSession;
        bool Exclusive;
    };
    static TListedCount CountedFor(const TQVLCursor& Cursor) noexcept;
    void Uncount(const TListedCount& Counted) noexcept;
    // Whether the table keeps idle cursors of kept statements listed (memory tables).
    bool FKeepsCursors = false;
    std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> FCursorListThreadSync;
    bool FBLOBFieldsPresent = false;
    bool FInMemory = false;
    bool FTemporary = false;
    TQVLTableState FTableState{};
    // The table state before the last IncTableState, until the next ApplyChanges (which carries
    // the cached pages of that state over when nothing of the cache changed).
    uint32_t FStateBeforeInc = 0;
    bool FStateIncPending = false;
    // Read by other sessions' LockTable without the cursor-list sync that guards its changes.
    std::atomic<bool> FExclusive{false};
    // Read by every session's reads through a visible-record set, moved by every writer.
    std::atomic<uint64_t> FRowChangeCount{0};

private:
    // The BLOB value table: entry i holds the block of entry number i + 1 (nil when free) and
    // its generation.
    mutable std::mutex FBLOBValuesLock;
    std::vector<uint8_t*> FBLOBValues;
    std::vector<uint16_t> FBLOBGenerations;
    std::vector<uint32_t> FFreeBLOBHandles;
    int64_t FBLOBValueCount = 0;

    // The entry number of a handle the value table holds in its generation; 20093 otherwise.
    // Caller holds FBLOBValuesLock.
    uint32_t HeldBLOBEntry(TQVLBLOBHandle Handle) const;

    // Gives every cursor of the table a copy of the index definitions and lets it refresh.
    void HandIndexDefsToCursors();
    // Raises Code with Message (the table name as its argument) while a cursor has the table
    // open.
    void CheckNotOpen(int32_t Code, std::string_view Message);
};

} // namespace qvl
