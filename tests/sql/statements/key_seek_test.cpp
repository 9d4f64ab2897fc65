// Key seeks of restricted cursors: a condition that pins one key of a unique index is answered
// by a seek on that key, and a range or an equality on an index's leading fields by a walk of
// the index from its first key to its last bound, instead of a visible-record set. The visible-record set is the oracle:
// every statement runs with seeks allowed and with seeks switched off, on the memory and the
// disk database, and must give the same rows, the same errors, the same counts and leave the
// same tables; plain cases are also checked against SQLite.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "sql/operators/table_operator.h"
#include "storage/table/table_data.h"
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"
#include "tests/support/counting_cursor.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;

// Switches key seeks off for the life of the object.
struct TNoKeySeek {
    TNoKeySeek() { TQVLTableData::SetKeySeekAllowed(false); }
    ~TNoKeySeek() { TQVLTableData::SetKeySeekAllowed(true); }
};

// What a statement gave: its rows, or the native code it raised.
struct TOutcome {
    std::vector<Row> Rows;
    int32_t Code = 0;
    bool operator==(const TOutcome& O) const { return Code == O.Code && Rows == O.Rows; }
};

std::string Show(const TOutcome& O) {
    std::string s = "code " + std::to_string(O.Code) + ":";
    for (const Row& r : O.Rows) {
        s += " (";
        for (const Value& v : r) s += (v ? *v : "NULL") + ",";
        s += ")";
    }
    return s;
}

class KeySeekTest : public testkit::SQLQueryTest {
protected:
    // The integer columns of the one row Sql gives in a second session on the disk database,
    // opened and run on a thread of its own; empty, with Error, when it fails.
    std::vector<int64_t> OtherSessionReads(const std::u16string& Sql, std::string& Error) {
        std::vector<int64_t> values;
        std::thread([&] {
            try {
                auto other = DiskSession("KSK_OTHER");
                TQVLQuery q(nullptr);
                q.SetDatabaseName("KSK_OTHER");
                q.SetSQL(Sql);
                q.Open();
                for (int32_t i = 0; i < q.FieldCount(); ++i)
                    values.push_back(q.Fields(i)->GetAsInteger());
                q.Close();
                other->Close();
            } catch (const std::exception& e) {
                Error = e.what();
            }
        }).join();
        return values;
    }
    void SetUp() override {
        StartRunner("KSK");
        // I, L, F, D and V each with a unique index (V ignoring case), X with a descending
        // unique one, (A, B) unique over both, N with a plain index; NULLs in every column.
        difftest::Table k{"K",
                          {{"I", "INTEGER"},
                           {"L", "LARGEINT"},
                           {"F", "FLOAT"},
                           {"D", "DATE"},
                           {"V", "VARCHAR(10)"},
                           {"X", "INTEGER"},
                           {"A", "INTEGER"},
                           {"B", "VARCHAR(5)"},
                           {"N", "INTEGER"}},
                          {{"I", "UNIQUE"},
                           {"L", "UNIQUE"},
                           {"F", "UNIQUE"},
                           {"D", "UNIQUE"},
                           {"V", "UNIQUE", "NOCASE"},
                           {"X", "UNIQUE", "DESC"},
                           {"A", "B", "UNIQUE"},
                           {"N"}},
                          {}};
        auto num = [](int64_t v) { return Value(std::to_string(v)); };
        for (int i = 0; i < FRows; ++i) {
            Row r;
            r.push_back(i == 23 ? Value() : num(i * 2));
            r.push_back(i == 22 ? Value() : num(int64_t{5000000000} + i * 7));
            r.push_back(i == 21 ? Value() : Value(std::to_string(i) + ".25"));
            char date[16];
            if (i < 24)
                std::snprintf(date, sizeof date, "2024-01-%02d", i + 1);
            else
                std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2025 + i / 336,
                              1 + (i / 28) % 12, 1 + i % 28);
            r.push_back(i == 20 ? Value() : Value(date));
            const char* words[] = {"alpha", "Beta", "gamma", "delta"};
            r.push_back(i == 19 ? Value() : Value(std::string(words[i % 4]) + std::to_string(i)));
            r.push_back(i == 18 ? Value() : num(100 - i));
            r.push_back(num(i % 3));
            char b[16];
            std::snprintf(b, sizeof b, "z%03d", i);
            r.push_back(Value(i < 24 ? std::string(1, static_cast<char>('a' + i / 3)) : b));
            r.push_back(i % 5 == 0 ? Value() : num(i % 4));
            k.Rows.push_back(r);
        }
        R->Load(k);
    }

    // Rows of K: a few for the seeks of one key; enough for the ranges that an index walk
    // serves (a range the index estimates large for the table is read by a scan).
    int32_t FRows = 24;

    TOutcome Run(const std::string& Sql, bool Disk) {
        TOutcome o;
        try {
            o.Rows = R->Ours(Sql, Disk);
        } catch (const EQVLException& e) {
            o.Code = e.NativeError();
        }
        return o;
    }

    // The statement with seeks and without, on both databases: the same outcome each time.
    void Same(const std::string& Sql) {
        for (bool disk : {false, true}) {
            const TOutcome seek = Run(Sql, disk);
            TOutcome set;
            {
                TNoKeySeek off;
                set = Run(Sql, disk);
            }
            EXPECT_EQ(seek, set) << Sql << (disk ? " (disk)" : " (memory)") << "\n  seek: "
                                 << Show(seek) << "\n  set:  " << Show(set);
        }
    }

    // A change, run on two copies of the table (seeks on one, off on the other) on both
    // databases: the same rows affected and the same table afterwards.
    void SameChange(const std::string& Sql) {
        for (bool disk : {false, true}) {
            std::vector<Row> after[2];
            int32_t affected[2] = {-1, -1};
            for (int seek = 0; seek < 2; ++seek) {
                const std::string copy = "K" + std::to_string(seek);
                Exec("DROP TABLE " + copy, disk, true);
                Exec("SELECT * INTO " + copy + " FROM K", disk);
                Exec("CREATE UNIQUE INDEX " + copy + "_I ON " + copy + " (I)", disk);
                Exec("CREATE UNIQUE INDEX " + copy + "_V ON " + copy + " (V NOCASE)", disk);
                std::string statement = Sql;
                for (size_t p; (p = statement.find("%T")) != std::string::npos;)
                    statement.replace(p, 2, copy);
                std::unique_ptr<TNoKeySeek> off;
                if (seek == 0) off = std::make_unique<TNoKeySeek>();
                affected[seek] = Exec(statement, disk, true);
                off.reset();
                after[seek] = R->Ours("SELECT * FROM " + copy + " ORDER BY I, N", disk);
            }
            EXPECT_EQ(affected[0], affected[1]) << Sql << (disk ? " (disk)" : " (memory)");
            EXPECT_EQ(after[0], after[1]) << Sql << (disk ? " (disk)" : " (memory)");
        }
    }

    // Runs a statement that returns no rows; its rows affected (-1 after a refusal when
    // Quiet, else the refusal fails the test).
    int32_t Exec(const std::string& Sql, bool Disk, bool Quiet = false) {
        auto q = Query(Utf8ToWide(Sql), Disk);
        try {
            q->ExecSQL();
        } catch (const EQVLException& e) {
            if (!Quiet) ADD_FAILURE() << Sql << ": " << e.what();
            return -1;
        }
        return q->RowsAffected();
    }
};

TEST_F(KeySeekTest, PointSelectsAgreeWithTheVisibleRecordSet) {
    const char* const cases[] = {
        // integers: present, missing, the NULL key, a number the key cannot hold, a residual
        "SELECT I, N FROM K WHERE I = 10",
        "SELECT * FROM K WHERE I = 11",
        "SELECT * FROM K WHERE I = -4",
        "SELECT * FROM K WHERE I = NULL",
        "SELECT * FROM K WHERE I IS NULL",
        "SELECT * FROM K WHERE I = 10.5",
        "SELECT * FROM K WHERE I = 4294967306",
        "SELECT * FROM K WHERE I = 2147483648",
        "SELECT * FROM K WHERE I = -2147483649",
        "SELECT * FROM K WHERE I = 2147483647",
        "SELECT I, X FROM K WHERE I = 10 AND X > 200",
        "SELECT I, X FROM K WHERE 10 = I AND X < 200",
        "SELECT I FROM K WHERE I = 10 AND I = 12",
        "SELECT I FROM K WHERE I = 10 AND I >= 10 AND I < 11",
        "SELECT I FROM K WHERE I = 10 AND N = 1",
        "SELECT I FROM K WHERE I = 10 OR I = 12",
        // large integers, floats, dates
        "SELECT I, L FROM K WHERE L = 5000000035",
        "SELECT I, L FROM K WHERE L = 5000000036",
        "SELECT I, F FROM K WHERE F = 7.25",
        "SELECT I, F FROM K WHERE F = 7.5",
        "SELECT I, D FROM K WHERE D = '2024-01-09'",
        "SELECT I, D FROM K WHERE D = '2024-02-09'",
        // a case-insensitive unique index: any case finds the one row
        "SELECT I, V FROM K WHERE V = 'gamma6'",
        "SELECT I, V FROM K WHERE V = 'GAMMA6'",
        "SELECT I, V FROM K WHERE V = 'beta5'",
        "SELECT I, V FROM K WHERE V = ''",
        "SELECT I, V FROM K WHERE V = 'gamma6' AND I = 12",
        // descending, two columns (one given: the set; both: the set of the merged pair)
        "SELECT I, X FROM K WHERE X = 90",
        "SELECT I, A, B FROM K WHERE A = 1 AND B = 'c'",
        "SELECT I, A, B FROM K WHERE A = 1",
        // ranges and plain indexes keep the set
        "SELECT I FROM K WHERE I BETWEEN 6 AND 14",
        "SELECT I FROM K WHERE I >= 14 AND I < 6",
        "SELECT I FROM K WHERE I > 10 AND I < 10",
        "SELECT I FROM K WHERE N = 2",
        // aggregates, DISTINCT, TOP and ORDER BY over a seek
        "SELECT COUNT(*), SUM(N) FROM K WHERE I = 10",
        "SELECT DISTINCT N FROM K WHERE V = 'alpha4'",
        "SELECT TOP 1 I FROM K WHERE I = 10 ORDER BY I DESC",
        "SELECT I FROM K WHERE L = 5000000035 ORDER BY X",
        // a sub-query probing by key
        "SELECT I FROM K WHERE N = (SELECT N FROM K WHERE I = 14)",
        "SELECT I FROM K O WHERE EXISTS (SELECT * FROM K WHERE I = O.I + 2)",
    };
    for (const char* sql : cases) Same(sql);
    // The plain ones against SQLite as well.
    for (const char* sql : {"SELECT I, N FROM K WHERE I = 10", "SELECT * FROM K WHERE I = 11",
                            "SELECT I, X FROM K WHERE I = 10 AND X > 200",
                            "SELECT I, L FROM K WHERE L = 5000000035",
                            "SELECT I, F FROM K WHERE F = 7.25",
                            "SELECT I, A, B FROM K WHERE A = 1 AND B = 'c'"})
        EXPECT_EQ(R->Check({sql, "", {}, "", {}}), "") << sql;
}

TEST_F(KeySeekTest, ALiveResultOfOneKeyHoldsNoVisibleRecordSet) {
    testkit::CountedSourceCursors counted;
    for (bool disk : {false, true}) {
        counted.Clear();
        auto q = Query(u"SELECT I, N FROM K WHERE I = 10", disk, true);
        q->Open();
        ASSERT_FALSE(counted.Counters.empty());
        TQVLCursor& cursor = counted.Counters.back()->Inner();
        EXPECT_TRUE(cursor.FKeySeek.Active);
        EXPECT_EQ(q->RecordCount(), 1);
        EXPECT_EQ(q->FieldByName(u"I")->GetAsInteger(), 10);
        q->Next();
        EXPECT_TRUE(q->Eof());
        q->Prior();
        EXPECT_EQ(q->FieldByName(u"I")->GetAsInteger(), 10);
        // A record number needs the set: the seek's record becomes it.
        EXPECT_EQ(q->RecNo(), 1);
        EXPECT_FALSE(cursor.FKeySeek.Active);
        q->Close();
    }
}

TEST_F(KeySeekTest, EditsThroughALiveResultKeepTheirPlace) {
    for (bool disk : {false, true}) {
        for (bool seek : {true, false}) {
            std::unique_ptr<TNoKeySeek> off;
            if (!seek) off = std::make_unique<TNoKeySeek>();
            Exec("DROP TABLE E", disk, true);
            Exec("CREATE TABLE E (I INTEGER, N INTEGER)", disk);
            Exec("CREATE UNIQUE INDEX E_I ON E (I)", disk);
            Exec("INSERT INTO E VALUES (1, 10)", disk);
            Exec("INSERT INTO E VALUES (2, 20)", disk);
            auto q = Query(u"SELECT * FROM E WHERE I = 2", disk, true);
            q->Open();
            ASSERT_EQ(q->RecordCount(), 1);
            q->Edit();
            q->FieldByName(u"N")->SetAsInteger(21);
            q->Post();
            EXPECT_EQ(q->FieldByName(u"N")->GetAsInteger(), 21);
            // The changed key leaves the view; an appended row that passes joins it.
            q->Edit();
            q->FieldByName(u"I")->SetAsInteger(3);
            q->Post();
            q->Append();
            q->FieldByName(u"I")->SetAsInteger(2);
            q->FieldByName(u"N")->SetAsInteger(22);
            q->Post();
            std::vector<int32_t> seen;
            for (q->First(); !q->Eof(); q->Next()) seen.push_back(q->FieldByName(u"N")->GetAsInteger());
            EXPECT_EQ(seen, std::vector<int32_t>({22})) << (disk ? "disk" : "memory") << seek;
            q->Delete();
            EXPECT_EQ(q->RecordCount(), 0) << (disk ? "disk" : "memory") << seek;
            q->Close();
            EXPECT_EQ(R->Ours("SELECT I, N FROM E ORDER BY I", disk),
                      (std::vector<Row>{{Value("1"), Value("10")}, {Value("3"), Value("21")}}));
        }
    }
}

TEST_F(KeySeekTest, ChangesByKeyAgreeWithTheVisibleRecordSet) {
    for (const char* sql : {
             "UPDATE %T SET N = 7 WHERE I = 10",
             "UPDATE %T SET N = N + 1 WHERE I = 10",
             "UPDATE %T SET N = 7 WHERE I = 11",
             "UPDATE %T SET N = 7 WHERE I = 10 AND N = 3",
             "UPDATE %T SET I = 11 WHERE I = 10",
             "UPDATE %T SET I = 12 WHERE I = 10",
             "UPDATE %T SET N = 1 WHERE V = 'DELTA3'",
             "DELETE FROM %T WHERE I = 10",
             "DELETE FROM %T WHERE I = 10 AND N = 2",
             "DELETE FROM %T WHERE I IS NULL",
             "DELETE FROM %T WHERE V = 'ALPHA0'",
             "DELETE FROM %T WHERE I = 10.5",
         })
        SameChange(sql);
}

TEST_F(KeySeekTest, ASessionSeesItsOwnUncommittedRowsByKey) {
    for (bool disk : {false, true}) {
        for (bool seek : {true, false}) {
            std::unique_ptr<TNoKeySeek> off;
            if (!seek) off = std::make_unique<TNoKeySeek>();
            const std::string where = disk ? " (disk)" : " (memory)";
            Exec("START TRANSACTION", disk);
            Exec("INSERT INTO K VALUES (1001, 1, 1001.5, '2030-01-01', 'new', 1001, 9, 'z', 5)",
                 disk);
            Exec("UPDATE K SET N = 9 WHERE I = 10", disk);
            Exec("DELETE FROM K WHERE I = 12", disk);
            EXPECT_EQ(R->Ours("SELECT N FROM K WHERE I = 1001", disk), std::vector<Row>{{Value("5")}})
                << where;
            EXPECT_EQ(R->Ours("SELECT N FROM K WHERE I = 10", disk), std::vector<Row>{{Value("9")}})
                << where;
            EXPECT_TRUE(R->Ours("SELECT N FROM K WHERE I = 12", disk).empty()) << where;
            if (disk) {
                // Another session (on a thread of its own) reads the committed rows only.
                std::string error;
                const auto got =
                    OtherSessionReads(u"SELECT COUNT(*) FROM K WHERE I = 1001 OR I = 12", error);
                EXPECT_EQ(got, (std::vector<int64_t>{1})) << error;
            }
            Exec("ROLLBACK", disk);
            EXPECT_EQ(R->Ours("SELECT N FROM K WHERE I = 12", disk).size(), 1u) << where;
            EXPECT_TRUE(R->Ours("SELECT N FROM K WHERE I = 1001", disk).empty()) << where;
        }
    }
}

class KeyRangeTest : public KeySeekTest {
protected:
    void SetUp() override {
        FRows = 130;
        KeySeekTest::SetUp();
    }
};

TEST_F(KeyRangeTest, RangesAgreeWithTheVisibleRecordSet) {
    const char* const cases[] = {
        // integers: closed, open, one-sided, empty, reversed, outside the rows, NULL bounds
        "SELECT I, N FROM K WHERE I BETWEEN 6 AND 14",
        "SELECT I FROM K WHERE I >= 6 AND I < 14",
        "SELECT I FROM K WHERE I > 6 AND I <= 14",
        "SELECT I FROM K WHERE I > 40",
        "SELECT I FROM K WHERE I < 5",
        "SELECT I FROM K WHERE I >= 14 AND I < 6",
        "SELECT I FROM K WHERE I > 10 AND I < 10",
        "SELECT I FROM K WHERE I >= 10 AND I <= 10",
        "SELECT I FROM K WHERE I BETWEEN 100 AND 200",
        "SELECT I FROM K WHERE I > NULL",
        "SELECT I FROM K WHERE I BETWEEN NULL AND 10",
        "SELECT I FROM K WHERE I > 6.5 AND I < 13.5",
        // residual conditions on every row the walk gives
        "SELECT I, N FROM K WHERE I BETWEEN 6 AND 30 AND N = 2",
        "SELECT I, X FROM K WHERE I > 4 AND X < 95",
        "SELECT I FROM K WHERE I > 4 AND V LIKE 'a%'",
        "SELECT I FROM K WHERE I > 4 AND N IS NULL",
        // large integers, floats, dates
        "SELECT I, L FROM K WHERE L > 5000000035 AND L <= 5000000070",
        "SELECT I, F FROM K WHERE F BETWEEN 3.25 AND 9",
        "SELECT I, F FROM K WHERE F < 2.5",
        "SELECT I, D FROM K WHERE D >= '2024-01-05' AND D < '2024-01-11'",
        // a case-insensitive index: bounds in any case
        "SELECT I, V FROM K WHERE V > 'beta' AND V < 'delta'",
        "SELECT I, V FROM K WHERE V >= 'BETA' AND V <= 'Delta'",
        "SELECT I, V FROM K WHERE V > 'GAMMA'",
        // a descending index, walked in its own order and in record order
        "SELECT I, X FROM K WHERE X BETWEEN 85 AND 95",
        "SELECT I, X FROM K WHERE X > 90 ORDER BY X",
        "SELECT I, X FROM K WHERE X < 90 AND X > 80 ORDER BY X DESC",
        // a plain index: an equality and a range, NULLs never in either
        "SELECT I, N FROM K WHERE N = 2",
        "SELECT I, N FROM K WHERE N = 2 ORDER BY N",
        "SELECT I, N FROM K WHERE N >= 1 AND N < 3",
        "SELECT I, N FROM K WHERE N < 2 ORDER BY N",
        // two columns: a prefix, a prefix and a range on the next column, the next alone
        "SELECT I, A, B FROM K WHERE A = 1",
        "SELECT I, A, B FROM K WHERE A = 1 AND B > 'c'",
        "SELECT I, A, B FROM K WHERE A = 2 AND B BETWEEN 'b' AND 'f'",
        "SELECT I, A, B FROM K WHERE A >= 1 AND A < 2",
        "SELECT I, A, B FROM K WHERE B > 'g'",
        // filters an index does not serve alone keep the set
        "SELECT I FROM K WHERE I < 6 OR I > 40",
        "SELECT I FROM K WHERE I + 1 > 30",
        // BETWEEN walks as the two comparisons do: reversed and NULL bounds, fractions, text
        // in any case, a descending index, NOT BETWEEN by the filter
        "SELECT I FROM K WHERE I BETWEEN 14 AND 6",
        "SELECT I FROM K WHERE I BETWEEN 10 AND NULL",
        "SELECT I FROM K WHERE I BETWEEN 6.5 AND 13.5",
        "SELECT I FROM K WHERE I BETWEEN 6 AND 13.5",
        "SELECT I FROM K WHERE I NOT BETWEEN 6 AND 200",
        "SELECT I, L FROM K WHERE L BETWEEN 5000000035 AND 5000000070",
        "SELECT I, D FROM K WHERE D BETWEEN '2024-01-05' AND '2024-01-11'",
        "SELECT I, V FROM K WHERE V BETWEEN 'BETA' AND 'delta'",
        "SELECT I, V FROM K WHERE V BETWEEN 'gamma' AND 'Beta'",
        "SELECT I, X FROM K WHERE X BETWEEN 95 AND 85",
        "SELECT I, X FROM K WHERE X BETWEEN 85 AND 95 ORDER BY X DESC",
        "SELECT I, N FROM K WHERE N BETWEEN 1 AND 2 AND I BETWEEN 4 AND 60",
        // the index's order through ORDER BY, aggregates, DISTINCT, TOP
        "SELECT I FROM K WHERE I BETWEEN 6 AND 30 ORDER BY I",
        "SELECT COUNT(*), SUM(N), MIN(I), MAX(I) FROM K WHERE I >= 6 AND I < 30",
        "SELECT DISTINCT N FROM K WHERE I > 10",
        "SELECT TOP 3 I FROM K WHERE I > 10 ORDER BY I",
        "SELECT I FROM K WHERE N = (SELECT MAX(N) FROM K WHERE I BETWEEN 2 AND 8)",
        "SELECT I FROM K O WHERE EXISTS (SELECT * FROM K WHERE I > O.I AND I < O.I + 3)",
    };
    for (const char* sql : cases) Same(sql);
    for (const char* sql : {"SELECT I, N FROM K WHERE I BETWEEN 6 AND 14",
                            "SELECT I FROM K WHERE I > 6 AND I <= 14",
                            "SELECT I FROM K WHERE I >= 14 AND I < 6",
                            "SELECT I, L FROM K WHERE L > 5000000035 AND L <= 5000000070",
                            "SELECT I, F FROM K WHERE F BETWEEN 3.25 AND 9",
                            "SELECT I, D FROM K WHERE D >= '2024-01-05' AND D < '2024-01-11'",
                            "SELECT I, N FROM K WHERE N = 2", "SELECT I, A, B FROM K WHERE A = 1",
                            "SELECT I, A, B FROM K WHERE A = 2 AND B BETWEEN 'b' AND 'f'",
                            "SELECT I, X FROM K WHERE X BETWEEN 85 AND 95",
                            "SELECT I FROM K WHERE I BETWEEN 14 AND 6",
                            "SELECT I FROM K WHERE I BETWEEN 6 AND 13.5",
                            "SELECT I, L FROM K WHERE L BETWEEN 5000000035 AND 5000000070",
                            "SELECT I, X FROM K WHERE X BETWEEN 95 AND 85",
                            "SELECT I, N FROM K WHERE N BETWEEN 1 AND 2 AND I BETWEEN 4 AND 60"})
        EXPECT_EQ(R->Check({sql, "", {}, "", {}}), "") << sql;

    // A live result walks the index and moves over the walked records both ways.
    testkit::CountedSourceCursors counted;
    for (bool disk : {false, true}) {
        for (const char16_t* sql : {u"SELECT I, N FROM K WHERE I >= 6 AND I <= 14",
                                    u"SELECT I, N FROM K WHERE I BETWEEN 6 AND 14",
                                    u"SELECT I, N FROM K WHERE I > 5 AND I < 15 AND N <> 7"}) {
            counted.Clear();
            auto q = Query(sql, disk, true);
            q->Open();
            ASSERT_FALSE(counted.Counters.empty());
            TQVLCursor& cursor = counted.Counters.back()->Inner();
            EXPECT_TRUE(cursor.FKeySeek.Active) << disk << WideToUtf8(sql);
            std::vector<int32_t> seen;
            for (; !q->Eof(); q->Next()) seen.push_back(q->FieldByName(u"I")->GetAsInteger());
            EXPECT_EQ(seen, std::vector<int32_t>({6, 8, 10, 12, 14}));
            q->Prior();
            EXPECT_EQ(q->FieldByName(u"I")->GetAsInteger(), 12);
            q->First();
            EXPECT_EQ(q->FieldByName(u"I")->GetAsInteger(), 6);
            q->Last();
            EXPECT_EQ(q->FieldByName(u"I")->GetAsInteger(), 14);
            EXPECT_EQ(q->RecordCount(), 5);
            // A record number needs the set: the walk's records become it, in the same order.
            EXPECT_EQ(q->RecNo(), 5);
            EXPECT_FALSE(cursor.FKeySeek.Active);
            q->Prior();
            EXPECT_EQ(q->FieldByName(u"I")->GetAsInteger(), 12);
            q->Close();
        }
    }
}

// Enough rows that one key of a plain index (and the leading field of a compound one) runs
// over many leaves: an equality's walk ends where the run ends, in either direction.
class KeyRunTest : public KeySeekTest {
protected:
    void SetUp() override {
        FRows = 1500;
        KeySeekTest::SetUp();
    }
};

TEST_F(KeyRunTest, EqualitiesOverManyLeavesEndWithTheirRun) {
    const char* const cases[] = {
        "SELECT I, N FROM K WHERE N = 2 ORDER BY N",
        "SELECT COUNT(*), SUM(I) FROM K WHERE N = 3",
        "SELECT I, A, B FROM K WHERE A = 1 ORDER BY A, B",
        "SELECT I FROM K WHERE A = 2 AND B > 'z1400'",
        "SELECT I FROM K WHERE N = 7",
        "SELECT I, X FROM K WHERE X = -1399",
        "SELECT I FROM K WHERE I = 2998",
    };
    for (const char* sql : cases) {
        Same(sql);
        EXPECT_EQ(R->Check({sql, "", {}, "", {}}), "") << sql;
    }
    // A live result of one key's run, read forwards and then backwards from its end.
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT I, N FROM K WHERE N = 1 ORDER BY N", disk, true);
        q->Open();
        std::vector<int32_t> forward, backward;
        for (; !q->Eof(); q->Next()) forward.push_back(q->FieldByName(u"I")->GetAsInteger());
        for (q->Last(); !q->Bof(); q->Prior())
            backward.push_back(q->FieldByName(u"I")->GetAsInteger());
        q->Close();
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(forward.size(), 300u) << disk;
        EXPECT_EQ(forward, backward) << disk;
    }
}

// Ranges whose walk crosses many leaves, or ends inside one, at its edge or past the last
// (the walk takes the entries of a leaf together), also inside a transaction whose own
// uncommitted deletes and key changes lie in the range.
TEST_F(KeyRunTest, RangesOverManyLeavesAgreeWithTheVisibleRecordSet) {
    const char* const cases[] = {
        "SELECT COUNT(*), SUM(I) FROM K WHERE I >= 2 AND I < 2990",
        "SELECT I FROM K WHERE I > 600 AND I <= 1900",
        "SELECT I FROM K WHERE I >= 1000",
        "SELECT I FROM K WHERE I BETWEEN 1 AND 3",
        "SELECT I, X FROM K WHERE X BETWEEN -1300 AND -100",
        "SELECT COUNT(*), MIN(I), MAX(I) FROM K WHERE X < -200",
        "SELECT I FROM K WHERE A = 1 AND B BETWEEN 'z0100' AND 'z1300'",
    };
    for (const char* sql : cases) {
        Same(sql);
        EXPECT_EQ(R->Check({sql, "", {}, "", {}}), "") << sql;
    }
    for (bool disk : {false, true}) {
        for (bool seek : {true, false}) {
            std::unique_ptr<TNoKeySeek> off;
            if (!seek) off = std::make_unique<TNoKeySeek>();
            const std::string where = disk ? " (disk)" : " (memory)";
            Exec("START TRANSACTION", disk);
            Exec("DELETE FROM K WHERE I >= 700 AND I < 760", disk);
            Exec("UPDATE K SET I = I + 1 WHERE I >= 1200 AND I < 1240", disk);
            EXPECT_EQ(R->Ours("SELECT COUNT(*), SUM(I) FROM K WHERE I >= 2 AND I < 2990", disk),
                      (std::vector<Row>{{Value("1463"), Value("2211634")}}))
                << where << seek;
            EXPECT_EQ(R->Ours("SELECT COUNT(*) FROM K WHERE I > 1199 AND I < 1241", disk),
                      (std::vector<Row>{{Value("21")}}))
                << where << seek;
            Exec("ROLLBACK", disk);
        }
    }
}

// A live result walked back and forth, stepping past its last row again and again: the step
// past the last record a seek or a walk holds is answered without the table, and must leave the
// cursor where the table's own answer leaves it.
TEST_F(KeyRangeTest, LiveResultsStepPastTheirEndAsTheVisibleRecordSetDoes) {
    // One row, a range of five, a key that no row has and a range that holds none.
    const char16_t* const cases[] = {
        u"SELECT I FROM K WHERE I = 40",
        u"SELECT I FROM K WHERE I >= 20 AND I < 30",
        u"SELECT I FROM K WHERE I = 41",
        u"SELECT I FROM K WHERE I > 40 AND I < 42",
    };
    const auto walk = [&](const char16_t* Sql, bool Disk, bool& Seeking) {
        testkit::CountedSourceCursors counted;
        auto q = Query(Sql, Disk, true);
        q->Open();
        std::string seen;
        const auto note = [&](const char* Step) {
            seen += std::string(Step) + (q->Bof() ? "^" : "") + (q->Eof() ? "$" : "") +
                    (q->IsEmpty() ? "-" : std::to_string(q->FieldByName(u"I")->GetAsInteger())) +
                    " ";
        };
        note("open");
        for (int i = 0; i < 7; ++i) {
            q->Next();
            note("next");
        }
        Seeking = !counted.Counters.empty() && counted.Counters.back()->Inner().FKeySeek.Active;
        for (const char* step : {"prior", "next", "next", "prior", "prior", "last", "next",
                                 "first", "prior", "next", "last", "prior", "next", "next"}) {
            const std::string s = step;
            if (s == "prior") q->Prior();
            else if (s == "next") q->Next();
            else if (s == "first") q->First();
            else q->Last();
            note(step);
        }
        q->Close();
        return seen;
    };
    for (const char16_t* sql : cases) {
        for (bool disk : {false, true}) {
            bool seeking = false, unused = false;
            const std::string withSeek = walk(sql, disk, seeking);
            std::string withSet;
            {
                TNoKeySeek off;
                withSet = walk(sql, disk, unused);
            }
            const std::string where = WideToUtf8(sql) + (disk ? " (disk)" : " (memory)");
            EXPECT_TRUE(seeking) << where;
            EXPECT_EQ(withSeek, withSet) << where;
        }
    }
}

TEST_F(KeySeekTest, ChangesByRangeAgreeWithTheVisibleRecordSet) {
    // Ranges of a row or two, which the index walk serves on this small table, and a wider one
    // read by a scan; changes that move keys through the range walked.
    for (const char* sql : {
             "UPDATE %T SET N = 7 WHERE I >= 6 AND I <= 8",
             "UPDATE %T SET I = I + 1 WHERE I >= 6 AND I < 10",
             "UPDATE %T SET I = I + 2 WHERE I > 4 AND I < 8",
             "UPDATE %T SET N = N + 1 WHERE I > 8 AND I <= 12 AND N = 2",
             "DELETE FROM %T WHERE I >= 6 AND I <= 8",
             "DELETE FROM %T WHERE I BETWEEN 6 AND 8",
             "DELETE FROM %T WHERE V >= 'ALPHA' AND V < 'ALPHA1'",
             "DELETE FROM %T WHERE I > 10",
         })
        SameChange(sql);
}

TEST_F(KeyRangeTest, ARangeShowsOwnUncommittedRowsAndNotOthers) {
    for (bool disk : {false, true}) {
        for (bool seek : {true, false}) {
            std::unique_ptr<TNoKeySeek> off;
            if (!seek) off = std::make_unique<TNoKeySeek>();
            const std::string where = std::string(disk ? " (disk)" : " (memory)") +
                                      (seek ? " seek" : " set");
            const std::string range = "SELECT I, N FROM K WHERE I >= 8 AND I < 16";
            Exec("START TRANSACTION", disk);
            Exec("INSERT INTO K VALUES (9, 1, 1001.5, '2030-01-01', 'new', 1001, 9, 'z', 5)",
                 disk);
            Exec("UPDATE K SET N = 9 WHERE I = 10", disk);
            Exec("UPDATE K SET I = 41 WHERE I = 14", disk);
            Exec("UPDATE K SET I = 15 WHERE I = 30", disk);
            Exec("DELETE FROM K WHERE I = 12", disk);
            std::vector<std::string> keys;
            for (const Row& r : R->Ours(range + " ORDER BY I", disk)) keys.push_back(*r[0]);
            EXPECT_EQ(keys, (std::vector<std::string>{"8", "9", "10", "15"})) << where;
            EXPECT_EQ(R->Ours("SELECT N FROM K WHERE I > 9 AND I < 11", disk),
                      std::vector<Row>{{Value("9")}})
                << where;
            if (disk) {
                // Another session (on a thread of its own) reads the committed rows only.
                std::string error;
                const auto got = OtherSessionReads(
                    u"SELECT COUNT(*), SUM(I) FROM K WHERE I >= 8 AND I < 16", error);
                EXPECT_EQ(got, (std::vector<int64_t>{4, 8 + 10 + 12 + 14})) << error << where;
            }
            Exec("ROLLBACK", disk);
            keys.clear();
            for (const Row& r : R->Ours(range, disk)) keys.push_back(*r[0]);
            EXPECT_EQ(keys, (std::vector<std::string>{"8", "10", "12", "14"})) << where;
        }
    }
}

namespace kept {

// One run's parameter value: an integer, a number with a fraction, text or NULL.
struct TArg {
    enum { Int, Large, Real, Text, Null } Kind;
    int64_t I = 0;
    double F = 0;
    std::string S;
};

void Bind(TQVLQuery& Q, const TArg& A, int32_t Index = 0) {
    TParam* p = Q.Params().Items(Index);
    switch (A.Kind) {
    case TArg::Int: p->SetAsInteger(static_cast<int32_t>(A.I)); break;
    case TArg::Large: p->SetAsLargeInt(A.I); break;
    case TArg::Real: p->SetAsFloat(A.F); break;
    case TArg::Text: p->SetAsString(A.S); break;
    case TArg::Null: p->Clear(); break;
    }
}

std::vector<Row> Rows(TQVLQuery& Q) {
    std::vector<Row> rows;
    for (Q.First(); !Q.Eof(); Q.Next()) {
        Row r;
        for (int32_t i = 0; i < Q.FieldCount(); ++i)
            r.push_back(Q.Fields(i)->IsNull() ? Value() : Value(Q.Fields(i)->GetAsString()));
        rows.push_back(r);
    }
    return rows;
}

} // namespace kept

// Runs Kept once with the values Bind gives, and the same text made afresh by Fresh with seeks
// off: the kept run's outcome, then the oracle's.
template <typename TFresh, typename TBind>
std::pair<TOutcome, TOutcome> KeptAndFresh(TQVLQuery& Kept, TFresh Fresh, TBind Bind) {
    TOutcome got, want;
    try {
        Bind(Kept);
        Kept.Open();
        got.Rows = kept::Rows(Kept);
        Kept.Close();
    } catch (const EQVLException& e) {
        got.Code = e.NativeError();
        Kept.Close();
    }
    TNoKeySeek off;
    auto fresh = Fresh();
    try {
        Bind(*fresh);
        fresh->Open();
        want.Rows = kept::Rows(*fresh);
    } catch (const EQVLException& e) {
        want.Code = e.NativeError();
    }
    return {got, want};
}

// Runs Sql kept for Runs runs on memory and disk, run n bound by Bind(Q, n), and expects each
// run's outcome to be that of the same text made afresh by Make with seeks off.
template <typename TMake, typename TBind>
void ExpectKeptRunsAsFresh(const char16_t* Sql, size_t Runs, TMake Make, TBind Bind) {
    for (bool disk : {false, true}) {
        auto kept = Make(Sql, disk);
        kept->Prepare();
        for (size_t run = 0; run < Runs; ++run) {
            const auto [got, want] = KeptAndFresh(
                *kept, [&] { return Make(Sql, disk); }, [&](TQVLQuery& Q) { Bind(Q, run); });
            EXPECT_EQ(got, want)
                << WideToUtf8(Sql) << " run " << run << (disk ? " (disk)" : " (memory)")
                << "\n  kept:  " << Show(got) << "\n  fresh: " << Show(want);
        }
        kept->UnPrepare();
    }
}

// A kept statement seeks by each run's value: its key is written anew every run, whatever the
// last one held (a longer text, NULL, another type). A statement prepared afresh for every value
// with seeks off is the oracle.
TEST_F(KeySeekTest, KeptPointSeeksFollowEachRunsValue) {
    using kept::TArg;
    const std::vector<TArg> ints = {
        {TArg::Int, 10},      {TArg::Int, 11},       {TArg::Null},          {TArg::Int, 14},
        {TArg::Real, 0, 10.5}, {TArg::Real, 0, 12.0}, {TArg::Text, 0, 0, "16"}, {TArg::Large, 1LL << 33},
        {TArg::Int, -4},      {TArg::Int, 14},
    };
    const std::vector<TArg> texts = {
        {TArg::Text, 0, 0, "gamma10"}, {TArg::Text, 0, 0, "beta1"}, {TArg::Text, 0, 0, "ALPHA0"},
        {TArg::Text, 0, 0, ""},        {TArg::Null},                {TArg::Text, 0, 0, "Beta13"},
        {TArg::Text, 0, 0, "beta1x"},  {TArg::Text, 0, 0, "Beta1"},
    };
    struct TCase {
        const char16_t* Sql;
        const std::vector<TArg>* Args;
    };
    for (const TCase& c : {TCase{u"SELECT I, N FROM K WHERE I = :k", &ints},
                           TCase{u"SELECT I, V FROM K WHERE :k = I", &ints},
                           TCase{u"SELECT I, V FROM K WHERE V = :k", &texts},
                           TCase{u"SELECT I, X FROM K WHERE X = :k", &ints}}) {
        ExpectKeptRunsAsFresh(
            c.Sql, c.Args->size(), [&](const char16_t* Sql, bool Disk) { return Query(Sql, Disk); },
            [&](TQVLQuery& Q, size_t Run) { kept::Bind(Q, (*c.Args)[Run]); });
    }
}

// A kept point look-up follows the indexes of its table as they are made and dropped between
// its runs: the seek takes an index that serves its column once there is one, a plain one
// after a unique one, none once they are gone, and an index on another column never. A
// statement prepared afresh with seeks off is the oracle.
TEST_F(KeySeekTest, KeptPointSeeksFollowIndexesMadeAndDroppedBetweenRuns) {
    struct TStep {
        const char* Ddl; // run before the kept statement's run; empty: none
        int32_t Key;
    };
    const TStep steps[] = {
        {"", 10},
        {"CREATE UNIQUE INDEX KII ON KI (I)", 12},
        {"", 14},
        {"CREATE INDEX KIJ ON KI (J)", 16},
        {"DROP INDEX KI.KII", 18},
        {"CREATE INDEX KIN ON KI (I)", 20},
        {"INSERT INTO KI (I, J, V) VALUES (20, 1, 'twenty')", 20},
        {"DROP INDEX KI.KIN", 20},
        {"CREATE UNIQUE INDEX KII ON KI (J)", 22},
        {"DROP INDEX KI.KIJ", 24},
    };
    for (bool disk : {false, true}) {
        Query(u"CREATE TABLE KI (I INTEGER, J INTEGER, V VARCHAR(10))", disk)->ExecSQL();
        Query(u"INSERT INTO KI (I, J, V) SELECT I, X, V FROM K", disk)->ExecSQL();
        auto kept = Query(u"SELECT I, J, V FROM KI WHERE I = :k", disk);
        kept->Prepare();
        for (const TStep& step : steps) {
            if (*step.Ddl != 0) Query(Utf8ToWide(step.Ddl), disk)->ExecSQL();
            const auto [got, want] = KeptAndFresh(
                *kept, [&] { return Query(u"SELECT I, J, V FROM KI WHERE I = :k", disk); },
                [&](TQVLQuery& Q) { Q.ParamByName(u"k")->SetAsInteger(step.Key); });
            EXPECT_FALSE(got.Rows.empty()) << step.Ddl << (disk ? " (disk)" : " (memory)");
            EXPECT_EQ(got, want) << step.Ddl << (disk ? " (disk)" : " (memory)")
                                 << "\n  kept:  " << Show(got) << "\n  fresh: " << Show(want);
        }
        kept->UnPrepare();
        Query(u"DROP TABLE KI", disk)->ExecSQL();
    }
}

// A kept range walks by each run's bounds, whatever the last run's were: another type (a
// fraction, text, a large integer), NULL, an empty or reversed range, on an ascending, a
// descending and a case-insensitive index, its rows read as they come and counted by a
// grouping above them. A statement prepared afresh for every pair with seeks off is the oracle.
TEST_F(KeySeekTest, KeptRangesFollowEachRunsBounds) {
    using kept::TArg;
    using TPair = std::pair<TArg, TArg>;
    const std::vector<TPair> ints = {
        {{TArg::Int, 6}, {TArg::Int, 14}},
        {{TArg::Real, 0, 6.5}, {TArg::Real, 0, 13.5}},
        {{TArg::Text, 0, 0, "8"}, {TArg::Int, 12}},
        {{TArg::Null}, {TArg::Int, 12}},
        {{TArg::Int, 14}, {TArg::Int, 6}},
        {{TArg::Large, -(1LL << 33)}, {TArg::Large, 1LL << 33}},
        {{TArg::Int, 10}, {TArg::Int, 10}},
        {{TArg::Int, 85}, {TArg::Int, 95}},
        {{TArg::Int, 6}, {TArg::Null}},
        {{TArg::Int, 6}, {TArg::Int, 14}},
    };
    const std::vector<TPair> texts = {
        {{TArg::Text, 0, 0, "beta"}, {TArg::Text, 0, 0, "delta"}},
        {{TArg::Text, 0, 0, "BETA"}, {TArg::Text, 0, 0, "Delta"}},
        {{TArg::Null}, {TArg::Text, 0, 0, "gamma"}},
        {{TArg::Text, 0, 0, ""}, {TArg::Text, 0, 0, "b"}},
        {{TArg::Int, 1}, {TArg::Text, 0, 0, "zz"}},
        {{TArg::Text, 0, 0, "gamma"}, {TArg::Text, 0, 0, "alpha"}},
        {{TArg::Text, 0, 0, "beta"}, {TArg::Text, 0, 0, "delta"}},
    };
    struct TCase {
        const char16_t* Sql;
        const std::vector<TPair>* Args;
    };
    for (const TCase& c :
         {TCase{u"SELECT I, N FROM K WHERE I >= :lo AND I < :hi", &ints},
          TCase{u"SELECT COUNT(*), SUM(I) FROM K WHERE I > :lo AND I <= :hi", &ints},
          TCase{u"SELECT I, X FROM K WHERE X BETWEEN :lo AND :hi", &ints},
          TCase{u"SELECT I, V FROM K WHERE V > :lo AND V <= :hi", &texts},
          TCase{u"SELECT COUNT(*), MIN(V) FROM K WHERE V >= :lo AND V < :hi", &texts},
          // every part served by an index, over two indexes, and a bound written on the left
          TCase{u"SELECT I, X FROM K WHERE I >= :lo AND X > :lo AND I < :hi", &ints},
          TCase{u"SELECT I, N FROM K WHERE N < :lo AND :hi >= I", &ints}}) {
        ExpectKeptRunsAsFresh(
            c.Sql, c.Args->size(), [&](const char16_t* Sql, bool Disk) { return Query(Sql, Disk); },
            [&](TQVLQuery& Q, size_t Run) {
                kept::Bind(Q, (*c.Args)[Run].first, 0);
                kept::Bind(Q, (*c.Args)[Run].second, 1);
            });
    }
}

// Kept UPDATE and DELETE by key on a copy of K, with seeks and without: the same rows
// affected run by run and the same table at the end, a key already deleted or changed by an
// earlier run included.
TEST_F(KeySeekTest, KeptChangesByKeyFollowEachRunsValue) {
    using kept::TArg;
    const std::vector<TArg> keys = {{TArg::Int, 10}, {TArg::Int, 10},       {TArg::Null},
                                    {TArg::Int, 12}, {TArg::Real, 0, 14.5}, {TArg::Text, 0, 0, "14"},
                                    {TArg::Int, 11}, {TArg::Int, 16}};
    for (const char* sql : {"UPDATE %T SET N = N + 1 WHERE I = :k", "UPDATE %T SET I = I + 2 WHERE I = :k",
                            "DELETE FROM %T WHERE I = :k"}) {
        for (bool disk : {false, true}) {
            std::vector<Row> after[2];
            std::vector<int32_t> affected[2];
            for (int seek = 0; seek < 2; ++seek) {
                const std::string copy = "K" + std::to_string(seek);
                Exec("DROP TABLE " + copy, disk, true);
                Exec("SELECT * INTO " + copy + " FROM K", disk);
                Exec("CREATE UNIQUE INDEX " + copy + "_I ON " + copy + " (I)", disk);
                std::string statement = sql;
                for (size_t p; (p = statement.find("%T")) != std::string::npos;)
                    statement.replace(p, 2, copy);
                std::unique_ptr<TNoKeySeek> off;
                if (seek == 0) off = std::make_unique<TNoKeySeek>();
                auto q = Query(Utf8ToWide(statement), disk);
                q->Prepare();
                for (const TArg& arg : keys) {
                    try {
                        kept::Bind(*q, arg);
                        q->ExecSQL();
                        affected[seek].push_back(q->RowsAffected());
                    } catch (const EQVLException& e) {
                        affected[seek].push_back(-e.NativeError());
                    }
                }
                q->UnPrepare();
                off.reset();
                after[seek] = R->Ours("SELECT * FROM " + copy + " ORDER BY I, N", disk);
            }
            EXPECT_EQ(affected[0], affected[1]) << sql << (disk ? " (disk)" : " (memory)");
            EXPECT_EQ(after[0], after[1]) << sql << (disk ? " (disk)" : " (memory)");
        }
    }
}

// A kept point SELECT by every key of a tree of several leaves (each even key present, each
// odd one missing, past both ends), by itself and inside a transaction whose own uncommitted
// changes moved keys (a row's new key not yet in the index, its old one still there), deleted
// and added rows: key by key, the kept statement with seeks gives the rows with that key that a
// read of the whole table with seeks off shows.
TEST_F(KeyRunTest, KeptPointSeeksOverManyLeavesAgreeWithTheVisibleRecordSet) {
    for (bool disk : {false, true}) {
        for (bool inTransaction : {false, true}) {
            const std::string where = std::string(disk ? " (disk)" : " (memory)") +
                                      (inTransaction ? " in a transaction" : "");
            std::vector<int32_t> keys;
            for (int32_t key = -3; key <= 3002; ++key) keys.push_back(key);
            if (inTransaction) {
                Exec("START TRANSACTION", disk);
                Exec("UPDATE K SET I = I + 1 WHERE N = 1", disk);
                Exec("UPDATE K SET I = I + 5000 WHERE N = 2 AND I < 1000", disk);
                Exec("DELETE FROM K WHERE N = 3", disk);
                Exec("INSERT INTO K VALUES (-1, 1, 9001.5, '2031-01-01', 'new1', 5001, 9, 'z1', 8)",
                     disk);
                Exec("INSERT INTO K VALUES (3001, 2, 9002.5, '2031-01-02', 'new2', 5002, 9, 'z2', 8)",
                     disk);
                Exec("INSERT INTO K VALUES (1999, 3, 9003.5, '2031-01-03', 'new3', 5003, 9, 'z3', 8)",
                     disk);
                for (int32_t key = 4998; key <= 6002; ++key) keys.push_back(key);
            }
            std::map<std::string, std::vector<Row>> byKey;
            {
                TNoKeySeek off;
                for (const Row& r : R->Ours("SELECT I, N FROM K WHERE I IS NOT NULL", disk))
                    byKey[*r[0]].push_back(r);
            }
            auto kept = Query(u"SELECT I, N FROM K WHERE I = :k", disk);
            kept->Prepare();
            size_t found = 0;
            for (const int32_t key : keys) {
                kept->Params().Items(0)->SetAsInteger(key);
                kept->Open();
                const std::vector<Row> got = kept::Rows(*kept);
                kept->Close();
                const auto want = byKey.find(std::to_string(key));
                ASSERT_EQ(got, want == byKey.end() ? std::vector<Row>{} : want->second)
                    << "key " << key << where;
                found += got.size();
            }
            kept->UnPrepare();
            // Every row but the one whose key is NULL; in the transaction, less the 300 deleted
            // (the NULL key's row among them) and with the 3 added.
            EXPECT_EQ(found, inTransaction ? 1499u - 299u + 3u : 1499u) << where;
            if (inTransaction) Exec("ROLLBACK", disk);
        }
    }
}

} // namespace
} // namespace qvl
