/*
 * Tests the list of tables and views of a database: its names and comments, the pages holding one
 * 16-byte state per table, and what a load accepts. Most tests change a list object in memory,
 * save it, and load a second object over the same store to see what reached the file. State slots
 * are written at once, apart from the saving of the list. Later tests use two list objects to
 * check when a load rereads the file, and the last one feeds damaged streams straight to the
 * decoder without a database.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/constants.h"
#include "core/memory_stream.h"
#include "core/wide_string_list.h"
#include "engines/file/table_list_file.h"
#include "platform/endian.h"
#include "storage/page/page.h"
#include "storage/schema/view_def.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/catalogue_test_util.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;
using testkit::TempDir;
using testkit::TTestDatabase;

// Widens byte by byte, which is right for ASCII names only; the names used here are all ASCII.
std::u16string W(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Reads becomes the view's list of children. The dependency checks can only learn from that list
// what the view reads, since the SQL text is the same for every view here.
std::unique_ptr<TQVLViewDef> View(const std::u16string& Name,
                                  std::initializer_list<std::u16string> Reads) {
    TQVLWideStringList children;
    for (const std::u16string& r : Reads)
        children.Add(r);
    return std::make_unique<TQVLViewDef>(Name, u"SELECT 1", children, nullptr, false, u"");
}

// A database with an empty table list; the list object is loaded.
class TableList : public testing::Test {
protected:
    void SetUp() override { Make(4096); }
    // The list object points into the store, so it is dropped before the database. A test may call
    // this again for another page size; FListPage then belongs to the new database.
    void Make(uint16_t PageSize) {
        FList.reset();
        FDatabase.reset();
        FDatabase = std::make_unique<TTestDatabase>(FDir.File("tl.qvl"), PageSize);
        FList = std::make_unique<TQVLTableListFile>(&FDatabase->Store());
        FListPage = FList->CreateFile();
        FList->Load();
    }
    // A new table with file pages that exist (the list's own page).
    TQVLTableListItem AddTable(TQVLTableListFile& List, const std::string& Name) {
        TQVLTableListItem item;
        item.TableID = List.GetNewTableID();
        // The dates differ from table to table as the list grows, from 46000.5 for the first to
        // 46256.5 for the 257th, so an item that comes back with another table's fields is
        // noticed.
        item.CreationDate = 46000.5 + List.GetTableCount();
        item.MetaDataFilePageNo = item.MostUpdatedDataFilePageNo = item.LockFilePageNo = FListPage;
        // CreateTable completes the item with its name hash and the address of its state slot. The
        // state can be saved only after that, and callers rely on the returned item carrying both.
        List.CreateTable(item, TQVLTableState{}, W(Name), W("comment of " + Name));
        List.SaveTableState(item, TQVLTableState{});
        return item;
    }
    // A fresh list object over the same store, loaded.
    std::unique_ptr<TQVLTableListFile> Reload() {
        // Sees only what has been saved: changes still held in FList's memory do not show up here.
        auto list = std::make_unique<TQVLTableListFile>(&FDatabase->Store());
        list->OpenFile(FListPage);
        list->Load();
        return list;
    }
    // Free pages are subtracted because a page given back may stay in the file as a free one,
    // leaving the total as it was.
    int32_t UsedPages() {
        return FDatabase->Store().GetTotalPageCount() - FDatabase->Store().GetFreePageCount();
    }

    // The order of these members matters on destruction, which runs from the last to the first:
    // the list goes before the store it points into, and the database before its directory.
    TempDir FDir;
    std::unique_ptr<TTestDatabase> FDatabase;
    std::unique_ptr<TQVLTableListFile> FList;
    int32_t FListPage = -1;
};

TEST_F(TableList, NamesViewsAndComments) {
    AddTable(*FList, "Alpha");
    AddTable(*FList, "Beta");
    // Builds a chain in which W reads V and V reads Alpha, each reference spelled in another case
    // than the name it means. The refusals further down depend on these references being matched
    // without regard to case.
    FList->CreateView(u"V", View(u"V", {u"ALPHA"}));
    FList->CreateView(u"W", View(u"W", {u"v"}));
    // Tables and views share one set of names, so a table may not take the name of a view either.
    EXPECT_EQ(NativeCodeOf([&] { AddTable(*FList, "v"); }), 30394);
    EXPECT_EQ(NativeCodeOf([&] { AddTable(*FList, "BETA"); }), 30394);
    EXPECT_TRUE(FList->TableExists(u"alpha"));
    EXPECT_TRUE(FList->TableExists(u"w"));
    EXPECT_FALSE(FList->TableExists(u"Gamma"));

    TQVLWideStringList names;
    FList->GetTablesList(names);
    ASSERT_EQ(names.Count(), 4);
    EXPECT_EQ(names.GetStrings(0), u"Alpha");
    // Tables come first and views after them, which puts V at index 2 and W at index 3.
    EXPECT_EQ(names.GetStrings(3), u"W");

    FList->SetTableComment(u"v", u"a view");
    EXPECT_EQ(FList->GetTableComment(u"V"), u"a view");
    EXPECT_EQ(FList->GetTableComment(u"beta"), u"comment of Beta");
    // Reading the comment of an unknown name gives an empty string, whereas setting one is an
    // error.
    EXPECT_EQ(FList->GetTableComment(u"none"), u"");
    EXPECT_EQ(NativeCodeOf([&] { FList->SetTableComment(u"none", u"x"); }), 11964);

    // With false as the last argument, nothing is removed while a view still depends on the name:
    // V reads Alpha, and W reads V.
    EXPECT_EQ(NativeCodeOf([&] { FList->DeleteViewsByTable(u"Alpha", false); }), 12580);
    EXPECT_EQ(NativeCodeOf([&] { FList->DropView(u"V", false); }), 12583);
    EXPECT_EQ(NativeCodeOf([&] { FList->DeleteTable(0, u"none"); }), 40003);
    EXPECT_EQ(NativeCodeOf([&] { FList->RenameTable(u"none", u"x"); }), 40003);

    const TQVLTableInfoArray infos = FList->GetTablesInfo(true);
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_EQ(infos[0].TableName, u"Alpha");
    EXPECT_EQ(infos[2].TableName, u"V");
    const TQVLLastTableOperation operation = infos[2].TableState.LastTableOperation;
    EXPECT_EQ(operation, ltoCreateView);
    EXPECT_EQ(infos[2].Comment, u"a view");

    // A rename moves the table to the hash of its new name and keeps its comment; the old name
    // must no longer be found.
    FList->RenameTable(u"beta", u"Gamma");
    TQVLTableListItem item;
    WideString comment;
    EXPECT_TRUE(
        FList->GetTableItemIfExists(GetWideStringCRC(u"GAMMA", true), u"gamma", item, comment));
    EXPECT_EQ(comment, u"comment of Beta");
    EXPECT_FALSE(FList->GetTableItemIfExists(GetWideStringCRC(u"Beta", true), u"Beta", item));

    FList->DropView(u"V", true); // W reads V and goes first
    EXPECT_FALSE(FList->ViewExists(u"W"));
    EXPECT_FALSE(FList->ViewExists(u"V"));
    // The same call was refused above. It passes now because no view reading Alpha is left.
    FList->DeleteViewsByTable(u"Alpha", false);
}

// Two names with one hash are two names: tables and views are found by hash and name.
TEST_F(TableList, NamesSharingAHashStayApart) {
    // Random names of 8 letters until two share a hash (some 80,000 on average).
    std::unordered_map<uint32_t, std::string> seen;
    // The fixed seed makes every run draw the same names and so find the same pair.
    std::mt19937 random(24);
    std::string a, b;
    for (int32_t i = 0; a.empty() && i < 2000000; ++i) {
        std::string name(8, 'A');
        for (char& c : name)
            c = static_cast<char>('A' + random() % 26);
        // emplace keeps the entry already stored under a hash, so at->second is the earlier name.
        // Drawing the same name twice is no collision, hence the comparison of the names.
        const auto [at, added] = seen.emplace(GetWideStringCRC(W(name), true), name);
        if (!added && at->second != name) {
            a = at->second;
            b = name;
        }
    }
    ASSERT_FALSE(a.empty());
    AddTable(*FList, a);
    // The hash of b is already in the list, under a. Only the comparison of names can tell that b
    // does not exist.
    EXPECT_FALSE(FList->TableExists(W(b)));
    FList->CreateView(W(b), View(W(b), {}));
    EXPECT_TRUE(FList->ViewExists(W(b)));
    EXPECT_EQ(FList->FindView(W(a)), nullptr);
    // The hash leads to table a, but the name does not match, so the deletion is refused and a
    // must survive it.
    EXPECT_EQ(NativeCodeOf([&] { FList->DeleteTable(GetWideStringCRC(W(b), true), W(b)); }), 40003);
    EXPECT_TRUE(FList->TableExists(W(a)));
}

TEST_F(TableList, StatePagesFollowTheTables) {
    const int32_t usedAtStart = UsedPages();
    std::vector<TQVLTableListItem> items;
    // A page of 4096 bytes holds 4096 / 16 = 256 states, so the 257th table needs a second state
    // page.
    for (int32_t i = 0; i < 257; ++i)
        items.push_back(AddTable(*FList, "T" + std::to_string(i)));
    EXPECT_EQ(FList->GetHeader().StatePageCount, 2u);
    // State pages are taken as the tables are created, before any save, so the two extra pages are
    // exactly those. The count is taken anew after the save, since writing the list may use pages
    // of its own.
    EXPECT_EQ(UsedPages(), usedAtStart + 2);
    FList->Save();
    const int32_t usedAfterSave = UsedPages();

    // The only table on the second page gives that page back.
    FList->DeleteTable(items[256].TableNameCRC, u"T256");
    // The page is given back by the deletion itself, with no save in between.
    EXPECT_EQ(FList->GetHeader().StatePageCount, 1u);
    EXPECT_EQ(UsedPages(), usedAfterSave - 1);

    // A table in the middle leaves the others as they were, also across a save and a load.
    FList->DeleteTable(items[100].TableNameCRC, u"T100");
    FList->Save();
    auto loaded = Reload();
    ASSERT_EQ(loaded->GetTableCount(), 255);
    EXPECT_EQ(loaded->GetHeader().StatePageCount, 1u);
    for (int32_t i = 0; i < 256; ++i) {
        if (i == 100) continue;
        SCOPED_TRACE(i);
        TQVLTableListItem item;
        ASSERT_TRUE(
            loaded->GetTableItemIfExists(items[i].TableNameCRC, W("T" + std::to_string(i)), item));
        EXPECT_EQ(item.TableID, items[i].TableID);
        EXPECT_EQ(item.CreationDate, items[i].CreationDate);
        EXPECT_EQ(item.MetaDataFilePageNo, items[i].MetaDataFilePageNo);
        EXPECT_EQ(item.TableStateAddress.PageNo, items[i].TableStateAddress.PageNo);
        EXPECT_EQ(item.TableStateAddress.PageItemNo, items[i].TableStateAddress.PageItemNo);
    }
    // The freed slot is the first one handed out again.
    const TQVLTableListItem again = AddTable(*loaded, "New");
    // Slots are 16 bytes apart, so a gap left by a deletion can be filled without moving any other
    // table's state.
    EXPECT_EQ(again.TableStateAddress.PageItemNo, items[100].TableStateAddress.PageItemNo);

    const int32_t usedBeforeDeletes = UsedPages();
    TQVLWideStringList names;
    loaded->GetTablesList(names);
    // The names were copied out beforehand, so deleting tables does not disturb the loop. No save
    // follows, which is why only the single state page is returned and the list's own pages still
    // count as used.
    for (int32_t i = 0; i < names.Count(); ++i)
        loaded->DeleteTable(GetWideStringCRC(names.GetStrings(i), true), names.GetStrings(i));
    EXPECT_EQ(loaded->GetTableCount(), 0);
    EXPECT_EQ(loaded->GetHeader().StatePageCount, 0u);
    EXPECT_EQ(UsedPages(), usedBeforeDeletes - 1);
}

// Page sizes that are not a multiple of 128 leave spare bits in a page's map block; they are
// never handed out.
TEST_F(TableList, SpareBitsOfTheStateMapAreNeverUsed) {
    // 200 / 16 leaves room for 12 whole states, so bits 12 to 15 of the page's 16-bit block stand
    // for no slot. A state at 12 * 16 = 192 would end at 208, beyond the page.
    Make(200); // 12 states per page, 16 bits per block
    std::vector<TQVLTableListItem> items;
    for (int32_t i = 0; i < 13; ++i)
        items.push_back(AddTable(*FList, "T" + std::to_string(i)));
    // The twelfth table takes the last real slot, 11 * 16 = 176. The thirteenth must open a new
    // page although the first block still has bits left over.
    EXPECT_EQ(items[11].TableStateAddress.PageItemNo, 176);
    EXPECT_NE(items[12].TableStateAddress.PageNo, items[0].TableStateAddress.PageNo);
    EXPECT_EQ(items[12].TableStateAddress.PageItemNo, 0);
    for (const TQVLTableListItem& item : items)
        FList->SaveTableState(item, TQVLTableState{7, 1, 0, ltoInsert, 1.5});
    FList->Save();
    auto loaded = Reload();
    EXPECT_EQ(loaded->GetStatePages().GetCount(), 2);
    const uint32_t counter = loaded->LoadTableState(items[11]).TableState; // packed: copied
    EXPECT_EQ(counter, 7u);
    // The first page must count as full after a reload too, so T13 follows T12 on the second page,
    // at offset 16.
    const TQVLTableListItem next = AddTable(*loaded, "T13");
    EXPECT_EQ(next.TableStateAddress.PageNo, items[12].TableStateAddress.PageNo);
    EXPECT_EQ(next.TableStateAddress.PageItemNo, 16);
}

TEST_F(TableList, TableStatesAreReadInPlace) {
    const TQVLTableListItem item = AddTable(*FList, "T");
    const TQVLTableState state{41, 3, 1, ltoEmpty, 46001.25};
    // The state goes straight to its slot; the list itself is not saved anywhere in this test.
    FList->SaveTableState(item, state);
    const TQVLTableState back = FList->LoadTableState(item);
    // Packed fields are copied before the checks take references to them.
    const uint32_t counter = back.TableState;
    const uint8_t metaData = back.TableMetaDataState;
    const uint16_t flags = back.TableFailureFlags;
    const TQVLLastTableOperation operation = back.LastTableOperation;
    const double date = back.LastModificationDate;
    EXPECT_EQ(counter, 41u);
    EXPECT_EQ(metaData, 3);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(operation, ltoEmpty);
    EXPECT_EQ(date, 46001.25);

    TQVLTableState bad = state;
    // ltoCreateView is the highest operation accepted. Saving does not check the value, so the bad
    // one reaches the slot and is refused when it is read.
    bad.LastTableOperation = static_cast<TQVLLastTableOperation>(ltoCreateView + 1);
    FList->SaveTableState(item, bad);
    const auto e = CatchNative([&] { FList->LoadTableState(item); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->NativeError(), 50053);
    // The message has to name the table, so that the damaged state can be traced to it.
    EXPECT_NE(std::string(e->what()).find("'T'"), std::string::npos) << e->what();
    // One unreadable state makes the whole call fail; the table is not skipped.
    EXPECT_EQ(NativeCodeOf([&] { FList->GetTablesInfo(false); }), 50053);
}

// A table count of 0 does not mean an empty list: the views must still be read. They take no state
// page, as only tables have state slots.
TEST_F(TableList, ViewsSurviveWithoutTables) {
    FList->CreateView(u"V", View(u"V", {}));
    FList->Save();
    auto loaded = Reload();
    EXPECT_EQ(loaded->GetTableCount(), 0);
    EXPECT_TRUE(loaded->ViewExists(u"v"));
    EXPECT_EQ(loaded->GetHeader().StatePageCount, 0u);
}

TEST_F(TableList, TablesAreFollowedByTheViewCountEvenWithoutViews) {
    const TQVLTableListItem item = AddTable(*FList, "T");
    FList->Save();
    std::vector<uint8_t> bytes =
        testkit::ReadStreamFile(FDatabase->Store(), FListPage, PageTypeIDTableList);
    // ... the item (its table id at +4), then an Int32 view count of 0 ends the stream.
    ASSERT_GE(bytes.size(), 4u + TableListItemSize);
    EXPECT_EQ(LoadLE<int32_t>(bytes.data() + bytes.size() - 4), 0);
    // Counting back from the end, 4 bytes for the view count and one item size lead to the start
    // of the item; its table id lies 4 bytes further on.
    EXPECT_EQ(LoadLE<int32_t>(bytes.data() + bytes.size() - 4 - TableListItemSize + 4),
              item.TableID);
    FList->CreateView(u"V", View(u"V", {}));
    FList->Save();
    auto loaded = Reload();
    EXPECT_FALSE(loaded->GetViewsDamaged());
    EXPECT_TRUE(loaded->ViewExists(u"v"));
    // Dropping the last view must write a count of 0 again, just as for a list that never had
    // views.
    loaded->DropView(u"V", true);
    loaded->Save();
    const std::vector<uint8_t> again =
        testkit::ReadStreamFile(FDatabase->Store(), FListPage, PageTypeIDTableList);
    EXPECT_EQ(LoadLE<int32_t>(again.data() + again.size() - 4), 0);
    EXPECT_FALSE(Reload()->GetViewsDamaged());
}

TEST_F(TableList, DamagedViewSectionIsKeptByteForByte) {
    FList->CreateView(u"V", View(u"V", {u"T"}));
    FList->Save();
    FDatabase->Close();
    // The view count, first in a list without tables, becomes impossible.
    FDatabase->Patch<int32_t>(FDatabase->PageOffset(FListPage) + 31, 0x7FFFFFFF);
    FDatabase->Open();
    // Keeps the damaged stream as it stands, to be compared with what is left after two saves.
    const std::vector<uint8_t> damaged =
        testkit::ReadStreamFile(FDatabase->Store(), FListPage, PageTypeIDTableList);

    FList = Reload();
    EXPECT_TRUE(FList->GetViewsDamaged());
    TQVLWideStringList names;
    FList->GetTablesList(names);
    // Listing the names and asking for a table do not fail on the damage; they answer as if there
    // were no views.
    EXPECT_EQ(names.Count(), 0);
    EXPECT_FALSE(FList->TableExists(u"V"));
    // Each of these calls needs the views to answer, so each must report the damage. Treating the
    // section as empty would let the next save lose what is still in the file.
    const struct {
        const char* What;
        std::function<void()> Call;
    } refused[] = {
        {"CreateView", [&] { FList->CreateView(u"X", View(u"X", {})); }},
        {"DropView", [&] { FList->DropView(u"V", true); }},
        {"FindView", [&] { FList->FindView(u"V"); }},
        {"ViewExists", [&] { FList->ViewExists(u"V"); }},
        {"DeleteViewsByTable", [&] { FList->DeleteViewsByTable(u"T", true); }},
        {"GetTableComment", [&] { FList->GetTableComment(u"V"); }},
        {"SetTableComment", [&] { FList->SetTableComment(u"V", u"c"); }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.What);
        EXPECT_EQ(NativeCodeOf(r.Call), 50054);
    }

    const TQVLTableListItem item = AddTable(*FList, "T");
    EXPECT_EQ(FList->GetTableComment(u"T"), u"comment of T"); // tables still answer
    // This save puts a table in front of the damaged section. The section must be carried along
    // unread, and the next load must still recognise it as damaged.
    FList->Save();
    auto loaded = Reload();
    EXPECT_EQ(loaded->GetTableCount(), 1);
    EXPECT_TRUE(loaded->GetViewsDamaged());
    loaded->DeleteTable(item.TableNameCRC, u"T");
    loaded->Save();
    // With the table gone again the stream must equal the one read at the start, which shows that
    // neither save touched the damaged bytes.
    EXPECT_EQ(testkit::ReadStreamFile(FDatabase->Store(), FListPage, PageTypeIDTableList), damaged);
}

TEST_F(TableList, OtherProcessesSeeASaveThroughTheState) {
    FDatabase->Close();
    // The database is reopened shared so that a second page manager can open the same file,
    // standing in for another process.
    FDatabase->Open(false);
    TTestDatabase& a = *FDatabase;
    TQVLDiskPageManager b(TQVLLockParams{10, 10});
    bool readOnly = false;
    b.OpenDatabase(a.Name(), u"", readOnly, false, false);

    TQVLTableListFile listA(&a.Store());
    listA.OpenFile(FListPage);
    listA.Load();
    AddTable(listA, "First");
    listA.Save();

    TQVLTableListFile listB(&b);
    listB.OpenFile(FListPage);
    listB.Load();
    // GetFileReadCount counts reads of the list proper. It tells a load that found the list
    // unchanged from one that read it again.
    EXPECT_EQ(listB.GetFileReadCount(), 1);
    EXPECT_TRUE(listB.TableExists(u"First"));
    listB.Load(); // nothing changed: only the header is read
    EXPECT_EQ(listB.GetFileReadCount(), 1);

    AddTable(listA, "Second");
    listA.Save();
    listB.Load();
    EXPECT_EQ(listB.GetFileReadCount(), 2);
    EXPECT_TRUE(listB.TableExists(u"Second"));
    // Both headers must end with the same State, since that is how a load notices another object's
    // save.
    EXPECT_EQ(listB.GetHeader().State, listA.GetHeader().State);
}

// On a file held exclusively, a load reads nothing while no write or thrown-away step has
// passed since; any of them makes it read the header (and the list when that changed), so a
// save by another list object and a save undone with its step are both seen.
TEST_F(TableList, ExclusiveLoadsReadOnlyAfterAChange) {
    TQVLDiskPageManager& store = FDatabase->Store();
    ASSERT_TRUE(store.GetExclusive());
    TQVLTableListFile& a = *FList;
    auto b = Reload();
    // Taken after Reload, whose own load had to read the header, so the check below counts only
    // what the two idle loads add.
    const int32_t headerReads = b->GetHeaderReadCount();
    b->Load();
    a.Load();
    EXPECT_EQ(b->GetHeaderReadCount(), headerReads);
    EXPECT_EQ(b->GetFileReadCount(), 1);

    AddTable(a, "First");
    a.Save();
    b->Load();
    EXPECT_EQ(b->GetFileReadCount(), 2);
    EXPECT_TRUE(b->TableExists(u"First"));
    // A state slot written is no change of the list.
    b->SaveTableState(a.GetItems()[0], TQVLTableState{7, 1, 0, ltoCreateTable, 1.5});
    // The write may cost this load a look at the header, but the list was not saved, so its read
    // count must stay at 2.
    b->Load();
    EXPECT_EQ(b->GetFileReadCount(), 2);

    // A save whose step is thrown away: the file holds the list as before, and so does the
    // next load of the object that saved.
    {
        // The step leaves its scope without being committed, and that throws away what was written
        // inside it.
        TQVLWriteStep step(&store);
        AddTable(a, "Undone");
        a.Save();
        EXPECT_TRUE(a.TableExists(u"Undone"));
    }
    // The object that saved still holds the table in memory. Unless this load notices the undone
    // step, it would go on showing a table that the file does not have.
    a.Load();
    EXPECT_FALSE(a.TableExists(u"Undone"));
    EXPECT_TRUE(a.TableExists(u"First"));
    b->Load();
    EXPECT_FALSE(b->TableExists(u"Undone"));
    EXPECT_EQ(a.GetHeader().State, b->GetHeader().State);

    // A raw write over the prologue may change the header too.
    const int32_t before = b->GetHeaderReadCount();
    uint8_t header[12];
    store.DirectReadFileBuffer(header, store.GetOffsetToTLHeader(), 12, 11782);
    // Writes back the very bytes just read. The header is read again because a write took place
    // there, not because its contents differ.
    store.DirectWriteFileBuffer(header, store.GetOffsetToTLHeader(), 12, 11783);
    b->Load();
    EXPECT_EQ(b->GetHeaderReadCount(), before + 1);
}

// The checks of a load, each on a small list made by changing one field of a good one.
TEST(TableListContents, DamagedListsAreRefused) {
    constexpr int32_t Total = 100;
    // Items and names are given separately, so a stream may hold fewer names than items. No view
    // count follows the items, and the good case is accepted without one.
    auto build = [](std::vector<TQVLTableListItem> Items, int32_t Names) {
        TQVLObjectNameArray names, comments;
        for (int32_t i = 0; i < Names; ++i) {
            names.Add(W("T" + std::to_string(i)));
            comments.Add(u"");
        }
        auto s = std::make_unique<TQVLMemoryStream>();
        names.SaveToStream(*s);
        comments.SaveToStream(*s);
        for (const TQVLTableListItem& item : Items) {
            uint8_t b[TableListItemSize];
            EncodeTableListItem(b, item);
            s->Write(b, TableListItemSize);
        }
        return s;
    };
    TQVLTableListItem good;
    good.TableID = 1;
    good.TableStateAddress = {10, 0};
    good.CreationDate = 46000;
    good.MetaDataFilePageNo = 11;
    good.MostUpdatedDataFilePageNo = 12;
    good.LockFilePageNo = 13;
    // Both items keep their states on page 10, at offsets 0 and 16, so a single state page is the
    // right count. Sharing the three file pages is no error.
    TQVLTableListItem second = good;
    second.TableID = 2;
    second.TableStateAddress = {10, 16};

    struct Case {
        const char* What;
        // Gets the header, the second item and the number of names, and spoils one of them; the
        // first item stays good.
        std::function<void(TQVLTLHeader&, TQVLTableListItem&, int32_t&)> Change;
        int32_t Code;
    };
    // Several values sit right on a limit: offset 4096 is the first past the page, and page 100
    // the first past the file. Offset 0 collides with the first item's slot, and page 20 makes two
    // state pages where the header counts one.
    const Case cases[] = {
        {"good", [](auto&, auto&, auto&) {}, 0},
        {"count above the names", [](auto& h, auto&, auto&) { h.TableCount = 3; }, 50047},
        {"names short of the count", [](auto&, auto&, auto& n) { n = 1; }, 50047},
        {"offset not a multiple of 16",
         [](auto&, auto& i, auto&) { i.TableStateAddress.PageItemNo = 8; }, 50048},
        {"offset past the page",
         [](auto&, auto& i, auto&) { i.TableStateAddress.PageItemNo = 4096; }, 50048},
        {"state on a map page", [](auto&, auto& i, auto&) { i.TableStateAddress.PageNo = 1; },
         50048},
        {"state beyond the file", [](auto&, auto& i, auto&) { i.TableStateAddress.PageNo = Total; },
         50048},
        {"two tables on one slot",
         [](auto&, auto& i, auto&) { i.TableStateAddress.PageItemNo = 0; }, 50048},
        {"more state pages than counted",
         [](auto&, auto& i, auto&) { i.TableStateAddress.PageNo = 20; }, 50049},
        {"duplicate table id", [](auto&, auto& i, auto&) { i.TableID = 1; }, 50050},
        {"file page beyond the file", [](auto&, auto& i, auto&) { i.LockFilePageNo = 1000; },
         50051},
        {"file page 0", [](auto&, auto& i, auto&) { i.MetaDataFilePageNo = 0; }, 50051},
        {"creation date NaN", [](auto&, auto& i, auto&) { i.CreationDate = std::nan(""); }, 50052},
        {"creation date infinite", [](auto&, auto& i, auto&) { i.CreationDate = INFINITY; }, 50052},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Two tables and one state page. Header, item and name count are set up afresh for every
        // case, so no change carries over to the next.
        TQVLTLHeader header{2, 5, 1};
        TQVLTableListItem changed = second;
        int32_t names = 2;
        c.Change(header, changed, names);
        auto stream = build({good, changed}, names);
        TQVLTableListContents contents;
        if (c.Code == 0) {
            TQVLTableListFile::LoadContents(*stream, header, Total, 4096, nullptr, contents);
            EXPECT_EQ(contents.Items.size(), 2u);
            EXPECT_EQ(contents.StatePages, std::vector<int32_t>{10});
        } else {
            EXPECT_EQ(NativeCodeOf([&] {
                          TQVLTableListFile::LoadContents(*stream, header, Total, 4096, nullptr,
                                                          contents);
                      }),
                      c.Code);
        }
    }
    // Items cut short.
    auto cut = build({good, second}, 2);
    // One byte less ends the stream inside the second item, although the header and the names
    // still promise two.
    cut->SetSize(cut->GetSize() - 1);
    TQVLTableListContents contents;
    EXPECT_EQ(NativeCodeOf([&] {
                  TQVLTableListFile::LoadContents(*cut, TQVLTLHeader{2, 5, 1}, Total, 4096, nullptr,
                                                  contents);
              }),
              50047);
}

} // namespace
} // namespace qvl
