// The record caches of a table, shared by all its cursors: a pool of record buffers of one size
// that are reused instead of allocated per step, and parsed locate expressions kept by field
// list. Each guards every operation with its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/bits_array.h"
#include "core/expression.h"
#include "core/growable_arrays.h"
#include "core/read_write_thread_sync.h"
#include "core/variant.h"
#include "storage/table/expression_services.h"

namespace qvl {

class TQVLCursor;
class TQVLTableDataLink;

class TQVLRecordBufferCache {
public:
    // aBufferSize: the table's record size in memory.
    explicit TQVLRecordBufferCache(int32_t aBufferSize);
    // Frees every buffer, ignoring errors.
    ~TQVLRecordBufferCache();
    TQVLRecordBufferCache(const TQVLRecordBufferCache&) = delete;
    TQVLRecordBufferCache& operator=(const TQVLRecordBufferCache&) = delete;

    // A buffer of BufferSize bytes: the free one with the lowest index, holding whatever it held
    // before, or a new one from the shared memory manager.
    uint8_t* GetBuffer();
    // Hands a buffer back to the pool; a buffer the pool does not know is ignored.
    void FreeBuffer(const void* Buffer);

    int32_t GetBufferSize() const noexcept { return FBufferSize; }
    int32_t GetBufferCount() const noexcept { return FBuffers.ItemCount; }
    int32_t GetUsedBufferCount() const noexcept { return FUsedBuffers.NonZeroBitCount(); }

private:
    TQVLReadWriteThreadSyncBySingleCriticalSection FSync;
    TQVLGrowableArray<uint8_t*, int32_t> FBuffers{0, 10, 100}; // blocks of the memory manager
    int32_t FBufferSize;
    TQVLBitsArray FUsedBuffers; // bit i: buffer i is handed out
};


struct TQVLFindRecordCacheItem {
    uint32_t FieldNamesCRC = 0; // case-insensitive name hash of the field list
    std::unique_ptr<TQVLSearchExpression> SearchExpression;
    uint32_t UseCount = 0;
};
using PQVLFindRecordCacheItem = TQVLFindRecordCacheItem*;

class TQVLFindRecordCache {
public:
    explicit TQVLFindRecordCache(TQVLTableDataLink* aTableData) : LTableData(aTableData) {}
    ~TQVLFindRecordCache();
    TQVLFindRecordCache(const TQVLFindRecordCache&) = delete;
    TQVLFindRecordCache& operator=(const TQVLFindRecordCache&) = delete;

    // bClearAll: every item; otherwise only the items nobody uses, keeping the others' order.
    void Clear(bool bClearAll);
    // The first item for the field list (its use count raised by 1), or a new one with the
    // expression parsed for the locate. Only the field list identifies an item.
    PQVLFindRecordCacheItem GetCacheItem(TQVLCursor* Cursor, std::u16string_view KeyFields,
                                         const TQVLLocateKeyValues& KeyValues, bool CaseInsensitive,
                                         bool PartialKey);
    // Lowers the use count of an item of this cache that is in use.
    void PutCacheItem(PQVLFindRecordCacheItem pItem);

    int32_t GetCount() const noexcept { return static_cast<int32_t>(FItems.size()); }
    TQVLTableDataLink* TableData() const noexcept { return LTableData; }

private:
    TQVLReadWriteThreadSyncBySingleCriticalSection FSync;
    std::vector<std::unique_ptr<TQVLFindRecordCacheItem>> FItems;
    TQVLTableDataLink* LTableData;
};

} // namespace qvl
