/*
 * Keeps a list of names as one byte block that is already in its stream form, beside an in-memory
 * table of the offset where each entry starts. Edits resize the block through SetUsedSize, move
 * the entries behind the changed one and shift their offsets by the same amount, so header,
 * entries and offsets agree again when an edit returns. The count comes from the offset table and
 * is copied into the header. Saving writes the block as it stands, while loading rebuilds the
 * offsets by walking the lengths.
 */
#include "core/object_name_array.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/growable_arrays.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/endian.h"
#include "platform/exception.h"

namespace qvl {

namespace {

constexpr int32_t HeaderSize = 8; // UsedSize and Count
constexpr int32_t LengthSize = 4; // the byte length before each name

// Growth step of the buffer for a used size of U bytes.
int32_t GrowthStep(int32_t U) noexcept {
    if (U < 128) return 128;
    if (U < 512) return 256;
    if (U < 1024) return 512;
    if (U < 5120) return 1024;
    if (U < 51200) return 5120;
    if (U <= 102400) return 10240;
    return 102400;
}

int32_t NameByteLength(const WideString& Name) {
    // Half of the int32 maximum is 1073741823 code units, whose 2147483646 bytes still fit; one
    // unit more would overflow the doubling.
    if (Name.size() > size_t(std::numeric_limits<int32_t>::max() / 2)) throw EIntOverflow();
    return static_cast<int32_t>(Name.size() * 2);
}

int32_t CheckedSize(int64_t Size) {
    if (Size > std::numeric_limits<int32_t>::max()) throw EIntOverflow();
    return static_cast<int32_t>(Size);
}

void StoreName(uint8_t* At, const WideString& Name) noexcept {
    for (size_t k = 0; k < Name.size(); ++k)
        StoreLE<char16_t>(At + 2 * k, Name[k]);
}

} // namespace

TQVLObjectNameArray::TQVLObjectNameArray() {
    // Clear runs before the offset table exists, which is why it tests FItemOffsets before
    // emptying it.
    Clear();
    FItemOffsets = std::make_unique<TQVLIntegerArray>(0, 10, 100);
}

TQVLObjectNameArray::~TQVLObjectNameArray() {
    try {
        if (FBuffer != nullptr) SharedMemoryManager().FreeAndNilMem(FBuffer);
    } catch (...) {
        // A broken guard word is all the manager can report here; a destructor cannot raise.
    }
}

void TQVLObjectNameArray::Clear() {
    TQVLMemoryManager& mm = SharedMemoryManager();
    // The new header is allocated before the old block is freed, so a failed allocation leaves the
    // array unchanged. Only UsedSize is stored below; a Count field of 0 relies on AllocMem
    // returning zeroed bytes.
    uint8_t* fresh = static_cast<uint8_t*>(mm.AllocMem(HeaderSize));
    if (FBuffer != nullptr) mm.FreeAndNilMem(FBuffer);
    FBuffer = fresh;
    FAllocatedSize = HeaderSize;
    StoreLE<int32_t>(FBuffer, HeaderSize);
    if (FItemOffsets) FItemOffsets->SetSize(0);
}

int32_t TQVLObjectNameArray::Count() const noexcept {
    return FItemOffsets->ItemCount;
}

int32_t TQVLObjectNameArray::UsedSize() const noexcept {
    return LoadLE<int32_t>(FBuffer);
}

void TQVLObjectNameArray::SetCount(int32_t Count) noexcept {
    StoreLE<int32_t>(FBuffer + 4, Count);
}

// Reads the length stored in the entry itself, so Delete has to call it before it moves any bytes.
// ItemIndex must already be in range.
int32_t TQVLObjectNameArray::EntryEnd(int32_t ItemIndex) const noexcept {
    const int32_t offset = FItemOffsets->Items[ItemIndex];
    return offset + LengthSize + LoadLE<int32_t>(FBuffer + offset);
}

// Fits the block to U, growing by a step but cutting down to exactly U. A fresh array of 8 bytes
// that gets "abc" needs 8 + 4 + 6 = 18; the step is 128, so 136 bytes are allocated. Deleting that
// name leaves 128 spare bytes, more than a tenth of 136, and the block shrinks to 8. FBuffer may
// move here, so addresses taken from it earlier must not be used afterwards.
void TQVLObjectNameArray::SetUsedSize(int32_t U) {
    const int32_t current = UsedSize();
    if (U > FAllocatedSize) {
        const int64_t grow = std::max<int64_t>(U - FAllocatedSize, GrowthStep(U));
        const int64_t size =
            std::min<int64_t>(FAllocatedSize + grow, std::numeric_limits<int32_t>::max());
        SharedMemoryManager().ReallocMemAndClearTail(FBuffer, size);
        FAllocatedSize = static_cast<int32_t>(size);
    } else if (U < current && FAllocatedSize - U > FAllocatedSize / 10) {
        SharedMemoryManager().ReallocMem(FBuffer, U);
        FAllocatedSize = U;
    }
    StoreLE<int32_t>(FBuffer, U);
}

void TQVLObjectNameArray::Add(const WideString& Name) {
    const int32_t length = NameByteLength(Name);
    // The old used size is where the new entry begins. The sum below is taken in 64 bits so that
    // CheckedSize sees an overflow instead of a wrapped value.
    const int32_t offset = UsedSize();
    SetUsedSize(CheckedSize(int64_t(offset) + LengthSize + length));
    StoreLE<int32_t>(FBuffer + offset, length);
    StoreName(FBuffer + offset + LengthSize, Name);
    FItemOffsets->Append(offset);
    SetCount(FItemOffsets->ItemCount);
}

WideString TQVLObjectNameArray::GetString(int32_t ItemIndex) const {
    if (ItemIndex < 0 || ItemIndex >= Count()) return WideString();
    const int32_t offset = FItemOffsets->Items[ItemIndex];
    const int32_t length = LoadLE<int32_t>(FBuffer + offset);
    WideString name(static_cast<size_t>(length / 2), u'\0');
    for (size_t k = 0; k < name.size(); ++k) {
        name[k] = LoadLE<char16_t>(FBuffer + offset + LengthSize + 2 * k);
    }
    return name;
}

// With "ab" and "c" the entries start at 8 and 16 and 22 bytes are used. Setting the first to
// "abcd" gives a diff of 4: the 6 bytes at 16 move to 20, the used size becomes 26 and the second
// offset 20.
void TQVLObjectNameArray::SetString(int32_t ItemIndex, const WideString& Name) {
    if (ItemIndex < 0 || ItemIndex >= Count()) return;
    const int32_t offset = FItemOffsets->Items[ItemIndex];
    const int32_t oldLength = LoadLE<int32_t>(FBuffer + offset);
    const int32_t newLength = NameByteLength(Name);
    const int32_t used = UsedSize();
    const int32_t oldEnd = offset + LengthSize + oldLength;
    const int32_t tail = used - oldEnd;
    const int64_t diff = int64_t(newLength) - oldLength;
    if (diff > 0) {
        // Growing makes room first, since the tail will end past the old used size.
        SetUsedSize(CheckedSize(used + diff));
        std::memmove(FBuffer + oldEnd + diff, FBuffer + oldEnd, static_cast<size_t>(tail));
    } else if (diff < 0) {
        // Shrinking moves the tail first, because SetUsedSize may cut the block and would lose the
        // last bytes.
        std::memmove(FBuffer + oldEnd + diff, FBuffer + oldEnd, static_cast<size_t>(tail));
        SetUsedSize(static_cast<int32_t>(used + diff));
    }
    StoreLE<int32_t>(FBuffer + offset, newLength);
    StoreName(FBuffer + offset + LengthSize, Name);
    if (diff != 0) {
        for (int32_t i = ItemIndex + 1; i < Count(); ++i) {
            FItemOffsets->Items[i] += static_cast<int32_t>(diff);
        }
    }
}

void TQVLObjectNameArray::Delete(int32_t ItemIndex) {
    if (ItemIndex < 0 || ItemIndex >= Count()) return;
    const int32_t offset = FItemOffsets->Items[ItemIndex];
    const int32_t end = EntryEnd(ItemIndex);
    const int32_t used = UsedSize();
    const int32_t size = end - offset;
    std::memmove(FBuffer + offset, FBuffer + end, static_cast<size_t>(used - end));
    SetUsedSize(used - size);
    // Removing the offset lowers Count(), so the loop starts at the entry that slid into
    // ItemIndex, and SetCount then stores the new number.
    FItemOffsets->Delete(ItemIndex);
    for (int32_t i = ItemIndex; i < Count(); ++i)
        FItemOffsets->Items[i] -= size;
    SetCount(Count());
}

void TQVLObjectNameArray::Assign(const TQVLObjectNameArray* Source) {
    if (Source == nullptr || Source == this) return;
    if (Source->Count() == 0) {
        Clear();
        return;
    }
    TQVLMemoryManager& mm = SharedMemoryManager();
    // The copy is made before the own block is released, so a failed allocation changes nothing.
    // Spare bytes are copied too, and the header's count comes along inside the block.
    uint8_t* copy = static_cast<uint8_t*>(mm.GetMem(Source->FAllocatedSize));
    std::memcpy(copy, Source->FBuffer, static_cast<size_t>(Source->FAllocatedSize));
    mm.FreeAndNilMem(FBuffer);
    FBuffer = copy;
    FAllocatedSize = Source->FAllocatedSize;
    FItemOffsets->Assign(*Source->FItemOffsets);
}

int32_t TQVLObjectNameArray::SaveToStream(TQVLStream& Stream, bool CountSize) const {
    if (CountSize) return UsedSize();
    SaveDataToStream(FBuffer, UsedSize(), Stream, 11954);
    return 0;
}

void TQVLObjectNameArray::LoadFromStream(TQVLStream& Stream) {
    const int64_t position = Stream.GetPosition();
    const int32_t used = LoadValueFromStream<int32_t>(Stream, 11955);
    // A used size of zero or less stands for an empty array; nothing after these four bytes is
    // read.
    if (used <= 0) {
        Clear();
        return;
    }
    // The used size decides what is allocated: it must cover its own header, and the stream
    // must hold the bytes it announces.
    const int64_t left = StreamBytesLeft(Stream);
    // Four of the announced bytes have been read already, so only used - 4 must still follow.
    if (used < HeaderSize || int64_t(used) - 4 > left) {
        throw EQVLException(11955, msg::InvalidStreamLength, {position, used, left});
    }
    TQVLMemoryManager& mm = SharedMemoryManager();
    uint8_t* buffer = static_cast<uint8_t*>(mm.GetMem(used));
    // Block and offsets are built aside and replace the members only after the last check, so an
    // error has nothing to undo in this array.
    auto offsets = std::make_unique<TQVLIntegerArray>(0, 10, 100);
    try {
        StoreLE<int32_t>(buffer, used);
        LoadDataFromStream(buffer + 4, used - 4, Stream, 11956);
        // Walk the entries: each length must be even and end inside the used size, and the
        // count entries must fill the used size exactly.
        const int32_t count = LoadLE<int32_t>(buffer + 4);
        int32_t offset = HeaderSize;
        int32_t found = 0;
        // With 22 used bytes and a count of 2, a length of 4 at offset 8 leads to 16, and a length
        // of 2 there leads to 22, which equals used. The loop also stops when fewer than four
        // bytes remain, so a count that is too large is refused below, as is a negative one.
        for (; found < count && used - offset >= LengthSize; ++found) {
            const int32_t length = LoadLE<int32_t>(buffer + offset);
            const int32_t room = used - offset - LengthSize;
            if (length < 0 || length % 2 != 0 || length > room) {
                throw EQVLException(11956, msg::InvalidStreamLength,
                                    {position + offset, length, int64_t(room)});
            }
            offsets->Append(offset);
            offset += LengthSize + length;
        }
        if (found != count || offset != used) {
            throw EQVLException(11956, msg::InvalidStreamCount,
                                {position + 4, count, int64_t(used - HeaderSize)});
        }
    } catch (...) {
        mm.FreeAndNilMem(buffer);
        throw;
    }
    mm.FreeAndNilMem(FBuffer);
    FBuffer = buffer;
    // The loaded block has no spare bytes, so the next Add grows it.
    FAllocatedSize = used;
    FItemOffsets = std::move(offsets);
}

} // namespace qvl
