/*
 * Checks TQVLHashArray, a set of 32-bit hashes with optional data of a fixed size for each value.
 * A run of key bits picks the slot; the slot's word holds the key in its top KeySize bits and the
 * value count less one below it, and the values lie in a bucket that grows by whole pages. Append
 * returns true for a new value and false for a duplicate. The tests read slot words, counters and
 * memory totals back, so they pin the layout as well as the results.
 */
#include "core/hash_array.h"

#include <gtest/gtest.h>

#include "catch_native.h"
#include "core/memory_manager.h"
#include "core/qvl_exception.h"

namespace qvl {
namespace {

TEST(HashArrayTest, AppendFindsDuplicatesWithinASharedSlot) {
    TQVLHashArray hashes; // DataSize 0, AllocBy 100, KeyStartBitNo 0, KeySize 8
    EXPECT_TRUE(hashes.Append(261));
    EXPECT_FALSE(hashes.Append(261));
    EXPECT_EQ(hashes.ValueElementCount(), 1u);
    EXPECT_TRUE(hashes.Append(517)); // low byte 5 too: same slot
    EXPECT_FALSE(hashes.Append(517));
    EXPECT_FALSE(hashes.Append(261));
    EXPECT_TRUE(hashes.Append(6));
    EXPECT_EQ(hashes.ValueElementCount(), 3u);
    EXPECT_EQ(hashes.KeyElementCount(), 2u);
    EXPECT_EQ(hashes.SlotValueCount(5), 2u);
    EXPECT_EQ(hashes.SlotWord(5), (5u << 24) | 1u); // key on top, count - 1 below
    // Slot 6 has one value and slot 7 has none, yet both words are just the key, because a count
    // of one is stored as 0; SlotValueCount tells them apart.
    EXPECT_EQ(hashes.SlotWord(6), 6u << 24);
    EXPECT_EQ(hashes.SlotWord(7), 7u << 24); // untouched slots keep their initial word
    EXPECT_EQ(hashes.SlotValueCount(7), 0u);
}

TEST(HashArrayTest, KeyBitsFromAStartBit) {
    // Key = bits 4..7 of the hash.
    TQVLHashArray hashes(0, 100, 4, 4);
    // Four key bits leave 28 others, so up to 2^28 different hashes can share a slot. The three
    // values below all have 1 in bits 4 to 7.
    EXPECT_EQ(hashes.KeyMask(), 0xF0u);
    EXPECT_EQ(hashes.MaxKeyCount(), 15u);
    EXPECT_EQ(hashes.MaxElementCount(), 1u << 28);
    EXPECT_TRUE(hashes.Append(0x15));
    EXPECT_TRUE(hashes.Append(0x1A));
    EXPECT_TRUE(hashes.Append(0xABCD0012));
    EXPECT_FALSE(hashes.Append(0x1A));
    EXPECT_EQ(hashes.SlotValueCount(1), 3u);
    EXPECT_EQ(hashes.SlotWord(1), (1u << 28) | 2u);
    // The key bits may reach the top of the hash.
    TQVLHashArray top(0, 100, 24, 8);
    EXPECT_TRUE(top.Append(0xFF000001));
    EXPECT_EQ(top.SlotWord(255), (255u << 24));
    EXPECT_EQ(top.SlotValueCount(255), 1u);
}

TEST(HashArrayTest, RefusesKeySizesOutsideTheHash) {
    for (int32_t keySize : {0, 32, -1, 40}) {
        try {
            TQVLHashArray hashes(0, 100, 0, keySize);
            ADD_FAILURE() << keySize;
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 11662);
            EXPECT_NE(
                e.Message().find("Error setting Key, invalid KeySize = " + std::to_string(keySize) +
                                 ". KeySize should be >= 0 and < 32"),
                std::string::npos);
        }
    }
    // 25 + 8 = 33 is one bit too many, where the 24 + 8 = 32 used above just fits.
    EXPECT_THROW(TQVLHashArray(0, 100, 25, 8), ERangeError); // bits 25..32 leave the hash
    EXPECT_THROW(TQVLHashArray(0, 100, -1, 8), ERangeError);
    EXPECT_THROW(TQVLHashArray(0, 0, 0, 8), ERangeError);
    EXPECT_THROW(TQVLHashArray(-1, 100, 0, 8), ERangeError);
}

TEST(HashArrayTest, MemoryStatisticsAndBucketGrowth) {
    TQVLHashArray hashes(4, 10, 0, 8); // 8-byte values, buckets grow by 80 bytes
    EXPECT_EQ(hashes.PageSize(), 80);
    EXPECT_EQ(hashes.KeyMemAllocated(), 256 * 8);
    EXPECT_EQ(hashes.DataMemAllocated(), 0);
    const uint32_t data = 0xCAFEBABE;
    // The low byte stays 3, so all values land in one bucket, and the first ten fill its page
    // exactly: 10 * 8 = 80 bytes.
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_TRUE(hashes.Append((k << 8) | 3, &data));
    EXPECT_EQ(hashes.DataMemAllocated(), 80);
    EXPECT_EQ(hashes.ReallocMemCount(), 0);
    EXPECT_TRUE(hashes.Append((10u << 8) | 3, nullptr)); // the 11th value needs a new page
    EXPECT_EQ(hashes.ReallocMemCount(), 1);
    EXPECT_EQ(hashes.DataMemAllocated(), 160);
    EXPECT_EQ(hashes.TotalMemAllocated(), 256 * 8 + 160);
    for (uint32_t k = 0; k <= 10; ++k)
        EXPECT_FALSE(hashes.Append((k << 8) | 3));
    EXPECT_EQ(hashes.ValueElementCount(), 11u);
}

TEST(HashArrayTest, DataWithoutADataSizeIsRefusedBeforeAnythingChanges) {
    TQVLHashArray hashes;
    const uint8_t data[4] = {1, 2, 3, 4};
    // Had the first refused call stored 9, the second would return false as a duplicate and reach
    // ADD_FAILURE.
    for (uint32_t h : {9u, 9u}) { // an empty slot, then the same slot again
        try {
            hashes.Append(h, data);
            ADD_FAILURE();
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 11665);
            EXPECT_NE(e.Message().find("Invalid data size = 0"), std::string::npos);
        }
    }
    EXPECT_EQ(hashes.ValueElementCount(), 0u);
    EXPECT_EQ(hashes.KeyElementCount(), 0u);
    EXPECT_TRUE(hashes.Append(9));        // not left behind by the refused calls
    EXPECT_FALSE(hashes.Append(9, data)); // a duplicate is found before the data is looked at
    EXPECT_EQ(testkit::NativeCodeOf([&] { hashes.Append(265, data); }), 11665); // slot 9, new
    EXPECT_EQ(hashes.ValueElementCount(), 1u);
    EXPECT_EQ(hashes.SlotValueCount(9), 1u);
}

TEST(HashArrayTest, AFullSlotKeepsItsKeyBits) {
    // KeySize 20: a slot holds at most 4096 different values, its count field 12 bits.
    TQVLHashArray hashes(0, 1024, 0, 20);
    for (uint32_t k = 0; k < 4096; ++k)
        ASSERT_TRUE(hashes.Append((k << 20) | 7));
    // 4096 values are stored as 4095, which fills the 12 count bits; one more would carry into the
    // key and turn 7 into 8.
    EXPECT_EQ(hashes.SlotWord(7), (7u << 12) | 4095u);
    EXPECT_FALSE(hashes.Append(7));
    EXPECT_FALSE(hashes.Append((4095u << 20) | 7));
    EXPECT_EQ(hashes.SlotWord(7), (7u << 12) | 4095u);
    EXPECT_EQ(hashes.SlotWord(8), 8u << 12);
    EXPECT_TRUE(hashes.Append(8));
    EXPECT_EQ(hashes.ValueElementCount(), 4097u);
}

TEST(HashArrayTest, FreesEverythingItAllocated) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    // The manager is shared by the process, so the test compares with the total at the start, not
    // with 0.
    const int64_t before = mm.TotalMemAllocated();
    {
        TQVLHashArray hashes(8, 2, 0, 4);
        const uint64_t data = 42;
        // The odd multiplier keeps the 200 hashes distinct and spreads them over the 16 slots, 12
        // or 13 in each, so buckets that grow by 2 values are enlarged several times.
        for (uint32_t h = 0; h < 200; ++h)
            hashes.Append(h * 2654435761u, &data);
        EXPECT_GT(mm.TotalMemAllocated(), before);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
}

} // namespace
} // namespace qvl
