/*
 * Computes message digests block by block. A base layer counts the message bits, gathers input
 * into blocks and hands each full one to the virtual HashBlock; an MD4-style layer sets the start
 * values and does the final padding, and two RIPEMD classes supply the compression step with the
 * shared tables and round function. A message runs through Init, Calc as often as needed, then
 * Done, after which the digest can be read. The partial block, its fill index and the bit counter
 * carry the state between Calc calls.
 */
#include "codec/dec_hash.h"

#include <cstring>

#include "core/messages.h"
#include "platform/endian.h"

namespace qvl {

TDECHash::~TDECHash() {
    if (FBuffer) WipeBuffer(FBuffer.get(), FBufferSize);
    WipeBuffer(FCount, sizeof(FCount));
}

void TDECHash::Init() {
    FBufferIndex = 0;
    FBufferSize = static_cast<std::size_t>(BlockSize());
    // A buffer is still here only when the previous message was not ended with Done; its bytes are
    // wiped before the memory is released.
    if (FBuffer) WipeBuffer(FBuffer.get(), FBufferSize);
    FBuffer = std::make_unique<uint8_t[]>(FBufferSize);
    std::memset(FCount, 0, sizeof(FCount));
    InitDigest();
}

void TDECHash::Calc(const void* Data, std::size_t Size) {
    if (Size == 0) return;
    if (!FBuffer) throw EDECException(msg::DECHashNotInitialized);
    // Size * 8 bits, added with carry through the eight words.
    uint64_t add[2] = {uint64_t(Size) << 3, uint64_t(Size) >> 61};
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        uint64_t part = i < 4 ? (add[i / 2] >> (32 * (i % 2))) & 0xFFFFFFFFu : 0;
        uint64_t sum = uint64_t(FCount[i]) + part + carry;
        FCount[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
    if (carry) throw EDECException(msg::DECHashTooManyBits);

    auto* p = static_cast<const uint8_t*>(Data);
    // Between calls FBufferIndex stays below FBufferSize, because a filled block is hashed at
    // once. With 64-byte blocks, 60 bytes waiting and 70 arriving, 4 complete the buffer, 64 are
    // hashed straight from the input and 2 are kept.
    if (FBufferIndex > 0) {
        std::size_t room = FBufferSize - FBufferIndex;
        if (Size < room) {
            std::memcpy(FBuffer.get() + FBufferIndex, p, Size);
            FBufferIndex += Size;
            return;
        }
        std::memcpy(FBuffer.get() + FBufferIndex, p, room);
        HashBlock(FBuffer.get());
        p += room;
        Size -= room;
        FBufferIndex = 0;
    }
    while (Size >= FBufferSize) {
        HashBlock(p);
        p += FBufferSize;
        Size -= FBufferSize;
    }
    if (Size) std::memcpy(FBuffer.get(), p, Size);
    FBufferIndex = Size;
}

void TDECHash::Done() {
    if (!FBuffer) throw EDECException(msg::DECHashNotInitialized);
    FinishDigest();
    WipeBuffer(FBuffer.get(), FBufferSize);
    // With the buffer gone, a further Done or a Calc with data throws until Init is called again.
    FBufferSize = 0;
    FBuffer.reset();
}

// Encodes the digest as it stands. Before Done it would lack the buffered tail, the padding and
// the length.
std::string TDECHash::DigestStr(const TDECFormat* Format) const {
    return FormatEncode(Format, Digest(), static_cast<std::size_t>(DigestSize()));
}

void THashBaseMD4::InitDigest() {
    std::memset(FDigest, 0, sizeof(FDigest));
    FDigest[0] = 0x67452301;
    FDigest[1] = 0xEFCDAB89;
    FDigest[2] = 0x98BADCFE;
    FDigest[3] = 0x10325476;
}

void THashBaseMD4::FinishDigest() {
    // The length field holds 64 bits, so a message of 2^64 bits or more is refused here although
    // the counter can hold it.
    for (int i = 2; i < 8; ++i)
        if (FCount[i] != 0) throw EDECException(msg::DECHashTooManyBits);
    uint8_t* b = FBuffer.get();
    b[FBufferIndex++] = FPaddingByte ? FPaddingByte : 0x80;
    // The length needs the last 8 bytes of a block. With 64-byte blocks, 55 waiting bytes plus the
    // padding byte leave exactly 8 and one block is enough; 56 leave 7, so this block is
    // zero-filled and hashed and the length goes into another.
    if (FBufferSize - FBufferIndex < 8) {
        std::memset(b + FBufferIndex, 0, FBufferSize - FBufferIndex);
        HashBlock(b);
        FBufferIndex = 0;
    }
    std::memset(b + FBufferIndex, 0, FBufferSize - 8 - FBufferIndex);
    StoreLE<uint32_t>(b + FBufferSize - 8, FCount[0]);
    StoreLE<uint32_t>(b + FBufferSize - 4, FCount[1]);
    HashBlock(b);
    FBufferIndex = 0;
}

void THash_RipeMD256::InitDigest() {
    // The base call must come first, since it clears the whole digest before setting words 0 to 3.
    THashBaseMD4::InitDigest();
    FDigest[4] = 0x76543210;
    FDigest[5] = 0xFEDCBA98;
    FDigest[6] = 0x89ABCDEF;
    FDigest[7] = 0x01234567;
}

namespace {

// Message word order and rotations of the left and right lines, four rounds of 16 steps.
constexpr uint8_t RL[64] = {0, 1,  2,  3,  4,  5,  6,  7, 8,  9, 10, 11, 12, 13, 14, 15,
                            7, 4,  13, 1,  10, 6,  15, 3, 12, 0, 9,  5,  2,  14, 11, 8,
                            3, 10, 14, 4,  9,  15, 8,  1, 2,  7, 0,  6,  13, 11, 5,  12,
                            1, 9,  11, 10, 0,  8,  12, 4, 13, 3, 7,  15, 14, 5,  6,  2};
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
constexpr uint32_t KL[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
constexpr uint32_t KR[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

// s must be 1 to 31, as a shift by 32 is undefined; the rotation tables hold 5 to 15.
inline uint32_t Rol(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

inline uint32_t F(int j, uint32_t x, uint32_t y, uint32_t z) {
    switch (j) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    default:
        return (x & z) | (y & ~z);
    }
}

// One round (16 steps) of both lines over the state (a, b, c, d) and (a2, b2, c2, d2).
inline void Round(int r, const uint32_t* X, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                  uint32_t& a2, uint32_t& b2, uint32_t& c2, uint32_t& d2) {
    for (int i = 16 * r; i < 16 * r + 16; ++i) {
        uint32_t t = Rol(a + F(r, b, c, d) + X[RL[i]] + KL[r], SL[i]);
        a = d, d = c, c = b, b = t;
        // The right line takes the boolean functions in reverse order: round 0 uses function 3,
        // round 3 uses function 0.
        t = Rol(a2 + F(3 - r, b2, c2, d2) + X[RR[i]] + KR[r], SR[i]);
        a2 = d2, d2 = c2, c2 = b2, b2 = t;
    }
}

// Reads 64 bytes as little-endian words, so the digest does not depend on the host's byte order.
inline void LoadWords(const uint8_t* Block, uint32_t* X) {
    for (int i = 0; i < 16; ++i)
        X[i] = LoadLE<uint32_t>(Block + 4 * i);
}

} // namespace

void THash_RipeMD128::HashBlock(const uint8_t* Block) {
    uint32_t X[16];
    LoadWords(Block, X);
    uint32_t* h = FDigest;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    uint32_t a2 = a, b2 = b, c2 = c, d2 = d;
    for (int r = 0; r < 4; ++r)
        Round(r, X, a, b, c, d, a2, b2, c2, d2);
    // The two lines are added crosswise into the state. The new h[0] waits in t because the old
    // h[0] is still needed for h[3].
    uint32_t t = h[1] + c + d2;
    h[1] = h[2] + d + a2;
    h[2] = h[3] + a + b2;
    h[3] = h[0] + b + c2;
    h[0] = t;
    WipeBuffer(X, sizeof(X));
}

void THash_RipeMD256::HashBlock(const uint8_t* Block) {
    uint32_t X[16];
    LoadWords(Block, X);
    uint32_t* h = FDigest;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    // Each line starts from its own half of the state, so the exchanges between rounds are what
    // make the halves depend on each other.
    uint32_t a2 = h[4], b2 = h[5], c2 = h[6], d2 = h[7];
    // After each round one register is exchanged between the lines: a, then b, c and d.
    Round(0, X, a, b, c, d, a2, b2, c2, d2);
    std::swap(a, a2);
    Round(1, X, a, b, c, d, a2, b2, c2, d2);
    std::swap(b, b2);
    Round(2, X, a, b, c, d, a2, b2, c2, d2);
    std::swap(c, c2);
    Round(3, X, a, b, c, d, a2, b2, c2, d2);
    std::swap(d, d2);
    // Each half is added to its own words, without the crosswise sum of the 128-bit variant.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    h[4] += a2, h[5] += b2, h[6] += c2, h[7] += d2;
    WipeBuffer(X, sizeof(X));
}

} // namespace qvl
