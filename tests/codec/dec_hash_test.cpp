/*
 * Checks the RIPEMD-128 and RIPEMD-256 classes against published digests and against Crypto++ as a
 * second implementation. A digest comes either from one static call or from the sequence Init, any
 * number of Calc calls, Done and then DigestStr. The tests show that both ways agree however the
 * data is cut up, and that feeding bytes outside Init and Done is an error.
 */
#include "codec/dec_hash.h"

#include <gtest/gtest.h>

#include <random>

#include "cipher_test_util.h"
#include "core/dec_format.h"
#include "core/messages.h"

#include <cryptopp/ripemd.h>

namespace qvl {
namespace {

using test::Hex;
using test::RandomBytes;

TEST(RipeMDTest, PublishedVectors) {
    // A million bytes are exactly 15625 blocks of 64, so the padding falls into a block of its own
    // after a long run.
    const std::string million(1000000, 'a');
    struct Case {
        std::string data;
        const char* md128;
        const char* md256;
    } cases[] = {
        {"", "cdf26213a150dc3ecb610f18f6b38b46",
         "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
        {"abc", "c14a12199c66e4ba84636b0f69144c77",
         "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
        {"message digest", "9e327b3d6e523062afc1132d7df9d1b8",
         "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
        {million, "4a7f5723f954eba1216c9d8f6320431f",
         "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(THash_RipeMD128::CalcBinary(c.data)), c.md128) << c.data.size();
        EXPECT_EQ(Hex(THash_RipeMD256::CalcBinary(c.data)), c.md256) << c.data.size();
    }
    // CalcBuffer over 0 bytes is the digest of the empty message; formats apply to the digest.
    EXPECT_EQ(Hex(THash_RipeMD128::CalcBuffer(nullptr, 0)), cases[0].md128);
    EXPECT_EQ(THash_RipeMD128::CalcBinary("abc", &TFormat_HEX::Instance()),
              "C14A12199C66E4BA84636B0F69144C77");
}

TEST(RipeMDTest, ChunksGiveTheSameDigestAsOneCall) {
    std::mt19937 rng(31);
    std::string data = RandomBytes(rng, 1000);
    std::string whole = THash_RipeMD256::CalcBinary(data);
    // The sizes lie on both sides of 56, where the length field no longer fits into the same
    // block, and of 64, the block size. The last piece may be shorter: with chunk 3, 333 pieces
    // cover 999 bytes and one byte remains.
    for (std::size_t chunk : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 128u, 200u}) {
        THash_RipeMD256 h;
        h.Init();
        for (std::size_t i = 0; i < data.size(); i += chunk) {
            h.Calc(data.data() + i, std::min(chunk, data.size() - i));
            h.Calc(data.data(), 0); // empty pieces change nothing
        }
        h.Done();
        EXPECT_EQ(h.DigestStr(), whole) << chunk;
    }
}

TEST(RipeMDTest, ErrorsAndPaddingByte) {
    THash_RipeMD128 h;
    // No Init has run yet, so feeding a byte must throw.
    EXPECT_THROW(h.Calc("a", 1), EDECException);
    h.Init();
    h.Calc("abc", 3);
    h.Done();
    EXPECT_EQ(Hex(h.DigestStr()), "c14a12199c66e4ba84636b0f69144c77"); // readable after Done
    try {
        h.Calc("a", 1);
        ADD_FAILURE() << "Calc after Done must fail";
    } catch (const EDECException& e) {
        EXPECT_EQ(e.Message(), msg::DECHashNotInitialized);
        EXPECT_STREQ(e.what(), "Hash must be initialized");
    }
    h.Calc("a", 0); // no bytes: nothing to do, no error
    auto withPadding = [](uint8_t padding) {
        THash_RipeMD128 p;
        p.SetPaddingByte(padding);
        p.Init();
        p.Calc("abc", 3);
        p.Done();
        return p.DigestStr();
    };
    // Padding byte 0 stands for the standard 0x80, so both give the normal digest; another value
    // such as 0x01 really changes the result.
    EXPECT_EQ(withPadding(0), withPadding(0x80));
    EXPECT_EQ(withPadding(0), THash_RipeMD128::CalcBinary("abc"));
    EXPECT_NE(withPadding(0x01), withPadding(0x80));
}

// Hashes each prefix of data, from the empty one to the whole string, with both implementations.
// The buffer is sized from the oracle's own digest length, so one template serves both digest
// widths. The assertion stops at the first length that differs.
template <class Ours, class Theirs> void CompareWithOracle(const std::string& data) {
    for (std::size_t len = 0; len <= data.size(); ++len) {
        Theirs oracle;
        std::string expected(oracle.DigestSize(), '\0');
        oracle.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(expected.data()),
                               reinterpret_cast<const CryptoPP::byte*>(data.data()), len);
        ASSERT_EQ(Hex(Ours::CalcBuffer(data.data(), len)), Hex(expected)) << "length " << len;
    }
}

// Every length around the padding boundaries (55, 56, 63, 64) and a few blocks beyond.
TEST(RipeMDTest, AgreesWithOracleOverAllLengths) {
    std::mt19937 rng(32);
    const std::string data = RandomBytes(rng, 300);
    CompareWithOracle<THash_RipeMD128, CryptoPP::RIPEMD128>(data);
    CompareWithOracle<THash_RipeMD256, CryptoPP::RIPEMD256>(data);
}

} // namespace
} // namespace qvl
