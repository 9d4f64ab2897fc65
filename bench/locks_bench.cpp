// Cost of an uncontended acquisition and release of the engine's locks, beside the standard
// library's mutexes, so that the overhead is known as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/read_write_thread_sync.h"
#include "core/registered_critical_section.h"

namespace {

using namespace qvl;

// The C library skips atomic instructions in a process that has never had a second thread, which
// would make every lock look cheaper than it is in the server: one thread is started (and ended)
// before any benchmark runs.
const bool SecondThreadStarted = [] {
    std::thread([] {}).join();
    return true;
}();

void BM_ReadLockUnlock(benchmark::State& state) {
    TQVLReadWriteThreadSyncByCriticalSections lock(false, nullptr, "");
    for (auto _ : state) {
        lock.WaitAndLockForRead();
        lock.Unlock();
    }
}
BENCHMARK(BM_ReadLockUnlock);

void BM_SharedMutexReadLockUnlock(benchmark::State& state) {
    std::shared_mutex lock;
    for (auto _ : state) {
        lock.lock_shared();
        lock.unlock_shared();
    }
}
BENCHMARK(BM_SharedMutexReadLockUnlock);

// Readers of one lock in 1 to 8 threads at once, beside std::shared_mutex.
void BM_ReadersReadLockUnlock(benchmark::State& state) {
    static TQVLReadWriteThreadSyncByCriticalSections lock(false, nullptr, "");
    for (auto _ : state) {
        lock.WaitAndLockForRead();
        lock.Unlock();
    }
}
BENCHMARK(BM_ReadersReadLockUnlock)->ThreadRange(1, 8)->UseRealTime();

void BM_SharedMutexReadersLockUnlock(benchmark::State& state) {
    static std::shared_mutex lock;
    for (auto _ : state) {
        lock.lock_shared();
        lock.unlock_shared();
    }
}
BENCHMARK(BM_SharedMutexReadersLockUnlock)->ThreadRange(1, 8)->UseRealTime();

// A table's sessions sync, which reads of many sessions hold at once, in 1 to 8 reader threads
// (beside std::shared_mutex above).
void BM_TableSyncReadersLockUnlock(benchmark::State& state) {
    static TQVLSharedReadThreadSync lock;
    for (auto _ : state) {
        lock.WaitAndLockForRead();
        lock.Unlock();
    }
}
BENCHMARK(BM_TableSyncReadersLockUnlock)->ThreadRange(1, 8)->UseRealTime();

// How long a writer that waits for a reader takes to enter once the reader leaves. A helper
// thread holds the read lock, lets the writer start waiting (a 50 us busy pause after the writer
// announces itself), notes the time and unlocks; the writer notes when it is in. Reported: the
// median hand-over time in microseconds.
template <typename Lock, typename ReadLock, typename ReadUnlock, typename WriteLock,
          typename WriteUnlock>
void WriterHandOver(benchmark::State& state, Lock& lock, ReadLock readLock, ReadUnlock readUnlock,
                    WriteLock writeLock, WriteUnlock writeUnlock) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int> phase{0}; // 1 reader holds, 2 writer about to wait, 3 stop
    std::atomic<int64_t> released{0};
    std::thread reader([&] {
        for (;;) {
            while (phase.load() != 0 && phase.load() != 3) {
            }
            if (phase.load() == 3) return;
            readLock(lock);
            phase = 1;
            while (phase.load() == 1) {
            }
            if (phase.load() == 3) {
                readUnlock(lock);
                return;
            }
            const auto pause = Clock::now() + std::chrono::microseconds(50);
            while (Clock::now() < pause) {
            }
            released = Clock::now().time_since_epoch().count();
            readUnlock(lock);
            while (phase.load() == 2) {
            }
        }
    });
    std::vector<double> waits;
    for (auto _ : state) {
        while (phase.load() != 1) {
        }
        phase = 2;
        writeLock(lock);
        const int64_t in = Clock::now().time_since_epoch().count();
        writeUnlock(lock);
        waits.push_back(double(in - released.load()) / 1000.0);
        phase = 0;
    }
    while (phase.load() != 1) {
    }
    phase = 3;
    reader.join();
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) state.counters["median_us"] = waits[waits.size() / 2];
}

void BM_WriterHandOver(benchmark::State& state) {
    TQVLReadWriteThreadSyncByCriticalSections lock(false, nullptr, "");
    WriterHandOver(
        state, lock, [](auto& l) { l.WaitAndLockForRead(); }, [](auto& l) { l.Unlock(); },
        [](auto& l) { l.WaitAndLockForWrite(); }, [](auto& l) { l.Unlock(); });
}
BENCHMARK(BM_WriterHandOver)->Iterations(2000)->UseRealTime();

void BM_SharedMutexWriterHandOver(benchmark::State& state) {
    std::shared_mutex lock;
    WriterHandOver(
        state, lock, [](auto& l) { l.lock_shared(); }, [](auto& l) { l.unlock_shared(); },
        [](auto& l) { l.lock(); }, [](auto& l) { l.unlock(); });
}
BENCHMARK(BM_SharedMutexWriterHandOver)->Iterations(2000)->UseRealTime();

void BM_MutexLockUnlock(benchmark::State& state) {
    std::mutex lock;
    for (auto _ : state) {
        lock.lock();
        lock.unlock();
    }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_WriteLockUnlock(benchmark::State& state) {
    TQVLReadWriteThreadSyncByCriticalSections lock(false, nullptr, "");
    for (auto _ : state) {
        lock.WaitAndLockForWrite();
        lock.Unlock();
    }
}
BENCHMARK(BM_WriteLockUnlock);

void BM_SingleSectionLockUnlock(benchmark::State& state) {
    TQVLReadWriteThreadSyncBySingleCriticalSection lock;
    for (auto _ : state) {
        lock.WaitAndLockForWrite();
        lock.Unlock();
    }
}
BENCHMARK(BM_SingleSectionLockUnlock);

void BM_RegisteredSectionEnterLeave(benchmark::State& state) {
    TCriticalSection section;
    RegisterCriticalSection(section, "bench", false);
    for (auto _ : state) {
        EnterRegisteredCriticalSection(section, false);
        LeaveRegisteredCriticalSection(section);
    }
    UnregisterCriticalSection(section);
}
BENCHMARK(BM_RegisteredSectionEnterLeave);

} // namespace
