// The temporary page store: pages below a limit live in a memory store, the rest in a
// temporary file (encrypted whenever encryption is in use in the process). Page n at or above
// the limit L lies at byte (n - L) x PageSize of the file, which holds nothing else. File page
// numbers only grow: a freed file page is never handed out again.
//
// Stream form, little-endian: the memory store's stream form, the page-in-use bitmap (bits array
// form), AllocatedPageCount (Int32), MaxMemoryPageCount (Int32), PageSize (UInt16),
// PageHeaderSize (UInt16), PageCount (Int32), the file size S (Int64, 0 without a file), then
// the S bytes of the file.
#pragma once

#include <cstdint>
#include <memory>

#include "core/bits_array.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page_manager.h"

namespace qvl {

class TQVLTemporaryStream;

class TQVLTemporaryPageManager : public TQVLPageManager {
public:
    // Page size DefaultTemporaryPageSize, header size 0, limit DefaultMaxMemoryPageCount.
    TQVLTemporaryPageManager();
    // A chosen limit (tests, and stores loaded with the limit of their stream).
    explicit TQVLTemporaryPageManager(int32_t MaxMemoryPageCount);
    ~TQVLTemporaryPageManager() override;

    // Raises 20036 when pages are still counted in use, before anything is freed; otherwise
    // frees the cache, the map, the page file and the memory store.
    void Close();

    // A stream that falls short or does not describe a consistent store raises the code of
    // the field that failed and leaves the store as it was.
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) override;
    int32_t DirectAddPage() override;
    void InitPage(TQVLPage* aPage) override;
    // A buffer of the page's own, left unset: the caller writes the whole image.
    void InitPageForImage(TQVLPage* aPage) override;
    void InternalAddPage(TQVLPage* aPage) override;
    // A number that is not in use changes nothing; one beyond the map raises 10394.
    void InternalRemovePage(int32_t PageNo) override;
    void InternalReadPage(TQVLPage* aPage) override;
    void InternalWritePage(TQVLPage* aPage) override;
    const char* ClassName() const noexcept override { return "TQVLTemporaryPageManager"; }

    bool IsPageInUse(int32_t PageNo) const;
    int32_t GetAllocatedPageCount() const noexcept { return FAllocatedPageCount; }
    int32_t GetMaxMemoryPageCount() const noexcept { return FMaxMemoryPageCount; }
    // Bytes of the page file; 0 without one.
    int64_t GetTempPageFileSize() const;
    TQVLTemporaryStream* GetTempPageFile() const noexcept { return FTempPageFile.get(); }
    TQVLMemoryPageManager* GetMemoryPageManager() const noexcept {
        return FMemoryPageManager.get();
    }

private:
    // Takes the next page number; with aPage, also gives the page its buffer.
    int32_t AddPage(TQVLPage* aPage);
    void GrowMap(int32_t NewCount);
    int64_t FileOffset(int32_t PageNo) const noexcept;

    std::unique_ptr<TQVLBitsArray> FAllocatedPageMap;
    int32_t FAllocatedPageCount = 0;
    std::unique_ptr<TQVLTemporaryStream> FTempPageFile;
    int32_t FMaxMemoryPageCount;
    std::unique_ptr<TQVLMemoryPageManager> FMemoryPageManager;
};

} // namespace qvl
