// Joins and grouping against SQLite on a memory and a disk database: every kind of join over
// inputs with and without an index on the key (so that both inputs get scanned), duplicate and
// NULL keys, empty inputs and string keys; grouping with aggregates, HAVING and ORDER BY over a
// table and over a join.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dataset/datasets.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

namespace qvl {
namespace {

using difftest::Value;

class SQLJoinGroupDifferential : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("JG");
        auto v = [](const char* s) { return s == nullptr ? Value() : Value(s); };
        // Left side: duplicate and NULL keys, a key that differs only in case.
        const char* left[][4] = {{"1", "a", "10", "1.5"},  {"2", "b", "20", "2.25"},
                                 {"2", "B", "21", "0.5"},  {"3", nullptr, "30", "4"},
                                 {nullptr, "c", "40", "8"}, {"5", "e", "50", nullptr},
                                 {"2", "b", "22", "1"}};
        const char* right[][3] = {{"2", "b", "200"}, {"2", "b", "201"}, {"3", "C", "300"},
                                  {"4", "d", "400"}, {nullptr, "c", "500"}, {nullptr, nullptr, "600"},
                                  {"1", "A", "100"}};
        const std::vector<std::vector<std::string>> none;
        const struct {
            const char* Name;
            std::vector<std::vector<std::string>> Indexes;
        } lefts[] = {{"LI", {{"K"}, {"S"}}}, {"LP", none}},
          rights[] = {{"RN", none}, {"RI", {{"K"}, {"S"}}}, {"RC", {{"NOCASE", "S"}, {"K"}}}};
        for (const auto& l : lefts) {
            difftest::Table t{l.Name,
                              {{"K", "INTEGER"}, {"S", "VARCHAR(10)"}, {"X", "INTEGER"},
                               {"F", "FLOAT"}},
                              l.Indexes,
                              {}};
            for (const auto& r : left) t.Rows.push_back({v(r[0]), v(r[1]), v(r[2]), v(r[3])});
            R->Load(t);
        }
        for (const auto& rr : rights) {
            difftest::Table t{rr.Name,
                              {{"K", "INTEGER"}, {"S", "VARCHAR(10)"}, {"Y", "INTEGER"}},
                              rr.Indexes,
                              {}};
            for (const auto& r : right) t.Rows.push_back({v(r[0]), v(r[1]), v(r[2])});
            R->Load(t);
        }
        R->Load({"E", {{"K", "INTEGER"}, {"S", "VARCHAR(10)"}}, {{"K"}}, {}});
        // Runs of equal keys in reading order, NULL runs among them.
        difftest::Table d{"DUP", {{"K", "INTEGER"}, {"F", "FLOAT"}, {"S", "VARCHAR(10)"}}, {}, {}};
        const char* dup[][3] = {{"1", "1.5", "a"}, {"1", "1.5", "a"}, {"1", "1.5", "A"},
                                {"2", "2.5", "b"}, {"2", "2.5", "b"}, {nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr}, {"3", "3.5", "c"}, {"2", "2.5", "b"}};
        for (const auto& r : dup) d.Rows.push_back({v(r[0]), v(r[1]), v(r[2])});
        R->Load(d);
        // A unique key: each scanned row has at most one partner.
        difftest::Table u{"UK", {{"K", "INTEGER"}, {"Z", "INTEGER"}}, {{"UNIQUE", "K"}}, {}};
        const char* uk[][2] = {{"1", "11"}, {"2", "12"}, {"4", "14"}, {nullptr, "15"},
                               {"3", "13"}};
        for (const auto& r : uk) u.Rows.push_back({v(r[0]), v(r[1])});
        R->Load(u);
    }
};

std::string Replace(std::string S, const std::string& From, const std::string& To) {
    for (size_t at = S.find(From); at != std::string::npos; at = S.find(From, at + To.size()))
        S.replace(at, From.size(), To);
    return S;
}

TEST_F(SQLJoinGroupDifferential, JoinMatrixAgreesWithSQLite) {
    // "l" and "r" stand for the two tables of each pairing.
    const char* shapes[] = {
        "SELECT * FROM {l} JOIN {r} ON {l}.K = {r}.K",
        "SELECT * FROM {l} INNER JOIN {r} ON {r}.K = {l}.K AND {l}.X > 10",
        "SELECT * FROM {l} LEFT JOIN {r} ON {l}.K = {r}.K",
        "SELECT * FROM {l} RIGHT JOIN {r} ON {l}.K = {r}.K",
        "SELECT * FROM {l} FULL JOIN {r} ON {l}.K = {r}.K",
        "SELECT * FROM {l} JOIN {r} ON {l}.S = {r}.S",
        "SELECT * FROM {l} LEFT JOIN {r} ON {l}.S = {r}.S",
        "SELECT * FROM {l} FULL JOIN {r} ON {l}.S = {r}.S",
        // ON parts on either side and WHERE parts on either side.
        "SELECT * FROM {l} LEFT JOIN {r} ON {l}.K = {r}.K AND {r}.Y > 200",
        "SELECT * FROM {l} LEFT JOIN {r} ON {l}.K = {r}.K AND {l}.X > 20",
        "SELECT * FROM {l} RIGHT JOIN {r} ON {l}.K = {r}.K AND {l}.X > 20",
        "SELECT * FROM {l} RIGHT JOIN {r} ON {l}.K = {r}.K AND {r}.Y < 300",
        "SELECT * FROM {l} FULL JOIN {r} ON {l}.K = {r}.K AND {r}.Y > 200 AND {l}.X < 22",
        "SELECT * FROM {l} LEFT JOIN {r} ON {l}.K = {r}.K WHERE {r}.Y > 200",
        "SELECT * FROM {l} LEFT JOIN {r} ON {l}.K = {r}.K WHERE {l}.X > 20",
        "SELECT * FROM {l} LEFT JOIN {r} ON {l}.K = {r}.K WHERE {r}.Y IS NULL",
        "SELECT * FROM {l} FULL JOIN {r} ON {l}.K = {r}.K WHERE {l}.X > 20 OR {r}.Y > 300",
        "SELECT * FROM {l} LEFT JOIN {r} ON {l}.K = {r}.K AND {l}.S = {r}.S",
        // Keys from WHERE; an outer join without ON pairs keyed by WHERE is an inner join.
        "SELECT * FROM {l} LEFT JOIN {r} ON {l}.X > 10 WHERE {l}.K = {r}.K",
        "SELECT * FROM {l} FULL JOIN {r} ON {r}.Y > {l}.X WHERE {r}.K = {l}.K",
        "SELECT * FROM {l}, {r} WHERE {l}.K = {r}.K AND {l}.X > 10",
        "SELECT * FROM {l}, {r} WHERE {r}.S = {l}.S",
        "SELECT {l}.X, {r}.Y FROM {l}, {r} WHERE {l}.K = {r}.K AND {l}.S = {r}.S",
        "SELECT * FROM {l}, {r}",
        "SELECT * FROM {l} CROSS JOIN {r} WHERE {l}.X < 21",
        // USING and NATURAL show the key columns once.
        "SELECT * FROM {l} JOIN {r} USING (K)",
        "SELECT * FROM {l} LEFT JOIN {r} USING (S)",
        "SELECT * FROM {l} NATURAL JOIN {r}",
        "SELECT K, X, Y FROM {l} JOIN {r} USING (K)",
        // Empty inputs.
        "SELECT * FROM {l} JOIN E ON {l}.K = E.K",
        "SELECT * FROM {l} LEFT JOIN E ON {l}.K = E.K",
        "SELECT * FROM E RIGHT JOIN {r} ON E.K = {r}.K",
        "SELECT * FROM E FULL JOIN {r} ON E.K = {r}.K",
        "SELECT * FROM {l} FULL JOIN E ON {l}.K = E.K",
        "SELECT * FROM E, {r}",
        // A chain of three.
        "SELECT {l}.X, {r}.Y, E.S FROM {l} JOIN {r} ON {l}.K = {r}.K LEFT JOIN E ON {r}.K = E.K",
        "SELECT a.X, {r}.Y, b.X FROM {l} a, {r}, {l} b WHERE a.K = {r}.K AND {r}.K = b.K AND b.X > a.X",
    };
    for (const char* l : {"LI", "LP"})
        for (const char* r : {"RN", "RI", "RC"})
            for (const char* shape : shapes) {
                const std::string sql = Replace(Replace(shape, "{l}", l), "{r}", r);
                EXPECT_EQ(R->Check({sql, "", {}, "", {}}), "") << sql;
            }
}

TEST_F(SQLJoinGroupDifferential, ProbesWithRunsOfEqualKeys) {
    // A scanned row with the keys of the row before reads the same partners again.
    const char* cases[] = {
        "SELECT d.K, r.Y FROM DUP d JOIN RI r ON d.S = r.S",
        "SELECT d.K, e.K FROM DUP d JOIN DUP e ON d.F = e.F",
        "SELECT d.F, r.Y FROM DUP d LEFT JOIN RI r ON d.K = r.K AND d.S = r.S",
        "SELECT * FROM DUP d LEFT JOIN RN r ON d.K = r.K AND r.Y > 200",
        "SELECT * FROM DUP d RIGHT JOIN RI r ON d.K = r.K AND d.S <> 'a'",
        "SELECT * FROM DUP d FULL JOIN RI r ON d.K = r.K",
        "SELECT * FROM DUP d JOIN LI l ON d.K = l.K",
        "SELECT d.S, l.X FROM DUP d, LI l WHERE d.F = l.F OR d.K = l.K",
        // A unique key on the filtered side.
        "SELECT * FROM DUP d JOIN UK u ON d.K = u.K",
        "SELECT * FROM DUP d LEFT JOIN UK u ON d.K = u.K",
        "SELECT * FROM DUP d LEFT JOIN UK u ON d.K = u.K AND u.Z > 11",
        "SELECT * FROM UK u RIGHT JOIN DUP d ON u.K = d.K",
        "SELECT * FROM DUP d FULL JOIN UK u ON d.K = u.K",
        "SELECT * FROM LP l JOIN UK u ON l.K = u.K WHERE u.Z < 14",
        "SELECT * FROM UK a JOIN UK b ON a.K = b.K",
    };
    for (const char* sql : cases) EXPECT_EQ(R->Check({sql, "", {}, "", {}}), "") << sql;
}

// Self-joins name each side by its alias: ON, USING and WHERE, inner and outer, with a filter
// and with a third table.
TEST_F(SQLJoinGroupDifferential, SelfJoinsByAlias) {
    const difftest::Case cases[] = {
        {"SELECT a.X, b.X FROM LI a JOIN LI b ON a.K = b.K WHERE a.X < b.X", "", {}, "", {}},
        {"SELECT a.X, b.X FROM LP a JOIN LP b USING (K)", "", {}, "", {}},
        {"SELECT a.X, b.X FROM LI a, LI b WHERE a.S = b.S AND a.X <> b.X", "", {}, "", {}},
        // Two fields of one input in WHERE stay a filter.
        {"SELECT a.X, b.Y FROM LI a, RN b WHERE a.K = a.X AND b.K = a.K", "", {}, "", {}},
        // ON self-joins without WHERE, named by upper-case aliases, on tables with and without
        // an index on the key.
        {"SELECT A.K, B.K FROM LI A JOIN LI B ON A.K = B.K", "", {}, "", {}},
        {"SELECT A.K, B.K FROM LP A INNER JOIN LP B ON A.K = B.K", "", {}, "", {}},
        {"SELECT A.K, B.X FROM LP A LEFT JOIN LP B ON A.K = B.K", "", {}, "", {}},
        {"SELECT A.X, B.X FROM LI A LEFT JOIN LI B ON A.K = B.K AND A.S = B.S", "", {}, "", {}},
        {"SELECT A.X, B.X FROM LP A JOIN LP B ON B.S = A.S AND B.K = A.K", "", {}, "", {}},
        {"SELECT A.X, B.X FROM LI A JOIN LI B ON A.K = B.K WHERE B.X > 20", "", {}, "", {}},
        {"SELECT A.X, B.X FROM LP A LEFT JOIN LP B ON A.K = B.K AND B.X > 20", "", {}, "", {}},
        {"SELECT * FROM UK A JOIN UK B ON A.K = B.K", "", {}, "", {}},
        {"SELECT A.X, B.X, C.Y FROM LI A JOIN LI B ON A.K = B.K JOIN RN C ON B.K = C.K", "", {},
         "", {}},
        {"SELECT A.X, B.X, C.X FROM LP A JOIN LP B ON A.K = B.K LEFT JOIN LP C ON C.X = B.X",
         "", {}, "", {}},
        {"SELECT A.X, B.X FROM LI A JOIN LI B ON A.K = B.K, RN C WHERE C.K = A.K", "", {}, "",
         {}},
        // An inner ON without a field equality between the sides filters the cross join.
        {"SELECT A.K, B.K, B.S FROM LI A JOIN LI B ON B.K = A.K + 1", "", {}, "", {}},
        {"SELECT A.K, B.K FROM LP A INNER JOIN LP B ON A.X < B.X AND B.K > 1", "", {}, "", {}},
        {"SELECT A.K, B.K FROM LI A JOIN LI B ON B.K = A.K + 1 WHERE A.X > 10", "", {}, "", {}},
        {"SELECT A.X, B.Y FROM LP A JOIN RN B ON B.K - 1 = A.K AND B.Y > A.X * 10", "", {}, "",
         {}},
        {"SELECT A.X, B.X, C.Y FROM LI A JOIN LI B ON B.K = A.K + 1 JOIN RI C ON C.K = B.K",
         "", {}, "", {}},
    };
    for (const difftest::Case& c : cases) EXPECT_EQ(R->Check(c), "") << c.Sql;
}

TEST_F(SQLJoinGroupDifferential, GroupingAgreesWithSQLite) {
    const difftest::Case cases[] = {
        {"SELECT S, COUNT(*), SUM(X), MIN(X), MAX(X), AVG(F) FROM LI GROUP BY S", "", {}, "", {}},
        {"SELECT S, COUNT(*), SUM(X), AVG(F) FROM LP GROUP BY S ORDER BY 3", "", {2}, "", {}},
        {"SELECT K, COUNT(F), MAX(X) FROM LP GROUP BY K HAVING COUNT(*) > 1", "", {}, "", {}},
        {"SELECT K, SUM(X) FROM LI WHERE X > 10 GROUP BY K ORDER BY 2 DESC", "", {1}, "", {}},
        {"SELECT COUNT(*), SUM(X), AVG(F) FROM LI", "", {}, "", {}},
        {"SELECT SUM(X) + COUNT(*) FROM LP", "", {}, "", {}},
        {"SELECT COUNT(*) FROM LP WHERE X > 20", "", {}, "", {}},
        {"SELECT K, S, COUNT(*) FROM LP GROUP BY K, S", "", {}, "", {}},
        {"SELECT LI.K, COUNT(*), SUM(RN.Y) FROM LI JOIN RN ON LI.K = RN.K GROUP BY LI.K", "", {},
         "", {}},
        {"SELECT RI.S, MIN(LP.X), MAX(RI.Y) FROM LP LEFT JOIN RI ON LP.K = RI.K GROUP BY RI.S "
         "HAVING MAX(RI.Y) > 0 ORDER BY 3",
         "", {2}, "", {}},
        {"SELECT COUNT(*) FROM LI, RN WHERE LI.K = RN.K", "", {}, "", {}},
    };
    for (const difftest::Case& c : cases) EXPECT_EQ(R->Check(c), "") << c.Sql;
}

} // namespace
} // namespace qvl
