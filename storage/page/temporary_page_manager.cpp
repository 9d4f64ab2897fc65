/*
 * Keeps pages numbered below FMaxMemoryPageCount in an inner memory store and the rest in a
 * temporary file made when the first such page is added. FAllocatedPageMap has one bit for each
 * number below FAllocatedPageCount, the end of the numbers handed out so far, and FPageCount
 * counts the bits that are set. Adding a page sets its bit, removing it clears the bit, and reads
 * and writes refuse a number whose bit is clear. Saving and loading use the same fixed order of
 * fields, so the two must change together.
 */
#include "storage/page/temporary_page_manager.h"

#include <algorithm>
#include <vector>

#include "codec/temporary_stream.h"
#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"
#include "storage/page/page.h"

namespace qvl {

namespace {

// Bounds the memory a stream copy needs, however large the file: 150000 bytes go as 65536, 65536
// and 18928.
constexpr int32_t CopyChunkSize = 65536;

} // namespace

TQVLTemporaryPageManager::TQVLTemporaryPageManager()
    : TQVLTemporaryPageManager(DefaultMaxMemoryPageCount) {}

// A negative limit becomes 0, which sends every page to the file. The header size is 0, so the
// whole page counts as data.
TQVLTemporaryPageManager::TQVLTemporaryPageManager(int32_t MaxMemoryPageCount)
    : TQVLPageManager(static_cast<uint16_t>(DefaultTemporaryPageSize), 0),
      FAllocatedPageMap(std::make_unique<TQVLBitsArray>()),
      FMaxMemoryPageCount(std::max(MaxMemoryPageCount, 0)),
      FMemoryPageManager(std::make_unique<TQVLMemoryPageManager>(
          static_cast<uint16_t>(DefaultTemporaryPageSize))) {}

TQVLTemporaryPageManager::~TQVLTemporaryPageManager() {
    try {
        Close();
    } catch (...) {
        // Pages still counted in use are reported by Close; a destructor cannot raise. The
        // cache still goes before the members it works through.
        FreeCache();
    }
}

// The count is tested before anything is freed, so a refused close leaves the store usable. The
// cache goes next because it works through the members below it. The map object itself stays, so a
// second Close, such as the destructor's, passes.
void TQVLTemporaryPageManager::Close() {
    if (FPageCount != 0) throw EQVLException(20036, msg::IndexPagesNotReleased);
    FreeCache();
    FAllocatedPageMap->SetSize(0);
    FAllocatedPageCount = 0;
    FTempPageFile.reset();
    FMemoryPageManager.reset();
}

// The range is tested first because the map raises for a number beyond its size; here such a
// number is simply not in use.
bool TQVLTemporaryPageManager::IsPageInUse(int32_t PageNo) const {
    return PageNo >= 0 && PageNo < FAllocatedPageMap->GetSize() &&
           FAllocatedPageMap->GetBit(PageNo);
}

int64_t TQVLTemporaryPageManager::GetTempPageFileSize() const {
    return FTempPageFile ? FTempPageFile->GetSize() : 0;
}

// Valid for numbers from the limit up. With a limit of 100 and pages of 4096 bytes, page 102
// starts at 8192. The number is widened first so that neither step overflows 32 bits.
int64_t TQVLTemporaryPageManager::FileOffset(int32_t PageNo) const noexcept {
    return (static_cast<int64_t>(PageNo) - FMaxMemoryPageCount) * FPageSize;
}

void TQVLTemporaryPageManager::GrowMap(int32_t NewCount) {
    if (NewCount > FAllocatedPageMap->GetSize()) FAllocatedPageMap->SetSize(NewCount);
}

// The choice of store follows FAllocatedPageCount, not the number of pages in use. With a limit of
// 2 and a count of 2, the next page gets number 2 at file offset 0, even if page 0 has been freed.
// A null aPage takes a number only.
int32_t TQVLTemporaryPageManager::AddPage(TQVLPage* aPage) {
    int32_t n;
    if (FAllocatedPageCount < FMaxMemoryPageCount) {
        if (aPage != nullptr) {
            FMemoryPageManager->InternalAddPage(aPage);
            n = aPage->GetPageNo();
        } else {
            n = FMemoryPageManager->DirectAddPage();
        }
        // A number below the count was handed out before and already has its bit in the map; only
        // a new one makes the map grow.
        if (n >= FAllocatedPageCount) {
            try {
                GrowMap(n + 1);
            } catch (...) {
                // The memory store has already taken the number, so it is given back to keep both
                // stores in agreement.
                FMemoryPageManager->InternalRemovePage(n);
                throw;
            }
            FAllocatedPageCount = n + 1;
        }
    } else {
        if (FAllocatedPageCount == INT32_MAX) throw EIntOverflow();
        n = FAllocatedPageCount;
        // Kept so that a failed add restores the map to the size FAllocatedPageCount states; the
        // count itself rises only after the last step that can fail.
        const int32_t oldMapSize = FAllocatedPageMap->GetSize();
        GrowMap(n + 1);
        try {
            if (!FTempPageFile) FTempPageFile = std::make_unique<TQVLTemporaryStream>();
            // Growing the file keeps the bytes of the pages already in it.
            FTempPageFile->SetSize(FileOffset(n) + FPageSize);
            if (aPage != nullptr) {
                aPage->SetPageNo(n);
                // A buffer the page does not own is replaced, not reused, since its bytes belong
                // to someone else.
                if (!aPage->GetOwnBuffer() || aPage->GetPageBuffer() == nullptr) {
                    aPage->AllocPageBuffer();
                    aPage->SetOwnBuffer(true);
                }
            }
        } catch (...) {
            FAllocatedPageMap->SetSize(oldMapSize);
            throw;
        }
        FAllocatedPageCount = n + 1;
    }
    // The map covers n in both cases by now. The bit and FPageCount change together, because Close
    // and LoadFromStream rely on their agreement.
    FAllocatedPageMap->SetBit(n, true);
    ++FPageCount;
    return n;
}

int32_t TQVLTemporaryPageManager::DirectAddPage() {
    return AddPage(nullptr);
}

void TQVLTemporaryPageManager::InternalAddPage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(12292, msg::PageManagerNilPointer);
    AddPage(aPage);
}

void TQVLTemporaryPageManager::InitPage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(12292, msg::PageManagerNilPointer);
    if (aPage->GetPageNo() < FMaxMemoryPageCount) {
        FMemoryPageManager->InitPage(aPage);
        return;
    }
    aPage->AllocPageBuffer();
    aPage->SetOwnBuffer(true);
}

// Gives the page a buffer of its own on either side of the limit, so unlike InitPage it does not
// ask the memory store.
void TQVLTemporaryPageManager::InitPageForImage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(12292, msg::PageManagerNilPointer);
    aPage->AllocPageBuffer(false);
    aPage->SetOwnBuffer(true);
}

void TQVLTemporaryPageManager::InternalRemovePage(int32_t PageNo) {
    // A number beyond the map raises the map's range error; freeing a free page again would
    // miscount the pages in use.
    if (!FAllocatedPageMap->GetBit(PageNo)) return;
    // The memory store goes first, so if it raises, the bit and the count still show the page in
    // use. A file page only loses its bit: the file keeps its length and FAllocatedPageCount
    // stays.
    if (PageNo < FMaxMemoryPageCount) FMemoryPageManager->InternalRemovePage(PageNo);
    FAllocatedPageMap->SetBit(PageNo, false);
    --FPageCount;
}

void TQVLTemporaryPageManager::InternalReadPage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(11868, msg::PageManagerNilPointer);
    const int32_t pageNo = aPage->GetPageNo();
    if (!IsPageInUse(pageNo)) throw EQVLException(10396, msg::NotReleasedPageAllocated);
    if (pageNo < FMaxMemoryPageCount) {
        FMemoryPageManager->InternalReadPage(aPage);
        return;
    }
    // The read overwrites the buffer, so it must be the page's own.
    if (!aPage->GetOwnBuffer() || aPage->GetPageBuffer() == nullptr) {
        aPage->AllocPageBuffer();
        aPage->SetOwnBuffer(true);
    }
    if (!FTempPageFile) throw EReadError();
    // The file has one position shared by reads, writes and SaveToStream, so each access seeks
    // first.
    FTempPageFile->Seek(FileOffset(pageNo), soBeginning);
    FTempPageFile->ReadBuffer(aPage->GetPageBuffer(), FPageSize);
}

// The header is tested before the number, so a corrupted page raises 12293 even when its number is
// free. The buffer is not tested for null here; DirectWritePage does that.
void TQVLTemporaryPageManager::InternalWritePage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(12292, msg::PageManagerNilPointer);
    if (aPage->IsHeaderCorrupted()) RaiseCorruptedPageHeader(12293, aPage, this);
    const int32_t pageNo = aPage->GetPageNo();
    if (!IsPageInUse(pageNo)) throw EQVLException(10397, msg::NotReleasedPageAllocated);
    if (pageNo < FMaxMemoryPageCount) {
        FMemoryPageManager->InternalWritePage(aPage);
        return;
    }
    if (!FTempPageFile) FTempPageFile = std::make_unique<TQVLTemporaryStream>();
    FTempPageFile->Seek(FileOffset(pageNo), soBeginning);
    FTempPageFile->WriteBuffer(aPage->GetPageBuffer(), FPageSize);
}

void TQVLTemporaryPageManager::SaveToStream(TQVLStream& Stream) {
    FMemoryPageManager->SaveToStream(Stream);
    FAllocatedPageMap->SaveToStream(Stream);
    SaveValueToStream<int32_t>(FAllocatedPageCount, Stream, 11196);
    SaveValueToStream<int32_t>(FMaxMemoryPageCount, Stream, 11197);
    SaveValueToStream<uint16_t>(FPageSize, Stream, 11198);
    SaveValueToStream<uint16_t>(FPageHeaderSize, Stream, 11199);
    SaveValueToStream<int32_t>(FPageCount, Stream, 11200);
    const int64_t size = GetTempPageFileSize();
    SaveValueToStream<int64_t>(size, Stream, 11201);
    // Without file pages the stream ends at the size, and FTempPageFile may be null.
    if (size == 0) return;
    std::vector<uint8_t> chunk(CopyChunkSize);
    FTempPageFile->Seek(0, soBeginning);
    for (int64_t left = size; left > 0;) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(left, CopyChunkSize));
        FTempPageFile->ReadBuffer(chunk.data(), n);
        SaveDataToStream(chunk.data(), n, Stream, 11201);
        left -= n;
    }
}

// Everything is read into locals and checked before a member changes, so a bad stream leaves the
// store's contents as they were, though the stream has moved on.
void TQVLTemporaryPageManager::LoadFromStream(TQVLStream& Stream) {
    auto memory = std::make_unique<TQVLMemoryPageManager>(FPageSize);
    memory->LoadFromStream(Stream);
    auto map = std::make_unique<TQVLBitsArray>();
    map->LoadFromStream(Stream);
    const int32_t allocatedCount = LoadValueFromStream<int32_t>(Stream, 11202);
    if (allocatedCount < 0 || map->GetSize() != allocatedCount)
        throw EQVLException(11202, msg::InvalidStreamSize, {map->GetSize(), allocatedCount});
    const int32_t limit = LoadValueFromStream<int32_t>(Stream, 11203);
    if (limit < 0) throw EQVLException(11203, msg::InvalidStreamSize, {limit, 0});
    const uint16_t pageSize = LoadValueFromStream<uint16_t>(Stream, 11204);
    if (pageSize != memory->GetPageSize())
        throw EQVLException(11204, msg::InvalidPageSize, {pageSize, memory->GetPageSize()});
    const uint16_t headerSize = LoadValueFromStream<uint16_t>(Stream, 11205);
    if (headerSize > pageSize)
        throw EQVLException(11205, msg::InvalidPageSize, {pageSize, headerSize});
    const int32_t pageCount = LoadValueFromStream<int32_t>(Stream, 11206);
    if (pageCount != map->NonZeroBitCount())
        throw EQVLException(11206, msg::InvalidStreamSize, {pageCount, map->NonZeroBitCount()});
    // The pages below the limit are exactly those the memory store holds.
    int32_t memoryPages = 0;
    // With 5 numbers allocated and a limit of 3, numbers 0 to 2 must match the memory store, while
    // 3 and 4 belong to the file. The count test after the loop catches memory pages outside that
    // range.
    for (int32_t n = 0; n < std::min(allocatedCount, limit); ++n) {
        if (map->GetBit(n) != memory->IsPageInUse(n))
            throw EQVLException(11202, msg::InvalidStreamSize, {n, allocatedCount});
        if (map->GetBit(n)) ++memoryPages;
    }
    if (memoryPages != memory->GetPageCount())
        throw EQVLException(11202, msg::InvalidStreamSize, {memory->GetPageCount(), memoryPages});
    const int64_t size = LoadValueFromStream<int64_t>(Stream, 11207);
    // Freed file pages count too, as the file keeps their room: 5 allocated, a limit of 3 and
    // 4096-byte pages need 8192 bytes.
    const int64_t expected =
        allocatedCount > limit ? (static_cast<int64_t>(allocatedCount) - limit) * pageSize : 0;
    if (size != expected) throw EQVLException(11207, msg::InvalidStreamSize, {size, expected});
    CheckStreamBytesLeft(Stream, size, 11207);
    std::unique_ptr<TQVLTemporaryStream> file;
    if (size > 0) {
        file = std::make_unique<TQVLTemporaryStream>();
        std::vector<uint8_t> chunk(CopyChunkSize);
        for (int64_t left = size; left > 0;) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(left, CopyChunkSize));
            LoadDataFromStream(chunk.data(), n, Stream, 11207);
            file->WriteBuffer(chunk.data(), n);
            left -= n;
        }
    }

    // Shared pages may hold buffers of the old memory store.
    ClearCache();
    // From here on nothing can raise, so the new stores, counts and sizes take effect as a whole.
    FMemoryPageManager = std::move(memory);
    FAllocatedPageMap = std::move(map);
    FTempPageFile = std::move(file);
    FAllocatedPageCount = allocatedCount;
    FMaxMemoryPageCount = limit;
    SetPageSizes(pageSize, headerSize);
    FPageCount = pageCount;
}

} // namespace qvl
