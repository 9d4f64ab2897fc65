#pragma once
// What the engine benchmarks share: the keys, the rows and the counters of the table of
// (k INTEGER, v INTEGER, s VARCHAR(20)) that they load into our engine and into SQLite, and our
// side's local cursor reading through the unique index "IK".
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "storage/table/constraint_manager.h"

namespace qvl::bench {

// N, set by --rows=N (default 1,000,000), and the number of point lookups.
inline int64_t Rows = 1000000;
inline constexpr int32_t Lookups = 100000;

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
    int32_t Offsets[3]{};

    TQVLLocalCursor& NewCursor() {
        Cursor.reset(static_cast<TQVLLocalCursor*>(Session.CreateCursor(u"T", false).release()));
        return *Cursor;
    }
    // Creates T in a disk database with IK and the unique constraint it implies, which refuses
    // duplicates as SQLite's index does.
    void CreateTable() {
        TQVLFieldDefs fields;
        AddTableFields(fields);
        TQVLIndexDefs indexes;
        DefineKeyIndex(*indexes.AddCreated());
        TQVLConstraintDefs constraints;
        IndexDefToConstraintDef(*indexes.GetIndexDef(0), constraints);
        Cursor->CreateTable(&fields, &indexes, &constraints);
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
    // Reads through IK, with a current record buffer and a key buffer.
    void Bind() {
        Cursor->SetIndexName(u"IK");
        Cursor->FCurrentRecordBuffer = Cursor->AllocateRecordBuffer();
        Cursor->FKeyBuffer = Cursor->AllocateKeyRecordBuffer();
        Cursor->InternalInitKeyBuffer(Cursor->FKeyBuffer);
        Cursor->FKeyFieldCount = 1;
        for (int32_t i = 0; i < 3; ++i)
            Offsets[i] = Cursor->FFieldDefs.GetDef(i)->FMemoryOffset;
    }
    void Unbind() {
        Cursor->FreeRecordBuffer(Cursor->FCurrentRecordBuffer);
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
    int32_t Get(int32_t Field) const {
        int32_t v;
        std::memcpy(&v, Cursor->FCurrentRecordBuffer + Offsets[Field], 4);
        return v;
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
// default), with Pragmas run first and the table and its unique index made when Create.
struct TSQLiteTable {
    sqlite3* Db = nullptr;
    TSQLiteTable(const std::string& Name, std::initializer_list<const char*> Pragmas, bool Create,
                 const char* Vfs = nullptr) {
        if (sqlite3_open_v2(Name.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, Vfs) !=
            SQLITE_OK)
            std::abort();
        for (const char* pragma : Pragmas)
            Exec(pragma);
        if (!Create) return;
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

// The same lookups of LookupKeys() in both tables. InTransaction: SQLite's run in one read
// transaction, as a file database's reader would.
inline void MeasurePointLookups(benchmark::State& State, TLocalTable& Ours, TSQLiteTable& SQLite,
                                bool InTransaction) {
    const std::vector<int32_t> lookups = LookupKeys();
    sqlite3_stmt* find = SQLite.Prepare("SELECT v, s FROM t WHERE k = ?");
    double ours = 0, sqlite = 0;
    int64_t sum = 0;
    for (auto _ : State) {
        auto start = std::chrono::steady_clock::now();
        for (int32_t k : lookups) {
            if (!Ours.Seek(k, scEqual)) std::abort();
            sum += Ours.Get(1);
        }
        ours += Seconds(start);
        start = std::chrono::steady_clock::now();
        if (InTransaction) SQLite.Exec("BEGIN");
        for (int32_t k : lookups) {
            sqlite3_bind_int(find, 1, k);
            if (sqlite3_step(find) != SQLITE_ROW) std::abort();
            sum -= sqlite3_column_int(find, 0);
            sqlite3_reset(find);
        }
        if (InTransaction) SQLite.Exec("COMMIT");
        sqlite += Seconds(start);
    }
    sqlite3_finalize(find);
    if (sum != 0) std::abort();
    Report(State, ours / State.iterations(), sqlite / State.iterations());
}

// The rows of a tenth of the keys, from a third of them on, read in both tables.
inline void MeasureRangeScan(benchmark::State& State, TLocalTable& Ours, TSQLiteTable& SQLite,
                             bool InTransaction) {
    const int32_t lo = static_cast<int32_t>(Rows / 3);
    const int32_t hi = lo + static_cast<int32_t>(Rows / 10);
    sqlite3_stmt* range = SQLite.Prepare("SELECT k, v, s FROM t WHERE k >= ? AND k < ?");
    double ours = 0, sqlite = 0;
    for (auto _ : State) {
        int64_t ourRows = 0, sqliteRows = 0;
        auto start = std::chrono::steady_clock::now();
        for (bool ok = Ours.Seek(lo, scGreaterEqual); ok && Ours.Get(0) < hi; ok = Ours.Next())
            ++ourRows;
        ours += Seconds(start);
        start = std::chrono::steady_clock::now();
        if (InTransaction) SQLite.Exec("BEGIN");
        sqlite3_bind_int(range, 1, lo);
        sqlite3_bind_int(range, 2, hi);
        while (sqlite3_step(range) == SQLITE_ROW)
            ++sqliteRows;
        sqlite3_reset(range);
        if (InTransaction) SQLite.Exec("COMMIT");
        sqlite += Seconds(start);
        if (ourRows != sqliteRows || ourRows != hi - lo) std::abort();
    }
    sqlite3_finalize(range);
    Report(State, ours / State.iterations(), sqlite / State.iterations());
}

// --rows=N is ours: takes it out of the arguments and passes the rest to the benchmark library.
inline void InitializeBenchmarks(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rows=", 7) == 0)
            Rows = std::max<int64_t>(10, std::atoll(argv[i] + 7));
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

} // namespace qvl::bench
