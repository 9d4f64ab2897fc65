/*
 * Holds one table field's types, size and settings, and moves them between objects and streams.
 * Both public setters translate between declared and stored type, then meet in SetDataType, which
 * derives the memory and disk sizes from the stored type and the declared size. LoadFromStream and
 * SaveToStream walk the same sequence of values, choosing the optional parts from the types
 * already read or held. The stream has no tags, so a change to one must be matched in the other.
 * FEngineVersion must be set before either runs.
 */
#include "storage/schema/field_def.h"

#include <string>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"

namespace qvl {

// Decides where the MaxFieldSize limit applies: for a type outside this set the declared size is
// stored without a range check, since it does not set the data size.
bool IsSizedBaseType(TQVLBaseFieldType Type) noexcept {
    return IsStringType(Type) || Type == bftBytes || Type == bftVarBytes;
}

// The variant is created here and no method of this file replaces the pointer, so the copying and
// stream methods use it without a null check.
TQVLFieldDef::TQVLFieldDef() : FDefaultValue(std::make_unique<TQVLVariant>(bftUnknown)) {
    FObjectID = -1;
}

TQVLFieldDef::~TQVLFieldDef() = default;

// The two results differ just for values kept outside the stored row: a varchar whose buffer slot
// takes 101 bytes gets Memory 101 and Disk 6. The size calculation can throw EIntOverflow, which
// LoadFromStream turns into its own error.
void TQVLFieldDef::DataSizes(TQVLBaseFieldType Type, int32_t Size, int32_t& Memory, int32_t& Disk) {
    Memory = GetBaseFieldTypeDataSize(Type, Size);
    Disk = IsBLOBBaseType(Type) || IsVarcharBaseType(Type) ? StoredValueReferenceSize : Memory;
}

// Writer and reader both branch on this answer, so a mismatch would shift every later value in the
// stream. A varchar field gives false at version 2.098 and true at 2.099, while a BLOB field gives
// true even at version 0.
bool TQVLFieldDef::HasBLOBCompressionFields() const noexcept {
    return IsBLOBBaseType(FBaseFieldType) ||
           (IsVarcharBaseType(FBaseFieldType) && FEngineVersion >= VarcharCompressionEngineVersion);
}

void TQVLFieldDef::Assign(const TQVLMetaObjectDef& Source) {
    // The pointer form of the cast gives null for a foreign class instead of throwing, and the
    // test comes before the base copy so that a refused source changes nothing.
    const auto* source = dynamic_cast<const TQVLFieldDef*>(&Source);
    if (source == nullptr) throw EInvalidCast();
    if (source == this) return;
    TQVLMetaObjectDef::Assign(Source);
    FBaseFieldType = source->FBaseFieldType;
    FAdvancedFieldType = source->FAdvancedFieldType;
    FFieldSize = source->FFieldSize;
    // Sizes and offsets are taken over as they stand, not derived again. The offsets describe the
    // layout of the source's list, so a definition placed in another list needs that list's
    // RecalcFieldOffsets.
    FDiskDataSize = source->FDiskDataSize;
    FMemoryDataSize = source->FMemoryDataSize;
    FDiskOffset = source->FDiskOffset;
    FMemoryOffset = source->FMemoryOffset;
    FSequenceDefObjectId = source->FSequenceDefObjectId;
    // Copies into this object's own variant, so the two definitions never share a default value.
    FDefaultValue->Assign(source->FDefaultValue.get(), true);
    FBLOBCompressionAlgorithm = source->FBLOBCompressionAlgorithm;
    FBLOBCompressionMode = source->FBLOBCompressionMode;
    FBLOBBlockSize = source->FBLOBBlockSize;
    FAutoincIncrement = source->FAutoincIncrement;
    FAutoincInitialValue = source->FAutoincInitialValue;
    FAutoincMinValue = source->FAutoincMinValue;
    FAutoincMaxValue = source->FAutoincMaxValue;
    FAutoincCycled = source->FAutoincCycled;
}

// Common end of both public setters. The default value is not touched, so after a change of type
// it may still be of the old one; the field list converts it when it fills a record buffer.
void TQVLFieldDef::SetDataType(TQVLAdvancedFieldType Advanced, TQVLBaseFieldType Base,
                               int32_t FieldSize) {
    // Sized first, stored together: a failure leaves the field as it was.
    if (IsSizedBaseType(Base) && FieldSize > MaxFieldSize)
        throw EQVLException(30006, msg::FieldSizeTooLarge,
                            {FieldSize, BaseFieldTypeToSqlName(Base), MaxFieldSize});
    int32_t memory, disk;
    DataSizes(Base, FieldSize, memory, disk);
    FAdvancedFieldType = Advanced;
    FBaseFieldType = Base;
    FFieldSize = FieldSize;
    FMemoryDataSize = memory;
    FDiskDataSize = disk;
}

// Looks up the stored type first, because the size limit and the data sizes depend on the stored
// type and not on the declared one.
void TQVLFieldDef::SetFieldDefDataType(TQVLAdvancedFieldType AdvancedFieldType, int32_t FieldSize) {
    const TQVLBaseFieldType base = AdvancedFieldTypeToBaseFieldType(AdvancedFieldType);
    if (base == bftUnknown)
        throw EQVLException(30007, msg::UnsupportedFieldDataType,
                            {AdvancedFieldTypeToSqlName(AdvancedFieldType)});
    SetDataType(AdvancedFieldType, base, FieldSize);
}

// Here the declared type comes from the lookup, so a caller who needs a particular declared type
// must use the other overload.
void TQVLFieldDef::SetFieldDefDataType(TQVLBaseFieldType BaseFieldType, int32_t FieldSize) {
    const TQVLAdvancedFieldType advanced = BaseFieldTypeToAdvancedFieldType(BaseFieldType);
    if (advanced == aftUnknown)
        throw EQVLException(30008, msg::UnsupportedFieldDataType,
                            {BaseFieldTypeToSqlName(BaseFieldType)});
    SetDataType(advanced, BaseFieldType, FieldSize);
}

// Unlike SetDataType, this writes members as they are read. After an exception the object can hold
// a mix of new and old values and should be loaded again or dropped.
void TQVLFieldDef::LoadFromStream(TQVLStream& Stream) {
    TQVLMetaObjectDef::LoadFromStream(Stream);
    const uint8_t base = LoadValueFromStream<uint8_t>(Stream, 10187);
    // Checked on the raw byte before the cast: the valid values run from 0 to the count less one,
    // so a byte equal to the count is already refused.
    if (base >= BaseFieldTypeCount)
        throw EQVLException(10187, msg::UnknownDataType, {std::to_string(base)});
    // Must be stored before the compression fields are reached, because HasBLOBCompressionFields
    // reads this member.
    FBaseFieldType = static_cast<TQVLBaseFieldType>(base);
    const uint8_t advanced = LoadValueFromStream<uint8_t>(Stream, 10188);
    if (advanced >= AdvancedFieldTypeCount)
        throw EQVLException(10188, msg::UnknownDataType, {std::to_string(advanced)});
    FAdvancedFieldType = static_cast<TQVLAdvancedFieldType>(advanced);
    FFieldSize = LoadValueFromStream<int32_t>(Stream, 10189);
    // A size-dependent kind with a negative size would give a record slot too small for its
    // terminator (or a negative one); one above the limit would make every record buffer and
    // key of the table that large before anything else could refuse it.
    if (IsSizedBaseType(FBaseFieldType) && FFieldSize < 0)
        throw EQVLException(10189, msg::InvalidFieldSize,
                            {FFieldSize, BaseFieldTypeToSqlName(FBaseFieldType)});
    // The limit itself is allowed: 16777216 passes and 16777217 is refused.
    if (IsSizedBaseType(FBaseFieldType) && FFieldSize > MaxFieldSize)
        throw EQVLException(10189, msg::FieldSizeTooLarge,
                            {FFieldSize, BaseFieldTypeToSqlName(FBaseFieldType), MaxFieldSize});
    // When the stream has no compression fields, the three members keep what they held before the
    // load; in a new object these are the initial values from the class.
    if (HasBLOBCompressionFields()) {
        FBLOBCompressionAlgorithm =
            static_cast<TQVLCompressionAlgorithm>(LoadValueFromStream<uint8_t>(Stream, 10192));
        FBLOBCompressionMode = LoadValueFromStream<uint8_t>(Stream, 10193);
        FBLOBBlockSize = LoadValueFromStream<int32_t>(Stream, 10194);
    }
    FDefaultValue->Clear(FBaseFieldType);
    // The sequence settings and the default value exclude each other in the stream, and the
    // declared type just read is what tells them apart.
    if (IsAutoIncAdvancedType(FAdvancedFieldType)) {
        FSequenceDefObjectId = LoadValueFromStream<int32_t>(Stream, 10195);
        FAutoincIncrement = LoadValueFromStream<int64_t>(Stream, 10690);
        FAutoincInitialValue = LoadValueFromStream<int64_t>(Stream, 10691);
        FAutoincMinValue = LoadValueFromStream<int64_t>(Stream, 10692);
        FAutoincMaxValue = LoadValueFromStream<int64_t>(Stream, 10693);
        // Reads the raw byte behind the Boolean, so a later save writes back the same byte, be it
        // 1 or 0xFF.
        FAutoincCycled.Value = LoadValueFromStream<uint8_t>(Stream, 10694);
    } else {
        FDefaultValue->LoadFromStream(Stream);
    }
    // A text size whose byte count does not fit 32 bits names the size field.
    try {
        // Data sizes are not in the stream and can be derived once type and size are known.
        // Offsets are not streamed either; they depend on the other fields and come from the
        // list's RecalcFieldOffsets.
        DataSizes(FBaseFieldType, FFieldSize, FMemoryDataSize, FDiskDataSize);
    } catch (const EIntOverflow&) {
        throw EQVLException(10189, msg::InvalidFieldSize,
                            {FFieldSize, BaseFieldTypeToSqlName(FBaseFieldType)});
    }
}

// Each value has its own error code, distinct from the reader's, so a failure tells both the value
// and the direction.
void TQVLFieldDef::SaveToStream(TQVLStream& Stream) const {
    TQVLMetaObjectDef::SaveToStream(Stream);
    SaveValueToStream<uint8_t>(FBaseFieldType, Stream, 10170);
    SaveValueToStream<uint8_t>(FAdvancedFieldType, Stream, 10171);
    SaveValueToStream<int32_t>(FFieldSize, Stream, 10172);
    if (HasBLOBCompressionFields()) {
        SaveValueToStream<uint8_t>(FBLOBCompressionAlgorithm, Stream, 10175);
        SaveValueToStream<uint8_t>(FBLOBCompressionMode, Stream, 10176);
        SaveValueToStream<int32_t>(FBLOBBlockSize, Stream, 10177);
    }
    // A default held by an auto-increment field is not written, so it does not survive a save and
    // load.
    if (IsAutoIncAdvancedType(FAdvancedFieldType)) {
        SaveValueToStream<int32_t>(FSequenceDefObjectId, Stream, 10178);
        SaveValueToStream<int64_t>(FAutoincIncrement, Stream, 10685);
        SaveValueToStream<int64_t>(FAutoincInitialValue, Stream, 10686);
        SaveValueToStream<int64_t>(FAutoincMinValue, Stream, 10687);
        SaveValueToStream<int64_t>(FAutoincMaxValue, Stream, 10688);
        SaveValueToStream<uint8_t>(FAutoincCycled.Value, Stream, 10689);
    } else {
        FDefaultValue->SaveToStream(Stream);
    }
}

} // namespace qvl
