#include "core/thread_list.h"

#include <algorithm>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/registered_critical_section.h"

namespace qvl {

namespace {

// Leaves the list's section when the operation ends, also when it raises.
class ListLock {
public:
    explicit ListLock(TQVLThreadList& list) : FList(list) { FList.LockList(); }
    ~ListLock() { FList.UnlockList(); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    TQVLThreadList& FList;
};

void ReleaseStorageWhenEmpty(std::vector<void*>& items) {
    if (items.empty()) std::vector<void*>().swap(items);
}

} // namespace

TQVLThreadList::TQVLThreadList(std::string_view Owner, bool Log, int32_t Size,
                               int32_t /*DefaultAllocBy*/, int32_t /*MaximumAllocBy*/,
                               bool CheckEnter)
    : FCheckEnter(CheckEnter) {
    if (Size > 0) FItems.reserve(static_cast<size_t>(Size));
    RegisterCriticalSection(FLock, Owner, Log);
}

TQVLThreadList::~TQVLThreadList() {
    try {
        LockList();
        std::vector<void*>().swap(FItems);
        UnlockList();
    } catch (...) {
    }
    UnregisterCriticalSection(FLock);
}

std::vector<void*>& TQVLThreadList::LockList() {
    EnterRegisteredCriticalSection(FLock, FCheckEnter);
    return FItems;
}

void TQVLThreadList::UnlockList() {
    LeaveRegisteredCriticalSection(FLock);
}

void TQVLThreadList::Add(void* Item) {
    ListLock lock(*this);
    FItems.push_back(Item);
}

void TQVLThreadList::Clear() {
    ListLock lock(*this);
    std::vector<void*>().swap(FItems);
}

void TQVLThreadList::Remove(void* Item) {
    ListLock lock(*this);
    auto it = std::find(FItems.begin(), FItems.end(), Item);
    if (it != FItems.end()) Delete(static_cast<int32_t>(it - FItems.begin()));
}

void TQVLThreadList::Delete(int32_t Index) {
    ListLock lock(*this);
    if (Index < 0 || static_cast<size_t>(Index) >= FItems.size())
        throw EQVLException(11612, msg::InvalidIndexCount,
                            {Index, static_cast<int32_t>(FItems.size())});
    FItems.erase(FItems.begin() + Index);
    ReleaseStorageWhenEmpty(FItems);
}

int32_t TQVLThreadList::Count() {
    ListLock lock(*this);
    return static_cast<int32_t>(FItems.size());
}

int32_t TQVLThreadList::Capacity() {
    ListLock lock(*this);
    return static_cast<int32_t>(FItems.capacity());
}

} // namespace qvl
