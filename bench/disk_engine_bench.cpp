// The disk engine beside SQLite, each in a file of 4096-byte pages with a 20 MiB page cache, one
// table of (k INTEGER, v INTEGER, s VARCHAR(20)) with a unique index on k: a bulk insert of N
// rows with shuffled keys in one transaction, 100,000 point lookups by key, a range scan over
// 10 % of the keys, a full scan with a filter on v, updates of 10 % of the rows and deletes of 1 %
// by key, each in one transaction.
//
// Ours goes through a local cursor of an exclusive session, reading through the unique index;
// every commit flushes the file. SQLite runs in WAL mode with synchronous=FULL, twice: a table
// of the same structure (a unique index on k, which is not its row id) and a table keyed by
// INTEGER PRIMARY KEY. The insert is timed from the first row until the database is closed;
// the other benchmarks run on tables that stay open. Ours reads without locks in its exclusive
// session, so SQLite's work of one repetition shares one transaction rather than taking one per
// statement. Counters: the seconds of each side, ratio (ours / SQLite's same structure) and
// ratio_ipk (ours / SQLite's INTEGER PRIMARY KEY). --rows=N sets N (default 1,000,000). The
// sides run interleaved over repetitions; the medians are the figures.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "sqlexpr/expression.h"
#include "storage/table/expression_services.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/constraint_manager.h"

namespace qvl {
namespace {

using namespace bench;

// ---- Ours -----------------------------------------------------------------------------------

// A local cursor of an exclusive session on table T, reading through the unique index.
struct OurTable : TLocalTable {
    // Opens T in the database Name, creating the table first when asked.
    OurTable(const std::string& Name, bool Create) { OpenDiskTable(Name, true, Create); }
    ~OurTable() { CloseDiskTable(); }
    // One transaction, committed with one flush of the file.
    void Fill(const std::vector<int32_t>& Keys) { TLocalTable::Fill(Keys, true); }
};

// ---- SQLite ---------------------------------------------------------------------------------

// The table in an SQLite file in WAL mode with synchronous=FULL (a commit is durable when it
// returns, as ours with its flush), with a unique index on k or (Rowid) k as its INTEGER
// PRIMARY KEY.
struct SQLiteTable : TSQLiteTable {
    SQLiteTable(const std::string& Name, bool Create, bool Rowid)
        : TSQLiteTable(Name, {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}, Create,
                       nullptr, Rowid) {}
};

// ---- Files ----------------------------------------------------------------------------------

struct Files {
    std::string Ours = NewFileName("ours");
    std::string SQLite = NewFileName("sqlite");
    std::string Rowid = NewFileName("rowid");
};

// The three files filled with Keys, interleaved; the seconds of each from the first row until
// the file is closed (SQLite checkpoints its log into the database file then).
std::vector<double> Fill(const Files& F, const std::vector<int32_t>& Keys) {
    CreateDiskDatabase(F.Ours);
    return Interleaved(
        [&] {
            OurTable t(F.Ours, true);
            t.Fill(Keys);
        },
        [&] {
            SQLiteTable t(F.SQLite, true, false);
            t.Fill(Keys);
        },
        [&] {
            SQLiteTable t(F.Rowid, true, true);
            t.Fill(Keys);
        });
}

// The three tables open on filled files.
struct World {
    Files F;
    std::optional<OurTable> Ours;
    std::optional<SQLiteTable> SQLite;
    std::optional<SQLiteTable> Rowid;
    std::optional<TPair> Pair;
    World() {
        Fill(F, ShuffledKeys());
        Ours.emplace(F.Ours, false);
        SQLite.emplace(F.SQLite, false, false);
        Rowid.emplace(F.Rowid, false, true);
        Pair.emplace(TPair{*Ours, *SQLite, *Rowid, true, true});
    }
};

// The tables the reads and the updates use, and those of the deletes.
std::optional<World> Reads;
std::optional<World> Deletes;

TPair& ReadTables() {
    if (!Reads) Reads.emplace();
    return *Reads->Pair;
}

void BM_BulkInsert(benchmark::State& State) {
    const std::vector<int32_t> keys = ShuffledKeys();
    double ours = 0, sqlite = 0, rowid = 0;
    for (auto _ : State) {
        Files files;
        const std::vector<double> seconds = Fill(files, keys);
        ours += seconds[0];
        sqlite += seconds[1];
        rowid += seconds[2];
        for (const std::string& name : {files.Ours, files.SQLite, files.Rowid})
            std::filesystem::remove(name);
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
    MeasureDeletes(State, *Deletes->Pair);
}
BENCHMARK(BM_DeleteByKey)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl

int main(int argc, char** argv) {
    qvl::bench::BenchFolder("qvl_disk_bench");
    qvl::bench::InitializeBenchmarks(argc, argv);
    qvl::StartEngines();
    auto services = qvl::SetExpressionServices(qvl::MakeSQLExpressionServices());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qvl::Reads.reset();
    qvl::Deletes.reset();
    qvl::SetExpressionServices(services);
    qvl::StopEngines();
    std::error_code ec;
    std::filesystem::remove_all(qvl::bench::BenchFolder(), ec);
    return 0;
}
