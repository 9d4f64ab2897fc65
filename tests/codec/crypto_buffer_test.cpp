/*
 * Checks in-place buffer encryption and the crypto header that tells a right key from a wrong one.
 * Small builders make parameters from a password or a raw key, and most tests encrypt a fixed byte
 * pattern and compare results with each other, with the plain data or with Crypto++. The Crypto++
 * comparison pins down key derivation and chaining, which round trips alone cannot do, since a
 * matching error in both directions would cancel out. The header tests rely on fixed byte offsets
 * and on the CRC of a random control block. Several tests also watch the global CryptoInUse flag.
 */
#include "codec/crypto_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/dec_hash.h"
#include "core/constants.h"
#include "core/dec_util.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/scoped_tunable.h"
#include "platform/exception.h"

#include <cryptopp/aes.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <cryptopp/square.h>
#include <cryptopp/twofish.h>

namespace qvl {
namespace {

// Block size in bytes, indexed by algorithm number; entry 0 stands for no cipher. The loops up to
// MaxCryptoAlgorithm index this table, so a new algorithm needs an entry here, or they read past
// its end.
constexpr int BlockSizeOf[13] = {0, 16, 16, 8, 16, 16, 16, 8, 8, 16, 8, 16, 24};

// Leaves the key and start vector fields at their defaults. The Crypto++ test depends on the
// default vector bytes being zero, as it compares against a zero vector.
TQVLCryptoInfo WithPassword(uint8_t Algorithm, uint8_t Mode, const std::string& Password) {
    TQVLCryptoInfo info;
    info.CryptoAlgorithm = Algorithm;
    info.CryptoMode = Mode;
    info.Password = Password;
    return info;
}

// Fills all 56 key bytes whatever KeySize says, and passes KeySize on unchecked so that tests can
// ask for refused values such as 57. Seed 1 gives 31, 38, 45 and so on; seed 2 gives 62, 69, 76,
// so the two keys differ in each byte.
TQVLCryptoInfo WithRawKey(uint8_t Algorithm, uint8_t Mode, uint16_t KeySize, uint8_t Seed = 1) {
    TQVLCryptoInfo info;
    info.CryptoAlgorithm = Algorithm;
    info.CryptoMode = Mode;
    for (int i = 0; i < 56; ++i)
        info.KeyInfo.Key[i] = static_cast<uint8_t>(Seed * 31 + i * 7);
    info.KeyInfo.KeySize = KeySize;
    return info;
}

// Gives 3, 32, 61 and so on, modulo 256. As 29 is odd, the pattern repeats only after 256 bytes,
// so the cipher blocks within one sample differ. A shorter sample is a prefix of a longer one.
std::string Sample(size_t Length) {
    std::string s(Length, '\0');
    for (size_t i = 0; i < Length; ++i)
        s[i] = static_cast<char>(i * 29 + 3);
    return s;
}

// Takes Data by value and encrypts that copy in place, so the caller's plain text stays usable for
// the next comparison.
std::string Encrypted(const TQVLCryptoInfo& Info, std::string Data) {
    EncryptBuffer(Info, Data.data(), static_cast<int32_t>(Data.size()));
    return Data;
}

// Encrypts and decrypts in the same buffer, with no length change allowed: the cipher modes must
// handle a short tail without padding.
void ExpectRoundTrip(const TQVLCryptoInfo& Info, size_t Length) {
    const std::string plain = Sample(Length);
    std::string data = plain;
    EncryptBuffer(Info, data.data(), static_cast<int32_t>(data.size()));
    // Very short data may encrypt to itself by chance, about once in 256 for a single byte, so the
    // difference is only required from 4 bytes up.
    if (Length >= 4) {
        EXPECT_NE(data, plain);
    }
    DecryptBuffer(Info, data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(data, plain);
}

TEST(CryptoBuffer, EveryAlgorithmAndModeRoundTrips) {
    for (uint8_t algorithm = craRijndael_128; algorithm <= MaxCryptoAlgorithm; ++algorithm) {
        const size_t n = BlockSizeOf[algorithm];
        for (uint8_t mode = acmCTS; mode <= MaxCryptoMode; ++mode) {
            // The lengths surround the block edge: for an 8-byte block they are 0, 1, 7, 8, 9 and
            // 256.
            for (size_t length : {size_t(0), size_t(1), n - 1, n, n + 1, size_t(256)}) {
                // ECB takes whole blocks only. For the 24-byte block this also drops 256, which
                // leaves a remainder of 16.
                if (mode == acmECB && length % n != 0) continue;
                SCOPED_TRACE(testing::Message() << "algorithm " << int(algorithm) << " mode "
                                                << int(mode) << " length " << length);
                ExpectRoundTrip(WithPassword(algorithm, mode, "pass word"), length);
                TQVLCryptoInfo raw = WithRawKey(algorithm, mode, 56);
                ExpectRoundTrip(raw, length);
                raw.UseInitVector = true;
                // Five bytes is shorter than the smallest block, so this covers a vector that
                // fills only part of the start register.
                raw.InitVectorSize = 5;
                for (int i = 0; i < 32; ++i)
                    raw.InitVector[i] = static_cast<uint8_t>(i + 100);
                ExpectRoundTrip(raw, length);
            }
        }
    }
}

TEST(CryptoBuffer, EveryRawKeySizeRoundTrips) {
    // Both ends of the range are legal: an empty raw key and the full 56 bytes. The 77 data bytes
    // are no multiple of 8, 16 or 24, so each run also ends in a partial block.
    for (uint8_t algorithm : {craRijndael_256, craBlowfish, craDES_Triple_24})
        for (uint16_t keySize = 0; keySize <= 56; ++keySize) {
            SCOPED_TRACE(testing::Message() << int(algorithm) << " key size " << keySize);
            ExpectRoundTrip(WithRawKey(algorithm, acmCTS, keySize), 77);
        }
}

TEST(CryptoBuffer, ByteModesCFS8AndOFB8AreOne) {
    // Equal output for all algorithms shows that the two mode numbers share one routine; the
    // header test on modes depends on the same fact.
    for (uint8_t algorithm = craRijndael_128; algorithm <= MaxCryptoAlgorithm; ++algorithm)
        EXPECT_EQ(Encrypted(WithPassword(algorithm, acmCFS8, "x"), Sample(50)),
                  Encrypted(WithPassword(algorithm, acmOFB8, "x"), Sample(50)))
            << int(algorithm);
}

TEST(CryptoBuffer, KeyDerivation) {
    const std::string plain = Sample(64);
    // Different digests for the two Rijndael sizes; one 32-byte raw key gives one cipher.
    EXPECT_NE(Encrypted(WithPassword(craRijndael_128, acmCTS, "pw"), plain),
              Encrypted(WithPassword(craRijndael_256, acmCTS, "pw"), plain));
    EXPECT_EQ(Encrypted(WithRawKey(craRijndael_128, acmCTS, 32), plain),
              Encrypted(WithRawKey(craRijndael_256, acmCTS, 32), plain));
    // With 56 raw bytes offered, both Twofish numbers produce the same output, so the 128 in the
    // name does not shorten a raw key. It matters only for the digest made from a password.
    EXPECT_EQ(Encrypted(WithRawKey(craTwofish_128, acmCBC, 56), plain),
              Encrypted(WithRawKey(craTwofish_256, acmCBC, 56), plain));
    // The password wins over the raw key; the raw key is used only without a password.
    TQVLCryptoInfo both = WithRawKey(craBlowfish, acmCTS, 56);
    both.Password = "pw";
    EXPECT_EQ(Encrypted(both, plain), Encrypted(WithPassword(craBlowfish, acmCTS, "pw"), plain));
    // Passwords are taken byte by byte: no case folding.
    EXPECT_NE(Encrypted(WithPassword(craBlowfish, acmCTS, "PW"), plain),
              Encrypted(WithPassword(craBlowfish, acmCTS, "pw"), plain));
}

TEST(CryptoBuffer, InitVectorRules) {
    const std::string plain = Sample(40);
    for (uint8_t algorithm : {craRijndael_128, craBlowfish, craDES_Triple_24}) {
        const size_t n = BlockSizeOf[algorithm];
        // The vector bytes are filled in from the start, but without flag and size they must have
        // no effect.
        TQVLCryptoInfo base = WithPassword(algorithm, acmCBC, "iv");
        for (int i = 0; i < 32; ++i)
            base.InitVector[i] = static_cast<uint8_t>(0xA0 + i);
        const std::string none = Encrypted(base, plain);

        TQVLCryptoInfo info = base;
        info.UseInitVector = true; // with size 0: no vector
        EXPECT_EQ(Encrypted(info, plain), none);
        // Flag and size are both needed: only from here on does the vector change the result.
        info.InitVectorSize = 3;
        const std::string withVector = Encrypted(info, plain);
        EXPECT_NE(withVector, none);
        info.UseInitVector = false; // the size alone selects nothing
        EXPECT_EQ(Encrypted(info, plain), none);

        // Longer vectors are cut to the block, whatever the size field says.
        info.UseInitVector = true;
        // A vector of exactly one block is the reference for the longer sizes below.
        info.InitVectorSize = static_cast<uint16_t>(n);
        const std::string blockVector = Encrypted(info, plain);
        // 33 and 65535 go beyond the 32 vector bytes set above. Equal results show that the size
        // is cut to the block, such as 65535 to 8 for Blowfish, before it can affect the output.
        for (uint16_t size : {uint16_t(n + 1), uint16_t(32), uint16_t(33), uint16_t(65535)}) {
            info.InitVectorSize = size;
            EXPECT_EQ(Encrypted(info, plain), blockVector) << size;
            std::string data = Encrypted(info, plain);
            DecryptBuffer(info, data.data(), static_cast<int32_t>(data.size()));
            EXPECT_EQ(data, plain);
        }
    }
}

TEST(CryptoBuffer, NoneLeavesBufferAndFlag) {
    // The flag is global and may have been set by an earlier test, so it has to start from a known
    // false.
    testkit::ScopedTunable crypto(CryptoInUse, false);
    std::string data = Sample(33);
    // Mode 77 is no valid mode; without a cipher it is not looked at and raises no error.
    TQVLCryptoInfo info = WithPassword(craNone, 77, "ignored");
    EncryptBuffer(info, data.data(), 33);
    DecryptBuffer(info, data.data(), 33);
    EXPECT_EQ(data, Sample(33));
    EXPECT_FALSE(CryptoInUse);
    // A size of 0 with a cipher still marks crypto as in use.
    EncryptBuffer(WithPassword(craSquare, acmCTS, "x"), data.data(), 0);
    EXPECT_TRUE(CryptoInUse);
    EXPECT_EQ(data, Sample(33));
}

struct ErrorCase {
    const char* Name;
    TQVLCryptoInfo Info;
    int32_t Code;
    std::string Message;
};

// Each refusal must give the exact code and text, in both directions, and leave the data as it
// was. So the parameters have to be checked before the first byte is changed.
TEST(CryptoBuffer, RefusedParametersLeaveBufferUntouched) {
    const std::vector<ErrorCase> cases = {
        {"algorithm 13", WithPassword(13, acmCTS, "x"), 10027,
         "Error - unknown crypto algorithm = 13 - Native error: 10027"},
        {"algorithm 255", WithRawKey(255, acmCTS, 8), 10027,
         "Error - unknown crypto algorithm = 255 - Native error: 10027"},
        {"mode 9", WithPassword(craBlowfish, 9, "x"), 10028,
         "Error - unknown crypto mode = 9 - Native error: 10028"},
        {"key size 57", WithRawKey(craBlowfish, acmCTS, 57), 10031,
         "Error setting Key, invalid KeySize = 57. KeySize should be >= 0 and < 56 - Native "
         "error: 10031"},
        {"key size 65535", WithRawKey(craRijndael_256, acmCTS, 65535), 10031,
         "Error setting Key, invalid KeySize = 65535. KeySize should be >= 0 and < 56 - Native "
         "error: 10031"},
    };
    for (const auto& c : cases) {
        for (bool encrypting : {true, false}) {
            SCOPED_TRACE(c.Name);
            // Set inside the loop, so each pass starts from false and the check at the end sees
            // only this call's effect.
            testkit::ScopedTunable crypto(CryptoInUse, false);
            std::string data = Sample(32);
            try {
                if (encrypting)
                    EncryptBuffer(c.Info, data.data(), 32);
                else
                    DecryptBuffer(c.Info, data.data(), 32);
                // Reached only if the call returns. This records a failure without leaving the
                // loop, so the remaining cases still run.
                ADD_FAILURE() << "no error";
            } catch (const EQVLException& e) {
                EXPECT_EQ(e.NativeError(), c.Code);
                EXPECT_EQ(e.Message(), c.Message);
            }
            EXPECT_EQ(data, Sample(32));
            // The flag is set even though the call fails, so it marks an attempt to use crypto,
            // not a success.
            EXPECT_TRUE(CryptoInUse);
        }
    }
    // A long raw key size does not matter when a password gives the key.
    TQVLCryptoInfo info = WithRawKey(craBlowfish, acmCTS, 57);
    info.Password = "pw";
    ExpectRoundTrip(info, 20);

    std::string data = Sample(16);
    // A negative size is reported as ERangeError, not as one of the numbered errors above.
    EXPECT_THROW(EncryptBuffer(WithPassword(craBlowfish, acmCTS, "x"), data.data(), -1),
                 ERangeError);
}

TEST(CryptoBuffer, ECBNeedsWholeBlocks) {
    std::string data = Sample(20);
    try {
        // 20 bytes are two blocks of 8 and a rest of 4, which ECB has no way to code. This error
        // is caught as EDECException, from the cipher layer, and carries no native code here.
        EncryptBuffer(WithPassword(craBlowfish, acmECB, "x"), data.data(), 20);
        FAIL() << "no error";
    } catch (const EDECException& e) {
        EXPECT_EQ(e.Message(), "Message length for 8 must be a multiple of 8 bytes");
    }
}

TEST(CryptoBuffer, BufferCRC32) {
    // The function applies no inversion of its own. Starting from all ones and inverting the
    // result, as the second check does, gives 0x352441C2, the usual CRC-32 of "abc". Zero length
    // returns the start value unchanged.
    EXPECT_EQ(GetBufferCRC32(0, "abc", 3), 0xCA6598D0u);
    EXPECT_EQ(GetBufferCRC32(0xFFFFFFFFu, "abc", 3) ^ 0xFFFFFFFFu, 0x352441C2u);
    EXPECT_EQ(GetBufferCRC32(5, "abc", 0), 5u);
    EXPECT_THROW(GetBufferCRC32(0, "abc", -1), ERangeError);
}

TEST(CryptoBuffer, RandomFill) {
    std::string a(64, '\0'), b(64, '\0');
    FillRandomBuffer(a.data(), 64);
    FillRandomBuffer(b.data(), 64);
    // Two random fills of 64 bytes match with a chance of 1 in 2^512, so equality here means that
    // the generator is not working.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::string(64, '\0'));
    // With a size of zero or less the pointer is not used, so null is accepted. Unlike encryption,
    // a negative size is no error here.
    FillRandomBuffer(nullptr, 0);
    FillRandomBuffer(nullptr, -5);
}

// What an independent implementation must reproduce: the password digest as the key, the start
// register and the mode rules. With a start vector of a whole block, acmCBC over whole blocks is
// textbook CBC; without one, acmCTS starts from E(0xFF...) and chains F := F xor C.
struct OracleCase {
    uint8_t Algorithm;
    size_t KeyBytes; // bytes of the 32-byte RIPEMD-256 digest the cipher uses
    std::function<std::string(const std::string& key, const std::string& iv,
                              const std::string& plain)>
        Cbc;
    std::function<std::string(const std::string& key, const std::string& block)> Block;
};

// The key length selects the cipher variant, so 32 bytes make AES run as AES-256. No padding is
// added: plain must be a multiple of the block size, and iv must hold a full block.
template <class C>
std::string OracleCbc(const std::string& key, const std::string& iv, const std::string& plain) {
    typename CryptoPP::CBC_Mode<C>::Encryption e(
        reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
        reinterpret_cast<const CryptoPP::byte*>(iv.data()));
    std::string out(plain.size(), '\0');
    e.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                  reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    return out;
}

// Raw encryption of exactly one block, without chaining; block must have the cipher's block size.
template <class C> std::string OracleBlock(const std::string& key, const std::string& block) {
    typename C::Encryption e(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    std::string out(block.size(), '\0');
    e.ProcessBlock(reinterpret_cast<const CryptoPP::byte*>(block.data()),
                   reinterpret_cast<CryptoPP::byte*>(out.data()));
    return out;
}

// Instantiates both oracle functions for cipher C, which keeps the table in the test to one line
// per algorithm.
template <class C> OracleCase Case(uint8_t Algorithm, size_t KeyBytes) {
    return {Algorithm, KeyBytes, OracleCbc<C>, OracleBlock<C>};
}

TEST(CryptoBuffer, AgreesWithCryptoPP) {
    const std::vector<OracleCase> cases = {
        Case<CryptoPP::AES>(craRijndael_256, 32),
        Case<CryptoPP::Blowfish>(craBlowfish, 32),
        Case<CryptoPP::Twofish>(craTwofish_256, 32),
        Case<CryptoPP::Square>(craSquare, 16),
        Case<CryptoPP::DES>(craDES_Single_8, 8),
        Case<CryptoPP::DES_EDE2>(craDES_Double_8, 16),
        Case<CryptoPP::DES_EDE3>(craDES_Triple_8, 24),
    };
    const std::string password = "correct horse";
    const std::string digest = THash_RipeMD256::CalcBinary(password);
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Algorithm));
        const size_t n = BlockSizeOf[c.Algorithm];
        // A cipher with a shorter key uses the front of the digest: single DES takes bytes 0 to 7,
        // Square 0 to 15.
        const std::string key = digest.substr(0, c.KeyBytes);
        // Four whole blocks, so the handling of a partial tail, which the oracle does not model,
        // stays out of the comparison.
        const std::string plain = Sample(n * 4);

        TQVLCryptoInfo info = WithPassword(c.Algorithm, acmCBC, password);
        info.UseInitVector = true;
        info.InitVectorSize = static_cast<uint16_t>(n);
        for (size_t i = 0; i < n; ++i)
            info.InitVector[i] = static_cast<uint8_t>(0x40 + i);
        const std::string iv(reinterpret_cast<const char*>(info.InitVector), n);
        EXPECT_EQ(Encrypted(info, plain), c.Cbc(key, iv, plain));

        // acmCTS without a vector.
        std::string f = c.Block(key, std::string(n, '\xFF'));
        std::string expected;
        for (size_t pos = 0; pos < plain.size(); pos += n) {
            std::string x = plain.substr(pos, n);
            for (size_t i = 0; i < n; ++i)
                x[i] ^= f[i];
            // The cipher block is both output and feedback. Because it is folded into f rather
            // than replacing it, f depends on all blocks so far, which is where this differs from
            // CBC.
            const std::string block = c.Block(key, x);
            for (size_t i = 0; i < n; ++i)
                f[i] ^= block[i];
            expected += block;
        }
        EXPECT_EQ(Encrypted(WithPassword(c.Algorithm, acmCTS, password), plain), expected);
    }
    // The 128-bit algorithms key AES-128 and Twofish-128 with the RIPEMD-128 digest.
    const std::string key128 = THash_RipeMD128::CalcBinary(password);
    const std::string zeroIv(16, '\0');
    // All OracleCbc instances have the same signature, so a pointer type taken from the AES one
    // can also hold the Twofish one.
    for (const auto& [algorithm, cbc] :
         std::vector<std::pair<uint8_t, decltype(&OracleCbc<CryptoPP::AES>)>>{
             {craRijndael_128, OracleCbc<CryptoPP::AES>},
             {craTwofish_128, OracleCbc<CryptoPP::Twofish>}}) {
        TQVLCryptoInfo info = WithPassword(algorithm, acmCBC, password);
        info.UseInitVector = true;
        // The vector bytes stay zero, but flag and size make it a real vector. Leaving them out
        // would select a different start register and break the match with zeroIv.
        info.InitVectorSize = 16;
        EXPECT_EQ(Encrypted(info, Sample(48)), cbc(key128, zeroIv, Sample(48))) << int(algorithm);
    }
    // A raw key: the first KeySize bytes, cut by the cipher (AES-256 takes 32 of 56).
    TQVLCryptoInfo raw = WithRawKey(craRijndael_256, acmCBC, 56);
    raw.UseInitVector = true;
    raw.InitVectorSize = 16;
    EXPECT_EQ(Encrypted(raw, Sample(32)),
              OracleCbc<CryptoPP::AES>(std::string(reinterpret_cast<char*>(raw.KeyInfo.Key), 32),
                                       zeroIv, Sample(32)));
}

// Fills the header with a marker so that untouched bytes show.
TQVLCryptoHeader MarkedHeader() {
    TQVLCryptoHeader header;
    std::memset(&header, 0xAB, sizeof(header));
    return header;
}

TEST(CryptoHeader, NoneWritesOnlyTheAlgorithm) {
    TQVLCryptoHeader header = MarkedHeader();
    MakeCryptoHeader(WithPassword(craNone, acmCBC, "pw"), header);
    // Offset 260 holds the algorithm number. The control block, its CRC and the mode must all keep
    // the marker.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    for (size_t i = 0; i < sizeof(header); ++i)
        EXPECT_EQ(bytes[i], i == 260 ? 0 : 0xAB) << i;
    // Without a cipher there is no key to check, so even a header full of marker bytes is
    // accepted.
    EXPECT_TRUE(IsCryptoHeaderValid(MarkedHeader(), WithPassword(craNone, acmCBC, "x")));
}

TEST(CryptoHeader, TellsRightKeyFromWrong) {
    for (uint8_t algorithm = craRijndael_128; algorithm <= MaxCryptoAlgorithm; ++algorithm) {
        SCOPED_TRACE(int(algorithm));
        const TQVLCryptoInfo info = WithPassword(algorithm, acmCTS, "right");
        TQVLCryptoHeader header = MarkedHeader();
        MakeCryptoHeader(info, header);
        // Layout behind the control block and CRC: algorithm at 260, mode at 261, ask-password
        // byte at 262, then five reserved bytes that are not written. Changing the struct's
        // packing or order would break these checks.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
        EXPECT_EQ(bytes[260], algorithm);
        EXPECT_EQ(bytes[261], acmCTS);
        EXPECT_EQ(bytes[262], 1);
        for (size_t i = 263; i < 268; ++i)
            EXPECT_EQ(bytes[i], 0xAB) << "reserved byte " << i;
        EXPECT_TRUE(IsCryptoHeaderValid(header, info));
        // A wrong key decrypts the control block to other bytes, whose CRC then fails to match the
        // stored one.
        EXPECT_FALSE(IsCryptoHeaderValid(header, WithPassword(algorithm, acmCTS, "wrong")));
        EXPECT_FALSE(IsCryptoHeaderValid(header, WithPassword(algorithm, acmCTS, "")));

        // Raw keys: the ask-password byte is 0, another key fails.
        const TQVLCryptoInfo raw = WithRawKey(algorithm, acmCBC, 56, 1);
        // Overwrites the same header, so the bytes pointer taken above now shows the raw key
        // values.
        MakeCryptoHeader(raw, header);
        EXPECT_EQ(bytes[262], 0);
        EXPECT_TRUE(IsCryptoHeaderValid(header, raw));
        EXPECT_FALSE(IsCryptoHeaderValid(header, WithRawKey(algorithm, acmCBC, 56, 2)));
    }
}

TEST(CryptoHeader, ModeOfTheParametersDecides) {
    // acmCFS8 runs the acmOFB8 routine, so the two open each other's headers.
    auto routine = [](uint8_t mode) { return mode == acmCFS8 ? uint8_t(acmOFB8) : mode; };
    for (uint8_t made = acmCTS; made <= MaxCryptoMode; ++made) {
        TQVLCryptoHeader header;
        std::memset(&header, 0, sizeof(header));
        MakeCryptoHeader(WithPassword(craRijndael_256, made, "pw"), header);
        for (uint8_t checked = acmCTS; checked <= MaxCryptoMode; ++checked)
            EXPECT_EQ(IsCryptoHeaderValid(header, WithPassword(craRijndael_256, checked, "pw")),
                      routine(made) == routine(checked))
                << "made with " << int(made) << ", checked with " << int(checked);
        // The header's own algorithm and mode bytes are never read.
        TQVLCryptoHeader changed = header;
        changed.CryptoAlgorithm = craBlowfish;
        // Gives another number from 0 to 8, never the one in made: 3 becomes 4 and 8 becomes 0.
        changed.CryptoMode = static_cast<uint8_t>((made + 1) % 9);
        EXPECT_TRUE(IsCryptoHeaderValid(changed, WithPassword(craRijndael_256, made, "pw")));
    }
    // Another algorithm with the same password fails.
    TQVLCryptoHeader header;
    MakeCryptoHeader(WithPassword(craTwofish_256, acmCTS, "pw"), header);
    EXPECT_FALSE(IsCryptoHeaderValid(header, WithPassword(craRijndael_256, acmCTS, "pw")));
    // An unknown algorithm is an error in the call and throws, whereas a key that merely does not
    // fit returns false.
    EXPECT_THROW(IsCryptoHeaderValid(header, WithPassword(14, acmCTS, "pw")), EQVLException);
    // ECB over a 24-byte block cannot code the 256-byte control block (found by fuzzing: the
    // cipher's error escaped): such parameters open nothing.
    EXPECT_FALSE(IsCryptoHeaderValid(header, WithPassword(craDES_Triple_24, acmECB, "pw")));
}

TEST(CryptoHeader, ControlBlockIsRandomAndStoredEncrypted) {
    const TQVLCryptoInfo info = WithPassword(craBlowfish, acmCTS, "pw");
    TQVLCryptoHeader a, b;
    MakeCryptoHeader(info, a);
    MakeCryptoHeader(info, b);
    // Key and mode are the same in both calls, so different stored blocks can only come from
    // different plain blocks.
    EXPECT_NE(std::memcmp(a.ControlBlock.Data, b.ControlBlock.Data, 256), 0);
    // The CRC is of the plain block, little-endian at offset 256.
    TQVLCryptoControlBlock plain = a.ControlBlock;
    DecryptBuffer(info, plain.Data, 256);
    const uint32_t crc = GetBufferCRC32(0, plain.Data, 256);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&a);
    // Putting the value together byte by byte tests the stored order on any host. The top byte is
    // widened to uint32_t first, so that its shift by 24 does not run into the sign bit of int.
    EXPECT_EQ(
        uint32_t(bytes[256] | bytes[257] << 8 | bytes[258] << 16 | uint32_t(bytes[259]) << 24),
        crc);
    // Confirms that the CRC does not simply cover the bytes as stored; otherwise a header could be
    // matched without the key.
    EXPECT_NE(GetBufferCRC32(0, a.ControlBlock.Data, 256), crc);
}

TEST(CryptoHeader, TripleDES24InECBCannotMakeOne) {
    TQVLCryptoHeader header;
    // 256 is ten blocks of 24 and a rest of 16, so ECB cannot code the control block. Making a
    // header passes the cipher's exception on, while checking one with the same parameters returns
    // false.
    EXPECT_THROW(MakeCryptoHeader(WithPassword(craDES_Triple_24, acmECB, "pw"), header),
                 EDECException);
}

} // namespace
} // namespace qvl
