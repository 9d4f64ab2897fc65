/*
 * Turns the bodies of commands and answers into stream bytes and back, through writers and readers
 * that have to handle the same values in the same order, because the stream holds no tags to tell
 * one value from the next. The two-byte header is left to the caller, which passes the request in
 * wherever several requests share one body layout. The five-digit numbers take no room on the
 * wire: they go to the stream helpers and into exceptions, and so mark the value being handled
 * when a failure occurs. Some bodies are read in several calls, since the caller must supply a
 * buffer size or act on an early value before the rest can be decoded. Optional parts follow a
 * flag in the stream, or depend on knowledge both ends already share.
 */
#include "net/command/request_bodies.h"

#include <cstring>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/sql_params.h"
#include "core/variant.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "platform/exception.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

// An ANSI string whose length and bytes have codes of their own.
void SaveAnsi2(const AnsiString& S, TStream& Stream, int32_t LengthCode, int32_t BytesCode) {
    // The length travels as a signed 32-bit number, so a longer string is refused before anything
    // is written; the cast below would otherwise give a wrong length.
    if (S.size() > static_cast<size_t>(INT32_MAX)) throw ERangeError();
    SaveValueToStream<int32_t>(static_cast<int32_t>(S.size()), Stream, LengthCode);
    // An empty string is just its 4-byte length of 0. "abc" takes 7 bytes: the length 3, then the
    // three characters, with no terminator.
    if (!S.empty()) SaveDataToStream(S.data(), static_cast<int32_t>(S.size()), Stream, BytesCode);
}
// Counterpart of SaveAnsi2. The length has to be read first because it sizes the buffer the bytes
// are loaded into; for a length of 0 no second read takes place, matching what the writer left
// out.
AnsiString LoadAnsi2(TStream& Stream, int32_t LengthCode, int32_t BytesCode) {
    const int32_t n = LoadLengthFromStream(Stream, LengthCode);
    AnsiString s(static_cast<size_t>(n), '\0');
    if (n > 0) LoadDataFromStream(s.data(), n, Stream, BytesCode);
    return s;
}
// Returns the string by value, so that a reader can assign it to a field in one expression. The
// assignment happens only after the load has returned, so a load that throws leaves the target
// field as it was.
WideString LoadWide(TStream& Stream, int32_t Code) {
    WideString s;
    LoadWideStringFromStream(s, Stream, Code);
    return s;
}

// Two codes used in two ways. For a database name they mark the length and the bytes of one
// string; for a name pair they mark two whole strings, Length going with First and Bytes with
// Second.
struct TNameCodes {
    int32_t Length;
    int32_t Bytes;
};
// Picks the codes for a body that starts with a database name. Callers look them up before
// touching the stream, so a request not listed here throws with nothing written or read. For
// qvncqIsDatabaseExists the length gets 10875 and the bytes 10876.
TNameCodes DatabaseNameCodes(TQVLCommunicationRequest Request) {
    switch (Request) {
    case qvncqIsDatabaseExists: return {10875, 10876};
    case qvncqIsDatabaseEncrypted: return {10902, 10903};
    case qvncqIsDatabaseEncryptedByPassword: return {10904, 10905};
    case qvncqIsCryptoParamsValid: return {11317, 11318};
    default: throw ERangeError();
    }
}
// Codes for bodies that start with a table name. The values for qvncqCreateTable and
// qvncqDeleteTable are repeated as literals in the functions that handle the full bodies of those
// two requests, so a change has to be made in both places.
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
// Here the two numbers stand for two separate strings: with qvncqDeleteIndex, First is handled
// under 10997 and Second under 11000. A request outside the list throws before the stream is used.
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
// Covers requests whose body is one text. It is kept apart from TextReplyCode because the two sets
// differ: qvncqFindStoredFunction has 12272 here and 12273 for its answer, while
// qvncqCreateStoredFunction has no text answer and throws there.
int32_t TextRequestCode(TQVLCommunicationRequest Request) {
    switch (Request) {
    case qvncqCreateStoredFunction: return 12259;
    case qvncqDropStoredFunction: return 12261;
    case qvncqFindStoredFunction: return 12272;
    case qvncqExportStoredFunctionsToSQL: return 12288;
    default: throw ERangeError();
    }
}
// Codes for answers made of one text. qvncqExportDatabaseToSQL appears here but not in
// TextRequestCode, since its request is a set of ten flags rather than a text.
int32_t TextReplyCode(TQVLCommunicationRequest Request) {
    switch (Request) {
    case qvncqExportDatabaseToSQL: return 12161;
    case qvncqFindStoredFunction: return 12273;
    case qvncqExportStoredFunctionsToSQL: return 12289;
    default: throw ERangeError();
    }
}

// Entry i belongs to flag i in both the writer and the reader of the database export request, so
// the three lists must keep the same order. The last entry, 12607 for ExportViews, does not
// continue the run 12152 to 12160.
constexpr int32_t ExportDatabaseCodes[10] = {12152, 12153, 12154, 12155, 12156,
                                             12157, 12158, 12159, 12160, 12607};

// Places each field at a fixed offset instead of copying the struct: 0 to 3, 4, 5 to 6, 7, and 8
// to 15, which makes 16 bytes. The buffer takes its size from the struct while the offsets are
// written by hand, so a change to the struct also needs changes here, in LoadTableState and in the
// 16 that ReadTablesInfoReply counts per entry.
void SaveTableState(const TQVLTableState& State, TStream& Stream, int32_t Code) {
    uint8_t bytes[sizeof(TQVLTableState)];
    StoreLE<uint32_t>(bytes, State.TableState);
    bytes[4] = State.TableMetaDataState;
    StoreLE<uint16_t>(bytes + 5, State.TableFailureFlags);
    bytes[7] = static_cast<uint8_t>(State.LastTableOperation);
    StoreLE<double>(bytes + 8, State.LastModificationDate);
    SaveDataToStream(bytes, sizeof bytes, Stream, Code);
}
// Reads the whole block at once and then picks the fields from the same offsets as SaveTableState.
// The 2-byte flags start at the odd offset 5, so they are taken from the byte buffer and not
// through a cast to the struct.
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
    // Both values are written even when the message is empty; an empty message still takes its
    // 4-byte length, and the reader counts on finding it.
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
    // The body has no field markers, so this order is the format. A new value has to be added at
    // the same place in ReadConnectDatabaseRequest, or everything after it is misread.
    SaveAnsiStringToStream(Request.DatabaseName, Stream, 10866);
    SaveValueToStream<int64_t>(Request.MinCacheSize, Stream, 12307);
    SaveValueToStream<int64_t>(Request.MaxCacheSize, Stream, 12308);
    SaveCryptoParamsToStream(Request.CryptoParams, Stream, 11316);
    SaveBooleanToStream(Request.CaseInsensitive, Stream, 12550);
}

// Fills the caller's object in place, unlike the readers that return a fresh value. If a load
// throws partway, the fields before it already hold new values, so the object should not be used
// after a failure.
void ReadConnectDatabaseRequest(TQVLStream& Stream, TQVLConnectDatabaseRequest& Request) {
    LoadAnsiStringFromStream(Request.DatabaseName, Stream, 10866);
    Request.MinCacheSize = LoadValueFromStream<int64_t>(Stream, 12307);
    Request.MaxCacheSize = LoadValueFromStream<int64_t>(Stream, 12308);
    LoadCryptoParamsFromStream(Request.CryptoParams, Stream, 11316);
    Request.CaseInsensitive = LoadBooleanFromStream(Stream, 12550);
}

void WriteConnectDatabaseReply(TQVLStream& Stream, const TQVLConnectDatabaseReply& Reply) {
    // The four options are packed without gaps into 14 bytes: two 4-byte values, the 2-byte
    // ExtentPageCount at offset 8, then RandomSearchRetryCount at offset 10. The buffer is sized
    // from the struct, so the offsets and the struct have to change together, here and in the
    // reader.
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
    // The block is loaded in one piece before any field is taken from it, so a short stream fails
    // here and not between two options.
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
    // The request only selects the codes and is not written to the body. The other end has to know
    // it from the command header before it can call ReadDatabaseNameRequest.
    const TNameCodes c = DatabaseNameCodes(Request);
    SaveAnsi2(DatabaseName, Stream, c.Length, c.Bytes);
}

AnsiString ReadDatabaseNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    const TNameCodes c = DatabaseNameCodes(Request);
    return LoadAnsi2(Stream, c.Length, c.Bytes);
}

// Writes the name under the codes that DatabaseNameCodes also gives for qvncqIsCryptoParamsValid,
// then adds the crypto parameters. WriteDatabaseNameRequest accepts that request too but writes
// the name alone, and ReadCryptoParamsValidRequest would then look for parameters that are not
// there.
void WriteCryptoParamsValidRequest(TQVLStream& Stream,
                                   const TQVLCryptoParamsValidRequest& Request) {
    SaveAnsi2(Request.DatabaseName, Stream, 11317, 11318);
    SaveCryptoParamsToStream(Request.CryptoParams, Stream, 11313);
}

// Loads into the caller's object in place, the name first; a failure while loading the parameters
// leaves the new name in it.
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
// Page counts travel as 32-bit numbers, in contrast to the record counts further down, which take
// 64 bits. The two ends must agree on the width because the stream does not record it.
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
    // The code lookup is an argument of the call and so runs before the save; an unsupported
    // request throws and leaves the stream unchanged.
    SaveWideStringToStream(TableName, Stream, TableNameCode(Request));
}
WideString ReadTableNameRequest(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    return LoadWide(Stream, TableNameCode(Request));
}

// Used for the full body of qvncqCreateTable. The name-only WriteTableNameRequest accepts the same
// request and code but leaves out the definitions that ReadCreateTableRequest goes on to load.
void WriteCreateTableRequest(TQVLStream& Stream, const WideString& TableName,
                             const TQVLFieldDefs& FieldDefs, const TQVLIndexDefs& IndexDefs,
                             const TQVLConstraintDefs& ConstraintDefs) {
    SaveWideStringToStream(TableName, Stream, 10927);
    // The three definition lists follow one another with no separator or total length. Each list
    // must therefore read back exactly the bytes it wrote, and the order of fields, indexes and
    // constraints must match the reader.
    FieldDefs.SaveToStream(Stream);
    IndexDefs.SaveToStream(Stream);
    ConstraintDefs.SaveToStream(Stream);
}
// Returns the name and loads the definitions into the caller's three objects. The name goes into a
// local first because it comes first in the stream, although it is handed back last.
WideString ReadCreateTableRequest(TQVLStream& Stream, TQVLFieldDefs& FieldDefs,
                                  TQVLIndexDefs& IndexDefs, TQVLConstraintDefs& ConstraintDefs) {
    WideString name = LoadWide(Stream, 10927);
    FieldDefs.LoadFromStream(Stream);
    IndexDefs.LoadFromStream(Stream);
    ConstraintDefs.LoadFromStream(Stream);
    return name;
}

// The body is the table name, under the same code TableNameCode gives for qvncqDeleteTable, plus
// the cascade flag. A body made by WriteTableNameRequest lacks the flag, so it does not match
// ReadDeleteTableRequest.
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

// One layout serves several requests; what First and Second mean depends on the request, and only
// the order is fixed here. Swapping them would still decode without an error, so callers must fill
// them with care.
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

// All three parts are plain strings, so a change of order on one end would go unnoticed by the
// decoder and only show as wrong names. The order is table, current field name, new field name.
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
    // A single index definition is saved here, without the list wrapper that
    // WriteCreateTableRequest uses, so the reader must load it into a TQVLIndexDef and not into a
    // TQVLIndexDefs.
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
    // The number of entries is stored as a signed 32-bit value, so a larger array is refused
    // before the first byte goes out.
    if (Info.size() > static_cast<size_t>(INT32_MAX)) throw ERangeError();
    SaveValueToStream<int32_t>(static_cast<int32_t>(Info.size()), Stream, 11938);
    // Each entry is name, comment, state block and creation date. With both strings empty that is
    // 4 + 4 + 16 + 8 = 32 bytes, the minimum the reader passes along when it loads the count, so a
    // field added here must be added to that sum as well.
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
    // All entries are created up front and then filled by reference in stream order. A count of 0
    // gives an empty array and the loop does not run.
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
    // Flags are lined up with ExportDatabaseCodes by position: index 0 is ExportStructure with
    // 12152, index 9 is ExportViews with 12607. Each flag is saved as a value of its own and not
    // as a bit in a mask.
    const bool flags[10] = {Request.ExportStructure,     Request.AddDropTableCommand,
                            Request.ExportIndexes,       Request.AddDropIndexCommand,
                            Request.ExportData,          Request.ExportBLOBFields,
                            Request.UseBracketsForNames, Request.ExportForeignKeys,
                            Request.ExportStoredFunctions, Request.ExportViews};
    for (int i = 0; i < 10; ++i) SaveBooleanToStream(flags[i], Stream, ExportDatabaseCodes[i]);
}
TQVLExportDatabaseRequest ReadExportDatabaseRequest(TQVLStream& Stream) {
    TQVLExportDatabaseRequest r;
    // Pointers into the result let one loop fill the fields in wire order. This list must mirror
    // the writer's array; a new flag needs an entry in both lists and in the code table, and a
    // higher bound in both loops.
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
    // The text is sent as it is, whatever it holds for the given request; only the code depends on
    // the request.
    SaveWideStringToStream(Text, Stream, TextRequestCode(Request));
}
WideString ReadTextRequest(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    return LoadWide(Stream, TextRequestCode(Request));
}

void WriteTextReply(TQVLStream& Stream, TQVLCommunicationRequest Request,
                    const WideString& Text) {
    SaveWideStringToStream(Text, Stream, TextReplyCode(Request));
}
// Must be given the request that was sent, since the text itself does not show which command it
// answers. A request without a text answer throws before the stream is read.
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

// Scripts is optional, and the stream has no flag to say whether it follows. The reader has to
// pass a null pointer exactly when the writer did, which it can decide from the WithSQLScripts
// value of the request.
void WriteStoredFunctionsReply(TQVLStream& Stream, const TQVLWideStringList& Names,
                               const TQVLWideStringList* Scripts) {
    SaveWideStringListToStream(&Names, Stream, 12284);
    if (Scripts != nullptr) SaveWideStringListToStream(Scripts, Stream, 12285);
}
void ReadStoredFunctionsReply(TQVLStream& Stream, TQVLWideStringList& Names,
                              TQVLWideStringList* Scripts) {
    LoadWideStringListFromStream(Names, Stream, 12284);
    // Asking for scripts that were not sent makes this load run past the names; passing null when
    // they were sent leaves their bytes unread in the stream.
    if (Scripts != nullptr) LoadWideStringListFromStream(*Scripts, Stream, 12285);
}

// ---- Views ---------------------------------------------------------------------------------------

void WriteCreateViewRequest(TQVLStream& Stream, const TQVLCreateViewRequest& Request) {
    SaveWideStringToStream(Request.ViewName, Stream, 12609);
    SaveWideStringToStream(Request.SelectStatement, Stream, 12610);
    // The flag goes out as a raw byte of 1 or 0, while the reader takes it back with
    // LoadBooleanFromStream, so the pair relies on a boolean being that same single byte. The flag
    // and the column list share code 12611.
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
    // Without columns nothing was written for them, so Columns keeps its initial state and the
    // next value in the stream is the check option. HasColumns lets a caller tell a missing list
    // from one that was sent empty.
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

// ---- Server cursors ------------------------------------------------------------------------------

namespace qvl {

namespace {

// Maps a request that works on an open cursor to the code of its cursor ID. Eight requests, from
// qvncqInternalDelete to qvncqReadBLOBValue, share 11047, so that code alone does not tell which
// of them failed. A request not listed, such as qvncqGetRecNo, throws.
int32_t CursorIDCode(TQVLCommunicationRequest Request) {
    switch (Request) {
    case qvncqCloseTable: return 10969;
    case qvncqGetRecordCount: return 11003;
    case qvncqGetRecordBuffer: return 11004;
    case qvncqSetRecNo: return 11016;
    case qvncqInternalEdit: return 11044;
    case qvncqInternalCancel: return 11045;
    case qvncqInternalPost: return 11046;
    case qvncqIsRecordExists: return 11285;
    case qvncqExportTableToSQL: return 11742;
    case qvncqGetTableStateCursor: return 11941;
    case qvncqLoadRecords: return 12327;
    case qvncqInternalDelete:
    case qvncqActivateFilters:
    case qvncqDeactivateFilters:
    case qvncqLocate:
    case qvncqFindKey:
    case qvncqResetRange:
    case qvncqApplyRange:
    case qvncqReadBLOBValue: return 11047;
    default: throw ERangeError();
    }
}

// Reads a record mode and refuses a byte above grmPrior, so the cast cannot bring in a higher
// value. The exception carries the caller's code and the byte found. A mode added after grmPrior
// would be refused until this limit is raised.
TQVLGetRecordMode LoadMode(TStream& Stream, int32_t Code) {
    const uint8_t mode = LoadValueFromStream<uint8_t>(Stream, Code);
    if (mode > grmPrior) throw EQVLException(Code, msg::BodyValueOutOfRange, {int32_t{mode}});
    return static_cast<TQVLGetRecordMode>(mode);
}

} // namespace

// The cursor ID is not part of the bodies built by functions such as WriteGetRecordBufferRequest,
// so it takes a call of its own, and the receiver must read it at the same point of the stream.
void WriteCursorID(TQVLStream& Stream, TQVLCommunicationRequest Request, int32_t CursorID) {
    SaveValueToStream<int32_t>(CursorID, Stream, CursorIDCode(Request));
}
int32_t ReadCursorID(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    return LoadValueFromStream<int32_t>(Stream, CursorIDCode(Request));
}

// Packs a record ID into 6 bytes: the page number in the first four, the item number in the last
// two. The caller supplies the code because many bodies contain a record ID, and the code shows
// which one failed.
void WriteRecordID(TQVLStream& Stream, const TQVLRecordID& ID, int32_t Code) {
    uint8_t bytes[6];
    StoreLE<int32_t>(bytes, ID.PageNo);
    StoreLE<uint16_t>(bytes + 4, ID.PageItemNo);
    SaveDataToStream(bytes, 6, Stream, Code);
}
TQVLRecordID ReadRecordID(TQVLStream& Stream, int32_t Code) {
    uint8_t bytes[6];
    LoadDataFromStream(bytes, 6, Stream, Code);
    TQVLRecordID id{};
    id.PageNo = LoadLE<int32_t>(bytes);
    id.PageItemNo = LoadLE<uint16_t>(bytes + 4);
    return id;
}

// Copies raw record or key bytes and does not write their size; the reader must already know it.
// With a size of 0 or less nothing is written and Buffer is not touched, so it may then be null.
void WriteRecordBuffer(TQVLStream& Stream, const uint8_t* Buffer, int32_t Size, int32_t Code) {
    if (Size > 0) SaveDataToStream(Buffer, Size, Stream, Code);
}
// Size must equal the one the writer used, and Buffer must have room for that many bytes. A
// different size would shift every value that follows.
void ReadRecordBuffer(TQVLStream& Stream, uint8_t* Buffer, int32_t Size, int32_t Code) {
    if (Size > 0) LoadDataFromStream(Buffer, Size, Stream, Code);
}

void WriteOpenTableRequest(TQVLStream& Stream, const TQVLOpenTableRequest& Request) {
    SaveWideStringToStream(Request.TableName, Stream, 10965);
    SaveBooleanToStream(Request.Exclusive, Stream, 10967);
}
TQVLOpenTableRequest ReadOpenTableRequest(TQVLStream& Stream) {
    TQVLOpenTableRequest r;
    r.TableName = LoadWide(Stream, 10965);
    r.Exclusive = LoadBooleanFromStream(Stream, 10967);
    return r;
}

// Describes an opened cursor to the other end: its ID, comment and four sets of definitions,
// followed by extra data when the cursor comes from a query.
void WriteCursorDescription(TQVLStream& Stream, int32_t CursorID, TQVLCursor& Cursor,
                            bool IsQuery) {
    SaveValueToStream<int32_t>(CursorID, Stream, 10968);
    SaveWideStringToStream(Cursor.FComment, Stream, 11960);
    Cursor.FFieldDefs.SaveToStream(Stream);
    Cursor.FVisibleFieldDefs.SaveToStream(Stream);
    Cursor.GetIndexDefs()->SaveToStream(Stream);
    Cursor.FConstraintDefs.SaveToStream(Stream);
    SaveValueToStream<uint8_t>(IsQuery ? 1 : 0, Stream, 11592);
    // For a table cursor the description ends here. The flag just written tells the reader whether
    // an index ID and the field references follow.
    if (!IsQuery) return;
    SaveValueToStream<int32_t>(Cursor.GetIndexID(), Stream, 11593);
    // No count precedes the references: there is one for each visible field, and the reader takes
    // the number from the visible definitions it has already loaded. Those definitions must
    // therefore be written earlier in the body.
    for (int32_t i = 0; i < Cursor.FVisibleFieldDefs.Count(); ++i)
        SaveValueToStream<int32_t>(Cursor.FVisibleFieldDefs.GetDef(i)->FFieldNoReference, Stream,
                                   11185);
}
// Loads the four definition sets into the caller's objects and returns the remaining values. For a
// table cursor, IndexID and FieldNoReferences keep the values they had when the description was
// created.
TQVLCursorDescription ReadCursorDescription(TQVLStream& Stream, TQVLFieldDefs& FieldDefs,
                                            TQVLFieldDefs& VisibleFieldDefs,
                                            TQVLIndexDefs& IndexDefs,
                                            TQVLConstraintDefs& ConstraintDefs) {
    TQVLCursorDescription d;
    d.CursorID = LoadValueFromStream<int32_t>(Stream, 10968);
    d.Comment = LoadWide(Stream, 11960);
    FieldDefs.LoadFromStream(Stream);
    VisibleFieldDefs.LoadFromStream(Stream);
    IndexDefs.LoadFromStream(Stream);
    ConstraintDefs.LoadFromStream(Stream);
    d.IsQuery = LoadValueFromStream<uint8_t>(Stream, 11592) != 0;
    if (!d.IsQuery) return d;
    d.IndexID = LoadValueFromStream<int32_t>(Stream, 11593);
    const int32_t n = VisibleFieldDefs.Count();
    // Runs before the resize, so that the vector is sized only after the stream has been checked
    // for the references: 5 visible fields need 20 bytes. The product is formed in 64 bits because
    // 600,000,000 * 4 would not fit in 32.
    CheckStreamBytesLeft(Stream, int64_t(n) * 4, 11185);
    d.FieldNoReferences.resize(static_cast<size_t>(n));
    for (int32_t& ref : d.FieldNoReferences) ref = LoadValueFromStream<int32_t>(Stream, 11185);
    return d;
}

namespace {
// Shared by the single-record and the multi-record fetch. Only the code of the mode differs, 11006
// for one and 12238 for the other; the values and their order are the same.
void SavePosition(TStream& Stream, const TQVLCursorPosition& P, int32_t ModeCode) {
    SaveValueToStream<uint8_t>(P.GetRecordMode, Stream, ModeCode);
    SaveBooleanToStream(P.FirstPosition, Stream, 11007);
    SaveBooleanToStream(P.LastPosition, Stream, 11008);
    WriteRecordID(static_cast<TQVLStream&>(Stream), P.RecordID, 11009);
    SaveValueToStream<int32_t>(P.IndexID, Stream, 11090);
}
// Mirrors SavePosition and must be given the same mode code. The mode is range-checked in LoadMode
// before the rest of the position is read.
TQVLCursorPosition LoadPosition(TQVLStream& Stream, int32_t ModeCode) {
    TQVLCursorPosition p;
    p.GetRecordMode = LoadMode(Stream, ModeCode);
    p.FirstPosition = LoadBooleanFromStream(Stream, 11007);
    p.LastPosition = LoadBooleanFromStream(Stream, 11008);
    p.RecordID = ReadRecordID(Stream, 11009);
    p.IndexID = LoadValueFromStream<int32_t>(Stream, 11090);
    return p;
}
} // namespace

void WriteGetRecordBufferRequest(TQVLStream& Stream, const TQVLCursorPosition& Position) {
    SavePosition(Stream, Position, 11006);
}
TQVLCursorPosition ReadGetRecordBufferRequest(TQVLStream& Stream) {
    return LoadPosition(Stream, 11006);
}
void WriteLoadRecordsRequest(TQVLStream& Stream, const TQVLLoadRecordsRequest& Request) {
    // The body is a complete position followed by the two values that only this request needs, so
    // a change to the position layout changes both fetch requests at once.
    SavePosition(Stream, Request.Position, 12238);
    SaveValueToStream<int32_t>(Request.NumRecords, Stream, 12337);
    SaveBooleanToStream(Request.DisableRecordBitmap, Stream, 12359);
}
TQVLLoadRecordsRequest ReadLoadRecordsRequest(TQVLStream& Stream) {
    TQVLLoadRecordsRequest r;
    r.Position = LoadPosition(Stream, 12238);
    r.NumRecords = LoadValueFromStream<int32_t>(Stream, 12337);
    r.DisableRecordBitmap = LoadBooleanFromStream(Stream, 12359);
    return r;
}

namespace {
// Codes for the four values of a position reply, in the order in which they are sent.
struct TPositionCodes {
    int32_t Result, First, Last, ID;
};
// Two requests answer with the same layout but report errors under different codes: the result of
// qvncqGetRecordBuffer has 11010, that of qvncqLoadRecords 12328. Any other request throws before
// the stream is used.
TPositionCodes PositionReplyCodes(TQVLCommunicationRequest Request) {
    if (Request == qvncqGetRecordBuffer) return {11010, 11134, 11135, 11136};
    if (Request == qvncqLoadRecords) return {12328, 12329, 12330, 12331};
    throw ERangeError();
}
} // namespace

void WritePositionReply(TQVLStream& Stream, TQVLCommunicationRequest Request,
                        const TQVLPositionReply& Reply) {
    const TPositionCodes c = PositionReplyCodes(Request);
    SaveValueToStream<uint8_t>(Reply.Result, Stream, c.Result);
    SaveBooleanToStream(Reply.FirstPosition, Stream, c.First);
    SaveBooleanToStream(Reply.LastPosition, Stream, c.Last);
    // Only the position is covered here; record contents are not part of this reply head and need
    // calls of their own.
    WriteRecordID(Stream, Reply.RecordID, c.ID);
}
TQVLPositionReply ReadPositionReply(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    const TPositionCodes c = PositionReplyCodes(Request);
    TQVLPositionReply r;
    const uint8_t result = LoadValueFromStream<uint8_t>(Stream, c.Result);
    // The byte is compared with the highest accepted result before the cast, and the exception
    // reports both the code for this request and the value found. A result added after
    // grrReloadCache needs a new limit here.
    if (result > grrReloadCache)
        throw EQVLException(c.Result, msg::BodyValueOutOfRange, {int32_t{result}});
    r.Result = static_cast<TQVLGetRecordResult>(result);
    r.FirstPosition = LoadBooleanFromStream(Stream, c.First);
    r.LastPosition = LoadBooleanFromStream(Stream, c.Last);
    r.RecordID = ReadRecordID(Stream, c.ID);
    return r;
}

void WriteRecordCountReply(TQVLStream& Stream, int64_t Count) {
    SaveValueToStream<int64_t>(Count, Stream, 11005);
}
int64_t ReadRecordCountReply(TQVLStream& Stream) {
    return LoadValueFromStream<int64_t>(Stream, 11005);
}

void WriteSetRecNoRequest(TQVLStream& Stream, const TQVLSetRecNoRequest& Request) {
    SaveValueToStream<int64_t>(Request.RecNo, Stream, 11020);
    SaveValueToStream<int32_t>(Request.IndexID, Stream, 11091);
}
TQVLSetRecNoRequest ReadSetRecNoRequest(TQVLStream& Stream) {
    // The record number takes 64 bits and the index ID 32, so the two reads cannot be swapped
    // without misreading both.
    TQVLSetRecNoRequest r;
    r.RecNo = LoadValueFromStream<int64_t>(Stream, 11020);
    r.IndexID = LoadValueFromStream<int32_t>(Stream, 11091);
    return r;
}

void WriteEditRequest(TQVLStream& Stream, const TQVLRecordID& RecordID) {
    WriteRecordID(Stream, RecordID, 11048);
}
TQVLRecordID ReadEditRequest(TQVLStream& Stream) { return ReadRecordID(Stream, 11048); }
void WriteCancelRequest(TQVLStream& Stream, const TQVLCancelRequest& Request) {
    SaveBooleanToStream(Request.ToInsert, Stream, 11050);
    WriteRecordID(Stream, Request.RecordID, 11051);
}
TQVLCancelRequest ReadCancelRequest(TQVLStream& Stream) {
    TQVLCancelRequest r;
    r.ToInsert = LoadBooleanFromStream(Stream, 11050);
    r.RecordID = ReadRecordID(Stream, 11051);
    return r;
}

// Sends a changed or new record: its identity, the new image, optionally the old image, then the
// BLOB values. RecordSize applies to both images and is not sent, so the receiver must get the
// same number from its own side.
void WritePostRequest(TQVLStream& Stream, const TQVLPostRequest& Request) {
    SaveBooleanToStream(Request.ToInsert, Stream, 11052);
    WriteRecordID(Stream, Request.RecordID, 11053);
    SaveValueToStream<int32_t>(Request.IndexID, Stream, 11097);
    WriteRecordBuffer(Stream, Request.NewRecord, Request.RecordSize, 11054);
    // The flag is stored inverted: true means that no old record follows. It has to precede the
    // image, because the reader decides from it whether to load RecordSize more bytes.
    SaveBooleanToStream(Request.OldRecord == nullptr, Stream, 11055);
    if (Request.OldRecord != nullptr)
        WriteRecordBuffer(Stream, Request.OldRecord, Request.RecordSize, 11056);
    // This check comes after the record images have been written, so when it throws, the stream
    // already holds part of a body and must not be sent.
    if (Request.BLOBs.size() > static_cast<size_t>(INT32_MAX)) throw ERangeError();
    SaveValueToStream<int32_t>(static_cast<int32_t>(Request.BLOBs.size()), Stream, 11228);
    for (const TQVLPostedBLOB& b : Request.BLOBs) {
        if (b.Data.size() > static_cast<size_t>(INT32_MAX)) throw ERangeError();
        SaveValueToStream<int32_t>(b.FieldNo, Stream, 11229);
        // The size travels in 64 bits although the save call below takes a 32-bit length, which is
        // why larger data is refused first. With the 4-byte field number this makes a 12-byte
        // header for each BLOB.
        SaveValueToStream<int64_t>(static_cast<int64_t>(b.Data.size()), Stream, 11230);
        // An empty BLOB still gets its header with size 0, so it counts towards the number sent,
        // but no data call is made for it.
        if (!b.Data.empty())
            SaveDataToStream(b.Data.data(), static_cast<int32_t>(b.Data.size()), Stream, 11230);
    }
}
// Reads up to the end of the record images and stops before the BLOBs. The caller goes on with
// ReadPostedBLOBCount once, then ReadPostedBLOBHeader and the data for each BLOB. OldRecord stays
// untouched when NoOldRecord is true.
TQVLPostRequestHead ReadPostRequestHead(TQVLStream& Stream, uint8_t* NewRecord,
                                        uint8_t* OldRecord, int32_t RecordSize) {
    TQVLPostRequestHead h;
    h.ToInsert = LoadBooleanFromStream(Stream, 11052);
    h.RecordID = ReadRecordID(Stream, 11053);
    h.IndexID = LoadValueFromStream<int32_t>(Stream, 11097);
    ReadRecordBuffer(Stream, NewRecord, RecordSize, 11054);
    h.NoOldRecord = LoadBooleanFromStream(Stream, 11055);
    if (!h.NoOldRecord) ReadRecordBuffer(Stream, OldRecord, RecordSize, 11056);
    return h;
}
int32_t ReadPostedBLOBCount(TQVLStream& Stream) {
    const int32_t n = LoadValueFromStream<int32_t>(Stream, 11228);
    // Each BLOB needs at least its 12-byte header, so the bytes left limit the count: with 100
    // left, 8 passes (96) and 9 is refused (108). The 64-bit product keeps a huge count from
    // wrapping round to a small number that would pass.
    if (n < 0 || int64_t(n) * 12 > StreamBytesLeft(Stream))
        throw EQVLException(11228, msg::BodyValueOutOfRange, {n});
    return n;
}
// Leaves the stream at the first byte of the BLOB's data. The caller must consume exactly Size
// bytes before asking for the next header, or the next field number is taken from the middle of
// the data.
TQVLPostedBLOBHeader ReadPostedBLOBHeader(TQVLStream& Stream) {
    TQVLPostedBLOBHeader h;
    h.FieldNo = LoadValueFromStream<int32_t>(Stream, 11229);
    h.Size = LoadValueFromStream<int64_t>(Stream, 11230);
    // Refuses a negative size or one beyond the end of the stream, so the caller can use Size for
    // a buffer without exceeding what was received. A size of 0 passes.
    if (h.Size < 0 || h.Size > StreamBytesLeft(Stream))
        throw EQVLException(11230, msg::BodyValueOutOfRange, {h.Size});
    return h;
}

void WriteDeleteRequest(TQVLStream& Stream, const TQVLDeleteRequest& Request) {
    WriteRecordID(Stream, Request.RecordID, 11061);
    SaveValueToStream<int32_t>(Request.IndexID, Stream, 11098);
}
TQVLDeleteRequest ReadDeleteRequest(TQVLStream& Stream) {
    TQVLDeleteRequest r;
    r.RecordID = ReadRecordID(Stream, 11061);
    r.IndexID = LoadValueFromStream<int32_t>(Stream, 11098);
    return r;
}

namespace {
// Codes for the seven values that answer a post or a delete, listed in sending order.
struct TChangeCodes {
    int32_t First, Last, ID, Reload, State, RecNo, Count;
};
// Posting and deleting share one reply layout with separate codes; RecNo, for instance, has 12332
// after a post and 12346 after a delete. Other requests throw.
TChangeCodes ChangeReplyCodes(TQVLCommunicationRequest Request) {
    if (Request == qvncqInternalPost) return {11057, 11058, 11059, 12339, 12348, 12332, 12333};
    if (Request == qvncqInternalDelete) return {11062, 11063, 11064, 12345, 12350, 12346, 12347};
    throw ERangeError();
}
} // namespace

// Besides the new position, the answer carries the table state, the record number and the record
// count, all in one body, so the client gets them without a further request.
void WriteChangeReply(TQVLStream& Stream, TQVLCommunicationRequest Request,
                      const TQVLChangeReply& Reply) {
    const TChangeCodes c = ChangeReplyCodes(Request);
    SaveBooleanToStream(Reply.FirstPosition, Stream, c.First);
    SaveBooleanToStream(Reply.LastPosition, Stream, c.Last);
    WriteRecordID(Stream, Reply.RecordID, c.ID);
    SaveBooleanToStream(Reply.Reload, Stream, c.Reload);
    SaveTableState(Reply.State, Stream, c.State);
    SaveValueToStream<int64_t>(Reply.RecNo, Stream, c.RecNo);
    SaveValueToStream<int64_t>(Reply.RecordCount, Stream, c.Count);
}
TQVLChangeReply ReadChangeReply(TQVLStream& Stream, TQVLCommunicationRequest Request) {
    const TChangeCodes c = ChangeReplyCodes(Request);
    TQVLChangeReply r;
    r.FirstPosition = LoadBooleanFromStream(Stream, c.First);
    r.LastPosition = LoadBooleanFromStream(Stream, c.Last);
    r.RecordID = ReadRecordID(Stream, c.ID);
    r.Reload = LoadBooleanFromStream(Stream, c.Reload);
    // The state block has the same 16-byte layout as in the table list answer, so both go through
    // LoadTableState and differ only in the code.
    r.State = LoadTableState(Stream, c.State);
    r.RecNo = LoadValueFromStream<int64_t>(Stream, c.RecNo);
    r.RecordCount = LoadValueFromStream<int64_t>(Stream, c.Count);
    return r;
}

void WriteActivateFiltersRequest(TQVLStream& Stream, const TQVLActivateFiltersRequest& Request) {
    SaveWideStringToStream(Request.FilterText, Stream, 11077);
    SaveBooleanToStream(Request.CaseInsensitive, Stream, 11079);
    SaveBooleanToStream(Request.PartialKey, Stream, 11080);
}
TQVLActivateFiltersRequest ReadActivateFiltersRequest(TQVLStream& Stream) {
    TQVLActivateFiltersRequest r;
    r.FilterText = LoadWide(Stream, 11077);
    r.CaseInsensitive = LoadBooleanFromStream(Stream, 11079);
    r.PartialKey = LoadBooleanFromStream(Stream, 11080);
    return r;
}

void WriteLocateRequest(TQVLStream& Stream, const TQVLLocateRequest& Request,
                        const std::vector<TQVLVariant*>& Values) {
    SaveValueToStream<int32_t>(Request.IndexID, Stream, 11114);
    SaveWideStringToStream(Request.KeyFields, Stream, 11115);
    SaveBooleanToStream(Request.CaseInsensitive, Stream, 11117);
    SaveBooleanToStream(Request.PartialKey, Stream, 11118);
    if (Values.size() > static_cast<size_t>(INT32_MAX)) throw ERangeError();
    SaveValueToStream<int32_t>(static_cast<int32_t>(Values.size()), Stream, 11119);
    // Each value writes itself, type included, so the count above is all the reader needs to split
    // them. The pointers are used without a test, so the vector must not contain null.
    for (TQVLVariant* v : Values) v->SaveToStream(Stream);
}
TQVLLocateRequest ReadLocateRequest(TQVLStream& Stream,
                                    std::vector<std::unique_ptr<TQVLVariant>>& Values) {
    TQVLLocateRequest r;
    r.IndexID = LoadValueFromStream<int32_t>(Stream, 11114);
    r.KeyFields = LoadWide(Stream, 11115);
    r.CaseInsensitive = LoadBooleanFromStream(Stream, 11117);
    r.PartialKey = LoadBooleanFromStream(Stream, 11118);
    // A value record takes at least its type byte and its size.
    const int32_t n = LoadCountFromStream(Stream, 11119, 5);
    // Old contents are dropped only once the fixed part and the count have been read; a failure
    // before this point leaves the caller's vector as it was.
    Values.clear();
    Values.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // The empty value is added before it is loaded, so the vector owns it from the start. If a
        // load throws, Values holds the earlier values plus the one that failed.
        Values.push_back(std::make_unique<TQVLVariant>());
        Values.back()->LoadFromStream(Stream);
    }
    return r;
}

// KeySize is not part of the body: both ends must work it out alike for the given index.
// KeyFieldCount is sent separately and does not affect how many key bytes are written.
void WriteFindKeyRequest(TQVLStream& Stream, const TQVLFindKeyRequest& Request,
                         const uint8_t* Key, int32_t KeySize) {
    SaveValueToStream<int32_t>(Request.IndexID, Stream, 11124);
    SaveValueToStream<uint8_t>(Request.SearchCondition, Stream, 11125);
    SaveValueToStream<int32_t>(Request.KeyFieldCount, Stream, 11126);
    WriteRecordBuffer(Stream, Key, KeySize, 11127);
}
TQVLFindKeyRequest ReadFindKeyRequest(TQVLStream& Stream, uint8_t* Key, int32_t KeySize) {
    TQVLFindKeyRequest r;
    r.IndexID = LoadValueFromStream<int32_t>(Stream, 11124);
    const uint8_t condition = LoadValueFromStream<uint8_t>(Stream, 11125);
    // scGreaterEqual is the highest search condition accepted. The test is made on the raw byte,
    // before it becomes an enum value that other code may switch on.
    if (condition > scGreaterEqual)
        throw EQVLException(11125, msg::BodyValueOutOfRange, {int32_t{condition}});
    r.SearchCondition = static_cast<TQVLSearchCondition>(condition);
    r.KeyFieldCount = LoadValueFromStream<int32_t>(Stream, 11126);
    ReadRecordBuffer(Stream, Key, KeySize, 11127);
    return r;
}

// Either end of the range may be missing. A null key is sent as a flag of true with no bytes after
// it; otherwise the flag is false and KeySize bytes follow. The size itself is not sent.
void WriteApplyRangeRequest(TQVLStream& Stream, const TQVLApplyRangeRequest& Request,
                            const uint8_t* StartKey, const uint8_t* EndKey, int32_t KeySize) {
    SaveValueToStream<int32_t>(Request.IndexID, Stream, 11130);
    SaveBooleanToStream(Request.StartExclusive, Stream, 11131);
    SaveBooleanToStream(Request.EndExclusive, Stream, 11132);
    SaveValueToStream<int32_t>(Request.StartKeyFieldCount, Stream, 11133);
    // Codes 11134 to 11136 are also used by the reply to qvncqGetRecordBuffer, so a code has to be
    // seen together with its request to identify the value.
    SaveValueToStream<int32_t>(Request.EndKeyFieldCount, Stream, 11134);
    SaveBooleanToStream(StartKey == nullptr, Stream, 11135);
    if (StartKey != nullptr) WriteRecordBuffer(Stream, StartKey, KeySize, 11136);
    SaveBooleanToStream(EndKey == nullptr, Stream, 11137);
    if (EndKey != nullptr) WriteRecordBuffer(Stream, EndKey, KeySize, 11138);
}
// Reads only the fixed part, so the caller can learn IndexID before providing key buffers.
// ReadRangeKey must then be called twice, for the start key first and the end key second.
TQVLApplyRangeRequest ReadApplyRangeHead(TQVLStream& Stream) {
    TQVLApplyRangeRequest r;
    r.IndexID = LoadValueFromStream<int32_t>(Stream, 11130);
    r.StartExclusive = LoadBooleanFromStream(Stream, 11131);
    r.EndExclusive = LoadBooleanFromStream(Stream, 11132);
    r.StartKeyFieldCount = LoadValueFromStream<int32_t>(Stream, 11133);
    r.EndKeyFieldCount = LoadValueFromStream<int32_t>(Stream, 11134);
    return r;
}
// Returns false when the sender had no key for this end of the range, and then leaves Key
// untouched. Start selects only the codes, not a place in the stream, so the order of the calls
// decides which key is read.
bool ReadRangeKey(TQVLStream& Stream, bool Start, uint8_t* Key, int32_t KeySize) {
    if (LoadBooleanFromStream(Stream, Start ? 11135 : 11137)) return false;
    ReadRecordBuffer(Stream, Key, KeySize, Start ? 11136 : 11138);
    return true;
}

void WriteReadBLOBRequest(TQVLStream& Stream, const TQVLReadBLOBRequest& Request) {
    SaveValueToStream<int32_t>(Request.FieldNo, Stream, 11217);
    WriteRecordID(Stream, Request.RecordID, 12452);
}
TQVLReadBLOBRequest ReadReadBLOBRequest(TQVLStream& Stream) {
    TQVLReadBLOBRequest r;
    r.FieldNo = LoadValueFromStream<int32_t>(Stream, 11217);
    r.RecordID = ReadRecordID(Stream, 12452);
    return r;
}
// The writer takes its code from the caller, while ReadBLOBSize uses a fixed 11219. The bytes are
// the same either way, because the code is not stored in the stream.
void WriteBLOBSize(TQVLStream& Stream, int64_t Size, int32_t Code) {
    SaveValueToStream<int64_t>(Size, Stream, Code);
}
int64_t ReadBLOBSize(TQVLStream& Stream) {
    const int64_t size = LoadValueFromStream<int64_t>(Stream, 11219);
    // The data is expected to follow the size in the same stream, so a size beyond the bytes left
    // is refused, as is a negative one. The data itself is left for the caller to read.
    if (size < 0 || size > StreamBytesLeft(Stream))
        throw EQVLException(11219, msg::BodyValueOutOfRange, {size});
    return size;
}

void WriteIsRecordExistsRequest(TQVLStream& Stream, const TQVLRecordID& RecordID) {
    WriteRecordID(Stream, RecordID, 11284);
}
TQVLRecordID ReadIsRecordExistsRequest(TQVLStream& Stream) { return ReadRecordID(Stream, 11284); }

namespace {
// Parallel to the flag lists of the two functions below. A table export has eight flags, without
// the stored function and view flags of the database export, so the two requests are not
// interchangeable.
constexpr int32_t ExportTableCodes[8] = {11735, 11736, 11737, 11738, 11739, 11740, 11741, 12133};
}
void WriteExportTableRequest(TQVLStream& Stream, const TQVLExportTableRequest& R) {
    const bool flags[8] = {R.ExportStructure, R.AddDropTableCommand, R.ExportIndexes,
                           R.AddDropIndexCommand, R.ExportData, R.ExportBLOBFields,
                           R.UseBracketsForNames, R.ExportForeignKeys};
    for (int i = 0; i < 8; ++i) SaveBooleanToStream(flags[i], Stream, ExportTableCodes[i]);
}
TQVLExportTableRequest ReadExportTableRequest(TQVLStream& Stream) {
    TQVLExportTableRequest r;
    // The pointers follow the order of the writer's array, so that index 7 is ExportForeignKeys
    // with code 12133 on both ends.
    bool* flags[8] = {&r.ExportStructure, &r.AddDropTableCommand, &r.ExportIndexes,
                      &r.AddDropIndexCommand, &r.ExportData, &r.ExportBLOBFields,
                      &r.UseBracketsForNames, &r.ExportForeignKeys};
    for (int i = 0; i < 8; ++i) *flags[i] = LoadBooleanFromStream(Stream, ExportTableCodes[i]);
    return r;
}
void WriteExportTableReply(TQVLStream& Stream, const WideString& Script) {
    SaveWideStringToStream(Script, Stream, 11734);
}
WideString ReadExportTableReply(TQVLStream& Stream) { return LoadWide(Stream, 11734); }

// ---- SQL requests ----------------------------------------------------------------------------------

void WriteExecSQLRequest(TQVLStream& Stream, const TQVLExecSQLRequest& Request,
                         TQVLSQLParams* Params) {
    SaveValueToStream<int32_t>(Request.Handle, Stream, 11690);
    // Handle 0 means that the statement text is sent along. Any other handle stands for a
    // statement the receiver is expected to know, and the text is left out.
    if (Request.Handle == 0) SaveWideStringToStream(Request.SQL, Stream, 11178);
    SaveBooleanToStream(Request.RequestLive, Stream, 11180);
    SaveBooleanToStream(Request.ReadOnly, Stream, 11181);
    SaveBooleanToStream(Request.CaseInsensitive, Stream, 12548);
    // A null list and an empty one are sent alike, as a flag of false with nothing after it, so
    // the receiver cannot tell them apart.
    const bool withParams = Params != nullptr && Params->GetCount() > 0;
    SaveBooleanToStream(withParams, Stream, 11691);
    if (withParams) Params->SaveToStream(Stream);
}

// First of two steps. It is separate so that the caller can act on the handle, for example to find
// the matching parameters, before it calls ReadExecSQLRequestRest.
int32_t ReadExecSQLHandle(TQVLStream& Stream) {
    return LoadValueFromStream<int32_t>(Stream, 11690);
}

// Second step. The caller must have stored the result of ReadExecSQLHandle in Request.Handle,
// because that value decides whether a text is expected next. Returns whether parameters were
// sent; when they were not, Params is left unchanged.
bool ReadExecSQLRequestRest(TQVLStream& Stream, TQVLExecSQLRequest& Request,
                            TQVLSQLParams& Params) {
    // With a handle other than 0 the stream holds no text, and Request.SQL keeps what the caller
    // had in it.
    if (Request.Handle == 0) Request.SQL = LoadWide(Stream, 11178);
    Request.RequestLive = LoadBooleanFromStream(Stream, 11180);
    Request.ReadOnly = LoadBooleanFromStream(Stream, 11181);
    Request.CaseInsensitive = LoadBooleanFromStream(Stream, 12548);
    const bool withParams = LoadBooleanFromStream(Stream, 11691);
    if (withParams) Params.LoadFromStream(Stream);
    return withParams;
}

// WithHandle leaves no trace in the stream, so both ends must settle it beforehand. If they
// disagree, the 4 bytes of the handle are taken for part of RowsAffected, or the reverse.
void WriteExecSQLReplyHead(TQVLStream& Stream, const TQVLExecSQLReply& Reply, bool WithHandle) {
    if (WithHandle) SaveValueToStream<int32_t>(Reply.Handle, Stream, 11692);
    SaveValueToStream<int64_t>(Reply.RowsAffected, Stream, 11182);
    SaveBooleanToStream(Reply.HasCursor, Stream, 11183);
    // Live is sent only when there is a cursor. Without one the reader leaves its field at the
    // initial value, and the head ends with the HasCursor flag.
    if (Reply.HasCursor) SaveBooleanToStream(Reply.Live, Stream, 11187);
}

TQVLExecSQLReply ReadExecSQLReplyHead(TQVLStream& Stream, bool WithHandle) {
    TQVLExecSQLReply r;
    if (WithHandle) r.Handle = LoadValueFromStream<int32_t>(Stream, 11692);
    r.RowsAffected = LoadValueFromStream<int64_t>(Stream, 11182);
    r.HasCursor = LoadBooleanFromStream(Stream, 11183);
    if (r.HasCursor) r.Live = LoadBooleanFromStream(Stream, 11187);
    return r;
}

// Sends the visible fields of a result only if a projection has been set; otherwise one zero byte
// is the whole output. The references follow the definitions without a count, as in
// WriteCursorDescription.
void WriteStaticResultProjection(TQVLStream& Stream, TQVLCursor& Cursor) {
    SaveValueToStream<uint8_t>(Cursor.FIsProjectionSet ? 1 : 0, Stream, 11620);
    if (!Cursor.FIsProjectionSet) return;
    Cursor.FVisibleFieldDefs.SaveToStream(Stream);
    for (int32_t i = 0; i < Cursor.FVisibleFieldDefs.Count(); ++i)
        SaveValueToStream<int32_t>(Cursor.FVisibleFieldDefs.GetDef(i)->FFieldNoReference, Stream,
                                   11185);
}

bool ReadStaticResultProjection(TQVLStream& Stream, TQVLFieldDefs& VisibleFieldDefs,
                                std::vector<int32_t>& References) {
    // Cleared before the flag is read, so References is empty when the function returns false and
    // cannot keep entries from an earlier call. VisibleFieldDefs is not touched in that case.
    References.clear();
    if (LoadValueFromStream<uint8_t>(Stream, 11620) == 0) return false;
    VisibleFieldDefs.LoadFromStream(Stream);
    const int32_t n = VisibleFieldDefs.Count();
    // The number of references comes from the definitions just loaded, and the bytes for them are
    // checked before the vector grows: 3 visible fields need 12 bytes.
    CheckStreamBytesLeft(Stream, int64_t(n) * 4, 11185);
    References.resize(static_cast<size_t>(n));
    for (int32_t& ref : References) ref = LoadValueFromStream<int32_t>(Stream, 11185);
    return true;
}

void WriteSQLUnprepareRequest(TQVLStream& Stream, int32_t Handle) {
    SaveValueToStream<int32_t>(Handle, Stream, 11687);
}

int32_t ReadSQLUnprepareRequest(TQVLStream& Stream) {
    return LoadValueFromStream<int32_t>(Stream, 11687);
}

} // namespace qvl
