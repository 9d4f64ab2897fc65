// Whole-buffer compression and decompression with zlib, bzip2 or the PPM coder, chosen by an
// algorithm number and a mode, and the algorithm names used in SQL text. The entry points never
// raise: every failure comes back as false.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "codec/heap_block.h"
#include "platform/exception.h"

namespace qvl {

enum TQVLCompressionAlgorithm : uint8_t { acaNone, acaZLIB, acaBZIP, acaPPM };

enum TQVLCompressionLevel : uint8_t { aclNone, aclFastest, aclNormal, aclMaximum };

// The BLOB compression setting that tables and cursors carry.
#pragma pack(push, 1)
struct TQVLCompression {
    TQVLCompressionAlgorithm CompressionAlgorithm = acaNone;
    uint8_t CompressionMode = 0; // zlib level, bzip2 block size in 100000 bytes, PPM parameter set
    TQVLCompressionLevel CompressionLevel = aclNone;
};
#pragma pack(pop)
static_assert(sizeof(TQVLCompression) == 3);

// Names indexed by algorithm; index 4 ("PPMI") names no algorithm.
constexpr int CompressionAlgorithmNameCount = 5;
extern const char* const CompressionAlgorithmNames[CompressionAlgorithmNameCount];

// Errors of the library wrappers (the entry points turn them into false).
class EZlibError : public Exception {
public:
    using Exception::Exception;
};
class ECompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
};
class EBZip2Error : public Exception {
public:
    using Exception::Exception;
};
class EBZCompressionError : public EBZip2Error {
public:
    using EBZip2Error::EBZip2Error;
};
class EBZDecompressionError : public EBZip2Error {
public:
    using EBZip2Error::EBZip2Error;
};

// OutSize := 0 first; false for algorithm 0, InSize 0 (or negative) and any algorithm other than
// 1, 2, 3; otherwise the algorithm's compressor with Mode; true exactly when OutSize > 0. On
// false OutBuffer is empty.
bool CompressBuffer(TQVLCompressionAlgorithm Algorithm, uint8_t Mode, const void* InBuffer,
                    int32_t InSize, TQVLHeapBlock& OutBuffer, int32_t& OutSize) noexcept;

// On entry OutSize holds the expected uncompressed size (0 when none is given; negative fails).
// Output beyond the expected size fails, as does any output that would not fit an Int32.
// True exactly when the resulting OutSize > 0; on false OutBuffer is empty and OutSize 0.
bool DecompressBuffer(TQVLCompressionAlgorithm Algorithm, const void* InBuffer, int32_t InSize,
                      int32_t& OutSize, TQVLHeapBlock& OutBuffer) noexcept;

// CompressBuffer for callers that turn its failure into their own error: returns the size of
// the compressed output in OutBuffer, or raises EQVLException(NativeError, "Compress buffer
// failed. ...") with the algorithm, mode, input size and output size.
int32_t CompressBufferOrRaise(int32_t NativeError, TQVLCompressionAlgorithm Algorithm, uint8_t Mode,
                              const void* InBuffer, int32_t InSize, TQVLHeapBlock& OutBuffer);

// The index 0..4 of the upper-cased name in the name table; 0 when none matches.
uint8_t GetCompressionAlgorithmByName(const std::string& Name);
// The table entry; an index above 4 raises ERangeError.
void GetCompressionAlgorithmName(uint8_t Algorithm, std::string& Name);

// zlib at Level 0..9: raises ECompressionError on a zlib error.
void ZlibCompressBuffer(const void* In, int32_t InSize, TQVLHeapBlock& Out, int32_t Level,
                        int32_t& OutSize);
// Inflates at most Expected bytes (any Int32 size when Expected is 0); false, with Out empty and
// OutSize 0, on bad data, a stream cut short, or output past the limit. Never raises.
bool ZlibDecompressBuffer(const void* In, int32_t InSize, int32_t Expected, int32_t& OutSize,
                          TQVLHeapBlock& Out) noexcept;
// bzip2 with BlockSize100k 1..9, work factor 0: raises EBZCompressionError "error %d".
void BZip2CompressBuffer(const void* In, int32_t InSize, TQVLHeapBlock& Out, int32_t BlockSize100k,
                         int32_t& OutSize);
// As the zlib decompressor for bzip2 data; raises EBZDecompressionError "error %d".
void BZip2DecompressBuffer(const void* In, int32_t InSize, int32_t Expected, int32_t& OutSize,
                           TQVLHeapBlock& Out);

} // namespace qvl
