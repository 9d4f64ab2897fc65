// Conversions between the three vocabularies of table structure: the framework's field and
// index definitions (TFieldDefs, TIndexDefs), the component definitions (TQVLAdvFieldDefs,
// TQVLForeignKeyDefs) and the engine's metadata (TQVLFieldDefs, TQVLIndexDefs,
// TQVLConstraintDefs). Creating, opening, restructuring and repairing tables use them both ways.
#pragma once

#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/framework/field_defs.h"
#include "dataset/framework/index_defs.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/table/constraint_manager.h"

namespace qvl {

// Per field: the name; ftGuid becomes aftChar of 38, any other type goes through
// FieldTypeToAdvancedFieldType (30289 for a type without a row) with the field's size. Required
// is not carried. QVLFieldDefs is cleared first.
void FieldDefsToQVLFieldDefs(const TFieldDefs& FieldDefs, TQVLFieldDefs& QVLFieldDefs);
// Name, type (as above), size, Required from faRequired. AdvFieldDefs is cleared first.
void FieldDefsToAdvFieldDefs(const TFieldDefs& FieldDefs, TQVLAdvFieldDefs& AdvFieldDefs);
// Name, AdvancedFieldTypeToFieldType (unknown gives ftUnknown), size, Required.
void AdvFieldDefsToFieldDefs(const TQVLAdvFieldDefs& AdvFieldDefs, TFieldDefs& FieldDefs);
// Engine field definitions from the component ones (a character field of size below 1 gets
// 20); unless DefinitionsOnly, NOT NULL for Required, CHECK for a definition with a bound, and
// a primary-key or unique constraint for each primary or unique index of QVLIndexDefs. Both
// engine lists are cleared first.
void AdvFieldDefsToQVLFieldDefs(const TQVLAdvFieldDefs& AdvFieldDefs, TQVLFieldDefs& QVLFieldDefs,
                                const TQVLIndexDefs& QVLIndexDefs, bool DefinitionsOnly,
                                TQVLConstraintDefs& QVLConstraintDefs);
// Component definitions of a cursor's visible fields, Required from NOT NULL and the bounds
// from CHECK constraints (30032 / 30031 for a column id of no field, 30039 for a constraint
// kind it does not know).
void QVLFieldDefsToAdvFieldDefs(const TQVLFieldDefs& VisibleFieldDefs,
                                const TQVLFieldDefs& FieldDefs,
                                const TQVLConstraintDefs& ConstraintDefs,
                                TQVLAdvFieldDefs& AdvFieldDefs);
void QVLFieldDefsToFieldDefs(const TQVLFieldDefs& QVLFieldDefs,
                             const TQVLConstraintDefs& QVLConstraintDefs, TFieldDefs& FieldDefs);

// Fills an engine index definition: 20048 for an empty name, 20049 for empty Fields, 20050 for
// a field in neither FieldDefs nor AdvFieldDefs (either may be nil). ixDescending with an empty
// DescFields makes every column descending, ixCaseInsensitive with an empty CaseInsFields every
// column case-insensitive.
void FillQVLIndexDef(TQVLIndexDef& QVLIndexDef, const WideString& Name, const WideString& Fields,
                     const TQVLAdvFieldDefs* AdvFieldDefs, const TFieldDefs* FieldDefs,
                     const WideString& CaseInsFields, const WideString& DescFields,
                     TIndexOptions Options);
// Appends to QVLIndexDefs the engine definition of IndexDef and returns it.
TQVLIndexDef* IndexDefToQVLIndexDef(const TIndexDef& IndexDef, TQVLIndexDefs& QVLIndexDefs,
                                    const TFieldDefs* FieldDefs,
                                    const TQVLAdvFieldDefs* AdvFieldDefs);
void IndexDefsToQVLIndexDefs(const TIndexDefs& IndexDefs, TQVLIndexDefs& QVLIndexDefs,
                             const TFieldDefs* FieldDefs, const TQVLAdvFieldDefs* AdvFieldDefs);
// Fields, DescFields and CaseInsFields joined by ';'; ixUnique and ixPrimary from the flags.
void QVLIndexDefsToIndexDefs(const TQVLIndexDefs& QVLIndexDefs, TIndexDefs& IndexDefs);
// IndexDefToConstraintDef (a primary-key constraint for a primary index, else a unique one for
// a unique index, else nil) is the storage core's own (storage/table/constraint_manager.h).

void ForeignKeyDefsToQVLConstraintDefs(const TQVLForeignKeyDefs& ForeignKeyDefs,
                                       TQVLConstraintDefs& QVLConstraintDefs);
// 11418 when Columns names no column.
void ForeignKeyDefToQVLConstraintDef(const TQVLForeignKeyDef& ForeignKeyDef,
                                     TQVLConstraintDefForeignKey& QVLForeignKeyConstraint);
void QVLConstraintDefsToForeignKeyDefs(const TQVLConstraintDefs& QVLConstraintDefs,
                                       TQVLForeignKeyDefs& ForeignKeyDefs, bool ClearFirst);
// Every definition whose referenced table is OldName (case ignored) gets NewName.
void RenameReferencedTable(const WideString& OldName, const WideString& NewName,
                           TQVLForeignKeyDefs& ForeignKeyDefs);
bool FieldDefsContainName(const TFieldDefs& FieldDefs, const WideString& Name);
// Splits a field list at ',' and ';' into names trimmed of characters up to blank; empty
// names are kept, a trailing separator adds none. List is cleared first; nil does nothing.
void SplitFieldNames(TQVLWideStringList* List, const WideString& Text);

} // namespace qvl
