// SQL requests through the server session: static and live results, kept statements run again
// by their Handle, the SQL events (OnSQL, BeforeExecuteSQL, AfterExecuteSQL), unprepare, the
// limit of kept statements, remote SELECTs against SQLite, and database files a client names
// staying in the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/qvl_query.h"
#include "engines/local/local_cursor.h"
#include "server/cursor/server_cursor.h"
#include "tests/server/sql_kit.h"
#include "tests/sql/differential/differential.h"

namespace qvl {
namespace {

using testkit::ExecSQL;
using testkit::SetIntParams;
using testkit::TCapturingSession;
using testkit::TExecResult;
using testkit::TReply;
using testkit::TRow;
using testkit::TSessionServer;
using testkit::TValue;

// Gives each test a server and one connected session on a fresh table T with the rows (1, 'one'),
// (2, 'two') and (3, NULL). S is declared before A, so the session is destroyed before the server
// it refers to.
struct SQLFixture : ::testing::Test {
    TSessionServer S;
    std::unique_ptr<TCapturingSession> A;
    std::vector<std::pair<int32_t, int32_t>> Errors; // OnError: code, native code

    // OnError is assigned before the session connects, so Errors may already hold entries when a
    // test reaches the part it checks; the tests clear it before they compare it. A failed ASSERT
    // in here keeps the test body from running.
    void SetUp() override {
        S.Server.OnError = [this](TQVLServer*, int32_t Code, int32_t Native, const AnsiString&) {
            Errors.push_back({Code, Native});
        };
        A = std::make_unique<TCapturingSession>(S.Server);
        ASSERT_EQ(A->Connect("Sales").Reply, qvncplOperationSucceed);
        for (const char16_t* sql :
             {u"CREATE TABLE T (K INTEGER PRIMARY KEY, V VARCHAR(10))",
              u"INSERT INTO T (K, V) VALUES (1, 'one')", u"INSERT INTO T (K, V) VALUES (2, 'two')",
              u"INSERT INTO T (K, V) VALUES (3, NULL)"})
            ASSERT_EQ(ExecSQL(*A, sql).Reply.Reply, qvncplOperationSucceed) << WideToUtf8(sql);
    }
    // Drops the reply and its code. The callers compare with lists that are not empty, so a
    // statement that failed and brought no rows still shows up as a mismatch.
    std::vector<TRow> Rows(const std::u16string& SQL) { return ExecSQL(*A, SQL).Rows; }
    // A null pointer becomes the default TValue, which stands for SQL NULL and differs from an
    // empty text.
    static TValue V(const char* Text) { return Text ? TValue(Text) : TValue(); }
};

TEST_F(SQLFixture, ReadOnlySelectShipsTheRowsAndKeepsNothing) {
    // No parameters and no wish for a live result: the rows travel inside the reply, the Handle is
    // 0, and the session holds neither a query nor a cursor afterwards.
    const TExecResult r = ExecSQL(*A, u"SELECT K, V FROM T WHERE K >= 2 ORDER BY K");
    ASSERT_EQ(r.Reply.Reply, qvncplOperationSucceed) << r.Reply.Text();
    EXPECT_EQ(r.Head.Handle, 0);
    EXPECT_TRUE(r.Head.HasCursor);
    EXPECT_FALSE(r.Head.Live);
    EXPECT_EQ(r.Rows, (std::vector<TRow>{{V("2"), V("two")}, {V("3"), V(nullptr)}}));
    EXPECT_EQ(A->QueryCount(), 0u);
    EXPECT_EQ(A->ServerCursorCount(), 0u);

    // A statement without a result: HasCursor 0x00 and nothing after it.
    const TExecResult ins = ExecSQL(*A, u"INSERT INTO T (K, V) VALUES (4, 'four')");
    EXPECT_EQ(ins.Head.RowsAffected, 1);
    EXPECT_FALSE(ins.Head.HasCursor);
    EXPECT_FALSE(ins.Tail);
    // A script answers the rows of its statements together and the last result.
    const TExecResult script =
        ExecSQL(*A, u"UPDATE T SET V = 'x' WHERE K > 2; DELETE FROM T WHERE K = 1");
    // The counts of the script add up: the UPDATE changes K 3 and 4, the DELETE removes K 1, so 2
    // + 1 = 3. Of the four rows three are left, which the next SELECT confirms.
    EXPECT_EQ(script.Head.RowsAffected, 3);
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM T"), (std::vector<TRow>{{V("3")}}));
}

TEST_F(SQLFixture, LiveSelectOpensAServerCursorThatOwnsTheQuery) {
    // The last argument asks for a live result. The reply then carries a CursorID in place of the
    // rows, and later requests must name that ID.
    const TExecResult r = ExecSQL(*A, u"SELECT * FROM T WHERE K > 1", true);
    ASSERT_EQ(r.Reply.Reply, qvncplOperationSucceed) << r.Reply.Text();
    ASSERT_TRUE(r.Head.HasCursor);
    ASSERT_TRUE(r.Head.Live);
    ASSERT_GT(r.CursorID, 0);
    TQVLServerCursor* cursor = A->FindServerCursor(r.CursorID);
    ASSERT_NE(cursor, nullptr);
    EXPECT_NE(cursor->Query(), nullptr);
    // The query is alive because the cursor holds it, but it has no Handle, so it counts in
    // QueryCount and not in KeptQueryCount.
    EXPECT_EQ(A->QueryCount(), 1u);
    EXPECT_EQ(A->KeptQueryCount(), 0u);
    // The client reads the result through the cursor.
    const TReply count = A->One(qvncqGetRecordCount,
                                [&](TQVLMemoryStream& S) { WriteCursorID(S, qvncqGetRecordCount, r.CursorID); });
    EXPECT_EQ(ReadRecordCountReply(*count.Stream()), 2);
    // Closing the cursor frees the query.
    EXPECT_EQ(A->One(qvncqCloseTable, [&](TQVLMemoryStream& S) {
                   WriteCursorID(S, qvncqCloseTable, r.CursorID);
               }).Reply,
              qvncplOperationSucceed);
    EXPECT_EQ(A->QueryCount(), 0u);
}

// A kept SELECT whose result is a plain copy refills that result on every run: each reply
// carries the rows of its own values, none of an earlier run.
TEST_F(SQLFixture, KeptSelectAnswersEachRunWithItsOwnRows) {
    TQVLSQLParams params;
    SetIntParams(params, {{u"K", 2}});
    // Passing parameters is what makes the session keep the statement and return a Handle other
    // than 0. A later request sends an empty SQL text with this Handle and new values.
    const TExecResult first = ExecSQL(*A, u"SELECT K FROM T WHERE K >= :K", false, &params);
    ASSERT_EQ(first.Reply.Reply, qvncplOperationSucceed) << first.Reply.Text();
    ASSERT_NE(first.Head.Handle, 0);
    EXPECT_EQ(first.Rows, (std::vector<TRow>{{V("2")}, {V("3")}}));
    const struct {
        int32_t K;
        std::vector<TRow> Rows;
    } runs[] = {{3, {{V("3")}}}, {9, {}}, {1, {{V("1")}, {V("2")}, {V("3")}}}, {3, {{V("3")}}}};
    // The values make the result shrink to one row, go empty, grow to three and shrink again. Rows
    // left from an earlier run would show at once: after K >= 1 with three rows, K >= 3 must bring
    // back just the row 3.
    for (const auto& r : runs) {
        SetIntParams(params, {{u"K", r.K}});
        const TExecResult again = ExecSQL(*A, u"", false, &params, first.Head.Handle);
        ASSERT_EQ(again.Reply.Reply, qvncplOperationSucceed) << again.Reply.Text();
        EXPECT_EQ(again.Rows, r.Rows) << "K >= " << r.K;
    }
}

TEST_F(SQLFixture, KeptStatementRunsAgainByItsHandleWithNewValues) {
    int onSQL = 0, before = 0;
    S.Server.OnSQL = [&](TQVLServer*, TQVLClientInfo, TQVLSQLParams*, WideString&, bool&) {
        ++onSQL;
    };
    S.Server.BeforeExecuteSQL = [&](TQVLQuery*, TQVLClientInfo, TQVLDatabase*, bool&) { ++before; };
    TQVLSQLParams params;
    SetIntParams(params, {{u"K", 1}});
    const TExecResult first = ExecSQL(*A, u"UPDATE T SET V = 'upd' WHERE K = :K", false, &params);
    ASSERT_EQ(first.Reply.Reply, qvncplOperationSucceed) << first.Reply.Text();
    ASSERT_NE(first.Head.Handle, 0);
    EXPECT_EQ(first.Head.RowsAffected, 1);
    EXPECT_FALSE(first.Head.HasCursor);
    EXPECT_EQ(A->KeptQueryCount(), 1u);

    SetIntParams(params, {{u"K", 2}});
    // The SQL text is empty here, so the statement can be found by its Handle alone. The same
    // UPDATE now hits the row K 2 and again reports one changed row.
    const TExecResult again = ExecSQL(*A, u"", false, &params, first.Head.Handle);
    ASSERT_EQ(again.Reply.Reply, qvncplOperationSucceed) << again.Reply.Text();
    EXPECT_EQ(again.Head.RowsAffected, 1);
    // OnSQL sees the statement when its text arrives, so it fired once; BeforeExecuteSQL fires for
    // both runs. The counts are read before the Rows call below, which would raise them through
    // the same handlers.
    EXPECT_EQ(onSQL, 1);
    EXPECT_EQ(before, 2);
    EXPECT_EQ(Rows(u"SELECT K FROM T WHERE V = 'upd' ORDER BY K"),
              (std::vector<TRow>{{V("1")}, {V("2")}}));

    // A kept SELECT run again asking for a live result has no cursor to serve it: it answers
    // its rows whole, as on its first run.
    SetIntParams(params, {{u"K", 1}});
    const TExecResult select =
        ExecSQL(*A, u"SELECT K, V FROM T WHERE K > :K ORDER BY K", false, &params);
    ASSERT_NE(select.Head.Handle, 0);
    // K 2 already reads 'upd', because the second run of the UPDATE changed it. This SELECT gets a
    // Handle of its own and is kept beside the UPDATE.
    EXPECT_EQ(select.Rows, (std::vector<TRow>{{V("2"), V("upd")}, {V("3"), V(nullptr)}}));
    SetIntParams(params, {{u"K", 2}});
    const TExecResult asLive = ExecSQL(*A, u"", true, &params, select.Head.Handle);
    ASSERT_EQ(asLive.Reply.Reply, qvncplOperationSucceed) << asLive.Reply.Text();
    EXPECT_TRUE(asLive.Head.HasCursor);
    EXPECT_FALSE(asLive.Head.Live);
    EXPECT_EQ(asLive.Rows, (std::vector<TRow>{{V("3"), V(nullptr)}}));
    EXPECT_EQ(A->ServerCursorCount(), 0u);

    // Unprepared, the Handle is gone; unpreparing it again is only reported.
    EXPECT_EQ(A->One(qvncqSQLUnprepareParams, [&](TQVLMemoryStream& S) {
                   WriteSQLUnprepareRequest(S, first.Head.Handle);
               }).Reply,
              qvncplOperationSucceed);
    EXPECT_EQ(A->KeptQueryCount(), 1u); // the SELECT
    const TExecResult gone = ExecSQL(*A, u"", false, &params, first.Head.Handle);
    EXPECT_EQ(gone.Reply.Code(), 60047);
    char hex[16];
    // The error text names the Handle as eight upper-case hex digits, so a Handle of 26 is looked
    // for as "0000001A". The cast to unsigned fits the %X format, and eight digits with the
    // closing zero fit into the 16 bytes.
    std::snprintf(hex, sizeof hex, "%08X", static_cast<uint32_t>(first.Head.Handle));
    EXPECT_NE(gone.Reply.Text().find(hex), std::string::npos) << gone.Reply.Text();
    // Emptied so that the comparison below sees what the second unprepare reports, without entries
    // from the failed run just before it.
    Errors.clear();
    const TReply twice = A->One(qvncqSQLUnprepareParams, [&](TQVLMemoryStream& S) {
        WriteSQLUnprepareRequest(S, first.Head.Handle);
    });
    EXPECT_EQ(twice.Reply, qvncplOperationSucceed);
    EXPECT_TRUE(twice.Data.empty());
    EXPECT_EQ(Errors, (std::vector<std::pair<int32_t, int32_t>>{{60046, 11689}}));
}

TEST_F(SQLFixture, KeptLiveStatementStaysWithItsCursor) {
    TQVLSQLParams params;
    SetIntParams(params, {{u"K", 1}});
    // Parameters together with a live result: the reply carries both a Handle to run the statement
    // again and a CursorID to read from. The cursor and the kept statement share one query from
    // here on.
    const TExecResult r = ExecSQL(*A, u"SELECT * FROM T WHERE K > :K", true, &params);
    ASSERT_EQ(r.Reply.Reply, qvncplOperationSucceed) << r.Reply.Text();
    ASSERT_TRUE(r.Head.Live);
    ASSERT_NE(r.Head.Handle, 0);
    TQVLServerCursor* cursor = A->FindServerCursor(r.CursorID);
    ASSERT_NE(cursor, nullptr);
    // The address is remembered to show later that the run by Handle reuses this very local cursor
    // and does not put another one in its place.
    TQVLLocalCursor* table = cursor->LocalCursor();

    // Run again by Handle: the head only, the client goes on with its cursor.
    SetIntParams(params, {{u"K", 2}});
    // The request does not ask for a live result, yet the answer says Live: the first run settled
    // that, and the open cursor stays in charge.
    const TExecResult again = ExecSQL(*A, u"", false, &params, r.Head.Handle);
    ASSERT_EQ(again.Reply.Reply, qvncplOperationSucceed) << again.Reply.Text();
    EXPECT_TRUE(again.Head.Live);
    // Fails just when something follows a head that announces no cursor, since a client reading by
    // the head would not expect it.
    EXPECT_FALSE(again.Tail && !again.Head.HasCursor);
    EXPECT_EQ(cursor->LocalCursor(), table);
    const TReply count = A->One(qvncqGetRecordCount,
                                [&](TQVLMemoryStream& S) { WriteCursorID(S, qvncqGetRecordCount, r.CursorID); });
    // The old CursorID now counts by the new value: K > 1 gave the rows 2 and 3, K > 2 leaves the
    // row 3. The client sees the new result without opening anything.
    EXPECT_EQ(ReadRecordCountReply(*count.Stream()), 1);

    // Unprepare leaves it with the cursor and says so to OnError.
    Errors.clear();
    EXPECT_EQ(A->One(qvncqSQLUnprepareParams, [&](TQVLMemoryStream& S) {
                   WriteSQLUnprepareRequest(S, r.Head.Handle);
               }).Reply,
              qvncplOperationSucceed);
    // The request is answered with success, but the statement is still kept, because freeing it
    // would take the result away from the open cursor. The record count asked for next proves that
    // the cursor still works.
    EXPECT_EQ(Errors, (std::vector<std::pair<int32_t, int32_t>>{{50872, 50872}}));
    EXPECT_EQ(A->KeptQueryCount(), 1u);
    EXPECT_EQ(A->One(qvncqGetRecordCount, [&](TQVLMemoryStream& S) {
                   WriteCursorID(S, qvncqGetRecordCount, r.CursorID);
               }).Reply,
              qvncplOperationSucceed);
    // A run again that fails frees the statement's result: the cursor's requests fail from
    // then on instead of reading freed memory, and the client closes it.
    TQVLSQLParams bad;
    bad.AddCreated()->SetName(u"K");
    bad.GetValue(0)->SetAsString("not a number");
    // K is an INTEGER column and the value is a text that is no number, so the comparison has to
    // fail while the statement runs. A success ends in the else branch below and is recorded as a
    // failure.
    const TExecResult failed = ExecSQL(*A, u"", true, &bad, r.Head.Handle);
    if (failed.Reply.Reply != qvncplOperationSucceed) {
        EXPECT_EQ(failed.Reply.Code(), 60034);
        // The cursor still exists under its ID but has no result behind it. Each request answers
        // with its own code, 60020 for the record count and 60022 for the move, and the session
        // stays usable.
        EXPECT_EQ(A->One(qvncqGetRecordCount, [&](TQVLMemoryStream& S) {
                       WriteCursorID(S, qvncqGetRecordCount, r.CursorID);
                   }).Code(),
                  60020);
        EXPECT_EQ(A->One(qvncqSetRecNo, [&](TQVLMemoryStream& S) {
                       // The order in the body matters: the cursor ID comes first, the record
                       // number request behind it in the same stream.
                       WriteCursorID(S, qvncqSetRecNo, r.CursorID);
                       WriteSetRecNoRequest(S, {1, -1});
                   }).Code(),
                  60022);
    } else {
        ADD_FAILURE() << "a comparison with a text that is no number ran";
    }
    // Closing the cursor frees it; the Handle is gone.
    A->One(qvncqCloseTable, [&](TQVLMemoryStream& S) { WriteCursorID(S, qvncqCloseTable, r.CursorID); });
    // The close removes the cursor together with the statement it shared, although the failed run
    // had already taken the result. That is why the Handle is unknown in the next request.
    EXPECT_EQ(A->QueryCount(), 0u);
    EXPECT_EQ(ExecSQL(*A, u"", false, &params, r.Head.Handle).Reply.Code(), 60047);

    // A client that leaves with a live cursor, its kept statement and another kept statement:
    // everything goes with the session, nothing is reported.
    ASSERT_TRUE(ExecSQL(*A, u"SELECT * FROM T WHERE K > :K", true, &params).Head.Live);
    ASSERT_NE(ExecSQL(*A, u"UPDATE T SET V = 'z' WHERE K = :K", false, &params).Head.Handle, 0);
    // Two queries are alive: the live SELECT that the cursor uses and the kept UPDATE. Neither is
    // closed or unprepared before the session is destroyed, so its destructor has to release both.
    EXPECT_EQ(A->QueryCount(), 2u);
    Errors.clear();
    A.reset();
    EXPECT_TRUE(Errors.empty());
}

TEST_F(SQLFixture, SQLEventsRewriteRejectBlockAndFailAfterTheChange) {
    // OnSQL replaces the statement: the reply describes the other one.
    S.Server.OnSQL = [](TQVLServer*, TQVLClientInfo, TQVLSQLParams*, WideString& SQL, bool& Abort) {
        if (SQL == u"reject me") Abort = true;
        if (SQL == u"SELECT K FROM T") SQL = u"SELECT V FROM T WHERE K = 1";
    };
    EXPECT_EQ(Rows(u"SELECT K FROM T"), (std::vector<TRow>{{V("one")}}));
    const TExecResult rejected = ExecSQL(*A, u"reject me");
    EXPECT_EQ(rejected.Reply.Code(), 11249);
    EXPECT_EQ(rejected.Reply.Text(), "SQL command was rejected by server");
    // Each handler is removed after its part, so that the next part meets the one event it sets
    // up.
    S.Server.OnSQL = nullptr;

    // BeforeExecuteSQL stops it: nothing runs, nothing is kept.
    S.Server.BeforeExecuteSQL = [](TQVLQuery*, TQVLClientInfo, TQVLDatabase*, bool& Abort) {
        Abort = true;
    };
    TQVLSQLParams params;
    SetIntParams(params, {{u"K", 9}});
    // Parameters are sent on purpose: this statement would be kept if it ran. QueryCount 0 shows
    // that the block also drops the prepared query.
    const TExecResult blocked =
        ExecSQL(*A, u"INSERT INTO T (K, V) VALUES (:K, 'nine')", false, &params);
    EXPECT_EQ(blocked.Reply.Code(), 60034);
    EXPECT_EQ(blocked.Reply.Text(),
              "Error - cannot execute SQL script: Execute SQL script is blocked by database event");
    EXPECT_EQ(A->QueryCount(), 0u);
    S.Server.BeforeExecuteSQL = nullptr;

    // AfterExecuteSQL raises after the change: success, the row stays, OnError hears 50870.
    S.Server.AfterExecuteSQL = [](TQVLQuery*, TQVLClientInfo, TQVLDatabase*) {
        throw EQVLException(777, "handler failed");
    };
    Errors.clear();
    const TExecResult after = ExecSQL(*A, u"INSERT INTO T (K, V) VALUES (5, 'five')");
    EXPECT_EQ(after.Reply.Reply, qvncplOperationSucceed) << after.Reply.Text();
    EXPECT_EQ(after.Head.RowsAffected, 1);
    EXPECT_EQ(Errors, (std::vector<std::pair<int32_t, int32_t>>{{50870, 777}}));
    S.Server.AfterExecuteSQL = nullptr;
    EXPECT_EQ(Rows(u"SELECT V FROM T WHERE K = 5"), (std::vector<TRow>{{V("five")}}));

    // Record events assigned after the client connected fire for its SQL; a veto stops the
    // INSERT.
    std::vector<std::string> inserted;
    // The name is noted before the decision: the first call leaves one entry and passes, the
    // second makes it two and sets Abort. Both calls are therefore listed, while K 7 is missing
    // from the table.
    S.Server.BeforeInsertRecord = [&](TPersistent*, TQVLClientInfo, TQVLDatabase*,
                                      const WideString& Table, const TQVLArrayOfTQVLVariant&,
                                      bool& Abort) {
        inserted.push_back(WideToUtf8(Table));
        Abort = inserted.size() > 1;
    };
    EXPECT_EQ(ExecSQL(*A, u"INSERT INTO T (K, V) VALUES (6, 'six')").Reply.Reply,
              qvncplOperationSucceed);
    EXPECT_EQ(ExecSQL(*A, u"INSERT INTO T (K, V) VALUES (7, 'seven')").Reply.Code(), 60034);
    EXPECT_EQ(inserted, (std::vector<std::string>{"T", "T"}));
    // Removed while the vector it refers to still exists; K > 5 then skips the row of the
    // AfterExecuteSQL part and finds K 6 alone.
    S.Server.BeforeInsertRecord = nullptr;
    EXPECT_EQ(Rows(u"SELECT K FROM T WHERE K > 5"), (std::vector<TRow>{{V("6")}}));
}

TEST_F(SQLFixture, BadRequestsFailAndTheSessionGoesOn) {
    // A body cut after the Handle, wrong SQL, a statement failing while it runs.
    EXPECT_EQ(A->One(qvncqExecSQL, [](TQVLMemoryStream& S) {
                   const int32_t handle = 0;
                   S.WriteBuffer(&handle, 4);
               }).Code(),
              60001);
    EXPECT_EQ(A->One(qvncqExecSQL).Code(), 60001);
    // An unknown word, a missing table and a second row with the primary key 1 share one reply
    // code. None of them may leave a query behind, which the count after them checks.
    EXPECT_EQ(ExecSQL(*A, u"SELEKT * FROM T").Reply.Code(), 60034);
    EXPECT_EQ(ExecSQL(*A, u"SELECT * FROM NOPE").Reply.Code(), 60034);
    EXPECT_EQ(ExecSQL(*A, u"INSERT INTO T (K, V) VALUES (1, 'dup')").Reply.Code(), 60034);
    EXPECT_EQ(A->QueryCount(), 0u);

    // Kept statements within MaxPreparedQueriesPerSession: the one past it does not run.
    S.Server.NetworkSettings().Limits.MaxPreparedQueriesPerSession = 1;
    TQVLSQLParams params;
    SetIntParams(params, {{u"K", 10}});
    EXPECT_NE(ExecSQL(*A, u"INSERT INTO T (K, V) VALUES (:K, 'a')", false, &params).Head.Handle, 0);
    SetIntParams(params, {{u"K", 11}});
    const TExecResult over = ExecSQL(*A, u"INSERT INTO T (K, V) VALUES (:K, 'b')", false, &params);
    EXPECT_EQ(over.Reply.Code(), 60034);
    EXPECT_NE(over.Reply.Text().find("prepared queries"), std::string::npos) << over.Reply.Text();
    // The INSERT that was refused must not have run before the refusal: of K 10 and K 11, the
    // first alone is in the table.
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM T WHERE K >= 10"), (std::vector<TRow>{{V("1")}}));
    EXPECT_EQ(A->KeptQueryCount(), 1u);

    // A live result past MaxCursorsPerSession fails and leaves nothing behind.
    S.Server.NetworkSettings().Limits.MaxCursorsPerSession = 0;
    const TExecResult noCursor = ExecSQL(*A, u"SELECT * FROM T", true);
    EXPECT_EQ(noCursor.Reply.Code(), 60034);
    EXPECT_NE(noCursor.Reply.Text().find("open server cursors"), std::string::npos)
        << noCursor.Reply.Text();
    // The one query left is the kept INSERT from above. The query of the refused SELECT must be
    // gone, or each such failure would leave one more behind.
    EXPECT_EQ(A->QueryCount(), 1u);
    EXPECT_EQ(A->ServerCursorCount(), 0u);

    // Not connected: 60004 for both requests.
    TCapturingSession b(S.Server);
    EXPECT_EQ(ExecSQL(b, u"SELECT * FROM T").Reply.Code(), 60004);
    EXPECT_EQ(b.One(qvncqSQLUnprepareParams, [](TQVLMemoryStream& S) {
                   WriteSQLUnprepareRequest(S, 1);
               }).Code(),
              60004);
}

// Twenty SELECTs over joins, grouping and NULLs answer SQLite's rows through the session.
TEST(ServerSQLDifferential, RemoteSelectsAgreeWithSQLite) {
    TSessionServer s;
    // The runner works in the server's own folder, so the file SRVDIFF.qvl with its tables can be
    // published to the session under the name Diff.
    difftest::Runner runner("SRVDIFF", s.Dir.Path().string());
    const auto v = [](const char* t) { return t ? difftest::Value(t) : difftest::Value(); };
    difftest::Table l{"L",
                      {{"K", "INTEGER"}, {"S", "VARCHAR(10)"}, {"X", "INTEGER"}, {"F", "FLOAT"}},
                      {{"K"}},
                      {}};
    // The data is made to be awkward: K 2 stands three times here and twice in R, NULL keys are on
    // both sides, 5 is missing in R and 4 is missing here. The inner join on K gives 3 x 2 rows
    // for key 2 and one each for 1 and 3, so 8; the left join adds the rows with 5 and NULL, so
    // 10. Letters differ in case too.
    const char* left[][4] = {{"1", "a", "10", "1.5"},  {"2", "b", "20", "2.25"},
                             {"2", "B", "21", "0.5"},  {"3", nullptr, "30", "4"},
                             {nullptr, "c", "40", "8"}, {"5", "e", "50", nullptr},
                             {"2", "b", "22", "1"}};
    for (const auto& r : left) l.Rows.push_back({v(r[0]), v(r[1]), v(r[2]), v(r[3])});
    runner.Load(l);
    difftest::Table r{"R", {{"K", "INTEGER"}, {"S", "VARCHAR(10)"}, {"Y", "INTEGER"}}, {}, {}};
    const char* right[][3] = {{"2", "b", "200"}, {"2", "b", "201"}, {"3", "C", "300"},
                              {"4", "d", "400"}, {nullptr, "c", "500"}, {nullptr, nullptr, "600"},
                              {"1", "A", "100"}};
    for (const auto& x : right) r.Rows.push_back({v(x[0]), v(x[1]), v(x[2])});
    runner.Load(r);

    // Names and files belong together by position, and both must be set before the session
    // connects to Diff.
    s.Server.DatabaseNames = {"Diff"};
    s.Server.DatabaseFileNames = {s.Dir.File("SRVDIFF.qvl")};
    TCapturingSession session(s.Server);
    ASSERT_EQ(session.Connect("Diff").Reply, qvncplOperationSucceed);

    // The third value lists the result columns the ORDER BY sorts by, counted from 0: 0 for L.K, 1
    // for X in "K, X ... ORDER BY X DESC". It is empty for a SELECT without ORDER BY, whose row
    // order SQL leaves open.
    const difftest::Case cases[] = {
        {"SELECT K, S, X FROM L WHERE K IS NULL", "", {}, "", {}},
        {"SELECT K, S FROM L WHERE S IS NOT NULL AND K > 1", "", {}, "", {}},
        {"SELECT L.X, R.Y FROM L JOIN R ON L.K = R.K", "", {}, "", {}},
        {"SELECT L.X, R.Y FROM L LEFT JOIN R ON L.K = R.K", "", {}, "", {}},
        {"SELECT L.X, R.Y FROM L RIGHT JOIN R ON L.K = R.K", "", {}, "", {}},
        {"SELECT L.X, R.Y FROM L FULL JOIN R ON L.K = R.K", "", {}, "", {}},
        {"SELECT L.X, R.Y FROM L JOIN R ON L.S = R.S", "", {}, "", {}},
        {"SELECT L.X, R.Y FROM L, R WHERE L.K = R.K AND R.Y > 200", "", {}, "", {}},
        {"SELECT L.X, R.Y FROM L LEFT JOIN R ON L.K = R.K WHERE R.Y IS NULL", "", {}, "", {}},
        {"SELECT K, COUNT(*) FROM L GROUP BY K", "", {}, "", {}},
        {"SELECT K, SUM(X), MIN(X), MAX(X) FROM L GROUP BY K", "", {}, "", {}},
        {"SELECT S, COUNT(K) FROM L GROUP BY S", "", {}, "", {}},
        {"SELECT K, AVG(F) FROM L GROUP BY K HAVING COUNT(*) > 1", "", {}, "", {}},
        {"SELECT COUNT(*), COUNT(K), COUNT(F), SUM(F) FROM L", "", {}, "", {}},
        {"SELECT R.K, COUNT(L.X) FROM R LEFT JOIN L ON L.K = R.K GROUP BY R.K", "", {}, "", {}},
        {"SELECT L.K, SUM(R.Y) FROM L JOIN R ON L.K = R.K GROUP BY L.K ORDER BY L.K", "", {0},
         "", {}},
        {"SELECT DISTINCT K FROM L", "", {}, "", {}},
        {"SELECT X FROM L WHERE F IS NULL OR K IS NULL", "", {}, "", {}},
        {"SELECT K, X FROM L ORDER BY X DESC", "", {1}, "", {}},
        {"SELECT MAX(X) FROM L WHERE K IS NULL", "", {}, "", {}},
        {"SELECT K FROM L WHERE K IN (SELECT K FROM R)", "", {}, "", {}},
    };
    for (const difftest::Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        const TExecResult got = ExecSQL(session, Utf8ToWide(c.Sql));
        ASSERT_EQ(got.Reply.Reply, qvncplOperationSucceed) << got.Reply.Text();
        ASSERT_TRUE(got.Head.HasCursor);
        EXPECT_FALSE(got.Head.Live);
        // The server runs the text as it stands, SQLite a translated form of it. Compare answers
        // with a description of the difference, so an empty text means agreement and a failure
        // prints what differs.
        EXPECT_EQ(difftest::Compare(got.Rows, runner.Lite(difftest::TranslateForSQLite(c.Sql)),
                                    c.OrderKeys),
                  "");
    }
}

// CREATE and DROP DATABASE FILE from a client ask the server's policy: a file outside the data
// folder is refused, a name without a folder lands in it.
TEST(ServerSQLFiles, DatabaseFilesStayInTheDataFolder) {
    TSessionServer s;
    // The data folder lies one level below the temporary folder, so "../x.qvd" would land in a
    // place the test can look at.
    const std::filesystem::path data = s.Dir.File("data");
    std::filesystem::create_directories(data);
    TSessionServer::Make((data / "sales.qvd").string(), "");
    s.Server.AllowPathsOutsideDataFolder = false;
    s.Server.DatabaseNames = {"Sales"};
    s.Server.DatabaseFileNames = {"sales.qvd"};
    // Without endpoints, listener and maintenance threads the server starts with no network; the
    // session works on the server object directly. The options have to be set before Start.
    s.Server.TransportOptions.OpenEndpoints = false;
    s.Server.TransportOptions.StartListener = false;
    s.Server.TransportOptions.MaintenanceThreads = false;
    s.Server.Start();
    {
        TCapturingSession session(s.Server);
        ASSERT_EQ(session.Connect("Sales").Reply, qvncplOperationSucceed);
        // An absolute path, a way up for a new file and a way up for a drop. The last one names a
        // file beside the data folder, not the published sales.qvd inside it.
        for (const char16_t* sql : {u"CREATE DATABASE FILE '/srv/x.qvd'",
                                    u"CREATE DATABASE FILE '../x.qvd'",
                                    u"DROP DATABASE FILE '../sales.qvd'"}) {
            const TExecResult r = ExecSQL(session, sql);
            EXPECT_EQ(r.Reply.Code(), 60034) << WideToUtf8(sql);
            EXPECT_NE(r.Reply.Text().find("data"), std::string::npos) << r.Reply.Text();
        }
        EXPECT_FALSE(std::filesystem::exists(s.Dir.File("x.qvd")));
        EXPECT_FALSE(std::filesystem::exists("/srv/x.qvd"));

        const TExecResult made = ExecSQL(session, u"CREATE DATABASE FILE 'x.qvd'");
        EXPECT_EQ(made.Reply.Reply, qvncplOperationSucceed) << made.Reply.Text();
        EXPECT_TRUE(std::filesystem::exists(data / "x.qvd"));
        // A relative path is looked up in the working directory of the process, so this shows that
        // the file was made in the data folder and not where the test was started.
        EXPECT_FALSE(std::filesystem::exists("x.qvd"));
        // The drop succeeds for a file that is neither published nor open; the next test covers
        // the files that are.
        const TExecResult dropped = ExecSQL(session, u"DROP DATABASE FILE 'x.qvd'");
        EXPECT_EQ(dropped.Reply.Reply, qvncplOperationSucceed) << dropped.Reply.Text();
        EXPECT_FALSE(std::filesystem::exists(data / "x.qvd"));
    }
    s.Server.Stop();
}

// A client of one published database cannot drop or write over another's file (its rows stay),
// nor a file a session has open, and a symbolic link in the data folder leads nowhere.
TEST(ServerSQLFiles, ClientsCannotTouchPublishedOpenOrLinkedFiles) {
    TSessionServer s;
    const std::filesystem::path data = s.Dir.File("data");
    const std::filesystem::path outside = s.Dir.File("outside");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(outside);
    TSessionServer::Make((data / "DBDemos.qvd").string(), "");
    TSessionServer::Make((data / "Other.qvd").string(), "");
    TSessionServer::Make((data / "held.qvd").string(), "");
    // The target does not exist, and a link may be made all the same. A CREATE that followed it
    // would make evil.qvd in the outside folder, which is checked to be empty at the end.
    std::filesystem::create_symlink(outside / "evil.qvd", data / "link.qvd");
    s.Server.AllowPathsOutsideDataFolder = false;
    s.Server.DatabaseNames = {"DBDemos", "Other"};
    s.Server.DatabaseFileNames = {"DBDemos.qvd", "Other.qvd"};
    s.Server.TransportOptions.OpenEndpoints = false;
    s.Server.TransportOptions.StartListener = false;
    s.Server.TransportOptions.MaintenanceThreads = false;
    s.Server.Start();
    {
        // Leaves one row in Other.qvd as a mark. This session ends before the attempts below, so
        // what protects the file there is that it is published, not that this client still has it
        // open.
        TCapturingSession other(s.Server);
        ASSERT_EQ(other.Connect("Other").Reply, qvncplOperationSucceed);
        ASSERT_EQ(ExecSQL(other, u"CREATE TABLE R (K INTEGER)").Reply.Reply,
                  qvncplOperationSucceed);
        ASSERT_EQ(ExecSQL(other, u"INSERT INTO R VALUES (1)").Reply.Reply, qvncplOperationSucceed);
    }
    // A host's database open on held.qvd: a session has it open.
    TQVLDatabase held(nullptr);
    held.SetDatabaseName("HELD");
    held.SetDatabaseFileName((data / "held.qvd").string());
    held.Open();
    {
        TCapturingSession demos(s.Server);
        ASSERT_EQ(demos.Connect("DBDemos").Reply, qvncplOperationSucceed);
        struct TCase {
            const char16_t* SQL;
            const char* Native;
        };
        // The published files include the client's own DBDemos.qvd. "sub/../Other.qvd" names the
        // same file in another spelling, so comparing the plain text of the names would miss it.
        for (const TCase& c : {TCase{u"DROP DATABASE FILE 'Other.qvd'", "50735"},
                               TCase{u"DROP DATABASE FILE 'sub/../Other.qvd'", "50735"},
                               TCase{u"CREATE DATABASE FILE 'Other.qvd'", "50735"},
                               TCase{u"DROP DATABASE FILE 'DBDemos.qvd'", "50735"},
                               TCase{u"DROP DATABASE FILE 'held.qvd'", "50736"},
                               TCase{u"CREATE DATABASE FILE 'held.qvd'", "50736"},
                               TCase{u"CREATE DATABASE FILE 'link.qvd'", "50737"},
                               TCase{u"DROP DATABASE FILE 'link.qvd'", "50737"}}) {
            SCOPED_TRACE(WideToUtf8(c.SQL));
            const TExecResult r = ExecSQL(demos, c.SQL);
            EXPECT_EQ(r.Reply.Code(), 60034);
            // The reply code is the same for all the cases, so the native code inside the text is
            // what tells the reasons apart.
            EXPECT_NE(r.Reply.Text().find(c.Native), std::string::npos) << r.Reply.Text();
        }
    }
    held.Close();
    EXPECT_TRUE(std::filesystem::exists(data / "held.qvd"));
    // is_symlink looks at the link itself. exists would follow it to the missing target and answer
    // false even with the link in place.
    EXPECT_TRUE(std::filesystem::is_symlink(data / "link.qvd"));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    {
        TCapturingSession other(s.Server);
        ASSERT_EQ(other.Connect("Other").Reply, qvncplOperationSucceed);
        const TExecResult rows = ExecSQL(other, u"SELECT COUNT(*) FROM R");
        // The size is asserted first because the next line reads row 0. A count of 1 means that
        // table R and its row outlived the attempts to drop and recreate the file.
        ASSERT_EQ(rows.Rows.size(), 1u) << rows.Reply.Text();
        EXPECT_EQ(rows.Rows[0][0], TValue("1"));
    }
    s.Server.Stop();
}

// Two sessions on their own threads run kept INSERTs, a live SELECT and read-only SELECTs on
// one table of one database: every row arrives once and each session's statements stay its own.
TEST(ServerSQLConcurrency, TwoSessionsRunKeptStatementsOnOneTable) {
    TSessionServer s;
    constexpr int32_t PerSession = 40;
    {
        // The table is created and this session gone before the threads start, so neither of them
        // depends on the other for it.
        TCapturingSession setup(s.Server);
        ASSERT_EQ(setup.Connect("Sales").Reply, qvncplOperationSucceed);
        ASSERT_EQ(ExecSQL(setup, u"CREATE TABLE C (K INTEGER PRIMARY KEY, W INTEGER)").Reply.Reply,
                  qvncplOperationSucceed);
    }
    // Each thread writes to the list at its own index, so no lock is needed. The main thread reads
    // them after both joins.
    std::vector<std::string> faults[2];
    const auto run = [&](int32_t Who) {
        TCapturingSession session(s.Server);
        std::vector<std::string>& fault = faults[Who];
        if (session.Connect("Sales").Reply != qvncplOperationSucceed) {
            fault.push_back("connect");
            return;
        }
        TQVLSQLParams params;
        // The keys of the two threads cannot collide: session 0 uses 0 to 39, session 1 uses 1000
        // to 1039. W tells later whose row it is.
        SetIntParams(params, {{u"K", Who * 1000}, {u"W", Who}});
        const TExecResult first =
            ExecSQL(session, u"INSERT INTO C (K, W) VALUES (:K, :W)", false, &params);
        if (first.Head.Handle == 0) fault.push_back("not kept: " + first.Reply.Text());
        // This cursor stays open on C while both threads insert, so the writes have to get along
        // with a live result. In session 1 it even covers the rows of the other thread, as W = 0
        // is fixed.
        const TExecResult live = ExecSQL(session, u"SELECT * FROM C WHERE W = 0", true);
        if (!live.Head.Live) fault.push_back("not live: " + live.Reply.Text());
        // Starts at 1 because the first request already inserted the key for 0; with 39 runs by
        // Handle that makes 40 rows.
        for (int32_t i = 1; i < PerSession; ++i) {
            SetIntParams(params, {{u"K", Who * 1000 + i}, {u"W", Who}});
            const TExecResult r = ExecSQL(session, u"", false, &params, first.Head.Handle);
            if (r.Reply.Reply != qvncplOperationSucceed || r.Head.RowsAffected != 1)
                fault.push_back("insert " + std::to_string(i) + ": " + r.Reply.Text());
            if (i % 10 == 0) {
                const TExecResult mine = ExecSQL(
                    session, u"SELECT COUNT(*) FROM C WHERE W = " + Utf8ToWide(std::to_string(Who)));
                // After step i the session has i + 1 rows of its own, for example 11 at i = 10.
                // The filter on W keeps the number independent of how far the other thread has
                // come.
                if (mine.Rows != std::vector<TRow>{{TValue(std::to_string(i + 1))}})
                    fault.push_back("count after " + std::to_string(i));
            }
        }
        // What remains is the kept INSERT and the cursor of the live SELECT. The counting SELECTs
        // had no parameters and must not have added to either.
        if (session.KeptQueryCount() != 1 || session.ServerCursorCount() != 1)
            fault.push_back("kept statements or cursors");
    };
    std::thread a(run, 0), b(run, 1);
    // Both joins come before the lists and the table are read; the threads also use s and faults
    // by reference, which must outlive them.
    a.join();
    b.join();
    EXPECT_EQ(faults[0], std::vector<std::string>{});
    EXPECT_EQ(faults[1], std::vector<std::string>{});
    TCapturingSession check(s.Server);
    ASSERT_EQ(check.Connect("Sales").Reply, qvncplOperationSucceed);
    std::vector<TRow> groups = ExecSQL(check, u"SELECT W, COUNT(*) FROM C GROUP BY W").Rows;
    // GROUP BY alone promises no order, so the groups are sorted before they are compared: W 0 and
    // W 1 with 40 rows each. A lost or doubled insert would change one of the counts.
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups,
              (std::vector<TRow>{{TValue("0"), TValue(std::to_string(PerSession))},
                                 {TValue("1"), TValue(std::to_string(PerSession))}}));
}

} // namespace
} // namespace qvl
