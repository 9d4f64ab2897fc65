#include "storage/btree/btree_key_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/catch_native.h"
#include "platform/exception.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;

TEST(KeyPathTest, ItemsAreAddedPerLevelUpToThirtyTwo) {
    TQVLKeyPath path;
    EXPECT_EQ(path.Count, 0);
    EXPECT_EQ(path.ItemNo, 0);
    for (int32_t i = 0; i < MaxKeyPathLevels; ++i)
        path.AddItem(100 + i, i, 10);
    EXPECT_EQ(path.Count, 32);
    EXPECT_TRUE(path.PageExists(131));
    EXPECT_FALSE(path.PageExists(132));
    auto e = CatchNative([&] { path.AddItem(7, 8, 9); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11660);
    EXPECT_NE(std::string(e->what()).find("invalid ItemNo = 32. PageNo = 7, EntryNo = 8, "
                                          "EntryCount = 9"),
              std::string::npos);
    EXPECT_EQ(path.Count, 32);

    // A path that climbed back cannot grow past 32 levels either.
    path.DecLevel();
    EXPECT_EQ(path.GetCurrentPageNo(), 131);
    EXPECT_EQ(NativeCodeOf([&] { path.AddItem(1, 1, 1); }), 11660);
    path.DeleteLastItem();
    EXPECT_EQ(path.Count, 31);
    EXPECT_EQ(path.ItemNo, 30);

    path.Clear();
    EXPECT_EQ(path.Count, 0);
    EXPECT_FALSE(path.PageExists(100));
    EXPECT_THROW(path.DeleteLastItem(), ERangeError);
    path.DecLevel();
    EXPECT_THROW(path.GetCurrentPageNo(), ERangeError);
    EXPECT_EQ(NativeCodeOf([&] { path.AddItem(1, 1, 1); }), 11660);
    path.IncLevel();
    path.AddItem(5, 0, 1);
    path.DecLevel();
    path.SetCurrentPageNo(6);
    EXPECT_EQ(path.GetItem(0).PageNo, 6);
    EXPECT_THROW(path.GetItem(1), ERangeError);
}

TEST(KeyPathTest, ComparePositionsInIndexOrder) {
    TQVLKeyPath a, b;
    a.AddItem(1, 0, 3);
    a.AddItem(5, 2, 10);
    b.AddItem(1, 0, 3);
    b.AddItem(5, 7, 10);
    EXPECT_EQ(a.Compare(b), -1);
    EXPECT_EQ(b.Compare(a), 1);
    EXPECT_EQ(a.Compare(a), 0);

    // Positions in different subtrees compare by the first level whose entry differs.
    TQVLKeyPath c;
    c.AddItem(1, 1, 3);
    c.AddItem(6, 0, 10);
    EXPECT_EQ(a.Compare(c), -1);
    EXPECT_EQ(c.Compare(a), 1);
    // The same entry above but different pages below: the paths disagree about the tree.
    TQVLKeyPath d;
    d.AddItem(1, 0, 3);
    d.AddItem(6, 2, 10);
    EXPECT_EQ(NativeCodeOf([&] { a.Compare(d); }), 20052);
    c.DeleteLastItem();
    EXPECT_EQ(NativeCodeOf([&] { a.Compare(c); }), 20051);

    TQVLKeyPath copy;
    copy.Assign(b);
    EXPECT_EQ(copy.Count, 2);
    EXPECT_EQ(copy.ItemNo, 2);
    EXPECT_EQ(copy.Compare(b), 0);
    EXPECT_EQ(copy.GetItem(1).EntryNo, 7);
}

TEST(KeyPathTest, ApproximatePositionIsAFractionOfTheTree) {
    TQVLKeyPath path;
    EXPECT_EQ(path.GetApproxRecNoInPercents(), 0.0);
    path.AddItem(1, 1, 4);
    path.AddItem(2, 2, 10);
    EXPECT_DOUBLE_EQ(path.GetApproxRecNoInPercents(), 0.3); // (1 * 10 + 2) / 40

    // The deepest tree of full pages: no overflow, still below 1.
    TQVLKeyPath deep;
    for (int32_t i = 0; i < MaxKeyPathLevels; ++i)
        deep.AddItem(i, 65534, 65535);
    const double last = deep.GetApproxRecNoInPercents();
    EXPECT_TRUE(std::isfinite(last));
    EXPECT_GT(last, 0.99);
    EXPECT_LE(last, 1.0);

    // A level without entries or with a stale entry number gives no NaN and stays in range.
    TQVLKeyPath odd;
    odd.AddItem(1, 0, 0);
    EXPECT_EQ(odd.GetApproxRecNoInPercents(), 0.0);
    odd.Clear();
    odd.AddItem(1, 9, 4);
    EXPECT_LT(odd.GetApproxRecNoInPercents(), 1.0);
}

TEST(KeyPathCacheTest, KeepsOnePathPerSessionForItsRecord) {
    TQVLKeyPathCache cache;
    const TQVLRecordID r1{10, 1}, r2{10, 2};
    auto p = cache.GetKeyPath(1, r1, false);
    EXPECT_EQ(p->Count, 0);
    EXPECT_EQ(cache.GetCount(), 1);

    TQVLKeyPath stored;
    stored.AddItem(4, 1, 3);
    stored.AddItem(9, 2, 5);
    cache.SetKeyPath(1, r1, stored);
    stored.Clear(); // the cache holds its own copy
    auto again = cache.GetKeyPath(1, r1, false);
    ASSERT_EQ(again->Count, 2);
    EXPECT_EQ(again->GetItem(1).PageNo, 9);
    again->Clear(); // and hands out copies
    EXPECT_EQ(cache.GetKeyPath(1, r1, false)->Count, 2);

    // Another record id, or a request to clear, empties the stored path.
    EXPECT_EQ(cache.GetKeyPath(1, r2, false)->Count, 0);
    EXPECT_EQ(cache.GetKeyPath(1, r1, false)->Count, 0);
    stored.AddItem(4, 1, 3);
    cache.SetKeyPath(1, r1, stored);
    EXPECT_EQ(cache.GetKeyPath(1, r1, true)->Count, 0);
    EXPECT_EQ(cache.GetKeyPath(1, r1, false)->Count, 0);

    // Storing for a session without an entry.
    auto e = CatchNative([&] { cache.SetKeyPath(2, TQVLRecordID{7, 3}, stored); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11630);
    EXPECT_NE(std::string(e->what()).find("SessionID = 2, RecordID.PageNo = 7, "
                                          "RecordID.PageItemNo = 3, Items.Count = 1"),
              std::string::npos);

    cache.GetKeyPath(2, r1, false);
    cache.GetKeyPath(3, r1, false);
    EXPECT_EQ(cache.GetCount(), 3);
    cache.Clear(2);
    EXPECT_EQ(cache.GetCount(), 2);
    EXPECT_EQ(NativeCodeOf([&] { cache.SetKeyPath(2, r1, stored); }), 11630);
    cache.Clear(-1);
    EXPECT_EQ(cache.GetCount(), 0);
    // Keeping a path after another session's change cleared the entry makes a new one.
    cache.KeepKeyPath(2, r1, stored);
    EXPECT_EQ(cache.GetCount(), 1);
    EXPECT_EQ(cache.GetKeyPath(2, r1, false)->Count, stored.Count);
    cache.KeepKeyPath(2, r2, stored);
    EXPECT_EQ(cache.GetCount(), 1);
    EXPECT_EQ(cache.GetKeyPath(2, r1, false)->Count, 0);
}

// Sessions move through one index while another session's rollback or close clears every path:
// each reader gets a whole copy of its own path or an empty one, never another session's, and
// keeps its path whatever was cleared meanwhile.
TEST(KeyPathCacheConcurrency, ReadersKeepPathsWhileAnotherSessionClears) {
    TQVLKeyPathCache cache;
    constexpr int32_t Readers = 3;
    constexpr int32_t Rounds = 20000;
    std::vector<std::string> faults(Readers);
    std::vector<std::thread> threads;
    for (int32_t session = 0; session < Readers; ++session) {
        threads.emplace_back([&cache, &faults, session] {
            // A path of the session's own: every page number names the session.
            TQVLKeyPath own;
            for (int32_t level = 0; level < 3; ++level)
                own.AddItem(1000 * (session + 1) + level, level, 4);
            const TQVLRecordID id{session + 1, 0};
            for (int32_t round = 0; round < Rounds && faults[session].empty(); ++round) {
                std::unique_ptr<TQVLKeyPath> path = cache.GetKeyPath(session, id, false);
                if (path->Count != 0 &&
                    (path->Count != 3 || path->GetItem(2).PageNo != 1000 * (session + 1) + 2))
                    faults[session] = "a torn or foreign path";
                // The entry may be gone already: keeping makes it again.
                cache.KeepKeyPath(session, id, own);
            }
        });
    }
    for (int32_t round = 0; round < Rounds; ++round)
        cache.Clear(round % 2 == 0 ? -1 : round % Readers);
    for (std::thread& t : threads)
        t.join();
    for (const std::string& fault : faults)
        EXPECT_EQ(fault, "");
    EXPECT_LE(cache.GetCount(), Readers);
}

} // namespace
} // namespace qvl
