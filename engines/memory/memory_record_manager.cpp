/*
 * Stores fixed-size records in numbered slots, where a record's PageNo is its slot and a bitmap
 * marks deleted slots with a 1 bit. Slots live in chunks of a power-of-two size, so growing beyond
 * the first chunk adds blocks without moving records. Adds, updates, deletes and undoable empties
 * go straight into the store and leave an entry in the session's undo log. PublishChanges makes
 * them final and frees the BLOB values they let go; CancelChanges and RollbackMark walk the log
 * backwards to restore the earlier state. FLogLock guards the logs, not the slots, so callers must
 * keep conflicting record access apart themselves.
 */
#include "engines/memory/memory_record_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/format.h"
#include "platform/stream.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/table_data.h"

namespace qvl {

namespace {

// Rounds up to whole bytes: 8 slots need 1 byte, 9 need 2.
int64_t FlagBytes(int64_t Count) noexcept {
    return (Count + 7) / 8;
}

// Sets the flag bits of slots From .. the end of the flag bytes of Count slots (deleted).
void MarkDeletedFrom(uint8_t* Flags, int32_t From, int32_t Count) noexcept {
    // With From 10 and Count 20 there are 3 flag bytes: byte 1 gets 0xFF << 2, which keeps the
    // bits of slots 8 and 9, and byte 2 becomes 0xFF. The bits past Count in the last byte are set
    // too, so that counting clear bits does not find records there.
    if (Flags == nullptr || From >= Count) return;
    if (From < 0) From = 0;
    const int64_t bytes = FlagBytes(Count);
    int64_t byte = From / 8;
    if (From % 8 != 0) {
        Flags[byte] |= static_cast<uint8_t>(0xFFu << (From % 8));
        ++byte;
    }
    if (byte < bytes) std::memset(Flags + byte, 0xFF, static_cast<size_t>(bytes - byte));
}

} // namespace

TQVLMemoryRecordManager::TQVLMemoryRecordManager(TQVLTableData* aTableData,
                                                 int32_t RecordBufferSize, int32_t AllocRecordsBy)
    : LTableData(aTableData), FAllocRecordsBy(AllocRecordsBy) {
    if (RecordBufferSize <= 0)
        throw EQVLException(10011, msg::MemoryInvalidRecordSize, {RecordBufferSize});
    FRecordBufferSize = RecordBufferSize;
    // A power of two slots per chunk, as many as fit about 256 KiB (at least one).
    constexpr int64_t ChunkBytes = 256 * 1024;
    // For 100-byte records 262144 / 100 gives 2621 slots, and the largest power of two within that
    // is 2048: shift 11, mask 2047. A record larger than the chunk size gives one slot per chunk,
    // shift 0 and mask 0.
    const int64_t slots = std::max<int64_t>(1, ChunkBytes / RecordBufferSize);
    while ((int64_t{1} << (FChunkShift + 1)) <= slots) ++FChunkShift;
    FChunkMask = (uint32_t{1} << FChunkShift) - 1;
    // Clear flag bits are live records, so the table gives the number of live slots for a flag
    // byte: 0x05 has two bits set and yields 6. The record-number methods use it to skip eight
    // slots at a time.
    for (int b = 0; b < 256; ++b) {
        int clear = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (((b >> bit) & 1) == 0) ++clear;
        FBitsTable[b] = static_cast<uint8_t>(clear);
    }
}

// Entries of an undoable empty own the buffers they took over. Those are raw blocks from the
// memory manager, so they are released by hand before the current buffers.
TQVLMemoryRecordManager::~TQVLMemoryRecordManager() {
    for (auto& [session, log] : FLogs)
        for (TUndoEntry& entry : log.Entries)
            if (entry.Store != nullptr) FreeStoreImage(*entry.Store);
    FreeBuffers();
}

// ---- Buffers --------------------------------------------------------------------------------

void TQVLMemoryRecordManager::FreeChunks(std::vector<uint8_t*>& Chunks) noexcept {
    TQVLMemoryManager& memory = SharedMemoryManager();
    for (uint8_t*& chunk : Chunks) {
        // A failure to free one chunk is swallowed so that the remaining chunks are still freed
        // and the noexcept promise holds.
        try {
            memory.FreeAndNilMem(chunk);
        } catch (...) {
        }
    }
    Chunks.clear();
}

// Drops the storage but not FRecordCount or the first and last slot numbers; callers such as Empty
// and RemoveSlot reset those themselves.
void TQVLMemoryRecordManager::FreeBuffers() noexcept {
    FreeChunks(FChunks);
    FFirstChunkSlots = 0;
    try {
        SharedMemoryManager().FreeAndNilMem(FDeleteFlagBuffer);
    } catch (...) {
        // Forgotten even if freeing it failed, so that later code does not use or free the block
        // again.
        FDeleteFlagBuffer = nullptr;
    }
    FAllocatedRecordCount = 0;
}

// Makes room for at least Count slots and does not shrink. FAllocatedRecordCount is left alone:
// ResizeTo raises it once the flag buffer has grown too, so a failure in between leaves the old
// count in force.
void TQVLMemoryRecordManager::ReserveSlots(int32_t Count) {
    TQVLMemoryManager& memory = SharedMemoryManager();
    // The slots together stay within what one block of the memory manager may hold, as when
    // they were one block: no chunk is asked for a store the manager would refuse whole.
    const int64_t bytes = static_cast<int64_t>(SlotBytes(Count));
    if (bytes > MaxBlockSize)
        throw EQVLException(30015, msg::GetMemError, {Format(msg::InvalidBlockSize, {bytes})});
    const int32_t perChunk = GetChunkSlots();
    if (Count <= perChunk) {
        // One chunk, grown in place: a small table costs what its rows need.
        if (FChunks.empty()) {
            // The vector's room comes first, so push_back cannot throw and lose the block just
            // obtained.
            FChunks.reserve(1);
            FChunks.push_back(static_cast<uint8_t*>(memory.GetMem(SlotBytes(Count))));
            FFirstChunkSlots = Count;
        } else if (FChunks.size() == 1 && FFirstChunkSlots < Count) {
            void* block = FChunks[0];
            memory.ReallocMem(block, SlotBytes(Count));
            FChunks[0] = static_cast<uint8_t*>(block);
            FFirstChunkSlots = Count;
        }
        return;
    }
    // Rounds up to whole chunks: with 2048 slots per chunk, 5000 slots need (5000 + 2047) / 2048 =
    // 3 chunks, which hold 6144.
    const size_t needed = (static_cast<size_t>(Count) + static_cast<size_t>(perChunk) - 1) /
                          static_cast<size_t>(perChunk);
    if (needed <= FChunks.size()) return;
    // As above, all the vector's growth happens here, before any new block exists that a failed
    // push_back could leak.
    FChunks.reserve(needed);
    if (FChunks.empty()) {
        FChunks.push_back(static_cast<uint8_t*>(memory.GetMem(SlotBytes(perChunk))));
    } else if (FFirstChunkSlots < perChunk) {
        // The first chunk may still be short. It has to reach full size before a second one
        // follows, because a slot's chunk is found by shifting its number, which assumes full
        // chunks in front.
        void* block = FChunks[0];
        memory.ReallocMem(block, SlotBytes(perChunk));
        FChunks[0] = static_cast<uint8_t*>(block);
    }
    FFirstChunkSlots = perChunk;
    // A chunk refused leaves those made so far: more room, the same slots.
    while (FChunks.size() < needed)
        FChunks.push_back(static_cast<uint8_t*>(memory.GetMem(SlotBytes(perChunk))));
}

// Sets the number of usable slots, growing chunks and flag buffer together. Callers pass a count
// above the current one, or start from freed buffers; zero or less frees everything.
void TQVLMemoryRecordManager::ResizeTo(int32_t Count, bool Zero) {
    if (Count <= 0) {
        FreeBuffers();
        return;
    }
    TQVLMemoryManager& memory = SharedMemoryManager();
    const int32_t old = FAllocatedRecordCount;
    ReserveSlots(Count);
    // New slots of a load start zeroed: a load cut short leaves slots its flags call live, and
    // emptying the table then reads their BLOB references (zero: none) instead of stale memory.
    // Slots grown for adds are not touched ahead of use: a slot is read only once it is live,
    // and it is written whole first (zeroing ahead wrote every new page twice).
    if (Zero)
        for (int32_t from = old; from < Count;) {
            // Chunks are not contiguous, so clearing stops at each chunk's end. For 5000 slots at
            // 2048 per chunk the runs are 0 to 2047, 2048 to 4095 and 4096 to 4999.
            const int64_t chunkEnd = (static_cast<int64_t>(from >> FChunkShift) + 1) << FChunkShift;
            const int32_t to = static_cast<int32_t>(std::min<int64_t>(Count, chunkEnd));
            std::memset(Slot(from), 0, SlotBytes(to - from));
            from = to;
        }
    // The slots may now be more than the count says: harmless, the count rules.
    if (FDeleteFlagBuffer == nullptr)
        FDeleteFlagBuffer = static_cast<uint8_t*>(memory.GetMem(FlagBytes(Count)));
    else
        memory.ReallocMem(FDeleteFlagBuffer, FlagBytes(Count));
    FAllocatedRecordCount = Count;
    // New slots start out as deleted and become live when a record is written to them. Flags of
    // slots below old are kept, even where they share a byte with new ones.
    MarkDeletedFrom(FDeleteFlagBuffer, old, Count);
}

// Chooses how far to grow. With FAllocRecordsBy at 1000 the first add allocates 1000 slots; later
// growth takes the step from GetReallocDelta. With zero or less it grows to exactly Needed.
void TQVLMemoryRecordManager::GrowTo(int32_t Needed) {
    if (Needed <= FAllocatedRecordCount) return;
    const int64_t size = FRecordBufferSize;
    int64_t count;
    if (FAllocatedRecordCount == 0) {
        count = FAllocRecordsBy > 0 ? std::max<int64_t>(FAllocRecordsBy, Needed) : Needed;
    } else if (FAllocRecordsBy > 0) {
        int64_t step = GetReallocDelta(static_cast<int64_t>(Needed) * size);
        // The step is at least the bytes still missing, so step / size covers the gap and the new
        // count cannot fall below Needed.
        const int64_t missing = (static_cast<int64_t>(Needed) - FAllocatedRecordCount) * size;
        step = std::max(step, missing);
        count = FAllocatedRecordCount + step / size;
    } else {
        count = Needed;
    }
    // Slot numbers are 32-bit, so a larger count is refused here. AddRecord turns the exception
    // into a false result.
    if (count > std::numeric_limits<int32_t>::max() ||
        count * size > std::numeric_limits<int64_t>::max() / 2)
        throw ERangeError();
    ResizeTo(static_cast<int32_t>(count), false);
}

// ---- Records --------------------------------------------------------------------------------

void TQVLMemoryRecordManager::Empty(int32_t) {
    // Discards records without logging them or freeing their BLOB values. EmptyUndoable is the
    // variant that can be rolled back, and EmptyWithBLOBValues the one that frees the values.
    FreeBuffers();
    FRecordCount = 0;
    FFirstRecordID = 0;
    FLastRecordID = 0;
}

// Appends after the last live slot; holes in the middle are not refilled. With slots 0, 1 and 2
// live, deleting 1 still sends the next record to slot 3, while deleting 2 moves the last slot
// back to 1, so slot 2 is used again. Failures come back as false with the record not stored.
bool TQVLMemoryRecordManager::AddRecord(const uint8_t* RecordBuffer, TQVLRecordID& RecordID,
                                        int32_t SessionID) {
    try {
        if (RecordBuffer == nullptr) return false;
        // Computed in 64 bits so that adding 1 to the largest slot number cannot overflow. The
        // test below also keeps id + 1 within 32 bits for GrowTo.
        int64_t slot = FRecordCount == 0 ? 0 : static_cast<int64_t>(FLastRecordID) + 1;
        if (slot >= std::numeric_limits<int32_t>::max()) return false;
        const int32_t id = static_cast<int32_t>(slot);
        if (id >= FAllocatedRecordCount) GrowTo(id + 1);
        std::memcpy(Slot(id), RecordBuffer, static_cast<size_t>(FRecordBufferSize));
        SetDeleted(id, false);
        const bool wasEmpty = FRecordCount == 0;
        ++FRecordCount;
        if (wasEmpty) {
            FFirstRecordID = FLastRecordID = id;
        } else {
            if (id < FFirstRecordID) FFirstRecordID = id;
            if (id > FLastRecordID) FLastRecordID = id;
        }
        try {
            // An add that cannot be logged could not be undone, so the record is taken out again
            // and the add reported as failed.
            LogAdded(SessionID, id);
        } catch (...) {
            RemoveSlot(id);
            return false;
        }
        RecordID = {id, 0};
        return true;
    } catch (...) {
        return false;
    }
}

// Replaces a live record in place. The log entry with the old image is made before the slot is
// overwritten, so a refused allocation leaves the record unchanged and returns false.
bool TQVLMemoryRecordManager::UpdateRecord(const uint8_t* RecordBuffer,
                                           const TQVLRecordID& RecordID, int32_t SessionID) {
    try {
        const int32_t id = RecordID.PageNo;
        if (RecordBuffer == nullptr || FRecordCount == 0 || id < FFirstRecordID ||
            id > FLastRecordID || IsSlotDeleted(id))
            return false;
        const size_t size = static_cast<size_t>(FRecordBufferSize);
        auto prior = std::make_unique<uint8_t[]>(size);
        std::memcpy(prior.get(), Slot(id), size);
        if (!HasBLOBFields()) {
            // Nothing of the new image changes on its way in: it is written as it is.
            Log(SessionID, TUndoEntry{TUndoKind::Updated, id, 0, std::move(prior), nullptr}, {});
            // memmove, because the caller's buffer may overlap the slot itself.
            std::memmove(Slot(id), RecordBuffer, size);
            return true;
        }
        // Works on a copy because the modified marks have to be cleared and the caller's buffer is
        // const.
        std::vector<uint8_t> next(RecordBuffer, RecordBuffer + size);
        std::vector<TQVLBLOBHandle> released;
        {
            const TQVLFieldDefs& defs = LTableData->GetFieldManager()->GetFieldDefs();
            for (int32_t i = 0; i < defs.Count(); ++i) {
                const TQVLFieldDef* def = defs.GetDef(i);
                if (!IsBLOBBaseType(def->FBaseFieldType)) continue;
                // A field that was NULL held no value to let go. Otherwise the old value is
                // released when the new image is NULL there or carries the modified mark; an
                // unmarked field keeps its stored value.
                if (IsNullBitSet(prior.get(), i)) continue;
                if (IsNullBitSet(next.data(), i) ||
                    TQVLTableData::IsBLOBModified(next.data(), *def))
                    released.push_back(TQVLTableData::GetBLOBValueHandle(prior.get(), *def));
            }
        }
        // Has to follow the loop above: it clears the modified marks which that loop reads to find
        // the released values.
        RewriteBLOBValues(next.data(), prior.get(), SessionID);
        Log(SessionID,
            TUndoEntry{TUndoKind::Updated, id, static_cast<uint32_t>(released.size()),
                       std::move(prior), nullptr},
            released);
        std::memcpy(Slot(id), next.data(), size);
        return true;
    } catch (...) {
        return false;
    }
}

void TQVLMemoryRecordManager::RewriteBLOBValues(uint8_t* SourceRecordBuffer,
                                                const uint8_t* DestRecordBuffer, int32_t) {
    if (!HasBLOBFields()) return;
    // The stored values the new image lets go are released by the caller's undo log once the
    // change is final; here the new image only loses its marks, since the store owns its values.
    const TQVLFieldDefs& defs = LTableData->GetFieldManager()->GetFieldDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLFieldDef* def = defs.GetDef(i);
        if (!IsBLOBBaseType(def->FBaseFieldType)) continue;
        (void)DestRecordBuffer;
        TQVLTableData::SetBLOBModified(false, SourceRecordBuffer, *def);
    }
}

// RecordID is also an output. When the last record goes, it moves to the new last one; otherwise
// it stays on the deleted slot, from which StepNext and StepPrior can still continue.
bool TQVLMemoryRecordManager::DeleteRecord(TQVLRecordID& RecordID, int32_t SessionID) {
    try {
        RecordID.PageItemNo = 0;
        const int32_t id = RecordID.PageNo;
        if (FRecordCount == 0 || id < FFirstRecordID || id > FLastRecordID || IsSlotDeleted(id))
            return false;
        const size_t size = static_cast<size_t>(FRecordBufferSize);
        auto prior = std::make_unique<uint8_t[]>(size);
        std::memcpy(prior.get(), Slot(id), size);
        std::vector<TQVLBLOBHandle> released;
        CollectBLOBHandles(prior.get(), released);
        // Logged while the record is still in place, so a failure here returns false with nothing
        // deleted. The BLOB values stay stored until PublishChanges frees them.
        Log(SessionID,
            TUndoEntry{TUndoKind::Deleted, id, static_cast<uint32_t>(released.size()),
                       std::move(prior), nullptr},
            released);
        // Taken now because RemoveSlot moves FLastRecordID.
        const bool wasLast = id == FLastRecordID;
        RemoveSlot(id);
        FNoRecordsDeleted = false;
        if (wasLast && FRecordCount > 0) RecordID.PageNo = FLastRecordID;
        return true;
    } catch (...) {
        return false;
    }
}

// Takes a live slot out without logging; the count drops unconditionally, so calling it for a
// deleted slot would corrupt the count. Removing the last remaining record frees all the buffers.
void TQVLMemoryRecordManager::RemoveSlot(int32_t Index) noexcept {
    --FRecordCount;
    if (FRecordCount <= 0) {
        FRecordCount = 0;
        FreeBuffers();
        FFirstRecordID = FLastRecordID = 0;
        return;
    }
    SetDeleted(Index, true);
    // Removing the last slot leaves no hole, so the remaining records still sit at their own index
    // and the flag may stay set.
    if (Index != FLastRecordID) FNoRecordsDeleted = false;
    // The slot is already flagged as deleted and another live record exists, so the step is sure
    // to land on the new first one. The same holds for the last slot below.
    if (Index == FFirstRecordID) {
        int32_t p = Index;
        StepNext(p);
        FFirstRecordID = p;
    }
    if (Index == FLastRecordID) {
        int32_t p = Index;
        StepPrior(p);
        FLastRecordID = p;
    }
}

// Puts a deleted record back into its own slot. Growth is needed when deleting the only record had
// freed the buffers: restoring slot 7 then allocates at least 8 slots, with 0 to 6 flagged as
// deleted.
void TQVLMemoryRecordManager::RestoreSlot(int32_t Index, const uint8_t* Image) {
    if (Index >= FAllocatedRecordCount) GrowTo(Index + 1);
    std::memcpy(Slot(Index), Image, static_cast<size_t>(FRecordBufferSize));
    SetDeleted(Index, false);
    if (FRecordCount == 0) {
        FFirstRecordID = FLastRecordID = Index;
    } else {
        FFirstRecordID = std::min(FFirstRecordID, Index);
        FLastRecordID = std::max(FLastRecordID, Index);
    }
    ++FRecordCount;
    // The restored slot may have holes around it, so record numbers must be counted from the
    // flags.
    FNoRecordsDeleted = false;
}

bool TQVLMemoryRecordManager::IsRecordExists(TQVLRecordID& RecordID, int32_t) {
    const int32_t id = RecordID.PageNo;
    // Testing against the allocated range is enough, since slots outside the first and last live
    // ones are flagged as deleted.
    return FRecordCount > 0 && id >= 0 && id < FAllocatedRecordCount && !IsSlotDeleted(id);
}

// ---- Navigation -----------------------------------------------------------------------------

TQVLGetRecordResult TQVLMemoryRecordManager::StepCurrent(int32_t P) const noexcept {
    return (P >= FFirstRecordID && P <= FLastRecordID && !IsSlotDeleted(P)) ? grrOK : grrError;
}

// P moves even when no record is found: a scan past the last live slot leaves it just behind that
// slot. With the first live slot at 5, a start at 0 is lifted to 4, so slot 5 is the first one
// tested.
TQVLGetRecordResult TQVLMemoryRecordManager::StepNext(int32_t& P) const noexcept {
    if (P >= FAllocatedRecordCount - 1) return grrEOF;
    // Every slot below the first live one is deleted: the scan starts there at the latest.
    P = std::max(P, FFirstRecordID - 1);
    ++P;
    while (P <= FLastRecordID && P < FAllocatedRecordCount) {
        if (!IsSlotDeleted(P)) return grrOK;
        ++P;
    }
    return grrEOF;
}

// Mirror of StepNext. A P beyond the end is pulled back to just behind the last live slot: with
// the last at 9, a start at 500 becomes 10 and slot 9 is tested first. Below 1 there is no earlier
// slot.
TQVLGetRecordResult TQVLMemoryRecordManager::StepPrior(int32_t& P) const noexcept {
    if (P < 1) return grrBOF;
    P = std::min(P, FLastRecordID + 1);
    --P;
    while (P >= FFirstRecordID) {
        if (!IsSlotDeleted(P)) return grrOK;
        --P;
    }
    return grrBOF;
}

// Moves the position as GetRecordMode asks and copies the record found. FirstPosition stands for
// before the first record and LastPosition for behind the last; a step inwards clears the flag,
// while other modes keep it and report BOF, EOF or an error.
void TQVLMemoryRecordManager::GetRecordBuffer(TQVLNavigationInfo& NavigationInfo) {
    TQVLNavigationInfo& info = NavigationInfo;
    if (FRecordCount == 0) {
        info.GetRecordResult = grrEOF;
        return;
    }
    int32_t p = info.RecordID.PageNo;
    if (info.FirstPosition) {
        if (info.GetRecordMode == grmNext) {
            // No scan is needed: while records exist, the first and last slot numbers point at
            // live slots.
            p = FFirstRecordID;
            info.GetRecordResult = grrOK;
            info.FirstPosition = false;
        } else {
            info.GetRecordResult = info.GetRecordMode == grmPrior ? grrBOF : grrError;
        }
    } else if (info.LastPosition) {
        if (info.GetRecordMode == grmPrior) {
            p = FLastRecordID;
            info.GetRecordResult = grrOK;
            info.LastPosition = false;
        } else {
            info.GetRecordResult = info.GetRecordMode == grmNext ? grrEOF : grrError;
        }
    } else {
        switch (info.GetRecordMode) {
        case grmCurrent:
            info.GetRecordResult = StepCurrent(p);
            break;
        case grmNext:
            info.GetRecordResult = StepNext(p);
            break;
        case grmPrior:
            info.GetRecordResult = StepPrior(p);
            break;
        default:
            info.GetRecordResult = grrError;
            break;
        }
    }
    // The position is written back for failed steps too, and before the buffer check, so the
    // caller's RecordID may have moved even when no record is returned.
    info.RecordID.PageNo = p;
    info.RecordID.PageItemNo = 0;
    if (info.GetRecordResult != grrOK) return;
    if (info.RecordBuffer == nullptr) throw EQVLException(10019, msg::MemoryErrorRetrievingRecord);
    // A search's test reads the NULL flags (at the record's start) and its fields, no more: the
    // bytes up to the end of the last of them are copied in one piece, when that leaves out
    // enough to matter (a short copy of a short record costs as much as the whole).
    int32_t size = FRecordBufferSize;
    // With 200-byte records and a span ending at 40, 160 bytes can be left out, so 40 are copied.
    // A span ending at 150 would save 50, below 64, so all 200 are copied. After a short copy the
    // rest of the caller's buffer keeps its old bytes.
    if (info.ReadFields != nullptr && size - info.ReadFields->SpanEnd >= 64)
        size = std::max(info.ReadFields->SpanEnd, 0);
    std::memcpy(info.RecordBuffer, GetSlot(p), static_cast<size_t>(size));
}

// Estimates a record number from the slot's place between the first and last live slots, without
// reading the flags. With slots 0 to 99 holding 50 records, slot 50 gives 50 / 99 * 49 = 24.7,
// rounded to 25, so 26. The result runs from 1 to the record count, or is -1 outside the live
// range.
int64_t TQVLMemoryRecordManager::GetApproximateRecNo(const TQVLRecordID& RecordID, int32_t) {
    const int32_t p = RecordID.PageNo;
    if (FRecordCount == 0 || p < FFirstRecordID || p > FLastRecordID) return -1;
    if (FRecordCount == 1 || FLastRecordID == FFirstRecordID) return 1;
    const double share = static_cast<double>(p - FFirstRecordID) /
                         static_cast<double>(FLastRecordID - FFirstRecordID);
    return static_cast<int64_t>(std::nearbyint(share * static_cast<double>(FRecordCount - 1))) + 1;
}

// ---- Record numbers -------------------------------------------------------------------------

int32_t TQVLMemoryRecordManager::SlotOfRecordIndex(int64_t n) const {
    // Finds the slot of the n-th live record, with n counted from 0. Whole flag bytes are skipped
    // by their live counts, then the byte holding the record is searched bit by bit. With flag
    // bytes 0x05 and 0x00, n = 6 skips the 6 live slots of the first byte and lands on slot 8.
    const int32_t count = FAllocatedRecordCount;
    if (FNoRecordsDeleted) {
        if (n >= count) throw EQVLException(10457, msg::InvalidBitNo, {n, count});
        return static_cast<int32_t>(n);
    }
    const int64_t bytes = FlagBytes(count);
    int64_t total = 0;
    int64_t k = 0;
    while (k < bytes && total + FBitsTable[FDeleteFlagBuffer[k]] <= n) {
        total += FBitsTable[FDeleteFlagBuffer[k]];
        ++k;
    }
    if (k * 8 >= count) throw EQVLException(10457, msg::InvalidBitNo, {n, count});
    // The last flag byte may cover fewer than 8 slots; bits past the allocated count are not
    // looked at.
    const int bits = (k == bytes - 1 && count % 8 != 0) ? count % 8 : 8;
    for (int bit = 0; bit < bits; ++bit) {
        if ((FDeleteFlagBuffer[k] >> bit) & 1) continue;
        if (total == n) return static_cast<int32_t>(k * 8 + bit);
        ++total;
    }
    throw EQVLException(10457, msg::InvalidBitNo, {n, count});
}

// The reverse lookup, but counted from 1: the live slots up to and including Slot. With flag byte
// 0x05, slot 3 gives 2, since slots 1 and 3 are live. A deleted slot gives the number of the live
// record before it, or 0 if there is none.
int64_t TQVLMemoryRecordManager::RecordNumberOfSlot(int32_t Slot) const {
    if (Slot < 0 || Slot >= FAllocatedRecordCount) return -1;
    if (FNoRecordsDeleted) return static_cast<int64_t>(Slot) + 1;
    int64_t total = 0;
    const int32_t whole = Slot / 8;
    for (int32_t k = 0; k < whole; ++k)
        total += FBitsTable[FDeleteFlagBuffer[k]];
    for (int32_t bit = 0; bit <= Slot % 8; ++bit)
        if (((FDeleteFlagBuffer[whole] >> bit) & 1) == 0) ++total;
    return total;
}

// ---- The record-manager block ---------------------------------------------------------------

void TQVLMemoryRecordManager::SaveToStream(TQVLStream& Stream) {
    // Writes the slot layout and not the records: allocated count, the no-deletions byte, first
    // and last slot, then the flag bytes. LoadFromStream reads the same order, and the records
    // reach the slots through AddLoadedRecord.
    TStream& s = Stream;
    SaveValueToStream<int32_t>(FAllocatedRecordCount, s, 10444);
    SaveValueToStream<uint8_t>(FNoRecordsDeleted ? 0xFF : 0x00, s, 10445);
    SaveValueToStream<int32_t>(FFirstRecordID, s, 10446);
    SaveValueToStream<int32_t>(FLastRecordID, s, 10447);
    if (FAllocatedRecordCount > 0)
        SaveDataToStream(FDeleteFlagBuffer, static_cast<int32_t>(FlagBytes(FAllocatedRecordCount)),
                         s, 10448);
}

// Reads and checks the whole block before the current buffers are freed, so a malformed block
// leaves the store as it was. FRecordCount is not set here; AddLoadedRecord raises it record by
// record.
void TQVLMemoryRecordManager::LoadFromStream(TQVLStream& Stream) {
    TStream& s = Stream;
    const int32_t count = LoadValueFromStream<int32_t>(s, 10449);
    if (count < 0 ||
        static_cast<int64_t>(count) * FRecordBufferSize > std::numeric_limits<int32_t>::max())
        throw EQVLException(10449, msg::MemoryInvalidBlock, {"count", count, count});
    const bool noRecordsDeleted = LoadValueFromStream<uint8_t>(s, 10450) != 0;
    const int32_t first = LoadValueFromStream<int32_t>(s, 10451);
    const int32_t last = LoadValueFromStream<int32_t>(s, 10452);
    // An empty store must have 0 for both first and last; otherwise they must satisfy 0 <= first
    // <= last < count.
    if (count > 0 ? (first < 0 || first >= count) : first != 0)
        throw EQVLException(10451, msg::MemoryInvalidBlock, {"first", first, count});
    if (count > 0 ? (last < first || last >= count) : last != 0)
        throw EQVLException(10452, msg::MemoryInvalidBlock, {"last", last, count});
    const int64_t flagBytes = count > 0 ? FlagBytes(count) : 0;
    // Checked before the vector is sized, so a false count cannot cause a large allocation for
    // bytes the stream does not hold.
    CheckStreamBytesLeft(s, flagBytes, 10453);
    std::vector<uint8_t> flags(static_cast<size_t>(flagBytes));
    if (flagBytes > 0) LoadDataFromStream(flags.data(), static_cast<int32_t>(flagBytes), s, 10453);
    FreeBuffers();
    ResizeTo(count, true);
    if (count > 0) {
        std::memcpy(FDeleteFlagBuffer, flags.data(), flags.size());
        // Whatever the stream's flags say, slots behind last are marked as deleted, along with the
        // unused bits of the final byte. Navigation and record counting rely on this.
        MarkDeletedFrom(FDeleteFlagBuffer, last + 1, count);
    }
    FNoRecordsDeleted = noRecordsDeleted;
    FFirstRecordID = first;
    FLastRecordID = last;
}

// Puts the next record of a load into the next slot the flags call live. RecordPos is negative for
// the first call and then carries the position between calls, with the matching flag bit kept in
// FLoadingRecordInfo. With a first flag byte of 0x06, records go to slots 0, 3, 4 and so on.
void TQVLMemoryRecordManager::AddLoadedRecord(const uint8_t* RecordBuffer, int32_t& RecordPos) {
    TQVLLoadingRecordsInfo& info = FLoadingRecordInfo;
    const int64_t flagBytes = FlagBytes(FAllocatedRecordCount);
    auto advance = [&] {
        ++RecordPos;
        // With no deletions recorded, the flags are not consulted and the flag position stays
        // where it is.
        if (!FNoRecordsDeleted) {
            if (info.BitNo < 7) {
                ++info.BitNo;
            } else {
                info.BitNo = 0;
                ++info.ByteNo;
                ++info.pFlag;
                // The byte position is checked before the flag is read again, so the loop below
                // cannot run past the flag buffer.
                if (info.ByteNo >= flagBytes)
                    throw EQVLException(10454, msg::MemoryInvalidRecordNo, {info.ByteNo});
            }
        }
        if (RecordPos >= FAllocatedRecordCount)
            throw EQVLException(10847, msg::MemoryInvalidRecordNo, {FAllocatedRecordCount});
    };
    if (RecordPos < 0) {
        if (FAllocatedRecordCount <= 0)
            throw EQVLException(10847, msg::MemoryInvalidRecordNo, {FAllocatedRecordCount});
        RecordPos = 0;
        info = {FDeleteFlagBuffer, 0, 0};
    } else {
        advance();
    }
    if (!FNoRecordsDeleted)
        while ((*info.pFlag >> info.BitNo) & 1)
            advance();
    std::memcpy(Slot(RecordPos), RecordBuffer, static_cast<size_t>(FRecordBufferSize));
    // A block that says no record was ever deleted places records one after the other.
    SetDeleted(RecordPos, false);
    ++FRecordCount;
}

// ---- BLOB values and the undo log -----------------------------------------------------------

bool TQVLMemoryRecordManager::HasBLOBFields() const noexcept {
    return LTableData != nullptr && LTableData->GetBLOBFieldsPresent() &&
           LTableData->GetFieldManager() != nullptr;
}

// Appends the handles of the record's BLOB fields to Handles. NULL fields and zero handles, which
// stand for no value, are skipped.
void TQVLMemoryRecordManager::CollectBLOBHandles(const uint8_t* Image,
                                                 std::vector<TQVLBLOBHandle>& Handles) const {
    if (!HasBLOBFields()) return;
    const TQVLFieldDefs& defs = LTableData->GetFieldManager()->GetFieldDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLFieldDef* def = defs.GetDef(i);
        if (!IsBLOBBaseType(def->FBaseFieldType) || IsNullBitSet(Image, i)) continue;
        const TQVLBLOBHandle handle = TQVLTableData::GetBLOBValueHandle(Image, *def);
        if (handle != 0) Handles.push_back(handle);
    }
}

// A value that cannot be freed does not stop the others from being freed.
void TQVLMemoryRecordManager::FreeHandles(
    const std::vector<TQVLBLOBHandle>& Handles) const noexcept {
    for (const TQVLBLOBHandle handle : Handles) {
        try {
            LTableData->FreeBLOBValue(handle);
        } catch (...) {
        }
    }
}

// After an undone empty, the image holds no chunks and a null flag buffer, so calling this on it
// frees nothing.
void TQVLMemoryRecordManager::FreeStoreImage(TStoreImage& Store) noexcept {
    FreeChunks(Store.Chunks);
    try {
        SharedMemoryManager().FreeAndNilMem(Store.DeleteFlagBuffer);
    } catch (...) {
    }
}

// Adds an entry together with the BLOB handles its change let go. Entry.ReleasedCount must equal
// Released.size(), because Undo cuts that many handles off the end of the shared list.
void TQVLMemoryRecordManager::Log(int32_t SessionID, TUndoEntry Entry,
                                  const std::vector<TQVLBLOBHandle>& Released) {
    std::lock_guard<std::mutex> guard(FLogLock);
    TSessionLog& log = FLogs[SessionID];
    // Room first (growing geometrically), so that nothing below can fail half way.
    if (log.Entries.size() == log.Entries.capacity())
        log.Entries.reserve(std::max<size_t>(16, log.Entries.size() * 2));
    if (log.Released.size() + Released.size() > log.Released.capacity())
        log.Released.reserve(
            std::max(log.Released.size() + Released.size(), log.Released.capacity() * 2));
    // Nothing below allocates: the entry is either logged whole or not at all.
    log.Released.insert(log.Released.end(), Released.begin(), Released.end());
    log.Entries.push_back(std::move(Entry));
}

// Tells whether a rollback could stop exactly at entry Pos, for the statement mark or an open
// nested mark. With marks 2, 5, 5 and Pos 4, the search from the end passes both 5s and stops at
// 2, so the answer is false.
bool TQVLMemoryRecordManager::MarkAt(const TSessionLog& Log, size_t Pos) noexcept {
    if (Log.Mark == Pos) return true;
    // The open marks stand in the order they were taken, each at or after the one below.
    for (auto it = Log.Marks.rbegin(); it != Log.Marks.rend() && *it >= Pos; ++it)
        if (*it == Pos) return true;
    return false;
}

// Merges adds to consecutive slots into one entry: adds to 10, 11 and 12 leave Slot 10 with Count
// 3, so a bulk insert costs little log memory.
void TQVLMemoryRecordManager::LogAdded(int32_t SessionID, int32_t Id) {
    std::lock_guard<std::mutex> guard(FLogLock);
    TSessionLog& log = FLogs[SessionID];
    const size_t n = log.Entries.size();
    // No merging across a mark: rollback stops between entries, so a row joined to the entry
    // before the mark would survive the rollback.
    if (n > 0 && log.Entries.back().Kind == TUndoKind::Added && !MarkAt(log, n)) {
        TUndoEntry& last = log.Entries.back();
        if (static_cast<int64_t>(last.Slot) + last.Count == Id &&
            last.Count < std::numeric_limits<int32_t>::max()) {
            ++last.Count;
            return;
        }
    }
    if (log.Entries.size() == log.Entries.capacity())
        log.Entries.reserve(std::max<size_t>(16, log.Entries.size() * 2));
    log.Entries.push_back(TUndoEntry{TUndoKind::Added, Id, 0, nullptr, nullptr});
}

// Joins the two newest entries when both are adds and the second continues the first: slot 10 with
// count 3 and slot 13 with count 2 become slot 10 with count 5. A mark standing between them
// prevents it, since the rollback point would vanish.
void TQVLMemoryRecordManager::JoinLastAdds(TSessionLog& Log) noexcept {
    const size_t n = Log.Entries.size();
    if (n < 2) return;
    TUndoEntry& first = Log.Entries[n - 2];
    const TUndoEntry& second = Log.Entries[n - 1];
    if (first.Kind != TUndoKind::Added || second.Kind != TUndoKind::Added ||
        static_cast<int64_t>(first.Slot) + first.Count != second.Slot ||
        static_cast<int64_t>(first.Count) + second.Count > std::numeric_limits<int32_t>::max() ||
        MarkAt(Log, n - 1))
        return;
    first.Count += second.Count;
    Log.Entries.pop_back();
}

// Empties the table by handing its buffers to the undo log, so no record is copied. The scan over
// the live slots is needed to list the BLOB values to free once the change is published.
void TQVLMemoryRecordManager::EmptyUndoable(int32_t SessionID) {
    if (FRecordCount == 0) {
        Empty(SessionID);
        return;
    }
    std::vector<TQVLBLOBHandle> released;
    for (int32_t p = FFirstRecordID; p <= FLastRecordID; ++p)
        if (!IsSlotDeleted(p)) CollectBLOBHandles(GetSlot(p), released);
    // The image's chunk list stays empty until the log has taken the entry. If logging throws,
    // this object still holds its buffers and records.
    auto store = std::make_unique<TStoreImage>(TStoreImage{{}, FFirstChunkSlots, FDeleteFlagBuffer,
                                                           FAllocatedRecordCount, FFirstRecordID,
                                                           FLastRecordID, FRecordCount});
    TStoreImage* image = store.get();
    Log(SessionID,
        TUndoEntry{TUndoKind::Emptied, 0, static_cast<uint32_t>(released.size()), nullptr,
                   std::move(store)},
        released);
    // The buffers now belong to the log entry.
    image->Chunks.swap(FChunks);
    FFirstChunkSlots = 0;
    FDeleteFlagBuffer = nullptr;
    FAllocatedRecordCount = 0;
    FRecordCount = 0;
    FFirstRecordID = FLastRecordID = 0;
}

// Final emptying, with no undo entry. The handles are read from the records first, since Empty
// drops the slots that hold them.
void TQVLMemoryRecordManager::EmptyWithBLOBValues(int32_t SessionID) {
    if (FRecordCount > 0 && HasBLOBFields()) {
        std::vector<TQVLBLOBHandle> handles;
        for (int32_t p = FFirstRecordID; p <= FLastRecordID; ++p)
            if (!IsSlotDeleted(p)) CollectBLOBHandles(GetSlot(p), handles);
        FreeHandles(handles);
    }
    Empty(SessionID);
}

// Makes the session's changes final. The records are already in place, so what remains is freeing
// the released BLOB values and the buffers of emptied stores. The log is moved out under the lock
// and the freeing happens after it, so other sessions' logging does not wait.
void TQVLMemoryRecordManager::PublishChanges(int32_t SessionID) noexcept {
    TSessionLog log;
    {
        std::lock_guard<std::mutex> guard(FLogLock);
        auto it = FLogs.find(SessionID);
        if (it == FLogs.end()) return;
        log = std::move(it->second);
        FLogs.erase(it);
    }
    FreeHandles(log.Released);
    for (TUndoEntry& entry : log.Entries)
        if (entry.Store != nullptr) FreeStoreImage(*entry.Store);
}

void TQVLMemoryRecordManager::PublishAllChanges() noexcept {
    // Session ids are gathered first because PublishChanges takes the same non-recursive mutex and
    // erases from the map being walked.
    std::vector<int32_t> sessions;
    {
        std::lock_guard<std::mutex> guard(FLogLock);
        for (const auto& [session, log] : FLogs)
            sessions.push_back(session);
    }
    for (int32_t session : sessions)
        PublishChanges(session);
}

// Remembers the current end of the session's log as the point to which CancelChanges goes back
// when it is not cancelling the whole transaction. A session without a log has nothing to mark.
void TQVLMemoryRecordManager::MarkChanges(int32_t SessionID) noexcept {
    std::lock_guard<std::mutex> guard(FLogLock);
    auto it = FLogs.find(SessionID);
    if (it != FLogs.end()) it->second.Mark = it->second.Entries.size();
}

// Reverses one entry. It relies on entries being undone newest first: then the handles this change
// released are the tail of the list, and the slots are in the state the change left. With 5
// released handles and a ReleasedCount of 2, the first 3 remain.
void TQVLMemoryRecordManager::Undo(TSessionLog& Log, TUndoEntry& Entry) noexcept {
    // The values this change let go are in use again.
    const size_t keep =
        Log.Released.size() - std::min<size_t>(Entry.ReleasedCount, Log.Released.size());
    Log.Released.resize(keep);
    // A slot that is not in the state the change left it in (a table operation replaced the
    // records meanwhile) is left alone.
    try {
        switch (Entry.Kind) {
        case TUndoKind::Added: {
            std::vector<TQVLBLOBHandle> handles;
            // Runs from the newest slot down, so removing the rows of a plain append shortens the
            // store from its end.
            for (int32_t k = Entry.Count - 1; k >= 0; --k) {
                const int32_t slot = Entry.Slot + k;
                if (!IsLive(slot)) continue;
                handles.clear();
                CollectBLOBHandles(GetSlot(slot), handles);
                // The handles are gathered and freed before the slot goes, because removing the
                // last remaining record frees the buffer they are read from.
                FreeUndoneHandles(handles);
                RemoveSlot(slot);
            }
            break;
        }
        case TUndoKind::Updated: {
            if (!IsLive(Entry.Slot)) break;
            std::vector<TQVLBLOBHandle> now, before;
            CollectBLOBHandles(GetSlot(Entry.Slot), now);
            CollectBLOBHandles(Entry.Image.get(), before);
            std::vector<TQVLBLOBHandle> brought;
            // Values in both images were untouched by the update and must survive. Those found in
            // the current image alone came with the update and are freed.
            for (const TQVLBLOBHandle h : now)
                if (std::find(before.begin(), before.end(), h) == before.end())
                    brought.push_back(h);
            FreeUndoneHandles(brought);
            std::memcpy(Slot(Entry.Slot), Entry.Image.get(),
                        static_cast<size_t>(FRecordBufferSize));
            break;
        }
        case TUndoKind::Deleted:
            // A live slot here means the record's place has been taken, so the old image is not
            // written over it.
            if (Entry.Slot < 0 || IsLive(Entry.Slot)) break;
            RestoreSlot(Entry.Slot, Entry.Image.get());
            break;
        case TUndoKind::Emptied: {
            // Whatever was stored after the emptying has been undone already.
            Empty(-1);
            TStoreImage& store = *Entry.Store;
            FChunks.swap(store.Chunks);
            FFirstChunkSlots = store.FirstChunkSlots;
            FDeleteFlagBuffer = store.DeleteFlagBuffer;
            FAllocatedRecordCount = store.AllocatedRecordCount;
            FFirstRecordID = store.FirstRecordID;
            FLastRecordID = store.LastRecordID;
            FRecordCount = store.RecordCount;
            // The flag buffer is back in use here; clearing the image's pointer keeps UndoTo's
            // FreeStoreImage from freeing it.
            store.DeleteFlagBuffer = nullptr;
            break;
        }
        }
    } catch (...) {
        // Only growing the slots for a restored record can fail (memory refused).
    }
}

// Frees values that an undone change had brought in, except those the caller listed in Keep, which
// UndoTo passes through FKeep.
void TQVLMemoryRecordManager::FreeUndoneHandles(
    const std::vector<TQVLBLOBHandle>& Handles) const noexcept {
    if (FKeep == nullptr || FKeep->empty()) {
        FreeHandles(Handles);
        return;
    }
    for (const TQVLBLOBHandle handle : Handles) {
        if (std::find(FKeep->begin(), FKeep->end(), handle) != FKeep->end()) continue;
        try {
            LTableData->FreeBLOBValue(handle);
        } catch (...) {
        }
    }
}

// Undoes entries from the newest down until Stop are left. Callers hold FLogLock throughout. FKeep
// points at the caller's list, so it is cleared again before returning.
void TQVLMemoryRecordManager::UndoTo(TSessionLog& Log, size_t Stop,
                                     const std::vector<TQVLBLOBHandle>& Keep) noexcept {
    FKeep = &Keep;
    while (Log.Entries.size() > Stop) {
        Undo(Log, Log.Entries.back());
        if (Log.Entries.back().Store != nullptr) FreeStoreImage(*Log.Entries.back().Store);
        Log.Entries.pop_back();
    }
    FKeep = nullptr;
}

// Opens a nested mark at the current end of the log, creating the log if the session has none, so
// that changes made later can be rolled back to it. ReleaseMark and RollbackMark each close the
// newest mark.
void TQVLMemoryRecordManager::BeginMark(int32_t SessionID) {
    std::lock_guard<std::mutex> guard(FLogLock);
    TSessionLog& log = FLogs[SessionID];
    log.Marks.push_back(log.Entries.size());
}

void TQVLMemoryRecordManager::ReleaseMark(int32_t SessionID) noexcept {
    std::lock_guard<std::mutex> guard(FLogLock);
    auto it = FLogs.find(SessionID);
    if (it == FLogs.end() || it->second.Marks.empty()) return;
    it->second.Marks.pop_back();
    // The changes of an ended mark join those before it: a run of rows each inserted under
    // its own mark leaves one entry.
    JoinLastAdds(it->second);
}

void TQVLMemoryRecordManager::RollbackMark(int32_t SessionID,
                                           const std::vector<TQVLBLOBHandle>& Keep) noexcept {
    // Undoes what was logged since the newest mark and closes that mark. Without an open mark it
    // does nothing.
    std::lock_guard<std::mutex> guard(FLogLock);
    auto it = FLogs.find(SessionID);
    if (it == FLogs.end() || it->second.Marks.empty()) return;
    TSessionLog& log = it->second;
    const size_t stop = std::min(log.Marks.back(), log.Entries.size());
    log.Marks.pop_back();
    UndoTo(log, stop, Keep);
    // The statement mark may lie behind the new end of the log; it is pulled back so that it does
    // not point past the entries.
    if (log.Mark > log.Entries.size()) log.Mark = log.Entries.size();
}

bool TQVLMemoryRecordManager::HoldsPendingChanges() noexcept {
    std::lock_guard<std::mutex> guard(FLogLock);
    for (const auto& [session, log] : FLogs)
        if (!log.Entries.empty()) return true;
    return false;
}

size_t TQVLMemoryRecordManager::GetMarkCount(int32_t SessionID) {
    std::lock_guard<std::mutex> guard(FLogLock);
    auto it = FLogs.find(SessionID);
    return it == FLogs.end() ? 0 : it->second.Marks.size();
}

// Undoes the session's changes, either all of them or those since MarkChanges. Records are
// restored directly in the store, and BLOB values listed in Keep are not freed.
void TQVLMemoryRecordManager::CancelChanges(int32_t SessionID, bool WholeTransaction,
                                            const std::vector<TQVLBLOBHandle>& Keep) noexcept {
    std::lock_guard<std::mutex> guard(FLogLock);
    auto it = FLogs.find(SessionID);
    if (it == FLogs.end()) return;
    TSessionLog& log = it->second;
    const size_t stop = WholeTransaction ? 0 : std::min(log.Mark, log.Entries.size());
    UndoTo(log, stop, Keep);
    if (WholeTransaction) log.Marks.clear();
    // Nested marks taken after the point of return now lie beyond the log's end. They move back to
    // it, so a later rollback to them undoes nothing older.
    for (size_t& mark : log.Marks)
        mark = std::min(mark, log.Entries.size());
    if (WholeTransaction || log.Entries.empty()) {
        // Nothing is pending any more: what was released stays released only when final.
        if (log.Entries.empty() && log.Released.empty() && log.Marks.empty()) FLogs.erase(it);
    }
}

// Counts entries, not rows: a run of adds to consecutive slots that was merged counts as one.
size_t TQVLMemoryRecordManager::GetUndoEntryCount(int32_t SessionID) {
    std::lock_guard<std::mutex> guard(FLogLock);
    auto it = FLogs.find(SessionID);
    return it == FLogs.end() ? 0 : it->second.Entries.size();
}

} // namespace qvl
