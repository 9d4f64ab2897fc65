/*
 * Checks how streams copy into one another and through files, and how their lock behaves. The
 * stream whose method is called drives a copy: its block size cuts up the data, and its OnProgress
 * hears of each step and may abort. After a complete, aborted or failed copy the source is
 * expected back at its earlier position, while bytes already written stay. Fill and Contents write
 * and read back the memory streams, and ProgressLog records the notifications.
 */
#include "core/qvl_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/file_stream.h"
#include "core/memory_stream.h"
#include "platform/exception.h"
#include "tests/core/catch_native.h"
#include "tests/core/limited_stream.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;
using qvl::testkit::NativeCodeOf;

// Takes the length from GetSize and not from a terminator, so zero bytes in the data survive.
std::string Contents(TQVLMemoryStream& s) {
    return std::string(reinterpret_cast<const char*>(s.GetMemory()),
                       static_cast<size_t>(s.GetSize()));
}

// Writes at the current position and leaves it after the text; the tests that expect position 2
// after "ab" or 10 after ten digits rely on that.
void Fill(TQVLMemoryStream& s, const std::string& text) {
    s.Write(text.data(), static_cast<int32_t>(text.size()));
}

struct ProgressLog {
    std::vector<double> seen;
    int abortAt = -1; // index of the notification whose handler aborts
    TQVLProgressEvent Handler() {
        return [this](TQVLStream*, double pct, bool& abort) {
            seen.push_back(pct);
            if (static_cast<int>(seen.size()) - 1 == abortAt) abort = true;
        };
    }
};

TEST(StreamCopyTest, SaveToStreamProgressAndAbort) {
    struct Case {
        const char* name;
        std::string source;
        int abortAt;
        std::string copied;
        // For ten bytes in blocks of 4 the handler hears 0, then 40, 80 and 100 after the blocks,
        // then a closing 100. An abort leaves out the closing one.
        std::vector<double> progress;
    } cases[] = {
        {"empty", "", -1, "", {0, 100}},
        {"whole", "0123456789", -1, "0123456789", {0, 40, 80, 100, 100}},
        {"abort at 0%", "0123456789", 0, "", {0}},
        {"abort after first block", "0123456789", 1, "0123", {0, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQVLMemoryStream src, dst;
        Fill(src, c.source);
        src.SetPosition(3);
        Fill(dst, "ab");
        src.SetBlockSize(4);
        ProgressLog log;
        log.abortAt = c.abortAt;
        src.OnProgress = log.Handler();
        src.SaveToStream(dst);
        EXPECT_EQ(Contents(dst), "ab" + c.copied);
        EXPECT_EQ(log.seen, c.progress);
        EXPECT_EQ(src.GetPosition(), 3);
        EXPECT_EQ(dst.GetPosition(), 2);
    }
}

TEST(StreamCopyTest, LoadFromStreamWithPositionTakesTheRange) {
    TQVLMemoryStream src, dst;
    Fill(src, "abcdefghijklmnopqrst");
    src.SetPosition(7);
    Fill(dst, "old contents");
    // Five bytes from position 10: the count comes before the position.
    dst.LoadFromStreamWithPosition(src, 5, 10);
    EXPECT_EQ(Contents(dst), "klmno");
    EXPECT_EQ(src.GetPosition(), 7);
    dst.LoadFromStream(src);
    EXPECT_EQ(Contents(dst), "abcdefghijklmnopqrst");
    // Progress is measured on the whole source.
    ProgressLog log;
    dst.SetBlockSize(5);
    dst.OnProgress = log.Handler();
    dst.LoadFromStreamWithPosition(src, 10, 0);
    // Five of the source's 20 bytes make 25% and ten make 50%; the closing 100 comes although only
    // half was loaded.
    EXPECT_EQ(log.seen, (std::vector<double>{0, 25, 50, 100}));
    // A range whose end does not fit 64 bits is refused before anything changes.
    dst.OnProgress = nullptr;
    EXPECT_THROW(dst.LoadFromStreamWithPosition(src, INT64_MAX, 10), EIntOverflow);
    EXPECT_EQ(Contents(dst), "abcdefghij");
}

TEST(StreamCopyTest, FailuresNameTheBlockAndRestorePositions) {
    {
        TQVLMemoryStream src, dst;
        Fill(src, "x");
        src.SetBlockSize(0);
        // The code tells whose block size was used: saving reads the source's, loading the
        // destination's.
        EXPECT_EQ(NativeCodeOf([&] { src.SaveToStream(dst); }), 10418);
        dst.SetBlockSize(0);
        EXPECT_EQ(NativeCodeOf([&] { dst.LoadFromStream(src); }), 10419);
        EXPECT_EQ(dst.GetSize(), 0);
    }
    {
        TQVLMemoryStream src;
        Fill(src, "0123456789");
        src.SetPosition(2);
        src.SetBlockSize(4);
        // The limit of 6 takes the first block of 4 and two bytes of the second, hence position 4
        // and 2 bytes written.
        qvl::testkit::TLimitedWriteStream dst(6);
        auto e = CatchNative([&] { src.SaveToStream(dst); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 10147);
        EXPECT_EQ(
            e->Message(),
            "Cannot write to stream. Position = 4, Stream size = 6, Block size = 4, Bytes Write = 2"
            " - Native error: 10147");
        EXPECT_EQ(src.GetPosition(), 2);
        EXPECT_EQ(dst.GetPosition(), 0);
        EXPECT_EQ(Contents(dst), "012345"); // what was copied stays
    }
    {
        qvl::testkit::TShortReadStream src(3);
        Fill(src, "0123456789");
        TQVLMemoryStream dst;
        dst.SetBlockSize(4);
        auto e = CatchNative([&] { dst.LoadFromStream(src); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 10148);
        EXPECT_EQ(e->Message(), "Cannot read from stream. Position = 0, Stream size = 10, Block "
                                "size = 4, Bytes Read = 3"
                                " - Native error: 10148");
        // Fill left the source at its end, and the failed load puts it back there.
        EXPECT_EQ(src.GetPosition(), 10);
    }
}

TEST(StreamLockTest, HolderNestsAndOnlyTheHolderReleases) {
    TQVLMemoryStream s;
    s.Lock();
    s.Lock();
    std::latch triedUnlock(1);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        s.Unlock(); // not the holder: changes nothing
        triedUnlock.count_down();
        s.Lock();
        entered = true;
        s.Unlock();
    });
    // The foreign Unlock has to come first: if it counted, the next Unlock would already free the
    // lock.
    triedUnlock.wait();
    s.Unlock();
    EXPECT_FALSE(entered.load()); // one level is still held
    s.Unlock();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(StreamCopyTest, FileRoundTrip) {
    qvl::testkit::TempDir dir;
    TQVLMemoryStream a, b;
    std::string data(250000, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values, so zeros and line-end bytes are
    // tested too.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    Fill(a, data);
    a.SaveToFile(dir.File("round.bin"));
    b.LoadFromFile(dir.File("round.bin"));
    EXPECT_EQ(Contents(b), data);
    b.Reset();
    EXPECT_EQ(b.GetSize(), 0);
    EXPECT_EQ(b.GetPosition(), 0);
}

} // namespace
} // namespace qvl
