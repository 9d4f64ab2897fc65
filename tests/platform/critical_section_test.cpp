#include "platform/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/ticks.h"

namespace qvl {
namespace {

TEST(TCriticalSectionTest, OwnerReentersAndLeavesLevelByLevel) {
    TCriticalSection s;
    EXPECT_FALSE(s.IsHeld());
    EXPECT_EQ(s.OwningThread(), 0u);
    s.Enter();
    s.Enter();
    EXPECT_TRUE(s.TryEnter());
    EXPECT_EQ(s.OwningThread(), GetCurrentThreadId());
    EXPECT_EQ(s.RecursionCount(), 3);
    for (int32_t left = 2; left >= 0; --left) {
        EXPECT_TRUE(s.Leave());
        EXPECT_EQ(s.RecursionCount(), left);
    }
    EXPECT_FALSE(s.IsHeld());
    EXPECT_FALSE(s.Leave()); // leaving a free section changes nothing
    EXPECT_EQ(s.RecursionCount(), 0);
}

TEST(TCriticalSectionTest, OtherThreadCannotLeaveOrEnterHeldSection) {
    TCriticalSection s;
    s.Enter();
    s.Enter();
    std::thread other([&] {
        EXPECT_FALSE(s.TryEnter());
        EXPECT_FALSE(s.Leave());
        EXPECT_EQ(s.ReleaseOwnedBy(GetCurrentThreadId()), 0);
    });
    other.join();
    EXPECT_EQ(s.OwningThread(), GetCurrentThreadId());
    EXPECT_EQ(s.RecursionCount(), 2);
    s.Leave();
    s.Leave();
}

TEST(TCriticalSectionTest, ReleaseOwnedByFreesEveryLevelAndWakesWaiter) {
    TCriticalSection s;
    std::atomic<uint32_t> holder{0};
    std::latch held(1), done(1);
    std::thread owner([&] {
        holder = GetCurrentThreadId();
        s.Enter();
        s.Enter();
        held.count_down();
        done.wait(); // ends without leaving
    });
    held.wait();
    std::thread waiter([&] {
        s.Enter(); // blocks until the owner's levels are released
        EXPECT_EQ(s.RecursionCount(), 1);
        s.Leave();
    });
    EXPECT_EQ(s.ReleaseOwnedBy(holder), 2);
    waiter.join();
    done.count_down();
    owner.join();
    EXPECT_FALSE(s.IsHeld());
}

// The thread that enters after a Leave may free the section at once (a page freed by the next
// holder of its lock): Leave must not touch the section once the next owner can run.
TEST(TCriticalSectionTest, NextOwnerMayFreeTheSectionRightAfterLeave) {
    for (int32_t round = 0; round < 200; ++round) {
        auto* s = new TCriticalSection();
        s->Enter();
        std::atomic<bool> waiting{false};
        std::thread next([&] {
            waiting = true;
            s->Enter();
            s->Leave();
            delete s;
        });
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::yield();
        s->Leave();
        next.join();
    }
}

// A bounded wait gives up while another thread holds the mutex and gets it once that thread
// lets go; threads taking turns never hold it together.
TEST(TimedMutexConcurrency, BoundedWaitAndExclusion) {
    TTimedMutex mutex;
    mutex.lock();
    std::thread refused([&] { EXPECT_FALSE(mutex.try_lock_for(std::chrono::milliseconds(20))); });
    refused.join();
    EXPECT_FALSE(mutex.try_lock());
    std::thread waiter([&] {
        EXPECT_TRUE(mutex.try_lock_for(std::chrono::seconds(30)));
        mutex.unlock();
    });
    mutex.unlock();
    waiter.join();

    int inside = 0;
    int total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::unique_lock<TTimedMutex> guard(mutex);
                EXPECT_EQ(++inside, 1);
                ++total;
                --inside;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(total, 2000);
}

} // namespace
} // namespace qvl
