// Buffer encryption: the one door through which the system encrypts data. A set of crypto
// parameters becomes a cipher, a key and a start vector; a caller's buffer is encrypted or
// decrypted in place. Also the crypto header that tells a right key from a wrong one without
// decrypting data, the buffer CRC and random fill.
#pragma once

#include <cstdint>
#include <memory>

#include "core/shared_types.h"

namespace qvl {

// Stored as a byte in crypto parameters and crypto headers.
enum TQVLCryptoAlgorithm : uint8_t {
    craNone,
    craRijndael_128,
    craRijndael_256,
    craBlowfish,
    craTwofish_128,
    craTwofish_256,
    craSquare,
    craDES_Single_8,
    craDES_Double_8,
    craDES_Double_16,
    craDES_Triple_8,
    craDES_Triple_16,
    craDES_Triple_24
};

// Stored as a byte in crypto parameters and crypto headers.
enum TQVLCryptoMode : uint8_t {
    acmCTS,
    acmCBC,
    acmCFB,
    acmOFB,
    acmCFS,
    acmECB,
    acmCFB8,
    acmOFB8,
    acmCFS8
};

inline constexpr uint8_t MaxCryptoAlgorithm = craDES_Triple_24;
inline constexpr uint8_t MaxCryptoMode = acmCFS8;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the crypto header is little-endian");

#pragma pack(push, 1)
struct TQVLCryptoControlBlock {
    uint8_t Data[256];
};

// Stored as is in database and backup file headers (268 bytes, little-endian).
struct TQVLCryptoHeader {
    TQVLCryptoControlBlock ControlBlock; // random bytes, stored encrypted
    uint32_t ControlBlockCRC;            // CalcCRC32 from 0 over the plain control block
    uint8_t CryptoAlgorithm;             // 0 = not encrypted
    uint8_t CryptoMode;
    uint8_t CryptoAskPassword; // 1 when the parameters had a password
    uint8_t Reserverd[5];      // never written here
};
#pragma pack(pop)
static_assert(sizeof(TQVLCryptoControlBlock) == 256);
static_assert(sizeof(TQVLCryptoHeader) == 268);

// Encrypts Size bytes of Buffer in place. Nothing happens for craNone. Any other algorithm
// sets CryptoInUse first. Raises EQVLException 10027 (unknown algorithm), 10028 (unknown mode),
// 10031 (raw key size above 56) with the buffer untouched, ERangeError for a negative size, and
// the cipher's EDECException for acmECB on a length that is not a multiple of the block.
void EncryptBuffer(const TQVLCryptoInfo& CryptoInfo, void* Buffer, int32_t Size);
// The exact inverse of EncryptBuffer, with the same rules and errors.
void DecryptBuffer(const TQVLCryptoInfo& CryptoInfo, void* Buffer, int32_t Size);

class TDECCipher;

// A cipher keyed once from a set of crypto parameters, which codes any number of buffers, each
// exactly as a separate EncryptBuffer / DecryptBuffer call would: every call starts afresh from
// the start vector. Deriving the key from a password and building the key schedule are the
// costly steps (about half a millisecond for Blowfish), so a stream coded in small blocks pays
// them once. The constructor raises what EncryptBuffer raises for the parameters; craNone
// codes nothing. The key schedule is wiped when the coder is freed.
class TQVLBufferCoder {
public:
    explicit TQVLBufferCoder(const TQVLCryptoInfo& CryptoInfo);
    ~TQVLBufferCoder();
    TQVLBufferCoder(const TQVLBufferCoder&) = delete;
    TQVLBufferCoder& operator=(const TQVLBufferCoder&) = delete;

    void Encrypt(void* Buffer, int32_t Size);
    void Decrypt(void* Buffer, int32_t Size);

private:
    void Code(void* Buffer, int32_t Size, bool Encrypting);

    std::unique_ptr<TDECCipher> FCipher; // nil for craNone
    bool FUsed = false;                  // a buffer was coded since the cipher was keyed
};

// CalcCRC32 from Start over Size bytes; a negative size raises ERangeError.
uint32_t GetBufferCRC32(uint32_t Start, const void* Buffer, int32_t Size);

// Fills Size bytes with random bytes from the operating system; a size of 0 or less does
// nothing.
void FillRandomBuffer(void* Buffer, int32_t Size);

// Fills a header for new data: the algorithm, and unless it is craNone a random control block
// encrypted with the parameters, its CRC, the mode and the ask-password flag.
void MakeCryptoHeader(const TQVLCryptoInfo& CryptoInfo, TQVLCryptoHeader& Header);
// True when the parameters open data protected by Header. Uses the algorithm and mode of the
// parameters, never the header's own bytes. craNone is always valid. Parameters whose cipher
// cannot code the 256-byte control block (ECB over a 24-byte block) are not valid; an algorithm
// or mode outside the tables raises as EncryptBuffer does.
bool IsCryptoHeaderValid(const TQVLCryptoHeader& Header, const TQVLCryptoInfo& CryptoInfo);

} // namespace qvl
