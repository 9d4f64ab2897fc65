// Statements a random run against SQLite found answered wrong, each reduced to its smallest
// form, on a memory and a disk database with SQLite as the oracle: a failed index search inside
// a sub-query, key searches and join probes with values an INTEGER key cannot hold, views read
// inside sub-queries (also views whose condition reads a column they hide), operators that
// select no column of their own, a NULL-supplying column repeated, MIN/MAX of text under ORDER
// BY, joins chained after CROSS and NATURAL joins, two key pairs on one column, a repeated
// ORDER BY column, and DISTINCT over -0.0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

namespace qvl {
namespace {

using difftest::Value;

// Small tables are loaded through R, and each test passes its statements to Check, where an empty
// string means agreement. T1 and T1I hold the same rows, as do T2 and T2I, but only the "I" tables
// have an index on K, so one statement can be put to both layouts. Rows are few enough to work out
// answers by hand; a changed row shifts what several tests exercise.
class SQLReducedCases : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("RC");
        // A null pointer in a row literal becomes SQL NULL. It is tested first so that the text
        // form of Value is never built from it.
        auto v = [](const char* s) { return s == nullptr ? Value() : Value(s); };
        // Each inner vector of Indexes describes one index, so an empty outer vector leaves the
        // table without any. Cells follow the order of Cols.
        auto load = [&](const char* Name, std::vector<difftest::Column> Cols,
                        std::vector<std::vector<std::string>> Indexes,
                        std::vector<std::vector<const char*>> Rows) {
            difftest::Table t{Name, std::move(Cols), std::move(Indexes), {}};
            for (const auto& r : Rows) {
                difftest::Row row;
                for (const char* c : r) row.push_back(v(c));
                t.Rows.push_back(row);
            }
            R->Load(t);
        };
        // NULL stands once in each column, each time in a different row. K equals B only in the
        // first two rows, which TwoKeyPairsOnOneColumn relies on.
        const std::vector<std::vector<const char*>> t1 = {
            {"1", "1", "a"}, {"2", "2", "b"}, {"-2", "3", nullptr}, {"3", nullptr, "c"},
            {nullptr, "1", "d"}};
        // Keys 1, 2 and -2 also occur in t1, while 4 is only here and 3 only there, so outer joins
        // on K in either direction meet matched and unmatched rows. Only (1, 1) agrees with t1 in
        // both K and B, which leaves a NATURAL JOIN of the two a single row.
        const std::vector<std::vector<const char*>> t2 = {
            {"1", "1", "a"}, {"2", "5", "b"}, {"-2", nullptr, "zz"}, {"4", "1", "c"}};
        // The name is wrapped in std::string because comparing two const char* with == would
        // compare addresses, not text.
        for (const char* n : {"T1", "T1I"})
            load(n, {{"K", "INTEGER"}, {"B", "INTEGER"}, {"S", "VARCHAR(8)"}},
                 std::string(n) == "T1I" ? std::vector<std::vector<std::string>>{{"K"}}
                                         : std::vector<std::vector<std::string>>{},
                 t1);
        for (const char* n : {"T2", "T2I"})
            load(n, {{"K", "INTEGER"}, {"B", "INTEGER"}, {"U", "VARCHAR(8)"}},
                 std::string(n) == "T2I" ? std::vector<std::vector<std::string>>{{"K"}}
                                         : std::vector<std::vector<std::string>>{},
                 t2);
        load("T3", {{"A", "INTEGER"}, {"C", "VARCHAR(8)"}}, {},
             {{"1", "x"}, {"3", "y"}, {nullptr, "z"}});
        // E stays empty, so a cross join with it has no rows: a LEFT JOIN after it returns
        // nothing, and a RIGHT JOIN still returns every row of its right table.
        load("E", {{"K", "INTEGER"}, {"B", "INTEGER"}}, {}, {});
        // 1.5 and -2.25 equal no integer, and 4294967297 is 2^32 + 1, which cut to 32 bits would
        // become 1 and wrongly meet key 1. Rows 5 and 6 differ only in the sign of zero.
        load("F", {{"F", "FLOAT"}, {"N", "INTEGER"}}, {},
             {{"1.5", "1"}, {"-2.25", "2"}, {"1", "3"}, {"4294967297", "4"}, {"-0.0", "5"},
              {"0", "6"}, {"2", "7"}});
    }

    // Runs C on both databases; an exception is a disagreement too.
    std::string Check(const difftest::Case& C) {
        try {
            return R->Check(C);
        } catch (const EQVLException& e) {
            // The text is never empty, so the caller's EXPECT_EQ fails for this statement alone
            // and its loop goes on to the next one.
            return C.Sql + ": " + e.what() + " (" + std::to_string(e.NativeError()) + ")";
        } catch (const std::exception& e) {
            return C.Sql + ": non-native " + e.what();
        }
    }
};

// 10000000000.0 is above the 32-bit maximum of 2147483647. As an equality it matches no key, so
// EXISTS yields no rows and NOT EXISTS all five. As an upper bound it admits every key that is not
// NULL: B is then looked up among 1, 2, -2 and 4, which returns the rows with K = 1, 2 and NULL.
TEST_F(SQLReducedCases, AFailedIndexSearchInsideASubQueryIsNoCrash) {
    const char* cases[] = {
        "SELECT t1.K FROM T1 t1 WHERE EXISTS (SELECT * FROM T2I x4 WHERE x4.K = t1.B AND "
        "x4.K = 10000000000.0)",
        "SELECT t1.K FROM T1 t1 WHERE NOT EXISTS (SELECT * FROM T2I x4 WHERE x4.K = t1.B AND "
        "x4.K = 10000000000.0)",
        "SELECT t1.K FROM T1 t1 WHERE t1.B IN (SELECT x4.K FROM T2I x4 WHERE x4.K < "
        "10000000000.0)",
    };
    for (const char* sql : cases) EXPECT_EQ(Check({sql, "", {}, "", {}}), "") << sql;
}

TEST_F(SQLReducedCases, KeySearchesCompareValuesTheKeyCannotHold) {
    // With and without an index on the key, the answers agree with SQLite's.
    const char* shapes[] = {
        "SELECT * FROM {t} y WHERE y.K = 1.5",
        "SELECT * FROM {t} y WHERE y.K = 4294967297",
        "SELECT * FROM {t} y WHERE y.K = -4294967294",
        "SELECT * FROM {t} y WHERE y.K = 2.0",
        "SELECT * FROM {t} y WHERE y.K < 10000000000.0",
        "SELECT * FROM {t} y WHERE y.K > 10000000000.0",
        "SELECT * FROM {t} y WHERE y.K >= -10000000000.0",
        "SELECT * FROM {t} y WHERE y.K <= -10000000000.0",
        "SELECT * FROM {t} y WHERE y.K > 1.5",
        "SELECT * FROM {t} y WHERE y.K >= 1.5",
        "SELECT * FROM {t} y WHERE y.K < -1.5",
        "SELECT * FROM {t} y WHERE y.K <= -1.5",
        "SELECT * FROM {t} y WHERE y.K BETWEEN 0.5 AND 2.5",
        "SELECT * FROM {t} y WHERE y.K IN (1.5, 2)",
        "SELECT * FROM F x JOIN {t} y ON x.F = y.K",
        "SELECT * FROM F x LEFT JOIN {t} y ON x.F = y.K",
        "SELECT * FROM {t} y JOIN F x ON y.K = x.F",
        "SELECT * FROM F x, {t} y WHERE y.K = x.F",
        "SELECT x.N FROM F x WHERE EXISTS (SELECT * FROM {t} y WHERE y.K = x.F)",
        "SELECT x.N FROM F x WHERE x.F IN (SELECT y.K FROM {t} y)",
    };
    for (const char* t : {"T1", "T1I"})
        for (std::string sql : shapes) {
            // The loop variable is a copy, so shapes keeps its placeholders for the second table.
            // Only the first {t} is replaced, and a shape without one would make replace throw
            // std::out_of_range, so each new shape needs exactly one.
            sql.replace(sql.find("{t}"), 3, t);
            EXPECT_EQ(Check({sql, "", {}, "", {}}), "") << sql;
        }
}

TEST_F(SQLReducedCases, ViewsWithWhereReadInsideSubQueries) {
    // V1 yields keys 1, 2 and 4. None is NULL, so the NOT IN case can be true and returns -2 and
    // 3; a single NULL key in the view would empty that answer.
    R->Exec("CREATE VIEW V1 AS SELECT K, B FROM T2 WHERE B IS NOT NULL");
    R->Exec("CREATE VIEW V2 AS SELECT K, S FROM T1I WHERE K > 1");
    // V3 keeps (2, 2) and (-2, 3) of T1. In the last case y.B < 3 narrows that to key 2, so both
    // the view's condition and the sub-query's own must apply.
    R->Exec("CREATE VIEW V3 AS SELECT * FROM T1 WHERE B > 1");
    const char* cases[] = {
        "SELECT t.K FROM T1 t WHERE t.K IN (SELECT y.K FROM V1 y)",
        "SELECT t.K FROM T1 t WHERE t.K IS NOT NULL AND t.K NOT IN (SELECT y.K FROM V1 y)",
        "SELECT t.K, (SELECT MAX(y.B) FROM V1 y WHERE y.K = t.K) FROM T1 t",
        "SELECT t.K FROM T1 t WHERE EXISTS (SELECT * FROM V1 y WHERE y.K = t.K)",
        "SELECT t.K FROM T1 t WHERE t.B = (SELECT MIN(y.B) FROM V1 y)",
        "SELECT t.K FROM T2 t WHERE t.K IN (SELECT y.K FROM V2 y)",
        "SELECT t.K FROM T2 t WHERE EXISTS (SELECT * FROM V2 y WHERE y.K = t.K)",
        "SELECT y.K FROM V1 y WHERE y.K IN (SELECT K FROM V2)",
        // The view reads the outer query's own table.
        "SELECT t.K FROM T1 t WHERE t.K IN (SELECT y.K FROM V3 y)",
        "SELECT t.K, (SELECT MAX(y.B) FROM V3 y WHERE y.K = t.K) FROM T1 t",
        "SELECT t.K FROM T1 t WHERE EXISTS (SELECT * FROM V3 y WHERE y.K = t.K)",
        "SELECT t.K FROM T1 t WHERE t.B > 1 AND t.K IN (SELECT y.K FROM V3 y WHERE y.B < 3)",
    };
    for (const char* sql : cases) EXPECT_EQ(Check({sql, "", {}, "", {}}), "") << sql;
}

// A view whose condition reads a column it does not show, read inside a sub-query: the
// condition belongs to the view's own query, so its column is never taken for a column of the
// query around the sub-query (which has a column of that name, or none), and an unqualified
// column of the sub-query is the view's own where the view has it.
TEST_F(SQLReducedCases, ViewsHidingTheirConditionsColumnInsideSubQueries) {
    // H1 shows keys 2 and -2 and hides B. In "s.K = K" the bare K is H1's, so EXISTS holds for all
    // four rows of T2; taken from T2 it would keep only 2 and -2. In "s.K = B" the view has no B
    // to offer, so the name reaches out to T2.
    R->Exec("CREATE VIEW H1 AS SELECT K, S FROM T1 WHERE B > 1");
    R->Exec("CREATE VIEW H2 AS SELECT K FROM T2 WHERE U IS NOT NULL");
    // H3 yields the single value 2 and hides S.
    R->Exec("CREATE VIEW H3 AS SELECT B FROM T1I WHERE S = 'b'");
    const char* cases[] = {
        "SELECT x.K FROM T2 x WHERE NOT EXISTS (SELECT * FROM H1 s WHERE s.K = x.B)",
        "SELECT K FROM T3 x, T2 WHERE NOT EXISTS (SELECT * FROM H1 s WHERE s.K = B)",
        "SELECT K FROM T2 WHERE EXISTS (SELECT * FROM H1 s WHERE s.K = K)",
        "SELECT A FROM T3 WHERE NOT EXISTS (SELECT * FROM H2 s WHERE s.K = A)",
        "SELECT A FROM T3 WHERE A IN (SELECT K FROM H1)",
        "SELECT A FROM T3 WHERE A IN (SELECT B FROM H3)",
        // The outer query reads the view's own table, whose column the condition names.
        "SELECT K, B FROM T1 WHERE EXISTS (SELECT * FROM H1 s WHERE s.K = K)",
        "SELECT K, B FROM T1 WHERE EXISTS (SELECT * FROM H1 s)",
        "SELECT x.K, y.K FROM T1 x CROSS JOIN T2 y WHERE x.K >= (SELECT MIN(s.K) FROM H1 s)",
        "SELECT x.K, y.K FROM T2 x CROSS JOIN T1 y WHERE y.B <= (SELECT MIN(s.K) FROM H2 s)",
        "SELECT x.K, y.K FROM T1 x CROSS JOIN T2 y "
        "WHERE y.K > (SELECT MIN(s.K) FROM H1 s WHERE s.K > x.K)",
        "SELECT x.K, (SELECT MIN(K) FROM H2) FROM T1 x CROSS JOIN T2 y",
        "SELECT U FROM T2 WHERE (SELECT MAX(s.B) FROM H3 s) = B",
    };
    for (const char* sql : cases) EXPECT_EQ(Check({sql, "", {}, "", {}}), "") << sql;
}

// A table that supplies no column still multiplies the rows. The first case returns 5 * 4 * 5 =
// 100 rows, COUNT(*) over T1 and T2 is 20, and SELECT 1 gives 20 rows.
TEST_F(SQLReducedCases, OperatorsWithoutAColumnOfTheirOwn) {
    const char* cases[] = {
        "SELECT z.K FROM T1 x, T2 y, T1 z",
        "SELECT COUNT(*), COUNT(*) FROM T1 x CROSS JOIN T2 y",
        "SELECT COUNT(*) FROM T1 x, T2 y",
        "SELECT x.K FROM T1 x, T2 y, T3 z WHERE x.K = z.A",
        "SELECT 1 FROM T1 x, T2 y",
    };
    for (const char* sql : cases) EXPECT_EQ(Check({sql, "", {}, "", {}}), "") << sql;
}

// WHERE has to see the joined rows, after NULLs are supplied. "y.B IS NULL" returns three: key -2,
// whose match holds a NULL B, and keys 3 and NULL, which have no match.
TEST_F(SQLReducedCases, ARepeatedNullSupplyingColumnNamedInWhere) {
    const char* cases[] = {
        "SELECT y.B, y.B FROM T1 x LEFT JOIN T2 y ON x.K = y.K WHERE y.B = 1",
        "SELECT y.B, y.B, x.K FROM T1 x LEFT JOIN T2I y ON x.K = y.K WHERE y.B IS NULL",
        "SELECT x.B, x.B FROM T1 x RIGHT JOIN T2 y ON x.K = y.K WHERE x.B = 1",
        "SELECT y.U, y.B, y.U FROM T1 x LEFT JOIN T2 y ON x.K = y.K WHERE y.U = 'a'",
    };
    for (const char* sql : cases) EXPECT_EQ(Check({sql, "", {}, "", {}}), "") << sql;
}

// The third field of a case lists the ordered columns by position from 0, so ORDER BY 2, 3 becomes
// {1, 2}. In the grouped case B = 3 has only a NULL S, so its MIN and MAX are NULL.
TEST_F(SQLReducedCases, MinAndMaxOfTextKeepTheirColumnsWidth) {
    const difftest::Case cases[] = {
        {"SELECT MIN(S), MAX(S) FROM T1 ORDER BY 1, 2", "", {0, 1}, "", {}},
        {"SELECT MIN(x.S), MAX(y.U) FROM T1 x, T2 y ORDER BY 1, 2", "", {0, 1}, "", {}},
        {"SELECT B, MIN(S), MAX(S) FROM T1 GROUP BY B ORDER BY 2, 3", "", {1, 2}, "", {}},
        {"SELECT DISTINCT MAX(U) FROM T2 ORDER BY 1", "", {0}, "", {}},
    };
    for (const difftest::Case& c : cases) EXPECT_EQ(Check(c), "") << c.Sql;
}

TEST_F(SQLReducedCases, JoinsChainedAfterCrossAndNaturalJoins) {
    const char* cases[] = {
        "SELECT * FROM T1 x CROSS JOIN T1 y LEFT JOIN T3 z ON x.B = z.A",
        "SELECT * FROM T1 x CROSS JOIN T1 y JOIN T3 z ON x.B = z.A",
        "SELECT * FROM T1 x CROSS JOIN T1 y JOIN T3 z ON y.B = z.A",
        "SELECT * FROM T1 a CROSS JOIN E b RIGHT JOIN T3 c ON b.B = c.A",
        "SELECT * FROM T1 a CROSS JOIN T2 b RIGHT JOIN T3 c ON b.B = c.A",
        "SELECT * FROM T1 a CROSS JOIN E b LEFT JOIN T3 c ON b.B = c.A",
        "SELECT * FROM T1 a, T2 b LEFT JOIN T3 c ON b.B = c.A",
        "SELECT a.K, b.U, c.C FROM T1 a NATURAL JOIN T2 b LEFT JOIN T3 c ON b.B = c.A",
        "SELECT a.K, b.U, c.C FROM T1 a NATURAL JOIN T2 b LEFT JOIN T3 c ON a.B = c.A",
        "SELECT a.K, b.U, c.C FROM T1 a NATURAL JOIN T2 b JOIN T3 c ON b.B = c.A",
        "SELECT a.K, c.C FROM T1 a JOIN T2 b USING (K) LEFT JOIN T3 c ON b.B = c.A",
    };
    for (const char* sql : cases) EXPECT_EQ(Check({sql, "", {}, "", {}}), "") << sql;
}

// Both pairs must hold, though an index search on K can take just one value. Only rows (1, 1) and
// (2, 2) of x1 qualify; testing the first pair alone would return four. The LEFT JOIN keeps all
// five rows, three of them with NULLs. The last case turns it round: one outer column against two
// inner ones.
TEST_F(SQLReducedCases, TwoKeyPairsOnOneColumn) {
    const char* cases[] = {
        "SELECT * FROM T1 x1 JOIN T1 x2 ON (x2.K = x1.K AND x2.K = x1.B)",
        "SELECT * FROM T1I x1 JOIN T1I x2 ON (x2.K = x1.K AND x2.K = x1.B)",
        "SELECT * FROM T1 x1, T1 x2 WHERE x2.K = x1.K AND x2.K = x1.B",
        "SELECT * FROM T1 x1 LEFT JOIN T2I x2 ON x2.K = x1.K AND x2.K = x1.B",
        "SELECT * FROM T1 x1 JOIN T2 x2 ON x2.K = x1.K AND x2.B = x1.K",
    };
    for (const char* sql : cases) EXPECT_EQ(Check({sql, "", {}, "", {}}), "") << sql;
}

// Rows that tie on a column are equal in it, so naming it again cannot reorder them, even with the
// opposite direction. The last case repeats the column once by number and once by name.
TEST_F(SQLReducedCases, ARepeatedOrderColumnKeepsItsFirstDirection) {
    const difftest::Case cases[] = {
        {"SELECT x.K FROM T1 x ORDER BY x.K, x.K DESC", "", {0}, "", {}},
        {"SELECT x.K FROM T1 x ORDER BY x.K DESC, x.K", "", {0}, "", {}},
        {"SELECT x.K, x.B FROM T1I x ORDER BY x.K, x.B, x.K DESC", "", {0, 1}, "", {}},
        {"SELECT K FROM T1 ORDER BY 1, K DESC", "", {0}, "", {}},
    };
    for (const difftest::Case& c : cases) EXPECT_EQ(Check(c), "") << c.Sql;
}

// The two zeros compare equal but differ in their sign bit, so hashing or comparing raw bytes
// would split them. COUNT(DISTINCT F) is 6 for seven rows, INTERSECT and UNION give one row,
// EXCEPT none, and GROUP BY one group of 2.
TEST_F(SQLReducedCases, DistinctTreatsNegativeZeroAsZero) {
    const char* cases[] = {
        "SELECT DISTINCT F FROM F WHERE F = 0",
        "SELECT COUNT(DISTINCT F) FROM F",
        "SELECT F FROM F WHERE N = 5 INTERSECT SELECT F FROM F WHERE N = 6",
        "SELECT F FROM F WHERE N = 5 UNION SELECT F FROM F WHERE N = 6",
        "SELECT F FROM F WHERE N = 5 EXCEPT SELECT F FROM F WHERE N = 6",
        "SELECT F, COUNT(*) FROM F WHERE F = 0 GROUP BY F",
    };
    // SQLite writes zero as 0.0 where we write 0; both are zero.
    for (const char* sql : cases) EXPECT_EQ(Check({sql, "", {}, "", {}}), "") << sql;
}

} // namespace
} // namespace qvl
