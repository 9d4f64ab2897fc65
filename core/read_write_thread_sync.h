// Reader/writer locks of the shared engine objects, and a variant with the same interface over
// one critical section for objects that only need mutual exclusion.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/growable_arrays.h"
#include "platform/critical_section.h"

namespace qvl {

// Every acquisition is paired with one Unlock by the same thread.
class TQVLReadWriteThreadSync {
public:
    explicit TQVLReadWriteThreadSync(void* pOwner = nullptr) : FOwner(pOwner) {}
    TQVLReadWriteThreadSync(const TQVLReadWriteThreadSync&) = delete;
    TQVLReadWriteThreadSync& operator=(const TQVLReadWriteThreadSync&) = delete;
    virtual ~TQVLReadWriteThreadSync() = default;

    // WaitAndLockForWrite when Exclusive, else WaitAndLockForRead.
    void Lock(bool Exclusive) {
        if (Exclusive)
            WaitAndLockForWrite();
        else
            WaitAndLockForRead();
    }

    virtual void WaitAndLockForRead() = 0;
    virtual void WaitAndLockForWrite() = 0;
    virtual void Unlock() = 0;

    void* GetOwner() const noexcept { return FOwner; }
    const std::string& GetOwnerName() const noexcept { return FOwnerName; }

protected:
    void* FOwner;
    std::string FOwnerName;
};

// Holds a reader/writer sync from construction to the end of the scope: for writing when
// Exclusive, else for reading. Unlock() gives it back early (once).
class TQVLSyncLock {
public:
    TQVLSyncLock(TQVLReadWriteThreadSync& Sync, bool Exclusive) : FSync(&Sync) {
        FSync->Lock(Exclusive);
    }
    ~TQVLSyncLock() { Unlock(); }
    TQVLSyncLock(const TQVLSyncLock&) = delete;
    TQVLSyncLock& operator=(const TQVLSyncLock&) = delete;

    void Unlock() noexcept {
        if (FSync != nullptr) {
            TQVLReadWriteThreadSync* sync = FSync;
            FSync = nullptr;
            sync->Unlock();
        }
    }

private:
    TQVLReadWriteThreadSync* FSync;
};

// The two kinds of TQVLSyncLock by name.
class TQVLReadLock : public TQVLSyncLock {
public:
    explicit TQVLReadLock(TQVLReadWriteThreadSync& Sync) : TQVLSyncLock(Sync, false) {}
};

class TQVLWriteLock : public TQVLSyncLock {
public:
    explicit TQVLWriteLock(TQVLReadWriteThreadSync& Sync) : TQVLSyncLock(Sync, true) {}
};

// Many readers at once; one writer, which may take further write and read locks at once, ahead
// of every waiter. Waiters of one kind go in the order of how long they have waited (wait
// levels), and a wait longer than MaxSyncWaitTime fails with 12362 (read) or 12363 (write),
// leaving the lock as it was.
//
// The holder count and the first holder's thread id form one atomic word. While nobody waits, a
// reader or writer takes and gives back the lock with one compare-and-swap, without the guard
// mutex. A thread that cannot enter waits on a condition variable under the guard mutex: it is
// woken when the lock becomes free (or a waiter's entry lowers the wait level), and at the latest
// when its wait level grows, so that the levels it records stay current.
//
// With nesting (not used by the engine) any holder may re-enter, a sole reader may upgrade to
// writing, and there is no time-out.
class TQVLReadWriteThreadSyncByCriticalSections : public TQVLReadWriteThreadSync {
public:
    // The owner's name for diagnostics: OwnerClassName ("NULL Pointer" without an owner), then
    // " - " and OwnerDesc when given, then " - " and the owner's address in hexadecimal.
    TQVLReadWriteThreadSyncByCriticalSections(bool bAllowNestedLocks, void* pOwner,
                                              std::string_view OwnerClassName,
                                              std::string_view OwnerDesc = {});

    void WaitAndLockForRead() override;
    void WaitAndLockForWrite() override;
    // Releases one acquisition. Without nesting, an Unlock of a free lock changes nothing (and
    // asserts in debug builds); with nesting, an Unlock by a thread that holds nothing raises
    // 11638.
    void Unlock() override;

    // State, for diagnostics and tests.
    int32_t GetActive() const;
    int32_t GetActiveThreadID() const;
    uint8_t GetMaxWaitReadLevel() const;
    uint8_t GetMaxWaitWriteLevel() const;
    bool GetAllowNestedLocks() const noexcept { return FAllowNestedLocks; }

private:
    // The state word: FActive in the low half, FActiveThreadID in the high half.
    static constexpr uint64_t Pack(int32_t Active, int32_t ThreadID) noexcept {
        return uint64_t{static_cast<uint32_t>(ThreadID)} << 32 | static_cast<uint32_t>(Active);
    }
    static constexpr int32_t ActiveOf(uint64_t State) noexcept {
        return static_cast<int32_t>(static_cast<uint32_t>(State));
    }
    static constexpr int32_t ThreadOf(uint64_t State) noexcept {
        return static_cast<int32_t>(static_cast<uint32_t>(State >> 32));
    }
    // One attempt without the wait-level test: the writer's re-entry, or an entry the holders
    // allow. False when the holders keep Write (or a reader) out.
    bool TryEnter(bool Write, int32_t Me) noexcept;
    void Acquire(bool Write);
    void NestedAcquire(bool Write);
    void NestedUnlock();
    int32_t IndexOfActiveThread(int32_t ThreadID) const;
    // Wakes every waiter; takes the guard mutex so that no waiter misses it.
    void WakeWaiters();

    // Guards the wait levels, the waiters and (with nesting) the thread lists; the state word
    // changes under it only while waiters exist or with nesting.
    mutable std::mutex FSect;
    std::condition_variable FChanged;
    // FActive: > 0 readers in force; < 0 write mode, its absolute value the writer's depth; 0
    // free. FActiveThreadID: first thread that acquired the lock since it was last free (the
    // writer in write mode), -1 when free.
    std::atomic<uint64_t> FState{Pack(0, -1)};
    // Threads inside a wait; while there are any, every acquisition goes through FSect.
    std::atomic<int32_t> FWaiters{0};
    uint8_t FMaxWaitReadLevel = 0;
    uint8_t FMaxWaitWriteLevel = 0;
    const bool FAllowNestedLocks;
    int32_t FNumWantToRead = 0;
    int32_t FNumWantToWrite = 0;
    // Nesting mode only: the holding threads and how many acquisitions each holds.
    std::unique_ptr<TQVLIntegerArray> FActiveThreads;
    std::unique_ptr<TQVLInt64Array> FActiveThreadsNumLocks;
};

// One re-entrant critical section for every mode: readers exclude each other, any holder may
// re-enter, and there is no time-out.
class TQVLReadWriteThreadSyncBySingleCriticalSection : public TQVLReadWriteThreadSync {
public:
    explicit TQVLReadWriteThreadSyncBySingleCriticalSection(void* pOwner = nullptr)
        : TQVLReadWriteThreadSync(pOwner) {}

    void WaitAndLockForRead() override { FSect.Enter(); }
    void WaitAndLockForWrite() override { FSect.Enter(); }
    // A thread that does not hold the section changes nothing.
    void Unlock() override { FSect.Leave(); }

    const TCriticalSection& Section() const noexcept { return FSect; }

private:
    TCriticalSection FSect;
};

// The sync of one table's sessions: readers share it, a writer excludes everyone else. Every
// hold is re-entrant on its thread: a writer may take further write and read holds, a reader
// further read holds. A reader that asks to write becomes the writer at once when it is the only
// reader; otherwise it gives its read holds back, waits as any writer, and holds them all as
// write holds afterwards (two readers that both want to write never wait for each other). Once a
// thread writes, it stays the writer until it gave back every hold, whichever order they end in.
// A waiting writer keeps new readers out (their first hold); a thread's further holds never wait.
// No time-out.
class TQVLSharedReadThreadSync : public TQVLReadWriteThreadSync {
public:
    explicit TQVLSharedReadThreadSync(void* pOwner = nullptr) : TQVLReadWriteThreadSync(pOwner) {}
    ~TQVLSharedReadThreadSync() override;

    void WaitAndLockForRead() override;
    void WaitAndLockForWrite() override;
    // Releases one hold of this thread; a thread that holds nothing changes nothing.
    void Unlock() override;
    // The writer that holds exactly one write hold and no other becomes a reader with one read
    // hold, without letting another writer in between; false (nothing changed) otherwise.
    bool Downgrade();

    // This thread's holds (for tests and assertions).
    bool HeldByThisThread() const noexcept;
    bool WrittenByThisThread() const noexcept;
    // Threads that hold it for reading now (for tests).
    int32_t GetReaderCount() const;

    // Whether a thread waits for it now (a hint: it may change at once).
    bool HasWaiters() const noexcept {
        return (FState.load(std::memory_order_relaxed) & WaiterMask) != 0 ||
               FSleepers.load(std::memory_order_relaxed) > 0;
    }

    // A first hold of this thread taken without waiting: false, with nothing taken, when the
    // hold would wait (a further hold of a thread that holds the sync is taken as by Lock,
    // except that a reader asking to write is refused).
    bool TryLock(bool Exclusive);

    // Called on this thread before a first hold of any such sync waits, with no hold of that
    // sync taken yet: a thread that holds syncs across work of its own (a read run) gives them
    // back there, so that it never waits while holding them. Null: nothing is called.
    using TBeforeWait = void (*)(void* Context);
    static void SetBeforeWait(TBeforeWait Hook, void* Context) noexcept;

    // One thread's holds of one sync (kept per thread).
    struct THold;

private:
    THold* FindHold() const noexcept;
    THold& NewHold();
    void DropHold(THold* Hold) noexcept;

    // Readers in the low 32 bits, the writer's bit above them, the waiting writers above that.
    // A thread enters and leaves with one atomic step while nobody waits; a thread that cannot
    // enter sleeps on FChanged, under FGuard, counted in FSleepers.
    static constexpr uint64_t ReaderMask = 0xFFFFFFFFu;
    static constexpr uint64_t WriterBit = uint64_t{1} << 32;
    static constexpr uint64_t WaiterUnit = uint64_t{1} << 33;
    static constexpr uint64_t WaiterMask = ~(ReaderMask | WriterBit);
    void EnterRead();
    void EnterWrite(bool LeavingRead);
    bool TryEnter(bool Exclusive) noexcept;
    bool TryFirstHold(bool Exclusive);
    static void BeforeWait();
    void WakeSleepers();
    std::atomic<uint64_t> FState{0};
    std::atomic<int32_t> FSleepers{0};
    // Threads between their release and the end of their wake-up of the sleepers: the thread
    // that gets the sync next may free it at once (the last session of a dropped table), so
    // the destructor waits for them to leave.
    std::atomic<int32_t> FReleasing{0};
    std::mutex FGuard;
    std::condition_variable FChanged;
};

} // namespace qvl
