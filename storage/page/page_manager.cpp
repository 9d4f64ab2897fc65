/*
 * Common behaviour of the page stores: page traffic goes to the database cache the store owns,
 * while the Direct reads, writes and removals end in the Internal operations a derived store
 * supplies. The cache is built with a pointer to its store and works through it, so it must be
 * freed while those operations still exist. AddPages and RemovePages repeat a single-page
 * operation without any undo, so an error part way leaves the earlier pages added or freed.
 */
#include "storage/page/page_manager.h"

#include <cstdio>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"

namespace qvl {

// Only the low 32 bits of the address are kept, so 0x7F12ABCD0010 gives "ABCD0010", and two
// objects exactly 4 GB apart would share an identity.
std::string ObjectIdentity(const void* Object) {
    char text[17];
    std::snprintf(text, sizeof text, "%08X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(Object) & 0xFFFFFFFFu));
    return text;
}

void RaiseCorruptedPageHeader(int32_t Code, const TQVLPage* aPage,
                              const TQVLPageManager* PageManager) {
    throw EQVLException(Code, msg::CannotWriteCorruptedPage,
                        {aPage->GetPageNo(), static_cast<int32_t>(aPage->GetStateType()),
                         PageManager->ClassName(), ObjectIdentity(PageManager)});
}

TQVLPageManager::TQVLPageManager() : FCache(std::make_unique<TQVLDatabaseCache>(this)) {}

// The cache is made before the size fields get their values, so its constructor must not read them
// from the store.
TQVLPageManager::TQVLPageManager(uint16_t PageSize, uint16_t PageHeaderSize)
    : FCache(std::make_unique<TQVLDatabaseCache>(this)) {
    SetPageSizes(PageSize, PageHeaderSize);
}

// The derived part is already destroyed here, and virtual calls no longer reach it. After an
// earlier FreeCache the pointer is null and this call does nothing.
TQVLPageManager::~TQVLPageManager() {
    FreeCache();
}

void TQVLPageManager::FreeCache() noexcept {
    try {
        FCache.reset();
    } catch (...) {
        // The cache's destructor swallows its own errors; nothing is left to do here.
    }
}

TQVLPageHandle TQVLPageManager::GetPage(int32_t SessionID, int32_t PageNo,
                                        TQVLDBStateType StateType, uint32_t State, bool ReadPage,
                                        bool UpdatePage, bool MakeCopy) {
    return FCache->GetPage(SessionID, PageNo, StateType, State, ReadPage, UpdatePage, MakeCopy);
}

void TQVLPageManager::PutPage(TQVLPage* aPage) {
    FCache->PutPage(aPage);
}

void TQVLPageManager::UpdatePage(int32_t SessionID, TQVLPage* Page, TQVLDBStateType StateType,
                                 uint32_t State, bool MakeCopy) {
    FCache->UpdatePage(SessionID, Page, StateType, State, MakeCopy);
}

void TQVLPageManager::ApplyChanges(uint32_t State1, TQVLDBStateType StateType2, uint32_t State2) {
    FCache->ApplyChanges(State1, StateType2, State2);
}

void TQVLPageManager::CancelChanges() {
    FCache->CancelChanges();
}

void TQVLPageManager::ClearCache() {
    FCache->ClearAllSharedPages();
}

int32_t TQVLPageManager::GetPageCount() {
    return FPageCount;
}

void TQVLPageManager::LoadFromStream(TQVLStream& Stream) {
    (void)Stream;
}

void TQVLPageManager::SaveToStream(TQVLStream& Stream) {
    (void)Stream;
}

// The base has no numbers to hand out: it returns -1 and leaves FPageCount alone.
int32_t TQVLPageManager::DirectAddPage() {
    return -1;
}

void TQVLPageManager::InitPage(TQVLPage* aPage) {
    (void)aPage;
}

// One scratch page serves every round; its number is set back to -1 so that no round starts with
// the number of the one before. A count of zero or less adds nothing.
void TQVLPageManager::AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder) {
    (void)ConsecutiveOrder;
    TQVLPage scratch(this, nullptr);
    for (int32_t i = 0; i < NumPagesToAdd; ++i) {
        scratch.SetPageNo(-1);
        InternalAddPage(&scratch);
        Pages.Insert(scratch.GetPageNo(), false);
    }
}

// Walks from the last entry to the first: with pages 4, 7, 9 and a count of 2 it frees 9, then 7.
// A count above the length frees all, a negative one none.
void TQVLPageManager::RemovePages(const TQVLPageArray& Pages, int32_t NumPagesFromEnd) {
    int32_t freed = 0;
    for (int32_t i = Pages.GetCount() - 1;
         i >= 0 && (NumPagesFromEnd == 0 || freed < NumPagesFromEnd); --i) {
        InternalRemovePage(Pages.GetItem(i));
        ++freed;
    }
}

void TQVLPageManager::DirectReadPage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(11868, msg::PageManagerNilPointer);
    if (aPage->GetPageBuffer() == nullptr) throw EQVLException(11869, msg::PageManagerNilPointer);
    // Counted before the read, so a read that raises counts too. Relaxed order is enough because
    // no other data depends on this counter.
    FReadCount.fetch_add(1, std::memory_order_relaxed);
    InternalReadPage(aPage);
}

void TQVLPageManager::DirectWritePage(TQVLPage* aPage) {
    if (aPage == nullptr) throw EQVLException(11870, msg::PageManagerNilPointer);
    if (aPage->GetPageBuffer() == nullptr) throw EQVLException(11871, msg::PageManagerNilPointer);
    InternalWritePage(aPage);
}

void TQVLPageManager::DirectRemovePage(int32_t PageNo) {
    InternalRemovePage(PageNo);
}

} // namespace qvl
