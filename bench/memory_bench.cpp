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

// ---------------------------------------------------------------------------------------------
// Mixed small blocks (16..1024 bytes, 64 live at a time) through the shared instance beside
// malloc in the same run; the manager's case reports "x_malloc", its time over malloc's (goal:
// at most 1.2). With threads, each runs its own blocks.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex TimesLock;
std::map<std::string, double> MallocTimes;

constexpr int LiveBlocks = 64;

int64_t MixedSize(int i) {
    return 16 + (i * 37) % 1009;
}

template <typename Alloc, typename Free>
double MixedRounds(benchmark::State& state, Alloc alloc, Free release) {
    void* blocks[LiveBlocks] = {};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < LiveBlocks; ++i)
            blocks[i] = alloc(MixedSize(i));
        benchmark::DoNotOptimize(blocks);
        for (int i = LiveBlocks - 1; i >= 0; --i)
            release(blocks[i]);
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    state.SetItemsProcessed(state.iterations() * LiveBlocks);
    return state.iterations() ? double(ns) / double(state.iterations()) : 0;
}

void BM_MixedMalloc(benchmark::State& state) {
    const double ns = MixedRounds(
        state, [](int64_t n) { return std::malloc(size_t(n)); }, [](void* p) { std::free(p); });
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> guard(TimesLock);
        MallocTimes[std::to_string(state.threads())] = ns;
    }
}

void BM_MixedManager(benchmark::State& state) {
    qvl::TQVLMemoryManager& mm = qvl::SharedMemoryManager();
    const double ns = MixedRounds(
        state, [&mm](int64_t n) { return mm.GetMem(n); }, [&mm](void* p) { mm.FreeAndNilMem(p); });
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> guard(TimesLock);
        const double reference = MallocTimes[std::to_string(state.threads())];
        if (reference > 0) state.counters["x_malloc"] = ns / reference;
    }
}

BENCHMARK(BM_MixedMalloc)->Threads(1);
BENCHMARK(BM_MixedManager)->Threads(1);
BENCHMARK(BM_MixedMalloc)->Threads(4);
BENCHMARK(BM_MixedManager)->Threads(4);

} // namespace
