// A 1 MiB text BLOB compressed and decompressed through the compressed BLOB stream, beside
// zlib called directly on the same bytes at the same level.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/compressed_blob_stream.h"
#include "core/memory_stream.h"

namespace {

// Measures the cost the BLOB stream adds to zlib by running both over one shared text in memory.
// Text builds the input once, and NewDescriptor gives the stream the same level that compress2
// gets. The decompression cases pack the text before their loop, so just the unpacking is timed.
// All four cases count uncompressed bytes, which makes their rates comparable.
constexpr int32_t BLOBSize = 1 << 20;
constexpr uint8_t Level = 6;

// Built on the first call and then shared. The generator starts from a fixed seed and its unsigned
// arithmetic wraps, so each run compresses the same bytes.
const std::string& Text() {
    static const std::string text = [] {
        static const char* const words[] = {"table ", "index ", "record ", "page ",
                                            "value ", "BLOB ",  "select ", "from ",
                                            "where ", "key ",   "cursor ", "session "};
        std::string s;
        uint32_t x = 12345;
        while (s.size() < BLOBSize) {
            x = x * 1103515245u + 12345;
            // The 12 must equal the number of words in the table, or the index could leave it.
            s += words[(x >> 16) % 12];
            if ((x >> 8) % 11 == 0) s += std::to_string(x % 1000) + ".\n";
        }
        // The last word or number may run past the limit, so the text is cut to exactly BLOBSize.
        s.resize(BLOBSize);
        return s;
    }();
    return text;
}

qvl::TQVLBLOBDescriptor NewDescriptor(int32_t BlockSize) {
    qvl::TQVLBLOBDescriptor d{};
    d.BlockSize = BlockSize;
    d.CompressionAlgorithm = qvl::acaZLIB;
    d.CompressionMode = Level;
    return d;
}

// Arg: the BLOB's block size (0 = the mode's default, one block for 1 MiB).
void BM_BLOBStreamCompress(benchmark::State& state) {
    const std::string& text = Text();
    for (auto _ : state) {
        // A new target for each iteration, so that every pass writes from an empty stream. It is
        // declared before blob, which refers to it and is destroyed first.
        qvl::TQVLMemoryStream under;
        qvl::TQVLCompressedBLOBStream blob(under, false, true,
                                           NewDescriptor(static_cast<int32_t>(state.range(0))));
        benchmark::DoNotOptimize(blob.Write(text.data(), BLOBSize));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BLOBSize);
}

void BM_BLOBStreamDecompress(benchmark::State& state) {
    const std::string& text = Text();
    qvl::TQVLMemoryStream under;
    qvl::TQVLBLOBDescriptor d;
    {
        qvl::TQVLCompressedBLOBStream blob(under, false, true,
                                           NewDescriptor(static_cast<int32_t>(state.range(0))));
        blob.Write(text.data(), BLOBSize);
        // Taken after the write, because the reading streams below are opened with this
        // descriptor. The inner scope then ends the writing stream, while under keeps the packed
        // bytes.
        d = blob.GetBLOBDescriptor();
    }
    std::vector<char> out(BLOBSize);
    for (auto _ : state) {
        qvl::TQVLCompressedBLOBStream blob(under, false, false, d);
        benchmark::DoNotOptimize(blob.Read(out.data(), BLOBSize));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BLOBSize);
}

void BM_ZlibCompress(benchmark::State& state) {
    const std::string& text = Text();
    // compressBound gives the worst-case size, so the output fits whatever the text.
    std::vector<Bytef> out(compressBound(BLOBSize));
    for (auto _ : state) {
        // On entry this is the room in out, on return the length written, so it is set again for
        // each call.
        uLongf outLen = out.size();
        compress2(out.data(), &outLen, reinterpret_cast<const Bytef*>(text.data()), BLOBSize,
                  Level);
        benchmark::DoNotOptimize(outLen);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BLOBSize);
}

void BM_ZlibDecompress(benchmark::State& state) {
    const std::string& text = Text();
    std::vector<Bytef> packed(compressBound(BLOBSize));
    // After compress2 this holds the true packed length, which uncompress needs as its input size.
    uLongf packedLen = packed.size();
    compress2(packed.data(), &packedLen, reinterpret_cast<const Bytef*>(text.data()), BLOBSize,
              Level);
    std::vector<Bytef> out(BLOBSize);
    for (auto _ : state) {
        uLongf outLen = out.size();
        uncompress(out.data(), &outLen, packed.data(), packedLen);
        benchmark::DoNotOptimize(outLen);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BLOBSize);
}

} // namespace

BENCHMARK(BM_BLOBStreamCompress)->Arg(0)->Arg(102400);
BENCHMARK(BM_BLOBStreamDecompress)->Arg(0)->Arg(102400);
BENCHMARK(BM_ZlibCompress);
BENCHMARK(BM_ZlibDecompress);
