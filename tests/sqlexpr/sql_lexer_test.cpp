/*
 * Scripts are run through the lexer and the tokens, positions, error codes and messages are
 * compared with tables of expected results. Scan does the common work: GetNextCommand loads a
 * command, SetCurrentTokenNo walks its tokens from 0, and the result is one line of text per
 * script. Tokens can be read only after GetNextCommand has loaded a command, and the later tests
 * step through them by hand to check navigation, parameter values and saved statement text. A run
 * over random scripts at the end checks that input outside the tables either scans or raises one
 * of the lexer's own errors.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "platform/text.h"
#include "sqlexpr/sql_lexer.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;

std::u16string W(const char* s) {
    return Utf8ToWide(s);
}
std::string N(const std::u16string& s) {
    return WideToUtf8(s);
}

// Every command of a script as "kind:text" items, commands separated by "|".
std::string Scan(const std::u16string& Script, const TQVLSQLParams* Params = nullptr) {
    TQVLLexer lexer(Script, Params);
    std::string out;
    TToken t;
    bool first = true;
    while (lexer.GetNextCommand()) {
        // The bar goes between commands that were delivered. An empty command that the lexer skips
        // leaves no trace, so "a;;b" gives one bar, not two.
        if (!first) out += "|";
        first = false;
        // SetCurrentTokenNo returns false for a number past the last token, which ends the walk.
        for (int i = 0; lexer.SetCurrentTokenNo(i, t); ++i)
            out += (i ? " " : "") + std::to_string(t.TokenType) + ":" + N(t.Text);
    }
    return out;
}

std::string Scan(const char* Script) {
    return Scan(W(Script));
}

// Token kinds used in the expectations below.
#define S "1:" // word
// These literals join with the text next to them, so S "x " Q "y" is the string "1:x 2:y". The
// numbers are the TokenType values as Scan prints them, and renumbering that enum breaks the
// expectations.
#define Q "2:" // quoted
#define B "3:" // bracketed
#define I "4:" // integer
#define F "5:" // float
#define R "6:" // reserved word
#define P "7:" // parameter
#define LP "8:("
#define RP "9:)"
#define CM "10:,"
#define DT "11:."
#define BQ "12:"
#define AS "13::="

TEST(SQLLexerTest, TokensOfScripts) {
    // Numbers depend on context: 1.5e+3 is one float, 1+2 is three tokens, and in 1e+2+3 the
    // second plus ends the number because the exponent already has its sign. Hex digits give a
    // decimal text, and sixteen F digits fill 64 bits and read as -1. $1E is 30 but has the float
    // kind.
    struct Case {
        const char* script;
        std::string tokens;
    } cases[] = {
        {"x = 'it''s'", S "x " S "= " Q "it's"},
        {"[my table]", B "my table"},
        {"`a``b`", BQ "a`b"},
        {"\"dq\"", Q "dq"},
        {"1.5e+3", F "1.5e+3"},
        {"1+2", I "1 " S "+ " I "2"},
        {"1e+2+3", F "1e+2 " S "+ " I "3"},
        {".5", F ".5"},
        {"t.f", S "t " DT " " S "f"},
        {"0x1F $1F", I "31 " I "31"},
        {"$FFFFFFFFFFFFFFFF $1E", I "-1 " F "30"},
        {"$0000000000000000001", I "1"},
        {"$1E+5", F "30 " S "+ " I "5"},
        {"5 % 3", I "5 " S "% " I "3"},
        {"a<=b", S "a " S "<= " S "b"},
        {"a<>b", S "a " S "<> " S "b"},
        {"a>=b", S "a " S ">= " S "b"},
        {"a||b", S "a " S "|| " S "b"},
        {"a==b", S "a " S "== " S "b"},
        {"a<<b", S "a " S "<< " S "b"},
        {"a>>b", S "a " S ">> " S "b"},
        {"x:=1", S "x " AS " " I "1"},
        {"a != b", S "a " S "!= " S "b"},
        {"a!=b", S "a! " S "= " S "b"},
        {"a && b", S "a " S "&& " S "b"},
        {"a&&b a&b", S "a&&b " S "a&b"},
        {"a & b", S "a " S "& " S "b"},
        {":name", P "name"},
        {": \n name", P "name"},
        {":\"my param\"", P "my param"},
        {"f(a,b)", S "f " LP " " S "a " CM " " S "b " RP},
        {"absolute AbSoLuTe", R "absolute " R "AbSoLuTe"},
        {"select * from t", R "select " S "* " R "from " S "t"},
        {"12AB", I "12AB"},
        {":1", I ":1"},
        {"~x", S "~ " S "x"},
        {"a:", S "a " S ":"},
        // A comment ends the token in progress, as a blank does.
        {"abc--note\ndef", S "abc " S "def"},
        {"SEL/**/ECT", S "SEL " S "ECT"},
        {"abc //x\ndef", S "abc " S "def"},
        // A ';' inside parentheses separates tokens but does not end the command.
        {"(1;2)", LP " " I "1 " I "2 " RP},
        // Commands of only blanks and comments are skipped.
        {"a;;b", S "a|" S "b"},
        {"a; -- c\n ; /* x */ ;b;", S "a|" S "b"},
        {" ; ", ""},
        {"", ""},
        {"a;b", S "a|" S "b"},
    };
    // A word in progress takes in & and !, so a&&b is one word and a!=b splits into a! and =. The
    // signs <, >, = and | end a word without a blank.
    for (const auto& c : cases)
        EXPECT_EQ(Scan(c.script), c.tokens) << c.script;
}

TEST(SQLLexerTest, KeywordNeedsTheExactText) {
    // Keywords match on their text, not on a hash that another word might share.
    EXPECT_EQ(FindReservedWord(u"like"), rwLIKE);
    EXPECT_EQ(FindReservedWord(u"LIKE2"), rwNone);
    EXPECT_EQ(FindReservedWord(u""), rwNone);
    // The word table and the enum must stay in the same order: the word at index i has to be found
    // as enumerator i, which also rules out a word listed twice.
    for (int i = 0; i < ReservedWordCount; ++i)
        EXPECT_EQ(FindReservedWord(ReservedWords[i]), static_cast<TReservedWord>(i));
}

TEST(SQLLexerTest, Errors) {
    // An unclosed parenthesis, string or comment is reported where it opened, a bad digit at its
    // own column. When digits are missing, as in "0x", the column is the one after the prefix,
    // here 3. A hex number takes 16 digits, so the 17th after the $ is refused at column 18;
    // leading zeros don't count toward that.
    struct Case {
        const char* script;
        int32_t code;
        const char* message;
    } cases[] = {
        {"f(a;b", 30059, "Missing symbol ')' at line 1, column 2 - Native error: 30059"},
        {"a)", 30060, "Unexpected symbol ')' found at line 1, column 2 - Native error: 30060"},
        {"x\n 'abc", 30061, "Unterminated string at line 2, column 2 - Native error: 30061"},
        {"a /* x\n", 30063, "Unterminated comment at line 1, column 3 - Native error: 30063"},
        {"0X1F", 30062, "Invalid numeric symbol 'X' at line 1, column 2 - Native error: 30062"},
        {"12G", 30062, "Invalid numeric symbol 'G' at line 1, column 3 - Native error: 30062"},
        {"5%3", 30062, "Invalid numeric symbol '%' at line 1, column 2 - Native error: 30062"},
        {"1x2", 30062, "Invalid numeric symbol 'x' at line 1, column 2 - Native error: 30062"},
        {"$1.5", 30062, "Invalid numeric symbol '.' at line 1, column 3 - Native error: 30062"},
        {"$ ", 30062, "Invalid numeric symbol '$' at line 1, column 2 - Native error: 30062"},
        {"0x", 30062, "Invalid numeric symbol 'x' at line 1, column 3 - Native error: 30062"},
        {"0x0x", 30062, "Invalid numeric symbol 'x' at line 1, column 4 - Native error: 30062"},
        {"$12345678901234567", 30062,
         "Invalid numeric symbol '7' at line 1, column 18 - Native error: 30062"},
        {"a;\n (", 30059, "Missing symbol ')' at line 2, column 2 - Native error: 30059"},
    };
    for (const auto& c : cases) {
        auto e = CatchNative([&] { Scan(c.script); });
        // The result is empty when nothing was raised, so the test stops here before it is
        // dereferenced.
        ASSERT_TRUE(e) << c.script;
        EXPECT_EQ(e->NativeError(), c.code) << c.script;
        EXPECT_EQ(e->Message(), c.message) << c.script;
    }
}

TEST(SQLLexerTest, PositionsCountLinesOverTheScriptAndColumnsPerCommand) {
    TQVLLexer lexer(u"abc -- note\ndef; x\r\n  yz;/*\n*/ w", nullptr);
    TToken t;
    // Loading a command also makes its first token the current one, so abc is read without a step.
    ASSERT_TRUE(lexer.GetNextCommand());
    lexer.GetCurrentToken(t);
    EXPECT_EQ(std::make_pair(t.LineNum, t.ColumnNum), std::make_pair(1, 1));
    lexer.GetNextToken(t);
    EXPECT_EQ(N(t.Text), "def");
    EXPECT_EQ(std::make_pair(t.LineNum, t.ColumnNum), std::make_pair(2, 1));
    ASSERT_TRUE(lexer.GetNextCommand());
    lexer.GetCurrentToken(t);
    EXPECT_EQ(std::make_pair(t.LineNum, t.ColumnNum), std::make_pair(2, 2)); // column restarts
    lexer.GetNextToken(t);
    EXPECT_EQ(std::make_pair(t.LineNum, t.ColumnNum), std::make_pair(3, 3));
    ASSERT_TRUE(lexer.GetNextCommand());
    lexer.GetCurrentToken(t);
    EXPECT_EQ(N(t.Text), "w");
    EXPECT_EQ(std::make_pair(t.LineNum, t.ColumnNum), std::make_pair(4, 4));
    EXPECT_FALSE(lexer.GetNextCommand());
}

TEST(SQLLexerTest, ParameterValuesComeFromTheList) {
    TQVLSQLParams params;
    TQVLSQLParam* p = params.AddCreated();
    // The script asks for :NAME, so a match here shows that parameter names are compared without
    // regard to case.
    p->SetName(u"Name");
    p->SetAsInteger(42);

    TQVLLexer lexer(u"a = :NAME and b = :missing", &params);
    ASSERT_TRUE(lexer.GetNextCommand());
    std::vector<TToken> params2;
    TToken t;
    for (int i = 0; i < lexer.GetNumTokens(); ++i) {
        lexer.SetCurrentTokenNo(i, t);
        if (t.TokenType == tktParameter) params2.push_back(t);
    }
    ASSERT_EQ(params2.size(), 2u);
    ASSERT_TRUE(params2[0].ParamValue);
    EXPECT_EQ(params2[0].ParamValue->GetAsInteger(), 42);
    // An unknown name still gets a value object that holds NULL. With no list at all, as in
    // noList, there is no object, and callers have to check the pointer.
    ASSERT_TRUE(params2[1].ParamValue);
    EXPECT_TRUE(params2[1].ParamValue->GetIsNull());

    TQVLLexer noList(u":NAME", nullptr);
    ASSERT_TRUE(noList.GetNextCommand());
    noList.GetCurrentToken(t);
    EXPECT_EQ(t.TokenType, tktParameter);
    EXPECT_FALSE(t.ParamValue);
}

TEST(SQLLexerTest, NavigationAndBacktracking) {
    TQVLLexer lexer(u"a b c", nullptr);
    ASSERT_TRUE(lexer.GetNextCommand());
    TToken t;
    EXPECT_TRUE(lexer.LookNextToken(t));
    EXPECT_EQ(N(t.Text), "b");
    EXPECT_EQ(lexer.GetCurrentTokenNo(), 0);
    EXPECT_TRUE(lexer.GetNextToken(t)); // b
    EXPECT_TRUE(lexer.GetNextToken(t)); // c
    t.Text = u"kept";
    // The failed step still moves the position: c is number 2, and the lexer now stands at 3, one
    // past the end.
    EXPECT_FALSE(lexer.GetNextToken(t)); // past the end: only the kind changes
    EXPECT_EQ(t.TokenType, tktNone);
    EXPECT_EQ(N(t.Text), "kept");
    EXPECT_EQ(lexer.GetCurrentTokenNo(), 3);
    EXPECT_FALSE(lexer.SetCurrentTokenNo(-1, t));
    EXPECT_TRUE(lexer.SetCurrentTokenNo(1, t));
    EXPECT_EQ(N(t.Text), "b");
    // Cutting the command to one token pulls the position back from 1 to 0, since token 1 no
    // longer exists.
    lexer.SetNumTokensInCurrentCommand(1);
    EXPECT_EQ(lexer.GetNumTokens(), 1);
    EXPECT_EQ(lexer.GetCurrentTokenNo(), 0);
    EXPECT_FALSE(lexer.LookNextToken(t));
}

TEST(SQLLexerTest, BooleanOperators) {
    struct Case {
        const char* script;
        bool result;
    } cases[] = {{"AND x", true}, {"not like", true}, {"NOT x", false}, {"<>", true},
                 {"'='", true},   {"in", true},       {"+", false},     {"between", true}};
    for (const auto& c : cases) {
        TQVLLexer lexer(W(c.script), nullptr);
        ASSERT_TRUE(lexer.GetNextCommand());
        // NOT is accepted when LIKE follows but refused before a plain name, so the answer can
        // depend on the token after the current one.
        EXPECT_EQ(lexer.QVLIsBoooleanOperator(), c.result) << c.script;
    }
    TQVLLexer empty(u"a", nullptr);
    EXPECT_FALSE(empty.QVLIsBoooleanOperator());
}

TEST(SQLLexerTest, Predicates) {
    TToken t;
    t.TokenType = tktQuotedString;
    t.Text = u"+";
    EXPECT_FALSE(IsUnquotedText(t, u"+"));
    EXPECT_TRUE(IsStringToken(t));
    EXPECT_TRUE(IsQuotedToken(t));
    EXPECT_FALSE(IsEmptyQuotedString(t));
    t.Text.clear();
    EXPECT_TRUE(IsEmptyQuotedString(t));
    t.TokenType = tktString;
    t.Text = u"+";
    EXPECT_TRUE(IsUnquotedText(t, u"+"));
    EXPECT_FALSE(IsQuotedToken(t));
    t.TokenType = tktReservedWord;
    t.ReservedWord = rwAND;
    EXPECT_TRUE(IsReservedWord(t, rwAND));
    // rwNone works as a wildcard: the check then asks whether the token is a reserved word at all.
    EXPECT_TRUE(IsReservedWord(t, rwNone));
    EXPECT_FALSE(IsReservedWord(t, rwOR));
}

TEST(SQLLexerTest, SaveScriptCutsStatementText) {
    const std::u16string script = u"  select 1;\r\ninsert x; ";
    TQVLLexer lexer(script, nullptr);
    EXPECT_EQ(lexer.StopSaveScript(true), u""); // no mark
    // The mark has to be set before the command is scanned. The saved text starts at the first
    // token, without the leading blanks, and runs up to the next command, so it includes the
    // semicolon and the line break after it.
    lexer.StartSaveScript();
    ASSERT_TRUE(lexer.GetNextCommand());
    EXPECT_EQ(N(lexer.StopSaveScript(true)), "select 1;\r\n");
    lexer.StartSaveScript();
    ASSERT_TRUE(lexer.GetNextCommand());
    EXPECT_EQ(N(lexer.StopSaveScript(true)), "insert x; ");
    lexer.StartSaveScript();
    EXPECT_EQ(lexer.StopSaveScript(true), u""); // nothing scanned since the mark
}

TEST(SQLLexerTest, ReplacePositionalParams) {
    EXPECT_EQ(N(ReplacePositionalParams(u"SELECT * FROM t WHERE a = ? AND b = 'x'")),
              "SELECT * FROM t WHERE a = :QVL_MS_Param0 AND b = \"x\" ; ");
    // Numbering goes on across commands: f gets 0 and 1, g gets 2, and the empty command
    // disappears. The text is rebuilt from tokens, so strings come back in double quotes with
    // inner ones doubled, and 0x1F comes back as 31.
    EXPECT_EQ(N(ReplacePositionalParams(u"f(?,?);g(?);;h :p `q` [r] 'a\"b' 0x1F")),
              "f ( :QVL_MS_Param0 , :QVL_MS_Param1 ) ; g ( :QVL_MS_Param2 ) ; "
              "h :`p` `q` [r] \"a\"\"b\" 31 ; ");
    // Without a question mark the text is returned as it was, comments and line ends included.
    const std::u16string plain = u"select 1 -- note\r\n from /* c */ t;\n\n";
    EXPECT_EQ(ReplacePositionalParams(plain), plain);
    EXPECT_EQ(NativeCodeOf([] { ReplacePositionalParams(u"f(?"); }), 30059);
}

// Short scripts from the token alphabet: each scans or raises EQVLException.
TEST(SQLLexerTest, RandomScriptsScanOrRaise) {
    const std::vector<std::u16string> alphabet = {
        u"'", u"\"", u"[", u"]", u"`", u"(", u")", u":",  u"$", u"0x", u"--", u"/*", u"*/",
        u";", u"1",  u"9", u"F", u"e", u".", u"+", u"-",  u" ", u"\n", u"\r", u"a",  u"?",
        u"!", u"=",  u"<", u">", u"|", u"&", u",", u"//", u"x", u"~",  u"%",  u"\t"};
    // The fixed seed gives the same scripts in each run, so a failure can be repeated. Lengths go
    // from 0 to 23 pieces.
    std::mt19937 rng(20261212);
    int ok = 0, raised = 0;
    for (int i = 0; i < 4000; ++i) {
        std::u16string script;
        const int n = static_cast<int>(rng() % 24);
        for (int j = 0; j < n; ++j)
            script += alphabet[rng() % alphabet.size()];
        try {
            Scan(script);
            ReplacePositionalParams(script);
            ++ok;
        } catch (const EQVLException& e) {
            EXPECT_TRUE(e.NativeError() >= 30059 && e.NativeError() <= 30063) << N(script);
            ++raised;
        }
    }
    // Both outcomes must have occurred, or the loop would have tested one side alone.
    EXPECT_GT(ok, 0);
    EXPECT_GT(raised, 0);
}

} // namespace
} // namespace qvl
