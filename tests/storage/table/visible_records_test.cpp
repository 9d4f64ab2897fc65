/*
 * Checks a list of visible record ids built over a table: adding, removing, inserting, looking up
 * by id or number, and stepping through it. Each test makes a fake table, passes its address to a
 * TQVLRecordBitmap and drives that through its public calls. Results are read back from
 * VisibleRecords(), the record numbers or the navigation info. The sorted flag links the tests:
 * while it holds, ids must arrive in the table's order and a repeat is refused; once lost, lookups
 * must still find each id. Refusals are checked by native error code, mostly together with the
 * message text.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/qvl_exception.h"
#include "storage/table/table_data_link.h"
#include "storage/table/visible_records.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;
using qvl::testkit::NativeCodeOf;

// Stands in for a real table by answering from plain fields. The bitmap keeps this object's
// address, as TableData() shows, so each test declares the table before the bitmap and it is
// destroyed after it.
class TFakeTable : public TQVLTableDataLink {
public:
    TFakeTable(bool InMemory = false, bool Temporary = false, int64_t RecordCount = 0)
        : FInMemory(InMemory), FTemporary(Temporary), FRecordCount(RecordCount) {}
    bool GetInMemory() const override { return FInMemory; }
    bool GetTemporary() const override { return FTemporary; }
    int64_t InternalGetRecordCount() override { return FRecordCount; }

    bool FInMemory;
    bool FTemporary;
    int64_t FRecordCount;
};

TQVLRecordID Id(int32_t PageNo, uint16_t Item = 0) {
    return TQVLRecordID{PageNo, Item};
}

// Lists the page numbers in stored order and drops Item, so tests that compare through it tell
// their ids apart by page alone.
std::vector<int32_t> Pages(const TQVLRecordBitmap& b) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < b.VisibleRecords().ItemCount; ++i)
        v.push_back(int32_t{b.VisibleRecords()[i].PageNo});
    return v;
}

TEST(RecordBitmap, CreationNeedsTableDataAndTakesItsKind) {
    // A null table is refused in the constructor, so no bitmap without table data comes into
    // being.
    EXPECT_EQ(NativeCodeOf([] { TQVLRecordBitmap b(nullptr); }), 10425);
    TFakeTable t(true, false);
    TQVLRecordBitmap b(&t);
    EXPECT_TRUE(b.VisibleRecords().FInMemory);
    EXPECT_FALSE(b.VisibleRecords().FTemporary);
    EXPECT_FALSE(b.GetActive());
    EXPECT_FALSE(b.GetIndexed());
    EXPECT_FALSE(b.GetDistinct());
    EXPECT_EQ(b.GetRecordCount(), 0);
    EXPECT_EQ(b.TableData(), &t);
}

// While the set is sorted, a new id need only be compared with the largest one: equal is a
// duplicate, smaller ends the sorted state. Ids order by page, then item, so (1, 0), (1, 5), (2,
// 0) is ascending.
TEST(RecordBitmap, ShowRecordKeepsSortedUntilASmallerIdThenAcceptsEqualIds) {
    TFakeTable t;
    TQVLRecordBitmap b(&t);
    b.ShowRecord(Id(1, 0));
    b.ShowRecord(Id(1, 5));
    b.ShowRecord(Id(2, 0));
    EXPECT_TRUE(b.VisibleRecords().GetSorted());
    auto e = CatchNative([&] { b.ShowRecord(Id(2, 0)); });
    // ASSERT_TRUE leaves the test when nothing was thrown, so the lines below never dereference an
    // empty result.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11328);
    EXPECT_NE(std::string(e->what()).find("duplicate record ID = 2 0"), std::string::npos);
    // The refused id must leave the list as it was.
    EXPECT_EQ(b.GetRecordCount(), 3);

    b.ShowRecord(Id(1, 2)); // smaller: the set is no longer sorted
    EXPECT_FALSE(b.VisibleRecords().GetSorted());
    b.ShowRecord(Id(2, 0)); // no longer refused
    // The list is now (1, 0), (1, 5), (2, 0), (1, 2), (2, 0), with one id held twice.
    EXPECT_EQ(b.GetRecordCount(), 5);
}

// Sorted means sorted in the order the membership search uses, which for temporary tables
// has the item number as the major key.
TEST(RecordBitmap, TemporaryTableMembershipFollowsTheTableOrder) {
    TFakeTable t(false, true);
    TQVLRecordBitmap b(&t);
    std::vector<TQVLRecordID> ids;
    for (int32_t k = 0; k <= 10; ++k)
        ids.push_back(Id(k, 1)); // records 2^32 + k
    ids.push_back(Id(20, 0));    // record 20: before all the others in the table's order
    for (const auto& id : ids)
        b.ShowRecord(id);
    // (20, 0) is record 20 and follows record 2^32 + 10, so the order is broken. Comparing by page
    // first would see 20 after 10 and wrongly keep the flag.
    EXPECT_FALSE(b.VisibleRecords().GetSorted());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(b.IsRecordVisible(ids[i])) << i;
        // Record numbers follow the order of insertion, counted from 1, so (20, 0) is number 11
        // although it sorts lowest.
        EXPECT_EQ(b.GetRecNoByRecordID(ids[i]), int64_t(i) + 1);
    }

    // Ascending in the table's order stays sorted although the page numbers fall.
    TQVLRecordBitmap s(&t);
    // These are records 9 and 2^32 + 5, ascending by item although page 5 is below page 9.
    s.ShowRecord(Id(9, 0));
    s.ShowRecord(Id(5, 1));
    EXPECT_TRUE(s.VisibleRecords().GetSorted());
}

TEST(RecordBitmap, LargeSortedSetFindsByBinarySearch) {
    TFakeTable t;
    TQVLRecordBitmap b(&t);
    for (int32_t k = 0; k < 100; ++k)
        b.ShowRecord(Id(k * 2, 1));
    EXPECT_TRUE(b.VisibleRecords().GetSorted());
    EXPECT_EQ(b.GetRecNoByRecordID(Id(0, 1)), 1);
    EXPECT_EQ(b.GetRecNoByRecordID(Id(198, 1)), 100);
    // Page 3 falls between the listed pages 2 and 4, so the search ends inside the list without a
    // match and reports -1.
    EXPECT_EQ(b.GetRecNoByRecordID(Id(3, 1)), -1);
    // The item counts too: page 4 is listed with item 1 only.
    EXPECT_FALSE(b.IsRecordVisible(Id(4, 0)));
    EXPECT_TRUE(b.IsRecordVisible(Id(4, 1)));
}

TEST(RecordBitmap, HideRecord) {
    TFakeTable t;
    TQVLRecordBitmap b(&t);
    for (int32_t k = 1; k <= 3; ++k)
        b.ShowRecord(Id(k));
    b.HideRecord(Id(2));
    EXPECT_EQ(Pages(b), (std::vector<int32_t>{1, 3}));
    auto e = CatchNative([&] { b.HideRecord(Id(7, 4)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11327);
    EXPECT_NE(std::string(e->what()).find("Record does not exist, ID = 7, 4."), std::string::npos);

    // Hiding the largest id and showing it again is no duplicate.
    b.HideRecord(Id(3));
    // The duplicate check has to forget the hidden id. If 3 were still held as the largest, this
    // call would fail with 11328.
    b.ShowRecord(Id(3));
    EXPECT_TRUE(b.VisibleRecords().GetSorted());
    EXPECT_EQ(Pages(b), (std::vector<int32_t>{1, 3}));
    // With 3 listed again, the check must refuse it as before.
    EXPECT_EQ(NativeCodeOf([&] { b.ShowRecord(Id(3)); }), 11328);
}

// The second id is the place to insert behind; the two flags mean before the first and after the
// last, and override it. From {10, 20} the list grows to {10, 20, 30}, {5, 10, 20, 30}, {5, 10,
// 15, 20, 30} and then takes 40 at the end.
TEST(RecordBitmap, InsertVisibleRecordAtTheCursorsPlace) {
    TFakeTable t;
    TQVLRecordBitmap b(&t);
    b.ShowRecord(Id(10));
    b.ShowRecord(Id(20));
    b.InsertVisibleRecord(Id(30), Id(0), false, true);
    b.InsertVisibleRecord(Id(5), Id(0), true, false);
    b.InsertVisibleRecord(Id(15), Id(10), false, false);
    b.InsertVisibleRecord(Id(40), Id(0), true, true); // last wins
    EXPECT_EQ(Pages(b), (std::vector<int32_t>{5, 10, 15, 20, 30, 40}));
    // The flag is off even though the ids happen to ascend, so it tells how the list was built,
    // not just what it holds.
    EXPECT_FALSE(b.VisibleRecords().GetSorted());

    // Without a flag the anchor id must be listed; if it is not, nothing is inserted.
    auto e = CatchNative([&] { b.InsertVisibleRecord(Id(50), Id(99, 3), false, false); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 11332);
    EXPECT_NE(std::string(e->what()).find("ID = 99, 3."), std::string::npos);
    EXPECT_EQ(b.GetRecordCount(), 6);
}

// An id still listed (its record was deleted elsewhere and the place reused) moves to the new
// place, so navigation over the set always reaches its end.
TEST(RecordBitmap, InsertingAListedIdMovesIt) {
    TFakeTable t;
    TQVLRecordBitmap b(&t);
    for (int32_t k : {1, 2, 3, 4})
        b.ShowRecord(Id(k));
    // Taking 1 out shifts its anchor 3 from index 2 to index 1, so the target place must allow for
    // the removal.
    b.InsertVisibleRecord(Id(1), Id(3), false, false);
    EXPECT_EQ(Pages(b), (std::vector<int32_t>{2, 3, 1, 4}));
    b.InsertVisibleRecord(Id(4), Id(0), true, false);
    EXPECT_EQ(Pages(b), (std::vector<int32_t>{4, 2, 3, 1}));
    // The id is its own anchor here. It must stay put, not fail because it was removed before the
    // anchor was looked up.
    b.InsertVisibleRecord(Id(3), Id(3), false, false);
    EXPECT_EQ(Pages(b), (std::vector<int32_t>{4, 2, 3, 1}));

    b.SetActive(true);
    // SetActive(True) keeps the ids; walk forward from the first.
    TQVLNavigationInfo n;
    n.FirstPosition = true;
    n.GetRecordMode = grmNext;
    std::vector<int32_t> seen;
    // The bound keeps a faulty list from hanging the test. With {1, 2, 3, 1, 4}, stepping on from
    // the second 1 would find the first again and circle for good.
    for (int guard = 0; guard < 10; ++guard) {
        b.GetRecord(n);
        if (n.GetRecordResult != grrOK) break;
        seen.push_back(int32_t{n.RecordID.PageNo});
        // From here on GetRecord continues from the RecordID it left in n.
        n.FirstPosition = false;
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{4, 2, 3, 1}));
    EXPECT_EQ(n.GetRecordResult, grrEOF);
}

TEST(RecordBitmap, RecordNumbers) {
    TFakeTable t;
    TQVLRecordBitmap b(&t);
    for (int32_t k : {7, 8, 9})
        b.ShowRecord(Id(k));
    EXPECT_EQ(b.GetRecNoByRecordID(Id(7)), 1);
    EXPECT_EQ(b.GetRecNoByRecordID(Id(9)), 3);
    EXPECT_EQ(b.GetRecNoByRecordID(Id(1)), -1);
    EXPECT_EQ(int32_t{b.GetRecordIDByRecNo(2).PageNo}, 8);

    struct Case {
        int64_t RecNo;
        const char* Text;
    };
    // Numbers start at 1, so the message shows RecNo - 1. For the two extreme values, whose item
    // number does not fit 32 bits, only the count is checked.
    for (const Case& c :
         {Case{0, "ItemNo = -1, ItemCount = 3"}, Case{4, "ItemNo = 3, ItemCount = 3"},
          Case{-5, "ItemNo = -6, ItemCount = 3"},
          Case{std::numeric_limits<int64_t>::min(), "ItemCount = 3"},
          Case{int64_t(1) << 40, "ItemCount = 3"}}) {
        auto e = CatchNative([&] { b.GetRecordIDByRecNo(c.RecNo); });
        ASSERT_TRUE(e) << c.RecNo;
        EXPECT_EQ(e->NativeError(), 11326);
        EXPECT_NE(std::string(e->what()).find(c.Text), std::string::npos) << e->what();
    }
}

TEST(RecordBitmap, GetRecordNavigation) {
    TFakeTable t;
    TQVLRecordBitmap b(&t);
    TQVLNavigationInfo n;
    n.GetRecordMode = grmNext;
    b.GetRecord(n);
    // Failures of navigation come back in GetRecordResult, not as exceptions.
    EXPECT_EQ(n.GetRecordResult, grrError); // not active
    b.SetActive(true);
    b.GetRecord(n);
    EXPECT_EQ(n.GetRecordResult, grrEOF); // empty

    b.ShowRecord(Id(1));
    b.ShowRecord(Id(2));
    b.ShowRecord(Id(3));
    struct Case {
        bool First, Last;
        TQVLGetRecordMode Mode;
        int32_t From;
        TQVLGetRecordResult Result;
        int32_t To; // the id left in the navigation info
    };
    // Id 9 is not listed, so rows with a flag show that the flag decides and From is ignored. With
    // both flags set, first wins. Any result but grrOK leaves the id untouched.
    const Case cases[] = {
        {true, false, grmNext, 9, grrOK, 1},       {true, false, grmPrior, 9, grrBOF, 9},
        {true, false, grmCurrent, 9, grrError, 9}, {false, true, grmPrior, 9, grrOK, 3},
        {false, true, grmNext, 9, grrEOF, 9},      {false, true, grmCurrent, 9, grrError, 9},
        {true, true, grmNext, 9, grrOK, 1},        {false, false, grmCurrent, 2, grrOK, 2},
        {false, false, grmNext, 2, grrOK, 3},      {false, false, grmPrior, 2, grrOK, 1},
        {false, false, grmNext, 3, grrEOF, 3},     {false, false, grmPrior, 1, grrBOF, 1},
        {false, false, grmNext, 9, grrError, 9},
    };
    for (const Case& c : cases) {
        TQVLNavigationInfo ni;
        ni.FirstPosition = c.First;
        ni.LastPosition = c.Last;
        ni.GetRecordMode = c.Mode;
        ni.RecordID = Id(c.From);
        b.GetRecord(ni);
        EXPECT_EQ(ni.GetRecordResult, c.Result) << c.First << c.Last << int(c.Mode) << c.From;
        EXPECT_EQ(int32_t{ni.RecordID.PageNo}, c.To);
        // The flags are the caller's to clear; GetRecord leaves them as they were.
        EXPECT_EQ(ni.FirstPosition, c.First);
        EXPECT_EQ(ni.LastPosition, c.Last);
    }

    TQVLRecordBitmap one(&t);
    one.SetActive(true);
    one.ShowRecord(Id(4));
    TQVLNavigationInfo ni;
    ni.FirstPosition = true;
    ni.GetRecordMode = grmNext;
    one.GetRecord(ni);
    EXPECT_EQ(ni.GetRecordResult, grrOK);
    EXPECT_EQ(int32_t{ni.RecordID.PageNo}, 4);
    // FirstPosition is still true, so this asks for what lies before the first record, whatever id
    // the last call left.
    ni.GetRecordMode = grmPrior;
    one.GetRecord(ni);
    EXPECT_EQ(ni.GetRecordResult, grrBOF);
}

TEST(RecordBitmap, ActivationAndDistinct) {
    TFakeTable t;
    TQVLRecordBitmap b(&t);
    b.SetActive(true);
    b.ShowRecord(Id(3));
    b.ShowRecord(Id(1));
    EXPECT_FALSE(b.VisibleRecords().GetSorted());
    b.SetActive(false); // deactivating empties the set
    EXPECT_EQ(b.GetRecordCount(), 0);
    // An empty list counts as sorted again, so emptying restores the flag lost by showing 1 after
    // 3.
    EXPECT_TRUE(b.VisibleRecords().GetSorted());

    b.SetDistinct(true);
    // With Distinct on, asking about an unlisted id adds it and answers true, so this query
    // changes the set.
    EXPECT_TRUE(b.IsRecordVisible(Id(8)));
    EXPECT_TRUE(b.IsRecordVisible(Id(8))); // asked twice: listed once, no error
    EXPECT_TRUE(b.IsRecordVisible(Id(2)));
    EXPECT_EQ(Pages(b), (std::vector<int32_t>{8, 2}));
    b.SetActive(true); // clears Distinct
    EXPECT_FALSE(b.GetDistinct());
    // With Distinct off the query only looks, and the count stays at 2.
    EXPECT_FALSE(b.IsRecordVisible(Id(9)));
    EXPECT_EQ(b.GetRecordCount(), 2);

    b.ClearVisibleRecords();
    EXPECT_EQ(b.GetRecordCount(), 0);
    EXPECT_TRUE(b.GetActive());
}

TEST(RecordBitmap, PrepareSizesGrowthFromTheRecordCount) {
    struct Case {
        int64_t Records;
        int32_t Step, Max;
    };
    // The expected values fit a maximum of a tenth of the records, or 1000 when that is zero, and
    // a step of a hundredth of the maximum, at least 10. So 50000 gives 5000 and 50, while 500
    // gives 50 and 10. The largest count must be capped to 32 bits.
    for (const Case& c :
         {Case{0, 10, 1000}, Case{9, 10, 1000}, Case{50000, 50, 5000}, Case{500, 10, 50},
          Case{std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max() / 100,
               std::numeric_limits<int32_t>::max()}}) {
        TFakeTable t(false, false, c.Records);
        TQVLRecordBitmap b(&t);
        b.PrepareBitmapForActivation();
        EXPECT_EQ(b.VisibleRecords().AllocBy, c.Step) << c.Records;
        EXPECT_EQ(b.VisibleRecords().deAllocBy, c.Step) << c.Records;
        EXPECT_EQ(b.VisibleRecords().MaxAllocBy, c.Max) << c.Records;
    }
    // The steps take effect: 500 records allow steps of at most 50 ids.
    TFakeTable t(false, false, 500);
    TQVLRecordBitmap b(&t);
    b.PrepareBitmapForActivation();
    for (int32_t k = 0; k < 200; ++k)
        b.ShowRecord(Id(k));
    // Capacity grows by 20, 40, then 50 each time: the step doubles from 10 until the maximum
    // stops it. 160 places are too few for 200 ids, 210 are enough.
    EXPECT_EQ(b.VisibleRecords().AllocItemCount, 210); // 20, 60, 110, 160, 210
}

} // namespace
} // namespace qvl
