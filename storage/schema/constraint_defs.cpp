/*
 * Keeps a table's constraint list together with two flags that tell whether it holds foreign keys
 * or foreign-key actions. Changes go through the base list and are followed by a rescan that sets
 * the flags again, while loading sets them item by item. Copying and loading both build each item
 * through one factory that maps a type byte to its class, so the byte and the class have to agree.
 * The action queries test the flag first and scan the items only when it is set.
 */
#include "storage/schema/constraint_defs.h"

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/stream_helpers.h"

namespace qvl {

// Code picks the error for a byte outside 0 to 5: Assign passes 30035, loading passes 30316. A
// stream byte of 6 thus raises 30316 with the number 6 in its message.
std::unique_ptr<TQVLConstraintDef> TQVLConstraintDefs::CreateOfType(uint8_t Type, int32_t Code) {
    switch (Type) {
    case ctPK:
        return std::make_unique<TQVLConstraintDefPrimary>();
    case ctFK:
        return std::make_unique<TQVLConstraintDefForeignKey>();
    case ctUnique:
        return std::make_unique<TQVLConstraintDefUnique>();
    case ctNotNull:
        return std::make_unique<TQVLConstraintDefNotNull>();
    case ctCheck:
        return std::make_unique<TQVLConstraintDefCheck>();
    case ctFKAction:
        return std::make_unique<TQVLConstraintDefForeignKeyAction>();
    default:
        if (Code == 30035) throw EQVLException(30035, msg::NotImplementedYet);
        throw EQVLException(30316, msg::UnknownConstraintType, {static_cast<int32_t>(Type)});
    }
}

bool TQVLConstraintDefs::IsItemOfClass(const TQVLMetaObjectDef& Def) const {
    const auto* def = dynamic_cast<const TQVLConstraintDef*>(&Def);
    // The type must be the kind's own, since streaming and copying go by it.
    return def != nullptr && def->FConstraintType <= ctFKAction;
}

// Scans the whole list, because after one foreign key is removed only the remaining items can tell
// whether another is left. It also undoes an earlier ClearForeignKeyFlags.
void TQVLConstraintDefs::RecalcFlags() {
    FForeignKeysExists = false;
    FForeignKeysActionsExists = false;
    for (int32_t i = 0; i < GetCount(); ++i) {
        const TQVLConstraintType type = GetDef(i)->FConstraintType;
        if (type == ctFK) FForeignKeysExists = true;
        if (type == ctFKAction) FForeignKeysActionsExists = true;
    }
}

// The list takes ownership; the returned pointer is only for further use of the item and must not
// be freed by the caller.
TQVLMetaObjectDef* TQVLConstraintDefs::Add(std::unique_ptr<TQVLMetaObjectDef> Def) {
    TQVLMetaObjectDef* def = TQVLMetaObjectDefs::Add(std::move(Def));
    RecalcFlags();
    return def;
}

void TQVLConstraintDefs::Delete(int32_t Index) {
    TQVLMetaObjectDefs::Delete(Index);
    RecalcFlags();
}

void TQVLConstraintDefs::Insert(int32_t Index, std::unique_ptr<TQVLMetaObjectDef> Def) {
    TQVLMetaObjectDefs::Insert(Index, std::move(Def));
    RecalcFlags();
}

void TQVLConstraintDefs::Clear() {
    TQVLMetaObjectDefs::Clear();
    RecalcFlags();
}

void TQVLConstraintDefs::SetDef(int32_t Index, std::unique_ptr<TQVLConstraintDef> Value) {
    TQVLMetaObjectDefs::SetDef(Index, std::move(Value));
    RecalcFlags();
}

// This and the five methods below add a blank definition and return it for the caller to fill in.
// The downcast relies on Add returning the very object it was given.
TQVLConstraintDefNotNull* TQVLConstraintDefs::AddNotNull() {
    return static_cast<TQVLConstraintDefNotNull*>(
        Add(std::make_unique<TQVLConstraintDefNotNull>()));
}
TQVLConstraintDefCheck* TQVLConstraintDefs::AddCheck() {
    return static_cast<TQVLConstraintDefCheck*>(Add(std::make_unique<TQVLConstraintDefCheck>()));
}
TQVLConstraintDefPrimary* TQVLConstraintDefs::AddPK() {
    return static_cast<TQVLConstraintDefPrimary*>(
        Add(std::make_unique<TQVLConstraintDefPrimary>()));
}
TQVLConstraintDefUnique* TQVLConstraintDefs::AddUnique() {
    return static_cast<TQVLConstraintDefUnique*>(Add(std::make_unique<TQVLConstraintDefUnique>()));
}
TQVLConstraintDefForeignKey* TQVLConstraintDefs::AddFK() {
    return static_cast<TQVLConstraintDefForeignKey*>(
        Add(std::make_unique<TQVLConstraintDefForeignKey>()));
}
TQVLConstraintDefForeignKeyAction* TQVLConstraintDefs::AddFKAction() {
    return static_cast<TQVLConstraintDefForeignKeyAction*>(
        Add(std::make_unique<TQVLConstraintDefForeignKeyAction>()));
}

void TQVLConstraintDefs::Assign(const TQVLMetaObjectDefs& Source) {
    // Without this test, Clear would empty the source before anything was copied.
    if (&Source == this) return;
    Clear();
    for (int32_t i = 0; i < Source.GetCount(); ++i) {
        const auto* item = dynamic_cast<const TQVLConstraintDef*>(Source.GetDef(i));
        if (item == nullptr) throw EQVLException(30035, msg::NotImplementedYet);
        // The class is chosen by the item's type byte, and the Assign that follows throws
        // EInvalidCast if the item's real class does not fit it.
        std::unique_ptr<TQVLConstraintDef> def = CreateOfType(item->FConstraintType, 30035);
        def->Assign(*item);
        Append(std::move(def));
        // Runs after every item, so the flags match the copies made so far if a later item throws.
        // Those copies stay; the former content is not restored.
        RecalcFlags();
    }
}

// Dest must be a different list. A copy added to this one would be reached again by the same loop,
// which would then never end.
void TQVLConstraintDefs::ExtractForeignKeys(TQVLConstraintDefs* Dest) {
    for (int32_t i = 0; i < GetCount();) {
        const TQVLConstraintDef& def = *GetDef(i);
        if (def.FConstraintType != ctFK && def.FConstraintType != ctFKAction) {
            ++i;
            continue;
        }
        // The copy has to come first, since the deletion below frees the object def refers to.
        if (Dest != nullptr && def.FConstraintType == ctFK) Dest->AddFK()->Assign(def);
        // The index stays put because the next item slides into the gap. With PK, FK, action,
        // check, both removals happen at index 1 and the check is then tested there. The base
        // Delete is called directly so that the flags are computed once, after the loop.
        TQVLMetaObjectDefs::Delete(i);
    }
    RecalcFlags();
}

// After ClearForeignKeyFlags this returns false even though the actions are still listed. An
// action left at cfkaDefault counts as present, since only cfkaNoAction is excluded.
bool TQVLConstraintDefs::GetForeignKeysActionsUpdateExists() const {
    if (!FForeignKeysActionsExists) return false;
    for (int32_t i = 0; i < GetCount(); ++i)
        if (GetDef(i)->FConstraintType == ctFKAction &&
            static_cast<const TQVLConstraintDefForeignKeyAction*>(GetDef(i))->FUpdateAction !=
                cfkaNoAction)
            return true;
    return false;
}

// Works like the update query but looks at the delete action, so a record with cfkaNoAction for
// update and cfkaCascade for delete is found only here.
bool TQVLConstraintDefs::GetForeignKeysActionsDeleteExists() const {
    if (!FForeignKeysActionsExists) return false;
    for (int32_t i = 0; i < GetCount(); ++i)
        if (GetDef(i)->FConstraintType == ctFKAction &&
            static_cast<const TQVLConstraintDefForeignKeyAction*>(GetDef(i))->FDeleteAction !=
                cfkaNoAction)
            return true;
    return false;
}

void TQVLConstraintDefs::SaveToStream(TQVLStream& Stream) const {
    TQVLMetaObjectDefs::SaveToStream(Stream);
    for (int32_t i = 0; i < GetCount(); ++i) {
        // The type byte goes before the item because the loader must know the class before it can
        // create the object that reads the rest.
        SaveValueToStream<uint8_t>(GetDef(i)->FConstraintType, Stream, 10219);
        GetDef(i)->SaveToStream(Stream);
    }
}

void TQVLConstraintDefs::LoadFromStream(TQVLStream& Stream) {
    // The flags start at false because the loader below only ever sets them; a value left from the
    // previous content would otherwise survive.
    FForeignKeysExists = false;
    FForeignKeysActionsExists = false;
    TQVLMetaObjectDefs::LoadFromStream(Stream);
    LoadItems(
        [&]() -> std::unique_ptr<TQVLMetaObjectDef> {
            return CreateOfType(LoadValueFromStream<uint8_t>(Stream, 10220), 30316);
        },
        [&](TQVLMetaObjectDef& def) {
            // The virtual call reads the fields of the kind just created. The type tested next was
            // set by that object's constructor from the byte already consumed, so no rescan is
            // needed.
            def.LoadFromStream(Stream);
            const TQVLConstraintType type = static_cast<TQVLConstraintDef&>(def).FConstraintType;
            if (type == ctFK) FForeignKeysExists = true;
            if (type == ctFKAction) FForeignKeysActionsExists = true;
        });
}

} // namespace qvl
