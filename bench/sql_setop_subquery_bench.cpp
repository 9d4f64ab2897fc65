// Set operations through the query component beside SQLite in the same run: UNION and EXCEPT of
// two tables of QVL_BENCH_ROWS rows each (default 500,000: int, varchar(20)) with half their rows
// in common, the memory database beside SQLite ":memory:" and the disk database beside a SQLite
// file (WAL, synchronous=NORMAL), both sides prepared once. Each benchmark reports our time,
// SQLite's and their ratio, and the time of the same work done directly through the table
// components (a hash set of the rows written into a temporary table), so that the SQL layer's
// overhead over it shows. The sub-query half filters B (QVL_BENCH_SUB_ROWS rows, default
// 1,000,000) by x IN (SELECT k FROM U) against a tenth of them, and runs a correlated EXISTS over
// 100,000 outer rows that probes the primary key of its inner table; their direct work is a hash
// set of U's keys tested per row, and a key look-up per outer row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

#include "sql_bench_kit.h"

namespace qvl {
namespace {

int32_t Rows() { return benchkit::BenchRows(500000); }

using Side = benchkit::TSQLSide;

struct Data : benchkit::TSQLSides {
    int32_t N = Rows();
    Data() : TSQLSides("qvl_setop_bench_", "BENCHSET", "s") {
        Load(Mem);
        Load(Disk);
    }
    void Load(Side& S) {
        // L holds rows 0 .. N-1, R rows N/2 .. N/2+N-1: half of each is in the other.
        Fill(S, u"L", "L", 0);
        Fill(S, u"R", "R", N / 2);
    }
    void Fill(Side& S, const char16_t* Name, const std::string& LiteName, int32_t First) {
        TQVLTable t(nullptr);
        t.SetInMemory(!S.Disk);
        t.SetDatabaseName(S.Db->GetDatabaseName());
        t.SetTableName(Name);
        t.FieldDefs().Add(u"K", ftInteger, 0, false);
        t.FieldDefs().Add(u"S", ftString, 20, false);
        t.CreateTable();
        t.Open();
        sqlite3_exec(S.Lite, ("CREATE TABLE " + LiteName + " (K INTEGER, S VARCHAR(20))").c_str(),
                     nullptr, nullptr, nullptr);
        sqlite3_exec(S.Lite, "BEGIN", nullptr, nullptr, nullptr);
        if (S.Disk) S.Db->StartTransaction();
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(S.Lite, ("INSERT INTO " + LiteName + " VALUES (?, ?)").c_str(), -1,
                           &ins, nullptr);
        for (int32_t i = First; i < First + N; ++i) {
            const std::string s = "row " + std::to_string(i);
            t.Append();
            t.Fields(0)->SetAsInteger(i);
            t.Fields(1)->SetAsString(s);
            t.Post();
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_text(ins, 2, s.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(S.Lite, "COMMIT", nullptr, nullptr, nullptr);
        if (S.Disk) S.Db->Commit();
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

// The same work without the SQL layer: both tables read through table components, the rows
// (key and text) kept in a hash set, the result written into a temporary table and read back.
int64_t Direct(Side& S, bool Except) {
    std::unordered_set<std::string> right, seen;
    auto key = [](TQVLTable& T) {
        return std::to_string(T.Fields(0)->GetAsInteger()) + '\x01' + T.Fields(1)->GetAsString();
    };
    auto open = [&](TQVLTable& T, const char16_t* Name) {
        T.SetInMemory(!S.Disk);
        T.SetDatabaseName(S.Db->GetDatabaseName());
        T.SetTableName(Name);
        T.Open();
    };
    TQVLTable out(nullptr);
    out.SetTemporary(true);
    out.FieldDefs().Add(u"K", ftInteger, 0, false);
    out.FieldDefs().Add(u"S", ftString, 20, false);
    out.CreateTable();
    out.Open();
    auto emit = [&](TQVLTable& T) {
        out.Append();
        out.Fields(0)->SetAsInteger(T.Fields(0)->GetAsInteger());
        out.Fields(1)->SetAsString(T.Fields(1)->GetAsString());
        out.Post();
    };
    TQVLTable l(nullptr), r(nullptr);
    open(l, u"L");
    open(r, u"R");
    if (Except)
        for (r.First(); !r.Eof(); r.Next()) right.insert(key(r));
    for (l.First(); !l.Eof(); l.Next()) {
        const std::string k = key(l);
        if ((!Except || right.count(k) == 0) && seen.insert(k).second) emit(l);
    }
    if (!Except)
        for (r.First(); !r.Eof(); r.Next())
            if (seen.insert(key(r)).second) emit(r);
    int64_t n = 0;
    for (out.First(); !out.Eof(); out.Next()) ++n;
    return n;
}

void Compare(benchmark::State& State, const char16_t* Sql, const char* LiteSql, bool Except) {
    Data& d = Shared();
    const bool disk = State.range(0) != 0;
    Side& side = disk ? d.Disk : d.Mem;
    TQVLQuery q(nullptr);
    q.SetInMemory(!disk);
    q.SetDatabaseName(side.Db->GetDatabaseName());
    q.SetSQL(Sql);
    q.Prepare();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(side.Lite, LiteSql, -1, &st, nullptr);
    double ours = 0, theirs = 0, direct = 0;
    int64_t rows = 0, liteRows = 0, directRows = 0;
    for (auto _ : State) {
        rows = liteRows = 0;
        const double t = Seconds([&] {
            q.Open();
            for (q.First(); !q.Eof(); q.Next()) ++rows;
            q.Close();
        });
        State.SetIterationTime(t);
        ours += t;
        theirs += Seconds([&] {
            sqlite3_reset(st);
            while (sqlite3_step(st) == SQLITE_ROW) ++liteRows;
        });
        direct += Seconds([&] { directRows = Direct(side, Except); });
    }
    sqlite3_finalize(st);
    if (rows != liteRows || rows != directRows)
        State.SkipWithError(("row counts differ: ours " + std::to_string(rows) + ", SQLite " +
                             std::to_string(liteRows) + ", direct " + std::to_string(directRows))
                                .c_str());
    const auto n = static_cast<double>(State.iterations());
    State.counters["ours_ms"] = ours * 1000 / n;
    State.counters["sqlite_ms"] = theirs * 1000 / n;
    State.counters["direct_ms"] = direct * 1000 / n;
    State.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    State.counters["sql_overhead"] = direct > 0 ? ours / direct : 0;
    State.counters["rows"] = static_cast<double>(rows);
    State.SetLabel(std::string(disk ? "disk vs SQLite file WAL" : "memory vs SQLite :memory:") +
                   std::string(benchkit::PagesNote) + "per "
                   "table " + std::to_string(d.N));
}

void BM_Union(benchmark::State& State) {
    Compare(State, u"SELECT K, S FROM L UNION SELECT K, S FROM R",
            "SELECT K, S FROM L UNION SELECT K, S FROM R", false);
}

void BM_Except(benchmark::State& State) {
    Compare(State, u"SELECT K, S FROM L EXCEPT SELECT K, S FROM R",
            "SELECT K, S FROM L EXCEPT SELECT K, S FROM R", true);
}

BENCHMARK(BM_Union)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Except)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- Sub-queries -------------------------------------------------------------------------------

int32_t SubRows() {
    const char* e = std::getenv("QVL_BENCH_SUB_ROWS");
    return e != nullptr && std::atoi(e) >= 20 ? std::atoi(e) : 1000000;
}

// B holds keys 0 .. M-1 (M = QVL_BENCH_SUB_ROWS, default 1,000,000), U every tenth of them (no
// index: the sub-query's result gets its key index, built once per run), O the first M/10 keys
// and I every second key of O's range under a primary index.
struct SubData : benchkit::TSQLSides {
    int32_t M = SubRows();
    SubData() : TSQLSides("qvl_subq_bench_", "BENCHSUB", "q") {
        for (Side* s : {&Mem, &Disk}) {
            Fill(*s, u"B", "B", M, 1, false);
            Fill(*s, u"U", "U", M / 10, 10, false);
            Fill(*s, u"O", "O", M / 10, 1, false);
            Fill(*s, u"I", "I", M / 20, 2, true);
        }
    }
    void Fill(Side& S, const char16_t* Name, const std::string& LiteName, int32_t Count,
              int32_t Step, bool Indexed) {
        TQVLTable t(nullptr);
        t.SetInMemory(!S.Disk);
        t.SetDatabaseName(S.Db->GetDatabaseName());
        t.SetTableName(Name);
        t.FieldDefs().Add(u"K", ftInteger, 0, Indexed);
        t.FieldDefs().Add(u"S", ftString, 20, false);
        if (Indexed) t.IndexDefs().Add(u"PK", u"K", ixPrimary | ixUnique);
        t.CreateTable();
        t.Open();
        sqlite3_exec(S.Lite,
                     ("CREATE TABLE " + LiteName + " (K INTEGER" +
                      (Indexed ? " PRIMARY KEY" : "") + ", S VARCHAR(20))")
                         .c_str(),
                     nullptr, nullptr, nullptr);
        sqlite3_exec(S.Lite, "BEGIN", nullptr, nullptr, nullptr);
        if (S.Disk) S.Db->StartTransaction();
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(S.Lite, ("INSERT INTO " + LiteName + " VALUES (?, ?)").c_str(), -1,
                           &ins, nullptr);
        for (int32_t i = 0; i < Count; ++i) {
            const int32_t k = i * Step;
            const std::string s = "row " + std::to_string(k);
            t.Append();
            t.Fields(0)->SetAsInteger(k);
            t.Fields(1)->SetAsString(s);
            t.Post();
            sqlite3_bind_int(ins, 1, k);
            sqlite3_bind_text(ins, 2, s.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(S.Lite, "COMMIT", nullptr, nullptr, nullptr);
        if (S.Disk) S.Db->Commit();
        t.Close();
    }
};

SubData& SubShared() {
    static SubData data;
    return data;
}

void OpenTable(TQVLTable& T, Side& S, const char16_t* Name) {
    T.SetInMemory(!S.Disk);
    T.SetDatabaseName(S.Db->GetDatabaseName());
    T.SetTableName(Name);
    T.Open();
}

// The IN filter without the SQL layer: U's keys into a hash set, B read and tested row by row.
int64_t DirectIn(Side& S) {
    std::unordered_set<int32_t> keys;
    TQVLTable u(nullptr), b(nullptr);
    OpenTable(u, S, u"U");
    for (u.First(); !u.Eof(); u.Next()) keys.insert(u.Fields(0)->GetAsInteger());
    OpenTable(b, S, u"B");
    int64_t n = 0;
    for (b.First(); !b.Eof(); b.Next()) n += keys.count(b.Fields(0)->GetAsInteger());
    return n;
}

// The correlated EXISTS without the SQL layer: O read row by row, each key looked up in I's
// primary index.
int64_t DirectExists(Side& S) {
    TQVLTable o(nullptr), i(nullptr);
    OpenTable(o, S, u"O");
    OpenTable(i, S, u"I");
    i.SetIndexName(u"PK");
    int64_t n = 0;
    for (o.First(); !o.Eof(); o.Next())
        if (i.FindKey({Variant(o.Fields(0)->GetAsInteger())})) ++n;
    return n;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void CompareSub(benchmark::State& State, const char16_t* Sql, const char* LiteSql,
                int64_t (*DirectWork)(Side&)) {
    SubData& d = SubShared();
    const bool disk = State.range(0) != 0;
    Side& side = disk ? d.Disk : d.Mem;
    TQVLQuery q(nullptr);
    q.SetInMemory(!disk);
    q.SetDatabaseName(side.Db->GetDatabaseName());
    q.SetSQL(Sql);
    q.Prepare();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(side.Lite, LiteSql, -1, &st, nullptr);
    // Wall time and the thread's CPU time of each side: on a shared machine the CPU times
    // compare the work itself.
    double ours = 0, theirs = 0, direct = 0, oursCpu = 0, theirsCpu = 0, directCpu = 0;
    int64_t rows = 0, liteRows = 0, directRows = 0;
    auto timed = [](double& Cpu, const std::function<void()>& F) {
        const double c0 = ThreadCpuSeconds();
        const double t = Seconds(F);
        Cpu += ThreadCpuSeconds() - c0;
        return t;
    };
    for (auto _ : State) {
        rows = liteRows = 0;
        const double t = timed(oursCpu, [&] {
            q.Open();
            for (q.First(); !q.Eof(); q.Next()) ++rows;
            q.Close();
        });
        State.SetIterationTime(t);
        ours += t;
        theirs += timed(theirsCpu, [&] {
            sqlite3_reset(st);
            while (sqlite3_step(st) == SQLITE_ROW) ++liteRows;
        });
        direct += timed(directCpu, [&] { directRows = DirectWork(side); });
    }
    sqlite3_finalize(st);
    if (rows != liteRows || rows != directRows)
        State.SkipWithError(("row counts differ: ours " + std::to_string(rows) + ", SQLite " +
                             std::to_string(liteRows) + ", direct " + std::to_string(directRows))
                                .c_str());
    const auto n = static_cast<double>(State.iterations());
    State.counters["ours_ms"] = ours * 1000 / n;
    State.counters["sqlite_ms"] = theirs * 1000 / n;
    State.counters["direct_ms"] = direct * 1000 / n;
    State.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    State.counters["sql_overhead"] = direct > 0 ? ours / direct : 0;
    State.counters["cpu_ratio"] = theirsCpu > 0 ? oursCpu / theirsCpu : 0;
    State.counters["cpu_overhead"] = directCpu > 0 ? oursCpu / directCpu : 0;
    State.counters["rows"] = static_cast<double>(rows);
    State.SetLabel(std::string(disk ? "disk vs SQLite file WAL" : "memory vs SQLite :memory:") +
                   std::string(benchkit::PagesNote) + "outer " + std::to_string(d.M));
}

void BM_InSubQuery(benchmark::State& State) {
    CompareSub(State, u"SELECT K FROM B WHERE K IN (SELECT K FROM U)",
               "SELECT K FROM B WHERE K IN (SELECT K FROM U)", &DirectIn);
}

void BM_CorrelatedExists(benchmark::State& State) {
    CompareSub(State, u"SELECT K FROM O WHERE EXISTS (SELECT * FROM I WHERE I.K = O.K)",
               "SELECT K FROM O WHERE EXISTS (SELECT * FROM I WHERE I.K = O.K)", &DirectExists);
}

BENCHMARK(BM_InSubQuery)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CorrelatedExists)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
} // namespace qvl
