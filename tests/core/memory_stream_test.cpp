/*
 * Checks how a growable in-memory byte stream sizes its block, moves its position and keeps its
 * bytes through growth, shrinking and errors. The tests drive it with SetSize, Write, Seek and
 * Empty, then compare size, capacity and contents with worked numbers. Blocks come from one shared
 * memory manager, whose running total, read before and after, shows whether a block was freed.
 * Some tests run with CryptoInUse both off and on, because the expected wiping and error codes
 * differ.
 */
#include "core/memory_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/scoped_tunable.h"
#include "platform/exception.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

// Copies straight from the block instead of calling Read, so the stream's position stays where the
// test left it. The explicit length keeps embedded zero bytes, which the gap cases rely on.
std::string Contents(TQVLMemoryStream& s) {
    return std::string(reinterpret_cast<const char*>(s.GetMemory()),
                       static_cast<size_t>(s.GetSize()));
}

// Steps of a case share one stream, so an expected capacity depends on the sizes before it. A
// block grows by a step or to the requested size, whichever is larger: from 1024, size 1025 gives
// 2048 but 9000 gives 9000. From 1001, adding 1024 gives 2025, rounded up to 2028. The step widens
// with the block: 20000 grows by 10240.
TEST(MemoryStreamTest, CapacityFollowsGrowthAndShrinkSteps) {
    struct Step {
        int64_t size;
        int64_t capacity;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"first allocation is 1024", {{1, 1024}, {1024, 1024}}},
        {"grow by 1024", {{1, 1024}, {1025, 2048}}},
        {"shrink keeps slack below a step",
         {{1, 1024}, {1025, 2048}, {2000, 2048}, {1500, 2048}, {1000, 1000}}},
        {"large first size is exact", {{5000, 5000}, {5001, 6024}}},
        {"step of the size class", {{20000, 20000}, {20001, 30240}}},
        {"growth beyond a step", {{1, 1024}, {9000, 9000 + 0}}},
        {"capacity off a multiple of 4", {{3000, 3000}, {1001, 1001}, {1002, 2028}}},
        {"size 0 frees", {{3000, 3000}, {0, 0}, {1, 1024}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQVLMemoryStream s;
        for (const auto& st : c.steps) {
            // Going down from 2048, size 1500 leaves 548 bytes spare and keeps the block, while
            // size 1000 leaves 1048, more than a step, and cuts it to 1000.
            s.SetSize(st.size);
            EXPECT_EQ(s.GetSize(), st.size);
            EXPECT_EQ(s.GetCapacity(), st.capacity) << "size " << st.size;
            EXPECT_EQ(s.GetCapacity() == 0, s.GetMemory() == nullptr);
        }
    }
}

TEST(MemoryStreamTest, WritesGrowLikeSetSize) {
    TQVLMemoryStream s;
    const char byte = 'x';
    EXPECT_EQ(s.Write(&byte, 1), 1);
    EXPECT_EQ(s.GetCapacity(), 1024);
    std::vector<char> more(1024, 'y');
    EXPECT_EQ(s.Write(more.data(), 1024), 1024);
    EXPECT_EQ(s.GetSize(), 1025);
    EXPECT_EQ(s.GetCapacity(), 2048);
    EXPECT_EQ(s.GetReallocDelta(), 1024);
}

// A write lands at its position whatever path it takes: inside the bytes, across the end
// within the block (the size follows, the block stays), to the block's last byte, past the
// block (it grows) and past the end (the gap reads as zeros).
TEST(MemoryStreamTest, WritesAtAnyPositionKeepBytesSizeAndBlock) {
    struct TCase {
        const char* What;
        int64_t At;
        int32_t Count;
        int64_t Size;     // after the write
        int64_t Capacity; // after the write
    } cases[] = {
        {"inside", 2, 3, 10, 1024},           {"across the end", 8, 6, 14, 1024},
        {"to the block's end", 10, 1014, 1024, 1024}, {"past the block", 1020, 10, 1030, 2048},
        {"past the end", 20, 4, 24, 1024},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TQVLMemoryStream s;
        s.Write("0123456789", 10);
        ASSERT_EQ(s.GetCapacity(), 1024);
        std::string expected = "0123456789";
        const std::string bytes(static_cast<size_t>(c.Count), 'w');
        // The string models the stream. It is extended with zeros first, since
        // std::string::replace throws when the start lies beyond the end: 4 bytes at position 20
        // take it from 10 to 24, leaving 10 to 19 as the gap.
        if (expected.size() < static_cast<size_t>(c.At + c.Count))
            expected.resize(static_cast<size_t>(c.At + c.Count), '\0');
        expected.replace(static_cast<size_t>(c.At), bytes.size(), bytes);
        s.Seek(c.At, soBeginning);
        EXPECT_EQ(s.Write(bytes.data(), c.Count), c.Count);
        EXPECT_EQ(s.GetPosition(), c.At + c.Count);
        EXPECT_EQ(s.GetSize(), c.Size);
        EXPECT_EQ(s.GetCapacity(), c.Capacity);
        EXPECT_EQ(Contents(s), expected);
    }
}

// A size of -1 takes the length from the block itself, so its 4 bytes count as contents. Growth
// from so small a block adds 1020, which lands on 1024 instead of 1028.
TEST(MemoryStreamTest, AdoptedFourByteBufferGrowsByStep1020) {
    void* block = SharedMemoryManager().GetMem(4);
    std::memcpy(block, "abcd", 4);
    TQVLMemoryStream s(block, -1);
    EXPECT_EQ(s.GetSize(), 4);
    EXPECT_EQ(s.GetCapacity(), 4);
    s.Seek(0, soEnd);
    s.Write("e", 1);
    EXPECT_EQ(s.GetCapacity(), 1024);
    EXPECT_EQ(Contents(s), "abcde");
}

// An explicit size of 0 gives the stream a block but no contents, so freeing must not depend on
// the size.
TEST(MemoryStreamTest, AdoptedEmptyBlockIsStillFreed) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    const int64_t before = mm.TotalMemAllocated();
    {
        TQVLMemoryStream s(mm.GetMem(64), 0); // adopted, holding nothing
        EXPECT_EQ(s.GetSize(), 0);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
    {
        TQVLMemoryStream s(mm.GetMem(64), 0);
        s.Write("x", 1); // takes a real buffer in place of the adopted one
        EXPECT_EQ(s.GetCapacity(), 1024);
        // An adopted block that was dropped without being freed would show here as 64 bytes more.
        EXPECT_EQ(mm.TotalMemAllocated(), before + 1024);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
}

// The approximate size becomes the growth step: 100 bytes get 5000, and 5001 gets 5000 + 5000. For
// the first block it is a minimum, not a limit, so a first size of 3000 over an approximate 2000
// gets 3000.
TEST(MemoryStreamTest, ApproximateSizeFixesStepAndCoversFirstSize) {
    TQVLMemoryStream s;
    s.SetApproximateSize(5000);
    s.SetSize(100);
    EXPECT_EQ(s.GetCapacity(), 5000);
    s.SetSize(5001);
    EXPECT_EQ(s.GetCapacity(), 10000);
    TQVLMemoryStream t;
    t.SetApproximateSize(2000);
    t.SetSize(3000);
    EXPECT_EQ(t.GetCapacity(), 3000);
}

TEST(MemoryStreamTest, GrownBytesAreAlwaysZero) {
    TQVLMemoryStream s;
    std::vector<char> junk(2000, '\x5A');
    s.Write(junk.data(), 2000);
    s.SetSize(1100); // buffer kept (slack below a step)
    ASSERT_EQ(s.GetCapacity(), 2000);
    s.SetSize(1900); // the stale bytes 1100..1899 must not reappear
    for (int64_t i = 1100; i < 1900; ++i)
        ASSERT_EQ(s.GetMemory()[i], 0) << i;
    // Puts a nonzero pattern back, so the zeros found later must come from the gap write and not
    // from the clearing done by the earlier SetSize.
    std::memset(s.GetMemory(), 0x5A, 1900);
    s.SetSize(1100);
    s.Seek(1800, soBeginning); // a write beyond the end leaves a zeroed gap
    s.Write("Q", 1);
    EXPECT_EQ(s.GetSize(), 1801);
    for (int64_t i = 1100; i < 1800; ++i)
        ASSERT_EQ(s.GetMemory()[i], 0) << i;
    EXPECT_EQ(s.GetMemory()[1800], 'Q');
}

TEST(MemoryStreamTest, ReadWriteAtEdges) {
    TQVLMemoryStream s;
    s.Write("hello", 5);
    char buf[16] = {};
    struct Case {
        int64_t pos;
        int32_t count;
        int32_t expected;
        const char* bytes;
    } cases[] = {
        {0, 5, 5, "hello"}, {3, 10, 2, "lo"}, {5, 1, 0, ""},  {9, 1, 0, ""},
        {-1, 3, 0, ""},     {0, 0, 0, ""},    {0, -4, 0, ""},
    };
    // Read returns 0 rather than throwing when the position is negative or not before the end, or
    // the count is not positive. The position moves by the bytes delivered: asking for 10 at
    // position 3 gives 2 and ends at 5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        s.Seek(c.pos, soBeginning);
        EXPECT_EQ(s.Read(buf, c.count), c.expected);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(c.expected)), c.bytes);
        EXPECT_EQ(s.GetPosition(), c.pos + c.expected);
    }
    s.Seek(-3, soBeginning);
    EXPECT_EQ(s.Write("zz", 2), 0);
    EXPECT_EQ(Contents(s), "hello");
    EXPECT_EQ(s.GetPosition(), -3);
}

TEST(MemoryStreamTest, SeekFormsAndOrigins) {
    TQVLMemoryStream s;
    s.SetSize(10);
    s.Seek(4, soBeginning);
    EXPECT_EQ(s.Seek(2, soCurrent), 6);
    EXPECT_EQ(s.Seek(-1, soEnd), 9);
    EXPECT_EQ(s.Seek(100, soBeginning), 100); // not clipped
    // An unknown origin yields 0 from Seek, while Seek32 below reports the current position and
    // stays there: 3, then 2 further gives 5.
    EXPECT_EQ(s.Seek(5, static_cast<TSeekOrigin>(7)), 0);
    s.Seek(3, soBeginning);
    EXPECT_EQ(s.Seek32(5, 9), 3);
    EXPECT_EQ(s.Seek32(2, soFromCurrent), 5);
    // This position fits 64 bits but not the 32-bit range of Seek32, which therefore throws even
    // for a move of 0.
    s.Seek(int64_t(1) << 40, soBeginning);
    EXPECT_THROW(s.Seek32(0, soFromCurrent), ERangeError);
    s.Seek(INT64_MAX, soBeginning);
    EXPECT_THROW(s.Seek32(1, soFromCurrent), ERangeError);
    EXPECT_EQ(s.GetPosition(), INT64_MAX);
    EXPECT_THROW(s.Seek(1, soCurrent), EIntOverflow);
    s.SetPosition(8);
    s.SetSize(4);
    EXPECT_EQ(s.GetPosition(), 4);
}

TEST(MemoryStreamTest, SizesBeyondABlockAreRefusedAndChangeNothing) {
    TQVLMemoryStream s;
    s.Write("abc", 3);
    // The first size is one above the largest block; the two near INT64_MAX would overflow if a
    // growth step were simply added. The refusal must come before the block or the size is
    // touched.
    for (int64_t size : {MaxBlockSize + 1, INT64_MAX - 1, INT64_MAX}) {
        SCOPED_TRACE(size);
        EXPECT_THROW(s.SetSize(size), EQVLException);
        EXPECT_EQ(Contents(s), "abc");
        EXPECT_EQ(s.GetCapacity(), 1024);
    }
}

TEST(MemoryStreamTest, OverrunFoundWhileMovingTheBufferLeavesAConsistentStream) {
    // The trailing guard of the stream's block is broken; the next move of the buffer finds it
    // when the old block is freed. The data is then in the new block, and the stream must
    // describe that block, not the old one.
    struct Case {
        const char* name;
        bool crypto;
        int64_t first; // size before the move
        int64_t next;  // size the move goes to
        bool byWrite;  // grown by a write of 'b' at the end, else by SetSize
        int32_t code;
    } cases[] = {
        {"shrink", false, 5000, 1000, false, 30014},
        {"shrink with crypto", true, 5000, 1000, false, 30137},
        {"grow by write", false, 1024, 1025, true, 30014},
        {"grow by write with crypto", true, 1024, 1025, true, 30137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the stream, so the stream is destroyed first, with the chosen crypto
        // setting still in force.
        const testkit::ScopedTunable crypto(CryptoInUse, c.crypto);
        TQVLMemoryStream s;
        s.SetSize(c.first);
        std::memset(s.GetMemory(), 'a', static_cast<size_t>(c.first));
        s.GetMemory()[s.GetCapacity()] = 0; // one byte past the block
        s.Seek(0, soEnd);
        EXPECT_EQ(qvl::testkit::NativeCodeOf([&] {
                      if (c.byWrite)
                          s.Write("b", 1);
                      else
                          s.SetSize(c.next);
                  }),
                  c.code);
        EXPECT_EQ(s.GetSize(), c.next);
        // Asks the manager about the block the stream now points to, so a new pointer paired with
        // the old capacity fails.
        EXPECT_EQ(s.GetCapacity(), SharedMemoryManager().GetMemoryBufferSize(s.GetMemory()));
        // Shrinking from 5000 keeps 1000 'a'. Growing keeps 1024 'a' and adds the 'b', so the
        // write has to store its byte although the call ends in an error.
        const std::string expected =
            std::string(static_cast<size_t>(std::min(c.first, c.next)), 'a') +
            (c.byWrite ? "b" : "");
        EXPECT_EQ(Contents(s), expected);
    }
}

TEST(MemoryStreamTest, SizeZeroFreesTheBufferWithOrWithoutCrypto) {
    for (bool crypto : {false, true}) {
        SCOPED_TRACE(crypto);
        const testkit::ScopedTunable scope(CryptoInUse, crypto);
        TQVLMemoryStream s;
        s.Write("secret", 6);
        const int64_t before = SharedMemoryManager().TotalMemAllocated();
        s.SetSize(0);
        EXPECT_EQ(s.GetMemory(), nullptr);
        EXPECT_EQ(s.GetCapacity(), 0);
        EXPECT_EQ(SharedMemoryManager().TotalMemAllocated(), before - 1024);
    }
}

TEST(MemoryStreamTest, EmptyKeepsASmallBlockAndNeverShowsItsOldBytes) {
    for (bool crypto : {false, true}) {
        SCOPED_TRACE(crypto);
        const testkit::ScopedTunable scope(CryptoInUse, crypto);
        TQVLMemoryManager& mm = SharedMemoryManager();
        TQVLMemoryStream s;
        std::vector<char> junk(1500, '\x5A');
        s.Write(junk.data(), 1500);
        // Block address and call count together prove reuse: Empty and the refill must leave both
        // unchanged.
        uint8_t* const block = s.GetMemory();
        const int64_t held = mm.TotalMemAllocated();
        const int64_t calls = mm.GetMemCallCount();
        s.Empty();
        EXPECT_EQ(s.GetSize(), 0);
        EXPECT_EQ(s.GetPosition(), 0);
        EXPECT_EQ(s.GetMemory(), block);
        EXPECT_EQ(s.GetCapacity(), 1500);
        EXPECT_EQ(mm.TotalMemAllocated(), held);
        // With crypto on, Empty itself must wipe the whole capacity. With it off, the raw bytes
        // may remain, but the later growth to 1200 must not expose them.
        if (crypto) {
            for (int64_t i = 0; i < s.GetCapacity(); ++i) ASSERT_EQ(block[i], 0) << i;
        }
        char none;
        EXPECT_EQ(s.Read(&none, 1), 0);
        // Refilled in place: no new block, and bytes grown by size are zero, not the old ones.
        s.Write("ab", 2);
        s.SetSize(1200);
        EXPECT_EQ(s.GetMemory(), block);
        EXPECT_EQ(mm.GetMemCallCount(), calls);
        EXPECT_EQ(Contents(s).substr(0, 2), "ab");
        for (int64_t i = 2; i < 1200; ++i) ASSERT_EQ(s.GetMemory()[i], 0) << i;
        // SetSize(0) after Empty still gives the block back.
        s.Empty();
        s.SetSize(0);
        EXPECT_EQ(s.GetMemory(), nullptr);
        EXPECT_EQ(mm.TotalMemAllocated(), held - 1500);
    }
}

// The limit is inclusive: a block of exactly KeptCapacityMax is kept, and one byte more is freed.
// Each size is the first one set on its stream, which makes the capacity exact.
TEST(MemoryStreamTest, EmptyGivesALargeBlockBack) {
    TQVLMemoryStream s;
    s.SetSize(TQVLMemoryStream::KeptCapacityMax + 1);
    s.Empty();
    EXPECT_EQ(s.GetMemory(), nullptr);
    EXPECT_EQ(s.GetCapacity(), 0);
    TQVLMemoryStream t;
    t.SetSize(TQVLMemoryStream::KeptCapacityMax);
    t.Empty();
    EXPECT_EQ(t.GetCapacity(), TQVLMemoryStream::KeptCapacityMax);
}

} // namespace
} // namespace qvl
