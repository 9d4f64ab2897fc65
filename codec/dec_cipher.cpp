#include "codec/dec_cipher.h"

#include <algorithm>
#include <cstring>

#include "core/messages.h"

namespace qvl {

TDECCipher::TDECCipher(const TCipherContext& Context) {
    FBufferSize = static_cast<std::size_t>(Context.BufferSize);
    FUserSize = static_cast<std::size_t>(Context.UserSize);
    FDataSize = 3 * FBufferSize + FUserSize * (Context.UserSave ? 2 : 1);
    FData = std::make_unique<uint32_t[]>((FDataSize + 3) / 4 + 1);
    auto* base = reinterpret_cast<uint8_t*>(FData.get());
    FVector = base;
    FFeedback = base + FBufferSize;
    FBuffer = base + 2 * FBufferSize;
    FUser = base + 3 * FBufferSize;
    FUserWords = FData.get() + (3 * FBufferSize) / 4;
    FUserSave = Context.UserSave ? FUser + FUserSize : nullptr;
    Protect();
}

TDECCipher::~TDECCipher() {
    Protect();
    FBuffer = FVector = FFeedback = FUser = FUserSave = nullptr;
    FUserWords = nullptr;
}

void TDECCipher::Protect() noexcept {
    FState = csNew;
    FBufferIndex = 0;
    WipeBuffer(FData.get(), FDataSize);
}

void TDECCipher::SetMode(TCipherMode Value) {
    if (Value != FMode && (FState == csEncode || FState == csDecode || FState == csPadded)) Done();
    FMode = Value;
}

void TDECCipher::Init(const void* Key, std::size_t KeySize, const void* IVector,
                      std::size_t IVectorSize, uint8_t IFiller) {
    Protect();
    SetupKey(static_cast<const uint8_t*>(Key), Key ? KeySize : 0);
    if (FUserSave) std::memcpy(FUserSave, FUser, FUserSize);
    std::memset(FVector, IFiller, FBufferSize);
    if (IVector && IVectorSize != 0) {
        // A vector longer than the block is cut to the block: it must never reach the feedback
        // register, the scratch block or the key schedule behind the vector area.
        std::memcpy(FVector, IVector, std::min(IVectorSize, FBufferSize));
    } else {
        EncryptBlock(FVector, FVector, FBufferSize);
        if (FUserSave) std::memcpy(FUser, FUserSave, FUserSize);
    }
    std::memcpy(FFeedback, FVector, FBufferSize);
    FBufferIndex = 0;
    FState = csInitialized;
}

void TDECCipher::Init(std::string_view Key, std::string_view IVector, uint8_t IFiller) {
    Init(Key.data(), Key.size(), IVector.data(), IVector.size(), IFiller);
}

void TDECCipher::Done() {
    if (FState == csDone) return;
    FState = csDone;
    FBufferIndex = 0;
    EncryptBlock(FFeedback, FBuffer, FBufferSize);
    std::memcpy(FFeedback, FVector, FBufferSize);
    if (FUserSave) std::memcpy(FUser, FUserSave, FUserSize);
}

void TDECCipher::CheckState(bool Encoding) const {
    TCipherState working = Encoding ? csEncode : csDecode;
    if (FState == csInitialized || FState == working || FState == csDone) return;
    if (FState == csPadded) throw EDECException(msg::DECCipherPadded);
    throw EDECException(msg::DECCipherInvalidState);
}

// The byte-wise feedback rules, one block encryption per byte: B := E(F), shift F, then the
// new last register byte is the cipher byte (cmCFB8), the old last byte xor the cipher byte
// (cmCFS8) or the keystream byte (cmOFB8).
void TDECCipher::CodeBytes(const uint8_t* S, uint8_t* D, std::size_t Size, TCipherMode Rule,
                           bool Encoding) {
    const std::size_t n = FBufferSize;
    for (std::size_t i = 0; i < Size; ++i) {
        EncryptBlock(FFeedback, FBuffer, n);
        std::memmove(FFeedback, FFeedback + 1, n - 1);
        const uint8_t in = S[i];
        const uint8_t out = in ^ FBuffer[0];
        const uint8_t c = Encoding ? out : in; // the cipher byte
        if (Rule == cmCFB8)
            FFeedback[n - 1] = c;
        else if (Rule == cmCFS8)
            FFeedback[n - 1] ^= c;
        else // cmOFB8
            FFeedback[n - 1] = FBuffer[0];
        D[i] = out;
    }
}

void TDECCipher::EncryptBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count) {
    const std::size_t n = FBufferSize;
    for (std::size_t i = 0; i < Count; ++i)
        EncryptBlock(Source + i * n, Dest + i * n, n);
}

void TDECCipher::DecryptBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count) {
    const std::size_t n = FBufferSize;
    for (std::size_t i = 0; i < Count; ++i)
        DecryptBlock(Source + i * n, Dest + i * n, n);
}

bool TDECCipher::DecryptChainedBlocks(const uint8_t*, uint8_t*, std::size_t, bool) {
    return false;
}

namespace {

// Bytes decrypted in one batch by the chained modes: eight 16-byte blocks in flight.
constexpr std::size_t ChainBatchBytes = 128;

// Chained decryption of Count blocks of N bytes (8 or 16) whose block decryptions are at P:
// D := P xor F, then F := F xor C (XorChain) or F := C. The register stays in locals for the
// whole run; each cipher word is read before the plain word is stored, so D may be C.
template <std::size_t N>
void UnchainBlocks(const uint8_t* C, const uint8_t* P, uint8_t* D, uint8_t* F, std::size_t Count,
                   bool XorChain) noexcept {
    constexpr std::size_t W = N / 8;
    uint64_t f[W];
    std::memcpy(f, F, N);
    for (std::size_t i = 0; i < Count; ++i, C += N, P += N, D += N)
        for (std::size_t k = 0; k < W; ++k) {
            uint64_t c, p;
            std::memcpy(&c, C + 8 * k, 8);
            std::memcpy(&p, P + 8 * k, 8);
            const uint64_t d = p ^ f[k];
            f[k] = XorChain ? f[k] ^ c : c;
            std::memcpy(D + 8 * k, &d, 8);
        }
    std::memcpy(F, f, N);
}

} // namespace

// cmCTSx and cmCBCx: chained whole blocks (F := F xor C, or F := C), then a tail coded byte by
// byte with the cmCFS8 or cmCFB8 rule, which pads the message. Decryption does not depend on the
// previous block's result, so it runs in batches of blocks.
void TDECCipher::CodeChained(const uint8_t* S, uint8_t* D, std::size_t Size, bool Encoding) {
    const std::size_t n = FBufferSize;
    const bool xorChain = FMode == cmCTSx;
    const std::size_t whole = Size - Size % n;
    if (Encoding) {
        for (std::size_t i = 0; i < whole; i += n) {
            XorBytes(FBuffer, S + i, FFeedback, n);
            EncryptBlock(FBuffer, D + i, n);
            if (xorChain)
                XorBytes(FFeedback, FFeedback, D + i, n);
            else
                std::memcpy(FFeedback, D + i, n);
        }
    } else if (whole > 0 && DecryptChainedBlocks(S, D, whole / n, xorChain)) {
    } else if (n == 8 || n == 16) {
        alignas(16) uint8_t plain[ChainBatchBytes];
        const std::size_t batch = ChainBatchBytes / n * n;
        for (std::size_t i = 0; i < whole; i += batch) {
            const std::size_t bytes = std::min(batch, whole - i);
            DecryptBlocks(S + i, plain, bytes / n);
            if (n == 16)
                UnchainBlocks<16>(S + i, plain, D + i, FFeedback, bytes / n, xorChain);
            else
                UnchainBlocks<8>(S + i, plain, D + i, FFeedback, bytes / n, xorChain);
        }
        WipeBuffer(plain, sizeof(plain));
    } else {
        for (std::size_t i = 0; i < whole; i += n) {
            DecryptBlock(S + i, FBuffer, n);
            // The cipher byte is read before the plain byte overwrites it (in place).
            for (std::size_t k = 0; k < n; ++k) {
                const uint8_t c = S[i + k];
                D[i + k] = FBuffer[k] ^ FFeedback[k];
                FFeedback[k] = xorChain ? static_cast<uint8_t>(FFeedback[k] ^ c) : c;
            }
        }
    }
    FState = Encoding ? csEncode : csDecode;
    if (whole < Size) {
        CodeBytes(S + whole, D + whole, Size - whole, xorChain ? cmCFS8 : cmCFB8, Encoding);
        FState = csPadded;
    }
}

// cmCFBx, cmOFBx and cmCFSx: full-block feedback that may continue a partial block left by the
// previous call. The keystream block is FBuffer (cmCFBx, cmCFSx) or the register itself (cmOFBx).
void TDECCipher::CodeBlockFeedback(const uint8_t* S, uint8_t* D, std::size_t Size, bool Encoding) {
    const std::size_t n = FBufferSize;
    const TCipherMode mode = FMode;
    FState = Encoding ? csEncode : csDecode;

    // Codes bytes [from, to) of the current keystream block, input S[0..], output D[0..].
    auto codeRun = [&](const uint8_t* s, uint8_t* d, std::size_t from, std::size_t to) {
        if (mode == cmOFBx) {
            XorBytes(d, s, FFeedback + from, to - from);
            return;
        }
        for (std::size_t k = from; k < to; ++k, ++s, ++d) {
            const uint8_t in = *s;
            const uint8_t out = in ^ FBuffer[k];
            const uint8_t c = Encoding ? out : in; // the cipher byte
            if (mode == cmCFBx)
                FFeedback[k] = c;
            else // cmCFSx
                FFeedback[k] ^= c;
            *d = out;
        }
    };
    auto nextKeystream = [&]() {
        if (mode == cmOFBx)
            EncryptBlock(FFeedback, FFeedback, n);
        else
            EncryptBlock(FFeedback, FBuffer, n);
    };

    if (FBufferIndex > 0) {
        std::size_t a = std::min(n - FBufferIndex, Size);
        codeRun(S, D, FBufferIndex, FBufferIndex + a);
        FBufferIndex += a;
        S += a;
        D += a;
        Size -= a;
        if (FBufferIndex < n) return;
        FBufferIndex = 0;
    }
    while (Size > n) {
        nextKeystream();
        codeRun(S, D, 0, n);
        S += n;
        D += n;
        Size -= n;
    }
    if (Size > 0) {
        nextKeystream();
        codeRun(S, D, 0, Size);
        FBufferIndex = Size;
    }
}

void TDECCipher::CodeECB(const uint8_t* S, uint8_t* D, std::size_t Size, bool Encoding) {
    const std::size_t n = FBufferSize;
    // A length that is not a whole number of blocks is refused before any byte is coded.
    if (Size % n != 0) {
        FState = csPadded;
        throw EDECException(msg::DECMessageLength,
                            {std::to_string(static_cast<int>(cmECBx)), static_cast<int32_t>(n)});
    }
    if (Encoding)
        EncryptBlocks(S, D, Size / n);
    else
        DecryptBlocks(S, D, Size / n);
}

void TDECCipher::Code(const void* Source, void* Dest, std::size_t Size, bool Encoding) {
    CheckState(Encoding);
    auto* S = static_cast<const uint8_t*>(Source);
    auto* D = static_cast<uint8_t*>(Dest);
    switch (FMode) {
    case cmCTSx:
    case cmCBCx:
        CodeChained(S, D, Size, Encoding);
        break;
    case cmCFB8:
    case cmOFB8:
    case cmCFS8:
        FState = Encoding ? csEncode : csDecode;
        CodeBytes(S, D, Size, FMode, Encoding);
        break;
    case cmCFBx:
    case cmOFBx:
    case cmCFSx:
        CodeBlockFeedback(S, D, Size, Encoding);
        break;
    case cmECBx:
        CodeECB(S, D, Size, Encoding);
        break;
    }
}

void TDECCipher::Encode(const void* Source, void* Dest, std::size_t Size) {
    Code(Source, Dest, Size, true);
}

void TDECCipher::Decode(const void* Source, void* Dest, std::size_t Size) {
    Code(Source, Dest, Size, false);
}

std::string TDECCipher::CalcMAC(const TDECFormat* Format) {
    Done();
    if (FMode == cmECBx) throw EDECException(msg::DECInvalidMACMode);
    return FormatEncode(Format, FBuffer, FBufferSize);
}

std::string TDECCipher::EncodeBinary(std::string_view Source, const TDECFormat* Format) {
    std::string data(Source);
    Encode(data.data(), data.data(), data.size());
    std::string result = FormatEncode(Format, data.data(), data.size());
    WipeByteString(data);
    return result;
}

std::string TDECCipher::DecodeBinary(std::string_view Source, const TDECFormat* Format) {
    std::string data = FormatDecode(Format, Source);
    Decode(data.data(), data.data(), data.size());
    return data;
}

} // namespace qvl
