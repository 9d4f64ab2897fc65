/*
 * Serves a client's cursor requests by running them on an engine cursor held on the server. A
 * handler typically decodes its request from the session's received stream, moves the engine
 * cursor to the index and position named there, lends it a record buffer, calls the engine, writes
 * the outcome to the sent stream and ends with SendCommand. Blocks of records go through FCache,
 * which is emptied again once a block is sent. The table state stored in that cache links
 * requests: a post or delete compares it with the table's present state to tell the client whether
 * to reload. Old field values for update events also span requests, read at edit and used at post.
 */
#include "server/cursor/server_cursor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/field_types.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/variant.h"
#include "dataset/components/qvl_query.h"
#include "engines/local/local_cursor.h"
#include "net/command/request_bodies.h"
#include "platform/format.h"
#include "storage/schema/index_def.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/base_session.h"
#include "storage/table/table_data.h"
#include "server/session/server_session.h"

namespace qvl {

namespace {

// A record buffer of the running request: the engine cursor's current buffer while the request
// runs, released when it ends whatever happened.
class TRequestBuffer {
public:
    // FHeld is declared before FBuffer, so the previous current buffer is recorded before the new
    // one is allocated. With MakeCurrent false the buffer is scratch space and the cursor keeps
    // the one it had.
    TRequestBuffer(TQVLCursor& Cursor, bool MakeCurrent = true)
        : FCursor(Cursor), FHeld(Cursor.FCurrentRecordBuffer), FBuffer(Cursor.AllocateRecordBuffer()) {
        if (MakeCurrent) FCursor.FCurrentRecordBuffer = FBuffer;
    }
    ~TRequestBuffer() {
        // The earlier buffer is put back only if this one is still current, so a pointer the
        // request has since moved elsewhere is left alone. Nested holders unwind in reverse order,
        // each restoring what it found.
        if (FCursor.FCurrentRecordBuffer == FBuffer) FCursor.FCurrentRecordBuffer = FHeld;
        // The cursor must not keep an edit pointer into memory that is about to be freed.
        if (FCursor.FEditRecordBuffer == FBuffer) FCursor.FEditRecordBuffer = nullptr;
        // The destructor may run while another exception is unwinding, where a second one would
        // end the process.
        try {
            FCursor.FreeRecordBuffer(FBuffer);
        } catch (...) {
        }
    }
    TRequestBuffer(const TRequestBuffer&) = delete;
    TRequestBuffer& operator=(const TRequestBuffer&) = delete;
    uint8_t* Get() const noexcept { return FBuffer; }

private:
    TQVLCursor& FCursor;
    // The buffer that was current when this one was made; it is not owned here and is never freed
    // here.
    uint8_t* FHeld;
    uint8_t* FBuffer;
};

// The number of names in a ";"- or ","-separated list of key fields.
int32_t KeyFieldNameCount(const WideString& KeyFields) {
    // A name starts at the first character that is neither a separator nor a space, and only a
    // separator ends it. So "First Name;City" counts 2, and "A;;B," also counts 2, because empty
    // entries start no name.
    int32_t count = 0;
    bool inName = false;
    for (char16_t ch : KeyFields) {
        if (ch == u';' || ch == u',') {
            inName = false;
        } else if (ch != u' ' && !inName) {
            inName = true;
            ++count;
        }
    }
    return count;
}

// The bytes of a BLOB slot that name the stored value (the changed mark aside).
constexpr size_t BLOBReferenceSize = 6;

// True when both buffers hold the same NULL state and stored reference in BLOB field FieldNo.
bool SameBLOBReference(const uint8_t* Left, const uint8_t* Right, int32_t FieldNo,
                       const TQVLFieldDef& Def) noexcept {
    // The NULL bits are compared first. Two NULL fields are equal whatever bytes their slots hold,
    // and a NULL never equals a value.
    const bool leftNull = IsNullBitSet(Left, FieldNo);
    if (leftNull != IsNullBitSet(Right, FieldNo)) return false;
    return leftNull || std::memcmp(Left + Def.FMemoryOffset, Right + Def.FMemoryOffset,
                                   BLOBReferenceSize) == 0;
}

// Gives BLOB field FieldNo of Record the slot of Stored (nil: no value), unmarked.
void CopyBLOBSlot(uint8_t* Record, const uint8_t* Stored, int32_t FieldNo,
                  const TQVLFieldDef& Def) noexcept {
    uint8_t* slot = Record + Def.FMemoryOffset;
    const bool isNull = Stored == nullptr || IsNullBitSet(Stored, FieldNo);
    if (isNull)
        std::memset(slot, 0, static_cast<size_t>(Def.FMemoryDataSize));
    else
        std::memcpy(slot, Stored + Def.FMemoryOffset, static_cast<size_t>(Def.FMemoryDataSize));
    // The copy above takes the whole slot, the changed mark included, so the mark has to be
    // cleared after it and not before.
    TQVLTableData::SetBLOBModified(false, Record, Def);
    SetNullBit(Record, FieldNo, isNull);
}

// Empties the record cache when it goes out of scope (after the block it held is sent, or on
// failure).
struct TEmptiedCache {
    // A reference, so the cache must outlive the guard. Declare the guard before the cache is
    // filled, so that a throwing load empties it too.
    TQVLServerRecordCache& Cache;
    ~TEmptiedCache() {
        try {
            Cache.Realloc(0);
        } catch (...) {
        }
    }
};

} // namespace

// Converts the session's smallest and largest cache sizes into record counts using the record size
// of this engine cursor, so the cache works within limits that fit the table.
TQVLServerCursor::TQVLServerCursor(TQVLLocalCursor* Cursor, TQVLQuery* Query,
                                   TQVLServerSession& Session, int32_t CursorID)
    : FCursorID(CursorID), FLocalCursor(Cursor), FQuery(Query), FSession(&Session) {
    const int32_t size = Cursor->FRecordSize;
    FCache = std::make_unique<TQVLServerRecordCache>(
        TQVLServerRecordCache::RecordsForCacheSize(Session.GetMinCacheSize(), size), Cursor, this,
        TQVLServerRecordCache::RecordsForCacheSize(Session.GetMaxCacheSize(), size));
}

// Makes a cursor that has an ID but is given no engine cursor, query or session, and builds no
// cache.
TQVLServerCursor::TQVLServerCursor(int32_t CursorID) : FCursorID(CursorID) {}

// Teardown goes from the dependants down: the cache, which was built on the engine cursor, then
// the range, whose key buffers are freed through that cursor, then the cursor or its query. Each
// step swallows its own exceptions so that a failure in one does not skip the next.
TQVLServerCursor::~TQVLServerCursor() {
    try {
        FCache.reset();
    } catch (...) {
    }
    if (FLocalCursor != nullptr) {
        try {
            ResetRange(true);
        } catch (...) {
        }
    }
    FreeFieldValueArrays();
    if (FQuery != nullptr) {
        try {
            // With a query, the engine cursor is not deleted here; the query is taken out of the
            // session and destroyed instead. The flag is set first because it has to be in place
            // when teardown starts.
            if (FLocalCursor != nullptr) FLocalCursor->FDoNotUnlockTable = FForcedDestroy;
            std::unique_ptr<TQVLQuery> query =
                FSession != nullptr ? FSession->TakeQuery(FQuery) : nullptr;
            query.reset();
        } catch (...) {
        }
    } else if (FLocalCursor != nullptr) {
        try {
            FLocalCursor->FDoNotUnlockTable = FForcedDestroy;
            delete FLocalCursor;
        } catch (...) {
        }
    }
    FLocalCursor = nullptr;
}

// Without a session there are no server network settings to ask, so the cache's default limit
// applies.
int64_t TQVLServerCursor::GetMaxRecordBlockSize() const {
    if (FSession == nullptr) return TQVLServerRecordCache::DefaultMaxRecordBlockSize;
    return FSession->Server().NetworkSettings().Limits.MaxRecordBlockSize;
}

// Handlers reach the engine cursor through this check, so a server cursor that has none fails with
// error 11218 instead of dereferencing null.
TQVLLocalCursor& TQVLServerCursor::C() const {
    if (FLocalCursor == nullptr) throw EQVLException(11218, msg::NilPointerOccured);
    return *FLocalCursor;
}

// ---- Checks of client values ----------------------------------------------------------------------

void TQVLServerCursor::SetIndex(int32_t IndexID) {
    // Turns the client's index ID into a name, looking in the cursor's own definitions first and
    // then in those from GetIndexDefs. An ID of -1 means no index and gives the empty name. An
    // unknown ID throws before the cursor's index is touched, and an unchanged ID returns without
    // setting it again.
    TQVLLocalCursor& c = C();
    if (IndexID == c.GetIndexID()) return;
    WideString name;
    if (IndexID != -1) {
        const TQVLMetaObjectDef* def = c.FIndexDefs.GetDefByObjectId(IndexID);
        if (def == nullptr) def = c.GetIndexDefs()->GetDefByObjectId(IndexID);
        if (def == nullptr)
            throw EQVLException(50864, msg::RecordCacheUnknownIndex,
                                {int64_t(IndexID), c.FTableName});
        name = def->GetName();
    }
    c.SetIndexName(name);
}

// Tests the ID by making it the cursor's current record, since IsRecordExists takes no argument.
// On failure the former ID is put back; on success the tested ID stays current, and the first and
// last flags are not changed.
void TQVLServerCursor::CheckRecordID(const TQVLRecordID& RecordID) {
    TQVLLocalCursor& c = C();
    const TQVLRecordID held = c.CurrentRecordID;
    c.CurrentRecordID = RecordID;
    bool exists = false;
    try {
        exists = c.IsRecordExists();
    } catch (...) {
        c.CurrentRecordID = held;
        throw;
    }
    if (!exists) {
        c.CurrentRecordID = held;
        throw EQVLException(50865, msg::SrvRecordNotInTable,
                            {int32_t{RecordID.PageNo}, int32_t{RecordID.PageItemNo}, c.FTableName});
    }
}

// The field number comes from the request, so its range is tested before GetDef is called with it.
// With 5 visible fields, 0 to 4 pass the range test, and the field must then also have a BLOB base
// type.
void TQVLServerCursor::CheckBLOBField(int32_t FieldNo) const {
    TQVLLocalCursor& c = C();
    if (FieldNo < 0 || FieldNo >= c.FVisibleFieldDefs.Count() ||
        !IsBLOBBaseType(c.FVisibleFieldDefs.GetDef(FieldNo)->FBaseFieldType))
        throw EQVLException(50866, msg::SrvNotBLOBField, {FieldNo, c.FTableName});
}

// Gives 0 when no index is set or its definition is not found as a TQVLIndexDef. ApplyRange then
// accepts only key field counts of 0, and FindKey, which needs at least 1, accepts none.
int32_t TQVLServerCursor::IndexFieldCount() const {
    TQVLLocalCursor& c = C();
    if (c.GetIndexID() == -1) return 0;
    const auto* def = dynamic_cast<const TQVLIndexDef*>(c.FIndexDefs.GetDefByObjectId(c.GetIndexID()));
    return def != nullptr ? def->GetColumnCount() : 0;
}

// Stores the position unchecked; handlers that need a live record call CheckRecordID first.
void TQVLServerCursor::SetPosition(bool FirstPosition, bool LastPosition,
                                   const TQVLRecordID& RecordID) {
    TQVLLocalCursor& c = C();
    c.FirstPosition = FirstPosition;
    c.LastPosition = LastPosition;
    c.CurrentRecordID = RecordID;
}

// ---- Reading ------------------------------------------------------------------------------------

void TQVLServerCursor::GetRecordCount() {
    WriteRecordCountReply(FSession->SentCommandDataStream(), C().GetRecordCount());
    FSession->SendCommand();
}

void TQVLServerCursor::GetRecordBuffer() {
    // The client sends its position with the request and gets the new one back, so the result does
    // not depend on where an earlier request left the engine cursor.
    TQVLLocalCursor& c = C();
    const TQVLCursorPosition p = ReadGetRecordBufferRequest(FSession->ReceivedCommandDataStream());
    SetIndex(p.IndexID);
    SetPosition(p.FirstPosition, p.LastPosition, p.RecordID);
    // Has to be current before the read below, because the engine fills the cursor's current
    // buffer and the reply is written from it.
    TRequestBuffer buffer(c);
    TQVLPositionReply reply;
    reply.Result = c.GetRecordBuffer(p.GetRecordMode);
    reply.FirstPosition = c.FirstPosition;
    reply.LastPosition = c.LastPosition;
    reply.RecordID = c.CurrentRecordID;
    TQVLMemoryStream& out = FSession->SentCommandDataStream();
    WritePositionReply(out, qvncqGetRecordBuffer, reply);
    // Record bytes follow the position only on grrOK; for other results the reply ends with the
    // position.
    if (reply.Result == grrOK) WriteRecordBuffer(out, buffer.Get(), c.FRecordSize, 11011);
    FSession->SendCommand();
}

void TQVLServerCursor::SendRecordBlock() {
    FCache->SaveToStream(FSession->SentCommandDataStream());
}

void TQVLServerCursor::SetRecNo() {
    (void)C(); // the cache reads through the engine cursor
    const TQVLSetRecNoRequest r = ReadSetRecNoRequest(FSession->ReceivedCommandDataStream());
    // Created before SetRecNo fills the cache and destroyed after SendCommand, so the records are
    // still there while the block is written.
    const TEmptiedCache empty{*FCache};
    FCache->SetRecNo(r.IndexID, r.RecNo);
    SendRecordBlock();
    FSession->SendCommand();
}

void TQVLServerCursor::LoadRecords() {
    TQVLLocalCursor& c = C();
    const TQVLLoadRecordsRequest r = ReadLoadRecordsRequest(FSession->ReceivedCommandDataStream());
    SetIndex(r.Position.IndexID);
    SetPosition(r.Position.FirstPosition, r.Position.LastPosition, r.Position.RecordID);
    // The requested count has to reach the cache before Load, which is told only the direction.
    FCache->SetNumRecords(r.NumRecords);
    if (r.DisableRecordBitmap) c.DisableRecordBitmap();
    TRequestBuffer buffer(c);
    // The lock is held from before the load until the reply has been sent, so the position, table
    // state and records are gathered under one lock.
    c.LockTable(false);
    // Built only after LockTable has returned, so a failed lock is not unlocked. Being declared
    // last it runs first: the cache is emptied, the table unlocked, and then the record buffer is
    // freed.
    struct TRelease {
        TQVLLocalCursor& C;
        TQVLServerRecordCache& Cache;
        ~TRelease() {
            try {
                Cache.Realloc(0);
            } catch (...) {
            }
            try {
                C.UnlockTable(false);
            } catch (...) {
            }
        }
    } release{c, *FCache};
    TQVLPositionReply reply;
    reply.Result = FCache->Load(r.Position.GetRecordMode);
    reply.FirstPosition = c.FirstPosition;
    reply.LastPosition = c.LastPosition;
    reply.RecordID = c.CurrentRecordID;
    WritePositionReply(FSession->SentCommandDataStream(), qvncqLoadRecords, reply);
    // On grrError the client gets the position reply alone, and the state kept for later
    // comparisons is not changed.
    if (reply.Result != grrError) {
        FState = c.GetTableState();
        // This is the state NeedsReload later compares with, so it should describe the table as it
        // was when this block was loaded.
        FCache->SetState(FState);
        SendRecordBlock();
    }
    FSession->SendCommand();
}

// Replies with the first block of the cursor's new view after a filter or range change. With
// FirstPosition set and LastPosition cleared, grmNext starts reading from the top.
void TQVLServerCursor::SendFreshBlock() {
    TQVLLocalCursor& c = C();
    c.FirstPosition = true;
    c.LastPosition = false;
    const TEmptiedCache empty{*FCache};
    TRequestBuffer buffer(c);
    FCache->Load(grmNext);
    SendRecordBlock();
    FSession->SendCommand();
}

void TQVLServerCursor::ActivateFilters() {
    const TQVLActivateFiltersRequest r =
        ReadActivateFiltersRequest(FSession->ReceivedCommandDataStream());
    // If the engine rejects the filter by throwing, the call below is not reached and no block is
    // written.
    C().ActivateFilters(r.FilterText, r.CaseInsensitive, r.PartialKey);
    SendFreshBlock();
}

void TQVLServerCursor::DeactivateFilters() {
    C().DeactivateFilters();
    SendFreshBlock();
}

// Frees the two keys in separate try blocks, so failing on the start key does not leave the end
// key behind. Both pointers are nulled whatever happened, which makes a second call harmless.
void TQVLServerCursor::FreeRangeKeys() noexcept {
    TQVLLocalCursor* c = FLocalCursor;
    if (c == nullptr) return;
    try {
        if (FRangeStartKey != nullptr) c->FreeRecordBuffer(FRangeStartKey);
    } catch (...) {
    }
    try {
        if (FRangeEndKey != nullptr) c->FreeRecordBuffer(FRangeEndKey);
    } catch (...) {
    }
    FRangeStartKey = FRangeEndKey = nullptr;
}

// DoNotSendReply is for internal use: the destructor and ApplyRange drop the old range without
// answering the client.
void TQVLServerCursor::ResetRange(bool DoNotSendReply) {
    TQVLLocalCursor& c = C();
    // The engine cursor lets go of the keys before they are freed.
    c.ResetRange();
    FreeRangeKeys();
    if (!DoNotSendReply) SendFreshBlock();
}

void TQVLServerCursor::ApplyRange() {
    TQVLLocalCursor& c = C();
    // The old range goes before the request is decoded, so a request that then fails leaves the
    // cursor with no range rather than the former one.
    ResetRange(true);
    TQVLMemoryStream& in = FSession->ReceivedCommandDataStream();
    const TQVLApplyRangeRequest r = ReadApplyRangeHead(in);
    SetIndex(r.IndexID);
    // The counts are checked against the index just set, so SetIndex has to come first. For an
    // index of 3 columns, 0 to 3 pass for either bound and 4 throws.
    const int32_t fields = IndexFieldCount();
    for (const int32_t count : {r.StartKeyFieldCount, r.EndKeyFieldCount})
        if (count < 0 || count > fields)
            throw EQVLException(50867, msg::SrvKeyFieldCountOutOfRange, {count, fields});
    const int32_t keySize = c.FKeyBufferSize;
    uint8_t* start = c.AllocateKeyRecordBuffer();
    uint8_t* end = nullptr;
    try {
        // The keys follow the request head in the stream, start before end, and must be read in
        // that order. When ReadRangeKey returns false for a bound, the buffer allocated for it is
        // given back at once.
        if (!ReadRangeKey(in, true, start, keySize)) c.FreeRecordBuffer(start);
        end = c.AllocateKeyRecordBuffer();
        if (!ReadRangeKey(in, false, end, keySize)) c.FreeRecordBuffer(end);
    } catch (...) {
        if (start != nullptr) c.FreeRecordBuffer(start);
        if (end != nullptr) c.FreeRecordBuffer(end);
        throw;
    }
    // Ownership passes to the members before the engine is called, so if ApplyRange throws the
    // keys are still freed by the next ResetRange or the destructor.
    FRangeStartKey = start;
    FRangeEndKey = end;
    c.ApplyRange(start, end, r.StartKeyFieldCount, r.EndKeyFieldCount, r.StartExclusive,
                 r.EndExclusive);
    SendFreshBlock();
}

void TQVLServerCursor::Locate() {
    TQVLLocalCursor& c = C();
    std::vector<std::unique_ptr<TQVLVariant>> values;
    const TQVLLocateRequest r = ReadLocateRequest(FSession->ReceivedCommandDataStream(), values);
    const int32_t fields = KeyFieldNameCount(r.KeyFields);
    const int32_t count = static_cast<int32_t>(values.size());
    // Fewer values than names are allowed, but not more and not none: for "Name;City" 1 or 2
    // values pass, while 0 or 3 throw.
    if (count < 1 || count > fields)
        throw EQVLException(50868, msg::SrvLocateCountOutOfRange, {count, fields});
    SetIndex(r.IndexID);
    // Plain pointers for the engine call; the vector of unique_ptr above keeps ownership until the
    // handler returns.
    std::vector<TQVLVariant*> keys;
    for (auto& v : values) keys.push_back(v.get());
    TRequestBuffer buffer(c);
    TQVLMemoryStream& out = FSession->SentCommandDataStream();
    if (c.Locate(r.KeyFields, keys, r.CaseInsensitive, r.PartialKey)) {
        // Only a hit carries data, the record's ID and then its bytes; a miss is the bare No
        // reply.
        FSession->SetReply(qvncplYes);
        WriteRecordID(out, c.CurrentRecordID, 11120);
        WriteRecordBuffer(out, buffer.Get(), c.FRecordSize, 11121);
    } else {
        FSession->SetReply(qvncplNo);
    }
    FSession->SendCommand();
}

void TQVLServerCursor::FindKey() {
    TQVLLocalCursor& c = C();
    TQVLMemoryStream& in = FSession->ReceivedCommandDataStream();
    uint8_t* key = c.AllocateKeyRecordBuffer();
    // Set up before the request is read, so the key is freed even if decoding throws. It also
    // clears the cursor's FKeyBuffer if the search threw while that still pointed at this key.
    struct TKey {
        TQVLLocalCursor& C;
        uint8_t*& Key;
        ~TKey() {
            if (C.FKeyBuffer == Key) C.FKeyBuffer = nullptr;
            try {
                C.FreeRecordBuffer(Key);
            } catch (...) {
            }
        }
    } hold{c, key};
    const TQVLFindKeyRequest r = ReadFindKeyRequest(in, key, c.FKeyBufferSize);
    // A key search needs an index to give the key its columns, so -1, which SetIndex accepts as no
    // index, is refused here.
    if (r.IndexID == -1)
        throw EQVLException(50864, msg::RecordCacheUnknownIndex, {int64_t(-1), c.FTableName});
    SetIndex(r.IndexID);
    const int32_t fields = IndexFieldCount();
    // At least one column must be given. With a 2-column index 1 and 2 pass, while 0 and 3 throw.
    if (r.KeyFieldCount < 1 || r.KeyFieldCount > fields)
        throw EQVLException(50867, msg::SrvKeyFieldCountOutOfRange, {r.KeyFieldCount, fields});
    TRequestBuffer buffer(c);
    c.FKeyBuffer = key;
    c.FKeyFieldCount = r.KeyFieldCount;
    const bool found = c.FindKey(r.SearchCondition);
    c.FKeyBuffer = nullptr;
    if (found) {
        FSession->SetReply(qvncplYes);
        // Only the record ID is sent, not the record's bytes, unlike Locate.
        WriteRecordID(FSession->SentCommandDataStream(), c.CurrentRecordID, 11128);
    } else {
        FSession->SetReply(qvncplNo);
    }
    FSession->SendCommand();
}

void TQVLServerCursor::ReadBLOBValue() {
    TQVLLocalCursor& c = C();
    TQVLMemoryStream& out = FSession->SentCommandDataStream();
    int32_t fieldNo = -1;
    // True while the BLOB is open in the engine, so that the handler below knows whether it still
    // has to close it.
    bool opened = false;
    try {
        const TQVLReadBLOBRequest r = ReadReadBLOBRequest(FSession->ReceivedCommandDataStream());
        fieldNo = r.FieldNo;
        CheckBLOBField(fieldNo);
        SetPosition(false, false, r.RecordID);
        TRequestBuffer buffer(c);
        bool exists = false;
        // A failing existence test counts as no record, so the client gets a size of 0 instead of
        // an error.
        try {
            exists = c.IsRecordExists();
        } catch (...) {
        }
        if (!exists || c.GetRecordBuffer(grmCurrent) != grrOK) {
            WriteBLOBSize(out, 0, 11632);
        } else {
            TQVLStream* blob = c.InternalCreateBlobStream(false, fieldNo, bomRead);
            // Set before the null test so that a null stream is also closed through the catch
            // block.
            opened = true;
            if (blob == nullptr) throw EQVLException(11218, msg::NilPointerOccured);
            const int64_t size = blob->GetSize();
            WriteBLOBSize(out, size, 11219);
            if (size > 0) {
                const int64_t at = out.GetPosition();
                blob->SaveToStream(out);
                // Puts the stream just behind the value whatever position the copy left: a value
                // of 100 bytes written at 12 ends at 112.
                out.SetPosition(at + size);
            }
            // Cleared before the close, so that a close that throws is not tried again in the
            // catch block.
            opened = false;
            c.InternalCloseBLOB(fieldNo);
        }
    } catch (const std::exception& e) {
        if (opened) {
            try {
                c.InternalCloseBLOB(fieldNo);
            } catch (...) {
            }
        }
        // Failures are answered here with error 60035 and do not leave the handler, so SendCommand
        // must not follow; hence the return.
        FSession->SendErrorReply(60035, Format(msg::SrvReadBLOB, {std::string(e.what())}));
        return;
    }
    FSession->SendCommand();
}

void TQVLServerCursor::IsRecordExists() {
    TQVLLocalCursor& c = C();
    const TQVLRecordID id = ReadIsRecordExistsRequest(FSession->ReceivedCommandDataStream());
    // The asked record stays the cursor's current one afterwards, whatever the answer.
    SetPosition(false, false, id);
    FSession->SetReply(c.IsRecordExists() ? qvncplYes : qvncplNo);
    FSession->SendCommand();
}

void TQVLServerCursor::ExportTableToSQL() {
    WideString script;
    // Covers decoding, the export and writing the reply; a failure in any of them is answered as
    // error 60048, and the return keeps a normal reply from following it.
    try {
        const TQVLExportTableRequest r =
            ReadExportTableRequest(FSession->ReceivedCommandDataStream());
        script = C().ExportTableToSQL(r.ExportStructure, r.AddDropTableCommand, r.ExportIndexes,
                                      r.AddDropIndexCommand, r.ExportData, r.ExportBLOBFields,
                                      r.UseBracketsForNames, r.ExportForeignKeys);
        WriteExportTableReply(FSession->SentCommandDataStream(), script);
    } catch (const std::exception& e) {
        FSession->SendErrorReply(60048, Format(msg::SrvExportTable, {std::string(e.what())}));
        return;
    }
    FSession->SendCommand();
}

void TQVLServerCursor::GetTableState() {
    WriteTableStateReply(FSession->SentCommandDataStream(), C().GetTableState());
    FSession->SendCommand();
}

void TQVLServerCursor::ApplyDefaultValues() {
    TQVLLocalCursor& c = C();
    // Scratch only: InternalInitRecord is handed the buffer directly, so the cursor's current
    // buffer need not change.
    TRequestBuffer buffer(c, false);
    ReadRecordBuffer(FSession->ReceivedCommandDataStream(), buffer.Get(), c.FRecordSize, 10993);
    c.InternalInitRecord(buffer.Get(), true);
    WriteRecordBuffer(FSession->SentCommandDataStream(), buffer.Get(), c.FRecordSize, 10994);
    FSession->SendCommand();
}

// ---- Field values and events ----------------------------------------------------------------------

void TQVLServerCursor::InitFieldValueArrays() {
    FreeFieldValueArrays();
    // The count is clamped to 0 before the cast, because a negative one would become a huge
    // size_t.
    const size_t n = static_cast<size_t>(std::max(C().FVisibleFieldDefs.Count(), 0));
    FOldFieldValues = TQVLArrayOfTQVLVariant(n);
    FNewFieldValues = TQVLArrayOfTQVLVariant(n);
}

void TQVLServerCursor::ReadFieldValues(TQVLArrayOfTQVLVariant& Values) {
    TQVLLocalCursor& c = C();
    // Takes the shorter of the field list and the array, so arrays that were never sized, or were
    // released, are left empty instead of being overrun.
    const int32_t n = std::min<int32_t>(c.FVisibleFieldDefs.Count(), static_cast<int32_t>(Values.size()));
    for (int32_t i = 0; i < n; ++i) c.GetFieldValue(Values[static_cast<size_t>(i)], i, false, true);
}

void TQVLServerCursor::ClearFieldValues(TQVLArrayOfTQVLVariant& Values) noexcept {
    // Drops the values but keeps the array's length, so the next request can fill it again without
    // InitFieldValueArrays.
    for (TQVLVariant& v : Values) v.Clear(bftUnknown);
}

void TQVLServerCursor::FreeFieldValueArrays() noexcept {
    ClearFieldValues(FOldFieldValues);
    ClearFieldValues(FNewFieldValues);
    FOldFieldValues = TQVLArrayOfTQVLVariant();
    FNewFieldValues = TQVLArrayOfTQVLVariant();
}

// Compares the table's state now with the one given to the cache at the last load or change. If
// the cache holds 7 and the table reports 9, something changed in between and the client must
// reload. Call it before making one's own change, which could otherwise be taken for someone
// else's.
bool TQVLServerCursor::NeedsReload() {
    FState = C().GetTableState();
    return FState.TableState != FCache->GetState().TableState;
}

// By the time an after-event runs the change has been made, so its exception is reported to the
// session and not passed on; otherwise the client would be told that a completed change had
// failed. The native error code is passed along when there is one, else -1.
template <class TFire> void TQVLServerCursor::FireAfter(TFire&& Fire) {
    try {
        Fire();
    } catch (const std::exception& e) {
        const auto* q = dynamic_cast<const EQVLException*>(&e);
        FSession->DoOnError(50869, q != nullptr ? q->NativeError() : -1,
                            Format(msg::SrvAfterRecordEventFailed,
                                   {C().FTableName, std::string(e.what())}));
    } catch (...) {
        FSession->DoOnError(50869, -1, Format(msg::SrvAfterRecordEventFailed,
                                              {C().FTableName, std::string(msg::SrvUnknownError)}));
    }
}

// ---- Changes --------------------------------------------------------------------------------------

void TQVLServerCursor::InternalEdit() {
    TQVLLocalCursor& c = C();
    const TQVLRecordID id = ReadEditRequest(FSession->ReceivedCommandDataStream());
    CheckRecordID(id);
    // CheckRecordID has already made the record current; this also clears the first and last
    // flags.
    SetPosition(false, false, id);
    TRequestBuffer buffer(c);
    c.InternalEdit();
    // The engine can report failure through its error code without throwing, so it is turned into
    // an exception here.
    if (c.GetErrorCode() != 0)
        throw EQVLException(c.GetErrorCode(), WideToUtf8(c.GetErrorMessage()));
    // The values read here stay in FOldFieldValues after the reply. They serve the update events
    // of a later post, or are cleared by a cancel, and are not read at all when no such event is
    // set.
    if (FSession->HasBeforeUpdateRecord() || FSession->HasAfterUpdateRecord()) {
        if (c.GetRecordBuffer(grmCurrent) == grrOK) ReadFieldValues(FOldFieldValues);
    }
    FSession->SendCommand();
}

void TQVLServerCursor::InternalCancel() {
    TQVLLocalCursor& c = C();
    const TQVLCancelRequest r = ReadCancelRequest(FSession->ReceivedCommandDataStream());
    SetPosition(false, false, r.RecordID);
    {
        TRequestBuffer buffer(c);
        if (!r.ToInsert) {
            // The record may have vanished since the edit began. A missing record, or a failing
            // test, only skips the re-read; the cancel itself still goes ahead.
            bool exists = false;
            try {
                exists = c.IsRecordExists();
            } catch (...) {
            }
            if (exists) (void)c.GetRecordBuffer(grmCurrent);
        }
        c.InternalCancel(r.ToInsert);
    }
    if (FSession->HasBeforeUpdateRecord() || FSession->HasAfterUpdateRecord())
        ClearFieldValues(FOldFieldValues);
    FSession->SendCommand();
}

// Reads the count and then, for each value, a header followed by its bytes. Values are handled one
// at a time, opened, loaded and closed, and a failure closes the open one before it is passed on.
void TQVLServerCursor::ReceiveModifiedBLOBValues(bool ToInsert) {
    TQVLLocalCursor& c = C();
    TQVLMemoryStream& in = FSession->ReceivedCommandDataStream();
    const int32_t count = ReadPostedBLOBCount(in);
    for (int32_t i = 0; i < count; ++i) {
        const TQVLPostedBLOBHeader h = ReadPostedBLOBHeader(in);
        CheckBLOBField(h.FieldNo);
        TQVLStream* blob = c.InternalCreateBlobStream(ToInsert, h.FieldNo, bomWrite);
        try {
            if (blob == nullptr) throw EQVLException(11218, msg::NilPointerOccured);
            const int64_t at = in.GetPosition();
            if (h.Size > 0) blob->LoadFromStreamWithPosition(in, h.Size, at);
            else blob->SetSize(0);
            // The next header starts right after this value, however much the BLOB stream
            // consumed: 10 bytes starting at 40 put it at 50.
            in.SetPosition(at + h.Size);
        } catch (...) {
            try {
                c.InternalCloseBLOB(h.FieldNo);
            } catch (...) {
            }
            throw;
        }
        c.InternalCloseBLOB(h.FieldNo);
    }
}

void TQVLServerCursor::KeepStoredBLOBReferences(bool ToInsert, bool NoOldRecord,
                                                uint8_t* NewRecord, uint8_t* OldRecord) {
    TQVLLocalCursor& c = C();
    const TQVLFieldDefs& defs = c.FFieldDefs;
    // Tables without BLOB fields leave here, which spares an update the extra read of the stored
    // row.
    bool any = false;
    for (int32_t i = 0; i < defs.Count() && !any; ++i)
        any = IsBLOBBaseType(defs.GetDef(i)->FBaseFieldType);
    if (!any) return;
    // A BLOB slot of a client's record names a value the server holds: a client could name
    // another row's value (or another table's) and read, replace or free it through this row.
    // So the slots are the server's own: an insert starts with none, an update keeps the row's
    // stored references, and only the posted values (read next) change a field. A NULL the
    // client set clears the field on an update, as a local cursor's NULL does.
    if (ToInsert) {
        for (int32_t i = 0; i < defs.Count(); ++i) {
            const TQVLFieldDef& def = *defs.GetDef(i);
            if (IsBLOBBaseType(def.FBaseFieldType)) {
                CopyBLOBSlot(NewRecord, nullptr, i, def);
                if (!NoOldRecord) CopyBLOBSlot(OldRecord, nullptr, i, def);
            }
        }
        return;
    }
    // The row as stored now: the old record when the client sent none (read above), else read
    // here. The client's record as read must name the same values, or the row changed since.
    TRequestBuffer storedBuffer(c, false);
    // When the client sent no old record, InternalPost has already read the stored row into
    // OldRecord, so that buffer serves as the stored one.
    uint8_t* stored = OldRecord;
    if (!NoOldRecord) {
        stored = storedBuffer.Get();
        uint8_t* held = c.FCurrentRecordBuffer;
        // The engine reads into the current buffer, so it is switched for one call. If that call
        // throws, the destructor of storedBuffer puts the former buffer back.
        c.FCurrentRecordBuffer = stored;
        const TQVLGetRecordResult got = c.GetRecordBuffer(grmCurrent);
        c.FCurrentRecordBuffer = held;
        if (got != grrOK)
            throw EQVLException(50865, msg::SrvRecordNotInTable,
                                {int32_t{c.CurrentRecordID.PageNo},
                                 int32_t{c.CurrentRecordID.PageItemNo}, c.FTableName});
    }
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLFieldDef& def = *defs.GetDef(i);
        if (!IsBLOBBaseType(def.FBaseFieldType)) continue;
        if (!NoOldRecord) {
            if (!SameBLOBReference(OldRecord, stored, i, def))
                throw EQVLException(
                    11234, msg::SrvPostFailed,
                    {Utf8ToWide(Format(msg::TableRecordChangedSinceRead,
                                       {c.FTableName, std::string(c.FInMemory ? "True" : "False"),
                                        int32_t{c.CurrentRecordID.PageNo},
                                        int32_t{c.CurrentRecordID.PageItemNo},
                                        c.FSession != nullptr ? c.FSession->GetSessionID() : 0}))});
            // The references are equal at this point, so the copy changes only what lies outside
            // the comparison, such as the changed mark.
            CopyBLOBSlot(OldRecord, stored, i, def);
        }
        // Taken before CopyBLOBSlot, which rewrites the NULL bit this depends on.
        const bool cleared = IsNullBitSet(NewRecord, i);
        CopyBLOBSlot(NewRecord, cleared ? nullptr : stored, i, def);
    }
}

// Stores an inserted or updated record. The order is: decode, fix the record's identity, settle
// the BLOB slots, load posted BLOB values, run the before-event, write, run the after-event,
// reply. A veto or an engine error discards the open BLOB streams and ends in an exception.
void TQVLServerCursor::InternalPost() {
    TQVLLocalCursor& c = C();
    TQVLServerSession& s = *FSession;
    // A cache that is not loaded has no state worth comparing, so a reload is asked for without
    // calling NeedsReload.
    bool reload = !FCache->GetLoaded();
    // Neither buffer is made current on allocation; the cursor's pointers are set by hand below.
    // The destructors still detach both buffers and restore the pointer held before the request.
    TRequestBuffer newRecord(c, false);
    TRequestBuffer oldRecord(c, false);
    const TQVLPostRequestHead h = ReadPostRequestHead(s.ReceivedCommandDataStream(), newRecord.Get(),
                                                      oldRecord.Get(), c.FRecordSize);
    SetIndex(h.IndexID);
    c.FirstPosition = false;
    c.LastPosition = false;
    c.CurrentRecordID = h.RecordID;
    c.FCurrentRecordBuffer = newRecord.Get();
    c.FEditRecordBuffer = h.NoOldRecord ? nullptr : oldRecord.Get();
    if (!h.ToInsert) {
        // The engine updates the record the buffer's bookmark names: it is the one the request
        // names, and it must be a live record of the table.
        CheckRecordID(h.RecordID);
        if (h.NoOldRecord) {
            // The engine compares the stored row with the row as read: without the client's
            // copy, the row as it is stored now.
            c.FCurrentRecordBuffer = oldRecord.Get();
            if (c.GetRecordBuffer(grmCurrent) != grrOK)
                throw EQVLException(50865, msg::SrvRecordNotInTable,
                                    {int32_t{h.RecordID.PageNo}, int32_t{h.RecordID.PageItemNo},
                                     c.FTableName});
            c.FEditRecordBuffer = oldRecord.Get();
            c.FCurrentRecordBuffer = newRecord.Get();
            c.CurrentRecordID = h.RecordID;
        }
        // Must run with the new record current again, since the bookmark has to end up in the
        // buffer that is posted.
        c.GetCalcFieldsAndBookMarkData(false);
    }
    // Has to come before the posted values are loaded; run afterwards, it would put the stored
    // references back over them.
    KeepStoredBLOBReferences(h.ToInsert, h.NoOldRecord, newRecord.Get(), oldRecord.Get());
    try {
        ReceiveModifiedBLOBValues(h.ToInsert);
    } catch (...) {
        try {
            c.ClearBLOBStreams(false);
        } catch (...) {
        }
        throw;
    }

    const bool insertEvents = h.ToInsert && (s.HasBeforeInsertRecord() || s.HasAfterInsertRecord());
    const bool updateEvents =
        !h.ToInsert && (s.HasBeforeUpdateRecord() || s.HasAfterUpdateRecord());
    if (insertEvents || updateEvents) ReadFieldValues(FNewFieldValues);
    bool go = true;
    {
        // Clears the event values on leaving the block, also when a handler or the engine throws,
        // so they do not leak into the next request. FOldFieldValues is cleared only for updates
        // with events, the one case in which it was used.
        struct TClear {
            TQVLServerCursor& Self;
            bool New, Old;
            ~TClear() {
                if (New) ClearFieldValues(Self.FNewFieldValues);
                if (Old) ClearFieldValues(Self.FOldFieldValues);
            }
        } clear{*this, insertEvents || updateEvents, updateEvents};
        const WideString& table = c.FTableName;
        bool abort = false;
        if (h.ToInsert && s.HasBeforeInsertRecord())
            s.HandleBeforeInsertRecord(this, table, FNewFieldValues, abort);
        else if (!h.ToInsert && s.HasBeforeUpdateRecord())
            s.HandleBeforeUpdateRecord(this, table, FOldFieldValues, FNewFieldValues, abort);
        go = !abort;
        if (go) {
            // Must be asked before the write below, and is skipped when a reload is already
            // certain.
            if (!reload) reload = NeedsReload();
            c.InternalPost(h.ToInsert);
            if (c.GetErrorCode() == 0) {
                if (h.ToInsert && s.HasAfterInsertRecord())
                    FireAfter([&] { s.HandleAfterInsertRecord(this, table, FNewFieldValues); });
                else if (!h.ToInsert && s.HasAfterUpdateRecord())
                    FireAfter([&] {
                        s.HandleAfterUpdateRecord(this, table, FOldFieldValues, FNewFieldValues);
                    });
            }
        }
    }
    if (!go) {
        c.ClearBLOBStreams(false);
        throw Exception(std::string(h.ToInsert ? msg::SrvInsertBlocked : msg::SrvUpdateBlocked));
    }
    if (c.GetErrorCode() != 0) {
        c.ClearBLOBStreams(false);
        throw EQVLException(11234, msg::SrvPostFailed, {c.GetErrorMessage()});
    }
    const TQVLChangeReply reply = ChangeDone(reload);
    TQVLMemoryStream& out = s.SentCommandDataStream();
    WriteChangeReply(out, qvncqInternalPost, reply);
    // The record is sent back as it stands after the post, so the client sees what the engine put
    // into it.
    WriteRecordBuffer(out, newRecord.Get(), c.FRecordSize, 11060);
    s.SendCommand();
}

// Hands the table's state after the change to the cache, so that the session's own change does not
// look foreign next time. If a post moves the state from 7 to 8, the next check compares 8 with 8
// and asks for no reload. Reload itself was decided before the change and is only passed through.
TQVLChangeReply TQVLServerCursor::ChangeDone(bool Reload) {
    TQVLLocalCursor& c = C();
    FState = c.GetTableState();
    FCache->SetState(FState);
    TQVLChangeReply reply;
    reply.FirstPosition = c.FirstPosition;
    reply.LastPosition = c.LastPosition;
    reply.RecordID = c.CurrentRecordID;
    reply.Reload = Reload;
    reply.State = FState;
    reply.RecNo = c.GetRecNo();
    reply.RecordCount = c.GetRecordCount();
    return reply;
}

void TQVLServerCursor::InternalDelete() {
    TQVLLocalCursor& c = C();
    TQVLServerSession& s = *FSession;
    bool reload = !FCache->GetLoaded();
    const TQVLDeleteRequest r = ReadDeleteRequest(s.ReceivedCommandDataStream());
    SetIndex(r.IndexID);
    CheckRecordID(r.RecordID);
    SetPosition(false, false, r.RecordID);
    TRequestBuffer buffer(c);
    // The engine deletes the record the buffer's bookmark names; the row as read is compared.
    const bool events = s.HasBeforeDeleteRecord() || s.HasAfterDeleteRecord();
    // A successful read fills the buffer and supplies the old values for the events. If the row
    // cannot be read, only the calculated fields and bookmark data are set up, so the delete still
    // knows its record.
    if (c.GetRecordBuffer(grmCurrent) == grrOK) {
        if (events) ReadFieldValues(FOldFieldValues);
    } else {
        c.GetCalcFieldsAndBookMarkData(false);
    }
    bool go = true;
    {
        struct TClear {
            TQVLArrayOfTQVLVariant& Values;
            ~TClear() { ClearFieldValues(Values); }
        } clear{FOldFieldValues};
        const WideString& table = c.FTableName;
        bool abort = false;
        if (s.HasBeforeDeleteRecord()) s.HandleBeforeDeleteRecord(this, table, FOldFieldValues, abort);
        go = !abort;
        if (go) {
            // Asked before the delete, for the same reason as in a post.
            if (!reload) reload = NeedsReload();
            c.InternalDelete();
            // Thrown before the after-event, which therefore runs only for a delete the engine
            // reported as done.
            if (c.GetErrorCode() != 0)
                throw EQVLException(c.GetErrorCode(), WideToUtf8(c.GetErrorMessage()));
            if (s.HasAfterDeleteRecord())
                FireAfter([&] { s.HandleAfterDeleteRecord(this, table, FOldFieldValues); });
        }
    }
    if (!go) throw Exception(std::string(msg::SrvDeleteBlocked));
    const TQVLChangeReply reply = ChangeDone(reload);
    TQVLMemoryStream& out = s.SentCommandDataStream();
    WriteChangeReply(out, qvncqInternalDelete, reply);
    // A record follows the change reply only when both numbers are non-negative; with a RecNo of
    // -1 the reply ends there. The reader has to apply the same test to know whether to expect
    // one.
    if (reply.RecNo >= 0 && reply.RecordCount >= 0) {
        (void)c.GetRecordBuffer(grmCurrent);
        WriteRecordBuffer(out, buffer.Get(), c.FRecordSize, 11065);
    }
    s.SendCommand();
}

} // namespace qvl
