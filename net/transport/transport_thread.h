// The worker threads of the transport: each runs on a thread of the system's stack size and owns
// itself; the manager keeps a shared control object in place of the thread. Closing a thread
// asks it to stop and waits on a condition variable; a thread that does not stop is reported
// and left running with everything it uses, never killed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qvl {

// The worker threads a manager counts, shared with the threads so that a thread that outlives
// its manager still counts itself down safely.
class TQVLThreadCounter {
public:
    void Inc();
    void Dec();
    int32_t Count() const;
    void Set(int32_t Value);
    // Waits at most Milliseconds until the count is below Limit; True when it is.
    bool WaitBelow(int32_t Limit, uint32_t Milliseconds);

private:
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    int32_t FCount = 0;
};

// What the manager holds of one running thread.
class TQVLThreadControl {
public:
    explicit TQVLThreadControl(std::string Name) : FName(std::move(Name)) {}
    void Terminate();
    bool Terminated() const;
    // Sleeps up to Milliseconds; False when the thread has been told to terminate.
    bool SleepUnlessTerminated(uint32_t Milliseconds);
    // Waits at most Milliseconds for the thread to end; True when it has.
    bool WaitEnded(uint32_t Milliseconds);
    bool Ended() const;
    uint32_t ThreadID() const;
    // "Server" or "Client", the kind text, the thread id, "/" and the thread's handle.
    std::string Name() const;

private:
    friend class TQVLTransportThreadRunner;
    void MarkStarted(uint32_t ThreadID, uint64_t Handle);
    void MarkEnded();

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::string FName;
    uint32_t FThreadID = 0;
    uint64_t FHandle = 0;
    // Set under FLock (the sleeps wait on it there), read without it: a command thread asks
    // at every command whether it was told to stop.
    std::atomic<bool> FTerminated{false};
    bool FEnded = false;
};

using TQVLThreadRef = std::shared_ptr<TQVLThreadControl>;

// Starts Body on a new self-owning thread counted in Counter (raised before the start, lowered
// when Body has returned). Body runs with the thread's control; an exception that leaves it is
// passed to OnError when set. Name is the prefix of the thread's report name ("Server" + the
// kind text). Raises when the thread cannot be started (the count is given back).
TQVLThreadRef StartTransportThread(std::shared_ptr<TQVLThreadCounter> Counter, std::string Name,
                                   std::function<void(TQVLThreadControl&)> Body,
                                   std::function<void(const std::string&)> OnError = nullptr);

} // namespace qvl
