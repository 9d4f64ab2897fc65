// The in-memory index of the blocks of a compressed BLOB stream: each block's header and the
// stream position of that header, in block order.
#pragma once

#include <cstdint>

namespace qvl {

#pragma pack(push, 1)
// Header of one block of a compressed BLOB chain.
struct TQVLCompressedStreamBlockHeader {
    int32_t CompressedSize;     // bytes of compressed data after the header
    int32_t UncompressedSize;   // bytes of the block before compression
    uint32_t Crc32;             // CRC-32 from 0 over the uncompressed data
    int64_t OffsetToNextHeader; // CompressedSize + the header's size
};
#pragma pack(pop)
static_assert(sizeof(TQVLCompressedStreamBlockHeader) == 20);

class TQVLCompressedStreamBlockHeadersArray {
public:
    TQVLCompressedStreamBlockHeadersArray() = default;
    ~TQVLCompressedStreamBlockHeadersArray();
    TQVLCompressedStreamBlockHeadersArray(const TQVLCompressedStreamBlockHeadersArray&) = delete;
    TQVLCompressedStreamBlockHeadersArray&
    operator=(const TQVLCompressedStreamBlockHeadersArray&) = delete;

    // Resizes both arrays by the growable arrays' policy; 0 frees them.
    void SetSize(int64_t NewSize);
    void AppendItem(const TQVLCompressedStreamBlockHeader& Value, int64_t Pos);
    // Index of the last block whose position is at most Pos; 0 when empty or when Pos lies
    // before the first block.
    int32_t FindPosition(int64_t Pos) const;

    // Range-checked access to block Index (a range error outside 0 .. ItemCount - 1).
    TQVLCompressedStreamBlockHeader& Item(int64_t Index);
    const TQVLCompressedStreamBlockHeader& Item(int64_t Index) const;
    int64_t Position(int64_t Index) const;
    void SetPosition(int64_t Index, int64_t Pos);

    int32_t AllocBy = 10;
    int32_t DeAllocBy = 10;
    int32_t MaxAllocBy = 10000;

    int64_t AllocItemCount() const noexcept { return FAllocItemCount; }
    int64_t ItemCount() const noexcept { return FItemCount; }

private:
    void Resize(int64_t Count);
    void CheckIndex(int64_t Index) const;

    TQVLCompressedStreamBlockHeader* FItems = nullptr; // memory manager block
    uint8_t* FPositions = nullptr;                     // int64 per block, little-endian
    int64_t FAllocItemCount = 0;
    int64_t FItemCount = 0;
};

} // namespace qvl
