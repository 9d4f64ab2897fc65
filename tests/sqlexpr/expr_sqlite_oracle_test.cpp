// SQLite as the oracle for the node trees: each row holds the SQL text, the tree a parser would
// build for it, the reading to compare, and our answer; where this dialect answers otherwise on
// purpose, the row also carries SQLite's answer.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

#include "sqlexpr/expr_test_kit.h"

namespace qvl {
namespace {

using namespace testkit;

enum class Reading { Value, Boolean };

struct OracleRow {
    const char* sql;
    std::function<TQVLExprNode*()> make;
    Reading reading;
    const char* ours;
    const char* sqlite = nullptr; // nullptr: SQLite answers the same
};

class SQLite {
public:
    SQLite() {
        EXPECT_EQ(sqlite3_open(":memory:", &FDb), SQLITE_OK);
        Exec("PRAGMA case_sensitive_like = ON");
    }
    ~SQLite() { sqlite3_close(FDb); }
    void Exec(const char* sql) {
        EXPECT_EQ(sqlite3_exec(FDb, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    // The one value of a one-column query as text ("NULL" for NULL).
    std::string Scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(FDb, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return std::string("error: ") + sqlite3_errmsg(FDb);
        std::string result = "no row";
        if (sqlite3_step(st) == SQLITE_ROW) {
            switch (sqlite3_column_type(st, 0)) {
            case SQLITE_NULL:
                result = "NULL";
                break;
            case SQLITE_INTEGER:
                result = std::to_string(sqlite3_column_int64(st, 0));
                break;
            default:
                result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
        }
        sqlite3_finalize(st);
        return result;
    }

private:
    sqlite3* FDb = nullptr;
};

TQVLExprNode* Like(TQVLDataOperator Op, TQVLExprNode* Text, TQVLExprNode* Pattern,
                   TQVLExprNode* Escape = nullptr) {
    TQVLExprNodeBoolean* n = Logic(Op, {Text, Pattern});
    if (Escape) n->AddChild(std::unique_ptr<TQVLExprNode>(Escape));
    return n;
}
TQVLExprNode* NullL() {
    return Null(bftLogical);
}
TQVLExprNode* NullS() {
    return Null(bftVarchar);
}

const OracleRow Rows[] = {
    // Comparisons with three-valued logic.
    {"1 = 1", [] { return Cmp(doEQ, Int(1), Int(1)); }, Reading::Boolean, "1"},
    {"NULL = 1", [] { return Cmp(doEQ, Null(), Int(1)); }, Reading::Boolean, "0"},
    {"NULL = NULL", [] { return Cmp(doEQ, Null(), Null()); }, Reading::Boolean, "0"},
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
};

TEST(SQLiteOracleTest, TreesAnswerAsSQLiteOrAsTheDialectSays) {
    SQLite db;
    for (const OracleRow& row : Rows) {
        std::unique_ptr<TQVLExprNode> tree(row.make());
        const bool boolean = row.reading == Reading::Boolean;
        const std::string ours = boolean ? (tree->GetBooleanValue() ? "1" : "0") : ValueText(*tree);
        const std::string query = boolean ? std::string("SELECT CASE WHEN (") + row.sql +
                                                ") THEN 1 ELSE 0 END"
                                          : std::string("SELECT ") + row.sql;
        const std::string theirs = db.Scalar(query);
        EXPECT_EQ(ours, row.ours) << row.sql << (boolean ? " (Boolean)" : " (value)");
        EXPECT_EQ(theirs, row.sqlite ? row.sqlite : row.ours) << query;
    }
}

} // namespace
} // namespace qvl
