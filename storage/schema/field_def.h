// The definition of one field of a table: its declared and stored types and size, where its
// value lies in a stored record and in a record buffer, its default value, the settings of BLOB
// compression and of the sequence behind an auto-increment field.
//
// Stream form after the common head (codes write / read):
//   BaseFieldType (1 byte, 10170 / 10187), AdvancedFieldType (1 byte, 10171 / 10188),
//   FieldSize (Int32, 10172 / 10189);
//   for the BLOB kinds, and for the varchar kinds at EngineVersion >= 2.099:
//     BLOBCompressionAlgorithm (1 byte), BLOBCompressionMode (1 byte), BLOBBlockSize (Int32);
//   for the auto-increment kinds: SequenceDefObjectId (Int32), AutoincIncrement,
//     AutoincInitialValue, AutoincMinValue, AutoincMaxValue (Int64 each), AutoincCycled (1 byte);
//   for every other kind instead: the default value (the value record).
// Writer and reader must use the same EngineVersion: it is not in the stream.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/compression.h"
#include "core/shared_types.h"
#include "core/variant.h"
#include "storage/schema/meta_object_def.h"

namespace qvl {

// From this engine version on, varchar fields carry the BLOB compression fields too.
inline constexpr double VarcharCompressionEngineVersion = 2.099;
// Bytes of a varchar or BLOB field in a stored record: a reference to the value kept elsewhere.
inline constexpr int32_t StoredValueReferenceSize = 6;
// The largest declared size of a sized field: characters of a text, bytes of a byte string
// (a wide text of this size takes 32 MB and 2 bytes in a record buffer).
inline constexpr int32_t MaxFieldSize = 16 * 1024 * 1024;
// The largest record of any engine: a record buffer (null bitmap and every field's value) of
// at most this many bytes. A stored row is never larger than its record buffer.
inline constexpr int32_t MaxRecordSize = 64 * 1024 * 1024;
// True for the kinds whose declared size sets their data size (texts and byte strings).
bool IsSizedBaseType(TQVLBaseFieldType Type) noexcept;

class TQVLFieldDef : public TQVLMetaObjectDef {
public:
    TQVLFieldDef();
    ~TQVLFieldDef() override;

    // Copies everything but FFieldNoReference and FEngineVersion; the default value as a copy.
    // EInvalidCast (and nothing copied) when Source is not a field definition.
    void Assign(const TQVLMetaObjectDef& Source) override;
    // The default value is first made NULL of the base type read, so an auto-increment field
    // loads with a NULL default; the data sizes are derived again at the end. A type byte
    // outside its enumeration raises 10187 / 10188, a size of a sized kind outside
    // 0 .. MaxFieldSize 10189 (a stored definition is refused, never cut).
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;

    // Sets the declared type, its stored type from the type table and the size, and derives
    // the data sizes. 30007 for a declared type without a stored type, 30006 for a sized kind
    // with a size above MaxFieldSize (nothing changes).
    void SetFieldDefDataType(TQVLAdvancedFieldType AdvancedFieldType, int32_t FieldSize);
    // The same from the stored type; 30008 when it has no declared type (nothing changes).
    void SetFieldDefDataType(TQVLBaseFieldType BaseFieldType, int32_t FieldSize);

    // Whether the stream form carries the BLOB compression fields at FEngineVersion.
    bool HasBLOBCompressionFields() const noexcept;

    TQVLBaseFieldType FBaseFieldType = bftUnknown;
    TQVLAdvancedFieldType FAdvancedFieldType = aftUnknown;
    int32_t FFieldSize = 0; // characters for strings, bytes for byte strings
    int32_t FDiskDataSize = 0;
    int32_t FMemoryDataSize = 0;
    int32_t FDiskOffset = 0;
    int32_t FMemoryOffset = 0;
    // In a cursor's visible field list: the physical field this one shows.
    int32_t FFieldNoReference = 0;
    int32_t FSequenceDefObjectId = -1;
    // NULL: the field has no default.
    std::unique_ptr<TQVLVariant> FDefaultValue;
    TQVLCompressionAlgorithm FBLOBCompressionAlgorithm = acaNone;
    uint8_t FBLOBCompressionMode = 0;
    int32_t FBLOBBlockSize = 102400;
    int64_t FAutoincIncrement = 1;
    int64_t FAutoincInitialValue = 0;
    int64_t FAutoincMinValue = 0;
    int64_t FAutoincMaxValue = INT64_MAX;
    TByteBool FAutoincCycled = false;
    // Format version of the writer or reader of the stream form, set by the owning list.
    double FEngineVersion = 0;

private:
    // MemoryDataSize = DiskDataSize = the stored size for the declared size; 6 on disk for the
    // varchar and BLOB kinds.
    static void DataSizes(TQVLBaseFieldType Type, int32_t Size, int32_t& Memory, int32_t& Disk);
    void SetDataType(TQVLAdvancedFieldType Advanced, TQVLBaseFieldType Base, int32_t FieldSize);
};

} // namespace qvl
