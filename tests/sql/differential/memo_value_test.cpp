// Long-text columns (MEMO, WIDEMEMO) beside VARCHAR as grouping, DISTINCT, set-operation, join
// and ordering keys, on a memory and a disk database, against SQLite. Equal texts must fall into
// one group, and texts must sort by their content, however their values are stored.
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

// Texts longer than a page that share long prefixes (one the start of another), case variants
// and NULLs, in an order unrelated to their content: sorting, the sorted grouping (aggregates
// that keep value tables), DISTINCT and the set operations must read the whole content.
class LongTextKeys : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("LK");
        const std::string run(5000, 'x');
        const std::string runA = run + "a", runB = run + "b", runUpperB = run + "B";
        const std::vector<Value> texts = {Value(runB),    Value("beta"),     Value(),
                                          Value(run),     Value("Alpha"),    Value(runA),
                                          Value("alpha"), Value(runUpperB), Value("x"),
                                          Value("beta ")};
        // LM, LW; LMX, LWX with an index of their own over the text.
        for (const char* type : {"MEMO", "WIDEMEMO"})
            for (const bool indexed : {false, true}) {
                difftest::Table t{std::string("L") + type[0] + (indexed ? "X" : ""),
                                  {{"ID", "INTEGER"}, {"C", type}, {"N", "INTEGER"}},
                                  {},
                                  {}};
                if (indexed) t.Indexes.push_back({"C"});
                for (int i = 0; i < 120; ++i)
                    t.Rows.push_back({Value(std::to_string(i)),
                                      texts[static_cast<size_t>(i * 7) % texts.size()],
                                      Value(std::to_string(i % 11))});
                R->Load(t);
            }
    }
};

TEST_F(LongTextKeys, SortAndSortedGroupingCompareContent) {
    // Our text order puts lower case before upper case of the same letter; SQLite compares
    // bytes. GROUP_CONCAT joins a group's values in ascending order.
    const std::vector<difftest::Case> cases = {
        {"SELECT C, ID FROM $ ORDER BY C, ID", "SELECT C, ID FROM $ ORDER BY lower(C), C DESC, ID",
         {0, 1}, "", {}},
        {"SELECT C, ID FROM $ ORDER BY C DESC, ID",
         "SELECT C, ID FROM $ ORDER BY lower(C) DESC, C, ID", {0, 1}, "", {}},
        {"SELECT TOP 7 C, ID FROM $ ORDER BY C DESC, ID",
         "SELECT C, ID FROM $ ORDER BY lower(C) DESC, C, ID LIMIT 7", {0, 1}, "", {}},
        {"SELECT C, N FROM $ WHERE ID < 60 ORDER BY N, C DESC",
         "SELECT C, N FROM $ WHERE ID < 60 ORDER BY N, lower(C) DESC, C", {1, 0}, "", {}},
        {"SELECT C, COUNT(DISTINCT N), COUNT(*) FROM $ GROUP BY C", "", {}, "", {}},
        {"SELECT C, GROUP_CONCAT(N) FROM $ GROUP BY C",
         "SELECT C, group_concat(N) FROM (SELECT C, N FROM $ ORDER BY N) GROUP BY C", {}, "", {}},
        {"SELECT C, COUNT(*), STDDEV(N) * STDDEV(N) FROM $ GROUP BY C",
         "SELECT C, COUNT(*), CASE WHEN COUNT(N) < 2 THEN 0.0 ELSE (SUM(N * N) - SUM(N) * SUM(N) "
         "* 1.0 / COUNT(N)) / (COUNT(N) - 1) END FROM $ GROUP BY C",
         {}, "", {}},
        {"SELECT C, MAX(ID) FROM $ GROUP BY C ORDER BY C", "SELECT C, MAX(ID) FROM $ GROUP BY C ORDER BY lower(C), C DESC", {0}, "", {}},
        {"SELECT DISTINCT C FROM $", "", {}, "", {}},
        {"SELECT DISTINCT C FROM $ ORDER BY C DESC",
         "SELECT DISTINCT C FROM $ ORDER BY lower(C) DESC, C", {0}, "", {}},
        {"SELECT C FROM $ WHERE ID < 30 UNION SELECT C FROM $ WHERE ID >= 90", "", {}, "", {}},
        {"SELECT MIN(C), MAX(C) FROM $ WHERE ID > 3",
         "SELECT (SELECT C FROM $ WHERE ID > 3 AND C IS NOT NULL ORDER BY lower(C), C DESC LIMIT 1), "
         "(SELECT C FROM $ WHERE ID > 3 AND C IS NOT NULL ORDER BY lower(C) DESC, C LIMIT 1)",
         {}, "", {}},
        {"SELECT COUNT(*) FROM $ A JOIN $ B ON A.C = B.C WHERE A.N = 3", "", {}, "", {}},
        {"SELECT ID FROM $ WHERE C = 'beta'", "", {}, "", {}},
        {"SELECT COUNT(*) FROM $ WHERE C > 'beta'", "", {}, "", {}},
        {"SELECT ID FROM $ WHERE C BETWEEN 'b' AND 'c'", "", {}, "", {}},
    };
    for (const char* table : {"LM", "LW", "LMX", "LWX"})
        for (difftest::Case t : cases) {
            for (std::string* text : {&t.Sql, &t.LiteSql})
                for (size_t p; (p = text->find('$')) != std::string::npos;) text->replace(p, 1, table);
            try {
                EXPECT_EQ(R->Check(t), "") << t.Sql;
            } catch (const std::exception& e) {
                ADD_FAILURE() << t.Sql << ": " << e.what();
            }
        }
}

// A result written into a table of the database (SELECT ... INTO, INSERT ... SELECT) keeps the
// order of its ORDER BY over a long text, also with TOP, DISTINCT, grouping, a join or a sort
// column left out of the result: read back in the table's natural order, the rows come sorted
// by content, as SQLite's CREATE TABLE ... AS SELECT ... ORDER BY keeps them. The text order
// puts lower case before upper case of the same letter; SQLite compares bytes.
TEST_F(LongTextKeys, OrderByIntoATableComparesContent) {
    struct TShape {
        const char* Ours;
        const char* Lite;
    };
    const std::vector<TShape> shapes = {
        {"SELECT C, N, ID ^ FROM $ WHERE ID < 80 ORDER BY C, ID",
         "SELECT C, N, ID FROM $ WHERE ID < 80 ORDER BY lower(C), C DESC, ID"},
        {"SELECT C, N, ID ^ FROM $ ORDER BY N, C DESC, ID",
         "SELECT C, N, ID FROM $ ORDER BY N, lower(C) DESC, C, ID"},
        {"SELECT TOP 30,5 C, ID ^ FROM $ ORDER BY C DESC, ID",
         "SELECT C, ID FROM $ ORDER BY lower(C) DESC, C, ID LIMIT 30 OFFSET 4"},
        {"SELECT DISTINCT C ^ FROM $ ORDER BY C DESC", "SELECT DISTINCT C FROM $ ORDER BY lower(C) DESC, C"},
        {"SELECT C, COUNT(*) ^ FROM $ GROUP BY C ORDER BY C",
         "SELECT C, COUNT(*) FROM $ GROUP BY C ORDER BY lower(C), C DESC"},
        {"SELECT A.C, B.ID ^ FROM $ A JOIN $ B ON A.ID = B.ID + 1 ORDER BY A.C DESC, B.ID",
         "SELECT A.C, B.ID FROM $ A JOIN $ B ON A.ID = B.ID + 1 ORDER BY lower(A.C) DESC, A.C, B.ID"},
        {"SELECT ID, N ^ FROM $ ORDER BY C, ID", "SELECT ID, N FROM $ ORDER BY lower(C), C DESC, ID"},
    };
    int n = 0;
    for (const char* table : {"LM", "LWX"})
        for (const TShape& shape : shapes) {
            const std::string into = "INTO_" + std::to_string(++n);
            auto text = [&](std::string T, const std::string& Into) {
                for (size_t p; (p = T.find('^')) != std::string::npos;) T.replace(p, 1, Into);
                for (size_t p; (p = T.find('$')) != std::string::npos;) T.replace(p, 1, table);
                return T;
            };
            const std::string ours = text(shape.Ours, "INTO " + into);
            R->Exec(ours, "CREATE TABLE " + into + " AS " + text(shape.Lite, ""));
            const difftest::Case c{"SELECT * FROM " + into, "", {0}, "", {}};
            EXPECT_EQ(R->Check(c), "") << ours;
        }
    // The same rows appended to a table made beforehand.
    for (const char* table : {"LM", "LWX"}) {
        const std::string copy = std::string("COPY_") + table;
        R->Exec("CREATE TABLE " + copy + " (C " + (table[1] == 'M' ? "MEMO" : "WIDEMEMO") +
                ", ID INTEGER)");
        const std::string from = std::string(" SELECT C, ID FROM ") + table + " ORDER BY ";
        R->Exec("INSERT INTO " + copy + from + "C DESC, ID",
                "INSERT INTO " + copy + from + "lower(C) DESC, C, ID");
        const difftest::Case d{"SELECT * FROM " + copy, "", {0, 1}, "", {}};
        EXPECT_EQ(R->Check(d), "") << "INSERT INTO " << copy;
    }
}

// ORDER BY INDEX naming an index over a long text: the table's own index keeps such keys in the
// order in which the values are stored, so the rows are sorted by the index's columns (with
// their directions) by content instead, into a result or into a table.
TEST_F(LongTextKeys, OrderByIndexOverALongTextSortsByContent) {
    R->Exec("CREATE INDEX LMX_D ON LMX (C DESC, ID)");
    const std::vector<difftest::Case> cases = {
        {"SELECT C, ID FROM LMX ORDER BY INDEX LMX_I0",
         "SELECT C, ID FROM LMX ORDER BY lower(C), C DESC", {0}, "", {}},
        {"SELECT C, N FROM LWX WHERE ID < 70 ORDER BY INDEX LWX_I0",
         "SELECT C, N FROM LWX WHERE ID < 70 ORDER BY lower(C), C DESC", {0}, "", {}},
        {"SELECT C, ID FROM LMX ORDER BY INDEX LMX_D",
         "SELECT C, ID FROM LMX ORDER BY lower(C) DESC, C, ID", {0, 1}, "", {}},
    };
    for (const difftest::Case& c : cases) EXPECT_EQ(R->Check(c), "") << c.Sql;
    R->Exec("SELECT C, ID INTO LMX_SORTED FROM LMX ORDER BY INDEX LMX_D",
            "CREATE TABLE LMX_SORTED AS SELECT C, ID FROM LMX ORDER BY lower(C) DESC, C, ID");
    EXPECT_EQ(R->Check({"SELECT * FROM LMX_SORTED", "", {0, 1}, "", {}}), "");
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
