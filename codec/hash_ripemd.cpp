/*
 * Hashes one 64-byte block at a time for RIPEMD-128 and RIPEMD-256, both built on the same tables
 * and the same Round function. A block is loaded as 16 words and run through two parallel lines of
 * four rounds, and the result is added into FDigest, which carries the state from block to block.
 * The 128-bit hash starts both lines from the same four words and crosses them at the end. The
 * 256-bit hash gives each line its own four words and swaps one word after each round. InitDigest
 * has to set the state before the first block.
 */
#include "codec/hash_ripemd.h"

#include "platform/endian.h"

namespace qvl {

namespace {

// Message word order and rotation amounts of the left and right lines, four rounds of 16 steps.
constexpr uint8_t RL[64] = {0, 1,  2,  3,  4,  5,  6,  7, 8,  9, 10, 11, 12, 13, 14, 15,
                            7, 4,  13, 1,  10, 6,  15, 3, 12, 0, 9,  5,  2,  14, 11, 8,
                            3, 10, 14, 4,  9,  15, 8,  1, 2,  7, 0,  6,  13, 11, 5,  12,
                            1, 9,  11, 10, 0,  8,  12, 4, 13, 3, 7,  15, 14, 5,  6,  2};
// Each row holds every index from 0 to 15 once, so a round uses each message word once per line.
// The first row is (9 * j + 5) mod 16, and each later row is the one above it looked up in the
// second row of RL: 5 becomes RL[16 + 5] = 6, and 6 becomes 15.
constexpr uint8_t RR[64] = {5,  14, 7, 0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                            6,  11, 3, 7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                            15, 5,  1, 3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                            8,  6,  4, 1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr uint8_t SL[64] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                            7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                            11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                            11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr uint8_t SR[64] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                            9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                            9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                            15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
// One constant per round. In both lines the round that uses x ^ y ^ z, the first on the left and
// the last on the right, adds 0.
constexpr uint32_t KL[4] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu};
constexpr uint32_t KR[4] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x00000000u};

inline uint32_t Rol(uint32_t x, unsigned n) noexcept {
    // Needs n from 1 to 31, as a shift by 32 is undefined; the tables hold 5 to 15.
    return (x << n) | (x >> (32 - n));
}

// The four Boolean functions; the left line uses them in rounds 1..4, the right line in
// reverse order.
inline uint32_t F(int round, uint32_t x, uint32_t y, uint32_t z) noexcept {
    switch (round) {
    case 0:
        return x ^ y ^ z;
    case 1:
        // A bitwise choice: y where x has a 1 bit, z where it has a 0. The default case does the
        // same with z choosing between x and y.
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    default:
        return (x & z) | (y & ~z);
    }
}

// One step of a line on (a, b, c, d): a := rol(a + f + x + k, s), then the words rotate.
inline void Step(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t f, uint32_t x,
                 uint32_t k, unsigned s) noexcept {
    // The sum is taken first because a is overwritten next. The moves must keep this order, so
    // that each word is read before it is replaced.
    const uint32_t t = Rol(a + f + x + k, s);
    a = d;
    d = c;
    c = b;
    b = t;
}

// Runs round `round` (0..3) of both lines on the two four-word registers.
inline void Round(int round, const uint32_t* X, uint32_t* L, uint32_t* R) noexcept {
    for (int j = 0; j < 16; ++j) {
        const int i = round * 16 + j;
        // With round 1 and j = 2, i is 18: the left line adds X[13] and rotates by 8 using
        // function 1, the right line adds X[3] and rotates by 15 using function 2.
        Step(L[0], L[1], L[2], L[3], F(round, L[1], L[2], L[3]), X[RL[i]], KL[round], SL[i]);
        Step(R[0], R[1], R[2], R[3], F(3 - round, R[1], R[2], R[3]), X[RR[i]], KR[round], SR[i]);
    }
}

void LoadWords(const uint8_t* Block, uint32_t* X) noexcept {
    for (int i = 0; i < 16; ++i)
        X[i] = LoadLE<uint32_t>(Block + 4 * i);
}

} // namespace

void THash_RipeMD128::HashBlock(const uint8_t* Block) {
    uint32_t X[16];
    LoadWords(Block, X);
    uint32_t L[4] = {FDigest[0], FDigest[1], FDigest[2], FDigest[3]};
    uint32_t R[4] = {FDigest[0], FDigest[1], FDigest[2], FDigest[3]};
    for (int round = 0; round < 4; ++round)
        Round(round, X, L, R);
    // Each new word adds an old word, one from L and one from R, all at different positions. The
    // sum for word 0 waits in t because the old FDigest[0] is still needed for word 3.
    const uint32_t t = FDigest[1] + L[2] + R[3];
    FDigest[1] = FDigest[2] + L[3] + R[0];
    FDigest[2] = FDigest[3] + L[0] + R[1];
    FDigest[3] = FDigest[0] + L[1] + R[2];
    FDigest[0] = t;
    // Clears the message words so that they do not stay behind on the stack.
    WipeBuffer(X, sizeof(X));
}

std::string THash_RipeMD128::CalcBuffer(const void* Buffer, int32_t Size,
                                        const TDECFormat* Format) {
    THash_RipeMD128 hash;
    return CalcWith(hash, Buffer, Size, Format);
}

std::string THash_RipeMD128::CalcBinary(std::string_view Data, const TDECFormat* Format) {
    return CalcBuffer(Data.data(), static_cast<int32_t>(Data.size()), Format);
}

void THash_RipeMD256::InitDigest() {
    THashBaseMD4::InitDigest();
    // Words 4 to 7 start the right line. They are set after the base call, so they hold whatever
    // the base stores there.
    FDigest[4] = 0x76543210u;
    FDigest[5] = 0xFEDCBA98u;
    FDigest[6] = 0x89ABCDEFu;
    FDigest[7] = 0x01234567u;
}

void THash_RipeMD256::HashBlock(const uint8_t* Block) {
    uint32_t X[16];
    LoadWords(Block, X);
    uint32_t L[4] = {FDigest[0], FDigest[1], FDigest[2], FDigest[3]};
    uint32_t R[4] = {FDigest[4], FDigest[5], FDigest[6], FDigest[7]};
    // After each round one word is exchanged between the lines: A, then B, C and D.
    for (int round = 0; round < 4; ++round) {
        Round(round, X, L, R);
        // Round 0 swaps L[0] with R[0], round 1 L[1] with R[1], and so on. Without the swaps the
        // two halves of the digest would never influence each other.
        const uint32_t t = L[round];
        L[round] = R[round];
        R[round] = t;
    }
    // Each line is added to its own half of the state, without the crossing that the 128-bit hash
    // does here.
    for (int i = 0; i < 4; ++i) {
        FDigest[i] += L[i];
        FDigest[4 + i] += R[i];
    }
    WipeBuffer(X, sizeof(X));
}

std::string THash_RipeMD256::CalcBuffer(const void* Buffer, int32_t Size,
                                        const TDECFormat* Format) {
    THash_RipeMD256 hash;
    return CalcWith(hash, Buffer, Size, Format);
}

std::string THash_RipeMD256::CalcBinary(std::string_view Data, const TDECFormat* Format) {
    return CalcBuffer(Data.data(), static_cast<int32_t>(Data.size()), Format);
}

} // namespace qvl
