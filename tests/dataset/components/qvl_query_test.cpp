/*
 * Drives TQVLQuery with a fake statement in place of the SQL engine, so a test can see exactly
 * what the component hands to a statement and when it creates and frees one. The fixture installs
 * a factory that gives each query a TFakeProcessor, which logs into the fixture's Journal and
 * answers with a cursor on a small memory table. Tests then compare the journal with the state the
 * query reports: prepared, active, flags and affected rows. The factory holds the fixture's
 * address, so it is installed in SetUp and removed in TearDown.
 */
#include "dataset/components/qvl_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/qvl_table.h"
#include "dataset/components/session.h"
#include "dataset/datasets.h"
#include "dataset/framework/db_common.h"
#include "sqlexpr/expression.h"
#include "tests/support/step_errors.h"

namespace qvl {
namespace {

// What the fake statements saw, shared by every statement of a test.
struct Journal {
    std::vector<WideString> Prepared;
    std::vector<std::vector<std::pair<WideString, WideString>>> Params; // per run
    // Made equal to Freed means that no fake statement is alive, which is how the tests detect one
    // left behind.
    int32_t Made = 0;
    int32_t Freed = 0;
    // The count each run reports as affected rows. It has no relation to the rows the cursor
    // delivers, and tests change it between runs.
    int64_t Rows = 3;
    // When false, OpenQuery answers nil, like a statement that has no result set.
    bool WithCursor = true;
    // Not owned: the fixture's database, which must be set and open before a query runs, as the
    // cursor is created from its handle.
    TQVLDatabase* Db = nullptr;
    WideString Table = u"Q";
};

// A statement that records text and parameters and answers a cursor on a memory table, or nil.
class TFakeProcessor : public TQVLSQLProcessor {
public:
    // The journal is kept by reference and has to outlive the statement. It does, since it is a
    // fixture member while the queries are locals of the test body.
    TFakeProcessor(TQVLQuery* Query, Journal& J) : TQVLSQLProcessor(Query), FJ(J) { ++FJ.Made; }
    ~TFakeProcessor() override { ++FJ.Freed; }
    // The base call comes first, then the text and parameters are logged as this run sees them.
    // Values are logged as text, so a NULL parameter and the string "NULL" look the same in the
    // journal.
    TQVLCursor* OpenQuery(TQVLWideStringList* TableNames) override {
        TQVLSQLProcessor::OpenQuery(TableNames);
        if (FJ.Prepared.empty() || FJ.Prepared.back() != GetSQLText())
            FJ.Prepared.push_back(GetSQLText());
        std::vector<std::pair<WideString, WideString>> p;
        TQVLSQLParams& params = GetSQLParams();
        for (int32_t i = 0; i < params.GetCount(); ++i)
            p.emplace_back(params[i]->GetName(),
                           params[i]->GetIsNull() ? u"NULL" : params[i]->GetAsWideString());
        FJ.Params.push_back(p);
        // Set ahead of the return without a cursor, so that such runs report a count too.
        FRowsAffected = FJ.Rows;
        // The previous run's cursor goes before a new one is made, and a run without a cursor
        // leaves none behind.
        FCursor.reset();
        if (!FJ.WithCursor) return nullptr;
        FCursor = FJ.Db->GetHandle()->CreateCursor(FJ.Table, false);
        FCursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        // Rows that match the first parameter's value, when there is one.
        if (params.GetCount() > 0 && !params[0]->GetIsNull())
            FCursor->ActivateFilters(u"A = " + params[0]->GetAsWideString(), false, false);
        // FCursor keeps ownership, so the pointer is good only until the next run or the end of
        // this statement. A query must not stay open beyond either.
        return FCursor.get();
    }

private:
    Journal& FJ;
    std::unique_ptr<TQVLCursor> FCursor;
};

// Each call gives a new name (QMEM1, QMEM2 and so on), so no two tests of a process meet in the
// same memory database.
AnsiString NextName() {
    static std::atomic<int32_t> next{0};
    return "QMEM" + std::to_string(++next);
}

using testkit::CodeOf;
using testkit::DbErrorOf;

class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Name = NextName();
        Db->SetInMemory(true);
        Db->SetDatabaseName(Name);
        Db->Open();
        J.Db = Db.get();
        TQVLTable t(nullptr);
        t.SetInMemory(true);
        t.SetDatabaseName(Name);
        t.SetTableName(u"Q");
        t.FieldDefs().Add(u"A", ftInteger, 0, false);
        t.CreateTable();
        t.Open();
        // The repeated 2 tells filters apart: A = 1 gives one row, A = 2 gives two, and no filter
        // gives all four.
        for (int a : {1, 2, 2, 3}) {
            t.Append();
            t.FieldByName(u"A")->SetAsInteger(a);
            t.Post();
        }
        t.Close();
        // The lambda captures the fixture, so the factory must not stay installed after the test.
        SetSQLProcessorFactory([this](TQVLQuery* Q, bool, TQVLBaseSession* Remote) {
            EXPECT_EQ(Remote, nullptr);
            return std::make_unique<TFakeProcessor>(Q, J);
        });
    }
    void TearDown() override {
        SetSQLProcessorFactory(nullptr);
        Db->Close();
        StopDatasets();
    }
    // Gives a closed, unprepared query on the fixture's database, found by its name.
    std::unique_ptr<TQVLQuery> Query(const WideString& Sql) {
        auto q = std::make_unique<TQVLQuery>(nullptr);
        q->SetInMemory(true);
        q->SetDatabaseName(Name);
        q->SetSQL(Sql);
        return q;
    }
    Journal J;
    std::unique_ptr<TQVLDatabase> Db;
    AnsiString Name;
};

TEST_F(QueryTest, PositionalAndNamedParametersReachTheStatement) {
    auto q = Query(u"SELECT * FROM Q WHERE A = ? OR A = ? OR A = ?");
    ASSERT_EQ(q->ParamCount(), 3);
    // Positional markers are replaced by generated names in the text, and the statement receives
    // those same names. The third parameter is never set and arrives as NULL.
    EXPECT_EQ(q->Text().find(u'?'), WideString::npos);
    q->Params().Items(0)->SetAsInteger(1);
    q->Params().Items(1)->SetAsWideString(u"x");
    q->ExecSQL();
    ASSERT_EQ(J.Params.size(), 1u);
    ASSERT_EQ(J.Params[0].size(), 3u);
    EXPECT_EQ(J.Params[0][0].second, u"1");
    EXPECT_EQ(J.Params[0][1].second, u"x");
    EXPECT_EQ(J.Params[0][2].second, u"NULL");
    EXPECT_EQ(J.Params[0][0].first, q->Params().Items(0)->Name);

    // A change of text keeps the values of names that stay.
    auto n = Query(u"UPDATE Q SET A = :x WHERE A = :y");
    n->ParamByName(u"x")->SetAsInteger(5);
    n->ParamByName(u"y")->SetAsInteger(6);
    // Parameters are matched by name across the change: x keeps 5, y is gone, and z starts as NULL
    // although it takes the place of y.
    n->SetSQL(u"UPDATE Q SET A = :x WHERE A = :z");
    ASSERT_EQ(n->ParamCount(), 2);
    EXPECT_EQ(n->ParamByName(u"x")->AsInteger(), 5);
    EXPECT_TRUE(n->ParamByName(u"z")->IsNull());
}

// A prepared statement run again gets each run's names and values, of any kind, NULL included,
// and as many parameters as the query has at that run.
TEST_F(QueryTest, EveryRunPassesItsOwnParameterNamesAndValues) {
    auto q = Query(u"UPDATE Q SET A = :x WHERE A = :y");
    q->Prepare();
    q->ParamByName(u"x")->SetAsInteger(5);
    q->ParamByName(u"y")->SetAsWideString(u"abc");
    q->ExecSQL();
    q->ParamByName(u"x")->Clear();
    q->ParamByName(u"y")->SetAsInteger(7);
    q->ExecSQL();
    // Only the parameter is renamed, not the text, and the next run must still pass z without a
    // new Prepare.
    q->Params().Items(1)->Name = u"z";
    q->Params().Items(1)->SetAsWideString(u"a");
    q->ExecSQL();
    q->Params().Items(0)->SetAsInteger(123456789);
    q->Params().Items(1)->SetAsWideString(u"a longer text");
    // A parameter that the text does not mention is passed as well, so the fourth run has three.
    q->Params().CreateParam(ftInteger, u"w", ptInput)->SetAsInteger(1);
    q->ExecSQL();
    using TRun = std::vector<std::pair<WideString, WideString>>;
    const std::vector<TRun> want = {{{u"x", u"5"}, {u"y", u"abc"}},
                                    {{u"x", u"NULL"}, {u"y", u"7"}},
                                    {{u"x", u"NULL"}, {u"z", u"a"}},
                                    {{u"x", u"123456789"}, {u"z", u"a longer text"}, {u"w", u"1"}}};
    EXPECT_EQ(J.Params, want);
}

TEST_F(QueryTest, RowsAffectedFollowsThePreparedState) {
    auto q = Query(u"UPDATE Q SET A = 1");
    EXPECT_EQ(q->RowsAffected(), -1);
    q->ExecSQL();
    // Without Prepare, ExecSQL makes a statement for this one run and frees it, yet the count of 3
    // stays readable.
    EXPECT_FALSE(q->GetPrepared());
    EXPECT_EQ(q->RowsAffected(), 3);
    EXPECT_EQ(J.Made, J.Freed);
    EXPECT_EQ(q->DBFlags(), 0);

    q->Prepare();
    EXPECT_EQ(q->RowsAffected(), 0); // the new statement's own count
    J.Rows = 7;
    q->ExecSQL();
    EXPECT_TRUE(q->GetPrepared());
    EXPECT_EQ(q->RowsAffected(), 7);
    // 2^40 is far beyond 32 bits. The run itself goes through; the error is raised when the count
    // is read.
    J.Rows = int64_t(1) << 40;
    q->ExecSQL();
    EXPECT_EQ(CodeOf([&] { q->RowsAffected(); }), 50601);
    q->UnPrepare();
    EXPECT_EQ(q->RowsAffected(), -1);
    EXPECT_EQ(J.Made, J.Freed);
    EXPECT_EQ(q->DBFlags(), 0);
}

TEST_F(QueryTest, OpeningWithoutCursorAndVetoLeaveTheQueryClosed) {
    J.WithCursor = false;
    auto q = Query(u"INSERT INTO Q VALUES (1)");
    // Open had prepared the query by itself, so on failure it must also free that statement.
    EXPECT_EQ(CodeOf([&] { q->Open(); }), 20001);
    EXPECT_FALSE(q->Active());
    EXPECT_FALSE(q->GetPrepared());
    EXPECT_EQ(J.Made, J.Freed);

    J.WithCursor = true;
    // The database event vetoes the run before a cursor is answered, and the query must end up
    // closed, unprepared and without flags.
    Db->BeforeExecuteSQL = [](TDataSet*, bool& Abort) { Abort = true; };
    EXPECT_NE(DbErrorOf([&] { q->Open(); }).find("Execute SQL script is blocked by database event"),
              std::string::npos);
    EXPECT_FALSE(q->Active());
    EXPECT_FALSE(q->GetPrepared());
    EXPECT_EQ(q->DBFlags(), 0);
    Db->BeforeExecuteSQL = nullptr;

    auto e = Query(u"");
    EXPECT_EQ(CodeOf([&] { e->Prepare(); }), 30142);
    EXPECT_EQ(CodeOf([&] { e->ExecSQL(); }), 20034);
    EXPECT_EQ(e->DBFlags(), 0);

    SetSQLProcessorFactory(nullptr);
    EXPECT_EQ(DbErrorOf([&] { q->ExecSQL(); }),
              "Error - SQL processor is switched off by compiler directives");
    EXPECT_EQ(q->DBFlags(), 0);
}

TEST_F(QueryTest, PreparedStatementSurvivesCloseAndOpenOnlyPreparationDoesNot) {
    auto q = Query(u"SELECT * FROM Q");
    q->Prepare();
    q->Open();
    EXPECT_EQ(q->RecordCount(), 4);
    q->Close();
    EXPECT_TRUE(q->GetPrepared());
    ASSERT_NE(q->StmtHandle(), nullptr);
    q->Open();
    EXPECT_EQ(q->RecordCount(), 4);
    q->Close();
    // Both openings ran on the one statement that Prepare made.
    EXPECT_EQ(J.Made, 1);
    q->Open();
    // Preparing is refused while the query is open.
    EXPECT_EQ(CodeOf([&] { q->Prepare(); }), 30141);
    q->Close();
    q->UnPrepare();

    auto o = Query(u"SELECT * FROM Q");
    o->Open();
    o->Close();
    EXPECT_FALSE(o->GetPrepared());
    EXPECT_EQ(o->StmtHandle(), nullptr);
    EXPECT_EQ(J.Made, J.Freed);
}

// The cursor of an open query belongs to its statement: unpreparing closes the query first,
// so no dataset stays open over a freed cursor (nor keeps the buffers it allocated for it).
TEST_F(QueryTest, UnpreparingAnOpenQueryClosesItFirst) {
    auto q = Query(u"SELECT * FROM Q");
    q->Prepare();
    q->Open();
    q->First();
    q->UnPrepare();
    EXPECT_FALSE(q->Active());
    EXPECT_EQ(q->StmtHandle(), nullptr);
    EXPECT_EQ(J.Made, J.Freed);
    // The query remains usable: Open makes a new statement by itself.
    q->Open();
    EXPECT_EQ(q->RecordCount(), 4);
    q->Close();
}

TEST_F(QueryTest, MasterParametersReopenTheQuery) {
    TQVLTable master(nullptr);
    master.SetInMemory(true);
    master.SetDatabaseName(Name);
    master.SetTableName(u"Q");
    master.Open();
    TDataSource source(nullptr);
    source.SetDataSet(&master);
    auto q = Query(u"SELECT * FROM Q WHERE A = :A");
    // The parameter :A takes its value from the master's field A, so moving the master runs the
    // query again without a call on it.
    q->SetDataSource(&source);
    master.First();
    q->Open();
    EXPECT_EQ(q->RecordCount(), 1);
    master.Next(); // A = 2: two rows
    EXPECT_TRUE(q->Active());
    EXPECT_EQ(q->RecordCount(), 2);
    EXPECT_EQ(J.Params.back()[0].second, u"2");
    std::vector<TField*> m, d;
    q->GetDetailLinkFields(m, d);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], master.FieldByName(u"A"));
    TDataSource back(nullptr);
    // The source now shows the query itself, so linking the query to it would make it its own
    // master.
    back.SetDataSet(q.get());
    EXPECT_EQ(DbErrorOf([&] { q->SetDataSource(&back); }), "Circular datalinks are not allowed");
    q->Close();
    master.Close();
}

} // namespace
} // namespace qvl
