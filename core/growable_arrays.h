// Growable arrays of 32-bit and 64-bit integers and of record ids. They share one growth
// policy: the allocation step doubles on every growth up to a maximum, and storage is given back
// only when the slack passes a shrink threshold that doubles too. None of them locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/shared_types.h"
#include "platform/exception.h"

namespace qvl {

template <typename T, typename TCount> class TQVLGrowableArray {
public:
    TQVLGrowableArray(TCount Size, int32_t DefaultAllocBy, int32_t MaximumAllocBy)
        : AllocBy(DefaultAllocBy), deAllocBy(DefaultAllocBy), MaxAllocBy(MaximumAllocBy) {
        SetSize(Size);
    }
    virtual ~TQVLGrowableArray() = default;

    // The growth policy; elements added to the count are zero.
    void SetSize(TCount NewSize) {
        if (NewSize < 0) throw ERangeError();
        if (NewSize == 0) {
            ItemCount = 0;
            AllocItemCount = 0;
            std::vector<T>().swap(Items);
            return;
        }
        if (NewSize > AllocItemCount) {
            AllocBy = static_cast<int32_t>(std::min<int64_t>(int64_t(AllocBy) * 2, MaxAllocBy));
            AllocItemCount = GrownAllocItemCount(AllocItemCount, AllocBy, NewSize);
            // Growing keeps any room reserved beyond the step (a caller that doubles the
            // storage ahead): cut back to the step, every growth copied the whole array twice.
            Resize(AllocItemCount, false);
        } else if (NewSize < ItemCount) {
            if (int64_t(AllocItemCount) - NewSize > deAllocBy) {
                deAllocBy =
                    static_cast<int32_t>(std::min<int64_t>(int64_t(deAllocBy) * 2, MaxAllocBy));
                Resize(NewSize);
                AllocItemCount = NewSize;
            }
        }
        if (NewSize > ItemCount) std::fill(Items.begin() + ItemCount, Items.begin() + NewSize, T{});
        ItemCount = NewSize;
    }

    void Assign(const TQVLGrowableArray& Source) {
        SetSize(Source.ItemCount);
        std::copy(Source.Items.begin(), Source.Items.begin() + Source.ItemCount, Items.begin());
    }

    void Append(const T& Value) {
        SetSize(CountPlusOne());
        Items[static_cast<size_t>(ItemCount - 1)] = Value;
    }

    // Removes one element; the storage is never given back by a delete.
    void Delete(TCount ItemNo) {
        CheckIndex(ItemNo);
        std::copy(Items.begin() + ItemNo + 1, Items.begin() + ItemCount, Items.begin() + ItemNo);
        --ItemCount;
    }

    // Sets the allocation to exactly NewAllocItemCount elements and the count to NewItemCount.
    void Realloc(TCount NewItemCount, TCount NewAllocItemCount) {
        if (NewAllocItemCount < 0 || NewItemCount < 0 || NewItemCount > NewAllocItemCount)
            throw ERangeError();
        Resize(NewAllocItemCount);
        // Slots past the old count may still hold deleted elements: they come back as zero.
        if (NewAllocItemCount > ItemCount) std::fill(Items.begin() + ItemCount, Items.end(), T{});
        AllocItemCount = NewAllocItemCount;
        AllocBy = deAllocBy =
            static_cast<int32_t>(std::min<int64_t>(MaxAllocBy, NewAllocItemCount));
        ItemCount = NewItemCount;
    }

    // The allocation for NewSize (> AllocItemCount) elements: one Step more when that covers
    // NewSize, else exactly NewSize. A step past the largest count stops at that count.
    static TCount GrownAllocItemCount(TCount AllocItemCount, int32_t Step, TCount NewSize) {
        TCount grown;
        if (__builtin_add_overflow(AllocItemCount, Step, &grown))
            grown = std::numeric_limits<TCount>::max();
        return grown > NewSize ? grown : NewSize;
    }

    T& operator[](TCount Index) { return Items[static_cast<size_t>(Index)]; }
    const T& operator[](TCount Index) const { return Items[static_cast<size_t>(Index)]; }

    std::vector<T> Items;
    TCount ItemCount = 0;
    int32_t AllocBy;
    int32_t deAllocBy;
    int32_t MaxAllocBy;
    TCount AllocItemCount = 0;

protected:
    void CheckIndex(TCount Index) const {
        if (Index < 0 || Index >= ItemCount) throw ERangeError();
    }
    // The count after one more element; EIntOverflow when the count is at its largest.
    TCount CountPlusOne() const {
        if (ItemCount == std::numeric_limits<TCount>::max()) throw EIntOverflow();
        return ItemCount + 1;
    }

private:
    void Resize(TCount Count, bool Shrink = true) {
        if (static_cast<size_t>(Count) > Items.capacity()) {
            std::vector<T> fresh;
            fresh.reserve(static_cast<size_t>(Count));
            fresh.assign(Items.begin(), Items.begin() + std::min<TCount>(ItemCount, Count));
            fresh.resize(static_cast<size_t>(Count));
            Items.swap(fresh);
        } else {
            Items.resize(static_cast<size_t>(Count));
            if (Shrink && Items.capacity() > static_cast<size_t>(Count)) Items.shrink_to_fit();
        }
    }
};

template <typename T, typename TCount>
class TQVLIntArrayBase : public TQVLGrowableArray<T, TCount> {
public:
    using TQVLGrowableArray<T, TCount>::TQVLGrowableArray;

    // First index holding Value, -1 when none.
    TCount IndexOf(T Value) const {
        for (TCount i = 0; i < this->ItemCount; ++i)
            if (this->Items[static_cast<size_t>(i)] == Value) return i;
        return -1;
    }
    bool IsValueExists(T Value) const { return IndexOf(Value) >= 0; }
    // Appends Value unless present; True when it appended.
    bool Add(T Value) {
        if (IsValueExists(Value)) return false;
        this->Append(Value);
        return true;
    }
    void Remove(T Value) {
        const TCount i = IndexOf(Value);
        if (i >= 0) this->Delete(i);
    }
};

class TQVLIntegerArray : public TQVLIntArrayBase<int32_t, int32_t> {
public:
    TQVLIntegerArray(int32_t Size = 0, int32_t DefaultAllocBy = 10, int32_t MaximumAllocBy = 100)
        : TQVLIntArrayBase(Size, DefaultAllocBy, MaximumAllocBy) {}
};

class TQVLInt64Array : public TQVLIntArrayBase<int64_t, int64_t> {
public:
    TQVLInt64Array(int64_t Size = 0, int32_t DefaultAllocBy = 10, int32_t MaximumAllocBy = 100)
        : TQVLIntArrayBase(Size, DefaultAllocBy, MaximumAllocBy) {}
};

// Record ids with an order chosen by the kind of table they come from.
class TQVLRecordIDArray : public TQVLGrowableArray<TQVLRecordID, int32_t> {
public:
    TQVLRecordIDArray(int32_t Size = 0, int32_t DefaultAllocBy = 10, int32_t MaximumAllocBy = 100)
        : TQVLGrowableArray(Size, DefaultAllocBy, MaximumAllocBy) {}

    // Stores RecordID at ItemNo, moving the later ones up; at or past the end it is appended.
    void Insert(int32_t ItemNo, const TQVLRecordID& RecordID);
    // -1, 0 or 1 in the order of the array's kind (memory, temporary or disk table).
    int32_t CompareRecordID(const TQVLRecordID& RecordID1, const TQVLRecordID& RecordID2) const;
    void Sort();
    // Index of an id equal in the array's order (binary search when sorted and more than 10
    // ids), else of an id with equal page number and item; -1 when none.
    int32_t FindRecordByID(const TQVLRecordID& RecordID) const;

    bool GetSorted() const noexcept { return FSorted; }
    void SetSorted(bool Value) noexcept { FSorted = Value; }

    bool FSorted = true;
    bool FInMemory = false;
    bool FTemporary = false;
    TQVLRecordID FMaxRecordID{};

private:
};

} // namespace qvl
