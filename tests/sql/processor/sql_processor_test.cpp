/*
 * Runs SQL scripts through the processor with a fake statement registered for each statement kind,
 * so the results depend only on how commands are dispatched, run and kept. The fixture fills an
 * in-memory table T with A = 1, 2, 3 and registers factories whose statements write into one
 * shared Journal. Dispatch pushes a single command through the base processor, while Script builds
 * the Runner that a test then opens. The statements hold references to the Journal, borrow the
 * Runner's parameters and open cursors on the database, so TearDown drops the Runner before the
 * factories and the database.
 */
#include "sql/processor/sql_processors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "sql/sql_startup.h"
#include "sql/statements/nesting_guard.h"
#include "sqlexpr/expression.h"
#include "storage/session/cursor.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

// What the fake statements saw.
struct Journal {
    // Filled by Parse, not by the constructor, so its size counts parses. A size that stays the
    // same over another open proves that kept statements were reused.
    std::vector<std::pair<TQVLStatementKind, std::u16string>> Made; // kind, token started on
    // Raised by the constructor and lowered by the destructor, so 0 after a failure means that no
    // statement was leaked.
    int32_t Alive = 0;
    int32_t Runs = 0;
    int32_t ParamUpdates = 0;
    // Borrowed from the fixture, which sets it once the database is open; the fake SELECT makes
    // its cursor from it.
    TQVLDatabase* Db = nullptr;
};

// A statement of any kind. It reads its command to the end; at run time:
//   SELECT ...          answers a cursor on table T and reads T
//   DELETE n | :p       affects n rows (or the value of parameter p)
//   UPDATE ...          fails with 12345 once it runs
// Every other kind affects no rows and answers no cursor.
class TFakeStatement : public TQVLSQLCommand {
public:
    TFakeStatement(TQVLStatementKind Kind, TQVLLexer& Lexer, const TQVLSQLDatabaseParams& Params,
                   Journal& J)
        : TQVLSQLCommand(&Lexer, Params, nullptr), FKind(Kind), FJ(J) {
        ++FJ.Alive;
    }
    ~TFakeStatement() override { --FJ.Alive; }
    // The current token is the one the processor stopped on, which is how a test learns where a
    // statement starts. Reading on to the end of the command consumes each clause, and the last
    // integer wins: DELETE 2 leaves FRows at 2.
    void Parse() override {
        GetCurrentToken();
        FJ.Made.emplace_back(FKind, Token.Text);
        while (GetNextToken()) {
            if (Token.TokenType == tktInt) FRows = std::stoi(WideToUtf8(Token.Text));
            if (Token.TokenType == tktParameter) FParam = Token.Text;
        }
    }
    void UpdateParams(TQVLSQLParams* SQLParams) override {
        ++FJ.ParamUpdates;
        TQVLSQLCommand::UpdateParams(SQLParams);
    }
    // ReadOnly is written only by the SELECT branch; the other kinds leave the caller's value
    // alone. The row count is reset first because a kept statement runs again on the next open.
    void ExecSQL(bool, bool, bool& ReadOnly) override {
        ++FJ.Runs;
        RowsAffected = 0;
        if (FKind == skUpdate) throw EQVLException(12345, "boom");
        if (FKind == skDelete) {
            RowsAffected = FRows;
            if (!FParam.empty()) {
                TQVLSQLParam* p = nullptr;
                // The value is looked up at run time, so a change of n from 2 to 9 shows up
                // without another parse. A missing parameter gives -1, which would spoil the
                // script's total visibly.
                if (FRunParams != nullptr) p = FRunParams->GetParamByName(FParam);
                RowsAffected = p != nullptr ? p->GetAsInteger() : -1;
            }
        }
        // SELECT arrives as skUnion, as do GET and a query in parentheses; see the dispatch table
        // below.
        if (FKind == skUnion) {
            FCursor = FJ.Db->GetHandle()->CreateCursor(u"T", false);
            FCursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
            // Leaves the cursor away from its start, so a test that then reads A = 1 as the next
            // row proves the processor moved it back before the first row.
            FCursor->InternalLast();
            ReadOnly = true;
        }
    }
    TQVLCursor* GetResultCursor() override { return FCursor.get(); }
    // Hands the cursor over and leaves FCursor null, whereas GetResultCursor only lends it.
    std::unique_ptr<TQVLCursor> TakeResultCursor() override { return std::move(FCursor); }
    void GetTableNames(TQVLBaseSession*, TQVLWideStringList* Names) override {
        Names->Add(u"T", true);
    }

    // Borrowed from the Runner when the factory makes the statement; null when no Runner exists,
    // as in the tests that only call Dispatch.
    TQVLSQLParams* FRunParams = nullptr;

private:
    TQVLStatementKind FKind;
    Journal& FJ;
    int32_t FRows = 0;
    std::u16string FParam;
    std::unique_ptr<TQVLCursor> FCursor;
};

// Gives SQLMEM1, SQLMEM2 and so on, so tests in one process do not meet each other's in-memory
// database.
AnsiString NextName() {
    static std::atomic<int32_t> next{0};
    return "SQLMEM" + std::to_string(++next);
}

using testkit::CodeOf;

class SQLProcessorTest : public ::testing::Test {
protected:
    // The services start before the database opens, and the database must be open before T can be
    // created in it under the same name.
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Name = NextName();
        Db->SetInMemory(true);
        Db->SetDatabaseName(Name);
        Db->Open();
        J.Db = Db.get();
        TQVLTable t(nullptr);
        t.SetInMemory(true);
        t.SetDatabaseName(Name);
        t.SetTableName(u"T");
        t.FieldDefs().Add(u"A", ftInteger, 0, false);
        t.CreateTable();
        t.Open();
        for (int a : {1, 2, 3}) {
            t.Append();
            t.FieldByName(u"A")->SetAsInteger(a);
            t.Post();
        }
        t.Close();
        // Done after StartSQL, so these factories are the last ones set for their kinds.
        for (int k = 0; k < skStatementKindCount; ++k) {
            const auto kind = static_cast<TQVLStatementKind>(k);
            SetStatementFactory(kind, [this, kind](TQVLLexer& Lexer,
                                                   const TQVLSQLDatabaseParams& Params, void*) {
                auto s = std::make_unique<TFakeStatement>(kind, Lexer, Params, J);
                // Runner is read when a statement is made, not when the factory is registered, so
                // each statement sees the parameters of the script then in use.
                s->FRunParams = Runner ? &Runner->GetSQLParams() : nullptr;
                return TQVLSQLCommand::Build(std::move(s));
            });
        }
    }
    // The factories capture this fixture, so they are cleared before it goes away. The Runner goes
    // first because its statements may still hold a cursor on the open database.
    void TearDown() override {
        Runner.reset();
        for (int k = 0; k < skStatementKindCount; ++k)
            SetStatementFactory(static_cast<TQVLStatementKind>(k), nullptr);
        Db->Close();
        StopDatasets();
    }
    // The processor over the script, on the test database.
    TQVLLocalSQLProcessor& Script(const WideString& Sql) {
        // Replaces the previous Runner, so a reference returned by an earlier call is dead from
        // here on.
        Runner = std::make_unique<TQVLLocalSQLProcessor>(nullptr, false);
        Runner->FDefaultDatabaseParams.Session = Db->GetHandle();
        Runner->PrepareStatement(Sql);
        return *Runner;
    }
    // The kind and start token of the one command Sql, or the code it raises.
    int32_t Dispatch(const WideString& Sql) {
        // Forgets earlier commands, so Made[0] belongs to this one. The lexer has to be moved onto
        // the command before its first token can be read. A result of 0 means that nothing was
        // raised.
        J.Made.clear();
        TQVLLexer lexer(Sql, nullptr);
        lexer.GetNextCommand();
        TToken token;
        lexer.GetCurrentToken(token);
        TQVLBaseSQLProcessor p(nullptr, nullptr);
        return CodeOf([&] { p.ParseSQLCommand(lexer, token); });
    }
    Journal J;
    std::unique_ptr<TQVLDatabase> Db;
    std::unique_ptr<TQVLLocalSQLProcessor> Runner;
    AnsiString Name;
};

TEST_F(SQLProcessorTest, DispatchRaisesTheCodeOfEachBadStart) {
    const struct {
        const char16_t* Sql;
        int32_t Code;
    } cases[] = {
        {u"DROP", 30150},           {u"ALTER VIEW v", 30151}, {u"EXECUTE x", 12176},
        {u"EMPTY", 12460},          {u"foo 1", 30154},        {u"COMMENT x", 30153},
        {u"RESULT 1", 30154},       {u"CREATE", 30148},       {u"CREATE SEQUENCE s", 30147},
        {u"DROP 1", 30149},         {u"ALTER", 30152},        {u"EXECUTE", 12177},
        {u"EMPTY INDEX i", 12459},  {u"RENAME", 30353},       {u"RENAME TABLE", 30353},
        {u"'text' x", 30154},       {u"1 + 2", 30154},
    };
    // A keyword with nothing after it and one with a wrong follower may have different codes: DROP
    // gives 30150 but DROP 1 gives 30149. RESULT 1 fails as an unknown start because RESULT opens
    // an assignment only when := follows.
    for (const auto& c : cases) EXPECT_EQ(Dispatch(c.Sql), c.Code) << WideToUtf8(c.Sql);
}

TEST_F(SQLProcessorTest, DispatchReachesTheStatementOnItsFirstToken) {
    const struct {
        const char16_t* Sql;
        TQVLStatementKind Kind;
        const char16_t* Start;
    } cases[] = {
        {u"x := 1", skAssign, u"x"},
        {u"RESULT := 1", skAssign, u"RESULT"},
        {u"(SELECT a FROM t)", skUnion, u"("},
        {u"SELECT a FROM t", skUnion, u"SELECT"},
        {u"GET a", skUnion, u"GET"},
        {u"CREATE UNIQUE INDEX i ON t (a)", skCreateIndex, u"UNIQUE"},
        {u"CREATE PROCEDURE p", skCreateStoredFunction, u"PROCEDURE"},
        {u"DROP DATABASE d", skDropDatabase, u"DATABASE"},
        {u"ALTER FUNCTION f", skAlterStoredFunction, u"FUNCTION"},
        {u"EXECUTE PROCEDURE p", skExecuteStoredFunction, u"PROCEDURE"},
        {u"EMPTY TABLE t", skEmptyTable, u"TABLE"},
        {u"RENAME t TO u", skRenameTable, u"t"},
        {u"RENAME TABLE t TO u", skRenameTable, u"t"},
        {u"START TRANSACTION", skStartTransaction, u"START"},
        {u"BEGIN END", skBeginEnd, u"BEGIN"},
    };
    // Where a second word picks the kind, the statement starts on that word: CREATE UNIQUE INDEX
    // starts on UNIQUE. RENAME skips an optional TABLE, so both spellings start on t.
    for (const auto& c : cases) {
        ASSERT_EQ(Dispatch(c.Sql), 0) << WideToUtf8(c.Sql);
        ASSERT_EQ(J.Made.size(), 1u);
        EXPECT_EQ(J.Made[0].first, c.Kind) << WideToUtf8(c.Sql);
        EXPECT_EQ(J.Made[0].second, c.Start) << WideToUtf8(c.Sql);
    }
    // A kind nothing makes names its class.
    SetStatementFactory(skCommit, nullptr);
    EXPECT_EQ(Dispatch(u"COMMIT"), 50622);
}

TEST_F(SQLProcessorTest, ScriptAddsRowsAndReturnsTheLastCursor) {
    TQVLLocalSQLProcessor& p = Script(u"DELETE 2; SELECT A FROM T; DELETE 5");
    EXPECT_EQ(p.OpenQuery(nullptr), nullptr); // the last statement yields none
    // 2 + 0 + 5: the total runs over the whole script, and the SELECT in the middle adds nothing.
    EXPECT_EQ(p.FRowsAffected, 7);
    EXPECT_EQ(J.Alive, 1); // only the last statement stays

    TQVLLocalSQLProcessor& q = Script(u"DELETE 4; SELECT A FROM T;");
    TQVLWideStringList names;
    TQVLCursor* c = q.OpenQuery(&names);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(q.FRowsAffected, 4);
    EXPECT_TRUE(q.FReadOnly);
    // Before its first row: the next row read is the first one.
    uint8_t* buffer = c->AllocateRecordBuffer();
    // The cursor works on the buffer set here. It is detached again before the buffer is freed, so
    // the cursor never points at released memory.
    c->FCurrentRecordBuffer = buffer;
    EXPECT_EQ(c->GetRecordBuffer(grmNext), grrOK);
    TQVLVariant first;
    c->GetFieldValue(first, 0, false, true);
    EXPECT_EQ(first.GetAsInteger(), 1);
    c->FCurrentRecordBuffer = nullptr;
    c->FreeRecordBuffer(buffer);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names.GetStrings(0), u"T");

    // An empty command ends nothing: both statements around it run.
    J.Made.clear();
    TQVLLocalSQLProcessor& e = Script(u"SELECT A FROM T;; DELETE 3");
    e.OpenQuery(nullptr);
    EXPECT_EQ(J.Made.size(), 2u);
    EXPECT_EQ(e.FRowsAffected, 3);

    TQVLLocalSQLProcessor& blank = Script(u"");
    EXPECT_EQ(blank.OpenQuery(nullptr), nullptr);
    EXPECT_EQ(blank.FRowsAffected, 0);
}

TEST_F(SQLProcessorTest, ParametersParseOnceAndUpdateOnlyOnChange) {
    TQVLLocalSQLProcessor& p = Script(u"DELETE :n; SELECT A FROM T");
    // Added after the script is prepared and before the first open, so the parameter is there when
    // DELETE :n first runs.
    TQVLSQLParam* n = p.GetSQLParams().AddCreated();
    n->SetName(u"n");
    n->SetAsInteger(2);
    ASSERT_NE(p.OpenQuery(nullptr), nullptr);
    EXPECT_EQ(p.FRowsAffected, 2);
    EXPECT_EQ(J.Made.size(), 2u);
    ASSERT_NE(p.GetQueryList(), nullptr);
    // With more than one statement kept, they sit in the list and the single query stays null.
    EXPECT_EQ(p.GetQuery(), nullptr);

    ASSERT_NE(p.OpenQuery(nullptr), nullptr); // same value: no update
    EXPECT_EQ(J.ParamUpdates, 0);
    n->SetAsInteger(9);
    ASSERT_NE(p.OpenQuery(nullptr), nullptr);
    EXPECT_EQ(J.ParamUpdates, 2); // each kept statement once
    EXPECT_EQ(p.FRowsAffected, 9);
    EXPECT_EQ(J.Made.size(), 2u); // not parsed again
    // Three opens of two statements each; the unchanged value saved the update, not the run.
    EXPECT_EQ(J.Runs, 6);

    // A script without parameters parses again on every open.
    TQVLLocalSQLProcessor& q = Script(u"DELETE 1");
    q.OpenQuery(nullptr);
    q.OpenQuery(nullptr);
    EXPECT_EQ(J.Made.size(), 4u);
}

TEST_F(SQLProcessorTest, FailureMidScriptFreesEverythingAndParsesAgain) {
    TQVLLocalSQLProcessor& p = Script(u"DELETE :n; UPDATE x; SELECT A FROM T");
    TQVLSQLParam* n = p.GetSQLParams().AddCreated();
    n->SetName(u"n");
    n->SetAsInteger(3);
    EXPECT_EQ(CodeOf([&] { p.OpenQuery(nullptr); }), 12345);
    // This mark makes the next open start from the text again instead of running statements that
    // were freed.
    EXPECT_TRUE(p.FNeverOpened);
    EXPECT_EQ(p.GetQuery(), nullptr);
    EXPECT_EQ(p.GetQueryList(), nullptr);
    EXPECT_EQ(J.Alive, 0);
    EXPECT_EQ(p.FRowsAffected, 3); // what ran before the failure
    EXPECT_EQ(CodeOf([&] { p.OpenQuery(nullptr); }), 12345);
    // Two opens parsed DELETE and UPDATE each time, 2 x 2 = 4. SELECT is missing from the count
    // because a command is parsed only after the one before it has run.
    EXPECT_EQ(J.Made.size(), 4u); // parsed again

    // A parse error in a later command: the same.
    TQVLLocalSQLProcessor& q = Script(u"DELETE 1; foo");
    EXPECT_EQ(CodeOf([&] { q.OpenQuery(nullptr); }), 30154);
    EXPECT_TRUE(q.FNeverOpened);
    EXPECT_EQ(J.Alive, 0);
}

TEST_F(SQLProcessorTest, StatementsRunUnderMarksInsideATransaction) {
    Db->StartTransaction();
    TQVLBaseSession* s = Db->GetHandle();
    TQVLLocalSQLProcessor& p = Script(u"DELETE 1; UPDATE x");
    EXPECT_EQ(CodeOf([&] { p.OpenQuery(nullptr); }), 12345);
    EXPECT_EQ(s->GetStatementLevel(), 0); // released and rolled back, none left open
    // The failure undoes the statement's own mark but leaves the explicit transaction to the
    // caller, who ends it below.
    EXPECT_TRUE(Db->GetInTransaction());
    Db->Rollback();
}

TEST_F(SQLProcessorTest, QueryComponentRunsThroughTheLocalProcessor) {
    TQVLQuery q(nullptr);
    q.SetInMemory(true);
    q.SetDatabaseName(Name);
    q.SetSQL(u"DELETE 2; DELETE 3");
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 5);
    q.SetSQL(u"foo");
    EXPECT_EQ(CodeOf([&] { q.ExecSQL(); }), 30154);
}

TEST_F(SQLProcessorTest, TokenLeftAndNestingLimitRaise) {
    // A statement whose parser stops early: the helper names the token left.
    struct TShort : TQVLSQLCommand {
        using TQVLSQLCommand::TQVLSQLCommand;
        void Parse() override {
            GetCurrentToken(); // COMMIT
            GetNextToken();    // WORK, the last clause
            // Steps past WORK. For COMMIT WORK there is nothing more to read; for COMMIT WORK now
            // it lands on now, which the check refuses with 50621.
            GetNextToken();
            CheckNoTokenLeft();
        }
        void ExecSQL(bool, bool, bool&) override {}
    };
    SetStatementFactory(skCommit, [](TQVLLexer& L, const TQVLSQLDatabaseParams& P, void*) {
        return TQVLSQLCommand::Build(std::make_unique<TShort>(&L, P, nullptr));
    });
    EXPECT_EQ(Dispatch(u"COMMIT WORK"), 0);
    EXPECT_EQ(Dispatch(u"COMMIT WORK now"), 50621);

    std::vector<std::unique_ptr<TQVLSQLNestingGuard>> levels;
    EXPECT_EQ(CodeOf([&] {
                  // One attempt more than the limit allows. The guard that throws is not counted,
                  // so the level stays at the limit, and the vector keeps the earlier guards alive
                  // until it is cleared.
                  for (int i = 0; i <= QVLMaxSQLGuardLevels; ++i)
                      levels.push_back(std::make_unique<TQVLSQLNestingGuard>());
              }),
              50620);
    EXPECT_EQ(TQVLSQLNestingGuard::CurrentLevel(), QVLMaxSQLGuardLevels);
    levels.clear();
    EXPECT_EQ(TQVLSQLNestingGuard::CurrentLevel(), 0);
}

} // namespace
} // namespace qvl
