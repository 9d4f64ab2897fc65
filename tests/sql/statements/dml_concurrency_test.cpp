#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataset/framework/params.h"
#include "dataset/components/qvl_query.h"
#include "sql/statements/ddl_kit.h"

namespace qvl::ddltest {
namespace {

// Two engine sessions on one disk database file, each through a database component of its own.
class DMLConcurrency : public DDLFixture {
protected:
    static int32_t RunOn(const AnsiString& DatabaseName, bool InMemory, const std::u16string& Sql) {
        try {
            TQVLQuery q(nullptr);
            q.SetInMemory(InMemory);
            q.SetDatabaseName(DatabaseName);
            q.SetSQL(Sql);
            q.ExecSQL();
        } catch (const EQVLException& e) {
            return e.NativeError();
        }
        return 0;
    }
    static int32_t Run(TQVLQuery& Q) {
        try {
            Q.ExecSQL();
        } catch (const EQVLException& e) {
            return e.NativeError();
        }
        return 0;
    }
    // Makes the counter table `Table` (k INT, n INT; unique on k; rows (0, 0) and (1, 0)) and
    // opens two more sessions on the database.
    struct TwoSessions {
        std::string Names[2];
        std::unique_ptr<TQVLDatabase> Databases[2];
        ~TwoSessions() {
            for (auto& db : Databases)
                if (db) db->Close();
        }
    };
    std::unique_ptr<TwoSessions> CounterTable(const std::u16string& Table, const char* SuffixA,
                                              const char* SuffixB) {
        const std::u16string sql = u"CREATE TABLE " + Table + u" (k INT, n INT); CREATE UNIQUE INDEX " +
                                   Table + u"k ON " + Table + u" (k); INSERT INTO " + Table +
                                   u" VALUES (0, 0); INSERT INTO " + Table + u" VALUES (1, 0)";
        EXPECT_EQ(Code(sql, true), 0) << LastMessage;
        return Sessions(SuffixA, SuffixB);
    }
    // Opens two more sessions on the database, named after it with the two suffixes.
    std::unique_ptr<TwoSessions> Sessions(const char* SuffixA, const char* SuffixB) {
        auto s = std::make_unique<TwoSessions>();
        s->Names[0] = DiskName + SuffixA;
        s->Names[1] = DiskName + SuffixB;
        for (int32_t i = 0; i < 2; ++i) s->Databases[i] = Second(s->Names[i]);
        return s;
    }
    // Runs Work(0) and Work(1) on two threads at once.
    template <typename F>
    static void Together(F&& Work) {
        std::thread a(Work, 0), b(Work, 1);
        a.join();
        b.join();
    }
    static int64_t Count(const AnsiString& DatabaseName, bool InMemory, const std::u16string& Sql) {
        TQVLQuery q(nullptr);
        q.SetInMemory(InMemory);
        q.SetDatabaseName(DatabaseName);
        q.SetSQL(Sql);
        q.Open();
        const int64_t n = q.Fields(0)->GetAsLargeInt();
        q.Close();
        return n;
    }
};

// Both sessions run kept, parameterised UPDATE, INSERT and DELETE statements on one table at
// once: every change of both lands, and each statement run holds nothing afterwards.
TEST_F(DMLConcurrency, TwoSessionsChangeOneTable) {
    const auto sessions = CounterTable(u"c", "_A", "_B");
    const auto& names = sessions->Names;
    std::atomic<int32_t> failures{0};
    constexpr int32_t Rounds = 50;
    auto work = [&](int32_t Me) {
        try {
            TQVLQuery q(nullptr);
            q.SetDatabaseName(names[Me]);
            q.SetSQL(u"UPDATE c SET n = n + 1 WHERE k = :k; INSERT INTO c VALUES (:nk, :k); "
                     u"DELETE FROM c WHERE k = :nk");
            q.Prepare();
            for (int32_t i = 0; i < Rounds; ++i) {
                q.ParamByName(u"k")->SetAsInteger(Me);
                q.ParamByName(u"nk")->SetAsInteger(100 + Me * 1000 + i);
                q.ExecSQL();
                if (q.RowsAffected() != 3) ++failures;
            }
            q.UnPrepare();
        } catch (const std::exception&) {
            ++failures;
        }
    };
    Together(work);
    EXPECT_EQ(failures.load(), 0);
    TQVLQuery q(nullptr);
    q.SetDatabaseName(DiskName);
    q.SetSQL(u"SELECT k, n FROM c ORDER BY k");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2);
    for (q.First(); !q.Eof(); q.Next()) EXPECT_EQ(q.Fields(1)->GetAsInteger(), Rounds);
    q.Close();
    // A statement kept by a prepared script holds no table between its runs: another session
    // drops the table.
    TQVLQuery kept(nullptr);
    kept.SetDatabaseName(names[0]);
    kept.SetSQL(u"UPDATE c SET n = :v WHERE k = 0; DELETE FROM c WHERE k = :v");
    kept.Prepare();
    kept.ParamByName(u"v")->SetAsInteger(7);
    kept.ExecSQL();
    EXPECT_EQ(Code(u"DROP TABLE c", true), 0) << LastMessage;
    kept.UnPrepare();
}

// One session updates a row in autocommit while another updates the same row in transactions:
// every writer takes the table's lock before the row's (the statement holds its table's write
// lock from its first write to its end, a transaction its IRW lock), so neither ever holds the
// row while it waits for the table that the other holds and waits for the row. Every increment
// lands and no statement is refused after the lock wait.
TEST_F(DMLConcurrency, AutocommitAndTransactionUpdatesOfOneRowNeverDeadlock) {
    const auto sessions = CounterTable(u"u", "_U", "_T");
    const auto& names = sessions->Names;
    auto& dbs = sessions->Databases;
    std::atomic<int32_t> failures{0};
    constexpr int32_t Rounds = 30;
    auto work = [&](int32_t Me) {
        try {
            TQVLQuery q(nullptr);
            q.SetDatabaseName(names[Me]);
            q.SetSQL(u"UPDATE u SET n = n + 1 WHERE k = :k");
            q.Prepare();
            for (int32_t i = 0; i < Rounds; ++i) {
                const bool transaction = Me == 1;
                if (transaction) dbs[Me]->StartTransaction();
                q.ParamByName(u"k")->SetAsInteger(i % 2);
                if (Run(q) != 0 || q.RowsAffected() != 1) ++failures;
                if (transaction) dbs[Me]->Commit(false);
            }
            q.UnPrepare();
        } catch (const std::exception&) {
            ++failures;
        }
    };
    Together(work);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Count(DiskName, false, u"SELECT SUM(n) FROM u"), 2 * Rounds);
}

// A prepared INSERT inside a transaction keeps its table open from run to run; the
// transaction's end closes it. Inside the transaction the table's DDL is refused as it is
// without the statement (the transaction holds the table); after COMMIT or ROLLBACK another
// session drops or re-creates it, and the next run fails or inserts as a new statement would.
// Memory: the DDL comes from the statement's own session (an open table refuses it too).
TEST_F(DMLConcurrency, APreparedInsertHoldsItsTableOnlyWhileItsTransactionRuns) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        const AnsiString mine = d ? DiskName : MemName;
        std::unique_ptr<TQVLDatabase> second = d ? Second(DiskName + "_K") : nullptr;
        const AnsiString other = d ? AnsiString(DiskName + "_K") : MemName;
        ASSERT_EQ(Code(u"CREATE TABLE k (a INT, b VARCHAR(10)); CREATE UNIQUE INDEX ka ON k (a)", d), 0)
            << LastMessage;
        TQVLQuery ins(nullptr);
        ins.SetInMemory(!d);
        ins.SetDatabaseName(mine);
        ins.SetSQL(u"INSERT INTO k VALUES (:a, :b)");
        ins.Prepare();
        auto insert = [&](int32_t A, const char* B) {
            ins.ParamByName(u"a")->SetAsInteger(A);
            ins.ParamByName(u"b")->SetAsString(B);
            return Run(ins);
        };

        // What DROP and ALTER meet inside a transaction whose INSERTs were one-off statements.
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"INSERT INTO k VALUES (0, 'once')", d), 0) << LastMessage;
        const int32_t dropHeld = RunOn(other, !d, u"DROP TABLE k");
        const int32_t alterHeld = RunOn(other, !d, u"ALTER TABLE k ADD c INT");
        EXPECT_NE(dropHeld, 0);
        EXPECT_NE(alterHeld, 0);
        ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;

        ASSERT_EQ(Code(u"START TRANSACTION", d), 0) << LastMessage;
        for (int32_t a = 1; a <= 3; ++a) EXPECT_EQ(insert(a, "x"), 0);
        EXPECT_EQ(insert(2, "again"), 30320); // a refused run lets the table go, the next opens it
        EXPECT_EQ(insert(4, "y"), 0);
        EXPECT_EQ(RunOn(other, !d, u"DROP TABLE k"), dropHeld);
        EXPECT_EQ(RunOn(other, !d, u"ALTER TABLE k ADD c INT"), alterHeld);
        ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
        EXPECT_EQ(Count(mine, !d, u"SELECT COUNT(*) FROM k"), 5);

        // Another transaction ends in ROLLBACK: its rows go, and the table is free again.
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0) << LastMessage;
        EXPECT_EQ(insert(5, "z"), 0);
        ASSERT_EQ(Code(u"ROLLBACK", d), 0) << LastMessage;
        EXPECT_EQ(Count(mine, !d, u"SELECT COUNT(*) FROM k"), 5);
        EXPECT_EQ(RunOn(other, !d, u"DROP TABLE k"), 0);

        // Gone: the run fails as a new statement does.
        const int32_t fresh = Code(u"INSERT INTO k VALUES (6, 'w')", d);
        EXPECT_NE(fresh, 0);
        EXPECT_EQ(insert(6, "w"), fresh);
        // Made again with another column: the next run fills the first two.
        ASSERT_EQ(RunOn(other, !d, u"CREATE TABLE k (a INT, b VARCHAR(10), c INT)"), 0);
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0) << LastMessage;
        EXPECT_EQ(insert(7, "v"), 0);
        EXPECT_EQ(insert(8, "u"), 0);
        ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
        EXPECT_EQ(Count(mine, !d, u"SELECT COUNT(*) FROM k WHERE c IS NULL AND a >= 7"), 2);
        // Outside a transaction nothing is kept.
        EXPECT_EQ(insert(9, "t"), 0);
        EXPECT_EQ(RunOn(other, !d, u"DROP TABLE k"), 0);
        ins.UnPrepare();
        if (second) second->Close();
    }
}

// One session inserts through a prepared statement in transactions while another tries to
// drop the table: the drop is refused while a transaction holds the table and goes through
// between two of them; the inserting session then meets the missing table.
TEST_F(DMLConcurrency, ADropWaitsForTheEndOfTheInsertingTransaction) {
    ASSERT_EQ(Code(u"CREATE TABLE k (a INT)", true), 0) << LastMessage;
    const auto sessions = Sessions("_I", "_D");
    const auto& names = sessions->Names;
    std::atomic<bool> dropped{false};
    std::atomic<int32_t> unexpected{0};
    std::atomic<int32_t> refusals{0};
    std::atomic<int32_t> rounds{0};
    std::mutex seenLock;
    std::vector<std::string> seen; // what counted as unexpected, for the failure message
    auto note = [&](const std::string& What) {
        ++unexpected;
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back(What);
    };
    std::thread inserter([&] {
        TQVLQuery ins(nullptr);
        ins.SetDatabaseName(names[0]);
        ins.SetSQL(u"INSERT INTO k VALUES (:a)");
        ins.Prepare();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int32_t round = 0; round < 2000 && !dropped && std::chrono::steady_clock::now() < end;
             ++round) {
            if (const int32_t code = RunOn(names[0], false, u"START TRANSACTION"); code != 0) {
                note("start " + std::to_string(code));
                break;
            }
            int32_t failed = 0;
            for (int32_t i = 0; i < 5 && failed == 0; ++i) {
                ins.ParamByName(u"a")->SetAsInteger(round * 10 + i);
                failed = Run(ins);
            }
            RunOn(names[0], false, failed == 0 ? u"COMMIT" : u"ROLLBACK");
            // The table gone: the drop went through, maybe before the other thread could say so.
            if (failed == 10797) break;
            if (failed != 0) note("insert " + std::to_string(failed));
            ++rounds;
        }
        ins.UnPrepare();
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The drops start once the inserter is under way.
    while (rounds < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    while (!dropped && std::chrono::steady_clock::now() < end) {
        const int32_t code = RunOn(names[1], false, u"DROP TABLE k");
        if (code == 0) {
            dropped = true;
        } else {
            ++refusals;
            // Held by the other's transaction, or its table lock met at the moment it starts.
            if (code != 50300 && code != 11891 && code != 30250) note("drop " + std::to_string(code));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    inserter.join();
    EXPECT_TRUE(dropped.load());
    EXPECT_EQ(unexpected.load(), 0) << testing::PrintToString(seen);
}

// One session reads a view again and again, through a table component (its cursor is the
// view query's, listed on the table) and through SELECT, while another session updates the
// table and opens and closes its own cursors on it: every read sees the view's rows whole, and
// every update lands.
TEST_F(DMLConcurrency, AViewIsReadWhileAnotherSessionUpdatesItsTable) {
    ASSERT_EQ(Code(u"CREATE TABLE vt (k INT, n INT); CREATE UNIQUE INDEX vtk ON vt (k); "
                   u"INSERT INTO vt VALUES (1, 0); INSERT INTO vt VALUES (2, 0); "
                   u"INSERT INTO vt VALUES (300, 0); "
                   u"CREATE VIEW vv (vk, vn) AS SELECT k, n FROM vt WHERE k < 100",
                   true),
              0)
        << LastMessage;
    const auto sessions = Sessions("_VR", "_VU");
    const auto& names = sessions->Names;
    constexpr int32_t Rounds = 150;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> writerDone{false};
    std::atomic<int32_t> reads{0}, updates{0};
    std::mutex seenLock;
    std::vector<std::string> seen;
    auto note = [&](const std::string& What) {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back(What);
    };
    std::thread reader([&] {
        for (int32_t i = 0; i < Rounds * 4 && std::chrono::steady_clock::now() < end; ++i) {
            if (writerDone && i >= Rounds) break;
            try {
                if (i % 2 == 0) {
                    TQVLTable t(nullptr);
                    t.SetDatabaseName(names[0]);
                    t.SetTableName(u"vv");
                    t.Open();
                    if (t.RecordCount() != 2) note("view rows " + std::to_string(t.RecordCount()));
                    if (t.FindField(u"vk") == nullptr) note("view column vk missing");
                    t.Close();
                } else {
                    TQVLQuery q(nullptr);
                    q.SetDatabaseName(names[0]);
                    q.SetSQL(u"SELECT COUNT(*) FROM vv WHERE vk > 0");
                    q.Open();
                    if (q.Fields(0)->GetAsInteger() != 2)
                        note("view count " + q.Fields(0)->GetAsString());
                    q.Close();
                }
                ++reads;
            } catch (const std::exception& e) {
                note(std::string("read: ") + e.what());
            }
        }
    });
    std::thread writer([&] {
        for (int32_t i = 0; i < Rounds && std::chrono::steady_clock::now() < end; ++i) {
            const int32_t code = RunOn(names[1], false, u"UPDATE vt SET n = n + 1 WHERE k = 1");
            if (code == 0)
                ++updates;
            else
                note("update " + std::to_string(code));
        }
        writerDone = true;
    });
    reader.join();
    writer.join();
    EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
    EXPECT_EQ(updates.load(), Rounds);
    EXPECT_GE(reads.load(), Rounds);
    EXPECT_EQ(Count(DiskName, false, u"SELECT n FROM vt WHERE k = 1"), updates.load());
}

// Two sessions run one searched UPDATE that reads and writes the same row at once: the one that
// meets the row changed by the other since its scan reads it again under its lock, so no run is
// refused and no increment is lost. With a bound in the condition the row stops exactly at the
// bound: a run that meets the row past it leaves it alone.
TEST_F(DMLConcurrency, TwoSessionsIncrementOneRowWithoutRefusalOrLoss) {
    const auto sessions = CounterTable(u"counter", "_C0", "_C1");
    const auto& names = sessions->Names;
    constexpr int32_t Rounds = 150;
    constexpr int32_t Bound = 120;
    struct TCase {
        const char16_t* Sql;
        int32_t Id;
        int32_t Expected;
    };
    const TCase cases[] = {
        {u"UPDATE counter SET n = n + 1 WHERE k = 0", 0, 2 * Rounds},
        {u"UPDATE counter SET n = n + 1 WHERE k = 1 AND n < 120", 1, Bound},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.Sql));
        std::mutex seenLock;
        std::vector<std::string> seen;
        std::atomic<int32_t> changed{0};
        auto work = [&](int32_t Me) {
            try {
                TQVLQuery q(nullptr);
                q.SetDatabaseName(names[Me]);
                q.SetSQL(c.Sql);
                q.Prepare();
                for (int32_t i = 0; i < Rounds; ++i) {
                    const int32_t code = Run(q);
                    if (code != 0) {
                        std::lock_guard<std::mutex> lock(seenLock);
                        seen.push_back(std::to_string(code));
                        continue;
                    }
                    changed += q.RowsAffected();
                }
                q.UnPrepare();
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(seenLock);
                seen.push_back(e.what());
            }
        };
        Together(work);
        EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
        EXPECT_EQ(changed.load(), c.Expected);
        EXPECT_EQ(Count(DiskName, false,
                        u"SELECT n FROM counter WHERE k = " + Utf8ToWide(std::to_string(c.Id))),
                  c.Expected);
    }
}

} // namespace
} // namespace qvl::ddltest
