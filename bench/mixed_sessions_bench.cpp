// Many sessions of mixed statements on one disk database: the server program on the loopback
// publishes a database with four tables T1..T4 (k integer unique index, v integer, s
// varchar(20)) of 2,000 rows each; every session is an engine client of its own (one thread
// each, over TCP) that runs, on a table chosen at random:
//   - three in four steps one statement in autocommit: a point SELECT (half of them), an
//     UPDATE of a row by key, an INSERT of a key of the session's own, or a DELETE of a key the
//     session inserted before (an INSERT when it has none);
//   - one in four a short transaction: SELECT by key, UPDATE by key, INSERT, COMMIT.
// Every statement is prepared once per session, before the run. The run measures
// MeasureSeconds after one second of warm-up and reports statements per second (stmts_per_s;
// the commits are not counted), commits per second, the p50 and p99 latency of reads and of writes
// in milliseconds (a commit counts as a write), the statements refused (errors_per_s: a lock
// refused after the lock wait, a second transaction writing a table, ...; a refused transaction
// rolls back), and per statement or commit the context switches (cs_server, cs_client) and
// processor time (cpu_server_us, cpu_client_us) of the server program and of this process over the
// measured window (a thread that ends inside it takes its switches along). The program's lock wait
// is 2,000 x 5 ms (10 s) so that a deadlock ends within the run. QVL_MIXED_SECONDS sets the
// measured seconds (default 8); QVL_SERVER_PROGRAM another server program to run;
// QVL_MIXED_TRACE a path to which each run writes (as <path>.<sessions>) every measured
// statement slower than 5 ms, one a line: its start in ms from the window's start, its
// latency in ms, its kind, its table and its session.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_program_kit.h"
#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "net/remote/remote_client.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

namespace {

using namespace qvl;
using Clock = std::chrono::steady_clock;

constexpr int32_t Tables = 4;
constexpr int32_t Rows = 2000;
constexpr int32_t ServerID = 4343;

// The path prefix of the slow-statement trace, null for none.
const char* TracePath() {
    static const char* path = std::getenv("QVL_MIXED_TRACE");
    return path != nullptr && *path != 0 ? path : nullptr;
}

// A statement slower than TraceMs, for the trace.
constexpr double TraceMs = 5.0;
struct TSlowStatement {
    double StartMs, Ms;
    const char* Kind;
    int32_t Table, Session;
};

double MeasureSeconds() {
    const char* text = std::getenv("QVL_MIXED_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 8.0;
    return seconds > 0.5 && seconds < 600 ? seconds : 8.0;
}

void MakeDatabase(const std::string& File) {
    TQVLDatabase db(nullptr);
    db.SetDatabaseName("MIXEDMAKE");
    db.SetDatabaseFileName(File);
    db.CreateDatabase();
    db.Open();
    for (int32_t n = 1; n <= Tables; ++n) {
        const std::string name = "T" + std::to_string(n);
        bench::MakeKeyedTable(db, Utf8ToWide(name), Utf8ToWide(name + "K"), Rows);
    }
    db.Close();
}

bench::TRunServer Server(ServerID, "Mixed", MakeDatabase,
                         "[Server Database Access Parameters]\nLockParamsRetryCount=2000\n"
                         "LockParamsDelay=5\n");

// What every session adds up over the measured window.
struct TTally {
    std::mutex Lock;
    std::vector<double> ReadMs, WriteMs;
    int64_t Statements = 0, Commits = 0, Errors = 0;
    std::vector<TSlowStatement> Slow;
    void Add(std::vector<double>& Reads, std::vector<double>& Writes, int64_t S, int64_t C,
             int64_t E, const std::vector<TSlowStatement>& SlowOnes) {
        std::lock_guard<std::mutex> guard(Lock);
        Slow.insert(Slow.end(), SlowOnes.begin(), SlowOnes.end());
        ReadMs.insert(ReadMs.end(), Reads.begin(), Reads.end());
        WriteMs.insert(WriteMs.end(), Writes.begin(), Writes.end());
        Statements += S;
        Commits += C;
        Errors += E;
    }
};

// One session: its own remote database component and its prepared statements, all made
// before the run. Made at first use, 200 sessions were still preparing (a round trip and a
// compile each, 3,200 in all) through the warm-up and the first seconds of the measured
// window, and a transaction's first statement of a kind held its table over the prepare's
// round trip too; 8 sessions had theirs within a tenth of a second.
class TSession {
public:
    TSession(int32_t Index) : FIndex(Index), FRandom(20261214u + static_cast<uint32_t>(Index)) {
        static std::atomic<int> serial{0};
        FName = "MIXED" + std::to_string(++serial) + "_" + std::to_string(Index);
        Server().OpenRemote(FDb, FName, "Mixed", qvlTCP);
        for (int32_t table = 0; table < Tables; ++table)
            for (TKind kind : {qSelect, qInsert, qUpdate, qDelete})
                Query(table, kind);
    }
    ~TSession() {
        try {
            if (FDb.GetInTransaction()) FDb.Rollback();
            for (auto& q : FQueries)
                if (q) q->UnPrepare();
            FQueries.clear();
            FDb.Close();
        } catch (...) {
        }
    }

    // Runs steps until Stop; the statements that end inside [From, To) are counted.
    void Run(const std::atomic<bool>& Stop, Clock::time_point From, Clock::time_point To,
             TTally& Tally) {
        std::vector<double> reads, writes;
        int64_t statements = 0, commits = 0, errors = 0;
        std::vector<TSlowStatement> slow;
        const bool trace = TracePath() != nullptr;
        const char* kind = "";
        int32_t table = 0;
        auto timed = [&](bool Write, auto&& Work) {
            const Clock::time_point begin = Clock::now();
            Work();
            const Clock::time_point end = Clock::now();
            if (end >= From && end < To) {
                const double ms = std::chrono::duration<double, std::milli>(end - begin).count();
                (Write ? writes : reads).push_back(ms);
                if (trace && ms > TraceMs)
                    slow.push_back({std::chrono::duration<double, std::milli>(begin - From).count(),
                                    ms, kind, table, FIndex});
                return true;
            }
            return false;
        };
        for (int64_t step = 0; step < (int64_t(1) << 40) && !Stop.load(); ++step) {
            table = static_cast<int32_t>(FRandom() % Tables);
            const bool transaction = FRandom() % 4 == 0;
            bool counted = false;
            int32_t done = 0;
            try {
                if (transaction) {
                    FDb.StartTransaction();
                    kind = "tx-select";
                    counted |= timed(false, [&] { Select(table); });
                    ++done;
                    kind = "tx-update";
                    counted |= timed(true, [&] { Update(table); });
                    ++done;
                    kind = "tx-insert";
                    counted |= timed(true, [&] { Insert(table, true); });
                    ++done;
                    kind = "commit";
                    if (timed(true, [&] { FDb.Commit(false); })) ++commits;
                    KeepPending();
                } else {
                    const uint32_t pick = FRandom() % 6;
                    if (pick < 3) {
                        kind = "select";
                        counted = timed(false, [&] { Select(table); });
                    } else if (pick == 3) {
                        kind = "update";
                        counted = timed(true, [&] { Update(table); });
                    } else if (pick == 4 || FInserted[static_cast<size_t>(table)].empty()) {
                        kind = "insert";
                        counted = timed(true, [&] { Insert(table, false); });
                    } else {
                        kind = "delete";
                        counted = timed(true, [&] { Delete(table); });
                    }
                    done = 1;
                }
                if (counted) statements += done;
            } catch (const std::exception&) {
                if (Clock::now() >= From && Clock::now() < To) ++errors;
                FPending.clear();
                try {
                    if (FDb.GetInTransaction()) FDb.Rollback();
                } catch (...) {
                }
            }
        }
        Tally.Add(reads, writes, statements, commits, errors, slow);
    }

private:
    enum TKind { qSelect, qInsert, qUpdate, qDelete };

    TQVLQuery& Query(int32_t Table, TKind Kind) {
        const size_t slot = static_cast<size_t>(Table * 4 + Kind);
        if (FQueries.empty()) FQueries.resize(static_cast<size_t>(Tables * 4));
        if (!FQueries[slot]) {
            const std::string t = "T" + std::to_string(Table + 1);
            const char* text[] = {
                "SELECT v, s FROM %s WHERE k = :K", "INSERT INTO %s (k, v, s) VALUES (:K, :V, :S)",
                "UPDATE %s SET v = :V WHERE k = :K", "DELETE FROM %s WHERE k = :K"};
            char sql[128];
            std::snprintf(sql, sizeof sql, text[Kind], t.c_str());
            auto q = std::make_unique<TQVLQuery>(nullptr);
            q->SetDatabaseName(FName);
            q->SetSQL(Utf8ToWide(sql));
            q->Prepare();
            FQueries[slot] = std::move(q);
        }
        return *FQueries[slot];
    }

    void Select(int32_t Table) {
        TQVLQuery& q = Query(Table, qSelect);
        q.ParamByName(u"K")->SetAsInteger(static_cast<int32_t>(FRandom() % Rows) + 1);
        q.Open();
        benchmark::DoNotOptimize(q.FieldByName(u"v")->GetAsInteger());
        q.Close();
    }
    void Update(int32_t Table) {
        TQVLQuery& q = Query(Table, qUpdate);
        q.ParamByName(u"K")->SetAsInteger(static_cast<int32_t>(FRandom() % Rows) + 1);
        q.ParamByName(u"V")->SetAsInteger(static_cast<int32_t>(FRandom() % 1000));
        q.ExecSQL();
    }
    // InTransaction: the step's own knowledge (asking the database would be a round trip,
    // inside the transaction's hold of its table).
    void Insert(int32_t Table, bool InTransaction) {
        // Keys of this session only: 1,000,000 + index x 1,000,000 + a counter.
        const int32_t k = 1000000 + FIndex * 1000000 + ++FNextKey;
        TQVLQuery& q = Query(Table, qInsert);
        q.ParamByName(u"K")->SetAsInteger(k);
        q.ParamByName(u"V")->SetAsInteger(k % 1000);
        q.ParamByName(u"S")->SetAsString("s" + std::to_string(k));
        q.ExecSQL();
        // Known once it is in: a refused insert (or its rolled-back transaction) leaves
        // nothing to delete.
        FPending.push_back({Table, k});
        if (!InTransaction) KeepPending();
    }
    void Delete(int32_t Table) {
        auto& keys = FInserted[static_cast<size_t>(Table)];
        const int32_t k = keys.front();
        keys.pop_front();
        TQVLQuery& q = Query(Table, qDelete);
        q.ParamByName(u"K")->SetAsInteger(k);
        q.ExecSQL();
    }
    void KeepPending() {
        for (const auto& [table, key] : FPending)
            FInserted[static_cast<size_t>(table)].push_back(key);
        FPending.clear();
    }

    int32_t FIndex;
    std::mt19937 FRandom;
    AnsiString FName;
    TQVLDatabase FDb{nullptr};
    std::vector<std::unique_ptr<TQVLQuery>> FQueries;
    std::deque<int32_t> FInserted[Tables];
    std::vector<std::pair<int32_t, int32_t>> FPending;
    int32_t FNextKey = 0;
};

double Percentile(std::vector<double>& Values, double P) {
    if (Values.empty()) return 0;
    std::sort(Values.begin(), Values.end());
    return Values[std::min(Values.size() - 1, static_cast<size_t>(Values.size() * P))];
}

void BM_MixedSessions(benchmark::State& State) {
    if (!Server().Ready()) {
        State.SkipWithError("the server program did not start");
        return;
    }
    const int32_t count = static_cast<int32_t>(State.range(0));
    const double seconds = MeasureSeconds();
    for (auto _ : State) {
        std::vector<std::unique_ptr<TSession>> sessions(static_cast<size_t>(count));
        std::atomic<int32_t> ready{0}, failed{0};
        std::atomic<bool> go{false}, stop{false};
        std::mutex startLock;
        std::condition_variable started;
        Clock::time_point from, to;
        TTally tally;
        std::vector<std::thread> threads;
        for (int32_t i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                try {
                    sessions[static_cast<size_t>(i)] = std::make_unique<TSession>(i);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "session %d: %s\n", i, e.what());
                    ++failed;
                }
                ++ready;
                {
                    std::unique_lock<std::mutex> guard(startLock);
                    started.wait(guard, [&] { return go.load(); });
                }
                if (sessions[static_cast<size_t>(i)])
                    sessions[static_cast<size_t>(i)]->Run(stop, from, to, tally);
                sessions[static_cast<size_t>(i)].reset();
            });
        for (int i = 0; i < 600000 && ready.load() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard<std::mutex> guard(startLock);
            from = Clock::now() + std::chrono::seconds(1);
            to = from + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
            go = true;
        }
        started.notify_all();
        // The switches and processor time of both processes over the measured window, per
        // statement (commits included): what each round trip costs the server and the client.
        const pid_t server = Server().Pid();
        std::this_thread::sleep_until(from);
        const int64_t serverSwitches = bench::ProcessSwitches(server);
        const int64_t clientSwitches = bench::ProcessSwitches(::getpid());
        const double serverCpu = bench::ProcessCpuMicroseconds(server);
        const double clientCpu = bench::ProcessCpuMicroseconds(::getpid());
        std::this_thread::sleep_until(to);
        const int64_t serverSwitchesEnd = bench::ProcessSwitches(server);
        const int64_t clientSwitchesEnd = bench::ProcessSwitches(::getpid());
        const double serverCpuEnd = bench::ProcessCpuMicroseconds(server);
        const double clientCpuEnd = bench::ProcessCpuMicroseconds(::getpid());
        stop = true;
        for (auto& t : threads)
            t.join();
        State.SetIterationTime(seconds);
        if (failed.load() > 0) {
            State.SkipWithError("some sessions did not connect");
            return;
        }
        if (TracePath() != nullptr) {
            const std::string path = std::string(TracePath()) + "." + std::to_string(count);
            if (FILE* f = std::fopen(path.c_str(), "w")) {
                for (const auto& t : tally.Slow)
                    std::fprintf(f, "%.3f %.3f %s %d %d\n", t.StartMs, t.Ms, t.Kind,
                                 static_cast<int>(t.Table) + 1, static_cast<int>(t.Session));
                std::fclose(f);
            }
        }
        State.counters["stmts_per_s"] = static_cast<double>(tally.Statements) / seconds;
        State.counters["commits_per_s"] = static_cast<double>(tally.Commits) / seconds;
        State.counters["errors_per_s"] = static_cast<double>(tally.Errors) / seconds;
        State.counters["read_p50_ms"] = Percentile(tally.ReadMs, 0.50);
        State.counters["read_p99_ms"] = Percentile(tally.ReadMs, 0.99);
        State.counters["write_p50_ms"] = Percentile(tally.WriteMs, 0.50);
        State.counters["write_p99_ms"] = Percentile(tally.WriteMs, 0.99);
        const double trips =
            static_cast<double>(std::max<int64_t>(tally.Statements + tally.Commits, 1));
        if (serverSwitches >= 0 && serverSwitchesEnd >= 0)
            State.counters["cs_server"] =
                static_cast<double>(serverSwitchesEnd - serverSwitches) / trips;
        if (clientSwitches >= 0 && clientSwitchesEnd >= 0)
            State.counters["cs_client"] =
                static_cast<double>(clientSwitchesEnd - clientSwitches) / trips;
        if (serverCpu >= 0 && serverCpuEnd >= 0)
            State.counters["cpu_server_us"] = (serverCpuEnd - serverCpu) / trips;
        if (clientCpu >= 0 && clientCpuEnd >= 0)
            State.counters["cpu_client_us"] = (clientCpuEnd - clientCpu) / trips;
    }
}
BENCHMARK(BM_MixedSessions)
    ->Arg(8)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
