// Cost of an uncontended acquisition and release of the engine's locks, beside the standard
// library's mutexes, so that the overhead is known as a ratio.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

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
