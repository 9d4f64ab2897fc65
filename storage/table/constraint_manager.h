// The constraint manager of a table: it owns the table's constraint definitions and completes
// and checks them. Here is what the table data needs of it when tables are created and indexes
// added or dropped; the checking of records and the completion of definitions are the
// operations below, whose base bodies raise EAssertionFailed until the constraint checks are
// part of this library.
#pragma once

#include <cstdint>

#include "core/shared_types.h"
#include "storage/schema/constraint_defs.h"

namespace qvl {

class TQVLCursor;
class TQVLIndexDef;
class TQVLTableData;

class TQVLBaseConstraintManager {
public:
    // aTableData is not owned.
    explicit TQVLBaseConstraintManager(TQVLTableData* aTableData) : FTableData(aTableData) {}
    virtual ~TQVLBaseConstraintManager() = default;
    TQVLBaseConstraintManager(const TQVLBaseConstraintManager&) = delete;
    TQVLBaseConstraintManager& operator=(const TQVLBaseConstraintManager&) = delete;

    // Links every constraint's columns to field and index object ids, then sets Empty to
    // whether the list is empty.
    virtual void LinkObjectIds();
    // Names every unnamed constraint.
    virtual void FillConstraintAutoNames();
    // Adds the primary-key or unique constraint a primary or unique index implies (nothing for
    // other indexes).
    virtual void AddConstraintFromIndex(const TQVLIndexDef& IndexDef);
    // Deletes the first primary-key or unique constraint bound to that index.
    virtual void DeleteConstraintForIndexID(int32_t IndexObjectID);

    // Checks a new (ToInsert) or changed record image against the table's constraints. Base:
    // EAssertionFailed until the constraint checks are part of this library.
    virtual void CheckConstraints(TQVLCursor* Cursor, int32_t SessionID,
                                  const uint8_t* NewRecordBuffer, const uint8_t* OldRecordBuffer,
                                  bool ToInsert, const TQVLRecordID& CurrentRecordID,
                                  bool SkipFKCheck);

    TQVLConstraintDefs& GetConstraintDefs() noexcept { return FConstraintDefs; }
    const TQVLConstraintDefs& GetConstraintDefs() const noexcept { return FConstraintDefs; }
    TQVLTableData* GetTableData() const noexcept { return FTableData; }
    bool GetEmpty() const noexcept { return FEmpty; }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLConstraintDefs FConstraintDefs;
    TQVLTableData* FTableData; // not owned
    bool FEmpty = true;        // the manager holds no constraint
};

} // namespace qvl
