// Allocate/free round trips of the memory manager beside plain malloc/free, for record-sized
// (small heap blocks) and page-sized (the separate allocator) requests.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/memory_manager.h"

namespace {

// Allocates and frees one block of state.range(0) bytes per iteration through Allocate.
template <typename Allocate>
void RoundTrips(benchmark::State& state, qvl::TQVLMemoryManager& mm, Allocate allocate) {
    const int64_t size = state.range(0);
    for (auto _ : state) {
        void* p = allocate(mm, size);
        benchmark::DoNotOptimize(p);
        mm.FreeAndNilMem(p);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void* GetMem(qvl::TQVLMemoryManager& mm, int64_t size) {
    return mm.GetMem(size);
}

void* AllocMem(qvl::TQVLMemoryManager& mm, int64_t size) {
    return mm.AllocMem(size);
}

void BM_ManagerGetFree(benchmark::State& state) {
    qvl::TQVLMemoryManager mm;
    RoundTrips(state, mm, GetMem);
}

void BM_ManagerAllocFree(benchmark::State& state) {
    qvl::TQVLMemoryManager mm;
    RoundTrips(state, mm, AllocMem);
}

// The shared instance, so that threads contend on its one lock.
void BM_SharedGetFree(benchmark::State& state) {
    RoundTrips(state, qvl::SharedMemoryManager(), GetMem);
}

void BM_MallocFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_CallocFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::calloc(1, size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Record-sized (64, 256 bytes) and page-sized (4096, 16384 bytes) blocks.
#define QVL_SIZES Arg(64)->Arg(256)->Arg(4096)->Arg(16384)
BENCHMARK(BM_ManagerGetFree)->QVL_SIZES;
BENCHMARK(BM_MallocFree)->QVL_SIZES;
BENCHMARK(BM_ManagerAllocFree)->QVL_SIZES;
BENCHMARK(BM_CallocFree)->QVL_SIZES;
BENCHMARK(BM_SharedGetFree)->QVL_SIZES->Threads(1)->Threads(2);
BENCHMARK(BM_MallocFree)->QVL_SIZES->Threads(2);

} // namespace
