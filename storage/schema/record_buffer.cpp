#include "storage/schema/record_buffer.h"

#include <cstring>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/schema/field_defs.h"

namespace qvl {

namespace {

// Whether the bitmap and the field's place lie inside the buffer.
bool FieldInBuffer(const TQVLFieldDefs& FieldDefs, const TQVLFieldDef& Def,
                   const void* RecordBuffer, int32_t RecordBufferSize) {
    const int64_t bitmap = NullBitmapSize(FieldDefs.GetCount());
    const int64_t offset = Def.FMemoryOffset, size = Def.FMemoryDataSize;
    return RecordBuffer != nullptr && bitmap <= RecordBufferSize && offset >= bitmap && size >= 0 &&
           offset + size <= RecordBufferSize;
}

// Bytes of the text at Src before its terminator, looking at no more than Limit bytes (Limit
// when none is found there). CharSize is 1 or 2.
int32_t TextBytes(const uint8_t* Src, int32_t Limit, int32_t CharSize) {
    int32_t n = 0;
    if (CharSize == 1) {
        // The terminator is found by the library's search, not a byte at a time.
        if (Limit <= 0) return 0;
        const void* end = std::memchr(Src, 0, static_cast<size_t>(Limit));
        return end == nullptr ? Limit : static_cast<int32_t>(static_cast<const uint8_t*>(end) - Src);
    } else {
        while (n + 2 <= Limit && LoadLE<uint16_t>(Src + n) != 0)
            n += 2;
        if (n + 2 > Limit) n = Limit;
    }
    return n;
}

} // namespace

int32_t NullBitmapSize(int32_t FieldCount) {
    if (FieldCount < 0) throw ERangeError();
    return static_cast<int32_t>((static_cast<int64_t>(FieldCount) + 7) / 8);
}

bool IsNullBitSet(const uint8_t* RecordBuffer, int32_t FieldNo) noexcept {
    return (RecordBuffer[FieldNo / 8] >> (FieldNo % 8) & 1) != 0;
}

void SetNullBit(uint8_t* RecordBuffer, int32_t FieldNo, bool IsNull) noexcept {
    const auto mask = static_cast<uint8_t>(1u << (FieldNo % 8));
    if (IsNull)
        RecordBuffer[FieldNo / 8] |= mask;
    else
        RecordBuffer[FieldNo / 8] &= static_cast<uint8_t>(~mask);
}

bool GetRecordBufferFieldData(int32_t FieldNo, const TQVLFieldDefs& FieldDefs, void* Buffer,
                              const void* RecordBuffer, int32_t RecordBufferSize) {
    // The field number is checked first: its null bit lies in the bitmap only when it is valid.
    if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount())
        throw EQVLException(10000, msg::InvalidFieldNumber, {FieldNo, FieldDefs.GetCount()});
    const TQVLFieldDef& def = *FieldDefs.GetDef(FieldNo);
    const TQVLAdvancedFieldType kind = def.FAdvancedFieldType;
    const bool wide = kind == aftWideChar || kind == aftWideString;
    const bool ansi = kind == aftChar || kind == aftString;
    if (!FieldInBuffer(FieldDefs, def, RecordBuffer, RecordBufferSize) ||
        ((wide || ansi) && def.FMemoryDataSize < (wide ? 2 : 1)))
        throw EQVLException(wide   ? 70733
                            : ansi ? 10733
                                   : 10002,
                            msg::ErrorGettingFieldData,
                            {FieldNo, def.FMemoryOffset, def.FMemoryDataSize});
    const auto* record = static_cast<const uint8_t*>(RecordBuffer);
    if (IsNullBitSet(record, FieldNo)) return false;
    if (Buffer == nullptr || IsBLOBAdvancedType(kind)) return true;
    const uint8_t* place = record + def.FMemoryOffset;
    auto* dest = static_cast<uint8_t*>(Buffer);
    if (wide || ansi) {
        const int32_t t = wide ? 2 : 1;
        const int32_t size = def.FMemoryDataSize / t * t;
        int32_t n = TextBytes(place, size, t);
        // A text without its terminator inside the field is cut by one character.
        if (n + t > size) n = size - t;
        std::memcpy(dest, place, static_cast<size_t>(n));
        std::memset(dest + n, 0, static_cast<size_t>(t));
    } else {
        std::memcpy(dest, place, static_cast<size_t>(def.FMemoryDataSize));
    }
    return true;
}

void SetRecordBufferFieldData(int32_t FieldNo, const TQVLFieldDefs& FieldDefs, const void* Buffer,
                              void* RecordBuffer, int32_t RecordBufferSize) {
    if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount())
        throw EQVLException(10004, msg::InvalidFieldNumber, {FieldNo, FieldDefs.GetCount()});
    const TQVLFieldDef& def = *FieldDefs.GetDef(FieldNo);
    const TQVLAdvancedFieldType kind = def.FAdvancedFieldType;
    const bool wide = kind == aftWideChar || kind == aftWideString;
    const bool text = wide || kind == aftChar || kind == aftString;
    const int32_t t = wide ? 2 : 1;
    if (!FieldInBuffer(FieldDefs, def, RecordBuffer, RecordBufferSize) ||
        (text && def.FMemoryDataSize < t))
        throw EQVLException(text ? 10734 : 10732, msg::ErrorGettingFieldData,
                            {FieldNo, def.FMemoryOffset, def.FMemoryDataSize});
    auto* record = static_cast<uint8_t*>(RecordBuffer);
    if (Buffer == nullptr) {
        SetNullBit(record, FieldNo, true);
        return;
    }
    const auto* src = static_cast<const uint8_t*>(Buffer);
    uint8_t* place = record + def.FMemoryOffset;
    if (text) {
        // The source is read no further than what fits: the field less one character.
        const int32_t room = (def.FMemoryDataSize - t) / t * t;
        const int32_t n = room == 0 ? (TextBytes(src, t, t) == 0 ? 0 : t) : TextBytes(src, room, t);
        if (n == 0) { // an empty text is stored as NULL
            SetNullBit(record, FieldNo, true);
            return;
        }
        const int32_t length = n > room ? room : n;
        std::memcpy(place, src, static_cast<size_t>(length));
        std::memset(place + length, 0, static_cast<size_t>(t));
    } else {
        std::memcpy(place, src, static_cast<size_t>(def.FMemoryDataSize));
    }
    SetNullBit(record, FieldNo, false);
}

} // namespace qvl
