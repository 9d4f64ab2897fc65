#include "core/qvl_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/registered_critical_section.h"
#include "platform/ticks.h"

namespace qvl {

namespace {

// Recursive, so that a thread's TerminatedSet, run under the registry's lock at shut-down, may
// look threads up.
struct ThreadRegistry {
    std::recursive_mutex Guard;
    std::condition_variable_any Changed;
    std::vector<TQVLThread*> Items; // in creation order
};

// Never destroyed, so that threads still running while the process exits find it intact.
ThreadRegistry& Threads() {
    static ThreadRegistry* registry = new ThreadRegistry;
    return *registry;
}

// At process exit, worker threads still alive are asked to stop and given a bounded time.
struct ThreadUnitShutdown {
    ~ThreadUnitShutdown() { ShutdownThreads(ThreadShutdownWaitTime); }
} threadUnitShutdown;

} // namespace

const uint32_t MainThreadRegistryID = GetCurrentThreadId();

TQVLThread::TQVLThread() {
    ThreadRegistry& registry = Threads();
    std::lock_guard lock(registry.Guard);
    registry.Items.push_back(this);
}

namespace {

void RemoveFromRegistry(TQVLThread* thread) {
    ThreadRegistry& registry = Threads();
    {
        std::lock_guard lock(registry.Guard);
        auto it = std::find(registry.Items.rbegin(), registry.Items.rend(), thread);
        if (it != registry.Items.rend()) registry.Items.erase(std::next(it).base());
    }
    registry.Changed.notify_all();
}

} // namespace

void TQVLThread::ThreadEnding() noexcept {
    ReleaseThreadCriticalSections(ThreadID());
    try {
        RemoveFromRegistry(this);
    } catch (...) {
    }
}

TQVLThread::~TQVLThread() {
    // Normally on the thread itself; sections it took in a destructor are released here too.
    if (const uint32_t id = ThreadID(); id != 0 && id == GetCurrentThreadId())
        ReleaseThreadCriticalSections(id);
    FFinished.store(true);
    try {
        RemoveFromRegistry(this); // a thread that never started
    } catch (...) {
    }
}

uint32_t TQVLThread::Start(std::unique_ptr<TQVLThread> Thread) {
    // Under the registry's lock, so that a shut-down sees the thread either not started or
    // started with its id known; the new thread touches the registry only after its id is out.
    ThreadRegistry& registry = Threads();
    std::lock_guard lock(registry.Guard);
    return TThread::StartFreeOnTerminate(std::move(Thread));
}

void TQVLThread::StartOwnedRun() {
    // Under the registry's lock for the same reason as Start.
    ThreadRegistry& registry = Threads();
    std::lock_guard lock(registry.Guard);
    TThread::Start();
}

void TQVLThread::StopAndWait() {
    ShutdownThread();
}

void TQVLThreadStop::operator()(TQVLThread* Thread) const noexcept {
    if (Thread == nullptr) return;
    try {
        Thread->StopAndWait();
    } catch (...) {
    }
    delete Thread;
}

// A thread not yet started has no id (0) and is left alone by lookups and by the shut-down: its
// owner may be constructing or destroying it at that very moment, and it has no run to stop.
bool FindRegisteredThread(uint32_t ThreadID, const std::function<void(TQVLThread&)>& Action) {
    if (ThreadID == 0) return false;
    ThreadRegistry& registry = Threads();
    std::lock_guard lock(registry.Guard);
    for (auto it = registry.Items.rbegin(); it != registry.Items.rend(); ++it)
        if ((*it)->ThreadID() == ThreadID) {
            if (Action) Action(**it);
            return true;
        }
    return false;
}

TQVLThread* CurrentRegisteredThread() {
    TQVLThread* found = nullptr;
    FindRegisteredThread(GetCurrentThreadId(), [&](TQVLThread& t) { found = &t; });
    return found;
}

bool IsRegisteredThread(uint32_t ThreadID) {
    return FindRegisteredThread(ThreadID, nullptr);
}

bool TerminateRegisteredThread(uint32_t ThreadID) {
    return FindRegisteredThread(ThreadID, [](TQVLThread& t) { t.Terminate(); });
}

int32_t RegisteredThreadCount() {
    ThreadRegistry& registry = Threads();
    std::lock_guard lock(registry.Guard);
    return static_cast<int32_t>(registry.Items.size());
}

bool WaitForThreadEnd(uint32_t ThreadID, uint32_t MaxWaitMs) {
    ThreadRegistry& registry = Threads();
    std::unique_lock lock(registry.Guard);
    return registry.Changed.wait_for(lock, std::chrono::milliseconds(MaxWaitMs), [&] {
        return std::none_of(registry.Items.begin(), registry.Items.end(),
                            [&](TQVLThread* t) { return t->ThreadID() == ThreadID; });
    });
}

bool ShutdownThreads(uint32_t MaxWaitMs) {
    ThreadRegistry& registry = Threads();
    const uint32_t me = GetCurrentThreadId();
    std::unique_lock lock(registry.Guard);
    // Every thread in the registry is whole while its lock is held: a thread leaves before it
    // is freed.
    for (auto it = registry.Items.rbegin(); it != registry.Items.rend(); ++it) {
        const uint32_t id = (*it)->ThreadID();
        if (id != 0 && id != me) (*it)->Terminate();
    }
    // Waiting releases the lock, so ending threads can leave the registry. A calling thread
    // that is itself registered does not wait for itself, nor for threads never started.
    return registry.Changed.wait_for(lock, std::chrono::milliseconds(MaxWaitMs), [&] {
        return std::all_of(registry.Items.begin(), registry.Items.end(), [&](TQVLThread* t) {
            const uint32_t id = t->ThreadID();
            return id == 0 || id == me;
        });
    });
}

} // namespace qvl
