// Point reads of one disk table by 1, 4 and 8 sessions at once, in process: every thread is a
// session of its own with a local cursor on table T (k INTEGER unique index IK, v, s
// VARCHAR(20)) of 20,000 rows (--rows=N), and reads by key under one read run per lookup, as a
// statement does. Beside it SQLite: every thread its own connection to a file of the same rows
// (unique index ik), one prepared SELECT v, s FROM t WHERE k = ?. Reported: lookups per second
// of all threads together (items_per_second).
#include "engine_bench_kit.h"
#include "engines/engines.h"

#include <atomic>
#include <mutex>

namespace qvl::bench {
namespace {

constexpr int64_t DefaultRows = 20000;

// The two files, made once.
struct TFiles {
    std::string Ours;
    std::string Lite;
};
const TFiles& Files() {
    static const TFiles files = [] {
        TFiles f;
        f.Ours = NewFileName("shared_reads_ours");
        f.Lite = NewFileName("shared_reads_lite");
        TQVLLocalSession maker;
        maker.FDatabaseFileName = f.Ours;
        maker.FExclusive = false;
        maker.FOptions = {64, 4096, 8, 10};
        maker.CreateDatabase();
        std::vector<int32_t> keys = ShuffledKeys();
        {
            TLocalTable t;
            t.OpenDiskTable(f.Ours, false, true);
            t.Fill(keys, false);
            t.CloseDiskTable();
        }
        TSQLiteTable lite(f.Lite, {}, true);
        lite.Exec("BEGIN");
        sqlite3_stmt* add = lite.Prepare("INSERT INTO t VALUES (?, ?, ?)");
        for (int32_t k : keys) {
            const std::string s = TextOf(k);
            sqlite3_bind_int(add, 1, k);
            sqlite3_bind_int(add, 2, 2 * k);
            sqlite3_bind_text(add, 3, s.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(add) != SQLITE_DONE) std::abort();
            sqlite3_reset(add);
        }
        sqlite3_finalize(add);
        lite.Exec("COMMIT");
        return f;
    }();
    return files;
}

// Sessions open and close one at a time: the open of a table is not what is measured.
std::mutex gOpenLock;

void BM_SharedPointReadsOurs(benchmark::State& State) {
    const TFiles& files = [&]() -> const TFiles& {
        std::lock_guard guard(gOpenLock);
        return Files();
    }();
    std::unique_ptr<TLocalTable> t;
    {
        std::lock_guard guard(gOpenLock);
        t = std::make_unique<TLocalTable>();
        t->OpenDiskTable(files.Ours, true, false);
    }
    std::mt19937 random(static_cast<uint32_t>(State.thread_index()) + 7);
    std::uniform_int_distribution<int32_t> key(0, static_cast<int32_t>(Rows) - 1);
    for (auto _ : State) {
        const int32_t k = key(random);
        const TQVLTableReadRun run = t->ReadRun();
        if (!t->Seek(k, scEqual) || t->Get(1) != 2 * k) std::abort();
    }
    State.SetItemsProcessed(State.iterations());
    std::lock_guard guard(gOpenLock);
    t->CloseDiskTable();
}
BENCHMARK(BM_SharedPointReadsOurs)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_SharedPointReadsSQLite(benchmark::State& State) {
    const TFiles& files = [&]() -> const TFiles& {
        std::lock_guard guard(gOpenLock);
        return Files();
    }();
    TSQLiteTable lite(files.Lite, {}, false);
    sqlite3_stmt* find = lite.Prepare("SELECT v, s FROM t WHERE k = ?");
    std::mt19937 random(static_cast<uint32_t>(State.thread_index()) + 7);
    std::uniform_int_distribution<int32_t> key(0, static_cast<int32_t>(Rows) - 1);
    for (auto _ : State) {
        const int32_t k = key(random);
        sqlite3_bind_int(find, 1, k);
        if (sqlite3_step(find) != SQLITE_ROW || sqlite3_column_int(find, 0) != 2 * k)
            std::abort();
        sqlite3_reset(find);
    }
    sqlite3_finalize(find);
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_SharedPointReadsSQLite)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace
} // namespace qvl::bench

int main(int argc, char** argv) {
    qvl::bench::BenchFolder("qvl_shared_reads_bench");
    qvl::bench::Rows = qvl::bench::DefaultRows;
    qvl::bench::InitializeBenchmarks(argc, argv);
    qvl::StartEngines();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qvl::StopEngines();
    std::error_code ec;
    std::filesystem::remove_all(qvl::bench::BenchFolder(), ec);
    return 0;
}
