#include "core/read_write_thread_sync.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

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

void TQVLReadWriteThreadSyncByCriticalSections::WakeWaiters() {
    {
        // A waiter between its last attempt and its wait holds FSect: taking it here makes the
        // notification reach it.
        std::lock_guard lock(FSect);
    }
    FChanged.notify_all();
}

void TQVLReadWriteThreadSyncByCriticalSections::Unlock() {
    if (FAllowNestedLocks) {
        NestedUnlock();
        return;
    }
    uint64_t state = FState.load();
    for (;;) {
        const int32_t active = ActiveOf(state);
        // Unlocking a free lock is a caller's fault; leave the lock as it is.
        assert(active != 0 && "Unlock of a free reader/writer lock");
        if (active == 0) return;
        const int32_t next = active < 0 ? active + 1 : active - 1;
        if (FState.compare_exchange_weak(state, Pack(next, next == 0 ? -1 : ThreadOf(state)))) {
            if (next == 0 && FWaiters.load() > 0) WakeWaiters();
            return;
        }
    }
}

bool TQVLReadWriteThreadSyncByCriticalSections::TryEnter(bool Write, int32_t Me) noexcept {
    uint64_t state = FState.load();
    for (;;) {
        const int32_t active = ActiveOf(state);
        const int32_t thread = ThreadOf(state);
        uint64_t next;
        if (active < 0) {
            // Write mode: only the writer enters again, for reading or writing.
            if (thread != Me) return false;
            next = Pack(active - 1, thread);
        } else if (Write) {
            if (active != 0) return false;
            next = Pack(-1, Me);
        } else {
            next = Pack(active + 1, active == 0 ? Me : thread);
        }
        if (FState.compare_exchange_weak(state, next)) return true;
    }
}

// Waits for the lock with the wait-level rule: a waiter may enter only when its own level is at
// least the highest level recorded by waiters of its kind since one of them last entered. The
// writer's further read and write locks come before that rule: the writer cannot wait for
// threads that wait for it. While nobody waits every recorded level is 0, so the first attempt
// needs no guard.
void TQVLReadWriteThreadSyncByCriticalSections::Acquire(bool Write) {
    const int32_t me = CurrentThread();
    if (FWaiters.load() == 0 && TryEnter(Write, me)) return;
    std::unique_lock lock(FSect);
    uint8_t& maxLevel = Write ? FMaxWaitWriteLevel : FMaxWaitReadLevel;
    // The clock is read only once the first attempt has failed; a first attempt has level 0.
    bool waiting = false;
    uint32_t start = 0;
    for (;;) {
        const int32_t maxWait = MaxSyncWaitTime.load(std::memory_order_relaxed);
        const uint8_t level = waiting ? GetWaitLevel(start, maxWait) : 0;
        const uint64_t state = FState.load();
        const bool reentry = ActiveOf(state) < 0 && ThreadOf(state) == me;
        if ((reentry || level >= maxLevel) && TryEnter(Write, me)) {
            if (reentry) {
                if (waiting) FWaiters.fetch_sub(1);
                return;
            }
            const bool lowered = maxLevel != 0;
            maxLevel = 0;
            if (waiting) FWaiters.fetch_sub(1);
            lock.unlock();
            // Waiters held back by the level may enter now.
            if (lowered && FWaiters.load() > 0) FChanged.notify_all();
            return;
        }
        maxLevel = std::max(maxLevel, level);
        if (!waiting) {
            // Counted before the next attempt: a release from now on wakes this thread.
            waiting = true;
            FWaiters.fetch_add(1);
            start = GetTicks();
            continue;
        }
        const uint32_t elapsed = GetTickDiff(GetTicks(), start);
        if (static_cast<int64_t>(elapsed) > static_cast<int64_t>(maxWait)) {
            // The level this waiter recorded must not hold back the next caller on a lock that
            // may well be free; waiters still waiting record theirs again on their next pass.
            maxLevel = 0;
            FWaiters.fetch_sub(1);
            lock.unlock();
            FChanged.notify_all();
            throw EQVLException(Write ? 12363 : 12362, msg::CriticalSectionTimeout,
                                {elapsed, maxWait});
        }
        // Woken by a release, or when the wait level may have grown: one level lasts
        // MaxWait / 255 + 1 ms (1 ms up to 255 ms).
        const int64_t step = maxWait <= 255 ? 1 : maxWait / 255 + 1;
        const int64_t left = std::max<int64_t>(1, int64_t{maxWait} - elapsed + 1);
        FChanged.wait_for(lock, std::chrono::milliseconds(std::min(step, left)));
    }
}

int32_t TQVLReadWriteThreadSyncByCriticalSections::IndexOfActiveThread(int32_t ThreadID) const {
    return FActiveThreads->IndexOf(ThreadID);
}

void TQVLReadWriteThreadSyncByCriticalSections::NestedAcquire(bool Write) {
    const int32_t me = CurrentThread();
    bool firstPass = true;
    std::unique_lock lock(FSect);
    for (;;) {
        const int32_t active = ActiveOf(FState.load());
        const int32_t index = active != 0 ? IndexOfActiveThread(me) : -1;
        const bool known = index >= 0;
        if (firstPass) ++(Write ? FNumWantToWrite : FNumWantToRead);
        firstPass = false;
        const bool mayEnter =
            Write ? (active == 0 || (known && FActiveThreads->ItemCount == 1)) : (known || active >= 0);
        if (mayEnter) {
            if (Write) {
                --FNumWantToWrite;
                FState.store(Pack(-1, -1));
            } else {
                --FNumWantToRead;
                if (!known) FState.store(Pack(active + 1, -1));
            }
            if (known) {
                ++(*FActiveThreadsNumLocks)[index];
            } else {
                FActiveThreads->Append(me);
                FActiveThreadsNumLocks->Append(1);
            }
            return;
        }
        // Every release wakes the waiters.
        FChanged.wait(lock);
    }
}

void TQVLReadWriteThreadSyncByCriticalSections::NestedUnlock() {
    const int32_t me = CurrentThread();
    {
        std::lock_guard lock(FSect);
        const int32_t index = IndexOfActiveThread(me);
        if (index < 0)
            throw EQVLException(11638, msg::SyncInvalidItemNumber,
                                {me, FActiveThreads->ItemCount});
        if (--(*FActiveThreadsNumLocks)[index] != 0) return;
        FActiveThreads->Delete(index);
        FActiveThreadsNumLocks->Delete(index);
        const int32_t active = ActiveOf(FState.load());
        FState.store(Pack(active <= 0 ? 0 : active - 1, -1));
    }
    FChanged.notify_all();
}

int32_t TQVLReadWriteThreadSyncByCriticalSections::GetActive() const {
    return ActiveOf(FState.load());
}

int32_t TQVLReadWriteThreadSyncByCriticalSections::GetActiveThreadID() const {
    return ThreadOf(FState.load());
}

uint8_t TQVLReadWriteThreadSyncByCriticalSections::GetMaxWaitReadLevel() const {
    std::lock_guard lock(FSect);
    return FMaxWaitReadLevel;
}

uint8_t TQVLReadWriteThreadSyncByCriticalSections::GetMaxWaitWriteLevel() const {
    std::lock_guard lock(FSect);
    return FMaxWaitWriteLevel;
}

// ---- TQVLSharedReadThreadSync -----------------------------------------------------------------

// One thread's holds of one sync; a thread holds few syncs at once, so a short list per thread,
// kept by value: a hold taken and given back for every row read allocates nothing.
struct TQVLSharedReadThreadSync::THold {
    const TQVLSharedReadThreadSync* Sync = nullptr;
    int32_t Reads = 0;
    int32_t Writes = 0;
};

namespace {
thread_local std::vector<TQVLSharedReadThreadSync::THold>* gHolds = nullptr;
thread_local struct THoldsOwner {
    ~THoldsOwner() {
        delete gHolds;
        gHolds = nullptr;
    }
} gHoldsOwner;
thread_local TQVLSharedReadThreadSync::TBeforeWait gBeforeWait = nullptr;
thread_local void* gBeforeWaitContext = nullptr;
} // namespace

void TQVLSharedReadThreadSync::SetBeforeWait(TBeforeWait Hook, void* Context) noexcept {
    gBeforeWait = Hook;
    gBeforeWaitContext = Context;
}

void TQVLSharedReadThreadSync::BeforeWait() {
    if (gBeforeWait != nullptr) gBeforeWait(gBeforeWaitContext);
}

bool TQVLSharedReadThreadSync::TryEnter(bool Exclusive) noexcept {
    uint64_t state = FState.load();
    if (Exclusive) {
        state = 0;
        return FState.compare_exchange_strong(state, WriterBit);
    }
    while ((state & ~ReaderMask) == 0)
        if (FState.compare_exchange_weak(state, state + 1)) return true;
    return false;
}

bool TQVLSharedReadThreadSync::TryLock(bool Exclusive) {
    if (THold* hold = FindHold()) {
        if (hold->Writes > 0)
            ++hold->Writes;
        else if (!Exclusive)
            ++hold->Reads;
        else
            return false;
        return true;
    }
    return TryFirstHold(Exclusive);
}

bool TQVLSharedReadThreadSync::TryFirstHold(bool Exclusive) {
    THold& hold = NewHold();
    if (!TryEnter(Exclusive)) {
        DropHold(&hold);
        return false;
    }
    (Exclusive ? hold.Writes : hold.Reads) = 1;
    return true;
}

TQVLSharedReadThreadSync::~TQVLSharedReadThreadSync() {
    // A thread that let the destroying one in may still be waking sleepers: it touches the
    // sync until it counts itself out.
    while (FReleasing.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

TQVLSharedReadThreadSync::THold* TQVLSharedReadThreadSync::FindHold() const noexcept {
    if (gHolds == nullptr) return nullptr;
    for (THold& h : *gHolds)
        if (h.Sync == this) return &h;
    return nullptr;
}

// The hold stays where it is until DropHold: a thread takes no other sync's first hold while it
// works on one hold.
TQVLSharedReadThreadSync::THold& TQVLSharedReadThreadSync::NewHold() {
    (void)gHoldsOwner;
    if (gHolds == nullptr) {
        gHolds = new std::vector<THold>();
        gHolds->reserve(16);
    }
    gHolds->push_back(THold{this, 0, 0});
    return gHolds->back();
}

void TQVLSharedReadThreadSync::DropHold(THold* Hold) noexcept {
    const auto at = static_cast<size_t>(Hold - gHolds->data());
    if (at + 1 != gHolds->size()) (*gHolds)[at] = gHolds->back();
    gHolds->pop_back();
}

void TQVLSharedReadThreadSync::WakeSleepers() {
    if (FSleepers.load() == 0) return;
    {
        // A sleeper between its look at the state and its wait holds FGuard: taking it here
        // makes the notification reach it.
        std::lock_guard lock(FGuard);
    }
    FChanged.notify_all();
}

void TQVLSharedReadThreadSync::EnterRead() {
    uint64_t state = FState.load();
    while ((state & ~ReaderMask) == 0)
        if (FState.compare_exchange_weak(state, state + 1)) return;
    std::unique_lock lock(FGuard);
    ++FSleepers;
    for (;;) {
        state = FState.load();
        if ((state & ~ReaderMask) == 0) {
            if (FState.compare_exchange_weak(state, state + 1)) break;
            continue;
        }
        FChanged.wait(lock);
    }
    --FSleepers;
}

void TQVLSharedReadThreadSync::EnterWrite(bool LeavingRead) {
    uint64_t state = FState.load();
    if (LeavingRead) {
        // The only reader, with no writer waiting, becomes the writer in one step.
        while ((state & ~WaiterMask) == 1 && (state & WaiterMask) == 0)
            if (FState.compare_exchange_weak(state, state - 1 + WriterBit)) return;
    } else {
        state = 0;
        if (FState.compare_exchange_strong(state, WriterBit)) return;
    }
    std::unique_lock lock(FGuard);
    ++FSleepers;
    // Counted as a waiting writer (new readers stay out from now on), leaving its read hold.
    FState.fetch_add(LeavingRead ? WaiterUnit - 1 : WaiterUnit);
    if (LeavingRead) {
        // Another reader that waits to write may be waiting for this one.
        lock.unlock();
        FChanged.notify_all();
        lock.lock();
    }
    for (;;) {
        state = FState.load();
        if ((state & ~WaiterMask) == 0) {
            if (FState.compare_exchange_weak(state, state - WaiterUnit + WriterBit)) break;
            continue;
        }
        FChanged.wait(lock);
    }
    --FSleepers;
}

void TQVLSharedReadThreadSync::WaitAndLockForRead() {
    if (THold* hold = FindHold()) {
        // A further hold never waits: a writer waiting for this thread would wait for ever.
        if (hold->Writes > 0)
            ++hold->Writes;
        else
            ++hold->Reads;
        return;
    }
    // A thread about to wait gives back what it holds across its own work first (the hook may
    // drop other holds of this thread: no hold of this one is made before it).
    if (TryFirstHold(false)) return;
    BeforeWait();
    THold& hold = NewHold();
    try {
        EnterRead();
    } catch (...) {
        DropHold(&hold);
        throw;
    }
    hold.Reads = 1;
}

void TQVLSharedReadThreadSync::WaitAndLockForWrite() {
    THold* hold = FindHold();
    if (hold != nullptr && hold->Writes > 0) {
        ++hold->Writes;
        return;
    }
    if (hold == nullptr) {
        if (TryFirstHold(true)) return;
        BeforeWait();
        THold& made = NewHold();
        try {
            EnterWrite(false);
        } catch (...) {
            DropHold(&made);
            throw;
        }
        made.Writes = 1;
        return;
    }
    // A reader that wants to write: its read holds become write holds.
    EnterWrite(true);
    hold->Writes = hold->Reads + 1;
    hold->Reads = 0;
}

void TQVLSharedReadThreadSync::Unlock() {
    THold* hold = FindHold();
    if (hold == nullptr) return;
    if (hold->Writes > 0) {
        if (--hold->Writes > 0) return;
        DropHold(hold);
        FReleasing.fetch_add(1);
        FState.fetch_sub(WriterBit);
        WakeSleepers();
        FReleasing.fetch_sub(1, std::memory_order_release); // nothing of the sync after this
        return;
    }
    if (--hold->Reads > 0) return;
    DropHold(hold);
    FReleasing.fetch_add(1);
    // Only a writer waits for the readers to leave.
    if (((FState.fetch_sub(1) - 1) & ReaderMask) == 0) WakeSleepers();
    FReleasing.fetch_sub(1, std::memory_order_release); // nothing of the sync after this
}

bool TQVLSharedReadThreadSync::Downgrade() {
    THold* hold = FindHold();
    if (hold == nullptr || hold->Writes != 1 || hold->Reads != 0) return false;
    FState.fetch_add(1 - WriterBit);
    hold->Writes = 0;
    hold->Reads = 1;
    WakeSleepers();
    return true;
}

bool TQVLSharedReadThreadSync::HeldByThisThread() const noexcept {
    return FindHold() != nullptr;
}

bool TQVLSharedReadThreadSync::WrittenByThisThread() const noexcept {
    const THold* hold = FindHold();
    return hold != nullptr && hold->Writes > 0;
}

int32_t TQVLSharedReadThreadSync::GetReaderCount() const {
    return static_cast<int32_t>(FState.load() & ReaderMask);
}

} // namespace qvl
