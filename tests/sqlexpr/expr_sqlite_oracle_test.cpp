// SQLite as the oracle for the parser and the node trees: each row holds the SQL text, the
// tree the parser builds for it (made by hand as well, so that a wrong tree and a wrong node are
// told apart), the reading to compare, and our answer; where this dialect answers otherwise on
// purpose, the row also carries SQLite's answer, and where the syntax differs, our text.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlexpr/expr_parse_kit.h"

namespace qvl {
namespace {

using namespace testkit;

// Value: the value's text (a failure in brackets); Number: the value compared as a number
// with SQLite's (text and integer forms read alike).
enum class Reading { Value, Boolean, Number };

// One case that the first test checks up to three times. The tree from make, or from parsing sql
// when make is empty, must answer ours; the parsed text, qvl or else sql, must answer ours as
// well; and SQLite, given sql, must answer sqlite or else ours. Both ours and the parsed answer
// are compared as exact text in every reading.
struct OracleRow {
    const char* sql;
    // Builds a fresh tree on each call and returns it as a raw pointer that the caller must own;
    // the test puts it in a unique_ptr at once. ParserRows passes nullptr here, which leaves the
    // function empty, and the test then takes its tree from the parser.
    std::function<TQVLExprNode*()> make;
    Reading reading;
    const char* ours;
    // The test looks at the pointer, not at the text, so a row fills this in only when the two
    // answers differ. For example 7 / 0 is "[30128]" for us and "NULL" for SQLite.
    const char* sqlite = nullptr; // nullptr: SQLite answers the same
    // A text is needed where our parser spells the function another way, such as SUBSTRING for
    // substr. NULL = NULL in Rows opts out of the parsed check because the parser turns it into an
    // IS NULL test that answers 1, while the hand-made comparison node answers 0; ParserRows
    // covers the parsed form.
    const char* qvl = nullptr;    // our text where the syntax differs; "" when it has none
};

// One private in-memory database for as long as the object lives. Each test opens its own, so a
// table made in one test is not seen in the other.
class SQLite {
public:
    SQLite() {
        EXPECT_EQ(sqlite3_open(":memory:", &FDb), SQLITE_OK);
        // SQLite's LIKE ignores the case of ASCII letters by default, so without this 'ABC' LIKE
        // 'a%' would answer 1 where the row expects 0. The setting belongs to the connection, so
        // it is made here, before the first query.
        Exec("PRAGMA case_sensitive_like = ON");
    }
    ~SQLite() { sqlite3_close(FDb); }
    // Runs every statement in the text, separated by semicolons, which the CREATE and INSERT pair
    // from OracleRowCursor::Table needs. Scalar prepares only a single statement. A failure is
    // reported with the SQL, but the test goes on.
    void Exec(const char* sql) {
        EXPECT_EQ(sqlite3_exec(FDb, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    // The one value of a one-column query as text ("NULL" for NULL).
    std::string Scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        // The -1 lets SQLite read up to the terminating zero. When preparing fails, st stays null,
        // so the early return leaves nothing to finalize, and the message becomes the answer,
        // where the caller's comparison shows it.
        if (sqlite3_prepare_v2(FDb, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return std::string("error: ") + sqlite3_errmsg(FDb);
        // Stays as the answer when the step yields no row, whether the query was empty or failed
        // while running.
        std::string result = "no row";
        if (sqlite3_step(st) == SQLITE_ROW) {
            // The type has to be asked before the text is fetched, because sqlite3_column_text may
            // convert the value and the reported type is then no longer defined. NULL needs its
            // own case too: its text is a null pointer, which a std::string cannot take.
            switch (sqlite3_column_type(st, 0)) {
            case SQLITE_NULL:
                result = "NULL";
                break;
            case SQLITE_INTEGER:
                // Read as 64 bits, since values such as 12345678901 do not fit in 32.
                result = std::to_string(sqlite3_column_int64(st, 0));
                break;
            default:
                // Floats arrive here as well and take SQLite's own text form, so the overflowing
                // sum is expected as "9.22337203685478e+18". The assignment copies the text, which
                // belongs to the statement and is gone once it is finalized.
                result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
        }
        // Must follow the copy into result, and must not be skipped: sqlite3_close refuses to
        // close a connection that still has open statements.
        sqlite3_finalize(st);
        return result;
    }

private:
    sqlite3* FDb = nullptr;
};

// Builds a LIKE or NOT LIKE node with the children in the order text, pattern, escape. The caller
// owns the returned node, and the node owns its children.
TQVLExprNode* Like(TQVLDataOperator Op, TQVLExprNode* Text, TQVLExprNode* Pattern,
                   TQVLExprNode* Escape = nullptr) {
    TQVLExprNodeBoolean* n = Logic(Op, {Text, Pattern});
    // A null pointer means that there is no ESCAPE clause, and the node keeps two children. ESCAPE
    // NULL is something else: it passes a NullS() node, which is added as a third child and makes
    // 'a' LIKE 'a' answer 0.
    if (Escape) n->AddChild(std::unique_ptr<TQVLExprNode>(Escape));
    return n;
}
// A NULL typed as logical, used where AND, OR and NOT take a bare NULL as an operand.
TQVLExprNode* NullL() {
    return Null(bftLogical);
}
// A NULL typed as text, for the operands of LIKE and the string functions, and for COALESCE beside
// a string.
TQVLExprNode* NullS() {
    return Null(bftVarchar);
}

// Children follow the node's order, which is not always that of the SQL. IN and BETWEEN put the
// tested value first. Case takes a flag for a leading operand, the number of WHEN pairs, then the
// operand, the pairs and an optional ELSE: CASE 9 WHEN 1 THEN 'a' ELSE 'z' END is true, 1, {9, 1,
// 'a', 'z'}. doPOS takes the sought text first, the reverse of instr, and doTRIM takes the
// characters before the text, the reverse of trim. Some SQL appears twice, once for each reading.
const OracleRow Rows[] = {
    // Comparisons with three-valued logic.
    {"1 = 1", [] { return Cmp(doEQ, Int(1), Int(1)); }, Reading::Boolean, "1"},
    {"NULL = 1", [] { return Cmp(doEQ, Null(), Int(1)); }, Reading::Boolean, "0"},
    {"NULL = NULL", [] { return Cmp(doEQ, Null(), Null()); }, Reading::Boolean, "0", nullptr, ""},
    {"NULL < 1", [] { return Cmp(doLT, Null(), Int(1)); }, Reading::Boolean, "0"},
    {"NULL <> 1", [] { return Cmp(doNE, Null(), Int(1)); }, Reading::Boolean, "1", "0"},
    {"NULL = 1", [] { return Cmp(doEQ, Null(), Int(1)); }, Reading::Value, "0", "NULL"},
    {"3 > 2", [] { return Cmp(doGT, Int(3), Int(2)); }, Reading::Value, "1"},
    {"2 >= 2", [] { return Cmp(doGE, Int(2), Int(2)); }, Reading::Boolean, "1"},
    {"'abc' < 'abd'", [] { return Cmp(doLT, Str("abc"), Str("abd")); }, Reading::Value, "1"},
    {"'abc' = 'ABC'", [] { return Cmp(doEQ, Str("abc"), Str("ABC")); }, Reading::Value, "0"},
    // Text orders by the system collation (letters first, then lower case before upper case),
    // not by code units.
    {"'abc' < 'ABC'", [] { return Cmp(doLT, Str("abc"), Str("ABC")); }, Reading::Value, "1", "0"},
    {"'a' < 'B'", [] { return Cmp(doLT, Str("a"), Str("B")); }, Reading::Value, "1", "0"},
    // AND, OR, NOT.
    {"1 AND NULL", [] { return Logic(doAND, {Int(1), NullL()}); }, Reading::Value, "NULL"},
    {"0 AND NULL", [] { return Logic(doAND, {Int(0), NullL()}); }, Reading::Value, "0"},
    {"1 OR NULL", [] { return Logic(doOR, {Int(1), NullL()}); }, Reading::Value, "1"},
    {"0 OR NULL", [] { return Logic(doOR, {Int(0), NullL()}); }, Reading::Value, "NULL"},
    {"NULL OR NULL OR 1", [] { return Logic(doOR, {NullL(), NullL(), Int(1)}); }, Reading::Value,
     "1"},
    {"NOT NULL", [] { return Logic(doNOT, {NullL()}); }, Reading::Value, "NULL"},
    {"NOT NULL", [] { return Logic(doNOT, {NullL()}); }, Reading::Boolean, "1", "0"},
    {"NOT (1 = 2)", [] { return Logic(doNOT, {Cmp(doEQ, Int(1), Int(2))}); }, Reading::Value,
     "1"},
    {"1 = 1 AND NULL = 1",
     [] { return Logic(doAND, {Cmp(doEQ, Int(1), Int(1)), Cmp(doEQ, Null(), Int(1))}); },
     Reading::Value, "0", "NULL"},
    // IN and BETWEEN.
    {"2 IN (1, NULL)", [] { return Logic(doIN, {Int(2), Int(1), Null()}); }, Reading::Boolean,
     "0"},
    {"2 IN (1, NULL)", [] { return Logic(doIN, {Int(2), Int(1), Null()}); }, Reading::Value, "0",
     "NULL"},
    {"1 IN (1, NULL)", [] { return Logic(doIN, {Int(1), Int(1), Null()}); }, Reading::Value, "1"},
    {"NULL NOT IN (1)", [] { return Logic(doNOTIN, {Null(), Int(1)}); }, Reading::Boolean, "1",
     "0"},
    {"'ABC' IN ('abc')", [] { return Logic(doIN, {Str("ABC"), Str("abc")}); }, Reading::Value,
     "0"},
    {"5 BETWEEN 6 AND 4", [] { return Logic(doBETWEEN, {Int(5), Int(6), Int(4)}); },
     Reading::Value, "0"},
    {"3 BETWEEN 1 AND 5", [] { return Logic(doBETWEEN, {Int(3), Int(1), Int(5)}); },
     Reading::Value, "1"},
    {"NULL NOT BETWEEN 1 AND 2", [] { return Logic(doNOTBETWEEN, {Null(), Int(1), Int(2)}); },
     Reading::Boolean, "1", "0"},
    // CASE, COALESCE, NULLIF.
    {"CASE 3 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END",
     [] { return Case(true, 2, {Int(3), Int(1), Str("a"), Int(2), Str("b")}); }, Reading::Value,
     "NULL"},
    {"CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END",
     [] { return Case(true, 2, {Int(2), Int(1), Str("a"), Int(2), Str("b")}); }, Reading::Value,
     "b"},
    {"CASE 9 WHEN 1 THEN 'a' ELSE 'z' END",
     [] { return Case(true, 1, {Int(9), Int(1), Str("a"), Str("z")}); }, Reading::Value, "z"},
    {"CASE WHEN NULL > 1 THEN 'big' ELSE 'small' END",
     [] { return Case(false, 1, {Cmp(doGT, Null(), Int(1)), Str("big"), Str("small")}); },
     Reading::Value, "small"},
    {"CASE WHEN 1 = 2 THEN 'x' END",
     [] { return Case(false, 1, {Cmp(doEQ, Int(1), Int(2)), Str("x")}); }, Reading::Value,
     "NULL"},
    {"CASE NULL WHEN NULL THEN 1 END", [] { return Case(true, 1, {Null(), Null(), Int(1)}); },
     Reading::Value, "1", "NULL"},
    {"COALESCE(NULL, NULL)", [] { return Coalesce({Null(), Null()}); }, Reading::Value, "NULL"},
    {"COALESCE(NULL, 7, 8)", [] { return Coalesce({Null(), Int(7), Int(8)}); }, Reading::Value,
     "7"},
    {"COALESCE(NULL, 'x')", [] { return Coalesce({NullS(), Str("x")}); }, Reading::Value, "x"},
    {"NULLIF(1, 1)", [] { return NullIf(Int(1), Int(1)); }, Reading::Value, "NULL"},
    {"NULLIF(1, 2)", [] { return NullIf(Int(1), Int(2)); }, Reading::Value, "1"},
    {"NULLIF(NULL, NULL)", [] { return NullIf(Null(), Null()); }, Reading::Value, "NULL"},
    {"NULLIF('a', 'A')", [] { return NullIf(Str("a"), Str("A")); }, Reading::Value, "a"},
    // LIKE, with and without ESCAPE.
    {"'' LIKE '%'", [] { return Like(doLIKE, Str(""), Str("%")); }, Reading::Value, "1"},
    {"'' LIKE '_'", [] { return Like(doLIKE, Str(""), Str("_")); }, Reading::Value, "0"},
    {"'abc' LIKE 'a_c'", [] { return Like(doLIKE, Str("abc"), Str("a_c")); }, Reading::Value,
     "1"},
    {"'abc' LIKE 'abc%%'", [] { return Like(doLIKE, Str("abc"), Str("abc%%")); },
     Reading::Value, "1"},
    {"'ABC' LIKE 'a%'", [] { return Like(doLIKE, Str("ABC"), Str("a%")); }, Reading::Value, "0"},
    {"NULL LIKE '%'", [] { return Like(doLIKE, NullS(), Str("%")); }, Reading::Boolean, "0"},
    {"NULL LIKE '%'", [] { return Like(doLIKE, NullS(), Str("%")); }, Reading::Value, "0",
     "NULL"},
    {"NULL NOT LIKE '%'", [] { return Like(doNOTLIKE, NullS(), Str("%")); }, Reading::Boolean,
     "1", "0"},
    {"'10%' LIKE '10!%' ESCAPE '!'",
     [] { return Like(doLIKE, Str("10%"), Str("10!%"), Str("!")); }, Reading::Value, "1"},
    {"'100' LIKE '10!%' ESCAPE '!'",
     [] { return Like(doLIKE, Str("100"), Str("10!%"), Str("!")); }, Reading::Value, "0"},
    {"'a_b' LIKE 'a!_b' ESCAPE '!'",
     [] { return Like(doLIKE, Str("a_b"), Str("a!_b"), Str("!")); }, Reading::Value, "1"},
    {"'axb' LIKE 'a!_b' ESCAPE '!'",
     [] { return Like(doLIKE, Str("axb"), Str("a!_b"), Str("!")); }, Reading::Value, "0"},
    {"'a!b' LIKE 'a!!b' ESCAPE '!'",
     [] { return Like(doLIKE, Str("a!b"), Str("a!!b"), Str("!")); }, Reading::Value, "1"},
    {"'x%y' LIKE '%!%%' ESCAPE '!'",
     [] { return Like(doLIKE, Str("x%y"), Str("%!%%"), Str("!")); }, Reading::Value, "1"},
    {"'a' LIKE 'a!' ESCAPE '!'", [] { return Like(doLIKE, Str("a"), Str("a!"), Str("!")); },
     Reading::Value, "0"},
    {"'%' LIKE '%%' ESCAPE '%'", [] { return Like(doLIKE, Str("%"), Str("%%"), Str("%")); },
     Reading::Value, "1"},
    {"'a' LIKE '%%' ESCAPE '%'", [] { return Like(doLIKE, Str("a"), Str("%%"), Str("%")); },
     Reading::Value, "0"},
    {"'a' LIKE 'a' ESCAPE NULL", [] { return Like(doLIKE, Str("a"), Str("a"), NullS()); },
     Reading::Boolean, "0"},
    {"'a' NOT LIKE 'a' ESCAPE NULL", [] { return Like(doNOTLIKE, Str("a"), Str("a"), NullS()); },
     Reading::Boolean, "1", "0"},
    // Integer arithmetic.
    {"7 + NULL", [] { return Arith(doADD, {Int(7), Null()}); }, Reading::Value, "NULL"},
    {"NULL - 7", [] { return Arith(doSUB, {Null(), Int(7)}); }, Reading::Value, "NULL"},
    {"5 - 8", [] { return Arith(doSUB, {Int(5), Int(8)}); }, Reading::Value, "-3"},
    {"-(-5)", [] { return Arith(doSUB, {Int(-5)}); }, Reading::Value, "5"},
    {"-7 * 3", [] { return Arith(doMUL, {Int(-7), Int(3)}); }, Reading::Value, "-21"},
    {"-7 / 2", [] { return Arith(doDIV, {Int(-7), Int(2)}); }, Reading::Value, "-3"},
    {"7 / -2", [] { return Arith(doDIV, {Int(7), Int(-2)}); }, Reading::Value, "-3"},
    {"NULL / 2", [] { return Arith(doDIV, {Null(), Int(2)}); }, Reading::Value, "NULL"},
    {"-7 % 3", [] { return Arith(doMOD, {Int(-7), Int(3)}); }, Reading::Value, "-1"},
    {"7 % -3", [] { return Arith(doMOD, {Int(7), Int(-3)}); }, Reading::Value, "1"},
    {"NULL % 3", [] { return Arith(doMOD, {Null(), Int(3)}); }, Reading::Value, "NULL"},
    // Division by zero and integer overflow raise.
    {"7 / 0", [] { return Arith(doDIV, {Int(7), Int(0)}); }, Reading::Value, "[30128]", "NULL"},
    {"9223372036854775807 + 1", [] { return Arith(doADD, {Int64(INT64_MAX), Int64(1)}); },
     Reading::Value, "[30139]", "9.22337203685478e+18"},
    {"-9223372036854775807 * 2", [] { return Arith(doMUL, {Int64(-INT64_MAX), Int64(2)}); },
     Reading::Value, "[30139]", "-1.84467440737096e+19"},
    // ABS and ROUND, compared as numbers.
    {"ABS(-5)", [] { return Arith(doABS, {Int(-5)}); }, Reading::Value, "5"},
    {"ABS(NULL)", [] { return Arith(doABS, {Null()}); }, Reading::Value, "NULL"},
    {"ABS(-2.5)", [] { return Arith(doABS, {Dbl(-2.5)}); }, Reading::Number, "2.5"},
    {"ROUND(3.5)", [] { return Arith(doROUND, {Dbl(3.5)}); }, Reading::Number, "4"},
    {"ROUND(2.4)", [] { return Arith(doROUND, {Dbl(2.4)}); }, Reading::Number, "2"},
    {"ROUND(-3.7)", [] { return Arith(doROUND, {Dbl(-3.7)}); }, Reading::Number, "-4"},
    // ROUND(x) rounds half to even into a 64-bit integer; SQLite rounds half away from zero.
    {"ROUND(2.5)", [] { return Arith(doROUND, {Dbl(2.5)}); }, Reading::Number, "2", "3.0"},
    {"ROUND(-2.5)", [] { return Arith(doROUND, {Dbl(-2.5)}); }, Reading::Number, "-2", "-3.0"},
    // ROUND(x, d) gives text, equal as a number.
    {"ROUND(2.567, 2)", [] { return Arith(doROUND, {Dbl(2.567), Int(2)}); }, Reading::Number,
     "2.57"},
    {"ROUND(2.345, 2)", [] { return Arith(doROUND, {Dbl(2.345), Int(2)}); }, Reading::Number,
     "2.35"},
    {"ROUND(2.675, 2)", [] { return Arith(doROUND, {Dbl(2.675), Int(2)}); }, Reading::Number,
     "2.68"},
    {"ROUND(-1.005, 2)", [] { return Arith(doROUND, {Dbl(-1.005), Int(2)}); }, Reading::Number,
     "-1.01"},
    {"ROUND(1, 2)", [] { return Arith(doROUND, {Int(1), Int(2)}); }, Reading::Value, "1.00",
     "1.0"},
    {"ROUND(NULL, 2)", [] { return Arith(doROUND, {Null(), Int(2)}); }, Reading::Value, "NULL"},
    // Strings.
    {"'a' || 'b' || 'c'", [] { return StrFn(doCONCAT, {Str("a"), Str("b"), Str("c")}); },
     Reading::Value, "abc"},
    {"'a' || NULL || 'b'", [] { return StrFn(doCONCAT, {Str("a"), NullS(), Str("b")}); },
     Reading::Value, "ab", "NULL"},
    {"'' || ''", [] { return StrFn(doCONCAT, {Str(""), Str("")}); }, Reading::Value, "NULL",
     ""},
    {"substr('abcdef', 2, 3)", [] { return StrFn(doSUBString, {Str("abcdef"), Int(2), Int(3)}); },
     Reading::Value, "bcd", nullptr, "SUBSTRING('abcdef', 2, 3)"},
    {"substr('abcdef', 4)", [] { return StrFn(doSUBString, {Str("abcdef"), Int(4)}); },
     Reading::Value, "def", nullptr, "SUBSTRING('abcdef' FROM 4)"},
    {"substr(NULL, 1, 2)", [] { return StrFn(doSUBString, {NullS(), Int(1), Int(2)}); },
     Reading::Value, "NULL", nullptr, "SUBSTRING(NULL, 1, 2)"},
    {"substr('abc', 5, 1)", [] { return StrFn(doSUBString, {Str("abc"), Int(5), Int(1)}); },
     Reading::Value, "NULL", "", "SUBSTRING('abc', 5, 1)"},
    {"substr('abc', 0, 2)", [] { return StrFn(doSUBString, {Str("abc"), Int(0), Int(2)}); },
     Reading::Value, "ab", "a", "SUBSTRING('abc' FROM 0 FOR 2)"},
    {"substr('abc', -1, 2)", [] { return StrFn(doSUBString, {Str("abc"), Int(-1), Int(2)}); },
     Reading::Value, "ab", "c", "SUBSTRING('abc', -1, 2)"},
    {"upper('aBc1')", [] { return StrFn(doUPPER, {Str("aBc1")}); }, Reading::Value, "ABC1"},
    {"lower('aBc1')", [] { return StrFn(doLOWER, {Str("aBc1")}); }, Reading::Value, "abc1"},
    {"upper(NULL)", [] { return StrFn(doUPPER, {NullS()}); }, Reading::Value, "NULL"},
    {"upper('\xC3\xA9')", [] { return StrFn(doUPPER, {WStr(u"\u00e9")}); }, Reading::Value,
     "\xC9", "\xC3\xA9"},
    {"trim('  a b  ')", [] { return StrFn(doTRIM, {Str("  a b  ")}); }, Reading::Value, "a b"},
    {"ltrim('  a  ')", [] { return StrFn(doLTRIM, {Str("  a  ")}); }, Reading::Value, "a  "},
    {"rtrim('  a  ')", [] { return StrFn(doRTRIM, {Str("  a  ")}); }, Reading::Value, "  a"},
    {"trim(NULL)", [] { return StrFn(doTRIM, {NullS()}); }, Reading::Value, "NULL"},
    {"trim('xxaxx', 'x')", [] { return StrFn(doTRIM, {Str("x"), Str("xxaxx")}); },
     Reading::Value, "a", nullptr, "TRIM(BOTH 'x' FROM 'xxaxx')"},
    {"ltrim('xxaxx', 'x')", [] { return StrFn(doTRIM, {Str("x"), Str("xxaxx")}, attLeading); },
     Reading::Value, "axx", nullptr, "TRIM(LEADING 'x' FROM 'xxaxx')"},
    {"rtrim('xxaxx', 'x')", [] { return StrFn(doTRIM, {Str("x"), Str("xxaxx")}, attTrailing); },
     Reading::Value, "xxa", nullptr, "TRIM(TRAILING 'x' FROM 'xxaxx')"},
    // TRIM without a character removes every character below 33; with one, only its first.
    {"trim(char(9) || 'a' || char(10))", [] { return StrFn(doTRIM, {Str("\ta\n")}); },
     Reading::Value, "a", "\ta\n"},
    {"trim('xyaxy', 'xy')", [] { return StrFn(doTRIM, {Str("xy"), Str("xyaxy")}); },
     Reading::Value, "yaxy", "a", "TRIM(BOTH 'xy' FROM 'xyaxy')"},
    {"trim('xxxx', 'x')", [] { return StrFn(doTRIM, {Str("x"), Str("xxxx")}); },
     Reading::Value, "NULL", "", "TRIM(BOTH 'x' FROM 'xxxx')"},
    {"length('abc')", [] { return StrFn(doLENGTH, {Str("abc")}); }, Reading::Value, "3"},
    {"length(NULL)", [] { return StrFn(doLENGTH, {NullS()}); }, Reading::Value, "0", "NULL"},
    {"instr('abc', 'b')", [] { return StrFn(doPOS, {Str("b"), Str("abc")}); }, Reading::Value,
     "2", nullptr, "POSITION('b' IN 'abc')"},
    {"instr('abc', 'x')", [] { return StrFn(doPOS, {Str("x"), Str("abc")}); }, Reading::Value,
     "0", nullptr, "POS('x', 'abc')"},
    {"replace('abcabc', 'b', 'XY')",
     [] { return StrFn(doREPLACE, {Str("abcabc"), Str("b"), Str("XY")}); }, Reading::Value,
     "aXYcaXYc"},
    {"replace('abc', '', 'x')", [] { return StrFn(doREPLACE, {Str("abc"), Str(""), Str("x")}); },
     Reading::Value, "abc"},
    {"char(65)", [] { return StrFn(doCHR, {Int(65)}); }, Reading::Value, "A"},
    // CHR keeps the low 8 bits.
    {"char(321)", [] { return StrFn(doCHR, {Int(321)}); }, Reading::Value, "A", "\xC5\x81"},
    {"unicode('A')", [] { return StrFn(doASCII, {Str("A")}); }, Reading::Value, "65", nullptr, "ASCII('A')"},
};

// Rows for the parser alone: grouping and the operator forms, no hand-made tree.
const OracleRow ParserRows[] = {
    {"1 + 2 * 3", nullptr, Reading::Value, "7"},
    {"(1 + 2) * 3", nullptr, Reading::Value, "9"},
    {"10 - 4 - 3", nullptr, Reading::Value, "3"},
    {"2 * 3 + 1", nullptr, Reading::Value, "7"},
    {"5 % 3 * 2", nullptr, Reading::Value, "4"},
    {"-(2 + 3) * 2", nullptr, Reading::Value, "-10"},
    {"3 IN (1, 2, 3)", nullptr, Reading::Value, "1"},
    {"2 BETWEEN 1 AND 3 AND 1 = 1", nullptr, Reading::Boolean, "1"},
    {"'abc' LIKE 'a' || '%'", nullptr, Reading::Boolean, "1"},
    {"'a' || 'b' = 'ab'", nullptr, Reading::Boolean, "1"},
    {"CASE WHEN 1 = 1 THEN 'x' ELSE 'y' END", nullptr, Reading::Value, "x"},
    {"COALESCE(NULL, 2) + 1", nullptr, Reading::Value, "3"},
    {"NULLIF(1, 1) IS NULL", nullptr, Reading::Boolean, "1"},
    {"1 IS NOT NULL AND NOT 1 = 2", nullptr, Reading::Boolean, "1"},
    // AND and OR share one level and group from the left.
    {"1 = 1 OR 1 = 2 AND 1 = 2", nullptr, Reading::Boolean, "0", "1"},
    // NOT covers the rest of the condition.
    {"NOT 1 = 1 AND 2 = 3", nullptr, Reading::Boolean, "1", "0"},
    // The shifts bind like multiplication, above addition.
    {"1 << 2 + 1", nullptr, Reading::Value, "5", "8"},
    // '+' on a string concatenates.
    {"'a' + 'b'", nullptr, Reading::Value, "ab", "0"},
    // x = '' and x = NULL are IS NULL tests.
    {"'' = ''", nullptr, Reading::Boolean, "0", "1"},
    {"NULL = NULL", nullptr, Reading::Boolean, "1", "0"},
    {"1 <> NULL", nullptr, Reading::Boolean, "1", "0"},
};

// The checks do not stop at a failure, so which of them fail helps to place it. If only the tree
// check fails, look at the hand-made tree; if only the parsed check fails, at the parser or the
// qvl text; if both fail, at the nodes or the expected answer. A failure of the last check alone
// concerns what the row claims about SQLite.
TEST(SQLiteOracleTest, TreesAnswerAsSQLiteOrAsTheDialectSays) {
    SQLite db;
    // Pointers are enough because both arrays are constants that outlive the test. Joining them
    // lets both kinds of row go through the same loop.
    std::vector<const OracleRow*> all;
    for (const OracleRow& row : Rows)
        all.push_back(&row);
    for (const OracleRow& row : ParserRows)
        all.push_back(&row);
    for (const OracleRow* r : all) {
        const OracleRow& row = *r;
        const bool boolean = row.reading == Reading::Boolean;
        // Declared outside the branch so that a parsed expression stays alive while its released
        // root is evaluated. Being declared before tree, it is also destroyed after it.
        std::unique_ptr<TQVLExpression> fallback;
        std::unique_ptr<TQVLExprNode> tree;
        if (row.make) {
            tree.reset(row.make());
        } else {
            // Rows without a hand-made tree are parsed here and once more below. This call is
            // outside the try block, so a text that does not parse ends the whole test instead of
            // failing one row. ParserRows shows the grouping by its answers: 1 = 1 OR 1 = 2 AND 1
            // = 2 is read as (1 OR 0) AND 0, which is 0, where SQLite gives 1; 1 << 2 + 1 is (1 <<
            // 2) + 1 = 5, where SQLite computes 1 << 3 = 8.
            fallback = ParseText(row.sql);
            // Moves the root out of the expression, so tree owns it just as it owns a hand-made
            // one.
            tree = fallback->ReleaseRoot();
        }
        // The reading decides what becomes of NULL. NOT NULL gives "NULL" through Outcome but "1"
        // through GetBooleanValue, so the two readings are kept as separate rows. Number goes
        // through Outcome as well.
        const std::string ours = boolean ? (tree->GetBooleanValue() ? "1" : "0") : Outcome(*tree);
        // CASE WHEN folds SQLite's NULL into 0, as a WHERE condition would, so that it can be set
        // against a plain true or false. NULL <> 1 is NULL when selected directly and 0 in this
        // form, while ours is 1. The parentheses keep the row's expression whole inside the
        // condition.
        const std::string query = boolean ? std::string("SELECT CASE WHEN (") + row.sql +
                                                ") THEN 1 ELSE 0 END"
                                          : std::string("SELECT ") + row.sql;
        const std::string theirs = db.Scalar(query);
        EXPECT_EQ(ours, row.ours) << row.sql << (boolean ? " (Boolean)" : " (value)");
        // Chosen by pointer, so an empty qvl is kept as it is and skips the parsed check, instead
        // of falling back to sql.
        const std::string text = row.qvl ? row.qvl : row.sql;
        if (!text.empty()) {
            std::string fromText;
            try {
                // The expression owns the root, so the answer has to be read while parsed is still
                // in scope.
                std::unique_ptr<TQVLExpression> parsed = ParseText(text);
                TQVLExprNode& root = *parsed->GetRoot();
                fromText = boolean ? (root.GetBooleanValue() ? "1" : "0") : Outcome(root);
            } catch (const EQVLException& e) {
                // Turns the exception into an answer, so that only this row fails and the loop
                // goes on. The word parse keeps it apart from an expected failure such as
                // "[30128]", which a row may rightly ask for.
                fromText = "[parse " + std::to_string(e.NativeError()) + "]";
            }
            EXPECT_EQ(fromText, row.ours) << text << " (parsed)";
        }
        const std::string expected = row.sqlite ? row.sqlite : row.ours;
        // Number loosens only the SQLite side. ROUND(3.5) is "4" for us and a float for SQLite,
        // and both texts read as 4. Since strtod also returns 0 for text that is no number, such
        // as "NULL", this reading suits rows whose expected value is not zero.
        if (row.reading == Reading::Number) {
            EXPECT_EQ(std::strtod(theirs.c_str(), nullptr), std::strtod(expected.c_str(), nullptr))
                << query << " gave " << theirs;
        } else {
            EXPECT_EQ(theirs, expected) << query;
        }
    }
}

// One row, in a cursor of ours and in a SQLite table, for expressions over fields: a short and
// a long text, a NULL, integers, a float and a date (SQLite keeps the date as its text).
struct OracleRowCursor {
    ExprTestCursor Cursor;
    // The record buffer that the setters fill by field index and that the test assigns to each
    // expression. It has to stay in place while expressions read from it.
    std::vector<uint8_t> Row;
    OracleRowCursor() {
        // The position in this list is the index used by the setters below, and the names must
        // match the columns in Table. The two text widths differ on purpose for the size check: s
        // is just wide enough for "abc", while "Johnson" would not fit in it.
        Cursor.Define({{u"s", aftString, 3},
                       {u"name", aftString, 12},
                       {u"b", aftInteger, 0},
                       {u"n", aftInteger, 0},
                       {u"x", aftInteger, 0},
                       {u"a", aftInteger, 0},
                       {u"f", aftDouble, 0},
                       {u"d", aftDate, 0}});
        // Field 2, b, gets no value below; the cases rely on it being NULL in a new row.
        Row = Cursor.NewRow();
        Cursor.SetText(Row, 0, "abc");
        Cursor.SetText(Row, 1, "Johnson");
        Cursor.SetInt(Row, 3, 42);
        Cursor.SetInt(Row, 4, 2);
        Cursor.SetInt(Row, 5, 1);
        TQVLVariant v;
        v.SetAsDouble(4.5);
        Cursor.SetFieldValue(v, 6, true, Row.data());
        TQVLVariant date;
        date.SetAsString("2024-03-05");
        // The cast makes the field receive a date and not a text, so that d LIKE '2024-03-%' tests
        // how our side writes a date as text.
        date.Cast(bftDate);
        Cursor.SetFieldValue(date, 7, true, Row.data());
    }
    // Must hold the same values as the constructor. The columns have no declared type, so SQLite
    // keeps each value as it was inserted: 42 stays an integer, 4.5 a float and the date a text.
    // There are two statements, so it has to be run through Exec.
    static const char* Table() {
        return "CREATE TABLE t(s, name, b, n, x, a, f, d);"
               "INSERT INTO t VALUES ('abc', 'Johnson', NULL, 42, 2, 1, 4.5, '2024-03-05')";
    }
};

// COALESCE and CASE with a leading NULL or number before a long and a short text, LIKE with a
// number, float or date on the left, and a sign or NOT before IS NULL, IN and BETWEEN, over
// one row. A text result must also be declared wide enough for the value it gives, since a
// result column is cut to the declared size.
TEST(SQLiteOracleTest, ExpressionsOverARowAnswerAsSQLite) {
    SQLite db;
    db.Exec(OracleRowCursor::Table());
    // Lives outside the loop, because every parsed expression works on this cursor and its buffer.
    OracleRowCursor row;
    // There is no separate SQLite answer here: both sides must give the same text, so a case where
    // the dialect differs belongs in Rows or ParserRows. The float cases use values that binary
    // holds exactly, which keeps the texts equal: x * f + a + 0.5 is 2 * 4.5 + 1 + 0.5 = 10.5.
    const struct {
        const char* sql;
        Reading reading;
        const char* ours;
    } cases[] = {
        {"COALESCE(NULL, s, 'x')", Reading::Value, "abc"},
        {"COALESCE(b, name, 'xy')", Reading::Value, "Johnson"},
        {"COALESCE(b, 'xy', name)", Reading::Value, "xy"},
        {"COALESCE(NULL, n, name, 'x')", Reading::Value, "42"},
        {"COALESCE(NULL, 12345678901, 'ab')", Reading::Value, "12345678901"},
        {"COALESCE(b, -123456789, 'ab')", Reading::Value, "-123456789"},
        {"CASE WHEN b IS NULL THEN name ELSE 'xy' END", Reading::Value, "Johnson"},
        {"CASE WHEN b IS NOT NULL THEN NULL WHEN a = 1 THEN name ELSE 'x' END", Reading::Value,
         "Johnson"},
        {"CASE n WHEN 42 THEN 12345678901 ELSE 'ab' END", Reading::Value, "12345678901"},
        {"CASE WHEN a = 1 THEN s ELSE name END", Reading::Value, "abc"},
        {"CASE WHEN a = 2 THEN s ELSE name END", Reading::Value, "Johnson"},
        {"n LIKE '4%'", Reading::Boolean, "1"},
        {"n LIKE '42'", Reading::Boolean, "1"},
        {"n LIKE '_2'", Reading::Boolean, "1"},
        {"n NOT LIKE '4_'", Reading::Boolean, "0"},
        {"n LIKE '5%'", Reading::Boolean, "0"},
        {"-n LIKE '-4%'", Reading::Boolean, "1"},
        {"f LIKE '4.5'", Reading::Boolean, "1"},
        {"f LIKE '4._'", Reading::Boolean, "1"},
        {"d LIKE '2024-03-%'", Reading::Boolean, "1"},
        {"d LIKE '2023%'", Reading::Boolean, "0"},
        {"-x IS NULL", Reading::Boolean, "0"},
        {"-x IS NOT NULL", Reading::Boolean, "1"},
        {"-b IS NULL", Reading::Boolean, "1"},
        {"-a NOT IN (5)", Reading::Boolean, "1"},
        {"-a IN (-1, 5)", Reading::Boolean, "1"},
        {"-x BETWEEN -3 AND -1", Reading::Boolean, "1"},
        {"-x NOT BETWEEN -3 AND -1", Reading::Boolean, "0"},
        {"+x IN (2)", Reading::Boolean, "1"},
        {"- -x IN (2)", Reading::Boolean, "1"},
        {"-x", Reading::Value, "-2"},
        {"NOT x IS NULL", Reading::Boolean, "1"},
        {"NOT a IN (5)", Reading::Boolean, "1"},
        {"NOT x BETWEEN 1 AND 3", Reading::Boolean, "0"},
        {"NOT b IS NULL", Reading::Boolean, "0"},
        // Integer columns meeting a float column, and texts joined from columns.
        {"n + f", Reading::Value, "46.5"},
        {"f + n", Reading::Value, "46.5"},
        {"a - f", Reading::Value, "-3.5"},
        {"x * f + a + 0.5", Reading::Value, "10.5"},
        {"n + f > 46", Reading::Boolean, "1"},
        {"s || name", Reading::Value, "abcJohnson"},
        {"name || s || name", Reading::Value, "JohnsonabcJohnson"},
        {"s || n", Reading::Value, "abc42"},
    };
    for (const auto& c : cases) {
        const bool boolean = c.reading == Reading::Boolean;
        // The cursor is passed so that names such as n and name can be resolved to its fields.
        std::unique_ptr<TQVLExpression> e = ParseText(c.sql, &row.Cursor);
        // Has to come before any value is asked, since the field values are read from this buffer.
        e->AssignCursorBuffer(row.Row.data());
        TQVLExprNode& root = *e->GetRoot();
        // The declared type and size are asked first, as a result column does.
        const TQVLAdvancedFieldType type = root.GetDataType();
        // Taken before evaluation, so that the check below judges the size declared in advance and
        // not one known from the value.
        const int32_t size = root.GetDataSize();
        const std::string ours = boolean ? (root.GetBooleanValue() ? "1" : "0") : Outcome(root);
        EXPECT_EQ(ours, c.ours) << c.sql;
        // Results of other types have no text width to check. COALESCE(NULL, 12345678901, 'ab')
        // shows the need: the value takes 11 characters, so a size taken from 'ab' alone, 2, would
        // cut it. The cast keeps both sides of the comparison signed.
        if (!boolean && IsStringType(type)) {
            EXPECT_GE(size, static_cast<int32_t>(ours.size())) << c.sql;
        }
        // The same folding of NULL as in the first test, now over the table. It holds a single
        // row, so Scalar gets exactly one value.
        const std::string query =
            boolean ? std::string("SELECT CASE WHEN (") + c.sql + ") THEN 1 ELSE 0 END FROM t"
                    : std::string("SELECT ") + c.sql + " FROM t";
        EXPECT_EQ(db.Scalar(query), c.ours) << query;
    }
}

} // namespace
} // namespace qvl
