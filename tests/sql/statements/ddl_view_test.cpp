#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/statements/ddl_kit.h"
#include "core/object_name_array.h"
#include "storage/schema/view_def.h"
#include "storage/session/cursor.h"

namespace qvl::ddltest {
namespace {

// The kinds and texts of the tokens of Sql's first command.
std::vector<std::pair<TTokenType, std::u16string>> Tokens(const std::u16string& Sql) {
    TQVLLexer lexer(Sql, nullptr);
    std::vector<std::pair<TTokenType, std::u16string>> out;
    if (!lexer.GetNextCommand()) return out;
    TToken t;
    for (bool more = lexer.GetCurrentToken(t); more; more = lexer.GetNextToken(t))
        out.emplace_back(t.TokenType, t.Text);
    return out;
}

TEST(DDLViewText, StoredTextLexesToTheSameTokens) {
    InstallExpressionServices();
    StartSQL();
    const std::u16string selects[] = {
        u"SELECT a, b FROM t WHERE a > 1",
        u"SELECT 'it''s', \"dq\", [my col], `order`, [SELECT] FROM [the t] WHERE x <> -1.5e3 "
        u"AND y >= .25 AND [a]]b] = 'x]' AND n <> 7",
        u"SELECT COUNT(*) FROM t WITH x",
    };
    for (const std::u16string& select : selects) {
        auto v = Parsed<TQVLDDLCreateView>(u"CREATE VIEW v AS " + select);
        ASSERT_TRUE(v);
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
    EXPECT_EQ(v->FSelectStatement, u"SELECT a , b FROM t");
    EXPECT_EQ(v->FComment, u"c");
    EXPECT_FALSE(Parsed<TQVLDDLCreateView>(u"CREATE VIEW v () AS SELECT a FROM t")->FColumnNames);
    EXPECT_EQ(Parsed<TQVLDDLCreateView>(u"CREATE VIEW v AS SELECT a FROM t WITH CHECK x")
                  ->FSelectStatement,
              u"SELECT a FROM t WITH CHECK x");
    auto copy = v->MakeCopy(nullptr, nullptr);
    auto* c = dynamic_cast<TQVLDDLCreateView*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->FColumnNames->Count(), 2);
    EXPECT_EQ(c->FSelectStatement, v->FSelectStatement);
    EXPECT_TRUE(c->FWithCheckOption);
    EXPECT_TRUE(Parsed<TQVLDDLDropView>(u"DROP VIEW IF EXISTS v CASCADE")->FCascade);
    EXPECT_FALSE(Parsed<TQVLDDLDropView>(u"DROP VIEW v RESTRICT")->FCascade);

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

// A stand-in for the query statement: SELECT ... FROM name gives a cursor on the table name and
// names it as the table read.
class TFakeSelect : public TQVLSQLCommand {
public:
    using TQVLSQLCommand::TQVLSQLCommand;
    void Parse() override {
        while (GetNextToken())
            if (IsReservedWord(Token, rwFROM) && GetNextToken()) FTable = Token.Text;
    }
    void ExecSQL(bool, bool, bool& ReadOnly) override {
        FCursor = FDatabaseParams.Session->CreateCursor(FTable, true);
        FCursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        ReadOnly = true;
    }
    TQVLCursor* GetResultCursor() override { return FCursor.get(); }
    std::unique_ptr<TQVLCursor> TakeResultCursor() override { return std::move(FCursor); }
    void GetTableNames(TQVLBaseSession*, TQVLWideStringList* Names) override {
        Names->Add(FTable, true);
    }

private:
    WideString FTable;
    std::unique_ptr<TQVLCursor> FCursor;
};

class DDLViewTest : public DDLFixture {
protected:
    void SetUp() override {
        DDLFixture::SetUp();
        FOld = SetStatementFactory(
            skUnion, [](TQVLLexer& Lexer, const TQVLSQLDatabaseParams& Params, void* F) {
                return TQVLSQLCommand::Build(std::make_unique<TFakeSelect>(&Lexer, Params, F));
            });
    }
    void TearDown() override {
        SetStatementFactory(skUnion, FOld);
        DDLFixture::TearDown();
    }
    TQVLStatementFactory FOld;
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
        std::unique_ptr<TQVLViewDef> def = Session(d)->FindView(u"v");
        ASSERT_TRUE(def);
        EXPECT_EQ(def->FSelectStatement, u"SELECT a , b FROM t WHERE b <> 'it''s'");
        EXPECT_TRUE(def->FWithCheckOption);
        EXPECT_EQ(def->FComment, u"my view");
        ASSERT_EQ(def->GetColumnNames().Count(), 2);
        EXPECT_EQ(def->GetColumnNames().GetString(0), u"x");
        EXPECT_EQ(def->GetChildrenNames().GetString(0), u"t");

        EXPECT_NE(Code(u"CREATE VIEW v AS SELECT a FROM t", d), 0);
        EXPECT_EQ(Code(u"CREATE VIEW IF NOT EXISTS v AS SELECT a FROM t", d), 0) << LastMessage;
        EXPECT_EQ(Code(u"CREATE VIEW IF NOT EXISTS t AS SELECT a FROM t", d), 0) << LastMessage;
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
        const int32_t made = Code(u"CREATE VIEW t AS SELECT a FROM v", d);
        if (made == 0) {
            // Reading either view must end with a clean error, not recurse without end.
            EXPECT_NE(testkit::CodeOf([&] {
                          auto c = Session(d)->CreateCursor(u"t", true);
                          c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
                      }),
                      0);
        } else {
            EXPECT_FALSE(Session(d)->FindView(u"t")) << made;
        }
    }
}

TEST_F(DDLViewTest, ViewStatementsNeedASession) {
    for (const char16_t* sql : {u"CREATE VIEW v AS SELECT a FROM t", u"DROP VIEW v"}) {
        auto s = ParseOne(sql);
        bool readOnly = false;
        EXPECT_EQ(testkit::CodeOf([&] { s->ExecSQL(true, false, readOnly); }),
                  sql[0] == u'C' ? 12598 : 12605);
    }
}

} // namespace
} // namespace qvl::ddltest
