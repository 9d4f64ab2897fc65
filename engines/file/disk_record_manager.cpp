/*
 * Stores a table's rows on fixed-size pages and reads them back: small rows share a page behind a
 * bitmap in which a set bit is a free slot, and a larger row runs over a chain of pages. A change
 * builds the stored form of the row in a row buffer, deals with varchar and BLOB values as
 * separate items, then writes the page and, when rows come or go, the count the table's page maps
 * keep for it. Reads enter through GetRecordBuffer, which first tries a copy of the row page kept
 * per thread and session, and otherwise walks maps and pages with checks. A copy serves while the
 * change counts and table state it was stamped with still stand. The bitmap of a page and its
 * count in the maps must agree, so an insert or delete changes both.
 */
#include "engines/file/disk_record_manager.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "codec/compression.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"
#include "storage/page/page.h"
#include "storage/page/page_cache.h"
#include "storage/page/page_manager.h"
#include "storage/schema/field_defs.h"
#include "storage/table/table_data.h"

namespace qvl {

namespace {

// Bits are counted from the low end of each byte: field 10 is bit 2 of byte 1. FieldNo is not
// checked, so the caller keeps it within the field count.
bool IsNull(const uint8_t* Bitmap, int32_t FieldNo) noexcept {
    return (Bitmap[FieldNo / 8] >> (FieldNo % 8)) & 1;
}

void SetNull(uint8_t* Bitmap, int32_t FieldNo) noexcept {
    Bitmap[FieldNo / 8] = static_cast<uint8_t>(Bitmap[FieldNo / 8] | (1 << (FieldNo % 8)));
}

// The header is read, changed in three places and written back, so its other members keep their
// values. A NextPageNo of -1 marks the end of a row's chain.
void SetChain(TQVLPage& Page, int32_t NextPageNo, int32_t ObjectID, uint16_t PageType) {
    TQVLDiskPageHeader header = Page.GetPageHeader();
    header.NextPageNo = NextPageNo;
    header.ObjectID = ObjectID;
    header.PageType = PageType;
    Page.SetPageHeader(header);
}

// Serials of record managers, from 1 on, never reused.
uint64_t NewSerial() noexcept {
    // Starting at 1 leaves 0 free to mark an unbound entry in tSerials. Relaxed order is enough,
    // because callers need distinct numbers and read no other data by way of this counter.
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Copies a field or a NULL bitmap of a row: most are a few bytes, which a call of memcpy costs
// more than the copy.
inline void CopyRowBytes(uint8_t* To, const uint8_t* From, size_t Size) noexcept {
    // With a constant size the compiler can turn memcpy into a plain load and store, with no
    // demand on alignment. The two ranges must not overlap.
    switch (Size) {
    case 1: *To = *From; return;
    case 2: std::memcpy(To, From, 2); return;
    case 4: std::memcpy(To, From, 4); return;
    case 8: std::memcpy(To, From, 8); return;
    default: std::memcpy(To, From, Size);
    }
}

// The set bits of Words 8-byte words at Bitmap and of Tail. Without the processor's bit count
// (the build targets the plain instruction set) each word's count is a call of the runtime's
// routine: where the processor has it, a clone with the instruction is taken, chosen once.
using TBitCounter = int32_t (*)(const uint8_t*, int32_t, uint64_t) noexcept;

// Inlined into each clone, so that it is compiled for that clone's instructions.
__attribute__((always_inline)) inline int32_t CountBitsOf(const uint8_t* Bitmap, int32_t Words,
                                                          uint64_t Tail) noexcept {
    int32_t bits = std::popcount(Tail);
    for (int32_t i = 0; i < Words; ++i) {
        uint64_t word;
        // Copying the eight bytes avoids reading a possibly unaligned address as a uint64_t. The
        // byte order of the word does not matter to a bit count.
        std::memcpy(&word, Bitmap + 8 * i, 8);
        bits += std::popcount(word);
    }
    return bits;
}

int32_t CountBitsPlain(const uint8_t* Bitmap, int32_t Words, uint64_t Tail) noexcept {
    return CountBitsOf(Bitmap, Words, Tail);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) int32_t CountBitsPopcnt(const uint8_t* Bitmap, int32_t Words,
                                                          uint64_t Tail) noexcept {
    return CountBitsOf(Bitmap, Words, Tail);
}
#endif

TBitCounter ChooseBitCounter() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // This runs while static objects are being set up, so the processor data is initialized
    // explicitly before it is asked for a feature.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("popcnt")) return CountBitsPopcnt;
#endif
    return CountBitsPlain;
}

const TBitCounter CountBits = ChooseBitCounter();

// Guards the binding of every thread's reader caches to record managers, and the wipe of the
// caches bound to a record manager that goes.
std::mutex& CachesLock() {
    // A function-local static is set up on first use, so the lock can be taken whatever the order
    // in which the program's static objects are initialized.
    static std::mutex lock;
    return lock;
}

} // namespace

// Fixes the page layout for the manager's whole life: row size, rows per page and whether rows are
// large. Nothing is allocated until the sizes have passed their checks, so those early throws
// leave nothing to free.
TQVLDiskRecordManager::TQVLDiskRecordManager(int32_t RecordBufferSize, int32_t DiskRecordBufferSize,
                                             TQVLTableData* aTableData,
                                             int32_t aRandomSearchRetryCount)
    : LTableData(aTableData), FSerial(NewSerial()) {
    if (aTableData == nullptr) throw EQVLException(11876, msg::NilPointerOccured);
    TQVLPageManager* pages = aTableData->GetPageManager();
    if (pages == nullptr) throw EQVLException(11877, msg::NilPointerOccured);
    FRecordBufferSize = RecordBufferSize;
    FRepair = false;
    FDiskRecordBufferSize = DiskRecordBufferSize;
    FPageDataSize = pages->GetPageDataSize();
    const int32_t s = DiskRecordBufferSize;
    const int32_t pds = FPageDataSize;
    if (s <= 0 || RecordBufferSize <= 0 || s > MaxRecordSize)
        throw EQVLException(10522, msg::RowsRecordsPerPage, {0, s, pds});
    // A small row needs room for two rows and one bitmap byte, 2 * s + 1 <= pds. With 4000 data
    // bytes, (4000 - 1) / 2 is 1999: a row of 1999 bytes still fits twice, 1 + 3998 = 3999, while
    // one of 2000 bytes becomes a large row.
    FLargeRows = s > (pds - 1) / 2;
    if (FLargeRows) {
        FRecordsPerPage = 1;
    } else {
        // The first guess ignores the bitmap and is lowered until both fit. With pds 4000 and s
        // 100 it starts at 40, which needs 5 + 4000 bytes, and ends at 39, which needs 5 + 3900.
        // The product is taken in 64 bits so it cannot overflow.
        int32_t n = pds / s;
        while (n > 0 && (n + 7) / 8 + int64_t{n} * s > pds)
            --n;
        if (n <= 1) throw EQVLException(10522, msg::RowsRecordsPerPage, {n, s, pds});
        FRecordsPerPage = n;
    }
    FDiskRecordBuffer = static_cast<uint8_t*>(SharedMemoryManager().AllocMem(s));
    // The destructor does not run for an object whose constructor throws, so the row buffer, held
    // by a raw pointer, has to be freed here when the maps manager cannot be made.
    try {
        FTablePageMapsManager =
            std::make_unique<TQVLTablePageMapsManager>(aTableData, aRandomSearchRetryCount);
    } catch (...) {
        SharedMemoryManager().FreeAndNilMem(FDiskRecordBuffer);
        throw;
    }
    FTablePageMapsManager->SetMaxRowsPerPage(FRecordsPerPage);
}

// Other threads may still have caches bound to this manager. They are wiped first, while
// FPageDataSize, which Clear reads through Owner, still exists. Their tSerials entries stay
// behind, but a serial is not reused, so they match no later manager. No thread may be reading
// through this manager at this point, because its copies are freed under it.
TQVLDiskRecordManager::~TQVLDiskRecordManager() {
    {
        std::lock_guard lock(CachesLock());
        for (TReaderCache* cache : FBoundCaches)
            cache->Clear();
        FBoundCaches.clear();
    }
    FTablePageMapsManager.reset();
    try {
        SharedMemoryManager().FreeAndNilMem(FDiskRecordBuffer);
    } catch (...) {
    }
}

// ---- The row buffer of an operation -----------------------------------------------------------

thread_local uint8_t* TQVLDiskRecordManager::tRow = nullptr;
// Names the manager whose row operation is running on this thread. ReaderCache uses it to spare
// that manager's cache from eviction, and ReadOnScanCopy to step aside inside a running operation.
thread_local const void* TQVLDiskRecordManager::tRowOwner = nullptr;
thread_local TQVLDiskRecordManager::TReaderCache* TQVLDiskRecordManager::tRowCache = nullptr;

// ---- The reads' own state on a thread -----------------------------------------------------------

void TQVLDiskRecordManager::TReaderCache::Clear() noexcept {
    // The page size comes from Owner, so it is taken before Owner is reset at the end. Page copies
    // and the row are overwritten with zeros before their memory is given back, so row contents do
    // not linger in freed memory.
    const size_t pds = Owner != nullptr ? size_t{Owner->FPageDataSize} : 0;
    for (TScanPage& p : ScanPages) {
        if (p.Data != nullptr) std::memset(p.Data.get(), 0, pds);
        p = TScanPage{};
    }
    NextScanPage = 0;
    for (TItemIndex& x : ItemIndexes) {
        if (x.Data != nullptr) std::memset(x.Data.get(), 0, pds);
        x = TItemIndex{};
    }
    ItemIndexClock = 0;
    LastItemIndex = 0;
    LastCopyStamp = {};
    ReadRowID = {-1, 0};
    ReadRowSession = -1;
    ReadRowStamp = {};
    Plan = TReadPlan{};
    if (!Row.empty()) std::memset(Row.data(), 0, Row.size());
    // Swapping with an empty vector releases the storage, which clear() would keep. The empty Row
    // also makes TakeReadRow refuse this cache through its size check.
    std::vector<uint8_t>().swap(Row);
    Owner = nullptr;
}

// The caller holds CachesLock: the owner's list is changed here, and the owner's destructor walks
// that list from another thread under the same lock. A cache already wiped by its owner has no
// Owner and is left alone.
void TQVLDiskRecordManager::TReaderCache::Unbind() noexcept {
    if (Owner == nullptr) return;
    auto& bound = Owner->FBoundCaches;
    const auto at = std::find(bound.begin(), bound.end(), this);
    if (at != bound.end()) bound.erase(at);
    Clear();
}

namespace {

// A thread's reader caches, and the serials of the record managers they were bound to: only the
// thread itself writes the serials, so that a look for its cache takes no lock even while a
// record manager that goes wipes one of them.
constexpr int32_t ThreadCacheCount = 4;
struct TThreadCaches {
    std::unique_ptr<TQVLDiskRecordManager::TReaderCache> Caches[ThreadCacheCount];
    ~TThreadCaches();
};
// The three arrays run in parallel by entry number: the serial an entry is bound to, with 0 for
// none, the clock value of its last use, and the cache itself. tCaches[i] may be used only after
// tSerials[i] has matched, since it can be stale otherwise.
thread_local uint64_t tSerials[ThreadCacheCount] = {};
thread_local uint64_t tUses[ThreadCacheCount] = {};
thread_local uint64_t tClock = 0;
thread_local int32_t tLastCache = 0;
thread_local TQVLDiskRecordManager::TReaderCache* tCaches[ThreadCacheCount] = {};
thread_local TThreadCaches* tOwner = nullptr;
// The arrays above have no destructors of their own. This object exists for its destructor, which
// deletes the thread's caches when the thread ends.
thread_local struct TThreadCachesKeeper {
    ~TThreadCachesKeeper() {
        delete tOwner;
        tOwner = nullptr;
    }
} tKeeper;

} // namespace

// Looks without binding, so it can be noexcept and takes no lock. FSerial is at least 1 and
// therefore never matches an unbound entry.
TQVLDiskRecordManager::TReaderCache* TQVLDiskRecordManager::BoundReaderCache() const noexcept {
    for (int32_t i = 0; i < ThreadCacheCount; ++i)
        if (tSerials[i] == FSerial) return tCaches[i];
    return nullptr;
}

// After a read on this thread the row lies in the thread's own cache; RowLast says that this is
// the latest one. Otherwise the answer is the manager's shared buffer.
const uint8_t* TQVLDiskRecordManager::GetDiskRecordBuffer() const noexcept {
    const TReaderCache* cache = BoundReaderCache();
    return cache != nullptr && cache->RowLast ? cache->Row.data() : FDiskRecordBuffer;
}

// Returns the cache bound to this manager on this thread, binding one if there is none. The usual
// call compares one serial and takes no lock; binding may evict another manager's cache, with its
// page copies and its last row.
TQVLDiskRecordManager::TReaderCache& TQVLDiskRecordManager::ReaderCache() {
    // A thread reads one table row after row: the cache it found last is looked at first.
    if (tSerials[tLastCache] == FSerial) {
        tUses[tLastCache] = ++tClock;
        return *tCaches[tLastCache];
    }
    for (int32_t i = 0; i < ThreadCacheCount; ++i)
        if (tSerials[i] == FSerial) {
            tUses[i] = ++tClock;
            tLastCache = i;
            return *tCaches[i];
        }
    (void)tKeeper;
    if (tOwner == nullptr) tOwner = new TThreadCaches();
    TThreadCaches& mine = *tOwner;
    // The cache used longest ago (a free one first) takes this record manager; never the one of
    // a read of this thread that runs.
    const uint64_t running =
        tRowOwner != nullptr ? static_cast<const TQVLDiskRecordManager*>(tRowOwner)->FSerial : 0;
    int32_t at = -1;
    for (int32_t i = 0; i < ThreadCacheCount; ++i) {
        // At most one entry is passed over here and there are four, so some entry is found. Unused
        // ones have a use count of 0 and win over those used. With uses 7, 0, 9, 4 the second
        // entry is taken.
        if (running != 0 && tSerials[i] == running) continue;
        if (at < 0 || tUses[i] < tUses[at]) at = i;
    }
    // The row is allocated before any binding changes, so running out of memory here leaves the
    // thread's caches as they were.
    std::vector<uint8_t> row(static_cast<size_t>(std::max(FDiskRecordBufferSize, 1)));
    if (mine.Caches[at] == nullptr) mine.Caches[at] = std::make_unique<TReaderCache>();
    TReaderCache& cache = *mine.Caches[at];
    // The entry counts as unbound while it changes hands. If adding to FBoundCaches throws, the
    // old serial no longer leads to a cache that has been wiped.
    tSerials[at] = 0;
    {
        // The previous owner may be going away on another thread at this moment. Under the lock
        // either its destructor wipes the cache first, and Unbind finds no owner, or Unbind takes
        // it off the list first.
        std::lock_guard lock(CachesLock());
        cache.Unbind();
        FBoundCaches.push_back(&cache);
        cache.Owner = this;
    }
    cache.Row = std::move(row);
    // The serial is set again once the cache has its owner and its row, so a match means a cache
    // ready for use.
    tSerials[at] = FSerial;
    tUses[at] = ++tClock;
    tCaches[at] = &cache;
    return cache;
}

// Takes the caches off their managers' lists before the memory goes; a manager destroyed later
// would otherwise clear freed objects. The lock is released at the end of this body, and the
// unique pointers free the caches after that.
TThreadCaches::~TThreadCaches() {
    std::lock_guard lock(CachesLock());
    for (auto& cache : Caches)
        if (cache != nullptr) cache->Unbind();
    for (int32_t i = 0; i < ThreadCacheCount; ++i) {
        tSerials[i] = 0;
        tCaches[i] = nullptr;
    }
}

uint32_t TQVLDiskRecordManager::State() const {
    return LTableData->GetTableState().TableState;
}

const TQVLFieldDefs& TQVLDiskRecordManager::FieldDefs() const {
    TQVLBaseFieldManager* fields = LTableData->GetFieldManager();
    if (fields == nullptr) throw EQVLException(11876, msg::NilPointerOccured);
    return fields->GetFieldDefs();
}

// A page number from the maps or a chain is not taken on faith: the page must have the expected
// type and belong to this table. The error carries the expected pair and the pair found.
void TQVLDiskRecordManager::CheckPage(const TQVLPage& Page, uint16_t PageType, int32_t Code) const {
    const TQVLDiskPageHeader header = Page.GetPageHeader();
    if (header.PageType != PageType || header.ObjectID != LTableData->GetTableID())
        throw EQVLException(Code, msg::TPMForeignPage,
                            {Page.GetPageNo(), int32_t{PageType}, LTableData->GetTableID(),
                             int32_t{header.PageType}, header.ObjectID});
}

// Slot 10 is bit 2 of byte 1. The slot is not checked against FRecordsPerPage, so callers test the
// range first; a larger number would read row bytes as bitmap.
bool TQVLDiskRecordManager::IsSlotFree(const TQVLPage& Page, int32_t Slot) const noexcept {
    return (Page.GetPageData()[Slot / 8] >> (Slot % 8)) & 1;
}

int32_t TQVLDiskRecordManager::UsedSlots(const TQVLPage& Page) const noexcept {
    const uint8_t* bitmap = Page.GetPageData();
    const int32_t whole = FRecordsPerPage / 8;
    // A set bit is a free slot. Whole words first; the bytes left and the last one's bits of
    // slots go into one word, counted once. Bits past the last slot are not slots, whatever
    // they hold.
    const int32_t words = whole / 8;
    // With 100 slots, whole is 12 and words is 1. The tail takes bytes 8 to 11, and the low 4 bits
    // of byte 12 are shifted up by 32. At most seven whole bytes are left over, so the partial
    // byte still fits in the word.
    const int32_t i = 8 * words;
    uint64_t tail = 0;
    std::memcpy(&tail, bitmap + i, static_cast<size_t>(whole - i));
    const int32_t rest = FRecordsPerPage % 8;
    if (rest != 0)
        tail |= static_cast<uint64_t>(bitmap[whole] & ((1u << rest) - 1)) << (8 * (whole - i));
    return FRecordsPerPage - CountBits(bitmap, words, tail);
}

// The lowest set bit of the first non-zero byte is the answer. Bits past the last slot are higher
// than the real ones of that byte, so if one of them comes up, no slot is free. With 39 slots and
// a last byte of 0x80 this gives 39, returned as -1.
int32_t TQVLDiskRecordManager::FirstFreeSlot(const TQVLPage& Page) const noexcept {
    const uint8_t* bitmap = Page.GetPageData();
    for (int32_t i = 0; i * 8 < FRecordsPerPage; ++i) {
        if (bitmap[i] == 0) continue;
        const int32_t slot = i * 8 + std::countr_zero(bitmap[i]);
        return slot < FRecordsPerPage ? slot : -1;
    }
    return -1;
}

// From may lie past the last slot, as when a step starts after slot 38 of 39; the loop then does
// not run and the result is -1.
int32_t TQVLDiskRecordManager::LowestUsedSlot(const TQVLPage& Page, int32_t From) const noexcept {
    for (int32_t i = std::max(From, 0); i < FRecordsPerPage; ++i)
        if (!IsSlotFree(Page, i)) return i;
    return -1;
}

// The mirror of LowestUsedSlot. A From of -1, which PriorRecord passes when it stands on slot 0,
// finds nothing and sends the caller to an earlier page.
int32_t TQVLDiskRecordManager::HighestUsedSlot(const TQVLPage& Page, int32_t From) const noexcept {
    for (int32_t i = std::min(From, FRecordsPerPage - 1); i >= 0; --i)
        if (!IsSlotFree(Page, i)) return i;
    return -1;
}

TQVLPageHandle TQVLDiskRecordManager::GetRowPage(int32_t SessionID, int32_t PageNo,
                                                 bool ForUpdate) {
    // A change of a small-row page asks the table cache directly, because that call can take the
    // extent that tells how much of the page is in use. Reads, large rows and tables without a
    // cache go through the table. Either way the page is checked before the caller sees it.
    TQVLPageHandle page =
        ForUpdate && !FLargeRows && LTableData->FCache != nullptr
            ? LTableData->FCache->GetPage(SessionID, PageNo, dbstRow, State(), true, true, false,
                                          RowPageExtent())
            : LTableData->GetPage(SessionID, PageNo, dbstRow, State(), true, ForUpdate, false);
    CheckPage(*page, PageTypeIDTableRows, 50104);
    return page;
}

TQVLPageExtent TQVLDiskRecordManager::RowPageExtent() const noexcept {
    // For large rows the extent stays at its defaults: their pages have no slot bitmap to measure.
    // The context is a bare pointer to this manager, so the extent must not be used after the
    // manager is gone.
    TQVLPageExtent extent;
    if (FLargeRows) return extent;
    extent.Context = this;
    extent.UsedLength = &RowPageUsedBytes;
    return extent;
}

// A row page is read only through its bitmap: a slot whose bit says free is never read (a read,
// an update and a scan all look at the bit first), and every change of the page writes the
// header, bits or a slot. So once the header, the bitmap and the slots used at a mark are back,
// the page reads as it did then: a slot the statement filled was free at the mark and is free
// again, whatever bytes it holds. Inserts fill slots near the end of the used ones, so the kept
// bytes are the used part of the page, not the whole page.
int32_t TQVLDiskRecordManager::RowPageUsedBytes(const void* Context, const uint8_t* Buffer,
                                                int32_t PageSize) noexcept {
    const auto* rows = static_cast<const TQVLDiskRecordManager*>(Context);
    // The data area fills the page after its header, so the header's size is the difference. When
    // the sizes do not fit together, or rows are large, the whole page is reported as used, which
    // keeps too much rather than too little.
    const int32_t header = PageSize - rows->FPageDataSize;
    const int32_t bytes = rows->BitmapSize();
    if (rows->FLargeRows || header < 0 || header + bytes > PageSize) return PageSize;
    const uint8_t* bitmap = Buffer + header;
    // A clear bit is a used slot; bits past the last slot are not slots.
    auto usedIn = [&](int32_t i) {
        auto used = static_cast<uint8_t>(~bitmap[i]);
        const int32_t rest = rows->FRecordsPerPage - 8 * i;
        return rest < 8 ? static_cast<uint8_t>(used & ((1u << rest) - 1)) : used;
    };
    // The byte of the highest used slot, from the end: free stretches 8 bytes at a time.
    int32_t i = bytes - 1;
    // The last bitmap byte is looked at on its own, because its bits past the last slot have to be
    // masked out. The bytes before it hold slots in every bit, so they can be compared with all
    // ones, first in words and then one by one.
    if (i >= 0 && usedIn(i) == 0) {
        --i;
        for (uint64_t word; i >= 7; i -= 8) {
            std::memcpy(&word, bitmap + i - 7, sizeof word);
            if (word != ~uint64_t{0}) break;
        }
        while (i >= 0 && bitmap[i] == 0xFF) --i;
    }
    // In a byte of 0xF8 slots 0 to 2 are used: the complement is 0x07 with five leading zeros, so
    // the highest is 7 - 5 = 2. With a 5-byte bitmap and rows of 100 bytes the used part is the
    // header plus 5 + 300 bytes. With no used slot, highest is -1 and the bitmap ends it.
    const int32_t highest = i < 0 ? -1 : 8 * i + 7 - std::countl_zero(usedIn(i));
    const int64_t used =
        int64_t{header} + bytes + int64_t{highest + 1} * rows->FDiskRecordBufferSize;
    return used > PageSize ? PageSize : static_cast<int32_t>(used);
}

void TQVLDiskRecordManager::CheckItemPageNo(int32_t PageNo, int32_t Code) {
    // The limit is exclusive. In repair it is the page manager's page count rather than the count
    // in the table's page maps, so a page the maps do not cover can still be reached.
    const int32_t limit =
        FRepair ? LTableData->GetPageManager()->GetPageCount() : FTablePageMapsManager->FPageCount;
    if (PageNo < 0 || PageNo >= limit) throw EQVLException(Code, msg::DPMInvalidPageNo, {PageNo});
}

// ---- Rows and record buffers -----------------------------------------------------------------

void TQVLDiskRecordManager::RecordBufferToDiskRecord(int32_t SessionID,
                                                     const uint8_t* RecordBuffer,
                                                     const TQVLRecordID* Kept) {
    // Builds the stored form of RecordBuffer in Row(). Whatever Row() held is overwritten at once,
    // so an update has to take the ids of items to keep or delete out of the old row beforehand.
    const TQVLFieldDefs& defs = FieldDefs();
    const int32_t count = defs.GetCount();
    const int32_t bitmap = (count + 7) / 8;
    std::memcpy(Row(), RecordBuffer, static_cast<size_t>(bitmap));
    // The bytes of NULL fields are zeroed, so no earlier row's bytes stay in the stored row.
    std::memset(Row() + bitmap, 0, static_cast<size_t>(FDiskRecordBufferSize - bitmap));
    for (int32_t n = 0; n < count; ++n) {
        if (IsNull(RecordBuffer, n)) continue;
        const TQVLFieldDef& def = *defs.GetDef(n);
        // A kept value has its old reference written back: the page number in 4 bytes, then the
        // item number in 2, both little-endian. The value in RecordBuffer is not stored again.
        if (Kept != nullptr && Kept[n].PageNo >= 0) {
            StoreLE<int32_t>(Row() + def.FDiskOffset, Kept[n].PageNo);
            StoreLE<uint16_t>(Row() + def.FDiskOffset + 4, Kept[n].PageItemNo);
            continue;
        }
        if (IsVarcharBaseType(def.FBaseFieldType) || IsBLOBBaseType(def.FBaseFieldType)) {
            // A modified BLOB value's slot takes the stored item's id: the caller's buffer.
            WriteFieldDataItem(SessionID, def, const_cast<uint8_t*>(RecordBuffer));
            continue;
        }
        // What is left is copied byte for byte, so its size must be the same in memory and on disk
        // and it must lie inside both records. Sums are taken in 64 bits, so a wild offset cannot
        // wrap round and pass.
        if (def.FMemoryDataSize != def.FDiskDataSize ||
            def.FDiskOffset + int64_t{def.FDiskDataSize} > FDiskRecordBufferSize ||
            def.FMemoryOffset + int64_t{def.FMemoryDataSize} > FRecordBufferSize)
            throw EQVLException(10517, msg::RowsInvalidFieldDataSize,
                                {def.GetName(), int32_t{def.FBaseFieldType},
                                 int32_t{def.FAdvancedFieldType}, def.FMemoryDataSize,
                                 def.FDiskDataSize});
        std::memcpy(Row() + def.FDiskOffset, RecordBuffer + def.FMemoryOffset,
                    static_cast<size_t>(def.FMemoryDataSize));
    }
}

inline const TQVLDiskRecordManager::TReadPlan*
TQVLDiskRecordManager::ReadPlanFor(TReaderCache& Cache, const TQVLFieldDefs& Defs) {
    // Both the address and the layout serial must match. The address alone would accept
    // definitions that were changed in place, and a serial of 0 stands for a layout that cannot be
    // recognized again, for which MakeReadPlan returns null.
    const TReadPlan& plan = Cache.Plan;
    const uint64_t serial = Defs.GetLayoutSerial();
    return plan.Defs == &Defs && plan.Serial == serial && serial != 0 ? &plan
                                                                       : MakeReadPlan(Cache, Defs);
}

const TQVLDiskRecordManager::TReadPlan*
TQVLDiskRecordManager::MakeReadPlan(TReaderCache& Cache, const TQVLFieldDefs& Defs) {
    TReadPlan& plan = Cache.Plan;
    const uint64_t serial = Defs.GetLayoutSerial();
    // The plan is marked as belonging to no definitions while it is rebuilt. If an allocation
    // throws halfway, the next read finds no match and builds it again.
    plan.Defs = nullptr;
    if (serial == 0) return nullptr;
    const int32_t count = Defs.GetCount();
    plan.BitmapBytes = (count + 7) / 8;
    plan.Fields.assign(static_cast<size_t>(count), TReadPlan::TField{});
    plan.Runs.clear();
    plan.Others.clear();
    for (int32_t n = 0; n < count; ++n) {
        const TQVLFieldDef& def = *Defs.GetDef(n);
        TReadPlan::TField& f = plan.Fields[static_cast<size_t>(n)];
        f.MemoryOffset = def.FMemoryOffset;
        f.DiskOffset = def.FDiskOffset;
        f.Size = def.FMemoryDataSize;
        f.NullByte = n / 8;
        f.NullMask = static_cast<uint8_t>(1u << (n % 8));
        // Only a field that fits both records as it is stored is copied without a look at it.
        f.Fixed = !IsVarcharBaseType(def.FBaseFieldType) && !IsBLOBBaseType(def.FBaseFieldType) &&
                  def.FMemoryDataSize == def.FDiskDataSize && def.FMemoryDataSize >= 0 &&
                  def.FMemoryOffset >= plan.BitmapBytes && def.FDiskOffset >= plan.BitmapBytes &&
                  def.FMemoryOffset + int64_t{def.FMemoryDataSize} <= FRecordBufferSize &&
                  def.FDiskOffset + int64_t{def.FDiskDataSize} <= FDiskRecordBufferSize;
        if (!f.Fixed) {
            plan.Others.push_back(n);
            continue;
        }
        // Fields that follow one another without a gap in both records become one copy. Fields of
        // 4 and 8 bytes at offset 1 and 5 in both give the run {1, 1, 12}. A varchar between two
        // fields usually takes a different size in memory and on disk, so the next field starts a
        // new run.
        if (!plan.Runs.empty()) {
            TReadPlan::TRun& last = plan.Runs.back();
            if (last.MemoryOffset + last.Size == f.MemoryOffset &&
                last.DiskOffset + last.Size == f.DiskOffset) {
                last.Size += f.Size;
                continue;
            }
        }
        plan.Runs.push_back({f.MemoryOffset, f.DiskOffset, f.Size});
    }
    // Set last, when the lists are complete, since these two values are what makes ReadPlanFor
    // accept the plan.
    plan.Defs = &Defs;
    plan.Serial = serial;
    return &plan;
}

void TQVLDiskRecordManager::DiskRecordToRecordBuffer(int32_t SessionID, uint8_t* RecordBuffer,
                                                     const TQVLFieldSelection* Fields,
                                                     const TQVLFieldDefs& Defs,
                                                     const TReadPlan* Plan) {
    const int32_t count = Defs.GetCount();
    const uint8_t* row = Row();
    // The bitmap goes first because the steps below test for NULL in RecordBuffer, not in the
    // stored row. It is copied whole even when a selection is given, while the values of fields
    // outside the selection are left as the caller's buffer had them.
    CopyRowBytes(RecordBuffer, row, static_cast<size_t>((count + 7) / 8));
    // A selection made for other field definitions (numbers out of range) reads everything.
    const std::vector<int32_t>* nos = Fields != nullptr ? &Fields->FieldNos : nullptr;
    // Just the two ends are tested, which covers the list as long as the field numbers are in
    // ascending order.
    if (nos != nullptr && !nos->empty() && (nos->front() < 0 || nos->back() >= count))
        nos = nullptr;
    // Without a plan each wanted field goes through the checked routine, which repeats the size
    // tests the plan would have settled once.
    if (Plan == nullptr) {
        if (nos == nullptr) {
            for (int32_t n = 0; n < count; ++n)
                DiskFieldToRecordBuffer(SessionID, *Defs.GetDef(n), n, RecordBuffer);
            return;
        }
        for (int32_t n : *nos)
            DiskFieldToRecordBuffer(SessionID, *Defs.GetDef(n), n, RecordBuffer);
        return;
    }
    if (nos != nullptr) {
        for (int32_t n : *nos) {
            const TReadPlan::TField& f = Plan->Fields[static_cast<size_t>(n)];
            if (!f.Fixed) {
                DiskFieldToRecordBuffer(SessionID, *Defs.GetDef(n), n, RecordBuffer);
            } else if (IsNull(RecordBuffer, n)) {
                std::memset(RecordBuffer + f.MemoryOffset, 0, static_cast<size_t>(f.Size));
            } else {
                CopyRowBytes(RecordBuffer + f.MemoryOffset, row + f.DiskOffset,
                             static_cast<size_t>(f.Size));
            }
        }
        return;
    }
    // Runs are copied without looking at NULL bits, so bytes of NULL fields may come along. The
    // loop after this one clears them, and has to come second.
    for (const TReadPlan::TRun& r : Plan->Runs)
        std::memcpy(RecordBuffer + r.MemoryOffset, row + r.DiskOffset, static_cast<size_t>(r.Size));
    // The fixed fields that are NULL hold zeros, whatever the stored row holds in their place.
    for (int32_t i = 0; i < Plan->BitmapBytes; ++i) {
        uint32_t bits = RecordBuffer[i];
        // In the last byte the bits past the last field are dropped. With 10 fields and i = 1 the
        // mask is (1 << 2) - 1 = 3, so fields 8 and 9 remain and Plan->Fields is not read past its
        // end.
        if (8 * i + 8 > count) bits &= (1u << (count - 8 * i)) - 1;
        while (bits != 0) {
            const int32_t n = 8 * i + std::countr_zero(bits);
            // Clears the lowest set bit, so the loop runs once per NULL field and not once per
            // field.
            bits &= bits - 1;
            const TReadPlan::TField& f = Plan->Fields[static_cast<size_t>(n)];
            if (f.Fixed)
                std::memset(RecordBuffer + f.MemoryOffset, 0, static_cast<size_t>(f.Size));
        }
    }
    for (int32_t n : Plan->Others)
        DiskFieldToRecordBuffer(SessionID, *Defs.GetDef(n), n, RecordBuffer);
}

void TQVLDiskRecordManager::DiskFieldToRecordBuffer(int32_t SessionID, const TQVLFieldDef& def,
                                                    int32_t n, uint8_t* RecordBuffer) {
    // Checked before either record is touched, for NULL fields as well, because zeroing a NULL
    // value also writes FMemoryDataSize bytes into the caller's buffer.
    if (def.FMemoryOffset + int64_t{def.FMemoryDataSize} > FRecordBufferSize ||
        def.FDiskOffset + int64_t{def.FDiskDataSize} > FDiskRecordBufferSize)
        throw EQVLException(10520, msg::RowsInvalidFieldDataSize,
                            {def.GetName(), int32_t{def.FBaseFieldType},
                             int32_t{def.FAdvancedFieldType}, def.FMemoryDataSize,
                             def.FDiskDataSize});
    if (IsNull(RecordBuffer, n)) {
        std::memset(RecordBuffer + def.FMemoryOffset, 0, static_cast<size_t>(def.FMemoryDataSize));
        return;
    }
    if (IsVarcharBaseType(def.FBaseFieldType)) {
        if (!FRepair) {
            ReadFieldDataItem(SessionID, def, RecordBuffer);
            return;
        }
        // In repair a varchar whose item cannot be read becomes NULL, so the rest of the row can
        // still be saved. The bytes are zeroed too, since the failed read may have written some of
        // them. Outside repair the exception goes to the caller.
        try {
            ReadFieldDataItem(SessionID, def, RecordBuffer);
        } catch (const EQVLException&) {
            SetNull(RecordBuffer, n);
            std::memset(RecordBuffer + def.FMemoryOffset, 0,
                        static_cast<size_t>(def.FMemoryDataSize));
        }
        return;
    }
    if (IsBLOBBaseType(def.FBaseFieldType)) {
        // Just the reference to the stored BLOB is copied, not its contents. The modified mark is
        // cleared so that an update with this buffer does not take the value for a new one and
        // delete the stored item.
        std::memcpy(RecordBuffer + def.FMemoryOffset, Row() + def.FDiskOffset,
                    sizeof(TQVLRecordID));
        TQVLTableData::SetBLOBModified(false, RecordBuffer, def);
        return;
    }
    if (def.FMemoryDataSize != def.FDiskDataSize)
        throw EQVLException(10520, msg::RowsInvalidFieldDataSize,
                            {def.GetName(), int32_t{def.FBaseFieldType},
                             int32_t{def.FAdvancedFieldType}, def.FMemoryDataSize,
                             def.FDiskDataSize});
    CopyRowBytes(RecordBuffer + def.FMemoryOffset, Row() + def.FDiskOffset,
                 static_cast<size_t>(def.FDiskDataSize));
}

void TQVLDiskRecordManager::ReadDiskRecord(int32_t SessionID, const TQVLRecordID& RecordID,
                                           uint8_t* Target, TQVLPageHandle* Held) {
    const int32_t s = FDiskRecordBufferSize;
    const int32_t pageNo = RecordID.PageNo;
    if (!FLargeRows) {
        // A page the navigation step left in Held is used again if it is the right one, which
        // saves a second fetch. It is moved out, so it is released when this read is done with it.
        TQVLPageHandle page = Held != nullptr && *Held && (*Held)->GetPageNo() == pageNo
                                  ? std::move(*Held)
                                  : GetRowPage(SessionID, pageNo, false);
        const int32_t slot = RecordID.PageItemNo;
        // With a 5-byte bitmap and rows of 100 bytes, slot 3 starts at 5 + 300 = 305. The slot is
        // tested against FRecordsPerPage before IsSlotFree, which would otherwise look beyond the
        // bitmap.
        const int64_t offset = BitmapSize() + int64_t{slot} * s;
        if (slot >= FRecordsPerPage || offset + s > FPageDataSize)
            throw EQVLException(10526, msg::RowsLoadingFromDisk,
                                {LTableData->GetTableName(), offset, s, pageNo, -1});
        if (IsSlotFree(*page, slot))
            throw EQVLException(10525, msg::RowsRecordDeleted,
                                {LTableData->GetTableName(), pageNo, int32_t{RecordID.PageItemNo}});
        std::memcpy(Target, page->GetPageData() + offset, static_cast<size_t>(s));
        page.Put();
        return;
    }
    // The chain holds exactly ceil(S / PageDataSize) pages: a longer one (or a cycle) fails at
    // the size, a shorter one at its last page.
    int64_t copied = 0;
    int32_t pagesRead = 0;
    int32_t current = pageNo;
    while (true) {
        TQVLPageHandle page = GetRowPage(SessionID, current, false);
        const int32_t next = page->GetPageHeader().NextPageNo;
        // A row of 10000 bytes on pages of 4000 is read as 4000, 4000 and 2000. If the second page
        // ended the chain, size would be 6000, more than a page, and 50107 is thrown. If the third
        // page pointed onward, 8000 + 4000 would exceed the row and 10524 is thrown.
        const int64_t size = next == -1 ? s - copied : FPageDataSize;
        if (copied + size > s)
            throw EQVLException(10524, msg::RowsLoadingFromDisk,
                                {LTableData->GetTableName(), copied, size, current, next});
        if (size > FPageDataSize)
            throw EQVLException(
                50107, msg::RowsDamagedChain,
                {LTableData->GetTableName(), current, pagesRead + 1, copied, int64_t{s}});
        std::memcpy(Target + copied, page->GetPageData(), static_cast<size_t>(size));
        copied += size;
        ++pagesRead;
        page.Put();
        if (next == -1) break;
        current = next;
    }
}

void TQVLDiskRecordManager::AddSmallRow(const uint8_t* RecordBuffer, TQVLRecordID& RecordID,
                                        int32_t SessionID) {
    // The stored row, with its items, is made before a row page is asked for. If a value cannot be
    // stored, no row page has been touched and none is held meanwhile.
    RecordBufferToDiskRecord(SessionID, RecordBuffer);
    uint16_t count = 0;
    TQVLPageHandle map;
    const TQVLPageExtent extent = RowPageExtent();
    // A page the run's earlier rows left is as they checked it: its kind and its bitmap.
    const TQVLPage* held = FTablePageMapsManager->RunPage(tptRowStart);
    TQVLPageHandle page = FTablePageMapsManager->GetPageForAddingNewData(
        SessionID, tptRowStart, FRecordsPerPage, count, &map, &extent);
    const int32_t pageNo = page->GetPageNo();
    if (!page->GetUpdated()) throw EQVLException(11880, msg::RowsPageNotUpdated, {pageNo});
    // TablePFSNoPage in place of a count means that the page was just added for rows and has no
    // bitmap yet. Setting every bit makes all slots free, along with the unused bits at the end.
    const bool isNew = count == TablePFSNoPage;
    if (isNew) {
        std::memset(page->GetPageData(), 0xFF, static_cast<size_t>(BitmapSize()));
    } else if (page.Get() != held) {
        CheckPage(*page, PageTypeIDTableRows, 50104);
        const int32_t used = UsedSlots(*page);
        if (used != count)
            throw EQVLException(50106, msg::RowsSlotBitmapMismatch,
                                {pageNo, LTableData->GetTableName(), used, int32_t{count}});
    }
    SetChain(*page, -1, LTableData->GetTableID(), PageTypeIDTableRows);
    const int32_t freeSlot = FirstFreeSlot(*page);
    if (freeSlot < 0)
        throw EQVLException(10527, msg::RowsAddingToPage, {LTableData->GetTableName(), pageNo});
    if (!isNew && count >= FRecordsPerPage)
        throw EQVLException(10529, msg::RowsInvalidPageRecordCount,
                            {LTableData->GetTableName(), int32_t{count}, FRecordsPerPage});
    // For a new page the count is a marker and not a number, so it cannot be incremented; the
    // first row makes it 1.
    const uint16_t newCount = isNew ? 1 : static_cast<uint16_t>(count + 1);
    uint8_t* data = page->GetPageData();
    const int64_t offset = BitmapSize() + int64_t{freeSlot} * FDiskRecordBufferSize;
    if (offset + FDiskRecordBufferSize > FPageDataSize)
        throw EQVLException(
            10528, msg::RowsLoadingFromDisk,
            {LTableData->GetTableName(), offset, FDiskRecordBufferSize, pageNo, -1});
    // Clearing the bit takes the slot. If slots 0 to 2 are in use the byte is 0xF8, the free slot
    // is 3, and the byte becomes 0xF0.
    data[freeSlot / 8] = static_cast<uint8_t>(data[freeSlot / 8] & ~(1 << (freeSlot % 8)));
    std::memcpy(data + offset, Row(), static_cast<size_t>(FDiskRecordBufferSize));
    page.Put();
    // The count follows the page, so bitmap and maps agree again when the insert returns. The map
    // page obtained with the row page is passed along, so its entry can be set without being
    // looked up again.
    FTablePageMapsManager->SetPageRecordCount(SessionID, pageNo, tptRowStart, newCount, map.Get());
    map.Put();
    RecordID = {pageNo, static_cast<uint16_t>(freeSlot)};
}

// Writes the row over a new chain of pages. The row's id is its first page with item 0, so later
// reads start there and follow NextPageNo.
void TQVLDiskRecordManager::AddLargeRow(const uint8_t* RecordBuffer, TQVLRecordID& RecordID,
                                        int32_t SessionID) {
    RecordBufferToDiskRecord(SessionID, RecordBuffer);
    const int32_t s = FDiskRecordBufferSize;
    TQVLPageHandle page = FTablePageMapsManager->AddPage(SessionID, tptRowStart);
    RecordID = {page->GetPageNo(), 0};
    for (int64_t done = 0, k = 0; done < s; ++k) {
        const int32_t pageNo = page->GetPageNo();
        const int64_t size = std::min<int64_t>(FPageDataSize, s - done);
        std::memcpy(page->GetPageData(), Row() + done, static_cast<size_t>(size));
        done += size;
        // The first page counts as one row and the following ones as none, so the row is counted
        // once however many pages it takes, and navigation by row start pages does not stop in the
        // middle of it.
        FTablePageMapsManager->SetPageRecordCount(
            SessionID, pageNo, k == 0 ? tptRowStart : tptRowContinue, k == 0 ? 1 : 0);
        TQVLPageHandle next;
        // The next page has to exist before this one is finished, because its number goes into
        // this one's header. For 10000 bytes on pages of 4000 three pages are made, and the third,
        // with done at 10000, gets -1.
        if (done < s) next = FTablePageMapsManager->AddPage(SessionID, tptRowContinue);
        SetChain(*page, next ? next->GetPageNo() : -1, LTableData->GetTableID(),
                 PageTypeIDTableRows);
        if (!page->GetUpdated()) throw EQVLException(11879, msg::RowsPageNotUpdated, {pageNo});
        page.Put();
        page = std::move(next);
    }
}

// Adds one row and sets RecordID to where it went. Failure is reported by an exception; the result
// is true whenever the call returns.
bool TQVLDiskRecordManager::AddRecord(const uint8_t* RecordBuffer, TQVLRecordID& RecordID,
                                      int32_t SessionID) {
    TRowScope row(*this, TRowScope::rsChange);
    TQVLTablePageMapsManager& maps = *FTablePageMapsManager;
    // The pending run is taken and cleared in one step, so it applies to this row alone even if
    // the insert fails. EndRunRow is reached just for a row that went in.
    maps.BeginRunRow(std::exchange(FAddRun, nullptr));
    // The row's items and the row itself take their words from one table PFS page mostly.
    TQVLTablePageMapsManager::TAddScope adds(maps);
    if (FLargeRows)
        AddLargeRow(RecordBuffer, RecordID, SessionID);
    else
        AddSmallRow(RecordBuffer, RecordID, SessionID);
    maps.EndRunRow();
    return true;
}

void TQVLDiskRecordManager::DeleteDataItems(int32_t SessionID, const uint8_t* NewRecordBuffer,
                                            const TQVLRecordID* Kept) {
    // Row() must hold the stored row as it was, since the references to the items are read from
    // it. A null NewRecordBuffer means that the row is being deleted and its BLOBs go too; in an
    // update a BLOB goes just when it was marked modified.
    const TQVLFieldDefs& defs = FieldDefs();
    for (int32_t n = 0; n < defs.GetCount(); ++n) {
        if (IsNull(Row(), n) || (Kept != nullptr && Kept[n].PageNo >= 0)) continue;
        const TQVLFieldDef& def = *defs.GetDef(n);
        if (IsVarcharBaseType(def.FBaseFieldType) ||
            (IsBLOBBaseType(def.FBaseFieldType) &&
             (NewRecordBuffer == nullptr || TQVLTableData::IsBLOBModified(NewRecordBuffer, def))))
            DeleteFieldDataItem(SessionID, def);
    }
}

// The order matters: the old row is loaded, unchanged varchars are noted, the other items are
// deleted, and then the new row is built over the old one in Row(). A table without varchar and
// BLOB fields has no items, so its old row need not be read.
bool TQVLDiskRecordManager::UpdateRecord(const uint8_t* RecordBuffer, const TQVLRecordID& RecordID,
                                         int32_t SessionID) {
    TRowScope row(*this, TRowScope::rsChange);
    FTablePageMapsManager->ReleaseRun();
    const TQVLRecordID* kept = nullptr;
    if (FieldDefs().GetVarcharOrBLOBFieldsExists()) {
        // A statement that updates the rows it reads has this one in the reader's buffer.
        if (!TakeReadRow(SessionID, RecordID)) ReadDiskRecord(SessionID, RecordID, Row());
        // A varchar value the update leaves as it was keeps its stored item: writing it again
        // would only move the same bytes to another place.
        if (FindUnchangedVarchars(SessionID, RecordBuffer)) kept = FKeptItems.data();
        DeleteDataItems(SessionID, RecordBuffer, kept);
    }
    if (FLargeRows)
        UpdateLargeRow(RecordBuffer, RecordID, SessionID, kept);
    else
        UpdateSmallRow(RecordBuffer, RecordID, SessionID, kept);
    return true;
}

bool TQVLDiskRecordManager::FindUnchangedVarchars(int32_t SessionID, const uint8_t* RecordBuffer) {
    const TQVLFieldDefs& defs = FieldDefs();
    const int32_t count = defs.GetCount();
    // A PageNo of -1 marks a field whose item is not kept. DeleteDataItems and
    // RecordBufferToDiskRecord both test this entry, so an item is either left in place and
    // referred to again or deleted and written anew.
    FKeptItems.assign(static_cast<size_t>(count), TQVLRecordID{-1, 0});
    bool any = false;
    for (int32_t n = 0; n < count; ++n) {
        const TQVLFieldDef& def = *defs.GetDef(n);
        // A value that is NULL in either the old or the new row does not count as unchanged, even
        // when it is NULL in both: there is no item to keep.
        if (!IsVarcharBaseType(def.FBaseFieldType) || IsNull(Row(), n) ||
            IsNull(RecordBuffer, n) || !VarcharItemUnchanged(SessionID, def, RecordBuffer))
            continue;
        // The reference is copied out of the old row, which will be overwritten before it is
        // needed. The 4 and 2 bytes read here match what RecordBufferToDiskRecord writes back.
        FKeptItems[static_cast<size_t>(n)] = {
            LoadLE<int32_t>(Row() + def.FDiskOffset),
            LoadLE<uint16_t>(Row() + def.FDiskOffset + 4)};
        any = true;
    }
    return any;
}

void TQVLDiskRecordManager::UpdateSmallRow(const uint8_t* RecordBuffer,
                                           const TQVLRecordID& RecordID, int32_t SessionID,
                                           const TQVLRecordID* Kept) {
    // The row stays in its slot because every stored row has the same size. Bitmap and row count
    // do not change, so the maps are not involved.
    const int32_t pageNo = RecordID.PageNo;
    const int32_t slot = RecordID.PageItemNo;
    const int64_t offset = BitmapSize() + int64_t{slot} * FDiskRecordBufferSize;
    if (slot >= FRecordsPerPage || offset + FDiskRecordBufferSize > FPageDataSize)
        throw EQVLException(
            10547, msg::RowsLoadingFromDisk,
            {LTableData->GetTableName(), offset, FDiskRecordBufferSize, pageNo, -1});
    {
        // A free slot is refused before anything is written.
        TQVLPageHandle page = GetRowPage(SessionID, pageNo, false);
        if (IsSlotFree(*page, slot))
            throw EQVLException(50108, msg::RowsRecordDeleted,
                                {LTableData->GetTableName(), pageNo, slot});
        page.Put();
    }
    // Building the row may write items, and this happens between the two fetches of the page, with
    // no handle to the row page held. The page is then fetched again for the change.
    RecordBufferToDiskRecord(SessionID, RecordBuffer, Kept);
    TQVLPageHandle page = GetRowPage(SessionID, pageNo, true);
    std::memcpy(page->GetPageData() + offset, Row(),
                static_cast<size_t>(FDiskRecordBufferSize));
    page.Put();
}

void TQVLDiskRecordManager::UpdateLargeRow(const uint8_t* RecordBuffer,
                                           const TQVLRecordID& RecordID, int32_t SessionID,
                                           const TQVLRecordID* Kept) {
    // The row is written over its existing chain. Its stored size is fixed, so the chain needs no
    // more and no fewer pages than before, and the page headers keep their links.
    RecordBufferToDiskRecord(SessionID, RecordBuffer, Kept);
    const int32_t s = FDiskRecordBufferSize;
    int32_t current = RecordID.PageNo;
    int64_t done = 0;
    int32_t pagesWritten = 0;
    while (done < s) {
        TQVLPageHandle page = GetRowPage(SessionID, current, true);
        const int64_t size = std::min<int64_t>(FPageDataSize, s - done);
        std::memcpy(page->GetPageData(), Row() + done, static_cast<size_t>(size));
        done += size;
        ++pagesWritten;
        const int32_t next = page->GetPageHeader().NextPageNo;
        page.Put();
        // The chain ended while bytes of the row are left. With 10000 bytes on pages of 4000, a
        // second page that ends the chain leaves done at 8000.
        if (done < s && next == -1)
            throw EQVLException(
                50107, msg::RowsDamagedChain,
                {LTableData->GetTableName(), current, pagesWritten, done, int64_t{s}});
        current = next;
    }
}

bool TQVLDiskRecordManager::DeleteRecord(TQVLRecordID& RecordID, int32_t SessionID) {
    TRowScope row(*this, TRowScope::rsChange);
    FTablePageMapsManager->ReleaseRun();
    // The words of the row's items and of its page are mostly on one table PFS page.
    TQVLTablePageMapsManager::TAddScope words(*FTablePageMapsManager);
    // Items go before the row, because the references to them exist only in the stored row. Once
    // its slot is free, ReadDiskRecord would refuse to read it.
    if (FieldDefs().GetVarcharOrBLOBFieldsExists()) {
        // A statement that deletes the rows it reads has this one in the reader's buffer.
        if (!TakeReadRow(SessionID, RecordID)) ReadDiskRecord(SessionID, RecordID, Row());
        DeleteDataItems(SessionID, nullptr);
    }
    if (FLargeRows)
        DeleteLargeRow(RecordID, SessionID);
    else
        DeleteSmallRow(RecordID, SessionID);
    return true;
}

void TQVLDiskRecordManager::DeleteSmallRow(const TQVLRecordID& RecordID, int32_t SessionID) {
    const int32_t pageNo = RecordID.PageNo;
    const int32_t slot = RecordID.PageItemNo;
    TQVLTablePageType code;
    uint16_t count = 0;
    // Under DeleteRecord's scope: the word of the row's page may be on the page its items'
    // words were just set on.
    FTablePageMapsManager->GetPageTypeAndRecordCount(SessionID, pageNo, code, count, true);
    // A count of 0 cannot belong to a page with a row to delete. It is refused here, before count
    // - 1 could wrap round to 65535.
    if (count == 0)
        throw EQVLException(10539, msg::RowsInvalidPageRecordCount,
                            {LTableData->GetTableName(), 0, FRecordsPerPage});
    if (count == TablePFSNoPage || code != tptRowStart)
        throw EQVLException(10540, msg::RowsInvalidPageRecordCount,
                            {LTableData->GetTableName(), int32_t{count}, FRecordsPerPage});
    // The range test comes first, since IsSlotFree would read outside the bitmap for a slot that
    // is too large.
    TQVLPageHandle page = GetRowPage(SessionID, pageNo, true);
    // A free slot is refused: counting it down would lose a row of the page.
    if (slot >= FRecordsPerPage || IsSlotFree(*page, slot))
        throw EQVLException(50108, msg::RowsRecordDeleted,
                            {LTableData->GetTableName(), pageNo, slot});
    const int32_t used = UsedSlots(*page);
    if (used != count)
        throw EQVLException(50106, msg::RowsSlotBitmapMismatch,
                            {pageNo, LTableData->GetTableName(), used, int32_t{count}});
    // The last row takes its page with it, out of the maps and then out of the table, so a page
    // does not stay behind as a row page without rows. The handle is put back before the page is
    // removed.
    if (count == 1) {
        page.Put();
        FTablePageMapsManager->RemovePage(SessionID, pageNo, tptRowStart);
        LTableData->RemovePage(SessionID, pageNo, dbstRow, State());
        return;
    }
    uint8_t* data = page->GetPageData();
    // Setting the bit is the whole deletion on the page. The row's bytes stay in the slot, but
    // readers test the bit first and do not see them.
    data[slot / 8] = static_cast<uint8_t>(data[slot / 8] | (1 << (slot % 8)));
    page.Put();
    FTablePageMapsManager->SetPageRecordCount(SessionID, pageNo, tptRowStart,
                                              static_cast<uint16_t>(count - 1));
}

void TQVLDiskRecordManager::DeleteLargeRow(const TQVLRecordID& RecordID, int32_t SessionID) {
    const int32_t first = RecordID.PageNo;
    TQVLTablePageType code;
    uint16_t count = 0;
    FTablePageMapsManager->GetPageTypeAndRecordCount(SessionID, first, code, count);
    if (count != 1 || code != tptRowStart)
        throw EQVLException(10541, msg::RowsInvalidPageRecordCount,
                            {LTableData->GetTableName(), int32_t{count}, FRecordsPerPage});
    // The whole chain is checked before any page goes.
    std::vector<int32_t> chain;
    int64_t passed = 0;
    for (int32_t current = first; current != -1;) {
        // This bound also ends a chain that loops. For 10000 bytes on pages of 4000 three pages
        // bring passed to 12000; a fourth page fails here, and a chain of two stops at 8000 and
        // fails below with 50107.
        if (passed >= FDiskRecordBufferSize)
            throw EQVLException(
                10542, msg::RowsInvalidDataSize,
                {passed, int64_t{FDiskRecordBufferSize}, LTableData->GetTableName(), current});
        int32_t next;
        try {
            TQVLPageHandle page = GetRowPage(SessionID, current, false);
            next = page->GetPageHeader().NextPageNo;
            page.Put();
        } catch (const EQVLException&) {
            // The original error is replaced by one that names the row's first page, the page that
            // could not be read and how far the walk had come.
            throw EQVLException(
                10543, msg::RowsCannotRemovePage,
                {LTableData->GetTableName(), first, current, passed, FDiskRecordBufferSize});
        }
        chain.push_back(current);
        passed += FPageDataSize;
        current = next;
    }
    if (passed < FDiskRecordBufferSize)
        throw EQVLException(50107, msg::RowsDamagedChain,
                            {LTableData->GetTableName(), chain.back(),
                             static_cast<int32_t>(chain.size()), passed,
                             int64_t{FDiskRecordBufferSize}});
    for (size_t i = 0; i < chain.size(); ++i) {
        // The type given to the maps must be the one the page was added with: the first page
        // starts the row, the others continue it.
        FTablePageMapsManager->RemovePage(SessionID, chain[i],
                                          i == 0 ? tptRowStart : tptRowContinue);
        LTableData->RemovePage(SessionID, chain[i], dbstRow, State());
    }
}

// ---- Navigation and record numbers -------------------------------------------------------------

bool TQVLDiskRecordManager::IsRowPage(int32_t SessionID, int32_t PageNo, uint16_t* Count) {
    auto& maps = *FTablePageMapsManager;
    // The division gives the number of the table PFS page that would hold this page's entry;
    // beyond the last one there is nothing to ask. Count is not written in that case, so callers
    // set it to 0 beforehand.
    if (PageNo < 0 || PageNo / maps.GetPFSItemsPerPage() >= maps.GetTablePFSPageCount())
        return false;
    TQVLTablePageType code;
    uint16_t count = 0;
    maps.GetPageTypeAndRecordCount(SessionID, PageNo, code, count);
    if (Count != nullptr) *Count = count;
    return code == tptRowStart && count != 0 && count != TablePFSNoPage;
}

void TQVLDiskRecordManager::CheckSlotCount(const TQVLPage& Page, int32_t PageNo,
                                           uint16_t Count) const {
    // The error 50106 raised here is the one ReadRecordChecked passes on instead of turning it
    // into a failed step, so damage is not mistaken for a missing row.
    const int32_t used = UsedSlots(Page);
    if (used != Count)
        throw EQVLException(50106, msg::RowsSlotBitmapMismatch,
                            {PageNo, LTableData->GetTableName(), used, int32_t{Count}});
}

TQVLGetRecordResult TQVLDiskRecordManager::EnterRowPage(int32_t SessionID, int32_t PageNo,
                                                        bool FromStart, TQVLRecordID& RecordID,
                                                        TQVLPageHandle* Keep) {
    // A large row has its page to itself and always sits at item 0, so the page need not be read
    // to find the slot.
    if (FLargeRows) {
        RecordID = {PageNo, 0};
        return grrOK;
    }
    uint16_t count = 0;
    // The result of the call is not needed, only the count. If the page turns out to be no row
    // page with an entry, count stays 0 and a page with used slots fails the check below.
    IsRowPage(SessionID, PageNo, &count);
    TQVLPageHandle page = GetRowPage(SessionID, PageNo, false);
    CheckSlotCount(*page, PageNo, count);
    const int32_t slot =
        FromStart ? LowestUsedSlot(*page, 0) : HighestUsedSlot(*page, FRecordsPerPage - 1);
    if (slot < 0) return grrError;
    RecordID = {PageNo, static_cast<uint16_t>(slot)};
    // The page goes to the caller still held, so that ReadDiskRecord can take the row from it
    // without fetching it again.
    if (Keep != nullptr) *Keep = std::move(page);
    return grrOK;
}

TQVLGetRecordResult TQVLDiskRecordManager::FirstRecord(int32_t SessionID, TQVLRecordID& RecordID,
                                                       TQVLPageHandle* Keep) {
    const int32_t pageNo = FTablePageMapsManager->GetFirstRowBeginPageNo(SessionID);
    if (pageNo < 0) return grrEOF;
    return EnterRowPage(SessionID, pageNo, true, RecordID, Keep);
}

TQVLGetRecordResult TQVLDiskRecordManager::LastRecord(int32_t SessionID, TQVLRecordID& RecordID,
                                                      TQVLPageHandle* Keep) {
    const int32_t pageNo = FTablePageMapsManager->GetLastRowBeginPageNo(SessionID);
    if (pageNo < 0) return grrBOF;
    return EnterRowPage(SessionID, pageNo, false, RecordID, Keep);
}

TQVLGetRecordResult TQVLDiskRecordManager::NextRecord(int32_t SessionID, TQVLRecordID& RecordID,
                                                      TQVLPageHandle* Keep) {
    const int32_t at = RecordID.PageNo;
    uint16_t count = 0;
    // First the rest of the current page is searched, then the maps are asked for the next row
    // page. Only the position is used, so this works when the row at RecordID has been deleted,
    // and also when its page is gone and IsRowPage says no.
    if (!FLargeRows && IsRowPage(SessionID, at, &count)) {
        TQVLPageHandle page = GetRowPage(SessionID, at, false);
        CheckSlotCount(*page, at, count);
        const int32_t slot = LowestUsedSlot(*page, int32_t{RecordID.PageItemNo} + 1);
        if (slot >= 0) {
            RecordID = {at, static_cast<uint16_t>(slot)};
            if (Keep != nullptr) *Keep = std::move(page);
            return grrOK;
        }
    }
    const int32_t pageNo = FTablePageMapsManager->GetNextRowBeginPageNo(SessionID, at);
    if (pageNo < 0) return grrEOF;
    return EnterRowPage(SessionID, pageNo, true, RecordID, Keep);
}

TQVLGetRecordResult TQVLDiskRecordManager::PriorRecord(int32_t SessionID, TQVLRecordID& RecordID,
                                                       TQVLPageHandle* Keep) {
    const int32_t at = RecordID.PageNo;
    uint16_t count = 0;
    // The same steps as NextRecord in the other direction. From slot 0 the search starts at -1,
    // finds nothing, and goes on to the row page before this one.
    if (!FLargeRows && IsRowPage(SessionID, at, &count)) {
        TQVLPageHandle page = GetRowPage(SessionID, at, false);
        CheckSlotCount(*page, at, count);
        const int32_t slot = HighestUsedSlot(*page, int32_t{RecordID.PageItemNo} - 1);
        if (slot >= 0) {
            RecordID = {at, static_cast<uint16_t>(slot)};
            if (Keep != nullptr) *Keep = std::move(page);
            return grrOK;
        }
    }
    const int32_t pageNo = FTablePageMapsManager->GetPriorRowBeginPageNo(SessionID, at);
    if (pageNo < 0) return grrBOF;
    return EnterRowPage(SessionID, pageNo, false, RecordID, Keep);
}

// ---- The scan's row page ----------------------------------------------------------------------

TQVLDiskRecordManager::TScanStamp
TQVLDiskRecordManager::ScanStamp(int32_t SessionID) const noexcept {
    // A stamp describes the state a page copy or a read row belongs to. The default one returned
    // in repair or without a cache is not valid, and nothing is kept or used under it.
    const TQVLTableCache* cache = LTableData->FCache.get();
    // Repair reads what it can, page by page. A session with pending changes reads its private
    // pages, which change without the shared count: their own count stands in the stamp.
    if (FRepair || cache == nullptr) return {};
    TScanStamp stamp;
    stamp.Valid = true;
    stamp.RowChanges = LTableData->GetRowChangeCount();
    stamp.SharedChanges = cache->GetSharedChangeCount();
    stamp.PrivateChanges =
        cache->GetActiveSessionID() == SessionID ? cache->GetPrivateChangeCount() : 0;
    stamp.State = State();
    return stamp;
}

// The entries are few, so a linear search does. A session has at most one, because KeepScanPage
// adds an entry just when this search finds none.
TQVLDiskRecordManager::TScanPage*
TQVLDiskRecordManager::SessionScanPage(TReaderCache& Cache, int32_t SessionID) noexcept {
    for (TScanPage& p : Cache.ScanPages)
        if (p.SessionID == SessionID) return &p;
    return nullptr;
}

// Returns the session's copy if it is of this page and nothing counted in the stamp has moved
// since it was taken. A change anywhere in the table discards it, even one on another page: the
// counts do not tell which page changed.
TQVLDiskRecordManager::TScanPage*
TQVLDiskRecordManager::TrustedScanPage(TReaderCache& Cache, int32_t SessionID, int32_t PageNo,
                                       const TScanStamp& Stamp) noexcept {
    // Large rows span pages of their own: nothing is copied of them.
    if (!Stamp.Valid || FLargeRows) return nullptr;
    TScanPage* p = SessionScanPage(Cache, SessionID);
    const bool trusted = p != nullptr && p->PageNo == PageNo && p->Data != nullptr &&
                         p->Stamp.Valid && p->Stamp.RowChanges == Stamp.RowChanges &&
                         p->Stamp.SharedChanges == Stamp.SharedChanges &&
                         p->Stamp.PrivateChanges == Stamp.PrivateChanges &&
                         p->Stamp.State == Stamp.State;
    return trusted ? p : nullptr;
}

void TQVLDiskRecordManager::KeepScanPage(TReaderCache& Cache, int32_t SessionID,
                                         const TQVLPage& Page, const TScanStamp& Stamp) noexcept {
    if (!Stamp.Valid || FLargeRows) return;
    TScanPage* entry = SessionScanPage(Cache, SessionID);
    if (entry == nullptr) {
        // Entries are replaced in turn once they are all taken. The marks of the previous
        // session's reads are reset, but its buffer is kept and reused, since it has the same
        // size.
        entry = &Cache.ScanPages[Cache.NextScanPage];
        Cache.NextScanPage = (Cache.NextScanPage + 1) % ScanPageCount;
        entry->SessionID = SessionID;
        entry->PageNo = -1;
        entry->LastCurrentPageNo = -1;
        entry->LastCurrentSlot = -1;
        entry->LastCurrentStamp = {};
    }
    if (entry->Data == nullptr) {
        // Without memory for a copy the scan goes on the checked way.
        entry->Data.reset(new (std::nothrow) uint8_t[FPageDataSize]);
        if (entry->Data == nullptr) {
            entry->PageNo = -1;
            return;
        }
    }
    // The whole data area is copied, bitmap included, so later steps can find and read rows
    // without the page. Number and stamp are set after the bytes they describe.
    std::memcpy(entry->Data.get(), Page.GetPageData(), FPageDataSize);
    entry->PageNo = Page.GetPageNo();
    entry->Stamp = Stamp;
}

// Inlined into ReadOnScanCopy, its only caller, where it runs for every row of a scan.
__attribute__((always_inline)) inline bool
TQVLDiskRecordManager::ReadFixedFieldsOfCopy(TReaderCache& Cache, TQVLNavigationInfo& Info,
                                             const uint8_t* Stored) {
    // A short way for selections made up of fixed-size fields. The tests that can return false
    // come before anything is written, so on false the caller can load the row the usual way.
    const TQVLFieldDefs& defs = FieldDefs();
    const TReadPlan& plan = Cache.Plan;
    // Rows without items are copied whole the usual way; a plan not made for the definitions as
    // they stand is made there.
    const uint64_t serial = defs.GetLayoutSerial();
    if (!defs.GetVarcharOrBLOBFieldsExists() || plan.Defs != &defs || plan.Serial != serial ||
        serial == 0)
        return false;
    const std::vector<int32_t>& nos = Info.ReadFields->FieldNos;
    const size_t count = plan.Fields.size();
    // The cast turns a negative number into a very large one, so a single comparison catches both
    // ends of the range.
    for (const int32_t n : nos)
        if (static_cast<size_t>(n) >= count || !plan.Fields[static_cast<size_t>(n)].Fixed)
            return false;
    // The stored row goes to the read's row as on the usual way: a change of the row next takes
    // it from there (TakeReadRow).
    Cache.ReadRowStamp.Valid = false;
    std::memcpy(Cache.Row.data(), Stored, static_cast<size_t>(FDiskRecordBufferSize));
    uint8_t* record = Info.RecordBuffer;
    CopyRowBytes(record, Stored, static_cast<size_t>(plan.BitmapBytes));
    for (const int32_t n : nos) {
        const TReadPlan::TField& f = plan.Fields[static_cast<size_t>(n)];
        if ((record[f.NullByte] & f.NullMask) != 0)
            std::memset(record + f.MemoryOffset, 0, static_cast<size_t>(f.Size));
        else
            CopyRowBytes(record + f.MemoryOffset, Stored + f.DiskOffset,
                         static_cast<size_t>(f.Size));
    }
    return true;
}

// Serves a step forward or a repeated read from the copied page, with no page fetch and no search
// in the maps. It returns false with Info untouched whenever a condition is missing, and
// ReadRecordChecked then does the whole job.
bool TQVLDiskRecordManager::ReadOnScanCopy(TQVLNavigationInfo& Info) {
    const TQVLGetRecordMode mode = Info.GetRecordMode;
    // Starts from the ends, backward steps and large rows are left to the checked way. So are
    // reads inside a running operation of this manager, and threads whose last used cache is not
    // bound to it: nothing is bound here.
    if ((mode != grmNext && mode != grmCurrent) || Info.FirstPosition || Info.LastPosition ||
        FLargeRows || tRowOwner == this || tSerials[tLastCache] != FSerial)
        return false;
    TReaderCache& cache = *tCaches[tLastCache];
    const int32_t session = Info.SessionID;
    const TQVLRecordID at = Info.RecordID;
    const TScanPage* page = SessionScanPage(cache, session);
    if (page == nullptr || page->PageNo != at.PageNo || page->Data == nullptr ||
        !page->Stamp.Valid || FRepair)
        return false;
    // The stamp the checked way would take first (ScanStamp), compared where it is read: the
    // copy is used under the same trust.
    const TQVLTableCache* tableCache = LTableData->FCache.get();
    if (tableCache == nullptr || page->Stamp.RowChanges != LTableData->GetRowChangeCount() ||
        page->Stamp.SharedChanges != tableCache->GetSharedChangeCount() ||
        page->Stamp.PrivateChanges != (tableCache->GetActiveSessionID() == session
                                           ? tableCache->GetPrivateChangeCount()
                                           : 0) ||
        page->Stamp.State != State())
        return false;
    const uint8_t* bitmap = page->Data.get();
    const auto used = [&](int32_t Slot) { return ((bitmap[Slot / 8] >> (Slot % 8)) & 1) == 0; };
    int32_t slot = -1;
    if (mode == grmCurrent) {
        // The slot is tested against FRecordsPerPage before its bit is read, since it comes from
        // the caller.
        if (at.PageItemNo < FRecordsPerPage && used(at.PageItemNo)) slot = at.PageItemNo;
    } else {
        // With a bitmap byte of 0xD0 and the scan on slot 3, bit 4 is set, so slot 4 is free and
        // skipped; bit 5 is clear and slot 5 is the next row. With a 5-byte bitmap and 100-byte
        // rows it is read at offset 505.
        for (int32_t i = int32_t{at.PageItemNo} + 1; i < FRecordsPerPage; ++i)
            if (used(i)) {
                slot = i;
                break;
            }
    }
    // A row gone, or the end of the page: the checked way answers or moves on.
    if (slot < 0) return false;
    tUses[tLastCache] = ++tClock;
    const TQVLRecordID id{at.PageNo, static_cast<uint16_t>(slot)};
    const int32_t s = FDiskRecordBufferSize;
    const uint8_t* stored = page->Data.get() + BitmapSize() + int64_t{slot} * s;
    // Result and position are set before the row is loaded. If LoadRecord throws, Info already
    // names the row that could not be loaded.
    Info.GetRecordResult = grrOK;
    Info.RecordID = id;
    if (Info.ReadFields != nullptr && ReadFixedFieldsOfCopy(cache, Info, stored)) {
        Count(FScanCopyReads);
        // No TRowScope is opened on this branch, so the mark that makes GetDiskRecordBuffer return
        // this row is set by hand.
        cache.RowLast = true;
    } else {
        TRowScope row(*this, cache);
        LoadRecord(cache, Info, id, [&] {
            Count(FScanCopyReads);
            std::memcpy(Row(), stored, static_cast<size_t>(s));
        });
    }
    // Recorded after the load has succeeded, so TakeReadRow does not hand out a row whose read
    // failed. The copy's stamp is used because the bytes come from that copy.
    cache.ReadRowID = id;
    cache.ReadRowSession = session;
    cache.ReadRowStamp = page->Stamp;
    return true;
}

void TQVLDiskRecordManager::GetRecordBuffer(TQVLNavigationInfo& Info) {
    if (!ReadOnScanCopy(Info)) ReadRecordChecked(Info);
}

// Kept out of GetRecordBuffer, so that a step on the scan's copy does not pay for its frame.
[[gnu::noinline]] void TQVLDiskRecordManager::ReadRecordChecked(TQVLNavigationInfo& Info) {
    // Reads the row Info asks for in three stages: find its id, publish result and id in Info,
    // then load it. A move that ends at either end of the rows, or fails, returns without loading
    // and leaves Info.RecordID as it was.
    TRowScope row(*this, TRowScope::rsRead);
    TReaderCache& cache = row.Read() != nullptr ? *row.Read() : ReaderCache();
    const int32_t session = Info.SessionID;
    TQVLRecordID id = Info.RecordID;
    TQVLGetRecordResult result = grrError;
    // Taken before any page is read, so that a copy kept under it is never newer than it. A
    // read of the current row by a session that keeps no copy (a lookup, a read in index order)
    // neither uses nor takes one, and needs none.
    const bool currentRead =
        !Info.FirstPosition && !Info.LastPosition && Info.GetRecordMode == grmCurrent;
    const TScanStamp stamp =
        currentRead && (FLargeRows || SessionScanPage(cache, session) == nullptr)
            ? TScanStamp{}
            : ScanStamp(session);
    // The stamp the row read here is kept under, for a change of the same row that follows.
    const TScanStamp rowStamp = stamp.Valid ? stamp : ScanStamp(session);
    // The session's trusted copy of the row page the row read stands on, when it has one.
    const TScanPage* scan = nullptr;
    // The row page a move lands on, held until its row is read.
    TQVLPageHandle held;
    // A move landed on a row page the read fetched: its copy is kept for the next steps.
    bool moved = false;
    try {
        if (Info.FirstPosition) {
            // Before the first row there is no current row and nothing earlier; a step forward
            // gives the first one. The flag is cleared once a row is found, so a failed step can
            // be repeated from the same place.
            result = Info.GetRecordMode == grmCurrent ? grrError
                     : Info.GetRecordMode == grmPrior ? grrBOF
                                                      : FirstRecord(session, id, &held);
            if (result == grrOK) Info.FirstPosition = false;
            moved = true;
        } else if (Info.LastPosition) {
            // The mirror of the case above: past the last row a step forward is the end, and a
            // step back gives the last row.
            result = Info.GetRecordMode == grmCurrent ? grrError
                     : Info.GetRecordMode == grmNext  ? grrEOF
                                                      : LastRecord(session, id, &held);
            if (result == grrOK) Info.LastPosition = false;
            moved = true;
        } else if (const TScanPage* at = TrustedScanPage(cache, session, id.PageNo, stamp)) {
            // The page is the row page it was when the copy was taken: its place in the maps,
            // its slot count and its bitmap were checked then and have not changed since.
            const uint8_t* bitmap = at->Data.get();
            const auto used = [&](int32_t Slot) {
                return ((bitmap[Slot / 8] >> (Slot % 8)) & 1) == 0;
            };
            int32_t slot = -1;
            if (Info.GetRecordMode == grmCurrent) {
                slot = id.PageItemNo < FRecordsPerPage && used(id.PageItemNo) ? id.PageItemNo : -1;
                result = slot >= 0 ? grrOK : grrError;
            } else if (Info.GetRecordMode == grmNext) {
                for (int32_t i = int32_t{id.PageItemNo} + 1; i < FRecordsPerPage && slot < 0; ++i)
                    if (used(i)) slot = i;
                // The copy has no further row, so the maps name the next row page. It is checked
                // by EnterRowPage and held, and since moved is set it becomes the session's new
                // copy below.
                if (slot < 0) {
                    const int32_t pageNo =
                        FTablePageMapsManager->GetNextRowBeginPageNo(session, id.PageNo);
                    result = pageNo < 0 ? grrEOF : EnterRowPage(session, pageNo, true, id, &held);
                    moved = true;
                }
            } else {
                // The slot is capped at the number of slots before stepping back, so a number that
                // is too large starts at the last slot instead of reading past the bitmap.
                for (int32_t i = std::min<int32_t>(id.PageItemNo, FRecordsPerPage) - 1;
                     i >= 0 && slot < 0; --i)
                    if (used(i)) slot = i;
                if (slot < 0) {
                    const int32_t pageNo =
                        FTablePageMapsManager->GetPriorRowBeginPageNo(session, id.PageNo);
                    result = pageNo < 0 ? grrBOF : EnterRowPage(session, pageNo, false, id, &held);
                    moved = true;
                }
            }
            if (slot >= 0) {
                id.PageItemNo = static_cast<uint16_t>(slot);
                result = grrOK;
                scan = at;
            }
        } else {
            // The current row is read again only while it still exists.
            result = Info.GetRecordMode == grmCurrent
                         ? (RowExists(session, id, &held) ? grrOK : grrError)
                     : Info.GetRecordMode == grmNext ? NextRecord(session, id, &held)
                                                     : PriorRecord(session, id, &held);
            moved = Info.GetRecordMode != grmCurrent;
            // A read of another row of the page the last read of a current row met copies the
            // page (a session that never stepped has no entry and copies nothing), unless rows
            // changed in between: a statement that changes each row it reads (a DELETE or UPDATE
            // of a range) would copy the page for every row and never use a copy.
            TScanPage* entry = stamp.Valid && !moved ? SessionScanPage(cache, session) : nullptr;
            if (entry != nullptr) {
                // Reading slot 2 and then slot 5 of page 7 as current rows under an equal stamp
                // sets moved, and page 7 is copied. Reading slot 2 twice does not, and neither
                // does a change in between.
                moved = entry->LastCurrentPageNo == id.PageNo &&
                        entry->LastCurrentSlot != int32_t{id.PageItemNo} &&
                        SameStamp(entry->LastCurrentStamp, stamp);
                entry->LastCurrentPageNo = id.PageNo;
                entry->LastCurrentSlot = id.PageItemNo;
                entry->LastCurrentStamp = stamp;
            }
        }
    } catch (const EQVLException& e) {
        // Damage is reported, never taken for the end of the rows.
        if (e.NativeError() == 50106) throw;
        result = grrError;
    }
    Info.GetRecordResult = result;
    if (result != grrOK) return;
    Info.RecordID = id;
    LoadRecord(cache, Info, id, [&] {
        if (scan != nullptr) {
            Count(FScanCopyReads);
            const int32_t s = FDiskRecordBufferSize;
            std::memcpy(Row(), scan->Data.get() + BitmapSize() + int64_t{id.PageItemNo} * s,
                        static_cast<size_t>(s));
        } else {
            // The copy is made before ReadDiskRecord, which takes the handle over and releases the
            // page. The number is compared because held may be empty or belong to another page
            // than the row.
            if (moved && held && held->GetPageNo() == id.PageNo)
                KeepScanPage(cache, session, *held, stamp);
            ReadDiskRecord(session, id, Row(), &held);
        }
    });
    cache.ReadRowID = id;
    cache.ReadRowSession = session;
    cache.ReadRowStamp = rowStamp;
}

bool TQVLDiskRecordManager::TakeReadRow(int32_t SessionID, const TQVLRecordID& RecordID) noexcept {
    // Looks for a cache without binding one: a thread that has not read through this manager has
    // no row to offer. A false result costs the caller one normal read and is not an error.
    const TReaderCache* cache = BoundReaderCache();
    if (cache == nullptr || !cache->ReadRowStamp.Valid || cache->ReadRowSession != SessionID ||
        cache->ReadRowID.PageNo != RecordID.PageNo ||
        cache->ReadRowID.PageItemNo != RecordID.PageItemNo ||
        cache->Row.size() < static_cast<size_t>(FDiskRecordBufferSize))
        return false;
    // The pages stand as the read found them while no change was published or forgotten, the
    // session took no page for a change and the table's state stayed. The count of row changes
    // is left out: the table counts the deletion before it asks for it.
    const TScanStamp now = ScanStamp(SessionID);
    const TScanStamp& then = cache->ReadRowStamp;
    if (!now.Valid || now.SharedChanges != then.SharedChanges ||
        now.PrivateChanges != then.PrivateChanges || now.State != then.State)
        return false;
    Count(FReadRowTakes);
    // Copies the row from the read's buffer into the one the running change works on, as
    // ReadDiskRecord would have filled it.
    std::memcpy(Row(), cache->Row.data(), static_cast<size_t>(FDiskRecordBufferSize));
    return true;
}

// ReadRow fills Row() with the stored row, from the scan's copy or from the page, and the common
// part turns it into the caller's record. Both happen inside one try, so failures of either are
// reported in the same way.
template <typename TReadRow>
void TQVLDiskRecordManager::LoadRecord(TReaderCache& Cache, TQVLNavigationInfo& Info,
                                       const TQVLRecordID& ID, const TReadRow& ReadRow) {
    const TQVLFieldDefs& defs = FieldDefs();
    const bool items = defs.GetVarcharOrBLOBFieldsExists();
    try {
        ReadRow();
        if (items) {
            DiskRecordToRecordBuffer(Info.SessionID, Info.RecordBuffer, Info.ReadFields, defs,
                                     ReadPlanFor(Cache, defs));
        } else {
            // Without varchar and BLOB fields the stored row is copied as it stands, whatever
            // selection was given. The smaller of the two sizes bounds the copy, so neither buffer
            // is overrun.
            std::memcpy(Info.RecordBuffer, Row(),
                        static_cast<size_t>(std::min(FDiskRecordBufferSize, FRecordBufferSize)));
        }
    } catch (const EQVLException&) {
        // The inner error is replaced by one that names table, session and row. Its code tells
        // whether the table has item fields, 10519, or not, 10518.
        throw EQVLException(
            items ? 10519 : 10518, msg::RowsErrorLoadingRecord,
            {LTableData->GetTableName(), Info.SessionID, ID.PageNo, int32_t{ID.PageItemNo}});
    }
}

bool TQVLDiskRecordManager::RereadRecord(TQVLNavigationInfo& Info) {
    // Reads the same row again without moving. The result stands at grrError until the load has
    // succeeded, so a missing row and an exception both leave it there.
    TRowScope row(*this, TRowScope::rsRead);
    const int32_t session = Info.SessionID;
    const TQVLRecordID id = Info.RecordID;
    TQVLPageHandle held;
    Info.GetRecordResult = grrError;
    if (!RowExists(session, id, &held)) return false;
    LoadRecord(row.Read() != nullptr ? *row.Read() : ReadCache(), Info, id,
               [&] { ReadDiskRecord(session, id, Row(), &held); });
    Info.GetRecordResult = grrOK;
    return true;
}

bool TQVLDiskRecordManager::IsRecordExists(TQVLRecordID& RecordID, int32_t SessionID) {
    return RowExists(SessionID, RecordID, nullptr);
}

bool TQVLDiskRecordManager::RowExists(int32_t SessionID, const TQVLRecordID& RecordID,
                                      TQVLPageHandle* Keep) {
    // The tests go from cheap to costly: the table's count, the page's entry in the maps, the slot
    // range, and the page itself at the end. For a small row that exists, the page can be handed
    // to the caller through Keep.
    if (GetRecordCount() == 0) return false;
    if (!IsRowPage(SessionID, RecordID.PageNo)) return false;
    if (FLargeRows) {
        TQVLTablePageType code;
        uint16_t count = 0;
        FTablePageMapsManager->GetPageTypeAndRecordCount(SessionID, RecordID.PageNo, code, count);
        // A large row is named by its first page and item 0. Another item number names no row,
        // even if the page starts one.
        return count == 1 && RecordID.PageItemNo == 0;
    }
    if (RecordID.PageItemNo >= FRecordsPerPage) return false;
    TQVLPageHandle page = GetRowPage(SessionID, RecordID.PageNo, false);
    if (IsSlotFree(*page, RecordID.PageItemNo)) return false;
    if (Keep != nullptr) *Keep = std::move(page);
    return true;
}

int64_t TQVLDiskRecordManager::GetRecordCount() {
    return FTablePageMapsManager->GetRecordCount();
}

void TQVLDiskRecordManager::Empty(int32_t SessionID) {
    FTablePageMapsManager->Empty(SessionID);
}

void TQVLDiskRecordManager::EndAddRun() noexcept {
    // Drops the run that was waiting for the next AddRecord as well as the one the maps still
    // hold, so later inserts start without either.
    FAddRun = nullptr;
    if (FTablePageMapsManager) FTablePageMapsManager->ReleaseRun();
}

int64_t TQVLDiskRecordManager::GetRecNoByRecordID(const TQVLRecordID& RecordID, int32_t SessionID) {
    // The base is the number of rows on earlier pages. With 39 of them and slots 0, 2 and 3 used
    // here, slot 2 is the second row of its page, and the result is 39 + 2 = 41. Numbers start at
    // 1, and -1 says that the maps gave no base.
    const int64_t base = FTablePageMapsManager->GetRecNoByRecordID(SessionID, RecordID);
    if (base < 0) return -1;
    if (FLargeRows) return base + 1;
    TQVLPageHandle page = GetRowPage(SessionID, RecordID.PageNo, false);
    int64_t count = 0;
    for (int32_t i = 0; i < FRecordsPerPage; ++i) {
        if (IsSlotFree(*page, i)) continue;
        ++count;
        if (i >= RecordID.PageItemNo) break;
    }
    return base + count;
}

int64_t TQVLDiskRecordManager::GetApproximateRecNo(const TQVLRecordID& RecordID,
                                                   int32_t SessionID) {
    // The number of the first row on the same page, found without reading the page. In the example
    // of 39 earlier rows it is 40 for every row of that page.
    const int64_t base = FTablePageMapsManager->GetRecNoByRecordID(SessionID, RecordID);
    return base < 0 ? -1 : base + 1;
}

TQVLRecordID TQVLDiskRecordManager::GetRecordIDByRecNo(int64_t RecNo, int32_t SessionID) {
    // The inverse of GetRecNoByRecordID. The maps count from 0, and the item number they return is
    // a position among the used slots, not a slot. Record 41 is asked for as 40 and comes back as
    // position 1; with slots 0, 2 and 3 used that is slot 2.
    TQVLRecordID id = FTablePageMapsManager->GetRecordIDByRecNo(SessionID, RecNo - 1);
    if (id.PageNo == -1 || FLargeRows) return {id.PageNo, 0};
    TQVLPageHandle page = GetRowPage(SessionID, id.PageNo, false);
    int32_t seen = 0;
    for (int32_t i = 0; i < FRecordsPerPage; ++i) {
        if (IsSlotFree(*page, i)) continue;
        if (seen++ == id.PageItemNo) return {id.PageNo, static_cast<uint16_t>(i)};
    }
    // The page has fewer used slots than the position taken from the maps requires, so no row is
    // named.
    return {-1, 0xFFFF};
}

void TQVLDiskRecordManager::LoadTablePFSMapFromStream(TStream& Stream) {
    FTablePageMapsManager->LoadFileFromStream(Stream);
}

void TQVLDiskRecordManager::SaveTablePFSMapToStream(TStream& Stream) {
    FTablePageMapsManager->SaveFileToStream(Stream);
}

} // namespace qvl
