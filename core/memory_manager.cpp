#include "core/memory_manager.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <sys/mman.h>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"
#include "platform/memory.h"

namespace qvl {

namespace {

constexpr int64_t SizeOffset = 0;
constexpr int64_t MethodOffset = 4;
constexpr int64_t LeadGuardOffset = BlockHeaderSize - 4;

uint8_t* HeaderOf(const void* Buffer) noexcept {
    return const_cast<uint8_t*>(static_cast<const uint8_t*>(Buffer)) - BlockHeaderSize;
}

bool LeadGuardIntact(const void* Buffer) noexcept {
    return LoadLE<uint32_t>(HeaderOf(Buffer) + LeadGuardOffset) == LeadGuardWord;
}

int64_t RoundUp16(int64_t n) noexcept {
    return (n + 15) & ~int64_t(15);
}

// Blocks of the page sizes (user sizes 1 KiB to 64 KiB, powers of two) are kept for reuse when
// freed: a commit takes and gives back thousands of page buffers (private copies, read pages).
// From the heap, which hands the top of its memory back to the system after a large free, each
// came from fresh memory, and its first touch took a fifth to a quarter of an indexed range
// DELETE. Kept blocks are plain allocations below the manager's count: the total and the limit
// count only blocks in use.
constexpr int SpareMinShift = 10;
constexpr int SpareMaxShift = 16;

// Under the address sanitizer nothing is kept: a block freed must stay poisoned, so that a use
// after the free is found.
constexpr bool RetainAllowed = MemoryManagerKeepsSpareBlocks;

// The platform allocation behind each method; nullptr when it fails.
void* PlatformAlloc(TQVLAllocMethod method, int64_t whole) {
    switch (method) {
    case amHeap:
        return std::malloc(static_cast<size_t>(whole));
    case amGlobal:
        return std::aligned_alloc(16, static_cast<size_t>(RoundUp16(whole)));
    case amVirtual: {
        void* p = mmap(nullptr, static_cast<size_t>(whole), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    }
    throw EQVLException(30340, msg::UnknownGetMemMethod, {static_cast<int32_t>(method)});
}

void PlatformFree(uint8_t method, void* block, int64_t whole) noexcept {
    switch (method) {
    case amHeap:
        std::free(block);
        break;
    case amGlobal:
        std::free(block);
        break;
    case amVirtual:
        munmap(block, static_cast<size_t>(whole));
        break;
    default:
        break; // an unknown method frees nothing
    }
}

int64_t PlatformFreeMemory() {
    return GetAvailablePhysicalMemory();
}

std::atomic<TQVLFreeMemoryQuery> FreeMemoryQuery{&PlatformFreeMemory};

// The C library gives the free top of its heap back to the system once it passes 128 KiB, so
// the pages of a dropped table's B-tree nodes and small record blocks come back as fresh pages
// (a fault each at first write) for the next table. Up to 64 MiB of free heap stay with the
// process instead, as the kept large blocks do. Setting the trim threshold also stops the
// library from raising its mapping threshold as large blocks are freed, which it otherwise
// does up to 32 MiB: left at 128 KiB, every larger allocation of the process (a join's hash
// table, a sort's buffer) would be a fresh mapping faulted page by page and unmapped at its
// free. The mapping threshold is therefore set where the library's own rise ends. Once per
// process, with the shared manager.
constexpr int64_t MappedBlockMin = 33554432; // the library's own ceiling for its threshold

void KeepFreedHeapTop() noexcept {
#if defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
    if (RetainAllowed) {
        (void)mallopt(M_MMAP_THRESHOLD, int(MappedBlockMin));
        (void)mallopt(M_TRIM_THRESHOLD, int(DefaultRetainLimit));
    }
#endif
}

} // namespace

TQVLFreeMemoryQuery SetFreeMemoryQuery(TQVLFreeMemoryQuery Query) noexcept {
    return FreeMemoryQuery.exchange(Query != nullptr ? Query : &PlatformFreeMemory);
}

namespace {

std::atomic<uint64_t> NextManagerId{1};

// A thread's last few counter slots, by instance id. Ids are never reused, so an entry of an
// instance that is gone is never matched again.
struct TCountsCacheEntry {
    uint64_t Id = 0;
    void* Slot = nullptr;
};
constexpr int CountsCacheSize = 4;
thread_local TCountsCacheEntry CountsCache[CountsCacheSize];
thread_local unsigned CountsCacheNext = 0;

} // namespace

TQVLMemoryManager::TQVLMemoryManager() : FId(NextManagerId.fetch_add(1)) {}

TQVLMemoryManager::TQVLMemoryManager(int64_t MaxMemorySize)
    : FMaxMemorySize(MaxMemorySize), FId(NextManagerId.fetch_add(1)) {}

TQVLMemoryManager::~TQVLMemoryManager() {
    for (const TRetainedBlock& r : FRetained)
        std::free(r.Block);
    for (TSpareList& list : FSpares)
        for (void* block : list.Blocks)
            std::free(block);
    TCallCounts* slot = FCounts.load();
    while (slot != nullptr) {
        TCallCounts* next = slot->Next;
        delete slot;
        slot = next;
    }
}

TQVLMemoryManager::TCallCounts& TQVLMemoryManager::Counts() noexcept {
    for (const TCountsCacheEntry& e : CountsCache)
        if (e.Id == FId) return *static_cast<TCallCounts*>(e.Slot);
    auto* slot = new (std::nothrow) TCallCounts;
    if (slot == nullptr) return FSharedCounts;
    slot->Next = FCounts.load(std::memory_order_relaxed);
    while (!FCounts.compare_exchange_weak(slot->Next, slot, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    CountsCache[CountsCacheNext++ % CountsCacheSize] = {FId, slot};
    return *slot;
}

void TQVLMemoryManager::Count(std::atomic<int64_t> TCallCounts::*Counter, int64_t Delta) noexcept {
    TCallCounts& counts = Counts();
    std::atomic<int64_t>& c = counts.*Counter;
    if (&counts == &FSharedCounts)
        c.fetch_add(Delta, std::memory_order_relaxed);
    else // this thread is the slot's only writer
        c.store(c.load(std::memory_order_relaxed) + Delta, std::memory_order_relaxed);
}

int64_t TQVLMemoryManager::SumCounts(std::atomic<int64_t> TCallCounts::*Counter) const noexcept {
    int64_t sum = (FSharedCounts.*Counter).load(std::memory_order_relaxed);
    for (const TCallCounts* slot = FCounts.load(std::memory_order_acquire); slot != nullptr;
         slot = slot->Next)
        sum += (slot->*Counter).load(std::memory_order_relaxed);
    return sum;
}

TQVLAllocMethod TQVLMemoryManager::GetAllocMethod(int64_t BufferSize) noexcept {
    const int64_t s = BufferSize + MethodRuleOverhead;
    if ((s > 726 && s <= 64500) || s > 1048576) return amGlobal;
    return amHeap;
}

void* TQVLMemoryManager::GetMem(int64_t BufferSize) {
    return TakeBlock(BufferSize, true);
}

void* TQVLMemoryManager::AllocMemOutsideLimit(int64_t BufferSize) {
    return TakeZeroedBlock(BufferSize, false);
}

// A zero-filled block, counted as an allocation rather than as a plain get.
void* TQVLMemoryManager::TakeZeroedBlock(int64_t BufferSize, bool WithinLimit) {
    Count(&TCallCounts::Alloc, 1);
    void* p;
    try {
        p = TakeBlock(BufferSize, WithinLimit);
    } catch (...) {
        Count(&TCallCounts::Get, -1);
        throw;
    }
    Count(&TCallCounts::Get, -1);
    std::memset(p, 0, static_cast<size_t>(BufferSize));
    return p;
}

void* TQVLMemoryManager::TakeBlock(int64_t BufferSize, bool WithinLimit) {
    Count(&TCallCounts::Get, 1);
    if (BufferSize == 0) throw EQVLException(30286, msg::CannotAllocateBytes);
    if (BufferSize < 0 || BufferSize > MaxBlockSize)
        throw EQVLException(30015, msg::GetMemError, {Format(msg::InvalidBlockSize, {BufferSize})});
    const int64_t limit = WithinLimit ? MaxMemorySize() : 0;
    if (limit > 0 && TotalMemAllocated() + BufferSize > limit)
        throw EQVLException(30004, msg::MemoryLimitExceeded, {limit});
    try {
        const TQVLAllocMethod method = GetAllocMethod(BufferSize);
        const int64_t whole = BufferSize + BlockOverhead;
        // A kept block serves when it holds the whole block: its usable size may end short of
        // the next multiple of 16 (the heap's own header), and a block freed at this very size
        // must come back for it.
        auto* block = method != amVirtual && whole >= RetainBlockMin
                          ? static_cast<uint8_t*>(TakeRetained(whole))
                          : nullptr;
        if (block == nullptr) block = static_cast<uint8_t*>(AllocBlock(method, whole));
        if (block == nullptr) throw EOutOfMemory();
        std::memset(block, 0, BlockHeaderSize);
        StoreLE<uint32_t>(block + SizeOffset, static_cast<uint32_t>(BufferSize));
        block[MethodOffset] = method;
        StoreLE<uint32_t>(block + LeadGuardOffset, LeadGuardWord);
        StoreLE<uint32_t>(block + BlockHeaderSize + BufferSize, TrailGuardWord);
        // The block counts only once the total, checked against the limit in the same atomic
        // step, takes it: two threads cannot both pass the limit.
        int64_t total = FTotalMemAllocated.load(std::memory_order_relaxed);
        if (limit > 0) {
            do {
                if (total + BufferSize > limit) {
                    ReleaseBlock(method, block, whole);
                    throw EQVLException(30004, msg::MemoryLimitExceeded, {limit});
                }
            } while (!FTotalMemAllocated.compare_exchange_weak(total, total + BufferSize,
                                                               std::memory_order_relaxed));
        } else {
            total = FTotalMemAllocated.fetch_add(BufferSize, std::memory_order_relaxed);
        }
        // The peak follows every total that was reached.
        const int64_t reached = total + BufferSize;
        int64_t peak = FMaxMemAllocated.load(std::memory_order_relaxed);
        while (reached > peak &&
               !FMaxMemAllocated.compare_exchange_weak(peak, reached, std::memory_order_relaxed)) {
        }
        return block + BlockHeaderSize;
    } catch (const EQVLException&) {
        throw;
    } catch (const std::exception& e) {
        throw EQVLException(30015, msg::GetMemError, {e.what()});
    }
}

void* TQVLMemoryManager::AllocMem(int64_t BufferSize) {
    return TakeZeroedBlock(BufferSize, true);
}

void TQVLMemoryManager::FreeAndNilMem(void*& Buffer) {
    Count(&TCallCounts::Free, 1);
    if (Buffer == nullptr) return;
    try {
        if (!LeadGuardIntact(Buffer)) throw EQVLException(30001, msg::InvalidPointer);
        uint8_t* block = HeaderOf(Buffer);
        const int64_t n = LoadLE<uint32_t>(block + SizeOffset);
        const bool trailIntact = LoadLE<uint32_t>(block + BlockHeaderSize + n) == TrailGuardWord;
        int64_t total = FTotalMemAllocated.load(std::memory_order_relaxed);
        while (!FTotalMemAllocated.compare_exchange_weak(total, n < total ? total - n : 0,
                                                         std::memory_order_relaxed)) {
        }
        // A freed block must not look like a live one to a later stale free.
        StoreLE<uint32_t>(block + LeadGuardOffset, 0);
        if (!trailIntact || (block[MethodOffset] != amGlobal && block[MethodOffset] != amHeap) ||
            n + BlockOverhead < RetainBlockMin || !Retain(block))
            ReleaseBlock(block[MethodOffset], block, n + BlockOverhead);
        Buffer = nullptr;
        if (!trailIntact) throw EQVLException(30137, msg::MemoryOverrunDetected);
    } catch (const EQVLException&) {
        throw;
    } catch (const std::exception& e) {
        throw EQVLException(30138, msg::FreeAndNilMemError, {e.what()});
    }
}

// A large block (one the separate allocator holds, from InPlaceResizeMin bytes on either side)
// with an intact trailing guard is resized by the allocator itself, which remaps rather than
// copies such blocks: a table's record block that grows row by row is not copied at every
// step. The total moves by the difference, checked against the limit in the same atomic step;
// when the allocator refuses, the block and the total stay as they were. False when the block
// does not qualify (the caller moves it to a new block).
bool TQVLMemoryManager::ResizeInPlace(void*& Buffer, int64_t OldSize, int64_t BufferSize,
                                      bool ClearTail) {
    uint8_t* block = HeaderOf(Buffer);
    if (OldSize < InPlaceResizeMin || BufferSize < InPlaceResizeMin || BufferSize > MaxBlockSize ||
        block[MethodOffset] != amGlobal || GetAllocMethod(BufferSize) != amGlobal ||
        LoadLE<uint32_t>(block + BlockHeaderSize + OldSize) != TrailGuardWord)
        return false;
    const int64_t growth = BufferSize - OldSize;
    const int64_t limit = MaxMemorySize();
    int64_t total = FTotalMemAllocated.load(std::memory_order_relaxed);
    do {
        if (growth > 0 && limit > 0 && total + growth > limit)
            throw EQVLException(30004, msg::MemoryLimitExceeded, {limit});
    } while (!FTotalMemAllocated.compare_exchange_weak(
        total, growth < 0 && -growth > total ? 0 : total + growth, std::memory_order_relaxed));
    const int64_t whole = BufferSize + BlockOverhead;
    void* moved = nullptr;
    if (growth > 0 && RetainAllowed) {
        // A block that already has the room (one taken from the kept blocks is often larger
        // than asked for) grows where it is; else a kept block with the room takes the bytes
        // (written pages, no faults), and the old block is kept in turn.
        if (static_cast<int64_t>(malloc_usable_size(block)) >= whole) {
            moved = block;
        } else if (void* kept = TakeRetained(whole); kept != nullptr) {
            std::memcpy(kept, block, static_cast<size_t>(BlockHeaderSize + OldSize));
            StoreLE<uint32_t>(block + LeadGuardOffset, 0);
            if (!Retain(block)) std::free(block);
            moved = kept;
        }
    }
    if (moved == nullptr) moved = std::realloc(block, static_cast<size_t>(whole));
    if (moved == nullptr) {
        FTotalMemAllocated.fetch_sub(growth, std::memory_order_relaxed);
        throw EOutOfMemory();
    }
    block = static_cast<uint8_t*>(moved);
    StoreLE<uint32_t>(block + SizeOffset, static_cast<uint32_t>(BufferSize));
    StoreLE<uint32_t>(block + BlockHeaderSize + BufferSize, TrailGuardWord);
    if (ClearTail && growth > 0)
        std::memset(block + BlockHeaderSize + OldSize, 0, static_cast<size_t>(growth));
    const int64_t reached = total + growth;
    int64_t peak = FMaxMemAllocated.load(std::memory_order_relaxed);
    while (reached > peak &&
           !FMaxMemAllocated.compare_exchange_weak(peak, reached, std::memory_order_relaxed)) {
    }
    Buffer = block + BlockHeaderSize;
    return true;
}

void TQVLMemoryManager::ReallocMem(void*& Buffer, int64_t BufferSize, bool ClearTail) {
    Count(&TCallCounts::Realloc, 1);
    bool gotNew = false;
    bool freedOld = false;
    void* newBlock = nullptr;
    try {
        if (Buffer == nullptr || !LeadGuardIntact(Buffer))
            throw EQVLException(30002, msg::InvalidPointer);
        const int64_t oldSize = LoadLE<uint32_t>(HeaderOf(Buffer) + SizeOffset);
        if (ResizeInPlace(Buffer, oldSize, BufferSize, ClearTail)) return;
        gotNew = true;
        newBlock = GetMem(BufferSize);
        const int64_t common = oldSize < BufferSize ? oldSize : BufferSize;
        std::memcpy(newBlock, Buffer, static_cast<size_t>(common));
        if (ClearTail && BufferSize > oldSize)
            std::memset(static_cast<uint8_t*>(newBlock) + oldSize, 0,
                        static_cast<size_t>(BufferSize - oldSize));
        freedOld = true;
        try {
            FreeAndNilMem(Buffer);
        } catch (...) {
            // The old block is gone only when the variable was cleared: then the new block, which
            // holds the data, takes its place; otherwise the new block is given back.
            if (Buffer == nullptr) {
                Buffer = newBlock;
            } else {
                void* p = newBlock;
                try {
                    FreeAndNilMem(p);
                } catch (...) {
                }
                Count(&TCallCounts::Free, -1);
            }
            throw;
        }
        Buffer = newBlock;
    } catch (const std::exception& e) {
        if (gotNew) Count(&TCallCounts::Get, -1);
        if (freedOld) Count(&TCallCounts::Free, -1);
        throw EQVLException(30014, msg::ReallocMemError, {e.what()});
    }
    Count(&TCallCounts::Get, -1);
    Count(&TCallCounts::Free, -1);
}

TQVLMemoryManager::TSpareList* TQVLMemoryManager::SpareListOf(int64_t Whole) noexcept {
    if (!RetainAllowed) return nullptr;
    const int64_t user = Whole - BlockOverhead;
    if (user < (int64_t{1} << SpareMinShift) || user > (int64_t{1} << SpareMaxShift) ||
        (user & (user - 1)) != 0)
        return nullptr;
    return &FSpares[std::countr_zero(static_cast<uint64_t>(user)) - SpareMinShift];
}

void* TQVLMemoryManager::AllocBlock(TQVLAllocMethod Method, int64_t Whole) {
    if (Method == amGlobal)
        if (TSpareList* list = SpareListOf(Whole)) {
            std::lock_guard<std::mutex> guard(list->Lock);
            if (!list->Blocks.empty()) {
                void* block = list->Blocks.back();
                list->Blocks.pop_back();
                FKeptBytes.fetch_sub(RoundUp16(Whole), std::memory_order_relaxed);
                return block;
            }
        }
    return PlatformAlloc(Method, Whole);
}

void TQVLMemoryManager::ReleaseBlock(uint8_t Method, void* Block, int64_t Whole) noexcept {
    if (Method == amGlobal)
        if (TSpareList* list = SpareListOf(Whole); list != nullptr && ReserveKept(RoundUp16(Whole))) {
            std::lock_guard<std::mutex> guard(list->Lock);
            try {
                list->Blocks.push_back(Block);
                return;
            } catch (...) {
                FKeptBytes.fetch_sub(RoundUp16(Whole), std::memory_order_relaxed);
            }
        }
    PlatformFree(Method, Block, Whole);
}

bool TQVLMemoryManager::ReserveKept(int64_t Bytes) noexcept {
    int64_t kept = FKeptBytes.load(std::memory_order_relaxed);
    do {
        if (kept + Bytes > FRetainLimit.load(std::memory_order_relaxed)) return false;
    } while (!FKeptBytes.compare_exchange_weak(kept, kept + Bytes, std::memory_order_relaxed));
    return true;
}

void* TQVLMemoryManager::TakeRetained(int64_t Whole) {
    if (!RetainAllowed) return nullptr;
    std::lock_guard<std::mutex> lock(FRetainedLock);
    auto best = FRetained.end();
    for (auto it = FRetained.begin(); it != FRetained.end(); ++it)
        if (it->Capacity >= Whole && it->Capacity / 4 <= Whole &&
            (best == FRetained.end() || it->Capacity < best->Capacity))
            best = it;
    if (best == FRetained.end()) return nullptr;
    void* block = best->Block;
    FKeptBytes.fetch_sub(best->Capacity, std::memory_order_relaxed);
    *best = FRetained.back();
    FRetained.pop_back();
    return block;
}

bool TQVLMemoryManager::Retain(void* Block) {
    if (!RetainAllowed) return false;
    const auto capacity = static_cast<int64_t>(malloc_usable_size(Block));
    if (capacity < RetainBlockMin || !ReserveKept(capacity)) return false;
    std::lock_guard<std::mutex> lock(FRetainedLock);
    try {
        FRetained.push_back({Block, capacity});
    } catch (...) {
        FKeptBytes.fetch_sub(capacity, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool TQVLMemoryManager::KeepsFreedBlocks() noexcept {
    return RetainAllowed;
}

void TQVLMemoryManager::SetRetainLimit(int64_t Value) {
    const int64_t limit = Value < 0 ? 0 : Value;
    FRetainLimit.store(limit, std::memory_order_relaxed);
    auto over = [&] { return FKeptBytes.load(std::memory_order_relaxed) > limit; };
    {
        // The largest go first until what is kept fits the new limit.
        std::lock_guard<std::mutex> lock(FRetainedLock);
        std::sort(FRetained.begin(), FRetained.end(),
                  [](const TRetainedBlock& a, const TRetainedBlock& b) {
                      return a.Capacity < b.Capacity;
                  });
        while (!FRetained.empty() && over()) {
            std::free(FRetained.back().Block);
            FKeptBytes.fetch_sub(FRetained.back().Capacity, std::memory_order_relaxed);
            FRetained.pop_back();
        }
    }
    for (int i = SpareListCount - 1; i >= 0 && over(); --i) {
        TSpareList& list = FSpares[i];
        const int64_t whole = RoundUp16((int64_t{1} << (SpareMinShift + i)) + BlockOverhead);
        std::lock_guard<std::mutex> guard(list.Lock);
        while (!list.Blocks.empty() && over()) {
            std::free(list.Blocks.back());
            list.Blocks.pop_back();
            FKeptBytes.fetch_sub(whole, std::memory_order_relaxed);
        }
    }
}

int64_t TQVLMemoryManager::GetMemoryBufferSize(const void* Buffer) const {
    if (Buffer == nullptr) return 0;
    if (!LeadGuardIntact(Buffer)) throw EQVLException(30005, msg::InvalidPointer);
    return LoadLE<uint32_t>(HeaderOf(Buffer) + SizeOffset);
}

int64_t TQVLMemoryManager::GetFreeMemorySize() {
    const int64_t free = FreeMemoryQuery.load()();
    FFreeSystemMemorySize.store(free, std::memory_order_relaxed);
    const int64_t limit = MaxMemorySize();
    if (limit > 0 && limit < free) return limit;
    return free;
}

// ---------------------------------------------------------------------------------------------

TQVLMemoryManager* QVLMemoryManager = nullptr;
uint32_t MemoryManagerUserCount = 0;

void AcquireMemoryManager() {
    if (MemoryManagerUserCount == 0) {
        if (QVLMemoryManager == nullptr) {
            QVLMemoryManager = new TQVLMemoryManager();
            KeepFreedHeapTop();
        }
        DefaultMaxMemoryPageCount = MaxMemoryPageCountFor(QVLMemoryManager->GetFreeMemorySize());
    }
    ++MemoryManagerUserCount;
}

void ReleaseMemoryManager() {
    if (MemoryManagerUserCount < 2)
        MemoryManagerUserCount = 0;
    else
        --MemoryManagerUserCount;
    if (MemoryManagerUserCount == 0 && QVLMemoryManager != nullptr) {
        delete QVLMemoryManager;
        QVLMemoryManager = nullptr;
    }
}

TQVLMemoryManager& SharedMemoryManager() {
    // The reference taken here is never released. The instance is otherwise only created and
    // freed by start-up and shut-down, before and after other threads run.
    static std::mutex lock;
    static const bool referenced = [] {
        if (QVLMemoryManager == nullptr) AcquireMemoryManager();
        return true;
    }();
    (void)referenced;
    if (QVLMemoryManager == nullptr) {
        std::lock_guard<std::mutex> guard(lock);
        if (QVLMemoryManager == nullptr) AcquireMemoryManager();
    }
    return *QVLMemoryManager;
}

TScopedMemoryBlock::TScopedMemoryBlock(int64_t Size, bool ZeroFill)
    : FBlock(static_cast<uint8_t*>(ZeroFill ? SharedMemoryManager().AllocMem(Size)
                                            : SharedMemoryManager().GetMem(Size))) {}

void TScopedMemoryBlock::Reset(void* Block) noexcept {
    if (FBlock != nullptr && FBlock != Block) {
        try {
            TQVLMemoryManager& mm = SharedMemoryManager();
            if (FWipe && CryptoInUse.load(std::memory_order_relaxed))
                std::memset(FBlock, 0, static_cast<size_t>(mm.GetMemoryBufferSize(FBlock)));
            mm.FreeAndNilMem(FBlock);
        } catch (...) {
        }
    }
    FBlock = static_cast<uint8_t*>(Block);
}

void SafeMove(const void* Source, void* Dest, int64_t Count) noexcept {
    if (Count > 0) std::memmove(Dest, Source, static_cast<size_t>(Count));
}

int64_t GetReallocDelta(int64_t Size) noexcept {
    if (Size <= 10240) return 1024;
    if (Size <= 102400) return 10240;
    if (Size <= 1048576) return 102400;
    if (Size <= 10485760) return 1048576;
    if (Size <= 104857600) return 2097152;
    if (Size <= 1073741824) return 10485760;
    return 104857600;
}

} // namespace qvl
