#include "core/read_write_thread_sync.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstdio>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "platform/ticks.h"

namespace qvl {

namespace {

int32_t CurrentThread() noexcept {
    return static_cast<int32_t>(GetCurrentThreadId());
}

std::string OwnerAddress(const void* p) {
    char text[24];
    std::snprintf(text, sizeof text, "%08" PRIXPTR, reinterpret_cast<uintptr_t>(p));
    return text;
}

} // namespace

TQVLReadWriteThreadSyncByCriticalSections::TQVLReadWriteThreadSyncByCriticalSections(
    bool bAllowNestedLocks, void* pOwner, std::string_view OwnerClassName,
    std::string_view OwnerDesc)
    : TQVLReadWriteThreadSync(pOwner), FAllowNestedLocks(bAllowNestedLocks) {
    FOwnerName = pOwner != nullptr ? std::string(OwnerClassName) : std::string("NULL Pointer");
    if (!OwnerDesc.empty()) {
        FOwnerName += " - ";
        FOwnerName += OwnerDesc;
    }
    FOwnerName += " - ";
    FOwnerName += OwnerAddress(pOwner);
    if (FAllowNestedLocks) {
        FActiveThreads = std::make_unique<TQVLIntegerArray>(0, 10, 100);
        FActiveThreadsNumLocks = std::make_unique<TQVLInt64Array>(0, 10, 100);
    }
}

void TQVLReadWriteThreadSyncByCriticalSections::WaitAndLockForRead() {
    if (FAllowNestedLocks)
        NestedAcquire(false);
    else
        Acquire(false);
}

void TQVLReadWriteThreadSyncByCriticalSections::WaitAndLockForWrite() {
    if (FAllowNestedLocks)
        NestedAcquire(true);
    else
        Acquire(true);
}

void TQVLReadWriteThreadSyncByCriticalSections::Unlock() {
    if (FAllowNestedLocks) {
        NestedUnlock();
        return;
    }
    std::lock_guard lock(FSect);
    // Unlocking a free lock is a caller's fault; leave the lock as it is.
    assert(FActive != 0 && "Unlock of a free reader/writer lock");
    if (FActive == 0) return;
    if (FActive < 0)
        ++FActive;
    else
        --FActive;
    if (FActive == 0) FActiveThreadID = -1;
}

// Waits for the lock with the wait-level rule: a waiter may enter only when its own level is at
// least the highest level recorded by waiters of its kind since one of them last entered. The
// writer's further read and write locks come before that rule: the writer cannot wait for
// threads that wait for it.
void TQVLReadWriteThreadSyncByCriticalSections::Acquire(bool Write) {
    const int32_t me = CurrentThread();
    // The clock is read only once the first attempt has failed: an uncontended acquisition
    // costs one enter and leave of FSect. A first attempt has level 0 in any case.
    bool firstPass = true;
    uint32_t start = 0;
    uint32_t lastSleep = 0;
    for (;;) {
        {
            std::lock_guard lock(FSect);
            if (FActive < 0 && me == FActiveThreadID) {
                --FActive;
                return;
            }
            const uint8_t level =
                firstPass ? 0
                          : GetWaitLevel(start, MaxSyncWaitTime.load(std::memory_order_relaxed));
            if (Write) {
                if (level >= FMaxWaitWriteLevel && FActive == 0) {
                    --FActive;
                    if (FActiveThreadID == -1) FActiveThreadID = me;
                    FMaxWaitWriteLevel = 0;
                    return;
                }
                FMaxWaitWriteLevel = std::max(FMaxWaitWriteLevel, level);
            } else {
                if (level >= FMaxWaitReadLevel && FActive >= 0) {
                    ++FActive;
                    if (FActiveThreadID == -1) FActiveThreadID = me;
                    FMaxWaitReadLevel = 0;
                    return;
                }
                FMaxWaitReadLevel = std::max(FMaxWaitReadLevel, level);
            }
        }
        if (firstPass) {
            firstPass = false;
            start = lastSleep = GetTicks();
        }
        // Spin (yielding) while the millisecond tick has not moved since the last sleep. An
        // equality test, so that a wrap of the counter cannot make this spin for good.
        if (GetTicks() == lastSleep) {
            Sleep(0);
            continue;
        }
        Sleep(1);
        lastSleep = GetTicks();
        const uint32_t elapsed = GetTickDiff(lastSleep, start);
        const int32_t maxWait = MaxSyncWaitTime.load(std::memory_order_relaxed);
        if (static_cast<int64_t>(elapsed) <= static_cast<int64_t>(maxWait)) continue;
        {
            // The level this waiter recorded must not hold back the next caller on a lock that
            // may well be free; waiters still waiting record theirs again on their next pass.
            std::lock_guard lock(FSect);
            if (Write)
                FMaxWaitWriteLevel = 0;
            else
                FMaxWaitReadLevel = 0;
        }
        throw EQVLException(Write ? 12363 : 12362, msg::CriticalSectionTimeout, {elapsed, maxWait});
    }
}

int32_t TQVLReadWriteThreadSyncByCriticalSections::IndexOfActiveThread(int32_t ThreadID) const {
    return FActiveThreads->IndexOf(ThreadID);
}

void TQVLReadWriteThreadSyncByCriticalSections::NestedAcquire(bool Write) {
    const int32_t me = CurrentThread();
    bool firstPass = true;
    for (;;) {
        {
            std::lock_guard lock(FSect);
            const int32_t index = FActive != 0 ? IndexOfActiveThread(me) : -1;
            const bool known = index >= 0;
            if (firstPass) ++(Write ? FNumWantToWrite : FNumWantToRead);
            firstPass = false;
            const bool mayEnter = Write
                                      ? (FActive == 0 || (known && FActiveThreads->ItemCount == 1))
                                      : (known || FActive >= 0);
            if (mayEnter) {
                if (Write) {
                    --FNumWantToWrite;
                    FActive = -1;
                } else {
                    --FNumWantToRead;
                    if (!known) ++FActive;
                }
                if (known) {
                    ++(*FActiveThreadsNumLocks)[index];
                } else {
                    FActiveThreads->Append(me);
                    FActiveThreadsNumLocks->Append(1);
                }
                return;
            }
        }
        Sleep(0);
    }
}

void TQVLReadWriteThreadSyncByCriticalSections::NestedUnlock() {
    const int32_t me = CurrentThread();
    std::lock_guard lock(FSect);
    const int32_t index = IndexOfActiveThread(me);
    if (index < 0)
        throw EQVLException(11638, msg::SyncInvalidItemNumber, {me, FActiveThreads->ItemCount});
    if (--(*FActiveThreadsNumLocks)[index] == 0) {
        FActiveThreads->Delete(index);
        FActiveThreadsNumLocks->Delete(index);
        if (FActive <= 0)
            FActive = 0;
        else
            --FActive;
    }
}

int32_t TQVLReadWriteThreadSyncByCriticalSections::GetActive() const {
    std::lock_guard lock(FSect);
    return FActive;
}

int32_t TQVLReadWriteThreadSyncByCriticalSections::GetActiveThreadID() const {
    std::lock_guard lock(FSect);
    return FActiveThreadID;
}

uint8_t TQVLReadWriteThreadSyncByCriticalSections::GetMaxWaitReadLevel() const {
    std::lock_guard lock(FSect);
    return FMaxWaitReadLevel;
}

uint8_t TQVLReadWriteThreadSyncByCriticalSections::GetMaxWaitWriteLevel() const {
    std::lock_guard lock(FSect);
    return FMaxWaitWriteLevel;
}

} // namespace qvl
