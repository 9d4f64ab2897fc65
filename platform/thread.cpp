#include "platform/thread.h"

#include <chrono>
#include <exception>
#include <future>

#include "platform/ticks.h"

namespace qvl {

TThread::~TThread() {
    if (FThread.joinable()) {
        if (FThread.get_id() == std::this_thread::get_id())
            FThread.detach();
        else
            TThread::ShutdownThread();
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
    FThread = std::thread([this, known = std::move(idKnown)]() mutable {
        FThreadID.store(GetCurrentThreadId(), std::memory_order_release);
        known.set_value();
        Run(this, nullptr);
    });
    ready.wait();
}

uint32_t TThread::StartFreeOnTerminate(std::unique_ptr<TThread> Thread) {
    TThread* raw = Thread.get();
    if (raw == nullptr) return 0;
    if (raw->FStarted) return Thread.release()->ThreadID(); // already running: owned elsewhere
    raw->FStarted = true;
    std::promise<uint32_t> idKnown;
    auto ready = idKnown.get_future();
    std::thread t([raw, owned = std::move(Thread), known = std::move(idKnown)]() mutable {
        const uint32_t id = GetCurrentThreadId();
        raw->FThreadID.store(id, std::memory_order_release);
        known.set_value(id);
        Run(raw, std::move(owned));
    });
    t.detach();
    return ready.get(); // the object may already be gone: only its id is returned
}

void TThread::Terminate() {
    if (FTerminated.exchange(true, std::memory_order_acq_rel)) return;
    {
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
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

bool TThread::SleepUnlessTerminated(uint32_t Milliseconds) {
    std::unique_lock lock(FStateGuard);
    FStateChanged.wait_for(lock, std::chrono::milliseconds(Milliseconds),
                           [this] { return Terminated(); });
    return !Terminated();
}

} // namespace qvl
