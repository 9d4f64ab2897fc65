// Worker threads of the system and the process-wide thread registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/thread.h"

namespace qvl {

// Id of the thread that started the thread unit (the main thread).
extern const uint32_t MainThreadRegistryID;

// Milliseconds that the shut-down at process exit waits for worker threads to end.
inline constexpr uint32_t ThreadShutdownWaitTime = 1000;

// Base of every worker thread. A TQVLThread stands in the thread registry from its
// construction until its run has ended (it leaves just before it is destroyed). It always frees
// itself: the owner hands it over with Start (or makes and starts it at once with Create), and it
// is destroyed on its own thread when Execute returns, releasing every registered section it still
// holds.
class TQVLThread : public TThread {
public:
    TQVLThread();
    ~TQVLThread() override;

    // Starts a thread made suspended (kept in a unique_ptr until now); it owns itself from here
    // and may end at any time, so its id is returned, not the object (see
    // TerminateRegisteredThread and FindRegisteredThread).
    static uint32_t Start(std::unique_ptr<TQVLThread> Thread);

    // Makes a T and starts it at once; returns its thread id.
    template <class T, class... Args> static uint32_t Create(Args&&... args) {
        return Start(std::make_unique<T>(std::forward<Args>(args)...));
    }

    bool IsTerminated() const noexcept { return Terminated(); }

    // Set when the object is destroyed.
    std::atomic<bool> FFinished{false};
    // Set and tested by the socket listener threads.
    std::atomic<bool> FRecreate{false};

protected:
    // Releases the sections the thread still holds and leaves the registry, before the object
    // is freed.
    void ThreadEnding() noexcept override;

private:
    using TThread::Start; // a registered thread always frees itself
    using TThread::StartFreeOnTerminate;
};

// The registered thread of that id, or nullptr. The object may end at any time unless it is
// the calling thread's own.
TQVLThread* FindRegisteredThread(uint32_t ThreadID);

// Tells the registered thread of that id to terminate; false when there is none. Safe while
// the thread ends: the registry's lock keeps it whole.
bool TerminateRegisteredThread(uint32_t ThreadID);

// Number of registered threads (live TQVLThread objects).
int32_t RegisteredThreadCount();

// Waits at most MaxWaitMs until no registered thread has that id; true when none has.
bool WaitForThreadEnd(uint32_t ThreadID, uint32_t MaxWaitMs);

// Tells every registered thread to stop, from the last registered to the first, then waits at
// most MaxWaitMs (without holding the registry) for all of them to end. Nothing is killed: a
// thread that does not end in time keeps running, and its objects stay alive. Returns true
// when every thread has ended.
bool ShutdownThreads(uint32_t MaxWaitMs);

} // namespace qvl
