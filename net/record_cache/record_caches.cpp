/*
 * Reads and writes blocks of consecutively numbered records and keeps one such block in step with
 * a cursor. Ids, numbers and record bytes lie in three parallel arrays, so slot i must mean the
 * same record in all of them. A load fills them; navigation then copies a slot into the cursor's
 * buffer, or reports that the block must be reloaded. Posts and deletes go the other way: the
 * cursor's current id and buffer are written into a slot after its neighbours are renumbered and
 * moved. FLoaded is set only once a load or merge has gone through, and navigation refuses the
 * block without it.
 */
#include "net/record_cache/record_caches.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "storage/session/cursor.h"

namespace qvl {

// Ids, numbers and states travel as their in-memory images, in bulk.
static_assert(std::endian::native == std::endian::little);
// The stream code passes 16 and 6 as literal byte counts, so a change in either size has to stop
// the build.
static_assert(sizeof(TQVLTableState) == 16 && sizeof(TQVLRecordID) == 6);

// Three records of 10 bytes give 40 + (14 + 10) * 3 = 112. The 64-bit arguments let callers test
// the result against the int32 limit before they multiply in 32 bits.
int64_t RecordBlockSize(int64_t NumRecords, int64_t RecordSize) noexcept {
    return RecordBlockFixedSize + (RecordBlockItemOverhead + RecordSize) * NumRecords;
}

bool IsEmptyRecordID(const TQVLRecordID& ID) noexcept {
    return ID.PageNo == EmptyRecordID.PageNo && ID.PageItemNo == EmptyRecordID.PageItemNo;
}

// ---- Base cache --------------------------------------------------------------------------------

TQVLBaseRecordCache::TQVLBaseRecordCache(int32_t aMinRecords, int32_t aMaxRecords,
                                         TQVLCursor* aCursor, TQVLTickClock Clock)
    : LCursor(aCursor), FRecords(0, 10, 100), FRecordNumbers(0, 10, 100),
      FMinRecords(aMinRecords), FMaxRecords(aMaxRecords), FClock(std::move(Clock)) {
    if (aCursor == nullptr) throw EQVLException(12314, msg::NilPointerOccured);
    // The bounds may come from a client's cache sizes: the arrays start small whatever they say
    // and are sized to each block.
    const int32_t capacity = std::clamp(aMinRecords, 0, InitialRecordCapacity);
    FRecords.FSorted = false;
    FRecords.Realloc(0, capacity);
    FRecordNumbers.Realloc(0, capacity);
}

TQVLBaseRecordCache::~TQVLBaseRecordCache() {
    // An exception leaving a destructor would end the process, so a failure to free the buffer is
    // dropped.
    try {
        SharedMemoryManager().FreeAndNilMem(FBuffer);
    } catch (...) {
    }
}

uint32_t TQVLBaseRecordCache::DefaultTicks() noexcept { return GetTicks(); }

// Read from the cursor at each call, so slot offsets follow FRecordSize at once while FBuffer
// keeps its allocated size until Realloc. A negative size counts as 0, which means records without
// a buffer area.
int32_t TQVLBaseRecordCache::RecordSize() const noexcept {
    return std::max(LCursor->FRecordSize, 0);
}

const uint8_t* TQVLBaseRecordCache::SlotBuffer(int32_t Slot) const noexcept {
    if (FBuffer == nullptr) return nullptr;
    // The offset is taken in 64 bits: slot 70000 with 40000-byte records lies at 2.8 billion,
    // beyond int32.
    return static_cast<const uint8_t*>(FBuffer) + int64_t(Slot) * RecordSize();
}

// Has no nil check, unlike SlotBuffer; callers must test FBuffer first.
uint8_t* TQVLBaseRecordCache::MutableSlot(int32_t Slot) noexcept {
    return static_cast<uint8_t*>(FBuffer) + int64_t(Slot) * RecordSize();
}

// FNumRecords itself is not changed here. With 5 records and a new capacity of 3 the arrays hold 3
// items while FNumRecords still says 5, so a caller that shrinks the cache must also set the
// count, or SaveToStream raises 12309.
void TQVLBaseRecordCache::Realloc(int32_t NewAllocItemCount) {
    const int32_t capacity = std::max(NewAllocItemCount, 0);
    const int32_t keep = std::clamp(FNumRecords, 0, capacity);
    FRecords.Realloc(std::min(keep, FRecords.ItemCount), capacity);
    FRecordNumbers.Realloc(std::min<int64_t>(keep, FRecordNumbers.ItemCount), capacity);
    FRecords.SetSize(keep);
    FRecordNumbers.SetSize(keep);
    const int64_t bytes = int64_t(capacity) * RecordSize();
    TQVLMemoryManager& mm = SharedMemoryManager();
    // Reached with a capacity of 0 and also with a record size of 0, where ids and numbers are
    // kept but no buffer is.
    if (bytes <= 0)
        mm.FreeAndNilMem(FBuffer);
    else if (FBuffer == nullptr)
        FBuffer = mm.AllocMem(bytes);
    else
        mm.ReallocMem(FBuffer, bytes, true);
}

// The counts, the buffer and the total size are checked before the first write, so a cache that
// fails them leaves the stream as it was.
void TQVLBaseRecordCache::SaveToStream(TStream& Stream) {
    const int32_t n = FNumRecords;
    if (n != FRecords.ItemCount)
        throw EQVLException(12309, msg::RecordBlockInvalidCount,
                            {int64_t(n), int64_t(FRecords.ItemCount)});
    if (n != FRecordNumbers.ItemCount)
        throw EQVLException(12310, msg::RecordBlockInvalidCount,
                            {int64_t(n), FRecordNumbers.ItemCount});
    const int32_t r = RecordSize();
    if (n > 0 && r > 0 && FBuffer == nullptr)
        throw EQVLException(12318, msg::NilPointerOccured);
    // Besides limiting the block, this bound keeps the 32-bit products 6 * n, 8 * n and n * r
    // below from overflowing.
    const int64_t size = RecordBlockSize(n, r);
    if (size > std::numeric_limits<int32_t>::max())
        throw EQVLException(50861, msg::RecordBlockTooLarge, {int64_t(n), int64_t(r), size});

    // One growth for the whole block.
    const int64_t position = Stream.GetPosition();
    if (Stream.GetSize() < position + size) {
        Stream.SetSize(position + size);
        // Puts the position back where the block starts, whatever the resize did to it.
        Stream.SetPosition(position);
    }
    SaveValueToStream<int64_t>(FRecordCount, Stream, 12315);
    SaveDataToStream(&FFirstRecordID, 6, Stream, 12316);
    SaveDataToStream(&FLastRecordID, 6, Stream, 12317);
    SaveValueToStream<int32_t>(n, Stream, 12311);
    // An empty cache writes just the 24 bytes before the arrays and the 16 of the state, 40 in
    // all.
    if (n > 0) {
        SaveDataToStream(FRecords.Items.data(), 6 * n, Stream, 12312);
        SaveDataToStream(FRecordNumbers.Items.data(), 8 * n, Stream, 12313);
        if (r > 0) SaveDataToStream(FBuffer, n * r, Stream, 12319);
    }
    SaveDataToStream(&FState, 16, Stream, 12360);
}

void TQVLBaseRecordCache::LoadFromStream(TStream& Stream) {
    FLoaded = false;
    const auto recordCount = LoadValueFromStream<int64_t>(Stream, 12320);
    // Held in locals until the size checks have passed, so a cut block does not overwrite the
    // count and end ids of the block already held.
    TQVLRecordID first, last;
    LoadDataFromStream(&first, 6, Stream, 12321);
    LoadDataFromStream(&last, 6, Stream, 12322);
    const int32_t n = std::max(LoadValueFromStream<int32_t>(Stream, 12323), 0);
    const int32_t r = RecordSize();

    // What the block states must be there before anything is sized for it: a cut block fails
    // with the code of the first part that falls short.
    const int64_t ids = 6 * int64_t(n), numbers = 14 * int64_t(n);
    const int64_t buffers = (RecordBlockItemOverhead + int64_t(r)) * n;
    // The limits are running totals from here, not sizes of single parts. For n = 10 and r = 20
    // they are 60, 140, 340 and 356 bytes; with 150 bytes left the first two pass and the third
    // fails with 12326.
    CheckStreamBytesLeft(Stream, ids, 12324);
    CheckStreamBytesLeft(Stream, numbers, 12325);
    CheckStreamBytesLeft(Stream, buffers, 12326);
    CheckStreamBytesLeft(Stream, buffers + 16, 12367);
    if (RecordBlockSize(n, r) > std::numeric_limits<int32_t>::max())
        throw EQVLException(50861, msg::RecordBlockTooLarge,
                            {int64_t(n), int64_t(r), RecordBlockSize(n, r)});

    FRecordCount = recordCount;
    FFirstRecordID = first;
    FLastRecordID = last;
    // Must be set before Realloc, which sizes the arrays to the smaller of FNumRecords and the
    // capacity.
    FNumRecords = n;
    // A virtual call: in the client cache it also brings FAllocatedRecords to n.
    Realloc(n);
    FRecords.SetSize(n);
    FRecordNumbers.SetSize(n);
    if (n > 0) {
        LoadDataFromStream(FRecords.Items.data(), 6 * n, Stream, 12324);
        LoadDataFromStream(FRecordNumbers.Items.data(), 8 * n, Stream, 12325);
        if (r > 0) LoadDataFromStream(FBuffer, n * r, Stream, 12326);
        for (int32_t i = 0; i < n; ++i) {
            // Later code finds slots by subtracting the first number, which works only without
            // gaps. Numbers 5, 6, 8 fail at i = 2. The "less than" test comes first so that the
            // subtraction runs only on a rising pair above 0 and cannot overflow.
            const int64_t number = FRecordNumbers[i];
            const bool fits = i == 0 ? number >= 1 : FRecordNumbers[i - 1] < number &&
                                                         number - FRecordNumbers[i - 1] == 1;
            if (!fits) {
                // The arrays already hold the rejected block, so all three counts go to 0 before
                // the exception leaves.
                FNumRecords = 0;
                FRecords.SetSize(0);
                FRecordNumbers.SetSize(0);
                throw EQVLException(50860, msg::RecordBlockNumbersNotConsecutive,
                                    {number, int64_t(i)});
            }
        }
    }
    LoadDataFromStream(&FState, 16, Stream, 12367);
    FLoaded = true;
    FLastLoadedTime = Now();
}

// ---- Client cache ------------------------------------------------------------------------------

void TQVLClientRecordCache::Realloc(int32_t NewAllocItemCount) {
    TQVLBaseRecordCache::Realloc(NewAllocItemCount);
    FAllocatedRecords = std::max(NewAllocItemCount, 0);
}

void TQVLClientRecordCache::LoadFromStream(TStream& Stream) {
    // The old position pointed into the block that is about to be replaced.
    FCurrentRecordPosition = -1;
    try {
        TQVLBaseRecordCache::LoadFromStream(Stream);
    } catch (...) {
        // Whatever was sized before the failure stays consistent with the count.
        FNumRecords = std::min(FNumRecords, FRecords.ItemCount);
        // CalculateNumRecords can raise FAllocatedRecords without allocating anything, so after a
        // failure it is taken back to the records really held.
        FAllocatedRecords = FNumRecords;
        throw;
    }
    FAllocatedRecords = FNumRecords;
}

int32_t TQVLClientRecordCache::GetDesiredRecordCount() const {
    // After ResetToCurrentRecord the capacity is 1; this test restarts such a block at FMinRecords
    // instead of doubling it from 1 to 2.
    if (!FLoaded || FAllocatedRecords < FMinRecords) return FMinRecords;
    if (GetTickDiff(Now(), FLastLoadedTime) <= 32) return FAllocatedRecords;
    // Doubled in 64 bits and then capped: with FMaxRecords 500, 50 becomes 100 and 300 becomes
    // 500.
    return static_cast<int32_t>(std::min<int64_t>(int64_t(FAllocatedRecords) * 2, FMaxRecords));
}

int32_t TQVLClientRecordCache::SlotOf(const TQVLRecordID& ID) const {
    for (int32_t i = 0; i < FNumRecords; ++i)
        if (IsRecordIDEqual(FRecords[i], ID)) return i;
    return -1;
}

// FirstPosition and LastPosition stand for the places before the first and after the last record.
// The cursor's ends are tested first, then a slot is chosen, then the record is copied. The reload
// and error exits change nothing in the cursor, so the same request can be repeated once a new
// block is loaded.
TQVLGetRecordResult TQVLClientRecordCache::GetRecordBuffer(TQVLGetRecordMode Mode) noexcept {
    TQVLCursor& c = *LCursor;
    if (c.FCurrentRecordBuffer == nullptr) return grrError;
    if (!FLoaded) return grrReloadCache;
    // Holds for each mode: an empty cursor answers grrEOF even to grmPrior.
    if (FRecordCount <= 0) return grrEOF;
    if (Mode == grmCurrent && (c.FirstPosition || c.LastPosition)) return grrError;
    // Stepping back from record 1 moves the cursor before the first record. An empty
    // FFirstRecordID means that end is not known, so it must not be compared as if it were a
    // record's id.
    if (Mode == grmPrior &&
        (c.FirstPosition || (!c.LastPosition && !IsEmptyRecordID(FFirstRecordID) &&
                             IsRecordIDEqual(c.CurrentRecordID, FFirstRecordID)))) {
        c.FirstPosition = true;
        c.LastPosition = false;
        return grrBOF;
    }
    if (Mode == grmNext &&
        (c.LastPosition || (!c.FirstPosition && !IsEmptyRecordID(FLastRecordID) &&
                            IsRecordIDEqual(c.CurrentRecordID, FLastRecordID)))) {
        c.FirstPosition = false;
        c.LastPosition = true;
        return grrEOF;
    }
    const int32_t n = FNumRecords;
    int32_t slot;
    if (c.FirstPosition) {
        // Starting from before the first record needs a block that begins with record 1. One that
        // starts further on, say at number 40, cannot serve it.
        if (n == 0 || !IsRecordIDEqual(FRecords[0], FFirstRecordID)) return grrReloadCache;
        slot = 0;
    } else if (c.LastPosition) {
        if (n == 0 || !IsRecordIDEqual(FRecords[n - 1], FLastRecordID)) return grrReloadCache;
        slot = n - 1;
    } else {
        slot = SlotOf(c.CurrentRecordID);
        if (slot < 0) return grrReloadCache;
        // The cursor's own end was handled above, so running past slot n - 1 means only that the
        // block ends here: in a block of 5, stepping on from slot 4 asks for a reload.
        if (Mode == grmNext && ++slot >= n) return grrReloadCache;
        if (Mode == grmPrior && --slot < 0) return grrReloadCache;
    }
    const int32_t r = RecordSize();
    // Checked before any assignment, so a buffer that is too small leaves the cursor on its old
    // record.
    if (slot >= n || (r > 0 && (FBuffer == nullptr || c.FRecordBufferSize < r))) return grrError;
    FCurrentRecordID = FRecords[slot];
    FCurrentRecordPosition = slot;
    c.CurrentRecordID = FRecords[slot];
    if (r > 0) std::memcpy(c.FCurrentRecordBuffer, SlotBuffer(slot), static_cast<size_t>(r));
    c.FirstPosition = false;
    c.LastPosition = false;
    return grrOK;
}

// Looks the id up again because the cursor may have moved by other means than this cache. If the
// id is not in the block the position becomes -1 and FCurrentRecordID keeps its former value.
void TQVLClientRecordCache::SetCurrentRecord() {
    FCurrentRecordPosition = SlotOf(LCursor->CurrentRecordID);
    if (FCurrentRecordPosition >= 0) FCurrentRecordID = FRecords[FCurrentRecordPosition];
}

int64_t TQVLClientRecordCache::GetRecNo() {
    if (!FLoaded) return -1;
    SetCurrentRecord();
    return FCurrentRecordPosition >= 0 ? FRecordNumbers[FCurrentRecordPosition] : -1;
}

bool TQVLClientRecordCache::SetRecNo(int64_t RecNo) {
    // A cache that is not loaded (a failed merge) holds nothing to serve.
    if (!FLoaded) return false;
    // Returns without moving the cursor.
    if (FRecordCount <= 0 || RecNo > FRecordCount) return true;
    const int64_t slot = FRecordNumbers.IndexOf(RecNo);
    if (slot < 0 || slot >= FNumRecords) return false;
    TQVLCursor& c = *LCursor;
    const int32_t r = RecordSize();
    // With no room for the record the cursor stays put and the answer is false, as for a record
    // outside the block.
    if (r > 0 && (c.FCurrentRecordBuffer == nullptr || c.FRecordBufferSize < r)) return false;
    c.CurrentRecordID = FRecords[static_cast<int32_t>(slot)];
    if (r > 0)
        std::memcpy(c.FCurrentRecordBuffer, SlotBuffer(static_cast<int32_t>(slot)),
                    static_cast<size_t>(r));
    return true;
}

bool TQVLClientRecordCache::IsRecordExists() const { return SlotOf(LCursor->CurrentRecordID) >= 0; }

// Keeps the three counts equal but does not touch FBuffer, so Count must stay within the allocated
// records.
void TQVLClientRecordCache::SetCount(int32_t Count) {
    FRecords.SetSize(Count);
    FRecordNumbers.SetSize(Count);
    FNumRecords = Count;
}

// The fallback when the new record cannot be joined to the block. Realloc and SetCount come first
// because StoreCurrentRecord checks slot 0 against both the capacity and the count.
void TQVLClientRecordCache::ResetToCurrentRecord(int64_t RecNo) {
    Realloc(1);
    SetCount(1);
    StoreCurrentRecord(RecNo, 0);
    // An end other than the kept record is no longer known. Record 7 of 20 clears both ids; record
    // 20 of 20 keeps itself as last and clears the first.
    if (RecNo > 1) FFirstRecordID = EmptyRecordID;
    if (RecNo < FRecordCount) FLastRecordID = EmptyRecordID;
}

// Overwrites a slot with the cursor's record; it neither makes room nor moves neighbours. Both the
// count and the capacity bound the slot, and all checks come before the first change. FRecordCount
// must already be the new count, since it decides whether RecNo is the last record.
void TQVLClientRecordCache::StoreCurrentRecord(int64_t RecNo, int32_t Slot) {
    if (Slot < 0 || Slot >= FNumRecords)
        throw EQVLException(12341, msg::RecordCacheInvalidItemNumber,
                            {int64_t(Slot), int64_t(FNumRecords)});
    if (Slot >= FAllocatedRecords)
        throw EQVLException(12342, msg::RecordCacheInvalidItemNumber,
                            {int64_t(Slot), int64_t(FAllocatedRecords)});
    TQVLCursor& c = *LCursor;
    const int32_t r = RecordSize();
    if (r > 0) {
        if (FBuffer == nullptr || c.FCurrentRecordBuffer == nullptr || c.FRecordBufferSize < r)
            throw EQVLException(12318, msg::NilPointerOccured);
        std::memcpy(MutableSlot(Slot), c.FCurrentRecordBuffer, static_cast<size_t>(r));
    }
    FCurrentRecordPosition = Slot;
    FCurrentRecordID = c.CurrentRecordID;
    FRecords[Slot] = c.CurrentRecordID;
    FRecordNumbers[Slot] = RecNo;
    // A record that moved away from an end no longer marks it.
    if (RecNo == 1)
        FFirstRecordID = c.CurrentRecordID;
    else if (IsRecordIDEqual(c.CurrentRecordID, FFirstRecordID))
        FFirstRecordID = EmptyRecordID;
    if (RecNo == FRecordCount)
        FLastRecordID = c.CurrentRecordID;
    else if (IsRecordIDEqual(c.CurrentRecordID, FLastRecordID))
        FLastRecordID = EmptyRecordID;
}

// Runs after a merge because renumbering can give number 1 or the last number to a neighbour of
// the stored record. Ends that lie outside the block keep the ids they have.
void TQVLClientRecordCache::MarkEnds() {
    const int32_t n = FNumRecords;
    if (n <= 0) return;
    if (FRecordNumbers[0] == 1) FFirstRecordID = FRecords[0];
    if (FRecordNumbers[n - 1] == FRecordCount) FLastRecordID = FRecords[n - 1];
}

// Moves Count slots by one place, starting at Index, and leaves FNumRecords alone. With 5 records,
// moving 2 toward the start from index 1 copies slots 1 and 2 to 0 and 1; slot 0's record is lost
// and slot 2 is free to be overwritten. A Count of 0 or less means as many as fit.
void TQVLClientRecordCache::MoveItems(bool TowardStart, int32_t Count, int32_t Index) {
    const int32_t n = FNumRecords;
    if (Count <= 0) Count = n;
    int32_t from, to;
    if (TowardStart) {
        if (Index <= 0) Index = 1;
        Count = std::min(Count, n - Index);
        from = Index;
        to = Index - 1;
    } else {
        if (Index >= n - 1) return;
        if (Index < 0) Index = 0;
        Count = std::min(Count, n - 1 - Index);
        from = Index;
        to = Index + 1;
    }
    if (Count <= 0) return;
    // The source and target ranges overlap, which memmove allows and memcpy does not.
    std::memmove(&FRecords[to], &FRecords[from], sizeof(TQVLRecordID) * size_t(Count));
    std::memmove(&FRecordNumbers[to], &FRecordNumbers[from], sizeof(int64_t) * size_t(Count));
    const int32_t r = RecordSize();
    if (r > 0 && FBuffer != nullptr)
        std::memmove(MutableSlot(to), MutableSlot(from), size_t(r) * size_t(Count));
}

// Callers renumber before MoveItems, so Start and Count refer to the old slots and the new numbers
// travel with the records.
void TQVLClientRecordCache::ShiftRecordNumbers(bool Increment, int32_t Count, int32_t Start) {
    for (int32_t i = std::max(Start, 0); i < FNumRecords && i < int64_t(Start) + Count; ++i)
        FRecordNumbers[i] += Increment ? 1 : -1;
}

void TQVLClientRecordCache::InsertCurrentRecord(int64_t RecNo) {
    // Capacity grows first, so a record has to leave the block only when the fetch policy allows
    // no more room.
    if (FAllocatedRecords < GetDesiredRecordCount()) Realloc(GetDesiredRecordCount());
    const int32_t n = FNumRecords;
    if (FRecordCount <= 0 || n == 0) {
        ResetToCurrentRecord(RecNo);
        return;
    }
    // Numbers from first to first + n can be joined. With 5 records starting at 10, number 15 is
    // appended, while 16 would leave a gap.
    const int64_t first = FRecordNumbers[0];
    // A record the block holds already is no new record: the one posted lies outside the
    // cursor's records (a range or a filter) and the server answered with the record the cursor
    // stands on. A second slot of it would make navigation circle between the two.
    if (RecNo < first || RecNo > first + n || SlotOf(LCursor->CurrentRecordID) >= 0) {
        ResetToCurrentRecord(RecNo);
        return;
    }
    auto o = static_cast<int32_t>(RecNo - first);
    if (n >= FAllocatedRecords) {
        // Full block: the side with fewer records before or after the slot gives one up. With
        // numbers 10 to 14, inserting 13 gives o = 3: slots 3 and 4 become 14 and 15, slots 1 and
        // 2 move down, and the record goes to slot 2, leaving 11 to 15. Inserting 11 drops the
        // last record instead and leaves 10 to 14.
        ShiftRecordNumbers(true, n - o, o);
        if (o > n / 2) {
            // The first record leaves the block.
            MoveItems(true, o - 1, 1);
            --o;
        } else {
            // The last record leaves the block.
            MoveItems(false, n - 1 - o, o);
        }
    } else if (o < n) {
        ShiftRecordNumbers(true, n - o, o);
        // The count is raised before the move because MoveItems limits itself to FNumRecords and
        // would otherwise lose the last record.
        SetCount(n + 1);
        MoveItems(false, n - o, o);
    } else {
        SetCount(n + 1);
    }
    StoreCurrentRecord(RecNo, o);
}

// Moves the record from its old slot v to the slot d of its new number. In a block of 10 to 14,
// record 13 becoming 11 gives v = 3 and d = 1: slots 1 and 2 are renumbered 12 and 13 and move up
// over the old slot, and slot 1 takes the record. When d equals v only the contents are replaced.
void TQVLClientRecordCache::UpdateCurrentRecord(int64_t RecNo) {
    const int32_t v = SlotOf(LCursor->CurrentRecordID);
    const int32_t n = FNumRecords;
    // The upper bound is one less than for an insert, since an update adds no record to the block.
    if (v < 0 || n == 0 || RecNo < FRecordNumbers[0] || RecNo > FRecordNumbers[0] + n - 1) {
        ResetToCurrentRecord(RecNo);
        return;
    }
    const auto d = static_cast<int32_t>(RecNo - FRecordNumbers[0]);
    if (d < v) {
        ShiftRecordNumbers(true, v - d, d);
        MoveItems(false, v - d, d);
    } else if (d > v) {
        ShiftRecordNumbers(false, d - v, v + 1);
        MoveItems(true, d - v, v + 1);
    }
    StoreCurrentRecord(RecNo, d);
}

void TQVLClientRecordCache::RemoveRecord(const TQVLRecordID& OldRecordID, int64_t RecNo) {
    FCurrentRecordPosition = SlotOf(OldRecordID);
    const int32_t p = FCurrentRecordPosition;
    if (p < 0) return;
    if (FNumRecords <= 1 && FRecordCount > 0) {
        FLoaded = false;
        return;
    }
    if (p < FNumRecords - 1) {
        // Closes the gap: deleting slot 2 of 10 to 14 renumbers slots 3 and 4 to 12 and 13 and
        // moves them down, leaving 10 to 13.
        ShiftRecordNumbers(false, FNumRecords - 1 - p, p + 1);
        MoveItems(true, FNumRecords - 1 - p, p + 1);
    }
    // Comes after the move, which needs the old count to reach the last slot.
    SetCount(FNumRecords - 1);
    const int32_t n = FNumRecords;
    if (FRecordCount < 1 || n < 1) return;
    // The deleted record was an end of the cursor, so its neighbour, now in the outermost slot,
    // takes over.
    if (IsRecordIDEqual(OldRecordID, FFirstRecordID)) FFirstRecordID = FRecords[0];
    if (IsRecordIDEqual(OldRecordID, FLastRecordID)) FLastRecordID = FRecords[n - 1];
    // RecNo is the number of the record the cursor now stands on. If it lies outside the block, as
    // after deleting the block's last record when more follow, the block is cut down to that one
    // record.
    const int64_t slot = FRecordNumbers.IndexOf(RecNo);
    if (slot < 0 || slot >= n)
        ResetToCurrentRecord(RecNo);
    else
        StoreCurrentRecord(RecNo, static_cast<int32_t>(slot));
}

void TQVLClientRecordCache::InternalPost(bool ToInsert, bool SingleRecordInCache, int64_t RecNo,
                                         int64_t RecCount,
                                         const TQVLTableState& NewState) noexcept {
    try {
        // Set before the merge, because the steps below compare RecNo with the new count to find
        // the last record.
        FRecordCount = RecCount;
        FState = NewState;
        if (SingleRecordInCache || !FLoaded || FNumRecords == 0)
            ResetToCurrentRecord(RecNo);
        else if (ToInsert)
            InsertCurrentRecord(RecNo);
        else
            UpdateCurrentRecord(RecNo);
        MarkEnds();
        FLoaded = true;
        FLastLoadedTime = Now();
    } catch (...) {
        // A merge may have stopped halfway, so GetRecordBuffer now answers grrReloadCache and
        // SetRecNo false.
        FLoaded = false;
    }
}

void TQVLClientRecordCache::InternalDelete(const TQVLRecordID& OldRecordID,
                                           bool SingleRecordInCache, int64_t RecNo,
                                           int64_t RecCount,
                                           const TQVLTableState& NewState) noexcept {
    try {
        FRecordCount = RecCount;
        FState = NewState;
        if (!FLoaded || SingleRecordInCache || FNumRecords == 0) {
            ResetToCurrentRecord(RecNo);
        } else {
            // When the last record of the cursor is deleted, the emptied block stays loaded and
            // navigation answers grrEOF from it.
            RemoveRecord(OldRecordID, RecNo);
            // A delete that empties the block of a table that keeps records reloads next.
            if (!FLoaded) return;
        }
        MarkEnds();
        FLoaded = true;
        FLastLoadedTime = Now();
    } catch (...) {
        FLoaded = false;
    }
}

void TQVLClientRecordCache::EmptyTable(const TQVLTableState& NewState) {
    FRecordCount = 0;
    SetCount(0);
    Realloc(0);
    FState = NewState;
    // An empty block counts as loaded, so navigation answers grrEOF without a fetch; the next post
    // finds no records and starts a one-record block.
    FLoaded = true;
    FLastLoadedTime = Now();
}

} // namespace qvl
