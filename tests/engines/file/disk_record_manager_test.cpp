#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/crypto_buffer.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/disk_record_manager.h"
#include "engines/file/table_page_maps.h"
#include "platform/endian.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"
#include "storage/schema/field_defs.h"
#include "tests/core/catch_native.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/file_test_util.h"
#include "tests/storage/engine_test_stubs.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;
using testkit::ReadFileBytes;
using testkit::TempDir;
using testkit::WriteFileBytes;

const TQVLLockParams Params{10, 10};
constexpr int32_t Session = 1;

// A table object over the disk page store with a fixed id; its record manager is the test's.
class DiskTestTable : public testkit::StubTableData {
public:
    DiskTestTable(TQVLDatabaseData* Db, TQVLPageManager* Pages, int32_t Id)
        : StubTableData(Db, Pages), FId(Id) {}
    int32_t GetTableID() override { return FId; }
    int32_t FId;
};

using FieldList = std::function<void(TQVLFieldDefs&)>;

TQVLFieldDef* AddField(TQVLFieldDefs& Defs, const char16_t* Name, TQVLAdvancedFieldType Type,
                       int32_t Size = 0) {
    TQVLFieldDef* def = Defs.AddCreated();
    def->SetName(Name);
    def->SetFieldDefDataType(Type, Size);
    return def;
}

struct Rig {
    std::unique_ptr<DiskTestTable> Table;
    std::unique_ptr<TQVLDiskRecordManager> Rows;
    FieldList Fields;
    int32_t Id = 0;
    int32_t Retry = 10;

    const TQVLFieldDefs& Defs() const { return Table->GetFieldManager()->GetFieldDefs(); }
    const TQVLFieldDef& Def(int32_t N) const { return *Defs().GetDef(N); }
    TQVLTablePageMapsManager& Maps() const { return Rows->GetTablePageMapsManager(); }
    std::vector<uint8_t> NewRecord() const {
        return std::vector<uint8_t>(static_cast<size_t>(Table->GetRecordBufferSize()), 0);
    }
    void Apply() const { Table->ApplyChanges(Table->GetTableState().TableState, dbstNone, 0); }
};

// A database file with tables on it; Reopen writes everything, closes the file, opens it again
// and loads each table's page map from its saved form.
class World {
public:
    explicit World(uint16_t PageSize, const TQVLCryptoInfo* Crypto = nullptr)
        : Name(Dir.File("rows.qvl")) {
        Store = std::make_unique<TQVLDiskPageManager>(Params);
        if (Crypto != nullptr) Store->SetCryptoInfo(*Crypto);
        Store->CreateAndOpenDatabase(Name, u"", 1, PageSize, 8, true);
        Db.FPageManager = Store.get();
    }
    ~World() {
        Tables.clear();
        Store.reset();
    }

    Rig& NewTable(int32_t Id, FieldList Fields, int32_t Retry = 10) {
        auto rig = std::make_unique<Rig>();
        rig->Fields = std::move(Fields);
        rig->Id = Id;
        rig->Retry = Retry;
        Build(*rig);
        Tables.push_back(std::move(rig));
        return *Tables.back();
    }

    void Reopen() {
        std::vector<std::vector<uint8_t>> maps;
        for (auto& rig : Tables) {
            TQVLMemoryStream stream;
            rig->Rows->SaveTablePFSMapToStream(stream);
            maps.emplace_back(stream.GetMemory(), stream.GetMemory() + stream.GetSize());
            rig->Rows.reset();
            rig->Table.reset();
        }
        Store->CloseDatabase();
        if (Patch) Patch(Name);
        bool readOnly = false;
        Store->OpenDatabase(Name, u"", readOnly, true, false);
        Store->SettleFileSize();
        for (size_t i = 0; i < Tables.size(); ++i) {
            Build(*Tables[i]);
            TQVLMemoryStream stream;
            stream.Write(maps[i].data(), static_cast<int32_t>(maps[i].size()));
            stream.Seek(0, soBeginning);
            Tables[i]->Rows->LoadTablePFSMapFromStream(stream);
        }
    }

    int64_t PageOffset(int32_t PageNo) const {
        return Store->GetOffsetToFirstPage() + int64_t{PageNo} * Store->GetPageSize();
    }

    TempDir Dir;
    std::string Name;
    std::unique_ptr<TQVLDiskPageManager> Store;
    testkit::StubDatabaseData Db;
    std::vector<std::unique_ptr<Rig>> Tables;
    std::function<void(const std::string&)> Patch;

private:
    void Build(Rig& R) {
        R.Table = std::make_unique<DiskTestTable>(&Db, Store.get(), R.Id);
        TQVLFieldDefs defs;
        R.Fields(defs);
        R.Table->CreateFieldManager(defs);
        const TQVLFieldDefs& made = R.Table->GetFieldManager()->GetFieldDefs();
        const TQVLFieldDef& last = *made.GetDef(made.GetCount() - 1);
        R.Rows = std::make_unique<TQVLDiskRecordManager>(R.Table->GetRecordBufferSize(),
                                                         last.FDiskOffset + last.FDiskDataSize,
                                                         R.Table.get(), R.Retry);
    }
};

// Field 0 an integer key, field 1 a varchar of 40 characters (NULL when V is empty), and
// Fill bytes of field 2.
void KeyVarcharBytes(TQVLFieldDefs& D, int32_t BytesSize, TQVLCompressionAlgorithm Alg = acaNone) {
    AddField(D, u"K", aftInteger);
    TQVLFieldDef* v = AddField(D, u"V", aftString, 40);
    v->FBLOBCompressionAlgorithm = Alg;
    v->FBLOBCompressionMode = 6;
    AddField(D, u"B", aftBytes, BytesSize);
}

std::vector<uint8_t> Record(const Rig& R, int32_t K, std::optional<std::string> V, uint8_t Fill) {
    std::vector<uint8_t> rec = R.NewRecord();
    StoreLE<int32_t>(rec.data() + R.Def(0).FMemoryOffset, K);
    if (V)
        std::memcpy(rec.data() + R.Def(1).FMemoryOffset, V->c_str(), V->size() + 1);
    else
        rec[0] |= 2;
    std::memset(rec.data() + R.Def(2).FMemoryOffset, Fill,
                static_cast<size_t>(R.Def(2).FMemoryDataSize));
    return rec;
}

std::vector<uint8_t> Read(const Rig& R, const TQVLRecordID& Id) {
    std::vector<uint8_t> rec = R.NewRecord();
    TQVLNavigationInfo info;
    info.SessionID = Session;
    info.GetRecordMode = grmCurrent;
    info.RecordID = Id;
    info.RecordBuffer = rec.data();
    R.Rows->GetRecordBuffer(info);
    EXPECT_EQ(info.GetRecordResult, grrOK);
    return rec;
}

// Every record in physical order, by walking forwards.
std::vector<std::pair<TQVLRecordID, std::vector<uint8_t>>> Walk(const Rig& R) {
    std::vector<std::pair<TQVLRecordID, std::vector<uint8_t>>> out;
    std::vector<uint8_t> rec = R.NewRecord();
    TQVLNavigationInfo info;
    info.SessionID = Session;
    info.GetRecordMode = grmNext;
    info.FirstPosition = true;
    info.RecordBuffer = rec.data();
    // Bounded, so that a walk that goes round fails instead of running on.
    for (int64_t n = 0; n <= R.Rows->GetRecordCount(); ++n) {
        R.Rows->GetRecordBuffer(info);
        if (info.GetRecordResult != grrOK) break;
        out.emplace_back(info.RecordID, rec);
    }
    EXPECT_EQ(info.GetRecordResult, grrEOF);
    return out;
}

TEST(DiskRecordManager, RowsPerPageAtPageData4075) {
    World w(4096);
    struct Case {
        int32_t Size;
        bool Large;
        int32_t PerPage;
    } cases[] = {{100, false, 40}, {2037, false, 2},           {2038, true, 1},
                 {4076, true, 1},  {(4075 - 1) / 2, false, 2}, {1, false, 3622}};
    Rig& r = w.NewTable(7, [](TQVLFieldDefs& D) { AddField(D, u"K", aftInteger); });
    for (const Case& c : cases) {
        TQVLDiskRecordManager m(c.Size, c.Size, r.Table.get(), 10);
        EXPECT_EQ(m.GetLargeRows(), c.Large) << c.Size;
        EXPECT_EQ(m.GetRecordsPerPage(), c.PerPage) << c.Size;
    }
    EXPECT_EQ(NativeCodeOf([&] { TQVLDiskRecordManager(0, 0, r.Table.get(), 10); }), 10522);
    EXPECT_EQ(NativeCodeOf([&] { TQVLDiskRecordManager(4, 4, nullptr, 10); }), 11876);

    // Large rows of one and two pages: the chain has exactly that many pages.
    for (const auto& [bytes, pages] : {std::pair{2037, 1}, std::pair{4075, 2}}) {
        Rig& big = w.NewTable(
            100 + bytes, [bytes = bytes](TQVLFieldDefs& D) { AddField(D, u"B", aftBytes, bytes); });
        ASSERT_TRUE(big.Rows->GetLargeRows());
        std::vector<uint8_t> rec = big.NewRecord();
        for (size_t i = 1; i < rec.size(); ++i)
            rec[i] = static_cast<uint8_t>(i * 7);
        TQVLRecordID id{};
        big.Rows->AddRecord(rec.data(), id, Session);
        int32_t chain = 0;
        for (int32_t p = id.PageNo; p != -1; ++chain) {
            TQVLPageHandle page = big.Table->GetPage(Session, p, dbstRow, 0, true, false, false);
            p = page->GetPageHeader().NextPageNo;
        }
        EXPECT_EQ(chain, pages);
        big.Apply();
        EXPECT_EQ(Read(big, id), rec);
    }
}

TEST(DiskRecordManager, StoredBytesHaveTheFileFormat) {
    World w(4096);
    Rig& a = w.NewTable(0x41414141, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"B", aftBytes, 95);
    });
    ASSERT_EQ(a.Rows->GetDiskRecordBufferSize(), 100);
    std::vector<TQVLRecordID> ids(3);
    for (int32_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> rec = a.NewRecord();
        StoreLE<int32_t>(rec.data() + 1, 1000 + i);
        std::memset(rec.data() + 5, 0x30 + i, 95);
        a.Rows->AddRecord(rec.data(), ids[static_cast<size_t>(i)], Session);
    }
    Rig& b = w.NewTable(0x42424242, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"V", aftString, 30);
    });
    TQVLRecordID vid{};
    for (const char* text : {"abc", "hello"}) {
        std::vector<uint8_t> rec = b.NewRecord();
        std::memcpy(rec.data() + b.Def(1).FMemoryOffset, text, std::strlen(text) + 1);
        b.Rows->AddRecord(rec.data(), vid, Session);
    }
    a.Apply();
    b.Apply();
    uint8_t row[6];
    std::memcpy(row, w.Tables[1]->Rows->GetDiskRecordBuffer() + b.Def(1).FDiskOffset, 6);
    const int32_t itemPage = LoadLE<int32_t>(row);
    EXPECT_EQ(int64_t{ids[2].PageNo}, int64_t{ids[0].PageNo});
    const int32_t rowPage = ids[0].PageNo;
    const int32_t aPFS = a.Maps().GetItems().at(0).PageNo;
    const int32_t bPFS = b.Maps().GetItems().at(0).PageNo;
    w.Reopen();
    const std::string script = std::string(QVL_TEST_DATA_DIR) + "/check_table_pages.py";
    const std::string cmd = "python3 " + script + " " + w.Name + " " + std::to_string(rowPage) +
                            " " + std::to_string(aPFS) + " " + std::to_string(itemPage) + " " +
                            std::to_string(bPFS);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The saved map of a table of many table PFS pages: the page count, the count of entries, then
// every entry in order, whatever the number of entries.
TEST(DiskRecordManager, SavedMapHoldsEveryEntryInOrder) {
    World w(4096);
    Rig& a = w.NewTable(0x43434343, [](TQVLFieldDefs& D) { AddField(D, u"K", aftInteger); });
    for (const int32_t entries : {0, 1, 255, 256, 257, 600}) {
        SCOPED_TRACE(entries);
        TQVLTablePageMapsManager& maps = a.Maps();
        maps.FTablePFSPageMapItems.clear();
        for (int32_t i = 0; i < entries; ++i)
            maps.FTablePFSPageMapItems.push_back({1000 + 3 * i, i * 7});
        maps.FTablePFSPageCount = entries;
        maps.FPageCount = entries * 5 + 1;
        TQVLMemoryStream stream;
        a.Rows->SaveTablePFSMapToStream(stream);
        ASSERT_EQ(stream.GetSize(), 8 + 8 * int64_t{entries});
        const uint8_t* bytes = stream.GetMemory();
        EXPECT_EQ(LoadLE<int32_t>(bytes), entries * 5 + 1);
        EXPECT_EQ(LoadLE<int32_t>(bytes + 4), entries);
        for (int32_t i = 0; i < entries; ++i) {
            ASSERT_EQ(LoadLE<int32_t>(bytes + 8 + 8 * i), 1000 + 3 * i) << i;
            ASSERT_EQ(LoadLE<int32_t>(bytes + 12 + 8 * i), i * 7) << i;
        }
    }
}

TEST(DiskRecordManager, FirstPageFarUpMakesTablePFSPagesForEveryRangeBelow) {
    World w(4096);
    TQVLPageArray taken;
    w.Store->AddPages(taken, 5000 - 3, true);
    Rig& r = w.NewTable(9, [](TQVLFieldDefs& D) { AddField(D, u"K", aftInteger); });
    auto& maps = r.Maps();
    EXPECT_EQ(maps.GetRecordCount(), 0);
    EXPECT_EQ(maps.GetFirstRowBeginPageNo(Session), -1);
    std::vector<uint8_t> rec = r.NewRecord();
    TQVLRecordID id{};
    r.Rows->AddRecord(rec.data(), id, Session);
    EXPECT_EQ(int64_t{id.PageNo}, 5000);
    EXPECT_EQ(maps.GetPFSItemsPerPage(), 1811);
    EXPECT_EQ(maps.GetTablePFSPageCount(), 3); // 3 x 1811 = 5433 pages: 0 .. 5432
    EXPECT_EQ(maps.GetPageCount(), 5001);
    EXPECT_EQ(maps.GetRecordCount(), 1);
    EXPECT_EQ(maps.GetItems().at(2).PageRecordCount, 1);
    EXPECT_EQ(r.Rows->GetRecNoByRecordID(id, Session), 1);
    EXPECT_EQ(int64_t{r.Rows->GetRecordIDByRecNo(2, Session).PageNo}, -1);
    r.Apply();
    maps.Empty(Session);
    EXPECT_EQ(maps.GetPageCount(), 0);
    EXPECT_EQ(maps.GetTablePFSPageCount(), 0);
    EXPECT_EQ(r.Rows->GetRecordCount(), 0);
    r.Apply();
    // Every page the table had is free again.
    EXPECT_EQ(w.Store->GetTotalPageCount() - w.Store->GetFreePageCount(), 5000);
}

// Rows of 20 bytes at page size 128: 47 pages per table PFS page. Another table's pages are
// freed while this one grows, so its later table PFS pages get lower page numbers than its
// earlier ones.
TEST(DiskRecordManager, TablePFSPagesWithLowerNumbersKeepTheirRanges) {
    World w(128);
    // Pages 3 to 6 hold the database's own files, which never give them back.
    TQVLPageArray system;
    w.Store->AddPages(system, 4, true);
    auto fields = [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"B", aftBytes, 15);
    };
    Rig& a = w.NewTable(1, fields);
    Rig& other = w.NewTable(2, fields);
    EXPECT_EQ(a.Maps().GetPFSItemsPerPage(), 47);
    std::map<int32_t, TQVLRecordID> model;
    const auto add = [&](Rig& R, int32_t K) {
        std::vector<uint8_t> rec = R.NewRecord();
        StoreLE<int32_t>(rec.data() + 1, K);
        std::memset(rec.data() + 5, K & 0xFF, 15);
        TQVLRecordID id{};
        R.Rows->AddRecord(rec.data(), id, Session);
        return id;
    };
    // The other table's first row page becomes a hole below its other pages: this table's
    // first page takes it, and its first table PFS page lies above the other table's pages.
    std::vector<TQVLRecordID> otherIds;
    for (int32_t k = 0; k < 300; ++k)
        otherIds.push_back(add(other, -k));
    other.Apply();
    for (int32_t k = 0; k < 5; ++k)
        other.Rows->DeleteRecord(otherIds[static_cast<size_t>(k)], Session);
    other.Apply();
    model[0] = add(a, 0);
    a.Apply();
    other.Rows->Empty(Session);
    other.Apply();
    for (int32_t k = 1; k < 1500; ++k)
        model[k] = add(a, k);
    a.Apply();
    const auto& items = a.Maps().GetItems();
    bool lower = false;
    for (size_t i = 1; i < items.size(); ++i)
        lower |= items[i].PageNo < items[0].PageNo;
    EXPECT_TRUE(lower) << "the test did not make a lower table PFS page";
    w.Reopen();
    Rig& again = *w.Tables[0];
    EXPECT_EQ(again.Rows->GetRecordCount(), 1500);
    const auto walked = Walk(again);
    ASSERT_EQ(walked.size(), 1500u);
    std::map<int32_t, int64_t> recNoOf;
    for (size_t i = 0; i < walked.size(); ++i) {
        const auto& [id, rec] = walked[i];
        const int32_t k = LoadLE<int32_t>(rec.data() + 1);
        ASSERT_EQ(model.count(k), 1u);
        EXPECT_EQ(testkit::IdOf(model[k]), testkit::IdOf(id));
        EXPECT_EQ(rec[5], static_cast<uint8_t>(k & 0xFF));
        EXPECT_EQ(again.Rows->GetRecNoByRecordID(id, Session), static_cast<int64_t>(i + 1));
        EXPECT_EQ(
            testkit::IdOf(again.Rows->GetRecordIDByRecNo(static_cast<int64_t>(i + 1), Session)),
            testkit::IdOf(id));
    }
    EXPECT_EQ(int64_t{again.Rows->GetRecordIDByRecNo(1501, Session).PageNo}, -1);
}

TEST(DiskRecordManager, DataItemsInSmallPagesAndChains) {
    World w(4096);
    Rig& r = w.NewTable(5, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"V", aftString, 10);
        AddField(D, u"W", aftWideString, 10);
    });
    // Empty varchar values: the header and the terminator.
    std::vector<uint8_t> rec = r.NewRecord();
    TQVLRecordID id{};
    r.Rows->AddRecord(rec.data(), id, Session);
    const uint8_t* row = r.Rows->GetDiskRecordBuffer();
    const TQVLRecordID v{LoadLE<int32_t>(row + r.Def(1).FDiskOffset),
                         LoadLE<uint16_t>(row + r.Def(1).FDiskOffset + 4)};
    const TQVLRecordID wv{LoadLE<int32_t>(row + r.Def(2).FDiskOffset),
                          LoadLE<uint16_t>(row + r.Def(2).FDiskOffset + 4)};
    for (const auto& [item, size] : {std::pair{v, 1}, std::pair{wv, 2}}) {
        uint8_t* buffer = nullptr;
        int64_t got = 0;
        TQVLDataItemHeader header{};
        r.Rows->ReadDataItem(Session, item, got, buffer, header, true);
        EXPECT_EQ(got, size);
        EXPECT_EQ(header.NumBlocks, -1);
        EXPECT_EQ(header.UncompressedSize, size);
        SharedMemoryManager().FreeAndNilMem(buffer);
    }

    // The largest small item and the smallest large one.
    const auto write = [&](int64_t DataSize, bool Varchar = false) {
        std::vector<uint8_t> data(static_cast<size_t>(DataSize), 0x5A);
        TQVLDataItemHeader header{3, DataSize, DataSize};
        TQVLRecordID item{};
        r.Rows->WriteDataItem(Session, header, item, Varchar, data.data());
        return item;
    };
    const auto pageOf = [&](const TQVLRecordID& Id) {
        TQVLPageHandle page = r.Table->GetPage(Session, Id.PageNo, dbstBLOB, 0, true, false, false);
        return page->GetPageHeader();
    };
    EXPECT_EQ(int64_t{pageOf(write(4048)).PageType}, PageTypeIDTableDataSmall);
    const TQVLRecordID large = write(4049);
    EXPECT_EQ(int64_t{pageOf(large).PageType}, PageTypeIDTableDataLarge);
    EXPECT_EQ(int64_t{pageOf(large).NextPageNo}, -1);
    EXPECT_EQ(int64_t{large.PageItemNo}, 0);

    // Ids 0, 1, 2; deleting 1 moves item 2 down; a new item takes id 1 after item 2.
    TQVLRecordID ids[3];
    for (auto& item : ids)
        item = write(100);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(int64_t{ids[i].PageNo}, int64_t{ids[0].PageNo});
        EXPECT_EQ(int64_t{ids[i].PageItemNo}, i);
    }
    auto& maps = r.Maps();
    const auto word = [&](int32_t PageNo) {
        TQVLTablePageType code;
        uint16_t count = 0;
        maps.GetPageTypeAndRecordCount(Session, PageNo, code, count);
        EXPECT_EQ(code, tptBLOB);
        return count;
    };
    const uint16_t before = word(ids[0].PageNo);
    TQVLFieldDef blob;
    blob.SetFieldDefDataType(aftBlob, 0);
    blob.FDiskOffset = 0;
    const auto erase = [&](const TQVLRecordID& Id) {
        StoreLE<int32_t>(const_cast<uint8_t*>(r.Rows->GetDiskRecordBuffer()), Id.PageNo);
        StoreLE<uint16_t>(const_cast<uint8_t*>(r.Rows->GetDiskRecordBuffer()) + 4, Id.PageItemNo);
        r.Rows->DeleteFieldDataItem(Session, blob);
    };
    erase(ids[1]);
    EXPECT_EQ(word(ids[0].PageNo), before + 120 + 4);
    {
        TQVLPageHandle page =
            r.Table->GetPage(Session, ids[0].PageNo, dbstBLOB, 0, true, false, false);
        std::vector<TQVLDataItem> map;
        r.Rows->ReadDataItemsMap(1, *page, map);
        ASSERT_EQ(map.size(), 2u);
        EXPECT_EQ(map[1].ItemID, 2);
        EXPECT_EQ(LoadLE<int64_t>(page->GetPageData() + 120 + 12), 100); // item 2 moved down
    }
    const TQVLRecordID again = write(100);
    EXPECT_EQ(int64_t{again.PageItemNo}, 1);
    {
        TQVLPageHandle page =
            r.Table->GetPage(Session, ids[0].PageNo, dbstBLOB, 0, true, false, false);
        std::vector<TQVLDataItem> map;
        r.Rows->ReadDataItemsMap(1, *page, map);
        ASSERT_EQ(map.size(), 3u);
        EXPECT_EQ(map[2].ItemID, 1);
    }
    for (const TQVLRecordID& id2 : {ids[0], ids[2], again})
        erase(id2);
    EXPECT_EQ(word(ids[0].PageNo), TablePFSNoPage);
    erase(large);
    EXPECT_EQ(word(large.PageNo), TablePFSNoPage);
}

TEST(DiskRecordManager, CompressedVarcharReadsBackWithItsTerminator) {
    World w(4096);
    Rig& r = w.NewTable(6, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        TQVLFieldDef* v = AddField(D, u"V", aftString, 3000);
        v->FBLOBCompressionAlgorithm = acaZLIB;
        v->FBLOBCompressionMode = 6;
    });
    std::vector<uint8_t> rec = r.NewRecord();
    const std::string text(2500, 'q');
    std::memcpy(rec.data() + r.Def(1).FMemoryOffset, text.c_str(), text.size() + 1);
    TQVLRecordID id{};
    r.Rows->AddRecord(rec.data(), id, Session);
    const uint8_t* row = r.Rows->GetDiskRecordBuffer();
    const TQVLRecordID item{LoadLE<int32_t>(row + r.Def(1).FDiskOffset),
                            LoadLE<uint16_t>(row + r.Def(1).FDiskOffset + 4)};
    uint8_t* buffer = nullptr;
    int64_t size = 0;
    TQVLDataItemHeader header{};
    r.Rows->ReadDataItem(Session, item, size, buffer, header, true);
    SharedMemoryManager().FreeAndNilMem(buffer);
    EXPECT_EQ(header.UncompressedSize, 2501);
    EXPECT_LT(size, 200);
    r.Apply();
    w.Reopen();
    const std::vector<uint8_t> back = Read(*w.Tables[0], id);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data() + r.Def(1).FMemoryOffset)),
              text);
}

// The search for room remembers the full pages it passed, and still finds a row freed in them.
TEST(DiskRecordManager, RoomFreedInAFullPageIsFoundAgain) {
    World w(4096);
    Rig& r = w.NewTable(9, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"B", aftBytes, 20);
    });
    std::vector<uint8_t> rec = r.NewRecord();
    const int32_t perPage = r.Rows->GetRecordsPerPage();
    std::vector<TQVLRecordID> ids(static_cast<size_t>(perPage * 3 + 1));
    for (auto& id : ids)
        r.Rows->AddRecord(rec.data(), id, Session);
    const int32_t firstPage = ids[0].PageNo;
    const int32_t lastPage = ids.back().PageNo;
    ASSERT_NE(firstPage, lastPage);
    TQVLRecordID next{};
    r.Rows->AddRecord(rec.data(), next, Session);
    EXPECT_EQ(next.PageNo, lastPage);
    TQVLRecordID freed = ids[5];
    r.Rows->DeleteRecord(freed, Session);
    TQVLRecordID again{};
    r.Rows->AddRecord(rec.data(), again, Session);
    EXPECT_EQ(again.PageNo, firstPage);
    EXPECT_EQ(again.PageItemNo, ids[5].PageItemNo);
}

// The page the last add found room on is tried first by the next add, and only while no other
// page can have gained room: after each of these events an add goes where a scan of the whole
// map says (the lowest row page with room, else a new page), and every row is still there.
TEST(DiskRecordManager, TheKeptPageWithRoomIsForgottenWhenItCannotBeTheChoice) {
    enum TEvent { evFills, evRoomBelow, evFreed, evEmptied, evRolledBack };
    for (const TEvent event : {evFills, evRoomBelow, evFreed, evEmptied, evRolledBack}) {
        SCOPED_TRACE(static_cast<int>(event));
        World w(4096);
        Rig& r = w.NewTable(9, [](TQVLFieldDefs& D) {
            AddField(D, u"K", aftInteger);
            AddField(D, u"B", aftBytes, 20);
        });
        auto& maps = r.Maps();
        const int32_t perPage = r.Rows->GetRecordsPerPage();
        std::vector<TQVLRecordID> live;
        auto add = [&] {
            TQVLRecordID id{};
            std::vector<uint8_t> rec = r.NewRecord();
            r.Rows->AddRecord(rec.data(), id, Session);
            live.push_back(id);
            return id;
        };
        auto wordOf = [&](int32_t PageNo) {
            TQVLTablePageType code;
            uint16_t word = 0;
            maps.GetPageTypeAndRecordCount(Session, PageNo, code, word);
            return code == tptRowStart ? word : TablePFSNoPage;
        };
        // A full first page and a second one with one row: the second is the kept page.
        for (int32_t i = 0; i <= perPage; ++i) add();
        const int32_t first = live.front().PageNo;
        const int32_t second = live.back().PageNo;
        ASSERT_NE(first, second);
        TQVLMemoryStream saved;
        switch (event) {
        case evFills:
            while (wordOf(second) < perPage) add();
            break;
        case evRoomBelow: {
            TQVLRecordID gone = live[3];
            r.Rows->DeleteRecord(gone, Session);
            live.erase(live.begin() + 3);
            break;
        }
        case evFreed: {
            TQVLRecordID gone = live.back();
            r.Rows->DeleteRecord(gone, Session);
            live.pop_back();
            ASSERT_EQ(wordOf(second), TablePFSNoPage);
            break;
        }
        case evEmptied:
            r.Rows->Empty(Session);
            live.clear();
            break;
        case evRolledBack: {
            // A statement that filled the kept page and went on to a third one is undone, and
            // the map goes back to its saved form as the table's undo loads it.
            r.Rows->SaveTablePFSMapToStream(saved);
            r.Table->FCache->BeginMark(Session);
            const size_t before = live.size();
            while (live.back().PageNo == second || live.back().PageNo == first) add();
            add();
            ASSERT_TRUE(r.Table->FCache->RollbackMark(Session));
            saved.Seek(0, soBeginning);
            r.Rows->LoadTablePFSMapFromStream(saved);
            live.resize(before);
            break;
        }
        }
        for (int32_t step = 0; step < 3; ++step) {
            int32_t expected = -1;
            for (int32_t p = 0; p < maps.GetPageCount() && expected < 0; ++p)
                if (wordOf(p) < perPage) expected = p;
            const TQVLRecordID id = add();
            if (expected >= 0)
                ASSERT_EQ(id.PageNo, expected) << "step " << step;
            else
                ASSERT_EQ(wordOf(id.PageNo), 1) << "step " << step;
        }
        const auto rows = Walk(r);
        ASSERT_EQ(rows.size(), live.size());
        EXPECT_EQ(r.Rows->GetRecordCount(), static_cast<int64_t>(live.size()));
        if (event == evRoomBelow) EXPECT_EQ(live.back().PageNo, second);
        if (event == evRoomBelow) EXPECT_EQ(live[live.size() - 3].PageNo, first);
    }
}

// Rows and varchar items over several table PFS ranges (page size 128: 47 pages each), with
// room freed in the early ranges: every added row and item updates the word of its own page in
// its own range, whether its page was found in the last range or in an earlier one, and the
// summary counts each range's rows.
TEST(DiskRecordManager, WordsOfAddsInEveryRangeLandOnTheirPages) {
    World w(128);
    Rig& r = w.NewTable(12, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"V", aftString, 40);
    });
    const int32_t perPFS = r.Maps().GetPFSItemsPerPage();
    std::map<int32_t, TQVLRecordID> model;
    const auto add = [&](int32_t K) {
        std::vector<uint8_t> rec = r.NewRecord();
        StoreLE<int32_t>(rec.data() + r.Def(0).FMemoryOffset, K);
        const std::string v = "v" + std::to_string(K) + std::string(static_cast<size_t>(K % 23), 'x');
        std::memcpy(rec.data() + r.Def(1).FMemoryOffset, v.c_str(), v.size() + 1);
        TQVLRecordID id{};
        r.Rows->AddRecord(rec.data(), id, Session);
        model[K] = id;
    };
    int32_t key = 0;
    for (; key < 900; ++key) add(key);
    r.Apply();
    ASSERT_GE(r.Maps().GetTablePFSPageCount(), 3);
    // Room in the first ranges: every third row of the first 300 goes (and its item).
    for (int32_t k = 0; k < 300; k += 3) {
        r.Rows->DeleteRecord(model[k], Session);
        model.erase(k);
    }
    for (; key < 1100; ++key) add(key);
    const auto check = [&](Rig& R) {
        const auto walked = Walk(R);
        ASSERT_EQ(walked.size(), model.size());
        std::map<int32_t, int32_t> rowsOfPage;
        std::vector<int64_t> rowsOfRange(static_cast<size_t>(R.Maps().GetTablePFSPageCount()));
        for (const auto& [id, rec] : walked) {
            const int32_t k = LoadLE<int32_t>(rec.data() + R.Def(0).FMemoryOffset);
            ASSERT_EQ(model.count(k), 1u);
            EXPECT_EQ(testkit::IdOf(model[k]), testkit::IdOf(id));
            const std::string v = "v" + std::to_string(k) + std::string(static_cast<size_t>(k % 23), 'x');
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + R.Def(1).FMemoryOffset)), v);
            ++rowsOfPage[id.PageNo];
            ++rowsOfRange[static_cast<size_t>(id.PageNo / perPFS)];
        }
        for (const auto& [pageNo, rows] : rowsOfPage) {
            TQVLTablePageType type{};
            uint16_t word = 0;
            R.Maps().GetPageTypeAndRecordCount(Session, pageNo, type, word);
            EXPECT_EQ(type, tptRowStart);
            EXPECT_EQ(word, rows) << "page " << pageNo;
        }
        for (size_t k = 0; k < rowsOfRange.size(); ++k)
            EXPECT_EQ(R.Maps().GetItems()[k].PageRecordCount, rowsOfRange[k]) << "range " << k;
    };
    check(r);
    r.Apply();
    w.Reopen();
    check(*w.Tables[0]);
}

// The adds of one row (its varchar item, then the row) share one hold of their table PFS page,
// and give it back when the row is in, when it fails after its item was written, and when the
// row's pages reach past the range the hold was taken in (page size 128: 47 pages a range); so
// do the word updates of a row's delete, done or refused.
TEST(DiskRecordManager, ARowsAddsAndDeletesGiveTheirTablePFSPageBack) {
    World w(128);
    Rig& r = w.NewTable(14, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"V", aftString, 40);
    });
    const auto add = [&](int32_t K) {
        std::vector<uint8_t> rec = r.NewRecord();
        StoreLE<int32_t>(rec.data() + r.Def(0).FMemoryOffset, K);
        const std::string v = "value " + std::to_string(K);
        std::memcpy(rec.data() + r.Def(1).FMemoryOffset, v.c_str(), v.size() + 1);
        TQVLRecordID id{};
        r.Rows->AddRecord(rec.data(), id, Session);
        return id;
    };
    // Only the test's own fetch holds a table PFS page once a row's adds are over.
    const auto unheld = [&] {
        for (const TQVLTablePFSPageMapItem& item : r.Maps().GetItems()) {
            TQVLPageHandle page =
                r.Table->GetPage(Session, item.PageNo, dbstTablePFS, 0, true, false, false);
            EXPECT_EQ(page->GetUseCount(), 1) << "table PFS page " << item.PageNo;
        }
    };
    TQVLRecordID last{};
    std::vector<TQVLRecordID> ids;
    for (int32_t k = 0; k < 200; ++k) ids.push_back(last = add(k));
    ASSERT_GE(r.Maps().GetTablePFSPageCount(), 3);
    unheld();
    // Deletes in every range, then one of a row already gone.
    for (size_t k = 0; k < ids.size(); k += 5) {
        if (ids[k].PageNo == last.PageNo) continue;
        r.Rows->DeleteRecord(ids[k], Session);
    }
    unheld();
    EXPECT_EQ(NativeCodeOf([&] { r.Rows->DeleteRecord(ids[5], Session); }), 10525);
    unheld();
    // The last row page's bitmap claims one row more than its word: the next row's item goes
    // in, then its row is refused.
    {
        TQVLPageHandle page = r.Table->GetPage(Session, last.PageNo, dbstRow, 0, true, true, false);
        uint8_t& bits = page->GetPageData()[0];
        for (int32_t slot = 0; slot < 8; ++slot)
            if ((bits & (1 << slot)) != 0) {
                bits = static_cast<uint8_t>(bits & ~(1 << slot));
                break;
            }
    }
    EXPECT_EQ(NativeCodeOf([&] { add(1000); }), 50106);
    unheld();
    // A delete on that page is refused after its item's word was updated.
    EXPECT_EQ(NativeCodeOf([&] { r.Rows->DeleteRecord(last, Session); }), 50106);
    unheld();
    r.Apply();
    unheld();
}

// Rows (each with its varchar item) added and deleted at random over many table PFS ranges (page
// size 128: 47 pages a range), the search sequential: every row goes to the lowest row page with
// room in the highest range that has one, as a scan of the map finds it, or to a new page when
// no range has one; a range whose room the search remembers as taken gives back the room a
// delete frees there. Some rows find their room only below the last range.
TEST(DiskRecordManager, RowRoomIsFoundInTheHighestRangeThatHasIt) {
    World w(128);
    Rig& r = w.NewTable(
        15,
        [](TQVLFieldDefs& D) {
            AddField(D, u"K", aftInteger);
            AddField(D, u"V", aftString, 40);
        },
        1000);
    auto& maps = r.Maps();
    const int32_t perPFS = maps.GetPFSItemsPerPage();
    const int32_t perPage = r.Rows->GetRecordsPerPage();
    std::mt19937 rnd(11);
    std::vector<TQVLRecordID> live;
    int32_t belowLast = 0;
    for (int32_t step = 0; step < 3000; ++step) {
        if (!live.empty() && rnd() % 3 == 0) {
            const size_t at = rnd() % live.size();
            r.Rows->DeleteRecord(live[at], Session);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        const int32_t count = maps.GetTablePFSPageCount();
        int32_t expected = -1;
        for (int32_t k = count - 1; k >= 0 && expected < 0; --k) {
            const int32_t end = std::min(maps.GetPageCount(), (k + 1) * perPFS);
            for (int32_t p = k * perPFS; p < end && expected < 0; ++p) {
                TQVLTablePageType code;
                uint16_t word = 0;
                maps.GetPageTypeAndRecordCount(Session, p, code, word);
                if (word != TablePFSNoPage && code == tptRowStart && word < perPage) expected = p;
            }
        }
        std::vector<uint8_t> rec = r.NewRecord();
        StoreLE<int32_t>(rec.data() + r.Def(0).FMemoryOffset, step);
        const std::string v(1 + rnd() % 40, static_cast<char>('a' + step % 26));
        std::memcpy(rec.data() + r.Def(1).FMemoryOffset, v.c_str(), v.size() + 1);
        TQVLRecordID id{};
        r.Rows->AddRecord(rec.data(), id, Session);
        if (expected >= 0) {
            ASSERT_EQ(id.PageNo, expected) << "step " << step;
            belowLast += expected / perPFS < count - 1 ? 1 : 0;
        } else {
            TQVLTablePageType code;
            uint16_t word = 0;
            maps.GetPageTypeAndRecordCount(Session, id.PageNo, code, word);
            ASSERT_EQ(code, tptRowStart);
            ASSERT_EQ(word, 1) << "step " << step;
        }
        live.push_back(id);
    }
    ASSERT_GE(maps.GetTablePFSPageCount(), 3);
    EXPECT_GT(belowLast, 0) << "no row found its room below the last range";
    EXPECT_EQ(r.Rows->GetRecordCount(), static_cast<int64_t>(live.size()));
}

// Items of many sizes, written and deleted at random over more than one run of remembered
// room: every item goes to the lowest page of its kind whose word says it has room (first fit,
// as a scan of the whole map finds it), or to a new page when none has; the items read back.
TEST(DiskRecordManager, ItemRoomIsFoundFirstFitWhateverTheSizes) {
    World w(4096);
    Rig& r = w.NewTable(10, [](TQVLFieldDefs& D) { AddField(D, u"K", aftInteger); });
    auto& maps = r.Maps();
    TQVLFieldDef blob;
    blob.SetFieldDefDataType(aftBlob, 0);
    blob.FDiskOffset = 0;
    std::mt19937 rnd(7);
    struct TItem {
        TQVLRecordID Id;
        int64_t Size;
        uint8_t Fill;
    };
    std::vector<TItem> live;
    for (int32_t step = 0; step < 4000; ++step) {
        if (!live.empty() && rnd() % 3 == 0) {
            const size_t at = rnd() % live.size();
            uint8_t* row = const_cast<uint8_t*>(r.Rows->GetDiskRecordBuffer());
            StoreLE<int32_t>(row, live[at].Id.PageNo);
            StoreLE<uint16_t>(row + 4, live[at].Id.PageItemNo);
            r.Rows->DeleteFieldDataItem(Session, blob);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        // Mostly small items, now and then one that fills most of a page.
        const int64_t size = rnd() % 8 == 0 ? 1000 + rnd() % 2500 : 1 + rnd() % 120;
        const int32_t need = static_cast<int32_t>(size + DataItemHeaderSize + 4);
        int32_t expected = -1;
        for (int32_t p = 0; p < maps.GetPageCount() && expected < 0; ++p) {
            TQVLTablePageType code;
            uint16_t word = 0;
            maps.GetPageTypeAndRecordCount(Session, p, code, word);
            if (word != TablePFSNoPage && code == tptBLOB && word >= need) expected = p;
        }
        const uint8_t fill = static_cast<uint8_t>(step);
        std::vector<uint8_t> data(static_cast<size_t>(size), fill);
        TQVLDataItemHeader header{-1, size, size};
        TQVLRecordID id{};
        r.Rows->WriteDataItem(Session, header, id, false, data.data());
        if (expected >= 0) {
            ASSERT_EQ(id.PageNo, expected) << "step " << step;
        } else {
            TQVLTablePageType code;
            uint16_t word = 0;
            maps.GetPageTypeAndRecordCount(Session, id.PageNo, code, word);
            ASSERT_EQ(code, tptBLOB);
        }
        live.push_back({id, size, fill});
    }
    ASSERT_GT(maps.GetPageCount(), 64); // more than one run of positions
    for (const TItem& item : live) {
        uint8_t* buffer = nullptr;
        int64_t got = 0;
        TQVLDataItemHeader header{};
        r.Rows->ReadDataItem(Session, item.Id, got, buffer, header, false);
        ASSERT_EQ(got, item.Size);
        const bool same =
            std::all_of(buffer, buffer + got, [&](uint8_t b) { return b == item.Fill; });
        SharedMemoryManager().FreeAndNilMem(buffer);
        ASSERT_TRUE(same);
    }
}

// A statement mark keeps of a row page only its used bytes (the header, the slot bitmap and the
// slots up to the highest used one). Undone, a statement that filled a slot past them, filled a
// free slot below them, rewrote a row that was there at the mark (after its insert had taken the
// page's mark) and deleted another leaves the page's rows as they were at the mark.
TEST(DiskRecordManager, AStatementUndoneOnARowPageGivesBackItsRowsAsAtTheMark) {
    World w(4096);
    Rig& r = w.NewTable(9, [](TQVLFieldDefs& D) { KeyVarcharBytes(D, 8); });
    std::vector<TQVLRecordID> ids(8);
    for (int32_t i = 0; i < 8; ++i) {
        std::vector<uint8_t> rec = Record(r, i, "v" + std::to_string(i), static_cast<uint8_t>(i));
        ASSERT_TRUE(r.Rows->AddRecord(rec.data(), ids[i], Session));
    }
    r.Apply();
    // The page is the transaction's own when the mark takes it, with a free slot below its
    // highest used one.
    std::vector<uint8_t> early = Record(r, 100, std::string("early"), 0x55);
    TQVLRecordID earlyId;
    ASSERT_TRUE(r.Rows->AddRecord(early.data(), earlyId, Session));
    ASSERT_TRUE(r.Rows->DeleteRecord(ids[3], Session));
    std::vector<TQVLRecordID> kept{ids[0], ids[1], ids[2], ids[4], ids[5], ids[6], ids[7], earlyId};
    std::vector<std::vector<uint8_t>> before;
    for (const TQVLRecordID& id : kept) before.push_back(Read(r, id));

    TQVLCache& cache = *r.Table->FCache;
    cache.BeginMark(Session);
    std::vector<TQVLRecordID> added(3);
    for (int32_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> rec = Record(r, 200 + i, std::string("added"), 0xAA);
        ASSERT_TRUE(r.Rows->AddRecord(rec.data(), added[i], Session));
        ASSERT_EQ(int64_t{added[i].PageNo}, int64_t{ids[0].PageNo});
    }
    EXPECT_EQ(int64_t{added[0].PageItemNo}, int64_t{ids[3].PageItemNo}); // the free slot below
    std::vector<uint8_t> changed = Record(r, 1, std::string("changed in the statement"), 0xCC);
    ASSERT_TRUE(r.Rows->UpdateRecord(changed.data(), ids[1], Session));
    TQVLRecordID gone = ids[6];
    ASSERT_TRUE(r.Rows->DeleteRecord(gone, Session));
    ASSERT_TRUE(cache.RollbackMark(Session));

    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Read(r, kept[i]), before[i]) << i;
    for (TQVLRecordID& id : added) EXPECT_FALSE(r.Rows->IsRecordExists(id, Session));
    TQVLRecordID freed = ids[3];
    EXPECT_FALSE(r.Rows->IsRecordExists(freed, Session));
}

TEST(DiskRecordManager, EmptyTableAndFreeSlots) {
    World w(4096);
    Rig& r = w.NewTable(8, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"B", aftBytes, 20);
    });
    std::vector<uint8_t> rec = r.NewRecord();
    TQVLNavigationInfo info;
    info.SessionID = Session;
    info.RecordBuffer = rec.data();
    info.FirstPosition = true;
    info.GetRecordMode = grmNext;
    r.Rows->GetRecordBuffer(info);
    EXPECT_EQ(info.GetRecordResult, grrEOF);
    info.FirstPosition = false;
    info.LastPosition = true;
    info.GetRecordMode = grmPrior;
    r.Rows->GetRecordBuffer(info);
    EXPECT_EQ(info.GetRecordResult, grrBOF);
    TQVLRecordID none{0, 0};
    EXPECT_FALSE(r.Rows->IsRecordExists(none, Session));
    EXPECT_EQ(int64_t{r.Rows->GetRecordIDByRecNo(1, Session).PageNo}, -1);

    // NULL fields store zero bytes; a free slot refuses reads, updates and deletes.
    TQVLRecordID ids[3];
    for (int32_t i = 0; i < 3; ++i) {
        std::fill(rec.begin(), rec.end(), uint8_t{0xEE});
        rec[0] = i == 1 ? 2 : 0; // field B NULL in the second row
        r.Rows->AddRecord(rec.data(), ids[i], Session);
    }
    const std::vector<uint8_t> middle = Read(r, ids[1]);
    EXPECT_EQ(middle[r.Def(1).FMemoryOffset], 0);
    r.Rows->DeleteRecord(ids[1], Session);
    EXPECT_FALSE(r.Rows->IsRecordExists(ids[1], Session));
    EXPECT_EQ(r.Rows->GetRecNoByRecordID(ids[1], Session), 2); // the next row of the page
    {
        TQVLNavigationInfo current;
        current.SessionID = Session;
        current.GetRecordMode = grmCurrent;
        current.RecordID = ids[1];
        current.RecordBuffer = rec.data();
        r.Rows->GetRecordBuffer(current);
        EXPECT_EQ(current.GetRecordResult, grrError);
    }
    EXPECT_EQ(NativeCodeOf([&] { r.Rows->UpdateRecord(rec.data(), ids[1], Session); }), 50108);
    EXPECT_EQ(NativeCodeOf([&] { r.Rows->DeleteRecord(ids[1], Session); }), 50108);
    TQVLRecordID id{};
    r.Rows->AddRecord(rec.data(), id, Session);
    EXPECT_EQ(testkit::IdOf(id), testkit::IdOf(ids[1])); // the lowest free slot
    EXPECT_EQ(r.Rows->GetRecordCount(), 3);
}

// Seeded random inserts, updates and deletes of small and large rows with varchar values,
// checked against a model after the file is closed and opened again.
class DiskRecordModel : public ::testing::TestWithParam<int32_t> {};

TEST_P(DiskRecordModel, RandomChangesMatchAModel) {
    World w(1024);
    Rig& r = w.NewTable(11, [bytes = GetParam()](TQVLFieldDefs& D) {
        KeyVarcharBytes(D, bytes, bytes > 100 ? acaZLIB : acaNone);
    });
    std::mt19937 random(1234 + GetParam());
    std::map<int32_t, std::pair<TQVLRecordID, std::vector<uint8_t>>> model;
    int32_t nextKey = 0;
    const auto value = [&]() -> std::optional<std::string> {
        if (random() % 5 == 0) return std::nullopt;
        return std::string(random() % 41, static_cast<char>('a' + random() % 26));
    };
    for (int32_t step = 0; step < 600; ++step) {
        const uint32_t op = random() % 10;
        if (op < 5 || model.empty()) {
            std::vector<uint8_t> rec = Record(r, nextKey, value(), static_cast<uint8_t>(step));
            TQVLRecordID id{};
            r.Rows->AddRecord(rec.data(), id, Session);
            model[nextKey++] = {id, rec};
        } else {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            if (op < 8) {
                std::vector<uint8_t> rec =
                    Record(r, it->first, value(), static_cast<uint8_t>(step));
                r.Rows->UpdateRecord(rec.data(), it->second.first, Session);
                it->second.second = rec;
            } else {
                r.Rows->DeleteRecord(it->second.first, Session);
                model.erase(it);
            }
        }
        if (step % 50 == 0) r.Apply();
    }
    r.Apply();
    w.Reopen();
    Rig& again = *w.Tables[0];
    EXPECT_EQ(again.Rows->GetRecordCount(), static_cast<int64_t>(model.size()));
    const auto walked = Walk(again);
    ASSERT_EQ(walked.size(), model.size());
    const int32_t vAt = again.Def(1).FMemoryOffset;
    for (size_t i = 0; i < walked.size(); ++i) {
        const auto& [id, rec] = walked[i];
        const int32_t k = LoadLE<int32_t>(rec.data() + again.Def(0).FMemoryOffset);
        ASSERT_EQ(model.count(k), 1u);
        const auto& expected = model[k].second;
        EXPECT_EQ(testkit::IdOf(model[k].first), testkit::IdOf(id));
        EXPECT_EQ(rec[0], expected[0]);
        if ((expected[0] & 2) == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + vAt)),
                      std::string(reinterpret_cast<const char*>(expected.data() + vAt)));
        }
        const int32_t bAt = again.Def(2).FMemoryOffset;
        EXPECT_TRUE(std::equal(rec.begin() + bAt, rec.end(), expected.begin() + bAt)) << k;
        EXPECT_EQ(again.Rows->GetRecNoByRecordID(id, Session), static_cast<int64_t>(i + 1));
    }
    EXPECT_EQ(
        again.Rows->GetRecordIDByRecNo(static_cast<int64_t>(model.size()) + 1, Session).PageNo, -1);
}

// Small rows (several per page) and large rows of two pages.
INSTANTIATE_TEST_SUITE_P(RowSizes, DiskRecordModel, ::testing::Values(20, 1500));

// ---- Damaged files ----------------------------------------------------------------------------

template <typename T> void PatchFile(const std::string& Name, int64_t At, T Value) {
    std::vector<uint8_t> bytes = ReadFileBytes(Name);
    StoreLE<T>(bytes.data() + At, Value);
    WriteFileBytes(Name, bytes);
}

TQVLRecordID FieldItem(const Rig& R, int32_t FieldNo) {
    const uint8_t* row = R.Rows->GetDiskRecordBuffer() + R.Def(FieldNo).FDiskOffset;
    return {LoadLE<int32_t>(row), LoadLE<uint16_t>(row + 4)};
}

int32_t NextOf(const Rig& R, int32_t PageNo) {
    TQVLPageHandle page = R.Table->GetPage(Session, PageNo, dbstRow, 0, true, false, false);
    return page->GetPageHeader().NextPageNo;
}

// Each fixture writes a table at page size 1024 (1003 bytes of page data), patches bytes of the
// file while it is closed, opens it again and runs one operation, which must fail cleanly.
TEST(DiskRecordManager, DamagedPagesFailWithACleanCode) {
    constexpr int64_t NextAt = 4, ObjectAt = 8;
    struct Fixture {
        const char* Name;
        int32_t Code;
        std::function<int32_t(World&)> Run;
    };
    // A table of two-page rows (1500 bytes), one row, plus a varchar field.
    const auto largeRows = [](World& W, TQVLRecordID& Id, const std::string& Text) -> Rig& {
        Rig& r = W.NewTable(21, [](TQVLFieldDefs& D) { KeyVarcharBytes(D, 1500); });
        std::vector<uint8_t> rec = Record(r, 1, Text, 0x11);
        r.Rows->AddRecord(rec.data(), Id, Session);
        r.Apply();
        return r;
    };
    // Small rows with varchar fields of 10 and 3000 characters.
    const auto items = [](World& W, TQVLRecordID& Id, size_t LongLength) -> Rig& {
        Rig& r = W.NewTable(22, [](TQVLFieldDefs& D) {
            AddField(D, u"K", aftInteger);
            AddField(D, u"S", aftString, 10);
            AddField(D, u"L", aftString, 3000);
        });
        std::vector<uint8_t> rec = r.NewRecord();
        std::memcpy(rec.data() + r.Def(1).FMemoryOffset, "short", 6);
        const std::string text(LongLength, 'x');
        std::memcpy(rec.data() + r.Def(2).FMemoryOffset, text.c_str(), text.size() + 1);
        r.Rows->AddRecord(rec.data(), Id, Session);
        r.Apply();
        return r;
    };
    const auto patchAt = [](World& W, int64_t At, auto Value) {
        W.Patch = [At, Value](const std::string& Name) { PatchFile(Name, At, Value); };
        W.Reopen();
    };
    // The code that reading the item through the first table raises.
    const auto readItemCode = [](World& W, const TQVLRecordID& Item) {
        uint8_t* buffer = nullptr;
        int64_t size = 0;
        TQVLDataItemHeader header{};
        return NativeCodeOf(
            [&] { W.Tables[0]->Rows->ReadDataItem(Session, Item, size, buffer, header, true); });
    };
    const Fixture fixtures[] = {
        {"large row chain ends early", 50107,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = largeRows(W, id, "v");
             patchAt(W, W.PageOffset(id.PageNo) + NextAt, int32_t{-1});
             (void)r;
             return NativeCodeOf([&] { W.Tables[0]->Rows->DeleteRecord(id, Session); });
         }},
        {"large row chain read past its end", 10518,
         [&](World& W) {
             Rig& r = W.NewTable(23, [](TQVLFieldDefs& D) { AddField(D, u"B", aftBytes, 1500); });
             std::vector<uint8_t> rec = r.NewRecord();
             TQVLRecordID id{};
             r.Rows->AddRecord(rec.data(), id, Session);
             r.Apply();
             patchAt(W, W.PageOffset(id.PageNo) + NextAt, int32_t{-1});
             return NativeCodeOf([&] { Read(*W.Tables[0], id); });
         }},
        {"large row chain in a cycle", 10524,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = largeRows(W, id, "v");
             const int32_t second = NextOf(r, id.PageNo);
             patchAt(W, W.PageOffset(second) + NextAt, id.PageNo);
             return NativeCodeOf([&] { W.Tables[0]->Rows->DeleteRecord(id, Session); });
         }},
        {"large item chain in a cycle", 50111,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 2500);
             const TQVLRecordID item = FieldItem(r, 2);
             const int32_t second = NextOf(r, item.PageNo);
             patchAt(W, W.PageOffset(second) + NextAt, item.PageNo);
             return readItemCode(W, item);
         }},
        {"item map count beyond the page", 50109,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 50);
             const TQVLRecordID item = FieldItem(r, 1);
             patchAt(W, W.PageOffset(item.PageNo) + 21 + 1003 - 2, uint16_t{300});
             return NativeCodeOf([&] { W.Tables[0]->Rows->DeleteRecord(id, Session); });
         }},
        {"item map entry smaller than a header", 50109,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 50);
             const TQVLRecordID item = FieldItem(r, 1);
             // Two entries: the first entry's size is at PageDataSize - 2 - 8 + 2.
             patchAt(W, W.PageOffset(item.PageNo) + 21 + 1003 - 8, uint16_t{10});
             return NativeCodeOf([&] { W.Tables[0]->Rows->DeleteRecord(id, Session); });
         }},
        {"item header size disagrees with the map", 10519,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 50);
             const TQVLRecordID item = FieldItem(r, 1);
             patchAt(W, W.PageOffset(item.PageNo) + 21 + 12, int64_t{7});
             return NativeCodeOf([&] { Read(*W.Tables[0], id); });
         }},
        {"huge large item size", 50110,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 2500);
             const TQVLRecordID item = FieldItem(r, 2);
             patchAt(W, W.PageOffset(item.PageNo) + 21 + 12, int64_t{1} << 40);
             return NativeCodeOf([&] { W.Tables[0]->Rows->DeleteRecord(id, Session); });
         }},
        {"negative large item size", 50110,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 2500);
             const TQVLRecordID item = FieldItem(r, 2);
             patchAt(W, W.PageOffset(item.PageNo) + 21 + 12, int64_t{-5});
             return readItemCode(W, item);
         }},
        {"varchar item longer than its field", 10519,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 50);
             // Field S (11 bytes in memory) names field L's item of 51 bytes.
             const TQVLRecordID longItem = FieldItem(r, 2);
             const int64_t rowAt =
                 W.PageOffset(id.PageNo) + 21 + (r.Rows->GetRecordsPerPage() + 7) / 8 +
                 int64_t{id.PageItemNo} * r.Rows->GetDiskRecordBufferSize() + r.Def(1).FDiskOffset;
             W.Patch = [rowAt, longItem](const std::string& Name) {
                 PatchFile(Name, rowAt, longItem.PageNo);
                 PatchFile(Name, rowAt + 4, longItem.PageItemNo);
             };
             W.Reopen();
             return NativeCodeOf([&] { Read(*W.Tables[0], id); });
         }},
        {"item id naming a page beyond the table", 10248,
         [&](World& W) {
             TQVLRecordID id{};
             items(W, id, 50);
             W.Reopen();
             uint8_t* buffer = nullptr;
             int64_t size = 0;
             TQVLDataItemHeader header{};
             return NativeCodeOf([&] {
                 W.Tables[0]->Rows->ReadDataItem(Session, {1 << 30, 0}, size, buffer, header, true);
             });
         }},
        {"item id naming a row page", 10536,
         [&](World& W) {
             TQVLRecordID id{};
             items(W, id, 50);
             W.Reopen();
             uint8_t* buffer = nullptr;
             int64_t size = 0;
             TQVLDataItemHeader header{};
             return NativeCodeOf([&] {
                 W.Tables[0]->Rows->ReadDataItem(Session, {id.PageNo, 0}, size, buffer, header,
                                                 true);
             });
         }},
        {"row page of another table", 50104,
         [&](World& W) {
             TQVLRecordID id{};
             items(W, id, 50);
             patchAt(W, W.PageOffset(id.PageNo) + ObjectAt, int32_t{99});
             return NativeCodeOf([&] { W.Tables[0]->Rows->DeleteRecord(id, Session); });
         }},
        {"row page bitmap disagrees with the map", 50106,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 50);
             std::vector<uint8_t> rec = r.NewRecord();
             TQVLRecordID second{};
             r.Rows->AddRecord(rec.data(), second, Session);
             r.Apply();
             patchAt(W, W.PageOffset(id.PageNo) + 21, uint8_t{0xFF});
             return NativeCodeOf([&] {
                 std::vector<uint8_t> more = W.Tables[0]->NewRecord();
                 TQVLRecordID third{};
                 W.Tables[0]->Rows->AddRecord(more.data(), third, Session);
             });
         }},
        {"scan over a row page whose bitmap disagrees with the map", 50106,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 50);
             std::vector<uint8_t> rec = r.NewRecord();
             TQVLRecordID second{};
             r.Rows->AddRecord(rec.data(), second, Session);
             r.Apply();
             // The first row's slot reads free: the walk would end one row early.
             patchAt(W, W.PageOffset(id.PageNo) + 21, uint8_t{0xFE});
             return NativeCodeOf([&] { Walk(*W.Tables[0]); });
         }},
        {"item page of another table", 50105,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 50);
             const TQVLRecordID item = FieldItem(r, 1);
             patchAt(W, W.PageOffset(item.PageNo) + ObjectAt, int32_t{99});
             return readItemCode(W, item);
         }},
        {"item chain continues beyond the table", 10247,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 2500);
             const TQVLRecordID item = FieldItem(r, 2);
             patchAt(W, W.PageOffset(item.PageNo) + NextAt, int32_t{1 << 30});
             return readItemCode(W, item);
         }},
        {"table PFS page of another table", 50100,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 50);
             patchAt(W, W.PageOffset(r.Maps().GetItems().at(0).PageNo) + ObjectAt, int32_t{99});
             return NativeCodeOf([&] { W.Tables[0]->Rows->IsRecordExists(id, Session); });
         }},
        {"row count word above the rows per page", 50101,
         [&](World& W) {
             TQVLRecordID id{};
             Rig& r = items(W, id, 50);
             const int64_t at = W.PageOffset(r.Maps().GetItems().at(0).PageNo) + 21 +
                                2 * (id.PageNo % r.Maps().GetPFSItemsPerPage());
             patchAt(W, at, uint16_t{5000});
             return NativeCodeOf([&] { W.Tables[0]->Rows->IsRecordExists(id, Session); });
         }},
    };
    for (const Fixture& f : fixtures) {
        World w(1024);
        EXPECT_EQ(f.Run(w), f.Code) << f.Name;
    }
}

TEST(DiskRecordManager, RepairModeReadsAnUnreadableVarcharAsNull) {
    World w(1024);
    Rig& r = w.NewTable(24, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"S", aftString, 10);
    });
    std::vector<uint8_t> rec = r.NewRecord();
    std::memcpy(rec.data() + r.Def(1).FMemoryOffset, "abc", 4);
    TQVLRecordID id{};
    r.Rows->AddRecord(rec.data(), id, Session);
    r.Apply();
    const TQVLRecordID item = FieldItem(r, 1);
    const int64_t at = w.PageOffset(item.PageNo) + 21 + 1003 - 2;
    w.Patch = [at](const std::string& Name) { PatchFile(Name, at, uint16_t{0}); };
    w.Reopen();
    Rig& again = *w.Tables[0];
    EXPECT_EQ(NativeCodeOf([&] { Read(again, id); }), 10519);
    again.Rows->SetRepair(true);
    const std::vector<uint8_t> back = Read(again, id);
    EXPECT_EQ(back[0] & 2, 2);
}

// The saved page map is checked against the file before anything changes.
TEST(DiskRecordManager, PageMapStreamIsCheckedBeforeUse) {
    World w(1024);
    Rig& r = w.NewTable(25, [](TQVLFieldDefs& D) { AddField(D, u"K", aftInteger); });
    std::vector<uint8_t> rec = r.NewRecord();
    TQVLRecordID id{};
    r.Rows->AddRecord(rec.data(), id, Session);
    r.Apply();
    const int32_t pfs = r.Maps().GetItems().at(0).PageNo;
    const int32_t total = w.Store->GetTotalPageCount();
    struct Case {
        const char* Name;
        std::vector<int32_t> Words;
        int32_t Code;
    } cases[] = {
        {"cut in the page count", {}, 11773},
        {"no count", {5}, 11774},
        {"negative count", {5, -1}, 11774},
        {"count beyond the stream", {5, 1000}, 11774},
        {"entry cut short", {5, 1, pfs}, 11774},
        {"count disagrees with the page count", {5000, 1, pfs, 1}, 50102},
        {"negative page count", {-1, 0}, 50102},
        {"page beyond the file", {5, 1, total, 1}, 50103},
        {"negative page", {5, 1, -3, 1}, 50103},
        {"negative row count", {5, 1, pfs, -1}, 50103},
        {"page listed twice", {800, 2, pfs, 1, pfs, 0}, 50103},
    };
    const int32_t perPage = r.Maps().GetPFSItemsPerPage();
    ASSERT_GT(800, perPage);
    for (const Case& c : cases) {
        TQVLMemoryStream stream;
        for (int32_t v : c.Words)
            stream.Write(&v, 4);
        stream.Seek(0, soBeginning);
        EXPECT_EQ(NativeCodeOf([&] { r.Rows->LoadTablePFSMapFromStream(stream); }), c.Code)
            << c.Name;
        EXPECT_EQ(r.Maps().GetTablePFSPageCount(), 1) << c.Name;
        EXPECT_EQ(r.Rows->GetRecordCount(), 1) << c.Name;
    }
}

TEST(DiskRecordManager, ChangedBLOBValuesBecomeItemsAndUnchangedOnesKeepTheirItem) {
    World w(1024);
    Rig& r = w.NewTable(26, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"X", aftBlob);
    });
    const TQVLFieldDef& x = r.Def(1);
    std::vector<uint8_t> rec = r.NewRecord();
    // The value as the BLOB stream leaves it: NumBlocks, UncompressedSize, the stream bytes.
    const int32_t bytes = 2500;
    auto* block = static_cast<uint8_t*>(SharedMemoryManager().AllocMem(12 + bytes));
    StoreLE<int32_t>(block, 3);
    StoreLE<int64_t>(block + 4, 9999);
    for (int32_t i = 0; i < bytes; ++i)
        block[12 + i] = static_cast<uint8_t>(i * 13);
    const std::vector<uint8_t> value(block + 12, block + 12 + bytes);
    r.Table->SetBLOBValueBlock(rec.data(), x, block);
    TQVLTableData::SetBLOBModified(true, rec.data(), x);
    EXPECT_EQ(r.Table->GetBLOBValueCount(), 1);
    TQVLRecordID id{};
    r.Rows->AddRecord(rec.data(), id, Session);
    // The value is stored and freed; the slot holds the item's id, marked not modified.
    EXPECT_EQ(r.Table->GetBLOBValueCount(), 0);
    EXPECT_FALSE(TQVLTableData::IsBLOBModified(rec.data(), x));
    const TQVLRecordID item{LoadLE<int32_t>(rec.data() + x.FMemoryOffset),
                            LoadLE<uint16_t>(rec.data() + x.FMemoryOffset + 4)};
    uint8_t* buffer = nullptr;
    int64_t size = 0;
    TQVLDataItemHeader header{};
    r.Rows->ReadDataItem(Session, item, size, buffer, header, false);
    ASSERT_EQ(size, bytes);
    EXPECT_EQ(header.NumBlocks, 3);
    EXPECT_EQ(header.UncompressedSize, 9999);
    EXPECT_TRUE(std::equal(value.begin(), value.end(), buffer));
    SharedMemoryManager().FreeAndNilMem(buffer);

    // An update that leaves the value alone writes no item and keeps the id.
    StoreLE<int32_t>(rec.data() + r.Def(0).FMemoryOffset, 42);
    const int32_t pagesBefore = r.Maps().GetPageCount();
    r.Rows->UpdateRecord(rec.data(), id, Session);
    EXPECT_EQ(r.Maps().GetPageCount(), pagesBefore);
    r.Apply();
    const std::vector<uint8_t> back = Read(r, id);
    EXPECT_EQ(LoadLE<int32_t>(back.data() + r.Def(0).FMemoryOffset), 42);
    EXPECT_EQ(testkit::IdOf({LoadLE<int32_t>(back.data() + x.FMemoryOffset),
                             LoadLE<uint16_t>(back.data() + x.FMemoryOffset + 4)}),
              testkit::IdOf(item));
    // Deleting the row frees the item's chain.
    r.Rows->DeleteRecord(id, Session);
    TQVLTablePageType code;
    uint16_t word = 0;
    r.Maps().GetPageTypeAndRecordCount(Session, item.PageNo, code, word);
    EXPECT_EQ(word, TablePFSNoPage);
}

// An update keeps a varchar value's stored item when the value is exactly what is stored, and
// writes every other value (changed, NULL on either side, compressed) as a new item.
TEST(DiskRecordManager, UnchangedVarcharValuesKeepTheirItem) {
    struct Case {
        std::optional<std::string> Old, New;
        TQVLCompressionAlgorithm Alg;
        bool Kept;
    };
    const Case cases[] = {
        {"same", "same", acaNone, true},
        {"", "", acaNone, true},
        {"abc", "abd", acaNone, false},
        {"abc", "ab", acaNone, false},
        {"ab", "abc", acaNone, false},
        {"abc", std::nullopt, acaNone, false},
        {std::nullopt, "abc", acaNone, false},
        {"same", "same", acaZLIB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Old.value_or("NULL") + " -> " + c.New.value_or("NULL") +
                     (c.Alg != acaNone ? " compressed" : ""));
        World w(1024);
        Rig& r = w.NewTable(27, [&](TQVLFieldDefs& D) { KeyVarcharBytes(D, 8, c.Alg); });
        // Neighbours on the item page, before and after the row's item.
        TQVLRecordID before{}, id{}, after{};
        r.Rows->AddRecord(Record(r, 1, "before", 1).data(), before, Session);
        r.Rows->AddRecord(Record(r, 2, c.Old, 2).data(), id, Session);
        r.Rows->AddRecord(Record(r, 3, "after", 3).data(), after, Session);
        r.Apply();
        (void)Read(r, id);
        const TQVLRecordID oldItem = FieldItem(r, 1);
        // The ids of the item page's map in map order: a written item comes last.
        const auto mapOrder = [&] {
            TQVLPageHandle page =
                r.Table->GetPage(Session, oldItem.PageNo, dbstVarchar, 0, true, false, false);
            std::vector<TQVLDataItem> items;
            r.Rows->ReadDataItemsMap(1, *page, items);
            std::vector<int32_t> ids;
            for (const TQVLDataItem& item : items)
                ids.push_back(item.ItemID);
            return ids;
        };
        const std::vector<int32_t> order = c.Old ? mapOrder() : std::vector<int32_t>{};
        r.Rows->UpdateRecord(Record(r, 2, c.New, 9).data(), id, Session);
        r.Apply();
        const std::vector<uint8_t> back = Read(r, id);
        EXPECT_EQ(back, Record(r, 2, c.New, 9));
        if (c.Old && c.New) {
            EXPECT_EQ(testkit::IdOf(FieldItem(r, 1)) == testkit::IdOf(oldItem) &&
                          mapOrder() == order,
                      c.Kept);
        }
        EXPECT_EQ(Read(r, before), Record(r, 1, "before", 1));
        EXPECT_EQ(Read(r, after), Record(r, 3, "after", 3));
        // Deleting every row leaves no item behind: the item page goes.
        const TQVLRecordID item = FieldItem(r, 1);
        for (TQVLRecordID gone : {before, id, after})
            r.Rows->DeleteRecord(gone, Session);
        r.Apply();
        TQVLTablePageType code;
        uint16_t word = 0;
        r.Maps().GetPageTypeAndRecordCount(Session, c.Old ? oldItem.PageNo : item.PageNo, code,
                                           word);
        EXPECT_EQ(word, TablePFSNoPage);
    }
}

// A read from an item page of the session's own, damaged in memory, stays inside the page and
// raises the map's codes: a count of 0, a map larger than the page, an item running past the
// map, an item smaller than its header and a header whose size disagrees with the map.
TEST(DiskRecordManager, ItemReadsOnAPrivatePageStayInsideThePage) {
    struct Case {
        const char* Name;
        std::function<void(uint8_t* Data, int32_t Pds)> Damage;
        int32_t Code;
    };
    const Case cases[] = {
        {"count 0", [](uint8_t* D, int32_t P) { StoreLE<uint16_t>(D + P - 2, 0); }, 10537},
        {"map past the page", [](uint8_t* D, int32_t P) { StoreLE<uint16_t>(D + P - 2, 2000); },
         50109},
        {"item past the map",
         [](uint8_t* D, int32_t P) { StoreLE<uint16_t>(D + P - 2 - 8 + 2, 60000); }, 50109},
        {"item under its header",
         [](uint8_t* D, int32_t P) { StoreLE<uint16_t>(D + P - 2 - 8 + 2, 4); }, 50109},
        {"header size", [](uint8_t* D, int32_t) { StoreLE<int64_t>(D + 12, 7); }, 50109},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        World w(1024);
        Rig& r = w.NewTable(28, [](TQVLFieldDefs& D) { KeyVarcharBytes(D, 8); });
        TQVLRecordID first{}, second{};
        r.Rows->AddRecord(Record(r, 1, "one", 1).data(), first, Session);
        r.Rows->AddRecord(Record(r, 2, "two", 2).data(), second, Session);
        // Not applied: the item page is the session's private page.
        (void)Read(r, first);
        const TQVLRecordID item = FieldItem(r, 1);
        {
            TQVLPageHandle page =
                r.Table->GetPage(Session, item.PageNo, dbstVarchar, 0, true, false, false);
            ASSERT_TRUE(page->GetUpdated());
            c.Damage(page->GetPageData(), page->GetPageDataSize());
        }
        uint8_t* buffer = nullptr;
        int64_t size = 0;
        TQVLDataItemHeader header{};
        EXPECT_EQ(NativeCodeOf([&] {
                      r.Rows->ReadDataItem(Session, item, size, buffer, header, true);
                  }),
                  c.Code);
        EXPECT_EQ(buffer, nullptr);
    }
}

// Deletes that take the items of one private item page one after another find each item from
// the map the previous delete left, in any order and with an update between them that adds an
// item to the page: every value left reads back after each delete and after the commit. An
// item whose header disagrees with its map entry still raises 50109 on that way.
TEST(DiskRecordManager, DeletesOnOneItemPageFindTheirItemsInTheMapLeft) {
    struct Case {
        const char* Name;
        std::vector<int32_t> Order; // rows deleted; the rest stay
    };
    const Case cases[] = {
        {"the items' order", {0, 1, 2, 3, 4, 5}},
        {"from the last", {7, 6, 5, 4, 3, 2}},
        {"mixed", {3, 0, 7, 5, 1, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        World w(1024);
        Rig& r = w.NewTable(30, [](TQVLFieldDefs& D) { KeyVarcharBytes(D, 8); });
        const int32_t vAt = r.Def(1).FMemoryOffset;
        std::map<int32_t, std::pair<TQVLRecordID, std::string>> rows;
        for (int32_t k = 0; k < 8; ++k) {
            const std::string v = std::to_string(k) + std::string(3 + 4 * k, 'a' + k);
            TQVLRecordID id{};
            r.Rows->AddRecord(Record(r, k, v, 1).data(), id, Session);
            rows[k] = {id, v};
        }
        r.Apply();
        const int32_t page = FieldItem(r, 1).PageNo;
        const auto readAll = [&] {
            for (const auto& [k, row] : rows) {
                const std::vector<uint8_t> rec = Read(r, row.first);
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + vAt)), row.second)
                    << "key " << k;
                ASSERT_EQ(FieldItem(r, 1).PageNo, page);
            }
        };
        readAll();
        for (size_t i = 0; i < c.Order.size(); ++i) {
            const int32_t k = c.Order[i];
            r.Rows->DeleteRecord(rows[k].first, Session);
            rows.erase(k);
            if (i == 2) {
                auto& [id, v] = rows.begin()->second;
                v = "changed";
                r.Rows->UpdateRecord(Record(r, rows.begin()->first, v, 2).data(), id, Session);
            }
            readAll();
        }
        r.Apply();
        readAll();
    }
    SCOPED_TRACE("damaged header");
    World w(1024);
    Rig& r = w.NewTable(31, [](TQVLFieldDefs& D) { KeyVarcharBytes(D, 8); });
    TQVLRecordID ids[3]{};
    for (int32_t k = 0; k < 3; ++k)
        r.Rows->AddRecord(Record(r, k, "value" + std::to_string(k), 1).data(), ids[k], Session);
    // Not applied: the item page stays the session's private page.
    r.Rows->DeleteRecord(ids[0], Session);
    (void)Read(r, ids[1]);
    const TQVLRecordID item = FieldItem(r, 1);
    {
        TQVLPageHandle page =
            r.Table->GetPage(Session, item.PageNo, dbstVarchar, 0, true, false, false);
        ASSERT_TRUE(page->GetUpdated());
        // The first delete moved the next item to the page's start ("value1" is 7 bytes).
        StoreLE<int64_t>(page->GetPageData() + 12, 99);
    }
    EXPECT_EQ(NativeCodeOf([&] { r.Rows->DeleteRecord(ids[1], Session); }), 50109);
}

// A deletion or update of the row the thread read last takes the stored row from that read,
// but only while nothing has changed since: after a change of the row (its varchar gone to
// NULL, whose item the stale row would still name), of another row or a commit, the row is read
// again. Every change frees the row's own item: the rows left read back their values before
// and after the commit, and the deletes that follow on the same item pages find their items.
TEST(DiskRecordManager, AChangeTakesTheRowItsReadLeftOnlyWhileNothingChangedSince) {
    struct Case {
        const char* Name;
        std::function<void(Rig&, std::map<int32_t, std::pair<TQVLRecordID, std::string>>&)>
            Between; // after the read of row 5, before its deletion
        bool Takes;
    };
    const auto update = [](Rig& R, auto& Model, int32_t K, std::optional<std::string> V) {
        Model[K].second = V.value_or("");
        R.Rows->UpdateRecord(Record(R, K, V, 2).data(), Model[K].first, Session);
    };
    const Case cases[] = {
        {"nothing", [](Rig&, auto&) {}, true},
        {"another row read last", [](Rig& R, auto& M) { (void)Read(R, M[6].first); }, false},
        {"the row's value gone to NULL", [&](Rig& R, auto& M) { update(R, M, 5, std::nullopt); },
         false},
        {"another row changed", [&](Rig& R, auto& M) { update(R, M, 6, "other"); }, false},
        {"a commit", [](Rig& R, auto&) { R.Apply(); }, false},
    };
    for (const auto& [c, updating] : [&] {
             std::vector<std::pair<Case, bool>> all;
             for (const Case& one : cases)
                 for (const bool u : {false, true}) all.emplace_back(one, u);
             return all;
         }()) {
        SCOPED_TRACE(std::string(c.Name) + (updating ? ", updated" : ", deleted"));
        World w(1024);
        Rig& r = w.NewTable(32, [](TQVLFieldDefs& D) { KeyVarcharBytes(D, 8); });
        const int32_t vAt = r.Def(1).FMemoryOffset;
        std::map<int32_t, std::pair<TQVLRecordID, std::string>> model;
        for (int32_t k = 0; k < 40; ++k) {
            const std::string v = "value " + std::to_string(k);
            TQVLRecordID id{};
            r.Rows->AddRecord(Record(r, k, v, 1).data(), id, Session);
            model[k] = {id, v};
        }
        r.Apply();
        const auto check = [&] {
            for (const auto& [k, row] : model) {
                const std::vector<uint8_t> rec = Read(r, row.first);
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + vAt)),
                          row.second)
                    << "key " << k;
            }
        };
        // A change pending from before the read: the commit case publishes it.
        update(r, model, 30, "pending");
        (void)Read(r, model[5].first);
        c.Between(r, model);
        const uint64_t takes = r.Rows->GetReadRowTakes();
        if (updating) {
            update(r, model, 5, "renewed value");
        } else {
            r.Rows->DeleteRecord(model[5].first, Session);
            model.erase(5);
        }
        EXPECT_EQ(r.Rows->GetReadRowTakes(), takes + (c.Takes ? 1 : 0));
        check();
        // The neighbours go as a range deletion takes them: read, then deleted.
        for (int32_t k = 6; k < 12; ++k) {
            (void)Read(r, model[k].first);
            r.Rows->DeleteRecord(model[k].first, Session);
            model.erase(k);
            if (k == 8) r.Apply();
        }
        check();
        r.Apply();
        check();
        EXPECT_EQ(r.Rows->GetRecordCount(), static_cast<int64_t>(model.size()));
    }
}

// Reads that go back and forth between item pages find their values through the indexes kept
// of several pages at once. Values changed (a deleted item moves the items after it down),
// pages freed when their last item goes and pages taken again by new items never leave an
// index in use: every read after every commit gives the model's value, as do reads of the
// session's own pending changes.
TEST(DiskRecordManager, ItemIndexesFollowChangedFreedAndReusedPages) {
    World w(1024);
    Rig& r = w.NewTable(29, [](TQVLFieldDefs& D) { KeyVarcharBytes(D, 8); });
    std::mt19937 random(2029);
    std::map<int32_t, std::pair<TQVLRecordID, std::string>> model;
    int32_t nextKey = 0;
    const auto value = [&](int32_t Key) {
        return std::to_string(Key) + std::string(5 + random() % 30, static_cast<char>('a' + Key % 26));
    };
    const auto add = [&] {
        const std::string v = value(nextKey);
        TQVLRecordID id{};
        r.Rows->AddRecord(Record(r, nextKey, v, 1).data(), id, Session);
        model[nextKey++] = {id, v};
    };
    const int32_t vAt = r.Def(1).FMemoryOffset;
    // Every row in an order that visits the item pages by turns (key k, k + 7, k + 14, ...).
    const auto readAll = [&](const char* When) {
        SCOPED_TRACE(When);
        std::vector<int32_t> keys;
        for (const auto& [k, row] : model) keys.push_back(k);
        for (size_t from = 0; from < 7; ++from)
            for (size_t i = from; i < keys.size(); i += 7) {
                const auto& [id, v] = model[keys[i]];
                const std::vector<uint8_t> rec = Read(r, id);
                ASSERT_EQ(LoadLE<int32_t>(rec.data() + r.Def(0).FMemoryOffset), keys[i]);
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + vAt)), v)
                    << "key " << keys[i];
            }
    };
    for (int32_t i = 0; i < 300; ++i) add();
    r.Apply();
    readAll("first reads");
    const uint64_t indexed = r.Rows->GetIndexedItemReads();
    readAll("second reads");
    EXPECT_GT(r.Rows->GetIndexedItemReads(), indexed + 250) << "the second reads use the indexes";
    bool reused = false;
    for (int32_t round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every value of one item page goes, so that the page is freed.
        const int32_t freed = FieldItem(r, 1).PageNo;
        std::vector<int32_t> gone;
        for (const auto& [k, row] : model) {
            (void)Read(r, row.first);
            if (FieldItem(r, 1).PageNo == freed) gone.push_back(k);
        }
        for (const int32_t k : gone) {
            r.Rows->DeleteRecord(model[k].first, Session);
            model.erase(k);
        }
        // Changed values, other rows deleted, new rows.
        for (auto& [k, row] : model) {
            const uint32_t op = random() % 6;
            if (op == 0) {
                row.second = value(k);
                r.Rows->UpdateRecord(Record(r, k, row.second, 2).data(), row.first, Session);
            }
        }
        for (int32_t i = 0; i < 20 && !model.empty(); ++i) {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            r.Rows->DeleteRecord(it->second.first, Session);
            model.erase(it);
        }
        for (int32_t i = 0; i < 40; ++i) {
            add();
            reused = reused || FieldItem(r, 1).PageNo == freed;
        }
        readAll("pending changes");
        r.Apply();
        readAll("after the commit");
        readAll("again");
    }
    EXPECT_TRUE(reused) << "a freed item page was taken again";
}

TEST(DiskRecordManager, CompressionFailuresRaise) {
    World w(1024);
    Rig& bad = w.NewTable(27, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"V", aftString, 100)->FBLOBCompressionAlgorithm =
            static_cast<TQVLCompressionAlgorithm>(9);
    });
    std::vector<uint8_t> rec = bad.NewRecord();
    TQVLRecordID id{};
    EXPECT_EQ(NativeCodeOf([&] { bad.Rows->AddRecord(rec.data(), id, Session); }), 50112);

    Rig& r = w.NewTable(28, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"V", aftString, 100)->FBLOBCompressionAlgorithm = acaZLIB;
    });
    rec = r.NewRecord();
    const std::string text(90, 'z');
    std::memcpy(rec.data() + r.Def(1).FMemoryOffset, text.c_str(), text.size() + 1);
    r.Rows->AddRecord(rec.data(), id, Session);
    r.Apply();
    const TQVLRecordID item = FieldItem(r, 1);
    // The compressed bytes start after the item's header; the item is the page's first.
    const int64_t at = w.PageOffset(item.PageNo) + 21 + 20;
    w.Patch = [at](const std::string& Name) { PatchFile(Name, at, uint32_t{0xDEADBEEF}); };
    w.Reopen();
    Rig& again = *w.Tables[1];
    EXPECT_EQ(NativeCodeOf([&] { Read(again, id); }), 10519);
    // The row is in the scratch buffer now: the value's own failure.
    EXPECT_EQ(
        NativeCodeOf([&] { again.Rows->ReadFieldDataItem(Session, again.Def(1), rec.data()); }),
        50113);
}

// A read given a selection of fields fills every NULL flag and the selected fields exactly as a
// whole read does (items on shared item pages and in chains, compressed items, BLOB references,
// encrypted pages), and leaves the other fields' bytes alone.
TEST(DiskRecordManager, ASelectedReadFillsItsFieldsAsAWholeReadDoes) {
    TQVLCryptoInfo blowfish;
    blowfish.CryptoAlgorithm = craBlowfish;
    blowfish.CryptoMode = acmCBC;
    blowfish.Password = "partial";
    const TQVLCryptoInfo* none = nullptr;
    for (const TQVLCryptoInfo* crypto : {none, static_cast<const TQVLCryptoInfo*>(&blowfish)}) {
        World w(1024, crypto);
        Rig& r = w.NewTable(30, [](TQVLFieldDefs& D) {
            AddField(D, u"K", aftInteger);
            AddField(D, u"V", aftString, 40);
            TQVLFieldDef* z = AddField(D, u"Z", aftString, 2000);
            z->FBLOBCompressionAlgorithm = acaZLIB;
            z->FBLOBCompressionMode = 6;
            AddField(D, u"B", aftBytes, 6);
            AddField(D, u"L", aftString, 1500);
            AddField(D, u"X", aftBlob);
        });
        const int32_t count = 6;
        std::vector<TQVLRecordID> ids;
        for (int32_t i = 0; i < 24; ++i) {
            std::vector<uint8_t> rec = r.NewRecord();
            StoreLE<int32_t>(rec.data() + r.Def(0).FMemoryOffset, i);
            const std::string v = "v" + std::to_string(i * 7);
            const std::string z(static_cast<size_t>(100 + 60 * i), static_cast<char>('a' + i));
            const std::string l(static_cast<size_t>(1100 + i), static_cast<char>('A' + i % 26));
            std::memcpy(rec.data() + r.Def(1).FMemoryOffset, v.c_str(), v.size() + 1);
            std::memcpy(rec.data() + r.Def(2).FMemoryOffset, z.c_str(), z.size() + 1);
            std::memset(rec.data() + r.Def(3).FMemoryOffset, i, 6);
            std::memcpy(rec.data() + r.Def(4).FMemoryOffset, l.c_str(), l.size() + 1);
            if (i % 2 == 0) {
                auto* block = static_cast<uint8_t*>(SharedMemoryManager().AllocMem(12 + 40));
                StoreLE<int32_t>(block, 1);
                StoreLE<int64_t>(block + 4, 40);
                std::memset(block + 12, i, 40);
                r.Table->SetBLOBValueBlock(rec.data(), r.Def(5), block);
                TQVLTableData::SetBLOBModified(true, rec.data(), r.Def(5));
            }
            // Field (i % count) NULL, and every third row K as well.
            for (int32_t n : {i % count, i % 3 == 0 ? 0 : i % count})
                rec[static_cast<size_t>(n / 8)] |= static_cast<uint8_t>(1u << (n % 8));
            TQVLRecordID id{};
            r.Rows->AddRecord(rec.data(), id, Session);
            ids.push_back(id);
        }
        r.Apply();
        w.Reopen();
        Rig& again = *w.Tables[0];
        const std::vector<std::vector<int32_t>> selections = {
            {}, {0}, {1}, {2}, {3}, {4}, {5}, {1, 2}, {0, 4, 5}, {1, 3, 4}, {0, 1, 2, 3, 4}};
        for (const TQVLRecordID& id : ids) {
            const std::vector<uint8_t> whole = Read(again, id);
            for (const std::vector<int32_t>& fields : selections) {
                TQVLFieldSelection selection;
                selection.FieldNos = fields;
                std::vector<uint8_t> part(whole.size(), 0xA5);
                TQVLNavigationInfo info;
                info.SessionID = Session;
                info.GetRecordMode = grmCurrent;
                info.RecordID = id;
                info.RecordBuffer = part.data();
                info.ReadFields = &selection;
                again.Rows->GetRecordBuffer(info);
                ASSERT_EQ(info.GetRecordResult, grrOK);
                EXPECT_EQ(part[0], whole[0]);
                for (int32_t n = 0; n < count; ++n) {
                    const TQVLFieldDef& def = again.Def(n);
                    const auto at = static_cast<size_t>(def.FMemoryOffset);
                    const std::vector<uint8_t> got(part.begin() + at,
                                                   part.begin() + at + def.FMemoryDataSize);
                    const bool selected = std::find(fields.begin(), fields.end(), n) != fields.end();
                    const std::vector<uint8_t> want =
                        selected ? std::vector<uint8_t>(whole.begin() + at,
                                                        whole.begin() + at + def.FMemoryDataSize)
                                 : std::vector<uint8_t>(got.size(), 0xA5);
                    EXPECT_EQ(got, want) << "row " << id.PageNo << "/" << id.PageItemNo
                                         << " field " << n << (crypto ? " encrypted" : "");
                }
            }
        }
    }
}

// A read that selects fields reads no item of another field: damage there is met by the read
// of the whole row (the row a search passes on), not by the test of the selected fields.
TEST(DiskRecordManager, ASelectedReadLeavesTheItemsOfOtherFieldsUnread) {
    World w(1024);
    Rig& r = w.NewTable(31, [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"S", aftString, 10);
    });
    std::vector<uint8_t> rec = r.NewRecord();
    StoreLE<int32_t>(rec.data() + r.Def(0).FMemoryOffset, 77);
    std::memcpy(rec.data() + r.Def(1).FMemoryOffset, "abc", 4);
    TQVLRecordID id{};
    r.Rows->AddRecord(rec.data(), id, Session);
    r.Apply();
    const TQVLRecordID item = FieldItem(r, 1);
    const int64_t at = w.PageOffset(item.PageNo) + 21 + 1003 - 2;
    w.Patch = [at](const std::string& Name) { PatchFile(Name, at, uint16_t{0}); };
    w.Reopen();
    Rig& again = *w.Tables[0];
    auto read = [&](const std::vector<int32_t>& Fields) {
        TQVLFieldSelection selection;
        selection.FieldNos = Fields;
        std::vector<uint8_t> back = again.NewRecord();
        TQVLNavigationInfo info;
        info.SessionID = Session;
        info.GetRecordMode = grmCurrent;
        info.RecordID = id;
        info.RecordBuffer = back.data();
        info.ReadFields = &selection;
        again.Rows->GetRecordBuffer(info);
        EXPECT_EQ(info.GetRecordResult, grrOK);
        return LoadLE<int32_t>(back.data() + again.Def(0).FMemoryOffset);
    };
    EXPECT_EQ(read({0}), 77);
    EXPECT_EQ(NativeCodeOf([&] { read({1}); }), 10519);
    EXPECT_EQ(NativeCodeOf([&] { Read(again, id); }), 10519);
}

// A session with changes of its own pending steps on its copy of the row page as any other
// scan does, and still reads every change it makes while it scans: rows changed ahead of the
// scan on the page it stands on, before and after its commit.
TEST(DiskRecordManager, ScansWithPendingChangesStepOnPageCopies) {
    World w(1024);
    Rig& r = w.NewTable(30, [](TQVLFieldDefs& D) { KeyVarcharBytes(D, 8); });
    std::map<int32_t, std::pair<TQVLRecordID, std::string>> model;
    for (int32_t k = 0; k < 400; ++k) {
        const std::string v = "v" + std::to_string(k);
        TQVLRecordID id{};
        r.Rows->AddRecord(Record(r, k, v, 1).data(), id, Session);
        model[k] = {id, v};
    }
    r.Apply();
    const int32_t vAt = r.Def(1).FMemoryOffset;
    const auto change = [&](int32_t K, const std::string& V) {
        model[K].second = V;
        r.Rows->UpdateRecord(Record(r, K, V, 2).data(), model[K].first, Session);
    };
    change(0, "pending");
    for (const bool changing : {false, true}) {
        SCOPED_TRACE(changing ? "changing while it scans" : "reading only");
        const uint64_t copied = r.Rows->GetScanCopyReads();
        std::vector<uint8_t> rec = r.NewRecord();
        TQVLNavigationInfo info;
        info.SessionID = Session;
        info.GetRecordMode = grmNext;
        info.FirstPosition = true;
        info.RecordBuffer = rec.data();
        int32_t seen = 0;
        for (; seen <= 400; ++seen) {
            r.Rows->GetRecordBuffer(info);
            if (info.GetRecordResult != grrOK) break;
            const int32_t k = LoadLE<int32_t>(rec.data() + r.Def(0).FMemoryOffset);
            ASSERT_EQ(k, seen);
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + vAt)),
                      model[k].second);
            // The next row, most often on the same page, changes before the scan gets there.
            if (changing && k % 5 == 0 && k + 1 < 400) change(k + 1, "changed " + std::to_string(k));
        }
        EXPECT_EQ(seen, 400);
        if (!changing) EXPECT_GT(r.Rows->GetScanCopyReads(), copied + 300);
    }
    r.Apply();
    for (const auto& [id, rec] : Walk(r)) {
        const int32_t k = LoadLE<int32_t>(rec.data() + r.Def(0).FMemoryOffset);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + vAt)), model[k].second);
    }
}

// A read copies the fixed fields that lie together as one run and zeroes the NULL ones, whatever
// bytes the stored row holds in their place; a new field layout of the table is read by its own
// places, not those of the layout the thread read before.
TEST(DiskRecordManager, ReadsFillFieldsByTheLayoutTheyMeet) {
    World w(1024);
    const auto first = [](TQVLFieldDefs& D) {
        AddField(D, u"K", aftInteger);
        AddField(D, u"V", aftString, 10);
        AddField(D, u"B", aftBytes, 6);
        AddField(D, u"C", aftBytes, 2);
        AddField(D, u"D", aftInteger);
    };
    Rig& r = w.NewTable(31, first);
    const int32_t count = 5;
    // The expected record of values from Seed with the fields of Nulls NULL (and zeroed).
    const auto expected = [&](const Rig& R, uint8_t Seed, uint32_t Nulls) {
        std::vector<uint8_t> rec = R.NewRecord();
        for (int32_t n = 0; n < count; ++n) {
            const TQVLFieldDef& def = R.Def(n);
            uint8_t* at = rec.data() + def.FMemoryOffset;
            if ((Nulls >> n) & 1) {
                rec[static_cast<size_t>(n / 8)] |= static_cast<uint8_t>(1u << (n % 8));
            } else if (IsVarcharBaseType(def.FBaseFieldType)) {
                std::memcpy(at, "texts", static_cast<size_t>(1 + Seed % 5));
            } else {
                std::memset(at, Seed + n, static_cast<size_t>(def.FMemoryDataSize));
            }
        }
        return rec;
    };
    // Runs broken at either end, inside, wholly NULL, and the varchar between them.
    const std::vector<uint32_t> nulls = {0, 1u << 0, 1u << 2, 1u << 3, 1u << 4,
                                         (1u << 2) | (1u << 4), 0x1D, 1u << 1, 0x1F};
    std::vector<TQVLRecordID> ids;
    for (size_t i = 0; i < nulls.size(); ++i) {
        std::vector<uint8_t> rec = expected(r, static_cast<uint8_t>(10 * i), nulls[i]);
        TQVLRecordID id{};
        r.Rows->AddRecord(rec.data(), id, Session);
        ids.push_back(id);
    }
    r.Apply();
    // Bytes an older writer left in the places of NULL fixed fields.
    std::vector<std::pair<int64_t, int32_t>> stale;
    for (size_t i = 0; i < ids.size(); ++i)
        for (int32_t n : {0, 2, 3, 4})
            if ((nulls[i] >> n) & 1)
                stale.emplace_back(w.PageOffset(ids[i].PageNo) + 21 +
                                       (r.Rows->GetRecordsPerPage() + 7) / 8 +
                                       int64_t{ids[i].PageItemNo} * r.Rows->GetDiskRecordBufferSize() +
                                       r.Def(n).FDiskOffset,
                                   r.Def(n).FDiskDataSize);
    w.Patch = [stale](const std::string& Name) {
        std::vector<uint8_t> bytes = ReadFileBytes(Name);
        for (const auto& [at, size] : stale)
            std::memset(bytes.data() + at, 0x5A, static_cast<size_t>(size));
        WriteFileBytes(Name, bytes);
    };
    w.Reopen();
    Rig& again = *w.Tables[0];
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(Read(again, ids[i]), expected(again, static_cast<uint8_t>(10 * i), nulls[i]))
            << "row " << i;
    for (const auto& [id, rec] : Walk(again)) {
        const int32_t pageNo = id.PageNo;
        const uint16_t itemNo = id.PageItemNo;
        const size_t i = static_cast<size_t>(
            std::find_if(ids.begin(), ids.end(),
                         [&](const TQVLRecordID& X) {
                             return X.PageNo == pageNo && X.PageItemNo == itemNo;
                         }) -
            ids.begin());
        ASSERT_LT(i, ids.size());
        EXPECT_EQ(rec, expected(again, static_cast<uint8_t>(10 * i), nulls[i])) << "walk " << i;
    }
    // Scans that select fixed fields alone zero the NULL ones as well.
    for (const std::vector<int32_t>& fields : {std::vector<int32_t>{0, 2, 3, 4}, {4}}) {
        TQVLFieldSelection selection;
        selection.FieldNos = fields;
        std::vector<uint8_t> rec = again.NewRecord();
        TQVLNavigationInfo info;
        info.SessionID = Session;
        info.GetRecordMode = grmNext;
        info.FirstPosition = true;
        info.RecordBuffer = rec.data();
        info.ReadFields = &selection;
        for (size_t row = 0; row < ids.size(); ++row) {
            std::fill(rec.begin(), rec.end(), uint8_t{0xA5});
            again.Rows->GetRecordBuffer(info);
            ASSERT_EQ(info.GetRecordResult, grrOK);
            const size_t i = row; // a walk of a new table meets the rows in their order
            ASSERT_EQ(info.RecordID.PageItemNo, ids[i].PageItemNo);
            const std::vector<uint8_t> want =
                expected(again, static_cast<uint8_t>(10 * i), nulls[i]);
            EXPECT_EQ(rec[0], want[0]);
            for (int32_t n : fields) {
                const auto at = static_cast<size_t>(again.Def(n).FMemoryOffset);
                const auto end = at + static_cast<size_t>(again.Def(n).FMemoryDataSize);
                EXPECT_EQ(std::vector<uint8_t>(rec.begin() + at, rec.begin() + end),
                          std::vector<uint8_t>(want.begin() + at, want.begin() + end))
                    << "row " << i << " field " << n;
            }
        }
    }

    // The same fields in another order, loaded into the same list as a table's definitions are
    // loaded again: the same record sizes, other places.
    TQVLFieldDefs& second = again.Table->GetFieldManager()->GetFieldDefs();
    second.Clear();
    AddField(second, u"K", aftInteger);
    AddField(second, u"B", aftBytes, 6);
    AddField(second, u"C", aftBytes, 2);
    AddField(second, u"V", aftString, 10);
    AddField(second, u"D", aftInteger);
    second.RecalcFieldOffsets();
    for (uint32_t n : {0u, 1u << 1, 1u << 3}) {
        const std::vector<uint8_t> rec = expected(again, 77, n);
        TQVLRecordID id{};
        again.Rows->AddRecord(rec.data(), id, Session);
        EXPECT_EQ(Read(again, id), rec) << "nulls " << n;
    }
}


// A scan step that selects fixed fields alone takes them straight from the scan's copy of the
// row page: each comes out as a whole read gives it (a NULL one zeroed), fields not selected are
// left as they were, and a selection with an item field, or numbers out of range, read the
// usual way. A deletion of the row a scan just read takes the stored row the step left, whose
// item goes with it and no other row's.
TEST(DiskRecordManager, ScanStepsReadTheirSelectedFieldsAsAWholeReadDoes) {
    World w(1024);
    Rig& r = w.NewTable(30, [](TQVLFieldDefs& D) {
        KeyVarcharBytes(D, 6);
        AddField(D, u"D", aftInteger);
    });
    const int32_t rows = 150;
    for (int32_t k = 0; k < rows; ++k) {
        std::vector<uint8_t> rec = Record(r, k, "v" + std::to_string(k), static_cast<uint8_t>(k));
        StoreLE<int32_t>(rec.data() + r.Def(3).FMemoryOffset, 3 * k + 1);
        if (k % 4 == 0) rec[0] |= 8; // D NULL
        if (k % 5 == 0) rec[0] |= 1; // K NULL
        TQVLRecordID id{};
        r.Rows->AddRecord(rec.data(), id, Session);
    }
    r.Apply();
    std::map<std::pair<int32_t, int32_t>, std::vector<uint8_t>> wholes;
    for (const auto& [id, rec] : Walk(r))
        wholes[{id.PageNo, id.PageItemNo}] = rec;
    ASSERT_EQ(wholes.size(), static_cast<size_t>(rows));
    const std::vector<std::vector<int32_t>> selections = {{},     {0},    {3},    {0, 3}, {0, 2, 3},
                                                          {0, 1}, {1, 3}, {0, 9}, {-1, 2}};
    for (const std::vector<int32_t>& fields : selections) {
        SCOPED_TRACE(::testing::PrintToString(fields));
        const bool outOfRange = !fields.empty() && (fields.back() >= 4 || fields.front() < 0);
        TQVLFieldSelection selection;
        selection.FieldNos = fields;
        const uint64_t copied = r.Rows->GetScanCopyReads();
        std::vector<uint8_t> part = r.NewRecord();
        TQVLNavigationInfo info;
        info.SessionID = Session;
        info.GetRecordMode = grmNext;
        info.FirstPosition = true;
        info.RecordBuffer = part.data();
        info.ReadFields = &selection;
        int32_t seen = 0;
        for (; seen <= rows; ++seen) {
            std::fill(part.begin(), part.end(), uint8_t{0xA5});
            r.Rows->GetRecordBuffer(info);
            if (info.GetRecordResult != grrOK) break;
            const std::vector<uint8_t>& whole =
                wholes.at({info.RecordID.PageNo, info.RecordID.PageItemNo});
            ASSERT_EQ(part[0], whole[0]);
            for (int32_t n = 0; n < 4; ++n) {
                const TQVLFieldDef& def = r.Def(n);
                const auto at = static_cast<size_t>(def.FMemoryOffset);
                const std::vector<uint8_t> got(part.begin() + at,
                                               part.begin() + at + def.FMemoryDataSize);
                const bool selected =
                    outOfRange || std::find(fields.begin(), fields.end(), n) != fields.end();
                const std::vector<uint8_t> want =
                    selected ? std::vector<uint8_t>(whole.begin() + at,
                                                    whole.begin() + at + def.FMemoryDataSize)
                             : std::vector<uint8_t>(got.size(), 0xA5);
                ASSERT_EQ(got, want) << "row " << seen << " field " << n;
            }
        }
        EXPECT_EQ(seen, rows);
        EXPECT_GT(r.Rows->GetScanCopyReads(), copied + rows / 2);
    }
    // Deletions of rows a scan of fixed fields just stepped on.
    TQVLFieldSelection keyOnly;
    keyOnly.FieldNos = {3};
    std::vector<uint8_t> part = r.NewRecord();
    TQVLNavigationInfo info;
    info.SessionID = Session;
    info.GetRecordMode = grmNext;
    info.FirstPosition = true;
    info.RecordBuffer = part.data();
    info.ReadFields = &keyOnly;
    std::set<int32_t> deleted;
    const uint64_t takes = r.Rows->GetReadRowTakes();
    for (int32_t n = 0; n <= rows; ++n) {
        r.Rows->GetRecordBuffer(info);
        if (info.GetRecordResult != grrOK) break;
        if (n % 7 != 3) continue;
        TQVLRecordID id = info.RecordID;
        ASSERT_TRUE(r.Rows->DeleteRecord(id, Session));
        deleted.insert(n);
    }
    EXPECT_EQ(r.Rows->GetReadRowTakes(), takes + deleted.size());
    r.Apply();
    int32_t left = 0;
    for (const auto& [id, rec] : Walk(r)) {
        const std::vector<uint8_t>& whole = wholes.at({id.PageNo, id.PageItemNo});
        EXPECT_EQ(rec, whole);
        ++left;
    }
    EXPECT_EQ(left, rows - static_cast<int32_t>(deleted.size()));
}

} // namespace
} // namespace qvl
