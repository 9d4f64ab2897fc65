/*
 * Streams a table's fields, computes where each one lies in the stored record and in the record
 * buffer, and writes default values into a buffer. RecalcFieldOffsets turns the data sizes held by
 * the definitions into offsets, flags and a layout serial. ApplyDefaultValuesToRecordBuffer
 * depends on those offsets and flags, so the layout must be computed after a load and after
 * changes to the fields. Sums are kept in 64 bits and checked against MaxRecordSize before they
 * are narrowed.
 */
#include "storage/schema/field_defs.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/variant.h"
#include "platform/exception.h"
#include "storage/schema/record_buffer.h"

namespace qvl {

// GetDef casts items to TQVLFieldDef without a check, so the items made here have to be of that
// class.
std::unique_ptr<TQVLMetaObjectDef> TQVLFieldDefs::CreateItem() {
    return std::make_unique<TQVLFieldDef>();
}

bool TQVLFieldDefs::IsItemOfClass(const TQVLMetaObjectDef& Def) const {
    return dynamic_cast<const TQVLFieldDef*>(&Def) != nullptr;
}

// The base part goes out first, then the items. Although the method is const, it changes the
// items: each takes the list's version, which decides whether a varchar field writes its
// compression fields.
void TQVLFieldDefs::SaveToStream(TQVLStream& Stream) const {
    TQVLMetaObjectDefs::SaveToStream(Stream);
    for (int32_t i = 0; i < GetCount(); ++i) {
        TQVLFieldDef* def = GetDef(i);
        def->FEngineVersion = FEngineVersion;
        def->SaveToStream(Stream);
    }
}

namespace {

// Null bitmap and every field's memory data size, as a 64-bit sum.
int64_t RecordSizeOf(const TQVLFieldDefs& Defs) {
    // 64 fields of 32 MB already add up to 2^31, one more than a 32-bit sum can hold.
    int64_t size = NullBitmapSize(Defs.GetCount());
    // A negative size counts as zero here so that it cannot hide the size of other fields;
    // RecalcFieldOffsets is the one that refuses it.
    for (int32_t i = 0; i < Defs.GetCount(); ++i)
        size += std::max(Defs.GetDef(i)->FMemoryDataSize, 0);
    return size;
}

[[noreturn]] void RaiseRecordSize(int32_t Code, int64_t Size) {
    throw EQVLException(Code, msg::RecordSizeTooLarge, {Size, MaxRecordSize});
}

} // namespace

void TQVLFieldDefs::LoadFromStream(TQVLStream& Stream) {
    // Cleared before anything is read, so even a load that fails halfway leaves no serial that
    // vouches for the former layout. The flags are not reset here; they stay until
    // RecalcFieldOffsets runs.
    FLayoutSerial = 0;
    TQVLMetaObjectDefs::LoadFromStream(Stream);
    LoadItems([] { return std::make_unique<TQVLFieldDef>(); },
              [&](TQVLMetaObjectDef& def) {
                  static_cast<TQVLFieldDef&>(def).FEngineVersion = FEngineVersion;
                  def.LoadFromStream(Stream);
              });
    // Fields that each pass their limit may still add up to a record no engine holds.
    const int64_t size = RecordSizeOf(*this);
    if (size > MaxRecordSize) RaiseRecordSize(10190, size);
}

// Example with three fields of 4, 101 and 8 bytes in memory, the second a varchar: the bitmap
// takes 1 byte, memory offsets are 1, 5 and 106, and disk offsets are 1, 5 and 11, as the varchar
// takes 6 bytes on disk.
void TQVLFieldDefs::RecalcFieldOffsets() {
    const int32_t n = GetCount();
    const int64_t bitmap = NullBitmapSize(n);
    bool varcharOrBLOB = false, autoInc = false, defaults = false;
    // The first pass checks every size and the record's bound; only a layout that passes is
    // written, so a failure leaves the definitions as they were (and nothing is allocated).
    int64_t memory = bitmap, disk = bitmap;
    for (int32_t i = 0; i < n; ++i) {
        const TQVLFieldDef& def = *GetDef(i);
        if (IsBLOBBaseType(def.FBaseFieldType) || IsVarcharBaseType(def.FBaseFieldType))
            varcharOrBLOB = true;
        if (IsAutoIncAdvancedType(def.FAdvancedFieldType)) autoInc = true;
        if (!def.FDefaultValue->GetIsNull()) defaults = true;
        // A negative size would make the next field overlap this one.
        if (def.FMemoryDataSize < 0 || def.FDiskDataSize < 0) throw ERangeError();
        memory += def.FMemoryDataSize;
        disk += def.FDiskDataSize;
        // A stored row is never larger than its record buffer, so one bound serves both.
        if (memory > MaxRecordSize || disk > MaxRecordSize)
            RaiseRecordSize(10191, std::max(memory, disk));
    }
    FVarcharOrBLOBFieldsExists = varcharOrBLOB;
    FAutoIncFieldsExists = autoInc;
    FDefaultValuesExists = defaults;
    memory = bitmap;
    disk = bitmap;
    for (int32_t i = 0; i < n; ++i) {
        TQVLFieldDef& def = *GetDef(i);
        // Neither cast can truncate, since the first pass held both sums to 64 MB.
        def.FMemoryOffset = static_cast<int32_t>(memory);
        def.FDiskOffset = static_cast<int32_t>(disk);
        memory += def.FMemoryDataSize;
        disk += def.FDiskDataSize;
    }
    // One counter serves all lists of the process, which makes serials unique across lists. Adding
    // 1 to the old value makes the first serial 1 and keeps 0 free. Relaxed order is enough,
    // because uniqueness needs just the atomic increment.
    static std::atomic<uint64_t> lastSerial{0};
    FLayoutSerial = lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Sums the data sizes afresh and does not read the offsets, so it also works before
// RecalcFieldOffsets.
int32_t TQVLFieldDefs::GetMemoryRecordBufferSize() const {
    int64_t size = NullBitmapSize(GetCount());
    for (int32_t i = 0; i < GetCount(); ++i) {
        size += GetDef(i)->FMemoryDataSize;
        if (size < 0) throw EIntOverflow();
    }
    if (size > MaxRecordSize) RaiseRecordSize(10191, size);
    return static_cast<int32_t>(size);
}

void TQVLFieldDefs::ApplyDefaultValuesToRecordBuffer(void* RecordBuffer,
                                                     int32_t RecordBufferSize) const {
    // Comes before the buffer is looked at, so a null buffer is accepted when no field has a
    // default.
    if (!FDefaultValuesExists) return;
    auto* record = static_cast<uint8_t*>(RecordBuffer);
    for (int32_t i = 0; i < GetCount(); ++i) {
        const TQVLFieldDef& def = *GetDef(i);
        // Skipped fields keep their bytes and null bit, so the caller must have prepared the
        // bitmap beforehand.
        if (def.FDefaultValue->GetIsNull() || IsBLOBBaseType(def.FBaseFieldType)) continue;
        // Widened to 64 bits so that offset plus size cannot wrap. The lower bound protects the
        // null bitmap: with 10 fields it takes 2 bytes, so an offset of 0 or 1 is refused.
        const int64_t offset = def.FMemoryOffset, size = def.FMemoryDataSize;
        if (record == nullptr || offset < NullBitmapSize(GetCount()) || size < 0 ||
            offset + size > RecordBufferSize)
            throw EQVLException(10732, msg::ErrorGettingFieldData,
                                {i, def.FMemoryOffset, def.FMemoryDataSize});
        // A default of another type is written as the field's type.
        const TQVLVariant* value = def.FDefaultValue.get();
        // The conversion works on a local copy, which leaves the definition's own default in its
        // original type.
        TQVLVariant converted(def.FBaseFieldType);
        if (value->GetDataType() != def.FBaseFieldType) {
            converted.Assign(value, true);
            converted.Cast(def.FBaseFieldType);
            value = &converted;
        }
        uint8_t* place = record + offset;
        const auto* data = static_cast<const uint8_t*>(value->GetPData());
        const int32_t dataSize = std::max(value->GetDataSize(), 0);
        if (IsStringType(def.FBaseFieldType)) {
            // Text: cut to the field less one character, always terminated.
            const int32_t t = IsWideStringBaseType(def.FBaseFieldType) ? 2 : 1;
            // A slot without room for the terminator is left as it is, null bit included.
            if (size < t) continue;
            // Takes the least of the text's length, the bytes the value holds and the room before
            // the terminator, in whole characters. For a wide field of 10 bytes the room is (10 -
            // 2) / 2 * 2 = 8, so a text of 6 characters (12 bytes) is cut to 4, and the last 2
            // bytes become the terminator.
            int64_t length = static_cast<int64_t>(std::max(value->StrLen(), 0)) * t;
            length = std::min<int64_t>({length, dataSize, (size - t) / t * t});
            std::memcpy(place, data, static_cast<size_t>(length));
            std::memset(place + length, 0, static_cast<size_t>(size - length));
        } else {
            // A shorter value is padded with zeros, so no old buffer content remains: 3 bytes in a
            // slot of 8 are followed by 5 zeros.
            const int64_t n = std::min<int64_t>(dataSize, size);
            std::memcpy(place, data, static_cast<size_t>(n));
            std::memset(place + n, 0, static_cast<size_t>(size - n));
        }
        // Done last, so the field is not marked as having a value until its bytes are in place; a
        // conversion that throws leaves the bit alone.
        SetNullBit(record, i, false);
    }
}

} // namespace qvl
