// The compressed BLOB stream: a BLOB value kept as a chain of independently compressed blocks
// inside another stream, presented as an ordinary stream of the uncompressed bytes. Reading
// decompresses the blocks it touches, writing appends blocks, a size change extends with zeros
// or cuts the chain. The owner of the value keeps the 32-byte descriptor that says where the
// chain starts, how many blocks it has and how it is compressed. With compression algorithm 0
// the bytes are stored plainly from the start position.
//
// Chain layout from StartPosition, per block: a 20-byte header (CompressedSize Int32,
// UncompressedSize Int32, Crc32 UInt32 = CalcCRC32 from 0 over the uncompressed data,
// OffsetToNextHeader Int64 = CompressedSize + 20), then the compressed bytes.
//
// Opening checks every header before the chain is used: a descriptor or header that cannot
// describe a chain (block size 0 or less, negative sizes, an offset other than the compressed
// size plus 20, a block larger than the block size or than the bytes left, a block count the
// stream cannot hold) raises EQVLException before anything is allocated or looped over. A start
// past the end of the underlying stream is refused first (10103), with or without repair; a
// plain value must end inside the stream (10081; repair cuts it instead).
#pragma once

#include <cstdint>

#include "codec/compression.h"
#include "core/block_headers_array.h"
#include "core/qvl_stream.h"

namespace qvl {

#pragma pack(push, 1)
// Stored by the owners of BLOB values (32 bytes, little-endian).
struct TQVLBLOBDescriptor {
    int32_t BlockSize;        // uncompressed size of every block but the last
    int64_t NumBlocks;        // blocks in the chain
    int64_t UncompressedSize; // total uncompressed size
    int64_t StartPosition;    // first block header (or the plain bytes) in the underlying stream
    TQVLCompressionAlgorithm CompressionAlgorithm; // 0 = stored plain
    uint8_t CompressionMode;                       // 0..9
    uint8_t Reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(TQVLBLOBDescriptor) == 32);

inline constexpr int32_t BLOBBlockHeaderSize = 20;
static_assert(sizeof(TQVLCompressedStreamBlockHeader) == BLOBBlockHeaderSize);

// Block size taken by a new compressed stream whose descriptor has BlockSize 0.
int32_t DefaultBLOBBlockSize(uint8_t CompressionMode) noexcept;

class TQVLCompressedBLOBStream : public TQVLStream {
public:
    // Stream is the underlying stream (not owned; it outlives this one). NewStream starts an
    // empty value at the descriptor's start position; otherwise the chain the descriptor
    // describes is opened. With Repair, a chain shorter than the descriptor says is cut to the
    // blocks that are whole instead of refused.
    TQVLCompressedBLOBStream(TStream& Stream, bool Repair, bool NewStream,
                             const TQVLBLOBDescriptor& Descriptor);
    ~TQVLCompressedBLOBStream() override = default;

    int64_t GetSize() override { return FUncompressedSize; }
    void SetSize(int64_t NewSize) override;
    int32_t Read(void* Buffer, int32_t Count) override;
    // Compressed: writes only at or beyond the end; a write before the end returns 0.
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    // The descriptor, kept current by every change, for the owner to store.
    const TQVLBLOBDescriptor& GetBLOBDescriptor() const noexcept { return FBLOBDescriptor; }
    // The underlying stream's whole size.
    int64_t GetCompressedSize();
    // (1 - compressed / uncompressed) x 100; 0 when stored plain or empty.
    double GetCompressionRate();
    // Sum of the blocks' compressed sizes (the size when stored plain or empty).
    int64_t GetCompressedDataSize() const noexcept { return FCompressedSize; }
    int32_t GetCurrentHeader() const noexcept { return FCurrentHeader; }
    const TQVLCompressedStreamBlockHeadersArray& GetHeaders() const noexcept { return FHeaders; }

private:
    bool Compressed() const noexcept { return FCompressionAlgorithm != acaNone; }
    void LoadHeaders();
    // The uncompressed data of block Index, checked against its header's length and CRC.
    TQVLHeapBlock ReadBlock(int64_t Index, int32_t& Size);
    void CompressBlock(const void* Data, int32_t Size, TQVLCompressedStreamBlockHeader& Header,
                       TQVLHeapBlock& Compressed);
    void WriteBlock(int64_t Index, const void* Data, int32_t Size);
    void Extend(int64_t NewSize);
    void Cut(int64_t NewSize);
    void UpdateSizes();
    void SetCurrentBlock();

    bool FRepair;
    TQVLCompressedStreamBlockHeadersArray FHeaders;
    int64_t FUncompressedSize = 0;
    int64_t FCompressedSize = 0;
    int64_t FStartPosition = 0;
    int32_t FCurrentHeader = 0;
    int64_t FPosition = 0;
    uint8_t FCompressionMode = 0;
    TQVLCompressionAlgorithm FCompressionAlgorithm = acaNone;
    double FCompressionRate = 0;
    TStream* FCompressedStream;
    TQVLBLOBDescriptor FBLOBDescriptor;
};

} // namespace qvl
