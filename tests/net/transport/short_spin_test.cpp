/*
 * Checks a short busy-wait that watches an atomic counter for a change: reading the machine's
 * load, the time budget, the history that decides whether to spin, and the cap on threads spinning
 * at once. ShortSpinners is a count shared by all threads, so the tests that spin finish by
 * expecting it back at 0, and the threaded ones poll it to learn that their spinners have started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/transport/short_spin.h"

namespace qvl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The count is the number before the slash in the fourth field, so 47/422 gives 47. Text without a
// usable number there gives -1, as does a null pointer.
TEST(ShortSpin, ReadsTheRunnableTasksOfLoadavg) {
    struct TCase {
        const char* Text;
        int32_t Runnable;
    };
    const TCase cases[] = {
        {"0.10 0.20 0.30 3/412 1234\n", 3},
        {"31.00 21.62 13.28 47/422 20171\n", 47},
        {"0 0 0 1/1 1", 1},
        {"", -1},
        {"0.10 0.20 0.30 no tasks", -1},
        {"0.10 0.20 0.30 /412 1234", -1},
        {"0.10 0.20 0.30 12345678901/412 1", -1}, // more digits than an Int32 holds
        {nullptr, -1},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(RunnableTasksOf(c.Text), c.Runnable) << (c.Text ? c.Text : "(null)");
}

// True means the counter differs from the value passed in, false that the budget ran out first.
TEST(ShortSpin, EndsAtTheBudgetWhenNothingMoves) {
    std::atomic<uint32_t> counter{7};
    EXPECT_TRUE(SpinWhileUnchanged(counter, 6, 10s, TQVLSpinGate::Always)); // moved already
    EXPECT_FALSE(SpinWhileUnchanged(counter, 7, 0ns, TQVLSpinGate::Always));
    const auto start = Clock::now();
    EXPECT_FALSE(SpinWhileUnchanged(counter, 7, 2ms, TQVLSpinGate::Always));
    const auto spent = Clock::now() - start;
    EXPECT_GE(spent, 2ms);
    EXPECT_LT(spent, 5s); // bounded, whatever the machine's load
    EXPECT_EQ(ShortSpinners(), 0);
}

TEST(ShortSpin, AHistoryOfMissesSleepsAtOnceAndTriesAgainNowAndThen) {
    TQVLSpinHistory history;
    EXPECT_TRUE(history.ShouldSpin());
    history.Note(false);
    EXPECT_TRUE(history.ShouldSpin()); // one miss may be chance
    history.Note(false);
    int spins = 0;
    for (int i = 0; i < 64; ++i) spins += history.ShouldSpin() ? 1 : 0;
    EXPECT_EQ(spins, 4); // every 16th wait
    // One hit wipes out the misses: two waits in a row may spin, which the one-in-16 pattern would
    // not allow.
    history.Note(true); // the peer is quick again
    EXPECT_TRUE(history.ShouldSpin());
    EXPECT_TRUE(history.ShouldSpin());
}

TEST(ShortSpinConcurrency, SeesAnotherThreadsChange) {
    std::atomic<uint32_t> counter{0};
    std::atomic<bool> moved{false};
    std::thread spinner([&] { moved = SpinWhileUnchanged(counter, 0, 30s, TQVLSpinGate::Always); });
    // Once it spins (or has not started yet: the move is seen either way).
    const auto until = Clock::now() + 10s;
    while (ShortSpinners() == 0 && Clock::now() < until) std::this_thread::yield();
    counter.fetch_add(1);
    spinner.join();
    EXPECT_TRUE(moved);
    EXPECT_EQ(ShortSpinners(), 0);
}

TEST(ShortSpinConcurrency, SpinnersPastTheCapSleepAtOnce) {
    const int32_t cap = ShortSpinnerCap();
    ASSERT_GE(cap, 1);
    std::atomic<uint32_t> release{0};
    std::vector<std::thread> spinners;
    for (int32_t i = 0; i < cap; ++i)
        spinners.emplace_back([&] { SpinWhileUnchanged(release, 0, 60s, TQVLSpinGate::Always); });
    const auto until = Clock::now() + 30s;
    while (ShortSpinners() < cap && Clock::now() < until) std::this_thread::yield();
    // Each place must be taken before the extra call, or that call would find one free and spin.
    ASSERT_EQ(ShortSpinners(), cap);
    // One more finds the cap taken: it leaves at once instead of spinning its minute.
    std::atomic<uint32_t> other{0};
    const auto start = Clock::now();
    EXPECT_FALSE(SpinWhileUnchanged(other, 0, 60s, TQVLSpinGate::Always));
    // Half of the 60-second budget leaves room for a slow machine and still rules out a full spin.
    EXPECT_LT(Clock::now() - start, 30s);
    // The spinners all watch this counter for a move away from 0, so one add ends them together.
    release.fetch_add(1);
    for (auto& t : spinners) t.join();
    EXPECT_EQ(ShortSpinners(), 0);
}

} // namespace
} // namespace qvl
