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

// The start of every byte of the byte-wise feedback rules: B := E(F), then shift F.
void TDECCipher::NextByteKey() {
    EncryptBlock(FFeedback, FBuffer, FBufferSize);
    std::memmove(FFeedback, FFeedback + 1, FBufferSize - 1);
}

void TDECCipher::EncodeCFS8(const uint8_t* S, uint8_t* D, std::size_t Size) {
    const std::size_t n = FBufferSize;
    for (std::size_t i = 0; i < Size; ++i) {
        NextByteKey();
        uint8_t c = S[i] ^ FBuffer[0];
        FFeedback[n - 1] ^= c;
        D[i] = c;
    }
}

void TDECCipher::DecodeCFS8(const uint8_t* S, uint8_t* D, std::size_t Size) {
    const std::size_t n = FBufferSize;
    for (std::size_t i = 0; i < Size; ++i) {
        NextByteKey();
        uint8_t c = S[i];
        FFeedback[n - 1] ^= c;
        D[i] = c ^ FBuffer[0];
    }
}

void TDECCipher::EncodeCFB8(const uint8_t* S, uint8_t* D, std::size_t Size) {
    const std::size_t n = FBufferSize;
    for (std::size_t i = 0; i < Size; ++i) {
        NextByteKey();
        uint8_t c = S[i] ^ FBuffer[0];
        FFeedback[n - 1] = c;
        D[i] = c;
    }
}

void TDECCipher::DecodeCFB8(const uint8_t* S, uint8_t* D, std::size_t Size) {
    const std::size_t n = FBufferSize;
    for (std::size_t i = 0; i < Size; ++i) {
        NextByteKey();
        uint8_t c = S[i];
        FFeedback[n - 1] = c;
        D[i] = c ^ FBuffer[0];
    }
}

void TDECCipher::CodeOFB8(const uint8_t* S, uint8_t* D, std::size_t Size) {
    const std::size_t n = FBufferSize;
    for (std::size_t i = 0; i < Size; ++i) {
        NextByteKey();
        FFeedback[n - 1] = FBuffer[0];
        D[i] = S[i] ^ FBuffer[0];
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
        for (std::size_t k = from; k < to; ++k, ++s, ++d) {
            uint8_t in = *s;
            switch (mode) {
            case cmOFBx:
                *d = in ^ FFeedback[k];
                break;
            case cmCFBx: {
                uint8_t c = Encoding ? static_cast<uint8_t>(in ^ FBuffer[k]) : in;
                *d = in ^ FBuffer[k];
                FFeedback[k] = c;
                break;
            }
            default: { // cmCFSx
                uint8_t c = Encoding ? static_cast<uint8_t>(in ^ FBuffer[k]) : in;
                *d = in ^ FBuffer[k];
                FFeedback[k] ^= c;
                break;
            }
            }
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
    for (std::size_t i = 0; i < Size; i += n) {
        if (Encoding)
            EncryptBlock(S + i, D + i, n);
        else
            DecryptBlock(S + i, D + i, n);
    }
}

void TDECCipher::Encode(const void* Source, void* Dest, std::size_t Size) {
    CheckState(true);
    auto* S = static_cast<const uint8_t*>(Source);
    auto* D = static_cast<uint8_t*>(Dest);
    const std::size_t n = FBufferSize;
    const std::size_t whole = Size - Size % n;
    switch (FMode) {
    case cmCTSx:
        for (std::size_t i = 0; i < whole; i += n) {
            XorBytes(FBuffer, S + i, FFeedback, n);
            EncryptBlock(FBuffer, D + i, n);
            XorBytes(FFeedback, FFeedback, D + i, n);
        }
        FState = csEncode;
        if (whole < Size) {
            EncodeCFS8(S + whole, D + whole, Size - whole);
            FState = csPadded;
        }
        break;
    case cmCBCx:
        for (std::size_t i = 0; i < whole; i += n) {
            XorBytes(FBuffer, S + i, FFeedback, n);
            EncryptBlock(FBuffer, D + i, n);
            std::memcpy(FFeedback, D + i, n);
        }
        FState = csEncode;
        if (whole < Size) {
            EncodeCFB8(S + whole, D + whole, Size - whole);
            FState = csPadded;
        }
        break;
    case cmCFB8:
        FState = csEncode;
        EncodeCFB8(S, D, Size);
        break;
    case cmOFB8:
        FState = csEncode;
        CodeOFB8(S, D, Size);
        break;
    case cmCFS8:
        FState = csEncode;
        EncodeCFS8(S, D, Size);
        break;
    case cmCFBx:
    case cmOFBx:
    case cmCFSx:
        CodeBlockFeedback(S, D, Size, true);
        break;
    case cmECBx:
        CodeECB(S, D, Size, true);
        break;
    }
}

void TDECCipher::Decode(const void* Source, void* Dest, std::size_t Size) {
    CheckState(false);
    auto* S = static_cast<const uint8_t*>(Source);
    auto* D = static_cast<uint8_t*>(Dest);
    const std::size_t n = FBufferSize;
    const std::size_t whole = Size - Size % n;
    switch (FMode) {
    case cmCTSx:
        for (std::size_t i = 0; i < whole; i += n) {
            DecryptBlock(S + i, FBuffer, n);
            for (std::size_t k = 0; k < n; ++k) {
                uint8_t c = S[i + k];
                D[i + k] = FBuffer[k] ^ FFeedback[k];
                FFeedback[k] ^= c;
            }
        }
        FState = csDecode;
        if (whole < Size) {
            DecodeCFS8(S + whole, D + whole, Size - whole);
            FState = csPadded;
        }
        break;
    case cmCBCx:
        for (std::size_t i = 0; i < whole; i += n) {
            DecryptBlock(S + i, FBuffer, n);
            for (std::size_t k = 0; k < n; ++k) {
                uint8_t c = S[i + k];
                D[i + k] = FBuffer[k] ^ FFeedback[k];
                FFeedback[k] = c;
            }
        }
        FState = csDecode;
        if (whole < Size) {
            DecodeCFB8(S + whole, D + whole, Size - whole);
            FState = csPadded;
        }
        break;
    case cmCFB8:
        FState = csDecode;
        DecodeCFB8(S, D, Size);
        break;
    case cmOFB8:
        FState = csDecode;
        CodeOFB8(S, D, Size);
        break;
    case cmCFS8:
        FState = csDecode;
        DecodeCFS8(S, D, Size);
        break;
    case cmCFBx:
    case cmOFBx:
    case cmCFSx:
        CodeBlockFeedback(S, D, Size, false);
        break;
    case cmECBx:
        CodeECB(S, D, Size, false);
        break;
    }
}

std::string TDECCipher::CalcMAC(const TDECFormat* Format) {
    if (FMode == cmECBx) throw EDECException(msg::DECInvalidMACMode);
    Done();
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
