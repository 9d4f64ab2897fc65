// DES and the triple-DES compositions. Every class keeps a sequence of 128-byte DES schedules
// (encryption E(K) or decryption D(K) of an 8-byte key) in its key-schedule area:
//   TCipher_1DES:                E(K1), D(K1)
//   TCipher_2DES, TCipher_2DDES: E(K1), D(K2), D(K1), E(K2)
//   the three-key classes:       E(K1), D(K2), E(K3), D(K3), E(K2), D(K1)
// The 16- and 24-byte-block classes run DES on each 8-byte part and exchange 4-byte groups
// between the parts between the three stages.
#pragma once

#include "codec/dec_cipher.h"

namespace qvl {

class TCipher_1DES : public TDECCipher {
public:
    TCipher_1DES() : TDECCipher(Context()) {}
    static TCipherContext Context() { return {8, 8, 8, 256, false}; }
    TCipherContext GetContext() const override { return Context(); }

protected:
    explicit TCipher_1DES(const TCipherContext& Context) : TDECCipher(Context) {}
    // The key is copied into 8 zero bytes, a longer key cut; parity bits are ignored.
    void SetupKey(const uint8_t* Key, std::size_t Size) override;
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;

    // Builds the E and D schedules of the 8-byte key at Key into schedule slots.
    void MakeSchedule(const uint8_t* Key, int EncSlot, int DecSlot);
    // One DES pass of the 8 bytes at Source with schedule Slot into Dest.
    void DESFunc(const uint8_t* Source, uint8_t* Dest, int Slot) const;
    // Copies the key into KeyCount x 8 zero bytes (a longer key is cut) and builds the E and D
    // schedules of key i into slots Slots[i][0] and Slots[i][1].
    void SetupKeys(const uint8_t* Key, std::size_t Size, std::size_t KeyCount,
                   const int (*Slots)[2]);
    // An 8-, 16- or 24-byte block through three stages of DES with the given schedules.
    void ThreeStages(const void* Source, void* Dest, std::size_t Size, std::size_t BlockBytes,
                     int Slot1, int Slot2, int Slot3) const;
};

class TCipher_2DES : public TCipher_1DES {
public:
    TCipher_2DES() : TCipher_1DES(Context()) {}
    static TCipherContext Context() { return {16, 8, 8, 512, false}; }
    TCipherContext GetContext() const override { return Context(); }

protected:
    explicit TCipher_2DES(const TCipherContext& Context) : TCipher_1DES(Context) {}
    // The key is copied into 16 zero bytes: K1 = bytes 0-7, K2 = bytes 8-15.
    void SetupKey(const uint8_t* Key, std::size_t Size) override;
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;
};

class TCipher_3DES : public TCipher_1DES {
public:
    TCipher_3DES() : TCipher_1DES(Context()) {}
    static TCipherContext Context() { return {24, 8, 8, 768, false}; }
    TCipherContext GetContext() const override { return Context(); }

protected:
    explicit TCipher_3DES(const TCipherContext& Context) : TCipher_1DES(Context) {}
    // The key is copied into 24 zero bytes: K1, K2, K3 = bytes 0-7, 8-15, 16-23.
    void SetupKey(const uint8_t* Key, std::size_t Size) override;
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;
};

// Two-key triple DES over a 16-byte block.
class TCipher_2DDES : public TCipher_2DES {
public:
    TCipher_2DDES() : TCipher_2DES(Context()) {}
    static TCipherContext Context() { return {16, 16, 16, 512, false}; }
    TCipherContext GetContext() const override { return Context(); }

protected:
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;
};

// Three-key triple DES over a 16-byte block.
class TCipher_3DDES : public TCipher_3DES {
public:
    TCipher_3DDES() : TCipher_3DES(Context()) {}
    static TCipherContext Context() { return {24, 16, 16, 768, false}; }
    TCipherContext GetContext() const override { return Context(); }

protected:
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;
};

// Three-key triple DES over a 24-byte block.
class TCipher_3TDES : public TCipher_3DES {
public:
    TCipher_3TDES() : TCipher_3DES(Context()) {}
    static TCipherContext Context() { return {24, 24, 24, 768, false}; }
    TCipherContext GetContext() const override { return Context(); }

protected:
    void EncryptBlock(const void* Source, void* Dest, std::size_t Size) override;
    void DecryptBlock(const void* Source, void* Dest, std::size_t Size) override;
};

} // namespace qvl
