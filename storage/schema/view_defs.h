// The views of a database, and which views read a given table or view.
//
// Stream form: Int32 count (10158 / 10159), then every view definition.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/schema/meta_object_defs.h"
#include "storage/schema/view_def.h"

namespace qvl {

class TQVLViewDefs : public TQVLMetaObjectDefs {
public:
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;

    TQVLViewDef* GetDef(int32_t Index) const {
        return static_cast<TQVLViewDef*>(TQVLMetaObjectDefs::GetDef(Index));
    }
    // Whether some view reads the object of that name (by its case-insensitive hash).
    bool FindChildren(const WideString& Name) const;
    // Removes and frees every view that reads the object of that name; views that read a
    // removed view stay.
    void DeleteChildren(const WideString& Name);

protected:
    std::unique_ptr<TQVLMetaObjectDef> CreateItem() override;
    bool IsItemOfClass(const TQVLMetaObjectDef& Def) const override;
    // Head (8), two empty texts (8), check option (1), two name arrays (8).
    int64_t MinItemStreamBytes() const noexcept override { return 25; }
    std::string_view GetClassName() const noexcept override { return "TQVLViewDefs"; }
};

} // namespace qvl
