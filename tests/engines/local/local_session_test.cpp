/*
 * Drives local sessions through attaching, session ids, transactions, views and table comments,
 * and pins the exact native code raised for each refused call. Sessions find their database
 * through one shared list, so most tests start the engines first and compare list counts with a
 * baseline taken at their own start. Factories for disk databases, cursors and view queries are
 * shared hooks too: a test swaps one in, keeps the previous cursor or disk factory, and puts it
 * back at its end. A database object outlives the sessions that used it, so tests that add one
 * also delete it.
 */
#include "engines/local/local_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/wide_string_list.h"
#include "engines/memory_table_kit.h"
#include "storage/schema/view_def.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

// The lock is released on return, so the result is a snapshot, and callers need not hold the lock
// themselves.
int32_t ListedDatabases() {
    TQVLDatabaseDataListLock lock;
    return lock.List().GetCount();
}

// Call this before connecting or probing, since the lookup uses the flag and the names set here.
void MakeMemorySession(TQVLLocalSession& S, const AnsiString& Name) {
    S.FInMemory = true;
    S.FDatabaseName = S.FDatabaseFileName = Name;
}

// A database object of a test, listed while it lives.
struct ListedDatabase {
    testkit::StubDatabaseData* Db = new testkit::StubDatabaseData;
    ListedDatabase(const AnsiString& Name, bool Temporary) {
        Db->FDatabaseName = Name;
        Db->FTemporary = Temporary;
        DatabaseDataList().Add(Db);
    }
    // There is no Remove call: the delete alone has to end the listing. Sessions attached to Db
    // must be disconnected before this runs.
    ~ListedDatabase() { delete Db; }
};

TEST(LocalSession, MemorySessionsShareOneDatabaseObject) {
    StartEngines();
    StartEngines(); // once only
    // Taken after the engines have started, so "MEMORY" is already counted and attaching to it
    // must add nothing.
    const int32_t listed = ListedDatabases();
    TQVLLocalSession a, b;
    MakeMemorySession(a, "MEMORY");
    // The lower-case name must reach the same object, so name matching ignores case.
    MakeMemorySession(b, "memory");
    a.SetConnected(true);
    // Connecting twice must register one session only: a and b give a count of 2 below, where a
    // repeated registration would give 3.
    a.SetConnected(true);
    b.SetConnected(true);
    EXPECT_EQ(a.GetDatabaseData(), b.GetDatabaseData());
    EXPECT_EQ(ListedDatabases(), listed);
    EXPECT_EQ(a.GetDatabaseData()->GetSessionsCount(), 2);
    // Sessions of one thread have ids of their own; a freed id is given out again.
    EXPECT_GE(a.GetSessionID(), 0);
    EXPECT_GE(b.GetSessionID(), 0);
    EXPECT_NE(b.GetSessionID(), a.GetSessionID());
    // Saved while b is still attached, to compare with the id that c receives later.
    const int32_t freed = b.GetSessionID();
    b.SetConnected(false);
    // The second disconnect must do nothing; otherwise the count would drop past the 1 that a
    // still holds.
    b.SetConnected(false);
    EXPECT_FALSE(b.GetConnected());
    EXPECT_EQ(a.GetDatabaseData()->GetSessionsCount(), 1);
    TQVLLocalSession c;
    MakeMemorySession(c, "MEMORY");
    c.SetConnected(true);
    EXPECT_EQ(c.GetSessionID(), freed);
    c.SetConnected(false);
}

TEST(LocalSession, EnginesStartAndStop) {
    StartEngines();
    StopEngines();
    // An absolute zero, not a baseline comparison: stopping the engines has to empty the list.
    EXPECT_EQ(ListedDatabases(), 0);
    StartEngines();
    TQVLDatabaseDataListLock lock;
    EXPECT_NE(FindDatabaseData(true, false, "MEMORY", {}), nullptr);
}

TEST(LocalSession, NewMemoryDatabasesStayListed) {
    StartEngines();
    // A fresh name keeps databases left on the list by other tests from making the first existence
    // check true.
    const AnsiString name = testkit::UniqueDatabaseName();
    TQVLLocalSession s;
    MakeMemorySession(s, name);
    EXPECT_FALSE(s.GetDatabaseExists());
    s.SetConnected(true);
    // The pointer is kept because the session lets go of it on disconnect, while the object stays
    // listed and is looked up again below.
    TQVLDatabaseData* created = s.GetDatabaseData();
    EXPECT_EQ(created->FDatabaseName, name);
    s.SetConnected(false);
    EXPECT_TRUE(s.GetDatabaseExists());
    // The name is still listed although no session is attached, so creating it again is refused.
    EXPECT_EQ(NativeCodeOf([&] {
                  TQVLLocalSession again;
                  MakeMemorySession(again, name);
                  again.CreateDatabase();
              }),
              20092);
    {
        TQVLDatabaseDataListLock lock;
        EXPECT_EQ(FindDatabaseData(true, false, name, {}), created);
    }
    // CreateDatabase lists a new one without attaching.
    TQVLLocalSession maker;
    MakeMemorySession(maker, testkit::UniqueDatabaseName());
    maker.CreateDatabase();
    EXPECT_FALSE(maker.GetConnected());
    EXPECT_TRUE(maker.GetDatabaseExists());
    // Disconnecting did not free the database, so the test deletes it, and maker's database after
    // it.
    delete created;
    TQVLDatabaseDataListLock lock;
    delete FindDatabaseData(true, false, maker.FDatabaseName, {});
}

TEST(LocalSession, AttachOnlyAndProbes) {
    StartEngines();
    const int32_t listed = ListedDatabases();
    TQVLLocalSession probe;
    MakeMemorySession(probe, "NOT_THERE");
    // Probing a name that is not listed must answer without raising, attaching the session or
    // adding a database.
    EXPECT_FALSE(probe.IsDatabaseEncrypted());
    EXPECT_TRUE(probe.IsCryptoParamsValid());
    EXPECT_FALSE(probe.IsQuorvanelDatabaseFile());
    EXPECT_FALSE(probe.GetConnected());
    EXPECT_EQ(ListedDatabases(), listed);

    TQVLLocalSession s;
    MakeMemorySession(s, "MEMORY");
    // Asking for the format version attaches the session to the database object without
    // registering it: it counts as connected, yet its id stays -1 and the database's session count
    // stays 0.
    EXPECT_EQ(s.GetFormatVersion(), 0.0);
    EXPECT_TRUE(s.GetConnected());
    EXPECT_EQ(s.GetSessionID(), -1);
    EXPECT_EQ(s.GetDatabaseData()->GetSessionsCount(), 0);
    s.SetConnected(false);
    EXPECT_FALSE(s.GetConnected());

    // Detached queries answer empty; detached changes raise their codes.
    TQVLLocalSession d;
    TQVLWideStringList list;
    d.GetTablesList(list);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(d.GetTablesInfo(true).empty());
    EXPECT_EQ(d.FindView(u"V"), nullptr);
    EXPECT_EQ(NativeCodeOf([&] { d.FlushFileBuffers(); }), 11235);
    EXPECT_EQ(NativeCodeOf([&] { d.SetTableComment(u"T", u"c"); }), 11969);
    EXPECT_EQ(NativeCodeOf([&] { d.DropView(u"V", false); }), 12566);
    EXPECT_EQ(NativeCodeOf([&] { d.CreateView(u"V", u"SELECT 1", nullptr, false, u""); }), 12565);
    EXPECT_EQ(NativeCodeOf([&] { d.DropStoredFunction(u"F"); }), 12001);
    EXPECT_EQ(NativeCodeOf([&] { d.FindStoredFunction(u"F"); }), 12003);
}

TEST(LocalSession, TransactionCodes) {
    StartEngines();
    TQVLLocalSession s;
    // The codes come in pairs, the first for a detached session and the second for a wrong
    // transaction state: 10813 and 10814 for starting, 10815 and 10816 for committing, 10817 and
    // 10818 for rolling back.
    EXPECT_EQ(NativeCodeOf([&] { s.StartTransaction(); }), 10813);
    EXPECT_EQ(NativeCodeOf([&] { s.Commit(false); }), 10815);
    EXPECT_EQ(NativeCodeOf([&] { s.Rollback(); }), 10817);
    MakeMemorySession(s, "MEMORY");
    s.SetConnected(true);
    EXPECT_EQ(NativeCodeOf([&] { s.Commit(false); }), 10816);
    EXPECT_EQ(NativeCodeOf([&] { s.Rollback(); }), 10818);
    s.StartTransaction();
    EXPECT_TRUE(s.GetInTransaction());
    EXPECT_EQ(NativeCodeOf([&] { s.StartTransaction(); }), 10814);
    s.Commit(false);
    EXPECT_FALSE(s.GetInTransaction());
    s.StartTransaction();
    s.SetConnected(false); // rolls back
    EXPECT_FALSE(s.GetInTransaction());

    // Only the temporary engine's database refuses; a file named TEMP does not.
    {
        StartEngines();
        TQVLLocalSession t;
        t.FTemporary = true;
        t.SetConnected(true);
        EXPECT_EQ(t.GetDatabaseData(), FindDatabaseData(false, true, "TEMP", {}));
        EXPECT_EQ(t.GetSessionID(), 0);
        EXPECT_EQ(NativeCodeOf([&] { t.StartTransaction(); }), 10831);
        t.SetConnected(false);
    }
    // Same name as the engine's temporary database but with the temporary flag off. The session
    // below leaves its own flag unset, so it must find this object and be allowed a transaction.
    ListedDatabase file("TEMP", false);
    TQVLLocalSession f;
    f.FDatabaseFileName = "TEMP";
    f.SetConnected(true);
    EXPECT_EQ(f.GetDatabaseData(), file.Db);
    f.StartTransaction();
    f.Rollback();
    f.SetConnected(false);
}

TEST(LocalSession, MissingEnginesRaiseTheirCodes) {
    StartEngines();
    // Without the disk engine's hook (start-up installs it).
    TQVLDiskDatabaseFactory diskEngine = SetDiskDatabaseFactory({});
    const int32_t listed = ListedDatabases();
    TQVLLocalSession disk;
    disk.FDatabaseFileName = "/nowhere/file.qvl";
    EXPECT_EQ(NativeCodeOf([&] { disk.SetConnected(true); }), 20094);
    EXPECT_FALSE(disk.GetConnected());
    // "TEMP" comes from the engines' start-up; a process without it refuses temporary sessions.
    TQVLDatabaseData* listedTemp = FindDatabaseData(false, true, "TEMP", {});
    ASSERT_NE(listedTemp, nullptr);
    // Remove only unlists the object and does not free it, which is why the same pointer can be
    // added back below.
    DatabaseDataList().Remove(listedTemp);
    TQVLLocalSession temp;
    temp.FTemporary = true;
    EXPECT_EQ(NativeCodeOf([&] { temp.SetConnected(true); }), 20097);
    // Listed again before the count is compared with the baseline, which included it.
    DatabaseDataList().Add(listedTemp);
    TQVLLocalSession mem;
    MakeMemorySession(mem, "MEMORY");
    mem.SetConnected(true);
    // The engines install the local cursor; without it the session has no cursors to make.
    TQVLNewLocalCursorFactory cursors = SetNewLocalCursorFactory({});
    EXPECT_EQ(NativeCodeOf([&] { mem.CreateCursor(u"T", false); }), 20099);
    SetNewLocalCursorFactory(std::move(cursors));
    EXPECT_EQ(NativeCodeOf([&] { mem.CreateView(u"V", u"SELECT * FROM T", nullptr, false, u""); }),
              20096);
    EXPECT_EQ(ListedDatabases(), listed);

    // A disk engine that is installed makes the object; a failing connect frees nothing here.
    SetDiskDatabaseFactory([](TQVLLocalSession& S) {
        auto db = std::make_unique<testkit::StubDatabaseData>();
        db->FDatabaseName = S.FDatabaseFileName;
        return db;
    });
    // The same session failed with 20094 above, so a failed connect must leave it able to try
    // again. This time the factory's object joins the list, hence one more than the baseline.
    disk.SetConnected(true);
    EXPECT_EQ(ListedDatabases(), listed + 1);
    // Fetched before the session closes, because the test needs it afterwards to check the count
    // and to delete it.
    TQVLDatabaseData* db = disk.GetDatabaseData();
    // Leaving without the database: it forgets the session.
    disk.CloseLocalSessionWithoutDatabase();
    EXPECT_FALSE(disk.GetConnected());
    EXPECT_EQ(db->GetSessionsCount(), 0);
    SetDiskDatabaseFactory(std::move(diskEngine));
    delete db;
}

// Views through an SQL layer stand-in: any SELECT reads "T" and yields a cursor of two fields.
struct ViewWorld : ::testing::Test {
    testkit::MemoryTableWorld W;
    // The factory lambda reads this and YieldCursor on every call, so a test changes them midway
    // to steer the queries that follow.
    std::vector<WideString> Read{u"T"};
    bool YieldCursor = true;
    void SetUp() override {
        // The lambda captures the fixture, so TearDown has to uninstall it before the fixture is
        // destroyed.
        SetViewQueryFactory([this](TQVLLocalSession&, const WideString&, bool) {
            TQVLViewQuery q;
            if (YieldCursor) {
                auto c = std::make_unique<testkit::StubCursor>();
                for (const char16_t* n : {u"A", u"B"})
                    c->FVisibleFieldDefs.AddCreated()->SetName(n);
                q.Cursor = std::move(c);
            }
            q.TablesRead = Read;
            return q;
        });
        Cursors = SetNewLocalCursorFactory(
            [](TQVLLocalSession&) { return std::make_unique<testkit::StubCursor>(); });
    }
    void TearDown() override {
        SetViewQueryFactory({});
        SetNewLocalCursorFactory(std::move(Cursors));
    }
    TQVLNewLocalCursorFactory Cursors;
};

TEST_F(ViewWorld, ViewsAndTheirCursors) {
    TQVLLocalSession& s = W.Session;
    TQVLWideStringList columns;
    columns.Add(u"X");
    columns.Add(u"Y");
    // The column list renames the query's fields by position: A becomes X and B becomes Y, so
    // field 1 of the view's cursor is named Y.
    s.CreateView(u"V", u"SELECT A, B FROM T", &columns, true, u"the view");
    TQVLTableInfoArray info = s.GetTablesInfo(true);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1].TableName, u"V");
    EXPECT_EQ(info[1].Comment, u"the view");
    EXPECT_EQ(info[1].TableState.TableState, 0u);
    EXPECT_EQ(info[1].TableState.LastTableOperation, ltoCreateView);
    EXPECT_TRUE(s.TableExists(u"v"));

    std::unique_ptr<TQVLCursor> view = s.CreateCursor(u"V", true);
    EXPECT_TRUE(view->FIsView);
    EXPECT_TRUE(view->FIsViewWithCheckOption);
    EXPECT_EQ(view->FViewColumns, u"X,Y");
    EXPECT_EQ(view->FVisibleFieldDefs.GetDef(1)->GetName(), u"Y");
    EXPECT_EQ(view->FTableName, u"V");
    EXPECT_EQ(view->FSession, &s);
    // The second argument decides whether the cursor is marked as a view: the same name with false
    // gives an unmarked one.
    EXPECT_FALSE(s.CreateCursor(u"V", false)->FIsView);

    // Three column names against the two fields the query yields, so the view is refused.
    columns.Add(u"Z");
    EXPECT_EQ(NativeCodeOf([&] { s.CreateView(u"W", u"SELECT A, B FROM T", &columns, false, u""); }),
              12577);
    EXPECT_EQ(NativeCodeOf([&] { s.CreateView(u"T", u"SELECT A FROM T", nullptr, false, u""); }),
              12623);
    // A query that reads no table at all cannot become a view.
    Read = {};
    EXPECT_EQ(NativeCodeOf([&] { s.CreateView(u"W", u"SELECT 1", nullptr, false, u""); }), 12570);
    // W now depends on V, which the drop checks below rely on.
    Read = {u"V"};
    s.CreateView(u"W", u"SELECT * FROM V", nullptr, false, u"");
    YieldCursor = false;
    EXPECT_EQ(NativeCodeOf([&] { s.CreateCursor(u"W", true); }), 12574);

    EXPECT_EQ(NativeCodeOf([&] { s.DropView(u"NONE", false); }), 12624);
    // W still reads V, so a drop without cascading is refused, and the database's own check
    // refuses it with a different code. With true, dropping V takes W along and the view count
    // goes from 2 to 0.
    EXPECT_EQ(NativeCodeOf([&] { s.DropView(u"V", false); }), 12625);
    EXPECT_EQ(NativeCodeOf([&] { W.Db->CheckDeleteTableOrView(u"V", false); }), 12626);
    EXPECT_EQ(W.Db->GetViewCount(), 2);
    s.DropView(u"v", true);
    EXPECT_EQ(W.Db->GetViewCount(), 0);
    EXPECT_EQ(s.FindView(u"V"), nullptr);
    s.DropView(u"T", false); // a table's name: nothing happens
    EXPECT_TRUE(s.TableExists(u"T"));
}

TEST(LocalSession, TableComments) {
    testkit::MemoryTableWorld w;
    // Set through "t" and read back through "T", so comments follow the same case-blind lookup as
    // names.
    w.Session.SetTableComment(u"t", u"note");
    EXPECT_EQ(w.Session.GetTableComment(u"T"), u"note");
    EXPECT_EQ(w.Session.GetTableComment(u"U"), u"");
    // Must return without raising, unlike the same call on a detached session, which gives 11969.
    w.Session.SetTableComment(u"U", u"ignored");
}

} // namespace
} // namespace qvl
