/*
 * Checks the byte helpers and the HEX, MIME64 and copy text formats against fixed examples, and
 * MIME64 also against Crypto++ on pseudo-random data. The formats are reached through shared
 * instances, and their decoders take back what the encoders produce. Decoding is tested apart from
 * IsValid, because the two accept different texts. Empty input is tested in both call forms, since
 * a string view and a pointer with length 0 can behave differently.
 */
#include "core/dec_format.h"

#include <gtest/gtest.h>

#include <random>

#include "core/dec_util.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

namespace qvl {
namespace {

// Builds strings from integers so that zero bytes and values above 0x7F can be written plainly. A
// C string literal converted to std::string would stop at its first zero.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

TEST(DECUtilTest, WipeBufferLeavesZeroBytes) {
    for (std::size_t size : {1u, 7u, 64u, 1000u}) {
        std::string buf(size, '\x5A');
        WipeBuffer(buf.data(), buf.size());
        EXPECT_EQ(buf, std::string(size, '\0'));
    }
    std::string s = "secret";
    // Unlike WipeBuffer, which keeps the length, this also leaves the string empty.
    WipeByteString(s);
    EXPECT_TRUE(s.empty());
}

TEST(DECUtilTest, XorBytesMayWriteIntoASource) {
    // The 19 characters are no multiple of 4 or 8, so an implementation working in words must also
    // handle the tail.
    std::string a = "0123456789abcdefXYZ", b(a.size(), '\x21');
    std::string expected = a;
    for (auto& c : expected)
        c ^= 0x21;
    XorBytes(a.data(), a.data(), b.data(), a.size());
    EXPECT_EQ(a, expected);
    EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
    unsigned char words[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
    // The last argument counts 32-bit words, not bytes: 2 covers all eight bytes, each group of
    // four reversed on its own.
    SwapLongBuffer(words, out, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), Bytes({4, 3, 2, 1, 8, 7, 6, 5}));
}

TEST(DECUtilTest, FormattedMessageFallsBackWhenArgumentsMismatch) {
    EXPECT_STREQ(EDECException("Input is not an valid %s format.", {"HEX"}).what(),
                 "Input is not an valid HEX format.");
    // A text argument cannot fill %d. The exception must still be constructed, with the raw format
    // text and a note as its message.
    EXPECT_STREQ(EDECException("Value %d", {"x"}).what(), "Value %d Arguments are invalid!");
}

TEST(FormatHEXTest, EncodesUpperCaseHighNibbleFirst) {
    EXPECT_EQ(TFormat_HEX::Instance().Encode(Bytes({0x00, 0xAB})), "00AB");
    EXPECT_EQ(TFormat_HEX::Instance().Encode(Bytes({0xFF, 0x10, 0x09})), "FF1009");
    EXPECT_EQ(TFormat_HEX::Instance().Encode("", 0), "");
}

TEST(FormatHEXTest, DecodesPrefixesAndCases) {
    // A prefix character drops the digits read before it, so "12X34" gives only 0x34. After a
    // leading prefix a second one drops nothing, and "X12X34" gives both bytes. An odd last digit
    // is lost, as in "ABC".
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {"00ab", Bytes({0x00, 0xAB})},
        {"00AB", Bytes({0x00, 0xAB})},
        {"$00AB", Bytes({0x00, 0xAB})},
        {"0X00AB", Bytes({0x00, 0xAB})},
        {"ABC", Bytes({0xAB})},
        {"A", ""},
        {"12X34", Bytes({0x34})},
        {"X12X34", Bytes({0x12, 0x34})},
        {"1$2", ""}, // the prefix discards "1", then "2" is a lone digit and is dropped
    };
    for (const auto& c : cases)
        EXPECT_EQ(TFormat_HEX::Instance().Decode(c.text), c.expected) << c.text;
}

TEST(FormatHEXTest, RefusesCharactersOutsideTheDigits) {
    // Only the capital X counts as a prefix, so "0x00AB" is refused while "0X00AB" decodes.
    for (const char* text : {"0x00AB", "00 AB", "00G1", "0h"}) {
        try {
            TFormat_HEX::Instance().Decode(text);
            ADD_FAILURE() << text;
        } catch (const EDECException& e) {
            EXPECT_STREQ(e.what(), "Input is not an valid HEX format.");
        }
    }
}

TEST(FormatHEXTest, ValidityAcceptsTheWholeAlphabet) {
    // IsValid is looser than Decode: blanks and a small x or h pass here, yet Decode throws on
    // them.
    EXPECT_TRUE(TFormat_HEX::Instance().IsValid("00 ab, (x) h\r\n"));
    EXPECT_FALSE(TFormat_HEX::Instance().IsValid("00G"));
    EXPECT_TRUE(TFormat_MIME64::Instance().IsValid("QUJD= $\r\n"));
    EXPECT_FALSE(TFormat_MIME64::Instance().IsValid("QU.J"));
    EXPECT_EQ(TFormat_HEX::CharTable().size(), 48u);
    EXPECT_EQ(TFormat_MIME64::CharTable().size(), 85u);
}

TEST(FormatTest, ByteStringFormsRefuseEmptyInput) {
    EXPECT_THROW(TFormat_HEX::Instance().Encode(std::string_view()), ERangeError);
    EXPECT_THROW(TFormat_MIME64::Instance().Decode(std::string_view()), ERangeError);
    // The copy format refuses a zero length even in the pointer form, where HEX and MIME64 return
    // an empty string.
    EXPECT_THROW(TFormat_Copy::Instance().Encode("", 0), ERangeError);
    EXPECT_EQ(TFormat_Copy::Instance().Encode("ab"), "ab");
    // With a null format the bytes pass through unchanged.
    EXPECT_EQ(FormatEncode(nullptr, "xyz", 3), "xyz");
}

TEST(FormatMIME64Test, EncodesWithPadding) {
    // Three bytes make four characters and "=" fills the last group. 0xFB 0xFF splits into 62, 63
    // and 60, which are "+", "/" and "8", so both special characters are exercised.
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {{"a", "YQ=="},
                 {"ab", "YWI="},
                 {"abc", "YWJj"},
                 {"abcd", "YWJjZA=="},
                 {Bytes({0xFB, 0xFF}), "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(TFormat_MIME64::Instance().Encode(c.bytes), c.text);
        EXPECT_EQ(TFormat_MIME64::Instance().Decode(std::string_view(c.text)), c.bytes);
    }
    EXPECT_EQ(TFormat_MIME64::Instance().Encode("", 0), "");
}

TEST(FormatMIME64Test, DecodingSkipsNoiseAndStopsAtEquals) {
    // Each character carries six bits and only full bytes come out: "Y" gives none, "YW" one,
    // "YWJ" two. An "=" ends decoding wherever it stands, even at the front.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"YW\r\nJj ZA", "abcd"}, {"YWJj=ZA==", "abc"}, {"Y", ""},  {"YW", "a"},
        {"YWJ", "ab"},           {"=YWJj", ""},        {"..", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TFormat_MIME64::Instance().Decode(std::string_view(c.text)), c.expected)
            << c.text;
}

TEST(FormatMIME64Test, AgreesWithOracleOnRandomBytes) {
    std::mt19937 rng(7);
    // Steps of 7 from 1 reach all three remainders modulo 3, and so each kind of padding.
    for (int len = 1; len < 200; len += 7) {
        std::string data(len, '\0');
        for (auto& c : data)
            c = static_cast<char>(rng());
        std::string expected;
        // The source pumps everything in its constructor and owns the attached filters. The false
        // turns off line breaks, which the engine's encoder does not write.
        CryptoPP::StringSource(
            data, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(expected), false));
        std::string text = TFormat_MIME64::Instance().Encode(data);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(TFormat_MIME64::Instance().Decode(text), data);
        EXPECT_EQ(TFormat_HEX::Instance().Decode(TFormat_HEX::Instance().Encode(data)), data);
    }
}

} // namespace
} // namespace qvl
