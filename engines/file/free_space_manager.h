// The free-space maps of a database file: PFS pages with one bit per page (in use), GAM pages
// with one bit per extent (some page in use) and SGAM pages with one bit per extent (every page
// in use), at fixed page numbers among the ordinary pages. The maps hand out the first free
// page, grow the database at its end (placing new map pages where they are due), take pages back
// and lower the page count when the tail of the file becomes free. Their totals live in the
// free-space header of the prologue. Map pages are read and written only through the database's
// page cache, stored plain.
#pragma once

#include <cstdint>

#include "core/shared_types.h"
#include "engines/file/disk_page_manager.h"
#include "storage/page/page_handle.h"

namespace qvl {

class TQVLPageArray;

class TQVLDatabaseFreeSpaceManager {
public:
    // Derived sizes from the page store's header; header counts 0.
    TQVLDatabaseFreeSpaceManager(TQVLDiskPageManager* aPageManager,
                                 const TQVLLockParams& aLockParams);
    // Gives back any held map page.
    ~TQVLDatabaseFreeSpaceManager();
    TQVLDatabaseFreeSpaceManager(const TQVLDatabaseFreeSpaceManager&) = delete;
    TQVLDatabaseFreeSpaceManager& operator=(const TQVLDatabaseFreeSpaceManager&) = delete;

    // Lays out pages 0 to 2 of a new database and writes the free-space header.
    void CreateFreeSpaceManager();
    // Allocates one page and returns its number: the first free one, else a new one at the
    // end. Maps that offer a map page or a system page as free raise 50241.
    int32_t GetPage();
    void FreePage(int32_t PageNo);
    // Allocates NumPagesToAdd pages and appends their numbers to Pages.
    void GetPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder);
    // Releases the last NumPagesFromEnd numbers of Pages (all when 0), last first.
    void FreePages(const TQVLPageArray* Pages, int32_t NumPagesFromEnd);

    // True for the map page positions.
    bool IsSystemPage(int32_t PageNo) const;

    TQVLFSMHeader& Header() noexcept { return FHeader; }
    int32_t GetPagePerPFSPage() const noexcept { return PagePerPFSPage; }
    int32_t GetPagePerExt() const noexcept { return PagePerExt; }
    int32_t GetExtentPageCount() const noexcept { return ExtentPageCount; }
    const TQVLLockParams& GetLockParams() const noexcept { return FLockParams; }

private:
    enum TMapKind { mkPFS, mkGAM, mkSGAM };
    struct TPosition {
        int32_t PageNo;
        int32_t BitNo;
    };

    TPosition GetPFSPosition(int32_t PageNo) const;
    TPosition GetGAMPosition(int32_t PageNo) const;
    // Holds the map page PageNo for its kind (giving back the one held before).
    void LoadMapPage(int32_t PageNo, TMapKind Kind, bool ReadPage, bool UpdatePage);
    // Holds PageNo for Kind, for update, unless exactly that page is held already; a page held
    // only for reading is marked for update.
    void HoldForUpdate(int32_t PageNo, TMapKind Kind);
    // A new map page: made without reading, data area cleared.
    void NewMapPage(int32_t PageNo, TMapKind Kind);
    void PutMapPages() noexcept;
    uint8_t* Data(TMapKind Kind) const noexcept;
    bool TestBit(TMapKind Kind, int32_t BitNo) const noexcept;
    void SetBit(TMapKind Kind, int32_t BitNo) noexcept;
    void ClearBit(TMapKind Kind, int32_t BitNo) noexcept;

    int32_t AllocatePage();
    int32_t AddPageAtEnd();
    void ReleasePage(int32_t PageNo);
    void TruncateFreePages();
    void AllocatePages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder);
    void ReleasePages(const TQVLPageArray& Pages, int32_t NumPagesFromEnd);

    // The public wrapper: lock byte +0, the step, the new stamp, the changed map pages and the
    // header written; on failure everything of the step is undone.
    struct TCodes {
        int32_t Lock, Unlock, PFSHeld, GAMHeld, SGAMHeld;
    };
    template <typename Step> void Run(const TCodes& Codes, Step step);

    TQVLDiskPageManager* LPageManager;
    TQVLLockParams FLockParams;
    TQVLFSMHeader FHeader;
    TQVLPageHandle FPages[3];
    bool FForUpdate[3] = {false, false, false};
    int32_t PagePerExt;
    int32_t PagePerPFSPage;
    int32_t PFSCount = 0;
    int32_t GAMCount = 0;
    int32_t ExtentPageCount;
    int32_t PageDataSize;
};

} // namespace qvl
