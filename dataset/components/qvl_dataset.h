// The dataset over an engine cursor: the common base of the table and query components. It
// attaches to a database component while any of its database flags is set, asks its descendant
// for the cursor (ObtainCursor), lays its record buffers out around the cursor's record image,
// keeps bookmarks as record ids, moves the cursor for the framework, exchanges field values with
// the framework's field objects, the engine's value cells and BLOB streams, carries the edits
// through the cursor with the database component's record events, and hands filters, Locate and
// the bulk changes of SQL statements to the cursor.
//
// Record buffer (allocated by the cursor, FRecordBufferSize bytes):
//   0 .. FBookmarkOffset          the engine's record image (null bitmap and field values)
//   FBookmarkOffset               record id (page 32-bit signed, item 16-bit unsigned), then the
//                                 flag byte: 0 fetched, 1 before-first, 2 after-last, 3 inserted
//   FCalculatedFieldsOffset       the calculated and lookup fields: per field a flag byte (0 no
//                                 value, 0xFF value) and the value at the field's offset
// The framework's bookmark is 7 bytes: the record id, then one unused byte.
//
// Fetch and the ring: before every next or prior fetch the cursor is set to the record the
// framework shows, taken from the buffer at the framework's current record index when that
// buffer holds a fetched record (flag 0), for any ring size. The one-buffer ring thus continues
// from the shown record after a Lookup or a Locate that moved the cursor elsewhere.
//
// A dataset is used by one thread at a time.
#pragma once

#include <array>
#include <typeinfo>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/database.h"
#include "dataset/framework/dataset.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/session/cursor.h"

namespace qvl {

class TQVLSession;
class TQVLBaseSession;
class TQVLBlobStream;
class TBlobField;

// Database flags of a dataset (the reasons for which its database stays attached).
enum : int32_t {
    dbfOpened = 0,
    dbfPrepared = 1,
    dbfExecute = 2,
    dbfTable = 3,
    dbfIndexDefs = 5,
    dbfProvider = 10
};

// Key buffers of a dataset (ranges and key searches of the table component).
inline constexpr int32_t DataSetKeyBufferCount = 6;

class TQVLDataSet : public TDataSet, public TQVLCursorDataset {
public:
    explicit TQVLDataSet(TComponent* AOwner);
    ~TQVLDataSet() override;
    std::string ClassName() const override { return "TQVLDataSet"; }

    // ---- Properties ----------------------------------------------------------------------
    // "23.00 " whatever was written.
    AnsiString GetCurrentVersion() const;
    void SetCurrentVersion(const AnsiString& Value) { FCurrentVersion = Value; }
    bool GetStoreDefs() const noexcept { return FStoreDefs; }
    void SetStoreDefs(bool Value) noexcept { FStoreDefs = Value; }
    const AnsiString& GetSessionName() const noexcept { return FSessionName; }
    void SetSessionName(const AnsiString& Value);
    bool GetInMemory() const noexcept { return FInMemory; }
    // True also names the database "MEMORY".
    void SetInMemory(bool Value);
    const AnsiString& GetDatabaseName() const noexcept { return FDatabaseName; }
    // On a closed dataset without an attached database only.
    void SetDatabaseName(const AnsiString& Value);
    // Stores the name without any check.
    void ChangeCurrentDatabaseName(const AnsiString& Value) { FDatabaseName = Value; }
    bool GetReadOnly() const noexcept { return FReadOnly; }
    void SetReadOnly(bool Value) noexcept { FReadOnly = Value; }
    bool GetTemporary() const noexcept { return FTemporary; }
    void SetTemporary(bool Value) noexcept { FTemporary = Value; }
    bool GetCaseInsensitive() const noexcept { return FCaseInsensitive; }
    // Passed on to an open cursor.
    void SetCaseInsensitive(bool Value);
    TQVLDataSet* GetLogComponent() const noexcept { return FLogComponent; }
    void SetLogComponent(TQVLDataSet* Value) noexcept { FLogComponent = Value; }
    bool GetValuesChangedByEventHandler() const noexcept { return FValuesChangedByEventHandler; }
    void SetValuesChangedByEventHandler(bool Value) noexcept {
        FValuesChangedByEventHandler = Value;
    }
    bool GetIsTable() const noexcept { return FIsTable; }
    bool GetIsProjectionSet() const noexcept { return FIsProjectionSet; }
    TQVLCursor* Handle() const noexcept { return FHandle; }
    TQVLDatabase* Database() const noexcept { return FDatabase; }
    uint16_t DBFlags() const noexcept { return FDBFlags; }
    // The attached database's session, else the session named SessionName, else the default.
    TQVLSession* DBSession() const;
    void SetIndexDefs(const TIndexDefs& Value) { IndexDefsAssign(Value, IndexDefs()); }
    TQVLFieldDefs& QVLFieldDefs() noexcept { return *FQVLFieldDefs; }
    TQVLIndexDefs& AdvIndexDefs() noexcept { return *FAdvIndexDefs; }
    TQVLAdvFieldDefs& AdvFieldDefs() noexcept { return *FAdvFieldDefs; }
    TQVLForeignKeyDefs& ForeignKeyDefs() noexcept { return *FForeignKeyDefs; }
    TQVLConstraintDefs& QVLConstraintDefs() noexcept { return *FQVLConstraintDefs; }
    TIndexDefs& RestructureIndexDefs() noexcept { return *FRestructureIndexDefs; }
    TQVLAdvFieldDefs& RestructureFieldDefs() noexcept { return *FRestructureFieldDefs; }
    TQVLForeignKeyDefs& RestructureForeignKeyDefs() noexcept {
        return *FRestructureForeignKeyDefs;
    }
    int32_t KeySize() const noexcept { return FKeySize; }
    int32_t IndexFieldCount() const noexcept { return FIndexFieldCount; }
    const std::vector<uint16_t>& IndexFieldMap() const noexcept { return FIndexFieldMap; }
    // A cursor handed in from outside: used instead of one of the dataset's own, never freed.
    TQVLCursor* GetExternalHandle() const noexcept { return FExternalHandle; }
    void SetExternalHandle(TQVLCursor* Value) noexcept { FExternalHandle = Value; }
    bool GetRepair() const noexcept { return FRepair; }
    void SetRepair(bool Value) noexcept { FRepair = Value; }

    // ---- Database and cursor services ---------------------------------------------------
    // The database through the session's use count, for callers that need it for a moment.
    TQVLDatabase* OpenDatabase();
    void CloseDatabase(TQVLDatabase* Database);
    bool GetCurrentRecord(TRecordBuffer Buffer) override;
    // 11352 without a cursor.
    TQVLRecordID GetCurrentRecordID();
    void ClearAndGetCalcFields(uint8_t* RecordBuffer) override;
    int32_t CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) override;
    bool BookmarkValid(const TBookmark& Bookmark) override;
    // Goes to a bookmark's row when it is still one of the dataset's rows; false when the row
    // is gone or another session changed it so that the cursor's restrictions no longer hold
    // (the rows shown then stay as they were). A row that changes while it is being reached is
    // looked at again.
    bool GotoBookmarkIfVisible(const TBookmark& Bookmark);
    void GotoCurrent(TQVLDataSet* Source);
    void ApplyProjection(const TQVLWideStringList* FieldNamesList,
                         const TQVLWideStringList* AliasList);
    void LockTable(bool bWriteMode);
    void UnlockTable(bool bWriteMode);
    // The cursor's HoldStatementRead (TQVLCursor).
    bool HoldStatementRead();
    int32_t GetOptimalPageSize();
    int32_t GetDiskRecordSize();
    // Assigns, then copies each index's descending and case-insensitive field lists.
    static void IndexDefsAssign(const TIndexDefs& Source, TIndexDefs& Dest);
    void GetTableDefinitions(TQVLCursor* Cursor);
    void UpdateIndexDefinitions(TQVLCursor& Cursor) override;
    void ClearDefinitions();
    void AssignDefinitions(TQVLDataSet* Source);
    TQVLBaseSession* GetBaseSession() const;
    // Closes the dataset's buffers and fields and forgets the cursor without freeing it.
    void ResetHandle();
    // Hands the cursor to the caller, as ResetHandle forgets it, with a use of the database
    // its session belongs to: the cursor can be read and closed after this dataset closes.
    std::unique_ptr<TQVLCursor> TakeHandle();

    // ---- Field data ------------------------------------------------------------------------
    bool GetFieldData(const TField* Field, void* Buffer) override;
    // FieldNo counts from 0 over the component's field definitions.
    void GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool DirectAccess, bool CopyFlag);
    // Field FieldNo of the active record as a whole number, read in place by the cursor
    // (TQVLCursor::ReadIntegerField): False where GetFieldValue would have to be asked.
    bool ReadIntegerField(int32_t FieldNo, int64_t& Value);
    void SetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool DirectAccess);
    std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
    void CloseBlob(TField* Field) override;
    bool IsWideMemoField(const TField* Field);
    WideString GetWideMemoField(TField* Field);
    void SetWideMemoField(TField* Field, const WideString& Value);

    // ---- Events, filters and searching ----------------------------------------------------
    bool Locate(const WideString& KeyFields, const Variant& KeyValues,
                TLocateOptions Options) override;
    Variant Lookup(const WideString& KeyFields, const Variant& KeyValues,
                   const WideString& ResultFields) override;
    bool LocateRecord(const WideString& KeyFields, const Variant& KeyValues,
                      TLocateOptions Options);
    void SetFiltered(bool Value) override;
    void SetFilterOptions(TFilterOptions Value) override;
    void SetFilterText(const WideString& Value) override;
    void SetOnFilterRecord(const TFilterRecordEvent& Value) override;
    void SetFilterData(const WideString& Text, TFilterOptions Options);
    void ActivateFilters() override;
    void DeactivateFilters();
    bool InternalFilterRecord(uint8_t* Buffer);
    // The call-back handed to the cursor: Dataset's InternalFilterRecord.
    static bool FilterRecord(uint8_t* Buffer, TQVLCursorDataset* Dataset);
    // The cursor owns FilterExpr from now on.
    void SetSQLFilter(TQVLSearchExpression* FilterExpr);
    void DeleteVisibleRecords();
    // In edit, with the row's lock held: reads the row again as it is stored now into the
    // active buffer and the edit copy (a searched UPDATE then works on the row as it stands);
    // in browse into the active buffer only (a delete then compares it under the row's lock).
    // False when the row is gone or no longer passes the cursor's restrictions.
    bool RereadEditedRecord();
    void UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                              const std::vector<TQVLVariant*>& Values);
    bool IsBeforeInsertRecordAssigned() const;
    bool IsAfterInsertRecordAssigned() const;
    bool IsBeforeUpdateRecordAssigned() const;
    bool IsAfterUpdateRecordAssigned() const;
    bool IsBeforeDeleteRecordAssigned() const;
    bool IsAfterDeleteRecordAssigned() const;
    bool IsBeforeExecuteSQLAssigned() const;
    bool IsAfterExecuteSQLAssigned() const;
    void AllocateFieldValues();
    void FreeFieldValues() noexcept;
    // Frees every cell's value and keeps the cells.
    void EmptyFieldValues() noexcept;
    void CollectFieldValues(TQVLArrayOfTQVLVariant& Values);
    static void ClearFieldValues(TQVLArrayOfTQVLVariant& Values) noexcept;
    const TQVLArrayOfTQVLVariant& OldFieldValues() const noexcept { return FOldFieldValues; }
    const TQVLArrayOfTQVLVariant& NewFieldValues() const noexcept { return FNewFieldValues; }

    // The dataset's own virtual operations.
    virtual void CloseAndDetach();
    virtual void SetUseFlag(int32_t Flag, bool Value);

    // ---- Provider support (provider_support.cpp) -----------------------------------------
    // Both forms run SQL (converted by ConvertProviderStatement) in a new query on this
    // dataset's database; the three-argument form hands the query to ResultSet when given.
    // Database flag 10 holds the database meanwhile.
    int32_t PSExecuteStatement(const WideString& SQL, TParams* Params) override;
    int32_t PSExecuteStatement(const WideString& SQL, TParams* Params,
                               std::unique_ptr<TDataSet>* ResultSet) override;
    WideString PSGetQuoteChar() override { return u" @ "; }
    // Flag 10 set, then the database's StartTransaction (flag cleared when that fails).
    void PSStartTransaction() override;
    // Commit (without flushing) or roll back; flag 10 cleared, also on failure.
    void PSEndTransaction(bool Commit) override;
    bool PSInTransaction() override;
    bool PSIsSQLBased() override { return true; }
    bool PSIsSQLSupported() override { return true; }
    // OnUpdateRecord decides (the action starts at uaFail): True for uaApplied; False without
    // a handler.
    bool PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) override;
    std::function<void(TDataSet* DataSet, TUpdateKind UpdateKind, TUpdateAction& UpdateAction)>
        OnUpdateRecord;

protected:
    friend class TQVLBlobStream;

    virtual TQVLCursor* ObtainCursor();
    virtual void ReleaseCursor();
    virtual void AfterCursorOpen() {}

    // The framework's operations, in their slot order.
    void ClearCalcFields(TRecordBuffer Buffer) override;
    void CloseCursor() override;
    void DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) override;
    bool FindRecord(bool Restart, bool GoForward) override;
    bool GetCanModify() const override { return !FReadOnly; }
    bool GetIsIndexField(const TField* Field) const override;
    int32_t GetRecordCount() const override;
    int32_t GetRecNo() const override;
    void InitRecord(TRecordBuffer Buffer) override;
    void InternalCancel() override;
    void InternalEdit() override;
    void InternalInsert() override;
    void InternalRefresh() override;
    void OpenCursor(bool InfoQuery) override;
    void DoSetActive(bool Value) override;
    void DoSetRecNo(int32_t Value) override;
    TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(TRecordBuffer& Buffer) override;
    void GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) override;
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) override;
    int32_t GetRecordSize() const override;
    void InternalAddRecord(TRecordBuffer Buffer, bool Append) override;
    void InternalDelete() override;
    void InternalFirst() override;
    void InternalGotoBookmark(const uint8_t* Bookmark) override;
    void InternalInitRecord(TRecordBuffer Buffer) override;
    void InternalLast() override;
    void InternalPost() override;
    void InternalSetToRecord(TRecordBuffer Buffer) override;
    void SetFieldData(TField* Field, const void* Buffer) override;
    void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
    void SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) override;
    TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override;
    void InternalClose() override;
    void InternalInitFieldDefs() override;
    void InternalOpen() override;
    bool IsCursorOpen() const override { return FHandle != nullptr; }
    void UpdateIndexDefs() override;

    // The index field map of the cursor's current index.
    void BuildIndexFieldMap();
    void AllocateKeyBuffers();
    void FreeKeyBuffers() noexcept;
    // The cursor's table name, or "Unknown table" without a cursor.
    WideString EventTableName() const;

    // ---- State, in declaration order -----------------------------------------------------
    AnsiString FCurrentVersion;
    TQVLCursor* FHandle = nullptr;
    AnsiString FSessionName;
    int32_t FIndexFieldCount = 0;
    std::vector<uint16_t> FIndexFieldMap;
    int32_t FKeySize = 0;
    uint16_t FDBFlags = 0;
    TQVLDatabase* FDatabase = nullptr;
    AnsiString FDatabaseName;
    bool FInMemory = false;
    bool FTemporary = false;
    bool FReadOnly = false;
    bool FStoreDefs = false;
    TRecordBuffer FEditRecordBuffer = nullptr;
    std::unique_ptr<TQVLConstraintDefs> FQVLConstraintDefs;
    TQVLCursor* FExternalHandle = nullptr;
    bool FInsertOrEditComplete = false;
    bool FIsTable = false;
    bool FIsProjectionSet = false;
    TQVLDataSet* FLogComponent = nullptr;
    TQVLArrayOfTQVLVariant FOldFieldValues;
    TQVLArrayOfTQVLVariant FNewFieldValues;
    bool FValuesChangedByEventHandler = false;
    bool FRepair = false;
    bool FCaseInsensitive = false;
    std::unique_ptr<TQVLFieldDefs> FQVLFieldDefs;
    std::unique_ptr<TQVLIndexDefs> FAdvIndexDefs;
    std::unique_ptr<TQVLAdvFieldDefs> FAdvFieldDefs;
    std::unique_ptr<TQVLForeignKeyDefs> FForeignKeyDefs;
    std::unique_ptr<TIndexDefs> FRestructureIndexDefs;
    std::unique_ptr<TQVLAdvFieldDefs> FRestructureFieldDefs;
    std::unique_ptr<TQVLForeignKeyDefs> FRestructureForeignKeyDefs;
    std::array<uint8_t*, DataSetKeyBufferCount> FKeyBuffers{};
    uint8_t* FKeyBufferPtr = nullptr;
    bool FDeleteRecordFlag = false;

private:
    // Whether the definitions derived at the last open still describe Cursor: a query opened
    // again on the same result cursor whose visible fields, indexes and constraints are as
    // they were keeps its field definitions (a kept statement's result is made once).
    bool KeptDefinitionsFit(TQVLCursor& Cursor);
    // The cursor the field definitions were last derived from (a query's only; nil: none).
    const TQVLCursor* FDefinitionsCursor = nullptr;
    // That cursor's definitions stamp (a kept-rows cursor's, see TQVLKeptRowsCursor) when the
    // kept definitions were derived from it or last found to fit it, and the cursor's type
    // then (0 and nil: none): the same cursor, type and stamp again need no comparison.
    uint64_t FDefinitionsStamp = 0;
    const std::type_info* FDefinitionsType = nullptr;
    void NoteDefinitionsStamp(const TQVLCursor& Cursor) noexcept;
    // A query's default fields set aside by its close, in their order: an open whose kept
    // definitions fit takes them back instead of making them again. Still owned as components
    // of the dataset, no longer in its field list.
    std::vector<TField*> FKeptFields;
    std::vector<int32_t> FKeptFieldSizes; // the size of each one's definition
    // Record buffers of the dataset's last open, kept by its close for the next one (all of
    // FSpareBufferSize bytes, from the shared memory manager); FBufferSize is the size of the
    // buffers the current open made.
    static constexpr size_t MaxSpareBuffers = 4;
    std::vector<uint8_t*> FSpareBuffers;
    int32_t FSpareBufferSize = 0;
    int32_t FBufferSize = 0;
    void FreeSpareBuffers() noexcept;
    // Takes the kept fields back when they match the field definitions one for one.
    bool TakeBackKeptFields();
    void FreeKeptFields() noexcept;
    void FreeEditCopy() noexcept;
    // Whether a bookmark's row is there and passes the cursor's restrictions as it is stored
    // now; read into the spare buffer, the position and the rows shown left as they are.
    bool BookmarkVisible(const TBookmark& Bookmark);
    // A database component of this dataset's name that sits in the default session but names
    // this dataset's session joins that session, so the dataset finds it there.
    void MoveNamesakeToItsSession();
    // A query's database component whose database is no longer in the process-wide list: its
    // local engine session lets go of the database without disconnecting from it.
    void DetachEngineSessionOfGoneDatabase(TQVLDatabase& Database);
    // The database flag set: bit Flag.
    bool FlagSet(int32_t Flag) const noexcept { return (FDBFlags & (1u << Flag)) != 0; }
    // The calculated field's slot in Buffer, checked against the calculated area (60733).
    uint8_t* CalcSlot(const TField* Field, TRecordBuffer Buffer, int32_t Length) const;
    // The record id in a buffer's bookmark.
    TQVLRecordID BufferRecordID(const uint8_t* Buffer) const;
    void SetCursorToBookmark(const uint8_t* Bookmark);
    // FindRecord from a record its filters hide: the first visible one of those that follow
    // it (or precede it) in the unfiltered order.
    bool FindFromHiddenRecord(const TQVLRecordID& Start, bool GoForward);
    // Reads the whole BLOB of a field through a read stream into Value (NULL when empty).
    void ReadBlobValue(TQVLVariant& Value, TField* Field);
    // The engine type of each visible field, by field number - 1 (read per value).
    std::vector<TQVLAdvancedFieldType> FVisibleTypes;
    TQVLAdvancedFieldType VisibleType(int32_t No) const;
};

// The stream of a BLOB or memo field of a TQVLDataSet: reads and writes go to the cursor's
// stream of the field in the active record. Freeing it closes the field's engine stream; when
// it wrote, the field is marked modified and deFieldChange is sent.
//
// When the cursor releases the field's stream first (a post, a cancel or a close while this
// stream is still held), this stream is detached: the change is reported as on freeing, and
// later reads and writes raise 50464.
class TQVLBlobStream : public TQVLStream {
public:
    // 10106 writing on a read-only dataset; 11633 for a field of another dataset class.
    TQVLBlobStream(TBlobField* Field, TBlobStreamMode Mode);
    ~TQVLBlobStream() override;

    int64_t GetSize() override;
    void SetSize32(int32_t NewSize) override;
    void SetSize(int64_t NewSize) override;
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int32_t Seek32(int32_t Offset, uint16_t Origin) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void Truncate();
    bool Detached() const noexcept { return FBlobStream == nullptr; }

private:
    class TLink;
    friend class TLink;
    TQVLStream& Engine();
    // The engine released its stream: report the change, forget the stream.
    void EngineClosed() noexcept;
    void ReportChange() noexcept;

    TQVLStream* FBlobStream = nullptr; // the cursor's; not owned
    TLink* FLink = nullptr;            // owned by the cursor's stream once handed over
    TBlobField* FField = nullptr;
    TQVLDataSet* FDataSet = nullptr;
    bool FWideMemo = false;
    bool FModifiedSeen = false;
};

} // namespace qvl
