// The sequences of a table.
//
// Stream form: Int32 count (10158 / 10159), then every sequence definition. (The table writes
// the sequences of its auto-increment fields with its own count and codes.)
#pragma once

#include <cstdint>
#include <memory>

#include "storage/schema/meta_object_defs.h"
#include "storage/schema/sequence_def.h"

namespace qvl {

class TQVLSequenceDefs : public TQVLMetaObjectDefs {
public:
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;

    TQVLSequenceDef* AddCreated() { return static_cast<TQVLSequenceDef*>(InternalAddCreated()); }
    TQVLSequenceDef* GetDef(int32_t Index) const {
        return static_cast<TQVLSequenceDef*>(TQVLMetaObjectDefs::GetDef(Index));
    }
    void SetDef(int32_t Index, std::unique_ptr<TQVLSequenceDef> Value) {
        TQVLMetaObjectDefs::SetDef(Index, std::move(Value));
    }
    // Nil when none.
    TQVLSequenceDef* GetSequenceDefByName(const WideString& Name) const {
        return static_cast<TQVLSequenceDef*>(GetDefByName(Name));
    }

protected:
    std::unique_ptr<TQVLMetaObjectDef> CreateItem() override;
    bool IsItemOfClass(const TQVLMetaObjectDef& Def) const override;
    // Head (8), data type (1), four Int64 values (32), cycled flag (1).
    int64_t MinItemStreamBytes() const noexcept override { return 42; }
    std::string_view GetClassName() const noexcept override { return "TQVLSequenceDefs"; }
};

} // namespace qvl
