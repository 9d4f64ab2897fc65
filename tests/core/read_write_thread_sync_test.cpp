#include "core/read_write_thread_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "core/qvl_exception.h"
#include "core/scoped_tunable.h"
#include "platform/ticks.h"

namespace qvl {
namespace {

using testkit::ScopedTickShift;
using testkit::ScopedTunable;

using RWLock = TQVLReadWriteThreadSyncByCriticalSections;

int32_t Me() {
    return static_cast<int32_t>(GetCurrentThreadId());
}

// The native error of the acquisition, or nothing when it succeeded.
std::optional<int32_t> TryAcquire(TQVLReadWriteThreadSync& lock, bool write) {
    try {
        lock.Lock(write);
        return std::nullopt;
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
}

TEST(ReadWriteThreadSyncConcurrency, TwoReadersHoldTogetherAndWriterWaitsForBoth) {
    RWLock lock(false, nullptr, "");
    std::latch otherHolds(1), release(1);
    std::thread reader([&] {
        lock.WaitAndLockForRead();
        otherHolds.count_down();
        release.wait();
        lock.Unlock();
    });
    otherHolds.wait();
    lock.WaitAndLockForRead();
    EXPECT_EQ(lock.GetActive(), 2);

    std::atomic<bool> readersGone{false};
    std::atomic<bool> writerSawReaders{false};
    std::thread writer([&] {
        lock.WaitAndLockForWrite();
        writerSawReaders = !readersGone.load();
        EXPECT_EQ(lock.GetActive(), -1);
        EXPECT_EQ(lock.GetActiveThreadID(), Me());
        lock.Unlock();
    });
    release.count_down();
    reader.join();
    readersGone = true;
    lock.Unlock();
    writer.join();
    EXPECT_FALSE(writerSawReaders.load());
    EXPECT_EQ(lock.GetActive(), 0);
    EXPECT_EQ(lock.GetActiveThreadID(), -1);
}

TEST(ReadWriteThreadSyncConcurrency, ReadersAndWritersNeverOverlapUnderLoad) {
    // Threads mixing reads, writes and a writer's nested read: a writer is always alone, and the
    // lock ends free with no waiter left behind.
    RWLock lock(false, nullptr, "");
    std::atomic<int32_t> readers{0}, writers{0}, faults{0};
    int64_t guarded = 0; // changed only under the write lock
    auto work = [&](int32_t seed) {
        for (int32_t i = 0; i < 3000; ++i) {
            if ((i + seed) % 4 == 0) {
                lock.WaitAndLockForWrite();
                if (writers.fetch_add(1) != 0 || readers.load() != 0) ++faults;
                lock.WaitAndLockForRead(); // the writer reads again
                ++guarded;
                lock.Unlock();
                writers.fetch_sub(1);
                lock.Unlock();
            } else {
                lock.WaitAndLockForRead();
                readers.fetch_add(1);
                if (writers.load() != 0) ++faults;
                readers.fetch_sub(1);
                lock.Unlock();
            }
        }
    };
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 6; ++t)
        threads.emplace_back(work, t);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(guarded, 6 * 750);
    EXPECT_EQ(lock.GetActive(), 0);
    EXPECT_EQ(lock.GetActiveThreadID(), -1);
    EXPECT_EQ(lock.GetMaxWaitReadLevel(), 0);
    EXPECT_EQ(lock.GetMaxWaitWriteLevel(), 0);
}

TEST(ReadWriteThreadSyncTest, WriterNestsFurtherReadsAndWrites) {
    struct Case {
        const char* name;
        std::vector<bool> writes; // acquisitions after the first write lock
    } cases[] = {
        {"read under write", {false}},
        {"write again", {true}},
        {"read then write", {false, true}},
        {"write, read, read", {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RWLock lock(false, nullptr, "");
        lock.WaitAndLockForWrite();
        int32_t depth = 1;
        for (bool w : c.writes) {
            lock.Lock(w);
            EXPECT_EQ(lock.GetActive(), -++depth);
        }
        EXPECT_EQ(lock.GetActiveThreadID(), Me());
        while (depth-- > 0)
            lock.Unlock();
        EXPECT_EQ(lock.GetActive(), 0);
        EXPECT_EQ(lock.GetActiveThreadID(), -1);
    }
}

TEST(ReadWriteThreadSyncConcurrency, BoundedWaitFailsAndLeavesLockAsItWas) {
    ScopedTunable wait(MaxSyncWaitTime, 20);
    struct Case {
        const char* name;
        bool holderWrites;
        bool sameThread; // the holder itself asks
        bool askWrite;
        int32_t code;
    } cases[] = {
        {"reader asks to write", false, true, true, 12363},
        {"other thread reads under writer", true, false, false, 12362},
        {"other thread writes under writer", true, false, true, 12363},
        {"other thread writes under reader", false, false, true, 12363},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RWLock lock(false, nullptr, "");
        lock.Lock(c.holderWrites);
        const int32_t active = lock.GetActive();
        std::optional<int32_t> failure;
        if (c.sameThread)
            failure = TryAcquire(lock, c.askWrite);
        else
            std::thread([&] { failure = TryAcquire(lock, c.askWrite); }).join();
        EXPECT_EQ(failure, c.code);
        EXPECT_EQ(lock.GetActive(), active);
        EXPECT_EQ(lock.GetActiveThreadID(), Me());
        // The failed waiter's level does not hold back the next caller.
        EXPECT_EQ(lock.GetMaxWaitReadLevel(), 0);
        EXPECT_EQ(lock.GetMaxWaitWriteLevel(), 0);
        lock.Unlock();
        EXPECT_EQ(lock.GetActive(), 0);
        std::thread([&] {
            EXPECT_EQ(TryAcquire(lock, c.askWrite), std::nullopt);
            lock.Unlock();
        }).join();
    }
}

TEST(ReadWriteThreadSyncTest, TimeoutMessageNamesElapsedAndMaximumWait) {
    struct Case {
        const char* name;
        int32_t maxWait;
        bool wrapsWhileWaiting; // the 32-bit tick counter wraps 20 ms into the wait
    } cases[] = {{"plain", 5, false}, {"across the tick wrap", 60, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTunable wait(MaxSyncWaitTime, c.maxWait);
        ScopedTickShift ticks;
        if (c.wrapsWhileWaiting) SetTickCountShift(0u - GetTickCount() - 20u);
        RWLock lock(false, nullptr, "");
        lock.WaitAndLockForRead();
        try {
            lock.WaitAndLockForWrite();
            ADD_FAILURE() << "no time-out";
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 12363);
            const std::string head =
                "Error - critical section timeout exceeded. Elapsed time, ms = ";
            const std::string tail = ". Maximum wait time, ms = " + std::to_string(c.maxWait) +
                                     ". - Native error: 12363";
            const std::string& text = e.Message();
            ASSERT_TRUE(text.size() > head.size() + tail.size() && text.starts_with(head) &&
                        text.ends_with(tail))
                << text;
            const int64_t elapsed =
                std::stoll(text.substr(head.size(), text.size() - head.size() - tail.size()));
            EXPECT_GT(elapsed, c.maxWait);
            EXPECT_LT(elapsed, 1000000); // the time waited, not a wrapped difference
        }
        lock.Unlock();
        EXPECT_EQ(lock.GetActive(), 0);
    }
}

TEST(ReadWriteThreadSyncConcurrency, ReaderThatWaitedLongerEntersBeforeNewcomer) {
    // With 20000 ms one level is 79 ms. Once the older reader waits, the tick counter is moved
    // on by 10 s: the older reader stands at level 127 at once, while the newcomer would need 10
    // s of real waiting to reach it, so the order does not depend on how threads are scheduled.
    ScopedTunable wait(MaxSyncWaitTime, 20000);
    ScopedTickShift ticks;
    RWLock lock(false, nullptr, "");
    lock.WaitAndLockForWrite();
    std::atomic<int32_t> olderId{0};
    std::latch olderDone(1);
    std::thread older([&] {
        olderId = Me();
        lock.WaitAndLockForRead();
        olderDone.wait();
        lock.Unlock();
    });
    while (lock.GetMaxWaitReadLevel() < 1) // the older reader has started waiting
        Sleep(1);
    SetTickCountShift(10000);
    while (lock.GetMaxWaitReadLevel() < 100)
        Sleep(1);
    lock.Unlock(); // the writer leaves; the newcomer (this thread) and the older reader compete
    lock.WaitAndLockForRead();
    EXPECT_EQ(lock.GetActiveThreadID(), olderId.load()); // the older reader entered first
    EXPECT_EQ(lock.GetActive(), 2);
    lock.Unlock();
    olderDone.count_down();
    older.join();
    EXPECT_EQ(lock.GetActive(), 0);
}

TEST(ReadWriteThreadSyncConcurrency, TheWriterReentersAheadOfThreadsThatWaitLonger) {
    // The writer's further read or write lock comes before the wait-level test: a thread that
    // waits for the writer and stands at a high level cannot hold the writer back. The tick
    // counter is moved on so that the waiter stands at level 127 at once; a writer made to pass
    // the level test would wait until the waiter gave up after 10 more seconds (12362 / 12363).
    ScopedTunable wait(MaxSyncWaitTime, 20000);
    struct Case {
        bool WaiterWrites;
        bool ReentryWrites;
    };
    for (const Case& c :
         {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << "waiter writes " << c.WaiterWrites
                                          << ", re-entry writes " << c.ReentryWrites);
        ScopedTickShift ticks;
        RWLock lock(false, nullptr, "");
        lock.WaitAndLockForWrite();
        std::atomic<bool> entered{false};
        std::optional<int32_t> waiterFailure;
        std::thread waiter([&] {
            waiterFailure = TryAcquire(lock, c.WaiterWrites);
            if (waiterFailure) return;
            entered = true;
            lock.Unlock();
        });
        auto level = [&] {
            return c.WaiterWrites ? lock.GetMaxWaitWriteLevel() : lock.GetMaxWaitReadLevel();
        };
        while (level() < 1) // the waiter has waited one level (79 ms)
            Sleep(1);
        SetTickCountShift(10000);
        while (level() < 100)
            Sleep(1);
        lock.Lock(c.ReentryWrites);
        EXPECT_EQ(lock.GetActive(), -2);
        EXPECT_FALSE(entered.load());
        lock.Unlock();
        lock.Unlock();
        waiter.join();
        EXPECT_EQ(waiterFailure, std::nullopt); // the waiter entered once the writer left
        EXPECT_TRUE(entered.load());
        EXPECT_EQ(lock.GetActive(), 0);
    }
}

TEST(ReadWriteThreadSyncTest, UnlockOfFreeLockChangesNothing) {
    RWLock lock(false, nullptr, "");
#ifdef NDEBUG
    lock.Unlock();
    EXPECT_EQ(lock.GetActive(), 0);
    EXPECT_EQ(lock.GetActiveThreadID(), -1);
    lock.WaitAndLockForWrite();
    EXPECT_EQ(lock.GetActive(), -1);
    lock.Unlock();
#else
    EXPECT_DEATH(lock.Unlock(), "free reader/writer lock");
#endif
}

TEST(ReadWriteThreadSyncTest, OwnerNameDescribesOwner) {
    void* owner = reinterpret_cast<void*>(uintptr_t{0x0123ABCD});
    struct Case {
        void* owner;
        const char* className;
        const char* desc;
        const char* expected;
    } cases[] = {
        {owner, "TQVLCache", "", "TQVLCache - 0123ABCD"},
        {owner, "TQVLCache", "SharedSync", "TQVLCache - SharedSync - 0123ABCD"},
        {nullptr, "TQVLCache", "", "NULL Pointer - 00000000"},
        {nullptr, "", "TableSync", "NULL Pointer - TableSync - 00000000"},
    };
    for (const auto& c : cases) {
        RWLock lock(false, c.owner, c.className, c.desc);
        EXPECT_EQ(lock.GetOwnerName(), c.expected);
        EXPECT_EQ(lock.GetOwner(), c.owner);
    }
}

TEST(ReadWriteThreadSyncTest, NestingModeLetsSoleReaderUpgrade) {
    RWLock lock(true, nullptr, "");
    lock.WaitAndLockForRead();
    lock.WaitAndLockForRead();
    EXPECT_EQ(lock.GetActive(), 1);
    lock.WaitAndLockForWrite(); // sole reader: upgrade
    EXPECT_EQ(lock.GetActive(), -1);
    lock.WaitAndLockForRead(); // the writer reads again
    lock.Unlock();
    lock.Unlock();
    lock.Unlock();
    EXPECT_EQ(lock.GetActive(), -1); // write stays until every acquisition is released
    lock.Unlock();
    EXPECT_EQ(lock.GetActive(), 0);
}

TEST(ReadWriteThreadSyncConcurrency, NestingModeUpgradeWaitsForOtherReader) {
    RWLock lock(true, nullptr, "");
    lock.WaitAndLockForRead();
    std::latch reading(1);
    std::atomic<bool> mainLeft{false};
    std::atomic<bool> upgradedTooEarly{false};
    std::thread other([&] {
        lock.WaitAndLockForRead();
        reading.count_down();
        lock.WaitAndLockForWrite(); // two readers: waits until this thread is the only one
        upgradedTooEarly = !mainLeft.load();
        EXPECT_EQ(lock.GetActive(), -1);
        lock.Unlock();
        lock.Unlock();
    });
    reading.wait();
    EXPECT_EQ(lock.GetActive(), 2);
    mainLeft = true;
    lock.Unlock();
    other.join();
    EXPECT_FALSE(upgradedTooEarly.load());
    EXPECT_EQ(lock.GetActive(), 0);
}

TEST(ReadWriteThreadSyncTest, NestingModeUnlockByNonHolderRaises) {
    RWLock lock(true, nullptr, "");
    try {
        lock.Unlock();
        ADD_FAILURE() << "no error";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 11638);
        EXPECT_EQ(e.Message(), "Invalid item number - ItemNo = " + std::to_string(Me()) +
                                   ", ItemCount = 0 - Native error: 11638");
    }
    EXPECT_EQ(lock.GetActive(), 0);
}

TEST(ReadWriteThreadSyncConcurrency, SingleSectionExcludesEveryModeWithoutTimeout) {
    ScopedTunable wait(MaxSyncWaitTime, 1);
    TQVLReadWriteThreadSyncBySingleCriticalSection lock;
    lock.Lock(false);
    lock.Lock(true); // any holder re-enters
    EXPECT_EQ(lock.Section().RecursionCount(), 2);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.Unlock();                                    // not the holder: nothing happens
        EXPECT_EQ(TryAcquire(lock, false), std::nullopt); // waits, never times out
        entered = true;
        lock.Unlock();
    });
    Sleep(20); // longer than MaxSyncWaitTime: the waiter must still be waiting, not failing
    EXPECT_FALSE(entered.load());
    EXPECT_EQ(lock.Section().RecursionCount(), 2);
    lock.Unlock();
    lock.Unlock();
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(lock.Section().IsHeld());
}

// The thread that gets a table's sessions sync last may free it at once (the last session of a
// dropped table): the thread that let it in, still waking the sync's sleepers after its
// release, must be done with the sync before it goes.
TEST(ReadWriteThreadSyncConcurrency, ASharedReadSyncMayGoAsSoonAsItsNextHolderHasIt) {
    for (const bool write : {true, false}) {
        for (int round = 0; round < 200; ++round) {
            auto* sync = new TQVLSharedReadThreadSync();
            if (write)
                sync->WaitAndLockForWrite();
            else
                sync->WaitAndLockForRead();
            std::thread next([sync] {
                sync->WaitAndLockForWrite(); // sleeps until the holder leaves
                sync->Unlock();
                delete sync;
            });
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!sync->HasWaiters() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            sync->Unlock(); // may still wake the sleeper while the other thread deletes
            next.join();
        }
    }
}

} // namespace
} // namespace qvl
