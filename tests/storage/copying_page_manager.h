// A page store for tests that keeps its page images apart from the page objects, as a disk store
// does: every page owns its buffer, a read copies the stored image into it and a write copies it
// back. A change reaches the store only through a write, so a test over this store shows code
// that changes a page in place and never hands it to the cache.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "storage/page/page.h"
#include "storage/page/page_manager.h"

namespace qvl::testkit {

class CopyingPageManager : public TQVLPageManager {
public:
    explicit CopyingPageManager(uint16_t PageSize = 256) : TQVLPageManager(PageSize, 0) {}
    ~CopyingPageManager() override { FreeCache(); }

    // The lowest free page number, its image zero-filled.
    int32_t DirectAddPage() override {
        int32_t pageNo = 0;
        while (Images.count(pageNo) != 0)
            ++pageNo;
        Images[pageNo].assign(FPageSize, 0);
        ++FPageCount;
        return pageNo;
    }
    void InitPage(TQVLPage* aPage) override { OwnBuffer(aPage); }
    void InternalAddPage(TQVLPage* aPage) override {
        aPage->SetPageNo(DirectAddPage());
        OwnBuffer(aPage);
    }
    void InternalRemovePage(int32_t PageNo) override {
        if (Images.erase(PageNo) != 0) --FPageCount;
    }
    void InternalReadPage(TQVLPage* aPage) override {
        auto it = Images.find(aPage->GetPageNo());
        if (it == Images.end()) throw EQVLException(10392, msg::NotReleasedPageAllocated);
        OwnBuffer(aPage);
        std::memcpy(aPage->GetPageBuffer(), it->second.data(), FPageSize);
        ++Reads;
    }
    void InternalWritePage(TQVLPage* aPage) override {
        if (aPage->IsHeaderCorrupted()) RaiseCorruptedPageHeader(12295, aPage, this);
        auto it = Images.find(aPage->GetPageNo());
        if (it == Images.end()) throw EQVLException(10393, msg::NotReleasedPageAllocated);
        std::memcpy(it->second.data(), aPage->GetPageBuffer(), FPageSize);
        ++Writes;
    }
    const char* ClassName() const noexcept override { return "CopyingPageManager"; }

    std::map<int32_t, std::vector<uint8_t>> Images;
    int32_t Reads = 0;
    int32_t Writes = 0;

private:
    static void OwnBuffer(TQVLPage* aPage) {
        if (aPage->GetOwnBuffer() && aPage->GetPageBuffer() != nullptr) return;
        aPage->AllocPageBuffer();
        aPage->SetOwnBuffer(true);
    }
};

} // namespace qvl::testkit
