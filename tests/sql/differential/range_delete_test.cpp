// Deletes of many rows from a table with several indexes: a range of one index (its entries
// leave a stretch of leaves, the other indexes lose entries scattered over theirs), rows found
// by a full scan, NULL keys, equal keys and single rows. After each delete every index is read
// through a range of its own key and the rows must agree with SQLite, on memory and disk.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvl {
namespace {

using difftest::Value;

class RangeDelete : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("RDL");
        difftest::Table t{"T",
                          {{"K", "INTEGER"}, {"J", "INTEGER"}, {"S", "VARCHAR(40)"}, {"R", "INTEGER"}},
                          {{"K"}, {"J", "K", "DESC"}, {"NOCASE", "S"}, {"UNIQUE", "R"}},
                          {}};
        const char* const words[] = {"alpha", "Beta", "gamma", "DELTA", "epsilon", "zeta"};
        // Enough rows for trees of several levels on 4096-byte pages; many equal keys.
        for (int i = 0; i < 3000; ++i) {
            const std::string text = std::string(words[(i * 7) % 6]) + " " + words[i % 5] +
                                     " " + std::to_string(i % 97);
            t.Rows.push_back({i % 23 == 5 ? Value() : Value(std::to_string((i * 37) % 400 - 50)),
                              i % 19 == 0 ? Value() : Value(std::to_string(i % 9)),
                              i % 31 == 7 ? Value() : Value(text), Value(std::to_string(i))});
        }
        R->Load(t);
    }

    // The whole table and each index read through a range of its key.
    void CheckEveryIndex(const std::string& After) {
        const difftest::Case cases[] = {
            {"SELECT K, J, S, R FROM T", "", {}, "", {}},
            {"SELECT R, K FROM T WHERE K >= -1000", "", {}, "", {}},
            {"SELECT COUNT(*), SUM(R) FROM T WHERE K >= 100 AND K < 250", "", {}, "", {}},
            {"SELECT R, J, K FROM T WHERE J >= 0", "", {}, "", {}},
            {"SELECT R FROM T WHERE J = 4 AND K > 0", "", {}, "", {}},
            {"SELECT R, S FROM T WHERE S = 'gamma Beta 12'",
             "SELECT R, S FROM T WHERE S = 'gamma Beta 12' COLLATE NOCASE", {}, "", {}},
            {"SELECT COUNT(*) FROM T WHERE S >= 'a'",
             "SELECT COUNT(*) FROM T WHERE S >= 'a' COLLATE NOCASE", {}, "", {}},
            {"SELECT COUNT(*), MIN(R), MAX(R) FROM T WHERE R >= 0", "", {}, "", {}},
        };
        for (const difftest::Case& c : cases) EXPECT_EQ(R->Check(c), "") << After << ": " << c.Sql;
    }
};

TEST_F(RangeDelete, EveryIndexAgreesWithSQLiteAfterEachDelete) {
    const char* const deletes[] = {
        "DELETE FROM T WHERE K >= 20 AND K < 180",   // a range of the first index
        "DELETE FROM T WHERE R >= 1000 AND R < 1400", // a range of the unique index
        "DELETE FROM T WHERE (R * 7) % 10 < 3",       // scattered rows, by a full scan
        "DELETE FROM T WHERE K IS NULL",              // NULL keys
        "DELETE FROM T WHERE J = 2",                  // equal keys over many leaves
        "DELETE FROM T WHERE R = 2441",               // one row
        "DELETE FROM T WHERE K < 1000",               // everything with a key
    };
    CheckEveryIndex("loaded");
    for (const char* sql : deletes) {
        R->Exec(sql);
        CheckEveryIndex(sql);
    }
    R->Exec("INSERT INTO T VALUES (5, 5, 'eta', 99999)");
    CheckEveryIndex("an insert after the deletes");
}

} // namespace
} // namespace qvl
