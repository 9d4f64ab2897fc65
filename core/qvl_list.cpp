/*
 * Implements a list of untyped pointers over a vector whose size equals FCapacity, so slots past
 * FCount exist and hold nullptr. Adding, deleting and growing the count pass through SetCapacity,
 * which decides how much storage is held. The list does not free what its pointers refer to.
 */
#include "core/qvl_list.h"

#include <algorithm>

#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

TQVLList::TQVLList(int32_t Size, int32_t DefaultAllocBy, int32_t MaximumAllocBy)
    : FDeAllocBy(DefaultAllocBy), FAllocBy(DefaultAllocBy), FMaxAllocBy(MaximumAllocBy) {
    SetCount(0);
    SetCapacity(Size);
}

TQVLList::~TQVLList() = default;

void TQVLList::SetCount(int32_t Value) {
    if (Value == 0) {
        SetCapacity(0);
        return;
    }
    // A negative Value goes to SetCapacity only to raise its error. Lowering the count keeps the
    // capacity but clears the dropped slots, so that a later increase shows nullptr there.
    if (Value < 0 || FCapacity < Value) SetCapacity(Value);
    if (Value < FCount) std::fill(FItems.begin() + Value, FItems.begin() + FCount, nullptr);
    FCount = Value;
}

// With the defaults, the first Add doubles FAllocBy from 10 to 20 and takes 20 slots. The second
// asks for 2, finds 18 spare, more than the FDeAllocBy of 10, and cuts the capacity to 10,
// doubling that step to 20. A cut needs more spare slots than it removes, so room for Value
// remains.
void TQVLList::SetCapacity(int32_t Value) {
    if (Value < 0) throw EQVLException(11613, msg::InvalidListCapacity, {Value});
    if (Value == 0) {
        FCount = 0;
        FCapacity = 0;
        std::vector<void*>().swap(FItems);
        return;
    }
    if (Value > FCapacity) {
        FAllocBy = static_cast<int32_t>(std::min<int64_t>(int64_t(FAllocBy) * 2, FMaxAllocBy));
        const int64_t grown = int64_t(FCapacity) + FAllocBy;
        FCapacity =
            grown < Value ? Value : static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX));
    } else if (FCapacity - Value > FDeAllocBy) {
        // Never below the items in use, whatever the caller asked.
        FCapacity = std::max(FCapacity - FDeAllocBy, FCount);
        FDeAllocBy = static_cast<int32_t>(std::min<int64_t>(int64_t(FDeAllocBy) * 2, FMaxAllocBy));
    }
    // Reserving in a fresh vector avoids the larger growth that a plain resize may choose.
    if (static_cast<size_t>(FCapacity) > FItems.capacity()) {
        std::vector<void*> fresh;
        fresh.reserve(static_cast<size_t>(FCapacity));
        fresh.assign(FItems.begin(), FItems.end());
        fresh.resize(static_cast<size_t>(FCapacity), nullptr);
        FItems.swap(fresh);
    } else {
        FItems.resize(static_cast<size_t>(FCapacity), nullptr);
        FItems.shrink_to_fit();
    }
}

void TQVLList::Clear() {
    SetCapacity(0);
}

int32_t TQVLList::IndexOf(const void* Item) const {
    for (int32_t i = 0; i < FCount; ++i)
        if (FItems[static_cast<size_t>(i)] == Item) return i;
    return -1;
}

void TQVLList::Add(void* Item) {
    if (FCount == INT32_MAX) throw EIntOverflow();
    SetCapacity(FCount + 1);
    FItems[static_cast<size_t>(FCount)] = Item;
    ++FCount;
}

void TQVLList::Remove(const void* Item) {
    const int32_t i = IndexOf(Item);
    if (i >= 0) Delete(i);
}

void TQVLList::Delete(int32_t Index) {
    if (Index < 0 || Index >= FCount)
        throw EQVLException(11612, msg::InvalidIndexCount, {Index, FCount});
    if (FCount == 1) {
        SetCapacity(0);
        return;
    }
    std::copy(FItems.begin() + Index + 1, FItems.begin() + FCount, FItems.begin() + Index);
    // FCount drops before SetCapacity runs, because it is the lower limit for the cut.
    --FCount;
    FItems[static_cast<size_t>(FCount)] = nullptr;
    SetCapacity(FCount);
}

void* TQVLList::GetItem(int32_t Index) const {
    if (Index < 0 || Index >= FCount)
        throw EQVLException(11611, msg::InvalidIndexCount, {Index, FCount});
    return FItems[static_cast<size_t>(Index)];
}

void TQVLList::SetItem(int32_t Index, void* Item) {
    if (Index < 0 || Index >= FCount)
        throw EQVLException(11610, msg::InvalidIndexCount, {Index, FCount});
    FItems[static_cast<size_t>(Index)] = Item;
}

} // namespace qvl
