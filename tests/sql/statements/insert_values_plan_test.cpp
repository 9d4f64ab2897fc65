// INSERT ... VALUES writes each value of a row straight into a record buffer of the table's
// cursor where its field is an integer or VARCHAR field (a plan made once per statement), and
// through the table component's fields otherwise (a value of another kind, a field of another
// kind, a record event of the database component that must see the row). Both ways must store
// the same rows and refuse the same values: every row of parameters runs once into XTAB, as it
// comes, and once into ZTAB with a record event that changes nothing (the field path), and the
// codes, the messages and the audits of the two tables must agree, on memory and on disk,
// outside and inside a transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/framework/params.h"
#include "tests/sql/statements/dml_kit.h"
#include "tests/sql/statements/table_audit_kit.h"

namespace qvl::dmltest {
namespace {

const char* const Create =
    "CREATE TABLE %T (K INTEGER, SI SMALLINT, L LARGEINT, V VARCHAR(5), F FLOAT, "
    "N INTEGER NOT NULL DEFAULT 7, D VARCHAR(4) DEFAULT 'dflt', C CHAR(3), M MEMO); "
    "CREATE UNIQUE INDEX %TK ON %T (K)";

struct TPlanCase {
    const char* Name;
    const char* Statement;             // prepared once, run for each row
    std::vector<std::vector<const char*>> Rows; // per parameter: i:n, s:text, f:x, or n (NULL)
};

const TPlanCase PlanCases[] = {
    {"IntegersAndTextsByName",
     "INSERT INTO %T (K, SI, L, V) VALUES (:k, :si, :l, :v)",
     {{"i:1", "i:-32768", "i:9223372036854775807", "s:abc"},
      {"i:2", "i:32767", "i:-9223372036854775807", "s:abcdefgh"}, // cut to five
      {"i:3", "n", "n", "s:"},                                    // empty text: NULL
      {"i:4", "n", "i:5", "n"},
      {"i:1", "i:1", "i:1", "s:dup"},        // the unique key refuses it
      {"i:5", "i:70000", "i:1", "s:x"},      // out of SMALLINT's range: 50826
      {"i:6", "f:2.5", "f:3.5", "s:half"},   // halves to even
      {"i:7", "f:1e30", "i:1", "s:big"},     // no integer: 50826
      {"s:8", "s:-12", "s:77", "s:text"},    // texts read as integers
      {"s:nine", "i:1", "i:1", "s:bad"},     // a text that is no integer
      {"i:10", "i:1", "i:1", "i:12345678"},  // a number into the text: the field's conversion
      {"i:11", "i:1", "i:1", "f:2.25"},
      {"n", "i:2", "i:2", "s:nokey"}}},
    {"EveryFieldByPosition",
     "INSERT INTO %T VALUES (:k, :si, :l, :v, :f, :n, :d, :c, :m)",
     {{"i:20", "i:1", "i:2", "s:abc", "f:1.5", "i:3", "s:dd", "s:ccc", "s:memo"},
      {"i:21", "i:1", "i:2", "s:abc", "f:1.5", "n", "s:dd", "s:c", "n"}, // NOT NULL refuses it
      {"i:22", "n", "n", "n", "n", "i:0", "n", "n", "s:"}}},
    {"SomeFieldsLeftToTheirDefaults",
     "INSERT INTO %T (V, K) VALUES (:v, :k + 100)",
     {{"s:first", "i:1"}, {"s:", "i:2"}, {"n", "i:3"}, {"s:x", "n"}, {"s:y", "s:z"}}},
    {"FewerValuesThanFields", "INSERT INTO %T VALUES (:k, :si)",
     {{"i:30", "i:3"}, {"i:31", "n"}, {"i:30", "i:1"}}},
    {"ExpressionsAndConstants",
     "INSERT INTO %T (K, L, V, N) VALUES (:k * 2, :k - 1, 'lit' || :v, 5)",
     {{"i:40", "s:ab"}, {"i:41", "s:abcdef"}, {"i:42", "n"}}},
};

std::string On(std::string Sql, const char* Table) {
    for (size_t p; (p = Sql.find("%T")) != std::string::npos;) Sql.replace(p, 2, Table);
    return Sql;
}

void Bind(TParam& Param, const std::string& Value) {
    if (Value == "n") {
        Param.Clear();
        return;
    }
    const std::string text = Value.substr(2);
    switch (Value[0]) {
    case 'i': Param.SetAsLargeInt(std::stoll(text)); break;
    case 'f': Param.SetAsFloat(std::stod(text)); break;
    default: Param.SetAsString(text); break;
    }
}

class InsertValuesPlan : public DMLTest {
protected:
    // Runs the query with the row bound; its native code and message (ZTAB named as XTAB).
    static std::pair<int32_t, std::string> RunRow(TQVLQuery& Query,
                                                  const std::vector<const char*>& Row) {
        for (int32_t i = 0; i < Query.Params().Count(); ++i)
            Bind(*Query.Params().Items(i), Row.at(static_cast<size_t>(i)));
        try {
            Query.ExecSQL();
        } catch (const EQVLException& e) {
            std::string message = e.what();
            for (size_t p; (p = message.find("ZTAB")) != std::string::npos;)
                message.replace(p, 4, "XTAB");
            return {e.NativeError(), message};
        }
        return {0, std::to_string(Query.RowsAffected())};
    }
    std::string Audit(const char16_t* Table, bool OnDisk) {
        std::string audit = sqltest::AuditTable(*Session(OnDisk), Table, u"");
        for (size_t p; (p = audit.find("ZTAB")) != std::string::npos;) audit.replace(p, 4, "XTAB");
        return audit;
    }
};

TEST_F(InsertValuesPlan, RowsWrittenStraightAreTheRowsWrittenThroughFields) {
    for (const TPlanCase& c : PlanCases) {
        SCOPED_TRACE(c.Name);
        for (bool d : {false, true}) {
            SCOPED_TRACE(d ? "disk" : "memory");
            TQVLDatabase& db = d ? *Disk : *Mem;
            for (bool inTransaction : {false, true}) {
                SCOPED_TRACE(inTransaction ? "in a transaction" : "autocommit");
                ASSERT_EQ(Code(Utf8ToWide(On(Create, "XTAB")), d), 0) << LastMessage;
                ASSERT_EQ(Code(Utf8ToWide(On(Create, "ZTAB")), d), 0) << LastMessage;
                TQVLQuery x(nullptr), z(nullptr);
                for (auto [q, table] : {std::pair{&x, "XTAB"}, std::pair{&z, "ZTAB"}}) {
                    q->SetInMemory(!d);
                    q->SetDatabaseName(d ? DiskName : MemName);
                    q->SetSQL(Utf8ToWide(On(c.Statement, table)));
                    q->Prepare();
                }
                if (inTransaction) {
                    ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
                }
                int32_t events = 0;
                for (const auto& row : c.Rows) {
                    const auto straight = RunRow(x, row);
                    db.BeforeInsertRecord = [&](TDataSet*, const WideString&,
                                                const TQVLArrayOfTQVLVariant&, bool&) { ++events; };
                    const auto throughFields = RunRow(z, row);
                    db.BeforeInsertRecord = nullptr;
                    EXPECT_EQ(straight, throughFields) << row.at(0);
                }
                EXPECT_GT(events, 0);
                if (inTransaction) {
                    ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
                }
                x.UnPrepare();
                z.UnPrepare();
                const std::string audit = Audit(u"XTAB", d);
                EXPECT_NE(audit.find('|'), std::string::npos) << "rows went in";
                EXPECT_EQ(audit, Audit(u"ZTAB", d));
                ASSERT_EQ(Code(u"DROP TABLE XTAB", d), 0) << LastMessage;
                ASSERT_EQ(Code(u"DROP TABLE ZTAB", d), 0) << LastMessage;
            }
        }
    }
}

// A kept INSERT meets its table altered between two runs: the next run writes the row by the
// table's new layout (the plan of the old one is not used again), and a column dropped from
// under it fails as a new statement fails.
TEST_F(InsertValuesPlan, APlanFollowsTheTableAcrossAlter) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE P (K INTEGER, V VARCHAR(4))", d), 0) << LastMessage;
        TQVLQuery q(nullptr);
        q.SetInMemory(!d);
        q.SetDatabaseName(d ? DiskName : MemName);
        q.SetSQL(u"INSERT INTO P (K, V) VALUES (:k, :v)");
        q.Prepare();
        const auto run = [&](int64_t K, const char* V) {
            q.ParamByName(u"k")->SetAsLargeInt(K);
            q.ParamByName(u"v")->SetAsString(V);
            q.ExecSQL();
        };
        run(1, "one");
        ASSERT_EQ(Code(u"ALTER TABLE P ADD (X SMALLINT DEFAULT 9)", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"ALTER TABLE P MODIFY (V VARCHAR(8))", d), 0) << LastMessage;
        run(2, "twotwotwo");
        EXPECT_EQ(Ours("SELECT K, V, X FROM P ORDER BY K", d),
                  (std::vector<difftest::Row>{
                      {difftest::Value("1"), difftest::Value("one"), difftest::Value("9")},
                      {difftest::Value("2"), difftest::Value("twotwotw"), difftest::Value("9")}}));
        ASSERT_EQ(Code(u"ALTER TABLE P DROP (V)", d), 0) << LastMessage;
        EXPECT_THROW(run(3, "three"), EQVLException);
        q.UnPrepare();
        EXPECT_EQ(Count("P", d), 2);
        EXPECT_EQ(Code(u"DROP TABLE P", d), 0) << LastMessage;
    }
}

} // namespace
} // namespace qvl::dmltest
