/*
 * Exercises insert, delete, search, freeing and integrity checking of a B-tree whose pages live
 * only in memory, and compares the outcome with a multimap or with a direct key comparison.
 * TreeFixture builds the key layout, then the page store, then an empty root leaf; its operations
 * open a view on the root, descend from there and give the view back when the statement ends. The
 * store keeps account of open views and freed pages, so a leaked view or a double free fails the
 * test that caused it. Damaged trees are made by writing through a view, after which the error
 * code of the next operation is checked. The two key search tests build no tree and fill one large
 * leaf by hand.
 */
#include "storage/btree/btree_controllers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/catch_native.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/btree/btree_key_path.h"
#include "storage/btree/btree_keys.h"
#include "storage/btree/btree_page.h"
#include "storage/page/page_manager.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

// The page store ignores the session argument, so one fixed value serves every call.
constexpr int32_t Session = 1;

// The four hooks do nothing: a page gets its buffer from AllocPageBuffer and keeps its contents
// for as long as the store owns it, so there is nothing to load or flush.
class TTestPageManager : public TQVLPageManager {
public:
    explicit TTestPageManager(uint16_t PageSize) : TQVLPageManager(PageSize, 0) {}
    void InternalAddPage(TQVLPage*) override {}
    void InternalRemovePage(int32_t) override {}
    void InternalReadPage(TQVLPage*) override {}
    void InternalWritePage(TQVLPage*) override {}
};

// The pages of one index in memory. Checks that every view is given back, that no page is
// used or registered after it was freed and that none is freed twice.
class TTestPageStore : public TQVLBTreePageAccess {
public:
    // KeyRef is kept by reference and handed to each view, so it has to be filled in before the
    // first page is added and has to outlive the store.
    TTestPageStore(const TQVLBTreeKeyRef& KeyRef, uint16_t PageSize)
        : FKeyRef(KeyRef), FManager(PageSize) {}
    // Runs at the end of each test, so it also counts the views of operations that ended in an
    // exception.
    ~TTestPageStore() override { EXPECT_EQ(FOpenViews, 0); }

    TQVLTableData* GetPageTableData() const noexcept override { return nullptr; }
    // The store owns the page and the view only borrows it through the raw pointer. The page
    // number is set before the page goes into the map, because the map is keyed by it.
    std::unique_ptr<TQVLBTreePage> AddBTreePage(int32_t) override {
        auto page = std::make_unique<TQVLPage>(&FManager, nullptr);
        page->AllocPageBuffer();
        page->SetPageNo(FNextPageNo++);
        TQVLPage* raw = page.get();
        FPages[raw->GetPageNo()] = std::move(page);
        ++FOpenViews;
        return std::make_unique<TQVLBTreePage>(this, &FKeyRef, raw);
    }
    // An unknown or freed number is both a test failure and an exception: there is no page to
    // return, and throwing stops the descent at once. The view count rises only after this check,
    // so a refused call leaves nothing to give back.
    std::unique_ptr<TQVLBTreePage> GetBTreePage(int32_t, int32_t PageNo) override {
        auto it = FPages.find(PageNo);
        if (it == FPages.end() || FRemoved.count(PageNo) != 0) {
            ADD_FAILURE() << "page " << PageNo << " is not in the store";
            throw std::runtime_error("no such page");
        }
        ++FOpenViews;
        return std::make_unique<TQVLBTreePage>(this, &FKeyRef, it->second.get());
    }
    // The view is destroyed with the parameter when this returns; the page stays in FPages with
    // whatever was written through the view.
    void PutBTreePage(std::unique_ptr<TQVLBTreePage> Page) override {
        EXPECT_TRUE(Page != nullptr);
        --FOpenViews;
    }
    // Freeing only marks the number. The buffer stays allocated, so a view still open on the page,
    // such as the root's while FreeAllPages runs, keeps pointing at valid memory.
    void RemoveBTreePage(int32_t, int32_t PageNo) override {
        EXPECT_TRUE(FPages.count(PageNo) != 0) << PageNo;
        EXPECT_TRUE(FRemoved.insert(PageNo).second) << "page " << PageNo << " freed twice";
    }
    // Views write straight into the stored buffer, so there is nothing to copy here and only the
    // bookkeeping remains.
    void UpdateBTreePage(int32_t, TQVLBTreePage& Page) override {
        EXPECT_EQ(FRemoved.count(Page.GetPageNo()), 0u)
            << "page " << Page.GetPageNo() << " registered after it was freed";
        ++FUpdates;
    }

    // Built anew on each call, so a set taken before an operation is a snapshot that can be
    // compared with the one after it.
    std::set<int32_t> LivePages() const {
        std::set<int32_t> live;
        for (const auto& [no, page] : FPages)
            if (FRemoved.count(no) == 0) live.insert(no);
        return live;
    }
    TQVLPage* RawPage(int32_t PageNo) { return FPages.at(PageNo).get(); }

    const TQVLBTreeKeyRef& FKeyRef;
    TTestPageManager FManager;
    std::map<int32_t, std::unique_ptr<TQVLPage>> FPages;
    std::set<int32_t> FRemoved;
    // Counts up and is never reset, so a freed number is not given to a new page and a stale link
    // cannot reach one by chance.
    int32_t FNextPageNo = 10;
    int32_t FOpenViews = 0;
    int32_t FUpdates = 0;
};

// An index over one Integer column (key: NULL flag and 4 bytes) whose record ids are (Id, 0).
struct TreeFixture {
    // Build has to run before the store is constructed. The comma expression runs it inside
    // Store's initializer, where Fields, Index and KeyRef already exist because they are declared
    // before Store; moving Store above them would break this.
    explicit TreeFixture(uint16_t PageSize = 128, int32_t TextWidth = 0)
        : Store((Build(TextWidth), KeyRef), PageSize) {
        auto root = Store.AddBTreePage(Session);
        root->InitAsRoot();
        // The number is remembered once and used for every later descent, which relies on the root
        // keeping its page number through splits and merges.
        RootNo = root->GetPageNo();
        Store.PutBTreePage(std::move(root));
    }
    // Field offsets are recalculated after the last field is added and before KeyRef takes its
    // layout from the fields. A positive TextWidth adds a second column that the fixture's keys
    // leave empty; it makes keys longer, so that a page holds fewer entries.
    int Build(int32_t TextWidth) {
        Index.SetColumnCount(TextWidth > 0 ? 2 : 1);
        TQVLFieldDef* a = Fields.AddCreated();
        a->SetName(u"A");
        a->SetFieldDefDataType(aftInteger, 0);
        Index.GetIndexColumn(0).SetFieldName(u"A");
        if (TextWidth > 0) {
            TQVLFieldDef* b = Fields.AddCreated();
            b->SetName(u"B");
            b->SetFieldDefDataType(aftString, TextWidth);
            Index.GetIndexColumn(1).SetFieldName(u"B");
        }
        Fields.RecalcFieldOffsets();
        KeyRef.Assign(Index, &Fields);
        // With the 6-byte reference an entry of the plain integer index takes 5 + 6 = 11 bytes,
        // the divisor in the capacities worked out below.
        KeyRef.SetReferenceSize(6);
        return 0;
    }

    // Byte 0, the NULL flag, stays 0 and the value goes to bytes 1 to 4. Two keys of the same
    // Value are therefore identical byte for byte, and only the record id tells their entries
    // apart.
    std::vector<uint8_t> Key(int32_t Value) const {
        std::vector<uint8_t> key(static_cast<size_t>(KeyRef.GetKeySize()), 0);
        StoreLE<int32_t>(key.data() + 1, Value);
        return key;
    }
    // The id fills the first four bytes and the last two stay 0. In a node entry the same four
    // bytes hold the child's page number, which is why tests read both with the same LoadLE call.
    static std::vector<uint8_t> Ref(int32_t Id) {
        std::vector<uint8_t> ref(6, 0);
        StoreLE<int32_t>(ref.data(), Id);
        return ref;
    }
    static int32_t KeyValue(const uint8_t* Key) { return LoadLE<int32_t>(Key + 1); }

    // Ties a page view to a scope: the destructor gives it back to the store even when the
    // operation on it throws, which the error code tests rely on.
    struct TView {
        TTestPageStore& Store;
        std::unique_ptr<TQVLBTreePage> Page;
        TView(TTestPageStore& S, int32_t No) : Store(S), Page(S.GetBTreePage(Session, No)) {}
        ~TView() { Store.PutBTreePage(std::move(Page)); }
        TQVLBTreePage* operator->() { return Page.get(); }
    };
    // TView can be neither copied nor moved, having a unique_ptr member and its own destructor.
    // Returning it by value works because C++17 constructs it directly in the caller.
    TView View(int32_t No) { return TView(Store, No); }

    // The view, key and reference are temporaries that live until the end of the full expression,
    // so the pointers passed down stay valid for the whole call. Each operation starts from the
    // root with an empty path.
    void Insert(int32_t Value, int32_t Id) {
        TQVLKeyPath path;
        View(RootNo)->InsertLeafEntry(Session, Key(Value).data(), Ref(Id).data(), path);
    }
    // Returns true only when an entry with this key and this id was found and removed; a matching
    // key with another id gives false.
    bool Delete(int32_t Value, int32_t Id) {
        TQVLKeyPath path;
        return View(RootNo)->DeleteLeafEntry(Session, Key(Value).data(), Ref(Id).data(), path);
    }
    void CheckIntegrity() {
        TQVLKeyPath path;
        View(RootNo)->CheckIntegrity(Session, path);
    }
    // The leaf entry a complete path names: (key value, id).
    std::pair<int32_t, int32_t> EntryAt(const TQVLKeyPath& Path) {
        // A path is filled from the root downwards, so its last item names the leaf and the entry
        // in it.
        const TQVLKeyPathItem& leaf = Path.GetItem(Path.Count - 1);
        auto view = View(leaf.PageNo);
        EXPECT_TRUE(view->GetIsLeaf());
        return {KeyValue(view->GetPKey(leaf.EntryNo)),
                LoadLE<int32_t>(view->GetPReference(leaf.EntryNo))};
    }

    // Every entry along the leaf level from the first leaf, checking the links both ways, and
    // every page reachable from the root.
    std::vector<std::pair<int32_t, int32_t>> Entries(std::set<int32_t>* Reachable = nullptr) {
        std::set<int32_t> pages;
        int32_t leafNo = RootNo;
        std::vector<int32_t> level{RootNo};
        // Goes down one level at a time. The first child of each level is the leftmost page, so
        // leafNo ends on the first leaf. Meeting one leaf ends the walk, which takes all leaves to
        // lie on the same level.
        while (true) {
            std::vector<int32_t> next;
            bool leaves = false;
            for (int32_t no : level) {
                pages.insert(no);
                auto view = View(no);
                if (view->GetIsLeaf()) {
                    leaves = true;
                    continue;
                }
                for (int32_t i = 0; i < view->GetEntryCount(); ++i)
                    next.push_back(LoadLE<int32_t>(view->GetPReference(i)));
            }
            if (leaves || next.empty()) break;
            leafNo = next.front();
            level = next;
        }
        if (Reachable != nullptr) *Reachable = pages;
        std::vector<std::pair<int32_t, int32_t>> all;
        // -1 means no neighbour. The first leaf must carry it as its left link, and as the right
        // link of the last leaf it ends the loop. Comparing each left link with the page just left
        // proves both directions agree.
        int32_t previous = -1;
        for (int32_t no = leafNo; no != -1;) {
            auto view = View(no);
            EXPECT_EQ(view->GetLeftPageNo(), previous) << "page " << no;
            for (int32_t i = 0; i < view->GetEntryCount(); ++i)
                all.emplace_back(KeyValue(view->GetPKey(i)),
                                 LoadLE<int32_t>(view->GetPReference(i)));
            previous = no;
            no = view->GetRightPageNo();
        }
        return all;
    }

    TQVLFieldDefs Fields;
    TQVLIndexDef Index;
    TQVLBTreeKeyRef KeyRef;
    TTestPageStore Store;
    int32_t RootNo = -1;
};

// The tree holds exactly the model's entries, in key order.
void ExpectSameAsModel(TreeFixture& f, const std::multimap<int32_t, int32_t>& model) {
    std::set<int32_t> reachable;
    const auto entries = f.Entries(&reachable);
    // A failed ASSERT leaves only this helper, not the calling test; a caller that must stop there
    // wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(entries.size(), model.size());
    std::vector<int32_t> keys;
    for (const auto& e : entries)
        keys.push_back(e.first);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Entries with equal keys may lie in the leaves in another order than in the model, so the
    // pairs are compared as multisets and only the keys are checked for order.
    std::multiset<std::pair<int32_t, int32_t>> got(entries.begin(), entries.end());
    std::multiset<std::pair<int32_t, int32_t>> want(model.begin(), model.end());
    EXPECT_EQ(got, want);
    // No page leaked, none freed while still in the tree.
    EXPECT_EQ(reachable, f.Store.LivePages());
    // No page holds more than it can.
    for (int32_t no : reachable) {
        auto view = f.View(no);
        EXPECT_LE(view->GetEntryCount(), view->GetEntryCapacity()) << no;
    }
}

// The key the tree finds for (First, Operator, Value), or nothing.
std::optional<int32_t> TreeFind(TreeFixture& f, bool First, TQVLSearchCondition Op, int32_t Value) {
    // The path is read only after a hit; on a miss it is dropped without looking at it.
    TQVLKeyPath path;
    if (!f.View(f.RootNo)->FindByCondition(Session, First, f.Key(Value).data(), Op, path))
        return std::nullopt;
    return f.EntryAt(path).first;
}

std::optional<int32_t> ModelFind(const std::multimap<int32_t, int32_t>& m, bool First,
                                 TQVLSearchCondition Op, int32_t v) {
    // A multimap is walked in key order, so the first key kept is the smallest match and the last
    // one the greatest. With keys 10, 10, 12, 14 and scLower 14, First gives 10 and last gives 12.
    std::vector<int32_t> keys;
    for (const auto& [k, id] : m) {
        const bool ok = Op == scEqual          ? k == v
                        : Op == scLower        ? k < v
                        : Op == scGreater      ? k > v
                        : Op == scLowerEqual   ? k <= v
                        : Op == scGreaterEqual ? k >= v
                                               : true;
        if (ok) keys.push_back(k);
    }
    if (keys.empty()) return std::nullopt;
    return First ? keys.front() : keys.back();
}

TEST(BTreeControllersTest, RootLeafSplitsIntoTwoLinkedLeaves) {
    TreeFixture f;
    // 128-byte pages: (128 - 18) div 11 = 10 leaf entries; the 11th splits the root.
    for (int32_t i = 0; i < 11; ++i)
        f.Insert(i * 10, i);
    // The views in this test are declared after the fixture, so they are given back before the
    // store's destructor counts the open ones.
    auto root = f.View(f.RootNo);
    ASSERT_FALSE(root->GetIsLeaf());
    EXPECT_TRUE(root->GetIsRoot());
    ASSERT_EQ(root->GetEntryCount(), 2);
    EXPECT_EQ(std::vector<uint8_t>(root->GetPKey(0), root->GetPKey(0) + 5),
              std::vector<uint8_t>(5, 0));
    // The reference of a node entry begins with the page number of its child.
    const int32_t left = LoadLE<int32_t>(root->GetPReference(0));
    const int32_t right = LoadLE<int32_t>(root->GetPReference(1));
    auto l = f.View(left);
    auto r = f.View(right);
    EXPECT_EQ(l->GetEntryCount(), 5);
    EXPECT_EQ(r->GetEntryCount(), 6);
    EXPECT_TRUE(l->GetIsLeaf() && r->GetIsLeaf());
    EXPECT_FALSE(l->GetIsRoot() || r->GetIsRoot());
    EXPECT_EQ(l->GetRightPageNo(), right);
    EXPECT_EQ(r->GetLeftPageNo(), left);
    EXPECT_EQ(l->GetLeftPageNo(), -1);
    EXPECT_EQ(r->GetRightPageNo(), -1);
    // The keys 0 to 100 split into 0..40 on the left and 50..100 on the right. The first key of
    // the right leaf becomes the separator in root entry 1.
    EXPECT_EQ(TreeFixture::KeyValue(root->GetPKey(1)), 50);
    EXPECT_EQ(TreeFixture::KeyValue(r->GetPKey(0)), 50);
    f.CheckIntegrity();
}

TEST(BTreeControllersTest, EqualKeysStayTogetherAndDeleteByRecordId) {
    TreeFixture f;
    std::multimap<int32_t, int32_t> model;
    for (int32_t id = 0; id < 40; ++id) {
        // The ids 0, 3, ..., 39 give fourteen entries with key 7, and id 7 adds a fifteenth. A
        // leaf holds 10, so the run of equal keys spreads over more than one leaf and a lookup by
        // id has to follow it across.
        const int32_t key = id % 3 == 0 ? 7 : id;
        f.Insert(key, id);
        model.emplace(key, id);
    }
    ExpectSameAsModel(f, model);
    f.CheckIntegrity();
    // Every copy of 7 is found by its record id; deleting one removes exactly it.
    for (int32_t id = 0; id < 40; id += 3) {
        TQVLKeyPath path;
        ASSERT_TRUE(f.View(f.RootNo)->FindEntry(Session, f.Key(7).data(),
                                                TreeFixture::Ref(id).data(), path))
            << id;
        EXPECT_EQ(f.EntryAt(path), std::make_pair(7, id));
    }
    // Key 7 exists, but id 1 was stored under key 1, so the search must run through all equal keys
    // and then report a miss.
    EXPECT_FALSE(f.Delete(7, 1));
    EXPECT_TRUE(f.Delete(7, 21));
    model.erase(
        std::find_if(model.begin(), model.end(), [](const auto& e) { return e.second == 21; }));
    ExpectSameAsModel(f, model);
    // The other copies of 7 are still there; none of them may be taken in place of the one already
    // deleted.
    EXPECT_FALSE(f.Delete(7, 21));
}

TEST(BTreeControllersTest, UnderflowingLeafMergesAndFreesItsPage) {
    TreeFixture f;
    for (int32_t i = 0; i < 11; ++i)
        f.Insert(i, i);
    const std::set<int32_t> before = f.Store.LivePages();
    // One root node and the two leaves of its first split.
    ASSERT_EQ(before.size(), 3u);
    // The left leaf holds 0..4 and underflows below (110 div 2) / 11 = 5 entries. With 4 left
    // the two leaves would fill a page exactly, which is no merge; with 3 they merge.
    EXPECT_TRUE(f.Delete(0, 0));
    EXPECT_EQ(f.Store.LivePages(), before);
    // Now 3 + 6 = 9 entries leave one slot of the 10 free, which is what lets the merge happen.
    EXPECT_TRUE(f.Delete(1, 1));
    // The root lost its second entry and took over the level of its only child, keeping its
    // page number; both leaves are freed.
    {
        auto root = f.View(f.RootNo);
        EXPECT_TRUE(root->GetIsLeaf());
        EXPECT_TRUE(root->GetIsRoot());
        EXPECT_EQ(root->GetEntryCount(), 9);
        EXPECT_EQ(root->GetLeftPageNo(), -1);
        EXPECT_EQ(root->GetRightPageNo(), -1);
    }
    EXPECT_EQ(f.Store.LivePages(), std::set<int32_t>{f.RootNo});
    std::multimap<int32_t, int32_t> model;
    for (int32_t i = 2; i < 11; ++i)
        model.emplace(i, i);
    ExpectSameAsModel(f, model);
    f.CheckIntegrity();
    // -5 sorts before every remaining key, so this shows that the shrunken root accepts entries as
    // an ordinary leaf again.
    f.Insert(-5, 100);
    model.emplace(-5, 100);
    ExpectSameAsModel(f, model);
}

TEST(BTreeControllersTest, EmptiedLeafBetweenFullNeighboursIsMergedAway) {
    TreeFixture f;
    std::multimap<int32_t, int32_t> model;
    int32_t id = 0;
    // Keys a thousand apart leave gaps in which further keys can be placed without leaving the
    // leaf they are aimed at.
    for (int32_t i = 0; i <= 20; ++i, ++id) {
        f.Insert(i * 1000, id);
        model.emplace(i * 1000, id);
    }
    // Three neighbouring leaves A, B, C; A and C filled to the last entry that fits.
    std::vector<int32_t> leaves;
    {
        TQVLKeyPath first;
        ASSERT_TRUE(f.View(f.RootNo)->GetFirstPosition(Session, first));
        for (int32_t no = first.GetItem(first.Count - 1).PageNo; no != -1;
             no = f.View(no)->GetRightPageNo())
            leaves.push_back(no);
    }
    ASSERT_GE(leaves.size(), 3u);
    // base + 1, base + 2 and so on sort between the leaf's first key and its second, so they all
    // land in this leaf. Stopping at 10 entries avoids a split, which would change the neighbours.
    // id runs on from the loop above and stays unique.
    auto fill = [&](int32_t Leaf) {
        const int32_t base = TreeFixture::KeyValue(f.View(Leaf)->GetPKey(0));
        for (int32_t k = 1; f.View(Leaf)->GetEntryCount() < 10; ++k, ++id) {
            f.Insert(base + k, id);
            model.emplace(base + k, id);
        }
    };
    fill(leaves[0]);
    fill(leaves[2]);
    const int32_t b = leaves[1];
    // B's entries are copied out and its view closed first, because each delete shifts the entries
    // and the last one frees the page.
    std::vector<std::pair<int32_t, int32_t>> inB;
    {
        auto view = f.View(b);
        for (int32_t i = 0; i < view->GetEntryCount(); ++i)
            inB.emplace_back(TreeFixture::KeyValue(view->GetPKey(i)),
                             LoadLE<int32_t>(view->GetPReference(i)));
    }
    // While B still has entries they do not fit beside the 10 of a neighbour. When it is empty the
    // sum is exactly 10, a full page, which is no reason to merge for a leaf that still has
    // entries; an empty leaf has to go all the same.
    for (const auto& [key, rid] : inB) {
        ASSERT_TRUE(f.Delete(key, rid));
        model.erase(std::find_if(model.lower_bound(key), model.upper_bound(key),
                                 [rid = rid](const auto& e) { return e.second == rid; }));
    }
    // Left empty, B would be a leaf whose entry 0 a scan reads; it went into A.
    EXPECT_EQ(f.Store.LivePages().count(b), 0u);
    ExpectSameAsModel(f, model);
    f.CheckIntegrity();
}

TEST(BTreeControllersTest, FindByConditionAtTheEnds) {
    TreeFixture f;
    for (int32_t i = 0; i < 60; ++i)
        f.Insert(10 + 2 * (i / 3), i); // 10,10,10,12,...
    // The keys are 10, 12, ..., 48, each three times. 1000 and 0 lie beyond either end, and 21
    // falls between two stored keys.
    EXPECT_EQ(TreeFind(f, true, scGreater, 1000), std::nullopt);
    EXPECT_EQ(TreeFind(f, false, scGreater, 1000), std::nullopt);
    EXPECT_EQ(TreeFind(f, true, scLowerEqual, 0), std::nullopt);
    EXPECT_EQ(TreeFind(f, false, scLower, 10), std::nullopt);
    EXPECT_EQ(TreeFind(f, false, scLower, 20), 18);
    EXPECT_EQ(TreeFind(f, true, scGreater, 20), 22);
    EXPECT_EQ(TreeFind(f, true, scEqual, 21), std::nullopt);
    // FindLastByCondition for scLower lands just before the first equal key.
    TQVLKeyPath path;
    ASSERT_TRUE(f.View(f.RootNo)->FindByCondition(Session, false, f.Key(20).data(), scLower, path));
    TQVLKeyPath equal;
    ASSERT_TRUE(f.View(f.RootNo)->FindByCondition(Session, true, f.Key(20).data(), scEqual, equal));
    EXPECT_EQ(f.EntryAt(path).first, 18);
    const auto& a = path.GetItem(path.Count - 1);
    const auto& b = equal.GetItem(equal.Count - 1);
    // Either both entries share a page and are neighbours in it, or the first is the last of its
    // page and the second opens the next one. EntryCount in the path item is the number of entries
    // in that page.
    EXPECT_TRUE(a.PageNo == b.PageNo ? a.EntryNo + 1 == b.EntryNo
                                     : a.EntryNo == a.EntryCount - 1 && b.EntryNo == 0);
}

// Many keys in random order, with duplicates, on pages of a few entries, then deleted in random
// order: after each batch the tree holds the model's entries, passes the integrity check, and
// every search answers as the model does.
TEST(BTreeControllersTest, RandomInsertsAndDeletesAgreeWithTheModel) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        // A fixed seed makes a failing run repeatable, and the trace above names it in the failure
        // message.
        std::mt19937 rng(seed);
        // Leaves of 10 entries; one seed with a text part makes 4-entry leaves.
        TreeFixture f(128, seed == 5 ? 18 : 0);
        std::multimap<int32_t, int32_t> model;
        std::vector<std::pair<int32_t, int32_t>> present;
        // Even seeds draw keys from -25 to 24, so each key occurs many times; odd seeds draw from
        // -2500 to 2499.
        const int32_t range = seed % 2 == 0 ? 50 : 5000; // many duplicates or few
        int32_t nextId = 0;
        // Each round adds 400 entries and removes 250, so the tree grows by 150 a round and holds
        // 900 after the sixth. Splits and merges thus happen at several tree sizes.
        for (int32_t round = 0; round < 6; ++round) {
            for (int32_t i = 0; i < 400; ++i) {
                const int32_t key = static_cast<int32_t>(rng() % range) - range / 2;
                f.Insert(key, nextId);
                model.emplace(key, nextId);
                present.emplace_back(key, nextId);
                ++nextId;
            }
            // Shuffling once and then popping from the back deletes in random order without
            // searching present for each victim.
            std::shuffle(present.begin(), present.end(), rng);
            for (int32_t i = 0; i < 250 && !present.empty(); ++i) {
                const auto [key, id] = present.back();
                present.pop_back();
                ASSERT_TRUE(f.Delete(key, id)) << key << " " << id;
                // The model may hold the key several times, so the entry is picked by its id from
                // the range of equal keys; erasing by key would drop them all.
                model.erase(std::find_if(model.lower_bound(key), model.upper_bound(key),
                                         [id = id](const auto& e) { return e.second == id; }));
                // An entry never inserted is not found.
                if (i % 50 == 0) {
                    // Ids are never reused, so the pair just deleted must be missing even when
                    // other entries still have the same key.
                    EXPECT_FALSE(f.Delete(key, id));
                }
            }
            ASSERT_NO_FATAL_FAILURE(ExpectSameAsModel(f, model));
            ASSERT_NO_THROW(f.CheckIntegrity());
            for (int32_t probe = 0; probe < 40; ++probe) {
                // Probes reach five past the key range at both ends: with a range of 50 they run
                // from -30 to 29 while the keys run from -25 to 24. Searches below the first key
                // and above the last are covered this way.
                const int32_t v = static_cast<int32_t>(rng() % (range + 10)) - range / 2 - 5;
                for (TQVLSearchCondition op :
                     {scEqual, scLower, scGreater, scLowerEqual, scGreaterEqual}) {
                    for (bool first : {true, false}) {
                        ASSERT_EQ(TreeFind(f, first, op, v), ModelFind(model, first, op, v))
                            << "op " << int(op) << " first " << first << " v " << v;
                    }
                }
            }
            // Every seventh entry is looked up by key and id, which must lead to that very entry
            // and not merely to one with an equal key.
            for (size_t i = 0; i < present.size(); i += 7) {
                TQVLKeyPath path;
                ASSERT_TRUE(f.View(f.RootNo)->FindEntry(Session, f.Key(present[i].first).data(),
                                                        TreeFixture::Ref(present[i].second).data(),
                                                        path));
                EXPECT_EQ(f.EntryAt(path), present[i]);
            }
        }
        // First and last positions, then everything deleted.
        if (!model.empty()) {
            TQVLKeyPath first;
            TQVLKeyPath last;
            ASSERT_TRUE(f.View(f.RootNo)->GetFirstPosition(Session, first));
            ASSERT_TRUE(f.View(f.RootNo)->GetLastPosition(Session, last));
            // Only the key is compared, since the order of entries with equal keys is not fixed.
            EXPECT_EQ(f.EntryAt(first).first, model.begin()->first);
            EXPECT_EQ(f.EntryAt(last).first, model.rbegin()->first);
            // GetLastKey and GetFirstKey write a whole key, so the buffer needs the full key size,
            // text part included.
            std::vector<uint8_t> key(static_cast<size_t>(f.KeyRef.GetKeySize()));
            f.View(f.RootNo)->GetLastKey(Session, key.data());
            EXPECT_EQ(TreeFixture::KeyValue(key.data()), model.rbegin()->first);
            f.View(f.RootNo)->GetFirstKey(Session, key.data());
            EXPECT_EQ(TreeFixture::KeyValue(key.data()), model.begin()->first);
        }
        // The leftover entries still stand in the order of the last shuffle, so the tree is also
        // emptied in random order.
        for (const auto& [key, id] : present)
            ASSERT_TRUE(f.Delete(key, id));
        model.clear();
        // With an empty model this also requires the root to be the only live page, so the last
        // delete must have left no other page behind.
        ExpectSameAsModel(f, model);
        f.CheckIntegrity();
        TQVLKeyPath none;
        // An empty root leaf is a valid tree: asking for a position returns false and raises no
        // error.
        EXPECT_FALSE(f.View(f.RootNo)->GetFirstPosition(Session, none));
        // Freeing everything but the root leaves the root alone.
        f.View(f.RootNo)->FreeAllPages(Session, f.RootNo);
        EXPECT_EQ(f.Store.LivePages(), std::set<int32_t>{f.RootNo});
    }
}

TEST(BTreeControllersTest, FreeAllPagesFreesEveryPageOnce) {
    TreeFixture f;
    for (int32_t i = 0; i < 500; ++i)
        f.Insert(i, i);
    // At most 10 entries to a leaf make at least 50 leaves for 500 entries, and the nodes above
    // them come on top.
    ASSERT_GT(f.Store.LivePages().size(), 50u);
    // The view on the root is still open while the root itself is freed, and it is given back only
    // after the call.
    f.View(f.RootNo)->FreeAllPages(Session, -1);
    EXPECT_TRUE(f.Store.LivePages().empty());
}

TEST(BTreeControllersTest, IntegrityCheckFindsWrongLinksAndKeyOrder) {
    TreeFixture f;
    for (int32_t i = 0; i < 40; ++i)
        f.Insert(i, i);
    f.CheckIntegrity();
    // The children are listed in root order, so children[i] hangs on root entry i and its
    // neighbours should be children[i - 1] and children[i + 1].
    std::vector<int32_t> children;
    {
        auto root = f.View(f.RootNo);
        for (int32_t i = 0; i < root->GetEntryCount(); ++i)
            children.push_back(LoadLE<int32_t>(root->GetPReference(i)));
    }
    ASSERT_GE(children.size(), 3u);
    auto readCode = [&] { return NativeCodeOf([&] { f.CheckIntegrity(); }); };
    {
        auto child = f.View(children[2]);
        // The left link skips children[1] and points one page too far. Each damage below is undone
        // or replaced before the next, so that every code comes from a single defect.
        child->SetLeftPageNo(children[0]);
    }
    EXPECT_EQ(readCode(), 20033);
    {
        TQVLKeyPath path;
        try {
            // The check names the parent page and the entry leading to the bad child, here the
            // root and its entry 2. That the call throws was established by the code check just
            // above.
            f.View(f.RootNo)->CheckIntegrity(Session, path);
        } catch (const EQVLException& e) {
            EXPECT_NE(
                std::string(e.what()).find("PageNo=" + std::to_string(f.RootNo) + " EntryNo=2"),
                std::string::npos)
                << e.what();
        }
        f.View(children[2])->SetLeftPageNo(children[1]);
    }
    f.CheckIntegrity();
    // The same damage in the other direction has its own code, so a report tells which of the two
    // links is wrong.
    f.View(children[0])->SetRightPageNo(children[2]);
    EXPECT_EQ(readCode(), 20034);
    f.View(children[0])->SetRightPageNo(children[1]);
    // Two leaf keys out of order.
    {
        auto leaf = f.View(children[1]);
        // The + 1 steps over the NULL flag. 1000 is greater than all 40 keys, so entry 0 now sorts
        // after entry 1.
        StoreLE<int32_t>(leaf->GetPKey(0) + 1, 1000);
    }
    EXPECT_EQ(readCode(), 20028);
    {
        auto leaf = f.View(children[1]);
        // -3 is smaller than every inserted key, so the order inside the leaf is right again and
        // only the comparison with the parent can notice it.
        StoreLE<int32_t>(leaf->GetPKey(0) + 1, -3);
    }
    // The leaf is in order now, but its first key lies below its separator.
    EXPECT_EQ(readCode(), 20031);
}

TEST(BTreeControllersTest, HostileStoredPagesAreRefused) {
    const auto key = [](TreeFixture& f) { return f.Key(1); };
    int32_t ref = 0;
    TQVLKeyPath path;
    {
        // A root leaf that claims more entries than the page holds.
        TreeFixture f;
        // The count is checked before any entry is touched. With 11 bytes an entry, 60000 entries
        // would lie far outside a 128-byte page, and both the insert and the search must stop
        // before computing such a position.
        f.View(f.RootNo)->SetEntryCount(60000);
        EXPECT_EQ(NativeCodeOf([&] {
                      f.View(f.RootNo)->InsertLeafEntry(Session, key(f).data(), &ref, path);
                  }),
                  20026);
        EXPECT_EQ(NativeCodeOf([&] {
                      f.View(f.RootNo)->FindByCondition(Session, true, key(f).data(), scEqual,
                                                        path);
                  }),
                  20026);
        f.View(f.RootNo)->SetEntryCount(11); // one more than fits
        EXPECT_EQ(NativeCodeOf([&] { f.CheckIntegrity(); }), 20026);
    }
    {
        // A stored key prefix that is not the layout's key.
        TreeFixture f;
        f.Insert(1, 1);
        f.View(f.RootNo)->SetKeyPrefixSize(3);
        EXPECT_EQ(NativeCodeOf([&] { f.Delete(1, 1); }), 20026);
    }
    {
        TreeFixture f;
        for (int32_t i = 0; i < 11; ++i)
            f.Insert(i, i);
        // A node whose child is itself, and a node without entries.
        StoreLE<int32_t>(f.View(f.RootNo)->GetPReference(0), f.RootNo);
        EXPECT_EQ(NativeCodeOf([&] { f.Insert(0, 50); }), 20026);
        std::vector<uint8_t> k(5);
        EXPECT_EQ(NativeCodeOf([&] { f.View(f.RootNo)->GetFirstKey(Session, k.data()); }), 20026);
        // A leaf may be empty but a node may not: without an entry there is no child to descend
        // to, so even GetFirstPosition raises an error here where an empty root leaf returns
        // false.
        f.View(f.RootNo)->SetEntryCount(0);
        EXPECT_EQ(NativeCodeOf([&] { f.Insert(0, 50); }), 20026);
        TQVLKeyPath first;
        EXPECT_EQ(NativeCodeOf([&] { f.View(f.RootNo)->GetFirstPosition(Session, first); }), 20026);
    }
    {
        // Two node pages that point at each other: the descent ends at the key path's depth,
        // the key walks and freeing refuse the loop and free nothing.
        TreeFixture f;
        for (int32_t i = 0; i < 11; ++i)
            f.Insert(i, i);
        const int32_t child = LoadLE<int32_t>(f.View(f.RootNo)->GetPReference(0));
        {
            auto c = f.View(child);
            // The left leaf becomes a node with one entry that leads back to the root, which makes
            // a loop of two pages. No page is its own child, so comparing a child with its direct
            // parent would not notice it.
            c->SetIsLeaf(false);
            c->SetEntryCount(1);
            StoreLE<int32_t>(c->GetPReference(0), f.RootNo);
        }
        const auto live = f.Store.LivePages();
        // -1 is below every key and takes entry 0 on each level, so the insert keeps circling
        // until the path has no room for another level.
        EXPECT_EQ(NativeCodeOf([&] { f.Insert(-1, 50); }), 11660);
        std::vector<uint8_t> k(5);
        EXPECT_EQ(NativeCodeOf([&] { f.View(f.RootNo)->GetFirstKey(Session, k.data()); }), 20026);
        // Freeing must find the loop before it releases the first page; otherwise half of the tree
        // would be gone when the error is raised.
        EXPECT_EQ(NativeCodeOf([&] { f.View(f.RootNo)->FreeAllPages(Session, -1); }), 20026);
        EXPECT_EQ(f.Store.LivePages(), live);
        EXPECT_EQ(NativeCodeOf([&] { f.CheckIntegrity(); }), 20032);
    }
    {
        // A neighbour link that does not link back is not merged with.
        TreeFixture f;
        for (int32_t i = 0; i < 11; ++i)
            f.Insert(i, i);
        const int32_t right = LoadLE<int32_t>(f.View(f.RootNo)->GetPReference(1));
        const int32_t left = LoadLE<int32_t>(f.View(f.RootNo)->GetPReference(0));
        // The right leaf names a page that does not exist, while the left one names the root,
        // which does. Opening the root succeeds, so the mismatch shows only when the links are
        // compared with each other.
        f.View(right)->SetLeftPageNo(right + 100);
        f.View(left)->SetRightPageNo(f.RootNo);
        // The delete takes the left leaf from 5 entries to 4, below the limit of 5, and that is
        // what makes it turn to its neighbour.
        EXPECT_EQ(NativeCodeOf([&] { f.Delete(0, 0); }), 20026);
    }
}

TEST(BTreeControllersTest, KeyTooLargeForThePageIsRefused) {
    // 128-byte pages hold (128 - 18) div 50 = 2 entries of a 44-byte key: enough; 100 bytes:
    // one entry, which could never be split.
    {
        TreeFixture f(128, 38);
        // With two entries to a page, 30 entries need at least 15 leaves, so splits happen all the
        // time and run up through several levels.
        for (int32_t i = 0; i < 30; ++i)
            f.Insert(i, i);
        f.CheckIntegrity();
        std::multimap<int32_t, int32_t> model;
        for (int32_t i = 0; i < 30; ++i)
            model.emplace(i, i);
        ExpectSameAsModel(f, model);
    }
    TreeFixture f(128, 90);
    EXPECT_EQ(NativeCodeOf([&] { f.Insert(1, 1); }), 20035);
    // The refusal has to come before anything is written: the root is still an empty leaf.
    EXPECT_EQ(f.View(f.RootNo)->GetEntryCount(), 0);
}

TEST(BTreeControllersTest, NodeWithOneEntryRoutesEveryKeyToItsChild) {
    TreeFixture f;
    // Root node (one entry, a stale key 1000 in entry 0) over one leaf.
    int32_t leafNo = 0;
    {
        // InitAsRoot gives an empty leaf, and clearing the root flag turns it into an ordinary
        // one. The view is put back by hand because it came from AddBTreePage and not through
        // TView.
        auto leaf = f.Store.AddBTreePage(Session);
        leaf->InitAsRoot();
        leaf->SetIsRoot(false);
        leafNo = leaf->GetPageNo();
        f.Store.PutBTreePage(std::move(leaf));
        auto root = f.View(f.RootNo);
        root->SetIsLeaf(false);
        root->SetEntryCount(1);
        root->UpdateKey(0, f.Key(1000).data());
        StoreLE<int32_t>(root->GetPReference(0), leafNo);
    }
    // 5 and -7 are below the stale key and 2000 is above it. All three must reach the one child,
    // so the key in entry 0 of a node must not be compared when choosing a child.
    for (int32_t v : {5, 2000, -7})
        f.Insert(v, v);
    EXPECT_EQ(f.View(leafNo)->GetEntryCount(), 3);
    EXPECT_EQ(TreeFind(f, true, scGreaterEqual, 0), 5);
    EXPECT_EQ(TreeFind(f, false, scLower, 3000), 2000);
    TQVLKeyPath path;
    EXPECT_TRUE(
        f.View(f.RootNo)->FindEntry(Session, f.Key(-7).data(), TreeFixture::Ref(-7).data(), path));
    // One item for the root and one for the leaf.
    EXPECT_EQ(path.Count, 2);
}

TEST(BTreeControllersTest, DeletingFromAnEmptyPageAndKeyMatch) {
    TreeFixture f;
    TQVLKeyPath path;
    // A node entry delete whose page has no entries.
    {
        auto root = f.View(f.RootNo);
        root->SetIsLeaf(false);
        // The path is built by hand, with an entry count of 0 to match the empty page, and then
        // stepped back one level before the delete.
        path.AddItem(f.RootNo, 0, 0);
        path.DecLevel();
        EXPECT_EQ(NativeCodeOf([&] { root->DeleteNodeEntry(Session, path, true); }), 20025);
        // The root must be a leaf again before the inserts below, which use it as an ordinary
        // empty tree.
        root->SetIsLeaf(true);
    }
    for (int32_t i = 0; i < 5; ++i)
        f.Insert(i * 2, i);
    auto root = f.View(f.RootNo);
    // The controller comes from the root's view, so that view stays open for as long as leaf is
    // used. The stored keys are 0, 2, 4, 6, 8 at entries 0 to 4.
    const TQVLBTreeLeafController& leaf = root->GetLeafController();
    const auto four = f.Key(4);
    EXPECT_TRUE(leaf.KeyMatch(2, four.data(), scEqual));
    EXPECT_TRUE(leaf.KeyMatch(1, four.data(), scLower));
    EXPECT_FALSE(leaf.KeyMatch(2, four.data(), scLower));
    EXPECT_TRUE(leaf.KeyMatch(3, four.data(), scGreater));
    EXPECT_TRUE(leaf.KeyMatch(2, four.data(), scLowerEqual));
    EXPECT_TRUE(leaf.KeyMatch(2, four.data(), scGreaterEqual));
    EXPECT_TRUE(leaf.KeyMatch(0, four.data(), scNone));
    int32_t state = 0;
    // A miss returns the place where the key would go: 0, 2 and 4 are below 5, so that is entry 3.
    EXPECT_EQ(leaf.FindKeyPosition(f.Key(5).data(), 0, KeySearchAnyEqual, state), 3);
    EXPECT_EQ(state, KeySearchNotFound);
    // Starting at the entry count leaves nothing to search, and the start itself comes back as the
    // position.
    EXPECT_EQ(leaf.FindKeyPosition(f.Key(5).data(), 5, KeySearchAnyEqual, state), 5);
    EXPECT_EQ(state, KeySearchNotFound);
}

// Every search mode of the leaf, from the first and the second entry, finds for each probe what
// the general key comparison says of the stored keys.
void ExpectSearchesAgreeWithCompareKeys(const TQVLBTreeKeyRef& keyRef,
                                        const TQVLBTreeLeafController& leaf,
                                        const std::vector<std::vector<uint8_t>>& keys,
                                        const std::vector<std::vector<uint8_t>>& probes) {
    const int32_t n = int32_t(keys.size());
    for (const auto& probe : probes) {
        for (int32_t start : {0, 1}) {
            // The expected answer comes from a plain scan with CompareKeys. below starts at start
            // and grows by one for each smaller key, which gives the insert position: for keys 0,
            // 2, 4, 6, 8, probe 5 and start 1, the keys 2 and 4 raise it to 3. This holds only if
            // keys is sorted.
            int32_t first = -1, last = -1, below = start;
            for (int32_t i = start; i < n; ++i) {
                const int32_t c = keyRef.CompareKeys(probe.data(), keys[size_t(i)].data());
                if (c == 0 && first < 0) first = i;
                if (c == 0) last = i;
                if (c > 0) ++below;
            }
            for (int32_t mode : {KeySearchFirstEqual, KeySearchLastEqual, KeySearchAnyEqual}) {
                // Preset to -1 so that a search that leaves the state unset cannot pass by
                // accident.
                int32_t state = -1;
                const int32_t p = leaf.FindKeyPosition(probe.data(), start, mode, state);
                if (first < 0) {
                    EXPECT_EQ(state, KeySearchNotFound);
                    EXPECT_EQ(p, below);
                } else {
                    EXPECT_EQ(state, KeySearchFound);
                    if (mode == KeySearchFirstEqual) {
                        EXPECT_EQ(p, first);
                    } else if (mode == KeySearchLastEqual) {
                        EXPECT_EQ(p, last);
                    }
                    // For KeySearchAnyEqual any entry of the equal run is right, so only the
                    // bounds of the run are checked.
                    EXPECT_TRUE(p >= first && p <= last) << p;
                }
            }
        }
    }
}

// A search of a page whose keys lead with a whole number reads that number in place: it must
// answer as the key comparison does, for NULLs, both directions, both widths, the extreme
// values and ties left to a second part, in every search mode and from the node's start 1.
TEST(BTreeControllersTest, IntegerKeySearchAgreesWithTheKeyComparison) {
    struct TLayout {
        TQVLAdvancedFieldType Type;
        bool Descending;
        bool SecondPart; // a second Integer part, compared unless the scope cuts it off
        bool ScopeOfOne;
    };
    const TLayout layouts[] = {
        {aftInteger, false, false, false},  {aftInteger, true, false, false},
        {aftLargeint, false, false, false}, {aftLargeint, true, false, false},
        {aftInteger, false, true, false},   {aftLargeint, true, true, false},
        {aftInteger, false, true, true},
    };
    // The repeated values get different second parts from i % 3: the three 7s get 1, 2 and 0. With
    // the second part compared they are three distinct keys; without it, or with the scope of one
    // part, they form a run of equals.
    const std::optional<int64_t> values[] = {std::nullopt, INT32_MIN, -5, -1, 0, 0, 1, 7, 7, 7,
                                             INT32_MAX, std::nullopt};
    const int64_t wide[] = {INT64_MIN, INT64_MAX};
    for (const TLayout& l : layouts) {
        SCOPED_TRACE(testing::Message() << int(l.Type) << " desc " << l.Descending << " two "
                                        << l.SecondPart << " scope " << l.ScopeOfOne);
        TQVLFieldDefs fields;
        TQVLIndexDef index;
        index.SetColumnCount(l.SecondPart ? 2 : 1);
        for (int32_t c = 0; c < (l.SecondPart ? 2 : 1); ++c) {
            TQVLFieldDef* f = fields.AddCreated();
            f->SetName(c == 0 ? u"A" : u"B");
            f->SetFieldDefDataType(c == 0 ? l.Type : aftInteger, 0);
            index.GetIndexColumn(c).SetFieldName(c == 0 ? u"A" : u"B");
        }
        // The direction is set before Assign, which takes the key layout from the index.
        index.GetIndexColumn(0).FDescending = l.Descending;
        fields.RecalcFieldOffsets();
        TQVLBTreeKeyRef keyRef;
        keyRef.Assign(index, &fields);
        keyRef.SetReferenceSize(6);
        const TQVLKeyPart& lead = keyRef.GetPart(0);
        // The flag byte is 1 for NULL and 0 otherwise, and the value follows it. For NULL the
        // value bytes stay 0. Offsets come from the key parts, so the second part is found behind
        // a lead of either width.
        auto makeKey = [&](std::optional<int64_t> V, int32_t Second) {
            std::vector<uint8_t> key(static_cast<size_t>(keyRef.GetKeySize()), 0);
            key[size_t(lead.OffsetInKeyBuffer)] = V ? 0 : 1;
            if (V && l.Type == aftInteger)
                StoreLE<int32_t>(key.data() + lead.OffsetInKeyBuffer + 1, int32_t(*V));
            else if (V)
                StoreLE<int64_t>(key.data() + lead.OffsetInKeyBuffer + 1, *V);
            if (l.SecondPart)
                StoreLE<int32_t>(key.data() + keyRef.GetPart(1).OffsetInKeyBuffer + 1, Second);
            return key;
        };
        std::vector<std::vector<uint8_t>> keys;
        for (size_t i = 0; i < std::size(values); ++i)
            keys.push_back(makeKey(values[i], int32_t(i % 3)));
        if (l.Type == aftLargeint)
            for (int64_t w : wide) keys.push_back(makeKey(w, 1));
        // The keys are sorted by the comparison under test, descending included, before a scope is
        // set. An order over both parts is also a valid order over the first part alone, so the
        // page stays sorted once the scope cuts the second one off.
        std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
            return keyRef.CompareKeys(a.data(), b.data()) < 0;
        });
        // A 4096-byte page takes all keys in a single leaf, so searches are tested without any
        // descent. The entry count is set first and the keys are then written into their slots.
        TTestPageStore store(keyRef, 4096);
        auto page = store.AddBTreePage(Session);
        page->InitAsRoot();
        page->SetEntryCount(int32_t(keys.size()));
        for (size_t i = 0; i < keys.size(); ++i) page->UpdateKey(int32_t(i), keys[i].data());
        // While this object exists comparisons stop after the first part. It has to cover both the
        // page searches and the CompareKeys calls they are checked against.
        std::optional<TQVLBTreeKeyRef::TCompareScope> scope;
        if (l.ScopeOfOne) scope.emplace(keyRef, 1);
        const TQVLBTreeLeafController& leaf = page->GetLeafController();
        // Every stored key, and probes between and beyond them.
        std::vector<std::vector<uint8_t>> probes = keys;
        // The smallest 32-bit value is written as a difference because 2147483648 does not fit an
        // int; a literal of a wider type would leave the braced list without one common element
        // type.
        for (int64_t v : {-6, 2, 8, -2147483647 - 1, 2147483647})
            for (int32_t second : {-1, 1, 5}) probes.push_back(makeKey(v, second));
        ExpectSearchesAgreeWithCompareKeys(keyRef, leaf, keys, probes);
        scope.reset();
        store.PutBTreePage(std::move(page));
    }
}

// A search of a page whose keys lead with a text reads that text in place: it must answer as the
// key comparison does, for NULLs, empty texts, case, accents (the collation's own order), both
// directions, ties left to a second part, in every search mode and from the node's start 1; and
// a delete run in key order finds every entry by its reference, equal keys included.
TEST(BTreeControllersTest, TextKeySearchAgreesWithTheKeyComparison) {
    struct TLayout {
        TQVLAdvancedFieldType Type;
        bool Descending;
        bool CaseInsensitive;
        bool SecondPart; // a second Integer part, compared unless the scope cuts it off
        bool ScopeOfOne;
    };
    const TLayout layouts[] = {
        {aftString, false, false, false, false}, {aftString, true, false, false, false},
        {aftChar, false, true, false, false},    {aftString, false, true, true, false},
        {aftChar, true, false, true, false},     {aftString, false, false, true, true},
    };
    // clang-format off
    const std::optional<std::string> values[] = {
        std::nullopt, "", "a", "A", "ab", "ab", "aB", "ab\xE9", "ab\xC9", "abe", "\xE9t\xE9",
        "ete", "three zero", "three zero five", "Three zero five", "zz", "zz", "zz", std::nullopt};
    // clang-format on
    for (const TLayout& l : layouts) {
        SCOPED_TRACE(testing::Message() << int(l.Type) << " desc " << l.Descending << " ci "
                                        << l.CaseInsensitive << " two " << l.SecondPart
                                        << " scope " << l.ScopeOfOne);
        TQVLFieldDefs fields;
        TQVLIndexDef index;
        index.SetColumnCount(l.SecondPart ? 2 : 1);
        for (int32_t c = 0; c < (l.SecondPart ? 2 : 1); ++c) {
            TQVLFieldDef* f = fields.AddCreated();
            f->SetName(c == 0 ? u"A" : u"B");
            f->SetFieldDefDataType(c == 0 ? l.Type : aftInteger, c == 0 ? 20 : 0);
            index.GetIndexColumn(c).SetFieldName(c == 0 ? u"A" : u"B");
        }
        index.GetIndexColumn(0).FDescending = l.Descending;
        index.GetIndexColumn(0).FCaseInsensitive = l.CaseInsensitive;
        fields.RecalcFieldOffsets();
        TQVLBTreeKeyRef keyRef;
        keyRef.Assign(index, &fields);
        keyRef.SetReferenceSize(6);
        const TQVLKeyPart& lead = keyRef.GetPart(0);
        auto makeKey = [&](const std::optional<std::string>& V, int32_t Second) {
            std::vector<uint8_t> key(static_cast<size_t>(keyRef.GetKeySize()), 0);
            key[size_t(lead.OffsetInKeyBuffer)] = V ? 0 : 1;
            // Only the text's own bytes are copied and the rest of the part stays 0. All texts
            // used here are shorter than the column width of 20, so the copy stays inside the
            // part.
            if (V) std::memcpy(key.data() + lead.OffsetInKeyBuffer + 1, V->data(), V->size());
            if (l.SecondPart)
                StoreLE<int32_t>(key.data() + keyRef.GetPart(1).OffsetInKeyBuffer + 1, Second);
            return key;
        };
        std::vector<std::vector<uint8_t>> keys;
        for (size_t i = 0; i < std::size(values); ++i)
            keys.push_back(makeKey(values[i], int32_t(i % 3)));
        std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
            return keyRef.CompareKeys(a.data(), b.data()) < 0;
        });
        TTestPageStore store(keyRef, 4096);
        auto page = store.AddBTreePage(Session);
        page->InitAsRoot();
        page->SetEntryCount(int32_t(keys.size()));
        // Entry i gets i as its record id, so after the deletes the remaining references tell
        // which entries survived and in what order.
        for (size_t i = 0; i < keys.size(); ++i) {
            page->UpdateKey(int32_t(i), keys[i].data());
            StoreLE<int32_t>(page->GetPReference(int32_t(i)), int32_t(i));
            StoreLE<uint16_t>(page->GetPReference(int32_t(i)) + 4, 0);
        }
        std::optional<TQVLBTreeKeyRef::TCompareScope> scope;
        if (l.ScopeOfOne) scope.emplace(keyRef, 1);
        const TQVLBTreeLeafController& leaf = page->GetLeafController();
        const int32_t n = int32_t(keys.size());
        std::vector<std::vector<uint8_t>> probes = keys;
        // These probes fall between stored texts, before the first and after the last, and include
        // one cut short by a single character. Three second parts each place them on either side
        // of possible ties.
        for (const char* v : {"0", "aa", "ab\xE8", "abz", "three", "three zero fiv", "zzz"})
            for (int32_t second : {-1, 1, 5}) probes.push_back(makeKey(std::string(v), second));
        ExpectSearchesAgreeWithCompareKeys(keyRef, leaf, keys, probes);
        // Every other entry, and the last of each run of equal keys, in key order.
        std::vector<std::vector<uint8_t>> run;
        std::vector<int32_t> kept;
        for (int32_t i = 0; i < n; ++i) {
            // True when the next entry compares equal, under the scope if one is set. With equal
            // keys at entries 3, 4 and 5, entries 3 and 4 are deleted and 5 stays, so a delete
            // that takes any equal entry without checking its reference would remove the wrong
            // one.
            const bool lastOfEqual =
                i + 1 < n &&
                keyRef.CompareKeys(keys[size_t(i)].data(), keys[size_t(i + 1)].data()) == 0;
            if (i % 2 == 0 || lastOfEqual) {
                std::vector<uint8_t> entry = keys[size_t(i)];
                // A run entry is the key followed directly by its 6-byte reference, in the same
                // form as stored on the page.
                entry.resize(entry.size() + 6);
                StoreLE<int32_t>(entry.data() + keyRef.GetKeySize(), i);
                StoreLE<uint16_t>(entry.data() + keyRef.GetKeySize() + 4, 0);
                run.push_back(std::move(entry));
            } else {
                kept.push_back(i);
            }
        }
        // KeySize tells where the reference begins in each entry. Entries holds bare pointers into
        // run, so run must stay alive and unchanged until the delete is done.
        TQVLBTreeEntryRun entries;
        entries.KeySize = keyRef.GetKeySize();
        for (const auto& e : run) entries.Entries.push_back(e.data());
        size_t next = 0;
        TQVLKeyPath path;
        // next is the position in the run and is moved on as entries are deleted; reaching
        // run.size() means that none was skipped. The page is a root leaf without neighbours, so
        // no merge interferes with the count.
        EXPECT_TRUE(page->DeleteLeafRun(Session, entries, next, path));
        EXPECT_EQ(next, run.size());
        ASSERT_EQ(page->GetEntryCount(), int32_t(kept.size()));
        // The survivors must be exactly the kept ids in their old order, which also shows that
        // closing the gaps moved each reference correctly.
        for (size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(LoadLE<int32_t>(page->GetPReference(int32_t(i))), kept[i]);
        scope.reset();
        store.PutBTreePage(std::move(page));
    }
}

} // namespace
} // namespace qvl
