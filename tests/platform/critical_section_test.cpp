#include "platform/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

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

} // namespace
} // namespace qvl
