// The definition grammar of stored functions and procedures: declarations, result types,
// VAR sections, bodies, and every failure arriving as text inside the catalogue's code.
#include <gtest/gtest.h>

#include <string>

#include "core/constants.h"
#include "core/object_name_array.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "sqlexpr/sql_lexer.h"
#include "tests/sql/routines/routine_kit.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

using testkit::CodeOf;

// The catalogue M comes from the base fixture. The tests parse a text directly or go through the
// catalogue, which wraps the inner failure in a code of its own.
class FunctionGrammar : public testkit::RoutineTest {
protected:
    // A failure comes back as null with the reason in Error, not as an exception. Error is cleared
    // first so that a success leaves no old text behind.
    std::unique_ptr<TQVLStoredFunction> Parse(const std::u16string& Text) {
        Error.clear();
        return M->ParseFunctionText(nullptr, Text, Error);
    }
    // The native code inside the error text of a failed parse, 0 when it parsed.
    int32_t InnerCode(const std::u16string& Text) {
        if (Parse(Text) != nullptr) return 0;
        const std::string e = WideToUtf8(Error);
        const std::string lead = " - Native error: ";
        // The last marker is taken, so when a message holds several codes the final one counts. A
        // failure without any marker gives -1, which no expected code equals.
        const size_t at = e.rfind(lead);
        if (at == std::string::npos) return -1;
        return std::stoi(e.substr(at + lead.size()));
    }
    WideString Error;
};

TEST_F(FunctionGrammar, DeclarationsShareDefaultsAndSizes) {
    // A and B share the type and the default that follow the second name, so both are INTEGER with
    // 5.
    auto f = Parse(u"CREATE FUNCTION F(A, B: INTEGER = 5, C: VARCHAR(10)): INTEGER;\nBEGIN\nEND;");
    ASSERT_NE(f, nullptr) << WideToUtf8(Error);
    EXPECT_EQ(f->FFunctionName, u"F");
    EXPECT_EQ(f->FParamCount, 3);
    // Three parameters and one more entry for RESULT, which stands last at index 3. FParamCount
    // leaves it out.
    ASSERT_EQ(f->FParams->GetCount(), 4);
    // The lower-case a finds A, because names are compared without regard to case.
    for (const char16_t* name : {u"a", u"B"}) {
        TQVLSQLParam* p = f->FindVariable(name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetDataType(), bftSignedInt32);
        EXPECT_EQ(p->GetAsInteger(), 5);
    }
    TQVLSQLParam* c = f->FindVariable(u"C");
    EXPECT_TRUE(c->GetIsNull());
    // Without a default the value is null and its type is still unknown, although the declared
    // size 10 is already kept.
    EXPECT_EQ(c->GetDataType(), bftUnknown);
    EXPECT_EQ(c->GetMaxStrLen(), 10);
    EXPECT_EQ(f->GetParamIndex(u"result"), 3);
    EXPECT_EQ(f->GetParamIndex(u"D"), -1);
    // BEGIN directly followed by END leaves no command list at all, not an empty one, so users of
    // FCommands must expect null.
    EXPECT_EQ(f->FCommands, nullptr);
    // The copy holds every entry with its name and value.
    std::unique_ptr<TQVLSQLParams> copy = f->GetParams();
    ASSERT_EQ(copy->GetCount(), 4);
    EXPECT_EQ(copy->GetValue(1)->GetName(), u"B");
    EXPECT_EQ(copy->GetValue(1)->GetAsInteger(), 5);
    // The size limit is copied even for a parameter that has no value yet.
    EXPECT_EQ(copy->GetValue(2)->GetMaxStrLen(), 10);
    // A string default stays wide text.
    auto s = Parse(u"CREATE PROCEDURE P(S: VARCHAR(3) = 'abc'); BEGIN END;");
    ASSERT_NE(s, nullptr) << WideToUtf8(Error);
    EXPECT_EQ(s->FindVariable(u"S")->GetDataType(), bftWideChar);
}

TEST_F(FunctionGrammar, NamesWithoutTypeAndVarSections) {
    // Trailing names without a type declare nothing.
    auto f = Parse(u"CREATE PROCEDURE P(A, B); BEGIN END;");
    ASSERT_NE(f, nullptr) << WideToUtf8(Error);
    // No parameter, no variable and no result means that the list is never made, so it is null
    // here.
    EXPECT_EQ(f->FParams, nullptr);
    EXPECT_EQ(f->FParamCount, 0);
    // VAR follows a parameter list or a result, never a bare header.
    EXPECT_EQ(InnerCode(u"CREATE PROCEDURE P; VAR X: INTEGER; BEGIN END;"), 12048);
    auto v = Parse(u"CREATE PROCEDURE P(); VAR X: INTEGER; Y: DATE; BEGIN END;");
    ASSERT_NE(v, nullptr) << WideToUtf8(Error);
    // Variables share the list with parameters but are not counted: X is at index 0 and Y at 1,
    // while the count stays 0.
    EXPECT_EQ(v->FParamCount, 0);
    EXPECT_EQ(v->GetParamIndex(u"y"), 1);
    auto r = Parse(u"CREATE FUNCTION F: DATE; VAR X: INTEGER = 2; BEGIN END;");
    ASSERT_NE(r, nullptr) << WideToUtf8(Error);
    EXPECT_EQ(r->GetParamIndex(u"X"), 0);
    // RESULT is added after the VAR section, so the variable X comes first and RESULT moves to 1.
    EXPECT_EQ(r->GetParamIndex(u"RESULT"), 1);
}

TEST_F(FunctionGrammar, ResultTypes) {
    struct Case {
        const char16_t* Text;
        TQVLBaseFieldType Type;
        int32_t Size;
    } cases[] = {
        {u"CREATE FUNCTION F: GUID; BEGIN END;", bftChar, 38},
        {u"CREATE FUNCTION F():VARCHAR; BEGIN END;", bftVarchar, 1024},
        {u"CREATE FUNCTION F: INTEGER(4); BEGIN END;", bftSignedInt32, 4},
        {u"CREATE FUNCTION F(A: INTEGER): WIDEVARCHAR(20); BEGIN END;", bftWideVarchar, 20},
        {u"CREATE PROCEDURE F; BEGIN END;", bftUnknown, 0},
    };
    for (const Case& c : cases) {
        auto f = Parse(c.Text);
        ASSERT_NE(f, nullptr) << WideToUtf8(c.Text) << ": " << WideToUtf8(Error);
        // A type without a size takes a default, 38 for GUID and 1024 for VARCHAR, while a written
        // size is kept even for INTEGER. A procedure has the unknown type and size 0, which is how
        // IsFunction tells the two apart.
        EXPECT_EQ(f->FResultType, c.Type) << WideToUtf8(c.Text);
        EXPECT_EQ(f->FResultTypeSize, c.Size) << WideToUtf8(c.Text);
        EXPECT_EQ(f->IsFunction(), c.Type != bftUnknown);
        if (c.Type != bftUnknown) {
            TQVLSQLParam* result = f->FindVariable(u"RESULT");
            ASSERT_NE(result, nullptr);
            EXPECT_TRUE(result->GetIsNull());
            // RESULT takes over the size of the result type and starts as null.
            EXPECT_EQ(result->GetMaxStrLen(), c.Size);
        }
    }
}

TEST_F(FunctionGrammar, FailuresCarryTheirCodes) {
    struct Case {
        const char16_t* Text;
        int32_t Code;
    } cases[] = {
        {u"", 12021},
        {u"SELECT 1", 12023},
        {u"CREATE", 12024},
        {u"CREATE TABLE T", 12025},
        {u"CREATE FUNCTION", 12026},
        {u"CREATE FUNCTION 12", 12027},
        {u"CREATE FUNCTION F X; BEGIN END;", 12028},
        {u"CREATE FUNCTION F(A INTEGER); BEGIN END;", 12030},
        {u"CREATE FUNCTION F(A: INTEGER = ); BEGIN END;", 12039},
        {u"CREATE FUNCTION F(A: VARCHAR(X)); BEGIN END;", 12034},
        {u"CREATE FUNCTION F(A: VARCHAR(99999999999)); BEGIN END;", 50843},
        {u"CREATE FUNCTION F(A: VARCHAR(16777217)); BEGIN END;", 50843},
        {u"CREATE FUNCTION F: VARCHAR(16777217); BEGIN END;", 50843},
        {u"CREATE FUNCTION F(A: INTEGER, a: DATE); BEGIN END;", 12054},
        {u"CREATE FUNCTION F(A: INTEGER); VAR A: DATE; BEGIN END;", 12054},
        {u"CREATE FUNCTION F: NOSUCHTYPE; BEGIN END;", 12041},
        {u"CREATE FUNCTION F: INTEGER X; BEGIN END;", 12064},
        {u"CREATE FUNCTION F: INTEGER(4) X; BEGIN END;", 12043},
        {u"CREATE FUNCTION F() RETURNS; BEGIN END;", 12061},
        {u"CREATE FUNCTION F() RETURNS INTEGER; BEGIN END;", 12061},
        {u"CREATE FUNCTION F;", 12062},
        {u"CREATE FUNCTION F: INTEGER;", 12063},
        {u"CREATE FUNCTION F; START; END;", 12048},
        {u"CREATE FUNCTION F; BEGIN; END;", 12049},
        {u"CREATE FUNCTION F; BEGIN CREATE FUNCTION G; BEGIN END; END;", 12113},
        {u"CREATE FUNCTION F; BEGIN COMMIT;", 12052},
    };
    // The same slip can have its own code by place: an extra X after the result type gives 12064,
    // but 12043 once a size was read. A repeated name gives 12054 in any case and also across
    // parameters and VAR. The size 16777217, 2 to the 24th plus one, fails with the same 50843 as
    // 99999999999, which does not fit 32 bits.
    for (const Case& c : cases)
        EXPECT_EQ(InnerCode(c.Text), c.Code) << WideToUtf8(c.Text) << ": " << WideToUtf8(Error);
    // The catalogue raises its own code with the inner one in the text.
    EXPECT_EQ(CodeOf([&] { M->CreateStoredFunction(testkit::NoSession, u"CREATE FUNCTION F; BEGIN; END;"); }),
              12012);
}

TEST_F(FunctionGrammar, BodyStatements) {
    auto f = Parse(u"CREATE PROCEDURE P;\nBEGIN COMMIT;\nROLLBACK;\nEND;");
    ASSERT_NE(f, nullptr) << WideToUtf8(Error);
    ASSERT_NE(f->FCommands, nullptr);
    // COMMIT and ROLLBACK; the closing END is not stored as a command.
    EXPECT_EQ(f->FCommands->size(), 2u);
    f->Clear();
    EXPECT_EQ(f->FCommands, nullptr);
    EXPECT_EQ(f->FParams, nullptr);
}

TEST_F(FunctionGrammar, CapturedTextInTheMiddleOfAScript) {
    const std::u16string create = u"CREATE FUNCTION F(A: INTEGER): INTEGER;\nBEGIN\nCOMMIT;\nEND;";
    TQVLLexer lexer(u"COMMIT;\n" + create + u"\nROLLBACK;", nullptr);
    TToken token;
    // Saving starts before each command is fetched, so the captured text begins with that command.
    // The capture of the first COMMIT is stopped so that it does not run into the definition.
    lexer.StartSaveScript();
    ASSERT_TRUE(lexer.GetNextCommand());
    lexer.StopSaveScript(false);
    lexer.StartSaveScript();
    ASSERT_TRUE(lexer.GetNextCommand());
    ASSERT_TRUE(lexer.GetCurrentToken(token));
    // ParseStoredFunction expects the token after CREATE to be current, so both tokens are read
    // before the call.
    ASSERT_TRUE(lexer.GetNextToken(token)); // FUNCTION
    TQVLStoredFunction* routine = nullptr;
    WideString script;
    M->ParseStoredFunction(nullptr, &lexer, token, routine, script);
    // The routine comes back as a raw pointer that the caller must free, so it is owned from here.
    std::unique_ptr<TQVLStoredFunction> owned(routine);
    ASSERT_NE(owned, nullptr);
    // The body has semicolons of its own, yet the text runs up to the final END; and leaves out
    // the COMMIT before it and the ROLLBACK after it.
    EXPECT_EQ(script, create);
    // The lexer goes on with the next statement.
    ASSERT_TRUE(lexer.GetNextCommand());
    ASSERT_TRUE(lexer.GetCurrentToken(token));
    EXPECT_EQ(token.Text, u"ROLLBACK");

    // A failing definition: 12103 with the captured text.
    TQVLLexer bad(u"CREATE FUNCTION G(A INTEGER);\nBEGIN\nEND;", nullptr);
    bad.StartSaveScript();
    ASSERT_TRUE(bad.GetNextCommand());
    bad.GetCurrentToken(token);
    bad.GetNextToken(token);
    // The colon is missing after A, the same mistake that gives 12030 when the text is parsed
    // directly.
    EXPECT_EQ(CodeOf([&] { M->ParseStoredFunction(nullptr, &bad, token, routine, script); }), 12103);
}

// A stored text that nests deeply fails on first use with 12086, never a crash.
TEST_F(FunctionGrammar, HostileStoredTextFailsOnFirstUse) {
    std::u16string deep = u"CREATE PROCEDURE P; BEGIN INSERT INTO T VALUES (";
    // The brackets are balanced, with 20000 on each side, so the depth is what makes the text fail
    // and not a missing bracket.
    for (int i = 0; i < 20000; ++i) deep += u"(";
    deep += u"1";
    for (int i = 0; i < 20000; ++i) deep += u")";
    deep += u"); END;";
    // The catalogue stream of one routine P holding that text.
    TQVLMemoryStream s;
    // The values have to be written in the order Load reads them: the number of routines, the
    // fixed fields of the one routine with the checksums of its name and text, then the two lists.
    SaveValueToStream<int32_t>(1, s, 1);
    SaveValueToStream<uint32_t>(0, s, 1);
    SaveValueToStream<double>(0, s, 1);
    SaveValueToStream<double>(0, s, 1);
    SaveValueToStream<uint32_t>(GetWideStringCRC(u"P", true), s, 1);
    SaveValueToStream<uint32_t>(GetWideStringCRC(deep, false), s, 1);
    TQVLObjectNameArray names, texts;
    names.Add(u"P");
    texts.Add(deep);
    names.SaveToStream(s);
    texts.SaveToStream(s);
    // Writing left the stream at its end, so it is moved back before Load reads it.
    s.SetPosition(0);
    // Loading accepts the text without parsing it; the error appears only when the routine is
    // asked for by name.
    M->Load(s, false);
    EXPECT_EQ(CodeOf([&] { M->GetStoredFunctionByName(u"P", nullptr); }), 12086);
    // The failed parse leaves nothing behind in the catalogue's slot for this routine.
    EXPECT_EQ(M->ParsedFunction(0), nullptr);
    // Creating a routine parses at once, so the same text is refused here with the catalogue's
    // creation code.
    EXPECT_EQ(CodeOf([&] { M->CreateStoredFunction(testkit::NoSession, deep); }), 12012);
}

} // namespace
} // namespace qvl
