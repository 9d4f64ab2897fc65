// A stream over one growable block of the shared memory manager. Capacity grows in size-class
// steps (never below 1024 bytes, always a multiple of 4) and is given back only when the slack
// reaches a full step. Grown bytes are always zero.
#pragma once

#include <cstdint>
#include <exception>

#include "core/qvl_stream.h"

namespace qvl {

class TQVLMemoryStream : public TQVLStream {
public:
    // With Buffer nullptr the stream is empty. Otherwise it adopts Buffer, a block of the shared
    // memory manager, as its contents: BufferSize bytes, or the block's size when negative.
    explicit TQVLMemoryStream(void* Buffer = nullptr, int32_t BufferSize = 0);
    ~TQVLMemoryStream() override;

    // Adopts another block as contents and capacity; the previous block is not freed.
    void SetBuffer(void* aBuffer, int32_t aBufferSize);
    // Fixes the growth step when NewSize exceeds both the size and the capacity.
    void SetApproximateSize(int32_t NewSize);

    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t NewSize) override;
    // Empties the stream and rewinds it, but keeps a block of up to KeptCapacityMax bytes for
    // the next contents (SetSize(0) gives the block back). For a stream that is filled and
    // emptied once per command: its block is taken from the memory manager once, not per use.
    // While encryption is in use the kept block is zeroed, as a freed one would be.
    void Empty();
    static constexpr int64_t KeptCapacityMax = 65536;
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    // Any origin other than 0, 1 and 2 keeps the position.
    int32_t Seek32(int32_t Offset, uint16_t Origin) override;
    // Any origin other than 0, 1 and 2 goes to 0.
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    // The contents (nullptr when empty); valid until the next size change.
    uint8_t* GetMemory() const noexcept { return FBuffer; }
    int64_t GetCapacity() const noexcept { return FBufferSize; }
    int32_t GetFastReallocCount() const noexcept { return FFastReallocCount; }
    int64_t GetReallocDelta() const noexcept { return FReallocDelta; }

private:
    // The size change shared by SetSize and Write; does not clear the new bytes. An overrun of
    // the old block found when it is freed does not undo the change: the error is returned, for
    // the caller to raise once it has finished its own step.
    [[nodiscard]] std::exception_ptr ChangeSize(int64_t NewSize);
    // Moves the buffer to a block of exactly NewCapacity bytes, keeping the common prefix, and
    // records the new capacity. Raises when nothing moved; returns the error of a move that
    // took place all the same (the old block's trailing guard was broken).
    [[nodiscard]] std::exception_ptr Reallocate(int64_t NewCapacity);

    uint8_t* FBuffer = nullptr;
    int64_t FPosition = 0;
    int64_t FSize = 0;
    int64_t FBufferSize = 0;
    int32_t FFastReallocCount = 0;
    int64_t FReallocDelta = 0;
    bool FDeltaSet = false;
};

} // namespace qvl
