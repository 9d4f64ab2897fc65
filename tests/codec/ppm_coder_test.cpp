/*
 * Exercises the PPM compressor and decompressor through buffers held by the caller. Generated text
 * or noise goes through Compress, which turns a mode into an order and a memory size, and
 * Decompress takes both back from the stream's 4-byte header. A result of 0 bytes means failure
 * and reaches the tests as an empty vector. Other tests call the buffer functions directly with
 * short buffers, bad parameters or damaged streams, and check guard bytes behind the output.
 */
#include "codec/ppm_coder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qvl {
namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic English-like text: words of a small vocabulary with punctuation and numbers.
Bytes MakeText(size_t Size, uint32_t Seed = 1) {
    static const char* const words[] = {
        "the",     "database", "server", "table",   "index",    "record", "of",     "and",
        "to",      "a",        "in",     "is",      "that",     "for",    "page",   "cache",
        "session", "lock",     "commit", "value",   "field",    "query",  "select", "from",
        "where",   "order",    "by",     "with",    "compress", "stream", "block",  "memory",
        "thread",  "key",      "cursor", "returns", "when",     "each",   "every",  "which"};
    // The standard fixes the output sequence of mt19937, so one seed gives the same text on every
    // platform.
    std::mt19937 rng(Seed);
    std::string s;
    // The longest addition is an 8-letter word with a 5-character number part, so the text
    // overshoots Size by at most 12 bytes and the reserve is enough.
    s.reserve(Size + 32);
    while (s.size() < Size) {
        uint32_t r = rng();
        s += words[r % std::size(words)];
        // One draw serves all choices: bits 8 to 11 pick the separator, so 12 of the 16 values
        // give a plain space, and the bits above them give the number.
        switch ((r >> 8) % 16) {
        case 0:
            s += ". ";
            break;
        case 1:
            s += ", ";
            break;
        case 2:
            s += ' ';
            s += std::to_string((r >> 12) % 1000);
            s += ' ';
            break;
        case 3:
            s += "\n";
            break;
        default:
            s += " ";
            break;
        }
    }
    // Cuts the last word or separator where needed to reach exactly Size bytes.
    s.resize(Size);
    return Bytes(s.begin(), s.end());
}

Bytes MakeRandom(size_t Size, uint32_t Seed) {
    std::mt19937 rng(Seed);
    Bytes b(Size);
    for (auto& c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

// Compresses with the capacity the dispatch gives; empty on failure.
Bytes Compress(const Bytes& In, int32_t Mode, TQVLPPMStats* Stats = nullptr) {
    TQVLPPMParams params{};
    EXPECT_TRUE(GetPPMModeParams(Mode, params));
    Bytes out(static_cast<size_t>(PPMCompressBound(static_cast<int32_t>(In.size()))));
    int32_t n =
        PPMCompressBuffer(In.data(), static_cast<int32_t>(In.size()), out.data(),
                          static_cast<int32_t>(out.size()), params.Order, params.MemoryMB, Stats);
    // A failed call returns 0, which leaves the vector empty. Tests assert that it is not empty
    // before they check an upper size limit, since an empty result would pass that check.
    out.resize(static_cast<size_t>(n));
    return out;
}

// Expected is the capacity offered to the decoder. The result is cut to the length it reports, so
// comparing it with the input checks length and contents together.
Bytes Decompress(const Bytes& In, size_t Expected, TQVLPPMStats* Stats = nullptr) {
    Bytes out(Expected);
    int32_t n = PPMDecompressBuffer(In.data(), static_cast<int32_t>(In.size()), out.data(),
                                    static_cast<int32_t>(out.size()), Stats);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(PPMCoder, ModeParametersAndHeaderBytes) {
    struct Case {
        int32_t Mode, Order, MemoryMB;
        uint8_t Header[4];
    };
    // Read as a little-endian 16-bit value, the first two header bytes hold order minus 1 in the
    // low 4 bits, memory in MB minus 1 in the next 8, and 6 in the top 4. Mode 8 has order 13
    // (0xC) and 100 MB (0x63), giving 0x663C, stored as 0x3C, 0x66.
    const Case cases[] = {
        {1, 2, 2, {0x11, 0x60, 0, 0}},    {2, 3, 3, {0x22, 0x60, 0, 0}},
        {3, 4, 7, {0x63, 0x60, 0, 0}},    {4, 5, 16, {0xF4, 0x60, 0, 0}},
        {5, 7, 30, {0xD6, 0x61, 0, 0}},   {6, 8, 30, {0xD7, 0x61, 0, 0}},
        {7, 10, 45, {0xC9, 0x62, 0, 0}},  {8, 13, 100, {0x3C, 0x66, 0, 0}},
        {9, 16, 100, {0x3F, 0x66, 0, 0}},
    };
    const Bytes one = {'Q'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        TQVLPPMParams params{};
        ASSERT_TRUE(GetPPMModeParams(c.Mode, params));
        EXPECT_EQ(params.Order, c.Order);
        EXPECT_EQ(params.MemoryMB, c.MemoryMB);
        Bytes packed = Compress(one, c.Mode);
        ASSERT_GE(packed.size(), 5u);
        EXPECT_LE(packed.size(), 4u + 8u); // the header and a few coder bytes
        EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), Bytes(c.Header, c.Header + 4));
        EXPECT_EQ(Decompress(packed, 1), one);
    }
    TQVLPPMParams params{};
    EXPECT_FALSE(GetPPMModeParams(0, params));
    EXPECT_FALSE(GetPPMModeParams(10, params));
}

TEST(PPMCoder, RoundTripInEveryMode) {
    // Text, then a long run of zeros, then every byte value in turn.
    Bytes input = MakeText(64 * 1024);
    input.insert(input.end(), 20000, 0);
    // As 7 is odd, each of the 16 passes yields all 256 byte values once, in steps of 7 and
    // shifted by r.
    for (int r = 0; r < 16; r++)
        for (int v = 0; v < 256; v++)
            input.push_back(static_cast<uint8_t>(v * 7 + r));
    for (int32_t mode = 1; mode <= 9; mode++) {
        SCOPED_TRACE(mode);
        Bytes packed = Compress(input, mode);
        ASSERT_FALSE(packed.empty());
        // The input is 65536 + 20000 + 4096 = 89632 bytes, so the stream must stay below 29877.
        EXPECT_LT(packed.size(), input.size() / 3);
        EXPECT_EQ(Decompress(packed, input.size()), input);
    }
}

TEST(PPMCoder, RoundTripAcrossModelRestarts) {
    // Text with a random stretch in every eighth 64-byte block: the 2 MB model of mode 1 runs
    // out of memory several times.
    Bytes text = MakeText(1536 * 1024, 7);
    const Bytes noise = MakeRandom(text.size() / 8, 3);
    // The text has 24576 blocks, of which 3072 are overwritten; at 64 bytes each they use up the
    // 196608 noise bytes exactly.
    for (size_t block = 0, k = 0; block * 64 + 64 <= text.size(); block += 8)
        for (size_t i = 0; i < 64; i++)
            text[block * 64 + i] = noise[k++];
    TQVLPPMStats encodeStats, decodeStats;
    Bytes packed = Compress(text, 1, &encodeStats);
    ASSERT_FALSE(packed.empty());
    // Without a restart the round trip would pass and prove nothing about restarts.
    EXPECT_GT(encodeStats.Restarts, 0);
    EXPECT_EQ(Decompress(packed, text.size(), &decodeStats), text);
    // The decoder rebuilds the model from the bytes it decodes, so it must run out of memory at
    // the same points as the encoder.
    EXPECT_EQ(decodeStats.Restarts, encodeStats.Restarts);
}

TEST(PPMCoder, SeveralMiBOfTextRoundTripInEveryMode) {
    // 3 MiB of text with a random stretch in every 32nd 64-byte block, enough to exhaust the
    // models of the small modes.
    Bytes text = MakeText(3 * 1024 * 1024, 13);
    const Bytes noise = MakeRandom(text.size() / 32, 17);
    for (size_t block = 0, k = 0; block * 64 + 64 <= text.size(); block += 32)
        for (size_t i = 0; i < 64; i++)
            text[block * 64 + i] = noise[k++];
    for (int32_t mode = 1; mode <= 9; mode++) {
        SCOPED_TRACE(mode);
        TQVLPPMStats encodeStats, decodeStats;
        Bytes packed = Compress(text, mode, &encodeStats);
        ASSERT_FALSE(packed.empty());
        EXPECT_LT(packed.size(), text.size() / 2);
        EXPECT_EQ(Decompress(packed, text.size(), &decodeStats), text);
        EXPECT_EQ(decodeStats.Restarts, encodeStats.Restarts);
        // Only mode 1 has to restart here; for the other modes it is enough that both sides count
        // the same number.
        if (mode == 1) {
            EXPECT_GT(encodeStats.Restarts, 0);
        }
    }
}

TEST(PPMCoder, RandomDataRoundTripsOrFailsWithinItsBuffer) {
    const Bytes data = MakeRandom(1024 * 1024, 11);
    // These modes have the smallest and the largest order and memory of the table.
    for (int32_t mode : {1, 9}) {
        SCOPED_TRACE(mode);
        Bytes packed = Compress(data, mode);
        if (packed.empty()) continue; // did not fit InSize + InSize div 20 + 50: failure answer
        EXPECT_LE(packed.size(),
                  static_cast<size_t>(PPMCompressBound(static_cast<int32_t>(data.size()))));
        EXPECT_EQ(Decompress(packed, data.size()), data);
    }
}

TEST(PPMCoder, OutputBuffersAreNeverExceeded) {
    const Bytes text = MakeText(20000, 5);
    Bytes packed = Compress(text, 3);
    ASSERT_FALSE(packed.empty());
    // Compressing into a buffer one byte too small fails.
    Bytes small(packed.size() - 1);
    // 4 and 7 are the order and memory of mode 3, so this call would produce the same stream as
    // above and lacks room for just its last byte.
    EXPECT_EQ(PPMCompressBuffer(text.data(), static_cast<int32_t>(text.size()), small.data(),
                                static_cast<int32_t>(small.size()), 4, 7),
              0);
    // Decoding into fewer bytes than the stream holds fails without writing past them.
    for (size_t cap : {size_t{0}, size_t{1}, text.size() - 1}) {
        // The 16 bytes of 0xAB behind the capacity reveal a write past it. What stands below cap
        // after a failure is not checked.
        Bytes out(cap + 16, 0xAB);
        EXPECT_EQ(PPMDecompressBuffer(packed.data(), static_cast<int32_t>(packed.size()),
                                      out.data(), static_cast<int32_t>(cap)),
                  0);
        for (size_t i = cap; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xAB);
    }
    // A stream cut short fails.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, packed.size() / 2, packed.size() - 1}) {
        Bytes truncated(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(cut));
        Bytes out(text.size());
        EXPECT_EQ(PPMDecompressBuffer(truncated.data(), static_cast<int32_t>(truncated.size()),
                                      out.data(), static_cast<int32_t>(out.size())),
                  0);
    }
}

TEST(PPMCoder, InvalidParametersAndWrongVariantFail) {
    const Bytes text = MakeText(1000);
    Bytes out(2000);
    // The header has room for orders 1 to 16 and for 1 to 256 MB, and each pair has one value just
    // outside these ranges.
    for (auto [order, memory] : {std::pair{0, 2}, {17, 2}, {4, 0}, {4, 257}}) {
        EXPECT_EQ(PPMCompressBuffer(text.data(), 1000, out.data(), 2000, order, memory), 0);
    }
    Bytes packed = Compress(text, 2);
    ASSERT_FALSE(packed.empty());
    for (uint8_t variant : {0, 5, 7, 8, 15}) {
        Bytes bad = packed;
        // Replaces only the top 4 bits, where valid streams carry 6, and keeps the high memory
        // bits below them: variant 7 turns 0x60 into 0x70.
        bad[1] = static_cast<uint8_t>((bad[1] & 0x0F) | (variant << 4));
        Bytes result(text.size());
        EXPECT_EQ(PPMDecompressBuffer(bad.data(), static_cast<int32_t>(bad.size()), result.data(),
                                      static_cast<int32_t>(result.size())),
                  0)
            << int(variant);
    }
}

TEST(PPMCoder, ConcurrentCallsGiveTheSameBytes) {
    const Bytes a = MakeText(200000, 21), b = MakeText(200000, 22);
    // Computed one after the other before the threads start, as the reference. The inputs differ,
    // so model state shared between calls would show up as wrong bytes.
    const Bytes expectA = Compress(a, 4), expectB = Compress(b, 4);
    Bytes gotA, gotB, backA, backB;
    std::thread t1([&] {
        gotA = Compress(a, 4);
        backA = Decompress(gotA, a.size());
    });
    std::thread t2([&] {
        gotB = Compress(b, 4);
        backB = Decompress(gotB, b.size());
    });
    // Both threads must have ended before their results are read, as nothing else synchronises
    // access to these vectors.
    t1.join();
    t2.join();
    EXPECT_EQ(gotA, expectA);
    EXPECT_EQ(gotB, expectB);
    EXPECT_EQ(backA, a);
    EXPECT_EQ(backB, b);
}

TEST(PPMCoder, CorruptStreamsNeverCrash) {
    const Bytes text = MakeText(6000, 9);
    const Bytes packed = Compress(text, 1);
    ASSERT_FALSE(packed.empty());
    // The fixed seed makes the same 300 damaged streams on every run, 75 of each kind, so a
    // failure can be repeated.
    std::mt19937 rng(1234);
    Bytes out(text.size() + 64);
    for (int seed = 0; seed < 300; seed++) {
        Bytes bad = packed;
        switch (seed % 4) {
        case 0: // a few flipped bits
            // A bit hit twice flips back, but three flips always leave at least one bit changed.
            // The offset of 4 spares the header.
            for (int k = 0; k < 3; k++)
                bad[4 + rng() % (bad.size() - 4)] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1: // a run of random bytes
        {
            size_t at = 4 + rng() % (bad.size() - 4);
            for (size_t i = at; i < bad.size() && i < at + 16; i++)
                bad[i] = static_cast<uint8_t>(rng());
            break;
        }
        case 2: // random body behind a valid header
            for (size_t i = 4; i < bad.size(); i++)
                bad[i] = static_cast<uint8_t>(rng());
            break;
        default: // another order and a small memory in the header
            // Gives any order from 1 to 16 with 1 MB: a draw of 5 makes the bytes 0x05, 0x60,
            // which mean order 6. The body was coded with the model of mode 1, so it may no longer
            // match.
            bad[0] = static_cast<uint8_t>((rng() % 16) | 0x00);
            bad[1] = 0x60;
            break;
        }
        int32_t cap = static_cast<int32_t>(text.size());
        // Refilled on every pass, so that a stray write is noticed in the pass that made it.
        std::fill(out.begin(), out.end(), 0xCD);
        int32_t n =
            PPMDecompressBuffer(bad.data(), static_cast<int32_t>(bad.size()), out.data(), cap);
        // Damaged data may still decode to something, so any length from 0 to cap is accepted and
        // the contents are not compared.
        ASSERT_GE(n, 0);
        ASSERT_LE(n, cap);
        for (size_t i = static_cast<size_t>(cap); i < out.size(); i++)
            ASSERT_EQ(out[i], 0xCD);
    }
}

} // namespace
} // namespace qvl
