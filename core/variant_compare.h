// Comparison of typed values. TQVLVariant::Compare and GetBinaryHash (declared with the cell)
// are built on the routines here, which work on raw value buffers so that index keys,
// constraint checks and expression comparisons order values the same way.
//
// Integers of any two integer kinds compare by their mathematical values (-1 is below 5 even
// where the type promotion of the pair is unsigned). Every comparison of two integer values in
// the system goes through CompareIntegerData, so that a query answers the same with and
// without an index.
#pragma once

#include <cstdint>

#include "core/field_types.h" // IntegerDataValue
#include "core/shared_types.h"

namespace qvl {

class TQVLVariant;

// Three-way comparison of two integers of any integer kinds by their mathematical values.
TQVLCompareResult CompareIntegerData(const void* LeftData, TQVLBaseFieldType LeftType,
                                     const void* RightData, TQVLBaseFieldType RightType) noexcept;
TQVLCompareResult CompareIntegerValues(int64_t Left, int64_t Right) noexcept;

// Compares two values that are not NULL, each given as a value buffer (the data layout of the
// value cell) with its byte count and type. They meet in their common type (the type itself
// when both are equal, else the promoted type): 30044 when there is none, 30047 for a meeting
// type without an order (BLOB, bytes). Text is compared with the system collation, ignoring
// case when CaseInsensitive is set and limited to PartialLength characters when that is not
// negative. Never returns one of the NULL results.
TQVLCompareResult CompareValueData(const void* LeftData, int32_t LeftSize,
                                   TQVLBaseFieldType LeftType, const void* RightData,
                                   int32_t RightSize, TQVLBaseFieldType RightType,
                                   bool CaseInsensitive, int32_t PartialLength = -1);

// Whether CompareBLOBKindData orders the pair: one side of a BLOB kind (BLOB, MEMO, WIDEMEMO),
// the other of a BLOB kind or a text kind.
bool IsBLOBKindPair(TQVLBaseFieldType LeftType, TQVLBaseFieldType RightType) noexcept;

// Compares two values that are not NULL forming a BLOB-kind pair. A BLOB kind reads as text of
// its own width (MEMO and BLOB 8-bit, the text written into them; WIDEMEMO UTF-16), and the
// pair meets as two texts do, in the wider of their widths (the 8-bit side widened), with the
// system collation, CaseInsensitive and PartialLength as in CompareValueData. Two BLOBs compare
// by their bytes, zero bytes at their ends left out (a common prefix puts the shorter first).
TQVLCompareResult CompareBLOBKindData(const void* LeftData, int32_t LeftSize,
                                      TQVLBaseFieldType LeftType, const void* RightData,
                                      int32_t RightSize, TQVLBaseFieldType RightType,
                                      bool CaseInsensitive, int32_t PartialLength = -1);

// A 64-bit hash of a BLOB-kind value (BLOB, MEMO, WIDEMEMO) over the units CompareBLOBKindData
// compares: a MEMO up to its terminator, a WIDEMEMO up to its zero unit, a BLOB without its
// trailing zero bytes. Two such values of one type that compare equal case-sensitively hash
// alike (0 for NULL).
uint64_t LongValueContentHash(const TQVLVariant& Value) noexcept;

// Maps the NULL results for two-valued logic: a NULL sorts before every value, two NULLs are
// equal.
TQVLCompareResult MapNullCompareResult(TQVLCompareResult Result) noexcept;

} // namespace qvl
