// The field list of a table: its field definitions in order, the record layout computed from
// them (where each field lies in a stored record and in a record buffer), and the default values
// applied to a new record buffer.
//
// Stream form: Int32 count (10158 / 10159), then every field definition; each item's
// EngineVersion is set to the list's before it is written or read.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/schema/field_def.h"
#include "storage/schema/meta_object_defs.h"

namespace qvl {

class TQVLFieldDefs : public TQVLMetaObjectDefs {
public:
    void SaveToStream(TQVLStream& Stream) const override;

    // A new empty field definition, appended.
    TQVLFieldDef* AddCreated() { return static_cast<TQVLFieldDef*>(InternalAddCreated()); }
    TQVLFieldDef* GetDef(int32_t Index) const {
        return static_cast<TQVLFieldDef*>(TQVLMetaObjectDefs::GetDef(Index));
    }
    void SetDef(int32_t Index, std::unique_ptr<TQVLFieldDef> Value) {
        TQVLMetaObjectDefs::SetDef(Index, std::move(Value));
    }
    TQVLFieldDef* GetFieldDefByName(const WideString& Name) const {
        return static_cast<TQVLFieldDef*>(GetDefByName(Name));
    }

    // Reads the list; 10190 when its record would pass MaxRecordSize bytes (a stored
    // definition is refused, never cut).
    void LoadFromStream(TQVLStream& Stream) override;
    // Sets the three flags and lays out both records: fields follow the null bitmap in list
    // order with no gaps. 10191 (offsets unchanged) when a record would pass MaxRecordSize
    // bytes; ERangeError for a negative data size.
    void RecalcFieldOffsets();
    // ceil(n / 8) plus every MemoryDataSize (10191 past MaxRecordSize).
    int32_t GetMemoryRecordBufferSize() const;
    // For every field with a default: the default (converted to the field's stored type when it
    // is of another) is written into the field's place, cut to fit, and the null bit cleared.
    // Nothing when DefaultValuesExists is False. A field outside the RecordBufferSize bytes
    // raises 10732 and nothing more is written. BLOB fields are left alone: their place holds a
    // reference, not a value.
    void ApplyDefaultValuesToRecordBuffer(void* RecordBuffer, int32_t RecordBufferSize) const;

    bool GetVarcharOrBLOBFieldsExists() const noexcept { return FVarcharOrBLOBFieldsExists; }
    bool GetAutoIncFieldsExists() const noexcept { return FAutoIncFieldsExists; }
    bool GetDefaultValuesExists() const noexcept { return FDefaultValuesExists; }
    // Names the layout the last RecalcFieldOffsets gave the list, never the same for two
    // layouts of any list (0: never laid out, or loaded since). A reader that keeps what it
    // derived from the layout keeps it while this stands.
    uint64_t GetLayoutSerial() const noexcept { return FLayoutSerial; }

    // The format version given to every item before it is written or read.
    double FEngineVersion = 0;

protected:
    std::unique_ptr<TQVLMetaObjectDef> CreateItem() override;
    bool IsItemOfClass(const TQVLMetaObjectDef& Def) const override;
    // Head (8), three type and size fields (6), a NULL value record (2).
    int64_t MinItemStreamBytes() const noexcept override { return 16; }
    std::string_view GetClassName() const noexcept override { return "TQVLFieldDefs"; }

private:
    bool FVarcharOrBLOBFieldsExists = false;
    bool FAutoIncFieldsExists = false;
    bool FDefaultValuesExists = false;
    uint64_t FLayoutSerial = 0;
};

} // namespace qvl
