#include "net/record_cache/record_caches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/shared_routines.h"
#include "platform/endian.h"
#include "storage/engine_test_stubs.h"
#include "support/code_of.h"

namespace qvl {
namespace {

using testkit::CodeOf;

constexpr int32_t R = 20;

TQVLRecordID Id(int32_t Page, uint16_t Item = 0) { return TQVLRecordID{Page, Item}; }
bool Same(const TQVLRecordID& A, const TQVLRecordID& B) { return IsRecordIDEqual(A, B); }

// A cursor of R-byte records whose current record buffer the caches read and write.
struct RecordCursor : testkit::StubCursor {
    std::vector<uint8_t> Buffer;
    explicit RecordCursor(int32_t RecordSize = R) {
        FRecordSize = RecordSize;
        FRecordBufferSize = RecordSize + 8;
        Buffer.assign(static_cast<size_t>(FRecordBufferSize), 0);
        FCurrentRecordBuffer = Buffer.data();
    }
    ~RecordCursor() override { FCurrentRecordBuffer = nullptr; }
    uint8_t Tag() const { return Buffer[0]; }
    void Put(const TQVLRecordID& ID, uint8_t Tag) {
        CurrentRecordID = ID;
        std::fill(Buffer.begin(), Buffer.begin() + FRecordSize, Tag);
        FirstPosition = LastPosition = false;
    }
};

// The bytes of a block: records with ids and numbers; the record buffers filled with the tag
// of each record (its page number's low byte).
struct Block {
    int64_t RecordCount = 0;
    TQVLRecordID First = EmptyRecordID, Last = EmptyRecordID;
    std::vector<TQVLRecordID> Ids;
    std::vector<int64_t> Numbers;
    int32_t StatedCount = -1; // NumRecords as written when not -1
    int32_t RecordSize = R;
    uint32_t TableState = 7;

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b;
        auto put = [&b](const void* P, size_t N) {
            const auto* p = static_cast<const uint8_t*>(P);
            b.insert(b.end(), p, p + N);
        };
        put(&RecordCount, 8);
        put(&First, 6);
        put(&Last, 6);
        const int32_t n = StatedCount != -1 ? StatedCount : static_cast<int32_t>(Ids.size());
        put(&n, 4);
        for (const auto& id : Ids) put(&id, 6);
        for (int64_t x : Numbers) put(&x, 8);
        for (const auto& id : Ids) b.insert(b.end(), static_cast<size_t>(RecordSize),
                                           static_cast<uint8_t>(id.PageNo));
        TQVLTableState state{};
        state.TableState = TableState;
        put(&state, 16);
        return b;
    }
};

void Load(TQVLClientRecordCache& Cache, const std::vector<uint8_t>& Bytes) {
    TQVLMemoryStream s;
    if (!Bytes.empty()) s.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    s.SetPosition(0);
    Cache.LoadFromStream(s);
}

// Records First..First+Count-1 of a cursor of Total records; record k has id (k, 0).
Block Window(int64_t Total, int64_t First, int32_t Count) {
    Block b;
    b.RecordCount = Total;
    for (int32_t i = 0; i < Count; ++i) {
        b.Ids.push_back(Id(static_cast<int32_t>(First + i)));
        b.Numbers.push_back(First + i);
    }
    if (First == 1) b.First = Id(1);
    if (First + Count - 1 == Total) b.Last = Id(static_cast<int32_t>(Total));
    return b;
}

TEST(RecordBlock, ThreeRecordsOfTwentyBytesRoundTrip) {
    RecordCursor cursor;
    TQVLClientRecordCache cache(1, 10, &cursor);
    const std::vector<uint8_t> bytes = Window(3, 1, 3).Bytes();
    ASSERT_EQ(bytes.size(), 142u);
    EXPECT_EQ(RecordBlockSize(3, R), 142);
    Load(cache, bytes);
    EXPECT_TRUE(cache.GetLoaded());
    EXPECT_EQ(cache.GetNumRecords(), 3);
    EXPECT_EQ(cache.GetAllocatedRecords(), 3);
    EXPECT_EQ(cache.GetState().TableState, 7u);

    // Written after four bytes of other data, the block is the same bytes.
    TQVLMemoryStream out;
    out.WriteBuffer("abcd", 4);
    cache.SaveToStream(out);
    ASSERT_EQ(out.GetSize(), 146);
    EXPECT_EQ(std::vector<uint8_t>(out.GetMemory() + 4, out.GetMemory() + 146), bytes);

    // An empty block is 40 bytes; a negative count reads as 0.
    Block empty = Window(0, 1, 0);
    EXPECT_EQ(empty.Bytes().size(), 40u);
    empty.StatedCount = -5;
    Load(cache, empty.Bytes());
    EXPECT_EQ(cache.GetNumRecords(), 0);
    EXPECT_TRUE(cache.GetLoaded());
}

TEST(RecordBlock, CutBlockFailsWithTheCodeOfThePartCut) {
    const std::vector<uint8_t> bytes = Window(3, 1, 3).Bytes();
    // Where each part of the block ends, and the read code of a block cut inside it.
    const struct {
        size_t End;
        int32_t Code;
    } parts[] = {{8, 12320}, {14, 12321}, {20, 12322}, {24, 12323},
                 {42, 12324}, {66, 12325}, {126, 12326}, {142, 12367}};
    RecordCursor cursor;
    TQVLClientRecordCache cache(1, 10, &cursor);
    size_t part = 0;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        while (cut >= parts[part].End) ++part;
        Load(cache, Window(3, 1, 3).Bytes()); // loaded before the failing load
        const std::vector<uint8_t> cutBytes(bytes.begin(), bytes.begin() + cut);
        EXPECT_EQ(CodeOf([&] { Load(cache, cutBytes); }), parts[part].Code) << "cut " << cut;
        EXPECT_FALSE(cache.GetLoaded());
    }
}

TEST(RecordBlock, StatedCountsAndNumbersAreCheckedBeforeUse) {
    RecordCursor cursor;
    TQVLClientRecordCache cache(1, 10, &cursor);
    // A huge count in a short block is refused before anything is sized for it.
    Block huge = Window(3, 1, 3);
    huge.StatedCount = 0x7FFFFFFF;
    EXPECT_EQ(CodeOf([&] { Load(cache, huge.Bytes()); }), 12324);
    EXPECT_EQ(cache.GetAllocatedRecords(), 0);

    Block gap = Window(10, 4, 3);
    gap.Numbers[2] = 8;
    EXPECT_EQ(CodeOf([&] { Load(cache, gap.Bytes()); }), 50860);
    EXPECT_FALSE(cache.GetLoaded());
    Block zero = Window(10, 1, 3);
    zero.Numbers = {0, 1, 2};
    EXPECT_EQ(CodeOf([&] { Load(cache, zero.Bytes()); }), 50860);
    Block backwards = Window(10, 1, 3);
    backwards.Numbers = {3, 2, 1};
    EXPECT_EQ(CodeOf([&] { Load(cache, backwards.Bytes()); }), 50860);
    EXPECT_EQ(cache.GetNumRecords(), 0);
}

TEST(RecordBlock, SaveRefusesInconsistentCounts) {
    RecordCursor cursor;
    TQVLClientRecordCache cache(1, 10, &cursor);
    Load(cache, Window(3, 1, 3).Bytes());
    cache.SetNumRecords(2);
    TQVLMemoryStream out;
    EXPECT_EQ(CodeOf([&] { cache.SaveToStream(out); }), 12309);
    EXPECT_EQ(CodeOf([] { TQVLClientRecordCache c(1, 2, nullptr); }), 12314);
}

struct ClientCache : ::testing::Test {
    RecordCursor Cursor;
    uint32_t Ticks = 1000;
    TQVLClientRecordCache Cache{4, 10, &Cursor, [this] { return Ticks; }};
};

TEST_F(ClientCache, BlockSizeFollowsThePaceOfLoads) {
    std::vector<int32_t> asked;
    for (int i = 0; i < 4; ++i) {
        Cache.CalculateNumRecords();
        asked.push_back(Cache.GetAllocatedRecords());
        Load(Cache, Window(1000, 1, Cache.GetAllocatedRecords()).Bytes());
        Ticks += 33;
    }
    EXPECT_EQ(asked, (std::vector<int32_t>{4, 8, 10, 10}));
    // Loads at most 32 ms apart keep the size of the last block.
    Load(Cache, Window(1000, 1, 6).Bytes());
    Ticks += 32;
    EXPECT_EQ(Cache.GetDesiredRecordCount(), 6);
    // The tick counter wraps between loads.
    Ticks = 0xFFFFFFF0u;
    Load(Cache, Window(1000, 1, 6).Bytes());
    Ticks = 5;
    EXPECT_EQ(Cache.GetDesiredRecordCount(), 6);
    Ticks = 40;
    EXPECT_EQ(Cache.GetDesiredRecordCount(), 10);
}

TEST_F(ClientCache, NavigationAtTheEndsOfTheBlockAndOfTheCursor) {
    // An empty block: EOF on an empty cursor, a reload on one with records.
    Load(Cache, Window(0, 1, 0).Bytes());
    Cursor.Put(Id(1), 1);
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrEOF);
    Load(Cache, Window(5, 1, 0).Bytes());
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrReloadCache);

    // Records 3..5 of 10: next on the last slot asks for a new block.
    Load(Cache, Window(10, 3, 3).Bytes());
    Cursor.Put(Id(4), 0);
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrOK);
    EXPECT_TRUE(Same(Cursor.CurrentRecordID, Id(5)));
    EXPECT_EQ(Cursor.Tag(), 5);
    EXPECT_EQ(Cache.GetRecNo(), 5);
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrReloadCache);
    EXPECT_EQ(Cache.GetRecordBuffer(grmPrior), grrOK);
    EXPECT_EQ(Cache.GetRecordBuffer(grmPrior), grrOK);
    EXPECT_EQ(Cache.GetRecordBuffer(grmPrior), grrReloadCache);

    // Records 8..10 of 10: next on the last record is EOF and sets LastPosition; prior from
    // there gives the last slot, which holds the last record.
    Load(Cache, Window(10, 8, 3).Bytes());
    Cursor.Put(Id(10), 0);
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrEOF);
    EXPECT_TRUE(Cursor.LastPosition);
    EXPECT_EQ(Cache.GetRecordBuffer(grmCurrent), grrError);
    EXPECT_EQ(Cache.GetRecordBuffer(grmPrior), grrOK);
    EXPECT_TRUE(Same(Cursor.CurrentRecordID, Id(10)));
    // A block that does not hold the last record: prior from LastPosition reloads.
    Load(Cache, Window(10, 4, 3).Bytes());
    Block stale = Window(10, 4, 3);
    stale.Last = Id(10);
    Load(Cache, stale.Bytes());
    Cursor.LastPosition = true;
    EXPECT_EQ(Cache.GetRecordBuffer(grmPrior), grrReloadCache);

    // Before the first record: next gives slot 0 when it is record 1.
    Load(Cache, Window(10, 1, 3).Bytes());
    Cursor.FirstPosition = true;
    Cursor.LastPosition = false;
    EXPECT_EQ(Cache.GetRecordBuffer(grmPrior), grrBOF);
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrOK);
    EXPECT_TRUE(Same(Cursor.CurrentRecordID, Id(1)));
    EXPECT_EQ(Cache.GetRecordBuffer(grmPrior), grrBOF);
    EXPECT_TRUE(Cursor.FirstPosition);

    // No buffer: an error; not loaded: a reload.
    Cursor.FCurrentRecordBuffer = nullptr;
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrError);
    Cursor.FCurrentRecordBuffer = Cursor.Buffer.data();
    Cache.SetLoaded(false);
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrReloadCache);
}

TEST_F(ClientCache, SetRecNoServesTheBlockOrAsksTheServer) {
    Load(Cache, Window(10, 3, 3).Bytes());
    EXPECT_TRUE(Cache.SetRecNo(4));
    EXPECT_TRUE(Same(Cursor.CurrentRecordID, Id(4)));
    EXPECT_EQ(Cursor.Tag(), 4);
    EXPECT_FALSE(Cache.SetRecNo(7));
    EXPECT_TRUE(Cache.SetRecNo(11)); // past the end: nothing to do, no move
    EXPECT_TRUE(Same(Cursor.CurrentRecordID, Id(4)));
    Cache.SetLoaded(false);
    EXPECT_FALSE(Cache.SetRecNo(4));
    EXPECT_EQ(Cache.GetRecNo(), -1);
    EXPECT_EQ(Cache.GetRecordCount(), -1);
}

// The slots of the cache as (id page, number, tag) triples.
std::vector<std::tuple<int32_t, int64_t, int>> Slots(const TQVLClientRecordCache& Cache) {
    std::vector<std::tuple<int32_t, int64_t, int>> out;
    for (int32_t i = 0; i < Cache.GetNumRecords(); ++i) {
        const int32_t page = Cache.Records()[i].PageNo; // a packed member: read by value
        out.emplace_back(page, Cache.RecordNumbers()[i], Cache.SlotBuffer(i)[0]);
    }
    return out;
}

TEST_F(ClientCache, PostsMergeIntoTheBlock) {
    using S = std::vector<std::tuple<int32_t, int64_t, int>>;
    // Appending at F + n to a block with room.
    Load(Cache, Window(20, 5, 3).Bytes());
    Cache.Realloc(4);
    Cursor.Put(Id(100), 100);
    Cache.InternalPost(true, false, 8, 21, {});
    EXPECT_EQ(Slots(Cache), (S{{5, 5, 5}, {6, 6, 6}, {7, 7, 7}, {100, 8, 100}}));
    // Full block, new slot in the second half: the first record leaves.
    Cursor.Put(Id(101), 101);
    Cache.InternalPost(true, false, 8, 22, {});
    EXPECT_EQ(Slots(Cache), (S{{6, 6, 6}, {7, 7, 7}, {101, 8, 101}, {100, 9, 100}}));
    // Full block, new slot in the first half: the last record leaves.
    Cursor.Put(Id(102), 102);
    Cache.InternalPost(true, false, 7, 23, {});
    EXPECT_EQ(Slots(Cache), (S{{6, 6, 6}, {102, 7, 102}, {7, 8, 7}, {101, 9, 101}}));
    EXPECT_TRUE(Cache.GetLoaded());
    // An insert outside the cursor's range: the count stays and the server answers with the
    // record the cursor stands on, which the block holds. No second slot of it: the block
    // becomes that record alone (two slots of one record make navigation circle).
    Load(Cache, Window(20, 1, 4).Bytes());
    Cursor.Put(Id(1), 1);
    Cache.InternalPost(true, false, 1, 20, {});
    EXPECT_EQ(Slots(Cache), (S{{1, 1, 1}}));
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrReloadCache);

    // An edit that moves the record from slot 1 to slot 3.
    Load(Cache, Window(20, 5, 5).Bytes());
    Cursor.Put(Id(6), 66);
    Cache.InternalPost(false, false, 8, 20, {});
    EXPECT_EQ(Slots(Cache), (S{{5, 5, 5}, {7, 6, 7}, {8, 7, 8}, {6, 8, 66}, {9, 9, 9}}));
    EXPECT_EQ(Cache.GetCurrentRecordPosition(), 3);
    // Outside the block: the block becomes the record alone.
    Cache.InternalPost(false, false, 15, 20, {});
    EXPECT_EQ(Slots(Cache), (S{{6, 15, 66}}));
    EXPECT_TRUE(IsEmptyRecordID(Cache.GetFirstRecordID()));
    EXPECT_TRUE(IsEmptyRecordID(Cache.GetLastRecordID()));

    // The last record edited to the front of a block that holds both ends: it no longer marks
    // the end, its successor does.
    Load(Cache, Window(4, 1, 4).Bytes());
    Cursor.Put(Id(4), 44);
    Cache.InternalPost(false, false, 1, 4, {});
    EXPECT_EQ(Slots(Cache), (S{{4, 1, 44}, {1, 2, 1}, {2, 3, 2}, {3, 4, 3}}));
    EXPECT_TRUE(Same(Cache.GetFirstRecordID(), Id(4)));
    EXPECT_TRUE(Same(Cache.GetLastRecordID(), Id(3)));
    Cursor.Put(Id(4), 44);
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrOK); // not EOF
    EXPECT_TRUE(Same(Cursor.CurrentRecordID, Id(1)));
}

TEST_F(ClientCache, DeletesMergeIntoTheBlock) {
    using S = std::vector<std::tuple<int32_t, int64_t, int>>;
    Load(Cache, Window(5, 1, 5).Bytes());
    Cursor.Put(Id(2), 2); // the server's new current record: the former record 2
    Cache.InternalDelete(Id(1), false, 1, 4, {});
    EXPECT_EQ(Slots(Cache), (S{{2, 1, 2}, {3, 2, 3}, {4, 3, 4}, {5, 4, 5}}));
    EXPECT_TRUE(Same(Cache.GetFirstRecordID(), Id(2)));
    EXPECT_TRUE(Same(Cache.GetLastRecordID(), Id(5)));
    // The only record of a block while the table keeps others: not loaded.
    Load(Cache, Window(5, 3, 1).Bytes());
    Cursor.Put(Id(4), 4);
    Cache.InternalDelete(Id(3), false, 3, 4, {});
    EXPECT_FALSE(Cache.GetLoaded());
    // The last record of the table.
    Load(Cache, Window(1, 1, 1).Bytes());
    Cache.InternalDelete(Id(1), false, 0, 0, {});
    EXPECT_TRUE(Cache.GetLoaded());
    EXPECT_EQ(Cache.GetNumRecords(), 0);
    EXPECT_EQ(Cache.GetRecordBuffer(grmNext), grrEOF);
    Cache.EmptyTable({});
    EXPECT_EQ(Cache.GetRecordCount(), 0);
}

// A seeded run of navigation, record-number moves, inserts, edits and deletes through the
// cache, with a vector of records as the cursor's whole row set and a server that answers
// blocks from it. After every step the block and the cursor agree with the vector.
struct ModelRow {
    TQVLRecordID ID;
    uint8_t Tag;
};

class ModelRun {
public:
    explicit ModelRun(uint32_t Seed)
        : Random(Seed), Cache(2, 9, &Cursor, [this] { return Ticks; }) {
        for (int i = 0; i < 12; ++i) Rows.push_back(NewRow());
        Cursor.FirstPosition = true;
    }

    void Step() {
        Ticks += Pick(0, 60);
        const int op = Pick(0, 9);
        Log += std::to_string(op) + " ";
        switch (op) {
        case 0: case 1: case 2: Navigate(grmNext); break;
        case 3: case 4: Navigate(grmPrior); break;
        case 5: GoTo(Pick(1, static_cast<int>(Rows.size()) + 1)); break;
        case 6: Insert(); break;
        case 7: Edit(); break;
        case 8: Delete(); break;
        default: Navigate(grmCurrent); break;
        }
        Check();
    }

private:
    int Pick(int Lo, int Hi) { return std::uniform_int_distribution<int>(Lo, Hi)(Random); }
    ModelRow NewRow() {
        ++NextPage;
        return {Id(NextPage, static_cast<uint16_t>(NextPage % 7)),
                static_cast<uint8_t>(NextPage)};
    }
    // The model's position: -1 before the first row, Rows.size() after the last.
    int64_t Position() const {
        if (Cursor.FirstPosition) return -1;
        if (Cursor.LastPosition) return static_cast<int64_t>(Rows.size());
        for (size_t i = 0; i < Rows.size(); ++i)
            if (Same(Rows[i].ID, Cursor.CurrentRecordID)) return static_cast<int64_t>(i);
        ADD_FAILURE() << "cursor on a record that is not there; steps " << Log;
        return -1;
    }
    void Stand(int64_t P) {
        const ModelRow& row = Rows[static_cast<size_t>(P)];
        Cursor.Put(row.ID, row.Tag);
    }
    // The server: a block of the size asked for around row P (all rows when they fit).
    void Serve(int64_t P) {
        const auto total = static_cast<int64_t>(Rows.size());
        const int64_t n = std::min<int64_t>(Cache.GetAllocatedRecords(), total);
        int64_t first = std::clamp<int64_t>(P - (n - 1) / 2, 0, total - n);
        Block b;
        b.RecordCount = total;
        for (int64_t i = first; i < first + n; ++i) {
            b.Ids.push_back(Rows[static_cast<size_t>(i)].ID);
            b.Numbers.push_back(i + 1);
        }
        if (first == 0 && n > 0) b.First = Rows.front().ID;
        if (first + n == total && n > 0) b.Last = Rows.back().ID;
        std::vector<uint8_t> bytes = b.Bytes();
        // Tags, not page numbers, fill the record buffers.
        const size_t buffers = 24 + 14 * static_cast<size_t>(n);
        for (int64_t i = 0; i < n; ++i)
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(buffers + i * R), R,
                        Rows[static_cast<size_t>(first + i)].Tag);
        Load(Cache, bytes);
    }
    void Navigate(TQVLGetRecordMode Mode) {
        const int64_t p = Position();
        const auto total = static_cast<int64_t>(Rows.size());
        TQVLGetRecordResult expected;
        int64_t target = p;
        if (Mode == grmNext) {
            target = p + 1;
            expected = target < total ? grrOK : grrEOF;
        } else if (Mode == grmPrior) {
            target = p - 1;
            expected = target >= 0 ? grrOK : grrBOF;
        } else {
            expected = (p >= 0 && p < total) ? grrOK : grrError;
        }
        if (total == 0 && Mode != grmCurrent) expected = grrEOF;
        TQVLGetRecordResult got = Cache.GetRecordBuffer(Mode);
        if (got == grrReloadCache) {
            Cache.CalculateNumRecords();
            ASSERT_GE(Cache.GetAllocatedRecords(), 1);
            if (expected == grrOK) {
                Stand(target);
                Serve(target);
                got = Cache.GetRecordBuffer(grmCurrent);
            } else {
                if (Mode != grmCurrent) {
                    Cursor.FirstPosition = expected == grrBOF;
                    Cursor.LastPosition = expected == grrEOF;
                }
                Serve(std::clamp<int64_t>(p, 0, std::max<int64_t>(total - 1, 0)));
                got = expected;
            }
        }
        ASSERT_EQ(got, expected) << "mode " << int(Mode) << " at " << p << " of " << total;
        if (got == grrOK) {
            EXPECT_TRUE(Same(Cursor.CurrentRecordID, Rows[static_cast<size_t>(target)].ID));
            EXPECT_EQ(Cursor.Tag(), Rows[static_cast<size_t>(target)].Tag);
            EXPECT_EQ(Cache.GetRecNo(), target + 1);
        } else if (got == grrEOF) {
            EXPECT_TRUE(Cursor.LastPosition);
        } else if (got == grrBOF) {
            EXPECT_TRUE(Cursor.FirstPosition);
        }
    }
    void GoTo(int64_t RecNo) {
        const auto total = static_cast<int64_t>(Rows.size());
        const TQVLRecordID before = Cursor.CurrentRecordID;
        if (Cache.SetRecNo(RecNo)) {
            if (RecNo > total || total == 0 || !Cache.GetLoaded()) {
                EXPECT_TRUE(Same(Cursor.CurrentRecordID, before));
                return;
            }
        } else {
            Cache.CalculateNumRecords();
            Serve(std::min(RecNo, total) - 1);
            ASSERT_TRUE(Cache.SetRecNo(RecNo));
            if (RecNo > total) return;
        }
        Cursor.FirstPosition = Cursor.LastPosition = false;
        EXPECT_TRUE(Same(Cursor.CurrentRecordID, Rows[static_cast<size_t>(RecNo - 1)].ID))
            << "steps " << Log;
        EXPECT_EQ(Cursor.Tag(), Rows[static_cast<size_t>(RecNo - 1)].Tag);
    }
    void Insert() {
        const int q = Pick(0, static_cast<int>(Rows.size()));
        Rows.insert(Rows.begin() + q, NewRow());
        Stand(q);
        Cache.InternalPost(true, Pick(0, 15) == 0, q + 1, static_cast<int64_t>(Rows.size()), {});
    }
    void Edit() {
        const int64_t p = Position();
        if (p < 0 || p >= static_cast<int64_t>(Rows.size())) return;
        ModelRow row = Rows[static_cast<size_t>(p)];
        row.Tag = static_cast<uint8_t>(row.Tag + 101);
        Rows.erase(Rows.begin() + p);
        const int q = Pick(0, static_cast<int>(Rows.size()));
        Rows.insert(Rows.begin() + q, row);
        Stand(q);
        Cache.InternalPost(false, Pick(0, 15) == 0, q + 1, static_cast<int64_t>(Rows.size()),
                           {});
    }
    void Delete() {
        const int64_t p = Position();
        if (p < 0 || p >= static_cast<int64_t>(Rows.size())) return;
        const TQVLRecordID old = Rows[static_cast<size_t>(p)].ID;
        Rows.erase(Rows.begin() + p);
        const auto total = static_cast<int64_t>(Rows.size());
        int64_t now = p < total ? p : total - 1;
        if (now >= 0) {
            Stand(now);
        } else {
            Cursor.FirstPosition = false;
            Cursor.LastPosition = true;
        }
        Cache.InternalDelete(old, Pick(0, 15) == 0, now + 1, total, {});
        if (total < 3) // keep the run going
            for (int i = 0; i < 4; ++i) Rows.push_back(NewRow());
        if (total < 3) Cache.SetLoaded(false);
    }
    void Check() {
        if (!Cache.GetLoaded()) return;
        const auto total = static_cast<int64_t>(Rows.size());
        ASSERT_EQ(Cache.GetRecordCount(), total);
        const int32_t n = Cache.GetNumRecords();
        ASSERT_LE(n, std::max(Cache.GetAllocatedRecords(), 0));
        for (int32_t i = 0; i < n; ++i) {
            const int64_t k = Cache.RecordNumbers()[i];
            ASSERT_GE(k, 1);
            ASSERT_LE(k, total);
            if (i > 0) {
                ASSERT_EQ(k, Cache.RecordNumbers()[i - 1] + 1);
            }
            const ModelRow& row = Rows[static_cast<size_t>(k - 1)];
            ASSERT_TRUE(Same(Cache.Records()[i], row.ID)) << "slot " << i;
            ASSERT_EQ(Cache.SlotBuffer(i)[0], row.Tag);
            ASSERT_EQ(Cache.SlotBuffer(i)[R - 1], row.Tag);
        }
        const TQVLRecordID first = Cache.GetFirstRecordID(), last = Cache.GetLastRecordID();
        if (!IsEmptyRecordID(first) && total > 0) {
            // A stale end may name a deleted record, never another live one.
            for (size_t i = 1; i < Rows.size(); ++i) ASSERT_FALSE(Same(first, Rows[i].ID));
        }
        if (!IsEmptyRecordID(last) && total > 0) {
            for (size_t i = 0; i + 1 < Rows.size(); ++i) ASSERT_FALSE(Same(last, Rows[i].ID));
        }
    }

    std::mt19937 Random;
    RecordCursor Cursor;
    uint32_t Ticks = 0;
    TQVLClientRecordCache Cache;
    std::vector<ModelRow> Rows;
    int32_t NextPage = 0;
    std::string Log;
};

TEST(ClientCacheModel, SeededRunsAgreeWithAVectorOfRecords) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        ModelRun run(seed);
        for (int step = 0; step < 400 && !::testing::Test::HasFatalFailure(); ++step) run.Step();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

} // namespace
} // namespace qvl
