// Record blocks and the record caches that hold them.
//
// A remote cursor moves records in blocks: the server keeps, for each of its cursors, a window
// of consecutive records around the current one and sends it as a record block; the client keeps
// the block and serves navigation from it until it runs off the block's ends. The block is the
// one stream form of a record cache (little-endian, R = the cursor's record size, n records):
//
//   0        Int64        RecordCount     records of the cursor (its whole visible row set)
//   8        6 bytes      FirstRecordID   id of record number 1, or six 0xFF bytes (not met yet)
//   14       6 bytes      LastRecordID    id of record number RecordCount, or empty
//   20       Int32        NumRecords      n (a reader takes a negative n as 0)
//   24       6 n          record ids      in cursor order
//   24+6n    8 n          record numbers  1-based positions, consecutive
//   24+14n   R n          record buffers  the cursor's record layout
//   24+(14+R)n  16        State           the table state the block reflects
//
// The block is 40 + (14 + R) n bytes. TQVLBaseRecordCache writes and reads it;
// TQVLClientRecordCache adds the client's fetch-size policy, navigation and the merging of the
// server's answers to posts and deletes. The server's cache, which chooses the window, lives
// in server/. A cache is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "core/growable_arrays.h"
#include "core/shared_types.h"
#include "platform/stream.h"

namespace qvl {

class TQVLCursor;

// Bytes of a block of NumRecords records of RecordSize bytes each: 40 + (14 + R) n, in 64 bits.
int64_t RecordBlockSize(int64_t NumRecords, int64_t RecordSize) noexcept;
// The fixed part of a block and the bytes of one record besides its buffer.
inline constexpr int32_t RecordBlockFixedSize = 40;
inline constexpr int32_t RecordBlockItemOverhead = 14;
// The most records a new cache's arrays hold before its first block.
inline constexpr int32_t InitialRecordCapacity = 1024;

// Six 0xFF bytes: an id the writer has not met.
inline constexpr TQVLRecordID EmptyRecordID{-1, 0xFFFF};
bool IsEmptyRecordID(const TQVLRecordID& ID) noexcept;

// The millisecond tick counter a cache takes its load times from (GetTicks by default).
using TQVLTickClock = std::function<uint32_t()>;

class TQVLBaseRecordCache {
public:
    // 12314 for a nil cursor. No buffer area, no records, not loaded, both ids empty.
    TQVLBaseRecordCache(int32_t aMinRecords, int32_t aMaxRecords, TQVLCursor* aCursor,
                        TQVLTickClock Clock = {});
    virtual ~TQVLBaseRecordCache();
    TQVLBaseRecordCache(const TQVLBaseRecordCache&) = delete;
    TQVLBaseRecordCache& operator=(const TQVLBaseRecordCache&) = delete;

    // Keeps at most NumRecords items and sets the capacity of the arrays and of the buffer area
    // to NewAllocItemCount records; 0 or less frees the buffer area.
    virtual void Realloc(int32_t NewAllocItemCount);
    // Reads a block at the stream's position. Before anything is resized, the bytes the block
    // states are checked against the bytes left: a cut block fails with the read code of the
    // part that falls short. Record numbers that are not consecutive from 1 or more give 50860.
    // A failed load leaves the cache not loaded.
    virtual void LoadFromStream(TStream& Stream);
    // Writes the block at the stream's position (the stream grown once for the whole block).
    void SaveToStream(TStream& Stream);
    void SetState(const TQVLTableState& NewState) noexcept { FState = NewState; }

    int32_t GetMinRecords() const noexcept { return FMinRecords; }
    int32_t GetMaxRecords() const noexcept { return FMaxRecords; }
    const TQVLTableState& GetState() const noexcept { return FState; }
    int32_t GetNumRecords() const noexcept { return FNumRecords; }
    void SetNumRecords(int32_t Value) noexcept { FNumRecords = Value; }
    bool GetLoaded() const noexcept { return FLoaded; }
    void SetLoaded(bool Value) noexcept { FLoaded = Value; }
    int64_t GetBlockRecordCount() const noexcept { return FRecordCount; }
    const TQVLRecordID& GetFirstRecordID() const noexcept { return FFirstRecordID; }
    const TQVLRecordID& GetLastRecordID() const noexcept { return FLastRecordID; }
    uint32_t GetLastLoadedTime() const noexcept { return FLastLoadedTime; }
    const TQVLRecordIDArray& Records() const noexcept { return FRecords; }
    const TQVLInt64Array& RecordNumbers() const noexcept { return FRecordNumbers; }
    // Record buffer of a slot (R bytes at Slot x R), nil without a buffer area.
    const uint8_t* SlotBuffer(int32_t Slot) const noexcept;
    // R: the cursor's record size.
    int32_t RecordSize() const noexcept;

protected:
    uint32_t Now() const { return FClock ? FClock() : DefaultTicks(); }
    static uint32_t DefaultTicks() noexcept;
    uint8_t* MutableSlot(int32_t Slot) noexcept;

    TQVLCursor* LCursor;         // not owned
    TQVLRecordIDArray FRecords;  // unsorted: searched linearly
    TQVLInt64Array FRecordNumbers;
    void* FBuffer = nullptr;     // block of the shared memory manager: slot i at i x R
    int32_t FNumRecords = 0;
    int32_t FMinRecords;
    int32_t FMaxRecords;
    TQVLTableState FState{};
    bool FLoaded = false;
    int64_t FRecordCount = 0;
    TQVLRecordID FFirstRecordID = EmptyRecordID;
    TQVLRecordID FLastRecordID = EmptyRecordID;
    uint32_t FLastLoadedTime = 0;
    TQVLTickClock FClock;
};

// The client's cache: the block it navigates and the merging of posts and deletes.
class TQVLClientRecordCache : public TQVLBaseRecordCache {
public:
    TQVLClientRecordCache(int32_t aMinRecords, int32_t aMaxRecords, TQVLCursor* aCursor,
                          TQVLTickClock Clock = {})
        : TQVLBaseRecordCache(aMinRecords, aMaxRecords, aCursor, std::move(Clock)) {}

    void Realloc(int32_t NewAllocItemCount) override;
    void LoadFromStream(TStream& Stream) override;

    // AllocatedRecords := GetDesiredRecordCount; the size asked of the server next.
    void CalculateNumRecords() { FAllocatedRecords = GetDesiredRecordCount(); }
    // MinRecords before the first load; the last size while loads come within 32 ms of each
    // other; else twice the last size, at most MaxRecords.
    int32_t GetDesiredRecordCount() const;
    // Serves the cursor's current, next or prior record from the block; never raises.
    TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode GetRecordMode) noexcept;
    int64_t GetRecordCount() const noexcept { return FLoaded ? FRecordCount : -1; }
    int64_t GetRecNo();
    // True when there is nothing to fetch (an empty cursor, a number past the end, or the
    // record found in the block and made current); False: the server must be asked.
    bool SetRecNo(int64_t RecNo);
    void SetCurrentRecord();
    bool IsRecordExists() const;

    // Merge the server's answer to a post, a delete or an emptied table into the block. A
    // failure of the merge is swallowed and leaves the cache not loaded.
    void InternalPost(bool ToInsert, bool SingleRecordInCache, int64_t RecNo, int64_t RecCount,
                      const TQVLTableState& NewState) noexcept;
    void InternalDelete(const TQVLRecordID& OldRecordID, bool SingleRecordInCache, int64_t RecNo,
                        int64_t RecCount, const TQVLTableState& NewState) noexcept;
    void EmptyTable(const TQVLTableState& NewState);

    int32_t GetAllocatedRecords() const noexcept { return FAllocatedRecords; }
    int32_t GetCurrentRecordPosition() const noexcept { return FCurrentRecordPosition; }

private:
    void ResetToCurrentRecord(int64_t RecNo);
    void StoreCurrentRecord(int64_t RecNo, int32_t Slot);
    void MoveItems(bool TowardStart, int32_t Count, int32_t Index);
    void ShiftRecordNumbers(bool Increment, int32_t Count, int32_t Start);
    void SetCount(int32_t Count);
    void InsertCurrentRecord(int64_t RecNo);
    void UpdateCurrentRecord(int64_t RecNo);
    void RemoveRecord(const TQVLRecordID& OldRecordID, int64_t RecNo);
    int32_t SlotOf(const TQVLRecordID& ID) const;
    // A block that holds record 1 or the last record names it as the cursor's end.
    void MarkEnds();

    int32_t FCurrentRecordPosition = -1;
    TQVLRecordID FCurrentRecordID = EmptyRecordID;
    int32_t FAllocatedRecords = 0;
};

} // namespace qvl
