// The table component: the dataset over one table (or view) of a database. It keeps the table's
// name, comment, exclusive and temporary modes and the choice of the current index, carries the
// structure operations (create, delete, empty, rename) out through a throw-away cursor of the
// database's engine session, and positions on records by index keys and ranges, also on the
// current record of a master data source.
//
// Key buffers (six, of the cursor's key layout): 0 the search key, 1 and 2 the range start and
// end being edited, 3 and 4 the range in force, 5 the copy taken when key editing starts. After
// the record image, at the cursor's FKeyOffset: the modified flag (1 byte), the exclusive flag
// (1 byte) and the number of key fields used (32-bit signed, 0 meaning every index column).
//
// A temporary table lives in the engine's temporary database under a database name of its own
// dataset session: "TEMP_" and the session's serial number, which is never reused while the
// process runs, so two sessions never share a temporary table, whatever thread runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "dataset/components/qvl_dataset.h"
#include "dataset/framework/data_links.h"
#include "storage/session/compression_algorithm.h"

namespace qvl {

class TQVLTable;

using TQVLTableProgress = std::function<void(TQVLTable* Sender, double Progress,
                                             TQVLTableOperation Operation, bool& Abort)>;

enum TQVLBatchMode : uint8_t;

class TQVLTable : public TQVLDataSet {
public:
    explicit TQVLTable(TComponent* AOwner);
    ~TQVLTable() override;
    std::string ClassName() const override { return "TQVLTable"; }

    // ---- Properties ----------------------------------------------------------------------
    const WideString& GetTableName() const noexcept { return FTableName; }
    // On a closed table only, unless loading.
    void SetTableName(const WideString& Value);
    const WideString& GetComment() const noexcept { return FComment; }
    void SetComment(const WideString& Value) { FComment = Value; }
    bool GetExclusive() const noexcept { return FExclusive; }
    void SetExclusive(bool Value);
    // True also names the database "TEMP_" and the session's serial number.
    void SetTemporary(bool Value);
    bool Exists();
    int32_t GetMemoryTableAllocBy() const noexcept { return FMemoryTableAllocBy; }
    void SetMemoryTableAllocBy(int32_t Value) noexcept { FMemoryTableAllocBy = Value; }
    WideString GetIndexName() const { return FFieldsIndex ? WideString() : FIndexName; }
    void SetIndexName(const WideString& Value) { SetIndex(Value, false); }
    WideString GetIndexFieldNames() const { return FFieldsIndex ? FIndexName : WideString(); }
    void SetIndexFieldNames(const WideString& Value) { SetIndex(Value, !Value.empty()); }
    TQVLTableProgress OnProgress;

    // ---- Structure -----------------------------------------------------------------------
    void CreateTable();
    void DeleteTable(bool Cascade = false);
    // A temporary table is emptied while open, through its own cursor (which must be the only
    // one on it): pending edits are posted first and the dataset ends before the first record.
    // Any other table is emptied closed.
    void EmptyTable();
    void RenameTable(const WideString& NewTableName);
    void GetIndexNames(std::vector<WideString>& List);
    void GetTableNames(TQVLWideStringList& List);
    // 11382 without a cursor.
    WideString FindIndex(const TQVLWideStringList* FieldNamesList,
                         const TQVLWideStringList* AscDescList,
                         const TQVLWideStringList* CaseSensitivityList);
    // -1 without a cursor.
    int64_t LastAutoincValue(int32_t FieldIndex);
    int64_t LastAutoincValue(const WideString& FieldName);
    void SetLastAutoincValue(int64_t Value, int32_t FieldIndex);
    void SetLastAutoincValue(int64_t Value, const WideString& FieldName);
    TQVLTableState GetTableState();
    // A cursor of the database's session on TableName (views too with OpenView); the caller
    // owns it. 10915 without an attached database.
    std::unique_ptr<TQVLCursor> MakeTableCursor(bool OpenView);
    // A cursor with the table open on the component's definitions (10916 when none is made).
    std::unique_ptr<TQVLCursor> OpenTableCursor();
    // "Missing TableName property" for a table that is not temporary and has no name.
    void RequireTableName();
    void DoProgress(double Progress, TQVLTableOperation Operation, bool& Abort);

    // ---- Restructure and repair ----------------------------------------------------------
    // Rebuilds the table to the Restructure definitions; problems are appended to Log and the
    // result is True when Log did not change.
    bool RestructureTable(AnsiString& Log);
    bool RestructureTable();
    // With UseLowLevelTableAccess the engine repairs the table itself; otherwise the table is
    // rebuilt. With NewDatabase the repaired table is written there under the same name, without
    // foreign keys, which come back in FKDefs.
    bool RepairTable(AnsiString& Log, bool UseLowLevelTableAccess, TQVLDatabase* NewDatabase,
                     TQVLForeignKeyDefs* FKDefs);
    bool RepairTable(bool UseLowLevelTableAccess);
    void RenameField(const WideString& FieldName, const WideString& NewFieldName);
    void AddForeignKey(const TQVLForeignKeyDef& ForeignKeyDef);
    void DeleteConstraint(const WideString& Name, bool Cascade);
    void AddIndex(const WideString& Name, const WideString& Fields, TIndexOptions Options,
                  const WideString& DescFields = WideString(),
                  const WideString& CaseInsFields = WideString());
    void DeleteIndex(const WideString& Name);
    void DeleteAllIndexes();
    bool IsSystemTable();

    // ---- Saving, loading, import and export ----------------------------------------------
    void SaveTableToStream(TQVLStream& Stream, TCompressionAlgorithm CompressionAlgorithm = caNone,
                           uint8_t CompressionMode = 1, int32_t BlockSize = 65536);
    void LoadTableFromStream(TQVLStream& Stream);
    // The 8-bit name when not empty, else the wide one. Saving writes a file beside the target,
    // syncs it and renames it over the target, so a failed save leaves the old file as it was.
    void SaveTableToFile(const AnsiString& FileName, TCompressionAlgorithm CompressionAlgorithm,
                         uint8_t CompressionMode, int32_t BlockSize,
                         const WideString& FileNameUnicode = WideString());
    void LoadTableFromFile(const AnsiString& FileName,
                           const WideString& FileNameUnicode = WideString());
    void SaveTablesToStream(const TQVLWideStringList* TableList, TQVLStream& Stream,
                            TCompressionAlgorithm CompressionAlgorithm = caNone,
                            uint8_t CompressionMode = 1, int32_t BlockSize = 65536);
    void SaveAllTablesToStream(TQVLStream& Stream,
                               TCompressionAlgorithm CompressionAlgorithm = caNone,
                               uint8_t CompressionMode = 1, int32_t BlockSize = 65536);
    void LoadAllTablesFromStream(TQVLStream& Stream);
    void SaveTablesToFile(const TQVLWideStringList* TableList, const AnsiString& FileName,
                          TCompressionAlgorithm CompressionAlgorithm, uint8_t CompressionMode,
                          int32_t BlockSize, const WideString& FileNameUnicode = WideString());
    void SaveAllTablesToFile(const AnsiString& FileName,
                             TCompressionAlgorithm CompressionAlgorithm, uint8_t CompressionMode,
                             int32_t BlockSize, const WideString& FileNameUnicode = WideString());
    void LoadAllTablesFromFile(const AnsiString& FileName,
                               const WideString& FileNameUnicode = WideString());
    // A batch move (dataset/components/batch_move.h) from ASource into this table with its
    // OnProgress: the number of records moved.
    int64_t BatchMove(TQVLDataSet* ASource, TQVLBatchMode AMode);
    bool ImportTable(TDataSet* SourceTable, AnsiString& Log);
    bool ImportTable(TDataSet* SourceTable);
    bool ExportTable(TDataSet* DestinationTable, const std::function<void()>& CreateTablePointer,
                     AnsiString& Log);
    bool ExportTable(TDataSet* DestinationTable, const std::function<void()>& CreateTablePointer);
    WideString ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
                                bool ExportIndexes, bool AddDropIndexCommand, bool ExportData,
                                bool ExportBLOBFields, bool UseBracketsForNames,
                                bool ExportForeignKeys);

    // ---- Provider support (provider_support.cpp) -----------------------------------------
    // The fields of the first unique index whose fields all are field objects.
    WideString PSGetKeyFields() override;
    WideString PSGetTableName() override { return GetTableName(); }
    // A non-empty text becomes TableName.
    void PSSetCommandText(const WideString& CommandText) override;
    // The current index, else the first primary, else the first unique index whose fields all
    // are field objects; a copy, nil when none.
    std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;
    std::unique_ptr<TIndexDefs> PSGetIndexDefs(TIndexOptions IndexTypes) override;
    // A range over the current index from the parameters (by field name, or index field i for
    // an unnamed one); an empty list cancels the range.
    void PSSetParams(TParams* Params) override;

    // ---- Keys and ranges ------------------------------------------------------------------
    void SetKey() { BeginKeyEdit(0, true); }
    void EditKey() { BeginKeyEdit(0, false); }
    bool GotoKey();
    void GotoNearest();
    bool FindKey(const std::vector<Variant>& KeyValues);
    void FindNearest(const std::vector<Variant>& KeyValues);
    void SetRange(const std::vector<Variant>& StartValues, const std::vector<Variant>& EndValues);
    void SetRangeStart() { BeginKeyEdit(1, true); }
    void SetRangeEnd() { BeginKeyEdit(2, true); }
    void EditRangeStart() { BeginKeyEdit(1, false); }
    void EditRangeEnd() { BeginKeyEdit(2, false); }
    void ApplyRange();
    void CancelRange();
    bool SetCursorRange();
    bool GetKeyExclusive();
    void SetKeyExclusive(bool Value);
    int32_t GetKeyFieldCount();
    // 50600 outside 0 .. IndexFieldCount.
    void SetKeyFieldCount(int32_t Value);
    TField* GetIndexField(int32_t Index);
    void SetIndexField(int32_t Index, TField* Value);
    void SwitchIndex(const WideString& IndexName);

    // ---- Master-detail ---------------------------------------------------------------------
    TDataSource* GetMasterSource() const { return FMasterLink->DataSource(); }
    void SetMasterSource(TDataSource* Value);
    const WideString& GetMasterFields() const { return FMasterLink->FieldNames(); }
    void SetMasterFields(const WideString& Value) { FMasterLink->SetFieldNames(Value); }
    TDataSource* GetDataSource() const override { return FMasterLink->DataSource(); }

    void DataEvent(TDataEvent Event, intptr_t Info) override;

protected:
    void DefChanged() override { SetStoreDefs(true); }
    void DoOnNewRecord() override;
    void UpdateIndexDefs() override;
    void DoPost() override;
    TQVLCursor* ObtainCursor() override;
    void AfterCursorOpen() override;
    void InternalClose() override;

    // Renames Table to NewName during a rebuild's swap.
    virtual void RebuildRename(TQVLTable& Table, const WideString& NewName);

private:
    // Upper-cased names of the indexes a rebuild carries over from the stored table; handed to
    // the cursor that makes the new table (TQVLCursor::FKeptIndexNames).
    std::vector<WideString> FKeptIndexNames;
    // A unique or primary index a restructure adds over a BLOB or memo field: 11450.
    static void CheckAddedLongValueKeys(TQVLTable& Target, const WideString& TableName);
    bool RebuildTable(bool Repair, AnsiString& Log, TQVLForeignKeyDefs* FKDefs,
                      TQVLDatabase* NewDatabase);
    // A cursor set up for a structure operation (Code when none is made); flag 3 is the
    // caller's.
    std::unique_ptr<TQVLCursor> StructureCursor(int32_t Code, bool View);
    template <typename TStep> void OnDatabase(int32_t Code, TStep Step);
    template <typename TStep> void IndexOperation(int32_t Code, TStep Step);
    void SetIndex(const WideString& Value, bool FieldsIndex);
    // The index name a value stands for (a name, or the index over a field list).
    WideString ResolveIndex(const WideString& Value, bool FieldsIndex);
    // Runs Step under flag 3 with a cursor made for a structure operation (Code when none).
    template <typename TStep> void StructureOperation(int32_t Code, bool View, TStep Step);
    void CheckReadOnlyDatabase();
    void ClearKeyBuffer(uint8_t* Buffer);
    void BeginKeyEdit(int32_t Index, bool Clear);
    void RequireKeyState();
    void EndKeyEdit(bool Commit);
    void FillKeyFields(int32_t Index, const std::vector<Variant>& Values);
    bool ResetTableRange();
    bool HasAppliedIndex();
    void FillMasterRange(const std::vector<TField*>& MasterFields);
    void RefreshMasterRange();
    void MasterChanged();
    void MasterDisabled();
    // The key buffer's trailer fields.
    uint8_t* Trailer(uint8_t* Buffer) const;
    int32_t KeyCount(uint8_t* Buffer) const;
    int32_t FieldIndexOf(const WideString& FieldName);

    WideString FTableName;
    WideString FComment;
    bool FExclusive = false;
    WideString FIndexName;
    bool FFieldsIndex = false;
    std::unique_ptr<TMasterDataLink> FMasterLink;
    int32_t FMemoryTableAllocBy = 1000;
};

} // namespace qvl
