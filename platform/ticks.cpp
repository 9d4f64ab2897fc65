/*
 * Supplies wrapping 32-bit millisecond ticks, sleeping and small thread numbers. Both tick readers
 * add the shared tickShift, so moving the origin affects them alike.
 */
#include "platform/ticks.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <time.h>

namespace qvl {

namespace {
std::atomic<uint32_t> tickShift{0};
std::atomic<uint32_t> nextThreadId{1};
} // namespace

uint32_t GetTickCount() noexcept {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    // Unsigned addition wraps: with 10 ms on the clock and a shift of 0xFFFFFFF0 the result is
    // 0xFFFFFFFA, six milliseconds before 0.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms)) +
           tickShift.load(std::memory_order_relaxed);
}

uint32_t GetCoarseTickCount() noexcept {
    timespec now;
    // The coarse clock reads the monotonic clock's value at its last update.
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return GetTickCount();
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    return static_cast<uint32_t>(ms) + tickShift.load(std::memory_order_relaxed);
}

void SetTickCountShift(uint32_t shift) noexcept {
    tickShift.store(shift, std::memory_order_relaxed);
}

void Sleep(uint32_t milliseconds) noexcept {
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint32_t GetCurrentThreadId() noexcept {
    // Assigned at a thread's first call and kept for its lifetime. Relaxed order is enough because
    // only the uniqueness of the number matters.
    thread_local uint32_t id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return id;
}

} // namespace qvl
