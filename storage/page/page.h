// Pages: the in-memory page object that the page cache hands out and the page stores read and
// write, the typed views of a page buffer, and the 21-byte header at the start of every page of a
// database file that is not an index page.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/read_write_thread_sync.h"
#include "core/shared_types.h"

namespace qvl {

class TQVLCache;
class TQVLList;
class TQVLPageManager;
class TQVLSortedPageArray;

// ---------------------------------------------------------------------------------------------
// Disk page header

// Page kinds of the disk page header. The disk engine chooses which kind each page gets.
inline constexpr uint16_t PageTypeIDUnknown = 0;
inline constexpr uint16_t PageTypeIDEmpty = 1;
inline constexpr uint16_t PageTypeIDGAM = 2;
inline constexpr uint16_t PageTypeIDSGAM = 3;
inline constexpr uint16_t PageTypeIDPFS = 4;
inline constexpr uint16_t PageTypeIDFileSystemDirectory = 5;
inline constexpr uint16_t PageTypeIDActiveSessionList = 6;
inline constexpr uint16_t PageTypeIDTableList = 7;
inline constexpr uint16_t PageTypeIDTablePFSMap = 8;
inline constexpr uint16_t PageTypeIDTableLocks = 9;
inline constexpr uint16_t PageTypeIDTableDataSmall = 10;
inline constexpr uint16_t PageTypeIDTableDataLarge = 11;
inline constexpr uint16_t PageTypeIDTableRows = 12;
inline constexpr uint16_t PageTypeIDTablePFS = 13;
inline constexpr uint16_t QVLPageTypeIDTableMetadata = 14;
inline constexpr uint16_t QVLPageTypeIDTableMostUpdated = 15;

inline constexpr char DiskPageSignature[4] = {'Q', 'V', 'S', 'P'};

#pragma pack(push, 1)
// Little-endian at byte 0 of the page buffer. Read and written field by field through
// LoadDiskPageHeader / StoreDiskPageHeader, never by casting the buffer.
struct TQVLDiskPageHeader {
    char Signature[4];  // "QVSP"
    int32_t NextPageNo; // next page of a chain that forms one structure; -1 none
    int32_t ObjectID;   // object (table) the page belongs to; -1 none
    uint32_t CRC32;
    uint16_t PageType; // PageTypeID...
    uint8_t CRCType;
    uint8_t CipherType;
    uint8_t Reserved;
};
#pragma pack(pop)
static_assert(sizeof(TQVLDiskPageHeader) == 21);

inline constexpr int32_t DiskPageHeaderSize = sizeof(TQVLDiskPageHeader);

// Buffer holds at least DiskPageHeaderSize bytes.
TQVLDiskPageHeader LoadDiskPageHeader(const uint8_t* Buffer) noexcept;
void StoreDiskPageHeader(uint8_t* Buffer, const TQVLDiskPageHeader& Header) noexcept;

// ---------------------------------------------------------------------------------------------
// TQVLPage

class TQVLPage {
public:
    // Without a buffer; the page manager gives it one (InitPage) or reading fills one. Raises
    // 11867 for a nil page manager, and for one whose page cannot hold the disk page header or
    // whose header size exceeds its page size.
    TQVLPage(TQVLPageManager* aPageManager, TQVLCache* aCache);
    // Frees the buffer when the page owns it.
    virtual ~TQVLPage();
    TQVLPage(const TQVLPage&) = delete;
    TQVLPage& operator=(const TQVLPage&) = delete;

    // A new zero-filled buffer of PageSize bytes with a fresh header. A buffer the page held
    // before is released first (freed when owned, let go when lent). OwnBuffer is left as it is.
    // Unless Zeroed, the bytes past the header are left as the memory manager gives them: for a
    // caller that writes the whole page next.
    void AllocPageBuffer(bool Zeroed = true);
    // A fresh disk page header at the start of the buffer; Reserved is not written. 20038
    // without a buffer.
    void InitPageHeader();
    // Frees an owned buffer (zero-filled first while encryption is in use) and lets go of a lent
    // one, which stays as its lender has it.
    void FreeAndNilPageBuffer();
    // Zero-fills PageSize bytes; nothing without a buffer.
    void ClearPageBuffer();
    // Lets the buffer hold NewSize (>= PageSize) bytes for a while; PageSize does not change.
    // A lent buffer is copied into an owned one and left untouched. 20038 without a buffer,
    // 20039 for a size below PageSize.
    void EnlargePageBuffer(int32_t NewSize);
    // The page's own lock, held exclusively and only briefly; never taken twice by a thread.
    void Lock();
    void Unlock();
    // No buffer: True. An index page that is not one of its store's system pages carries no
    // header: False. Otherwise True unless the buffer starts with "QVSP".
    bool IsHeaderCorrupted() const;

    TQVLPageManager* GetPageManager() const noexcept { return LPageManager; }
    TQVLCache* GetCache() const noexcept { return LCache; }
    TQVLSortedPageArray* GetParent() const noexcept { return LParent; }
    void SetParent(TQVLSortedPageArray* Value) noexcept { LParent = Value; }
    int32_t GetPageNo() const noexcept { return FPageNo; }
    void SetPageNo(int32_t Value) noexcept { FPageNo = Value; }
    uint8_t* GetPageBuffer() const noexcept { return FPageBuffer; }
    // Installs a buffer as it stands; the caller sets OwnBuffer to match.
    void SetPageBuffer(uint8_t* Value) noexcept {
        FContentChecked.store(false, std::memory_order_relaxed);
        FPageBuffer = Value;
    }
    bool GetOwnBuffer() const noexcept { return FOwnBuffer; }
    void SetOwnBuffer(bool Value) noexcept { FOwnBuffer = Value; }
    bool GetUpdated() const noexcept { return FUpdated.load(std::memory_order_relaxed); }
    // A page taken for changes loses what was learnt of its contents.
    void SetUpdated(bool Value) noexcept {
        if (Value) FContentChecked.store(false, std::memory_order_relaxed);
        FUpdated.store(Value, std::memory_order_relaxed);
    }
    // True once a reader's check of the page's contents (an item map) passed while the page was
    // shared and unchanged; shared pages are never written in place, so the check holds until
    // the page is taken for changes or gets another buffer.
    bool GetContentChecked() const noexcept {
        return FContentChecked.load(std::memory_order_relaxed) && !GetUpdated();
    }
    void SetContentChecked() noexcept {
        if (!GetUpdated()) FContentChecked.store(true, std::memory_order_relaxed);
    }
    bool GetDeleted() const noexcept { return FDeleted.load(std::memory_order_relaxed); }
    void SetDeleted(bool Value) noexcept { FDeleted.store(Value, std::memory_order_relaxed); }
    int32_t GetUseCount() const noexcept { return FUseCount; }
    void SetUseCount(int32_t Value) noexcept { FUseCount = Value; }
    TQVLList* GetParentList() const noexcept { return FParentList; }
    void SetParentList(TQVLList* Value) noexcept { FParentList = Value; }
    int32_t GetSessionID() const noexcept { return FSessionID; }
    void SetSessionID(int32_t Value) noexcept { FSessionID = Value; }
    uint32_t GetState() const noexcept { return FState.load(std::memory_order_relaxed); }
    void SetState(uint32_t Value) noexcept { FState.store(Value, std::memory_order_relaxed); }
    TQVLDBStateType GetStateType() const noexcept { return FStateType; }
    void SetStateType(TQVLDBStateType Value) noexcept { FStateType = Value; }
    uint32_t GetLastAccessTime() const noexcept { return FLastAccessTime; }
    void SetLastAccessTime(uint32_t Value) noexcept { FLastAccessTime = Value; }
    int32_t GetTableID() const noexcept { return FTableID; }
    void SetTableID(int32_t Value) noexcept { FTableID = Value; }

    int32_t GetPageSize() const noexcept { return FPageSize; }
    int32_t GetPageHeaderSize() const noexcept { return FPageHeaderSize; }
    // The buffer after the header; nullptr without a buffer.
    uint8_t* GetPageData() const noexcept {
        return FPageBuffer != nullptr ? FPageBuffer + FPageHeaderSize : nullptr;
    }
    int32_t GetPageDataSize() const noexcept { return FPageSize - FPageHeaderSize; }
    // The disk page header at the start of the buffer; 20038 without a buffer.
    TQVLDiskPageHeader GetPageHeader() const;
    void SetPageHeader(const TQVLDiskPageHeader& Header);

private:
    void CheckBuffer() const;
    // Zero-fills and frees the owned buffer's whole block (more than PageSize while enlarged).
    void FreeOwnedBuffer();

    TQVLPageManager* LPageManager;
    TQVLCache* LCache;
    TQVLSortedPageArray* LParent = nullptr;
    int32_t FPageNo = -1;
    uint8_t* FPageBuffer = nullptr;
    bool FOwnBuffer = true;
    // The marks and the stamp may be read without the cache's locks (a scan's held leaf checks
    // that it is still current); they change under the locks as before.
    std::atomic<bool> FUpdated{false};
    std::atomic<bool> FDeleted{false};
    std::atomic<bool> FContentChecked{false};
    int32_t FUseCount = 0;
    TQVLList* FParentList = nullptr;
    int32_t FSessionID = 0;
    std::atomic<uint32_t> FState{0};
    int32_t FPageHeaderSize;
    int32_t FPageSize;
    TQVLDBStateType FStateType = dbstData;
    // The page's own lock: held for a few field changes at a time and never re-entered, so a
    // flag inside the page that waiters spin on (yielding), without an object of its own.
    std::atomic_flag FLock;
    uint32_t FLastAccessTime;
    int32_t FTableID = -1;
};

// ---------------------------------------------------------------------------------------------
// TQVLPageController: base of the typed views of one page's buffer

class TQVLPageController {
public:
    // 11867 for a nil page.
    explicit TQVLPageController(TQVLPage* Page);
    virtual ~TQVLPageController() = default;
    TQVLPageController(const TQVLPageController&) = delete;
    TQVLPageController& operator=(const TQVLPageController&) = delete;

    void EnlargePageBuffer(int32_t NewSize) { LPage->EnlargePageBuffer(NewSize); }

    TQVLPage* GetPage() const noexcept { return LPage; }
    int32_t GetPageNo() const noexcept { return LPage->GetPageNo(); }
    void SetPageNo(int32_t Value) noexcept { LPage->SetPageNo(Value); }
    int32_t GetPageSize() const noexcept { return LPage->GetPageSize(); }
    uint8_t* GetPageBuffer() const noexcept { return LPage->GetPageBuffer(); }
    void SetPageBuffer(uint8_t* Value) noexcept { LPage->SetPageBuffer(Value); }
    bool GetOwnBuffer() const noexcept { return LPage->GetOwnBuffer(); }
    void SetOwnBuffer(bool Value) noexcept { LPage->SetOwnBuffer(Value); }
    int32_t GetUseCount() const noexcept { return LPage->GetUseCount(); }
    void SetUseCount(int32_t Value) noexcept { LPage->SetUseCount(Value); }
    TQVLPageManager* GetPageManager() const noexcept { return LPage->GetPageManager(); }

protected:
    TQVLPage* LPage;
};

} // namespace qvl
