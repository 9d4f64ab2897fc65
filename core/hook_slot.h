#pragma once
// One installed hook (a factory or callback a higher layer sets at start-up), read and replaced
// under a lock of its own, so that installing it never races with a caller reading it.
#include <mutex>
#include <utility>

namespace qvl {

template <typename THook> class TQVLHookSlot {
public:
    // Installs New and hands back the hook it replaces.
    THook Swap(THook New) {
        std::lock_guard<std::mutex> guard(FLock);
        THook old = std::move(FHook);
        FHook = std::move(New);
        return old;
    }
    // A copy of the installed hook (empty when none is).
    THook Get() {
        std::lock_guard<std::mutex> guard(FLock);
        return FHook;
    }

private:
    std::mutex FLock;
    THook FHook;
};

} // namespace qvl
