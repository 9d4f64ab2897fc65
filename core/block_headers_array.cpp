/*
 * Keeps two parallel arrays in step: entry n of FItems and the 8 bytes at n * 8 in FPositions
 * describe the same block. SetSize decides when the capacity changes, Resize does the allocation,
 * and AppendItem stores into the slot SetSize has just opened. The accessors check against
 * FItemCount rather than the capacity, so spare entries stay out of reach. FindPosition needs the
 * positions in ascending order.
 */
#include "core/block_headers_array.h"

#include <algorithm>
#include <limits>

#include "core/memory_manager.h"
#include "platform/endian.h"
#include "platform/exception.h"

namespace qvl {

TQVLCompressedStreamBlockHeadersArray::~TQVLCompressedStreamBlockHeadersArray() {
    try {
        Resize(0);
    } catch (...) {
        // A broken guard word is all the manager can report here; a destructor cannot raise.
    }
}

// Sets the capacity to exactly Count and leaves FItemCount alone; SetSize updates that afterwards.
void TQVLCompressedStreamBlockHeadersArray::Resize(int64_t Count) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    if (Count == 0) {
        if (FItems != nullptr) mm.FreeAndNilMem(FItems);
        if (FPositions != nullptr) mm.FreeAndNilMem(FPositions);
        FAllocItemCount = 0;
        return;
    }
    const int64_t itemBytes = Count * int64_t(sizeof(TQVLCompressedStreamBlockHeader));
    const int64_t positionBytes = Count * int64_t(sizeof(int64_t));
    if (FItems == nullptr) {
        FItems = static_cast<TQVLCompressedStreamBlockHeader*>(mm.AllocMem(itemBytes));
        try {
            FPositions = static_cast<uint8_t*>(mm.AllocMem(positionBytes));
        } catch (...) {
            // Both pointers must be null or set together, because the next call picks its branch
            // by FItems alone.
            mm.FreeAndNilMem(FItems);
            throw;
        }
    } else {
        // Positions first: when the second move fails, both still hold every block in use.
        mm.ReallocMemAndClearTail(FPositions, positionBytes);
        mm.ReallocMemAndClearTail(FItems, itemBytes);
    }
    FAllocItemCount = Count;
}

void TQVLCompressedStreamBlockHeadersArray::SetSize(int64_t NewSize) {
    // Far more blocks than any stream can have: also keeps the byte sizes from overflowing.
    if (NewSize < 0 || NewSize > std::numeric_limits<int32_t>::max()) throw ERangeError();
    if (NewSize == 0) {
        Resize(0);
        FItemCount = 0;
        return;
    }
    if (NewSize > FAllocItemCount) {
        // The step doubles before it is used: with the defaults the first append allocates 20
        // entries, the 21st grows to 60 and the 61st to 140.
        AllocBy = static_cast<int32_t>(std::min<int64_t>(int64_t(AllocBy) * 2, MaxAllocBy));
        Resize(FAllocItemCount + AllocBy > NewSize ? FAllocItemCount + AllocBy : NewSize);
    } else if (NewSize < FItemCount && FAllocItemCount - NewSize > DeAllocBy) {
        // Smaller shrinks keep their memory. Each real one doubles the threshold, so repeated
        // shrinking reallocates less often.
        DeAllocBy = static_cast<int32_t>(std::min<int64_t>(int64_t(DeAllocBy) * 2, MaxAllocBy));
        Resize(NewSize);
    }
    FItemCount = NewSize;
}

void TQVLCompressedStreamBlockHeadersArray::AppendItem(const TQVLCompressedStreamBlockHeader& Value,
                                                       int64_t Pos) {
    SetSize(FItemCount + 1);
    FItems[FItemCount - 1] = Value;
    StoreLE<int64_t>(FPositions + (FItemCount - 1) * 8, Pos);
}

int32_t TQVLCompressedStreamBlockHeadersArray::FindPosition(int64_t Pos) const {
    // Binary search for the last block whose position is at most Pos.
    int64_t lo = 0;
    // When empty, hi is -1 and the loop is skipped. With positions 0, 100 and 250, Pos 120 accepts
    // 100, rejects 250 and gives index 1.
    int64_t hi = FItemCount - 1;
    int64_t found = 0;
    while (lo <= hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (LoadLE<int64_t>(FPositions + mid * 8) <= Pos) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return static_cast<int32_t>(found);
}

void TQVLCompressedStreamBlockHeadersArray::CheckIndex(int64_t Index) const {
    if (Index < 0 || Index >= FItemCount) throw ERangeError();
}

// The reference holds only until a resize moves or frees the block.
TQVLCompressedStreamBlockHeader& TQVLCompressedStreamBlockHeadersArray::Item(int64_t Index) {
    CheckIndex(Index);
    return FItems[Index];
}

const TQVLCompressedStreamBlockHeader&
TQVLCompressedStreamBlockHeadersArray::Item(int64_t Index) const {
    CheckIndex(Index);
    return FItems[Index];
}

int64_t TQVLCompressedStreamBlockHeadersArray::Position(int64_t Index) const {
    CheckIndex(Index);
    return LoadLE<int64_t>(FPositions + Index * 8);
}

void TQVLCompressedStreamBlockHeadersArray::SetPosition(int64_t Index, int64_t Pos) {
    CheckIndex(Index);
    StoreLE<int64_t>(FPositions + Index * 8, Pos);
}

} // namespace qvl
