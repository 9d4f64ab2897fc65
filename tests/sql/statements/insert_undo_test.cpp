// Inserts that fail part-way, on a memory and a disk database: inside a transaction a failed
// INSERT (one row, or a row in the middle of INSERT ... SELECT) leaves nothing of its own, in
// the rows, the unique index and the autoincrement value, and the transaction goes on; outside
// one the rows of INSERT ... SELECT around a refused row stay. A ROLLBACK after many inserts
// brings the table back whole, and a process killed while a big INSERT ... SELECT commits
// leaves the table as before or whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataset/components/qvl_table.h"
#include "tests/sql/statements/dml_kit.h"
#include "tests/sql/statements/table_audit_kit.h"

#define QVL_FILE_HELPER QVL_SQL_HELPER
#include "tests/engines/file/file_test_util.h"

namespace qvl::dmltest {
namespace {

class InsertUndo : public DMLTest {
protected:
    void SetUp() override {
        DMLTest::SetUp();
        // X takes the inserts; Z gets the same statements without the failing one (the
        // oracle); Y is the source of INSERT ... SELECT.
        const char* tables[] = {
            "CREATE TABLE X (K INTEGER NOT NULL, ID AUTOINC(INTEGER), S VARCHAR(20))",
            "CREATE UNIQUE INDEX XK ON X (K)",
            "CREATE TABLE Z (K INTEGER NOT NULL, ID AUTOINC(INTEGER), S VARCHAR(20))",
            "CREATE UNIQUE INDEX ZK ON Z (K)",
            "CREATE TABLE Y (K INTEGER, S VARCHAR(20))",
            "INSERT INTO X (K, S) VALUES (1, 'one')",
            "INSERT INTO X (K, S) VALUES (2, 'two')",
            "INSERT INTO Z (K, S) VALUES (1, 'one')",
            "INSERT INTO Z (K, S) VALUES (2, 'two')"};
        for (bool d : {false, true})
            for (const char* s : tables) ASSERT_EQ(Code(Utf8ToWide(s), d), 0) << s << LastMessage;
    }
    std::string Audit(const char16_t* Table, const char16_t* Index, bool OnDisk) {
        return sqltest::AuditTable(*Session(OnDisk), Table, Index);
    }
    // The oracle's audit, its index named as X's.
    std::string Oracle(bool OnDisk) {
        std::string audit = Audit(u"Z", u"ZK", OnDisk);
        const size_t at = audit.find("index ZK ");
        if (at != std::string::npos) audit.replace(at, 9, "index XK ");
        return audit;
    }
    void Reopen(bool OnDisk) {
        if (!OnDisk) return;
        Disk->Close();
        Disk->Open();
    }
};

struct TRefusal {
    const char* Name;
    std::vector<const char*> Source; // rows of Y, (K, S)
    const char* Sql;
    int32_t AbortAt = 0; // the before-insert record event refuses this row of the statement
};

const TRefusal Refusals[] = {
    {"SelectMeetsAKey", {"10, 'a'", "11, 'b'", "1, 'dup'", "12, 'c'"},
     "INSERT INTO X (K, S) SELECT K, S FROM Y"},
    {"SelectMeetsNotNull", {"10, 'a'", "11, 'b'", "NULL, 'null'", "12, 'c'"},
     "INSERT INTO X (K, S) SELECT K, S FROM Y"},
    {"SelectMeetsAKeyAtItsFirstRow", {"2, 'dup'", "10, 'a'"},
     "INSERT INTO X (K, S) SELECT K, S FROM Y"},
    {"ValuesMeetAKey", {}, "INSERT INTO X (K, S) VALUES (2, 'dup')"},
    {"ValuesMeetNotNull", {}, "INSERT INTO X (K, S) VALUES (NULL, 'null')"},
    {"SelectRefusedByTheRecordEvent", {"10, 'a'", "11, 'b'", "12, 'c'", "13, 'd'"},
     "INSERT INTO X (K, S) SELECT K, S FROM Y", 3},
};

// Inside a transaction the failed statement (a key, NOT NULL or the record event refusing a row,
// first or in the middle) is undone whole: the table is the oracle's, which ran the same
// statements but the failing one, before the commit, after it and after a reopen.
TEST_F(InsertUndo, AFailedInsertInsideATransactionLeavesNothingOfItsOwn) {
    for (const TRefusal& r : Refusals) {
        SCOPED_TRACE(r.Name);
        for (bool d : {false, true}) {
            SCOPED_TRACE(d ? "disk" : "memory");
            ASSERT_EQ(Code(u"DELETE FROM Y", d), 0);
            for (const char* row : r.Source)
                ASSERT_EQ(Run(std::string("INSERT INTO Y VALUES (") + row + ")", d), 1);
            const std::string good = "INSERT INTO %T (K, S) VALUES (50, 'good')";
            const std::string after = "INSERT INTO %T (K, S) VALUES (51, 'after')";
            auto on = [](std::string Sql, const char* Table) {
                return Sql.replace(Sql.find("%T"), 2, Table);
            };
            ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
            ASSERT_EQ(Run(on(good, "X"), d), 1);
            ASSERT_EQ(Run(on(good, "Z"), d), 1);
            TQVLDatabase& db = d ? *Disk : *Mem;
            int32_t events = 0;
            if (r.AbortAt > 0)
                db.BeforeInsertRecord = [&](TDataSet*, const WideString&,
                                            const TQVLArrayOfTQVLVariant&,
                                            bool& Abort) { Abort = ++events == r.AbortAt; };
            EXPECT_NE(Code(Utf8ToWide(r.Sql), d), 0);
            db.BeforeInsertRecord = nullptr;
            if (r.AbortAt > 0) {
                EXPECT_EQ(events, int32_t(r.Source.size())) << "the copy stopped at the refusal";
            }
            EXPECT_TRUE(Session(d)->GetInTransaction());
            EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
            // The autoincrement value goes on as if the statement had not run.
            ASSERT_EQ(Run(on(after, "X"), d), 1);
            ASSERT_EQ(Run(on(after, "Z"), d), 1);
            EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
            ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
            EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
            EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", d)), "");
            Reopen(d);
            EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
            // The next statement runs whole (a mark left behind would fail it or undo it).
            ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
            EXPECT_EQ(Run("INSERT INTO X (K, S) SELECT K + 1000, S FROM Y WHERE K IS NOT NULL", d),
                      Run("INSERT INTO Z (K, S) SELECT K + 1000, S FROM Y WHERE K IS NOT NULL", d));
            ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
            EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
            ASSERT_EQ(Code(u"DELETE FROM X WHERE K > 2", d), 0);
            ASSERT_EQ(Code(u"DELETE FROM Z WHERE K > 2", d), 0);
        }
    }
}

// Outside a transaction each row is final by itself: the rows around a refused one stay, and the
// statement reports the refusal after the copy.
TEST_F(InsertUndo, OutsideATransactionTheRowsAroundARefusedOneStay) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        for (const char* row : {"10, 'a'", "1, 'dup'", "11, 'b'", "NULL, 'null'", "12, 'c'"})
            ASSERT_EQ(Run(std::string("INSERT INTO Y VALUES (") + row + ")", d), 1);
        EXPECT_EQ(Code(u"INSERT INTO X (K, S) SELECT K, S FROM Y", d), 11350);
        EXPECT_NE(LastMessage.find("3 rows appended, 2 refused"), std::string::npos)
            << LastMessage;
        EXPECT_EQ(Count("X", d), 5);
        EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", d)), "");
        Reopen(d);
        EXPECT_EQ(Count("X", d), 5);
        EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", d)), "");
    }
}

// Many inserts in one transaction, by single statements and by INSERT ... SELECT, and a
// ROLLBACK: the table, its index and its autoincrement value are as before.
TEST_F(InsertUndo, RollbackAfterManyInsertsBringsTheTableBackWhole) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        const std::string before = Audit(u"X", u"XK", d);
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
        {
            TQVLQuery q(nullptr);
            q.SetInMemory(!d);
            q.SetDatabaseName(d ? DiskName : MemName);
            q.SetSQL(u"INSERT INTO X (K, S) VALUES (:k, :s)");
            q.Prepare();
            for (int32_t k = 100; k < 2100; ++k) {
                q.Params().Items(0)->SetAsInteger(k);
                q.Params().Items(1)->SetAsString("row " + std::to_string(k));
                q.ExecSQL();
            }
            q.UnPrepare();
        }
        EXPECT_EQ(Run("INSERT INTO X (K, S) SELECT K + 10000, S FROM X", d), 2002);
        EXPECT_EQ(Count("X", d), 4004);
        EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", d)), "");
        ASSERT_EQ(Code(u"ROLLBACK", d), 0) << LastMessage;
        EXPECT_EQ(Audit(u"X", u"XK", d), before);
        ASSERT_EQ(Run("INSERT INTO X (K, S) VALUES (3, 'three')", d), 1);
        ASSERT_EQ(Run("INSERT INTO Z (K, S) VALUES (3, 'three')", d), 1);
        EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
        Reopen(d);
        EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
    }
}

// Prepared single-row INSERTs keep their table open through a transaction, between failing
// statements of the same table: a failed INSERT ... SELECT (a key after some rows) and a failed
// row (NOT NULL) take nothing of what the table knows of its pages and sequences with them, so
// the rows after them go where there is room, and the table is the oracle's, also reopened.
TEST_F(InsertUndo, FailuresBetweenPreparedInsertsOfATransactionKeepTheTableWhole) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        // Enough rows before the repeated key for the failed statement to take new pages.
        for (int32_t k = 200; k < 500; ++k)
            ASSERT_EQ(Run("INSERT INTO Y VALUES (" + std::to_string(k) + ", 'source row " +
                              std::to_string(k) + "')",
                          d),
                      1);
        ASSERT_EQ(Run("INSERT INTO Y VALUES (1, 'dup')", d), 1);
        auto prepared = [&](const char16_t* Sql) {
            auto q = std::make_unique<TQVLQuery>(nullptr);
            q->SetInMemory(!d);
            q->SetDatabaseName(d ? DiskName : MemName);
            q->SetSQL(Sql);
            q->Prepare();
            return q;
        };
        auto x = prepared(u"INSERT INTO X (K, S) VALUES (:k, :s)");
        auto z = prepared(u"INSERT INTO Z (K, S) VALUES (:k, :s)");
        auto both = [&](int32_t From, int32_t To) {
            for (int32_t k = From; k < To; ++k)
                for (TQVLQuery* q : {x.get(), z.get()}) {
                    q->Params().Items(0)->SetAsInteger(k);
                    q->Params().Items(1)->SetAsString("row " + std::to_string(k) + " of many");
                    q->ExecSQL();
                }
        };
        // On disk another session counts the committed rows between the statements: its view
        // of the table's summary takes the place of the writer's for a while.
        const AnsiString otherName = DiskName + "_OTHER";
        TQVLDatabase other(nullptr);
        other.SetDatabaseName(otherName);
        other.SetDatabaseFileNameAnsi(Dir.File("ddl.qvl"));
        if (d) other.Open();
        auto committed = [&](int32_t Expected) {
            if (!d) return;
            EXPECT_EQ(*OursIn("SELECT COUNT(*) FROM X", otherName, false).at(0).at(0),
                      std::to_string(Expected));
        };
        for (int32_t round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const int32_t base = 1000 + round * 1000;
            ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
            ASSERT_NO_THROW(both(base, base + 150));
            EXPECT_EQ(Code(u"INSERT INTO X (K, S) SELECT K, S FROM Y", d), 11350);
            committed(round == 0 ? 2 : 452);
            ASSERT_NO_THROW(both(base + 150, base + 300));
            x->Params().Items(0)->Clear();
            EXPECT_ANY_THROW(x->ExecSQL());
            ASSERT_NO_THROW(both(base + 300, base + 450));
            committed(round == 0 ? 2 : 452);
            EXPECT_TRUE(Session(d)->GetInTransaction());
            EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
            ASSERT_EQ(Code(round == 0 ? u"COMMIT" : u"ROLLBACK", d), 0) << LastMessage;
            EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
            EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", d)), "");
        }
        committed(452);
        if (d) other.Close();
        x.reset();
        z.reset();
        Reopen(d);
        EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
        // More rows after the reopen go where the stored free-space map says there is room.
        EXPECT_EQ(Run("INSERT INTO X (K, S) SELECT K + 10000, S FROM X", d), 452);
        EXPECT_EQ(Run("INSERT INTO Z (K, S) SELECT K + 10000, S FROM Z", d), 452);
        EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
        EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", d)), "");
    }
}

// Texts appended to the same item pages between deletes, updates that change their length,
// failed statements that are undone and a rollback: each append finds where the page's items
// end and which id is free as the page stands then, so no text overwrites another.
TEST_F(InsertUndo, TextsAppendedBetweenDeletesUpdatesAndUndoneStatementsStayWhole) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Run("INSERT INTO Y VALUES (1, 'repeated')", d), 1);
        auto both = [&](const std::string& Sql) {
            std::string z = Sql;
            for (size_t p; (p = z.find(" X")) != std::string::npos;) z.replace(p, 2, " Z");
            const int32_t x = Code(Utf8ToWide(Sql), d);
            EXPECT_EQ(Code(Utf8ToWide(z), d), x) << z;
            return x;
        };
        auto text = [](int32_t K) { return "'t" + std::string(size_t(K % 13), 'x') + "'"; };
        // Open components keep the tables loaded between the statements.
        std::vector<std::unique_ptr<TQVLTable>> open;
        for (const char16_t* name : {u"X", u"Z"}) {
            open.push_back(std::make_unique<TQVLTable>(nullptr));
            open.back()->SetInMemory(!d);
            open.back()->SetDatabaseName(d ? DiskName : MemName);
            open.back()->SetTableName(name);
            open.back()->Open();
        }
        for (const char* end : {"COMMIT", "ROLLBACK"}) {
            SCOPED_TRACE(end);
            ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
            const int32_t base = end[0] == 'C' ? 10 : 1010;
            for (int32_t k = base; k < base + 390; ++k) {
                ASSERT_EQ(both("INSERT INTO X (K, S) VALUES (" + std::to_string(k) + ", " +
                               text(k) + ")"),
                          0);
                if (k % 7 == 0)
                    ASSERT_EQ(both("DELETE FROM X WHERE K = " + std::to_string(k - 3)), 0);
                if (k % 11 == 0)
                    ASSERT_EQ(both("UPDATE X SET S = " + text(k + 5) + " WHERE K = " +
                                   std::to_string(k - 1)),
                              0);
                if (k % 37 == 0) {
                    // Refused, each undone whole: a repeated key, a key repeated by the query.
                    EXPECT_NE(both("INSERT INTO X (K, S) VALUES (" + std::to_string(k) + ", 'no')"),
                              0);
                    EXPECT_NE(both("INSERT INTO X (K, S) SELECT K, S FROM Y"), 0);
                }
            }
            EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
            ASSERT_EQ(Code(Utf8ToWide(end), d), 0) << LastMessage;
            EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
            EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", d)), "");
        }
        for (auto& t : open) t->Close();
        Reopen(d);
        EXPECT_EQ(Audit(u"X", u"XK", d), Oracle(d));
    }
}

// Another session of the disk database reads the table between the rows of a big INSERT ...
// SELECT in a transaction: it sees the committed rows only, and the writer's rows before and
// after its reads all reach the table (and its free-space map) whole.
TEST_F(InsertUndo, ReadsOfAnotherSessionBetweenAStatementsRowsChangeNothing) {
    constexpr int32_t Rows = 600;
    for (int32_t k = 100; k < 100 + Rows; ++k)
        ASSERT_EQ(Run("INSERT INTO Y VALUES (" + std::to_string(k) + ", 'row " +
                          std::to_string(k) + " of the source')",
                      true),
                  1);
    const AnsiString otherName = DiskName + "_OTHER";
    TQVLDatabase other(nullptr);
    other.SetDatabaseName(otherName);
    other.SetDatabaseFileNameAnsi(Dir.File("ddl.qvl"));
    other.Open();
    std::vector<std::string> seen;
    int32_t inserts = 0;
    Disk->BeforeInsertRecord = [&](TDataSet*, const WideString&, const TQVLArrayOfTQVLVariant&,
                                   bool&) {
        if (++inserts % 97 == 0)
            seen.push_back(*OursIn("SELECT COUNT(*) FROM X", otherName, false).at(0).at(0));
    };
    ASSERT_EQ(Code(u"START TRANSACTION", true), 0);
    EXPECT_EQ(Run("INSERT INTO X (K, S) SELECT K, S FROM Y", true), Rows);
    Disk->BeforeInsertRecord = nullptr;
    EXPECT_EQ(seen, std::vector<std::string>(size_t(Rows / 97), "2"));
    EXPECT_EQ(Run("INSERT INTO X (K, S) VALUES (5000, 'after')", true), 1);
    ASSERT_EQ(Code(u"COMMIT", true), 0) << LastMessage;
    ASSERT_EQ(Code(u"START TRANSACTION", true), 0);
    EXPECT_EQ(Run("INSERT INTO Z (K, S) SELECT K, S FROM Y", true), Rows);
    EXPECT_EQ(Run("INSERT INTO Z (K, S) VALUES (5000, 'after')", true), 1);
    ASSERT_EQ(Code(u"COMMIT", true), 0) << LastMessage;
    EXPECT_EQ(Audit(u"X", u"XK", true), Oracle(true));
    EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", true)), "");
    EXPECT_EQ(*OursIn("SELECT COUNT(*) FROM X", otherName, false).at(0).at(0),
              std::to_string(Rows + 3));
    other.Close();
    Reopen(true);
    EXPECT_EQ(Audit(u"X", u"XK", true), Oracle(true));
    // More rows go where the free-space map says there is room, over none of the others.
    ASSERT_EQ(Code(u"START TRANSACTION", true), 0);
    EXPECT_EQ(Run("INSERT INTO X (K, S) SELECT K + 10000, S FROM Y", true), Rows);
    EXPECT_EQ(Run("INSERT INTO Z (K, S) SELECT K + 10000, S FROM Y", true), Rows);
    ASSERT_EQ(Code(u"COMMIT", true), 0) << LastMessage;
    EXPECT_EQ(Audit(u"X", u"XK", true), Oracle(true));
    EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", true)), "");
}

// A reader thread of another session counts the rows of a disk table while the writer's
// transaction fills it by INSERT ... SELECT and commits: the reader sees the rows before the
// commit or all of them, and the table ends sound and equal to the oracle's.
class InsertUndoConcurrency : public InsertUndo {};

TEST_F(InsertUndoConcurrency, AReaderCountsWhileAStatementFillsTheTable) {
    constexpr int32_t Rows = 2000;
    ASSERT_EQ(Code(u"START TRANSACTION", true), 0);
    for (int32_t k = 100; k < 100 + Rows; ++k)
        ASSERT_EQ(Run("INSERT INTO Y VALUES (" + std::to_string(k) + ", 's" + std::to_string(k) + "')",
                      true),
                  1);
    ASSERT_EQ(Code(u"COMMIT", true), 0);
    const std::string readerName = DiskName + "_READER";
    std::unique_ptr<TQVLDatabase> readerDb = Second(readerName);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> writerDone{false};
    std::atomic<int32_t> reads{0};
    std::mutex seenLock;
    std::vector<std::string> seen;
    std::thread reader([&] {
        for (int32_t i = 0; i < 5000 && std::chrono::steady_clock::now() < end; ++i) {
            const bool last = writerDone;
            try {
                const std::string n = *OursIn("SELECT COUNT(*) FROM X", readerName, false).at(0).at(0);
                ++reads;
                if (n != "2" && n != std::to_string(Rows + 2)) {
                    std::lock_guard<std::mutex> lock(seenLock);
                    seen.push_back("count " + n);
                }
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(seenLock);
                seen.push_back(std::string("read: ") + e.what());
            }
            if (last) break;
        }
    });
    int32_t inserted = -1;
    int32_t commit = -1;
    std::thread writer([&] {
        if (Code(u"START TRANSACTION", true) == 0) {
            try {
                inserted = Run("INSERT INTO X (K, S) SELECT K, S FROM Y", true);
            } catch (const std::exception&) {
            }
            commit = Code(u"COMMIT", true);
        }
        writerDone = true;
    });
    writer.join();
    reader.join();
    EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(inserted, Rows);
    EXPECT_EQ(commit, 0) << LastMessage;
    readerDb->Close();
    ASSERT_EQ(Code(u"START TRANSACTION", true), 0);
    EXPECT_EQ(Run("INSERT INTO Z (K, S) SELECT K, S FROM Y", true), Rows);
    ASSERT_EQ(Code(u"COMMIT", true), 0);
    EXPECT_EQ(Audit(u"X", u"XK", true), Oracle(true));
    EXPECT_EQ(sqltest::AuditFault(Audit(u"X", u"XK", true)), "");
}

// A process killed while the commit of a big INSERT ... SELECT writes leaves the target as it
// was or with every row, its index sound either way.
TEST(InsertUndoCrash, AProcessKilledWhileABigInsertSelectCommitsLeavesTheTableAsBeforeOrWhole) {
    using testkit::THelperProcess;
    testkit::TempDir dir;
    const std::string filled = dir.File("filled.qvl");
    const std::string copy =
        "sql START TRANSACTION; INSERT INTO t SELECT a, b FROM s; COMMIT";
    std::string before, whole;
    int64_t writes = 0;
    {
        THelperProcess h;
        ASSERT_EQ(h.Ask("create " + filled), "ok");
        std::string script = "CREATE TABLE s (a INT, b VARCHAR(20)); INSERT INTO s VALUES (1, 'row')";
        for (int32_t step = 1; step < 4096; step *= 2)
            script += "; INSERT INTO s SELECT a + " + std::to_string(step) + ", b FROM s";
        script += "; CREATE TABLE t (a INT, b VARCHAR(20)); CREATE UNIQUE INDEX ta ON t (a)";
        ASSERT_EQ(h.Ask("sql " + script).rfind("ok ", 0), 0u);
        before = h.Ask("audit t ta");
        ASSERT_EQ(h.Ask("close"), "ok");
        // How many writes the commit makes, on a copy.
        const std::string probe = dir.File("probe.qvl");
        std::filesystem::copy_file(filled, probe);
        ASSERT_EQ(h.Ask("open " + probe), "ok");
        h.Ask("events");
        ASSERT_EQ(h.Ask(copy).rfind("ok", 0), 0u);
        const std::string events = h.Ask("events");
        for (size_t at = events.find('W'); at != std::string::npos; at = events.find('W', at + 1))
            ++writes;
        whole = h.Ask("audit t ta");
        ASSERT_EQ(h.Ask("close"), "ok");
    }
    ASSERT_GT(writes, 3);
    ASSERT_NE(whole.find("found 4096|"), std::string::npos);
    for (const int64_t k : {int64_t{1}, writes / 2, writes - 1}) {
        SCOPED_TRACE(testing::Message() << "killed at write " << k << " of " << writes);
        const std::string name = dir.File("killed" + std::to_string(k) + ".qvl");
        std::filesystem::copy_file(filled, name);
        {
            THelperProcess h;
            ASSERT_EQ(h.Ask("open " + name), "ok");
            ASSERT_EQ(h.Ask("pauseat " + std::to_string(k) + " 1"), "ok");
            h.Send(copy);
            ASSERT_TRUE(h.Ready(20000));
            ASSERT_EQ(h.Read(), "paused");
            h.Kill();
        }
        THelperProcess h;
        ASSERT_EQ(h.Ask("open " + name), "ok");
        const std::string after = h.Ask("audit t ta");
        EXPECT_TRUE(after == before || after == whole) << after.substr(0, 200);
        if (k == 1) {
            EXPECT_EQ(after, before);
        }
    }
}

} // namespace
} // namespace qvl::dmltest
