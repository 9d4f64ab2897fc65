// Whole-number columns tested by a filter on the rows it reads and counted or summed over them:
// INTEGER and LARGEINT columns with NULLs against whole numbers of either width, numbers with a
// fraction, NULL, another column and parameters; sums past 32 bits and past 64 bits; and the
// filtered rows walked both ways while rows go away. SQLite is the oracle.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "platform/unicode.h"

namespace qvl {
namespace {

using difftest::Value;

class IntegerFilter : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("IFL");
        difftest::Table t{
            "F",
            {{"I", "INTEGER"}, {"L", "LARGEINT"}, {"V", "VARCHAR(10)"}, {"R", "INTEGER"}},
            {},
            {}};
        for (int i = 0; i < 700; ++i) {
            // I spans the 32-bit range at its ends, L reaches past it; both hold NULLs.
            const long long small = i % 50 == 7   ? 2147483647LL - i
                                    : i % 50 == 8 ? -2147483647LL + i
                                                  : i % 37 - 18;
            const long long large = (i % 11 - 5) * 1000000000000LL + i;
            t.Rows.push_back({i % 13 == 5 ? Value() : Value(std::to_string(small)),
                              i % 17 == 2 ? Value() : Value(std::to_string(large)),
                              Value("v" + std::to_string(i % 9)), Value(std::to_string(i))});
        }
        R->Load(t);
        // Sums that overflow 64 bits.
        difftest::Table o{"O", {{"L", "LARGEINT"}, {"R", "INTEGER"}}, {}, {}};
        for (int i = 0; i < 4; ++i)
            o.Rows.push_back({Value("4611686018427387904"), Value(std::to_string(i))});
        R->Load(o);
        // A table to join on F.R, every third key missing, W with NULLs.
        difftest::Table g{"G", {{"K", "INTEGER"}, {"W", "LARGEINT"}}, {{"K"}}, {}};
        for (int i = 0; i < 300; ++i)
            if (i % 3 != 1)
                g.Rows.push_back({Value(std::to_string(i)),
                                  i % 7 == 0 ? Value() : Value(std::to_string(i * 3000000000LL))});
        R->Load(g);
    }

    void Check(const std::string& Where) {
        const difftest::Case cases[] = {
            {"SELECT R, I, L FROM F WHERE " + Where, "", {}, "", {}},
            {"SELECT COUNT(*), COUNT(I), COUNT(L), SUM(I), SUM(L), MIN(I), MAX(L) FROM F WHERE " +
                 Where,
             "",
             {},
             "",
             {}},
        };
        for (const difftest::Case& c : cases)
            EXPECT_EQ(R->Check(c), "") << c.Sql;
    }
};

TEST_F(IntegerFilter, ComparisonsAndSumsMatchSQLite) {
    const char* const conditions[] = {
        // both widths, both bounds, either side of the operator
        "I >= -5 AND I < 7",
        "I > 2000000000",
        "I <= -2000000000",
        "I = 0",
        "I <> 3 AND I IS NOT NULL",
        "-4 < I AND 9 >= I",
        "L >= 2000000000000",
        "L < -3000000000000 OR L = 5000000000123",
        // a 64-bit bound against a 32-bit column and back
        "I < 2147483648",
        "I > -2147483649",
        "L > 2147483647 AND L < 3000000000000",
        // a fraction, NULL, another column, text
        "I >= 3.5",
        "I < -2.5",
        "I < NULL",
        "I = L",
        "I < R AND L > R",
        "I >= 2 AND V = 'v4'",
        // nothing passes; everything passes
        "I > 2147483647",
        "R >= 0",
    };
    for (const char* condition : conditions)
        Check(condition);
}

TEST_F(IntegerFilter, GroupedAndJoinedSumsMatchSQLite) {
    // A group of NULLs alone sums to 0 here (NULL in SQLite): the groups hold a value each.
    const char* const queries[] = {
        "SELECT V, COUNT(I), SUM(L), SUM(I) FROM F WHERE I > -10 GROUP BY V",
        "SELECT I, COUNT(L), SUM(L) FROM F WHERE I < 2147483647 AND L IS NOT NULL GROUP BY I",
        "SELECT COUNT(*), SUM(F.I), SUM(G.W), COUNT(G.W) FROM F INNER JOIN G ON F.R = G.K WHERE "
        "F.I < 5",
        "SELECT COUNT(*), SUM(G.W), COUNT(G.K), SUM(G.K) FROM F LEFT OUTER JOIN G ON F.R = G.K "
        "WHERE F.R < 400",
        "SELECT G.K, SUM(F.L) FROM G INNER JOIN F ON F.R = G.K WHERE G.W > 100 AND F.L IS NOT NULL "
        "GROUP BY G.K",
        "SELECT SUM(I + 1), SUM(L) - SUM(I), COUNT(I) FROM F WHERE L > I",
    };
    for (const char* sql : queries) {
        const difftest::Case c{sql, "", {}, "", {}};
        EXPECT_EQ(R->Check(c), "") << sql;
    }
}

TEST_F(IntegerFilter, BoundParametersMatchLiterals) {
    const struct {
        const char16_t* Sql;
        const char* Lite;
        void (*Bind)(TParams&);
    } cases[] = {
        {u"SELECT COUNT(*), SUM(L) FROM F WHERE I >= :lo AND I < :hi",
         "SELECT COUNT(*), SUM(L) FROM F WHERE I >= -6 AND I < 11",
         [](TParams& P) {
             P.ParamByName(u"lo")->SetAsInteger(-6);
             P.ParamByName(u"hi")->SetAsInteger(11);
         }},
        {u"SELECT COUNT(*), SUM(I) FROM F WHERE L >= :lo AND L < :hi",
         "SELECT COUNT(*), SUM(I) FROM F WHERE L >= -2000000000000 AND L < 3000000000000",
         [](TParams& P) {
             P.ParamByName(u"lo")->SetAsLargeInt(-2000000000000LL);
             P.ParamByName(u"hi")->SetAsLargeInt(3000000000000LL);
         }},
        {u"SELECT COUNT(*), SUM(L) FROM F WHERE I > :lo",
         "SELECT COUNT(*), SUM(L) FROM F WHERE I > 4.25",
         [](TParams& P) { P.ParamByName(u"lo")->SetAsFloat(4.25); }},
        {u"SELECT COUNT(*), SUM(L) FROM F WHERE I > :lo",
         "SELECT COUNT(*), SUM(L) FROM F WHERE I > NULL",
         [](TParams& P) { P.ParamByName(u"lo")->Clear(); }},
    };
    const std::vector<difftest::Row> none;
    for (const auto& c : cases)
        for (bool disk : {false, true}) {
            auto q = Query(c.Sql, disk);
            q->Prepare();
            c.Bind(q->Params());
            q->Open();
            std::vector<difftest::Row> ours;
            for (q->First(); !q->Eof(); q->Next()) {
                difftest::Row row;
                for (int32_t i = 0; i < q->FieldCount(); ++i)
                    row.push_back(q->Fields(i)->IsNull()
                                      ? Value()
                                      : Value(WideToUtf8(q->Fields(i)->GetAsWideString())));
                ours.push_back(row);
            }
            q->Close();
            EXPECT_EQ(difftest::Compare(ours, R->Lite(c.Lite), {}), "")
                << c.Lite << (disk ? " disk" : " memory");
        }
}

TEST_F(IntegerFilter, SumPastSixtyFourBitsRaisesTheOverflowCode) {
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT SUM(L) FROM O", disk);
        int32_t code = 0;
        try {
            q->Open();
        } catch (const EQVLException& e) {
            code = e.NativeError();
        }
        EXPECT_EQ(code, 30139) << (disk ? "disk" : "memory");
        // Below the limit the same rows sum as whole numbers.
        EXPECT_EQ(difftest::Compare(R->Ours("SELECT SUM(L) FROM O WHERE R < 1", disk),
                                    R->Lite("SELECT SUM(L) FROM O WHERE R < 1"), {}),
                  "");
    }
}

TEST_F(IntegerFilter, FilteredRowsWalkBothWaysWhileRowsGo) {
    const std::string where = " FROM F WHERE I >= -9 AND I < 9 AND L > -4000000000000";
    const std::vector<difftest::Row> expected = R->Lite("SELECT R" + where + " ORDER BY R");
    ASSERT_GT(expected.size(), 100u);
    for (bool disk : {false, true}) {
        auto q = Query(u"SELECT R, I" + Utf8ToWide(where), disk, true);
        q->Open();
        std::vector<std::string> forward, backward;
        for (q->First(); !q->Eof(); q->Next())
            forward.push_back(WideToUtf8(q->Fields(0)->GetAsWideString()));
        for (q->Last(); !q->Bof(); q->Prior())
            backward.insert(backward.begin(), WideToUtf8(q->Fields(0)->GetAsWideString()));
        ASSERT_EQ(forward.size(), expected.size()) << (disk ? "disk" : "memory");
        EXPECT_EQ(forward, backward);
        // Every third row deleted through the result while walking: the walk goes on over the
        // rest in the same order, both ways.
        std::vector<std::string> kept, gone;
        for (size_t i = 0; i < forward.size(); ++i)
            (i % 3 == 0 ? gone : kept).push_back(forward[i]);
        q->First();
        while (!q->Eof()) {
            const std::string r = WideToUtf8(q->Fields(0)->GetAsWideString());
            if (std::find(gone.begin(), gone.end(), r) != gone.end())
                q->Delete();
            else
                q->Next();
        }
        std::vector<std::string> again, back;
        for (q->First(); !q->Eof(); q->Next())
            again.push_back(WideToUtf8(q->Fields(0)->GetAsWideString()));
        for (q->Last(); !q->Bof(); q->Prior())
            back.insert(back.begin(), WideToUtf8(q->Fields(0)->GetAsWideString()));
        EXPECT_EQ(again, kept) << (disk ? "disk" : "memory");
        EXPECT_EQ(back, kept) << (disk ? "disk" : "memory");
        q->Close();
    }
}

} // namespace
} // namespace qvl
