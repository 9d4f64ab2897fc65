/*
 * Checks wait and elapsed-time arithmetic on 32-bit millisecond ticks, with starting values set
 * just below the wrap to zero. Most tests drive a manual clock, whose time moves only through
 * Advance, so they decide exactly when a wait expires. The threaded ones first wait until the
 * waiter is registered, then advance or notify, and read its results after the join. The last test
 * runs the same wait against the system clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/socket/transport_clock.h"

namespace qvl {
namespace {

TEST(TransportClock, ElapsedTicksRunAcrossTheWrap) {
    // Unsigned subtraction carries over the wrap: 0x10 - 0xFFFFFFF0 is 0x20 modulo 2^32.
    EXPECT_EQ(TicksElapsed(0xFFFFFFF0u, 0x10u), 0x20u);
    EXPECT_EQ(TicksElapsed(5, 5), 0u);
    TQVLManualTransportClock clock(0xFFFFFFFFu);
    clock.Advance(2);
    EXPECT_EQ(clock.Ticks(), 1u);
}

TEST(TransportClock, ManualWaitEndsAtOnceWhenDoneOrExpired) {
    TQVLManualTransportClock clock(0xFFFFFF00u);
    std::mutex mutex;
    std::condition_variable cond;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(clock.WaitFor(cond, lock, 1000, [] { return true; }));
    // With a time-out of 0 the wait must return by itself, as no other thread is there to advance
    // the clock.
    EXPECT_FALSE(clock.WaitFor(cond, lock, 0, [] { return false; }));
    // A start 300 ms back with a time-out of 200 has already expired, across the wrap.
    // Advance takes each waiter's lock, so it is never called with one held.
    lock.unlock();
    // Ticks go from 0xFFFFFF00 to 0x100, so the start 0xFFFFFFD0 below lies 0x130 = 304 ms back.
    clock.Advance(0x200);
    lock.lock();
    EXPECT_FALSE(clock.WaitUntil(cond, lock, 0xFFFFFFD0u, 200, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    EXPECT_EQ(clock.WaiterCount(), 0u);
}

// Waits until the clock has Count waiters; the real wait is only a safety bound.
bool WaitForWaiters(const TQVLManualTransportClock& Clock, size_t Count) {
    for (int i = 0; i < 5000; ++i) {
        if (Clock.WaiterCount() == Count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(TransportClockConcurrency, AdvanceWakesAWaiterThatTimesOutAcrossTheWrap) {
    TQVLManualTransportClock clock(0xFFFFFFC0u);
    std::mutex mutex;
    std::condition_variable cond;
    bool result = true;
    uint32_t endTicks = 0;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = clock.WaitFor(cond, lock, 100, [] { return false; });
        endTicks = clock.Ticks();
    });
    // The waiter must have taken its start tick before time moves. Were Advance to run first, the
    // 100 ms would count from a later tick and the join could hang.
    ASSERT_TRUE(WaitForWaiters(clock, 1));
    clock.Advance(99); // not yet: 99 of 100 ms
    clock.Advance(1);
    waiter.join();
    EXPECT_FALSE(result);
    // 0xFFFFFFC0 + 100 wraps to 0x24; a waiter released after the first 99 could have read 0x23.
    EXPECT_EQ(endTicks, 0x24u);
    EXPECT_EQ(clock.WaiterCount(), 0u);
}

TEST(TransportClockConcurrency, NotifiedWaiterSeesItsConditionBeforeTheDeadline) {
    TQVLManualTransportClock clock;
    std::mutex mutex;
    std::condition_variable cond;
    bool flag = false;
    bool result = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = clock.WaitFor(cond, lock, 1000, [&] { return flag; });
    });
    ASSERT_TRUE(WaitForWaiters(clock, 1));
    clock.Advance(10);
    {
        // Setting the flag under the waiter's mutex keeps the change from falling between its
        // check and its sleep, where the notify would be lost.
        std::lock_guard<std::mutex> guard(mutex);
        flag = true;
    }
    cond.notify_all();
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(clock.Ticks(), 10u);
}

TEST(TransportClockConcurrency, SystemClockWaitIsBoundedAndWakesOnNotify) {
    std::mutex mutex;
    std::condition_variable cond;
    bool flag = false;
    bool result = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // The time-out is only a safety bound: the notify ends the wait.
        result = SystemTransportClock().WaitFor(cond, lock, 10000, [&] { return flag; });
    });
    {
        // No wait for registration is needed: if the flag is set before the waiter gets the mutex,
        // its condition already holds and it needs no notify.
        std::lock_guard<std::mutex> guard(mutex);
        flag = true;
    }
    cond.notify_all();
    waiter.join();
    EXPECT_TRUE(result);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(SystemTransportClock().WaitFor(cond, lock, 1, [] { return false; }));
}

} // namespace
} // namespace qvl
