#include "core/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/core/reference_crc.h"

namespace qvl {
namespace {

// zlib's CRC with its inversions undone: the oracle for every length.
uint32_t ZlibRegister(uint32_t start, const uint8_t* p, size_t n) {
    return ~static_cast<uint32_t>(crc32(~start, p, static_cast<uInt>(n)));
}

uint8_t PatternByte(size_t i) {
    return static_cast<uint8_t>(i * 131 + (i >> 5));
}

// Runs a test body once on each way CalcCRC32 can take: the carry-less folding (when the
// processor has it) and zlib's loop. The fast way is left on afterwards.
class CalcCRC32Paths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !CRC32HardwareAvailable())
            GTEST_SKIP() << "the processor has no carry-less multiply";
        SetCRC32Hardware(GetParam());
    }
    void TearDown() override { SetCRC32Hardware(true); }
};

INSTANTIATE_TEST_SUITE_P(Both, CalcCRC32Paths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Folding" : "Zlib"; });

TEST_P(CalcCRC32Paths, KnownValuesAndEmptyInput) {
    EXPECT_EQ(CalcCRC32(0, "abc", 3), 0xCA6598D0u);
    // From 0xFFFFFFFF and inverted it is the usual CRC-32 (the values are Python's zlib.crc32).
    EXPECT_EQ(CalcCRC32(0xFFFFFFFF, "abc", 3) ^ 0xFFFFFFFFu, 0x352441C2u);
    EXPECT_EQ(CalcCRC32(0xFFFFFFFF, "123456789", 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = PatternByte(i);
    const auto usual = [&](size_t from, size_t n) {
        return CalcCRC32(0xFFFFFFFF, data.data() + from, static_cast<int32_t>(n)) ^ 0xFFFFFFFFu;
    };
    EXPECT_EQ(usual(0, 4096), 0x0CEA3083u);
    EXPECT_EQ(usual(1, 100), 0xD3626BBDu);
    EXPECT_EQ(usual(3, 4093), 0x21CD2C68u);
    const std::vector<uint8_t> zeros(32, 0), ones(4096, 0xFF);
    EXPECT_EQ(CalcCRC32(0xFFFFFFFF, zeros.data(), 32) ^ 0xFFFFFFFFu, 0x190A55ADu);
    EXPECT_EQ(CalcCRC32(0xFFFFFFFF, ones.data(), 4096) ^ 0xFFFFFFFFu, 0xF154670Au);
    // Nothing to run over leaves the register as it is.
    EXPECT_EQ(CalcCRC32(5, nullptr, 10), 5u);
    EXPECT_EQ(CalcCRC32(5, "abc", 0), 5u);
    EXPECT_EQ(CalcCRC32(5, "abc", -3), 5u);
}

// Every length up to 80 and the block edges beyond, from every start offset within 16 bytes,
// each in a buffer that ends exactly where the data ends (so that a read past it is caught by the
// sanitizers), against zlib; a few against the bit-by-bit definition too.
TEST_P(CalcCRC32Paths, MatchesZlibForEveryLengthStartAndAlignment) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 80; ++n)
        lengths.push_back(n);
    for (size_t n : {127u, 128u, 129u, 191u, 192u, 255u, 256u, 1000u, 4095u, 4096u, 4097u, 65535u,
                     65536u + 7u})
        lengths.push_back(n);
    for (uint32_t start : {0u, 1u, 0x80000000u, 0xDE3C6A08u, 0xFFFFFFFFu}) {
        for (size_t len : lengths) {
            for (size_t offset = 0; offset < 16; ++offset) {
                if (len > 4097 && offset % 5 != 1) continue;
                auto buffer = std::make_unique<uint8_t[]>(offset + len);
                uint8_t* p = buffer.get() + offset;
                for (size_t i = 0; i < len; ++i)
                    p[i] = PatternByte(i + start);
                const uint32_t got = CalcCRC32(start, p, static_cast<int32_t>(len));
                ASSERT_EQ(got, ZlibRegister(start, p, len))
                    << "start " << start << " length " << len << " offset " << offset;
                if (offset == 3 && len <= 256) {
                    ASSERT_EQ(got, ReferenceCRC(start, p, len));
                }
            }
        }
    }
}

TEST_P(CalcCRC32Paths, RunningInPiecesGivesTheWholeRegister) {
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = PatternByte(i);
    const uint8_t* p = data.data() + 1;
    for (size_t len : {7u, 24u, 64u, 1000u, 4999u}) {
        const uint32_t whole = CalcCRC32(0xDE3C6A08u, p, static_cast<int32_t>(len));
        for (size_t cut : {size_t(1), size_t(15), size_t(16), len / 2, len - 1}) {
            if (cut >= len) continue;
            EXPECT_EQ(CalcCRC32(CalcCRC32(0xDE3C6A08u, p, static_cast<int32_t>(cut)), p + cut,
                                static_cast<int32_t>(len - cut)),
                      whole)
                << len << " cut at " << cut;
        }
    }
}

TEST_P(CalcCRC32Paths, HugeBuffer) {
    // Past any page, block or frame; with an odd length and start.
    const size_t len = (size_t(1) << 24) + 13;
    std::vector<uint8_t> data(len + 1);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = PatternByte(i * 7);
    EXPECT_EQ(CalcCRC32(0x12345678u, data.data() + 1, static_cast<int32_t>(len)),
              ZlibRegister(0x12345678u, data.data() + 1, len));
}

// Threads taking CRCs while the way is switched under them all get the same register.
TEST(CRC32Concurrency, SwitchingTheWayUnderRunningCRCs) {
    std::vector<uint8_t> data(4096 + 7);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = PatternByte(i);
    const uint32_t expected = ZlibRegister(0xFFFFFFFFu, data.data(), data.size());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                if (CalcCRC32(0xFFFFFFFFu, data.data(), int32_t(data.size())) != expected) ++wrong;
        });
    for (int i = 0; i < 2000; ++i)
        SetCRC32Hardware(i % 2 == 1);
    for (auto& t : threads)
        t.join();
    SetCRC32Hardware(true);
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace qvl
