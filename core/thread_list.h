// A list of pointers guarded by a registered critical section.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/critical_section.h"

namespace qvl {

// Add, Clear, Remove and Delete lock the list themselves; LockList / UnlockList hold it across
// several operations (the lock is re-entrant, so the list's own operations work inside).
// The list does not own what its items point to.
class TQVLThreadList {
public:
    // The system makes its lists with (no owner, false, 0, 10, 100, false). The allocation steps
    // are kept for callers; the storage grows as std::vector grows.
    explicit TQVLThreadList(std::string_view Owner = {}, bool Log = false, int32_t Size = 0,
                            int32_t DefaultAllocBy = 10, int32_t MaximumAllocBy = 100,
                            bool CheckEnter = false);
    TQVLThreadList(const TQVLThreadList&) = delete;
    TQVLThreadList& operator=(const TQVLThreadList&) = delete;
    ~TQVLThreadList();

    // Enters the list's section (terminate-aware when made with CheckEnter) and returns the
    // items, which the caller may use until UnlockList.
    std::vector<void*>& LockList();
    void UnlockList();

    void Add(void* Item);
    void Clear();
    // Removes the first occurrence of Item, if any.
    void Remove(void* Item);
    // Index outside 0 .. count - 1 raises 11612. A list left empty gives its storage back.
    void Delete(int32_t Index);

    int32_t Count();
    int32_t Capacity();

private:
    TCriticalSection FLock;
    bool FCheckEnter;
    std::vector<void*> FItems;
};

} // namespace qvl
