#include "storage/btree/btree_controllers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/btree/btree_key_path.h"
#include "storage/btree/btree_keys.h"
#include "storage/btree/btree_page.h"

namespace qvl {

namespace {

[[noreturn]] void RaiseCorrupted(int32_t PageNo) {
    throw EQVLException(20026, msg::IndexPageCorrupted, {PageNo});
}

// A page view taken from the page access and given back on every path: Release gives it back
// where a failure may still be reported, the destructor on the way out of a failure.
class TPageHold {
public:
    TPageHold(TQVLBTreePageAccess& Access, std::unique_ptr<TQVLBTreePage> Page)
        : FAccess(Access), FPage(std::move(Page)) {
        if (!FPage) throw EAssertionFailed("B-tree page access returned no page");
    }
    ~TPageHold() {
        if (!FPage) return;
        try {
            FAccess.PutBTreePage(std::move(FPage));
        } catch (...) {
            // The failure that brought us here is the one reported.
        }
    }
    TPageHold(const TPageHold&) = delete;
    TPageHold& operator=(const TPageHold&) = delete;

    TQVLBTreePage* operator->() const noexcept { return FPage.get(); }
    TQVLBTreePage& operator*() const noexcept { return *FPage; }
    void Release() { FAccess.PutBTreePage(std::move(FPage)); }

private:
    TQVLBTreePageAccess& FAccess;
    std::unique_ptr<TQVLBTreePage> FPage;
};

// The stored sizes of a page that this index can work with: the full key of the layout, a
// positive entry size and no more entries than the page holds.
void CheckBTreePage(const TQVLBTreePage& Page) {
    // The entries fit the page: n * EntrySize <= PageSize - EntriesOffset (the capacity's
    // bound without its division).
    const int32_t entrySize = Page.GetEntrySize();
    const int32_t n = Page.GetEntryCount();
    if (Page.GetKeyPrefixSize() != Page.GetKeyRef().GetKeySize() || entrySize <= 0 ||
        (n > 0 && int64_t{n} * entrySize > int64_t{Page.GetPageSize()} - Page.GetEntriesOffset()))
        RaiseCorrupted(Page.GetPageNo());
}

int32_t ReadPageNo(const uint8_t* Reference) noexcept {
    return LoadLE<int32_t>(Reference);
}

std::vector<uint8_t> NodeReference(int32_t PageNo) {
    std::vector<uint8_t> ref(BTreeNodeReferenceSize);
    StoreLE<int32_t>(ref.data(), PageNo);
    return ref;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TQVLBTreePageController: common operations

void TQVLBTreePageController::InsertNodeEntry(int32_t, const void*, const void*, TQVLKeyPath&) {
    throw EQVLException(20020, msg::InternalIndexError);
}

void TQVLBTreePageController::DeleteNodeEntry(int32_t, TQVLKeyPath&, bool) {
    throw EQVLException(20024, msg::InternalIndexError);
}

const TQVLBTreeKeyRef& TQVLBTreePageController::GetKeyRef() const {
    return FPage->GetKeyRef();
}

uint8_t* TQVLBTreePageController::GetPKey(int32_t KeyPosition) const {
    return FPage->GetPKey(KeyPosition);
}

uint8_t* TQVLBTreePageController::GetPReference(int32_t RefPosition) const {
    return FPage->GetPReference(RefPosition);
}

void TQVLBTreePageController::CheckPage() const {
    CheckBTreePage(*FPage);
}

void TQVLBTreePageController::CheckNodeEntries() const {
    if (FPage->GetEntryCount() == 0) RaiseCorrupted(FPage->GetPageNo());
}

TQVLBTreePageAccess& TQVLBTreePageController::Access() const {
    TQVLBTreePageAccess* access = FPage->GetBTreeIndex();
    if (access == nullptr) throw EAssertionFailed("B-tree page without page access");
    return *access;
}

void TQVLBTreePageController::RegisterPage(int32_t SessionID, TQVLBTreePage& Page) const {
    Access().UpdateBTreePage(SessionID, Page);
}

int32_t TQVLBTreePageController::ChildPageNo(int32_t Position) const {
    const int32_t pageNo = ReadPageNo(GetPReference(Position));
    // A child that is the page itself would be walked for ever.
    if (pageNo == FPage->GetPageNo() || pageNo < 0) RaiseCorrupted(FPage->GetPageNo());
    return pageNo;
}

bool TQVLBTreePageController::HasRoomForEntry() const {
    return (int64_t{FPage->GetEntryCount()} + 1) * FPage->GetEntrySize() +
               FPage->GetEntriesOffset() <=
           FPage->GetPageSize();
}

bool TQVLBTreePageController::IsOverflow() const {
    return int64_t{FPage->GetEntryCount()} * FPage->GetEntrySize() + FPage->GetEntriesOffset() >
           FPage->GetPageSize();
}

bool TQVLBTreePageController::IsUnderflow() const {
    return !FPage->GetIsRoot() && int64_t{FPage->GetEntryCount()} * FPage->GetEntrySize() <
                                      (FPage->GetPageSize() - FPage->GetEntriesOffset()) / 2;
}

bool TQVLBTreePageController::CanMergeWith(const TQVLBTreePage& Other) const {
    // An empty page always goes: left in the tree, it would be a node without children or a
    // leaf whose entry 0 a scan would read.
    const int32_t n = FPage->GetEntryCount();
    if (n == 0) return true;
    return (int64_t{n} + Other.GetEntryCount()) * FPage->GetEntrySize() +
               FPage->GetEntriesOffset() <
           Other.GetPageSize();
}

namespace {

// The binary search of FindKeyPosition over entries StartIndex .. N - 1, Compare(entry key)
// giving the order of the searched key against that entry (as CompareKeys(Key, entry)).
template <typename KeyAtFn, typename CompareFn>
int32_t SearchKeys(int32_t StartIndex, int32_t N, int32_t Mode, int32_t& State, KeyAtFn KeyAt,
                   CompareFn Compare) {
    int32_t lo = StartIndex;
    int32_t hi = N - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t c = Compare(KeyAt(mid));
        if (c < 0) {
            hi = mid - 1;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            int32_t result = mid;
            if (Mode == KeySearchFirstEqual) {
                while (result - 1 >= StartIndex && Compare(KeyAt(result - 1)) == 0) --result;
            } else if (Mode == KeySearchLastEqual) {
                while (result + 1 < N && Compare(KeyAt(result + 1)) == 0) ++result;
            }
            State = KeySearchFound;
            return result;
        }
    }
    State = KeySearchNotFound;
    return lo;
}

// The order of a searched key whose first part is the whole number Value (or NULL) against
// an entry's key, read as CompareKeys reads it: NULL first, ties of a key of several parts
// to CompareKeys.
template <typename T>
struct TLeadIntegerOrder {
    const TQVLBTreeKeyRef& KeyRef;
    const uint8_t* Key;
    TQVLBTreeKeyRef::TLeadInteger Lead;
    bool KeyNull;
    T Value;

    int32_t operator()(const uint8_t* Entry) const {
        const bool entryNull = Entry[Lead.Offset] != 0;
        int32_t r;
        if (KeyNull || entryNull) {
            r = KeyNull == entryNull ? 0 : KeyNull ? -1 : 1;
        } else {
            const T v = LoadLE<T>(Entry + Lead.Offset + 1);
            r = Value < v ? -1 : v < Value ? 1 : 0;
        }
        if (r != 0) return Lead.Descending ? -r : r;
        return Lead.Whole ? 0 : KeyRef.CompareKeys(Key, Entry);
    }
};

// The order of a searched key whose first part is a one-byte text against an entry's key, read
// as CompareKeys reads it: NULL first, the texts by CompareKeyText, ties of a key of several
// parts to CompareKeys.
struct TLeadTextOrder {
    const TQVLBTreeKeyRef& KeyRef;
    const uint8_t* Key;
    TQVLBTreeKeyRef::TLeadText Lead;

    int32_t operator()(const uint8_t* Entry) const {
        const bool keyNull = Key[Lead.Offset] != 0;
        const bool entryNull = Entry[Lead.Offset] != 0;
        int32_t r;
        if (keyNull || entryNull)
            r = keyNull == entryNull ? 0 : keyNull ? -1 : 1;
        else
            r = TQVLBTreeKeyRef::CompareKeyText(Key + Lead.Offset + 1, Entry + Lead.Offset + 1,
                                                Lead.Size, Lead.CaseInsensitive);
        if (r != 0) return Lead.Descending ? -r : r;
        return Lead.Whole ? 0 : KeyRef.CompareKeys(Key, Entry);
    }
};

// Calls Body with the cheapest order of Key against an entry's key (as CompareKeys(Key, entry))
// that the key layout allows: its first part read in place for a whole number or a text.
template <typename BodyFn>
auto WithKeyOrder(const TQVLBTreeKeyRef& KeyRef, const void* Key, BodyFn Body) {
    const auto* key = static_cast<const uint8_t*>(Key);
    TQVLBTreeKeyRef::TLeadInteger lead;
    if (KeyRef.LeadInteger(lead)) {
        const bool keyNull = key[lead.Offset] != 0;
        if (lead.Bytes == 4) {
            const int32_t value = keyNull ? 0 : LoadLE<int32_t>(key + lead.Offset + 1);
            return Body(TLeadIntegerOrder<int32_t>{KeyRef, key, lead, keyNull, value});
        }
        const int64_t value = keyNull ? 0 : LoadLE<int64_t>(key + lead.Offset + 1);
        return Body(TLeadIntegerOrder<int64_t>{KeyRef, key, lead, keyNull, value});
    }
    TQVLBTreeKeyRef::TLeadText text;
    if (KeyRef.LeadText(text)) return Body(TLeadTextOrder{KeyRef, key, text});
    return Body([&KeyRef, Key](const uint8_t* Entry) { return KeyRef.CompareKeys(Key, Entry); });
}

} // namespace

int32_t TQVLBTreePageController::FindKeyPosition(const void* Key, int32_t StartIndex, int32_t Mode,
                                                 int32_t& State) const {
    const int32_t n = FPage->GetEntryCount();
    if (n == 0) {
        State = KeySearchPageEmpty;
        return 0;
    }
    const TQVLBTreeKeyRef& keyRef = GetKeyRef();
    // The layout is worked out once for the whole search when every entry lies in the buffer;
    // otherwise each probe goes through the checked accessor, which refuses entries beyond it.
    // Entries that all lie inside the page need no look at the buffer's size (never below a
    // page); only a page holding more asks it.
    const int64_t entrySize = FPage->GetEntrySize();
    const bool inPage = entrySize > 0 && int64_t{FPage->GetEntriesOffset()} + n * entrySize <=
                                             FPage->GetPageSize();
    if (StartIndex >= 0 && (inPage || n <= FPage->GetAddressableEntries())) {
        const uint8_t* entries = FPage->GetPKey(0);
        auto keyAt = [entries, entrySize](int32_t Position) {
            return entries + Position * entrySize;
        };
        // A whole-number or text first part: read in place from each entry, no call per probe.
        return WithKeyOrder(keyRef, Key, [&](const auto& Order) {
            return SearchKeys(StartIndex, n, Mode, State, keyAt, Order);
        });
    }
    return SearchKeys(
        StartIndex, n, Mode, State, [this](int32_t Position) -> const uint8_t* { return GetPKey(Position); },
        [&](const uint8_t* Entry) { return keyRef.CompareKeys(Key, Entry); });
}

bool TQVLBTreePageController::KeyMatch(int32_t KeyPosition, const void* SearchKey,
                                       TQVLSearchCondition SearchCondition) const {
    if (SearchCondition == scNone) return true;
    const int32_t c = GetKeyRef().CompareKeys(GetPKey(KeyPosition), SearchKey);
    switch (SearchCondition) {
    case scEqual:
        return c == 0;
    case scLower:
        return c < 0;
    case scGreater:
        return c > 0;
    case scLowerEqual:
        return c <= 0;
    case scGreaterEqual:
        return c >= 0;
    default:
        return true;
    }
}

void TQVLBTreePageController::InsertEntry(const void* Key, const void* Reference,
                                          int32_t Position) {
    const int32_t n = FPage->GetEntryCount();
    if (Position < 0 || Position > n) throw ERangeError();
    const int32_t entrySize = FPage->GetEntrySize();
    // A full page takes the entry in a buffer one entry larger until it is split.
    if (!HasRoomForEntry() && FPage->GetAddressableEntries() < n + 1)
        FPage->EnlargePageBuffer(FPage->GetPageSize() + entrySize);
    if (FPage->GetAddressableEntries() < n + 1) throw ERangeError();
    uint8_t* at = GetPKey(Position);
    if (Position < n) SafeMove(at, at + entrySize, int64_t{n - Position} * entrySize);
    const int32_t keySize = FPage->GetKeyPrefixSize();
    std::memset(at, 0, static_cast<size_t>(keySize));
    if (Key != nullptr) std::memcpy(at, Key, static_cast<size_t>(keySize));
    std::memcpy(at + keySize, Reference, static_cast<size_t>(FPage->GetReferenceSize()));
    FPage->SetEntryCount(n + 1);
}

void TQVLBTreePageController::DeleteEntry(int32_t Position) {
    const int32_t n = FPage->GetEntryCount();
    if (n <= 0) throw EQVLException(20025, msg::IndexPageIsEmpty);
    if (Position < 0 || Position >= n) throw ERangeError();
    const int32_t entrySize = FPage->GetEntrySize();
    if (Position < n - 1)
        SafeMove(GetPKey(Position + 1), GetPKey(Position), int64_t{n - 1 - Position} * entrySize);
    FPage->SetEntryCount(n - 1);
}

void TQVLBTreePageController::Split(int32_t SessionID, TQVLKeyPath& KeyPath, int32_t InsertedAt) {
    if (FPage->GetIsRoot())
        SplitRoot(SessionID, KeyPath);
    else
        SplitPage(SessionID, KeyPath, InsertedAt);
}

int32_t TQVLBTreePageController::SplitPoint(int32_t InsertedAt) const {
    const int32_t n = FPage->GetEntryCount();
    // Both sides keep at least one entry (an overflowing page holds at least two).
    if (n >= 2 && InsertedAt == n - 1 && FPage->GetRightPageNo() == -1) return n - 1;
    if (n >= 2 && InsertedAt == 0 && FPage->GetLeftPageNo() == -1) return 1;
    return n / 2;
}

// The root always halves: both children have room to grow.
void TQVLBTreePageController::SplitRoot(int32_t SessionID, TQVLKeyPath& KeyPath) {
    const int32_t n = FPage->GetEntryCount();
    const int32_t m = n / 2;
    TQVLBTreePageAccess& access = Access();
    TPageHold left(access, access.AddBTreePage(SessionID));
    TPageHold right(access, access.AddBTreePage(SessionID));
    left->CopyFrom(*FPage, 0, m);
    right->CopyFrom(*FPage, m, n - m);
    left->SetIsRoot(false);
    right->SetIsRoot(false);
    left->SetRightPageNo(right->GetPageNo());
    right->SetLeftPageNo(left->GetPageNo());
    RegisterPage(SessionID, *left);
    RegisterPage(SessionID, *right);

    const std::vector<uint8_t> rightKey(right->GetPKey(0),
                                        right->GetPKey(0) + FPage->GetKeyPrefixSize());
    FPage->SetIsLeaf(false);
    FPage->SetEntryCount(0);
    FPage->InsertNodeEntry(SessionID, nullptr, NodeReference(left->GetPageNo()).data(), KeyPath);
    FPage->InsertNodeEntry(SessionID, rightKey.data(), NodeReference(right->GetPageNo()).data(),
                           KeyPath);
    RegisterPage(SessionID, *FPage);
    left.Release();
    right.Release();
}

void TQVLBTreePageController::LinkRightOf(int32_t SessionID, TQVLBTreePage& Added) {
    TQVLBTreePageAccess& access = Access();
    Added.SetRightPageNo(FPage->GetRightPageNo());
    Added.SetLeftPageNo(FPage->GetPageNo());
    RegisterPage(SessionID, Added);
    if (Added.GetRightPageNo() != -1) {
        TPageHold next(access, access.GetBTreePage(SessionID, Added.GetRightPageNo()));
        next->SetLeftPageNo(Added.GetPageNo());
        RegisterPage(SessionID, *next);
        next.Release();
    }
    FPage->SetRightPageNo(Added.GetPageNo());
}

void TQVLBTreePageController::PostSplitPage(int32_t SessionID, TQVLKeyPath& KeyPath,
                                            TQVLBTreePage& Added) {
    TQVLBTreePageAccess& access = Access();
    KeyPath.DecLevel();
    TPageHold parent(access, access.GetBTreePage(SessionID, KeyPath.GetCurrentPageNo()));
    parent->InsertNodeEntry(SessionID, Added.GetPKey(0), NodeReference(Added.GetPageNo()).data(),
                            KeyPath);
    RegisterPage(SessionID, *parent);
    parent.Release();
    KeyPath.IncLevel();
}

void TQVLBTreePageController::SplitPage(int32_t SessionID, TQVLKeyPath& KeyPath,
                                        int32_t InsertedAt) {
    // The parent must be on the key path before anything changes.
    if (KeyPath.ItemNo - 1 < 0 || KeyPath.ItemNo - 1 >= KeyPath.Count)
        throw EQVLException(20020, msg::InternalIndexError);
    const int32_t n = FPage->GetEntryCount();
    const int32_t m = SplitPoint(InsertedAt);
    TQVLBTreePageAccess& access = Access();
    TPageHold added(access, access.AddBTreePage(SessionID));
    added->CopyFrom(*FPage, m, n - m);
    LinkRightOf(SessionID, *added);
    FPage->SetEntryCount(m);
    RegisterPage(SessionID, *FPage);

    PostSplitPage(SessionID, KeyPath, *added);
    added.Release();
}

void TQVLBTreePageController::SplitPageInserting(int32_t SessionID, TQVLKeyPath& KeyPath,
                                                 const void* Key, const void* Reference,
                                                 int32_t Position) {
    if (KeyPath.ItemNo - 1 < 0 || KeyPath.ItemNo - 1 >= KeyPath.Count)
        throw EQVLException(20020, msg::InternalIndexError);
    const int32_t n = FPage->GetEntryCount();
    if (Position < 0 || Position > n) throw ERangeError();
    // The entries that stay on the left out of the n + 1 (SplitPoint of the overflowing page),
    // and how many of the page's own entries that leaves there.
    const int32_t total = n + 1;
    int32_t m = total / 2;
    if (Position == total - 1 && FPage->GetRightPageNo() == -1)
        m = total - 1;
    else if (Position == 0 && FPage->GetLeftPageNo() == -1)
        m = 1;
    const int32_t keep = Position < m ? m - 1 : m;
    TQVLBTreePageAccess& access = Access();
    TPageHold added(access, access.AddBTreePage(SessionID));
    added->CopyFrom(*FPage, keep, n - keep);
    if (Position >= m) added->GetLeafController().InsertEntry(Key, Reference, Position - keep);
    LinkRightOf(SessionID, *added);
    FPage->SetEntryCount(keep);
    if (Position < m) InsertEntry(Key, Reference, Position);
    RegisterPage(SessionID, *FPage);

    PostSplitPage(SessionID, KeyPath, *added);
    added.Release();
}

bool TQVLBTreePageController::TryMerge(int32_t SessionID, TQVLKeyPath& KeyPath) {
    if (FPage->GetIsRoot()) return false;
    const int32_t left = FPage->GetLeftPageNo();
    if (left != -1 && MergeWith(SessionID, KeyPath, left, true)) return true;
    const int32_t right = FPage->GetRightPageNo();
    if (right != -1 && MergeWith(SessionID, KeyPath, right, false)) return true;
    return false;
}

bool TQVLBTreePageController::MergeWith(int32_t SessionID, TQVLKeyPath& KeyPath,
                                        int32_t NeighbourPageNo, bool IsLeftNeighbour) {
    const int32_t pageNo = FPage->GetPageNo();
    if (NeighbourPageNo == pageNo) RaiseCorrupted(pageNo);
    TQVLBTreePageAccess& access = Access();
    {
        // Looked at first without taking it for a change: a neighbour too full to merge with
        // stays as it is, with no private copy made of it.
        TPageHold look(access, access.ReadBTreePage(SessionID, NeighbourPageNo));
        // The neighbour must be a page of the same kind that links back to this one.
        CheckBTreePage(*look);
        if (look->GetIsLeaf() != FPage->GetIsLeaf() || look->GetIsRoot() ||
            (IsLeftNeighbour ? look->GetRightPageNo() : look->GetLeftPageNo()) != pageNo)
            RaiseCorrupted(NeighbourPageNo);
        const bool fits = CanMergeWith(*look);
        look.Release();
        if (!fits) return false;
    }
    TPageHold neighbour(access, access.GetBTreePage(SessionID, NeighbourPageNo));
    if (IsLeftNeighbour)
        MergeIntoLeft(SessionID, KeyPath, *neighbour);
    else
        MergeIntoRight(SessionID, KeyPath, *neighbour);
    neighbour.Release();
    access.RemoveBTreePage(SessionID, pageNo);
    ++KeyPath.Merges;
    return true;
}

void TQVLBTreePageController::MergeIntoLeft(int32_t SessionID, TQVLKeyPath& KeyPath,
                                            TQVLBTreePage& Left) {
    TQVLBTreePageAccess& access = Access();
    const int32_t n = FPage->GetEntryCount();
    if (FPage->GetRightPageNo() != -1) {
        TPageHold next(access, access.GetBTreePage(SessionID, FPage->GetRightPageNo()));
        next->SetLeftPageNo(FPage->GetLeftPageNo());
        RegisterPage(SessionID, *next);
        next.Release();
    }
    KeyPath.DecLevel();
    TPageHold parent(access, access.GetBTreePage(SessionID, KeyPath.GetCurrentPageNo()));
    // Entry 0 of a node page becomes a separator inside Left.
    if (!FPage->GetIsLeaf() && n > 0) {
        std::vector<uint8_t> key(GetPKey(0), GetPKey(0) + FPage->GetKeyPrefixSize());
        GetSubtreeKey(SessionID, true, key.data());
        FPage->UpdateKey(0, key.data());
    }
    Left.AppendFrom(*FPage, 0, n);
    Left.SetRightPageNo(FPage->GetRightPageNo());
    RegisterPage(SessionID, Left);
    parent->DeleteNodeEntry(SessionID, KeyPath, true);
    parent.Release();
    KeyPath.IncLevel();
}

void TQVLBTreePageController::MergeIntoRight(int32_t SessionID, TQVLKeyPath& KeyPath,
                                             TQVLBTreePage& Right) {
    TQVLBTreePageAccess& access = Access();
    const int32_t n = FPage->GetEntryCount();
    if (FPage->GetLeftPageNo() != -1) {
        TPageHold previous(access, access.GetBTreePage(SessionID, FPage->GetLeftPageNo()));
        previous->SetRightPageNo(FPage->GetRightPageNo());
        RegisterPage(SessionID, *previous);
        previous.Release();
    }
    KeyPath.DecLevel();
    TPageHold parent(access, access.GetBTreePage(SessionID, KeyPath.GetCurrentPageNo()));
    // Right's entry 0 becomes a separator behind the entries that come before it.
    if (!Right.GetIsLeaf() && Right.GetEntryCount() > 0) {
        std::vector<uint8_t> key(Right.GetPKey(0), Right.GetPKey(0) + Right.GetKeyPrefixSize());
        Right.GetFirstKey(SessionID, key.data());
        Right.UpdateKey(0, key.data());
    }
    Right.InsertFrom(*FPage, 0, n);
    Right.SetLeftPageNo(FPage->GetLeftPageNo());
    RegisterPage(SessionID, Right);
    parent->DeleteNodeEntry(SessionID, KeyPath, false);
    parent.Release();
    KeyPath.IncLevel();
}

int32_t TQVLBTreePageController::FindEntryByReference(const void* Key,
                                                      const void* Reference) const {
    const int32_t n = FPage->GetEntryCount();
    const int32_t refSize = FPage->GetReferenceSize();
    if (Key == nullptr) {
        for (int32_t i = 0; i < n; ++i)
            if (TQVLBTreeKeyRef::CompareReferences(GetPReference(i), Reference, refSize)) return i;
        return -1;
    }
    int32_t state = 0;
    const int32_t p = FindKeyPosition(Key, 0, KeySearchFirstEqual, state);
    if (state != KeySearchFound) return -1;
    // Entry p holds Key (the search compared it): only the entries after it are compared.
    const TQVLBTreeKeyRef& keyRef = GetKeyRef();
    for (int32_t i = p; i < n && (i == p || keyRef.CompareKeys(Key, GetPKey(i)) == 0); ++i)
        if (TQVLBTreeKeyRef::CompareReferences(GetPReference(i), Reference, refSize)) return i;
    return -1;
}

int32_t TQVLBTreePageController::FindEntryByReferenceFrom(const void* Key, const void* Reference,
                                                          int32_t& From) const {
    const int32_t n = FPage->GetEntryCount();
    const TQVLBTreeKeyRef& keyRef = GetKeyRef();
    // Entries that all lie inside the page are addressed directly; others go through the
    // checked access.
    const uint8_t* entries = nullptr;
    const int64_t entrySize = FPage->GetEntrySize();
    if (n > 0 && entrySize > 0 &&
        int64_t{FPage->GetEntriesOffset()} + int64_t{n} * entrySize <= FPage->GetPageSize())
        entries = FPage->GetPKey(0);
    auto keyAt = [&](int32_t Position) -> const uint8_t* {
        return entries != nullptr ? entries + Position * entrySize : GetPKey(Position);
    };
    return WithKeyOrder(keyRef, Key, [&](const auto& Order) -> int32_t {
        // Every entry before lo holds a lower key, the first key not lower than Key lies in
        // [lo, hi]. From a place found before, the entry after it is looked at first: a run
        // deleting neighbours finds each in two comparisons. A key further on is
        // then held against the page's last entry: above it, the key is on no entry of the page
        // (a run's next key mostly lies on a later leaf), else the entries between are searched.
        int32_t lo = std::clamp(From, 0, n);
        int32_t hi = n;
        int32_t equalAt = -1; // the last place found to hold Key on the way
        // Narrows [lo, hi] by the entry At (at least lo): True when Key is not above it.
        auto settle = [&](int32_t At) {
            const int32_t c = Order(keyAt(At));
            if (c > 0) {
                lo = At + 1;
                return false;
            }
            hi = At;
            if (c == 0) equalAt = At;
            return true;
        };
        // The entry at From held the run's key before this one, so the next entry is the one to
        // look at first; the entry at From is then searched only when the key is not above that.
        bool settled = false;
        if (lo > 0 && lo + 1 < n) settled = settle(lo + 1);
        if (!settled && lo < n) settle(n - 1);
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            const int32_t c = Order(keyAt(mid));
            if (c > 0) {
                lo = mid + 1;
            } else {
                hi = mid;
                if (c == 0) equalAt = mid;
            }
        }
        From = lo;
        if (lo >= n) return -1;
        if (lo != equalAt && Order(keyAt(lo)) != 0) return -1;
        const int32_t refSize = FPage->GetReferenceSize();
        const int32_t prefixSize = FPage->GetKeyPrefixSize();
        for (int32_t i = lo; i < n; ++i) {
            const uint8_t* key = keyAt(i);
            if (i > lo && Order(key) != 0) break;
            // An entry's reference follows its key.
            const uint8_t* reference = entries != nullptr ? key + prefixSize : GetPReference(i);
            if (TQVLBTreeKeyRef::CompareReferences(reference, Reference, refSize)) return i;
        }
        return -1;
    });
}

int32_t TQVLBTreePageController::FindFirstByCondition(const void* Key, TQVLSearchCondition Operator,
                                                      bool& Found) const {
    const int32_t n = FPage->GetEntryCount();
    int32_t state = 0;
    int32_t p = 0;
    if (Key == nullptr) Operator = scNone;
    switch (Operator) {
    case scEqual:
        p = FindKeyPosition(Key, 0, KeySearchFirstEqual, state);
        Found = state == KeySearchFound;
        return p;
    case scLower:
        Found = FindKeyPosition(Key, 0, KeySearchFirstEqual, state) - 1 >= 0;
        return 0;
    case scGreater:
        p = FindKeyPosition(Key, 0, KeySearchLastEqual, state);
        if (state == KeySearchFound) ++p;
        Found = p < n;
        return p;
    case scLowerEqual:
        p = FindKeyPosition(Key, 0, KeySearchFirstEqual, state);
        if (state != KeySearchFound) --p;
        Found = p >= 0;
        return 0;
    case scGreaterEqual:
        p = FindKeyPosition(Key, 0, KeySearchFirstEqual, state);
        Found = p < n;
        return p;
    default:
        Found = n > 0;
        return 0;
    }
}

int32_t TQVLBTreePageController::FindLastByCondition(const void* Key, TQVLSearchCondition Operator,
                                                     bool& Found) const {
    const int32_t n = FPage->GetEntryCount();
    int32_t state = 0;
    int32_t p = 0;
    if (Key == nullptr) Operator = scNone;
    switch (Operator) {
    case scEqual:
        p = FindKeyPosition(Key, 0, KeySearchLastEqual, state);
        Found = state == KeySearchFound;
        return p;
    case scLower:
        p = FindKeyPosition(Key, 0, KeySearchFirstEqual, state) - 1;
        Found = p >= 0;
        return p;
    case scGreater:
        p = FindKeyPosition(Key, 0, KeySearchLastEqual, state);
        if (state == KeySearchFound) ++p;
        Found = p < n;
        return n - 1;
    case scLowerEqual:
        p = FindKeyPosition(Key, 0, KeySearchLastEqual, state);
        if (state != KeySearchFound) --p;
        Found = p >= 0;
        return p;
    case scGreaterEqual:
        Found = FindKeyPosition(Key, 0, KeySearchAnyEqual, state) < n;
        return n - 1;
    default:
        Found = n > 0;
        return n - 1;
    }
}

bool TQVLBTreePageController::GetSubtreeKey(int32_t SessionID, bool First, void* Key) const {
    const int32_t keySize = FPage->GetKeyPrefixSize();
    if (FPage->GetIsLeaf()) {
        const int32_t n = FPage->GetEntryCount();
        if (n == 0) return false;
        std::memcpy(Key, GetPKey(First ? 0 : n - 1), static_cast<size_t>(keySize));
        return true;
    }
    CheckNodeEntries();
    TQVLBTreePageAccess& access = Access();
    int32_t childNo = ChildPageNo(First ? 0 : FPage->GetEntryCount() - 1);
    // A tree is never deeper than a key path can address: a longer walk runs in a circle.
    for (int32_t level = 1; level < MaxKeyPathLevels; ++level) {
        TPageHold child(access, access.GetBTreePage(SessionID, childNo));
        CheckBTreePage(*child);
        const int32_t n = child->GetEntryCount();
        if (child->GetIsLeaf()) {
            if (n > 0)
                std::memcpy(Key, child->GetPKey(First ? 0 : n - 1), static_cast<size_t>(keySize));
            child.Release();
            return n > 0;
        }
        if (n == 0) RaiseCorrupted(childNo);
        const int32_t next = ReadPageNo(child->GetPReference(First ? 0 : n - 1));
        if (next == childNo || next < 0) RaiseCorrupted(childNo);
        child.Release();
        childNo = next;
    }
    RaiseCorrupted(FPage->GetPageNo());
}

// ---------------------------------------------------------------------------------------------
// TQVLBTreeLeafController

void TQVLBTreeLeafController::InsertLeafEntry(int32_t SessionID, const void* Key,
                                              const void* Reference, TQVLKeyPath& KeyPath) {
    CheckPage();
    // A split must leave at least one entry on each side and a node must take two entries,
    // or splitting would never end.
    const int64_t room = int64_t{FPage->GetPageSize()} - FPage->GetEntriesOffset();
    const int32_t nodeEntrySize = FPage->GetKeyPrefixSize() + BTreeNodeReferenceSize +
                                  (FPage->GetHasSuffixes() ? BTreeSuffixPtrSize : 0);
    if (room < 2 * int64_t{std::max(FPage->GetEntrySize(), nodeEntrySize)})
        throw EQVLException(20035, msg::IndexKeyTooLargeForPage,
                            {FPage->GetKeyPrefixSize(), FPage->GetPageSize()});
    int32_t state = 0;
    const int32_t position = FindKeyPosition(Key, 0, KeySearchAnyEqual, state);
    if (!HasRoomForEntry() && !FPage->GetIsRoot()) {
        SplitPageInserting(SessionID, KeyPath, Key, Reference, position);
        return;
    }
    InsertEntry(Key, Reference, position);
    if (IsOverflow()) {
        Split(SessionID, KeyPath, position);
    } else {
        RegisterPage(SessionID, *FPage);
        Access().NoteLeafInsert(SessionID, FPage->GetPageNo(), FPage->GetRightPageNo() == -1);
    }
}

bool TQVLBTreeLeafController::TryInsertInRightmost(int32_t SessionID, const void* Key,
                                                   const void* Reference) {
    CheckPage();
    if (!FPage->GetIsLeaf() || FPage->GetRightPageNo() != -1 || !HasRoomForEntry()) return false;
    const int32_t n = FPage->GetEntryCount();
    const TQVLBTreeKeyRef& keyRef = GetKeyRef();
    // Every separator above the rightmost leaf is at most its first key: a key above that key
    // descends here. An equal one may belong to a leaf further left.
    if (n == 0 ? !FPage->GetIsRoot() : keyRef.CompareKeys(Key, GetPKey(0)) <= 0) return false;
    int32_t position = n;
    if (n > 0 && keyRef.CompareKeys(Key, GetPKey(n - 1)) <= 0) {
        int32_t state = 0;
        position = FindKeyPosition(Key, 0, KeySearchAnyEqual, state);
    }
    InsertEntry(Key, Reference, position);
    RegisterPage(SessionID, *FPage);
    return true;
}

bool TQVLBTreeLeafController::KeyAboveRightmost(const void* Key) const {
    CheckPage();
    if (!FPage->GetIsLeaf() || FPage->GetRightPageNo() != -1) return false;
    const int32_t n = FPage->GetEntryCount();
    if (n == 0) return FPage->GetIsRoot();
    return GetKeyRef().CompareKeys(Key, GetPKey(n - 1)) > 0;
}

bool TQVLBTreeLeafController::DeleteLeafEntry(int32_t SessionID, const void* Key,
                                              const void* Reference, TQVLKeyPath& KeyPath) {
    CheckPage();
    const int32_t position = FindEntryByReference(Key, Reference);
    if (position < 0) return false;
    DeleteEntry(position);
    const bool merged = IsUnderflow() && TryMerge(SessionID, KeyPath);
    if (!merged) RegisterPage(SessionID, *FPage);
    return true;
}

bool TQVLBTreeLeafController::DeleteLeafRun(int32_t SessionID, const TQVLBTreeEntryRun& Run,
                                            size_t& Next, TQVLKeyPath& KeyPath) {
    CheckPage();
    if (Next >= Run.Size()) return false;
    const int32_t n = FPage->GetEntryCount();
    // Positions are found on the page as it stands, then the page closes up once: deleting
    // them one by one would move the entries behind each of them again and again.
    // The run is in key order: each key is looked for from the first place of the one before
    // it. A key past the leaf's last one is not here, nor is any after it in the run.
    std::vector<int32_t>& positions = FRunPositions;
    positions.clear();
    size_t next = Next;
    for (int32_t from = 0; next < Run.Size(); ++next) {
        const int32_t position = FindEntryByReferenceFrom(Run.Key(next), Run.Reference(next), from);
        if (position < 0) break;
        positions.push_back(position);
    }
    if (positions.empty()) return false;
    std::sort(positions.begin(), positions.end());
    // An entry the run names twice goes once.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    const int64_t entrySize = FPage->GetEntrySize();
    int32_t kept = positions.front();
    for (size_t k = 0; k < positions.size(); ++k) {
        const int32_t from = positions[k] + 1;
        const int32_t to = k + 1 < positions.size() ? positions[k + 1] : n;
        if (to > from) {
            SafeMove(GetPKey(from), GetPKey(kept), int64_t{to - from} * entrySize);
            kept += to - from;
        }
    }
    FPage->SetEntryCount(kept);
    Next = next;
    const bool merged = IsUnderflow() && TryMerge(SessionID, KeyPath);
    if (!merged) RegisterPage(SessionID, *FPage);
    return true;
}

void TQVLBTreeLeafController::FreeAllPages(int32_t SessionID, int32_t RootPageNo) {
    const int32_t pageNo = FPage->GetPageNo();
    if (pageNo != -1 && pageNo != RootPageNo) Access().RemoveBTreePage(SessionID, pageNo);
}

void TQVLBTreeLeafController::CheckIntegrity(int32_t, TQVLKeyPath&) {
    CheckPage();
    const TQVLBTreeKeyRef& keyRef = GetKeyRef();
    for (int32_t i = 0; i + 1 < FPage->GetEntryCount(); ++i)
        if (keyRef.CompareKeys(GetPKey(i), GetPKey(i + 1)) > 0)
            throw EQVLException(20028, msg::IndexIntegrityViolated, {FPage->GetPageNo(), i});
}

bool TQVLBTreeLeafController::FindEntry(int32_t, const void* Key, const void* Reference,
                                        TQVLKeyPath& Position) {
    CheckPage();
    const int32_t position = FindEntryByReference(Key, Reference);
    if (position < 0) return false;
    Position.AddItem(FPage->GetPageNo(), position, FPage->GetEntryCount());
    return true;
}

bool TQVLBTreeLeafController::GetFirstPosition(int32_t, TQVLKeyPath& Position) {
    CheckPage();
    const int32_t n = FPage->GetEntryCount();
    if (n == 0) return false;
    Position.AddItem(FPage->GetPageNo(), 0, n);
    return true;
}

bool TQVLBTreeLeafController::GetLastPosition(int32_t, TQVLKeyPath& Position) {
    CheckPage();
    const int32_t n = FPage->GetEntryCount();
    if (n == 0) return false;
    Position.AddItem(FPage->GetPageNo(), n - 1, n);
    return true;
}

bool TQVLBTreeLeafController::FindByCondition(int32_t, bool First, const void* Key,
                                              TQVLSearchCondition Operator, TQVLKeyPath& Position) {
    CheckPage();
    bool found = false;
    const int32_t position = First ? FindFirstByCondition(Key, Operator, found)
                                   : FindLastByCondition(Key, Operator, found);
    if (found) {
        Position.AddItem(FPage->GetPageNo(), position, FPage->GetEntryCount());
        const int32_t size = FPage->GetReferenceSize();
        if (Position.FoundReference != nullptr && size > 0 &&
            size <= TQVLKeyPath::MaxFoundReferenceSize && position >= 0 &&
            position < FPage->GetEntryCount()) {
            std::memcpy(Position.FoundReference, FPage->GetPReference(position),
                        static_cast<size_t>(size));
            Position.FoundReferenceSize = size;
        }
    }
    return found;
}

void TQVLBTreeLeafController::GetFirstKey(int32_t SessionID, void* Key) {
    CheckPage();
    GetSubtreeKey(SessionID, true, Key);
}

void TQVLBTreeLeafController::GetLastKey(int32_t SessionID, void* Key) {
    CheckPage();
    GetSubtreeKey(SessionID, false, Key);
}

// ---------------------------------------------------------------------------------------------
// TQVLBTreeNodeController

void TQVLBTreeNodeController::ChildRange(const void* Key, TQVLSearchCondition Operator,
                                         int32_t& First, int32_t& Last) const {
    const int32_t n = FPage->GetEntryCount();
    First = 0;
    Last = n - 1;
    if (Key == nullptr) return;
    int32_t state = 0;
    int32_t p = 0;
    switch (Operator) {
    case scEqual:
        p = FindKeyPosition(Key, 1, KeySearchFirstEqual, state);
        if (state == KeySearchFound) {
            First = std::max(p - 1, 0);
            // The last equal key follows the first one: no second search of the page.
            const TQVLBTreeKeyRef& keyRef = GetKeyRef();
            Last = p;
            while (Last + 1 < n && keyRef.CompareKeys(Key, GetPKey(Last + 1)) == 0) ++Last;
        } else {
            First = p - 1;
            Last = First;
        }
        break;
    case scLower:
        Last = FindKeyPosition(Key, 1, KeySearchFirstEqual, state) - 1;
        break;
    case scGreater:
        p = FindKeyPosition(Key, 1, KeySearchLastEqual, state);
        First = state == KeySearchFound ? p : p - 1;
        break;
    case scLowerEqual:
        p = FindKeyPosition(Key, 1, KeySearchLastEqual, state);
        Last = state == KeySearchFound ? p : p - 1;
        break;
    case scGreaterEqual:
        First = FindKeyPosition(Key, 1, KeySearchFirstEqual, state) - 1;
        break;
    default:
        break;
    }
    First = std::max(First, 0);
    Last = std::min(Last, n - 1);
}

void TQVLBTreeNodeController::InsertLeafEntry(int32_t SessionID, const void* Key,
                                              const void* Reference, TQVLKeyPath& KeyPath) {
    CheckPage();
    CheckNodeEntries();
    int32_t state = 0;
    int32_t position = FindKeyPosition(Key, 1, KeySearchAnyEqual, state);
    if (state != KeySearchFound) --position;
    const int32_t childNo = ChildPageNo(position);
    KeyPath.AddItem(FPage->GetPageNo(), position, FPage->GetEntryCount());
    TQVLBTreePageAccess& access = Access();
    TPageHold child(access, access.GetBTreePageOnPath(SessionID, childNo));
    child->InsertLeafEntry(SessionID, Key, Reference, KeyPath);
    child.Release();
}

template <typename VisitFn>
bool TQVLBTreeNodeController::TryEqualChildren(int32_t SessionID, const void* Key,
                                               TQVLKeyPath& Path, VisitFn&& Visit,
                                               bool OnWritePath) {
    CheckPage();
    CheckNodeEntries();
    int32_t first = 0;
    int32_t last = 0;
    ChildRange(Key, scEqual, first, last);
    const int32_t n = FPage->GetEntryCount();
    TQVLBTreePageAccess& access = Access();
    for (int32_t c = first; c <= last; ++c) {
        const int32_t childNo = ChildPageNo(c);
        Path.AddItem(FPage->GetPageNo(), c, n);
        TPageHold child(access, OnWritePath ? access.GetBTreePageOnPath(SessionID, childNo)
                                            : access.GetBTreePage(SessionID, childNo));
        const bool done = Visit(*child);
        child.Release();
        // A merge below may have changed or freed this page: nothing more is read of it.
        if (done) return true;
        Path.DeleteLastItem();
    }
    return false;
}

bool TQVLBTreeNodeController::DeleteLeafEntry(int32_t SessionID, const void* Key,
                                              const void* Reference, TQVLKeyPath& KeyPath) {
    return TryEqualChildren(
        SessionID, Key, KeyPath,
        [&](TQVLBTreePage& Child) {
            return Child.DeleteLeafEntry(SessionID, Key, Reference, KeyPath);
        },
        true);
}

bool TQVLBTreeNodeController::DeleteLeafRun(int32_t SessionID, const TQVLBTreeEntryRun& Run,
                                            size_t& Next, TQVLKeyPath& KeyPath) {
    return DeleteLeafRunWithin(SessionID, Run, Next, KeyPath, nullptr, nullptr);
}

bool TQVLBTreeNodeController::DeleteLeafRunWithin(int32_t SessionID, const TQVLBTreeEntryRun& Run,
                                                  size_t& Next, TQVLKeyPath& KeyPath,
                                                  const void* Lower, const void* Upper) {
    if (Next >= Run.Size()) return false;
    const int32_t count = KeyPath.Count;
    const int32_t itemNo = KeyPath.ItemNo;
    const int32_t merges = KeyPath.Merges;
    const TQVLBTreeKeyRef& keyRef = GetKeyRef();
    bool deleted = false;
    for (;;) {
        const size_t from = Next;
        const bool done = TryEqualChildren(
            SessionID, Run.Key(Next), KeyPath,
            [&](TQVLBTreePage& Child) {
                if (Child.GetIsLeaf()) return Child.DeleteLeafRun(SessionID, Run, Next, KeyPath);
                // The child's keys lie between its own entry's key (entry 0's is not one) and
                // the next entry's, or this page's bounds at the ends.
                const int32_t c = KeyPath.GetItem(KeyPath.ItemNo - 1).EntryNo;
                const void* lower = c > 0 ? GetPKey(c) : Lower;
                const void* upper = c + 1 < FPage->GetEntryCount() ? GetPKey(c + 1) : Upper;
                return Child.GetNodeController().DeleteLeafRunWithin(SessionID, Run, Next,
                                                                     KeyPath, lower, upper);
            },
            true);
        if (!done) return deleted;
        deleted = true;
        // A merge below may have changed or freed this page, and a key on a bound of the range
        // may lie in a neighbour's subtree too: the rest of the run starts from the root.
        if (Next >= Run.Size() || Next == from || KeyPath.Merges != merges) return true;
        const void* key = Run.Key(Next);
        if ((Lower != nullptr && keyRef.CompareKeys(key, Lower) <= 0) ||
            (Upper != nullptr && keyRef.CompareKeys(key, Upper) >= 0))
            return true;
        KeyPath.Count = count;
        KeyPath.ItemNo = itemNo;
    }
}

void TQVLBTreeNodeController::FreeAllPages(int32_t SessionID, int32_t RootPageNo) {
    const int32_t pageNo = FPage->GetPageNo();
    if (pageNo == -1) return;
    CheckPage();
    CheckNodeEntries();
    // Every page of the subtree is found first, each once and no deeper than a key path
    // reaches, so that a damaged tree frees nothing twice and nothing at all when it is refused.
    TQVLBTreePageAccess& access = Access();
    std::vector<int32_t> found{pageNo};
    std::unordered_set<int32_t> seen{pageNo};
    struct TItem {
        int32_t PageNo;
        int32_t Level;
    };
    std::vector<TItem> pending;
    for (int32_t i = 0; i < FPage->GetEntryCount(); ++i)
        pending.push_back({ChildPageNo(i), 1});
    while (!pending.empty()) {
        const TItem item = pending.back();
        pending.pop_back();
        if (item.Level >= MaxKeyPathLevels || item.PageNo < 0 || !seen.insert(item.PageNo).second)
            RaiseCorrupted(item.PageNo);
        found.push_back(item.PageNo);
        TPageHold page(access, access.ReadBTreePage(SessionID, item.PageNo));
        CheckBTreePage(*page);
        if (!page->GetIsLeaf()) {
            if (page->GetEntryCount() == 0) RaiseCorrupted(item.PageNo);
            for (int32_t i = 0; i < page->GetEntryCount(); ++i)
                pending.push_back({ReadPageNo(page->GetPReference(i)), item.Level + 1});
        }
        page.Release();
    }
    // Children before their parents.
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (*it != RootPageNo) access.RemoveBTreePage(SessionID, *it);
}

void TQVLBTreeNodeController::CheckIntegrity(int32_t SessionID, TQVLKeyPath& KeyPath) {
    CheckPage();
    CheckNodeEntries();
    const int32_t pageNo = FPage->GetPageNo();
    const int32_t n = FPage->GetEntryCount();
    TQVLBTreePageAccess& access = Access();
    for (int32_t i = 0; i < n; ++i) {
        if (KeyPath.PageExists(pageNo))
            throw EQVLException(20032, msg::IndexIntegrityCircularLinks, {pageNo, i});
        KeyPath.AddItem(pageNo, i, n);
        TPageHold child(access, access.GetBTreePage(SessionID, ReadPageNo(GetPReference(i))));
        if (i > 0 && ReadPageNo(GetPReference(i - 1)) != child->GetLeftPageNo())
            throw EQVLException(20033, msg::IndexIntegrityInvalidLeafLink, {pageNo, i});
        if (i < n - 1 && ReadPageNo(GetPReference(i + 1)) != child->GetRightPageNo())
            throw EQVLException(20034, msg::IndexIntegrityInvalidLeafLink, {pageNo, i});
        child->CheckIntegrity(SessionID, KeyPath);
        child.Release();
        KeyPath.DeleteLastItem();
    }
    // Separators: in order, and between the last key of the child before and the first key of
    // the child after. Every separator is checked against both of its children.
    const TQVLBTreeKeyRef& keyRef = GetKeyRef();
    std::vector<uint8_t> key(static_cast<size_t>(std::max(FPage->GetKeyPrefixSize(), 1)));
    auto childKey = [&](int32_t Child, bool First) {
        TPageHold child(access, access.GetBTreePage(SessionID, ReadPageNo(GetPReference(Child))));
        CheckBTreePage(*child);
        const TQVLBTreePageController& controller =
            child->GetIsLeaf()
                ? static_cast<const TQVLBTreePageController&>(child->GetLeafController())
                : child->GetNodeController();
        const bool got = controller.GetSubtreeKey(SessionID, First, key.data());
        child.Release();
        return got;
    };
    for (int32_t i = 1; i < n; ++i) {
        if (i + 1 < n && keyRef.CompareKeys(GetPKey(i), GetPKey(i + 1)) > 0)
            throw EQVLException(20029, msg::IndexIntegrityViolated, {pageNo, i});
        if (childKey(i - 1, false) && keyRef.CompareKeys(key.data(), GetPKey(i)) > 0)
            throw EQVLException(20030, msg::IndexIntegrityViolated, {pageNo, i});
        if (childKey(i, true) && keyRef.CompareKeys(key.data(), GetPKey(i)) < 0)
            throw EQVLException(20031, msg::IndexIntegrityViolated, {pageNo, i - 1});
    }
}

bool TQVLBTreeNodeController::FindEntry(int32_t SessionID, const void* Key, const void* Reference,
                                        TQVLKeyPath& Position) {
    return TryEqualChildren(SessionID, Key, Position, [&](TQVLBTreePage& Child) {
        return Child.FindEntry(SessionID, Key, Reference, Position);
    });
}

bool TQVLBTreeNodeController::GetFirstPosition(int32_t SessionID, TQVLKeyPath& Position) {
    CheckPage();
    CheckNodeEntries();
    const int32_t childNo = ChildPageNo(0);
    Position.AddItem(FPage->GetPageNo(), 0, FPage->GetEntryCount());
    TQVLBTreePageAccess& access = Access();
    TPageHold child(access, access.GetBTreePage(SessionID, childNo));
    const bool found = child->GetFirstPosition(SessionID, Position);
    child.Release();
    return found;
}

bool TQVLBTreeNodeController::GetLastPosition(int32_t SessionID, TQVLKeyPath& Position) {
    CheckPage();
    CheckNodeEntries();
    const int32_t n = FPage->GetEntryCount();
    const int32_t childNo = ChildPageNo(n - 1);
    Position.AddItem(FPage->GetPageNo(), n - 1, n);
    TQVLBTreePageAccess& access = Access();
    TPageHold child(access, access.GetBTreePage(SessionID, childNo));
    const bool found = child->GetLastPosition(SessionID, Position);
    child.Release();
    return found;
}

bool TQVLBTreeNodeController::FindByCondition(int32_t SessionID, bool First, const void* Key,
                                              TQVLSearchCondition Operator, TQVLKeyPath& Position) {
    CheckPage();
    CheckNodeEntries();
    int32_t first = 0;
    int32_t last = 0;
    ChildRange(Key, Operator, first, last);
    const int32_t n = FPage->GetEntryCount();
    TQVLBTreePageAccess& access = Access();
    for (int32_t k = 0; k <= last - first; ++k) {
        const int32_t c = First ? first + k : last - k;
        const int32_t childNo = ChildPageNo(c);
        Position.AddItem(FPage->GetPageNo(), c, n);
        TPageHold child(access, access.GetBTreePage(SessionID, childNo));
        const bool found = child->FindByCondition(SessionID, First, Key, Operator, Position);
        child.Release();
        if (found) return true;
        Position.DeleteLastItem();
    }
    return false;
}

void TQVLBTreeNodeController::GetFirstKey(int32_t SessionID, void* Key) {
    CheckPage();
    GetSubtreeKey(SessionID, true, Key);
}

void TQVLBTreeNodeController::GetLastKey(int32_t SessionID, void* Key) {
    CheckPage();
    GetSubtreeKey(SessionID, false, Key);
}

void TQVLBTreeNodeController::InsertNodeEntry(int32_t SessionID, const void* Key,
                                              const void* Reference, TQVLKeyPath& KeyPath) {
    CheckPage();
    const int32_t n = FPage->GetEntryCount();
    int32_t position = n;
    if (n > 1) {
        // The path's current item is this page and the child that split.
        const TQVLKeyPathItem& item = KeyPath.GetItem(KeyPath.ItemNo);
        if (item.PageNo != FPage->GetPageNo() || item.EntryNo < 0 || item.EntryNo >= n)
            throw EQVLException(20020, msg::InternalIndexError);
        position = item.EntryNo + 1;
    }
    InsertEntry(Key, Reference, position);
    if (IsOverflow())
        Split(SessionID, KeyPath, position);
    else
        RegisterPage(SessionID, *FPage);
}

void TQVLBTreeNodeController::DeleteNodeEntry(int32_t SessionID, TQVLKeyPath& KeyPath,
                                              bool MergeWithLeft) {
    CheckPage();
    const int32_t n = FPage->GetEntryCount();
    if (n <= 0) throw EQVLException(20025, msg::IndexPageIsEmpty);
    const int32_t level = KeyPath.ItemNo;
    const TQVLKeyPathItem current = KeyPath.GetItem(level);
    const int32_t e = current.EntryNo;
    if (current.PageNo != FPage->GetPageNo() || e < 0 || e >= n)
        throw EQVLException(20024, msg::InternalIndexError);
    TQVLBTreePageAccess& access = Access();
    const int32_t keySize = FPage->GetKeyPrefixSize();

    if (MergeWithLeft) {
        // The first child went to the left neighbour: key[1] becomes this page's first key,
        // and the separator that leads to this page above takes it. With one entry the page
        // empties and merges away in turn.
        if (e == 0 && n >= 2) {
            const std::vector<uint8_t> key(GetPKey(1), GetPKey(1) + keySize);
            for (int32_t j = level - 1; j >= 0; --j) {
                const TQVLKeyPathItem item = KeyPath.GetItem(j);
                if (item.EntryNo <= 0) continue;
                TPageHold page(access, access.GetBTreePage(SessionID, item.PageNo));
                CheckBTreePage(*page);
                if (page->GetIsLeaf() || item.EntryNo >= page->GetEntryCount())
                    RaiseCorrupted(item.PageNo);
                page->UpdateKey(item.EntryNo, key.data());
                RegisterPage(SessionID, *page);
                page.Release();
                break;
            }
        }
    } else {
        // The child went to its right neighbour, whose separator takes the merged child's.
        for (int32_t j = level; j >= 0; --j) {
            const TQVLKeyPathItem item = KeyPath.GetItem(j);
            if (item.EntryNo >= item.EntryCount - 1) continue;
            std::vector<uint8_t> key(GetPKey(e), GetPKey(e) + keySize);
            if (j == level) {
                FPage->UpdateKey(e + 1, key.data());
                break;
            }
            TPageHold page(access, access.GetBTreePage(SessionID, item.PageNo));
            CheckBTreePage(*page);
            if (page->GetIsLeaf() || item.EntryNo + 1 >= page->GetEntryCount())
                RaiseCorrupted(item.PageNo);
            if (e == 0) {
                // Entry 0's key is no separator: the right neighbour's subtree, which now
                // begins with the merged child's keys, gives its first key instead.
                TPageHold right(
                    access, access.GetBTreePage(SessionID,
                                                ReadPageNo(page->GetPReference(item.EntryNo + 1))));
                right->GetFirstKey(SessionID, key.data());
                right.Release();
            }
            page->UpdateKey(item.EntryNo + 1, key.data());
            RegisterPage(SessionID, *page);
            page.Release();
            break;
        }
    }
    DeleteEntry(e);
    if (FPage->GetIsRoot() && FPage->GetEntryCount() == 1) {
        CollapseRoot(SessionID);
        return;
    }
    const bool merged = IsUnderflow() && TryMerge(SessionID, KeyPath);
    if (!merged) RegisterPage(SessionID, *FPage);
}

void TQVLBTreeNodeController::CollapseRoot(int32_t SessionID) {
    // A root with one child hands its level to the child: the child's entries move into the
    // root page, which keeps its number, and the child's page is freed. Without this, trees
    // that shrink and grow again would gain levels until a key path can no longer reach them.
    TQVLBTreePageAccess& access = Access();
    const int32_t childNo = ChildPageNo(0);
    TPageHold child(access, access.GetBTreePage(SessionID, childNo));
    CheckBTreePage(*child);
    // The only page of its level has no neighbours.
    if (child->GetLeftPageNo() != -1 || child->GetRightPageNo() != -1) RaiseCorrupted(childNo);
    FPage->CopyFrom(*child, 0, child->GetEntryCount());
    FPage->SetIsRoot(true);
    FPage->SetLeftPageNo(-1);
    FPage->SetRightPageNo(-1);
    RegisterPage(SessionID, *FPage);
    child.Release();
    access.RemoveBTreePage(SessionID, childNo);
}

} // namespace qvl
