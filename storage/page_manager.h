// The page store behind the pages of one database (the disk engine) or of one table (the memory
// and temporary engines). Each engine derives its store from this class; a page asks its store
// for the page geometry and whether a page number is one of the store's fixed system pages.
#pragma once

#include <cstdint>

namespace qvl {

class TQVLPage;

class TQVLPageManager {
public:
    TQVLPageManager(const TQVLPageManager&) = delete;
    TQVLPageManager& operator=(const TQVLPageManager&) = delete;
    virtual ~TQVLPageManager() = default;

    // Gives aPage (its page number set) a buffer for its page without reading the stored image.
    virtual void InitPage(TQVLPage* aPage) { (void)aPage; }
    // True for the store's fixed system pages, whose header the page check tests even when they
    // hold index data.
    virtual bool IsSystemPageNo(int32_t PageNo) const {
        (void)PageNo;
        return false;
    }

    uint16_t GetPageSize() const noexcept { return FPageSize; }
    uint16_t GetPageHeaderSize() const noexcept { return FPageHeaderSize; }
    uint16_t GetPageDataSize() const noexcept { return FPageDataSize; }
    bool IsDiskPageManager() const noexcept { return FDiskPageManager; }

protected:
    TQVLPageManager() = default;
    TQVLPageManager(uint16_t PageSize, uint16_t PageHeaderSize) {
        SetPageSizes(PageSize, PageHeaderSize);
    }

    // A header larger than the page leaves no data size; pages refuse such a store.
    void SetPageSizes(uint16_t PageSize, uint16_t PageHeaderSize) noexcept {
        FPageSize = PageSize;
        FPageHeaderSize = PageHeaderSize;
        FPageDataSize = PageHeaderSize <= PageSize ? uint16_t(PageSize - PageHeaderSize) : 0;
    }

    bool FDiskPageManager = false;
    uint16_t FPageSize = 0;
    uint16_t FPageHeaderSize = 0;
    uint16_t FPageDataSize = 0;
};

} // namespace qvl
