// The transport's clock: 32-bit millisecond ticks that wrap modulo 2^32, and waits on condition
// variables bounded by those ticks. Every transport time-out reads it, so tests can replace the
// system clock by a manual one that they advance themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace qvl {

// Milliseconds from Start to Now, correct across the wrap of the ticks.
inline uint32_t TicksElapsed(uint32_t Start, uint32_t Now) noexcept {
    return Now - Start;
}

// A wait with this time-out has no deadline: it ends only when Done() turns true (its
// condition is notified) — about 49 days at most.
constexpr uint32_t NoTransportDeadline = 0xFFFFFFFFu;

class TQVLTransportClock {
public:
    virtual ~TQVLTransportClock() = default;
    virtual uint32_t Ticks() const noexcept = 0;
    // Waits on Cond, with Lock held by the caller, until Done() is true or TimeOut ms have
    // passed since the ticks Start. Done is called with Lock held; the lock may be released
    // while waiting, as by any condition wait. Returns the last value of Done().
    virtual bool WaitUntil(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                           uint32_t Start, uint32_t TimeOut, const std::function<bool()>& Done) = 0;
    bool WaitFor(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                 uint32_t TimeOut, const std::function<bool()>& Done) {
        return WaitUntil(Cond, Lock, Ticks(), TimeOut, Done);
    }
};

// The steady clock of the host.
TQVLTransportClock& SystemTransportClock() noexcept;

// A clock that moves only when told. Advance wakes every waiter, which then sees the new ticks.
class TQVLManualTransportClock : public TQVLTransportClock {
public:
    explicit TQVLManualTransportClock(uint32_t StartTicks = 0) noexcept : FTicks(StartTicks) {}
    uint32_t Ticks() const noexcept override { return FTicks.load(); }
    bool WaitUntil(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                   uint32_t Start, uint32_t TimeOut, const std::function<bool()>& Done) override;
    // Takes each waiter's lock in turn: never call it holding the lock of a waiter.
    void Advance(uint32_t Milliseconds);
    // Threads now waiting on this clock, so a test can advance once a waiter has started.
    size_t WaiterCount() const;

private:
    struct TWaiter {
        std::condition_variable* Cond;
        std::mutex* Mutex;
    };
    std::atomic<uint32_t> FTicks;
    mutable std::mutex FWaitersLock;
    std::vector<TWaiter> FWaiters;
};

} // namespace qvl
