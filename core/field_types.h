// SQL type names and the three type codes of every value and field: the declared type
// (TQVLAdvancedFieldType), the stored type (TQVLBaseFieldType) and the dataset framework's field
// type (TFieldType). Also the type predicates, the storage size of each stored type, the copy of a
// typed value into new memory, the conversions between the engine's date and time numbers and
// TDateTime, text byte lengths, reserved-word texts and the Base64 / hexadecimal BLOB texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/shared_types.h"
#include "platform/datetime.h"
#include "platform/db_field_type.h"

namespace qvl {

// ---------------------------------------------------------------------------------------------
// The type-name table. Every lookup scans it from the first row and takes the first match, so
// the order of the rows decides.

struct TSQLFieldType {
    std::string_view SqlName;
    TQVLAdvancedFieldType AdvancedFieldType;
    TQVLBaseFieldType BaseFieldType;
    TFieldType FieldType;
};

inline constexpr int SQLFieldTypeCount = 59;
// Row r of the table is SQLFieldTypes[r - 1].
extern const std::array<TSQLFieldType, SQLFieldTypeCount> SQLFieldTypes;

// Display names of the declared types.
struct TQVLFieldTypeDesc {
    std::string_view Name;
    TQVLAdvancedFieldType AdvancedFieldType;
};
inline constexpr int FieldTypeDescCount = 35;
extern const std::array<TQVLFieldTypeDesc, FieldTypeDescCount> FieldTypeDescs;

// Case-insensitive GetAnsiStringCRC of each row's SqlName. Filled once by InitTypeNameHashes
// (called on first use as well, so the order of start-up does not matter).
void InitTypeNameHashes();
const std::array<uint32_t, SQLFieldTypeCount>& SQLFieldTypeHashes();

TQVLBaseFieldType AdvancedFieldTypeToBaseFieldType(TQVLAdvancedFieldType Type) noexcept;
TQVLAdvancedFieldType BaseFieldTypeToAdvancedFieldType(TQVLBaseFieldType Type) noexcept;
// Raises 30289 for a field type of no row.
TQVLAdvancedFieldType FieldTypeToAdvancedFieldType(TFieldType Type);
TFieldType AdvancedFieldTypeToFieldType(TQVLAdvancedFieldType Type) noexcept;
// "Unknown" when no row matches.
std::string_view AdvancedFieldTypeToSqlName(TQVLAdvancedFieldType Type) noexcept;
std::string_view BaseFieldTypeToSqlName(TQVLBaseFieldType Type) noexcept;
// By the case-insensitive hash of the name; bftUnknown when no row matches.
TQVLBaseFieldType SqlNameToBaseFieldType(std::string_view Name);

// ---------------------------------------------------------------------------------------------
// Predicates

constexpr bool IsBLOBBaseType(TQVLBaseFieldType t) noexcept {
    return t == bftBlob || t == bftClob || t == bftWideClob;
}
constexpr bool IsBLOBAdvancedType(TQVLAdvancedFieldType t) noexcept {
    return t == aftBlob || t == aftGraphic || t == aftMemo || t == aftFormattedMemo ||
           t == aftWideMemo;
}
constexpr bool IsVarcharBaseType(TQVLBaseFieldType t) noexcept {
    return t == bftVarchar || t == bftWideVarchar;
}
constexpr bool IsWideStringBaseType(TQVLBaseFieldType t) noexcept {
    return t == bftWideChar || t == bftWideVarchar;
}
constexpr bool IsStringOrClobBaseType(TQVLBaseFieldType t) noexcept {
    return (t >= bftChar && t <= bftWideVarchar) || t == bftClob || t == bftWideClob;
}
// Ordinals 1 to 4 of either enumeration.
constexpr bool IsStringType(TQVLBaseFieldType t) noexcept {
    return t >= 1 && t <= 4;
}
constexpr bool IsStringType(TQVLAdvancedFieldType t) noexcept {
    return t >= 1 && t <= 4;
}
constexpr bool IsWideBaseType(TQVLBaseFieldType t) noexcept {
    return t == bftWideChar || t == bftWideVarchar || t == bftWideClob;
}
constexpr bool IsWideAdvancedType(TQVLAdvancedFieldType t) noexcept {
    return t == aftWideChar || t == aftWideString || t == aftWideMemo;
}
constexpr bool IsBytesAdvancedType(TQVLAdvancedFieldType t) noexcept {
    return t == aftBytes || t == aftVarBytes;
}
constexpr bool IsAutoIncAdvancedType(TQVLAdvancedFieldType t) noexcept {
    return t >= aftAutoInc && t <= aftAutoIncCardinal;
}
constexpr bool IsNumericBaseType(TQVLBaseFieldType t) noexcept {
    return (t >= bftSignedInt8 && t <= bftExtended) || t == bftCurrency;
}
constexpr bool IsIntegerBaseType(TQVLBaseFieldType t) noexcept {
    return t >= bftSignedInt8 && t <= bftUnsignedInt32;
}
constexpr bool IsDateTimeBaseType(TQVLBaseFieldType t) noexcept {
    return t == bftDate || t == bftTime || t == bftDateTime;
}
constexpr bool IsScalarAdvancedType(TQVLAdvancedFieldType t) noexcept {
    return t >= aftChar && t <= aftTimeStamp;
}

// ---------------------------------------------------------------------------------------------
// Sizes and copies

// Bytes of a value of type Type with declared size Size in a record or value buffer; raises 30050
// for bftUnknown, bftBFile and values outside the enumeration, EIntOverflow for a text size whose
// byte count does not fit 32 bits.
int32_t GetBaseFieldTypeDataSize(TQVLBaseFieldType Type, int32_t Size);
// Sizes of the fixed-size types by stored type, in static storage for the hot paths.
inline constexpr int8_t FixedDataSizes[BaseFieldTypeCount] = {
    0, 0, 0, 0, 0, 1, 2, 4, 8, 1, 2, 4, 4, 8, 10, 4, 4, 8, 0, 0, 0, 2, 8, 0, 0, 0};
// Size of a fixed-size type (integers, floats, date kinds, Boolean, currency), 0 for the others.
constexpr int32_t FixedDataSize(TQVLBaseFieldType t) noexcept {
    return t < BaseFieldTypeCount ? FixedDataSizes[t] : 0;
}

// Smallest and largest value of an integer stored type; the 64-bit range for any other type.
struct TIntegerRange {
    int64_t Min, Max;
};
constexpr TIntegerRange IntegerBaseTypeRange(TQVLBaseFieldType t) noexcept {
    switch (t) {
    case bftSignedInt8:
        return {INT8_MIN, INT8_MAX};
    case bftSignedInt16:
        return {INT16_MIN, INT16_MAX};
    case bftSignedInt32:
        return {INT32_MIN, INT32_MAX};
    case bftUnsignedInt8:
        return {0, UINT8_MAX};
    case bftUnsignedInt16:
        return {0, UINT16_MAX};
    case bftUnsignedInt32:
        return {0, UINT32_MAX};
    default:
        return {INT64_MIN, INT64_MAX};
    }
}
constexpr bool FitsIntegerBaseType(TQVLBaseFieldType t, int64_t Value) noexcept {
    const TIntegerRange r = IntegerBaseTypeRange(t);
    return Value >= r.Min && Value <= r.Max;
}
// The value of an integer of any integer kind (bftSignedInt8 .. bftUnsignedInt32) held in Data
// (little-endian, any alignment); 0 for another type.
int64_t IntegerDataValue(const void* Data, TQVLBaseFieldType Type) noexcept;

// Copies a typed value into a new block of the shared memory manager. For bftChar and bftVarchar
// Data points to an AnsiString (std::string), for bftWideChar and bftWideVarchar to a WideString
// (std::u16string): the block holds the characters and a terminator, and an empty string gives
// nullptr and size 0. Any other type copies GetBaseFieldTypeDataSize(Type, 0) bytes from Data; a
// type without a size gives nullptr and size 0. A failure after the block was taken raises 30054.
void CopyDataToNewMemory(TQVLBaseFieldType Type, const void* Data, void*& Buffer,
                         int32_t& BufferSize);

// ---------------------------------------------------------------------------------------------
// Engine dates and times. The engine date is a day number with 1 = 0001-01-01 (NullDate for
// none), the engine time milliseconds since midnight (-1 for none).

// NullDate gives 0; a day number too small to move to 1899-12-30 raises EIntOverflow.
TDateTime QVLDateToDateTime(int32_t Date);
// Trunc(Value) + 693594; raises ERangeError outside 32 bits.
int32_t DateTimeToQVLDate(TDateTime Value);
// -1 gives 0, else the fraction of a day.
TDateTime QVLTimeToDateTime(int32_t Time) noexcept;
// The time of day of Value in milliseconds, rounded (halves to even). The time of day is the
// absolute value of the fraction, so that values before 1899-12-30 keep a positive time.
int32_t DateTimeToQVLTime(TDateTime Value);
// The date part alone when Time is -1; else the date with its time of day (subtracted for a
// negative date part, as TDateTime counts those).
TDateTime QVLDateTimeToDateTime(const TQVLDateTime& Value);
// Date and time of day; a time of day that rounds to 24:00 moves to the next day.
TQVLDateTime DateTimeToQVLDateTime(TDateTime Value);

// ---------------------------------------------------------------------------------------------
// Text helpers

// Text held in a value buffer of Size bytes (a CLOB has no terminator, a text field may be cut):
// the characters before the first zero character or the end of the data. UTF-16 units may sit
// at any byte offset; an odd last byte is no unit.
std::string_view AnsiDataText(const void* Data, int32_t Size) noexcept;
int32_t WideDataTextLength(const void* Data, int32_t Size) noexcept; // in units
std::u16string WideDataText(const void* Data, int32_t Size);
// Count UTF-16LE units from Data, zeros included.
std::u16string LoadWideUnits(const void* Data, int32_t Count);

// Bytes of a zero-terminated text before its terminator: UTF-16 for the wide declared types,
// ANSI otherwise.
int32_t GetTextByteLength(const void* Text, TQVLAdvancedFieldType Type) noexcept;
// Text of reserved word 0..378; ERangeError for another index.
std::u16string GetReservedWordText(int32_t Index);
// Base64 text of the bytes.
void EncodeMIME64(const void* Buffer, int32_t Size, std::u16string& Text);
// Decode hexadecimal or Base64 text into bytes, widen each byte to one UTF-16 unit, and return a
// new block of the shared memory manager holding those units (no terminator); nullptr when the
// result is empty. Size, when given, receives the block's byte count.
void* DecodeHEXToBuffer(std::u16string_view Text, int32_t* Size = nullptr);
void* DecodeMIME64ToBuffer(std::u16string_view Text, int32_t* Size = nullptr);

} // namespace qvl
