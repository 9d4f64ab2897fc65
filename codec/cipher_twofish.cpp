/*
 * Turns a key into four key-dependent 256-word tables and 40 subkeys, then runs 16-byte blocks
 * through 16 Feistel rounds. The fixed permutations and matrix columns are worked out at compile
 * time; SetupKey combines them with the key through HByte and H and stores the result in the
 * key-schedule area. EncryptBlock and DecryptBlock take their key material from that area, so
 * SetupKey must run first. DecryptBlock uses the same round subkeys in the opposite order.
 */
#include "codec/cipher_twofish.h"

#include <cstring>

#include "platform/endian.h"

namespace qvl {

namespace {

// The 4-bit permutations that define q0 and q1.
constexpr uint8_t Q0T[4][16] = {
    {0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
    {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
    {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
    {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}};
constexpr uint8_t Q1T[4][16] = {
    {0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
    {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
    {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
    {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}};

constexpr uint8_t MDS[4][4] = {{0x01, 0xEF, 0x5B, 0x5B},
                               {0x5B, 0xEF, 0xEF, 0x01},
                               {0xEF, 0x5B, 0x01, 0xEF},
                               {0xEF, 0x01, 0xEF, 0x5B}};
constexpr uint8_t RS[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                              {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                              {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                              {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Product in GF(2^8) by shift and add, reduced by poly, whose bit 8 clears the overflow. The MDS
// matrix uses 0x169 and the RS matrix 0x14D: different fields, not to be exchanged.
constexpr uint8_t GfMul(uint8_t a, uint8_t b, unsigned poly) {
    unsigned r = 0, x = a;
    while (b) {
        if (b & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
        b >>= 1;
    }
    return static_cast<uint8_t>(r);
}

// Builds one byte of q0 or q1 from two mixing steps on the nibbles, each followed by 4-bit
// lookups. For q0 and x = 0, the first lookups give 8 and 14, the second mix gives 6 and 15, and
// the last lookups give 9 and 10, so the result is 0xA9.
constexpr uint8_t QPerm(const uint8_t (&t)[4][16], uint8_t x) {
    auto ror4 = [](uint8_t v) { return static_cast<uint8_t>(((v >> 1) | (v << 3)) & 15); };
    uint8_t a0 = x >> 4, b0 = x & 15;
    uint8_t a1 = a0 ^ b0, b1 = static_cast<uint8_t>((a0 ^ ror4(b0) ^ (a0 << 3)) & 15);
    uint8_t a2 = t[0][a1], b2 = t[1][b1];
    uint8_t a3 = a2 ^ b2, b3 = static_cast<uint8_t>((a2 ^ ror4(b2) ^ (a2 << 3)) & 15);
    uint8_t a4 = t[2][a3], b4 = t[3][b3];
    return static_cast<uint8_t>((b4 << 4) | a4);
}

struct QTables {
    uint8_t q0[256]{}, q1[256]{};
    uint32_t mds[4][256]{}; // column i of the MDS matrix times a byte
};

constexpr QTables MakeQ() {
    QTables t;
    for (int x = 0; x < 256; ++x) {
        t.q0[x] = QPerm(Q0T, static_cast<uint8_t>(x));
        t.q1[x] = QPerm(Q1T, static_cast<uint8_t>(x));
        for (int i = 0; i < 4; ++i) {
            // Row r goes to byte r. mds[0][1] is column 0 itself, 01 5B EF EF, stored as
            // 0xEFEF5B01.
            uint32_t w = 0;
            for (int r = 0; r < 4; ++r)
                w |= uint32_t(GfMul(MDS[r][i], static_cast<uint8_t>(x), 0x169)) << (8 * r);
            t.mds[i][x] = w;
        }
    }
    return t;
}

constexpr QTables Q = MakeQ();

inline uint32_t Rol(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}
inline uint32_t Ror(uint32_t v, int s) {
    return (v >> s) | (v << (32 - s));
}

// The byte-wise key-dependent permutation of h before the MDS matrix: position i of word X
// with the key words L[0..k-1].
inline uint8_t HByte(int i, uint8_t y, const uint32_t* L, int k) {
    auto b = [&](int w) { return static_cast<uint8_t>(L[w] >> (8 * i)); };
    switch (i) {
    case 0:
        // Longer keys add stages in front: k = 4 runs both ifs, k = 3 the second, k = 2 neither.
        // The key words are used from the last down to L[0], and the order of q0 and q1 differs by
        // position.
        if (k == 4) y = Q.q1[y] ^ b(3);
        if (k >= 3) y = Q.q1[y] ^ b(2);
        return Q.q1[Q.q0[Q.q0[y] ^ b(1)] ^ b(0)];
    case 1:
        if (k == 4) y = Q.q0[y] ^ b(3);
        if (k >= 3) y = Q.q1[y] ^ b(2);
        return Q.q0[Q.q0[Q.q1[y] ^ b(1)] ^ b(0)];
    case 2:
        if (k == 4) y = Q.q0[y] ^ b(3);
        if (k >= 3) y = Q.q0[y] ^ b(2);
        return Q.q1[Q.q1[Q.q0[y] ^ b(1)] ^ b(0)];
    default:
        if (k == 4) y = Q.q1[y] ^ b(3);
        if (k >= 3) y = Q.q0[y] ^ b(2);
        return Q.q0[Q.q1[Q.q1[y] ^ b(1)] ^ b(0)];
    }
}

inline uint32_t H(uint32_t X, const uint32_t* L, int k) {
    return Q.mds[0][HByte(0, static_cast<uint8_t>(X), L, k)] ^
           Q.mds[1][HByte(1, static_cast<uint8_t>(X >> 8), L, k)] ^
           Q.mds[2][HByte(2, static_cast<uint8_t>(X >> 16), L, k)] ^
           Q.mds[3][HByte(3, static_cast<uint8_t>(X >> 24), L, k)];
}

// Key-schedule layout: four key-dependent tables of 256 words, then the 40 subkeys.
constexpr int SubkeyOffset = 1024;

} // namespace

void TCipher_Twofish::SetupKey(const uint8_t* Key, std::size_t Size) {
    uint8_t key[32] = {};
    if (Size) std::memcpy(key, Key, Size < 32 ? Size : 32);
    // Key length in 64-bit units. A 20-byte key gives k = 3 and is used as 24 bytes with zeros at
    // the end.
    const int k = Size <= 16 ? 2 : Size <= 24 ? 3 : 4;
    uint32_t me[4] = {}, mo[4] = {}, s[4] = {};
    for (int i = 0; i < k; ++i) {
        me[i] = LoadLE<uint32_t>(key + 8 * i);
        mo[i] = LoadLE<uint32_t>(key + 8 * i + 4);
        uint32_t w = 0;
        for (int r = 0; r < 4; ++r) {
            uint8_t v = 0;
            for (int j = 0; j < 8; ++j)
                v ^= GfMul(RS[r][j], key[8 * i + j], 0x14D);
            w |= uint32_t(v) << (8 * r);
        }
        // Stored in reverse: with k = 2, key bytes 0-7 give s[1] and bytes 8-15 give s[0].
        s[k - 1 - i] = w;
    }
    uint32_t* sbox = UserWords();
    uint32_t* sub = UserWords() + SubkeyOffset;
    for (int i = 0; i < 20; ++i) {
        // The factor repeats the index in all four bytes: i = 3 gives 0x06060606 with the even key
        // words and 0x07070707 with the odd ones. The sums wrap modulo 2^32.
        uint32_t a = H(0x01010101u * uint32_t(2 * i), me, k);
        uint32_t b = Rol(H(0x01010101u * uint32_t(2 * i + 1), mo, k), 8);
        sub[2 * i] = a + b;
        sub[2 * i + 1] = Rol(a + 2 * b, 9);
    }
    // Folds s and the matrix into the tables, so a round replaces H(x, s, k) by four lookups.
    for (int i = 0; i < 4; ++i)
        for (int x = 0; x < 256; ++x)
            sbox[256 * i + x] = Q.mds[i][HByte(i, static_cast<uint8_t>(x), s, k)];
    WipeBuffer(key, sizeof(key));
    WipeBuffer(me, sizeof(me));
    WipeBuffer(mo, sizeof(mo));
    WipeBuffer(s, sizeof(s));
}

// H(x, s, k) read from the tables. x is expanded four times, so it must have no side effects, and
// sb must be in scope at the use.
#define QVL_G0(x)                                                                                  \
    (sb[(x)&255] ^ sb[256 + (((x) >> 8) & 255)] ^ sb[512 + (((x) >> 16) & 255)] ^                  \
     sb[768 + ((x) >> 24)])
// The same for x rotated left by 8 bits, without doing the rotation.
#define QVL_G1(x)                                                                                  \
    (sb[((x) >> 24)] ^ sb[256 + ((x)&255)] ^ sb[512 + (((x) >> 8) & 255)] ^                        \
     sb[768 + (((x) >> 16) & 255)])

void TCipher_Twofish::EncryptBlock(const void* Source, void* Dest, std::size_t Size) {
    if (Size != 16) throw EAssertionFailed();
    const uint32_t* sb = UserWords();
    const uint32_t* K = UserWords() + SubkeyOffset;
    auto* in = static_cast<const uint8_t*>(Source);
    uint32_t r0 = LoadLE<uint32_t>(in) ^ K[0], r1 = LoadLE<uint32_t>(in + 4) ^ K[1],
             r2 = LoadLE<uint32_t>(in + 8) ^ K[2], r3 = LoadLE<uint32_t>(in + 12) ^ K[3];
    // Two rounds a pass, with the word pairs changing roles instead of being swapped. Round keys
    // start at K[8]; the last pass, r = 14, ends at K[39].
    for (int r = 0; r < 16; r += 2) {
        uint32_t t0 = QVL_G0(r0), t1 = QVL_G1(r1);
        r2 = Ror(r2 ^ (t0 + t1 + K[2 * r + 8]), 1);
        r3 = Rol(r3, 1) ^ (t0 + 2 * t1 + K[2 * r + 9]);
        t0 = QVL_G0(r2);
        t1 = QVL_G1(r3);
        r0 = Ror(r0 ^ (t0 + t1 + K[2 * r + 10]), 1);
        r1 = Rol(r1, 1) ^ (t0 + 2 * t1 + K[2 * r + 11]);
    }
    auto* out = static_cast<uint8_t*>(Dest);
    // All input was read before this, so Dest may be Source. K[4] to K[7] whiten the output.
    StoreLE<uint32_t>(out, r2 ^ K[4]);
    StoreLE<uint32_t>(out + 4, r3 ^ K[5]);
    StoreLE<uint32_t>(out + 8, r0 ^ K[6]);
    StoreLE<uint32_t>(out + 12, r1 ^ K[7]);
}

void TCipher_Twofish::DecryptBlock(const void* Source, void* Dest, std::size_t Size) {
    if (Size != 16) throw EAssertionFailed();
    const uint32_t* sb = UserWords();
    const uint32_t* K = UserWords() + SubkeyOffset;
    auto* in = static_cast<const uint8_t*>(Source);
    uint32_t r2 = LoadLE<uint32_t>(in) ^ K[4], r3 = LoadLE<uint32_t>(in + 4) ^ K[5],
             r0 = LoadLE<uint32_t>(in + 8) ^ K[6], r1 = LoadLE<uint32_t>(in + 12) ^ K[7];
    // Undoes the passes from the last to the first, and within a pass the second round first: r2
    // and r3 are still what that round read, so t0 and t1 come out the same and the xor cancels.
    for (int r = 14; r >= 0; r -= 2) {
        uint32_t t0 = QVL_G0(r2), t1 = QVL_G1(r3);
        // Encryption xored r0 before rotating it right, so here the left rotation comes first; r1
        // is the reverse case.
        r0 = Rol(r0, 1) ^ (t0 + t1 + K[2 * r + 10]);
        r1 = Ror(r1 ^ (t0 + 2 * t1 + K[2 * r + 11]), 1);
        t0 = QVL_G0(r0);
        t1 = QVL_G1(r1);
        r2 = Rol(r2, 1) ^ (t0 + t1 + K[2 * r + 8]);
        r3 = Ror(r3 ^ (t0 + 2 * t1 + K[2 * r + 9]), 1);
    }
    auto* out = static_cast<uint8_t*>(Dest);
    StoreLE<uint32_t>(out, r0 ^ K[0]);
    StoreLE<uint32_t>(out + 4, r1 ^ K[1]);
    StoreLE<uint32_t>(out + 8, r2 ^ K[2]);
    StoreLE<uint32_t>(out + 12, r3 ^ K[3]);
}

#undef QVL_G0
#undef QVL_G1

} // namespace qvl
