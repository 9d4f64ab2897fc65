/*
 * Checks the parameter list, the parsing of SQL text that fills it, and the field and index
 * definition lists. The parser is run over a table of statements, and its names are compared both
 * with the expected ones and with those found by the separate SQL lexer, so the two cannot drift
 * apart unnoticed. Further tests set values, carry them to other lists and read them back, and
 * take a parameter's name, type and value from a dataset field. The last test covers look-ups in
 * the definition lists and the flag that tells whether they are up to date.
 */
#include "dataset/framework/params.h"

#include <gtest/gtest.h>

#include <functional>

#include "dataset/framework/field_defs.h"
#include "dataset/framework/index_defs.h"
#include "platform/unicode.h"
#include "sqlexpr/sql_lexer.h"
#include "vector_dataset.h"

namespace qvl {
namespace {

std::vector<WideString> Names(const TParams& Params) {
    std::vector<WideString> out;
    for (int32_t i = 0; i < Params.Count(); ++i)
        out.push_back(Params.Items(i)->Name);
    return out;
}

// The parameters the SQL lexer finds, in order of first use.
std::vector<WideString> LexerParameters(const WideString& SQL) {
    std::vector<WideString> out;
    TQVLLexer lexer(SQL, nullptr);
    // The text may hold several statements; each pass loads the tokens of one, while the names
    // gather across all of them.
    while (lexer.GetNextCommand()) {
        TToken t;
        for (int32_t i = 0; i < lexer.GetNumTokens(); ++i) {
            lexer.SetCurrentTokenNo(i, t);
            if (t.TokenType != tktParameter) continue;
            bool seen = false;
            // Names that differ just in case count as one parameter, and the spelling met first is
            // kept: :a followed by :A gives a.
            for (const auto& n : out)
                seen = seen || WideUpperCase(n) == WideUpperCase(t.Text);
            if (!seen) out.push_back(t.Text);
        }
    }
    return out;
}

TEST(ParamsParseSQL, FindsWhatTheLexerFinds) {
    // A null Rewritten means that the rewritten text is not checked for that case. The names are
    // compared in each one.
    const struct {
        const char16_t* SQL;
        std::vector<WideString> Names;
        const char16_t* Rewritten;
    } cases[] = {
        {u"SELECT * FROM T WHERE A = :A AND B = :b",
         {u"A", u"b"},
         u"SELECT * FROM T WHERE A = ? AND B = ?"},
        {u"SELECT ':x', \":y\", [:z], `:w` FROM T", {}, nullptr},
        {u"SELECT 1 -- :x\nFROM T /* :y */ WHERE A = :real", {u"real"}, nullptr},
        {u"SELECT 1 // :x\n, 2", {}, nullptr},
        {u"SET @v := 5", {}, nullptr},
        {u"SELECT 10:30, a FROM T", {}, nullptr},
        {u"SELECT * FROM T WHERE A=:a OR B=:A OR C=:c",
         {u"a", u"c"},
         u"SELECT * FROM T WHERE A=? OR B=? OR C=?"},
        {u"SELECT * FROM T WHERE A = : spaced", {u"spaced"}, u"SELECT * FROM T WHERE A = ?"},
        {u"SELECT * FROM T WHERE A = :\"odd name\" AND B = :'it''s'",
         {u"odd name", u"it's"},
         u"SELECT * FROM T WHERE A = ? AND B = ?"},
        {u"INSERT INTO T VALUES(:a,:b);UPDATE T SET c=:c",
         {u"a", u"b", u"c"},
         u"INSERT INTO T VALUES(?,?);UPDATE T SET c=?"},
        {u"SELECT a.b, :p.q FROM T", {u"p"}, nullptr},
        {u"SELECT 'it''s :not' FROM T WHERE x=:yes", {u"yes"}, nullptr},
        {u"SELECT * FROM T WHERE a=:x1 AND b=:_y$", {u"x1", u"_y$"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.SQL));
        TParams params;
        // Each use gets its own question mark even when a name repeats: :a, :A and :c leave three
        // marks in the text but two parameters in the list.
        WideString rewritten = params.ParseSQL(c.SQL, true);
        EXPECT_EQ(Names(params), c.Names);
        EXPECT_EQ(Names(params), LexerParameters(c.SQL));
        if (c.Rewritten != nullptr) {
            EXPECT_EQ(rewritten, c.Rewritten);
        }
        for (int32_t i = 0; i < params.Count(); ++i) {
            // The SQL text tells nothing about types, so the type stays unknown until a value is
            // set.
            EXPECT_EQ(params.Items(i)->DataType, ftUnknown);
            EXPECT_EQ(params.Items(i)->ParamType, ptInput);
        }
        TParams none;
        // With false the text is parsed without adding to the list.
        none.ParseSQL(c.SQL, false);
        EXPECT_EQ(none.Count(), 0);
    }
}

TEST(Params, LookupValuesAndCopies) {
    TParams params;
    params.ParseSQL(u"SELECT * FROM T WHERE A=:A AND B=:B AND C=:C", true);
    EXPECT_EQ(params.ParamByName(u"b"), params.Items(1));
    EXPECT_EQ(params.FindParam(u"x"), nullptr);
    try {
        params.ParamByName(u"x");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Parameter 'x' not found");
    }
    EXPECT_FALSE(params.Items(0)->Bound);
    params.ParamByName(u"A")->SetAsInteger(7);
    params.ParamByName(u"B")->SetAsWideString(u"w");
    // The zero in the middle shows that the length passed in counts, and that the data is not cut
    // at a zero byte.
    const uint8_t bytes[] = {1, 0, 255};
    params.ParamByName(u"C")->SetBlobData(bytes, sizeof(bytes));
    EXPECT_TRUE(params.Items(0)->Bound);
    EXPECT_EQ(params.Items(0)->DataType, ftInteger);
    EXPECT_EQ(params.Items(0)->AsString(), "7");
    EXPECT_EQ(params.Items(2)->DataType, ftBlob);
    EXPECT_EQ(params.Items(2)->AsBlob(), (std::vector<uint8_t>{1, 0, 255}));
    // Wide text read as a blob gives its UTF-16 units, low byte first, so one letter takes two
    // bytes.
    EXPECT_EQ(params.Items(1)->AsBlob(), (std::vector<uint8_t>{'w', 0}));

    // New text: same-named values carried over, the rest new and unbound.
    TParams next;
    next.ParseSQL(u"SELECT * FROM T WHERE C=:c AND D=:d AND A=:a", true);
    // Values are matched by name without regard to case or position: C moves from index 2 to 0 and
    // A from 0 to 2. B has no counterpart and is left out, while d stays unbound.
    next.AssignValues(params);
    EXPECT_EQ(Names(next), (std::vector<WideString>{u"c", u"d", u"a"}));
    EXPECT_EQ(next.Items(0)->AsBlob(), (std::vector<uint8_t>{1, 0, 255}));
    EXPECT_FALSE(next.Items(1)->Bound);
    EXPECT_EQ(next.Items(2)->AsInteger(), 7);

    TParams copy;
    copy.Assign(&params);
    EXPECT_TRUE(copy.IsEqual(params));
    // Three differences are tried one at a time: a value, the Bound flag and the number of items.
    // The copy is renewed before each, so that an earlier difference cannot hide the next.
    copy.Items(1)->SetAsWideString(u"other");
    EXPECT_FALSE(copy.IsEqual(params));
    copy.Assign(&params);
    copy.Items(0)->Bound = false;
    EXPECT_FALSE(copy.IsEqual(params));
    copy.Assign(&params);
    copy.Delete(2);
    EXPECT_FALSE(copy.IsEqual(params));

    params.Items(0)->Clear();
    EXPECT_TRUE(params.Items(0)->IsNull());
    // Clear sets null as the value, which still counts as bound, unlike a parameter that was never
    // set. Read as an integer, null gives 0.
    EXPECT_TRUE(params.Items(0)->Bound);
    EXPECT_EQ(params.Items(0)->AsInteger(), 0);
}

// A parameter's text read back as ANSI text: what the value cell gives for every kind, an ANSI
// text as its bytes up to the first zero byte.
TEST(Params, AsStringReadsEveryKindAsTheValueCellDoes) {
    // One parameter serves all the cases in turn, so text left over from a longer earlier value
    // would show up in a later, shorter one.
    TParam p;
    const struct {
        std::function<void(TParam&)> Set;
        std::string Expected;
    } cases[] = {
        {[](TParam& P) { P.SetAsString("three zero five one four two"); },
         "three zero five one four two"},
        {[](TParam& P) { P.SetAsString(std::string("ab\0cd", 5)); }, "ab"},
        {[](TParam& P) { P.SetAsString(""); }, ""},
        {[](TParam& P) { P.SetAsWideString(u"wide"); }, "wide"},
        {[](TParam& P) { P.SetAsInteger(-12); }, "-12"},
        {[](TParam& P) { P.Clear(); }, ""},
    };
    for (const auto& c : cases) {
        c.Set(p);
        EXPECT_EQ(p.AsString(), c.Expected);
    }
}

TEST(Params, AssignFieldTakesNameTypeAndValue) {
    testkit::TVectorDataSet ds(nullptr, {{u"Qty", ftInteger}, {u"Note", ftString, 5}});
    ds.Open();
    ds.Append();
    ds.FieldByName(u"Qty")->SetAsInteger(12);
    ds.Post();
    TParam p;
    p.AssignField(ds.FieldByName(u"Qty"));
    EXPECT_EQ(p.Name, u"Qty");
    EXPECT_EQ(p.DataType, ftInteger);
    EXPECT_EQ(p.AsInteger(), 12);
    EXPECT_TRUE(p.Bound);
    TParams list;
    TParam& q = *list.CreateParam(ftUnknown, u"mine", ptInput);
    // The field was never written, so it is null. The parameter still takes its type, and its name
    // replaces mine.
    q.Assign(ds.FieldByName(u"Note")); // a NULL field
    EXPECT_EQ(q.Name, u"Note");
    EXPECT_TRUE(q.IsNull());
    EXPECT_EQ(q.DataType, ftString);
}

TEST(FieldAndIndexDefs, FindUpdateAndCopy) {
    TFieldDefs fields;
    fields.Add(u"A", ftInteger);
    fields.Add(u"B", ftString, 5, true);
    // Field numbers start at 1, one above the index. They follow the position: once A is deleted,
    // B moves from number 2 to 1.
    EXPECT_EQ(fields.Items(1)->FieldNo, 2);
    EXPECT_TRUE(fields.Items(1)->Required());
    // Names must be unique without regard to case and may not be empty.
    EXPECT_THROW(fields.Add(u"a", ftInteger), EDatabaseError);
    EXPECT_THROW(fields.Add(u"", ftInteger), EDatabaseError);
    EXPECT_THROW(fields.Find(u"C"), EDatabaseError);
    EXPECT_EQ(fields.Find(u"b"), fields.Items(1));
    fields.Delete(0);
    EXPECT_EQ(fields.Items(0)->FieldNo, 1);
    EXPECT_THROW(fields.Items(1), ERangeError);

    TIndexDefs indexes;
    indexes.Add(u"ByAB", u"A;B", ixUnique);
    indexes.Add(u"ByA", u"A", ixCaseInsensitive);
    // The spaces and the lower case in the field list do not prevent a match.
    indexes.Add(u"ByBA", u"b ; a", 0);
    EXPECT_EQ(indexes.FindIndexForFields(u"a"), indexes.Items(1)); // the exact one first
    // ByAB contains B but does not begin with it, so the index that starts with b is chosen.
    EXPECT_EQ(indexes.FindIndexForFields(u"B"), indexes.Items(2));
    EXPECT_EQ(indexes.GetIndexForFields(u"A", true), indexes.Items(1));
    // With true, an index has to be case-insensitive to qualify. ByBA is not, and the result is
    // null, whereas FindIndexForFields raises when it finds nothing.
    EXPECT_EQ(indexes.GetIndexForFields(u"B", true), nullptr);
    try {
        indexes.FindIndexForFields(u"C");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "No index for fields 'C'");
    }
    EXPECT_THROW(indexes.Find(u"none"), EDatabaseError);

    // Update reads the definitions once, until they change.
    testkit::TVectorDataSet ds(nullptr, {{u"X", ftInteger}});
    EXPECT_FALSE(ds.FieldDefs().Updated);
    ds.FieldDefs().Update();
    EXPECT_TRUE(ds.FieldDefs().Updated);
    EXPECT_EQ(ds.FieldDefs().Count(), 1);
    ds.FieldDefs().Add(u"Y", ftInteger);
    // Adding a definition clears the flag, so a later Update reads the definitions again.
    EXPECT_FALSE(ds.FieldDefs().Updated);
    ds.IndexDefs().Update();
    EXPECT_TRUE(ds.IndexDefs().Updated);
}

} // namespace
} // namespace qvl
