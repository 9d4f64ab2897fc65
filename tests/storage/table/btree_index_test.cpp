#include "storage/table/btree_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/catch_native.h"
#include "core/scan_conditions.h"
#include "platform/exception.h"
#include "storage/copying_page_manager.h"
#include "storage/engine_test_stubs.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/local_cursor_factory.h"
#include "storage/table/field_manager.h"
#include "storage/table/table_data.h"
#include "storage/table/visible_records.h"

namespace qvl {
namespace {

using namespace testkit;

using TestDatabaseData = testkit::StubDatabaseData;

using TestTableData = testkit::StubTableData;

// A cursor over the record manager's images in id order, as the build's private cursor.
class ScanCursor : public StubCursor {
public:
    explicit ScanCursor(TestRecordManager& Records, int32_t FailAfter = -1)
        : FRecords(Records), FFailAfter(FailAfter) {}
    TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode) override {
        if (FFailAfter >= 0 && FRead == FFailAfter) throw std::runtime_error("read failed");
        auto it = FRead == 0 ? FRecords.Images.begin() : FRecords.Images.upper_bound(FLast);
        if (it == FRecords.Images.end()) return grrEOF;
        ++FRead;
        FLast = it->first;
        std::copy(it->second.begin(), it->second.end(), FCurrentRecordBuffer);
        CurrentRecordID = {it->first.first, it->first.second};
        return grrOK;
    }
    ~ScanCursor() override { FreeRecordBuffer(FTempRecordBuffer); }

private:
    TestRecordManager& FRecords;
    int32_t FFailAfter;
    int32_t FRead = 0;
    TId FLast{};
};

// The page stores the index runs over: the memory store lends its stored buffers to the pages,
// the copying store copies on every read and write as a disk store does.
enum class StoreKind { Memory, Copying };

std::unique_ptr<TQVLPageManager> MakeStore(StoreKind Kind, uint16_t PageSize) {
    if (Kind == StoreKind::Copying) return std::make_unique<testkit::CopyingPageManager>(PageSize);
    return std::make_unique<TQVLMemoryPageManager>(PageSize);
}

// A table with fields A (Integer) and B (String 8), records kept by a test record manager and
// indexes kept by the base index manager over B-tree pages in a small page store.
struct Table {
    std::unique_ptr<TQVLPageManager> Store;
    TQVLPageManager& Pages;
    TestDatabaseData Db;
    TestTableData Data{&Db, &Pages};
    StubSession Session{1};
    StubCursor Cursor;
    TestRecordManager* Records;
    TQVLFieldDefs* Fields;
    std::vector<uint8_t> Current, Edit;

    explicit Table(uint16_t PageSize = 256, StoreKind Kind = StoreKind::Memory)
        : Store(MakeStore(Kind, PageSize)), Pages(*Store) {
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
        Records->SetRecordBufferSize(Fields->GetMemoryRecordBufferSize());
        Data.FIndexManager = std::make_unique<TQVLBaseIndexManager>(&Data);
        Cursor.FSession = &Session;
        Cursor.FRecordBufferSize = Fields->GetMemoryRecordBufferSize();
    }
    ~Table() { Cursor.FCurrentRecordBuffer = Cursor.FEditRecordBuffer = nullptr; }

    TQVLBaseIndexManager& Indexes() { return *Data.GetIndexManager(); }
    int32_t BufferSize() const { return Fields->GetMemoryRecordBufferSize(); }

    // A definition over A (and B), added with an empty root page.
    int32_t AddIndex(bool Unique = false, bool WithB = false, bool Descending = false) {
        TQVLIndexDef* def = Indexes().GetIndexDefs().AddCreated();
        def->SetName(u"I" + std::u16string(1, char16_t(u'0' + Indexes().GetIndexDefs().Count())));
        def->FObjectID = Db.GetNewObjectId();
        def->FUnique = Unique;
        def->SetColumnCount(WithB ? 2 : 1);
        def->GetIndexColumn(0).SetFieldName(u"A");
        def->GetIndexColumn(0).FDescending = Descending;
        if (WithB) def->GetIndexColumn(1).SetFieldName(u"B");
        return def->FObjectID;
    }
    TQVLBTreeIndex& Index(int32_t Id) {
        return *static_cast<TQVLBTreeIndex*>(Indexes().OpenIndex(Id));
    }

    std::vector<uint8_t> Image(std::optional<int32_t> A, const char* B = nullptr) const {
        std::vector<uint8_t> record(static_cast<size_t>(BufferSize()), 0);
        SetNullBit(record.data(), 0, !A.has_value());
        SetNullBit(record.data(), 1, B == nullptr);
        if (A) std::memcpy(record.data() + Fields->GetDef(0)->FMemoryOffset, &*A, 4);
        if (B) std::memcpy(record.data() + Fields->GetDef(1)->FMemoryOffset, B, strlen(B) + 1);
        return record;
    }
    static std::optional<int32_t> AOf(const Table& T, const std::vector<uint8_t>& Record) {
        if (IsNullBitSet(Record.data(), 0)) return std::nullopt;
        int32_t a = 0;
        std::memcpy(&a, Record.data() + T.Fields->GetDef(0)->FMemoryOffset, 4);
        return a;
    }

    void Insert(const TQVLRecordID& Id, const std::vector<uint8_t>& Record) {
        Records->Put(Id, Record);
        Current = Record;
        Cursor.FCurrentRecordBuffer = Current.data();
        Cursor.CurrentRecordID = Id;
        Indexes().InsertRecord(&Cursor);
    }
    void Delete(const TQVLRecordID& Id) {
        Current.assign(static_cast<size_t>(BufferSize()), 0);
        Cursor.FCurrentRecordBuffer = Current.data();
        Cursor.CurrentRecordID = Id;
        Indexes().DeleteRecord(&Cursor);
        Records->Erase(Id);
    }
    void Update(const TQVLRecordID& Id, const std::vector<uint8_t>& Record) {
        Edit = Records->Images.at(IdOf(Id));
        Current = Record;
        Cursor.FEditRecordBuffer = Edit.data();
        Cursor.FCurrentRecordBuffer = Current.data();
        Cursor.CurrentRecordID = Id;
        Indexes().UpdateRecord(&Cursor);
        Records->Put(Id, Record);
    }
    void Commit() { Data.FCache->ApplyChanges(1, dbstIndex, 1); }

    // Every record id in the order of index Id, read through the index manager.
    std::vector<TId> Scan(int32_t Id, bool Forward = true) {
        std::vector<TId> ids;
        std::vector<uint8_t> buffer(static_cast<size_t>(BufferSize()), 0);
        TQVLNavigationInfo nav;
        nav.SessionID = 1;
        nav.IndexID = Id;
        nav.RecordBuffer = buffer.data();
        nav.FirstPosition = Forward;
        nav.LastPosition = !Forward;
        nav.GetRecordMode = Forward ? grmNext : grmPrior;
        while (true) {
            Indexes().GetRecordBuffer(1, nav);
            if (nav.GetRecordResult != grrOK) break;
            ids.push_back(IdOf(nav.RecordID));
            EXPECT_EQ(buffer, Records->Images.at(IdOf(nav.RecordID)));
        }
        // An index whose root holds no entries answers grrError from either end.
        if (!ids.empty() || nav.GetRecordResult != grrError) {
            EXPECT_EQ(nav.GetRecordResult, Forward ? grrEOF : grrBOF);
        }
        return ids;
    }
};

// The order of an index over A: NULL first, equal keys in any order.
using TOracle = std::multimap<std::optional<int32_t>, TId>;

std::vector<std::optional<int32_t>> KeysOf(Table& T, const std::vector<TId>& Ids) {
    std::vector<std::optional<int32_t>> keys;
    for (const TId& id : Ids)
        keys.push_back(Table::AOf(T, T.Records->Images.at(id)));
    return keys;
}

void ExpectMatchesOracle(Table& T, int32_t Id, const TOracle& Oracle) {
    std::vector<TId> forward = T.Scan(Id, true);
    std::vector<std::optional<int32_t>> keys;
    std::multiset<std::pair<std::optional<int32_t>, TId>> expected, got;
    for (const auto& [key, id] : Oracle) {
        keys.push_back(key);
        expected.insert({key, id});
    }
    ASSERT_EQ(KeysOf(T, forward), keys);
    for (const TId& id : forward)
        got.insert({Table::AOf(T, T.Records->Images.at(id)), id});
    EXPECT_EQ(got, expected);
    std::vector<TId> backward = T.Scan(Id, false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);
    T.Index(Id).CheckIntegrity(1);
}

// The table's uncommitted changes cancelled and its records back to Images: the index holds
// what Oracle holds, read through the cache and again from the store.
template <typename TImages>
void ExpectCancelRestores(Table& T, int32_t Id, const TOracle& Oracle, const TImages& Images) {
    T.Data.FCache->CancelChanges();
    T.Indexes().ClearIndexCache(-1);
    T.Records->Images = Images;
    ExpectMatchesOracle(T, Id, Oracle);
    T.Data.FCache->ClearAllSharedPages();
    T.Pages.ClearCache();
    ExpectMatchesOracle(T, Id, Oracle);
}

TQVLScanSearchCondition Condition(Table& T, TQVLSearchCondition C, std::vector<uint8_t>& Key,
                                  int32_t Value) {
    Key = T.Image(Value);
    TQVLScanSearchCondition condition;
    condition.Condition = C;
    condition.KeyRecordBuffer = Key.data();
    condition.KeyFieldCount = 1;
    return condition;
}

// Every record id a scan yields between the conditions.
std::vector<TId> RangeScan(Table& T, int32_t Id, bool Forward, const TQVLScanSearchCondition* Start,
                           const TQVLScanSearchCondition* End) {
    TQVLBTreeIndex& index = T.Index(Id);
    auto info = index.CreateSearchInfo();
    std::vector<TId> ids;
    TQVLRecordID rid{-1, 0};
    for (bool restart = true;
         index.FindRecord(1, restart, Forward, Start, End, nullptr, rid, info.get());
         restart = false)
        ids.push_back(IdOf(rid));
    index.FreeSearchInfo(info);
    EXPECT_EQ(info, nullptr);
    return ids;
}

// ---- Random work against std::multimap ------------------------------------------------------

class BTreeIndexModel : public ::testing::TestWithParam<StoreKind> {};

TEST_P(BTreeIndexModel, RandomInsertsUpdatesAndDeletesWithDuplicatesMatchAMultimap) {
    Table t(256, GetParam());
    const int32_t id = t.AddIndex();
    t.Indexes().CreateAllIndexes(1);
    std::mt19937 random(20261212);
    TOracle oracle;
    std::map<TId, std::optional<int32_t>> keyOf;
    int32_t next = 1;
    auto randomKey = [&]() -> std::optional<int32_t> {
        if (random() % 25 == 0) return std::nullopt;
        return static_cast<int32_t>(random() % 150) - 20;
    };
    auto eraseOracle = [&](const TId& rid) {
        auto range = oracle.equal_range(keyOf.at(rid));
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == rid) {
                oracle.erase(it);
                break;
            }
        keyOf.erase(rid);
    };
    for (int step = 0; step < 4000; ++step) {
        const uint32_t op = random() % 10;
        if (op < 6 || keyOf.empty()) {
            const TQVLRecordID rid = RecordID(next++);
            const auto key = randomKey();
            t.Insert(rid, t.Image(key));
            oracle.insert({key, IdOf(rid)});
            keyOf[IdOf(rid)] = key;
        } else {
            auto it = keyOf.begin();
            std::advance(it, static_cast<long>(random() % keyOf.size()));
            const TId rid = it->first;
            if (op < 8) {
                t.Delete({rid.first, rid.second});
                eraseOracle(rid);
            } else {
                const auto key = randomKey();
                t.Update({rid.first, rid.second}, t.Image(key));
                eraseOracle(rid);
                oracle.insert({key, rid});
                keyOf[rid] = key;
            }
        }
        if (step == 1500) t.Commit();
    }
    ExpectMatchesOracle(t, id, oracle);
    TQVLBTreeIndex& index = t.Index(id);

    // Record numbers both ways along the whole index.
    const std::vector<TId> order = t.Scan(id);
    for (size_t i = 0; i < order.size(); i += 37) {
        const TQVLRecordID rid{order[i].first, order[i].second};
        EXPECT_EQ(index.GetRecNoByRecordID(1, rid, t.Records->Images.at(order[i]).data(), nullptr),
                  static_cast<int64_t>(i) + 1);
        EXPECT_EQ(IdOf(index.GetRecordIDByRecNo(1, static_cast<int64_t>(i) + 1, nullptr)),
                  order[i]);
    }
    EXPECT_EQ(NativeCodeOf([&] {
                  index.GetRecordIDByRecNo(1, static_cast<int64_t>(order.size()) + 1, nullptr);
              }),
              20075);

    // Counts of equal keys and ranges, in both directions.
    std::vector<uint8_t> k1, k2;
    for (int32_t key : {-20, -3, 0, 17, 64, 129, 500}) {
        const auto equal = Condition(t, scEqual, k1, key);
        const auto found = RangeScan(t, id, true, &equal, nullptr);
        EXPECT_EQ(found.size(), oracle.count(key)) << key;
        EXPECT_EQ(RangeScan(t, id, false, &equal, nullptr).size(), oracle.count(key)) << key;
    }
    for (auto [lo, hi] : {std::pair{10, 20}, std::pair{-50, 0}, std::pair{100, 400}}) {
        const auto start = Condition(t, scGreaterEqual, k1, lo);
        const auto end = Condition(t, scLower, k2, hi);
        std::vector<std::optional<int32_t>> expected;
        for (auto it = oracle.lower_bound(lo); it != oracle.lower_bound(hi); ++it)
            expected.push_back(it->first);
        EXPECT_EQ(KeysOf(t, RangeScan(t, id, true, &start, &end)), expected);
        std::reverse(expected.begin(), expected.end());
        // Going backward the scan starts at the upper bound.
        EXPECT_EQ(KeysOf(t, RangeScan(t, id, false, &end, &start)), expected);
        const int64_t total = static_cast<int64_t>(oracle.size());
        const int64_t approx = index.GetApproxRangeRecordCount(1, total, &end, &start);
        const int64_t exact = static_cast<int64_t>(expected.size());
        EXPECT_LE(approx, total);
        EXPECT_NEAR(static_cast<double>(approx), static_cast<double>(exact), total * 0.1 + 2);
    }
    const auto all = Condition(t, scGreaterEqual, k1, -1000);
    const auto allEnd = Condition(t, scLower, k2, 1000);
    const int64_t total = static_cast<int64_t>(oracle.size());
    const int64_t approx = index.GetApproxRangeRecordCount(1, total, &all, &allEnd);
    EXPECT_LE(approx, total);
    EXPECT_GE(approx, total * 9 / 10);

    // What the store holds after the commit is the whole index: read back without the caches.
    t.Commit();
    t.Data.FCache->ClearAllSharedPages();
    t.Pages.ClearCache();
    ExpectMatchesOracle(t, id, oracle);
}

// A write reads the nodes on its way down without taking them for change: the splits and
// merges of a second batch reach the nodes only through their own fetches, so cancelling the
// batch leaves the committed tree exactly as it was, in the cache and in the store.
TEST_P(BTreeIndexModel, CancelledSplitsAndMergesLeaveTheCommittedTreeAsItWas) {
    Table t(256, GetParam());
    const int32_t id = t.AddIndex();
    t.Indexes().CreateAllIndexes(1);
    std::mt19937 random(20261214);
    TOracle oracle;
    std::vector<TQVLRecordID> committed;
    int32_t next = 1;
    for (; next <= 1500; ++next) {
        const int32_t key = static_cast<int32_t>(random() % 400);
        t.Insert(RecordID(next), t.Image(key));
        oracle.insert({key, IdOf(RecordID(next))});
        committed.push_back(RecordID(next));
    }
    t.Commit();
    ExpectMatchesOracle(t, id, oracle);
    const auto images = t.Records->Images;
    // Inserts into one part of the key range split leaves and nodes; deletes of most of the
    // rows in another part merge them.
    std::shuffle(committed.begin(), committed.end(), random);
    for (int32_t i = 0; i < 3000; ++i) {
        if (i % 3 == 0) {
            t.Insert(RecordID(next++), t.Image(static_cast<int32_t>(random() % 100)));
        } else if (!committed.empty()) {
            const TQVLRecordID rid = committed.back();
            committed.pop_back();
            t.Delete(rid);
        }
    }
    t.Index(id).CheckIntegrity(1);
    ExpectCancelRestores(t, id, oracle, images);
}

INSTANTIATE_TEST_SUITE_P(Stores, BTreeIndexModel,
                         ::testing::Values(StoreKind::Memory, StoreKind::Copying),
                         [](const ::testing::TestParamInfo<StoreKind>& Info) {
                             return Info.param == StoreKind::Memory ? "Memory" : "Copying";
                         });

// ---- Building, emptying and dropping --------------------------------------------------------

TEST(BTreeIndex, BuildsOverExistingRecordsAndDropFreesEveryPage) {
    Table t;
    for (int32_t i = 1; i <= 600; ++i)
        t.Records->Put(RecordID(i), t.Image((i * 7919) % 100));
    t.Commit();
    const int32_t pagesBefore = t.Pages.GetPageCount();

    EXPECT_EQ(NativeCodeOf([&] {
                  TQVLIndexDef def;
                  def.SetColumnCount(1);
                  def.GetIndexColumn(0).SetFieldName(u"A");
                  t.Indexes().CreateIndex(&t.Cursor, def);
              }),
              20088);
    EXPECT_EQ(t.Indexes().GetIndexDefs().Count(), 0);

    SetLocalCursorFactory(
        [&](const TQVLLocalCursorRequest& Request) -> std::unique_ptr<TQVLCursor> {
            EXPECT_EQ(Request.Session, &t.Session);
            EXPECT_EQ(Request.TableData, &t.Data);
            EXPECT_TRUE(Request.ReadOnly);
            auto cursor = std::make_unique<ScanCursor>(*t.Records);
            cursor->FSession = Request.Session;
            cursor->FRecordBufferSize = t.BufferSize();
            return cursor;
        });
    TQVLIndexDef def;
    def.SetColumnCount(1);
    def.GetIndexColumn(0).SetFieldName(u"A");
    const int32_t id = t.Indexes().CreateIndex(&t.Cursor, def);
    EXPECT_NE(def.FRootPageNo, -1);
    t.Commit();
    EXPECT_GT(t.Pages.GetPageCount(), pagesBefore + 10);

    TOracle oracle;
    for (const auto& [rid, image] : t.Records->Images)
        oracle.insert({Table::AOf(t, image), rid});
    ExpectMatchesOracle(t, id, oracle);

    // Emptying keeps only the root.
    const int32_t root = t.Index(id).GetRootPageNo();
    t.Indexes().EmptyIndex(1, id);
    t.Commit();
    EXPECT_EQ(t.Pages.GetPageCount(), pagesBefore + 1);
    EXPECT_EQ(t.Index(id).GetRootPageNo(), root);
    EXPECT_TRUE(t.Scan(id).empty());
    t.Insert(RecordID(9999), t.Image(5));
    EXPECT_EQ(t.Scan(id).size(), 1u);

    // Dropping frees the root too.
    t.Indexes().DropIndex(1, id);
    t.Commit();
    EXPECT_EQ(t.Pages.GetPageCount(), pagesBefore);
    EXPECT_EQ(t.Indexes().GetIndexDefs().Count(), 0);

    // A build whose reading fails leaves no definition and no pages behind.
    SetLocalCursorFactory(
        [&](const TQVLLocalCursorRequest& Request) -> std::unique_ptr<TQVLCursor> {
            auto cursor = std::make_unique<ScanCursor>(*t.Records, 400);
            cursor->FSession = Request.Session;
            cursor->FRecordBufferSize = t.BufferSize();
            return cursor;
        });
    TQVLIndexDef failing;
    failing.SetColumnCount(1);
    failing.GetIndexColumn(0).SetFieldName(u"A");
    EXPECT_THROW(t.Indexes().CreateIndex(&t.Cursor, failing), std::runtime_error);
    t.Commit();
    EXPECT_EQ(t.Pages.GetPageCount(), pagesBefore);
    EXPECT_EQ(t.Indexes().GetIndexDefs().Count(), 0);
    SetLocalCursorFactory({});
}

// A build sorts the keys and fills the tree from them: the same entries in the same key order
// as an index that took the rows one insert at a time, a sound tree, and one that takes
// further inserts and deletes. Small runs make later runs go in by inserts.
struct TBuildCase {
    const char* Name;
    StoreKind Kind;
    bool WithB;       // a second column B (text)
    bool Descending;  // A descending
    bool CaseFree;    // B compared without case
    int64_t RunBytes; // 0: the default, one run
    int32_t Rows;
};

void PrintTo(const TBuildCase& Case, std::ostream* Out) { *Out << Case.Name; }

class BTreeIndexBuild : public ::testing::TestWithParam<TBuildCase> {};

TEST_P(BTreeIndexBuild, SortedBuildHoldsWhatInsertsWouldAndStaysChangeable) {
    const TBuildCase& c = GetParam();
    const int64_t defaultRun = TQVLBTreeIndex::GetBuildRunBytes();
    if (c.RunBytes > 0) TQVLBTreeIndex::SetBuildRunBytes(c.RunBytes);
    struct TRestore {
        int64_t Bytes;
        ~TRestore() {
            TQVLBTreeIndex::SetBuildRunBytes(Bytes);
            SetLocalCursorFactory({});
        }
    } restore{defaultRun};

    Table t(256, c.Kind);
    auto define = [&](TQVLIndexDef& Def) {
        Def.SetColumnCount(c.WithB ? 2 : 1);
        Def.GetIndexColumn(0).SetFieldName(u"A");
        Def.GetIndexColumn(0).FDescending = c.Descending;
        if (c.WithB) {
            Def.GetIndexColumn(1).SetFieldName(u"B");
            Def.GetIndexColumn(1).FCaseInsensitive = c.CaseFree;
        }
    };
    // The reference: an index that takes every row by an insert.
    TQVLIndexDef* byInserts = t.Indexes().GetIndexDefs().AddCreated();
    byInserts->SetName(u"R");
    byInserts->FObjectID = t.Db.GetNewObjectId();
    define(*byInserts);
    const int32_t reference = byInserts->FObjectID;
    t.Indexes().CreateAllIndexes(1);
    std::mt19937 random(5858);
    const char* texts[] = {"ab", "AB", "Ab", "b", "", nullptr, "zz", "Zz"};
    for (int32_t i = 1; i <= c.Rows; ++i) {
        std::optional<int32_t> a;
        if (random() % 20 != 0) a = int32_t(random() % 200) - 50; // duplicates and NULLs
        t.Insert(RecordID(i), t.Image(a, texts[random() % 8]));
    }
    t.Commit();

    SetLocalCursorFactory(
        [&](const TQVLLocalCursorRequest& Request) -> std::unique_ptr<TQVLCursor> {
            auto cursor = std::make_unique<ScanCursor>(*t.Records);
            cursor->FSession = Request.Session;
            cursor->FRecordBufferSize = t.BufferSize();
            return cursor;
        });
    TQVLIndexDef def;
    define(def);
    const int32_t built = t.Indexes().CreateIndex(&t.Cursor, def);
    t.Commit();

    // The key order, and per key the same records, read through both indexes both ways.
    auto entries = [&](int32_t Id) {
        std::vector<std::pair<int32_t, std::multiset<TId>>> runs;
        std::vector<uint8_t> previous;
        const std::vector<TId> order = t.Scan(Id);
        for (const TId& id : order) {
            const std::vector<uint8_t>& image = t.Records->Images.at(id);
            if (runs.empty() ||
                t.Index(Id).CompareRecordBuffersByIndex(previous.data(), image.data(),
                                                        c.WithB ? 2 : 1) != 0)
                runs.push_back({int32_t(runs.size()), {}});
            runs.back().second.insert(id);
            previous = image;
        }
        std::vector<TId> backward = t.Scan(Id, false);
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(backward.size(), order.size());
        t.Index(Id).CheckIntegrity(1);
        return runs;
    };
    auto sameContent = [&] {
        EXPECT_EQ(entries(built), entries(reference));
        for (const auto& [rid, image] : t.Records->Images) {
            TQVLKeyPath path;
            EXPECT_TRUE(t.Index(built).FindRecordPath(1, {rid.first, rid.second}, image.data(),
                                                      path))
                << rid.first << "/" << rid.second;
        }
    };
    sameContent();

    // Inserts split the full pages the build left, deletes merge them again.
    int32_t next = c.Rows + 1;
    for (int step = 0; step < 600; ++step) {
        if (random() % 3 != 0 || t.Records->Images.empty()) {
            t.Insert(RecordID(next++), t.Image(int32_t(random() % 300) - 100, texts[random() % 8]));
        } else {
            auto it = t.Records->Images.begin();
            std::advance(it, long(random() % t.Records->Images.size()));
            t.Delete({it->first.first, it->first.second});
        }
    }
    sameContent();
    t.Commit();
    t.Data.FCache->ClearAllSharedPages();
    t.Pages.ClearCache();
    sameContent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BTreeIndexBuild,
    ::testing::Values(TBuildCase{"Empty", StoreKind::Memory, false, false, false, 0, 0},
                      TBuildCase{"OneLeaf", StoreKind::Memory, false, false, false, 0, 9},
                      TBuildCase{"Memory", StoreKind::Memory, false, false, false, 0, 3000},
                      TBuildCase{"Copying", StoreKind::Copying, false, false, false, 0, 3000},
                      TBuildCase{"DescendingWithText", StoreKind::Copying, true, true, false, 0,
                                 2000},
                      TBuildCase{"CaseFreeText", StoreKind::Memory, true, false, true, 0, 2000},
                      TBuildCase{"SmallRuns", StoreKind::Copying, true, false, true, 700, 2000}),
    [](const ::testing::TestParamInfo<TBuildCase>& Info) { return Info.param.Name; });

TEST(BTreeIndex, AnIndexWhoseKeyNoPageCanTakeFailsWhenCreatedOrOpened) {
    Table t;
    TQVLFieldDef* c = t.Fields->AddCreated();
    c->SetName(u"C");
    c->SetFieldDefDataType(aftString, 40000);
    t.Fields->RecalcFieldOffsets();
    const int32_t pagesBefore = t.Pages.GetPageCount();
    TQVLIndexDef def;
    def.SetColumnCount(1);
    def.GetIndexColumn(0).SetFieldName(u"C");
    EXPECT_EQ(NativeCodeOf([&] { t.Indexes().CreateIndex(&t.Cursor, def); }), 20040);
    t.Commit();
    EXPECT_EQ(t.Indexes().GetIndexDefs().Count(), 0);
    EXPECT_EQ(t.Pages.GetPageCount(), pagesBefore);

    // A stored definition of such an index fails when it is opened.
    TQVLIndexDef* stored = t.Indexes().GetIndexDefs().AddCreated();
    stored->SetName(u"BIG");
    stored->FObjectID = t.Db.GetNewObjectId();
    stored->SetColumnCount(1);
    stored->GetIndexColumn(0).SetFieldName(u"C");
    EXPECT_EQ(NativeCodeOf([&] { t.Index(stored->FObjectID); }), 20040);
}

TEST(BTreeIndex, FirstInsertMakesTheRootAndAFailedOneGivesItBack) {
    Table t;
    const int32_t id = t.AddIndex();
    t.Insert(RecordID(1), t.Image(3));
    const int32_t root = t.Indexes().GetIndexDefs().GetIndexDef(0)->FRootPageNo;
    EXPECT_NE(root, -1);
    EXPECT_EQ(t.Index(id).GetRootPageNo(), root);
    t.Commit();

    // A key too large for the pages: the root made for it goes back.
    Table big(48);
    const int32_t bigId = big.AddIndex(false, true);
    EXPECT_EQ(NativeCodeOf([&] { big.Insert(RecordID(1), big.Image(1, "x")); }), 20035);
    EXPECT_EQ(big.Index(bigId).GetRootPageNo(), -1);
    big.Commit();
    EXPECT_EQ(big.Pages.GetPageCount(), 0);
}

TEST(BTreeIndex, CreatingAllIndexesGivesBackThePagesNoIndexTook) {
    Table t;
    t.AddIndex();
    t.AddIndex();
    t.AddIndex();
    // The second definition names a field the table does not have: its index cannot open.
    t.Indexes().GetIndexDefs().GetIndexDef(1)->GetIndexColumn(0).SetFieldName(u"Z");
    EXPECT_EQ(NativeCodeOf([&] { t.Indexes().CreateAllIndexes(1); }), 20043);
    t.Commit();
    // Only the first index keeps its root; the pages meant for the others are free again.
    EXPECT_NE(t.Indexes().GetIndexDefs().GetIndexDef(0)->FRootPageNo, -1);
    EXPECT_EQ(t.Indexes().GetIndexDefs().GetIndexDef(1)->FRootPageNo, -1);
    EXPECT_EQ(t.Indexes().GetIndexDefs().GetIndexDef(2)->FRootPageNo, -1);
    EXPECT_EQ(t.Pages.GetPageCount(), 1);
}

// ---- Navigation -----------------------------------------------------------------------------

TEST(BTreeIndex, NavigationAtTheEndsOfTheIndex) {
    Table t;
    const int32_t id = t.AddIndex();
    TQVLBTreeIndex& index = t.Index(id);
    std::vector<uint8_t> buffer(static_cast<size_t>(t.BufferSize()), 0);
    TQVLNavigationInfo nav;
    nav.RecordBuffer = buffer.data();
    nav.IndexID = id;
    nav.FirstPosition = true;
    nav.GetRecordMode = grmNext;
    index.GetRecordBuffer(1, nav); // no root page
    EXPECT_EQ(nav.GetRecordResult, grrEOF);
    nav.GetRecordMode = grmCurrent;
    EXPECT_EQ(NativeCodeOf([&] { index.GetRecordBuffer(1, nav); }), 20053);

    t.Indexes().CloseIndex(id);
    t.Indexes().CreateAllIndexes(1); // an empty root
    nav.GetRecordMode = grmNext;
    nav.FirstPosition = true;
    t.Indexes().GetRecordBuffer(1, nav);
    EXPECT_EQ(nav.GetRecordResult, grrError);

    for (int32_t i = 1; i <= 3; ++i)
        t.Insert(RecordID(i), t.Image(i * 10));
    nav.FirstPosition = true;
    nav.LastPosition = false;
    for (int32_t i = 1; i <= 3; ++i) {
        t.Indexes().GetRecordBuffer(1, nav);
        ASSERT_EQ(nav.GetRecordResult, grrOK);
        EXPECT_EQ(IdOf(nav.RecordID), IdOf(RecordID(i)));
        EXPECT_FALSE(nav.FirstPosition);
    }
    t.Indexes().GetRecordBuffer(1, nav);
    EXPECT_EQ(nav.GetRecordResult, grrEOF);
    EXPECT_TRUE(nav.LastPosition);
    EXPECT_FALSE(nav.FirstPosition);

    nav.FirstPosition = true;
    nav.LastPosition = false;
    t.Indexes().GetRecordBuffer(1, nav);
    nav.GetRecordMode = grmPrior;
    t.Indexes().GetRecordBuffer(1, nav);
    EXPECT_EQ(nav.GetRecordResult, grrBOF);
    EXPECT_TRUE(nav.FirstPosition);
    EXPECT_FALSE(nav.LastPosition);

    // An entry whose record this session cannot read is passed over, from either end.
    nav.FirstPosition = false;
    nav.LastPosition = true;
    t.Records->Erase(RecordID(3));
    t.Index(id).GetRecordBuffer(1, nav);
    ASSERT_EQ(nav.GetRecordResult, grrOK);
    EXPECT_EQ(IdOf(nav.RecordID), IdOf(RecordID(2)));
    t.Records->Erase(RecordID(1));
    t.Index(id).GetRecordBuffer(1, nav);
    EXPECT_EQ(nav.GetRecordResult, grrBOF);
    EXPECT_TRUE(nav.FirstPosition);
}

TEST(BTreeIndex, KeyPathMovesRefuseEmptyPaths) {
    Table t;
    const int32_t id = t.AddIndex();
    TQVLBTreeIndex& index = t.Index(id);
    TQVLKeyPath empty;
    EXPECT_EQ(NativeCodeOf([&] { index.GetNextKeyPath(1, empty); }), 20069);
    EXPECT_EQ(NativeCodeOf([&] { index.GetPriorKeyPath(1, empty); }), 20069);
    EXPECT_EQ(NativeCodeOf([&] { index.GetReferenceAtPosition(1, empty); }), 20068);
    EXPECT_EQ(NativeCodeOf([&] { index.GetRecordIDByRecNo(1, 1, nullptr); }), 20074);
    auto p = index.CreateIndexPosition();
    EXPECT_EQ(NativeCodeOf([&] { index.CompareRecordPositionsInIndex(nullptr, p.get()); }), 10384);
    EXPECT_EQ(NativeCodeOf([&] { index.CompareRecordPositionsInIndex(p.get(), nullptr); }), 10385);
    TQVLRecordID rid{};
    EXPECT_EQ(NativeCodeOf([&] {
                  index.FindRecord(1, true, true, nullptr, nullptr, nullptr, rid, nullptr);
              }),
              20077);
    EXPECT_NO_THROW(t.Delete(RecordID(1))); // no stored record: no index is touched
}

// ---- Uniqueness, updates and deletes ---------------------------------------------------------

TEST(BTreeIndex, UniqueIndexRefusesEqualKeysAlsoWithNullParts) {
    Table t;
    const int32_t unique = t.AddIndex(true, true);
    const int32_t plain = t.AddIndex(false, true);
    t.Insert(RecordID(1), t.Image(5, nullptr));
    const auto again = t.Image(5, nullptr);
    EXPECT_FALSE(t.Index(unique).CanInsertRecord(1, again.data()));
    EXPECT_TRUE(t.Index(plain).CanInsertRecord(1, again.data()));
    EXPECT_TRUE(t.Index(unique).CanInsertRecord(1, t.Image(5, "a").data()));
    // Same key: allowed; a key taken by another record: refused.
    t.Insert(RecordID(2), t.Image(6, "b"));
    EXPECT_TRUE(t.Index(unique).CanUpdateRecord(1, again.data(), again.data()));
    EXPECT_FALSE(t.Index(unique).CanUpdateRecord(1, t.Image(6, "b").data(), again.data()));
    EXPECT_TRUE(t.Index(unique).CanUpdateRecord(1, again.data(), t.Image(7).data()));
}

// Keys arriving in ascending order go into the rightmost leaf, and the unique check of the next
// one compares it with that leaf's last key as the last insert left it. Whatever lowers, raises
// or undoes that key must leave the check telling taken keys from free ones.
TEST(BTreeIndex, UniqueCheckOfAscendingKeysFollowsTheRightmostLeafsLastKey) {
    Table t;
    const int32_t id = t.AddIndex(true);
    TQVLBTreeIndex& index = t.Index(id);
    const auto free = [&](int32_t A) { return index.CanInsertRecord(1, t.Image(A).data()); };
    for (int32_t i = 1; i <= 6; ++i) t.Insert(RecordID(i), t.Image(i * 10));
    t.Commit();
    for (int32_t i = 7; i <= 40; ++i) t.Insert(RecordID(i), t.Image(i * 10));
    struct TCase {
        int32_t Key;
        bool Free;
    };
    const auto expect = [&](std::initializer_list<TCase> Cases, const char* When) {
        for (const TCase& c : Cases) EXPECT_EQ(free(c.Key), c.Free) << When << ": key " << c.Key;
    };
    expect({{400, false}, {401, true}, {390, false}, {395, true}, {10, false}}, "ascending");
    // The last key deleted: it is free again, the one before it still taken.
    t.Delete(RecordID(40));
    expect({{400, true}, {390, false}, {401, true}}, "last deleted");
    // A key moved above every other by an update becomes the last.
    t.Update(RecordID(5), t.Image(1000));
    expect({{1000, false}, {50, true}, {999, true}, {1001, true}}, "moved up");
    // Inserts below the last key (in other leaves or the same) leave the check right.
    t.Insert(RecordID(50), t.Image(55));
    t.Insert(RecordID(51), t.Image(995));
    expect({{55, false}, {995, false}, {1000, false}, {996, true}}, "inserted below");
    // The session's changes undone: only the committed keys are taken.
    t.Data.FCache->CancelChanges();
    t.Indexes().ClearIndexCache(-1);
    expect({{60, false}, {70, true}, {1000, true}, {50, false}}, "undone");
    t.Insert(RecordID(60), t.Image(70));
    expect({{70, false}, {71, true}}, "after the undo");
}

TEST(BTreeIndex, UpdatesMoveEntriesOnlyWhenTheKeyChanges) {
    Table t;
    const int32_t id = t.AddIndex();
    for (int32_t i = 1; i <= 50; ++i)
        t.Insert(RecordID(i), t.Image(i));
    t.Commit();
    // A change outside the key: nothing in the index is touched.
    t.Update(RecordID(10), t.Image(10, "other"));
    EXPECT_EQ(t.Data.FCache->GetUpdatedPages()->GetCount(), 0);
    // A new key moves the entry.
    t.Update(RecordID(10), t.Image(1000));
    std::vector<TId> order = t.Scan(id);
    EXPECT_EQ(order.back(), IdOf(RecordID(10)));
    EXPECT_EQ(order.size(), 50u);
    // An entry the index does not hold.
    t.Records->Put(RecordID(77), t.Image(3));
    EXPECT_EQ(NativeCodeOf([&] { t.Delete(RecordID(77)); }), 20027);
    EXPECT_EQ(NativeCodeOf([&] { t.Update(RecordID(77), t.Image(4)); }), 20027);
}

// ---- Record numbers with a visible-record set ------------------------------------------------

TEST(BTreeIndex, RecordNumbersCountOnlyVisibleRecords) {
    Table t;
    const int32_t id = t.AddIndex();
    for (int32_t i = 1; i <= 200; ++i)
        t.Insert(RecordID(i), t.Image(i));
    TQVLBTreeIndex& index = t.Index(id);
    auto image = [&](int32_t i) { return t.Records->Images.at(IdOf(RecordID(i))).data(); };
    EXPECT_EQ(index.GetRecNoByRecordID(1, RecordID(1), image(1), nullptr), 1);
    EXPECT_EQ(index.GetRecNoByRecordID(1, RecordID(150), image(150), nullptr), 150);
    EXPECT_EQ(index.GetRecNoByRecordID(1, RecordID(201), t.Image(201).data(), nullptr), -1);

    TQVLRecordBitmap bitmap(&t.Data);
    for (int32_t i = 2; i <= 200; i += 2)
        bitmap.ShowRecord(RecordID(i));
    bitmap.SetActive(true);
    EXPECT_EQ(index.GetRecNoByRecordID(1, RecordID(2), image(2), &bitmap), 1);
    EXPECT_EQ(index.GetRecNoByRecordID(1, RecordID(150), image(150), &bitmap), 75);
    EXPECT_EQ(IdOf(index.GetRecordIDByRecNo(1, 75, &bitmap)), IdOf(RecordID(150)));
    EXPECT_EQ(NativeCodeOf([&] { index.GetRecordIDByRecNo(1, 101, &bitmap); }), 20075);

    // A leaf whose left link leads back to itself is refused instead of counted for ever.
    TQVLKeyPath last;
    ASSERT_TRUE(index.GetLastKeyPath(1, last));
    const int32_t leafNo = last.GetItem(last.Count - 1).PageNo;
    {
        auto leaf = index.GetBTreePage(1, leafNo);
        leaf->SetLeftPageNo(leafNo);
        index.PutBTreePage(std::move(leaf));
    }
    EXPECT_EQ(
        NativeCodeOf([&] { index.GetRecNoByRecordID(1, RecordID(200), image(200), nullptr); }),
        20026);
}

TEST(BTreeIndex, RecordNumberWalksRefuseALinkToANode) {
    Table t;
    const int32_t id = t.AddIndex();
    for (int32_t i = 1; i <= 200; ++i)
        t.Insert(RecordID(i), t.Image(i));
    TQVLBTreeIndex& index = t.Index(id);
    const int32_t rootNo = index.GetRootPageNo();
    TQVLKeyPath first;
    ASSERT_TRUE(index.GetFirstKeyPath(1, first));
    ASSERT_GT(first.Count, 1); // the root is a node
    // The first leaf's links lead to the root instead of along the level.
    auto relink = [&](int32_t PageNo, bool Left) {
        auto leaf = index.GetBTreePage(1, PageNo);
        if (Left)
            leaf->SetLeftPageNo(rootNo);
        else
            leaf->SetRightPageNo(rootNo);
        index.PutBTreePage(std::move(leaf));
    };
    relink(first.GetItem(first.Count - 1).PageNo, true);
    relink(first.GetItem(first.Count - 1).PageNo, false);
    const uint8_t* image = t.Records->Images.at(IdOf(RecordID(1))).data();
    EXPECT_EQ(NativeCodeOf([&] { index.GetRecNoByRecordID(1, RecordID(1), image, nullptr); }),
              20026);
    EXPECT_EQ(NativeCodeOf([&] { index.GetRecordIDByRecNo(1, 200, nullptr); }), 20026);
}

// ---- Index scans ------------------------------------------------------------------------------

TEST(BTreeIndex, ScansBetweenBoundsAndResumedScans) {
    Table t;
    const int32_t id = t.AddIndex();
    for (int32_t i = 0; i < 40; ++i)
        t.Insert(RecordID(i + 1), t.Image(i));
    std::vector<uint8_t> k1, k2;
    const auto start = Condition(t, scGreaterEqual, k1, 10);
    const auto end = Condition(t, scLower, k2, 20);
    std::vector<std::optional<int32_t>> expected;
    for (int32_t i = 10; i < 20; ++i)
        expected.push_back(i);
    EXPECT_EQ(KeysOf(t, RangeScan(t, id, true, &start, &end)), expected);
    std::reverse(expected.begin(), expected.end());
    // Going backward the upper bound is the start.
    EXPECT_EQ(KeysOf(t, RangeScan(t, id, false, &end, &start)), expected);

    TQVLBTreeIndex& index = t.Index(id);
    // A started scan cannot restart.
    auto info = index.CreateSearchInfo();
    TQVLRecordID rid{};
    ASSERT_TRUE(index.FindRecord(1, true, true, &start, &end, nullptr, rid, info.get()));
    EXPECT_EQ(NativeCodeOf(
                  [&] { index.FindRecord(1, true, true, &start, &end, nullptr, rid, info.get()); }),
              20078);

    // Resumed from a record before the range: the range's first record comes next, also when
    // the range starts at the index's first entry.
    struct Case {
        bool Forward;
        int32_t From;
        int32_t Lo, Hi, Expected;
    };
    for (const Case& c :
         {Case{true, 3, 10, 20, 10}, Case{false, 30, 10, 20, 19}, Case{true, 15, 10, 20, 16},
          Case{false, 15, 10, 20, 14}, Case{false, 5, 0, 3, 2}}) {
        const auto lo = Condition(t, scGreaterEqual, k1, c.Lo);
        const auto hi = Condition(t, scLower, k2, c.Hi);
        auto si = index.CreateSearchInfo();
        TQVLRecordID from = RecordID(c.From + 1);
        const auto image = t.Records->Images.at(IdOf(from));
        ASSERT_TRUE(index.FindRecord(1, false, c.Forward, c.Forward ? &lo : &hi,
                                     c.Forward ? &hi : &lo, const_cast<uint8_t*>(image.data()),
                                     from, si.get()));
        EXPECT_EQ(Table::AOf(t, t.Records->Images.at(IdOf(from))), c.Expected);
    }
}

TEST(BTreeIndex, RangesEndingInTheirStartLeafOrBeyondItMatchTheKeyOrder) {
    // Small pages and equal keys: ranges end in the leaf they start in, on its last entry, or
    // leaves later, in both directions and for every kind of end condition.
    Table t;
    const int32_t id = t.AddIndex();
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < 120; ++i)
        keys.push_back(i / 3);
    std::vector<int32_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int32_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (int32_t i : order)
        t.Insert(RecordID(i + 1), t.Image(keys[static_cast<size_t>(i)]));
    auto holds = [](TQVLSearchCondition C, int32_t Key, int32_t Bound) {
        switch (C) {
        case scEqual: return Key == Bound;
        case scLower: return Key < Bound;
        case scLowerEqual: return Key <= Bound;
        case scGreater: return Key > Bound;
        default: return Key >= Bound;
        }
    };
    std::vector<uint8_t> k1, k2;
    for (int32_t lo = -1; lo <= 41; lo += 3) {
        for (int32_t hi = lo; hi <= 41; hi += 5) {
            for (TQVLSearchCondition endKind : {scLower, scLowerEqual, scEqual}) {
                SCOPED_TRACE(::testing::Message() << lo << " .. " << hi << " end " << endKind);
                const TQVLSearchCondition startKind = endKind == scEqual ? scEqual : scGreaterEqual;
                const int32_t endKey = endKind == scEqual ? lo : hi;
                const auto start = Condition(t, startKind, k1, lo);
                const auto end = Condition(t, endKind, k2, endKey);
                std::vector<std::optional<int32_t>> expected;
                for (int32_t k : std::set<int32_t>(keys.begin(), keys.end()))
                    if (holds(startKind, k, lo) && holds(endKind, k, endKey))
                        for (int32_t c = 0; c < 3; ++c)
                            expected.push_back(k);
                EXPECT_EQ(KeysOf(t, RangeScan(t, id, true, &start, &end)), expected);
                // Backward the end condition is the start; the start bound (>= lo) the end.
                std::reverse(expected.begin(), expected.end());
                EXPECT_EQ(KeysOf(t, RangeScan(t, id, false, &end, &start)), expected);
            }
        }
    }
}

TEST(BTreeIndex, KeyLookupsFindEveryEqualEntryWhereverItsRunEnds) {
    // Runs of 0 to 12 equal keys (and NULL keys) over leaves of a few entries each: lookups
    // whose run ends next to the start, on a leaf's first or last entry, leaves later or past
    // the walk within the leaf, in both directions, on unique, descending and two-part indexes
    // searched by their first part.
    struct TCase {
        const char* Name;
        bool Unique, WithB, Descending;
    };
    for (const TCase& c : {TCase{"unique", true, false, false}, TCase{"plain", false, false, false},
                           TCase{"descending", false, false, true},
                           TCase{"unique two-part", true, true, false}}) {
        SCOPED_TRACE(c.Name);
        Table t;
        const int32_t id = t.AddIndex(c.Unique, c.WithB, c.Descending);
        std::vector<std::pair<std::optional<int32_t>, int32_t>> rows; // key, copy number
        for (int32_t k = 0; k < 40; ++k) {
            const int32_t run = c.Unique && !c.WithB ? k % 3 == 2 ? 0 : 1 : (k * 7) % 13;
            for (int32_t n = 0; n < run; ++n)
                rows.push_back({k, n});
        }
        for (int32_t n = 0; n < (c.Unique && !c.WithB ? 1 : 4); ++n)
            rows.push_back({std::nullopt, n});
        std::vector<size_t> order(rows.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(11));
        const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"};
        for (size_t i : order)
            t.Insert(RecordID(static_cast<int32_t>(i) + 1),
                     t.Image(rows[i].first, c.WithB ? names[rows[i].second] : nullptr));
        t.Index(id).CheckIntegrity(1);
        std::vector<uint8_t> key;
        for (int32_t k = -1; k <= 40; ++k) {
            for (bool null : {false, true}) {
                if (null && k != -1) continue;
                SCOPED_TRACE(::testing::Message() << "key " << k << (null ? " NULL" : ""));
                TQVLScanSearchCondition equal = Condition(t, scEqual, key, k);
                if (null) {
                    key = t.Image(std::nullopt);
                    equal.KeyRecordBuffer = key.data();
                }
                std::multiset<TId> expected;
                for (size_t i = 0; i < rows.size(); ++i)
                    if (null ? !rows[i].first.has_value() : rows[i].first == k)
                        expected.insert(IdOf(RecordID(static_cast<int32_t>(i) + 1)));
                for (bool forward : {true, false}) {
                    const std::vector<TId> found = RangeScan(t, id, forward, &equal, nullptr);
                    EXPECT_EQ(std::multiset<TId>(found.begin(), found.end()), expected)
                        << (forward ? "forward" : "backward");
                }
            }
        }
    }
}

// ---- Deletes in runs -------------------------------------------------------------------------

// Deletes the records through one run over every index, each record erased before the run
// is flushed, as a bulk delete does.
void DeleteInRun(Table& T, const std::vector<TId>& Ids) {
    TQVLIndexDeleteRun run(T.Indexes(), 1);
    for (const TId& rid : Ids) {
        const std::vector<uint8_t> image = T.Records->Images.at(rid);
        run.Add(image.data(), T.BufferSize(), {rid.first, rid.second});
        T.Records->Erase({rid.first, rid.second});
    }
    run.Flush();
}

// Every index holds exactly the records left, in its own key order, in a sound tree.
void ExpectIndexesHoldTheRecords(Table& T, const std::vector<int32_t>& Ids) {
    std::set<TId> records;
    for (const auto& [rid, image] : T.Records->Images) records.insert(rid);
    for (const int32_t id : Ids) {
        SCOPED_TRACE(::testing::Message() << "index " << id);
        T.Index(id).CheckIntegrity(1);
        const std::vector<TId> order = T.Scan(id);
        EXPECT_EQ(std::set<TId>(order.begin(), order.end()), records);
        ASSERT_EQ(order.size(), records.size());
        for (size_t i = 1; i < order.size(); ++i)
            ASSERT_LE(T.Indexes().CompareRecordBuffersByIndex(
                          id, T.Records->Images.at(order[i - 1]).data(),
                          T.Records->Images.at(order[i]).data(), 0),
                      0)
                << "entries " << i - 1 << " and " << i;
    }
}

// Runs over an ascending, a descending and a two-part index with NULLs and many equal keys:
// a range that empties and merges a stretch of leaves, sparse and scattered records (the
// entries of a leaf found several places apart), the NULL keys and
// finally everything, which leaves each index an empty root. What each index holds and its
// order are checked after every run, with the tree's structure.
TEST_P(BTreeIndexModel, DeleteRunsLeaveEveryIndexHoldingTheRestInOrder) {
    Table t(256, GetParam());
    const std::vector<int32_t> ids = {t.AddIndex(), t.AddIndex(false, false, true),
                                      t.AddIndex(false, true)};
    t.Indexes().CreateAllIndexes(1);
    ASSERT_TRUE(t.Indexes().DeletesRuns());
    std::mt19937 random(20261215);
    const char* const texts[] = {"ab", "Ab", "zz", "m", nullptr};
    TOracle oracle;
    for (int32_t i = 1; i <= 2500; ++i) {
        const std::optional<int32_t> a =
            random() % 20 == 0 ? std::nullopt : std::optional<int32_t>(random() % 420 - 20);
        t.Insert(RecordID(i), t.Image(a, texts[random() % 5]));
        oracle.insert({a, IdOf(RecordID(i))});
    }
    t.Commit();
    auto take = [&](const std::function<bool(std::optional<int32_t>)>& Which) {
        std::vector<TId> gone;
        for (auto it = oracle.begin(); it != oracle.end();) {
            if (Which(it->first)) {
                gone.push_back(it->second);
                it = oracle.erase(it);
            } else {
                ++it;
            }
        }
        // In record order, as a delete finds them.
        std::sort(gone.begin(), gone.end());
        return gone;
    };
    struct TStep {
        const char* Name;
        std::function<bool(std::optional<int32_t>)> Which;
    };
    const TStep steps[] = {
        {"a range", [](auto A) { return A && *A >= 100 && *A < 300; }},
        {"sparse", [&](auto) { return random() % 9 == 0; }},
        {"scattered", [&](auto) { return random() % 10 < 4; }},
        {"NULL and the lowest keys", [](auto A) { return !A || *A < 0; }},
        {"everything", [](auto) { return true; }},
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Name);
        DeleteInRun(t, take(step.Which));
        ExpectMatchesOracle(t, ids[0], oracle);
        ExpectIndexesHoldTheRecords(t, ids);
        t.Commit();
    }
    // Emptied by runs, each index is its root alone and takes rows again.
    EXPECT_EQ(t.Pages.GetPageCount(), 3);
    t.Insert(RecordID(9000), t.Image(7, "q"));
    ExpectIndexesHoldTheRecords(t, ids);
}

// A run that fails part of the way (an entry it names is missing) reports it; its changes,
// splits and merges of leaves already walked included, are cancelled like any other, and the
// committed tree is whole again in the cache and in the store.
TEST_P(BTreeIndexModel, AFailedRunIsCancelledWhole) {
    Table t(256, GetParam());
    const int32_t id = t.AddIndex(false, true);
    t.Indexes().CreateAllIndexes(1);
    TOracle oracle;
    for (int32_t i = 1; i <= 1200; ++i) {
        t.Insert(RecordID(i), t.Image(i % 300, i % 2 ? "x" : "y"));
        oracle.insert({i % 300, IdOf(RecordID(i))});
    }
    t.Commit();
    const auto images = t.Records->Images;
    std::vector<TId> gone;
    for (int32_t i = 1; i <= 1200; ++i)
        if (i % 300 < 200) gone.push_back(IdOf(RecordID(i)));
    // A record the index never held, whose key sorts in the middle of the run.
    t.Records->Put(RecordID(5000), t.Image(150, "x"));
    gone.push_back(IdOf(RecordID(5000)));
    EXPECT_EQ(NativeCodeOf([&] { DeleteInRun(t, gone); }), 20027);
    ExpectCancelRestores(t, id, oracle, images);
}

// An index with nothing but equal keys over many leaves gives up its entries by reference,
// whichever leaf holds them.
TEST(BTreeIndex, DeleteRunsFindEqualKeysInAnyLeaf) {
    Table t;
    const std::vector<int32_t> ids = {t.AddIndex(), t.AddIndex(false, false, true)};
    t.Indexes().CreateAllIndexes(1);
    for (int32_t i = 1; i <= 900; ++i)
        t.Insert(RecordID(i), t.Image(i % 3 == 0 ? std::optional<int32_t>(4) : std::nullopt));
    std::vector<TId> gone;
    for (int32_t i = 1; i <= 900; ++i)
        if (i % 7 != 0) gone.push_back(IdOf(RecordID(i)));
    DeleteInRun(t, gone);
    ExpectIndexesHoldTheRecords(t, ids);
}

} // namespace
} // namespace qvl
