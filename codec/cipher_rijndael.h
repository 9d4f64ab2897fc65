// Rijndael with 128-bit blocks (AES): 128-, 192- or 256-bit keys chosen by the key size.
#pragma once

#include "codec/dec_cipher.h"

namespace qvl {

class TCipher_Rijndael : public TDECCipher {
public:
    TCipher_Rijndael() : TDECCipher(Context()) {}
    static TCipherContext Context() { return {32, 16, 16, 480, false}; }
    TCipherContext GetContext() const override { return Context(); }
    int32_t Rounds() const noexcept { return FRounds; }

protected:
    // The key is copied into 32 zero bytes: up to 16 bytes AES-128, up to 24 AES-192, else
    // AES-256 over the first 32 bytes.
    void SetupKey(const uint8_t* Key, std::size_t Size) override;
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void EncryptBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count) override;
    void DecryptBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count) override;
    bool DecryptChainedBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count,
                              bool XorChain) override;

private:
    void PortableEncrypt(const uint8_t* in, uint8_t* out) const noexcept;
    void PortableDecrypt(const uint8_t* in, uint8_t* out) const noexcept;

    int32_t FRounds = 0;
    bool FHardware = false; // use the processor's AES instructions
};

// Whether the processor has AES instructions. When it has, Rijndael uses them unless they are
// switched off here (the portable table code gives the same bytes; tests run both). The choice
// is taken when a cipher is keyed.
bool RijndaelHardwareAvailable() noexcept;
void SetRijndaelHardware(bool Enabled) noexcept;

} // namespace qvl
