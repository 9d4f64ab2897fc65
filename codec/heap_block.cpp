/*
 * Grows a malloc block with realloc up to a fixed limit, then trims it to the size used and hands
 * ownership to the caller.
 */
#include "codec/heap_block.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qvl {

bool TQVLGrowingHeapBlock::GrowTo(uint64_t NewCapacity, bool ZeroFill) noexcept {
    NewCapacity = std::min(NewCapacity, FLimit);
    if (NewCapacity <= FCapacity) return false;
    // FData keeps ownership until realloc succeeds, because a failed realloc leaves the old block
    // valid.
    auto* p = static_cast<uint8_t*>(std::realloc(FData.get(), NewCapacity));
    if (p == nullptr) return false;
    (void)FData.release(); // realloc moved or kept the block; p owns it now
    FData.reset(p);
    if (ZeroFill) std::memset(p + FCapacity, 0, NewCapacity - FCapacity);
    FCapacity = NewCapacity;
    return true;
}

TQVLHeapBlock TQVLGrowingHeapBlock::Release(uint64_t Size) noexcept {
    if (Size > 0 && Size < FCapacity) {
        // If trimming fails, the larger block goes out as it is.
        if (auto* p = static_cast<uint8_t*>(std::realloc(FData.get(), Size))) {
            (void)FData.release();
            FData.reset(p);
        }
    }
    FCapacity = 0;
    return std::move(FData);
}

} // namespace qvl
