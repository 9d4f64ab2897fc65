// The disk engine beside SQLite, each in a file of 4096-byte pages, one table of (k INTEGER,
// v INTEGER, s VARCHAR(20)) with a unique index on k: a bulk insert of N rows with shuffled keys
// in one transaction, 100,000 point lookups by key, and a range scan over 10 % of the keys.
//
// Ours goes through a local cursor of an exclusive session, reading through the unique index;
// the insert commits once with a flush of the file. SQLite runs in WAL mode with
// synchronous=NORMAL. The insert is timed from the first row until the database is closed
// (SQLite checkpoints its log into the database file then); the lookups and the scan run on
// both files closed and opened again. Ours reads without locks in its exclusive session, so
// SQLite's reads of one iteration share one read transaction rather than taking one each. Each
// benchmark reports the seconds of each engine and their ratio (ours / SQLite) as counters.
// --rows=N sets N (default 1,000,000).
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

// The table in an SQLite file in WAL mode with synchronous=NORMAL.
struct SQLiteTable : TSQLiteTable {
    SQLiteTable(const std::string& Name, bool Create)
        : TSQLiteTable(Name, {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}, Create) {}
};

// ---- Files ----------------------------------------------------------------------------------

struct Files {
    std::string Ours;
    std::string SQLite;
};

// Both files filled with the shuffled keys; Seconds of each from the first row to the close.
Files MakeFiles(const std::vector<int32_t>& Keys, double* OurSeconds, double* SQLiteSeconds) {
    Files files{NewFileName("ours"), NewFileName("sqlite")};
    CreateDiskDatabase(files.Ours);
    {
        std::optional<OurTable> t(std::in_place, files.Ours, true);
        const auto start = std::chrono::steady_clock::now();
        t->Fill(Keys);
        t.reset();
        if (OurSeconds != nullptr) *OurSeconds = Seconds(start);
    }
    {
        std::optional<SQLiteTable> t(std::in_place, files.SQLite, true);
        const auto start = std::chrono::steady_clock::now();
        t->Fill(Keys);
        t.reset();
        if (SQLiteSeconds != nullptr) *SQLiteSeconds = Seconds(start);
    }
    return files;
}

// The files the lookups and the scan read: the bulk insert's, or made here untimed.
std::optional<Files> Shared;

const Files& SharedFiles() {
    if (!Shared) Shared = MakeFiles(ShuffledKeys(), nullptr, nullptr);
    return *Shared;
}

void BM_BulkInsert(benchmark::State& State) {
    const std::vector<int32_t> keys = ShuffledKeys();
    double ours = 0, sqlite = 0;
    for (auto _ : State) {
        double o = 0, s = 0;
        Files files = MakeFiles(keys, &o, &s);
        ours += o;
        sqlite += s;
        if (!Shared) {
            Shared = std::move(files);
        } else {
            std::filesystem::remove(files.Ours);
            std::filesystem::remove(files.SQLite);
        }
    }
    Report(State, ours / State.iterations(), sqlite / State.iterations());
}
BENCHMARK(BM_BulkInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PointLookups(benchmark::State& State) {
    const Files& files = SharedFiles();
    OurTable ourTable(files.Ours, false);
    SQLiteTable sqliteTable(files.SQLite, false);
    MeasurePointLookups(State, ourTable, sqliteTable, true);
}
BENCHMARK(BM_PointLookups)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RangeScan(benchmark::State& State) {
    const Files& files = SharedFiles();
    OurTable ourTable(files.Ours, false);
    SQLiteTable sqliteTable(files.SQLite, false);
    MeasureRangeScan(State, ourTable, sqliteTable, true);
}
BENCHMARK(BM_RangeScan)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl

int main(int argc, char** argv) {
    qvl::bench::BenchFolder("qvl_disk_bench");
    qvl::bench::InitializeBenchmarks(argc, argv);
    qvl::StartEngines();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qvl::StopEngines();
    std::error_code ec;
    std::filesystem::remove_all(qvl::bench::BenchFolder(), ec);
    return 0;
}
