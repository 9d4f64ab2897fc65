// The persistent form of a set of crypto parameters: algorithm, mode, password, raw key and
// init vector as properties, turned into the crypto parameters record that buffer encryption
// takes, and back. Secrets are guarded: a replaced or freed password is overwritten with 0xFF,
// and a raw key entered in any way wipes and clears the password, so the key takes effect.
#pragma once

#include <cstdint>
#include <string>

#include "codec/crypto_buffer.h"
#include "core/shared_types.h"

namespace qvl {

class TQVLCryptoParamsEditor {
public:
    // Password "KTVlanterns", KeySize 56 with zero key bytes, zero vector, craNone, acmCTS,
    // UseInitVector False, InitVectorSize 0.
    TQVLCryptoParamsEditor();
    // Zero-fills the key record and the vector, overwrites the password with 0xFF.
    ~TQVLCryptoParamsEditor();
    TQVLCryptoParamsEditor(const TQVLCryptoParamsEditor&) = delete;
    TQVLCryptoParamsEditor& operator=(const TQVLCryptoParamsEditor&) = delete;

    // Takes the record's key, vector bytes, password, use-vector flag, and the algorithm and
    // mode when they are in range (others keep the editor's value); not InitVectorSize.
    // A KeySize above 56 raises 10726 and changes nothing.
    void SetCryptoParams(const TQVLCryptoInfo& CryptoInfo);
    // Writes the same fields into the record; the record's InitVectorSize is left as it was.
    void GetCryptoParams(TQVLCryptoInfo& CryptoInfo) const;

    // Copies Size (0 to 56, else 10719) key bytes, sets KeySize, wipes and clears the password.
    void SetKey(const void* Key, int32_t Size);
    const TQVLCryptoKey& GetKey() const noexcept { return FKeyInfo; }
    int32_t GetKeySize() const noexcept { return FKeyInfo.KeySize; }
    // 0 to 56, else 10720; wipes and clears the password.
    void SetKeySize(int32_t Value);
    // Key [Index], Index 0 to KeySize - 1: reading raises 10721, writing 10722 outside it.
    // Writing wipes and clears the password.
    uint8_t GetKeyAt(int32_t Index) const;
    void SetKeyAt(int32_t Index, uint8_t Value);
    // KeySize := Size (0 to 56, else 10723) random key bytes; wipes and clears the password.
    void MakeRandomKey(int32_t Size);

    // InitVector [Index], Index 0 to 31: reading raises 10717, writing 10718 outside it.
    // Writing raises InitVectorSize to Index + 1 when it was smaller and sets UseInitVector.
    uint8_t GetInitVectorAt(int32_t Index) const;
    void SetInitVectorAt(int32_t Index, uint8_t Value);
    // Copies Size (at most 32, else 11985) bytes, sets InitVectorSize and UseInitVector.
    void SetInitVector(const void* Vector, uint16_t Size);
    const uint8_t* GetInitVector() const noexcept { return FInitVector; }
    // 32 random vector bytes; or Size (at most 32, else 11984). Sets UseInitVector.
    void MakeRandomInitVector();
    void MakeRandomInitVector(uint16_t Size);

    // The password; setting it overwrites the old one with 0xFF first.
    const std::string& GetPassword() const noexcept { return FPassword; }
    void SetPassword(std::string Value);

    TQVLCryptoAlgorithm GetCryptoAlgorithm() const noexcept { return FCryptoAlgorithm; }
    void SetCryptoAlgorithm(TQVLCryptoAlgorithm Value) noexcept { FCryptoAlgorithm = Value; }
    TQVLCryptoMode GetCryptoMode() const noexcept { return FCryptoMode; }
    void SetCryptoMode(TQVLCryptoMode Value) noexcept { FCryptoMode = Value; }
    bool GetUseInitVector() const noexcept { return FUseInitVector; }
    void SetUseInitVector(bool Value) noexcept { FUseInitVector = Value; }
    uint16_t GetInitVectorSize() const noexcept { return FInitVectorSize; }
    // At most 32, else 10727.
    void SetInitVectorSize(uint16_t Value);

    static constexpr int32_t MaxKeySize() noexcept { return MaxCryptoKeySize; }
    static constexpr int32_t MaxInitVectorSize() noexcept { return MaxCryptoInitVectorSize; }

    // Copies key, KeySize, vector bytes, password, algorithm, mode and UseInitVector from
    // another editor (not InitVectorSize), after overwriting the own password with 0xFF.
    // A null source, or the editor itself, changes nothing.
    void Assign(const TQVLCryptoParamsEditor* Source);

private:
    void WipeAndClearPassword() noexcept;

    TQVLCryptoKey FKeyInfo{};
    uint8_t FInitVector[32]{};
    uint16_t FInitVectorSize = 0;
    std::string FPassword;
    TQVLCryptoAlgorithm FCryptoAlgorithm = craNone;
    TQVLCryptoMode FCryptoMode = acmCTS;
    bool FUseInitVector = false;
};

} // namespace qvl
