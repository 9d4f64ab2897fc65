// The whole number stored at Data as a value of a whole-number base type, read in line: the
// hot reads of a row's integer column (a filter's test, an aggregate's read) take it here
// rather than through a call per value. Any other type reads as IntegerDataValue reads it.
#pragma once

#include <cstdint>

#include "core/field_types.h"
#include "platform/endian.h"

namespace qvl {

inline int64_t LoadIntegerData(const void* Data, TQVLBaseFieldType Type) noexcept {
    switch (Type) {
    case bftSignedInt8: return LoadLE<int8_t>(Data);
    case bftSignedInt16: return LoadLE<int16_t>(Data);
    case bftSignedInt32: return LoadLE<int32_t>(Data);
    case bftSignedInt64: return LoadLE<int64_t>(Data);
    case bftUnsignedInt8: return LoadLE<uint8_t>(Data);
    case bftUnsignedInt16: return LoadLE<uint16_t>(Data);
    case bftUnsignedInt32: return LoadLE<uint32_t>(Data);
    default: return IntegerDataValue(Data, Type);
    }
}

// Whether field FieldNo's bit of a record's null bitmap is set, in line.
inline bool NullBitOf(const uint8_t* RecordBuffer, int32_t FieldNo) noexcept {
    return ((RecordBuffer[FieldNo >> 3] >> (FieldNo & 7)) & 1) != 0;
}

// Sets or clears field FieldNo's bit of a record's null bitmap, in line.
inline void SetNullBitOf(uint8_t* RecordBuffer, int32_t FieldNo, bool Null) noexcept {
    const auto mask = static_cast<uint8_t>(1u << (FieldNo & 7));
    uint8_t& byte = RecordBuffer[FieldNo >> 3];
    byte = Null ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

} // namespace qvl
