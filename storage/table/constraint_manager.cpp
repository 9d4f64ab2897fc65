/*
 * Checks record images against a table's constraints and completes the definitions by resolving
 * names to object ids. Definitions carry column and index names; LinkObjectId turns these into
 * ids, and CheckConstraints finds fields and unique indexes by id, so linking has to come first.
 * Duplicate and foreign-key searches are handed to the table data, while null and bound tests read
 * the record buffer directly. Failures are raised as exceptions whose codes tell the constraint
 * kinds apart. Methods that add or remove definitions also keep FEmpty in step with the list.
 */
#include "storage/table/constraint_manager.h"

#include <random>
#include <string>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/variant.h"
#include "core/variant_compare.h"
#include "platform/exception.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/database_data.h"
#include "storage/table/table_data.h"

namespace qvl {

// Fills in names and the index id only: the constraint's own object id and the column ids stay
// unset until AddConstraintFromIndex draws the one and LinkObjectId looks up the others. The
// returned definition belongs to Constraints, so the caller must not free it.
TQVLConstraintDefUnique* IndexDefToConstraintDef(const TQVLIndexDef& IndexDef,
                                                 TQVLConstraintDefs& Constraints) {
    TQVLConstraintDefUnique* def = nullptr;
    // The primary flag is tested first, so an index flagged both primary and unique yields one
    // primary-key constraint, not two constraints.
    if (IndexDef.FPrimary)
        def = Constraints.AddPK();
    else if (IndexDef.FUnique)
        def = Constraints.AddUnique();
    else
        return nullptr;
    def->SetName(IndexDef.GetName());
    def->FIndexName = IndexDef.GetName();
    def->FIndexObjectID = IndexDef.FObjectID;
    // The columns are sized once and then filled by position, which keeps them in the order of the
    // index columns.
    def->Columns.resize(static_cast<size_t>(IndexDef.GetColumnCount()));
    for (int32_t i = 0; i < IndexDef.GetColumnCount(); ++i)
        def->Columns[static_cast<size_t>(i)].ColumnName = IndexDef.GetIndexColumn(i).GetFieldName();
    return def;
}

namespace {

// Fields are needed for linking and for checking alike, so a manager without them raises at once
// instead of handing back an empty result.
const TQVLFieldDefs& TableFields(const TQVLTableData* Table) {
    if (Table == nullptr || Table->GetFieldManager() == nullptr)
        throw EAssertionFailed("Constraint manager without table fields");
    return Table->GetFieldManager()->GetFieldDefs();
}

// A table without an index manager gives null here rather than an exception; LinkObjectId then
// reports it as an index that was not found, with the code of the constraint kind.
const TQVLIndexDefs* TableIndexes(const TQVLTableData* Table) {
    if (Table == nullptr || Table->GetIndexManager() == nullptr) return nullptr;
    return &Table->GetIndexManager()->GetIndexDefs();
}

// The digits of a random number from 0 to 65534, drawn anew for every candidate name.
WideString RandomDigits() {
    // One generator per thread, seeded at its first use there, so that concurrent callers share no
    // generator state and need no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int32_t> below(0, 65534);
    return AnsiToWide(std::to_string(below(generator)));
}

} // namespace

// ---- Stream ---------------------------------------------------------------------------------

void TQVLBaseConstraintManager::LoadFromStream(TQVLStream& Stream) {
    FConstraintDefs.LoadFromStream(Stream);
    // The flag is not read from the stream by this method; it is worked out from the number of
    // definitions just loaded.
    UpdateEmpty();
}

void TQVLBaseConstraintManager::SaveToStream(TQVLStream& Stream) const {
    FConstraintDefs.SaveToStream(Stream);
}

int32_t TQVLBaseConstraintManager::NewObjectId() const {
    // Ids come from the database's sequence, so both the table data and its database must be
    // present. A drawn id is not handed back when a later step fails.
    if (FTableData == nullptr || FTableData->GetDatabaseData() == nullptr)
        throw EAssertionFailed("Constraint manager without database");
    return FTableData->GetDatabaseData()->GetNewObjectId();
}

// ---- Checking a record ----------------------------------------------------------------------

int32_t TQVLBaseConstraintManager::FieldNoOf(int32_t ColumnObjectID, int32_t Code) const {
    // A negative field number means that no field has this id. The caller supplies the code, so
    // the error tells which kind of constraint points to the missing field.
    const int32_t fieldNo = TableFields(FTableData).GetDefNumberByObjectId(ColumnObjectID);
    if (fieldNo < 0) throw EQVLException(Code, msg::ConstraintFieldNoNotFound, {ColumnObjectID});
    return fieldNo;
}

// Reads the value straight from the record at the field's memory offset and does not look at null
// bits. Both the field and the bound must therefore be tested for null before the call, as
// CheckConstraints does.
bool TQVLBaseConstraintManager::ViolatesBound(const TQVLVariant& Bound, const TQVLFieldDef& Field,
                                              const uint8_t* RecordBuffer, bool Lower) const {
    // The bound goes first so that an incompatible pair names the bound's type, then the
    // field's; texts compare case-sensitively with the system collation.
    const TQVLCompareResult result =
        CompareValueData(Bound.GetPData(), Bound.GetDataSize(), Bound.GetDataType(),
                         RecordBuffer + Field.FMemoryOffset, Field.FMemoryDataSize,
                         Field.FBaseFieldType, false);
    // The result describes the bound relative to the value. With a lower bound of 10, the value 7
    // gives cmprGreater and violates it, while the value 10 compares equal and passes, so both
    // limits are inclusive.
    return Lower ? result == cmprGreater : result == cmprLower;
}

// Returns normally only when no constraint in the list has failed. The definitions must have been
// linked, because columns are found by object id and not by name.
void TQVLBaseConstraintManager::CheckConstraints(TQVLCursor* Cursor, int32_t SessionID,
                                                 const uint8_t* NewRecordBuffer,
                                                 const uint8_t* OldRecordBuffer, bool ToInsert,
                                                 const TQVLRecordID& CurrentRecordID,
                                                 bool SkipFKCheck) {
    if (NewRecordBuffer == nullptr) throw EAssertionFailed("Constraint check without record");
    const TQVLFieldDefs& fields = TableFields(FTableData);
    for (int32_t i = 0; i < FConstraintDefs.Count(); ++i) {
        TQVLConstraintDef* def = FConstraintDefs.GetDef(i);
        // The casts below are unchecked and rely on FConstraintType matching the actual class of
        // the definition.
        switch (def->FConstraintType) {
        case ctPK:
        case ctUnique: {
            const auto* unique = static_cast<const TQVLConstraintDefUnique*>(def);
            // Null columns are rejected here for primary keys alone. For a unique constraint the
            // record goes directly to the duplicate search, which is left to deal with nulls.
            if (def->FConstraintType == ctPK) {
                for (const TQVLConstraintColumn& column : unique->Columns) {
                    const int32_t fieldNo = FieldNoOf(column.ColumnObjectID, 30329);
                    if (IsNullBitSet(NewRecordBuffer, fieldNo))
                        throw EQVLException(30330, msg::ConstraintValueCannotBeNull,
                                            {def->GetName(), fields.GetDef(fieldNo)->GetName()});
                }
            }
            // One search serves both kinds; the constraint type only decides which error is
            // raised. The old image, the insert flag and the record id are passed on with the new
            // image for the table data to use.
            if (FTableData->IsUniqueConstraintFailed(SessionID, unique->FIndexObjectID,
                                                     NewRecordBuffer, OldRecordBuffer, ToInsert,
                                                     CurrentRecordID)) {
                if (def->FConstraintType == ctPK)
                    throw EQVLException(30319, msg::ConstraintPrimaryKeyDuplicate,
                                        {def->GetName()});
                throw EQVLException(30320, msg::ConstraintUniqueDuplicate, {def->GetName()});
            }
            break;
        }
        case ctFK:
            // This leaves the switch and not the loop, so the constraints after the skipped
            // foreign key are still checked.
            if (SkipFKCheck) break;
            if (FTableData->IsForeignKeyConstraintFailed(
                    Cursor, static_cast<TQVLConstraintDefForeignKey*>(def)))
                throw EQVLException(11420, msg::ConstraintForeignKeyViolated,
                                    {def->GetName(), FTableData->GetTableName()});
            break;
        case ctNotNull: {
            const auto* notNull = static_cast<const TQVLConstraintDefNotNull*>(def);
            const int32_t fieldNo = FieldNoOf(notNull->FColumnObjectID, 30024);
            if (IsNullBitSet(NewRecordBuffer, fieldNo))
                throw EQVLException(30026, msg::ConstraintValueCannotBeNull,
                                    {def->GetName(), fields.GetDef(fieldNo)->GetName()});
            break;
        }
        case ctCheck: {
            const auto* check = static_cast<const TQVLConstraintDefCheck*>(def);
            const int32_t fieldNo = FieldNoOf(check->FColumnObjectID, 30028);
            // A null has no value to compare. Leaving here also keeps ViolatesBound from reading
            // the bytes of a null field.
            if (IsNullBitSet(NewRecordBuffer, fieldNo)) break;
            const TQVLFieldDef& field = *fields.GetDef(fieldNo);
            // A bound that is absent or null leaves its side open. With a minimum of 1 and no
            // maximum, 0 raises 30029 and 5000 passes.
            if (check->FMinValue != nullptr && !check->FMinValue->GetIsNull() &&
                ViolatesBound(*check->FMinValue, field, NewRecordBuffer, true))
                throw EQVLException(30029, msg::ConstraintValueLower,
                                    {def->GetName(), field.GetName(),
                                     check->FMinValue->GetAsWideString()});
            if (check->FMaxValue != nullptr && !check->FMaxValue->GetIsNull() &&
                ViolatesBound(*check->FMaxValue, field, NewRecordBuffer, false))
                throw EQVLException(30030, msg::ConstraintValueGreater,
                                    {def->GetName(), field.GetName(),
                                     check->FMaxValue->GetAsWideString()});
            break;
        }
        case ctFKAction:
            // Actions run when the records of this table change, not as a check of them.
            break;
        // An unknown type stops the write with an error, so a constraint that cannot be checked
        // does not pass unnoticed.
        default:
            throw EQVLException(30036, msg::NotImplementedYet);
        }
    }
}

// ---- Linking --------------------------------------------------------------------------------

void TQVLBaseConstraintManager::LinkObjectId(TQVLConstraintDef& ConstraintDef) {
    const TQVLFieldDefs& fields = TableFields(FTableData);
    // Resolves a column name against this table's fields. The exception leaves LinkObjectId before
    // the caller's assignment, so a definition keeps its former ids when the lookup fails.
    auto fieldId = [&](const WideString& Name, int32_t Code) {
        const TQVLFieldDef* field = fields.GetFieldDefByName(Name);
        if (field == nullptr) throw EQVLException(Code, msg::ConstraintFieldNotFound, {Name});
        return field->FObjectID;
    };
    switch (ConstraintDef.FConstraintType) {
    case ctPK:
    case ctUnique: {
        auto& unique = static_cast<TQVLConstraintDefUnique&>(ConstraintDef);
        const bool primary = ConstraintDef.FConstraintType == ctPK;
        const TQVLIndexDefs* indexes = TableIndexes(FTableData);
        const TQVLIndexDef* index =
            indexes != nullptr ? indexes->GetIndexDefByName(unique.FIndexName) : nullptr;
        if (index == nullptr)
            throw EQVLException(primary ? 30325 : 30326, msg::ConstraintIndexNotFound,
                                {unique.FIndexName});
        // Ids are gathered first so that a missing field changes nothing.
        std::vector<int32_t> ids;
        for (const TQVLConstraintColumn& column : unique.Columns)
            ids.push_back(fieldId(column.ColumnName, primary ? 30331 : 30332));
        // The index was looked up by name, so this replaces whatever id the definition held,
        // including the one copied by IndexDefToConstraintDef.
        unique.FIndexObjectID = index->FObjectID;
        for (size_t c = 0; c < ids.size(); ++c)
            unique.Columns[c].ColumnObjectID = ids[c];
        break;
    }
    case ctFK: {
        auto& fk = static_cast<TQVLConstraintDefForeignKey&>(ConstraintDef);
        // The same two steps as for indexed constraints: resolve the whole column list, then store
        // it, so a foreign key is not left half linked.
        std::vector<int32_t> ids;
        for (const TQVLConstraintColumn& column : fk.Columns)
            ids.push_back(fieldId(column.ColumnName, 11419));
        for (size_t c = 0; c < ids.size(); ++c)
            fk.Columns[c].ColumnObjectID = ids[c];
        break;
    }
    case ctNotNull: {
        auto& notNull = static_cast<TQVLConstraintDefNotNull&>(ConstraintDef);
        notNull.FColumnObjectID = fieldId(notNull.FColumnName, 30027);
        break;
    }
    case ctCheck: {
        auto& check = static_cast<TQVLConstraintDefCheck&>(ConstraintDef);
        check.FColumnObjectID = fieldId(check.FColumnName, 30027);
        break;
    }
    // An action keeps the columns that AddForeignKeyAction copied into it; they are not looked up
    // among this table's fields.
    case ctFKAction:
        break;
    default:
        throw EQVLException(30037, msg::NotImplementedYet);
    }
}

void TQVLBaseConstraintManager::LinkObjectIds() {
    // The first failing constraint ends the loop with its exception; those before it stay linked.
    for (int32_t i = 0; i < FConstraintDefs.Count(); ++i)
        LinkObjectId(*FConstraintDefs.GetDef(i));
    UpdateEmpty();
}

// ---- Automatic names ------------------------------------------------------------------------

void TQVLBaseConstraintManager::FillConstraintAutoNames() {
    // Names are set one at a time, so each search also sees the names given earlier in this run.
    // Two unnamed not-null constraints on column Id become "$C_NotNull$Id" and the same text
    // followed by random digits.
    for (int32_t i = 0; i < FConstraintDefs.Count(); ++i) {
        TQVLConstraintDef* def = FConstraintDefs.GetDef(i);
        if (!def->GetName().empty()) continue;
        WideString base;
        switch (def->FConstraintType) {
        case ctFK:
        case ctFKAction:
            base = AnsiToWide(MakeUniqueName("FOREIGN_KEY_"));
            break;
        case ctNotNull:
            base = u"$C_NotNull$" + static_cast<TQVLConstraintDefNotNull*>(def)->FColumnName;
            break;
        case ctCheck:
            base = u"$C_Check$" + static_cast<TQVLConstraintDefCheck*>(def)->FColumnName;
            break;
        default:
            // Primary-key and unique constraints always carry the name of their index.
            throw EQVLException(30038, msg::NotImplementedYet);
        }
        WideString name = base;
        // The digits are appended to the base and not to the last attempt, so the name does not
        // grow with repeated collisions.
        while (FConstraintDefs.GetDefNumberByName(name) >= 0)
            name = base + RandomDigits();
        def->SetName(name);
    }
}

// ---- Constraints from indexes ---------------------------------------------------------------

void TQVLBaseConstraintManager::AddConstraintFromIndex(const TQVLIndexDef& IndexDef) {
    // The index must already be among the table's index definitions, because LinkObjectId looks it
    // up there by name.
    TQVLConstraintDefUnique* def = IndexDefToConstraintDef(IndexDef, FConstraintDefs);
    if (def == nullptr) return;
    try {
        def->FObjectID = NewObjectId();
        LinkObjectId(*def);
    } catch (...) {
        // The definition added above is the last one in the list, as nothing else has been added
        // since. After the deletion def must not be used any more.
        FConstraintDefs.Delete(FConstraintDefs.Count() - 1);
        throw;
    }
    FEmpty = false;
}

void TQVLBaseConstraintManager::DeleteConstraintForIndexID(int32_t IndexObjectID) {
    for (int32_t i = 0; i < FConstraintDefs.Count(); ++i) {
        const TQVLConstraintDef* def = FConstraintDefs.GetDef(i);
        // The type is tested before the cast because just these two kinds carry an index object
        // id.
        if ((def->FConstraintType == ctPK || def->FConstraintType == ctUnique) &&
            static_cast<const TQVLConstraintDefUnique*>(def)->FIndexObjectID == IndexObjectID) {
            FConstraintDefs.Delete(i);
            // The loop ends here since the deletion has changed the positions and count it runs
            // on. When nothing matches, the list stays as it is and no error is raised.
            break;
        }
    }
    UpdateEmpty();
}

// ---- Foreign-key actions --------------------------------------------------------------------

TQVLConstraintDefForeignKeyAction* TQVLBaseConstraintManager::AddForeignKeyAction(
    const TQVLConstraintDefForeignKeyAction& ConstraintDef, const WideString& ReferencedTableName,
    int32_t ReferencedTableObjectID) {
    // A foreign key named FK1 gives "FK1_Action". If that is taken, "FK1_Action_" with a unique
    // number is tried until a free name turns up.
    WideString name = ConstraintDef.GetName() + u"_Action";
    while (FConstraintDefs.GetDefNumberByName(name) >= 0)
        name = ConstraintDef.GetName() + u"_Action_" + AnsiToWide(MakeUniqueName(""));
    // The id is drawn before the action is added, so a failure here leaves no half-filled action
    // in the list.
    const int32_t objectID = NewObjectId();
    TQVLConstraintDefForeignKeyAction* action = FConstraintDefs.AddFKAction();
    action->SetName(name);
    action->FObjectID = objectID;
    action->FReferencedTableName = ReferencedTableName;
    action->FReferencedTableObjectID = ReferencedTableObjectID;
    // The link back to the foreign key is kept both by name and by id.
    action->FReferencedFKName = ConstraintDef.GetName();
    action->FReferencedFKObjectID = ConstraintDef.FObjectID;
    action->Columns = ConstraintDef.Columns;
    action->FDeleteAction = ConstraintDef.FDeleteAction;
    action->FUpdateAction = ConstraintDef.FUpdateAction;
    action->FMatchType = ConstraintDef.FMatchType;
    FEmpty = false;
    return action;
}

} // namespace qvl
