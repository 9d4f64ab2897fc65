// The abstract cursor: the one interface through which everything above the storage core works on
// one open table. The base class keeps what every implementation shares (table name and options,
// field, index and constraint definitions, record buffers and the record layout, the position,
// filter and range state, the result of the last record operation) and implements what needs
// nothing more: field access on record buffers, buffer allocation, saved positions and refresh.
// The local engine and the remote client implement the rest.
//
// Record buffers come from the shared memory manager. FCurrentRecordBuffer is set by the caller
// and not owned; the cursor owns only its scratch buffer FTempRecordBuffer. Every field access
// is bounded by RecordBufferSize: a field that does not lie inside it is refused before anything
// is read or written.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/compression.h"
#include "core/expression.h"
#include "core/qvl_stream.h"
#include "core/scan_conditions.h"
#include "core/shared_types.h"
#include "platform/text.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"

namespace qvl {

class TQVLVariant;
class TQVLWideStringList;
class TQVLConstraintDefForeignKey;
class TQVLBaseSession;  // the abstract session
class TQVLRecordBitmap; // a cursor's set of visible records
class TQVLCursor;

// What the cursor asks of the dataset component that owns it. The dataset layer implements it
// and sets the cursor's Dataset when it opens on the cursor.
class TQVLCursorDataset {
public:
    virtual ~TQVLCursorDataset() = default;
    // Clears the calculated fields of RecordBuffer and computes them.
    virtual void ClearAndGetCalcFields(uint8_t* RecordBuffer) = 0;
    // Re-applies the dataset's filter to its cursor.
    virtual void ActivateFilters() = 0;
    // Copies the cursor's index definitions into the dataset's own.
    virtual void UpdateIndexDefinitions(TQVLCursor& Cursor) = 0;
};

// The dataset's record filter: True keeps the candidate record in RecordBuffer.
using TQVLFilterRecordEvent =
    std::function<bool(uint8_t* RecordBuffer, TQVLCursorDataset* Dataset)>;

// The implementation's position in the current index; each implementation derives its own.
class TQVLCursorIndexPosition {
public:
    virtual ~TQVLCursorIndexPosition() = default;
};

// A BLOB stream open on a cursor, with the field and mode it was opened for.
struct TQVLCursorBLOBStream {
    std::unique_ptr<TQVLStream> Stream;
    int32_t FieldNo = 0;
    TQVLBLOBOpenMode OpenMode = bomRead;
};

// A saved position: FirstPosition, LastPosition, then the record id (8 bytes, a block of the
// shared memory manager).
inline constexpr int32_t SavedPositionSize = 8;

// States of TQVLCursor::FKeptState.
inline constexpr uint8_t CursorNotKept = 0;
inline constexpr uint8_t CursorKeptIdle = 1;
inline constexpr uint8_t CursorKeptReleased = 2;
inline constexpr uint8_t CursorKeptTaking = 3;

class TQVLCursor {
public:
    TQVLCursor();
    virtual ~TQVLCursor();
    TQVLCursor(const TQVLCursor&) = delete;
    TQVLCursor& operator=(const TQVLCursor&) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    virtual void SetCaseInsensitive(bool Value);
    // Creates the table TableName (a memory or temporary table of that name is dropped first).
    virtual void CreateTable(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                             TQVLConstraintDefs* ConstraintDefs) = 0;
    virtual void DeleteTable(bool Cascade) = 0;
    virtual void EmptyTable() = 0;
    virtual void RenameTable(const WideString& NewTableName) = 0;
    // Renames the definition in FFieldDefs: 30345 when FieldName does not exist, 30346 when
    // NewFieldName does. Implementations also rename the stored table.
    virtual void RenameField(const WideString& FieldName, const WideString& NewFieldName);
    virtual bool RepairTable(AnsiString& Log, TQVLBaseSession* NewSession,
                             TQVLConstraintDefs* ConstraintDefs) = 0;
    virtual void AddForeignKey(TQVLConstraintDefForeignKey* ConstraintDef) = 0;
    virtual void DeleteConstraint(const WideString& Name, bool Cascade, bool FKPartialDelete) = 0;
    virtual void LoadTableFromStream(TQVLStream& Stream) = 0;
    virtual void SaveTableToStream(TQVLStream& Stream,
                                   TQVLCompressionAlgorithm CompressionAlgorithm,
                                   uint8_t CompressionMode, int32_t BlockSize,
                                   bool SkipCheckIsTableOpened, bool DoNotCloseTable) = 0;
    virtual WideString ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
                                        bool ExportIndexes, bool AddDropIndexCommand,
                                        bool ExportData, bool ExportBLOBFields,
                                        bool UseBracketsForNames, bool ExportForeignKeys) = 0;
    // Fills FFieldDefs (and FVisibleFieldDefs unless a projection is being set), computes the
    // record layout and refreshes FConstraintDefs.
    virtual void InternalInitFieldDefs() = 0;
    // Opens the table (nothing when already open or when the cursor shows a view); any
    // definition list may be nil.
    virtual void OpenTableByFieldDefs(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                                      TQVLConstraintDefs* ConstraintDefs) = 0;
    // Base: nothing.
    virtual void UpdateTableDefinitions();
    // Closes the table and frees positions, filters and the scratch buffer; harmless twice.
    // Implementations call the base after their own work.
    virtual void CloseTable() = 0;
    // Base: every null bit set; with InsertMode the field values zeroed first and, on a cursor
    // that is not Temporary, the default values applied.
    virtual void InternalInitRecord(uint8_t* RecordBuffer, bool InsertMode);
    // Base: FIndexDefs.
    virtual TQVLIndexDefs* GetIndexDefs();
    virtual void AddIndex(TQVLIndexDef* IndexDef) = 0;
    virtual void DeleteIndex(const WideString& Name) = 0;
    virtual void DeleteAllIndexes() = 0;
    virtual WideString FindIndex(const TQVLWideStringList* FieldNamesList,
                                 const TQVLWideStringList* AscDescList,
                                 const TQVLWideStringList* CaseSensitivityList) = 0;
    virtual bool IsTemporaryTable() = 0;
    virtual bool IsMemoryTable() = 0;
    virtual bool IsRecordExists() = 0;
    virtual int64_t GetRecordCount() = 0;
    // Reads the current, next or prior visible record into FCurrentRecordBuffer and moves the
    // position; on grrOK the bookmark and calculated fields are filled.
    virtual TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode GetRecordMode) = 0;
    // Reads the current record again, as it is stored now, into FCurrentRecordBuffer: False
    // when it is gone or no longer passes the cursor's restrictions. Base: True, the buffer
    // kept (a cursor that cannot read again changes the row as it read it).
    virtual bool RereadCurrentRecord();
    virtual void SetRecNo(int64_t Value) = 0;
    virtual int64_t GetRecNo() = 0;
    // Base: re-applies the filters, then stands on the current record, else the next, else the
    // prior, else before the first.
    virtual void InternalRefresh();
    // Base: nothing.
    virtual void InternalInsert();
    // The record operations report a refused or failed operation in ErrorCode / ErrorMessage.
    virtual void InternalEdit() = 0;
    virtual void InternalCancel(bool ToInsert) = 0;
    virtual void InternalPost(bool ToInsert) = 0;
    virtual void InternalDelete() = 0;
    virtual void DeleteVisibleRecords() = 0;
    virtual void UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                                      const std::vector<TQVLVariant*>& Values,
                                      bool SkipFKCheck) = 0;
    virtual void DisableRecordBitmap() = 0;
    virtual void ApplyProjection(const TQVLWideStringList* FieldNamesList,
                                 const TQVLWideStringList* AliasList) = 0;
    virtual void ActivateFilters(const WideString& FilterText, bool CaseInsensitive,
                                 bool PartialKey) = 0;
    virtual void DeactivateFilters() = 0;
    // KeyFields separated by ";" or ","; one value per field.
    virtual bool Locate(const WideString& KeyFields, const std::vector<TQVLVariant*>& KeyValues,
                        bool CaseInsensitive, bool PartialKey) = 0;
    virtual bool FindKey(TQVLSearchCondition SearchCondition) = 0;
    virtual void ResetRange() = 0;
    // The buffers are borrowed.
    virtual void ApplyRange(uint8_t* StartBuffer, uint8_t* EndBuffer, int32_t StartKeyFieldCount,
                            int32_t EndKeyFieldCount, bool StartExclusive, bool EndExclusive) = 0;
    // Sets or clears (nil) the SQL filter. The one replaced is not freed (its replacer owns it);
    // an implementation may own the one it holds (the local cursor frees it when it closes).
    virtual void SetSQLFilter(TQVLSearchExpression* FilterExpr) = 0;
    // Opens a stream on a BLOB field of the current record, registered in BLOBStreams and owned
    // by the cursor until InternalCloseBLOB or ClearBLOBStreams.
    virtual TQVLStream* InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                                 TQVLBLOBOpenMode OpenMode) = 0;
    virtual void InternalCloseBLOB(int32_t FieldNo) = 0;
    // A read stream on physical field PhysicalNo of the current record, whether a visible field
    // shows it or not (a filter reads columns a projection leaves out), and its close. The base
    // goes through the visible field that shows it (10317 when none does).
    virtual TQVLStream* CreatePhysicalBLOBReadStream(int32_t PhysicalNo);
    virtual void ClosePhysicalBLOB(int32_t PhysicalNo);
    virtual void ClearBLOBStreams(bool WriteOnly) = 0;
    virtual int64_t LastAutoincValue(int32_t FieldNo) = 0;
    virtual void SetLastAutoincValue(int64_t Value, int32_t FieldNo) = 0;
    virtual TQVLTableState GetTableState() = 0;
    virtual void LockTable(bool bWriteMode) = 0;
    virtual void UnlockTable(bool bWriteMode) = 0;
    // A statement's read of the table instead of LockTable(false): inside a statement run of
    // the cursor's session (TQVLStatementReads) the run holds the table's read lock for the
    // cursor, taken now as the cursor's first read would take it, and true is given: nothing
    // is to be unlocked. False where no such run applies (the caller locks the table). Base:
    // false.
    virtual bool HoldStatementRead() { return false; }
    // A kept statement's cursor between two runs: Park leaves the table (its cursor list, its
    // locks, its table data) and keeps the cursor's own side (definitions, record layout,
    // projection, SQL filter, index name), so that another session's DDL meets no open cursor
    // of it. False when the cursor cannot park (the caller closes it instead). Resume joins the
    // table again: True when the table is there with the structure the cursor kept, the cursor
    // then open before its first record; False when the table is gone or changed, the cursor
    // then still parked (the caller closes it and opens anew). A refused open raises as an open
    // does, the cursor still parked. Base: neither is done.
    virtual bool Park() { return false; }
    virtual bool Resume() { return false; }
    bool IsParked() const noexcept { return FParked; }
    // Reads the whole record of Buffer again (the record its bookmark names), as a read of only
    // some fields left it: raises when the record can no longer be read. Base: 10026, since
    // only a cursor that reads selected fields leaves a partial buffer.
    virtual void CompleteRecordBuffer(uint8_t* Buffer);

    // ---- Reads of the fields a reader uses ---------------------------------------------------
    // A read-only scan (a statement reading its source) may ask that records be read with only
    // the fields it has used so far: the cursor learns them as they are read, and a record read
    // so keeps its NULL flags whole and the bytes of the other fields stale. Every way a field
    // reaches a caller passes NoteFieldRead, which reads the whole record first where the field
    // is missing; EnsureWholeRecord does so before a record is edited, posted, deleted or handed
    // on. Turning it off forgets the fields learned, not the buffers still partial.
    void SetSelectiveReads(bool Value);
    bool GetSelectiveReads() const noexcept { return FSelective.Active; }
    // Called by the read that filled Buffer: Partial when it holds only SelectiveFields().
    void NoteBufferRead(uint8_t* Buffer, bool Partial);
    // The buffer no longer holds a record read from the table (freed, initialised, copied over).
    void ForgetBuffer(const uint8_t* Buffer) noexcept;
    void NoteFieldRead(const uint8_t* Buffer, int32_t PhysicalNo) {
        if (FSelective.Partial.empty()) {
            // No buffer is partial: a field learned already (every row after the first few of
            // a scan) has nothing to learn and nothing to complete.
            if (!FSelective.Active ||
                (PhysicalNo >= 0 && static_cast<size_t>(PhysicalNo) < FSelective.AddedAt.size() &&
                 FSelective.AddedAt[static_cast<size_t>(PhysicalNo)] != 0))
                return;
        }
        LearnField(Buffer, PhysicalNo);
    }
    void EnsureWholeRecord(const uint8_t* Buffer) {
        if (!FSelective.Partial.empty()) CompleteIfPartial(Buffer);
    }
    // The physical fields learned so far and the count of changes to them (a reader's cached
    // selection is stale once it differs); AddSelectiveField adds one (the fields the cursor's
    // own filter and index read).
    const std::vector<int32_t>& SelectiveFields() const noexcept { return FSelective.Fields; }
    uint32_t SelectiveGeneration() const noexcept { return FSelective.Generation; }
    void AddSelectiveField(int32_t PhysicalNo);
    // The selection the table made for this cursor last, with what it was made from; and the
    // selection the read under way fills (nil: the whole record), set by the cursor's read.
    struct TSelectiveCache {
        TQVLFieldSelection Selection;
        uint32_t Generation = 0;
        bool Whole = true;
        const void* Filter = nullptr;
        const void* SQLFilter = nullptr;
        int32_t IndexID = -2;
        bool FilterRecord = false;
    } FSelectiveCache;
    const TQVLFieldSelection* FReadFields = nullptr;
    size_t PartialBufferCount() const noexcept { return FSelective.Partial.size(); }
    // Reads that filled only the selection, and partial buffers read whole afterwards (for
    // tests and diagnostics).
    uint64_t FPartialReads = 0;
    uint64_t FCompletedReads = 0;

    // ---- Concrete operations ---------------------------------------------------------------
    const WideString& GetIndexName() const noexcept { return FIndexName; }
    // Stores the name and FIndexID := the ObjectID of the index of that name, -1 when none (an
    // empty name: physical order).
    void SetIndexName(const WideString& Value);
    int32_t GetIndexID() const noexcept { return FIndexID; }

    // Reads one Int32 per visible field into its FieldNoReference (11186 when short, or when a
    // reference names no physical field; nothing changes then).
    void ReceiveFieldNoReferences(TQVLStream& Stream);

    // FieldNo counts visible fields (10005 / 10006 outside them); the copy is that of
    // GetRecordBufferFieldData / SetRecordBufferFieldData, bounded by RecordBufferSize.
    bool GetFieldData(int32_t FieldNo, void* Buffer, const uint8_t* RecordBuffer);
    void SetFieldData(int32_t FieldNo, const void* Buffer, uint8_t* RecordBuffer);

    // Reads a field of FCurrentRecordBuffer into Value. DirectAccess: FieldNo counts physical
    // fields (10317), else visible fields (10737). Without CopyFlag Value refers to the
    // buffer's bytes.
    void GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool DirectAccess, bool CopyFlag);
    // Visible field FieldNo of FCurrentRecordBuffer as the whole number it holds, read in place
    // (and noted as read, as GetFieldValue notes it): False, Value untouched, for a NULL, for a
    // field of another type and wherever GetFieldValue would refuse the read.
    bool ReadIntegerField(int32_t FieldNo, int64_t& Value);
    // Writes Value (converted in place to the field's type) into RecordBuffer, or into
    // FCurrentRecordBuffer when nil. 10318 / 10738 for a bad field number; 11589 / 11591 for a
    // non-NULL value into a BLOB field (nothing is changed then).
    void SetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool DirectAccess,
                       uint8_t* RecordBuffer = nullptr);
    // Reads the whole BLOB of physical field aFieldNo into V (NULL when empty).
    void GetBLOBValue(TQVLVariant& V, int32_t aFieldNo);

    uint8_t* AllocateRecordBuffer();
    void FreeRecordBuffer(uint8_t*& Buffer);
    // The record buffer a point look-up writes its key into, zero-filled as a new one: made at
    // the first call (and again when the record grew), kept until the table is closed.
    uint8_t* EqualityKeyBuffer() { return KeyConditionBuffer(0); }
    // The same for the keys of a search whose conditions a filter writes without giving them
    // up (KeptKeyConditions): slot 0 is the point look-up's, 1 .. KeyConditionSlots - 1 the
    // bounds of a range.
    static constexpr int32_t KeyConditionSlots = 5;
    uint8_t* KeyConditionBuffer(int32_t Slot);
    // The record buffer a change of the visible records edits in while the caller's edit
    // buffer stands aside: made at the first call (and again when the record grew), kept until
    // the table is closed. What it holds is the caller's to write before reading.
    uint8_t* ChangeRecordBuffer();
    uint8_t* AllocateKeyRecordBuffer();
    void InternalInitKeyBuffer(uint8_t* RecordBuffer);

    void InternalFirst() noexcept;
    void InternalLast() noexcept;
    uint8_t* SavePosition();
    // Writes what SavePosition saves into Pos (SavedPositionSize bytes).
    void SavePositionTo(uint8_t* Pos) const noexcept;
    void RestorePosition(const uint8_t* Pos) noexcept;
    void FreePosition(uint8_t*& Pos);

    void GetCalcFieldsAndBookMarkData(bool bInsert);
    int32_t GetDiskRecordSize() const;

    bool IsIndexApplied() const noexcept { return FIndexID != -1; }
    bool IsFilterApplied() const noexcept;
    bool IsRangeApplied() const noexcept {
        return FRangeStartBuffer != nullptr || FRangeEndBuffer != nullptr;
    }
    bool IsViewRestricted() const noexcept { return IsFilterApplied() || IsRangeApplied(); }
    void UpdateIndexDefinitions();

    bool GetCaseInsensitive() const noexcept { return FCaseInsensitive; }
    const std::vector<TQVLCursorBLOBStream>& GetBLOBStreams() const noexcept {
        return FBLOBStreams;
    }
    int32_t GetErrorCode() const noexcept { return FErrorCode; }
    const WideString& GetErrorMessage() const noexcept { return FErrorMessage; }

    // ---- State, in declaration order --------------------------------------------------------
    int32_t FMemoryTableAllocBy = 0;
    bool FSettingProjection = false;
    bool FIsProjectionSet = false;
    WideString FComment;
    WideString FTableName;
    WideString FIndexName;
    int32_t FIndexID = -1;
    bool FReadOnly = false;
    bool FExclusive = false;
    bool FInMemory = false;
    bool FTemporary = false;
    // What the cursor's table lives in when another object owns it (the statement that made a
    // view's copied result): released after the cursor has closed its table.
    std::shared_ptr<void> FKeepAlive;
    TQVLBaseSession* FSession = nullptr; // not owned
    bool FIsOpen = false;
    bool FParked = false;  // open on no table between two runs (Park)
    // A parked cursor that its table still lists (a memory table keeps its statements' cursors
    // between runs, without locks): CursorKeptIdle while nobody uses it; another session's DDL
    // takes it off the list and sets CursorKeptReleased (the table is then no longer the
    // cursor's to touch). The owner takes it back through CursorKeptTaking (its IS lock tried
    // once, or its leave of the list, while a DDL's release waits) to CursorNotKept.
    std::atomic<uint8_t> FKeptState{0};
    bool FParking = false; // while Park leaves the table
    // What the table data counted for the cursor when it listed it (its session, whether it
    // had one, and its exclusivity), so that taking it off undoes exactly that.
    int32_t FListedSessionID = -1;
    bool FListedWithSession = false;
    bool FListedExclusive = false;
    bool FPhysicalOrder = false;
    std::unique_ptr<TQVLCursorIndexPosition> FCurrentRecordPositionInIndex;
    uint8_t* FTempRecordBuffer = nullptr;    // owned
    uint8_t* FCurrentRecordBuffer = nullptr; // set by the caller
    uint8_t* FEditRecordBuffer = nullptr;    // set by the caller
    TQVLConstraintDefs FConstraintDefs;
    TQVLCompression FBLOBCompression;
    TQVLFieldDefs FFieldDefs;
    TQVLFieldDefs FVisibleFieldDefs;
    TQVLIndexDefs FIndexDefs;
    std::vector<TQVLCursorBLOBStream> FBLOBStreams;
    TQVLRecordBitmap* FRecordBitmap = nullptr; // the implementation's
    bool FIsClientCursor = false;
    bool FCreateTableStarted = false;
    // Upper-cased names of the indexes that a table being made again (restructure, repair)
    // carries over from its stored form; see TQVLTableData::ValidateLongValueKeys.
    std::vector<WideString> FKeptIndexNames;
    bool FRandomOrder = false;
    bool FSkipTableExistsCheck = false;
    bool FDirectSetAutoInc = false;
    bool FCaseInsensitive = false;
    bool FIsView = false;
    bool FIsViewWithCheckOption = false;
    WideString FViewName;
    WideString FViewColumns;
    WideString FViewSelect;
    int32_t FErrorCode = 0;
    WideString FErrorMessage;
    bool FIsDesignMode = false;
    int32_t FRecordBufferSize = 0;
    int32_t FRecordSize = 0;
    int32_t FKeyBufferSize = 0;
    int32_t FKeyOffset = 0;
    int32_t FKeyFieldCount = 0;
    int32_t FFieldValuesOffset = 0;
    int32_t FCalculatedFieldsOffset = 0;
    int32_t FBookmarkOffset = 0;
    std::unique_ptr<TQVLSearchExpression> FFilterExpression; // the text filter
    TQVLSearchExpression* FSQLFilterExpression = nullptr;    // not owned
    uint8_t* FKeyBuffer = nullptr;
    uint8_t* FRangeStartBuffer = nullptr; // borrowed
    uint8_t* FRangeEndBuffer = nullptr;   // borrowed
    bool FRangeStartExclusive = false;
    bool FRangeEndExclusive = false;
    int32_t FRangeStartKeyFieldCount = 0;
    int32_t FRangeEndKeyFieldCount = 0;
    bool FRepair = false;
    TQVLRecordID CurrentRecordID{-1, 0};
    bool FirstPosition = true;
    bool LastPosition = false;
    // A restricted cursor whose restrictions an index can serve (an equality on the whole key
    // of a unique index, or a range or equality on an index's leading fields) walks that index
    // from the first key to the last bound at its first read and keeps the ids met here, in
    // the order the cursor shows them, in place of a visible-record set (Active), until
    // something needs the set itself; it is forgotten with the visible records. Pos is the
    // place of the record read last. Conditions is the list a point look-up of one equality
    // seeks with, kept and refilled from seek to seek (Reset leaves it: it refers to nothing
    // the cursor does not own, and every seek writes it afresh).
    struct TKeySeek {
        bool Active = false;
        std::vector<TQVLRecordID> Records;
        size_t Pos = 0;
        uint64_t AtRowChange = 0;
        TQVLScanSearchConditionArray Conditions;
        void Reset() noexcept {
            Active = false;
            Records.clear();
            Pos = 0;
            AtRowChange = 0;
        }
    } FKeySeek;
    // See KeyConditionBuffer.
    uint8_t* FKeyConditionBuffers[KeyConditionSlots] = {};
    int32_t FKeyConditionSizes[KeyConditionSlots] = {};
    // See ChangeRecordBuffer.
    uint8_t* FChangeRecordBuffer = nullptr;
    int32_t FChangeRecordSize = 0;
    TQVLFilterRecordEvent FilterRecord;
    TQVLCursorDataset* Dataset = nullptr;
    // A cursor handed out of the component that opened it (a statement's result kept by its
    // caller) holds here whatever its session lives in, so that closing it still finds the
    // session; let go only after the derived cursor has closed its table.
    std::shared_ptr<void> FSessionKeeper;

protected:
    // The base part of CloseTable: frees the scratch buffer, the index position and the text
    // filter, and drops the range and the SQL filter.
    void CloseTableBase() noexcept;
    // Lays the record buffer out after FFieldDefs (offsets set): the field values, then the
    // bookmark (the key state in a key buffer). Gives the end of the field values, 0 without
    // fields.
    int32_t SetRecordLayout() noexcept;

private:
    struct TPartialBuffer {
        const uint8_t* Buffer;
        uint32_t Generation; // the fields added up to this generation are in it
    };
    struct TSelectiveReads {
        bool Active = false;
        uint32_t Generation = 0;
        std::vector<uint32_t> AddedAt; // per physical field: the generation it came in, 0 never
        std::vector<int32_t> Fields;
        std::vector<TPartialBuffer> Partial;
    } FSelective;
    void LearnField(const uint8_t* Buffer, int32_t PhysicalNo);
    void CompleteIfPartial(const uint8_t* Buffer);
    // Physical number of the field FieldNo counts (visible or physical), checked with Code.
    int32_t PhysicalFieldNo(int32_t FieldNo, bool DirectAccess, int32_t Code) const;
    // Raises Code unless RecordBuffer holds the null bitmap and the field's place.
    void CheckFieldInBuffer(int32_t PhysicalNo, const uint8_t* RecordBuffer, int32_t Code) const;
    // Reads the whole BLOB of physical field PhysicalNo of FCurrentRecordBuffer into V.
    void ReadBLOBValue(TQVLVariant& V, int32_t PhysicalNo);
    // The visible field showing physical field PhysicalNo, -1 when none does.
    int32_t VisibleFieldNoOf(int32_t PhysicalNo) const noexcept;
};

// Copies every record of the open Source into the open Dest, field by field by name. Failures
// are reported in ErrorText; only nil cursors raise (11671, 11672).
void CopyCursorRows(TQVLCursor* Source, TQVLCursor* Dest, WideString& ErrorText);

// A saved position of a cursor, freed when the scope ends (errors of the freeing swallowed).
// The cursor's position held in place (no memory taken: every insert and edit saves one).
struct TQVLSavedCursorPosition {
    TQVLCursor* Cursor;
    uint8_t Bytes[SavedPositionSize];
    const uint8_t* const Position = Bytes;
    explicit TQVLSavedCursorPosition(TQVLCursor* C) : Cursor(C) { C->SavePositionTo(Bytes); }
    TQVLSavedCursorPosition(const TQVLSavedCursorPosition&) = delete;
    TQVLSavedCursorPosition& operator=(const TQVLSavedCursorPosition&) = delete;
};

} // namespace qvl
