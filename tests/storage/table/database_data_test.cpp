/*
 * Tests the database object that keeps the open tables, the sessions and the stored-function
 * manager of one database, and the global list in which databases are found by kind and name.
 * TestDatabase creates tables that report their destruction and lock removals to a TableLog, which
 * each test declares first so that it can still be read after tables or the database are gone.
 * Tables are opened through cursors that carry little more than a name, and each opening adds a
 * pin that must be given back before the table can be freed as unused. Refusals are checked by
 * their native error codes, and a recording manager shows the order of locking and forwarding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/catch_native.h"
#include "core/constants.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "storage/engine_test_stubs.h"
#include "storage/table/database_data.h"
#include "storage/table/stored_function_manager.h"
#include "storage/table/table_data.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;
using testkit::StubCursor;
using testkit::StubSession;

// Two names whose case-insensitive name hashes are equal.
const WideString CollidingA = u"DB3CBDDC";
const WideString CollidingB = u"DB408808";

// The SQL layer's token is opaque here; the forwarders only pass it on.
TToken& SomeToken() {
    // No TToken is constructed here, so the reference may be passed along but not read through.
    alignas(16) static unsigned char storage[64];
    return *reinterpret_cast<TToken*>(storage);
}

// ---- Test engine ------------------------------------------------------------------------------

// What the test tables saw; outlives every database of a test.
struct TableLog {
    // Atomic because the threaded test frees tables from several threads. LocksRemoved is a plain
    // vector and is meant for tests on a single thread.
    std::atomic<int> Freed{0};
    std::vector<int32_t> LocksRemoved;
};

// Has no page manager, so it serves only tests that deal with names, states, pins and locks. Its
// destructor does the counting, so a table is counted whether the database frees it or a test
// deletes it directly.
class TestTableData : public testkit::StubTableData {
public:
    TestTableData(TQVLDatabaseData* Db, TableLog& Log)
        : testkit::StubTableData(Db, nullptr), Log(Log) {}
    ~TestTableData() override { ++Log.Freed; }
    void RemoveAllSessionLocks(int32_t aSessionID) override {
        Log.LocksRemoved.push_back(aSessionID);
    }
    TableLog& Log;
};

class TestDatabase : public testkit::StubDatabaseData {
public:
    explicit TestDatabase(TableLog& Log, const AnsiString& Name = "DB") : Log(Log) {
        FDatabaseName = Name;
    }
    // The name shows up in the error text of the stored-function calls, where a test compares it
    // word for word.
    const char* ClassName() const noexcept override { return "TTestDatabase"; }

    // Makes the table data of the cursor's table, and notes whether another of that name is
    // open then (find-then-create must be one step). It takes its time, as an engine that
    // reads the table's definitions does, which leaves room for a racing creation.
    TQVLTableData* CreateTableData(TQVLCursor* Cursor) override {
        ++Created;
        auto* table = new TestTableData(this, Log);
        table->SetTableName(Cursor->FTableName);
        for (int i = 0; i < 100; ++i)
            std::this_thread::yield();
        AddTableData(table);
        // Other threads may add or remove tables at this moment, so the list is walked under the
        // database's lock.
        LockThreadSync(false);
        int sameName = 0;
        for (const auto& open : GetTableDataList())
            if (open->GetTableName() == Cursor->FTableName) ++sameName;
        UnlockThreadSync();
        // The new table is already in the list and counts itself, so 1 is normal and 2 means
        // another creation got in between. The flag is never reset, so one such event in any round
        // is enough to fail the test.
        if (sameName > 1) Duplicate = true;
        return table;
    }

    TableLog& Log;
    std::atomic<int> Created{0};
    std::atomic<bool> Duplicate{false};
};

// The cursor is not opened; its table name is all these tests need to find or create table data.
std::unique_ptr<StubCursor> CursorOn(const WideString& TableName) {
    auto cursor = std::make_unique<StubCursor>();
    cursor->FTableName = TableName;
    return cursor;
}

// By address, since the database may be gone.
bool InDatabaseList(uintptr_t Address) {
    // The lock is held for the whole scan. Addresses are compared as numbers, so the one asked for
    // is never dereferenced.
    TQVLDatabaseDataListLock lock;
    for (int32_t i = 0; i < lock.List().GetCount(); ++i)
        if (reinterpret_cast<uintptr_t>(lock.List().GetItem(i)) == Address) return true;
    return false;
}

// ---- Finding databases ------------------------------------------------------------------------

// The built-in databases and a few disk and memory databases in DatabaseDataList.
class DatabaseListTest : public ::testing::Test {
protected:
    // The global list gets a plain pointer, while Databases keeps the ownership. The order of the
    // calls is the order in the list, which matters when two entries share a name.
    TQVLDatabaseData* Add(const AnsiString& Name, const WideString& NameUnicode, bool InMemory,
                          bool Temporary) {
        auto db = std::make_unique<TestDatabase>(Log, Name);
        db->FDatabaseNameUnicode = NameUnicode;
        db->FInMemory = InMemory;
        db->FTemporary = Temporary;
        DatabaseDataList().Add(db.get());
        Databases.push_back(std::move(db));
        return Databases.back().get();
    }

    // Declared before Databases so that it is destroyed after them: the tables of a dying database
    // still write to it.
    TableLog Log;
    std::vector<std::unique_ptr<TestDatabase>> Databases;
};

TEST_F(DatabaseListTest, LookupsFindTheirKindByNameAndFilesByTheirExactName) {
    // A memory database named like a file stands before the disk database of that file.
    TQVLDatabaseData* shadow = Add("/data/orders.qvl", u"", true, false);
    TQVLDatabaseData* memory = Add("MEMORY", u"", true, false);
    TQVLDatabaseData* temp = Add("TEMP", u"", false, true);
    TQVLDatabaseData* ansiDisk = Add("/data/orders.qvl", u"", false, false);
    // The ANSI name has only a question mark where the wide name has the Greek letter. One case
    // below passes this same ANSI name with a wide name of different case and expects nothing, so
    // the wide name decides when it is given.
    TQVLDatabaseData* wideDisk = Add("/data/?mega.qvl", u"/data/\u03A9mega.qvl", false, false);
    TQVLDatabaseData* colliding = Add(WideToAnsi(CollidingA), u"", true, false);
    // Makes sure the collision cases test something: if the hashes differed, a lookup that
    // compared hashes alone would pass them too.
    ASSERT_EQ(GetWideStringCRC(CollidingA, true), GetWideStringCRC(CollidingB, true));

    struct Case {
        bool InMemory, Temporary;
        AnsiString Name;
        WideString NameUnicode;
        TQVLDatabaseData* Expected;
    };
    const Case cases[] = {
        {true, false, "memory", u"", memory},
        {true, false, "MEMORY", u"ignored", memory},
        {false, true, "temp", u"", temp},
        {true, false, "TEMP", u"", nullptr},   // TEMP only with the temporary flag
        {false, false, "TEMP", u"", nullptr},  // nor by a disk lookup
        {false, true, "MEMORY", u"", nullptr}, // the temporary lookup finds only TEMP
        {true, true, "MEMORY", u"", nullptr},  // both flags find nothing
        // A disk lookup reaches the disk database, never the memory one of the same name; a
        // file name differing by case is another file.
        {false, false, "/data/orders.qvl", u"", ansiDisk},
        {false, false, "/DATA/ORDERS.QVL", u"", nullptr},
        {false, false, "x", u"/data/orders.qvl", ansiDisk}, // wide key, ANSI entry name
        {false, false, "/data/?mega.qvl", u"/data/\u03A9mega.qvl", wideDisk},
        {false, false, "/data/?mega.qvl", u"/DATA/\u03C9MEGA.QVL", nullptr},
        {true, false, "/data/orders.qvl", u"", shadow},
        // Equal hashes of different names never match.
        {true, false, WideToAnsi(CollidingB), u"", nullptr},
        {true, false, "db3cbddc", u"", colliding},
        {true, false, "", u"", nullptr},
        {false, false, "", u"", nullptr},
    };
    // The two flags and the name are printed with a failure, since the line number is the same for
    // all cases.
    for (const Case& c : cases)
        EXPECT_EQ(FindDatabaseData(c.InMemory, c.Temporary, c.Name, c.NameUnicode), c.Expected)
            << c.InMemory << c.Temporary << " " << c.Name;
}

TEST_F(DatabaseListTest, ADiskLookupNeverFindsAMemoryDatabaseNamedLikeTheFile) {
    // Neither entry is a plain disk database: one is in memory, the other temporary. The first
    // even carries the wide name, so a match on names without a look at the flags would return it.
    Add("/data/orders.qvl", u"/data/orders.qvl", true, false);
    Add("/data/orders.qvl", u"", false, true);
    EXPECT_EQ(FindDatabaseData(false, false, "/data/orders.qvl", u"/data/orders.qvl"), nullptr);
    EXPECT_EQ(FindDatabaseData(false, false, "/data/orders.qvl", u""), nullptr);
}

TEST(DatabaseData, AFreedDatabaseFreesItsTablesAndLeavesTheList) {
    TableLog log;
    auto db = std::make_unique<TestDatabase>(log, "GONE");
    db->FInMemory = true;
    DatabaseDataList().Add(db.get());
    auto a = CursorOn(u"A");
    auto b = CursorOn(u"B");
    db->FindOrCreateTableData(a.get()); // still pinned: the database goes anyway
    db->FindOrCreateTableData(b.get());
    ASSERT_EQ(FindDatabaseData(true, false, "gone", u""), db.get());
    // The address is taken as a number while the object lives, because after the reset it may only
    // be compared.
    const auto address = reinterpret_cast<uintptr_t>(db.get());
    EXPECT_TRUE(InDatabaseList(address));

    // Destroying the database must free both tables and also take its entry out of the global
    // list, or later lookups would meet a dangling pointer.
    db.reset();
    EXPECT_EQ(log.Freed, 2);
    EXPECT_EQ(FindDatabaseData(true, false, "gone", u""), nullptr);
    EXPECT_FALSE(InDatabaseList(address));
}

TEST(DatabaseData, FreeingAllTablesEmptiesTheListEvenForTablesFreedElsewhereBefore) {
    TableLog log;
    TestDatabase db(log);
    auto a = CursorOn(u"A");
    auto b = CursorOn(u"B");
    TQVLTableData* tableA = db.FindOrCreateTableData(a.get());
    db.FindOrCreateTableData(b.get());
    // The pin from opening is given back before the table is deleted by hand.
    db.UnpinTableData(tableA);
    delete tableA; // an engine that frees a table itself: it leaves the list on its own
    EXPECT_EQ(db.GetTableDataList().size(), 1u);
    db.FreeAllTableData();
    EXPECT_TRUE(db.GetTableDataList().empty());
    // One was deleted by hand and one by FreeAllTableData, which frees table B although its pin
    // was never given back. A count of 3 would mean that A was freed twice.
    EXPECT_EQ(log.Freed, 2);
}

// ---- Sessions -----------------------------------------------------------------------------------

TEST(DatabaseData, FreeSessionIdIsTheSmallestUnusedFromOne) {
    struct Case {
        std::vector<int32_t> Connected;
        int32_t Expected;
    };
    // The order of connecting does not matter: {1, 2, 4} and {4, 2, 1} both give 3. IDs below 1
    // are no candidates, so {-1, 0, 1} gives 2.
    const Case cases[] = {
        {{}, 1}, {{1, 2, 4}, 3}, {{4, 2, 1}, 3}, {{2, 3}, 1}, {{1, 2, 3}, 4}, {{-1, 0, 1}, 2},
    };
    for (const Case& c : cases) {
        TableLog log;
        TestDatabase db(log);
        std::vector<std::unique_ptr<StubSession>> sessions;
        for (int32_t id : c.Connected) {
            sessions.push_back(std::make_unique<StubSession>(id));
            db.ConnectSession(sessions.back().get());
        }
        EXPECT_EQ(db.GetFreeSessionID(), c.Expected);
        EXPECT_EQ(db.GetSessionsCount(), static_cast<int32_t>(c.Connected.size()));
    }
}

TEST(DatabaseData, SessionsConnectAndDisconnect) {
    TableLog log;
    TestDatabase db(log);
    StubSession one(1), two(2);
    db.ConnectSession(&one);
    db.ConnectSession(&two);
    db.DisconnectSession(&one);
    EXPECT_EQ(db.GetSessionList(), std::vector<TQVLBaseSession*>{&two});
    // ID 1 is free again as soon as its session has left, even though session 2 is still
    // connected.
    EXPECT_EQ(db.GetFreeSessionID(), 1);
    db.DisconnectSession(&one); // not connected: nothing
    EXPECT_EQ(db.GetSessionsCount(), 1);
    EXPECT_EQ(NativeCodeOf([&] { db.ConnectSession(nullptr); }), 12564);
}

// ---- Tables -------------------------------------------------------------------------------------

TEST(DatabaseData, WithoutOpenTablesStateIsZeroAndInfoEmpty) {
    TableLog log;
    TestDatabase db(log);
    const TQVLTableState zero{};
    // An empty name and a name without an open table must give the same answer, a state of zeros
    // rather than an error.
    for (const WideString& name : {WideString(), WideString(u"Orders")}) {
        TQVLTableState state = db.GetTableState(name);
        EXPECT_EQ(std::memcmp(&state, &zero, sizeof(state)), 0);
        EXPECT_FALSE(db.TableExists(nullptr, name));
    }
    EXPECT_TRUE(db.GetTablesInfo(false).empty());
    EXPECT_TRUE(db.GetTablesInfo(true).empty());
    auto cursor = CursorOn(u"Orders");
    EXPECT_EQ(db.FindTableData(cursor.get()), nullptr);
    // A null cursor simply finds nothing here, whereas FindOrCreateTableData raises 12560 for it.
    EXPECT_EQ(db.FindTableData(nullptr), nullptr);
}

TEST(DatabaseData, OpenTablesAreListedFoundByNameAndSortedWhenAsked) {
    TableLog log;
    TestDatabase db(log);
    std::vector<std::unique_ptr<StubCursor>> cursors;
    for (const WideString name : {u"orders", u"Accounts", u"Items"}) {
        cursors.push_back(CursorOn(name));
        TQVLTableData* table = db.FindOrCreateTableData(cursors.back().get());
        table->SetComment(name + u" comment");
        // The length of the name serves as a recognisable state: 6 for orders, 8 for Accounts and
        // 5 for Items. The checks below can thus tell whose state was returned.
        table->FTableState.TableState = static_cast<uint32_t>(name.size());
    }

    TQVLTableInfoArray unsorted = db.GetTablesInfo(false);
    ASSERT_EQ(unsorted.size(), 3u);
    EXPECT_EQ(unsorted[0].TableName, u"orders");
    TQVLTableInfoArray sorted = db.GetTablesInfo(true);
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].TableName, u"Accounts");
    EXPECT_EQ(sorted[1].TableName, u"Items");
    EXPECT_EQ(sorted[2].TableName, u"orders");
    EXPECT_EQ(sorted[0].Comment, u"Accounts comment");
    EXPECT_EQ(sorted[0].TableState.TableState, 8u);

    EXPECT_EQ(db.GetTableState(u"ORDERS").TableState, 6u);
    EXPECT_TRUE(db.TableExists(nullptr, u"items"));
    auto upper = CursorOn(u"ITEMS");
    // The cursor for ITEMS finds the table opened as Items, and opening it again returns that same
    // object. This is why Created is still 3 on the next line.
    EXPECT_EQ(db.FindTableData(upper.get()), db.FindOrCreateTableData(cursors[2].get()));
    EXPECT_EQ(db.Created, 3);

    TQVLWideStringList names;
    db.GetTablesList(nullptr, names);
    EXPECT_EQ(names.Count(), 3);
    // Index 1 is Accounts only in the order of opening; in sorted order Items would be there.
    EXPECT_EQ(names.GetStrings(1), u"Accounts");
}

TEST(DatabaseData, TablesWithEqualNameHashesNeverReachEachOthersData) {
    TableLog log;
    TestDatabase db(log);
    auto a = CursorOn(CollidingA);
    auto b = CursorOn(CollidingB);
    TQVLTableData* tableA = db.FindOrCreateTableData(a.get());
    // A marker value: if a lookup for the second name went by the hash alone, it would return 11
    // instead of 0.
    tableA->FTableState.TableState = 11;
    EXPECT_EQ(db.FindTableData(b.get()), nullptr);
    EXPECT_FALSE(db.TableExists(nullptr, CollidingB));
    EXPECT_EQ(db.GetTableState(CollidingB).TableState, 0u);

    // With both tables open, each lookup has to pass over an entry with an equal hash, so each
    // name is checked against its own table.
    TQVLTableData* tableB = db.FindOrCreateTableData(b.get());
    EXPECT_NE(tableB, tableA);
    EXPECT_EQ(db.FindTableData(a.get()), tableA);
    EXPECT_EQ(db.FindTableData(b.get()), tableB);
    EXPECT_EQ(db.GetTableState(CollidingA).TableState, 11u);
}

TEST(DatabaseData, ATableIsFreedOnlyWhenNothingPinsIt) {
    TableLog log;
    TestDatabase db(log);
    auto first = CursorOn(u"T");
    auto second = CursorOn(u"t");
    TQVLTableData* table = db.FindOrCreateTableData(first.get());
    EXPECT_EQ(db.FindOrCreateTableData(second.get()), table);
    // T and t are the same table, so the second opening adds a pin instead of creating a table.
    EXPECT_EQ(db.GetTableDataPins(table), 2);

    db.UnpinTableData(table);
    // One of the two pins is left, so the table stays. The next unpin brings the count to 0, and
    // the extra one must not take it below that, or a later opening would leave the table looking
    // unused.
    EXPECT_FALSE(db.FreeTableDataIfUnused(table));
    db.UnpinTableData(table);
    db.UnpinTableData(table); // no pin left: nothing
    EXPECT_TRUE(db.FreeTableDataIfUnused(table));
    EXPECT_EQ(log.Freed, 1);
    EXPECT_TRUE(db.GetTableDataList().empty());
    // The table is gone by now, and its pointer serves only as a value to look for in the list.
    EXPECT_FALSE(db.FreeTableDataIfUnused(table)); // not in the list any more

    EXPECT_EQ(NativeCodeOf([&] { db.FindOrCreateTableData(nullptr); }), 12560);
    EXPECT_EQ(NativeCodeOf([&] { db.AddTableData(nullptr); }), 12571);
}

TEST(DatabaseData, AnEngineThatMakesNoTableDataIsRefused) {
    testkit::StubDatabaseData db; // its CreateTableData gives nil
    auto cursor = CursorOn(u"T");
    EXPECT_EQ(NativeCodeOf([&] { db.FindOrCreateTableData(cursor.get()); }), 12561);
}

// Threads open one table, use it, close it and let the engine free it when unused: the table is
// never created twice while it is open, and nobody frees a table another thread is using
// (the sanitizer build sees any use after free).
TEST(DatabaseData, ManyThreadsOpeningAndClosingOneTableShareOneTableData) {
    TableLog log;
    TestDatabase db(log);
    // Six threads with 300 rounds each make 1800 openings, all of one name, so creation and
    // freeing keep meeting.
    constexpr int Threads = 6, Rounds = 300;
    std::atomic<int> wrongName{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&] {
            auto cursor = CursorOn(u"Shared");
            for (int i = 0; i < Rounds; ++i) {
                TQVLTableData* table = db.FindOrCreateTableData(cursor.get());
                if (table->GetTableName() != u"Shared") ++wrongName;
                // From here on another thread may free the table, so the pointer may only be
                // handed to FreeTableDataIfUnused. Its result is ignored, because false just means
                // that the table is pinned again or already gone.
                db.UnpinTableData(table);
                db.FreeTableDataIfUnused(table);
            }
        });
    // All threads must have ended before the counters and the list are read, as the checks below
    // take no lock.
    for (auto& w : workers)
        w.join();
    EXPECT_FALSE(db.Duplicate);
    EXPECT_EQ(wrongName, 0);
    // Each table ever created was either freed or is still listed. With 40 created and 39 freed,
    // one must remain; any other sum means a lost table or a double free.
    EXPECT_EQ(log.Freed + static_cast<int>(db.GetTableDataList().size()), db.Created.load());
    EXPECT_LE(db.GetTableDataList().size(), 1u);
}

TEST(DatabaseData, RemoveAllLocksReachesEveryOpenTable) {
    TableLog log;
    TestDatabase db(log);
    auto a = CursorOn(u"A");
    auto b = CursorOn(u"B");
    db.FindOrCreateTableData(a.get());
    db.FindOrCreateTableData(b.get());
    db.RemoveAllLocks(7);
    // Two open tables give two entries, each with the session ID that was passed in. Equal values
    // leave the order of the tables open.
    EXPECT_EQ(log.LocksRemoved, (std::vector<int32_t>{7, 7}));
}

// ---- Views and stored functions ---------------------------------------------------------------

TEST(DatabaseData, TheBaseHasNoViews) {
    TableLog log;
    TestDatabase db(log);
    auto e = CatchNative([&] { db.CreateView(nullptr, u"V", nullptr); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 12562);
    EXPECT_STREQ(e->what(), "Error - operation is not supported - Native error: 12562");
    EXPECT_EQ(NativeCodeOf([&] { db.DropView(nullptr, u"V", true); }), 12563);
    // Looking for a view is not refused like creating or dropping one; it just finds none.
    EXPECT_EQ(db.FindView(nullptr, u"V"), nullptr);
}

TEST(DatabaseData, StoredFunctionsWithoutAManagerRaiseTheirOwnCodes) {
    TableLog log;
    // This name, the wide name and the memory flag all come back in the message compared below.
    TestDatabase db(log, "Sales");
    db.FDatabaseNameUnicode = u"/data/sales.qvl";
    db.FInMemory = true;
    StubSession session;
    TToken& token = SomeToken();
    // The typed null pointer selects the overload that takes a function object (12105), while
    // &session selects the one that takes a session (12006). In the same way the vectors and the
    // string lists reach the two versions of GetStoredFunctions, 12010 and 12011.
    TQVLStoredFunction* function = nullptr;
    TQVLExpressions* params = nullptr;
    WideString script = u"old text", sql;
    std::vector<WideString> names, scripts;
    TQVLWideStringList wideNames, wideScripts;
    TQVLVariant result;
    const std::pair<int32_t, std::function<void()>> cases[] = {
        {12006, [&] { db.CreateStoredFunction(&session, u"CREATE ..."); }},
        {12105, [&] { db.CreateStoredFunction(function, u"CREATE ..."); }},
        {12107, [&] { db.ParseStoredFunction(nullptr, nullptr, token, function, script); }},
        {12007, [&] { db.DropStoredFunction(nullptr, u"F"); }},
        {12208, [&] { db.AlterStoredFunction(nullptr, u"F", u"ALTER ..."); }},
        {12224, [&] { db.AlterStoredFunctionRename(nullptr, u"F", u"G"); }},
        {12008, [&] { db.ExecuteStoredFunction(nullptr, u"F", result, nullptr); }},
        {12009, [&] { db.FindStoredFunction(u"F"); }},
        {12476, [&] { db.GetStoredFunctionByName(u"F", nullptr); }},
        {12010, [&] { db.GetStoredFunctions(names, scripts, true); }},
        {12011, [&] { db.GetStoredFunctions(wideNames, wideScripts, true); }},
        {12138, [&] { db.ExportStoredFunctionsToSQL(sql); }},
    };
    for (const auto& [code, call] : cases) {
        auto e = CatchNative(call);
        ASSERT_TRUE(e) << code;
        EXPECT_EQ(e->NativeError(), code);
        // The text is the same for all calls apart from the code at its end, so the code alone
        // tells which operation was refused.
        EXPECT_EQ(std::string(e->what()),
                  "Error - Stored Function Manager is not created. Probably you are using old "
                  "database format (before v.5.10). Try to repair the database file. ClassName = "
                  "TTestDatabase, DatabaseName = 'Sales', DatabaseNameUnicode = "
                  "'/data/sales.qvl', InMemory = True - Native error: " +
                      std::to_string(code));
    }
    EXPECT_TRUE(script.empty()); // cleared before the refusal
    // The one call in this test that does not raise without a manager: it returns null, which the
    // caller can take as no function found.
    EXPECT_EQ(db.ParseStoredFunctionParams(nullptr, nullptr, nullptr, token, params), nullptr);
}

// A catalogue that records what reached it, and the manager's lock as the changes take it.
class FakeStoredFunctions : public TQVLStoredFunctionManager {
public:
    using TQVLStoredFunctionManager::TQVLStoredFunctionManager;

    // The entry is written before the base takes the lock, and the base is still called, so the
    // real locking runs along with the recording.
    void Lock(bool Exclusive) override {
        Log.push_back(Exclusive ? "lock write" : "lock read");
        TQVLStoredFunctionManager::Lock(Exclusive);
    }
    void Unlock() override {
        Log.push_back("unlock");
        TQVLStoredFunctionManager::Unlock();
    }
    // The raised count is a second trace of the call, besides the log, which the test reads from
    // the header.
    void InternalCreateStoredFunction(TQVLStoredFunction*, const WideString& Script) override {
        Log.push_back("create " + WideToUtf8(Script));
        ++FHeader.Count;
    }
    void InternalDropStoredFunction(TQVLBaseSession*, const WideString& Name) override {
        // Thrown before anything is logged, so a failed drop leaves only the lock and unlock
        // entries.
        if (Name == u"missing") throw EQVLException(1, "no such function");
        Log.push_back("drop " + WideToUtf8(Name));
    }
    void InternalAlterStoredFunction(TQVLBaseSession*, const WideString& Name,
                                     const WideString& Script) override {
        Log.push_back("alter " + WideToUtf8(Name) + " " + WideToUtf8(Script));
    }
    void InternalAlterStoredFunctionRename(TQVLBaseSession*, const WideString& Name,
                                           const WideString& NewName) override {
        Log.push_back("rename " + WideToUtf8(Name) + " " + WideToUtf8(NewName));
    }
    void CreateStoredFunction(TQVLBaseSession*, const WideString& Script) override {
        // Skips parsing and goes straight to the base overload that takes the lock and calls
        // InternalCreateStoredFunction. The cast is needed to choose that overload, because a bare
        // nullptr would also fit the session pointer.
        TQVLStoredFunctionManager::CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr),
                                                        Script);
    }
    using TQVLStoredFunctionManager::CreateStoredFunction;
    void ParseStoredFunction(TQVLBaseSession*, TQVLLexer*, TToken&, TQVLStoredFunction*&,
                             WideString& Script) override {
        // Appends instead of assigning, so that text left in Script by the caller would show up in
        // the result.
        Script += u"parsed";
    }
    bool ExecuteStoredFunction(TQVLBaseSession*, const WideString& Name, TQVLVariant&,
                               TQVLSQLParams*) override {
        return Name == u"F";
    }
    WideString FindStoredFunction(const WideString& Name) override { return u"script of " + Name; }
    TQVLStoredFunction* GetStoredFunctionByName(const WideString&, TQVLBaseSession*) override {
        return nullptr;
    }
    TQVLStoredFunction* ParseStoredFunctionParams(TQVLBaseSession*, TQVLLexer*, TQVLStoredFunction*,
                                                  TToken&, TQVLExpressions*&) override {
        // Returns its own address as a recognisable value; it may be compared but not used as a
        // function.
        return reinterpret_cast<TQVLStoredFunction*>(this);
    }
    void GetStoredFunctions(std::vector<WideString>& Names, std::vector<WideString>&,
                            bool) override {
        Names.push_back(u"F");
    }
    void GetStoredFunctions(TQVLWideStringList& Names, TQVLWideStringList&, bool) override {
        Names.Add(u"F");
    }
    void ExportStoredFunctionsToSQL(WideString& SQL) override { SQL += u"CREATE F;"; }
    void Save(TQVLStream&) override {}
    void Load(TQVLStream&, bool) override {}

    std::vector<std::string> Log;
};

TEST(DatabaseData, StoredFunctionsForwardToTheManagerWhoseChangesTakeItsLock) {
    TableLog log;
    TestDatabase db(log);
    // The database takes over the ownership, but the object stays where it is, so the reference
    // remains valid as long as the database keeps this manager.
    auto owned = std::make_unique<FakeStoredFunctions>(&db);
    FakeStoredFunctions& manager = *owned;
    db.FStoredFunctionsManager = std::move(owned);
    EXPECT_EQ(manager.GetDatabaseData(), &db);

    StubSession session;
    db.CreateStoredFunction(&session, u"CREATE F");
    db.DropStoredFunction(nullptr, u"F");
    db.AlterStoredFunction(nullptr, u"F", u"NEW");
    db.AlterStoredFunctionRename(nullptr, u"F", u"G");
    // Each of the four changes must run between taking the write lock and releasing it, and no
    // lock may be nested or left open.
    EXPECT_EQ(manager.Log,
              (std::vector<std::string>{"lock write", "create CREATE F", "unlock", "lock write",
                                        "drop F", "unlock", "lock write", "alter F NEW", "unlock",
                                        "lock write", "rename F G", "unlock"}));
    EXPECT_EQ(manager.FHeader.Count, 1);

    // A failing change passes its error through and still gives the lock back.
    manager.Log.clear();
    EXPECT_EQ(NativeCodeOf([&] { db.DropStoredFunction(nullptr, u"missing"); }), 1);
    // The unlock entry shows that the lock is released on the error path as well; without that,
    // the next change would wait or fail.
    EXPECT_EQ(manager.Log, (std::vector<std::string>{"lock write", "unlock"}));

    TToken& token = SomeToken();
    TQVLStoredFunction* function = nullptr;
    TQVLExpressions* params = nullptr;
    TQVLVariant value;
    // Two different rules are tested here: the old script text must be cleared before parsing,
    // while the exported SQL is added after the text already present.
    WideString script = u"old", sql = u"-- ";
    db.ParseStoredFunction(nullptr, nullptr, token, function, script);
    EXPECT_EQ(script, u"parsed");
    EXPECT_TRUE(db.ExecuteStoredFunction(nullptr, u"F", value, nullptr));
    EXPECT_EQ(db.FindStoredFunction(u"F"), u"script of F");
    std::vector<WideString> names, scripts;
    db.GetStoredFunctions(names, scripts, false);
    EXPECT_EQ(names, std::vector<WideString>{u"F"});
    db.ExportStoredFunctionsToSQL(sql);
    EXPECT_EQ(sql, u"-- CREATE F;");
    EXPECT_EQ(db.ParseStoredFunctionParams(nullptr, nullptr, nullptr, token, params),
              reinterpret_cast<TQVLStoredFunction*>(&manager));
}

// ---- Random ids -------------------------------------------------------------------------------

TEST(DatabaseData, RandomIdsAreDrawnAgainWhileTheyAreMinusOne) {
    // The first two draws are rejected and the third is returned, after exactly three calls. Other
    // negative numbers are valid IDs; only -1 is not.
    const int32_t draws[] = {-1, -1, -7};
    int calls = 0;
    EXPECT_EQ(GenerateRandomIdFrom([&] { return draws[calls++]; }), -7);
    EXPECT_EQ(calls, 3);

    std::vector<int32_t> ids;
    for (int i = 0; i < 200; ++i) {
        ids.push_back(GenerateRandomId());
        EXPECT_NE(ids.back(), -1);
    }
    // Repeats are allowed, as random draws may collide. The check fails only if all 200 IDs equal
    // the first one, which would mean a generator that is stuck.
    EXPECT_NE(std::count(ids.begin(), ids.end(), ids.front()), 200);
}

} // namespace
} // namespace qvl
