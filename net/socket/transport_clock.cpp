/*
 * Bounds condition waits by millisecond ticks, taken either from the host's steady clock or from a
 * counter that moves only through Advance. Both waits retest Done and the ticks elapsed since
 * Start after each wake-up, so a spurious one does no harm. The manual wait lists its condition
 * and mutex first, which is how Advance finds whom to wake.
 */
#include "net/socket/transport_clock.h"

#include <algorithm>
#include <chrono>

namespace qvl {

namespace {

class TSystemTransportClock final : public TQVLTransportClock {
public:
    uint32_t Ticks() const noexcept override {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        // Keeps the low 32 bits; unsigned subtraction stays right across the wrap: from 0xFFFFFFF0
        // to 0x10 is 32 ms.
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

    bool WaitUntil(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                   uint32_t Start, uint32_t TimeOut, const std::function<bool()>& Done) override {
        for (;;) {
            if (Done()) return true;
            const uint32_t elapsed = TicksElapsed(Start, Ticks());
            if (elapsed >= TimeOut) return Done();
            // Waits only the rest: with TimeOut 100 and 30 ms gone, 70; the test above rules out
            // underflow.
            Cond.wait_for(Lock, std::chrono::milliseconds(TimeOut - elapsed));
        }
    }
};

} // namespace

TQVLTransportClock& SystemTransportClock() noexcept {
    static TSystemTransportClock clock;
    return clock;
}

bool TQVLManualTransportClock::WaitUntil(std::condition_variable& Cond,
                                         std::unique_lock<std::mutex>& Lock, uint32_t Start,
                                         uint32_t TimeOut, const std::function<bool()>& Done) {
    // The waiter list is taken only without the caller's lock, so that Advance can take the
    // list and then each waiter's lock without a lock-order inversion.
    Lock.unlock();
    {
        std::lock_guard<std::mutex> guard(FWaitersLock);
        FWaiters.push_back({&Cond, Lock.mutex()});
    }
    Lock.lock();
    bool done = false;
    for (;;) {
        done = Done();
        if (done || TicksElapsed(Start, Ticks()) >= TimeOut) break;
        // Advance takes this lock before it notifies, so no advance falls between the test
        // above and the wait.
        Cond.wait(Lock);
    }
    Lock.unlock();
    {
        std::lock_guard<std::mutex> guard(FWaitersLock);
        auto it = std::find_if(FWaiters.begin(), FWaiters.end(), [&](const TWaiter& w) {
            return w.Cond == &Cond && w.Mutex == Lock.mutex();
        });
        // Threads sharing a condition and mutex have equal entries, so erasing either one keeps
        // the count right.
        if (it != FWaiters.end()) FWaiters.erase(it);
    }
    Lock.lock();
    // Done may have turned true while the lock was released.
    return done || Done();
}

void TQVLManualTransportClock::Advance(uint32_t Milliseconds) {
    std::lock_guard<std::mutex> guard(FWaitersLock);
    FTicks.fetch_add(Milliseconds);
    // FWaitersLock stays held throughout, so no waiter can unlist itself and return while its
    // pointers are in use.
    for (const TWaiter& waiter : FWaiters) {
        { std::lock_guard<std::mutex> waiterGuard(*waiter.Mutex); }
        waiter.Cond->notify_all();
    }
}

size_t TQVLManualTransportClock::WaiterCount() const {
    std::lock_guard<std::mutex> guard(FWaitersLock);
    return FWaiters.size();
}

} // namespace qvl
