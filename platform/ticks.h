// Millisecond ticks and sleeping.
#pragma once

#include <cstdint>

namespace qvl {

// Monotonic milliseconds truncated to 32 bits; wraps after about 49.7 days.
uint32_t GetTickCount() noexcept;

// GetTickCount as of the system's last timer tick: a few milliseconds behind it at most, never
// ahead of it, and far cheaper to read. For time stamps that only age things (a cached page's
// last use), read often on hot paths.
uint32_t GetCoarseTickCount() noexcept;

// Tests move the tick origin (for example to just before the wrap). Adds `shift` to every
// later GetTickCount result.
void SetTickCountShift(uint32_t shift) noexcept;

// Milliseconds elapsed from `start` to `now`, correct across one wrap.
inline uint32_t TicksElapsed(uint32_t start, uint32_t now) noexcept {
    return now - start;
}

// Sleep(0) yields the processor.
void Sleep(uint32_t milliseconds) noexcept;

// Identifier of the calling thread, never 0.
uint32_t GetCurrentThreadId() noexcept;

} // namespace qvl
