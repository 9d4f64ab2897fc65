// Durable commits of the disk engine beside SQLite, in the same run on the same file system:
// table T of (k INTEGER, v INTEGER, s VARCHAR(20)) with a unique index on k in each.
//
//   BM_DurableSingleRowCommit: a transaction of one row committed with a flush, 200 times; ours
//     in an exclusive session (argument 0) and in a shared one, the file-server mode (1).
//   BM_DurableTransaction1000Rows: a transaction of 1,000 rows committed with a flush, 20 times.
//
//   BM_AutocommitInsert: single rows inserted outside a transaction (each its own plain commit)
//     in an exclusive session (through the write-ahead log), beside SQLite's autocommitted
//     INSERT with journal_mode=WAL and synchronous=NORMAL (equally durable: a killed process
//     loses nothing, a power loss may lose the last commits).
//   BM_FlushedCommit: a transaction of one row committed with a flush (COMMIT FLUSH), beside
//     SQLite's autocommitted INSERT with journal_mode=WAL and synchronous=FULL.
//   Both use keys in a random order (each once), run the two sides interleaved over repetitions
//     and report the medians (us per row), ratio (ours over SQLite's; the goals are 3 and 1.2)
//     and syncs per row, and what our log took per commit: blocks (whole or part frames) and
//     bytes.
//
// SQLite runs twice with synchronous=FULL, with its rollback journal (journal_mode=DELETE) and
// with its write-ahead log (journal_mode=WAL), its single-row commit an autocommitted INSERT.
// The three sides run interleaved over repetitions; the medians are the figures. Counters:
// milliseconds per commit of each side, our ratio to each of SQLite's (ratio_delete,
// ratio_wal), and the syncs per commit of each (ours as its page store counts them, SQLite's as
// calls of its files' sync, through a VFS that counts them). Pages of 4096 bytes and a 20 MiB
// cache on every side.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_bench_kit.h"
#include "engines/disk/disk_database_data.h"
#include "engines/engines.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/table/constraint_manager.h"

namespace qvl {
namespace {

using namespace bench;

// ---- Ours -----------------------------------------------------------------------------------

// Table T in a new database Name, reached through a local cursor of an exclusive session (or a
// shared one: the file-server mode of several processes).
struct OurTable : TLocalTable {
    OurTable(const std::string& Name, bool Exclusive) {
        CreateDiskDatabase(Name);
        OpenDiskTable(Name, Exclusive, true);
    }
    ~OurTable() { CloseDiskTable(); }
};

// ---- A VFS that counts SQLite's syncs ---------------------------------------------------------

std::atomic<int64_t> SQLiteSyncs{0};
sqlite3_vfs* RealVfs = nullptr;
sqlite3_vfs CountingVfs;
sqlite3_io_methods CountingMethods;

struct CountingFile {
    sqlite3_file Base;
    sqlite3_file* Real;
};

sqlite3_file* RealOf(sqlite3_file* File) {
    return reinterpret_cast<CountingFile*>(File)->Real;
}

int CountingOpen(sqlite3_vfs*, const char* Name, sqlite3_file* File, int Flags, int* OutFlags) {
    auto* f = reinterpret_cast<CountingFile*>(File);
    f->Real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = RealVfs->xOpen(RealVfs, Name, f->Real, Flags, OutFlags);
    f->Base.pMethods = f->Real->pMethods != nullptr ? &CountingMethods : nullptr;
    return rc;
}

void InstallCountingVfs() {
    RealVfs = sqlite3_vfs_find(nullptr);
    CountingVfs = *RealVfs;
    CountingVfs.zName = "counting";
    CountingVfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + RealVfs->szOsFile;
    CountingVfs.xOpen = CountingOpen;
    CountingMethods = sqlite3_io_methods{};
    // Version 3: the write-ahead log needs the shared-memory methods.
    CountingMethods.iVersion = 3;
    CountingMethods.xShmMap = [](sqlite3_file* F, int Page, int Size, int Extend,
                                 void volatile** P) {
        return RealOf(F)->pMethods->xShmMap(RealOf(F), Page, Size, Extend, P);
    };
    CountingMethods.xShmLock = [](sqlite3_file* F, int Offset, int N, int Flags) {
        return RealOf(F)->pMethods->xShmLock(RealOf(F), Offset, N, Flags);
    };
    CountingMethods.xShmBarrier = [](sqlite3_file* F) {
        RealOf(F)->pMethods->xShmBarrier(RealOf(F));
    };
    CountingMethods.xShmUnmap = [](sqlite3_file* F, int Delete) {
        return RealOf(F)->pMethods->xShmUnmap(RealOf(F), Delete);
    };
    CountingMethods.xFetch = [](sqlite3_file* F, sqlite3_int64 Offset, int Amount, void** P) {
        return RealOf(F)->pMethods->xFetch(RealOf(F), Offset, Amount, P);
    };
    CountingMethods.xUnfetch = [](sqlite3_file* F, sqlite3_int64 Offset, void* P) {
        return RealOf(F)->pMethods->xUnfetch(RealOf(F), Offset, P);
    };
    CountingMethods.xClose = [](sqlite3_file* F) {
        const int rc = RealOf(F)->pMethods->xClose(RealOf(F));
        F->pMethods = nullptr;
        return rc;
    };
    CountingMethods.xRead = [](sqlite3_file* F, void* B, int N, sqlite3_int64 O) {
        return RealOf(F)->pMethods->xRead(RealOf(F), B, N, O);
    };
    CountingMethods.xWrite = [](sqlite3_file* F, const void* B, int N, sqlite3_int64 O) {
        return RealOf(F)->pMethods->xWrite(RealOf(F), B, N, O);
    };
    CountingMethods.xTruncate = [](sqlite3_file* F, sqlite3_int64 S) {
        return RealOf(F)->pMethods->xTruncate(RealOf(F), S);
    };
    CountingMethods.xSync = [](sqlite3_file* F, int Flags) {
        ++SQLiteSyncs;
        return RealOf(F)->pMethods->xSync(RealOf(F), Flags);
    };
    CountingMethods.xFileSize = [](sqlite3_file* F, sqlite3_int64* S) {
        return RealOf(F)->pMethods->xFileSize(RealOf(F), S);
    };
    CountingMethods.xLock = [](sqlite3_file* F, int L) {
        return RealOf(F)->pMethods->xLock(RealOf(F), L);
    };
    CountingMethods.xUnlock = [](sqlite3_file* F, int L) {
        return RealOf(F)->pMethods->xUnlock(RealOf(F), L);
    };
    CountingMethods.xCheckReservedLock = [](sqlite3_file* F, int* R) {
        return RealOf(F)->pMethods->xCheckReservedLock(RealOf(F), R);
    };
    CountingMethods.xFileControl = [](sqlite3_file* F, int Op, void* A) {
        return RealOf(F)->pMethods->xFileControl(RealOf(F), Op, A);
    };
    CountingMethods.xSectorSize = [](sqlite3_file* F) {
        return RealOf(F)->pMethods->xSectorSize(RealOf(F));
    };
    CountingMethods.xDeviceCharacteristics = [](sqlite3_file* F) {
        return RealOf(F)->pMethods->xDeviceCharacteristics(RealOf(F));
    };
    if (sqlite3_vfs_register(&CountingVfs, 0) != SQLITE_OK) std::abort();
}

// ---- SQLite, fully synced, through the counting VFS ------------------------------------------

// Wal: the write-ahead log (journal_mode=WAL); otherwise the rollback journal (DELETE).
struct SQLiteTable : TSQLiteTable {
    SQLiteTable(const std::string& Name, bool Wal)
        : TSQLiteTable(Name,
                       {Wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE",
                        "PRAGMA synchronous=FULL"},
                       true, "counting") {
        // SQLite falls back to another journal without a word: make sure of the one asked for.
        sqlite3_stmt* mode = Prepare("PRAGMA journal_mode");
        if (sqlite3_step(mode) != SQLITE_ROW) std::abort();
        const std::string got = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
        sqlite3_finalize(mode);
        if (got != (Wal ? "wal" : "delete")) std::abort();
    }
};

TQVLDiskPageManager& PagesOf(OurTable& Table) {
    auto* database = dynamic_cast<TQVLDiskDatabaseData*>(Table.Session.GetDatabaseData());
    if (database == nullptr || database->GetDiskPageManager() == nullptr) std::abort();
    return *database->GetDiskPageManager();
}

struct TResult {
    double Seconds = 0;
    // Of Seconds, the Commit calls alone (ours).
    double CommitSeconds = 0;
    int64_t Syncs = 0;
};

void ReportCommits(benchmark::State& State, int32_t Commits, const TResult& Ours,
                   const TResult& Delete, const TResult& Wal) {
    State.counters["ours_ms"] = Ours.Seconds * 1000 / Commits;
    State.counters["ours_commit_ms"] = Ours.CommitSeconds * 1000 / Commits;
    State.counters["delete_ms"] = Delete.Seconds * 1000 / Commits;
    State.counters["wal_ms"] = Wal.Seconds * 1000 / Commits;
    State.counters["ratio_delete"] = Delete.Seconds > 0 ? Ours.Seconds / Delete.Seconds : 0;
    State.counters["ratio_wal"] = Wal.Seconds > 0 ? Ours.Seconds / Wal.Seconds : 0;
    State.counters["ours_syncs"] = double(Ours.Syncs) / Commits;
    State.counters["delete_syncs"] = double(Delete.Syncs) / Commits;
    State.counters["wal_syncs"] = double(Wal.Syncs) / Commits;
}

// Commits of RowsPerCommit rows each, with a flush, in our engine and in SQLite with each of its
// journals, interleaved.
void RunCommits(benchmark::State& State, int32_t Commits, int32_t RowsPerCommit, bool Shared) {
    OurTable ours(NewFileName("ours"), !Shared);
    TQVLDiskPageManager& pages = PagesOf(ours);
    SQLiteTable deleteJournal(NewFileName("delete"), false);
    SQLiteTable wal(NewFileName("wal"), true);
    int32_t next = 0;
    TResult results[3];
    auto ourCommit = [&](int32_t First) {
        ours.Session.StartTransaction();
        for (int32_t i = 0; i < RowsPerCommit; ++i)
            if (!ours.Insert(First + i)) std::abort();
        const auto start = std::chrono::steady_clock::now();
        ours.Session.Commit(true);
        results[0].CommitSeconds += Seconds(start);
    };
    auto sqliteCommit = [&](TSQLiteTable& T, sqlite3_stmt* Insert, int32_t First) {
        if (RowsPerCommit > 1) T.Exec("BEGIN");
        for (int32_t i = 0; i < RowsPerCommit; ++i)
            TSQLiteTable::Insert(Insert, First + i);
        if (RowsPerCommit > 1) T.Exec("COMMIT");
    };
    sqlite3_stmt* inserts[2] = {deleteJournal.Prepare("INSERT INTO t(k, v, s) VALUES(?, ?, ?)"),
                                wal.Prepare("INSERT INTO t(k, v, s) VALUES(?, ?, ?)")};
    // Once untimed: every journal exists afterwards.
    ourCommit(next);
    sqliteCommit(deleteJournal, inserts[0], next);
    sqliteCommit(wal, inserts[1], next);
    next += RowsPerCommit;
    results[0] = TResult{};
    int64_t syncs[3] = {};
    auto side = [&](int32_t Side) {
        return [&, Side] {
            syncs[Side] = Side == 0 ? pages.GetSyncCount() : SQLiteSyncs.load();
            for (int32_t c = 0; c < Commits; ++c) {
                const int32_t first = next + c * RowsPerCommit;
                if (Side == 0)
                    ourCommit(first);
                else
                    sqliteCommit(Side == 1 ? deleteJournal : wal, inserts[Side - 1], first);
            }
            syncs[Side] = (Side == 0 ? pages.GetSyncCount() : SQLiteSyncs.load()) - syncs[Side];
        };
    };
    for (auto _ : State) {
        const std::vector<double> seconds = Interleaved(side(0), side(1), side(2));
        for (int32_t i = 0; i < 3; ++i) {
            results[i].Seconds += seconds[static_cast<size_t>(i)];
            results[i].Syncs += syncs[i];
        }
        next += Commits * RowsPerCommit;
    }
    for (sqlite3_stmt* insert : inserts)
        sqlite3_finalize(insert);
    const int32_t total = Commits * static_cast<int32_t>(State.iterations());
    ReportCommits(State, total, results[0], results[1], results[2]);
}

// Keys in a random order, each once: the counter times an odd constant, modulo 2^31.
int32_t RandomKey(int32_t I) {
    return static_cast<int32_t>((static_cast<uint32_t>(I) * 2654435761u) & 0x7FFFFFFFu);
}

double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    return Values.empty() ? 0 : Values[Values.size() / 2];
}

// Rows single-row commits per repetition on each side, interleaved, Repetitions times.
void RunWalPair(benchmark::State& State, bool Flush, const char* Synchronous, int32_t Rows) {
    constexpr int32_t Repetitions = 7;
    OurTable ours(NewFileName("ours"), true);
    TQVLDiskPageManager& pages = PagesOf(ours);
    TSQLiteTable wal(NewFileName("wal"), {"PRAGMA journal_mode=WAL", Synchronous}, true, "counting");
    sqlite3_stmt* insert = wal.Prepare("INSERT INTO t(k, v, s) VALUES(?, ?, ?)");
    int32_t next = 1;
    auto oursRow = [&](int32_t Key) {
        if (Flush) {
            ours.Session.StartTransaction();
            if (!ours.Insert(Key)) std::abort();
            ours.Session.Commit(true);
        } else if (!ours.Insert(Key)) {
            std::abort();
        }
    };
    // Once untimed: both logs exist afterwards.
    oursRow(RandomKey(next));
    TSQLiteTable::Insert(insert, RandomKey(next));
    ++next;
    std::vector<double> oursSeconds, sqliteSeconds;
    int64_t oursSyncs = 0, sqliteSyncs = 0, rows = 0;
    const TQVLDiskPageManager::TLogWriteCounts logged = pages.GetLogWriteCounts();
    for (auto _ : State) {
        for (int32_t r = 0; r < Repetitions; ++r) {
            const int64_t syncs0 = pages.GetSyncCount(), syncs1 = SQLiteSyncs.load();
            const std::vector<double> seconds = Interleaved(
                [&] {
                    for (int32_t i = 0; i < Rows; ++i)
                        oursRow(RandomKey(next + i));
                },
                [&] {
                    for (int32_t i = 0; i < Rows; ++i)
                        TSQLiteTable::Insert(insert, RandomKey(next + i));
                });
            oursSyncs += pages.GetSyncCount() - syncs0;
            sqliteSyncs += SQLiteSyncs.load() - syncs1;
            oursSeconds.push_back(seconds[0]);
            sqliteSeconds.push_back(seconds[1]);
            next += Rows;
            rows += Rows;
        }
    }
    sqlite3_finalize(insert);
    const double o = Median(oursSeconds), q = Median(sqliteSeconds);
    State.counters["ours_us"] = o * 1e6 / Rows;
    State.counters["sqlite_us"] = q * 1e6 / Rows;
    State.counters["ratio"] = q > 0 ? o / q : 0;
    State.counters["ours_syncs"] = double(oursSyncs) / double(rows);
    State.counters["sqlite_syncs"] = double(sqliteSyncs) / double(rows);
    const TQVLDiskPageManager::TLogWriteCounts now = pages.GetLogWriteCounts();
    const double commits = double(std::max<int64_t>(1, now.Commits - logged.Commits));
    State.counters["ours_log_blocks"] = double(now.Blocks - logged.Blocks) / commits;
    State.counters["ours_log_bytes"] = double(now.Bytes - logged.Bytes) / commits;
}

void BM_AutocommitInsert(benchmark::State& State) {
    RunWalPair(State, false, "PRAGMA synchronous=NORMAL", 2000);
}
BENCHMARK(BM_AutocommitInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FlushedCommit(benchmark::State& State) {
    RunWalPair(State, true, "PRAGMA synchronous=FULL", 200);
}
BENCHMARK(BM_FlushedCommit)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DurableSingleRowCommit(benchmark::State& State) {
    RunCommits(State, 200, 1, State.range(0) == 1);
}
BENCHMARK(BM_DurableSingleRowCommit)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DurableTransaction1000Rows(benchmark::State& State) {
    RunCommits(State, 20, 1000, false);
}
BENCHMARK(BM_DurableTransaction1000Rows)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qvl

int main(int argc, char** argv) {
    qvl::bench::BenchFolder("qvl_commit_bench");
    qvl::bench::InitializeBenchmarks(argc, argv);
    qvl::InstallCountingVfs();
    qvl::StartEngines();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qvl::StopEngines();
    std::error_code ec;
    std::filesystem::remove_all(qvl::bench::BenchFolder(), ec);
    return 0;
}
