// The parser's expressions driving the storage core's record search through the local cursor:
// text filters, SQL filters, index conditions taken out of a filter, and Locate.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/qvl_exception.h"
#include "sqlexpr/expression.h"
#include "sqlexpr/parsed_memory_world.h"

namespace qvl {
namespace {

enum { X, M };

struct SearchWorld : testkit::ParsedMemoryWorld {
    std::unique_ptr<TQVLLocalCursor> Cursor;

    void SetUp() override {
        ParsedMemoryWorld::SetUp();
        std::unique_ptr<TQVLCursor> made = Session.CreateCursor(u"T", false);
        Cursor.reset(dynamic_cast<TQVLLocalCursor*>(made.release()));
        ASSERT_NE(Cursor, nullptr);
        TQVLFieldDefs fields;
        TQVLFieldDef* x = fields.AddCreated();
        x->SetName(u"x");
        x->SetFieldDefDataType(aftInteger, 0);
        TQVLFieldDef* m = fields.AddCreated();
        m->SetName(u"memo");
        m->SetFieldDefDataType(aftMemo, 0);
        m->FBLOBBlockSize = 1000;
        m->FBLOBCompressionAlgorithm = acaNone;
        TQVLIndexDefs indexes;
        TQVLIndexDef* ix = indexes.AddCreated();
        ix->SetName(u"IX");
        ix->SetColumnCount(1);
        ix->GetIndexColumn(0).SetFieldName(u"x");
        Cursor->OpenTableByFieldDefs(&fields, &indexes, nullptr);
        Cursor->FCurrentRecordBuffer = Cursor->AllocateRecordBuffer();
        Cursor->FEditRecordBuffer = Cursor->AllocateRecordBuffer();
        Insert(1, "123456789");
        Insert(2, "abc");
        Insert(std::nullopt, nullptr);
    }
    void TearDown() override {
        Release(*Cursor);
        Cursor.reset();
        ParsedMemoryWorld::TearDown();
    }
    void Insert(std::optional<int32_t> Value, const char* Memo) {
        Cursor->InternalInitRecord(Cursor->FCurrentRecordBuffer, true);
        if (Value) {
            TQVLVariant v;
            v.SetAsInteger(*Value);
            Cursor->SetFieldValue(v, X, true);
        }
        if (Memo) {
            TQVLStream* w = Cursor->InternalCreateBlobStream(true, M, bomWrite);
            w->WriteBuffer(Memo, static_cast<int32_t>(std::strlen(Memo)));
            Cursor->InternalCloseBLOB(M);
        }
        Cursor->InternalPost(true);
        ASSERT_EQ(Cursor->FErrorCode, 0) << WideToUtf8(Cursor->FErrorMessage);
    }
    int32_t Visible() {
        int32_t n = 0;
        Cursor->InternalFirst();
        while (Cursor->GetRecordBuffer(grmNext) == grrOK)
            ++n;
        return n;
    }
};

TEST_F(SearchWorld, TextAndSQLFiltersSelectTheRows) {
    const struct {
        const char16_t* filter;
        int32_t rows;
    } cases[] = {
        {u"x <> 1", 2},     {u"x = ''", 1},   {u"x NOT IN (1)", 2}, {u"NOT (x = 1)", 2},
        {u"x > 1", 1},      {u"x >= 1", 2},   {u"x = 2", 1},        {u"[memo] = '123456789'", 1},
        {u"x IS NULL", 1},  {u"x IN (1, 2)", 2},
        // The NULL key sorts first in IX: a range up to a value stops short of it.
        {u"x < 2", 1},      {u"x <= 2", 2},   {u"2 > x", 1},        {u"x < 1", 0},
        {u"x <= 1 OR x IS NULL", 2},          {u"x < 3 AND x > 1", 1},
    };
    ASSERT_EQ(Visible(), 3);
    // In record order, and in IX's order (the search then reads its range through IX).
    for (const char16_t* index : {u"", u"IX"}) {
        Cursor->SetIndexName(index);
        for (const auto& c : cases) {
            SCOPED_TRACE(WideToUtf8(index));
            Cursor->ActivateFilters(c.filter, false, false);
            EXPECT_EQ(Visible(), c.rows) << WideToUtf8(c.filter) << " (text filter)";
            Cursor->DeactivateFilters();
            auto sql = std::make_unique<TQVLExpression>(&Session, nullptr);
            sql->ParseForFilter(Cursor.get(), c.filter, false, false);
            // Replacing the SQL filter does not free it: it stays ours.
            Cursor->SetSQLFilter(sql.get());
            EXPECT_EQ(Visible(), c.rows) << WideToUtf8(c.filter) << " (SQL filter)";
            Cursor->SetSQLFilter(nullptr);
        }
        EXPECT_EQ(Visible(), 3);
    }
}

// An aggregate or LAST_AUTOINC has no value in a filter: evaluating it raises, and the cursor
// reports a read error instead of taking NULL as False and hiding every row.
TEST_F(SearchWorld, FilterWithAnAggregateRaises) {
    for (const char16_t* filter : {u"COUNT(*) > 0", u"x = MAX(x)", u"LAST_AUTOINC(T, x) IS NULL"}) {
        TQVLExpression e(&Session, nullptr);
        e.ParseForFilter(Cursor.get(), filter, false, false);
        e.AssignCursorBuffer(Cursor->FCurrentRecordBuffer);
        int32_t code = 0;
        try {
            e.GetResult();
        } catch (const EQVLException& ex) {
            code = ex.NativeError();
        }
        // LAST_AUTOINC without the table services of the dataset layer: 50602.
        const bool system = std::u16string_view(filter).find(u"LAST_AUTOINC") != std::u16string_view::npos;
        EXPECT_EQ(code, system ? 50602 : 50401) << WideToUtf8(filter);
        Cursor->ActivateFilters(filter, false, false);
        Cursor->InternalFirst();
        EXPECT_EQ(Cursor->GetRecordBuffer(grmNext), grrError) << WideToUtf8(filter);
        Cursor->DeactivateFilters();
    }
    EXPECT_EQ(Visible(), 3);
}

// x > 1 is served by the index on x: the comparison leaves the filter as an index condition.
TEST_F(SearchWorld, AnIndexServesAComparisonOfTheFilter) {
    TQVLExpression e(&Session, nullptr);
    e.ParseForFilter(Cursor.get(), u"x > 1", false, false);
    TQVLScanSearchConditionArray scans;
    TQVLExtractedConditionsInfo infos;
    e.ExtractIndexScanConditions(&Cursor->FIndexDefs, scans, infos);
    ASSERT_EQ(scans.Count(), 1);
    EXPECT_EQ(scans.Items[0]->Condition, scGreater);
    EXPECT_TRUE(e.IsEmpty());
    scans.ReturnConditionsToExpressions(infos);
    EXPECT_FALSE(e.IsEmpty());
}

TEST_F(SearchWorld, LocateFindsTheRecord) {
    TQVLVariant two;
    two.SetAsInteger(2);
    ASSERT_TRUE(Cursor->Locate(u"x", {&two}, false, false));
    TQVLVariant v;
    Cursor->GetFieldValue(v, X, true, true);
    EXPECT_EQ(v.GetAsInteger(), 2);
    TQVLVariant nine;
    nine.SetAsInteger(9);
    EXPECT_FALSE(Cursor->Locate(u"x", {&nine}, false, false));
}

} // namespace
} // namespace qvl
