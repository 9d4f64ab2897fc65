// Routine calls against the same work written inline, in one run: SELECT F(a) FROM t over
// QVL_BENCH_ROWS rows (default 100,000) with F one arithmetic assignment, beside
// SELECT a * 3 + 1 FROM t in our memory database and in SQLite ":memory:"; and EXECUTE of a
// procedure doing one INSERT, repeated in one transaction, beside the same INSERT prepared.
// Goals: a call at most 3x the inline expression; EXECUTE at most 1.5x the plain INSERT.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "core/variant.h"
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

// Rows inserted per iteration, all within one transaction.
constexpr int32_t Inserts = 10000;

struct Data {
    // Set before the constructor body runs, which uses it as the row count for both loads; the
    // item rates of the SELECT benchmarks use it too.
    int32_t N = benchkit::BenchRows(100000);
    std::unique_ptr<TQVLDatabase> Db;
    sqlite3* Lite = nullptr;
    Data() {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Db->SetInMemory(true);
        Db->SetDatabaseName("ROUTINEBENCH");
        Db->Open();
        TQVLTable t(nullptr);
        t.SetInMemory(true);
        t.SetDatabaseName("ROUTINEBENCH");
        t.SetTableName(u"t");
        t.FieldDefs().Add(u"a", ftInteger, 0, false);
        t.CreateTable();
        t.Open();
        for (int32_t i = 0; i < N; ++i) {
            t.Append();
            t.FieldByName(u"a")->SetAsInteger(i);
            t.Post();
        }
        t.Close();
        Exec(u"CREATE TABLE n (k INTEGER, v INTEGER)");
        // Computes the same expression as the inline SELECT, so the two differ only by the call:
        // F(2) and 2 * 3 + 1 both give 7.
        Exec(u"CREATE FUNCTION F(X: INTEGER): INTEGER;\nBEGIN\n RESULT := X * 3 + 1;\nEND;");
        // Inserts its argument into both columns, the same row that the plain INSERT with :k twice
        // produces.
        Exec(u"CREATE PROCEDURE P(K: INTEGER);\nBEGIN\n INSERT INTO n VALUES (K, K);\nEND;");
        sqlite3_open(":memory:", &Lite);
        sqlite3_exec(Lite, "CREATE TABLE t (a INTEGER); BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(Lite, "INSERT INTO t VALUES (?)", -1, &ins, nullptr);
        for (int32_t i = 0; i < N; ++i) {
            sqlite3_bind_int(ins, 1, i);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(Lite, "COMMIT", nullptr, nullptr, nullptr);
    }
    // sqlite3_close refuses to close while statements are open, so each statement prepared on this
    // handle must be finalized before this point.
    ~Data() {
        sqlite3_close(Lite);
        Db->Close();
    }
    // Runs one statement through a temporary query component; it serves both the setup and the
    // emptying of table n between iterations.
    void Exec(const std::u16string& Sql) {
        TQVLQuery q(nullptr);
        q.SetInMemory(true);
        q.SetDatabaseName("ROUTINEBENCH");
        q.SetSQL(Sql);
        q.ExecSQL();
    }
};

Data& D() {
    static Data data;
    return data;
}

// Creates and opens a new query in each iteration, so the time covers processing the SQL text as
// well as reading the rows.
void Select(benchmark::State& State, const std::u16string& Sql) {
    Data& d = D();
    for (auto _ : State) {
        TQVLQuery q(nullptr);
        q.SetInMemory(true);
        q.SetDatabaseName("ROUTINEBENCH");
        q.SetSQL(Sql);
        q.Open();
        int64_t sum = 0;
        // Reading each value makes the computed column part of the work. The sum needs 64 bits:
        // with 100,000 rows it comes to 14,999,950,000.
        for (q.First(); !q.Eof(); q.Next()) sum += q.Fields(0)->GetAsInteger();
        q.Close();
        benchmark::DoNotOptimize(sum);
    }
    State.SetItemsProcessed(State.iterations() * d.N);
}

void BM_SelectCall(benchmark::State& State) { Select(State, u"SELECT F(a) FROM t"); }
void BM_SelectInline(benchmark::State& State) { Select(State, u"SELECT a * 3 + 1 FROM t"); }

// The statement is prepared once before the loop, so an iteration measures only stepping through
// the rows and reading the values.
void BM_SelectInlineSQLite(benchmark::State& State) {
    Data& d = D();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d.Lite, "SELECT a * 3 + 1 FROM t", -1, &st, nullptr);
    for (auto _ : State) {
        int64_t sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0);
        // Rewinds the statement so that the next iteration scans from the first row again.
        sqlite3_reset(st);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(st);
    State.SetItemsProcessed(State.iterations() * d.N);
}

// Runs one parameterized statement for k from 0 to 9,999. Creating the query, preparing it and
// committing are all inside the measured time, spread over the 10,000 executions.
void Inserting(benchmark::State& State, const std::u16string& Sql) {
    Data& d = D();
    for (auto _ : State) {
        // Emptying the table is kept out of the time. Each iteration then starts with no rows, so
        // the inserts do not slow down as earlier iterations pile up data.
        State.PauseTiming();
        d.Exec(u"EMPTY TABLE n");
        State.ResumeTiming();
        d.Db->StartTransaction();
        TQVLQuery q(nullptr);
        q.SetInMemory(true);
        q.SetDatabaseName("ROUTINEBENCH");
        q.SetSQL(Sql);
        q.Prepare();
        for (int32_t i = 0; i < Inserts; ++i) {
            // Both statements name their parameter k, which lets the same loop drive the procedure
            // call and the plain INSERT.
            q.ParamByName(u"k")->SetAsInteger(i);
            q.ExecSQL();
        }
        q.UnPrepare();
        d.Db->Commit();
    }
    // Counts inserted rows, so the two insert benchmarks can be compared directly as a cost per
    // row.
    State.SetItemsProcessed(State.iterations() * Inserts);
}

void BM_ExecuteProcedure(benchmark::State& State) { Inserting(State, u"EXECUTE PROCEDURE P(:k)"); }
void BM_PlainInsert(benchmark::State& State) { Inserting(State, u"INSERT INTO n VALUES (:k, :k)"); }

BENCHMARK(BM_SelectCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectInline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectInlineSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteProcedure)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInsert)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl
