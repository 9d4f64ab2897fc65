// A read-only result of a statement held as record images in memory, in the record layout of
// the temporary table the statement would otherwise fill. A plain single-table SELECT (no sort,
// DISTINCT, grouping, TOP, INTO, computed or BLOB column) reads its rows from the source while
// the statement runs, under the statement's read lock, as the copy into a result table does, and
// keeps them here: a small result needs no temporary table, its definition, database or cursor.
// Navigation both ways, record count, record numbers, bookmarks and record existence behave as
// on the temporary table (records numbered from 0 in reading order, the same record ids).
//
// Whatever else a caller asks of the cursor (Locate, filters, ranges, indexes, BLOB streams,
// the stream of the result, export, record changes, ...) is served by the temporary table all
// the same: the first such call builds it from the kept rows, and from then on every operation
// goes to it, with the position, buffers and options the dataset sets on this cursor handed over
// before each call and taken back after it. A result that grows past the memory bound while it
// is read goes into that table at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dataset/components/adv_field_defs.h"
#include "platform/text.h"
#include "storage/session/cursor.h"

namespace qvl {

class TQVLTable;

// The most record bytes a result keeps in memory; past them its rows go to the temporary table.
inline constexpr int64_t QVLMaxRowsResultBytes = 256 * 1024;

class TQVLRowsResultCursor : public TQVLCursor {
public:
    // The result columns as the temporary table would be made with them; its session's name
    // (empty: the default session) and case-insensitivity.
    TQVLRowsResultCursor(const TQVLAdvFieldDefs& Columns, const AnsiString& SessionName,
                         bool CaseInsensitive);
    ~TQVLRowsResultCursor() override;

    // Forgets the rows (and the table, when one was built) for the next run of the statement.
    void StartRows();
    // The buffer of a new row, its fields NULL, in this cursor's layout; AppendRow keeps it.
    uint8_t* NewRow();
    void AppendRow();
    // The same columns, to be filled again.
    bool SameColumns(const TQVLAdvFieldDefs& Columns) const;
    // True once the temporary table serves the cursor.
    bool Materialized() const noexcept { return FTable != nullptr; }
    int64_t KeptRowCount() const noexcept { return FRecordCount; }

    // ---- Served from the kept rows (or by the table once built) ---------------------------
    void CloseTable() override;
    void InternalInitFieldDefs() override;
    void OpenTableByFieldDefs(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                              TQVLConstraintDefs* ConstraintDefs) override;
    void UpdateTableDefinitions() override;
    bool IsTemporaryTable() override { return true; }
    bool IsMemoryTable() override { return false; }
    bool IsRecordExists() override;
    int64_t GetRecordCount() override;
    TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode GetRecordMode) override;
    bool RereadCurrentRecord() override;
    void SetRecNo(int64_t Value) override;
    int64_t GetRecNo() override;
    void InternalRefresh() override;
    void DisableRecordBitmap() override;
    void DeactivateFilters() override;
    void ResetRange() override;
    void ClearBLOBStreams(bool WriteOnly) override;

    // ---- Served by the temporary table ------------------------------------------------------
    void SetCaseInsensitive(bool Value) override;
    void CreateTable(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                     TQVLConstraintDefs* ConstraintDefs) override;
    void DeleteTable(bool Cascade) override;
    void EmptyTable() override;
    void RenameTable(const WideString& NewTableName) override;
    void RenameField(const WideString& FieldName, const WideString& NewFieldName) override;
    bool RepairTable(AnsiString& Log, TQVLBaseSession* NewSession,
                     TQVLConstraintDefs* ConstraintDefs) override;
    void AddForeignKey(TQVLConstraintDefForeignKey* ConstraintDef) override;
    void DeleteConstraint(const WideString& Name, bool Cascade, bool FKPartialDelete) override;
    void LoadTableFromStream(TQVLStream& Stream) override;
    void SaveTableToStream(TQVLStream& Stream, TQVLCompressionAlgorithm CompressionAlgorithm,
                           uint8_t CompressionMode, int32_t BlockSize,
                           bool SkipCheckIsTableOpened, bool DoNotCloseTable) override;
    WideString ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
                                bool ExportIndexes, bool AddDropIndexCommand, bool ExportData,
                                bool ExportBLOBFields, bool UseBracketsForNames,
                                bool ExportForeignKeys) override;
    void InternalInitRecord(uint8_t* RecordBuffer, bool InsertMode) override;
    TQVLIndexDefs* GetIndexDefs() override;
    void AddIndex(TQVLIndexDef* IndexDef) override;
    void DeleteIndex(const WideString& Name) override;
    void DeleteAllIndexes() override;
    WideString FindIndex(const TQVLWideStringList* FieldNamesList,
                         const TQVLWideStringList* AscDescList,
                         const TQVLWideStringList* CaseSensitivityList) override;
    void InternalInsert() override;
    void InternalEdit() override;
    void InternalCancel(bool ToInsert) override;
    void InternalPost(bool ToInsert) override;
    void InternalDelete() override;
    void DeleteVisibleRecords() override;
    void UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                              const std::vector<TQVLVariant*>& Values, bool SkipFKCheck) override;
    void ApplyProjection(const TQVLWideStringList* FieldNamesList,
                         const TQVLWideStringList* AliasList) override;
    void ActivateFilters(const WideString& FilterText, bool CaseInsensitive,
                         bool PartialKey) override;
    bool Locate(const WideString& KeyFields, const std::vector<TQVLVariant*>& KeyValues,
                bool CaseInsensitive, bool PartialKey) override;
    bool FindKey(TQVLSearchCondition SearchCondition) override;
    void ApplyRange(uint8_t* StartBuffer, uint8_t* EndBuffer, int32_t StartKeyFieldCount,
                    int32_t EndKeyFieldCount, bool StartExclusive, bool EndExclusive) override;
    void SetSQLFilter(TQVLSearchExpression* FilterExpr) override;
    TQVLStream* InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                         TQVLBLOBOpenMode OpenMode) override;
    void InternalCloseBLOB(int32_t FieldNo) override;
    TQVLStream* CreatePhysicalBLOBReadStream(int32_t PhysicalNo) override;
    void ClosePhysicalBLOB(int32_t PhysicalNo) override;
    int64_t LastAutoincValue(int32_t FieldNo) override;
    void SetLastAutoincValue(int64_t Value, int32_t FieldNo) override;
    TQVLTableState GetTableState() override;
    void LockTable(bool bWriteMode) override;
    void UnlockTable(bool bWriteMode) override;

private:
    bool Served() const noexcept;
    TQVLCursor& Table();
    void HandOver();
    void TakeBack();
    void TakeBackDefinitions();
    template <typename TCall> auto Delegate(TCall&& Call, bool Definitions = false);
    template <typename TCall> auto DelegateWithDefinitions(TCall&& Call);
    void SetLayout();

    TQVLAdvFieldDefs FColumns;
    AnsiString FSessionName;
    std::vector<uint8_t> FRows;
    std::vector<uint8_t> FNewRow;
    int32_t FStoredRecordSize = 0;
    int64_t FRecordCount = 0;
    std::unique_ptr<TQVLTable> FTableComponent; // makes and keeps the temporary table
    std::unique_ptr<TQVLCursor> FTable;
};

} // namespace qvl
