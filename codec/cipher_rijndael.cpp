#include "codec/cipher_rijndael.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVL_AESNI 1
#endif

#include "platform/endian.h"

namespace qvl {

namespace {

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return r;
}

struct Tables {
    uint8_t S[256]{}, Si[256]{};
    uint32_t Te[4][256]{}, Td[4][256]{};
};

constexpr Tables MakeTables() {
    Tables t;
    // Inverses through logarithms to the generator 3.
    uint8_t exp[255]{}, log[256]{};
    uint8_t g = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = g;
        log[g] = static_cast<uint8_t>(i);
        g = static_cast<uint8_t>(g ^ (g << 1) ^ ((g & 0x80) ? 0x1B : 0));
    }
    for (int x = 0; x < 256; ++x) {
        uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
        uint8_t s = inv;
        uint8_t r = inv;
        for (int i = 0; i < 4; ++i) {
            r = static_cast<uint8_t>((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.S[x] = s;
        t.Si[s] = static_cast<uint8_t>(x);
    }
    auto rot = [](uint32_t v, int b) { return b ? (v >> (8 * b)) | (v << (32 - 8 * b)) : v; };
    for (int x = 0; x < 256; ++x) {
        uint8_t s = t.S[x];
        uint32_t e =
            (uint32_t(Mul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | Mul(s, 3);
        uint8_t si = t.Si[x];
        uint32_t d = (uint32_t(Mul(si, 14)) << 24) | (uint32_t(Mul(si, 9)) << 16) |
                     (uint32_t(Mul(si, 13)) << 8) | Mul(si, 11);
        for (int b = 0; b < 4; ++b) {
            t.Te[b][x] = rot(e, b);
            t.Td[b][x] = rot(d, b);
        }
    }
    return t;
}

constexpr Tables T = MakeTables();

inline uint32_t LoadBE(const uint8_t* p) {
    return ByteSwap32(LoadLE<uint32_t>(p));
}
inline void StoreBE(uint8_t* p, uint32_t v) {
    StoreLE<uint32_t>(p, ByteSwap32(v));
}

inline uint32_t SubWord(uint32_t w) {
    return (uint32_t(T.S[w >> 24]) << 24) | (uint32_t(T.S[(w >> 16) & 255]) << 16) |
           (uint32_t(T.S[(w >> 8) & 255]) << 8) | T.S[w & 255];
}

// Inverse MixColumns of one round-key word.
inline uint32_t InvMix(uint32_t w) {
    return T.Td[0][T.S[w >> 24]] ^ T.Td[1][T.S[(w >> 16) & 255]] ^ T.Td[2][T.S[(w >> 8) & 255]] ^
           T.Td[3][T.S[w & 255]];
}

std::atomic<bool> HardwareEnabled{true};

#ifdef QVL_AESNI
__attribute__((target("aes,sse2"))) void HardwareEncrypt(const uint32_t* rk, int rounds,
                                                         const void* in, void* out) {
    auto key = [rk](int r) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
    };
    __m128i b = _mm_xor_si128(_mm_loadu_si128(static_cast<const __m128i*>(in)), key(0));
    for (int r = 1; r < rounds; ++r)
        b = _mm_aesenc_si128(b, key(r));
    _mm_storeu_si128(static_cast<__m128i*>(out), _mm_aesenclast_si128(b, key(rounds)));
}

// The decryption keys are the equivalent-inverse-cipher schedule the instructions expect.
__attribute__((target("aes,sse2"))) void HardwareDecrypt(const uint32_t* rk, int rounds,
                                                         const void* in, void* out) {
    auto key = [rk](int r) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
    };
    __m128i b = _mm_xor_si128(_mm_loadu_si128(static_cast<const __m128i*>(in)), key(0));
    for (int r = 1; r < rounds; ++r)
        b = _mm_aesdec_si128(b, key(r));
    _mm_storeu_si128(static_cast<__m128i*>(out), _mm_aesdeclast_si128(b, key(rounds)));
}
#endif

} // namespace

bool RijndaelHardwareAvailable() noexcept {
#ifdef QVL_AESNI
    static const bool available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return available;
#else
    return false;
#endif
}

void SetRijndaelHardware(bool Enabled) noexcept {
    HardwareEnabled.store(Enabled, std::memory_order_relaxed);
}

void TCipher_Rijndael::SetupKey(const uint8_t* Key, std::size_t Size) {
    uint8_t k[32] = {};
    std::size_t len = Size > 32 ? 32 : Size;
    if (len) std::memcpy(k, Key, len);
    int nk = Size <= 16 ? 4 : Size <= 24 ? 6 : 8;
    FRounds = nk + 6;
    const int words = 4 * (FRounds + 1);
    // Round keys are computed as big-endian words and stored in the key-schedule area in byte
    // order (encryption keys, then the decryption keys), the layout the AES instructions use.
    uint32_t ek[60], dk[60];
    for (int i = 0; i < nk; ++i)
        ek[i] = LoadBE(k + 4 * i);
    uint32_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        uint32_t t = ek[i - 1];
        if (i % nk == 0) {
            t = SubWord((t << 8) | (t >> 24)) ^ (rcon << 24);
            rcon = Mul(static_cast<uint8_t>(rcon), 2);
        } else if (nk > 6 && i % nk == 4) {
            t = SubWord(t);
        }
        ek[i] = ek[i - nk] ^ t;
    }
    // Equivalent inverse cipher: round keys in reverse order, inner ones through InvMixColumns.
    for (int r = 0; r <= FRounds; ++r)
        for (int c = 0; c < 4; ++c) {
            uint32_t w = ek[4 * (FRounds - r) + c];
            dk[4 * r + c] = (r == 0 || r == FRounds) ? w : InvMix(w);
        }
    uint32_t* area = UserWords();
    for (int i = 0; i < words; ++i) {
        area[i] = ByteSwap32(ek[i]);
        area[60 + i] = ByteSwap32(dk[i]);
    }
    FHardware = RijndaelHardwareAvailable() && HardwareEnabled.load(std::memory_order_relaxed);
    WipeBuffer(k, sizeof(k));
    WipeBuffer(ek, sizeof(ek));
    WipeBuffer(dk, sizeof(dk));
}

void TCipher_Rijndael::EncryptBlock(const void* Source, void* Dest, std::size_t Size) {
    if (Size != 16) throw EAssertionFailed();
#ifdef QVL_AESNI
    if (FHardware) return HardwareEncrypt(UserWords(), FRounds, Source, Dest);
#endif
    const uint32_t* rk = UserWords();
    auto* in = static_cast<const uint8_t*>(Source);
    uint32_t s0 = LoadBE(in) ^ ByteSwap32(rk[0]), s1 = LoadBE(in + 4) ^ ByteSwap32(rk[1]),
             s2 = LoadBE(in + 8) ^ ByteSwap32(rk[2]), s3 = LoadBE(in + 12) ^ ByteSwap32(rk[3]);
    for (int r = 1; r < FRounds; ++r) {
        rk += 4;
        uint32_t t0 = T.Te[0][s0 >> 24] ^ T.Te[1][(s1 >> 16) & 255] ^ T.Te[2][(s2 >> 8) & 255] ^
                      T.Te[3][s3 & 255] ^ ByteSwap32(rk[0]);
        uint32_t t1 = T.Te[0][s1 >> 24] ^ T.Te[1][(s2 >> 16) & 255] ^ T.Te[2][(s3 >> 8) & 255] ^
                      T.Te[3][s0 & 255] ^ ByteSwap32(rk[1]);
        uint32_t t2 = T.Te[0][s2 >> 24] ^ T.Te[1][(s3 >> 16) & 255] ^ T.Te[2][(s0 >> 8) & 255] ^
                      T.Te[3][s1 & 255] ^ ByteSwap32(rk[2]);
        uint32_t t3 = T.Te[0][s3 >> 24] ^ T.Te[1][(s0 >> 16) & 255] ^ T.Te[2][(s1 >> 8) & 255] ^
                      T.Te[3][s2 & 255] ^ ByteSwap32(rk[3]);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t(T.S[a >> 24]) << 24) | (uint32_t(T.S[(b >> 16) & 255]) << 16) |
                (uint32_t(T.S[(c >> 8) & 255]) << 8) | T.S[d & 255]) ^
               k;
    };
    auto* out = static_cast<uint8_t*>(Dest);
    StoreBE(out, last(s0, s1, s2, s3, ByteSwap32(rk[0])));
    StoreBE(out + 4, last(s1, s2, s3, s0, ByteSwap32(rk[1])));
    StoreBE(out + 8, last(s2, s3, s0, s1, ByteSwap32(rk[2])));
    StoreBE(out + 12, last(s3, s0, s1, s2, ByteSwap32(rk[3])));
}

void TCipher_Rijndael::DecryptBlock(const void* Source, void* Dest, std::size_t Size) {
    if (Size != 16) throw EAssertionFailed();
#ifdef QVL_AESNI
    if (FHardware) return HardwareDecrypt(UserWords() + 60, FRounds, Source, Dest);
#endif
    const uint32_t* rk = UserWords() + 60;
    auto* in = static_cast<const uint8_t*>(Source);
    uint32_t s0 = LoadBE(in) ^ ByteSwap32(rk[0]), s1 = LoadBE(in + 4) ^ ByteSwap32(rk[1]),
             s2 = LoadBE(in + 8) ^ ByteSwap32(rk[2]), s3 = LoadBE(in + 12) ^ ByteSwap32(rk[3]);
    for (int r = 1; r < FRounds; ++r) {
        rk += 4;
        uint32_t t0 = T.Td[0][s0 >> 24] ^ T.Td[1][(s3 >> 16) & 255] ^ T.Td[2][(s2 >> 8) & 255] ^
                      T.Td[3][s1 & 255] ^ ByteSwap32(rk[0]);
        uint32_t t1 = T.Td[0][s1 >> 24] ^ T.Td[1][(s0 >> 16) & 255] ^ T.Td[2][(s3 >> 8) & 255] ^
                      T.Td[3][s2 & 255] ^ ByteSwap32(rk[1]);
        uint32_t t2 = T.Td[0][s2 >> 24] ^ T.Td[1][(s1 >> 16) & 255] ^ T.Td[2][(s0 >> 8) & 255] ^
                      T.Td[3][s3 & 255] ^ ByteSwap32(rk[2]);
        uint32_t t3 = T.Td[0][s3 >> 24] ^ T.Td[1][(s2 >> 16) & 255] ^ T.Td[2][(s1 >> 8) & 255] ^
                      T.Td[3][s0 & 255] ^ ByteSwap32(rk[3]);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t(T.Si[a >> 24]) << 24) | (uint32_t(T.Si[(b >> 16) & 255]) << 16) |
                (uint32_t(T.Si[(c >> 8) & 255]) << 8) | T.Si[d & 255]) ^
               k;
    };
    auto* out = static_cast<uint8_t*>(Dest);
    StoreBE(out, last(s0, s3, s2, s1, ByteSwap32(rk[0])));
    StoreBE(out + 4, last(s1, s0, s3, s2, ByteSwap32(rk[1])));
    StoreBE(out + 8, last(s2, s1, s0, s3, ByteSwap32(rk[2])));
    StoreBE(out + 12, last(s3, s2, s1, s0, ByteSwap32(rk[3])));
}

} // namespace qvl
