/*
 * Exercises worker threads, the registry that lists them, registered critical sections and
 * shut-down. A worker started with Create or Start is freed once its run ends, whereas one from
 * CreateOwned or StartOwned stays until its owner frees it. A worker that ends, or is told to stop
 * while waiting for a section, gives up the sections it holds. Latches stop workers at known
 * points, and promises set in destructors tell when they were freed. Bodies borrow the test's
 * locals by reference, so each test that starts a worker waits for its end before returning.
 */
#include "core/qvl_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "core/registered_critical_section.h"
#include "platform/ticks.h"

namespace qvl {
namespace {

constexpr uint32_t kLongWait = 10000;

// A registered worker whose run is given as a function; reports, from its destructor, that it
// was freed.
class Worker : public TQVLThread {
public:
    explicit Worker(std::function<void(Worker&)> body, std::promise<void> freed = {})
        : FBody(std::move(body)), FFreed(std::move(freed)) {}
    // Signalled before the TQVLThread part is destroyed, so this alone does not show that the
    // thread has left the registry; tests that look there call WaitForThreadEnd as well.
    ~Worker() override { FFreed.set_value(); }
    using TThread::SleepUnlessTerminated;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(Worker&)> FBody;
    std::promise<void> FFreed;
};

// A section registered for the life of the object.
struct RegisteredSection {
    explicit RegisteredSection(const char* owner) { RegisterCriticalSection(S, owner, false); }
    // The body runs before S is destroyed, so the registry does not keep a record of a dead
    // section.
    ~RegisteredSection() { UnregisterCriticalSection(S); }
    TCriticalSection S;
};

TEST(ThreadRegistryTest, MainThreadIsNotRegistered) {
    EXPECT_EQ(MainThreadRegistryID, GetCurrentThreadId());
    EXPECT_EQ(CurrentRegisteredThread(), nullptr);
    EXPECT_FALSE(IsRegisteredThread(GetCurrentThreadId()));
    // The callback fails the test if called, so a failed lookup must return false without running
    // it.
    EXPECT_FALSE(FindRegisteredThread(GetCurrentThreadId(), [](TQVLThread&) { FAIL(); }));
}

TEST(ThreadRegistryTest, WorkerIsRegisteredWhileItRunsAndFreesItself) {
    std::latch started(1), release(1);
    std::atomic<TQVLThread*> foundInside{nullptr};
    std::atomic<TQVLThread*> self{nullptr};
    std::promise<void> freed;
    auto freedSignal = freed.get_future();
    const uint32_t id = TQVLThread::Create<Worker>(
        [&](Worker& me) {
            self = &me;
            foundInside = CurrentRegisteredThread();
            started.count_down();
            release.wait();
        },
        std::move(freed));
    // After this latch both pointers are set, and the worker stays blocked in its body until
    // release is counted down.
    started.wait();
    EXPECT_EQ(foundInside.load(), self.load());
    TQVLThread* found = nullptr;
    EXPECT_TRUE(FindRegisteredThread(id, [&](TQVLThread& t) { found = &t; }));
    EXPECT_EQ(found, self.load()); // alive: it waits for release
    release.count_down();
    freedSignal.wait();
    EXPECT_TRUE(WaitForThreadEnd(id, kLongWait));
    EXPECT_FALSE(IsRegisteredThread(id));
    EXPECT_FALSE(TerminateRegisteredThread(id));
}

TEST(ThreadRegistryTest, SuspendedWorkerIsRegisteredUntilStartedOrFreed) {
    const int32_t before = RegisteredThreadCount();
    {
        auto never = std::make_unique<Worker>([](Worker&) {});
        // Construction alone registers a worker, and destroying one that never ran takes it out
        // again.
        EXPECT_EQ(RegisteredThreadCount(), before + 1);
    }
    EXPECT_EQ(RegisteredThreadCount(), before);
    std::atomic<bool> ran{false};
    auto later = std::make_unique<Worker>([&](Worker&) { ran = true; });
    const uint32_t id = TQVLThread::Start(std::move(later));
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(WaitForThreadEnd(id, kLongWait));
    EXPECT_TRUE(ran.load());
}

TEST(ThreadRegistryTest, EndingWorkerReleasesSectionsItHolds) {
    RegisteredSection a("A"), b("B");
    // The body leaves nothing: A is still held at two levels and B at one when the run ends.
    const uint32_t id = TQVLThread::Create<Worker>([&](Worker&) {
        EnterRegisteredCriticalSection(a.S, true);
        EnterRegisteredCriticalSection(a.S, true); // re-entry does not wait
        EnterRegisteredCriticalSection(b.S, false);
    });
    ASSERT_TRUE(WaitForThreadEnd(id, kLongWait));
    EXPECT_FALSE(a.S.IsHeld());
    EXPECT_FALSE(b.S.IsHeld());
    // Another thread can now take A, so both of the worker's levels were given back.
    EnterRegisteredCriticalSection(a.S, true);
    LeaveRegisteredCriticalSection(a.S);
}

// The worker holds A twice and waits for B, which this thread holds. Told to stop, it drops both
// levels of A but goes on waiting for B, so this thread can take A while the worker is still
// inside its body.
TEST(ThreadRegistryTest, TerminatedWorkerWaitingForSectionReleasesTheOnesItHolds) {
    RegisteredSection a("A"), b("B");
    EnterRegisteredCriticalSection(b.S, true); // the main thread holds B
    std::latch holdsA(1);
    std::atomic<bool> gotB{false};
    const uint32_t id = TQVLThread::Create<Worker>([&](Worker&) {
        EnterRegisteredCriticalSection(a.S, true);
        EnterRegisteredCriticalSection(a.S, true);
        holdsA.count_down();
        EnterRegisteredCriticalSection(b.S, true); // waits; gives A up once told to terminate
        gotB = true;
        LeaveRegisteredCriticalSection(a.S); // no longer held: changes nothing
        LeaveRegisteredCriticalSection(b.S);
    });
    holdsA.wait();
    // The latch is counted down after the second enter, so owner and depth are settled here.
    EXPECT_EQ(a.S.OwningThread(), id);
    EXPECT_EQ(a.S.RecursionCount(), 2);
    EXPECT_TRUE(TerminateRegisteredThread(id));
    EnterRegisteredCriticalSection(a.S, false); // possible only once the worker gave A up
    EXPECT_EQ(a.S.RecursionCount(), 1);
    EXPECT_FALSE(gotB.load());
    // Leaving B only after A was taken makes sure that the worker's Leave of A meets a new owner.
    LeaveRegisteredCriticalSection(b.S);
    ASSERT_TRUE(WaitForThreadEnd(id, kLongWait));
    EXPECT_TRUE(gotB.load());
    EXPECT_EQ(a.S.OwningThread(), GetCurrentThreadId()); // the worker's Leave did not touch it
    LeaveRegisteredCriticalSection(a.S);
    EXPECT_FALSE(a.S.IsHeld());
    EXPECT_FALSE(b.S.IsHeld());
}

TEST(RegisteredCriticalSectionTest, LeaveAndReleaseTouchOnlyTheOwner) {
    RegisteredSection a("A");
    EnterRegisteredCriticalSection(a.S, true); // main thread with CheckEnter: a plain enter
    EnterRegisteredCriticalSection(a.S, true);
    std::thread([&] {
        LeaveRegisteredCriticalSection(a.S);
        ReleaseThreadCriticalSections(GetCurrentThreadId()); // holds nothing
    }).join();
    EXPECT_EQ(a.S.RecursionCount(), 2);
    // One call gives back both levels, so depth 2 goes straight to free.
    ReleaseThreadCriticalSections(GetCurrentThreadId());
    EXPECT_FALSE(a.S.IsHeld());
    ReleaseThreadCriticalSections(GetCurrentThreadId()); // nothing left: no change
    EXPECT_FALSE(a.S.IsHeld());
}

TEST(RegisteredCriticalSectionTest, RecordLivesFromRegisterToUnregister) {
    TCriticalSection s;
    EXPECT_EQ(FindRegisteredCriticalSection(s), nullptr);
    RegisterCriticalSection(s, "TableList", true);
    // The pointer is used only until UnregisterCriticalSection; after that the record is looked up
    // again.
    const TQVLCriticalSection* record = FindRegisteredCriticalSection(s);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->CSect, &s);
    EXPECT_EQ(record->Owner, "TableList");
    EXPECT_TRUE(record->Log);
    UnregisterCriticalSection(s);
    EXPECT_EQ(FindRegisteredCriticalSection(s), nullptr);
    UnregisterCriticalSection(s); // not registered: nothing happens
}

TEST(ThreadShutdownTest, StopsCooperativeWorkersAndReportsOnesThatDoNotEnd) {
    std::latch running(2);
    for (int i = 0; i < 2; ++i)
        TQVLThread::Create<Worker>([&](Worker& me) {
            running.count_down();
            // Each sleep is far longer than kLongWait, so the shut-down can succeed only if the
            // stop request cuts the sleep short.
            while (me.SleepUnlessTerminated(60000)) {
            }
        });
    running.wait();
    EXPECT_TRUE(ShutdownThreads(kLongWait));

    std::promise<void> release;
    // Shared because the body is kept in a std::function, which needs a copyable callable, and a
    // plain future cannot be copied.
    auto released = release.get_future().share();
    std::latch started(1);
    const uint32_t id = TQVLThread::Create<Worker>([&, released](Worker&) {
        started.count_down();
        released.wait(); // ignores the stop request until released
        // The registry is not locked while the shut-down waits.
        EXPECT_NE(CurrentRegisteredThread(), nullptr);
    });
    started.wait();
    EXPECT_FALSE(ShutdownThreads(10));               // not killed: still registered, still running
    bool told = false;
    EXPECT_TRUE(FindRegisteredThread(id, [&](TQVLThread& t) { told = t.IsTerminated(); }));
    EXPECT_TRUE(told);
    release.set_value();
    EXPECT_TRUE(WaitForThreadEnd(id, kLongWait));
}

TEST(ThreadShutdownTest, LeavesThreadsNotYetStartedToTheirOwner) {
    std::atomic<bool> ran{false};
    // Becomes true only if the worker runs and has not been told to stop, which shows that the
    // earlier shut-down left no request behind.
    auto suspended = std::make_unique<Worker>([&](Worker& me) { ran = !me.IsTerminated(); });
    EXPECT_FALSE(IsRegisteredThread(0)); // it has no id yet
    EXPECT_FALSE(TerminateRegisteredThread(0));
    EXPECT_TRUE(ShutdownThreads(kLongWait)); // nothing to wait for
    EXPECT_FALSE(suspended->IsTerminated());
    const uint32_t id = TQVLThread::Start(std::move(suspended));
    ASSERT_TRUE(WaitForThreadEnd(id, kLongWait));
    EXPECT_TRUE(ran.load());
}

// An owned worker that loops until told to stop; reports, from its destructor, the thread it
// was freed on.
class Looper : public TQVLThread {
public:
    // The latch is held by reference and must still exist when the run starts; the promise is
    // moved in.
    Looper(std::latch& running, std::promise<uint32_t> freedOn)
        : FRunning(running), FFreedOn(std::move(freedOn)) {}
    ~Looper() override { FFreedOn.set_value(GetCurrentThreadId()); }
    int Rounds = 0; // read by the owner only after the run has ended

protected:
    void Execute() override {
        FRunning.count_down();
        // Rounds counts only sleeps that run their full length; a stop request ends the loop
        // without adding one.
        while (SleepUnlessTerminated(60000))
            ++Rounds;
    }

private:
    std::latch& FRunning;
    std::promise<uint32_t> FFreedOn;
};

TEST(OwnedThreadTest, RunsRegisteredAndIsStoppedWaitedForAndFreedByItsOwner) {
    std::latch running(1);
    std::promise<uint32_t> freedOn;
    auto freed = freedOn.get_future();
    TQVLOwnedThread<Looper> owned = TQVLThread::CreateOwned<Looper>(running, std::move(freedOn));
    running.wait();
    // The id is taken now because the object is gone after reset.
    const uint32_t id = owned->ThreadID();
    EXPECT_TRUE(IsRegisteredThread(id));
    owned.reset(); // stops it, waits for its run, frees it, on this thread
    // A zero wait only looks at the state: the object must already be freed when reset returns.
    EXPECT_EQ(freed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(freed.get(), GetCurrentThreadId());
    EXPECT_FALSE(IsRegisteredThread(id));
}

TEST(OwnedThreadTest, OutlivesItsRunUntilTheOwnerFreesIt) {
    std::promise<void> freed;
    auto freedSignal = freed.get_future();
    auto suspended = std::make_unique<Worker>([](Worker&) {}, std::move(freed));
    TQVLOwnedThread<Worker> owned = TQVLThread::StartOwned(std::move(suspended));
    const uint32_t id = owned->ThreadID();
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(WaitForThreadEnd(id, kLongWait)); // the run has ended and left the registry
    EXPECT_TRUE(owned->WaitFor(kLongWait));
    EXPECT_TRUE(owned->Finished());
    // Finished() is already true for the ended run while FFinished is still false, so the two must
    // not be confused.
    EXPECT_FALSE(owned->FFinished.load()); // not freed
    EXPECT_EQ(freedSignal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    owned.reset();
    EXPECT_EQ(freedSignal.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(OwnedThreadTest, ShutdownStopsOwnedThreadsWithoutFreeingThem) {
    std::latch running(1);
    std::promise<uint32_t> freedOn;
    auto freed = freedOn.get_future();
    auto owned = TQVLThread::CreateOwned<Looper>(running, std::move(freedOn));
    running.wait();
    EXPECT_TRUE(ShutdownThreads(kLongWait));
    // The run must be over before Rounds is read below, since the worker changes it without
    // synchronisation.
    EXPECT_TRUE(owned->WaitFor(kLongWait));
    EXPECT_TRUE(owned->IsTerminated());
    EXPECT_EQ(owned->Rounds, 0);
    EXPECT_EQ(freed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    owned->StopAndWait(); // already ended: returns at once
    owned.reset();
    EXPECT_EQ(freed.get(), GetCurrentThreadId());
}

} // namespace
} // namespace qvl
