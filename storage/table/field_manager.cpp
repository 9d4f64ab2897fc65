#include "storage/table/field_manager.h"

#include "core/field_types.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/sequence_manager.h"

namespace qvl {

namespace {

bool IsSignedBaseType(TQVLBaseFieldType Type) noexcept {
    return Type == bftSignedInt8 || Type == bftSignedInt16 || Type == bftSignedInt32 ||
           Type == bftSignedInt64;
}

} // namespace

TQVLBaseFieldManager::TQVLBaseFieldManager(TQVLTableData* TableData,
                                           TQVLBaseSequenceManager* SequenceManager)
    : FTableData(TableData), FSequenceManager(SequenceManager) {}

TQVLBaseFieldManager::~TQVLBaseFieldManager() = default;

void TQVLBaseFieldManager::LoadFromStream(TQVLStream& Stream) {
    FFieldDefs.FEngineVersion = FEngineVersion;
    FFieldDefs.LoadFromStream(Stream);
}

void TQVLBaseFieldManager::SaveToStream(TQVLStream& Stream) {
    FFieldDefs.FEngineVersion = FEngineVersion;
    FFieldDefs.SaveToStream(Stream);
}

void TQVLBaseFieldManager::ApplyAutoIncValuesToRecordBuffer(TQVLBaseSession* Session,
                                                            uint8_t* RecordBuffer,
                                                            int32_t RecordBufferSize) {
    if (!FFieldDefs.GetAutoIncFieldsExists()) return;
    for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
        const TQVLFieldDef* def = FFieldDefs.GetDef(i);
        if (!IsAutoIncAdvancedType(def->FAdvancedFieldType)) continue;
        const int32_t size = def->FMemoryDataSize;
        // Every auto-increment kind is an integer of 1 to 8 bytes.
        if (size < 1 || size > 8) throw ERangeError();
        if (FSequenceManager == nullptr) throw EAssertionFailed("Field manager without sequences");
        uint8_t bytes[8] = {};
        // Checks the field and the buffer before any sequence moves.
        if (!GetRecordBufferFieldData(i, FFieldDefs, bytes, RecordBuffer, RecordBufferSize)) {
            // The field's range bounds the sequence: a drawn value is never cut to the field.
            const TIntegerRange range = IntegerBaseTypeRange(def->FBaseFieldType);
            const int64_t value = FSequenceManager->GetNextVal(Session, def->FSequenceDefObjectId,
                                                               range.Min, range.Max);
            StoreLE<int64_t>(bytes, value);
        } else {
            uint64_t raw = LoadLE<uint64_t>(bytes);
            // A negative value of a signed kind stays negative: read as unsigned it would move
            // an ascending sequence far past its maximum.
            if (size < 8 && IsSignedBaseType(def->FBaseFieldType) && (raw >> (size * 8 - 1)) & 1)
                raw |= ~uint64_t{0} << (size * 8);
            FSequenceManager->GetNextVal(Session, def->FSequenceDefObjectId,
                                         static_cast<int64_t>(raw));
        }
        // Writes the low-order MemoryDataSize bytes and clears the null bit.
        SetRecordBufferFieldData(i, FFieldDefs, bytes, RecordBuffer, RecordBufferSize);
    }
}

} // namespace qvl
