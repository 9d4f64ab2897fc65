// Square: 128-bit blocks, 128-bit keys, 8 rounds.
#pragma once

#include "codec/dec_cipher.h"

namespace qvl {

class TCipher_Square : public TDECCipher {
public:
    TCipher_Square() : TDECCipher(Context()) {}
    static TCipherContext Context() { return {16, 16, 16, 288, false}; }
    TCipherContext GetContext() const override { return Context(); }

protected:
    // The schedule is built from the first 16 key bytes; a shorter key is zero-padded.
    void SetupKey(const uint8_t* Key, std::size_t Size) override;
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;
};

} // namespace qvl
