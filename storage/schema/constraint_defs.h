// The constraint list of a table: NOT NULL, CHECK, UNIQUE, PRIMARY KEY, FOREIGN KEY and the
// foreign-key actions kept for referencing tables, with flags telling whether foreign keys and
// actions are present.
//
// Stream form: Int32 count (10158 / 10159), then per item its TQVLConstraintType byte (10219 /
// 10220) and the item. An unknown type byte raises 30316 "Unknown Constraint Type: '%d'".
#pragma once

#include <cstdint>
#include <memory>

#include "storage/schema/constraint_def.h"
#include "storage/schema/meta_object_defs.h"

namespace qvl {

class TQVLConstraintDefs : public TQVLMetaObjectDefs {
public:
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;
    // Clears the list and both flags, then adds a copy of every item of its own kind; a kind
    // outside the six raises 30035 "Not implemented yet". No duplicate-name test.
    void Assign(const TQVLMetaObjectDefs& Source) override;
    // The other list operations keep the flags in step with the items.
    TQVLMetaObjectDef* Add(std::unique_ptr<TQVLMetaObjectDef> Def) override;
    void Delete(int32_t Index) override;
    void Insert(int32_t Index, std::unique_ptr<TQVLMetaObjectDef> Def) override;
    void Clear() override;

    TQVLConstraintDef* GetDef(int32_t Index) const {
        return static_cast<TQVLConstraintDef*>(TQVLMetaObjectDefs::GetDef(Index));
    }
    void SetDef(int32_t Index, std::unique_ptr<TQVLConstraintDef> Value);

    TQVLConstraintDefNotNull* AddNotNull();
    TQVLConstraintDefCheck* AddCheck();
    TQVLConstraintDefPrimary* AddPK();
    TQVLConstraintDefUnique* AddUnique();
    TQVLConstraintDefForeignKey* AddFK();
    TQVLConstraintDefForeignKeyAction* AddFKAction();

    // Removes and frees every foreign key and foreign-key action, in order; when Dest is given,
    // each foreign key (not the actions) is first added to Dest as a copy.
    void ExtractForeignKeys(TQVLConstraintDefs* Dest);

    bool GetForeignKeysExists() const noexcept { return FForeignKeysExists; }
    bool GetForeignKeysActionsExists() const noexcept { return FForeignKeysActionsExists; }
    // Clears both flags while the definitions stay (a table being deleted, whose counterparts
    // in other tables are gone); the next change of the list computes them again.
    void ClearForeignKeyFlags() noexcept {
        FForeignKeysExists = false;
        FForeignKeysActionsExists = false;
    }
    // Whether some foreign-key action has an update (delete) action other than cfkaNoAction.
    bool GetForeignKeysActionsUpdateExists() const;
    bool GetForeignKeysActionsDeleteExists() const;

protected:
    bool IsItemOfClass(const TQVLMetaObjectDef& Def) const override;
    // Type byte (1), head (8), the smallest kind's fields (8).
    int64_t MinItemStreamBytes() const noexcept override { return 17; }
    std::string_view GetClassName() const noexcept override { return "TQVLConstraintDefs"; }

private:
    // A new empty definition of the kind; 30316 for a type outside the six.
    static std::unique_ptr<TQVLConstraintDef> CreateOfType(uint8_t Type, int32_t Code);
    void RecalcFlags();

    bool FForeignKeysExists = false;
    bool FForeignKeysActionsExists = false;
};

} // namespace qvl
