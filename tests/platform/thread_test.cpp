/*
 * Checks the life of a thread object: start, cooperative stop, bounded wait, and threads that free
 * themselves. A small subclass runs a lambda as the thread's body, and atomics and promises carry
 * results between threads. Where a body's result is read, the test first waits for the thread or
 * for the promise.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>

#include "platform/ticks.h"

namespace qvl {
namespace {

// Runs a function as its Execute; stops cooperatively.
class FuncThread : public TThread {
public:
    explicit FuncThread(std::function<void(FuncThread&)> body) : FBody(std::move(body)) {}
    // Called here because FBody is destroyed before the base destructor runs, and Execute may
    // still be using it.
    ~FuncThread() override { ShutdownThread(); }
    using TThread::SleepUnlessTerminated;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(FuncThread&)> FBody;
};

TEST(TThreadTest, ExecuteRunsOnNewThreadWithItsId) {
    std::atomic<uint32_t> seen{0};
    FuncThread t([&](FuncThread&) { seen = GetCurrentThreadId(); });
    EXPECT_EQ(t.ThreadID(), 0u);
    t.Start();
    // Read without waiting: the id is already set when Start returns.
    EXPECT_NE(t.ThreadID(), 0u);
    EXPECT_NE(t.ThreadID(), GetCurrentThreadId());
    ASSERT_TRUE(t.WaitFor(10000));
    EXPECT_EQ(seen.load(), t.ThreadID());
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(t.FatalMessage(), "");
}

TEST(TThreadTest, ExceptionEndsThreadWithoutEscaping) {
    // An exception leaving a std::thread function would end the process; here its text is kept for
    // FatalMessage instead.
    FuncThread t([](FuncThread&) { throw std::runtime_error("broken"); });
    t.Start();
    ASSERT_TRUE(t.WaitFor(10000));
    EXPECT_EQ(t.FatalMessage(), "broken");
}

TEST(TThreadTest, TerminateWakesSleeperAndBoundedWaitReportsRunningThread) {
    std::promise<void> release;
    // The future is shared because std::function needs a body that can be copied, and a plain
    // future can only be moved.
    auto released = release.get_future().share();
    FuncThread stubborn([released](FuncThread&) { released.wait(); });
    stubborn.Start();
    stubborn.Terminate();
    EXPECT_FALSE(stubborn.WaitFor(10)); // still running: reported, not killed
    release.set_value();
    EXPECT_TRUE(stubborn.WaitFor(10000));

    FuncThread sleeper([](FuncThread& self) {
        // One sleep lasts 60 s but the wait below allows 10 s, so the test passes only if
        // Terminate cuts the sleep short.
        while (self.SleepUnlessTerminated(60000)) {
        }
    });
    sleeper.Start();
    sleeper.Terminate();
    EXPECT_TRUE(sleeper.WaitFor(10000));
    EXPECT_TRUE(sleeper.Terminated());
}

// Reports, from its destructor, the thread it is freed on.
class SelfFreeingThread : public TThread {
public:
    explicit SelfFreeingThread(std::promise<uint32_t> freedOn) : FFreedOn(std::move(freedOn)) {}
    ~SelfFreeingThread() override { FFreedOn.set_value(GetCurrentThreadId()); }

protected:
    void Execute() override {}

private:
    std::promise<uint32_t> FFreedOn;
};

TEST(TThreadTest, FreeOnTerminateThreadIsFreedOnItsOwnThread) {
    std::promise<uint32_t> freedOn;
    // The future has to be taken before the promise is moved into the thread object.
    auto freed = freedOn.get_future();
    const uint32_t id =
        TThread::StartFreeOnTerminate(std::make_unique<SelfFreeingThread>(std::move(freedOn)));
    EXPECT_NE(id, 0u);
    // This blocks until the destructor has run on the other thread; the object itself can no
    // longer be asked.
    const uint32_t freedId = freed.get();
    EXPECT_NE(freedId, GetCurrentThreadId());
    EXPECT_EQ(freedId, id);
}

TEST(TThreadTest, FreeOnTerminateLeavesAThreadAlreadyRunningToItsOwner) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // This object lives on the stack, so the unique_ptr made from its address below must give it
    // up without deleting it.
    FuncThread owned([released](FuncThread&) { released.wait(); });
    owned.Start();
    // Handing a running thread over again neither starts nor frees it.
    EXPECT_EQ(TThread::StartFreeOnTerminate(std::unique_ptr<TThread>(&owned)), owned.ThreadID());
    EXPECT_EQ(TThread::StartFreeOnTerminate(nullptr), 0u);
    release.set_value();
    EXPECT_TRUE(owned.WaitFor(10000));
}

} // namespace
} // namespace qvl
