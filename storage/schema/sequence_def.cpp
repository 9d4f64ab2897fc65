/*
 * Produces sequence numbers from a stored last value, which is the only field that drawing a
 * number changes. One form of GetNextVal stores the sum before testing it against the maximum, the
 * other stores only a value that has passed its bounds. Nothing in the stream marks the fields, so
 * loading and saving must keep the same order and widths.
 */
#include "storage/schema/sequence_def.h"

#include <algorithm>
#include <string>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"

namespace qvl {

void TQVLSequenceDef::Assign(const TQVLMetaObjectDef& Source) {
    const auto* source = dynamic_cast<const TQVLSequenceDef*>(&Source);
    // Tested before anything is copied, so a source of another kind leaves this definition
    // unchanged.
    if (source == nullptr) throw EInvalidCast();
    if (source == this) return;
    TQVLMetaObjectDef::Assign(Source);
    FDataType = source->FDataType;
    FMinValue = source->FMinValue;
    FMaxValue = source->FMaxValue;
    FLastValue = source->FLastValue;
    FIncrement = source->FIncrement;
    FCycled = source->FCycled;
}

void TQVLSequenceDef::LoadFromStream(TQVLStream& Stream) {
    TQVLMetaObjectDef::LoadFromStream(Stream);
    const uint8_t dataType = LoadValueFromStream<uint8_t>(Stream, 10212);
    // Checked before the cast to the enumeration; the name and object id have already been
    // replaced by then.
    if (dataType >= BaseFieldTypeCount)
        throw EQVLException(10212, msg::UnknownDataType, {std::to_string(dataType)});
    FDataType = static_cast<TQVLBaseFieldType>(dataType);
    FMinValue = LoadValueFromStream<int64_t>(Stream, 10213);
    FMaxValue = LoadValueFromStream<int64_t>(Stream, 10214);
    FLastValue = LoadValueFromStream<int64_t>(Stream, 10215);
    FIncrement = LoadValueFromStream<int64_t>(Stream, 10216);
    FCycled = LoadValueFromStream<uint8_t>(Stream, 10217) != 0;
}

void TQVLSequenceDef::SaveToStream(TQVLStream& Stream) const {
    TQVLMetaObjectDef::SaveToStream(Stream);
    SaveValueToStream<uint8_t>(FDataType, Stream, 10206);
    SaveValueToStream<int64_t>(FMinValue, Stream, 10207);
    SaveValueToStream<int64_t>(FMaxValue, Stream, 10208);
    SaveValueToStream<int64_t>(FLastValue, Stream, 10209);
    SaveValueToStream<int64_t>(FIncrement, Stream, 10210);
    SaveValueToStream<uint8_t>(FCycled ? 1 : 0, Stream, 10211);
}

int64_t TQVLSequenceDef::GetNextVal() {
    int64_t next;
    // On overflow the last value stays as it was, and the exception comes even when the sequence
    // is cycled.
    if (__builtin_add_overflow(FLastValue, FIncrement, &next)) throw EIntOverflow();
    FLastValue = next;
    if (FLastValue > FMaxValue) {
        if (!FCycled) throw EQVLException(30009, msg::SequenceOverflow, {GetName()});
        // With the default bounds, a last value of 4294967295 gives 4294967296, which is past the
        // maximum, so 0 is returned.
        FLastValue = FMinValue;
    }
    return FLastValue;
}

int64_t TQVLSequenceDef::GetNextVal(int64_t MinBound, int64_t MaxBound) {
    // A sequence of 0 to 4294967295 feeding a range of -128 to 127 draws from 0 to 127.
    const int64_t low = std::max(FMinValue, MinBound);
    const int64_t high = std::min(FMaxValue, MaxBound);
    if (low > high) throw EQVLException(30009, msg::SequenceOverflow, {GetName()});
    int64_t next;
    const bool past = __builtin_add_overflow(FLastValue, FIncrement, &next);
    if (FIncrement >= 0) {
        // The overflow flag is tested first because the wrapped sum could look like a value in
        // range. A zero increment takes this branch and repeats the last value while it lies
        // within the bounds.
        if (past || next > high) {
            if (!FCycled) throw EQVLException(30009, msg::SequenceOverflow, {GetName()});
            next = low;
        } else if (next < low) {
            next = low;
        }
    } else {
        // With increment -5, bounds 0 to 100 and last value 3, the sum -2 is below 0, so a cycled
        // sequence goes on at 100.
        if (past || next < low) {
            if (!FCycled) throw EQVLException(30009, msg::SequenceOverflow, {GetName()});
            next = high;
        } else if (next > high) {
            next = high;
        }
    }
    // Reached only with a value inside both ranges.
    FLastValue = next;
    return next;
}

} // namespace qvl
