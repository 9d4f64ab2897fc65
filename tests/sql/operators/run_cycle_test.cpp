// A kept statement's tree runs again through Rescan with each run's parameter value and gives
// the rows a statement prepared afresh for that value gives, whichever way its operators
// deliver their rows (the source live, rows kept in memory, a copy into a result table) and
// whichever way TOP applies (while copying, after a sorted or DISTINCT copy).
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataset/components/qvl_query.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "platform/unicode.h"

namespace qvl {
namespace {

using difftest::Value;

class RunCycle : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("RCYC");
        difftest::Table t{"T",
                          {{"K", "INTEGER"}, {"D", "INTEGER"}, {"V", "VARCHAR(20)"}},
                          {{"K", "UNIQUE"}},
                          {}};
        for (int i = 0; i < 40; ++i)
            t.Rows.push_back({Value(std::to_string(i)), Value(std::to_string(i % 6)),
                              i % 9 == 4 ? Value() : Value("v" + std::to_string(39 - i))});
        R->Load(t);
    }
    static std::vector<std::string> Rows(TQVLQuery& Q) {
        std::vector<std::string> out;
        for (Q.First(); !Q.Eof(); Q.Next()) {
            std::string row;
            for (int32_t i = 0; i < Q.FieldCount(); ++i)
                row += (Q.Fields(i)->IsNull() ? std::string("-") : Q.Fields(i)->GetAsString()) + "|";
            out.push_back(row);
        }
        return out;
    }
};

TEST_F(RunCycle, KeptRunsGiveTheRowsOfAFreshRun) {
    const struct {
        const char* Sql;
        bool Live;
    } cases[] = {
        {"SELECT K, V FROM T WHERE K < :v", false},
        {"SELECT K, V FROM T WHERE K < :v", true},
        {"SELECT TOP 5 K, V FROM T WHERE K >= :v", false},
        {"SELECT TOP 3,4 K, V FROM T WHERE K < :v ORDER BY V DESC", false},
        {"SELECT DISTINCT TOP 2,3 D FROM T WHERE K < :v ORDER BY D", false},
        {"SELECT DISTINCT D FROM T WHERE K >= :v", false},
        {"SELECT D, COUNT(*), MAX(V) FROM T WHERE K < :v GROUP BY D", false},
        {"SELECT T.K, U.V FROM T INNER JOIN T U ON T.D = U.K WHERE T.K < :v ORDER BY T.K", false},
        {"SELECT TOP 4 K FROM T WHERE K < :v UNION ALL SELECT DISTINCT D FROM T WHERE K >= :v",
         false},
        {"SELECT T.K, W.V FROM T INNER JOIN T U ON T.D = U.K INNER JOIN T W ON U.D = W.K "
         "WHERE T.K < :v AND W.K < 5",
         false},
        {"SELECT K, V FROM T WHERE K IN (SELECT K + 1 FROM T WHERE K < :v AND D = 2)", false},
        {"SELECT K, V FROM W WHERE K < :v", true},
    };
    for (const bool disk : {false, true})
        Query(u"CREATE VIEW W AS SELECT K, D, V FROM T", disk)->ExecSQL();
    for (const bool disk : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Sql) + (disk ? " disk" : " memory") +
                         (c.Live ? " live" : ""));
            auto kept = Query(Utf8ToWide(c.Sql), disk, c.Live);
            kept->Prepare();
            for (const int v : {20, 3, 0, 40, 17}) {
                kept->ParamByName(u"v")->SetAsInteger(v);
                kept->Open();
                std::vector<std::string> ours = Rows(*kept);
                ours.push_back(kept->CanModify() ? "live" : "copy");
                kept->Close();
                std::string literal = c.Sql;
                for (size_t at; (at = literal.find(":v")) != std::string::npos;)
                    literal.replace(at, 2, std::to_string(v));
                auto fresh = Query(Utf8ToWide(literal), disk, c.Live);
                fresh->Open();
                std::vector<std::string> theirs = Rows(*fresh);
                theirs.push_back(fresh->CanModify() ? "live" : "copy");
                EXPECT_EQ(ours, theirs) << v;
                fresh->Close();
            }
            kept->UnPrepare();
        }
}

// A result column computed from a parameter takes its shape from the parameter's value: a kept
// statement whose next value is of another type or longer gives what a statement prepared for
// that value gives, not the first run's column (which failed to take a text after an integer);
// a NULL fits the column it has.
TEST_F(RunCycle, KeptRunsFollowAParameterColumnsType) {
    const char* cases[] = {
        "SELECT :p AS P, V FROM T WHERE K = 7",
        "SELECT TOP 2 :p AS P, K FROM T WHERE K < 9 ORDER BY K DESC",
        "SELECT K, :p AS P FROM T WHERE K IN (3, 4) ORDER BY K",
    };
    const std::vector<std::function<void(TParam&)>> values = {
        [](TParam& P) { P.SetAsInteger(12); },
        [](TParam& P) { P.SetAsString("ab"); },
        [](TParam& P) { P.SetAsString("a longer text than before"); },
        [](TParam& P) { P.SetAsFloat(2.5); },
        [](TParam& P) { P.SetAsInteger(-3); },
    };
    for (const bool disk : {false, true})
        for (const char* sql : cases) {
            SCOPED_TRACE(std::string(sql) + (disk ? " disk" : " memory"));
            auto kept = Query(Utf8ToWide(sql), disk);
            kept->Prepare();
            for (size_t i = 0; i < values.size(); ++i) {
                values[i](*kept->ParamByName(u"p"));
                kept->Open();
                const std::vector<std::string> ours = Rows(*kept);
                kept->Close();
                auto fresh = Query(Utf8ToWide(sql), disk);
                values[i](*fresh->ParamByName(u"p"));
                fresh->Open();
                EXPECT_EQ(ours, Rows(*fresh)) << i;
                fresh->Close();
            }
            kept->ParamByName(u"p")->Clear();
            kept->Open();
            for (kept->First(); !kept->Eof(); kept->Next())
                EXPECT_TRUE(kept->FieldByName(u"P")->IsNull());
            kept->Close();
            kept->UnPrepare();
        }
}

// A kept SELECT ... INTO writes each run's rows into its table (which every run replaces): a
// sorted copy carried over into the INTO table takes all of them, never as many as the run
// before took; between runs the INTO table is free to be replaced or dropped.
TEST_F(RunCycle, KeptIntoRunsFillTheTableAsAFreshRun) {
    const char* cases[] = {
        "SELECT K, V INTO R FROM T WHERE K < :v ORDER BY V DESC",
        "SELECT K INTO R FROM T WHERE K < :v ORDER BY K",
        "SELECT DISTINCT D INTO R FROM T WHERE K < :v ORDER BY D",
        "SELECT TOP 3,4 K, V INTO R FROM T WHERE K < :v ORDER BY V",
        "SELECT K INTO R FROM T WHERE K < :v UNION SELECT K FROM T WHERE K > 36 ORDER BY 1 DESC",
    };
    auto intoRows = [&](bool Disk) {
        auto read = Query(u"SELECT * FROM R", Disk);
        read->Open();
        std::vector<std::string> rows = Rows(*read);
        read->Close();
        return rows;
    };
    for (const bool disk : {false, true})
        for (const char* sql : cases) {
            SCOPED_TRACE(std::string(sql) + (disk ? " disk" : " memory"));
            auto kept = Query(Utf8ToWide(sql), disk);
            kept->Prepare();
            for (const int v : {3, 20, 0, 40, 17}) {
                kept->ParamByName(u"v")->SetAsInteger(v);
                kept->ExecSQL();
                const std::vector<std::string> ours = intoRows(disk);
                std::string literal = sql;
                literal.replace(literal.find(":v"), 2, std::to_string(v));
                Query(Utf8ToWide(literal), disk)->ExecSQL();
                EXPECT_EQ(ours, intoRows(disk)) << v;
                // The idle statement holds no table: the next run makes R again.
                Query(u"DROP TABLE R", disk)->ExecSQL();
            }
            kept->UnPrepare();
        }
}

} // namespace
} // namespace qvl
