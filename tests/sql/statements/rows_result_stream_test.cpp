// The stream of a kept rows result (what a server sends for a read-only result) is the stream of
// the temporary table of the same rows, byte for byte, whether it was written through the table
// or, on a later run of the statement, straight from the rows (but for the fields' object ids,
// which each new table draws afresh).
#include "tests/sql/sql_query_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "dataset/components/qvl_query.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "sql/operators/rows_result.h"
#include "storage/schema/field_defs.h"
#include "storage/table/field_manager.h"

namespace qvl {
namespace {

using difftest::Value;

class RowsResultStream : public testkit::SQLQueryTest {
protected:
    void SetUp() override {
        StartRunner("RRST");
        difftest::Table t{"T",
                          {{"K", "INTEGER"},
                           {"V", "VARCHAR(20)"},
                           {"F", "FLOAT"},
                           {"B", "BOOLEAN"},
                           {"D", "DATE"},
                           {"L", "LARGEINT"}},
                          {{"K", "UNIQUE"}},
                          {}};
        for (int i = 0; i < 1500; ++i)
            t.Rows.push_back({Value(std::to_string(i)),
                              i % 7 == 3 ? Value() : Value("v" + std::to_string(i)),
                              Value(std::to_string(i) + ".5"), Value(i % 2 ? "1" : "0"),
                              i % 5 == 1 ? Value() : Value("2026-12-" + std::to_string(i % 28 + 1)),
                              Value(std::to_string(int64_t{i} * 5000000000))});
        R->Load(t);
    }
    static std::vector<uint8_t> Saved(TQVLCursor& C) {
        TQVLMemoryStream s;
        const uint8_t before[3] = {7, 8, 9}; // the reply head before the result
        s.Write(before, 3);
        C.SaveTableToStream(s, acaNone, 0, 0, true, false);
        EXPECT_EQ(s.GetPosition(), s.GetSize());
        const uint8_t* m = s.GetMemory();
        return std::vector<uint8_t>(m, m + s.GetSize());
    }
    // The stream with its fields' object ids set to 0: a table draws new ids from its
    // database, so two tables of the same rows differ in them, and a stream written from the
    // rows repeats those of the first table.
    static std::vector<uint8_t> WithoutObjectIDs(const std::vector<uint8_t>& Bytes) {
        TQVLMemoryStream in;
        in.Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
        in.Seek(3, soBeginning);
        TQVLFieldDefs fields;
        fields.FEngineVersion = DefaultEngineVersion;
        fields.LoadFromStream(in);
        const int64_t rest = in.GetPosition();
        for (int32_t i = 0; i < fields.Count(); ++i) fields.GetDef(i)->FObjectID = 0;
        TQVLMemoryStream out;
        fields.SaveToStream(out);
        std::vector<uint8_t> result(out.GetMemory(), out.GetMemory() + out.GetSize());
        result.insert(result.end(), Bytes.begin() + rest, Bytes.end());
        return result;
    }
};

TEST_F(RowsResultStream, RowsWriteTheTablesStream) {
    // Each column list with a field a Locate (the table's) can look in.
    const std::pair<std::u16string, bool> lists[] = {
        {u"K, V, F, B, D, L", true}, {u"V", false}, {u"D, K", true}};
    for (const bool disk : {false, true}) {
        for (const auto& [list, byKey] : lists) {
            SCOPED_TRACE(std::string(disk ? "disk " : "memory ") +
                         std::string(list.begin(), list.end()));
            auto q = Query(u"SELECT " + list + u" FROM T WHERE K >= :lo AND K < :hi", disk);
            q->Prepare();
            // Empty, one row, several, and more than one block of the table's records, twice:
            // the first stream goes through the table, the later ones come from the rows.
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& [lo, hi] : {std::pair{5, 6}, std::pair{2000, 2001},
                                             std::pair{10, 70}, std::pair{0, 1500},
                                             std::pair{3, 4}}) {
                    q->ParamByName(u"lo")->SetAsInteger(lo);
                    q->ParamByName(u"hi")->SetAsInteger(hi);
                    q->Open();
                    auto* rows = dynamic_cast<TQVLRowsResultCursor*>(q->Handle());
                    ASSERT_NE(rows, nullptr);
                    const std::vector<uint8_t> direct = Saved(*rows);
                    // The table's own stream of the same rows.
                    if (byKey)
                        q->Locate(u"K", Variant(int32_t(lo + 1)), 0);
                    else
                        q->Locate(u"V", Variant(std::u16string(u"none")), 0);
                    ASSERT_TRUE(rows->Materialized());
                    EXPECT_EQ(WithoutObjectIDs(direct), WithoutObjectIDs(Saved(*rows)))
                        << lo << ".." << hi << " pass " << pass;
                    q->Close();
                }
            }
        }
    }
}

} // namespace
} // namespace qvl
