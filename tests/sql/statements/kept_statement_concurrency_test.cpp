// Prepared statements stay built between runs, their table cursors parked off the table: what
// another session's DROP, EMPTY, RENAME and ALTER meet, and what the next run sees after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataset/components/qvl_query.h"
#include "dataset/components/session.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "sql/statements/ddl_kit.h"

namespace qvl::ddltest {
namespace {

class KeptStatementConcurrency : public DDLFixture {};

// The kept statements of one session, SELECT among them: each stays prepared from run to run.
struct TKept {
    TQVLQuery Sel{nullptr}, Upd{nullptr}, Del{nullptr}, Ins{nullptr};
    TKept(const AnsiString& Database, bool InMemory, const AnsiString& SessionName = {}) {
        const std::pair<TQVLQuery*, const char16_t*> all[] = {
            {&Sel, u"SELECT * FROM p WHERE a = :k"},
            {&Upd, u"UPDATE p SET b = :v WHERE a = :k"},
            {&Del, u"DELETE FROM p WHERE a = :k"},
            {&Ins, u"INSERT INTO p (a, b) VALUES (:k, :v)"}};
        for (const auto& [q, sql] : all) {
            if (!SessionName.empty()) q->SetSessionName(SessionName);
            q->SetInMemory(InMemory);
            q->SetDatabaseName(Database);
            q->SetSQL(sql);
            q->Prepare();
        }
    }
    ~TKept() {
        for (TQVLQuery* q : {&Sel, &Upd, &Del, &Ins}) q->UnPrepare();
    }
    // The native code of a run (0 when it runs); RowsAffected, or for the SELECT the rows
    // and columns it shows, in Rows / Columns.
    int32_t Run(TQVLQuery& Q, int32_t K, const char* V = "v") {
        Rows = Columns = -1;
        try {
            Q.ParamByName(u"k")->SetAsInteger(K);
            if (TParam* v = Q.Params().FindParam(u"v")) v->SetAsString(V);
            if (&Q == &Sel) {
                Q.Open();
                Rows = Q.RecordCount();
                Columns = Q.FieldCount();
                if (Rows > 0) Text = Q.FieldByName(u"b")->GetAsString();
                Q.Close();
            } else {
                Q.ExecSQL();
                Rows = Q.RowsAffected();
            }
        } catch (const EQVLException& e) {
            Message = e.what();
            return e.NativeError();
        }
        return 0;
    }
    int64_t Rows = -1;
    std::string Message; // of the last run that failed
    int32_t Columns = -1;
    std::string Text;
};

// A memory session of its own on Database, named Name, open for its lifetime.
struct TMemorySession {
    TQVLSession Components{nullptr};
    TQVLDatabase Db{nullptr};
    TMemorySession(const AnsiString& Database, const AnsiString& Name) {
        Components.SetSessionName(Name);
        Db.SetSessionName(Name);
        Db.SetInMemory(true);
        Db.SetDatabaseName(Database);
        Db.Open();
    }
    ~TMemorySession() { Db.Close(); }
};

// One session keeps UPDATE, DELETE and INSERT built while another (on disk;
// on the memory database the same session, as a memory database has one) empties, alters,
// renames and drops their table: every DDL goes through, each next run sees the table as it is then
// (new columns, no rows) or fails as a new statement does, and a dropped memory table is
// never made again from what a statement kept.
TEST_F(KeptStatementConcurrency, DDLMeetsKeptStatementsBetweenRuns) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        std::unique_ptr<TQVLDatabase> second = d ? Second(DiskName + "_S") : nullptr;
        const AnsiString mine = d ? AnsiString(DiskName + "_S") : MemName;
        ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a); "
                       u"INSERT INTO p VALUES (1, 'one'); INSERT INTO p VALUES (2, 'two'); "
                       u"INSERT INTO p VALUES (3, 'three')",
                       d),
                  0)
            << LastMessage;
        {
            TKept k(mine, !d);
            EXPECT_EQ(k.Run(k.Sel, 1), 0);
            EXPECT_EQ(k.Rows, 1);
            EXPECT_EQ(k.Text, "one");
            EXPECT_EQ(k.Run(k.Upd, 2, "deux"), 0);
            EXPECT_EQ(k.Rows, 1);
            EXPECT_EQ(k.Run(k.Del, 3), 0);
            EXPECT_EQ(k.Rows, 1);
            EXPECT_EQ(k.Run(k.Ins, 4, "four"), 0);
            EXPECT_EQ(k.Run(k.Sel, 2), 0);
            EXPECT_EQ(k.Text, "deux");

            // EMPTY: the kept statements find no rows, and write into the empty table.
            ASSERT_EQ(Code(u"EMPTY TABLE p", d), 0) << LastMessage;
            EXPECT_EQ(k.Run(k.Sel, 1), 0);
            EXPECT_EQ(k.Rows, 0);
            EXPECT_EQ(k.Run(k.Upd, 2), 0);
            EXPECT_EQ(k.Rows, 0);
            EXPECT_EQ(k.Run(k.Ins, 5, "five"), 0);
            EXPECT_EQ(k.Run(k.Sel, 5), 0);
            EXPECT_EQ(k.Rows, 1);
            EXPECT_EQ(k.Text, "five");

            // ALTER: the next SELECT * shows the new column, the writes go on.
            ASSERT_EQ(Code(u"ALTER TABLE p ADD (c INT)", d), 0) << LastMessage;
            EXPECT_EQ(k.Run(k.Sel, 5), 0);
            EXPECT_EQ(k.Columns, 3);
            EXPECT_EQ(k.Text, "five");
            EXPECT_EQ(k.Run(k.Upd, 5, "cinq"), 0);
            EXPECT_EQ(k.Rows, 1);
            EXPECT_EQ(k.Run(k.Ins, 6, "six"), 0);
            EXPECT_EQ(k.Run(k.Del, 6), 0);
            EXPECT_EQ(k.Rows, 1);
            EXPECT_EQ(k.Run(k.Sel, 5), 0);
            EXPECT_EQ(k.Rows, 1);
            EXPECT_EQ(k.Text, "cinq");

            // RENAME: every run fails as the same statement made anew fails; back under its
            // name, the table is found again.
            ASSERT_EQ(Code(u"RENAME TABLE p TO q", d), 0) << LastMessage;
            const int32_t selGone = Code(u"SELECT * FROM p WHERE a = 1", d);
            const int32_t updGone = Code(u"UPDATE p SET b = 'x' WHERE a = 1", d);
            const int32_t delGone = Code(u"DELETE FROM p WHERE a = 1", d);
            const int32_t insGone = Code(u"INSERT INTO p (a, b) VALUES (9, 'x')", d);
            EXPECT_NE(selGone, 0);
            EXPECT_EQ(k.Run(k.Sel, 5), selGone);
            EXPECT_EQ(k.Run(k.Upd, 5), updGone);
            EXPECT_EQ(k.Run(k.Del, 5), delGone);
            EXPECT_EQ(k.Run(k.Ins, 9), insGone);
            ASSERT_EQ(Code(u"RENAME TABLE q TO p", d), 0) << LastMessage;
            EXPECT_EQ(k.Run(k.Sel, 5), 0);
            EXPECT_EQ(k.Rows, 1);

            // DROP: the runs fail as new statements do and make no table; a new table of that
            // name is met as it is.
            ASSERT_EQ(Code(u"DROP TABLE p", d), 0) << LastMessage;
            EXPECT_EQ(k.Run(k.Ins, 7), insGone);
            EXPECT_EQ(k.Run(k.Upd, 5), updGone);
            EXPECT_EQ(k.Run(k.Sel, 5), selGone);
            EXPECT_EQ(Code(u"SELECT COUNT(*) FROM p", d), selGone);
            ASSERT_EQ(Code(u"CREATE TABLE p (a INT, e INT, b VARCHAR(10), f INT)", d), 0)
                << LastMessage;
            EXPECT_EQ(k.Run(k.Ins, 8, "eight"), 0);
            EXPECT_EQ(k.Run(k.Sel, 8), 0);
            EXPECT_EQ(k.Columns, 4);
            EXPECT_EQ(k.Text, "eight");
            EXPECT_EQ(k.Run(k.Del, 8), 0);
            EXPECT_EQ(k.Rows, 1);
        }
        ASSERT_EQ(Code(u"DROP TABLE p", d), 0) << LastMessage;
        if (second) second->Close();
    }
}

// Tables of one shape swapped under the name of a kept statement's table between its runs
// (RENAME each way, DROP and CREATE alike): every next run reads and writes the table that
// holds the name then, never the object its cursor left, though that object still exists under
// another name with the same columns.
TEST_F(KeptStatementConcurrency, KeptStatementsFollowTablesSwappedUnderTheirName) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        std::unique_ptr<TQVLDatabase> second = d ? Second(DiskName + "_S") : nullptr;
        const AnsiString mine = d ? AnsiString(DiskName + "_S") : MemName;
        ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a); "
                       u"CREATE TABLE r (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX ra ON r (a); "
                       u"INSERT INTO p VALUES (1, 'one'); INSERT INTO r VALUES (1, 'uno')",
                       d),
                  0)
            << LastMessage;
        {
            TKept k(mine, !d);
            const auto selected = [&](const char* Want) {
                EXPECT_EQ(k.Run(k.Sel, 1), 0);
                EXPECT_EQ(k.Rows, 1);
                EXPECT_EQ(k.Text, Want);
            };
            selected("one");
            selected("one");
            ASSERT_EQ(Code(u"RENAME TABLE p TO s", d), 0) << LastMessage;
            ASSERT_EQ(Code(u"RENAME TABLE r TO p", d), 0) << LastMessage;
            selected("uno");
            EXPECT_EQ(k.Run(k.Upd, 1, "un"), 0);
            EXPECT_EQ(k.Rows, 1);
            selected("un");
            ASSERT_EQ(Code(u"RENAME TABLE p TO r", d), 0) << LastMessage;
            ASSERT_EQ(Code(u"RENAME TABLE s TO p", d), 0) << LastMessage;
            selected("one");
            ASSERT_EQ(Code(u"DROP TABLE p", d), 0) << LastMessage;
            ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a); "
                           u"INSERT INTO p VALUES (1, 'eins')",
                           d),
                      0)
                << LastMessage;
            selected("eins");
            EXPECT_EQ(k.Run(k.Del, 1), 0);
            EXPECT_EQ(k.Rows, 1);
            EXPECT_EQ(k.Run(k.Sel, 1), 0);
            EXPECT_EQ(k.Rows, 0);
        }
        {
            // The UPDATE went to the table that held the name then, now r again.
            auto r = Table(u"r", d);
            r->Open();
            EXPECT_EQ(r->RecordCount(), 1);
            EXPECT_EQ(r->FieldByName(u"b")->GetAsString(), "un");
            r->Close();
        }
        ASSERT_EQ(Code(u"DROP TABLE p; DROP TABLE r", d), 0) << LastMessage;
        if (second) second->Close();
    }
}

// The same on a file this process holds exclusively, where a parked cursor's table is taken
// as unchanged without reading the file while nothing was written: another session's RENAME,
// DROP and CREATE, ALTER and EMPTY between two runs of a kept SELECT are each seen by the next
// run, which fails where a new statement fails.
TEST_F(KeptStatementConcurrency, KeptSelectOnAnExclusiveFileSeesOtherSessionsDDL) {
    Disk->Close();
    Disk->SetExclusive(true);
    Disk->Open();
    std::unique_ptr<TQVLDatabase> second = Second(DiskName + "_S");
    ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a); "
                   u"INSERT INTO p VALUES (1, 'one'); INSERT INTO p VALUES (2, 'two')",
                   true),
              0)
        << LastMessage;
    TQVLQuery sel(nullptr);
    sel.SetDatabaseName(DiskName + "_S");
    sel.SetSQL(u"SELECT * FROM p WHERE a = :k");
    sel.Prepare();
    // The code of a run (0 when it runs), its rows, columns and first b.
    struct TRun {
        int32_t Code = 0;
        int64_t Rows = -1;
        int32_t Columns = -1;
        std::string B;
    };
    const auto run = [&](int32_t K) {
        TRun r;
        try {
            sel.ParamByName(u"k")->SetAsInteger(K);
            sel.Open();
            r.Rows = sel.RecordCount();
            r.Columns = sel.FieldCount();
            if (r.Rows > 0) r.B = sel.FieldByName(u"b")->GetAsString();
            sel.Close();
        } catch (const EQVLException& e) {
            r.Code = e.NativeError();
        }
        return r;
    };
    for (int i = 0; i < 3; ++i) {
        const TRun r = run(1 + i % 2);
        EXPECT_EQ(r.Code, 0);
        EXPECT_EQ(r.B, i % 2 == 0 ? "one" : "two");
    }
    ASSERT_EQ(Code(u"RENAME TABLE p TO q", true), 0) << LastMessage;
    const int32_t gone = Code(u"SELECT * FROM p WHERE a = 1", true);
    EXPECT_NE(gone, 0);
    EXPECT_EQ(run(1).Code, gone);
    ASSERT_EQ(Code(u"RENAME TABLE q TO p", true), 0) << LastMessage;
    EXPECT_EQ(run(1).B, "one");
    EXPECT_EQ(run(1).B, "one");

    // Dropped and made again with other columns and rows between two runs.
    ASSERT_EQ(Code(u"DROP TABLE p; CREATE TABLE p (a INT, e INT, b VARCHAR(10)); "
                   u"INSERT INTO p VALUES (1, 0, 'uno')",
                   true),
              0)
        << LastMessage;
    TRun r = run(1);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Columns, 3);
    EXPECT_EQ(r.B, "uno");
    EXPECT_EQ(run(1).B, "uno");

    ASSERT_EQ(Code(u"ALTER TABLE p ADD (c INT)", true), 0) << LastMessage;
    r = run(1);
    EXPECT_EQ(r.Columns, 4);
    EXPECT_EQ(r.B, "uno");
    ASSERT_EQ(Code(u"UPDATE p SET b = 'eins' WHERE a = 1", true), 0) << LastMessage;
    EXPECT_EQ(run(1).B, "eins");
    ASSERT_EQ(Code(u"EMPTY TABLE p", true), 0) << LastMessage;
    EXPECT_EQ(run(1).Rows, 0);
    ASSERT_EQ(Code(u"DROP TABLE p", true), 0) << LastMessage;
    EXPECT_EQ(run(1).Code, gone);
    sel.UnPrepare();
    second->Close();
}

// A kept INSERT run in transactions: what it kept open for a transaction leaves the table at the
// transaction's end, committed or rolled back, so that another session's ALTER, EMPTY and DROP
// go through between two transactions; the next transaction's run writes the table as it is then,
// and a row rolled back leaves no trace (its key goes in again).
TEST_F(KeptStatementConcurrency, KeptInsertAcrossTransactionsMeetsDDL) {
    ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a)", true),
              0)
        << LastMessage;
    const AnsiString mine = DiskName + "_T";
    std::unique_ptr<TQVLDatabase> db = Second(mine);
    auto count = [&](const char16_t* Where) {
        TQVLQuery q(nullptr);
        q.SetDatabaseName(DiskName);
        q.SetSQL(std::u16string(u"SELECT COUNT(*) AS n FROM p") + Where);
        q.Open();
        const int32_t n = q.FieldByName(u"n")->GetAsInteger();
        q.Close();
        return n;
    };
    {
        TKept k(mine, false);
        db->StartTransaction();
        EXPECT_EQ(k.Run(k.Ins, 1, "one"), 0);
        EXPECT_EQ(k.Run(k.Ins, 2, "two"), 0);
        EXPECT_NE(k.Run(k.Ins, 2, "dup"), 0) << "the unique index refuses the key";
        db->Commit(true);
        EXPECT_EQ(count(u""), 2);

        // Between two transactions nothing of the statement holds the table.
        ASSERT_EQ(Code(u"ALTER TABLE p ADD (c INT)", true), 0) << LastMessage;
        db->StartTransaction();
        EXPECT_EQ(k.Run(k.Ins, 3, "three"), 0);
        EXPECT_EQ(k.Run(k.Ins, 4, "four"), 0);
        db->Rollback();
        EXPECT_EQ(count(u""), 2);
        EXPECT_EQ(k.Run(k.Sel, 2), 0);
        EXPECT_EQ(k.Columns, 3);

        ASSERT_EQ(Code(u"EMPTY TABLE p", true), 0) << LastMessage;
        db->StartTransaction();
        EXPECT_EQ(k.Run(k.Ins, 3, "again"), 0);
        db->Commit(false);
        EXPECT_EQ(count(u" WHERE a = 3 AND b = 'again'"), 1);
        EXPECT_EQ(count(u""), 1);

        // Outside a transaction the run goes on as before, and DROP still goes through.
        EXPECT_EQ(k.Run(k.Ins, 5, "five"), 0);
        EXPECT_EQ(count(u""), 2);
        ASSERT_EQ(Code(u"DROP TABLE p", true), 0) << LastMessage;
        db->StartTransaction();
        EXPECT_NE(k.Run(k.Ins, 6), 0);
        db->Rollback();
    }
    db->Close();
}

// Transactions of a kept INSERT on a database held exclusively (the log): the table stays
// loaded from one transaction to the next, and the commits' syncs are the log's alone, one for
// COMMIT FLUSH and none for a plain COMMIT, whether the run opened the table or resumed it.
TEST_F(KeptStatementConcurrency, KeptInsertTransactionsSyncOnlyTheLog) {
    TQVLDatabase db(nullptr);
    const AnsiString name = DiskName + "_X";
    db.SetDatabaseName(name);
    db.SetDatabaseFileNameAnsi(Dir.File("own.qvl"));
    db.CreateDatabase();
    db.SetExclusive(true);
    db.Open();
    {
        TQVLQuery q(nullptr);
        q.SetDatabaseName(name);
        q.SetSQL(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a)");
        q.ExecSQL();
    }
    {
        TKept k(name, false);
        int32_t key = 0;
        for (const bool flush : {true, false, true, false, true}) {
            SCOPED_TRACE(flush ? "COMMIT FLUSH" : "COMMIT");
            db.StartTransaction();
            for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(k.Run(k.Ins, ++key, "row"), 0);
            IO->ResetCounts();
            db.Commit(flush);
            EXPECT_EQ(IO->Syncs(), flush ? 1 : 0);
            EXPECT_EQ(IO->SyncsOf(frJournal), flush ? 1 : 0);
            for (const testkit::TFaultFileIO::TEvent& e : IO->Events)
                EXPECT_NE(e.Role, frDatabase) << e.Kind;
        }
        EXPECT_EQ(k.Run(k.Sel, key), 0);
        EXPECT_EQ(k.Rows, 1);
    }
    TQVLQuery q(nullptr);
    q.SetDatabaseName(name);
    q.SetSQL(u"SELECT COUNT(*) AS n FROM p");
    q.Open();
    EXPECT_EQ(q.FieldByName(u"n")->GetAsInteger(), 25);
    q.Close();
    db.Close();
}

// Two sessions on one disk database meet on threads: one runs its kept statements over and
// over while the other alters and empties the table. No run fails with anything but a refusal
// of the moment, no DDL is refused for a statement between its runs, and after the last ALTER
// the kept INSERT writes the new shape of the table, which the SELECT shows whole.
// Runs Sql on Database until it goes through or End comes, trying again after a refusal (the
// other session's statement holds the table at the moment). After a few refusals Starved is
// set, for the other session to wait between its runs, its statements parked, until the
// statement went through: a refused ALTER may have waited a whole lock wait (1 s) and copied
// the table first, so under a slow build twenty of them would use up most of the time. The
// tries are bounded by time (20 s, and End) before their count: a refusal comes back at once,
// while the other session's statement may hold the table for a whole lock wait of its own
// (waiting for a lock of the DDL's last try) before it reaches its wait for Starved, so a
// count of quick tries alone ran out inside one such wait. The last native code: 0 when it
// went through.
int32_t RunUntilThrough(const std::string& Database, const std::u16string& Sql,
                        std::chrono::steady_clock::time_point End, std::atomic<bool>& Starved) {
    int32_t code = -1;
    const auto until = std::min(End, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    for (int32_t tries = 0; tries < 100000 && code != 0 && std::chrono::steady_clock::now() < until;
         ++tries) {
        try {
            TQVLQuery q(nullptr);
            q.SetDatabaseName(Database);
            q.SetSQL(Sql);
            q.ExecSQL();
            code = 0;
        } catch (const EQVLException& e) {
            code = e.NativeError();
            if (tries >= 4) Starved = true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    Starved = false;
    return code;
}

TEST_F(KeptStatementConcurrency, KeptStatementsRunWhileAnotherSessionChangesTheTable) {
    ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a)", true),
              0)
        << LastMessage;
    const std::string names[2] = {DiskName + "_R", DiskName + "_W"};
    std::unique_ptr<TQVLDatabase> dbs[2] = {Second(names[0]), Second(names[1])};
    constexpr int32_t Alters = 3;
    std::atomic<bool> ddlDone{false};
    std::atomic<int32_t> runs{0};
    // Set once the other session's statement was refused a few times: the runner then waits
    // between two rounds, its statements parked, until the statement went through (a slow
    // build, ThreadSanitizer's, may otherwise keep the table busy at every try).
    std::atomic<bool> ddlStarved{false};
    int32_t lastColumns = -1; // the runner's, read after it is joined
    std::string lastText;
    std::mutex seenLock;
    std::vector<std::string> seen;
    auto note = [&](const std::string& What) {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back(What);
    };
    // Far more than the run needs, even under ThreadSanitizer on a loaded machine: a DDL that
    // never goes through, even while the runner waits for it, runs into this end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::thread runner([&] {
        TKept k(names[0], false);
        for (int32_t i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
            if (ddlDone && i >= 10) break;
            for (TQVLQuery* q : {&k.Ins, &k.Sel, &k.Upd, &k.Del}) {
                const int32_t code = k.Run(*q, i);
                // The other session's DDL holds the table at the moment.
                if (code != 0 && code != 10303 && code != 10797 && code != 11891 &&
                    code != 11893 && code != 11897 && code != 10779 && code != 10785 &&
                    code != 10789 && code != 10800)
                    note("run " + std::to_string(code));
            }
            ++runs;
            while (ddlStarved && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // After the last ALTER the statements kept through all of it see every column.
        while (!ddlDone && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (k.Run(k.Ins, 100000, "last") != 0 || k.Run(k.Sel, 100000) != 0) note("last run");
        lastColumns = k.Columns;
        lastText = k.Text;
    });
    std::thread ddl([&] {
        while (runs < 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (int32_t n = 0; n < Alters && std::chrono::steady_clock::now() < end; ++n) {
            const std::u16string alter =
                u"ALTER TABLE p ADD (c" + Utf8ToWide(std::to_string(n)) + u" INT)";
            for (const std::u16string& sql : {alter, std::u16string(u"EMPTY TABLE p")}) {
                // A refusal while the other statement runs is retried; one that lasts is noted.
                const int32_t code = RunUntilThrough(names[1], sql, end, ddlStarved);
                if (code != 0) note(WideToUtf8(sql) + " " + std::to_string(code));
            }
        }
        ddlDone = true;
    });
    runner.join();
    ddl.join();
    EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
    EXPECT_EQ(lastColumns, 2 + Alters);
    EXPECT_EQ(lastText, "last");
    for (auto& db : dbs) db->Close();
}

// As above, with the runner's kept INSERT and UPDATE in transactions of their own (committed
// with and without a flush): between two transactions the parked INSERT holds nothing that
// refuses the other session's ALTER and EMPTY, and after the last ALTER it writes the new shape.
TEST_F(KeptStatementConcurrency, KeptInsertTransactionsRunWhileAnotherSessionChangesTheTable) {
    ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a)", true),
              0)
        << LastMessage;
    const std::string names[2] = {DiskName + "_TR", DiskName + "_TW"};
    std::unique_ptr<TQVLDatabase> dbs[2] = {Second(names[0]), Second(names[1])};
    constexpr int32_t Alters = 3;
    std::atomic<bool> ddlDone{false};
    // Set once the other session's statement was refused a few times: the runner then waits
    // between two transactions, with its INSERT parked, until the statement went through (a
    // slow build, ThreadSanitizer's, may otherwise never find the gap).
    std::atomic<bool> ddlStarved{false};
    std::atomic<int32_t> runs{0};
    int32_t lastColumns = -1;
    std::mutex seenLock;
    std::vector<std::string> seen;
    auto note = [&](const std::string& What) {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back(What);
    };
    auto refusal = [](int32_t Code) {
        return Code == 10303 || Code == 10797 || Code == 11891 || Code == 11893 ||
               Code == 10779 || Code == 10785 || Code == 10789;
    };
    // Far more than the run needs, even under ThreadSanitizer on a loaded machine: a DDL that
    // never goes through, even while the runner waits for it, runs into this end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::thread runner([&] {
        TKept k(names[0], false);
        TQVLDatabase& db = *dbs[0];
        int32_t key = 0;
        for (int32_t i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
            if (ddlDone && i >= 10) break;
            try {
                db.StartTransaction();
                for (TQVLQuery* q : {&k.Ins, &k.Ins, &k.Upd}) {
                    const int32_t code = k.Run(*q, q == &k.Upd ? key : ++key);
                    if (code != 0 && !refusal(code)) note("run " + std::to_string(code));
                }
                db.Commit(i % 2 == 0);
            } catch (const EQVLException& e) {
                if (db.GetInTransaction()) db.Rollback();
                if (!refusal(e.NativeError())) note("transaction " + std::to_string(e.NativeError()));
            }
            ++runs;
            // A moment between two transactions, where the other session's DDL gets in.
            do {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            } while (ddlStarved && std::chrono::steady_clock::now() < end);
        }
        while (!ddlDone && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        db.StartTransaction();
        if (k.Run(k.Ins, 100000, "last") != 0) note("last run");
        db.Commit(true);
        if (k.Run(k.Sel, 100000) != 0 || k.Text != "last") note("last select");
        lastColumns = k.Columns;
    });
    std::thread ddl([&] {
        while (runs < 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (int32_t n = 0; n < Alters && std::chrono::steady_clock::now() < end; ++n) {
            const std::u16string alter =
                u"ALTER TABLE p ADD (c" + Utf8ToWide(std::to_string(n)) + u" INT)";
            for (const std::u16string& sql : {alter, std::u16string(u"EMPTY TABLE p")}) {
                const int32_t code = RunUntilThrough(names[1], sql, end, ddlStarved);
                if (code != 0) note(WideToUtf8(sql) + " " + std::to_string(code));
                // The runner's next transactions go between two statements.
                const int32_t seenRuns = runs;
                while (runs < seenRuns + 2 && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        ddlDone = true;
    });
    runner.join();
    ddl.join();
    EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
    EXPECT_EQ(lastColumns, 2 + Alters);
    for (auto& db : dbs) db->Close();
}

// What a run of Sql with :k = K shows through Q (prepared or not): the code it raises, or its
// rows, each row's columns as text.
std::string Shown(TQVLQuery& Q, int32_t K, bool Select, bool WithMessage = false) {
    std::string out;
    try {
        if (TParam* k = Q.Params().FindParam(u"k")) k->SetAsInteger(K);
        if (!Select) {
            Q.ExecSQL();
            return "changed " + std::to_string(Q.RowsAffected());
        }
        Q.Open();
        for (Q.First(); !Q.Eof(); Q.Next()) {
            for (int32_t i = 0; i < Q.FieldCount(); ++i)
                out += (i > 0 ? "|" : "") + Q.Fields(i)->GetAsString();
            out += ";";
        }
        Q.Close();
    } catch (const EQVLException& e) {
        return "code " + std::to_string(e.NativeError()) + (WithMessage ? ": " + std::string(e.what()) : "");
    }
    return out;
}

// Kept statements over two tables (a join, a set operation, sub-queries in the WHERE and in the
// select list, a FROM sub-query, a grouping) and changes whose sub-queries read the other table:
// between two runs none of them holds a table, so another session's EMPTY, ALTER, RENAME and
// DROP of either table go through at once, and each next run shows what the same statement made
// anew shows (its rows, or the error it raises).
TEST_F(KeptStatementConcurrency, DDLMeetsKeptStatementsOverTwoTables) {
    const char16_t* statements[] = {
        u"SELECT p.b, r.c FROM p INNER JOIN r ON p.a = r.a WHERE p.a >= :k ORDER BY p.a",
        u"SELECT COUNT(*), SUM(r.a), MAX(p.b) FROM p INNER JOIN r ON p.a = r.a WHERE r.a >= :k",
        u"SELECT p.b, r.c FROM p LEFT OUTER JOIN r ON p.a = r.a WHERE p.a >= :k ORDER BY p.b",
        u"SELECT b FROM p WHERE a = :k UNION SELECT c FROM r WHERE a = :k",
        u"SELECT b FROM p WHERE a IN (SELECT a FROM r WHERE a >= :k) ORDER BY b",
        u"SELECT b FROM p WHERE EXISTS (SELECT * FROM r WHERE r.a = p.a AND r.a >= :k) ORDER BY b",
        u"SELECT b, (SELECT COUNT(*) FROM r) AS n FROM p WHERE a = :k",
        u"SELECT x.b FROM (SELECT a, b FROM p WHERE a >= :k) x ORDER BY x.b",
        u"SELECT COUNT(*), MAX(b) FROM p WHERE a >= :k",
        u"SELECT DISTINCT b FROM p WHERE a >= :k ORDER BY b",
        u"SELECT b FROM p WHERE a >= 2",
        u"SELECT COUNT(*) FROM p INNER JOIN r ON p.a = r.a",
        u"UPDATE p SET b = 'upd' WHERE a IN (SELECT a FROM r WHERE a = :k)",
        u"DELETE FROM p WHERE a = :k AND EXISTS (SELECT * FROM r WHERE r.a = :k)",
        u"INSERT INTO r SELECT a + 10, b FROM p WHERE a = :k",
        u"INSERT INTO r (a, c) VALUES (:k + 30, (SELECT b FROM p WHERE a = :k))",
        u"INSERT INTO r SELECT p.a + 20, r.c FROM p INNER JOIN r ON p.a = r.a WHERE p.a = :k",
    };
    // Each table made and filled.
    const std::u16string makeP = u"CREATE TABLE p (a INT, b VARCHAR(10)); "
                                 u"CREATE UNIQUE INDEX pa ON p (a); ";
    const std::u16string fillP = u"INSERT INTO p VALUES (1, 'one'); "
                                 u"INSERT INTO p VALUES (2, 'two'); "
                                 u"INSERT INTO p VALUES (3, 'three')";
    const std::u16string makeR = u"CREATE TABLE r (a INT, c VARCHAR(10)); ";
    const std::u16string fillR = u"INSERT INTO r VALUES (1, 'uno'); "
                                 u"INSERT INTO r VALUES (2, 'dos'); "
                                 u"INSERT INTO r VALUES (3, 'tres')";
    // On disk another session runs the DDL; the memory database has one session.
    for (const bool d : {true, false})
    for (const char16_t* sql : statements) {
        SCOPED_TRACE(WideToUtf8(sql) + (d ? " disk" : " memory"));
        std::unique_ptr<TQVLDatabase> second = d ? Second(DiskName + "_J") : nullptr;
        TQVLDatabase* db = d ? second.get() : Mem.get();
        const AnsiString mine = d ? AnsiString(DiskName + "_J") : MemName;
        ASSERT_EQ(Code(makeP + fillP + u"; " + makeR + fillR, d), 0) << LastMessage;
        const bool select = sql[0] == u'S';
        TQVLQuery kept(nullptr);
        kept.SetInMemory(!d);
        kept.SetDatabaseName(mine);
        kept.SetSQL(sql);
        kept.Prepare();
        // The run of the kept statement beside the same statement made anew; a change runs in
        // a transaction rolled back, so that both meet the same rows.
        const auto shown = [&](TQVLQuery& Q, int32_t K) {
            if (select) return Shown(Q, K, true);
            db->StartTransaction();
            const std::string s = Shown(Q, K, false);
            db->Rollback();
            return s;
        };
        const auto same = [&](int32_t K, const char* Step) {
            SCOPED_TRACE(Step);
            const std::string seen = shown(kept, K);
            TQVLQuery fresh(nullptr);
            fresh.SetInMemory(!d);
            fresh.SetDatabaseName(mine);
            fresh.SetSQL(sql);
            EXPECT_EQ(seen, shown(fresh, K));
            return seen;
        };
        EXPECT_EQ(same(1, "first").rfind("code", 0), std::string::npos);
        same(2, "second");
        for (const bool onR : {true, false}) {
            const std::u16string T = onR ? u"r" : u"p";
            SCOPED_TRACE(WideToUtf8(T));
            EXPECT_EQ(Code(u"EMPTY TABLE " + T, d), 0) << LastMessage;
            same(1, "empty");
            EXPECT_EQ(Code(u"EMPTY TABLE " + T + u"; " + (onR ? fillR : fillP), d), 0)
                << LastMessage;
            same(2, "filled");
            EXPECT_EQ(Code(u"ALTER TABLE " + T + u" ADD (z INT)", d), 0) << LastMessage;
            same(1, "altered");
            EXPECT_EQ(Code(u"RENAME TABLE " + T + u" TO gone", d), 0) << LastMessage;
            same(1, "renamed");
            EXPECT_EQ(Code(u"RENAME TABLE gone TO " + T, d), 0) << LastMessage;
            same(2, "back");
            EXPECT_EQ(Code(u"DROP TABLE " + T, d), 0) << LastMessage;
            same(1, "dropped");
            ASSERT_EQ(Code(onR ? makeR + fillR : makeP + fillP, d), 0) << LastMessage;
            same(3, "made again");
        }
        kept.UnPrepare();
        ASSERT_EQ(Code(u"DROP TABLE p; DROP TABLE r", d), 0) << LastMessage;
        if (second) second->Close();
    }
}

// Two sessions on threads: one runs kept statements over two tables (a join, sub-queries, a
// change by key) over and over, the other empties, alters, renames and drops and makes again
// those tables between them. No DDL is refused for long (only while a run holds the table),
// no run fails but as a statement made anew fails on a missing or busy table, and the last
// runs see the tables as they are at the end.
TEST_F(KeptStatementConcurrency, KeptJoinsAndSubQueriesRunWhileAnotherSessionChangesTheTables) {
    ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a); "
                   u"CREATE TABLE r (a INT, c VARCHAR(10))",
                   true),
              0)
        << LastMessage;
    const std::string names[2] = {DiskName + "_R", DiskName + "_W"};
    std::unique_ptr<TQVLDatabase> dbs[2] = {Second(names[0]), Second(names[1])};
    constexpr int32_t Rounds = 3;
    std::atomic<bool> ddlDone{false};
    std::atomic<bool> ddlStarved{false};
    std::atomic<int32_t> runs{0};
    std::mutex seenLock;
    std::vector<std::string> seen;
    auto note = [&](const std::string& What) {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back(What);
    };
    std::string last;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::thread runner([&] {
        const char16_t* sqls[] = {
            u"INSERT INTO p (a, b) VALUES (:k, 'v')",
            u"INSERT INTO r (a, c) VALUES (:k, 'w')",
            u"SELECT p.b, r.c FROM p INNER JOIN r ON p.a = r.a WHERE p.a = :k",
            u"SELECT COUNT(*), MAX(r.c) FROM p INNER JOIN r ON p.a = r.a WHERE p.a <= :k",
            u"SELECT b FROM p WHERE a IN (SELECT a FROM r WHERE a = :k)",
            u"SELECT COUNT(*) FROM p WHERE EXISTS (SELECT * FROM r WHERE r.a = p.a) AND a >= :k",
            u"UPDATE p SET b = 'u' WHERE a IN (SELECT a FROM r WHERE a = :k)",
            u"DELETE FROM r WHERE a = :k - 1"};
        std::vector<std::unique_ptr<TQVLQuery>> kept;
        for (const char16_t* sql : sqls) {
            auto q = std::make_unique<TQVLQuery>(nullptr);
            q->SetDatabaseName(names[0]);
            q->SetSQL(sql);
            q->Prepare();
            kept.push_back(std::move(q));
        }
        for (int32_t i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
            if (ddlDone && i >= 10) break;
            for (size_t n = 0; n < kept.size(); ++n) {
                const std::string shown = Shown(*kept[n], i, sqls[n][0] == u'S');
                // A table missing (renamed or dropped) or held by the other session's DDL
                // (its open's IS lock 10800 or a row's RW lock 11897 refused under its X).
                if (shown.rfind("code ", 0) == 0 && shown != "code 10303" &&
                    shown != "code 11505" && shown != "code 10797" && shown != "code 10779" &&
                    shown != "code 10785" && shown != "code 10789" && shown != "code 11891" &&
                    shown != "code 11893" && shown != "code 11897" && shown != "code 10800" &&
                    shown != "code 50825")
                    note(WideToUtf8(sqls[n]) + ": " + shown);
            }
            ++runs;
            while (ddlStarved && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        while (!ddlDone && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The tables as the DDL left them: p with its added columns, r made again empty.
        Shown(*kept[0], 100000, false);
        Shown(*kept[1], 100000, false);
        last = Shown(*kept[2], 100000, true);
        for (auto& q : kept) q->UnPrepare();
    });
    std::thread ddl([&] {
        while (runs < 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (int32_t n = 0; n < Rounds && std::chrono::steady_clock::now() < end; ++n) {
            const std::u16string column = u"z" + Utf8ToWide(std::to_string(n));
            for (const std::u16string& sql :
                 {u"ALTER TABLE p ADD (" + column + u" INT)", std::u16string(u"EMPTY TABLE r"),
                  std::u16string(u"RENAME TABLE p TO q"), std::u16string(u"RENAME TABLE q TO p"),
                  std::u16string(u"DROP TABLE r"),
                  std::u16string(u"CREATE TABLE r (a INT, c VARCHAR(10))"),
                  std::u16string(u"EMPTY TABLE p")}) {
                const int32_t code = RunUntilThrough(names[1], sql, end, ddlStarved);
                if (code != 0) note(WideToUtf8(sql) + " " + std::to_string(code));
            }
        }
        ddlDone = true;
    });
    runner.join();
    ddl.join();
    EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
    EXPECT_EQ(last, "v|w;");
    for (auto& db : dbs) db->Close();
}

// A kept INSERT ... VALUES whose value is a sub-query runs that sub-query anew at every run, with
// that run's parameter, and holds its table between runs.
TEST_F(KeptStatementConcurrency, KeptInsertValuesRunsItsSubQueryWithEachRunsValue) {
    ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE TABLE r (a INT, c VARCHAR(10)); "
                   u"INSERT INTO p VALUES (1, 'one'); INSERT INTO p VALUES (2, 'two')",
                   true),
              0)
        << LastMessage;
    const AnsiString mine = DiskName + "_V";
    std::unique_ptr<TQVLDatabase> db = Second(mine);
    TQVLQuery ins(nullptr);
    ins.SetDatabaseName(mine);
    ins.SetSQL(u"INSERT INTO r (a, c) VALUES (:k, (SELECT b FROM p WHERE a = :k))");
    ins.Prepare();
    EXPECT_EQ(Shown(ins, 1, false), "changed 1");
    EXPECT_EQ(Shown(ins, 2, false), "changed 1");
    ASSERT_EQ(Code(u"UPDATE p SET b = 'deux' WHERE a = 2", true), 0) << LastMessage;
    ASSERT_EQ(Code(u"ALTER TABLE p ADD (z INT)", true), 0) << LastMessage;
    EXPECT_EQ(Shown(ins, 2, false), "changed 1");
    ASSERT_EQ(Code(u"DROP TABLE p", true), 0) << LastMessage;
    TQVLQuery fresh(nullptr);
    fresh.SetDatabaseName(mine);
    fresh.SetSQL(u"INSERT INTO r (a, c) VALUES (:k, (SELECT b FROM p WHERE a = :k))");
    EXPECT_EQ(Shown(ins, 3, false), Shown(fresh, 3, false));
    ins.UnPrepare();
    TQVLQuery sel(nullptr);
    sel.SetDatabaseName(mine);
    sel.SetSQL(u"SELECT a, c FROM r WHERE a >= :k ORDER BY a");
    EXPECT_EQ(Shown(sel, 0, true), "1|one;2|two;2|deux;");
    db->Close();
}

// A kept write whose run fails (a duplicate key) is parked as one that ran:
// another session's EMPTY, ALTER and DROP of its table go through at once after it.
TEST_F(KeptStatementConcurrency, AFailedRunOfAKeptWriteLeavesItsTableFree) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        std::unique_ptr<TQVLDatabase> second = d ? Second(DiskName + "_S") : nullptr;
        const AnsiString mine = d ? AnsiString(DiskName + "_S") : MemName;
        ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a); "
                       u"INSERT INTO p VALUES (1, 'one'); INSERT INTO p VALUES (2, 'two')",
                       d),
                  0)
            << LastMessage;
        {
            TKept k(mine, !d);
            EXPECT_NE(k.Run(k.Ins, 1, "x"), 0);
            EXPECT_EQ(k.Run(k.Upd, 1, "y"), 0);
            EXPECT_EQ(k.Run(k.Sel, 1), 0);
            EXPECT_EQ(k.Run(k.Del, 1), 0);
            int32_t code = -1;
            std::thread other([&] { code = Code(u"EMPTY TABLE p", d); });
            other.join();
            ASSERT_EQ(code, 0) << LastMessage;
            EXPECT_EQ(k.Run(k.Ins, 1, "x"), 0);
            EXPECT_EQ(k.Run(k.Ins, 2, "y"), 0);
            ASSERT_EQ(Code(u"ALTER TABLE p ADD (c INT)", d), 0) << LastMessage;
            EXPECT_NE(k.Run(k.Ins, 2, "z"), 0);
            EXPECT_EQ(k.Run(k.Sel, 2), 0);
            EXPECT_EQ(k.Rows, 1);
            EXPECT_EQ(k.Columns, 3);
            EXPECT_EQ(k.Text, "y");
            EXPECT_NE(k.Run(k.Ins, 1, "x"), 0);
            ASSERT_EQ(Code(u"DROP TABLE p", d), 0) << LastMessage;
        }
    }
}

// Kept statements whose runs are refused because another session's transaction holds their
// table: once that transaction ends, the other session's EMPTY and DROP go through at their
// first try, as after runs that went through (a refused run gives its cursor and its table
// back as a finished one does).
TEST_F(KeptStatementConcurrency, RunsRefusedByAnotherSessionLeaveTheTableFree) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a); "
                       u"INSERT INTO p VALUES (1, 'one'); INSERT INTO p VALUES (2, 'two')",
                       d),
                  0)
            << LastMessage;
        const AnsiString holderName = d ? AnsiString(DiskName + "_H") : AnsiString("KEPT_HOLDER");
        std::unique_ptr<TQVLDatabase> holderDisk = d ? Second(holderName) : nullptr;
        std::unique_ptr<TMemorySession> holderMemory =
            d ? nullptr : std::make_unique<TMemorySession>(MemName, holderName);
        TQVLDatabase& holder = d ? *holderDisk : holderMemory->Db;
        auto onHolder = [&](const std::u16string& Sql) {
            TQVLQuery q(nullptr);
            if (!d) {
                q.SetSessionName(holderName);
                q.SetInMemory(true);
            }
            q.SetDatabaseName(d ? holderName : MemName);
            q.SetSQL(Sql);
            try {
                q.ExecSQL();
            } catch (const EQVLException& e) {
                LastMessage = e.what();
                return e.NativeError();
            }
            return 0;
        };
        const AnsiString runnerName = d ? AnsiString(DiskName + "_K") : AnsiString("KEPT_RUNNER");
        std::unique_ptr<TQVLDatabase> runnerDisk = d ? Second(runnerName) : nullptr;
        std::unique_ptr<TMemorySession> runnerMemory =
            d ? nullptr : std::make_unique<TMemorySession>(MemName, runnerName);
        {
            TKept k(d ? runnerName : MemName, !d, d ? AnsiString() : runnerName);
            // Runs that went through: every statement's cursor is parked.
            EXPECT_EQ(k.Run(k.Ins, 3, "x"), 0) << k.Message;
            EXPECT_EQ(k.Run(k.Upd, 3, "y"), 0) << k.Message;
            EXPECT_EQ(k.Run(k.Sel, 3), 0) << k.Message;
            EXPECT_EQ(k.Run(k.Del, 3), 0) << k.Message;
            // The holder's transaction changes the table; the writes of the kept statements
            // meet it.
            holder.StartTransaction();
            ASSERT_EQ(onHolder(u"UPDATE p SET b = 'h' WHERE a = 2"), 0) << LastMessage;
            EXPECT_NE(k.Run(k.Ins, 4, "x"), 0);
            EXPECT_NE(k.Run(k.Upd, 2, "y"), 0);
            EXPECT_NE(k.Run(k.Del, 2), 0);
            k.Run(k.Sel, 1);
            holder.Rollback();
            EXPECT_EQ(onHolder(u"EMPTY TABLE p"), 0) << LastMessage;
            EXPECT_EQ(k.Run(k.Ins, 4, "x"), 0) << k.Message;
            EXPECT_EQ(k.Run(k.Sel, 4), 0) << k.Message;
            EXPECT_EQ(k.Rows, 1);
            // Once more, a refused run last: DROP goes through at once too.
            holder.StartTransaction();
            ASSERT_EQ(onHolder(u"UPDATE p SET b = 'h' WHERE a = 4"), 0) << LastMessage;
            EXPECT_NE(k.Run(k.Ins, 5, "x"), 0);
            holder.Rollback();
            EXPECT_EQ(onHolder(u"DROP TABLE p"), 0) << LastMessage;
            EXPECT_NE(k.Run(k.Ins, 5, "x"), 0);
        }
        if (runnerDisk) runnerDisk->Close();
        if (holderDisk) holderDisk->Close();
    }
}

// Two memory sessions, each on its own thread: the runner keeps a point SELECT, an UPDATE and
// an INSERT by key, the other session changes their table while the runner waits between two
// runs, round after round. Each DDL goes through at its first try (an idle kept cursor listed on
// the table is let go, holding no lock), and the runner's next runs show what the same
// statements made anew on its session show: the rows of the table as it then is, or the same
// code and message.
TEST_F(KeptStatementConcurrency, KeptStatementsMeetAnotherMemorySessionsDDL) {
    const std::u16string make = u"CREATE TABLE p (a INT, b VARCHAR(10)); "
                                u"CREATE UNIQUE INDEX pa ON p (a); "
                                u"INSERT INTO p VALUES (1, 'one'); INSERT INTO p VALUES (2, 'two')";
    ASSERT_EQ(Code(make, false), 0) << LastMessage;
    const AnsiString runnerSession = "KEPT_RUNNER";
    // The DDL of each turn; the last one leaves the table as it was made, for the next round.
    const std::u16string turns[] = {
        u"EMPTY TABLE p",
        u"ALTER TABLE p ADD (c INT)",
        u"CREATE INDEX pb ON p (b)",
        u"DROP INDEX p.pb",
        u"ALTER TABLE p DROP (c)",
        u"RENAME TABLE p TO q",
        u"RENAME TABLE q TO p",
        u"DROP TABLE p",
        u"CREATE TABLE p (a INT, b VARCHAR(10), c INT, d INT); CREATE UNIQUE INDEX pa ON p (a)",
        u"DROP TABLE p; " + make,
    };
    constexpr int32_t rounds = 4;
    const int32_t turnCount = rounds * int32_t(std::size(turns));
    std::mutex turnLock;
    std::condition_variable turnChanged;
    int32_t turn = 0; // even 2t: the runner before DDL t; odd 2t+1: DDL t
    // Hands the turn on and, for the runner, waits until the DDL handed it back.
    auto pass = [&](int32_t From, bool WaitBack) {
        std::unique_lock<std::mutex> lock(turnLock);
        turnChanged.wait(lock, [&] { return turn == From; });
        ++turn;
        turnChanged.notify_all();
        if (WaitBack) turnChanged.wait(lock, [&] { return turn >= From + 2; });
    };
    std::mutex seenLock;
    std::vector<std::string> seen;
    auto note = [&](const std::string& What) {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back(What);
    };
    std::thread runner([&] {
        TMemorySession session(MemName, runnerSession);
        {
            TKept k(MemName, true, runnerSession);
            // The kept SELECT beside the same SELECT made anew on the runner's session.
            auto same = [&](int32_t K, const std::string& Step) {
                TQVLQuery fresh(nullptr);
                fresh.SetSessionName(runnerSession);
                fresh.SetInMemory(true);
                fresh.SetDatabaseName(MemName);
                fresh.SetSQL(u"SELECT * FROM p WHERE a = :k");
                const std::string kept = Shown(k.Sel, K, true, true);
                const std::string made = Shown(fresh, K, true, true);
                if (kept != made) note(Step + ": kept " + kept + " / anew " + made);
                return kept;
            };
            for (int32_t t = 0; t <= turnCount; ++t) {
                const std::string step =
                    t == 0 ? "first" : WideToUtf8(turns[(t - 1) % std::size(turns)]);
                // The kept INSERT and UPDATE work whenever the table is there, else fail as
                // the SELECT does.
                const int32_t ins = k.Run(k.Ins, 3, "x");
                const int32_t upd = k.Run(k.Upd, 3, "y");
                const bool gone = same(3, step).rfind("code ", 0) == 0;
                if (gone != (ins != 0) || gone != (upd != 0) || (!gone && k.Rows != 1))
                    note(step + ": insert " + std::to_string(ins) + ", update " +
                         std::to_string(upd));
                if (!gone && (k.Run(k.Del, 3) != 0 || k.Rows != 1))
                    note(step + ": delete " + k.Message);
                if (t < turnCount) pass(2 * t, true);
            }
        }
    });
    for (int32_t t = 0; t < turnCount; ++t) {
        {
            std::unique_lock<std::mutex> lock(turnLock);
            turnChanged.wait(lock, [&] { return turn == 2 * t + 1; });
        }
        const std::u16string& sql = turns[t % std::size(turns)];
        if (Code(sql, false) != 0) note(WideToUtf8(sql) + ": " + LastMessage);
        pass(2 * t + 1, false);
    }
    runner.join();
    EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
    EXPECT_EQ(Code(u"DROP TABLE p", false), 0) << LastMessage;
}

// Two memory sessions of one database run free on two threads: one runs its kept INSERT,
// UPDATE, SELECT and DELETE by key over and over while the other empties, renames, indexes
// and alters their table. Every statement either runs or is refused with an error of this
// system (the table held by the other session, not found while renamed); nothing crashes or
// hangs, and once the DDL is over the kept statements work on the table as it then is.
TEST_F(KeptStatementConcurrency, KeptStatementsRunFreeBesideAnotherMemorySessionsDDL) {
    ASSERT_EQ(Code(u"CREATE TABLE p (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX pa ON p (a); "
                   u"INSERT INTO p VALUES (1, 'one')",
                   false),
              0)
        << LastMessage;
    const std::u16string ddl[] = {
        u"EMPTY TABLE p",           u"CREATE INDEX pb ON p (b)", u"ALTER TABLE p ADD (c INT)",
        u"DROP INDEX p.pb",         u"RENAME TABLE p TO q",      u"RENAME TABLE q TO p",
        u"ALTER TABLE p DROP (c)",
    };
    const AnsiString runnerSession = "FREE_RUNNER";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> ddlDone{false}, runnerIdle{false}, restored{false};
    std::atomic<int32_t> runs{0};
    bool lastRan = false; // the runner's, read after it is joined
    std::string lastMessage;
    std::thread runner([&] {
        TMemorySession session(MemName, runnerSession);
        {
            TKept k(MemName, true, runnerSession);
            for (int32_t i = 0; i < 100000 && !ddlDone && std::chrono::steady_clock::now() < end;
                 ++i) {
                for (TQVLQuery* q : {&k.Ins, &k.Upd, &k.Sel, &k.Del}) k.Run(*q, 2 + i % 50);
                ++runs;
            }
            // The table is back as it was made: the kept statements run on it.
            runnerIdle = true;
            while (!restored && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            lastRan = k.Run(k.Ins, 1000, "last") == 0 && k.Run(k.Sel, 1000) == 0 &&
                      k.Rows == 1 && k.Text == "last" && k.Run(k.Del, 1000) == 0 && k.Rows == 1;
            lastMessage = k.Message;
        }
    });
    while (runs < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Each DDL is tried until it goes through: a refusal while the other session's statement
    // runs is what a user meets too. Rounds are bounded in count and time.
    for (int32_t round = 0; round < 300 && std::chrono::steady_clock::now() < end; ++round)
        for (const std::u16string& sql : ddl)
            for (int32_t tries = 0; tries < 200 && Code(sql, false) != 0 &&
                                    std::chrono::steady_clock::now() < end;
                 ++tries)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
    ddlDone = true;
    // A DDL refused at every try (a slow build) may have left the table renamed or altered:
    // with the runner idle, what is left goes through at once.
    while (!runnerIdle && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (const char16_t* undo :
         {u"RENAME TABLE q TO p", u"DROP INDEX p.pb", u"ALTER TABLE p DROP (c)"})
        Code(undo, false);
    restored = true;
    runner.join();
    EXPECT_TRUE(lastRan) << lastMessage;
    EXPECT_EQ(Code(u"DROP TABLE p", false), 0) << LastMessage;
}

} // namespace
} // namespace qvl::ddltest
