// A set of 32-bit record hash values, bucketed by FKeySize bits of the hash taken from bit
// FKeyStartBitNo: the operator that removes duplicate rows by record hash keeps one. Each value
// may carry FDataSize bytes of data.
//
// Slot word of a bucket: the top FKeySize bits hold the slot's key, the low 32 - FKeySize bits
// the number of values in the bucket minus 1.
#pragma once

#include <cstdint>

namespace qvl {

class TQVLHashArray {
public:
    // 11662 for a KeySize outside 1 .. 31; a range error for a key that does not fit in the
    // 32 hash bits, for AllocBy below 1 or for a negative DataSize.
    TQVLHashArray(int32_t DataSize = 0, int32_t AllocBy = 100, int32_t KeyStartBitNo = 0,
                  int32_t KeySize = 8);
    ~TQVLHashArray();
    TQVLHashArray(const TQVLHashArray&) = delete;
    TQVLHashArray& operator=(const TQVLHashArray&) = delete;

    // True when HashValue was new and has been added (with FDataSize bytes of Data when Data is
    // given); False when it was there already (nothing changes).
    bool Append(uint32_t HashValue, const void* Data = nullptr);

    int32_t DataSize() const noexcept { return FDataSize; }
    int32_t PageSize() const noexcept { return FPageSize; }
    int32_t KeySize() const noexcept { return FKeySize; }
    int32_t KeyStartBitNo() const noexcept { return FKeyStartBitNo; }
    uint32_t KeyElementCount() const noexcept { return FKeyElementCount; }
    uint32_t ValueElementCount() const noexcept { return FValueElementCount; }
    uint32_t MaxKeyCount() const noexcept { return FMaxKeyCount; }
    uint32_t MaxElementCount() const noexcept { return FMaxElementCount; }
    uint32_t KeyMask() const noexcept { return FKeyMask; }
    int64_t KeyMemAllocated() const noexcept { return FKeyMemAllocated; }
    int64_t DataMemAllocated() const noexcept { return FDataMemAllocated; }
    int64_t TotalMemAllocated() const noexcept { return FTotalMemAllocated; }
    int64_t ReallocMemCount() const noexcept { return FReallocMemCount; }
    // The slot word and the number of values of a slot.
    uint32_t SlotWord(uint32_t Slot) const;
    uint32_t SlotValueCount(uint32_t Slot) const;

private:
    uint32_t SlotOf(uint32_t HashValue) const noexcept;
    uint32_t HashKey(uint32_t HashValue, uint32_t Count) const;
    void StoreValue(uint8_t* At, uint32_t HashValue, const void* Data) const noexcept;

    int32_t FDataSize;
    int32_t FPageSize = 0;
    int32_t FAllocBy;
    int32_t FKeyStartBitNo;
    int32_t FKeySize;
    uint32_t* FKeyData = nullptr; // slot words, 2^FKeySize (memory manager block)
    uint8_t** FBuckets = nullptr; // bucket per slot, nullptr while empty (memory manager block)
    int32_t FKeyElementSize = 0;
    int32_t FValueElementSize = 0;
    int64_t FKeyMemAllocated = 0;
    int64_t FDataMemAllocated = 0;
    int64_t FTotalMemAllocated = 0;
    uint32_t FKeyElementCount = 0;
    uint32_t FValueElementCount = 0;
    uint32_t FMaxKeyCount = 0;
    uint32_t FMaxElementCount = 0;
    uint32_t FKeyMask = 0;
    uint32_t FCountMask = 0;
    int64_t FReallocMemCount = 0;
};

} // namespace qvl
