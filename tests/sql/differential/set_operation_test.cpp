// Set operations against SQLite on a memory and a disk database: UNION, EXCEPT, INTERSECT with
// duplicates and NULLs, integer against real columns, precedence and parentheses, ORDER BY over
// the result, forced hash collisions, and the ALL forms against a multiset model.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataset/datasets.h"
#include "sql/operators/relational_operator.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;

class SQLSetOperationDifferential : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("SETOP");
        // Duplicates within and across the tables, NULLs in V, and reals in F that equal
        // integers of K in the other table.
        R->Load(Make("A", {{"1", "x", "1.5"}, {"1", "x", "1.5"}, {"2", "", "2"}, {"3", "y", "3"},
                           {"3", "y", "3"}, {"3", "y", "3"}, {"4", "", "4.25"}, {"9", "z", "9"}}));
        R->Load(Make("B", {{"1", "x", "1"}, {"3", "y", "3.5"}, {"3", "", "3"}, {"5", "w", "5"},
                           {"2", "", "2"}, {"7", "x", "1.5"}}));
        R->Load(Make("C", {{"3", "y", "3"}, {"5", "w", "5"}, {"9", "q", "9"}}));
        // A narrow text column beside numbers wider than it as text.
        R->Load({"N",
                 {{"I", "INTEGER"}, {"C", "VARCHAR(2)"}, {"F", "FLOAT"}},
                 {},
                 {{Value("2147483647"), Value("12"), Value("12345.25")},
                  {Value("-2147483648"), Value("ab"), Value("-0.5")}}});
    }
    void TearDown() override {
        SetRowHashFilter({});
        SQLQueryTest::TearDown();
    }
    static difftest::Table Make(const std::string& Name,
                                const std::vector<std::vector<std::string>>& Rows) {
        difftest::Table t{Name, {{"K", "INTEGER"}, {"V", "VARCHAR(10)"}, {"F", "FLOAT"}}, {}, {}};
        for (const auto& r : Rows)
            t.Rows.push_back({Value(r[0]), r[1].empty() ? Value() : Value(r[1]), Value(r[2])});
        return t;
    }
};

const difftest::Case kCases[] = {
    {"SELECT K FROM A UNION SELECT K FROM B", "", {}, "", {}},
    {"SELECT K, V FROM A UNION ALL SELECT K, V FROM B", "", {}, "", {}},
    {"SELECT K, V FROM A UNION SELECT K, V FROM B", "", {}, "", {}},
    {"SELECT V FROM A EXCEPT SELECT V FROM B", "", {}, "", {}},
    {"SELECT K, V FROM A EXCEPT SELECT K, V FROM B", "", {}, "", {}},
    {"SELECT K, V FROM A INTERSECT SELECT K, V FROM B", "", {}, "", {}},
    {"SELECT V FROM B INTERSECT SELECT V FROM A", "", {}, "", {}},
    {"SELECT K FROM A EXCEPT SELECT K FROM C WHERE K > 100", "", {}, "", {}},
    {"SELECT K FROM A INTERSECT SELECT K FROM C WHERE K > 100", "", {}, "", {}},
    // Integer against real: 1.5 stays 1.5, and 1 and 1.0 are one row.
    {"SELECT K FROM A UNION SELECT F FROM B", "", {}, "", {}},
    {"SELECT F FROM A INTERSECT SELECT K FROM B", "", {}, "", {}},
    {"SELECT F FROM A EXCEPT SELECT K FROM B", "", {}, "", {}},
    // Chains are left-deep; INTERSECT binds tighter (SQLite reads compounds left to right).
    {"SELECT K FROM A EXCEPT SELECT K FROM B UNION SELECT K FROM C", "", {}, "", {}},
    {"SELECT K FROM A UNION SELECT K FROM B INTERSECT SELECT K FROM C",
     "SELECT K FROM A UNION SELECT * FROM (SELECT K FROM B INTERSECT SELECT K FROM C)", {}, "",
     {}},
    {"SELECT K FROM A UNION (SELECT K FROM B EXCEPT SELECT K FROM C)",
     "SELECT K FROM A UNION SELECT * FROM (SELECT K FROM B EXCEPT SELECT K FROM C)", {}, "", {}},
    {"(SELECT K FROM A) UNION (SELECT K FROM C)", "SELECT K FROM A UNION SELECT K FROM C", {}, "",
     {}},
    {"SELECT K FROM A MINUS SELECT K FROM B", "SELECT K FROM A EXCEPT SELECT K FROM B", {}, "", {}},
    // CORRESPONDING pairs by name, whatever the order.
    {"SELECT K, V FROM A UNION CORRESPONDING SELECT V, K FROM B",
     "SELECT K, V FROM A UNION SELECT K, V FROM B", {}, "", {}},
    {"SELECT K, V, F FROM A EXCEPT CORRESPONDING BY (V, K) SELECT F, K, V FROM B",
     "SELECT V, K FROM A EXCEPT SELECT V, K FROM B", {}, "", {}},
    // Three columns against two: two columns.
    {"SELECT K, V, F FROM A UNION SELECT K, V FROM C", "SELECT K, V FROM A UNION SELECT K, V FROM C",
     {}, "", {}},
    // ORDER BY over the result, by number and by the first input's names.
    {"SELECT K, F FROM A UNION SELECT K, F FROM B ORDER BY 1 DESC, 2", "", {0, 1}, "", {}},
    {"SELECT K AS N FROM A UNION ALL SELECT K FROM C ORDER BY N", "", {0}, "", {}},
    {"SELECT K, V FROM A INTERSECT SELECT K, V FROM C ORDER BY K", "", {0}, "", {}},
};

TEST_F(SQLSetOperationDifferential, AgreeWithSQLite) {
    for (const difftest::Case& c : kCases) EXPECT_EQ(R->Check(c), "") << c.Sql;
}

// A text column paired with a number holds the widest text either side produces: no value of
// the pair is cut to the narrower column's width, whichever side the text stands on.
TEST_F(SQLSetOperationDifferential, TextAndNumberPairsKeepEveryValueWhole) {
    const difftest::Case cases[] = {
        {"SELECT I FROM N UNION SELECT C FROM N", "", {}, "", {}},
        {"SELECT C FROM N UNION SELECT I FROM N", "", {}, "", {}},
        {"SELECT C FROM N UNION ALL SELECT F FROM N", "", {}, "", {}},
        {"SELECT F FROM N UNION ALL SELECT C FROM N", "", {}, "", {}},
        {"SELECT I FROM N EXCEPT SELECT C FROM N", "", {}, "", {}},
        {"SELECT C, I FROM N EXCEPT SELECT I, C FROM N", "", {}, "", {}},
        {"SELECT I FROM N INTERSECT SELECT C FROM N", "", {}, "", {}},
    };
    for (const difftest::Case& c : cases) EXPECT_EQ(R->Check(c), "") << c.Sql;
}

TEST_F(SQLSetOperationDifferential, ForcedHashCollisionsChangeNoAnswer) {
    for (uint64_t buckets : {1ull, 3ull}) {
        SetRowHashFilter([buckets](uint64_t H) { return H % buckets; });
        for (const difftest::Case& c : kCases) EXPECT_EQ(R->Check(c), "") << c.Sql << " " << buckets;
    }
}

// INTERSECT ALL keeps min(m, n) copies of a row, EXCEPT ALL max(m - n, 0); SQLite has neither,
// so a multiset model of the two inputs decides.
TEST_F(SQLSetOperationDifferential, AllFormsFollowTheMultisetModel) {
    auto counts = [&](const std::string& Sql) {
        std::map<Row, int> m;
        for (const Row& r : R->Lite(Sql)) ++m[r];
        return m;
    };
    const struct {
        std::string Left, Right;
    } inputs[] = {{"SELECT K FROM A", "SELECT K FROM B"},
                  {"SELECT K, V FROM A", "SELECT K, V FROM B"},
                  {"SELECT V FROM B", "SELECT V FROM A"},
                  {"SELECT K FROM C", "SELECT K FROM A"}};
    for (const auto& in : inputs) {
        const auto left = counts(in.Left), right = counts(in.Right);
        std::vector<Row> intersect, except;
        for (const auto& [row, m] : left) {
            const auto at = right.find(row);
            const int n = at == right.end() ? 0 : at->second;
            for (int i = 0; i < std::min(m, n); ++i) intersect.push_back(row);
            for (int i = 0; i < m - n; ++i) except.push_back(row);
        }
        for (bool disk : {false, true}) {
            EXPECT_EQ(difftest::Compare(R->Ours(in.Left + " INTERSECT ALL " + in.Right, disk),
                                        intersect, {}),
                      "")
                << in.Left << " INTERSECT ALL " << in.Right << (disk ? " disk" : " memory");
            EXPECT_EQ(difftest::Compare(R->Ours(in.Left + " EXCEPT ALL " + in.Right, disk), except,
                                        {}),
                      "")
                << in.Left << " EXCEPT ALL " << in.Right << (disk ? " disk" : " memory");
        }
    }
}

} // namespace
} // namespace qvl
