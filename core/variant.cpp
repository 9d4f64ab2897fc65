/*
 * Keeps one value of a run-time type in a cell whose bytes lie in one of three places: the cell's
 * own FInline array, a block of the shared memory manager that it owns, or a borrowed buffer,
 * marked by FIsDataLinked. FPData points at whichever is in use, and every release goes through
 * FreeBuffer, mostly by way of Clear. Setters funnel into SetTypedData, which converts the
 * incoming value to the cell's type, or into SetData, which also changes the type; getters convert
 * on the way out through GetTypedData or UseConverted. FIsNull counts apart from the buffer, so a
 * NULL cell may still hold one.
 */
#include "core/variant.h"

#include <algorithm>
#include <limits>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "core/type_conversion.h"
#include "platform/endian.h"
#include "platform/stream.h"

namespace qvl {

namespace {

// Converts the cell's data to Type into a buffer of N bytes on the stack (a larger result into a
// temporary block) and hands the result and its byte count to Use.
template <size_t N, typename F>
auto UseConverted(const TQVLVariant& Cell, TQVLBaseFieldType Type, F Use) {
    // The result lives in this buffer or in temp, and both end with this call, so Use must copy
    // out what it needs and never return the pointer.
    alignas(8) uint8_t local[N];
    int32_t size;
    // The size is raised to 0 at least because -1 would tell ConvertDataInto that the source size
    // is unknown and lift the read limit.
    void* result = ConvertDataInto(Cell.FPData, Cell.FDataType, Type, local, N, size,
                                   std::max(Cell.FDataSize, 0));
    // Only a block made by ConvertDataInto is handed over; the stack buffer must never reach the
    // memory manager.
    TScopedMemoryBlock temp(result == local ? nullptr : result);
    return Use(static_cast<const void*>(result), size);
}

// The mark this code sets for NULL. The tests here take any nonzero byte as NULL, since
// LoadFromStream keeps whatever mark the stream held.
constexpr uint8_t NullByte = 0xFF;
constexpr uint8_t LinkedByte = 0xFF;

} // namespace

// FIsBLOB caches IsBLOBBaseType(FDataType), so code that changes the type must refresh it unless
// both types are known to be non-BLOB.
TQVLVariant::TQVLVariant(TQVLBaseFieldType DataType) noexcept
    : FDataType(DataType), FIsBLOB(IsBLOBBaseType(DataType)) {}

TQVLVariant::~TQVLVariant() {
    // Data held in the cell itself needs nothing freed, only wiping while encryption is in use.
    if (FPData == FInline && FIsDataLinked == 0) {
        if (CryptoInUse.load(std::memory_order_relaxed)) std::memset(FInline, 0, sizeof(FInline));
        return;
    }
    if (FPData == nullptr) return;
    // Freeing can raise on a damaged block, and an exception leaving a destructor would end the
    // program, so it is dropped here.
    try {
        Clear(bftUnknown);
    } catch (...) {
    }
}

// Releases the bytes according to where they lie: a borrowed buffer is only forgotten, inline
// bytes are dropped, an owned block is freed. FPData is null afterwards, but the size, NULL mark
// and link flag keep their old values, so the caller must set them.
void TQVLVariant::FreeBuffer() {
    if (FPData == nullptr) return;
    if (FIsDataLinked != 0) {
        FPData = nullptr;
        return;
    }
    if (FPData == FInline) {
        if (CryptoInUse.load(std::memory_order_relaxed)) std::memset(FInline, 0, sizeof(FInline));
        FPData = nullptr;
        return;
    }
    TQVLMemoryManager& mm = SharedMemoryManager();
    if (CryptoInUse.load(std::memory_order_relaxed)) {
        const int64_t block = mm.GetMemoryBufferSize(FPData);
        // A BLOB block is wiped to its full length because it can carry bytes past FDataSize; for
        // other kinds FDataSize is enough, held between 0 and the block's real size so that the
        // wipe stays inside the block.
        const int64_t n = FIsBLOB ? block : std::min<int64_t>(std::max(FDataSize, 0), block);
        std::memset(FPData, 0, static_cast<size_t>(n));
    }
    // The pointer leaves the cell before the free, so a free that raises cannot leave FPData aimed
    // at the block and have it freed twice.
    void* p = FPData;
    FPData = nullptr;
    mm.FreeAndNilMem(p);
}

// Overwrites the owned block instead of allocating a new one. It returns false, with the cell
// untouched, when there is no owned block, the cell is a BLOB or the value would fit inline. The
// type is not set here, so callers use it only when the new value has the cell's type.
bool TQVLVariant::ReuseOwnedBlock(const void* Source, int32_t Size) {
    if (FPData == nullptr || FPData == FInline || FIsDataLinked != 0 || FIsBLOB ||
        Size <= InlineSize)
        return false;
    // For a Size of 100, blocks of 100 to 264 bytes are kept (2 * 100 + 64); a block of 265 is
    // refused. The sum is done in 64 bits because doubling a large int32_t would overflow.
    const int64_t block = SharedMemoryManager().GetMemoryBufferSize(FPData);
    // A block far larger than the value is not kept for it: it goes back, as before.
    if (block < Size || block > 2 * int64_t{Size} + 64) return false;
    auto* data = static_cast<uint8_t*>(FPData);
    // Source may overlap the block, hence memmove; the zero fill has to come after it, or it could
    // erase source bytes that are still to be moved.
    std::memmove(data, Source, static_cast<size_t>(Size));
    std::memset(data + Size, 0, static_cast<size_t>(block - Size));
    FDataSize = Size;
    FIsNull = 0;
    return true;
}

// Sets only the mark: the buffer, size and type stay, and the argument is ignored. Code that meets
// a NULL cell must therefore still expect FPData to be set.
void TQVLVariant::SetNull(TQVLBaseFieldType) noexcept {
    FIsNull = NullByte;
}

void TQVLVariant::Reset() noexcept {
    try {
        Clear(bftUnknown);
    } catch (...) {
    }
    // Clear leaves the length cap alone, so it is dropped separately here.
    FMaxStrLen = 0;
}

// Makes the cell NULL of the given type and drops its data. FMaxStrLen survives, so the length cap
// outlasts the value.
void TQVLVariant::Clear(TQVLBaseFieldType DataType) {
    // The cell is left consistent even when freeing reports a damaged block.
    struct Reset {
        TQVLVariant& v;
        TQVLBaseFieldType t;
        ~Reset() {
            v.FPData = nullptr;
            v.FDataType = t;
            v.FIsBLOB = IsBLOBBaseType(t);
            v.FDataSize = 0;
            v.FIsDataLinked = 0;
            v.FIsNull = NullByte;
        }
    } reset{*this, DataType};
    // This runs before the guard's destructor writes the fields, because FreeBuffer still needs
    // the old link flag, BLOB flag and size to decide how to release and wipe the data.
    FreeBuffer();
}

// Takes over a block of the shared memory manager as the value, without changing the type. With a
// null Buffer or a size of 0 or less the cell becomes NULL of its present type and Buffer is not
// taken over.
void TQVLVariant::InternalSetBuffer(void* Buffer, int32_t BufferSize) {
    if (Buffer == nullptr || BufferSize <= 0) {
        Clear(FDataType);
        return;
    }
    // When the cell's current buffer is passed back, only size and NULL mark change, and a
    // borrowed buffer stays borrowed.
    if (FPData != Buffer) {
        FreeBuffer();      // an owned buffer being replaced is released, not leaked
        FIsDataLinked = 0; // the caller hands its block over: the cell frees it
    }
    FPData = Buffer;
    FDataSize = BufferSize;
    FIsNull = 0;
}

// Resizes the data, keeping the bytes that fit, and makes the cell non-NULL. A size of 0 or less
// only marks it NULL and leaves the buffer in place.
void TQVLVariant::SetDataSize(int32_t NewSize) {
    if (NewSize <= 0) {
        SetNull();
        return;
    }
    TQVLMemoryManager& mm = SharedMemoryManager();
    if (FPData == nullptr) {
        if (NewSize <= InlineSize && !FIsBLOB) {
            std::memset(FInline, 0, static_cast<size_t>(NewSize));
            FPData = FInline;
        } else {
            FPData = mm.AllocMem(NewSize);
        }
        FIsDataLinked = 0;
    } else if (FPData == FInline) {
        // The number of inline bytes that hold data. Growing from 4 to 8 zeroes bytes 4 to 7, so
        // that remains of an earlier value do not become part of this one.
        const int32_t kept = std::clamp(FDataSize, 0, InlineSize);
        if (NewSize <= InlineSize && !FIsBLOB) {
            if (NewSize > kept)
                std::memset(FInline + kept, 0, static_cast<size_t>(NewSize - kept));
        } else {
            // Into a block, with the tail zero-filled as a block grown in place has it.
            void* block = mm.AllocMem(NewSize);
            std::memcpy(block, FInline, static_cast<size_t>(std::min(kept, NewSize)));
            FPData = block;
        }
    } else if (FIsDataLinked != 0) {
        // A borrowed buffer is never resized: the cell takes an owned copy.
        void* block = mm.AllocMem(NewSize);
        std::memcpy(block, FPData, static_cast<size_t>(std::min(NewSize, std::max(FDataSize, 0))));
        FPData = block;
        FIsDataLinked = 0;
    } else {
        mm.ReallocMem(FPData, NewSize, true);
    }
    FDataSize = NewSize;
    FIsNull = 0;
}

// Stores a small value in the cell's own bytes. The caller must pass a Size of at most InlineSize
// and a non-BLOB type, and must set the NULL mark afterwards, since the Clear below leaves the
// cell NULL.
void TQVLVariant::SetInlineData(const void* Source, int32_t Size) {
    if (FPData == FInline && (Size == 8 || Size == 4)) {
        // The common fixed sizes into the cell's own bytes, copied whole at once (Source may
        // lie in them).
        if (Size == 8) {
            uint64_t v;
            std::memcpy(&v, Source, 8);
            std::memcpy(FInline, &v, 8);
        } else {
            uint32_t v;
            std::memcpy(&v, Source, 4);
            std::memcpy(FInline, &v, 4);
        }
        FDataSize = Size;
        FIsDataLinked = 0;
        return;
    }
    // The bytes are set aside first because Source may lie in the very buffer that Clear is about
    // to release or wipe.
    alignas(8) uint8_t local[InlineSize];
    std::memcpy(local, Source, static_cast<size_t>(Size));
    if (FPData != FInline) {
        // The type is passed back into Clear so that this method leaves it unchanged; SetData sets
        // a new one itself afterwards.
        const TQVLBaseFieldType type = FDataType;
        Clear(type);
    }
    std::memcpy(FInline, local, static_cast<size_t>(Size));
    FPData = FInline;
    FDataSize = Size;
    FIsDataLinked = 0;
}

// Replaces value and type together, without conversion. With CopyDataFlag the bytes are copied;
// without it the cell borrows Buffer, which must then outlive its use here, or, with
// NotLinkedBuffer, takes ownership of it. An owned Buffer must be a block of the shared memory
// manager, as FreeBuffer will free it there.
void TQVLVariant::SetData(const void* Buffer, int32_t Size, TQVLBaseFieldType DataType,
                          bool CopyDataFlag, bool NotLinkedBuffer) {
    bool keepOwned = false;
    if (CopyDataFlag) {
        if (Size <= 0 || Buffer == nullptr) {
            Clear(DataType); // nothing to copy: NULL of the type
            return;
        }
        // Small values go inline, with one exception: a cell that owns a block of exactly Size
        // bytes keeps it and is overwritten in place by the last branch.
        if (Size <= InlineSize && !IsBLOBBaseType(DataType) &&
            (FPData == nullptr || FIsDataLinked != 0 || FDataSize != Size || FPData == FInline)) {
            SetInlineData(Buffer, Size);
        } else if (FPData == nullptr || FIsDataLinked != 0 || FDataSize != Size ||
                   FPData == FInline) {
            // The new block is filled before the old buffer goes: Buffer may lie inside it.
            TQVLMemoryManager& mm = SharedMemoryManager();
            void* block = mm.GetMem(Size);
            std::memcpy(block, Buffer, static_cast<size_t>(Size));
            try {
                // If releasing the old data raises, the new block still belongs to this method and
                // must be freed here.
                Clear(bftUnknown);
            } catch (...) {
                mm.FreeAndNilMem(block);
                throw;
            }
            FPData = block;
        } else {
            std::memmove(FPData, Buffer, static_cast<size_t>(Size));
        }
    } else {
        // Handed back its own buffer: it is neither freed nor given up.
        if (Buffer != nullptr && Buffer == FPData) {
            // Ownership is noted before the pointer is nulled; with FPData null, the Clear below
            // has nothing to free and the buffer survives.
            keepOwned = FIsDataLinked == 0;
            FPData = nullptr;
        }
        Clear(bftUnknown);
        FPData = const_cast<void*>(Buffer);
    }
    FDataSize = Size;
    if (FDataType != DataType) {
        FDataType = DataType;
        FIsBLOB = IsBLOBBaseType(DataType);
    }
    FIsNull = 0;
    // The cell is linked only when the buffer was neither copied, nor handed over, nor its own
    // before the call.
    FIsDataLinked = NotLinkedBuffer || CopyDataFlag || keepOwned ? 0 : LinkedByte;
}

// Copies at most MaxSize bytes, with -1 for no limit: 8 bytes of data and a MaxSize of 4 copy 4.
// It returns false for NULL and leaves Buffer untouched, and the caller is not told when data was
// cut.
bool TQVLVariant::CopyDataToAddress(void* Buffer, int32_t MaxSize) const {
    if (GetIsNull()) return false;
    int32_t n = std::max(FDataSize, 0);
    if (MaxSize != -1 && MaxSize < n) n = std::max(MaxSize, 0);
    std::memcpy(Buffer, FPData, static_cast<size_t>(n));
    return true;
}

void TQVLVariant::CheckNotNull() const {
    if (GetIsNull()) throw EQVLException(30016, msg::ValueIsNull);
}

TQVLAdvancedFieldType TQVLVariant::GetAdvDataType() const noexcept {
    return BaseFieldTypeToAdvancedFieldType(FDataType);
}

// BLOB and CLOB kinds answer with their byte count, even for wide text, and before the NULL test.
// The other kinds give the length of their text, or -1 when the cell is NULL or not text.
int32_t TQVLVariant::StrLen() const noexcept {
    if (FIsBLOB) return FDataSize;
    if (!IsStringType(FDataType) || GetIsNull()) return -1;
    if (IsWideStringBaseType(FDataType)) return WideDataTextLength(FPData, FDataSize);
    return static_cast<int32_t>(AnsiDataText(FPData, FDataSize).size());
}

// Changes the type and carries the value over. The conversion finishes before the cell is altered,
// so a value that cannot be converted raises and leaves the cell as it was.
void TQVLVariant::Cast(TQVLBaseFieldType NewDataType) {
    if (NewDataType == FDataType) return;
    if (GetIsNull()) {
        Clear(NewDataType);
        return;
    }
    // Fixed and varying text of one character width share their layout, so only the label changes;
    // none of these types is a BLOB, so FIsBLOB stays right.
    if ((FDataType == bftChar && NewDataType == bftVarchar) ||
        (FDataType == bftVarchar && NewDataType == bftChar) ||
        (FDataType == bftWideChar && NewDataType == bftWideVarchar) ||
        (FDataType == bftWideVarchar && NewDataType == bftWideChar)) {
        FDataType = NewDataType;
        return;
    }
    // Borrowed data is kept out because the result may be written back through FPData, which would
    // change the lender's buffer.
    if (FIsDataLinked == 0 && FixedDataSize(FDataType) > 0 && FixedDataSize(NewDataType) > 0) {
        // Fixed size into fixed size: converted on the stack, then stored in place when the size
        // stays, else into one new block of the cell.
        alignas(8) uint8_t local[16];
        int32_t localSize;
        void* result =
            ConvertDataInto(FPData, FDataType, NewDataType, local, sizeof(local), localSize,
                            FDataSize);
        if (result == local) {
            // A 4-byte value turned into another 4-byte type overwrites its own bytes; one that
            // grows from 4 to 8 bytes goes through SetData, which picks new storage.
            if (localSize == FDataSize) {
                std::memcpy(FPData, local, static_cast<size_t>(localSize));
                FDataType = NewDataType;
                FIsBLOB = IsBLOBBaseType(NewDataType);
                FIsNull = 0;
            } else {
                SetData(local, localSize, NewDataType);
            }
            return;
        }
        SharedMemoryManager().FreeAndNilMem(result); // never for fixed sizes; kept safe
    }
    int32_t size;
    void* block = ConvertData(FPData, FDataType, NewDataType, size, FDataSize);
    try {
        // The old data goes only now that the new block exists. Until the block is stored in
        // FPData the cell does not own it, so the handler frees it.
        Clear(NewDataType);
    } catch (...) {
        SharedMemoryManager().FreeAndNilMem(block);
        throw;
    }
    FPData = block;
    FDataSize = size;
    FIsNull = 0;
}

// Unlike Cast, this does not raise for a value that cannot be converted: the value is dropped and
// the cell becomes NULL of the new type.
void TQVLVariant::SetDataType(TQVLBaseFieldType Value) {
    if (GetIsNull()) {
        if (FPData != nullptr) {
            Clear(Value);
        } else {
            // With no buffer to release, changing the label is enough.
            FDataType = Value;
            FIsBLOB = IsBLOBBaseType(Value);
        }
        return;
    }
    try {
        Cast(Value);
    } catch (...) {
        Clear(Value);
    }
}

// Stores a value converted to the cell's own type. An untyped cell, a BLOB cell and an empty text
// take the incoming type instead. Source must point to a std::string for bftChar and bftVarchar,
// to a std::u16string for their wide forms, and to the raw bytes for fixed-size types.
void TQVLVariant::SetTypedData(const void* Source, TQVLBaseFieldType IncomingType) {
    const int32_t fixed = FixedDataSize(IncomingType);
    // Same type and same size in owned storage: the bytes are overwritten with no release or
    // allocation. Borrowed data is excluded, as the write would land in the lender's buffer.
    if (fixed > 0 && IncomingType == FDataType && FPData != nullptr && FIsDataLinked == 0 &&
        FDataSize == fixed) {
        std::memcpy(FPData, Source, static_cast<size_t>(fixed));
        FIsNull = 0;
        return;
    }
    if (!FIsBLOB && FIsDataLinked == 0 && (FPData == nullptr || FPData == FInline) &&
        (IncomingType == FDataType || FDataType == bftUnknown)) {
        // A value of the cell's own type (or of an untyped cell) that fits the cell goes into
        // it at once: the same bytes, type and NULL rule as the general way below, which clears
        // the cell first and then stores the value inline.
        const void* bytes = Source;
        int32_t byteCount = fixed;
        bool fits = fixed > 0 && fixed <= InlineSize;
        if (IncomingType == bftChar || IncomingType == bftVarchar) {
            const auto& s = *static_cast<const std::string*>(Source);
            bytes = s.c_str();
            // The terminator is stored with the text, so "abc" takes 4 bytes.
            byteCount = static_cast<int32_t>(std::min<size_t>(s.size() + 1, INT32_MAX));
            // Empty text does not count as fitting, so it falls through to the code below that
            // makes the cell NULL.
            fits = !s.empty() && byteCount <= InlineSize;
        }
        if (fits && !IsBLOBBaseType(IncomingType)) {
            // A shorter new value would leave the end of the old one behind it, so all inline
            // bytes are wiped first while encryption is in use.
            if (FPData == FInline && CryptoInUse.load(std::memory_order_relaxed))
                std::memset(FInline, 0, sizeof(FInline));
            std::memmove(FInline, bytes, static_cast<size_t>(byteCount));
            FPData = FInline;
            FDataSize = byteCount;
            FDataType = IncomingType;
            FIsBLOB = false;
            FIsNull = 0;
            return;
        }
    }
    if (FIsBLOB) {
        // A BLOB cell takes the incoming type and value unconverted.
        if (FPData != nullptr) {
            Clear(IncomingType);
        } else {
            FDataType = IncomingType;
            FIsBLOB = IsBLOBBaseType(IncomingType);
        }
        CopyDataToNewMemory(IncomingType, Source, FPData, FDataSize);
    } else {
        const bool wideIn = IncomingType == bftWideChar || IncomingType == bftWideVarchar;
        const bool textIn = IsStringOrClobBaseType(IncomingType);
        const void* bytes = Source;
        int32_t byteCount = fixed;
        if (textIn) {
            size_t length;
            if (wideIn) {
                const auto& s = *static_cast<const std::u16string*>(Source);
                length = s.size();
                bytes = s.c_str();
                // Two bytes for each unit plus a two-byte terminator: "abc" takes 8. The cap keeps
                // the count within int32_t.
                byteCount = static_cast<int32_t>(std::min<size_t>(2 * (length + 1), INT32_MAX));
            } else {
                const auto& s = *static_cast<const std::string*>(Source);
                length = s.size();
                bytes = s.c_str();
                byteCount = static_cast<int32_t>(std::min<size_t>(length + 1, INT32_MAX));
            }
            if (length == 0) {
                Clear(IncomingType); // an empty text makes the cell NULL of the text's type
                return;
            }
        }
        // This has to be tried before the Clear below, which would free the block it wants to
        // reuse. On success it has already set size and NULL mark.
        if (textIn && IncomingType == FDataType && ReuseOwnedBlock(bytes, byteCount)) return;
        // Clearing first means that a conversion that raises further down leaves the cell NULL of
        // its own type, not with the old value.
        Clear(FDataType);
        if (FDataType == bftUnknown) {
            FDataType = IncomingType;
            FIsBLOB = IsBLOBBaseType(IncomingType);
        }
        if (IncomingType == FDataType && byteCount > 0 && byteCount <= InlineSize && !FIsBLOB)
            SetInlineData(bytes, byteCount); // text with its terminator, or a fixed-size value
        else if (IncomingType == FDataType)
            CopyDataToNewMemory(IncomingType, Source, FPData, FDataSize);
        else if (const int32_t size = FixedDataSize(FDataType);
                 size > 0 && size <= InlineSize && !FIsBLOB) {
            // Converted on the stack into the cell (a block only if the conversion makes one).
            alignas(8) uint8_t local[InlineSize];
            int32_t localSize = 0;
            void* result = ConvertDataInto(bytes, IncomingType, FDataType, local, sizeof(local),
                                           localSize, byteCount);
            if (result == local) {
                SetInlineData(local, localSize);
            } else {
                FPData = result;
                FDataSize = localSize;
            }
        } else {
            // The new block is stored straight into the cell, which owns it from here on, and its
            // byte count goes into FDataSize.
            FPData = ConvertData(bytes, IncomingType, FDataType, FDataSize, byteCount);
        }
    }
    FIsBLOB = IsBLOBBaseType(FDataType);
    // The NULL mark follows from whether any branch stored data, because Clear had set the cell to
    // NULL.
    FIsNull = FPData != nullptr ? 0 : NullByte;
    FIsDataLinked = 0;
}

// Fills exactly DestSize bytes: a shorter result is padded with zeros and a longer one cut, so a
// 4-byte result in an 8-byte Dest ends in four zero bytes. A NULL cell raises 30016.
void TQVLVariant::GetTypedData(void* Dest, TQVLBaseFieldType WantedType, int32_t DestSize) const {
    CheckNotNull();
    const int32_t size = std::max(FDataSize, 0);
    if (WantedType == FDataType || IsSameWidthTextTypes(WantedType, FDataType)) {
        std::memset(Dest, 0, static_cast<size_t>(DestSize));
        std::memcpy(Dest, FPData, static_cast<size_t>(std::min(size, DestSize)));
        return;
    }
    // Dest is touched only after the conversion has succeeded, so a failed one leaves it as it
    // was.
    UseConverted<16>(*this, WantedType, [&](const void* Result, int32_t ResultSize) {
        std::memset(Dest, 0, static_cast<size_t>(DestSize));
        std::memcpy(Dest, Result, static_cast<size_t>(std::min(ResultSize, DestSize)));
    });
}

// NULL gives an empty string instead of raising, so a caller who must tell the two apart has to
// test for NULL first.
std::string TQVLVariant::GetAsString() const {
    if (GetIsNull()) return {};
    if (FDataType == bftVarchar || IsSameWidthTextTypes(bftVarchar, FDataType)) {
        const auto* p = static_cast<const char*>(FPData);
        // BLOB and CLOB data has no terminator to strip and may hold zero bytes, so it is taken by
        // its full length.
        if (FIsBLOB) return std::string(p, static_cast<size_t>(std::max(FDataSize, 0)));
        // The data less its terminator, cut at the first zero byte.
        return std::string(AnsiDataText(p, FDataSize - 1));
    }
    // The result's byte count includes the terminator: 5 bytes make a 4-character string. Text of
    // up to 64 bytes with its terminator needs no block.
    return UseConverted<64>(*this, bftVarchar, [](const void* Result, int32_t ResultSize) {
        return std::string(static_cast<const char*>(Result),
                           static_cast<size_t>(std::max(ResultSize - 1, 0)));
    });
}

void TQVLVariant::SetAsString(const std::string& Value) {
    SetTypedData(&Value, bftVarchar);
}

std::u16string TQVLVariant::GetAsWideString() const {
    if (GetIsNull()) return {};
    if (FDataType == bftWideVarchar || IsSameWidthTextTypes(bftWideVarchar, FDataType)) {
        // FDataSize counts bytes and the loader takes 16-bit units, hence the halving.
        if (FIsBLOB) return LoadWideUnits(FPData, std::max(FDataSize, 0) / 2);
        return WideDataText(FPData, FDataSize);
    }
    return UseConverted<128>(*this, bftWideVarchar, [](const void* Result, int32_t ResultSize) {
        // One unit is taken off for the terminator: 8 bytes are 4 units, of which 3 are text.
        return LoadWideUnits(Result, std::max(ResultSize / 2 - 1, 0));
    });
}

void TQVLVariant::SetAsWideString(const std::u16string& Value) {
    SetTypedData(&Value, bftWideVarchar);
}

long double TQVLVariant::GetAsExtended() const {
    // The value passes through its stored byte form because the size and layout of long double
    // differ between platforms.
    uint8_t bytes[ExtendedSize];
    GetTypedData(bytes, bftExtended, ExtendedSize);
    return LoadExtended(bytes);
}

void TQVLVariant::SetAsExtended(long double Value) {
    uint8_t bytes[ExtendedSize];
    StoreExtended(bytes, Value);
    SetTypedData(bytes, bftExtended);
}

double TQVLVariant::GetAsTDate() const {
    return QVLDateToDateTime(GetAsQVLDate());
}
void TQVLVariant::SetAsTDate(double Value) {
    SetAsQVLDate(DateTimeToQVLDate(Value));
}
double TQVLVariant::GetAsTTime() const {
    return QVLTimeToDateTime(GetAsQVLTime());
}
void TQVLVariant::SetAsTTime(double Value) {
    SetAsQVLTime(DateTimeToQVLTime(Value));
}
double TQVLVariant::GetAsTDateTime() const {
    return QVLDateTimeToDateTime(GetAsQVLDateTime());
}
void TQVLVariant::SetAsTDateTime(double Value) {
    SetAsQVLDateTime(DateTimeToQVLDateTime(Value));
}

// NULL comes out differently by type: text gives an empty string, bftBytes a default-constructed
// Variant, and the types without a case of their own Variant::Null(). Those same types raise 30114
// when they hold a value.
Variant TQVLVariant::GetAsVariant() const {
    switch (FDataType) {
    case bftChar:
    case bftVarchar:
    case bftBlob:
        return Variant(GetAsString());
    case bftWideChar:
    case bftWideVarchar:
        return Variant(GetAsWideString(), true);
    case bftSignedInt8:
        return Variant(GetAsShortint());
    case bftSignedInt16:
        return Variant(GetAsSmallint());
    case bftSignedInt32:
        return Variant(GetAsInteger());
    case bftSignedInt64:
        return Variant(GetAsInt64());
    case bftUnsignedInt8:
        return Variant(GetAsByte());
    case bftUnsignedInt16:
        return Variant(GetAsWord());
    case bftUnsignedInt32:
        return Variant(GetAsCardinal());
    case bftSingle:
    case bftDouble:
    case bftExtended:
    // All four kinds leave as double, so an extended value can lose digits on the way.
    case bftCurrency:
        return Variant(GetAsDouble());
    case bftDate:
        return Variant(GetAsTDate());
    case bftTime:
        // Dates and times travel as plain doubles; only bftDateTime is wrapped as Variant::Date,
        // so the receiver cannot recognise the other two by their variant type.
        return Variant(GetAsTTime());
    case bftDateTime:
        return Variant(Variant::Date{GetAsTDateTime()});
    case bftLogical:
        return Variant(GetAsBoolean());
    case bftBytes: {
        if (GetIsNull()) return Variant();
        const auto* p = static_cast<const uint8_t*>(FPData);
        return Variant(Variant::ByteArray{0, std::vector<uint8_t>(p, p + FDataSize)});
    }
    default:
        if (GetIsNull()) return Variant::Null();
        throw EQVLException(30114, msg::UnsupportedVariantType,
                            {BaseFieldTypeToSqlName(FDataType)});
    }
}

void TQVLVariant::SetAsVariant(const Variant& Value) {
    const uint16_t code = Value.VarType();
    switch (code) {
    case varNull:
        // Only the mark is set, so the cell keeps its type and its buffer.
        SetNull();
        return;
    case varSmallint:
        SetAsSmallint(Value.AsSmallint());
        return;
    case varInteger:
        SetAsInteger(Value.AsInteger());
        return;
    case varShortInt:
        SetAsShortint(Value.AsShortInt());
        return;
    case varByte:
        SetAsByte(Value.AsByte());
        return;
    case varWord:
        SetAsWord(Value.AsWord());
        return;
    case varLongWord:
        SetAsCardinal(Value.AsLongWord());
        return;
    case varInt64:
        SetAsInt64(Value.AsInt64());
        return;
    case varSingle:
        SetAsSingle(Value.AsSingle());
        return;
    case varDouble:
        SetAsDouble(Value.AsDouble());
        return;
    case varCurrency:
        SetAsCurrency(Value.AsCurrency().Amount());
        return;
    case varDate:
        SetAsTDateTime(Value.AsDate());
        return;
    case varBoolean:
        SetAsBoolean(Value.AsBoolean());
        return;
    case varOleStr:
    case varUString:
        SetAsWideString(Value.AsWideString());
        return;
    case varStrArg:
    case varString:
    case varAny:
        SetAsString(Value.AsAnsiString());
        return;
    case varArray | varByte: {
        const std::vector<uint8_t>& bytes = Value.AsByteArray().Items;
        // An empty array is stored as NULL, so it cannot be told from a missing value afterwards.
        if (bytes.empty()) {
            Clear(bftBytes);
            return;
        }
        // Data sizes are held in int32_t, so a longer array is refused before the narrowing cast
        // below.
        if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw EQVLException(30113, msg::UnsupportedVariantType, {std::to_string(code)});
        // Unlike the text cases, this does not convert to the cell's type: the cell becomes
        // bftBytes whatever it was before.
        SetData(bytes.data(), static_cast<int32_t>(bytes.size()), bftBytes);
        return;
    }
    default:
        if (code >= 272 && code <= 2047) { // custom types: through their ANSI text
            SetAsString(Value.AsAnsiString());
            return;
        }
        throw EQVLException(30113, msg::UnsupportedVariantType, {std::to_string(code)});
    }
}

// Takes over type, NULL mark and data of another cell, by copy or by link. Assigning a cell to
// itself does nothing, and the last parameter is ignored.
void TQVLVariant::Assign(const TQVLVariant* Source, bool CopyDataFlag, bool) {
    if (Source == this) return;
    // The shortcut needs equal types, a non-NULL source and data too large for the cell itself.
    // Text with a length cap on either side is left out because it may have to be cut below.
    if (CopyDataFlag && Source != nullptr && Source->FDataType == FDataType && !Source->FIsBLOB &&
        Source->FIsNull == 0 && Source->FPData != nullptr && Source->FDataSize > InlineSize &&
        (!IsStringOrClobBaseType(FDataType) || (FMaxStrLen == 0 && Source->FMaxStrLen == 0)) &&
        ReuseOwnedBlock(Source->FPData, Source->FDataSize)) {
        // The data a copy would take, in the block the cell already owns.
        if (FMaxStrLen == 0) FMaxStrLen = Source->FMaxStrLen;
        return;
    }
    // The cell is emptied before the null test, so a null Source raises 12442 and also costs the
    // cell its old value.
    Clear(bftUnknown);
    if (Source == nullptr) throw EQVLException(12442, msg::AssignNilPointer);
    FDataType = Source->FDataType;
    FIsBLOB = Source->FIsBLOB;
    FDataSize = Source->FDataSize;
    FIsNull = Source->FIsNull;
    // A cap already set on this cell wins; the source's cap is taken only when there is none.
    if (FMaxStrLen == 0) FMaxStrLen = Source->FMaxStrLen;
    TQVLMemoryManager& mm = SharedMemoryManager();
    const void* data = Source->FPData;
    if (data == nullptr || FDataSize <= 0) {
        // Nothing to take: NULL of the source's type.
        FDataSize = 0;
        FIsNull = NullByte;
        return;
    }
    // Capped text is copied even when a link was asked for, since cutting it and writing a
    // terminator must not touch the source's buffer.
    if (FMaxStrLen > 0 && IsStringOrClobBaseType(FDataType)) {
        const int64_t w = IsWideBaseType(FDataType) ? 2 : 1;
        // The cap in bytes with room for the terminator: a FMaxStrLen of 10 gives 11 bytes for
        // narrow text and 22 for wide.
        const int64_t cap = (static_cast<int64_t>(FMaxStrLen) + 1) * w;
        int64_t size = FDataSize;
        // An odd last byte is half a unit and is dropped, so the terminator lands on a unit
        // boundary.
        if (w == 2) size &= ~int64_t(1);
        const bool isClob = IsBLOBBaseType(FDataType);
        if (isClob && size <= cap - w) {
            // A CLOB within the cap is copied whole: its data has no terminator to replace.
            FPData = mm.GetMem(size);
            std::memcpy(FPData, data, static_cast<size_t>(size));
        } else {
            // "hello world!" with its terminator has 13 bytes; under a cap of 10 characters size
            // becomes 11, so 10 characters are copied and the last byte is zeroed. The lower bound
            // of one unit leaves room for the terminator.
            size = std::max(std::min(size, cap), w);
            FPData = mm.GetMem(size);
            std::memcpy(FPData, data, static_cast<size_t>(size - w));
            std::memset(static_cast<char*>(FPData) + size - w, 0, static_cast<size_t>(w));
        }
        FDataSize = static_cast<int32_t>(size);
        FIsDataLinked = 0;
        return;
    }
    if (FIsNull != 0) {
        // A NULL source that kept its buffer: its data is not taken.
        FDataSize = 0;
        return;
    }
    if (!CopyDataFlag) {
        // The link shares the source's bytes without owning them, so they must stay in place for
        // as long as this cell uses them.
        FPData = const_cast<void*>(data);
        FIsDataLinked = LinkedByte;
        return;
    }
    if (FIsBLOB) {
        // The whole block travels, with the zero bytes kept after BLOB data. A borrowed buffer
        // need not be a block of the manager: its data is copied with two zero bytes after it.
        if (Source->FIsDataLinked == 0) {
            const int64_t block = mm.GetMemoryBufferSize(data);
            FPData = mm.AllocMem(std::max<int64_t>(block, FDataSize));
            std::memcpy(FPData, data, static_cast<size_t>(block));
        } else {
            FPData = mm.AllocMem(int64_t(FDataSize) + 2);
            std::memcpy(FPData, data, static_cast<size_t>(FDataSize));
        }
    } else if (FDataSize <= InlineSize) {
        std::memcpy(FInline, data, static_cast<size_t>(FDataSize));
        FPData = FInline;
    } else {
        FPData = mm.GetMem(FDataSize);
        std::memcpy(FPData, data, static_cast<size_t>(FDataSize));
    }
    FIsDataLinked = 0;
}

// ---------------------------------------------------------------------------------------------
// Value record

void TQVLVariant::SaveToStream(TStream& Stream) {
    // The record is a type byte, a NULL byte and, for non-NULL values only, a 32-bit size and the
    // data. LoadFromStream reads the same order, so the two must change together.
    SaveValueToStream<uint8_t>(FDataType, Stream, 10179);
    // A cell without data is written as NULL even when its NULL byte is clear.
    const uint8_t isNull = FIsNull != 0 ? FIsNull : (FPData == nullptr ? NullByte : 0);
    SaveValueToStream<uint8_t>(isNull, Stream, 10180);
    if (isNull != 0) return;
    SaveValueToStream<int32_t>(FDataSize, Stream, 10181);
    // A size of 0 is written without data, and LoadFromStream turns such a record into NULL.
    if (FDataSize > 0) SaveDataToStream(FPData, FDataSize, Stream, 10182);
}

void TQVLVariant::LoadFromStream(TStream& Stream) {
    // The old value goes first, so a load that fails does not leave it in the cell.
    Clear(bftUnknown);
    const uint8_t type = LoadValueFromStream<uint8_t>(Stream, 10183);
    // The byte is checked before the cast, because the type drives the size checks and the choice
    // of storage below.
    if (type >= BaseFieldTypeCount)
        throw EQVLException(10183, msg::UnknownDataType, {std::to_string(type)});
    FDataType = static_cast<TQVLBaseFieldType>(type);
    FIsBLOB = IsBLOBBaseType(FDataType);
    LoadDataFromStream(&FIsNull, 1, Stream, 10184);
    if (FIsNull != 0) return;
    FIsNull = NullByte; // until the data is in
    const int32_t size = LoadValueFromStream<int32_t>(Stream, 10185);
    if (size <= 0) return;
    // The size must suit the type...
    const int32_t fixed = FixedDataSize(FDataType);
    const bool wide =
        FDataType == bftWideChar || FDataType == bftWideVarchar || FDataType == bftWideClob;
    // A fixed-size type accepts only its exact size, and wide text needs an even byte count: 5
    // bytes are refused, as the last unit would be half missing.
    if ((fixed > 0 && size != fixed) || (wide && size % 2 != 0))
        throw EQVLException(10185, msg::InvalidValueDataSize,
                            {size, BaseFieldTypeToSqlName(FDataType)});
    // ...and the stream must still hold it, before anything is allocated.
    CheckStreamBytesLeft(Stream, size, 10186);
    // Data that fits the cell goes into it, as Assign keeps it: no block of the manager for a
    // parameter's number, which every run of a prepared statement reads.
    const bool inCell = !FIsBLOB && size <= InlineSize;
    // FPData stays null while the bytes are read, even when they go into FInline. If reading or
    // checking fails, the cell is thus still NULL and only a separate block has to be freed.
    void* block = inCell ? static_cast<void*>(FInline) : SharedMemoryManager().GetMem(size);
    try {
        LoadDataFromStream(block, size, Stream, 10186);
        // Text carries its terminator as its last character.
        const auto* p = static_cast<const uint8_t*>(block);
        // Narrow text must end in one zero byte and wide text in two; kinds that carry no
        // terminator pass. The check matters because readers of text rely on that last character.
        const bool terminated = FDataType == bftChar || FDataType == bftVarchar
                                    ? p[size - 1] == 0
                                    : !IsWideStringBaseType(FDataType) ||
                                          (size >= 2 && p[size - 1] == 0 && p[size - 2] == 0);
        if (!terminated)
            throw EQVLException(10186, msg::UnterminatedTextValue,
                                {BaseFieldTypeToSqlName(FDataType)});
    } catch (...) {
        if (!inCell) SharedMemoryManager().FreeAndNilMem(block);
        throw;
    }
    // The cell takes the data only after every check has passed, and from here on it owns the
    // block.
    FPData = block;
    FDataSize = size;
    FIsNull = 0;
    FIsDataLinked = 0;
}

} // namespace qvl
