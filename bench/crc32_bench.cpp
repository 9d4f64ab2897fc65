// CalcCRC32 beside zlib's crc32 (the register CalcCRC32 gives when the processor has no
// carry-less multiply) over a short record, a small frame, a page and a large block. zlib runs
// first; every case reports GB/s and CalcCRC32's x_zlib, its time over zlib's (below 1 is
// faster), both from the thread's processor time. CalcCRC32_zlib forces zlib's way through
// CalcCRC32: its x_zlib is the cost of the dispatch.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/crc32.h"

namespace {

std::vector<uint8_t> MakeData(size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 0x12345678;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// zlib's time per run of each size, in nanoseconds.
std::map<int64_t, double>& ZlibTimes() {
    static std::map<int64_t, double> times;
    return times;
}

// The thread's processor time in nanoseconds: on a loaded machine the wall clock also counts
// the time the thread waited.
double ThreadNanos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

template <class TRun> double NanosPerRun(benchmark::State& state, TRun&& run) {
    const auto data = MakeData(static_cast<size_t>(state.range(0)));
    const double start = ThreadNanos();
    for (auto _ : state)
        benchmark::DoNotOptimize(run(data.data(), data.size()));
    const double ns = ThreadNanos() - start;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    const double perRun = state.iterations() ? ns / double(state.iterations()) : 0;
    if (perRun > 0) state.counters["GB/s"] = double(state.range(0)) / perRun;
    return perRun;
}

void BM_ZlibCRC32(benchmark::State& state) {
    ZlibTimes()[state.range(0)] = NanosPerRun(
        state, [](const uint8_t* p, size_t n) { return crc32(0, p, static_cast<uInt>(n)); });
}

void CalcCase(benchmark::State& state, bool hardware) {
    qvl::SetCRC32Hardware(hardware);
    const double ns = NanosPerRun(state, [](const uint8_t* p, size_t n) {
        return qvl::CalcCRC32(0, p, static_cast<int32_t>(n));
    });
    qvl::SetCRC32Hardware(true);
    const double reference = ZlibTimes()[state.range(0)];
    if (reference > 0) state.counters["x_zlib"] = ns / reference;
}

void BM_CalcCRC32(benchmark::State& state) {
    CalcCase(state, true);
}
void BM_CalcCRC32_zlib(benchmark::State& state) {
    CalcCase(state, false);
}

} // namespace

BENCHMARK(BM_ZlibCRC32)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_CalcCRC32)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_CalcCRC32_zlib)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
