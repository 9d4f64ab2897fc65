// The pieces the disk engine benchmarks share: a folder for their files, table T of (k INTEGER,
// v INTEGER, s VARCHAR(20)) with a unique index on k in a database of ours, reached through a
// local cursor, and the same table in SQLite.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/constraint_manager.h"

namespace qvl {

inline std::string TextOf(int32_t K) {
    char text[24];
    std::snprintf(text, sizeof text, "row %d", K);
    return text;
}

inline double Seconds(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// The benchmark's files, in a folder of their own that main removes at exit.
inline const std::filesystem::path& Folder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path p = std::filesystem::temp_directory_path() /
                                  ("qvl_disk_bench." + std::to_string(::getpid()));
        std::filesystem::remove_all(p);
        std::filesystem::create_directories(p);
        return p;
    }();
    return folder;
}

inline std::string NewFileName(const char* Kind) {
    static int32_t next = 0;
    return (Folder() / (std::string(Kind) + std::to_string(++next) + ".db")).string();
}

// ---- Ours -----------------------------------------------------------------------------------

inline void CreateOurDatabase(const std::string& Name) {
    TQVLLocalSession maker;
    maker.FDatabaseFileName = Name;
    maker.FExclusive = true;
    maker.FOptions = {1, 4096, 8, 10};
    maker.CreateDatabase();
}

// A local cursor on table T, reading through the unique index, of an exclusive session (or a
// shared one: the file-server mode of several processes).
struct OurTable {
    TQVLLocalSession Session;
    std::unique_ptr<TQVLLocalCursor> Cursor;
    int32_t Offsets[3]{};

    // Opens T in the database Name, creating the table first when asked.
    OurTable(const std::string& Name, bool Create, bool Exclusive = true) {
        Session.FDatabaseFileName = Name;
        Session.FExclusive = Exclusive;
        Session.FLockParams = {1000, 1};
        // Up to 10 pages are tried for room before a new one is taken.
        Session.FOptions.RandomSearchRetryCount = 10;
        Session.SetConnected(true);
        Cursor.reset(static_cast<TQVLLocalCursor*>(Session.CreateCursor(u"T", false).release()));
        if (Create) CreateTable();
        Cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        Cursor->SetIndexName(u"IK");
        Cursor->FCurrentRecordBuffer = Cursor->AllocateRecordBuffer();
        Cursor->FKeyBuffer = Cursor->AllocateKeyRecordBuffer();
        Cursor->InternalInitKeyBuffer(Cursor->FKeyBuffer);
        Cursor->FKeyFieldCount = 1;
        for (int32_t i = 0; i < 3; ++i)
            Offsets[i] = Cursor->FFieldDefs.GetDef(i)->FMemoryOffset;
    }
    ~OurTable() {
        Cursor->CloseTable();
        Cursor->FreeRecordBuffer(Cursor->FCurrentRecordBuffer);
        Cursor->FreeRecordBuffer(Cursor->FKeyBuffer);
        Cursor.reset();
        Session.SetConnected(false);
    }
    void CreateTable() {
        TQVLFieldDefs fields;
        const struct {
            const char16_t* Name;
            TQVLAdvancedFieldType Type;
            int32_t Size;
        } columns[] = {{u"K", aftInteger, 0}, {u"V", aftInteger, 0}, {u"S", aftString, 20}};
        for (const auto& c : columns) {
            TQVLFieldDef* def = fields.AddCreated();
            def->SetName(c.Name);
            def->SetFieldDefDataType(c.Type, c.Size);
        }
        TQVLIndexDefs indexes;
        TQVLIndexDef* ik = indexes.AddCreated();
        ik->SetName(u"IK");
        ik->SetColumnCount(1);
        ik->GetIndexColumn(0).SetFieldName(u"K");
        ik->FUnique = true;
        // The unique constraint the index implies refuses duplicates, as SQLite's index does.
        TQVLConstraintDefs constraints;
        IndexDefToConstraintDef(*ik, constraints);
        Cursor->CreateTable(&fields, &indexes, &constraints);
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
    // One transaction, committed with one flush of the file.
    void Fill(const std::vector<int32_t>& Keys) {
        Session.StartTransaction();
        for (int32_t k : Keys)
            if (!Insert(k)) std::abort();
        Session.Commit(true);
    }
};

// ---- SQLite ---------------------------------------------------------------------------------

// Table t in SQLite, set up by two pragmas (journal mode and synchronous level).
struct SQLiteBenchTable {
    sqlite3* Db = nullptr;
    SQLiteBenchTable(const std::string& Name, bool Create, const char* JournalPragma,
                     const char* SyncPragma, const char* Vfs = nullptr) {
        if (sqlite3_open_v2(Name.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, Vfs) !=
            SQLITE_OK)
            std::abort();
        Exec(JournalPragma);
        Exec(SyncPragma);
        if (!Create) return;
        Exec("CREATE TABLE t(k INTEGER, v INTEGER, s VARCHAR(20))");
        Exec("CREATE UNIQUE INDEX ik ON t(k)");
    }
    ~SQLiteBenchTable() { sqlite3_close(Db); }
    SQLiteBenchTable(const SQLiteBenchTable&) = delete;
    SQLiteBenchTable& operator=(const SQLiteBenchTable&) = delete;
    void Exec(const char* Sql) {
        if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    sqlite3_stmt* Prepare(const char* Sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(Db, Sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
        return stmt;
    }
    void Insert(sqlite3_stmt* InsertRow, int32_t K) {
        const std::string s = TextOf(K);
        sqlite3_bind_int(InsertRow, 1, K);
        sqlite3_bind_int(InsertRow, 2, K * 2);
        sqlite3_bind_text(InsertRow, 3, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(InsertRow) != SQLITE_DONE) std::abort();
        sqlite3_reset(InsertRow);
    }
    // One transaction.
    void Fill(const std::vector<int32_t>& Keys) {
        Exec("BEGIN");
        sqlite3_stmt* insert = Prepare("INSERT INTO t(k, v, s) VALUES(?, ?, ?)");
        for (int32_t k : Keys)
            Insert(insert, k);
        sqlite3_finalize(insert);
        Exec("COMMIT");
    }
};

} // namespace qvl
