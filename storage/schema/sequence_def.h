// A sequence: the numbers handed out to an auto-increment field or by NEXTVAL. Each call of
// GetNextVal adds the increment to the last value; past the maximum the sequence starts again
// at its minimum when it is cycled, and fails otherwise.
//
// Stream form after the common head: DataType (1 byte), MinValue, MaxValue, LastValue,
// Increment (Int64 each), Cycled (1 byte, 1 / 0; any non-zero byte reads as True).
#pragma once

#include <cstdint>

#include "core/shared_types.h"
#include "storage/schema/meta_object_def.h"

namespace qvl {

class TQVLSequenceDef : public TQVLMetaObjectDef {
public:
    TQVLSequenceDef() { FObjectID = -1; }

    // Raises EInvalidCast when Source is not a sequence definition.
    void Assign(const TQVLMetaObjectDef& Source) override;
    // A data type byte outside the stored types raises 10212.
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;
    // LastValue + Increment (EIntOverflow when the sum does not fit 64 bits). Past MaxValue:
    // MinValue when cycled, else 30009 "Sequence '%s' overflow" with LastValue left past the
    // maximum. MinValue is never tested, also not for a negative increment.
    virtual int64_t GetNextVal();
    // The next value within the tighter of the sequence's own bounds and MinBound .. MaxBound
    // (the range of the field the sequence feeds), so that a value always fits its field. Past
    // the upper bound (the lower one for a negative increment): the lower (upper) bound when
    // cycled, else 30009 with LastValue unchanged; 30009 also when no value lies in both ranges.
    // An ascending sequence below the lower bound continues at it.
    int64_t GetNextVal(int64_t MinBound, int64_t MaxBound);

    TQVLBaseFieldType FDataType = bftUnsignedInt32;
    int64_t FMinValue = 0;
    int64_t FMaxValue = 4294967295;
    int64_t FLastValue = 0;
    int64_t FIncrement = 1;
    bool FCycled = true;
};

} // namespace qvl
