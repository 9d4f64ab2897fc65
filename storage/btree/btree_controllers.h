// The tree operations of a B-tree that work page by page: searching a page, descending from a
// node to its children, inserting and splitting, deleting and merging, walking to the first,
// last or a matching entry, freeing a tree and checking its consistency. A B-tree page view
// owns one leaf and one node controller and calls the one that fits its IsLeaf byte.
//
// Terms: n = EntryCount; key[i], ref[i] = key and reference of entry i. Capacity tests with
// offset = EntriesOffset:
//   room for one more: (n + 1) * EntrySize + offset <= PageSize
//   overflow:          n * EntrySize + offset > PageSize
//   underflow:         not the root and n * EntrySize < (PageSize - offset) div 2
//   merge with X:      n = 0, or (n + n of X) * EntrySize + offset < PageSize
// While an insert or delete descends, each node page adds one key path item (its page number,
// the child entry taken, its n); the leaf adds none, so ItemNo then stands one past the deepest
// node item. Splits and merges climb to the parent with DecLevel and come back with IncLevel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/shared_types.h"

namespace qvl {

class TQVLBTreeKeyRef;
class TQVLBTreePage;
class TQVLBTreePageAccess;
class TQVLKeyPath;
class TQVLTableData;

// Results of FindKeyPosition.
inline constexpr int32_t KeySearchFound = 1;
inline constexpr int32_t KeySearchNotFound = 2;
inline constexpr int32_t KeySearchPageEmpty = 5;
// Modes of FindKeyPosition.
inline constexpr int32_t KeySearchFirstEqual = 0;
inline constexpr int32_t KeySearchLastEqual = 1;
inline constexpr int32_t KeySearchAnyEqual = 2;

// The entries a run of deletes takes out of an index, in key order and equal keys in reference
// order: each points at its key (KeySize bytes) followed by its reference.
struct TQVLBTreeEntryRun {
    std::vector<const uint8_t*> Entries;
    int32_t KeySize = 0;
    const uint8_t* Key(size_t I) const noexcept { return Entries[I]; }
    const uint8_t* Reference(size_t I) const noexcept { return Entries[I] + KeySize; }
    size_t Size() const noexcept { return Entries.size(); }
};

class TQVLBTreePageController {
public:
    TQVLBTreePageController(TQVLBTreePage* aPage, TQVLTableData* aTableData) noexcept
        : FPage(aPage), LTableData(aTableData) {}
    virtual ~TQVLBTreePageController() = default;
    TQVLBTreePageController(const TQVLBTreePageController&) = delete;
    TQVLBTreePageController& operator=(const TQVLBTreePageController&) = delete;

    virtual void InsertLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                                 TQVLKeyPath& KeyPath) = 0;
    // False when the entry (Key, Reference) is not in the subtree.
    virtual bool DeleteLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                                 TQVLKeyPath& KeyPath) = 0;
    // Deletes entry Next of the run from the leaf that holds it, with every entry after it in
    // the run that the same leaf holds, then merges the leaf once if it underflows; Next moves
    // past the entries deleted. False when entry Next is not in the subtree (nothing changed).
    virtual bool DeleteLeafRun(int32_t SessionID, const TQVLBTreeEntryRun& Run, size_t& Next,
                               TQVLKeyPath& KeyPath) = 0;
    // Frees every page of the subtree but RootPageNo.
    virtual void FreeAllPages(int32_t SessionID, int32_t RootPageNo) = 0;
    // 20028-20034 "Index integrity violated..." for the first fault found.
    virtual void CheckIntegrity(int32_t SessionID, TQVLKeyPath& KeyPath) = 0;
    virtual bool FindEntry(int32_t SessionID, const void* Key, const void* Reference,
                           TQVLKeyPath& Position) = 0;
    virtual bool GetFirstPosition(int32_t SessionID, TQVLKeyPath& Position) = 0;
    virtual bool GetLastPosition(int32_t SessionID, TQVLKeyPath& Position) = 0;
    // The first (First) or last entry that satisfies "entry Operator Key".
    virtual bool FindByCondition(int32_t SessionID, bool First, const void* Key,
                                 TQVLSearchCondition Operator, TQVLKeyPath& Position) = 0;
    // The first / last key of the subtree into Key; Key is left as it is when the subtree ends
    // in an empty leaf.
    virtual void GetFirstKey(int32_t SessionID, void* Key) = 0;
    virtual void GetLastKey(int32_t SessionID, void* Key) = 0;
    // Node pages only: a leaf controller keeps these, which raise 20020 and 20024
    // "Internal index error".
    virtual void InsertNodeEntry(int32_t SessionID, const void* Key, const void* Reference,
                                 TQVLKeyPath& KeyPath);
    virtual void DeleteNodeEntry(int32_t SessionID, TQVLKeyPath& KeyPath, bool MergeWithLeft);

    uint8_t* GetPKey(int32_t KeyPosition) const;
    uint8_t* GetPReference(int32_t RefPosition) const;
    // Splits an overflowing page: the root into two new children (its page number stays),
    // another page into itself and a new right neighbour whose first key goes to the parent.
    // The entries are halved, except where InsertedAt (the entry whose insert overflowed the
    // page, -1 unknown) shows keys arriving at an outer end of the tree below the root: the
    // last entry of a page without right neighbour, or the first of one without left
    // neighbour. There the page keeps its full side full and only the new entry goes to the
    // other side, so that pages filled in key order (or in reverse) end full, not half full.
    void Split(int32_t SessionID, TQVLKeyPath& KeyPath, int32_t InsertedAt = -1);
    // Entry KeyPosition satisfies "entry SearchCondition SearchKey"; True for scNone.
    bool KeyMatch(int32_t KeyPosition, const void* SearchKey,
                  TQVLSearchCondition SearchCondition) const;
    // Binary search over entries StartIndex .. n - 1 (Mode: KeySearchFirstEqual, ...).
    // Found: the equal entry, State 1. Not found: the first greater entry or n, State 2.
    // Empty page: 0, State 5.
    int32_t FindKeyPosition(const void* Key, int32_t StartIndex, int32_t Mode,
                            int32_t& State) const;

    // First / last key of the subtree under this page into Key; False when it ends in an empty
    // leaf. Walks down at most the key path's depth (20026 beyond).
    bool GetSubtreeKey(int32_t SessionID, bool First, void* Key) const;

    TQVLBTreePage* GetPage() const noexcept { return FPage; }
    TQVLTableData* GetTableData() const noexcept { return LTableData; }
    const TQVLBTreeKeyRef& GetKeyRef() const;

protected:
    // Refuses a page whose stored sizes this index cannot use (20026): a key prefix other than
    // the layout's key size, or more entries than the page holds.
    void CheckPage() const;
    // A node page without entries has no child to go to (20026).
    void CheckNodeEntries() const;
    TQVLBTreePageAccess& Access() const;
    void RegisterPage(int32_t SessionID, TQVLBTreePage& Page) const;
    int32_t ChildPageNo(int32_t Position) const;

    bool HasRoomForEntry() const;
    bool IsOverflow() const;
    bool IsUnderflow() const;
    bool CanMergeWith(const TQVLBTreePage& Other) const;

    // Key is copied when given, else the key bytes are zeros. Enlarges the buffer by one entry
    // when the page is full.
    void InsertEntry(const void* Key, const void* Reference, int32_t Position);
    void DeleteEntry(int32_t Position);
    // Entries that stay on the left side of a split (see Split).
    int32_t SplitPoint(int32_t InsertedAt) const;
    void SplitRoot(int32_t SessionID, TQVLKeyPath& KeyPath);
    void SplitPage(int32_t SessionID, TQVLKeyPath& KeyPath, int32_t InsertedAt);
    // A split's new right page Added goes between this page and its right neighbour.
    void LinkRightOf(int32_t SessionID, TQVLBTreePage& Added);
    // The parent (one level up the key path) gets the entry of a split's new page Added.
    void PostSplitPage(int32_t SessionID, TQVLKeyPath& KeyPath, TQVLBTreePage& Added);
    // Splits a full page that is not the root as if the entry (Key, Reference) had gone in at
    // Position first (the same sides as Split of the overflowing page), putting the entry into
    // its side: the page's buffer never has to hold one entry more than the page.
    void SplitPageInserting(int32_t SessionID, TQVLKeyPath& KeyPath, const void* Key,
                            const void* Reference, int32_t Position);
    bool TryMerge(int32_t SessionID, TQVLKeyPath& KeyPath);
    bool MergeWith(int32_t SessionID, TQVLKeyPath& KeyPath, int32_t NeighbourPageNo,
                   bool IsLeftNeighbour);
    void MergeIntoLeft(int32_t SessionID, TQVLKeyPath& KeyPath, TQVLBTreePage& Left);
    void MergeIntoRight(int32_t SessionID, TQVLKeyPath& KeyPath, TQVLBTreePage& Right);
    // The position of the entry (Key, Reference), or -1. Without a Key every entry is scanned.
    int32_t FindEntryByReference(const void* Key, const void* Reference) const;
    // As FindEntryByReference for keys asked in ascending order: From is at most the first
    // position of Key (every entry before it holds a lower key) and becomes that position. The
    // search gallops forward from From, so keys that lie close together on the page cost a few
    // comparisons each instead of a whole binary search.
    int32_t FindEntryByReferenceFrom(const void* Key, const void* Reference, int32_t& From) const;
    int32_t FindFirstByCondition(const void* Key, TQVLSearchCondition Operator, bool& Found) const;
    int32_t FindLastByCondition(const void* Key, TQVLSearchCondition Operator, bool& Found) const;
    TQVLBTreePage* FPage;
    TQVLTableData* LTableData;
};

class TQVLBTreeLeafController : public TQVLBTreePageController {
public:
    using TQVLBTreePageController::TQVLBTreePageController;

    void InsertLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                         TQVLKeyPath& KeyPath) override;
    bool DeleteLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                         TQVLKeyPath& KeyPath) override;
    bool DeleteLeafRun(int32_t SessionID, const TQVLBTreeEntryRun& Run, size_t& Next,
                       TQVLKeyPath& KeyPath) override;
    void FreeAllPages(int32_t SessionID, int32_t RootPageNo) override;
    void CheckIntegrity(int32_t SessionID, TQVLKeyPath& KeyPath) override;
    bool FindEntry(int32_t SessionID, const void* Key, const void* Reference,
                   TQVLKeyPath& Position) override;
    bool GetFirstPosition(int32_t SessionID, TQVLKeyPath& Position) override;
    bool GetLastPosition(int32_t SessionID, TQVLKeyPath& Position) override;
    bool FindByCondition(int32_t SessionID, bool First, const void* Key,
                         TQVLSearchCondition Operator, TQVLKeyPath& Position) override;
    void GetFirstKey(int32_t SessionID, void* Key) override;
    void GetLastKey(int32_t SessionID, void* Key) override;

    // For the rightmost leaf of a tree, reached without a descent: inserts the entry when a
    // descent from the root would bring it here and the page takes it without a split (the
    // page is a leaf without right neighbour, has room, and is the root or holds a first key
    // below Key). False, with nothing changed, otherwise.
    bool TryInsertInRightmost(int32_t SessionID, const void* Key, const void* Reference);
    // True when the page is the rightmost leaf and Key lies above every key of the tree (above
    // the page's last key, or the page is an empty root); False when that cannot be told here.
    bool KeyAboveRightmost(const void* Key) const;

private:
    // The places DeleteLeafRun finds on the page, kept with the view so that its capacity
    // serves the next leaf of the run (a view is reused from page to page).
    std::vector<int32_t> FRunPositions;
};

class TQVLBTreeNodeController : public TQVLBTreePageController {
public:
    using TQVLBTreePageController::TQVLBTreePageController;

    void InsertLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                         TQVLKeyPath& KeyPath) override;
    bool DeleteLeafEntry(int32_t SessionID, const void* Key, const void* Reference,
                         TQVLKeyPath& KeyPath) override;
    bool DeleteLeafRun(int32_t SessionID, const TQVLBTreeEntryRun& Run, size_t& Next,
                       TQVLKeyPath& KeyPath) override;
    void FreeAllPages(int32_t SessionID, int32_t RootPageNo) override;
    void CheckIntegrity(int32_t SessionID, TQVLKeyPath& KeyPath) override;
    bool FindEntry(int32_t SessionID, const void* Key, const void* Reference,
                   TQVLKeyPath& Position) override;
    bool GetFirstPosition(int32_t SessionID, TQVLKeyPath& Position) override;
    bool GetLastPosition(int32_t SessionID, TQVLKeyPath& Position) override;
    bool FindByCondition(int32_t SessionID, bool First, const void* Key,
                         TQVLSearchCondition Operator, TQVLKeyPath& Position) override;
    void GetFirstKey(int32_t SessionID, void* Key) override;
    void GetLastKey(int32_t SessionID, void* Key) override;
    // Adds the entry (Key, child page number Reference) after the key path's current entry
    // (at n while the page has at most one entry); splits on overflow.
    void InsertNodeEntry(int32_t SessionID, const void* Key, const void* Reference,
                         TQVLKeyPath& KeyPath) override;
    // Removes the key path's current entry, whose child was merged into its left
    // (MergeWithLeft) or right neighbour, repairing the separators above; merges this page in
    // turn when it underflows.
    void DeleteNodeEntry(int32_t SessionID, TQVLKeyPath& KeyPath, bool MergeWithLeft) override;
    // DeleteLeafRun for a page whose subtree the entries above bound by the keys Lower and
    // Upper (nil: open). Once a child took its part of the run, the next keys that lie strictly
    // between the bounds go on from this page instead of a new descent from the root, while no
    // merge below changed the pages above.
    bool DeleteLeafRunWithin(int32_t SessionID, const TQVLBTreeEntryRun& Run, size_t& Next,
                             TQVLKeyPath& KeyPath, const void* Lower, const void* Upper);

private:
    void CollapseRoot(int32_t SessionID);
    // Descends into each child that may hold Key, in order, until Visit answers True; the
    // path holds the entry of the child being visited. OnWritePath: the children are fetched
    // as the way down to a changed leaf fetches them.
    // Visit is called in place (no function object is made per descent).
    template <typename VisitFn>
    bool TryEqualChildren(int32_t SessionID, const void* Key, TQVLKeyPath& Path, VisitFn&& Visit,
                          bool OnWritePath = false);
    // Children First .. Last that may hold keys satisfying "key Operator Key" (all without Key).
    void ChildRange(const void* Key, TQVLSearchCondition Operator, int32_t& First,
                    int32_t& Last) const;
};

} // namespace qvl
