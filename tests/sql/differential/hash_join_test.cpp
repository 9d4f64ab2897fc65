// Joins that probe a hash table of their probed input, against SQLite on a memory and a disk
// database, and against the same statements probed through the cursor filter (which must give
// the same rows in the same order): key pairs of mixed number kinds, text keys by case, keys of
// two columns, NULL and duplicate keys on both sides, empty inputs, ON conditions beside the
// keys, joins inside sub-queries, and COUNT and GROUP BY over joins. (The cursor filter gives a
// scanned row's partners in the order its search finds them, the hash table in reading order:
// the rows compare as multisets.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/operators/join_operator.h"
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;

class SQLHashJoinDifferential : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("HJ");
        auto v = [](const char* s) { return s == nullptr ? Value() : Value(s); };
        const std::vector<difftest::Column> columns = {{"I", "INTEGER"}, {"L", "LARGEINT"},
                                                       {"F", "FLOAT"},   {"S", "VARCHAR(8)"},
                                                       {"T", "INTEGER"}};
        const char* outer[][6] = {
            {"1", "1", "1.0", "a", "1", "10"},          {"2", "2", "2.0", "b", "1", "20"},
            {"2", "2", "2.5", "B", "2", "21"},          {"3", "3000000000", "3.0", "c", "1", "30"},
            {nullptr, nullptr, nullptr, nullptr, nullptr, "40"},
            {"5", "5", "5.5", "e", "2", "50"},          {"2", "2", "2.0", "b", "2", "22"},
            {"7", "7", "7.25", "ab", "1", "70"},        {"3", "3", "3000000000", "C", nullptr, "31"}};
        difftest::Table p{"P", columns, {}, {}};
        p.Columns.push_back({"X", "INTEGER"});
        for (const auto& r : outer) p.Rows.push_back({v(r[0]), v(r[1]), v(r[2]), v(r[3]), v(r[4]), v(r[5])});
        R->Load(p);
        const char* inner[][6] = {
            {"2", "2", "2.0", "b", "1", "200"},         {"2", "2", "2.0", "b", "2", "201"},
            {"3", "3000000000", "3.0", "C", "1", "300"}, {"4", "4", "2.5", "d", "1", "400"},
            {nullptr, nullptr, nullptr, "c", nullptr, "500"},
            {nullptr, nullptr, nullptr, nullptr, nullptr, "600"},
            {"1", "1", "1.0", "A", "1", "100"},         {"2", "2", "2.0", "B", "1", "202"},
            {"7", "7", "7.0", "ab", "1", "700"},        {"3", "3", "3.0", "c", "1", "301"}};
        // The probed tables: without an index, with one on the key, with one on two columns.
        const struct {
            const char* Name;
            std::vector<std::vector<std::string>> Indexes;
        } probed[] = {{"QN", {}}, {"QI", {{"I"}, {"S"}}}, {"QM", {{"S", "T"}, {"F"}}}};
        for (const auto& q : probed) {
            difftest::Table t{q.Name, columns, q.Indexes, {}};
            t.Columns.push_back({"Y", "INTEGER"});
            for (const auto& r : inner)
                t.Rows.push_back({v(r[0]), v(r[1]), v(r[2]), v(r[3]), v(r[4]), v(r[5])});
            R->Load(t);
        }
        difftest::Table e{"E", columns, {{"I"}}, {}};
        R->Load(e);
    }
    void TearDown() override {
        TQVLAOJoin::SetHashJoinAllowed(true);
        SQLQueryTest::TearDown();
    }
};

std::string Replace(std::string S, const std::string& From, const std::string& To) {
    for (size_t at = S.find(From); at != std::string::npos; at = S.find(From, at + To.size()))
        S.replace(at, From.size(), To);
    return S;
}

TEST_F(SQLHashJoinDifferential, AgreesWithSQLiteAndWithTheCursorFilter) {
    const char* shapes[] = {
        // Number kinds meeting: INTEGER, LARGEINT and FLOAT in every pairing.
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON P.I = {q}.I",
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON P.I = {q}.L",
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON P.L = {q}.I",
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON P.F = {q}.I",
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON {q}.F = P.I",
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON P.L = {q}.F",
        "SELECT P.X, {q}.Y, {q}.F FROM P JOIN {q} ON P.F = {q}.F",
        // Text keys compare case-sensitively.
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON P.S = {q}.S",
        "SELECT P.X, {q}.S FROM P LEFT JOIN {q} ON P.S = {q}.S",
        // Keys of two columns.
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON P.S = {q}.S AND P.T = {q}.T",
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON {q}.I = P.I AND {q}.T = P.T",
        "SELECT P.X, {q}.Y FROM P FULL JOIN {q} ON P.I = {q}.I AND P.T = {q}.T",
        "SELECT P.X, {q}.Y FROM P LEFT JOIN {q} ON P.F = {q}.F AND P.S = {q}.S",
        // Every kind of join; the preserved rows and the never-matched ones.
        "SELECT * FROM P LEFT JOIN {q} ON P.I = {q}.I",
        "SELECT * FROM P RIGHT JOIN {q} ON P.I = {q}.I",
        "SELECT * FROM P FULL JOIN {q} ON P.I = {q}.I",
        "SELECT * FROM {q} FULL JOIN P ON P.S = {q}.S",
        "SELECT * FROM P JOIN {q} USING (I)",
        "SELECT P.X, {q}.Y FROM P, {q} WHERE P.L = {q}.L AND {q}.Y > 200",
        // ON conditions beside the keys, tested on every candidate pair.
        "SELECT P.X, {q}.Y FROM P JOIN {q} ON P.I = {q}.I AND {q}.Y > P.X * 10",
        "SELECT P.X, {q}.Y FROM P LEFT JOIN {q} ON P.I = {q}.I AND {q}.Y > P.X * 10",
        "SELECT P.X, {q}.Y FROM P RIGHT JOIN {q} ON P.I = {q}.I AND P.X <> 20",
        "SELECT P.X, {q}.Y FROM P FULL JOIN {q} ON P.I = {q}.I AND {q}.Y <> 201 AND P.X < 30",
        "SELECT P.X, {q}.Y FROM P LEFT JOIN {q} ON P.S = {q}.S WHERE {q}.Y IS NULL OR P.X > 20",
        // Empty inputs.
        "SELECT * FROM P JOIN E ON P.I = E.I",
        "SELECT * FROM P LEFT JOIN E ON P.I = E.I",
        "SELECT * FROM E FULL JOIN {q} ON E.I = {q}.I",
        "SELECT * FROM {q} LEFT JOIN E ON E.S = {q}.S",
        // Chains: a join's result probed by the next.
        "SELECT P.X, {q}.Y, b.Y FROM P JOIN {q} ON P.I = {q}.I JOIN QN b ON {q}.S = b.S",
        "SELECT P.X, {q}.Y, b.Y FROM P LEFT JOIN {q} ON P.I = {q}.I LEFT JOIN QI b ON b.T = P.T",
        // Inside sub-queries.
        "SELECT P.X FROM P WHERE P.I IN (SELECT {q}.I FROM {q} JOIN P b ON {q}.I = b.I WHERE b.X > 20)",
        "SELECT P.X FROM P WHERE EXISTS (SELECT * FROM {q} JOIN QN b ON {q}.S = b.S WHERE {q}.I = P.I)",
        "SELECT P.X, (SELECT COUNT(*) FROM {q} JOIN QN b ON {q}.I = b.I WHERE b.T = P.T) FROM P",
        // COUNT and GROUP BY over joins.
        "SELECT COUNT(*) FROM P JOIN {q} ON P.I = {q}.I",
        "SELECT COUNT(*), SUM({q}.Y), MIN(P.X) FROM P LEFT JOIN {q} ON P.S = {q}.S WHERE P.X > 10",
        "SELECT COUNT(*) FROM P FULL JOIN {q} ON P.F = {q}.F",
        "SELECT COUNT(*) FROM P JOIN {q} ON P.I = {q}.I HAVING COUNT(*) > 2",
        "SELECT COUNT({q}.Y) + 1 FROM P LEFT JOIN {q} ON P.I = {q}.I AND {q}.Y > 200",
        "SELECT P.I, COUNT(*), SUM({q}.Y) FROM P JOIN {q} ON P.I = {q}.I GROUP BY P.I",
        "SELECT {q}.T, COUNT(*), MAX(P.X) FROM P RIGHT JOIN {q} ON P.L = {q}.L GROUP BY {q}.T",
        "SELECT {q}.S, COUNT(*) FROM P FULL JOIN {q} ON P.I = {q}.I GROUP BY {q}.S",
        "SELECT SUM(P.F * {q}.Y), AVG({q}.F) FROM P JOIN {q} ON P.F = {q}.F",
        "SELECT COUNT(*), SUM(b.Y) FROM P JOIN {q} ON P.I = {q}.I JOIN QN b ON b.T = P.T",
    };
    for (const char* q : {"QN", "QI", "QM"})
        for (const char* shape : shapes) {
            const std::string sql = Replace(shape, "{q}", q);
            // Hashed on both engines against SQLite; the cursor filter's answer in memory.
            TQVLAOJoin::SetHashJoinAllowed(true);
            EXPECT_EQ(R->Check({sql, "", {}, "", {}}), "") << sql;
            const std::vector<Row> hashed = R->Ours(sql, false);
            TQVLAOJoin::SetHashJoinAllowed(false);
            EXPECT_EQ(difftest::Compare(hashed, R->Ours(sql, false), {}), "") << sql;
            TQVLAOJoin::SetHashJoinAllowed(true);
        }
}

} // namespace
} // namespace qvl
