// The definition checks of a new table and the whole of referential integrity: defining,
// adding, enforcing, acting on, renaming and removing foreign keys (members of TQVLTableData).
// Every read or change of another table goes through a private cursor from the local-cursor
// factory; search and filter expressions come from the installed expression services.
#include <algorithm>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/type_conversion.h"
#include "core/variant.h"
#include "platform/exception.h"
#include "storage/schema/index_def.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/cursor.h"
#include "storage/session/local_cursor_factory.h"
#include "storage/table/expression_services.h"
#include "storage/table/table_data.h"
#include "storage/table/visible_records.h"

namespace qvl {

namespace {

using TFKDef = TQVLConstraintDefForeignKeyAction;

// True for both ends of a link: the foreign key in the referencing table and the action in the
// referenced one. Code below tests this before it casts a definition to TFKDef, so a kind added
// here must be castable to it as well.
bool IsForeignKeyKind(const TQVLConstraintDef* Def) noexcept {
    return Def->FConstraintType == ctFK || Def->FConstraintType == ctFKAction;
}

bool SameTableName(const WideString& A, const WideString& B) {
    return GetWideStringCRC(A, true) == GetWideStringCRC(B, true);
}

// Returns the table's live definitions, not a copy: what callers add, delete or rename through the
// reference changes the table at once, while saving it is a separate step.
TQVLConstraintDefs& ConstraintsOf(TQVLTableData& Table) {
    if (Table.GetConstraintManager() == nullptr)
        throw EAssertionFailed("Table data without constraint manager");
    return Table.GetConstraintManager()->GetConstraintDefs();
}

const TQVLFieldDefs& FieldsOf(const TQVLTableData& Table) {
    if (Table.GetFieldManager() == nullptr)
        throw EAssertionFailed("Table data without field manager");
    return Table.GetFieldManager()->GetFieldDefs();
}

// Gives nullptr both for a table without an index manager and for one without a primary index.
// Callers must test it, and each reports the lack with an error number of its own.
const TQVLIndexDef* PrimaryIndexOf(const TQVLTableData& Table) {
    return Table.GetIndexManager() != nullptr
               ? Table.GetIndexManager()->GetIndexDefs().FindPrimaryIndex()
               : nullptr;
}

std::shared_ptr<TQVLExpressionServices> ExpressionServices() {
    std::shared_ptr<TQVLExpressionServices> services = GetExpressionServices();
    if (services == nullptr) throw EQVLException(11468, msg::FKExpressionServicesMissing);
    return services;
}

// A private cursor on another table (or this one), opened through the local-cursor factory
// with a current record buffer of its own; closed and freed with the object, errors ignored.
class TPrivateCursor {
public:
    TPrivateCursor() = default;
    TPrivateCursor(const TPrivateCursor&) = delete;
    TPrivateCursor& operator=(const TPrivateCursor&) = delete;
    ~TPrivateCursor() {
        try {
            Close();
        } catch (...) {
        }
    }

    // Opens TableName for Session; Owner's database finds the cursor's table data.
    void Open(TQVLTableData& Owner, TQVLBaseSession* Session, bool InMemory, bool DesignMode,
              const WideString& TableName, bool Exclusive, bool SkipTableExistsCheck) {
        // A missing factory and a factory that returns no cursor end in the same error, so callers
        // have one failure to expect when a table cannot be opened this way.
        const TQVLLocalCursorFactory factory = GetLocalCursorFactory();
        if (!factory) throw EQVLException(11469, msg::FKLocalCursorFactoryMissing, {TableName});
        TQVLLocalCursorRequest request;
        request.Session = Session;
        request.InMemory = InMemory;
        request.DesignMode = DesignMode;
        request.TableName = TableName;
        request.ReadOnly = true;
        request.Exclusive = Exclusive;
        request.SkipTableExistsCheck = SkipTableExistsCheck;
        Cursor = factory(request);
        if (Cursor == nullptr)
            throw EQVLException(11469, msg::FKLocalCursorFactoryMissing, {TableName});
        // The table data is looked up through Owner's database, so an Owner without one fails here
        // too, after the cursor has been opened. That is why the cursor is closed again before the
        // throw.
        Data = Owner.GetDatabaseData() != nullptr
                   ? Owner.GetDatabaseData()->FindTableData(Cursor.get())
                   : nullptr;
        if (Data == nullptr) {
            Close();
            throw EAssertionFailed("Opened table without table data");
        }
        // With a record buffer of its own the cursor can read records without overwriting the one
        // its opener is working on. Close gives this buffer back.
        Cursor->FCurrentRecordBuffer = Cursor->AllocateRecordBuffer();
    }
    // For Source's session, in-memory and design-mode settings.
    void Open(TQVLTableData& Owner, TQVLCursor* Source, const WideString& TableName,
              bool Exclusive, bool SkipTableExistsCheck) {
        if (Source == nullptr) throw EQVLException(11875, msg::FKNilPointer);
        Open(Owner, Source->FSession, Source->FInMemory, Source->FIsDesignMode, TableName,
             Exclusive, SkipTableExistsCheck);
    }
    void Close() {
        // Close may be called more than once. The cursor is moved into a local first, so the
        // member is null from then on: the destructor finds nothing left to do, and the local
        // frees the cursor even if one of the calls below throws.
        if (Cursor == nullptr) return;
        std::unique_ptr<TQVLCursor> cursor = std::move(Cursor);
        Data = nullptr;
        // The SQL filter handed to the cursor is its holder's (TPendingDelete::Filter): it is
        // taken back first, so that a cursor that frees the filter it holds when it closes
        // does not free it a second time.
        cursor->SetSQLFilter(nullptr);
        cursor->FreeRecordBuffer(cursor->FCurrentRecordBuffer);
        cursor->CloseTable();
    }

    std::unique_ptr<TQVLCursor> Cursor;
    TQVLTableData* Data = nullptr;
};

// Private cursors opened once per table name (without case).
class TPrivateCursors {
public:
    // Two foreign keys to one table must share a cursor here, since the tables are opened
    // exclusively. The cursors sit behind pointers, so a reference returned earlier stays valid
    // when the vector grows.
    TPrivateCursor& Get(TQVLTableData& Owner, TQVLCursor* Source, const WideString& TableName) {
        for (auto& item : FItems)
            if (SameTableName(item.first, TableName)) return *item.second;
        auto cursor = std::make_unique<TPrivateCursor>();
        cursor->Open(Owner, Source, TableName, true, false);
        FItems.emplace_back(TableName, std::move(cursor));
        return *FItems.back().second;
    }
    std::vector<std::pair<WideString, std::unique_ptr<TPrivateCursor>>>& Items() { return FItems; }

private:
    std::vector<std::pair<WideString, std::unique_ptr<TPrivateCursor>>> FItems;
};

// The state of one cascade on this thread: the records whose deletion has begun, and the
// cascading deletes still to run. The outermost ExecuteForeignKeyActions owns it and runs the
// deletes one after the other, so that a chain of references needs no deeper stack, and a
// record whose deletion has begun is never selected again, so that a cycle ends.
struct TPendingDelete {
    // Members are destroyed in reverse order of declaration, so Filter has to stay above
    // Referencing. Swapped, the filter would be freed while the cursor still holds a plain pointer
    // to it.
    std::unique_ptr<TQVLSearchExpression> Filter; // the referencing cursor's SQL filter
    TPrivateCursor Referencing;             // closed before its filter goes
};

// A record of a table, as an ordered key.
using TRecordKey = std::pair<const TQVLTableData*, std::pair<int32_t, uint16_t>>;
// The table is part of the key because page and item numbers repeat from table to table: page 5,
// item 2 of one table must not be taken for page 5, item 2 of another.
TRecordKey KeyOf(const TQVLTableData* Table, const TQVLRecordID& Id) {
    // Copies first: the id may sit unaligned in a packed record.
    const int32_t pageNo = Id.PageNo;
    const uint16_t itemNo = Id.PageItemNo;
    return {Table, {pageNo, itemNo}};
}

struct TCascade {
    // Entries stay until the whole cascade ends, also after their record is gone, so later
    // selections can still recognise it.
    std::set<TRecordKey> Deleting;
    // New deletes join at the back and are taken from the front. An entry owns its open cursor and
    // filter, so a cascade cut short by an exception closes whatever was still waiting.
    std::deque<std::unique_ptr<TPendingDelete>> Pending;
};

// Null while no cascade runs on this thread. Otherwise it points to an object owned by the
// outermost ExecuteForeignKeyActions, which clears it before that object is destroyed.
thread_local TCascade* CurrentCascade = nullptr;

// Takes out of the cursor's visible-record set every record of Table whose deletion has begun
// in the current cascade, and (Existing) every record that is gone already.
void HideDeletedRecords(TQVLTableData& Table, TQVLCursor* Cursor, bool Existing) {
    Table.KeepVisibleRecords(Cursor);
    TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    // Without an active set there is nothing to hide.
    if (bitmap == nullptr || !bitmap->GetActive()) return;
    // The ids are gathered first and hidden afterwards, because the loop takes its bound and its
    // positions, which start at 1, from the very set that hiding changes. Callers read the record
    // count afterwards to see whether anything is left.
    std::vector<TQVLRecordID> hide;
    for (int64_t i = 1; i <= bitmap->GetRecordCount(); ++i) {
        TQVLRecordID id = bitmap->GetRecordIDByRecNo(i);
        bool gone = CurrentCascade != nullptr &&
                    CurrentCascade->Deleting.count(KeyOf(&Table, id)) != 0;
        // The look at the table itself is needed when time has passed since the set was built. It
        // is made just for records that the cascade has not already marked.
        if (!gone && Existing && Table.GetRecordManager() != nullptr)
            gone = !Table.GetRecordManager()->IsRecordExists(id, CursorSessionID(Cursor));
        if (gone) hide.push_back(id);
    }
    for (const TQVLRecordID& id : hide)
        bitmap->HideRecord(id);
}

} // namespace

// ---- Checks of a new table's definitions ----------------------------------------------------

void TQVLTableData::ValidateFieldDefs(TQVLFieldDefs& FieldDefs) {
    if (FieldDefs.Count() == 0) throw EQVLException(11429, msg::DefNoFieldsDefined, {FTableName});
    // Names are compared in upper case, so "Id" and "ID" count as duplicates. The error message
    // carries the upper-case form.
    std::set<WideString> names;
    for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
        const TQVLFieldDef* def = FieldDefs.GetDef(i);
        if (def->GetName().empty())
            throw EQVLException(11432, msg::DefUnnamedField, {FTableName});
        const WideString name = WideUpper(def->GetName());
        if (!names.insert(name).second)
            throw EQVLException(11430, msg::DefDuplicateFieldName, {FTableName, name});
        // A default must fit its field: it is written into the field's place in every new
        // record.
        const TQVLVariant& value = *def->FDefaultValue;
        // A null default takes no room and fits a field of any size.
        if (value.GetIsNull()) continue;
        // Length is measured when field and default are both text. With a field size of 10, a
        // default of 10 characters passes and one of 11 is refused. A default of another kind is
        // not measured by this test.
        const bool textTooLong = IsStringType(def->FBaseFieldType) &&
                                 IsStringOrClobBaseType(value.GetDataType()) &&
                                 value.StrLen() > def->FFieldSize;
        // The same limit for byte fields, measured by the data size of the value instead of its
        // length in characters.
        const bool bytesTooLong = IsBytesAdvancedType(def->FAdvancedFieldType) &&
                                  IsBytesAdvancedType(value.GetAdvDataType()) &&
                                  value.GetDataSize() > def->FFieldSize;
        if (textTooLong || bytesTooLong)
            throw EQVLException(11435, msg::DefDefaultLongerThanField,
                                {FTableName, def->GetName()});
    }
}

void TQVLTableData::ValidateIndexDefs(TQVLIndexDefs& IndexDefs) {
    std::set<WideString> names;
    // Primary indexes are counted in the loop but judged after it, so an unnamed, empty or
    // duplicate index is reported before a second primary one.
    int32_t primaries = 0;
    for (int32_t i = 0; i < IndexDefs.Count(); ++i) {
        const TQVLIndexDef* def = IndexDefs.GetIndexDef(i);
        if (def->GetName().empty())
            throw EQVLException(11433, msg::DefUnnamedIndex, {FTableName});
        const WideString name = WideUpper(def->GetName());
        if (def->GetColumnCount() == 0)
            throw EQVLException(11434, msg::DefNoFieldsInIndex, {FTableName, name});
        if (!names.insert(name).second)
            throw EQVLException(11428, msg::DefDuplicateIndexName, {FTableName, name});
        if (def->FPrimary) ++primaries;
    }
    if (primaries > 1) throw EQVLException(11427, msg::DefMultiplePrimaryIndexes, {FTableName});
}

// Refuses a BLOB-based field in an index that has to tell keys apart; other indexes may contain
// one. A column whose field is not found is passed over without an error. Code comes from the
// caller, so different operations can report the same fault under their own numbers.
void TQVLTableData::ValidateLongValueKey(const TQVLFieldDefs& FieldDefs, const TQVLIndexDef& Def,
                                         int32_t Code) const {
    if (!Def.FUnique && !Def.FPrimary) return;
    for (int32_t c = 0; c < Def.GetColumnCount(); ++c) {
        const WideString& fieldName = Def.GetIndexColumn(c).GetFieldName();
        const TQVLFieldDef* field = FieldDefs.GetFieldDefByName(fieldName);
        if (field != nullptr && IsBLOBBaseType(field->FBaseFieldType))
            throw EQVLException(Code, msg::DefUniqueIndexOnLongValue,
                                {WideUpper(Def.GetName()), FTableName, WideUpper(fieldName)});
    }
}

// Checks the indexes that are not listed in Kept. Only the index name is put into upper case for
// the comparison, so callers must supply Kept in upper case: an entry "idx_a" would not match
// index "Idx_A", and that index would be checked after all.
void TQVLTableData::ValidateLongValueKeys(const TQVLFieldDefs& FieldDefs,
                                          const TQVLIndexDefs& IndexDefs,
                                          const std::vector<WideString>& Kept, int32_t Code) const {
    for (int32_t i = 0; i < IndexDefs.Count(); ++i) {
        const TQVLIndexDef* def = IndexDefs.GetIndexDef(i);
        if (std::find(Kept.begin(), Kept.end(), WideUpper(def->GetName())) != Kept.end()) continue;
        ValidateLongValueKey(FieldDefs, *def, Code);
    }
}

void TQVLTableData::ValidateConstraintDefs(TQVLConstraintDefs& ConstraintDefs) {
    std::set<WideString> names;
    for (int32_t i = 0; i < ConstraintDefs.Count(); ++i) {
        const TQVLConstraintDef* def = ConstraintDefs.GetDef(i);
        // Constraints may stay unnamed here, unlike fields and indexes, and any number of them may
        // do so. Only names that are given must differ, without regard to case.
        if (def->GetName().empty()) continue;
        const WideString name = WideUpper(def->GetName());
        if (!names.insert(name).second)
            throw EQVLException(11431, msg::DefDuplicateConstraintName, {FTableName, name});
    }
}

// ---- Foreign-key definitions ----------------------------------------------------------------

void TQVLTableData::ValidateForeignKeyDef(const TFKDef& ConstraintDef, TQVLTableData& Referenced) {
    const WideString& fkName = ConstraintDef.GetName();
    const WideString& refName = Referenced.GetTableName();
    // A foreign key refers to the primary key of the other table and to no other unique index, so
    // a table without a primary key cannot be referenced.
    const TQVLIndexDef* primary = PrimaryIndexOf(Referenced);
    if (primary == nullptr)
        throw EQVLException(11442, msg::FKNoPrimaryKey, {fkName, FTableName, refName});
    // The count must match exactly, because columns are paired by position: with a foreign key (A,
    // B) and a primary key (X, Y), A refers to X and B to Y. The names on the two sides need not
    // agree.
    if (primary->GetColumnCount() != static_cast<int32_t>(ConstraintDef.Columns.size()))
        throw EQVLException(11443, msg::FKPrimaryKeyFieldCount, {fkName, FTableName, refName});
    const TQVLFieldDefs& fields = FieldsOf(*this);
    const TQVLFieldDefs& refFields = FieldsOf(Referenced);
    for (size_t i = 0; i < ConstraintDef.Columns.size(); ++i) {
        const WideString& column = ConstraintDef.Columns[i].ColumnName;
        const TQVLFieldDef* field = fields.GetFieldDefByName(column);
        if (field == nullptr)
            throw EQVLException(11444, msg::FKFieldDoesNotExist, {fkName, FTableName, column});
        const WideString& pkColumn =
            primary->GetIndexColumn(static_cast<int32_t>(i)).GetFieldName();
        const TQVLFieldDef* pkField = refFields.GetFieldDefByName(pkColumn);
        if (pkField == nullptr)
            throw EQVLException(11445, msg::FKPrimaryKeyFieldDoesNotExist,
                                {fkName, FTableName, pkColumn, refName});
        // The two types need not be equal; it is enough that they promote to a common one. Fields
        // whose advanced type is not scalar are refused on either side.
        if (PromoteBaseFieldTypes(field->FBaseFieldType, pkField->FBaseFieldType) == bftUnknown ||
            !IsScalarAdvancedType(field->FAdvancedFieldType) ||
            !IsScalarAdvancedType(pkField->FAdvancedFieldType))
            throw EQVLException(11446, msg::FKTypesMismatch,
                                {fkName, FTableName, column, pkColumn, refName});
    }
}

void TQVLTableData::UpdateReferencedTables(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("Table data: nil cursor");
    TQVLConstraintDefs& defs = ConstraintsOf(*this);
    // Declared outside the try block so that the tables are still open in the handler below, which
    // reaches their definitions through the pointers kept in added.
    TPrivateCursors cursors;
    // The actions added so far, taken back when a later foreign key fails.
    std::vector<std::pair<TQVLTableData*, WideString>> added;
    try {
        for (int32_t i = 0; i < defs.Count(); ++i) {
            // For a table that references itself the loop appends actions to the list it is
            // walking. The count is read again on each pass, and this test skips the appended
            // actions.
            if (defs.GetDef(i)->FConstraintType != ctFK) continue;
            auto* fk = static_cast<TQVLConstraintDefForeignKey*>(defs.GetDef(i));
            TQVLCursor* refCursor = Cursor;
            TQVLTableData* refData = this;
            if (!SameTableName(fk->FReferencedTableName, FTableName)) {
                TPrivateCursor& other = cursors.Get(*this, Cursor, fk->FReferencedTableName);
                refCursor = other.Cursor.get();
                refData = other.Data;
            }
            // The definition is checked before its action is added, so a foreign key that fails
            // here has left nothing of its own to take back.
            ValidateForeignKeyDef(*fk, *refData);
            // A table that references itself is being made: its action joins the definitions
            // its creation saves, not a change to a table already open.
            TQVLConstraintDefForeignKeyAction* action =
                refData == this
                    ? TQVLTableData::AddForeignKeyAction(refCursor, fk, -1, FTableName)
                    : refData->AddForeignKeyAction(refCursor, fk, -1, FTableName);
            // Noted as soon as the action exists, so that a failure in any later foreign key, or
            // in the saving below, finds it in the list.
            added.emplace_back(refData, action->GetName());
            // The two ends refer to each other by name: the foreign key keeps the name of its
            // action. DeleteConstraint later finds the counterpart by this name, so the link
            // depends on it staying correct.
            fk->FReferencedFKName = action->GetName();
            fk->FReferencedFKObjectID = action->FObjectID;
        }
        const int32_t sessionID = CursorSessionID(Cursor);
        // Saving starts after all the foreign keys have been accepted, so a bad definition stops
        // the work before any other table is written. Each table appears once however many keys
        // refer to it, and the new table itself is not among them.
        for (auto& item : cursors.Items()) {
            TQVLTableData& refData = *item.second->Data;
            refData.SaveTableMetaData(sessionID);
            refData.IncMetaDataState(ltoAddForeignKey);
            // The state is loaded after the metadata state was raised, so the numbers handed to
            // ApplyChanges are read after that step.
            const TQVLTableState state = refData.LoadTableState();
            refData.ApplyChanges(state.TableState, dbstTableMetaData, state.TableMetaDataState);
        }
    } catch (...) {
        // A table whose creation failed leaves no action behind in the tables it referenced.
        for (const auto& [refData, name] : added) {
            // Each action has its own try block: a failure with one does not keep the rest from
            // being removed, nor does it replace the original exception, which is thrown again
            // below.
            try {
                TQVLConstraintDefs& refDefs = ConstraintsOf(*refData);
                // Searched by name, since positions in the list shift as actions are removed. An
                // action that is no longer there is skipped.
                const int32_t no = refDefs.GetDefNumberByName(name);
                if (no >= 0) refDefs.Delete(no);
                refData->GetConstraintManager()->UpdateEmpty();
            } catch (...) {
            }
        }
        throw;
    }
}

// Runs on the referenced table. Callers pass the name of the table that holds the foreign key as
// ReferencedTableName, because seen from the action that is the table at the other end. The
// returned action is not the caller's to free. The metadata state is raised here, but saving is
// left to the caller.
TQVLConstraintDefForeignKeyAction*
TQVLTableData::AddForeignKeyAction(TQVLCursor*, TQVLConstraintDefForeignKey* ConstraintDef,
                                   int32_t ReferencedTableObjectID,
                                   const WideString& ReferencedTableName) {
    if (ConstraintDef == nullptr || FConstraintManager == nullptr)
        throw EQVLException(11875, msg::FKNilPointer);
    TQVLConstraintDefForeignKeyAction* action = FConstraintManager->AddForeignKeyAction(
        *ConstraintDef, ReferencedTableName, ReferencedTableObjectID);
    if (action == nullptr) throw EQVLException(11875, msg::FKNilPointer);
    IncMetaDataState(ltoAddForeignKey);
    return action;
}

// Makes every check before either table's definitions change, then adds the action to the
// referenced table and the foreign key to this one. ConstraintDef is filled in on the way with a
// name, column ids and the link to its action, so the caller's object changes too.
void TQVLTableData::AddForeignKey(TQVLCursor* Cursor, TQVLConstraintDefForeignKey* ConstraintDef) {
    if (Cursor == nullptr || ConstraintDef == nullptr)
        throw EQVLException(11875, msg::FKNilPointer);
    TQVLConstraintDefs& defs = ConstraintsOf(*this);
    // A name is made up before the name check below, so a generated name passes through the same
    // test as a given one.
    if (ConstraintDef->GetName().empty())
        ConstraintDef->SetName(AnsiToWide(MakeUniqueName("FOREIGN_KEY_")));
    // Stays empty when the table references itself; the caller's cursor then serves both sides.
    // Otherwise it keeps the referenced table open exclusively until the method returns, from the
    // check of the records to the adding of the action.
    TPrivateCursor other;
    TQVLCursor* refCursor = Cursor;
    TQVLTableData* refData = this;
    if (!SameTableName(ConstraintDef->FReferencedTableName, FTableName)) {
        other.Open(*this, Cursor, ConstraintDef->FReferencedTableName, true, false);
        refCursor = other.Cursor.get();
        refData = other.Data;
    }
    if (defs.GetDefNumberByName(ConstraintDef->GetName()) >= 0)
        throw EQVLException(11588, msg::FKNameTaken, {ConstraintDef->GetName(), FTableName});
    const TQVLFieldDefs& fields = FieldsOf(*this);
    for (TQVLConstraintColumn& column : ConstraintDef->Columns) {
        const TQVLFieldDef* field = fields.GetFieldDefByName(column.ColumnName);
        if (field == nullptr)
            throw EQVLException(11587, msg::FKColumnDoesNotExist,
                                {ConstraintDef->GetName(), column.ColumnName, FTableName});
        // The ids must be set before the existing records are checked: CheckForeignKeyNulls finds
        // the fields by object id, not by name.
        column.ColumnObjectID = field->FObjectID;
    }
    ValidateForeignKeyDef(*ConstraintDef, *refData);
    // Throws at the first existing record that breaks the key, while the definitions of both
    // tables are still as they were.
    CheckExistingRecordsForForeignKey(Cursor, refCursor, *refData, *ConstraintDef);
    // The foreign key is a new object of the database: its action refers to it by this id.
    if (FDatabaseData != nullptr) ConstraintDef->FObjectID = FDatabaseData->GetNewObjectId();
    TQVLConstraintDefForeignKeyAction* action =
        refData->AddForeignKeyAction(refCursor, ConstraintDef, -1, FTableName);
    ConstraintDef->FReferencedFKName = action->GetName();
    ConstraintDef->FReferencedFKObjectID = action->FObjectID;
    // The list receives a copy, and the caller keeps its own object. This comes after the action's
    // name and id were stored in ConstraintDef; made earlier, the copy would lack its link to the
    // action.
    defs.AddFK()->Assign(*ConstraintDef);
    FConstraintManager->UpdateEmpty();
    IncMetaDataState(ltoAddForeignKey);
}

// ---- Enforcing a foreign key ----------------------------------------------------------------

bool TQVLTableData::CheckForeignKeyNulls(TQVLCursor* Cursor, const TFKDef& ConstraintDef,
                                         bool& InvalidNulls) {
    // Returns true when the nulls alone satisfy the key and no lookup is needed. InvalidNulls
    // reports a mixture that full matching forbids; the result is false then, so callers have to
    // test it before they start a lookup.
    InvalidNulls = false;
    const TQVLFieldDefs& fields = FieldsOf(*this);
    const uint8_t* record = Cursor->FCurrentRecordBuffer;
    if (record == nullptr) throw EAssertionFailed("Foreign-key check without record");
    const TQVLConstraintForeignKeyMatchType match = ConstraintDef.FMatchType;
    if (match != cfkmtDefault && match != cfkmtFull && match != cfkmtPartial)
        throw EQVLException(11421, msg::FKInvalidMatchType,
                            {ConstraintDef.GetName(), FTableName, static_cast<int32_t>(match)});
    // The starting value is the answer if no column overturns it. Default matching needs a null to
    // be satisfied, so it starts at false. Full and partial matching need all columns null, so
    // they start at true and the first value disproves it.
    bool result = match != cfkmtDefault;
    bool seenNull = false;
    bool seenValue = false;
    for (size_t i = 0; i < ConstraintDef.Columns.size(); ++i) {
        // Fields are found by object id, so the definition must have its ColumnObjectID values
        // filled in. An id that belongs to no field is an error, not a null.
        const int32_t id = ConstraintDef.Columns[i].ColumnObjectID;
        const int32_t fieldNo = fields.GetDefNumberByObjectId(id);
        if (fieldNo < 0)
            throw EQVLException(11422, msg::FKInvalidColumn,
                                {ConstraintDef.GetName(), FTableName, static_cast<int32_t>(i), id});
        const bool isNull = IsNullBitSet(record, fieldNo);
        if (match == cfkmtDefault) {
            // Under default matching a single null settles it: (null, 5) is accepted without
            // asking whether 5 exists.
            if (isNull) return true;
        } else if (match == cfkmtFull) {
            if (!isNull) result = false;
            // Full matching allows all nulls or none. With (null, 5) the first column sets
            // seenNull and the second, having a value, sets InvalidNulls. With (5, null) the first
            // half of the condition catches it.
            if ((isNull && seenValue) || (!isNull && seenNull)) InvalidNulls = true;
        } else if (!isNull) {
            // Under partial matching a single value is enough to require a lookup, wherever the
            // nulls are; they do not make the record invalid.
            return false;
        }
        (isNull ? seenNull : seenValue) = true;
    }
    return result;
}

// Builds the search for the primary key to which the current record of Cursor refers; it is to be
// run on ReferencedCursor. The caller owns the result. A primary index with fewer columns than the
// foreign key is refused, as some columns would have no partner.
std::unique_ptr<TQVLSearchExpression>
TQVLTableData::CreateForeignKeySearchExpression(TQVLCursor* ReferencedCursor,
                                                TQVLTableData& Referenced, TQVLCursor* Cursor,
                                                const TFKDef& ConstraintDef) {
    const TQVLIndexDef* primary = PrimaryIndexOf(Referenced);
    if (primary == nullptr)
        throw EQVLException(11424, msg::FKPrimaryKeyNotFound,
                            {ConstraintDef.GetName(), FTableName, Referenced.GetTableName()});
    if (primary->GetColumnCount() < static_cast<int32_t>(ConstraintDef.Columns.size()))
        throw EQVLException(11425, msg::FKPrimaryKeyColumnCount,
                            {ConstraintDef.GetName(), FTableName, primary->GetName(),
                             Referenced.GetTableName()});
    std::unique_ptr<TQVLSearchExpression> expression =
        ExpressionServices()->PrepareForeignKeyCheck(ReferencedCursor, Cursor, ConstraintDef,
                                                     *primary);
    if (expression == nullptr) throw EQVLException(11468, msg::FKExpressionServicesMissing);
    return expression;
}

namespace {

// Whether Referenced holds the record that Cursor's current record refers to. The search runs
// on ReferencedCursor; when that is Cursor itself its position is kept.
bool ReferencedRecordExists(TQVLTableData& Table, TQVLCursor* Cursor, TQVLCursor* ReferencedCursor,
                            TQVLTableData& Referenced, const TFKDef& ConstraintDef) {
    // Built anew on each call, because it depends on the current record of Cursor, which changes
    // from one call to the next when existing records are checked.
    std::unique_ptr<TQVLSearchExpression> search =
        Table.CreateForeignKeySearchExpression(ReferencedCursor, Referenced, Cursor, ConstraintDef);
    if (ReferencedCursor != Cursor)
        return Referenced.FindRecord(ReferencedCursor, search.get(), nullptr, true, true, nullptr,
                                     nullptr, false, true);
    // When a table references itself, the cursor searched is the one that
    // CheckExistingRecordsForForeignKey is walking. Without putting the position back, the walk
    // would go on from the record found, and could skip records or repeat them.
    uint8_t* position = Cursor->SavePosition();
    bool found = false;
    try {
        found = Referenced.FindRecord(ReferencedCursor, search.get(), nullptr, true, true, nullptr,
                                      nullptr, false, true);
    } catch (...) {
        // The position is put back and freed on failure too, so the caller gets its cursor where
        // it was together with the exception.
        Cursor->RestorePosition(position);
        Cursor->FreePosition(position);
        throw;
    }
    Cursor->RestorePosition(position);
    Cursor->FreePosition(position);
    return found;
}

} // namespace

// True means the current record violates the key. The nulls are judged first, so a record they
// settle never costs the opening of another table.
bool TQVLTableData::IsForeignKeyConstraintFailed(TQVLCursor* Cursor,
                                                 TQVLConstraintDefForeignKey* ConstraintDef) {
    if (Cursor == nullptr || ConstraintDef == nullptr)
        throw EQVLException(11875, msg::FKNilPointer);
    bool invalid = false;
    const bool satisfied = CheckForeignKeyNulls(Cursor, *ConstraintDef, invalid);
    // A forbidden mixture fails without a lookup: under full matching (null, 5) is a violation
    // even if a record with 5 exists.
    if (invalid) return true;
    if (satisfied) return false;
    // A cursor is opened even when the table references itself, so the search does not move the
    // caller's cursor. It is opened without exclusive use, as the table is only read here.
    TPrivateCursor referenced;
    try {
        referenced.Open(*this, Cursor, ConstraintDef->FReferencedTableName, false, true);
    } catch (const std::exception& e) {
        // Whatever kept the table from opening is reported as one error that names the foreign key
        // and carries the original message.
        throw EQVLException(11423, msg::FKCannotOpenReferencedTable,
                            {ConstraintDef->GetName(), FTableName, e.what()});
    }
    return !ReferencedRecordExists(*this, Cursor, referenced.Cursor.get(), *referenced.Data,
                                   *ConstraintDef);
}

// Walks the whole table and throws at the first record whose reference is missing or whose nulls
// are not allowed. An empty table passes. The cursor's record buffer and position are restored on
// return and on failure alike.
void TQVLTableData::CheckExistingRecordsForForeignKey(TQVLCursor* Cursor,
                                                      TQVLCursor* ReferencedCursor,
                                                      TQVLTableData& Referenced,
                                                      const TFKDef& ConstraintDef) {
    uint8_t* savedBuffer = Cursor->FCurrentRecordBuffer;
    uint8_t* position = Cursor->SavePosition();
    uint8_t* buffer = nullptr;
    struct TRestore {
        TQVLCursor* C;
        uint8_t* Saved;
        // Position and Buffer are references because the buffer is allocated after this object is
        // made: the destructor has to see the value assigned later, not the null of this moment.
        uint8_t*& Position;
        uint8_t*& Buffer;
        ~TRestore() {
            // The caller's buffer is put back before the temporary one is freed, so the cursor is
            // not left pointing to released memory, and restoring the position works with the
            // caller's buffer in place.
            C->FCurrentRecordBuffer = Saved;
            C->FreeRecordBuffer(Buffer);
            C->RestorePosition(Position);
            C->FreePosition(Position);
        }
    } restore{Cursor, savedBuffer, position, buffer};
    buffer = Cursor->AllocateRecordBuffer();
    Cursor->FCurrentRecordBuffer = buffer;
    Cursor->InternalFirst();
    // The walk ends at the first result other than grrOK, whether that is the end of the table or
    // something else.
    while (Cursor->GetRecordBuffer(grmNext) == grrOK) {
        bool invalid = false;
        // A record satisfied by its nulls needs no search; the rest cost one search each in the
        // referenced table.
        if (CheckForeignKeyNulls(Cursor, ConstraintDef, invalid)) continue;
        if (invalid ||
            !ReferencedRecordExists(*this, Cursor, ReferencedCursor, Referenced, ConstraintDef))
            throw EQVLException(11586, msg::ConstraintForeignKeyViolated,
                                {ConstraintDef.GetName(), FTableName});
    }
}

// ---- Acting on referencing records ----------------------------------------------------------

bool TQVLTableData::IsPrimaryKeyUpdated(TQVLCursor* Cursor) {
    const TQVLIndexDef* primary = PrimaryIndexOf(*this);
    if (primary == nullptr) return false;
    if (Cursor->FCurrentRecordBuffer == nullptr || Cursor->FEditRecordBuffer == nullptr)
        throw EAssertionFailed("Primary-key comparison without both records");
    TQVLIndex* index = FIndexManager->OpenIndex(primary->FObjectID);
    // The comparison covers all columns of the index, so a change to one part of a compound key
    // counts.
    return index->CompareRecordBuffersByIndex(Cursor->FCurrentRecordBuffer,
                                              Cursor->FEditRecordBuffer,
                                              primary->GetColumnCount()) != 0;
}

// Selects in ReferencingCursor the records that refer to Cursor's record and returns true when
// there are none, so true means nothing to do. The cursor keeps a plain pointer to Filter, which
// must therefore live until the cursor is closed or given another filter.
bool TQVLTableData::FilterReferencingRecords(TQVLCursor* ReferencingCursor,
                                             TQVLTableData& Referencing, TQVLCursor* Cursor,
                                             bool ToUpdate, const TFKDef& Action,
                                             std::unique_ptr<TQVLSearchExpression>& Filter) {
    const TQVLIndexDef* primary = PrimaryIndexOf(*this);
    if (primary == nullptr)
        throw EQVLException(11457, msg::FKPrimaryKeyNotFound,
                            {Action.FReferencedFKName, Action.FReferencedTableName, FTableName});
    if (primary->GetColumnCount() < static_cast<int32_t>(Action.Columns.size()))
        throw EQVLException(11458, msg::FKPrimaryKeyColumnCount,
                            {Action.FReferencedFKName, Action.FReferencedTableName,
                             primary->GetName(), FTableName});
    // On update the old key is matched: the record as it was before the change.
    uint8_t* current = Cursor->FCurrentRecordBuffer;
    // Puts the new record back on every way out, exceptions included. Until then the exchange
    // below stays in force, so the old key is in place while the filter is prepared and while the
    // visible records are built.
    struct TRestore {
        TQVLCursor* C;
        uint8_t* Buffer;
        ~TRestore() { C->FCurrentRecordBuffer = Buffer; }
    } restore{Cursor, current};
    if (ToUpdate) Cursor->FCurrentRecordBuffer = Cursor->FEditRecordBuffer;
    Filter = ExpressionServices()->PrepareForeignKeyActionFilter(ReferencingCursor, Cursor, Action,
                                                                 *primary);
    if (Filter == nullptr) throw EQVLException(11468, msg::FKExpressionServicesMissing);
    if (!ReferencingCursor->FInMemory) Referencing.GetRecordCount(ReferencingCursor, true);
    // The filter has to be set before the visible records are built, since it decides which of
    // them are selected.
    ReferencingCursor->SetSQLFilter(Filter.get());
    Referencing.BuildVisibleRecords(ReferencingCursor);
    // This is where a cycle ends. If A refers to B and B to A, deleting A selects B, and deleting
    // B would select A again; A is already marked, so it is hidden and the selection is empty.
    // Existence is not tested, as the set has just been built.
    HideDeletedRecords(Referencing, ReferencingCursor, false);
    return ReferencingCursor->FRecordBitmap->GetRecordCount() == 0;
}

// Prepares one value for each column of the key and writes them to all selected records in one
// update. The records must have been selected by FilterReferencingRecords beforehand. Kind may be
// cascade, set null or set default; anything else throws.
void TQVLTableData::ApplyForeignKeyAction(TQVLCursor* ReferencingCursor,
                                          TQVLTableData& Referencing, TQVLCursor* Cursor,
                                          TQVLConstraintForeignKeyAction Kind,
                                          const TFKDef& Action) {
    const TQVLFieldDefs& refFields = FieldsOf(Referencing);
    std::vector<WideString> names;
    std::vector<std::unique_ptr<TQVLVariant>> values;
    for (size_t i = 0; i < Action.Columns.size(); ++i) {
        const WideString& column = Action.Columns[i].ColumnName;
        const TQVLFieldDef* field = refFields.GetFieldDefByName(column);
        if (field == nullptr)
            throw EQVLException(11458, msg::FKFieldDoesNotExist,
                                {Action.FReferencedFKName, Action.FReferencedTableName, column});
        auto value = std::make_unique<TQVLVariant>();
        switch (Kind) {
        case cfkaCascade: {
            const TQVLIndexDef* primary = PrimaryIndexOf(*this);
            if (primary == nullptr)
                throw EQVLException(11460, msg::FKPrimaryKeyNotFound,
                                    {Action.FReferencedFKName, Action.FReferencedTableName,
                                     FTableName});
            // Column i of the key takes its value from column i of the primary index, the same
            // pairing by position that ValidateForeignKeyDef checked.
            const WideString& pkColumn =
                primary->GetIndexColumn(static_cast<int32_t>(i)).GetFieldName();
            const int32_t fieldNo = FieldsOf(*this).GetDefNumberByName(pkColumn);
            if (fieldNo < 0)
                throw EQVLException(11461, msg::FKFieldDoesNotExist,
                                    {Action.FReferencedFKName, FTableName, pkColumn});
            // Reads the new key, as the current buffer is back in place by now. If a key changes
            // from 7 to 9, the filter has selected the records that hold 7, and this gives them 9.
            Cursor->GetFieldValue(*value, fieldNo, true, true);
            break;
        }
        case cfkaSetNull:
            // The null carries the base type of the field it is meant for.
            value->SetNull(field->FBaseFieldType);
            break;
        case cfkaSetDefault:
            // The default comes from the field in the referencing table, where the value is
            // written, not from the primary key field.
            value->Assign(field->FDefaultValue.get(), true);
            break;
        default:
            throw EQVLException(11462, msg::FKInvalidAction,
                                {static_cast<int32_t>(Kind), FTableName, Action.FReferencedFKName,
                                 Action.FReferencedTableName});
        }
        names.push_back(column);
        values.push_back(std::move(value));
    }
    // The update takes plain pointers. The values keep their owners in the other vector, which
    // must live until the call returns.
    std::vector<TQVLVariant*> pointers;
    for (auto& value : values)
        pointers.push_back(value.get());
    ReferencingCursor->UpdateVisibleRecords(names, pointers, Kind == cfkaCascade);
}

// Acts on the records of other tables, or of this one, that refer to Cursor's record. A refusal or
// an update takes effect at once, while a cascading delete is queued. Calls made from within a
// cascade find CurrentCascade set and add to its queue; the outermost one works it off.
void TQVLTableData::ExecuteForeignKeyActions(TQVLCursor* Cursor, bool IsUpdate) {
    if (Cursor == nullptr) throw EAssertionFailed("Table data: nil cursor");
    if (FConstraintManager == nullptr) return;
    // The outermost call of this thread owns the cascade and runs its deletes at the end.
    std::unique_ptr<TCascade> own;
    if (CurrentCascade == nullptr) {
        own = std::make_unique<TCascade>();
        CurrentCascade = own.get();
    }
    // Declared after own, so it runs first and clears the thread's pointer before the cascade is
    // destroyed, also when an exception passes. Left set, the pointer would make the next call on
    // this thread use freed memory. In an inner call own is null and nothing happens.
    struct TRelease {
        std::unique_ptr<TCascade>& Own;
        ~TRelease() {
            if (Own != nullptr) CurrentCascade = nullptr;
        }
    } release{own};
    TCascade& cascade = *CurrentCascade;
    // Marked before any selection is made. A record that refers to itself would otherwise be
    // selected by its own deletion; marked, it is hidden, the selection is empty and the delete
    // goes ahead.
    if (!IsUpdate) cascade.Deleting.insert(KeyOf(this, Cursor->CurrentRecordID));

    // The actions are copied: the cascades below change other definitions, never need these.
    std::vector<std::unique_ptr<TFKDef>> actions;
    const TQVLConstraintDefs& defs = FConstraintManager->GetConstraintDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        if (defs.GetDef(i)->FConstraintType != ctFKAction) continue;
        actions.push_back(std::make_unique<TFKDef>());
        actions.back()->Assign(*defs.GetDef(i));
    }
    for (const auto& action : actions) {
        const TQVLConstraintForeignKeyAction kind =
            IsUpdate ? action->FUpdateAction : action->FDeleteAction;
        // References are left as they are, and the other table is not even opened.
        if (kind == cfkaNoAction) continue;
        // An update that leaves the primary key alone cannot break a reference, so even a key that
        // forbids changes lets it pass.
        if (IsUpdate && !IsPrimaryKeyUpdated(Cursor)) continue;
        // Allocated separately so that a cascading delete can pass cursor and filter to the queue
        // as one piece. In the other cases it is destroyed at the end of this pass, which closes
        // the referencing table before the next one is opened.
        auto pending = std::make_unique<TPendingDelete>();
        TPrivateCursor& referencing = pending->Referencing;
        referencing.Open(*this, Cursor, action->FReferencedTableName, false, false);
        // With no referencing record there is nothing to refuse or change. That is why the default
        // action below throws only when the record is in fact referred to.
        if (FilterReferencingRecords(referencing.Cursor.get(), *referencing.Data, Cursor, IsUpdate,
                                     *action, pending->Filter))
            continue;
        switch (kind) {
        // The default action refuses the change. The exception also drops deletes queued by
        // earlier actions, because it passes through the outermost call, which owns the queue.
        case cfkaDefault:
            if (IsUpdate)
                throw EQVLException(11454, msg::FKCannotUpdateRecords,
                                    {FTableName, action->FReferencedFKName,
                                     action->FReferencedTableName});
            throw EQVLException(11455, msg::FKCannotDeleteRecords,
                                {FTableName, action->FReferencedFKName,
                                 action->FReferencedTableName});
        case cfkaCascade:
            if (!IsUpdate) {
                // The selection is kept and the delete postponed, so the depth of the stack does
                // not grow with the length of the chain. After the move pending is null and must
                // not be used again in this pass.
                cascade.Pending.push_back(std::move(pending));
                break;
            }
            // A cascading update is done at once like the other two, since it writes the new key
            // into the referencing records.
            [[fallthrough]];
        case cfkaSetNull:
        case cfkaSetDefault:
            ApplyForeignKeyAction(referencing.Cursor.get(), *referencing.Data, Cursor, kind,
                                  *action);
            break;
        default:
            throw EQVLException(11456, msg::FKInvalidAction,
                                {static_cast<int32_t>(kind), FTableName, action->FReferencedFKName,
                                 action->FReferencedTableName});
        }
    }
    // An inner call stops here, and what it queued is left to the outermost one.
    if (own == nullptr) return;
    // The cascading deletes, in the order they were found; each may add more.
    while (!cascade.Pending.empty()) {
        // Taken off the queue before it runs, because deleting its records can append further
        // entries.
        std::unique_ptr<TPendingDelete> next = std::move(cascade.Pending.front());
        cascade.Pending.pop_front();
        // The selection may be out of date by now. Suppose B and C refer to A, and D refers to
        // both B and C: deleting A queues D twice, once through each. The first entry deletes D;
        // for the second it is already gone, the selection is empty and the entry is skipped.
        HideDeletedRecords(*next->Referencing.Data, next->Referencing.Cursor.get(), true);
        if (next->Referencing.Cursor->FRecordBitmap->GetRecordCount() == 0) continue;
        next->Referencing.Cursor->DeleteVisibleRecords();
    }
}

// ---- Removing constraints and tables --------------------------------------------------------

void TQVLTableData::DeleteConstraint(TQVLCursor* Cursor, const WideString& Name, bool Cascade,
                                     bool FKPartialDelete) {
    // FKPartialDelete asks for this end of a link alone, because the caller takes care of the
    // other. Without it the two tables would keep calling each other to remove the counterpart.
    TQVLConstraintDefs& defs = ConstraintsOf(*this);
    const int32_t no = defs.GetDefNumberByName(Name);
    if (no < 0) throw EQVLException(11482, msg::ConstraintDoesNotExist, {Name, FTableName});
    const TQVLConstraintDef* def = defs.GetDef(no);
    if (def->FConstraintType == ctPK) {
        // The actions in this table show that foreign keys refer to its primary key. Without
        // Cascade they protect it.
        if (!Cascade && defs.GetForeignKeysActionsExists())
            throw EQVLException(11483, msg::FKPrimaryKeyReferenced, {Name, FTableName});
        // Read before the loop below, since def must not be relied on once definitions have been
        // deleted.
        const int32_t indexID = static_cast<const TQVLConstraintDefPrimary*>(def)->FIndexObjectID;
        if (Cascade) {
            // The search starts over after each removal: positions shift, and a reference of the
            // table to itself takes two definitions out at once. The name is copied because its
            // definition is about to go.
            for (;;) {
                WideString action;
                for (int32_t i = 0; i < defs.Count() && action.empty(); ++i)
                    if (defs.GetDef(i)->FConstraintType == ctFKAction)
                        action = defs.GetDef(i)->GetName();
                if (action.empty()) break;
                // Not a partial delete, so the foreign key in the referencing table is removed
                // together with the action.
                DeleteConstraint(Cursor, action, true, false);
            }
        }
        // A primary key is removed through its index, and the common removal at the end of the
        // method is not reached.
        DeleteIndex(indexID, Cursor);
        return;
    }
    if (IsForeignKeyKind(def) && !FKPartialDelete) {
        const auto* fk = static_cast<const TFKDef*>(def);
        // Copied, so that the names do not depend on a definition while the list is being changed.
        const WideString counterpart = fk->FReferencedFKName;
        const WideString otherTable = fk->FReferencedTableName;
        if (SameTableName(otherTable, FTableName)) {
            const int32_t other = defs.GetDefNumberByName(counterpart);
            if (other < 0)
                throw EQVLException(12364, msg::ConstraintDoesNotExist, {counterpart, FTableName});
            // Both ends of a reference to itself lie in this one list, so no cursor is needed: the
            // counterpart is deleted here and the named constraint below.
            defs.Delete(other);
        } else {
            if (Cursor == nullptr) throw EQVLException(11875, msg::FKNilPointer);
            TPrivateCursor referenced;
            referenced.Open(*this, Cursor, otherTable, true, false);
            // The last argument makes it a partial delete: the other table removes its end and
            // does not come back to this one.
            referenced.Cursor->DeleteConstraint(counterpart, false, true);
            // Closed explicitly so that an error in closing reaches the caller before this end is
            // deleted. The destructor would swallow it.
            referenced.Close();
        }
    }
    // Looked up again because deleting the counterpart may have moved it: with the action at 1 and
    // the foreign key at 3, the key is at 2 afterwards, and the old number would hit another
    // definition.
    const int32_t again = defs.GetDefNumberByName(Name);
    if (again < 0) throw EQVLException(12172, msg::ConstraintDoesNotExist, {Name, FTableName});
    defs.Delete(again);
    FConstraintManager->UpdateEmpty();
    IncMetaDataState(ltoDeleteConstraint);
}

// Frees other tables from their links to a table that is to be deleted. This table's own
// definitions are not changed.
void TQVLTableData::DeleteTableForeignKeys(TQVLBaseSession* Session, bool Cascade) {
    std::vector<std::pair<WideString, WideString>> counterparts; // table, constraint
    const TQVLConstraintDefs& defs = ConstraintsOf(*this);
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TQVLConstraintDef* def = defs.GetDef(i);
        // Both directions count: foreign keys held here and actions that stand for foreign keys of
        // other tables.
        if (!IsForeignKeyKind(def)) continue;
        const auto* fk = static_cast<const TFKDef*>(def);
        if (!SameTableName(fk->FReferencedTableName, FTableName))
            counterparts.emplace_back(fk->FReferencedTableName, fk->FReferencedFKName);
    }
    // A table's references to itself go with it: only a link to another table needs CASCADE.
    if (!Cascade && !counterparts.empty())
        throw EQVLException(11481, msg::FKCannotDeleteTable, {FTableName});
    // Without a session no other table can be opened, so the call ends after the test above.
    if (Session == nullptr) return;
    for (const auto& [table, name] : counterparts) {
        // Opened and closed within one pass. Two links to the same table open it twice in
        // succession, which works with exclusive use because the first cursor is closed by then.
        TPrivateCursor other;
        other.Open(*this, Session, FInMemory, false, table, true, false);
        other.Cursor->DeleteConstraint(name, false, true);
    }
}

// ---- Renaming -------------------------------------------------------------------------------

void TQVLTableData::RenameReferenceTableName(TQVLCursor*, const WideString& OldName,
                                             const WideString& NewName) {
    TQVLConstraintDefs& defs = ConstraintsOf(*this);
    // The comparison ignores case, but the new name is stored exactly as given.
    const WideString oldName = WideUpper(OldName);
    for (int32_t i = 0; i < defs.Count(); ++i) {
        if (!IsForeignKeyKind(defs.GetDef(i))) continue;
        auto* fk = static_cast<TFKDef*>(defs.GetDef(i));
        if (WideUpper(fk->FReferencedTableName) == oldName) fk->FReferencedTableName = NewName;
        // Done for all foreign keys and actions, including those whose table name did not match.
        RemoveTemporaryFKPrefixes(*fk);
    }
    IncMetaDataState(ltoRenameReferencedTableName);
}

void TQVLTableData::RenameReferencedTableInOtherTables(TQVLCursor* Cursor,
                                                       const WideString& OldName,
                                                       const WideString& NewName) {
    // All the tables concerned are opened before any is changed, so one that cannot be opened
    // stops the rename while the definitions are still untouched. A table linked several times is
    // opened and renamed once.
    TPrivateCursors cursors;
    const TQVLConstraintDefs& defs = ConstraintsOf(*this);
    for (int32_t i = 0; i < defs.Count(); ++i) {
        if (!IsForeignKeyKind(defs.GetDef(i))) continue;
        const auto* fk = static_cast<const TFKDef*>(defs.GetDef(i));
        // References of the table to itself are recognised by FTableName, so it must still be the
        // name they carry when this runs. They are left out here and handled by the last call.
        if (!SameTableName(fk->FReferencedTableName, FTableName))
            cursors.Get(*this, Cursor, fk->FReferencedTableName);
    }
    for (auto& item : cursors.Items())
        item.second->Data->RenameReferenceTableName(item.second->Cursor.get(), OldName, NewName);
    RenameReferenceTableName(Cursor, OldName, NewName);
}

WideString TQVLTableData::RemoveTemporaryFKPrefix(const WideString& Name) {
    static const WideString prefix = u"QVLFKTNP_";
    // The prefix is recognised in any case: "QVLFKTNP_FK1" and "qvlfktnp_FK1" both give "FK1". A
    // name without it, or shorter than it, is returned unchanged.
    if (WideUpper(Name).compare(0, prefix.size(), prefix) != 0) return Name;
    // The prefix has 9 characters, so 10 is the least that leaves a name: "QVLFKTNP_A" becomes
    // "A", while the bare prefix is an error instead of an empty name.
    if (Name.size() < 10) throw EQVLException(11585, msg::FKInvalidTemporaryName, {Name});
    return Name.substr(prefix.size());
}

void TQVLTableData::RemoveTemporaryFKPrefixes(TQVLConstraintDefForeignKeyAction& ConstraintDef) {
    // The constraint's own name and the name of its counterpart are stripped together. The two
    // ends find each other by name, so changing one without the other would break the link.
    ConstraintDef.SetName(RemoveTemporaryFKPrefix(ConstraintDef.GetName()));
    ConstraintDef.FReferencedFKName = RemoveTemporaryFKPrefix(ConstraintDef.FReferencedFKName);
}

} // namespace qvl
