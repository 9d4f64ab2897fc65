// The memory engine beside SQLite (":memory:"), one table of (k INTEGER, v INTEGER,
// s VARCHAR(20)) with a unique index on k: a bulk insert of N rows with shuffled keys in one
// transaction, 100,000 point lookups by key, and a range scan over 10 % of the keys.
//
// Ours goes through a local cursor of a memory session, reading through the unique index. Each
// benchmark runs both engines once per iteration and reports the seconds of each and their
// ratio (ours / SQLite) as counters. --rows=N sets N (default 1,000,000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine_bench_kit.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "storage/schema/record_buffer.h"

namespace qvl {
namespace {

using namespace bench;

// ---- Ours -----------------------------------------------------------------------------------

// A local cursor of the session on the memory table, reading through the unique index.
struct OurTable : TLocalTable {
    TQVLMemoryDatabaseData* Db = nullptr;

    OurTable() {
        StartEngines();
        static int32_t next = 0;
        const AnsiString name = "BENCH" + std::to_string(++next);
        Session.FInMemory = true;
        Session.FDatabaseName = name;
        Session.FDatabaseFileName = name;
        Session.SetConnected(true);
        Db = static_cast<TQVLMemoryDatabaseData*>(Session.GetDatabaseData());
        TQVLFieldDefs fields;
        AddTableFields(fields);
        TQVLConstraintDefs none;
        NewCursor().OpenTableByFieldDefs(&fields, nullptr, &none);
        TQVLIndexDef ik;
        DefineKeyIndex(ik);
        Cursor->AddIndex(&ik);
        Bind();
    }
    ~OurTable() {
        Unbind();
        Session.SetConnected(false);
        delete Db;
    }
    void Fill(const std::vector<int32_t>& Keys) { TLocalTable::Fill(Keys, false); }
};

// ---- SQLite ---------------------------------------------------------------------------------

// The table in SQLite's ":memory:" database.
struct SQLiteTable : TSQLiteTable {
    SQLiteTable() : TSQLiteTable(":memory:", {}, true) {}
};

void BM_BulkInsert(benchmark::State& State) {
    const std::vector<int32_t> keys = ShuffledKeys();
    double ours = 0, sqlite = 0;
    for (auto _ : State) {
        {
            OurTable t;
            auto start = std::chrono::steady_clock::now();
            t.Fill(keys);
            ours += Seconds(start);
        }
        {
            SQLiteTable t;
            auto start = std::chrono::steady_clock::now();
            t.Fill(keys);
            sqlite += Seconds(start);
        }
    }
    Report(State, ours / State.iterations(), sqlite / State.iterations());
}
BENCHMARK(BM_BulkInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PointLookups(benchmark::State& State) {
    const std::vector<int32_t> keys = ShuffledKeys();
    const std::vector<int32_t> lookups = LookupKeys();
    OurTable ourTable;
    ourTable.Fill(keys);
    SQLiteTable sqliteTable;
    sqliteTable.Fill(keys);
    sqlite3_stmt* find = sqliteTable.Prepare("SELECT v, s FROM t WHERE k = ?");
    double ours = 0, sqlite = 0;
    int64_t sum = 0;
    for (auto _ : State) {
        auto start = std::chrono::steady_clock::now();
        for (int32_t k : lookups) {
            if (!ourTable.Seek(k, scEqual)) std::abort();
            sum += ourTable.Get(1);
        }
        ours += Seconds(start);
        start = std::chrono::steady_clock::now();
        for (int32_t k : lookups) {
            sqlite3_bind_int(find, 1, k);
            if (sqlite3_step(find) != SQLITE_ROW) std::abort();
            sum -= sqlite3_column_int(find, 0);
            sqlite3_reset(find);
        }
        sqlite += Seconds(start);
    }
    sqlite3_finalize(find);
    if (sum != 0) std::abort();
    Report(State, ours / State.iterations(), sqlite / State.iterations());
}
BENCHMARK(BM_PointLookups)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RangeScan(benchmark::State& State) {
    const std::vector<int32_t> keys = ShuffledKeys();
    OurTable ourTable;
    ourTable.Fill(keys);
    SQLiteTable sqliteTable;
    sqliteTable.Fill(keys);
    const int32_t lo = static_cast<int32_t>(Rows / 3);
    const int32_t hi = lo + static_cast<int32_t>(Rows / 10);
    sqlite3_stmt* range = sqliteTable.Prepare("SELECT k, v, s FROM t WHERE k >= ? AND k < ?");
    double ours = 0, sqlite = 0;
    for (auto _ : State) {
        int64_t ourRows = 0, sqliteRows = 0;
        auto start = std::chrono::steady_clock::now();
        for (bool ok = ourTable.Seek(lo, scGreaterEqual); ok && ourTable.Get(0) < hi;
             ok = ourTable.Next())
            ++ourRows;
        ours += Seconds(start);
        start = std::chrono::steady_clock::now();
        sqlite3_bind_int(range, 1, lo);
        sqlite3_bind_int(range, 2, hi);
        while (sqlite3_step(range) == SQLITE_ROW)
            ++sqliteRows;
        sqlite3_reset(range);
        sqlite += Seconds(start);
        if (ourRows != sqliteRows || ourRows != hi - lo) std::abort();
    }
    sqlite3_finalize(range);
    Report(State, ours / State.iterations(), sqlite / State.iterations());
}
BENCHMARK(BM_RangeScan)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl

int main(int argc, char** argv) {
    qvl::bench::InitializeBenchmarks(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
