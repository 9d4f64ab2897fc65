// Tick arithmetic, wait levels and the bounded wait of the reader/writer locks.
#pragma once

#include <cstdint>

#include "core/constants.h"
#include "platform/ticks.h"

namespace qvl {

// Milliseconds since system start, 32 bits, wrapping.
inline uint32_t GetTicks() noexcept {
    return GetTickCount();
}

// Time from Start to Now across one wrap of the counter.
inline uint32_t GetTickDiff(uint32_t Now, uint32_t Start) noexcept {
    return Now >= Start ? Now - Start : 0xFFFFFFFFu - Start + 1u + Now;
}

// How long a waiter has waited, as a level 0..255: 0 for the first 2 ms, 255 once MaxWait has
// passed, the elapsed time in steps of MaxWait / 255 in between.
inline uint8_t GetWaitLevel(uint32_t StartTick, int32_t MaxWait) noexcept {
    if (MaxWait == 0) return 255;
    const uint32_t elapsed = GetTickDiff(GetTicks(), StartTick);
    if (elapsed < 2) return 0;
    if (static_cast<int64_t>(elapsed) >= MaxWait) return 255;
    const uint32_t step = MaxWait <= 255 ? 1u : static_cast<uint32_t>(MaxWait / 255 + 1);
    return static_cast<uint8_t>((elapsed / step) & 0xFF);
}

} // namespace qvl
