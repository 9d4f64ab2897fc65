// Sessions on threads of their own taking one table's exclusive lock in turn, each inside a
// transaction that ends after the lock is given back, with the database's usual lock wait time
// (40000 retries of 16 ms). Measures how fast the lock passes from one session to the next when
// most requests must wait for it, what sessions that only read one table cost each other, and
// what a read costs beside writers that wait for a transaction's end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "storage/lock/table_lock_manager.h"

namespace {

using namespace qvl;

struct BenchTable : TQVLTableLockOwner {
    TQVLLockParams GetLockParams() const override { return {40000, 16}; }
    int32_t GetTransactionSessionID() const override { return -1; }
    bool GetExclusive() const override { return false; }
};

BenchTable Table;
TQVLTableLockManager* Manager = nullptr;
std::atomic<int64_t> Refusals{0};

// Every thread is one session; the holder works about 2 us under the lock.
void BM_ExclusiveLockInTransactions(benchmark::State& state) {
    if (state.thread_index() == 0) Manager = new TQVLTableLockManager(&Table, false);
    const int32_t session = state.thread_index() + 1;
    for (auto _ : state) {
        if (!Manager->LockTable(session, ltX, nullptr, true)) {
            Refusals.fetch_add(1);
            continue;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
        while (std::chrono::steady_clock::now() < until) {
        }
        Manager->UnlockTable(session, ltX);
        Manager->FinishTransaction(session);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["refused"] = static_cast<double>(Refusals.exchange(0));
        delete Manager;
        Manager = nullptr;
    }
}
// A fixed count per thread keeps the run bounded however long a waiter sleeps.
BENCHMARK(BM_ExclusiveLockInTransactions)->Threads(1)->Threads(8)->Threads(32)->Iterations(40)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// Every thread is one session reading one table: it takes S, reads about 1 us, and gives it
// back, as each statement of a point select does. No writer comes: the reads never wait, and
// what is measured is what they cost each other.
void BM_SharedReadsOfOneTable(benchmark::State& state) {
    if (state.thread_index() == 0) Manager = new TQVLTableLockManager(&Table, false);
    const int32_t session = state.thread_index() + 1;
    for (auto _ : state) {
        if (!Manager->LockTable(session, ltS, nullptr, false)) {
            Refusals.fetch_add(1);
            continue;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
        while (std::chrono::steady_clock::now() < until) {
        }
        Manager->UnlockTable(session, ltS);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["refused"] = static_cast<double>(Refusals.exchange(0));
        delete Manager;
        Manager = nullptr;
    }
}
BENCHMARK(BM_SharedReadsOfOneTable)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// One session's reads (IS, S, and their releases, as a point select outside a transaction)
// while another session's transaction holds IRW and range(0) sessions wait for RW behind it, as
// autocommit writes of a busy table do. Nothing the reads do lets a writer through, so their
// cost should not grow with the writers waiting; run with 0 writers in the same run it gives
// the ratio.
void BM_ReadsBesideWaitingWriters(benchmark::State& state) {
    const auto writers = static_cast<int32_t>(state.range(0));
    TQVLTableLockManager m(&Table, false);
    const int32_t holder = 1, reader = 2;
    m.LockTable(holder, ltIS, nullptr, false);
    m.LockTable(holder, ltIRW, nullptr, false);
    std::vector<std::thread> threads;
    for (int32_t w = 0; w < writers; ++w)
        threads.emplace_back([&m, session = 100 + w] {
            if (!m.LockTable(session, ltIS, nullptr, false)) return;
            if (m.LockTable(session, ltRW, nullptr, false)) m.UnlockTable(session, ltRW);
            m.UnlockTable(session, ltIS);
        });
    // Bounded: every writer queues within a few seconds, or the run measures what queued.
    for (int i = 0; i < 5000 && m.GetWaitingCount() < writers; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.counters["waiting"] = m.GetWaitingCount();
    for (auto _ : state) {
        if (!m.LockTable(reader, ltIS, nullptr, false) || !m.LockTable(reader, ltS, nullptr, false))
            Refusals.fetch_add(1);
        m.UnlockTable(reader, ltS);
        m.UnlockTable(reader, ltIS);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused"] = static_cast<double>(Refusals.exchange(0));
    m.UnlockSessionAll(holder);
    for (auto& t : threads)
        t.join();
}
BENCHMARK(BM_ReadsBesideWaitingWriters)->Arg(0)->Arg(50)->Arg(200)->UseRealTime();

} // namespace
