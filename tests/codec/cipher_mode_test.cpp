/*
 * Checks the cipher classes in nine chaining modes, both against themselves and against Crypto++.
 * One group of tests covers behaviour: round trips, messages split over several calls, state
 * changes, start vectors and the MAC. The other compares bytes: MakeOracle wraps a Crypto++ block
 * function, ModelEncode runs the modes over it, and the result must equal what the ciphers
 * produce. The tables kCiphers and kModes drive most loops, and the generators have fixed seeds,
 * so a failure repeats with the same data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "cipher_test_util.h"
#include "codec/cipher_blowfish.h"
#include "codec/cipher_des.h"
#include "codec/cipher_rijndael.h"
#include "codec/cipher_square.h"
#include "codec/cipher_twofish.h"
#include "core/dec_format.h"

#include <cryptopp/aes.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <cryptopp/square.h>
#include <cryptopp/twofish.h>

namespace qvl {
namespace {

using test::Factory;
using test::Hex;
using test::Make;
using test::RandomBytes;
using test::Unhex;

// The name does three jobs: it labels failures, names the parameterized test and selects the block
// function in MakeOracle, so a new entry needs a matching branch there. keySize is the number of
// random key bytes the tests draw.
struct CipherCase {
    const char* name;
    Factory make;
    std::size_t keySize;
};

const CipherCase kCiphers[] = {
    {"Rijndael", Make<TCipher_Rijndael>(), 32}, {"Blowfish", Make<TCipher_Blowfish>(), 56},
    {"Twofish", Make<TCipher_Twofish>(), 32},   {"Square", Make<TCipher_Square>(), 16},
    {"1DES", Make<TCipher_1DES>(), 8},          {"2DES", Make<TCipher_2DES>(), 16},
    {"3DES", Make<TCipher_3DES>(), 24},         {"2DDES", Make<TCipher_2DDES>(), 16},
    {"3DDES", Make<TCipher_3DDES>(), 24},       {"3TDES", Make<TCipher_3TDES>(), 24},
};

const TCipherMode kModes[] = {cmCTSx, cmCBCx, cmCFB8, cmCFBx, cmOFB8,
                              cmOFBx, cmCFS8, cmCFSx, cmECBx};

// The text is taken by value and coded in place in that copy, so the caller's string stays
// available for comparison. Init starts a new message each time, which lets one cipher object
// serve many calls; the mode stays set afterwards, and several tests rely on that when they call
// Init alone.
std::string Encode(TDECCipher& c, TCipherMode mode, const std::string& key, std::string data,
                   const std::string& iv = {}) {
    c.SetMode(mode);
    c.Init(key, iv);
    c.Encode(data.data(), data.data(), data.size());
    return data;
}

// Mirrors Encode, with a fresh Init so that decoding begins from the same register as encoding
// did.
std::string Decode(TDECCipher& c, TCipherMode mode, const std::string& key, std::string data,
                   const std::string& iv = {}) {
    c.SetMode(mode);
    c.Init(key, iv);
    c.Decode(data.data(), data.data(), data.size());
    return data;
}

// The parameter is an index into kCiphers.
class CipherRoundTripTest : public ::testing::TestWithParam<int> {};

TEST_P(CipherRoundTripTest, EncodeThenDecodeRestoresEveryLength) {
    const CipherCase& cc = kCiphers[GetParam()];
    std::mt19937 rng(11 + GetParam());
    auto cipher = cc.make();
    // The vector size serves as the block size throughout these tests; the oracle test confirms
    // that the two agree.
    const std::size_t n = cipher->InitVectorSize();
    std::string key = RandomBytes(rng, cc.keySize);
    // The lengths sit around one block: for n = 16 they are 0, 1, 15, 16, 17 and 4096, which
    // covers an empty message, a lone tail, an exact block, a block with a tail and a long run.
    for (TCipherMode mode : kModes)
        for (std::size_t len :
             {std::size_t(0), std::size_t(1), n - 1, n, n + 1, std::size_t(4096)}) {
            // ECB has no way to code a partial block and throws on one.
            if (mode == cmECBx && len % n != 0) continue;
            std::string plain = RandomBytes(rng, len);
            std::string enc = Encode(*cipher, mode, key, plain);
            // A very short ciphertext can equal its plaintext by chance, one time in 256 for a
            // single byte, so the difference is demanded only from 8 bytes up.
            if (len >= 8) {
                EXPECT_NE(enc, plain) << cc.name << " mode " << int(mode);
            }
            EXPECT_EQ(Decode(*cipher, mode, key, enc), plain)
                << cc.name << " mode " << int(mode) << " length " << len;
            if (len > n + 1) continue;
            // separate source and destination give the same bytes as in place
            cipher->Init(key);
            // Init was given no mode: the one Decode set still applies.
            std::string out(len, '\0');
            cipher->Encode(plain.data(), out.data(), len);
            EXPECT_EQ(out, enc) << cc.name << " mode " << int(mode);
        }
}

// The range yields indexes 0 to 9, one for each entry of kCiphers, and has to grow together with
// that table.
INSTANTIATE_TEST_SUITE_P(AllCiphers, CipherRoundTripTest, ::testing::Range(0, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(kCiphers[info.param].name);
                         });

TEST(CipherModeTest, StartVector) {
    TCipher_Rijndael c;
    std::string key(16, 'k');
    // Without a vector the register is the encryption of a block of filler bytes.
    for (uint8_t filler : {uint8_t(0xFF), uint8_t(0x00), uint8_t(0x5A)}) {
        std::string fill(16, static_cast<char>(filler));
        // ECB applies the bare block function, so encoding the filler block gives the expected
        // register without any chaining.
        c.SetMode(cmECBx);
        c.Init(key.data(), key.size(), nullptr, 0, filler);
        std::string expected = fill;
        c.Encode(expected.data(), expected.data(), 16);
        c.Init(key.data(), key.size(), nullptr, 0, filler);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Feedback()), 16), expected);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.InitVector()), 16), expected);
    }
    // A vector of n bytes is the register itself; a shorter one fills the start of the
    // filler-filled vector; a longer one is cut to the block and leaves the key intact.
    std::string iv = "0123456789abcdef";
    c.Init(key, iv);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Feedback()), 16), iv);
    // The three given bytes are followed by 13 filler bytes, and unlike the case without a vector
    // the result is not encrypted.
    c.Init(key, "abc", 0x11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Feedback()), 16),
              "abc" + std::string(13, '\x11'));
    std::string longIv(80, '\xEE');
    std::memcpy(longIv.data(), iv.data(), 16);
    c.SetMode(cmCBCx);
    std::string plain(48, 'p');
    c.Init(key, longIv);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Feedback()), 16), iv);
    std::string viaLong = plain;
    c.Encode(viaLong.data(), viaLong.data(), viaLong.size());
    // The same message under the plain 16-byte vector must match, which would fail if the 64
    // surplus bytes had disturbed the key schedule.
    EXPECT_EQ(viaLong, Encode(c, cmCBCx, key, plain, iv));
}

TEST(CipherModeTest, SplitCallsMatchOneCall) {
    std::mt19937 rng(12);
    for (const auto& cc : kCiphers) {
        auto cipher = cc.make();
        const std::size_t n = cipher->InitVectorSize();
        std::string key = RandomBytes(rng, cc.keySize);
        // Five blocks and three bytes leave work for the third call: the largest cuts add up to 3n
        // + 7, so for n = 8 that is 31 of 43 bytes.
        std::string plain = RandomBytes(rng, 5 * n + 3);
        for (TCipherMode mode : {cmCFBx, cmOFBx, cmCFSx, cmCFB8, cmOFB8, cmCFS8}) {
            std::string whole = Encode(*cipher, mode, key, plain);
            // The cuts fall inside a block, on its edge and just past it, because a stream mode
            // must remember how much of the current register output it has used. A second part of
            // 0 bytes checks that an empty call changes nothing.
            for (std::size_t a : {std::size_t(1), n - 1, n, n + 1, 2 * n + 5})
                for (std::size_t b : {std::size_t(0), std::size_t(1), n, n + 2}) {
                    std::string data = plain;
                    cipher->Init(key);
                    cipher->Encode(data.data(), data.data(), a);
                    cipher->Encode(data.data() + a, data.data() + a, b);
                    cipher->Encode(data.data() + a + b, data.data() + a + b, data.size() - a - b);
                    EXPECT_EQ(Hex(data), Hex(whole))
                        << cc.name << " mode " << int(mode) << " " << a << "+" << b;
                    // Decoding is cut only at a, while encoding was also cut at a + b: the two
                    // sides need not split a message alike.
                    cipher->Init(key);
                    cipher->Decode(data.data(), data.data(), a);
                    cipher->Decode(data.data() + a, data.data() + a, data.size() - a);
                    EXPECT_EQ(data, plain) << cc.name << " mode " << int(mode);
                }
        }
        // The chained block modes continue across calls that end on block boundaries.
        for (TCipherMode mode : {cmCTSx, cmCBCx, cmECBx}) {
            // These modes get whole blocks only, since a tail closes the message in cmCTSx and
            // cmCBCx and is refused in cmECBx.
            std::string whole = Encode(*cipher, mode, key, plain.substr(0, 4 * n));
            std::string data = plain.substr(0, 4 * n);
            cipher->Init(key);
            cipher->Encode(data.data(), data.data(), n);
            cipher->Encode(data.data() + n, data.data() + n, 3 * n);
            EXPECT_EQ(data, whole) << cc.name << " mode " << int(mode);
        }
    }
}

TEST(CipherModeTest, StateMachineErrors) {
    TCipher_Blowfish c;
    std::string key = "key", buf(19, 'x');
    // Turns the outcome of a call into text, so that an expected failure and an unexpected success
    // are both plain string comparisons. Other exception types pass through and fail the test.
    auto message = [&](auto&& call) -> std::string {
        try {
            call();
        } catch (const EDECException& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string notValid = "Cipher is not in valid state for this action";
    const std::string padded = "Cipher has already been padded, cannot process message";
    // No Init has run yet, so there is no key to code with.
    EXPECT_EQ(message([&] { c.Encode(buf.data(), buf.data(), 8); }), notValid);
    for (TCipherMode mode : {cmCTSx, cmCBCx}) {
        c.SetMode(mode);
        c.Init(key);
        c.Encode(buf.data(), buf.data(), 19); // 2 blocks and a 3-byte tail
        EXPECT_EQ(c.GetState(), csPadded);
        // After a tail the message is closed in both directions until Done or Init.
        EXPECT_EQ(message([&] { c.Encode(buf.data(), buf.data(), 8); }), padded);
        EXPECT_EQ(message([&] { c.Decode(buf.data(), buf.data(), 8); }), padded);
        c.Done();
        EXPECT_EQ(c.GetState(), csDone);
        // Done is enough to go on with the same key; if it were not, this call would throw and
        // fail the test.
        c.Encode(buf.data(), buf.data(), 8);
    }
    // Eight bytes are one whole Blowfish block, so even cmCTSx and cmCBCx stay open here and the
    // refusal comes from the change of direction, not from padding.
    for (TCipherMode mode : {cmCTSx, cmCBCx, cmCFB8, cmCFBx, cmOFB8, cmOFBx, cmCFS8, cmCFSx}) {
        c.SetMode(mode);
        c.Init(key);
        c.Encode(buf.data(), buf.data(), 8);
        EXPECT_EQ(c.GetState(), csEncode);
        EXPECT_EQ(message([&] { c.Decode(buf.data(), buf.data(), 8); }), notValid) << int(mode);
    }
    // ECB refuses a partial block before it changes any byte, and never leaves csInitialized
    // on whole blocks.
    c.SetMode(cmECBx);
    c.Init(key);
    c.Encode(buf.data(), buf.data(), 16);
    EXPECT_EQ(c.GetState(), csInitialized);
    // Since ECB keeps no direction, decoding may follow encoding with neither Done nor Init
    // between them.
    c.Decode(buf.data(), buf.data(), 16);
    std::string before = buf;
    // 17 bytes are two blocks and one byte; the copy taken above shows that the two whole blocks
    // were not coded before the refusal.
    EXPECT_EQ(message([&] { c.Encode(buf.data(), buf.data(), 17); }),
              "Message length for 8 must be a multiple of 8 bytes");
    EXPECT_EQ(buf, before);
    EXPECT_EQ(c.GetState(), csPadded);
    // The MAC ends the message first, so the refusal leaves the cipher done, not padded.
    EXPECT_EQ(message([&] { c.CalcMAC(); }), "Invalid Cipher mode to compute MAC");
    EXPECT_EQ(c.GetState(), csDone);
}

TEST(CipherModeTest, DoneRestartsFromTheStartVector) {
    TCipher_Twofish c;
    // 40 bytes are two 16-byte blocks and a tail of 8, so cmCTSx and cmCBCx end padded and Done
    // has to bring them back from that state too.
    std::string key = "twofish key", plain(40, 'q');
    for (TCipherMode mode : kModes) {
        // Not a multiple of 16, so ECB would throw.
        if (mode == cmECBx) continue;
        std::string first = Encode(c, mode, key, plain);
        c.Done();
        std::string feedback(reinterpret_cast<const char*>(c.Feedback()), 16);
        c.Done(); // the second Done changes nothing
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.Feedback()), 16), feedback);
        EXPECT_EQ(feedback, std::string(reinterpret_cast<const char*>(c.InitVector()), 16));
        std::string again = plain;
        // Coded without Init: equal output proves that Done restored the register and kept the
        // key.
        c.Encode(again.data(), again.data(), again.size());
        EXPECT_EQ(again, first) << int(mode);
    }
    // Changing the mode while coding ends the message.
    c.SetMode(cmCFB8);
    c.Init(key);
    std::string buf = plain;
    c.Encode(buf.data(), buf.data(), 5);
    c.SetMode(cmOFB8);
    EXPECT_EQ(c.GetState(), csDone);
    // The MAC is the encryption of the final register, as text of a format.
    c.SetMode(cmCBCx);
    c.Init(key);
    // Whole blocks only, so that the final CBC register is simply the last ciphertext block.
    buf = plain.substr(0, 32);
    c.Encode(buf.data(), buf.data(), 32);
    std::string mac = c.CalcMAC(&TFormat_HEX::Instance());
    // The 16-byte register becomes 32 hexadecimal digits.
    EXPECT_EQ(mac.size(), 32u);
    c.SetMode(cmECBx);
    c.Init(key);
    // Bytes 16 to 31 are that last block; encrypting it once more in ECB must give the MAC.
    std::string last = buf.substr(16);
    c.Encode(last.data(), last.data(), 16);
    EXPECT_EQ(mac, TFormat_HEX::Instance().Encode(last));
}

TEST(CipherModeTest, BinaryFormsRoundTrip) {
    TCipher_Square c;
    c.Init("square key");
    std::string text = c.EncodeBinary("some plain bytes", &TFormat_MIME64::Instance());
    // A second Init returns the register to its start, as decoding has to begin where encoding
    // began.
    c.Init("square key");
    EXPECT_EQ(c.DecodeBinary(text, &TFormat_MIME64::Instance()), "some plain bytes");
}

using Block = std::function<void(const uint8_t*, uint8_t*)>;

// The oracle's block function for a cipher case and key; wide DES compositions are built from
// the oracle's DES on each 8-byte part with the 4-byte exchanges between the stages.
struct Oracle {
    // Block size in bytes. It stays 0 when MakeOracle knows no such name, and the size assertion
    // in the oracle test then stops before enc is called.
    std::size_t n = 0;
    Block enc;
};

// Returns a keyed one-block function. std::function needs a copyable target, so the Crypto++
// object is held by shared_ptr and copies of the function share it; the key string is read only
// while that object is built.
template <typename BC> Block OracleBlock(const std::string& key, bool decrypt = false) {
    auto k = reinterpret_cast<const CryptoPP::byte*>(key.data());
    if (decrypt) {
        auto d = std::make_shared<typename BC::Decryption>(k, key.size());
        return [d](const uint8_t* in, uint8_t* out) { d->ProcessBlock(in, out); };
    }
    auto e = std::make_shared<typename BC::Encryption>(k, key.size());
    return [e](const uint8_t* in, uint8_t* out) { e->ProcessBlock(in, out); };
}

// Encrypt, decrypt, encrypt with 8-byte subkeys, each stage running over all parts. With two keys
// the third stage reuses the first, so key bytes from 16 on are read only when threeKeys is set.
Oracle WideDES(const std::string& key, int parts, bool threeKeys) {
    Block e1 = OracleBlock<CryptoPP::DES>(key.substr(0, 8));
    Block d2 = OracleBlock<CryptoPP::DES>(key.substr(8, 8), true);
    Block e3 = threeKeys ? OracleBlock<CryptoPP::DES>(key.substr(16, 8)) : e1;
    Oracle o;
    o.n = 8 * static_cast<std::size_t>(parts);
    o.enc = [=](const uint8_t* in, uint8_t* out) {
        uint8_t b[24];
        // Working on a copy allows in and out to be the same buffer, as when the start vector is
        // encrypted in place.
        std::memcpy(b, in, 8 * parts);
        // Exchanges the touching halves of neighbouring parts, so that the next stage mixes them.
        // Counted in 4-byte words, 0 1 2 3 becomes 0 2 1 3, and with three parts 0 1 2 3 4 5
        // becomes 0 2 1 4 3 5.
        auto swaps = [&] {
            uint8_t t[4];
            std::memcpy(t, b + 4, 4), std::memcpy(b + 4, b + 8, 4), std::memcpy(b + 8, t, 4);
            if (parts == 3)
                std::memcpy(t, b + 12, 4), std::memcpy(b + 12, b + 16, 4),
                    std::memcpy(b + 16, t, 4);
        };
        for (int p = 0; p < parts; ++p)
            e1(b + 8 * p, b + 8 * p);
        swaps();
        for (int p = 0; p < parts; ++p)
            d2(b + 8 * p, b + 8 * p);
        swaps();
        for (int p = 0; p < parts; ++p)
            e3(b + 8 * p, b + 8 * p);
        std::memcpy(out, b, 8 * parts);
    };
    return o;
}

Oracle MakeOracle(const std::string& name, const std::string& key) {
    Oracle o;
    if (name == "Rijndael") o = {16, OracleBlock<CryptoPP::AES>(key)};
    if (name == "Blowfish") o = {8, OracleBlock<CryptoPP::Blowfish>(key)};
    if (name == "Twofish") o = {16, OracleBlock<CryptoPP::Twofish>(key)};
    if (name == "Square") o = {16, OracleBlock<CryptoPP::Square>(key)};
    if (name == "1DES") o = {8, OracleBlock<CryptoPP::DES>(key)};
    if (name == "2DES") o = {8, OracleBlock<CryptoPP::DES_EDE2>(key)};
    if (name == "3DES") o = {8, OracleBlock<CryptoPP::DES_EDE3>(key)};
    // The key length does not tell the block size: 2DDES and 3DDES both have 16-byte blocks with
    // 16 and 24 key bytes, while 3TDES has 24-byte blocks.
    if (name == "2DDES") o = WideDES(key, 2, false);
    if (name == "3DDES") o = WideDES(key, 2, true);
    if (name == "3TDES") o = WideDES(key, 3, true);
    return o;
}

// The modes written out from their definitions over the oracle's block function, for one
// message coded in one call from the start vector.
std::string ModelEncode(const Oracle& o, TCipherMode mode, const std::string& plain,
                        std::string f) {
    const std::size_t n = o.n;
    auto* F = reinterpret_cast<uint8_t*>(f.data());
    std::string out(plain.size(), '\0');
    auto* P = reinterpret_cast<const uint8_t*>(plain.data());
    auto* C = reinterpret_cast<uint8_t*>(out.data());
    // Sized for the widest block, the 24 bytes of 3TDES.
    uint8_t B[24];
    // Encrypts the whole register for each byte and uses only the first output byte. The register
    // then shifts left by one and takes a new last byte: from a b c d, cmCFB8 makes b c d C,
    // cmOFB8 makes b c d B[0], and cmCFS8 makes b c d (d ^ C).
    auto byteMode = [&](std::size_t from, TCipherMode m) {
        for (std::size_t i = from; i < plain.size(); ++i) {
            o.enc(F, B);
            uint8_t last = F[n - 1];
            std::memmove(F, F + 1, n - 1);
            if (m == cmOFB8) {
                C[i] = P[i] ^ B[0];
                F[n - 1] = B[0];
            } else {
                C[i] = P[i] ^ B[0];
                F[n - 1] = m == cmCFB8 ? C[i] : uint8_t(last ^ C[i]);
            }
        }
    };
    // Rounds down to full blocks: 50 bytes with n = 16 give 48, leaving a tail of 2.
    std::size_t whole = plain.size() / n * n;
    switch (mode) {
    case cmCTSx:
    case cmCBCx:
        for (std::size_t i = 0; i < whole; i += n) {
            for (std::size_t k = 0; k < n; ++k)
                B[k] = P[i + k] ^ F[k];
            o.enc(B, C + i);
            // cmCBCx replaces the register with the ciphertext block, while cmCTSx folds the
            // ciphertext into it, so there the register depends on all earlier blocks.
            for (std::size_t k = 0; k < n; ++k)
                F[k] = mode == cmCTSx ? F[k] ^ C[i + k] : C[i + k];
        }
        // The tail is coded bytewise from the register the blocks left, in the 8-bit mode with the
        // same kind of feedback. Without a tail the loop does not run.
        byteMode(whole, mode == cmCTSx ? cmCFS8 : cmCFB8);
        break;
    case cmCFB8:
    case cmOFB8:
    case cmCFS8:
        byteMode(0, mode);
        break;
    case cmCFBx:
    case cmOFBx:
    case cmCFSx:
        for (std::size_t i = 0; i < plain.size(); i += n) {
            o.enc(F, B);
            // A short last block uses only as much of B as it needs. The register can change
            // inside this loop because B was computed before it.
            for (std::size_t k = 0; k < n && i + k < plain.size(); ++k) {
                C[i + k] = P[i + k] ^ B[k];
                if (mode == cmCFBx) F[k] = C[i + k];
                if (mode == cmOFBx) F[k] = B[k];
                if (mode == cmCFSx) F[k] ^= C[i + k];
            }
        }
        break;
    case cmECBx:
        // Only whole blocks are written; the callers skip other lengths for this mode.
        for (std::size_t i = 0; i < whole; i += n)
            o.enc(P + i, C + i);
        break;
    }
    return out;
}

TEST(CipherModeTest, EveryCipherAndModeAgreesWithTheOracleModel) {
    std::mt19937 rng(13);
    for (const auto& cc : kCiphers) {
        auto cipher = cc.make();
        for (int round = 0; round < 2; ++round) {
            std::string key = RandomBytes(rng, cc.keySize);
            Oracle o = MakeOracle(cc.name, key);
            // A fatal assertion, because a wrong block size would make every comparison below
            // meaningless.
            ASSERT_EQ(o.n, std::size_t(cipher->InitVectorSize())) << cc.name;
            // A block of 0xFF bytes encrypted under the key is the register the ciphers start from
            // when no vector is given, so the model must start there too.
            std::string start(o.n, '\xFF');
            o.enc(reinterpret_cast<const uint8_t*>(start.data()),
                  reinterpret_cast<uint8_t*>(start.data()));
            std::string iv = RandomBytes(rng, o.n);
            // 240 is a multiple of 8, 16 and 24, which gives ECB a message of several blocks for
            // every cipher; of the other lengths only the single block passes the check below.
            for (TCipherMode mode : kModes)
                for (std::size_t len :
                     {std::size_t(1), o.n - 1, o.n, 3 * o.n + 2, std::size_t(240)}) {
                    if (mode == cmECBx && len % o.n) continue;
                    std::string plain = RandomBytes(rng, len);
                    EXPECT_EQ(Hex(Encode(*cipher, mode, key, plain)),
                              Hex(ModelEncode(o, mode, plain, start)))
                        << cc.name << " mode " << int(mode) << " length " << len;
                    EXPECT_EQ(Hex(Encode(*cipher, mode, key, plain, iv)),
                              Hex(ModelEncode(o, mode, plain, iv)))
                        << cc.name << " mode " << int(mode) << " length " << len << " with vector";
                }
        }
    }
}

// AES with the processor's instructions (several blocks in flight) and with the portable tables:
// every key size and the lengths around the decryption batch of eight blocks, in place and
// into another buffer, agree with the oracle's modes.
TEST(CipherModeTest, RijndaelBothPathsAgreeWithTheOracleModel) {
    std::mt19937 rng(15);
    for (bool hardware : {false, true}) {
        // Without processor support there is no second path to compare, so only the portable one
        // is checked.
        if (hardware && !RijndaelHardwareAvailable()) continue;
        for (std::size_t keySize : {16u, 24u, 32u}) {
            std::string key = RandomBytes(rng, keySize), iv = RandomBytes(rng, 16);
            Oracle o = MakeOracle("Rijndael", key);
            // With batches of eight, 7, 8 and 9 blocks lie on both sides of the boundary, and 19
            // blocks make two batches and three single blocks. The 3 extra bytes after 9 blocks
            // add a tail, which ECB skips.
            for (TCipherMode mode : {cmECBx, cmCBCx, cmCTSx})
                for (std::size_t len : {16u, 7 * 16u, 8 * 16u, 9 * 16u + 3, 19 * 16u, 4096u}) {
                    if (mode == cmECBx && len % 16) continue;
                    // Chosen before the cipher is constructed, so that construction, Init and
                    // coding all run under the same setting.
                    SetRijndaelHardware(hardware);
                    TCipher_Rijndael c;
                    const std::string plain = RandomBytes(rng, len);
                    // Decoding starts from the model's ciphertext rather than from Encode's
                    // result, so an error shared by both directions cannot cancel out.
                    const std::string cipherText = ModelEncode(o, mode, plain, iv);
                    const std::string where = std::string(hardware ? "hardware" : "portable") +
                                              " key " + std::to_string(keySize) + " mode " +
                                              std::to_string(int(mode)) + " length " +
                                              std::to_string(len);
                    EXPECT_EQ(Hex(Encode(c, mode, key, plain, iv)), Hex(cipherText)) << where;
                    EXPECT_EQ(Hex(Decode(c, mode, key, cipherText, iv)), Hex(plain)) << where;
                    std::string out(len, '\0');
                    c.Init(key, iv);
                    // CBC decryption needs the previous ciphertext block, which in-place decoding
                    // overwrites; a separate output buffer exercises the case where it survives.
                    c.Decode(cipherText.data(), out.data(), len);
                    EXPECT_EQ(Hex(out), Hex(plain)) << where << " apart";
                }
        }
    }
    // The setting belongs to no cipher object and outlasts this loop, so it is switched back on.
    SetRijndaelHardware(true);
    // The oracle's own CBC decryption of several batches.
    std::string key = RandomBytes(rng, 32), iv = RandomBytes(rng, 16);
    // 21 blocks are two batches of eight and five more. Random bytes will do as ciphertext,
    // because CBC without padding can decrypt any whole number of blocks.
    std::string cipherText = RandomBytes(rng, 16 * 21), plain(cipherText.size(), '\0');
    auto k = reinterpret_cast<const CryptoPP::byte*>(key.data());
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption(
        k, 32, reinterpret_cast<const CryptoPP::byte*>(iv.data()))
        .ProcessData(reinterpret_cast<CryptoPP::byte*>(plain.data()),
                     reinterpret_cast<const CryptoPP::byte*>(cipherText.data()), plain.size());
    for (bool hardware : {false, true}) {
        SetRijndaelHardware(hardware);
        TCipher_Rijndael c;
        EXPECT_EQ(Hex(Decode(c, cmCBCx, key, cipherText, iv)), Hex(plain)) << hardware;
    }
    SetRijndaelHardware(true);
}

// Where a mode is a standard one, the oracle's own mode gives the same bytes.
TEST(CipherModeTest, StandardModesAgreeWithOracleModes) {
    std::mt19937 rng(14);
    // 117 bytes: seven blocks and a tail of 5 for the modes that accept one.
    std::string key = RandomBytes(rng, 16), plain = RandomBytes(rng, 16 * 7 + 5);
    auto k = reinterpret_cast<const CryptoPP::byte*>(key.data());
    std::string iv(16, '\xFF');
    // Encrypts the 0xFF block in place, giving Crypto++ the same start register that the cipher
    // derives when it gets no vector.
    CryptoPP::AES::Encryption(k, 16).ProcessBlock(reinterpret_cast<CryptoPP::byte*>(iv.data()));
    auto v = reinterpret_cast<const CryptoPP::byte*>(iv.data());
    // Each call receives a newly built transformation, so no chaining state carries over from one
    // comparison to the next.
    auto run = [&](CryptoPP::StreamTransformation&& t, std::size_t len) {
        std::string out(len, '\0');
        t.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                      reinterpret_cast<const CryptoPP::byte*>(plain.data()), len);
        return Hex(out);
    };
    TCipher_Rijndael c;
    const std::size_t all = plain.size(), blocks = 16 * 7;
    // The final argument sets the feedback size to one byte; without it, as in the next check,
    // Crypto++ feeds back a whole block.
    EXPECT_EQ(Hex(Encode(c, cmCFB8, key, plain)),
              run(CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption(k, 16, v, 1), all));
    EXPECT_EQ(Hex(Encode(c, cmCFBx, key, plain)),
              run(CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption(k, 16, v), all));
    EXPECT_EQ(Hex(Encode(c, cmOFBx, key, plain)),
              run(CryptoPP::OFB_Mode<CryptoPP::AES>::Encryption(k, 16, v), all));
    // Limited to 112 bytes, because plain CBC and ECB in Crypto++ take whole blocks only and the
    // bytewise tail of cmCBCx has no counterpart there.
    EXPECT_EQ(Hex(Encode(c, cmCBCx, key, plain.substr(0, blocks))),
              run(CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption(k, 16, v), blocks));
    EXPECT_EQ(Hex(Encode(c, cmECBx, key, plain.substr(0, blocks))),
              run(CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption(k, 16), blocks));
}

} // namespace
} // namespace qvl
