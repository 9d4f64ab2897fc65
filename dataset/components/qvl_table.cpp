/*
 * Runs one database table as a dataset: opens its cursor, chooses an index, searches and limits
 * rows by key, follows a master dataset, and creates, rebuilds, imports, exports and saves the
 * table. Six key buffers are shared by the search and range code: 0 holds the search key, 1 and 2
 * the range start and end being prepared, 3 and 4 the range the cursor applies, and 5 the copy
 * that undoes a key edit. Structure work mostly demands a closed table, raises a use flag on the
 * dataset and then works through a short-lived exclusive cursor. A rebuild fills a second table
 * and swaps names, so the source stays in place until the copy has succeeded.
 */
#include "dataset/components/qvl_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <unistd.h>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/file_stream.h"
#include "core/messages.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/definition_conversions.h"
#include "dataset/components/file_saving.h"
#include "dataset/components/row_copy.h"
#include "dataset/components/session.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace qvl {

namespace {

// Code tells the call sites apart, since the message text is the same for each. Being noreturn, it
// lets callers dereference the checked pointer on the next line.
[[noreturn]] void NilPointer(int32_t Code) {
    throw EQVLException(Code, msg::NilPointerOccured);
}

// Byte offsets inside the trailer that follows the key values in a key buffer: one byte for
// modified, one for exclusive, then a four-byte little-endian field count at offsets 2 to 5. The
// count is not aligned, so it is read and written through LoadLE and StoreLE.
constexpr int32_t TrailerModified = 0;
constexpr int32_t TrailerExclusive = 1;
constexpr int32_t TrailerCount = 2;

// Clears flag Flag of Table when the scope ends.
class TUseFlagScope {
public:
    // Declare the scope before any cursor the operation creates: locals are destroyed in reverse
    // order, so the cursor is gone by the time the flag is cleared.
    TUseFlagScope(TQVLDataSet& Table, int32_t Flag) : FTable(Table), FFlag(Flag) {
        FTable.SetUseFlag(FFlag, true);
    }
    // Goes through Quietly because an exception leaving a destructor would terminate the process,
    // above all while another one is unwinding.
    ~TUseFlagScope() {
        Quietly([&] { FTable.SetUseFlag(FFlag, false); });
    }
    // A copy would clear the flag a second time, possibly while the first scope still needs it.
    TUseFlagScope(const TUseFlagScope&) = delete;
    TUseFlagScope& operator=(const TUseFlagScope&) = delete;

private:
    // Held by reference, so the dataset has to outlive the scope.
    TQVLDataSet& FTable;
    int32_t FFlag;
};

} // namespace

TQVLTable::TQVLTable(TComponent* AOwner) : TQVLDataSet(AOwner) {
    FIsTable = true;
    TQVLDataSet::SetTemporary(false);
    FMasterLink = std::make_unique<TMasterDataLink>(this);
    // The callbacks capture this without owning it. That holds because the table owns the link and
    // drops it in its own destructor.
    FMasterLink->OnMasterChange = [this] { MasterChanged(); };
    FMasterLink->OnMasterDisable = [this] { MasterDisabled(); };
}

// The close comes first, while this class's overrides and the master link still exist. After the
// base destructor takes over, virtual calls would no longer reach the table's versions.
TQVLTable::~TQVLTable() {
    CloseForDestroy();
    FMasterLink.reset();
}

// ---- Properties -------------------------------------------------------------------------------

void TQVLTable::SetTableName(const WideString& Value) {
    // While the component is being loaded the name is just stored: no inactive check and no
    // property event.
    if (IsLoading()) {
        FTableName = Value;
        return;
    }
    // Tested before CheckInactive, so assigning the current name again is harmless on an open
    // table.
    if (Value == FTableName) return;
    CheckInactive();
    FTableName = Value;
    // The event reaches DataEvent below, which marks the index definitions out of date because
    // they belonged to the previous name.
    DataEvent(dePropertyChange, 0);
}

// Takes effect at the next open, when OpenTableCursor copies it to the cursor; that is why the
// table must be closed here.
void TQVLTable::SetExclusive(bool Value) {
    CheckInactive();
    FExclusive = Value;
}

// Switching to temporary also moves the table to a database name of its own session: serial 7
// gives "TEMP_7", and no session gives "TEMP_0". Code that wants another database name must set it
// after this call, as RebuildTable does.
void TQVLTable::SetTemporary(bool Value) {
    CheckInactive();
    TQVLDataSet::SetTemporary(Value);
    if (!Value) return;
    // The dataset's own session, not the calling thread: server commands run on threads that
    // come and go, and a thread id is reused by the system.
    uint64_t serial = 0;
    if (TQVLSession* s = DBSession()) serial = s->SessionSerial();
    ChangeCurrentDatabaseName("TEMP_" + std::to_string(serial));
}

// A temporary table may be nameless, because CreateTable takes over the name its cursor ends up
// with.
void TQVLTable::RequireTableName() {
    if (!FTemporary && FTableName.empty()) DatabaseError(msg::DSMissingTableName, this);
}

// Answers from the open handle when there is one; otherwise it asks the database, borrowing one
// for the call when none is attached. A borrowed database is closed again on both the normal and
// the failing path.
bool TQVLTable::Exists() {
    if (Handle() != nullptr) return true;
    if (FTableName.empty()) return false;
    TQVLDatabase* db = FDatabase;
    const bool attached = db != nullptr;
    if (!attached) {
        // A database that cannot be opened counts as "does not exist". Errors from the lookup
        // itself are different: they are passed on to the caller.
        try {
            db = OpenDatabase();
        } catch (const EQVLException&) {
            db = nullptr;
        }
        if (db == nullptr) return false;
    }
    bool result = false;
    try {
        result = db->TableExists(FTableName);
    } catch (...) {
        // Closed through Quietly so that a second error cannot replace the lookup's exception,
        // which is the one rethrown.
        if (!attached) Quietly([&] { CloseDatabase(db); });
        throw;
    }
    if (!attached) CloseDatabase(db);
    return result;
}

// The mark is set before the base class passes the event on, so that a listener asking for index
// definitions gets them read again.
void TQVLTable::DataEvent(TDataEvent Event, intptr_t Info) {
    if (Event == dePropertyChange) IndexDefs().Updated = false;
    TQVLDataSet::DataEvent(Event, Info);
}

// Clearing Updated first forces Update to read the definitions again. The caller's list is emptied
// after that, so a failing refresh leaves it as it was.
void TQVLTable::GetIndexNames(std::vector<WideString>& List) {
    IndexDefs().Updated = false;
    IndexDefs().Update();
    List.clear();
    for (int32_t i = 0; i < IndexDefs().Count(); ++i)
        List.push_back(IndexDefs().Items(i)->Name);
}

void TQVLTable::GetTableNames(TQVLWideStringList& List) {
    // Without a session the list is left untouched, not emptied.
    if (TQVLSession* s = DBSession()) s->GetTableNames(FDatabaseName, FInMemory, FTemporary, List);
}

void TQVLTable::DoProgress(double Progress, TQVLTableOperation Operation, bool& Abort) {
    // Abort is passed by reference so the handler can stop the operation; with no handler it keeps
    // the value the caller gave it.
    if (OnProgress) OnProgress(this, Progress, Operation, Abort);
}

// Finds the position in Fields by comparing pointers. This is not the field number: GetIndexField
// matches FieldNo, while the autoincrement methods pass this position on.
int32_t TQVLTable::FieldIndexOf(const WideString& FieldName) {
    TField* field = FieldByName(FieldName);
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (Fields(i) == field) return i;
    return -1;
}

// ---- Index choice -----------------------------------------------------------------------------

WideString TQVLTable::ResolveIndex(const WideString& Value, bool FieldsIndex) {
    // An empty value means no index, and saves refreshing the definitions.
    if (Value.empty()) return {};
    IndexDefs().Updated = false;
    IndexDefs().Update();
    // An index name is handed back as given, whether or not it exists; SwitchIndex finds out by
    // looking at the cursor's index id. A field list is translated to the name of an index over
    // those fields.
    if (!FieldsIndex) return Value;
    return IndexDefs().FindIndexForFields(Value)->Name;
}

void TQVLTable::SetIndex(const WideString& Name, bool FieldsIndex) {
    // The name may live in the index definitions that resolving it refreshes: keep a copy.
    const WideString Value = Name;
    // Pending edits are settled before the order changes, since the record being edited is tied to
    // the cursor's present position.
    if (Active()) CheckBrowseMode();
    // The same text still counts as a change when it was a field list before and is an index name
    // now, or the reverse.
    if (Value == FIndexName && FieldsIndex == FFieldsIndex) return;
    if (Handle() != nullptr) {
        SwitchIndex(ResolveIndex(Value, FieldsIndex));
        // SwitchIndex drops the range, whose key values were laid out for the old index. The
        // master's values are therefore written again, this time into the columns of the new
        // index.
        RefreshMasterRange();
    }
    // Stored after the switch, so a switch that throws leaves both properties unchanged. On a
    // closed table storing is all that happens, and ObtainCursor applies the index at the next
    // open.
    FIndexName = Value;
    FFieldsIndex = FieldsIndex;
    if (Active()) Resync(0);
}

void TQVLTable::SwitchIndex(const WideString& IndexName) {
    if (Handle() == nullptr) return;
    // Goes before SetIndexName: the range buffers hold values for the columns of the index still
    // in use.
    ResetTableRange();
    UpdateCursorPos();
    Handle()->DisableRecordBitmap();
    Handle()->SetIndexName(IndexName);
    // Has to follow SetIndexName, because the map lists the fields of the index now applied;
    // GetIndexField and the limits on key values depend on it.
    BuildIndexFieldMap();
    // An id of -1 means no index is applied. That is the wanted result for an empty name and an
    // error for any other.
    if (!IndexName.empty() && Handle()->GetIndexID() == -1)
        throw EQVLException(10325, msg::DSCannotFindIndex, {IndexName});
}

WideString TQVLTable::FindIndex(const TQVLWideStringList* FieldNamesList,
                                const TQVLWideStringList* AscDescList,
                                const TQVLWideStringList* CaseSensitivityList) {
    if (Handle() == nullptr) NilPointer(11382);
    return Handle()->FindIndex(FieldNamesList, AscDescList, CaseSensitivityList);
}

// ---- Cursors ----------------------------------------------------------------------------------

std::unique_ptr<TQVLCursor> TQVLTable::MakeTableCursor(bool OpenView) {
    // Needs an attached database with an open handle, so callers raise their use flag or open the
    // database first.
    if (FDatabase == nullptr || FDatabase->GetHandle() == nullptr) NilPointer(10915);
    std::unique_ptr<TQVLCursor> cursor = FDatabase->GetHandle()->CreateCursor(FTableName, OpenView);
    // A null cursor is passed back for the caller to report, since each operation raises its own
    // error code.
    if (cursor == nullptr) return cursor;
    cursor->SetCaseInsensitive(GetCaseInsensitive());
    cursor->FRepair = GetRepair();
    return cursor;
}

std::unique_ptr<TQVLCursor> TQVLTable::OpenTableCursor() {
    // Emptied so that definitions from an earlier open are not handed to OpenTableByFieldDefs as
    // the structure expected this time.
    FQVLFieldDefs->Clear();
    FAdvIndexDefs->Clear();
    FQVLConstraintDefs->Clear();
    std::unique_ptr<TQVLCursor> cursor = MakeTableCursor(true);
    if (cursor == nullptr) throw EQVLException(10916, msg::DSCannotCreateCursor);
    // A view takes none of the settings below and skips OpenTableByFieldDefs, so it leaves before
    // any definitions are built from the fields.
    if (cursor->FIsView) return cursor;
    cursor->FExclusive = FExclusive;
    cursor->FReadOnly = FReadOnly;
    cursor->FInMemory = FInMemory;
    cursor->FMemoryTableAllocBy = FMemoryTableAllocBy;
    cursor->FTemporary = FTemporary;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        TField* f = Fields(i);
        // Fields that exist without a definition are added to the definitions. Fields of another
        // kind than fkData are left out, as are names already present, so a repeated open adds no
        // duplicates.
        if (f->FieldKind == fkData && FieldDefs().IndexOf(f->FieldName) < 0)
            FieldDefs().Add(f->FieldName, f->DataType(), f->Size(), f->Required);
    }
    if (FieldDefs().Count() > 0) FieldDefsToQVLFieldDefs(FieldDefs(), *FQVLFieldDefs);
    if (IndexDefs().Count() > 0) {
        IndexDefsToQVLIndexDefs(IndexDefs(), *FAdvIndexDefs, &FieldDefs(), nullptr);
        // Keeps a copy for a restructure, which takes the new table's indexes from
        // RestructureIndexDefs. A caller can then change that list without touching IndexDefs.
        IndexDefsAssign(IndexDefs(), RestructureIndexDefs());
    }
    cursor->OpenTableByFieldDefs(FQVLFieldDefs.get(), FAdvIndexDefs.get(),
                                 FQVLConstraintDefs.get());
    // Read back after the open because the cursor may have settled on another value than the one
    // it was given; the property then tells what is in force.
    SetReadOnly(cursor->FReadOnly);
    FComment = cursor->FComment;
    return cursor;
}

// Gives the dataset its cursor: an external handle when one is set, which is borrowed, or a newly
// opened one. Until the index has been applied a new cursor belongs to the local pointer, so any
// failure frees it.
TQVLCursor* TQVLTable::ObtainCursor() {
    RequireTableName();
    std::unique_ptr<TQVLCursor> own;
    TQVLCursor* cursor = GetExternalHandle();
    if (cursor == nullptr) {
        own = OpenTableCursor();
        cursor = own.get();
    }
    // Set before ResolveIndex, whose refresh of the index definitions ends in UpdateIndexDefs.
    // With a handle that method reads from this cursor; without one it would open the table a
    // second time.
    FHandle = cursor;
    try {
        const WideString index = ResolveIndex(FIndexName, FFieldsIndex);
        if (!index.empty()) cursor->SetIndexName(index);
    } catch (...) {
        // The local pointer frees a newly opened cursor during unwinding, so the member must not
        // keep pointing at it.
        FHandle = nullptr;
        throw;
    }
    // Ownership passes to the caller together with the returned pointer. For an external handle
    // the pointer is empty and this does nothing.
    own.release();
    return cursor;
}

// A closed table is opened just long enough to read its definitions through a private cursor; an
// open one uses the cursor it has.
void TQVLTable::UpdateIndexDefs() {
    if (Handle() != nullptr) {
        TQVLDataSet::UpdateIndexDefs();
        return;
    }
    TUseFlagScope flag(*this, dbfIndexDefs);
    std::unique_ptr<TQVLCursor> cursor = OpenTableCursor();
    try {
        GetTableDefinitions(cursor.get());
    } catch (...) {
        Quietly([&] { cursor->CloseTable(); });
        throw;
    }
    cursor->CloseTable();
}

void TQVLTable::InternalClose() {
    TQVLDataSet::InternalClose();
}

// ---- Structure operations ---------------------------------------------------------------------

void TQVLTable::CheckReadOnlyDatabase() {
    // Passes when no database is attached. StructureOperation therefore makes the check after
    // raising its flag, even though RenameTable has already made it once.
    if (FDatabase != nullptr && FDatabase->GetReadOnly()) DatabaseError(msg::DSDatabaseReadOnly);
}

// The common frame for create, delete, empty and rename: flag, read-only check, cursor, settings,
// then the step. The cursor is writable and exclusive whatever the table's own properties say.
// Code is the error number used when no cursor can be made.
template <typename TStep> void TQVLTable::StructureOperation(int32_t Code, bool View, TStep Step) {
    TUseFlagScope flag(*this, dbfTable);
    CheckReadOnlyDatabase();
    std::unique_ptr<TQVLCursor> cursor = MakeTableCursor(View);
    if (cursor == nullptr) throw EQVLException(Code, msg::DSCannotCreateCursor);
    cursor->FSession = FDatabase->GetHandle();
    cursor->FTableName = FTableName;
    cursor->FTemporary = FTemporary;
    cursor->FInMemory = FInMemory;
    cursor->FReadOnly = false;
    cursor->FExclusive = true;
    Step(*cursor);
}

void TQVLTable::CreateTable() {
    CheckInactive();
    RequireTableName();
    StructureOperation(10919, true, [&](TQVLCursor& c) {
        // The same flag is set again in ImportTable, where it keeps a temporary table from being
        // dropped when its cursor closes.
        c.FCreateTableStarted = true;
        // Names of unique indexes carried over from a table being rebuilt. They let the new table
        // keep definitions that would be refused for a new index.
        c.FKeptIndexNames = FKeptIndexNames;
        c.FComment = FComment;
        c.FMemoryTableAllocBy = FMemoryTableAllocBy;
        for (int32_t i = 0; i < FieldCount(); ++i) {
            TField* f = Fields(i);
            if (f->FieldKind == fkData && FieldDefs().IndexOf(f->FieldName) < 0)
                FieldDefs().Add(f->FieldName, f->DataType(), f->Size(), f->Required);
        }
        // The advanced definitions win when there are any, and the plain ones are rewritten from
        // them. ImportTable from a foreign dataset fills just the plain list and takes the first
        // branch; a rebuild fills the advanced list and takes the second.
        if (AdvFieldDefs().Count() == 0)
            FieldDefsToAdvFieldDefs(FieldDefs(), AdvFieldDefs());
        else
            AdvFieldDefsToFieldDefs(AdvFieldDefs(), FieldDefs());
        // IndexDefs replaces AdvIndexDefs when it has entries; otherwise indexes set directly in
        // AdvIndexDefs are used. It follows the field conversion because it looks fields up in
        // both field lists.
        if (IndexDefs().Count() > 0) {
            AdvIndexDefs().Clear();
            IndexDefsToQVLIndexDefs(IndexDefs(), AdvIndexDefs(), &FieldDefs(), &AdvFieldDefs());
        }
        AdvFieldDefsToQVLFieldDefs(AdvFieldDefs(), QVLFieldDefs(), AdvIndexDefs(), false,
                                   QVLConstraintDefs());
        ForeignKeyDefsToQVLConstraintDefs(ForeignKeyDefs(), QVLConstraintDefs());
        c.CreateTable(&QVLFieldDefs(), &AdvIndexDefs(), &QVLConstraintDefs());
        // The cursor may have given a temporary table its name, and later operations find the
        // table by it.
        if (FTemporary) FTableName = c.FTableName;
    });
}

void TQVLTable::DeleteTable(bool Cascade) {
    CheckInactive();
    RequireTableName();
    StructureOperation(10920, false, [&](TQVLCursor& c) { c.DeleteTable(Cascade); });
}

void TQVLTable::EmptyTable() {
    // An open temporary table is emptied through its own cursor, without having to be closed
    // first. First then reloads the buffers, which still hold rows that are gone. Other tables
    // must be closed.
    if (Active() && FTemporary && Handle() != nullptr) {
        CheckBrowseMode();
        Handle()->EmptyTable();
        First();
        return;
    }
    CheckInactive();
    StructureOperation(10921, false, [&](TQVLCursor& c) { c.EmptyTable(); });
}

void TQVLTable::RenameTable(const WideString& NewTableName) {
    CheckInactive();
    CheckReadOnlyDatabase();
    StructureOperation(10922, false, [&](TQVLCursor& c) {
        c.RenameTable(NewTableName);
        // Changed after the engine's rename, so a failed rename leaves the component on the old
        // name. RebuildTable relies on this when it swaps tables.
        FTableName = NewTableName;
    });
}

// ---- Autoincrement values and table state ----------------------------------------------------

int64_t TQVLTable::LastAutoincValue(int32_t FieldIndex) {
    // A closed table answers -1 instead of raising an error. The setters are stricter and call
    // CheckActive.
    if (Handle() == nullptr) return -1;
    return Handle()->LastAutoincValue(FieldIndex);
}

int64_t TQVLTable::LastAutoincValue(const WideString& FieldName) {
    if (Handle() == nullptr) return -1;
    return LastAutoincValue(FieldIndexOf(FieldName));
}

void TQVLTable::SetLastAutoincValue(int64_t Value, int32_t FieldIndex) {
    if (Handle() == nullptr) CheckActive();
    Handle()->SetLastAutoincValue(Value, FieldIndex);
}

void TQVLTable::SetLastAutoincValue(int64_t Value, const WideString& FieldName) {
    if (Handle() == nullptr) CheckActive();
    SetLastAutoincValue(Value, FieldIndexOf(FieldName));
}

// Asks the open cursor, then the attached database, and last a database opened for this one call.
// If that open yields nothing, the result is the value-initialized state.
TQVLTableState TQVLTable::GetTableState() {
    if (Handle() != nullptr) return Handle()->GetTableState();
    if (FDatabase != nullptr) return FDatabase->GetTableState(FTableName);
    TQVLDatabase* db = OpenDatabase();
    FDatabase = db;
    TQVLTableState state{};
    try {
        if (db != nullptr) state = db->GetTableState(FTableName);
    } catch (...) {
        FDatabase = nullptr;
        Quietly([&] { CloseDatabase(db); });
        throw;
    }
    // Detached before the close, so the member does not point at a database that has been given
    // back.
    FDatabase = nullptr;
    CloseDatabase(db);
    return state;
}

// ---- Key buffers ------------------------------------------------------------------------------

uint8_t* TQVLTable::Trailer(uint8_t* Buffer) const {
    // FKeyOffset comes from the open cursor, so the table must have a handle. The result is the
    // start of the modified byte, the exclusive byte and the count.
    return Buffer + Handle()->FKeyOffset;
}

// A stored count of 0 stands for the whole index. With an index of three fields, a stored 0 gives
// 3 and a stored 2 gives 2.
int32_t TQVLTable::KeyCount(uint8_t* Buffer) const {
    const int32_t n = LoadLE<int32_t>(Trailer(Buffer) + TrailerCount);
    return n == 0 ? FIndexFieldCount : n;
}

void TQVLTable::ClearKeyBuffer(uint8_t* Buffer) {
    if (Handle() == nullptr) NilPointer(10280);
    Handle()->InternalInitKeyBuffer(Buffer);
}

bool TQVLTable::HasAppliedIndex() {
    if (Handle() == nullptr) NilPointer(10381);
    return Handle()->GetIndexID() != -1;
}

TField* TQVLTable::GetIndexField(int32_t Index) {
    if (Index < 0 || Index >= FIndexFieldCount) DatabaseError(msg::DSFieldIndexOutOfRange, this);
    // The map holds field numbers, which start at 1, and not positions in Fields; hence the search
    // by FieldNo.
    const int32_t no = FIndexFieldMap[static_cast<size_t>(Index)];
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (Fields(i)->FieldNo() == no) return Fields(i);
    WideString name;
    // The index column has no field object in this dataset. Its name is taken from the
    // definitions, at number minus one, so the error can say which column is meant.
    if (no >= 1 && no <= FieldDefs().Count()) name = FieldDefs().Items(no - 1)->Name;
    DatabaseErrorFmt(msg::DSCannotAccessIndexField, {name}, this);
}

// Writes to whichever buffer the dataset's state selects. DoOnNewRecord uses it to fill a new
// record, and a nil or NULL source clears the field.
void TQVLTable::SetIndexField(int32_t Index, TField* Value) {
    TField* field = GetIndexField(Index);
    if (Value == nullptr || Value->IsNull())
        field->Clear();
    else
        field->SetValue(Value->Value());
}

void TQVLTable::BeginKeyEdit(int32_t Index, bool Clear) {
    if (Handle() == nullptr) NilPointer(10286);
    // Must come before the pointers move. If another key edit is still open it ends here, and
    // EndKeyEdit works on FKeyBufferPtr and buffer 5, which the next lines overwrite.
    CheckBrowseMode();
    uint8_t* buffer = FKeyBuffers[static_cast<size_t>(Index)];
    FKeyBufferPtr = buffer;
    FKeyBuffer = buffer;
    // The copy is taken before the optional clear, so cancelling brings back the previous key,
    // trailer included.
    std::memcpy(FKeyBuffers[5], buffer, static_cast<size_t>(Handle()->FKeyBufferSize));
    if (Clear) ClearKeyBuffer(buffer);
    SetState(dsSetKey);
    // Restores the flag this key had when it was last posted, since Modified is otherwise shared
    // with record editing.
    SetModified(Trailer(buffer)[TrailerModified] != 0);
    DataEvent(deDataSetChange, 0);
}

void TQVLTable::RequireKeyState() {
    if (State() != dsSetKey) DatabaseError(msg::DSNotEditing, this);
}

void TQVLTable::EndKeyEdit(bool Commit) {
    if (Handle() == nullptr) NilPointer(10288);
    // Sent before Modified is read, so that linked controls can hand over pending input and have
    // it counted.
    DataEvent(deCheckBrowseMode, 0);
    if (Commit)
        Trailer(FKeyBufferPtr)[TrailerModified] = Modified() ? 1 : 0;
    else
        std::memcpy(FKeyBufferPtr, FKeyBuffers[5], static_cast<size_t>(Handle()->FKeyBufferSize));
    SetState(dsBrowse);
    DataEvent(deDataSetChange, 0);
}

void TQVLTable::DoPost() {
    TQVLDataSet::DoPost();
    // The base class handles record edits. A post in key state ends the key edit and leaves the
    // stored rows alone.
    if (State() == dsSetKey) EndKeyEdit(true);
}

// The key properties refer to the buffer chosen by BeginKeyEdit, so reading or writing them
// outside a key edit raises "not editing".
bool TQVLTable::GetKeyExclusive() {
    RequireKeyState();
    if (Handle() == nullptr) NilPointer(10282);
    return Trailer(FKeyBufferPtr)[TrailerExclusive] != 0;
}

void TQVLTable::SetKeyExclusive(bool Value) {
    RequireKeyState();
    if (Handle() == nullptr) NilPointer(10283);
    Trailer(FKeyBufferPtr)[TrailerExclusive] = Value ? 1 : 0;
}

int32_t TQVLTable::GetKeyFieldCount() {
    RequireKeyState();
    if (Handle() == nullptr) NilPointer(10284);
    // Returns the stored number, so 0 is reported as 0 here even though KeyCount treats it as the
    // full index.
    return LoadLE<int32_t>(Trailer(FKeyBufferPtr) + TrailerCount);
}

void TQVLTable::SetKeyFieldCount(int32_t Value) {
    RequireKeyState();
    if (Handle() == nullptr) NilPointer(10285);
    // A count the index cannot serve would make the engine compare columns it does not have.
    if (Value < 0 || Value > FIndexFieldCount)
        throw EQVLException(50600, msg::DSKeyFieldCountOutOfRange, {Value, FIndexFieldCount});
    StoreLE<int32_t>(Trailer(FKeyBufferPtr) + TrailerCount, Value);
}

void TQVLTable::FillKeyFields(int32_t Index, const std::vector<Variant>& Values) {
    if (Handle() == nullptr) NilPointer(10289);
    if (!HasAppliedIndex()) DatabaseError(msg::DSNoIndexActive, this);
    // Checked before the buffer is cleared, so too many values leave the earlier key intact. Fewer
    // values are fine and give a partial key.
    if (Values.size() > static_cast<size_t>(FIndexFieldCount))
        DatabaseError(msg::DSFieldIndexOutOfRange, this);
    uint8_t* buffer = FKeyBuffers[static_cast<size_t>(Index)];
    // In the dsSetKey state, field assignments go to the key buffer instead of the current record.
    // The guard puts the former state back when the method ends, also when a value cannot be
    // converted.
    TTempStateGuard guard(*this, dsSetKey);
    FKeyBufferPtr = buffer;
    FKeyBuffer = buffer;
    ClearKeyBuffer(buffer);
    for (size_t i = 0; i < Values.size(); ++i)
        GetIndexField(static_cast<int32_t>(i))->SetValue(Values[i]);
    // Two values for an index of three fields store count 2 and modified 1, so two columns are
    // compared. An empty list stores 0 and 0, and as a range bound that reads as no range set.
    StoreLE<int32_t>(Trailer(buffer) + TrailerCount, static_cast<int32_t>(Values.size()));
    Trailer(buffer)[TrailerModified] = Values.empty() ? 0 : 1;
}

// ---- Key search -------------------------------------------------------------------------------

bool TQVLTable::GotoKey() {
    if (Handle() == nullptr) NilPointer(10290);
    CheckBrowseMode();
    DoBeforeScroll();
    CursorPosChanged();
    TQVLCursor& c = *Handle();
    // The cursor is lent buffer 0 for the search, so the key must stay in place until FindKey
    // returns.
    c.FKeyBuffer = FKeyBuffers[0];
    c.FKeyFieldCount = KeyCount(FKeyBuffers[0]);
    const bool found = c.FindKey(scEqual);
    // Without a match the method returns False and neither resyncs nor fires the after-scroll
    // event, though the before-scroll event has already run.
    if (found) {
        Resync(rmExact | rmCenter);
        DoAfterScroll();
    }
    return found;
}

void TQVLTable::GotoNearest() {
    if (Handle() == nullptr) NilPointer(10291);
    CheckBrowseMode();
    CursorPosChanged();
    TQVLCursor& c = *Handle();
    c.FKeyBuffer = FKeyBuffers[0];
    c.FKeyFieldCount = KeyCount(FKeyBuffers[0]);
    const bool exclusive = Trailer(FKeyBuffers[0])[TrailerExclusive] != 0;
    // In an ascending index with keys 10, 20 and 30, a search for 20 stops at 20, or at 30 when
    // the key is exclusive. A search for 40 finds nothing and goes to the last row.
    if (!c.FindKey(exclusive ? scGreater : scGreaterEqual)) {
        Last();
        return;
    }
    Resync(rmCenter);
}

bool TQVLTable::FindKey(const std::vector<Variant>& KeyValues) {
    // Ends any key edit before FillKeyFields redirects FKeyBufferPtr; done later, the edit would
    // be written to the wrong buffer. GotoKey's own check comes too late for that.
    CheckBrowseMode();
    FillKeyFields(0, KeyValues);
    return GotoKey();
}

void TQVLTable::FindNearest(const std::vector<Variant>& KeyValues) {
    CheckBrowseMode();
    FillKeyFields(0, KeyValues);
    GotoNearest();
}

// ---- Ranges -----------------------------------------------------------------------------------

bool TQVLTable::SetCursorRange() {
    if (Handle() == nullptr) NilPointer(10296);
    const auto size = static_cast<size_t>(Handle()->FKeyBufferSize);
    if (std::memcmp(FKeyBuffers[1], FKeyBuffers[3], size) == 0 &&
        std::memcmp(FKeyBuffers[2], FKeyBuffers[4], size) == 0)
        return false;
    // The cursor borrows the buffers of the range in force, so that editing the next range
    // start or end does not change the range the cursor applies.
    std::memcpy(FKeyBuffers[3], FKeyBuffers[1], size);
    std::memcpy(FKeyBuffers[4], FKeyBuffers[2], size);
    try {
        // The counts go through KeyCount, so a stored 0 is passed on as the full index. Each bound
        // has its own count and exclusive flag.
        Handle()->ApplyRange(FKeyBuffers[3], FKeyBuffers[4], KeyCount(FKeyBuffers[3]),
                             KeyCount(FKeyBuffers[4]),
                             Trailer(FKeyBuffers[3])[TrailerExclusive] != 0,
                             Trailer(FKeyBuffers[4])[TrailerExclusive] != 0);
    } catch (...) {
        // Buffers 3 and 4 must describe what the cursor applies. After a failure both are cleared
        // and the cursor's range is reset, so a retry with the same bounds is not mistaken for one
        // already in force.
        Quietly([&] {
            ClearKeyBuffer(FKeyBuffers[3]);
            ClearKeyBuffer(FKeyBuffers[4]);
            Handle()->ResetRange();
        });
        throw;
    }
    return true;
}

void TQVLTable::ApplyRange() {
    CheckBrowseMode();
    // The move to the first row happens only when the range changed; applying the same range again
    // keeps the current row.
    if (SetCursorRange()) First();
}

// For SetRange({5}, {9}) the start goes to buffer 1 and the end to buffer 2, each with count 1.
// Both are checked against the number of index fields before ApplyRange touches the cursor.
void TQVLTable::SetRange(const std::vector<Variant>& StartValues,
                         const std::vector<Variant>& EndValues) {
    CheckBrowseMode();
    FillKeyFields(1, StartValues);
    FillKeyFields(2, EndValues);
    ApplyRange();
}

bool TQVLTable::ResetTableRange() {
    if (Handle() == nullptr) NilPointer(10287);
    // With an SQL filter expression on the cursor, nothing is reset and the method reports that no
    // range was removed.
    if (Handle()->FSQLFilterExpression != nullptr) return false;
    bool removed = false;
    // The modified byte of either bound shows that a range is in force. Buffers 1 and 2 are left
    // alone, so a later ApplyRange can bring the same range back.
    if (Trailer(FKeyBuffers[3])[TrailerModified] != 0 ||
        Trailer(FKeyBuffers[4])[TrailerModified] != 0) {
        ClearKeyBuffer(FKeyBuffers[3]);
        ClearKeyBuffer(FKeyBuffers[4]);
        removed = true;
    }
    Handle()->ResetRange();
    return removed;
}

void TQVLTable::CancelRange() {
    CheckBrowseMode();
    // Places the cursor on the current record before the range goes, so the resync that follows
    // starts from that record.
    UpdateCursorPos();
    if (ResetTableRange()) Resync(0);
}

// ---- Master-detail ----------------------------------------------------------------------------

void TQVLTable::SetMasterSource(TDataSource* Value) {
    // Refused before the link changes: a table that leads back to itself through its master would
    // trigger its own range updates.
    if (Value != nullptr && Value->IsLinkedTo(this)) DatabaseError(msg::DSCircularDataLink, this);
    FMasterLink->SetDataSource(Value);
}

// Copies the master's values into the leading index fields and uses them as both start and end.
// With an index on customer and order number and a master on customer 42, both bounds are 42 with
// count 1, which selects the orders of that customer.
void TQVLTable::FillMasterRange(const std::vector<TField*>& MasterFields) {
    if (Handle() == nullptr) NilPointer(10299);
    if (MasterFields.size() > static_cast<size_t>(FIndexFieldCount))
        DatabaseError(msg::DSFieldIndexOutOfRange, this);
    {
        TTempStateGuard guard(*this, dsSetKey);
        uint8_t* buffer = FKeyBuffers[1];
        FKeyBufferPtr = buffer;
        FKeyBuffer = buffer;
        ClearKeyBuffer(buffer);
        // Set even when the master's values are NULL, so that ResetTableRange still recognizes a
        // range to remove.
        Trailer(buffer)[TrailerModified] = 1;
        for (size_t i = 0; i < MasterFields.size(); ++i) {
            TField* master = MasterFields[i];
            TField* detail = GetIndexField(static_cast<int32_t>(i));
            // 64-bit values use their own accessor and do not pass through a Variant, and NULL is
            // carried over as a cleared field.
            if (master->DataType() == ftLargeint) {
                if (master->IsNull())
                    detail->Clear();
                else
                    detail->SetAsLargeInt(master->GetAsLargeInt());
            } else {
                detail->SetValue(master->Value());
            }
        }
        StoreLE<int32_t>(Trailer(buffer) + TrailerCount, static_cast<int32_t>(MasterFields.size()));
    }
    // Copied whole, so the end gets the start's count and flags as well as its values.
    std::memcpy(FKeyBuffers[2], FKeyBuffers[1], static_cast<size_t>(Handle()->FKeyBufferSize));
}

// Applies the range but does not move to its first row. SetIndex resyncs afterwards, and on
// opening the dataset has not been positioned by this method.
void TQVLTable::RefreshMasterRange() {
    if (FMasterLink->Active() && !FMasterLink->Fields().empty()) {
        FillMasterRange(FMasterLink->Fields());
        SetCursorRange();
    }
}

// Runs when the master moves or its key values change. If the new values equal the old ones,
// ApplyRange finds nothing to do and the detail keeps its row.
void TQVLTable::MasterChanged() {
    if (!Active()) return;
    CheckBrowseMode();
    FillMasterRange(FMasterLink->Fields());
    ApplyRange();
}

void TQVLTable::MasterDisabled() {
    if (!Active()) return;
    CancelRange();
}

void TQVLTable::AfterCursorOpen() {
    RefreshMasterRange();
}

void TQVLTable::DoOnNewRecord() {
    if (FMasterLink->Active() && !FMasterLink->Fields().empty()) {
        const std::vector<TField*>& fields = FMasterLink->Fields();
        // Bounded by both lists, since the master may name more fields than the current index has.
        for (size_t i = 0; i < fields.size() && static_cast<int32_t>(i) < FIndexFieldCount; ++i)
            SetIndexField(static_cast<int32_t>(i), fields[i]);
    }
    // Called last so that a new-record handler already finds the master's values in the detail row
    // and may overrule them.
    TQVLDataSet::DoOnNewRecord();
}

} // namespace qvl

// ---- Restructure and repair -------------------------------------------------------------------

namespace qvl {

namespace {

const AnsiString CRLF = "\r\n";

// The message of the exception being handled, "Unknown error" for one of no known kind.
AnsiString CurrentErrorText() {
    // Rethrows the exception in flight to learn its type. It must be called from inside a catch
    // block: with no exception active, a bare throw terminates the process.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

// A foreign key of another table that points at the one being rebuilt. RebuildTable fills in the
// names first, and reads the rest of the definition from the other table later.
struct TReferencingKey {
    WideString TableName;
    std::unique_ptr<TQVLForeignKeyDef> Def = std::make_unique<TQVLForeignKeyDef>();
};

} // namespace

// Prepares the same writable, exclusive cursor as StructureOperation but raises no flag and makes
// no read-only check. Callers raise their flag first and keep it longer than the cursor.
std::unique_ptr<TQVLCursor> TQVLTable::StructureCursor(int32_t Code, bool View) {
    std::unique_ptr<TQVLCursor> cursor = MakeTableCursor(View);
    if (cursor == nullptr) throw EQVLException(Code, msg::DSCannotCreateCursor);
    cursor->FSession = FDatabase->GetHandle();
    cursor->FTableName = FTableName;
    cursor->FTemporary = FTemporary;
    cursor->FInMemory = FInMemory;
    cursor->FReadOnly = false;
    cursor->FExclusive = true;
    return cursor;
}

void TQVLTable::RebuildRename(TQVLTable& Table, const WideString& NewName) {
    Table.RenameTable(NewName);
}

void TQVLTable::CheckAddedLongValueKeys(TQVLTable& Target, const WideString& TableName) {
    // The engine makes the same check on the new table, which names the new table; this one
    // names the table being restructured.
    TIndexDefs& indexes = Target.IndexDefs();
    for (int32_t i = 0; i < indexes.Count(); ++i) {
        const TIndexDef* def = indexes.Items(i);
        if ((def->Options & (ixUnique | ixPrimary)) == 0) continue;
        // Compared in upper case because the kept names are stored that way.
        const WideString name = WideUpper(def->Name);
        const auto& kept = Target.FKeptIndexNames;
        if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
        size_t start = 0;
        // Splits the list at semicolons. For "A;B" the passes start at 0 and 2, giving A and B;
        // the next start is 4, past the length of 3, and the loop ends.
        while (start <= def->Fields.size()) {
            size_t end = def->Fields.find(u';', start);
            if (end == WideString::npos) end = def->Fields.size();
            const WideString field = def->Fields.substr(start, end - start);
            const TQVLAdvFieldDef* adv = Target.AdvFieldDefs().Find(field);
            if (adv != nullptr && IsBLOBAdvancedType(adv->DataType))
                throw EQVLException(11450, msg::DefUniqueIndexOnLongValue,
                                    {name, TableName, WideUpper(field)});
            start = end + 1;
        }
    }
}

// Builds a second table with the wanted structure, copies the rows and, unless a new database
// receives the result, swaps the two. Expected failures are added to Log and give False; other
// exceptions are rethrown after the component's state is restored. Log may hold text on entry, so
// success means that it has not grown.
bool TQVLTable::RebuildTable(bool Repair, AnsiString& Log, TQVLForeignKeyDefs* FKDefs,
                             TQVLDatabase* NewDatabase) {
    CheckInactive();
    const bool oldExclusive = FExclusive;
    // Kept because FTableName changes during the swap, and every way out has to leave the
    // component on this name.
    const WideString tableName = FTableName;
    const AnsiString entryLog = Log;
    const AnsiString word = Repair ? "repair" : "restructure";
    const AnsiString name = WideToAnsi(tableName);
    SetExclusive(true);
    FRepair = Repair;
    std::unique_ptr<TQVLTable> target;
    // Restores the component on each exit after this point. The table is closed before
    // SetExclusive, which refuses an active table, and the clean-up steps are quiet so they cannot
    // hide the first error.
    auto finish = [&] {
        FRepair = false;
        if (target != nullptr) Quietly([&] { target->Close(); });
        target.reset();
        FTableName = tableName;
        Quietly([&] { Close(); });
        Quietly([&] { SetExclusive(oldExclusive); });
    };
    bool result = false;
    try {
        target = std::make_unique<TQVLTable>(nullptr);
        target->SetInMemory(FInMemory);
        if (FTemporary) target->SetTemporary(true);
        // Follows SetTemporary, which puts its own session-based name in the same property.
        target->SetDatabaseName(NewDatabase != nullptr ? NewDatabase->GetDatabaseName()
                                                       : GetDatabaseName());
        target->SetSessionName(GetSessionName());
        target->SetComment(FComment);
        target->SetExclusive(true);
        if (NewDatabase != nullptr) {
            // In another database the table can have its real name at once, and no swap is needed
            // later.
            target->SetTableName(tableName);
        } else {
            // Bounded: a name is taken again only when a table of that name exists.
            for (int32_t attempt = 0; attempt < 1000; ++attempt) {
                target->SetTableName(u"TEMP_TABLE_" + tableName + u"_" +
                                     AnsiToWide(MakeUniqueName("")));
                if (!target->Exists()) break;
            }
        }
        target->FieldDefs().Clear();
        target->AdvIndexDefs().Clear();
        const WideString tempName = target->GetTableName();
        // Uses CurrentErrorText, so it may be called only from inside a catch block. The same
        // holds for fail.
        auto line = [&](std::string_view Text, bool WithTemp) {
            Log += CRLF +
                   (WithTemp ? Format(Text, {word, name, WideToAnsi(target->GetTableName())})
                             : Format(Text, {word, name})) +
                   CurrentErrorText() + CRLF;
        };
        // The target is closed before the delete, which demands an inactive table. Each step is
        // separate, so one failing does not keep the next from being tried.
        auto dropTarget = [&] {
            Quietly([&] { Close(); });
            Quietly([&] { target->Close(); });
            Quietly([&] { target->DeleteTable(true); });
        };
        // Logs a failed step, drops the new table when it exists, and ends the operation.
        auto fail = [&](std::string_view Text, bool WithTemp, bool DropTarget) {
            line(Text, WithTemp);
            if (DropTarget) dropTarget();
            finish();
            return false;
        };
        // Step 3: the structure of the new table.
        try {
            // A repair takes the structure from the stored table and has to open it. A restructure
            // takes it from the Restructure definitions, which describe what the caller wants.
            if (Repair) {
                Open();
                target->AdvFieldDefs().Assign(AdvFieldDefs());
                IndexDefsAssign(IndexDefs(), target->IndexDefs());
                // For another database the foreign keys are not created with the table; they are
                // handed to the caller when a list was supplied.
                if (NewDatabase != nullptr) {
                    if (FKDefs != nullptr) FKDefs->Assign(&ForeignKeyDefs());
                } else {
                    target->ForeignKeyDefs().Assign(&ForeignKeyDefs());
                    // A foreign key of the table to itself has to name the new table while that
                    // one is being built under its temporary name.
                    RenameReferencedTable(tableName, tempName, target->ForeignKeyDefs());
                }
                Close();
            } else {
                target->AdvFieldDefs().Assign(RestructureFieldDefs());
                IndexDefsAssign(RestructureIndexDefs(), target->IndexDefs());
                target->ForeignKeyDefs().Assign(&RestructureForeignKeyDefs());
                RenameReferencedTable(tableName, tempName, target->ForeignKeyDefs());
            }
        } catch (...) {
            line("Error - %s table '%s' failed. Cannot create structure for new table due to "
                 "error: ",
                 false);
            Quietly([&] { Close(); });
            finish();
            return false;
        }
        // The unique indexes the stored table has keep their definitions in the new one, even
        // where a new table could not have them (over BLOB or memo fields); indexes the
        // restructure adds are checked as new.
        for (int32_t i = 0; i < IndexDefs().Count(); ++i) {
            const TIndexDef* def = IndexDefs().Items(i);
            if ((def->Options & (ixUnique | ixPrimary)) != 0)
                target->FKeptIndexNames.push_back(WideUpper(def->Name));
        }
        // Not one of the logged steps: error 11450 leaves through the outer handler, which
        // restores the component and rethrows. Nothing has been created yet at this point.
        if (!Repair) CheckAddedLongValueKeys(*target, tableName);
        // Step 4.
        try {
            // If this fails no new table is dropped, unlike in the later steps, where one exists.
            target->CreateTable();
        } catch (...) {
            return fail(
                "Error - %s table '%s' failed. Cannot create temporary table '%s' due to error: ",
                true, false);
        }
        try {
            target->Open();
        } catch (...) {
            return fail(
                "Error - %s table '%s' failed. Cannot open temporary table '%s' due to error: ",
                true, true);
        }
        // The foreign keys of other tables that point at this one, read while it is open.
        std::vector<TReferencingKey> referencing;
        try {
            Open();
            for (int32_t i = 0; i < QVLConstraintDefs().Count(); ++i) {
                const TQVLConstraintDef* def = QVLConstraintDefs().GetDef(i);
                // Entries of this type stand for keys held by other tables. The table's own
                // foreign keys are other constraints and were copied with the structure.
                if (def->FConstraintType != ctFKAction) continue;
                const auto* action = static_cast<const TQVLConstraintDefForeignKeyAction*>(def);
                TReferencingKey key;
                key.TableName = action->FReferencedTableName;
                key.Def->Name = action->FReferencedFKName;
                referencing.push_back(std::move(key));
            }
        } catch (...) {
            return fail("Error - %s table '%s' failed. Cannot open source table due to error: ",
                        false, true);
        }
        // Step 5.
        if (Log == entryLog) {
            try {
                WideString copyLog;
                CopyDataSetRows(this, target.get(), true, copyLog, nullptr, true,
                                Repair ? tbopRepair : tbopRestructure);
                if (!copyLog.empty())
                    Log += Format("Error - %s table '%s' failed. Cannot copy data due to error: ",
                                  {word, name}) +
                           CRLF + WideToAnsi(copyLog) + CRLF;
            } catch (...) {
                line("Error - %s table '%s' failed. Cannot copy records to temporary table due "
                     "to error: ",
                     false);
            }
        }
        // Any trouble with the rows ends the operation here: the new table is dropped and the
        // source keeps its name and contents.
        if (Log != entryLog) {
            dropTarget();
            finish();
            return false;
        }
        // Step 7.
        try {
            target->Close();
        } catch (...) {
            return fail("Error - %s table '%s' failed. Cannot close temporary table due to error: ",
                        false, true);
        }
        if (NewDatabase == nullptr) {
            try {
                // The full definitions are read now, while the other tables still have these keys.
                // Doing it before the swap also means that a table that cannot be opened
                // exclusively stops the operation with the source unchanged.
                for (TReferencingKey& key : referencing) {
                    TQVLTable other(nullptr);
                    other.SetInMemory(FInMemory);
                    other.SetDatabaseName(GetDatabaseName());
                    other.SetSessionName(GetSessionName());
                    other.SetTableName(key.TableName);
                    other.SetExclusive(true);
                    other.Open();
                    const TQVLForeignKeyDef* found = other.ForeignKeyDefs().Find(key.Def->Name);
                    if (found == nullptr)
                        throw EQVLException(11581, msg::FKNotFound, {key.Def->Name});
                    key.Def->Assign(found);
                    other.Close();
                }
            } catch (...) {
                return fail(
                    "Error - %s table '%s' failed. Cannot recreate foreign keys referencing this "
                    "table due to error: ",
                    false, true);
            }
        }
        // Step 8: the swap. The old table moves aside, the new one takes its name, and only
        // then is the old one dropped, so the rows are always under the table's own name or
        // under both; a failed second rename moves the old table back.
        Close();
        if (NewDatabase == nullptr) {
            const WideString aside =
                u"TEMP_OLD_" + tableName + u"_" + AnsiToWide(MakeUniqueName(""));
            try {
                RebuildRename(*this, aside);
            } catch (...) {
                // The source still has its own name, so dropping the new table brings everything
                // back to the start.
                FTableName = tableName;
                return fail("Error - %s table '%s' failed. Cannot delete table due to error: ",
                            false, true);
            }
            try {
                RebuildRename(*target, tableName);
            } catch (...) {
                // Logged before the move back is tried, so the text is that of the rename that
                // failed.
                line("Error - %s table '%s' failed. Cannot rename temporary table '%s' due to "
                     "error: ",
                     true);
                try {
                    FTableName = aside;
                    RebuildRename(*this, tableName);
                } catch (...) {
                    // Neither rename worked. Both tables are left in place, the old one under its
                    // aside name and the new one under its temporary name, so the rows are not
                    // lost.
                    return fail(
                        "Error - %s table '%s' failed. Cannot rename temporary table '%s' due "
                        "to error: ",
                        true, false);
                }
                FTableName = tableName;
                // The old table has its name again, so the new one is no longer needed.
                dropTarget();
                finish();
                return false;
            }
            // From here on the swap stands. A failure to drop the old table or to restore a
            // foreign key is logged and gives False, but the table under this name is already the
            // rebuilt one.
            try {
                FTableName = aside;
                DeleteTable(true);
            } catch (...) {
                line("Error - %s table '%s' failed. Cannot delete table due to error: ", false);
            }
            FTableName = tableName;
            // The keys of other tables were dropped with the old table: they come back under
            // their own names, referencing the new table.
            try {
                for (TReferencingKey& key : referencing) {
                    TQVLTable other(nullptr);
                    other.SetInMemory(FInMemory);
                    other.SetDatabaseName(GetDatabaseName());
                    other.SetSessionName(GetSessionName());
                    other.SetTableName(key.TableName);
                    // The other table stays closed, as AddForeignKey requires an inactive
                    // component and opens a cursor itself.
                    key.Def->ReferencedTableName = tableName;
                    other.AddForeignKey(*key.Def);
                }
            } catch (...) {
                line("Error - %s table '%s' failed. Cannot recreate foreign keys referencing this "
                     "table due to error: ",
                     false);
            }
        }
        // Compared with the text on entry, not with an empty string, so a log shared by several
        // operations does not count against this one.
        result = Log == entryLog;
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return result;
}

bool TQVLTable::RestructureTable(AnsiString& Log) {
    return RebuildTable(false, Log, nullptr, nullptr);
}

bool TQVLTable::RestructureTable() {
    // The text is dropped, so the caller learns from False that something failed but not what.
    AnsiString log;
    return RestructureTable(log);
}

bool TQVLTable::RepairTable(AnsiString& Log, bool UseLowLevelTableAccess,
                            TQVLDatabase* NewDatabase, TQVLForeignKeyDefs* FKDefs) {
    // The ordinary repair opens the table and rebuilds it through datasets. The low-level one
    // leaves the work to the cursor's RepairTable, without opening this component.
    if (!UseLowLevelTableAccess) return RebuildTable(true, Log, FKDefs, NewDatabase);
    CheckInactive();
    RequireTableName();
    TUseFlagScope flag(*this, dbfTable);
    std::unique_ptr<TQVLCursor> cursor = StructureCursor(11166, true);
    std::unique_ptr<TQVLConstraintDefs> constraints;
    if (FKDefs != nullptr) constraints = std::make_unique<TQVLConstraintDefs>();
    const bool result = cursor->RepairTable(
        Log, NewDatabase != nullptr ? NewDatabase->GetHandle() : nullptr, constraints.get());
    // FKDefs is replaced only when the repair found constraints; otherwise the caller's list stays
    // as it was.
    if (constraints != nullptr && constraints->Count() > 0)
        QVLConstraintDefsToForeignKeyDefs(*constraints, *FKDefs, true);
    return result;
}

bool TQVLTable::RepairTable(bool UseLowLevelTableAccess) {
    AnsiString log;
    return RepairTable(log, UseLowLevelTableAccess, nullptr, nullptr);
}

void TQVLTable::RenameField(const WideString& FieldName, const WideString& NewFieldName) {
    CheckInactive();
    TUseFlagScope flag(*this, dbfTable);
    std::unique_ptr<TQVLCursor> cursor = StructureCursor(10959, true);
    cursor->RenameField(FieldName, NewFieldName);
}

void TQVLTable::AddForeignKey(const TQVLForeignKeyDef& ForeignKeyDef) {
    CheckInactive();
    // Checked before the flag and cursor, so a missing table is reported by name.
    if (!Exists()) DatabaseErrorFmt(msg::DSTableNotExists, {WideToAnsi(FTableName)});
    TUseFlagScope flag(*this, dbfTable);
    std::unique_ptr<TQVLCursor> cursor = StructureCursor(11580, true);
    TQVLConstraintDefForeignKey constraint;
    ForeignKeyDefToQVLConstraintDef(ForeignKeyDef, constraint);
    // Opened without expected definitions, unlike in OpenTableCursor, and with its fields set up
    // before the constraint is added. DeleteConstraint prepares its cursor in the same way.
    cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
    cursor->InternalInitFieldDefs();
    cursor->AddForeignKey(&constraint);
}

void TQVLTable::DeleteConstraint(const WideString& Name, bool Cascade) {
    CheckInactive();
    if (!Exists()) DatabaseErrorFmt(msg::DSTableNotExists, {WideToAnsi(FTableName)});
    TUseFlagScope flag(*this, dbfTable);
    std::unique_ptr<TQVLCursor> cursor = StructureCursor(11579, true);
    cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
    cursor->InternalInitFieldDefs();
    cursor->DeleteConstraint(Name, Cascade, false);
}

template <typename TStep> void TQVLTable::IndexOperation(int32_t Code, TStep Step) {
    // Refreshed first because AddIndex looks its field names up in these definitions inside the
    // step.
    FieldDefs().Update();
    const bool oldExclusive = FExclusive;
    TUseFlagScope flag(*this, dbfIndexDefs);
    // An open table uses its own cursor and must be exclusive, unless it is in memory or
    // temporary. A closed one gets a private cursor for the step.
    if (Active()) {
        CheckBrowseMode();
        if (!FInMemory && !FTemporary && !FExclusive)
            throw EQVLException(Code, msg::DSTableNotExclusive, {FTableName});
        Step(*Handle());
        return;
    }
    // OpenTableCursor copies this member to the cursor, so it is raised just for the operation and
    // put back on both paths.
    FExclusive = true;
    try {
        std::unique_ptr<TQVLCursor> cursor = OpenTableCursor();
        Step(*cursor);
    } catch (...) {
        FExclusive = oldExclusive;
        throw;
    }
    FExclusive = oldExclusive;
}

void TQVLTable::AddIndex(const WideString& Name, const WideString& Fields, TIndexOptions Options,
                         const WideString& DescFields, const WideString& CaseInsFields) {
    if (Name.empty()) throw EQVLException(20046, msg::InvalidIndexName, {WideString()});
    if (Fields.empty()) throw EQVLException(20047, msg::CannotFindIndexField, {WideString()});
    IndexOperation(11617, [&](TQVLCursor& c) {
        TQVLIndexDef def;
        FillQVLIndexDef(def, Name, Fields, &AdvFieldDefs(), &FieldDefs(), CaseInsFields,
                        DescFields, Options);
        c.AddIndex(&def);
    });
    // Makes the next use read the definitions again. It is reached only when the operation
    // succeeded, as are the same lines in the two delete methods.
    IndexDefs().Updated = false;
}

void TQVLTable::DeleteIndex(const WideString& Name) {
    IndexOperation(11618, [&](TQVLCursor& c) { c.DeleteIndex(Name); });
    IndexDefs().Updated = false;
}

void TQVLTable::DeleteAllIndexes() {
    IndexOperation(11619, [&](TQVLCursor& c) { c.DeleteAllIndexes(); });
    IndexDefs().Updated = false;
}

// True for a closed table called "TABLES" in any letter case, provided the database holds no
// ordinary table of that name.
bool TQVLTable::IsSystemTable() {
    return !Active() && !Exists() && WideUpperCase(FTableName) == u"TABLES";
}

// ---- Saving, loading, import and export -------------------------------------------------------

namespace {

// The ANSI name wins when both are given; the Unicode name is used when the first is empty.
std::string OSFileName(const AnsiString& FileName, const WideString& FileNameUnicode) {
    return !FileName.empty() ? AnsiToOSFileName(FileName) : WideToUtf8(FileNameUnicode);
}

} // namespace

// Writes to a temporary file beside the target and renames it over the target once complete. A
// failed save thus leaves an existing file as it was, and the partial one is removed.
void SaveToFileSafely(const AnsiString& FileName, const WideString& FileNameUnicode,
                      const std::function<void(TQVLStream&)>& Write) {
    const std::string target = OSFileName(FileName, FileNameUnicode);
    // Built from the full target name, so both files are in the same directory: rename replaces a
    // file in one step only within one file system.
    const std::string temp = target + "." + MakeUniqueName("QVLSAVE_") + ".tmp";
    try {
        {
            TQVLFileStream stream(Utf8ToWide(temp), fmCreate);
            Write(stream);
            // Flushed to disk before the rename, so that after a crash the target's name does not
            // refer to data that was still in memory.
            if (::fsync(stream.GetHandle()) != 0)
                throw EQVLException(50660, msg::DSSaveFileFailed,
                                    {target, std::string(std::strerror(errno))});
        }
        // Runs after the inner block has closed the stream, so everything is written and the
        // handle released.
        if (std::rename(temp.c_str(), target.c_str()) != 0)
            throw EQVLException(50660, msg::DSSaveFileFailed,
                                {target, std::string(std::strerror(errno))});
    } catch (...) {
        std::remove(temp.c_str());
        throw;
    }
}

// Other processes may read the file during the load but not write to it, as a change halfway would
// mix two versions.
std::unique_ptr<TQVLStream> OpenFileForLoading(const AnsiString& FileName,
                                               const WideString& FileNameUnicode) {
    if (!FileName.empty())
        return std::make_unique<TQVLFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
    return std::make_unique<TQVLFileStream>(FileNameUnicode, fmOpenRead | fmShareDenyWrite);
}

void TQVLTable::SaveTableToStream(TQVLStream& Stream, TCompressionAlgorithm CompressionAlgorithm,
                                  uint8_t CompressionMode, int32_t BlockSize) {
    CheckInactive();
    TUseFlagScope flag(*this, dbfTable);
    std::unique_ptr<TQVLCursor> cursor = StructureCursor(10924, true);
    cursor->SaveTableToStream(Stream, CompressionAlgorithmToQVL(CompressionAlgorithm),
                              CompressionMode, BlockSize, false, false);
}

void TQVLTable::LoadTableFromStream(TQVLStream& Stream) {
    CheckInactive();
    TUseFlagScope flag(*this, dbfTable);
    std::unique_ptr<TQVLCursor> cursor = StructureCursor(10923, true);
    cursor->LoadTableFromStream(Stream);
    // The load may have settled on another name than the one set before, so the component follows
    // the cursor.
    FTableName = cursor->FTableName;
}

void TQVLTable::SaveTableToFile(const AnsiString& FileName,
                                TCompressionAlgorithm CompressionAlgorithm,
                                uint8_t CompressionMode, int32_t BlockSize,
                                const WideString& FileNameUnicode) {
    SaveToFileSafely(FileName, FileNameUnicode, [&](TQVLStream& Stream) {
        SaveTableToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize);
    });
}

void TQVLTable::LoadTableFromFile(const AnsiString& FileName, const WideString& FileNameUnicode) {
    std::unique_ptr<TQVLStream> stream = OpenFileForLoading(FileName, FileNameUnicode);
    LoadTableFromStream(*stream);
}

// For work on the database as a whole: opens it, runs the step and closes it on both paths. The
// component itself must be inactive and its table name is not used.
template <typename TStep> void TQVLTable::OnDatabase(int32_t Code, TStep Step) {
    CheckInactive();
    TQVLDatabase* db = OpenDatabase();
    if (db == nullptr) throw EQVLException(Code, msg::NilPointerOccured);
    try {
        Step(*db);
    } catch (...) {
        CloseDatabase(db);
        throw;
    }
    CloseDatabase(db);
}

void TQVLTable::SaveTablesToStream(const TQVLWideStringList* TableList, TQVLStream& Stream,
                                   TCompressionAlgorithm CompressionAlgorithm,
                                   uint8_t CompressionMode, int32_t BlockSize) {
    OnDatabase(11608, [&](TQVLDatabase& Db) {
        Db.SaveTablesToStream(TableList, Stream, CompressionAlgorithm, CompressionMode,
                              BlockSize);
    });
}

void TQVLTable::SaveAllTablesToStream(TQVLStream& Stream,
                                      TCompressionAlgorithm CompressionAlgorithm,
                                      uint8_t CompressionMode, int32_t BlockSize) {
    OnDatabase(11340, [&](TQVLDatabase& Db) {
        Db.SaveAllTablesToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize);
    });
}

void TQVLTable::LoadAllTablesFromStream(TQVLStream& Stream) {
    OnDatabase(11341, [&](TQVLDatabase& Db) { Db.LoadAllTablesFromStream(Stream); });
}

void TQVLTable::SaveTablesToFile(const TQVLWideStringList* TableList, const AnsiString& FileName,
                                 TCompressionAlgorithm CompressionAlgorithm,
                                 uint8_t CompressionMode, int32_t BlockSize,
                                 const WideString& FileNameUnicode) {
    SaveToFileSafely(FileName, FileNameUnicode, [&](TQVLStream& Stream) {
        SaveTablesToStream(TableList, Stream, CompressionAlgorithm, CompressionMode, BlockSize);
    });
}

void TQVLTable::SaveAllTablesToFile(const AnsiString& FileName,
                                    TCompressionAlgorithm CompressionAlgorithm,
                                    uint8_t CompressionMode, int32_t BlockSize,
                                    const WideString& FileNameUnicode) {
    SaveToFileSafely(FileName, FileNameUnicode, [&](TQVLStream& Stream) {
        SaveAllTablesToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize);
    });
}

void TQVLTable::LoadAllTablesFromFile(const AnsiString& FileName,
                                      const WideString& FileNameUnicode) {
    std::unique_ptr<TQVLStream> stream = OpenFileForLoading(FileName, FileNameUnicode);
    LoadAllTablesFromStream(*stream);
}

// Creates this table with the source's structure and copies the rows. A failed creation or row
// errors are logged and give False, while an exception during the copy closes the table and is
// rethrown.
bool TQVLTable::ImportTable(TDataSet* SourceTable, AnsiString& Log) {
    const AnsiString entryLog = Log;
    CheckInactive();
    IndexDefs().Clear();
    FieldDefs().Clear();
    AdvIndexDefs().Clear();
    AdvFieldDefs().Clear();
    ForeignKeyDefs().Clear();
    // A source of the same family hands over its advanced definitions, from which the plain ones
    // follow. Other sources offer just plain field definitions, and AdvFieldDefs stays empty so
    // that CreateTable derives it.
    if (auto* source = dynamic_cast<TQVLDataSet*>(SourceTable)) {
        AssignDefinitions(source);
        AdvFieldDefsToFieldDefs(AdvFieldDefs(), FieldDefs());
    } else {
        FieldDefs().Assign(&SourceTable->FieldDefs());
        for (int32_t i = 0; i < FieldDefs().Count(); ++i) {
            TFieldDef* def = FieldDefs().Items(i);
            // Maps field types of foreign sources to ones used for the new table. BCD becomes a
            // float and loses its size, and the two Oracle large-object types become an ordinary
            // blob and memo.
            switch (def->DataType) {
            case ftBCD:
                def->DataType = ftFloat;
                def->Size = 0;
                break;
            case ftString:
                def->DataType = ftFixedChar;
                break;
            case ftOraBlob:
                def->DataType = ftBlob;
                break;
            case ftOraClob:
                def->DataType = ftMemo;
                break;
            default:
                break;
            }
        }
    }
    try {
        CreateTable();
    } catch (const std::exception& e) {
        Log += Format("Error importing table. Cannot create table due to error: %s", {e.what()}) +
               CRLF;
        return false;
    }
    Open();
    if (Handle() == nullptr) throw EQVLException(10259, msg::NilPointerOccured);
    WideString copyLog;
    try {
        CopyDataSetRows(SourceTable, this, false, copyLog, nullptr, true, tbopImport);
    } catch (...) {
        // The same precaution as on the normal path below: a temporary table stays in existence
        // when its cursor closes after a failed copy.
        if (FTemporary && Handle() != nullptr) Handle()->FCreateTableStarted = true;
        Quietly([&] { Close(); });
        throw;
    }
    if (!copyLog.empty())
        Log += Format("Error importing table. Cannot copy data due to error: %s",
                      {WideToAnsi(copyLog)}) +
               CRLF;
    // Closing the cursor that created a temporary table would drop it.
    if (FTemporary && Handle() != nullptr) Handle()->FCreateTableStarted = true;
    Close();
    return Log == entryLog;
}

bool TQVLTable::ImportTable(TDataSet* SourceTable) {
    AnsiString log;
    return ImportTable(SourceTable, log);
}

bool TQVLTable::ExportTable(TDataSet* DestinationTable,
                            const std::function<void()>& CreateTablePointer, AnsiString& Log) {
    const AnsiString entryLog = Log;
    const bool wasOpen = Active();
    // Closed first because its definitions are about to be replaced and the callback may create
    // its table anew.
    DestinationTable->Close();
    TBookmark bookmark;
    // Taken before the close, while there is still a current row to remember.
    if (wasOpen) bookmark = GetBookmark();
    Close();
    Open();
    // The table goes back to its position, or is closed again, on every path.
    auto restore = [&] {
        if (wasOpen) {
            Quietly([&] {
                if (!Active()) Open();
                if (!bookmark.empty()) GotoBookmark(bookmark);
            });
        } else {
            Quietly([&] { Close(); });
        }
    };
    try {
        if (Handle() == nullptr) throw EQVLException(10262, msg::NilPointerOccured);
        // The destination gets the structure before the callback runs, so CreateTablePointer can
        // create the table from it. An empty callback means the table already exists.
        if (auto* dest = dynamic_cast<TQVLDataSet*>(DestinationTable))
            dest->AdvFieldDefs().Assign(AdvFieldDefs());
        else
            DestinationTable->FieldDefs().Assign(&FieldDefs());
        try {
            if (CreateTablePointer) CreateTablePointer();
        } catch (const std::exception& e) {
            Log += Format("Error exporting table. Cannot create table due to error: %s",
                          {e.what()}) +
                   CRLF;
            restore();
            return false;
        }
        try {
            DestinationTable->Open();
        } catch (const std::exception& e) {
            Log += Format("Error exporting table. Cannot open destination table due to error: %s",
                          {e.what()}) +
                   CRLF;
            restore();
            return false;
        }
        WideString copyLog;
        // Row errors arrive in copyLog and make the result False, but rows already copied stay in
        // the destination.
        CopyDataSetRows(this, DestinationTable, true, copyLog, nullptr, true, tbopExport);
        if (!copyLog.empty())
            Log += Format("Error exporting table. Cannot copy data due to error: %s",
                          {WideToAnsi(copyLog)}) +
                   CRLF;
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return Log == entryLog;
}

bool TQVLTable::ExportTable(TDataSet* DestinationTable,
                            const std::function<void()>& CreateTablePointer) {
    AnsiString log;
    return ExportTable(DestinationTable, CreateTablePointer, log);
}

// Returns the script text made by the cursor. A closed table is opened for the call and closed
// again on both paths; an open one stays open and has its definitions refreshed first.
WideString TQVLTable::ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
                                       bool ExportIndexes, bool AddDropIndexCommand,
                                       bool ExportData, bool ExportBLOBFields,
                                       bool UseBracketsForNames, bool ExportForeignKeys) {
    const bool wasOpen = Active();
    if (wasOpen) {
        FieldDefs().Update();
        IndexDefs().Update();
    } else {
        Open();
    }
    WideString result;
    try {
        result = Handle()->ExportTableToSQL(ExportStructure, AddDropTableCommand, ExportIndexes,
                                            AddDropIndexCommand, ExportData, ExportBLOBFields,
                                            UseBracketsForNames, ExportForeignKeys);
    } catch (...) {
        if (!wasOpen) Quietly([&] { Close(); });
        throw;
    }
    if (!wasOpen) Close();
    return result;
}

} // namespace qvl
