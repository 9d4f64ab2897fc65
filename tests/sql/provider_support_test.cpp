// The provider-support group: the framework's answers, the overrides of the dataset, table and
// query components, and the provider statements the SQL processor runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "dataset/components/database.h"
#include "dataset/components/provider_sql.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "sql/processor/sql_processors.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "tests/dataset/framework/vector_dataset.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

// The statements the fake UPDATE and DELETE saw, as their tokens joined by blanks.
std::vector<std::u16string> Seen;

// UPDATE and DELETE that change nothing: each affects as many rows as its last integer
// literal. A statement naming table NOSUCH fails.
class TFakeStatement : public TQVLSQLCommand {
public:
    TFakeStatement(TQVLLexer& Lexer, const TQVLSQLDatabaseParams& Params)
        : TQVLSQLCommand(&Lexer, Params, nullptr) {}
    // Records the statement once it is read to the end, so one that fails later is recorded as
    // well. A parameter token carries no colon, so :LIMIT appears as LIMIT.
    void Parse() override {
        GetCurrentToken();
        std::u16string text = Token.Text;
        while (GetNextToken()) {
            text += u" " + Token.Text;
            // A later integer replaces an earlier one, and a parameter is no integer token: SET V
            // = 7 WHERE ID >= :LIMIT gives 7.
            if (Token.TokenType == tktInt) FRows = std::stoi(WideToUtf8(Token.Text));
            // Only noted here and raised in ExecSQL, so the error comes from running the statement
            // and not from parsing it.
            if (Token.Text == u"NOSUCH") FFail = true;
        }
        Seen.push_back(text);
    }
    // Without an integer literal FRows is still 0, which is the answer for DELETE FROM T WHERE V =
    // :X.
    void ExecSQL(bool, bool, bool&) override {
        if (FFail) throw EQVLException(12345, "no such table");
        RowsAffected = FRows;
    }

private:
    int32_t FRows = 0;
    bool FFail = false;
};

using testkit::ErrorOf;

TEST(ProviderDefaults, TheFrameworkAnswersNothingOrRefuses) {
    testkit::TVectorDataSet data(nullptr, {{u"A", ftInteger}});
    // Calls go through the base interface of a dataset that stands on the framework alone. Running
    // something raises an error, while questions are answered with an empty text, null or false.
    TProviderSupport& ps = data;
    EXPECT_EQ(ErrorOf([&] { ps.PSExecuteStatement(u"DELETE FROM T", nullptr); }),
              "SQL not supported");
    // The form that can return a dataset refuses in the same way, even though no result is asked
    // for.
    EXPECT_EQ(ErrorOf([&] { ps.PSExecuteStatement(u"DELETE FROM T", nullptr, nullptr); }),
              "SQL not supported");
    EXPECT_EQ(ErrorOf([&] { ps.PSExecute(); }), "Execute not supported");
    EXPECT_TRUE(ps.PSGetKeyFields().empty());
    EXPECT_TRUE(ps.PSGetQuoteChar().empty());
    EXPECT_TRUE(ps.PSGetTableName().empty());
    EXPECT_EQ(ps.PSGetDefaultOrder(), nullptr);
    EXPECT_EQ(ps.PSGetParams(), nullptr);
    EXPECT_EQ(ps.PSGetIndexDefs(0), nullptr);
    EXPECT_FALSE(ps.PSInTransaction());
    EXPECT_FALSE(ps.PSIsSQLBased());
    EXPECT_FALSE(ps.PSIsSQLSupported());
    EXPECT_FALSE(ps.PSUpdateRecord(ukModify, &data));
}

TEST(ProviderStatements, AreWrittenAgainForTheProcessor) {
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"SELECT * FROM @ PEOPLE @ WHERE @ NAME @ = 'O''Neil'",
         u"SELECT * FROM [PEOPLE] WHERE [NAME] = \"O'Neil\" ;\r\n"},
        {u"UPDATE T SET S = \"say \"\"hi\"\"\" WHERE ID = :ID",
         u"UPDATE T SET S = \"say \"\"hi\"\"\" WHERE ID = :ID ;\r\n"},
        {u"SELECT `odd name`, [other one] FROM T", u"SELECT [odd name] , [other one] FROM T ;\r\n"},
        {u"SELECT * FROM T WHERE A = :\"my id\"", u"SELECT * FROM T WHERE A = :\"my id\" ;\r\n"},
        {u"A := 1", u"A := 1 ;\r\n"},
        {u"DELETE FROM A; DELETE FROM B WHERE X > 1.5",
         u"DELETE FROM A ;\r\nDELETE FROM B WHERE X > 1.5 ;\r\n"},
        {u"SELECT @", u"SELECT ["}, // the tokens run out inside a quoted name
        {u"", u""},
    };
    // Names between separate @ signs or backquotes come out in brackets, and a single-quoted text
    // comes out in double quotes with its doubled apostrophe reduced to one. Tokens are joined by
    // one blank, and each statement is closed with a semicolon and a line break even if the input
    // had none. SELECT @ gets neither because the tokens end inside the name.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ConvertProviderStatement(in), out) << WideToUtf8(in);
}

TEST(ProviderStatements, TableNameAndOrderOfAQuery) {
    const std::vector<std::pair<std::u16string, std::u16string>> tables = {
        {u"SELECT a, b FROM People WHERE a > 1", u"People"},
        {u"select * from [My Table] order by a", u"My Table"},
        {u"SELECT * FROM A, B", u""},
        {u"SELECT * FROM A JOIN B ON A.X = B.X", u""},
        {u"SELECT (SELECT 1 FROM Inner1) FROM Outer1", u"Outer1"},
        {u"INSERT INTO T VALUES (1)", u"T"},
        {u"UPDATE T SET A = 1", u"T"},
        {u"DELETE FROM T WHERE A = 1", u"T"},
        {u"SELECT 1", u""},
    };
    // A name is given only when the outer statement works on a single table. A list or a join
    // gives an empty name, and the table of a nested SELECT is passed over, so Outer1 is found and
    // not Inner1.
    for (const auto& [sql, name] : tables)
        EXPECT_EQ(TableNameOfStatement(sql), name) << WideToUtf8(sql);

    // The qualifier in T.A is dropped. Fields lists each column in order, and a descending one is
    // listed again in DescFields; an explicit ASC adds nothing.
    auto order = OrderByIndexOfStatement(u"SELECT * FROM T ORDER BY T.A, B DESC, C ASC");
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->Fields, u"A;B;C");
    EXPECT_EQ(order->DescFields, u"B");
    // A position names no column, so no index description can be built and the result is null, as
    // with no ORDER BY at all.
    EXPECT_EQ(OrderByIndexOfStatement(u"SELECT * FROM T ORDER BY 1"), nullptr);
    EXPECT_EQ(OrderByIndexOfStatement(u"SELECT * FROM T"), nullptr);
}

class ProviderComponents : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        // Only these two kinds are replaced, after StartSQL; the rest stay as StartSQL left them.
        for (const TQVLStatementKind kind : {skUpdate, skDelete})
            SetStatementFactory(kind, [](TQVLLexer& Lexer, const TQVLSQLDatabaseParams& Params,
                                         void*) {
                return TQVLSQLCommand::Build(std::make_unique<TFakeStatement>(Lexer, Params));
            });
        // The list is shared by the whole file, so entries of an earlier test have to go.
        Seen.clear();
        static std::atomic<int> next{0};
        Name = "PS" + std::to_string(++next);
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Db->SetInMemory(true);
        Db->SetDatabaseName(Name);
        Db->Open();
        T = Table();
        T->FieldDefs().Add(u"ID", ftInteger, 0, true);
        T->FieldDefs().Add(u"CODE", ftString, 10, false);
        T->FieldDefs().Add(u"V", ftInteger, 0, false);
        // The order of these definitions matters to the tests: UCODE comes before PK, so the first
        // unique index is the one on CODE and not the primary one.
        T->IndexDefs().Add(u"BYV", u"V", 0);
        T->IndexDefs().Add(u"UCODE", u"CODE", ixUnique);
        T->IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
        T->CreateTable();
        T->Open();
        for (int32_t i = 1; i <= 5; ++i) {
            T->Append();
            T->FieldByName(u"ID")->SetAsInteger(i);
            T->FieldByName(u"CODE")->SetAsString("c" + std::to_string(i));
            // Gives V = 1, 2, 0, 1, 2 for the IDs 1 to 5, so exactly two rows, 1 and 4, have V =
            // 1.
            T->FieldByName(u"V")->SetAsInteger(i % 3);
            T->Post();
        }
        T->Close();
    }
    // The table component is released before its database closes, and the database before the
    // dataset services stop.
    void TearDown() override {
        SetStatementFactory(skUpdate, nullptr);
        SetStatementFactory(skDelete, nullptr);
        T.reset();
        Db->Close();
        Db.reset();
        StopDatasets();
    }
    // A new, closed component on the same table, so a test can change rows without touching the
    // state of T.
    std::unique_ptr<TQVLTable> Table() {
        auto t = std::make_unique<TQVLTable>(nullptr);
        t->SetInMemory(true);
        t->SetDatabaseName(Name);
        t->SetTableName(u"T");
        return t;
    }
    // Counts through a component of its own, so T may be open, closed or filtered by a range.
    int32_t Count() {
        auto t = Table();
        t->Open();
        const int32_t n = t->RecordCount();
        t->Close();
        return n;
    }

    AnsiString Name;
    std::unique_ptr<TQVLDatabase> Db;
    std::unique_ptr<TQVLTable> T;
};

TEST_F(ProviderComponents, TableAnswersKeysOrderIndexesAndRanges) {
    TProviderSupport& ps = *T;
    T->Open();
    EXPECT_EQ(ps.PSGetTableName(), u"T");
    EXPECT_EQ(ps.PSGetQuoteChar(), u" @ ");
    EXPECT_TRUE(ps.PSIsSQLBased());
    EXPECT_EQ(ps.PSGetKeyFields(), u"CODE"); // the first unique index
    auto order = ps.PSGetDefaultOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->Name, u"PK"); // no current index: the primary one
    T->SetIndexName(u"BYV");
    EXPECT_EQ(ps.PSGetDefaultOrder()->Name, u"BYV");
    auto unique = ps.PSGetIndexDefs(ixUnique);
    ASSERT_NE(unique, nullptr);
    // UCODE and PK carry the unique option. The call with 0 below filters nothing and returns BYV
    // too.
    EXPECT_EQ(unique->Count(), 2);
    EXPECT_EQ(ps.PSGetIndexDefs(0)->Count(), 3);

    // A range over the current index from the parameters, cancelled by an empty list.
    TParams params;
    // The parameter has no name: its value goes by position to the field of the current index,
    // which is V since BYV was chosen above.
    TParam* v = params.AddParameter();
    v->SetAsInteger(1);
    ps.PSSetParams(&params);
    int32_t seen = 0;
    for (T->First(); !T->Eof(); T->Next()) {
        EXPECT_EQ(T->FieldByName(u"V")->GetAsInteger(), 1);
        ++seen;
    }
    EXPECT_EQ(seen, 2);
    TParams none;
    // All five rows are back, so the empty list lifts the range and does not leave an empty one.
    ps.PSSetParams(&none);
    EXPECT_EQ(T->RecordCount(), 5);
    T->Close();
    // An empty text is ignored and keeps the old table name; only a real name replaces it, here on
    // a closed table.
    ps.PSSetCommandText(u"");
    EXPECT_EQ(T->GetTableName(), u"T");
    ps.PSSetCommandText(u"OTHER");
    EXPECT_EQ(T->GetTableName(), u"OTHER");

    // Update records through the handler.
    EXPECT_FALSE(ps.PSUpdateRecord(ukInsert, T.get()));
    // Without a handler the update counts as not done. A handler starts with uaFail, and only
    // uaApplied turns the answer into true; uaSkip gives false.
    T->OnUpdateRecord = [](TDataSet*, TUpdateKind Kind, TUpdateAction& Action) {
        EXPECT_EQ(Action, uaFail);
        Action = Kind == ukDelete ? uaApplied : uaSkip;
    };
    EXPECT_TRUE(ps.PSUpdateRecord(ukDelete, T.get()));
    EXPECT_FALSE(ps.PSUpdateRecord(ukModify, T.get()));
}

// Statements run through a query, converted; the two-argument form runs as the three-argument
// one. Transactions hold the database through flag 10.
TEST_F(ProviderComponents, StatementsAndTransactionsRun) {
    TProviderSupport& ps = *T;
    TParams params;
    TParam* p = params.AddParameter();
    p->Name = u"LIMIT";
    p->SetAsInteger(4);
    // The 7 is the fake's row count, taken from the literal in SET, so it shows that the count
    // travels back through the query. No row of T changes.
    EXPECT_EQ(ps.PSExecuteStatement(u"UPDATE @ T @ SET V = 7 WHERE ID >= :LIMIT", &params), 7);
    // Whatever hold the call took on the database is gone when it returns, and the same is checked
    // again after a failing statement.
    EXPECT_EQ(T->DBFlags(), 0);
    // The query's own parameter keeps its name and takes the given one's value.
    std::unique_ptr<TDataSet> result;
    // The parameter is called LIMIT while the statement asks for X, so the values are matched by
    // position: X becomes 4. The query that ran is handed to the caller, who owns it.
    EXPECT_EQ(ps.PSExecuteStatement(u"DELETE FROM T WHERE V = :X", &params, &result), 0);
    ASSERT_NE(dynamic_cast<TQVLQuery*>(result.get()), nullptr);
    const TParam* x = static_cast<TQVLQuery*>(result.get())->Params().Items(0);
    EXPECT_EQ(x->Name, u"X");
    EXPECT_EQ(x->AsInteger(), 4);
    result.reset();
    // Compared before the NOSUCH statement runs, since that one would be added as well. The first
    // entry shows that @ T @ reached the parser as the plain name T.
    EXPECT_EQ(Seen, (std::vector<std::u16string>{u"UPDATE T SET V = 7 WHERE ID >= LIMIT",
                                                 u"DELETE FROM T WHERE V = X"}));
    EXPECT_EQ(ErrorOf([&] { ps.PSExecuteStatement(u"DELETE FROM NOSUCH", nullptr); }),
              "no such table - Native error: 12345");
    EXPECT_EQ(T->DBFlags(), 0);

    EXPECT_FALSE(ps.PSInTransaction());
    ps.PSStartTransaction();
    EXPECT_NE(T->DBFlags() & (1u << dbfProvider), 0u);
    EXPECT_TRUE(ps.PSInTransaction());
    // A second component on the same database deletes its first row inside the transaction that T
    // started, so the transaction covers the database and not just T.
    auto other = Table();
    other->Open();
    other->Delete();
    other->Close();
    // False rolls back and the count is 5 again; the same deletion ended with true stays and
    // leaves 4.
    ps.PSEndTransaction(false);
    EXPECT_EQ(T->DBFlags(), 0);
    EXPECT_FALSE(ps.PSInTransaction());
    EXPECT_EQ(Count(), 5);
    ps.PSStartTransaction();
    other->Open();
    other->Delete();
    other->Close();
    ps.PSEndTransaction(true);
    EXPECT_EQ(Count(), 4);
}

TEST_F(ProviderComponents, QueryAnswersFromItsSQLText) {
    TQVLQuery q(nullptr);
    q.SetInMemory(true);
    q.SetDatabaseName(Name);
    TProviderSupport& ps = q;
    ps.PSSetCommandText(u"SELECT * FROM T WHERE ID > :MIN ORDER BY CODE DESC");
    EXPECT_EQ(ps.PSGetTableName(), u"T");
    auto order = ps.PSGetDefaultOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->Fields, u"CODE");
    EXPECT_EQ(order->DescFields, u"CODE");
    // The same object and not a copy, so values set through the interface reach the query
    // directly.
    ASSERT_EQ(ps.PSGetParams(), &q.Params());
    TParams params;
    params.AddParameter()->SetAsInteger(3);
    params.Items(0)->Name = u"MIN";
    // The value arrives under the query's own :MIN, which the SQL text declared when it was set.
    ps.PSSetParams(&params);
    EXPECT_EQ(q.ParamByName(u"MIN")->AsInteger(), 3);
    q.SetSQL(u"DELETE FROM T WHERE ID = 3");
    // The fake DELETE takes 3 from ID = 3, so the result proves that the new text ran and not the
    // earlier SELECT.
    ps.PSExecute();
    EXPECT_EQ(q.RowsAffected(), 3);
}

} // namespace
} // namespace qvl
