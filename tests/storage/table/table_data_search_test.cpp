/*
 * Checks how a table finds records: merging index conditions, choosing the ones that start and end
 * a scan, searching in both directions, and keeping the visible set current. The Table fixture
 * stores images in a test record manager and keys in indexes over memory pages, with Insert
 * feeding both through the cursor. Iterate repeats FindRecord from hit to hit, while Collect lets
 * one call fill a bitmap. The larger tests compare the results with a direct evaluation of the
 * same condition on every row, so a record that a strategy loses or adds shows up.
 */
#include "storage/table/table_data_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "core/catch_native.h"
#include "core/expression.h"
#include "core/scan_conditions.h"
#include "storage/engine_test_stubs.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page_cache.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/field_manager.h"
#include "storage/table/table_data.h"
#include "storage/table/visible_records.h"

namespace qvl {
namespace {

using namespace testkit;

using TestDatabaseData = testkit::StubDatabaseData;

using TestTableData = testkit::StubTableData;

// Releases the temporary record buffer together with the cursor, so tests need not track whether a
// search allocated one.
class SearchCursor : public StubCursor {
public:
    ~SearchCursor() override { FreeRecordBuffer(FTempRecordBuffer); }
};

// Fields A (Integer) and B (String 8); records in a test record manager, B-tree indexes over a
// memory page store.
struct Table {
    // Members are destroyed in reverse order: the cursor goes before the table data, and the table
    // data before the database and page store that it was given.
    TQVLMemoryPageManager Pages{256};
    TestDatabaseData Db;
    TestTableData Data{&Db, &Pages};
    StubSession Session{1};
    SearchCursor Cursor;
    TestRecordManager* Records;
    TQVLFieldDefs* Fields;
    std::vector<uint8_t> Current;

    Table() {
        Data.FCache = std::make_unique<TQVLTableCache>(&Pages, nullptr);
        Data.FFieldManager = std::make_unique<TQVLBaseFieldManager>(&Data, nullptr);
        Fields = &Data.GetFieldManager()->GetFieldDefs();
        TQVLFieldDef* a = Fields->AddCreated();
        a->SetName(u"A");
        a->SetFieldDefDataType(aftInteger, 0);
        TQVLFieldDef* b = Fields->AddCreated();
        b->SetName(u"B");
        b->SetFieldDefDataType(aftString, 8);
        Fields->RecalcFieldOffsets();
        Data.CreateRecordManager();
        Records = static_cast<TestRecordManager*>(Data.GetRecordManager());
        Records->SetRecordBufferSize(BufferSize());
        Data.FIndexManager = std::make_unique<TQVLBaseIndexManager>(&Data);
        Cursor.FSession = &Session;
        Cursor.FRecordBufferSize = BufferSize();
    }
    // Tests leave this pointer on vectors of their own, so it is cleared before the cursor is
    // destroyed.
    ~Table() { Cursor.FCurrentRecordBuffer = nullptr; }

    TQVLBaseIndexManager& Indexes() { return *Data.GetIndexManager(); }
    int32_t BufferSize() const { return Fields->GetMemoryRecordBufferSize(); }

    // Call it before Insert, which enters a record in the indexes defined at that time; rows
    // already stored are not added to a new index. The name ends in the number of definitions as
    // one character, so the first index is I1 and the second I2.
    int32_t AddIndex(const char16_t* Field, bool Unique = false) {
        TQVLIndexDef* def = Indexes().GetIndexDefs().AddCreated();
        def->SetName(u"I" + std::u16string(1, char16_t(u'0' + Indexes().GetIndexDefs().Count())));
        def->FObjectID = Db.GetNewObjectId();
        def->FUnique = Unique;
        def->SetColumnCount(1);
        def->GetIndexColumn(0).SetFieldName(Field);
        return def->FObjectID;
    }

    // A missing A or a null B raises the field's null bit and leaves its bytes at zero. The text
    // is copied with its closing zero and is not cut, so it must fit the field's 8 characters.
    std::vector<uint8_t> Image(std::optional<int32_t> A, const char* B = "") const {
        std::vector<uint8_t> record(static_cast<size_t>(BufferSize()), 0);
        SetNullBit(record.data(), 0, !A.has_value());
        SetNullBit(record.data(), 1, B == nullptr);
        if (A) std::memcpy(record.data() + Fields->GetDef(0)->FMemoryOffset, &*A, 4);
        if (B) std::memcpy(record.data() + Fields->GetDef(1)->FMemoryOffset, B, strlen(B) + 1);
        return record;
    }
    std::optional<int32_t> AOf(const uint8_t* Record) const {
        if (IsNullBitSet(Record, 0)) return std::nullopt;
        int32_t a = 0;
        std::memcpy(&a, Record + Fields->GetDef(0)->FMemoryOffset, 4);
        return a;
    }
    std::string BOf(const uint8_t* Record) const {
        return reinterpret_cast<const char*>(Record + Fields->GetDef(1)->FMemoryOffset);
    }

    // The index manager reads key and id from the cursor, so both are set first. Afterwards the
    // buffer pointer is cleared, but the id stays on the new record; a search that should begin at
    // the front must therefore ask for a restart.
    void Insert(const TQVLRecordID& Id, const std::vector<uint8_t>& Record) {
        Records->Put(Id, Record);
        Current = Record;
        Cursor.FCurrentRecordBuffer = Current.data();
        Cursor.CurrentRecordID = Id;
        Indexes().InsertRecord(&Cursor);
        Cursor.FCurrentRecordBuffer = nullptr;
    }

    // Every record the search finds, one call after another from the cursor's position.
    std::vector<TId> Iterate(TQVLSearchExpression* Expr, const TQVLScanSearchCondition* Key,
                             bool Forward) {
        std::vector<TId> ids;
        // The first call starts afresh, since Insert has left the cursor on the last record added.
        bool restart = true;
        for (;;) {
            TQVLRecordID found{};
            if (!Data.FindRecord(&Cursor, Expr, Key, restart, Forward, &found, nullptr, false,
                                 false))
                break;
            ids.push_back(IdOf(found));
            // The next search continues from the cursor's record, so the hit becomes the current
            // one and restart goes off. Without both steps the same record would be found again.
            Cursor.CurrentRecordID = found;
            restart = false;
            if (ids.size() > Records->Images.size()) break; // a loop would be a fault
        }
        return ids;
    }
    // The visible-record set that the search builds.
    std::vector<TId> Collect(TQVLSearchExpression* Expr, const TQVLScanSearchCondition* Key) {
        TQVLRecordBitmap bitmap(&Data);
        // With a bitmap instead of a result id, one call gathers all hits. The order of the items
        // matters to the callers, which compare it with the order of an index.
        Data.FindRecord(&Cursor, Expr, Key, true, true, nullptr, &bitmap, false, false);
        std::vector<TId> ids;
        for (int32_t i = 0; i < bitmap.VisibleRecords().ItemCount; ++i)
            ids.push_back(IdOf(bitmap.VisibleRecords().Items[i]));
        return ids;
    }
};

// The condition points into Key and does not copy it, so the vector must outlive the condition and
// keep its memory. One key field is assumed; tests with longer keys change the count afterwards.
TQVLScanSearchCondition Condition(int32_t IndexID, TQVLSearchCondition C,
                                  std::vector<uint8_t>& Key) {
    TQVLScanSearchCondition c;
    c.IndexID = IndexID;
    c.Condition = C;
    c.KeyRecordBuffer = Key.data();
    c.KeyFieldCount = 1;
    return c;
}

// Whether A compares with Key as the condition asks; NULL sorts first.
bool Holds(std::optional<int32_t> A, TQVLSearchCondition C, int32_t Key) {
    // NULL counts as lower than any key. With key 7, a NULL meets scLower and scLowerEqual but not
    // scEqual, scGreater or scGreaterEqual, so a search for A < 7 must return the NULL rows too.
    const int cmp = !A ? -1 : *A < Key ? -1 : *A > Key ? 1 : 0;
    switch (C) {
    case scEqual:
        return cmp == 0;
    case scLower:
        return cmp < 0;
    case scGreater:
        return cmp > 0;
    case scLowerEqual:
        return cmp <= 0;
    case scGreaterEqual:
        return cmp >= 0;
    default:
        return false;
    }
}

// Every pair of conditions on a two-field index (A, B), with key counts 1 and 2 and keys from a
// small grid, merged and checked against each record of the grid: an empty answer must find
// nothing that satisfies both, and a merged condition must select exactly what both select.
TEST(MergeConditions, EveryPairOfConditionsAgreesWithAScan) {
    Table t;
    TQVLIndexDef* def = t.Indexes().GetIndexDefs().AddCreated();
    def->SetName(u"AB");
    def->FObjectID = t.Db.GetNewObjectId();
    def->SetColumnCount(2);
    def->GetIndexColumn(0).SetFieldName(u"A");
    def->GetIndexColumn(1).SetFieldName(u"B");
    const int32_t index = def->FObjectID;
    const std::vector<int32_t> as = {5, 6, 7};
    const std::vector<std::string> bs = {"a", "b", "c"};
    std::vector<std::vector<uint8_t>> grid;
    for (int32_t a : as)
        for (const std::string& b : bs)
            grid.push_back(t.Image(a, b.c_str()));
    // Own comparison of a record with a key over the first Count fields.
    auto compare = [&](const uint8_t* Record, const uint8_t* Key, int32_t Count) {
        const int32_t ra = *t.AOf(Record), ka = *t.AOf(Key);
        if (ra != ka) return ra < ka ? -1 : 1;
        // A key of one field ignores B. Against key (6, b) the record (6, c) is equal with Count 1
        // and greater with Count 2.
        if (Count < 2) return 0;
        const std::string rb = t.BOf(Record), kb = t.BOf(Key);
        return rb < kb ? -1 : rb > kb ? 1 : 0;
    };
    auto holds = [&](const uint8_t* Record, const TQVLScanSearchCondition& C) {
        const int32_t cmp = compare(Record, C.KeyRecordBuffer, C.KeyFieldCount);
        switch (C.Condition) {
        case scEqual:
            return cmp == 0;
        case scLower:
            return cmp < 0;
        case scGreater:
            return cmp > 0;
        case scLowerEqual:
            return cmp <= 0;
        case scGreaterEqual:
            return cmp >= 0;
        default:
            return false;
        }
    };
    // Five by five kinds, two by two key lengths and nine by nine keys make 8100 pairs, each
    // tested on the nine records of the grid.
    const TQVLSearchCondition kinds[] = {scEqual, scLower, scGreater, scLowerEqual, scGreaterEqual};
    int32_t merged = 0, empty = 0;
    for (TQVLSearchCondition ka : kinds)
        for (TQVLSearchCondition kb : kinds)
            for (int32_t na : {1, 2})
                for (int32_t nb : {1, 2})
                    for (std::vector<uint8_t>& keyA : grid)
                        for (std::vector<uint8_t>& keyB : grid) {
                            TQVLScanSearchCondition a = Condition(index, ka, keyA);
                            TQVLScanSearchCondition b = Condition(index, kb, keyB);
                            a.KeyFieldCount = na;
                            b.KeyFieldCount = nb;
                            // The merge may rewrite a, so its first form is kept to work out the
                            // expected answer. b is used as it stands afterwards, which relies on
                            // the merge leaving it alone.
                            const TQVLScanSearchCondition original = a;
                            const TQVLMergeResult r = MergeConditions(t.Data, a, b);
                            for (const std::vector<uint8_t>& record : grid) {
                                const bool both =
                                    holds(record.data(), original) && holds(record.data(), b);
                                const std::string what = ::testing::PrintToString(std::make_tuple(
                                    int(ka), *t.AOf(keyA.data()), t.BOf(keyA.data()), na, int(kb),
                                    *t.AOf(keyB.data()), t.BOf(keyB.data()), nb,
                                    *t.AOf(record.data()), t.BOf(record.data())));
                                // The remaining answer, mrKeep, leaves both conditions in force
                                // and claims nothing about the records, so there is nothing to
                                // check for it.
                                if (r == mrEmpty) {
                                    ASSERT_FALSE(both) << what;
                                } else if (r == mrChanged) {
                                    ASSERT_EQ(holds(record.data(), a), both) << what;
                                }
                            }
                            // Counts each outcome, so that a merge which always answered mrKeep
                            // could not pass unnoticed.
                            merged += r == mrChanged;
                            empty += r == mrEmpty;
                        }
    // The merge does its work: most pairs merge or are found empty.
    EXPECT_GT(merged, 0);
    EXPECT_GT(empty, 0);
    // The case that was once taken for empty: A = 6 with (A, B) > (6, 'b') finds (6, 'c').
    std::vector<uint8_t> six = t.Image(6, "b");
    TQVLScanSearchCondition a = Condition(index, scEqual, six);
    TQVLScanSearchCondition b = Condition(index, scGreater, six);
    b.KeyFieldCount = 2;
    // By the first field alone, A = 6 and A > 6 exclude each other, but the longer key also admits
    // records with A = 6 and B above b. Merging the pair or keeping it are both acceptable;
    // calling it empty is not.
    EXPECT_NE(MergeConditions(t.Data, a, b), mrEmpty);
    // A nil key never merges.
    TQVLScanSearchCondition c = Condition(index, scEqual, six), d = Condition(index, scEqual, six);
    d.KeyRecordBuffer = nullptr;
    EXPECT_EQ(MergeConditions(t.Data, c, d), mrKeep);
}

TEST(MergeConditions, AllConditionsGroupedByIndexThenExpressions) {
    Table t;
    const int32_t ia = t.AddIndex(u"A"), ib = t.AddIndex(u"B");
    // The conditions below point into these keys, so the vectors stay alive and unchanged through
    // the whole test.
    std::vector<uint8_t> k10 = t.Image(10), k8 = t.Image(8), k3 = t.Image(3), kb = t.Image(0, "m");
    PredicateExpression e;
    TQVLScanSearchConditionArray list;
    list.AddCondition(Condition(ia, scLower, k10));
    list.AddExpression(&e);
    list.AddCondition(Condition(ib, scGreater, kb));
    list.AddCondition(Condition(ia, scLowerEqual, k8));
    list.AddCondition(Condition(ia, scGreater, k3));
    list.AddCondition(Condition(ib, scGreater, kb)); // a duplicate
    // A < 10 and A <= 8 become A <= 8, A > 3 stays as the lower bound, and the two equal
    // conditions on B become one. Six entries shrink to four: both bounds on A, then B, then the
    // expression, although it was added second.
    ASSERT_TRUE(MergeAllConditions(t.Data, list));
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Items[0]->IndexID, ia);
    EXPECT_EQ(list.Items[0]->Condition, scLowerEqual);
    EXPECT_EQ(t.AOf(list.Items[0]->KeyRecordBuffer), 8);
    EXPECT_EQ(list.Items[1]->Condition, scGreater);
    EXPECT_EQ(list.Items[1]->IndexID, ia);
    EXPECT_EQ(list.Items[2]->IndexID, ib);
    EXPECT_EQ(list.Items[3]->Expression, &e);

    // Exclusive conditions and an incompatible expression: empty, the list unchanged.
    std::vector<uint8_t> k5 = t.Image(5), k7 = t.Image(7);
    TQVLScanSearchConditionArray empty;
    empty.AddCondition(Condition(ia, scEqual, k5));
    empty.AddCondition(Condition(ia, scGreater, k7));
    EXPECT_FALSE(MergeAllConditions(t.Data, empty));
    EXPECT_EQ(empty.Count(), 2);
    // A merge that changed a condition before the list turned out empty is undone.
    std::vector<uint8_t> k20 = t.Image(20);
    TQVLScanSearchConditionArray undone;
    undone.AddCondition(Condition(ia, scLower, k10));
    undone.AddCondition(Condition(ia, scLowerEqual, k8));
    undone.AddCondition(Condition(ia, scEqual, k20));
    EXPECT_FALSE(MergeAllConditions(t.Data, undone));
    ASSERT_EQ(undone.Count(), 3);
    // Had A < 10 and A <= 8 stayed merged when A = 20 ruled the list out, this item would read A
    // <= 8. Kind and key are compared separately, because undoing one without the other would give
    // A < 8 or A <= 10.
    EXPECT_EQ(undone.Items[0]->Condition, scLower);
    EXPECT_EQ(t.AOf(undone.Items[0]->KeyRecordBuffer), 10);
    EXPECT_EQ(undone.Items[1]->Condition, scLowerEqual);
    EXPECT_EQ(undone.Items[2]->Condition, scEqual);
    // The list holds a pointer to the expression, so raising the flag now makes a list empty that
    // merged well a moment ago.
    e.Incompatible = true;
    EXPECT_FALSE(MergeAllConditions(t.Data, list));
    // A list longer than a search's usual few merges the same way.
    e.Incompatible = false;
    TQVLScanSearchConditionArray longer;
    for (int i = 0; i < 20; ++i) longer.AddCondition(Condition(ia, scLower, k10));
    longer.AddExpression(&e);
    longer.AddCondition(Condition(ia, scGreater, k3));
    longer.AddCondition(Condition(ia, scLowerEqual, k8));
    // Twenty copies of A < 10, the expression, A > 3 and A <= 8 make 23 entries. They end as
    // three: A <= 8, A > 3 and the expression.
    ASSERT_TRUE(MergeAllConditions(t.Data, longer));
    ASSERT_EQ(longer.Count(), 3);
    EXPECT_EQ(longer.Items[0]->Condition, scLowerEqual);
    EXPECT_EQ(t.AOf(longer.Items[0]->KeyRecordBuffer), 8);
    EXPECT_EQ(longer.Items[1]->Condition, scGreater);
    EXPECT_EQ(longer.Items[2]->Expression, &e);
}

TEST(ChooseScanConditions, EqualityOnUniqueIndexFirstAndBoundsInDirection) {
    Table t;
    const int32_t ia = t.AddIndex(u"A"), iu = t.AddIndex(u"B", true), iv = t.AddIndex(u"A", true);
    for (int32_t i = 1; i <= 30; ++i)
        t.Insert(RecordID(i), t.Image(i, "x"));
    std::vector<uint8_t> k5 = t.Image(5), k20 = t.Image(20, "y");
    TQVLScanSearchConditionArray list;
    // Item 0 uses the plain index, items 1 and 2 the unique ones. The two unique items are equally
    // good in kind, so the earlier one, item 1, is expected.
    list.AddCondition(Condition(ia, scEqual, k5));
    list.AddCondition(Condition(iu, scEqual, k20));
    list.AddCondition(Condition(iv, scEqual, k5));
    // The valid answers are -1 or a position in the list, so -2 reveals an output that was not
    // written.
    int32_t start = -2, end = -2;
    ChooseScanConditions(t.Data, &t.Cursor, list, true, start, end);
    EXPECT_EQ(start, 1); // the first equality on a unique index
    EXPECT_EQ(end, -1);

    // A range pair on one index: its lower bound starts a forward scan, its upper a backward
    // one, and the other bound ends the scan.
    std::vector<uint8_t> k8 = t.Image(8);
    TQVLScanSearchConditionArray range;
    // Item 0 is A < 8 and item 1 is A > 5. A forward scan therefore starts at item 1 and stops at
    // item 0, and a backward scan does the reverse.
    range.AddCondition(Condition(ia, scLower, k8));
    range.AddCondition(Condition(ia, scGreater, k5));
    t.Cursor.FIndexID = ia;
    ChooseScanConditions(t.Data, &t.Cursor, range, true, start, end);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 0);
    ChooseScanConditions(t.Data, &t.Cursor, range, false, start, end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 1);
    // A wide range is not chosen by its estimate, yet the scan that starts at its first item
    // still ends at the other bound, in either direction and with or without a cursor index.
    range.Items[0]->KeyRecordBuffer = k20.data();
    // The range is now 5 < A < 20, which holds 14 of the 30 rows instead of 2.
    for (const int32_t cursorIndex : {ia, -1}) {
        t.Cursor.FIndexID = cursorIndex;
        ChooseScanConditions(t.Data, &t.Cursor, range, true, start, end);
        EXPECT_EQ(start, 1);
        EXPECT_EQ(end, 0);
        ChooseScanConditions(t.Data, &t.Cursor, range, false, start, end);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, 1);
    }
    t.Cursor.FIndexID = ia;
    // Bounds on two indexes leave the scan open at its far end.
    TQVLScanSearchConditionArray open;
    open.AddCondition(Condition(ia, scLower, k20));
    open.AddCondition(Condition(iu, scGreater, k5));
    ChooseScanConditions(t.Data, &t.Cursor, open, true, start, end);
    // Which of the two conditions starts the scan is left to the estimate. None may end it,
    // because a bound on one index says nothing about where a scan along another one should stop.
    EXPECT_NE(start, -1);
    EXPECT_EQ(end, -1);

    // A condition on an index that the table does not have.
    TQVLScanSearchConditionArray missing;
    missing.AddCondition(Condition(9999, scLower, k20));
    missing.AddCondition(Condition(9999, scGreater, k5));
    EXPECT_EQ(
        NativeCodeOf([&] { ChooseScanConditions(t.Data, &t.Cursor, missing, true, start, end); }),
        20058);
}

// Index scans and full scans of every strategy find the same records as a brute-force oracle.
TEST(FindRecord, IndexSearchAndScanFindTheSameRecords) {
    Table t;
    const int32_t ia = t.AddIndex(u"A"), ib = t.AddIndex(u"B");
    // The fixed seed gives the same rows in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::map<TId, std::pair<std::optional<int32_t>, std::string>> rows;
    for (int32_t i = 1; i <= 120; ++i) {
        std::optional<int32_t> a;
        // About one row in nine gets a NULL in A. The others share the values 0 to 24 over 120
        // rows, so equal keys are common and ties are tested as well.
        if (rng() % 9 != 0) a = static_cast<int32_t>(rng() % 25);
        std::string b(1, static_cast<char>('a' + rng() % 26));
        b += static_cast<char>('a' + i % 26);
        t.Insert(RecordID(i), t.Image(a, b.c_str()));
        rows[IdOf(RecordID(i))] = {a, b};
    }
    for (TQVLSearchCondition kind : {scEqual, scLower, scGreater, scLowerEqual, scGreaterEqual}) {
        // -1 lies below all stored numbers and 30 above them, while 0 and 24 are the ends of the
        // range. This covers empty results, full results and hits at the limits; for A < -1 only
        // the NULL rows remain.
        for (int32_t key : {-1, 0, 7, 12, 24, 30}) {
            SCOPED_TRACE(::testing::Message() << "kind " << kind << " key " << key);
            std::vector<uint8_t> k = t.Image(key);
            const TQVLScanSearchCondition c = Condition(ia, kind, k);
            std::vector<TId> expected;
            // The map is ordered by id, so the expected list is already in the order of a search
            // without a cursor index.
            for (const auto& [id, row] : rows)
                if (Holds(row.first, kind, key)) expected.push_back(id);
            std::vector<TId> backward(expected.rbegin(), expected.rend());
            PredicateExpression scan; // the same test without index
            scan.Predicate = [&](const uint8_t* R) { return Holds(t.AOf(R), kind, key); };
            PredicateExpression served; // the expression layer hands the comparison to the index
            served.Predicate = scan.Predicate;
            // Predicate and Served state the same test, so the result must not depend on whether
            // the search evaluates records or uses the index.
            served.Served = c;

            // No cursor index: record-id order through the index, nearest by id.
            t.Cursor.FIndexID = -1;
            EXPECT_EQ(t.Iterate(nullptr, &c, true), expected);
            EXPECT_EQ(t.Iterate(nullptr, &c, false), backward);
            EXPECT_EQ(t.Iterate(&scan, nullptr, true), expected);
            EXPECT_EQ(t.Iterate(&scan, nullptr, false), backward);
            EXPECT_EQ(t.Iterate(&served, nullptr, true), expected);
            EXPECT_EQ(t.Collect(nullptr, &c), expected);
            EXPECT_EQ(t.Collect(&scan, nullptr), expected);

            // Cursor on the same index: the index order, non-decreasing keys.
            auto inIndexOrder = [&](const std::vector<TId>& Ids, bool Forward) {
                for (size_t i = 1; i < Ids.size(); ++i) {
                    // An empty optional compares lower than any number, which agrees with NULL
                    // sorting first. Equal neighbours pass in both directions, as the check asks
                    // for order and not for distinct keys.
                    auto prev = rows[Ids[i - 1]].first, cur = rows[Ids[i]].first;
                    if (Forward ? cur < prev : prev < cur) return false;
                }
                return true;
            };
            auto sorted = [](std::vector<TId> Ids) {
                std::sort(Ids.begin(), Ids.end());
                return Ids;
            };
            t.Cursor.FIndexID = ia;
            std::vector<TId> viaIndex = t.Iterate(nullptr, &c, true);
            // Sorting by id separates two questions: whether the right records were found, and, in
            // the next check, whether they came in index order.
            EXPECT_EQ(sorted(viaIndex), expected);
            EXPECT_TRUE(inIndexOrder(viaIndex, true));
            std::vector<TId> viaIndexBack = t.Iterate(nullptr, &c, false);
            EXPECT_EQ(sorted(viaIndexBack), expected);
            EXPECT_TRUE(inIndexOrder(viaIndexBack, false));
            // A scan that tests each record along the same index must give the very same sequence,
            // including the order of equal keys.
            std::vector<TId> scanned = t.Iterate(&scan, nullptr, true);
            EXPECT_EQ(scanned, viaIndex);
            EXPECT_EQ(sorted(t.Collect(nullptr, &c)), expected);

            // Cursor on another index: hits in the order of the cursor's index (B).
            t.Cursor.FIndexID = ib;
            auto inBOrder = [&](const std::vector<TId>& Ids, bool Forward) {
                for (size_t i = 1; i < Ids.size(); ++i) {
                    const std::string& prev = rows[Ids[i - 1]].second;
                    const std::string& cur = rows[Ids[i]].second;
                    if (Forward ? cur < prev : prev < cur) return false;
                }
                return true;
            };
            // The condition is on A while the cursor moves along B. Hits found through the index
            // on A must therefore come out in B order, and each call has to continue from the
            // current record's place in B.
            std::vector<TId> viaOther = t.Iterate(nullptr, &c, true);
            EXPECT_EQ(sorted(viaOther), expected);
            EXPECT_TRUE(inBOrder(viaOther, true));
            std::vector<TId> viaOtherBack = t.Iterate(nullptr, &c, false);
            EXPECT_EQ(sorted(viaOtherBack), expected);
            EXPECT_TRUE(inBOrder(viaOtherBack, false));
            // The scan along B serves as the reference here, so ties in B must fall in the same
            // order as well.
            EXPECT_EQ(t.Iterate(&scan, nullptr, true), viaOther);
            std::vector<TId> collected = t.Collect(nullptr, &c);
            EXPECT_EQ(sorted(collected), expected);
            EXPECT_TRUE(inBOrder(collected, true));
        }
    }
}

TEST(FindRecord, ExclusiveConditionsReadNothing) {
    Table t;
    const int32_t ia = t.AddIndex(u"A");
    for (int32_t i = 1; i <= 10; ++i)
        t.Insert(RecordID(i), t.Image(i));
    std::vector<uint8_t> k5 = t.Image(5), k7 = t.Image(7);
    const TQVLScanSearchCondition eq = Condition(ia, scEqual, k5);
    PredicateExpression e;
    e.Predicate = [](const uint8_t*) { return true; };
    // The key asks for A = 5 and the expression serves A > 7. Each alone would match rows, but
    // together they cannot, so the search can answer before it touches a record.
    e.Served = Condition(ia, scGreater, k7);
    // Starts counting after the inserts, so that only reads made by the search itself would show.
    t.Records->Reads = 0;
    TQVLRecordID found{};
    EXPECT_FALSE(t.Data.FindRecord(&t.Cursor, &e, &eq, true, true, &found, nullptr, false, false));
    EXPECT_EQ(t.Records->Reads, 0);
    EXPECT_EQ(e.Evaluations, 0);
}

TEST(FindRecord, VisibleSetOfDiskTableWithoutConditionsIsDistinct) {
    Table t;
    for (int32_t i = 1; i <= 5; ++i)
        t.Insert(RecordID(i), t.Image(i));
    TQVLRecordBitmap bitmap(&t.Data);
    t.Records->Reads = 0;
    // No key, expression or filter restricts the cursor, so listing each id would be wasted work.
    // The set is marked distinct instead, without reading a record, and the answer is false
    // although the table has rows.
    EXPECT_FALSE(
        t.Data.FindRecord(&t.Cursor, nullptr, nullptr, true, true, nullptr, &bitmap, true, false));
    EXPECT_TRUE(bitmap.GetDistinct());
    EXPECT_EQ(t.Records->Reads, 0);
    // A memory table fills the set instead, with every record.
    t.Data.FInMemory = true;
    TQVLRecordBitmap all(&t.Data);
    PredicateExpression any;
    // Accepts every record, so the filled set has to list all five.
    any.Predicate = [](const uint8_t*) { return true; };
    t.Data.FindRecord(&t.Cursor, &any, nullptr, true, true, nullptr, &all, true, false);
    EXPECT_FALSE(all.GetDistinct());
    EXPECT_EQ(all.GetRecordCount(), 5);
}

TEST(FindRecord, DeletedCurrentRecordThroughAnotherIndexRaises) {
    Table t;
    const int32_t ia = t.AddIndex(u"A"), ib = t.AddIndex(u"B");
    for (int32_t i = 1; i <= 10; ++i)
        t.Insert(RecordID(i), t.Image(i, "q"));
    std::vector<uint8_t> k3 = t.Image(3);
    const TQVLScanSearchCondition c = Condition(ia, scGreater, k3);
    t.Cursor.FIndexID = ib;
    // Record 99 is not in the table, as if the current record had been deleted. To go on in the
    // order of the index on B the search needs that record's key, which it cannot read, so it
    // raises 10387 instead of guessing a place.
    t.Cursor.CurrentRecordID = RecordID(99);
    TQVLRecordID found{};
    EXPECT_EQ(NativeCodeOf([&] {
                  t.Data.FindRecord(&t.Cursor, nullptr, &c, false, true, &found, nullptr, false,
                                    false);
              }),
              10387);
    // StopAtFirstFoundRecord takes the first hit of the scan.
    EXPECT_TRUE(
        t.Data.FindRecord(&t.Cursor, nullptr, &c, true, true, &found, nullptr, false, true));
    // This search restarts, so the missing record 99 plays no part. The lowest A above 3 is 4,
    // which record 4 holds.
    EXPECT_EQ(IdOf(found), IdOf(RecordID(4)));
}

TEST(VisibleRecords, BuildFromRangeAndFilterAndShowInsertedRecord) {
    Table t;
    const int32_t ia = t.AddIndex(u"A");
    // Record i holds 21 - i, so record 1 has 20 and record 20 has 1. Ids and keys run in opposite
    // directions, and a set in id order could not pass for one in index order.
    for (int32_t i = 1; i <= 20; ++i)
        t.Insert(RecordID(i), t.Image(21 - i));
    std::vector<uint8_t> lo = t.Image(5), hi = t.Image(15);
    PredicateExpression even;
    even.Predicate = [&](const uint8_t* R) { return *t.AOf(R) % 2 == 0; };
    t.Cursor.FIndexID = ia;
    // The start is exclusive and the end inclusive, so the range is 5 < A <= 15. Of it the filter
    // keeps 6, 8, 10, 12 and 14.
    t.Cursor.FRangeStartBuffer = lo.data();
    t.Cursor.FRangeStartKeyFieldCount = 1;
    t.Cursor.FRangeStartExclusive = true;
    t.Cursor.FRangeEndBuffer = hi.data();
    t.Cursor.FRangeEndKeyFieldCount = 1;
    t.Cursor.FSQLFilterExpression = &even;
    TQVLRecordBitmap bitmap(&t.Data);
    t.Cursor.FRecordBitmap = &bitmap;
    t.Data.BuildVisibleRecords(&t.Cursor);
    EXPECT_TRUE(bitmap.GetActive());
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < bitmap.VisibleRecords().ItemCount; ++i)
        keys.push_back(*t.AOf(t.Records->Images.at(IdOf(bitmap.VisibleRecords().Items[i])).data()));
    EXPECT_EQ(keys, (std::vector<int32_t>{6, 8, 10, 12, 14}));

    // A record inserted with key 9 goes right after the visible record with key 8.
    t.Insert(RecordID(40), t.Image(9));
    std::vector<uint8_t> current = t.Image(9);
    t.Cursor.FCurrentRecordBuffer = current.data();
    t.Cursor.CurrentRecordID = RecordID(40);
    // The key 9 lies in the range but is odd, so the record fails the filter. ShowRecord places it
    // all the same: it shows the cursor's current record without testing it, here as number 3
    // after 6 and 8.
    EXPECT_TRUE(t.Data.IsRecordInRange(&t.Cursor));
    EXPECT_FALSE(t.Data.RecordPassesRestrictions(&t.Cursor));
    t.Data.ShowRecord(&t.Cursor);
    EXPECT_EQ(bitmap.GetRecNoByRecordID(RecordID(40)), 3);
    // 5 is the start of the range itself, which is excluded.
    std::vector<uint8_t> outside = t.Image(5);
    t.Cursor.FCurrentRecordBuffer = outside.data();
    EXPECT_FALSE(t.Data.IsRecordInRange(&t.Cursor));
    // Buffer, bitmap and filter are locals that end before the table does, so the cursor lets go
    // of them first.
    t.Cursor.FCurrentRecordBuffer = nullptr;
    t.Cursor.FRecordBitmap = nullptr;
    t.Cursor.FSQLFilterExpression = nullptr;
}

TEST(FindRecord, FilterCallbackAndNavigationChecks) {
    Table t;
    for (int32_t i = 1; i <= 6; ++i)
        t.Insert(RecordID(i), t.Image(i));
    // The dataset's filter callback decides after the conditions; it needs the dataset.
    t.Cursor.FilterRecord = [&](uint8_t* R, TQVLCursorDataset*) { return *t.AOf(R) > 4; };
    TQVLRecordID found{};
    // The callback is set but the cursor has no dataset to pass to it, so the search raises 11635
    // instead of calling it with null.
    EXPECT_EQ(NativeCodeOf([&] {
                  t.Data.FindRecord(&t.Cursor, nullptr, nullptr, true, true, &found, nullptr, false,
                                    false);
              }),
              11635);
    // The callback ignores the dataset it receives, so empty methods are enough to satisfy the
    // check.
    struct NoDataset : TQVLCursorDataset {
        void ClearAndGetCalcFields(uint8_t*) override {}
        void ActivateFilters() override {}
        void UpdateIndexDefinitions(TQVLCursor&) override {}
    } dataset;
    t.Cursor.Dataset = &dataset;
    // With neither expression nor key, the callback alone selects the records, and only 5 and 6
    // exceed 4.
    EXPECT_EQ(t.Iterate(nullptr, nullptr, true),
              (std::vector<TId>{IdOf(RecordID(5)), IdOf(RecordID(6))}));
    t.Cursor.FilterRecord = nullptr;
    t.Cursor.Dataset = nullptr;

    TQVLNavigationInfo nav;
    nav.IndexID = -1;
    // The navigation info has no record buffer yet, which raises 10016. At the end of the test the
    // buffer is set but the record manager is gone, and the code changes to 10015.
    EXPECT_EQ(NativeCodeOf([&] { t.Data.ReadRecord(1, nav); }), 10016);
    // A cursor read that raises answers grrError.
    EXPECT_EQ(t.Data.ReadCursorRecord(&t.Cursor, grmNext), grrError);
    // The cursor read above failed for want of a current buffer. With one in place and the cursor
    // before the first record, the same call reads record 1 and clears FirstPosition.
    std::vector<uint8_t> buffer(static_cast<size_t>(t.BufferSize()));
    t.Cursor.FCurrentRecordBuffer = buffer.data();
    t.Cursor.FirstPosition = true;
    EXPECT_EQ(t.Data.ReadCursorRecord(&t.Cursor, grmNext), grrOK);
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(1)));
    EXPECT_FALSE(t.Cursor.FirstPosition);
    t.Cursor.FCurrentRecordBuffer = nullptr;
    t.Data.FRecordManager.reset();
    nav.RecordBuffer = buffer.data();
    EXPECT_EQ(NativeCodeOf([&] { t.Data.ReadRecord(1, nav); }), 10015);
}

TEST(VisibleRecords, UpkeepAfterInsertAndUpdate) {
    Table t;
    const int32_t ia = t.AddIndex(u"A");
    for (int32_t i = 1; i <= 10; ++i)
        t.Insert(RecordID(i), t.Image(i));
    std::vector<uint8_t> lo = t.Image(3);
    t.Cursor.FIndexID = ia;
    t.Cursor.FRangeStartBuffer = lo.data();
    t.Cursor.FRangeStartKeyFieldCount = 1;
    TQVLRecordBitmap bitmap(&t.Data);
    t.Cursor.FRecordBitmap = &bitmap;
    t.Data.BuildVisibleRecords(&t.Cursor);
    ASSERT_EQ(bitmap.GetRecordCount(), 8); // 3 .. 10
    std::vector<uint8_t> current(static_cast<size_t>(t.BufferSize()));
    t.Cursor.FCurrentRecordBuffer = current.data();

    // An insert outside the range goes back to the saved position and rereads that record.
    t.Cursor.CurrentRecordID = RecordID(5);
    t.Cursor.FirstPosition = t.Cursor.LastPosition = false;
    // The saved position of record 5 serves both insert calls below, so it is freed once, after
    // the second.
    uint8_t* saved = t.Cursor.SavePosition();
    t.Insert(RecordID(20), t.Image(1));
    current = t.Image(1);
    // Insert cleared the cursor's buffer pointer and the assignment replaced the vector's memory,
    // so the pointer and the id are set again before the position is worked out.
    t.Cursor.FCurrentRecordBuffer = current.data();
    t.Cursor.CurrentRecordID = RecordID(20);
    // A = 1 lies below the range start of 3, so the record stays out of the set. The cursor
    // returns to record 5, and the set still counts eight.
    t.Data.PositionAfterInsert(&t.Cursor, saved);
    EXPECT_EQ(IdOf(t.Cursor.CurrentRecordID), IdOf(RecordID(5)));
    EXPECT_EQ(t.AOf(current.data()), 5);
    EXPECT_EQ(bitmap.GetRecordCount(), 8);
    // One inside it is shown at its place in the index.
    t.Insert(RecordID(21), t.Image(6));
    current = t.Image(6);
    t.Cursor.FCurrentRecordBuffer = current.data();
    t.Cursor.CurrentRecordID = RecordID(21);
    t.Data.PositionAfterInsert(&t.Cursor, saved);
    t.Cursor.FreePosition(saved);
    // The keys 3, 4, 5 and 6 take the places 1 to 4. The second 6 may land on either side of the
    // first, which makes its number 4 or 5.
    const int64_t at = bitmap.GetRecNoByRecordID(RecordID(21));
    EXPECT_TRUE(at == 4 || at == 5) << at; // next to the other key 6

    // An update that changes the key moves the record; one that leaves the range hides it.
    std::vector<uint8_t> edit = t.Records->Images.at(IdOf(RecordID(4)));
    // The edit buffer keeps the record as it was, with A = 4, and current holds it as it is now,
    // with A = 40. The index needs the old key to remove its entry and the new key to add one.
    current = t.Image(40);
    t.Records->Put(RecordID(4), current);
    t.Cursor.FEditRecordBuffer = edit.data();
    t.Cursor.FCurrentRecordBuffer = current.data();
    t.Cursor.CurrentRecordID = RecordID(4);
    t.Cursor.FRecordBitmap = nullptr; // the index follows the record without the set
    t.Data.GetIndexManager()->UpdateRecord(&t.Cursor);
    t.Cursor.FRecordBitmap = &bitmap;
    t.Data.PositionAfterUpdate(&t.Cursor);
    // 40 is now the largest key in the set, so the record's number equals the record count.
    EXPECT_EQ(bitmap.GetRecNoByRecordID(RecordID(4)), bitmap.GetRecordCount());
    // This step alters only the two buffers, from 40 to 2; neither the index nor the stored image
    // follows. A = 2 is below the range start, which is enough to hide the record.
    current = t.Image(2);
    edit = t.Image(40);
    t.Cursor.FCurrentRecordBuffer = current.data();
    t.Cursor.FEditRecordBuffer = edit.data();
    t.Data.PositionAfterUpdate(&t.Cursor);
    EXPECT_EQ(bitmap.GetRecNoByRecordID(RecordID(4)), -1);
    EXPECT_EQ(bitmap.GetRecordCount(), 8); // 9 after the insert, less the hidden record
    // Both vectors and the bitmap end before the table, so the cursor must not keep pointers to
    // them.
    t.Cursor.FCurrentRecordBuffer = t.Cursor.FEditRecordBuffer = nullptr;
    t.Cursor.FRecordBitmap = nullptr;
}

} // namespace
} // namespace qvl
