/*
 * Exercises a stream that stores a value inside another stream, either as plain bytes or as a
 * chain of separately compressed blocks. A typical test writes through a blob, takes its
 * descriptor, and opens a second blob from that descriptor over the same underlying stream.
 * ParseChain reads the stored bytes without the class under test, so the layout is checked on its
 * own and zlib can confirm the contents. The tests for damage change those bytes or the descriptor
 * and compare the native error code raised. The descriptor must be taken after the writes, because
 * they change its block count and size.
 */
#include "codec/compressed_blob_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/memory_stream.h"
#include "platform/endian.h"
#include "tests/codec/stream_test_util.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::ContentsOf;
using testkit::NativeCodeOf;
using testkit::NoiseBytes;
using testkit::SampleText;

// The descriptor is packed: its fields are compared as values (unary +), since the test macros
// would bind references to misaligned members.

TQVLBLOBDescriptor Descriptor(TQVLCompressionAlgorithm Algorithm, uint8_t Mode, int32_t BlockSize,
                              int64_t Start = 0) {
    // The value-initialised fields leave the block count and uncompressed size at 0, so the result
    // describes an empty value. A BlockSize of 0 asks a new compressed stream to choose its
    // default from the mode.
    TQVLBLOBDescriptor d{};
    d.BlockSize = BlockSize;
    d.StartPosition = Start;
    d.CompressionAlgorithm = Algorithm;
    d.CompressionMode = Mode;
    return d;
}

// A short write counts as a failure here. The ASSERT leaves this helper only; the calling test
// keeps running.
void WriteAll(TStream& s, const std::string& Data) {
    ASSERT_EQ(s.Write(Data.data(), static_cast<int32_t>(Data.size())),
              static_cast<int32_t>(Data.size()));
}

std::string ReadAt(TStream& s, int64_t Pos, int32_t Count) {
    std::string out(static_cast<size_t>(Count), '\0');
    s.Seek(Pos, soBeginning);
    // Shrinks the result to the bytes really read, so a read that passes the end shows up as a
    // shorter string, and one at the end as an empty one.
    out.resize(static_cast<size_t>(s.Read(out.data(), Count)));
    return out;
}

// One block of the chain as parsed from the underlying bytes.
struct ParsedBlock {
    int64_t Position;
    int32_t CompressedSize;
    int32_t UncompressedSize;
    uint32_t Crc32;
    int64_t OffsetToNextHeader;
    std::string Compressed;
};

// Follows Count headers from Start without any bounds checks, so it must be given intact bytes
// that hold at least that many blocks.
std::vector<ParsedBlock> ParseChain(const std::string& Bytes, int64_t Start, int64_t Count) {
    std::vector<ParsedBlock> blocks;
    int64_t pos = Start;
    for (int64_t i = 0; i < Count; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(Bytes.data() + pos);
        ParsedBlock b{pos,
                      LoadLE<int32_t>(p),
                      LoadLE<int32_t>(p + 4),
                      LoadLE<uint32_t>(p + 8),
                      LoadLE<int64_t>(p + 12),
                      ""};
        b.Compressed =
            Bytes.substr(static_cast<size_t>(pos + 20), static_cast<size_t>(b.CompressedSize));
        blocks.push_back(b);
        // The distance is counted from this block's own header, not from its end: a block with 100
        // compressed bytes stores 120.
        pos += b.OffsetToNextHeader;
    }
    return blocks;
}

// zlib's own inflate, the oracle for the stored block data.
std::string ZlibInflate(const std::string& In, size_t Expected) {
    // Expected is the room given to zlib. Data that inflates to more fails the Z_OK check; data
    // that inflates to less passes it but returns a shorter string, which the caller's comparison
    // then catches.
    std::string out(Expected, '\0');
    uLongf outLen = Expected;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen,
                         reinterpret_cast<const Bytef*>(In.data()), In.size()),
              Z_OK);
    out.resize(outLen);
    return out;
}

// The stored CRC is the raw register from 0; zlib's crc32 pre- and post-inverts.
uint32_t RawCrcFromZlib(const std::string& Data) {
    // zlib inverts the register on entry and on exit. The three XORed constants come to
    // 0xFFFFFFFF, which the entry inversion turns into a register of 0, and the outer ~ undoes the
    // exit inversion.
    return ~static_cast<uint32_t>(crc32(0xFFFFFFFFu ^ 0xFFFFFFFFu ^ 0xFFFFFFFFu,
                                        reinterpret_cast<const Bytef*>(Data.data()),
                                        static_cast<uInt>(Data.size())));
}

// A chain written into a memory stream behind a few prefix bytes, and its descriptor.
struct Chain {
    TQVLMemoryStream Stream;
    TQVLBLOBDescriptor Descriptor{};
    std::string Data;
};

// Puts Start bytes of 'P' in front, so positions taken from the wrong origin do not pass
// unnoticed. The constructor's two flags, here and below, are repair and then new value.
void MakeChain(Chain& c, TQVLCompressionAlgorithm Algorithm, int32_t BlockSize,
               const std::string& Data, int64_t Start = 5) {
    const std::string prefix(static_cast<size_t>(Start), 'P');
    c.Stream.Write(prefix.data(), static_cast<int32_t>(prefix.size()));
    TQVLCompressedBLOBStream blob(c.Stream, false, true,
                                  Descriptor(Algorithm, 6, BlockSize, Start));
    WriteAll(blob, Data);
    // Read back after the write, since only then does it hold the final block count and size
    // needed to open the chain again.
    c.Descriptor = blob.GetBLOBDescriptor();
    c.Data = Data;
}

// ---------------------------------------------------------------------------------------------

TEST(BLOBDescriptor, DefaultBlockSizeFollowsTheMode) {
    // The modes sit at the edges of each group: 0 gets 100 KB, 1 to 3 get 512 KB, 4 to 6 get 1 MB,
    // and 7 to 9 get 1.5 MB. The chosen size must also reach the descriptor, because a later
    // opening takes it from there.
    const std::pair<uint8_t, int32_t> cases[] = {{0, 102400},  {1, 524288},  {3, 524288},
                                                 {4, 1048576}, {6, 1048576}, {7, 1572864},
                                                 {9, 1572864}};
    for (const auto& [mode, size] : cases) {
        TQVLMemoryStream under;
        TQVLCompressedBLOBStream blob(under, false, true, Descriptor(acaZLIB, mode, 0));
        EXPECT_EQ(+blob.GetBLOBDescriptor().BlockSize, size) << int(mode);
        EXPECT_EQ(blob.GetBlockSize(), size) << int(mode);
    }
}

TEST(CompressedBLOBStream, DefaultBlocksInflateWithZlib) {
    TQVLMemoryStream under;
    under.Write("prefix", 6);
    // 600000 bytes overflow one default block of mode 1 and leave a partial second one: 600000 -
    // 524288 = 75712.
    const std::string data = SampleText(600000);
    TQVLBLOBDescriptor d;
    {
        TQVLCompressedBLOBStream blob(under, false, true, Descriptor(acaZLIB, 1, 0, 6));
        WriteAll(blob, data);
        d = blob.GetBLOBDescriptor();
        EXPECT_GT(blob.GetCompressionRate(), 50.0);
        EXPECT_EQ(blob.GetCompressedSize(), under.GetSize());
    }
    EXPECT_EQ(+d.BlockSize, 524288);
    EXPECT_EQ(+d.NumBlocks, 2);
    EXPECT_EQ(+d.UncompressedSize, 600000);
    EXPECT_EQ(+d.StartPosition, 6);
    const auto blocks = ParseChain(ContentsOf(under), 6, 2);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].UncompressedSize, 524288);
    EXPECT_EQ(blocks[1].UncompressedSize, 75712);
    // Blocks lie back to back: the second header starts after the 6 prefix bytes, the first
    // 20-byte header and the first block's data.
    EXPECT_EQ(blocks[1].Position, 6 + 20 + blocks[0].CompressedSize);
    int64_t at = 0;
    for (const auto& b : blocks) {
        const std::string slice =
            data.substr(static_cast<size_t>(at), static_cast<size_t>(b.UncompressedSize));
        EXPECT_EQ(b.OffsetToNextHeader, b.CompressedSize + 20);
        EXPECT_EQ(ZlibInflate(b.Compressed, slice.size()), slice);
        // The CRC covers the uncompressed bytes of this block alone and starts afresh for each
        // block.
        EXPECT_EQ(b.Crc32, RawCrcFromZlib(slice));
        at += b.UncompressedSize;
    }
    // Nothing may follow the last block, so the end of the chain is also the end of the stream.
    EXPECT_EQ(under.GetSize(), blocks[1].Position + 20 + blocks[1].CompressedSize);

    TQVLCompressedBLOBStream reopened(under, false, false, d);
    EXPECT_EQ(reopened.GetSize(), 600000);
    EXPECT_EQ(ReadAt(reopened, 0, 600000), data);
}

// Each TEST_P below runs once for each of the four algorithms. acaNone stores no chain, which is
// why checks on block counts leave it out.
class BLOBRoundTrip : public ::testing::TestWithParam<TQVLCompressionAlgorithm> {};

INSTANTIATE_TEST_SUITE_P(Algorithms, BLOBRoundTrip,
                         ::testing::Values(acaNone, acaZLIB, acaBZIP, acaPPM));

TEST_P(BLOBRoundTrip, UnevenWritesReadBackInAnySlice) {
    // The data is 9692 + 3000 = 12692 bytes, so blocks of 4096 make three full ones and a fourth
    // of 404.
    const std::string data = SampleText(4096 * 2 + 1500) + NoiseBytes(3000);
    Chain c;
    TQVLMemoryStream& under = c.Stream;
    under.Write("xyz", 3);
    TQVLBLOBDescriptor d;
    {
        TQVLCompressedBLOBStream blob(under, false, true, Descriptor(GetParam(), 2, 4096, 3));
        // Pieces that end inside blocks, so the partial last block is rewritten.
        for (size_t at = 0, n = 1; at < data.size(); at += n, n = n * 3 + 7) {
            const std::string piece = data.substr(at, n);
            WriteAll(blob, piece);
        }
        d = blob.GetBLOBDescriptor();
    }
    EXPECT_EQ(+d.UncompressedSize, int64_t(data.size()));
    if (GetParam() != acaNone) {
        EXPECT_EQ(+d.NumBlocks, 4);
    } else {
        EXPECT_EQ(ContentsOf(under), "xyz" + data);
    }
    TQVLCompressedBLOBStream blob(under, false, false, d);
    ASSERT_EQ(blob.GetSize(), int64_t(data.size()));
    EXPECT_EQ(ReadAt(blob, 0, static_cast<int32_t>(data.size()) + 10), data);
    // The slices aim at block edges: 4095 with 2 bytes straddles the first boundary, 4000 with
    // 5000 touches three blocks, and 8191 is the last byte of the second. The slices at 9000 and
    // at the last byte ask for more than is left; substr cuts the expected text in the same way.
    for (const auto& [pos, n] :
         std::vector<std::pair<int64_t, int32_t>>{{0, 1},
                                                  {4095, 2},
                                                  {4000, 5000},
                                                  {8191, 1},
                                                  {9000, 10000},
                                                  {int64_t(data.size()) - 1, 5}})
        EXPECT_EQ(ReadAt(blob, pos, n),
                  data.substr(static_cast<size_t>(pos), static_cast<size_t>(n)))
            << pos;
    EXPECT_EQ(ReadAt(blob, int64_t(data.size()), 10), "");
}

TEST_P(BLOBRoundTrip, SizeChangesCutAndExtend) {
    const int32_t bs = 4096;
    const std::string data = SampleText(3 * bs);
    TQVLMemoryStream under;
    TQVLCompressedBLOBStream blob(under, false, true, Descriptor(GetParam(), 2, bs));
    WriteAll(blob, data);
    // Cut in the middle of the second block, then append behind it.
    blob.SetSize(bs + 100);
    EXPECT_EQ(blob.GetSize(), bs + 100);
    // SetSize also moves the position to the new end. The append below depends on this, as it
    // writes without seeking first.
    EXPECT_EQ(blob.GetPosition(), bs + 100);
    if (GetParam() != acaNone) {
        EXPECT_EQ(+blob.GetBLOBDescriptor().NumBlocks, 2);
    }
    WriteAll(blob, "appended");
    std::string expected = data.substr(0, bs + 100) + "appended";
    EXPECT_EQ(ReadAt(blob, 0, 4 * bs), expected);
    // Cut at a block boundary leaves whole blocks only.
    blob.SetSize(bs);
    if (GetParam() != acaNone) {
        EXPECT_EQ(+blob.GetBLOBDescriptor().NumBlocks, 1);
    }
    EXPECT_EQ(ReadAt(blob, 0, 4 * bs), data.substr(0, bs));
    // Growing adds zeros; a write 5 bytes past the end leaves 5 zeros before it.
    blob.SetSize(bs + 10);
    // The size is 4106 here, so the seek lands on 4111. With the ten zeros from SetSize and the
    // five in the gap, 15 zeros stand between the 4096 data bytes and the "!", for a size of 4112.
    blob.Seek(5, soEnd);
    WriteAll(blob, "!");
    expected = data.substr(0, bs) + std::string(15, '\0') + "!";
    EXPECT_EQ(blob.GetSize(), int64_t(expected.size()));
    EXPECT_EQ(ReadAt(blob, 0, 4 * bs), expected);
    // Reopened from its descriptor, the value is the same.
    TQVLCompressedBLOBStream reopened(under, false, false, blob.GetBLOBDescriptor());
    EXPECT_EQ(ReadAt(reopened, 0, 4 * bs), expected);
    // Emptying the value must leave the stream usable: the next write starts at 0 without a seek.
    blob.SetSize(0);
    EXPECT_EQ(blob.GetSize(), 0);
    WriteAll(blob, "again");
    EXPECT_EQ(ReadAt(blob, 0, 10), "again");
}

TEST(CompressedBLOBStream, WritesOnlyAppend) {
    TQVLMemoryStream under;
    TQVLCompressedBLOBStream blob(under, false, true, Descriptor(acaZLIB, 6, 1000));
    WriteAll(blob, "0123456789");
    WriteAll(blob, "abcdefghij");
    // The second write joins the partial last block instead of opening another, so the chain holds
    // one block of 20 bytes.
    EXPECT_EQ(+blob.GetBLOBDescriptor().NumBlocks, 1);
    EXPECT_EQ(ParseChain(ContentsOf(under), 0, 1)[0].UncompressedSize, 20);
    const std::string before = ContentsOf(under);
    blob.Seek(0, soBeginning);
    // A write inside existing data is turned down by returning 0, not by raising an error, and
    // must leave the underlying bytes as they were.
    EXPECT_EQ(blob.Write("zz", 2), 0);
    EXPECT_EQ(ContentsOf(under), before);
    EXPECT_EQ(blob.GetSize(), 20);
    // A seek before the start stops at 0.
    EXPECT_EQ(blob.Seek(-5, soCurrent), 0);
    EXPECT_EQ(ReadAt(blob, 0, 30), "0123456789abcdefghij");
}

TEST(CompressedBLOBStream, ShortChainRaisesOrIsRepaired) {
    Chain c;
    MakeChain(c, acaZLIB, 1000, SampleText(2500));
    const std::string bytes = ContentsOf(c.Stream);
    // Cut the underlying stream after the second block.
    const auto blocks = ParseChain(bytes, 5, 3);
    // The 2500 bytes make blocks of 1000, 1000 and 500. Cutting at the third header leaves a
    // descriptor that claims three blocks over a stream that holds two.
    c.Stream.SetSize(blocks[2].Position);
    EXPECT_EQ(NativeCodeOf([&] { TQVLCompressedBLOBStream(c.Stream, false, false, c.Descriptor); }),
              10082);
    // With repair on, the stream keeps the whole blocks and lowers its own block count and size to
    // match, so 2000 bytes remain readable.
    TQVLCompressedBLOBStream repaired(c.Stream, true, false, c.Descriptor);
    EXPECT_EQ(repaired.GetSize(), 2000);
    EXPECT_EQ(+repaired.GetBLOBDescriptor().NumBlocks, 2);
    EXPECT_EQ(+repaired.GetBLOBDescriptor().UncompressedSize, 2000);
    EXPECT_EQ(ReadAt(repaired, 0, 3000), c.Data.substr(0, 2000));

    // A chain that ends inside the third block's bytes keeps the two whole blocks.
    c.Stream.SetSize(0);
    // 25 bytes past the block's position is its full header plus five data bytes. The header can
    // be read, but the data it promises is not all there.
    WriteAll(c.Stream, bytes.substr(0, static_cast<size_t>(blocks[2].Position + 25)));
    EXPECT_EQ(NativeCodeOf([&] { TQVLCompressedBLOBStream(c.Stream, false, false, c.Descriptor); }),
              10082);
    TQVLCompressedBLOBStream cut(c.Stream, true, false, c.Descriptor);
    EXPECT_EQ(cut.GetSize(), 2000);
}

TEST(CompressedBLOBStream, DamagedBlocksAreRefusedOnReading) {
    struct Case {
        const char* name;
        std::function<void(std::string&, const ParsedBlock&)> damage;
        int32_t code;
    };
    const Case cases[] = {
        {"crc", [](std::string& b, const ParsedBlock& p) { b[size_t(p.Position + 8)] ^= 1; },
         10089},
        {"data",
         [](std::string& b, const ParsedBlock& p) {
             // Alters one byte in the middle of the compressed data and leaves the header intact,
             // so opening succeeds and the fault appears when the block is decompressed.
             b[size_t(p.Position + 20 + p.CompressedSize / 2)] ^= 0x55;
         },
         10087},
        {"length", // claims fewer bytes than the block inflates to
         [](std::string& b, const ParsedBlock& p) {
             // The stored length becomes 501 for a block that inflates to 500. That is still under
             // the block size of 1000, so the header passes on opening and the mismatch shows only
             // after decompression.
             StoreLE<int32_t>(reinterpret_cast<uint8_t*>(b.data() + p.Position + 4),
                              p.UncompressedSize + 1);
         },
         10088},
    };
    for (const auto& k : cases) {
        Chain c;
        MakeChain(c, acaZLIB, 1000, SampleText(1500));
        std::string bytes = ContentsOf(c.Stream);
        const auto blocks = ParseChain(bytes, 5, 2);
        k.damage(bytes, blocks[1]);
        TQVLMemoryStream under;
        WriteAll(under, bytes);
        TQVLCompressedBLOBStream blob(under, false, false, c.Descriptor);
        // Opening checks headers, not contents, so damage in the second block must leave the first
        // one readable. Only a read that reaches byte 1000 raises the error.
        EXPECT_EQ(ReadAt(blob, 0, 1000), c.Data.substr(0, 1000)) << k.name;
        EXPECT_EQ(NativeCodeOf([&] { ReadAt(blob, 1000, 10); }), k.code) << k.name;
    }
}

TEST(CompressedBLOBStream, UntrustedDescriptorsAndHeadersAreRefusedBeforeUse) {
    struct Case {
        const char* name;
        std::function<void(TQVLBLOBDescriptor&, std::string&, const std::vector<ParsedBlock>&)>
            damage;
        int32_t code;
    };
    auto header = [](std::string& b, const ParsedBlock& p, int offset) {
        return reinterpret_cast<uint8_t*>(b.data() + p.Position + offset);
    };
    // The codes fall into groups: 10109 for impossible numbers in the descriptor, 10103 for a bad
    // start position, 10084 for a header that contradicts itself or the block size, and 10082 for
    // a chain that needs more bytes than the stream has. Each case starts from fresh copies of a
    // good descriptor and good bytes.
    const Case cases[] = {
        {"block size 0", [](auto& d, auto&, auto&) { d.BlockSize = 0; }, 10109},
        {"block size negative", [](auto& d, auto&, auto&) { d.BlockSize = -4096; }, 10109},
        {"block count negative", [](auto& d, auto&, auto&) { d.NumBlocks = -1; }, 10109},
        {"block count past the stream",
         [](auto& d, auto&, auto&) { d.NumBlocks = int64_t(1) << 60; }, 10082},
        {"start negative", [](auto& d, auto&, auto&) { d.StartPosition = -20; }, 10103},
        {"compressed size negative",
         [&](auto&, auto& b, auto& p) { StoreLE<int32_t>(header(b, p[1], 0), -20); }, 10084},
        {"compressed size 0",
         [&](auto&, auto& b, auto& p) { StoreLE<int32_t>(header(b, p[1], 0), 0); }, 10084},
        {"offset not size plus 20",
         [&](auto&, auto& b, auto& p) {
             StoreLE<int64_t>(header(b, p[0], 12), p[0].OffsetToNextHeader + 1);
         },
         10084},
        {"uncompressed size past the block size",
         [&](auto&, auto& b, auto& p) { StoreLE<int32_t>(header(b, p[1], 4), 4097); }, 10084},
        {"uncompressed size negative",
         [&](auto&, auto& b, auto& p) { StoreLE<int32_t>(header(b, p[1], 4), -1); }, 10084},
        {"short block before the last",
         [&](auto&, auto& b, auto& p) { StoreLE<int32_t>(header(b, p[0], 4), 100); }, 10084},
        {"compressed size past the stream",
         [&](auto&, auto& b, auto& p) {
             StoreLE<int32_t>(header(b, p[2], 0), 0x7FFFFF00);
             // The offset is changed along with the size to keep the rule of size plus 20.
             // Otherwise the header would be refused with 10084 before the stream's length came
             // into play.
             StoreLE<int64_t>(header(b, p[2], 12), int64_t(0x7FFFFF00) + 20);
         },
         10082},
    };
    Chain good;
    // The data is ten bytes short of three blocks, so the blocks hold 4096, 4096 and 4086 bytes
    // and the last one is legally short.
    MakeChain(good, acaZLIB, 4096, SampleText(3 * 4096 - 10));
    const std::string bytes = ContentsOf(good.Stream);
    const auto blocks = ParseChain(bytes, 5, 3);
    for (const auto& k : cases) {
        TQVLBLOBDescriptor d = good.Descriptor;
        std::string damaged = bytes;
        k.damage(d, damaged, blocks);
        TQVLMemoryStream under;
        WriteAll(under, damaged);
        EXPECT_EQ(NativeCodeOf([&] { TQVLCompressedBLOBStream(under, false, false, d); }), k.code)
            << k.name;
        // Repair cuts short chains only; a header that cannot be right is refused regardless.
        if (k.code != 10082) {
            EXPECT_EQ(NativeCodeOf([&] { TQVLCompressedBLOBStream(under, true, false, d); }),
                      k.code)
                << k.name;
        }
    }
    // A huge count with repair reads only what is there.
    TQVLBLOBDescriptor d = good.Descriptor;
    // Even at 20 header bytes per block, 2^60 blocks need more bytes than a signed 64-bit number
    // can express. The count must therefore not drive an allocation or an unchecked product;
    // repair brings it down to the three blocks found.
    d.NumBlocks = int64_t(1) << 60;
    TQVLCompressedBLOBStream repaired(good.Stream, true, false, d);
    EXPECT_EQ(+repaired.GetBLOBDescriptor().NumBlocks, 3);
    EXPECT_EQ(ReadAt(repaired, 0, 3 * 4096), good.Data);
}

TEST(CompressedBLOBStream, CompressionFailuresAreReported) {
    // bzip2 has no block size 0: its compressor fails, and so does the write.
    TQVLMemoryStream under;
    TQVLCompressedBLOBStream blob(under, false, true, Descriptor(acaBZIP, 0, 1000));
    EXPECT_EQ(NativeCodeOf([&] { blob.Write("abc", 3); }), 10085);
    // A failed write must leave no trace: neither the size nor the block count may include the
    // block that was not stored.
    EXPECT_EQ(blob.GetSize(), 0);
    EXPECT_EQ(+blob.GetBLOBDescriptor().NumBlocks, 0);
    // zlib data read as bzip2 does not decompress.
    Chain c;
    MakeChain(c, acaZLIB, 1000, SampleText(500));
    TQVLBLOBDescriptor d = c.Descriptor;
    d.CompressionAlgorithm = acaBZIP;
    // Opening succeeds because the headers do not depend on the algorithm; the mismatch surfaces
    // once a block is decompressed.
    TQVLCompressedBLOBStream wrong(c.Stream, false, false, d);
    EXPECT_EQ(NativeCodeOf([&] { ReadAt(wrong, 0, 10); }), 10087);
}

TEST(CompressedBLOBStream, PlainValuesAreTheUnderlyingBytes) {
    TQVLMemoryStream under;
    WriteAll(under, "head");
    TQVLBLOBDescriptor d;
    {
        TQVLCompressedBLOBStream blob(under, false, true, Descriptor(acaNone, 0, 100, 4));
        WriteAll(blob, "plain value");
        d = blob.GetBLOBDescriptor();
        EXPECT_EQ(blob.GetCompressionRate(), 0.0);
    }
    EXPECT_EQ(ContentsOf(under), "headplain value");
    EXPECT_EQ(+d.UncompressedSize, 11);
    WriteAll(under, "-other value");
    {
        // Reads stop at the value's end, not at the underlying stream's.
        TQVLCompressedBLOBStream blob(under, false, false, d);
        EXPECT_EQ(ReadAt(blob, 0, 100), "plain value");
        EXPECT_EQ(ReadAt(blob, 6, 100), "value");
    }
    // A plain value has no headers, so its length is checked against the stream: 100 bytes from
    // position 4 do not fit. Repair cuts the length to what follows the four bytes of "head".
    d.UncompressedSize = 100;
    EXPECT_EQ(NativeCodeOf([&] { TQVLCompressedBLOBStream(under, false, false, d); }), 10081);
    TQVLCompressedBLOBStream repaired(under, true, false, d);
    EXPECT_EQ(repaired.GetSize(), under.GetSize() - 4);
    d.UncompressedSize = -1;
    // A negative length is refused even with repair on, because it is not a value that was merely
    // cut short.
    EXPECT_EQ(NativeCodeOf([&] { TQVLCompressedBLOBStream(under, true, false, d); }), 10109);
    // A plain value has no chain, so its descriptor's block size does not matter.
    d.UncompressedSize = 11;
    d.BlockSize = 0;
    TQVLCompressedBLOBStream noBlocks(under, false, false, d);
    EXPECT_EQ(ReadAt(noBlocks, 0, 100), "plain value");
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

TEST(CompressedBLOBStream, StartPastTheEndIsRefusedBeforeAnythingGrows) {
    // A stored descriptor that points 2 GB past the stream: opening it must not succeed, or the
    // next SetSize(0) or write would zero-fill the gap.
    for (const TQVLCompressionAlgorithm algorithm : {acaNone, acaZLIB}) {
        for (const bool repair : {false, true}) {
            for (const bool isNew : {false, true}) {
                TQVLMemoryStream under;
                WriteAll(under, "abc");
                // 0x80000000 is an unsigned literal, so it widens to a positive 2147483648 and not
                // to a negative start. acaNone converts to 0 and so takes a block size of 0, which
                // a plain value does not use.
                TQVLBLOBDescriptor d = Descriptor(algorithm, 1, algorithm ? 100 : 0, 0x80000000);
                EXPECT_EQ(NativeCodeOf([&] { TQVLCompressedBLOBStream(under, repair, isNew, d); }),
                          10103)
                    << int(algorithm) << repair << isNew;
                // The smallest bad start: the stream has 3 bytes, so 3 is still allowed and 4 is
                // the first position refused.
                d.StartPosition = 4;
                EXPECT_EQ(NativeCodeOf([&] { TQVLCompressedBLOBStream(under, repair, isNew, d); }),
                          10103);
                // The refusal must come before any write, whichever flags are set, so the stream
                // keeps its three bytes.
                EXPECT_EQ(under.GetSize(), 3);
            }
        }
    }
    // At the very end: a new value, and an existing empty one, open and write there.
    for (const TQVLCompressionAlgorithm algorithm : {acaNone, acaZLIB}) {
        for (const bool isNew : {false, true}) {
            TQVLMemoryStream under;
            WriteAll(under, "abc");
            // With both counts at 0, an existing value at the very end needs no stored bytes, so
            // it opens as readily as a new one.
            TQVLCompressedBLOBStream blob(under, false, isNew,
                                          Descriptor(algorithm, 1, algorithm ? 100 : 0, 3));
            EXPECT_EQ(blob.GetSize(), 0);
            blob.Seek(0, soEnd);
            WriteAll(blob, "x");
            EXPECT_EQ(ReadAt(blob, 0, 10), "x");
        }
    }
    // A plain value must end inside the stream; repair cuts it to what is there.
    TQVLMemoryStream under;
    WriteAll(under, "abc");
    TQVLBLOBDescriptor d = Descriptor(acaNone, 0, 0, 3);
    // One byte is claimed at position 3 of a 3-byte stream, so nothing of the value exists and
    // repair leaves it empty.
    d.UncompressedSize = 1;
    EXPECT_EQ(NativeCodeOf([&] { TQVLCompressedBLOBStream(under, false, false, d); }), 10081);
    TQVLCompressedBLOBStream cut(under, true, false, d);
    EXPECT_EQ(cut.GetSize(), 0);
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

TEST(CompressedBLOBStream, FillingTheLastBlockTakesNoMoreThanItHolds) {
    // A stored block size of 2 GB over a chain of one 10-byte block: appending fills the last
    // block with a buffer of what it will hold, not of the block size.
    Chain c;
    MakeChain(c, acaZLIB, 1000, "0123456789");
    TQVLBLOBDescriptor d = c.Descriptor;
    // The larger block size is accepted because a last block may hold less than it. It also leaves
    // room in that block, so the three new bytes join the ten stored ones and the count stays at
    // 1.
    d.BlockSize = INT32_MAX;
    TQVLCompressedBLOBStream blob(c.Stream, false, false, d);
    blob.Seek(0, soEnd);
    WriteAll(blob, "abc");
    EXPECT_EQ(ReadAt(blob, 0, 100), "0123456789abc");
    EXPECT_EQ(+blob.GetBLOBDescriptor().NumBlocks, 1);
}

} // namespace
} // namespace qvl
