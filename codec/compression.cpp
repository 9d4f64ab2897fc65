// Compression dispatch and the zlib and bzip2 wrappers.
#include "codec/compression.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/ppm_coder.h"
#include "core/messages.h"
#include "platform/format.h"

namespace qvl {

const char* const CompressionAlgorithmNames[CompressionAlgorithmNameCount] = {
    "NONE", "ZLIB", "BZIP", "PPM", "PPMI"};

namespace {

constexpr uint64_t MaxOutput = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Library allocator callbacks: null on failure, never an exception (they run inside C code).
voidpf ZlibAlloc(voidpf, uInt items, uInt size) noexcept {
    return std::calloc(items, size);
}
void ZlibFree(voidpf, voidpf p) noexcept {
    std::free(p);
}
void* BZip2Alloc(void*, int items, int size) noexcept {
    if (items < 0 || size < 0) return nullptr;
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(items), static_cast<size_t>(size), &bytes))
        return nullptr;
    return std::malloc(bytes ? bytes : 1);
}
void BZip2Free(void*, void* p) noexcept {
    std::free(p);
}

std::string_view ZlibMessage(int code) {
    switch (code) {
    case Z_NEED_DICT:
        return msg::ZlibNeedDictionary;
    case Z_STREAM_END:
        return msg::ZlibStreamEnd;
    case Z_ERRNO:
        return msg::ZlibFileError;
    case Z_STREAM_ERROR:
        return msg::ZlibStreamError;
    case Z_DATA_ERROR:
        return msg::ZlibDataError;
    case Z_MEM_ERROR:
        return msg::ZlibInsufficientMemory;
    case Z_BUF_ERROR:
        return msg::ZlibBufferError;
    case Z_VERSION_ERROR:
        return msg::ZlibIncompatibleVersion;
    default:
        return {};
    }
}

[[noreturn]] void RaiseZlib(int code) {
    throw ECompressionError(
        Format(msg::ZlibError, {static_cast<int32_t>(code), ZlibMessage(code)}));
}
int CheckZlib(int code) {
    if (code < 0) RaiseZlib(code);
    return code;
}
[[noreturn]] void RaiseBZCompress(int code) {
    throw EBZCompressionError(Format(msg::BZip2Error, {static_cast<int32_t>(code)}));
}
[[noreturn]] void RaiseBZDecompress(int code) {
    throw EBZDecompressionError(Format(msg::BZip2Error, {static_cast<int32_t>(code)}));
}

uint64_t RoundUp256(uint64_t n) {
    return (n + 255) & ~uint64_t{255};
}

// A heap block that grows with realloc up to a fixed limit.
class TGrowingBlock {
public:
    explicit TGrowingBlock(uint64_t Limit) : FLimit(Limit) {}
    TGrowingBlock(const TGrowingBlock&) = delete;
    TGrowingBlock& operator=(const TGrowingBlock&) = delete;
    ~TGrowingBlock() { std::free(FData); }

    // Grows to NewCapacity (clipped to the limit); false when at the limit or out of memory.
    bool GrowTo(uint64_t NewCapacity, bool ZeroFill = false) {
        NewCapacity = std::min(NewCapacity, FLimit);
        if (NewCapacity <= FCapacity) return false;
        auto* p = static_cast<uint8_t*>(std::realloc(FData, NewCapacity));
        if (!p) return false;
        if (ZeroFill) std::memset(p + FCapacity, 0, NewCapacity - FCapacity);
        FData = p;
        FCapacity = NewCapacity;
        return true;
    }
    uint8_t* Data() const { return FData; }
    uint64_t Capacity() const { return FCapacity; }
    // Shrinks to Size bytes and hands the block over.
    TQVLHeapBlock Release(uint64_t Size) {
        if (Size > 0 && Size < FCapacity) {
            if (auto* p = static_cast<uint8_t*>(std::realloc(FData, Size))) FData = p;
        }
        TQVLHeapBlock block(FData);
        FData = nullptr;
        FCapacity = 0;
        return block;
    }

private:
    uint64_t FLimit;
    uint64_t FCapacity = 0;
    uint8_t* FData = nullptr;
};

// Capacity of the compressors' first output block: InSize + InSize div 10 + 12, rounded up to
// a multiple of 256.
uint64_t CompressCapacity(int32_t InSize) {
    return RoundUp256(static_cast<uint64_t>(InSize) + static_cast<uint64_t>(InSize) / 10 + 12);
}

// The next capacity of a decompressor's output: at least one step more, at least doubling.
uint64_t NextCapacity(uint64_t Capacity, uint64_t Step) {
    return Capacity + std::max(Step, Capacity);
}

uint64_t BZip2TotalOut(const bz_stream& s) {
    return (static_cast<uint64_t>(s.total_out_hi32) << 32) | s.total_out_lo32;
}

// Runs one coder behind an entry point: an exception, a false answer or a result without output
// all come back as false, with the block empty and the size 0.
template <class TCall>
bool RunEntryPoint(TCall&& Call, TQVLHeapBlock& OutBuffer, int32_t& OutSize) noexcept {
    try {
        if (Call() && OutSize > 0 && OutBuffer) return true;
    } catch (...) {
    }
    OutSize = 0;
    OutBuffer.reset();
    return false;
}

} // namespace

void ZlibCompressBuffer(const void* In, int32_t InSize, TQVLHeapBlock& Out, int32_t Level,
                        int32_t& OutSize) {
    Out.reset();
    OutSize = 0;
    if (InSize < 0 || (InSize > 0 && !In)) RaiseZlib(Z_STREAM_ERROR);
    TGrowingBlock out(MaxOutput);
    if (!out.GrowTo(CompressCapacity(InSize), true)) RaiseZlib(Z_MEM_ERROR);
    z_stream s{};
    s.zalloc = ZlibAlloc;
    s.zfree = ZlibFree;
    s.opaque = nullptr;
    s.next_in = static_cast<Bytef*>(const_cast<void*>(In));
    s.avail_in = static_cast<uInt>(InSize);
    s.next_out = out.Data();
    s.avail_out = static_cast<uInt>(out.Capacity());
    CheckZlib(deflateInit(&s, Level));
    try {
        // Whatever deflate needs beyond its worst case means it is not progressing.
        const uint64_t bound = deflateBound(&s, static_cast<uLong>(InSize)) + 4096;
        while (CheckZlib(deflate(&s, Z_FINISH)) != Z_STREAM_END) {
            if (out.Capacity() > bound || !out.GrowTo(out.Capacity() + 256)) RaiseZlib(Z_BUF_ERROR);
            s.next_out = out.Data() + s.total_out;
            s.avail_out = static_cast<uInt>(out.Capacity() - s.total_out);
        }
    } catch (...) {
        deflateEnd(&s);
        throw;
    }
    const uint64_t total = s.total_out;
    CheckZlib(deflateEnd(&s));
    if (total > MaxOutput) RaiseZlib(Z_BUF_ERROR);
    Out = out.Release(total);
    OutSize = static_cast<int32_t>(total);
}

bool ZlibDecompressBuffer(const void* In, int32_t InSize, int32_t Expected, int32_t& OutSize,
                          TQVLHeapBlock& Out) noexcept {
    Out.reset();
    OutSize = 0;
    if (!In || InSize <= 0 || Expected < 0) return false;
    const uint64_t limit = Expected > 0 ? static_cast<uint64_t>(Expected) : MaxOutput;
    const uint64_t step = RoundUp256(static_cast<uint64_t>(InSize));
    // One byte beyond the limit shows a stream that holds more than was expected.
    TGrowingBlock out(limit + 1);
    if (!out.GrowTo(step)) return false;
    z_stream s{};
    s.zalloc = ZlibAlloc;
    s.zfree = ZlibFree;
    s.opaque = nullptr;
    s.next_in = static_cast<Bytef*>(const_cast<void*>(In));
    s.avail_in = static_cast<uInt>(InSize);
    if (inflateInit(&s) != Z_OK) return false;
    bool ok = false;
    for (;;) {
        if (s.total_out >= out.Capacity() && !out.GrowTo(NextCapacity(out.Capacity(), step))) break;
        s.next_out = out.Data() + s.total_out;
        s.avail_out = static_cast<uInt>(std::min<uint64_t>(out.Capacity() - s.total_out, 1u << 30));
        const int r = inflate(&s, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            ok = s.total_out <= limit;
            break;
        }
        // Errors, a stream cut short (Z_BUF_ERROR) and a preset dictionary we never set fail.
        if (r != Z_OK || s.total_out > limit) break;
    }
    const uint64_t total = s.total_out;
    if (inflateEnd(&s) < 0) ok = false;
    if (!ok) return false;
    Out = out.Release(total);
    OutSize = static_cast<int32_t>(total);
    return true;
}

void BZip2CompressBuffer(const void* In, int32_t InSize, TQVLHeapBlock& Out, int32_t BlockSize100k,
                         int32_t& OutSize) {
    Out.reset();
    OutSize = 0;
    if (InSize < 0 || (InSize > 0 && !In)) RaiseBZCompress(BZ_PARAM_ERROR);
    TGrowingBlock out(MaxOutput);
    if (!out.GrowTo(CompressCapacity(InSize))) RaiseBZCompress(BZ_MEM_ERROR);
    bz_stream s{};
    s.bzalloc = BZip2Alloc;
    s.bzfree = BZip2Free;
    s.opaque = nullptr;
    s.next_in = static_cast<char*>(const_cast<void*>(In));
    s.avail_in = static_cast<unsigned int>(InSize);
    s.next_out = reinterpret_cast<char*>(out.Data());
    s.avail_out = static_cast<unsigned int>(out.Capacity());
    int r = BZ2_bzCompressInit(&s, BlockSize100k, 0, 0);
    if (r != BZ_OK) RaiseBZCompress(r);
    try {
        // bzip2 never grows data by more than about 1% plus 600 bytes.
        const uint64_t bound =
            static_cast<uint64_t>(InSize) + static_cast<uint64_t>(InSize) / 50 + 4096;
        while ((r = BZ2_bzCompress(&s, BZ_FINISH)) != BZ_STREAM_END) {
            if (r < 0) RaiseBZCompress(r);
            if (out.Capacity() > bound || !out.GrowTo(out.Capacity() + 256))
                RaiseBZCompress(BZ_OUTBUFF_FULL);
            s.next_out = reinterpret_cast<char*>(out.Data() + BZip2TotalOut(s));
            s.avail_out = static_cast<unsigned int>(out.Capacity() - BZip2TotalOut(s));
        }
    } catch (...) {
        BZ2_bzCompressEnd(&s);
        throw;
    }
    const uint64_t total = BZip2TotalOut(s);
    r = BZ2_bzCompressEnd(&s);
    if (r != BZ_OK) RaiseBZCompress(r);
    if (total > MaxOutput) RaiseBZCompress(BZ_OUTBUFF_FULL);
    Out = out.Release(total);
    OutSize = static_cast<int32_t>(total);
}

void BZip2DecompressBuffer(const void* In, int32_t InSize, int32_t Expected, int32_t& OutSize,
                           TQVLHeapBlock& Out) {
    Out.reset();
    OutSize = 0;
    if (!In || InSize <= 0 || Expected < 0) RaiseBZDecompress(BZ_PARAM_ERROR);
    const uint64_t limit = Expected > 0 ? static_cast<uint64_t>(Expected) : MaxOutput;
    const uint64_t step = RoundUp256(static_cast<uint64_t>(InSize));
    TGrowingBlock out(limit + 1);
    if (!out.GrowTo(step)) RaiseBZDecompress(BZ_MEM_ERROR);
    bz_stream s{};
    s.bzalloc = BZip2Alloc;
    s.bzfree = BZip2Free;
    s.opaque = nullptr;
    s.next_in = static_cast<char*>(const_cast<void*>(In));
    s.avail_in = static_cast<unsigned int>(InSize);
    int r = BZ2_bzDecompressInit(&s, 0, 0);
    if (r != BZ_OK) RaiseBZDecompress(r);
    try {
        for (;;) {
            if (BZip2TotalOut(s) >= out.Capacity() &&
                !out.GrowTo(NextCapacity(out.Capacity(), step)))
                RaiseBZDecompress(BZ_OUTBUFF_FULL);
            const uint64_t before = BZip2TotalOut(s);
            const unsigned int inBefore = s.avail_in;
            s.next_out = reinterpret_cast<char*>(out.Data() + before);
            s.avail_out =
                static_cast<unsigned int>(std::min<uint64_t>(out.Capacity() - before, 1u << 30));
            r = BZ2_bzDecompress(&s);
            if (r == BZ_STREAM_END) break;
            if (r < 0) RaiseBZDecompress(r);
            // No output and no input taken: the input ended before the stream did.
            if (BZip2TotalOut(s) == before && s.avail_in == inBefore)
                RaiseBZDecompress(BZ_UNEXPECTED_EOF);
            if (BZip2TotalOut(s) > limit) RaiseBZDecompress(BZ_OUTBUFF_FULL);
        }
    } catch (...) {
        BZ2_bzDecompressEnd(&s);
        throw;
    }
    const uint64_t total = BZip2TotalOut(s);
    r = BZ2_bzDecompressEnd(&s);
    if (r != BZ_OK) RaiseBZDecompress(r);
    if (total > limit) RaiseBZDecompress(BZ_OUTBUFF_FULL);
    Out = out.Release(total);
    OutSize = static_cast<int32_t>(total);
}

bool CompressBuffer(TQVLCompressionAlgorithm Algorithm, uint8_t Mode, const void* InBuffer,
                    int32_t InSize, TQVLHeapBlock& OutBuffer, int32_t& OutSize) noexcept {
    OutSize = 0;
    OutBuffer.reset();
    if (InSize <= 0 || !InBuffer) return false;
    return RunEntryPoint(
        [&] {
            switch (Algorithm) {
            case acaZLIB:
                ZlibCompressBuffer(InBuffer, InSize, OutBuffer, Mode, OutSize);
                return true;
            case acaBZIP:
                BZip2CompressBuffer(InBuffer, InSize, OutBuffer, Mode, OutSize);
                return true;
            case acaPPM: {
                TQVLPPMParams params{};
                if (!GetPPMModeParams(Mode, params)) throw ERangeError();
                const int32_t capacity = PPMCompressBound(InSize);
                if (capacity < 0) return false;
                TGrowingBlock out(static_cast<uint64_t>(capacity));
                if (!out.GrowTo(static_cast<uint64_t>(capacity), true)) return false;
                OutSize = PPMCompressBuffer(InBuffer, InSize, out.Data(), capacity, params.Order,
                                            params.MemoryMB);
                if (OutSize > 0) OutBuffer = out.Release(static_cast<uint64_t>(OutSize));
                return true;
            }
            default:
                return false;
            }
        },
        OutBuffer, OutSize);
}

bool DecompressBuffer(TQVLCompressionAlgorithm Algorithm, const void* InBuffer, int32_t InSize,
                      int32_t& OutSize, TQVLHeapBlock& OutBuffer) noexcept {
    const int32_t expected = OutSize;
    OutSize = 0;
    OutBuffer.reset();
    if (InSize <= 0 || !InBuffer || expected < 0) return false;
    return RunEntryPoint(
        [&] {
            switch (Algorithm) {
            case acaZLIB:
                return ZlibDecompressBuffer(InBuffer, InSize, expected, OutSize, OutBuffer);
            case acaBZIP:
                BZip2DecompressBuffer(InBuffer, InSize, expected, OutSize, OutBuffer);
                return true;
            case acaPPM: {
                uint8_t* out = nullptr;
                OutSize = PPMDecompressToHeap(InBuffer, InSize, expected, out);
                OutBuffer.reset(out);
                return true;
            }
            default:
                return false;
            }
        },
        OutBuffer, OutSize);
}

uint8_t GetCompressionAlgorithmByName(const std::string& Name) {
    std::string upper = Name;
    for (char& c : upper) // ASCII only: the result must not depend on the process locale
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (int i = 0; i < CompressionAlgorithmNameCount; i++)
        if (upper == CompressionAlgorithmNames[i]) return static_cast<uint8_t>(i);
    return 0;
}

void GetCompressionAlgorithmName(uint8_t Algorithm, std::string& Name) {
    if (Algorithm >= CompressionAlgorithmNameCount) throw ERangeError();
    Name = CompressionAlgorithmNames[Algorithm];
}

} // namespace qvl
