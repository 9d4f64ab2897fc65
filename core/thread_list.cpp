#include "core/thread_list.h"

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

} // namespace

// The list gets the two steps exchanged, as thread lists have always been made: its step starts
// from MaximumAllocBy and is capped at DefaultAllocBy, so with (10, 100) it grows 10 at a time.
TQVLThreadList::TQVLThreadList(std::string_view Owner, bool Log, int32_t Size,
                               int32_t DefaultAllocBy, int32_t MaximumAllocBy, bool CheckEnter)
    : TQVLList(Size, MaximumAllocBy, DefaultAllocBy), FCheckEnter(CheckEnter) {
    RegisterCriticalSection(FLock, Owner, Log);
}

TQVLThreadList::~TQVLThreadList() {
    try {
        LockList();
        TQVLList::SetCapacity(0);
        UnlockList();
    } catch (...) {
    }
    UnregisterCriticalSection(FLock);
}

TQVLList& TQVLThreadList::LockList() {
    EnterRegisteredCriticalSection(FLock, FCheckEnter);
    return *this;
}

void TQVLThreadList::UnlockList() {
    LeaveRegisteredCriticalSection(FLock);
}

void TQVLThreadList::Add(void* Item) {
    ListLock lock(*this);
    TQVLList::Add(Item);
}

void TQVLThreadList::Clear() {
    ListLock lock(*this);
    TQVLList::Clear();
}

void TQVLThreadList::Remove(const void* Item) {
    ListLock lock(*this);
    TQVLList::Remove(Item); // runs Delete, which locks again
    if (FCount == 0) TQVLList::SetCapacity(0);
}

void TQVLThreadList::Delete(int32_t Index) {
    ListLock lock(*this);
    TQVLList::Delete(Index);
    if (FCount == 0) TQVLList::SetCapacity(0);
}

TQVLThreadIntArray::TQVLThreadIntArray(int32_t Size, int32_t DefaultAllocBy, int32_t MaximumAllocBy)
    : TQVLIntegerArray(Size, DefaultAllocBy, MaximumAllocBy),
      FThreadSync(false, this, "TQVLThreadIntArray") {}

} // namespace qvl
