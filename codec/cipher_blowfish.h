// Blowfish: 64-bit blocks of two big-endian words, keys of any size (the schedule cycles
// through the key bytes).
#pragma once

#include "codec/dec_cipher.h"

namespace qvl {

class TCipher_Blowfish : public TDECCipher {
public:
    TCipher_Blowfish() : TDECCipher(Context()) {}
    static TCipherContext Context() { return {56, 8, 8, 4168, false}; }
    TCipherContext GetContext() const override { return Context(); }

protected:
    void SetupKey(const uint8_t* Key, std::size_t Size) override;
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;
};

} // namespace qvl
