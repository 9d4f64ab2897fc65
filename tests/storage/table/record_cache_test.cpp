/*
 * Exercises a pool of equally sized record buffers and a cache of parsed locate expressions. The
 * pool tests take and return buffers and check reuse order, memory accounting and exclusive use
 * between threads. The expression tests install a service whose parser is a lambda that counts its
 * calls and builds fake expressions, while a global counter of live fakes shows when the cache
 * drops one. The fixture resets that counter, puts the service in place before a test and hands
 * the previous one back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/memory_manager.h"
#include "core/qvl_exception.h"
#include "storage/table/record_cache.h"
#include "storage/table/table_data_link.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using qvl::testkit::NativeCodeOf;

TEST(RecordBufferCache, ReusesTheLowestFreeBuffer) {
    TQVLRecordBufferCache pool(64);
    uint8_t* a = pool.GetBuffer();
    uint8_t* b = pool.GetBuffer();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(SharedMemoryManager().GetMemoryBufferSize(a), 64);
    // Marks the whole buffer so that the reuse below can show that the pool returns the same
    // memory without clearing it.
    std::memset(a, 0x5A, 64);

    pool.FreeBuffer(a);
    uint8_t* again = pool.GetBuffer();
    EXPECT_EQ(again, a);
    EXPECT_EQ(again[63], 0x5A); // handed out with what it held

    uint8_t* c = pool.GetBuffer(); // all in use: a new one
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(pool.GetBufferCount(), 3);
    EXPECT_EQ(pool.GetUsedBufferCount(), 3);

    // Buffer c (index 2) is released before b (index 1), so a pool that reused buffers in the
    // order of release would hand out c here.
    pool.FreeBuffer(c);
    pool.FreeBuffer(b);
    EXPECT_EQ(pool.GetBuffer(), b); // lowest index first

    uint8_t foreign[8];
    pool.FreeBuffer(foreign); // unknown: ignored
    pool.FreeBuffer(nullptr);
    // a and b are out and c is free. If the foreign or null pointer had released a buffer, this
    // would be lower than 2.
    EXPECT_EQ(pool.GetUsedBufferCount(), 2);
    EXPECT_EQ(pool.GetBufferCount(), 3);
}

TEST(RecordBufferCache, FreesItsBuffersWhenDestroyed) {
    TQVLMemoryManager& mm = SharedMemoryManager();
    // The memory manager is shared, so the test compares with the amount taken before the pool
    // exists rather than with zero.
    const int64_t before = mm.TotalMemAllocated();
    {
        TQVLRecordBufferCache pool(1000);
        // The buffers are never given back, so the pool's destructor has to free buffers that
        // still count as used.
        for (int i = 0; i < 5; ++i)
            pool.GetBuffer();
        // Five buffers of 1000 bytes make 5000. The check is a lower bound, so extra bytes per
        // block are allowed.
        EXPECT_GE(mm.TotalMemAllocated(), before + 5000);
    }
    EXPECT_EQ(mm.TotalMemAllocated(), before);
}

TEST(RecordBufferCache, AnInvalidSizeFailsCleanly) {
    TQVLRecordBufferCache pool(-1);
    EXPECT_NE(NativeCodeOf([&] { pool.GetBuffer(); }), 0);
    // A refused allocation must not leave an entry behind, or later calls would meet a buffer that
    // was never made.
    EXPECT_EQ(pool.GetBufferCount(), 0);
    EXPECT_EQ(pool.GetUsedBufferCount(), 0);
}

// No buffer is handed to two users at once.
TEST(RecordBufferCache, SharedByThreads) {
    TQVLRecordBufferCache pool(16);
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (uint8_t t = 1; t <= 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread fills its buffer with its own number, 1 to 4, yields, and reads it back.
            // A second holder of the same buffer would have written another number in between,
            // which sets clash.
            for (int i = 0; i < 2000; ++i) {
                uint8_t* buf = pool.GetBuffer();
                std::memset(buf, t, 16);
                std::this_thread::yield();
                for (int k = 0; k < 16; ++k)
                    if (buf[k] != t) clash = true;
                pool.FreeBuffer(buf);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(clash.load());
    // Four threads hold at most one buffer each, so a fifth would mean that the pool made a new
    // one while another was free.
    EXPECT_LE(pool.GetBufferCount(), 4);
    EXPECT_EQ(pool.GetUsedBufferCount(), 0);
}

// ---------------------------------------------------------------------------------------------

std::atomic<int> LiveExpressions{0};

// Keeps the arguments of the parse that made it, so a test can see which request a cached item
// stems from, and counts itself in LiveExpressions from construction to destruction.
class TFakeExpression : public TQVLSearchExpression {
public:
    TFakeExpression(std::u16string Fields, bool CaseInsensitive, bool PartialKey, size_t Values)
        : FFields(std::move(Fields)), FCaseInsensitive(CaseInsensitive), FPartialKey(PartialKey),
          FValues(Values) {
        ++LiveExpressions;
    }
    ~TFakeExpression() override { --LiveExpressions; }
    // Takes ownership of the node and drops it at once, since there is no tree here to hold it.
    void AddNode(TQVLSearchExpressionNode* Node) override { delete Node; }
    void
    ExtractIndexScanConditions(const TQVLIndexDefs*, TQVLScanSearchConditionArray&,
                               std::vector<std::unique_ptr<TQVLExtractedConditionInfo>>&) override {
    }
    bool IsEmpty() override { return false; }
    bool IsIncompatible() override { return false; }
    void AssignCursorBuffer(unsigned char*) override {}
    bool GetResult() override { return true; }

    std::u16string FFields;
    bool FCaseInsensitive;
    bool FPartialKey;
    size_t FValues;
};

// Locate expressions made by the installed expression services; the foreign-key expressions
// are not asked for here.
class LocateServices : public TQVLExpressionServices {
public:
    // Must be set before ParseForLocate runs: calling an empty std::function throws
    // std::bad_function_call.
    std::function<std::unique_ptr<TQVLSearchExpression>(TQVLCursor*, std::u16string_view,
                                                  const TQVLLocateKeyValues&, bool, bool)>
        Parse;
    std::unique_ptr<TQVLSearchExpression> ParseForFilter(TQVLCursor*, std::u16string_view, bool,
                                                         bool) override {
        return nullptr;
    }
    std::unique_ptr<TQVLSearchExpression> ParseForLocate(TQVLCursor* Cursor,
                                                   std::u16string_view KeyFields,
                                                   const TQVLLocateKeyValues& KeyValues,
                                                   bool CaseInsensitive, bool PartialKey) override {
        return Parse(Cursor, KeyFields, KeyValues, CaseInsensitive, PartialKey);
    }
    std::unique_ptr<TQVLSearchExpression> PrepareForeignKeyCheck(TQVLCursor*, TQVLCursor*,
                                                           const TQVLConstraintDefForeignKeyAction&,
                                                           const TQVLIndexDef&) override {
        return nullptr;
    }
    std::unique_ptr<TQVLSearchExpression>
    PrepareForeignKeyActionFilter(TQVLCursor*, TQVLCursor*,
                                  const TQVLConstraintDefForeignKeyAction&,
                                  const TQVLIndexDef&) override {
        return nullptr;
    }
};

// Swaps the global expression services for the length of one test. The parse lambda points back to
// the fixture, so TearDown must restore the old services before the fixture goes away.
class FindRecordCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        LiveExpressions = 0;
        auto services = std::make_shared<LocateServices>();
        services->Parse = [this](TQVLCursor* Cursor, std::u16string_view KeyFields,
                                 const TQVLLocateKeyValues& KeyValues, bool CaseInsensitive,
                                 bool PartialKey) -> std::unique_ptr<TQVLSearchExpression> {
            // Counted ahead of the check below, so a parse that fails is counted too.
            ++FParses;
            FLastCursor = Cursor;
            if (KeyFields.empty()) throw EQVLException(12389, "Empty string passed");
            return std::make_unique<TFakeExpression>(std::u16string(KeyFields), CaseInsensitive,
                                                     PartialKey, KeyValues.size());
        };
        FOld = SetExpressionServices(std::move(services));
    }
    void TearDown() override { SetExpressionServices(std::move(FOld)); }

    std::shared_ptr<TQVLExpressionServices> FOld;
    int FParses = 0;
    TQVLCursor* FLastCursor = nullptr;
    TQVLVariant FKey1, FKey2;
    // Two key values, which is why the parsed expression reports a value count of 2.
    TQVLLocateKeyValues FValues{&FKey1, &FKey2};
};

TEST_F(FindRecordCacheTest, ItemsAreFoundByTheFieldList) {
    TQVLFindRecordCache cache(nullptr);
    // Any distinct non-null address will do here, because the parse lambda stores the pointer
    // without following it.
    auto* cursor = reinterpret_cast<TQVLCursor*>(&FParses);
    PQVLFindRecordCacheItem a = cache.GetCacheItem(cursor, u"Name;City", FValues, true, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->UseCount, 1u);
    EXPECT_EQ(FLastCursor, cursor);
    auto* e = dynamic_cast<TFakeExpression*>(a->SearchExpression.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->FFields, u"Name;City");
    EXPECT_TRUE(e->FCaseInsensitive);
    EXPECT_FALSE(e->FPartialKey);
    EXPECT_EQ(e->FValues, 2u);

    // Same list in other case: the same item, not parsed again.
    EXPECT_EQ(cache.GetCacheItem(cursor, u"NAME;city", FValues, false, true), a);
    // The second request also reversed both flags, yet it got item a. So the field list alone
    // picks the item, and its expression keeps the flags of the first parse.
    EXPECT_EQ(a->UseCount, 2u);
    EXPECT_EQ(FParses, 1);

    PQVLFindRecordCacheItem b = cache.GetCacheItem(cursor, u"ID", FValues, false, true);
    EXPECT_NE(b, a);
    EXPECT_EQ(cache.GetCount(), 2);
    EXPECT_EQ(LiveExpressions, 2);
}

TEST_F(FindRecordCacheTest, AFailedParseAddsNothing) {
    TQVLFindRecordCache cache(nullptr);
    EXPECT_EQ(NativeCodeOf([&] { cache.GetCacheItem(nullptr, u"", FValues, false, false); }),
              12389);
    EXPECT_EQ(cache.GetCount(), 0);
    EXPECT_EQ(LiveExpressions, 0);

    // With no services installed the request fails with 11336 instead of the parser's code, and
    // again no item may stay behind.
    SetExpressionServices(nullptr);
    EXPECT_EQ(NativeCodeOf([&] { cache.GetCacheItem(nullptr, u"A", FValues, false, false); }),
              11336);
    EXPECT_EQ(cache.GetCount(), 0);
}

TEST_F(FindRecordCacheTest, PutAndClear) {
    TQVLFindRecordCache cache(nullptr);
    PQVLFindRecordCacheItem a = cache.GetCacheItem(nullptr, u"A", FValues, false, false);
    PQVLFindRecordCacheItem b = cache.GetCacheItem(nullptr, u"B", FValues, false, false);
    PQVLFindRecordCacheItem c = cache.GetCacheItem(nullptr, u"C", FValues, false, false);
    cache.PutCacheItem(a);
    cache.PutCacheItem(a); // not below 0
    EXPECT_EQ(a->UseCount, 0u);
    TQVLFindRecordCacheItem stranger;
    stranger.UseCount = 3;
    cache.PutCacheItem(&stranger); // not of this cache: ignored
    cache.PutCacheItem(nullptr);
    EXPECT_EQ(stranger.UseCount, 3u);

    // An item starts with a use count of 1, so one return brings C to 0 and makes it eligible for
    // the clearing below.
    cache.PutCacheItem(c);
    cache.Clear(false); // drops A and C, keeps B (use count 1)
    EXPECT_EQ(cache.GetCount(), 1);
    EXPECT_EQ(LiveExpressions, 1);
    // Gets the same address as before: dropping A, which came first, must not move B while a
    // caller still holds it.
    EXPECT_EQ(cache.GetCacheItem(nullptr, u"B", FValues, false, false), b);
    EXPECT_EQ(b->UseCount, 2u);

    // True also drops items in use. B still has a count of 2, so its pointer must not be used
    // after this.
    cache.Clear(true);
    EXPECT_EQ(cache.GetCount(), 0);
    EXPECT_EQ(LiveExpressions, 0);

    {
        TQVLFindRecordCache other(nullptr);
        other.GetCacheItem(nullptr, u"X", FValues, false, false);
        EXPECT_EQ(LiveExpressions, 1);
    }
    EXPECT_EQ(LiveExpressions, 0); // freed with the cache
}

} // namespace
} // namespace qvl
