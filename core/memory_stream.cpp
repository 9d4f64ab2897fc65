/*
 * Keeps a growable byte stream in one block of the shared memory manager, with a capacity
 * (FBufferSize), a used size and a position that may lie outside the data. SetSize and writes that
 * leave the used block go through ChangeSize, which picks the new capacity and has Reallocate move
 * the bytes. A failure that comes after the data has already moved travels back as an
 * exception_ptr, so that the callers finish their bookkeeping before they raise it. ChangeSize
 * leaves grown bytes uninitialised; its callers zero or overwrite them.
 */
#include "core/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "platform/exception.h"

namespace qvl {

// Adopts Buffer, which the destructor later frees, so it must be a block of the shared manager. A
// negative BufferSize takes the size recorded in the block itself.
TQVLMemoryStream::TQVLMemoryStream(void* Buffer, int32_t BufferSize) {
    if (Buffer != nullptr) {
        const int64_t size =
            BufferSize < 0 ? SharedMemoryManager().GetMemoryBufferSize(Buffer) : BufferSize;
        FBuffer = static_cast<uint8_t*>(Buffer);
        FSize = FBufferSize = size;
    }
}

// The release can raise for a damaged guard word, and a destructor must not let that out.
TQVLMemoryStream::~TQVLMemoryStream() {
    try {
        SetSize(0);
    } catch (...) {
    }
}

// The block held before is let go, not freed. A negative size counts as 0 here, unlike in the
// constructor.
void TQVLMemoryStream::SetBuffer(void* aBuffer, int32_t aBufferSize) {
    FBuffer = static_cast<uint8_t*>(aBuffer);
    FSize = FBufferSize = aBuffer != nullptr ? std::max<int32_t>(aBufferSize, 0) : 0;
    FPosition = 0;
    FFastReallocCount = 0;
    if (!FDeltaSet) FReallocDelta = 0;
}

// Allocates nothing: it sets the growth step, which is also the least capacity of the next first
// block. FDeltaSet keeps that step when the stream is emptied.
void TQVLMemoryStream::SetApproximateSize(int32_t NewSize) {
    if (NewSize > FSize && NewSize > FBufferSize) {
        FReallocDelta = NewSize;
        FDeltaSet = true;
    }
}

// Needs a held block. It throws when the old block is still in place, with the stream unchanged,
// and returns the exception when the new block already holds the data.
std::exception_ptr TQVLMemoryStream::Reallocate(int64_t NewCapacity) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    uint8_t* const before = FBuffer;
    std::exception_ptr failure;
    try {
        if (!CryptoInUse.load(std::memory_order_relaxed)) {
            mm.ReallocMem(FBuffer, NewCapacity);
        } else {
            // While encryption is in use the old block is zeroed before it goes back.
            auto* fresh = static_cast<uint8_t*>(mm.GetMem(NewCapacity));
            std::memcpy(fresh, FBuffer, static_cast<size_t>(std::min(FBufferSize, NewCapacity)));
            std::memset(FBuffer, 0, static_cast<size_t>(FBufferSize));
            uint8_t* old = FBuffer;
            // FBuffer moves on before the old block is freed, so that an error from the free is
            // recognised as coming after the move.
            FBuffer = fresh;
            mm.FreeAndNilMem(old);
        }
    } catch (...) {
        if (FBuffer == before) throw;
        // The data lives in the new block: the capacity must describe it.
        failure = std::current_exception();
    }
    FBufferSize = NewCapacity;
    return failure;
}

std::exception_ptr TQVLMemoryStream::ChangeSize(int64_t NewSize) {
    // An adopted block of size 0 is still the stream's to free.
    if (NewSize == FSize && (NewSize > 0 || FBuffer == nullptr)) return nullptr;
    TQVLMemoryManager& mm = SharedMemoryManager();
    if (NewSize <= 0) {
        uint8_t* old = FBuffer;
        if (old != nullptr && CryptoInUse.load(std::memory_order_relaxed))
            std::memset(old, 0, static_cast<size_t>(FBufferSize));
        // The fields are cleared before the free, which may raise: the stream is then already
        // empty and cannot free the block twice. A negative position stays as it is.
        FBuffer = nullptr;
        FSize = FBufferSize = 0;
        FFastReallocCount = 0;
        if (!FDeltaSet) FReallocDelta = 0;
        if (FPosition > 0) FPosition = 0;
        if (old != nullptr) mm.FreeAndNilMem(old);
        return nullptr;
    }
    if (FBufferSize <= 0 || FBuffer == nullptr) {
        if (FBuffer != nullptr) {
            // An adopted block that holds nothing: give it back before taking a real one.
            uint8_t* old = FBuffer;
            FBuffer = nullptr;
            FBufferSize = 0;
            mm.FreeAndNilMem(old);
        }
        int64_t capacity;
        if (FDeltaSet)
            capacity = std::max(FReallocDelta, NewSize);
        else
            capacity = NewSize > 1024 ? NewSize : 1024;
        FBuffer = static_cast<uint8_t*>(mm.GetMem(capacity));
        FBufferSize = capacity;
        FSize = NewSize;
        FFastReallocCount = 0;
    } else {
        const int64_t c = FBufferSize;
        std::exception_ptr failure;
        int64_t step;
        if (FDeltaSet)
            step = FReallocDelta;
        else if (c <= 0)
            step = 4;
        else if (c == 4)
            step = 1020;
        else
            step = qvl::GetReallocDelta(c);
        if (NewSize < FSize) {
            // Shrinking gives memory back once at least one step would be spare. With capacity 28
            // and step 18, size 12 keeps the block (16 spare), while size 10 moves to a block of
            // exactly 10.
            if (c - NewSize >= step) {
                failure = Reallocate(NewSize);
                FFastReallocCount = 0;
            }
        } else if (NewSize > c) {
            // Grows by the step or by what is missing, whichever is more, rounded up to a multiple
            // of 4. With capacity 10 and a set step of 10, size 25 gives delta 15 and capacity 25,
            // rounded to 28 with delta 18.
            int64_t delta = std::max(step, NewSize - c);
            int64_t capacity = c + delta;
            // A capacity the memory manager cannot hold is refused by it; only round one it can.
            if (capacity <= MaxBlockSize) {
                const int64_t missing = (4 - capacity % 4) % 4;
                capacity += missing;
                delta += missing;
            }
            failure = Reallocate(capacity);
            // With FDeltaSet the enlarged delta becomes the step of later calls; otherwise the
            // step is worked out afresh from the capacity. A refused allocation throws before this
            // point and leaves size and step alone.
            FReallocDelta = delta;
            FFastReallocCount = 0;
        } else {
            ++FFastReallocCount;
        }
        FSize = NewSize;
        if (FPosition > FSize) FPosition = FSize;
        return failure;
    }
    if (FPosition > FSize) FPosition = FSize;
    return nullptr;
}

void TQVLMemoryStream::SetSize(int64_t NewSize) {
    const int64_t oldSize = FSize;
    const std::exception_ptr failure = ChangeSize(NewSize);
    // Bytes left by an earlier, longer content could otherwise reappear when the size grows again
    // within the capacity.
    if (FSize > oldSize) std::memset(FBuffer + oldSize, 0, static_cast<size_t>(FSize - oldSize));
    if (failure) std::rethrow_exception(failure);
}

// Unlike SetSize(0), keeps a block of up to KeptCapacityMax bytes for the next writes.
void TQVLMemoryStream::Empty() {
    if (FBuffer == nullptr || FBufferSize <= 0 || FBufferSize > KeptCapacityMax) {
        SetSize(0);
        return;
    }
    if (CryptoInUse.load(std::memory_order_relaxed))
        std::memset(FBuffer, 0, static_cast<size_t>(FBufferSize));
    FSize = 0;
    FPosition = 0;
}

// Returns fewer bytes than asked for at the end of the data, and 0 when the position is negative
// or at or past the end.
int32_t TQVLMemoryStream::Read(void* Buffer, int32_t Count) {
    if (Count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
    const int64_t n = std::min<int64_t>(Count, FSize - FPosition);
    std::memcpy(Buffer, FBuffer + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
}

int32_t TQVLMemoryStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0 || FPosition < 0) return 0;
    // Within the block held, with no gap to zero: what ChangeSize would do for a size that
    // stays within its capacity, without its call (streams are written a few bytes at a time).
    if (FBuffer != nullptr && FPosition <= FSize && Count <= FBufferSize - FPosition) {
        std::memcpy(FBuffer + FPosition, Buffer, static_cast<size_t>(Count));
        FPosition += Count;
        if (FPosition > FSize) {
            FSize = FPosition;
            ++FFastReallocCount;
        }
        return Count;
    }
    // Seek can put the position near the top of the range, so the sum is tested before it is
    // formed.
    if (FPosition > std::numeric_limits<int64_t>::max() - Count) throw EIntOverflow();
    const int64_t end = FPosition + Count;
    std::exception_ptr failure;
    if (end > FSize) {
        const int64_t oldSize = FSize;
        failure = ChangeSize(end);
        // A gap between the old end and the position is zeroed, never left stale.
        if (FPosition > oldSize)
            std::memset(FBuffer + oldSize, 0, static_cast<size_t>(FPosition - oldSize));
    }
    std::memcpy(FBuffer + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = end;
    // By now the bytes are stored and the position has advanced, so a caller that catches this
    // must not write them again.
    if (failure) std::rethrow_exception(failure);
    return Count;
}

// The new position is not held to the data: it may be negative or past the end, but must fit 32
// bits. On ERangeError the old position stays. An unknown Origin leaves the position where it is.
int32_t TQVLMemoryStream::Seek32(int32_t Offset, uint16_t Origin) {
    int64_t pos;
    switch (Origin) {
    case soFromBeginning:
        pos = Offset;
        break;
    case soFromCurrent:
        if (__builtin_add_overflow(FPosition, int64_t(Offset), &pos)) throw ERangeError();
        break;
    case soFromEnd:
        pos = FSize + Offset;
        break;
    default:
        pos = FPosition;
        break;
    }
    if (pos < std::numeric_limits<int32_t>::min() || pos > std::numeric_limits<int32_t>::max())
        throw ERangeError();
    FPosition = pos;
    return static_cast<int32_t>(pos);
}

int64_t TQVLMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base;
    switch (Origin) {
    case soBeginning:
        base = 0;
        break;
    case soCurrent:
        base = FPosition;
        break;
    case soEnd:
        base = FSize;
        break;
    default:
        FPosition = 0;
        return 0;
    }
    // The limits are moved to the other side so that the test itself cannot overflow: with Offset
    // 5, a base above the maximum less 5 is refused and the position stays.
    if ((Offset > 0 && base > std::numeric_limits<int64_t>::max() - Offset) ||
        (Offset < 0 && base < std::numeric_limits<int64_t>::min() - Offset))
        throw EIntOverflow();
    FPosition = base + Offset;
    return FPosition;
}

} // namespace qvl
