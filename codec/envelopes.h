// Compress-then-encrypt envelopes: optional compression, then optional encryption, always in
// that order.
//
// Buffer envelope (little-endian; CRC = CalcCRC32 from 0, no inversion):
//   neither:                the data itself
//   compression only:       uncompressed size (Int32), compressed bytes
//   encryption only:        CRC of the plain data (UInt32), the data encrypted
//   compression+encryption: CRC (UInt32) of the plain 4 + n bytes that follow, then the
//                           uncompressed size (Int32) and the n compressed bytes, encrypted as
//                           one buffer
// The CRC lets the decoder tell a wrong key or damaged data from good data.
//
// Stream envelope (no CRC, no header; the caller records algorithm, mode and block size):
//   neither:           the source bytes
//   encryption only:   the source in blocks of the block size, each encrypted on its own
//                      (exactly as its own EncryptBuffer call would; the cipher is keyed once
//                      per stream and each block starts afresh from the start vector)
//   compression:       per block: compressed size c (Int32), uncompressed size u (Int32) in
//                      clear, then the c compressed bytes, encrypted on their own when
//                      encryption is on
#pragma once

#include <cstdint>

#include "codec/compression.h"
#include "core/qvl_stream.h"
#include "core/shared_types.h"

namespace qvl {

// Builds the buffer envelope of InSize bytes of InBuffer in a new block of the shared memory
// manager, or hands back InBuffer itself and InSize when there is nothing to do (no
// compression and no encryption, an empty input, or no input). Raises 12246..12249 for
// parameters out of range, 10750 when compression fails, and the errors of EncryptBuffer.
void CompressAndEncryptBuffer(const TQVLCryptoInfo& CryptoInfo,
                              TQVLCompressionAlgorithm CompressionAlgorithm,
                              uint8_t CompressionMode, int32_t& OutSize, void*& OutBuffer,
                              int32_t InSize, void* InBuffer);

// Replaces Buffer (a block of the shared memory manager) by the decoded data in a new block
// and Size by its length. False when the envelope does not decode (wrong key, damaged data);
// then, with compression, the input block has already been freed (Buffer nullptr, Size 0),
// and with encryption only it is left as it was. Raises 12250..12253 for parameters out of
// range. A compressed envelope stating a plain size above MaxPlainSize does not decode: it is
// refused before anything is decompressed.
bool DecryptAndDecompressBuffer(const TQVLCryptoInfo& CryptoInfo,
                                TQVLCompressionAlgorithm CompressionAlgorithm,
                                uint8_t CompressionMode, int32_t& Size, void*& Buffer,
                                int32_t MaxPlainSize = 2147483647);

// Writes the stream envelope of Source, from its position to its end, to Dest. OnProgress
// becomes Source's progress event and may abort between blocks. Raises the exact-transfer
// errors (11360..11363), 11358 when compression fails, 10418 for a block size below 1.
void CompressAndEncryptStream(const TQVLCryptoInfo& CryptoInfo,
                              TQVLCompressionAlgorithm CompressionAlgorithm,
                              uint8_t CompressionMode, const TQVLProgressEvent& OnProgress,
                              TStream& Dest, TQVLStream& Source, int32_t BlockSize);

// Reads a stream envelope from Source, from its position to its end, and writes the decoded
// bytes to Dest. Every block's sizes are checked against the block size and the bytes left
// (11366 / 11367) before anything is allocated; a block that does not decompress to its size
// raises 11359. Also the exact-transfer errors (11364..11368) and 10419 for a block size below 1.
void DecryptAndDecompressStream(const TQVLCryptoInfo& CryptoInfo,
                                TQVLCompressionAlgorithm CompressionAlgorithm,
                                uint8_t CompressionMode, const TQVLProgressEvent& OnProgress,
                                TQVLStream& Dest, TStream& Source, int32_t BlockSize);

} // namespace qvl
