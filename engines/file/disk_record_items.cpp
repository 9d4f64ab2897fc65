// The data items of a disk table's varchar and BLOB values: small item pages with their item
// map, large item chains, and the field values they hold.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "codec/compression.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "engines/file/disk_record_manager.h"
#include "platform/endian.h"
#include "storage/page/page.h"
#include "storage/page/page_manager.h"
#include "storage/schema/field_defs.h"
#include "storage/table/table_data.h"

namespace qvl {

namespace {

TQVLDataItemHeader LoadItemHeader(const uint8_t* At) noexcept {
    return {LoadLE<int32_t>(At), LoadLE<int64_t>(At + 4), LoadLE<int64_t>(At + 12)};
}

void StoreItemHeader(uint8_t* At, const TQVLDataItemHeader& H) noexcept {
    StoreLE<int32_t>(At, H.NumBlocks);
    StoreLE<int64_t>(At + 4, H.UncompressedSize);
    StoreLE<int64_t>(At + 12, H.DataSize);
}

void SetChain(TQVLPage& Page, int32_t NextPageNo, int32_t ObjectID, uint16_t PageType) {
    TQVLDiskPageHeader header = Page.GetPageHeader();
    header.NextPageNo = NextPageNo;
    header.ObjectID = ObjectID;
    header.PageType = PageType;
    Page.SetPageHeader(header);
}

// A block of the shared memory manager, freed when it goes out of scope unless released.
class TMemBlock {
public:
    TMemBlock() = default;
    explicit TMemBlock(int64_t Size)
        : FP(Size > 0 ? static_cast<uint8_t*>(SharedMemoryManager().GetMem(Size)) : nullptr) {}
    ~TMemBlock() {
        try {
            if (FP != nullptr) SharedMemoryManager().FreeAndNilMem(FP);
        } catch (...) {
        }
    }
    TMemBlock(const TMemBlock&) = delete;
    TMemBlock& operator=(const TMemBlock&) = delete;
    uint8_t* Get() const noexcept { return FP; }
    uint8_t* Release() noexcept { return std::exchange(FP, nullptr); }

private:
    uint8_t* FP = nullptr;
};

// Bytes of a varchar value in its slot with its terminator, never past the slot.
int32_t VarcharLength(const uint8_t* Slot, int32_t SlotSize, bool Wide, bool& Terminated) {
    const int32_t unit = Wide ? 2 : 1;
    const int32_t room = SlotSize / unit * unit - unit;
    if (!Wide) {
        // One byte a character: the terminator is the first zero byte of the slot.
        const void* zero = room >= 0 ? std::memchr(Slot, 0, static_cast<size_t>(room) + 1) : nullptr;
        Terminated = zero != nullptr;
        return zero != nullptr ? static_cast<int32_t>(static_cast<const uint8_t*>(zero) - Slot) + 1
                               : std::max(room, 0) + 1;
    }
    for (int32_t i = 0; i <= room; i += unit) {
        if (Slot[i] == 0 && (!Wide || Slot[i + 1] == 0)) {
            Terminated = true;
            return i + unit;
        }
    }
    Terminated = false;
    return std::max(room, 0) + unit;
}

} // namespace

namespace {

// What a walk of an item map keeps: one bit per item id up to the highest id of the map (a
// duplicate id is a damaged map), and the bytes of all items.
struct TItemsMapWalk {
    uint64_t Seen[65536 / 64];
    size_t Words = 0;
    int64_t DataBytes = 0;
};

// Checks the item map of a small item page of PageDataSize data bytes, calling
// Each(Item, Offset) for every item in map order with the offset of its header; ErrorCode for
// a count of 0, 50109 for a damaged map.
template <typename F>
void WalkItemsMap(int32_t ErrorCode, const TQVLPage& Page, int32_t PageDataSize, TItemsMapWalk& W,
                  F&& Each) {
    const int32_t pds = PageDataSize;
    const uint8_t* data = Page.GetPageData();
    const int32_t count = LoadLE<uint16_t>(data + pds - 2);
    if (count == 0) throw EQVLException(ErrorCode, msg::InvalidItemCount, {count});
    const auto fail = [&](int32_t Entry) {
        throw EQVLException(50109, msg::ItemsInvalidMap, {Page.GetPageNo(), count, Entry, pds});
    };
    if (4 * count + 2 > pds) fail(-1);
    const uint8_t* map = data + pds - 2 - 4 * count;
    // Ids are handed out from the lowest free one: only the words up to the highest are cleared.
    uint16_t highest = 0;
    for (int32_t i = 0; i < count; ++i)
        highest = std::max(highest, LoadLE<uint16_t>(map + 4 * i));
    W.Words = size_t{highest} / 64 + 1;
    std::memset(W.Seen, 0, W.Words * sizeof(uint64_t));
    // The items lie one after another from the page's start, each with its size in its header.
    int64_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
        const TQVLDataItem item{LoadLE<uint16_t>(map + 4 * i), LoadLE<uint16_t>(map + 4 * i + 2)};
        uint64_t& word = W.Seen[item.ItemID >> 6];
        const uint64_t bit = uint64_t{1} << (item.ItemID & 63);
        if (item.DataSize < DataItemHeaderSize || (word & bit) != 0) fail(i);
        word |= bit;
        if (offset + item.DataSize + 4 * int64_t{count} + 2 > pds) fail(i);
        if (LoadLE<int64_t>(data + offset + 12) != item.DataSize - DataItemHeaderSize) fail(i);
        Each(item, offset);
        offset += item.DataSize;
    }
    W.DataBytes = offset;
}

} // namespace

namespace {

uint16_t FirstFreeItemID(const TItemsMapWalk& W) noexcept {
    // count <= (pds - 2) / 4 < 65536: some id is free, past the cleared words at the latest.
    size_t w = 0;
    while (w < W.Words && W.Seen[w] == ~uint64_t{0})
        ++w;
    return static_cast<uint16_t>(w * 64 + (w < W.Words ? std::countr_one(W.Seen[w]) : 0));
}

} // namespace

void TQVLDiskRecordManager::ReadDataItemsMap(int32_t ErrorCode, const TQVLPage& Page,
                                             std::vector<TQVLDataItem>& Items,
                                             TItemsMapSummary* Summary) const {
    TItemsMapWalk walk;
    Items.clear();
    WalkItemsMap(ErrorCode, Page, FPageDataSize, walk,
                 [&](const TQVLDataItem& Item, int64_t) { Items.push_back(Item); });
    if (Summary == nullptr) return;
    Summary->DataBytes = walk.DataBytes;
    Summary->FirstFreeID = FirstFreeItemID(walk);
    Summary->Count = static_cast<int32_t>(Items.size());
}

void TQVLDiskRecordManager::SummarizeDataItemsMap(int32_t ErrorCode, const TQVLPage& Page,
                                                  TItemsMapSummary& Summary) const {
    TItemsMapWalk walk;
    int32_t count = 0;
    WalkItemsMap(ErrorCode, Page, FPageDataSize, walk,
                 [&](const TQVLDataItem&, int64_t) { ++count; });
    Summary.DataBytes = walk.DataBytes;
    Summary.FirstFreeID = FirstFreeItemID(walk);
    Summary.Count = count;
}

bool TQVLDiskRecordManager::KeptItemsMapSummary(const TQVLPage& Page,
                                                TItemsMapSummary& Summary) const {
    const TLastItemMap& kept = FLastItemMap;
    if (kept.PageNo != Page.GetPageNo() || kept.Map.empty()) return false;
    const int32_t pds = FPageDataSize;
    const uint8_t* data = Page.GetPageData();
    if (LoadLE<uint16_t>(data + pds - 2) != kept.Summary.Count ||
        static_cast<int64_t>(kept.Map.size()) > pds)
        return false;
    if (std::memcmp(data + pds - kept.Map.size(), kept.Map.data(), kept.Map.size()) != 0)
        return false;
    Summary = kept.Summary;
    return true;
}

void TQVLDiskRecordManager::KeepItemsMap(const TQVLPage& Page, const TItemsMapSummary& Summary,
                                         bool RunOnly) {
    FLastItemMap.PageNo = -1;
    // Ids in use other than 0 .. count - 1: the next free one needs the walk.
    if (Summary.FirstFreeID != Summary.Count) return;
    const size_t size = 4 * static_cast<size_t>(Summary.Count) + 2;
    if (size > FPageDataSize) return;
    const uint8_t* data = Page.GetPageData();
    if (RunOnly)
        FLastItemMap.Map.clear(); // an add outside the run walks the map again
    else
        FLastItemMap.Map.assign(data + FPageDataSize - size, data + FPageDataSize);
    FLastItemMap.Summary = Summary;
    FLastItemMap.PageNo = Page.GetPageNo();
}

void TQVLDiskRecordManager::AppendDataItemToMap(TQVLPage& Page, int32_t Count,
                                                const TQVLDataItem& Item) const {
    const int32_t pds = FPageDataSize;
    uint8_t* data = Page.GetPageData();
    // The map ends at the count word: the entries there move down by one entry.
    uint8_t* map = data + pds - 2 - 4 * (Count + 1);
    if (Count > 0) std::memmove(map, map + 4, static_cast<size_t>(4 * Count));
    StoreLE<uint16_t>(map + 4 * Count, Item.ItemID);
    StoreLE<uint16_t>(map + 4 * Count + 2, Item.DataSize);
    StoreLE<uint16_t>(data + pds - 2, static_cast<uint16_t>(Count + 1));
}

void TQVLDiskRecordManager::WriteDataItemsMap(TQVLPage& Page,
                                              const std::vector<TQVLDataItem>& Items,
                                              int32_t Kept) const {
    const int32_t pds = FPageDataSize;
    const int32_t count = static_cast<int32_t>(Items.size());
    uint8_t* data = Page.GetPageData();
    uint8_t* map = data + pds - 2 - 4 * count;
    // The map ends at the count word: the kept entries move down with its start.
    if (Kept > 0) std::memmove(map, data + pds - 2 - 4 * Kept, static_cast<size_t>(4 * Kept));
    for (int32_t i = Kept; i < count; ++i) {
        StoreLE<uint16_t>(map + 4 * i, Items[static_cast<size_t>(i)].ItemID);
        StoreLE<uint16_t>(map + 4 * i + 2, Items[static_cast<size_t>(i)].DataSize);
    }
    StoreLE<uint16_t>(data + pds - 2, static_cast<uint16_t>(count));
}

void TQVLDiskRecordManager::WriteDataItem(int32_t SessionID, const TQVLDataItemHeader& Header,
                                          TQVLRecordID& RecordID, bool IsVarchar,
                                          const uint8_t* Data) {
    const TQVLTablePageType code = IsVarchar ? tptVarchar : tptBLOB;
    const int32_t pds = FPageDataSize;
    const int64_t t = Header.DataSize + DataItemHeaderSize;
    auto& maps = *FTablePageMapsManager;
    if (t < pds - 6) {
        uint16_t free = 0;
        TQVLPageHandle map;
        // A page the run's earlier rows left is as they left it: its kind checked, its map's
        // summary the one the last append kept.
        const TQVLPage* held = maps.RunPage(code);
        TQVLPageHandle page =
            maps.GetPageForAddingNewData(SessionID, code, static_cast<int32_t>(t + 4), free, &map);
        const bool trusted = held != nullptr && page.Get() == held;
        const int32_t pageNo = page->GetPageNo();
        int32_t count = 0;
        uint16_t itemID = 0;
        int64_t offset = 0;
        int32_t newFree;
        TItemsMapSummary summary;
        if (free == TablePFSNoPage) {
            SetChain(*page, -1, LTableData->GetTableID(), PageTypeIDTableDataSmall);
            newFree = static_cast<int32_t>(pds - t - 6);
        } else {
            if (trusted && FLastItemMap.PageNo == pageNo) {
                summary = FLastItemMap.Summary;
            } else {
                CheckPage(*page, PageTypeIDTableDataSmall, 50105);
                if (!KeptItemsMapSummary(*page, summary))
                    SummarizeDataItemsMap(10535, *page, summary);
            }
            count = summary.Count;
            offset = summary.DataBytes;
            const int64_t room = pds - 2 - offset - 4 * static_cast<int64_t>(count);
            // The map, not the word, says how much room there is.
            if (room < t + 4) throw EQVLException(50109, msg::ItemsInvalidMap, {pageNo, count, -1, pds});
            itemID = summary.FirstFreeID;
            newFree = static_cast<int32_t>(room - t - 4);
        }
        uint8_t* at = page->GetPageData() + offset;
        StoreItemHeader(at, Header);
        if (Header.DataSize > 0)
            std::memcpy(at + DataItemHeaderSize, Data, static_cast<size_t>(Header.DataSize));
        AppendDataItemToMap(*page, count, {itemID, static_cast<uint16_t>(t)});
        const bool dense = count == 0 || summary.FirstFreeID == count;
        KeepItemsMap(*page, {offset + t, static_cast<uint16_t>(dense ? count + 1 : 0),
                             dense ? count + 1 : -1},
                     maps.RunPage(code) == page.Get());
        page.Put();
        maps.SetPageRecordCount(SessionID, pageNo, code, static_cast<uint16_t>(newFree), map.Get());
        map.Put();
        RecordID = {pageNo, itemID};
        return;
    }
    TQVLPageHandle page = maps.AddPage(SessionID, code);
    if (!page) throw EQVLException(11878, msg::NilPointerOccured);
    RecordID = {page->GetPageNo(), 0};
    int64_t done = 0;
    bool first = true;
    while (true) {
        const int32_t pageNo = page->GetPageNo();
        uint8_t* data = page->GetPageData();
        int64_t room = pds;
        if (first) {
            StoreItemHeader(data, Header);
            data += DataItemHeaderSize;
            room -= DataItemHeaderSize;
        }
        const int64_t size = std::min(room, Header.DataSize - done);
        if (size > 0) std::memcpy(data, Data + done, static_cast<size_t>(size));
        done += size;
        first = false;
        maps.SetPageRecordCount(SessionID, pageNo, code, 0);
        TQVLPageHandle next;
        if (done < Header.DataSize) next = maps.AddPage(SessionID, code);
        SetChain(*page, next ? next->GetPageNo() : -1, LTableData->GetTableID(),
                 PageTypeIDTableDataLarge);
        page.Put();
        if (!next) break;
        page = std::move(next);
    }
}

bool TQVLDiskRecordManager::SameStamp(const TScanStamp& A, const TScanStamp& B) noexcept {
    return A.Valid && B.Valid && A.RowChanges == B.RowChanges &&
           A.SharedChanges == B.SharedChanges && A.PrivateChanges == B.PrivateChanges &&
           A.State == B.State;
}

TQVLDiskRecordManager::TItemIndex*
TQVLDiskRecordManager::TrustedItemIndex(TReaderCache& Cache, int32_t SessionID, int32_t PageNo,
                                        const TScanStamp& Stamp) noexcept {
    if (!Stamp.Valid) return nullptr;
    const auto trusted = [&](const TItemIndex& X) {
        return X.PageNo == PageNo && X.SessionID == SessionID && SameStamp(X.Stamp, Stamp);
    };
    // Reads in the rows' own order meet one page many times in a row.
    if (TItemIndex& last = Cache.ItemIndexes[Cache.LastItemIndex]; trusted(last)) return &last;
    for (int32_t i = 0; i < ItemIndexCount; ++i)
        if (trusted(Cache.ItemIndexes[i])) {
            Cache.LastItemIndex = i;
            return &Cache.ItemIndexes[i];
        }
    return nullptr;
}

bool TQVLDiskRecordManager::FindIndexedItem(int32_t SessionID, int32_t PageNo,
                                            const TScanStamp& Stamp, uint16_t ItemID,
                                            TItemPlace& Place, const uint8_t** Copy) noexcept {
    if (ItemID >= IndexedItemIDs || !Stamp.Valid) return false;
    TReaderCache* cache = nullptr;
    try {
        cache = &ReadCache();
    } catch (...) {
        return false;
    }
    if (Copy != nullptr && !SameStamp(cache->LastCopyStamp, Stamp)) return false;
    TItemIndex* x = TrustedItemIndex(*cache, SessionID, PageNo, Stamp);
    if (x == nullptr || !x->Built || (Copy != nullptr && !x->Copied)) return false;
    x->LastUse = ++cache->ItemIndexClock;
    Place = ItemID < x->Places.size() ? x->Places[ItemID] : TItemPlace{};
    if (Copy != nullptr) *Copy = x->Data.get();
    Count(FIndexedItemReads);
    return true;
}

void TQVLDiskRecordManager::NoteItemPage(int32_t SessionID, const TQVLPage& Page,
                                         const TScanStamp& Stamp, uint16_t ItemID) noexcept {
    if (!Stamp.Valid) return;
    const int32_t pageNo = Page.GetPageNo();
    TReaderCache* cache = nullptr;
    try {
        cache = &ReadCache();
    } catch (...) {
        return;
    }
    TItemIndex* x = TrustedItemIndex(*cache, SessionID, pageNo, Stamp);
    if (x == nullptr) {
        // The entry used longest ago (an entry never used or no longer trusted first) takes the
        // page; its places' memory stays for the new page.
        const auto stale = [&](const TItemIndex& E) {
            return E.SessionID < 0 || !SameStamp(E.Stamp, Stamp);
        };
        x = &cache->ItemIndexes[0];
        for (TItemIndex& e : cache->ItemIndexes)
            if (stale(e) != stale(*x) ? stale(e) : e.LastUse < x->LastUse) x = &e;
        x->SessionID = SessionID;
        x->PageNo = pageNo;
        x->Stamp = Stamp;
        x->Built = false;
        x->Copied = false;
        x->LastItemID = ItemID;
        x->LastUse = ++cache->ItemIndexClock;
        return;
    }
    x->LastUse = ++cache->ItemIndexClock;
    if (x->Built || x->LastItemID == int32_t{ItemID}) return;
    x->LastItemID = ItemID;
    // The map passed its whole check: every entry lies within the page.
    const int32_t pds = FPageDataSize;
    const uint8_t* data = Page.GetPageData();
    const int32_t count = LoadLE<uint16_t>(data + pds - 2);
    const uint8_t* map = data + pds - 2 - 4 * count;
    uint16_t highest = 0;
    for (int32_t i = 0; i < count; ++i)
        highest = std::max(highest, LoadLE<uint16_t>(map + 4 * i));
    if (highest >= IndexedItemIDs) return;
    try {
        x->Places.assign(size_t{highest} + 1, TItemPlace{});
    } catch (...) {
        return;
    }
    uint16_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t id = LoadLE<uint16_t>(map + 4 * i);
        const uint16_t size = LoadLE<uint16_t>(map + 4 * i + 2);
        x->Places[id] = {offset, size, static_cast<uint16_t>(i)};
        offset = static_cast<uint16_t>(offset + size);
    }
    x->Built = true;
    // Without memory for a copy the reads fetch the page and use the places.
    if (x->Data == nullptr) x->Data.reset(new (std::nothrow) uint8_t[pds]);
    if (x->Data == nullptr) return;
    std::memcpy(x->Data.get(), data, static_cast<size_t>(pds));
    x->Copied = true;
    cache->LastCopyStamp = Stamp;
}

void TQVLDiskRecordManager::ReadDataItem(int32_t SessionID, const TQVLRecordID& RecordID,
                                         int64_t& Size, uint8_t*& Buffer,
                                         TQVLDataItemHeader& Header, bool IsVarchar,
                                         int64_t Capacity) {
    const TQVLDBStateType stateType = IsVarchar ? dbstVarchar : dbstBLOB;
    const int32_t pageNo = RecordID.PageNo;
    const int32_t pds = FPageDataSize;
    CheckItemPageNo(pageNo, 10248);
    // Taken before the page is fetched, as the scan's.
    const TScanStamp stamp = ScanStamp(SessionID);
    const bool given = Buffer != nullptr;
    const auto checkCapacity = [&](int64_t DataSize) {
        if (given && DataSize > Capacity)
            throw EQVLException(50114, msg::ItemsTooLargeForField, {DataSize, u"", Capacity});
    };
    // Copies the item at Offset of a small item page's Data out.
    const auto take = [&](const uint8_t* Data, int64_t Offset, uint16_t FoundSize) {
        const int64_t dataSize = FoundSize - DataItemHeaderSize;
        checkCapacity(dataSize);
        const uint8_t* at = Data + Offset;
        Header = LoadItemHeader(at);
        TMemBlock block(given ? 0 : dataSize);
        uint8_t* target = given ? Buffer : block.Get();
        if (dataSize > 0)
            std::memcpy(target, at + DataItemHeaderSize, static_cast<size_t>(dataSize));
        if (!given) Buffer = block.Release();
        Size = dataSize;
    };
    const auto notFound = [&] {
        return EQVLException(
            10549, msg::RowsErrorLoadingRecord,
            {LTableData->GetTableName(), SessionID, pageNo, int32_t{RecordID.PageItemNo}});
    };
    {
        // A page indexed with a copy under this stamp: it is the page it was when its whole map
        // passed its check and the copy was taken, so its type and table are those checked then.
        TItemPlace place;
        const uint8_t* copy = nullptr;
        if (FindIndexedItem(SessionID, pageNo, stamp, RecordID.PageItemNo, place, &copy)) {
            if (place.Size == 0) throw notFound();
            if (LoadLE<int64_t>(copy + place.Offset + 12) != place.Size - DataItemHeaderSize)
                throw EQVLException(50109, msg::ItemsInvalidMap,
                                    {pageNo, int32_t{LoadLE<uint16_t>(copy + pds - 2)},
                                     int32_t{place.Entry}, pds});
            take(copy, place.Offset, place.Size);
            return;
        }
    }
    TQVLPageHandle page =
        LTableData->GetPage(SessionID, pageNo, stateType, State(), true, false, false);
    const TQVLDiskPageHeader pageHeader = page->GetPageHeader();
    if (pageHeader.PageType != PageTypeIDTableDataSmall &&
        pageHeader.PageType != PageTypeIDTableDataLarge)
        throw EQVLException(10536, msg::ItemsInvalidPageType,
                            {int32_t{pageHeader.PageType}, LTableData->GetTableName(), pageNo});
    CheckPage(*page, pageHeader.PageType, 50105);
    if (pageHeader.PageType == PageTypeIDTableDataSmall) {
        int64_t offset = -1;
        uint16_t foundSize = 0;
        TItemPlace place;
        const bool checked = page->GetContentChecked();
        if (checked && FindIndexedItem(SessionID, pageNo, stamp, RecordID.PageItemNo, place)) {
            // The map as it was indexed, which its whole check passed: the item's header is
            // checked as on the direct way.
            if (place.Size != 0) {
                const uint8_t* data = page->GetPageData();
                if (LoadLE<int64_t>(data + place.Offset + 12) != place.Size - DataItemHeaderSize)
                    throw EQVLException(50109, msg::ItemsInvalidMap,
                                        {pageNo, int32_t{LoadLE<uint16_t>(data + pds - 2)},
                                         int32_t{place.Entry}, pds});
                offset = place.Offset;
                foundSize = place.Size;
            }
        } else if (checked || page->GetUpdated()) {
            // The map passed its whole check since the page came in, or the page is this
            // session's own: every private item page had its whole map checked by the change
            // that took it, and changes keep a map whole. The item is found directly, within
            // the page's bounds.
            const uint8_t* data = page->GetPageData();
            const int32_t count = LoadLE<uint16_t>(data + pds - 2);
            const auto fail = [&](int32_t Entry) {
                return EQVLException(50109, msg::ItemsInvalidMap, {pageNo, count, Entry, pds});
            };
            if (count == 0) throw EQVLException(10537, msg::InvalidItemCount, {count});
            if (4 * count + 2 > pds) throw fail(-1);
            const uint8_t* map = data + pds - 2 - 4 * count;
            const int64_t end = pds - 2 - 4 * int64_t{count};
            int64_t at = 0;
            for (int32_t i = 0; i < count; ++i) {
                const uint16_t size = LoadLE<uint16_t>(map + 4 * i + 2);
                if (size < DataItemHeaderSize || at + size > end) throw fail(i);
                if (LoadLE<uint16_t>(map + 4 * i) == RecordID.PageItemNo) {
                    if (LoadLE<int64_t>(data + at + 12) != size - DataItemHeaderSize)
                        throw fail(i);
                    offset = at;
                    foundSize = size;
                    break;
                }
                at += size;
            }
            if (checked) NoteItemPage(SessionID, *page, stamp, RecordID.PageItemNo);
        } else {
            // The whole map is checked; the item is found on the way.
            TItemsMapWalk walk;
            WalkItemsMap(10537, *page, pds, walk, [&](const TQVLDataItem& Item, int64_t At) {
                if (Item.ItemID != RecordID.PageItemNo || offset >= 0) return;
                offset = At;
                foundSize = Item.DataSize;
            });
            page->SetContentChecked();
            if (page->GetContentChecked())
                NoteItemPage(SessionID, *page, stamp, RecordID.PageItemNo);
        }
        if (offset < 0) throw notFound();
        take(page->GetPageData(), offset, foundSize);
        return;
    }
    Header = LoadItemHeader(page->GetPageData());
    const int64_t dataSize = Header.DataSize;
    // A chain never holds more than every page of the table's range.
    const int64_t largest = int64_t{FTablePageMapsManager->FPageCount} * pds;
    if (dataSize < 0 || dataSize > largest)
        throw EQVLException(50110, msg::ItemsInvalidDataSize,
                            {dataSize, pageNo, LTableData->GetTableName(), largest});
    checkCapacity(dataSize);
    // Gathered as the pages arrive, so a size that the chain does not back costs nothing.
    std::vector<uint8_t> gathered;
    const auto put = [&](const uint8_t* From, int64_t Count, int64_t At) {
        if (Count <= 0) return;
        if (given) {
            std::memcpy(Buffer + At, From, static_cast<size_t>(Count));
        } else {
            gathered.insert(gathered.end(), From, From + Count);
        }
    };
    int64_t size = std::min<int64_t>(dataSize, pds - DataItemHeaderSize);
    put(page->GetPageData() + DataItemHeaderSize, size, 0);
    int32_t next = pageHeader.NextPageNo;
    std::set<int32_t> visited{pageNo};
    page.Put();
    while (next != -1 && size < dataSize) {
        CheckItemPageNo(next, 10247);
        if (!visited.insert(next).second)
            throw EQVLException(50111, msg::RowsDamagedChain,
                                {LTableData->GetTableName(), next,
                                 static_cast<int32_t>(visited.size()), size, dataSize});
        TQVLPageHandle part =
            LTableData->GetPage(SessionID, next, stateType, State(), true, false, false);
        CheckPage(*part, PageTypeIDTableDataLarge, 50105);
        const int64_t count = std::min<int64_t>(dataSize - size, pds);
        put(part->GetPageData(), count, size);
        size += count;
        next = part->GetPageHeader().NextPageNo;
        part.Put();
    }
    if (size != dataSize)
        throw EQVLException(10538, msg::RowsInvalidDataSize,
                            {dataSize, size, LTableData->GetTableName(), pageNo});
    if (!given) {
        TMemBlock block(dataSize);
        if (dataSize > 0) std::memcpy(block.Get(), gathered.data(), static_cast<size_t>(dataSize));
        Buffer = block.Release();
    }
    Size = size;
}

void TQVLDiskRecordManager::WriteFieldDataItem(int32_t SessionID, const TQVLFieldDef& FieldDef,
                                               uint8_t* RecordBuffer) {
    TRowScope row(*this, TRowScope::rsChange);
    uint8_t* disk = Row() + FieldDef.FDiskOffset;
    uint8_t* slot = RecordBuffer + FieldDef.FMemoryOffset;
    if (FieldDef.FDiskOffset + int64_t{sizeof(TQVLRecordID)} > FDiskRecordBufferSize ||
        FieldDef.FMemoryOffset + int64_t{FieldDef.FMemoryDataSize} > FRecordBufferSize)
        throw EQVLException(10517, msg::RowsInvalidFieldDataSize,
                            {FieldDef.GetName(), int32_t{FieldDef.FBaseFieldType},
                             int32_t{FieldDef.FAdvancedFieldType}, FieldDef.FMemoryDataSize,
                             FieldDef.FDiskDataSize});
    TQVLRecordID id{};
    if (IsVarcharBaseType(FieldDef.FBaseFieldType)) {
        const bool wide = FieldDef.FBaseFieldType == bftWideVarchar;
        bool terminated = false;
        const int32_t length = VarcharLength(slot, FieldDef.FMemoryDataSize, wide, terminated);
        std::vector<uint8_t> copy;
        const uint8_t* data = slot;
        if (!terminated) {
            // A value that fills its slot is cut by one character and terminated.
            copy.assign(slot, slot + length);
            std::fill(copy.end() - (wide ? 2 : 1), copy.end(), uint8_t{0});
            data = copy.data();
        }
        TQVLDataItemHeader header{-1, length, length};
        TQVLHeapBlock compressed;
        if (FieldDef.FBLOBCompressionAlgorithm != acaNone) {
            int32_t outSize = 0;
            if (!CompressBuffer(FieldDef.FBLOBCompressionAlgorithm, FieldDef.FBLOBCompressionMode,
                                data, length, compressed, outSize))
                throw EQVLException(50112, msg::CompressBufferFailed,
                                    {int32_t{FieldDef.FBLOBCompressionAlgorithm},
                                     int32_t{FieldDef.FBLOBCompressionMode}, length, outSize});
            header.DataSize = outSize;
            data = compressed.get();
        }
        WriteDataItem(SessionID, header, id, true, data);
        StoreLE<int32_t>(disk, id.PageNo);
        StoreLE<uint16_t>(disk + 4, id.PageItemNo);
        return;
    }
    if (!TQVLTableData::IsBLOBModified(RecordBuffer, FieldDef)) {
        std::memcpy(disk, slot, sizeof(TQVLRecordID));
        return;
    }
    // The value the slot's handle names: NumBlocks, UncompressedSize, then the stream bytes.
    const TQVLBLOBHandle handle = TQVLTableData::GetBLOBValueHandle(RecordBuffer, FieldDef);
    const uint8_t* block = LTableData->GetBLOBValueBlock(RecordBuffer, FieldDef);
    TQVLDataItemHeader header{};
    const uint8_t* data = nullptr;
    if (block != nullptr) {
        const int64_t blockSize = SharedMemoryManager().GetMemoryBufferSize(block);
        if (blockSize < 12)
            throw EQVLException(50110, msg::ItemsInvalidDataSize,
                                {blockSize - 12, -1, LTableData->GetTableName(), int64_t{0}});
        header = {LoadLE<int32_t>(block), LoadLE<int64_t>(block + 4), blockSize - 12};
        data = block + 12;
    }
    WriteDataItem(SessionID, header, id, false, data);
    LTableData->FreeBLOBValue(handle);
    std::memset(slot, 0, sizeof(TQVLRecordID));
    StoreLE<int32_t>(slot, id.PageNo);
    StoreLE<uint16_t>(slot + 4, id.PageItemNo);
    TQVLTableData::SetBLOBModified(false, RecordBuffer, FieldDef);
    std::memcpy(disk, slot, sizeof(TQVLRecordID));
}

bool TQVLDiskRecordManager::VarcharItemUnchanged(int32_t SessionID, const TQVLFieldDef& FieldDef,
                                                 const uint8_t* RecordBuffer) {
    // Compressed values would need the same compression again: they are written anew.
    if (FieldDef.FBLOBCompressionAlgorithm != acaNone) return false;
    if (FieldDef.FMemoryOffset + int64_t{FieldDef.FMemoryDataSize} > FRecordBufferSize ||
        FieldDef.FDiskOffset + int64_t{sizeof(TQVLRecordID)} > FDiskRecordBufferSize)
        return false;
    const uint8_t* slot = RecordBuffer + FieldDef.FMemoryOffset;
    bool terminated = false;
    const int32_t length = VarcharLength(slot, FieldDef.FMemoryDataSize,
                                         FieldDef.FBaseFieldType == bftWideVarchar, terminated);
    // A value that fills its slot is cut when written: written anew.
    if (!terminated) return false;
    const TQVLRecordID id{LoadLE<int32_t>(Row() + FieldDef.FDiskOffset),
                          LoadLE<uint16_t>(Row() + FieldDef.FDiskOffset + 4)};
    if (FItemBuffer.size() < static_cast<size_t>(FieldDef.FMemoryDataSize))
        FItemBuffer.resize(static_cast<size_t>(FieldDef.FMemoryDataSize));
    TQVLDataItemHeader header{};
    int64_t size = 0;
    uint8_t* target = FItemBuffer.data();
    try {
        ReadDataItem(SessionID, id, size, target, header, true, FieldDef.FMemoryDataSize);
    } catch (const EQVLException&) {
        return false;
    }
    return header.NumBlocks == -1 && header.UncompressedSize == length &&
           header.DataSize == length && size == length &&
           std::memcmp(target, slot, static_cast<size_t>(length)) == 0;
}

void TQVLDiskRecordManager::ReadFieldDataItem(int32_t SessionID, const TQVLFieldDef& FieldDef,
                                              uint8_t* RecordBuffer) {
    TRowScope row(*this, TRowScope::rsGiven);
    const TQVLRecordID id{LoadLE<int32_t>(Row() + FieldDef.FDiskOffset),
                          LoadLE<uint16_t>(Row() + FieldDef.FDiskOffset + 4)};
    uint8_t* slot = RecordBuffer + FieldDef.FMemoryOffset;
    const int32_t capacity = FieldDef.FMemoryDataSize;
    const auto tooLarge = [&](int64_t Size) {
        return EQVLException(50114, msg::ItemsTooLargeForField,
                             {Size, FieldDef.GetName(), capacity});
    };
    TQVLDataItemHeader header{};
    int64_t size = 0;
    if (FieldDef.FBLOBCompressionAlgorithm == acaNone) {
        uint8_t* target = slot;
        ReadDataItem(SessionID, id, size, target, header, true, capacity);
        if (header.UncompressedSize > capacity) throw tooLarge(header.UncompressedSize);
        std::memset(slot + size, 0, static_cast<size_t>(capacity - size));
        return;
    }
    uint8_t* raw = nullptr;
    ReadDataItem(SessionID, id, size, raw, header, true);
    struct TFree {
        uint8_t*& P;
        ~TFree() {
            try {
                if (P != nullptr) SharedMemoryManager().FreeAndNilMem(P);
            } catch (...) {
            }
        }
    } freeRaw{raw};
    if (header.UncompressedSize < 0 || header.UncompressedSize > capacity)
        throw tooLarge(header.UncompressedSize);
    if (size > std::numeric_limits<int32_t>::max())
        throw EQVLException(
            50113, msg::DecompressBufferFailed,
            {int32_t{FieldDef.FBLOBCompressionAlgorithm}, size, header.UncompressedSize});
    int32_t outSize = static_cast<int32_t>(header.UncompressedSize);
    TQVLHeapBlock out;
    if (!DecompressBuffer(FieldDef.FBLOBCompressionAlgorithm, raw, static_cast<int32_t>(size),
                          outSize, out) ||
        outSize != header.UncompressedSize)
        throw EQVLException(50113, msg::DecompressBufferFailed,
                            {int32_t{FieldDef.FBLOBCompressionAlgorithm}, size, int64_t{outSize}});
    std::memcpy(slot, out.get(), static_cast<size_t>(outSize));
    std::memset(slot + outSize, 0, static_cast<size_t>(capacity - outSize));
}

bool TQVLDiskRecordManager::FindDeletedItemInKeptMap(int32_t SessionID, const TQVLPage& Page,
                                                     uint16_t ItemID, int32_t& Count,
                                                     int32_t& At, int64_t& End, int64_t& Other,
                                                     int64_t& Del) const {
    const TDeletedItemMap& kept = FDeletedItemMap;
    // Only a page that stayed the session's private page since: its map was checked whole when
    // the change took it, and changes keep it whole (a page read again, or published and read
    // back, is walked again).
    const TQVLTableCache* cache = LTableData->FCache.get();
    if (kept.PageNo != Page.GetPageNo() || !Page.GetUpdated() || cache == nullptr ||
        kept.SessionID != SessionID || cache->GetActiveSessionID() != SessionID ||
        cache->GetSharedChangeCount() != kept.SharedChanges ||
        cache->GetUndoCount() != kept.UndoCount || State() != kept.State)
        return false;
    const int32_t pds = FPageDataSize;
    const uint8_t* data = Page.GetPageData();
    const int32_t count = LoadLE<uint16_t>(data + pds - 2);
    const size_t size = 4 * static_cast<size_t>(count) + 2;
    if (count == 0 || kept.Map.size() != size ||
        std::memcmp(data + pds - size, kept.Map.data(), size) != 0)
        return false;
    // The map is the one the last delete left, so its entries lie within the page as they did
    // then: the entries before the item give its place.
    const uint8_t* map = data + pds - size;
    int64_t before = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t itemSize = LoadLE<uint16_t>(map + 4 * i + 2);
        if (LoadLE<uint16_t>(map + 4 * i) != ItemID) {
            before += itemSize;
            continue;
        }
        if (LoadLE<int64_t>(data + before + 12) != itemSize - DataItemHeaderSize)
            throw EQVLException(50109, msg::ItemsInvalidMap, {Page.GetPageNo(), count, i, pds});
        Count = count;
        At = i;
        Del = itemSize;
        End = before + itemSize;
        Other = kept.DataBytes - itemSize;
        return true;
    }
    // No such item: the walk reports it as before.
    return false;
}

void TQVLDiskRecordManager::KeepDeletedItemMap(int32_t SessionID, const TQVLPage& Page,
                                               int32_t Count, int64_t DataBytes) {
    FDeletedItemMap.PageNo = -1;
    const size_t size = 4 * static_cast<size_t>(Count) + 2;
    const TQVLTableCache* cache = LTableData->FCache.get();
    if (Count <= 0 || size > FPageDataSize || cache == nullptr) return;
    const uint8_t* data = Page.GetPageData();
    try {
        FDeletedItemMap.Map.assign(data + FPageDataSize - size, data + FPageDataSize);
    } catch (...) {
        return;
    }
    FDeletedItemMap.DataBytes = DataBytes;
    FDeletedItemMap.SessionID = SessionID;
    FDeletedItemMap.SharedChanges = cache->GetSharedChangeCount();
    FDeletedItemMap.UndoCount = cache->GetUndoCount();
    FDeletedItemMap.State = State();
    FDeletedItemMap.PageNo = Page.GetPageNo();
}

void TQVLDiskRecordManager::DeleteFieldDataItem(int32_t SessionID, const TQVLFieldDef& FieldDef) {
    TRowScope row(*this, TRowScope::rsGiven);
    const bool isVarchar = IsVarcharBaseType(FieldDef.FBaseFieldType);
    const TQVLTablePageType code = isVarchar ? tptVarchar : tptBLOB;
    const TQVLDBStateType stateType = isVarchar ? dbstVarchar : dbstBLOB;
    const TQVLRecordID id{LoadLE<int32_t>(Row() + FieldDef.FDiskOffset),
                          LoadLE<uint16_t>(Row() + FieldDef.FDiskOffset + 4)};
    const int32_t pageNo = id.PageNo;
    const int32_t pds = FPageDataSize;
    auto& maps = *FTablePageMapsManager;
    CheckItemPageNo(pageNo, 10248);
    // A small item page is changed below unless it goes whole: taken for the change at once,
    // not read first and taken again (a chain's pages go whole, and are only read).
    TQVLPageHandle page =
        LTableData->GetPage(SessionID, pageNo, stateType, State(), true, isVarchar, false);
    const TQVLDiskPageHeader pageHeader = page->GetPageHeader();
    if (pageHeader.PageType != PageTypeIDTableDataSmall &&
        pageHeader.PageType != PageTypeIDTableDataLarge)
        throw EQVLException(10544, msg::ItemsInvalidPageType,
                            {int32_t{pageHeader.PageType}, LTableData->GetTableName(), pageNo});
    CheckPage(*page, pageHeader.PageType, 50105);
    if (pageHeader.PageType == PageTypeIDTableDataSmall) {
        int32_t count = 0;
        int64_t other = 0, end = 0, del = 0;
        int32_t at = -1;
        if (!FindDeletedItemInKeptMap(SessionID, *page, id.PageItemNo, count, at, end, other,
                                      del)) {
            // One checked walk of the map finds the item and the bytes before, of and after it.
            TItemsMapWalk walk;
            WalkItemsMap(10545, *page, pds, walk, [&](const TQVLDataItem& Item, int64_t) {
                if (at < 0) end += Item.DataSize;
                if (at < 0 && Item.ItemID == id.PageItemNo) {
                    at = count;
                    del = Item.DataSize;
                } else {
                    other += Item.DataSize;
                }
                ++count;
            });
        }
        FDeletedItemMap.PageNo = -1;
        if (at < 0 || del == 0)
            throw EQVLException(10546, msg::ItemsCannotDelete,
                                {LTableData->GetTableName(), FieldDef.GetName(), pageNo,
                                 int32_t{id.PageItemNo}, count});
        if (count == 1) {
            page.Put();
            maps.RemovePage(SessionID, pageNo, code);
            LTableData->RemovePage(SessionID, pageNo, stateType, State());
            return;
        }
        if (!isVarchar) {
            // Read only: a statement mark keeps a page when it is taken for a change.
            page.Put();
            page = LTableData->GetPage(SessionID, pageNo, stateType, State(), true, true, false);
        }
        const int64_t after = other + del - end;
        uint8_t* data = page->GetPageData();
        std::memmove(data + end - del, data + end, static_cast<size_t>(after));
        // The map ends at the count word: the entries after the item keep their place, those
        // before it move up by one entry, and the old map's first entry is no longer part of it.
        uint8_t* map = data + pds - 2 - 4 * count;
        if (at > 0) std::memmove(map + 4, map, static_cast<size_t>(4 * at));
        std::memset(map, 0, 4);
        StoreLE<uint16_t>(data + pds - 2, static_cast<uint16_t>(count - 1));
        KeepDeletedItemMap(SessionID, *page, count - 1, other);
        page.Put();
        maps.SetPageRecordCount(SessionID, pageNo, code,
                                static_cast<uint16_t>(pds - (other + 4 * (count - 1) + 2)));
        return;
    }
    // A chain: its length follows from the item's size, so a longer chain or a cycle stops.
    const int64_t dataSize = LoadLE<int64_t>(page->GetPageData() + 12);
    const int64_t largest = int64_t{maps.FPageCount} * pds;
    if (dataSize < 0 || dataSize > largest)
        throw EQVLException(50110, msg::ItemsInvalidDataSize,
                            {dataSize, pageNo, LTableData->GetTableName(), largest});
    const int64_t pages = (dataSize + DataItemHeaderSize + pds - 1) / pds;
    std::vector<int32_t> chain{pageNo};
    std::set<int32_t> visited{pageNo};
    int32_t next = pageHeader.NextPageNo;
    page.Put();
    while (next != -1 && static_cast<int64_t>(chain.size()) < pages) {
        CheckItemPageNo(next, 10247);
        if (!visited.insert(next).second)
            throw EQVLException(50111, msg::RowsDamagedChain,
                                {LTableData->GetTableName(), next,
                                 static_cast<int32_t>(chain.size()), int64_t{0}, dataSize});
        TQVLPageHandle part =
            LTableData->GetPage(SessionID, next, stateType, State(), true, false, false);
        CheckPage(*part, PageTypeIDTableDataLarge, 50105);
        chain.push_back(next);
        next = part->GetPageHeader().NextPageNo;
        part.Put();
    }
    for (const int32_t p : chain) {
        maps.RemovePage(SessionID, p, code);
        LTableData->RemovePage(SessionID, p, stateType, State());
    }
}

} // namespace qvl
