// The B-tree index: the one implementation of TQVLIndex. It keeps one index of a table in step
// with the table's records, moves through the table in index order, finds records by key
// conditions and ranges, numbers records and checks uniqueness. The tree is made of B-tree pages
// (storage/btree/btree_page.h) worked on by the leaf and node controllers; every page goes through
// the table's page cache, so that changes stay private to the session until it applies them.
//
// Leaf references are record ids: PageNo (Int32) then PageItemNo (UInt16), little-endian.
//
// The index takes no lock of its own: its callers hold the table data's locks, so one index
// object runs one operation at a time (the key layout's CompareFieldCount is working state).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"
#include "storage/btree/btree_key_path.h"
#include "storage/btree/btree_keys.h"
#include "storage/btree/btree_page.h"
#include "storage/page/page_cache.h"
#include "storage/page/page_handle.h"
#include "storage/session/cursor.h"
#include "storage/table/index_manager.h"

namespace qvl {

class TQVLRecordBitmap;
class TQVLScanSearchCondition;

inline constexpr uint16_t BTreeRecordReferenceSize = 6;

// A position in a B-tree index: a key path from the root to a leaf entry.
class TQVLBTreeIndexPosition : public TQVLCursorIndexPosition, public TQVLKeyPath {};

// The state of one index scan (FindRecord) between calls.
class TQVLBTreeSearchInfo final : public TQVLIndexSearchInfo {
public:
    bool GoForward = false;                   // direction recorded at the first found record
    bool Started = false;                     // a record was found
    std::unique_ptr<TQVLKeyPath> EndPosition; // last position of the range, nil: none
    TQVLKeyPath Position;                     // current position
    // The start was found but not yet returned: the next step stays on it.
    bool StayOnPosition = false;
    // The end of an equality's range is not yet looked for: the start entry meets the equality
    // itself, so a lookup that takes one record never needs it; a step on looks for it first.
    bool EndPending = false;
    // The leaf of Position, held from one call to the next while it stays the page a fetch
    // would give, so that a scan reads the next reference without fetching the leaf again.
    TQVLPageHandle Leaf;
    // Where the entries of Leaf lie, read once when the leaf is taken (LeafBuffer nil: not yet):
    // a walk then reads each reference straight from the page.
    const uint8_t* LeafBuffer = nullptr;
    int32_t LeafEntriesOffset = 0;
    int32_t LeafEntrySize = 0;
    int32_t LeafKeyPrefixSize = 0;
    int32_t LeafEntryCount = 0;
};

class TQVLBTreeIndex : public TQVLIndex, public TQVLBTreePageAccess {
public:
    explicit TQVLBTreeIndex(TQVLBaseIndexManager* aIndexManager);
    ~TQVLBTreeIndex() override;

    // ---- TQVLIndex, in slot order -----------------------------------------------------------
    void ClearIndexCache(int32_t SessionID) override;
    // Builds the index over the table's records, read through a private local cursor
    // (storage/session/local_cursor_factory.h; 20088 when none is installed). A build that fails
    // frees the pages it took and leaves RootPageNo -1. The keys are read in runs of at most
    // BuildRunBytes, each sorted (equal keys in reading order); the first run fills the tree
    // bottom up, each later one is inserted in key order.
    void CreateIndex(TQVLCursor* Cursor, TQVLIndexDef& aIndexDef) override;
    void CreateIndex(int32_t SessionID, int32_t pageNo, TQVLIndexDef& aIndexDef) override;
    void DropIndex(int32_t SessionID, bool EmptyIndex) override;
    // 20044 when the table data has no field manager; the key layout's errors pass on.
    void OpenIndex(const TQVLIndexDef& aIndexDef) override;
    void GetRecordBuffer(int32_t SessionID, TQVLNavigationInfo& NavigationInfo) override;
    // A move along a kept path that still holds needs no record image: the stored image of the
    // start record is read only when the path has to be found again from its key.
    bool ReadsStartRecord() const noexcept override { return true; }
    std::unique_ptr<TQVLCursorIndexPosition> CreateIndexPosition() override;
    void FreeIndexPosition(std::unique_ptr<TQVLCursorIndexPosition>& IndexPosition) override;
    // IndexPosition must be a TQVLBTreeIndexPosition (EAssertionFailed otherwise).
    bool GetIndexPosition(int32_t SessionID, const TQVLRecordID& RecordID,
                          const uint8_t* RecordBuffer,
                          TQVLCursorIndexPosition* IndexPosition) override;
    int32_t CompareRecordPositionsInIndex(const TQVLCursorIndexPosition* RecordPosition1,
                                          const TQVLCursorIndexPosition* RecordPosition2) override;
    int64_t GetRecNoByRecordID(int32_t SessionID, const TQVLRecordID& RecordID,
                               const uint8_t* RecordBuffer, TQVLRecordBitmap* Bitmap) override;
    // ERangeError for RecNo < 1.
    TQVLRecordID GetRecordIDByRecNo(int32_t SessionID, int64_t RecNo,
                                    TQVLRecordBitmap* Bitmap) override;
    std::unique_ptr<TQVLIndexSearchInfo> CreateSearchInfo() override;
    void FreeSearchInfo(std::unique_ptr<TQVLIndexSearchInfo>& SearchInfo) override;
    // 20077 without search info, 20078 for a restart of a started scan or a search info of
    // another index kind.
    bool FindRecord(int32_t SessionID, bool Restart, bool GoForward,
                    const TQVLScanSearchCondition* StartScanCondition,
                    const TQVLScanSearchCondition* EndScanCondition, uint8_t* RecordBuffer,
                    TQVLRecordID& RecordID, TQVLIndexSearchInfo* SearchInfo) override;
    // One descent from the root; the leaf's reference is read on the way (no second fetch).
    int32_t SeekEqualKey(int32_t SessionID, const TQVLScanSearchCondition& C,
                         TQVLRecordID& RecordID) override;
    // The entries after the scan's position in its held leaf, read from the leaf's layout
    // (see GetScanReference) while the leaf is still the page a fetch would give.
    int32_t TakeFollowingRecords(int32_t SessionID, TQVLIndexSearchInfo* SearchInfo,
                                 TQVLRecordID* Out, int32_t Max) override;
    int32_t CompareRecordBuffersByIndex(const uint8_t* Buffer1, const uint8_t* Buffer2,
                                        int32_t IndexFieldCount) override;
    int32_t CompareConditions(const TQVLScanSearchCondition* Condition1,
                              const TQVLScanSearchCondition* Condition2) override;
    // A missing condition leaves that end of the range open.
    int64_t GetApproxRangeRecordCount(int32_t SessionID, int64_t TableRecordCount,
                                      const TQVLScanSearchCondition* RangeCondition1,
                                      const TQVLScanSearchCondition* RangeCondition2) override;
    bool CanInsertRecord(int32_t SessionID, const uint8_t* RecordBuffer) override;
    bool CanUpdateRecord(int32_t SessionID, const uint8_t* OldRecordBuffer,
                         const uint8_t* NewRecordBuffer) override;
    // The first insert into an index without pages makes the root; when that insert fails the
    // root is freed again and RootPageNo stays -1.
    void InsertRecord(TQVLCursor* Cursor) override;
    void DeleteRecord(TQVLCursor* Cursor) override;
    void UpdateRecord(TQVLCursor* Cursor) override;
    // A run entry is the record's key followed by its reference. The run is sorted by key (equal
    // keys by reference) and walked from the root once per leaf it reaches: each walk deletes
    // the run's entries that leaf holds, then merges the leaf once if it underflows.
    // Not for a key with long values compared through the table's long-value source: comparing
    // them would read values of records the run has deleted already.
    bool DeletesRuns() const noexcept override;
    void AppendRunEntry(const uint8_t* RecordBuffer, int32_t RecordBufferSize,
                        const TQVLRecordID& RecordID, std::vector<uint8_t>& Run) override;
    void DeleteRunEntries(int32_t SessionID, std::vector<uint8_t>& Run) override;

    // ---- TQVLBTreePageAccess over the table data's page cache ------------------------------
    TQVLTableData* GetPageTableData() const noexcept override { return LTableData; }
    std::unique_ptr<TQVLBTreePage> AddBTreePage(int32_t SessionID) override;
    std::unique_ptr<TQVLBTreePage> GetBTreePage(int32_t SessionID, int32_t PageNo) override;
    std::unique_ptr<TQVLBTreePage> ReadBTreePage(int32_t SessionID, int32_t PageNo) override;
    std::unique_ptr<TQVLBTreePage> GetBTreePageOnPath(int32_t SessionID, int32_t PageNo) override;
    void PutBTreePage(std::unique_ptr<TQVLBTreePage> Page) override;
    void RemoveBTreePage(int32_t SessionID, int32_t PageNo) override;
    void UpdateBTreePage(int32_t SessionID, TQVLBTreePage& Page) override;
    void NoteLeafInsert(int32_t SessionID, int32_t PageNo, bool Rightmost) noexcept override;
    // What of an index page a statement mark keeps: the bytes through its last entry
    // (TQVLBTreePage::UsedBytes), read from the page as the mark takes it.
    TQVLPageExtent MarkedBytes() const noexcept;

    // ---- Key path moves ---------------------------------------------------------------------
    // Clears the path and walks to the first / last entry; False for an empty index.
    bool GetFirstKeyPath(int32_t SessionID, TQVLKeyPath& Position);
    bool GetLastKeyPath(int32_t SessionID, TQVLKeyPath& Position);
    // One entry on / back; False at the end. 20069 for an empty path, 20070 / 20071 for a
    // missing level link, 20026 for a neighbour page without entries.
    bool GetNextKeyPath(int32_t SessionID, TQVLKeyPath& Position);
    bool GetPriorKeyPath(int32_t SessionID, TQVLKeyPath& Position);
    bool MoveKeyPath(int32_t SessionID, bool Restart, TQVLKeyPath& Position, bool GoForward);
    // The record id of the leaf entry the path names; 20068 for an empty path or an entry
    // outside its page.
    TQVLRecordID GetReferenceAtPosition(int32_t SessionID, const TQVLKeyPath& Position);
    // As GetReferenceAtPosition for a read that sees the shared pages, with what it saw of the
    // tree before it read any page: a walk through a leaf reads the leaf's references once
    // (kept in Position) and serves the next entries from that copy while nothing changed.
    TQVLRecordID WalkReference(int32_t SessionID, TQVLKeyPath& Position, uint64_t Changes,
                               uint64_t Shared, uint32_t State);
    // True when a path kept from an earlier call still holds: every node entry on it leads to
    // the next level's page and its leaf entry holds RecordID. The entry counts are refreshed.
    bool IsKeyPathValid(int32_t SessionID, TQVLKeyPath& Position, const TQVLRecordID& RecordID);
    // The path of the entry (key of RecordBuffer, RecordID); False when absent.
    bool FindRecordPath(int32_t SessionID, const TQVLRecordID& RecordID,
                        const uint8_t* RecordBuffer, TQVLKeyPath& Position);
    // Where a move goes on from a key whose entry is gone: the first entry whose key is equal
    // or greater (GoForward), or the last whose key is equal or lower. False when there is
    // none. Among equal keys of a non-unique index the order of the gone entry is not known,
    // so equal keys the cursor passed already may come again; none is skipped.
    bool FindKeyNeighbour(int32_t SessionID, const uint8_t* RecordBuffer, bool GoForward,
                          TQVLKeyPath& Position);

    // Checks the whole tree (the controllers' integrity check); nothing without a root.
    void CheckIntegrity(int32_t SessionID);

    TQVLBTreeKeyRef* GetKeyRef() const noexcept { return FKeyRef.get(); }
    TQVLKeyPathCache& GetKeyPathCache() noexcept { return *FKeyPathCache; }
    int32_t GetRootPageNo() const noexcept;

    static void StoreRecordID(uint8_t* Reference, const TQVLRecordID& RecordID) noexcept;

    // The bytes of keys and references a build sorts at once (64 MiB unless set; tests set
    // small runs to reach the inserts of later runs).
    static int64_t GetBuildRunBytes() noexcept;
    static void SetBuildRunBytes(int64_t Bytes) noexcept;
    static TQVLRecordID LoadRecordID(const uint8_t* Reference) noexcept;

    // ---- State, in declaration order --------------------------------------------------------
    std::unique_ptr<TQVLBTreeKeyRef> FKeyRef;
    std::unique_ptr<TQVLReadWriteThreadSyncBySingleCriticalSection> FThreadSync;
    std::unique_ptr<TQVLKeyPathCache> FKeyPathCache;

private:
    std::unique_ptr<TQVLBTreePage> FetchBTreePage(int32_t SessionID, int32_t PageNo, bool ForUpdate);
    class TRootHold;
    class TCompareCount;
    class TWriteScope;

    // Inside a change of the tree (TWriteScope), every page is taken as the session's private
    // copy before anything changes it, so that a change never touches a page others read and a
    // cancelled change leaves the shared pages as they were.
    int32_t FWriteDepth = 0;
    // Page numbers last seen as leaves on a change's path (a hint, touched only inside a
    // change, under the table's write lock). A change takes a leaf for update at once instead of
    // reading it first to learn that it is one; a hint gone wrong (the page became a node) only
    // costs that node a private copy, written back as it was.
    std::vector<bool> FLeafHints;
    bool LeafHinted(int32_t PageNo) const noexcept {
        return PageNo >= 0 && static_cast<size_t>(PageNo) < FLeafHints.size() &&
               FLeafHints[static_cast<size_t>(PageNo)];
    }
    void HintLeaf(int32_t PageNo, bool IsLeaf) noexcept;
    // The rightmost leaf that the session's last insert went into without a split, so that
    // keys arriving in ascending order go there without a descent from the root (and a unique
    // key above every key needs no search). It holds only while the tree has the shape it had
    // then: FShape moves with every page added to or freed from the tree and a new root; the
    // cache's undo count (a rollback of the session's changes or of a statement) and
    // shared-change count (a commit) and the table's state must stand as they stood too.
    struct TRightmostHint {
        int32_t SessionID = -1;
        int32_t PageNo = -1;
        int32_t RootPageNo = -1;
        uint32_t State = 0;
        uint64_t Shape = 0;
        uint64_t Shared = 0;
        uint64_t Undo = 0;
        // The last key of the hinted leaf as the session's last insert there left it (set by
        // TryInsertInRightmost, dropped by every other insert into a leaf). Deletes can only
        // lower the leaf's last key, so a key above the held one is above every key.
        bool LastKeyHeld = false;
        std::vector<uint8_t> LastKey;
    };
    std::mutex FRightmostLock;
    TRightmostHint FRightmost;
    std::atomic<uint64_t> FShape{1};
    void NoteShapeChange() noexcept { FShape.fetch_add(1, std::memory_order_acq_rel); }
    // The hinted rightmost leaf of SessionID, or -1 when the hint does not hold.
    int32_t RightmostLeaf(int32_t SessionID);
    // Inserts the entry into the hinted rightmost leaf when it belongs there without a split.
    bool TryInsertInRightmost(int32_t SessionID, const void* Key, const uint8_t* Reference);
    // Whether the hint holds for SessionID with the leaf's last key held, and Key is above it
    // (then above every key of the tree): the unique check of keys arriving in ascending order
    // without a visit to the leaf. The caller holds the key layout's compare scope.
    bool KeyAboveHeldLastKey(int32_t SessionID, const void* Key);
    // RightmostLeaf's test of the hint, under FRightmostLock.
    bool RightmostHintHolds(int32_t SessionID) const;
    // Moves with every change of the tree through this object (before and after it) and every
    // clearing of its kept paths: a kept path is trusted without a look at its pages only while
    // this count, the cache's shared-change count and the table's state stay as they were when
    // the path was last known to agree with the pages.
    std::atomic<uint64_t> FChangeCount{1};
    void NoteChange() noexcept { FChangeCount.fetch_add(1, std::memory_order_acq_rel); }

    // Views given back, kept for the next page visits so that a visit allocates nothing. The
    // flag makes taking and giving back one step; a thread that finds it set makes or frees a
    // view of its own instead of waiting.
    static constexpr size_t MaxFreeViews = 16;
    std::vector<std::unique_ptr<TQVLBTreePage>> FFreeViews;
    std::atomic_flag FViewsBusy;
    // A view of Page: a kept one when there is one, else a new one.
    std::unique_ptr<TQVLBTreePage> MakeView(TQVLPage* Page);

    void BuildKeyRef();
    TQVLBTreeKeyRef& KeyRef() const;
    // The size of a record buffer given without one: the table's, at least the key's need.
    int32_t TableRecordBufferSize() const;
    int32_t CursorRecordBufferSize(const TQVLCursor* Cursor) const;
    void SetRootPageNo(int32_t Value);
    // Key of a record buffer in a new key buffer.
    struct TKey;
    bool FindByConditionFromRoot(int32_t SessionID, bool First, const void* Key,
                                 TQVLSearchCondition Operator, TQVLKeyPath& Position);
    void InsertEntry(int32_t SessionID, const void* Key, const TQVLRecordID& RecordID);
    // Sorts the run (entries of key and reference) and adds it: bottom up into a tree whose
    // root is an empty leaf, else one insert per entry in key order. The run is emptied.
    void AddSortedRun(int32_t SessionID, std::vector<uint8_t>& Run);
    // Writes Entries (key and leaf reference each, in key order) into the empty root and new
    // pages: full pages level by level, the last of a level holding the rest, each level above
    // made of the first key and the page number of each page below.
    void FillFromSorted(int32_t SessionID, const std::vector<const uint8_t*>& Entries);
    void DeleteEntry(int32_t SessionID, const void* Key, const TQVLRecordID& RecordID);
    // Starting position of a scan (see FindRecord).
    bool FindStartPosition(int32_t SessionID, bool Restart, TQVLBTreeSearchInfo& SI,
                           const TQVLRecordID& RecordID, const uint8_t* RecordBuffer,
                           const TQVLScanSearchCondition* StartScanCondition, bool GoForward);
    bool FindEndPosition(int32_t SessionID, bool GoForward, TQVLBTreeSearchInfo& SI,
                         const TQVLScanSearchCondition* EndScanCondition,
                         const TQVLScanSearchCondition* StartScanCondition);
    // The record id at SI.Position, read from SI.Leaf when it is still current (else fetched
    // into it); the checks and errors of GetReferenceAtPosition.
    TQVLRecordID GetScanReference(int32_t SessionID, TQVLBTreeSearchInfo& SI);
    // The leaf of SI.Position: SI.Leaf when it is still current, else fetched into it.
    TQVLPage* HeldLeaf(int32_t SessionID, TQVLBTreeSearchInfo& SI);
    // The end position of a scan found in the leaf of its start position, when the entry past
    // it in the scan's direction lies in that leaf too; False leaves the search to the root.
    bool FindEndInStartLeaf(int32_t SessionID, bool GoForward, TQVLBTreeSearchInfo& SI,
                            const TQVLScanSearchCondition& C);
    // The record id of entry Position.EntryNo of leaf Page (checks of GetReferenceAtPosition).
    TQVLRecordID ReferenceInLeaf(TQVLPage* Page, const TQVLKeyPathItem& Item);
    // Position of the entry found by a condition's key (CompareFieldCount = its field count).
    bool FindByScanCondition(int32_t SessionID, bool First, const TQVLScanSearchCondition& C,
                             TQVLKeyPath& Position);
};

} // namespace qvl
