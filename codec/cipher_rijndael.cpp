/*
 * Expands an AES key into an encryption and a decryption schedule and runs 16-byte blocks through
 * them, with the x86 AES instructions or with tables built at compile time. SetupKey must come
 * first: it sets the round count, stores both schedules and fixes the path in FHardware. The block
 * methods read that state; single-block calls check the size and go through the multi-block ones,
 * which pick the path. Both paths read the same stored schedules. Chained decryption runs on the
 * instructions alone.
 */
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

// Product in GF(2^8) by shift and add: each set bit of b adds the matching doubling of a, and a
// doubling that overflows 8 bits is reduced with 0x1B. Mul(0x80, 2) doubles 0x80 to 0x100, drops
// the top bit and returns 0x1B.
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return r;
}

// Te[b] and Td[b] join the S-box or its inverse with the column mix, for the byte in position b
// from the top of a big-endian word.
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
        // Multiplies g by 3, as g xor 2g. The powers of 3 run through all 255 nonzero values, so
        // log gets an entry for each x but 0.
        g = static_cast<uint8_t>(g ^ (g << 1) ^ ((g & 0x80) ? 0x1B : 0));
    }
    for (int x = 0; x < 256; ++x) {
        // The inverse of 3^n is 3^(255-n). The % 255 is for x = 1, whose log 0 would otherwise
        // index exp[255], one past the end. 0 has no inverse and maps to 0.
        uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
        uint8_t s = inv;
        uint8_t r = inv;
        // The affine map: inv xor its left rotations by 1 to 4 bits, xor 0x63. For x = 1, inv is
        // 1, the five terms give 0x1F and S[1] is 0x7C.
        for (int i = 0; i < 4; ++i) {
            r = static_cast<uint8_t>((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.S[x] = s;
        t.Si[s] = static_cast<uint8_t>(x);
    }
    // Rotates right by b bytes. b = 0 is split off because a shift by 32 bits is undefined and
    // would not compile in a constant expression.
    auto rot = [](uint32_t v, int b) { return b ? (v >> (8 * b)) | (v << (32 - 8 * b)) : v; };
    for (int x = 0; x < 256; ++x) {
        uint8_t s = t.S[x];
        // A byte's contribution to the mixed column, top byte first: 2s, s, s, 3s. For x = 0, s is
        // 0x63 and the word is 0xC66363A5.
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
    // Td already contains the inverse S-box, so looking up S first cancels it and leaves the
    // column mix alone.
    return T.Td[0][T.S[w >> 24]] ^ T.Td[1][T.S[(w >> 16) & 255]] ^ T.Td[2][T.S[(w >> 8) & 255]] ^
           T.Td[3][T.S[w & 255]];
}

// Read by SetupKey when a key is set. The flag guards no other data, so relaxed ordering is
// enough.
std::atomic<bool> HardwareEnabled{true};

#ifdef QVL_AESNI
// Runs Count blocks through the instructions, eight at a time so that the pipelined AES units
// stay busy (each round of one block waits for the previous round of that block only). Decrypt
// takes the equivalent-inverse-cipher schedule the instructions expect. In and Out are the same
// memory or do not overlap: a batch is read completely before it is written.
template <bool Decrypt>
__attribute__((target("aes,sse2"))) void HardwareBlocks(const uint32_t* rk, int rounds,
                                                        const uint8_t* in, uint8_t* out,
                                                        std::size_t count) {
    // Room for the largest key: 14 rounds need 15 round keys.
    __m128i key[15];
    for (int r = 0; r <= rounds; ++r)
        key[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
// Macros rather than lambdas: a lambda would not inherit the target attribute.
#define QVL_ROUND(b, k) (Decrypt ? _mm_aesdec_si128(b, k) : _mm_aesenc_si128(b, k))
#define QVL_LAST(b, k) (Decrypt ? _mm_aesdeclast_si128(b, k) : _mm_aesenclast_si128(b, k))
#define QVL_LOAD(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define QVL_STORE(p, v) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v)
    for (; count >= 8; count -= 8, in += 128, out += 128) {
        __m128i b0 = _mm_xor_si128(QVL_LOAD(in), key[0]);
        __m128i b1 = _mm_xor_si128(QVL_LOAD(in + 16), key[0]);
        __m128i b2 = _mm_xor_si128(QVL_LOAD(in + 32), key[0]);
        __m128i b3 = _mm_xor_si128(QVL_LOAD(in + 48), key[0]);
        __m128i b4 = _mm_xor_si128(QVL_LOAD(in + 64), key[0]);
        __m128i b5 = _mm_xor_si128(QVL_LOAD(in + 80), key[0]);
        __m128i b6 = _mm_xor_si128(QVL_LOAD(in + 96), key[0]);
        __m128i b7 = _mm_xor_si128(QVL_LOAD(in + 112), key[0]);
        for (int r = 1; r < rounds; ++r) {
            const __m128i k = key[r];
            b0 = QVL_ROUND(b0, k);
            b1 = QVL_ROUND(b1, k);
            b2 = QVL_ROUND(b2, k);
            b3 = QVL_ROUND(b3, k);
            b4 = QVL_ROUND(b4, k);
            b5 = QVL_ROUND(b5, k);
            b6 = QVL_ROUND(b6, k);
            b7 = QVL_ROUND(b7, k);
        }
        const __m128i k = key[rounds];
        QVL_STORE(out, QVL_LAST(b0, k));
        QVL_STORE(out + 16, QVL_LAST(b1, k));
        QVL_STORE(out + 32, QVL_LAST(b2, k));
        QVL_STORE(out + 48, QVL_LAST(b3, k));
        QVL_STORE(out + 64, QVL_LAST(b4, k));
        QVL_STORE(out + 80, QVL_LAST(b5, k));
        QVL_STORE(out + 96, QVL_LAST(b6, k));
        QVL_STORE(out + 112, QVL_LAST(b7, k));
    }
    for (; count > 0; --count, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(QVL_LOAD(in), key[0]);
        for (int r = 1; r < rounds; ++r)
            b = QVL_ROUND(b, key[r]);
        QVL_STORE(out, QVL_LAST(b, key[rounds]));
    }
}

// Chained decryption with the instructions, eight blocks in flight: P := D(C) xor F, then
// F := F xor C (XorChain) or F := C. The register values for a batch are worked out from its
// cipher blocks before any plain block is stored (In may be Out), and folded into the last round
// key (the last round ends with the key xor).
template <bool XorChain>
__attribute__((target("aes,sse2"))) void HardwareUnchain(const uint32_t* rk, int rounds,
                                                         const uint8_t* in, uint8_t* out,
                                                         std::size_t count, uint8_t* feedback) {
    __m128i key[15];
    for (int r = 0; r <= rounds; ++r)
        key[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
    __m128i f = QVL_LOAD(feedback);
// The register after cipher block c. Starting from F0, the second plain block is D(C1) xor F0 xor
// C0 with XorChain and D(C1) xor C0, plain CBC, without.
#define QVL_NEXT(f, c) (XorChain ? _mm_xor_si128(f, c) : (c))
    for (; count >= 8; count -= 8, in += 128, out += 128) {
        __m128i c[8], b[8], l[8];
        for (int j = 0; j < 8; ++j) {
            c[j] = QVL_LOAD(in + 16 * j);
            b[j] = _mm_xor_si128(c[j], key[0]);
        }
        for (int r = 1; r < rounds; ++r) {
            const __m128i k = key[r];
            b[0] = _mm_aesdec_si128(b[0], k);
            b[1] = _mm_aesdec_si128(b[1], k);
            b[2] = _mm_aesdec_si128(b[2], k);
            b[3] = _mm_aesdec_si128(b[3], k);
            b[4] = _mm_aesdec_si128(b[4], k);
            b[5] = _mm_aesdec_si128(b[5], k);
            b[6] = _mm_aesdec_si128(b[6], k);
            b[7] = _mm_aesdec_si128(b[7], k);
        }
        for (int j = 0; j < 8; ++j) {
            l[j] = _mm_xor_si128(key[rounds], f);
            f = QVL_NEXT(f, c[j]);
        }
        for (int j = 0; j < 8; ++j)
            QVL_STORE(out + 16 * j, _mm_aesdeclast_si128(b[j], l[j]));
    }
    for (; count > 0; --count, in += 16, out += 16) {
        // Kept in c because the store below overwrites it when in and out are the same, and f
        // still needs it.
        const __m128i c = QVL_LOAD(in);
        __m128i b = _mm_xor_si128(c, key[0]);
        for (int r = 1; r < rounds; ++r)
            b = _mm_aesdec_si128(b, key[r]);
        QVL_STORE(out, _mm_aesdeclast_si128(b, _mm_xor_si128(key[rounds], f)));
        f = QVL_NEXT(f, c);
    }
    // Hands the register back so that the next call continues the chain where this one stopped.
    QVL_STORE(feedback, f);
}
#undef QVL_ROUND
#undef QVL_LAST
#undef QVL_LOAD
#undef QVL_STORE
#undef QVL_NEXT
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

// Changes nothing for a cipher that is already keyed: it keeps its FHardware until its next
// SetupKey.
void SetRijndaelHardware(bool Enabled) noexcept {
    HardwareEnabled.store(Enabled, std::memory_order_relaxed);
}

void TCipher_Rijndael::SetupKey(const uint8_t* Key, std::size_t Size) {
    uint8_t k[32] = {};
    std::size_t len = Size > 32 ? 32 : Size;
    if (len) std::memcpy(k, Key, len);
    // Key length in 32-bit words. A 20-byte key gives nk = 6: it is padded to 24 bytes, runs 12
    // rounds and needs 52 schedule words. The largest case, nk = 8, needs 60, the size of ek and
    // dk.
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
            // At the start of each group of nk words, the previous word is rotated by a byte and
            // substituted, and a round constant enters the top byte. The constant doubles in the
            // field: 1, 2, 4 up to 0x80, then 0x1B.
            t = SubWord((t << 8) | (t >> 24)) ^ (rcon << 24);
            rcon = Mul(static_cast<uint8_t>(rcon), 2);
        } else if (nk > 6 && i % nk == 4) {
            // 256-bit keys get an extra substitution in the middle of each group of eight words.
            t = SubWord(t);
        }
        ek[i] = ek[i - nk] ^ t;
    }
    // Equivalent inverse cipher: round keys in reverse order, inner ones through InvMixColumns.
    for (int r = 0; r <= FRounds; ++r)
        for (int c = 0; c < 4; ++c) {
            // Column c of the mirrored round. A decryption round mixes the columns before it adds
            // the key, so the inner keys must be mixed too; the first and last keys are added with
            // no mix before them and stay as they are.
            uint32_t w = ek[4 * (FRounds - r) + c];
            dk[4 * r + c] = (r == 0 || r == FRounds) ? w : InvMix(w);
        }
    uint32_t* area = UserWords();
    for (int i = 0; i < words; ++i) {
        area[i] = ByteSwap32(ek[i]);
        // The decryption half starts at word 60 for every key size, so the readers need no
        // size-dependent offset.
        area[60 + i] = ByteSwap32(dk[i]);
    }
    FHardware = RijndaelHardwareAvailable() && HardwareEnabled.load(std::memory_order_relaxed);
    // The locals hold the key and its expansions, so they are cleared before the stack is reused.
    WipeBuffer(k, sizeof(k));
    WipeBuffer(ek, sizeof(ek));
    WipeBuffer(dk, sizeof(dk));
}

void TCipher_Rijndael::EncryptBlock(const void* Source, void* Dest, std::size_t Size) {
    if (Size != 16) throw EAssertionFailed();
    EncryptBlocks(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), 1);
}

void TCipher_Rijndael::DecryptBlock(const void* Source, void* Dest, std::size_t Size) {
    if (Size != 16) throw EAssertionFailed();
    DecryptBlocks(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), 1);
}

void TCipher_Rijndael::EncryptBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count) {
#ifdef QVL_AESNI
    // FHardware is true only after the processor check has passed, so the instructions are reached
    // only where they exist.
    if (FHardware) return HardwareBlocks<false>(UserWords(), FRounds, Source, Dest, Count);
#endif
    for (std::size_t i = 0; i < Count; ++i)
        PortableEncrypt(Source + 16 * i, Dest + 16 * i);
}

void TCipher_Rijndael::DecryptBlocks(const uint8_t* Source, uint8_t* Dest, std::size_t Count) {
#ifdef QVL_AESNI
    if (FHardware) return HardwareBlocks<true>(UserWords() + 60, FRounds, Source, Dest, Count);
#endif
    for (std::size_t i = 0; i < Count; ++i)
        PortableDecrypt(Source + 16 * i, Dest + 16 * i);
}

// Decrypts Count blocks and updates FFeedback if the instructions are in use. false means nothing
// was done: neither Dest nor FFeedback has changed, and the chaining is left to the caller.
bool TCipher_Rijndael::DecryptChainedBlocks(const uint8_t* Source, uint8_t* Dest,
                                            std::size_t Count, bool XorChain) {
#ifdef QVL_AESNI
    if (FHardware) {
        if (XorChain)
            HardwareUnchain<true>(UserWords() + 60, FRounds, Source, Dest, Count, FFeedback);
        else
            HardwareUnchain<false>(UserWords() + 60, FRounds, Source, Dest, Count, FFeedback);
        return true;
    }
#endif
    (void)Source, (void)Dest, (void)Count, (void)XorChain;
    return false;
}

// The table code: one block, In and Out the same memory or apart.
void TCipher_Rijndael::PortableEncrypt(const uint8_t* in, uint8_t* out) const noexcept {
    // The state is four big-endian words, one per column. The stored round keys are in byte order,
    // so ByteSwap32 turns each back into such a word.
    const uint32_t* rk = UserWords();
    uint32_t s0 = LoadBE(in) ^ ByteSwap32(rk[0]), s1 = LoadBE(in + 4) ^ ByteSwap32(rk[1]),
             s2 = LoadBE(in + 8) ^ ByteSwap32(rk[2]), s3 = LoadBE(in + 12) ^ ByteSwap32(rk[3]);
    for (int r = 1; r < FRounds; ++r) {
        rk += 4;
        // One full round in four lookups a column. ShiftRows lies in the choice of words: column 0
        // takes its bytes from s0, s1, s2 and s3, and the other columns follow cyclically.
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
    // The last round substitutes and shifts but does not mix, so it takes plain S bytes instead of
    // Te.
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t(T.S[a >> 24]) << 24) | (uint32_t(T.S[(b >> 16) & 255]) << 16) |
                (uint32_t(T.S[(c >> 8) & 255]) << 8) | T.S[d & 255]) ^
               k;
    };
    StoreBE(out, last(s0, s1, s2, s3, ByteSwap32(rk[0])));
    StoreBE(out + 4, last(s1, s2, s3, s0, ByteSwap32(rk[1])));
    StoreBE(out + 8, last(s2, s3, s0, s1, ByteSwap32(rk[2])));
    StoreBE(out + 12, last(s3, s0, s1, s2, ByteSwap32(rk[3])));
}

// Mirrors PortableEncrypt with the decryption half of the schedule, read forwards because SetupKey
// has already reversed it.
void TCipher_Rijndael::PortableDecrypt(const uint8_t* in, uint8_t* out) const noexcept {
    const uint32_t* rk = UserWords() + 60;
    uint32_t s0 = LoadBE(in) ^ ByteSwap32(rk[0]), s1 = LoadBE(in + 4) ^ ByteSwap32(rk[1]),
             s2 = LoadBE(in + 8) ^ ByteSwap32(rk[2]), s3 = LoadBE(in + 12) ^ ByteSwap32(rk[3]);
    for (int r = 1; r < FRounds; ++r) {
        rk += 4;
        // The rows shift the other way here: column 0 takes its bytes from s0, s3, s2 and s1.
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
    // All input was loaded at the start, which is what lets out be the same memory as in.
    StoreBE(out, last(s0, s3, s2, s1, ByteSwap32(rk[0])));
    StoreBE(out + 4, last(s1, s0, s3, s2, ByteSwap32(rk[1])));
    StoreBE(out + 8, last(s2, s1, s0, s3, ByteSwap32(rk[2])));
    StoreBE(out + 12, last(s3, s2, s1, s0, ByteSwap32(rk[3])));
}

} // namespace qvl
