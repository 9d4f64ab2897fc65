// A statement that fails part-way inside an explicit transaction, on a memory and a disk
// database: a few good statements, then an UPDATE meeting a unique key at its k-th row (row by
// row and all at once), a DELETE whose k-th row a before-delete record event refuses, or an
// INSERT ... SELECT whose k-th row repeats a key. The failed statement leaves nothing of its
// own; on disk no other session sees any change before the transaction ends; ROLLBACK brings
// back every row, index entry and BLOB (also as a new process reads the file), and COMMIT keeps
// exactly the good statements' changes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "tests/sql/statements/dml_kit.h"
#include "tests/sql/statements/table_audit_kit.h"

#define QVL_FILE_HELPER QVL_SQL_HELPER
#include "tests/engines/file/file_test_util.h"

namespace qvl::dmltest {
namespace {

struct TFailure {
    const char* Name;
    const char* Sql;
    int32_t Code;
    int32_t RefuseDeleteAt; // the before-delete event refuses this row (0: no event)
    int32_t Reached;        // rows a before-change event sees (0: no event, so all at once)
};

const TFailure Failures[] = {
    // Row by row (the value is computed): keys 1 .. 4 move, key 5 meets 105.
    {"UpdateRowByRow", "UPDATE T SET K = K + 100, M = 'moved' WHERE K <= 6", 30320, 0, 5},
    // All at once (a constant): key 2 takes 200, key 3 meets it.
    {"UpdateAllAtOnce", "UPDATE T SET K = 200, S = 'all' WHERE K >= 2", 30320, 0, 0},
    {"DeleteRefusedByEvent", "DELETE FROM T WHERE K >= 3", -1, 4, 4},
    // A holds 40, 41, 42, 3, 43: the fourth row repeats a key of T.
    {"InsertSelectDuplicate", "INSERT INTO T SELECT * FROM A", 11350, 0, 5},
};

// The good statements before the failing one.
const char* Good[] = {
    "INSERT INTO T (K, I, S, M) VALUES (105, 1, 'new', 'memo 105')",
    "UPDATE T SET S = 'changed', M = 'memo changed' WHERE K = 2",
    "DELETE FROM T WHERE K = 10",
    "INSERT INTO N VALUES (1, 2)",
};

class DMLAtomicity : public DMLTest,
                     public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
    void SetUp() override {
        DMLTest::SetUp();
        for (bool d : {false, true})
            for (const int k : {40, 41, 42, 3, 43})
                ASSERT_EQ(Run("INSERT INTO A (K, I, M) VALUES (" + std::to_string(k) +
                                  ", 7, 'copied " + std::to_string(k) + "')",
                              d),
                          1);
    }
    // The state of every table the statements touch, through Db's session.
    static std::string State(TQVLDatabase& Db) {
        TQVLBaseSession& s = *Db.GetHandle();
        return sqltest::AuditTable(s, u"T", u"TK") + "#" + sqltest::AuditTable(s, u"A", u"") +
               "#" + sqltest::AuditTable(s, u"N", u"");
    }
};

TEST_P(DMLAtomicity, FailedStatementLeavesNothingAndTheTransactionEndsWhole) {
    const TFailure& f = Failures[std::get<0>(GetParam())];
    const bool commit = std::get<1>(GetParam());
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        TQVLDatabase& db = d ? *Disk : *Mem;
        const std::string before = State(db);
        EXPECT_EQ(sqltest::AuditFault(sqltest::AuditTable(*db.GetHandle(), u"T", u"TK")), "");
        std::unique_ptr<TQVLDatabase> other;
        if (d) {
            other = std::make_unique<TQVLDatabase>(nullptr);
            other->SetDatabaseName(DiskName + "_OTHER");
            other->SetDatabaseFileNameAnsi(Dir.File("ddl.qvl"));
            other->Open();
            ASSERT_EQ(State(*other), before);
        }
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
        for (const char* s : Good) ASSERT_EQ(Run(s, d), 1) << s;
        const std::string good = State(db);
        EXPECT_NE(good, before);
        int32_t deletes = 0, reached = 0;
        if (f.RefuseDeleteAt > 0)
            db.BeforeDeleteRecord = [&](TDataSet*, const WideString&,
                                        const TQVLArrayOfTQVLVariant&,
                                        bool& Abort) { Abort = ++deletes == f.RefuseDeleteAt; };
        if (f.Reached > 0) {
            db.BeforeUpdateRecord = [&](TDataSet*, const WideString&,
                                        const TQVLArrayOfTQVLVariant&,
                                        const TQVLArrayOfTQVLVariant&, bool&) { ++reached; };
            db.BeforeInsertRecord = [&](TDataSet*, const WideString&,
                                        const TQVLArrayOfTQVLVariant&, bool&) { ++reached; };
        }
        const int32_t code = Code(Utf8ToWide(f.Sql), d);
        db.BeforeDeleteRecord = nullptr;
        db.BeforeUpdateRecord = nullptr;
        db.BeforeInsertRecord = nullptr;
        if (f.Reached > 0 && f.RefuseDeleteAt == 0) {
            EXPECT_GE(reached, f.Reached) << "the statement failed before its k-th row";
        }
        if (f.Code >= 0)
            EXPECT_EQ(code, f.Code) << LastMessage;
        else
            EXPECT_NE(code, 0);
        if (f.RefuseDeleteAt > 0) {
            EXPECT_EQ(deletes, f.RefuseDeleteAt);
        }
        // Nothing of the failed statement is left; the transaction goes on.
        EXPECT_EQ(State(db), good);
        EXPECT_TRUE(db.GetHandle()->GetInTransaction());
        if (other) {
            EXPECT_EQ(State(*other), before) << "another session sees uncommitted changes";
        }
        ASSERT_EQ(Code(commit ? u"COMMIT" : u"ROLLBACK", d), 0) << LastMessage;
        const std::string after = State(db);
        EXPECT_EQ(after, commit ? good : before);
        EXPECT_EQ(sqltest::AuditFault(sqltest::AuditTable(*db.GetHandle(), u"T", u"TK")), "");
        if (d) {
            EXPECT_EQ(State(*other), after);
            other->Close();
            testkit::THelperProcess h;
            ASSERT_EQ(h.Ask("open " + Dir.File("ddl.qvl")), "ok");
            EXPECT_EQ(h.Ask("audit T TK") + "#" + h.Ask("audit A -") + "#" + h.Ask("audit N -"),
                      after);
        }
        // The statement runs whole once its obstacle is gone (a second failure would show a
        // mark left behind).
        EXPECT_EQ(Run("DELETE FROM T WHERE K >= 100", d), commit ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DMLAtomicity, ::testing::Combine(::testing::Range(0, 4), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<int, bool>>& I) {
        return std::string(Failures[std::get<0>(I.param)].Name) +
               (std::get<1>(I.param) ? "ThenCommit" : "ThenRollback");
    });

// A COMMIT FLUSH whose sync of the file fails raises and leaves nothing of the transaction; the
// ROLLBACK that ends it touches no table the failed commit let go; every later change is refused
// until the database is opened again.
TEST_F(DMLTest, CommitWithAFailedSyncEndsWithRollbackAndRefusesChangesUntilReopen) {
    const std::string before = sqltest::AuditTable(*Disk->GetHandle(), u"T", u"TK");
    ASSERT_EQ(Code(u"START TRANSACTION", true), 0);
    ASSERT_EQ(Run("INSERT INTO T (K, M) VALUES (50, 'fifty')", true), 1);
    ASSERT_EQ(Run("UPDATE T SET M = 'changed' WHERE K = 1", true), 1);
    IO->FailNextSyncOf(frDatabase);
    EXPECT_NE(Code(u"COMMIT FLUSH", true), 0);
    EXPECT_TRUE(Session(true)->GetInTransaction());
    EXPECT_EQ(Code(u"COMMIT", true), 50960); // nothing is left to commit
    EXPECT_EQ(Code(u"ROLLBACK", true), 0) << LastMessage;
    EXPECT_FALSE(Session(true)->GetInTransaction());
    EXPECT_EQ(sqltest::AuditTable(*Disk->GetHandle(), u"T", u"TK"), before);
    EXPECT_EQ(Code(u"INSERT INTO T (K) VALUES (51)", true), 50223) << LastMessage;
    // Opening the table for the change takes a lock, itself a change of the file: the open
    // fails (10303) with the refusal inside.
    EXPECT_NE(Code(u"START TRANSACTION; UPDATE T SET I = 0 WHERE K = 2; COMMIT", true), 0);
    EXPECT_NE(LastMessage.find("50223"), std::string::npos) << LastMessage;
    EXPECT_EQ(Code(u"ROLLBACK", true), 0) << LastMessage;
    Disk->Close();
    Disk->Open();
    EXPECT_EQ(sqltest::AuditTable(*Disk->GetHandle(), u"T", u"TK"), before);
    EXPECT_EQ(Run("INSERT INTO T (K) VALUES (51)", true), 1);
}

} // namespace
} // namespace qvl::dmltest

namespace qvl::dmltest {
namespace {

// A statement that fails far into a table of many index pages (a key index and a text index of
// wide keys, so that the statement touches hundreds of leaves). Inside a transaction, after a good
// statement, the failed one leaves the table exactly as the good one left it and ROLLBACK brings
// back the table as it was, on memory and disk. In autocommit the rows changed before the failure
// stay (a statement there is not atomic), but rows and indexes agree, and a new process reads
// the file as this one sees it.
struct TWideFailure {
    const char* Name;
    const char* Sql;
    int32_t RefuseDeleteAt; // the before-delete event refuses this row (0: no such event)
    int32_t RefuseUpdateAt; // the before-update event refuses this row (0: no such event)
};

const TWideFailure WideFailures[] = {
    // Keys 0 .. 1499 move up by 5,000; key 1500 meets 6500.
    {"UpdateMeetsAKey", "UPDATE W SET K = K + 5000, S = 'moved' WHERE K < 2000", 0, 0},
    {"UpdateRefusedByEvent", "UPDATE W SET S = 'refused' WHERE K >= 100", 0, 1500},
    {"DeleteRefusedByEvent", "DELETE FROM W WHERE K >= 100", 1500, 0},
};

class DMLWideAtomicity : public DMLTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        DMLTest::SetUp();
        for (bool d : {false, true}) {
            ASSERT_EQ(Code(u"CREATE TABLE W (K INTEGER, S VARCHAR(60))", d), 0) << LastMessage;
            ASSERT_EQ(Code(u"CREATE UNIQUE INDEX WK ON W (K)", d), 0) << LastMessage;
            ASSERT_EQ(Code(u"CREATE INDEX WS ON W (S)", d), 0) << LastMessage;
            ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
            for (int k = 0; k < 3000; ++k)
                ASSERT_EQ(Run("INSERT INTO W VALUES (" + std::to_string(k) + ", 'row " +
                                  std::to_string((k * 7919) % 3000) + " of the wide table')",
                              d),
                          1);
            ASSERT_EQ(Run("INSERT INTO W VALUES (6500, 'the obstacle')", d), 1);
            ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
        }
    }
    static std::string State(TQVLDatabase& Db) {
        return sqltest::AuditTable(*Db.GetHandle(), u"W", u"WK");
    }
};

TEST_P(DMLWideAtomicity, FailedStatementOverManyPagesLeavesTheTableWhole) {
    const TWideFailure& f = WideFailures[GetParam()];
    for (bool d : {false, true}) {
        TQVLDatabase& db = d ? *Disk : *Mem;
        for (bool inTransaction : {true, false}) {
            SCOPED_TRACE(std::string(d ? "disk" : "memory") +
                         (inTransaction ? ", in a transaction" : ", in autocommit"));
            const std::string before = State(db);
            ASSERT_EQ(sqltest::AuditFault(before), "");
            std::string good = before;
            if (inTransaction) {
                ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
                ASSERT_EQ(Run("DELETE FROM W WHERE K >= 2900 AND K < 3000", d), 100);
                good = State(db);
            }
            int32_t deletes = 0, updates = 0;
            db.BeforeDeleteRecord = [&](TDataSet*, const WideString&,
                                        const TQVLArrayOfTQVLVariant&, bool& Abort) {
                Abort = ++deletes == f.RefuseDeleteAt;
            };
            db.BeforeUpdateRecord = [&](TDataSet*, const WideString&,
                                        const TQVLArrayOfTQVLVariant&,
                                        const TQVLArrayOfTQVLVariant&, bool& Abort) {
                Abort = ++updates == f.RefuseUpdateAt;
            };
            EXPECT_NE(Code(Utf8ToWide(f.Sql), d), 0);
            db.BeforeDeleteRecord = nullptr;
            db.BeforeUpdateRecord = nullptr;
            if (f.RefuseDeleteAt > 0) EXPECT_EQ(deletes, f.RefuseDeleteAt);
            if (f.RefuseUpdateAt > 0) EXPECT_EQ(updates, f.RefuseUpdateAt);
            const std::string after = State(db);
            EXPECT_EQ(sqltest::AuditFault(after), "");
            if (inTransaction) {
                EXPECT_EQ(after, good);
                ASSERT_EQ(Code(u"ROLLBACK", d), 0) << LastMessage;
                EXPECT_EQ(State(db), before);
            } else {
                EXPECT_NE(after, before); // the rows before the failure stay
            }
        }
        if (d) {
            testkit::THelperProcess h;
            ASSERT_EQ(h.Ask("open " + Dir.File("ddl.qvl")), "ok");
            EXPECT_EQ(h.Ask("audit W WK"), State(db));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, DMLWideAtomicity, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int>& I) {
                             return std::string(WideFailures[I.param].Name);
                         });

// Keys that arrive in ascending order go straight to the index's rightmost leaf. A statement
// whose appends split that leaf many times and then fails (its last row repeats the highest key,
// which no descent has looked at) is undone to its mark, and the rows added after it, by single
// INSERTs and by INSERT ... SELECT, in the transaction and after its ROLLBACK, land where a
// descent from the root puts them: every row is found by its key and each tree passes its check.
TEST_F(DMLTest, AppendsAfterAnUndoneStatementLandWhereTheyBelong) {
    auto rows = [&](const char* Table, int From, int To, bool D) {
        for (int k = From; k < To; ++k)
            ASSERT_EQ(Run(std::string("INSERT INTO ") + Table + " VALUES (" + std::to_string(k) +
                              ", 'text " + std::to_string((k * 7919) % 2003) + "')",
                          D),
                      1);
    };
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        TQVLDatabase& db = d ? *Disk : *Mem;
        for (const char* s : {"CREATE TABLE P (K INTEGER, S VARCHAR(60))",
                              "CREATE UNIQUE INDEX PK ON P (K)", "CREATE INDEX PS ON P (S)",
                              "CREATE TABLE Q (K INTEGER, S VARCHAR(60))",
                              "CREATE TABLE R (K INTEGER, S VARCHAR(60))"})
            ASSERT_EQ(Code(Utf8ToWide(s), d), 0) << s << LastMessage;
        rows("Q", 400, 1400, d);
        rows("Q", 1399, 1400, d); // repeats the highest key Q brings
        rows("R", 400, 1400, d);
        auto state = [&] { return sqltest::AuditTable(*db.GetHandle(), u"P", u"PK"); };
        const std::string empty = state();
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
        rows("P", 0, 300, d);
        const std::string good = state();
        ASSERT_EQ(sqltest::AuditFault(good), "");
        EXPECT_EQ(Code(u"INSERT INTO P SELECT * FROM Q", d), 11350) << LastMessage;
        EXPECT_EQ(state(), good);
        EXPECT_EQ(Code(u"INSERT INTO P VALUES (299, 'again')", d), 30320) << LastMessage;
        rows("P", 300, 400, d);
        EXPECT_EQ(Run("INSERT INTO P SELECT * FROM R", d), 1000);
        rows("P", -50, -40, d); // below every key: by the descent
        rows("P", 1400, 1450, d);
        std::string after = state();
        EXPECT_EQ(sqltest::AuditFault(after), "");
        EXPECT_NE(after.find("entries 1460|found 1460|"), std::string::npos) << after;
        ASSERT_EQ(Code(u"ROLLBACK", d), 0) << LastMessage;
        EXPECT_EQ(state(), empty);
        rows("P", 0, 100, d);
        EXPECT_EQ(Run("INSERT INTO P SELECT * FROM R", d), 1000);
        after = state();
        EXPECT_EQ(sqltest::AuditFault(after), "");
        EXPECT_NE(after.find("entries 1100|found 1100|"), std::string::npos) << after;
    }
}

} // namespace
} // namespace qvl::dmltest
