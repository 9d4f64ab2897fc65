// The in-process cursor: one session's cursor over one table of that session's database. It
// attaches to the shared table data of the table through the session's database data and
// forwards every table and record operation to it, keeping the cursor's own side: copies of the
// field, index and constraint definitions, the record layout, the open BLOB streams, the
// visible-record set of its filter and range, the filters and the range.
//
// Which table data an operation uses: memory and temporary cursors use the one shared object
// (FindTableData); disk cursors get one through FindOrCreateTableData or CreateTableData and let
// it go after the operation (the table data's FreeIfNoSessionsConnected may free it then).
//
// Edit operations report a refused or failed edit in FErrorCode / FErrorMessage and raise only
// for errors that are no EQVLException. Filters are not available until an expression parser
// is installed (20130); Locate goes through the installed expression services (20131 without
// them).
//
// Ownership of filters: the cursor owns its text filter and the SQL filter it holds. SetSQLFilter
// does not free the SQL filter it replaces: whoever replaces a filter owns the one it replaced
// (the SQL layer saves a cursor's filter, installs its own and sets the saved one back later).
// CloseTable frees the SQL filter the cursor holds then.
//
// ApplyRange keeps the caller's key buffers without copying them: the caller keeps them alive
// until ResetRange, CloseTable or the next ApplyRange.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/session/cursor.h"

namespace qvl {

class TQVLDatabaseData;
class TQVLLocalBLOBStream;
class TQVLRecordBitmap;
class TQVLTableData;
struct TQVLLocalCursorRequest;

class TQVLLocalCursor : public TQVLCursor {
public:
    // Closed, no table data; FMemoryTableAllocBy from DefaultMemoryTableAllocBy.
    TQVLLocalCursor();
    // CloseTable, then the scratch buffer and the saved position; errors are swallowed.
    ~TQVLLocalCursor() override;

    // ---- Tables and structure ---------------------------------------------------------------
    void CreateTable(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                     TQVLConstraintDefs* ConstraintDefs) override;
    // Memory database without such a table: the view of that name is dropped instead.
    void DeleteTable(bool Cascade) override;
    // A temporary table the cursor has open is emptied in place and stays open, the cursor
    // before the first record (50760 when another cursor has it open too); any other table is
    // emptied closed, as the other table-level operations do.
    void EmptyTable() override;
    // True when this cursor has a temporary table open that no other cursor has open: the
    // table can then be emptied in place (EmptyTable) and filled again.
    bool AloneOnOpenTemporaryTable() const;
    void RenameTable(const WideString& NewTableName) override;
    void RenameField(const WideString& FieldName, const WideString& NewFieldName) override;
    // Memory and temporary tables: True at once. Disk tables: copies every readable record into
    // a new table that takes the damaged table's place; problems go to Log.
    bool RepairTable(AnsiString& Log, TQVLBaseSession* NewSession,
                     TQVLConstraintDefs* ConstraintDefs) override;
    void AddForeignKey(TQVLConstraintDefForeignKey* ConstraintDef) override;
    void DeleteConstraint(const WideString& Name, bool Cascade, bool FKPartialDelete) override;
    void LoadTableFromStream(TQVLStream& Stream) override;
    void SaveTableToStream(TQVLStream& Stream, TQVLCompressionAlgorithm CompressionAlgorithm,
                           uint8_t CompressionMode, int32_t BlockSize, bool SkipCheckIsTableOpened,
                           bool DoNotCloseTable) override;
    // The SQL script export is not built yet: 20098.
    WideString ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand, bool ExportIndexes,
                                bool AddDropIndexCommand, bool ExportData, bool ExportBLOBFields,
                                bool UseBracketsForNames, bool ExportForeignKeys) override;
    void InternalInitFieldDefs() override;
    void OpenTableByFieldDefs(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                              TQVLConstraintDefs* ConstraintDefs) override;
    void UpdateTableDefinitions() override;
    void CloseTable() override;
    TQVLIndexDefs* GetIndexDefs() override;
    // 20022 for a name that exists, 20021 for one that does not; nothing changes then.
    void AddIndex(TQVLIndexDef* IndexDef) override;
    void DeleteIndex(const WideString& Name) override;
    void DeleteAllIndexes() override;
    WideString FindIndex(const TQVLWideStringList* FieldNamesList,
                         const TQVLWideStringList* AscDescList,
                         const TQVLWideStringList* CaseSensitivityList) override;

    // ---- Records, navigation, filters, ranges ------------------------------------------------
    bool IsTemporaryTable() override;
    bool IsMemoryTable() override;
    bool IsRecordExists() override;
    int64_t GetRecordCount() override;
    TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode GetRecordMode) override;
    bool RereadCurrentRecord() override;
    void CompleteRecordBuffer(uint8_t* Buffer) override;
    void SetRecNo(int64_t Value) override;
    int64_t GetRecNo() override;
    void InternalEdit() override;
    void InternalCancel(bool ToInsert) override;
    // Every write stream still open is written into the record first (also one without a user
    // stream), then the record is inserted or updated. An update of a row that another session
    // or process deleted since it was read gives -7, of one it changed (or replaced in the same
    // place) -5; FEditRecordBuffer holds the row as read.
    void InternalPost(bool ToInsert) override;
    // The current buffer holds the row as read: -7 and -5 as for an update.
    void InternalDelete() override;
    void DeleteVisibleRecords() override;
    void UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                              const std::vector<TQVLVariant*>& Values, bool SkipFKCheck) override;
    void DisableRecordBitmap() override;
    // 10321 lists of different lengths, 10322 empty lists, 10323 an unknown field (the visible
    // list then holds the fields before it).
    void ApplyProjection(const TQVLWideStringList* FieldNamesList,
                         const TQVLWideStringList* AliasList) override;
    void ActivateFilters(const WideString& FilterText, bool CaseInsensitive,
                         bool PartialKey) override;
    // Nothing while an SQL filter is set.
    void DeactivateFilters() override;
    bool Locate(const WideString& KeyFields, const std::vector<TQVLVariant*>& KeyValues,
                bool CaseInsensitive, bool PartialKey) override;
    bool FindKey(TQVLSearchCondition SearchCondition) override;
    void ResetRange() override;
    void ApplyRange(uint8_t* StartBuffer, uint8_t* EndBuffer, int32_t StartKeyFieldCount,
                    int32_t EndKeyFieldCount, bool StartExclusive, bool EndExclusive) override;
    // Stores FilterExpr (owned from now on); the one it replaces is not freed.
    void SetSQLFilter(TQVLSearchExpression* FilterExpr) override;
    // FieldNo counts visible fields: 10110 outside them, 10113 when the cursor is not open,
    // 10115 for a second writer on the field.
    TQVLStream* InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                         TQVLBLOBOpenMode OpenMode) override;
    // Closes every stream of the field, writing a write stream into the current record first;
    // an attached user stream is detached and freed. 10118 / 10119.
    void InternalCloseBLOB(int32_t FieldNo) override;
    // The same by table field number, which a filter reads whatever the projection shows.
    TQVLStream* CreatePhysicalBLOBReadStream(int32_t PhysicalNo) override;
    void ClosePhysicalBLOB(int32_t PhysicalNo) override;
    // Releases every stream (write streams only with WriteOnly) without writing them, except
    // that a stream with a user stream is closed through it.
    void ClearBLOBStreams(bool WriteOnly) override;
    int64_t LastAutoincValue(int32_t FieldNo) override;
    void SetLastAutoincValue(int64_t Value, int32_t FieldNo) override;
    TQVLTableState GetTableState() override;
    // 11892 when the lock cannot be had.
    void LockTable(bool bWriteMode) override;
    void UnlockTable(bool bWriteMode) override;
    bool HoldStatementRead() override;
    // Memory and disk tables park; a temporary table, a view, a cursor attached to table data
    // open elsewhere or one with open BLOB streams does not.
    bool Park() override;
    bool Resume() override;

    // ---- Concrete operations -----------------------------------------------------------------
    // Attaches the cursor to table data that is open elsewhere, without locks; closing the
    // cursor drops it without closing it.
    void OpenTable(TQVLTableData* aTableData);
    void FreeSavedPosition() noexcept;
    TQVLTableData* GetTableData() const noexcept { return FTableData; }

    // ---- State, in declaration order ---------------------------------------------------------
    TQVLTableData* FTableData = nullptr;       // shared; never owned
    TQVLDatabaseData* FDatabaseData = nullptr; // the session's
    uint8_t* FSavedPosition = nullptr;         // owned (shared memory manager)
    uint8_t* FSavedRecordBuffer = nullptr;     // owned (shared memory manager)
    bool FDoNotCloseTableData = false;
    bool FDoNotUnlockTable = false;
    // A parked disk cursor's hold on its table's load (see TQVLDiskTableData): the epoch of
    // the load it holds, 0 for none.
    uint64_t FKeptLoadEpoch = 0;
    // A parked memory cursor's table data and the version of its database's table list when it
    // parked: while the list stands as it was, the resume joins that object without looking
    // its name up (a drop, a new table or a rename moves the version).
    TQVLTableData* FParkedTableData = nullptr;
    TQVLDatabaseData* FParkedDatabase = nullptr;
    uint64_t FParkedListVersion = 0;
    // A cursor its memory table keeps listed between runs (FKeptState): the table's metadata
    // state when it parked, which a resume that finds it still listed compares.
    uint8_t FKeptMetaDataState = 0;

private:
    // The owner's side of a kept cursor: True when its table still lists it (FKeptState is
    // then CursorKeptTaking: no release takes it meanwhile, and the caller ends with
    // CursorNotKept); False when it was not kept, or another session's DDL let it go
    // (FTableData is then forgotten untouched).
    bool TakeBackKept() noexcept;
    // The owner's side of a kept cursor that left its table's list: the table is forgotten
    // untouched (a disk cursor's pin on it given back).
    void ForgetKeptTable() noexcept;
    bool IsMemoryCursor() const noexcept { return FInMemory; }
    bool IsTemporaryCursor() const noexcept { return FTemporary; }
    bool IsDiskCursor() const noexcept { return !FInMemory && !FTemporary; }
    // FDatabaseData from the session (11762 without a session, 11761 when it is detached).
    TQVLDatabaseData& SessionDatabase();
    // The table data of a table-level operation: memory and temporary cursors the shared one
    // (nil when none), disk cursors through FindOrCreateTableData or, with Fresh, a new one.
    TQVLTableData* TableDataFor(bool Fresh);
    // Lets go of FTableData after a table-level operation (a disk cursor releases it);
    // never raises.
    void DropTableData() noexcept;
    // Frees table data this cursor made itself and drops it.
    void FreeTableData() noexcept;
    // After a memory or temporary table was deleted: its table data leaves the database's
    // list at once and goes when no statement of another session holds it any more
    // (FreeDroppedTableData).
    void FreeDeletedTableData() noexcept;
    // The table-level operations that close the cursor, choose the table data and drop it
    // after the step, also when the step raises.
    template <typename TStep>
    void WithTableData(bool Fresh, int32_t NotFoundCode, int32_t InTransactionCode, TStep Step);
    // EmptyTable on the temporary table this cursor alone has open.
    void EmptyOpenTemporaryTable();
    // The visible field FieldNo as a table field number (Code outside the visible fields).
    int32_t TableFieldNo(int32_t FieldNo, int32_t Code) const;
    // Opens or closes the streams of table field No (checked by the callers).
    TQVLStream* CreateTableFieldBLOBStream(bool ToInsert, int32_t No, TQVLBLOBOpenMode OpenMode);
    void CloseTableFieldBLOB(int32_t No);
    // Releases the stream at Index of FBLOBStreams (written first when Write); a user stream is
    // detached and freed.
    void ReleaseBLOBStream(size_t Index, bool Write);
    // Writes every open write stream into the current record buffer and releases it.
    void WriteBLOBStreams();
    // Releases every stream (only write streams when WriteOnly); a stream with a user stream is
    // closed through it, any other is written into the record first when WriteStreams.
    void ReleaseBLOBStreams(bool WriteOnly, bool WriteStreams);
    void RefreshDefinitions();
    void NewRecordBitmap();
    // The current record id from the bookmark of FCurrentRecordBuffer.
    void RecordIDFromBookmark();
    // Whether the table's structure differs from the given definitions.
    bool DefinitionsDiffer(const TQVLFieldDefs* FieldDefs, const TQVLIndexDefs* IndexDefs,
                           const TQVLConstraintDefs* ConstraintDefs) const;
    // The repair's copy of every readable record into Target.
    void RepairCopy(TQVLLocalCursor& Target, AnsiString& Log);
    // Whether the table has the structure the cursor's copies describe: every field's name,
    // type, size and identity (the record layout follows from them), every index's and
    // constraint's name, kind and identity.
    bool SameStructureAsTable() const;

    // Gives back the hold a parked disk cursor has on its table's load, wherever the table
    // object is now; never raises.
    void DropKeptHold() noexcept;
    // Marks the cursor parked with no position and its visible-record set emptied.
    void ForgetPositionParked();

    // While a parked cursor joins its table again; whether it found the structure it left.
    bool FRejoining = false;
    bool FRejoinedUnchanged = false;

    std::unique_ptr<TQVLRecordBitmap> FOwnRecordBitmap;
    // FTableData holds a pin of FindOrCreateTableData.
    bool FTableDataPinned = false;
    // After a memory table's open: gives back the pin of its look-up. False when the table was
    // dropped or renamed meanwhile: the cursor is closed then and has no table data.
    bool ReleaseOpenPin();
    // The SQL filter the cursor holds, freed on close.
    std::unique_ptr<TQVLSearchExpression> FOwnSQLFilter;
    // Streams being released (their user streams may close the field again meanwhile).
    std::vector<TQVLStream*> FReleasing;
};

// Installs the local cursor as the session's cursor maker and as the storage core's maker of
// private cursors.
void InstallLocalCursorFactories();

// A new local cursor made and opened as Request asks (the storage core's local cursor
// factory).
std::unique_ptr<TQVLCursor> MakeLocalCursor(const TQVLLocalCursorRequest& Request);

} // namespace qvl
