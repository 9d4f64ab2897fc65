// The record buffer: the one layout in which a record is held in memory, and the two routines
// that copy a single field value out of and into it.
//
//   offset 0                 null bitmap, ceil(n / 8) bytes: bit (i mod 8) of byte (i div 8),
//                            least significant bit first, set when field i is NULL
//   FieldValuesOffset        the field values, each at its MemoryOffset, MemoryDataSize bytes,
//                            in list order with no gaps
//   BookmarkOffset (= KeyOffset = end of the last field)
//                            PageNo (Int32), PageItemNo (UInt16), flag byte (3 while the record
//                            is being inserted)
//   BookmarkOffset + 7       calculated fields of the dataset component
//
// A stored record has the same bitmap and field order; a varchar or BLOB field takes only its
// 6-byte reference there. In a record buffer a BLOB field is 8 bytes: the reference, then a
// UInt16 marker (0x0F0F changed in this buffer, 0xF0F0 not). A key buffer ends with six bytes of
// key state after KeyOffset.
#pragma once

#include <cstdint>

namespace qvl {

class TQVLFieldDefs;

inline constexpr int32_t RecordBookmarkSize = 7; // record id (Int32 + UInt16) and flag byte
inline constexpr uint8_t BookmarkFlagInserting = 3;
inline constexpr int32_t KeyStateSize = 6; // key buffer bytes after KeyOffset
inline constexpr int32_t BLOBFieldMemorySize = 8;
inline constexpr uint16_t BLOBChangedMarker = 0x0F0F;
inline constexpr uint16_t BLOBUnchangedMarker = 0xF0F0;

// ceil(FieldCount / 8) without overflow; ERangeError for a negative count.
int32_t NullBitmapSize(int32_t FieldCount);

// The null bit of field FieldNo (the caller has checked the bitmap lies in the buffer).
bool IsNullBitSet(const uint8_t* RecordBuffer, int32_t FieldNo) noexcept;
void SetNullBit(uint8_t* RecordBuffer, int32_t FieldNo, bool IsNull) noexcept;

// False when the field is NULL; else True, and when Buffer is not nil the value is copied into
// it: BLOB kinds copy nothing; texts copy up to and including their terminator, at most
// MemoryDataSize bytes (a text that fills its field without a terminator is cut by one
// character and terminated, so the copy is always a terminated text within MemoryDataSize
// bytes); other kinds exactly MemoryDataSize bytes.
// FieldNo outside the list raises 10000 "Invalid field number - FieldNo = %d, FieldCount = %d"
// before anything is read. A field (or the bitmap) that does not lie inside the RecordBufferSize
// bytes of RecordBuffer, or a nil RecordBuffer, raises "Error getting field data - ..." with
// 70733 (wide texts), 10733 (ANSI texts) or 10002 (other kinds) and reads nothing.
bool GetRecordBufferFieldData(int32_t FieldNo, const TQVLFieldDefs& FieldDefs, void* Buffer,
                              const void* RecordBuffer, int32_t RecordBufferSize);

// Nil Buffer sets the field NULL. Texts: the source text (read up to its terminator, never
// beyond the bytes that fit the field) is cut to MemoryDataSize less one character and
// terminated; an empty text sets the field NULL. Other kinds copy exactly MemoryDataSize bytes.
// FieldNo outside the list raises 10004; a field outside the buffer 10734 (texts) or 10732
// (other kinds), before anything is written.
void SetRecordBufferFieldData(int32_t FieldNo, const TQVLFieldDefs& FieldDefs, const void* Buffer,
                              void* RecordBuffer, int32_t RecordBufferSize);

} // namespace qvl
