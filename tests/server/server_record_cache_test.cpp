#include "server/cursor/server_record_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/memory_stream.h"
#include "core/shared_routines.h"
#include "core/variant.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory_table_kit.h"
#include "support/code_of.h"

namespace qvl {
namespace {

using testkit::CodeOf;

// Blocks of a memory table of keys 1..Count (field K, unique index "IK", and a text field),
// read through a local cursor ordered by K: record number k holds key k.
struct ServerCache : ::testing::Test {
    TQVLLocalSession Session;
    TQVLMemoryDatabaseData* Db = nullptr;
    std::vector<std::unique_ptr<TQVLLocalCursor>> Cursors;

    void SetUp() override {
        StartEngines();
        Db = testkit::ConnectNewMemoryDatabase(Session);
    }
    void TearDown() override {
        for (auto& c : Cursors) {
            c->CloseTable();
            if (c->FCurrentRecordBuffer != nullptr) c->FreeRecordBuffer(c->FCurrentRecordBuffer);
        }
        Cursors.clear();
        Session.SetConnected(false);
        delete Db;
    }
    TQVLLocalCursor& Cursor() {
        std::unique_ptr<TQVLCursor> made = Session.CreateCursor(u"T", false);
        auto* local = dynamic_cast<TQVLLocalCursor*>(made.release());
        Cursors.emplace_back(local);
        TQVLFieldDefs fields;
        TQVLFieldDef* k = fields.AddCreated();
        k->SetName(u"K");
        k->SetFieldDefDataType(aftInteger, 0);
        TQVLFieldDef* s = fields.AddCreated();
        s->SetName(u"S");
        s->SetFieldDefDataType(aftString, 20);
        TQVLIndexDefs indexes;
        TQVLIndexDef* ik = indexes.AddCreated();
        ik->SetName(u"IK");
        ik->SetColumnCount(1);
        ik->GetIndexColumn(0).SetFieldName(u"K");
        ik->FUnique = true;
        local->OpenTableByFieldDefs(&fields, &indexes, nullptr);
        local->FCurrentRecordBuffer = local->AllocateRecordBuffer();
        local->SetIndexName(u"IK");
        return *local;
    }
    TQVLLocalCursor& Table(int32_t Count) {
        TQVLLocalCursor& c = Cursor();
        // Inserted from the back, so that the physical order is not the key order.
        for (int32_t key = Count; key >= 1; --key) {
            c.InternalInitRecord(c.FCurrentRecordBuffer, true);
            TQVLVariant v;
            v.SetAsInteger(key);
            c.SetFieldValue(v, 0, true);
            c.InternalPost(true);
            EXPECT_EQ(c.FErrorCode, 0);
        }
        return c;
    }
    static int32_t KeyOf(TQVLCursor& C, const uint8_t* Record) {
        std::vector<uint8_t> copy(static_cast<size_t>(C.FRecordBufferSize));
        std::memcpy(copy.data(), Record, static_cast<size_t>(C.FRecordSize));
        int32_t key = 0;
        EXPECT_TRUE(C.GetFieldData(0, &key, copy.data()));
        return key;
    }
    // The keys of the block, checked against its numbers and ids.
    static std::vector<int32_t> Keys(TQVLCursor& C, const TQVLServerRecordCache& Cache) {
        std::vector<int32_t> keys;
        for (int32_t i = 0; i < Cache.GetNumRecords(); ++i) {
            keys.push_back(KeyOf(C, Cache.SlotBuffer(i)));
            EXPECT_EQ(Cache.RecordNumbers()[i], keys.back());
        }
        return keys;
    }
    static std::vector<int32_t> Range(int32_t From, int32_t To) {
        std::vector<int32_t> out;
        for (int32_t k = From; k <= To; ++k) out.push_back(k);
        return out;
    }
    // Positions C on record RecNo and loads a block of N records around it.
    static TQVLGetRecordResult LoadAt(TQVLServerRecordCache& Cache, TQVLCursor& C,
                                      int64_t RecNo, int32_t N) {
        C.SetRecNo(RecNo);
        Cache.SetNumRecords(N);
        return Cache.Load(grmCurrent);
    }
};

TEST_F(ServerCache, WindowsAroundTheCurrentRecord) {
    TQVLLocalCursor& c = Table(200);
    TQVLServerRecordCache cache(1, &c, nullptr, 1000);
    ASSERT_EQ(LoadAt(cache, c, 100, 9), grrOK);
    EXPECT_EQ(Keys(c, cache), Range(96, 104));
    EXPECT_TRUE(IsEmptyRecordID(cache.GetFirstRecordID()));
    EXPECT_TRUE(IsEmptyRecordID(cache.GetLastRecordID()));
    // The engine cursor stands where it stood, with its record in its buffer.
    EXPECT_EQ(c.GetRecNo(), 100);
    EXPECT_EQ(KeyOf(c, c.FCurrentRecordBuffer), 100);
    EXPECT_TRUE(IsRecordIDEqual(c.CurrentRecordID, cache.Records()[4]));
    // Even N: the current record one place after the middle.
    ASSERT_EQ(LoadAt(cache, c, 100, 10), grrOK);
    EXPECT_EQ(Keys(c, cache), Range(95, 104));
    // N 2: the current record and the next, or the previous on the last record.
    ASSERT_EQ(LoadAt(cache, c, 100, 2), grrOK);
    EXPECT_EQ(Keys(c, cache), Range(100, 101));
    ASSERT_EQ(LoadAt(cache, c, 200, 2), grrOK);
    EXPECT_EQ(Keys(c, cache), Range(199, 200));
    EXPECT_TRUE(IsRecordIDEqual(cache.GetLastRecordID(), cache.Records()[1]));
    // A later load that does not reach the end names no last record: the one met before may
    // have stopped being the last (another session's insert, a new filter or range).
    ASSERT_EQ(LoadAt(cache, c, 5, 1), grrOK);
    EXPECT_EQ(Keys(c, cache), Range(5, 5));
    EXPECT_TRUE(IsEmptyRecordID(cache.GetLastRecordID()));
}

TEST_F(ServerCache, WindowsAtTheEndsOfTheCursor) {
    TQVLLocalCursor& c = Table(50);
    TQVLServerRecordCache cache(1, &c, nullptr, 1000);
    ASSERT_EQ(LoadAt(cache, c, 3, 8), grrOK);
    EXPECT_EQ(Keys(c, cache), Range(1, 8));
    EXPECT_TRUE(IsRecordIDEqual(cache.GetFirstRecordID(), cache.Records()[0]));
    TQVLServerRecordCache other(1, &c, nullptr, 1000);
    ASSERT_EQ(LoadAt(other, c, 49, 8), grrOK);
    EXPECT_EQ(Keys(c, other), Range(43, 50));
    EXPECT_TRUE(IsRecordIDEqual(other.GetLastRecordID(), other.Records()[7]));
    EXPECT_TRUE(IsEmptyRecordID(other.GetFirstRecordID()));
}

TEST_F(ServerCache, SmallCursorsAndBounds) {
    TQVLLocalCursor& c = Table(4);
    TQVLServerRecordCache cache(1, &c, nullptr, 1000);
    ASSERT_EQ(LoadAt(cache, c, 2, 6), grrOK);
    EXPECT_EQ(Keys(c, cache), Range(1, 4));
    EXPECT_EQ(cache.GetNumRecords(), 4);
    EXPECT_FALSE(IsEmptyRecordID(cache.GetFirstRecordID()));
    EXPECT_FALSE(IsEmptyRecordID(cache.GetLastRecordID()));
    // The asked count is raised to MinRecords and cut to MaxRecords.
    TQVLServerRecordCache one(3, &c, nullptr, 1);
    ASSERT_EQ(LoadAt(one, c, 3, 50), grrOK);
    EXPECT_EQ(Keys(c, one), Range(3, 3));
    TQVLServerRecordCache least(3, &c, nullptr, 10);
    ASSERT_EQ(LoadAt(least, c, 3, 0), grrOK);
    EXPECT_EQ(Keys(c, least), Range(2, 4));
}

struct BlockBound : TQVLServerRecordCacheOwner {
    int64_t Bytes;
    explicit BlockBound(int64_t B) : Bytes(B) {}
    int64_t GetMaxRecordBlockSize() const override { return Bytes; }
};

TEST_F(ServerCache, BlockSizeStaysWithinTheServerBound) {
    TQVLLocalCursor& c = Table(100);
    const int64_t per = 14 + c.FRecordSize;
    BlockBound bound(40 + 5 * per + per / 2);
    TQVLServerRecordCache cache(1, &c, &bound, 0x7FFFFFFF);
    ASSERT_EQ(LoadAt(cache, c, 50, 0x7FFFFFFF), grrOK);
    EXPECT_EQ(cache.GetNumRecords(), 5);
    TQVLMemoryStream out;
    cache.SaveToStream(out);
    EXPECT_LE(out.GetSize(), bound.Bytes);
    // Bounds from a client's huge cache sizes allocate nothing up front and load what fits.
    TQVLServerRecordCache huge(0x7FFFFFFF, &c, &bound, 0x7FFFFFFF);
    ASSERT_EQ(LoadAt(huge, c, 50, 0), grrOK);
    EXPECT_EQ(huge.GetNumRecords(), 5);
    // A bound below one record still sends the current record.
    bound.Bytes = 10;
    ASSERT_EQ(LoadAt(cache, c, 50, 20), grrOK);
    EXPECT_EQ(Keys(c, cache), Range(50, 50));
    // Cache sizes in bytes become record counts within Int32, at least 1.
    EXPECT_EQ(TQVLServerRecordCache::RecordsForCacheSize(int64_t(1) << 62, 8), 0x7FFFFFFF);
    EXPECT_EQ(TQVLServerRecordCache::RecordsForCacheSize(0, 8), 1);
    EXPECT_EQ(TQVLServerRecordCache::RecordsForCacheSize(1429, 100), 14);
    EXPECT_EQ(TQVLServerRecordCache::RecordsForCacheSize(99, 100), 1);
}

TEST_F(ServerCache, ADeletedCurrentRecordBuildsAroundTheNext) {
    TQVLLocalCursor& c = Table(20);
    TQVLLocalCursor& other = Cursor();
    c.SetRecNo(10);
    ASSERT_EQ(c.GetRecordBuffer(grmCurrent), grrOK);
    other.SetRecNo(10);
    ASSERT_EQ(other.GetRecordBuffer(grmCurrent), grrOK);
    other.InternalDelete();
    ASSERT_EQ(other.FErrorCode, 0);
    TQVLServerRecordCache cache(1, &c, nullptr, 1000);
    cache.SetNumRecords(5);
    ASSERT_EQ(cache.Load(grmCurrent), grrOK);
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < cache.GetNumRecords(); ++i) keys.push_back(KeyOf(c, cache.SlotBuffer(i)));
    EXPECT_EQ(keys, (std::vector<int32_t>{8, 9, 11, 12, 13})); // record 10 is now key 11
    EXPECT_EQ(cache.RecordNumbers()[0], 8);
    EXPECT_EQ(KeyOf(c, c.FCurrentRecordBuffer), 11);

    // The last record deleted: the block is built around its predecessor.
    c.SetRecNo(19);
    ASSERT_EQ(c.GetRecordBuffer(grmCurrent), grrOK);
    other.SetRecNo(19);
    ASSERT_EQ(other.GetRecordBuffer(grmCurrent), grrOK);
    other.InternalDelete();
    cache.SetNumRecords(3);
    ASSERT_EQ(cache.Load(grmCurrent), grrOK);
    keys.clear();
    for (int32_t i = 0; i < cache.GetNumRecords(); ++i) keys.push_back(KeyOf(c, cache.SlotBuffer(i)));
    EXPECT_EQ(keys, (std::vector<int32_t>{17, 18, 19}));
}

TEST_F(ServerCache, EmptyCursorsAndReadsThatDoNotDeliver) {
    TQVLLocalCursor& c = Cursor();
    TQVLServerRecordCache cache(1, &c, nullptr, 10);
    cache.SetNumRecords(5);
    c.InternalFirst();
    cache.Load(grmNext);
    EXPECT_EQ(cache.GetNumRecords(), 0);
    EXPECT_EQ(cache.GetBlockRecordCount(), 0);
    EXPECT_TRUE(IsEmptyRecordID(cache.GetFirstRecordID()));
    EXPECT_TRUE(c.LastPosition);
    EXPECT_FALSE(c.FirstPosition);
    TQVLMemoryStream out;
    cache.SaveToStream(out);
    EXPECT_EQ(out.GetSize(), 40);
    // SetRecNo on an empty cursor answers an empty block of count 0.
    cache.SetRecNo(-1, 3);
    EXPECT_EQ(cache.GetNumRecords(), 0);
    EXPECT_EQ(cache.GetBlockRecordCount(), 0);

    // Next on the last record: EOF, and an empty block rather than unfilled slots.
    TQVLLocalCursor& t = Table(3);
    TQVLServerRecordCache full(1, &t, nullptr, 10);
    t.SetRecNo(3);
    ASSERT_EQ(t.GetRecordBuffer(grmCurrent), grrOK);
    full.SetNumRecords(3);
    EXPECT_EQ(int(full.Load(grmNext)), int(grrEOF)) << t.GetRecordCount() << " " << t.GetRecNo();
    EXPECT_EQ(full.GetNumRecords(), 0);
    TQVLMemoryStream block;
    full.SaveToStream(block);
    EXPECT_EQ(block.GetSize(), 40);
}

TEST_F(ServerCache, SetRecNoSwitchesTheIndexAndReachesTheClient) {
    TQVLLocalCursor& c = Table(30);
    c.SetIndexName(u"");
    const int32_t ik = c.FIndexDefs.GetDefByName(u"IK")->FObjectID;
    TQVLServerRecordCache cache(1, &c, nullptr, 100);
    cache.SetNumRecords(5);
    EXPECT_EQ(CodeOf([&] { cache.SetRecNo(ik + 1000, 3); }), 50862);
    cache.SetRecNo(ik, 12);
    EXPECT_EQ(c.GetIndexID(), ik);
    EXPECT_EQ(Keys(c, cache), Range(10, 14));
    // The table lock was released: a writer gets it.
    c.LockTable(true);
    c.UnlockTable(true);

    // The block loads into a client cache, which serves the records around 12.
    TQVLMemoryStream stream;
    cache.SaveToStream(stream);
    stream.SetPosition(0);
    TQVLLocalCursor& client = Cursor();
    TQVLClientRecordCache clientCache(1, 10, &client);
    clientCache.LoadFromStream(stream);
    EXPECT_EQ(clientCache.GetRecordCount(), 30);
    ASSERT_TRUE(clientCache.SetRecNo(14));
    EXPECT_EQ(KeyOf(client, client.FCurrentRecordBuffer), 14);
    client.FirstPosition = client.LastPosition = false;
    EXPECT_EQ(clientCache.GetRecordBuffer(grmPrior), grrOK);
    EXPECT_EQ(KeyOf(client, client.FCurrentRecordBuffer), 13);
    EXPECT_EQ(clientCache.GetRecNo(), 13);

    // Numbers outside the cursor give a block of records that exist, or none.
    for (int64_t recNo : {int64_t(0), int64_t(-7), int64_t(31), int64_t(1) << 40}) {
        cache.SetRecNo(ik, recNo);
        const std::vector<int32_t> keys = Keys(c, cache);
        if (!keys.empty()) {
            EXPECT_EQ(keys, Range(keys.front(), keys.front() + int32_t(keys.size()) - 1));
        }
    }
}

} // namespace
} // namespace qvl
