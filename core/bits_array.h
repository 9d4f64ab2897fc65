// A bitmap with a running count of its set bits and a stream form: the page maps of the memory
// and temporary page stores and the record caches keep their state in it.
//
// Stream form, little-endian: BitCount (int32), NonZeroBitCount (int32), then ceil(BitCount / 8)
// bitmap bytes (none when BitCount is 0); bit n is bit (n and 7) of byte n div 8.
#pragma once

#include <cstdint>

namespace qvl {

class TQVLStream;

class TQVLBitsArray {
public:
    TQVLBitsArray() = default;
    ~TQVLBitsArray();
    TQVLBitsArray(const TQVLBitsArray&) = delete;
    TQVLBitsArray& operator=(const TQVLBitsArray&) = delete;

    // Resizes to Value bits; added bits are 0. Shrinking recounts the set bits that remain.
    void SetSize(int32_t Value);
    int32_t GetSize() const noexcept { return FBitCount; }

    // 10394 / 10395 for a bit outside the bitmap.
    bool GetBit(int32_t BitNo) const;
    void SetBit(int32_t BitNo, bool Value);
    // The first bit equal to Value; False when there is none.
    bool Find(bool Value, int32_t& BitNo) const;

    int32_t BitCount() const noexcept { return FBitCount; }
    int32_t NonZeroBitCount() const noexcept { return FNonZeroBitCount; }
    const uint8_t* Bits() const noexcept { return FBits; }

    void SaveToStream(TQVLStream& Stream) const;
    // The stream form of the first Count bits alone, as the bitmap shrunk to Count bits would
    // write it; a Count outside 0 .. BitCount raises the range error.
    void SavePrefixToStream(TQVLStream& Stream, int32_t Count) const;
    // The stored set-bit count is not trusted: it is recounted from the bitmap read.
    void LoadFromStream(TQVLStream& Stream);

private:
    static int32_t ByteCount(int32_t Bits) noexcept { return Bits <= 0 ? 0 : (Bits - 1) / 8 + 1; }
    int32_t CountBits(int32_t Bits) const noexcept;
    void FreeBits() noexcept;

    uint8_t* FBits = nullptr; // a block of the shared memory manager
    int32_t FBitCount = 0;
    int32_t FNonZeroBitCount = 0;
};

} // namespace qvl
