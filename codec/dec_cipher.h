// The abstract block cipher: working memory (start vector, feedback register, scratch block, key
// schedule), keying, and nine modes of operation over a buffer. Cipher classes supply the key
// setup and the encryption and decryption of one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/dec_format.h"
#include "core/dec_util.h"

namespace qvl {

struct TCipherContext {
    int32_t KeySize = 0;    // largest key in bytes
    int32_t BlockSize = 0;  // block size in bytes
    int32_t BufferSize = 0; // size of the vector, feedback and scratch areas
    int32_t UserSize = 0;   // size of the key-schedule area
    bool UserSave = false;  // keep a second copy of the key schedule
};

enum TCipherState : uint8_t { csNew, csInitialized, csEncode, csDecode, csPadded, csDone };

enum TCipherMode : uint8_t {
    cmCTSx,
    cmCBCx,
    cmCFB8,
    cmCFBx,
    cmOFB8,
    cmOFBx,
    cmCFS8,
    cmCFSx,
    cmECBx
};

class TDECCipher : public TDECObject {
public:
    ~TDECCipher() override;

    // Constants of the cipher class.
    virtual TCipherContext GetContext() const = 0;

    // Keys the cipher and sets the start vector. A vector of 0 bytes makes the start vector the
    // encryption of a block of Filler bytes; a vector longer than the block is cut to the block.
    void Init(const void* Key, std::size_t KeySize, const void* IVector, std::size_t IVectorSize,
              uint8_t IFiller = 0xFF);
    void Init(std::string_view Key, std::string_view IVector = {}, uint8_t IFiller = 0xFF);
    // Ends a message: the next one starts from the same start vector.
    void Done();
    // state := csNew and the whole working memory wiped.
    void Protect() noexcept;

    // Run the current mode over Size bytes; Source and Dest may be the same memory.
    void Encode(const void* Source, void* Dest, std::size_t Size);
    void Decode(const void* Source, void* Dest, std::size_t Size);

    // Done, then the encryption of the final feedback register in Format (none = raw bytes).
    std::string CalcMAC(const TDECFormat* Format = nullptr);
    std::string EncodeBinary(std::string_view Source, const TDECFormat* Format = nullptr);
    std::string DecodeBinary(std::string_view Source, const TDECFormat* Format = nullptr);

    TCipherMode GetMode() const noexcept { return FMode; }
    void SetMode(TCipherMode Value);
    TCipherState GetState() const noexcept { return FState; }
    int32_t InitVectorSize() const noexcept { return FBufferSize; }
    const uint8_t* InitVector() const noexcept { return FVector; }
    const uint8_t* Feedback() const noexcept { return FFeedback; }

protected:
    explicit TDECCipher(const TCipherContext& Context);

    virtual void SetupKey(const uint8_t* Key, std::size_t Size) = 0;
    virtual void EncryptBlock(const void* Source, void* Dest, std::size_t Size) = 0;
    virtual void DecryptBlock(const void* Source, void* Dest, std::size_t Size) = 0;
    // Count whole blocks in one call, so that a cipher can keep several in flight. Source and
    // Dest are the same memory or do not overlap. By default one block at a time.
    virtual void EncryptBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count);
    virtual void DecryptBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count);
    // The whole-block decryption of cmCTSx (XorChain) or cmCBCx over Count blocks with the
    // feedback register, for a cipher that does it in one pass; false when it does not (the
    // blocks are then decrypted with DecryptBlocks and chained here).
    virtual bool DecryptChainedBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count,
                                      bool XorChain);

    // The key-schedule area (FUserSize bytes, 8-byte aligned), in the cipher class's layout.
    uint32_t* UserWords() noexcept { return FUserWords; }
    const uint32_t* UserWords() const noexcept { return FUserWords; }

    TCipherState FState = csNew;
    TCipherMode FMode = cmCTSx;
    std::size_t FDataSize = 0;
    std::size_t FBufferSize = 0;
    std::size_t FBufferIndex = 0;
    std::size_t FUserSize = 0;
    uint8_t* FBuffer = nullptr;
    uint8_t* FVector = nullptr;
    uint8_t* FFeedback = nullptr;
    uint8_t* FUser = nullptr;
    uint8_t* FUserSave = nullptr;

private:
    void CheckState(bool Encoding) const;
    void Code(const void* Source, void* Dest, std::size_t Size, bool Encoding);
    void CodeBytes(const uint8_t* S, uint8_t* D, std::size_t Size, TCipherMode Rule, bool Encoding);
    void CodeChained(const uint8_t* S, uint8_t* D, std::size_t Size, bool Encoding);
    void CodeBlockFeedback(const uint8_t* S, uint8_t* D, std::size_t Size, bool Encoding);
    void CodeECB(const uint8_t* S, uint8_t* D, std::size_t Size, bool Encoding);

    std::unique_ptr<uint32_t[]> FData; // words, so the key schedule can be read as words
    uint32_t* FUserWords = nullptr;
};

} // namespace qvl
