/*
 * Checks the array that keeps an int64 position beside each compressed block header: finding the
 * block that holds a position, growing and shrinking, and returning memory. A header and its
 * position are appended in one call and must stay under the same index through resizes. The
 * lookups run on positions appended in ascending order.
 */
#include "core/block_headers_array.h"

#include <gtest/gtest.h>

#include "core/memory_manager.h"
#include "platform/exception.h"

namespace qvl {
namespace {

// The next-header offset is derived from the compressed size, so a test can check both fields from
// one number.
TQVLCompressedStreamBlockHeader Header(int32_t Compressed) {
    return TQVLCompressedStreamBlockHeader{Compressed, 1000, 0x12345678u, Compressed + 20};
}

TEST(BlockHeadersArrayTest, FindPositionFindsTheBlockHoldingAPosition) {
    TQVLCompressedStreamBlockHeadersArray blocks;
    EXPECT_EQ(blocks.FindPosition(0), 0);
    EXPECT_EQ(blocks.FindPosition(-5), 0);
    for (int64_t pos : {0, 1000, 2000})
        blocks.AppendItem(Header(static_cast<int32_t>(pos)), pos);
    // The result is the last block that starts at or before the position: 999 gives 0, 1500 gives
    // 1 and 5000 gives 2. Positions before the first block give 0, as does an empty array, so a
    // result of 0 alone does not prove that a block exists.
    struct Case {
        int64_t pos;
        int32_t index;
    } cases[] = {{1500, 1}, {2000, 2}, {5000, 2}, {-5, 0}, {0, 0}, {999, 0}, {1000, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(blocks.FindPosition(c.pos), c.index) << c.pos;

    // Many blocks, and positions that start above 0.
    TQVLCompressedStreamBlockHeadersArray many;
    for (int64_t i = 0; i < 1000; ++i)
        many.AppendItem(Header(1), 100 + i * 50);
    // Block i covers 50 positions from 100 + i * 50, and both ends of that range are tried.
    for (int64_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(many.FindPosition(100 + i * 50), i);
        ASSERT_EQ(many.FindPosition(100 + i * 50 + 49), i);
    }
    EXPECT_EQ(many.FindPosition(99), 0);
    EXPECT_EQ(many.FindPosition(INT64_MAX), 999);
    EXPECT_EQ(many.FindPosition(INT64_MIN), 0);
}

TEST(BlockHeadersArrayTest, KeepsHeadersAndPositionsTogether) {
    TQVLCompressedStreamBlockHeadersArray blocks;
    // From i = 1 on, the shift by 33 gives positions that do not fit in 32 bits, so a narrowed
    // copy would show.
    for (int32_t i = 0; i < 25; ++i)
        blocks.AppendItem(Header(i * 7), int64_t(i) << 33);
    EXPECT_EQ(blocks.ItemCount(), 25);
    EXPECT_EQ(blocks.AllocItemCount(), 60); // steps 20, then 40
    for (int32_t i = 0; i < 25; ++i) {
        EXPECT_EQ(blocks.Item(i).CompressedSize, i * 7);
        EXPECT_EQ(int64_t{blocks.Item(i).OffsetToNextHeader}, i * 7 + 20); // a packed field: copied
        EXPECT_EQ(blocks.Position(i), int64_t(i) << 33);
    }
    blocks.Item(3).Crc32 = 99;
    blocks.SetPosition(3, 77);
    EXPECT_EQ(blocks.Item(3).Crc32, 99u);
    EXPECT_EQ(blocks.Position(3), 77);
    EXPECT_THROW(blocks.Item(25), ERangeError);
    EXPECT_THROW(blocks.Position(-1), ERangeError);
    EXPECT_THROW(blocks.SetSize(-1), ERangeError);

    blocks.SetSize(5); // 55 spare > 10: cut to 5
    EXPECT_EQ(blocks.AllocItemCount(), 5);
    EXPECT_EQ(blocks.Position(4), int64_t(4) << 33);
    blocks.SetSize(0);
    EXPECT_EQ(blocks.ItemCount(), 0);
    EXPECT_EQ(blocks.AllocItemCount(), 0);
    EXPECT_EQ(blocks.FindPosition(10), 0);
}

TEST(BlockHeadersArrayTest, FreesEverythingItAllocated) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    // The manager is shared, so the total is compared with its earlier value and not with zero.
    const int64_t before = mm.TotalMemAllocated();
    {
        TQVLCompressedStreamBlockHeadersArray blocks;
        for (int32_t i = 0; i < 100; ++i)
            blocks.AppendItem(Header(i), i);
        EXPECT_GT(mm.TotalMemAllocated(), before);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
}

} // namespace
} // namespace qvl
