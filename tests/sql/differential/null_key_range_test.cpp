// Comparisons on an indexed column that holds NULLs. NULL keys sort before every value in an
// index (after every value in a descending one), so a range open towards them must stop short of
// them: a comparison with NULL is never true. SQLite is the oracle; a dataset range asked from a
// NULL start keeps the NULL keys.
#include "tests/sql/differential/differential.h"
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dataset/components/qvl_table.h"
#include "platform/host_variant.h"

namespace qvl {
namespace {

class NullKeyRange : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("NKR");
        using difftest::Value;
        // Index layouts: ascending, descending, and compound ones whose first column is K.
        const std::vector<std::pair<std::string, std::vector<std::string>>> layouts = {
            {"A", {"K"}}, {"D", {"K", "DESC"}}, {"C", {"K", "J"}}, {"CD", {"K", "J", "DESC"}}};
        for (const auto& [name, index] : layouts) {
            // Enough rows that a narrow range is read through the index rather than scanned.
            difftest::Table t{name, {{"K", "INTEGER"}, {"J", "INTEGER"}, {"S", "VARCHAR(10)"}},
                              {index}, {}};
            for (int i = 0; i < 400; ++i) {
                const bool nullKey = i % 9 == 4;
                t.Rows.push_back({nullKey ? Value() : Value(std::to_string(i % 41 - 20)),
                                  i % 13 == 0 ? Value() : Value(std::to_string(i % 7)),
                                  Value("s" + std::to_string(i))});
            }
            R->Load(t);
        }
    }
};

TEST_F(NullKeyRange, ComparisonsOnIndexedColumnWithNullsMatchSQLite) {
    const char* const conditions[] = {
        "K < 0",          "K <= 0",          "K > 0",           "K >= 0",
        "K < -18",        "K <= -20",        "K < -20",         "K > 18",
        "K >= 20",        "0 > K",           "-19 >= K",        "K BETWEEN -20 AND -17",
        "K IS NULL",      "K IS NOT NULL",   "K = -20",         "K < 5 AND K > -3",
        "K <= -15 OR K >= 15", "K < -17 AND J = 2", "K < 0 AND S LIKE 's1%'",
        "K < NULL",       "K > NULL",        "K >= NULL",
    };
    // Our comparison answers True or False, never unknown: "<>" holds for a NULL operand and
    // NOT turns a False from a NULL into True; "= NULL" is IS NULL. SQLite is asked for the
    // same rows.
    const std::pair<const char*, const char*> twoValued[] = {
        {"K = NULL", "K IS NULL"},
        {"K <> 0", "K <> 0 OR K IS NULL"},
        {"NOT (K >= -18)", "NOT (K >= -18) OR K IS NULL"},
    };
    auto check = [this](const std::string& Table, const std::string& Ours,
                        const std::string& Theirs) {
        const std::string where = " FROM " + Table + " WHERE ";
        const difftest::Case plain{"SELECT *" + where + Ours, "SELECT *" + where + Theirs, {}, "",
                                   {}};
        EXPECT_EQ(R->Check(plain), "") << plain.Sql;
        // In the index's order: the cursor reads the range through its own index.
        const std::string order = " ORDER BY K, S";
        const difftest::Case ordered{"SELECT K, J, S" + where + Ours + order,
                                     "SELECT K, J, S" + where + "(" + Theirs + ")" + order,
                                     {0, 2}, "", {}};
        EXPECT_EQ(R->Check(ordered), "") << ordered.Sql;
    };
    for (const std::string table : {"A", "D", "C", "CD"}) {
        for (const char* condition : conditions) check(table, condition, condition);
        for (const auto& [ours, theirs] : twoValued) check(table, ours, theirs);
    }
}

// The table component with a text filter: the filter's "<" takes the same index range; the
// range asked from a NULL start is the caller's and keeps the NULL keys.
TEST_F(NullKeyRange, TableFilterExcludesNullKeysAndNullRangeStartKeepsThem) {
    for (bool disk : {false, true}) {
        for (const char16_t* table : {u"A", u"D", u"C", u"CD"}) {
            SCOPED_TRACE(std::string(disk ? "disk " : "memory ") + WideToUtf8(table));
            TQVLTable t(nullptr);
            t.SetInMemory(!disk);
            t.SetDatabaseName(disk ? R->DiskName() : R->MemoryName());
            t.SetTableName(table);
            t.Open();
            auto count = [&t] {
                int32_t n = 0, nulls = 0;
                for (t.First(); !t.Eof(); t.Next()) {
                    ++n;
                    if (t.FieldByName(u"K")->IsNull()) ++nulls;
                }
                return std::make_pair(n, nulls);
            };
            // 400 rows, 44 of them with a NULL key; 18 keys below -18, 27 up to -18.
            const std::u16string indexName = std::u16string(table) + u"_I0";
            for (const std::u16string& index : {std::u16string(), indexName}) {
                t.SetIndexName(index);
                t.SetFilter(u"K < -18");
                t.SetFiltered(true);
                EXPECT_EQ(count(), std::make_pair(18, 0));
                t.SetFilter(u"K <= -18");
                EXPECT_EQ(count(), std::make_pair(27, 0));
                t.SetFilter(u"-18 <= K");
                EXPECT_EQ(count(), std::make_pair(400 - 44 - 18, 0));
                t.SetFiltered(false);
            }
            t.SetIndexName(indexName);
            const bool descending = std::u16string(table).find(u'D') != std::u16string::npos;
            // From NULL to -18 in the index's order: the NULL keys lie inside that range.
            if (!descending) {
                t.SetRange({Variant::Null()}, {Variant(int32_t(-18))});
                EXPECT_EQ(count(), std::make_pair(44 + 27, 44));
            } else {
                // Descending: from 18 down through -20, then the NULL keys (16 rows hold 19, 20).
                t.SetRange({Variant(int32_t(18))}, {Variant::Null()});
                EXPECT_EQ(count(), std::make_pair(400 - 16, 44));
            }
            t.CancelRange();
            t.Close();
        }
    }
}

} // namespace
} // namespace qvl
