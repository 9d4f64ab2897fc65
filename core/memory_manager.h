// The process-wide memory manager: every record, key, page, value and work buffer of the engine
// comes from it. Each block carries a header with its size and allocation method, a leading
// guard word just before the user bytes and a trailing guard word just after them, so that a
// foreign pointer and a write past the end are found when the block is freed or resized. The
// manager counts the user bytes it holds and can enforce a byte limit. No lock is taken: the
// total moves in single atomic steps (the limit is checked in the same step), and the peak follows
// each total reached.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qvl {

inline constexpr uint32_t LeadGuardWord = 0xB3D5B3D5;
inline constexpr uint32_t TrailGuardWord = 0xD5B3D5B3;

// Block layout: user size (uint32 LE) at 0, allocation method at 4, padding, leading guard at
// BlockHeaderSize - 4, user bytes at BlockHeaderSize (16-byte aligned), trailing guard after them.
inline constexpr int64_t BlockHeaderSize = 16;
inline constexpr int64_t BlockOverhead = BlockHeaderSize + 4;
// The overhead the allocation-method rule is stated in (a packed 9-byte header and the guard).
inline constexpr int64_t MethodRuleOverhead = 13;
// Largest user size a block can record.
inline constexpr int64_t MaxBlockSize = 0xFFFFFFFFll;
// From this user size on, a block resized to at least as much is resized in place by the
// allocator (remapped, not copied) instead of moved to a new block.
inline constexpr int64_t InPlaceResizeMin = 1048576;
// Freed large blocks from this whole size on, and blocks of the page sizes, are kept for reuse,
// up to the manager's retain limit in all (DefaultRetainLimit unless set).
inline constexpr int64_t RetainBlockMin = 131072;
inline constexpr int64_t DefaultRetainLimit = 67108864;

// Freed blocks are kept for reuse (see SetRetainLimit), except in AddressSanitizer builds, which
// must see every use after a free.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool MemoryManagerKeepsSpareBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool MemoryManagerKeepsSpareBlocks = false;
#else
inline constexpr bool MemoryManagerKeepsSpareBlocks = true;
#endif
#else
inline constexpr bool MemoryManagerKeepsSpareBlocks = true;
#endif

enum TQVLAllocMethod : uint8_t {
    amHeap = 0,    // the run-time library's heap
    amVirtual = 1, // page mappings; never chosen, but freed as such when recorded
    amGlobal = 2,  // the separate allocator for mid-sized and very large blocks
};

class TQVLMemoryManager {
public:
    TQVLMemoryManager();
    explicit TQVLMemoryManager(int64_t MaxMemorySize);
    ~TQVLMemoryManager();
    TQVLMemoryManager(const TQVLMemoryManager&) = delete;
    TQVLMemoryManager& operator=(const TQVLMemoryManager&) = delete;

    // BufferSize uninitialised bytes. Raises 30286 for 0, 30004 past the limit, 30015 otherwise.
    void* GetMem(int64_t BufferSize);
    // As GetMem, zero-filled.
    void* AllocMem(int64_t BufferSize);
    // As AllocMem, but never refused for the byte limit (the block still counts in the total):
    // for the small work buffer of what moves data out of memory once the limit is reached.
    void* AllocMemOutsideLimit(int64_t BufferSize);
    // Frees the block held by Buffer and sets it to nullptr; an empty variable is left alone.
    // 30001 for a foreign pointer (nothing freed); 30137 after freeing a block whose trailing
    // guard was overwritten.
    void FreeAndNilMem(void*& Buffer);
    // Moves the block to a new one of BufferSize bytes, keeping the common prefix; with
    // ClearTail the grown part is zeroed. Every failure arrives as 30014; the variable keeps
    // the old block, except after a broken trailing guard of the old block, when it holds the
    // new block with the data. A large block (InPlaceResizeMin) is resized in place instead.
    void ReallocMem(void*& Buffer, int64_t BufferSize, bool ClearTail = false);
    void ReallocMemAndClearTail(void*& Buffer, int64_t BufferSize) {
        ReallocMem(Buffer, BufferSize, true);
    }
    // User size of a block; 0 for nullptr; 30005 for a foreign pointer.
    int64_t GetMemoryBufferSize(const void* Buffer) const;
    // Free physical memory, or the limit when that is smaller.
    int64_t GetFreeMemorySize();

    // Typed forms for pointer variables of any type.
    template <typename T> void FreeAndNilMem(T*& Buffer) {
        void* p = const_cast<void*>(static_cast<const void*>(Buffer));
        Sync<T> sync{Buffer, p};
        FreeAndNilMem(p);
    }
    template <typename T> void ReallocMem(T*& Buffer, int64_t BufferSize, bool ClearTail = false) {
        void* p = const_cast<void*>(static_cast<const void*>(Buffer));
        Sync<T> sync{Buffer, p};
        ReallocMem(p, BufferSize, ClearTail);
    }
    template <typename T> void ReallocMemAndClearTail(T*& Buffer, int64_t BufferSize) {
        ReallocMem(Buffer, BufferSize, true);
    }

    // The allocation method that the rule picks for a request of BufferSize bytes.
    static TQVLAllocMethod GetAllocMethod(int64_t BufferSize) noexcept;

    int64_t MaxMemorySize() const noexcept {
        return FMaxMemorySize.load(std::memory_order_relaxed);
    }
    // Sets the byte limit (0: none) from now on; blocks already held stay. Lets an owner (or a
    // test) make the manager refuse further blocks.
    void SetMaxMemorySize(int64_t Value) noexcept {
        FMaxMemorySize.store(Value, std::memory_order_relaxed);
    }
    int64_t TotalMemAllocated() const noexcept {
        return FTotalMemAllocated.load(std::memory_order_relaxed);
    }
    int64_t MaxMemAllocated() const noexcept {
        return FMaxMemAllocated.load(std::memory_order_relaxed);
    }
    // Free physical memory seen by the last GetFreeMemorySize.
    int64_t FreeSystemMemorySize() const noexcept {
        return FFreeSystemMemorySize.load(std::memory_order_relaxed);
    }
    // Call counts: exact once the calls they count have returned.
    int64_t AllocMemCallCount() const noexcept { return SumCounts(&TCallCounts::Alloc); }
    int64_t GetMemCallCount() const noexcept { return SumCounts(&TCallCounts::Get); }
    int64_t FreeMemCallCount() const noexcept { return SumCounts(&TCallCounts::Free); }
    int64_t ReallocMemCallCount() const noexcept { return SumCounts(&TCallCounts::Realloc); }

    // Freed blocks kept for the next request instead of going back to the system (whose fresh
    // pages each cost a fault when first written): blocks of the page sizes (user sizes 1 KiB to
    // 64 KiB, powers of two) for the next request of their size, and blocks of RetainBlockMin
    // whole bytes and more for the next large request. All share one byte limit
    // (DefaultRetainLimit unless set); they count in no total, since they hold no data.
    // RetainedBytes is what is kept now, in whole blocks. A limit of 0 keeps none and frees what
    // is kept.
    int64_t RetainedBytes() const noexcept { return FKeptBytes.load(std::memory_order_relaxed); }
    void SetRetainLimit(int64_t Value);
    // False in builds that keep nothing (the address sanitizer's, where a freed block must stay
    // poisoned so that a use after the free is found).
    static bool KeepsFreedBlocks() noexcept;

private:
    bool ResizeInPlace(void*& Buffer, int64_t OldSize, int64_t BufferSize, bool ClearTail);
    // The platform block of Whole bytes for Method: a kept block of the page sizes when there
    // is one; nullptr when the platform refuses.
    void* AllocBlock(TQVLAllocMethod Method, int64_t Whole);
    // Gives a freed block of Whole bytes back: kept when it is of a page size and fits the
    // limit, else to the platform.
    void ReleaseBlock(uint8_t Method, void* Block, int64_t Whole) noexcept;
    // Takes Bytes of the retain limit for a block about to be kept; false when they do not fit.
    bool ReserveKept(int64_t Bytes) noexcept;
    // A kept block of at least Whole bytes and at most four times as many (the smallest such),
    // taken out of the kept ones; nullptr when none is.
    void* TakeRetained(int64_t Whole);
    // Keeps a freed block of the heap or the separate allocator; false when it is not kept (too
    // small, the limit reached), and the caller frees it.
    bool Retain(void* Block);
    struct TRetainedBlock {
        void* Block;
        int64_t Capacity;
    };
    // The kept blocks of one page size, a stack.
    struct TSpareList {
        std::mutex Lock;
        std::vector<void*> Blocks;
    };
    static constexpr int SpareListCount = 7; // 1 KiB .. 64 KiB
    // The page-size list for a block of Whole bytes; nullptr for other sizes.
    TSpareList* SpareListOf(int64_t Whole) noexcept;
    mutable std::mutex FRetainedLock;
    std::vector<TRetainedBlock> FRetained;
    TSpareList FSpares[SpareListCount];
    std::atomic<int64_t> FKeptBytes{0};
    std::atomic<int64_t> FRetainLimit{DefaultRetainLimit};

    template <typename T> struct Sync {
        T*& Target;
        void*& Source;
        ~Sync() { Target = static_cast<T*>(Source); }
    };

    std::atomic<int64_t> FMaxMemorySize{0};
    std::atomic<int64_t> FTotalMemAllocated{0};
    std::atomic<int64_t> FMaxMemAllocated{0};
    std::atomic<int64_t> FFreeSystemMemorySize{0};
    // The call counters of one thread: written by that thread alone (no shared cache line, no
    // atomic read-modify-write), summed over all threads when read.
    struct TCallCounts {
        std::atomic<int64_t> Get{0}, Alloc{0}, Free{0}, Realloc{0};
        TCallCounts* Next = nullptr;
    };
    // GetMem, checked against the byte limit or not.
    void* TakeBlock(int64_t BufferSize, bool WithinLimit);
    // AllocMem, checked against the byte limit or not.
    void* TakeZeroedBlock(int64_t BufferSize, bool WithinLimit);
    // This thread's counters of this instance (the shared fallback when no slot can be made).
    TCallCounts& Counts() noexcept;
    void Count(std::atomic<int64_t> TCallCounts::*Counter, int64_t Delta) noexcept;
    int64_t SumCounts(std::atomic<int64_t> TCallCounts::*Counter) const noexcept;

    const uint64_t FId; // unique for the process's lifetime: names this instance in thread caches
    std::atomic<TCallCounts*> FCounts{nullptr};
    TCallCounts FSharedCounts; // updated atomically by any thread
};

// Where GetFreeMemorySize learns the free physical memory: the platform's query unless replaced
// (tests put a fixed amount here, since the machine's free memory moves all the time).
using TQVLFreeMemoryQuery = int64_t (*)();
// Installs Query (nullptr restores the platform's) and returns the one it replaces.
TQVLFreeMemoryQuery SetFreeMemoryQuery(TQVLFreeMemoryQuery Query) noexcept;

// The shared instance: nullptr until the first reference is taken.
extern TQVLMemoryManager* QVLMemoryManager;
extern uint32_t MemoryManagerUserCount;

// Start-up of a unit that allocates through the shared instance: the first creates it (without
// limit) and sets DefaultMaxMemoryPageCount from the free physical memory.
void AcquireMemoryManager();
// Shut-down of such a unit: the last release frees the instance.
void ReleaseMemoryManager();
// The shared instance; when no unit has taken a reference yet, takes one for the rest of the
// process. Safe to call from any thread.
TQVLMemoryManager& SharedMemoryManager();

// A block of the shared instance owned by one scope: freed on every way out unless Release
// hands it on. A broken guard word found when it is freed is swallowed there, since a destructor
// cannot raise. nullptr holds nothing.
class TScopedMemoryBlock {
public:
    // Takes Block, a block of the shared instance.
    explicit TScopedMemoryBlock(void* Block = nullptr) noexcept
        : FBlock(static_cast<uint8_t*>(Block)) {}
    // A new block of Size bytes, zero-filled with ZeroFill (GetMem / AllocMem).
    explicit TScopedMemoryBlock(int64_t Size, bool ZeroFill = false);
    ~TScopedMemoryBlock() { Reset(nullptr); }
    TScopedMemoryBlock(const TScopedMemoryBlock&) = delete;
    TScopedMemoryBlock& operator=(const TScopedMemoryBlock&) = delete;

    uint8_t* Data() const noexcept { return FBlock; }
    // Gives the block up to the caller, who frees it.
    uint8_t* Release() noexcept {
        uint8_t* p = FBlock;
        FBlock = nullptr;
        return p;
    }
    // Takes Block; a different block held before is freed.
    void Reset(void* Block) noexcept;
    // From now on the block is zero-filled before it is freed whenever CryptoInUse is set then.
    void WipeOnFreeWhenCryptoInUse() noexcept { FWipe = true; }

private:
    uint8_t* FBlock;
    bool FWipe = false;
};

// Holds one reference on the shared instance for its lifetime.
class TQVLMemoryManagerReference {
public:
    TQVLMemoryManagerReference() { AcquireMemoryManager(); }
    ~TQVLMemoryManagerReference() { ReleaseMemoryManager(); }
    TQVLMemoryManagerReference(const TQVLMemoryManagerReference&) = delete;
    TQVLMemoryManagerReference& operator=(const TQVLMemoryManagerReference&) = delete;
};

// Byte copy that is correct for overlapping areas.
void SafeMove(const void* Source, void* Dest, int64_t Count) noexcept;
// Growth step for a buffer of Size bytes.
int64_t GetReallocDelta(int64_t Size) noexcept;

} // namespace qvl
