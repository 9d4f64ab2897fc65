// Hash functions of the crypto library: the incremental frame (Init, Calc, Done, Digest), the
// MD4-family block handling and padding, and RIPEMD-128 and RIPEMD-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/dec_format.h"
#include "core/dec_util.h"

namespace qvl {

class TDECHash : public TDECObject {
public:
    ~TDECHash() override;

    // Starts a new message.
    void Init();
    // Feeds Size bytes; raises EDECException "Hash must be initialized" without Init.
    void Calc(const void* Data, std::size_t Size);
    // Pads and hashes the last block; the digest stays readable.
    void Done();

    virtual const uint8_t* Digest() const { return nullptr; }
    virtual int32_t DigestSize() const { return 0; }
    virtual int32_t BlockSize() const { return 0; }
    // The digest as text of Format (none = the raw bytes as a byte string).
    std::string DigestStr(const TDECFormat* Format = nullptr) const;

    // First padding byte; 0 means 0x80.
    uint8_t GetPaddingByte() const noexcept { return FPaddingByte; }
    void SetPaddingByte(uint8_t Value) noexcept { FPaddingByte = Value; }

protected:
    TDECHash() = default;
    virtual void HashBlock(const uint8_t*) {}
    virtual void InitDigest() {}
    virtual void FinishDigest() {}

    uint32_t FCount[8] = {}; // bits hashed so far, a 256-bit little-endian counter
    std::unique_ptr<uint8_t[]> FBuffer;
    std::size_t FBufferSize = 0;
    std::size_t FBufferIndex = 0;
    uint8_t FPaddingByte = 0;

    // Runs Init, Calc and Done on a new object of THash and returns DigestStr(Format).
    template <typename THash>
    static std::string CalcWith(const void* Buffer, std::size_t Size, const TDECFormat* Format) {
        THash hash;
        hash.Init();
        hash.Calc(Buffer, Size);
        hash.Done();
        return hash.DigestStr(Format);
    }
};

// MD4-family block handling: 64-byte blocks, "0x80, zeros, 64-bit little-endian bit count"
// padding, and a chaining state of up to ten words read out little-endian.
class THashBaseMD4 : public TDECHash {
public:
    ~THashBaseMD4() override { WipeBuffer(FDigest, sizeof(FDigest)); }
    const uint8_t* Digest() const override { return reinterpret_cast<const uint8_t*>(FDigest); }
    int32_t DigestSize() const override { return 16; }
    int32_t BlockSize() const override { return 64; }

protected:
    void InitDigest() override;
    void FinishDigest() override;

    uint32_t FDigest[10] = {};
};

class THash_RipeMD128 : public THashBaseMD4 {
public:
    static std::string CalcBuffer(const void* Buffer, std::size_t Size,
                                  const TDECFormat* Format = nullptr) {
        return CalcWith<THash_RipeMD128>(Buffer, Size, Format);
    }
    static std::string CalcBinary(std::string_view Data, const TDECFormat* Format = nullptr) {
        return CalcBuffer(Data.data(), Data.size(), Format);
    }

protected:
    void HashBlock(const uint8_t* Block) override;
};

class THash_RipeMD256 : public THashBaseMD4 {
public:
    int32_t DigestSize() const override { return 32; }
    static std::string CalcBuffer(const void* Buffer, std::size_t Size,
                                  const TDECFormat* Format = nullptr) {
        return CalcWith<THash_RipeMD256>(Buffer, Size, Format);
    }
    static std::string CalcBinary(std::string_view Data, const TDECFormat* Format = nullptr) {
        return CalcBuffer(Data.data(), Data.size(), Format);
    }

protected:
    void HashBlock(const uint8_t* Block) override;
    void InitDigest() override;
};

} // namespace qvl
