// The socket thread registry: every socket object with a receive thread is registered while it
// lives, so that shut-down can stop them all. Stopping is cooperative with a bounded wait: a
// thread that does not end in time is reported and left running, never killed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qvl {

class TQVLSocketThreadRegistry {
public:
    // Stops one socket's receive thread within the wait given; true when it has ended.
    using TStop = std::function<bool(uint32_t WaitMilliseconds)>;

    // The registry of the process.
    static TQVLSocketThreadRegistry& Instance();

    // Registers a socket (Owner is its key, What names it in reports).
    void Register(const void* Owner, std::string What, TStop Stop);
    // Unregisters a socket; waits while a StopAll is stopping it, so the object outlives that.
    void Unregister(const void* Owner);
    size_t Count() const;
    // Stops every registered socket, each within WaitMilliseconds, and returns the names of
    // those whose thread is still running. Raises nothing.
    std::vector<std::string> StopAll(uint32_t WaitMilliseconds = 5000);

private:
    struct TEntry {
        const void* Owner;
        std::string What;
        TStop Stop;
    };
    mutable std::mutex FLock;
    std::vector<TEntry> FEntries;
};

} // namespace qvl
