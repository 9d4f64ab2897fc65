// The constraint manager of a table: it owns the table's constraint definitions, checks a record
// image against them before it is inserted or updated, and completes the definitions: it links
// constraint columns to field and index object ids, names unnamed constraints, derives the
// primary-key and unique constraints of indexes and builds the foreign-key action that a
// referenced table keeps for each foreign key that references it.
//
// The manager is empty exactly when it holds no constraint; every operation that adds or
// removes a constraint keeps the flag so, and the table data skips the check while it is set.
// It takes no lock: it runs under the table data's locks on the thread of the checking session.
#pragma once

#include <cstdint>

#include "core/shared_types.h"
#include "platform/text.h"
#include "storage/schema/constraint_defs.h"

namespace qvl {

class TQVLCursor;
class TQVLFieldDef;
class TQVLIndexDef;
class TQVLStream;
class TQVLTableData;

// For a primary index adds a primary-key constraint, for a unique index a unique constraint, to
// Constraints and returns it: named like the index, with its name, object id and one column per
// index column (the column's field name). Any other index adds nothing and gives nil.
TQVLConstraintDefUnique* IndexDefToConstraintDef(const TQVLIndexDef& IndexDef,
                                                 TQVLConstraintDefs& Constraints);

class TQVLBaseConstraintManager {
public:
    // aTableData is not owned.
    explicit TQVLBaseConstraintManager(TQVLTableData* aTableData) : FTableData(aTableData) {}
    virtual ~TQVLBaseConstraintManager() = default;
    TQVLBaseConstraintManager(const TQVLBaseConstraintManager&) = delete;
    TQVLBaseConstraintManager& operator=(const TQVLBaseConstraintManager&) = delete;

    // The definitions in the stream form of the constraint list; Empty follows what was read.
    void LoadFromStream(TQVLStream& Stream);
    void SaveToStream(TQVLStream& Stream) const;

    // Checks a new (ToInsert) or changed record image against the constraints in list order;
    // the first failure raises and ends the check. OldRecordBuffer is the stored image before
    // an update. A primary key raises 30329 for a missing field, 30330 for a NULL column (before
    // any duplicate search) and 30319 for a duplicate; a foreign key (unless SkipFKCheck) 11420;
    // a unique constraint 30320; not null 30024 / 30026; check 30028 / 30029 / 30030 (a NULL
    // value passes; the bounds compare with the system collation, case-sensitively); another
    // type 30036.
    virtual void CheckConstraints(TQVLCursor* Cursor, int32_t SessionID,
                                  const uint8_t* NewRecordBuffer, const uint8_t* OldRecordBuffer,
                                  bool ToInsert, const TQVLRecordID& CurrentRecordID,
                                  bool SkipFKCheck);

    // Links one constraint's columns (and index) to object ids by name, without case: primary
    // key 30325 / 30331, unique 30326 / 30332, foreign key 11419, not null and check 30027,
    // another type 30037.
    virtual void LinkObjectId(TQVLConstraintDef& ConstraintDef);
    // Links every constraint in order, then sets Empty to whether the list is empty.
    virtual void LinkObjectIds();
    // Names every unnamed constraint: foreign keys and actions "FOREIGN_KEY_" with a unique
    // number, not null "$C_NotNull$" and check "$C_Check$" with the column name; a name taken
    // by another constraint gets random digits appended until it is free. An unnamed primary
    // key or unique constraint raises 30038.
    virtual void FillConstraintAutoNames();
    // Adds the primary-key or unique constraint a primary or unique index implies (nothing for
    // other indexes), with a new object id, linked. A failed link adds nothing.
    virtual void AddConstraintFromIndex(const TQVLIndexDef& IndexDef);
    // Deletes the first primary-key or unique constraint bound to that index.
    virtual void DeleteConstraintForIndexID(int32_t IndexObjectID);
    // Builds, in this (referenced) table, the action of foreign key ConstraintDef of the table
    // ReferencedTableName: named after the foreign key with "_Action" (or "_Action_" and a
    // unique number when that name is taken; wide characters are kept), with a new object id,
    // the foreign key's name, id, columns, actions and match type.
    virtual TQVLConstraintDefForeignKeyAction*
    AddForeignKeyAction(const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                        const WideString& ReferencedTableName, int32_t ReferencedTableObjectID);

    // Empty := whether the list is empty (for callers that change the definitions directly).
    void UpdateEmpty() noexcept { FEmpty = FConstraintDefs.Count() == 0; }

    TQVLConstraintDefs& GetConstraintDefs() noexcept { return FConstraintDefs; }
    const TQVLConstraintDefs& GetConstraintDefs() const noexcept { return FConstraintDefs; }
    TQVLTableData* GetTableData() const noexcept { return FTableData; }
    bool GetEmpty() const noexcept { return FEmpty; }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLConstraintDefs FConstraintDefs;
    TQVLTableData* FTableData; // not owned
    bool FEmpty = true;        // the manager holds no constraint

private:
    // The number of the field with that object id among the table's fields; Code when none.
    int32_t FieldNoOf(int32_t ColumnObjectID, int32_t Code) const;
    // Whether the bound lies on the wrong side of the field's value (Lower: the value is below
    // the bound).
    bool ViolatesBound(const TQVLVariant& Bound, const TQVLFieldDef& Field,
                       const uint8_t* RecordBuffer, bool Lower) const;
    int32_t NewObjectId() const;
};

} // namespace qvl
