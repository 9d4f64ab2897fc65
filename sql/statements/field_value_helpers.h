// Helpers the SQL statements share: storing a computed value into a field of a table component
// (INSERT and UPDATE store every value through it) and freeing the objects a list of owned
// pointers holds (the statement lists of stored routines and of BEGIN ... END blocks).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/exception.h"

namespace qvl {

class TField;
class TQVLVariant;

// Stores Value into Field of the active record of the field's dataset (which must be in a state
// that writes). No value object raises 30359 "Value is Null"; a NULL value clears the field
// whatever its type. Otherwise the value is converted by the field's data type: date, time and
// date-time kinds through the date-time, fixed bytes as the field's data (cut or zero-padded to
// the field's size), BLOB kinds written through a BLOB stream of the field (text without its
// terminator, two bytes a character for wide text; other values their data bytes), 64-bit
// integers as such, and anything else through the host Variant. A value that does not convert
// raises the conversion's error.
// An integer field takes the value read as a 64-bit integer when it lies in the field's range;
// a value outside it is refused with 50826 and nothing is stored; a floating-point value becomes
// an integer by the host rule (rounded to the nearest, halves to even) first.
void AssignVariantToField(const TQVLVariant* Value, TField* Field);

// Stores Value into a record buffer as AssignVariantToField stores it through Field, where the
// field's stored value is an integer of Size bytes (Room 0) or an 8-bit text of Size bytes that
// takes Room characters: at Offset, with the NULL bit of field Physical. NULL clears the field,
// an integer field takes any value as AssignVariantToField reads it (50826 outside its range),
// a text field takes an 8-bit text cut to its room (an empty one NULL). False, and nothing
// written, for any other value: it goes through the field's conversion.
bool StoreValueInRecord(const TQVLVariant& Value, const TField& Field, int32_t Physical,
                        int32_t Offset, int32_t Size, int32_t Room, uint8_t* Record);

// Whether Type is a field type that AssignVariantToField stores as an integer.
bool IsIntegerFieldType(int32_t Type) noexcept;

// A Value bound for the integer Field when many rows change at once: refused with 50826 when
// it lies outside the field's range, as AssignVariantToField refuses it; a floating-point value
// becomes the 64-bit integer of the host rule, so that the engine's conversion stores what
// AssignVariantToField stores.
void PrepareIntegerValue(TQVLVariant& Value, const TField& Field);

// Raises the error of a table component (the framework's database error, whose text ends in the
// engine's " - Native error: N" when an engine refused the change) as an EQVLException with
// that code, or with 50825 when the text names none, so that a statement's failures all carry
// a native code.
[[noreturn]] void RaiseTableError(const std::string& Text);

// Runs Step with the errors of table components raised by RaiseTableError.
template <class TStep> void WithNativeCode(TStep&& Step) {
    try {
        Step();
    } catch (const EDatabaseError& E) {
        RaiseTableError(E.what());
    }
}

// Frees every object List holds, first to last, and leaves each slot nil; the list keeps its
// count, so the caller clears or frees it afterwards. Destructors do not throw, so one item
// never stops the others from being freed.
template <class List>
void FreeListObjects(List& Items) noexcept {
    for (auto& item : Items) {
        static_assert(std::is_pointer_v<std::remove_reference_t<decltype(item)>>,
                      "FreeListObjects takes a list of owned raw pointers");
        delete item;
        item = nullptr;
    }
}

} // namespace qvl
