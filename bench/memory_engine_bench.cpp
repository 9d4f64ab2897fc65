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
    OurTable ourTable;
    ourTable.Fill(keys);
    SQLiteTable sqliteTable;
    sqliteTable.Fill(keys);
    MeasurePointLookups(State, ourTable, sqliteTable, false);
}
BENCHMARK(BM_PointLookups)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RangeScan(benchmark::State& State) {
    const std::vector<int32_t> keys = ShuffledKeys();
    OurTable ourTable;
    ourTable.Fill(keys);
    SQLiteTable sqliteTable;
    sqliteTable.Fill(keys);
    MeasureRangeScan(State, ourTable, sqliteTable, false);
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
