/*
 * Tests a store of fixed-size records that are numbered in the order they were added and kept in
 * memory blocks, with a temporary file taking the rest once memory is refused. Fill adds records
 * whose bytes follow from their number, and ExpectInOrder reads them back, so a lost, swapped or
 * damaged record shows up whether it came from a block or the file. The tests set block sizes
 * through the constructor and refuse memory with a scoped headroom. Saved streams are loaded again
 * whole, patched and cut short to check the format and its error codes.
 */
#include "engines/temporary/temporary_record_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codec/temporary_stream.h"
#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "core/stream_helpers.h"
#include "platform/endian.h"
#include "tests/core/catch_native.h"
#include "tests/core/scoped_tunable.h"
#include "tests/engines/temporary/memory_headroom.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::ScopedMemoryHeadroom;

// Must be at least 8, as Record stores a 64-bit number at the start.
constexpr int32_t Size = 128;

// The fill byte repeats every 256 records (256 * 7 is 0 modulo 256), so the number in the first
// eight bytes is what tells record 0 from record 256.
std::vector<uint8_t> Record(int64_t N) {
    std::vector<uint8_t> r(Size, static_cast<uint8_t>(N * 7));
    StoreLE<int64_t>(r.data(), N);
    return r;
}

// M must be empty, because the ids are expected to start at 0.
void Fill(TQVLTemporaryRecordManager& M, int64_t Count) {
    for (int64_t i = 0; i < Count; ++i) {
        TQVLRecordID id{};
        ASSERT_TRUE(M.AddRecord(Record(i).data(), id, 0)) << i;
        ASSERT_EQ(TemporaryRecordNumber(id), i);
    }
}

// Reads every record forward and checks it is record i in insertion order.
void ExpectInOrder(TQVLTemporaryRecordManager& M, int64_t Count) {
    // The first successful read clears FirstPosition, and from then on grmNext goes on from the
    // RecordID the last read left in info. Stopping is not enough: the last result must be grrEOF
    // and n must equal Count, so an error midway fails too.
    std::vector<uint8_t> buffer(Size);
    TQVLNavigationInfo info;
    info.RecordBuffer = buffer.data();
    info.GetRecordMode = grmNext;
    info.FirstPosition = true;
    int64_t n = 0;
    for (;; ++n) {
        M.GetRecordBuffer(info);
        if (info.GetRecordResult != grrOK) break;
        ASSERT_EQ(buffer, Record(n)) << n;
        ASSERT_EQ(TemporaryRecordNumber(info.RecordID), n);
    }
    EXPECT_EQ(info.GetRecordResult, grrEOF);
    EXPECT_EQ(n, Count);
}

bool FileExists(const WideString& Name) {
    return IsWideFileExists(Name.c_str());
}

TEST(TemporaryRecordManager, IdsAreInsertionNumbersOf48Bits) {
    // The low 32 bits go to PageNo and the next 16 to PageItemNo, so 2^32 + 3 becomes page 3, item
    // 1.
    const TQVLRecordID big = TemporaryRecordID((int64_t{1} << 32) + 3);
    EXPECT_EQ(big.PageNo, 3);
    EXPECT_EQ(big.PageItemNo, 1);
    EXPECT_EQ(TemporaryRecordNumber(big), (int64_t{1} << 32) + 3);
    EXPECT_EQ(TemporaryRecordNumber(TemporaryRecordID(TemporaryRecordIDLimit - 1)),
              TemporaryRecordIDLimit - 1);
    EXPECT_EQ(TemporaryRecordNumber({-1, 0}), int64_t{0xFFFFFFFF}); // PageNo is unsigned here

    // A record size of 0 is refused by the constructor.
    EXPECT_EQ(NativeCodeOf([] { TQVLTemporaryRecordManager m(0, 10, 1000); }), 10124);
    // A page size of 0 records is raised to one record per page. With blocks of 4, the six records
    // below take two blocks.
    TQVLTemporaryRecordManager m(Size, 0, 4);
    EXPECT_EQ(m.FRecordsPerPage, 1);
    EXPECT_EQ(m.FPageSize, Size);
    Fill(m, 6);
    EXPECT_EQ(m.GetBlockCount(), 2);
    // Record numbers count from 1 while ids count from 0, so id 4 is record 5. Id 6 is past the
    // last record and gives -1.
    EXPECT_EQ(m.GetApproximateRecNo(TemporaryRecordID(4), 0), 5);
    EXPECT_EQ(m.GetApproximateRecNo(TemporaryRecordID(6), 0), -1);
    TQVLRecordID id = TemporaryRecordID(5);
    EXPECT_TRUE(m.IsRecordExists(id, 0));
    id = TemporaryRecordID(6);
    EXPECT_FALSE(m.IsRecordExists(id, 0));

    // Navigation from both ends and from a record.
    std::vector<uint8_t> buffer(Size);
    // From is the id before the call and To the id expected after it. With First set, grmNext
    // ignores From and lands on record 0, while grmCurrent is an error. A move that fails leaves
    // the id as it was: grmNext from 5, the last record, gives grrEOF and stays at 5.
    TQVLNavigationInfo info;
    info.RecordBuffer = buffer.data();
    const struct {
        bool First, Last;
        TQVLGetRecordMode Mode;
        int64_t From;
        TQVLGetRecordResult Result;
        int64_t To;
    } cases[] = {
        {true, false, grmNext, 3, grrOK, 0},        {true, false, grmPrior, 3, grrBOF, 3},
        {true, false, grmCurrent, 3, grrError, 3},  {false, true, grmPrior, 0, grrOK, 5},
        {false, true, grmNext, 0, grrEOF, 0},       {false, false, grmCurrent, 2, grrOK, 2},
        {false, false, grmCurrent, 6, grrError, 6}, {false, false, grmNext, 4, grrOK, 5},
        {false, false, grmNext, 5, grrEOF, 5},      {false, false, grmPrior, 1, grrOK, 0},
        {false, false, grmPrior, 0, grrBOF, 0},
    };
    for (const auto& c : cases) {
        info.FirstPosition = c.First;
        info.LastPosition = c.Last;
        info.GetRecordMode = c.Mode;
        info.RecordID = TemporaryRecordID(c.From);
        m.GetRecordBuffer(info);
        EXPECT_EQ(info.GetRecordResult, c.Result) << c.Mode << " from " << c.From;
        EXPECT_EQ(TemporaryRecordNumber(info.RecordID), c.To) << c.Mode << " from " << c.From;
        // A successful read also clears both position flags, so the next call starts from
        // RecordID.
        if (c.Result == grrOK) {
            EXPECT_EQ(buffer, Record(c.To));
            EXPECT_FALSE(info.FirstPosition || info.LastPosition);
        }
    }
    // Emptying gives the blocks back, and a read from the first position then reports the end.
    m.Empty(0);
    info.FirstPosition = true;
    info.GetRecordMode = grmNext;
    m.GetRecordBuffer(info);
    EXPECT_EQ(info.GetRecordResult, grrEOF);
    EXPECT_EQ(m.GetBlockCount(), 0);
}

TEST(TemporaryRecordManager, CountsAndIdsNeverWrap) {
    TQVLTemporaryRecordManager m(Size, 10, 4);
    Fill(m, 1);
    TQVLRecordID id{};
    // The count is set by hand, since 2^48 records cannot really be added. It goes back to 1
    // afterwards so that the later checks see the true state.
    m.FRecordCount = TemporaryRecordIDLimit;
    EXPECT_FALSE(m.AddRecord(Record(0).data(), id, 0));
    m.FRecordCount = 1;
    // A full spill file takes no further record.
    m.FTempPageRecordCount = std::numeric_limits<int32_t>::max();
    m.FTempPageFile = std::make_unique<TQVLTempFileStream>();
    EXPECT_FALSE(m.AddRecord(Record(0).data(), id, 0));
    m.FTempPageRecordCount = 0;
    // The refused calls used up no number: the next record gets id 1, right after the one from
    // Fill.
    EXPECT_TRUE(m.AddRecord(Record(1).data(), id, 0));
    EXPECT_EQ(TemporaryRecordNumber(id), 1);
}

// The spill file's cache block (two when encrypted) is taken outside the memory limit: with
// less headroom left than that block, the records still go to the file.
TEST(TemporaryRecordManager, RecordsSpillToAFileWhenMemoryRefusesABlock) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        testkit::ScopedTunable crypto(CryptoInUse, encrypted);
        // Makes 1000 records in the single block that fits and 1500 in the file. The block takes
        // 128000 bytes of the 129000 allowed, so a second one cannot fit.
        constexpr int64_t Count = 2500;
        const int64_t block = int64_t{1000} * Size;
        // Room for one block only, far less than the spill file's cache: the second block is
        // refused.
        const int64_t headroomBytes = block + 1000;
        // Held by pointer so that the manager can be destroyed midway and its file checked
        // afterwards.
        auto m = std::make_unique<TQVLTemporaryRecordManager>(Size, 10, 1000);
        TQVLMemoryStream saved;
        WideString spillFile;
        {
            // The limit covers the filling and reading alone. The save below builds a memory
            // stream of 320024 bytes, which would not fit under it.
            ScopedMemoryHeadroom headroom(headroomBytes);
            Fill(*m, Count);
            EXPECT_EQ(m->GetBlockCount(), 1);
            EXPECT_EQ(m->GetCachedRecordCount(), 1000);
            EXPECT_EQ(m->GetTempPageRecordCount(), 1500);
            ASSERT_NE(m->GetTempPageFile(), nullptr);
            EXPECT_EQ(m->GetTempPageFile()->GetEncrypted(), encrypted);
            spillFile = m->GetTempPageFile()->GetFileName();
            EXPECT_TRUE(FileExists(spillFile));
            // The read passes from the block to the file at record 1000 without a gap.
            ExpectInOrder(*m, Count);
        }
        // Saving writes a 24-byte header and then the records from block and file alike, so the
        // size does not depend on where they were kept.
        m->SaveToStream(saved);
        EXPECT_EQ(saved.GetSize(), 24 + Count * Size);
        {
            TQVLTemporaryRecordManager loaded(Size, 10, 1000);
            saved.SetPosition(0);
            {
                // Loading meets the same refusal: the rest of the records go to a file.
                ScopedMemoryHeadroom headroom(headroomBytes);
                loaded.LoadFromStream(saved);
            }
            // The load must consume the stream to its last byte.
            EXPECT_EQ(saved.GetPosition(), saved.GetSize());
            EXPECT_EQ(loaded.GetCachedRecordCount(), 1000);
            EXPECT_EQ(loaded.GetTempPageRecordCount(), 1500);
            ExpectInOrder(loaded, Count);
            // Loaded without a limit, everything is in memory.
            TQVLTemporaryRecordManager all(Size, 10, 1000);
            saved.SetPosition(0);
            all.LoadFromStream(saved);
            EXPECT_EQ(all.GetCachedRecordCount(), Count);
            EXPECT_EQ(all.GetTempPageFile(), nullptr);
            ExpectInOrder(all, Count);
            // The name is taken first, because Empty removes the file along with the records.
            const WideString loadedFile = loaded.GetTempPageFile()->GetFileName();
            loaded.Empty(0);
            EXPECT_FALSE(FileExists(loadedFile));
            EXPECT_EQ(loaded.GetRecordCount(), 0);
        }
        // Destroying the manager must delete its file as well.
        m.reset();
        EXPECT_FALSE(FileExists(spillFile));
    }
}

// The saved block of five records, patched: each hostile value gives its read code before
// anything is allocated, and a cut anywhere gives the code of the field it cuts.
TEST(TemporaryRecordManager, HostileBlocksGiveTheirReadCodes) {
    TQVLTemporaryRecordManager source(Size, 10, 4);
    Fill(source, 5);
    TQVLMemoryStream stream;
    source.SaveToStream(stream);
    const std::vector<uint8_t> good(stream.GetMemory(), stream.GetMemory() + stream.GetSize());
    ASSERT_EQ(good.size(), 24u + 5 * Size);

    // Gives 0 for a block that loads and otherwise the native code of the exception. The starting
    // total is taken after the stream and the manager exist, so the bound covers what the load
    // itself keeps: at most 10 * 128 = 1280 bytes.
    auto load = [&](const std::vector<uint8_t>& Bytes) {
        TQVLMemoryStream s;
        if (!Bytes.empty()) s.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
        s.SetPosition(0);
        TQVLTemporaryRecordManager m(Size, 10, 10);
        const int64_t before = SharedMemoryManager().TotalMemAllocated();
        ScopedMemoryHeadroom headroom(1 << 20);
        int32_t code = 0;
        try {
            m.LoadFromStream(s);
            EXPECT_EQ(m.GetRecordCount(), 5);
        } catch (const EQVLException& e) {
            code = e.NativeError();
        }
        // Never more than a block of the table's own size (10 records).
        EXPECT_LE(SharedMemoryManager().TotalMemAllocated() - before, 10 * Size);
        return code;
    };
    // The type of Value decides how many bytes are overwritten, so callers spell out int32_t or
    // int64_t to match the field.
    auto patched = [&](size_t Offset, auto Value) {
        std::vector<uint8_t> b = good;
        StoreLE(b.data() + Offset, Value);
        return b;
    };
    // The header holds the record size at 0, the count at 4 (eight bytes), records per page at 12,
    // page size at 16 and AllocRecordsBy at 20; the records start at 24. A count of 2^48 is out of
    // range (11218), while 2^40 is in range but asks for more records than the stream holds
    // (11221), just as 6 does with five saved.
    const struct {
        const char* Name;
        std::vector<uint8_t> Bytes;
        int32_t Code;
    } cases[] = {
        {"record size off by one", patched(0, int32_t{Size + 1}), 11217},
        {"record size 0", patched(0, int32_t{0}), 11217},
        {"negative count", patched(4, int64_t{-1}), 11218},
        {"count of 2^48", patched(4, TemporaryRecordIDLimit), 11218},
        {"count of 2^40", patched(4, int64_t{1} << 40), 11221},
        {"count past the records", patched(4, int64_t{6}), 11221},
        {"negative records per page", patched(12, int32_t{-1}), 11219},
        {"page size of another record size", patched(16, int32_t{10 * (Size + 1)}), 11220},
        {"AllocRecordsBy 0", patched(20, int32_t{0}), 11224},
        {"AllocRecordsBy -1", patched(20, int32_t{-1}), 11224},
        {"AllocRecordsBy past Int32 bytes", patched(20, std::numeric_limits<int32_t>::max()),
         11224},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(load(c.Bytes), c.Code);
    }
    // A huge AllocRecordsBy that still fits in Int32 bytes allocates no more than the records.
    EXPECT_EQ(load(patched(20, int32_t{std::numeric_limits<int32_t>::max() / Size})), 0);

    // Cut is the number of bytes kept. With 4 the record size is whole and the count is missing,
    // hence 11218; from 24 on the header is whole and the records run short.
    const struct {
        size_t Cut;
        int32_t Code;
    } cuts[] = {{0, 11217},
                {2, 11217},
                {4, 11218},
                {12, 11219},
                {16, 11220},
                {20, 11224},
                {24, 11221},
                {24 + 3 * Size, 11221},
                {good.size() - 1, 11221}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.Cut);
        EXPECT_EQ(load(std::vector<uint8_t>(good.begin(), good.begin() + c.Cut)), c.Code);
    }
    // The untouched block loads, so the codes above come from the patches and cuts.
    EXPECT_EQ(load(good), 0);
}

} // namespace
} // namespace qvl
