// The remote cursor: the engine cursor interface over a server cursor. The table and query
// components drive it as they drive a local cursor; each table and record operation becomes one
// request on the cursor's client session against the server cursor the server keeps under
// CursorID, and navigation is served from the cursor's record cache (a block of records around
// the current one) until it runs off the block.
//
// BLOB values travel separately: opening a BLOB for reading (or read-write) fetches the value of
// the current record into a local temporary stream; a value written and closed waits in the
// cursor's BLOB cache and travels with the next post of the record.
//
// Every answer is read through the request body readers, so a forged server gets a clean
// EQVLException. A request that got no answer after the session's last attempt raises the
// session's lost-connection error: the outcome of the request is unknown.
//
// Every exchange holds the session's exchange lock from its body to the end of its answer.
// Used by one thread at a time, like its session.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/command/command_frame.h"
#include "net/command/request_bodies.h"
#include "net/record_cache/record_caches.h"
#include "storage/session/cursor.h"

namespace qvl {

class TQVLClientBLOBTransfer;
class TQVLClientSession;

class TQVLClientCursor : public TQVLCursor {
public:
    TQVLClientCursor();
    // Closes the cursor (the server cursor too), swallowing any failure.
    ~TQVLClientCursor() override;

    // ---- Tables -------------------------------------------------------------------------------
    void CreateTable(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                     TQVLConstraintDefs* ConstraintDefs) override;
    void DeleteTable(bool Cascade) override;
    void EmptyTable() override;
    // TableName changes only after the server confirmed.
    void RenameTable(const WideString& NewTableName) override;
    void RenameField(const WideString& FieldName, const WideString& NewFieldName) override;
    void OpenTableByFieldDefs(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                              TQVLConstraintDefs* ConstraintDefs) override;
    // Closes locally first; then tells the server. A lost connection closes silently; a failure
    // answer raises after the cursor is closed.
    void CloseTable() override;
    void InternalInitFieldDefs() override;
    void AddIndex(TQVLIndexDef* IndexDef) override;
    void DeleteIndex(const WideString& Name) override;
    void DeleteAllIndexes() override;
    WideString ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
                                bool ExportIndexes, bool AddDropIndexCommand, bool ExportData,
                                bool ExportBLOBFields, bool UseBracketsForNames,
                                bool ExportForeignKeys) override;
    TQVLTableState GetTableState() override;

    // ---- Records ------------------------------------------------------------------------------
    bool IsTemporaryTable() override { return false; }
    bool IsMemoryTable() override { return false; }
    bool IsRecordExists() override;
    int64_t GetRecordCount() override;
    TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode GetRecordMode) override;
    void SetRecNo(int64_t Value) override;
    int64_t GetRecNo() override;
    void InternalRefresh() override;
    void InternalEdit() override;
    void InternalCancel(bool ToInsert) override;
    void InternalPost(bool ToInsert) override;
    void InternalDelete() override;
    void DisableRecordBitmap() override {}
    void ActivateFilters(const WideString& FilterText, bool CaseInsensitive,
                         bool PartialKey) override;
    void DeactivateFilters() override;
    bool Locate(const WideString& KeyFields, const std::vector<TQVLVariant*>& KeyValues,
                bool CaseInsensitive, bool PartialKey) override;
    bool FindKey(TQVLSearchCondition SearchCondition) override;
    void ResetRange() override;
    void ApplyRange(uint8_t* StartBuffer, uint8_t* EndBuffer, int32_t StartKeyFieldCount,
                    int32_t EndKeyFieldCount, bool StartExclusive, bool EndExclusive) override;

    // ---- BLOBs --------------------------------------------------------------------------------
    TQVLStream* InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                         TQVLBLOBOpenMode OpenMode) override;
    void InternalCloseBLOB(int32_t FieldNo) override;
    void ClearBLOBStreams(bool WriteOnly) override;

    // ---- Refused ------------------------------------------------------------------------------
    bool RepairTable(AnsiString& Log, TQVLBaseSession* NewSession,
                     TQVLConstraintDefs* ConstraintDefs) override;
    void AddForeignKey(TQVLConstraintDefForeignKey* ConstraintDef) override;
    void DeleteConstraint(const WideString& Name, bool Cascade, bool FKPartialDelete) override;
    void LoadTableFromStream(TQVLStream& Stream) override;
    void SaveTableToStream(TQVLStream& Stream, TQVLCompressionAlgorithm CompressionAlgorithm,
                           uint8_t CompressionMode, int32_t BlockSize,
                           bool SkipCheckIsTableOpened, bool DoNotCloseTable) override;
    WideString FindIndex(const TQVLWideStringList* FieldNamesList,
                         const TQVLWideStringList* AscDescList,
                         const TQVLWideStringList* CaseSensitivityList) override;
    void DeleteVisibleRecords() override;
    void UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                              const std::vector<TQVLVariant*>& Values,
                              bool SkipFKCheck) override;
    void ApplyProjection(const TQVLWideStringList* FieldNamesList,
                         const TQVLWideStringList* AliasList) override;
    void SetSQLFilter(TQVLSearchExpression* FilterExpr) override;
    int64_t LastAutoincValue(int32_t FieldNo) override;
    void SetLastAutoincValue(int64_t Value, int32_t FieldNo) override;
    void LockTable(bool bWriteMode) override;
    void UnlockTable(bool bWriteMode) override;

    // ---- Remote ---------------------------------------------------------------------------------
    // Reads a server cursor description at the position of the session's received data and opens
    // the cursor on it (the open-table answer, or a live query result).
    void ReceiveServerCursor();
    // LoadRecords: one block around the position, into the cache.
    TQVLGetRecordResult LoadRecords(TQVLGetRecordMode Mode, bool Refresh);

    int32_t GetCursorID() const noexcept { return FCursorID; }
    TQVLClientRecordCache* Cache() const noexcept { return FCache.get(); }
    // The BLOB values of the open cursor (nil while closed).
    TQVLClientBLOBTransfer* BLOBs() const noexcept { return FBLOBCache.get(); }

private:
    TQVLClientSession& Session() const;
    // Header (Request, NULL) and an empty sent data stream.
    TQVLStream& Begin(TQVLCommunicationRequest Request);
    TQVLStream& Answer() const;
    // The retry pattern: raises the lost-connection error when no answer came.
    void Exchange();
    // The answer is a success (else the server's failure is raised).
    void Check();
    bool AnswerIsYes() const;
    // The direct pattern, checked: SendCode / ReceiveCode when the command cannot be sent or
    // answered.
    void Direct(int32_t SendCode, int32_t ReceiveCode);
    void LoadBlockIntoCache();
    // After Locate or FindKey found a record on the server.
    void FoundOnServer();
    void EndAnswer();
    TQVLRecordID BookmarkRecordID() const;

    int32_t FCursorID = -1;
    std::unique_ptr<TQVLClientBLOBTransfer> FBLOBCache;
    std::unique_ptr<TQVLClientRecordCache> FCache;
};

} // namespace qvl

namespace qvl {

// Installs the factory through which client sessions make their cursors (CreateCursor): a new
// closed TQVLClientCursor of the table on the session. Safe to call more than once.
void InstallClientCursorFactory();

} // namespace qvl
