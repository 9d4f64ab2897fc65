#include "platform/critical_section.h"

#include "platform/ticks.h"

namespace qvl {

void TCriticalSection::Enter() {
    const uint32_t me = GetCurrentThreadId();
    std::unique_lock lock(FGuard);
    if (FOwner != me) {
        ++FWaiters;
        FFreed.wait(lock, [this] { return FOwner == 0; });
        --FWaiters;
        FOwner = me;
    }
    ++FDepth;
}

bool TCriticalSection::TryEnter() {
    const uint32_t me = GetCurrentThreadId();
    std::lock_guard lock(FGuard);
    if (FOwner != 0 && FOwner != me) return false;
    FOwner = me;
    ++FDepth;
    return true;
}

// Waiters are woken while FGuard is still held: once it is released, the next owner may free
// the section (a page freed by the thread that entered its lock after this one), so nothing of
// the object may be touched afterwards.
bool TCriticalSection::Leave() {
    const uint32_t me = GetCurrentThreadId();
    std::lock_guard lock(FGuard);
    if (FOwner != me || FDepth <= 0) return false;
    if (--FDepth == 0) {
        FOwner = 0;
        if (FWaiters > 0) FFreed.notify_one();
    }
    return true;
}

int32_t TCriticalSection::ReleaseOwnedBy(uint32_t ThreadID) {
    std::lock_guard lock(FGuard);
    if (ThreadID == 0 || FOwner != ThreadID) return 0;
    const int32_t levels = FDepth;
    FDepth = 0;
    FOwner = 0;
    if (FWaiters > 0) FFreed.notify_one();
    return levels;
}

uint32_t TCriticalSection::OwningThread() const {
    std::lock_guard lock(FGuard);
    return FOwner;
}

int32_t TCriticalSection::RecursionCount() const {
    std::lock_guard lock(FGuard);
    return FDepth;
}

void TTimedMutex::lock() {
    std::unique_lock guard(FGuard);
    FFreed.wait(guard, [this] { return !FHeld; });
    FHeld = true;
}

bool TTimedMutex::try_lock() {
    std::lock_guard guard(FGuard);
    if (FHeld) return false;
    FHeld = true;
    return true;
}

// Notified under the guard, as TCriticalSection::Leave does: the next holder may free the object.
void TTimedMutex::unlock() {
    std::lock_guard guard(FGuard);
    FHeld = false;
    FFreed.notify_one();
}

} // namespace qvl
