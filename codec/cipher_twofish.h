// Twofish: 128-bit blocks, 128-, 192- or 256-bit keys chosen by the key size.
#pragma once

#include "codec/dec_cipher.h"

namespace qvl {

class TCipher_Twofish : public TDECCipher {
public:
    TCipher_Twofish() : TDECCipher(Context()) {}
    static TCipherContext Context() { return {32, 16, 16, 4256, false}; }
    TCipherContext GetContext() const override { return Context(); }

protected:
    // The key is copied into 32 zero bytes: up to 16 bytes a 128-bit key, up to 24 a 192-bit
    // key, else a 256-bit key of the first 32 bytes.
    void SetupKey(const uint8_t* Key, std::size_t Size) override;
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;
};

} // namespace qvl
