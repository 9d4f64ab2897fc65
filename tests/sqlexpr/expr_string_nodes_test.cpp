/*
 * Exercises the string function nodes on trees built by hand instead of parsed from SQL. StrFn
 * joins an operator with its child nodes, a Node pointer takes the tree over, and evaluation
 * leaves the result in the node's own Value, so a test evaluates first and looks at the type of
 * Value afterwards. Trees that read columns need one more step: AssignCursorBuffer has to point
 * them at a row before their value is asked for. Declared types and sizes can be asked without a
 * row. Concatenation gets the closest look, because it puts cast nodes into its own child list.
 */
#include "sqlexpr/expr_string_nodes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/catch_native.h"
#include "sqlexpr/expr_test_kit.h"

namespace qvl {
namespace {

using namespace testkit;
using Node = std::unique_ptr<TQVLExprNode>;

// One row of the table test. make is a factory instead of a ready node, so a tree exists just
// while its own row is checked; the raw pointer it returns belongs to the caller. With type left
// at bftUnknown the result type goes unchecked, so a row cannot demand bftUnknown itself.
struct StringCase {
    const char* name;
    std::function<TQVLExprNode*()> make;
    std::string expected; // value text, or the failure in brackets
    TQVLBaseFieldType type = bftUnknown; // checked when given
};

// Empty text comes out as NULL: '' || '', a TRIM that removes every character and a SUBSTRING that
// starts past the end expect it. NULL arguments differ by function: concatenation skips them,
// LENGTH and POS answer 0, REPLACE takes a NULL replacement as empty text, and a NULL position or
// character code raises 30016. SUBSTRING treats start 0 like start 1, and a length of 2147483647
// must not overflow when combined with the start.
TEST(StringNodeTest, FunctionsByTable) {
    // Some results need working out. CHR(321) gives A because 321 - 256 = 65. REPEAT('ab',
    // 2000000000) would need 4,000,000,000 bytes and REPEAT(N'a', 1100000000) 2,200,000,000 at two
    // bytes a character, both above the int32 limit of 2,147,483,647. TRIM(BOTH 'xy' FROM 'xxayx')
    // uses just the first character, x: the leading xx and the last x go, ay stays. REPLACE('aaa',
    // 'aa', 'b') consumes two letters and finds no match in the one left, hence ba.
    const StringCase cases[] = {
        {"'a' || NULL || 'b'", [] { return StrFn(doCONCAT, {Str("a"), Null(bftVarchar), Str("b")}); },
         "ab", bftVarchar},
        {"NULL || NULL", [] { return StrFn(doCONCAT, {Null(bftVarchar), Null(bftVarchar)}); },
         "NULL"},
        {"'' || ''", [] { return StrFn(doCONCAT, {Str(""), Str("")}); }, "NULL"},
        {"'x' || 5", [] { return StrFn(doCONCAT, {Str("x"), Int(5)}); }, "x5", bftVarchar},
        {"UPPER('abc')", [] { return StrFn(doUPPER, {Str("abc")}); }, "ABC", bftVarchar},
        {"LOWER('ÀB')", [] { return StrFn(doLOWER, {Str("\xC0" "B")}); }, "\xE0" "b"},
        {"UPPER(NULL)", [] { return StrFn(doUPPER, {Null(bftVarchar)}); }, "NULL"},
        {"UPPER(12)", [] { return StrFn(doUPPER, {Int(12)}); }, "12", bftVarchar},
        {"TRIM('  a  ')", [] { return StrFn(doTRIM, {Str(" \t a \r\n")}); }, "a"},
        {"LTRIM('  a  ')", [] { return StrFn(doLTRIM, {Str("  a  ")}); }, "a  "},
        {"RTRIM('  a  ')", [] { return StrFn(doRTRIM, {Str("  a  ")}); }, "  a"},
        {"TRIM('   ')", [] { return StrFn(doTRIM, {Str("   ")}); }, "NULL"},
        {"TRIM(BOTH 'x' FROM 'xxaxx')", [] { return StrFn(doTRIM, {Str("x"), Str("xxaxx")}); },
         "a"},
        {"TRIM(LEADING 'x' FROM 'xxaxx')",
         [] { return StrFn(doTRIM, {Str("x"), Str("xxaxx")}, attLeading); }, "axx"},
        {"TRIM(TRAILING 'x' FROM 'xxaxx')",
         [] { return StrFn(doTRIM, {Str("x"), Str("xxaxx")}, attTrailing); }, "xxa"},
        {"TRIM(LEADING 'x' FROM 'xxxx')",
         [] { return StrFn(doTRIM, {Str("x"), Str("xxxx")}, attLeading); }, "NULL"},
        {"TRIM(BOTH 'xy' FROM 'xxayx')", [] { return StrFn(doTRIM, {Str("xy"), Str("xxayx")}); },
         "ay"},
        {"TRIM(NULL FROM 'xa')", [] { return StrFn(doTRIM, {Null(bftVarchar), Str("xa")}); },
         "NULL"},
        {"TRIM('' FROM 'xa')", [] { return StrFn(doTRIM, {Str(""), Str("xa")}); }, "[range]"},
        {"LENGTH(NULL)", [] { return StrFn(doLENGTH, {Null(bftVarchar)}); }, "0",
         bftSignedInt32},
        {"LENGTH('')", [] { return StrFn(doLENGTH, {Str("")}); }, "0"},
        {"LENGTH('abc')", [] { return StrFn(doLENGTH, {Str("abc")}); }, "3"},
        {"LENGTH(12345)", [] { return StrFn(doLENGTH, {Int(12345)}); }, "5"},
        {"LENGTH(N'äö')", [] { return StrFn(doLENGTH, {WStr(u"\u00e4\u00f6")}); }, "2"},
        {"POS('b', 'abc')", [] { return StrFn(doPOS, {Str("b"), Str("abc")}); }, "2",
         bftSignedInt32},
        {"POS('x', 'abc')", [] { return StrFn(doPOS, {Str("x"), Str("abc")}); }, "0"},
        {"POS(NULL, 'abc')", [] { return StrFn(doPOS, {Null(bftVarchar), Str("abc")}); }, "0"},
        {"POS('B', 'abc')", [] { return StrFn(doPOS, {Str("B"), Str("abc")}); }, "0"},
        {"POS(N'ω', 'aω')", [] { return StrFn(doPOS, {WStr(u"\u03c9"), WStr(u"a\u03c9")}); },
         "2"},
        {"POS(2, 123)", [] { return StrFn(doPOS, {Int(2), Int(123)}); }, "2"},
        {"SUBSTRING('abcdef', 2, 3)",
         [] { return StrFn(doSUBString, {Str("abcdef"), Int(2), Int(3)}); }, "bcd"},
        {"SUBSTRING('abcdef', 4)", [] { return StrFn(doSUBString, {Str("abcdef"), Int(4)}); },
         "def"},
        {"SUBSTRING('abc', 5, 1)", [] { return StrFn(doSUBString, {Str("abc"), Int(5), Int(1)}); },
         "NULL"},
        {"SUBSTRING('abc', 0, 2)", [] { return StrFn(doSUBString, {Str("abc"), Int(0), Int(2)}); },
         "ab"},
        {"SUBSTRING('abc', 2, -1)",
         [] { return StrFn(doSUBString, {Str("abc"), Int(2), Int(-1)}); }, "NULL"},
        {"SUBSTRING('abc', 2, 2147483647)",
         [] { return StrFn(doSUBString, {Str("abc"), Int(2), Int(2147483647)}); }, "bc"},
        {"SUBSTRING('abc', NULL)", [] { return StrFn(doSUBString, {Str("abc"), Null()}); },
         "[30016]"},
        {"SUBSTRING(NULL, 1, 1)", [] { return StrFn(doSUBString, {Null(bftVarchar), Int(1), Int(1)}); },
         "NULL"},
        {"ASCII('A')", [] { return StrFn(doASCII, {Str("A")}); }, "65", bftSignedInt32},
        {"ASCII('')", [] { return StrFn(doASCII, {Str("")}); }, "NULL", bftSignedInt32},
        {"ASCII(NULL)", [] { return StrFn(doASCII, {Null(bftVarchar)}); }, "NULL"},
        {"ASCII('é')", [] { return StrFn(doASCII, {Str("\xE9")}); }, "233"},
        {"CHR(65)", [] { return StrFn(doCHR, {Int(65)}); }, "A"},
        {"CHR(321)", [] { return StrFn(doCHR, {Int(321)}); }, "A"},
        {"CHR(NULL)", [] { return StrFn(doCHR, {Null()}); }, "[30016]"},
        {"REPEAT('ab', 3)", [] { return StrFn(doREPEAT, {Str("ab"), Int(3)}); }, "ababab",
         bftVarchar},
        {"REPEAT('ab', 0)", [] { return StrFn(doREPEAT, {Str("ab"), Int(0)}); }, "NULL",
         bftUnknown},
        {"REPEAT('ab', -4)", [] { return StrFn(doREPEAT, {Str("ab"), Int(-4)}); }, "NULL"},
        {"REPEAT('ab', 2000000000)",
         [] { return StrFn(doREPEAT, {Str("ab"), Int(2000000000)}); }, "[30403]"},
        {"REPEAT(N'a', 1100000000)",
         [] { return StrFn(doREPEAT, {WStr(u"a"), Int(1100000000)}); }, "[30403]"},
        {"REPEAT('', 2000000000)", [] { return StrFn(doREPEAT, {Str(""), Int(2000000000)}); },
         "NULL"},
        {"REPLACE('abcabc', 'b', 'XY')",
         [] { return StrFn(doREPLACE, {Str("abcabc"), Str("b"), Str("XY")}); }, "aXYcaXYc"},
        {"REPLACE('abc', 'B', 'x')", [] { return StrFn(doREPLACE, {Str("abc"), Str("B"), Str("x")}); },
         "abc"},
        {"REPLACE('abc', '', 'x')", [] { return StrFn(doREPLACE, {Str("abc"), Str(""), Str("x")}); },
         "abc"},
        {"REPLACE('aaa', 'aa', 'b')",
         [] { return StrFn(doREPLACE, {Str("aaa"), Str("aa"), Str("b")}); }, "ba"},
        {"REPLACE('abc', 'b', NULL)",
         [] { return StrFn(doREPLACE, {Str("abc"), Str("b"), Null(bftVarchar)}); }, "ac"},
        {"REPLACE('b', 'b', '')", [] { return StrFn(doREPLACE, {Str("b"), Str("b"), Str("")}); },
         "NULL"},
        {"unknown operator", [] { return StrFn(doSUM, {Str("a")}); }, "[30131]"},
    };
    for (const StringCase& c : cases) {
        Node n(c.make());
        // Outcome has to run before the type check below: it evaluates the node, and that fills
        // Value.
        EXPECT_EQ(Outcome(*n), c.expected) << c.name;
        if (c.type != bftUnknown) {
            EXPECT_EQ(n->Value.GetDataType(), c.type) << c.name;
        }
    }
    // The table cannot express this check, since bftUnknown there means that no type is compared.
    // REPEAT with count 0 must leave a NULL without a type, not a typed one.
    Node repeatZero(StrFn(doREPEAT, {Str("ab"), Int(0)}));
    repeatZero->GetDataValue();
    EXPECT_EQ(repeatZero->Value.GetDataType(), bftUnknown);
}

// Operations on wide text must count and map whole UTF-16 characters, not bytes, and must not pass
// through an ANSI text, where the Greek letters would be lost.
TEST(StringNodeTest, WideTextKeepsItsCharacters) {
    Node upper(StrFn(doUPPER, {WStr(u"a\u03c9\u00e9z")}));
    const TQVLVariant& u = *upper->GetDataValue();
    EXPECT_EQ(u.GetDataType(), bftWideVarchar);
    EXPECT_EQ(u.GetAsWideString(), u"A\u03a9\u00c9Z");
    // Start 2 and length 1 select the second character, beta. Counted in bytes, they would cut
    // across two characters.
    Node sub(StrFn(doSUBString, {WStr(u"\u03b1\u03b2\u03b3"), Int(2), Int(1)}));
    EXPECT_EQ(sub->GetDataValue()->GetAsWideString(), u"\u03b2");
    Node trim(StrFn(doTRIM, {WStr(u"\u03c9"), WStr(u"\u03c9a\u03c9")}));
    EXPECT_EQ(trim->GetDataValue()->GetAsWideString(), u"a");
    // The search text is ANSI while the other two are wide; x must still match both times and the
    // omega between must survive.
    Node rep(StrFn(doREPLACE, {WStr(u"x\u03c9x"), Str("x"), WStr(u"\u03b1")}));
    EXPECT_EQ(rep->GetDataValue()->GetAsWideString(), u"\u03b1\u03c9\u03b1");
    Node repeat(StrFn(doREPEAT, {WStr(u"\u03c9"), Int(2)}));
    EXPECT_EQ(repeat->GetDataValue()->GetAsWideString(), u"\u03c9\u03c9");
    // An ANSI text joined with a wide one becomes wide.
    Node cat(StrFn(doCONCAT, {Str("a"), WStr(u"\u03c9")}));
    const TQVLVariant& c = *cat->GetDataValue();
    EXPECT_TRUE(c.IsWideStringDataType());
    EXPECT_EQ(c.GetAsWideString(), u"a\u03c9");
    // ANSI case mapping goes through Latin-1 and leaves bytes whose mapping falls outside it.
    Node ansi(StrFn(doUPPER, {Str("\xE9\xFF")}));
    // 0xE9 becomes 0xC9. The capital of 0xFF is U+0178, which does not fit into one byte, so 0xFF
    // comes back unchanged.
    EXPECT_EQ(ansi->GetDataValue()->GetAsString(), "\xC9\xFF");
}

// Here operands come from a record: plain columns, a wide column and a memo whose text is fetched
// from the cursor's BLOB store. The second half checks the casts that concatenation inserts for
// operands that are not strings.
TEST(StringNodeTest, ColumnsAndClobs) {
    ExprTestCursor cursor;
    // The order of this list fixes the field numbers used below: s is 0, w is 1, m is 2, i is 3
    // and t is 4.
    cursor.Define({{u"s", aftString, 10}, {u"w", aftWideString, 10}, {u"m", aftMemo, 0},
                   {u"i", aftInteger, 0}, {u"t", aftString, 6}});
    std::vector<uint8_t> row = cursor.NewRow();
    cursor.SetText(row, 0, "abc");
    TQVLVariant w;
    w.SetAsWideString(u"x\u03c9y");
    cursor.SetFieldValue(w, 1, true, row.data());
    cursor.SetInt(row, 3, 42);
    cursor.SetText(row, 4, "de");
    cursor.Blobs[2] = "hello memo";
    // The mask 4 is 1 << 2, the flag of field 2. Without clearing it, m would still count as NULL
    // from NewRow and the text in Blobs would not show up.
    row[0] &= static_cast<uint8_t>(~4u); // m not NULL: its value lives in the BLOB store
    // Takes ownership of the tree and points it at row. The nodes keep working on that address, so
    // row must not be resized or destroyed while a bound node is evaluated.
    auto bind = [&](TQVLExprNode* n) {
        Node owned(n);
        owned->AssignCursorBuffer(row.data());
        return owned;
    };
    Node upperW = bind(StrFn(doUPPER, {Field(&cursor, u"w")}));
    EXPECT_EQ(upperW->GetDataValue()->GetAsWideString(), u"X\u03a9Y");
    EXPECT_EQ(upperW->GetDataType(), aftWideString);
    // POS searches a CLOB's text like a string, on both sides.
    Node posMemo = bind(StrFn(doPOS, {Str("memo"), Field(&cursor, u"m")}));
    // In "hello memo" the word hello and the space fill positions 1 to 6, so memo starts at 7.
    EXPECT_EQ(ValueText(*posMemo), "7");
    Node posInMemo = bind(StrFn(doPOS, {Field(&cursor, u"m"), Str("say hello memo")}));
    // "say " takes four characters, so the memo's whole text is found at position 5.
    EXPECT_EQ(ValueText(*posInMemo), "5");
    Node lenMemo = bind(StrFn(doLENGTH, {Field(&cursor, u"m")}));
    EXPECT_EQ(ValueText(*lenMemo), "10");
    Node upperMemo = bind(StrFn(doUPPER, {Field(&cursor, u"m")}));
    EXPECT_EQ(upperMemo->GetDataValue()->GetAsString(), "HELLO MEMO");
    // The record buffer is read, never written.
    Node upperS = bind(StrFn(doUPPER, {Field(&cursor, u"s")}));
    EXPECT_EQ(ValueText(*upperS), "ABC");
    Node plainS = bind(Field(&cursor, u"s"));
    // Reading s again through a separate node shows that UPPER worked on its own copy: the row
    // still holds the lower-case text.
    EXPECT_EQ(ValueText(*plainS), "abc");
    EXPECT_EQ(upperS->GetDataSize(), upperS->Child(0)->GetDataSize());

    // Two string columns declare the sum of their sizes.
    Node twoStrings = bind(StrFn(doCONCAT, {Field(&cursor, u"s"), Field(&cursor, u"t")}));
    EXPECT_EQ(twoStrings->GetDataType(), aftString);
    EXPECT_EQ(twoStrings->GetDataSize(),
              twoStrings->Child(0)->GetDataSize() + twoStrings->Child(1)->GetDataSize());
    EXPECT_EQ(ValueText(*twoStrings), "abcde");
    // A string column and an integer: one cast node, 1024, and nothing more on later runs.
    auto* cat = StrFn(doCONCAT, {Field(&cursor, u"s"), Field(&cursor, u"i")});
    Node mixed = bind(cat);
    EXPECT_EQ(mixed->GetDataSize(), 1024);
    EXPECT_EQ(mixed->GetDataType(), aftString);
    ASSERT_EQ(mixed->Child(1)->ClassName(), "TQVLExprNodeCast");
    // Kept to compare addresses after two evaluations. A second cast around the first, or a
    // replaced one, would show up as another pointer.
    TQVLExprNode* cast = mixed->Child(1);
    EXPECT_EQ(cast->Child(0)->ClassName(), "TQVLExprNodeField");
    EXPECT_EQ(ValueText(*mixed), "abc42");
    EXPECT_EQ(ValueText(*mixed), "abc42");
    EXPECT_EQ(mixed->Child(1), cast);
    EXPECT_EQ(cast->Child(0)->ClassName(), "TQVLExprNodeField");
    // A copy detects again over its copied children: the cast is not doubled.
    Node copy = mixed->MakeCopy(nullptr);
    // The copy gets the row assigned by itself before it is evaluated, like a newly built tree.
    copy->AssignCursorBuffer(row.data());
    EXPECT_EQ(ValueText(*copy), "abc42");
    // Below the copy's cast must come the field directly. A cast in this place would mean that the
    // copied cast had been wrapped again.
    EXPECT_EQ(copy->Child(1)->Child(0)->ClassName(), "TQVLExprNodeField");
}

// Growing the child list step by step must neither cast an operand twice nor miss one that was
// added after an earlier type detection.
TEST(StringNodeTest, ConcatenationTypeFollowsAppendedOperands) {
    // The parser appends one operand at a time; each is taken in once.
    auto* n = StrFn(doCONCAT, {Str("ab")});
    // owned frees the tree, while n keeps the concrete type needed to reach DetectConcatResultType
    // and FConcatDataType.
    Node owned(n);
    // Str stores three bytes for "ab" with the terminator, but the declared size counts the two
    // characters.
    EXPECT_EQ(n->GetDataSize(), 2);
    // Even i appends an integer and odd i a text, which makes 500 of each. Asking for the type
    // after every append forces detection to deal with a list that is partly processed already.
    for (int i = 0; i < 1000; ++i) {
        n->AddChild(std::unique_ptr<TQVLExprNode>(i % 2 == 0 ? static_cast<TQVLExprNode*>(Int(i))
                                                               : Str("x")));
        n->GetDataType();
    }
    EXPECT_EQ(n->GetDataSize(), 1024);
    // Counts just the casts that sit directly on a constant. An integer wrapped twice would have a
    // cast below its outer cast and drop out of the count.
    int casts = 0;
    for (int32_t i = 0; i < n->GetChildrenCount(); ++i)
        casts += n->Child(i)->ClassName() == "TQVLExprNodeCast" &&
                 n->Child(i)->Child(0)->ClassName() == "TQVLExprNodeConst";
    EXPECT_EQ(casts, 500);
    const std::string text = ValueText(*n);
    // The first appended operands are 0, x, 2, x, 4, x, so the text begins with ab0x2x4x. This
    // also shows that the casts kept the operands in order.
    EXPECT_EQ(text.substr(0, 8), "ab0x2x4x");
    // Forced detection over the casts: every child now a string.
    n->DetectConcatResultType(true);
    // A forced pass looks at all children again, and the integers are now seen through their casts
    // as strings.
    EXPECT_EQ(n->FConcatDataType, aftString);
}

// The trim type is state of the node and not a child, so a copy has to carry it separately. If it
// fell back to attBoth, xaxx would give a instead of xa.
TEST(StringNodeTest, CopiesKeepTheTrimType) {
    Node trailing(StrFn(doTRIM, {Str("x"), Str("xaxx")}, attTrailing));
    Node copy = trailing->MakeCopy(nullptr);
    EXPECT_EQ(ValueText(*copy), "xa");
    EXPECT_EQ(ValueText(*trailing), "xa");
}

// Declared types and sizes come from the tree alone; no row is assigned here. Integer results
// declare size 0, functions that cannot lengthen their text pass on the size of the column, and
// REPEAT and REPLACE, whose result can outgrow it, declare 1024.
TEST(StringNodeTest, DeclaredTypesAndSizes) {
    ExprTestCursor cursor;
    cursor.Define({{u"s", aftString, 10}, {u"w", aftWideString, 7}});
    // The sizes the columns report.
    const int32_t sSize = Node(Field(&cursor, u"s"))->GetDataSize();
    // The temporary node is freed at the end of the statement; just the number is kept. Taking it
    // from the column keeps the expectations independent of how a column counts its size.
    const int32_t wSize = Node(Field(&cursor, u"w"))->GetDataSize();
    // The factories capture the cursor by reference, so it must outlive the table. In TRIM(x FROM
    // w) the ANSI trim character comes first, yet type and size must follow w, the text being
    // trimmed.
    struct Case {
        const char* name;
        std::function<TQVLExprNode*()> make;
        TQVLAdvancedFieldType type;
        int32_t size;
    } cases[] = {
        {"LENGTH", [&] { return StrFn(doLENGTH, {Field(&cursor, u"s")}); }, aftInteger, 0},
        {"POS", [&] { return StrFn(doPOS, {Str("a"), Field(&cursor, u"s")}); }, aftInteger, 0},
        {"ASCII", [&] { return StrFn(doASCII, {Field(&cursor, u"s")}); }, aftInteger, 0},
        {"CHR", [&] { return StrFn(doCHR, {Int(65)}); }, aftWideChar, 1},
        {"TRIM(x FROM w)", [&] { return StrFn(doTRIM, {Str("x"), Field(&cursor, u"w")}); },
         aftWideString, wSize},
        {"TRIM(s)", [&] { return StrFn(doTRIM, {Field(&cursor, u"s")}); }, aftString, sSize},
        {"UPPER(w)", [&] { return StrFn(doUPPER, {Field(&cursor, u"w")}); }, aftWideString,
         wSize},
        {"SUBSTRING", [&] { return StrFn(doSUBString, {Field(&cursor, u"s"), Int(1)}); },
         aftString, sSize},
        {"REPEAT", [&] { return StrFn(doREPEAT, {Field(&cursor, u"s"), Int(2)}); }, aftString,
         1024},
        {"REPLACE", [&] { return StrFn(doREPLACE, {Field(&cursor, u"s"), Str("a"), Str("b")}); },
         aftString, 1024},
    };
    for (const Case& c : cases) {
        Node n(c.make());
        EXPECT_EQ(n->GetDataType(), c.type) << c.name;
        EXPECT_EQ(n->GetDataSize(), c.size) << c.name;
    }
}

} // namespace
} // namespace qvl
