/*
 * Checks CREATE VIEW and DROP VIEW from parsing through to reading and writing rows by way of a
 * view. The first two tests only parse: they compare the select text a view keeps with its source,
 * and match broken statements to error codes. The fixture's tests, except the last, run the same
 * steps on a memory and then a disk database. Query binds a statement to one of the two, and
 * Select opens it and returns sorted text rows, so that a view and its direct query can be
 * compared as plain values. Where a test calls MakeTable, its expected rows follow from the four
 * rows written there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sql/statements/ddl_kit.h"
#include "core/object_name_array.h"
#include "storage/schema/view_def.h"
#include "engines/local/local_session.h"
#include "storage/session/cursor.h"
#include "storage/table/database_data.h"
#include "tests/support/step_errors.h"

namespace qvl::ddltest {
namespace {

// The kinds and texts of the tokens of Sql's first command.
std::vector<std::pair<TTokenType, std::u16string>> Tokens(const std::u16string& Sql) {
    TQVLLexer lexer(Sql, nullptr);
    std::vector<std::pair<TTokenType, std::u16string>> out;
    // Text that holds no command gives an empty list.
    if (!lexer.GetNextCommand()) return out;
    TToken t;
    // GetNextCommand already stands on the first token, so the loop reads the current one before
    // it advances; starting with GetNextToken would lose it.
    for (bool more = lexer.GetCurrentToken(t); more; more = lexer.GetNextToken(t))
        out.emplace_back(t.TokenType, t.Text);
    return out;
}

// The kept text is joined again from tokens and so differs from the source in its blanks: "a, b"
// comes back as "a , b". The loop therefore compares tokens, and one literal check at the end pins
// the spacing.
TEST(DDLViewText, StoredTextLexesToTheSameTokens) {
    InstallExpressionServices();
    StartSQL();
    // Covers what must be quoted again on the way out: doubled quotes and brackets, a keyword used
    // as a name, a parameter name with a blank. WITH x shows that WITH alone does not end the
    // select.
    const std::u16string selects[] = {
        u"SELECT a, b FROM t WHERE a > 1",
        u"SELECT 'it''s', \"dq\", [my col], `order`, [SELECT] FROM [the t] WHERE x <> -1.5e3 "
        u"AND y >= .25 AND [a]]b] = 'x]' AND n <> 7",
        u"SELECT COUNT(*) FROM t WITH x",
        u"SELECT a FROM t WHERE a = :p AND b = :`p q`",
    };
    for (const std::u16string& select : selects) {
        auto v = Parsed<TQVLDDLCreateView>(u"CREATE VIEW v AS " + select);
        ASSERT_TRUE(v);
        // Kinds are compared along with texts, so a bracketed [SELECT] that came back as the bare
        // keyword would not pass as the same token.
        EXPECT_EQ(Tokens(v->FSelectStatement), Tokens(select)) << WideToUtf8(v->FSelectStatement);
    }
    EXPECT_EQ(Parsed<TQVLDDLCreateView>(u"CREATE VIEW v AS SELECT a, b FROM t WHERE a > 1")
                  ->FSelectStatement,
              u"SELECT a , b FROM t WHERE a > 1");
}

TEST(DDLViewText, ClausesAndErrors) {
    InstallExpressionServices();
    StartSQL();
    auto v = Parsed<TQVLDDLCreateView>(
        u"CREATE VIEW IF NOT EXISTS v (x, y) AS SELECT a, b FROM t WITH CHECK OPTION COMMENT 'c'");
    EXPECT_TRUE(v->FIfNotExists);
    EXPECT_TRUE(v->FWithCheckOption);
    ASSERT_TRUE(v->FColumnNames);
    ASSERT_EQ(v->FColumnNames->Count(), 2);
    EXPECT_EQ(v->FColumnNames->GetStrings(1), u"y");
    // The check option and comment clauses are cut off the select text and live only in their own
    // fields.
    EXPECT_EQ(v->FSelectStatement, u"SELECT a , b FROM t");
    EXPECT_EQ(v->FComment, u"c");
    // An empty pair of parentheses is accepted and leaves the list null, so users of FColumnNames
    // must test the pointer and not just the count.
    EXPECT_FALSE(Parsed<TQVLDDLCreateView>(u"CREATE VIEW v () AS SELECT a FROM t")->FColumnNames);
    // WITH CHECK belongs to the view only when OPTION follows; before another word it stays in the
    // select. At the end of the statement there is no word to decide by, and the cases below
    // expect 12596 after WITH and 12597 after CHECK.
    EXPECT_EQ(Parsed<TQVLDDLCreateView>(u"CREATE VIEW v AS SELECT a FROM t WITH CHECK x")
                  ->FSelectStatement,
              u"SELECT a FROM t WITH CHECK x");
    // The copy must carry the column list, the text and the flag.
    auto copy = v->MakeCopy(nullptr, nullptr);
    auto* c = dynamic_cast<TQVLDDLCreateView*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->FColumnNames->Count(), 2);
    EXPECT_EQ(c->FSelectStatement, v->FSelectStatement);
    EXPECT_TRUE(c->FWithCheckOption);
    EXPECT_TRUE(Parsed<TQVLDDLDropView>(u"DROP VIEW IF EXISTS v CASCADE")->FCascade);
    EXPECT_FALSE(Parsed<TQVLDDLDropView>(u"DROP VIEW v RESTRICT")->FCascade);

    // The statements break off or go wrong at successive points of the grammar, so a code tells
    // where parsing stopped. 30246 is shared by CREATE and DROP for a word left over after a
    // complete statement.
    const struct {
        const char16_t* Sql;
        int32_t Code;
    } cases[] = {
        {u"CREATE VIEW", 12585},
        {u"CREATE VIEW IF v", 12586},
        {u"CREATE VIEW IF NOT v", 12587},
        {u"CREATE VIEW SELECT AS SELECT a FROM t", 12599},
        {u"CREATE VIEW v", 12600},
        {u"CREATE VIEW v (x y) AS SELECT a FROM t", 12591},
        {u"CREATE VIEW v SELECT a FROM t", 12593},
        {u"CREATE VIEW v AS", 12594},
        {u"CREATE VIEW v AS a FROM t", 12595},
        {u"CREATE VIEW v AS SELECT a FROM t WITH", 12596},
        {u"CREATE VIEW v AS SELECT a FROM t WITH CHECK", 12597},
        {u"CREATE VIEW v AS SELECT a FROM t COMMENT 'c' x", 30246},
        {u"DROP VIEW", 12601},
        {u"DROP VIEW IF v", 12602},
        {u"DROP VIEW TABLE", 12604},
        {u"DROP VIEW v CASCADE x", 30246},
    };
    for (const auto& k : cases) EXPECT_EQ(ParseCode(k.Sql), k.Code) << WideToUtf8(k.Sql);
}

using Rows = std::vector<std::vector<std::string>>;

class DDLViewTest : public DDLFixture {
protected:
    // Returns the query unopened, so a caller can still set options such as SetRequestLive before
    // Open.
    std::unique_ptr<TQVLQuery> Query(const std::u16string& Sql, bool OnDisk) {
        auto q = std::make_unique<TQVLQuery>(nullptr);
        q->SetInMemory(!OnDisk);
        q->SetDatabaseName(OnDisk ? DiskName : MemName);
        q->SetSQL(Sql);
        return q;
    }
    // The rows of Sql sorted, each value as text ("NULL" for null); the column names to Names.
    Rows Select(const std::u16string& Sql, bool OnDisk, std::vector<std::u16string>* Names = nullptr) {
        auto q = Query(Sql, OnDisk);
        q->Open();
        // The names are read after Open and replace what the vector held, so one vector can serve
        // several calls.
        if (Names != nullptr) {
            Names->clear();
            for (int32_t i = 0; i < q->FieldCount(); ++i) Names->push_back(q->Fields(i)->FieldName);
        }
        Rows rows;
        TQVLVariant v;
        for (q->First(); !q->Eof(); q->Next()) {
            rows.emplace_back();
            for (int32_t i = 0; i < q->FieldCount(); ++i) {
                q->GetFieldValue(v, i, false, true);
                rows.back().push_back(v.GetIsNull() ? "NULL" : WideToUtf8(v.GetAsWideString()));
                // The one variant serves all fields; clearing it keeps a value from carrying over
                // into the next read.
                v.SetNull();
            }
        }
        // The order is that of text, not of numbers: "10" sorts before "2". Literal rows in a test
        // must be listed that way, and row order itself cannot be tested through this helper.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // [the t] (a INTEGER, [my col] VARCHAR(20), [ORDER] FLOAT) with four rows.
    void MakeTable(bool OnDisk) {
        ASSERT_EQ(Code(u"CREATE TABLE [the t] (a INTEGER, [my col] VARCHAR(20), [ORDER] FLOAT)",
                       OnDisk),
                  0)
            << LastMessage;
        // The rows go in through the table component rather than INSERT, so the data does not
        // depend on how SQL literals are parsed.
        auto t = Table(u"the t", OnDisk);
        t->Open();
        const struct {
            int32_t A;
            const char* Col;
            double Order;
        } rows[] = {{1, "it's", -2.5}, {2, "x]y", 0.25}, {3, nullptr, -1500}, {4, "plain", 7}};
        for (const auto& r : rows) {
            t->Append();
            t->Fields(0)->SetAsInteger(r.A);
            // Row 3 leaves this field unset and so supplies the table's null.
            if (r.Col != nullptr) t->Fields(1)->SetAsString(r.Col);
            t->Fields(2)->SetAsFloat(r.Order);
            t->Post();
        }
        t->Close();
    }
};

TEST_F(DDLViewTest, CreateAndDropViewThroughTheSession) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE t (a INT, b VARCHAR(5))", d), 0);
        ASSERT_EQ(Code(u"CREATE VIEW v (x, y) AS SELECT a, b FROM t WHERE b <> 'it''s' "
                       u"WITH CHECK OPTION COMMENT 'my view'",
                       d),
                  0)
            << LastMessage;
        // The caller owns the returned definition, so def can still be compared after the later
        // statements have run.
        std::unique_ptr<TQVLViewDef> def = Session(d)->FindView(u"v");
        ASSERT_TRUE(def);
        EXPECT_EQ(def->FSelectStatement, u"SELECT a , b FROM t WHERE b <> 'it''s'");
        EXPECT_TRUE(def->FWithCheckOption);
        EXPECT_EQ(def->FComment, u"my view");
        ASSERT_EQ(def->GetColumnNames().Count(), 2);
        EXPECT_EQ(def->GetColumnNames().GetString(0), u"x");
        // The children are the tables the select reads, here t, and not the view's own columns.
        EXPECT_EQ(def->GetChildrenNames().GetString(0), u"t");

        EXPECT_NE(Code(u"CREATE VIEW v AS SELECT a FROM t", d), 0);
        EXPECT_EQ(Code(u"CREATE VIEW IF NOT EXISTS v AS SELECT a FROM t", d), 0) << LastMessage;
        // The name is taken by a table, not a view, and IF NOT EXISTS still passes without an
        // error: tables and views share one set of names here.
        EXPECT_EQ(Code(u"CREATE VIEW IF NOT EXISTS t AS SELECT a FROM t", d), 0) << LastMessage;
        // Had the second CREATE replaced the view, the text would now be "SELECT a FROM t".
        EXPECT_EQ(Session(d)->FindView(u"v")->FSelectStatement, def->FSelectStatement);
        EXPECT_EQ(Code(u"DROP VIEW v", d), 0) << LastMessage;
        EXPECT_FALSE(Session(d)->FindView(u"v"));
    }
}

TEST_F(DDLViewTest, AViewThatReachesItselfFailsCleanly) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE t (a INT)", d), 0);
        ASSERT_EQ(Code(u"CREATE VIEW v AS SELECT a FROM t", d), 0) << LastMessage;
        // The table a view reads goes (dropped, or renamed when it cannot be dropped), and a
        // view of its name over that view is tried.
        if (Code(u"DROP TABLE t", d) != 0 && Code(u"RENAME t TO t2", d) != 0) continue;
        // v was written over the name t, so a view t over v would close the loop. The statement
        // may refuse this or accept it, and each outcome has its own check below.
        const int32_t made = Code(u"CREATE VIEW t AS SELECT a FROM v", d);
        if (made == 0) {
            // Reading either view must end with a clean error, not recurse without end.
            EXPECT_NE(testkit::CodeOf([&] {
                          auto c = Session(d)->CreateCursor(u"t", true);
                          c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
                      }),
                      0);
        } else {
            // A refused CREATE must not leave a half-made view behind.
            EXPECT_FALSE(Session(d)->FindView(u"t")) << made;
        }
    }
}

// Each query as a view: SELECT * FROM the view gives the query's columns and rows. The queries
// carry what the stored text must write back faithfully: a quote inside a string, bracketed
// names with a blank and a "]", a keyword as a name (bracketed and back-quoted), negative
// floats with an exponent and <>.
TEST_F(DDLViewTest, SelectStarFromAViewEqualsItsQuery) {
    // With MakeTable's rows, the second query drops row 3 (-1500 is not above -1.5e3) and row 1
    // (-2.5), leaving rows 2 and 4. A lost sign or exponent would change that result. The alias in
    // the last query reads as "the [x] sum".
    const char16_t* const selects[] = {
        u"SELECT a, [my col] FROM [the t] WHERE [my col] <> 'it''s'",
        u"SELECT [ORDER], a FROM [the t] WHERE [ORDER] > -1.5e3 AND [ORDER] <> -2.5",
        u"SELECT a FROM [the t] WHERE [my col] = 'x]y' OR a <> 4",
        u"SELECT `ORDER` AS [the [x]] sum], a FROM [the t] WHERE [my col] = 'it''s' OR a >= 3",
    };
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        MakeTable(d);
        int n = 0;
        for (const char16_t* select : selects) {
            SCOPED_TRACE(WideToUtf8(select));
            // The views of earlier queries stay in the database, so each gets a new name, v1 to
            // v4.
            const std::u16string view = u"v" + Utf8ToWide(std::to_string(++n));
            ASSERT_EQ(Code(u"CREATE VIEW " + view + u" AS " + select, d), 0) << LastMessage;
            std::vector<std::u16string> direct, through;
            const Rows expected = Select(select, d, &direct);
            // Two empty results would compare equal and prove nothing.
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(Select(u"SELECT * FROM " + view, d, &through), expected);
            EXPECT_EQ(through, direct);
        }
    }
}

TEST_F(DDLViewTest, ColumnListsNameTheViewColumns) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        MakeTable(d);
        ASSERT_EQ(Code(u"CREATE VIEW vc (x, [y y]) AS SELECT a, [my col] FROM [the t]", d), 0)
            << LastMessage;
        std::vector<std::u16string> names;
        // The rows must match the direct query while the names come from the view's list; only the
        // view's names are collected.
        EXPECT_EQ(Select(u"SELECT x, [y y] FROM vc WHERE x > 1", d, &names),
                  Select(u"SELECT a, [my col] FROM [the t] WHERE a > 1", d));
        EXPECT_EQ(names, (std::vector<std::u16string>{u"x", u"y y"}));
        Select(u"SELECT * FROM vc", d, &names);
        EXPECT_EQ(names, (std::vector<std::u16string>{u"x", u"y y"}));
        // More names than the query has columns.
        EXPECT_EQ(Code(u"CREATE VIEW vd (x, y, z) AS SELECT a, [my col] FROM [the t]", d), 12577);
        EXPECT_FALSE(Session(d)->FindView(u"vd"));
        // IF NOT EXISTS over an existing view keeps it as it was.
        ASSERT_EQ(Code(u"CREATE VIEW IF NOT EXISTS vc (z) AS SELECT [ORDER] FROM [the t]", d), 0)
            << LastMessage;
        Select(u"SELECT * FROM vc", d, &names);
        EXPECT_EQ(names, (std::vector<std::u16string>{u"x", u"y y"}));
    }
}

// Views that read each other, as a damaged or foreign database could hold them (the statement
// itself refuses them): opening either ends with the nesting limit's error.
TEST_F(DDLViewTest, ViewsThatReadEachOtherStopAtTheNestingLimit) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        MakeTable(d);
        // The definitions are put straight into the database data, past the statement's checks,
        // which takes the local session type.
        auto* session = static_cast<TQVLLocalSession*>(Session(d));
        // Both definitions list only the real table as a child, so the loop between p and q shows
        // in their select texts alone.
        TQVLWideStringList children;
        children.Add(u"the t");
        for (const char16_t* name : {u"p", u"q"}) {
            const std::u16string other = name[0] == u'p' ? u"q" : u"p";
            auto def = std::make_unique<TQVLViewDef>(name, u"SELECT a FROM " + other, children,
                                                     nullptr, false, u"");
            // def keeps ownership until CreateView returns, so a throw here frees the definition;
            // the release afterwards leaves it to the database data.
            session->GetDatabaseData()->CreateView(session, name, def.get());
            (void)def.release();
        }
        for (const char16_t* sql : {u"SELECT * FROM p", u"SELECT a FROM q WHERE a > 1"})
            EXPECT_EQ(testkit::CodeOf([&] { Select(sql, d); }), 50620) << WideToUtf8(sql);
        // A cursor opened directly, without a query around it, must hit the same limit.
        EXPECT_EQ(testkit::CodeOf([&] {
                      auto c = Session(d)->CreateCursor(u"p", true);
                      c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
                  }),
                  50620);
        // The database stays usable and the views can be dropped.
        EXPECT_EQ(Select(u"SELECT a FROM [the t] WHERE a = 2", d), (Rows{{"2"}}));
        // p can go although q's text still names it.
        EXPECT_EQ(Code(u"DROP VIEW p", d), 0) << LastMessage;
        EXPECT_EQ(Code(u"DROP VIEW q", d), 0) << LastMessage;
    }
}

// WITH CHECK OPTION through a live result of the view: rows the view's condition would hide are
// refused on insert (12578) and update (12579); a view without the option takes them.
TEST_F(DDLViewTest, CheckOptionGuardsRowsWrittenThroughALiveViewResult) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        MakeTable(d);
        ASSERT_EQ(Code(u"CREATE VIEW vk AS SELECT a, [my col] FROM [the t] WHERE a < 10 "
                       u"WITH CHECK OPTION",
                       d),
                  0)
            << LastMessage;
        // The same select without the option, as the control case.
        ASSERT_EQ(Code(u"CREATE VIEW vn AS SELECT a, [my col] FROM [the t] WHERE a < 10", d), 0);
        // The native code in the dataset's error text, 0 when the row is written.
        auto write = [&](const std::u16string& View, bool Insert, int32_t A) -> int32_t {
            // Each write uses a query of its own, so a refused row left in edit state cannot
            // disturb the next call.
            const std::string error = testkit::DbErrorOf([&] {
                auto q = Query(u"SELECT * FROM " + View, d);
                q->SetRequestLive(true);
                q->Open();
                if (Insert) {
                    q->Append();
                } else {
                    q->First();
                    q->Edit();
                }
                q->Fields(0)->SetAsInteger(A);
                q->Post();
            });
            if (error == "no error") return 0;
            // The last occurrence counts, and 14 is the length of "Native error: ". An error
            // without that text gives -1, which keeps it apart from 0 for success.
            const size_t at = error.rfind("Native error: ");
            return at == std::string::npos ? -1 : std::stoi(error.substr(at + 14));
        };
        EXPECT_EQ(write(u"vk", true, 50), 12578);
        EXPECT_EQ(write(u"vk", false, 60), 12579);
        EXPECT_EQ(write(u"vk", true, 5), 0);
        EXPECT_EQ(write(u"vk", false, 6), 0);
        // The table starts with 1 to 4, so values from 5 up come only from these writes: 5 and 6
        // were taken, and the refused 50 and 60 left no trace.
        EXPECT_EQ(Select(u"SELECT a FROM [the t] WHERE a >= 5", d), (Rows{{"5"}, {"6"}}));
        EXPECT_EQ(write(u"vn", true, 70), 0);
        // 70 reached the table although vn itself cannot show it.
        EXPECT_EQ(Select(u"SELECT a FROM [the t] WHERE a >= 10", d), (Rows{{"70"}}));
    }
}

// A condition over a view that has its own: both hold, whether the result is asked live or not
// and through a view over that view.
TEST_F(DDLViewTest, AConditionOverAFilteredViewKeepsBoth) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        MakeTable(d);
        ASSERT_EQ(Code(u"CREATE VIEW vf AS SELECT a FROM [the t] WHERE a < 4", d), 0);
        ASSERT_EQ(Code(u"CREATE VIEW vg AS SELECT a FROM vf WHERE a <> 3", d), 0) << LastMessage;
        // vf holds 1, 2 and 3. If the outer condition replaced the view's own, row 4 would appear
        // here, and in vg as well.
        EXPECT_EQ(Select(u"SELECT * FROM vf WHERE a >= 2", d), (Rows{{"2"}, {"3"}}));
        EXPECT_EQ(Select(u"SELECT * FROM vg", d), (Rows{{"1"}, {"2"}}));
        EXPECT_EQ(Select(u"SELECT a FROM vg WHERE a > 1", d), (Rows{{"2"}}));
        auto q = Query(u"SELECT * FROM vf WHERE a >= 2", d);
        q->SetRequestLive(true);
        q->Open();
        // The count matters because the range checks in the loop would also pass on an empty
        // result.
        int32_t rows = 0;
        for (q->First(); !q->Eof(); q->Next()) {
            EXPECT_GE(q->Fields(0)->GetAsInteger(), 2);
            EXPECT_LT(q->Fields(0)->GetAsInteger(), 4);
            ++rows;
        }
        EXPECT_EQ(rows, 2);
    }
}

TEST_F(DDLViewTest, ViewStatementsNeedASession) {
    for (const char16_t* sql : {u"CREATE VIEW v AS SELECT a FROM t", u"DROP VIEW v"}) {
        // The statement is parsed on its own and run without a session, so it must fail with a
        // code of its own: 12598 for CREATE, 12605 for DROP.
        auto s = ParseOne(sql);
        bool readOnly = false;
        EXPECT_EQ(testkit::CodeOf([&] { s->ExecSQL(true, false, readOnly); }),
                  sql[0] == u'C' ? 12598 : 12605);
    }
}

} // namespace
} // namespace qvl::ddltest
