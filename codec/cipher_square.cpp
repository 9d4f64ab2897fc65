#include "codec/cipher_square.h"

#include <cstring>

#include "platform/endian.h"

namespace qvl {

namespace {

// The block is a 4 x 4 byte matrix whose row i is bytes 4i to 4i+3, kept as a little-endian
// word. A round is: theta (each row times c(x) = 2 + x + x^2 + 3x^3 modulo x^4 + 1), gamma (the
// S-box on each byte), pi (transposition) and sigma (adding the round key). The cipher is
// theta^-1, sigma(k0), then eight rounds. Moving theta across the key additions turns it into
// the usual table form: add theta(k0), seven rounds of "gamma, pi, theta, add theta(kt)", and a
// last "gamma, pi, add k8". Decryption has the same shape with gamma^-1 and theta^-1.

constexpr unsigned Poly = 0x1F5; // x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    while (b) {
        if (b & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= Poly;
        b >>= 1;
    }
    return static_cast<uint8_t>(r);
}

constexpr uint8_t C[4] = {2, 1, 1, 3}; // coefficients of c(x)

struct Tables {
    uint8_t S[256]{}, Si[256]{};
    uint8_t Dinv[4]{}; // coefficients of d(x) = c(x)^-1 modulo x^4 + 1
    uint32_t Te[4][256]{}, Td[4][256]{};
};

// The S-box: inversion in GF(2^8), then an affine map given by the images of the eight bits
// and the constant 0xB1.
constexpr uint8_t AffineCols[8] = {0x7F, 0xDA, 0xBC, 0x78, 0xF0, 0x60, 0xC0, 0x80};

constexpr Tables MakeTables() {
    Tables t;
    uint8_t exp[255]{}, log[256]{};
    // find a generator of the multiplicative group
    uint8_t gen = 2;
    for (;; ++gen) {
        uint8_t g = 1;
        int order = 0;
        do {
            g = Mul(g, gen);
            ++order;
        } while (g != 1);
        if (order == 255) break;
    }
    uint8_t g = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = g;
        log[g] = static_cast<uint8_t>(i);
        g = Mul(g, gen);
    }
    for (int x = 0; x < 256; ++x) {
        uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
        uint8_t s = 0xB1;
        for (int j = 0; j < 8; ++j)
            if (inv & (1 << j)) s ^= AffineCols[j];
        t.S[x] = s;
        t.Si[s] = static_cast<uint8_t>(x);
    }
    // d(x): solve c(x) d(x) = 1 by trying the circulant inverse column by column: the
    // product's coefficient j is sum_k c[(j-k) mod 4] d[k].
    // Gaussian elimination over GF(2^8) on the 4 x 4 circulant matrix.
    uint8_t m[4][5]{};
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 4; ++k)
            m[j][k] = C[(j - k + 4) % 4];
        m[j][4] = j == 0 ? 1 : 0;
    }
    auto inv8 = [&](uint8_t a) { return exp[(255 - log[a]) % 255]; };
    for (int col = 0; col < 4; ++col) {
        int piv = col;
        while (m[piv][col] == 0)
            ++piv;
        for (int k = 0; k < 5; ++k) {
            uint8_t tmp = m[col][k];
            m[col][k] = m[piv][k];
            m[piv][k] = tmp;
        }
        uint8_t f = inv8(m[col][col]);
        for (int k = 0; k < 5; ++k)
            m[col][k] = Mul(m[col][k], f);
        for (int r = 0; r < 4; ++r)
            if (r != col && m[r][col]) {
                uint8_t e = m[r][col];
                for (int k = 0; k < 5; ++k)
                    m[r][k] ^= Mul(e, m[col][k]);
            }
    }
    for (int k = 0; k < 4; ++k)
        t.Dinv[k] = m[k][4];
    // Te[k][v]: byte j = c[(j-k) mod 4] * S[v]; Td likewise with d and the inverse S-box.
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 4; ++k) {
            uint32_t e = 0, d = 0;
            for (int j = 0; j < 4; ++j) {
                e |= uint32_t(Mul(C[(j - k + 4) % 4], t.S[v])) << (8 * j);
                d |= uint32_t(Mul(t.Dinv[(j - k + 4) % 4], t.Si[v])) << (8 * j);
            }
            t.Te[k][v] = e;
            t.Td[k][v] = d;
        }
    return t;
}

const Tables& GetTables() {
    static const Tables tables = MakeTables();
    return tables;
}

// theta (or theta^-1 with the coefficients of d) of one row word.
uint32_t ThetaRow(uint32_t row, const uint8_t* coef) {
    uint32_t out = 0;
    for (int j = 0; j < 4; ++j) {
        uint8_t b = 0;
        for (int k = 0; k < 4; ++k)
            b ^= Mul(coef[(j - k + 4) % 4], static_cast<uint8_t>(row >> (8 * k)));
        out |= uint32_t(b) << (8 * j);
    }
    return out;
}

inline uint32_t Rotl8(uint32_t w) {
    return (w >> 8) | (w << 24);
} // bytes (a0,a1,a2,a3) -> (a1,a2,a3,a0)

// One of the two directions: add k[0], seven table rounds, then the last round.
inline void Run(const uint32_t (&T)[4][256], const uint8_t* S, const uint32_t* k, const uint8_t* in,
                uint8_t* out) {
    uint32_t y0 = LoadLE<uint32_t>(in) ^ k[0], y1 = LoadLE<uint32_t>(in + 4) ^ k[1],
             y2 = LoadLE<uint32_t>(in + 8) ^ k[2], y3 = LoadLE<uint32_t>(in + 12) ^ k[3];
    for (int r = 1; r < 8; ++r) {
        k += 4;
        // row i of the result takes column i of y: byte i of every row
        uint32_t z0 = T[0][y0 & 255] ^ T[1][y1 & 255] ^ T[2][y2 & 255] ^ T[3][y3 & 255] ^ k[0];
        uint32_t z1 = T[0][(y0 >> 8) & 255] ^ T[1][(y1 >> 8) & 255] ^ T[2][(y2 >> 8) & 255] ^
                      T[3][(y3 >> 8) & 255] ^ k[1];
        uint32_t z2 = T[0][(y0 >> 16) & 255] ^ T[1][(y1 >> 16) & 255] ^ T[2][(y2 >> 16) & 255] ^
                      T[3][(y3 >> 16) & 255] ^ k[2];
        uint32_t z3 = T[0][y0 >> 24] ^ T[1][y1 >> 24] ^ T[2][y2 >> 24] ^ T[3][y3 >> 24] ^ k[3];
        y0 = z0, y1 = z1, y2 = z2, y3 = z3;
    }
    k += 4;
    uint32_t y[4] = {y0, y1, y2, y3};
    for (int i = 0; i < 4; ++i) {
        uint32_t w = 0;
        for (int j = 0; j < 4; ++j)
            w |= uint32_t(S[(y[j] >> (8 * i)) & 255]) << (8 * j);
        StoreLE<uint32_t>(out + 4 * i, w ^ k[i]);
    }
}

} // namespace

void TCipher_Square::SetupKey(const uint8_t* Key, std::size_t Size) {
    uint8_t key[16] = {};
    if (Size) std::memcpy(key, Key, Size < 16 ? Size : 16);
    uint32_t k[9][4];
    for (int i = 0; i < 4; ++i)
        k[0][i] = LoadLE<uint32_t>(key + 4 * i);
    uint8_t c = 1;
    for (int r = 1; r <= 8; ++r) {
        k[r][0] = k[r - 1][0] ^ Rotl8(k[r - 1][3]) ^ c;
        k[r][1] = k[r - 1][1] ^ k[r][0];
        k[r][2] = k[r - 1][2] ^ k[r][1];
        k[r][3] = k[r - 1][3] ^ k[r][2];
        c = Mul(c, 2);
    }
    uint32_t* enc = UserWords();
    uint32_t* dec = UserWords() + 36;
    for (int i = 0; i < 4; ++i) {
        for (int r = 0; r < 8; ++r)
            enc[4 * r + i] = ThetaRow(k[r][i], C);
        enc[32 + i] = k[8][i];
        for (int r = 0; r < 8; ++r)
            dec[4 * r + i] = k[8 - r][i];
        dec[32 + i] = ThetaRow(k[0][i], C);
    }
    WipeBuffer(key, sizeof(key));
    WipeBuffer(k, sizeof(k));
}

void TCipher_Square::EncryptBlock(const void* Source, void* Dest, std::size_t) {
    const Tables& t = GetTables();
    Run(t.Te, t.S, UserWords(), static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest));
}

void TCipher_Square::DecryptBlock(const void* Source, void* Dest, std::size_t) {
    const Tables& t = GetTables();
    Run(t.Td, t.Si, UserWords() + 36, static_cast<const uint8_t*>(Source),
        static_cast<uint8_t*>(Dest));
}

} // namespace qvl
