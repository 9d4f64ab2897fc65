/*
 * Hands out reusable record buffers and parsed locate expressions that callers take and later give
 * back. A buffer in use is marked by a bit at its own index in a parallel bit array, an expression
 * by a use count. Giving back changes only that mark, so the memory stays for the next taker.
 * Buffers are freed when their pool is destroyed, expressions also when the cache is cleared.
 */
#include "storage/table/record_cache.h"

#include <cstring>
#include <limits>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"

namespace qvl {

namespace {


} // namespace

// ---------------------------------------------------------------------------------------------
// Record-buffer pool

TQVLRecordBufferCache::TQVLRecordBufferCache(int32_t aBufferSize)
    : FSync(this), FBufferSize(aBufferSize) {}

TQVLRecordBufferCache::~TQVLRecordBufferCache() {
    TQVLMemoryManager& mm = SharedMemoryManager();
    for (int32_t i = 0; i < FBuffers.ItemCount; ++i) {
        uint8_t* buffer = FBuffers[i];
        if (buffer == nullptr) continue;
        // Record buffers hold record data: wiped before they go back while encryption is used.
        if (CryptoInUse.load(std::memory_order_relaxed))
            std::memset(buffer, 0, static_cast<size_t>(FBufferSize));
        // An exception leaving a destructor would end the program, so a failed free is dropped and
        // the loop goes on to the next buffer.
        try {
            mm.FreeAndNilMem(buffer);
        } catch (...) {
        }
    }
}

uint8_t* TQVLRecordBufferCache::GetBuffer() {
    TQVLWriteLock lock(FSync);
    const int32_t count = FBuffers.ItemCount;
    // The pool grows only when no buffer is free: with 3 buffers all in use, the new one gets
    // index 3 and both arrays grow to 4.
    if (count == 0 || FUsedBuffers.NonZeroBitCount() >= count) {
        TScopedMemoryBlock block(static_cast<int64_t>(FBufferSize));
        if (count == std::numeric_limits<int32_t>::max()) throw EIntOverflow();
        FBuffers.Append(block.Data());
        try {
            FUsedBuffers.SetSize(count + 1);
            FUsedBuffers.SetBit(count, true);
        } catch (...) {
            // Both arrays go back to the old count, so the pool keeps no pointer to the block that
            // its scope frees as the error leaves.
            FBuffers.SetSize(count);
            FUsedBuffers.SetSize(count);
            throw;
        }
        return block.Release();
    }
    int32_t bitNo = -1;
    // Fewer bits are set than there are buffers, so a clear bit must exist; finding none means the
    // two arrays disagree.
    if (!FUsedBuffers.Find(false, bitNo) || bitNo < 0 || bitNo >= count ||
        FBuffers[bitNo] == nullptr)
        throw EQVLException(11763, msg::RecordCacheNilPointer);
    FUsedBuffers.SetBit(bitNo, true);
    return FBuffers[bitNo];
}

void TQVLRecordBufferCache::FreeBuffer(const void* Buffer) {
    if (Buffer == nullptr) return;
    TQVLWriteLock lock(FSync);
    for (int32_t i = 0; i < FBuffers.ItemCount; ++i) {
        if (FBuffers[i] == Buffer) {
            FUsedBuffers.SetBit(i, false);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Locate-expression cache

TQVLFindRecordCache::~TQVLFindRecordCache() {
    try {
        Clear(true);
    } catch (...) {
    }
}

void TQVLFindRecordCache::Clear(bool bClearAll) {
    TQVLWriteLock lock(FSync);
    // Freeing an item frees its expression; expressions do not raise when freed.
    if (bClearAll) {
        // Items still in use go too, so no pointer from GetCacheItem may be used after this.
        FItems.clear();
        return;
    }
    std::erase_if(FItems, [](const std::unique_ptr<TQVLFindRecordCacheItem>& item) {
        return item->UseCount == 0;
    });
}

PQVLFindRecordCacheItem TQVLFindRecordCache::GetCacheItem(TQVLCursor* Cursor,
                                                          std::u16string_view KeyFields,
                                                          const TQVLLocateKeyValues& KeyValues,
                                                          bool CaseInsensitive, bool PartialKey) {
    TQVLWriteLock lock(FSync);
    // The hash ignores case, so "Name" and "NAME" share one item.
    const uint32_t crc = GetWideStringCRC(KeyFields, true);
    for (const auto& item : FItems) {
        if (item->FieldNamesCRC == crc) {
            if (item->UseCount == std::numeric_limits<uint32_t>::max()) throw EIntOverflow();
            ++item->UseCount;
            return item.get();
        }
    }
    const std::shared_ptr<TQVLExpressionServices> services = GetExpressionServices();
    if (services == nullptr) throw EQVLException(11336, msg::LocateExpressionParserMissing);
    auto item = std::make_unique<TQVLFindRecordCacheItem>();
    item->FieldNamesCRC = crc;
    item->UseCount = 1;
    // A failed parse frees the expression and the item and passes its error on.
    item->SearchExpression =
        services->ParseForLocate(Cursor, KeyFields, KeyValues, CaseInsensitive, PartialKey);
    if (!item->SearchExpression) throw EQVLException(11336, msg::LocateExpressionParserMissing);
    FItems.push_back(std::move(item));
    return FItems.back().get();
}

void TQVLFindRecordCache::PutCacheItem(PQVLFindRecordCacheItem pItem) {
    TQVLWriteLock lock(FSync);
    // The pointer is only compared until it matches, so one whose item was already cleared is not
    // read.
    for (const auto& item : FItems) {
        if (item.get() == pItem) {
            if (item->UseCount > 0) --item->UseCount;
            return;
        }
    }
}

} // namespace qvl
