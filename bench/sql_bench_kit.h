// Shared parts of the SQL benchmarks: the row count, a memory and a disk database each beside
// its SQLite twin with the same page size and cache, and the scratch folder they live in.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/constants.h"
#include "dataset/components/database.h"
#include "dataset/datasets.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

namespace qvl::benchkit {

// QVL_BENCH_ROWS, else Default.
inline int32_t BenchRows(int32_t Default) {
    const char* e = std::getenv("QVL_BENCH_ROWS");
    return e != nullptr && std::atoi(e) > 0 ? std::atoi(e) : Default;
}

inline constexpr int64_t CacheBytes = 20 * 1024 * 1024;
// What the output says of the pairing.
inline constexpr const char* PagesNote = "; pages 4096 B and a 20 MiB cache on both sides; rows ";

// One database of ours and its SQLite twin.
struct TSQLSide {
    std::unique_ptr<TQVLDatabase> Db;
    sqlite3* Lite = nullptr;
    bool Disk = false;
};

// The memory side (beside SQLite ":memory:") and the disk side (beside a SQLite file in WAL
// mode, synchronous=NORMAL); 4096-byte pages and a 20 MiB page cache on both sides (ours: the
// disk database's page size and the cache memory limit).
struct TSQLSides {
    TSQLSide Mem, Disk;
    std::string Folder;
    // Prefix names the scratch folder, Name the databases (with "M" and "D"), Stem their files.
    TSQLSides(const std::string& Prefix, const std::string& Name, const std::string& Stem) {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        CacheMemoryLimit = CacheBytes;
        Folder = (std::filesystem::temp_directory_path() / (Prefix + std::to_string(::getpid())))
                     .string();
        std::filesystem::create_directories(Folder);
        Open(Mem, false, Name + "M", Stem);
        Open(Disk, true, Name + "D", Stem);
    }
    ~TSQLSides() {
        for (TSQLSide* s : {&Mem, &Disk}) {
            sqlite3_close(s->Lite);
            if (s->Db) s->Db->Close();
        }
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }
    TSQLSides(const TSQLSides&) = delete;
    TSQLSides& operator=(const TSQLSides&) = delete;

private:
    void Open(TSQLSide& S, bool OnDisk, const std::string& Name, const std::string& Stem) {
        S.Disk = OnDisk;
        S.Db = std::make_unique<TQVLDatabase>(nullptr);
        if (OnDisk) {
            S.Db->SetDatabaseName(Name);
            S.Db->SetDatabaseFileNameAnsi(Folder + "/" + Stem + ".qvl");
            S.Db->Options().SetPageSize(4096);
            S.Db->CreateDatabase();
        } else {
            S.Db->SetInMemory(true);
            S.Db->SetDatabaseName(Name);
        }
        S.Db->Open();
        const std::string file = OnDisk ? Folder + "/" + Stem + ".sqlite" : ":memory:";
        sqlite3_open(file.c_str(), &S.Lite);
        sqlite3_exec(S.Lite,
                     "PRAGMA page_size=4096; PRAGMA cache_size=-20480; PRAGMA journal_mode=WAL; "
                     "PRAGMA synchronous=NORMAL;",
                     nullptr, nullptr, nullptr);
    }
};

} // namespace qvl::benchkit
