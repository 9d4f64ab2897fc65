// Rows of a disk table: values read back in another process, updates that leave a BLOB alone,
// and record numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engines/disk/disk_table_data.h"
#include "engines/file/disk_record_manager.h"
#include "platform/endian.h"
#include "tests/core/catch_native.h"
#include "tests/core/hex_text.h"
#include "tests/engines/disk/disk_table_kit.h"
#include "tests/engines/file/file_test_util.h"

namespace qvl {
namespace {

using testkit::DiskRow;
using testkit::DiskWorld;
using testkit::NativeCodeOf;

// An exclusive session that searches up to 10 pages for room, so rows and items share pages.
TQVLLocalSession& Connect(DiskWorld& W) {
    auto s = std::make_unique<TQVLLocalSession>();
    W.Prepare(*s, true);
    s->FOptions.RandomSearchRetryCount = 10;
    s->SetConnected(true);
    W.Sessions.push_back(std::move(s));
    return *W.Sessions.back();
}

std::string RandomBytes(size_t Size, uint32_t Seed) {
    std::mt19937 random(Seed);
    std::string bytes(Size, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

// A value's bytes as the helper prints them.
std::string Hex(const std::string& Bytes) {
    return "x" + test::Hex(Bytes);
}

// A row as the helper's "rows" command prints it. An empty text or BLOB is stored as NULL.
std::string HelperLine(const DiskRow& Row) {
    const std::string& text = std::get<1>(Row);
    const std::optional<std::string>& blob = std::get<2>(Row);
    return std::to_string(std::get<0>(Row)) + " " + (text.empty() ? "null" : Hex(text)) + " " +
           (blob && !blob->empty() ? Hex(*blob) : "null");
}

// Positions the cursor on the row with key Key by a scan; false when there is none.
bool Find(TQVLLocalCursor& C, int32_t Key) {
    C.InternalFirst();
    while (C.GetRecordBuffer(grmNext) == grrOK)
        if (std::get<0>(DiskWorld::Current(C)) == Key) return true;
    return false;
}

// A record id by value (the packed record's members cannot be bound to references).
std::pair<int32_t, int32_t> Id(const TQVLRecordID& R) {
    return {int32_t{R.PageNo}, int32_t{R.PageItemNo}};
}

// The id of the data item that holds the current row's BLOB, as the row stores it.
std::pair<int32_t, int32_t> BLOBItemID(TQVLLocalCursor& C) {
    const int32_t at = C.FFieldDefs.GetDef(testkit::DB)->FMemoryOffset;
    return {LoadLE<int32_t>(C.FCurrentRecordBuffer + at),
            LoadLE<uint16_t>(C.FCurrentRecordBuffer + at + 4)};
}

TEST(DiskTableRows, ValuesReadBackInAnotherProcess) {
    DiskWorld w;
    // Edge values: a varchar that fills its 20 characters, bytes above 0x7F, an empty text and
    // an empty BLOB (both stored as NULL), a NULL BLOB, a BLOB of one zero byte, one just under
    // a page and one of several hundred KB that takes a chain of pages.
    const std::vector<DiskRow> rows = {
        {1, "ABCDEFGHIJKLMNOPQRST", RandomBytes(300 * 1024 + 7, 1)},
        {2, "", std::string()},
        {3, "null blob", std::nullopt},
        {4, "caf\xE9 \xFF", std::string("\0", 1)},
        {5, "s", RandomBytes(4000, 2)},
    };
    {
        TQVLLocalSession& s = Connect(w);
        TQVLLocalCursor& c = w.NewCursor(s);
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        for (const DiskRow& r : rows)
            ASSERT_EQ(DiskWorld::Insert(c, r), 0) << WideToUtf8(c.FErrorMessage);
        DiskWorld::Release(c);
        s.SetConnected(false);
    }
    testkit::THelperProcess other(QVL_DISK_HELPER);
    ASSERT_EQ(other.Ask("xconnect " + w.Name), "1");
    ASSERT_EQ(other.Ask("rows T"), std::to_string(rows.size()));
    for (const DiskRow& expected : rows) {
        const std::string line = other.Read();
        EXPECT_EQ(line, HelperLine(expected))
            << "row " << std::get<0>(expected) << ", " << line.size() << " characters";
    }
}

// An update that leaves the BLOB alone keeps its stored item: the row names the same item and
// the table takes no page for it. Updates of the varchar each time also give their pages back.
TEST(DiskTableRows, UpdateKeepsAnUntouchedBLOB) {
    DiskWorld w;
    TQVLLocalSession& s = Connect(w);
    TQVLLocalCursor& c = w.NewCursor(s);
    DiskWorld::Create(c);
    DiskWorld::Open(c);
    const std::string big = RandomBytes(20000, 3);
    for (int32_t k = 1; k <= 3; ++k)
        ASSERT_EQ(DiskWorld::Insert(c, {k, "v" + std::to_string(k), k == 2 ? big : "small"}), 0);
    TQVLDiskTableData& table = DiskWorld::Table(c);
    // Pages the table's map covers, and pages in use in the file.
    auto pages = [&] {
        const int32_t used =
            table.LPageManager->GetTotalPageCount() - table.LPageManager->GetFreePageCount();
        return std::make_pair(
            table.GetDiskRecordManager()->GetTablePageMapsManager().GetPageCount(), used);
    };
    const auto before = pages();
    ASSERT_TRUE(Find(c, 2));
    const auto item = BLOBItemID(c);
    for (int32_t i = 0; i < 5; ++i) {
        std::memcpy(c.FEditRecordBuffer, c.FCurrentRecordBuffer,
                    static_cast<size_t>(c.FRecordBufferSize));
        c.InternalEdit();
        TQVLVariant text;
        text.SetAsString("edited " + std::to_string(i));
        c.SetFieldValue(text, testkit::DS, true);
        c.InternalPost(false);
        ASSERT_EQ(c.FErrorCode, 0) << WideToUtf8(c.FErrorMessage);
        ASSERT_EQ(c.GetRecordBuffer(grmCurrent), grrOK);
        EXPECT_EQ(BLOBItemID(c), item);
        EXPECT_EQ(pages(), before);
    }
    EXPECT_EQ(DiskWorld::Current(c), (DiskRow{2, "edited 4", big}));
}

// Record numbers count the rows in page order, then slot order, over a free slot and across
// row pages.
TEST(DiskTableRows, RecordNumbers) {
    DiskWorld w;
    TQVLLocalSession& s = Connect(w);
    TQVLLocalCursor& c = w.NewCursor(s);
    DiskWorld::Create(c);
    DiskWorld::Open(c);
    TQVLDiskTableData& table = DiskWorld::Table(c);
    const int32_t perPage = table.GetDiskRecordManager()->GetRecordsPerPage();
    for (int32_t k = 1; k <= perPage + 5; ++k)
        ASSERT_EQ(DiskWorld::Insert(c, {k, "r", std::nullopt}), 0);
    ASSERT_TRUE(Find(c, 2));
    c.InternalDelete();
    ASSERT_EQ(c.FErrorCode, 0);
    std::vector<int32_t> keys; // in physical order
    std::vector<std::pair<int32_t, int32_t>> ids;
    c.InternalFirst();
    while (c.GetRecordBuffer(grmNext) == grrOK) {
        keys.push_back(std::get<0>(DiskWorld::Current(c)));
        ids.push_back(Id(c.CurrentRecordID));
    }
    const int64_t count = static_cast<int64_t>(keys.size());
    ASSERT_EQ(count, perPage + 4);
    ASSERT_EQ(keys[1], 3);                          // the first page has a free slot
    ASSERT_NE(ids.front().first, ids.back().first); // more than one row page

    for (int64_t r = 1; r <= count; ++r) {
        SCOPED_TRACE(r);
        c.SetRecNo(r);
        ASSERT_EQ(c.GetRecordBuffer(grmCurrent), grrOK);
        EXPECT_EQ(std::get<0>(DiskWorld::Current(c)), keys[static_cast<size_t>(r - 1)]);
        EXPECT_EQ(c.GetRecNo(), r);
        // Back to the same record from its own number.
        c.SetRecNo(c.GetRecNo());
        EXPECT_EQ(Id(c.CurrentRecordID), ids[static_cast<size_t>(r - 1)]);
    }
    // The table data refuses a number without a record; the cursor clamps to the last.
    for (int64_t r : {count + 1, int64_t{0}, int64_t{-1}, int64_t{1} << 40})
        EXPECT_EQ(NativeCodeOf([&] { table.InternalSetRecNo(&c, r); }), 10580) << r;
    c.SetRecNo(count + 1);
    EXPECT_EQ(c.GetRecNo(), count);
}

// Two processes insert into one table of a shared database at the same time, in transactions,
// with keys of their own; every process then sees every row once, and the index agrees.
TEST(DiskTableRows, TwoProcessesShareOneTable) {
    DiskWorld w;
    {
        TQVLLocalSession& s = w.NewSession(false);
        DiskWorld::Create(w.NewCursor(s));
        for (auto& c : w.Cursors)
            DiskWorld::Release(*c);
        w.Cursors.clear();
        s.SetConnected(false);
    }
    testkit::THelperProcess a(QVL_DISK_HELPER);
    testkit::THelperProcess b(QVL_DISK_HELPER);
    ASSERT_NE(a.Ask("connect " + w.Name + " 1"), "err");
    ASSERT_NE(b.Ask("connect " + w.Name + " 1"), "err");
    a.Send("insert T 0 5000 100");
    b.Send("insert T 100000 5000 100");
    EXPECT_EQ(a.Read(), "ok");
    EXPECT_EQ(b.Read(), "ok");
    EXPECT_EQ(a.Ask("check T"), "10000 10000 10000");
    EXPECT_EQ(b.Ask("check T"), "10000 10000 10000");
    testkit::THelperProcess third(QVL_DISK_HELPER);
    ASSERT_NE(third.Ask("connect " + w.Name + " 1"), "err");
    EXPECT_EQ(third.Ask("check T"), "10000 10000 10000");
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// Sets the text of the row of key Key (found by a scan) through C.
void SetText(TQVLLocalCursor& C, int32_t Key, const std::string& Text) {
    ASSERT_TRUE(Find(C, Key));
    std::memcpy(C.FEditRecordBuffer, C.FCurrentRecordBuffer,
                static_cast<size_t>(C.FRecordBufferSize));
    C.InternalEdit();
    TQVLVariant text;
    text.SetAsString(Text);
    C.SetFieldValue(text, testkit::DS, true);
    C.InternalPost(false);
    ASSERT_EQ(C.FErrorCode, 0) << WideToUtf8(C.FErrorMessage);
}

// A reader keeps what it learnt of an item page only while nobody changes the page: texts
// changed, added and deleted on the pages it has read, by its own session or by another one
// between its reads, are read back as they now stand, by scans and by key.
TEST(DiskTableRows, ReadsFollowItemPagesChangedBetweenThem) {
    DiskWorld w;
    TQVLLocalSession& a = w.NewSession(false);
    TQVLLocalSession& b = w.NewSession(false);
    TQVLLocalCursor& ca = w.NewCursor(a);
    DiskWorld::Create(ca);
    DiskWorld::Open(ca);
    TQVLLocalCursor& cb = w.NewCursor(b);
    DiskWorld::Open(cb);
    std::vector<DiskRow> rows;
    for (int32_t k = 1; k <= 40; ++k) {
        rows.push_back({k, "text " + std::to_string(k), std::nullopt});
        ASSERT_EQ(DiskWorld::Insert(ca, rows.back()), 0);
    }
    const auto expect = [&](TQVLLocalCursor& C, const char* Step) {
        // A new row may take a freed slot: the scan is compared in key order.
        std::vector<DiskRow> scanned = DiskWorld::Scan(C);
        std::sort(scanned.begin(), scanned.end());
        EXPECT_EQ(scanned, rows) << Step;
        for (const DiskRow& row : rows) {
            ASSERT_TRUE(DiskWorld::Seek(C, std::get<0>(row))) << Step;
            EXPECT_EQ(DiskWorld::Current(C), row) << Step;
        }
    };
    expect(ca, "inserted");
    expect(cb, "inserted, read by the other session");
    // The other session changes the pages the first one has read.
    SetText(cb, 7, "longer text, seven");
    std::get<1>(rows[6]) = "longer text, seven";
    ASSERT_TRUE(Find(cb, 3));
    cb.InternalDelete();
    ASSERT_EQ(cb.FErrorCode, 0);
    rows.erase(rows.begin() + 2);
    ASSERT_EQ(DiskWorld::Insert(cb, {41, "forty-one", std::nullopt}), 0);
    rows.push_back({41, "forty-one", std::nullopt});
    expect(ca, "changed by the other session");
    // And its own session changes them in a transaction that is rolled back.
    a.StartTransaction();
    SetText(ca, 8, "eight, for a while");
    ASSERT_TRUE(Find(ca, 8));
    EXPECT_EQ(std::get<1>(DiskWorld::Current(ca)), "eight, for a while");
    a.Rollback();
    expect(ca, "after the rollback");
    expect(cb, "after the rollback, read by the other session");
}

} // namespace
} // namespace qvl
