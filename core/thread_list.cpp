#include "core/thread_list.h"

#include "core/registered_critical_section.h"

namespace qvl {

// The list gets the two steps exchanged, as thread lists have always been made: its step starts
// from MaximumAllocBy and is capped at DefaultAllocBy, so with (10, 100) it grows 10 at a time.
TQVLThreadList::TQVLThreadList(std::string_view Owner, bool Log, int32_t Size,
                               int32_t DefaultAllocBy, int32_t MaximumAllocBy, bool CheckEnter)
    : TQVLList(Size, MaximumAllocBy, DefaultAllocBy), FCheckEnter(CheckEnter) {
    RegisterCriticalSection(FLock, Owner, Log);
}

TQVLThreadList::~TQVLThreadList() {
    try {
        TQVLSectionLock lock(FLock, FCheckEnter);
        TQVLList::SetCapacity(0);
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
    TQVLSectionLock lock(FLock, FCheckEnter);
    TQVLList::Add(Item);
}

void TQVLThreadList::Clear() {
    TQVLSectionLock lock(FLock, FCheckEnter);
    TQVLList::Clear();
}

void TQVLThreadList::Remove(const void* Item) {
    TQVLSectionLock lock(FLock, FCheckEnter);
    TQVLList::Remove(Item); // runs Delete, which locks again
    if (FCount == 0) TQVLList::SetCapacity(0);
}

void TQVLThreadList::Delete(int32_t Index) {
    TQVLSectionLock lock(FLock, FCheckEnter);
    TQVLList::Delete(Index);
    if (FCount == 0) TQVLList::SetCapacity(0);
}

TQVLThreadIntArray::TQVLThreadIntArray(int32_t Size, int32_t DefaultAllocBy, int32_t MaximumAllocBy)
    : TQVLIntegerArray(Size, DefaultAllocBy, MaximumAllocBy),
      FThreadSync(false, this, "TQVLThreadIntArray") {}

} // namespace qvl
