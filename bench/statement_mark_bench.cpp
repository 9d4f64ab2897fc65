// The cost of a statement mark: 100,000 single-row inserts in one transaction, each with and
// without a statement mark of its own (BeginStatement / ReleaseStatement around the insert), on
// a memory table and on a disk table, each with the unique index IK. The goal: at most 1.1x.
// Run: build/bench/statement_mark_bench [--rows=N]; the "ratio" counter of each *_Marked run is
// its time over the plain run's (the lower of --benchmark_repetitions runs each).
#include <cstdio>
#include <map>
#include <string>

#include "engine_bench_kit.h"
#include "engines/engines.h"
#include "storage/table/database_data.h"

namespace qvl::bench {
namespace {

int64_t InsertRows = 100000;

// The best time of each variant so far, for the ratio.
std::map<std::string, double>& Best() {
    static std::map<std::string, double> best;
    return best;
}

struct TMemoryTable : TLocalTable {
    explicit TMemoryTable(int32_t Run) {
        Session.FInMemory = true;
        Session.FDatabaseName = "MARKBENCH" + std::to_string(Run);
        Session.FDatabaseFileName = Session.FDatabaseName;
        Session.SetConnected(true);
        NewCursor();
        TTableShape t;
        Cursor->FMemoryTableAllocBy = 100000;
        Cursor->OpenTableByFieldDefs(&t.Fields, &t.Indexes, &t.Constraints);
        Bind();
    }
    ~TMemoryTable() {
        Cursor->CloseTable();
        Unbind();
        TQVLDatabaseData* database = Session.GetDatabaseData();
        Session.SetConnected(false);
        delete database;
    }
};

// Inserts the rows in one transaction; the seconds the inserts took (the commit is outside).
double InsertAll(TLocalTable& Table, bool Marked) {
    Table.Session.StartTransaction();
    const auto start = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < InsertRows; ++k) {
        if (Marked) Table.Session.BeginStatement();
        if (!Table.Insert(k)) std::abort();
        if (Marked) Table.Session.ReleaseStatement();
    }
    const double seconds = Seconds(start);
    Table.Session.Commit(false);
    return seconds;
}

void Record(benchmark::State& State, const std::string& Engine, bool Marked, double Seconds) {
    const std::string key = Engine + (Marked ? "/marked" : "/plain");
    double& best = Best()[key];
    if (best == 0 || Seconds < best) best = Seconds;
    State.SetIterationTime(Seconds);
    State.counters["rows"] = static_cast<double>(InsertRows);
    State.counters["best_s"] = best;
    const double plain = Best()[Engine + "/plain"];
    if (Marked && plain > 0) State.counters["ratio"] = best / plain;
}

void BM_MemoryInserts(benchmark::State& State) {
    const bool marked = State.range(0) != 0;
    static int32_t run = 0;
    for (auto _ : State) {
        TMemoryTable table(++run);
        Record(State, "memory", marked, InsertAll(table, marked));
    }
}

void BM_DiskInserts(benchmark::State& State) {
    const bool marked = State.range(0) != 0;
    for (auto _ : State) {
        const std::string name = std::filesystem::temp_directory_path() /
                                 ("qvl_mark_bench_" + std::to_string(getpid()) + ".qvl");
        std::filesystem::remove(name);
        CreateDiskDatabase(name);
        {
            TLocalTable table;
            table.OpenDiskTable(name, true, true);
            Record(State, "disk", marked, InsertAll(table, marked));
            table.CloseDiskTable();
        }
        std::filesystem::remove(name);
    }
}

// Plain first, so that each marked run finds the plain time of its engine.
BENCHMARK(BM_MemoryInserts)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskInserts)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl::bench

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rows=", 0) == 0) {
            qvl::bench::InsertRows = std::stoll(arg.substr(7));
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    qvl::StartEngines();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
