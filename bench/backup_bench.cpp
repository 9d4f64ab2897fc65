// Backup and restore of a 100 MB disk database beside SQLite's online backup of a 100 MB SQLite
// database and a plain copy of our database file, on the same file system: one run of three
// interleaved rounds, the medians the figures.
//
// Both databases hold the same rows: an integer key, a VARCHAR(200) and a 4 KiB BLOB. The plain
// copy reads and writes the file in blocks of the backup's block size (102400 bytes) and syncs
// the new file at the end, as Backup does.
//
// Counters (milliseconds): copy_ms, backup_ms, restore_ms (decoding, writing and syncing the
// new file, renaming it over the old one, which frees the old file: the whole restore less its
// check), restore_check_ms (the check of the restored file, timed on its own), sqlite_backup_ms; the ratios backup_ratio and restore_ratio to the
// plain copy (the goal: at most 1.5 each) and sqlite_ratio (our backup to SQLite's). The zlib
// and the encrypted (AES-128) backup and restore are reported too, without a goal.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "codec/crypto_buffer.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "platform/text.h"
#include "sqlexpr/expression.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;

constexpr int32_t Rows = 11800; // about 100 MB with the BLOBs and the VARCHARs
constexpr int32_t BlobSize = 4096;
constexpr int32_t CopyBlock = 102400;

double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

double Ms(std::chrono::steady_clock::time_point Since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Since)
        .count();
}

std::string Blob(int32_t Row) {
    std::string s(BlobSize, '\0');
    uint32_t x = 2463534242u + uint32_t(Row);
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x & 0x3F); // compressible, as stored documents tend to be
    }
    return s;
}

std::string Text(int32_t Row) { return "row " + std::to_string(Row) + std::string(180, 'v'); }

fs::path Folder() {
    const char* root = std::getenv("QVL_BENCH_TMP");
    fs::path dir = (root != nullptr ? fs::path(root) : fs::temp_directory_path()) /
                   ("backup_bench." + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

void MakeOurs(TQVLDatabase& Db) {
    Db.CreateDatabase();
    Db.Open();
    TQVLTable t(nullptr);
    t.SetDatabaseName(Db.GetDatabaseName());
    t.SetTableName(u"T");
    t.FieldDefs().Add(u"K", ftInteger, 0, true);
    t.FieldDefs().Add(u"S", ftString, 200, false);
    t.FieldDefs().Add(u"B", ftBlob, 0, false);
    t.IndexDefs().Add(u"PK", u"K", ixPrimary | ixUnique);
    t.CreateTable();
    t.Open();
    for (int32_t i = 0; i < Rows; ++i) {
        if (i % 1000 == 0) Db.StartTransaction();
        t.Append();
        t.FieldByName(u"K")->SetAsInteger(i);
        t.FieldByName(u"S")->SetAsString(Text(i));
        t.FieldByName(u"B")->SetAsString(Blob(i));
        t.Post();
        if (i % 1000 == 999 || i == Rows - 1) Db.Commit(false);
    }
    t.Close();
    Db.Close();
}

void MakeSQLite(const std::string& File) {
    sqlite3* db = nullptr;
    sqlite3_open(File.c_str(), &db);
    sqlite3_exec(db, "PRAGMA page_size=4096; CREATE TABLE t(k INTEGER PRIMARY KEY, s VARCHAR(200), b BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?)", -1, &st, nullptr);
    for (int32_t i = 0; i < Rows; ++i) {
        const std::string s = Text(i), b = Blob(i);
        sqlite3_bind_int(st, 1, i);
        sqlite3_bind_text(st, 2, s.data(), int(s.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 3, b.data(), int(b.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The plain copy: blocks of the backup's size, one sync at the end.
void PlainCopy(const std::string& From, const std::string& To) {
    const int in = ::open(From.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(To.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buffer(CopyBlock);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) break;
        if (::write(out, buffer.data(), size_t(n)) != n) break;
    }
    ::fdatasync(out);
    ::close(in);
    ::close(out);
}

void SQLiteBackup(const std::string& From, const std::string& To) {
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    sqlite3_open(From.c_str(), &src);
    sqlite3_open(To.c_str(), &dst);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    sqlite3_close(dst);
    sqlite3_close(src);
}

void BM_BackupAndRestore100MB(benchmark::State& State) {
    InstallExpressionServices();
    StartDatasets();
    const fs::path dir = Folder();
    const std::string file = (dir / "ours.qvl").string();
    const std::string backup = (dir / "ours.qvlb").string();
    const std::string copy = (dir / "copy.qvl").string();
    const std::string lite = (dir / "lite.db").string();
    const std::string liteCopy = (dir / "lite_copy.db").string();
    {
        TQVLDatabase db(nullptr);
        db.SetDatabaseName("BACKUPBENCH");
        db.SetDatabaseFileNameAnsi(file);
        MakeOurs(db);
        MakeSQLite(lite);
        for (auto _ : State) {
            // Three interleaved rounds of each side; the medians are the figures.
            std::vector<double> copyMs, backupMs, restoreMs, checkMs, liteMs;
            for (int round = 0; round < 3; ++round) {
                auto start = std::chrono::steady_clock::now();
                PlainCopy(file, copy);
                copyMs.push_back(Ms(start));

                start = std::chrono::steady_clock::now();
                db.Backup(backup);
                backupMs.push_back(Ms(start));

                start = std::chrono::steady_clock::now();
                db.Restore(backup);
                const double restoreTotal = Ms(start);
                start = std::chrono::steady_clock::now();
                TQVLDatabase::CheckDatabaseFile(file, db.CryptoParams(), db.LockParams());
                checkMs.push_back(Ms(start));
                restoreMs.push_back(restoreTotal - checkMs.back());

                start = std::chrono::steady_clock::now();
                SQLiteBackup(lite, liteCopy);
                liteMs.push_back(Ms(start));
            }
            const double copyM = Median(copyMs), backupM = Median(backupMs);
            const double restoreM = Median(restoreMs), checkM = Median(checkMs);
            const double liteM = Median(liteMs);

            db.BackupParams().FCompressionAlgorithm = caZLIB;
            auto start = std::chrono::steady_clock::now();
            db.Backup(backup);
            const double zlibBackupMs = Ms(start);
            start = std::chrono::steady_clock::now();
            db.Restore(backup);
            const double zlibRestoreMs = Ms(start) - checkM;

            db.BackupParams().FCompressionAlgorithm = caNone;
            db.BackupParams().GetCryptoParams().SetCryptoAlgorithm(craRijndael_128);
            db.BackupParams().GetCryptoParams().SetPassword("bench");
            start = std::chrono::steady_clock::now();
            db.Backup(backup);
            const double aesBackupMs = Ms(start);
            start = std::chrono::steady_clock::now();
            db.Restore(backup);
            const double aesRestoreMs = Ms(start) - checkM;

            State.counters["db_mb"] = double(fs::file_size(file)) / 1e6;
            State.counters["copy_ms"] = copyM;
            State.counters["backup_ms"] = backupM;
            State.counters["restore_ms"] = restoreM;
            State.counters["restore_check_ms"] = checkM;
            State.counters["sqlite_backup_ms"] = liteM;
            State.counters["backup_ratio"] = backupM / copyM;
            State.counters["restore_ratio"] = restoreM / copyM;
            State.counters["sqlite_ratio"] = backupM / liteM;
            State.counters["zlib_backup_ms"] = zlibBackupMs;
            State.counters["zlib_restore_ms"] = zlibRestoreMs;
            State.counters["aes_backup_ms"] = aesBackupMs;
            State.counters["aes_restore_ms"] = aesRestoreMs;
        }
    }
    StopDatasets();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
BENCHMARK(BM_BackupAndRestore100MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace qvl
