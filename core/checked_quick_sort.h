// The quicksort of the engine's lists: in place, with its scans kept inside the range, and a
// check that stops an inconsistent comparison from looping or reading past the items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qvl {

// Sorts Items[Lo..Hi] by Compare(a, b) (negative, zero or positive). The pivot is the middle item,
// followed through the swaps rather than copied, so no copy of an item outlives the sort. The
// scans stop at the ends of the range, so even an inconsistent comparison neither reads past the
// items nor loops forever. The smaller part is sorted by recursion and the larger by the loop, so
// the depth stays logarithmic. A split that leaves either part as large as the range calls
// Fail(i, j, Lo, Hi), which must raise (a safeguard: the bounded scans always make progress).
template <typename TItems, typename TCompare, typename TFail>
void CheckedQuickSort(TItems& Items, int32_t Lo, int32_t Hi, const TCompare& Compare,
                      const TFail& Fail) {
    auto at = [&Items](int32_t Index) -> decltype(auto) {
        return Items[static_cast<size_t>(Index)];
    };
    while (Lo < Hi) {
        int32_t i = Lo;
        int32_t j = Hi;
        int32_t pivot = Lo + (Hi - Lo) / 2;
        while (i <= j) {
            while (i < Hi && Compare(at(i), at(pivot)) < 0)
                ++i;
            while (j > Lo && Compare(at(j), at(pivot)) > 0)
                --j;
            if (i <= j) {
                if (i != j) {
                    std::swap(at(i), at(j));
                    if (pivot == i)
                        pivot = j;
                    else if (pivot == j)
                        pivot = i;
                }
                ++i;
                --j;
            }
        }
        if (j >= Hi || i <= Lo) Fail(i, j, Lo, Hi);
        if (j - Lo < Hi - i) {
            if (Lo < j) CheckedQuickSort(Items, Lo, j, Compare, Fail);
            Lo = i;
        } else {
            if (i < Hi) CheckedQuickSort(Items, i, Hi, Compare, Fail);
            Hi = j;
        }
    }
}

} // namespace qvl
