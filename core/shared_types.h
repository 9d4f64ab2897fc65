// Records and enumerations shared across the whole system: record ids, table states, lock and
// navigation records, crypto parameters, field types, lock modes, compare results.
//
// Enumerations are stored as one byte; their ordinals are the stored values, so the order of the
// enumerators must never change. Records marked "stored as is" are copied byte for byte into
// pages, files and packets: they are packed and little-endian, and their sizes are checked here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl {

// A Boolean kept in one byte of a stored record: 0 is False, any other value is True; True is
// written as 0xFF. Any byte read from a file is a valid value.
struct TByteBool {
    uint8_t Value = 0;

    TByteBool() = default;
    constexpr TByteBool(bool b) noexcept : Value(b ? 0xFF : 0x00) {}
    constexpr operator bool() const noexcept { return Value != 0; }
    TByteBool& operator=(bool b) noexcept {
        Value = b ? 0xFF : 0x00;
        return *this;
    }
};
static_assert(sizeof(TByteBool) == 1);

// ---------------------------------------------------------------------------------------------
// Enumerations (stored as one byte, first value 0)

enum TQVLGetRecordMode : uint8_t { grmCurrent, grmNext, grmPrior };

enum TQVLGetRecordResult : uint8_t { grrOK, grrBOF, grrEOF, grrError, grrReloadCache };

enum TQVLBLOBOpenMode : uint8_t { bomWrite, bomRead, bomReadWrite };

enum TQVLDBFileType : uint8_t {
    dbftUnknown,
    dbftTablesList,
    dbftActiveSessionsList,
    dbftStoredFunctionManager
};

enum TQVLLockType : uint8_t { ltIS, ltS, ltIRW, ltRW, ltU, ltX };

enum TQVLTablePageType : uint8_t { tptRowStart, tptRowContinue, tptVarchar, tptBLOB };

enum TQVLDBStateType : uint8_t {
    dbstNone,
    dbstAll,
    dbstFreeSpaceManager,
    dbstData,
    dbstTableMetaData,
    dbstTableMostUpdatedData,
    dbstTableLockFile,
    dbstRow,
    dbstIndex,
    dbstTablePFS,
    dbstVarchar,
    dbstBLOB
};

enum TQVLShareMode : uint8_t { smExclusive, smShared };

enum TQVLAccessMode : uint8_t { amReadOnly, amReadWrite };

enum TQVLLastTableOperation : uint8_t {
    ltoCreateTable,
    ltoInsert,
    ltoUpdate,
    ltoDelete,
    ltoCommit,
    ltoEmpty,
    ltoAddIndex,
    ltoDeleteIndex,
    ltoEmptyIndex,
    ltoAddForeignKey,
    ltoDeleteConstraint,
    ltoRenameReferencedTableName,
    ltoRename,
    ltoRenameField,
    ltoSetAutoInc,
    ltoCreateView
};

enum TQVLJoinType : uint8_t { ajtCross, ajtInner, ajtLeftOuter, ajtRightOuter, ajtFullOuter };

enum TQVLUnionType : uint8_t { autUnion, autIntersect, autExcept };

enum TQVLTableType : uint8_t { attTable, attJoinedTable, attSubQuery };

enum TQVLQueryExprType : uint8_t { qetSelect, qetUnion, qetExcept, qetIntersect };

enum TQVLDistinctAlgorithm : uint8_t { adaNone, adaBySourceIndex, adaByDestIndex, adaByRecordHash };

enum TAlterType : uint8_t {
    atAdd,
    atDrop,
    atModify,
    atRenameColumn,
    atRenameTable,
    atDropConstraint,
    atAddConstraintPrimaryKey,
    atAddConstraintForeignKey,
    atModifyFunction,
    atRenameFunction
};

enum TQVLCompareResult : uint8_t {
    cmprEqual,
    cmprLower,
    cmprGreater,
    cmprLeftNull,
    cmprRightNull,
    cmprBothNull
};

enum TQVLHexStringFormat : uint8_t { ahexfDefault, ahexfDollar, ahexfZeroX };

enum TQVLSearchCondition : uint8_t {
    scNone,
    scEqual,
    scLower,
    scGreater,
    scLowerEqual,
    scGreaterEqual
};

enum TQVLDatePart : uint8_t {
    dpYEAR,
    dpQUARTER,
    dpMONTH,
    dpDAY,
    dpWEEK,
    dpHOUR,
    dpMINUTE,
    dpSECOND,
    dpMILLISECOND,
    dpUNDEFINED
};

enum TQVLBaseFieldType : uint8_t {
    bftUnknown,
    bftChar,
    bftWideChar,
    bftVarchar,
    bftWideVarchar,
    bftSignedInt8,
    bftSignedInt16,
    bftSignedInt32,
    bftSignedInt64,
    bftUnsignedInt8,
    bftUnsignedInt16,
    bftUnsignedInt32,
    bftSingle,
    bftDouble,
    bftExtended,
    bftDate,
    bftTime,
    bftDateTime,
    bftBlob,
    bftClob,
    bftWideClob,
    bftLogical,
    bftCurrency,
    bftBytes,
    bftVarBytes,
    bftBFile
};
inline constexpr int BaseFieldTypeCount = 26;
static_assert(bftBFile + 1 == BaseFieldTypeCount);

enum TQVLAdvancedFieldType : uint8_t {
    aftUnknown,
    aftChar,
    aftString,
    aftWideChar,
    aftWideString,
    aftShortint,
    aftSmallint,
    aftInteger,
    aftLargeint,
    aftByte,
    aftWord,
    aftCardinal,
    aftAutoInc,
    aftAutoIncShortint,
    aftAutoIncSmallint,
    aftAutoIncInteger,
    aftAutoIncLargeint,
    aftAutoIncByte,
    aftAutoIncWord,
    aftAutoIncCardinal,
    aftSingle,
    aftDouble,
    aftExtended,
    aftBoolean,
    aftCurrency,
    aftDate,
    aftTime,
    aftDateTime,
    aftTimeStamp,
    aftBytes,
    aftVarBytes,
    aftBlob,
    aftGraphic,
    aftMemo,
    aftFormattedMemo,
    aftWideMemo
};
inline constexpr int AdvancedFieldTypeCount = 36;
static_assert(aftWideMemo + 1 == AdvancedFieldTypeCount);

// ---------------------------------------------------------------------------------------------
// Records

// Unsigned 32-bit hash of a record or a value.
using TQVLRecordHashValue = uint32_t;

#pragma pack(push, 1)

// Address of a record: page number and item within the page. Stored as is (6 bytes).
struct TQVLRecordID {
    int32_t PageNo;
    uint16_t PageItemNo;
};
static_assert(sizeof(TQVLRecordID) == 6);
using PQVLRecordID = TQVLRecordID*;

// How long a lock request keeps retrying.
struct TQVLLockParams {
    int32_t RetryCount;
    int32_t Delay; // milliseconds between retries
};
static_assert(sizeof(TQVLLockParams) == 8);

// Database options. Stored as is (14 bytes).
struct TQVLOptions {
    uint32_t MaxSessionCount;
    uint32_t PageSize;
    uint16_t ExtentPageCount;
    uint32_t RandomSearchRetryCount;
};
static_assert(sizeof(TQVLOptions) == 14);

// Change counters and last operation of a table. Stored as is (16 bytes).
struct TQVLTableState {
    uint32_t TableState;        // wraps to 0 after MaxTableState
    uint8_t TableMetaDataState; // wraps to 0 after 255
    uint16_t TableFailureFlags; // bit 0: changes being applied to the shared pages
    TQVLLastTableOperation LastTableOperation;
    double LastModificationDate; // days since 1899-12-30
};
static_assert(sizeof(TQVLTableState) == 16);

// Largest raw key and init vector of the crypto parameters, in bytes.
inline constexpr uint16_t MaxCryptoKeySize = 56;
inline constexpr int32_t MaxCryptoInitVectorSize = 32;

// A cipher key and the number of its bytes in use (58 bytes).
struct TQVLCryptoKey {
    uint8_t Key[MaxCryptoKeySize];
    uint16_t KeySize;
};
static_assert(sizeof(TQVLCryptoKey) == 58);

// Lock counters and wait state of one session on one table. Stored as is (31 bytes).
struct TQVLSessionLockInfo {
    int32_t SessionID;
    uint32_t NumLocksIS;
    uint32_t NumLocksS;
    uint32_t NumLocksIRW;
    TQVLRecordID LockedRecordID;
    uint32_t WaitTime;
    TQVLLockType WaitLockType;
    TByteBool IsWaiting;
    TByteBool LockX;
    TByteBool LockRW;
    TByteBool LockU;
};
static_assert(sizeof(TQVLSessionLockInfo) == 31);
using PQVLSessionLockInfo = TQVLSessionLockInfo*;

// Lock holders and counters of one table. Stored as is (24 bytes).
struct TQVLTableLockInfo {
    int32_t LockXSessionID;
    int32_t LockIRWSessionID;
    int32_t LockRWSessionID;
    uint32_t NumLockIS;
    uint32_t NumLockS;
    uint32_t NumLockU;
};
static_assert(sizeof(TQVLTableLockInfo) == 24);

// Engine date and time. Stored as is (8 bytes).
struct TQVLDateTime {
    int32_t Date; // engine day number, NullDate for none
    int32_t Time; // milliseconds since midnight, -1 for a date without time
};
static_assert(sizeof(TQVLDateTime) == 8);

#pragma pack(pop)

// Name, comment and state of a table.
struct TQVLTableInfo {
    std::u16string TableName;
    std::u16string Comment;
    TQVLTableState TableState{};
    double CreationDate = 0;
};
using TQVLTableInfoArray = std::vector<TQVLTableInfo>;

// Crypto parameters. A new record is all zero; the init vector takes part in encryption only
// when InitVectorSize is above 0.
struct TQVLCryptoInfo {
    TQVLCryptoKey KeyInfo{};
    uint8_t InitVector[MaxCryptoInitVectorSize]{};
    uint16_t InitVectorSize = 0;
    std::string Password;
    uint8_t CryptoAlgorithm = 0;
    uint8_t CryptoMode = 0;
    bool UseInitVector = false;
};

// The fields of a table that a read must fill: what a search reads while it tests its
// conditions. Every field's NULL flag is filled; of the field bytes only those of FieldNos (and,
// in engines that copy record images, the bytes from SpanStart to SpanEnd, which hold them). The
// other fields' bytes keep whatever the buffer held. An engine may always fill the whole record.
struct TQVLFieldSelection {
    std::vector<int32_t> FieldNos; // ascending, no repeats, each below the table's field count
    int32_t NullFlagsSize = 0;     // bytes of NULL flags at the record's start
    int32_t SpanStart = 0;         // record buffer offset of the first selected field's bytes
    int32_t SpanEnd = 0;           // and the end of the last one's
};

// One record navigation request and its result.
struct TQVLNavigationInfo {
    int32_t SessionID = 0;
    TQVLGetRecordMode GetRecordMode = grmCurrent;
    int32_t IndexID = 0;
    TQVLRecordID RecordID{};
    uint8_t* RecordBuffer = nullptr;
    bool FirstPosition = false;
    bool LastPosition = false;
    TQVLGetRecordResult GetRecordResult = grrOK;
    // When given, the read need fill only these fields (see TQVLFieldSelection); not owned.
    const TQVLFieldSelection* ReadFields = nullptr;
};

// One column of an ORDER BY.
struct TQVLSortSpecification {
    std::u16string TableName;
    std::u16string ColumnName;
    int32_t ColumnNumber = 0;
    bool Descending = false;
    bool CaseInsensitive = false;
};

} // namespace qvl
