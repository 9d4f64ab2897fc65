// A read-only cursor over rows kept as record images in memory, in the record layout of the
// temporary table the rows would otherwise fill (records numbered from 0 in their kept order,
// the same record ids). Navigation both ways, record count, record numbers, bookmarks and record
// existence are served from the rows and behave as on the temporary table.
//
// Whatever else a caller asks of the cursor (Locate, filters, ranges, indexes, BLOB streams,
// the stream of the result, export, record changes, ...) is served by the temporary table all
// the same: the first such call has the derived cursor build it from the kept rows, and from
// then on every operation goes to it, with the position, buffers and options the dataset sets
// on this cursor handed over before each call and taken back after it.
//
// A derived cursor says where its rows are (KeptRow), builds the table (BuildTable) and forgets
// its rows when the cursor closes (ForgetRows).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "storage/session/cursor.h"

namespace qvl {

class TQVLKeptRowsCursor : public TQVLCursor {
public:
    TQVLKeptRowsCursor();
    ~TQVLKeptRowsCursor() override;

    // True once the temporary table serves the cursor.
    bool Materialized() const noexcept { return FTable != nullptr; }
    int64_t KeptRowCount() const noexcept { return FRecordCount; }
    // Non-zero: the field, index and constraint definitions stand as they stood whenever the
    // cursor showed this value before, so a reader that derived its own from them (a dataset's
    // kept definitions) need not compare them again. Drawn anew at every change of them when
    // the derived cursor stamps its definitions (FStampsDefinitions); 0 promises nothing.
    uint64_t DefinitionsStamp() const noexcept { return FDefinitionsStamp; }

    // ---- Served from the kept rows (or by the table once built) ----------------------------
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

protected:
    // The stored image of kept row N (0 <= N < FRecordCount), FStoredRecordSize bytes.
    virtual const uint8_t* KeptRow(int64_t N) const = 0;
    // A temporary table holding the kept rows in their order, open, on its first record.
    virtual std::unique_ptr<TQVLCursor> BuildTable() = 0;
    // Called as the cursor closes, after the table (if any) is gone. Base: nothing.
    virtual void ForgetRows();

    // Builds the table (once) and returns it.
    TQVLCursor& Table();
    // Closes and frees the table, if one was built: what its close raised, if anything.
    std::exception_ptr DropTable() noexcept;

    // Draws a new stamp at every change of the definitions when the derived cursor asks for
    // it (FStampsDefinitions, set before its definitions are first made, by a cursor that
    // changes them only through this class); else leaves none.
    void StampDefinitions() noexcept;
    bool FStampsDefinitions = false;
    uint64_t FDefinitionsStamp = 0;

    int32_t FStoredRecordSize = 0;
    int64_t FRecordCount = 0;
    std::unique_ptr<TQVLCursor> FTable;

private:
    // The stream of the table differs from one set of kept rows to the next only in the record
    // count and the records: the first stream saved through a table built for it is kept
    // split around them (with the layout it was made for), and later streams of rows of the
    // same layout are written from the rows without a table. Never for BLOB or auto-increment
    // fields (the table's stream then carries more than its records).
    struct TStreamFrame {
        std::vector<uint8_t> Head; // up to and with the record size
        std::vector<uint8_t> Mid;  // records per page, page size, records per block
        std::vector<int64_t> Layout;
    };
    std::unique_ptr<TStreamFrame> FStreamFrame;
    std::vector<int64_t> StreamLayout() const;
    // Keeps the frame of the stream that the table just wrote from Start to the stream's end.
    void KeepStreamFrame(TQVLStream& Stream, int64_t Start) noexcept;
    // Writes the stream from the kept rows; False (nothing written) when no frame fits.
    bool WriteStreamFromRows(TQVLStream& Stream);

private:
    // The kept rows serve the call: no table yet, and nothing set on the cursor that only the
    // table can honour (a record filter of the dataset, a range, an index).
    bool Served() const noexcept;
    // Runs Call on the table between a hand-over and a take-back, of the definitions and record
    // layout too when Definitions (a call that may change them).
    template <typename TCall> auto Delegate(TCall&& Call, bool Definitions = false);
    template <typename TCall> auto DelegateWithDefinitions(TCall&& Call);
    // As the temporary table's cursor lays its records out (FStoredRecordSize too).
    void SetLayout() noexcept;
    // Hands the position, buffers and options over to the table, and takes them back.
    void HandOver();
    void TakeBack();
    // Takes back the definitions and the record layout too (after a call that may change them).
    void TakeBackDefinitions();
};

} // namespace qvl
