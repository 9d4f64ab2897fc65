// Values as they are written and read back through SQL, on the memory and the disk database of
// the DML fixture, beside SQLite where it agrees: integers out of their column's range are
// refused on every write path, INSERT ... SELECT refuses whole rows, arithmetic overflow has its
// own code, wide text meets 8-bit BLOB kinds, IN and joins over BLOB kinds, queries without FROM
// and the nesting limit the message names.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "sql/statements/dml_kit.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;

class StoredValues : public dmltest::DMLTest {
protected:
    void SetUp() override {
        DMLTest::SetUp();
        // B: every text-holding kind side by side; its text columns hold some of T.S's values.
        const char* ours[] = {
            "CREATE TABLE B (K INTEGER, M MEMO, W WIDEMEMO, X BLOB, V VARCHAR(20))",
            "CREATE TABLE SM (K INTEGER, S SMALLINT, I INTEGER)",
        };
        for (bool d : {false, true})
            for (const char* s : ours) ASSERT_EQ(Code(Utf8ToWide(s), d), 0) << s << LastMessage;
        ASSERT_EQ(sqlite3_exec(Lite, "CREATE TABLE B (K INTEGER, M TEXT, W TEXT, X TEXT, V TEXT)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        const char* rows[] = {"(1, 's2', 's2', 's2', 's2')", "(2, 's5', 's5', 's5', 's5')",
                              "(3, 'q', 'q', 'q', 's5')", "(4, NULL, NULL, NULL, NULL)"};
        for (const char* r : rows) {
            const std::string sql = std::string("INSERT INTO B VALUES ") + r;
            for (bool d : {false, true}) ASSERT_EQ(Code(Utf8ToWide(sql), d), 0) << LastMessage;
            ASSERT_EQ(sqlite3_exec(Lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }
    std::string One(const std::string& Sql, bool OnDisk) {
        const std::vector<Row> rows = Ours(Sql, OnDisk);
        if (rows.empty() || rows[0].empty()) return "<no row>";
        return rows[0][0] ? *rows[0][0] : "NULL";
    }
    int32_t CodeOf(const std::string& Sql, bool OnDisk) { return Code(Utf8ToWide(Sql), OnDisk); }
    // The code opening Sql raises (0: it opens), with its message in LastMessage.
    int32_t OpenCode(const std::string& Sql, bool OnDisk) {
        LastMessage.clear();
        try {
            Ours(Sql, OnDisk);
        } catch (const EQVLException& e) {
            LastMessage = e.what();
            return e.NativeError();
        }
        return 0;
    }
};

// IN over a result column of every BLOB kind finds what = ANY finds, and what SQLite finds; NOT
// IN is its complement; the same with the BLOB kind on the left, and for every pair of B's text
// and BLOB kinds (a WIDEMEMO meets 8-bit text as text, a BLOB result column is copied).
TEST_F(StoredValues, InOverEveryBlobKindAgreesWithAny) {
    const char* columns[] = {"M", "W", "X", "V"};
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        for (const char* c : columns) {
            const std::string col = c;
            const std::string in = "SELECT K FROM T WHERE S IN (SELECT " + col + " FROM B)";
            const std::string any = "SELECT K FROM T WHERE S = ANY (SELECT " + col + " FROM B)";
            const std::string notIn =
                "SELECT K FROM T WHERE S NOT IN (SELECT " + col + " FROM B WHERE " + col +
                " IS NOT NULL)";
            const std::vector<Row> lite = LiteRows(in);
            ASSERT_EQ(lite.size(), 2u);
            EXPECT_EQ(difftest::Compare(Ours(in, d), lite, {}), "") << in;
            EXPECT_EQ(difftest::Compare(Ours(any, d), lite, {}), "") << any;
            EXPECT_EQ(difftest::Compare(Ours(notIn, d), LiteRows(notIn), {}), "") << notIn;
            for (const std::string form : {" IN (SELECT S FROM T)", " = ANY (SELECT S FROM T)",
                                           " = 's2'", " = 'S2'"}) {
                const std::string left = "SELECT K FROM B WHERE " + col + form;
                std::string liteLeft = left; // SQLite's form of = ANY is IN
                if (const size_t at = liteLeft.find("= ANY"); at != std::string::npos)
                    liteLeft.replace(at, 5, "IN");
                EXPECT_EQ(difftest::Compare(Ours(left, d), LiteRows(liteLeft), {}), "") << left;
            }
        }
        for (const char* l : columns)
            for (const char* r : columns) {
                const std::string tail = std::string(" (SELECT ") + r + " FROM B b2)";
                const std::string in = std::string("SELECT K FROM B WHERE ") + l + " IN" + tail;
                const std::string any = std::string("SELECT K FROM B WHERE ") + l + " = ANY" + tail;
                const std::vector<Row> lite = LiteRows(in);
                EXPECT_EQ(difftest::Compare(Ours(in, d), lite, {}), "") << in;
                EXPECT_EQ(difftest::Compare(Ours(any, d), lite, {}), "") << any;
                const std::string where =
                    std::string("SELECT a.K, b.K FROM B a, B b WHERE a.") + l + " = b." + r;
                EXPECT_EQ(difftest::Compare(Ours(where, d), LiteRows(where), {}), "") << where;
            }
    }
}

// IN agrees with = ANY, and with SQLite, for a result column of every type, with the tested
// value of the same type: P's rows meet Q's in some values of each column and miss in others.
TEST_F(StoredValues, InAgreesWithAnyForEveryColumnType) {
    const std::string columns = "(K INTEGER, A SMALLINT, L LARGEINT, F FLOAT, C VARCHAR(8), "
                                "M MEMO, W WIDEMEMO, X BLOB, D DATE, B BOOLEAN)";
    const char* pRows[] = {"(1, 1, 1, 1.5, 'a', 'a', 'a', 'a', '2020-01-02', TRUE)",
                           "(2, 2, 2, 2.5, 'b', 'b', 'b', 'b', '2020-01-03', FALSE)",
                           "(3, 3, 3, 3.5, 'c', 'c', 'c', 'c', '2020-01-04', TRUE)",
                           "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"};
    const char* qRows[] = {"(1, 2, 2, 2.5, 'b', 'b', 'b', 'b', '2020-01-03', TRUE)",
                           "(2, 9, 9, 9.5, 'z', 'z', 'z', 'z', '2021-05-05', TRUE)",
                           "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"};
    ASSERT_EQ(sqlite3_exec(Lite,
                           "CREATE TABLE P (K, A, L, F, C, M, W, X, D, B); "
                           "CREATE TABLE Q (K, A, L, F, C, M, W, X, D, B)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const char* r : pRows)
        ASSERT_EQ(sqlite3_exec(Lite, (std::string("INSERT INTO P VALUES ") + r).c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
    for (const char* r : qRows)
        ASSERT_EQ(sqlite3_exec(Lite, (std::string("INSERT INTO Q VALUES ") + r).c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        for (const char* t : {"P", "Q"})
            ASSERT_EQ(CodeOf(std::string("CREATE TABLE ") + t + " " + columns, d), 0)
                << LastMessage;
        for (const char* r : pRows)
            ASSERT_EQ(CodeOf(std::string("INSERT INTO P VALUES ") + r, d), 0) << LastMessage;
        for (const char* r : qRows)
            ASSERT_EQ(CodeOf(std::string("INSERT INTO Q VALUES ") + r, d), 0) << LastMessage;
        for (const char* c : {"K", "A", "L", "F", "C", "M", "W", "X", "D", "B"}) {
            const std::string col = c;
            const std::string in = "SELECT K FROM P WHERE " + col + " IN (SELECT " + col +
                                   " FROM Q)";
            const std::string any = "SELECT K FROM P WHERE " + col + " = ANY (SELECT " + col +
                                    " FROM Q)";
            const std::string list = "(SELECT " + col + " FROM Q WHERE " + col + " IS NOT NULL)";
            const std::string notIn = "SELECT K FROM P WHERE " + col + " NOT IN " + list;
            // NOT IN is two-valued here: True for a NULL tested value.
            const std::string liteNotIn =
                "SELECT K FROM P WHERE coalesce(" + col + " NOT IN " + list + ", 1)";
            const std::vector<Row> lite = LiteRows(in);
            EXPECT_FALSE(lite.empty()) << in;
            EXPECT_EQ(difftest::Compare(Ours(in, d), lite, {}), "") << in;
            EXPECT_EQ(difftest::Compare(Ours(any, d), lite, {}), "") << any;
            EXPECT_EQ(difftest::Compare(Ours(notIn, d), LiteRows(liteNotIn), {}), "") << notIn;
            const std::string join = "SELECT x.K, y.K FROM P x JOIN Q y ON x." + col + " = y." +
                                     col;
            EXPECT_EQ(difftest::Compare(Ours(join, d), LiteRows(join), {}), "") << join;
        }
    }
}

// An equi-join on a BLOB kind (MEMO, WIDEMEMO, BLOB, each against another kind and VARCHAR)
// pairs the rows WHERE pairs, as in SQLite; the join on every column type pairs the rows the
// WHERE form pairs.
TEST_F(StoredValues, EquiJoinsOnEveryComparableType) {
    const char* pairs[][2] = {{"a.M", "b.M"}, {"a.M", "b.V"}, {"a.V", "b.M"}, {"a.W", "b.V"},
                              {"a.V", "b.W"}, {"a.W", "b.W"}, {"a.X", "b.X"}, {"a.X", "b.V"},
                              {"a.W", "b.X"}, {"a.M", "b.X"}};
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        for (const auto& p : pairs) {
            const std::string on = std::string(p[0]) + " = " + p[1];
            EXPECT_EQ(OpenCode("SELECT a.K, b.K FROM B a JOIN B b ON " + on, d), 0)
                << on << LastMessage;
            if (::testing::Test::HasFailure()) continue;
            const std::string join = "SELECT a.K, b.K FROM B a JOIN B b ON " + on;
            const std::string where = "SELECT a.K, b.K FROM B a, B b WHERE " + on;
            EXPECT_EQ(difftest::Compare(Ours(join, d), LiteRows(join), {}), "") << join;
            EXPECT_EQ(difftest::Compare(Ours(where, d), LiteRows(where), {}), "") << where;
            const std::string left = "SELECT a.K, b.K FROM B a LEFT JOIN B b ON " + on;
            EXPECT_EQ(difftest::Compare(Ours(left, d), LiteRows(left), {}), "") << left;
        }
        ASSERT_EQ(CodeOf("CREATE TABLE J (K INTEGER, A SMALLINT, L LARGEINT, F FLOAT, "
                         "C VARCHAR(8), M MEMO, W WIDEMEMO, D DATE, B BOOLEAN, X BLOB)", d), 0)
            << LastMessage;
        const char* values[] = {
            "(1, 1, 1, 1.5, 'a', 'a', 'a', '2020-01-02', TRUE, 'a')",
            "(2, 2, 2, 2.5, 'b', 'b', 'b', '2020-01-03', FALSE, 'b')",
            "(3, 1, 1, 1.5, 'a', 'a', 'a', '2020-01-02', TRUE, 'a')",
            "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"};
        for (const char* v : values)
            ASSERT_EQ(CodeOf(std::string("INSERT INTO J VALUES ") + v, d), 0) << LastMessage;
        for (const char* c : {"K", "A", "L", "F", "C", "M", "W", "X", "D", "B"}) {
            const std::string on = std::string("x.") + c + " = y." + c;
            EXPECT_EQ(OpenCode("SELECT x.K, y.K FROM J x JOIN J y ON " + on, d), 0)
                << on << LastMessage;
            if (!LastMessage.empty()) continue;
            const std::vector<Row> where =
                Ours("SELECT x.K, y.K FROM J x, J y WHERE " + on, d);
            EXPECT_EQ(where.size(), std::string(c) == "K" ? 4u : 5u) << c;
            EXPECT_EQ(difftest::Compare(Ours("SELECT x.K, y.K FROM J x JOIN J y ON " + on, d),
                                        where, {}),
                      "")
                << c;
        }
    }
}

// A join or filter reads a BLOB-kind column of its filtered table wherever the column stands,
// also when the query selects other columns only: T has six columns with its MEMO fifth and a
// unique key, A the same without an index, and the self-joins pair what SQLite pairs.
TEST_F(StoredValues, MemoSelfJoinOnAWiderTable) {
    for (int k = 1; k <= 4; ++k)
        Same("INSERT INTO A (K, I, S, F, M) VALUES (" + std::to_string(k) + ", " +
             std::to_string(k % 2) + ", 's', 1.5, 'm" + std::to_string(k % 3) + "')");
    const char* queries[] = {
        "SELECT a.K, b.K FROM T a JOIN T b ON a.M = b.M",
        "SELECT a.K FROM T a JOIN T b ON a.M = b.M",
        "SELECT a.K, b.K FROM A a JOIN A b ON a.M = b.M",
        "SELECT a.I, b.K FROM A a JOIN A b ON a.M = b.M AND a.I = b.I",
        "SELECT a.K, b.K FROM A a LEFT JOIN T b ON a.M = b.M",
        "SELECT a.K, b.K FROM A a, A b WHERE a.M = b.M AND b.K > 1",
        "SELECT a.K, b.S FROM T a JOIN A b ON a.S = b.S AND a.M = b.M",
    };
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        for (const char* q : queries) {
            EXPECT_EQ(OpenCode(q, d), 0) << q << LastMessage;
            if (!LastMessage.empty()) continue;
            EXPECT_EQ(difftest::Compare(Ours(q, d), LiteRows(q), {}), "") << q;
        }
    }
}

// Text beyond Latin-1 into a MEMO or BLOB is stored as 8-bit text, other characters as '?' as a
// VARCHAR stores them; a WIDEMEMO keeps every character.
TEST_F(StoredValues, WideTextIntoEightBitBlobKinds) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("INSERT INTO B (K, M, W, X, V) VALUES (9, 'Ωmega ü', 'Ωmega ü', "
                         "'Ωmega ü', 'Ωmega ü')", d), 0)
            << LastMessage;
        EXPECT_EQ(Ours("SELECT M, W, V FROM B WHERE K = 9", d),
                  (std::vector<Row>{{Value("?mega ü"), Value("Ωmega ü"), Value("?mega ü")}}));
        EXPECT_EQ(One("SELECT LENGTH(M) FROM B WHERE K = 9", d), "7");
        ASSERT_EQ(CodeOf("UPDATE B SET M = 'ΣΣ é', W = 'ΣΣ é' WHERE K = 9", d), 0)
            << LastMessage;
        EXPECT_EQ(Ours("SELECT M, W FROM B WHERE K = 9", d),
                  (std::vector<Row>{{Value("?? é"), Value("ΣΣ é")}}));
    }
}

// A value out of its integer column's range is refused with 50826 on INSERT and UPDATE (at
// once and row by row), and nothing changes; values inside the range are stored as given.
TEST_F(StoredValues, OutOfRangeIntegersAreRefusedOnEveryWritePath) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("INSERT INTO SM VALUES (1, -32768, 2147483647)", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("INSERT INTO SM VALUES (2, 32767, -2147483648)", d), 0) << LastMessage;
        const std::vector<Row> before = Ours("SELECT K, S, I FROM SM ORDER BY K", d);
        const struct {
            const char* Sql;
        } refused[] = {
            {"INSERT INTO SM VALUES (3, 70000, 0)"},
            {"INSERT INTO SM VALUES (3, -32769, 0)"},
            {"INSERT INTO SM VALUES (3, 0, 2147483648)"},
            {"INSERT INTO SM VALUES (3, 0, -2147483649)"},
            {"INSERT INTO SM VALUES (3, 1e10, 0)"},
            {"INSERT INTO SM VALUES (3, 0, 1e300)"},
            {"UPDATE SM SET S = 70000"},
            {"UPDATE SM SET I = 2147483648 WHERE K = 2"},
            {"UPDATE SM SET S = 40000.0"},
            {"UPDATE SM SET S = K + 32766 WHERE K = 2"},
            {"UPDATE SM SET S = I WHERE K = 1"},
        };
        for (const auto& r : refused) {
            EXPECT_EQ(CodeOf(r.Sql, d), 50826) << r.Sql << LastMessage;
            EXPECT_EQ(Ours("SELECT K, S, I FROM SM ORDER BY K", d), before) << r.Sql;
        }
        EXPECT_EQ(CodeOf("INSERT INTO SM VALUES (3, 70000, 0)", d), 50826);
        EXPECT_NE(LastMessage.find("70000"), std::string::npos) << LastMessage;
        EXPECT_NE(LastMessage.find("'S'"), std::string::npos) << LastMessage;
        // Inside the range, as given; a fraction rounds half to even.
        ASSERT_EQ(CodeOf("UPDATE SM SET S = K + 32765", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("INSERT INTO SM VALUES (5, 2.5, 3.5)", d), 0) << LastMessage;
        EXPECT_EQ(Ours("SELECT K, S, I FROM SM ORDER BY K", d),
                  (std::vector<Row>{{Value("1"), Value("32766"), Value("2147483647")},
                                    {Value("2"), Value("32767"), Value("-2147483648")},
                                    {Value("5"), Value("2"), Value("4")}}));
    }
}

// ALTER TABLE ... MODIFY to a type that cannot hold a stored value fails with a code and leaves
// the table as it was; one that holds every value changes the type.
TEST_F(StoredValues, RestructureRefusingAValueLeavesTheTable) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("INSERT INTO SM VALUES (1, 5, 70000)", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("INSERT INTO SM VALUES (2, 6, 7)", d), 0) << LastMessage;
        EXPECT_NE(CodeOf("ALTER TABLE SM MODIFY (I SMALLINT)", d), 0);
        EXPECT_EQ(Ours("SELECT K, S, I FROM SM ORDER BY K", d),
                  (std::vector<Row>{{Value("1"), Value("5"), Value("70000")},
                                    {Value("2"), Value("6"), Value("7")}}));
        EXPECT_EQ(CodeOf("INSERT INTO SM VALUES (3, 1, 80000)", d), 0) << LastMessage;
        EXPECT_EQ(CodeOf("ALTER TABLE SM MODIFY (S INTEGER)", d), 0) << LastMessage;
        EXPECT_EQ(CodeOf("INSERT INTO SM VALUES (4, 80000, 1)", d), 0) << LastMessage;
    }
}

// INSERT ... SELECT refuses every row with a value its column refuses, stores the others whole
// (never a NULL in place of a value), and its error names the real counts: in autocommit the
// stored rows stay; in a transaction the statement is undone whole.
TEST_F(StoredValues, InsertSelectRefusesWholeRows) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        // I * 1000 fits a SMALLINT for K = 1..3 only.
        EXPECT_EQ(CodeOf("INSERT INTO SM (K, S) SELECT K, I * 1000 FROM T", d), 11350);
        EXPECT_NE(LastMessage.find("3 rows appended, 7 refused"), std::string::npos)
            << LastMessage;
        EXPECT_EQ(Ours("SELECT K, S FROM SM ORDER BY K", d),
                  (std::vector<Row>{{Value("1"), Value("10000")},
                                    {Value("2"), Value("20000")},
                                    {Value("3"), Value("30000")}}));
        EXPECT_EQ(One("SELECT COUNT(*) FROM SM WHERE S IS NULL", d), "0");
        // Every row fits: all stored, no error.
        EXPECT_EQ(CodeOf("INSERT INTO SM (K, S) SELECT K + 100, I FROM T", d), 0) << LastMessage;
        EXPECT_EQ(Count("SM", d), 13);
        ASSERT_EQ(CodeOf("START TRANSACTION", d), 0) << LastMessage;
        EXPECT_EQ(CodeOf("INSERT INTO SM (K, I) SELECT K + 200, I * 100000000.0 FROM T", d),
                  11350);
        EXPECT_NE(LastMessage.find("2 rows appended, 8 refused"), std::string::npos)
            << LastMessage;
        ASSERT_EQ(CodeOf("COMMIT", d), 0) << LastMessage;
        EXPECT_EQ(One("SELECT COUNT(*) FROM SM WHERE K > 200", d), "0");
        EXPECT_EQ(Count("SM", d), 13);
    }
}

// Arithmetic that leaves its type raises 30139 for +, - and * on every numeric kind; AVG and
// SUM of integer columns add up in 64 bits and agree with SQLite.
TEST_F(StoredValues, ArithmeticOverflowHasItsCode) {
    const char* ours[] = {"CREATE TABLE OV (C INTEGER, A SMALLINT, F FLOAT, L LARGEINT)",
                          "INSERT INTO OV VALUES (2000000000, 32000, 1e300, 9000000000000000000)",
                          "INSERT INTO OV VALUES (2000000000, 32000, 1, 1)"};
    ASSERT_EQ(sqlite3_exec(Lite, "CREATE TABLE OV (C INTEGER, A INTEGER, F REAL, L INTEGER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (int i = 1; i < 3; ++i)
        ASSERT_EQ(sqlite3_exec(Lite, ours[i], nullptr, nullptr, nullptr), SQLITE_OK);
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        for (const char* s : ours) ASSERT_EQ(CodeOf(s, d), 0) << s << LastMessage;
        for (const char* e : {"C + C", "A + A", "F * 1e10", "A * A", "L + L",
                              "L * 2", "0 - L - L", "F + F * 1e10"}) {
            const std::string sql = std::string("SELECT ") + e + " FROM OV";
            EXPECT_EQ(OpenCode(sql, d), 30139) << sql << " " << LastMessage;
        }
        for (const char* e : {"AVG(C)", "AVG(A)", "SUM(C)", "SUM(A)", "C - C", "A - A"}) {
            const std::string sql = std::string("SELECT ") + e + " FROM OV";
            EXPECT_EQ(difftest::Compare(Ours(sql, d), LiteRows(sql), {}), "") << sql;
        }
    }
}

// A query without FROM names the FROM it lacks (30184), wherever the command ends.
TEST_F(StoredValues, QueryWithoutFromNamesIt) {
    for (bool d : {false, true})
        for (const char* s : {"SELECT 1", "SELECT K", "SELECT *", "SELECT K, S", "SELECT 1 + 2"})
            EXPECT_EQ(OpenCode(s, d), 30184) << s << LastMessage;
}

// Runs Body on a thread with the stack size of the system's threads, and waits for it.
void OnSystemStack(const std::function<void()>& Body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ThreadStackSize);
    pthread_t thread;
    auto run = [](void* P) -> void* {
        (*static_cast<const std::function<void()>*>(P))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run,
                             const_cast<void*>(static_cast<const void*>(&Body))),
              0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

// The nesting limit the message names is the one a user meets: 256 levels of nested IN and of
// nested FROM sub-queries run; one more is refused with 50620 naming 256, and so are 40,000.
TEST_F(StoredValues, NestingLimitIsTheOneItsMessageNames) {
    auto nestedIn = [](int Depth) {
        std::string sql = "SELECT K FROM T WHERE K IN ";
        for (int i = 1; i < Depth; ++i) sql += "(SELECT K FROM T WHERE K IN ";
        sql += "(SELECT K FROM T WHERE K < 3)";
        for (int i = 1; i < Depth; ++i) sql += ")";
        return sql;
    };
    auto nestedFrom = [](int Depth) {
        std::string sql = "SELECT K FROM ";
        for (int i = 0; i < Depth; ++i) sql += "(SELECT K FROM ";
        sql += "T WHERE K < 3";
        for (int i = 0; i < Depth; ++i) sql += ") X" + std::to_string(i);
        return sql;
    };
    // Run as the system's threads run SQL: on their stack size.
    OnSystemStack([&] {
        for (bool d : {false, true}) {
            SCOPED_TRACE(d ? "disk" : "memory");
            EXPECT_EQ(Ours(nestedIn(256), d).size(), 2u);
            EXPECT_EQ(Ours(nestedFrom(256), d).size(), 2u);
            // Far past the limit: refused from the command's tokens, before any level is built.
            for (const std::string& sql : {nestedIn(257), nestedFrom(257), nestedIn(40000)}) {
                EXPECT_EQ(OpenCode(sql, d), 50620);
                EXPECT_NE(LastMessage.find("more than 256 levels"), std::string::npos)
                    << LastMessage;
            }
        }
    });
}

} // namespace
} // namespace qvl
