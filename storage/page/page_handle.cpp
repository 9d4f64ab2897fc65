#include "storage/page/page_handle.h"

#include "storage/page/page_cache.h"

namespace qvl {

TQVLPageHandle::~TQVLPageHandle() {
    try {
        Put();
    } catch (...) {
        // A destructor cannot raise; the page's use count is already given back.
    }
}

TQVLPageHandle& TQVLPageHandle::operator=(TQVLPageHandle&& Other) noexcept {
    if (this != &Other) {
        try {
            Put();
        } catch (...) {
        }
        FCache = std::exchange(Other.FCache, nullptr);
        FPage = std::exchange(Other.FPage, nullptr);
    }
    return *this;
}

void TQVLPageHandle::Put() {
    TQVLCache* cache = std::exchange(FCache, nullptr);
    TQVLPage* page = std::exchange(FPage, nullptr);
    if (cache != nullptr && page != nullptr) cache->PutPage(page);
}

} // namespace qvl
