/*
 * Checks the parsing and copying that SQL commands share, through a small command whose whole
 * statement is one table reference. Text goes through a lexer into a built command, and the tests
 * then read its public fields or the native error code it raised.
 */
#include "sql/statements/sql_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "sql/statements/sql_cursor_command.h"

namespace qvl {
namespace {

// Reads a table name from the command's first token.
class TNamed : public TQVLSQLCommand {
public:
    using TQVLSQLCommand::TQVLSQLCommand;
    void Parse() override {
        // Loads the first token, which the table name parser then starts from; what remains after
        // the optional alias is an error, so "t x y" fails at y.
        GetCurrentToken();
        ParseTableName();
        CheckNoTokenLeft();
    }
    void ExecSQL(bool, bool, bool&) override {}
    std::string_view ClassName() const noexcept override { return "TNamed"; }
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override {
        // The copy gets no lexer and so cannot parse; its table name and flags have to come from
        // the source command's content.
        return std::make_unique<TNamed>(nullptr, FDatabaseParams, LStoredFunction);
    }
};

// The lexer must already hold a command before Build, which runs Parse. Callers declare the lexer
// first, so it outlives the command pointing to it.
std::unique_ptr<TQVLSQLCommand> Parsed(TQVLLexer& Lexer) {
    Lexer.GetNextCommand();
    TQVLSQLDatabaseParams p;
    p.ParamsSet = true;
    p.DatabaseName = "DEF";
    return TQVLSQLCommand::Build(std::make_unique<TNamed>(&Lexer, p, nullptr));
}

// Returns 0 when the text parses; exceptions of other types pass through and fail the test.
int32_t CodeOf(const std::u16string& Sql) {
    TQVLLexer lexer(Sql, nullptr);
    try {
        Parsed(lexer);
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

TEST(SQLCommand, TableNamesTakeMemoryDatabaseAndAlias) {
    {
        TQVLLexer lexer(u"MEMORY db.t AS x", nullptr);
        auto s = Parsed(lexer);
        EXPECT_TRUE(s->IntoMemory);
        EXPECT_EQ(s->DatabaseName, "db");
        EXPECT_EQ(s->TableName, u"t");
        EXPECT_EQ(s->TableAlias, u"x");
    }
    {
        TQVLLexer lexer(u"t x", nullptr);
        auto s = Parsed(lexer);
        EXPECT_FALSE(s->IntoMemory);
        EXPECT_EQ(s->TableName, u"t");
        EXPECT_EQ(s->TableAlias, u"x");
        EXPECT_EQ(s->DatabaseName, "DEF"); // the statement's default database
    }
    EXPECT_EQ(CodeOf(u"t AS"), 30161);
    // A reserved word after AS has its own code, unlike the missing alias above.
    EXPECT_EQ(CodeOf(u"t AS SELECT"), 12430);
    EXPECT_EQ(CodeOf(u"MEMORY"), 30161);
    EXPECT_EQ(CodeOf(u"t x y"), 50621); // a token left after the statement
    EXPECT_EQ(CodeOf(u"(t)"), 30230);
}

TEST(SQLCommand, CopiesTakeTheContentOfTheSameClassOnly) {
    TQVLLexer lexer(u"MEMORY db.t", nullptr);
    auto s = Parsed(lexer);
    auto copy = s->MakeCopy(nullptr, nullptr);
    EXPECT_EQ(copy->TableName, u"t");
    EXPECT_TRUE(copy->IntoMemory);
    EXPECT_EQ(copy->DatabaseName, "db");
    TQVLSQLCursorCommand other(nullptr, TQVLSQLDatabaseParams{}, nullptr);
    try {
        // The target is a TNamed, so a cursor command is refused by class, with a different code
        // from null.
        copy->Assign(&other);
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 12185);
    }
    try {
        copy->Assign(nullptr);
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 12184);
    }
}

} // namespace
} // namespace qvl
