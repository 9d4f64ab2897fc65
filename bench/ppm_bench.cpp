// PPM compression beside zlib level 6 and bzip2 block size 9 on 4 MiB of English-like text.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/ppm_coder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the text once, on the first call, and hands every benchmark the same bytes. The fixed
// seed makes the words and separators repeat from run to run, so ratios can be compared. The
// benchmarks call it before their timed loops, which keeps generation out of the measurements.
const Bytes& Text() {
    static const Bytes text = [] {
        static const char* const words[] = {
            "the",     "database", "server",  "table",   "index",       "record",  "of",
            "and",     "to",       "a",       "in",      "is",          "that",    "for",
            "page",    "cache",    "session", "lock",    "commit",      "value",   "field",
            "query",   "select",   "from",    "where",   "order",       "by",      "with",
            "stream",  "block",    "memory",  "thread",  "key",         "cursor",  "returns",
            "when",    "each",     "every",   "which",   "transaction", "written", "readers",
            "writers", "before",   "after",   "between", "failure",     "recovery"};
        std::mt19937 rng(42);
        std::string s;
        const size_t size = 4u << 20;
        bool capital = true;
        while (s.size() < size) {
            uint32_t r = rng();
            std::string w = words[r % std::size(words)];
            // Each word starts with a lowercase ASCII letter, so subtracting 32 gives its capital:
            // 't' (116) becomes 'T' (84).
            if (capital) w[0] = static_cast<char>(w[0] - 32);
            capital = false;
            s += w;
            // One draw serves the whole step: r picks the word, its bits from 8 up the separator
            // and those from 12 up the number. Of the 20 outcomes two end a sentence, one adds a
            // comma, one a number from 0 to 9999, and the other 16 a plain space.
            switch ((r >> 8) % 20) {
            case 0:
                s += ". ";
                capital = true;
                break;
            case 1:
                s += ", ";
                break;
            case 2:
                s += ".\n";
                capital = true;
                break;
            case 3:
                s += ' ';
                s += std::to_string((r >> 12) % 10000);
                s += ' ';
                break;
            default:
                s += ' ';
                break;
            }
        }
        // The last step may run past the target, so the excess is cut to give exactly 4,194,304
        // bytes.
        s.resize(size);
        return Bytes(s.begin(), s.end());
    }();
    return text;
}

// Throughput counts uncompressed bytes for compression and decompression alike. The ratio is
// original over packed size, so higher is better: 4 MiB packed into 1 MiB gives 4. packed must not
// be 0.
void SetCounters(benchmark::State& state, size_t packed) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(Text().size()));
    state.counters["ratio"] = static_cast<double>(Text().size()) / static_cast<double>(packed);
}

void BM_PPMCompress(benchmark::State& state) {
    qvl::TQVLPPMParams params{};
    qvl::GetPPMModeParams(static_cast<int32_t>(state.range(0)), params);
    const Bytes& in = Text();
    // Allocated at the worst-case size before the loop, so the allocation is not timed.
    Bytes out(static_cast<size_t>(qvl::PPMCompressBound(static_cast<int32_t>(in.size()))));
    int32_t n = 0;
    for (auto _ : state) {
        n = qvl::PPMCompressBuffer(in.data(), static_cast<int32_t>(in.size()), out.data(),
                                   static_cast<int32_t>(out.size()), params.Order, params.MemoryMB);
        benchmark::DoNotOptimize(n);
    }
    if (n <= 0) state.SkipWithError("compression failed");
    // A failed run passes 1, since zero would divide by zero and a negative n would turn into a
    // huge size_t.
    SetCounters(state, static_cast<size_t>(n > 0 ? n : 1));
}
BENCHMARK(BM_PPMCompress)->Arg(1)->Arg(4)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_PPMDecompress(benchmark::State& state) {
    qvl::TQVLPPMParams params{};
    qvl::GetPPMModeParams(static_cast<int32_t>(state.range(0)), params);
    const Bytes& in = Text();
    Bytes packed(static_cast<size_t>(qvl::PPMCompressBound(static_cast<int32_t>(in.size()))));
    // Packed once outside the loop, so only decompression is timed.
    int32_t n =
        qvl::PPMCompressBuffer(in.data(), static_cast<int32_t>(in.size()), packed.data(),
                               static_cast<int32_t>(packed.size()), params.Order, params.MemoryMB);
    Bytes out(in.size());
    for (auto _ : state) {
        int32_t m = qvl::PPMDecompressBuffer(packed.data(), n, out.data(),
                                             static_cast<int32_t>(out.size()));
        if (m != static_cast<int32_t>(in.size())) state.SkipWithError("decompression failed");
    }
    SetCounters(state, static_cast<size_t>(n > 0 ? n : 1));
}
BENCHMARK(BM_PPMDecompress)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_ZlibCompressLevel6(benchmark::State& state) {
    const Bytes& in = Text();
    Bytes out(compressBound(in.size()));
    uLongf n = 0;
    for (auto _ : state) {
        // compress2 reads n as the room in out and overwrites it with the packed length, so it is
        // reset before each call; otherwise the next call would be offered only the previous
        // packed length.
        n = out.size();
        if (compress2(out.data(), &n, in.data(), in.size(), 6) != Z_OK)
            state.SkipWithError("zlib failed");
    }
    SetCounters(state, n);
}
BENCHMARK(BM_ZlibCompressLevel6)->Unit(benchmark::kMillisecond);

void BM_BZip2CompressBlock9(benchmark::State& state) {
    const Bytes& in = Text();
    // bzip2 asks for the input size plus 1 % plus 600 bytes to be sure the result fits: here
    // 4,194,304 + 41,943 + 600 = 4,236,847.
    Bytes out(in.size() + in.size() / 100 + 600);
    unsigned int n = 0;
    for (auto _ : state) {
        // As with zlib, n is capacity going in and packed length coming out.
        n = static_cast<unsigned int>(out.size());
        // The cast is needed because bzip2 takes a non-const source, which it only reads. The last
        // two arguments mean no diagnostics and the default work factor.
        if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                                     const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                     static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
            state.SkipWithError("bzip2 failed");
    }
    SetCounters(state, n);
}
BENCHMARK(BM_BZip2CompressBlock9)->Unit(benchmark::kMillisecond);

} // namespace
