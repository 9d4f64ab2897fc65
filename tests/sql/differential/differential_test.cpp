// The differential runner: queries run through the query component on a memory and a disk
// database and, translated, on SQLite.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/field_types.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "sql/processor/sql_processors.h"
#include "sql/sql_startup.h"
#include "sql/statements/sql_cursor_command.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

// Checks the comparison tools first and then the engine with them. Before each test the fixture
// loads a small table T through R, with repeated keys, a NULL and one pair of identical rows. Two
// tests call the translation and comparison functions directly on literal input, while the others
// hand lists of cases to R->Check, which gives an empty string when the results agree. The last
// test also loads a larger generated table, so sorting with TOP meets many ties.
class SQLDifferential : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("DIFF");
        using difftest::Value;
        // The index on K cannot be unique, since the keys 1 and 2 each occur twice.
        difftest::Table t{"T",
                          {{"K", "INTEGER"}, {"V", "VARCHAR(20)"}, {"F", "FLOAT"}},
                          {{"K"}},
                          {}};
        const int keys[] = {3, 1, 2, 2, 5, 4, 1, 6};
        // The key 3 gives the row (3, v0, 3.25). Row 3 is the second one with key 2 and has a NULL
        // V, so it differs from the first only there. The two rows with key 1 are identical, which
        // leaves DISTINCT * seven rows out of eight.
        for (size_t i = 0; i < std::size(keys); ++i)
            t.Rows.push_back({Value(std::to_string(keys[i])),
                              i == 3 ? Value() : Value("v" + std::to_string(keys[i] % 3)),
                              Value(std::to_string(keys[i]) + ".25")});
        R->Load(t);
    }
};

TEST_F(SQLDifferential, TranslationTableRewritesOurDialect) {
    // TOP takes a count and then a first row counted from 1, so 3,2 becomes LIMIT 3 OFFSET 1.
    EXPECT_EQ(difftest::TranslateForSQLite("SELECT DISTINCT TOP 3,2 * FROM T ORDER BY K"),
              "SELECT DISTINCT * FROM T ORDER BY K LIMIT 3 OFFSET 1");
    EXPECT_EQ(difftest::TranslateForSQLite("SELECT TOP 0 [my col] FROM T"),
              "SELECT \"my col\" FROM T LIMIT 0 OFFSET 0");
    EXPECT_EQ(difftest::TranslateType("LARGEINT"), "INTEGER");
    EXPECT_EQ(difftest::TranslateType("FLOAT"), "REAL");
}

TEST_F(SQLDifferential, ComparisonRulesCatchWhatDiffers) {
    using difftest::Row;
    using difftest::Value;
    const std::vector<Row> a = {{Value("1"), Value("x")}, {Value("1"), Value("y")},
                                {Value("2"), Value()}};
    // The two rows with key 1 trade places, while column 0 still reads 1, 1, 2.
    const std::vector<Row> tiesSwapped = {{Value("1"), Value("y")}, {Value("1"), Value("x")},
                                          {Value("2"), Value()}};
    EXPECT_EQ(difftest::Compare(a, tiesSwapped, {0}), "");       // ties as multisets
    EXPECT_NE(difftest::Compare(a, {a[2], a[0], a[1]}, {0}), ""); // keys out of order
    EXPECT_EQ(difftest::Compare(a, {a[2], a[0], a[1]}, {}), "");  // no ORDER BY
    EXPECT_NE(difftest::Compare(a, {a[0], a[1]}, {}), "");        // a row missing
    // Numbers match within a tolerance: a difference of 1e-13 passes here, and one of 0.01 fails
    // below.
    EXPECT_EQ(difftest::Compare({{Value("0.1")}}, {{Value("0.1000000000001")}}, {}), "");
    EXPECT_NE(difftest::Compare({{Value("0.1")}}, {{Value("0.11")}}, {}), "");
    EXPECT_NE(difftest::Compare({{Value()}}, {{Value("")}}, {}), ""); // NULL is not ''
}

TEST_F(SQLDifferential, SingleTableQueriesAgreeWithSQLite) {
    // The third member gives the result columns, counted from 0, whose order is checked, most
    // significant first: ORDER BY K DESC, 1 over V, K gives {1, 0}. It stays empty where a sort
    // column is not selected, as in SELECT K ORDER BY F. TOP 4,20 starts beyond the eight rows and
    // so covers an empty result.
    const difftest::Case cases[] = {
        {"SELECT * FROM T", "", {}, "", {}},
        {"SELECT K, V FROM T WHERE K > 2", "", {}, "", {}},
        {"SELECT * FROM T WHERE K >= 2 AND K < 5", "", {}, "", {}},
        {"SELECT * FROM T WHERE K = 2", "", {}, "", {}},
        {"SELECT * FROM T WHERE K <> 2 AND F <= 4.25", "", {}, "", {}},
        {"SELECT * FROM T WHERE V LIKE 'v1%'", "", {}, "", {}},
        {"SELECT * FROM T WHERE V LIKE '_2'", "", {}, "", {}},
        {"SELECT * FROM T WHERE K IN (1, 4, 6)", "", {}, "", {}},
        {"SELECT * FROM T WHERE V IS NULL", "", {}, "", {}},
        {"SELECT * FROM T WHERE V IS NOT NULL", "", {}, "", {}},
        {"SELECT * FROM T WHERE K BETWEEN 2 AND 4", "", {}, "", {}},
        {"SELECT * FROM T WHERE (K = 1 OR K = 6) AND F > 1.5", "", {}, "", {}},
        {"SELECT * FROM T WHERE K = 2 OR (V = 'v0' AND F < 4)", "", {}, "", {}},
        {"SELECT K AS X FROM T WHERE X > 3", "", {}, "", {}},
        {"SELECT * FROM T ORDER BY 1", "", {0}, "", {}},
        {"SELECT K, F FROM T ORDER BY F DESC", "", {1}, "", {}},
        {"SELECT V, K FROM T ORDER BY K DESC, 1", "", {1, 0}, "", {}},
        {"SELECT K FROM T ORDER BY F", "", {}, "", {}},
        {"SELECT * FROM T ORDER BY K DESC, F", "", {0, 2}, "", {}},
        {"SELECT DISTINCT V FROM T", "", {}, "", {}},
        {"SELECT DISTINCT K FROM T ORDER BY K", "", {0}, "", {}},
        {"SELECT DISTINCT * FROM T", "", {}, "", {}},
        {"SELECT TOP 3,2 * FROM T ORDER BY K", "", {0}, "", {}},
        {"SELECT TOP 2 K, F FROM T ORDER BY F DESC", "", {1}, "", {}},
        {"SELECT TOP 0 * FROM T", "", {}, "", {}},
        {"SELECT TOP 4,20 * FROM T ORDER BY K", "", {0}, "", {}},
        {"SELECT TOP 3 K FROM T WHERE K > 1 ORDER BY V DESC, K", "", {}, "", {}},
        {"SELECT K * 2 AS D, F + 1 AS G FROM T WHERE K < 4", "", {}, "", {}},
        {"SELECT K, K FROM T WHERE K = 1", "", {}, "", {}},
        {"SELECT K FROM (SELECT K, V FROM T WHERE K > 1) S WHERE K < 5", "", {}, "", {}},
    };
    for (const difftest::Case& c : cases) EXPECT_EQ(R->Check(c), "") << c.Sql;
}

// A sorted TOP keeps only the first rows of the order in memory: over many rows with ties it
// must give what a full sort gives, and a non-indexed column sorts the same way.
TEST_F(SQLDifferential, SortedTopOverManyRowsWithTiesMatchesSQLite) {
    using difftest::Value;
    difftest::Table u{"U", {{"ID", "INTEGER"}, {"G", "INTEGER"}, {"S", "VARCHAR(20)"}}, {{"ID"}}, {}};
    uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same rows in every
        // run.
        x = x * 1103515245u + 12345u;
        // The first x is 3554416254, which gives the row (0, 52, s27). With 97 possible values of
        // G over 3000 rows, ties are certain.
        u.Rows.push_back({Value(std::to_string(i)), Value(std::to_string((x >> 8) % 97)),
                          (x >> 4) % 13 == 0 ? Value() : Value("s" + std::to_string((x >> 12) % 50))});
    }
    R->Load(u);
    // TOP 10, 25 asks for rows 25 to 34, so the sort must keep 34 rows, not 10. TOP 5000 exceeds
    // the table's 3000 rows. Only the first query lacks ID as a tie-breaker.
    const difftest::Case cases[] = {
        {"SELECT TOP 10 * FROM U ORDER BY G", "", {1}, "", {}},
        {"SELECT TOP 10, 25 ID, G FROM U ORDER BY G DESC, ID", "", {1, 0}, "", {}},
        {"SELECT TOP 7 ID, S FROM U WHERE G > 50 ORDER BY S, ID", "", {1, 0}, "", {}},
        {"SELECT TOP 5000 ID FROM U ORDER BY G, ID", "", {}, "", {}},
    };
    for (const difftest::Case& c : cases) EXPECT_EQ(R->Check(c), "") << c.Sql;
}

} // namespace
} // namespace qvl
