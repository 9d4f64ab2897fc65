#include "storage/table/btree_index.h"

#include <typeinfo>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/scan_conditions.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/page/page.h"
#include "storage/page/page_cache.h"
#include "storage/session/base_session.h"
#include "storage/session/local_cursor_factory.h"
#include "storage/table/advanced_table_data.h"
#include "storage/table/field_manager.h"
#include "storage/table/record_manager.h"
#include "storage/table/table_data.h"
#include "storage/table/visible_records.h"

namespace qvl {

namespace {

// Start-up and shut-down of the B-tree unit: a reference on the shared memory manager.
struct TBTreeIndexUnit {
    TBTreeIndexUnit() { AcquireMemoryManager(); }
    ~TBTreeIndexUnit() { ReleaseMemoryManager(); }
} btreeIndexUnit;

TQVLTableCache& CacheOf(TQVLTableData* TableData) {
    if (TableData == nullptr || TableData->FCache == nullptr)
        throw EAssertionFailed("B-tree index: the table has no page cache");
    return *TableData->FCache;
}

uint32_t StateOf(const TQVLTableData* TableData) noexcept {
    return TableData->FTableState.TableState;
}

[[noreturn]] void RaiseCorrupted(int32_t PageNo) {
    throw EQVLException(20026, msg::IndexPageCorrupted, {PageNo});
}

// A page reached along the leaf links must be a leaf of this key layout: a damaged link to a
// node would count its children as records and read record ids past its short references.
void CheckLeaf(const TQVLBTreePage& Page, const TQVLBTreeKeyRef& KeyRef, int32_t PageNo) {
    if (!Page.GetIsLeaf() || Page.GetKeyPrefixSize() != KeyRef.GetKeySize() ||
        Page.GetEntryCount() > Page.GetEntryCapacity())
        RaiseCorrupted(PageNo);
}

bool BitmapActive(TQVLRecordBitmap* Bitmap) {
    return Bitmap != nullptr && Bitmap->GetActive();
}

} // namespace

// A view of a page that goes back to the index on every path.
class TPageView {
public:
    TPageView(TQVLBTreeIndex& Index, std::unique_ptr<TQVLBTreePage> Page)
        : FIndex(Index), FPage(std::move(Page)) {}
    TPageView(const TPageView&) = delete;
    TPageView& operator=(const TPageView&) = delete;
    ~TPageView() {
        try {
            Release();
        } catch (...) {
        }
    }
    void Release() {
        if (FPage) FIndex.PutBTreePage(std::move(FPage));
    }
    TQVLBTreePage* operator->() const noexcept { return FPage.get(); }
    TQVLBTreePage& operator*() const noexcept { return *FPage; }
    TQVLBTreePage* get() const noexcept { return FPage.get(); }

private:
    TQVLBTreeIndex& FIndex;
    std::unique_ptr<TQVLBTreePage> FPage;
};

// The root's view while an operation runs. It stays the operation's own: searches of many
// sessions go through the index at once.
class TQVLBTreeIndex::TRootHold {
public:
    TRootHold(TQVLBTreeIndex& Index, std::unique_ptr<TQVLBTreePage> Root)
        : FView(Index, std::move(Root)) {}
    TQVLBTreePage* operator->() const noexcept { return FView.get(); }
    TQVLBTreePage& operator*() const noexcept { return *FView; }
    void Release() { FView.Release(); }

private:
    TPageView FView;
};

// CompareFieldCount set for one search and reset to the part count afterwards.
// The parts a search compares, for this thread only: other sessions search the same index at
// once with counts of their own.
class TQVLBTreeIndex::TCompareCount {
public:
    TCompareCount(TQVLBTreeKeyRef& KeyRef, int32_t Count) : FScope(KeyRef, Count) {}

private:
    TQVLBTreeKeyRef::TCompareScope FScope;
};

// A zero-filled key buffer of the index's layout, given back on every path: on the stack for
// the common key sizes, a block of the memory manager for larger keys.
struct TQVLBTreeIndex::TKey {
    // Clear: the bytes a NULL part leaves alone are zero, as every key written to a page has
    // them; a key that is only compared needs no clearing (a comparison reads a NULL part's
    // flag alone).
    explicit TKey(const TQVLBTreeKeyRef& KeyRef, bool Clear = true) {
        if (KeyRef.GetKeySize() <= static_cast<int32_t>(sizeof Local)) {
            if (Clear) std::memset(Local, 0, sizeof Local);
            Buffer = Local;
        } else {
            Buffer = KeyRef.AllocKeyBuffer();
        }
    }
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;
    ~TKey() {
        if (Buffer != Local) TQVLBTreeKeyRef::FreeAndNilKeyBuffer(Buffer);
    }
    alignas(16) uint8_t Local[128];
    void* Buffer;
};

// ---- Construction ---------------------------------------------------------------------------

TQVLBTreeIndex::TQVLBTreeIndex(TQVLBaseIndexManager* aIndexManager)
    : TQVLIndex(aIndexManager),
      FThreadSync(std::make_unique<TQVLReadWriteThreadSyncBySingleCriticalSection>(this)),
      FKeyPathCache(std::make_unique<TQVLKeyPathCache>()) {
    // Reserved once: keeping a view never allocates.
    FFreeViews.reserve(MaxFreeViews);
}

TQVLBTreeIndex::~TQVLBTreeIndex() = default;

void TQVLBTreeIndex::StoreRecordID(uint8_t* Reference, const TQVLRecordID& RecordID) noexcept {
    StoreLE<int32_t>(Reference, RecordID.PageNo);
    StoreLE<uint16_t>(Reference + 4, RecordID.PageItemNo);
}

TQVLRecordID TQVLBTreeIndex::LoadRecordID(const uint8_t* Reference) noexcept {
    return {LoadLE<int32_t>(Reference), LoadLE<uint16_t>(Reference + 4)};
}

int32_t TQVLBTreeIndex::GetRootPageNo() const noexcept {
    return FIndexDef != nullptr ? FIndexDef->FRootPageNo : -1;
}

void TQVLBTreeIndex::SetRootPageNo(int32_t Value) {
    if (FIndexDef == nullptr) throw EAssertionFailed("B-tree index without definition");
    NoteShapeChange();
    FIndexDef->FRootPageNo = Value;
}

void TQVLBTreeIndex::BuildKeyRef() {
    if (FIndexDef == nullptr) throw EAssertionFailed("B-tree index without definition");
    TQVLBaseFieldManager* fields = LTableData->GetFieldManager();
    if (fields == nullptr) throw EQVLException(20044, msg::KeyPointerIsNil);
    auto keyRef = std::make_unique<TQVLBTreeKeyRef>();
    keyRef->Assign(*FIndexDef, &fields->GetFieldDefs());
    keyRef->SetReferenceSize(BTreeRecordReferenceSize);
    keyRef->SetLongValueSource(LTableData->GetLongValueSource());
    FKeyRef = std::move(keyRef);
}

TQVLBTreeKeyRef& TQVLBTreeIndex::KeyRef() const {
    if (FKeyRef == nullptr) throw EAssertionFailed("B-tree index without key layout");
    return *FKeyRef;
}

int32_t TQVLBTreeIndex::TableRecordBufferSize() const {
    TQVLBaseRecordManager* records = LTableData->GetRecordManager();
    if (records != nullptr && records->GetRecordBufferSize() > 0)
        return records->GetRecordBufferSize();
    return KeyRef().GetMinRecordBufferSize();
}

int32_t TQVLBTreeIndex::CursorRecordBufferSize(const TQVLCursor* Cursor) const {
    return Cursor->FRecordBufferSize > 0 ? Cursor->FRecordBufferSize : TableRecordBufferSize();
}

// ---- Page access ----------------------------------------------------------------------------

std::unique_ptr<TQVLBTreePage> TQVLBTreeIndex::MakeView(TQVLPage* Page) {
    const TQVLBTreeKeyRef* keyRef = &KeyRef();
    std::unique_ptr<TQVLBTreePage> view;
    if (!FViewsBusy.test_and_set(std::memory_order_acquire)) {
        if (!FFreeViews.empty()) {
            view = std::move(FFreeViews.back());
            FFreeViews.pop_back();
        }
        FViewsBusy.clear(std::memory_order_release);
    }
    if (view == nullptr) return std::make_unique<TQVLBTreePage>(this, keyRef, Page);
    view->Reuse(keyRef, Page);
    return view;
}

std::unique_ptr<TQVLBTreePage> TQVLBTreeIndex::AddBTreePage(int32_t SessionID) {
    TQVLTableCache& cache = CacheOf(LTableData);
    NoteChange();
    NoteShapeChange();
    TQVLPageHandle page = cache.AddPage(SessionID, dbstIndex, StateOf(LTableData), false);
    auto view = MakeView(page.Get());
    page.Release(); // PutBTreePage gives it back
    return view;
}

// Marks a change of the tree for as long as it runs.
class TQVLBTreeIndex::TWriteScope {
public:
    explicit TWriteScope(TQVLBTreeIndex& Index) : FIndex(Index) {
        ++FIndex.FWriteDepth;
        FIndex.NoteChange();
    }
    ~TWriteScope() {
        --FIndex.FWriteDepth;
        FIndex.NoteChange();
    }
    TWriteScope(const TWriteScope&) = delete;
    TWriteScope& operator=(const TWriteScope&) = delete;

private:
    TQVLBTreeIndex& FIndex;
};

std::unique_ptr<TQVLBTreePage> TQVLBTreeIndex::GetBTreePage(int32_t SessionID, int32_t PageNo) {
    return FetchBTreePage(SessionID, PageNo, FWriteDepth > 0);
}

std::unique_ptr<TQVLBTreePage> TQVLBTreeIndex::ReadBTreePage(int32_t SessionID, int32_t PageNo) {
    return FetchBTreePage(SessionID, PageNo, false);
}

std::unique_ptr<TQVLBTreePage> TQVLBTreeIndex::GetBTreePageOnPath(int32_t SessionID,
                                                                  int32_t PageNo) {
    // Only the leaf takes a private copy (and an image for the statement's undo): a node the
    // change reaches is fetched again for it.
    if (FWriteDepth > 0 && LeafHinted(PageNo)) {
        std::unique_ptr<TQVLBTreePage> page = FetchBTreePage(SessionID, PageNo, true);
        if (!page->GetIsLeaf()) HintLeaf(PageNo, false);
        return page;
    }
    std::unique_ptr<TQVLBTreePage> page = FetchBTreePage(SessionID, PageNo, false);
    if (FWriteDepth <= 0 || !page->GetIsLeaf()) return page;
    PutBTreePage(std::move(page));
    HintLeaf(PageNo, true);
    return FetchBTreePage(SessionID, PageNo, true);
}

void TQVLBTreeIndex::HintLeaf(int32_t PageNo, bool IsLeaf) noexcept {
    // Bounded: a page number past the bound is simply never hinted.
    constexpr int32_t MaxHintedPageNo = 1 << 24;
    if (PageNo < 0 || PageNo >= MaxHintedPageNo) return;
    const size_t at = static_cast<size_t>(PageNo);
    try {
        if (at >= FLeafHints.size()) {
            if (!IsLeaf) return;
            FLeafHints.resize(std::max(at + 1, FLeafHints.size() * 2));
        }
        FLeafHints[at] = IsLeaf;
    } catch (...) {
    }
}

std::unique_ptr<TQVLBTreePage> TQVLBTreeIndex::FetchBTreePage(int32_t SessionID, int32_t PageNo,
                                                              bool ForUpdate) {
    TQVLTableCache& cache = CacheOf(LTableData);
    TQVLPageHandle page = cache.GetPage(SessionID, PageNo, dbstIndex, StateOf(LTableData), true,
                                        ForUpdate, ForUpdate, MarkedBytes());
    auto view = MakeView(page.Get());
    page.Release(); // PutBTreePage gives it back
    // A page fetched for update is the session's private page, kept by the statement's mark.
    view->SetHeldForChange(ForUpdate);
    return view;
}

void TQVLBTreeIndex::PutBTreePage(std::unique_ptr<TQVLBTreePage> Page) {
    if (Page == nullptr) return;
    TQVLPage* page = Page->GetPage();
    if (!FViewsBusy.test_and_set(std::memory_order_acquire)) {
        if (FFreeViews.size() < MaxFreeViews) FFreeViews.push_back(std::move(Page));
        FViewsBusy.clear(std::memory_order_release);
    }
    Page.reset();
    CacheOf(LTableData).PutPage(page);
}

void TQVLBTreeIndex::RemoveBTreePage(int32_t SessionID, int32_t PageNo) {
    NoteChange();
    NoteShapeChange();
    CacheOf(LTableData).RemovePage(SessionID, PageNo, dbstIndex, StateOf(LTableData));
}

void TQVLBTreeIndex::UpdateBTreePage(int32_t SessionID, TQVLBTreePage& Page) {
    NoteChange();
    // The cache made the page private and kept it for the open mark when it handed it out for
    // update; while the view holds it (within one change of the tree) it stays so.
    if (Page.GetHeldForChange() && !Page.GetPage()->GetDeleted()) return;
    CacheOf(LTableData)
        .UpdatePage(SessionID, Page.GetPage(), dbstIndex, StateOf(LTableData), false,
                    MarkedBytes());
}

TQVLPageExtent TQVLBTreeIndex::MarkedBytes() const noexcept {
    TQVLPageExtent extent;
    extent.Context = this;
    extent.UsedLength = [](const void* Context, const uint8_t* Buffer,
                           int32_t PageSize) noexcept {
        const auto* index = static_cast<const TQVLBTreeIndex*>(Context);
        if (index->FKeyRef == nullptr) return PageSize;
        return TQVLBTreePage::UsedBytes(Buffer, PageSize, index->FKeyRef->GetReferenceSize());
    };
    return extent;
}

void TQVLBTreeIndex::NoteLeafInsert(int32_t SessionID, int32_t PageNo, bool Rightmost) noexcept {
    try {
        std::lock_guard<std::mutex> guard(FRightmostLock);
        FRightmost.LastKeyHeld = false;
        if (!Rightmost) {
            FRightmost.PageNo = -1;
            return;
        }
        const TQVLTableCache& cache = CacheOf(LTableData);
        FRightmost.SessionID = SessionID;
        FRightmost.PageNo = PageNo;
        FRightmost.RootPageNo = GetRootPageNo();
        FRightmost.State = StateOf(LTableData);
        FRightmost.Shape = FShape.load(std::memory_order_acquire);
        FRightmost.Shared = cache.GetSharedChangeCount();
        FRightmost.Undo = cache.GetUndoCount();
    } catch (...) {
        FRightmost.PageNo = -1;
    }
}

bool TQVLBTreeIndex::RightmostHintHolds(int32_t SessionID) const {
    const TRightmostHint& hint = FRightmost;
    if (hint.PageNo < 0 || hint.SessionID != SessionID || hint.RootPageNo != GetRootPageNo() ||
        hint.Shape != FShape.load(std::memory_order_acquire) || hint.State != StateOf(LTableData))
        return false;
    const TQVLTableCache& cache = CacheOf(LTableData);
    return hint.Shared == cache.GetSharedChangeCount() && hint.Undo == cache.GetUndoCount();
}

int32_t TQVLBTreeIndex::RightmostLeaf(int32_t SessionID) {
    std::lock_guard<std::mutex> guard(FRightmostLock);
    return RightmostHintHolds(SessionID) ? FRightmost.PageNo : -1;
}

bool TQVLBTreeIndex::KeyAboveHeldLastKey(int32_t SessionID, const void* Key) {
    std::lock_guard<std::mutex> guard(FRightmostLock);
    if (!FRightmost.LastKeyHeld || !RightmostHintHolds(SessionID)) return false;
    const TQVLBTreeKeyRef& keyRef = KeyRef();
    if (FRightmost.LastKey.size() != static_cast<size_t>(keyRef.GetKeySize())) return false;
    return keyRef.CompareKeys(Key, FRightmost.LastKey.data()) > 0;
}

bool TQVLBTreeIndex::TryInsertInRightmost(int32_t SessionID, const void* Key,
                                          const uint8_t* Reference) {
    const int32_t pageNo = RightmostLeaf(SessionID);
    if (pageNo < 0) return false;
    TPageView leaf(*this, FetchBTreePage(SessionID, pageNo, true));
    if (leaf->GetIsLeaf() &&
        leaf->GetLeafController().TryInsertInRightmost(SessionID, Key, Reference)) {
        std::lock_guard<std::mutex> guard(FRightmostLock);
        FRightmost.LastKeyHeld = false;
        const int32_t n = leaf->GetEntryCount();
        if (FRightmost.PageNo == pageNo && n > 0) {
            try {
                const auto* last = leaf->GetPKey(n - 1);
                FRightmost.LastKey.assign(last, last + KeyRef().GetKeySize());
                FRightmost.LastKeyHeld = true;
            } catch (...) {
            }
        }
        return true;
    }
    std::lock_guard<std::mutex> guard(FRightmostLock);
    FRightmost.PageNo = -1;
    FRightmost.LastKeyHeld = false;
    return false;
}

// ---- Definition, creation and dropping ------------------------------------------------------

void TQVLBTreeIndex::ClearIndexCache(int32_t SessionID) {
    NoteChange();
    FKeyPathCache->Clear(SessionID);
}

void TQVLBTreeIndex::OpenIndex(const TQVLIndexDef& aIndexDef) {
    NoteShapeChange();
    TQVLIndex::OpenIndex(aIndexDef);
    BuildKeyRef();
}

void TQVLBTreeIndex::CreateIndex(int32_t SessionID, int32_t pageNo, TQVLIndexDef& aIndexDef) {
    TWriteScope writing(*this);
    TQVLIndex::CreateIndex(SessionID, pageNo, aIndexDef);
    if (FKeyRef == nullptr) BuildKeyRef();
    TPageView root(*this, GetBTreePage(SessionID, pageNo));
    UpdateBTreePage(SessionID, *root);
    root->InitAsRoot();
    root.Release();
    aIndexDef.FRootPageNo = pageNo;
    SetRootPageNo(pageNo);
    FKeyPathCache->Clear(-1);
}

void TQVLBTreeIndex::CreateIndex(TQVLCursor* Cursor, TQVLIndexDef& aIndexDef) {
    if (Cursor == nullptr) throw EAssertionFailed("B-tree index build without cursor");
    TWriteScope writing(*this);
    TQVLIndex::CreateIndex(Cursor, aIndexDef);
    SetRootPageNo(-1);
    BuildKeyRef();
    const int32_t sessionID = CursorSessionID(Cursor);
    const TQVLLocalCursorFactory factory = GetLocalCursorFactory();
    if (!factory) throw EQVLException(20088, msg::LocalCursorFactoryMissing);
    {
        TPageView root(*this, AddBTreePage(sessionID));
        root->InitAsRoot();
        SetRootPageNo(root->GetPageNo());
        UpdateBTreePage(sessionID, *root);
        root.Release();
    }
    try {
        TQVLLocalCursorRequest request;
        request.Session = Cursor->FSession;
        request.InMemory = Cursor->FInMemory;
        request.DesignMode = Cursor->FIsDesignMode;
        request.TableName = Cursor->FTableName;
        request.TableData = LTableData;
        request.ReadOnly = true;
        request.SkipTableExistsCheck = true;
        std::unique_ptr<TQVLCursor> local = factory(request);
        if (local == nullptr) throw EQVLException(20088, msg::LocalCursorFactoryMissing);
        local->FCurrentRecordBuffer = local->AllocateRecordBuffer();
        try {
            // Each run holds whole entries: the key as the tree stores it, then the record id.
            TQVLBTreeKeyRef& keyRef = KeyRef();
            const size_t keySize = static_cast<size_t>(keyRef.GetKeySize());
            const size_t entrySize = keySize + BTreeRecordReferenceSize;
            const size_t runBytes =
                std::max(entrySize, static_cast<size_t>(std::max<int64_t>(GetBuildRunBytes(), 1)));
            const int32_t recordSize = CursorRecordBufferSize(local.get());
            std::vector<uint8_t> run;
            // The rows are read under one read lock of the table, not one per row (nothing
            // for an exclusive table or inside a transaction, which lock as before).
            {
                TQVLTableReadRun reads(LTableData, local->FSession, 11896);
                while (local->GetRecordBuffer(grmNext) == grrOK) {
                    if (run.size() + entrySize > runBytes) AddSortedRun(sessionID, run);
                    const size_t at = run.size();
                    run.resize(at + entrySize);
                    keyRef.MakeKeyFromRecordBuffer(local->FCurrentRecordBuffer, recordSize,
                                                   run.data() + at);
                    StoreRecordID(run.data() + at + keySize, local->CurrentRecordID);
                }
            }
            AddSortedRun(sessionID, run);
        } catch (...) {
            local->FreeRecordBuffer(local->FCurrentRecordBuffer);
            throw;
        }
        local->FreeRecordBuffer(local->FCurrentRecordBuffer);
    } catch (...) {
        // The pages of a failed build go back; the index is left without pages.
        try {
            TRootHold root(*this, GetBTreePage(sessionID, GetRootPageNo()));
            root->FreeAllPages(sessionID, -1);
        } catch (...) {
        }
        FIndexDef->FRootPageNo = -1;
        FKeyPathCache->Clear(-1);
        throw;
    }
    aIndexDef.FRootPageNo = GetRootPageNo();
    FKeyPathCache->Clear(-1);
}

namespace {

std::atomic<int64_t> buildRunBytes{int64_t{64} << 20};

// The entries of a run (each a key of KeyRef followed by a record reference) in key order: by
// an image of their first key part, by the whole key where images are equal, and keys equal,
// by their place in the run (ByReference false) or by reference. The images keep most
// comparisons in the sorted array instead of the run's entries. A run already in that order
// is not sorted again.
std::vector<const uint8_t*> SortedRunEntries(TQVLBTreeKeyRef& KeyRef,
                                             const std::vector<uint8_t>& Run, bool ByReference) {
    const size_t keySize = static_cast<size_t>(KeyRef.GetKeySize());
    const size_t entrySize = keySize + BTreeRecordReferenceSize;
    struct TEntry {
        uint64_t Image;
        uint64_t Tail; // for texts, the next characters' image
        const uint8_t* At;
    };
    std::vector<TEntry> entries;
    entries.reserve(Run.size() / entrySize);
    bool exact = false;
    for (size_t at = 0; at < Run.size(); at += entrySize) {
        const uint64_t image = KeyRef.SortImage(Run.data() + at, exact);
        entries.push_back({image, exact ? 0 : KeyRef.SortImageTail(Run.data() + at, image),
                           Run.data() + at});
    }
    const auto before = [&](const TEntry& A, const TEntry& B) {
        if (A.Image != B.Image) return A.Image < B.Image;
        if (A.Tail != B.Tail) return A.Tail < B.Tail;
        if (!exact) {
            const int32_t c = KeyRef.CompareKeys(A.At, B.At);
            if (c != 0) return c < 0;
        }
        if (ByReference)
            return std::memcmp(A.At + keySize, B.At + keySize, BTreeRecordReferenceSize) < 0;
        return A.At < B.At;
    };
    if (!std::is_sorted(entries.begin(), entries.end(), before))
        std::sort(entries.begin(), entries.end(), before);
    std::vector<const uint8_t*> sorted;
    sorted.reserve(entries.size());
    for (const TEntry& e : entries) sorted.push_back(e.At);
    return sorted;
}

} // namespace

int64_t TQVLBTreeIndex::GetBuildRunBytes() noexcept {
    return buildRunBytes.load(std::memory_order_relaxed);
}

void TQVLBTreeIndex::SetBuildRunBytes(int64_t Bytes) noexcept {
    buildRunBytes.store(Bytes, std::memory_order_relaxed);
}

void TQVLBTreeIndex::AddSortedRun(int32_t SessionID, std::vector<uint8_t>& Run) {
    if (Run.empty()) return;
    TQVLBTreeKeyRef& keyRef = KeyRef();
    const size_t keySize = static_cast<size_t>(keyRef.GetKeySize());
    // Equal keys keep the order the rows were read in.
    std::vector<const uint8_t*> sorted = SortedRunEntries(keyRef, Run, false);
    bool emptyRoot = false;
    {
        TPageView root(*this, GetBTreePage(SessionID, GetRootPageNo()));
        emptyRoot = root->GetIsLeaf() && root->GetEntryCount() == 0;
        root.Release();
    }
    if (emptyRoot) {
        FillFromSorted(SessionID, sorted);
    } else {
        for (const uint8_t* entry : sorted)
            InsertEntry(SessionID, entry, LoadRecordID(entry + keySize));
    }
    Run.clear();
}

void TQVLBTreeIndex::FillFromSorted(int32_t SessionID, const std::vector<const uint8_t*>& Entries) {
    if (Entries.empty()) return;
    const TQVLBTreeKeyRef& keyRef = KeyRef();
    const int32_t keySize = keyRef.GetKeySize();
    TPageView root(*this, GetBTreePage(SessionID, GetRootPageNo()));
    const int32_t pageSize = root->GetPageSize();
    const int32_t leafEntrySize = keySize + BTreeRecordReferenceSize;
    const int32_t nodeEntrySize = keySize + BTreeNodeReferenceSize;
    // As an insert refuses it: a split must leave an entry on each side and a node take two.
    const int64_t room = int64_t{pageSize} - BTreePageHeaderSize;
    if (room < 2 * int64_t{std::max(leafEntrySize, nodeEntrySize)})
        throw EQVLException(20035, msg::IndexKeyTooLargeForPage, {keySize, pageSize});
    const size_t leafCapacity = static_cast<size_t>(room / leafEntrySize);
    const size_t nodeCapacity = static_cast<size_t>(room / nodeEntrySize);

    // One page's header and entries. Keys[i] is the key of entry i, its reference is Refs[i]
    // (leaf: the record id after the key; node: a page number).
    auto write = [&](TQVLBTreePage& Page, bool Leaf, const uint8_t* const* Keys,
                     const int32_t* PageNos, size_t Count) {
        Page.Init();
        Page.SetIsLeaf(Leaf);
        Page.SetHasKeys(true);
        Page.SetKeyPrefixSize(keySize);
        const size_t entrySize = static_cast<size_t>(Leaf ? leafEntrySize : nodeEntrySize);
        uint8_t* at = Page.GetPKey(0);
        for (size_t i = 0; i < Count; ++i, at += entrySize) {
            if (Leaf) {
                std::memcpy(at, Keys[i], entrySize);
            } else {
                std::memcpy(at, Keys[i], static_cast<size_t>(keySize));
                StoreLE<int32_t>(at + keySize, PageNos[i]);
            }
        }
        Page.SetEntryCount(static_cast<int32_t>(Count));
    };

    if (Entries.size() <= leafCapacity) {
        UpdateBTreePage(SessionID, *root);
        write(*root, true, Entries.data(), nullptr, Entries.size());
        root->SetIsRoot(true);
        UpdateBTreePage(SessionID, *root);
        root.Release();
        return;
    }

    std::vector<int32_t> added;
    try {
        // The level being written: the first key of each of its entries and, above the
        // leaves, the page each entry leads to.
        std::vector<const uint8_t*> keys(Entries);
        std::vector<int32_t> pageNos;
        bool leaf = true;
        for (;;) {
            const size_t capacity = leaf ? leafCapacity : nodeCapacity;
            const size_t count = keys.size();
            if (count <= capacity) {
                UpdateBTreePage(SessionID, *root);
                write(*root, leaf, keys.data(), pageNos.data(), count);
                root->SetIsRoot(true);
                UpdateBTreePage(SessionID, *root);
                root.Release();
                return;
            }
            std::vector<const uint8_t*> upperKeys;
            std::vector<int32_t> upperPageNos;
            // A page stays out until its right neighbour is known; both go back on every path.
            std::unique_ptr<TQVLBTreePage> previous, current;
            struct TGiveBack {
                TQVLBTreeIndex& Index;
                std::unique_ptr<TQVLBTreePage>& Page;
                ~TGiveBack() {
                    try {
                        Index.PutBTreePage(std::move(Page));
                    } catch (...) {
                    }
                }
            } givePrevious{*this, previous}, giveCurrent{*this, current};
            size_t start = 0;
            while (start < count) {
                size_t take = std::min(capacity, count - start);
                // A node keeps two entries at least: the last but one gives one up.
                if (!leaf && count - start - take == 1) --take;
                current = AddBTreePage(SessionID);
                const int32_t pageNo = current->GetPageNo();
                added.push_back(pageNo);
                write(*current, leaf, keys.data() + start,
                      leaf ? nullptr : pageNos.data() + start, take);
                if (previous != nullptr) {
                    current->SetLeftPageNo(previous->GetPageNo());
                    previous->SetRightPageNo(pageNo);
                    UpdateBTreePage(SessionID, *previous);
                    PutBTreePage(std::move(previous));
                }
                upperKeys.push_back(keys[start]);
                upperPageNos.push_back(pageNo);
                start += take;
                previous = std::move(current);
            }
            UpdateBTreePage(SessionID, *previous);
            PutBTreePage(std::move(previous));
            keys = std::move(upperKeys);
            pageNos = std::move(upperPageNos);
            leaf = false;
        }
    } catch (...) {
        root.Release();
        for (auto it = added.rbegin(); it != added.rend(); ++it) {
            try {
                RemoveBTreePage(SessionID, *it);
            } catch (...) {
            }
        }
        throw;
    }
}

void TQVLBTreeIndex::DropIndex(int32_t SessionID, bool EmptyIndex) {
    TWriteScope writing(*this);
    NoteShapeChange();
    const int32_t rootNo = GetRootPageNo();
    if (rootNo == -1) return;
    FKeyPathCache->Clear(-1);
    TRootHold root(*this, GetBTreePage(SessionID, rootNo));
    if (EmptyIndex) {
        root->FreeAllPages(SessionID, rootNo);
        UpdateBTreePage(SessionID, *root);
        root->InitAsRoot();
    } else {
        root->FreeAllPages(SessionID, -1);
    }
    root.Release();
}

void TQVLBTreeIndex::CheckIntegrity(int32_t SessionID) {
    const int32_t rootNo = GetRootPageNo();
    if (rootNo == -1) return;
    TRootHold root(*this, GetBTreePage(SessionID, rootNo));
    TQVLKeyPath path;
    root->CheckIntegrity(SessionID, path);
    root.Release();
}

// ---- Entries --------------------------------------------------------------------------------

void TQVLBTreeIndex::InsertEntry(int32_t SessionID, const void* Key, const TQVLRecordID& RecordID) {
    TWriteScope writing(*this);
    uint8_t reference[BTreeRecordReferenceSize];
    StoreRecordID(reference, RecordID);
    if (GetRootPageNo() == -1) {
        int32_t newRoot = -1;
        try {
            TRootHold root(*this, AddBTreePage(SessionID));
            newRoot = root->GetPageNo();
            root->InitAsRoot();
            SetRootPageNo(newRoot);
            TQVLKeyPath path;
            root->InsertLeafEntry(SessionID, Key, reference, path);
            root.Release();
        } catch (...) {
            // A root whose first entry could not go in is given back: the definition would
            // otherwise name a page that the stored definition never learns of.
            if (newRoot != -1) {
                try {
                    RemoveBTreePage(SessionID, newRoot);
                } catch (...) {
                }
            }
            FIndexDef->FRootPageNo = -1;
            throw;
        }
        return;
    }
    if (TryInsertInRightmost(SessionID, Key, reference)) return;
    TRootHold root(*this, GetBTreePageOnPath(SessionID, GetRootPageNo()));
    TQVLKeyPath path;
    root->InsertLeafEntry(SessionID, Key, reference, path);
    root.Release();
}

void TQVLBTreeIndex::DeleteEntry(int32_t SessionID, const void* Key, const TQVLRecordID& RecordID) {
    TWriteScope writing(*this);
    if (GetRootPageNo() == -1) throw EQVLException(20027, msg::IndexEntryNotFound);
    uint8_t reference[BTreeRecordReferenceSize];
    StoreRecordID(reference, RecordID);
    TRootHold root(*this, GetBTreePageOnPath(SessionID, GetRootPageNo()));
    TQVLKeyPath path;
    const bool deleted = root->DeleteLeafEntry(SessionID, Key, reference, path);
    root.Release();
    if (!deleted) throw EQVLException(20027, msg::IndexEntryNotFound);
}

void TQVLBTreeIndex::InsertRecord(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("B-tree index insert without cursor");
    TQVLBTreeKeyRef& keyRef = KeyRef();
    TKey key(keyRef);
    keyRef.MakeKeyFromRecordBuffer(Cursor->FCurrentRecordBuffer, CursorRecordBufferSize(Cursor),
                                   key.Buffer);
    InsertEntry(CursorSessionID(Cursor), key.Buffer, Cursor->CurrentRecordID);
}

void TQVLBTreeIndex::DeleteRecord(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("B-tree index delete without cursor");
    TQVLBTreeKeyRef& keyRef = KeyRef();
    TKey key(keyRef);
    keyRef.MakeKeyFromRecordBuffer(Cursor->FCurrentRecordBuffer, CursorRecordBufferSize(Cursor),
                                   key.Buffer);
    DeleteEntry(CursorSessionID(Cursor), key.Buffer, Cursor->CurrentRecordID);
}

bool TQVLBTreeIndex::DeletesRuns() const noexcept {
    if (FKeyRef == nullptr) return false;
    if (FKeyRef->GetLongValueSource() == nullptr) return true;
    for (int32_t i = 0; i < FKeyRef->GetPartCount(); ++i)
        if (IsBLOBBaseType(FKeyRef->GetPart(i).DataType)) return false;
    return true;
}

void TQVLBTreeIndex::AppendRunEntry(const uint8_t* RecordBuffer, int32_t RecordBufferSize,
                                    const TQVLRecordID& RecordID, std::vector<uint8_t>& Run) {
    TQVLBTreeKeyRef& keyRef = KeyRef();
    const size_t keySize = static_cast<size_t>(keyRef.GetKeySize());
    const size_t at = Run.size();
    // Zero-filled: the bytes a NULL part leaves alone are zero, as on a page.
    Run.resize(at + keySize + BTreeRecordReferenceSize);
    keyRef.MakeKeyFromRecordBuffer(
        RecordBuffer, RecordBufferSize > 0 ? RecordBufferSize : TableRecordBufferSize(),
        Run.data() + at);
    StoreRecordID(Run.data() + at + keySize, RecordID);
}

void TQVLBTreeIndex::DeleteRunEntries(int32_t SessionID, std::vector<uint8_t>& Run) {
    if (Run.empty()) return;
    TWriteScope writing(*this);
    TQVLBTreeKeyRef& keyRef = KeyRef();
    const int32_t keySize = keyRef.GetKeySize();
    const size_t entrySize = static_cast<size_t>(keySize) + BTreeRecordReferenceSize;
    if (Run.size() % entrySize != 0) throw EAssertionFailed("B-tree delete run of broken entries");
    if (GetRootPageNo() == -1) throw EQVLException(20027, msg::IndexEntryNotFound);
    // Equal keys by reference, as a build sorts its runs; records deleted in the order of this
    // index's key (a range of it) come sorted already.
    TQVLBTreeEntryRun run;
    run.KeySize = keySize;
    run.Entries = SortedRunEntries(keyRef, Run, true);
    for (size_t next = 0; next < run.Size();) {
        TRootHold root(*this, GetBTreePageOnPath(SessionID, GetRootPageNo()));
        TQVLKeyPath path;
        const bool deleted = root->DeleteLeafRun(SessionID, run, next, path);
        root.Release();
        if (!deleted) throw EQVLException(20027, msg::IndexEntryNotFound);
    }
    Run.clear();
}

void TQVLBTreeIndex::UpdateRecord(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("B-tree index update without cursor");
    TQVLBTreeKeyRef& keyRef = KeyRef();
    const int32_t size = CursorRecordBufferSize(Cursor);
    TKey oldKey(keyRef);
    TKey newKey(keyRef);
    keyRef.MakeKeyFromRecordBuffer(Cursor->FEditRecordBuffer, size, oldKey.Buffer);
    keyRef.MakeKeyFromRecordBuffer(Cursor->FCurrentRecordBuffer, size, newKey.Buffer);
    if (keyRef.CompareKeys(oldKey.Buffer, newKey.Buffer) == 0) return;
    const int32_t sessionID = CursorSessionID(Cursor);
    DeleteEntry(sessionID, oldKey.Buffer, Cursor->CurrentRecordID);
    InsertEntry(sessionID, newKey.Buffer, Cursor->CurrentRecordID);
}

bool TQVLBTreeIndex::FindByConditionFromRoot(int32_t SessionID, bool First, const void* Key,
                                             TQVLSearchCondition Operator, TQVLKeyPath& Position) {
    TRootHold root(*this, GetBTreePage(SessionID, GetRootPageNo()));
    const bool found = root->FindByCondition(SessionID, First, Key, Operator, Position);
    root.Release();
    return found;
}

bool TQVLBTreeIndex::CanInsertRecord(int32_t SessionID, const uint8_t* RecordBuffer) {
    if (GetRootPageNo() == -1 || !(FIndexDef->FPrimary || FIndexDef->FUnique)) return true;
    TQVLBTreeKeyRef& keyRef = KeyRef();
    TKey key(keyRef);
    keyRef.MakeKeyFromRecordBuffer(RecordBuffer, TableRecordBufferSize(), key.Buffer);
    TCompareCount all(keyRef, keyRef.GetPartCount());
    // A key above every key of the tree (keys arriving in ascending order) has no equal: above
    // the rightmost leaf's last key as the last insert there left it, or as the leaf holds it.
    if (KeyAboveHeldLastKey(SessionID, key.Buffer)) return true;
    if (const int32_t pageNo = RightmostLeaf(SessionID); pageNo >= 0) {
        TPageView leaf(*this, FetchBTreePage(SessionID, pageNo, false));
        if (leaf->GetIsLeaf() && leaf->GetLeafController().KeyAboveRightmost(key.Buffer))
            return true;
    }
    TQVLKeyPath path;
    return !FindByConditionFromRoot(SessionID, true, key.Buffer, scEqual, path);
}

bool TQVLBTreeIndex::CanUpdateRecord(int32_t SessionID, const uint8_t* OldRecordBuffer,
                                     const uint8_t* NewRecordBuffer) {
    TQVLBTreeKeyRef& keyRef = KeyRef();
    const int32_t size = TableRecordBufferSize();
    TKey oldKey(keyRef);
    TKey newKey(keyRef);
    keyRef.MakeKeyFromRecordBuffer(OldRecordBuffer, size, oldKey.Buffer);
    keyRef.MakeKeyFromRecordBuffer(NewRecordBuffer, size, newKey.Buffer);
    int32_t difference = 0;
    {
        TCompareCount all(keyRef, keyRef.GetPartCount());
        difference = keyRef.CompareKeys(oldKey.Buffer, newKey.Buffer);
    }
    return difference == 0 || CanInsertRecord(SessionID, NewRecordBuffer);
}

int32_t TQVLBTreeIndex::CompareRecordBuffersByIndex(const uint8_t* Buffer1, const uint8_t* Buffer2,
                                                    int32_t IndexFieldCount) {
    TQVLBTreeKeyRef& keyRef = KeyRef();
    const int32_t size = TableRecordBufferSize();
    TKey key1(keyRef, false);
    TKey key2(keyRef, false);
    keyRef.MakeKeyFromRecordBuffer(Buffer1, size, key1.Buffer);
    keyRef.MakeKeyFromRecordBuffer(Buffer2, size, key2.Buffer);
    TCompareCount count(keyRef, IndexFieldCount);
    return keyRef.CompareKeys(key1.Buffer, key2.Buffer);
}

int32_t TQVLBTreeIndex::CompareConditions(const TQVLScanSearchCondition* Condition1,
                                          const TQVLScanSearchCondition*) {
    if (Condition1 == nullptr) return 0;
    switch (Condition1->Condition) {
    case scGreater:
    case scGreaterEqual:
        return -1;
    case scLower:
    case scLowerEqual:
        return 1;
    default:
        return 0;
    }
}

// ---- Positions ------------------------------------------------------------------------------

std::unique_ptr<TQVLCursorIndexPosition> TQVLBTreeIndex::CreateIndexPosition() {
    return std::make_unique<TQVLBTreeIndexPosition>();
}

void TQVLBTreeIndex::FreeIndexPosition(std::unique_ptr<TQVLCursorIndexPosition>& IndexPosition) {
    IndexPosition.reset();
}

bool TQVLBTreeIndex::FindRecordPath(int32_t SessionID, const TQVLRecordID& RecordID,
                                    const uint8_t* RecordBuffer, TQVLKeyPath& Position) {
    if (GetRootPageNo() == -1) return false;
    Position.Clear();
    TQVLBTreeKeyRef& keyRef = KeyRef();
    TKey key(keyRef);
    keyRef.MakeKeyFromRecordBuffer(RecordBuffer, TableRecordBufferSize(), key.Buffer);
    uint8_t reference[BTreeRecordReferenceSize];
    StoreRecordID(reference, RecordID);
    TRootHold root(*this, GetBTreePage(SessionID, GetRootPageNo()));
    const bool found = root->FindEntry(SessionID, key.Buffer, reference, Position);
    root.Release();
    if (!found) Position.Clear();
    return found;
}

bool TQVLBTreeIndex::GetIndexPosition(int32_t SessionID, const TQVLRecordID& RecordID,
                                      const uint8_t* RecordBuffer,
                                      TQVLCursorIndexPosition* IndexPosition) {
    auto* position = dynamic_cast<TQVLBTreeIndexPosition*>(IndexPosition);
    if (position == nullptr) throw EAssertionFailed("B-tree index: not a B-tree index position");
    if (GetRootPageNo() == -1) return false;
    return FindRecordPath(SessionID, RecordID, RecordBuffer, *position);
}

int32_t
TQVLBTreeIndex::CompareRecordPositionsInIndex(const TQVLCursorIndexPosition* RecordPosition1,
                                              const TQVLCursorIndexPosition* RecordPosition2) {
    if (RecordPosition1 == nullptr) throw EQVLException(10384, msg::NilPointerOccured);
    if (RecordPosition2 == nullptr) throw EQVLException(10385, msg::NilPointerOccured);
    auto* p1 = dynamic_cast<const TQVLBTreeIndexPosition*>(RecordPosition1);
    auto* p2 = dynamic_cast<const TQVLBTreeIndexPosition*>(RecordPosition2);
    if (p1 == nullptr || p2 == nullptr)
        throw EAssertionFailed("B-tree index: not a B-tree index position");
    return static_cast<const TQVLKeyPath&>(*p1).Compare(*p2);
}

// ---- Key path moves -------------------------------------------------------------------------

bool TQVLBTreeIndex::GetFirstKeyPath(int32_t SessionID, TQVLKeyPath& Position) {
    Position.Clear();
    if (GetRootPageNo() == -1) return false;
    TRootHold root(*this, GetBTreePage(SessionID, GetRootPageNo()));
    const bool found = root->GetFirstPosition(SessionID, Position);
    root.Release();
    if (!found) Position.Clear();
    return found;
}

bool TQVLBTreeIndex::GetLastKeyPath(int32_t SessionID, TQVLKeyPath& Position) {
    Position.Clear();
    if (GetRootPageNo() == -1) return false;
    TRootHold root(*this, GetBTreePage(SessionID, GetRootPageNo()));
    const bool found = root->GetLastPosition(SessionID, Position);
    root.Release();
    if (!found) Position.Clear();
    return found;
}

bool TQVLBTreeIndex::GetNextKeyPath(int32_t SessionID, TQVLKeyPath& Position) {
    if (Position.Count <= 0) throw EQVLException(20069, msg::IndexInvalidPosition);
    int32_t level = Position.Count - 1;
    // Within the leaf: nothing to fetch, nothing that can fail.
    TQVLKeyPathItem& leaf = Position.Items[static_cast<size_t>(level)];
    if (leaf.EntryNo < leaf.EntryCount - 1) {
        ++leaf.EntryNo;
        return true;
    }
    while (level >= 0 && Position.Items[static_cast<size_t>(level)].EntryNo >=
                             Position.Items[static_cast<size_t>(level)].EntryCount - 1)
        --level;
    if (level < 0) return false;
    // Worked on a copy: a failed move leaves the position as it was.
    TQVLKeyPath moved;
    moved.Assign(Position);
    ++moved.Items[static_cast<size_t>(level)].EntryNo;
    for (int32_t l = level + 1; l < moved.Count; ++l) {
        TQVLKeyPathItem& item = moved.Items[static_cast<size_t>(l)];
        int32_t right = -1;
        {
            TPageView page(*this, GetBTreePage(SessionID, item.PageNo));
            right = page->GetRightPageNo();
        }
        if (right == -1) throw EQVLException(20070, msg::IndexInvalidPageNumber);
        TPageView page(*this, GetBTreePage(SessionID, right));
        if (page->GetEntryCount() <= 0) RaiseCorrupted(right);
        item = {right, 0, page->GetEntryCount()};
    }
    Position.Assign(moved);
    return true;
}

bool TQVLBTreeIndex::GetPriorKeyPath(int32_t SessionID, TQVLKeyPath& Position) {
    if (Position.Count <= 0) throw EQVLException(20069, msg::IndexInvalidPosition);
    int32_t level = Position.Count - 1;
    TQVLKeyPathItem& leaf = Position.Items[static_cast<size_t>(level)];
    if (leaf.EntryNo > 0) {
        --leaf.EntryNo;
        return true;
    }
    while (level >= 0 && Position.Items[static_cast<size_t>(level)].EntryNo <= 0)
        --level;
    if (level < 0) return false;
    TQVLKeyPath moved;
    moved.Assign(Position);
    --moved.Items[static_cast<size_t>(level)].EntryNo;
    for (int32_t l = level + 1; l < moved.Count; ++l) {
        TQVLKeyPathItem& item = moved.Items[static_cast<size_t>(l)];
        int32_t left = -1;
        {
            TPageView page(*this, GetBTreePage(SessionID, item.PageNo));
            left = page->GetLeftPageNo();
        }
        if (left == -1) throw EQVLException(20071, msg::IndexInvalidPageNumber);
        TPageView page(*this, GetBTreePage(SessionID, left));
        if (page->GetEntryCount() <= 0) RaiseCorrupted(left);
        item = {left, page->GetEntryCount() - 1, page->GetEntryCount()};
    }
    Position.Assign(moved);
    return true;
}

bool TQVLBTreeIndex::MoveKeyPath(int32_t SessionID, bool Restart, TQVLKeyPath& Position,
                                 bool GoForward) {
    if (Restart)
        return GoForward ? GetFirstKeyPath(SessionID, Position)
                         : GetLastKeyPath(SessionID, Position);
    return GoForward ? GetNextKeyPath(SessionID, Position) : GetPriorKeyPath(SessionID, Position);
}

bool TQVLBTreeIndex::IsKeyPathValid(int32_t SessionID, TQVLKeyPath& Position,
                                    const TQVLRecordID& RecordID) {
    if (Position.Count <= 0 || Position.Count > MaxKeyPathLevels ||
        Position.Items[0].PageNo != GetRootPageNo())
        return false;
    try {
        for (int32_t level = 0; level < Position.Count; ++level) {
            TQVLKeyPathItem& item = Position.Items[static_cast<size_t>(level)];
            const bool leafLevel = level == Position.Count - 1;
            TPageView page(*this, GetBTreePage(SessionID, item.PageNo));
            const int32_t n = page->GetEntryCount();
            if (page->GetIsLeaf() != leafLevel || n > page->GetEntryCapacity() ||
                item.EntryNo < 0 || item.EntryNo >= n)
                return false;
            const uint8_t* reference = page->GetPReference(item.EntryNo);
            if (leafLevel) {
                if (page->GetKeyPrefixSize() != KeyRef().GetKeySize()) return false;
                const TQVLRecordID held = LoadRecordID(reference);
                if (held.PageNo != RecordID.PageNo || held.PageItemNo != RecordID.PageItemNo)
                    return false;
            } else if (LoadLE<int32_t>(reference) !=
                       Position.Items[static_cast<size_t>(level) + 1].PageNo) {
                return false;
            }
            item.EntryCount = n;
        }
    } catch (const EQVLException&) {
        // A page that no longer exists: the search from the root decides.
        return false;
    }
    return true;
}

TQVLRecordID TQVLBTreeIndex::GetReferenceAtPosition(int32_t SessionID,
                                                    const TQVLKeyPath& Position) {
    if (Position.Count <= 0) throw EQVLException(20068, msg::IndexInvalidPosition);
    const TQVLKeyPathItem& item = Position.GetItem(Position.Count - 1);
    TPageView page(*this, GetBTreePage(SessionID, item.PageNo));
    return ReferenceInLeaf(page->GetPage(), item);
}

TQVLRecordID TQVLBTreeIndex::WalkReference(int32_t SessionID, TQVLKeyPath& Position,
                                            uint64_t Changes, uint64_t Shared, uint32_t State) {
    if (Position.Count <= 0) throw EQVLException(20068, msg::IndexInvalidPosition);
    const TQVLKeyPathItem& item = Position.GetItem(Position.Count - 1);
    TQVLKeyPath::TLeafReferences& refs = Position.LeafReferences;
    // The copy serves while the tree is as it was when the leaf was copied: no change of the
    // index, of the shared pages or of the table's state since.
    if (refs.PageNo == item.PageNo && refs.ChangeStamp == Changes &&
        refs.SharedStamp == Shared && refs.StateStamp == State &&
        item.EntryCount == static_cast<int32_t>(refs.References.size()) && item.EntryNo >= 0 &&
        item.EntryNo < item.EntryCount)
        return refs.References[static_cast<size_t>(item.EntryNo)];
    TPageView page(*this, GetBTreePage(SessionID, item.PageNo));
    const TQVLRecordID id = ReferenceInLeaf(page->GetPage(), item);
    if (refs.LastRead != item.PageNo) {
        // A single read from a leaf (a seek) copies nothing.
        refs.LastRead = item.PageNo;
        refs.PageNo = -1;
        return id;
    }
    // A second read in a row from the leaf: a walk. Its references are copied once.
    const int32_t n = page->GetEntryCount();
    refs.PageNo = -1;
    if (n != item.EntryCount) return id;
    refs.References.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        refs.References[static_cast<size_t>(i)] = LoadRecordID(page->GetPReference(i));
    refs.PageNo = item.PageNo;
    refs.ChangeStamp = Changes;
    refs.SharedStamp = Shared;
    refs.StateStamp = State;
    return id;
}

TQVLRecordID TQVLBTreeIndex::ReferenceInLeaf(TQVLPage* Page, const TQVLKeyPathItem& Item) {
    const TQVLBTreePage page(this, &KeyRef(), Page);
    if (!page.GetIsLeaf() || page.GetKeyPrefixSize() != KeyRef().GetKeySize())
        RaiseCorrupted(Item.PageNo);
    if (Item.EntryNo < 0 || Item.EntryNo >= page.GetEntryCount())
        throw EQVLException(20068, msg::IndexInvalidPosition);
    return LoadRecordID(page.GetPReference(Item.EntryNo));
}

namespace {
// Where a B-tree page's header keeps its entry count (TQVLBTreePage::GetEntryCount).
constexpr int32_t LeafEntryCountOffset = 14;
} // namespace

TQVLRecordID TQVLBTreeIndex::GetScanReference(int32_t SessionID, TQVLBTreeSearchInfo& SI) {
    const TQVLKeyPath& position = SI.Position;
    if (position.Count <= 0) throw EQVLException(20068, msg::IndexInvalidPosition);
    const TQVLKeyPathItem& item = position.GetItem(position.Count - 1);
    TQVLPage* leaf = HeldLeaf(SessionID, SI);
    const uint8_t* buffer = leaf != nullptr ? leaf->GetPageBuffer() : nullptr;
    if (buffer == nullptr || buffer != SI.LeafBuffer ||
        LoadLE<uint16_t>(buffer + LeafEntryCountOffset) != SI.LeafEntryCount) {
        // A leaf taken afresh: checked as ReferenceInLeaf checks it, and its layout kept.
        SI.LeafBuffer = nullptr;
        const TQVLBTreePage page(this, &KeyRef(), leaf);
        if (!page.GetIsLeaf() || page.GetKeyPrefixSize() != KeyRef().GetKeySize())
            RaiseCorrupted(item.PageNo);
        if (item.EntryNo < 0 || item.EntryNo >= page.GetEntryCount())
            throw EQVLException(20068, msg::IndexInvalidPosition);
        const TQVLRecordID id = LoadRecordID(page.GetPReference(item.EntryNo));
        const int32_t size = page.GetEntrySize();
        const int32_t offset = BTreePageHeaderSize + page.GetPagePrefixSize();
        const int32_t count = page.GetEntryCount();
        // Only a leaf whose entries all lie inside the page is read directly.
        if (size > 0 && int64_t{offset} + int64_t{count} * size <= leaf->GetPageSize()) {
            SI.LeafBuffer = page.GetPageBuffer();
            SI.LeafEntriesOffset = offset;
            SI.LeafEntrySize = size;
            SI.LeafKeyPrefixSize = page.GetKeyPrefixSize();
            SI.LeafEntryCount = count;
        }
        return id;
    }
    if (item.EntryNo < 0 || item.EntryNo >= SI.LeafEntryCount)
        throw EQVLException(20068, msg::IndexInvalidPosition);
    return LoadRecordID(buffer + SI.LeafEntriesOffset +
                        int64_t{item.EntryNo} * SI.LeafEntrySize + SI.LeafKeyPrefixSize);
}

TQVLPage* TQVLBTreeIndex::HeldLeaf(int32_t SessionID, TQVLBTreeSearchInfo& SI) {
    const TQVLKeyPathItem& item = SI.Position.GetItem(SI.Position.Count - 1);
    TQVLTableCache& cache = CacheOf(LTableData);
    const uint32_t state = StateOf(LTableData);
    TQVLPage* held = SI.Leaf.Get();
    // A fetch would give the held page itself while the session changes nothing behind the
    // cache (no private pages shadow it) and the page is still the current shared one: not
    // dropped, not taken private by a change, of the table's stamp.
    const bool current = held != nullptr && held->GetPageNo() == item.PageNo &&
                         cache.GetActiveSessionID() != SessionID && !held->GetDeleted() &&
                         !held->GetUpdated() && held->GetStateType() == dbstIndex &&
                         held->GetState() == state;
    if (!current) {
        SI.LeafBuffer = nullptr;
        SI.Leaf = TQVLPageHandle();
        SI.Leaf = cache.GetPage(SessionID, item.PageNo, dbstIndex, state, true, false, false);
    }
    return SI.Leaf.Get();
}

namespace {

// Whether the leaf entry Entry meets Condition on Key (compared as the key ref's compare count
// says); False for a condition that bounds nothing.
bool EntryMeets(const TQVLBTreeKeyRef& KeyRef, const void* Key, const void* Entry,
                TQVLSearchCondition Condition) {
    const int32_t c = KeyRef.CompareKeys(Key, Entry); // > 0: the entry is below the key
    switch (Condition) {
    case scEqual:
        return c == 0;
    case scLower:
        return c > 0;
    case scLowerEqual:
        return c >= 0;
    case scGreater:
        return c < 0;
    case scGreaterEqual:
        return c <= 0;
    default:
        return false;
    }
}

// Entries walked past a scan's start before the end is searched for within the leaf.
constexpr int32_t MaxEndWalk = 8;

} // namespace

bool TQVLBTreeIndex::FindEndInStartLeaf(int32_t SessionID, bool GoForward,
                                        TQVLBTreeSearchInfo& SI,
                                        const TQVLScanSearchCondition& C) {
    const TQVLKeyPath& start = SI.Position;
    if (start.Count <= 0 || GetRootPageNo() == -1) return false;
    TQVLKeyPath& end = *SI.EndPosition;
    end.Clear();
    for (int32_t level = 0; level + 1 < start.Count; ++level) {
        const TQVLKeyPathItem& item = start.Items[static_cast<size_t>(level)];
        end.AddItem(item.PageNo, item.EntryNo, item.EntryCount);
    }
    TQVLBTreeKeyRef& keyRef = KeyRef();
    TKey key(keyRef);
    keyRef.MakeKeyFromRecordBuffer(C.KeyRecordBuffer, TableRecordBufferSize(), key.Buffer);
    TCompareCount count(keyRef, C.KeyFieldCount);
    TQVLBTreePage leaf(this, &keyRef, HeldLeaf(SessionID, SI));
    const int32_t n = leaf.GetEntryCount();
    if (!leaf.GetIsLeaf()) {
        end.Clear();
        return false;
    }
    // The checks the search within the leaf makes before it reads an entry.
    if (leaf.GetKeyPrefixSize() != keyRef.GetKeySize() || leaf.GetEntrySize() <= 0 ||
        n > leaf.GetEntryCapacity())
        RaiseCorrupted(leaf.GetPageNo());
    // Walk on from the start while the entries meet the condition: the first one past it that
    // does not ends the range (entries are in key order). A lookup of a key held once stops at
    // the next entry; a longer run goes on to the search within the leaf.
    const TQVLKeyPathItem& at = start.Items[static_cast<size_t>(start.Count - 1)];
    int32_t p = at.EntryNo;
    // Every entry lies in the page (the walk stays below the count): the layout is worked out
    // once.
    const uint8_t* entries = n > 0 && n <= leaf.GetAddressableEntries() ? leaf.GetPKey(0) : nullptr;
    const int64_t entrySize = leaf.GetEntrySize();
    if (entries != nullptr && p >= 0 && p < n &&
        EntryMeets(keyRef, key.Buffer, entries + p * entrySize, C.Condition)) {
        for (int32_t step = 0; step < MaxEndWalk; ++step) {
            const int32_t next = GoForward ? p + 1 : p - 1;
            // Every entry from the start to the edge of the leaf meets it: the range may go on
            // in the next leaf.
            if (next < 0 || next >= n) {
                end.Clear();
                return false;
            }
            if (!EntryMeets(keyRef, key.Buffer, entries + next * entrySize, C.Condition)) {
                end.AddItem(at.PageNo, p, n);
                return true;
            }
            p = next;
        }
    }
    if (leaf.FindByCondition(SessionID, !GoForward, key.Buffer, C.Condition, end)) {
        // Entries are in key order: an entry past the found one (in the scan's direction) in
        // the same leaf that fails the condition makes the found one the last of the whole
        // index.
        const int32_t last = end.Items[static_cast<size_t>(end.Count - 1)].EntryNo;
        if (GoForward ? last < n - 1 : last > 0) return true;
    }
    end.Clear();
    return false;
}

// ---- Navigation -----------------------------------------------------------------------------

void TQVLBTreeIndex::GetRecordBuffer(int32_t SessionID, TQVLNavigationInfo& NavigationInfo) {
    TQVLNavigationInfo& N = NavigationInfo;
    if (N.GetRecordMode == grmCurrent)
        throw EQVLException(20053, msg::InvalidGetRecordModeForIndex);
    if (GetRootPageNo() == -1) {
        N.GetRecordResult = grrEOF;
        return;
    }
    // What this read sees of the tree, taken before any page is read. A session with private
    // pages in the cache reads through them: its paths are always checked against the pages.
    TQVLTableCache& cache = CacheOf(LTableData);
    const uint64_t changes = FChangeCount.load(std::memory_order_acquire);
    const uint64_t shared = cache.GetSharedChangeCount();
    const uint32_t state = StateOf(LTableData);
    const bool readsShared = cache.GetActiveSessionID() != SessionID;
    // The session's kept path itself is used and given back (cleared when the read ends
    // elsewhere than on a record).
    std::unique_ptr<TQVLKeyPath> path =
        FKeyPathCache->TakeKeyPath(SessionID, N.RecordID, N.FirstPosition || N.LastPosition);
    struct TGiveBack {
        TQVLKeyPathCache& Cache;
        int32_t SessionID;
        TQVLNavigationInfo& N;
        std::unique_ptr<TQVLKeyPath>& Path;
        bool OnRecord = false;
        ~TGiveBack() {
            if (!OnRecord) Path->Clear();
            try {
                Cache.KeepKeyPath(SessionID, N.RecordID, std::move(Path));
            } catch (...) {
            }
        }
    } giveBack{*FKeyPathCache, SessionID, N, path};
    bool found = false;
    bool moved = false;
    if (N.FirstPosition) {
        found = GetFirstKeyPath(SessionID, *path);
        moved = true;
    } else if (N.LastPosition) {
        found = GetLastKeyPath(SessionID, *path);
        moved = true;
    } else {
        // A kept path names pages that another session's commit may have changed since: it is
        // checked against them unless nothing changed since it was known to agree.
        const bool trusted = readsShared && path->Count > 0 && path->ChangeStamp == changes &&
                             path->SharedStamp == shared && path->StateStamp == state &&
                             path->Items[0].PageNo == GetRootPageNo();
        if (!trusted) {
            // The stored image of the record the move starts from, so that a search for its
            // path starts from its key as stored now. When the record is gone (another session
            // removed it) the buffer keeps the key the cursor last read, and the move goes on
            // from there.
            TQVLBaseRecordManager* records = LTableData->GetRecordManager();
            if (records == nullptr) throw EAssertionFailed("B-tree index without record manager");
            TQVLNavigationInfo current = N;
            current.GetRecordMode = grmCurrent;
            records->GetRecordBuffer(current);
        }
        found = (path->Count > 0 && (trusted || IsKeyPathValid(SessionID, *path, N.RecordID))) ||
                FindRecordPath(SessionID, N.RecordID, N.RecordBuffer, *path);
        if (found) {
            moved = N.GetRecordMode == grmNext ? GetNextKeyPath(SessionID, *path)
                                               : GetPriorKeyPath(SessionID, *path);
        } else {
            // The entry the cursor stood on is gone (another session removed its record): the
            // move goes on from where the key the cursor still holds sorts.
            found = true;
            moved = FindKeyNeighbour(SessionID, N.RecordBuffer, N.GetRecordMode == grmNext, *path);
        }
    }
    if (!found) {
        N.GetRecordResult = grrError;
        return;
    }
    TQVLBaseRecordManager* records = LTableData->GetRecordManager();
    if (records == nullptr) throw EAssertionFailed("B-tree index without record manager");
    const TQVLGetRecordMode mode = N.GetRecordMode;
    // An entry whose record this session cannot read (another session's open transaction
    // deleted it) is passed over: the records beyond it are still there. Every step moves the
    // path on, so the walk ends at the last entry at the latest.
    for (;;) {
        if (!moved) {
            if (mode == grmNext) {
                N.GetRecordResult = grrEOF;
                N.LastPosition = true;
                N.FirstPosition = false;
            } else {
                N.GetRecordResult = grrBOF;
                N.FirstPosition = true;
                N.LastPosition = false;
            }
            return;
        }
        N.GetRecordResult = grrOK;
        N.FirstPosition = false;
        N.LastPosition = false;
        N.RecordID = readsShared ? WalkReference(SessionID, *path, changes, shared, state)
                                 : GetReferenceAtPosition(SessionID, *path);
        N.GetRecordMode = grmCurrent;
        try {
            records->GetRecordBuffer(N);
        } catch (...) {
            N.GetRecordMode = mode;
            throw;
        }
        N.GetRecordMode = mode;
        if (N.GetRecordResult != grrError) break;
        // From the first position onwards, from the last backwards.
        moved =
            mode == grmNext ? GetNextKeyPath(SessionID, *path) : GetPriorKeyPath(SessionID, *path);
    }
    if (N.GetRecordResult == grrOK) {
        giveBack.OnRecord = true;
        path->ChangeStamp = readsShared ? changes : 0;
        path->SharedStamp = shared;
        path->StateStamp = state;
    }
}

bool TQVLBTreeIndex::FindKeyNeighbour(int32_t SessionID, const uint8_t* RecordBuffer,
                                      bool GoForward, TQVLKeyPath& Position) {
    Position.Clear();
    if (GetRootPageNo() == -1 || RecordBuffer == nullptr) return false;
    TQVLBTreeKeyRef& keyRef = KeyRef();
    TKey key(keyRef);
    keyRef.MakeKeyFromRecordBuffer(RecordBuffer, TableRecordBufferSize(), key.Buffer);
    TCompareCount all(keyRef, keyRef.GetPartCount());
    const bool found = FindByConditionFromRoot(SessionID, GoForward, key.Buffer,
                                               GoForward ? scGreaterEqual : scLowerEqual, Position);
    if (!found) Position.Clear();
    return found;
}

// ---- Record numbers -------------------------------------------------------------------------

int64_t TQVLBTreeIndex::GetRecNoByRecordID(int32_t SessionID, const TQVLRecordID& RecordID,
                                           const uint8_t* RecordBuffer, TQVLRecordBitmap* Bitmap) {
    TQVLKeyPath path;
    if (!FindRecordPath(SessionID, RecordID, RecordBuffer, path)) return -1;
    const bool filtered = BitmapActive(Bitmap);
    const TQVLKeyPathItem& leaf = path.GetItem(path.Count - 1);
    std::unordered_set<int32_t> seen;
    int64_t result = 0;
    int32_t pageNo = leaf.PageNo;
    bool first = true;
    while (pageNo != -1) {
        // A left link that runs in a circle would count for ever.
        if (!seen.insert(pageNo).second) RaiseCorrupted(pageNo);
        TPageView page(*this, GetBTreePage(SessionID, pageNo));
        CheckLeaf(*page, KeyRef(), pageNo);
        const int32_t n = page->GetEntryCount();
        const int32_t last = first ? std::min(leaf.EntryNo, n - 1) : n - 1;
        if (filtered) {
            for (int32_t i = 0; i <= last; ++i)
                if (Bitmap->IsRecordVisible(LoadRecordID(page->GetPReference(i)))) ++result;
        } else {
            result += last + 1;
        }
        pageNo = page->GetLeftPageNo();
        first = false;
    }
    return result;
}

TQVLRecordID TQVLBTreeIndex::GetRecordIDByRecNo(int32_t SessionID, int64_t RecNo,
                                                TQVLRecordBitmap* Bitmap) {
    if (RecNo < 1) throw ERangeError();
    TQVLKeyPath path;
    if (!GetFirstKeyPath(SessionID, path))
        throw EQVLException(20074, msg::CannotRetrieveFromEmptyIndex);
    const bool filtered = BitmapActive(Bitmap);
    std::unordered_set<int32_t> seen;
    int64_t passed = 0;
    int32_t pageNo = path.GetItem(path.Count - 1).PageNo;
    while (pageNo != -1) {
        if (!seen.insert(pageNo).second) RaiseCorrupted(pageNo);
        TPageView page(*this, GetBTreePage(SessionID, pageNo));
        CheckLeaf(*page, KeyRef(), pageNo);
        const int32_t n = page->GetEntryCount();
        if (filtered) {
            for (int32_t i = 0; i < n; ++i) {
                const TQVLRecordID id = LoadRecordID(page->GetPReference(i));
                if (Bitmap->IsRecordVisible(id) && ++passed == RecNo) return id;
            }
        } else if (passed + n >= RecNo) {
            return LoadRecordID(page->GetPReference(static_cast<int32_t>(RecNo - 1 - passed)));
        } else {
            passed += n;
        }
        pageNo = page->GetRightPageNo();
    }
    throw EQVLException(20075, msg::RecNoGreaterThanRecordCount);
}

// ---- Index scans ----------------------------------------------------------------------------

std::unique_ptr<TQVLIndexSearchInfo> TQVLBTreeIndex::CreateSearchInfo() {
    return std::make_unique<TQVLBTreeSearchInfo>();
}

void TQVLBTreeIndex::FreeSearchInfo(std::unique_ptr<TQVLIndexSearchInfo>& SearchInfo) {
    SearchInfo.reset();
}

bool TQVLBTreeIndex::FindByScanCondition(int32_t SessionID, bool First,
                                         const TQVLScanSearchCondition& C, TQVLKeyPath& Position) {
    Position.Clear();
    if (GetRootPageNo() == -1) return false;
    TQVLBTreeKeyRef& keyRef = KeyRef();
    TKey key(keyRef);
    keyRef.MakeKeyFromRecordBuffer(C.KeyRecordBuffer, TableRecordBufferSize(), key.Buffer);
    TCompareCount count(keyRef, C.KeyFieldCount);
    const bool found = FindByConditionFromRoot(SessionID, First, key.Buffer, C.Condition, Position);
    if (!found) Position.Clear();
    return found;
}

int32_t TQVLBTreeIndex::SeekEqualKey(int32_t SessionID, const TQVLScanSearchCondition& C,
                                     TQVLRecordID& RecordID) {
    if (C.Condition != scEqual || C.KeyRecordBuffer == nullptr) return -1;
    uint8_t reference[TQVLKeyPath::MaxFoundReferenceSize] = {};
    TQVLKeyPath path;
    path.FoundReference = reference;
    if (!FindByScanCondition(SessionID, true, C, path)) return 0;
    // A leaf whose entry could not be copied is read as a scan reads it.
    if (path.FoundReferenceSize != BTreeRecordReferenceSize) return -1;
    RecordID = LoadRecordID(reference);
    return 1;
}

bool TQVLBTreeIndex::FindStartPosition(int32_t SessionID, bool Restart, TQVLBTreeSearchInfo& SI,
                                       const TQVLRecordID& RecordID, const uint8_t* RecordBuffer,
                                       const TQVLScanSearchCondition* StartScanCondition,
                                       bool GoForward) {
    SI.StayOnPosition = false;
    if (StartScanCondition != nullptr) {
        if (!FindByScanCondition(SessionID, GoForward, *StartScanCondition, SI.Position))
            return false;
        if (Restart) return true;
        // Resuming from a record: before the start of the range, the next step lands on the
        // start; inside it, on the record after it.
        TQVLKeyPath resume;
        if (!FindRecordPath(SessionID, RecordID, RecordBuffer, resume)) return false;
        const int32_t order = resume.Compare(SI.Position);
        if ((GoForward && order < 0) || (!GoForward && order > 0))
            SI.StayOnPosition = true;
        else
            SI.Position.Assign(resume);
        return true;
    }
    if (Restart) return MoveKeyPath(SessionID, true, SI.Position, GoForward);
    return FindRecordPath(SessionID, RecordID, RecordBuffer, SI.Position);
}

bool TQVLBTreeIndex::FindEndPosition(int32_t SessionID, bool GoForward, TQVLBTreeSearchInfo& SI,
                                     const TQVLScanSearchCondition* EndScanCondition,
                                     const TQVLScanSearchCondition* StartScanCondition) {
    const TQVLScanSearchCondition* C =
        EndScanCondition != nullptr ? EndScanCondition : StartScanCondition;
    if (C == nullptr) return true;
    SI.EndPosition = std::make_unique<TQVLKeyPath>();
    // Most ranges end in the leaf they start in (a key lookup always does): found there, the
    // end needs no second descent from the root.
    if (FindEndInStartLeaf(SessionID, GoForward, SI, *C)) return true;
    return FindByScanCondition(SessionID, !GoForward, *C, *SI.EndPosition);
}

bool TQVLBTreeIndex::FindRecord(int32_t SessionID, bool Restart, bool GoForward,
                                const TQVLScanSearchCondition* StartScanCondition,
                                const TQVLScanSearchCondition* EndScanCondition,
                                uint8_t* RecordBuffer, TQVLRecordID& RecordID,
                                TQVLIndexSearchInfo* SearchInfo) {
    if (SearchInfo == nullptr) throw EQVLException(20077, msg::ScanPointerIsNil);
    // Asked once a key of a walk: the exact type, without a cast's search of the hierarchy.
    auto* si = typeid(*SearchInfo) == typeid(TQVLBTreeSearchInfo)
                   ? static_cast<TQVLBTreeSearchInfo*>(SearchInfo)
                   : nullptr;
    if (si == nullptr || (Restart && si->Started))
        throw EQVLException(20078, msg::IndexInvalidParams);
    TQVLBTreeSearchInfo& SI = *si;
    bool ok = true;
    if (Restart || !SI.Started)
        ok = FindStartPosition(SessionID, Restart, SI, RecordID, RecordBuffer, StartScanCondition,
                               GoForward);
    if (ok && !SI.Started) {
        // An equality found from the root stands on an entry equal to the key (the first, or
        // the last going backwards): the first record is in the range whatever its end.
        const TQVLScanSearchCondition* start = StartScanCondition;
        if (Restart && EndScanCondition == nullptr && start != nullptr &&
            start->Condition == scEqual && start->KeyRecordBuffer != nullptr)
            SI.EndPending = true;
        else
            ok = FindEndPosition(SessionID, GoForward, SI, EndScanCondition, StartScanCondition);
    }
    if (ok && !Restart && SI.EndPending) {
        // Looked for from the current entry, before the step leaves it.
        SI.EndPending = false;
        ok = FindEndPosition(SessionID, SI.GoForward, SI, EndScanCondition, StartScanCondition);
    }
    if (ok && !Restart) {
        if (SI.StayOnPosition)
            SI.StayOnPosition = false;
        else
            ok = MoveKeyPath(SessionID, false, SI.Position, GoForward);
    }
    if (ok && SI.EndPosition != nullptr) {
        const int32_t order = SI.Position.Compare(*SI.EndPosition);
        ok = GoForward ? order <= 0 : order >= 0;
    }
    if (!ok) {
        SI.LeafBuffer = nullptr;
        SI.Leaf = TQVLPageHandle();
        return false;
    }
    RecordID = GetScanReference(SessionID, SI);
    if (!SI.Started) {
        SI.GoForward = GoForward;
        SI.Started = true;
    }
    return true;
}

int32_t TQVLBTreeIndex::TakeFollowingRecords(int32_t SessionID, TQVLIndexSearchInfo* SearchInfo,
                                             TQVLRecordID* Out, int32_t Max) {
    auto* si = SearchInfo != nullptr && typeid(*SearchInfo) == typeid(TQVLBTreeSearchInfo)
                   ? static_cast<TQVLBTreeSearchInfo*>(SearchInfo)
                   : nullptr;
    if (si == nullptr || Max <= 0) return 0;
    TQVLBTreeSearchInfo& SI = *si;
    TQVLKeyPath& position = SI.Position;
    // Only a forward scan past its first record, standing where its last record was read.
    if (!SI.Started || !SI.GoForward || SI.EndPending || SI.StayOnPosition ||
        position.Count <= 0 || SI.LeafBuffer == nullptr)
        return 0;
    const int32_t leafLevel = position.Count - 1;
    TQVLKeyPathItem& leaf = position.Items[static_cast<size_t>(leafLevel)];
    // The leaf whose layout was read, still the page a fetch would give and as it was read.
    TQVLPage* held = HeldLeaf(SessionID, SI);
    const uint8_t* buffer = SI.LeafBuffer;
    if (held == nullptr || buffer == nullptr || held->GetPageBuffer() != buffer ||
        LoadLE<uint16_t>(buffer + LeafEntryCountOffset) != SI.LeafEntryCount)
        return 0;
    int32_t last = std::min(leaf.EntryCount, SI.LeafEntryCount) - 1;
    if (SI.EndPosition != nullptr) {
        // As FindRecord compares each step's path with the end's: the first level whose entry
        // differs decides for the whole leaf; with none, the end lies in this leaf.
        const TQVLKeyPath& end = *SI.EndPosition;
        if (end.Count != position.Count) return 0;
        int32_t level = 0;
        for (; level < leafLevel; ++level) {
            const TQVLKeyPathItem& mine = position.Items[static_cast<size_t>(level)];
            const TQVLKeyPathItem& theirs = end.Items[static_cast<size_t>(level)];
            if (mine.PageNo != theirs.PageNo) return 0;
            if (mine.EntryNo != theirs.EntryNo) break;
        }
        if (level < leafLevel) {
            if (position.Items[static_cast<size_t>(level)].EntryNo >
                end.Items[static_cast<size_t>(level)].EntryNo)
                return 0;
        } else {
            const TQVLKeyPathItem& endLeaf = end.Items[static_cast<size_t>(leafLevel)];
            if (endLeaf.PageNo != leaf.PageNo) return 0;
            last = std::min(last, endLeaf.EntryNo);
        }
    }
    int32_t n = 0;
    while (n < Max && leaf.EntryNo >= 0 && leaf.EntryNo < last) {
        ++leaf.EntryNo;
        Out[n++] = LoadRecordID(buffer + SI.LeafEntriesOffset +
                                int64_t{leaf.EntryNo} * SI.LeafEntrySize + SI.LeafKeyPrefixSize);
    }
    return n;
}

int64_t TQVLBTreeIndex::GetApproxRangeRecordCount(int32_t SessionID, int64_t TableRecordCount,
                                                  const TQVLScanSearchCondition* RangeCondition1,
                                                  const TQVLScanSearchCondition* RangeCondition2) {
    if (GetRootPageNo() == -1 || TableRecordCount <= 0) return 0;
    const TQVLScanSearchCondition* lower = RangeCondition1;
    const TQVLScanSearchCondition* upper = RangeCondition2;
    if (lower != nullptr && upper != nullptr) {
        if (CompareConditions(lower, upper) > 0) std::swap(lower, upper);
    } else if (lower != nullptr || upper != nullptr) {
        // One condition: a lower or an upper bound leaves the other end open; any other
        // condition bounds both ends.
        const TQVLScanSearchCondition* only = lower != nullptr ? lower : upper;
        const int32_t side = CompareConditions(only, nullptr);
        lower = side <= 0 ? only : nullptr;
        upper = side >= 0 ? only : nullptr;
    }
    double f1 = 0.0;
    double f2 = 1.0;
    TQVLKeyPath path;
    if (lower != nullptr) {
        if (!FindByScanCondition(SessionID, true, *lower, path)) return 0;
        f1 = path.GetApproxRecNoInPercents();
    }
    if (upper != nullptr) {
        if (!FindByScanCondition(SessionID, false, *upper, path)) return 0;
        f2 = path.GetApproxRecNoInPercents();
    }
    const double estimate = std::round((f2 - f1) * static_cast<double>(TableRecordCount));
    if (!(estimate > 0)) return 0;
    if (estimate >= static_cast<double>(TableRecordCount)) return TableRecordCount;
    return static_cast<int64_t>(estimate);
}

} // namespace qvl
