// Long-text columns (MEMO, WIDEMEMO) beside VARCHAR as grouping, DISTINCT and join keys, and
// VARCHAR as an ordering key, on a memory and a disk database, against SQLite. Equal texts
// must fall into one group however their values are stored.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include "sql/operators/group_operator.h"

#include <string>
#include <vector>

namespace qvl {
namespace {

using difftest::Value;

class MemoValues : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("MV");
        // 200 rows: one text held by every row, five texts cycling (one longer than a page
        // fragment), and NULLs.
        const std::string longText(700, 'q');
        const std::vector<Value> cycle = {Value("alpha"), Value("beta"), Value("gamma"),
                                          Value(longText), Value("Alpha"), Value()};
        for (const char* type : {"VARCHAR(800)", "MEMO", "WIDEMEMO"}) {
            const std::string name = std::string("T") + (type[0] == 'V' ? "V" : type[0] == 'M' ? "M" : "W");
            difftest::Table t{name,
                              {{"ID", "INTEGER"}, {"S", type}, {"C", type}, {"N", "INTEGER"}},
                              {},
                              {}};
            for (int i = 0; i < 200; ++i)
                t.Rows.push_back({Value(std::to_string(i)), Value("same text"),
                                  cycle[static_cast<size_t>(i) % cycle.size()],
                                  Value(std::to_string(i % 7))});
            R->Load(t);
        }
    }
};

TEST_F(MemoValues, GroupingDistinctOrderAndJoinMatchSQLite) {
    const std::vector<difftest::Case> cases = {
        {"SELECT S, COUNT(*) FROM $ GROUP BY S", "", {}, "", {}},
        {"SELECT C, COUNT(*), SUM(N) FROM $ GROUP BY C", "", {}, "", {}},
        {"SELECT C, N, COUNT(*) FROM $ GROUP BY C, N", "", {}, "", {}},
        {"SELECT DISTINCT S FROM $", "", {}, "", {}},
        {"SELECT DISTINCT C FROM $", "", {}, "", {}},
        {"SELECT COUNT(DISTINCT C) FROM $", "", {}, "", {}},
        {"SELECT C, COUNT(*) FROM $ GROUP BY C HAVING COUNT(*) > 33 ORDER BY C", "", {0}, "", {}},
        {"SELECT COUNT(*) FROM $ A JOIN $ B ON A.C = B.C", "", {}, "", {}},
        {"SELECT A.ID, B.ID FROM $ A JOIN $ B ON A.C = B.C AND A.N = B.N WHERE A.ID < 40", "",
         {}, "", {}},
        {"SELECT COUNT(*) FROM $ A LEFT JOIN $ B ON A.C = B.C AND B.ID < 6", "", {}, "", {}},
        {"SELECT COUNT(*) FROM $ WHERE C = 'alpha'", "", {}, "", {}},
    };
    // Our text order puts lower case before upper case of the same letter; SQLite compares
    // bytes.
    const std::vector<difftest::Case> ordered = {
        {"SELECT C, ID FROM $ ORDER BY C, ID", "SELECT C, ID FROM $ ORDER BY lower(C), C DESC, ID",
         {0, 1}, "", {}},
        {"SELECT C, ID FROM $ ORDER BY C DESC, ID",
         "SELECT C, ID FROM $ ORDER BY lower(C) DESC, C, ID", {0, 1}, "", {}},
    };
    auto run = [this](const char* Table, difftest::Case t) {
        for (std::string* text : {&t.Sql, &t.LiteSql})
            for (size_t p; (p = text->find('$')) != std::string::npos;) text->replace(p, 1, Table);
        try {
            EXPECT_EQ(R->Check(t), "") << t.Sql;
        } catch (const std::exception& e) {
            ADD_FAILURE() << t.Sql << ": " << e.what();
        }
    };
    for (const char* table : {"TV", "TM", "TW"})
        for (const difftest::Case& c : cases) run(table, c);
    for (const difftest::Case& c : ordered) run("TV", c);
}

// Grouping over a sorted copy is turned off: a long-value key is still grouped by its content,
// since no index orders it.
TEST_F(MemoValues, LongValueKeysGroupWithoutHashGroupingAllowed) {
    TQVLAOGroupBy::SetHashGroupingAllowed(false);
    struct TRestore {
        ~TRestore() { TQVLAOGroupBy::SetHashGroupingAllowed(true); }
    } restore;
    for (const char* table : {"TM", "TW"}) {
        const difftest::Case c{std::string("SELECT C, N, COUNT(*) FROM ") + table + " GROUP BY C, N",
                               "", {}, "", {}};
        EXPECT_EQ(R->Check(c), "") << c.Sql;
    }
}

} // namespace
} // namespace qvl
