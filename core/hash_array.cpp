/*
 * Keeps a set of distinct hash values, each with an optional data block of fixed size. A run of
 * KeySize bits in the hash picks a slot; each slot has a word in FKeyData, with the key in its
 * high bits and a count in its low bits, and a bucket in FBuckets that is allocated on first use.
 * Append finds the slot, scans its bucket for the same hash, then stores the value and updates the
 * count. The two arrays are indexed alike and must change together.
 */
#include "core/hash_array.h"

#include <cstring>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"
#include "platform/exception.h"

namespace qvl {

TQVLHashArray::TQVLHashArray(int32_t DataSize, int32_t AllocBy, int32_t KeyStartBitNo,
                             int32_t KeySize)
    : FDataSize(DataSize), FAllocBy(AllocBy), FKeyStartBitNo(KeyStartBitNo), FKeySize(KeySize) {
    if (KeySize < 1 || KeySize >= HashValueBitCount) {
        throw EQVLException(11662, msg::InvalidHashKeySize, {KeySize, HashValueBitCount});
    }
    // The key bits must lie inside the hash value, and every value needs room in its bucket.
    if (KeyStartBitNo < 0 || KeyStartBitNo > HashValueBitCount - KeySize) throw ERangeError();
    if (AllocBy < 1 || DataSize < 0) throw ERangeError();
    FKeyElementSize = HashValueSize + HashPointerSize;
    FValueElementSize = HashValueSize + DataSize;
    // The product is taken in 64 bits so that a page too large for 32 bits is seen before it is
    // narrowed.
    const int64_t pageSize = int64_t(AllocBy) * FValueElementSize;
    if (FValueElementSize < HashValueSize || pageSize > INT32_MAX) throw EIntOverflow();
    FPageSize = static_cast<int32_t>(pageSize);
    // With 32 hash bits and KeySize 8, the highest slot is 255, a bucket takes up to 16777216
    // values and the count mask is 0xFFFFFF. KeyStartBitNo 4 then gives the key mask 0xFF0.
    FMaxKeyCount = (uint32_t(1) << KeySize) - 1;
    FMaxElementCount = uint32_t(1) << (HashValueBitCount - KeySize);
    FCountMask = FMaxElementCount - 1;
    FKeyMask = KeyStartBitNo == 0 ? FMaxKeyCount : FMaxKeyCount << KeyStartBitNo;

    const int64_t slots = int64_t(FMaxKeyCount) + 1;
    TQVLMemoryManager& mm = SharedMemoryManager();
    FKeyData = static_cast<uint32_t*>(mm.AllocMem(slots * int64_t(sizeof(uint32_t))));
    try {
        // The pointers are not cleared here: a null one means an empty slot, so this relies on
        // AllocMem returning zeroed memory.
        FBuckets = static_cast<uint8_t**>(mm.AllocMem(slots * int64_t(sizeof(uint8_t*))));
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the first block is
        // released by hand.
        mm.FreeAndNilMem(FKeyData);
        throw;
    }
    FKeyMemAllocated = slots * FKeyElementSize;
    FTotalMemAllocated = FKeyMemAllocated;
    const int shift = HashValueBitCount - KeySize;
    for (int64_t slot = 0; slot < slots; ++slot) {
        // The key goes above the count bits: slot 3 with KeySize 8 starts as 0x03000000.
        FKeyData[slot] = static_cast<uint32_t>(slot) << shift;
    }
}

TQVLHashArray::~TQVLHashArray() {
    try {
        TQVLMemoryManager& mm = SharedMemoryManager();
        if (FBuckets != nullptr) {
            const int64_t slots = int64_t(FMaxKeyCount) + 1;
            for (int64_t slot = 0; slot < slots; ++slot) {
                if (FBuckets[slot] != nullptr) mm.FreeAndNilMem(FBuckets[slot]);
            }
            mm.FreeAndNilMem(FBuckets);
        }
        if (FKeyData != nullptr) mm.FreeAndNilMem(FKeyData);
    } catch (...) {
        // A broken guard word is all the manager can report here; a destructor cannot raise.
    }
}

uint32_t TQVLHashArray::SlotOf(uint32_t HashValue) const noexcept {
    // With key mask 0xFF0 and start bit 4, hash 0x12345 gives 0x340, then slot 0x34.
    return (HashValue & FKeyMask) >> FKeyStartBitNo;
}

uint32_t TQVLHashArray::HashKey(uint32_t HashValue, uint32_t Count) const {
    // The count shares the word with the key: one that needs the key's bits is refused.
    if (Count > FCountMask) {
        throw EQVLException(11663, msg::InvalidHashCount, {Count, FMaxElementCount});
    }
    // Moves the key bits to the top of the word: 0x340 from start bit 4 with KeySize 8 shifts left
    // by 20 to 0x34000000.
    return ((HashValue & FKeyMask) << (HashValueBitCount - FKeySize - FKeyStartBitNo)) | Count;
}

uint32_t TQVLHashArray::SlotWord(uint32_t Slot) const {
    if (Slot > FMaxKeyCount) throw ERangeError();
    return FKeyData[Slot];
}

uint32_t TQVLHashArray::SlotValueCount(uint32_t Slot) const {
    if (Slot > FMaxKeyCount) throw ERangeError();
    // The stored count is one less than the number of values, so 0 means one value and only the
    // null bucket tells an empty slot.
    return FBuckets[Slot] == nullptr ? 0 : (FKeyData[Slot] & FCountMask) + 1;
}

void TQVLHashArray::StoreValue(uint8_t* At, uint32_t HashValue, const void* Data) const noexcept {
    StoreLE<uint32_t>(At, HashValue);
    if (Data != nullptr) std::memcpy(At + HashValueSize, Data, static_cast<size_t>(FDataSize));
}

bool TQVLHashArray::Append(uint32_t HashValue, const void* Data) {
    // Data without a data size is refused where the value would be stored, before anything
    // changes, so a refused value leaves no trace in the set; a duplicate is found first.
    const bool dataWithoutSize = Data != nullptr && FDataSize < 1;
    TQVLMemoryManager& mm = SharedMemoryManager();
    const uint32_t slot = SlotOf(HashValue);
    // A reference, so that the allocation and the reallocation below update the slot's own
    // pointer.
    uint8_t*& bucket = FBuckets[slot];
    if (bucket == nullptr) {
        if (dataWithoutSize) throw EQVLException(11665, msg::InvalidHashDataSize, {FDataSize});
        const uint32_t key = HashKey(HashValue, 0);
        // Allocation comes before the counters and the key word, so a failure here leaves the set
        // as it was.
        bucket = static_cast<uint8_t*>(mm.AllocMem(FPageSize));
        FDataMemAllocated += FPageSize;
        FTotalMemAllocated += FPageSize;
        ++FKeyElementCount;
        FKeyData[slot] = key;
        StoreValue(bucket, HashValue, Data);
        ++FValueElementCount;
        return true;
    }
    const uint32_t n = (FKeyData[slot] & FCountMask) + 1; // values in the bucket
    for (uint32_t k = 0; k < n; ++k) {
        // The whole hash is compared, as different hashes share a slot; a duplicate keeps the data
        // stored first.
        if (LoadLE<uint32_t>(bucket + int64_t(k) * FValueElementSize) == HashValue) return false;
    }
    // The new count would be n, which must fit the count bits: with a mask of 3, four values fill
    // the bucket and a fifth is refused.
    if (n > FCountMask) {
        throw EQVLException(11664, msg::InvalidHashCount, {n, FMaxElementCount});
    }
    if (dataWithoutSize) throw EQVLException(11665, msg::InvalidHashDataSize, {FDataSize});
    const int64_t needed = (int64_t(n) + 1) * FValueElementSize;
    const int64_t bucketSize = mm.GetMemoryBufferSize(bucket);
    // One more page is enough because it holds at least one value: with AllocBy 10, the eleventh
    // value grows the bucket from 10 to 20.
    if (needed > bucketSize) {
        mm.ReallocMemAndClearTail(bucket, bucketSize + FPageSize);
        ++FReallocMemCount;
        FDataMemAllocated += FPageSize;
        FTotalMemAllocated += FPageSize;
    }
    StoreValue(bucket + int64_t(n) * FValueElementSize, HashValue, Data);
    // Writing n, the old number of values, records n + 1 of them; the key bits stay.
    FKeyData[slot] = (FKeyData[slot] & ~FCountMask) | n;
    ++FValueElementCount;
    return true;
}

} // namespace qvl
