// The server half of the record caches: it chooses which records of a server cursor's engine
// cursor go into the record block a client asked for, around the engine cursor's current record,
// fills the block's arrays and records the table state the block reflects. Writing the block is
// the base class's (net/record_cache).
#pragma once

#include <cstdint>

#include "net/record_cache/record_caches.h"

namespace qvl {

// What the cache asks of the server cursor that owns it. The server cursor implements it; a
// cache without one uses the defaults.
class TQVLServerRecordCacheOwner {
public:
    virtual ~TQVLServerRecordCacheOwner() = default;
    // Bytes one record block may take (the server's setting); no block is built larger, whatever
    // count the client asks for. At least one record always goes.
    virtual int64_t GetMaxRecordBlockSize() const = 0;
};

class TQVLServerRecordCache : public TQVLBaseRecordCache {
public:
    // Bytes per block when no owner gives a bound.
    static constexpr int64_t DefaultMaxRecordBlockSize = 16 * 1024 * 1024;

    // MinRecords and MaxRecords are raised to 1 when below it. Cursor is the engine cursor (not
    // owned), ServerCursor may be nil.
    TQVLServerRecordCache(int32_t MinRecords, TQVLCursor* Cursor,
                          TQVLServerRecordCacheOwner* ServerCursor, int32_t MaxRecords,
                          TQVLTickClock Clock = {});

    // Records of RecordSize bytes that CacheSize bytes hold: 1 when that is below 1 (a size of
    // 0 or less included), at most the Int32 range, whatever the client sent.
    static int32_t RecordsForCacheSize(int64_t CacheSize, int32_t RecordSize) noexcept;

    // Reads the record at the engine cursor's position with the given mode and fills the block
    // around it; the engine cursor stands on that record afterwards. The engine cursor's current
    // record buffer is used when it has one, else a buffer of the call's own.
    TQVLGetRecordResult Load(TQVLGetRecordMode GetRecordMode);
    // Under the table's read lock: for a cursor with records, IndexID made the engine cursor's
    // index (50862 for an id that names no index of the table), the engine cursor moved to
    // RecNo and the block loaded around it; for an empty cursor an empty block.
    void SetRecNo(int32_t IndexID, int64_t RecNo);
    // Fills Before records before and After records after record RecNo, on which the engine
    // cursor stands with the record in its current buffer. A read that does not deliver stops
    // the fill and is returned, the block then left empty. The engine cursor's position and
    // buffer are as before in every case.
    TQVLGetRecordResult FillWindow(int64_t RecNo, int32_t After, int32_t Before);

    TQVLServerRecordCacheOwner* GetServerCursor() const noexcept { return LServerCursor; }
    // The most records a block of this cursor may hold under the block-size bound (at least 1).
    int32_t BlockRecordLimit() const noexcept;

private:
    TQVLGetRecordResult LoadWithBuffer(TQVLGetRecordMode GetRecordMode);
    void StoreSlot(int32_t Slot, int64_t RecNo, const uint8_t* Record);
    void EmptyBlock();

    TQVLServerRecordCacheOwner* LServerCursor; // not owned
};

} // namespace qvl
