/*
 * Runs an object's Execute on a new POSIX thread and lets other threads stop it or wait for it.
 * Start and StartFreeOnTerminate wrap a call of Run in a heap-allocated function, StartNative
 * passes that to RunBody, and Run takes the object through Execute, DoTerminate and ThreadEnding.
 * FStateGuard and FStateChanged link the two sides: Terminate and Run signal,
 * SleepUnlessTerminated and WaitFor wait.
 */
#include "platform/thread.h"

#include <chrono>
#include <exception>
#include <future>
#include <system_error>

#include "platform/ticks.h"

namespace qvl {

namespace {

void* RunBody(void* Arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(Arg));
    (*body)();
    return nullptr;
}

} // namespace

pthread_t TThread::StartNative(std::unique_ptr<std::function<void()>> Body, bool Detached) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
    rc = pthread_attr_setstacksize(&attr, ThreadStackSize);
    if (rc == 0 && Detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t handle{};
    // Body is only lent here: if creation fails it still owns the function and frees it, with
    // everything the function captured.
    if (rc == 0) rc = pthread_create(&handle, &attr, RunBody, Body.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
    Body.release(); // the new thread owns it now
    return handle;
}

bool TThread::IsCallingThread() const noexcept {
    return pthread_equal(FHandle, pthread_self()) != 0;
}

// Derived members are already gone by now, which is why a derived class has to shut down first. A
// thread cannot join itself, so an object destroyed on its own thread is detached instead.
TThread::~TThread() {
    if (FJoinable) {
        if (IsCallingThread()) {
            pthread_detach(FHandle);
            FJoinable = false;
        } else {
            TThread::ShutdownThread();
        }
    }
}

void TThread::Run(TThread* Thread, std::unique_ptr<TThread> Owned) {
    try {
        Thread->Execute();
    } catch (const std::exception& e) {
        std::lock_guard lock(Thread->FStateGuard);
        Thread->FFatalMessage = e.what();
    } catch (...) {
        std::lock_guard lock(Thread->FStateGuard);
        Thread->FFatalMessage = "Unknown exception";
    }
    try {
        Thread->DoTerminate();
    } catch (...) {
    }
    Thread->ThreadEnding();
    {
        // Set under the lock, so that WaitFor cannot test the flag, miss the notification and then
        // sleep until its timeout.
        std::lock_guard lock(Thread->FStateGuard);
        Thread->FExecuteDone.store(true, std::memory_order_release);
    }
    Thread->FStateChanged.notify_all();
    try {
        Owned.reset(); // a self-owning thread is freed here, on its own thread
    } catch (...) {
    }
}

void TThread::Start() {
    if (FStarted) return;
    FStarted = true;
    std::promise<void> idKnown;
    auto ready = idKnown.get_future();
    auto body = std::make_unique<std::function<void()>>(
        [this, known = std::make_shared<std::promise<void>>(std::move(idKnown))]() {
            FThreadID.store(GetCurrentThreadId(), std::memory_order_release);
            known->set_value();
            Run(this, nullptr);
        });
    try {
        FHandle = StartNative(std::move(body), false);
    } catch (...) {
        // Lets Start be tried again after a failure.
        FStarted = false;
        throw;
    }
    FJoinable = true;
    // Once Start returns, ThreadID() is known to be non-zero.
    ready.wait();
}

uint32_t TThread::StartFreeOnTerminate(std::unique_ptr<TThread> Thread) {
    TThread* raw = Thread.get();
    if (raw == nullptr) return 0;
    if (raw->FStarted) return Thread.release()->ThreadID(); // already running: owned elsewhere
    // FJoinable stays false on this path, so the destructor that Run triggers neither joins nor
    // detaches.
    raw->FStarted = true;
    std::promise<uint32_t> idKnown;
    auto ready = idKnown.get_future();
    // std::function needs a copyable callable: the object and the promise travel in shared
    // holders, and the object is moved out of its holder on the thread.
    auto owned = std::make_shared<std::unique_ptr<TThread>>(std::move(Thread));
    auto body = std::make_unique<std::function<void()>>(
        [raw, owned, known = std::make_shared<std::promise<uint32_t>>(std::move(idKnown))]() {
            const uint32_t id = GetCurrentThreadId();
            raw->FThreadID.store(id, std::memory_order_release);
            known->set_value(id);
            Run(raw, std::move(*owned));
        });
    StartNative(std::move(body), true); // on failure the object goes with the body
    return ready.get();                 // the object may already be gone: only its id is returned
}

void TThread::Terminate() {
    if (FTerminated.exchange(true, std::memory_order_acq_rel)) return;
    {
        // A sleeper holds the lock from its test of the flag until it waits, so taking the lock
        // here keeps the notification from falling in between.
        std::lock_guard lock(FStateGuard); // pairs with the predicate check of a sleeper
    }
    FStateChanged.notify_all();
    try {
        TerminatedSet();
    } catch (...) {
    }
}

bool TThread::WaitFor(uint32_t MaxWaitMs) {
    if (!FStarted) return true;
    std::unique_lock lock(FStateGuard);
    return FStateChanged.wait_for(lock, std::chrono::milliseconds(MaxWaitMs),
                                  [this] { return Finished(); });
}

std::string TThread::FatalMessage() const {
    std::lock_guard lock(FStateGuard);
    return FFatalMessage;
}

void TThread::ShutdownThread() {
    Terminate();
    // Called on the thread itself, this only requests the stop. FJoinable is cleared after the
    // join, so a second call does not join again.
    if (FJoinable && !IsCallingThread()) {
        pthread_join(FHandle, nullptr);
        FJoinable = false;
    }
}

bool TThread::SleepUnlessTerminated(uint32_t Milliseconds) {
    std::unique_lock lock(FStateGuard);
    // The predicate is tested before the first wait, so after an earlier Terminate this returns
    // false at once; a spurious wake-up goes back to sleep.
    FStateChanged.wait_for(lock, std::chrono::milliseconds(Milliseconds),
                           [this] { return Terminated(); });
    return !Terminated();
}

} // namespace qvl
