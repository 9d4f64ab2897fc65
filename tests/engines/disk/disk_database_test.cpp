/*
 * Drives local sessions against real database files in a temporary directory and checks session
 * ids, encryption, the catalogue, stored functions and the lifetime of the database object that
 * sessions share. A test normally creates a file with CreateDatabase, sets up each session with
 * Prepare, connects it, and then looks at the shared object through Database. The fixture installs
 * factories whose objects count their own destruction in process-wide atomics, so tests can tell
 * when the last disconnect released them. Those counters are reset before each test, and the free
 * count again after each file is created. Two tests also talk to a helper process, to check what
 * another process sees and what remains after it is killed.
 */
#include "engines/disk/disk_database_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/crypto_buffer.h"
#include "core/wide_string_list.h"
#include "engines/disk/disk_stored_function_store.h"
#include "engines/engines.h"
#include "engines/local/local_session.h"
#include "storage/schema/view_def.h"
#include "tests/core/catch_native.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/disk/fake_stored_function_manager.h"
#include "tests/engines/file/file_test_util.h"
#include "tests/storage/engine_test_stubs.h"

namespace qvl {
namespace {

using testkit::FakeStoredFunctionManager;
using testkit::NativeCodeOf;
using testkit::ReadFileBytes;
using testkit::TempDir;

TQVLCryptoInfo Blowfish(const std::string& Password) {
    TQVLCryptoInfo info;
    info.CryptoAlgorithm = craBlowfish;
    info.CryptoMode = acmCBC;
    info.Password = Password;
    return info;
}

// Atomic because the concurrency tests may release the database object on any of their threads.
std::atomic<int> Freed{0};
std::atomic<bool> RefuseNext{false};

// Only fills in the session's fields; nothing is opened until the session is used. It overwrites
// the lock and crypto parameters, so a test that wants other values must set them afterwards.
void Prepare(TQVLLocalSession& S, const std::string& Name, bool Exclusive = false,
             const TQVLCryptoInfo& Crypto = {}) {
    S.FDatabaseFileName = Name;
    S.FExclusive = Exclusive;
    S.FLockParams = {100000, 1};
    S.FCryptoParams = Crypto;
}

void CreateDatabase(const std::string& Name, uint32_t MaxSessionCount,
                    const TQVLCryptoInfo& Crypto = {}) {
    TQVLLocalSession s;
    Prepare(s, Name, false, Crypto);
    // The first two values are stored in the file: SharedSessionSlots reads them back as
    // MaxSessionCount and PageSize from a session that never set them.
    s.FOptions = {MaxSessionCount, 4096, 8, 0};
    s.CreateDatabase();
    Freed = 0; // the object that made the file is gone
}

// The cast is unchecked and relies on the fixture's factory having made the object. It also serves
// sessions that are not connected, as LastDisconnectClosesAndFrees does with its query session.
TQVLDiskDatabaseData* Database(TQVLLocalSession& S) {
    return static_cast<TQVLDiskDatabaseData*>(S.GetDatabaseData());
}

bool Listed(const std::string& Name) {
    return FindDatabaseData(false, false, Name, {}) != nullptr;
}

// A disk database that counts its frees and can refuse a session after it got its id.

class CountedDiskDatabase : public TQVLDiskDatabaseData {
public:
    ~CountedDiskDatabase() override { ++Freed; }
    void BeforeSessionAdded(TQVLBaseSession*) override {
        // The exchange makes the refusal one-shot: the first session to arrive takes the flag and
        // fails, and the next attempt goes through without the test resetting anything.
        if (RefuseNext.exchange(false)) throw EQVLException(777, msg::NilPointerOccured);
    }
};

// A table object that notes when it is freed.
std::atomic<int> TablesFreed{0};
class CountedTable : public testkit::StubTableData {
public:
    using StubTableData::StubTableData;
    ~CountedTable() override { ++TablesFreed; }
};

// The factories set here are global to the process, so every test must go through TearDown, or
// later tests would keep getting these counting objects.
class DiskDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        StartEngines();
        testkit::InstallFakeStoredFunctions();
        SetDiskDatabaseFactory([](TQVLLocalSession& S) -> std::unique_ptr<TQVLDatabaseData> {
            auto db = std::make_unique<CountedDiskDatabase>();
            db->FDatabaseName = S.FDatabaseFileName;
            db->FLockParams = S.FLockParams;
            return db;
        });
        SetDiskTableDataFactory([](TQVLDiskDatabaseData& Db, TQVLCursor*) {
            return std::make_unique<CountedTable>(&Db, Db.GetPageManager());
        });
        Freed = 0;
        TablesFreed = 0;
    }
    void TearDown() override {
        SetDiskTableDataFactory({});
        SetDiskStoredFunctionManagerFactory({});
        InstallDiskDatabaseFactory();
    }
    TempDir FDir;
};

TEST_F(DiskDatabase, NewFileLayout) {
    const std::string plain = FDir.File("plain.qvl");
    const std::string secret = FDir.File("secret.qvl");
    CreateDatabase(plain, 2);
    CreateDatabase(secret, 2, Blowfish("right"));
    // Creating leaves nothing open or listed.
    EXPECT_FALSE(Listed(plain));
    // The layout is checked by a separate script that reads the raw file, so a mistake shared by
    // this code's reader and writer can still be noticed. It needs python3 on the path and signals
    // success with exit status 0.
    const std::string script = std::string(QVL_TEST_DATA_DIR) + "/check_disk_database.py";
    EXPECT_EQ(std::system(("python3 " + script + " " + plain).c_str()), 0);
    EXPECT_EQ(std::system(("python3 " + script + " " + secret + " encrypted").c_str()), 0);
}

// Exclusive ids start at 1 and are not limited by the file's two session slots, since three
// sessions connect here. Disconnecting the second frees id 2, and the fourth session must get that
// gap rather than 4.
TEST_F(DiskDatabase, ExclusiveSessionIds) {
    const std::string name = FDir.File("x.qvl");
    CreateDatabase(name, 2);
    TQVLLocalSession s[4];
    for (int i = 0; i < 3; ++i) {
        Prepare(s[i], name, true);
        s[i].SetConnected(true);
        EXPECT_EQ(s[i].FSessionID, i + 1);
    }
    s[1].SetConnected(false);
    Prepare(s[3], name, true);
    s[3].SetConnected(true);
    EXPECT_EQ(s[3].FSessionID, 2);
    // However many sessions are connected, the file itself is opened once.
    EXPECT_EQ(Database(s[0])->GetOpenCount(), 1);
}

// Shared ids are slot numbers starting at 0, so a file made for two sessions hands out 0 and 1 and
// refuses the third.
TEST_F(DiskDatabase, SharedSessionSlots) {
    const std::string name = FDir.File("s.qvl");
    CreateDatabase(name, 2);
    TQVLLocalSession a, b, c;
    Prepare(a, name);
    Prepare(b, name);
    Prepare(c, name);
    a.SetConnected(true);
    EXPECT_EQ(a.FSessionID, 0);
    // Prepare leaves the options alone, so these values can only have come from the file.
    EXPECT_EQ(a.FOptions.MaxSessionCount, 2u);
    EXPECT_EQ(a.FOptions.PageSize, 4096u);
    // A connect refused after it took its slot gives the slot back.
    RefuseNext = true;
    EXPECT_EQ(NativeCodeOf([&] { b.SetConnected(true); }), 777);
    EXPECT_FALSE(b.GetConnected());
    b.SetConnected(true);
    // With two slots and the first one taken, a slot lost in the refused attempt would leave none
    // for this connect.
    EXPECT_EQ(b.FSessionID, 1);
    EXPECT_EQ(NativeCodeOf([&] { c.SetConnected(true); }), 10842);
    // The database stays open for the others.
    EXPECT_TRUE(Database(a)->IsOpen());
    // Neither of the two refused connects may be left in the count.
    EXPECT_EQ(Database(a)->GetSessionsCount(), 2);
}

TEST_F(DiskDatabase, LastDisconnectClosesAndFrees) {
    const std::string name = FDir.File("l.qvl");
    CreateDatabase(name, 4);
    TQVLLocalSession a, b;
    Prepare(a, name);
    Prepare(b, name);
    a.SetConnected(true);
    b.SetConnected(true);
    TQVLDiskDatabaseData* db = Database(a);
    testkit::StubCursor cursor;
    cursor.FTableName = u"T";
    TQVLTableData* table = db->FindOrCreateTableData(&cursor);
    ASSERT_NE(table, nullptr);
    // Unpinning gives up the test's hold on the table but does not free it. The object stays in
    // the list for reuse until the database closes, which is what the counts below follow.
    db->UnpinTableData(table);
    EXPECT_EQ(db->GetTableDataList().size(), 1u);
    a.SetConnected(false);
    EXPECT_TRUE(db->IsOpen());
    EXPECT_EQ(TablesFreed, 0);
    b.SetConnected(false);
    EXPECT_EQ(TablesFreed, 1);
    // Exactly one free is expected, because CreateDatabase reset the counter after its own object
    // had gone.
    EXPECT_EQ(Freed, 1);
    EXPECT_FALSE(Listed(name));
    // Asked while closed: a temporary read-only open that leaves nothing behind.
    TQVLLocalSession q;
    Prepare(q, name);
    EXPECT_EQ(q.GetFormatVersion(), 23.0);
    EXPECT_GT(q.GetTotalPageCount(), 6);
    EXPECT_FALSE(Database(q)->IsOpen());
    EXPECT_EQ(Database(q)->GetOpenCount(), 0);
}

TEST_F(DiskDatabase, CryptoParameters) {
    const std::string plain = FDir.File("p.qvl");
    const std::string secret = FDir.File("c.qvl");
    CreateDatabase(plain, 4);
    CreateDatabase(secret, 4, Blowfish("right"));
    TQVLLocalSession missing, p, wrong, right;
    Prepare(missing, FDir.File("none.qvl"));
    // A file that does not exist has nothing to check the password against and counts as valid.
    EXPECT_TRUE(missing.IsCryptoParamsValid());
    Prepare(p, plain);
    EXPECT_TRUE(p.IsCryptoParamsValid());
    EXPECT_FALSE(p.IsDatabaseEncrypted());
    TQVLCryptoInfo badKey = Blowfish("wrong");
    badKey.CryptoAlgorithm = craNone; // the session learns the algorithm from the file
    Prepare(wrong, secret, false, badKey);
    EXPECT_FALSE(wrong.IsCryptoParamsValid());
    // The algorithm is filled in from the file even though the password was wrong.
    EXPECT_EQ(wrong.FCryptoParams.CryptoAlgorithm, craBlowfish);
    EXPECT_TRUE(wrong.IsDatabaseEncrypted());
    Prepare(right, secret, false, Blowfish("right"));
    EXPECT_TRUE(right.IsCryptoParamsValid());
    // From here on the file is held open, which makes the checks below take the path for an
    // already open database.
    right.SetConnected(true);
    // The database is open now: a second session is checked like the first.
    TQVLLocalSession second, third;
    Prepare(second, secret, false, Blowfish("wrong"));
    EXPECT_FALSE(second.IsCryptoParamsValid());
    EXPECT_EQ(NativeCodeOf([&] { second.SetConnected(true); }), 10712);
    EXPECT_FALSE(second.GetConnected());
    Prepare(third, secret, false, Blowfish("right"));
    third.SetConnected(true);
    // Only the two sessions with the right password count; the refused one left no entry.
    EXPECT_EQ(Database(right)->GetSessionsCount(), 2);
    EXPECT_EQ(third.FCryptoParams.CryptoAlgorithm, craBlowfish);
}

TEST_F(DiskDatabase, ExecutableCopy) {
    const std::string name = FDir.File("d.qvl");
    const std::string exe = FDir.File("prog");
    const std::string joined = FDir.File("prog_db");
    CreateDatabase(name, 2);
    // The bytes follow a fixed pattern, i * 7 cut to eight bits, so index 40 gives 280 - 256 = 24.
    // A lost or shifted byte would then show in the final comparison.
    std::vector<uint8_t> exeBytes(5000);
    for (size_t i = 0; i < exeBytes.size(); ++i)
        exeBytes[i] = uint8_t(i * 7);
    testkit::WriteFileBytes(exe, exeBytes);
    TQVLLocalSession s;
    Prepare(s, name);
    s.MakeExeDatabase(exe, joined);
    const std::vector<uint8_t> dbBytes = ReadFileBytes(name);
    // The database is appended as it is, with no padding or extra trailer, so the sizes simply add
    // up.
    EXPECT_EQ(ReadFileBytes(joined).size(), exeBytes.size() + dbBytes.size());
    TQVLLocalSession j;
    Prepare(j, joined);
    EXPECT_TRUE(j.IsQuorvanelDatabaseFile());
    j.SetConnected(true);
    EXPECT_EQ(j.GetFormatVersion(), 23.0);
    j.SetConnected(false);
    j.RemoveDatabaseFromExe();
    // Removal must give back the program byte for byte, not merely at the right length.
    EXPECT_EQ(ReadFileBytes(joined), exeBytes);
}

// Names are looked up without regard to case throughout: the table is stored as Orders and found
// as ORDERS and orders.
TEST_F(DiskDatabase, Catalogue) {
    const std::string name = FDir.File("t.qvl");
    CreateDatabase(name, 2);
    TQVLLocalSession s;
    Prepare(s, name);
    s.SetConnected(true);
    TQVLDiskDatabaseData* db = Database(s);
    const TQVLTableState zero{};
    const TQVLTableState state = db->GetTableState(u"NOPE");
    // An unknown table gives an all-zero state, not an error.
    EXPECT_EQ(std::memcmp(&state, &zero, sizeof zero), 0);
    // The table list is changed in a fixed order: lock, load, change, save, unlock. Loading under
    // the lock makes the edit start from the current contents, and saving before the unlock keeps
    // others from seeing a half-made change.
    ASSERT_TRUE(db->InternalLockTableList(true));
    TQVLTableListFile& list = *db->GetTableListFile();
    list.Load();
    TQVLTableListItem item;
    item.TableID = list.GetNewTableID();
    item.MetaDataFilePageNo = item.MostUpdatedDataFilePageNo = item.LockFilePageNo = 5;
    TQVLTableState written{};
    written.TableState = 7;
    list.CreateTable(item, written, u"Orders", u"");
    list.SaveTableState(item, written);
    list.Save();
    ASSERT_TRUE(db->InternalUnlockTableList());
    EXPECT_EQ(db->GetTableState(u"ORDERS").TableState, 7u);
    EXPECT_TRUE(db->TableExists(&s, u"orders"));
    TQVLWideStringList none;
    // A refused view stays with the caller, so the unique_ptr must still own it after the
    // exception. The accepted view below is passed as a bare new and never deleted here, so the
    // database has to take it over.
    auto view = std::make_unique<TQVLViewDef>(u"Orders", u"SELECT 1", none, nullptr, false, u"");
    EXPECT_EQ(NativeCodeOf([&] { db->CreateView(&s, u"ORDERS", view.get()); }), 12568);
    db->CreateView(&s, u"V", new TQVLViewDef(u"V", u"SELECT 1", none, nullptr, false, u""));
    EXPECT_NE(db->FindView(&s, u"v"), nullptr);
    db->SetTableComment(u"Orders", u"all orders");
    EXPECT_EQ(db->GetTableComment(u"orders"), u"all orders");
    TQVLWideStringList names;
    s.GetTablesList(names);
    // One table and one view: views are listed along with tables.
    EXPECT_EQ(names.Count(), 2);
    db->DropView(&s, u"V", false);
    db->DropView(&s, u"V", false); // a missing view is no error
    EXPECT_FALSE(db->TableExists(&s, u"V"));
}

// Every session connects through its own local session, as a server's clients do.
void ConnectAtOnce(const std::string& Name, bool Exclusive) {
    // Must not exceed the slot count of the file in the shared case, which is created with 64.
    constexpr int Count = 32;
    std::vector<std::unique_ptr<TQVLLocalSession>> sessions;
    for (int i = 0; i < Count; ++i) {
        sessions.push_back(std::make_unique<TQVLLocalSession>());
        Prepare(*sessions.back(), Name, Exclusive);
    }
    std::atomic<int> failures{0};
    // Joins every thread before returning, so the captured references stay valid and the checks
    // after each phase see its final result.
    auto all = [&](bool Connect) {
        std::vector<std::thread> threads;
        for (auto& s : sessions)
            threads.emplace_back([&, session = s.get()] {
                try {
                    session->SetConnected(Connect);
                } catch (...) {
                    // Failures are counted rather than rethrown, because an exception leaving a
                    // thread's function would end the whole process.
                    ++failures;
                }
            });
        for (auto& t : threads)
            t.join();
    };
    all(true);
    ASSERT_EQ(failures, 0);
    std::vector<int32_t> ids;
    for (auto& s : sessions)
        ids.push_back(s->FSessionID);
    // Sorting puts equal ids side by side, where adjacent_find can see them: 0, 2, 1, 2 becomes 0,
    // 1, 2, 2.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // Connects that race on an unopened database must all end up with the same object, not one
    // each.
    TQVLDiskDatabaseData* db = Database(*sessions[0]);
    for (auto& s : sessions)
        EXPECT_EQ(Database(*s), db);
    EXPECT_EQ(db->GetOpenCount(), 1);
    all(false);
    EXPECT_EQ(failures, 0);
    // Whichever session disconnects last frees the object, and it must happen exactly once.
    EXPECT_EQ(Freed, 1);
    EXPECT_FALSE(Listed(Name));
}

// Several threads at one database object (labelled for the thread sanitizer run).
class DiskDatabaseConcurrency : public DiskDatabase {};

TEST_F(DiskDatabaseConcurrency, SharedConnect) {
    const std::string name = FDir.File("m.qvl");
    CreateDatabase(name, 64);
    ConnectAtOnce(name, false);
}

TEST_F(DiskDatabaseConcurrency, ExclusiveConnect) {
    const std::string name = FDir.File("e.qvl");
    // Two slots are enough for 32 sessions here because exclusive sessions do not use them.
    CreateDatabase(name, 2);
    ConnectAtOnce(name, true);
}

// The helper holds three session slots and the table list lock when it is killed, so it has no
// chance to release anything itself. The checks rely on the system dropping a dead process's file
// locks.
TEST_F(DiskDatabase, KilledProcessLeavesNoLocks) {
    const std::string name = FDir.File("k.qvl");
    CreateDatabase(name, 8);
    {
        testkit::THelperProcess b(QVL_DISK_HELPER);
        EXPECT_EQ(b.Ask("connect " + name + " 3"), "0 1 2");
        EXPECT_EQ(b.Ask("locktables"), "1");
        b.Kill();
    }
    TQVLLocalSession s;
    Prepare(s, name);
    // Has to follow Prepare, which sets its own lock parameters.
    s.FLockParams = {1, 0};
    s.SetConnected(true);
    // Id 0 was the helper's first slot, so getting it shows that the slot is free again.
    EXPECT_EQ(s.FSessionID, 0);
    EXPECT_TRUE(Database(s)->InternalLockTableList(true));
    EXPECT_TRUE(Database(s)->InternalUnlockTableList());
}

// ---- Stored functions --------------------------------------------------------------------------

TQVLSFMHeader ReadHeader(TQVLDiskDatabaseData& Db) {
    // Starts from values that no test expects, so a read that fills in nothing cannot pass for an
    // empty header.
    TQVLSFMHeader header{-5, 5};
    Db.GetDiskPageManager()->ReadSFMHeader(header);
    return header;
}

TEST_F(DiskDatabase, StoredFunctionsInTheFile) {
    const std::string name = FDir.File("f.qvl");
    CreateDatabase(name, 4);
    TQVLLocalSession s;
    Prepare(s, name);
    s.SetConnected(true);
    TQVLDiskDatabaseData& db = *Database(s);
    // The cast relies on SetUp having installed the fake manager factory before the database
    // object was made.
    auto& manager = static_cast<FakeStoredFunctionManager&>(*db.FStoredFunctionsManager);
    TQVLInternalDBFile& file = manager.Store().GetHandle();
    TQVLSFMHeader header = ReadHeader(db);
    EXPECT_EQ(header.Count, 0);
    EXPECT_EQ(header.State, 0u);
    db.CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr), u"F1");
    header = ReadHeader(db);
    EXPECT_EQ(header.Count, 1);
    // Kept to compare after the drop: State has to differ after each change, even when Count
    // returns to its earlier value.
    const uint32_t created = header.State;
    EXPECT_NE(created, 0u);
    // Reads the file again, so that the size below is the stored one.
    file.ReadFile(-1, dbstNone, 0);
    // Four bytes of length plus two characters of two bytes each: 4 + 2 * 2 = 8.
    EXPECT_EQ(file.GetSize(), 8u); // Int32 length + "F1"
    db.DropStoredFunction(&s, u"F1");
    header = ReadHeader(db);
    EXPECT_EQ(header.Count, 0);
    EXPECT_NE(header.State, created);
    file.ReadFile(-1, dbstNone, 0);
    EXPECT_EQ(file.GetSize(), 0u);

    // A change that cannot be stored leaves the file and header as they were and the manager
    // not loaded; the next use reads the catalogue again.
    db.CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr), u"F2");
    const TQVLSFMHeader before = ReadHeader(db);
    manager.FailSave = true;
    EXPECT_EQ(NativeCodeOf([&] {
                  db.CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr), u"F3");
              }),
              1);
    manager.FailSave = false;
    EXPECT_TRUE(manager.Store().GetNotLoaded());
    EXPECT_EQ(ReadHeader(db).State, before.State);
    // Taken after the failed save, so the difference below counts only loads caused by the next
    // use.
    const int32_t loads = manager.LoadCount;
    std::vector<WideString> names, scripts;
    db.GetStoredFunctions(names, scripts, false);
    EXPECT_EQ(manager.LoadCount, loads + 1);
    // F3 must be gone: the reload replaces the manager's copy, to which the failed call may
    // already have added it.
    EXPECT_EQ(names, std::vector<WideString>{u"F2"});
    // Loaded and unchanged: no further read.
    db.GetStoredFunctions(names, scripts, false);
    EXPECT_EQ(manager.LoadCount, loads + 1);
}

TEST_F(DiskDatabase, StoredFunctionsAcrossProcesses) {
    const std::string name = FDir.File("g.qvl");
    CreateDatabase(name, 4);
    TQVLLocalSession a;
    Prepare(a, name);
    a.SetConnected(true);
    testkit::THelperProcess b(QVL_DISK_HELPER);
    // The helper's session gets id 1 because session a, in this process, holds slot 0 of the same
    // file.
    EXPECT_EQ(b.Ask("connect " + name + " 1"), "1");
    EXPECT_EQ(b.Ask("sflist"), "");
    a.GetDatabaseData()->CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr), u"F1");
    // The helper had already listed an empty catalogue, so it must notice the change without
    // reconnecting.
    EXPECT_EQ(b.Ask("sflist"), "F1");
    EXPECT_EQ(b.Ask("sfcreate F2"), "ok");
    std::vector<WideString> names, scripts;
    a.GetDatabaseData()->GetStoredFunctions(names, scripts, false);
    // Both processes add to one catalogue: F2 from the helper joins F1 instead of replacing it.
    EXPECT_EQ(names, (std::vector<WideString>{u"F1", u"F2"}));
    // When A drops the last functions, B's catalogue is emptied too.
    a.GetDatabaseData()->DropStoredFunction(&a, u"F1");
    a.GetDatabaseData()->DropStoredFunction(&a, u"F2");
    EXPECT_EQ(b.Ask("sflist"), "");
}

TEST_F(DiskDatabase, StoredFunctionHeaderWithNegativeCount) {
    const std::string name = FDir.File("n.qvl");
    CreateDatabase(name, 4);
    TQVLLocalSession s;
    Prepare(s, name);
    s.SetConnected(true);
    TQVLDiskDatabaseData& db = *Database(s);
    db.CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr), u"F1");
    // Overwrites only the header, so the function file still holds F1 while the count says -3.
    // Loading has to treat a negative count as no functions.
    db.GetDiskPageManager()->WriteSFMHeader(TQVLSFMHeader{-3, 99});
    std::vector<WideString> names, scripts;
    db.GetStoredFunctions(names, scripts, false);
    EXPECT_TRUE(names.empty());
}

TEST_F(DiskDatabase, WithoutManagerFactoryNoStoredFunctions) {
    // Must come before the session connects, since the database object gets its manager when it is
    // set up.
    SetDiskStoredFunctionManagerFactory({});
    const std::string name = FDir.File("w.qvl");
    CreateDatabase(name, 4);
    TQVLLocalSession s;
    Prepare(s, name);
    s.SetConnected(true);
    EXPECT_EQ(s.GetDatabaseData()->FStoredFunctionsManager, nullptr);
    // Without a manager the call has to fail with an error of its own rather than use the null
    // pointer.
    EXPECT_EQ(NativeCodeOf([&] { s.GetDatabaseData()->DropStoredFunction(&s, u"F"); }), 12007);
}

TEST_F(DiskDatabase, OpenCloseErrors) {
    const std::string name = FDir.File("o.qvl");
    CreateDatabase(name, 2);
    TQVLLocalSession s;
    Prepare(s, name);
    s.SetConnected(true);
    TQVLDiskDatabaseData* db = Database(s);
    // The session is still connected, so a direct close is refused and the database stays usable
    // for the steps below.
    EXPECT_EQ(NativeCodeOf([&] { db->Close(); }), 10499);
    // Without a disk table engine, table objects cannot be made.
    SetDiskTableDataFactory({});
    testkit::StubCursor cursor;
    cursor.FTableName = u"T";
    EXPECT_EQ(NativeCodeOf([&] { db->CreateTableData(&cursor); }), 50061);
    s.SetConnected(false);
    // A directory that names no session slot file (its first entry now names a second table
    // list) is refused cleanly.
    std::vector<uint8_t> bytes = ReadFileBytes(name);
    // Confirms the byte's old value before it is changed. If the layout ever moves, the test stops
    // here instead of altering some unrelated byte and passing or failing for the wrong reason.
    ASSERT_EQ(bytes[12652 + 4], 2);
    bytes[12652 + 4] = 1;
    testkit::WriteFileBytes(name, bytes);
    EXPECT_EQ(NativeCodeOf([&] { s.SetConnected(true); }), 50060);
    // The open failed partway, after the object had been made, so it must also be taken off the
    // list again.
    EXPECT_FALSE(Listed(name));
    // A missing file leaves the object closed and unlisted.
    TQVLLocalSession m;
    Prepare(m, FDir.File("missing.qvl"));
    // Any error will do here; only a connect that succeeds would be wrong.
    EXPECT_NE(NativeCodeOf([&] { m.SetConnected(true); }), 0);
    EXPECT_FALSE(Listed(FDir.File("missing.qvl")));
}

} // namespace
} // namespace qvl
