// The hash frame of the crypto library: initialise, feed data, finish, read the digest, and the
// block handling and padding of the MD4 family. The RIPEMD classes are in codec/hash_ripemd.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/dec_format.h"
#include "core/dec_util.h"

namespace qvl {

class TDECHash : public TDECObject {
public:
    // Wipes the pending block and the digest state.
    ~TDECHash() override;

    // Starts a new message: an empty zeroed block of BlockSize bytes, a zero bit counter and
    // the initial state.
    void Init();
    // Feeds Size bytes; a size of 0 or less does nothing. Raises EDECException without Init
    // and when the 256-bit bit counter overflows.
    void Calc(const void* Data, int32_t Size);
    // Pads and hashes the last blocks, then wipes and frees the pending block. The digest
    // stays readable.
    void Done();

    // The digest bytes (the state words, little-endian); nullptr for the base class.
    virtual const uint8_t* Digest() const noexcept { return nullptr; }
    virtual int32_t DigestSize() const noexcept { return 0; }
    virtual int32_t BlockSize() const noexcept { return 0; }
    // The digest as text of Format (none = the raw bytes as a byte string).
    std::string DigestStr(const TDECFormat* Format = nullptr) const;

    // First padding byte; 0 means 0x80.
    uint8_t GetPaddingByte() const noexcept { return FPaddingByte; }
    void SetPaddingByte(uint8_t Value) noexcept { FPaddingByte = Value; }

protected:
    TDECHash() = default;

    // One block of BlockSize bytes into the state.
    virtual void HashBlock(const uint8_t* /*Block*/) {}
    virtual void InitDigest() {}
    virtual void FinishDigest() {}

    // Init, Calc, Done on Hash and the digest as text of Format.
    static std::string CalcWith(TDECHash& Hash, const void* Buffer, int32_t Size,
                                const TDECFormat* Format);

    uint32_t FCount[8] = {}; // bits hashed so far, 256-bit little-endian counter
    uint8_t* FBuffer = nullptr;
    int32_t FBufferSize = 0;
    int32_t FBufferIndex = 0;
    uint8_t FPaddingByte = 0;

private:
    void FreeBuffer() noexcept;
};

// Block handling and padding of the MD4 family: 64-byte blocks, the bit count in the last 8
// bytes of the final block, little-endian.
class THashBaseMD4 : public TDECHash {
public:
    ~THashBaseMD4() override;

    const uint8_t* Digest() const noexcept override;
    int32_t DigestSize() const noexcept override { return 16; }
    int32_t BlockSize() const noexcept override { return 64; }

protected:
    void InitDigest() override;
    void FinishDigest() override;

    uint32_t FDigest[10] = {}; // chaining state

private:
    mutable uint8_t FDigestBytes[40] = {}; // FDigest in little-endian byte order
};

} // namespace qvl
