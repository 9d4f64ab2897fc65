// The command frame both ends exchange: a 2-byte header naming the request and the reply kind,
// then the request's body or the answer's data. The frame has no length and no checksum of its
// own: its length is the buffer's, as the transport delivers it whole.
#pragma once

#include <cstdint>

namespace qvl {

// What a command asks for (one byte on the wire). An answer repeats the request it answers.
enum TQVLCommunicationRequest : uint8_t {
    qvncqNULL = 0,
    qvncqConnectDatabase = 1,
    qvncqDisconnectDatabase = 2,
    qvncqIsDatabaseExists = 3,
    qvncqGetTablesList = 4,
    qvncqIsTableExists = 5,
    qvncqGetFormatVersion = 6,
    qvncqGetTotalPageCount = 7,
    qvncqGetFreePageCount = 8,
    qvncqIsDatabaseEncrypted = 9,
    qvncqIsDatabaseEncryptedByPassword = 10,
    qvncqIsCryptoParamsValid = 11,
    qvncqIsInTransaction = 12,
    qvncqStartTransaction = 13,
    qvncqCommit = 14,
    qvncqRollback = 15,
    qvncqCreateTable = 16,
    qvncqDeleteTable = 17,
    qvncqEmptyTable = 18,
    qvncqRenameTable = 19,
    qvncqRenameField = 20,
    qvncqOpenTable = 21,
    qvncqCloseTable = 22,
    qvncqAddIndex = 23,
    qvncqDeleteIndex = 24,
    qvncqDeleteAllIndexes = 25,
    qvncqGetRecordCount = 26,
    qvncqGetRecordBuffer = 27,
    qvncqSetRecNo = 28,
    qvncqGetRecNo = 29,
    qvncqInternalEdit = 30,
    qvncqInternalCancel = 31,
    qvncqInternalPost = 32,
    qvncqInternalDelete = 33,
    qvncqActivateFilters = 34,
    qvncqDeactivateFilters = 35,
    qvncqLocate = 36,
    qvncqFindKey = 37,
    qvncqResetRange = 38,
    qvncqApplyRange = 39,
    qvncqReadBLOBValue = 40,
    qvncqExecSQL = 41,
    qvncqSQLUnprepareParams = 42,
    qvncqIsRecordExists = 43,
    qvncqExportTableToSQL = 44,
    qvncqGetTablesInfo = 45,
    qvncqGetTableState = 46,
    qvncqGetTableStateCursor = 47,
    qvncqGetTableComment = 48,
    qvncqSetTableComment = 49,
    qvncqExportDatabaseToSQL = 50,
    qvncqCreateStoredFunction = 51,
    qvncqDropStoredFunction = 52,
    qvncqAlterStoredFunction = 53,
    qvncqAlterStoredFunctionRename = 54,
    qvncqFindStoredFunction = 55,
    qvncqGetStoredFunctions = 56,
    qvncqExportStoredFunctionsToSQL = 57,
    qvncqClearCache = 58,
    qvncqFlushFileBuffers = 59,
    qvncqLoadRecords = 60,
    qvncqSetCaseInsensitive = 61,
    qvncqCreateView = 62,
    qvncqDropView = 63,
};

// The kind of a command (one byte on the wire): qvncplNULL in every request.
enum TQVLCommunicationReply : uint8_t {
    qvncplNULL = 0,
    qvncplYes = 1,
    qvncplNo = 2,
    qvncplOperationSucceed = 3,
    qvncplOperationFailed = 4,
};

// The header of every command buffer: the request byte at offset 0, the reply byte at 1.
struct TQVLCommunicationCommandHeader {
    uint8_t Request = qvncqNULL;
    uint8_t Reply = qvncplNULL;
};

inline constexpr int32_t CommunicationCommandHeaderSize = 2;

} // namespace qvl
