// The memory engine beside SQLite (":memory:"), one table of (k INTEGER, v INTEGER,
// s VARCHAR(20)) with a unique index on k: a bulk insert of N rows with shuffled keys in one
// transaction, 100,000 point lookups by key, a range scan over 10 % of the keys, a full scan
// with a filter on v, updates of 10 % of the rows and deletes of 1 % by key.
//
// Ours goes through a local cursor of a memory session, reading through the unique index; the
// reads of one statement (a lookup, the range, the filtered scan) run under one table lock (a
// read run), as SQLite's statement reads under its one lock. SQLite
// runs twice: a table of the same structure (a unique index on k, which is not its row id) and a
// table keyed by INTEGER PRIMARY KEY. Counters: the seconds of each side, ratio (ours / SQLite's
// same structure) and ratio_ipk (ours / SQLite's INTEGER PRIMARY KEY). --rows=N sets N (default
// 1,000,000). The sides run interleaved over repetitions; the medians are the figures.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine_bench_kit.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "sqlexpr/expression.h"
#include "storage/table/expression_services.h"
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

// The table in SQLite's ":memory:" database, with a unique index on k or (Rowid) k as its
// INTEGER PRIMARY KEY.
struct SQLiteTable : TSQLiteTable {
    explicit SQLiteTable(bool Rowid) : TSQLiteTable(":memory:", {}, true, nullptr, Rowid) {}
};

// Our table and both of SQLite's, filled with the shuffled keys.
struct World {
    OurTable Ours;
    SQLiteTable SQLite{false};
    SQLiteTable Rowid{true};
    TPair Pair{Ours, SQLite, Rowid, false, false};
    World() {
        const std::vector<int32_t> keys = ShuffledKeys();
        Ours.Fill(keys);
        SQLite.Fill(keys);
        Rowid.Fill(keys);
    }
};

// The tables the reads and the updates use, and those of the deletes.
std::optional<World> Reads;
std::optional<World> Deletes;

TPair& ReadTables() {
    if (!Reads) Reads.emplace();
    return Reads->Pair;
}

void BM_BulkInsert(benchmark::State& State) {
    const std::vector<int32_t> keys = ShuffledKeys();
    double ours = 0, sqlite = 0, rowid = 0;
    for (auto _ : State) {
        OurTable o;
        SQLiteTable s(false), r(true);
        const std::vector<double> seconds =
            Interleaved([&] { o.Fill(keys); }, [&] { s.Fill(keys); }, [&] { r.Fill(keys); });
        ours += seconds[0];
        sqlite += seconds[1];
        rowid += seconds[2];
    }
    const double n = static_cast<double>(State.iterations());
    Report(State, ours / n, sqlite / n);
    ReportRowid(State, ours / n, rowid / n);
}
BENCHMARK(BM_BulkInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PointLookups(benchmark::State& State) { MeasurePointLookups(State, ReadTables()); }
BENCHMARK(BM_PointLookups)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RangeScan(benchmark::State& State) { MeasureRangeScan(State, ReadTables()); }
BENCHMARK(BM_RangeScan)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FilteredScan(benchmark::State& State) { MeasureFilteredScan(State, ReadTables()); }
BENCHMARK(BM_FilteredScan)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UpdateByKey(benchmark::State& State) { MeasureUpdates(State, ReadTables()); }
BENCHMARK(BM_UpdateByKey)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeleteByKey(benchmark::State& State) {
    if (!Deletes) Deletes.emplace();
    MeasureDeletes(State, Deletes->Pair);
}
BENCHMARK(BM_DeleteByKey)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl

int main(int argc, char** argv) {
    qvl::bench::InitializeBenchmarks(argc, argv);
    auto services = qvl::SetExpressionServices(qvl::MakeSQLExpressionServices());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qvl::Reads.reset();
    qvl::Deletes.reset();
    qvl::SetExpressionServices(services);
    return 0;
}
