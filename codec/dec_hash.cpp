#include "codec/dec_hash.h"

#include <cstring>

#include "core/messages.h"
#include "platform/endian.h"

namespace qvl {

TDECHash::~TDECHash() {
    FreeBuffer();
    WipeBuffer(FCount, sizeof(FCount));
}

void TDECHash::FreeBuffer() noexcept {
    if (FBuffer) {
        WipeBuffer(FBuffer, static_cast<std::size_t>(FBufferSize));
        delete[] FBuffer;
        FBuffer = nullptr;
    }
    FBufferSize = 0;
    FBufferIndex = 0;
}

void TDECHash::Init() {
    FreeBuffer();
    const int32_t size = BlockSize();
    FBuffer = new uint8_t[static_cast<std::size_t>(size > 0 ? size : 1)]();
    FBufferSize = size;
    FBufferIndex = 0;
    std::memset(FCount, 0, sizeof(FCount));
    InitDigest();
}

void TDECHash::Calc(const void* Data, int32_t Size) {
    if (Size <= 0) return;
    if (!FBuffer || FBufferSize <= 0) throw EDECException(msg::DECHashNotInitialized);

    // Add Size * 8 bits with carry through all eight words.
    uint64_t add = static_cast<uint64_t>(Size) << 3;
    for (int i = 0; i < 8 && add != 0; ++i) {
        const uint64_t sum = static_cast<uint64_t>(FCount[i]) + (add & 0xFFFFFFFFu);
        FCount[i] = static_cast<uint32_t>(sum);
        add = (add >> 32) + (sum >> 32);
        if (i == 7 && add != 0) throw EDECException(msg::DECHashTooManyBits);
    }

    auto* data = static_cast<const uint8_t*>(Data);
    std::size_t remaining = static_cast<std::size_t>(Size);
    const std::size_t block = static_cast<std::size_t>(FBufferSize);
    if (FBufferIndex > 0) {
        const std::size_t pending = static_cast<std::size_t>(FBufferIndex);
        const std::size_t take = block - pending;
        if (remaining < take) {
            std::memcpy(FBuffer + pending, data, remaining);
            FBufferIndex += static_cast<int32_t>(remaining);
            return;
        }
        std::memcpy(FBuffer + pending, data, take);
        HashBlock(FBuffer);
        data += take;
        remaining -= take;
        FBufferIndex = 0;
    }
    while (remaining >= block) {
        HashBlock(data);
        data += block;
        remaining -= block;
    }
    if (remaining > 0) std::memcpy(FBuffer, data, remaining);
    FBufferIndex = static_cast<int32_t>(remaining);
}

void TDECHash::Done() {
    FinishDigest();
    FreeBuffer();
}

std::string TDECHash::DigestStr(const TDECFormat* Format) const {
    const uint8_t* digest = Digest();
    const int32_t size = DigestSize();
    if (!digest || size <= 0) return std::string();
    if (!Format) return std::string(reinterpret_cast<const char*>(digest), size);
    return FormatEncode(Format, digest, static_cast<std::size_t>(size));
}

std::string TDECHash::CalcWith(TDECHash& Hash, const void* Buffer, int32_t Size,
                               const TDECFormat* Format) {
    Hash.Init();
    Hash.Calc(Buffer, Size);
    Hash.Done();
    return Hash.DigestStr(Format);
}

THashBaseMD4::~THashBaseMD4() {
    WipeBuffer(FDigest, sizeof(FDigest));
    WipeBuffer(FDigestBytes, sizeof(FDigestBytes));
}

const uint8_t* THashBaseMD4::Digest() const noexcept {
    for (int i = 0; i < 10; ++i)
        StoreLE<uint32_t>(FDigestBytes + 4 * i, FDigest[i]);
    return FDigestBytes;
}

void THashBaseMD4::InitDigest() {
    std::memset(FDigest, 0, sizeof(FDigest));
    FDigest[0] = 0x67452301u;
    FDigest[1] = 0xEFCDAB89u;
    FDigest[2] = 0x98BADCFEu;
    FDigest[3] = 0x10325476u;
}

void THashBaseMD4::FinishDigest() {
    if (!FBuffer || FBufferSize < 9) throw EDECException(msg::DECHashNotInitialized);
    // The length field holds 64 bits.
    for (int i = 2; i < 8; ++i)
        if (FCount[i] != 0) throw EDECException(msg::DECHashTooManyBits);
    const int32_t block = FBufferSize;
    FBuffer[FBufferIndex++] = FPaddingByte != 0 ? FPaddingByte : 0x80;
    if (block - FBufferIndex < 8) {
        std::memset(FBuffer + FBufferIndex, 0, static_cast<std::size_t>(block - FBufferIndex));
        HashBlock(FBuffer);
        FBufferIndex = 0;
    }
    std::memset(FBuffer + FBufferIndex, 0, static_cast<std::size_t>(block - 8 - FBufferIndex));
    StoreLE<uint32_t>(FBuffer + block - 8, FCount[0]);
    StoreLE<uint32_t>(FBuffer + block - 4, FCount[1]);
    HashBlock(FBuffer);
    FBufferIndex = 0;
}

} // namespace qvl
