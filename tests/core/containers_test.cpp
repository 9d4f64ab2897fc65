/*
 * Tests the growable arrays of integers, int64 values and record IDs, and the pointer list
 * TQVLList. They share an allocation policy in which the step doubles up to a limit, so many tests
 * compare allocated sizes as well as contents. The three constructor arguments are the starting
 * allocation, the step before its first doubling and the largest step. Record ID arrays add an
 * ordering that changes with FInMemory and FTemporary, and Sort and FindRecordByID have to agree
 * with it. Index and size errors are checked last, by exception type or native code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "core/growable_arrays.h"
#include "core/qvl_list.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;
using qvl::testkit::NativeCodeOf;

// The allocation sizes seen while appending Count elements one by one.
template <typename A> std::vector<int64_t> AllocSteps(A& a, int Count) {
    std::vector<int64_t> seen;
    for (int i = 0; i < Count; ++i) {
        a.Append(i);
        // A size is noted only when it differs from the last one, which boils hundreds of appends
        // down to the list of growth steps.
        if (seen.empty() || seen.back() != a.AllocItemCount) seen.push_back(a.AllocItemCount);
    }
    return seen;
}

TEST(GrowableArrayTest, AppendsFollowTheDoublingSteps) {
    // The step doubles before it is used and stops at 100: 0 + 20 = 20, + 40 = 60, + 80 = 140,
    // then + 100 gives 240 and 340.
    const std::vector<int64_t> expected = {20, 60, 140, 240, 340};
    TQVLIntegerArray a(0, 10, 100);
    EXPECT_EQ(AllocSteps(a, 300), expected);
    TQVLInt64Array b(0, 10, 100);
    EXPECT_EQ(AllocSteps(b, 300), expected);
    EXPECT_EQ(a.ItemCount, 300);
    EXPECT_EQ(a.AllocBy, 100);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(a[i], i);
    TQVLRecordIDArray r(0, 10, 100);
    for (int i = 0; i < 21; ++i)
        r.Append(TQVLRecordID{i, 0});
    EXPECT_EQ(r.AllocItemCount, 60);
    // A jump past the step allocates exactly what is asked.
    TQVLIntegerArray c(0, 10, 100);
    // The step would reach only 20, so the allocation becomes 500, yet the step itself has still
    // doubled from 10 to 20.
    c.SetSize(500);
    EXPECT_EQ(c.AllocItemCount, 500);
    EXPECT_EQ(c.AllocBy, 20);
}

TEST(GrowableArrayTest, ShrinkAndDeleteKeepOrGiveBackStorage) {
    TQVLIntegerArray a(0, 10, 100);
    for (int i = 0; i < 1000; ++i)
        a.Append(i);
    const int32_t alloc = a.AllocItemCount;
    // Delete lowers the count and leaves the allocation alone, even when the array becomes empty;
    // SetSize is the call that gives storage back.
    for (int i = 0; i < 1000; ++i)
        a.Delete(0);
    EXPECT_EQ(a.ItemCount, 0);
    EXPECT_EQ(a.AllocItemCount, alloc);
    a.SetSize(0);
    EXPECT_EQ(a.AllocItemCount, 0);
    EXPECT_TRUE(a.Items.empty());

    TQVLIntegerArray b(100, 10, 100); // 100 allocated, deAllocBy 10
    b.SetSize(95);                    // slack 5: kept
    EXPECT_EQ(b.AllocItemCount, 100);
    b.SetSize(50); // slack 50 > 10: exact, threshold doubles
    EXPECT_EQ(b.AllocItemCount, 50);
    EXPECT_EQ(b.deAllocBy, 20);
    b.SetSize(40); // slack 10 <= 20: kept
    EXPECT_EQ(b.AllocItemCount, 50);
    // Elements that come back into the count are zero.
    for (int i = 0; i < 40; ++i)
        b[i] = 7;
    // Shrinking to 30 leaves a slack of 20, which does not exceed the threshold of 20, so the
    // storage is kept. Indexes 30 to 39 held 7 before and must now come back as 0.
    b.SetSize(30);
    b.SetSize(45);
    for (int i = 30; i < 45; ++i)
        EXPECT_EQ(b[i], 0) << i;
    // Index 45 equals the count and is the first invalid one.
    EXPECT_THROW(b.Delete(45), ERangeError);
    EXPECT_THROW(b.SetSize(-1), ERangeError);
}

TEST(GrowableArrayTest, GrowthStopsAtTheLargestCount) {
    constexpr int32_t Max32 = std::numeric_limits<int32_t>::max();
    constexpr int64_t Max64 = std::numeric_limits<int64_t>::max();
    using A32 = TQVLGrowableArray<int32_t, int32_t>;
    using A64 = TQVLGrowableArray<int64_t, int64_t>;
    // The new allocation is the larger of alloc + step and newSize, capped at the largest value of
    // the count type. From Max32 - 5 with step 100, the int32 form stops at Max32 while the int64
    // form goes on to Max32 + 95.
    struct Case {
        int64_t alloc;
        int32_t step;
        int64_t newSize, expected32, expected64;
    } cases[] = {
        {20, 40, 21, 60, 60},                                    // the normal step
        {20, 40, 500, 500, 500},                                 // a jump past the step
        {Max32 - 100, 100, Max32 - 10, Max32, Max32},            // a step that ends at the largest
        {Max32 - 5, 100, Max32 - 4, Max32, int64_t(Max32) + 95}, // a step past it stops there
        {Max32 - 5, Max32, Max32, Max32, int64_t(Max32) * 2 - 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alloc);
        EXPECT_EQ(A32::GrownAllocItemCount(int32_t(c.alloc), c.step, int32_t(c.newSize)),
                  c.expected32);
        EXPECT_EQ(A64::GrownAllocItemCount(c.alloc, c.step, c.newSize), c.expected64);
    }
    // The same cap in 64 bits, where adding the step directly would overflow.
    EXPECT_EQ(A64::GrownAllocItemCount(Max64 - 5, 100, Max64 - 4), Max64);

    // One more element than the largest count fails before anything changes.
    TQVLIntegerArray a;
    // Writing ItemCount directly reaches the limit without allocating two billion items. Nothing
    // is stored behind that count, so Append and Insert must throw before they touch an element.
    a.ItemCount = Max32;
    EXPECT_THROW(a.Append(1), EIntOverflow);
    EXPECT_EQ(a.ItemCount, Max32);
    EXPECT_EQ(a.AllocItemCount, 0);
    TQVLRecordIDArray r;
    r.ItemCount = Max32;
    EXPECT_THROW(r.Insert(0, TQVLRecordID{1, 0}), EIntOverflow);
    EXPECT_EQ(r.AllocItemCount, 0);
}

// Room reserved ahead (a sorted page list doubles its storage before it grows) outlives the
// growth steps: cut back to each step, every insert past one copied the whole array twice.
TEST(GrowableArrayTest, GrowthKeepsRoomReservedAhead) {
    TQVLGrowableArray<int32_t, int32_t> a(0, 10, 100);
    a.Items.reserve(4096);
    const int32_t* storage = nullptr;
    for (int32_t i = 0; i < 3000; ++i) {
        a.SetSize(i + 1);
        a[i] = i;
        // The address is taken after the first SetSize; if it differs later, the vector has moved
        // its storage.
        if (i == 0) storage = a.Items.data();
        ASSERT_EQ(a.Items.data(), storage) << "moved at " << i;
    }
    EXPECT_GE(a.Items.capacity(), 4096u);
    for (int32_t i = 0; i < 3000; ++i)
        ASSERT_EQ(a[i], i);
    // A shrink still gives storage back.
    a.SetSize(10);
    EXPECT_LT(a.Items.capacity(), 4096u);
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(a[i], i);
}

TEST(GrowableArrayTest, IntegerOperations) {
    TQVLIntegerArray a;
    EXPECT_TRUE(a.Add(5));
    EXPECT_TRUE(a.Add(7));
    // Add refuses a value that is already there: it returns false and the count stays at 2.
    EXPECT_FALSE(a.Add(5));
    EXPECT_EQ(a.ItemCount, 2);
    EXPECT_EQ(a.IndexOf(7), 1);
    EXPECT_EQ(a.IndexOf(9), -1);
    a.Remove(5);
    // Removing an absent value does nothing.
    a.Remove(9);
    EXPECT_EQ(a.ItemCount, 1);
    EXPECT_EQ(a[0], 7);
    TQVLIntegerArray b;
    b.Assign(a);
    EXPECT_EQ(b.ItemCount, 1);
    EXPECT_EQ(b[0], 7);
    TQVLInt64Array c;
    // Realloc sets the count to 3 and the allocation to 8, and the same 8 becomes both the growth
    // step and the shrink threshold.
    c.Realloc(3, 8);
    EXPECT_EQ(c.ItemCount, 3);
    EXPECT_EQ(c.AllocItemCount, 8);
    EXPECT_EQ(c.AllocBy, 8);
    EXPECT_EQ(c.deAllocBy, 8);
    // 1 << 40 does not fit in 32 bits, so a narrowed comparison or copy would show.
    EXPECT_TRUE(c.Add(int64_t(1) << 40));
    EXPECT_TRUE(c.IsValueExists(int64_t(1) << 40));
    // Elements a delete left behind the count do not come back through Realloc.
    TQVLInt64Array d;
    for (int64_t v : {1, 2, 3, 4, 5})
        d.Append(v);
    // Deleting from the end keeps the indexes valid and leaves 1, 2, 3.
    d.Delete(4);
    d.Delete(3);
    d.Realloc(5, 6);
    EXPECT_EQ(d[2], 3);
    EXPECT_EQ(d[3], 0);
    EXPECT_EQ(d[4], 0);
}

TEST(RecordIDArrayTest, OrderDependsOnTheKindOfTable) {
    const TQVLRecordID a{5, 1}, b{9, 0}, c{5, 3}, neg{-1, 0};
    // With neither flag, the page decides and then the second field, both ascending. A temporary
    // table reverses the page order only: page 5 comes after page 9, but {5, 1} still precedes {5,
    // 3}. In memory the second field is ignored, so those two compare as equal.
    struct Case {
        bool inMemory, temporary;
        TQVLRecordID x, y;
        int32_t expected;
    } cases[] = {
        {false, false, a, b, -1},   {false, true, a, b, 1},   {true, false, a, b, -1},
        {false, false, a, c, -1},   {true, false, a, c, 0},   {false, true, a, c, -1},
        {false, false, neg, b, -1}, {false, true, neg, b, 1}, {true, false, neg, b, -1},
        {false, false, c, c, 0},
    };
    for (const auto& k : cases) {
        TQVLRecordIDArray r;
        r.FInMemory = k.inMemory;
        r.FTemporary = k.temporary;
        EXPECT_EQ(r.CompareRecordID(k.x, k.y), k.expected) << k.inMemory << k.temporary;
        EXPECT_EQ(r.CompareRecordID(k.y, k.x), -k.expected);
    }
}

TEST(RecordIDArrayTest, SortAndFind) {
    std::mt19937 rng(42);
    // Kind 0 sets neither flag, 1 sets FInMemory and 2 sets FTemporary.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        TQVLRecordIDArray r;
        r.FInMemory = kind == 1;
        r.FTemporary = kind == 2;
        for (int i = 0; i < 500; ++i)
            r.Append(TQVLRecordID{static_cast<int32_t>(rng() % 200) - 50,
                                  static_cast<uint16_t>(rng() % 5)});
        r.FSorted = false;
        r.Sort();
        EXPECT_TRUE(r.FSorted);
        for (int32_t i = 1; i < r.ItemCount; ++i)
            ASSERT_LE(r.CompareRecordID(r[i - 1], r[i]), 0) << i;
        for (int32_t i = 0; i < r.ItemCount; i += 37) {
            // Duplicates and, in memory, equal pages make several indexes valid answers, so the
            // record found is compared by order and not by index.
            const int32_t at = r.FindRecordByID(r[i]);
            ASSERT_GE(at, 0);
            EXPECT_EQ(r.CompareRecordID(r[at], r[i]), 0);
        }
        EXPECT_EQ(r.FindRecordByID(TQVLRecordID{100000, 0}), -1);
    }
    // Sorted input and all-equal input sort without trouble.
    TQVLRecordIDArray same;
    // Records that all compare as equal are a classic hard case for quicksort partitioning.
    for (int i = 0; i < 1000; ++i)
        same.Append(TQVLRecordID{3, 3});
    same.Sort();
    TQVLRecordIDArray one;
    one.Append(TQVLRecordID{1, 1});
    one.Sort();
    EXPECT_EQ(one.ItemCount, 1);
}

TEST(RecordIDArrayTest, InMemoryFindMatchesPageOnlyWhenSearching) {
    // Page 8 is at index 4. Ten items demand a match in both fields, so {8, 2} is not found.
    // Eleven go by the in-memory ordering, which ignores the second field, and the same lookup
    // gives 4. Callers must not take a hit there as proof that the second field matches.
    for (int count : {10, 11}) {
        SCOPED_TRACE(count);
        TQVLRecordIDArray r;
        r.FInMemory = true;
        for (int i = 0; i < count; ++i)
            r.Append(TQVLRecordID{i * 2, 1});
        const int32_t found = r.FindRecordByID(TQVLRecordID{8, 2});
        EXPECT_EQ(found, count > 10 ? 4 : -1);
        EXPECT_EQ(r.FindRecordByID(TQVLRecordID{8, 1}), 4);
    }
}

TEST(RecordIDArrayTest, Insert) {
    TQVLRecordIDArray r;
    // The pages read 1, then 1 3, then 1 2 3, and finally 0 1 2 3. An index beyond the count is
    // brought back to the end and is no error.
    r.Insert(5, TQVLRecordID{1, 0}); // first element goes to 0
    r.Insert(9, TQVLRecordID{3, 0}); // past the end: appended
    r.Insert(1, TQVLRecordID{2, 0});
    r.Insert(0, TQVLRecordID{0, 0});
    ASSERT_EQ(r.ItemCount, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(int32_t{r[i].PageNo}, i); // copied: the record is packed
}

TEST(ListTest, CapacityPolicy) {
    TQVLList a(0, 10, 100);
    a.Add(nullptr);
    EXPECT_EQ(a.GetCapacity(), 20);
    std::vector<int32_t> seen;
    TQVLList b(1000, 10, 100);
    EXPECT_EQ(b.GetCapacity(), 1000);
    int dummy = 0;
    // Here Add trims a list that has far too much room, by 10, 20, 40, 80 and then 100 each time.
    // Shrinking uses the step before doubling it, while growth doubles first, which is why list a
    // above starts at 20.
    for (int i = 0; i < 8; ++i) {
        b.Add(&dummy);
        seen.push_back(b.GetCapacity());
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{990, 970, 930, 850, 750, 650, 550, 450}));
    EXPECT_EQ(b.GetCount(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(b.GetItem(i), &dummy);
}

TEST(ListTest, ItemsCountAndDelete) {
    int x = 1, y = 2, z = 3;
    TQVLList l;
    l.Add(&x);
    l.Add(&y);
    l.Add(&z);
    EXPECT_EQ(l.IndexOf(&y), 1);
    l.Remove(&y);
    EXPECT_EQ(l.GetCount(), 2);
    EXPECT_EQ(l.GetItem(1), &z);
    l.SetItem(0, &y);
    EXPECT_EQ(l.GetItem(0), &y);
    l.SetCount(5);
    EXPECT_EQ(l.GetItem(4), nullptr);
    l.SetCount(1);
    l.SetCount(3);
    EXPECT_EQ(l.GetItem(2), nullptr); // slots that come back are empty
    l.SetCount(1);
    // The growable arrays keep their storage when the last item is deleted; the list does not.
    l.Delete(0); // the only item: storage freed
    EXPECT_EQ(l.GetCount(), 0);
    EXPECT_EQ(l.GetCapacity(), 0);
    l.Add(&x);
    l.Clear();
    EXPECT_EQ(l.GetCapacity(), 0);
}

// The code names the operation: 11611 for reading, 11610 for writing, 11612 for deleting, and
// 11613 for a negative capacity or count.
TEST(ListTest, IndexErrors) {
    TQVLList l;
    auto e = CatchNative([&] { l.GetItem(0); });
    // The test must stop here if nothing was caught, because e is dereferenced next.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11611);
    EXPECT_EQ(e->Message(), "Invalid index 0, count = 0 - Native error: 11611");
    int x = 0;
    // With one item stored, index 1 is the first invalid one.
    l.Add(&x);
    struct Case {
        int32_t index;
        int32_t getCode, setCode, deleteCode;
    } cases[] = {
        {-1, 11611, 11610, 11612}, {1, 11611, 11610, 11612}, {INT32_MAX, 11611, 11610, 11612}};
    for (const auto& c : cases) {
        EXPECT_EQ(NativeCodeOf([&] { l.GetItem(c.index); }), c.getCode);
        EXPECT_EQ(NativeCodeOf([&] { l.SetItem(c.index, nullptr); }), c.setCode);
        EXPECT_EQ(NativeCodeOf([&] { l.Delete(c.index); }), c.deleteCode);
    }
    EXPECT_EQ(l.GetCount(), 1);
    auto cap = CatchNative([&] { l.SetCapacity(-3); });
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->NativeError(), 11613);
    EXPECT_NE(cap->Message().find("-3"), std::string::npos);
    EXPECT_EQ(NativeCodeOf([&] { l.SetCount(-1); }), 11613);
}

} // namespace
} // namespace qvl
