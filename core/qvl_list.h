// A list of pointers whose capacity grows by a doubling step and is given back in doubling
// steps; bad indexes raise native errors.
#pragma once

#include <cstdint>
#include <vector>

namespace qvl {

class TQVLList {
public:
    TQVLList(int32_t Size = 0, int32_t DefaultAllocBy = 10, int32_t MaximumAllocBy = 100);
    virtual ~TQVLList();
    TQVLList(const TQVLList&) = delete;
    TQVLList& operator=(const TQVLList&) = delete;

    // Value 0 frees the storage; a larger count grows the capacity first. New slots are nullptr.
    virtual void SetCount(int32_t Value);
    // The capacity policy; 11613 for a negative value.
    virtual void SetCapacity(int32_t Value);
    virtual void Clear();
    virtual int32_t IndexOf(const void* Item) const;
    virtual void Add(void* Item);
    virtual void Remove(const void* Item);
    virtual void Delete(int32_t Index);

    // 11611 / 11610 for an index outside 0 .. count - 1.
    void* GetItem(int32_t Index) const;
    void SetItem(int32_t Index, void* Item);

    int32_t GetCount() const noexcept { return FCount; }
    int32_t GetCapacity() const noexcept { return FCapacity; }
    // The slots (valid until the next change of capacity).
    void* const* GetList() const noexcept { return FItems.data(); }

protected:
    std::vector<void*> FItems;
    int32_t FCount = 0;
    int32_t FCapacity = 0;
    int32_t FDeAllocBy;
    int32_t FAllocBy;
    int32_t FMaxAllocBy;
};

// A plain list of pointers to named objects; it has no behaviour of its own.
using TQVLSortedStringPtrArray = std::vector<void*>;

} // namespace qvl
