#include "core/bits_array.h"

#include <bit>

#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/endian.h"
#include "platform/exception.h"

namespace qvl {

TQVLBitsArray::~TQVLBitsArray() {
    FreeBits();
}

void TQVLBitsArray::FreeBits() noexcept {
    if (FBits == nullptr) return;
    try {
        SharedMemoryManager().FreeAndNilMem(FBits);
    } catch (...) {
        FBits = nullptr; // a broken guard is reported by the manager; a destructor cannot
    }
}

int32_t TQVLBitsArray::CountBits(int32_t Bits) const noexcept {
    if (FBits == nullptr || Bits <= 0) return 0;
    const int32_t whole = Bits / 8;
    int32_t count = 0;
    for (int32_t i = 0; i < whole; ++i)
        count += std::popcount(FBits[i]);
    const int32_t rest = Bits % 8;
    if (rest != 0) count += std::popcount(static_cast<uint8_t>(FBits[whole] & ((1u << rest) - 1)));
    return count;
}

void TQVLBitsArray::SetSize(int32_t Value) {
    if (Value < 0) throw ERangeError();
    if (Value == 0) {
        FreeBits();
        FBitCount = 0;
        FNonZeroBitCount = 0;
        return;
    }
    const int32_t oldBytes = FBits == nullptr ? 0 : ByteCount(FBitCount);
    const int32_t newBytes = ByteCount(Value);
    if (newBytes != oldBytes) {
        if (FBits == nullptr) {
            FBits = static_cast<uint8_t*>(SharedMemoryManager().AllocMem(newBytes));
        } else {
            SharedMemoryManager().ReallocMemAndClearTail(FBits, newBytes);
        }
    }
    if (Value < FBitCount) {
        FNonZeroBitCount = CountBits(Value);
    } else if (Value > FBitCount && FBitCount % 8 != 0 && oldBytes > 0) {
        // Bits a shrink left behind in the old last byte become part of the bitmap again:
        // clear them, so that grown bits are 0 and the set-bit count stays right.
        FBits[FBitCount / 8] &= static_cast<uint8_t>((1u << (FBitCount % 8)) - 1);
    }
    FBitCount = Value;
}

bool TQVLBitsArray::GetBit(int32_t BitNo) const {
    if (BitNo < 0 || BitNo >= FBitCount) {
        throw EQVLException(10394, msg::InvalidBitNo, {BitNo, FBitCount});
    }
    return (FBits[BitNo >> 3] >> (BitNo & 7)) & 1;
}

void TQVLBitsArray::SetBit(int32_t BitNo, bool Value) {
    if (BitNo < 0 || BitNo >= FBitCount) {
        throw EQVLException(10395, msg::InvalidBitNo, {BitNo, FBitCount});
    }
    uint8_t& b = FBits[BitNo >> 3];
    const uint8_t mask = static_cast<uint8_t>(1u << (BitNo & 7));
    if (((b & mask) != 0) == Value) return;
    if (Value) {
        b |= mask;
        ++FNonZeroBitCount;
    } else {
        b &= static_cast<uint8_t>(~mask);
        --FNonZeroBitCount;
    }
}

bool TQVLBitsArray::Find(bool Value, int32_t& BitNo) const {
    if (FBits == nullptr) return false;
    const uint8_t skip = Value ? 0x00 : 0xFF; // a whole byte that cannot hold the bit looked for
    const int32_t bytes = ByteCount(FBitCount);
    for (int32_t i = 0; i < bytes; ++i) {
        if (FBits[i] == skip) continue;
        for (int32_t bit = 0; bit < 8; ++bit) {
            const int32_t n = i * 8 + bit;
            if (n >= FBitCount) return false;
            if (((FBits[i] >> bit) & 1) == (Value ? 1 : 0)) {
                BitNo = n;
                return true;
            }
        }
    }
    return false;
}

void TQVLBitsArray::SaveToStream(TQVLStream& Stream) const {
    SaveValueToStream<int32_t>(FBitCount, Stream, 10398);
    SaveValueToStream<int32_t>(FNonZeroBitCount, Stream, 10427);
    if (FBitCount > 0) {
        if (FBits == nullptr) throw EQVLException(10399, msg::NilPointerOccured);
        SaveDataToStream(FBits, ByteCount(FBitCount), Stream, 10400);
    }
}

void TQVLBitsArray::SavePrefixToStream(TQVLStream& Stream, int32_t Count) const {
    if (Count < 0 || Count > FBitCount) throw ERangeError();
    const int32_t bytes = ByteCount(Count);
    SaveValueToStream<int32_t>(Count, Stream, 10398);
    SaveValueToStream<int32_t>(CountBits(Count), Stream, 10427);
    if (bytes == 0) return;
    if (FBits == nullptr) throw EQVLException(10399, msg::NilPointerOccured);
    if (bytes > 1) SaveDataToStream(FBits, bytes - 1, Stream, 10400);
    // The bits of the last byte past Count are written clear, as a shrunk bitmap has them.
    const int32_t rest = Count % 8;
    const auto last = static_cast<uint8_t>(rest == 0 ? FBits[bytes - 1]
                                                     : FBits[bytes - 1] & ((1u << rest) - 1));
    SaveDataToStream(&last, 1, Stream, 10400);
}

void TQVLBitsArray::LoadFromStream(TQVLStream& Stream) {
    const int64_t position = Stream.GetPosition();
    const int32_t bitCount = LoadValueFromStream<int32_t>(Stream, 10401);
    LoadValueFromStream<int32_t>(Stream, 10426); // the set-bit count is recounted below
    // The bit count decides how much is allocated and read: it must not be negative and the
    // stream must hold its bytes.
    const int64_t left = StreamBytesLeft(Stream);
    if (bitCount < 0 || ByteCount(bitCount) > left) {
        throw EQVLException(10401, msg::InvalidStreamLength, {position, bitCount, left});
    }
    SetSize(0);
    if (bitCount > 0) {
        SetSize(bitCount);
        try {
            LoadDataFromStream(FBits, ByteCount(bitCount), Stream, 10402);
        } catch (...) {
            SetSize(0);
            throw;
        }
    }
    FNonZeroBitCount = CountBits(bitCount);
}

} // namespace qvl
