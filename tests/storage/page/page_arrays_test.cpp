/*
 * Exercises two array classes: one keeps page numbers in the order they were added, the other
 * keeps pairs of a key and a page pointer in key order. Small helpers copy an array out through
 * its public reads, so one comparison covers count, order and content. The short tests compare
 * against literal lists and exact native error codes. The long ones drive an array and a standard
 * container with the same random operations, and each change must reach both before the next
 * comparison. Page pointers are made-up addresses that are compared and never followed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "platform/exception.h"
#include "storage/page/page_arrays.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;
using qvl::testkit::NativeCodeOf;

// Goes through GetCount and GetItem, so comparing the result with a literal checks the length and
// the order at once.
std::vector<int32_t> Items(const TQVLPageArray& a) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < a.GetCount(); ++i)
        v.push_back(a.GetItem(i));
    return v;
}

// Drops the old items first. Insert with false raises on a repeat, so v must hold distinct
// numbers.
void Fill(TQVLPageArray& a, const std::vector<int32_t>& v) {
    a.SetSize(0);
    for (int32_t x : v)
        a.Insert(x, false);
}

std::vector<int32_t> Keys(const TQVLSortedPageArray& a) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < a.GetCount(); ++i)
        v.push_back(a.GetKey(i));
    return v;
}

// Distinct addresses standing for page objects; the arrays never touch them.
TQVLPage* PageAt(int32_t n) {
    // A step of 16 gives each n its own address. Negative n works by unsigned wrap-around: -100
    // gives 4096 - 1600 = 2496. Only n = -256 would give nullptr, which the tests need to keep
    // apart from a page, so keys must stay above that.
    return reinterpret_cast<TQVLPage*>(uintptr_t(0x1000) + n * 16);
}

TEST(PageArrayTest, FirstGrowthDoublesTheDefaultStep) {
    TQVLPageArray a(0, 4, 64);
    // Nothing is allocated until the first insert, which then takes 4 * 2 = 8 items and not 4.
    EXPECT_EQ(a.GetAllocItemCount(), 0);
    a.Insert(1, false);
    EXPECT_EQ(a.GetAllocItemCount(), 8);
    TQVLSortedPageArray s(0, 4, 64);
    s.Insert(1, PageAt(1));
    EXPECT_EQ(s.GetAllocItemCount(), 8);
    // The first constructor argument is a count of items and not just reserved room: three zeros
    // can be read at once.
    TQVLPageArray sized(3, 4, 64);
    EXPECT_EQ(Items(sized), (std::vector<int32_t>{0, 0, 0}));
    // A negative size is a range error, not one of the native errors that a repeated page raises.
    EXPECT_THROW(a.SetSize(-1), ERangeError);
}

TEST(PageArrayTest, ItemsOutsideTheArrayReadAsMinusOneAndIgnoreWrites) {
    TQVLPageArray a;
    Fill(a, {5, 6, 7});
    // With three items the valid positions are 0 to 2, so -1 and 3 are the nearest misses on
    // either side.
    EXPECT_EQ(a.GetItem(-1), -1);
    EXPECT_EQ(a.GetItem(3), -1);
    // Writes outside are dropped without an error and do not grow the array; only the write at
    // position 1 shows below.
    a.SetItem(-1, 9);
    a.SetItem(3, 9);
    a.SetItem(1, 16);
    EXPECT_EQ(Items(a), (std::vector<int32_t>{5, 16, 7}));
}

TEST(PageArrayTest, InsertAppendsDistinctNumbers) {
    TQVLPageArray a;
    EXPECT_EQ(a.Insert(9, false), 0);
    EXPECT_EQ(a.Insert(3, false), 1);
    // The second argument chooses how a repeat is answered: true returns -1 quietly, false raises
    // native error 11812.
    EXPECT_EQ(a.Insert(3, true), -1);
    auto e = CatchNative([&] { a.Insert(3, false); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11812);
    // The index in the message is the position of the item already there (3 stands at 1), not the
    // place the new one would have taken.
    EXPECT_EQ(e->Message(),
              "Error - page already exists. PageNo = 3, index = 1 - Native error: 11812");
    EXPECT_EQ(Items(a), (std::vector<int32_t>{9, 3}));
    EXPECT_EQ(a.Find(3), 1);
    EXPECT_EQ(a.Find(4), -1);
}

TEST(PageArrayTest, DeleteRemovesOneItemAndKeepsTheOrder) {
    TQVLPageArray a;
    Fill(a, {4, 8, 15, 16});
    // Delete takes a page number, not a position, and a number that is absent, such as 99, is
    // ignored.
    a.Delete(8);
    a.Delete(99);
    EXPECT_EQ(Items(a), (std::vector<int32_t>{4, 15, 16}));
    // The later position goes first, so that position 0 still means 4. Taking 16 and then 4 out of
    // {4, 15, 16} leaves 15.
    a.DeleteByPosition(2);
    a.DeleteByPosition(0);
    EXPECT_EQ(Items(a), (std::vector<int32_t>{15}));
    // One item is left, so position 1 is just past the end. Deleting there raises, whereas GetItem
    // and SetItem tolerate such positions.
    EXPECT_THROW(a.DeleteByPosition(1), ERangeError);
    EXPECT_THROW(a.DeleteByPosition(-1), ERangeError);
    EXPECT_EQ(Items(a), (std::vector<int32_t>{15}));
}

TEST(PageArrayTest, AppendAndMoveTakeTheLastItemsOfTheSource) {
    // A num of 0, or one at or above the source's count, means all items. Otherwise the last num
    // items go over in their source order: 2 out of {5, 6, 7} gives 6, 7. The result is the number
    // of items taken, and only a move cuts them from the source.
    const struct {
        const char* name;
        int32_t num;
        bool move;
        std::vector<int32_t> target, source;
        int32_t result;
    } cases[] = {
        {"append 2", 2, false, {1, 6, 7}, {5, 6, 7}, 2},
        {"append all by 0", 0, false, {1, 5, 6, 7}, {5, 6, 7}, 3},
        {"append all by more", 10, false, {1, 5, 6, 7}, {5, 6, 7}, 3},
        {"move 2", 2, true, {1, 6, 7}, {5}, 2},
        {"move all by 0", 0, true, {1, 5, 6, 7}, {}, 3},
        {"move all by 3", 3, true, {1, 5, 6, 7}, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQVLPageArray target, source;
        Fill(target, {1});
        Fill(source, {5, 6, 7});
        EXPECT_EQ(c.move ? target.MoveFrom(source, c.num) : target.AppendFrom(source, c.num),
                  c.result);
        EXPECT_EQ(Items(target), c.target);
        EXPECT_EQ(Items(source), c.source);
    }
    TQVLPageArray a, empty;
    Fill(a, {1, 2});
    // An empty source gives 0 for any request that is not negative; a negative count raises even
    // though there is nothing to take.
    EXPECT_EQ(a.AppendFrom(empty, 0), 0);
    EXPECT_EQ(a.MoveFrom(empty, 3), 0);
    EXPECT_THROW(a.AppendFrom(empty, -1), ERangeError);
    EXPECT_EQ(Items(a), (std::vector<int32_t>{1, 2}));
}

TEST(PageArrayTest, AnArrayCopiesAndAppendsFromItself) {
    TQVLPageArray a(0, 1, 2); // small steps, so that appending reallocates
    Fill(a, {1, 2, 3});
    // The last two items, 2 and 3, must be read correctly although the target's growth may move
    // the very storage they come from. Appending does not refuse repeats as Insert does, so the
    // list ends with 2, 3 twice.
    EXPECT_EQ(a.AppendFrom(a, 2), 2);
    EXPECT_EQ(Items(a), (std::vector<int32_t>{1, 2, 3, 2, 3}));
    // Moving everything from an array to itself reports all 5 items and must neither double nor
    // lose them.
    EXPECT_EQ(a.MoveFrom(a, 0), 5);
    EXPECT_EQ(Items(a), (std::vector<int32_t>{1, 2, 3, 2, 3}));
    // Assigning an array to itself would lose the items if the target were emptied before the
    // source was read.
    a.Assign(a);
    EXPECT_EQ(Items(a), (std::vector<int32_t>{1, 2, 3, 2, 3}));
    TQVLPageArray b;
    Fill(b, {9});
    b.Assign(a);
    EXPECT_EQ(Items(b), Items(a));
}

// Find and the duplicate check of Insert answer as a walk of the items would, whatever mix
// of changes came before (item writes, growth with zeros, cuts, copies, moves).
TEST(PageArrayTest, MatchesAListUnderRandomChanges) {
    // The fixed seed makes a failure repeatable; the step number printed by the assertions then
    // finds the same operation again.
    std::mt19937 rng(7);
    TQVLPageArray a, other;
    std::vector<int32_t> model, otherModel;
    // Gives 0 to n - 1. n must be above zero, since the remainder by 0 is undefined; the callers
    // below guard or add to a size that may be 0.
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    // Returns the first match, because SetItem and growth with zeros can put the same number in
    // the list more than once, and Find must then name the lowest index.
    auto first = [](const std::vector<int32_t>& v, int32_t x) {
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == x) return static_cast<int32_t>(i);
        return -1;
    };
    for (int step = 0; step < 3000; ++step) {
        const int32_t value = pick(60);
        switch (pick(9)) {
        case 0: case 1: case 2: {
            const bool present = first(model, value) >= 0;
            // A new item goes to the end, so its expected index is the model's size before the
            // push.
            EXPECT_EQ(a.Insert(value, true), present ? -1 : static_cast<int32_t>(model.size()));
            if (!present) model.push_back(value);
            break;
        }
        case 3:
            a.Delete(value);
            if (const int32_t i = first(model, value); i >= 0) model.erase(model.begin() + i);
            break;
        case 4:
            if (!model.empty()) {
                const int32_t i = pick(static_cast<int32_t>(model.size()));
                a.SetItem(i, value);
                model[static_cast<size_t>(i)] = value;
            }
            break;
        case 5: {
            // Picks 0 to size + 2, so the array may be cut to any length, stay as it is, or grow
            // by one or two zeros.
            const int32_t size = pick(static_cast<int32_t>(model.size()) + 3);
            a.SetSize(size);
            model.resize(static_cast<size_t>(size), 0);
            break;
        }
        case 6:
            // Adding 100 keeps these numbers in 100 to 159, apart from the 0 to 59 inserted into
            // the first array, until an Assign mixes the two.
            other.Insert(value + 100, true);
            if (first(otherModel, value + 100) < 0) otherModel.push_back(value + 100);
            break;
        case 7: {
            // Asks for 0 to 3 items, where 0 takes the whole source.
            const int32_t n = pick(4);
            const int32_t taken = a.MoveFrom(other, n);
            // The model copies the tail before cutting it. The length comes from the returned
            // count, as n does not say how many items were really there.
            model.insert(model.end(), otherModel.end() - taken, otherModel.end());
            otherModel.resize(otherModel.size() - static_cast<size_t>(taken));
            break;
        }
        default:
            if (pick(4) == 0) {
                // After this copy both arrays hold the same numbers, so later moves can bring
                // repeats into the first one.
                other.Assign(a);
                otherModel = model;
            }
            break;
        }
        // The assertions stop the test at the first difference, since every later step would only
        // report the same divergence again.
        ASSERT_EQ(Items(a), model) << step;
        ASSERT_EQ(a.Find(value), first(model, value)) << step;
        ASSERT_EQ(a.Find(value + 100), first(model, value + 100)) << step;
        ASSERT_EQ(other.Find(value + 100), first(otherModel, value + 100)) << step;
    }
}

TEST(SortedPageArrayTest, KeepsKeysInOrderAndFindsThem) {
    TQVLSortedPageArray a;
    // Starts as a non-null pointer so that Find is seen to reset it to nullptr when the key is
    // absent.
    TQVLPage* page = PageAt(0);
    EXPECT_EQ(a.Find(5, page), -1);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(a.FindPosition(5), 0);
    for (int32_t k : {9, 3, 7})
        a.Insert(k, PageAt(k));
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{3, 7, 9}));
    EXPECT_EQ(a.Find(5, page), -1);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(a.Find(7, page), 1);
    EXPECT_EQ(page, PageAt(7));
    EXPECT_EQ(a.GetValue(2), PageAt(9));
    // FindPosition gives the index of a key, or the index where it would be inserted: 4 falls
    // between 3 and 7, so 1, and 10 lies past the last key, so 3, the count.
    const std::pair<int32_t, int32_t> positions[] = {{1, 0}, {3, 0}, {4, 1}, {9, 2}, {10, 3}};
    for (auto [key, pos] : positions)
        EXPECT_EQ(a.FindPosition(key), pos) << key;

    EXPECT_EQ(a.GetKey(-1), -1);
    EXPECT_EQ(a.GetKey(3), -1);
    EXPECT_EQ(a.GetValue(3), nullptr);
    // Keys and pages written outside 0 to 2 are ignored, while the write at 0 replaces the page
    // and leaves its key alone.
    a.SetKey(3, 100);
    a.SetValue(-1, PageAt(1));
    a.SetValue(0, PageAt(30));
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{3, 7, 9}));
    EXPECT_EQ(a.GetValue(0), PageAt(30));
}

TEST(SortedPageArrayTest, RefusedInsertsAndDeletesLeaveTheArrayAlone) {
    TQVLSortedPageArray a;
    a.Insert(4, PageAt(4));
    // A repeat has its own code when the array holds exactly one pair, 11802; with more pairs it
    // is 11803.
    auto one = CatchNative([&] { a.Insert(4, PageAt(40)); });
    ASSERT_TRUE(one);
    EXPECT_EQ(one->NativeError(), 11802);
    EXPECT_EQ(one->Message(),
              "Error - page already exists. PageNo = 4, index = 0 - Native error: 11802");
    a.Insert(8, PageAt(8));
    a.Insert(6, PageAt(6));
    auto more = CatchNative([&] { a.Insert(8, PageAt(80)); });
    ASSERT_TRUE(more);
    EXPECT_EQ(more->NativeError(), 11803);
    EXPECT_EQ(more->Message(),
              "Error - page already exists. PageNo = 8, index = 2 - Native error: 11803");
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{4, 6, 8}));
    EXPECT_EQ(a.GetValue(2), PageAt(8));

    // With true an absent key is accepted quietly; with false it raises 11800.
    a.Delete(5, true);
    auto absent = CatchNative([&] { a.Delete(5, false); });
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->NativeError(), 11800);
    EXPECT_EQ(absent->Message(),
              "Error - element not found. Key = 5, itemCount = 3 - Native error: 11800");
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{4, 6, 8}));

    a.Delete(6, false);
    a.Delete(4, false);
    a.Delete(8, true);
    EXPECT_EQ(a.GetCount(), 0);
    // The empty array follows the same flag, but its refusal has another code, 11799, which does
    // not name the key.
    a.Delete(8, true);
    auto empty = CatchNative([&] { a.Delete(8, false); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->NativeError(), 11799);
    EXPECT_EQ(empty->Message(), "Invalid item count - ItemCount = 0 - Native error: 11799");
}

// Lookup (through the hash of the keys) answers as Find for every key, present or not.
void ExpectLookupsMatch(const TQVLSortedPageArray& A, int32_t From, int32_t To) {
    // Both ends are included, so callers pass bounds a little outside the stored keys to cover
    // absent ones. A failed assertion leaves only this helper; the calling test goes on.
    for (int32_t key = From; key <= To; ++key) {
        TQVLPage* found = nullptr;
        A.Find(key, found);
        ASSERT_EQ(A.Lookup(key), found) << key;
    }
}

TEST(SortedPageArrayTest, MatchesAnOrderedMapUnderRandomInsertsAndDeletes) {
    std::mt19937 rng(1234);
    // Only 351 different keys over 5000 steps, so repeats and deletes of present keys come up
    // often. The mapping from generator to range is left to the standard library, so another
    // library may produce another sequence.
    std::uniform_int_distribution<int32_t> keyOf(-50, 300);
    TQVLSortedPageArray a(0, 2, 16);
    std::map<int32_t, TQVLPage*> oracle;
    for (int step = 0; step < 5000; ++step) {
        const int32_t key = keyOf(rng);
        const bool present = oracle.count(key) > 0;
        if (step % 25 == 0) ExpectLookupsMatch(a, -60, 310);
        if (present && rng() % 7 == 0) {
            // Another page for the key, set by its index.
            TQVLPage* found = nullptr;
            const int32_t index = a.Find(key, found);
            a.SetValue(index, PageAt(key + 1000));
            oracle[key] = PageAt(key + 1000);
            EXPECT_EQ(a.Lookup(key), PageAt(key + 1000));
        } else if (rng() % 3 != 0) {
            if (present) {
                // Only some error is asked for here, because the code depends on whether one pair
                // or several are held.
                EXPECT_NE(NativeCodeOf([&] { a.Insert(key, PageAt(key)); }), 0);
            } else {
                a.Insert(key, PageAt(key));
                oracle[key] = PageAt(key);
            }
        } else {
            if (present) {
                a.Delete(key, false);
                oracle.erase(key);
            } else {
                // The oracle's size chooses the code: an empty array answers 11799, one with other
                // keys 11800.
                EXPECT_EQ(NativeCodeOf([&] { a.Delete(key, false); }),
                          oracle.empty() ? 11799 : 11800);
            }
        }
        ASSERT_EQ(a.GetCount(), static_cast<int32_t>(oracle.size()));
    }
    int32_t i = 0;
    for (auto [key, page] : oracle) {
        TQVLPage* found = nullptr;
        // The map iterates in key order, so the running counter is the index each key must have in
        // the array.
        ASSERT_EQ(a.Find(key, found), i);
        EXPECT_EQ(found, page);
        EXPECT_EQ(a.GetKey(i), key);
        ++i;
    }
    ExpectLookupsMatch(a, -60, 310);
}

// The cache's pattern: pages leave a large list by key and come back (appended), again and
// again, with reads by key in between and by position now and then. Deleted sorted pairs leave
// holes: counts, look-ups, replaced pages, refusals and reads by position never see them, a key
// deleted twice is absent, and a swap carries the holes with the pairs.
TEST(SortedPageArrayTest, PagesLeavingAndComingBackKeepEveryReadRight) {
    std::mt19937 rng(777);
    TQVLSortedPageArray a;
    std::map<int32_t, TQVLPage*> oracle;
    std::vector<std::pair<int32_t, TQVLPage*>> all;
    // Loads the even keys 0 to 5998. Odd keys never enter, so about half of the random keys below
    // test absence.
    for (int32_t k = 0; k < 3000; ++k) all.emplace_back(k * 2, PageAt(k * 2));
    a.InsertSorted(all);
    for (const auto& [k, p] : all) oracle[k] = p;
    std::uniform_int_distribution<int32_t> keyOf(-2, 6001);
    std::vector<int32_t> out; // keys taken out, to come back
    for (int step = 0; step < 20000; ++step) {
        const int32_t key = keyOf(rng);
        const bool present = oracle.count(key) > 0;
        const unsigned what = rng() % 10;
        if (what < 4) {
            if (present) {
                a.Delete(key, false);
                oracle.erase(key);
                out.push_back(key);
            } else {
                // Expects the code for a missing key, so the array must still hold pairs here; an
                // empty one would answer 11799.
                EXPECT_EQ(NativeCodeOf([&] { a.Delete(key, false); }), 11800);
                a.Delete(key, true);
            }
        } else if (what < 8 && !out.empty()) {
            const size_t at = rng() % out.size();
            const int32_t back = out[at];
            // Overwrites the chosen entry with the last and drops the last, which removes it
            // without shifting; the order of this list does not matter.
            out[at] = out.back();
            out.pop_back();
            if (oracle.count(back) == 0) {
                // The page differs from the one the key was first loaded with, so a pair left over
                // from before the delete would show in Lookup.
                a.Insert(back, PageAt(back + 1));
                oracle[back] = PageAt(back + 1);
            }
        } else if (what == 8 && present) {
            // SetValueOf reports whether the key was there. For an absent key it returns false and
            // must not add a pair, which the count below confirms.
            EXPECT_TRUE(a.SetValueOf(key, PageAt(key + 3)));
            oracle[key] = PageAt(key + 3);
        } else if (!present) {
            EXPECT_FALSE(a.SetValueOf(key, PageAt(key)));
            EXPECT_EQ(NativeCodeOf([&] { a.Delete(key, false); }), 11800);
        }
        ASSERT_EQ(a.GetCount(), static_cast<int32_t>(oracle.size()));
        EXPECT_EQ(a.Contains(key), oracle.count(key) > 0);
        // The count is tested first because indexing the map with an absent key would insert it
        // and spoil the oracle.
        EXPECT_EQ(a.Lookup(key), oracle.count(key) ? oracle[key] : nullptr);
        // Reads by position come only at steps 2499, 4999 and so on, which leaves long stretches
        // of work by key between them.
        if (step % 2500 == 2499) {
            int32_t i = 0;
            for (auto [k, page] : oracle) {
                ASSERT_EQ(a.GetKey(i), k);
                ASSERT_EQ(a.GetValue(i), page);
                ++i;
            }
            // The counter now equals the count, so this is the first position past the end.
            EXPECT_EQ(a.GetKey(i), -1);
            EXPECT_EQ(a.GetValue(i), nullptr);
        }
    }
    // Holes left, then swapped away and back.
    for (int32_t k = 100; k < 400; k += 2) {
        // Some of these 150 keys may already be out, hence the quiet form of Delete.
        a.Delete(k, true);
        oracle.erase(k);
    }
    TQVLSortedPageArray b;
    // The target was empty, so the source must be empty afterwards and the pairs must all be found
    // in the target.
    b.Swap(a);
    EXPECT_EQ(a.GetCount(), 0);
    ASSERT_EQ(b.GetCount(), static_cast<int32_t>(oracle.size()));
    std::vector<int32_t> keys;
    for (const auto& kv : oracle) keys.push_back(kv.first);
    EXPECT_EQ(Keys(b), keys);
    ExpectLookupsMatch(b, -5, 6005);
    // Deleting everything, holes and all, leaves an empty array that refuses a delete.
    for (int32_t k : keys) b.Delete(k, false);
    EXPECT_EQ(b.GetCount(), 0);
    EXPECT_EQ(NativeCodeOf([&] { b.Delete(4, false); }), 11799);
    // The emptied array must accept a key it held before.
    b.Insert(4, PageAt(4));
    EXPECT_EQ(Keys(b), std::vector<int32_t>{4});
}

// Long runs of work by key alone (inserts in any order, pages replaced by key, pages of nullptr,
// refused repeats) between reads by position: every read by position sees the keys in order.
TEST(SortedPageArrayTest, WorkByKeyKeepsTheOrderForReadsByPosition) {
    std::mt19937 rng(4321);
    std::uniform_int_distribution<int32_t> keyOf(0, 5000);
    TQVLSortedPageArray a(0, 10, 100);
    std::map<int32_t, TQVLPage*> oracle;
    for (int round = 0; round < 40; ++round) {
        const int run = static_cast<int>(rng() % 400);
        // Every fourth round ascends from a start of its own: round 4 begins at 5001 + 1600 =
        // 6601. A run has at most 399 steps, so these keys neither meet another round's nor the
        // random range 0 to 5000.
        for (int step = 0; step < run; ++step) {
            // Some runs ascend, as pages taken in number order do.
            const int32_t key = round % 4 == 0 ? 5001 + round * 400 + step : keyOf(rng);
            const bool present = oracle.count(key) > 0;
            EXPECT_EQ(a.Contains(key), present);
            if (present && rng() % 3 == 0) {
                // A nullptr page is still a present pair. Lookup then returns the same as for an
                // absent key, so only Contains and the refused Insert tell them apart.
                TQVLPage* page = rng() % 4 == 0 ? nullptr : PageAt(key + 7);
                EXPECT_TRUE(a.SetValueOf(key, page));
                oracle[key] = page;
            } else if (present) {
                EXPECT_EQ(NativeCodeOf([&] { a.Insert(key, PageAt(key)); }),
                          oracle.size() == 1 ? 11802 : 11803);
            } else {
                // This must leave no pair behind, or the Insert that follows would be refused as a
                // repeat.
                EXPECT_FALSE(a.SetValueOf(key, PageAt(key)));
                TQVLPage* page = rng() % 10 == 0 ? nullptr : PageAt(key);
                a.Insert(key, page);
                oracle[key] = page;
            }
            // Indexing the map adds nothing here, as every branch above leaves the key present.
            EXPECT_EQ(a.Lookup(key), oracle[key]);
            ASSERT_EQ(a.GetCount(), static_cast<int32_t>(oracle.size()));
        }
        // Then by position: in order, with the pages given by key.
        if (round % 5 == 4) {
            // Deletes by key of a few present and absent keys.
            for (int k = 0; k < 20; ++k) {
                const int32_t key = keyOf(rng);
                // Random keys may be absent, so both sides ignore a miss.
                a.Delete(key, true);
                oracle.erase(key);
            }
        }
        std::vector<int32_t> keys;
        int32_t i = 0;
        for (auto [key, page] : oracle) {
            keys.push_back(key);
            EXPECT_EQ(a.GetValue(i), page);
            ++i;
        }
        ASSERT_EQ(Keys(a), keys);
        if (round % 7 == 6) {
            // The pairs for which the test returns true are removed; the same test on the map
            // keeps the two alike for the next round.
            a.DeleteWhere([](int32_t Key, TQVLPage*) { return Key % 3 == 0; });
            std::erase_if(oracle, [](const auto& kv) { return kv.first % 3 == 0; });
        }
    }
    ExpectLookupsMatch(a, -1, 22000);
}

// A merge of sorted pairs lands every pair where one insert at a time would, and keeps the
// hash answering; a key present (or repeated) refuses the whole merge.
TEST(SortedPageArrayTest, InsertSortedMatchesInsertsOneByOne) {
    std::mt19937 rng(99);
    for (int round = 0; round < 40; ++round) {
        // One array gets its later pairs in a single merge, the other by single inserts, and both
        // must end up equal.
        TQVLSortedPageArray merged(0, 2, 16), single(0, 2, 16);
        std::map<int32_t, TQVLPage*> all;
        for (int i = 0, n = int(rng() % 60); i < n; ++i) {
            const int32_t key = int32_t(rng() % 400) - 50;
            // A random key may repeat, and Insert would refuse it, so only keys new to the map go
            // into the arrays.
            if (all.emplace(key, PageAt(key)).second) {
                merged.Insert(key, PageAt(key));
                single.Insert(key, PageAt(key));
            }
        }
        std::vector<std::pair<int32_t, TQVLPage*>> fresh;
        for (int i = 0, n = int(rng() % 80); i < n; ++i) {
            const int32_t key = int32_t(rng() % 400) - 50;
            // Filters keys already in the arrays as well as repeats within the new run. The offset
            // of 2000 marks the page as coming from the merge.
            if (all.count(key) == 0) all[key] = PageAt(key + 2000);
            else continue;
            fresh.emplace_back(key, PageAt(key + 2000));
            single.Insert(key, PageAt(key + 2000));
        }
        // The merge needs ascending keys. No key repeats, so the pages never decide the order.
        std::sort(fresh.begin(), fresh.end());
        merged.InsertSorted(fresh);
        ASSERT_EQ(Keys(merged), Keys(single));
        for (int32_t i = 0; i < single.GetCount(); ++i)
            ASSERT_EQ(merged.GetValue(i), single.GetValue(i));
        ExpectLookupsMatch(merged, -60, 360);
    }
    TQVLSortedPageArray a;
    a.Insert(5, PageAt(5));
    a.Insert(9, PageAt(9));
    // Key 1 is new and comes first, 9 is present. The refusal must also keep 1 out, which the
    // check of the keys below shows.
    const std::vector<std::pair<int32_t, TQVLPage*>> clash{{1, PageAt(1)}, {9, PageAt(90)}};
    EXPECT_EQ(NativeCodeOf([&] { a.InsertSorted(clash); }), 11803);
    const std::vector<std::pair<int32_t, TQVLPage*>> twice{{2, PageAt(2)}, {2, PageAt(3)}};
    EXPECT_EQ(NativeCodeOf([&] { a.InsertSorted(twice); }), 11803);
    EXPECT_EQ(Keys(a), (std::vector<int32_t>{5, 9}));
    // The present pair keeps its own page and not the one offered by the refused run.
    EXPECT_EQ(a.Lookup(9), PageAt(9));
}

// Keys changed in place, pairs made by growing the array (key 0, possibly repeated) and a
// shrink: Lookup still answers as Find, and the emptied array hashes again.
TEST(SortedPageArrayTest, LookupFollowsKeyChangesAndSizes) {
    TQVLSortedPageArray a(0, 2, 16);
    for (int32_t k = 1; k <= 40; ++k)
        a.Insert(k * 10, PageAt(k));
    a.SetKey(0, 5); // 10 -> 5 keeps the order
    EXPECT_EQ(a.Lookup(5), PageAt(1));
    EXPECT_EQ(a.Lookup(10), nullptr);
    ExpectLookupsMatch(a, 0, 420);
    a.SetKey(1, 30); // a key another pair has: found by the search from now on
    // Two pairs now share key 30, so the check asks only that Lookup and Find give the same page,
    // without fixing which.
    ExpectLookupsMatch(a, 0, 420);
    a.SetSize(0);
    for (int32_t k = 1; k <= 40; ++k)
        a.Insert(k, PageAt(k));
    // Cuts off keys 31 to 40; the range checked next reaches 45, so a hash still answering for
    // them would fail.
    a.SetSize(30);
    ExpectLookupsMatch(a, -5, 45);
    a.SetSize(33); // three pairs (0, nullptr)
    ExpectLookupsMatch(a, -5, 45);
    a.SetSize(0);
    a.Insert(7, PageAt(7));
    EXPECT_EQ(a.Lookup(7), PageAt(7));
    // Neither the zero keys made by growing nor anything else from before the cut may still
    // answer.
    EXPECT_EQ(a.Lookup(0), nullptr);
}

// A cache empties its session's lists at every commit: Clear keeps the storage of a list that
// held at most the room asked for, frees a larger one, and leaves an empty array either way,
// whatever state the pairs were in (holes, appended pairs, pairs made by a size without hash).
TEST(SortedPageArrayTest, ClearEmptiesEveryStateAndKeepsSmallStorage) {
    const std::vector<std::function<void(TQVLSortedPageArray&)>> states = {
        [](TQVLSortedPageArray& A) { // holes among the sorted pairs, appended ones after them
            for (int32_t k = 0; k < 100; ++k) A.Insert(k * 2, PageAt(k));
            // Deletes 34 of the 100 even keys, from 0 to 198 in steps of 6.
            for (int32_t k = 0; k < 100; k += 3) A.Delete(k * 2, false);
            // Adds 301 down to 263: all above the keys present, but in descending order.
            for (int32_t k = 0; k < 20; ++k) A.Insert(301 - k * 2, PageAt(500 + k));
        },
        [](TQVLSortedPageArray& A) { A.SetSize(50); }, // pairs of key 0: no hash
        [](TQVLSortedPageArray& A) { A.Insert(4, PageAt(4)); },
    };
    for (size_t i = 0; i < states.size(); ++i) {
        for (const int32_t room : {1000, 1}) {
            SCOPED_TRACE(testing::Message() << "state " << i << ", room " << room);
            TQVLSortedPageArray a(0, 2, 64);
            states[i](a);
            // Must be read before Clear, as it is the value the storage is compared with
            // afterwards.
            const int32_t alloc = a.GetAllocItemCount();
            a.Clear(room);
            EXPECT_EQ(a.GetCount(), 0);
            // With room 1 even the state holding a single pair must end without storage, while
            // room 1000 leaves the allocated count unchanged.
            EXPECT_EQ(a.GetAllocItemCount(), room >= 1000 ? alloc : 0);
            ExpectLookupsMatch(a, -5, 310);
            // Key 4 was present in the first and third states, so a stale entry would show here.
            EXPECT_FALSE(a.Contains(4));
            // Filled again in a scattered order: every read by key and by position is right.
            std::vector<int32_t> keys;
            // 37 and 150 share no factor, so each key from 0 to 149 comes up exactly once, in the
            // order 0, 37, 74, 111, 148, 35 and so on.
            for (int32_t k = 0; k < 150; ++k) keys.push_back((k * 37) % 150);
            for (const int32_t k : keys) a.Insert(k, PageAt(k));
            EXPECT_EQ(a.GetCount(), 150);
            ExpectLookupsMatch(a, -5, 310);
            for (int32_t k = 0; k < 150; ++k) EXPECT_EQ(a.GetKey(k), k);
            EXPECT_NE(NativeCodeOf([&] { a.Insert(37, PageAt(1)); }), 0);
        }
    }
    TQVLPageArray p(0, 2, 64);
    Fill(p, {5, 6, 7});
    const int32_t alloc = p.GetAllocItemCount();
    p.Clear(100);
    EXPECT_EQ(p.GetAllocItemCount(), alloc);
    EXPECT_EQ(Items(p), std::vector<int32_t>{});
    EXPECT_EQ(p.Find(6), -1);
    // The storage was kept, so this shows that the duplicate check has forgotten the old 6: it
    // would raise otherwise. The next insert shows that the new 6 is known.
    p.Insert(6, false);
    EXPECT_EQ(p.Insert(6, true), -1);
    EXPECT_EQ(Items(p), std::vector<int32_t>{6});
    p.Clear(0);
    EXPECT_EQ(p.GetAllocItemCount(), 0);
    EXPECT_EQ(p.GetCount(), 0);
}

// Bulk moves in one pass: runs merged in between the keys present, pairs removed by a test,
// both against an ordered map; a run that repeats a present key or is out of order changes
// nothing.
TEST(SortedPageArrayTest, BulkInsertAndRemoveMatchAnOrderedMap) {
    std::mt19937 rng(99);
    TQVLSortedPageArray a(0, 2, 16);
    std::map<int32_t, TQVLPage*> oracle;
    for (int round = 0; round < 60; ++round) {
        // A map makes the run sorted and free of repeats, as InsertSorted requires; keys already
        // in the array are left out.
        std::map<int32_t, TQVLPage*> run;
        const int32_t n = static_cast<int32_t>(rng() % 40);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t key = static_cast<int32_t>(rng() % 2000) - 100;
            if (oracle.count(key) == 0) run[key] = PageAt(key + round);
        }
        std::vector<std::pair<int32_t, TQVLPage*>> pairs(run.begin(), run.end());
        a.InsertSorted(pairs);
        oracle.insert(run.begin(), run.end());
        if (!oracle.empty()) {
            // The smallest present key less a million is certainly absent and sorts first, so the
            // run is in order and fails only on its second pair.
            const int32_t present = oracle.begin()->first;
            std::vector<std::pair<int32_t, TQVLPage*>> clash{{present - 1000000, PageAt(1)},
                                                             {present, PageAt(2)}};
            // The merge answers 11803 even when a single pair is held, where Insert would answer
            // 11802.
            EXPECT_EQ(NativeCodeOf([&] { a.InsertSorted(clash); }), 11803);
            // Both keys lie above the largest possible one, 1899, so their order is the only
            // reason for the refusal.
            std::vector<std::pair<int32_t, TQVLPage*>> unordered{{5000, PageAt(3)}, {4000, PageAt(4)}};
            EXPECT_EQ(NativeCodeOf([&] { a.InsertSorted(unordered); }), 11803);
        }
        // Runs through 2 to 6. In round 3 it is 5, so keys such as -3, 2 and 7 are removed,
        // negative ones included, since only a remainder of 0 counts.
        const int32_t modulus = 2 + round % 5;
        a.DeleteWhere([&](int32_t Key, TQVLPage*) { return (Key + round) % modulus == 0; });
        for (auto it = oracle.begin(); it != oracle.end();)
            it = (it->first + round) % modulus == 0 ? oracle.erase(it) : std::next(it);
        ASSERT_EQ(a.GetCount(), static_cast<int32_t>(oracle.size()));
        int32_t i = 0;
        for (const auto& [key, page] : oracle) {
            // These reads also prove that the two refused runs left no pair behind, as the map
            // never received them.
            ASSERT_EQ(a.GetKey(i), key);
            ASSERT_EQ(a.GetValue(i), page);
            ++i;
        }
        ExpectLookupsMatch(a, -1100, 2000);
    }
}

} // namespace
} // namespace qvl
