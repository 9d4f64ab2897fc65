// GROUP BY and joins through the query component beside the same prepared statements in SQLite,
// in the same run: GROUP BY over QVL_BENCH_ROWS rows (default 1,000,000) into 1,000 groups with
// COUNT and SUM, the grouped column with and without an index; a join of N/2 rows to an
// N/10-row table on its indexed key, all rows read. The memory database stands beside SQLite
// ":memory:", the disk database beside a SQLite file. Each benchmark reports our time,
// SQLite's and their ratio, and the same work done through the table component alone (walk in
// index order and add up; walk and look up by key), with the SQL layer's overhead over it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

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

int32_t Rows() { return benchkit::BenchRows(1000000); }

using Side = benchkit::TSQLSide;

struct Data : benchkit::TSQLSides {
    int32_t N = Rows();
    Data() : TSQLSides("qvl_join_group_bench_", "BENCHJG", "j") {
        Fill(Mem);
        Fill(Disk);
    }
    void Fill(Side& S) {
        const bool OnDisk = S.Disk;
        sqlite3_exec(S.Lite,
                     ""
                     "CREATE TABLE G (ID INTEGER PRIMARY KEY, GN INTEGER, GI INTEGER, V INTEGER);"
                     "CREATE INDEX GGI ON G (GI);"
                     "CREATE TABLE P (K INTEGER PRIMARY KEY, W INTEGER);"
                     "CREATE TABLE Q (ID INTEGER PRIMARY KEY, PK INTEGER, V INTEGER);",
                     nullptr, nullptr, nullptr);
        struct TDef {
            const char16_t* Name;
            std::vector<const char16_t*> Columns;
            const char16_t* Index; // the indexed column besides the first
            int32_t Rows;
        } defs[] = {{u"G", {u"ID", u"GN", u"GI", u"V"}, u"GI", N},
                    {u"P", {u"K", u"W"}, nullptr, N / 10},
                    {u"Q", {u"ID", u"PK", u"V"}, nullptr, N / 2}};
        sqlite3_exec(S.Lite, "BEGIN", nullptr, nullptr, nullptr);
        if (OnDisk) S.Db->StartTransaction();
        for (const TDef& d : defs) {
            TQVLTable t(nullptr);
            t.SetInMemory(!OnDisk);
            t.SetDatabaseName(S.Db->GetDatabaseName());
            t.SetTableName(d.Name);
            for (size_t c = 0; c < d.Columns.size(); ++c)
                t.FieldDefs().Add(d.Columns[c], ftInteger, 0, c == 0);
            t.IndexDefs().Add(std::u16string(d.Name) + u"PK", d.Columns[0],
                              TIndexOptions{ixPrimary | ixUnique});
            if (d.Index != nullptr) t.IndexDefs().Add(std::u16string(d.Name) + u"I", d.Index, {});
            t.CreateTable();
            t.Open();
            std::string sql = "INSERT INTO " + WideToUtf8(d.Name) + " VALUES (?";
            for (size_t c = 1; c < d.Columns.size(); ++c) sql += ", ?";
            sqlite3_stmt* ins = nullptr;
            sqlite3_prepare_v2(S.Lite, (sql + ")").c_str(), -1, &ins, nullptr);
            for (int32_t i = 0; i < d.Rows; ++i) {
                const int32_t mixed = static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % d.Rows);
                int32_t values[4] = {i, 0, 0, 0};
                if (d.Columns.size() == 4) {
                    values[1] = values[2] = mixed % 1000;
                    values[3] = i % 97;
                } else if (d.Columns.size() == 2) {
                    values[1] = i % 1000;
                } else {
                    values[1] = mixed % (N / 10);
                    values[2] = i % 89;
                }
                t.Append();
                for (size_t c = 0; c < d.Columns.size(); ++c) {
                    t.Fields(static_cast<int32_t>(c))->SetAsInteger(values[c]);
                    sqlite3_bind_int(ins, static_cast<int>(c) + 1, values[c]);
                }
                t.Post();
                sqlite3_step(ins);
                sqlite3_reset(ins);
            }
            sqlite3_finalize(ins);
            t.Close();
        }
        sqlite3_exec(S.Lite, "COMMIT", nullptr, nullptr, nullptr);
        if (OnDisk) S.Db->Commit();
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

// Runs Sql (prepared) and the same in SQLite, reading every row; Direct does the work through
// the table component alone when given.
void Compare(benchmark::State& State, const char16_t* Sql, const char* LiteSql,
             const std::function<int64_t(Side&)>& Direct) {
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
    int64_t rows = 0;
    for (auto _ : State) {
        const double t = Seconds([&] {
            q.Open();
            for (q.First(); !q.Eof(); q.Next()) ++rows;
            q.Close();
        });
        State.SetIterationTime(t);
        ours += t;
        theirs += Seconds([&] {
            sqlite3_reset(st);
            while (sqlite3_step(st) == SQLITE_ROW) ++rows;
        });
        if (Direct) direct += Seconds([&] { rows += Direct(side); });
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(rows);
    const double n = static_cast<double>(State.iterations());
    State.counters["ours_ms"] = ours * 1000 / n;
    State.counters["sqlite_ms"] = theirs * 1000 / n;
    State.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    if (Direct) {
        State.counters["table_ms"] = direct * 1000 / n;
        State.counters["sql_overhead"] = direct > 0 ? ours / direct : 0;
    }
    State.SetLabel(std::string(disk ? "disk vs SQLite file WAL" : "memory vs SQLite :memory:") +
                   benchkit::PagesNote +
                   std::to_string(d.N));
}

std::unique_ptr<TQVLTable> Open(Side& S, const char16_t* Name, const char16_t* Index) {
    auto t = std::make_unique<TQVLTable>(nullptr);
    t->SetInMemory(!S.Disk);
    t->SetDatabaseName(S.Db->GetDatabaseName());
    t->SetTableName(Name);
    if (Index != nullptr) t->SetIndexName(Index);
    t->Open();
    return t;
}

// Walks G in the order of its index on GI and adds up each run of equal groups.
int64_t GroupThroughTable(Side& S) {
    auto t = Open(S, u"G", u"GI");
    int64_t groups = 0, sum = 0, count = 0;
    int32_t current = -1;
    for (t->First(); !t->Eof(); t->Next()) {
        const int32_t g = t->Fields(2)->GetAsInteger();
        if (g != current) {
            ++groups;
            current = g;
        }
        sum += t->Fields(3)->GetAsInteger();
        ++count;
    }
    return groups + (sum & 1) + (count & 1);
}

// Walks Q and looks each row's key up in P.
int64_t JoinThroughTable(Side& S) {
    auto q = Open(S, u"Q", nullptr);
    auto p = Open(S, u"P", u"PPK");
    int64_t found = 0;
    for (q->First(); !q->Eof(); q->Next()) {
        p->SetKey();
        p->Fields(0)->SetAsInteger(q->Fields(1)->GetAsInteger());
        if (p->GotoKey()) found += p->Fields(1)->GetAsInteger() & 1;
    }
    return found;
}

void BM_GroupByIndexed(benchmark::State& State) {
    Compare(State, u"SELECT GI, COUNT(*), SUM(V) FROM G GROUP BY GI",
            "SELECT GI, COUNT(*), SUM(V) FROM G GROUP BY GI", GroupThroughTable);
}

void BM_GroupByNotIndexed(benchmark::State& State) {
    Compare(State, u"SELECT GN, COUNT(*), SUM(V) FROM G GROUP BY GN",
            "SELECT GN, COUNT(*), SUM(V) FROM G GROUP BY GN", nullptr);
}

void BM_JoinOnIndexedKey(benchmark::State& State) {
    Compare(State, u"SELECT Q.V, P.W FROM Q JOIN P ON Q.PK = P.K",
            "SELECT Q.V, P.W FROM Q JOIN P ON Q.PK = P.K", JoinThroughTable);
}

BENCHMARK(BM_GroupByIndexed)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GroupByNotIndexed)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_JoinOnIndexedKey)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
} // namespace qvl
