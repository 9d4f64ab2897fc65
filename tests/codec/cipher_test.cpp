/*
 * Checks the project's block ciphers against known answers, against each other and against
 * Crypto++. Nearly all checks go through EncryptECB and DecryptECB, which set the mode, load the
 * key and transform a copy of the data, so a result depends on the key and the data, not on what
 * the cipher object did before. The case tables hold factories, so that one loop can build a fresh
 * object of whichever class a case needs. Random inputs come from fixed seeds and repeat on each
 * run. The state that tests share is the switch behind SetRijndaelHardware, which the test that
 * turns it off turns on again.
 */
#include <gtest/gtest.h>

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

#include <cryptopp/aes.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/des.h>
#include <cryptopp/square.h>
#include <cryptopp/twofish.h>

namespace qvl {
namespace {

using test::Factory;
using test::Hex;
using test::Make;
using test::RandomBytes;
using test::Unhex;

// Block encryption through the cipher's ECB mode.
std::string EncryptECB(TDECCipher& c, const std::string& key, std::string data) {
    // Mode and key are set again on each call, so one object can serve several keys in a row, as
    // the triple-DES test does.
    c.SetMode(cmECBx);
    c.Init(key);
    // Input and output are the same buffer, so this also exercises in-place work. The string came
    // by value, which leaves the caller's plaintext unchanged for later comparison. Callers pass
    // whole blocks.
    c.Encode(data.data(), data.data(), data.size());
    return data;
}

// Loads the key again before decrypting, so the result cannot lean on state left by an earlier
// encryption with the same object.
std::string DecryptECB(TDECCipher& c, const std::string& key, std::string data) {
    c.SetMode(cmECBx);
    c.Init(key);
    c.Decode(data.data(), data.data(), data.size());
    return data;
}

// Both directions start from the table's own text, not from each other's result, so an encryption
// and a decryption that are wrong in the same way cannot cancel out.
TEST(BlockCipherTest, PublishedVectors) {
    struct Case {
        const char* name;
        Factory make;
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"AES-128", Make<TCipher_Rijndael>(), "000102030405060708090a0b0c0d0e0f",
         "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"AES-192", Make<TCipher_Rijndael>(), "000102030405060708090a0b0c0d0e0f1011121314151617",
         "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"AES-256", Make<TCipher_Rijndael>(),
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"Blowfish zero", Make<TCipher_Blowfish>(), "0000000000000000", "0000000000000000",
         "4ef997456198dd78"},
        {"Blowfish ones", Make<TCipher_Blowfish>(), "ffffffffffffffff", "ffffffffffffffff",
         "51866fd5b85ecb8a"},
        {"Twofish-128", Make<TCipher_Twofish>(), "00000000000000000000000000000000",
         "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
        {"Twofish-192", Make<TCipher_Twofish>(), "0123456789abcdeffedcba98765432100011223344556677",
         "00000000000000000000000000000000", "cfd1d2e5a9be9cdf501f13b892bd2248"},
        {"Twofish-256", Make<TCipher_Twofish>(),
         "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
         "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
        {"Square", Make<TCipher_Square>(), "000102030405060708090a0b0c0d0e0f",
         "000102030405060708090a0b0c0d0e0f", "7c3491d94994e70f0ec2e7a5ccb5a14f"},
        {"DES", Make<TCipher_1DES>(), "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"DES text", Make<TCipher_1DES>(), "0123456789abcdef", "4e6f772069732074",
         "3fa40e8a984d4815"},
    };
    for (const auto& c : cases) {
        auto cipher = c.make();
        // The comparison is of text, so a table entry has to be in the lower-case hex that Hex
        // writes.
        EXPECT_EQ(Hex(EncryptECB(*cipher, Unhex(c.key), Unhex(c.plain))), c.cipher) << c.name;
        EXPECT_EQ(Hex(DecryptECB(*cipher, Unhex(c.key), Unhex(c.cipher))), c.plain) << c.name;
    }
}

// Key rules: each class pads or cuts the key material to the key it uses.
TEST(BlockCipherTest, KeyRules) {
    std::mt19937 rng(21);
    std::string plain = RandomBytes(rng, 48), key = RandomBytes(rng, 40);
    // Fills the key with zero bytes up to n: a 17-byte key padded to 24 keeps its bytes and gains
    // seven zeros.
    auto pad = [](std::string k, std::size_t n) {
        k.resize(n, '\0');
        return k;
    };
    // A case holds two keys that must encrypt alike. Rijndael and Twofish round a key up to 16, 24
    // or 32 bytes with zeros, so 17 bytes act as 24, and they drop what follows the 32nd byte.
    // Blowfish pads nothing: it cycles the key bytes through its P-array, so "ab" and "ababab"
    // feed it the same sequence.
    struct Case {
        const char* name;
        Factory make;
        std::string key;
        std::string same;
    } cases[] = {
        {"Rijndael 0 bytes = AES-128 zero key", Make<TCipher_Rijndael>(), "",
         std::string(16, '\0')},
        {"Rijndael 17 bytes = AES-192 padded", Make<TCipher_Rijndael>(), key.substr(0, 17),
         pad(key.substr(0, 17), 24)},
        {"Rijndael 5 bytes = AES-128 padded", Make<TCipher_Rijndael>(), key.substr(0, 5),
         pad(key.substr(0, 5), 16)},
        {"Rijndael 40 bytes = first 32", Make<TCipher_Rijndael>(), key, key.substr(0, 32)},
        {"Twofish 20 bytes = 192-bit padded", Make<TCipher_Twofish>(), key.substr(0, 20),
         pad(key.substr(0, 20), 24)},
        {"Twofish 40 bytes = first 32", Make<TCipher_Twofish>(), key, key.substr(0, 32)},
        {"Square 32 bytes = first 16", Make<TCipher_Square>(), key.substr(0, 32),
         key.substr(0, 16)},
        {"Square 3 bytes padded", Make<TCipher_Square>(), key.substr(0, 3),
         pad(key.substr(0, 3), 16)},
        {"1DES 32 bytes = first 8", Make<TCipher_1DES>(), key.substr(0, 32), key.substr(0, 8)},
        {"2DES 32 bytes = first 16", Make<TCipher_2DES>(), key.substr(0, 32), key.substr(0, 16)},
        {"3DES 32 bytes = first 24", Make<TCipher_3DES>(), key.substr(0, 32), key.substr(0, 24)},
        {"2DDES 32 bytes = first 16", Make<TCipher_2DDES>(), key.substr(0, 32), key.substr(0, 16)},
        {"3TDES 32 bytes = first 24", Make<TCipher_3TDES>(), key.substr(0, 32), key.substr(0, 24)},
        {"3DES 10 bytes padded", Make<TCipher_3DES>(), key.substr(0, 10),
         pad(key.substr(0, 10), 24)},
        {"Blowfish 1 byte = its copies", Make<TCipher_Blowfish>(), "a", "aaaa"},
        {"Blowfish 2 bytes = its copies", Make<TCipher_Blowfish>(), "ab", "ababab"},
        {"Blowfish 3 bytes = its copies", Make<TCipher_Blowfish>(), "abc", "abcabcabcabc"},
    };
    for (const auto& c : cases) {
        auto a = c.make(), b = c.make();
        std::size_t n = a->InitVectorSize();
        // Integer division cuts the data to a whole number of n-byte units. 48 is a multiple of 8,
        // 16 and 24, so one plaintext suits the DES, Rijndael and three-part block sizes.
        std::string data = plain.substr(0, 48 / n * n);
        EXPECT_EQ(Hex(EncryptECB(*a, c.key, data)), Hex(EncryptECB(*b, c.same, data))) << c.name;
    }
    // DES ignores the parity bit of each key byte.
    std::string k8 = key.substr(0, 8), flipped = k8;
    // The parity bit is the lowest bit of each byte. DES uses the other seven, 56 of 64 bits, so
    // flipping it in all eight bytes must not change the ciphertext.
    for (auto& ch : flipped)
        ch ^= 1;
    TCipher_1DES d1, d2;
    EXPECT_EQ(EncryptECB(d1, k8, plain.substr(0, 8)), EncryptECB(d2, flipped, plain.substr(0, 8)));
    TCipher_Rijndael r;
    r.Init(key.substr(0, 17));
    // The round count reveals which key size was chosen: 17 bytes count as AES-192 with 12 rounds,
    // an empty key as AES-128 with 10, and 25 bytes as AES-256 with 14.
    EXPECT_EQ(r.Rounds(), 12);
    r.Init("");
    EXPECT_EQ(r.Rounds(), 10);
    r.Init(key.substr(0, 25));
    EXPECT_EQ(r.Rounds(), 14);
    // A Blowfish key of 0 bytes leaves the P-array unmixed: still a working cipher.
    TCipher_Blowfish bf;
    // An empty key has no byte to cycle through, so key setup must cope with a length of zero. The
    // check is a round trip, with no expected ciphertext.
    std::string enc = EncryptECB(bf, "", plain.substr(0, 8));
    EXPECT_EQ(DecryptECB(bf, "", enc), plain.substr(0, 8));
}

// The processor's AES instructions, when present, and the portable tables give the same bytes.
TEST(BlockCipherTest, RijndaelPortableAndHardwarePathsAgree) {
    std::mt19937 rng(24);
    // Sizes 0 and 17 bring in the padded keys, so both paths must also agree on the padding and
    // not just on exact key sizes.
    for (std::size_t keySize : {0u, 16u, 17u, 24u, 32u}) {
        std::string key = RandomBytes(rng, keySize), plain = RandomBytes(rng, 160);
        std::string results[2];
        for (int hw = 0; hw < 2; ++hw) {
            // Set before the cipher is created and keyed, so that key setup, encryption and
            // decryption all run under the same choice. results[0] comes from the portable tables,
            // results[1] from the run that may use the processor's instructions.
            SetRijndaelHardware(hw == 1);
            TCipher_Rijndael c;
            results[hw] = EncryptECB(c, key, plain);
            EXPECT_EQ(DecryptECB(c, key, results[hw]), plain);
        }
        SetRijndaelHardware(true);
        EXPECT_EQ(results[0], results[1]) << keySize;
    }
    // Agreement alone would miss an error common to both paths, so the portable one is also held
    // to the known AES-128 answer.
    SetRijndaelHardware(false);
    TCipher_Rijndael c;
    EXPECT_EQ(Hex(EncryptECB(c, Unhex("000102030405060708090a0b0c0d0e0f"),
                             Unhex("00112233445566778899aabbccddeeff"))),
              "69c4e0d86a7b0430d8cdb78070b4c55a");
    // The switch outlives the cipher object; left off, it would keep later tests in this process
    // on the portable tables.
    SetRijndaelHardware(true);
}

// The triple-DES classes reduce to each other on related keys.
TEST(BlockCipherTest, TripleDESKeyRelations) {
    std::mt19937 rng(22);
    for (int i = 0; i < 5; ++i) {
        std::string k1 = RandomBytes(rng, 8), k2 = RandomBytes(rng, 8),
                    plain = RandomBytes(rng, 32);
        TCipher_1DES single;
        TCipher_2DES two;
        TCipher_3DES three;
        // Triple DES encrypts with the first key, decrypts with the second and encrypts with the
        // third. With equal keys the first two steps cancel, which leaves plain DES under k1. The
        // two-key form uses k1 again as its third key, so it equals the three-key form on k1 + k2
        // + k1.
        std::string des = EncryptECB(single, k1, plain);
        EXPECT_EQ(EncryptECB(two, k1 + k1, plain), des);
        EXPECT_EQ(EncryptECB(three, k1 + k1 + k1, plain), des);
        EXPECT_EQ(EncryptECB(three, k1 + k2 + k1, plain), EncryptECB(two, k1 + k2, plain));
    }
}

// The wide-block compositions carry each half into the other parts.
TEST(BlockCipherTest, WideDESMixesTheParts) {
    std::mt19937 rng(23);
    std::string key = RandomBytes(rng, 24), plain = RandomBytes(rng, 24);
    TCipher_2DDES dd;
    TCipher_2DES d2;
    std::string a = EncryptECB(dd, key.substr(0, 16), plain.substr(0, 16));
    EXPECT_NE(a, EncryptECB(d2, key.substr(0, 16), plain.substr(0, 16)));
    std::string changed = plain.substr(0, 16);
    // One bit changes in the first 8-byte half. Were the halves encrypted separately, the second
    // half of the output would stay the same.
    changed[0] ^= 1;
    std::string b = EncryptECB(dd, key.substr(0, 16), changed);
    EXPECT_NE(a.substr(0, 8), b.substr(0, 8));
    EXPECT_NE(a.substr(8, 8), b.substr(8, 8));
    EXPECT_EQ(DecryptECB(dd, key.substr(0, 16), a), plain.substr(0, 16));
    TCipher_3TDES t;
    // Three equal 8-byte parts under one key would give three equal outputs if the parts did not
    // affect each other, so neighbouring parts of the output must differ.
    std::string same = plain.substr(0, 8) + plain.substr(0, 8) + plain.substr(0, 8);
    std::string out = EncryptECB(t, key, same);
    EXPECT_NE(out.substr(0, 8), out.substr(8, 8));
    EXPECT_NE(out.substr(8, 8), out.substr(16, 8));
    EXPECT_EQ(DecryptECB(t, key, out), same);
}

// Each cipher against the oracle's cipher, block by block, on random keys and data.
template <typename Oracle>
void CompareWithOracle(const Factory& make, std::size_t keySize, int rounds, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < rounds; ++i) {
        std::string key = RandomBytes(rng, keySize);
        auto cipher = make();
        // The block size comes from the cipher under test, so the same helper serves 8-byte and
        // 16-byte blocks.
        std::size_t n = static_cast<std::size_t>(cipher->GetContext().BlockSize);
        std::string plain = RandomBytes(rng, 4 * n);
        // The oracle gets the key exactly as generated, so keySize must be a length that it
        // accepts and that our class does not pad or cut.
        typename Oracle::Encryption enc(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                        key.size());
        std::string expected(plain.size(), '\0');
        for (std::size_t b = 0; b < plain.size(); b += n)
            enc.ProcessBlock(reinterpret_cast<const CryptoPP::byte*>(plain.data() + b),
                             reinterpret_cast<CryptoPP::byte*>(expected.data() + b));
        // ASSERT ends this helper at the first bad key and returns to the calling test, which goes
        // on to the next cipher. The message carries the key, so the failure can be reproduced.
        ASSERT_EQ(Hex(EncryptECB(*cipher, key, plain)), Hex(expected)) << "key " << Hex(key);
        ASSERT_EQ(Hex(DecryptECB(*cipher, key, expected)), Hex(plain)) << "key " << Hex(key);
    }
}

TEST(BlockCipherTest, AgreesWithOracleOnRandomKeysAndData) {
    for (std::size_t keySize : {16u, 24u, 32u}) {
        CompareWithOracle<CryptoPP::AES>(Make<TCipher_Rijndael>(), keySize, 20, 1);
        CompareWithOracle<CryptoPP::Twofish>(Make<TCipher_Twofish>(), keySize, 20, 2);
    }
    // Blowfish takes keys of variable length, so odd sizes such as 13 are compared directly, up to
    // its maximum of 56 bytes.
    for (std::size_t keySize : {4u, 8u, 13u, 32u, 56u})
        CompareWithOracle<CryptoPP::Blowfish>(Make<TCipher_Blowfish>(), keySize, 10, 3);
    CompareWithOracle<CryptoPP::Square>(Make<TCipher_Square>(), 16, 20, 4);
    CompareWithOracle<CryptoPP::DES>(Make<TCipher_1DES>(), 8, 20, 5);
    CompareWithOracle<CryptoPP::DES_EDE2>(Make<TCipher_2DES>(), 16, 20, 6);
    CompareWithOracle<CryptoPP::DES_EDE3>(Make<TCipher_3DES>(), 24, 20, 7);
}

} // namespace
} // namespace qvl
