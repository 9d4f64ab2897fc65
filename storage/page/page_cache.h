// The page cache: one shared copy of every page read, which every session of the process reads,
// and, for the one session that is changing the data behind the cache, that session's private
// pages with the page numbers it added and removed. Committing (ApplyChanges) writes the private
// pages through the page manager and makes them the shared ones; cancelling throws them away.
//
// Each page manager has a database cache; each table has a table cache, whose parent is its
// database's cache (disk tables) or which stands alone. One process-wide cache manager thread
// sweeps the caches: it frees shared pages that nobody holds and that have been idle too long,
// or all of them while the process holds much engine memory.
//
// Pages are handed out through TQVLPageHandle, each a use of the page. A page that leaves its
// list (dropped) while in use is marked and freed by its last give-back, which takes the list
// locks before it gives up its use. A stale shared page is never read again in place: a new
// page takes its place, and its holders keep the old one.
//
// Lock order: a cache's active lock before its shared lock; a table cache's shared lock before
// its parent's; CacheManagerSync before a registry shard's lock. The sweep holds no registry
// lock while it clears a cache: it pins the cache in its shard, and a cache that leaves waits
// for its pin to go. A page's own lock is taken last and only briefly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"
#include "platform/thread.h"
#include "storage/page/page_handle.h"

namespace qvl {

class TQVLPage;
class TQVLPageArray;
class TQVLPageManager;
class TQVLSortedPageArray;

// Points of a cache's work at which a test may act, to force one order of threads.
enum TQVLCacheTestPoint : uint8_t {
    // The last give-back of a dropped page has seen the mark and takes the list locks next.
    ctpDroppedPageGiveBack,
    // A commit puts the pages of numbers the shared list lacked into it next; a throw here
    // stands for the list refusing them (memory).
    ctpPublishedPagesEnter,
};

// The bytes of a page that its layout uses: from its start through a length that the page's own
// header gives. A statement mark keeps only those bytes of a page and its undo puts only those
// back: a layout that passes an extent promises that nothing reads the bytes past the used
// length while the header says how much is used (docs/decisions-storage.md).
struct TQVLPageExtent {
    // The used length of the page image Buffer of PageSize bytes; Context is the caller's.
    using TUsedLength = int32_t (*)(const void* Context, const uint8_t* Buffer,
                                    int32_t PageSize) noexcept;
    TUsedLength UsedLength = nullptr;
    const void* Context = nullptr;

    // The bytes to keep of Buffer: the used length, within 1 .. PageSize; the whole page
    // without a used-length function.
    int32_t KeptSize(const uint8_t* Buffer, int32_t PageSize) const noexcept {
        if (UsedLength == nullptr || Buffer == nullptr || PageSize <= 0) return PageSize;
        const int32_t used = UsedLength(Context, Buffer, PageSize);
        return used <= 0 || used > PageSize ? PageSize : used;
    }
};

class TQVLCache {
public:
    // Registers with the cache manager thread (which is created when there is none) after the
    // shared list and its lock exist.
    explicit TQVLCache(TQVLPageManager* PageManager);
    // Unregisters first, then frees every shared page and cancels pending changes.
    virtual ~TQVLCache();
    TQVLCache(const TQVLCache&) = delete;
    TQVLCache& operator=(const TQVLCache&) = delete;

    // A new page of this cache's page manager, its buffer given by the manager's InitPage.
    // Updated unless ParentList is the shared list. The caller owns it until a list takes it.
    // ImageFollows: the caller writes the page's whole image next (a copy or a read), so the
    // buffer is given by the manager's InitPageForImage.
    virtual std::unique_ptr<TQVLPage> CreatePage(int32_t PageNo, TQVLDBStateType StateType,
                                                 TQVLSortedPageArray* ParentList, uint32_t State,
                                                 bool ImageFollows = false);
    virtual const char* ClassName() const noexcept { return "TQVLCache"; }

    // Frees every shared page nobody holds; a held one leaves the list and is freed by its last
    // PutPage.
    void ClearAllSharedPages();
    // The sweep: frees the shared pages nobody holds that are idle longer than MaxPageIdleTime,
    // or all of them while the memory manager holds CacheMemoryLimit bytes or more.
    void ClearSharedCache();

    // The pages handed out are held through a handle, which gives them back (PutPage) when it
    // goes out of scope. A page added with DoNotUse is not held: its handle gives nothing back.
    TQVLPageHandle AddPage(int32_t SessionID, TQVLDBStateType StateType, uint32_t State,
                           bool DoNotUse);
    void RemovePage(int32_t SessionID, int32_t PageNo, TQVLDBStateType StateType, uint32_t State);
    void AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder,
                  int32_t SessionID, TQVLDBStateType StateType, uint32_t State, bool DoNotUse);
    void RemovePages(const TQVLPageArray& Pages, int32_t SessionID, TQVLDBStateType StateType,
                     uint32_t State, int32_t NumPagesFromEnd);
    // Extent: what of the page a statement mark keeps when this change is the page's first
    // under the mark (the whole page by default).
    TQVLPageHandle GetPage(int32_t SessionID, int32_t PageNo, TQVLDBStateType StateType,
                           uint32_t State, bool ReadPage, bool UpdatePage, bool MakeCopy,
                           const TQVLPageExtent& Extent = {});
    // Gives back one use of Page; a handle's Put and destructor come here.
    void PutPage(TQVLPage* Page);
    void UpdatePage(int32_t SessionID, TQVLPage* Page, TQVLDBStateType StateType, uint32_t State,
                    bool MakeCopy, const TQVLPageExtent& Extent = {});
    // Writes the private pages through the page manager inside one write step of it (so the
    // pages reach the file together) and makes them the shared ones.
    void ApplyChanges(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2);
    // After a commit that changed no page of this cache (no session active): every shared page
    // still holds the store's image, so one stamped From (the state the commit started from)
    // takes To, the state the commit made. Pages of StateType2 (another state's) keep theirs.
    // Without it every page read before the commit was read again after it: a commit of rows
    // alone made the next statements copy in every index page they passed through.
    void CarryUnchangedPages(uint32_t From, uint32_t To, TQVLDBStateType StateType2);
    // Drops the active session's changes, whoever it is (the cache's own end, a page store that
    // gives up a step). A table names the session: CancelSessionChanges.
    void CancelChanges();
    // Drops the changes of SessionID only: nothing while another session (or none) is active.
    void CancelSessionChanges(int32_t SessionID);

    // ---- Marks of one session's changes -----------------------------------------------------
    // After BeginMark, the first change of a page by SessionID keeps what the page was at the
    // mark (its private image, or that it had none, and whether its number was removed); a
    // number the session takes from the page store is remembered. RollbackMark puts the private
    // layer back as it stood at the mark (new numbers go back to the store) and ends the mark;
    // ReleaseMark ends it and hands what it kept to the mark below, if any. Marks nest; applying
    // or cancelling the session's changes ends them all. A mark of another session than the one
    // that holds marks ends those first (they have no changes left to guard).
    void BeginMark(int32_t SessionID);
    void ReleaseMark(int32_t SessionID) noexcept;
    // False when a page could not be put back (memory refused): the layer is then neither the
    // mark's nor the latest, and only cancelling all of the session's changes is safe.
    bool RollbackMark(int32_t SessionID) noexcept;
    // Open marks of SessionID.
    int32_t GetMarkCount(int32_t SessionID) const noexcept;
    // Ends every mark of SessionID, keeping the changes (its transaction ended).
    void DropMarks(int32_t SessionID) noexcept;
    // Drops the shared copies of the page numbers (their stored images changed under the cache:
    // a write step that failed); a database cache drops them from its table caches too.
    virtual void ForgetPages(const std::vector<int32_t>& PageNos) noexcept;

    // Called at the test points; empty outside tests. Set it while no other thread uses the
    // cache.
    std::function<void(TQVLCacheTestPoint)> OnTestPoint;

    // State, for the engine's diagnostics and for tests.
    TQVLPageManager* GetPageManager() const noexcept { return LPageManager; }
    TQVLCache* GetParentCache() const noexcept { return LParentCache; }
    int32_t GetActiveSessionID() const noexcept { return FActiveSessionID; }
    // Moves whenever the shared pages may change content (changes applied, stored images
    // forgotten): a reader that saw one value may trust what it learnt from the shared pages
    // while the value stays.
    uint64_t GetSharedChangeCount() const noexcept {
        return FSharedChanges.load(std::memory_order_acquire);
    }
    // Moves whenever the active session's private pages may change content (a page taken for
    // a change, added or removed, a mark rolled back, the changes cancelled or applied): the
    // active session may trust what it learnt from its pages while the value stays.
    uint64_t GetPrivateChangeCount() const noexcept {
        return FPrivateChanges.load(std::memory_order_acquire);
    }
    // Moves whenever the active session's changes are undone (a mark rolled back, the changes
    // cancelled), and only then: what a session learnt of its own pages while it changed them
    // holds while the value stays and nothing else in the cache tells otherwise.
    uint64_t GetUndoCount() const noexcept { return FUndoCount.load(std::memory_order_acquire); }
    uint32_t GetState1() const noexcept { return FState1; }
    uint32_t GetState2() const noexcept { return FState2; }
    TQVLSortedPageArray* GetSharedPages() const noexcept { return FSharedPages.get(); }
    // nullptr until a session first became active.
    TQVLSortedPageArray* GetUpdatedPages() const noexcept { return FUpdatedPages.get(); }
    TQVLPageArray* GetAddedPages() const noexcept { return FAddedPages.get(); }
    TQVLPageArray* GetDeletedPages() const noexcept { return FDeletedPages.get(); }
    int32_t GetSharedPageCount() const;
    // Pages dropped from the shared list while a user still held them.
    int32_t GetOrphanCount() const;

protected:
    // IsDatabaseCache chooses the manager's list the cache joins.
    TQVLCache(TQVLPageManager* PageManager, bool IsDatabaseCache);

    friend class TQVLTableCache;

    // Makes SessionID the active session (creating the active lists the first time) and records
    // the stamp; 11828 when another session is active.
    void BeginActiveSession(int32_t SessionID, TQVLDBStateType StateType, uint32_t State);
    // ApplyChanges under the active lock, inside the page manager's write step.
    void ApplyChangesLocked(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2);
    // Puts published pages of numbers the shared list lacks into it in one merge (Pages ascend
    // by number); pages it cannot take are dropped, to be read from the store again. Empties
    // Pages. Caller holds the shared lock for writing.
    void EnterSharedPages(std::vector<std::pair<int32_t, TQVLPage*>>& Pages) noexcept;
    // The stamp test of ApplyChanges.
    bool CheckPageState(TQVLPage* Page, uint32_t State1, uint32_t State2,
                        TQVLDBStateType StateType2) const;
    // A page that leaves the shared list: freed when nobody holds it, else kept aside until its
    // last PutPage. Caller holds the shared lock for writing.
    void DropSharedPage(TQVLPage* Page) noexcept;
    // Frees a page (errors ignored).
    static void FreePage(TQVLPage* Page) noexcept;
    // Makes the active lists and their lock once. Caller holds FBeginGuard.
    void MakeActiveLists();
    // True when a change of PageNo by SessionID must first be kept for the top mark. Caller
    // holds the active lock.
    bool MarkWanted(int32_t SessionID, int32_t PageNo) const {
        return FMarkDepth != 0 && FMarkSessionID == SessionID &&
               !FMarks[FMarkDepth - 1].Has(PageNo);
    }
    // Keeps PageNo as it stands for the top mark (once per mark); NewNumber for a number just
    // taken from the page store. Of a private page only the bytes of Extent are kept. Caller
    // holds the active lock for writing.
    void MarkPage(int32_t SessionID, int32_t PageNo, bool NewNumber = false,
                  const TQVLPageExtent& Extent = {});
    // Puts the top mark's pages back and ends it. Caller holds the active lock for writing.
    bool RollbackTopMark() noexcept;
    void DropMarks() noexcept;

    // A copy of Source for ParentList with its own buffer holding Source's image.
    std::unique_ptr<TQVLPage> CopyPage(TQVLPage* Source, TQVLSortedPageArray* ParentList);
    // Makes Page a private page of SessionID. Caller holds the active lock for writing.
    void AddPrivatePage(TQVLPage* Page, int32_t SessionID);
    // A private page for a number that a change took (reused or new). Caller holds the active
    // lock for writing.
    TQVLPage* MakeAddedPage(int32_t PageNo, int32_t SessionID, TQVLDBStateType StateType,
                            uint32_t State, bool DoNotUse);
    // Handles one removed private page. Caller holds the active lock for writing.
    void RemovePrivatePage(int32_t PageNo) noexcept;
    // A page whose stamp is not the one asked for.
    bool IsStale(const TQVLPage* Page, TQVLDBStateType StateType, uint32_t State) const noexcept;
    // A new page for the shared list in place of Stale, under the stamp asked for; reading
    // fills it. A stale page is never read again in place: its holders read its buffer. Caller
    // holds the shared lock.
    std::unique_ptr<TQVLPage> NewPageFor(const TQVLPage* Stale, TQVLDBStateType StateType,
                                         uint32_t State);
    // GetPage of a session that does not change the page.
    TQVLPageHandle GetSharedPage(int32_t PageNo, TQVLDBStateType StateType, uint32_t State,
                                 bool ReadPage);

    std::unique_ptr<TQVLSortedPageArray> FSharedPages;
    std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> FSharedSync;
    std::atomic<uint64_t> FSharedChanges{1};
    // Set by the stale-page sweep of ApplyChangesLocked: every shared page then carries the
    // stamp that sweep kept (SweptState1 / 2 for the state type SweptStateType2) and none is
    // marked updated. Whatever puts a page into the shared list clears it (guarded by the shared
    // lock), so a publish with the same stamps can skip the sweep, which would keep every page
    // as it is: without that, an insert into a table of n shared pages walked all n of them.
    std::atomic<bool> FSharedSwept{false};
    uint32_t FSweptState1 = 0;
    uint32_t FSweptState2 = 0;
    TQVLDBStateType FSweptStateType2 = dbstNone;
    // Stamps moved without touching the pages (guarded by the shared lock). A publish whose
    // sweep would keep every shared page and only give it the new stamp (the list was swept at
    // a stamp the change may keep) records the move instead: a shared page whose own stamp is
    // one of From carries To (pages of type FCarryType2 by FCarry2, the others by FCarry1).
    // Without it every commit walked every cached page of the table. The pages take their
    // stamps for good (SettleCarries) when a sweep walks them anyway, when more than
    // MaxCarriedStamps stamps would be carried, and before a page whose own stamp is a carried
    // one enters the list: read or kept at that stamp, it must not carry.
    struct TCarriedStamps {
        std::vector<uint32_t> From;
        uint32_t To = 0;
    };
    static constexpr size_t MaxCarriedStamps = 32;
    TCarriedStamps FCarry1;
    TCarriedStamps FCarry2;
    TQVLDBStateType FCarryType2 = dbstNone;
    // The stamp a page of the shared list carries. Caller holds the shared lock.
    uint32_t EffectiveState(const TQVLPage* Page) const noexcept;
    // Gives every shared page the stamp it carries and forgets the carried stamps. Caller holds
    // the shared lock for writing.
    void SettleCarries() noexcept;
    // Before Page enters the shared list: the carried stamps are settled when Page's own stamp
    // is one of them, and the list counts as swept no longer unless Page carries the stamps of
    // the last sweep. Caller holds the shared lock for writing.
    void BeforeSharedEntry(const TQVLPage* Page) noexcept;
    // Whether the publish with these stamps may carry them instead of sweeping, and if so
    // records it. Caller holds the shared lock for writing; the list was swept (FSharedSwept).
    bool CarryStamps(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2);
    std::atomic<uint64_t> FPrivateChanges{1};
    std::atomic<uint64_t> FUndoCount{1};
    TQVLPageManager* LPageManager;
    std::atomic<int32_t> FActiveSessionID{-1};
    // Makes the test and the setting of the active session one step.
    std::mutex FBeginGuard;
    std::unique_ptr<TQVLPageArray> FAddedPages;
    std::unique_ptr<TQVLPageArray> FDeletedPages;
    std::unique_ptr<TQVLSortedPageArray> FUpdatedPages;
    std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> FActiveSync;
    uint32_t FState1 = 0;
    uint32_t FState2 = 0;
    TQVLCache* LParentCache = nullptr;
    // Held pages dropped from the shared list; guarded by the shared lock.
    std::vector<TQVLPage*> FOrphans;

    // What a mark kept of one page number.
    struct TMarkedPage {
        int32_t PageNo = -1;
        bool Private = false;        // a private page of the number existed
        bool PrivateDeleted = false; // it was removed while held
        bool Removed = false;        // the number was among the removed ones
        bool NewNumber = false;      // taken from the page store after the mark
        TQVLDBStateType StateType = dbstNone;
        uint32_t State = 0;
        int32_t ImageSize = 0; // the size of Image (a page)
        int32_t KeptSize = 0;  // the bytes of Image kept: the page's from its start
        std::unique_ptr<uint8_t[]> Image; // the private page's bytes
    };
    // A set of page numbers in one array (open addressing, linear probing). A statement's mark
    // keeps thousands of pages, and a hash map's node for each cost an allocation and a free,
    // and a miss of the processor's cache at every look-up.
    class TPageNoSet {
    public:
        bool Empty() const noexcept { return FCount == 0; }
        bool Contains(int32_t PageNo) const noexcept;
        // The set stays as it was when the room to grow is refused.
        void Insert(int32_t PageNo);
        // Keeps its room for the next mark.
        void Clear() noexcept;
        void Swap(TPageNoSet& Other) noexcept;

    private:
        static constexpr uint32_t FreeSlot = 0xFFFFFFFFu; // page number -1 is kept aside
        size_t SlotOf(uint32_t Key) const noexcept;
        std::vector<uint32_t> FSlots; // a power of two long, at most half used
        size_t FCount = 0;
        bool FHasFreeKey = false; // page number -1 is in the set
    };
    // The pages of one mark, in the order they were kept; looked up by number through a scan
    // while few (a record operation keeps a handful), through an index once many.
    struct TMark {
        std::vector<TMarkedPage> Pages;
        TPageNoSet Index; // the page numbers, once indexed
        bool Has(int32_t PageNo) const;
        void Add(TMarkedPage&& Page);
        void Remove(int32_t PageNo);
        void Clear() noexcept;
    };
    // Guarded by the active lock; all of one session. The first FMarkDepth entries are open;
    // the others wait for reuse (their lists keep their room).
    std::vector<TMark> FMarks;
    size_t FMarkDepth = 0;
    int32_t FMarkSessionID = -1;
    std::vector<std::unique_ptr<uint8_t[]>> FFreeImages; // of FFreeImageSize bytes each
    int32_t FFreeImageSize = 0;
    // Images are reused: a mark that ends hands its images to a small pool, from which the next
    // marks take theirs (no allocation, and memory the processor has at hand). Caller holds the
    // active lock for writing.
    std::unique_ptr<uint8_t[]> TakeImage(int32_t Size);
    void Recycle(TMark& Mark) noexcept;

private:
    friend struct TQVLCacheRegistry;
    void Register(bool IsDatabaseCache);
    void Unregister() noexcept;
    bool FRegistered = false;
    // The cache's place in the process-wide registry (one shard's list), under that shard's
    // lock.
    TQVLCache* FRegistryPrev = nullptr;
    TQVLCache* FRegistryNext = nullptr;
    uint32_t FRegistryShard = 0;
    bool FRegistryDatabase = false;
    int32_t FSweepPins = 0; // sweeps clearing the cache right now
};

class TQVLTableCache;

class TQVLDatabaseCache : public TQVLCache {
public:
    explicit TQVLDatabaseCache(TQVLPageManager* PageManager);
    ~TQVLDatabaseCache() override;
    const char* ClassName() const noexcept override { return "TQVLDatabaseCache"; }

    void ForgetPages(const std::vector<int32_t>& PageNos) noexcept override;
    // Errors are ignored.
    void AddChildren(TQVLTableCache* Cache) noexcept;
    void DeleteChildren(TQVLTableCache* Cache) noexcept;
    int32_t GetChildrenCount() const;

private:
    std::vector<TQVLTableCache*> FChildren;
    std::unique_ptr<TQVLReadWriteThreadSyncBySingleCriticalSection> FChildrenSync;
};

class TQVLTableCache : public TQVLCache {
public:
    // ParentCache may be nullptr (a table whose page manager is its own).
    TQVLTableCache(TQVLPageManager* PageManager, TQVLCache* ParentCache);
    // Cancels pending changes and hands the shared pages back to the parent (errors ignored).
    ~TQVLTableCache() override;
    const char* ClassName() const noexcept override { return "TQVLTableCache"; }

    std::unique_ptr<TQVLPage> CreatePage(int32_t PageNo, TQVLDBStateType StateType,
                                         TQVLSortedPageArray* ParentList, uint32_t State,
                                         bool ImageFollows = false) override;

    // Takes over the parent's shared pages of this table; 11865 without a table id.
    void ImportPagesFromParent();
    // Hands the shared pages back to the parent.
    void ExportPagesToParent();

    int32_t GetTableID() const noexcept { return FTableID; }
    void SetTableID(int32_t Value) noexcept { FTableID = Value; }
    bool GetAddedToParentCache() const noexcept { return FAddedToParentCache; }

private:
    int32_t FTableID = -1;
    bool FAddedToParentCache = false;
};

// The process-wide thread that sweeps every registered cache every CacheSweepInterval ms. It
// sleeps until the next sweep is due, checking at least every CacheManagerSleep ms and at most
// every second, and wakes at once when told to stop.
class TQVLCacheManagerThread : public TThread {
public:
    TQVLCacheManagerThread();
    ~TQVLCacheManagerThread() override;

    // Sweeps every registered table cache, then every database cache, one at a time without a
    // registry lock held while it clears one; it ends early once the thread is told to stop.
    void SweepCaches();
    // The caches registered in the process.
    int32_t GetCacheCount() const;

protected:
    void Execute() override;
    void ThreadEnding() noexcept override;

private:
    friend bool StopCacheManager(uint32_t MaxWaitMs);
    // Shared with the stop, which waits for the run to end without holding the object.
    struct TEndSignal;
    std::shared_ptr<TEndSignal> FEnded;
};

// The running cache manager thread, nullptr before the first cache and after the stop. Read it
// only under CacheManagerSync.
extern TQVLCacheManagerThread* CacheManager;
// Guards creating and stopping the cache manager thread. Caches register in shards of their own
// locks, not under it: a cache registers and leaves without a process-wide lock once the thread
// runs.
TQVLReadWriteThreadSyncBySingleCriticalSection& CacheManagerSync();

// Tells the cache manager thread to stop (the caches stay registered) and waits at most
// MaxWaitMs for its run to end; it frees itself then. True when it has ended (or there was
// none). Caches made afterwards start a new thread.
bool StopCacheManager(uint32_t MaxWaitMs = 1000);

} // namespace qvl
