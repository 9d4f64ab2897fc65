// Threads on POSIX threads of a fixed stack size, with cooperative stopping.
#pragma once

#include <atomic>
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qvl {

// The stack of every thread the system starts. Any of them may run SQL: the deepest
// expression the parser accepts (its nesting limit) with the statement parser, routine calls
// and the server's call chain above it must fit, with margin, under the sanitizers too, where
// frames are several times larger. Only the pages a thread touches are committed.
inline constexpr size_t ThreadStackSize = size_t{64} * 1024 * 1024;

// Base of every thread of the system, run on a stack of ThreadStackSize bytes. Execute runs on
// the new thread; it must check
// Terminated() in every loop, since a thread is never killed: Terminate() only asks it to stop.
// No exception escapes Execute: one that does ends the thread and its text is kept in
// FatalMessage().
//
// Two ways to run a thread:
// - Start(): the caller owns the object. A class that derives from TThread and is owned this way
//   calls ShutdownThread() in its own destructor, so that Execute has ended before its members go.
// - StartFreeOnTerminate(): the object owns itself from then on and is freed on its own thread
//   when Execute has returned. It returns the thread's id, not the object, which may be gone
//   at any time.
class TThread {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    // A started thread that the caller owns is told to stop and joined.
    virtual ~TThread();

    void Start();
    static uint32_t StartFreeOnTerminate(std::unique_ptr<TThread> Thread);

    // Asks the thread to stop; wakes it from SleepUnlessTerminated.
    void Terminate();
    bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
    // Id of the running thread (GetCurrentThreadId there), 0 before it started.
    uint32_t ThreadID() const noexcept { return FThreadID.load(std::memory_order_acquire); }
    bool Started() const noexcept { return FStarted; }
    // Execute (and DoTerminate) have returned.
    bool Finished() const noexcept { return FExecuteDone.load(std::memory_order_acquire); }
    // Waits at most MaxWaitMs for Execute to return; true when it has. Only for threads the
    // caller owns (a self-freeing thread may be gone).
    bool WaitFor(uint32_t MaxWaitMs);
    // Text of the exception that ended Execute, empty when none did.
    std::string FatalMessage() const;

protected:
    // Runs on the thread after Execute has returned.
    virtual void DoTerminate() {}
    // Runs on the thread that called Terminate, once, after the flag is set.
    virtual void TerminatedSet() {}
    virtual void Execute() = 0;
    // Tells the thread to stop and waits until it has ended (a thread that the caller owns).
    virtual void ShutdownThread();

    // Runs on the thread after DoTerminate, while the object is still whole and before a
    // self-owning object is freed.
    virtual void ThreadEnding() noexcept {}

    // Sleeps up to Milliseconds, ending early when the thread is told to terminate. Returns
    // false when it has been told to terminate.
    bool SleepUnlessTerminated(uint32_t Milliseconds);

private:
    static void Run(TThread* Thread, std::unique_ptr<TThread> Owned);

    // Starts Body on a new thread with the system's stack size; a detached thread is never
    // joined. Raises std::system_error when the thread cannot be made.
    static pthread_t StartNative(std::unique_ptr<std::function<void()>> Body, bool Detached);
    bool IsCallingThread() const noexcept;

    pthread_t FHandle{};
    bool FJoinable = false; // started by Start and not joined or detached yet
    bool FStarted = false;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FExecuteDone{false};
    std::atomic<uint32_t> FThreadID{0};
    mutable std::mutex FStateGuard;
    std::condition_variable FStateChanged;
    std::string FFatalMessage;
};

} // namespace qvl
