#include "net/command/request_bodies.h"

#include <cstring>

#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "platform/exception.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"

namespace qvl {

namespace {

// An ANSI string whose length and bytes have codes of their own.
void SaveAnsi2(const AnsiString& S, TStream& Stream, int32_t LengthCode, int32_t BytesCode) {
    if (S.size() > static_cast<size_t>(INT32_MAX)) throw ERangeError();
    SaveValueToStream<int32_t>(static_cast<int32_t>(S.size()), Stream, LengthCode);
    if (!S.empty()) SaveDataToStream(S.data(), static_cast<int32_t>(S.size()), Stream, BytesCode);
}
AnsiString LoadAnsi2(TStream& Stream, int32_t LengthCode, int32_t BytesCode) {
    const int32_t n = LoadLengthFromStream(Stream, LengthCode);
    AnsiString s(static_cast<size_t>(n), '\0');
    if (n > 0) LoadDataFromStream(s.data(), n, Stream, BytesCode);
    return s;
}
WideString LoadWide(TStream& Stream, int32_t Code) {
    WideString s;
    LoadWideStringFromStream(s, Stream, Code);
    return s;
}

struct TNameCodes {
    int32_t Length;
    int32_t Bytes;
};
TNameCodes DatabaseNameCodes(TQVLCommunicationRequest Request) {
    switch (Request) {
    case qvncqIsDatabaseExists: return {10875, 10876};
    case qvncqIsDatabaseEncrypted: return {10902, 10903};
    case qvncqIsDatabaseEncryptedByPassword: return {10904, 10905};
    case qvncqIsCryptoParamsValid: return {11317, 11318};
    default: throw ERangeError();
    }
}
int32_t TableNameCode(TQVLCommunicationRequest Request) {
    switch (Request) {
    case qvncqIsTableExists: return 10886;
    case qvncqCreateTable: return 10927;
    case qvncqDeleteTable: return 10945;
    case qvncqEmptyTable: return 10947;
    case qvncqDeleteAllIndexes: return 11001;
    case qvncqGetTableState: return 11941;
    case qvncqGetTableComment: return 11974;
    default: throw ERangeError();
    }
}
TNameCodes NamePairCodes(TQVLCommunicationRequest Request) {
    switch (Request) {
    case qvncqRenameTable: return {10949, 10950};
    case qvncqDeleteIndex: return {10997, 11000};
    case qvncqSetTableComment: return {11976, 11977};
    case qvncqAlterStoredFunction: return {12264, 12265};
    case qvncqAlterStoredFunctionRename: return {12268, 12269};
    default: throw ERangeError();
    }
}
int32_t TextRequestCode(TQVLCommunicationRequest Request) {
    switch (Request) {
    case qvncqCreateStoredFunction: return 12259;
    case qvncqDropStoredFunction: return 12261;
    case qvncqFindStoredFunction: return 12272;
    case qvncqExportStoredFunctionsToSQL: return 12288;
    default: throw ERangeError();
    }
}
int32_t TextReplyCode(TQVLCommunicationRequest Request) {
    switch (Request) {
    case qvncqExportDatabaseToSQL: return 12161;
    case qvncqFindStoredFunction: return 12273;
    case qvncqExportStoredFunctionsToSQL: return 12289;
    default: throw ERangeError();
    }
}

constexpr int32_t ExportDatabaseCodes[10] = {12152, 12153, 12154, 12155, 12156,
                                             12157, 12158, 12159, 12160, 12607};

void SaveTableState(const TQVLTableState& State, TStream& Stream, int32_t Code) {
    uint8_t bytes[sizeof(TQVLTableState)];
    StoreLE<uint32_t>(bytes, State.TableState);
    bytes[4] = State.TableMetaDataState;
    StoreLE<uint16_t>(bytes + 5, State.TableFailureFlags);
    bytes[7] = static_cast<uint8_t>(State.LastTableOperation);
    StoreLE<double>(bytes + 8, State.LastModificationDate);
    SaveDataToStream(bytes, sizeof bytes, Stream, Code);
}
TQVLTableState LoadTableState(TStream& Stream, int32_t Code) {
    uint8_t bytes[sizeof(TQVLTableState)];
    LoadDataFromStream(bytes, sizeof bytes, Stream, Code);
    TQVLTableState s{};
    s.TableState = LoadLE<uint32_t>(bytes);
    s.TableMetaDataState = bytes[4];
    s.TableFailureFlags = LoadLE<uint16_t>(bytes + 5);
    s.LastTableOperation = static_cast<TQVLLastTableOperation>(bytes[7]);
    s.LastModificationDate = LoadLE<double>(bytes + 8);
    return s;
}

} // namespace

// ---- Failure reply -------------------------------------------------------------------------------

void WriteFailureReply(TQVLStream& Stream, const TQVLFailureReply& Reply) {
    SaveValueToStream<int32_t>(Reply.NativeError, Stream, 10863);
    SaveWideStringToStream(Reply.Message, Stream, 10864);
}

TQVLFailureReply ReadFailureReply(TQVLStream& Stream) {
    TQVLFailureReply r;
    r.NativeError = LoadValueFromStream<int32_t>(Stream, 10863);
    r.Message = LoadWide(Stream, 10864);
    return r;
}

// ---- Connection and database requests ------------------------------------------------------------

void WriteConnectDatabaseRequest(TQVLStream& Stream, const TQVLConnectDatabaseRequest& Request) {
    SaveAnsiStringToStream(Request.DatabaseName, Stream, 10866);
    SaveValueToStream<int64_t>(Request.MinCacheSize, Stream, 12307);
    SaveValueToStream<int64_t>(Request.MaxCacheSize, Stream, 12308);
    SaveCryptoParamsToStream(Request.CryptoParams, Stream, 11316);
    SaveBooleanToStream(Request.CaseInsensitive, Stream, 12550);
}

void ReadConnectDatabaseRequest(TQVLStream& Stream, TQVLConnectDatabaseRequest& Request) {
    LoadAnsiStringFromStream(Request.DatabaseName, Stream, 10866);
    Request.MinCacheSize = LoadValueFromStream<int64_t>(Stream, 12307);
    Request.MaxCacheSize = LoadValueFromStream<int64_t>(Stream, 12308);
    LoadCryptoParamsFromStream(Request.CryptoParams, Stream, 11316);
    Request.CaseInsensitive = LoadBooleanFromStream(Stream, 12550);
}

void WriteConnectDatabaseReply(TQVLStream& Stream, const TQVLConnectDatabaseReply& Reply) {
    uint8_t bytes[sizeof(TQVLOptions)];
    StoreLE<uint32_t>(bytes, Reply.Options.MaxSessionCount);
    StoreLE<uint32_t>(bytes + 4, Reply.Options.PageSize);
    StoreLE<uint16_t>(bytes + 8, Reply.Options.ExtentPageCount);
    StoreLE<uint32_t>(bytes + 10, Reply.Options.RandomSearchRetryCount);
    SaveDataToStream(bytes, sizeof bytes, Stream, 10869);
    SaveBooleanToStream(Reply.Exclusive, Stream, 11067);
}

TQVLConnectDatabaseReply ReadConnectDatabaseReply(TQVLStream& Stream) {
    uint8_t bytes[sizeof(TQVLOptions)];
    LoadDataFromStream(bytes, sizeof bytes, Stream, 10869);
    TQVLConnectDatabaseReply r;
    r.Options.MaxSessionCount = LoadLE<uint32_t>(bytes);
    r.Options.PageSize = LoadLE<uint32_t>(bytes + 4);
    r.Options.ExtentPageCount = LoadLE<uint16_t>(bytes + 8);
    r.Options.RandomSearchRetryCount = LoadLE<uint32_t>(bytes + 10);
    r.Exclusive = LoadBooleanFromStream(Stream, 11067);
    return r;
}

void WriteDatabaseNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request,
                              const AnsiString& DatabaseName) {
    const TNameCodes c = DatabaseNameCodes(Request);
    SaveAnsi2(DatabaseName, Stream, c.Length, c.Bytes);
}

AnsiString ReadDatabaseNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    const TNameCodes c = DatabaseNameCodes(Request);
    return LoadAnsi2(Stream, c.Length, c.Bytes);
}

void WriteCryptoParamsValidRequest(TQVLStream& Stream,
                                   const TQVLCryptoParamsValidRequest& Request) {
    SaveAnsi2(Request.DatabaseName, Stream, 11317, 11318);
    SaveCryptoParamsToStream(Request.CryptoParams, Stream, 11313);
}

void ReadCryptoParamsValidRequest(TQVLStream& Stream, TQVLCryptoParamsValidRequest& Request) {
    Request.DatabaseName = LoadAnsi2(Stream, 11317, 11318);
    LoadCryptoParamsFromStream(Request.CryptoParams, Stream, 11313);
}

void WriteFormatVersionReply(TQVLStream& Stream, double FormatVersion) {
    SaveValueToStream<double>(FormatVersion, Stream, 10898);
}
double ReadFormatVersionReply(TQVLStream& Stream) {
    return LoadValueFromStream<double>(Stream, 10898);
}
void WriteTotalPageCountReply(TQVLStream& Stream, int32_t Count) {
    SaveValueToStream<int32_t>(Count, Stream, 10899);
}
int32_t ReadTotalPageCountReply(TQVLStream& Stream) {
    return LoadValueFromStream<int32_t>(Stream, 10899);
}
void WriteFreePageCountReply(TQVLStream& Stream, int32_t Count) {
    SaveValueToStream<int32_t>(Count, Stream, 10900);
}
int32_t ReadFreePageCountReply(TQVLStream& Stream) {
    return LoadValueFromStream<int32_t>(Stream, 10900);
}

void WriteCommitRequest(TQVLStream& Stream, bool FlushFileBuffers) {
    SaveBooleanToStream(FlushFileBuffers, Stream, 10914);
}
bool ReadCommitRequest(TQVLStream& Stream) { return LoadBooleanFromStream(Stream, 10914); }

void WriteSetCaseInsensitiveRequest(TQVLStream& Stream, bool CaseInsensitive) {
    SaveBooleanToStream(CaseInsensitive, Stream, 12552);
}
bool ReadSetCaseInsensitiveRequest(TQVLStream& Stream) {
    return LoadBooleanFromStream(Stream, 12552);
}

// ---- Table requests ------------------------------------------------------------------------------

void WriteTablesListReply(TQVLStream& Stream, const TQVLWideStringList& Names) {
    SaveWideStringListToStream(&Names, Stream, 10881);
}
void ReadTablesListReply(TQVLStream& Stream, TQVLWideStringList& Names) {
    LoadWideStringListFromStream(Names, Stream, 10881);
}

void WriteTableNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request,
                           const WideString& TableName) {
    SaveWideStringToStream(TableName, Stream, TableNameCode(Request));
}
WideString ReadTableNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    return LoadWide(Stream, TableNameCode(Request));
}

void WriteCreateTableRequest(TQVLStream& Stream, const WideString& TableName,
                             const TQVLFieldDefs& FieldDefs, const TQVLIndexDefs& IndexDefs,
                             const TQVLConstraintDefs& ConstraintDefs) {
    SaveWideStringToStream(TableName, Stream, 10927);
    FieldDefs.SaveToStream(Stream);
    IndexDefs.SaveToStream(Stream);
    ConstraintDefs.SaveToStream(Stream);
}
WideString ReadCreateTableRequest(TQVLStream& Stream, TQVLFieldDefs& FieldDefs,
                                  TQVLIndexDefs& IndexDefs, TQVLConstraintDefs& ConstraintDefs) {
    WideString name = LoadWide(Stream, 10927);
    FieldDefs.LoadFromStream(Stream);
    IndexDefs.LoadFromStream(Stream);
    ConstraintDefs.LoadFromStream(Stream);
    return name;
}

void WriteDeleteTableRequest(TQVLStream& Stream, const TQVLDeleteTableRequest& Request) {
    SaveWideStringToStream(Request.TableName, Stream, 10945);
    SaveBooleanToStream(Request.Cascade, Stream, 11480);
}
TQVLDeleteTableRequest ReadDeleteTableRequest(TQVLStream& Stream) {
    TQVLDeleteTableRequest r;
    r.TableName = LoadWide(Stream, 10945);
    r.Cascade = LoadBooleanFromStream(Stream, 11480);
    return r;
}

void WriteNamePairRequest(TQVLStream& Stream, TQVLCommunicationRequest Request,
                          const TQVLNamePairRequest& Body) {
    const TNameCodes c = NamePairCodes(Request);
    SaveWideStringToStream(Body.First, Stream, c.Length);
    SaveWideStringToStream(Body.Second, Stream, c.Bytes);
}
TQVLNamePairRequest ReadNamePairRequest(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    const TNameCodes c = NamePairCodes(Request);
    TQVLNamePairRequest r;
    r.First = LoadWide(Stream, c.Length);
    r.Second = LoadWide(Stream, c.Bytes);
    return r;
}

void WriteRenameFieldRequest(TQVLStream& Stream, const TQVLRenameFieldRequest& Request) {
    SaveWideStringToStream(Request.TableName, Stream, 10953);
    SaveWideStringToStream(Request.FieldName, Stream, 10956);
    SaveWideStringToStream(Request.NewFieldName, Stream, 10958);
}
TQVLRenameFieldRequest ReadRenameFieldRequest(TQVLStream& Stream) {
    TQVLRenameFieldRequest r;
    r.TableName = LoadWide(Stream, 10953);
    r.FieldName = LoadWide(Stream, 10956);
    r.NewFieldName = LoadWide(Stream, 10958);
    return r;
}

void WriteAddIndexRequest(TQVLStream& Stream, const WideString& TableName,
                          const TQVLIndexDef& IndexDef) {
    SaveWideStringToStream(TableName, Stream, 10995);
    IndexDef.SaveToStream(Stream);
}
WideString ReadAddIndexRequest(TQVLStream& Stream, TQVLIndexDef& IndexDef) {
    WideString name = LoadWide(Stream, 10995);
    IndexDef.LoadFromStream(Stream);
    return name;
}

void WriteTablesInfoRequest(TQVLStream& Stream, bool SortByTableName) {
    SaveBooleanToStream(SortByTableName, Stream, 11988);
}
bool ReadTablesInfoRequest(TQVLStream& Stream) { return LoadBooleanFromStream(Stream, 11988); }

void WriteTablesInfoReply(TQVLStream& Stream, const TQVLTableInfoArray& Info) {
    if (Info.size() > static_cast<size_t>(INT32_MAX)) throw ERangeError();
    SaveValueToStream<int32_t>(static_cast<int32_t>(Info.size()), Stream, 11938);
    for (const TQVLTableInfo& t : Info) {
        SaveWideStringToStream(t.TableName, Stream, 11940);
        SaveWideStringToStream(t.Comment, Stream, 12352);
        SaveTableState(t.TableState, Stream, 12353);
        SaveValueToStream<double>(t.CreationDate, Stream, 12354);
    }
}
TQVLTableInfoArray ReadTablesInfoReply(TQVLStream& Stream) {
    // An entry takes at least two empty strings, the state and the date: 32 bytes.
    const int32_t n = LoadCountFromStream(Stream, 11938, 4 + 4 + 16 + 8);
    TQVLTableInfoArray info(static_cast<size_t>(n));
    for (TQVLTableInfo& t : info) {
        t.TableName = LoadWide(Stream, 11940);
        t.Comment = LoadWide(Stream, 12352);
        t.TableState = LoadTableState(Stream, 12353);
        t.CreationDate = LoadValueFromStream<double>(Stream, 12354);
    }
    return info;
}

void WriteTableStateReply(TQVLStream& Stream, const TQVLTableState& State) {
    SaveTableState(State, Stream, 11942);
}
TQVLTableState ReadTableStateReply(TQVLStream& Stream) { return LoadTableState(Stream, 11942); }

void WriteTableCommentReply(TQVLStream& Stream, const WideString& Comment) {
    SaveWideStringToStream(Comment, Stream, 11975);
}
WideString ReadTableCommentReply(TQVLStream& Stream) { return LoadWide(Stream, 11975); }

void WriteExportDatabaseRequest(TQVLStream& Stream, const TQVLExportDatabaseRequest& Request) {
    const bool flags[10] = {Request.ExportStructure,     Request.AddDropTableCommand,
                            Request.ExportIndexes,       Request.AddDropIndexCommand,
                            Request.ExportData,          Request.ExportBLOBFields,
                            Request.UseBracketsForNames, Request.ExportForeignKeys,
                            Request.ExportStoredFunctions, Request.ExportViews};
    for (int i = 0; i < 10; ++i) SaveBooleanToStream(flags[i], Stream, ExportDatabaseCodes[i]);
}
TQVLExportDatabaseRequest ReadExportDatabaseRequest(TQVLStream& Stream) {
    TQVLExportDatabaseRequest r;
    bool* flags[10] = {&r.ExportStructure,     &r.AddDropTableCommand, &r.ExportIndexes,
                       &r.AddDropIndexCommand, &r.ExportData,          &r.ExportBLOBFields,
                       &r.UseBracketsForNames, &r.ExportForeignKeys,   &r.ExportStoredFunctions,
                       &r.ExportViews};
    for (int i = 0; i < 10; ++i) *flags[i] = LoadBooleanFromStream(Stream, ExportDatabaseCodes[i]);
    return r;
}

// ---- Stored functions ----------------------------------------------------------------------------

void WriteTextRequest(TQVLStream& Stream, TQVLCommunicationRequest Request,
                      const WideString& Text) {
    SaveWideStringToStream(Text, Stream, TextRequestCode(Request));
}
WideString ReadTextRequest(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    return LoadWide(Stream, TextRequestCode(Request));
}

void WriteTextReply(TQVLStream& Stream, TQVLCommunicationRequest Request,
                    const WideString& Text) {
    SaveWideStringToStream(Text, Stream, TextReplyCode(Request));
}
WideString ReadTextReply(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    return LoadWide(Stream, TextReplyCode(Request));
}

void WriteGetStoredFunctionsRequest(TQVLStream& Stream,
                                    const TQVLGetStoredFunctionsRequest& Request) {
    SaveBooleanToStream(Request.WithSQLScripts, Stream, 12282);
    SaveBooleanToStream(Request.SortNamesByAlphabet, Stream, 12283);
}
TQVLGetStoredFunctionsRequest ReadGetStoredFunctionsRequest(TQVLStream& Stream) {
    TQVLGetStoredFunctionsRequest r;
    r.WithSQLScripts = LoadBooleanFromStream(Stream, 12282);
    r.SortNamesByAlphabet = LoadBooleanFromStream(Stream, 12283);
    return r;
}

void WriteStoredFunctionsReply(TQVLStream& Stream, const TQVLWideStringList& Names,
                               const TQVLWideStringList* Scripts) {
    SaveWideStringListToStream(&Names, Stream, 12284);
    if (Scripts != nullptr) SaveWideStringListToStream(Scripts, Stream, 12285);
}
void ReadStoredFunctionsReply(TQVLStream& Stream, TQVLWideStringList& Names,
                              TQVLWideStringList* Scripts) {
    LoadWideStringListFromStream(Names, Stream, 12284);
    if (Scripts != nullptr) LoadWideStringListFromStream(*Scripts, Stream, 12285);
}

// ---- Views ---------------------------------------------------------------------------------------

void WriteCreateViewRequest(TQVLStream& Stream, const TQVLCreateViewRequest& Request) {
    SaveWideStringToStream(Request.ViewName, Stream, 12609);
    SaveWideStringToStream(Request.SelectStatement, Stream, 12610);
    SaveValueToStream<uint8_t>(Request.HasColumns ? 1 : 0, Stream, 12611);
    if (Request.HasColumns) SaveWideStringsToStream(Request.Columns, Stream, 12611);
    SaveBooleanToStream(Request.WithCheckOption, Stream, 12612);
    SaveWideStringToStream(Request.Comment, Stream, 12613);
}
TQVLCreateViewRequest ReadCreateViewRequest(TQVLStream& Stream) {
    TQVLCreateViewRequest r;
    r.ViewName = LoadWide(Stream, 12609);
    r.SelectStatement = LoadWide(Stream, 12610);
    r.HasColumns = LoadBooleanFromStream(Stream, 12611);
    if (r.HasColumns) LoadWideStringsFromStream(r.Columns, Stream, 12611);
    r.WithCheckOption = LoadBooleanFromStream(Stream, 12612);
    r.Comment = LoadWide(Stream, 12613);
    return r;
}

void WriteDropViewRequest(TQVLStream& Stream, const TQVLDropViewRequest& Request) {
    SaveWideStringToStream(Request.ViewName, Stream, 12614);
    SaveBooleanToStream(Request.Cascade, Stream, 12615);
}
TQVLDropViewRequest ReadDropViewRequest(TQVLStream& Stream) {
    TQVLDropViewRequest r;
    r.ViewName = LoadWide(Stream, 12614);
    r.Cascade = LoadBooleanFromStream(Stream, 12615);
    return r;
}

} // namespace qvl
