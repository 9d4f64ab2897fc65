/*
 * Checks two RIPEMD hash classes against fixed digests and, where Crypto++ is built in, against
 * its results for 301 input lengths. One-call digests come from CalcBinary or CalcBuffer, while
 * the later tests drive an object through Init, Calc and Done and read it with DigestStr. Calc is
 * accepted only between Init and Done, and a padding byte is set before Init.
 */
#include "codec/dec_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dec_format.h"
#include "core/messages.h"

#ifdef QVL_HAVE_CRYPTOPP
#include <cryptopp/ripemd.h>
#endif

namespace qvl {
namespace {

// Reading the bytes as unsigned char keeps both table indexes within 0 to 15 for bytes above 0x7F:
// 0xCD becomes 'c' and 'd'.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Vector {
    std::string Input;
    const char* RipeMD128;
    const char* RipeMD256;
};

TEST(HashRipeMD, PublishedVectors) {
    const std::vector<Vector> cases = {
        {"", "cdf26213a150dc3ecb610f18f6b38b46",
         "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
        {"abc", "c14a12199c66e4ba84636b0f69144c77",
         "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
        {"message digest", "9e327b3d6e523062afc1132d7df9d1b8",
         "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
        {std::string(1000000, 'a'), "4a7f5723f954eba1216c9d8f6320431f",
         "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Input.substr(0, 20));
        EXPECT_EQ(Hex(THash_RipeMD128::CalcBinary(c.Input)), c.RipeMD128);
        EXPECT_EQ(Hex(THash_RipeMD256::CalcBinary(c.Input)), c.RipeMD256);
    }
    // The format argument gives the digest as text.
    EXPECT_EQ(THash_RipeMD128::CalcBinary("abc", &TFormat_HEX::Instance()),
              "C14A12199C66E4BA84636B0F69144C77");
}

#ifdef QVL_HAVE_CRYPTOPP
// A failed ASSERT_EQ leaves only this function, so a mismatch in one hash stops its remaining
// lengths but not the comparison of the other hash.
template <class Ours, class Theirs> void CompareWithOracle() {
    // Every length around the padding boundaries (55, 56, 63, 64) and a few blocks beyond.
    std::string data;
    // As 131 is odd, the values repeat only after 256 bytes (7, 138, 13 and so on), so a block
    // mixed up with its neighbour changes the digest.
    for (int i = 0; i < 300; ++i)
        data += static_cast<char>((i * 131 + 7) & 0xFF);
    for (size_t len = 0; len <= data.size(); ++len) {
        Theirs oracle;
        std::string expected(oracle.DigestSize(), '\0');
        oracle.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(expected.data()),
                               reinterpret_cast<const CryptoPP::byte*>(data.data()), len);
        ASSERT_EQ(Hex(Ours::CalcBuffer(data.data(), static_cast<int32_t>(len))), Hex(expected))
            << "length " << len;
    }
}

TEST(HashRipeMD, AgreesWithCryptoPPOverAllLengths) {
    CompareWithOracle<THash_RipeMD128, CryptoPP::RIPEMD128>();
    CompareWithOracle<THash_RipeMD256, CryptoPP::RIPEMD256>();
}
#endif

TEST(HashRipeMD, PiecewiseFeedingEqualsOneCall) {
    std::string data;
    // 517 is eight 64-byte blocks and 5 bytes, so Done has a partial block to finish.
    for (int i = 0; i < 517; ++i)
        data += static_cast<char>(i * 37);
    const std::string whole = THash_RipeMD256::CalcBinary(data);
    // The sizes lie below, at and above one 64-byte block; 200 feeds pieces of 200, 200 and 117
    // bytes.
    for (int split : {1, 3, 63, 64, 65, 128, 200}) {
        THash_RipeMD256 h;
        h.Init();
        for (size_t pos = 0; pos < data.size(); pos += split) {
            const size_t n = std::min<size_t>(split, data.size() - pos);
            h.Calc(data.data() + pos, static_cast<int32_t>(n));
            h.Calc(data.data(), 0); // empty pieces change nothing
        }
        h.Done();
        EXPECT_EQ(h.DigestStr(), whole) << "pieces of " << split;
    }
}

TEST(HashRipeMD, CalcWithoutInitFails) {
    THash_RipeMD128 h;
    EXPECT_THROW(h.Calc("a", 1), EDECException);
    // Init makes the object usable after the rejected call above.
    h.Init();
    h.Calc("abc", 3);
    h.Done();
    EXPECT_EQ(Hex(h.DigestStr()), "c14a12199c66e4ba84636b0f69144c77"); // readable after Done
    try {
        h.Calc("a", 1);
        FAIL() << "Calc after Done must fail";
    } catch (const EDECException& e) {
        EXPECT_EQ(e.Message(), msg::DECHashNotInitialized);
    }
}

TEST(HashRipeMD, PaddingByte) {
    const std::string standard = THash_RipeMD128::CalcBinary("abc");
    // 0x00 must give the same digest as 0x80, the standard first padding byte, while 0x01 must
    // really change it.
    for (uint8_t padding : {0x00, 0x80, 0x01}) {
        THash_RipeMD128 h;
        h.SetPaddingByte(padding);
        h.Init();
        h.Calc("abc", 3);
        h.Done();
        if (padding == 0x01)
            EXPECT_NE(h.DigestStr(), standard);
        else
            EXPECT_EQ(h.DigestStr(), standard) << int(padding);
    }
}

} // namespace
} // namespace qvl
