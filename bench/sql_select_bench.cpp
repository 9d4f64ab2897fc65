// Single-table SELECT through the query component over a table of QVL_BENCH_ROWS rows (default
// 1,000,000: int key with a unique index, int, varchar(20)), prepared once with parameters and
// re-opened with new values, beside the same prepared statements in SQLite in the same run: a
// point select by key, a range of 100 keys, a full scan with a LIKE matching about 1 %, and
// ORDER BY a column without an index with TOP 10, and ORDER BY the text column over a tenth of
// the rows (every row sorted through the result's index). The memory database stands beside SQLite
// ":memory:", the disk database beside a SQLite file (WAL, synchronous=NORMAL). Every benchmark
// reports our time, SQLite's, their ratio and, where the same work can be done through the table
// component alone (the point select by FindKey), the SQL layer's overhead over it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

#include "sql_bench_kit.h"

namespace qvl {
namespace {

int32_t Rows() { return benchkit::BenchRows(1000000); }

using Side = benchkit::TSQLSide;

struct Data : benchkit::TSQLSides {
    int32_t N = Rows();
    Data() : TSQLSides("qvl_select_bench_", "BENCHSEL", "b") {
        Fill(Mem);
        Fill(Disk);
    }
    void Fill(Side& S) {
        const bool OnDisk = S.Disk;
        TQVLTable t(nullptr);
        t.SetInMemory(!OnDisk);
        t.SetDatabaseName(S.Db->GetDatabaseName());
        t.SetTableName(u"B");
        t.FieldDefs().Add(u"K", ftInteger, 0, true);
        t.FieldDefs().Add(u"N", ftInteger, 0, false);
        t.FieldDefs().Add(u"S", ftString, 20, false);
        t.IndexDefs().Add(u"BK", u"K", TIndexOptions{ixPrimary | ixUnique});
        t.CreateTable();
        t.Open();
        sqlite3_exec(S.Lite,
                     "CREATE TABLE B (K INTEGER PRIMARY KEY, N INTEGER, "
                     "S VARCHAR(20));",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(S.Lite, "BEGIN", nullptr, nullptr, nullptr);
        // Both sides load in one transaction each (a commit per row would measure the disk).
        if (OnDisk) S.Db->StartTransaction();
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(S.Lite, "INSERT INTO B VALUES (?, ?, ?)", -1, &ins, nullptr);
        for (int32_t i = 0; i < N; ++i) {
            const int32_t n = static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % N);
            const std::string s = "row " + std::to_string(n);
            t.Append();
            t.Fields(0)->SetAsInteger(i);
            t.Fields(1)->SetAsInteger(n);
            t.Fields(2)->SetAsString(s);
            t.Post();
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_int(ins, 2, n);
            sqlite3_bind_text(ins, 3, s.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(S.Lite, "COMMIT", nullptr, nullptr, nullptr);
        if (OnDisk) S.Db->Commit();
        t.Close();
    }
};

Data& Shared() {
    static Data data;
    return data;
}

double Seconds(const std::function<void()>& F) {
    const auto start = std::chrono::steady_clock::now();
    F();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs Runs re-opens of Sql with the parameters Bind gives for run i, on both engines, and
// reports the times and their ratio.
void Compare(benchmark::State& State, bool Disk, const char16_t* Sql, const char* LiteSql,
             int Runs, const std::function<void(TParams&, int)>& Bind,
             const std::function<void(sqlite3_stmt*, int)>& LiteBind) {
    Data& d = Shared();
    Side& side = Disk ? d.Disk : d.Mem;
    TQVLQuery q(nullptr);
    q.SetInMemory(!Disk);
    q.SetDatabaseName(side.Db->GetDatabaseName());
    q.SetRequestLive(State.range(1) != 0);
    q.SetSQL(Sql);
    q.Prepare();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(side.Lite, LiteSql, -1, &st, nullptr);
    double ours = 0, theirs = 0;
    int64_t rows = 0;
    for (auto _ : State) {
        const double t = Seconds([&] {
            for (int i = 0; i < Runs; ++i) {
                Bind(q.Params(), i);
                q.Open();
                for (q.First(); !q.Eof(); q.Next()) ++rows;
                q.Close();
            }
        });
        State.SetIterationTime(t);
        ours += t;
        theirs += Seconds([&] {
            for (int i = 0; i < Runs; ++i) {
                sqlite3_reset(st);
                LiteBind(st, i);
                while (sqlite3_step(st) == SQLITE_ROW) ++rows;
            }
        });
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(rows);
    State.counters["ours_ms"] = ours * 1000 / static_cast<double>(State.iterations());
    State.counters["sqlite_ms"] = theirs * 1000 / static_cast<double>(State.iterations());
    State.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    State.SetLabel(std::string(State.range(1) != 0 ? "live; " : "copy; ") +
                   (Disk ? "disk vs SQLite file WAL" : "memory vs SQLite :memory:") +
                   benchkit::PagesNote +
                   std::to_string(d.N));
}

int32_t Key(int i) { return static_cast<int32_t>((static_cast<int64_t>(i) * 104729) % Rows()); }

void BM_PointSelect(benchmark::State& State) {
    Compare(State, State.range(0) != 0, u"SELECT N, S FROM B WHERE K = :k",
            "SELECT N, S FROM B WHERE K = ?", 1000,
            [](TParams& P, int i) { P.ParamByName(u"k")->SetAsInteger(Key(i)); },
            [](sqlite3_stmt* S, int i) { sqlite3_bind_int(S, 1, Key(i)); });
}

// The same point look-up through the table component alone: what the SQL layer adds.
void BM_PointLookupThroughTable(benchmark::State& State) {
    Data& d = Shared();
    Side& side = State.range(0) != 0 ? d.Disk : d.Mem;
    TQVLTable t(nullptr);
    t.SetInMemory(!side.Disk);
    t.SetDatabaseName(side.Db->GetDatabaseName());
    t.SetTableName(u"B");
    t.SetIndexName(u"BK");
    t.Open();
    int64_t found = 0;
    for (auto _ : State) {
        const double s = Seconds([&] {
            for (int i = 0; i < 1000; ++i) {
                t.SetKey();
                t.Fields(0)->SetAsInteger(Key(i));
                if (t.GotoKey()) found += t.Fields(1)->GetAsInteger();
            }
        });
        State.SetIterationTime(s);
    }
    benchmark::DoNotOptimize(found);
}

void BM_RangeSelect100(benchmark::State& State) {
    Compare(State, State.range(0) != 0, u"SELECT * FROM B WHERE K >= :a AND K < :b",
            "SELECT * FROM B WHERE K >= ? AND K < ?", 100,
            [](TParams& P, int i) {
                P.ParamByName(u"a")->SetAsInteger(Key(i) / 2);
                P.ParamByName(u"b")->SetAsInteger(Key(i) / 2 + 100);
            },
            [](sqlite3_stmt* S, int i) {
                sqlite3_bind_int(S, 1, Key(i) / 2);
                sqlite3_bind_int(S, 2, Key(i) / 2 + 100);
            });
}

void BM_LikeScan(benchmark::State& State) {
    Compare(State, State.range(0) != 0, u"SELECT K FROM B WHERE S LIKE :p",
            "SELECT K FROM B WHERE S LIKE ?", 2,
            [](TParams& P, int i) { P.ParamByName(u"p")->SetAsString(i % 2 ? "%12" : "%37"); },
            [](sqlite3_stmt* S, int i) {
                sqlite3_bind_text(S, 1, i % 2 ? "%12" : "%37", -1, SQLITE_STATIC);
            });
}

void BM_OrderByTop10(benchmark::State& State) {
    Compare(State, State.range(0) != 0, u"SELECT TOP 10 * FROM B WHERE K >= :a ORDER BY N DESC",
            "SELECT * FROM B WHERE K >= ? ORDER BY N DESC LIMIT 10", 2,
            [](TParams& P, int i) { P.ParamByName(u"a")->SetAsInteger(i); },
            [](sqlite3_stmt* S, int i) { sqlite3_bind_int(S, 1, i); });
}

// Every row of the range is sorted through the result table's index by its VARCHAR key.
void BM_OrderByText(benchmark::State& State) {
    const int32_t last = std::max(Rows() / 10, 1);
    Compare(State, State.range(0) != 0, u"SELECT K, S FROM B WHERE K < :a ORDER BY S",
            "SELECT K, S FROM B WHERE K < ? ORDER BY S", 1,
            [last](TParams& P, int) { P.ParamByName(u"a")->SetAsInteger(last); },
            [last](sqlite3_stmt* S, int) { sqlite3_bind_int(S, 1, last); });
}

// Second argument: 1 asks for a live result (served from the table, no result table).
BENCHMARK(BM_PointSelect)
    ->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointLookupThroughTable)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeSelect100)
    ->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikeScan)->Args({0, 0})->Args({1, 0})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OrderByTop10)->Args({0, 0})->Args({1, 0})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OrderByText)->Args({0, 0})->Args({1, 0})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
} // namespace qvl
