/*
 * Puts TQVLBitsArray, a resizable bitmap with a count of its set bits, through sizing, setting,
 * searching, saving and loading. The stream form is an int32 bit count, an int32 set-bit count and
 * then the bits, packed eight to a byte, and it is pinned byte for byte. Refused calls are told
 * apart by native error code, which depends on the field or operation that failed. The set-bit
 * count is what most of the tests watch: it has to stay right through repeated sets, resizes and
 * loads whose stored count is wrong.
 */
#include "core/bits_array.h"

#include <gtest/gtest.h>

#include "array_test_streams.h"
#include "catch_native.h"
#include "core/qvl_exception.h"
#include "limited_stream.h"

namespace qvl {
namespace {

using testkit::Bytes;
using testkit::BytesOf;
using testkit::Concat;
using testkit::Int32Bytes;
using testkit::StreamOf;

// Bit n sits in byte n / 8 under the mask 1 << (n % 8). Bits 0 and 8 of a 9-bit map therefore give
// 01 01, bit 15 of a 16-bit map gives 00 80, and bits 1 and 2 together give 06.
TEST(BitsArrayTest, StreamFormByteForByteAndBack) {
    struct Case {
        int32_t bits;
        std::vector<int32_t> set;
        Bytes expected;
    } cases[] = {
        {0, {}, Bytes{0, 0, 0, 0, 0, 0, 0, 0}},
        {9, {0, 8}, Bytes{9, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x01}},
        {16, {15}, Bytes{16, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x80}},
        {3, {1, 2}, Bytes{3, 0, 0, 0, 2, 0, 0, 0, 0x06}},
    };
    for (const auto& c : cases) {
        TQVLBitsArray bits;
        bits.SetSize(c.bits);
        for (int32_t n : c.set)
            bits.SetBit(n, true);
        TQVLMemoryStream stream;
        bits.SaveToStream(stream);
        EXPECT_EQ(BytesOf(stream), c.expected) << c.bits;

        TQVLBitsArray loaded;
        // BytesOf puts the position back where the save left it, so the stream has to be rewound
        // before it can be loaded.
        stream.SetPosition(0);
        loaded.LoadFromStream(stream);
        EXPECT_EQ(loaded.BitCount(), c.bits);
        EXPECT_EQ(loaded.NonZeroBitCount(), static_cast<int32_t>(c.set.size()));
        for (int32_t n = 0; n < c.bits; ++n) {
            const bool expected = std::find(c.set.begin(), c.set.end(), n) != c.set.end();
            EXPECT_EQ(loaded.GetBit(n), expected) << c.bits << " bit " << n;
        }
        // The load must consume both counts and the whole bitmap and stop there, so that whatever
        // follows in a stream can be read next.
        EXPECT_EQ(stream.GetPosition(), stream.GetSize());
    }
}

TEST(BitsArrayTest, CountFollowsEveryChangeAndBoundsAreChecked) {
    TQVLBitsArray bits;
    bits.SetSize(20);
    // The count may move only when a bit really changes: two sets of bit 3 and one of bit 19 make
    // 2, and clearing the clear bit 5 takes nothing off.
    bits.SetBit(3, true);
    bits.SetBit(3, true); // already set: no change
    bits.SetBit(19, true);
    bits.SetBit(5, false); // already clear: no change
    EXPECT_EQ(bits.NonZeroBitCount(), 2);
    bits.SetBit(3, false);
    EXPECT_EQ(bits.NonZeroBitCount(), 1);

    // Twenty bits need three bytes, which have room for 24, so bit 20 is refused by the bit count
    // and not by the size of the storage. Reads report 10394 and writes 10395.
    struct Case {
        int32_t bitNo;
        bool set;
        int32_t code;
    } cases[] = {{20, false, 10394},
                 {20, true, 10395},
                 {-1, false, 10394},
                 {-1, true, 10395},
                 {1 << 30, true, 10395}};
    for (const auto& c : cases) {
        try {
            if (c.set) {
                bits.SetBit(c.bitNo, true);
            } else {
                bits.GetBit(c.bitNo);
            }
            ADD_FAILURE() << "no error for bit " << c.bitNo;
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), c.code);
            EXPECT_NE(e.Message().find("Invalid bit no = " + std::to_string(c.bitNo) +
                                       ", number of bits = 20"),
                      std::string::npos)
                << e.Message();
        }
    }
    // The refused writes left the count alone; bit 19 is still the one bit set.
    EXPECT_EQ(bits.NonZeroBitCount(), 1);
}

TEST(BitsArrayTest, FindReturnsFirstMatchingBit) {
    TQVLBitsArray bits;
    // The -7 is a marker: a search that fails must leave the output as it was, also on an array
    // that has no bits yet.
    int32_t found = -7;
    EXPECT_FALSE(bits.Find(true, found));
    EXPECT_FALSE(bits.Find(false, found));
    // With 21 bits the third byte has three unused positions, 21 to 23, which a search for a clear
    // bit must not report.
    bits.SetSize(21);
    EXPECT_FALSE(bits.Find(true, found));
    EXPECT_EQ(found, -7);
    bits.SetBit(17, true);
    bits.SetBit(20, true);
    EXPECT_TRUE(bits.Find(true, found));
    EXPECT_EQ(found, 17);
    for (int32_t n = 0; n < 21; ++n)
        bits.SetBit(n, n != 12);
    EXPECT_TRUE(bits.Find(false, found));
    EXPECT_EQ(found, 12);
    bits.SetBit(12, true);
    EXPECT_FALSE(bits.Find(false, found)); // bits past the end of the last byte do not count
}

TEST(BitsArrayTest, ResizeRecountsAndGrownBitsAreClear) {
    TQVLBitsArray bits;
    bits.SetSize(16);
    for (int32_t n : {1, 5, 6, 9})
        bits.SetBit(n, true);
    bits.SetSize(6); // keeps bits 0..5: 1 and 5
    EXPECT_EQ(bits.NonZeroBitCount(), 2);
    EXPECT_EQ(bits.Bits()[0] & 0x40, 0x40); // bit 6 stays in the last byte while shrunk

    bits.SetSize(12); // bits 6..11 come back as 0, the count stays right
    EXPECT_EQ(bits.NonZeroBitCount(), 2);
    // Bit 6 shares the byte that was kept and bit 9 lay in the byte that six bits no longer need.
    // Both were set before the shrink, and both must read as clear.
    EXPECT_FALSE(bits.GetBit(6));
    EXPECT_FALSE(bits.GetBit(9));
    int32_t found = 0;
    EXPECT_TRUE(bits.Find(true, found));
    EXPECT_EQ(found, 1);

    bits.SetSize(0);
    EXPECT_EQ(bits.BitCount(), 0);
    EXPECT_EQ(bits.NonZeroBitCount(), 0);
    EXPECT_EQ(bits.Bits(), nullptr);
    EXPECT_THROW(bits.SetSize(-1), ERangeError);
}

TEST(BitsArrayTest, ShortWritesNameTheField) {
    TQVLBitsArray bits;
    // Nine bits save as 4 + 4 + 2 = 10 bytes. Room for 0 or 3 bytes fails in the bit count
    // (10398), room for 4 in the set-bit count (10427), and room for 8 or 9 in the bitmap (10400).
    bits.SetSize(9);
    struct Case {
        int64_t capacity;
        int32_t code;
    } cases[] = {{0, 10398}, {3, 10398}, {4, 10427}, {8, 10400}, {9, 10400}};
    for (const auto& c : cases) {
        testkit::TLimitedWriteStream stream(c.capacity);
        EXPECT_EQ(testkit::NativeCodeOf([&] { bits.SaveToStream(stream); }), c.code) << c.capacity;
    }
    testkit::TLimitedWriteStream enough(10);
    bits.SaveToStream(enough);
    EXPECT_EQ(enough.GetSize(), 10);
}

TEST(BitsArrayTest, HostileStreamsAreRefusedWithTheFieldCode) {
    // A bit count that is negative, or larger than the remaining bytes can back, fails with the
    // bit count's own code 10401. Nine bits need two bytes, so a single byte is already too few.
    struct Case {
        const char* what;
        Bytes data;
        int32_t code;
    } cases[] = {
        {"bit count cut short", Bytes{9, 0}, 10401},
        {"set-bit count cut short", Bytes{9, 0, 0, 0, 2, 0}, 10426},
        {"negative bit count", Concat({Int32Bytes(-8), Int32Bytes(0)}), 10401},
        {"bit count far beyond the bytes",
         Concat({Int32Bytes(0x7FFFFFFF), Int32Bytes(0), Bytes{1, 2, 3}}), 10401},
        {"one byte short", Concat({Int32Bytes(9), Int32Bytes(0), Bytes{1}}), 10401},
    };
    for (const auto& c : cases) {
        TQVLBitsArray bits;
        bits.SetSize(4);
        bits.SetBit(2, true);
        auto stream = StreamOf(c.data);
        EXPECT_EQ(testkit::NativeCodeOf([&] { bits.LoadFromStream(*stream); }), c.code) << c.what;
        EXPECT_EQ(bits.BitCount(), 4) << c.what; // a refused load leaves the bitmap alone
        EXPECT_TRUE(bits.GetBit(2)) << c.what;
    }
}

TEST(BitsArrayTest, StoredSetBitCountIsRecounted) {
    // The stored count is read but not believed. In the second case nine bits of FF FF count as 9,
    // not 16, because bits 9 to 15 lie past the end.
    struct Case {
        Bytes data;
        int32_t bits;
        int32_t nonZero;
    } cases[] = {
        {Concat({Int32Bytes(9), Int32Bytes(1000), Bytes{0x01, 0x01}}), 9, 2},
        {Concat({Int32Bytes(9), Int32Bytes(-5), Bytes{0xFF, 0xFF}}), 9, 9},
        {Concat({Int32Bytes(3), Int32Bytes(0), Bytes{0xFF}}), 3, 3},
        {Concat({Int32Bytes(0), Int32Bytes(77)}), 0, 0},
    };
    for (const auto& c : cases) {
        TQVLBitsArray bits;
        auto stream = StreamOf(c.data);
        bits.LoadFromStream(*stream);
        EXPECT_EQ(bits.BitCount(), c.bits);
        EXPECT_EQ(bits.NonZeroBitCount(), c.nonZero);
    }
}

} // namespace
} // namespace qvl
