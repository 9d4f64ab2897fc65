// CalcCRC32 beside zlib's crc32 over a page-sized and a large buffer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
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

void BM_CalcCRC32(benchmark::State& state) {
    const auto data = MakeData(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvl::CalcCRC32(0, data.data(), static_cast<int32_t>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCRC32(benchmark::State& state) {
    const auto data = MakeData(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_CalcCRC32)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ZlibCRC32)->Arg(4096)->Arg(1 << 20);
