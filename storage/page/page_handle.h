// The hold of one page taken from a page cache (the pin of a buffer pool). The handle gives the
// page back to its cache when it goes out of scope, so that an error between taking a page and
// giving it back never leaves the page held. The success path gives the page back explicitly
// (Put), which may raise; the destructor gives it back and swallows errors.
#pragma once

#include <utility>

namespace qvl {

class TQVLCache;
class TQVLPage;

class TQVLPageHandle {
public:
    TQVLPageHandle() noexcept = default;
    // Cache nullptr: Page is not held (a page added without a use), nothing is given back.
    TQVLPageHandle(TQVLCache* Cache, TQVLPage* Page) noexcept : FCache(Cache), FPage(Page) {}
    ~TQVLPageHandle();
    TQVLPageHandle(const TQVLPageHandle&) = delete;
    TQVLPageHandle& operator=(const TQVLPageHandle&) = delete;
    TQVLPageHandle(TQVLPageHandle&& Other) noexcept
        : FCache(std::exchange(Other.FCache, nullptr)), FPage(std::exchange(Other.FPage, nullptr)) {
    }
    TQVLPageHandle& operator=(TQVLPageHandle&& Other) noexcept;

    TQVLPage* Get() const noexcept { return FPage; }
    TQVLPage* operator->() const noexcept { return FPage; }
    TQVLPage& operator*() const noexcept { return *FPage; }
    explicit operator bool() const noexcept { return FPage != nullptr; }
    // True while the handle still has to give its page back.
    bool Holds() const noexcept { return FCache != nullptr && FPage != nullptr; }

    // Gives the page back now (the cache's PutPage); the handle is empty afterwards, also when
    // the give-back raises.
    void Put();
    // Hands the duty of giving the page back to the caller and empties the handle.
    TQVLPage* Release() noexcept {
        FCache = nullptr;
        return std::exchange(FPage, nullptr);
    }

private:
    TQVLCache* FCache = nullptr;
    TQVLPage* FPage = nullptr;
};

} // namespace qvl
