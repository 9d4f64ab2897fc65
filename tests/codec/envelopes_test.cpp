/*
 * Writes and opens two kinds of envelope, one for a memory buffer and one for a stream cut into
 * blocks; both compress first and encrypt afterwards. Encode and Decode wrap the buffer routines
 * and look after the memory-manager blocks, so the tests can compare plain strings. The layouts
 * are checked by taking envelopes apart by hand with zlib, CalcCRC32 and direct EncryptBuffer or
 * DecryptBuffer calls, not just by round trips. Other tests cover damaged input, refused
 * parameters, progress reports and aborting.
 */
#include "codec/envelopes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/crypto_buffer.h"
#include "core/crc32.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "platform/endian.h"
#include "tests/codec/stream_test_util.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::ContentsOf;
using testkit::CryptoInUseGuard;
using testkit::NativeCodeOf;
using testkit::NoiseBytes;
using testkit::SampleText;
using testkit::TestKey;

// A record left at its defaults stands for "no encryption" throughout these tests.
const TQVLCryptoInfo NoCrypto{};

// A memory-manager block holding Data, as the envelope routines expect.
void* BlockOf(const std::string& Data) {
    // Empty data still asks for one byte, so the manager is not asked for a block of size 0. The
    // caller owns the block and gives it back with FreeBlock.
    void* p = SharedMemoryManager().GetMem(Data.empty() ? 1 : int64_t(Data.size()));
    std::memcpy(p, Data.data(), Data.size());
    return p;
}

// A failed decode can leave a null pointer behind, which is read here as an empty string.
std::string BytesOf(const void* p, int32_t n) {
    return p == nullptr ? std::string()
                        : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// Accepts null. The pointer is passed by value, so the caller's own variable keeps its old address
// and must not be used afterwards.
void FreeBlock(void* p) {
    if (p != nullptr) SharedMemoryManager().FreeAndNilMem(p);
}

// Unpacks with zlib directly, so the compressed part is checked without the routines under test.
// Expected is the room given to zlib; data that needs more makes uncompress fail, and data that
// needs less shortens the result.
std::string ZlibInflate(const std::string& In, size_t Expected) {
    std::string out(Expected, '\0');
    uLongf outLen = Expected;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen,
                         reinterpret_cast<const Bytef*>(In.data()), In.size()),
              Z_OK);
    out.resize(outLen);
    return out;
}

// Encodes Data into an envelope string.
std::string Encode(const TQVLCryptoInfo& Crypto, TQVLCompressionAlgorithm Algorithm, uint8_t Mode,
                   const std::string& Data) {
    void* in = BlockOf(Data);
    void* out = nullptr;
    int32_t outSize = 0;
    CompressAndEncryptBuffer(Crypto, Algorithm, Mode, outSize, out, int32_t(Data.size()), in);
    std::string result = BytesOf(out, outSize);
    // With nothing to compress or encrypt, the routine hands the input pointer back as its output.
    // Freeing both would then release the same block twice.
    if (out != in) FreeBlock(out);
    FreeBlock(in);
    return result;
}

// Decodes an envelope string; the bool is the routine's result, the string what Buffer holds.
std::pair<bool, std::string> Decode(const TQVLCryptoInfo& Crypto,
                                    TQVLCompressionAlgorithm Algorithm, const std::string& Envelope,
                                    bool* BufferGone = nullptr) {
    void* buffer = BlockOf(Envelope);
    int32_t size = int32_t(Envelope.size());
    // The buffer and its size are passed by reference: the routine may put another block in place
    // of the envelope or set the pointer to null. Mode 6 is used here even for envelopes written
    // with another level, as in the test that encodes with 9.
    const bool ok = DecryptAndDecompressBuffer(Crypto, Algorithm, 6, size, buffer);
    // Recorded before the block is freed, because FreeBlock does not change this variable and the
    // null pointer would otherwise not be told apart from a freed one.
    if (BufferGone != nullptr) *BufferGone = buffer == nullptr && size == 0;
    std::string result = BytesOf(buffer, size);
    FreeBlock(buffer);
    return {ok, result};
}

// ---------------------------------------------------------------------------------------------
// Buffer envelope

TEST(BufferEnvelope, NothingToDoHandsBackTheInput) {
    std::string data = "as it stands";
    void* out = nullptr;
    int32_t outSize = 0;
    CompressAndEncryptBuffer(NoCrypto, acaNone, 0, outSize, out, int32_t(data.size()), data.data());
    EXPECT_EQ(out, data.data());
    EXPECT_EQ(outSize, int32_t(data.size()));
    // An empty input is handed back as it is, whatever the settings.
    CryptoInUseGuard guard;
    // Compression and encryption are both requested, yet an input of 0 bytes gets no size or CRC
    // header: the output is the same pointer with size 0.
    CompressAndEncryptBuffer(TestKey(), acaZLIB, 6, outSize, out, 0, data.data());
    EXPECT_EQ(out, data.data());
    EXPECT_EQ(outSize, 0);

    void* buffer = BlockOf(data);
    void* original = buffer;
    int32_t size = int32_t(data.size());
    // With no algorithm set, decoding keeps the very same block, so ownership does not change and
    // one free is enough.
    EXPECT_TRUE(DecryptAndDecompressBuffer(NoCrypto, acaNone, 0, size, buffer));
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(size, int32_t(data.size()));
    FreeBlock(buffer);
    buffer = nullptr;
    size = 0;
    // The counterpart of the empty input above: a null buffer of size 0 counts as a successful
    // decode even with both algorithms set.
    EXPECT_TRUE(DecryptAndDecompressBuffer(TestKey(), acaZLIB, 6, size, buffer));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0);
}

TEST(BufferEnvelope, CompressedOnlyLayout) {
    const std::string envelope = Encode(NoCrypto, acaZLIB, 6, "abc");
    ASSERT_GT(envelope.size(), 4u);
    // The first four bytes hold the plain size, 3, in little-endian order. The length is given
    // explicitly because the literal contains zero bytes, at which a C string would end.
    EXPECT_EQ(envelope.substr(0, 4), std::string("\x03\x00\x00\x00", 4));
    EXPECT_EQ(ZlibInflate(envelope.substr(4), 3), "abc");
    EXPECT_EQ(Decode(NoCrypto, acaZLIB, envelope), std::make_pair(true, std::string("abc")));
}

TEST(BufferEnvelope, EncryptedOnlyLayoutAndWrongKey) {
    CryptoInUseGuard guard;
    const std::string data = SampleText(1000);
    const TQVLCryptoInfo key = TestKey();
    const std::string envelope = Encode(key, acaNone, 0, data);
    // Encryption adds just the 4-byte CRC in front; the cipher text is as long as the plain text,
    // with no padding.
    ASSERT_EQ(envelope.size(), data.size() + 4);
    // The CRC is taken over the plain bytes, before encryption, so after decoding it tells whether
    // the key was right.
    EXPECT_EQ(LoadLE<uint32_t>(reinterpret_cast<const uint8_t*>(envelope.data())),
              CalcCRC32(0, data.data(), int32_t(data.size())));
    std::string cipher = data;
    EncryptBuffer(key, cipher.data(), int32_t(cipher.size()));
    EXPECT_EQ(envelope.substr(4), cipher);
    EXPECT_EQ(Decode(key, acaNone, envelope), std::make_pair(true, data));
    // Starts as true, so the check below depends on Decode having set it. After a wrong key the
    // caller still holds the block with the envelope in it, unchanged.
    bool gone = true;
    EXPECT_EQ(Decode(TestKey(craRijndael_128, acmCBC, 2), acaNone, envelope, &gone),
              std::make_pair(false, envelope));
    EXPECT_FALSE(gone);
    // Four bytes are a CRC with nothing behind it, which is refused even with the right key.
    EXPECT_FALSE(Decode(key, acaNone, envelope.substr(0, 4)).first);
}

TEST(BufferEnvelope, CompressedAndEncryptedLayoutAndWrongKey) {
    CryptoInUseGuard guard;
    const std::string data = SampleText(5000);
    const TQVLCryptoInfo key = TestKey(craBlowfish, acmCTS);
    const std::string envelope = Encode(key, acaZLIB, 9, data);
    // CRC in clear over the plain size and compressed bytes, which are encrypted as one.
    std::string inner = envelope.substr(4);
    // Decrypted in place, this leaves the 4-byte plain size followed by the zlib data. The CRC in
    // front is cut off first because it is not encrypted.
    DecryptBuffer(key, inner.data(), int32_t(inner.size()));
    EXPECT_EQ(LoadLE<uint32_t>(reinterpret_cast<const uint8_t*>(envelope.data())),
              CalcCRC32(0, inner.data(), int32_t(inner.size())));
    EXPECT_EQ(LoadLE<int32_t>(reinterpret_cast<const uint8_t*>(inner.data())), 5000);
    EXPECT_EQ(ZlibInflate(inner.substr(4), data.size()), data);
    EXPECT_EQ(Decode(key, acaZLIB, envelope), std::make_pair(true, data));
    // Starts as false, the reverse of the encrypted-only test. When compression is involved as
    // well, a wrong key leaves the caller with a null pointer and size 0 and not with the
    // envelope.
    bool gone = false;
    EXPECT_EQ(Decode(TestKey(craBlowfish, acmCTS, 3), acaZLIB, envelope, &gone),
              std::make_pair(false, std::string()));
    EXPECT_TRUE(gone);
}

TEST(BufferEnvelope, DamagedEnvelopesDecodeToFalse) {
    CryptoInUseGuard guard;
    const std::string data = SampleText(3000);
    const std::string zipped = Encode(NoCrypto, acaZLIB, 6, data);
    // Returns a copy of the envelope with the plain size in its first four bytes replaced and the
    // compressed data untouched.
    auto withSize = [&](int32_t Size) {
        std::string e = zipped;
        StoreLE<int32_t>(reinterpret_cast<uint8_t*>(e.data()), Size);
        return e;
    };
    struct Case {
        const char* name;
        TQVLCryptoInfo crypto;
        std::string envelope;
    };
    // The stored size has to match exactly: the data unpacks to 3000 bytes, so 2999 and 3001 both
    // fail, and 0 is not accepted as "size unknown". The encrypted row cut to 8 bytes keeps the
    // CRC and the four bytes of the size, but no compressed data.
    const Case cases[] = {
        {"4 bytes", NoCrypto, zipped.substr(0, 4)},
        {"size 0 (unbounded)", NoCrypto, withSize(0)},
        {"size negative", NoCrypto, withSize(-1)},
        {"size too small", NoCrypto, withSize(2999)},
        {"size too large", NoCrypto, withSize(3001)},
        {"data cut", NoCrypto, zipped.substr(0, zipped.size() / 2)},
        {"8 bytes encrypted", TestKey(), Encode(TestKey(), acaZLIB, 6, data).substr(0, 8)},
        {"flipped bit encrypted", TestKey(),
         [&] {
             std::string e = Encode(TestKey(), acaZLIB, 6, data);
             // Changes a single bit in the middle of the envelope, well behind the CRC, so it is
             // the encrypted part that no longer matches.
             e[e.size() / 2] ^= 4;
             return e;
         }()},
    };
    for (const auto& k : cases)
        EXPECT_FALSE(Decode(k.crypto, acaZLIB, k.envelope).first) << k.name;
}

TEST(BufferEnvelope, ParametersOutOfRangeAreRefusedFirst) {
    struct Case {
        // Each row puts one of the four parameters out of range and leaves the others valid or at
        // zero. Encoding and decoding report the same mistake with different codes, so a code also
        // tells which direction failed.
        uint8_t algorithm, mode, crypto, cryptoMode;
        int32_t encodeCode, decodeCode;
    };
    const Case cases[] = {
        {4, 0, 0, 0, 12246, 12250},
        {1, 10, 0, 0, 12247, 12251},
        {0, 0, 13, 0, 12248, 12252},
        {0, 0, 0, 9, 12249, 12253},
    };
    std::string data = "abc";
    for (const auto& k : cases) {
        TQVLCryptoInfo crypto;
        crypto.CryptoAlgorithm = k.crypto;
        crypto.CryptoMode = k.cryptoMode;
        void* out = nullptr;
        int32_t size = 3;
        EXPECT_EQ(NativeCodeOf([&] {
                      CompressAndEncryptBuffer(crypto, TQVLCompressionAlgorithm(k.algorithm),
                                               k.mode, size, out, 3, data.data());
                  }),
                  k.encodeCode);
        // This points into a std::string and not to a memory-manager block. The parameters must
        // therefore be refused before the routine tries to free or replace the buffer, and the
        // pointer has to be the same afterwards.
        void* buffer = data.data();
        EXPECT_EQ(NativeCodeOf([&] {
                      DecryptAndDecompressBuffer(crypto, TQVLCompressionAlgorithm(k.algorithm),
                                                 k.mode, size, buffer);
                  }),
                  k.decodeCode);
        EXPECT_EQ(buffer, data.data());
    }
}

TEST(BufferEnvelope, CompressionFailureIsRaised) {
    // bzip2 has no block size 0.
    std::string data = SampleText(100);
    void* out = nullptr;
    int32_t outSize = -1;
    // A failure inside the compressor comes out as an error with a code of its own, unlike damaged
    // input on decoding, which gives false.
    EXPECT_EQ(NativeCodeOf([&] {
                  CompressAndEncryptBuffer(NoCrypto, acaBZIP, 0, outSize, out, 100, data.data());
              }),
              10750);
    // Nothing was handed over, so the caller has no block to free after the error.
    EXPECT_EQ(out, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Both envelopes, every algorithm, with and without encryption.

struct RoundTripCase {
    TQVLCompressionAlgorithm algorithm;
    bool encrypt;
};

class EnvelopeRoundTrip : public ::testing::TestWithParam<RoundTripCase> {
protected:
    // A member and not a local variable, so it is in place before the test body starts and lasts
    // until the test has ended.
    CryptoInUseGuard FGuard;
    // Reads the current test parameter, so both tests below share one choice between a Twofish key
    // and no encryption.
    TQVLCryptoInfo Crypto() const {
        return GetParam().encrypt ? TestKey(craTwofish_128, acmCFB) : NoCrypto;
    }
};

// Four algorithms, each with and without encryption, make 8 parameter sets. Both TEST_P bodies run
// once for each of them.
INSTANTIATE_TEST_SUITE_P(
    All, EnvelopeRoundTrip,
    ::testing::Values(RoundTripCase{acaNone, false}, RoundTripCase{acaNone, true},
                      RoundTripCase{acaZLIB, false}, RoundTripCase{acaZLIB, true},
                      RoundTripCase{acaBZIP, false}, RoundTripCase{acaBZIP, true},
                      RoundTripCase{acaPPM, false}, RoundTripCase{acaPPM, true}));

TEST_P(EnvelopeRoundTrip, Buffer) {
    // Text that compresses well is followed by noise that hardly does, so the coders meet both
    // kinds in one buffer.
    const std::string data = SampleText(20000) + NoiseBytes(777);
    const std::string envelope = Encode(Crypto(), GetParam().algorithm, 6, data);
    // With neither compression nor encryption the envelope is the data itself, so that one
    // combination is left out of the check for a difference.
    if (GetParam().algorithm != acaNone || GetParam().encrypt) {
        EXPECT_NE(envelope, data);
    }
    EXPECT_EQ(Decode(Crypto(), GetParam().algorithm, envelope), std::make_pair(true, data));
}

TEST_P(EnvelopeRoundTrip, Stream) {
    const std::string data = SampleText(25000) + NoiseBytes(1000);
    TQVLMemoryStream source, body, dest;
    // Four leading bytes show where reading starts: the source stands at position 4 when the coder
    // is called, and these bytes must not appear in the result.
    source.Write("skip", 4);
    source.Write(data.data(), int32_t(data.size()));
    source.Seek(4, soBeginning);
    // The combination with nothing to do starts at 0 instead, and its expected text therefore
    // contains "skip" as well.
    if (GetParam().algorithm == acaNone && !GetParam().encrypt) source.Seek(0, soBeginning);
    std::vector<double> progress;
    auto onProgress = [&](TQVLStream*, double Percent, bool&) { progress.push_back(Percent); };
    // The 26000 bytes are cut into blocks of 10000, 10000 and 6000. Progress has to open with 0
    // and close with 100, which is why at least two reports are required.
    CompressAndEncryptStream(Crypto(), GetParam().algorithm, 6, onProgress, body, source, 10000);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 100.0);
    // Writing leaves the stream at its end; without this step the decoder would find nothing to
    // read.
    body.Seek(0, soBeginning);
    DecryptAndDecompressStream(Crypto(), GetParam().algorithm, 6, nullptr, dest, body, 10000);
    const std::string expected =
        GetParam().algorithm == acaNone && !GetParam().encrypt ? "skip" + data : data;
    EXPECT_EQ(ContentsOf(dest), expected);
}

// ---------------------------------------------------------------------------------------------
// Stream envelope

TEST(StreamEnvelope, CompressedBlocksCarryTheirSizes) {
    const std::string data = SampleText(250000);
    TQVLMemoryStream source, body;
    source.Write(data.data(), int32_t(data.size()));
    source.Seek(0, soBeginning);
    CompressAndEncryptStream(NoCrypto, acaZLIB, 6, nullptr, body, source, 100000);
    const std::string bytes = ContentsOf(body);
    size_t at = 0;
    std::string joined;
    std::vector<int32_t> sizes;
    // Walks through the blocks: each has a compressed size and a plain size of 4 bytes, then the
    // compressed bytes, so the next one starts 8 + c further on. The 250000 bytes give plain sizes
    // of 100000, 100000 and 50000.
    while (at < bytes.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const int32_t c = LoadLE<int32_t>(p), u = LoadLE<int32_t>(p + 4);
        sizes.push_back(u);
        joined += ZlibInflate(bytes.substr(at + 8, size_t(c)), size_t(u));
        at += 8 + size_t(c);
    }
    EXPECT_EQ(sizes, (std::vector<int32_t>{100000, 100000, 50000}));
    // The last step lands exactly on the end, so nothing follows the final block.
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(joined, data);
}

TEST(StreamEnvelope, EncryptedOnlyBlocksAreCutAtTheBlockSize) {
    CryptoInUseGuard guard;
    const TQVLCryptoInfo key = TestKey(craBlowfish, acmCTS);
    const std::string data = NoiseBytes(2500);
    TQVLMemoryStream source, body;
    source.Write(data.data(), int32_t(data.size()));
    source.Seek(0, soBeginning);
    CompressAndEncryptStream(key, acaNone, 0, nullptr, body, source, 1000);
    std::string expected;
    // The blocks are 1000, 1000 and 500 bytes and follow one another without any header. Their
    // limits cannot be read from the stream, so decoding needs the block size that was used for
    // encoding.
    for (size_t at = 0; at < data.size(); at += 1000) {
        std::string block = data.substr(at, 1000);
        EncryptBuffer(key, block.data(), int32_t(block.size()));
        expected += block;
    }
    EXPECT_EQ(ContentsOf(body), expected);
}

TEST(StreamEnvelope, OneKeyingPerStreamCodesEveryBlockAsItsOwnBufferCall) {
    // The cipher is keyed once per stream; every block must still be the bytes of its own
    // EncryptBuffer call, for every algorithm and mode, with a password and with a raw key.
    CryptoInUseGuard guard;
    // 96 is a multiple of 8, 16 and 24 and gives two blocks of 48. With block size 7 there are 13
    // full blocks and a last one of 5 bytes, so short endings are covered as well.
    const std::string data = NoiseBytes(96);
    for (uint8_t algorithm = craRijndael_128; algorithm <= MaxCryptoAlgorithm; ++algorithm) {
        for (uint8_t mode = 0; mode <= MaxCryptoMode; ++mode) {
            for (const bool password : {false, true}) {
                TQVLCryptoInfo key = TestKey(algorithm, mode);
                if (password) key.Password = "secret";
                // ECB codes whole blocks only (of 8, 16 or 24 bytes).
                for (const int32_t blockSize :
                     mode == acmECB ? std::vector<int32_t>{48} : std::vector<int32_t>{1, 7, 48}) {
                    // New streams for each combination, so neither position nor content carries
                    // over from the one before.
                    TQVLMemoryStream source, body, back;
                    source.Write(data.data(), int32_t(data.size()));
                    source.Seek(0, soBeginning);
                    CompressAndEncryptStream(key, acaNone, 0, nullptr, body, source, blockSize);
                    // The expected bytes come from a separate EncryptBuffer call per block.
                    // Chaining state carried from one block into the next would make the second
                    // block differ.
                    std::string expected;
                    for (size_t at = 0; at < data.size(); at += size_t(blockSize)) {
                        std::string block = data.substr(at, size_t(blockSize));
                        EncryptBuffer(key, block.data(), int32_t(block.size()));
                        expected += block;
                    }
                    // Stops at the first mismatch and prints algorithm, mode, password use and
                    // block size, as the nested loops would otherwise not show which combination
                    // failed.
                    ASSERT_EQ(ContentsOf(body), expected) << int(algorithm) << " " << int(mode)
                                                          << " " << password << " " << blockSize;
                    body.Seek(0, soBeginning);
                    DecryptAndDecompressStream(key, acaNone, 0, nullptr, back, body, blockSize);
                    EXPECT_EQ(ContentsOf(back), data);
                }
            }
        }
    }
    // Compressed blocks are encrypted on their own as well.
    TQVLCryptoInfo key = TestKey(craBlowfish, acmCBC);
    key.Password = "secret";
    const std::string text = SampleText(3000);
    TQVLMemoryStream source, body;
    source.Write(text.data(), int32_t(text.size()));
    source.Seek(0, soBeginning);
    CompressAndEncryptStream(key, acaZLIB, 6, nullptr, body, source, 1000);
    const std::string bytes = ContentsOf(body);
    std::string joined;
    for (size_t at = 0; at < bytes.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const int32_t c = LoadLE<int32_t>(p), u = LoadLE<int32_t>(p + 4);
        std::string block = bytes.substr(at + 8, size_t(c));
        // Only the c compressed bytes are encrypted; both sizes in front stay readable, since they
        // are needed to find the end of the block. Decryption has to come before unpacking.
        DecryptBuffer(key, block.data(), c);
        joined += ZlibInflate(block, size_t(u));
        at += 8 + size_t(c);
    }
    EXPECT_EQ(joined, text);
}

TEST(StreamEnvelope, AbortAtZeroStopsBeforeTheFirstBlock) {
    const std::string data = SampleText(5000);
    std::vector<double> seen;
    auto abortAtOnce = [&](TQVLStream*, double Percent, bool& Abort) {
        seen.push_back(Percent);
        Abort = true;
    };
    TQVLMemoryStream source, body, dest;
    source.Write(data.data(), int32_t(data.size()));
    source.Seek(0, soBeginning);
    CompressAndEncryptStream(NoCrypto, acaZLIB, 6, abortAtOnce, body, source, 1000);
    // The callback is asked once, at 0 percent and before any block is coded. After an abort there
    // is no closing report of 100, and the destination stays empty.
    EXPECT_EQ(seen, std::vector<double>{0.0});
    EXPECT_EQ(body.GetSize(), 0);

    // The aborted call left the body empty, so this run fills it with a complete stream for the
    // decoding half of the test.
    source.Seek(0, soBeginning);
    CompressAndEncryptStream(NoCrypto, acaZLIB, 6, nullptr, body, source, 1000);
    body.Seek(0, soBeginning);
    seen.clear();
    DecryptAndDecompressStream(NoCrypto, acaZLIB, 6, abortAtOnce, dest, body, 1000);
    EXPECT_EQ(seen, std::vector<double>{0.0});
    EXPECT_EQ(dest.GetSize(), 0);
}

TEST(StreamEnvelope, HostileBlocksAreRefusedBeforeAllocation) {
    const std::string data = SampleText(3000);
    TQVLMemoryStream source, good;
    source.Write(data.data(), int32_t(data.size()));
    source.Seek(0, soBeginning);
    CompressAndEncryptStream(NoCrypto, acaZLIB, 6, nullptr, good, source, 1000);
    const std::string bytes = ContentsOf(good);
    // Overwrites the two sizes of the first block, the compressed one at offset 0 and the plain
    // one at offset 4, and leaves all other bytes as they are.
    auto withSizes = [&](int32_t c, int32_t u) {
        std::string b = bytes;
        StoreLE<int32_t>(reinterpret_cast<uint8_t*>(b.data()), c);
        StoreLE<int32_t>(reinterpret_cast<uint8_t*>(b.data() + 4), u);
        return b;
    };
    // The true compressed size of the first block, used in the rows where only the plain size is
    // to be wrong.
    const int32_t c0 = LoadLE<int32_t>(reinterpret_cast<const uint8_t*>(bytes.data()));
    struct Case {
        const char* name;
        std::string body;
        int32_t code;
    };
    // The codes show which step refused the block. 11366 means a size is missing or outside its
    // range, where a plain size may reach the block size of 1000 but not 1001. 11367 means the
    // stream ends before the announced compressed bytes, and 11359 means the sizes were accepted
    // but unpacking failed.
    const Case cases[] = {
        {"compressed size negative", withSizes(-5, 1000), 11366},
        {"compressed size 0", withSizes(0, 1000), 11366},
        {"uncompressed size 0", withSizes(c0, 0), 11366},
        {"uncompressed size past the block size", withSizes(c0, 1001), 11366},
        {"compressed size past the end", withSizes(0x7FFFFFF0, 1000), 11367},
        {"sizes cut short", bytes.substr(0, 5), 11366},
        {"uncompressed size below what the data holds", withSizes(c0, 999), 11359},
        {"data damaged",
         [&] {
             std::string b = bytes;
             // Index 10 is the third byte of the compressed data, behind the 8 bytes of sizes, so
             // the header remains valid and the error comes from unpacking.
             b[10] ^= 0x5A;
             return b;
         }(),
         11359},
    };
    for (const auto& k : cases) {
        TQVLMemoryStream body, dest;
        body.Write(k.body.data(), int32_t(k.body.size()));
        body.Seek(0, soBeginning);
        EXPECT_EQ(NativeCodeOf([&] {
                      DecryptAndDecompressStream(NoCrypto, acaZLIB, 6, nullptr, dest, body, 1000);
                  }),
                  k.code)
            << k.name;
    }
}

TEST(StreamEnvelope, FailuresOfTheCoderAndBlockSizeAreRaised) {
    const std::string data = SampleText(3000);
    TQVLMemoryStream source, body, dest;
    source.Write(data.data(), int32_t(data.size()));
    source.Seek(0, soBeginning);
    // The same bzip2 failure as in the buffer test, but the stream routine reports it with its own
    // code, 11358 instead of 10750.
    EXPECT_EQ(NativeCodeOf([&] {
                  CompressAndEncryptStream(NoCrypto, acaBZIP, 0, nullptr, body, source, 1000);
              }),
              11358);
    // A block size must be positive: 0 is refused when encoding and -1 when decoding, each with
    // its own code.
    EXPECT_EQ(NativeCodeOf([&] {
                  CompressAndEncryptStream(NoCrypto, acaZLIB, 6, nullptr, body, source, 0);
              }),
              10418);
    EXPECT_EQ(NativeCodeOf([&] {
                  DecryptAndDecompressStream(NoCrypto, acaZLIB, 6, nullptr, dest, body, -1);
              }),
              10419);
}

} // namespace
} // namespace qvl
