// A counter that moves on every change a waiter may look for, and that waiters sleep on
// directly (a futex), without a mutex. A thread woken from a condition variable takes its
// mutex back marked as contended, so its unlock costs one more system call (a futex wake for
// nobody) on every wait that slept; a sleep on the counter itself costs its waiter one call
// and its waker one, and a waker finds out from a count of sleepers that nobody sleeps and
// then makes none.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvl {

class TQVLWakeCounter {
public:
    uint32_t Read() const noexcept { return FValue.load(std::memory_order_seq_cst); }
    // The counter itself, for a spin that watches it move (short_spin.h).
    const std::atomic<uint32_t>& Value() const noexcept { return FValue; }
    // Moves the counter and wakes every thread sleeping on it. The change a waiter looks for
    // is made before the move.
    void Move() noexcept;
    // Sleeps while the counter reads Seen, at most Milliseconds on the system's steady clock
    // (0xFFFFFFFF: no bound). Returns at once when it has moved already, and may return
    // early: the caller reads Seen before it looks at its condition, and looks again after.
    void SleepWhile(uint32_t Seen, uint32_t Milliseconds) noexcept;
    // Threads sleeping on the counter now (for tests).
    uint32_t Sleepers() const noexcept { return FSleepers.load(); }

private:
    std::atomic<uint32_t> FValue{0};
    std::atomic<uint32_t> FSleepers{0};
};

} // namespace qvl
