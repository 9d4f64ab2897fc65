// A compact list of names kept in one buffer that is written to streams as it stands
// (stored-function names, the table list file, the metadata stream).
//
// Buffer layout and stream form, little-endian: UsedSize (int32, the 8 header bytes included),
// Count (int32), then Count entries of a byte length L (int32) and L bytes of UTF-16LE.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/text.h"

namespace qvl {

class TQVLStream;
class TQVLIntegerArray;

class TQVLObjectNameArray {
public:
    TQVLObjectNameArray();
    ~TQVLObjectNameArray();
    TQVLObjectNameArray(const TQVLObjectNameArray&) = delete;
    TQVLObjectNameArray& operator=(const TQVLObjectNameArray&) = delete;

    // Empty: 8 header bytes, UsedSize 8, Count 0.
    void Clear();
    int32_t Count() const noexcept;
    void Add(const WideString& Name);
    // Empty for an index out of range.
    WideString GetString(int32_t ItemIndex) const;
    // Nothing for an index out of range.
    void SetString(int32_t ItemIndex, const WideString& Name);
    void Delete(int32_t ItemIndex);
    void Assign(const TQVLObjectNameArray* Source);

    // With CountSize only returns UsedSize; otherwise writes the UsedSize bytes in use (11954)
    // and returns 0.
    int32_t SaveToStream(TQVLStream& Stream, bool CountSize = false) const;
    // Reads what SaveToStream wrote. Every length is checked against the bytes present; a
    // malformed array raises 11955 (used size) or 11956 (entries) and leaves this one as it was.
    void LoadFromStream(TQVLStream& Stream);

    int32_t UsedSize() const noexcept;
    int32_t AllocatedSize() const noexcept { return FAllocatedSize; }
    const uint8_t* Buffer() const noexcept { return FBuffer; }

private:
    void SetUsedSize(int32_t U);
    int32_t EntryEnd(int32_t ItemIndex) const noexcept;
    void SetCount(int32_t Count) noexcept;

    std::unique_ptr<TQVLIntegerArray> FItemOffsets;
    uint8_t* FBuffer = nullptr; // a block of the shared memory manager
    int32_t FAllocatedSize = 0;
};

} // namespace qvl
