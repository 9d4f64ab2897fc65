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

bool TCriticalSection::Leave() {
    const uint32_t me = GetCurrentThreadId();
    bool wake = false;
    {
        std::lock_guard lock(FGuard);
        if (FOwner != me || FDepth <= 0) return false;
        if (--FDepth == 0) {
            FOwner = 0;
            wake = FWaiters > 0;
        }
    }
    if (wake) FFreed.notify_one();
    return true;
}

int32_t TCriticalSection::ReleaseOwnedBy(uint32_t ThreadID) {
    int32_t levels = 0;
    bool wake = false;
    {
        std::lock_guard lock(FGuard);
        if (ThreadID == 0 || FOwner != ThreadID) return 0;
        levels = FDepth;
        FDepth = 0;
        FOwner = 0;
        wake = FWaiters > 0;
    }
    if (wake) FFreed.notify_one();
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

} // namespace qvl
