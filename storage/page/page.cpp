#include "storage/page/page.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"
#include "platform/ticks.h"
#include "storage/page/page_manager.h"

namespace qvl {

TQVLDiskPageHeader LoadDiskPageHeader(const uint8_t* Buffer) noexcept {
    TQVLDiskPageHeader h;
    std::memcpy(h.Signature, Buffer, 4);
    h.NextPageNo = LoadLE<int32_t>(Buffer + 4);
    h.ObjectID = LoadLE<int32_t>(Buffer + 8);
    h.CRC32 = LoadLE<uint32_t>(Buffer + 12);
    h.PageType = LoadLE<uint16_t>(Buffer + 16);
    h.CRCType = Buffer[18];
    h.CipherType = Buffer[19];
    h.Reserved = Buffer[20];
    return h;
}

void StoreDiskPageHeader(uint8_t* Buffer, const TQVLDiskPageHeader& Header) noexcept {
    std::memcpy(Buffer, Header.Signature, 4);
    StoreLE<int32_t>(Buffer + 4, Header.NextPageNo);
    StoreLE<int32_t>(Buffer + 8, Header.ObjectID);
    StoreLE<uint32_t>(Buffer + 12, Header.CRC32);
    StoreLE<uint16_t>(Buffer + 16, Header.PageType);
    Buffer[18] = Header.CRCType;
    Buffer[19] = Header.CipherType;
    Buffer[20] = Header.Reserved;
}

// ---------------------------------------------------------------------------------------------
// TQVLPage

TQVLPage::TQVLPage(TQVLPageManager* aPageManager, TQVLCache* aCache)
    : LPageManager(aPageManager), LCache(aCache) {
    if (aPageManager == nullptr) throw EQVLException(11867, msg::PageNilPointer);
    FPageHeaderSize = aPageManager->GetPageHeaderSize();
    FPageSize = aPageManager->GetPageSize();
    // Every new buffer gets the disk header written at its start and the header check reads the
    // signature, whatever header size the store uses: a smaller page would be overrun.
    if (FPageSize < DiskPageHeaderSize || FPageHeaderSize > FPageSize)
        throw EQVLException(11867, msg::InvalidPageSize, {FPageSize, FPageHeaderSize});
    FLastAccessTime = GetCoarseTickCount();
}

TQVLPage::~TQVLPage() {
    try {
        if (FOwnBuffer) FreeOwnedBuffer();
    } catch (...) {
        // A buffer the memory manager does not know cannot be freed here; nothing else to do.
    }
}

void TQVLPage::FreeOwnedBuffer() {
    if (FPageBuffer == nullptr) return;
    TQVLMemoryManager& mm = SharedMemoryManager();
    if (CryptoInUse.load(std::memory_order_relaxed))
        std::memset(FPageBuffer, 0, static_cast<size_t>(mm.GetMemoryBufferSize(FPageBuffer)));
    mm.FreeAndNilMem(FPageBuffer);
}

void TQVLPage::AllocPageBuffer(bool Zeroed) {
    FContentChecked.store(false, std::memory_order_relaxed);
    TQVLMemoryManager& mm = SharedMemoryManager();
    auto* fresh = static_cast<uint8_t*>(Zeroed ? mm.AllocMem(FPageSize) : mm.GetMem(FPageSize));
    // The header's Reserved byte is kept from the buffer: it starts zero in either kind.
    if (!Zeroed) fresh[20] = 0;
    try {
        FreeAndNilPageBuffer();
    } catch (...) {
        mm.FreeAndNilMem(fresh);
        throw;
    }
    FPageBuffer = fresh;
    InitPageHeader();
}

void TQVLPage::InitPageHeader() {
    CheckBuffer();
    TQVLDiskPageHeader h;
    std::memcpy(h.Signature, DiskPageSignature, 4);
    h.NextPageNo = -1;
    h.ObjectID = -1;
    h.CRC32 = 0;
    h.PageType = PageTypeIDUnknown;
    h.CRCType = 0;
    h.CipherType = 0;
    h.Reserved = FPageBuffer[20]; // left as the buffer holds it
    StoreDiskPageHeader(FPageBuffer, h);
}

void TQVLPage::FreeAndNilPageBuffer() {
    FContentChecked.store(false, std::memory_order_relaxed);
    if (FPageBuffer == nullptr) return;
    if (FOwnBuffer)
        FreeOwnedBuffer();
    else
        FPageBuffer = nullptr; // the lender keeps its buffer and its contents
}

void TQVLPage::ClearPageBuffer() {
    FContentChecked.store(false, std::memory_order_relaxed);
    if (FPageBuffer != nullptr) std::memset(FPageBuffer, 0, static_cast<size_t>(FPageSize));
}

void TQVLPage::EnlargePageBuffer(int32_t NewSize) {
    FContentChecked.store(false, std::memory_order_relaxed);
    if (FPageBuffer == nullptr) throw EQVLException(20038, msg::InvalidPageBufferNil);
    if (NewSize < FPageSize) throw EQVLException(20039, msg::InvalidPageModification);
    TQVLMemoryManager& mm = SharedMemoryManager();
    if (!FOwnBuffer) {
        auto* fresh = static_cast<uint8_t*>(mm.AllocMem(NewSize));
        std::memcpy(fresh, FPageBuffer, static_cast<size_t>(FPageSize));
        FPageBuffer = fresh;
        FOwnBuffer = true;
        return;
    }
    // The grown tail is zeroed, so no stale bytes of the memory manager's show in the page.
    if (!CryptoInUse.load(std::memory_order_relaxed)) {
        mm.ReallocMemAndClearTail(FPageBuffer, NewSize);
        return;
    }
    // While encryption is in use the old image is zeroed before its block goes back.
    const int64_t oldSize = mm.GetMemoryBufferSize(FPageBuffer);
    auto* fresh = static_cast<uint8_t*>(mm.AllocMem(NewSize));
    std::memcpy(fresh, FPageBuffer, static_cast<size_t>(std::min<int64_t>(oldSize, NewSize)));
    std::memset(FPageBuffer, 0, static_cast<size_t>(oldSize));
    uint8_t* old = FPageBuffer;
    FPageBuffer = fresh;
    mm.FreeAndNilMem(old);
}

void TQVLPage::Lock() {
    while (FLock.test_and_set(std::memory_order_acquire)) {
        // Held for a few instructions: wait without writing, and let the holder run.
        while (FLock.test(std::memory_order_relaxed))
            std::this_thread::yield();
    }
}

void TQVLPage::Unlock() {
    FLock.clear(std::memory_order_release);
}

bool TQVLPage::IsHeaderCorrupted() const {
    if (FPageBuffer == nullptr) return true;
    if (FStateType == dbstIndex && !LPageManager->IsSystemPageNo(FPageNo)) return false;
    return std::memcmp(FPageBuffer, DiskPageSignature, 4) != 0;
}

void TQVLPage::CheckBuffer() const {
    if (FPageBuffer == nullptr) throw EQVLException(20038, msg::InvalidPageBufferNil);
}

TQVLDiskPageHeader TQVLPage::GetPageHeader() const {
    CheckBuffer();
    return LoadDiskPageHeader(FPageBuffer);
}

void TQVLPage::SetPageHeader(const TQVLDiskPageHeader& Header) {
    CheckBuffer();
    StoreDiskPageHeader(FPageBuffer, Header);
}

// ---------------------------------------------------------------------------------------------
// TQVLPageController

TQVLPageController::TQVLPageController(TQVLPage* Page) : LPage(Page) {
    if (Page == nullptr) throw EQVLException(11867, msg::PageNilPointer);
}

} // namespace qvl
