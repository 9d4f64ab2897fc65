// Cost of an uncontended acquisition and release of the engine's locks.
#include <benchmark/benchmark.h>

#include "core/read_write_thread_sync.h"
#include "core/registered_critical_section.h"

namespace {

using namespace qvl;

void BM_ReadLockUnlock(benchmark::State& state) {
    TQVLReadWriteThreadSyncByCriticalSections lock(false, nullptr, "");
    for (auto _ : state) {
        lock.WaitAndLockForRead();
        lock.Unlock();
    }
}
BENCHMARK(BM_ReadLockUnlock);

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
