// Containers guarded by a lock: a pointer list under a registered critical section and an
// integer array under a reader/writer lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/growable_arrays.h"
#include "core/qvl_list.h"
#include "core/read_write_thread_sync.h"
#include "platform/critical_section.h"

namespace qvl {

// Add, Clear, Remove and Delete lock the list themselves; LockList / UnlockList hold it across
// several operations (the lock is re-entrant, so the list's own operations work inside). The
// list does not own what its items point to.
class TQVLThreadList : public TQVLList {
public:
    // The system makes its lists with (no owner, false, 0, 10, 100, false).
    explicit TQVLThreadList(std::string_view Owner = {}, bool Log = false, int32_t Size = 0,
                            int32_t DefaultAllocBy = 10, int32_t MaximumAllocBy = 100,
                            bool CheckEnter = false);
    ~TQVLThreadList() override;

    // Enters the list's section (terminate-aware when made with CheckEnter) and returns the
    // list, which the caller may use until UnlockList.
    TQVLList& LockList();
    void UnlockList();

    void Add(void* Item) override;
    void Clear() override;
    // Remove and Delete give the storage back when the list is left empty.
    void Remove(const void* Item) override;
    void Delete(int32_t Index) override;

private:
    TCriticalSection FLock;
    bool FCheckEnter;
};

// An integer array whose callers bracket its operations with Lock and Unlock; the array's own
// operations do not lock.
class TQVLThreadIntArray : public TQVLIntegerArray {
public:
    TQVLThreadIntArray(int32_t Size = 0, int32_t DefaultAllocBy = 10, int32_t MaximumAllocBy = 100);

    void Lock(bool WriteMode) { FThreadSync.Lock(WriteMode); }
    void Unlock() { FThreadSync.Unlock(); }

    const TQVLReadWriteThreadSyncByCriticalSections& ThreadSync() const noexcept {
        return FThreadSync;
    }

private:
    TQVLReadWriteThreadSyncByCriticalSections FThreadSync;
};

} // namespace qvl
