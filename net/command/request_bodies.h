// The bodies that follow the command header: for each request its request data and the data of
// its success reply, one writer and one reader per body, and the failure reply every request may
// get. The server session reads requests and writes replies; the client engine does the reverse.
//
// Every field names the native code a short or malformed read raises, and the same code when a
// write fails. Readers are checked: string lengths and counts are tested against the bytes left
// before anything is allocated (core/stream_helpers.h), definition lists use the storage core's
// bounded readers, and a flag reads any non-zero byte as True. Flags are written 0xFF / 0x00.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "net/command/command_frame.h"
#include "platform/text.h"

namespace qvl {

class TQVLStream;
class TQVLFieldDefs;
class TQVLIndexDefs;
class TQVLIndexDef;
class TQVLConstraintDefs;
class TQVLWideStringList;
class TQVLSQLParams;

// ---- Failure reply (any request) ---------------------------------------------------------------
struct TQVLFailureReply {
    int32_t NativeError = 0;
    WideString Message;
};
void WriteFailureReply(TQVLStream& Stream, const TQVLFailureReply& Reply);
TQVLFailureReply ReadFailureReply(TQVLStream& Stream);

// ---- Connection and database requests ----------------------------------------------------------
struct TQVLConnectDatabaseRequest {
    AnsiString DatabaseName;
    int64_t MinCacheSize = 0;
    int64_t MaxCacheSize = 0;
    TQVLCryptoInfo CryptoParams;
    bool CaseInsensitive = false;
};
void WriteConnectDatabaseRequest(TQVLStream& Stream, const TQVLConnectDatabaseRequest& Request);
// Reads into Request field by field: the fields read before a failure keep their new values.
void ReadConnectDatabaseRequest(TQVLStream& Stream, TQVLConnectDatabaseRequest& Request);
struct TQVLConnectDatabaseReply {
    TQVLOptions Options{};
    bool Exclusive = false;
};
void WriteConnectDatabaseReply(TQVLStream& Stream, const TQVLConnectDatabaseReply& Reply);
TQVLConnectDatabaseReply ReadConnectDatabaseReply(TQVLStream& Stream);

// IsDatabaseExists and the two encryption questions: the database name (reply Yes / No).
void WriteDatabaseNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request,
                              const AnsiString& DatabaseName);
AnsiString ReadDatabaseNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request);

// IsCryptoParamsValid: the database name and the crypto parameters.
struct TQVLCryptoParamsValidRequest {
    AnsiString DatabaseName;
    TQVLCryptoInfo CryptoParams;
};
void WriteCryptoParamsValidRequest(TQVLStream& Stream,
                                   const TQVLCryptoParamsValidRequest& Request);
void ReadCryptoParamsValidRequest(TQVLStream& Stream, TQVLCryptoParamsValidRequest& Request);

// GetFormatVersion, GetTotalPageCount, GetFreePageCount: the replies.
void WriteFormatVersionReply(TQVLStream& Stream, double FormatVersion);
double ReadFormatVersionReply(TQVLStream& Stream);
void WriteTotalPageCountReply(TQVLStream& Stream, int32_t Count);
int32_t ReadTotalPageCountReply(TQVLStream& Stream);
void WriteFreePageCountReply(TQVLStream& Stream, int32_t Count);
int32_t ReadFreePageCountReply(TQVLStream& Stream);

// Commit: the FlushFileBuffers flag.
void WriteCommitRequest(TQVLStream& Stream, bool FlushFileBuffers);
bool ReadCommitRequest(TQVLStream& Stream);

// SetCaseInsensitive: the flag.
void WriteSetCaseInsensitiveRequest(TQVLStream& Stream, bool CaseInsensitive);
bool ReadSetCaseInsensitiveRequest(TQVLStream& Stream);

// ---- Table requests ------------------------------------------------------------------------------
// GetTablesList reply: the names.
void WriteTablesListReply(TQVLStream& Stream, const TQVLWideStringList& Names);
void ReadTablesListReply(TQVLStream& Stream, TQVLWideStringList& Names);

// The requests whose body is one table name: IsTableExists, EmptyTable, DeleteAllIndexes,
// GetTableState, GetTableComment.
void WriteTableNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request,
                           const WideString& TableName);
WideString ReadTableNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request);

// CreateTable: the name and the three definition lists (read into the caller's lists).
void WriteCreateTableRequest(TQVLStream& Stream, const WideString& TableName,
                             const TQVLFieldDefs& FieldDefs, const TQVLIndexDefs& IndexDefs,
                             const TQVLConstraintDefs& ConstraintDefs);
WideString ReadCreateTableRequest(TQVLStream& Stream, TQVLFieldDefs& FieldDefs,
                                  TQVLIndexDefs& IndexDefs, TQVLConstraintDefs& ConstraintDefs);

struct TQVLDeleteTableRequest {
    WideString TableName;
    bool Cascade = false;
};
void WriteDeleteTableRequest(TQVLStream& Stream, const TQVLDeleteTableRequest& Request);
TQVLDeleteTableRequest ReadDeleteTableRequest(TQVLStream& Stream);

// RenameTable, DeleteIndex, SetTableComment, AlterStoredFunction, AlterStoredFunctionRename:
// two wide strings.
struct TQVLNamePairRequest {
    WideString First;
    WideString Second;
};
void WriteNamePairRequest(TQVLStream& Stream, TQVLCommunicationRequest Request,
                          const TQVLNamePairRequest& Body);
TQVLNamePairRequest ReadNamePairRequest(TQVLStream& Stream, TQVLCommunicationRequest Request);

struct TQVLRenameFieldRequest {
    WideString TableName;
    WideString FieldName;
    WideString NewFieldName;
};
void WriteRenameFieldRequest(TQVLStream& Stream, const TQVLRenameFieldRequest& Request);
TQVLRenameFieldRequest ReadRenameFieldRequest(TQVLStream& Stream);

// AddIndex: the table name and one index definition (read into the caller's).
void WriteAddIndexRequest(TQVLStream& Stream, const WideString& TableName,
                          const TQVLIndexDef& IndexDef);
WideString ReadAddIndexRequest(TQVLStream& Stream, TQVLIndexDef& IndexDef);

// GetTablesInfo.
void WriteTablesInfoRequest(TQVLStream& Stream, bool SortByTableName);
bool ReadTablesInfoRequest(TQVLStream& Stream);
void WriteTablesInfoReply(TQVLStream& Stream, const TQVLTableInfoArray& Info);
TQVLTableInfoArray ReadTablesInfoReply(TQVLStream& Stream);

// GetTableState reply: the 16-byte state.
void WriteTableStateReply(TQVLStream& Stream, const TQVLTableState& State);
TQVLTableState ReadTableStateReply(TQVLStream& Stream);

// GetTableComment reply.
void WriteTableCommentReply(TQVLStream& Stream, const WideString& Comment);
WideString ReadTableCommentReply(TQVLStream& Stream);

// ExportDatabaseToSQL: ten flags in their order; the reply is the script.
struct TQVLExportDatabaseRequest {
    bool ExportStructure = true;
    bool AddDropTableCommand = false;
    bool ExportIndexes = true;
    bool AddDropIndexCommand = false;
    bool ExportData = true;
    bool ExportBLOBFields = true;
    bool UseBracketsForNames = true;
    bool ExportForeignKeys = true;
    bool ExportStoredFunctions = true;
    bool ExportViews = true;
};
void WriteExportDatabaseRequest(TQVLStream& Stream, const TQVLExportDatabaseRequest& Request);
TQVLExportDatabaseRequest ReadExportDatabaseRequest(TQVLStream& Stream);

// ---- Stored functions ----------------------------------------------------------------------------
// One wide string: CreateStoredFunction (the script), DropStoredFunction and
// FindStoredFunction (the name), ExportStoredFunctionsToSQL (ignored text).
void WriteTextRequest(TQVLStream& Stream, TQVLCommunicationRequest Request,
                      const WideString& Text);
WideString ReadTextRequest(TQVLStream& Stream, TQVLCommunicationRequest Request);

// One wide string reply: ExportDatabaseToSQL, FindStoredFunction, ExportStoredFunctionsToSQL.
void WriteTextReply(TQVLStream& Stream, TQVLCommunicationRequest Request,
                    const WideString& Text);
WideString ReadTextReply(TQVLStream& Stream, TQVLCommunicationRequest Request);

struct TQVLGetStoredFunctionsRequest {
    bool WithSQLScripts = false;
    bool SortNamesByAlphabet = false;
};
void WriteGetStoredFunctionsRequest(TQVLStream& Stream,
                                    const TQVLGetStoredFunctionsRequest& Request);
TQVLGetStoredFunctionsRequest ReadGetStoredFunctionsRequest(TQVLStream& Stream);
// The names, then the scripts when Scripts is given (WithSQLScripts).
void WriteStoredFunctionsReply(TQVLStream& Stream, const TQVLWideStringList& Names,
                               const TQVLWideStringList* Scripts);
void ReadStoredFunctionsReply(TQVLStream& Stream, TQVLWideStringList& Names,
                              TQVLWideStringList* Scripts);

// ---- Views (sent by the client engine; the server answers them as not supported) -----------------
struct TQVLCreateViewRequest {
    WideString ViewName;
    WideString SelectStatement;
    bool HasColumns = false;
    std::vector<WideString> Columns;
    bool WithCheckOption = false;
    WideString Comment;
};
void WriteCreateViewRequest(TQVLStream& Stream, const TQVLCreateViewRequest& Request);
TQVLCreateViewRequest ReadCreateViewRequest(TQVLStream& Stream);
struct TQVLDropViewRequest {
    WideString ViewName;
    bool Cascade = false;
};
void WriteDropViewRequest(TQVLStream& Stream, const TQVLDropViewRequest& Request);
TQVLDropViewRequest ReadDropViewRequest(TQVLStream& Stream);

} // namespace qvl

namespace qvl {

class TQVLCursor;
class TQVLVariant;

// ---- Server cursors ------------------------------------------------------------------------------
// Every cursor request begins with the CursorID (its read code is the request's own; 10969 for
// CloseTable and so on). Record buffers travel as exactly the cursor's record size in bytes; key
// buffers (FindKey, ApplyRange) as the cursor's key buffer size.

void WriteCursorID(TQVLStream& Stream, TQVLCommunicationRequest Request, int32_t CursorID);
int32_t ReadCursorID(TQVLStream& Stream, TQVLCommunicationRequest Request);

// A record id: 6 bytes (Int32 page number, 16-bit item number).
void WriteRecordID(TQVLStream& Stream, const TQVLRecordID& ID, int32_t Code);
TQVLRecordID ReadRecordID(TQVLStream& Stream, int32_t Code);
// Exactly Size bytes of Buffer.
void WriteRecordBuffer(TQVLStream& Stream, const uint8_t* Buffer, int32_t Size, int32_t Code);
void ReadRecordBuffer(TQVLStream& Stream, uint8_t* Buffer, int32_t Size, int32_t Code);

struct TQVLOpenTableRequest {
    WideString TableName;
    bool Exclusive = false;
};
void WriteOpenTableRequest(TQVLStream& Stream, const TQVLOpenTableRequest& Request);
TQVLOpenTableRequest ReadOpenTableRequest(TQVLStream& Stream);

// The cursor description: CursorID, comment, field, visible-field, index and constraint
// definitions, IsQuery (1/0) and, for a query, the cursor's IndexID and one field-number
// reference per visible field.
void WriteCursorDescription(TQVLStream& Stream, int32_t CursorID, TQVLCursor& Cursor,
                            bool IsQuery);
struct TQVLCursorDescription {
    int32_t CursorID = 0;
    WideString Comment;
    bool IsQuery = false;
    int32_t IndexID = -1;
    std::vector<int32_t> FieldNoReferences;
};
// The definition lists are read into the caller's.
TQVLCursorDescription ReadCursorDescription(TQVLStream& Stream, TQVLFieldDefs& FieldDefs,
                                            TQVLFieldDefs& VisibleFieldDefs,
                                            TQVLIndexDefs& IndexDefs,
                                            TQVLConstraintDefs& ConstraintDefs);

// The client's position: GetRecordBuffer and LoadRecords.
struct TQVLCursorPosition {
    TQVLGetRecordMode GetRecordMode = grmCurrent;
    bool FirstPosition = false;
    bool LastPosition = false;
    TQVLRecordID RecordID{-1, 0};
    int32_t IndexID = -1;
};
// A mode byte outside the three modes is refused with the field's code.
void WriteGetRecordBufferRequest(TQVLStream& Stream, const TQVLCursorPosition& Position);
TQVLCursorPosition ReadGetRecordBufferRequest(TQVLStream& Stream);
struct TQVLLoadRecordsRequest {
    TQVLCursorPosition Position;
    int32_t NumRecords = 0;
    bool DisableRecordBitmap = false;
};
void WriteLoadRecordsRequest(TQVLStream& Stream, const TQVLLoadRecordsRequest& Request);
TQVLLoadRecordsRequest ReadLoadRecordsRequest(TQVLStream& Stream);

// The position part of the GetRecordBuffer and LoadRecords replies (the record buffer or the
// record block follows).
struct TQVLPositionReply {
    TQVLGetRecordResult Result = grrError;
    bool FirstPosition = false;
    bool LastPosition = false;
    TQVLRecordID RecordID{-1, 0};
};
void WritePositionReply(TQVLStream& Stream, TQVLCommunicationRequest Request,
                        const TQVLPositionReply& Reply);
TQVLPositionReply ReadPositionReply(TQVLStream& Stream, TQVLCommunicationRequest Request);

void WriteRecordCountReply(TQVLStream& Stream, int64_t Count);
int64_t ReadRecordCountReply(TQVLStream& Stream);

struct TQVLSetRecNoRequest {
    int64_t RecNo = 0;
    int32_t IndexID = -1;
};
void WriteSetRecNoRequest(TQVLStream& Stream, const TQVLSetRecNoRequest& Request);
TQVLSetRecNoRequest ReadSetRecNoRequest(TQVLStream& Stream);

// InternalEdit: the RecordID. InternalCancel: ToInsert, the RecordID.
void WriteEditRequest(TQVLStream& Stream, const TQVLRecordID& RecordID);
TQVLRecordID ReadEditRequest(TQVLStream& Stream);
struct TQVLCancelRequest {
    bool ToInsert = false;
    TQVLRecordID RecordID{-1, 0};
};
void WriteCancelRequest(TQVLStream& Stream, const TQVLCancelRequest& Request);
TQVLCancelRequest ReadCancelRequest(TQVLStream& Stream);

// InternalPost. The reader stops after the old record: the BLOB values follow and are read one
// by one (ReadPostedBLOBCount, ReadPostedBLOBHeader, then Size bytes).
struct TQVLPostedBLOB {
    int32_t FieldNo = 0;
    std::vector<uint8_t> Data;
};
struct TQVLPostRequest {
    bool ToInsert = false;
    TQVLRecordID RecordID{-1, 0};
    int32_t IndexID = -1;
    const uint8_t* NewRecord = nullptr; // RecordSize bytes
    const uint8_t* OldRecord = nullptr; // nil: NoOldRecord
    int32_t RecordSize = 0;
    std::vector<TQVLPostedBLOB> BLOBs;
};
void WritePostRequest(TQVLStream& Stream, const TQVLPostRequest& Request);
struct TQVLPostRequestHead {
    bool ToInsert = false;
    TQVLRecordID RecordID{-1, 0};
    int32_t IndexID = -1;
    bool NoOldRecord = true;
};
// Reads up to the old record: NewRecord and OldRecord (when not NoOldRecord) receive RecordSize
// bytes each.
TQVLPostRequestHead ReadPostRequestHead(TQVLStream& Stream, uint8_t* NewRecord,
                                        uint8_t* OldRecord, int32_t RecordSize);
// The number of BLOB values: 0 or more, each at least 12 bytes of what is left (11228).
int32_t ReadPostedBLOBCount(TQVLStream& Stream);
// One value's FieldNo and Size; a negative Size or one past the bytes left is refused (11230)
// before anything is read.
struct TQVLPostedBLOBHeader {
    int32_t FieldNo = 0;
    int64_t Size = 0;
};
TQVLPostedBLOBHeader ReadPostedBLOBHeader(TQVLStream& Stream);

struct TQVLDeleteRequest {
    TQVLRecordID RecordID{-1, 0};
    int32_t IndexID = -1;
};
void WriteDeleteRequest(TQVLStream& Stream, const TQVLDeleteRequest& Request);
TQVLDeleteRequest ReadDeleteRequest(TQVLStream& Stream);

// The reply of a post or a delete before its record buffer.
struct TQVLChangeReply {
    bool FirstPosition = false;
    bool LastPosition = false;
    TQVLRecordID RecordID{-1, 0};
    bool Reload = false;
    TQVLTableState State{};
    int64_t RecNo = -1;
    int64_t RecordCount = 0;
};
void WriteChangeReply(TQVLStream& Stream, TQVLCommunicationRequest Request,
                      const TQVLChangeReply& Reply);
TQVLChangeReply ReadChangeReply(TQVLStream& Stream, TQVLCommunicationRequest Request);

struct TQVLActivateFiltersRequest {
    WideString FilterText;
    bool CaseInsensitive = false;
    bool PartialKey = false;
};
void WriteActivateFiltersRequest(TQVLStream& Stream, const TQVLActivateFiltersRequest& Request);
TQVLActivateFiltersRequest ReadActivateFiltersRequest(TQVLStream& Stream);

// Locate: the values are read into Values (owned by the caller); Count is checked against the
// bytes left (at least 5 per value) before anything is made.
struct TQVLLocateRequest {
    int32_t IndexID = -1;
    WideString KeyFields;
    bool CaseInsensitive = false;
    bool PartialKey = false;
};
void WriteLocateRequest(TQVLStream& Stream, const TQVLLocateRequest& Request,
                        const std::vector<TQVLVariant*>& Values);
TQVLLocateRequest ReadLocateRequest(TQVLStream& Stream,
                                    std::vector<std::unique_ptr<TQVLVariant>>& Values);

struct TQVLFindKeyRequest {
    int32_t IndexID = -1;
    TQVLSearchCondition SearchCondition = scEqual;
    int32_t KeyFieldCount = 0;
};
// The key buffer is KeySize bytes.
void WriteFindKeyRequest(TQVLStream& Stream, const TQVLFindKeyRequest& Request,
                         const uint8_t* Key, int32_t KeySize);
TQVLFindKeyRequest ReadFindKeyRequest(TQVLStream& Stream, uint8_t* Key, int32_t KeySize);

struct TQVLApplyRangeRequest {
    int32_t IndexID = -1;
    bool StartExclusive = false;
    bool EndExclusive = false;
    int32_t StartKeyFieldCount = 0;
    int32_t EndKeyFieldCount = 0;
};
// A nil key is sent as its No...Key flag.
void WriteApplyRangeRequest(TQVLStream& Stream, const TQVLApplyRangeRequest& Request,
                            const uint8_t* StartKey, const uint8_t* EndKey, int32_t KeySize);
// Reads the head (IndexID to EndKeyFieldCount); then ReadRangeKey twice (start, end).
TQVLApplyRangeRequest ReadApplyRangeHead(TQVLStream& Stream);
// The No...Key flag and, when it is False, the key into Key (KeySize bytes): True when a key
// was read.
bool ReadRangeKey(TQVLStream& Stream, bool Start, uint8_t* Key, int32_t KeySize);

struct TQVLReadBLOBRequest {
    int32_t FieldNo = 0;
    TQVLRecordID RecordID{-1, 0};
};
void WriteReadBLOBRequest(TQVLStream& Stream, const TQVLReadBLOBRequest& Request);
TQVLReadBLOBRequest ReadReadBLOBRequest(TQVLStream& Stream);
// The reply's size (11219, or 11632 when the record could not be read); the bytes follow.
void WriteBLOBSize(TQVLStream& Stream, int64_t Size, int32_t Code);
// A negative size or one past the bytes left is refused (11219).
int64_t ReadBLOBSize(TQVLStream& Stream);

void WriteIsRecordExistsRequest(TQVLStream& Stream, const TQVLRecordID& RecordID);
TQVLRecordID ReadIsRecordExistsRequest(TQVLStream& Stream);

struct TQVLExportTableRequest {
    bool ExportStructure = true;
    bool AddDropTableCommand = false;
    bool ExportIndexes = true;
    bool AddDropIndexCommand = false;
    bool ExportData = true;
    bool ExportBLOBFields = true;
    bool UseBracketsForNames = true;
    bool ExportForeignKeys = true;
};
void WriteExportTableRequest(TQVLStream& Stream, const TQVLExportTableRequest& Request);
TQVLExportTableRequest ReadExportTableRequest(TQVLStream& Stream);
void WriteExportTableReply(TQVLStream& Stream, const WideString& Script);
WideString ReadExportTableReply(TQVLStream& Stream);

// ---- SQL requests ----------------------------------------------------------------------------------
// ExecSQL: the Handle of a kept query (0 for a new statement); only with Handle 0 the SQL text;
// then, for every request, the RequestLive, ReadOnly and CaseInsensitive flags and the
// parameters (a flag, then the parameter block when it is True).
struct TQVLExecSQLRequest {
    int32_t Handle = 0;
    WideString SQL;
    bool RequestLive = false;
    bool ReadOnly = false;
    bool CaseInsensitive = false;
};
// Params nil or empty sends the parameters flag False.
void WriteExecSQLRequest(TQVLStream& Stream, const TQVLExecSQLRequest& Request,
                         TQVLSQLParams* Params);
int32_t ReadExecSQLHandle(TQVLStream& Stream);
// What follows the Handle (Request.Handle says whether the text comes); the parameter block,
// when sent, is read into Params (its count checked against the bytes left before anything is
// made). True when parameters were sent.
bool ReadExecSQLRequestRest(TQVLStream& Stream, TQVLExecSQLRequest& Request,
                            TQVLSQLParams& Params);

// The head of the ExecSQL reply. WithHandle: the request's Handle was 0, so the reply names the
// Handle the server keeps the statement under (0 for none). Live is sent only with HasCursor.
// After it: a static result (the temporary table stream, then the projection below) or, for a
// live result of a new statement, the cursor description.
struct TQVLExecSQLReply {
    int32_t Handle = 0;
    int64_t RowsAffected = 0;
    bool HasCursor = false;
    bool Live = false;
};
void WriteExecSQLReplyHead(TQVLStream& Stream, const TQVLExecSQLReply& Reply, bool WithHandle);
TQVLExecSQLReply ReadExecSQLReplyHead(TQVLStream& Stream, bool WithHandle);

// The tail of a static result after its table stream: the projection flag (1/0) and, with a
// projection, the cursor's visible field definitions and one field-number reference per visible
// field.
void WriteStaticResultProjection(TQVLStream& Stream, TQVLCursor& Cursor);
// True with a projection; its definitions go into VisibleFieldDefs and its references into
// References (their count checked against the bytes left first).
bool ReadStaticResultProjection(TQVLStream& Stream, TQVLFieldDefs& VisibleFieldDefs,
                                std::vector<int32_t>& References);

// SQLUnprepareParams: the Handle.
void WriteSQLUnprepareRequest(TQVLStream& Stream, int32_t Handle);
int32_t ReadSQLUnprepareRequest(TQVLStream& Stream);

} // namespace qvl
