/*
 * Turns 8-byte blocks into cipher text and back with the 16-round Blowfish network. SetupKey has
 * to run first: it fills the cipher's word buffer with 1024 S-box words followed by 18 subkey
 * words, which EncryptBlock and DecryptBlock then just read. Setup itself runs the block
 * encryption over the same half-built buffer.
 */
#include "codec/cipher_blowfish.h"

#include <cstring>

#include "codec/blowfish_tables.h"
#include "platform/endian.h"

namespace qvl {

namespace {

// Key-schedule layout: the S-boxes (4 x 256 words), then the P-array (18 words).

inline uint32_t F(const uint32_t* S, uint32_t x) {
    return ((S[x >> 24] + S[256 + ((x >> 16) & 255)]) ^ S[512 + ((x >> 8) & 255)]) +
           S[768 + (x & 255)];
}

inline void Encrypt(const uint32_t* S, const uint32_t* P, uint32_t& l, uint32_t& r) {
    uint32_t L = l, R = r;
    for (int i = 0; i < 16; i += 2) {
        L ^= P[i];
        R ^= F(S, L);
        R ^= P[i + 1];
        L ^= F(S, R);
    }
    l = R ^ P[17];
    r = L ^ P[16];
}

inline uint32_t LoadBE(const void* p) {
    return ByteSwap32(LoadLE<uint32_t>(p));
}
inline void StoreBE(void* p, uint32_t v) {
    StoreLE<uint32_t>(p, ByteSwap32(v));
}

} // namespace

void TCipher_Blowfish::SetupKey(const uint8_t* Key, std::size_t Size) {
    uint32_t* S = UserWords();
    uint32_t* P = UserWords() + 1024;
    std::memcpy(S, blowfish::InitS, sizeof(blowfish::InitS));
    std::memcpy(P, blowfish::InitP, sizeof(blowfish::InitP));
    if (Size > 0) {
        std::size_t j = 0;
        // A 5-byte key gives word 0 the bytes 0-3 and word 1 the bytes 4, 0, 1, 2; bytes after the
        // 72nd are not used.
        for (int i = 0; i < 18; ++i) {
            uint32_t w = 0;
            for (int b = 0; b < 4; ++b) {
                w = (w << 8) | Key[j];
                if (++j == Size) j = 0;
            }
            P[i] ^= w;
        }
    }
    // One block, starting from zero, is encrypted over and over, and each result replaces the next
    // two words. P must be done before S, as each step uses the words already replaced.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        Encrypt(S, P, l, r);
        P[i] = l;
        P[i + 1] = r;
    }
    for (int i = 0; i < 1024; i += 2) {
        Encrypt(S, P, l, r);
        S[i] = l;
        S[i + 1] = r;
    }
}

void TCipher_Blowfish::EncryptBlock(const void* Source, void* Dest, std::size_t) {
    auto* in = static_cast<const uint8_t*>(Source);
    uint32_t l = LoadBE(in), r = LoadBE(in + 4);
    Encrypt(UserWords(), UserWords() + 1024, l, r);
    auto* out = static_cast<uint8_t*>(Dest);
    StoreBE(out, l);
    StoreBE(out + 4, r);
}

void TCipher_Blowfish::DecryptBlock(const void* Source, void* Dest, std::size_t) {
    const uint32_t* S = UserWords();
    const uint32_t* P = UserWords() + 1024;
    auto* in = static_cast<const uint8_t*>(Source);
    uint32_t L = LoadBE(in), R = LoadBE(in + 4);
    for (int i = 17; i > 1; i -= 2) {
        L ^= P[i];
        R ^= F(S, L);
        R ^= P[i - 1];
        L ^= F(S, R);
    }
    // Both input words are already read, so Dest may equal Source.
    auto* out = static_cast<uint8_t*>(Dest);
    StoreBE(out, R ^ P[0]);
    StoreBE(out + 4, L ^ P[1]);
}

} // namespace qvl
