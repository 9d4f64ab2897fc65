// Sessions on threads of their own taking one table's exclusive lock in turn, each inside a
// transaction that ends after the lock is given back, with the database's usual lock wait time
// (40000 retries of 16 ms). Measures how fast the lock passes from one session to the next when
// most requests must wait for it, and what sessions that only read one table cost each other.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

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

} // namespace
