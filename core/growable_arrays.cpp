/*
 * Orders and searches record ids. CompareRecordID defines one order per kind of table, and both
 * Sort and the binary search in FindRecordByID use it, so the kind flags must not change between
 * the two. Sort sets FSorted but Insert leaves it alone, so a caller that inserts out of order has
 * to clear it.
 */
#include "core/growable_arrays.h"

#include "core/checked_quick_sort.h"
#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

void TQVLRecordIDArray::Insert(int32_t ItemNo, const TQVLRecordID& RecordID) {
    if (ItemNo < 0) throw ERangeError();
    SetSize(CountPlusOne());
    if (ItemNo >= ItemCount - 1) {
        Items[static_cast<size_t>(ItemCount - 1)] = RecordID;
        return;
    }
    // The count already includes the new slot: inserting at 1 into four ids moves 1..3 to 2..4,
    // last one first because the ranges overlap.
    std::copy_backward(Items.begin() + ItemNo, Items.begin() + ItemCount - 1,
                       Items.begin() + ItemCount);
    Items[static_cast<size_t>(ItemNo)] = RecordID;
}

int32_t TQVLRecordIDArray::CompareRecordID(const TQVLRecordID& RecordID1,
                                           const TQVLRecordID& RecordID2) const {
    auto sign = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
    if (FInMemory) return sign(RecordID1.PageNo, RecordID2.PageNo);
    if (FTemporary) {
        // The six bytes as one unsigned 48-bit little-endian number.
        auto key = [](const TQVLRecordID& r) {
            // The item number is the high part, so page 9 item 0 comes before page 5 item 1; the
            // unsigned cast keeps a negative page number out of the item bits.
            return (uint64_t(r.PageItemNo) << 32) | uint64_t(static_cast<uint32_t>(r.PageNo));
        };
        return sign(key(RecordID1), key(RecordID2));
    }
    if (RecordID1.PageNo != RecordID2.PageNo) return sign(RecordID1.PageNo, RecordID2.PageNo);
    return sign(RecordID1.PageItemNo, RecordID2.PageItemNo);
}

void TQVLRecordIDArray::Sort() {
    if (ItemCount >= 2)
        CheckedQuickSort(
            Items, 0, ItemCount - 1,
            [this](const TQVLRecordID& a, const TQVLRecordID& b) { return CompareRecordID(a, b); },
            [this](int32_t i, int32_t j, int32_t Lo, int32_t Hi) {
                throw EQVLException(11329, msg::RecordIDSortingError, {j, i, Hi, Lo, ItemCount});
            });
    // Fewer than two ids are in order already, so they are marked as sorted too.
    FSorted = true;
}

int32_t TQVLRecordIDArray::FindRecordByID(const TQVLRecordID& RecordID) const {
    if (FSorted && ItemCount > 10) {
        int32_t lo = 0;
        int32_t hi = ItemCount - 1;
        while (lo <= hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            const int32_t c = CompareRecordID(Items[static_cast<size_t>(mid)], RecordID);
            if (c == 0) return mid;
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
        return -1;
    }
    for (int32_t i = 0; i < ItemCount; ++i) {
        const TQVLRecordID& r = Items[static_cast<size_t>(i)];
        if (r.PageNo == RecordID.PageNo && r.PageItemNo == RecordID.PageItemNo) return i;
    }
    return -1;
}

} // namespace qvl
