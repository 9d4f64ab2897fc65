// The time of each commit through the write-ahead log of a file held exclusively, over enough
// commits that the log passes its checkpoint limit (4 MiB) several times: the median, the 99th
// and 99.9th percentiles and the slowest commit show what a checkpoint costs the commit that
// meets it. Ours: a commit of three whole 4 KiB pages and a slot of the state page (the test
// kit's ledger), plain (the log unsynced). Beside it SQLite in WAL mode with synchronous=NORMAL
// and its automatic checkpoint (every 1,000 pages, run by the commit that passes it): a
// transaction that rewrites three rows of 3,900-byte blobs (three pages). Rounds alternate
// between the two; each counter is the median of the rounds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/file/database_log.h"
#include "engines/file/disk_page_manager.h"
#include "tests/engines/file/ledger_kit.h"

namespace qvl {
namespace {

constexpr int Commits = 3000;
constexpr int Rounds = 3;

struct TProfile {
    double P50 = 0, P99 = 0, P999 = 0, Max = 0, Mean = 0;
};

TProfile ProfileOf(std::vector<double> Us) {
    std::sort(Us.begin(), Us.end());
    TProfile p;
    const size_t n = Us.size();
    p.P50 = Us[n / 2];
    p.P99 = Us[n * 99 / 100];
    p.P999 = Us[n * 999 / 1000];
    p.Max = Us.back();
    for (const double u : Us)
        p.Mean += u / double(n);
    return p;
}

double Since(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - Start)
        .count();
}

std::string Folder() {
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("qvl_log_latency_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

TProfile RunOurs(const std::string& Dir) {
    const std::string name = Dir + "/ledger.qvl";
    std::filesystem::remove(name);
    RemoveJournalOf(name);
    RemoveLogOf(name);
    const TQVLLockParams params{10, 10};
    {
        TQVLDiskPageManager store(params);
        store.CreateAndOpenDatabase(name, u"", 4, 4096, 8, true);
        testkit::CreateLedger(store);
        store.CloseDatabase();
    }
    std::vector<double> us;
    us.reserve(Commits);
    TQVLDiskPageManager store(params);
    bool readOnly = false;
    store.OpenDatabase(name, u"", readOnly, true, false);
    for (uint32_t v = 1; v <= uint32_t(Commits); ++v) {
        const auto start = std::chrono::steady_clock::now();
        testkit::CommitLedger(store, int32_t(v % testkit::LedgerOwners), v, false);
        us.push_back(Since(start));
    }
    store.CloseDatabase();
    std::filesystem::remove(name);
    return ProfileOf(us);
}

void Exec(sqlite3* Db, const char* Sql) {
    char* error = nullptr;
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
        sqlite3_free(error);
    }
}

TProfile RunSQLite(const std::string& Dir) {
    const std::string name = Dir + "/ledger.db";
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(name + suffix);
    sqlite3* db = nullptr;
    sqlite3_open(name.c_str(), &db);
    Exec(db, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    Exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, b BLOB)");
    Exec(db, "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
              "INSERT INTO t SELECT x, zeroblob(3900) FROM c");
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE t SET b = ? WHERE k = ?", -1, &update, nullptr);
    std::vector<uint8_t> blob(3900);
    std::vector<double> us;
    us.reserve(Commits);
    for (int v = 1; v <= Commits; ++v) {
        const auto start = std::chrono::steady_clock::now();
        Exec(db, "BEGIN");
        for (int i = 0; i < 3; ++i) {
            for (size_t j = 0; j < blob.size(); ++j)
                blob[j] = uint8_t(v * 31 + i * 7 + int(j));
            sqlite3_bind_blob(update, 1, blob.data(), int(blob.size()), SQLITE_STATIC);
            sqlite3_bind_int(update, 2, (v % 2) * 3 + i);
            sqlite3_step(update);
            sqlite3_reset(update);
        }
        Exec(db, "COMMIT");
        us.push_back(Since(start));
    }
    sqlite3_finalize(update);
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(name + suffix);
    return ProfileOf(us);
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

void BM_LogCommitLatency(benchmark::State& State) {
    const std::string dir = Folder();
    std::vector<TProfile> ours, theirs;
    for (auto _ : State) {
        for (int r = 0; r < Rounds; ++r) {
            ours.push_back(RunOurs(dir));
            theirs.push_back(RunSQLite(dir));
        }
    }
    std::filesystem::remove_all(dir);
    auto put = [&](const char* Name, double TProfile::*Field) {
        std::vector<double> a, b;
        for (const TProfile& p : ours)
            a.push_back(p.*Field);
        for (const TProfile& p : theirs)
            b.push_back(p.*Field);
        State.counters[std::string("ours_") + Name] = Median(a);
        State.counters[std::string("sqlite_") + Name] = Median(b);
    };
    put("p50_us", &TProfile::P50);
    put("p99_us", &TProfile::P99);
    put("p999_us", &TProfile::P999);
    put("max_us", &TProfile::Max);
    put("mean_us", &TProfile::Mean);
    State.SetLabel(std::to_string(Commits) + " commits a round, median of " +
                   std::to_string(Rounds) + " rounds");
}
BENCHMARK(BM_LogCommitLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl
