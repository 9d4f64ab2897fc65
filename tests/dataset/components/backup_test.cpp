// Backup files: their layout (checked with Python's struct, zlib and bz2), the probes and the
// header information, and restores that give the database back byte for byte or, failing,
// leave the old files exactly as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "codec/crypto_buffer.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "platform/file.h"
#include "platform/text.h"
#include "sqlexpr/expression.h"
#include "storage/session/database_path_policy.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/fault_file_io.h"
#include "tests/support/code_of.h"
#include "tests/support/other_process_hold.h"

namespace qvl {
namespace {

using testkit::CodeOf;
namespace fs = std::filesystem;

std::string Bytes(const std::string& File) { return testkit::ReadFileText(File); }

void WriteBytes(const std::string& File, const std::string& Data) {
    testkit::WriteFileText(File, Data);
}

using testkit::ErrorOf;

// The description: one character outside Latin-1.
const WideString Description = u"Nightly \u20AC backup";

class Backup : public ::testing::Test {
protected:
    // Builds the starting state for each test: PEOPLE with IDs 0 to 39 and NOTES with IDs 0 to 4.
    // The services start before the first component is made, and the database is closed again at
    // the end because Backup and Restore refuse an open one.
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        Db = Component(File);
        Db->CreateDatabase();
        Db->Open();
        Fill(u"PEOPLE", 40);
        Fill(u"NOTES", 5);
        Db->Close();
        Db->BackupParams().FDescription = Description;
    }
    // Undoes SetUp in reverse, so the component is gone before the datasets stop. Clearing the
    // path policy keeps one test's callback from being asked in the next.
    void TearDown() override {
        Db.reset();
        SetDatabasePathPolicy(nullptr);
        StopDatasets();
    }

    // Gives each component its own database name, BK1, BK2 and so on, so that two of them can
    // point at the same file. The component comes back closed, and nothing is created on disk
    // here.
    std::unique_ptr<TQVLDatabase> Component(const std::string& Name) {
        auto d = std::make_unique<TQVLDatabase>(nullptr);
        d->SetDatabaseName(AnsiString("BK") + std::to_string(++Names));
        d->SetDatabaseFileNameAnsi(Name);
        return d;
    }
    void Fill(const WideString& Table, int32_t Rows) {
        TQVLTable t(nullptr);
        t.SetDatabaseName(Db->GetDatabaseName());
        t.SetTableName(Table);
        // TableExists is asked only on a connected database, because the || stops at the first
        // true part. A table that exists already skips the definitions and only gets more rows.
        if (!Db->GetConnected() || !Db->TableExists(Table)) {
            t.FieldDefs().Add(u"ID", ftInteger, 0, true);
            t.FieldDefs().Add(u"NAME", ftString, 40, false);
            t.FieldDefs().Add(u"DATA", ftBlob, 0, false);
            t.IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
            t.CreateTable();
        }
        t.Open();
        // New IDs continue from the row count, so a second call does not collide with the primary
        // key: PEOPLE has 40 rows after SetUp, and Change adds IDs 40 to 46.
        const int32_t start = t.RecordCount();
        for (int32_t i = start; i < start + Rows; ++i) {
            t.Append();
            t.FieldByName(u"ID")->SetAsInteger(i);
            t.FieldByName(u"NAME")->SetAsWideString(u"name " + Utf8ToWide(std::to_string(i)));
            // Blob length and letter follow from the row number, so the contents are repeatable
            // and of mixed size. Row 0 is empty, row 1 holds 37 times 'b', row 24 holds 888 bytes,
            // and row 25 wraps round to 25 bytes (925 % 900) of 'z'.
            t.FieldByName(u"DATA")->SetAsString(AnsiString(size_t(i * 37 % 900), char('a' + i % 26)));
            t.Post();
        }
        t.Close();
    }
    // Changes the database after a backup, so that a restore has something to undo.
    void Change() {
        Db->Open();
        Fill(u"PEOPLE", 7);
        Db->Close();
    }
    // The files in the test's folder.
    std::set<std::string> Files() const {
        // A set makes comparisons independent of the order in which the directory is listed.
        // Comparing the whole set also reveals a temporary file left behind.
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(Dir.Path()))
            out.insert(e.path().filename().string());
        return out;
    }
    // The settings stay in the component's BackupParams, so the same password then serves Backup,
    // GetBackupInfo, the probes and Restore until a test changes it.
    void Encrypt(TQVLCryptoAlgorithm Algorithm, const char* Password) {
        Db->BackupParams().GetCryptoParams().SetCryptoAlgorithm(Algorithm);
        Db->BackupParams().GetCryptoParams().SetPassword(Password);
    }

    // Has to stand before File and Target, whose initializers call it; members are initialized in
    // the order of their declaration.
    testkit::TempDir Dir;
    std::string File = Dir.File("main.qvl");
    std::string Target = Dir.File("main.qvlb");
    std::unique_ptr<TQVLDatabase> Db;
    int Names = 0;
};

// Runs Python with Script and its arguments; its standard output.
std::string Python(const std::string& Script, const std::vector<std::string>& Args,
                   const std::string& Folder) {
    // The script lands in the given folder and stays there, so a test that lists its files
    // afterwards has to expect check.py.
    const std::string file = Folder + "/check.py";
    // The temporary stream is closed at the end of this statement, so the script is completely on
    // disk before Python starts.
    std::ofstream(file) << Script;
    std::string command = "python3 " + file;
    // Single quotes keep an argument with spaces, such as the description, in one piece for the
    // shell. An argument must not contain a single quote itself.
    for (const std::string& a : Args)
        command += " '" + a + "'";
    // Error output is merged into the pipe, so a failed Python assertion or the shell's complaint
    // about a missing python3 ends up in the returned text and in the test's message.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "no python";
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    ::pclose(pipe);
    return out;
}

// Reads the backup with Python's own struct, zlib and bz2, and compares the body with the
// database file: prints "ok" or what differs.
const char* LayoutCheck = R"PY(
import struct, sys, zlib, bz2
backup, database, description, tables = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
data = open(backup, 'rb').read()
db = open(database, 'rb').read()
sig, block, alg, mode = struct.unpack_from('<4siBB', data, 0)
assert sig == b'QVLB', sig
assert data[270] == 0, 'crypto algorithm'
date, size, count, dsize, esize = struct.unpack_from('<dqiii', data, 278)
assert size == len(db), (size, len(db))
want = description.encode('utf-16-le')
assert dsize == len(want), (dsize, len(want))
ext = data[306:306 + esize]
n, = struct.unpack_from('<i', ext, 0)
assert n == len(want) and ext[4:4 + n] == want, 'description'
pos = 4 + n
k, = struct.unpack_from('<i', ext, pos); pos += 4
names = []
for _ in range(k):
    m, = struct.unpack_from('<i', ext, pos); pos += 4
    names.append(ext[pos:pos + m].decode('utf-16-le')); pos += m
assert pos == esize, 'extension size'
assert sorted(names) == sorted(tables.split(',')) and count == len(names), names
body = data[306 + esize:]
if alg == 0:
    out = body
else:
    out, pos = b'', 0
    while pos < len(body):
        c, u = struct.unpack_from('<ii', body, pos); pos += 8
        chunk = body[pos:pos + c]; pos += c
        plain = zlib.decompress(chunk) if alg == 1 else bz2.decompress(chunk)
        assert len(plain) == u and u <= block, (len(plain), u)
        out += plain
assert out == db, 'body'
print('ok')
)PY";

// The plain, zlib and bzip2 layouts, read by Python; each restores to the same bytes.
TEST_F(Backup, LayoutsReadByPythonAndRestoreByteForByte) {
    const std::string original = Bytes(File);
    // caPPM is left out because the script has no decoder for it: it takes 0 as plain, 1 as zlib
    // and anything else as bz2.
    for (const TCompressionAlgorithm algorithm : {caNone, caZLIB, caBZIP}) {
        SCOPED_TRACE(int(algorithm));
        Db->BackupParams().FCompressionAlgorithm = algorithm;
        // In a compressed body each chunk is preceded by two 32-bit lengths, packed and unpacked.
        // The script checks that no chunk unpacks to more than this block size.
        Db->BackupParams().FBlockSize = 4096; // several chunks
        Db->Backup(Target);
        const std::string out = Python(LayoutCheck,
                                       {Target, File, WideToUtf8(Description), "NOTES,PEOPLE"},
                                       Dir.Path().string());
        if (out.find("python3: not found") != std::string::npos) GTEST_SKIP() << "no python3";
        EXPECT_EQ(out, "ok\n");
        // Without a change in between, a Restore that did nothing would pass the comparison below.
        Change();
        // The comparison is wrapped in ASSERT_TRUE, so a failure prints a short message and not
        // two whole binary files.
        ASSERT_TRUE(Bytes(File) != original);
        Db->Restore(Target);
        EXPECT_TRUE(Bytes(File) == original);
    }
    EXPECT_EQ(Files(), (std::set<std::string>{"check.py", "main.qvl", "main.qvlb"}));
}

// Encrypted backups, with and without compression: the settings and the crypto header stay in
// clear, the rest of the header and the extension do not; the key gives everything back.
TEST_F(Backup, EncryptionHidesTheHeaderTailAndTheExtension) {
    const std::string original = Bytes(File);
    const std::string plainName = WideToUtf8(Description);
    for (const TCompressionAlgorithm algorithm : {caNone, caZLIB, caBZIP, caPPM}) {
        SCOPED_TRACE(int(algorithm));
        Db->BackupParams().FCompressionAlgorithm = algorithm;
        Encrypt(craRijndael_128, "secret");
        Db->Backup(Target);
        const std::string data = Bytes(Target);
        // Stops here if the file is shorter than the fixed header, since the reads below use fixed
        // offsets. The last header part starts at 278 and takes 28 bytes: date 8, database size 8,
        // then table count, description size and extension size with 4 each, which makes 306.
        ASSERT_GE(data.size(), 306u);
        EXPECT_EQ(data.substr(0, 4), "QVLB");
        EXPECT_EQ(uint8_t(data[8]), uint8_t(algorithm));
        EXPECT_EQ(uint8_t(data[270]), uint8_t(craRijndael_128));
        EXPECT_EQ(uint8_t(data[272]), 1); // asks for a password
        int64_t size = 0;
        // The database size follows the 8-byte date, at 278 + 8 = 286. It is copied out because
        // that offset is not aligned for an int64_t; in an encrypted backup these bytes must not
        // read as the true size.
        std::memcpy(&size, data.data() + 286, 8);
        EXPECT_NE(size, int64_t(original.size()));
        // Neither the UTF-16 description nor a table name shows.
        const std::u16string wide = Description;
        const std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
        EXPECT_EQ(data.find(utf16), std::string::npos);
        // The length is given because the text contains zero bytes and would otherwise end after
        // the P. Six UTF-16 letters take 12 bytes; 11 leaves out the zero after the last one.
        EXPECT_EQ(data.find(std::string("P\0E\0O\0P\0L\0E", 11)), std::string::npos);

        TQVLWideStringList tables;
        const TQVLBackupInfo info = Db->GetBackupInfo(Target, &tables);
        EXPECT_TRUE(info.Encrypted);
        EXPECT_TRUE(info.EncryptedByPassword);
        EXPECT_EQ(info.FileSize, int64_t(original.size()));
        EXPECT_EQ(info.TableCount, 2);
        EXPECT_EQ(info.Description, Description);
        EXPECT_EQ(tables.Count(), 2);

        // A wrong password: the two flags only; Restore refuses and touches nothing.
        Db->BackupParams().GetCryptoParams().SetPassword("wrong");
        // Unlike Restore, GetBackupInfo does not throw for a wrong password: it reports what the
        // clear part of the header tells and leaves the other fields at zero or empty.
        const TQVLBackupInfo flags = Db->GetBackupInfo(Target, nullptr);
        EXPECT_TRUE(flags.Encrypted);
        EXPECT_TRUE(flags.EncryptedByPassword);
        EXPECT_EQ(flags.Date, 0);
        EXPECT_EQ(flags.FileSize, 0);
        EXPECT_EQ(flags.TableCount, 0);
        EXPECT_TRUE(flags.Description.empty());
        EXPECT_FALSE(Db->IsQuorvanelBackupFileCryptoParamsValid(Target));
        EXPECT_EQ(ErrorOf([&] { Db->Restore(Target); }),
                  "Error - invalid crypto parameters for the backup file");
        // The wrong password sits in the same parameters that Restore reads, so the right one has
        // to go back before the restore below and the next round.
        Db->BackupParams().GetCryptoParams().SetPassword("secret");
        EXPECT_TRUE(Db->IsQuorvanelBackupFileCryptoParamsValid(Target));
        Change();
        Db->Restore(Target);
        EXPECT_TRUE(Bytes(File) == original);
    }
    (void)plainName;
}

TEST_F(Backup, InformationOfAPlainBackup) {
    const double before = Now();
    Db->Backup("", Utf8ToWide(Target)); // the wide name when the 8-bit one is empty
    TQVLWideStringList tables;
    const TQVLBackupInfo info = Db->GetBackupInfo(Target, &tables);
    EXPECT_FALSE(info.Encrypted);
    EXPECT_FALSE(info.EncryptedByPassword);
    // Dates count in days, so 1.0 / 86400 is one second of tolerance on each side.
    EXPECT_GE(info.Date, before - 1.0 / 86400);
    EXPECT_LE(info.Date, Now() + 1.0 / 86400);
    EXPECT_EQ(info.FileSize, int64_t(Bytes(File).size()));
    EXPECT_EQ(info.Description, Description);
    EXPECT_EQ(info.TableCount, 2);
    // Sorting first means that the test does not depend on the order in which the backup stores
    // its table names.
    tables.Sort();
    EXPECT_EQ(tables.GetStrings(0), u"NOTES");
    EXPECT_EQ(tables.GetStrings(1), u"PEOPLE");
    EXPECT_TRUE(Db->IsQuorvanelBackupFile(Target));
    EXPECT_TRUE(Db->IsQuorvanelBackupFileCryptoParamsValid(Target));
}

TEST_F(Backup, ProbesAndErrorsOfFilesThatAreNoBackup) {
    Db->Backup(Target);
    const std::string good = Bytes(Target);
    const std::string shortFile = Dir.File("short.qvlb"), wrong = Dir.File("wrong.qvlb");
    // One byte less than the 306-byte header, the longest file that is still too short.
    WriteBytes(shortFile, good.substr(0, 305));
    std::string renamed = good;
    // Only the last byte of the signature changes, QVLB to QVLX, so the length and all other
    // fields stay valid and the signature alone causes the refusal.
    renamed[3] = 'X';
    WriteBytes(wrong, renamed);
    const std::string missing = Dir.File("missing.qvlb");
    // Too short, wrong signature and absent: for each of these both probes answer false and do not
    // throw, whereas Restore below raises an error.
    for (const std::string& f : {shortFile, wrong, missing}) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(Db->IsQuorvanelBackupFile(f));
        EXPECT_FALSE(Db->IsQuorvanelBackupFileCryptoParamsValid(f));
    }
    const std::string original = Bytes(File);
    EXPECT_EQ(ErrorOf([&] { Db->Restore(shortFile); }), "Error - invalid backup file");
    EXPECT_EQ(ErrorOf([&] { Db->Restore(wrong); }), "Error - invalid backup file");
    EXPECT_EQ(ErrorOf([&] { Db->GetBackupInfo(wrong, nullptr); }), "Error - invalid backup file");
    EXPECT_EQ(ErrorOf([&] { Db->Restore(missing); }), "Error - backup file does not exists");
    EXPECT_EQ(ErrorOf([&] { Db->GetBackupInfo("", nullptr); }),
              "Error - backup file does not exists");
    // The database file itself is no backup target or source.
    EXPECT_EQ(CodeOf([&] { Db->Backup(File); }), 50706);
    EXPECT_EQ(CodeOf([&] { Db->Restore(File); }), 50706);
    // An empty name has its own code for each direction, 11745 for the target of a backup and
    // 11746 for the source of a restore.
    EXPECT_EQ(CodeOf([&] { Db->Backup(""); }), 11745);
    EXPECT_EQ(CodeOf([&] { Db->Restore(""); }), 11746);
    EXPECT_TRUE(Bytes(File) == original);

    // Connected: the open-database error with " 4"; a remote component: not supported.
    Db->Open();
    EXPECT_NE(ErrorOf([&] { Db->Backup(Target); })
                  .find("Cannot perform this operation on an open database 4"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] { Db->Restore(Target); }).find("open database 4"), std::string::npos);
    Db->Close();
    // This component has no database name or file either, yet the error is the one about support,
    // even for a probe that otherwise just answers false.
    TQVLDatabase remote(nullptr);
    remote.SetLocalDatabase(false);
    EXPECT_EQ(ErrorOf([&] { remote.Backup(Target); }), "Error - operation is not supported");
    EXPECT_EQ(ErrorOf([&] { remote.IsQuorvanelBackupFile(Target); }),
              "Error - operation is not supported");
}

// Header fields a damaged or hostile file may hold are refused before anything is allocated
// or written.
TEST_F(Backup, HeaderFieldsOutOfRangeAreRefused) {
    Db->Backup(Target);
    const std::string good = Bytes(Target);
    // Each case starts from a fresh copy of the good backup, so exactly one field is wrong and a
    // refusal can be traced to it. Offset plus Size must stay inside the header, as memcpy checks
    // nothing.
    auto patched = [&](size_t Offset, const void* Value, size_t Size) {
        std::string s = good;
        std::memcpy(s.data() + Offset, Value, Size);
        return s;
    };
    // An odd byte count cannot be UTF-16 text. The huge value is the largest int32_t, so adding
    // the 306 header bytes to it in 32 bits would overflow; a bounds check has to calculate in a
    // wider type.
    const int32_t zero = 0, huge = 0x7FFFFFFF, odd = 7, negative = -1;
    const uint8_t badAlgorithm = 4, badCipher = 200;
    // NaN makes every ordered comparison false, so a test of the form "below minimum or above
    // maximum" would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t negativeSize = -5;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"block size 0", patched(4, &zero, 4)},
        {"block size huge", patched(4, &huge, 4)},
        {"compression 4", patched(8, &badAlgorithm, 1)},
        {"crypto algorithm", patched(270, &badCipher, 1)},
        {"date", patched(278, &nan, 8)},
        {"database size", patched(286, &negativeSize, 8)},
        {"table count", patched(294, &negative, 4)},
        {"description odd", patched(298, &odd, 4)},
        {"description beyond the extension", patched(298, &huge, 4)},
        {"extension beyond the file", patched(302, &huge, 4)},
        {"extension negative", patched(302, &negative, 4)},
    };
    const std::string original = Bytes(File);
    const std::string bad = Dir.File("bad.qvlb");
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        WriteBytes(bad, bytes);
        // The information call and the restore must both refuse with the same code, so neither can
        // be used to get past the header checks.
        EXPECT_EQ(CodeOf([&] { Db->GetBackupInfo(bad, nullptr); }), 50700);
        EXPECT_EQ(CodeOf([&] { Db->Restore(bad); }), 50700);
        EXPECT_TRUE(Bytes(File) == original);
    }
}

// A restore that fails leaves the old database byte for byte and no new file behind: a backup
// cut or flipped at random offsets, an open database, a process holding the file.
TEST_F(Backup, FailedRestoresLeaveTheOldDatabase) {
    for (const TCompressionAlgorithm algorithm : {caNone, caZLIB}) {
        Db->BackupParams().FCompressionAlgorithm = algorithm;
        Db->BackupParams().FBlockSize = 2048;
        Db->Backup(Target);
        const std::string good = Bytes(Target);
        Change();
        const std::string original = Bytes(File);
        const std::set<std::string> files = Files();
        // A fixed seed for each algorithm makes a failing round repeatable for a backup of the
        // same size.
        std::mt19937 random(49 + algorithm);
        const std::string bad = Dir.File("bad.qvlb");
        for (int round = 0; round < 12; ++round) {
            std::string bytes = good;
            // Picks an offset from 306 to the last byte, so the damage falls behind the fixed
            // header, whose fields have their own test. With 10306 bytes and a random value of
            // 25007 it is 306 + 5007 = 5313.
            const size_t at = 306 + random() % (good.size() - 306);
            // Even rounds cut the file at the offset and so lose at least one byte. Odd rounds XOR
            // the byte with a value from 1 to 255; zero is excluded, so the byte really changes.
            if (round % 2 == 0)
                bytes.resize(at);
            else
                bytes[at] = char(bytes[at] ^ (1 + random() % 255));
            WriteBytes(bad, bytes);
            SCOPED_TRACE(testing::Message() << "round " << round << " at " << at);
            try {
                Db->Restore(bad);
                // A flipped byte the checks cannot see (unused space of a page) restores.
                EXPECT_EQ(round % 2, 1);
                // The restore has replaced the database with the older state from the backup. The
                // changed state goes back so that the next round compares against the same bytes.
                WriteBytes(File, original);
            } catch (const EQVLException&) {
                EXPECT_TRUE(Bytes(File) == original);
            }
            // The list of files was taken before the damaged copy existed, so the copy has to go
            // before the two are compared.
            fs::remove(bad);
            EXPECT_EQ(Files(), files);
        }
    }
    // Open here, through another component.
    auto user = Component(File);
    user->Open();
    const std::string original = Bytes(File);
    EXPECT_EQ(CodeOf([&] { Db->Restore(Target); }), 50701);
    user->Close();
    EXPECT_TRUE(Bytes(File) == original);

    // Held by another process; Backup is refused then too (the holder may write).
    testkit::OtherProcessHold hold;
    // A fatal assertion inside Start only leaves Start. This macro ends the test as well, which
    // otherwise would go on with nobody holding the file.
    ASSERT_NO_FATAL_FAILURE(hold.Start(File));
    EXPECT_EQ(CodeOf([&] { Db->Restore(Target); }), 50701);
    const std::string kept = Bytes(Target);
    EXPECT_EQ(CodeOf([&] { Db->Backup(Target); }), 50701);
    // A refused backup must not have emptied or replaced the earlier one under the same name.
    EXPECT_TRUE(Bytes(Target) == kept);
    hold.Release();
    EXPECT_TRUE(Bytes(File) == original);
    EXPECT_EQ(Files(), (std::set<std::string>{"main.qvl", "main.qvlb"}));
}

// A failure at each write, sync and rename of a restore and of a backup: the old database and
// the old backup stay as they were, and no file is left behind.
TEST_F(Backup, AFailureAtEachStepLeavesTheOldFiles) {
    Db->BackupParams().FBlockSize = 8192;
    Db->Backup(Target);
    Change();
    const std::string database = Bytes(File), backup = Bytes(Target);
    const std::set<std::string> files = Files();
    auto io = std::make_shared<testkit::TFaultFileIO>();
    int64_t writes = 0, syncs = 0, renames = 0;
    {
        // A first restore without faults counts its writes, syncs and renames. These counts are
        // the limits of the loops below, so each step gets its turn to fail.
        testkit::TInstalledFileIO installed(io);
        io->ResetCounts();
        Db->Restore(Target);
        writes = io->Writes();
        syncs = io->Syncs();
        renames = io->Renames();
    }
    // These stop the test when the counts are too low, since loops up to zero would pass without
    // testing anything.
    ASSERT_GT(writes, 2);
    ASSERT_GE(syncs, 2); // the new file and its folder
    ASSERT_EQ(renames, 1);
    const std::string restored = Bytes(File);
    // One restore with one fault. The changed database is put back first, and the counters are
    // reset before Inject so that K counts from this restore's first call, as in the run without
    // faults.
    auto attempt = [&](const std::function<void()>& Inject, const char* What, int64_t K) {
        SCOPED_TRACE(testing::Message() << What << " " << K);
        WriteBytes(File, database);
        testkit::TInstalledFileIO installed(io);
        io->Restart();
        io->ResetCounts();
        Inject();
        try {
            Db->Restore(Target);
            ADD_FAILURE() << "restored";
        } catch (const EQVLException&) {
        }
        // The folder's sync comes after the rename: the new file is in place then.
        const bool afterRename = std::string(What) == "sync" && K == syncs;
        EXPECT_TRUE(Bytes(File) == (afterRename ? restored : database));
        EXPECT_EQ(Files(), files);
    };
    for (int64_t k = 1; k <= writes; ++k)
        attempt([&] { io->FailWrite(k); }, "write", k);
    for (int64_t k = 1; k <= syncs; ++k)
        attempt([&] { io->FailSync(k); }, "sync", k);
    attempt([&] { io->FailRename(1); }, "rename", 1);

    // Backup: the old backup stays whole.
    WriteBytes(File, database);
    {
        testkit::TInstalledFileIO installed(io);
        io->Restart();
        io->ResetCounts();
        Db->Backup(Target);
        writes = io->Writes();
        syncs = io->Syncs();
    }
    // The counting run has overwritten Target with a newer backup. The earlier bytes go back, so
    // each failed attempt is compared with one known state.
    WriteBytes(Target, backup);
    // A single counter runs through all the steps. With 5 writes and 2 syncs, k from 1 to 5 fails
    // that write, 6 fails the first sync, and 7 and 8 fail the rename.
    for (int64_t k = 1; k <= writes + syncs + 1; ++k) {
        SCOPED_TRACE(k);
        testkit::TInstalledFileIO installed(io);
        io->Restart();
        io->ResetCounts();
        if (k <= writes)
            io->FailWrite(k);
        else if (k <= writes + syncs - 1) // the last sync is the folder's, after the rename
            io->FailSync(k - writes);
        else
            io->FailRename(1);
        EXPECT_NE(CodeOf([&] { Db->Backup(Target); }), 0);
        EXPECT_TRUE(Bytes(Target) == backup);
        EXPECT_EQ(Files(), files);
    }
}

TEST_F(Backup, ProgressReportsAndAnAbortChangesNothing) {
    // Small blocks make the backup run in many steps, so that there are several reports to look
    // at.
    Db->BackupParams().FBlockSize = 1024;
    std::vector<std::pair<double, TQVLDatabaseOperation>> seen;
    // The callback holds this by reference, so setting it later turns the same callback into one
    // that aborts.
    bool abort = false;
    Db->OnProgress = [&](TQVLDatabase* Sender, double Progress, TQVLDatabaseOperation Operation,
                         bool& Abort) {
        EXPECT_EQ(Sender, Db.get());
        seen.emplace_back(Progress, Operation);
        Abort = abort;
    };
    Db->Backup(Target);
    // Has to be fatal, because back() on an empty vector is undefined.
    ASSERT_GT(seen.size(), 2u);
    // Pairs compare by progress first, and the operation is the same throughout, so this says that
    // progress never goes backwards.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back().first, 100);
    EXPECT_EQ(seen.back().second, dbopBackup);
    const std::string backup = Bytes(Target);
    Change();
    const std::string database = Bytes(File);
    seen.clear();
    abort = true;
    // An abort is no error: Restore returns normally after the first report, which is why there is
    // no exception to catch and exactly one entry in the list.
    Db->Restore(Target);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, dbopRestore);
    EXPECT_TRUE(Bytes(File) == database);
    // The flag is still set, so this backup is aborted too. Had it run to the end, Target would
    // contain the seven rows added by Change.
    Db->Backup(Target);
    EXPECT_TRUE(Bytes(Target) == backup);
    EXPECT_EQ(Files(), (std::set<std::string>{"main.qvl", "main.qvlb"}));
}

TEST_F(Backup, ThePathPolicyIsAskedForBothFiles) {
    std::vector<std::pair<TQVLDatabasePathOperation, std::string>> asked;
    SetDatabasePathPolicy([&](TQVLDatabasePathOperation Operation, const std::string& Path,
                              TQVLBaseSession*) {
        asked.emplace_back(Operation, fs::path(Path).filename().string());
        if (fs::path(Path).extension() == ".refused") throw EQVLException(50009, "refused");
    });
    Db->Backup(Target);
    Db->Restore(Target);
    using P = std::pair<TQVLDatabasePathOperation, std::string>;
    // Order and number both count: each operation asks once for the file it reads and then once
    // for the file it writes, so the two names swap places between Backup and Restore.
    EXPECT_EQ(asked, (std::vector<P>{{dpoBackup, "main.qvl"},
                                     {dpoBackup, "main.qvlb"},
                                     {dpoRestore, "main.qvlb"},
                                     {dpoRestore, "main.qvl"}}));
    // The policy's own exception reaches the caller with its code unchanged, and it comes before
    // the target is created, as the next line checks.
    EXPECT_EQ(CodeOf([&] { Db->Backup(Dir.File("x.refused")); }), 50009);
    EXPECT_FALSE(fs::exists(Dir.File("x.refused")));
}

// A writer connects, adds a row and disconnects while backups run: each backup is either
// refused (the writer holds the file) or whole (it restores), never torn, and the writer's
// connect is refused only while a backup reads.
class BackupConcurrency : public Backup {};

TEST_F(BackupConcurrency, BackupsMeetingAWriterAreWholeOrRefused) {
    constexpr int Rounds = 12;
    std::atomic<int> writerFailures{0};
    std::thread writer([&] {
        // An exception that leaves a thread function ends the whole program, so the writer turns
        // everything into a test failure here.
        try {
            TQVLDatabase w(nullptr);
            w.SetDatabaseName("BKWRITER");
            w.SetDatabaseFileNameAnsi(File);
            TQVLTable t(nullptr);
            t.SetDatabaseName("BKWRITER");
            t.SetTableName(u"NOTES");
            for (int i = 0; i < Rounds; ++i) {
                // While a backup reads the file, writers are shut out: the writer waits.
                for (int attempt = 0; attempt < 2000 && !w.GetConnected(); ++attempt) {
                    try {
                        w.Open();
                    } catch (const EQVLException&) {
                        // A refused connect is expected while a backup reads. With up to 2000
                        // tries and a pause of at least 1 ms after each refusal, the writer waits
                        // two seconds or more before giving up.
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                // If all the tries were refused, this call stands outside the inner try, so its
                // error reaches the outer handler and fails the test.
                w.Open();
                t.Open();
                t.Append();
                // IDs from 1000 upwards stay clear of the 0 to 4 that SetUp put into NOTES.
                t.FieldByName(u"ID")->SetAsInteger(1000 + i);
                t.Post();
                t.Close();
                // Closing in each round lets go of the file and gives the backups a chance to run.
                w.Close();
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ++writerFailures;
        }
    });
    std::vector<std::string> made;
    int refused = 0;
    for (int i = 0; i < Rounds; ++i) {
        // Each round has its own target, so a later backup cannot replace an earlier one before it
        // is checked.
        const std::string target = Dir.File("b" + std::to_string(i) + ".qvlb");
        try {
            Db->Backup(target);
            made.push_back(target);
        } catch (const EQVLException&) {
            ++refused; // the writer held the file
        }
    }
    // The writer uses locals and the fixture by reference, so it has to finish before they are
    // read or go out of scope.
    writer.join();
    EXPECT_EQ(writerFailures.load(), 0);
    // Each round counts as made or refused, whatever the mix; how the two threads meet is left to
    // timing.
    EXPECT_EQ(made.size() + size_t(refused), size_t(Rounds));
    // Every backup made restores (the restore checks every record of every table).
    auto copy = Component(Dir.File("copy.qvl"));
    for (const std::string& b : made) {
        SCOPED_TRACE(b);
        EXPECT_NO_THROW(copy->Restore(b));
    }
}

} // namespace
} // namespace qvl
