/*
 * Works on a table that lives on the server by turning cursor operations into requests over the
 * session, and serves reads from a block of records in FCache when it can. An exchange takes the
 * session's lock, writes its body into the stream from Begin, sends it, checks the reply, reads
 * the answer in order and empties it. ReceiveServerCursor creates the cursor ID, cache and BLOB
 * transfer that later calls depend on, and CloseTable drops them. CurrentRecordID, FirstPosition
 * and LastPosition hold the position, which goes out with a load request and is replaced from the
 * reply.
 */
#include "net/remote/client_cursor.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "net/remote/client_replies.h"
#include "net/remote/client_blob_transfer.h"
#include "net/remote/client_session.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/schema/record_buffer.h"

namespace qvl {

namespace {

// Marked noreturn so that the refused methods with a result type need no return statement.
[[noreturn]] void NotSupported(int32_t Code) {
    throw EQVLException(Code, msg::OperationNotSupported);
}

// Records of MinCacheSize / MaxCacheSize bytes each: 1 when the quotient is 0 or either size is
// not positive. A size past 32 bits is a range error.
int32_t CacheRecords(int64_t CacheSize, int64_t Other, int32_t RecordSize) {
    // Both sizes are checked whichever one is divided, so the two calls in ReceiveServerCursor
    // fail alike. The limit also guarantees that the quotient fits int32_t.
    if (CacheSize > std::numeric_limits<int32_t>::max() ||
        Other > std::numeric_limits<int32_t>::max())
        throw ERangeError();
    if (CacheSize <= 0 || Other <= 0 || RecordSize <= 0) return 1;
    // 65536 bytes with records of 100 give 655; with records of 70000 the quotient is 0 and the
    // result 1, so a block has room for at least one record.
    const int64_t n = CacheSize / RecordSize;
    return n == 0 ? 1 : static_cast<int32_t>(n);
}

} // namespace

TQVLClientCursor::TQVLClientCursor() {
    FIsClientCursor = true;
}

TQVLClientCursor::~TQVLClientCursor() {
    // Closing talks to the server and can raise, and an exception leaving a destructor ends the
    // program. The second block is separate so that the members are released even when the close
    // failed.
    try {
        CloseTable();
    } catch (...) {
    }
    try {
        FBLOBStreams.clear();
        FBLOBCache.reset();
        FCache.reset();
    } catch (...) {
    }
}

// ---- The exchange -------------------------------------------------------------------------------

TQVLClientSession& TQVLClientCursor::Session() const {
    // The cast gives null both for a missing session and for one of another type, so a single test
    // covers the two.
    auto* session = dynamic_cast<TQVLClientSession*>(FSession);
    if (session == nullptr)
        throw EQVLException(50937, msg::RemoteCursorWithoutClientSession, {FTableName});
    return *session;
}

// Call with the exchange lock held: the stream returned is the session's own, and the body has to
// be complete before anyone else begins a command.
TQVLStream& TQVLClientCursor::Begin(TQVLCommunicationRequest Request) {
    TQVLClientSession& s = Session();
    s.BeginCommand(Request);
    return s.SentCommandDataStream();
}

TQVLStream& TQVLClientCursor::Answer() const {
    return Session().ReceivedCommandDataStream();
}

// With true, a missing answer raises, so the code after this call has a reply to look at.
void TQVLClientCursor::Exchange() {
    Session().SendCommandWithRetry(true);
}

void TQVLClientCursor::Check() {
    Session().CheckCommandReply(qvncplOperationSucceed);
}

// Tests the reply without raising, for requests where a negative answer is an ordinary result;
// Check is for those where it is an error.
bool TQVLClientCursor::AnswerIsYes() const {
    return Session().ReplyIs(qvncplYes);
}

// Sends and checks in one step, for requests that open a table or change its structure. The answer
// is left in place, so a caller that expects data reads it afterwards and then calls EndAnswer.
void TQVLClientCursor::Direct(int32_t SendCode, int32_t ReceiveCode) {
    TQVLClientSession& s = Session();
    s.SendCommandDirect(SendCode, ReceiveCode);
    s.CheckCommandReply(qvncplOperationSucceed);
}

// Reads from the current position of the answer, so whatever precedes the block in a reply has to
// be read first, as LoadRecords does with the position.
void TQVLClientCursor::LoadBlockIntoCache() {
    if (FCache == nullptr) throw EQVLException(12314, msg::NilPointerOccured);
    FCache->LoadFromStream(Answer());
}

void TQVLClientCursor::EndAnswer() {
    Session().ReceivedCommandDataStream().Empty();
}

TQVLRecordID TQVLClientCursor::BookmarkRecordID() const {
    // The bookmark must lie wholly inside the record buffer. The sum is done in 64 bits, so a
    // large offset cannot wrap round and pass the test.
    if (FCurrentRecordBuffer == nullptr || FBookmarkOffset < 0 ||
        int64_t(FBookmarkOffset) + RecordBookmarkSize > FRecordBufferSize)
        throw ERangeError();
    const uint8_t* bookmark = FCurrentRecordBuffer + FBookmarkOffset;
    // Four little-endian bytes are followed by two: 07 00 00 00 02 00 reads as {7, 2}.
    return TQVLRecordID{LoadLE<int32_t>(bookmark), LoadLE<uint16_t>(bookmark + 4)};
}

// ---- Tables -------------------------------------------------------------------------------------

void TQVLClientCursor::CreateTable(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                                   TQVLConstraintDefs* ConstraintDefs) {
    // Empty lists stand in for null arguments, because the request is written from references.
    TQVLFieldDefs noFields;
    TQVLIndexDefs noIndexes;
    TQVLConstraintDefs noConstraints;
    auto lock = Session().LockExchange();
    WriteCreateTableRequest(Begin(qvncqCreateTable), FTableName,
                            FieldDefs != nullptr ? *FieldDefs : noFields,
                            IndexDefs != nullptr ? *IndexDefs : noIndexes,
                            ConstraintDefs != nullptr ? *ConstraintDefs : noConstraints);
    Direct(11515, 11516);
}

void TQVLClientCursor::DeleteTable(bool Cascade) {
    auto lock = Session().LockExchange();
    WriteDeleteTableRequest(Begin(qvncqDeleteTable), {FTableName, Cascade});
    Direct(11517, 11518);
}

void TQVLClientCursor::EmptyTable() {
    auto lock = Session().LockExchange();
    WriteTableNameRequest(Begin(qvncqEmptyTable), qvncqEmptyTable, FTableName);
    Direct(11519, 11520);
}

void TQVLClientCursor::RenameTable(const WideString& NewTableName) {
    auto lock = Session().LockExchange();
    WriteNamePairRequest(Begin(qvncqRenameTable), qvncqRenameTable, {FTableName, NewTableName});
    Direct(11520, 11521);
    // Changed after the server has agreed, so a refused rename leaves the old name, which later
    // requests still send.
    FTableName = NewTableName;
}

void TQVLClientCursor::RenameField(const WideString& FieldName, const WideString& NewFieldName) {
    auto lock = Session().LockExchange();
    WriteRenameFieldRequest(Begin(qvncqRenameField), {FTableName, FieldName, NewFieldName});
    Direct(11522, 11523);
}

// The definitions passed in are ignored: the table is described by the server's reply. On an open
// cursor the call does nothing.
void TQVLClientCursor::OpenTableByFieldDefs(TQVLFieldDefs*, TQVLIndexDefs*,
                                            TQVLConstraintDefs*) {
    if (FIsOpen) return;
    auto lock = Session().LockExchange();
    WriteOpenTableRequest(Begin(qvncqOpenTable), {FTableName, FExclusive});
    Direct(11524, 11525);
    ReceiveServerCursor();
}

// Expects the server's cursor description in Answer() and the exchange lock held by the caller.
// The cursor is marked closed first and open near the end, so a raise in between does not leave a
// half-built cursor that passes for open.
void TQVLClientCursor::ReceiveServerCursor() {
    FIsOpen = false;
    FCursorID = -1;
    FirstPosition = true;
    LastPosition = false;
    const TQVLCursorDescription d = ReceiveCursorDescription(Answer(), *this);
    TQVLClientSession& s = Session();
    const int32_t minRecords = CacheRecords(s.GetMinCacheSize(), s.GetMaxCacheSize(), FRecordSize);
    const int32_t maxRecords = CacheRecords(s.GetMaxCacheSize(), s.GetMinCacheSize(), FRecordSize);
    FBLOBStreams.clear();
    FBLOBCache = std::make_unique<TQVLClientBLOBTransfer>(*this);
    // The larger of the two counts is the upper limit, so it cannot fall below the lower one:
    // sizes of 4000 and 1000 with records of 100 give 40 and 10, and the cache gets 40 and 40.
    FCache = std::make_unique<TQVLClientRecordCache>(minRecords, std::max(minRecords, maxRecords),
                                                     this);
    FCursorID = d.CursorID;
    FIsOpen = true;
    EndAnswer();
}

// Local state is dropped before the server is told. If the exchange raises, the cursor is already
// closed here, and a second call takes the short path without another request.
void TQVLClientCursor::CloseTable() {
    if (!FIsOpen) {
        CloseTableBase();
        return;
    }
    FFieldDefs.Clear();
    FVisibleFieldDefs.Clear();
    FIndexDefs.Clear();
    FConstraintDefs.Clear();
    FBLOBStreams.clear();
    FBLOBCache.reset();
    FIsOpen = false;
    // Kept because FCursorID is reset before the request that needs it is written.
    const int32_t id = FCursorID;
    FCursorID = -1;
    FCache.reset();
    CloseTableBase();
    TQVLClientSession& s = Session();
    auto lock = s.LockExchange();
    WriteCursorID(Begin(qvncqCloseTable), qvncqCloseTable, id);
    // A send or receive that returns false ends the close quietly, as there is nobody left to
    // answer; a failure reply that does arrive still raises.
    if (s.SendCommand() && s.ReceiveCommand()) s.CheckCommandReply(qvncplOperationSucceed);
}

void TQVLClientCursor::InternalInitFieldDefs() {
    SetRemoteRecordLayout(*this);
}

void TQVLClientCursor::AddIndex(TQVLIndexDef* IndexDef) {
    if (IndexDef == nullptr) throw EQVLException(10973, msg::NilPointerOccured);
    auto lock = Session().LockExchange();
    WriteAddIndexRequest(Begin(qvncqAddIndex), FTableName, *IndexDef);
    Direct(11528, 11529);
    // The local list follows after the server has accepted the index. It takes a copy, so IndexDef
    // remains the caller's.
    TQVLIndexDef* copy = FIndexDefs.AddCreated();
    copy->Assign(*IndexDef);
    UpdateIndexDefinitions();
}

void TQVLClientCursor::DeleteIndex(const WideString& Name) {
    auto lock = Session().LockExchange();
    WriteNamePairRequest(Begin(qvncqDeleteIndex), qvncqDeleteIndex, {FTableName, Name});
    Direct(11530, 11531);
    // The name may be absent from the local list; a negative number then leaves the list alone.
    const int32_t no = FIndexDefs.GetDefNumberByName(Name);
    if (no >= 0) FIndexDefs.Delete(no);
    UpdateIndexDefinitions();
}

void TQVLClientCursor::DeleteAllIndexes() {
    auto lock = Session().LockExchange();
    WriteTableNameRequest(Begin(qvncqDeleteAllIndexes), qvncqDeleteAllIndexes, FTableName);
    Direct(11532, 11533);
}

WideString TQVLClientCursor::ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
                                              bool ExportIndexes, bool AddDropIndexCommand,
                                              bool ExportData, bool ExportBLOBFields,
                                              bool UseBracketsForNames, bool ExportForeignKeys) {
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqExportTableToSQL);
    WriteCursorID(out, qvncqExportTableToSQL, FCursorID);
    WriteExportTableRequest(out, {ExportStructure, AddDropTableCommand, ExportIndexes,
                                  AddDropIndexCommand, ExportData, ExportBLOBFields,
                                  UseBracketsForNames, ExportForeignKeys});
    Direct(11520, 11521);
    // The script is taken out before EndAnswer empties the stream it is read from.
    WideString script = ReadExportTableReply(Answer());
    EndAnswer();
    return script;
}

TQVLTableState TQVLClientCursor::GetTableState() {
    auto lock = Session().LockExchange();
    WriteCursorID(Begin(qvncqGetTableStateCursor), qvncqGetTableStateCursor, FCursorID);
    Exchange();
    Check();
    const TQVLTableState state = ReadTableStateReply(Answer());
    EndAnswer();
    return state;
}

// ---- Records -------------------------------------------------------------------------------------

bool TQVLClientCursor::IsRecordExists() {
    // A yes from the cache is enough. A no is not final, since the record may lie outside the
    // block, so the server is asked.
    if (FCache != nullptr && FCache->IsRecordExists()) return true;
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqIsRecordExists);
    WriteCursorID(out, qvncqIsRecordExists, FCursorID);
    WriteIsRecordExistsRequest(out, CurrentRecordID);
    Exchange();
    const bool yes = AnswerIsYes();
    EndAnswer();
    return yes;
}

// Returns -1 when the cursor is not open. A loaded block knows the count, which saves an exchange.
int64_t TQVLClientCursor::GetRecordCount() {
    if (!FIsOpen || FCache == nullptr) return -1;
    if (FCache->GetLoaded()) return FCache->GetRecordCount();
    // No block yet (a cursor just opened): the server counts.
    auto lock = Session().LockExchange();
    WriteCursorID(Begin(qvncqGetRecordCount), qvncqGetRecordCount, FCursorID);
    Exchange();
    Check();
    const int64_t count = ReadRecordCountReply(Answer());
    EndAnswer();
    return count;
}

int64_t TQVLClientCursor::GetRecNo() {
    return FIsOpen && FCache != nullptr ? FCache->GetRecNo() : -1;
}

// The cache is tried first, and grrReloadCache means that the wanted record is not in the block.
TQVLGetRecordResult TQVLClientCursor::GetRecordBuffer(TQVLGetRecordMode GetRecordMode) {
    if (!FIsOpen || FCache == nullptr) return grrError;
    TQVLGetRecordResult result = FCache->GetRecordBuffer(GetRecordMode);
    if (result == grrReloadCache) {
        result = LoadRecords(GetRecordMode, false);
        // The server has already made the move, so the new block is read with grmCurrent. From
        // record 10 with grmNext it loads a block positioned on 11; asking for the next one again
        // would give 12.
        if (result == grrOK) result = FCache->GetRecordBuffer(grmCurrent);
    }
    if (result == grrOK) GetCalcFieldsAndBookMarkData(false);
    return result;
}

// Asks the server to move by Mode from the position held here and to send a block of records. The
// return value is the server's result for that move.
TQVLGetRecordResult TQVLClientCursor::LoadRecords(TQVLGetRecordMode Mode, bool Refresh) {
    if (FCache == nullptr) return grrError;
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqLoadRecords);
    WriteCursorID(out, qvncqLoadRecords, FCursorID);
    // Has to come before GetAllocatedRecords, whose value tells the server how many records to
    // send.
    FCache->CalculateNumRecords();
    TQVLLoadRecordsRequest r;
    r.Position = {Mode, FirstPosition, LastPosition, CurrentRecordID, FIndexID};
    r.NumRecords = FCache->GetAllocatedRecords();
    r.DisableRecordBitmap = Refresh;
    WriteLoadRecordsRequest(out, r);
    Exchange();
    Check();
    const TQVLPositionReply reply = ReadPositionReply(Answer(), qvncqLoadRecords);
    // Stored whatever the result, so this side agrees with the server about the position even when
    // no record was found.
    FirstPosition = reply.FirstPosition;
    LastPosition = reply.LastPosition;
    CurrentRecordID = reply.RecordID;
    // The block follows the position in the reply unless the result is grrError. A result that is
    // neither grrOK nor grrError therefore replaces the cached block too.
    if (reply.Result != grrError) LoadBlockIntoCache();
    EndAnswer();
    return reply.Result;
}

void TQVLClientCursor::InternalRefresh() {
    if (!FIsOpen) return;
    // The old block is forgotten first: when the server finds no record at the position (a
    // cursor that was empty), the next count and navigation ask it afresh instead of serving
    // the old block.
    if (FCache != nullptr) FCache->SetLoaded(false);
    (void)LoadRecords(grmCurrent, true);
}

void TQVLClientCursor::FoundOnServer() {
    // A block that holds no records answers every read with EOF: records came since (through
    // SQL or another cursor), so the next read loads a block around the one found.
    if (FCache != nullptr && FCache->GetLoaded() && FCache->GetRecordCount() <= 0)
        FCache->SetLoaded(false);
}

// Moves by record number, within the cached block when possible and through the server otherwise.
// An empty cursor is left as it is, flags included.
void TQVLClientCursor::SetRecNo(int64_t Value) {
    if (!FIsOpen || FCache == nullptr) return;
    // As the local engine: a number outside the records means the nearest end.
    const int64_t count = GetRecordCount();
    if (count == 0) return;
    // With 50 records, 0 becomes 1 and 80 becomes 50. A negative count means the number is
    // unknown, and Value then goes on unchanged.
    if (count > 0) Value = std::clamp<int64_t>(Value, 1, count);
    // False means that the block does not hold this number. The server then sends one that should,
    // and the call is repeated below to place the cache on the record.
    if (!FCache->SetRecNo(Value)) {
        auto lock = Session().LockExchange();
        TQVLStream& out = Begin(qvncqSetRecNo);
        WriteCursorID(out, qvncqSetRecNo, FCursorID);
        WriteSetRecNoRequest(out, {Value, FIndexID});
        Exchange();
        Check();
        LoadBlockIntoCache();
        EndAnswer();
        FCache->SetRecNo(Value);
    }
    // The cursor now stands on a record rather than before the first or after the last one.
    FirstPosition = LastPosition = false;
}

// Announces the edit to the server before the record is changed. Nothing changes locally, and a
// refusal raises from Check.
void TQVLClientCursor::InternalEdit() {
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqInternalEdit);
    WriteCursorID(out, qvncqInternalEdit, FCursorID);
    WriteEditRequest(out, CurrentRecordID);
    Exchange();
    Check();
    EndAnswer();
}

void TQVLClientCursor::InternalCancel(bool ToInsert) {
    ClearBLOBStreams(true);
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqInternalCancel);
    WriteCursorID(out, qvncqInternalCancel, FCursorID);
    WriteCancelRequest(out, {ToInsert, CurrentRecordID});
    Exchange();
    Check();
    EndAnswer();
}

// Sends the new and old record images with the waiting BLOB values, then takes over the record,
// position and counts that the server returns. If the server refuses, Check raises before the
// position or the cache is touched.
void TQVLClientCursor::InternalPost(bool ToInsert) {
    if (FCurrentRecordBuffer == nullptr) throw EQVLException(11028, msg::NilPointerOccured);
    // An edit goes to the record whose bookmark is in the buffer, which CurrentRecordID need not
    // match by now. An insert has no such record yet.
    if (!ToInsert) CurrentRecordID = BookmarkRecordID();
    // Drops writers that were not closed, so their changes are not sent. Values already closed
    // wait in FBLOBCache, which this call leaves alone.
    ClearBLOBStreams(true);
    auto lock = Session().LockExchange();
    TQVLPostRequest r;
    r.ToInsert = ToInsert;
    r.RecordID = CurrentRecordID;
    r.IndexID = FIndexID;
    // Both images are borrowed pointers, so the buffers must stay untouched until WritePostRequest
    // has copied them into the body.
    r.NewRecord = FCurrentRecordBuffer;
    r.OldRecord = FEditRecordBuffer;
    r.RecordSize = FRecordSize;
    TQVLStream& out = Begin(qvncqInternalPost);
    WriteCursorID(out, qvncqInternalPost, FCursorID);
    WritePostRequest(out, r);
    // The body ends with the BLOB values: the empty list just written gives way to the waiting
    // values.
    out.SetSize(out.GetSize() - 4);
    // The count is a 4-byte integer: a body of 120 bytes is cut to 116, and the real count starts
    // there. Without this position the values would not follow on from the record.
    out.SetPosition(out.GetSize());
    // The count has to be present in either case, so without a transfer object a zero is written
    // back.
    if (FBLOBCache != nullptr)
        FBLOBCache->SendModifiedBLOBValues(out);
    else
        SaveValueToStream<int32_t>(0, out, 11224);
    Exchange();
    Check();
    TQVLStream& in = Answer();
    const TQVLChangeReply reply = ReadChangeReply(in, qvncqInternalPost);
    // The record as the server stored it replaces the caller's buffer. It comes after the change
    // reply, so the two reads cannot be swapped.
    ReadRecordBuffer(in, FCurrentRecordBuffer, FRecordSize, 11037);
    EndAnswer();
    FirstPosition = reply.FirstPosition;
    LastPosition = reply.LastPosition;
    CurrentRecordID = reply.RecordID;
    // Tells the cache what the post did, so that it can adjust its block or, on Reload, know that
    // the block no longer serves.
    if (FCache != nullptr)
        FCache->InternalPost(ToInsert, reply.Reload, reply.RecNo, reply.RecordCount, reply.State);
    if (ToInsert) GetCalcFieldsAndBookMarkData(true);
}

// Deletes the record whose bookmark is in the buffer. Unlike the other changes, a refusal by the
// server does not raise: the caller has to look at FErrorCode, which is 0 on success and -3 on
// failure.
void TQVLClientCursor::InternalDelete() {
    CurrentRecordID = BookmarkRecordID();
    // The reply overwrites CurrentRecordID, while the cache still needs the ID of the record that
    // went.
    const TQVLRecordID old = CurrentRecordID;
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqInternalDelete);
    WriteCursorID(out, qvncqInternalDelete, FCursorID);
    WriteDeleteRequest(out, {CurrentRecordID, FIndexID});
    Exchange();
    FErrorCode = 0;
    // A lost connection is not caught here, because Exchange has run before the try; it raises as
    // elsewhere.
    try {
        Check();
    } catch (const EQVLException& e) {
        FErrorCode = -3;
        FErrorMessage = Utf8ToWide(e.what());
        // This early return has to empty the answer itself. Position and cache stay as they were,
        // since the record still exists.
        EndAnswer();
        return;
    }
    TQVLStream& in = Answer();
    const TQVLChangeReply reply = ReadChangeReply(in, qvncqInternalDelete);
    // A record follows in the reply when both numbers are 0 or more. Otherwise there is none to
    // read, and the buffer keeps its content.
    if (reply.RecNo >= 0 && reply.RecordCount >= 0)
        ReadRecordBuffer(in, FCurrentRecordBuffer, FRecordSize, 11043);
    EndAnswer();
    FirstPosition = reply.FirstPosition;
    LastPosition = reply.LastPosition;
    CurrentRecordID = reply.RecordID;
    if (FCache != nullptr)
        FCache->InternalDelete(old, reply.Reload, reply.RecNo, reply.RecordCount, reply.State);
}

void TQVLClientCursor::ActivateFilters(const WideString& FilterText, bool CaseInsensitive,
                                       bool PartialKey) {
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqActivateFilters);
    WriteCursorID(out, qvncqActivateFilters, FCursorID);
    WriteActivateFiltersRequest(out, {FilterText, CaseInsensitive, PartialKey});
    Exchange();
    Check();
    // The reply carries a block read under the filter. It replaces the cached one, which still
    // held records that the filter may exclude.
    LoadBlockIntoCache();
    EndAnswer();
}

void TQVLClientCursor::DeactivateFilters() {
    // While an SQL filter is set, the call returns without asking the server, and the cached block
    // stays.
    if (FSQLFilterExpression != nullptr) return;
    auto lock = Session().LockExchange();
    WriteCursorID(Begin(qvncqDeactivateFilters), qvncqDeactivateFilters, FCursorID);
    Exchange();
    Check();
    LoadBlockIntoCache();
    EndAnswer();
}

// Searches on the server. A miss returns false and leaves the position and the record buffer
// unchanged.
bool TQVLClientCursor::Locate(const WideString& KeyFields,
                              const std::vector<TQVLVariant*>& KeyValues, bool CaseInsensitive,
                              bool PartialKey) {
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqLocate);
    WriteCursorID(out, qvncqLocate, FCursorID);
    WriteLocateRequest(out, {FIndexID, KeyFields, CaseInsensitive, PartialKey}, KeyValues);
    Exchange();
    if (!AnswerIsYes()) {
        EndAnswer();
        return false;
    }
    TQVLStream& in = Answer();
    // The reply holds the record ID and then the record, so the buffer already shows the record
    // found when this returns.
    CurrentRecordID = ReadRecordID(in, 11122);
    ReadRecordBuffer(in, FCurrentRecordBuffer, FRecordSize, 11123);
    EndAnswer();
    FirstPosition = false;
    LastPosition = false;
    FoundOnServer();
    return true;
}

// Like Locate, but searches by FKeyBuffer in the current index. The reply holds the record ID
// alone, so the record buffer still has the earlier record until the caller reads again.
bool TQVLClientCursor::FindKey(TQVLSearchCondition SearchCondition) {
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqFindKey);
    WriteCursorID(out, qvncqFindKey, FCursorID);
    WriteFindKeyRequest(out, {FIndexID, SearchCondition, FKeyFieldCount}, FKeyBuffer,
                        FKeyBuffer != nullptr ? FKeyBufferSize : 0);
    Exchange();
    if (!AnswerIsYes()) {
        EndAnswer();
        return false;
    }
    CurrentRecordID = ReadRecordID(Answer(), 11129);
    EndAnswer();
    FirstPosition = false;
    LastPosition = false;
    FoundOnServer();
    return true;
}

void TQVLClientCursor::ResetRange() {
    // The pointers are forgotten even on a closed cursor. The buffers themselves are not freed
    // here.
    FRangeStartBuffer = FRangeEndBuffer = nullptr;
    // A closed cursor has no ID on the server, so there is no range there to reset.
    if (!FIsOpen) return;
    auto lock = Session().LockExchange();
    WriteCursorID(Begin(qvncqResetRange), qvncqResetRange, FCursorID);
    Exchange();
    Check();
    LoadBlockIntoCache();
    EndAnswer();
}

void TQVLClientCursor::ApplyRange(uint8_t* StartBuffer, uint8_t* EndBuffer,
                                  int32_t StartKeyFieldCount, int32_t EndKeyFieldCount,
                                  bool StartExclusive, bool EndExclusive) {
    auto lock = Session().LockExchange();
    TQVLStream& out = Begin(qvncqApplyRange);
    WriteCursorID(out, qvncqApplyRange, FCursorID);
    WriteApplyRangeRequest(out,
                           {FIndexID, StartExclusive, EndExclusive, StartKeyFieldCount,
                            EndKeyFieldCount},
                           StartBuffer, EndBuffer, FKeyBufferSize);
    Exchange();
    Check();
    LoadBlockIntoCache();
    EndAnswer();
    // Recorded after the server has accepted the range, so a refused call leaves the earlier one
    // on record. The pointers are stored without copying, so the buffers have to outlive the
    // range.
    FRangeStartBuffer = StartBuffer;
    FRangeEndBuffer = EndBuffer;
    FRangeStartKeyFieldCount = StartKeyFieldCount;
    FRangeEndKeyFieldCount = EndKeyFieldCount;
    FRangeStartExclusive = StartExclusive;
    FRangeEndExclusive = EndExclusive;
}

// ---- BLOBs ---------------------------------------------------------------------------------------

TQVLStream* TQVLClientCursor::InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                                       TQVLBLOBOpenMode OpenMode) {
    // The transfer object exists from ReceiveServerCursor until CloseTable. A missing one gives
    // the same code that the transfer uses for a cursor that is not open.
    if (FBLOBCache == nullptr) throw EQVLException(11209, msg::NilPointerOccured);
    return FBLOBCache->InternalCreateBlobStream(Session(), FCursorID, ToInsert, FieldNo,
                                                OpenMode);
}

void TQVLClientCursor::InternalCloseBLOB(int32_t FieldNo) {
    if (FBLOBCache == nullptr) throw EQVLException(11221, msg::NilPointerOccured);
    FBLOBCache->InternalCloseBLOB(FieldNo);
}

// Without a transfer object a full clear still empties FBLOBStreams, while a WriteOnly call does
// nothing.
void TQVLClientCursor::ClearBLOBStreams(bool WriteOnly) {
    if (FBLOBCache != nullptr)
        FBLOBCache->ClearBLOBStreams(WriteOnly);
    else if (!WriteOnly)
        FBLOBStreams.clear();
}

// ---- Refused -------------------------------------------------------------------------------------

bool TQVLClientCursor::RepairTable(AnsiString&, TQVLBaseSession*, TQVLConstraintDefs*) {
    NotSupported(11510);
}
void TQVLClientCursor::AddForeignKey(TQVLConstraintDefForeignKey*) {
    NotSupported(11585);
}
void TQVLClientCursor::DeleteConstraint(const WideString&, bool, bool) {
    NotSupported(11485);
}
WideString TQVLClientCursor::FindIndex(const TQVLWideStringList*, const TQVLWideStringList*,
                                       const TQVLWideStringList*) {
    NotSupported(11383);
}
void TQVLClientCursor::DeleteVisibleRecords() {
    NotSupported(11303);
}
void TQVLClientCursor::UpdateVisibleRecords(const std::vector<WideString>&,
                                            const std::vector<TQVLVariant*>&, bool) {
    NotSupported(11459);
}
void TQVLClientCursor::ApplyProjection(const TQVLWideStringList*, const TQVLWideStringList*) {
    NotSupported(11069);
}
void TQVLClientCursor::SetSQLFilter(TQVLSearchExpression*) {
    NotSupported(11070);
}
int64_t TQVLClientCursor::LastAutoincValue(int32_t) {
    NotSupported(11137);
}
void TQVLClientCursor::SetLastAutoincValue(int64_t, int32_t) {
    NotSupported(11138);
}
void TQVLClientCursor::LockTable(bool) {
    NotSupported(11568);
}
void TQVLClientCursor::UnlockTable(bool) {
    NotSupported(11569);
}
// Loading and saving a whole table raise messages of their own instead of
// msg::OperationNotSupported.
void TQVLClientCursor::LoadTableFromStream(TQVLStream&) {
    throw EQVLException(10925, msg::RemoteCannotLoadTable);
}
void TQVLClientCursor::SaveTableToStream(TQVLStream&, TQVLCompressionAlgorithm, uint8_t, int32_t,
                                         bool, bool) {
    throw EQVLException(10926, msg::RemoteCannotSaveTable);
}

} // namespace qvl

namespace qvl {

// Registers how a client session gets its cursors, so it has to run before the first one is asked
// for. The cursor comes back set up but not open.
void InstallClientCursorFactory() {
    SetClientCursorFactory([](TQVLClientSession& Session, const WideString& TableName) {
        auto cursor = std::make_unique<TQVLClientCursor>();
        // A borrowed pointer: the session has to outlive the cursor, whose destructor may still
        // send a close request through it.
        cursor->FSession = &Session;
        cursor->FTableName = TableName;
        cursor->FCaseInsensitive = Session.GetCaseInsensitive();
        return std::unique_ptr<TQVLCursor>(std::move(cursor));
    });
}

} // namespace qvl
