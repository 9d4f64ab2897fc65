// Blocks of the general heap (malloc/free) that the codecs hand to their callers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qvl {

// A block of the general heap (malloc/free) that the caller owns.
struct TQVLHeapFree {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};
using TQVLHeapBlock = std::unique_ptr<uint8_t[], TQVLHeapFree>;

// A heap block that grows with realloc up to a fixed limit, so that output gets memory only as it
// is really produced.
class TQVLGrowingHeapBlock {
public:
    explicit TQVLGrowingHeapBlock(uint64_t Limit) noexcept : FLimit(Limit) {}
    TQVLGrowingHeapBlock(const TQVLGrowingHeapBlock&) = delete;
    TQVLGrowingHeapBlock& operator=(const TQVLGrowingHeapBlock&) = delete;

    // Grows to NewCapacity (clipped to the limit), the new bytes zeroed when ZeroFill; false when
    // already at the limit or out of memory, the block unchanged.
    bool GrowTo(uint64_t NewCapacity, bool ZeroFill = false) noexcept;
    uint8_t* Data() const noexcept { return FData.get(); }
    uint64_t Capacity() const noexcept { return FCapacity; }
    // Shrinks to Size bytes (when 0 < Size < Capacity) and hands the block over.
    TQVLHeapBlock Release(uint64_t Size) noexcept;

private:
    uint64_t FLimit;
    uint64_t FCapacity = 0;
    TQVLHeapBlock FData;
};

} // namespace qvl
