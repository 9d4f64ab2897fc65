// A ledger in a database file for the crash tests of the page store: each commit writes numbered
// versions as one write step, the way a table commit does. Version v fills every ledger page of
// its owner (through the database cache) with a pattern of v, writes v with the list of its
// extra pages into the owner's state slot (a page part written directly), and now and then
// allocates an extra page or frees one (the free-space maps). After any crash the file must hold
// one whole version of each owner, and maps that agree with their header.
//
// Pages: 3 is the state page (slot of owner o at byte 64 + 32 x o), then LedgerPages pages per
// owner. Two owners let two processes commit side by side.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engines/file/disk_page_manager.h"
#include "engines/file/free_space_manager.h"
#include "platform/endian.h"
#include "storage/page/page.h"
#include "storage/page/page_manager.h"

namespace qvl::testkit {

inline constexpr int32_t LedgerOwners = 2;
inline constexpr int32_t LedgerPages = 3;
inline constexpr int32_t LedgerStatePage = 3;
inline constexpr int32_t LedgerMaxExtras = 4;
inline constexpr int32_t LedgerSlotSize = 24; // a whole number of cipher blocks

inline int32_t LedgerPageNo(int32_t Owner, int32_t Index) {
    return LedgerStatePage + 1 + Owner * LedgerPages + Index;
}

inline uint8_t LedgerByte(uint32_t Version, int32_t Index, int32_t At) {
    return static_cast<uint8_t>(Version * 31u + uint32_t(Index) * 7u + uint32_t(At));
}

struct TLedgerSlot {
    uint32_t Version = 0;
    std::vector<int32_t> Extras;
};

inline TLedgerSlot ReadLedgerSlot(TQVLDiskPageManager& Store, int32_t Owner) {
    uint8_t b[LedgerSlotSize];
    Store.DirectReadPagePart(b, LedgerStatePage, 64 + 32 * Owner, LedgerSlotSize, false);
    TLedgerSlot slot;
    slot.Version = LoadLE<uint32_t>(b);
    const uint32_t count = std::min<uint32_t>(LoadLE<uint32_t>(b + 4), LedgerMaxExtras);
    for (uint32_t i = 0; i < count; ++i)
        slot.Extras.push_back(LoadLE<int32_t>(b + 8 + 4 * i));
    return slot;
}

inline void WriteLedgerSlot(TQVLDiskPageManager& Store, int32_t Owner, const TLedgerSlot& Slot) {
    uint8_t b[LedgerSlotSize] = {};
    StoreLE<uint32_t>(b, Slot.Version);
    StoreLE<uint32_t>(b + 4, uint32_t(Slot.Extras.size()));
    for (size_t i = 0; i < Slot.Extras.size(); ++i)
        StoreLE<int32_t>(b + 8 + 4 * i, Slot.Extras[i]);
    Store.DirectWritePagePart(b, LedgerStatePage, 64 + 32 * Owner, LedgerSlotSize, false);
}

// Writes the pages of version Version of Owner through the database cache (new pages are
// made, the others read and changed).
inline void WriteLedgerPages(TQVLDiskPageManager& Store, int32_t Owner, uint32_t Version,
                             bool Fresh) {
    for (int32_t i = 0; i < LedgerPages; ++i) {
        TQVLPageHandle page =
            Store.GetPage(1 + Owner, LedgerPageNo(Owner, i), dbstNone, 0, !Fresh, true, false);
        for (int32_t j = 0; j < page->GetPageDataSize(); ++j)
            page->GetPageData()[j] = LedgerByte(Version, i, j);
    }
    Store.ApplyChanges(0, dbstNone, 0);
}

// A new database with version 0 of every owner, made durable.
inline void CreateLedger(TQVLDiskPageManager& Store) {
    TQVLWriteStep step(&Store);
    for (int32_t p = LedgerStatePage; p <= LedgerPageNo(LedgerOwners - 1, LedgerPages - 1); ++p)
        Store.DirectAddPage();
    { TQVLPageHandle state = Store.GetPage(1, LedgerStatePage, dbstNone, 0, false, true, false); }
    Store.ApplyChanges(0, dbstNone, 0);
    for (int32_t owner = 0; owner < LedgerOwners; ++owner) {
        WriteLedgerPages(Store, owner, 0, true);
        WriteLedgerSlot(Store, owner, {});
    }
    step.Commit(true);
}

// Version Version of Owner, as one write step.
inline void CommitLedger(TQVLDiskPageManager& Store, int32_t Owner, uint32_t Version, bool Flush) {
    TQVLWriteStep step(&Store);
    TLedgerSlot slot = ReadLedgerSlot(Store, Owner);
    slot.Version = Version;
    if (Version % 3 == 0 && slot.Extras.size() < size_t(LedgerMaxExtras)) {
        const int32_t page = Store.DirectAddPage();
        {
            TQVLPageHandle extra = Store.GetPage(1 + Owner, page, dbstNone, 0, false, true, false);
            std::memset(extra->GetPageData(), int(Version & 0xFF), extra->GetPageDataSize());
        }
        Store.ApplyChanges(0, dbstNone, 0);
        slot.Extras.push_back(page);
    }
    WriteLedgerPages(Store, Owner, Version, false);
    if (Version % 5 == 0 && !slot.Extras.empty()) {
        Store.DirectRemovePage(slot.Extras.front());
        slot.Extras.erase(slot.Extras.begin());
    }
    WriteLedgerSlot(Store, Owner, slot);
    step.Commit(Flush);
}

// The version Owner's part of the file holds, or -1 with Problem set when its pages disagree
// with its slot, or the maps disagree with their header.
inline int64_t CheckLedger(TQVLDiskPageManager& Store, int32_t Owner, std::string& Problem) {
    const TLedgerSlot slot = ReadLedgerSlot(Store, Owner);
    const int32_t pageSize = Store.GetPageSize();
    std::vector<uint8_t> page(size_t(pageSize), 0);
    for (int32_t i = 0; i < LedgerPages; ++i) {
        TQVLPage raw(&Store, nullptr);
        raw.SetPageNo(LedgerPageNo(Owner, i));
        Store.InternalReadPage(&raw);
        for (int32_t j = 0; j < raw.GetPageDataSize(); ++j)
            if (raw.GetPageData()[j] != LedgerByte(slot.Version, i, j)) {
                Problem = "owner " + std::to_string(Owner) + " page " + std::to_string(i) +
                          " is not of version " + std::to_string(slot.Version);
                return -1;
            }
    }
    // One map page covers every page of these small files: its bits against the header.
    std::vector<uint8_t> map(size_t(pageSize - DiskPageHeaderSize));
    Store.DirectReadPagePart(map.data(), 0, DiskPageHeaderSize, pageSize - DiskPageHeaderSize,
                             true);
    const int32_t total = Store.GetTotalPageCount();
    int32_t used = 0;
    for (int32_t p = 0; p < total; ++p)
        used += (map[size_t(p / 8)] >> (p % 8)) & 1;
    if (used != total - Store.GetFreePageCount()) {
        Problem = "the maps count " + std::to_string(used) + " pages in use of " +
                  std::to_string(total) + ", the header " +
                  std::to_string(total - Store.GetFreePageCount());
        return -1;
    }
    for (const int32_t extra : slot.Extras)
        if (extra < 0 || extra >= total || ((map[size_t(extra / 8)] >> (extra % 8)) & 1) == 0) {
            Problem = "extra page " + std::to_string(extra) + " is not in use";
            return -1;
        }
    return slot.Version;
}

} // namespace qvl::testkit
