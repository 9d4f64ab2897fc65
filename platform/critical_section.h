// Thread locks of the platform layer: a re-entrant critical section that knows the thread that
// holds it and how deep, and a mutex whose wait can be bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qvl {

// The owner enters as often as it likes and must leave as often. Any thread can ask who holds
// the section; a thread that never entered cannot leave it. `ReleaseOwnedBy` gives up every
// level that one thread holds at once, so that sections held by a thread that is ending (or
// told to end) can be freed by whoever tidies up after it.
class TCriticalSection {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    // Blocks until the calling thread holds the section; re-entry by the owner never blocks.
    void Enter();
    // Enters when that is possible at once; returns whether it did.
    bool TryEnter();
    // Leaves one level. A thread that does not hold the section changes nothing (false).
    bool Leave();
    // Leaves every level held by ThreadID; returns the number of levels left (0 when the
    // section was not held by that thread).
    int32_t ReleaseOwnedBy(uint32_t ThreadID);

    // Id of the holding thread, 0 when the section is free.
    uint32_t OwningThread() const;
    // How many times the owner has entered it (0 when free).
    int32_t RecursionCount() const;
    bool IsHeld() const { return OwningThread() != 0; }

private:
    mutable std::mutex FGuard;
    std::condition_variable FFreed;
    uint32_t FOwner = 0;
    int32_t FDepth = 0;
    int32_t FWaiters = 0;
};

// A plain (not re-entrant) mutex whose wait can be bounded, built on a condition variable: the
// library's timed mutex waits through a call that the thread checker cannot follow. Lockable,
// with try_lock_for, so `std::unique_lock` takes it.
class TTimedMutex {
public:
    TTimedMutex() = default;
    TTimedMutex(const TTimedMutex&) = delete;
    TTimedMutex& operator=(const TTimedMutex&) = delete;

    void lock();
    bool try_lock();
    template <typename TRep, typename TPeriod>
    bool try_lock_for(const std::chrono::duration<TRep, TPeriod>& Wait) {
        std::unique_lock guard(FGuard);
        if (!FFreed.wait_for(guard, Wait, [this] { return !FHeld; })) return false;
        FHeld = true;
        return true;
    }
    void unlock();

private:
    std::mutex FGuard;
    std::condition_variable FFreed;
    bool FHeld = false;
};

// Holds a critical section from construction to the end of the scope.
class TCriticalSectionLock {
public:
    explicit TCriticalSectionLock(TCriticalSection& Section) : FSection(Section) {
        FSection.Enter();
    }
    ~TCriticalSectionLock() { FSection.Leave(); }
    TCriticalSectionLock(const TCriticalSectionLock&) = delete;
    TCriticalSectionLock& operator=(const TCriticalSectionLock&) = delete;

private:
    TCriticalSection& FSection;
};

} // namespace qvl
