/*
 * Checks CheckedQuickSort, which sorts an inclusive index range of a vector in place through a
 * three-way comparison. Good comparisons must match std::sort, and inconsistent ones must still
 * end with the same items.
 */
#include "core/checked_quick_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

namespace qvl {
namespace {

int32_t Three(int a, int b) {
    return (a > b) - (a < b);
}

// Passed as the sort's last argument; if the sort calls it, the exception fails the test.
[[noreturn]] void Stuck(int32_t, int32_t, int32_t, int32_t) {
    throw std::logic_error("stuck");
}

TEST(CheckedQuickSort, SortsLikeTheStandardSortIncludingDuplicatesAndSubranges) {
    std::mt19937 random(7);
    for (int size : {0, 1, 2, 3, 10, 257, 2000}) {
        // A spread of 1 makes all values equal, and 5 gives many duplicates in the larger sizes.
        for (int spread : {1, 5, 1000000}) {
            std::vector<int> items(static_cast<size_t>(size));
            for (int& v : items)
                v = static_cast<int>(random() % static_cast<uint32_t>(spread));
            std::vector<int> expected = items;
            std::sort(expected.begin(), expected.end());
            if (size > 1) CheckedQuickSort(items, 0, size - 1, Three, Stuck);
            EXPECT_EQ(items, expected) << size << " " << spread;
        }
    }
    std::vector<int> items = {9, 8, 7, 6, 5, 4, 3};
    // Only indexes 2 to 5 take part: 7, 6, 5, 4 becomes 4, 5, 6, 7.
    CheckedQuickSort(items, 2, 5, Three, Stuck);
    EXPECT_EQ(items, (std::vector<int>{9, 8, 4, 5, 6, 7, 3}));
}

// An inconsistent comparison neither loops, nor reads or writes outside the range (the
// sanitizer build watches the vector), nor loses an item.
TEST(CheckedQuickSort, InconsistentComparisonsEndWithThePermutationKept) {
    std::mt19937 random(11);
    const std::function<int32_t(int, int)> compares[] = {
        [](int, int) { return -1; },
        [](int, int) { return 1; },
        [&random](int, int) { return static_cast<int32_t>(random() % 3) - 1; },
    };
    for (const auto& compare : compares) {
        std::vector<int> items(500);
        for (size_t i = 0; i < items.size(); ++i)
            items[i] = static_cast<int>(i);
        CheckedQuickSort(items, 0, 499, compare, Stuck);
        // Sorted properly, the items must read 0 to 499 again; a lost or doubled item would break
        // the sequence.
        std::sort(items.begin(), items.end());
        for (size_t i = 0; i < items.size(); ++i)
            ASSERT_EQ(items[i], static_cast<int>(i));
    }
}

} // namespace
} // namespace qvl
