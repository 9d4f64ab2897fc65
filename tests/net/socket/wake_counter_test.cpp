#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/socket/wake_counter.h"

namespace qvl {
namespace {

TEST(WakeCounter, ASleepOnAMovedCounterOrWithoutTimeReturnsAtOnce) {
    TQVLWakeCounter counter;
    const uint32_t seen = counter.Read();
    counter.Move(); // nobody sleeps: no wake is made
    EXPECT_EQ(counter.Read(), seen + 1);
    // Unbounded: a sleeper that missed the move would never come back.
    counter.SleepWhile(seen, 0xFFFFFFFFu);
    counter.SleepWhile(counter.Read(), 0);
    EXPECT_EQ(counter.Sleepers(), 0u);
}

TEST(WakeCounterConcurrency, TwoThreadsHandingATurnBackAndForthLoseNoWake) {
    // Each side sleeps without a bound until the turn is its own; a move that found its
    // sleeper not yet counted, or a sleeper that missed the move, would hang one side. A
    // watchdog rescues a hung run after a minute, so the failure shows instead of a hang.
    constexpr int Rounds = 5000;
    TQVLWakeCounter counter;
    std::atomic<int> turn{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> rescued{false};
    auto side = [&](int Mine) {
        for (int i = 0; i < Rounds; ++i) {
            for (;;) {
                const uint32_t seen = counter.Read();
                if (turn.load() % 2 == Mine || rescued.load()) break;
                counter.SleepWhile(seen, 0xFFFFFFFFu);
            }
            turn.fetch_add(1);
            counter.Move();
        }
    };
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!finished.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (finished.load()) return;
        rescued.store(true);
        while (!finished.load()) {
            counter.Move();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread other(side, 1);
    side(0);
    other.join();
    finished.store(true);
    watchdog.join();
    EXPECT_FALSE(rescued.load());
    EXPECT_EQ(turn.load(), 2 * Rounds);
    EXPECT_EQ(counter.Sleepers(), 0u);
}

} // namespace
} // namespace qvl
