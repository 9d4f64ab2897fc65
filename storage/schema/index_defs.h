// The index list of a table.
//
// Stream form: Int32 count of the indexes that are not temporary (10343 / 10159), then those
// index definitions in list order; temporary indexes are never streamed.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/schema/index_def.h"
#include "storage/schema/meta_object_defs.h"

namespace qvl {

class TQVLWideStringList;

class TQVLIndexDefs : public TQVLMetaObjectDefs {
public:
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;

    virtual TQVLIndexDef* GetIndexDef(int32_t Index) const {
        return static_cast<TQVLIndexDef*>(GetDef(Index));
    }
    virtual void SetIndexDef(int32_t Index, std::unique_ptr<TQVLIndexDef> Value) {
        SetDef(Index, std::move(Value));
    }

    TQVLIndexDef* AddCreated() { return static_cast<TQVLIndexDef*>(InternalAddCreated()); }
    TQVLIndexDef* GetIndexDefByName(const WideString& Name) const {
        return static_cast<TQVLIndexDef*>(GetDefByName(Name));
    }
    // The ObjectID of the first index (in list order) with at least as many columns as names
    // whose leading columns match position by position, -1 when none. A name matches when it
    // equals the column's field name upper-cased; an order entry "ASC" / "DESC" and a case entry
    // "CASE" / "NO_CASE" (exact comparisons) must agree with the column; any other entry places
    // no condition. Nil lists raise 10389, 10390, 10391 "Nil pointer occured"; lists of other
    // lengths 10276 (order) or 10277 (case).
    int32_t FindIndex(const TQVLWideStringList* FieldNames, const TQVLWideStringList* AscDescList,
                      const TQVLWideStringList* CaseSensitivityList) const;
    bool IsIndexExists(const TQVLWideStringList* FieldNames, const TQVLWideStringList* AscDescList,
                       const TQVLWideStringList* CaseSensitivityList) const {
        return FindIndex(FieldNames, AscDescList, CaseSensitivityList) != -1;
    }
    // The first primary index, nil when none.
    TQVLIndexDef* FindPrimaryIndex() const;

protected:
    std::unique_ptr<TQVLMetaObjectDef> CreateItem() override;
    bool IsItemOfClass(const TQVLMetaObjectDef& Def) const override;
    // Head (8), three flag bytes, column count and root page (8).
    int64_t MinItemStreamBytes() const noexcept override { return 19; }
    std::string_view GetClassName() const noexcept override { return "TQVLIndexDefs"; }
};

} // namespace qvl
