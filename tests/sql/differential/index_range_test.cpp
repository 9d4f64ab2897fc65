// Ranges on an indexed column read through the index: the scan starts at the range's first key
// and stops after its last, whichever bound the search picks to start from. Ascending,
// descending, compound, unique and text indexes (case-sensitive and not), NULL keys, bounds
// that meet or cross, and further conditions on other columns; SQLite is the oracle.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qvl {
namespace {

using difftest::Value;

class IndexRange : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("IXR");
        // Enough rows that a narrow range is chosen by its estimate and a wide one is not: both
        // ways of picking the scan's bounds are met.
        const std::vector<std::pair<std::string, std::vector<std::string>>> layouts = {
            {"A", {"K"}},          {"D", {"K", "DESC"}},    {"C", {"K", "J"}},
            {"CD", {"K", "J", "DESC"}}, {"U", {"UNIQUE", "K"}}, {"N", {"NOCASE", "S"}},
            {"S", {"S"}}};
        const char* const letters[] = {"a", "B", "c", "D", "e", "F"};
        for (const auto& [name, index] : layouts) {
            difftest::Table t{name,
                              {{"K", "INTEGER"}, {"J", "INTEGER"}, {"S", "VARCHAR(10)"},
                               {"R", "INTEGER"}},
                              {index},
                              {}};
            const bool unique = name == "U";
            for (int i = 0; i < 600; ++i) {
                const bool nullKey = !unique && i % 9 == 4;
                const int key = unique ? (i * 7) % 600 - 300 : i % 41 - 20;
                const std::string text = std::string(letters[i % 6]) + letters[(i / 6) % 6];
                t.Rows.push_back({nullKey ? Value() : Value(std::to_string(key)),
                                  i % 13 == 0 ? Value() : Value(std::to_string(i % 7)),
                                  i % 17 == 3 ? Value() : Value(text), Value(std::to_string(i))});
            }
            R->Load(t);
        }
    }

    // The rows, their count and sum, and the rows in both orders of the key must agree. SQLite
    // is asked with LiteWhere and LiteKey where they are given.
    void Check(const std::string& Table, const std::string& Where, const std::string& Key,
               const std::string& LiteWhere = "", const std::string& LiteKey = "") {
        const std::string from = " FROM " + Table + " WHERE ";
        const std::string where = from + Where, lite = from + (LiteWhere.empty() ? Where : LiteWhere);
        const std::string key = LiteKey.empty() ? Key : LiteKey;
        const std::string asc = " ORDER BY ", desc = " DESC, R DESC";
        const difftest::Case cases[] = {
            {"SELECT K, J, S, R" + where, "SELECT K, J, S, R" + lite, {}, "", {}},
            {"SELECT COUNT(*), SUM(J), MIN(R), MAX(R)" + where,
             "SELECT COUNT(*), SUM(J), MIN(R), MAX(R)" + lite, {}, "", {}},
            {"SELECT R, " + Key + where + asc + Key + ", R",
             "SELECT R, " + Key + lite + asc + key + ", R", {1, 0}, "", {}},
            {"SELECT R, " + Key + where + asc + Key + desc,
             "SELECT R, " + Key + lite + asc + key + desc, {1, 0}, "", {}},
        };
        for (const difftest::Case& c : cases) EXPECT_EQ(R->Check(c), "") << c.Sql;
    }
};

TEST_F(IndexRange, IntegerRangesMatchSQLite) {
    const char* const conditions[] = {
        // narrow, chosen by estimate
        "K >= 3 AND K < 5", "K > -7 AND K <= -5", "K BETWEEN 18 AND 25", "K = 4",
        // wide: the scan starts at the first bound and still ends at the other
        "K >= -15 AND K < 15", "K > -20 AND K <= 19", "K BETWEEN -18 AND 17",
        "-10 <= K AND 12 > K", "K < 9 AND K >= -16",
        // one side only, NULL bounds, bounds that meet or cross
        "K > 10", "K <= -15", "K >= 5 AND K <= 5", "K > 5 AND K < 5", "K >= 6 AND K < 5",
        "K >= NULL AND K < 5", "K > -5 AND K < NULL",
        // further conditions on other columns and on the same column
        "K >= -12 AND K < 14 AND J = 2", "K > -8 AND K < 18 AND S LIKE 'c%'",
        "K >= -14 AND K < 14 AND K <> 0", "K >= -10 AND K < 10 AND (J < 2 OR R > 500)",
        "K >= -18 AND K < 16 AND K > -3 AND K <= 12",
        // unique keys run from -300 to 299
        "K >= -250 AND K < 200", "K > 290 AND K <= 400",
    };
    for (const std::string table : {"A", "D", "C", "CD", "U"})
        for (const char* condition : conditions) Check(table, condition, "K");
}

// A grouping of every row of a range reads its integer columns where the source row lies and
// counts a COUNT(*) of its own once for the walk: a COUNT(*) inside an expression, beside
// itself, under HAVING, over an empty range, beside NULLs and beside a non-integer column must
// come out as SQLite has them.
TEST_F(IndexRange, AggregatesOfARangeMatchSQLite) {
    const char* const selects[] = {
        "SELECT COUNT(*)",
        "SELECT COUNT(*), SUM(J)",
        "SELECT SUM(R), COUNT(*), COUNT(J), COUNT(*) + 1, 2 * COUNT(*)",
        "SELECT COUNT(*), COUNT(*), MIN(J), MAX(R), SUM(J) + COUNT(*)",
        "SELECT COUNT(*), COUNT(S), SUM(K), MAX(J)",
    };
    const char* const conditions[] = {"K >= -12 AND K < 14", "K > 5 AND K < 5", "K >= 300",
                                      "K > -300 AND K < 300 AND J = 2"};
    for (const std::string table : {"A", "U"})
        for (const char* select : selects)
            for (const char* condition : conditions) {
                const std::string sql = std::string(select) + " FROM " + table + " WHERE " + condition;
                const difftest::Case c{sql, "", {}, "", {}};
                EXPECT_EQ(R->Check(c), "") << sql;
                const std::string having = sql + " HAVING COUNT(*) > 3";
                EXPECT_EQ(R->Check({having, "", {}, "", {}}), "") << having;
            }
}

TEST_F(IndexRange, CompoundKeyRangesMatchSQLite) {
    const char* const conditions[] = {
        "K = 3 AND J > 2",           "K = -3 AND J BETWEEN 1 AND 4", "K = 7 AND J >= 6",
        "K >= 3 AND K < 15 AND J < 3", "K > -19 AND K <= 19 AND J = 0", "K = 3 AND J > 9",
    };
    for (const std::string table : {"C", "CD"})
        for (const char* condition : conditions) Check(table, condition, "K");
}

TEST_F(IndexRange, TextRangesMatchSQLite) {
    // Keys of two letters from a..F in mixed case. Text compares regardless of case here, so
    // SQLite is asked with NOCASE; the index of S is case-sensitive, the one of N is not.
    const char* const conditions[] = {
        "S >= 'a' AND S < 'c'", "S > 'B' AND S <= 'e'",  "S BETWEEN 'D' AND 'ea'",
        "S >= 'c' AND S < 'c'", "S > 'aa' AND S < 'zz' AND J = 1", "S = 'cB'",
        "S < 'B'",              "S >= 'ca' AND S <= 'cF'",
    };
    for (const char* condition : conditions) {
        std::string nocase;
        for (const char* c = condition; *c != 0; ++c) {
            nocase += *c;
            if (*c == '\'' && c != condition && c[-1] != ' ') nocase += " COLLATE NOCASE";
        }
        for (const std::string table : {"S", "N"})
            Check(table, condition, "S", nocase, "S COLLATE NOCASE");
    }
}

} // namespace
} // namespace qvl
