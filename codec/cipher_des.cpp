/*
 * Encrypts and decrypts with DES under one, two or three keys, on blocks of 8, 16 or 24 bytes.
 * SetupKey passes a slot table to SetupKeys, which cuts the key into 8-byte pieces and has
 * MakeSchedule write a forward and a reversed subkey list for each into 128-byte slots of FUser.
 * The block methods pick slots by number, so DESFunc runs the same code in both directions. Key
 * setup has to come before the first block.
 */
#include "codec/cipher_des.h"

#include <cstring>

#include "platform/endian.h"

namespace qvl {

namespace {

// The published DES tables; bit numbers count from 1 at the most significant bit.
constexpr uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                             10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                             14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Positions in the 56 bits made of c and d: the first 24 entries are at most 28 and pick from c,
// the others pick from d.
constexpr uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Adds up to 28, so both halves are back in their starting position after the last round.
constexpr uint8_t Shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                            62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                            57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                            61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t SBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Eight S-P tables (S-box output through the P permutation), and byte tables for the initial
// and final permutations.
struct Tables {
    uint32_t SP[8][64];
    uint64_t IPT[8][256];
    uint64_t FPT[8][256];
};

Tables MakeTables() {
    Tables t{};
    for (int i = 0; i < 8; ++i)
        for (int v = 0; v < 64; ++v) {
            // The outer two of the six bits choose the row, the inner four the column. For v = 27
            // (011011) that is row 1, column 13; SBox[0][29] is 5, which starts out as 0x50000000
            // and leaves the permutation as 0x00008002.
            int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
            uint32_t s = uint32_t(SBox[i][16 * row + col]) << (28 - 4 * i);
            uint32_t out = 0;
            for (int j = 0; j < 32; ++j)
                if (s & (1u << (32 - P[j]))) out |= 1u << (31 - j);
            t.SP[i][v] = out;
        }
    uint8_t FP[64];
    for (int j = 0; j < 64; ++j)
        FP[IP[j] - 1] = static_cast<uint8_t>(j + 1);
    for (int b = 0; b < 8; ++b)
        for (int v = 0; v < 256; ++v) {
            // Each entry holds just the bits that byte b with value v contributes. Input bit 58 is
            // the 0x40 bit of byte 7, so IPT[7][0x40] has only its top bit set.
            uint64_t ip = 0, fp = 0;
            for (int j = 0; j < 64; ++j) {
                int k = IP[j] - 1; // input bit, 0-based from the most significant
                if (k / 8 == b && (v & (0x80 >> (k % 8)))) ip |= uint64_t(1) << (63 - j);
                k = FP[j] - 1;
                if (k / 8 == b && (v & (0x80 >> (k % 8)))) fp |= uint64_t(1) << (63 - j);
            }
            t.IPT[b][v] = ip;
            t.FPT[b][v] = fp;
        }
    return t;
}

// The tables are made on the first call; C++ initialises a local static once even when several
// threads arrive together.
const Tables& GetTables() {
    static const Tables tables = MakeTables();
    return tables;
}

// s has to stay between 1 and 31, since 0 would shift right by 32, which is undefined.
inline uint32_t Rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// Replaces 64 single-bit moves by eight lookups. OR is enough to join them because each input bit
// goes to a place of its own, so no two entries set the same bit.
inline uint64_t Permute(const uint64_t (&T)[8][256], uint64_t x) {
    return T[0][x >> 56] | T[1][(x >> 48) & 255] | T[2][(x >> 40) & 255] | T[3][(x >> 32) & 255] |
           T[4][(x >> 24) & 255] | T[5][(x >> 16) & 255] | T[6][(x >> 8) & 255] | T[7][x & 255];
}

inline void Swap4(uint8_t* a, uint8_t* b) {
    uint32_t x = LoadLE<uint32_t>(a);
    std::memcpy(a, b, 4);
    StoreLE<uint32_t>(b, x);
}

} // namespace

void TCipher_1DES::MakeSchedule(const uint8_t* Key, int EncSlot, int DecSlot) {
    uint64_t k = ByteSwap32(LoadLE<uint32_t>(Key));
    k = (k << 32) | ByteSwap32(LoadLE<uint32_t>(Key + 4));
    uint32_t c = 0, d = 0;
    // PC1 names no multiple of 8, so the lowest bit of each key byte has no effect on the
    // schedule.
    for (int j = 0; j < 28; ++j) {
        c = (c << 1) | uint32_t((k >> (64 - PC1[j])) & 1);
        d = (d << 1) | uint32_t((k >> (64 - PC1[28 + j])) & 1);
    }
    uint8_t* enc = FUser + 128 * EncSlot;
    uint8_t* dec = FUser + 128 * DecSlot;
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < Shifts[r]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        uint64_t cd = (uint64_t(c) << 28) | d; // bit 1 of the 56 at position 55
        for (int i = 0; i < 8; ++i) {
            uint8_t chunk = 0;
            for (int b = 0; b < 6; ++b)
                chunk = static_cast<uint8_t>((chunk << 1) | ((cd >> (56 - PC2[6 * i + b])) & 1));
            // The decryption list is the same 16 subkeys backwards: round 0 goes to bytes 0-7 of
            // enc and 120-127 of dec. Each byte carries six bits, ready to be XORed into an S-box
            // index.
            enc[8 * r + i] = chunk;
            dec[8 * (15 - r) + i] = chunk;
        }
    }
}

void TCipher_1DES::DESFunc(const uint8_t* Source, uint8_t* Dest, int Slot) const {
    const Tables& t = GetTables();
    const uint8_t* ks = FUser + 128 * Slot;
    uint64_t x = (uint64_t(ByteSwap32(LoadLE<uint32_t>(Source))) << 32) |
                 ByteSwap32(LoadLE<uint32_t>(Source + 4));
    x = Permute(t.IPT, x);
    uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
    for (int round = 0; round < 16; ++round, ks += 8) {
        // Each rotation brings the six input bits of one S-box to the bottom, neighbouring groups
        // sharing two bits. Rotating by 5 gives bits 32, 1, 2, 3, 4, 5; each box moves four
        // further, so the eighth needs 33, which is 1.
        uint32_t f = t.SP[0][(Rotl(r, 5) & 63) ^ ks[0]] ^ t.SP[1][(Rotl(r, 9) & 63) ^ ks[1]] ^
                     t.SP[2][(Rotl(r, 13) & 63) ^ ks[2]] ^ t.SP[3][(Rotl(r, 17) & 63) ^ ks[3]] ^
                     t.SP[4][(Rotl(r, 21) & 63) ^ ks[4]] ^ t.SP[5][(Rotl(r, 25) & 63) ^ ks[5]] ^
                     t.SP[6][(Rotl(r, 29) & 63) ^ ks[6]] ^ t.SP[7][(Rotl(r, 1) & 63) ^ ks[7]];
        uint32_t nl = r;
        r = l ^ f;
        l = nl;
    }
    // Putting r first undoes the exchange of the last round; without this the reversed subkeys
    // would not decrypt.
    x = Permute(t.FPT, (uint64_t(r) << 32) | l);
    // Source has been read in full by now, which lets ThreeStages pass the same address for Source
    // and Dest.
    StoreLE<uint32_t>(Dest, ByteSwap32(uint32_t(x >> 32)));
    StoreLE<uint32_t>(Dest + 4, ByteSwap32(uint32_t(x)));
}

void TCipher_1DES::SetupKeys(const uint8_t* Key, std::size_t Size, std::size_t KeyCount,
                             const int (*Slots)[2]) {
    // Zero-filled, so a short key is padded with zeros; a long one is cut at 8 * KeyCount bytes.
    // With two keys, 11 bytes give K2 bytes 8-10 and five zeros. KeyCount can be at most 3.
    uint8_t k[24] = {};
    const std::size_t bytes = 8 * KeyCount;
    if (Size) std::memcpy(k, Key, Size < bytes ? Size : bytes);
    for (std::size_t i = 0; i < KeyCount; ++i)
        MakeSchedule(k + 8 * i, Slots[i][0], Slots[i][1]);
    WipeBuffer(k, sizeof(k));
}

void TCipher_1DES::SetupKey(const uint8_t* Key, std::size_t Size) {
    static constexpr int slots[1][2] = {{0, 1}}; // E(K1), D(K1)
    SetupKeys(Key, Size, 1, slots);
}

void TCipher_1DES::EncryptBlock(const void* Source, void* Dest, std::size_t Size) {
    if (Size != 8) throw EAssertionFailed();
    DESFunc(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), 0);
}

void TCipher_1DES::DecryptBlock(const void* Source, void* Dest, std::size_t Size) {
    if (Size != 8) throw EAssertionFailed();
    DESFunc(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), 1);
}

// Three DES stages over each 8-byte part of the block; between the stages the 4-byte groups
// at bytes 4-7 and 8-11 (and 12-15 and 16-19 for three parts) are exchanged. The first stage
// reads the source, the later ones work in the destination.
void TCipher_1DES::ThreeStages(const void* Source, void* Dest, std::size_t Size,
                               std::size_t BlockBytes, int Slot1, int Slot2, int Slot3) const {
    // Checked before anything is written, so a wrong size leaves Dest untouched.
    if (Size != BlockBytes) throw EAssertionFailed();
    auto* s = static_cast<const uint8_t*>(Source);
    auto* d = static_cast<uint8_t*>(Dest);
    const std::size_t parts = BlockBytes / 8;
    // With one part nothing is exchanged and the stages form a plain triple DES. The exchange is
    // its own inverse, so decryption can use it unchanged between the inverse stages.
    auto swaps = [&] {
        if (parts >= 2) Swap4(d + 4, d + 8);
        if (parts == 3) Swap4(d + 12, d + 16);
    };
    for (std::size_t p = 0; p < parts; ++p)
        DESFunc(s + 8 * p, d + 8 * p, Slot1);
    swaps();
    for (std::size_t p = 0; p < parts; ++p)
        DESFunc(d + 8 * p, d + 8 * p, Slot2);
    swaps();
    for (std::size_t p = 0; p < parts; ++p)
        DESFunc(d + 8 * p, d + 8 * p, Slot3);
}

void TCipher_2DES::SetupKey(const uint8_t* Key, std::size_t Size) {
    // Encryption runs slots 0, 1, 0, which is E(K1), D(K2), E(K1); decryption runs 2, 3, 2, which
    // is D(K1), E(K2), D(K1). Renumbering here means changing those calls too.
    static constexpr int slots[2][2] = {{0, 2}, {3, 1}}; // E(K1), D(K1); E(K2), D(K2)
    SetupKeys(Key, Size, 2, slots);
}

void TCipher_2DES::EncryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 8, 0, 1, 0);
}
void TCipher_2DES::DecryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 8, 2, 3, 2);
}

// Encryption takes slots 0, 1, 2 as E(K1), D(K2), E(K3); decryption takes 3, 4, 5 as D(K3), E(K2),
// D(K1). With three equal keys the first two stages cancel out and a single DES remains.
void TCipher_3DES::SetupKey(const uint8_t* Key, std::size_t Size) {
    // E(K1), D(K1); E(K2), D(K2); E(K3), D(K3)
    static constexpr int slots[3][2] = {{0, 5}, {4, 1}, {2, 3}};
    SetupKeys(Key, Size, 3, slots);
}

void TCipher_3DES::EncryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 8, 0, 1, 2);
}
void TCipher_3DES::DecryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 8, 3, 4, 5);
}

// Relies on the slot layout of TCipher_2DES::SetupKey, with K1 in the first and last stages over
// two parts.
void TCipher_2DDES::EncryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 16, 0, 1, 0);
}
void TCipher_2DDES::DecryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 16, 2, 3, 2);
}
void TCipher_3DDES::EncryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 16, 0, 1, 2);
}
void TCipher_3DDES::DecryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 16, 3, 4, 5);
}
// 24 bytes make three parts; the slot numbers follow the layout of TCipher_3DES::SetupKey.
void TCipher_3TDES::EncryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 24, 0, 1, 2);
}
void TCipher_3TDES::DecryptBlock(const void* Source, void* Dest, std::size_t Size) {
    ThreeStages(Source, Dest, Size, 24, 3, 4, 5);
}

} // namespace qvl
