// INSERT, UPDATE and DELETE through the query component over a table of QVL_BENCH_ROWS rows
// (default 1,000,000: int key with a unique index, int, varchar(20)), beside the same prepared
// statements in SQLite in the same run: the memory database beside SQLite ":memory:", the disk
// database beside a SQLite file in WAL mode with synchronous=FULL (the disk-engine benchmark's
// setting). The statement loops run inside one transaction on both sides, so that they measure
// the statements and not one sync per statement. Beside each, the same work through the table
// component alone (the cursor's insert loop, a key look-up with edit or delete, a filtered
// bulk change), so that the SQL layer's share is seen.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/variant.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"

#include "sql_bench_kit.h"

namespace qvl {
namespace {

using Side = benchkit::TSQLSide;

// The rows the last statement loop of each side changed.
int64_t gOurRows = 0, gLiteRows = 0;

// Called only to initialise Data::N; everything after that takes the count from Shared().N, so all
// benchmarks see one row count.
int32_t Rows() { return benchkit::BenchRows(1000000); }

// Adds the filled table B to the two database pairs that the base class opens and closes. N is
// initialised after the base and before the constructor body, so Fill can already read it there.
struct Data : benchkit::TSQLSides {
    int32_t N = Rows();
    Data() : TSQLSides("qvl_dml_bench_", "BENCHDML", "d") {
        for (Side* s : {&Mem, &Disk}) {
            // The kit leaves SQLite at synchronous=NORMAL; this raises it to FULL for the file
            // only, before any row is written.
            if (s->Disk) sqlite3_exec(s->Lite, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
            Fill(*s, u"B", N);
        }
    }
    // Returns a component that is set up but not open, so that callers can still define fields,
    // choose an index or delete the table first.
    static std::unique_ptr<TQVLTable> Table(Side& S, const char16_t* Name) {
        auto t = std::make_unique<TQVLTable>(nullptr);
        t->SetInMemory(!S.Disk);
        t->SetDatabaseName(S.Db->GetDatabaseName());
        t->SetTableName(Name);
        return t;
    }
    // Makes the same empty table on both sides. The unique index is named after the table plus
    // "K", so B gets BK, the name the key look-ups below select. In SQLite K is a plain INTEGER
    // column and not the primary key, so a look-up there goes through a separate index too.
    static void Create(Side& S, const char16_t* Name) {
        auto t = Table(S, Name);
        t->FieldDefs().Add(u"K", ftInteger, 0, false);
        t->FieldDefs().Add(u"N", ftInteger, 0, false);
        t->FieldDefs().Add(u"S", ftString, 20, false);
        t->IndexDefs().Add(std::u16string(Name) + u"K", u"K", TIndexOptions{ixUnique});
        t->CreateTable();
        const std::string n = WideToUtf8(Name);
        sqlite3_exec(S.Lite, ("CREATE TABLE " + n + " (K INTEGER, N INTEGER, S VARCHAR(20))").c_str(),
                     nullptr, nullptr, nullptr);
        sqlite3_exec(S.Lite, ("CREATE UNIQUE INDEX " + n + "K ON " + n + " (K)").c_str(), nullptr,
                     nullptr, nullptr);
    }
    static void Drop(Side& S, const char16_t* Name) {
        Table(S, Name)->DeleteTable();
        sqlite3_exec(S.Lite, ("DROP TABLE " + WideToUtf8(Name)).c_str(), nullptr, nullptr, nullptr);
    }
    // Scatters the values of column N over 0..N-1. 7919 is prime, so unless N is a multiple of it,
    // each i below N gives a different value: with N = 1,000,000, i = 1 gives 7919 and i = 127
    // gives 1,005,713 % 1,000,000 = 5713. The product is taken in 64 bits because it passes the
    // int32_t range from i = 271,182 on.
    static int32_t Other(int32_t i, int32_t N) {
        return static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % N);
    }
    // Creates the table and writes the same rows to both sides in one loop, with K counting up
    // from 0 and so unique. It reads the member N and must not call Shared(), because it runs
    // while that static object is still being constructed.
    void Fill(Side& S, const char16_t* Name, int32_t Count) {
        Create(S, Name);
        auto t = Table(S, Name);
        t->Open();
        sqlite3_exec(S.Lite, "BEGIN", nullptr, nullptr, nullptr);
        // Only the disk database gets a transaction for the load; the memory one takes the rows
        // without.
        if (S.Disk) S.Db->StartTransaction();
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(S.Lite, ("INSERT INTO " + WideToUtf8(Name) + " VALUES (?, ?, ?)").c_str(),
                           -1, &ins, nullptr);
        for (int32_t i = 0; i < Count; ++i) {
            const int32_t n = Other(i, N);
            const std::string s = "row " + std::to_string(n);
            t->Append();
            t->Fields(0)->SetAsInteger(i);
            t->Fields(1)->SetAsInteger(n);
            t->Fields(2)->SetAsString(s);
            t->Post();
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_int(ins, 2, n);
            // SQLITE_TRANSIENT makes SQLite copy the text, since s is gone at the end of this
            // pass.
            sqlite3_bind_text(ins, 3, s.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            // A statement that has been stepped must be reset before SQLite accepts new bindings
            // for the next row.
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(S.Lite, "COMMIT", nullptr, nullptr, nullptr);
        if (S.Disk) S.Db->Commit();
        t->Close();
    }
};

// Built and filled on the first call, which each benchmark makes before its timing starts, and
// shared by all of them. Changes to B therefore carry over from one benchmark to the next.
Data& Shared() {
    static Data data;
    return data;
}

double Seconds(const std::function<void()>& F) {
    const auto start = std::chrono::steady_clock::now();
    F();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// F inside one transaction of ours (Lite false) or of SQLite.
double InTransaction(Side& S, bool Lite, const std::function<void()>& F) {
    // Start and commit lie inside the measured time, so each loop pays for one commit, however
    // many statements it runs.
    return Seconds([&] {
        if (Lite)
            sqlite3_exec(S.Lite, "BEGIN", nullptr, nullptr, nullptr);
        else
            S.Db->StartTransaction();
        F();
        if (Lite)
            sqlite3_exec(S.Lite, "COMMIT", nullptr, nullptr, nullptr);
        else
            S.Db->Commit();
    });
}

// Only Ours becomes the benchmark's time; SQLite and the cursor appear as counters. A ratio above
// 1 means ours took longer: 0.8 s against 0.4 s gives 2. The row counts come from the globals, so
// they must still hold the values of the timed statements when this is called. A Cursor of 0
// leaves its two counters out.
void Report(benchmark::State& State, Side& S, double Ours, double Lite, double Cursor,
            const std::string& What) {
    State.SetIterationTime(Ours);
    State.counters["ours_ms"] = Ours * 1000;
    State.counters["sqlite_ms"] = Lite * 1000;
    State.counters["ratio"] = Lite > 0 ? Ours / Lite : 0;
    State.counters["rows"] = static_cast<double>(gOurRows);
    State.counters["sqlite_rows"] = static_cast<double>(gLiteRows);
    if (Cursor > 0) {
        State.counters["cursor_ms"] = Cursor * 1000;
        State.counters["sql_over_cursor"] = Ours / Cursor;
    }
    State.SetLabel(What + "; " + (S.Disk ? "disk vs SQLite file WAL FULL" : "memory vs :memory:") +
                   benchkit::PagesNote + std::to_string(Shared().N));
}

// A statement prepared once and run Runs times with the parameters of run i, on both sides.
double RunOurs(Side& S, const char16_t* Sql, int32_t Runs,
               const std::function<void(TParams&, int32_t)>& Bind) {
    gOurRows = 0;
    TQVLQuery q(nullptr);
    q.SetInMemory(!S.Disk);
    q.SetDatabaseName(S.Db->GetDatabaseName());
    q.SetSQL(Sql);
    // Prepared before the clock starts, so the result covers binding, execution and the commit,
    // but no parsing.
    q.Prepare();
    const double t = InTransaction(S, false, [&] {
        for (int32_t i = 0; i < Runs; ++i) {
            Bind(q.Params(), i);
            q.ExecSQL();
            // RowsAffected describes the latest execution only, hence the sum over all runs.
            gOurRows += q.RowsAffected();
        }
    });
    q.UnPrepare();
    return t;
}

double RunLite(Side& S, const char* Sql, int32_t Runs,
               const std::function<void(sqlite3_stmt*, int32_t)>& Bind) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(S.Lite, Sql, -1, &st, nullptr);
    gLiteRows = 0;
    const double t = InTransaction(S, true, [&] {
        for (int32_t i = 0; i < Runs; ++i) {
            // Resetting at the top readies the statement for new bindings from the second run on;
            // on the first run it has no effect.
            sqlite3_reset(st);
            Bind(st, i);
            sqlite3_step(st);
            gLiteRows += sqlite3_changes(S.Lite);
        }
    });
    sqlite3_finalize(st);
    return t;
}

// A parameterised INSERT re-opened N times into an empty table; beside it the cursor's insert
// loop plus one parse of the statement.
void BM_InsertPrepared(benchmark::State& State) {
    Data& d = Shared();
    Side& s = State.range(0) != 0 ? d.Disk : d.Mem;
    const int32_t n = d.N;
    for (auto _ : State) {
        // The table is made anew in each pass, because keys 0..n-1 would break the unique index if
        // the rows of an earlier pass were still there.
        Data::Create(s, u"I");
        const double ours = RunOurs(s, u"INSERT INTO I VALUES (:k, :n, :s)", n,
                                    [](TParams& P, int32_t i) {
                                        P.Items(0)->SetAsInteger(i);
                                        P.Items(1)->SetAsInteger(i % 1000);
                                        P.Items(2)->SetAsString("row");
                                    });
        const double lite = RunLite(s, "INSERT INTO I VALUES (?, ?, ?)", n,
                                    [](sqlite3_stmt* st, int32_t i) {
                                        sqlite3_bind_int(st, 1, i);
                                        sqlite3_bind_int(st, 2, i % 1000);
                                        // SQLITE_STATIC spares the copy: a string literal outlives
                                        // the statement.
                                        sqlite3_bind_text(st, 3, "row", -1, SQLITE_STATIC);
                                    });
        Data::Drop(s, u"I");
        // The cursor loop inserts the same keys again, so it too needs an empty table. SQLite's
        // twin is recreated along with it but gets no rows this time.
        Data::Create(s, u"I");
        double cursor = 0;
        {
            TQVLQuery parse(nullptr);
            parse.SetInMemory(!s.Disk);
            parse.SetDatabaseName(s.Db->GetDatabaseName());
            auto t = Data::Table(s, u"I");
            // This query is prepared and never executed. Its parse time is added to the insert
            // loop, so that cursor_ms stands for one parse plus the bare inserts.
            cursor = Seconds([&] { parse.SetSQL(u"INSERT INTO I VALUES (:k, :n, :s)"); parse.Prepare(); });
            t->Open();
            cursor += InTransaction(s, false, [&] {
                for (int32_t i = 0; i < n; ++i) {
                    t->Append();
                    t->Fields(0)->SetAsInteger(i);
                    t->Fields(1)->SetAsInteger(i % 1000);
                    t->Fields(2)->SetAsString("row");
                    t->Post();
                }
            });
            t->Close();
            parse.UnPrepare();
        }
        Data::Drop(s, u"I");
        Report(State, s, ours, lite, cursor, "INSERT re-opened N times");
    }
}

constexpr int32_t KeyRuns = 100000;

// Distinct keys of the table, a different set for each Salt.
int32_t KeyOf(int32_t i, int32_t Salt) {
    // With 1,000,000 rows the step is 10, so i = 3 gives key 30, 31 or 32 for Salt 0, 1 or 2, and
    // the three sets share no key. That needs a step of at least 3, that is 300,000 rows or more.
    // Below 100,000 rows the step stays 1 and the modulo makes keys repeat.
    const int32_t n = Shared().N;
    const int32_t step = std::max(n / KeyRuns, 1);
    return static_cast<int32_t>((static_cast<int64_t>(i) * step + Salt) % n);
}

void BM_UpdateByKey(benchmark::State& State) {
    Data& d = Shared();
    Side& s = State.range(0) != 0 ? d.Disk : d.Mem;
    for (auto _ : State) {
        const double ours = RunOurs(s, u"UPDATE B SET N = :v WHERE K = :k", KeyRuns,
                                    [](TParams& P, int32_t i) {
                                        // Parameters are set by their position in the statement:
                                        // :v stands first, :k second.
                                        P.Items(0)->SetAsInteger(i);
                                        P.Items(1)->SetAsInteger(KeyOf(i, 0));
                                    });
        const double lite = RunLite(s, "UPDATE B SET N = ? WHERE K = ?", KeyRuns,
                                    [](sqlite3_stmt* st, int32_t i) {
                                        sqlite3_bind_int(st, 1, i);
                                        sqlite3_bind_int(st, 2, KeyOf(i, 0));
                                    });
        auto t = Data::Table(s, u"B");
        t->SetIndexName(u"BK");
        t->Open();
        const double cursor = InTransaction(s, false, [&] {
            for (int32_t i = 0; i < KeyRuns; ++i) {
                // After SetKey the field assignment fills in the value to search for and does not
                // change a row; GotoKey then looks it up in the index BK chosen above.
                t->SetKey();
                t->Fields(0)->SetAsInteger(KeyOf(i, 0));
                if (!t->GotoKey()) continue;
                t->Edit();
                t->Fields(1)->SetAsInteger(i); // as the statement did: both sides stay equal
                t->Post();
            }
        });
        t->Close();
        Report(State, s, ours, lite, cursor, "100,000 UPDATE by key");
    }
}

void BM_DeleteByKey(benchmark::State& State) {
    Data& d = Shared();
    Side& s = State.range(0) != 0 ? d.Disk : d.Mem;
    for (auto _ : State) {
        const double ours = RunOurs(s, u"DELETE FROM B WHERE K = :k", KeyRuns,
                                    [](TParams& P, int32_t i) { P.Items(0)->SetAsInteger(KeyOf(i, 1)); });
        const double lite = RunLite(s, "DELETE FROM B WHERE K = ?", KeyRuns,
                                    [](sqlite3_stmt* st, int32_t i) { sqlite3_bind_int(st, 1, KeyOf(i, 1)); });
        auto t = Data::Table(s, u"B");
        t->SetIndexName(u"BK");
        t->Open();
        const double cursor = InTransaction(s, false, [&] {
            for (int32_t i = 0; i < KeyRuns; ++i) {
                t->SetKey();
                // Salt 2 and not 1, because the SQL statement has just deleted the keys of Salt 1;
                // the cursor needs rows that are still there.
                t->Fields(0)->SetAsInteger(KeyOf(i, 2));
                if (t->GotoKey()) t->Delete();
            }
        });
        t->Close();
        // SQLite loses the same rows (untimed), so that both tables stay equal.
        const int64_t liteRows = gLiteRows;
        RunLite(s, "DELETE FROM B WHERE K = ?", KeyRuns,
                [](sqlite3_stmt* st, int32_t i) { sqlite3_bind_int(st, 1, KeyOf(i, 2)); });
        // The catch-up pass has overwritten gLiteRows, so the timed statement's count is put back
        // for Report.
        gLiteRows = liteRows;
        Report(State, s, ours, lite, cursor, "100,000 DELETE by key");
    }
}

// A bulk change of the rows Where selects (our text; SQLite's is the same), beside the same
// change through a filtered table component (its visible rows changed at once).
void Bulk(benchmark::State& State, const std::string& Ours, const std::string& Lite,
          const std::string& Filter, const std::string& CursorFilter, bool Delete,
          const std::string& What) {
    Data& d = Shared();
    Side& s = State.range(0) != 0 ? d.Disk : d.Mem;
    for (auto _ : State) {
        // Runs is 1 and nothing is bound: the one statement changes its whole range. The converted
        // text is a temporary that lives until RunOurs has returned, so its pointer stays valid
        // throughout the call.
        const double ours = RunOurs(s, Utf8ToWide(Ours + " " + Filter).c_str(), 1, [](TParams&, int32_t) {});
        const double lite = RunLite(s, (Lite + " " + Filter).c_str(), 1, [](sqlite3_stmt*, int32_t) {});
        auto t = Data::Table(s, u"B");
        t->Open();
        // The cursor works on a range of its own, because after a DELETE the rows of Filter are
        // gone. Opening and filtering are set up before the clock starts.
        t->SetFilterText(Utf8ToWide(CursorFilter));
        t->SetFiltered(true);
        const double cursor = InTransaction(s, false, [&] {
            if (Delete) {
                t->DeleteVisibleRecords();
            } else {
                TQVLVariant v;
                v.SetAsString("bulk");
                // Column names and value pointers are matched by position, and v has to live until
                // the call returns.
                t->UpdateVisibleRecords({u"S"}, {&v});
            }
        });
        t->Close();
        // Only deletes are repeated in SQLite, since missing rows would change later row counts. A
        // cursor update leaves just S different, and no condition here reads S.
        if (Delete) {
            const int64_t liteRows = gLiteRows;
            RunLite(s, (Lite + " " + CursorFilter).c_str(), 1, [](sqlite3_stmt*, int32_t) {});
            gLiteRows = liteRows;
        }
        Report(State, s, ours, lite, cursor, What);
    }
}

int32_t Tenth() { return Shared().N / 10; }
// The range is half open, so neighbouring ones share no row: with 1,000,000 rows, Range("K",
// 100000) gives "K >= 100000 AND K < 200000".
std::string Range(const char* Column, int32_t From) {
    return std::string(Column) + " >= " + std::to_string(From) + " AND " + Column + " < " +
           std::to_string(From + Tenth());
}

void BM_UpdateKeyRange(benchmark::State& State) {
    Bulk(State, "UPDATE B SET S = 'bulk' WHERE", "UPDATE B SET S = 'bulk' WHERE", Range("K", 0),
         Range("K", Tenth()), false, "UPDATE of a 10 % key range");
}
// Takes the third and fourth tenths of the keys, clear of the first two that the key range update
// uses.
void BM_DeleteKeyRange(benchmark::State& State) {
    Bulk(State, "DELETE FROM B WHERE", "DELETE FROM B WHERE", Range("K", 2 * Tenth()),
         Range("K", 3 * Tenth()), true, "DELETE of a 10 % key range");
}
// Create puts no index on column N, so BK cannot narrow the search, and Other has spread
// neighbouring values over distant keys.
void BM_UpdateUnindexed(benchmark::State& State) {
    Bulk(State, "UPDATE B SET S = 'bulk' WHERE", "UPDATE B SET S = 'bulk' WHERE", Range("N", 0),
         Range("N", Tenth()), false, "UPDATE of 10 % by an unindexed column");
}
void BM_DeleteUnindexed(benchmark::State& State) {
    Bulk(State, "DELETE FROM B WHERE", "DELETE FROM B WHERE", Range("N", 4 * Tenth()),
         Range("N", 5 * Tenth()), true, "DELETE of 10 % by an unindexed column");
}

// Argument: 1 for the disk side. Every change runs once: each deletes rows of its own.
BENCHMARK(BM_InsertPrepared)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// The library runs benchmarks in the order of registration by default, and B is never refilled.
// Moving a line or running a subset changes which rows the later ones find.
BENCHMARK(BM_UpdateByKey)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// One iteration is fixed because a second would find its keys already deleted.
BENCHMARK(BM_DeleteByKey)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpdateKeyRange)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DeleteKeyRange)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpdateUnindexed)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// UseManualTime makes the library take the time given by Report; otherwise the SQLite and cursor
// work in the loop would count as well.
BENCHMARK(BM_DeleteUnindexed)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace qvl
