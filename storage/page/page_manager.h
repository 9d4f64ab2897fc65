// The page store behind the pages of one database (the disk engine) or of one table (the memory
// and temporary engines). It hands out page numbers, gives page objects their buffers, reads and
// writes page images and frees page numbers. Every store owns a database page cache, through
// which the rest of the engine gets, changes and releases pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/shared_types.h"
#include "storage/page/page_handle.h"

namespace qvl {

class TQVLDatabaseCache;
class TQVLPage;
class TQVLPageArray;
class TQVLStream;

class TQVLPageManager {
public:
    TQVLPageManager(const TQVLPageManager&) = delete;
    TQVLPageManager& operator=(const TQVLPageManager&) = delete;
    // Frees the cache unless a derived store already did (FreeCache).
    virtual ~TQVLPageManager();

    // Page traffic, forwarded to the cache.
    TQVLPageHandle GetPage(int32_t SessionID, int32_t PageNo, TQVLDBStateType StateType,
                           uint32_t State, bool ReadPage, bool UpdatePage, bool MakeCopy);
    void PutPage(TQVLPage* aPage);
    void UpdatePage(int32_t SessionID, TQVLPage* Page, TQVLDBStateType StateType, uint32_t State,
                    bool MakeCopy);
    void ApplyChanges(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2);
    void CancelChanges();
    // Frees the cache's shared pages.
    void ClearCache();

    // Number of pages in use.
    virtual int32_t GetPageCount();
    // Stored images read so far (DirectReadPage).
    int64_t GetReadCount() const noexcept { return FReadCount.load(std::memory_order_relaxed); }
    // Replaces the store's contents with its stream form.
    virtual void LoadFromStream(TQVLStream& Stream);
    // Writes the store's stream form.
    virtual void SaveToStream(TQVLStream& Stream);
    // Takes a free page number, marks it in use, counts it and returns it; no page object.
    virtual int32_t DirectAddPage();
    // Gives aPage (its page number set) a buffer for its page without reading the stored image.
    virtual void InitPage(TQVLPage* aPage);
    // As InitPage, for a page whose whole image is written next (a copy of another page, or the
    // stored image read in): a store may leave the buffer's bytes unset then.
    virtual void InitPageForImage(TQVLPage* aPage) { InitPage(aPage); }
    // Takes NumPagesToAdd new pages and appends their numbers to Pages.
    virtual void AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder);
    // Frees the pages named by the last NumPagesFromEnd entries of Pages (all when 0); Pages is
    // not changed.
    virtual void RemovePages(const TQVLPageArray& Pages, int32_t NumPagesFromEnd);
    // Takes a new page number into aPage's PageNo and gives aPage its buffer.
    virtual void InternalAddPage(TQVLPage* aPage) = 0;
    // Frees the page number.
    virtual void InternalRemovePage(int32_t PageNo) = 0;
    // Fills aPage's buffer with the stored image of its page number.
    virtual void InternalReadPage(TQVLPage* aPage) = 0;
    // Stores PageSize bytes of aPage's image under its page number; refuses a page whose header
    // is corrupted.
    virtual void InternalWritePage(TQVLPage* aPage) = 0;
    // True for the store's fixed system pages, whose header the page check tests even when they
    // hold index data.
    virtual bool IsSystemPageNo(int32_t PageNo) const {
        (void)PageNo;
        return false;
    }
    // Forces written pages to durable storage.
    virtual void FlushFileBuffers() {}
    // A write step: every change between its begin and its end reaches the store as one whole,
    // or none of it does (a store that writes a file journals the step; the others need nothing
    // and do nothing). Steps nest within one thread: only the outermost end writes, and a Flush
    // asked by any of them makes the whole step durable when it returns. An abort undoes the
    // step; an inner abort after changes of its own undoes the outermost step too, whose end
    // then raises. Begin and end are called outside the cache's locks.
    virtual void BeginWriteStep() {}
    virtual void EndWriteStep(bool Flush) { (void)Flush; }
    virtual void AbortWriteStep() noexcept {}
    // 11868 / 11869 for a nil page or buffer, else InternalReadPage.
    virtual void DirectReadPage(TQVLPage* aPage);
    // 11870 / 11871 for a nil page or buffer, else InternalWritePage.
    virtual void DirectWritePage(TQVLPage* aPage);
    virtual void DirectRemovePage(int32_t PageNo);

    TQVLDatabaseCache* GetCache() const noexcept { return FCache.get(); }
    uint16_t GetPageSize() const noexcept { return FPageSize; }
    uint16_t GetPageHeaderSize() const noexcept { return FPageHeaderSize; }
    uint16_t GetPageDataSize() const noexcept { return FPageDataSize; }
    bool IsDiskPageManager() const noexcept { return FDiskPageManager; }
    bool GetExclusive() const noexcept { return FExclusive; }
    void SetExclusive(bool Value) noexcept { FExclusive = Value; }
    bool GetReadOnly() const noexcept { return FReadOnly; }
    // The store's class name, for messages.
    virtual const char* ClassName() const noexcept { return "TQVLPageManager"; }
    // True when reading a page only copies a stored image in memory that nothing but a write
    // of the cache changes. The cache then lets a change take a shared page that nobody holds
    // in place (a reader that comes later copies the stored image, which stays the committed
    // one until the change is applied), and keeps no shared twin of a page read for a change.
    virtual bool GetReadIsCopy() const noexcept { return false; }

protected:
    // Both make the store's database cache.
    TQVLPageManager();
    TQVLPageManager(uint16_t PageSize, uint16_t PageHeaderSize);

    // A header larger than the page leaves no data size; pages refuse such a store.
    void SetPageSizes(uint16_t PageSize, uint16_t PageHeaderSize) noexcept {
        FPageSize = PageSize;
        FPageHeaderSize = PageHeaderSize;
        FPageDataSize = PageHeaderSize <= PageSize ? uint16_t(PageSize - PageHeaderSize) : 0;
    }

    // Frees the cache (its pending changes are cancelled through this store). A derived store
    // calls it first in its destructor, while its own operations still work. Never raises.
    void FreeCache() noexcept;

    std::unique_ptr<TQVLDatabaseCache> FCache;
    bool FDiskPageManager = false;
    uint16_t FPageSize = 0;
    uint16_t FPageHeaderSize = 0;
    uint16_t FPageDataSize = 0;
    int32_t FPageCount = 0;
    std::atomic<int64_t> FReadCount{0};
    bool FExclusive = false;
    bool FReadOnly = false;
};

// Holds a write step of a page store for one scope: the step ends with Commit, and is aborted
// when the scope is left without it (an exception). Nothing happens for a nil store.
class TQVLWriteStep {
public:
    explicit TQVLWriteStep(TQVLPageManager* Manager) : FManager(Manager) {
        if (FManager != nullptr) FManager->BeginWriteStep();
    }
    ~TQVLWriteStep() {
        if (FManager != nullptr) FManager->AbortWriteStep();
    }
    TQVLWriteStep(const TQVLWriteStep&) = delete;
    TQVLWriteStep& operator=(const TQVLWriteStep&) = delete;

    // Ends the step (an end that raises has closed it all the same).
    void Commit(bool Flush = false) {
        TQVLPageManager* manager = FManager;
        FManager = nullptr;
        if (manager != nullptr) manager->EndWriteStep(Flush);
    }

private:
    TQVLPageManager* FManager;
};

// The corrupted-header refusal of a page write: Code with the page number, its state type, the
// store's class name and the store's identity.
[[noreturn]] void RaiseCorruptedPageHeader(int32_t Code, const TQVLPage* aPage,
                                           const TQVLPageManager* PageManager);

// The identity of an object as 8 hexadecimal digits, for messages.
std::string ObjectIdentity(const void* Object);

} // namespace qvl
