#pragma once
// What the engine benchmarks share: the keys, the rows and the counters of the table of
// (k INTEGER, v INTEGER, s VARCHAR(20)) that they load into our engine and into SQLite, our
// side's local cursor reading through the unique index "IK", and the rounds that run both sides
// interleaved.
//
// Fairness: both sides use 4096-byte pages and a 20 MiB page cache (ours: the cache memory limit;
// SQLite: cache_size=-20480), run prepared statements, and make the same rows. Every benchmark
// runs as repetitions (5 unless --benchmark_repetitions says otherwise); each repetition runs
// every side once, the side that goes first changing from one repetition to the next, and the
// report gives the median of the repetitions (--benchmark_report_aggregates_only).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/schema/record_buffer.h"
#include "core/constants.h"
#include "storage/table/advanced_table_data.h"
#include "storage/table/constraint_manager.h"

namespace qvl::bench {

// N, set by --rows=N (default 1,000,000), and the number of point lookups.
inline int64_t Rows = 1000000;
inline constexpr int32_t Lookups = 100000;

// The page cache of each side, in bytes, and SQLite's pragmas that give it the same pages.
inline constexpr int64_t CacheBytes = 20 * 1024 * 1024;
inline constexpr const char* SQLitePageSize = "PRAGMA page_size=4096";
inline constexpr const char* SQLiteCacheSize = "PRAGMA cache_size=-20480";

// Repetitions so far: which side goes first in the next one.
inline int64_t Round = 0;

inline std::vector<int32_t> ShuffledKeys() {
    std::vector<int32_t> keys(static_cast<size_t>(Rows));
    std::iota(keys.begin(), keys.end(), 0);
    std::mt19937 random(424242);
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
}

inline std::vector<int32_t> LookupKeys() {
    std::vector<int32_t> keys(Lookups);
    std::mt19937 random(7);
    for (int32_t& k : keys)
        k = static_cast<int32_t>(random() % static_cast<uint32_t>(Rows));
    return keys;
}

inline std::string TextOf(int32_t K) {
    char text[24];
    std::snprintf(text, sizeof text, "row %d", K);
    return text;
}

inline double Seconds(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

inline void Report(benchmark::State& State, double Ours, double SQLite) {
    State.counters["ours_s"] = Ours;
    State.counters["sqlite_s"] = SQLite;
    State.counters["ratio"] = SQLite > 0 ? Ours / SQLite : 0;
}

// Besides Report: the seconds of SQLite's table keyed by INTEGER PRIMARY KEY, and our ratio to it.
inline void ReportRowid(benchmark::State& State, double Ours, double SQLite) {
    State.counters["sqlite_ipk_s"] = SQLite;
    State.counters["ratio_ipk"] = SQLite > 0 ? Ours / SQLite : 0;
}

// Runs each of Sides once, timed, starting with a different one each repetition; returns the
// seconds of each in the order given.
template <typename... F>
std::vector<double> Interleaved(F&&... Sides) {
    std::vector<std::function<void()>> sides{std::function<void()>(Sides)...};
    std::vector<double> seconds(sides.size());
    const size_t first = static_cast<size_t>(Round++ % static_cast<int64_t>(sides.size()));
    for (size_t i = 0; i < sides.size(); ++i) {
        const size_t side = (first + i) % sides.size();
        const auto start = std::chrono::steady_clock::now();
        sides[side]();
        seconds[side] = Seconds(start);
    }
    return seconds;
}

// The fields K, V and S.
inline void AddTableFields(TQVLFieldDefs& Fields) {
    const struct {
        const char16_t* Name;
        TQVLAdvancedFieldType Type;
        int32_t Size;
    } columns[] = {{u"K", aftInteger, 0}, {u"V", aftInteger, 0}, {u"S", aftString, 20}};
    for (const auto& c : columns) {
        TQVLFieldDef* def = Fields.AddCreated();
        def->SetName(c.Name);
        def->SetFieldDefDataType(c.Type, c.Size);
    }
}

// The unique index on K.
inline void DefineKeyIndex(TQVLIndexDef& Index) {
    Index.SetName(u"IK");
    Index.SetColumnCount(1);
    Index.GetIndexColumn(0).SetFieldName(u"K");
    Index.FUnique = true;
}

// Table T as the benchmarks make it: K, V and S, the index IK and the unique constraint it
// implies, which refuses duplicates as SQLite's index does.
struct TTableShape {
    TQVLFieldDefs Fields;
    TQVLIndexDefs Indexes;
    TQVLConstraintDefs Constraints;
    TTableShape() {
        AddTableFields(Fields);
        DefineKeyIndex(*Indexes.AddCreated());
        IndexDefToConstraintDef(*Indexes.GetIndexDef(0), Constraints);
    }
};

// Makes an empty disk database file Name with 4096-byte pages.
inline void CreateDiskDatabase(const std::string& Name) {
    TQVLLocalSession maker;
    maker.FDatabaseFileName = Name;
    maker.FExclusive = true;
    maker.FOptions = {1, 4096, 8, 10};
    maker.CreateDatabase();
}

// Our table through a local cursor of Session on table T, once the table is open.
struct TLocalTable {
    TQVLLocalSession Session;
    std::unique_ptr<TQVLLocalCursor> Cursor;
    // A second cursor on T in the rows' own order, with the filter of the filtered scan.
    std::unique_ptr<TQVLLocalCursor> ScanCursor;
    int32_t Offsets[3]{};

    TQVLLocalCursor& NewCursor() {
        Cursor.reset(static_cast<TQVLLocalCursor*>(Session.CreateCursor(u"T", false).release()));
        return *Cursor;
    }
    // Creates T in a disk database with IK and the unique constraint it implies, which refuses
    // duplicates as SQLite's index does.
    void CreateTable() {
        TTableShape t;
        Cursor->CreateTable(&t.Fields, &t.Indexes, &t.Constraints);
    }
    // Connects to the disk database Name (exclusively, or shared by processes) and opens T,
    // creating it first when asked; CloseDiskTable undoes it.
    void OpenDiskTable(const std::string& Name, bool Exclusive, bool Create) {
        Session.FDatabaseFileName = Name;
        Session.FExclusive = Exclusive;
        Session.FLockParams = {1000, 1};
        // Up to 10 pages are tried for room before a new one is taken.
        Session.FOptions.RandomSearchRetryCount = 10;
        Session.SetConnected(true);
        NewCursor();
        if (Create) CreateTable();
        Cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        Bind();
    }
    void CloseDiskTable() {
        Cursor->CloseTable();
        Unbind();
        Session.SetConnected(false);
    }
    // Reads through IK, with a current record buffer, an edit buffer and a key buffer.
    void Bind() {
        Cursor->SetIndexName(u"IK");
        Cursor->FCurrentRecordBuffer = Cursor->AllocateRecordBuffer();
        Cursor->FEditRecordBuffer = Cursor->AllocateRecordBuffer();
        Cursor->FKeyBuffer = Cursor->AllocateKeyRecordBuffer();
        Cursor->InternalInitKeyBuffer(Cursor->FKeyBuffer);
        Cursor->FKeyFieldCount = 1;
        for (int32_t i = 0; i < 3; ++i)
            Offsets[i] = Cursor->FFieldDefs.GetDef(i)->FMemoryOffset;
    }
    void Unbind() {
        if (ScanCursor) {
            ScanCursor->CloseTable();
            ScanCursor->FreeRecordBuffer(ScanCursor->FCurrentRecordBuffer);
            ScanCursor.reset();
        }
        Cursor->FreeRecordBuffer(Cursor->FCurrentRecordBuffer);
        Cursor->FreeRecordBuffer(Cursor->FEditRecordBuffer);
        Cursor->FreeRecordBuffer(Cursor->FKeyBuffer);
        Cursor.reset();
    }
    bool Insert(int32_t K) {
        uint8_t* record = Cursor->FCurrentRecordBuffer;
        Cursor->InternalInitRecord(record, true);
        std::memcpy(record + Offsets[0], &K, 4);
        const int32_t v = K * 2;
        std::memcpy(record + Offsets[1], &v, 4);
        const std::string s = TextOf(K);
        std::memcpy(record + Offsets[2], s.c_str(), s.size() + 1);
        for (int32_t i = 0; i < 3; ++i)
            SetNullBit(record, i, false);
        Cursor->InternalPost(true);
        return Cursor->FErrorCode == 0;
    }
    bool Seek(int32_t K, TQVLSearchCondition Condition) {
        std::memcpy(Cursor->FKeyBuffer + Offsets[0], &K, 4);
        SetNullBit(Cursor->FKeyBuffer, 0, false);
        return Cursor->FindKey(Condition) && Cursor->GetRecordBuffer(grmCurrent) == grrOK;
    }
    bool Next() { return Cursor->GetRecordBuffer(grmNext) == grrOK; }
    // The reads of one statement under one table lock, as SQLite's statement reads under one.
    TQVLTableReadRun ReadRun() { return TQVLTableReadRun(Cursor->GetTableData(), &Session); }
    int32_t Get(int32_t Field) const {
        int32_t v;
        std::memcpy(&v, Cursor->FCurrentRecordBuffer + Offsets[Field], 4);
        return v;
    }
    // Sets V of the row of key K.
    bool Update(int32_t K, int32_t V) {
        if (!Seek(K, scEqual)) return false;
        std::memcpy(Cursor->FEditRecordBuffer, Cursor->FCurrentRecordBuffer,
                    static_cast<size_t>(Cursor->FRecordBufferSize));
        Cursor->InternalEdit();
        std::memcpy(Cursor->FCurrentRecordBuffer + Offsets[1], &V, 4);
        Cursor->InternalPost(false);
        return Cursor->FErrorCode == 0;
    }
    bool Delete(int32_t K) {
        if (!Seek(K, scEqual)) return false;
        Cursor->InternalDelete();
        return Cursor->FErrorCode == 0;
    }
    // The rows that pass the text filter Filter, read in the rows' own order.
    int64_t FilteredScan(const char16_t* Filter) {
        if (!ScanCursor) {
            ScanCursor.reset(
                static_cast<TQVLLocalCursor*>(Session.CreateCursor(u"T", false).release()));
            ScanCursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
            ScanCursor->SetIndexName({});
            ScanCursor->FCurrentRecordBuffer = ScanCursor->AllocateRecordBuffer();
            ScanCursor->ActivateFilters(Filter, false, false);
        }
        int64_t rows = 0;
        const TQVLTableReadRun run(ScanCursor->GetTableData(), &Session);
        ScanCursor->InternalFirst();
        while (ScanCursor->GetRecordBuffer(grmNext) == grrOK)
            ++rows;
        return rows;
    }
    // Every key in one transaction; Flush asks the commit to flush the file.
    void Fill(const std::vector<int32_t>& Keys, bool Flush) {
        Session.StartTransaction();
        for (int32_t k : Keys)
            if (!Insert(k)) std::abort();
        Session.Commit(Flush);
    }
};

// The same table in SQLite, opened from Name (a file, or ":memory:") through Vfs (nullptr: the
// default), with the page and cache pragmas and then Pragmas run first. When Create, the table
// is made with its unique index ik on k, or (Rowid) with k as its INTEGER PRIMARY KEY.
struct TSQLiteTable {
    sqlite3* Db = nullptr;
    TSQLiteTable(const std::string& Name, std::initializer_list<const char*> Pragmas, bool Create,
                 const char* Vfs = nullptr, bool Rowid = false) {
        if (sqlite3_open_v2(Name.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, Vfs) !=
            SQLITE_OK)
            std::abort();
        Exec(SQLitePageSize);
        Exec(SQLiteCacheSize);
        for (const char* pragma : Pragmas)
            Exec(pragma);
        if (!Create) return;
        if (Rowid) {
            Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, s VARCHAR(20))");
            return;
        }
        Exec("CREATE TABLE t(k INTEGER, v INTEGER, s VARCHAR(20))");
        Exec("CREATE UNIQUE INDEX ik ON t(k)");
    }
    ~TSQLiteTable() { sqlite3_close(Db); }
    TSQLiteTable(const TSQLiteTable&) = delete;
    TSQLiteTable& operator=(const TSQLiteTable&) = delete;
    void Exec(const char* Sql) {
        if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    sqlite3_stmt* Prepare(const char* Sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(Db, Sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
        return stmt;
    }
    // One row of key K through a prepared "INSERT INTO t(k, v, s) VALUES(?, ?, ?)".
    static void Insert(sqlite3_stmt* InsertRow, int32_t K) {
        const std::string s = TextOf(K);
        sqlite3_bind_int(InsertRow, 1, K);
        sqlite3_bind_int(InsertRow, 2, K * 2);
        sqlite3_bind_text(InsertRow, 3, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(InsertRow) != SQLITE_DONE) std::abort();
        sqlite3_reset(InsertRow);
    }
    // Every key in one transaction.
    void Fill(const std::vector<int32_t>& Keys) {
        Exec("BEGIN");
        sqlite3_stmt* insert = Prepare("INSERT INTO t(k, v, s) VALUES(?, ?, ?)");
        for (int32_t k : Keys)
            Insert(insert, k);
        sqlite3_finalize(insert);
        Exec("COMMIT");
    }
};

// A folder of the benchmark's files (Name and the process id), made on first use; the caller
// removes it at exit. NewFileName gives a new file in it.
inline const std::filesystem::path& BenchFolder(const std::string& Name = {}) {
    static const std::filesystem::path folder = [&] {
        std::filesystem::path p =
            std::filesystem::temp_directory_path() / (Name + "." + std::to_string(::getpid()));
        std::filesystem::remove_all(p);
        std::filesystem::create_directories(p);
        return p;
    }();
    return folder;
}

inline std::string NewFileName(const char* Kind) {
    static int32_t next = 0;
    return (BenchFolder() / (std::string(Kind) + std::to_string(++next) + ".db")).string();
}

// The tables one benchmark reads: ours, SQLite's of the same structure (unique index on k) and
// SQLite's keyed by INTEGER PRIMARY KEY. InTransaction: SQLite's work of a repetition runs in
// one transaction, as a file database's reader would; Flush: our writes commit with a flush.
struct TPair {
    TLocalTable& Ours;
    TSQLiteTable& SQLite;
    TSQLiteTable& Rowid;
    bool InTransaction;
    bool Flush;
};

// Both SQLite tables' Work in one repetition with ours, interleaved, reported with the ratios.
template <typename O, typename S>
void RunPair(benchmark::State& State, TPair& P, O&& Ours, S&& SQLite) {
    double ours = 0, sqlite = 0, rowid = 0;
    auto sqliteSide = [&](TSQLiteTable& T) {
        if (P.InTransaction) T.Exec("BEGIN");
        SQLite(T);
        if (P.InTransaction) T.Exec("COMMIT");
    };
    for (auto _ : State) {
        const std::vector<double> s =
            Interleaved(Ours, [&] { sqliteSide(P.SQLite); }, [&] { sqliteSide(P.Rowid); });
        ours += s[0];
        sqlite += s[1];
        rowid += s[2];
    }
    const double n = static_cast<double>(State.iterations());
    Report(State, ours / n, sqlite / n);
    ReportRowid(State, ours / n, rowid / n);
}

// The same lookups of LookupKeys() in every table.
inline void MeasurePointLookups(benchmark::State& State, TPair& P) {
    static const std::vector<int32_t> lookups = LookupKeys();
    int64_t expected = 0;
    for (int32_t k : lookups)
        expected += 2 * int64_t{k};
    RunPair(
        State, P,
        [&] {
            int64_t s = 0;
            for (int32_t k : lookups) {
                const TQVLTableReadRun run = P.Ours.ReadRun();
                if (!P.Ours.Seek(k, scEqual)) std::abort();
                s += P.Ours.Get(1);
            }
            if (s != expected) std::abort();
        },
        [&](TSQLiteTable& T) {
            sqlite3_stmt* find = T.Prepare("SELECT v, s FROM t WHERE k = ?");
            int64_t s = 0;
            for (int32_t k : lookups) {
                sqlite3_bind_int(find, 1, k);
                if (sqlite3_step(find) != SQLITE_ROW) std::abort();
                s += sqlite3_column_int(find, 0);
                sqlite3_reset(find);
            }
            sqlite3_finalize(find);
            if (s != expected) std::abort();
        });
}

// The rows of a tenth of the keys, from a third of them on, read in every table.
inline void MeasureRangeScan(benchmark::State& State, TPair& P) {
    const int32_t lo = static_cast<int32_t>(Rows / 3);
    const int32_t hi = lo + static_cast<int32_t>(Rows / 10);
    RunPair(
        State, P,
        [&] {
            int64_t rows = 0;
            const TQVLTableReadRun run = P.Ours.ReadRun();
            for (bool ok = P.Ours.Seek(lo, scGreaterEqual); ok && P.Ours.Get(0) < hi;
                 ok = P.Ours.Next())
                ++rows;
            if (rows != hi - lo) std::abort();
        },
        [&](TSQLiteTable& T) {
            sqlite3_stmt* range = T.Prepare("SELECT k, v, s FROM t WHERE k >= ? AND k < ?");
            sqlite3_bind_int(range, 1, lo);
            sqlite3_bind_int(range, 2, hi);
            int64_t rows = 0;
            while (sqlite3_step(range) == SQLITE_ROW)
                ++rows;
            sqlite3_finalize(range);
            if (rows != hi - lo) std::abort();
        });
}

// Every row read in its table's own order, a tenth of them passing a filter on v, which no
// index serves (v < N / 5, with v = 2k).
inline void MeasureFilteredScan(benchmark::State& State, TPair& P) {
    const int32_t bound = static_cast<int32_t>(Rows / 5);
    const std::string text = "V < " + std::to_string(bound);
    const std::u16string filter(text.begin(), text.end());
    const int64_t expected = (bound + 1) / 2;
    RunPair(
        State, P,
        [&] {
            if (P.Ours.FilteredScan(filter.c_str()) != expected) std::abort();
        },
        [&](TSQLiteTable& T) {
            sqlite3_stmt* scan = T.Prepare("SELECT k, v, s FROM t WHERE v < ?");
            sqlite3_bind_int(scan, 1, bound);
            int64_t rows = 0;
            while (sqlite3_step(scan) == SQLITE_ROW)
                ++rows;
            sqlite3_finalize(scan);
            if (rows != expected) std::abort();
        });
}

// A tenth of the rows, by key, given a new v in one transaction (committed with a flush on a
// disk), in every table.
inline void MeasureUpdates(benchmark::State& State, TPair& P) {
    static const std::vector<int32_t> lookups = LookupKeys();
    const size_t count = static_cast<size_t>(std::min<int64_t>(Rows / 10, Lookups));
    int32_t delta = 0;
    RunPair(
        State, P,
        [&] {
            ++delta;
            P.Ours.Session.StartTransaction();
            for (size_t i = 0; i < count; ++i)
                if (!P.Ours.Update(lookups[i], lookups[i] * 2 + delta)) std::abort();
            P.Ours.Session.Commit(P.Flush);
        },
        [&](TSQLiteTable& T) {
            const bool own = !P.InTransaction;
            if (own) T.Exec("BEGIN");
            sqlite3_stmt* update = T.Prepare("UPDATE t SET v = ? WHERE k = ?");
            for (size_t i = 0; i < count; ++i) {
                sqlite3_bind_int(update, 1, lookups[i] * 2 + delta);
                sqlite3_bind_int(update, 2, lookups[i]);
                if (sqlite3_step(update) != SQLITE_DONE || sqlite3_changes(T.Db) != 1)
                    std::abort();
                sqlite3_reset(update);
            }
            sqlite3_finalize(update);
            if (own) T.Exec("COMMIT");
        });
}

// A hundredth of the rows deleted by key in one transaction (committed with a flush on a disk),
// in every table; each repetition (of one iteration) deletes keys of its own, so the tables are
// the delete benchmark's alone.
inline void MeasureDeletes(benchmark::State& State, TPair& P) {
    static const std::vector<int32_t> keys = ShuffledKeys();
    static size_t next = 0;
    const size_t count = static_cast<size_t>(std::max<int64_t>(Rows / 100, 1));
    if (next + count > keys.size()) std::abort();
    RunPair(
        State, P,
        [&] {
            P.Ours.Session.StartTransaction();
            for (size_t i = next; i < next + count; ++i)
                if (!P.Ours.Delete(keys[i])) std::abort();
            P.Ours.Session.Commit(P.Flush);
        },
        [&](TSQLiteTable& T) {
            const bool own = !P.InTransaction;
            if (own) T.Exec("BEGIN");
            sqlite3_stmt* remove = T.Prepare("DELETE FROM t WHERE k = ?");
            for (size_t i = next; i < next + count; ++i) {
                sqlite3_bind_int(remove, 1, keys[i]);
                if (sqlite3_step(remove) != SQLITE_DONE || sqlite3_changes(T.Db) != 1)
                    std::abort();
                sqlite3_reset(remove);
            }
            sqlite3_finalize(remove);
            if (own) T.Exec("COMMIT");
        });
    next += count;
}

// --rows=N is ours: takes it out of the arguments and passes the rest to the benchmark library,
// with 5 repetitions reported by their aggregates unless the arguments say otherwise.
inline void InitializeBenchmarks(int argc, char** argv) {
    static std::string repetitions = "--benchmark_repetitions=5";
    static std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args;
    bool ownRepetitions = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rows=", 7) == 0) {
            Rows = std::max<int64_t>(100, std::atoll(argv[i] + 7));
            continue;
        }
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) ownRepetitions = true;
        args.push_back(argv[i]);
    }
    if (!ownRepetitions) {
        args.push_back(repetitions.data());
        args.push_back(aggregates.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    CacheMemoryLimit = CacheBytes;
    benchmark::AddCustomContext("page_size", "4096 bytes, both sides");
    benchmark::AddCustomContext("page_cache", "20 MiB, both sides (SQLite cache_size=-20480)");
    benchmark::AddCustomContext("rows", std::to_string(Rows));
}

} // namespace qvl::bench
