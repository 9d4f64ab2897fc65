/*
 * Checks the buffer compression entry points from outside: which parameters they refuse, whether
 * data survives a round trip, how damaged or oversized streams end, and whether Python's zlib and
 * bz2 modules agree on the formats. The tests go through two wrappers that call the library, check
 * that its result flag, size and output block agree, and copy the block into a plain vector. Input
 * is generated text from fixed seeds, so a failure repeats on the next run. The interchange test
 * passes its data through files in a temporary directory and is skipped where Python lacks the
 * modules.
 */
#include "codec/compression.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds text that compresses well because it draws on only 14 words. The same Size and Seed give
// the same bytes, so tests can call it again instead of keeping a copy.
Bytes MakeText(size_t Size, uint32_t Seed = 1) {
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "table", "index", "page",
                                        "lock",  "the",  "and",   "of",    "value", "row",   "key"};
    std::mt19937 rng(Seed);
    std::string s;
    while (s.size() < Size) {
        s += words[rng() % std::size(words)];
        // About one word in nine ends a line, which breaks up the otherwise regular spacing.
        s += (rng() % 9 == 0) ? ".\n" : " ";
    }
    // The loop stops at or just past Size, so the last word may be cut to make the length exact.
    s.resize(Size);
    return Bytes(s.begin(), s.end());
}

struct Packed {
    bool Ok = false;
    Bytes Data;
};

// Runs CompressBuffer and checks its contract on the way: success must come with a positive size
// and a block, failure with neither. The caller judges only Ok and Data.
Packed Compress(TQVLCompressionAlgorithm Algorithm, uint8_t Mode, const Bytes& In) {
    TQVLHeapBlock out;
    // Starting at -1 means that a successful call must have written the size, or the check below
    // fails.
    int32_t size = -1;
    Packed r;
    r.Ok = CompressBuffer(Algorithm, Mode, In.data(), static_cast<int32_t>(In.size()), out, size);
    EXPECT_EQ(r.Ok, size > 0);
    EXPECT_EQ(r.Ok, out != nullptr);
    if (r.Ok) r.Data.assign(out.get(), out.get() + size);
    return r;
}

// Counterpart of Compress. Expected may be 0 for an unknown size, which the zlib and bzip streams
// accept and PPM does not.
Packed Decompress(TQVLCompressionAlgorithm Algorithm, const Bytes& In, int32_t Expected) {
    TQVLHeapBlock out;
    // The size goes in as the expected length and comes out as the real one. On failure it must
    // not stay positive, so a call that left 1000 in place would fail the check below.
    int32_t size = Expected;
    Packed r;
    r.Ok = DecompressBuffer(Algorithm, In.data(), static_cast<int32_t>(In.size()), size, out);
    EXPECT_EQ(r.Ok, size > 0);
    EXPECT_EQ(r.Ok, out != nullptr);
    if (r.Ok) r.Data.assign(out.get(), out.get() + size);
    return r;
}

TEST(Compression, EntryPointsRefuseWhatTheyCannotDo) {
    const Bytes text = MakeText(1000);
    struct Case {
        TQVLCompressionAlgorithm Algorithm;
        uint8_t Mode;
        bool Empty;
    };
    // Mode ranges differ by algorithm: 10 is too high for the three real ones, while 0 is refused
    // for BZIP and PPM but is a valid zlib level. The empty cases use valid modes, so only the
    // missing input can cause the refusal.
    const Case cases[] = {
        {acaNone, 5, false},
        {static_cast<TQVLCompressionAlgorithm>(4), 5, false},
        {static_cast<TQVLCompressionAlgorithm>(200), 5, false},
        {acaZLIB, 6, true},
        {acaBZIP, 9, true},
        {acaPPM, 4, true},
        {acaZLIB, 10, false},
        {acaBZIP, 0, false},
        {acaBZIP, 10, false},
        {acaPPM, 0, false},
        {acaPPM, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << int(c.Algorithm) << "/" << int(c.Mode) << "/" << c.Empty);
        TQVLHeapBlock out;
        // A nonzero start value shows that a refused call resets the size to 0 rather than leaving
        // it alone.
        int32_t size = 77;
        EXPECT_FALSE(
            CompressBuffer(c.Algorithm, c.Mode, text.data(), c.Empty ? 0 : 1000, out, size));
        EXPECT_EQ(size, 0);
        EXPECT_EQ(out, nullptr);
    }
    for (auto algorithm : {acaNone, static_cast<TQVLCompressionAlgorithm>(4)}) {
        TQVLHeapBlock out;
        int32_t size = 1000;
        EXPECT_FALSE(DecompressBuffer(algorithm, text.data(), 1000, size, out));
        EXPECT_EQ(size, 0);
    }
}

TEST(Compression, RoundTripEveryAlgorithmAndMode) {
    const Bytes text = MakeText(60000);
    const Bytes one = {0x42};
    for (auto algorithm : {acaZLIB, acaBZIP, acaPPM}) {
        // Only zlib has a mode 0, so it runs ten modes and the others nine.
        for (int mode = algorithm == acaZLIB ? 0 : 1; mode <= 9; mode++) {
            for (const Bytes* in : {&one, &text}) {
                // The pointer comparison skips only the long text; the single byte still runs
                // through PPM modes 5 to 9.
                if (algorithm == acaPPM && mode > 4 && in == &text)
                    continue; // covered by the coder's tests
                SCOPED_TRACE(::testing::Message()
                             << int(algorithm) << "/" << mode << "/" << in->size());
                Packed packed = Compress(algorithm, static_cast<uint8_t>(mode), *in);
                ASSERT_TRUE(packed.Ok);
                Packed back = Decompress(algorithm, packed.Data, static_cast<int32_t>(in->size()));
                ASSERT_TRUE(back.Ok);
                EXPECT_EQ(back.Data, *in);
                if (algorithm != acaPPM) { // without an expected size the output grows in steps
                    back = Decompress(algorithm, packed.Data, 0);
                    ASSERT_TRUE(back.Ok);
                    EXPECT_EQ(back.Data, *in);
                }
            }
        }
    }
    // zlib level 0 stores: a valid stream larger than its input.
    Packed stored = Compress(acaZLIB, 0, text);
    ASSERT_TRUE(stored.Ok);
    // Storing adds framing and saves nothing: a zlib stream has a 2-byte header, 5 bytes per
    // stored block and a 4-byte checksum, so 60000 bytes become at least 60011.
    EXPECT_GT(stored.Data.size(), text.size());
    // PPM needs the expected size.
    Packed ppm = Compress(acaPPM, 3, text);
    ASSERT_TRUE(ppm.Ok);
    EXPECT_FALSE(Decompress(acaPPM, ppm.Data, 0).Ok);
}

TEST(Compression, DamagedAndOversizedStreamsFail) {
    const Bytes text = MakeText(30000, 3);
    for (auto algorithm : {acaZLIB, acaBZIP, acaPPM}) {
        SCOPED_TRACE(int(algorithm));
        Packed packed = Compress(algorithm, 2, text);
        ASSERT_TRUE(packed.Ok);
        const int32_t expected = static_cast<int32_t>(text.size());
        // Cut short, with and without an expected size.
        for (size_t keep : {size_t{1}, packed.Data.size() / 2, packed.Data.size() - 1}) {
            // Keeping all but the last byte is the hardest case: nearly all the text can be
            // decoded by then, yet the stream must still count as incomplete.
            Bytes cut(packed.Data.begin(), packed.Data.begin() + static_cast<ptrdiff_t>(keep));
            EXPECT_FALSE(Decompress(algorithm, cut, expected).Ok) << keep;
            EXPECT_FALSE(Decompress(algorithm, cut, 0).Ok) << keep;
        }
        // More output than expected, and a negative expected size.
        EXPECT_FALSE(Decompress(algorithm, packed.Data, expected - 1).Ok);
        EXPECT_FALSE(Decompress(algorithm, packed.Data, -1).Ok);
        // Random damage never crashes and never yields more than expected.
        std::mt19937 rng(77);
        for (int seed = 0; seed < 40; seed++) {
            // The XOR value lies between 1 and 255, never 0, so each hit changes the byte it lands
            // on. Up to four bytes differ from the packed stream.
            Bytes bad = packed.Data;
            for (int k = 0; k < 4; k++)
                bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            Packed r = Decompress(algorithm, bad, expected);
            // Damage may still decode to something, so success itself is not judged, only that the
            // output stays within the expected size.
            if (r.Ok) {
                EXPECT_LE(r.Data.size(), text.size());
            }
        }
    }
}

TEST(Compression, ZipBombsFailCleanly) {
    // 32 MiB of zeros pack into a few KiB; the caller expects 1 MiB.
    const Bytes zeros(32u << 20, 0);
    for (auto algorithm : {acaZLIB, acaBZIP}) {
        SCOPED_TRACE(int(algorithm));
        Packed bomb = Compress(algorithm, 9, zeros);
        ASSERT_TRUE(bomb.Ok);
        // Confirms that the input really is a bomb: 32 MiB in under 64 KiB is a ratio above 512 to
        // 1.
        ASSERT_LT(bomb.Data.size(), 64u * 1024);
        EXPECT_FALSE(Decompress(algorithm, bomb.Data, 1 << 20).Ok);
        // A huge expected size is not allocated up front: the real size comes back.
        Packed small = Compress(algorithm, 9, MakeText(5000));
        // The expected size acts as an upper limit, not as an exact demand: 5000 bytes come back
        // although INT32_MAX was announced.
        Packed back = Decompress(algorithm, small.Data, INT32_MAX);
        ASSERT_TRUE(back.Ok);
        EXPECT_EQ(back.Data.size(), 5000u);
    }
    // The PPM decoder's output grows as it is produced, too.
    Packed small = Compress(acaPPM, 2, MakeText(5000));
    ASSERT_TRUE(small.Ok);
    Packed back = Decompress(acaPPM, small.Data, INT32_MAX);
    ASSERT_TRUE(back.Ok);
    EXPECT_EQ(back.Data, MakeText(5000));
}

TEST(Compression, AlgorithmNames) {
    struct Case {
        const char* Name;
        uint8_t Index;
    };
    // Lookup ignores case but does not trim, so "zlib " with a trailing space is unknown. Unknown
    // names give 0, the same index as "none", so a caller cannot tell the two apart.
    for (const Case& c :
         {Case{"zlib", 1}, Case{"ZLIB", 1}, Case{"bzip", 2}, Case{"Ppm", 3}, Case{"ppmi", 4},
          Case{"none", 0}, Case{"gzip", 0}, Case{"", 0}, Case{"zlib ", 0}}) {
        EXPECT_EQ(GetCompressionAlgorithmByName(c.Name), c.Index) << c.Name;
    }
    std::string name;
    const char* expected[] = {"NONE", "ZLIB", "BZIP", "PPM", "PPMI"};
    // Index 4 has a name although the buffer functions refuse 4 as an algorithm; 5 is the first
    // index without one.
    for (uint8_t i = 0; i < 5; i++) {
        GetCompressionAlgorithmName(i, name);
        EXPECT_EQ(name, expected[i]);
    }
    EXPECT_THROW(GetCompressionAlgorithmName(5, name), ERangeError);
}

// ---- the standard tools as oracles

void WriteFile(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as empty, so missing output from the script shows up as a
// mismatch in the comparison.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Only exit status 0 counts as success, so a Python exception in the script makes this return
// false.
bool RunCommand(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

TEST(Compression, StandardToolsReadOursAndWeReadTheirs) {
    // One Python run reads every stream of ours and writes one of its own per algorithm and mode.
    const char* python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const testkit::TempDir tempDir;
    const auto& dir = tempDir.Path();
    const Bytes text = MakeText(300000, 8);
    WriteFile(dir / "plain", text);
    const std::pair<TQVLCompressionAlgorithm, const char*> libraries[] = {{acaZLIB, "zlib"},
                                                                          {acaBZIP, "bz2"}};
    // These modes and the module names must match the loops in the script, because both sides
    // build file names from them, such as ours_zlib6 or theirs_bz29.
    const int modes[] = {1, 6, 9};
    for (auto [algorithm, module] : libraries) {
        for (int mode : modes) {
            Packed packed = Compress(algorithm, static_cast<uint8_t>(mode), text);
            ASSERT_TRUE(packed.Ok);
            WriteFile(dir / (std::string("ours_") + module + std::to_string(mode)), packed.Data);
        }
    }
    const std::string script =
        "import sys, os, zlib, bz2\n"
        "d = sys.argv[1]\n"
        "plain = open(os.path.join(d, 'plain'), 'rb').read()\n"
        "for name, m in (('zlib', zlib), ('bz2', bz2)):\n"
        "    for mode in (1, 6, 9):\n"
        "        ours = open(os.path.join(d, 'ours_%s%d' % (name, mode)), 'rb').read()\n"
        "        open(os.path.join(d, 'read_%s%d' % (name, mode)), "
        "'wb').write(m.decompress(ours))\n"
        "        open(os.path.join(d, 'theirs_%s%d' % (name, mode)), 'wb').write(m.compress(plain, "
        "mode))\n";
    WriteFile(dir / "oracle.py", Bytes(script.begin(), script.end()));
    // Probes the imports first, so that a machine without the modules skips the test while an
    // error in the real run fails it.
    if (!RunCommand(std::string(python) + " -c 'import zlib, bz2' > /dev/null 2>&1"))
        GTEST_SKIP() << "python3 with zlib and bz2 is needed";
    ASSERT_TRUE(
        RunCommand(std::string(python) + " " + (dir / "oracle.py").string() + " " + dir.string()));
    for (auto [algorithm, module] : libraries) {
        for (int mode : modes) {
            SCOPED_TRACE(::testing::Message() << module << mode);
            // The read_ files hold what Python decoded from our streams; the theirs_ files below
            // test the opposite direction.
            EXPECT_EQ(ReadFile(dir / (std::string("read_") + module + std::to_string(mode))), text);
            Packed back = Decompress(
                algorithm, ReadFile(dir / (std::string("theirs_") + module + std::to_string(mode))),
                static_cast<int32_t>(text.size()));
            ASSERT_TRUE(back.Ok);
            EXPECT_EQ(back.Data, text);
        }
    }
}

} // namespace
} // namespace qvl
