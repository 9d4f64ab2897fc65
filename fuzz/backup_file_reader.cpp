// The fuzz target of a backup file: its header and extension through GetBackupInfo, then a
// restore into a scratch folder, which decodes the body into a new database file and checks it.
// The seeds are backups the system writes: plain, zlib and encrypted.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/crypto_buffer.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "fuzz/readers.h"
#include "platform/exception.h"
#include "sqlexpr/expression.h"

namespace qvl::fuzz {

namespace {

namespace fs = std::filesystem;

const fs::path& ScratchFolder() {
    static const fs::path folder = [] {
        const char* root = std::getenv("QVL_TEST_TMP");
        fs::path base = root != nullptr ? fs::path(root) : fs::temp_directory_path();
        fs::create_directories(base);
        fs::path dir = base / ("backup_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir;
    }();
    return folder;
}

// A component on Name in the scratch folder, keyed for the encrypted seed.
std::unique_ptr<TQVLDatabase> Component(const std::string& Name) {
    InstallExpressionServices();
    StartDatasets();
    auto db = std::make_unique<TQVLDatabase>(nullptr);
    db->SetDatabaseFileNameAnsi((ScratchFolder() / Name).string());
    db->BackupParams().GetCryptoParams().SetPassword("fuzz key");
    return db;
}

void Clear() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(ScratchFolder(), ignored))
        fs::remove(entry.path(), ignored);
}

Bytes FileBytes(const fs::path& File) {
    std::ifstream in(File, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

bool RunBackupFile(const uint8_t* Data, size_t Size) {
    Clear();
    const fs::path backup = ScratchFolder() / "input.qvlb";
    {
        std::ofstream out(backup, std::ios::binary);
        out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
    }
    std::unique_ptr<TQVLDatabase> db = Component("restored.qvl");
    bool read = true;
    try {
        read = Guarded([&] {
            TQVLWideStringList tables;
            (void)db->GetBackupInfo(backup.string(), &tables);
            (void)db->IsQuorvanelBackupFileCryptoParamsValid(backup.string());
            db->Restore(backup.string());
        });
    } catch (const EDatabaseError&) {
        read = false; // the backup errors without a native code
    }
    db.reset();
    Clear();
    return read;
}

std::vector<Bytes> SeedBackupFile() {
    Clear();
    std::vector<Bytes> seeds;
    {
        std::unique_ptr<TQVLDatabase> db = Component("seed.qvl");
        db->SetDatabaseName("FUZZBACKUPSEED");
        db->CreateDatabase();
        db->Open();
        TQVLTable table(nullptr);
        table.SetDatabaseName("FUZZBACKUPSEED");
        table.SetTableName(u"T");
        table.FieldDefs().Add(u"ID", ftInteger, 0, true);
        table.FieldDefs().Add(u"S", ftString, 20, false);
        table.IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
        table.CreateTable();
        table.Open();
        for (int32_t i = 0; i < 3; ++i) {
            table.Append();
            table.FieldByName(u"ID")->SetAsInteger(i);
            table.FieldByName(u"S")->SetAsWideString(u"row");
            table.Post();
        }
        table.Close();
        db->Close();
        db->BackupParams().FDescription = u"seed";
        // The plain backup first: the regression test cuts the first seed at every length.
        const fs::path backup = ScratchFolder() / "seed.qvlb";
        db->Backup(backup.string());
        seeds.push_back(FileBytes(backup));
        db->BackupParams().FCompressionAlgorithm = caZLIB;
        db->Backup(backup.string());
        seeds.push_back(FileBytes(backup));
        db->BackupParams().FCompressionAlgorithm = caNone;
        db->BackupParams().GetCryptoParams().SetCryptoAlgorithm(craBlowfish);
        db->Backup(backup.string());
        seeds.push_back(FileBytes(backup));
    }
    Clear();
    return seeds;
}

} // namespace qvl::fuzz
