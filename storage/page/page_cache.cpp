#include "storage/page/page_cache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "platform/exception.h"
#include "platform/ticks.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_manager.h"

namespace qvl {

namespace {

// Holds a page's own lock for one scope.
class TPageGuard {
public:
    explicit TPageGuard(TQVLPage* Page) : FPage(Page) { FPage->Lock(); }
    ~TPageGuard() { FPage->Unlock(); }
    TPageGuard(const TPageGuard&) = delete;
    TPageGuard& operator=(const TPageGuard&) = delete;

private:
    TQVLPage* FPage;
};

// The access time a give-back records: the coarse clock is read by one give-back in 64 of a
// thread (and by every sweep), the others take the last reading. The sweep frees pages idle for
// far longer than such a reading can lag, and a page stamped too early only goes sooner.
std::atomic<uint32_t> LastAccessStamp{0};

uint32_t AccessStamp() noexcept {
    thread_local uint32_t uses = 0;
    if ((uses++ & 63) != 0) return LastAccessStamp.load(std::memory_order_relaxed);
    const uint32_t now = GetCoarseTickCount();
    LastAccessStamp.store(now, std::memory_order_relaxed);
    return now;
}

// One more user of the page. The access time is recorded when the use ends (PutPage): a page in
// use is never idle, so the sweep reads the time only of pages nobody holds.
void UsePage(TQVLPage* Page) {
    TPageGuard guard(Page);
    Page->SetUseCount(Page->GetUseCount() + 1);
}

int32_t UseCountOf(TQVLPage* Page) {
    TPageGuard guard(Page);
    return Page->GetUseCount();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide state of the page layer

TQVLCacheManagerThread* CacheManager = nullptr;

TQVLReadWriteThreadSyncBySingleCriticalSection& CacheManagerSync() {
    // Never destroyed: caches of objects freed late at exit still find it.
    static auto* sync = new TQVLReadWriteThreadSyncBySingleCriticalSection();
    return *sync;
}

namespace {

// Start-up and shut-down of the page layer: a reference on the shared memory manager, and the
// stop of the cache manager thread at exit.
struct TPageLayerUnit {
    TPageLayerUnit() {
        AcquireMemoryManager();
        CacheManagerSync();
    }
    ~TPageLayerUnit() {
        StopCacheManager(CacheManagerSleep.load(std::memory_order_relaxed) + 1);
        ReleaseMemoryManager();
    }
} pageLayerUnit;

} // namespace

// ---------------------------------------------------------------------------------------------
// TQVLCache

namespace {
// The session's lists of pages changed, added and removed keep the storage of this many pages
// when a commit or a cancel empties them: every statement that changes a page filled them again
// from nothing, and each growth of their storage was a large block taken and given back.
constexpr int32_t KeptListRoom = 1024;
} // namespace

TQVLCache::TQVLCache(TQVLPageManager* PageManager) : TQVLCache(PageManager, false) {}

TQVLCache::TQVLCache(TQVLPageManager* PageManager, bool IsDatabaseCache)
    : FSharedPages(std::make_unique<TQVLSortedPageArray>(0, 10, 100)),
      FSharedSync(std::make_unique<TQVLReadWriteThreadSyncByCriticalSections>(
          false, this, "TQVLCache", "SharedSync")),
      LPageManager(PageManager) {
    if (PageManager == nullptr) throw EQVLException(11867, msg::CacheNilPointer);
    // Last, so that a sweep never reaches a cache without its shared list and lock.
    Register(IsDatabaseCache);
}

TQVLCache::~TQVLCache() {
    Unregister();
    try {
        ClearAllSharedPages();
    } catch (...) {
    }
    try {
        CancelChanges();
    } catch (...) {
    }
    // Pages still held by someone when they left their list go with the cache.
    for (TQVLPage* page : FOrphans)
        FreePage(page);
    FOrphans.clear();
}

// ---------------------------------------------------------------------------------------------
// The cache registry

// Every cache of the process, in shards of their own lock: a cache joins and leaves the shard its
// address picks, so the caches of short-lived results (every remote result builds some) made by
// many threads at once hardly meet. The sweep walks one shard after another and never holds a
// shard's lock while it clears a cache: it pins the cache, and a cache leaving waits for its
// pins to go, so no cache is freed under a sweep and no sweep stalls the caches that come and go.
struct TQVLCacheRegistry {
    static constexpr uint32_t ShardCount = 32;
    struct alignas(64) TShard {
        std::mutex Guard;
        std::condition_variable Unpinned;
        TQVLCache* Head[2] = {nullptr, nullptr}; // [0] table caches, [1] database caches
        int32_t Count = 0;
    };

    static TShard* Shards() {
        // Never destroyed: caches of objects freed late at exit still find it.
        static auto* shards = new TShard[ShardCount];
        return shards;
    }

    static uint32_t ShardOf(const TQVLCache* Cache) noexcept {
        const uint64_t a = reinterpret_cast<uintptr_t>(Cache) >> 4;
        return static_cast<uint32_t>((a * 0x9E3779B97F4A7C15ull) >> 59) % ShardCount;
    }

    static void Add(TQVLCache* Cache, bool IsDatabaseCache) {
        const uint32_t no = ShardOf(Cache);
        TShard& shard = Shards()[no];
        std::lock_guard lock(shard.Guard);
        TQVLCache*& head = shard.Head[IsDatabaseCache ? 1 : 0];
        Cache->FRegistryShard = no;
        Cache->FRegistryDatabase = IsDatabaseCache;
        Cache->FRegistryPrev = nullptr;
        Cache->FRegistryNext = head;
        if (head != nullptr) head->FRegistryPrev = Cache;
        head = Cache;
        ++shard.Count;
    }

    static void Remove(TQVLCache* Cache) noexcept {
        TShard& shard = Shards()[Cache->FRegistryShard];
        std::unique_lock lock(shard.Guard);
        shard.Unpinned.wait(lock, [&] { return Cache->FSweepPins == 0; });
        TQVLCache*& head = shard.Head[Cache->FRegistryDatabase ? 1 : 0];
        if (Cache->FRegistryPrev != nullptr)
            Cache->FRegistryPrev->FRegistryNext = Cache->FRegistryNext;
        else
            head = Cache->FRegistryNext;
        if (Cache->FRegistryNext != nullptr)
            Cache->FRegistryNext->FRegistryPrev = Cache->FRegistryPrev;
        Cache->FRegistryPrev = Cache->FRegistryNext = nullptr;
        --shard.Count;
    }

    // Clears every cache of one kind in every shard; false when Stop was seen.
    static bool Sweep(bool DatabaseCaches, const std::atomic<bool>& Stop) {
        const int kind = DatabaseCaches ? 1 : 0;
        for (uint32_t no = 0; no < ShardCount; ++no) {
            if (Stop.load(std::memory_order_relaxed)) return false;
            TShard& shard = Shards()[no];
            std::unique_lock lock(shard.Guard);
            TQVLCache* cache = shard.Head[kind];
            while (cache != nullptr) {
                // Pinned, the cache stays linked and alive while the lock is let go.
                ++cache->FSweepPins;
                lock.unlock();
                try {
                    cache->ClearSharedCache();
                } catch (...) {
                    // A lock that timed out: the next sweep tries again.
                }
                lock.lock();
                TQVLCache* next = cache->FRegistryNext;
                if (--cache->FSweepPins == 0) shard.Unpinned.notify_all();
                cache = next;
            }
        }
        return true;
    }

    static int32_t Count() {
        int32_t total = 0;
        for (uint32_t no = 0; no < ShardCount; ++no) {
            TShard& shard = Shards()[no];
            std::lock_guard lock(shard.Guard);
            total += shard.Count;
        }
        return total;
    }
};

namespace {
// Set while a cache manager thread runs (under CacheManagerSync): a cache registers without that
// lock then.
std::atomic<bool> CacheManagerRunning{false};
} // namespace

void TQVLCache::Register(bool IsDatabaseCache) {
    if (!CacheManagerRunning.load(std::memory_order_acquire)) {
        TQVLWriteLock guard(CacheManagerSync());
        if (CacheManager == nullptr) {
            auto thread = std::make_unique<TQVLCacheManagerThread>();
            TQVLCacheManagerThread* raw = thread.get();
            TThread::StartFreeOnTerminate(std::move(thread));
            CacheManager = raw;
        }
        CacheManagerRunning.store(true, std::memory_order_release);
    }
    TQVLCacheRegistry::Add(this, IsDatabaseCache);
    FRegistered = true;
}

void TQVLCache::Unregister() noexcept {
    if (!FRegistered) return;
    TQVLCacheRegistry::Remove(this);
    FRegistered = false;
}

void TQVLCache::FreePage(TQVLPage* Page) noexcept {
    try {
        delete Page;
    } catch (...) {
    }
}

std::unique_ptr<TQVLPage> TQVLCache::CreatePage(int32_t PageNo, TQVLDBStateType StateType,
                                                TQVLSortedPageArray* ParentList, uint32_t State,
                                                bool ImageFollows) {
    auto page = std::make_unique<TQVLPage>(LPageManager, this);
    page->SetPageNo(PageNo);
    if (ImageFollows)
        LPageManager->InitPageForImage(page.get());
    else
        LPageManager->InitPage(page.get());
    page->SetState(State);
    page->SetStateType(StateType);
    page->SetParent(ParentList);
    page->SetTableID(-1);
    page->SetUpdated(ParentList != FSharedPages.get());
    return page;
}

std::unique_ptr<TQVLPage> TQVLCache::CopyPage(TQVLPage* Source, TQVLSortedPageArray* ParentList) {
    // A page of the shared list passes on the stamp it carries.
    const uint32_t state = FSharedPages->Lookup(Source->GetPageNo()) == Source
                               ? EffectiveState(Source)
                               : Source->GetState();
    std::unique_ptr<TQVLPage> copy =
        CreatePage(Source->GetPageNo(), Source->GetStateType(), ParentList, state, true);
    // A copy always has a buffer of its own: a memory store lends the same stored buffer to
    // every page of one number, and a copy must not share it.
    if (!copy->GetOwnBuffer() || copy->GetPageBuffer() == nullptr ||
        copy->GetPageBuffer() == Source->GetPageBuffer()) {
        copy->AllocPageBuffer();
        copy->SetOwnBuffer(true);
    }
    TPageGuard guard(Source);
    if (Source->GetPageBuffer() != nullptr && Source->GetPageSize() == copy->GetPageSize())
        std::memcpy(copy->GetPageBuffer(), Source->GetPageBuffer(),
                    static_cast<size_t>(Source->GetPageSize()));
    else
        LPageManager->InitPage(copy.get()); // nothing to copy: a new page's image
    return copy;
}

void TQVLCache::BeginActiveSession(int32_t SessionID, TQVLDBStateType StateType, uint32_t State) {
    // The active session calling again with the stamp it recorded changes nothing: only that
    // session records stamps while it is active, and the active lists exist once its id is
    // published.
    if (FActiveSessionID.load() == SessionID && FActiveSync &&
        (StateType == dbstTableMetaData ? FState2 : FState1) == State)
        return;
    // Two sessions starting a change at once: exactly one becomes active, the other gets 11828.
    // The active lists are made once, before the first active session id is published.
    std::lock_guard lock(FBeginGuard);
    const int32_t active = FActiveSessionID.load();
    if (active != -1 && active != SessionID)
        throw EQVLException(11828, msg::CacheModificationAlreadyStarted,
                            {SessionID, active, static_cast<int32_t>(StateType), State, ClassName(),
                             ObjectIdentity(this)});
    MakeActiveLists();
    FActiveSessionID = SessionID;
    if (StateType == dbstTableMetaData)
        FState2 = State;
    else
        FState1 = State;
}

void TQVLCache::MakeActiveLists() {
    if (FActiveSync) return;
    FAddedPages = std::make_unique<TQVLPageArray>(0, 10, 100);
    FDeletedPages = std::make_unique<TQVLPageArray>(0, 10, 100);
    FUpdatedPages = std::make_unique<TQVLSortedPageArray>(0, 10, 100);
    FActiveSync = std::make_unique<TQVLReadWriteThreadSyncByCriticalSections>(
        false, this, "TQVLCache", "ActiveSync");
}

bool TQVLCache::CheckPageState(TQVLPage* Page, uint32_t State1, uint32_t State2,
                               TQVLDBStateType StateType2) const {
    uint32_t s = State1;
    uint32_t r = FState1;
    if (StateType2 != dbstNone && StateType2 == Page->GetStateType()) {
        s = State2;
        r = FState2;
    }
    const uint32_t own = EffectiveState(Page);
    if (Page->GetUpdated() || own == s || own == r) {
        Page->SetState(s);
        return true;
    }
    return false;
}

void TQVLCache::DropSharedPage(TQVLPage* Page) noexcept {
    if (Page == nullptr) return;
    try {
        TPageGuard guard(Page);
        if (Page->GetUseCount() > 0) {
            // Still held: its last PutPage frees it.
            Page->SetDeleted(true);
            Page->SetParent(nullptr);
            FOrphans.push_back(Page);
            return;
        }
    } catch (...) {
    }
    FreePage(Page);
}

void TQVLCache::AddPrivatePage(TQVLPage* Page, int32_t SessionID) {
    FUpdatedPages->Insert(Page->GetPageNo(), Page);
    Page->SetParent(FUpdatedPages.get());
    Page->SetSessionID(SessionID);
}

TQVLPage* TQVLCache::MakeAddedPage(int32_t PageNo, int32_t SessionID, TQVLDBStateType StateType,
                                   uint32_t State, bool DoNotUse) {
    FPrivateChanges.fetch_add(1);
    std::unique_ptr<TQVLPage> page = CreatePage(PageNo, StateType, FUpdatedPages.get(), State);
    page->SetUseCount(DoNotUse ? 0 : 1);
    page->SetUpdated(true);
    page->SetLastAccessTime(GetCoarseTickCount());
    AddPrivatePage(page.get(), SessionID);
    return page.release();
}

void TQVLCache::RemovePrivatePage(int32_t PageNo) noexcept {
    FPrivateChanges.fetch_add(1);
    try {
        TQVLPage* page = nullptr;
        if ((page = FUpdatedPages->Lookup(PageNo)) == nullptr) return;
        {
            // Marked under the page's lock, so that a PutPage bringing the count to 0 at the
            // same time either sees the mark or is seen here.
            TPageGuard guard(page);
            if (page->GetUseCount() > 0) {
                page->SetDeleted(true);
                return;
            }
        }
        FUpdatedPages->Delete(PageNo, true);
        FreePage(page);
    } catch (...) {
    }
}

int32_t TQVLCache::GetSharedPageCount() const {
    TQVLReadLock guard(*FSharedSync);
    return FSharedPages->GetCount();
}

int32_t TQVLCache::GetOrphanCount() const {
    TQVLReadLock guard(*FSharedSync);
    return static_cast<int32_t>(FOrphans.size());
}

void TQVLCache::ClearAllSharedPages() {
    TQVLWriteLock guard(*FSharedSync);
    for (int32_t i = 0; i < FSharedPages->GetCount(); ++i)
        DropSharedPage(FSharedPages->GetValue(i));
    FSharedPages->SetSize(0);
}

void TQVLCache::ClearSharedCache() {
    try {
        TQVLWriteLock guard(*FSharedSync);
        // One clock reading serves the whole sweep: a page's idle time is judged in
        // milliseconds, far coarser than the sweep takes.
        const uint32_t now = GetTickCount();
        LastAccessStamp.store(GetCoarseTickCount(), std::memory_order_relaxed);
        const uint32_t maxIdle =
            static_cast<uint32_t>(MaxPageIdleTime.load(std::memory_order_relaxed));
        const bool memoryFull = SharedMemoryManager().TotalMemAllocated() >=
                                CacheMemoryLimit.load(std::memory_order_relaxed);
        // In one pass: taking the freed pages off one by one moved the rest of the list for
        // each of them.
        FSharedPages->DeleteWhere([&](int32_t, TQVLPage* page) noexcept {
            if (page == nullptr) return true;
            bool mayFree = false;
            try {
                TPageGuard pageGuard(page);
                mayFree = page->GetUseCount() == 0 &&
                          (memoryFull || GetTickDiff(now, page->GetLastAccessTime()) > maxIdle);
            } catch (...) {
                return false; // kept for the next sweep
            }
            if (mayFree) FreePage(page);
            return mayFree;
        });
        // Dropped pages whose last user is gone without giving them back through this cache.
        for (size_t i = FOrphans.size(); i-- > 0;) {
            if (UseCountOf(FOrphans[i]) == 0) {
                FreePage(FOrphans[i]);
                FOrphans.erase(FOrphans.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    } catch (...) {
        // A sweep that fails (a lock time-out) tries again next time.
    }
}

TQVLPageHandle TQVLCache::GetPage(int32_t SessionID, int32_t PageNo, TQVLDBStateType StateType,
                                  uint32_t State, bool ReadPage, bool UpdatePage, bool MakeCopy,
                                  const TQVLPageExtent& Extent) {
    // Checked before anything changes, so that a bad call never makes a session active.
    if ((MakeCopy && !UpdatePage) || SessionID == -1 || PageNo < 0)
        throw EQVLException(11801, msg::CacheGetPageInvalidParameters, {PageNo, SessionID});
    if (UpdatePage) {
        BeginActiveSession(SessionID, StateType, State);
        // Before the page is handed out for its change.
        FPrivateChanges.fetch_add(1);
    }

    TQVLPage* page = nullptr;
    if (SessionID == FActiveSessionID.load() && FActiveSync) {
        TQVLReadLock active(*FActiveSync);
        // A page a mark has yet to keep takes the path below, under the lock for writing.
        if ((page = FUpdatedPages->Lookup(PageNo)) != nullptr &&
            !(UpdatePage && MarkWanted(SessionID, PageNo))) {
            UsePage(page);
            return TQVLPageHandle(this, page);
        }
    }
    if (!UpdatePage) return GetSharedPage(PageNo, StateType, State, ReadPage);

    TQVLWriteLock active(*FActiveSync);
    if (MarkWanted(SessionID, PageNo)) MarkPage(SessionID, PageNo, false, Extent);
    // A private page needs nothing of the shared list.
    if ((page = FUpdatedPages->Lookup(PageNo)) != nullptr) {
        UsePage(page);
        return TQVLPageHandle(this, page);
    }
    TQVLWriteLock shared(*FSharedSync);
    // By key alone: a search by order would settle the pages appended to the list.
    if ((page = FSharedPages->Lookup(PageNo)) != nullptr) {
        if (ReadPage && IsStale(page, StateType, State)) {
            // Read into a new page that takes the stale one's place; the stale page's holders
            // keep it until their last give-back.
            std::unique_ptr<TQVLPage> fresh = NewPageFor(page, StateType, State);
            LPageManager->DirectReadPage(fresh.get());
            BeforeSharedEntry(fresh.get());
            FSharedPages->SetValueOf(PageNo, fresh.get());
            DropSharedPage(page);
            page = fresh.release();
        }
        // A store whose reads only copy the committed image lends the page itself when
        // nobody holds it: a later reader copies that image from the store, which keeps it
        // until the change is applied. (The copy was most of a change of many pages.)
        if (MakeCopy && LPageManager->GetReadIsCopy() && UseCountOf(page) == 0) MakeCopy = false;
        if (MakeCopy) {
            // The shared page stays as it is for its readers; the session changes a copy.
            std::unique_ptr<TQVLPage> copy = CopyPage(page, FUpdatedPages.get());
            AddPrivatePage(copy.get(), SessionID);
            page = copy.release();
        } else {
            FUpdatedPages->Insert(PageNo, page);
            FSharedPages->Delete(PageNo, true);
            page->SetParent(FUpdatedPages.get());
            page->SetSessionID(SessionID);
            page->SetUpdated(true);
        }
    } else {
        std::unique_ptr<TQVLPage> fresh =
            CreatePage(PageNo, StateType, FUpdatedPages.get(), State, ReadPage);
        if (ReadPage) LPageManager->DirectReadPage(fresh.get());
        // Readers read such a store as cheaply as a twin.
        if (LPageManager->GetReadIsCopy()) MakeCopy = false;
        if (MakeCopy) {
            // Readers find the page as it was read in the shared list.
            std::unique_ptr<TQVLPage> twin = CopyPage(fresh.get(), FSharedPages.get());
            BeforeSharedEntry(twin.get());
            FSharedPages->Insert(PageNo, twin.get());
            twin.release();
        }
        try {
            AddPrivatePage(fresh.get(), SessionID);
        } catch (...) {
            // The shared twin goes again: nothing of this call stays.
            if (MakeCopy) {
                TQVLPage* twin = nullptr;
                FSharedPages->Find(PageNo, twin);
                FSharedPages->Delete(PageNo, true);
                DropSharedPage(twin);
            }
            throw;
        }
        page = fresh.release();
    }
    UsePage(page);
    return TQVLPageHandle(this, page);
}

bool TQVLCache::IsStale(const TQVLPage* Page, TQVLDBStateType StateType,
                        uint32_t State) const noexcept {
    return Page->GetStateType() != StateType || EffectiveState(Page) != State;
}

uint32_t TQVLCache::EffectiveState(const TQVLPage* Page) const noexcept {
    const uint32_t own = Page->GetState();
    const TCarriedStamps& carried =
        FCarryType2 != dbstNone && Page->GetStateType() == FCarryType2 ? FCarry2 : FCarry1;
    for (const uint32_t from : carried.From)
        if (from == own) return carried.To;
    return own;
}

void TQVLCache::SettleCarries() noexcept {
    if (FCarry1.From.empty() && FCarry2.From.empty()) return;
    for (int32_t i = 0, n = FSharedPages->GetCount(); i < n; ++i)
        if (TQVLPage* page = FSharedPages->GetValue(i)) page->SetState(EffectiveState(page));
    FCarry1.From.clear();
    FCarry2.From.clear();
}

void TQVLCache::BeforeSharedEntry(const TQVLPage* Page) noexcept {
    const bool second = FSweptStateType2 != dbstNone && Page->GetStateType() == FSweptStateType2;
    const TCarriedStamps& carried =
        FCarryType2 != dbstNone && Page->GetStateType() == FCarryType2 ? FCarry2 : FCarry1;
    if (std::find(carried.From.begin(), carried.From.end(), Page->GetState()) !=
        carried.From.end())
        SettleCarries();
    if (Page->GetUpdated() || Page->GetState() != (second ? FSweptState2 : FSweptState1))
        FSharedSwept.store(false, std::memory_order_relaxed);
}

bool TQVLCache::CarryStamps(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2) {
    // Every shared page carries the swept stamps: the sweep keeps each one when that stamp is
    // the new one or the one the change began from, and would only give it the new stamp.
    if (FSweptStateType2 != StateType2) return false;
    if (FSweptState1 != State1 && FSweptState1 != FState1) return false;
    const bool second = StateType2 != dbstNone;
    if (second && FSweptState2 != State2 && FSweptState2 != FState2) return false;
    if ((!FCarry1.From.empty() || !FCarry2.From.empty()) && FCarryType2 != StateType2)
        return false;
    auto fits = [](const TCarriedStamps& C, uint32_t Swept, uint32_t New) {
        return Swept == New || C.From.size() < MaxCarriedStamps;
    };
    if (!fits(FCarry1, FSweptState1, State1) || (second && !fits(FCarry2, FSweptState2, State2)))
        return false;
    try {
        // The carried stamps end in the swept one (To), which now moves on to the new one.
        auto carry = [](TCarriedStamps& C, uint32_t Swept, uint32_t New) {
            if (Swept == New) return;
            C.From.push_back(Swept);
            C.To = New;
        };
        carry(FCarry1, FSweptState1, State1);
        if (second) carry(FCarry2, FSweptState2, State2);
    } catch (...) {
        return false; // the sweep below does it page by page
    }
    FCarryType2 = StateType2;
    return true;
}

std::unique_ptr<TQVLPage> TQVLCache::NewPageFor(const TQVLPage* Stale, TQVLDBStateType StateType,
                                                uint32_t State) {
    std::unique_ptr<TQVLPage> fresh =
        CreatePage(Stale->GetPageNo(), StateType, FSharedPages.get(), State, true);
    fresh->SetTableID(Stale->GetTableID());
    return fresh;
}

TQVLPageHandle TQVLCache::GetSharedPage(int32_t PageNo, TQVLDBStateType StateType, uint32_t State,
                                        bool ReadPage) {
    std::unique_ptr<TQVLPage> fresh;
    {
        // Many readers hold this lock at once: they only read the page's fields here. A commit
        // changes the stamps of shared pages under this lock taken for writing.
        TQVLReadLock shared(*FSharedSync);
        TQVLPage* page = FSharedPages->Lookup(PageNo);
        if (page != nullptr) {
            if (!ReadPage || !IsStale(page, StateType, State)) {
                UsePage(page);
                return TQVLPageHandle(this, page);
            }
            // A stale page is never read again in place: its holders read its buffer. A new
            // page takes the image read now.
            fresh = NewPageFor(page, StateType, State);
        }
    }
    if (fresh == nullptr)
        fresh = CreatePage(PageNo, StateType, FSharedPages.get(), State, ReadPage);
    if (ReadPage) LPageManager->DirectReadPage(fresh.get());
    TQVLWriteLock shared(*FSharedSync);
    TQVLPage* current = FSharedPages->Lookup(PageNo);
    if (current != nullptr && !(ReadPage && IsStale(current, StateType, State))) {
        // Another session put a page of this stamp there meanwhile: use theirs.
        UsePage(current);
        return TQVLPageHandle(this, current);
    }
    BeforeSharedEntry(fresh.get());
    if (FSharedPages->SetValueOf(PageNo, fresh.get())) {
        DropSharedPage(current);
    } else {
        FSharedPages->Insert(PageNo, fresh.get());
    }
    TQVLPage* page = fresh.release();
    UsePage(page);
    return TQVLPageHandle(this, page);
}

void TQVLCache::PutPage(TQVLPage* Page) {
    if (Page == nullptr) return;
    {
        TPageGuard guard(Page);
        if (!Page->GetDeleted()) {
            if (Page->GetUseCount() > 0) Page->SetUseCount(Page->GetUseCount() - 1);
            Page->SetLastAccessTime(AccessStamp());
            return;
        }
    }
    // A dropped page (the mark never goes again). Its last give-back is taken under the locks of
    // the sides that free dropped pages (the sweep and the commit or cancel), and the page is
    // found by identity: this use keeps it alive until then, so nobody frees it meanwhile and
    // no other page can have its address.
    if (OnTestPoint) OnTestPoint(ctpDroppedPageGiveBack);
    TQVLReadWriteThreadSyncByCriticalSections* activeSync;
    TQVLSortedPageArray* updated;
    {
        std::lock_guard lock(FBeginGuard);
        activeSync = FActiveSync.get();
        updated = FUpdatedPages.get();
    }
    std::optional<TQVLWriteLock> active;
    std::optional<TQVLWriteLock> shared;
    try {
        if (activeSync != nullptr) active.emplace(*activeSync);
        shared.emplace(*FSharedSync);
    } catch (...) {
        // A lock that timed out: the use goes, the page stays where it is and the side that
        // frees dropped pages frees it (a sweep for an orphan, a commit or cancel otherwise).
        shared.reset();
        active.reset();
        TPageGuard guard(Page);
        if (Page->GetUseCount() > 0) Page->SetUseCount(Page->GetUseCount() - 1);
        throw;
    }
    TQVLSortedPageArray* parent;
    {
        TPageGuard guard(Page);
        if (Page->GetUseCount() > 0) Page->SetUseCount(Page->GetUseCount() - 1);
        Page->SetLastAccessTime(GetCoarseTickCount());
        if (Page->GetUseCount() > 0) return;
        parent = Page->GetParent();
    }
    if (parent == nullptr) {
        auto it = std::find(FOrphans.begin(), FOrphans.end(), Page);
        if (it == FOrphans.end()) return; // another cache keeps it and frees it
        FOrphans.erase(it);
        FreePage(Page);
        return;
    }
    TQVLPage* current = nullptr;
    if (parent == updated && (current = updated->Lookup(Page->GetPageNo())) == Page) {
        updated->Delete(Page->GetPageNo(), true);
        FreePage(Page);
    }
}

void TQVLCache::UpdatePage(int32_t SessionID, TQVLPage* Page, TQVLDBStateType StateType,
                           uint32_t State, bool MakeCopy, const TQVLPageExtent& Extent) {
    if (Page == nullptr) throw EQVLException(11805, msg::CacheNilPointer);
    BeginActiveSession(SessionID, StateType, State);
    TQVLWriteLock active(*FActiveSync);
    const int32_t pageNo = Page->GetPageNo();
    if (MarkWanted(SessionID, pageNo)) MarkPage(SessionID, pageNo, false, Extent);
    TQVLPage* current = nullptr;
    if (FUpdatedPages->Lookup(pageNo) == Page) return; // already private
    TQVLWriteLock shared(*FSharedSync);
    std::unique_ptr<TQVLPage> copy = MakeCopy ? CopyPage(Page, FSharedPages.get()) : nullptr;
    // Joining the private pages comes first: it is the step that can refuse (a private page of
    // that number exists), and nothing has changed yet then.
    FUpdatedPages->Insert(pageNo, Page);
    const bool present = FSharedPages->Contains(pageNo);
    current = FSharedPages->Lookup(pageNo);
    if (copy != nullptr) {
        if (present && current == Page) {
            // The other users move to the copy; the caller keeps the page it holds.
            const int32_t uses = UseCountOf(Page);
            copy->SetUseCount(uses > 0 ? uses - 1 : 0);
            BeforeSharedEntry(copy.get());
            FSharedPages->SetValueOf(pageNo, copy.release());
        } else if (!present) {
            // Without a place in the shared list the copy is simply not kept.
            copy->SetUseCount(0);
            try {
                BeforeSharedEntry(copy.get());
                FSharedPages->Insert(pageNo, copy.get());
                copy.release();
            } catch (...) {
            }
        }
        // Otherwise the shared list holds another page of that number: the copy goes.
    } else if (present && current == Page) {
        FSharedPages->Delete(pageNo, true);
    }
    Page->SetSessionID(SessionID);
    Page->SetUpdated(true);
    Page->SetParent(FUpdatedPages.get());
}

TQVLPageHandle TQVLCache::AddPage(int32_t SessionID, TQVLDBStateType StateType, uint32_t State,
                                  bool DoNotUse) {
    BeginActiveSession(SessionID, StateType, State);
    TQVLWriteLock active(*FActiveSync);
    for (int32_t i = FDeletedPages->GetCount() - 1; i >= 0; --i) {
        const int32_t pageNo = FDeletedPages->GetItem(i);
        if (FUpdatedPages->Contains(pageNo)) continue; // removed while in use
        if (MarkWanted(SessionID, pageNo)) MarkPage(SessionID, pageNo);
        FDeletedPages->DeleteByPosition(i);
        try {
            return TQVLPageHandle(DoNotUse ? nullptr : this,
                                  MakeAddedPage(pageNo, SessionID, StateType, State, DoNotUse));
        } catch (...) {
            FDeletedPages->Insert(pageNo, true);
            throw;
        }
    }
    const int32_t pageNo = LPageManager->DirectAddPage();
    try {
        if (MarkWanted(SessionID, pageNo)) MarkPage(SessionID, pageNo, true);
    } catch (...) {
        Quietly([&] {
            TQVLPageArray numbers;
            numbers.Insert(pageNo, true);
            LPageManager->RemovePages(numbers, 0);
        });
        throw;
    }
    // Recorded first, so that a cancel frees the number whatever happens next.
    FAddedPages->Insert(pageNo, true);
    return TQVLPageHandle(DoNotUse ? nullptr : this,
                          MakeAddedPage(pageNo, SessionID, StateType, State, DoNotUse));
}

void TQVLCache::AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder,
                         int32_t SessionID, TQVLDBStateType StateType, uint32_t State,
                         bool DoNotUse) {
    if (NumPagesToAdd < 1) return;
    BeginActiveSession(SessionID, StateType, State);
    TQVLWriteLock active(*FActiveSync);
    const int32_t start = Pages.GetCount();
    std::vector<int32_t> reused;
    std::vector<int32_t> fresh;
    std::vector<int32_t> created;
    try {
        if (FDeletedPages->GetCount() > 0 && !ConsecutiveOrder) {
            // The numbers MoveFrom takes (the last ones) are kept for the mark first.
            if (FMarkDepth != 0 && FMarkSessionID == SessionID) {
                const int32_t count = FDeletedPages->GetCount();
                const int32_t from = NumPagesToAdd >= count ? 0 : count - NumPagesToAdd;
                for (int32_t i = from; i < count; ++i)
                    if (MarkWanted(SessionID, FDeletedPages->GetItem(i)))
                        MarkPage(SessionID, FDeletedPages->GetItem(i));
            }
            Pages.MoveFrom(*FDeletedPages, NumPagesToAdd);
            for (int32_t i = start; i < Pages.GetCount();) {
                const int32_t pageNo = Pages.GetItem(i);
                TQVLPage* held = nullptr;
                if (FUpdatedPages->Find(pageNo, held) >= 0) {
                    // Removed while in use: it stays removed.
                    Pages.DeleteByPosition(i);
                    FDeletedPages->Insert(pageNo, true);
                    continue;
                }
                reused.push_back(pageNo);
                MakeAddedPage(pageNo, SessionID, StateType, State, DoNotUse);
                created.push_back(pageNo);
                ++i;
            }
        }
        const int32_t missing = NumPagesToAdd - static_cast<int32_t>(reused.size());
        if (missing > 0) {
            const int32_t before = Pages.GetCount();
            try {
                LPageManager->AddPages(Pages, missing, ConsecutiveOrder);
            } catch (...) {
                for (int32_t i = before; i < Pages.GetCount(); ++i)
                    fresh.push_back(Pages.GetItem(i));
                throw;
            }
            for (int32_t i = before; i < Pages.GetCount(); ++i) {
                const int32_t pageNo = Pages.GetItem(i);
                fresh.push_back(pageNo);
                if (MarkWanted(SessionID, pageNo)) MarkPage(SessionID, pageNo, true);
                FAddedPages->Insert(pageNo, true);
                MakeAddedPage(pageNo, SessionID, StateType, State, DoNotUse);
                created.push_back(pageNo);
            }
        }
    } catch (...) {
        // Nothing of this call stays: its pages are freed, its new numbers go back to the page
        // manager and the reused numbers back to the removed list.
        for (int32_t pageNo : created) {
            TQVLPage* page = nullptr;
            if (FUpdatedPages->Find(pageNo, page) >= 0) {
                FUpdatedPages->Delete(pageNo, true);
                FreePage(page);
            }
        }
        if (!fresh.empty()) {
            // The numbers go back now: no mark may give them back again.
            if (FMarkDepth != 0 && FMarkSessionID == SessionID)
                for (int32_t pageNo : fresh)
                    FMarks[FMarkDepth - 1].Remove(pageNo);
            try {
                TQVLPageArray numbers;
                for (int32_t pageNo : fresh) {
                    FAddedPages->Delete(pageNo);
                    numbers.Insert(pageNo, true);
                }
                LPageManager->RemovePages(numbers, 0);
            } catch (...) {
            }
        }
        try {
            Pages.SetSize(std::min(start, Pages.GetCount()));
            for (int32_t pageNo : reused)
                FDeletedPages->Insert(pageNo, true);
        } catch (...) {
        }
        throw;
    }
}

void TQVLCache::RemovePage(int32_t SessionID, int32_t PageNo, TQVLDBStateType StateType,
                           uint32_t State) {
    BeginActiveSession(SessionID, StateType, State);
    TQVLWriteLock active(*FActiveSync);
    const int32_t index = FDeletedPages->Find(PageNo);
    if (index >= 0) throw EQVLException(11807, msg::PageAlreadyExists, {PageNo, index});
    if (MarkWanted(SessionID, PageNo)) MarkPage(SessionID, PageNo);
    // The number stays among the added ones when this change added it: a cancel frees it, a
    // commit frees it as a removed page.
    RemovePrivatePage(PageNo);
    FDeletedPages->Insert(PageNo, false);
}

void TQVLCache::RemovePages(const TQVLPageArray& Pages, int32_t SessionID,
                            TQVLDBStateType StateType, uint32_t State, int32_t NumPagesFromEnd) {
    const int32_t count = Pages.GetCount();
    if (count == 0) return;
    if (NumPagesFromEnd < 0 || NumPagesFromEnd > count) throw ERangeError();
    BeginActiveSession(SessionID, StateType, State);
    TQVLWriteLock active(*FActiveSync);
    const int32_t first = NumPagesFromEnd == 0 ? 0 : count - NumPagesFromEnd;
    std::set<int32_t> seen;
    for (int32_t i = first; i < count; ++i) {
        const int32_t pageNo = Pages.GetItem(i);
        int32_t index = FDeletedPages->Find(pageNo);
        if (index < 0 && !seen.insert(pageNo).second) index = i; // listed twice in Pages
        if (index >= 0) throw EQVLException(11846, msg::PageAlreadyExists, {pageNo, index});
    }
    for (int32_t i = first; i < count; ++i)
        if (MarkWanted(SessionID, Pages.GetItem(i))) MarkPage(SessionID, Pages.GetItem(i));
    for (int32_t i = first; i < count; ++i)
        RemovePrivatePage(Pages.GetItem(i));
    for (int32_t i = first; i < count; ++i)
        FDeletedPages->Insert(Pages.GetItem(i), false);
}

void TQVLCache::ApplyChanges(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2) {
    if (FActiveSessionID.load() == -1 || !FActiveSync) return;
    // The step is taken before the cache's locks: a step of another thread may be reading
    // pages through this cache while it waits for nothing else.
    TQVLWriteStep step(LPageManager);
    {
        TQVLWriteLock active(*FActiveSync);
        ApplyChangesLocked(State1, StateType2, State2);
    }
    step.Commit();
}

void TQVLCache::CarryUnchangedPages(uint32_t From, uint32_t To, TQVLDBStateType StateType2) {
    if (From == To || FActiveSessionID.load() != -1) return;
    TQVLWriteLock shared(*FSharedSync);
    SettleCarries();
    for (int32_t i = 0, n = FSharedPages->GetCount(); i < n; ++i) {
        TQVLPage* page = FSharedPages->GetValue(i);
        if (page == nullptr || page->GetState() != From) continue;
        if (StateType2 != dbstNone && page->GetStateType() == StateType2) continue;
        page->SetState(To);
        FSharedSwept.store(false, std::memory_order_relaxed);
    }
}

void TQVLCache::ApplyChangesLocked(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2) {
    TQVLWriteLock shared(*FSharedSync);
    // Before the first page changes and again once the last one did (also when a write fails).
    struct TCount {
        std::atomic<uint64_t>& Changes;
        explicit TCount(std::atomic<uint64_t>& C) : Changes(C) { Changes.fetch_add(1); }
        ~TCount() { Changes.fetch_add(1); }
    } count(FSharedChanges);
    // Page-number order. The private list is emptied once every page is handled; a failed
    // write takes the pages handled before it off the list, so exactly the pages not yet
    // handled stay private. (Taking each page off the front as it was handled moved the rest
    // of the list every time: n x n / 2 moves for a commit of n pages.)
    int32_t handled = 0;
    // The sweep below keeps every shared page as it is when the list was swept with these
    // stamps and nothing entered it since but pages published here that carry them.
    const bool wasSwept = FSharedSwept.load(std::memory_order_relaxed);
    bool swept = wasSwept && FSweptState1 == State1 && FSweptStateType2 == StateType2 &&
                 FSweptState2 == State2;
    FSharedSwept.store(false, std::memory_order_relaxed);
    // A new stamp that is a carried one (a stamp used again), or carried stamps of another
    // split of the types: the pages take their stamps first, so that no page published below
    // is read as carrying another.
    {
        const auto carries = [](const TCarriedStamps& C, uint32_t State) {
            return std::find(C.From.begin(), C.From.end(), State) != C.From.end();
        };
        if (carries(FCarry1, State1) || carries(FCarry2, State2) ||
            ((!FCarry1.From.empty() || !FCarry2.From.empty()) && FCarryType2 != StateType2))
            SettleCarries();
    }
    // Numbers the shared list lacks enter it together once every page is written, in one
    // merge (they come in number order): entered one by one, every few of them re-sorted the
    // list, k x sqrt(n) moves for a commit of k new pages into a list of n.
    std::vector<std::pair<int32_t, TQVLPage*>> entering;
    try {
        entering.reserve(static_cast<size_t>(FUpdatedPages->GetCount()));
    } catch (...) {
    }
    try {
        for (int32_t i = 0; i < FUpdatedPages->GetCount(); handled = ++i) {
            TQVLPage* page = FUpdatedPages->GetValue(i);
            const int32_t pageNo = FUpdatedPages->GetKey(i);
            if (page == nullptr) continue;
            if (page->GetDeleted()) {
                DropSharedPage(page);
                continue;
            }
            LPageManager->DirectWritePage(page);
            if (!CheckPageState(page, State1, State2, StateType2)) swept = false;
            {
                TPageGuard guard(page);
                page->SetLastAccessTime(GetCoarseTickCount());
                page->SetUseCount(0);
            }
            page->SetUpdated(false);
            page->SetParent(FSharedPages.get());
            TQVLPage* old = FSharedPages->Lookup(pageNo);
            if (FSharedPages->SetValueOf(pageNo, page)) {
                if (old != page) DropSharedPage(old);
            } else {
                try {
                    entering.emplace_back(pageNo, page);
                } catch (...) {
                    // Without room to enter it, the page goes: the store holds its image.
                    DropSharedPage(page);
                }
            }
        }
    } catch (...) {
        EnterSharedPages(entering);
        for (int32_t k = 0; k < handled && FUpdatedPages->GetCount() > 0; ++k)
            FUpdatedPages->Delete(FUpdatedPages->GetKey(0), true);
        throw;
    }
    EnterSharedPages(entering);
    FUpdatedPages->Clear(KeptListRoom);
    if (FDeletedPages->GetCount() > 0) {
        try {
            LPageManager->RemovePages(*FDeletedPages, 0);
        } catch (...) {
        }
        for (int32_t i = 0; i < FDeletedPages->GetCount(); ++i) {
            const int32_t pageNo = FDeletedPages->GetItem(i);
            if (FSharedPages->Contains(pageNo)) {
                TQVLPage* old = FSharedPages->Lookup(pageNo);
                FSharedPages->Delete(pageNo, true);
                DropSharedPage(old);
            }
        }
    }
    FDeletedPages->Clear(KeptListRoom);
    FAddedPages->Clear(KeptListRoom);
    // Shared pages of an older stamp are stale now. A page that readers hold keeps its use
    // count; a stale one that is held leaves the list and goes with its last PutPage.
    if (!swept && !(wasSwept && CarryStamps(State1, StateType2, State2))) {
        FSharedPages->DeleteWhere([&](int32_t, TQVLPage* page) noexcept {
            if (page != nullptr && CheckPageState(page, State1, State2, StateType2)) {
                page->SetUpdated(false);
                return false;
            }
            DropSharedPage(page);
            return true;
        });
        // Every page kept has its stamp now.
        FCarry1.From.clear();
        FCarry2.From.clear();
    }
    FSweptState1 = State1;
    FSweptState2 = State2;
    FSweptStateType2 = StateType2;
    FSharedSwept.store(true, std::memory_order_relaxed);
    DropMarks();
    FActiveSessionID = -1;
    FPrivateChanges.fetch_add(1);
    FUndoCount.fetch_add(1, std::memory_order_acq_rel);
}

void TQVLCache::EnterSharedPages(std::vector<std::pair<int32_t, TQVLPage*>>& Pages) noexcept {
    if (Pages.empty()) return;
    try {
        if (OnTestPoint) OnTestPoint(ctpPublishedPagesEnter);
        FSharedPages->InsertSorted(Pages);
    } catch (...) {
        // Refused (memory): none of them entered. Each goes, and a later read takes its number
        // from the store, which holds what was just written: no reader finds an older image.
        for (const auto& [pageNo, page] : Pages)
            DropSharedPage(page);
    }
    Pages.clear();
}

// ---- Marks ------------------------------------------------------------------------------------

size_t TQVLCache::TPageNoSet::SlotOf(uint32_t Key) const noexcept {
    // Fibonacci hashing: page numbers that follow one another spread over the array.
    return static_cast<size_t>((uint64_t{Key} * 0x9E3779B97F4A7C15ull) >> 32) & (FSlots.size() - 1);
}

bool TQVLCache::TPageNoSet::Contains(int32_t PageNo) const noexcept {
    const auto key = static_cast<uint32_t>(PageNo);
    if (key == FreeSlot) return FHasFreeKey;
    if (FSlots.empty()) return false;
    const size_t mask = FSlots.size() - 1;
    for (size_t at = SlotOf(key);; at = (at + 1) & mask) {
        if (FSlots[at] == key) return true;
        if (FSlots[at] == FreeSlot) return false;
    }
}

void TQVLCache::TPageNoSet::Insert(int32_t PageNo) {
    const auto key = static_cast<uint32_t>(PageNo);
    if (key == FreeSlot) {
        FCount += FHasFreeKey ? 0 : 1;
        FHasFreeKey = true;
        return;
    }
    if (2 * (FCount + 1) > FSlots.size()) {
        // Grown into a new array first: a refusal leaves the set as it was.
        std::vector<uint32_t> slots(std::max<size_t>(64, 2 * FSlots.size()), FreeSlot);
        FSlots.swap(slots);
        const size_t mask = FSlots.size() - 1;
        for (const uint32_t k : slots) {
            if (k == FreeSlot) continue;
            size_t at = SlotOf(k);
            while (FSlots[at] != FreeSlot) at = (at + 1) & mask;
            FSlots[at] = k;
        }
    }
    const size_t mask = FSlots.size() - 1;
    size_t at = SlotOf(key);
    for (; FSlots[at] != FreeSlot; at = (at + 1) & mask)
        if (FSlots[at] == key) return;
    FSlots[at] = key;
    ++FCount;
}

void TQVLCache::TPageNoSet::Clear() noexcept {
    if (FCount != 0) std::fill(FSlots.begin(), FSlots.end(), FreeSlot);
    FCount = 0;
    FHasFreeKey = false;
}

void TQVLCache::TPageNoSet::Swap(TPageNoSet& Other) noexcept {
    FSlots.swap(Other.FSlots);
    std::swap(FCount, Other.FCount);
    std::swap(FHasFreeKey, Other.FHasFreeKey);
}

bool TQVLCache::TMark::Has(int32_t PageNo) const {
    if (!Index.Empty()) return Index.Contains(PageNo);
    for (const TMarkedPage& page : Pages)
        if (page.PageNo == PageNo) return true;
    return false;
}

void TQVLCache::TMark::Add(TMarkedPage&& Page) {
    constexpr size_t IndexFrom = 16;
    const int32_t pageNo = Page.PageNo;
    Pages.push_back(std::move(Page));
    try {
        if (!Index.Empty()) {
            Index.Insert(pageNo);
        } else if (Pages.size() > IndexFrom) {
            for (const TMarkedPage& kept : Pages)
                Index.Insert(kept.PageNo);
        }
    } catch (...) {
        Index.Clear();
        Pages.pop_back();
        throw;
    }
}

void TQVLCache::TMark::Remove(int32_t PageNo) {
    for (size_t i = 0; i < Pages.size(); ++i) {
        if (Pages[i].PageNo != PageNo) continue;
        Pages.erase(Pages.begin() + static_cast<std::ptrdiff_t>(i));
        if (!Index.Empty()) {
            Index.Clear();
            for (const TMarkedPage& kept : Pages)
                Index.Insert(kept.PageNo);
        }
        return;
    }
}

void TQVLCache::TMark::Clear() noexcept {
    Pages.clear();
    Index.Clear();
}

void TQVLCache::DropMarks() noexcept {
    for (size_t i = 0; i < FMarkDepth; ++i)
        Recycle(FMarks[i]);
    FMarkDepth = 0;
    FMarkSessionID = -1;
}

std::unique_ptr<uint8_t[]> TQVLCache::TakeImage(int32_t Size) {
    if (Size == FFreeImageSize && !FFreeImages.empty()) {
        std::unique_ptr<uint8_t[]> image = std::move(FFreeImages.back());
        FFreeImages.pop_back();
        return image;
    }
    // Overwritten at once: not zero-filled.
    return std::unique_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(Size)]);
}

void TQVLCache::Recycle(TMark& Mark) noexcept {
    constexpr size_t MaxFreeImages = 64;
    for (TMarkedPage& kept : Mark.Pages) {
        if (kept.Image == nullptr) continue;
        if (kept.ImageSize != FFreeImageSize) {
            FFreeImages.clear();
            FFreeImageSize = kept.ImageSize;
        }
        if (FFreeImages.size() >= MaxFreeImages) break;
        try {
            FFreeImages.push_back(std::move(kept.Image));
        } catch (...) {
            break;
        }
    }
    Mark.Clear();
}

void TQVLCache::DropMarks(int32_t SessionID) noexcept {
    if (!FActiveSync) return;
    try {
        TQVLWriteLock active(*FActiveSync);
        if (FMarkSessionID == SessionID) DropMarks();
    } catch (...) {
    }
}

void TQVLCache::BeginMark(int32_t SessionID) {
    if (!FActiveSync) {
        std::lock_guard lock(FBeginGuard);
        MakeActiveLists();
    }
    TQVLWriteLock active(*FActiveSync);
    if (FMarkSessionID != SessionID) {
        // Marks of a session whose changes are gone (another session became active since).
        DropMarks();
        FMarkSessionID = SessionID;
    }
    if (FMarkDepth == FMarks.size()) FMarks.emplace_back();
    FMarks[FMarkDepth].Clear();
    ++FMarkDepth;
}

int32_t TQVLCache::GetMarkCount(int32_t SessionID) const noexcept {
    if (!FActiveSync) return 0;
    try {
        TQVLReadLock active(*FActiveSync);
        return FMarkSessionID == SessionID ? static_cast<int32_t>(FMarkDepth) : 0;
    } catch (...) {
        return 0;
    }
}

void TQVLCache::MarkPage(int32_t SessionID, int32_t PageNo, bool NewNumber,
                         const TQVLPageExtent& Extent) {
    (void)SessionID;
    TMarkedPage kept;
    kept.PageNo = PageNo;
    kept.NewNumber = NewNumber;
    if (!NewNumber) {
        TQVLPage* page = FUpdatedPages->Lookup(PageNo);
        if (page != nullptr) {
            kept.Private = true;
            kept.PrivateDeleted = page->GetDeleted();
            kept.StateType = page->GetStateType();
            kept.State = page->GetState();
            if (page->GetPageBuffer() != nullptr) {
                kept.ImageSize = page->GetPageSize();
                kept.Image = TakeImage(kept.ImageSize);
                TPageGuard guard(page);
                // Only what the page uses: an index page holding a few entries keeps them,
                // not the whole page.
                kept.KeptSize = Extent.KeptSize(page->GetPageBuffer(), kept.ImageSize);
                std::memcpy(kept.Image.get(), page->GetPageBuffer(),
                            static_cast<size_t>(kept.KeptSize));
            }
        }
        kept.Removed = FDeletedPages->Find(PageNo) >= 0;
    }
    FMarks[FMarkDepth - 1].Add(std::move(kept));
}

void TQVLCache::ReleaseMark(int32_t SessionID) noexcept {
    if (!FActiveSync) return;
    try {
        TQVLWriteLock active(*FActiveSync);
        if (FMarkDepth == 0 || FMarkSessionID != SessionID) return;
        TMark& top = FMarks[--FMarkDepth];
        if (FMarkDepth == 0) {
            Recycle(top);
            return;
        }
        // The outer mark keeps what it kept already; the rest stood the same at both marks.
        TMark& outer = FMarks[FMarkDepth - 1];
        if (outer.Pages.empty()) {
            outer.Pages.swap(top.Pages);
            outer.Index.Swap(top.Index);
        } else {
            for (TMarkedPage& kept : top.Pages)
                if (!outer.Has(kept.PageNo)) outer.Add(std::move(kept));
        }
        Recycle(top);
    } catch (...) {
    }
}

bool TQVLCache::RollbackMark(int32_t SessionID) noexcept {
    if (!FActiveSync) return true;
    try {
        TQVLWriteLock active(*FActiveSync);
        if (FMarkDepth == 0 || FMarkSessionID != SessionID) return true;
        return RollbackTopMark();
    } catch (...) {
        return false;
    }
}

bool TQVLCache::RollbackTopMark() noexcept {
    FPrivateChanges.fetch_add(1);
    FUndoCount.fetch_add(1, std::memory_order_acq_rel);
    bool whole = true;
    TMark& top = FMarks[--FMarkDepth];
    if (top.Pages.empty()) return true;
    const int32_t sessionID = FMarkSessionID;
    TQVLPageArray giveBack;
    try {
        TQVLWriteLock shared(*FSharedSync);
        for (TMarkedPage& kept : top.Pages) {
            const int32_t pageNo = kept.PageNo;
            try {
                TQVLPage* current = nullptr;
                if (FUpdatedPages->Find(pageNo, current) < 0) current = nullptr;
                if (kept.Private) {
                    const bool made = current == nullptr;
                    if (made) {
                        std::unique_ptr<TQVLPage> page =
                            CreatePage(pageNo, kept.StateType, FUpdatedPages.get(), kept.State);
                        if (page->GetPageBuffer() == nullptr || !page->GetOwnBuffer()) {
                            page->AllocPageBuffer();
                            page->SetOwnBuffer(true);
                        }
                        page->SetUseCount(0);
                        page->SetUpdated(true);
                        page->SetLastAccessTime(GetCoarseTickCount());
                        AddPrivatePage(page.get(), sessionID);
                        current = page.release();
                    }
                    TPageGuard guard(current);
                    // The bytes past the kept ones stay as the statement left them: the page's
                    // layout reads none of them once its header is back.
                    if (kept.Image != nullptr && current->GetPageBuffer() != nullptr) {
                        const int32_t size = current->GetPageSize();
                        const int32_t bytes = std::min(kept.KeptSize, size);
                        std::memcpy(current->GetPageBuffer(), kept.Image.get(),
                                    static_cast<size_t>(bytes));
                        // A page made anew holds nothing of anyone's past the kept bytes.
                        if (made && bytes < size)
                            std::memset(current->GetPageBuffer() + bytes, 0,
                                        static_cast<size_t>(size - bytes));
                    }
                    current->SetDeleted(kept.PrivateDeleted);
                } else if (current != nullptr) {
                    // A page the mark did not have: it goes (its holders keep it until their
                    // last give-back).
                    FUpdatedPages->Delete(pageNo, true);
                    DropSharedPage(current);
                }
                const bool removedNow = FDeletedPages->Find(pageNo) >= 0;
                if (kept.Removed && !removedNow) FDeletedPages->Insert(pageNo, true);
                if (!kept.Removed && removedNow) FDeletedPages->Delete(pageNo);
                if (kept.NewNumber) {
                    FAddedPages->Delete(pageNo);
                    giveBack.Insert(pageNo, true);
                }
            } catch (...) {
                whole = false;
            }
        }
    } catch (...) {
        whole = false;
    }
    Recycle(top);
    if (giveBack.GetCount() > 0) Quietly([&] { LPageManager->RemovePages(giveBack, 0); });
    return whole;
}

void TQVLCache::ForgetPages(const std::vector<int32_t>& PageNos) noexcept {
    FSharedChanges.fetch_add(1);
    try {
        TQVLWriteLock shared(*FSharedSync);
        for (const int32_t pageNo : PageNos) {
            TQVLPage* page = nullptr;
            if (FSharedPages->Find(pageNo, page) < 0) continue;
            FSharedPages->Delete(pageNo, true);
            DropSharedPage(page);
        }
    } catch (...) {
    }
}

void TQVLCache::CancelSessionChanges(int32_t SessionID) {
    if (SessionID == -1 || FActiveSessionID.load() != SessionID) return;
    CancelChanges();
}

void TQVLCache::CancelChanges() {
    if (!FActiveSync) return;
    TQVLWriteLock active(*FActiveSync);
    if (FActiveSessionID.load() == -1) {
        // A mark without changes has nothing to guard once the changes are gone.
        DropMarks();
        return;
    }
    DropMarks();
    FActiveSessionID = -1;
    FPrivateChanges.fetch_add(1);
    FUndoCount.fetch_add(1, std::memory_order_acq_rel);
    TQVLWriteLock shared(*FSharedSync);
    if (FAddedPages->GetCount() > 0) {
        try {
            LPageManager->RemovePages(*FAddedPages, 0);
        } catch (...) {
        }
    }
    FAddedPages->Clear(KeptListRoom);
    FDeletedPages->Clear(KeptListRoom);
    for (int32_t i = 0; i < FUpdatedPages->GetCount(); ++i)
        DropSharedPage(FUpdatedPages->GetValue(i));
    FUpdatedPages->Clear(KeptListRoom);
}

// ---------------------------------------------------------------------------------------------
// TQVLDatabaseCache

TQVLDatabaseCache::TQVLDatabaseCache(TQVLPageManager* PageManager)
    : TQVLCache(PageManager, true),
      FChildrenSync(std::make_unique<TQVLReadWriteThreadSyncBySingleCriticalSection>(this)) {}

TQVLDatabaseCache::~TQVLDatabaseCache() = default;

void TQVLDatabaseCache::ForgetPages(const std::vector<int32_t>& PageNos) noexcept {
    TQVLCache::ForgetPages(PageNos);
    try {
        TQVLReadLock guard(*FChildrenSync);
        for (TQVLTableCache* child : FChildren)
            child->ForgetPages(PageNos);
    } catch (...) {
    }
}

void TQVLDatabaseCache::AddChildren(TQVLTableCache* Cache) noexcept {
    try {
        TQVLWriteLock guard(*FChildrenSync);
        if (std::find(FChildren.begin(), FChildren.end(), Cache) == FChildren.end())
            FChildren.push_back(Cache);
    } catch (...) {
    }
}

void TQVLDatabaseCache::DeleteChildren(TQVLTableCache* Cache) noexcept {
    try {
        TQVLWriteLock guard(*FChildrenSync);
        FChildren.erase(std::remove(FChildren.begin(), FChildren.end(), Cache), FChildren.end());
    } catch (...) {
    }
}

int32_t TQVLDatabaseCache::GetChildrenCount() const {
    TQVLReadLock guard(*FChildrenSync);
    return static_cast<int32_t>(FChildren.size());
}

// ---------------------------------------------------------------------------------------------
// TQVLTableCache

TQVLTableCache::TQVLTableCache(TQVLPageManager* PageManager, TQVLCache* ParentCache)
    : TQVLCache(PageManager, false) {
    LParentCache = ParentCache;
}

TQVLTableCache::~TQVLTableCache() {
    try {
        if (FActiveSessionID.load() != -1) CancelChanges();
    } catch (...) {
    }
    try {
        ExportPagesToParent();
    } catch (...) {
    }
}

std::unique_ptr<TQVLPage> TQVLTableCache::CreatePage(int32_t PageNo, TQVLDBStateType StateType,
                                                     TQVLSortedPageArray* ParentList,
                                                     uint32_t State, bool ImageFollows) {
    std::unique_ptr<TQVLPage> page =
        TQVLCache::CreatePage(PageNo, StateType, ParentList, State, ImageFollows);
    page->SetTableID(FTableID);
    return page;
}

void TQVLTableCache::ImportPagesFromParent() {
    if (LParentCache == nullptr) return;
    if (FTableID == -1) throw EQVLException(11865, msg::CacheInvalidTableID, {FTableID});
    TQVLWriteLock own(*FSharedSync);
    if (auto* database = dynamic_cast<TQVLDatabaseCache*>(LParentCache)) {
        database->AddChildren(this);
        FAddedToParentCache = true;
    }
    TQVLWriteLock parent(*LParentCache->FSharedSync);
    // The stamps a list carries mean nothing in the other one: the pages take theirs first.
    SettleCarries();
    LParentCache->SettleCarries();
    TQVLSortedPageArray& parentPages = *LParentCache->FSharedPages;
    // The table's pages move in one pass over each list: taken one by one, each went in at the
    // front of this list and out of the middle of the parent's, which made opening a table of
    // many cached pages quadratic.
    const bool ownEmpty = FSharedPages->GetCount() == 0;
    std::vector<std::pair<int32_t, TQVLPage*>> moved;
    for (int32_t i = 0; i < parentPages.GetCount(); ++i) {
        TQVLPage* page = parentPages.GetValue(i);
        if (page == nullptr || page->GetTableID() != FTableID) continue;
        const int32_t pageNo = parentPages.GetKey(i);
        // This cache may have its own page of the number already.
        if (!ownEmpty && FSharedPages->IndexOfKey(pageNo) >= 0) continue;
        moved.emplace_back(pageNo, page);
    }
    if (moved.empty()) return;
    FSharedSwept.store(false, std::memory_order_relaxed);
    if (ownEmpty && moved.size() == static_cast<size_t>(parentPages.GetCount())) {
        // Every page of the parent is this table's (a database of one table in use, or a table
        // opened again after its last close): the lists trade places, without a page moved
        // through either hash. An open of such a table cost a pass over both hashes.
        FSharedPages->Swap(parentPages);
    } else {
        FSharedPages->InsertSorted(moved);
        // Both ascend by number: one cursor walks the moved pages beside the parent's.
        size_t next = 0;
        parentPages.DeleteWhere([&](int32_t PageNo, TQVLPage* Page) {
            while (next < moved.size() && moved[next].first < PageNo) ++next;
            return next < moved.size() && moved[next].first == PageNo &&
                   moved[next].second == Page;
        });
    }
    for (const auto& [pageNo, page] : moved)
        page->SetParent(FSharedPages.get());
}

void TQVLTableCache::ExportPagesToParent() {
    if (LParentCache == nullptr || FTableID == -1) return;
    if (FAddedToParentCache) {
        if (auto* database = dynamic_cast<TQVLDatabaseCache*>(LParentCache))
            database->DeleteChildren(this);
        FAddedToParentCache = false;
    }
    TQVLWriteLock own(*FSharedSync);
    TQVLWriteLock parent(*LParentCache->FSharedSync);
    SettleCarries();
    LParentCache->SettleCarries();
    TQVLSortedPageArray& parentPages = *LParentCache->FSharedPages;
    if (parentPages.GetCount() == 0 && FSharedPages->GetCount() > 0) {
        // The parent holds nothing: the lists trade places.
        bool whole = true;
        for (int32_t i = 0; i < FSharedPages->GetCount() && whole; ++i)
            whole = FSharedPages->GetValue(i) != nullptr;
        if (whole) {
            LParentCache->FSharedSwept.store(false, std::memory_order_relaxed);
            parentPages.Swap(*FSharedPages);
            for (int32_t i = 0; i < parentPages.GetCount(); ++i)
                parentPages.GetValue(i)->SetParent(&parentPages);
            return;
        }
    }
    // New numbers go into the parent's list in one merge; numbers it holds take this cache's
    // page in place.
    std::vector<std::pair<int32_t, TQVLPage*>> added;
    for (int32_t i = 0; i < FSharedPages->GetCount(); ++i) {
        TQVLPage* page = FSharedPages->GetValue(i);
        const int32_t pageNo = FSharedPages->GetKey(i);
        if (page != nullptr && parentPages.IndexOfKey(pageNo) < 0) added.emplace_back(pageNo, page);
    }
    if (FSharedPages->GetCount() > 0) LParentCache->FSharedSwept.store(false, std::memory_order_relaxed);
    parentPages.InsertSorted(added);
    for (int32_t i = 0; i < FSharedPages->GetCount(); ++i) {
        TQVLPage* page = FSharedPages->GetValue(i);
        if (page == nullptr) continue;
        TQVLPage* old = nullptr;
        const int32_t index = parentPages.Find(FSharedPages->GetKey(i), old);
        if (old != page) {
            parentPages.SetValue(index, page);
            LParentCache->DropSharedPage(old);
        }
        page->SetParent(&parentPages);
    }
    FSharedPages->SetSize(0);
}

// ---------------------------------------------------------------------------------------------
// TQVLCacheManagerThread

struct TQVLCacheManagerThread::TEndSignal {
    std::mutex Guard;
    std::condition_variable Changed;
    bool Stop = false;
    bool Ended = false;
    std::atomic<bool> StopSeen{false}; // Stop, read by a sweep without the guard
};

TQVLCacheManagerThread::TQVLCacheManagerThread() : FEnded(std::make_shared<TEndSignal>()) {}

TQVLCacheManagerThread::~TQVLCacheManagerThread() = default;

int32_t TQVLCacheManagerThread::GetCacheCount() const {
    return TQVLCacheRegistry::Count();
}

void TQVLCacheManagerThread::SweepCaches() {
    if (TQVLCacheRegistry::Sweep(false, FEnded->StopSeen))
        TQVLCacheRegistry::Sweep(true, FEnded->StopSeen);
}

namespace {
constexpr uint32_t CacheManagerLongestSleep = 1000;
} // namespace

void TQVLCacheManagerThread::Execute() {
    std::shared_ptr<TEndSignal> signal = FEnded;
    uint32_t last = GetTickCount();
    for (;;) {
        {
            std::unique_lock lock(signal->Guard);
            if (signal->Stop) return;
        }
        if (GetTickDiff(GetTickCount(), last) >
            static_cast<uint32_t>(CacheSweepInterval.load(std::memory_order_relaxed))) {
            try {
                SweepCaches();
            } catch (...) {
                // A lock that timed out: the next sweep tries again.
            }
            last = GetTickCount();
        }
        // Asleep until the next sweep is due, checking at least every CacheManagerSleep ms
        // and at most every second (the tunables and the ticks may be changed meanwhile), so
        // an idle process is woken about once a second, not ten times.
        const uint32_t interval =
            static_cast<uint32_t>(std::max(CacheSweepInterval.load(std::memory_order_relaxed), 0));
        const uint32_t elapsed = GetTickDiff(GetTickCount(), last);
        const uint32_t due = elapsed < interval ? interval - elapsed + 1 : 1;
        const uint32_t least =
            static_cast<uint32_t>(std::max(CacheManagerSleep.load(std::memory_order_relaxed), 0));
        const uint32_t pause = std::max(least, std::min<uint32_t>(due, CacheManagerLongestSleep));
        std::unique_lock lock(signal->Guard);
        signal->Changed.wait_for(lock, std::chrono::milliseconds(pause),
                                 [&] { return signal->Stop; });
        if (signal->Stop) return;
    }
}

void TQVLCacheManagerThread::ThreadEnding() noexcept {
    std::shared_ptr<TEndSignal> signal = FEnded;
    {
        std::lock_guard lock(signal->Guard);
        signal->Ended = true;
    }
    signal->Changed.notify_all();
}

bool StopCacheManager(uint32_t MaxWaitMs) {
    TQVLWriteLock guard(CacheManagerSync());
    TQVLCacheManagerThread* thread = CacheManager;
    if (thread == nullptr) return true;
    CacheManager = nullptr;
    CacheManagerRunning.store(false, std::memory_order_release);
    // The thread cannot end before it is told to stop, so it is whole here. A sweep in progress
    // ends at its next shard; the caches it pins meanwhile wait to leave until it lets them go.
    std::shared_ptr<TQVLCacheManagerThread::TEndSignal> signal = thread->FEnded;
    signal->StopSeen.store(true, std::memory_order_relaxed);
    std::unique_lock lock(signal->Guard);
    signal->Stop = true;
    signal->Changed.notify_all();
    // From here the thread may free itself at any moment: only the shared signal is used.
    return signal->Changed.wait_for(lock, std::chrono::milliseconds(MaxWaitMs),
                                    [&] { return signal->Ended; });
}

} // namespace qvl
