// A read-only static result served straight from the bytes of the ExecSQL reply.
//
// A static result arrives as a temporary table stream (fields, indexes, records, BLOB store)
// followed by its projection. Building a temporary table of it costs a temporary session, a
// table with its managers and a copy of every record, which dominates the client's work for a
// small result. When the stream holds no index, no BLOB field and records that fit one record
// block of the session's cache, TQVLBlockResultCursor keeps the record bytes and reads the rows
// from them: navigation both ways, record count, record numbers, bookmarks and record existence
// behave exactly as on the temporary table (records numbered from 0 in stream order, the same
// record ids).
//
// Whatever else a caller asks of the cursor (Locate, filters, ranges, index changes, BLOB
// streams, export, record changes, ...) is served by the temporary table all the same: the first
// such call builds it from the kept stream bytes, moves it to the cursor's position, and from
// then on every operation goes to it, with the position, buffers and options the dataset sets on
// this cursor handed over before each call and the resulting position taken back after it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/session/cursor.h"

namespace qvl {

class TQVLMemoryStream;

class TQVLBlockResultCursor : public TQVLCursor {
public:
    TQVLBlockResultCursor();
    ~TQVLBlockResultCursor() override;

    // True once the temporary table serves the cursor.
    bool Materialized() const noexcept { return FTable != nullptr; }
    int64_t BlockRecordCount() const noexcept { return FRecordCount; }

    // ---- Served from the block (or by the table once built) -------------------------------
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
    friend std::unique_ptr<TQVLCursor> ReceiveBlockResult(TQVLMemoryStream& Stream,
                                                          int64_t BlockLimit);

    // The block serves the call: no table yet, and nothing set on the cursor that only the table
    // can honour (a record filter of the dataset, a range, an index).
    bool Served() const noexcept;
    // Builds the temporary table from the kept stream bytes (once) and returns it.
    TQVLCursor& Table();
    // Hands the position, buffers and options over to the table, and takes them back.
    void HandOver();
    void TakeBack();
    // Takes back the definitions and the record layout too (after a call that may change them).
    void TakeBackDefinitions();
    // Runs Call on the table between a hand-over and a take-back, of the definitions and record
    // layout too when Definitions (a call that may change them).
    template <typename TCall> auto Delegate(TCall&& Call, bool Definitions = false);
    template <typename TCall> auto DelegateWithDefinitions(TCall&& Call);

    // The stream of the result (table stream and projection), for the table when it is needed.
    std::vector<uint8_t> FStreamBytes;
    // Where the records start in FStreamBytes, their stored size and count.
    size_t FRecordsOffset = 0;
    int32_t FStoredRecordSize = 0;
    int64_t FRecordCount = 0;
    std::unique_ptr<TQVLCursor> FTable;
};

// Reads a static result at the position of Stream into a block cursor when the result can be
// served from its block: no index, no BLOB field, the records' bytes within BlockLimit, and a
// stream that reads through cleanly. A BlockLimit of 0 or less serves nothing. Otherwise returns nil with the stream's position unchanged,
// and the caller builds the temporary table (which raises whatever a bad stream deserves).
std::unique_ptr<TQVLCursor> ReceiveBlockResult(TQVLMemoryStream& Stream, int64_t BlockLimit);

} // namespace qvl
