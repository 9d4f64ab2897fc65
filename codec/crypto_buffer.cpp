/*
 * Turns a set of crypto parameters into a keyed cipher and codes buffers in place with it. Control
 * runs from the TQVLBufferCoder constructor through CreateCipher, which checks the parameters and
 * picks the cipher class, to KeyCipher, which sets mode, key and start vector; Code then does the
 * work for both directions. EncryptBuffer and DecryptBuffer wrap a coder that lives for one call.
 * The crypto header functions build on them: one stores random bytes encrypted beside the CRC of
 * their plain form, the other decrypts a copy and compares the CRC.
 */
#include "codec/crypto_buffer.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "codec/cipher_blowfish.h"
#include "codec/cipher_des.h"
#include "codec/cipher_rijndael.h"
#include "codec/cipher_square.h"
#include "codec/cipher_twofish.h"
#include "codec/dec_cipher.h"
#include "codec/dec_hash.h"
#include "core/constants.h"
#include "core/crc32.h"
#include "core/dec_util.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"

namespace qvl {

namespace {

bool ModeOf(uint8_t Mode, TCipherMode& Result) {
    static constexpr TCipherMode Modes[] = {cmCTSx, cmCBCx, cmCFBx, cmOFBx, cmCFSx,
                                            cmECBx, cmCFB8, cmOFB8, cmOFB8};
    // Raising MaxCryptoMode without adding an entry stops the build, so the range check below also
    // bounds the index.
    static_assert(std::size(Modes) == MaxCryptoMode + 1);
    if (Mode > MaxCryptoMode) return false;
    Result = Modes[Mode];
    return true;
}

// Wipes a digest string however the scope is left.
struct DigestGuard {
    std::string Value;
    ~DigestGuard() { WipeByteString(Value); }
};

// Keys Cipher from the parameters.
void KeyCipher(TDECCipher& Cipher, const TQVLCryptoInfo& CryptoInfo, TCipherMode Mode) {
    Cipher.SetMode(Mode);

    // The vector never runs past its field; the cipher cuts it to its block.
    const std::size_t vectorSize =
        CryptoInfo.UseInitVector
            ? std::min<std::size_t>(CryptoInfo.InitVectorSize, MaxCryptoInitVectorSize)
            : 0;
    // With the vector switched off or its size 0, the cipher gets a null pointer and size 0, not a
    // pointer to unused bytes.
    const void* vector = vectorSize > 0 ? CryptoInfo.InitVector : nullptr;

    // A non-empty password wins: the raw key in KeyInfo is then ignored, even if it is set.
    if (!CryptoInfo.Password.empty()) {
        // Declared before the digest is computed, so the key material is wiped even when Init
        // raises.
        DigestGuard digest;
        const uint8_t algorithm = CryptoInfo.CryptoAlgorithm;
        const std::string& password = CryptoInfo.Password;
        // The digest length sets the key length: RIPEMD-128 gives 16 bytes for the two 128-bit
        // algorithms, RIPEMD-256 gives 32 bytes for the rest. Changing this choice would make data
        // already encrypted under a password unreadable.
        if (algorithm == craRijndael_128 || algorithm == craTwofish_128)
            digest.Value = THash_RipeMD128::CalcBinary(password);
        else
            digest.Value = THash_RipeMD256::CalcBinary(password);
        Cipher.Init(digest.Value.data(), digest.Value.size(), vector, vectorSize, 0xFF);
    } else {
        Cipher.Init(CryptoInfo.KeyInfo.Key, CryptoInfo.KeyInfo.KeySize, vector, vectorSize, 0xFF);
    }
}

// Gives each cipher class a maker with the same signature, so that plain function pointers to them
// fit in one table.
template <class TCipher> std::unique_ptr<TDECCipher> MakeCipher() {
    return std::make_unique<TCipher>();
}

// A keyed cipher for the parameters; nil for craNone. Checks the parameters first.
std::unique_ptr<TDECCipher> CreateCipher(const TQVLCryptoInfo& CryptoInfo) {
    const uint8_t algorithm = CryptoInfo.CryptoAlgorithm;
    if (algorithm == craNone) return nullptr;
    // Set before the checks below, so parameters that are then refused still leave the flag on.
    CryptoInUse.store(true, std::memory_order_relaxed);

    if (algorithm > MaxCryptoAlgorithm)
        throw EQVLException(10027, msg::CryptoUnknownAlgorithm, {int32_t(algorithm)});
    TCipherMode mode;
    if (!ModeOf(CryptoInfo.CryptoMode, mode))
        throw EQVLException(10028, msg::CryptoUnknownMode, {int32_t(CryptoInfo.CryptoMode)});
    // A raw key longer than the key field would be read past its end: refused.
    if (CryptoInfo.Password.empty() && CryptoInfo.KeyInfo.KeySize > MaxCryptoKeySize)
        throw EQVLException(10031, msg::CryptoInvalidKeySize,
                            {int32_t(CryptoInfo.KeyInfo.KeySize), MaxCryptoKeySize});

    // The cipher class of each algorithm value, in the order of TQVLCryptoAlgorithm.
    using Maker = std::unique_ptr<TDECCipher> (*)();
    // Rijndael and Twofish each appear twice with the same class, because their 128 and 256
    // variants differ only in the password digest that KeyCipher picks. With a raw key, KeySize
    // decides and both variants are keyed alike.
    static constexpr Maker Makers[] = {
        nullptr,                       // craNone
        &MakeCipher<TCipher_Rijndael>, // craRijndael_128
        &MakeCipher<TCipher_Rijndael>, // craRijndael_256
        &MakeCipher<TCipher_Blowfish>, // craBlowfish
        &MakeCipher<TCipher_Twofish>,  // craTwofish_128
        &MakeCipher<TCipher_Twofish>,  // craTwofish_256
        &MakeCipher<TCipher_Square>,   // craSquare
        &MakeCipher<TCipher_1DES>,     // craDES_Single_8
        &MakeCipher<TCipher_2DES>,     // craDES_Double_8
        &MakeCipher<TCipher_2DDES>,    // craDES_Double_16
        &MakeCipher<TCipher_3DES>,     // craDES_Triple_8
        &MakeCipher<TCipher_3DDES>,    // craDES_Triple_16
        &MakeCipher<TCipher_3TDES>,    // craDES_Triple_24
    };
    // Entries are found by position, so a new algorithm needs its row at the matching index; this
    // catches a missing row but not a swapped one.
    static_assert(std::size(Makers) == MaxCryptoAlgorithm + 1);
    // The algorithm is 1 to 12 here, since 0 returned early and larger values raised, so the null
    // entry is not called.
    std::unique_ptr<TDECCipher> cipher = Makers[algorithm]();
    KeyCipher(*cipher, CryptoInfo, mode);
    return cipher;
}

} // namespace

TQVLBufferCoder::TQVLBufferCoder(const TQVLCryptoInfo& CryptoInfo)
    : FCipher(CreateCipher(CryptoInfo)) {}

// Defined here because the header only forward-declares TDECCipher, and unique_ptr needs the
// complete type to delete it.
TQVLBufferCoder::~TQVLBufferCoder() = default;

// Shared body of Encrypt and Decrypt. Without a cipher it returns before looking at Size, so
// craNone accepts even a negative size.
void TQVLBufferCoder::Code(void* Buffer, int32_t Size, bool Encrypting) {
    if (FCipher == nullptr) return;
    if (Size < 0) throw ERangeError();
    if (Size == 0) return;
    // Back to the start vector (and the saved key schedule) as a newly keyed cipher has them.
    if (FUsed) FCipher->Done();
    // Set before coding, so that if Encode or Decode raises, the next call still resets the cipher
    // first.
    FUsed = true;
    if (Encrypting)
        FCipher->Encode(Buffer, Buffer, static_cast<std::size_t>(Size));
    else
        FCipher->Decode(Buffer, Buffer, static_cast<std::size_t>(Size));
}

void TQVLBufferCoder::Encrypt(void* Buffer, int32_t Size) {
    Code(Buffer, Size, true);
}

void TQVLBufferCoder::Decrypt(void* Buffer, int32_t Size) {
    Code(Buffer, Size, false);
}

// Keys a cipher for this one call and frees it at the end of the statement; callers with many
// small buffers do better to keep a TQVLBufferCoder.
void EncryptBuffer(const TQVLCryptoInfo& CryptoInfo, void* Buffer, int32_t Size) {
    TQVLBufferCoder(CryptoInfo).Encrypt(Buffer, Size);
}

void DecryptBuffer(const TQVLCryptoInfo& CryptoInfo, void* Buffer, int32_t Size) {
    TQVLBufferCoder(CryptoInfo).Decrypt(Buffer, Size);
}

uint32_t GetBufferCRC32(uint32_t Start, const void* Buffer, int32_t Size) {
    if (Size < 0) throw ERangeError();
    return CalcCRC32(Start, Buffer, Size);
}

void FillRandomBuffer(void* Buffer, int32_t Size) {
    auto* p = static_cast<uint8_t*>(Buffer);
    // A negative Size becomes 0 here; cast directly, it would turn into a huge unsigned count.
    std::size_t remaining = Size > 0 ? static_cast<std::size_t>(Size) : 0;
    // getrandom may deliver less than asked, so the loop continues from where it stopped: if 100
    // of 256 bytes arrive, the next call asks for 156 at offset 100.
    while (remaining > 0) {
        const ssize_t got = getrandom(p, remaining, 0);
        if (got < 0) {
            // A call interrupted by a signal delivered nothing, so p and remaining still hold and
            // the same request is repeated.
            if (errno == EINTR || errno == EAGAIN) continue;
            throw EQVLException(10728, msg::CryptoRandomFailed, {std::strerror(errno)});
        }
        p += got;
        remaining -= static_cast<std::size_t>(got);
    }
}

void MakeCryptoHeader(const TQVLCryptoInfo& CryptoInfo, TQVLCryptoHeader& Header) {
    Header.CryptoAlgorithm = CryptoInfo.CryptoAlgorithm;
    // For craNone just the algorithm byte is written; the other header fields keep what the caller
    // had in them.
    if (CryptoInfo.CryptoAlgorithm == craNone) return;
    uint8_t* block = Header.ControlBlock.Data;
    FillRandomBuffer(block, sizeof(Header.ControlBlock.Data));
    // Must come before EncryptBuffer, which overwrites the block in place: the check compares
    // against the CRC of the plain bytes.
    const uint32_t crc = GetBufferCRC32(0, block, sizeof(Header.ControlBlock.Data));
    // The header is packed and may lie at any address, so the CRC is copied bytewise at its
    // offset, 256, instead of through a uint32_t pointer.
    std::memcpy(reinterpret_cast<uint8_t*>(&Header) + offsetof(TQVLCryptoHeader, ControlBlockCRC),
                &crc, sizeof(crc));
    Header.CryptoMode = CryptoInfo.CryptoMode;
    EncryptBuffer(CryptoInfo, block, sizeof(Header.ControlBlock.Data));
    Header.CryptoAskPassword = CryptoInfo.Password.empty() ? 0 : 1;
}

bool IsCryptoHeaderValid(const TQVLCryptoHeader& Header, const TQVLCryptoInfo& CryptoInfo) {
    if (CryptoInfo.CryptoAlgorithm == craNone) return true;
    TQVLCryptoControlBlock block;
    // Decryption works in place, so it runs on a copy and the caller's header stays encrypted and
    // can be checked again with other parameters.
    std::memcpy(&block, &Header.ControlBlock, sizeof(block));
    uint32_t storedCRC;
    std::memcpy(&storedCRC,
                reinterpret_cast<const uint8_t*>(&Header) +
                    offsetof(TQVLCryptoHeader, ControlBlockCRC),
                sizeof(storedCRC));
    try {
        // ECB needs whole blocks: with 24-byte blocks, 256 leaves a remainder of 16 and the cipher
        // raises. Errors about an unknown algorithm, mode or key size are not caught here and
        // reach the caller.
        DecryptBuffer(CryptoInfo, block.Data, sizeof(block.Data));
    } catch (const EDECException&) {
        // Parameters that cannot code the control block (ECB with a 24-byte cipher block)
        // protect no data: they are not the right ones.
        WipeBuffer(&block, sizeof(block));
        return false;
    }
    // A wrong key yields bytes whose CRC matches only by chance, about once in 2^32 tries. The
    // result is kept in a variable so the plain block can be wiped before returning.
    const bool valid = GetBufferCRC32(0, block.Data, sizeof(block.Data)) == storedCRC;
    WipeBuffer(&block, sizeof(block));
    return valid;
}

} // namespace qvl
