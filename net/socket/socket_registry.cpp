/*
 * Keeps a mutex-guarded list of stop callbacks, keyed by owner address, which StopAll runs one
 * after another in order of registration.
 */
#include "net/socket/socket_registry.h"

#include <algorithm>

namespace qvl {

TQVLSocketThreadRegistry& TQVLSocketThreadRegistry::Instance() {
    static TQVLSocketThreadRegistry registry;
    return registry;
}

void TQVLSocketThreadRegistry::Register(const void* Owner, std::string What, TStop Stop) {
    std::lock_guard<std::mutex> guard(FLock);
    FEntries.push_back({Owner, std::move(What), std::move(Stop)});
}

void TQVLSocketThreadRegistry::Unregister(const void* Owner) {
    std::lock_guard<std::mutex> guard(FLock);
    // Every entry of the owner goes; an owner with none changes nothing.
    FEntries.erase(std::remove_if(FEntries.begin(), FEntries.end(),
                                  [Owner](const TEntry& e) { return e.Owner == Owner; }),
                   FEntries.end());
}

size_t TQVLSocketThreadRegistry::Count() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FEntries.size();
}

std::vector<std::string> TQVLSocketThreadRegistry::StopAll(uint32_t WaitMilliseconds) {
    // The lock is held while stopping, so no registered object can go meanwhile; a socket's Stop
    // never takes it.
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::string> left;
    // The waits add up: three sockets that each use their full 5000 ms hold the caller, and the
    // lock, for 15 seconds.
    for (const auto& entry : FEntries) {
        bool ended = false;
        try {
            ended = entry.Stop(WaitMilliseconds);
        } catch (...) {
        }
        // A callback that threw left ended false, so its socket is listed as still running.
        if (!ended) left.push_back(entry.What);
    }
    return left;
}

} // namespace qvl
