// RIPEMD-128 and RIPEMD-256, the digests that turn a password into a cipher key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/dec_hash.h"

namespace qvl {

class THash_RipeMD128 : public THashBaseMD4 {
public:
    THash_RipeMD128() = default;

    // Digest of Size bytes as text of Format (none = the 16 raw bytes).
    static std::string CalcBuffer(const void* Buffer, int32_t Size,
                                  const TDECFormat* Format = nullptr);
    static std::string CalcBinary(std::string_view Data, const TDECFormat* Format = nullptr);

protected:
    void HashBlock(const uint8_t* Block) override;
};

class THash_RipeMD256 : public THashBaseMD4 {
public:
    THash_RipeMD256() = default;

    int32_t DigestSize() const noexcept override { return 32; }

    // Digest of Size bytes as text of Format (none = the 32 raw bytes).
    static std::string CalcBuffer(const void* Buffer, int32_t Size,
                                  const TDECFormat* Format = nullptr);
    static std::string CalcBinary(std::string_view Data, const TDECFormat* Format = nullptr);

protected:
    void HashBlock(const uint8_t* Block) override;
    void InitDigest() override;
};

} // namespace qvl
