// Compression dispatch and the zlib and bzip2 wrappers.
#include "codec/compression.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/ppm_coder.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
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

// Capacity of the compressors' first output block: InSize + InSize div 10 + 12, rounded up to
// a multiple of 256.
uint64_t CompressCapacity(int32_t InSize) {
    return RoundUp256(static_cast<uint64_t>(InSize) + static_cast<uint64_t>(InSize) / 10 + 12);
}

// The next capacity of a decompressor's output: at least one step more, at least doubling.
uint64_t NextCapacity(uint64_t Capacity, uint64_t Step) {
    return Capacity + std::max(Step, Capacity);
}

// zlib's and bzip2's stream records behind one face, so that one loop drives either library.
// NoProgress and OutputFull are the results the loop reports for a call that neither took input
// nor produced output, and for output that cannot grow any further.
struct TZlibStream {
    static constexpr int NoProgress = Z_BUF_ERROR, OutputFull = Z_BUF_ERROR;
    z_stream S{};
    TZlibStream(const void* In, int32_t InSize) {
        S.zalloc = ZlibAlloc;
        S.zfree = ZlibFree;
        S.opaque = nullptr;
        S.next_in = static_cast<Bytef*>(const_cast<void*>(In));
        S.avail_in = static_cast<uInt>(InSize);
    }
    uint64_t TotalOut() const { return S.total_out; }
    uint64_t AvailIn() const { return S.avail_in; }
    void SetOut(uint8_t* Next, uint64_t Avail) {
        S.next_out = Next;
        S.avail_out = static_cast<uInt>(Avail);
    }
};

struct TBZip2Stream {
    static constexpr int NoProgress = BZ_UNEXPECTED_EOF, OutputFull = BZ_OUTBUFF_FULL;
    bz_stream S{};
    TBZip2Stream(const void* In, int32_t InSize) {
        S.bzalloc = BZip2Alloc;
        S.bzfree = BZip2Free;
        S.opaque = nullptr;
        S.next_in = static_cast<char*>(const_cast<void*>(In));
        S.avail_in = static_cast<unsigned int>(InSize);
    }
    uint64_t TotalOut() const {
        return (static_cast<uint64_t>(S.total_out_hi32) << 32) | S.total_out_lo32;
    }
    uint64_t AvailIn() const { return S.avail_in; }
    void SetOut(uint8_t* Next, uint64_t Avail) {
        S.next_out = reinterpret_cast<char*>(Next);
        S.avail_out = static_cast<unsigned int>(Avail);
    }
};

// Calls the library (Call) over the unwritten rest of Out until it answers something other than
// More, and returns that answer (the library's stream end on success). Grow makes room when Out
// is full; when it cannot, the answer is OutputFull. A call that takes no input and produces no
// output (the input ended before the stream did) answers NoProgress. Nothing here raises, so
// the caller always ends the library stream itself.
template <class TStream, class TCall, class TGrow>
int RunStream(TStream& Stream, TQVLGrowingHeapBlock& Out, int More, TCall&& Call, TGrow&& Grow) {
    for (;;) {
        const uint64_t before = Stream.TotalOut();
        if (before >= Out.Capacity() && !Grow()) return TStream::OutputFull;
        const uint64_t inBefore = Stream.AvailIn();
        Stream.SetOut(Out.Data() + before, std::min<uint64_t>(Out.Capacity() - before, 1u << 30));
        const int r = Call();
        if (r != More) return r;
        if (Stream.TotalOut() == before && Stream.AvailIn() == inBefore) return TStream::NoProgress;
    }
}

// Hands the first Total bytes of Block over as the result; false when Total does not fit an
// Int32.
bool HandOver(TQVLGrowingHeapBlock& Block, uint64_t Total, TQVLHeapBlock& Out, int32_t& OutSize) {
    if (Total > MaxOutput) return false;
    Out = Block.Release(Total);
    OutSize = static_cast<int32_t>(Total);
    return true;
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
    TQVLGrowingHeapBlock out(MaxOutput);
    if (!out.GrowTo(CompressCapacity(InSize), true)) RaiseZlib(Z_MEM_ERROR);
    TZlibStream z(In, InSize);
    CheckZlib(deflateInit(&z.S, Level));
    // Whatever deflate needs beyond its worst case means it is not progressing.
    const uint64_t bound = deflateBound(&z.S, static_cast<uLong>(InSize)) + 4096;
    const int r = RunStream(
        z, out, Z_OK, [&] { return deflate(&z.S, Z_FINISH); },
        [&] { return out.Capacity() <= bound && out.GrowTo(out.Capacity() + 256); });
    const int ended = deflateEnd(&z.S);
    if (r != Z_STREAM_END) RaiseZlib(r);
    CheckZlib(ended);
    if (!HandOver(out, z.TotalOut(), Out, OutSize)) RaiseZlib(Z_BUF_ERROR);
}

bool ZlibDecompressBuffer(const void* In, int32_t InSize, int32_t Expected, int32_t& OutSize,
                          TQVLHeapBlock& Out) noexcept {
    Out.reset();
    OutSize = 0;
    if (!In || InSize <= 0 || Expected < 0) return false;
    const uint64_t limit = Expected > 0 ? static_cast<uint64_t>(Expected) : MaxOutput;
    const uint64_t step = RoundUp256(static_cast<uint64_t>(InSize));
    // One byte beyond the limit shows a stream that holds more than was expected.
    TQVLGrowingHeapBlock out(limit + 1);
    if (!out.GrowTo(step)) return false;
    TZlibStream z(In, InSize);
    if (inflateInit(&z.S) != Z_OK) return false;
    // Errors, a stream cut short (Z_BUF_ERROR) and a preset dictionary we never set all end
    // the loop with something other than the stream end.
    const int r = RunStream(
        z, out, Z_OK, [&] { return inflate(&z.S, Z_NO_FLUSH); },
        [&] { return out.GrowTo(NextCapacity(out.Capacity(), step)); });
    const int ended = inflateEnd(&z.S);
    if (r != Z_STREAM_END || ended < 0 || z.TotalOut() > limit) return false;
    return HandOver(out, z.TotalOut(), Out, OutSize);
}

void BZip2CompressBuffer(const void* In, int32_t InSize, TQVLHeapBlock& Out, int32_t BlockSize100k,
                         int32_t& OutSize) {
    Out.reset();
    OutSize = 0;
    if (InSize < 0 || (InSize > 0 && !In)) RaiseBZCompress(BZ_PARAM_ERROR);
    TQVLGrowingHeapBlock out(MaxOutput);
    if (!out.GrowTo(CompressCapacity(InSize))) RaiseBZCompress(BZ_MEM_ERROR);
    TBZip2Stream bz(In, InSize);
    const int init = BZ2_bzCompressInit(&bz.S, BlockSize100k, 0, 0);
    if (init != BZ_OK) RaiseBZCompress(init);
    // bzip2 never grows data by more than about 1% plus 600 bytes.
    const uint64_t bound =
        static_cast<uint64_t>(InSize) + static_cast<uint64_t>(InSize) / 50 + 4096;
    const int r = RunStream(
        bz, out, BZ_FINISH_OK, [&] { return BZ2_bzCompress(&bz.S, BZ_FINISH); },
        [&] { return out.Capacity() <= bound && out.GrowTo(out.Capacity() + 256); });
    const int ended = BZ2_bzCompressEnd(&bz.S);
    if (r != BZ_STREAM_END) RaiseBZCompress(r);
    if (ended != BZ_OK) RaiseBZCompress(ended);
    if (!HandOver(out, bz.TotalOut(), Out, OutSize)) RaiseBZCompress(BZ_OUTBUFF_FULL);
}

void BZip2DecompressBuffer(const void* In, int32_t InSize, int32_t Expected, int32_t& OutSize,
                           TQVLHeapBlock& Out) {
    Out.reset();
    OutSize = 0;
    if (!In || InSize <= 0 || Expected < 0) RaiseBZDecompress(BZ_PARAM_ERROR);
    const uint64_t limit = Expected > 0 ? static_cast<uint64_t>(Expected) : MaxOutput;
    const uint64_t step = RoundUp256(static_cast<uint64_t>(InSize));
    TQVLGrowingHeapBlock out(limit + 1);
    if (!out.GrowTo(step)) RaiseBZDecompress(BZ_MEM_ERROR);
    TBZip2Stream bz(In, InSize);
    const int init = BZ2_bzDecompressInit(&bz.S, 0, 0);
    if (init != BZ_OK) RaiseBZDecompress(init);
    const int r = RunStream(
        bz, out, BZ_OK, [&] { return BZ2_bzDecompress(&bz.S); },
        [&] { return out.GrowTo(NextCapacity(out.Capacity(), step)); });
    const int ended = BZ2_bzDecompressEnd(&bz.S);
    if (r != BZ_STREAM_END) RaiseBZDecompress(r);
    if (ended != BZ_OK) RaiseBZDecompress(ended);
    if (bz.TotalOut() > limit || !HandOver(out, bz.TotalOut(), Out, OutSize))
        RaiseBZDecompress(BZ_OUTBUFF_FULL);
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
                TQVLGrowingHeapBlock out(static_cast<uint64_t>(capacity));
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

int32_t CompressBufferOrRaise(int32_t NativeError, TQVLCompressionAlgorithm Algorithm, uint8_t Mode,
                              const void* InBuffer, int32_t InSize, TQVLHeapBlock& OutBuffer) {
    int32_t outSize = 0;
    if (!CompressBuffer(Algorithm, Mode, InBuffer, InSize, OutBuffer, outSize))
        throw EQVLException(NativeError, msg::CompressBufferFailed,
                            {int32_t(Algorithm), int32_t(Mode), InSize, outSize});
    return outSize;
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
