// Worker threads of the system and the process-wide thread registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/thread.h"

namespace qvl {

// Id of the thread that started the thread unit (the main thread).
extern const uint32_t MainThreadRegistryID;

// Milliseconds that the shut-down at process exit waits for worker threads to end.
inline constexpr uint32_t ThreadShutdownWaitTime = 1000;

class TQVLThread;

// Deleter of an owned thread: tells it to stop, waits until its run has ended, then frees it.
struct TQVLThreadStop {
    void operator()(TQVLThread* Thread) const noexcept;
};

// A registered thread owned by its creator: freeing the handle stops the thread, waits for it
// and frees it, on the owner's thread.
template <class T> using TQVLOwnedThread = std::unique_ptr<T, TQVLThreadStop>;

// Base of every worker thread. A TQVLThread stands in the thread registry from its
// construction until its run has ended (it leaves at the end of its run, releasing every
// registered section it still holds). It is run in one of two ways:
// - self-freeing (Start, Create): the thread owns itself and is destroyed on its own thread
//   when Execute returns; only its id is handed out;
// - owned (StartOwned, CreateOwned): the creator keeps a TQVLOwnedThread handle; the object
//   outlives its run, and the owner stops it, waits for it and frees it (freeing the handle
//   does all three).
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

    // Starts a thread made suspended that stays owned by the caller.
    template <class T> static TQVLOwnedThread<T> StartOwned(std::unique_ptr<T> Thread) {
        static_assert(std::is_base_of_v<TQVLThread, T>);
        if (Thread) Thread->StartOwnedRun();
        return TQVLOwnedThread<T>(Thread.release());
    }

    // Makes a T, starts it at once and hands it to the caller, who owns it.
    template <class T, class... Args> static TQVLOwnedThread<T> CreateOwned(Args&&... args) {
        return StartOwned(std::make_unique<T>(std::forward<Args>(args)...));
    }

    // For an owned thread: tells it to terminate and waits until its run has ended (at once on
    // the thread itself, which cannot wait for its own end). Execute must notice the request:
    // nothing is killed.
    void StopAndWait();

    bool IsTerminated() const noexcept { return Terminated(); }

    // Set when the object is destroyed.
    std::atomic<bool> FFinished{false};
    // Set and tested by the socket listener threads.
    std::atomic<bool> FRecreate{false};

protected:
    // Releases the sections the thread still holds and leaves the registry, before the object
    // is freed or handed back to its owner.
    void ThreadEnding() noexcept override;

private:
    void StartOwnedRun();

    using TThread::Start; // StartOwned and Start are the ways to run a registered thread
    using TThread::StartFreeOnTerminate;
};

// Runs Action on the registered thread of that id under the registry's lock, which keeps the
// object whole meanwhile; false when there is none. Action must not wait for that thread or for
// any other to end (an ending thread needs the lock to leave); it may call the registry again.
bool FindRegisteredThread(uint32_t ThreadID, const std::function<void(TQVLThread&)>& Action);

// The registered thread the caller runs in, or nullptr (the main thread, a plain thread, or a
// thread whose run has ended). Safe without a lock: a thread's object lives at least as long as
// its run.
TQVLThread* CurrentRegisteredThread();

// Whether a registered thread of that id is running.
bool IsRegisteredThread(uint32_t ThreadID);

// Tells the registered thread of that id to terminate; false when there is none. Safe while
// the thread ends: the registry's lock keeps it whole.
bool TerminateRegisteredThread(uint32_t ThreadID);

// Number of registered threads (live TQVLThread objects).
int32_t RegisteredThreadCount();

// Waits at most MaxWaitMs until no registered thread has that id; true when none has.
bool WaitForThreadEnd(uint32_t ThreadID, uint32_t MaxWaitMs);

// Tells every registered thread to stop, from the last registered to the first, then waits at
// most MaxWaitMs (without holding the registry) for all of them to end. Nothing is killed and
// nothing is freed: a thread that does not end in time keeps running, and its objects stay
// alive; owned threads stay with their owners. Returns true when every thread has ended.
bool ShutdownThreads(uint32_t MaxWaitMs);

} // namespace qvl
