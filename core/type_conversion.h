// Type promotion (the type in which two values of different stored types meet) and the one
// conversion of a value of any stored type into any other.
//
// Text forms follow the fixed regional settings: decimal separator ".", date "yyyy-mm-dd", time
// "hh:nn:ss". Floating-point text is parsed with "." whatever the settings.
#pragma once

#include <cstdint>

#include "core/shared_types.h"

namespace qvl {

// The meeting type of two values; bftUnknown when they cannot meet. Not symmetric for some
// pairs (integers of different signedness, text with CLOB kinds, currency with numbers).
TQVLBaseFieldType PromoteBaseFieldTypes(TQVLBaseFieldType Left, TQVLBaseFieldType Right) noexcept;
// Promotes the stored types; the result is Left or Right when its stored type is the promoted
// one (Left first), else the declared type of the promoted stored type.
TQVLAdvancedFieldType PromoteAdvancedFieldTypes(TQVLAdvancedFieldType Left,
                                                TQVLAdvancedFieldType Right) noexcept;
// Both text or CLOB kinds of the same character width: such values compare and copy byte for
// byte.
bool IsSameWidthTextTypes(TQVLBaseFieldType A, TQVLBaseFieldType B) noexcept;
// The most characters a value of a non-text kind takes as text (sign, digits, exponent, date and
// time separators), so that a text result promoted from it is sized to hold it; 0 for kinds
// without a text form.
int32_t TextWidthOfType(TQVLAdvancedFieldType T) noexcept;

// Converts the value at Source (laid out as a value buffer: text zero-terminated) from
// SourceType to TargetType into a new block of the shared memory manager, owned by the caller;
// Size receives its byte count. SourceSize, when not -1, is the byte count of the source buffer:
// text is then read only up to it, and a fixed-size source shorter than its type is refused.
// Raises 30051 when the value cannot be converted (unparsable text, out of range, a date outside
// the calendar) and 30052 when the pair has no conversion or the result is empty text; nothing
// is allocated for the caller then.
void* ConvertData(const void* Source, TQVLBaseFieldType SourceType, TQVLBaseFieldType TargetType,
                  int32_t& Size, int32_t SourceSize = -1);
// The same into the caller's Buffer of BufferSize bytes when the result fits (the result is then
// Buffer), else into a new block that the caller frees.
void* ConvertDataInto(const void* Source, TQVLBaseFieldType SourceType,
                      TQVLBaseFieldType TargetType, void* Buffer, int32_t BufferSize, int32_t& Size,
                      int32_t SourceSize = -1);
void* ConvertDataNoSize(const void* Source, TQVLBaseFieldType SourceType,
                        TQVLBaseFieldType TargetType, int32_t SourceSize = -1);

} // namespace qvl
