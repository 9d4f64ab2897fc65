// The bodies that follow the command header: for each request its request data and the data of
// its success reply, one writer and one reader per body, and the failure reply every request may
// get. The server session reads requests and writes replies; the client engine does the reverse.
//
// Every field names the native code a short or malformed read raises, and the same code when a
// write fails. Readers are checked: string lengths and counts are tested against the bytes left
// before anything is allocated (core/stream_helpers.h), definition lists use the storage core's
// bounded readers, and a flag reads any non-zero byte as True. Flags are written 0xFF / 0x00.
//
// The cursor and SQL bodies are not here.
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
