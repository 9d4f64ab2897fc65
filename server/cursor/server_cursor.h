// A server cursor: what a remote client reads and edits a table through. The session keeps it
// under a CursorID; it wraps an engine cursor on the session's database and a record cache that
// builds the record blocks the client keeps. The client sends the position it believes in with
// each request (record id, index, first/last flags); the server cursor puts the engine cursor
// there, does the work and writes the reply, so the engine cursor needs no memory of its own
// between requests beyond its settings (filter, range, index).
//
// Every value a client sends is checked before the engine sees it: an index id names an index
// of the cursor's table or is -1, a record id a live record of that table, a field number a
// BLOB field, key field counts lie within the chosen index and Locate's value count within its
// key fields. A bad value fails the request; the session goes on.
//
// Record changes fire the server's record events around the engine's change; a Before event
// may veto it. An exception of an After event comes after the change: the client gets its
// success reply and the exception goes to the server's OnError (50869).
//
// Used only on the session's command thread.
#pragma once

#include <cstdint>
#include <memory>

#include "dataset/components/database.h"
#include "platform/component.h"
#include "server/cursor/server_record_cache.h"

namespace qvl {

class TQVLLocalCursor;
class TQVLQuery;
class TQVLServerSession;
struct TQVLChangeReply;

class TQVLServerCursor : public TPersistent, public TQVLServerRecordCacheOwner {
public:
    // A cursor over Cursor: owned unless Query is set (Query, kept in the session's query list,
    // owns its engine cursor and is freed with the server cursor). The cache's bounds come from
    // the session's cache sizes, at least 1 record each.
    TQVLServerCursor(TQVLLocalCursor* Cursor, TQVLQuery* Query, TQVLServerSession& Session,
                     int32_t CursorID);
    // A cursor without an engine cursor (tests of the session's registry).
    explicit TQVLServerCursor(int32_t CursorID);
    // Frees the cache, the range keys and the value arrays, then the engine cursor (or the
    // query); its table is not unlocked when FForcedDestroy is set. Never raises.
    ~TQVLServerCursor() override;
    std::string ClassName() const override { return "TQVLServerCursor"; }

    int64_t GetMaxRecordBlockSize() const override;

    TQVLLocalCursor* LocalCursor() const noexcept { return FLocalCursor; }
    TQVLQuery* Query() const noexcept { return FQuery; }
    TQVLServerRecordCache* Cache() const noexcept { return FCache.get(); }

    // The request operations: each reads its fields after the CursorID from the session's
    // received data, writes its reply data and sends it. The session has set the reply header to
    // success and emptied the reply before; a failure raises and is answered by the session.
    void GetRecordCount();
    void GetRecordBuffer();
    void SetRecNo();
    void LoadRecords();
    void ActivateFilters();
    void DeactivateFilters();
    // DoNotSendReply: only the range is dropped (the cursor's destruction, ApplyRange).
    void ResetRange(bool DoNotSendReply);
    void ApplyRange();
    void Locate();
    void FindKey();
    // Answers its own failures (60035).
    void ReadBLOBValue();
    void IsRecordExists();
    // Answers its own failures (60048).
    void ExportTableToSQL();
    void GetTableState();
    void InternalEdit();
    void InternalCancel();
    void InternalPost();
    void InternalDelete();
    // Fills a received record buffer with the field defaults and sends it back.
    void ApplyDefaultValues();

    // One value per visible field, sized at registration.
    void InitFieldValueArrays();
    // The query's statement no longer has the result this cursor reads (a failed run of the
    // kept statement frees it): the cursor forgets the engine cursor, and every request on it
    // fails (11218) until the client closes it.
    void LoseLocalCursor() noexcept { FLocalCursor = nullptr; }

    int32_t FCursorID;
    bool FForcedDestroy = false;

private:
    TQVLLocalCursor& C() const;
    // IndexID made the engine cursor's index: -1 or an index of the table (50864).
    void SetIndex(int32_t IndexID);
    // The record must be a live record of the table (50865).
    void CheckRecordID(const TQVLRecordID& RecordID);
    // FieldNo must be a visible BLOB field (50866).
    void CheckBLOBField(int32_t FieldNo) const;
    // Fields of the index the engine cursor uses now (0 for none).
    int32_t IndexFieldCount() const;
    void SetPosition(bool FirstPosition, bool LastPosition, const TQVLRecordID& RecordID);
    // The block after a filter or range change, from the first record.
    void SendFreshBlock();
    void SendRecordBlock();
    void ReceiveModifiedBLOBValues(bool ToInsert);
    // The BLOB slots of a post's records become the server's own (see server_cursor.cpp).
    void KeepStoredBLOBReferences(bool ToInsert, bool NoOldRecord, uint8_t* NewRecord,
                                  uint8_t* OldRecord);
    void ReadFieldValues(TQVLArrayOfTQVLVariant& Values);
    static void ClearFieldValues(TQVLArrayOfTQVLVariant& Values) noexcept;
    void FreeFieldValueArrays() noexcept;
    // Reload test before a change: True when never loaded or another change came in between.
    bool NeedsReload();
    // After a post or delete: the table state taken into the cache, and the reply that reports
    // the cursor's new position, counts and Reload.
    TQVLChangeReply ChangeDone(bool Reload);
    // Runs an After event; its exception is reported (50869), never raised.
    template <class TFire> void FireAfter(TFire&& Fire);
    void FreeRangeKeys() noexcept;

    TQVLLocalCursor* FLocalCursor = nullptr;
    TQVLQuery* FQuery = nullptr;
    TQVLServerSession* FSession = nullptr;
    TQVLArrayOfTQVLVariant FOldFieldValues;
    TQVLArrayOfTQVLVariant FNewFieldValues;
    std::unique_ptr<TQVLServerRecordCache> FCache;
    TQVLTableState FState{};
    uint8_t* FRangeStartKey = nullptr; // handed to the engine cursor until ResetRange
    uint8_t* FRangeEndKey = nullptr;
};

} // namespace qvl
