// The classic SQL speed comparison: 21 tests, each on our memory database beside SQLite
// ":memory:" and on our disk database beside a SQLite file, in one run. Both sides use 4096-byte
// pages and a 20 MiB page cache, the same rows and the same statements. A statement that a test
// repeats is prepared once and bound on every run, on both sides; every row of a result is read
// row by row, every column of it, on both sides.
//
// Tables: (a INTEGER, b INTEGER, c VARCHAR(100), d INTEGER) with a = 0 .. n - 1, b a permutation
// of a, c the digits of b spelled out ("three zero five") and d = a mod 1000; t2 has no index,
// t3 a unique index on a and a plain one on c, tk (1,000 rows) a unique index on a. Where our
// table has a unique integer key, SQLite's declares it INTEGER PRIMARY KEY (its rowid), as a
// SQLite user would.
//
// Durability: our disk session holds its file exclusively, so its commits go through the
// write-ahead log: a plain commit writes the log without a sync, COMMIT FLUSH syncs it once.
// The SQLite file of equal durability runs WAL with synchronous=NORMAL for plain commits (the
// disk ratios) and WAL/FULL for flushed ones: test 1 is also run with COMMIT FLUSH beside WAL/FULL
// (the ratio) and DELETE/FULL (reported only).
//
// Reads run as single statements outside a transaction (each its own read), as an application
// reads. Test 1 commits each INSERT by itself; the UPDATEs and DELETEs by key take keys in a
// random order (the same on both sides) and commit every 1,000 statements; bulk writes (tests 2,
// 3, 9, 12 to 14) run in one transaction on both sides. DDL runs outside one.
//
// Each benchmark runs its test --reps times (default 3) on every side, the order of the sides
// changing from one repetition to the next, each time on tables built afresh (untimed); the
// figures are the medians. Counters: ours_ms, sqlite_ms, ratio (ours / SQLite), and where the
// same work can be done through the table component on the local cursor, cursor_ms and
// sql_over_cursor (the SQL layer's overhead). --scale=F scales every count (default 1:
// 100,000-row tables, minutes for the whole run).
// --profile=K runs only our side of each test K times, for a profiler: a test that reads on one
// set-up, a test that writes on a set-up of its own each time (untimed); --profile-sqlite with
// it runs SQLite's side instead, --profile-cursor the table component's (where a test has one). With QVL_PERF_CTL
// naming the control FIFO of `perf record --control=fifo:<ctl> -D -1`, the profiler records
// only the timed runs of our side (without --profile: from the second repetition on), not the
// set-up.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"

#include "sql_bench_kit.h"

namespace qvl {
namespace {

using Side = benchkit::TSQLSide;

double gScale = 1;
int gReps = 3;
// --profile=K: only our side, its test run K times (for a profiler; see RunTest);
// with --profile-sqlite SQLite's side instead, with --profile-cursor the table component's.
int gProfile = 0;
bool gProfileLite = false;
bool gProfileCursor = false;

int32_t Count(int32_t Base) { return std::max(1, int32_t(double(Base) * gScale)); }
int32_t N() { return Count(100000); }

struct Env : benchkit::TSQLSides {
    sqlite3* DeleteFull = nullptr; // test 1 on disk with flushed commits, reported only
    sqlite3* WalFull = nullptr;    // test 1 on disk with flushed commits, the ratio
    Env() : TSQLSides("qvl_speed_bench_", "BENCHSPEED", "s") {
        // As in the disk-engine benchmark, our session holds the file exclusively (SQLite locks
        // its file for each transaction and has no per-record locks to write).
        Disk.Db->Close();
        Disk.Db->SetExclusive(true);
        Disk.Db->Open();
        // The kit's SQLite file runs WAL/NORMAL: the durability of our plain commits.
        sqlite3_open((Folder + "/delete_full.sqlite").c_str(), &DeleteFull);
        sqlite3_exec(DeleteFull,
                     "PRAGMA page_size=4096; PRAGMA cache_size=-20480; PRAGMA journal_mode=DELETE; "
                     "PRAGMA synchronous=FULL;",
                     nullptr, nullptr, nullptr);
        sqlite3_open((Folder + "/wal_full.sqlite").c_str(), &WalFull);
        sqlite3_exec(WalFull,
                     "PRAGMA page_size=4096; PRAGMA cache_size=-20480; PRAGMA journal_mode=WAL; "
                     "PRAGMA synchronous=FULL;",
                     nullptr, nullptr, nullptr);
    }
    ~Env() {
        sqlite3_close(DeleteFull);
        sqlite3_close(WalFull);
    }
};

Env& E() {
    static Env e;
    return e;
}

double Seconds(const std::function<void()>& F) {
    const auto start = std::chrono::steady_clock::now();
    F();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Statements on both sides -----------------------------------------------------------------

void LiteExec(sqlite3* Db, const std::string& Sql) {
    char* error = nullptr;
    if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "SQLite: %s: %s\n", Sql.c_str(), error ? error : "");
        sqlite3_free(error);
    }
}

void OurExec(Side& S, const std::string& Sql) {
    TQVLQuery q(nullptr);
    q.SetInMemory(!S.Disk);
    q.SetDatabaseName(S.Db->GetDatabaseName());
    q.SetSQL(Utf8ToWide(Sql));
    q.ExecSQL();
}

// A prepared statement of ours; Fetch reads every row (its first column) of a query.
struct Ours {
    TQVLQuery Q{nullptr};
    Ours(Side& S, const std::string& Sql) {
        Q.SetInMemory(!S.Disk);
        Q.SetDatabaseName(S.Db->GetDatabaseName());
        Q.SetSQL(Utf8ToWide(Sql));
        Q.Prepare();
    }
    ~Ours() { Q.UnPrepare(); }
    Ours& Int(int32_t I, int32_t V) {
        Q.Params().Items(I)->SetAsInteger(V);
        return *this;
    }
    Ours& Text(int32_t I, const std::string& V) {
        Q.Params().Items(I)->SetAsString(V);
        return *this;
    }
    void Exec() { Q.ExecSQL(); }
    // Every column of every row, text as its stored bytes (as sqlite3_column_text gives them).
    int64_t Fetch() {
        Q.Open();
        int64_t rows = 0;
        char text[512];
        for (Q.First(); !Q.Eof(); Q.Next()) {
            for (int32_t i = 0, n = Q.FieldCount(); i < n; ++i) {
                TField* f = Q.Fields(i);
                switch (f->DataType()) {
                    case ftString:
                    case ftFixedChar:
                    case ftWideString:
                        if (f->DataSize() <= int32_t(sizeof text)) {
                            benchmark::DoNotOptimize(f->GetData(text));
                        } else {
                            benchmark::DoNotOptimize(f->GetAsWideString());
                        }
                        break;
                    case ftFloat:
                    case ftCurrency:
                    case ftBCD:
                        benchmark::DoNotOptimize(f->GetAsFloat());
                        break;
                    default: benchmark::DoNotOptimize(f->GetAsLargeInt());
                }
            }
            ++rows;
        }
        Q.Close();
        return rows;
    }
};

struct Lite {
    sqlite3_stmt* St = nullptr;
    Lite(sqlite3* Db, const std::string& Sql) {
        if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &St, nullptr) != SQLITE_OK)
            std::fprintf(stderr, "SQLite: %s: %s\n", Sql.c_str(), sqlite3_errmsg(Db));
    }
    Lite(Side& S, const std::string& Sql) : Lite(S.Lite, Sql) {}
    ~Lite() { sqlite3_finalize(St); }
    Lite& Int(int32_t I, int32_t V) {
        sqlite3_bind_int(St, I + 1, V);
        return *this;
    }
    Lite& Text(int32_t I, const std::string& V) {
        sqlite3_bind_text(St, I + 1, V.c_str(), int(V.size()), SQLITE_TRANSIENT);
        return *this;
    }
    void Exec() {
        sqlite3_step(St);
        sqlite3_reset(St);
    }
    int64_t Fetch() {
        int64_t rows = 0;
        while (sqlite3_step(St) == SQLITE_ROW) {
            for (int i = 0, n = sqlite3_column_count(St); i < n; ++i) {
                switch (sqlite3_column_type(St, i)) {
                    case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(St, i)); break;
                    case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(St, i)); break;
                    default: benchmark::DoNotOptimize(sqlite3_column_int64(St, i));
                }
            }
            ++rows;
        }
        sqlite3_reset(St);
        return rows;
    }
};

// One transaction of ours (a plain commit: the log written, not synced) or of SQLite around F.
void InTransaction(Side& S, bool OnLite, const std::function<void()>& F) {
    if (OnLite)
        LiteExec(S.Lite, "BEGIN");
    else
        S.Db->StartTransaction();
    F();
    if (OnLite)
        LiteExec(S.Lite, "COMMIT");
    else
        S.Db->Commit(false);
}

// Runs Body(i) for i = 0 .. Runs - 1, committing every Batch runs (0: no transaction, each run
// by itself).
void Batched(Side& S, bool OnLite, int32_t Runs, int32_t Batch, const std::function<void(int32_t)>& Body) {
    if (Batch <= 0) {
        for (int32_t i = 0; i < Runs; ++i) Body(i);
        return;
    }
    for (int32_t from = 0; from < Runs; from += Batch)
        InTransaction(S, OnLite, [&] {
            for (int32_t i = from; i < std::min(Runs, from + Batch); ++i) Body(i);
        });
}

// ---- Tables ---------------------------------------------------------------------------------

std::string Spelled(int32_t V) {
    static const char* digits[] = {"zero", "one", "two",   "three", "four",
                                   "five", "six", "seven", "eight", "nine"};
    const std::string n = std::to_string(V);
    std::string out;
    for (const char c : n) out += (out.empty() ? "" : " ") + std::string(digits[c - '0']);
    return out;
}

int32_t BOf(int32_t A, int32_t Rows) { return int32_t((int64_t(A) * 7919) % Rows); }

// Indexed: a unique key on a (SQLite: a INTEGER PRIMARY KEY) and, with TextIndex, an index on c.
void Create(Side& S, bool OnLite, const std::string& Name, bool Indexed, bool TextIndex = true) {
    const bool rowid = OnLite && Indexed;
    const std::string sql = "CREATE TABLE " + Name + " (a INTEGER" + (rowid ? " PRIMARY KEY" : "") +
                            ", b INTEGER, c VARCHAR(100), d INTEGER)";
    const std::string ia = "CREATE UNIQUE INDEX " + Name + "a ON " + Name + " (a)";
    const std::string ic = "CREATE INDEX " + Name + "c ON " + Name + " (c)";
    std::vector<std::string> all{sql};
    if (Indexed && !rowid) all.push_back(ia);
    if (Indexed && TextIndex) all.push_back(ic);
    for (const std::string& s : all) {
        if (OnLite)
            LiteExec(S.Lite, s);
        else
            OurExec(S, s);
    }
}

void Drop(Side& S, bool OnLite, const std::string& Name) {
    if (OnLite) {
        LiteExec(S.Lite, "DROP TABLE IF EXISTS " + Name);
        return;
    }
    try {
        OurExec(S, "DROP TABLE " + Name);
    } catch (const std::exception&) {
    }
}

std::unique_ptr<TQVLTable> Table(Side& S, const std::string& Name, const char16_t* Index = nullptr) {
    auto t = std::make_unique<TQVLTable>(nullptr);
    t->SetInMemory(!S.Disk);
    t->SetDatabaseName(S.Db->GetDatabaseName());
    t->SetTableName(Utf8ToWide(Name));
    if (Index != nullptr) t->SetIndexName(Index);
    return t;
}

// Rows rows through the table component (ours) or a prepared INSERT (SQLite), in one
// transaction; untimed.
void Fill(Side& S, bool OnLite, const std::string& Name, int32_t Rows) {
    if (OnLite) {
        Lite ins(S, "INSERT INTO " + Name + " VALUES (?, ?, ?, ?)");
        InTransaction(S, true, [&] {
            for (int32_t i = 0; i < Rows; ++i)
                ins.Int(0, i).Int(1, BOf(i, Rows)).Text(2, Spelled(BOf(i, Rows))).Int(3, i % 1000).Exec();
        });
        return;
    }
    auto t = Table(S, Name);
    t->Open();
    InTransaction(S, false, [&] {
        for (int32_t i = 0; i < Rows; ++i) {
            t->Append();
            t->Fields(0)->SetAsInteger(i);
            t->Fields(1)->SetAsInteger(BOf(i, Rows));
            t->Fields(2)->SetAsString(Spelled(BOf(i, Rows)));
            t->Fields(3)->SetAsInteger(i % 1000);
            t->Post();
        }
    });
    t->Close();
}

void Made(Side& S, bool OnLite, const std::string& Name, bool Indexed, int32_t Rows,
          bool TextIndex = true) {
    Drop(S, OnLite, Name);
    Create(S, OnLite, Name, Indexed, TextIndex);
    if (Rows > 0) Fill(S, OnLite, Name, Rows);
}

// ---- The tests ------------------------------------------------------------------------------

struct TSpeedTest {
    const char* Name;
    std::function<void(Side&, bool OnLite)> Setup; // untimed; the cursor runs on ours
    std::function<void(Side&)> OursRun, LiteRun, CursorRun;
    std::vector<std::string> Tables; // dropped afterwards
};

// Repeated statement Runs times with the parameters Bind gives run i: a query each time by itself,
// a write committed every Batch runs (Batch <= 0: all in one transaction).
template <typename Stmt>
void Repeat(Side& S, bool OnLite, Stmt& St, int32_t Runs, const std::function<void(Stmt&, int32_t)>& Bind,
            bool Query, int32_t Batch) {
    Batched(S, OnLite, Runs, Query ? 0 : Batch > 0 ? Batch : std::max(Runs, 1), [&](int32_t i) {
        Bind(St, i);
        if (Query)
            St.Fetch();
        else
            St.Exec();
    });
}

// A test of one statement repeated Runs times on both sides (bound by the same Bind).
template <typename BindFn>
void Both(TSpeedTest& T, const std::string& Sql, const std::string& LiteSql, std::function<int32_t()> Runs,
          BindFn Bind, bool Query, int32_t Batch = 0) {
    T.OursRun = [=](Side& S) {
        Ours st(S, Sql);
        Repeat<Ours>(S, false, st, Runs(), [&](Ours& O, int32_t i) { Bind(O, i); }, Query, Batch);
    };
    T.LiteRun = [=](Side& S) {
        Lite st(S, LiteSql.empty() ? Sql : LiteSql);
        Repeat<Lite>(S, true, st, Runs(), [&](Lite& L, int32_t i) { Bind(L, i); }, Query, Batch);
    };
}

// Run i's key: the keys 0 .. N() - 1 in one random order (fixed seed, the same on every side),
// distinct for distinct i below N().
int32_t RandomKey(int32_t i) {
    static std::vector<int32_t> keys;
    if (int32_t(keys.size()) != N()) {
        keys.resize(size_t(N()));
        for (int32_t k = 0; k < N(); ++k) keys[size_t(k)] = k;
        std::shuffle(keys.begin(), keys.end(), std::mt19937(20261213));
    }
    return keys[size_t(i % N())];
}

// Writes by key commit every this many statements.
constexpr int32_t KeyBatch = 1000;

std::vector<TSpeedTest> Tests() {
    std::vector<TSpeedTest> all;
    auto add = [&](const char* Name, std::vector<std::string> Tables,
                   std::function<void(Side&, bool)> Setup) -> TSpeedTest& {
        all.push_back(TSpeedTest{Name, std::move(Setup), {}, {}, {}, std::move(Tables)});
        return all.back();
    };
    const auto none = [](auto&, int32_t) {};
    const auto n = [] { return N(); };
    // Appends rows 0 .. Rows - 1 through the table component (the cursor side of 1 to 3).
    auto appends = [](const std::string& Name, std::function<int32_t()> Rows, bool OwnCommits) {
        return [=](Side& S) {
            auto t = Table(S, Name);
            t->Open();
            auto body = [&] {
                for (int32_t i = 0, r = Rows(); i < r; ++i) {
                    t->Append();
                    t->Fields(0)->SetAsInteger(i);
                    t->Fields(1)->SetAsInteger(BOf(i, r));
                    t->Fields(2)->SetAsString(Spelled(BOf(i, r)));
                    t->Fields(3)->SetAsInteger(i % 1000);
                    t->Post();
                }
            };
            if (OwnCommits)
                body();
            else
                InTransaction(S, false, body);
            t->Close();
        };
    };
    const auto insertBind = [](std::function<int32_t()> Rows) {
        return [=](auto& St, int32_t i) {
            const int32_t r = Rows();
            St.Int(0, i).Int(1, BOf(i, r)).Text(2, Spelled(BOf(i, r))).Int(3, i % 1000);
        };
    };
    const std::string insert = "INSERT INTO %T VALUES (:a, :b, :c, :d)";
    auto named = [](std::string Sql, const std::string& Table) {
        for (size_t p; (p = Sql.find("%T")) != std::string::npos;) Sql.replace(p, 2, Table);
        return Sql;
    };
    auto liteParams = [](std::string Sql) {
        for (size_t p; (p = Sql.find(':')) != std::string::npos;) {
            size_t e = p + 1;
            while (e < Sql.size() && (std::isalnum(static_cast<unsigned char>(Sql[e])) || Sql[e] == '_')) ++e;
            Sql.replace(p, e - p, "?");
        }
        return Sql;
    };
    const auto thousand = [] { return Count(1000); };

    {   // 1. 1,000 INSERTs, each its own commit.
        TSpeedTest& t = add("01_Insert_own_commits", {"t1"}, [](Side& S, bool L) { Made(S, L, "t1", false, 0); });
        const std::string sql = named(insert, "t1");
        t.OursRun = [=](Side& S) {
            Ours st(S, sql);
            for (int32_t i = 0, r = thousand(); i < r; ++i) {
                insertBind(thousand)(st, i);
                st.Exec();
            }
        };
        t.LiteRun = [=](Side& S) {
            Lite st(S, liteParams(sql));
            for (int32_t i = 0, r = thousand(); i < r; ++i) {
                insertBind(thousand)(st, i);
                st.Exec();
            }
        };
        t.CursorRun = appends("t1", thousand, true);
    }
    {   // 2. 100,000 INSERTs in one transaction.
        TSpeedTest& t = add("02_Insert_one_transaction", {"t2"}, [](Side& S, bool L) { Made(S, L, "t2", false, 0); });
        Both(t, named(insert, "t2"), liteParams(named(insert, "t2")), n, insertBind(n), false);
        t.CursorRun = appends("t2", n, false);
    }
    {   // 3. The same into a table with two indexes.
        TSpeedTest& t = add("03_Insert_two_indexes", {"t3"}, [](Side& S, bool L) { Made(S, L, "t3", true, 0); });
        Both(t, named(insert, "t3"), liteParams(named(insert, "t3")), n, insertBind(n), false);
        t.CursorRun = appends("t3", n, false);
    }
    const auto t2Filled = [](Side& S, bool L) { Made(S, L, "t2", false, N()); };
    const auto t3Filled = [](Side& S, bool L) { Made(S, L, "t3", true, N()); };
    {   // 4. 100 SELECTs aggregating an unindexed integer range.
        TSpeedTest& t = add("04_Select_aggregate_unindexed_range", {"t2"}, t2Filled);
        const auto bind = [](auto& St, int32_t i) {
            const int32_t lo = int32_t((int64_t(i) * N()) / 100);
            St.Int(0, lo).Int(1, lo + N() / 10);
        };
        Both(t, "SELECT COUNT(*), SUM(a) FROM t2 WHERE b >= :lo AND b < :hi",
             "SELECT COUNT(*), SUM(a) FROM t2 WHERE b >= ? AND b < ?", [] { return 100; }, bind, true);
        t.CursorRun = [](Side& S) {
            auto tb = Table(S, "t2");
            tb->Open();
            Batched(S, false, 1, 0, [&](int32_t) {
                for (int32_t i = 0; i < 100; ++i) {
                    const int32_t lo = int32_t((int64_t(i) * N()) / 100), hi = lo + N() / 10;
                    int64_t count = 0, sum = 0;
                    for (tb->First(); !tb->Eof(); tb->Next()) {
                        const int32_t b = tb->Fields(1)->GetAsInteger();
                        if (b >= lo && b < hi) {
                            ++count;
                            sum += tb->Fields(0)->GetAsInteger();
                        }
                    }
                    benchmark::DoNotOptimize(count + sum);
                }
            });
            tb->Close();
        };
    }
    {   // 5. 100 SELECTs with LIKE '%x%'.
        TSpeedTest& t = add("05_Select_like", {"t2"}, t2Filled);
        const auto bind = [](auto& St, int32_t i) {
            St.Text(0, "%" + Spelled(i % 10) + " " + Spelled((i / 10) % 10) + "%");
        };
        Both(t, "SELECT COUNT(*) FROM t2 WHERE c LIKE :p", "SELECT COUNT(*) FROM t2 WHERE c LIKE ?",
             [] { return 100; }, bind, true);
    }
    {   // 6. CREATE INDEX on an integer and on a text column.
        TSpeedTest& t = add("06_Create_index", {"t2"}, t2Filled);
        t.OursRun = [](Side& S) {
            OurExec(S, "CREATE INDEX t2b ON t2 (b)");
            OurExec(S, "CREATE INDEX t2c ON t2 (c)");
        };
        t.LiteRun = [](Side& S) {
            LiteExec(S.Lite, "CREATE INDEX t2b ON t2 (b)");
            LiteExec(S.Lite, "CREATE INDEX t2c ON t2 (c)");
        };
    }
    const auto keyRuns = [] { return Count(5000); };
    {   // 7. 5,000 point SELECTs by key.
        TSpeedTest& t = add("07_Select_by_key", {"t3"}, t3Filled);
        const auto bind = [=](auto& St, int32_t i) { St.Int(0, RandomKey(i)); };
        Both(t, "SELECT b, c FROM t3 WHERE a = :k", "SELECT b, c FROM t3 WHERE a = ?", keyRuns, bind, true);
        t.CursorRun = [=](Side& S) {
            auto tb = Table(S, "t3", u"t3a");
            tb->Open();
            Batched(S, false, 1, 0, [&](int32_t) {
                for (int32_t i = 0, r = keyRuns(); i < r; ++i) {
                    tb->SetKey();
                    tb->Fields(0)->SetAsInteger(RandomKey(i));
                    if (tb->GotoKey()) {
                        benchmark::DoNotOptimize(tb->Fields(1)->GetAsInteger());
                        benchmark::DoNotOptimize(tb->Fields(2)->GetAsWideString());
                    }
                }
            });
            tb->Close();
        };
    }
    {   // 8. 1,000 indexed range SELECTs.
        TSpeedTest& t = add("08_Select_indexed_range", {"t3"}, t3Filled);
        const auto bind = [=](auto& St, int32_t i) {
            const int32_t lo = RandomKey(i);
            St.Int(0, lo).Int(1, lo + 100);
        };
        Both(t, "SELECT COUNT(*), SUM(b) FROM t3 WHERE a >= :lo AND a < :hi",
             "SELECT COUNT(*), SUM(b) FROM t3 WHERE a >= ? AND a < ?", thousand, bind, true);
    }
    {   // 9. 1,000 UPDATEs by an unindexed range, on a table of 10,000 rows.
        TSpeedTest& t = add("09_Update_unindexed_range", {"t9"},
                            [](Side& S, bool L) { Made(S, L, "t9", false, Count(10000)); });
        const auto bind = [](auto& St, int32_t i) {
            const int32_t lo = int32_t((int64_t(i) * 10) % Count(10000));
            St.Int(0, lo).Int(1, lo + 10);
        };
        Both(t, "UPDATE t9 SET d = d + 1 WHERE b >= :lo AND b < :hi",
             "UPDATE t9 SET d = d + 1 WHERE b >= ? AND b < ?", thousand, bind, false);
    }
    const auto updates = [] { return Count(25000); };
    {   // 10. 25,000 UPDATEs by key.
        TSpeedTest& t = add("10_Update_by_key", {"t3"}, t3Filled);
        const auto bind = [=](auto& St, int32_t i) { St.Int(0, i).Int(1, RandomKey(i)); };
        Both(t, "UPDATE t3 SET b = :v WHERE a = :k", "UPDATE t3 SET b = ? WHERE a = ?", updates, bind, false,
             KeyBatch);
        t.CursorRun = [=](Side& S) {
            auto tb = Table(S, "t3", u"t3a");
            tb->Open();
            Batched(S, false, updates(), KeyBatch, [&](int32_t i) {
                tb->SetKey();
                tb->Fields(0)->SetAsInteger(RandomKey(i));
                if (!tb->GotoKey()) return;
                tb->Edit();
                tb->Fields(1)->SetAsInteger(i);
                tb->Post();
            });
            tb->Close();
        };
    }
    {   // 11. 25,000 text UPDATEs by key.
        TSpeedTest& t = add("11_Update_text_by_key", {"t3"}, t3Filled);
        const auto bind = [=](auto& St, int32_t i) { St.Text(0, Spelled(i * 3)).Int(1, RandomKey(i)); };
        Both(t, "UPDATE t3 SET c = :v WHERE a = :k", "UPDATE t3 SET c = ? WHERE a = ?", updates, bind, false,
             KeyBatch);
        t.CursorRun = [=](Side& S) {
            auto tb = Table(S, "t3", u"t3a");
            tb->Open();
            Batched(S, false, updates(), KeyBatch, [&](int32_t i) {
                tb->SetKey();
                tb->Fields(0)->SetAsInteger(RandomKey(i));
                if (!tb->GotoKey()) return;
                tb->Edit();
                tb->Fields(2)->SetAsString(Spelled(i * 3));
                tb->Post();
            });
            tb->Close();
        };
    }
    {   // 12. INSERT ... SELECT of a whole table.
        TSpeedTest& t = add("12_Insert_select", {"t3", "t4"}, [](Side& S, bool L) {
            Made(S, L, "t3", true, N());
            Made(S, L, "t4", false, 0);
        });
        Both(t, "INSERT INTO t4 SELECT * FROM t3", "", [] { return 1; }, none, false);
    }
    {   // 13. DELETE by an unindexed range (a tenth of the rows).
        TSpeedTest& t = add("13_Delete_unindexed_range", {"t2"}, t2Filled);
        const std::string where = " WHERE b >= " + std::to_string(N() / 3) + " AND b < " + std::to_string(N() / 3 + N() / 10);
        Both(t, "DELETE FROM t2" + where, "", [] { return 1; }, none, false);
    }
    {   // 14. DELETE by an indexed range (a tenth of the rows).
        TSpeedTest& t = add("14_Delete_indexed_range", {"t3"}, t3Filled);
        const std::string where = " WHERE a >= " + std::to_string(N() / 3) + " AND a < " + std::to_string(N() / 3 + N() / 10);
        Both(t, "DELETE FROM t3" + where, "", [] { return 1; }, none, false);
    }
    {   // 15. 25,000 DELETEs by key.
        TSpeedTest& t = add("15_Delete_by_key", {"t3"}, t3Filled);
        const auto bind = [=](auto& St, int32_t i) { St.Int(0, RandomKey(i)); };
        Both(t, "DELETE FROM t3 WHERE a = :k", "DELETE FROM t3 WHERE a = ?", updates, bind, false, KeyBatch);
        t.CursorRun = [=](Side& S) {
            auto tb = Table(S, "t3", u"t3a");
            tb->Open();
            Batched(S, false, updates(), KeyBatch, [&](int32_t i) {
                tb->SetKey();
                tb->Fields(0)->SetAsInteger(RandomKey(i));
                if (tb->GotoKey()) tb->Delete();
            });
            tb->Close();
        };
    }
    {   // 16. A join of the big table into a table of 1,000 rows on its key, with a filter (10 runs).
        TSpeedTest& t = add("16_Join_1k_table_key", {"t2", "tk"}, [](Side& S, bool L) {
            Made(S, L, "t2", false, N());
            Made(S, L, "tk", true, 1000, false);
        });
        const auto bind = [](auto& St, int32_t i) { St.Int(0, (N() / 10) * (1 + i % 3)); };
        Both(t, "SELECT COUNT(*), SUM(tk.b) FROM t2 INNER JOIN tk ON t2.d = tk.a WHERE t2.b < :x",
             "SELECT COUNT(*), SUM(tk.b) FROM t2 INNER JOIN tk ON t2.d = tk.a WHERE t2.b < ?",
             [] { return 10; }, bind, true);
    }
    {   // 17. IN and correlated EXISTS over a table of 1,000 rows (10 runs of each).
        TSpeedTest& t = add("17_In_and_exists", {"t1", "t3"}, [](Side& S, bool L) {
            Made(S, L, "t1", false, Count(1000));
            Made(S, L, "t3", true, N());
        });
        const std::string in = "SELECT COUNT(*) FROM t1 WHERE a IN (SELECT a FROM t3 WHERE b < :x)";
        const std::string exists =
            "SELECT COUNT(*) FROM t1 WHERE EXISTS (SELECT * FROM t3 WHERE t3.a = t1.a AND t3.b < :x)";
        t.OursRun = [=](Side& S) {
            Ours a(S, in), b(S, exists);
            for (int32_t i = 0; i < 10; ++i) {
                a.Int(0, N() / 2).Fetch();
                b.Int(0, N() / 2).Fetch();
            }
        };
        t.LiteRun = [=](Side& S) {
            Lite a(S, liteParams(in)), b(S, liteParams(exists));
            for (int32_t i = 0; i < 10; ++i) {
                a.Int(0, N() / 2).Fetch();
                b.Int(0, N() / 2).Fetch();
            }
        };
    }
    {   // 18. SELECT DISTINCT (10 runs).
        TSpeedTest& t = add("18_Select_distinct", {"t2"}, t2Filled);
        Both(t, "SELECT DISTINCT d FROM t2", "", [] { return 10; }, none, true);
    }
    {   // 19. GROUP BY with COUNT and SUM (10 runs).
        TSpeedTest& t = add("19_Group_by", {"t2"}, t2Filled);
        Both(t, "SELECT d, COUNT(*), SUM(b) FROM t2 GROUP BY d", "", [] { return 10; }, none, true);
    }
    {   // 20. ORDER BY an unindexed column with TOP 10 (10 runs).
        TSpeedTest& t = add("20_Order_by_top", {"t2"}, t2Filled);
        Both(t, "SELECT TOP 10 a, b FROM t2 ORDER BY b DESC", "SELECT a, b FROM t2 ORDER BY b DESC LIMIT 10",
             [] { return 10; }, none, true);
    }
    {   // 21. DROP TABLE.
        TSpeedTest& t = add("21_Drop_table", {"t3"}, t3Filled);
        t.OursRun = [](Side& S) { OurExec(S, "DROP TABLE t3"); };
        t.LiteRun = [](Side& S) { LiteExec(S.Lite, "DROP TABLE t3"); };
    }
    return all;
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
}

void Label(benchmark::State& State, Side& S, const std::string& Extra) {
    State.SetLabel(std::string(S.Disk ? "disk (plain commits, exclusive: log unsynced) vs SQLite file WAL/NORMAL"
                                      : "memory vs SQLite :memory:") +
                   benchkit::PagesNote + std::to_string(N()) + Extra);
}

// Every case reports the same counters (zero where a side was not run): the CSV reporter refuses
// a run whose cases differ in their counters.
void SetCounters(benchmark::State& State, double Ours, double Lite, double Cursor) {
    State.counters["ours_ms"] = Ours * 1000;
    State.counters["sqlite_ms"] = Lite * 1000;
    State.counters["ratio"] = Lite > 0 ? Ours / Lite : 0;
    State.counters["cursor_ms"] = Cursor * 1000;
    State.counters["sql_over_cursor"] = Cursor > 0 ? Ours / Cursor : 0;
}

// Turns the profiler on or off when QVL_PERF_CTL names its control FIFO.
void PerfControl(const char* Command) {
    const char* path = std::getenv("QVL_PERF_CTL");
    if (path == nullptr || *path == 0) return;
    if (FILE* f = std::fopen(path, "w")) {
        std::fputs(Command, f);
        std::fclose(f);
    }
}

// The tests that change no table (their runs can follow one another on one set-up).
bool ReadsOnly(const TSpeedTest& T) {
    static const char* const reads[] = {"04_", "05_", "07_", "08_", "16_",
                                        "17_", "18_", "19_", "20_"};
    return std::any_of(std::begin(reads), std::end(reads),
                       [&](const char* Prefix) { return std::strncmp(T.Name, Prefix, 3) == 0; });
}

void RunTest(benchmark::State& State, const TSpeedTest& T) {
    Side& s = State.range(0) != 0 ? E().Disk : E().Mem;
    if (gProfile > 0) {
        // A test that reads runs K times on one set-up; one that writes gets a set-up of its own
        // (untimed) for every run, so that each run does the same work: run again on the same
        // tables, the inserts of test 3 met their own keys and failed, and those of tests 2 and
        // 12 went into ever larger tables.
        const bool reads = ReadsOnly(T);
        for (auto _ : State) {
            double t = 0;
            for (int k = 0; k < gProfile; ++k) {
                if (k == 0 || !reads) T.Setup(s, gProfileLite);
                PerfControl("enable\n");
                t += Seconds([&] {
                    if (gProfileLite)
                        T.LiteRun(s);
                    else if (gProfileCursor && T.CursorRun)
                        T.CursorRun(s);
                    else
                        T.OursRun(s);
                });
                PerfControl("disable\n");
                if (k + 1 == gProfile || !reads)
                    for (const std::string& table : T.Tables)
                        Drop(s, gProfileLite, table);
            }
            State.SetIterationTime(t);
            SetCounters(State, t / gProfile, 0, 0);
        }
        return;
    }
    for (auto _ : State) {
        std::vector<double> ours, lite, cursor;
        for (int r = 0; r < gReps; ++r) {
            const int order[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
            for (const int side : order[r % 3]) {
                if (side == 2 && !T.CursorRun) continue;
                const bool onLite = side == 1;
                T.Setup(s, onLite);
                // The profiler, when asked for, sees our side from the second repetition on.
                const bool profiled = side == 0 && r > 0;
                if (profiled) PerfControl("enable\n");
                const double t = Seconds([&] {
                    if (side == 0) T.OursRun(s);
                    else if (side == 1) T.LiteRun(s);
                    else T.CursorRun(s);
                });
                if (profiled) PerfControl("disable\n");
                (side == 0 ? ours : side == 1 ? lite : cursor).push_back(t);
                for (const std::string& table : T.Tables) Drop(s, onLite, table);
            }
        }
        const double o = Median(ours), l = Median(lite), c = Median(cursor);
        State.SetIterationTime(o);
        SetCounters(State, o, l, c);
        Label(State, s, "; median of " + std::to_string(gReps));
    }
}

// Test 1 on disk with flushed commits: ours COMMIT FLUSH per INSERT beside SQLite WAL/FULL (the
// ratio of equal durability) and DELETE/FULL (reported only), each INSERT its own transaction.
void BM_Flushed_commits(benchmark::State& State) {
    Side& s = E().Disk;
    const std::string sql = "INSERT INTO t1 VALUES (:a, :b, :c, :d)";
    const std::string lsql = "INSERT INTO t1 VALUES (?, ?, ?, ?)";
    for (auto _ : State) {
        std::vector<double> ours, del, wal;
        for (int r = 0; r < gReps; ++r) {
            Made(s, false, "t1", false, 0);
            {
                Ours start(s, "START TRANSACTION"), ins(s, sql), commit(s, "COMMIT FLUSH");
                ours.push_back(Seconds([&] {
                    for (int32_t i = 0, n = Count(1000); i < n; ++i) {
                        start.Exec();
                        ins.Int(0, i).Int(1, BOf(i, n)).Text(2, Spelled(BOf(i, n))).Int(3, i % 1000).Exec();
                        commit.Exec();
                    }
                }));
            }
            Drop(s, false, "t1");
            for (sqlite3* db : {E().DeleteFull, E().WalFull}) {
                LiteExec(db, "DROP TABLE IF EXISTS t1");
                LiteExec(db, "CREATE TABLE t1 (a INTEGER, b INTEGER, c VARCHAR(100), d INTEGER)");
                Lite ins(db, lsql);
                (db == E().DeleteFull ? del : wal).push_back(Seconds([&] {
                    for (int32_t i = 0, n = Count(1000); i < n; ++i)
                        ins.Int(0, i).Int(1, BOf(i, n)).Text(2, Spelled(BOf(i, n))).Int(3, i % 1000).Exec();
                }));
                LiteExec(db, "DROP TABLE t1");
            }
        }
        const double o = Median(ours), d = Median(del), w = Median(wal);
        State.SetIterationTime(o);
        SetCounters(State, o, w, 0);
        char deleteFull[96];
        std::snprintf(deleteFull, sizeof deleteFull, "; SQLite DELETE/FULL %.2f ms (ratio %.2f)",
                      d * 1000, d > 0 ? o / d : 0);
        State.SetLabel("1,000 INSERTs, COMMIT FLUSH each, vs SQLite WAL/FULL (sqlite_ms, ratio)" +
                       std::string(benchkit::PagesNote) + std::to_string(N()) + deleteFull);
    }
}

} // namespace
} // namespace qvl

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--scale=", 8) == 0) {
            qvl::gScale = std::max(0.01, std::atof(argv[i] + 8));
            continue;
        }
        if (std::strcmp(argv[i], "--profile-sqlite") == 0) {
            qvl::gProfileLite = true;
            continue;
        }
        if (std::strcmp(argv[i], "--profile-cursor") == 0) {
            qvl::gProfileCursor = true;
            continue;
        }
        if (std::strncmp(argv[i], "--profile=", 10) == 0) {
            qvl::gProfile = std::max(1, std::atoi(argv[i] + 10));
            continue;
        }
        if (std::strncmp(argv[i], "--reps=", 7) == 0) {
            qvl::gReps = std::max(1, std::atoi(argv[i] + 7));
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::AddCustomContext("page_size", "4096 bytes, both sides");
    benchmark::AddCustomContext("page_cache", "20 MiB, both sides (SQLite cache_size=-20480)");
    static const std::vector<qvl::TSpeedTest> tests = qvl::Tests();
    for (const qvl::TSpeedTest& t : tests)
        benchmark::RegisterBenchmark(("BM_Speed/" + std::string(t.Name)).c_str(),
                                     [&t](benchmark::State& s) { qvl::RunTest(s, t); })
            ->ArgNames({"disk"})
            ->Arg(0)
            ->Arg(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    benchmark::RegisterBenchmark("BM_Speed/01_Insert_flushed_commits", qvl::BM_Flushed_commits)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
