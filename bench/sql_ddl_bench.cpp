// CREATE INDEX over N = 1,000,000 rows (A INTEGER, C VARCHAR(20)) in a memory and a disk
// database, three ways in the same run: the SQL statement through the query component, the same
// index made directly through the table component (the SQL layer's overhead is the ratio of the
// two), and SQLite's CREATE INDEX over the same rows (in memory, and in a file). Each timed step
// builds one index; dropping it again is not timed. Both engines use 4096-byte pages and a
// 20 MiB page cache (ours: the cache memory limit; SQLite: cache_size=-20480); SQLite's file runs
// with journal_mode=WAL and synchronous=FULL, ours commits every change with a flush. The SQL
// statement and the table component also run in turns in one loop (BM_SQLOverTableInterleaved),
// whose counters give the SQL layer's overhead free of the order the benchmarks run in.
//
// Also a SELECT through a one-table view beside the same SELECT on the table, on their own and
// in turns in one loop (BM_SelectViewOverDirectInterleaved, counter view_over_direct).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "core/constants.h"

namespace qvl {
namespace {

constexpr int32_t RowCount = 1000000;
const char* const kColumns[] = {"A", "C"};

std::filesystem::path Folder() {
    static const std::filesystem::path folder = [] {
        auto p = std::filesystem::temp_directory_path() /
                 ("sql_ddl_bench." + std::to_string(::getpid()));
        std::filesystem::remove_all(p);
        std::filesystem::create_directories(p);
        return p;
    }();
    return folder;
}

struct Data {
    std::unique_ptr<TQVLDatabase> Mem, Disk;
    sqlite3* LiteMem = nullptr;
    sqlite3* LiteDisk = nullptr;

    static void Exec(sqlite3* Db, const std::string& Sql) {
        sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, nullptr);
    }
    Data() {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        CacheMemoryLimit = 20 * 1024 * 1024;
        Mem = std::make_unique<TQVLDatabase>(nullptr);
        Mem->SetInMemory(true);
        Mem->SetDatabaseName("BENCHDDLM");
        Mem->Open();
        Disk = std::make_unique<TQVLDatabase>(nullptr);
        Disk->SetDatabaseName("BENCHDDLD");
        Disk->SetDatabaseFileNameAnsi((Folder() / "ours.qvl").string());
        Disk->Options().SetPageSize(4096);
        Disk->CreateDatabase();
        Disk->Open();
        std::vector<int32_t> keys(RowCount);
        std::iota(keys.begin(), keys.end(), 0);
        std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
        for (bool disk : {false, true}) {
            TQVLDatabase& db = disk ? *Disk : *Mem;
            TQVLTable t(nullptr);
            t.SetInMemory(!disk);
            t.SetDatabaseName(db.GetDatabaseName());
            t.SetTableName(u"B");
            t.FieldDefs().Add(u"A", ftInteger, 0, false);
            t.FieldDefs().Add(u"C", ftString, 20, false);
            t.CreateTable();
            t.Open();
            for (int32_t i = 0; i < RowCount; ++i) {
                if (disk && i % 100000 == 0) db.StartTransaction();
                t.Append();
                t.Fields(0)->SetAsInteger(keys[i]);
                t.Fields(1)->SetAsString("row " + std::to_string(keys[i]));
                t.Post();
                if (disk && (i % 100000 == 99999 || i == RowCount - 1)) db.Commit(true);
            }
            t.Close();
            // One index built and dropped on each column first, so that every side meets a
            // store that has grown to an index's pages already, whichever runs first.
            t.SetExclusive(true);
            t.Open();
            for (const char16_t* column : {u"A", u"C"}) {
                t.AddIndex(u"WARM", column, 0);
                t.DeleteIndex(u"WARM");
            }
            t.Close();
        }
        sqlite3_open(":memory:", &LiteMem);
        sqlite3_open((Folder() / "sqlite.db").string().c_str(), &LiteDisk);
        for (sqlite3* db : {LiteMem, LiteDisk}) {
            Exec(db, "PRAGMA page_size=4096");
            Exec(db, "PRAGMA cache_size=-20480");
            if (db == LiteDisk) {
                Exec(db, "PRAGMA journal_mode=WAL");
                Exec(db, "PRAGMA synchronous=FULL");
            }
            Exec(db, "CREATE TABLE B (A INTEGER, C VARCHAR(20))");
            Exec(db, "BEGIN");
            sqlite3_stmt* ins = nullptr;
            sqlite3_prepare_v2(db, "INSERT INTO B VALUES (?, ?)", -1, &ins, nullptr);
            for (int32_t k : keys) {
                const std::string c = "row " + std::to_string(k);
                sqlite3_bind_int(ins, 1, k);
                sqlite3_bind_text(ins, 2, c.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(ins);
                sqlite3_reset(ins);
            }
            sqlite3_finalize(ins);
            Exec(db, "COMMIT");
        }
    }
    ~Data() {
        sqlite3_close(LiteMem);
        sqlite3_close(LiteDisk);
        Disk->Close();
        Mem->Close();
        std::filesystem::remove_all(Folder());
    }
};

Data& Shared() {
    static Data data;
    return data;
}

void Run(bool Disk, const std::u16string& Sql) {
    Data& d = Shared();
    TQVLQuery q(nullptr);
    q.SetInMemory(!Disk);
    q.SetDatabaseName((Disk ? d.Disk : d.Mem)->GetDatabaseName());
    q.SetSQL(Sql);
    q.ExecSQL();
}

void Label(benchmark::State& State) {
    const bool disk = State.range(0) != 0;
    State.SetLabel(std::string(disk ? "disk" : "memory") + ", index on " +
                   kColumns[State.range(1)] + "; pages 4096 B, cache 20 MiB both; rows " +
                   std::to_string(RowCount));
}

void BM_CreateIndexSQL(benchmark::State& State) {
    const bool disk = State.range(0) != 0;
    const std::u16string column = State.range(1) ? u"C" : u"A";
    Shared();
    for (auto _ : State) {
        Run(disk, u"CREATE INDEX I ON B (" + column + u")");
        State.PauseTiming();
        Run(disk, u"DROP INDEX B.I");
        State.ResumeTiming();
    }
    Label(State);
}

void BM_CreateIndexTable(benchmark::State& State) {
    const bool disk = State.range(0) != 0;
    const std::u16string column = State.range(1) ? u"C" : u"A";
    Data& d = Shared();
    for (auto _ : State) {
        TQVLTable t(nullptr);
        t.SetInMemory(!disk);
        t.SetDatabaseName((disk ? d.Disk : d.Mem)->GetDatabaseName());
        t.SetTableName(u"B");
        t.SetExclusive(true);
        t.Open();
        t.AddIndex(u"I", column, 0);
        t.Close();
        State.PauseTiming();
        Run(disk, u"DROP INDEX B.I");
        State.ResumeTiming();
    }
    Label(State);
}

void BM_SQLiteCreateIndex(benchmark::State& State) {
    const bool disk = State.range(0) != 0;
    Data& d = Shared();
    sqlite3* db = disk ? d.LiteDisk : d.LiteMem;
    const std::string sql = std::string("CREATE INDEX I ON B (") + kColumns[State.range(1)] + ")";
    for (auto _ : State) {
        Data::Exec(db, sql);
        State.PauseTiming();
        Data::Exec(db, "DROP INDEX I");
        State.ResumeTiming();
    }
    Label(State);
}

// The SQL statement and the table component's AddIndex taking turns in one loop, so that both
// meet the same state of the machine: counters sql_ms and table_ms (means) and their ratio.
void BM_SQLOverTableInterleaved(benchmark::State& State) {
    const bool disk = State.range(0) != 0;
    const std::u16string column = State.range(1) ? u"C" : u"A";
    Data& d = Shared();
    double sqlMs = 0, tableMs = 0;
    int64_t rounds = 0;
    auto ms = [](auto Start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
            .count();
    };
    for (auto _ : State) {
        auto start = std::chrono::steady_clock::now();
        Run(disk, u"CREATE INDEX I ON B (" + column + u")");
        sqlMs += ms(start);
        Run(disk, u"DROP INDEX B.I");
        start = std::chrono::steady_clock::now();
        {
            TQVLTable t(nullptr);
            t.SetInMemory(!disk);
            t.SetDatabaseName((disk ? d.Disk : d.Mem)->GetDatabaseName());
            t.SetTableName(u"B");
            t.SetExclusive(true);
            t.Open();
            t.AddIndex(u"I", column, 0);
            t.Close();
        }
        tableMs += ms(start);
        Run(disk, u"DROP INDEX B.I");
        ++rounds;
        State.SetIterationTime(0);
    }
    State.counters["sql_ms"] = sqlMs / static_cast<double>(rounds);
    State.counters["table_ms"] = tableMs / static_cast<double>(rounds);
    State.counters["sql_over_table"] = sqlMs / tableMs;
    Label(State);
}

// The number of rows of Sql through the query component.
int64_t Select(bool Disk, const std::u16string& Sql) {
    Data& d = Shared();
    TQVLQuery q(nullptr);
    q.SetInMemory(!Disk);
    q.SetDatabaseName((Disk ? d.Disk : d.Mem)->GetDatabaseName());
    q.SetSQL(Sql);
    q.Open();
    int64_t rows = 0;
    for (q.First(); !q.Eof(); q.Next()) ++rows;
    q.Close();
    return rows;
}

// The SELECT over From: the table B or the view V over it, made once per database.
std::u16string ViewSelect(bool Disk, const std::u16string& From) {
    Shared();
    static bool viewMade[2] = {};
    if (!viewMade[Disk]) {
        Run(Disk, u"CREATE VIEW V AS SELECT A, C FROM B");
        viewMade[Disk] = true;
    }
    return u"SELECT A, C FROM " + From + u" WHERE A < 100000";
}

void SelectLabel(benchmark::State& State) {
    State.SetLabel(std::string(State.range(0) ? "disk" : "memory") + "; 100000 of " +
                   std::to_string(RowCount) + " rows");
}

void SelectBench(benchmark::State& State, const std::u16string& From) {
    const bool disk = State.range(0) != 0;
    const std::u16string sql = ViewSelect(disk, From);
    for (auto _ : State) benchmark::DoNotOptimize(Select(disk, sql));
    SelectLabel(State);
}

void BM_SelectDirect(benchmark::State& State) { SelectBench(State, u"B"); }
void BM_SelectThroughView(benchmark::State& State) { SelectBench(State, u"V"); }

// The SELECT through the view and the same SELECT on the table in turns, so that both meet the
// same state of the machine: counters direct_ms, view_ms (means) and view_over_direct.
void BM_SelectViewOverDirectInterleaved(benchmark::State& State) {
    const bool disk = State.range(0) != 0;
    const std::u16string direct = ViewSelect(disk, u"B"), view = ViewSelect(disk, u"V");
    double directMs = 0, viewMs = 0;
    int64_t rounds = 0;
    auto ms = [](auto Start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
            .count();
    };
    for (auto _ : State) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Select(disk, direct));
        const double d = ms(start);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Select(disk, view));
        const double v = ms(start);
        directMs += d;
        viewMs += v;
        ++rounds;
        State.SetIterationTime((d + v) / 1000.0);
    }
    State.counters["direct_ms"] = directMs / static_cast<double>(rounds);
    State.counters["view_ms"] = viewMs / static_cast<double>(rounds);
    State.counters["view_over_direct"] = viewMs / directMs;
    SelectLabel(State);
}

void IndexArgs(benchmark::internal::Benchmark* B) {
    B->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_CreateIndexSQL)->Apply(IndexArgs);
BENCHMARK(BM_CreateIndexTable)->Apply(IndexArgs);
BENCHMARK(BM_SQLiteCreateIndex)->Apply(IndexArgs);
BENCHMARK(BM_SQLOverTableInterleaved)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_SelectDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SelectThroughView)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SelectViewOverDirectInterleaved)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

} // namespace
} // namespace qvl
