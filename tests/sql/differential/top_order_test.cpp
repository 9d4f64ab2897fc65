// TOP n[,m] with an ORDER BY, kept in memory while the rows are read: one key of every kind
// (whole numbers of each width with NULLs, ties and both ends of their range, a fraction, text),
// both directions, first rows past the start, a filter, and a grouping below. SQLite is the
// oracle; rows of equal keys come in reading order.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qvl {
namespace {

using difftest::Value;

class TopOrder : public testkit::SQLQueryTest {
protected:
    static constexpr int Rows = 300;

    // X of row K: ties, NULLs and the 32-bit ends among small values.
    static std::optional<long long> X(int K) {
        if (K % 23 == 4) return std::nullopt;
        if (K == 77) return 2147483647LL;
        if (K == 78) return -2147483647LL - 1;
        return (K * 37) % 41 - 20;
    }

    void SetUp() override {
        StartRunner("TOP");
        difftest::Table t{"P",
                          {{"K", "INTEGER"},
                           {"X", "INTEGER"},
                           {"S", "SMALLINT"},
                           {"L", "LARGEINT"},
                           {"D", "FLOAT"},
                           {"V", "VARCHAR(10)"}},
                          {},
                          {}};
        for (int k = 0; k < Rows; ++k) {
            const std::optional<long long> x = X(k);
            t.Rows.push_back({Value(std::to_string(k)), x ? Value(std::to_string(*x)) : Value(),
                              k % 31 == 3 ? Value() : Value(std::to_string(k % 7 - 3)),
                              k % 29 == 1 ? Value()
                                          : Value(std::to_string((k % 13 - 6) * 3000000000LL)),
                              Value(std::to_string(k % 9) + ".5"),
                              Value("v" + std::to_string(k % 12))});
        }
        R->Load(t);
    }
};

TEST_F(TopOrder, OneKeyOfEveryKindKeepsSQLitesRows) {
    const std::vector<std::string> tops = {"TOP 1", "TOP 7", "TOP 40", "TOP 5,3", "TOP 10,290",
                                           "TOP 500"};
    for (const char* key : {"X", "S", "L", "D", "V"})
        for (const char* direction : {"", " DESC"})
            for (const std::string& top : tops)
                for (const char* where : {"", " WHERE K % 3 <> 1"}) {
                    // The key alone: rows of equal keys cannot differ.
                    const difftest::Case c{"SELECT " + top + " " + key + " FROM P" + where +
                                               " ORDER BY " + key + direction,
                                           "",
                                           {0},
                                           "",
                                           {}};
                    EXPECT_EQ(R->Check(c), "") << c.Sql;
                }
    // Over a grouping: the group's key and its count as the key.
    for (const char* sql : {"SELECT TOP 4 X, COUNT(*) FROM P GROUP BY X ORDER BY X DESC",
                            "SELECT TOP 3 S, SUM(L) FROM P GROUP BY S ORDER BY 2",
                            "SELECT TOP 2 COUNT(*), V FROM P GROUP BY V ORDER BY 1 DESC, 2"}) {
        const difftest::Case c{sql, "", {0, 1}, "", {}};
        EXPECT_EQ(R->Check(c), "") << sql;
    }
}

// Rows of equal keys keep their reading order whichever the direction, on both databases.
TEST_F(TopOrder, TiesComeInReadingOrder) {
    for (bool descending : {false, true})
        for (int n : {1, 6, 25})
            for (bool disk : {false, true}) {
                std::vector<int> order(Rows);
                for (int k = 0; k < Rows; ++k) order[static_cast<size_t>(k)] = k;
                // NULL below every value.
                const auto less = [](int A, int B) {
                    const std::optional<long long> a = X(A), b = X(B);
                    return !a ? b.has_value() : b && *a < *b;
                };
                std::stable_sort(order.begin(), order.end(), [&](int A, int B) {
                    return descending ? less(B, A) : less(A, B);
                });
                std::vector<difftest::Row> want;
                for (int i = 0; i < n; ++i) {
                    const int k = order[static_cast<size_t>(i)];
                    want.push_back({X(k) ? Value(std::to_string(*X(k))) : Value(),
                                    Value(std::to_string(k))});
                }
                const std::string sql = "SELECT TOP " + std::to_string(n) +
                                        " X, K FROM P ORDER BY X" + (descending ? " DESC" : "");
                EXPECT_TRUE(R->Ours(sql, disk) == want) << sql << (disk ? " (disk)" : "");
            }
}

} // namespace
} // namespace qvl
