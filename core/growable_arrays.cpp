#include "core/growable_arrays.h"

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
            return (uint64_t(r.PageItemNo) << 32) | uint64_t(static_cast<uint32_t>(r.PageNo));
        };
        return sign(key(RecordID1), key(RecordID2));
    }
    if (RecordID1.PageNo != RecordID2.PageNo) return sign(RecordID1.PageNo, RecordID2.PageNo);
    return sign(RecordID1.PageItemNo, RecordID2.PageItemNo);
}

void TQVLRecordIDArray::QuickSort(int32_t iLo, int32_t iHi) {
    // Loops on the larger part and recurses on the smaller one, so the depth stays logarithmic.
    while (iLo < iHi) {
        int32_t Lo = iLo;
        int32_t Hi = iHi;
        const TQVLRecordID Mid = Items[static_cast<size_t>(iLo + (iHi - iLo) / 2)];
        do {
            while (CompareRecordID(Items[static_cast<size_t>(Lo)], Mid) < 0 && Lo < iHi)
                ++Lo;
            while (CompareRecordID(Items[static_cast<size_t>(Hi)], Mid) > 0 && Hi > 0)
                --Hi;
            if (Lo <= Hi) {
                std::swap(Items[static_cast<size_t>(Lo)], Items[static_cast<size_t>(Hi)]);
                ++Lo;
                --Hi;
            }
        } while (Lo <= Hi);
        if (Hi == iHi)
            throw EQVLException(11329, msg::RecordIDSortingError, {Hi, Lo, iHi, iLo, ItemCount});
        if (Hi - iLo < iHi - Lo) {
            if (iLo < Hi) QuickSort(iLo, Hi);
            iLo = Lo;
        } else {
            if (Lo < iHi) QuickSort(Lo, iHi);
            iHi = Hi;
        }
    }
}

void TQVLRecordIDArray::Sort() {
    if (ItemCount >= 2) QuickSort(0, ItemCount - 1);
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
