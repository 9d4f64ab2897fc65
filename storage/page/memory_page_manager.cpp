#include "storage/page/memory_page_manager.h"

#include <algorithm>
#include <cstring>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"
#include "storage/page/page.h"

namespace qvl {

namespace {

constexpr int32_t MemoryPageAllocateBy = 50;

} // namespace

TQVLMemoryPageManager::TQVLMemoryPageManager()
    : TQVLMemoryPageManager(static_cast<uint16_t>(DefaultMemoryPageSize)) {}

TQVLMemoryPageManager::TQVLMemoryPageManager(uint16_t PageSize)
    : TQVLPageManager(PageSize, 0), FAllocatedPageMap(std::make_unique<TQVLBitsArray>()),
      FThreadSync(std::make_unique<TQVLReadWriteThreadSyncByCriticalSections>(
          false, this, "TQVLMemoryPageManager")) {}

TQVLMemoryPageManager::~TQVLMemoryPageManager() {
    try {
        Close();
    } catch (...) {
        // Pages still counted in use are reported by Close; a destructor cannot raise.
    }
}

void TQVLMemoryPageManager::Close() {
    // The cache goes first: its pages may hold buffers of this store, and cancelling its
    // pending changes frees page numbers here.
    FreeCache();
    FreeBuffers();
    FAllocatedPageMap->SetSize(0);
    FAllocatedPageCount = 0;
    LastAllocatedPageNo = 0;
    const int32_t inUse = FPageCount;
    FPageCount = 0;
    if (inUse != 0) throw EQVLException(20023, msg::IndexPagesNotReleased);
}

void TQVLMemoryPageManager::Discard() noexcept {
    FPageCount = 0;
    try {
        Close();
    } catch (...) {
    }
}

void TQVLMemoryPageManager::FreeBuffers() noexcept {
    TQVLMemoryManager& mm = SharedMemoryManager();
    for (uint8_t*& buffer : FDataPtrs) {
        try {
            if (buffer != nullptr && CryptoInUse.load(std::memory_order_relaxed))
                std::memset(buffer, 0, FPageSize);
            mm.FreeAndNilMem(buffer);
        } catch (...) {
            buffer = nullptr;
        }
    }
    FDataPtrs.clear();
}

bool TQVLMemoryPageManager::IsPageInUse(int32_t PageNo) const {
    TQVLReadLock lock(*FThreadSync);
    return PageInUse(PageNo);
}

uint8_t* TQVLMemoryPageManager::GetStoredBuffer(int32_t PageNo) const {
    TQVLReadLock lock(*FThreadSync);
    return StoredBuffer(PageNo);
}

bool TQVLMemoryPageManager::PageInUse(int32_t PageNo) const {
    return PageNo >= 0 && PageNo < FAllocatedPageMap->GetSize() &&
           PageNo < static_cast<int32_t>(FDataPtrs.size()) && FAllocatedPageMap->GetBit(PageNo);
}

uint8_t* TQVLMemoryPageManager::StoredBuffer(int32_t PageNo) const {
    if (PageNo < 0 || PageNo >= static_cast<int32_t>(FDataPtrs.size())) return nullptr;
    return FDataPtrs[static_cast<size_t>(PageNo)];
}

void TQVLMemoryPageManager::CopyStoredImage(TQVLPage* aPage) {
    const uint8_t* stored = StoredBuffer(aPage->GetPageNo());
    if (stored == nullptr) throw EQVLException(10392, msg::NotReleasedPageAllocated);
    if (!aPage->GetOwnBuffer() || aPage->GetPageBuffer() == nullptr) {
        aPage->AllocPageBuffer();
        aPage->SetOwnBuffer(true);
    }
    std::memcpy(aPage->GetPageBuffer(), stored, FPageSize);
}

int32_t TQVLMemoryPageManager::DirectAddPage() {
    TQVLWriteLock lock(*FThreadSync);
    int32_t bitNo = -1;
    if (!FAllocatedPageMap->Find(false, bitNo)) {
        if (FAllocatedPageCount == 0) {
            bitNo = 0;
        } else {
            if (LastAllocatedPageNo == INT32_MAX) throw EIntOverflow();
            bitNo = LastAllocatedPageNo + 1;
        }
        if (bitNo >= FAllocatedPageCount) {
            if (FAllocatedPageCount > INT32_MAX - MemoryPageAllocateBy) throw EIntOverflow();
            const int32_t newCount =
                std::max(FAllocatedPageCount + MemoryPageAllocateBy, bitNo + 1);
            FAllocatedPageMap->SetSize(newCount);
            FAllocatedPageCount = newCount;
        }
    }
    if (FAllocatedPageMap->GetBit(bitNo)) throw EQVLException(20037, msg::NotReleasedPageAllocated);
    // The slot's buffer exists before the page is counted, so a failed allocation changes
    // nothing.
    if (bitNo >= static_cast<int32_t>(FDataPtrs.size())) {
        const size_t newLength =
            std::max(FDataPtrs.size() + MemoryPageAllocateBy, static_cast<size_t>(bitNo) + 1);
        FDataPtrs.reserve(newLength);
        TQVLMemoryManager& mm = SharedMemoryManager();
        while (FDataPtrs.size() < newLength)
            FDataPtrs.push_back(static_cast<uint8_t*>(mm.AllocMem(FPageSize)));
    }
    FAllocatedPageMap->SetBit(bitNo, true);
    ++FPageCount;
    LastAllocatedPageNo = std::max(LastAllocatedPageNo, bitNo);
    return bitNo;
}

void TQVLMemoryPageManager::InitPage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(12294, msg::PageManagerNilPointer);
    TQVLReadLock lock(*FThreadSync);
    CopyStoredImage(aPage);
}

void TQVLMemoryPageManager::InitPageForImage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(12294, msg::PageManagerNilPointer);
    aPage->AllocPageBuffer(false);
    aPage->SetOwnBuffer(true);
}

void TQVLMemoryPageManager::InternalAddPage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(12294, msg::PageManagerNilPointer);
    aPage->SetPageNo(DirectAddPage());
    InitPage(aPage);
}

void TQVLMemoryPageManager::InternalRemovePage(int32_t PageNo) {
    TQVLWriteLock lock(*FThreadSync);
    // A number beyond the map raises the map's range error; freeing a free page again would
    // miscount the pages in use.
    if (!FAllocatedPageMap->GetBit(PageNo)) return;
    FAllocatedPageMap->SetBit(PageNo, false);
    --FPageCount;
}

void TQVLMemoryPageManager::InternalReadPage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(11868, msg::PageManagerNilPointer);
    // The map and the slots are read under the lock: another session may be adding pages, which
    // grows them.
    TQVLReadLock lock(*FThreadSync);
    if (!PageInUse(aPage->GetPageNo())) throw EQVLException(10392, msg::NotReleasedPageAllocated);
    CopyStoredImage(aPage);
}

void TQVLMemoryPageManager::InternalWritePage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(12294, msg::PageManagerNilPointer);
    if (aPage->IsHeaderCorrupted()) RaiseCorruptedPageHeader(12295, aPage, this);
    // Exclusive: a session reading the same page from the store must never see half an image.
    TQVLWriteLock lock(*FThreadSync);
    if (!PageInUse(aPage->GetPageNo())) throw EQVLException(10393, msg::NotReleasedPageAllocated);
    uint8_t* stored = StoredBuffer(aPage->GetPageNo());
    if (stored != aPage->GetPageBuffer()) std::memcpy(stored, aPage->GetPageBuffer(), FPageSize);
}

int32_t TQVLMemoryPageManager::SavedSlotCount() const noexcept {
    if (FAllocatedPageCount == 0) return 0;
    const int32_t last = std::min(FAllocatedPageCount, LastAllocatedPageNo + 1);
    // A page in use past it (a store loaded from a stream that said so) keeps its slot.
    for (int32_t n = FAllocatedPageCount - 1; n >= last; --n)
        if (FAllocatedPageMap->GetBit(n)) return n + 1;
    return last;
}

void TQVLMemoryPageManager::SaveToStream(TQVLStream& Stream) {
    TQVLReadLock lock(*FThreadSync);
    // Only the slots up to the highest page ever handed out are written: the slots past it were
    // never used (they only wait for the next pages), and a store of one index page would
    // otherwise write the images of all the slots its first growth made. Loaded back, the store
    // has fewer free slots and grows again when it needs them.
    const int32_t slots = SavedSlotCount();
    SaveValueToStream<int32_t>(slots, Stream, 10362);
    SaveValueToStream<int32_t>(LastAllocatedPageNo, Stream, 10363);
    SaveValueToStream<int32_t>(FAllocateBy, Stream, 10364);
    SaveValueToStream<uint16_t>(FPageSize, Stream, 10365);
    SaveValueToStream<uint16_t>(FPageHeaderSize, Stream, 10366);
    SaveValueToStream<int32_t>(FPageCount, Stream, 10367);
    FAllocatedPageMap->SavePrefixToStream(Stream, slots);
    for (int32_t i = 0; i < slots; ++i)
        SaveDataToStream(FDataPtrs[static_cast<size_t>(i)], FPageSize, Stream, 10368);
}

void TQVLMemoryPageManager::LoadFromStream(TQVLStream& Stream) {
    const int32_t allocatedCount = LoadValueFromStream<int32_t>(Stream, 10369);
    if (allocatedCount < 0) throw EQVLException(10369, msg::InvalidStreamSize, {allocatedCount, 0});
    const int32_t lastNo = LoadValueFromStream<int32_t>(Stream, 10370);
    if (lastNo < 0 || (allocatedCount > 0 && lastNo >= allocatedCount) ||
        (allocatedCount == 0 && lastNo != 0))
        throw EQVLException(10370, msg::InvalidStreamSize, {lastNo, allocatedCount});
    const int32_t allocateBy = LoadValueFromStream<int32_t>(Stream, 10371);
    if (allocateBy <= 0) throw EQVLException(10371, msg::InvalidStreamSize, {allocateBy, 50});
    const uint16_t pageSize = LoadValueFromStream<uint16_t>(Stream, 10372);
    if (pageSize < DiskPageHeaderSize)
        throw EQVLException(10372, msg::InvalidPageSize, {pageSize, 0});
    const uint16_t headerSize = LoadValueFromStream<uint16_t>(Stream, 10373);
    if (headerSize > pageSize)
        throw EQVLException(10373, msg::InvalidPageSize, {pageSize, headerSize});
    const int32_t pageCount = LoadValueFromStream<int32_t>(Stream, 10374);
    if (pageCount < 0 || pageCount > allocatedCount)
        throw EQVLException(10374, msg::InvalidStreamSize, {pageCount, allocatedCount});
    auto map = std::make_unique<TQVLBitsArray>();
    map->LoadFromStream(Stream);
    if (map->GetSize() != allocatedCount)
        throw EQVLException(10369, msg::InvalidStreamSize, {map->GetSize(), allocatedCount});
    if (map->NonZeroBitCount() != pageCount)
        throw EQVLException(10374, msg::InvalidStreamSize, {map->NonZeroBitCount(), pageCount});
    CheckStreamBytesLeft(Stream, static_cast<int64_t>(allocatedCount) * pageSize, 10375);

    std::vector<uint8_t*> buffers;
    buffers.reserve(static_cast<size_t>(allocatedCount));
    TQVLMemoryManager& mm = SharedMemoryManager();
    try {
        for (int32_t i = 0; i < allocatedCount; ++i) {
            buffers.push_back(static_cast<uint8_t*>(mm.AllocMem(pageSize)));
            LoadDataFromStream(buffers.back(), pageSize, Stream, 10375);
        }
    } catch (...) {
        for (uint8_t*& buffer : buffers)
            mm.FreeAndNilMem(buffer);
        throw;
    }

    // Shared pages hold images of the old contents.
    ClearCache();
    TQVLWriteLock lock(*FThreadSync);
    FreeBuffers();
    FDataPtrs = std::move(buffers);
    FAllocatedPageMap = std::move(map);
    FAllocatedPageCount = allocatedCount;
    LastAllocatedPageNo = lastNo;
    FAllocateBy = allocateBy;
    SetPageSizes(pageSize, headerSize);
    FPageCount = pageCount;
}

} // namespace qvl
