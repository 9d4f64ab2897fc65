// The memory page store: every page in memory, in slots that grow by 50 and keep their buffers
// when a page is freed. Page objects never work on the stored buffers: each has a buffer of its
// own that a read fills from the store and a write copies back, so that a change made to a page
// reaches the store only when the cache writes it (a cancelled change leaves the store as it
// was). The store can be saved to and loaded from a stream (the index pages of memory tables).
//
// Stream form, little-endian: AllocatedPageCount (Int32), LastAllocatedPageNo (Int32),
// AllocateBy (Int32), PageSize (UInt16), PageHeaderSize (UInt16), PageCount (Int32), the
// page-in-use bitmap (bits array form), then AllocatedPageCount page images of PageSize bytes,
// slot 0 first (free slots too). A save writes as AllocatedPageCount only the slots up to the
// highest page number handed out (LastAllocatedPageNo + 1), never the unused slots past it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/bits_array.h"
#include "core/read_write_thread_sync.h"
#include "storage/page/page_manager.h"

namespace qvl {

class TQVLMemoryPageManager : public TQVLPageManager {
public:
    // Page size DefaultMemoryPageSize (or PageSize when given), header size 0.
    TQVLMemoryPageManager();
    explicit TQVLMemoryPageManager(uint16_t PageSize);
    ~TQVLMemoryPageManager() override;

    // Frees the cache, every stored buffer and the map, then raises 20023 when pages are still
    // counted in use. The store is empty afterwards.
    void Close();
    // As Close for a store whose owner goes away with every page it holds (a dropped table's
    // index pages): the pages still in use are freed with the rest, not reported.
    void Discard() noexcept;

    // Replaces the contents; a stream that falls short or does not describe a consistent store
    // raises the code of the field that failed and leaves the store as it was. The cache's
    // shared pages are dropped first, since they may hold buffers of the old contents.
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) override;
    int32_t DirectAddPage() override;
    // Gives aPage a buffer of its own holding the stored image of its page number; 10392 for a
    // number beyond the slots.
    void InitPage(TQVLPage* aPage) override;
    // A buffer of the page's own, left unset: the caller writes the whole image (copying the
    // stored image first only to overwrite it cost a page copy per page copy).
    void InitPageForImage(TQVLPage* aPage) override;
    void InternalAddPage(TQVLPage* aPage) override;
    // A number that is not in use changes nothing; one beyond the slots raises 10394.
    void InternalRemovePage(int32_t PageNo) override;
    void InternalReadPage(TQVLPage* aPage) override;
    void InternalWritePage(TQVLPage* aPage) override;
    const char* ClassName() const noexcept override { return "TQVLMemoryPageManager"; }
    // Reads copy the stored images, which only a write of the cache changes.
    bool GetReadIsCopy() const noexcept override { return true; }

    // True when PageNo names a slot whose page is in use.
    bool IsPageInUse(int32_t PageNo) const;
    int32_t GetAllocatedPageCount() const noexcept { return FAllocatedPageCount; }
    int32_t GetLastAllocatedPageNo() const noexcept { return LastAllocatedPageNo; }
    int32_t GetAllocateBy() const noexcept { return FAllocateBy; }
    // The stored buffer of a slot (nullptr beyond the slots).
    uint8_t* GetStoredBuffer(int32_t PageNo) const;

private:
    void FreeBuffers() noexcept;
    // The slots SaveToStream writes: those up to the highest page number handed out.
    int32_t SavedSlotCount() const noexcept;
    // The unlocked forms; the caller holds the lock.
    bool PageInUse(int32_t PageNo) const;
    uint8_t* StoredBuffer(int32_t PageNo) const;
    // Copies the stored image of aPage's page number into a buffer of aPage's own (10392 beyond
    // the slots).
    void CopyStoredImage(TQVLPage* aPage);

    std::unique_ptr<TQVLBitsArray> FAllocatedPageMap;
    int32_t FAllocatedPageCount = 0;
    int32_t FAllocateBy = 50;
    int32_t LastAllocatedPageNo = 0;
    std::vector<uint8_t*> FDataPtrs;
    std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> FThreadSync;
};

} // namespace qvl
