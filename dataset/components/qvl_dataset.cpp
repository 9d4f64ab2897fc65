/*
 * Ties the framework's dataset to an engine cursor. Opening takes the database through a use flag,
 * obtains the cursor in FHandle, derives the definitions from it and binds the fields; closing
 * undoes this. While open, the framework's buffers are lent to the cursor, which fills them; each
 * carries a record ID and a flag byte at the cursor's bookmark offset, and a move writes such an
 * ID into the cursor and reads from there. A cursor lent through FExternalHandle is used but not
 * deleted on closing. Queries keep definitions and plain default fields for the next open, tables
 * derive them anew.
 */
#include "dataset/components/qvl_dataset.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "core/constants.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/definition_conversions.h"
#include "dataset/components/session.h"
#include "engines/temporary/kept_rows_cursor.h"
#include "storage/table/database_data.h"
#include "platform/endian.h"

namespace qvl {

namespace {

// Four bytes of page number and two bytes of item number, both little-endian.
constexpr int32_t BookmarkIDSize = 6;
// The record ID and the flag byte that follows it at offset 6.
constexpr int32_t DataSetBookmarkSize = 7;
constexpr int32_t PageHeaderBytes = 21;
constexpr int32_t LargestPageSize = 65535;

// The text is the same for every caller, so the code is what tells one failed check from another.
[[noreturn]] void NilPointer(int32_t Code) {
    throw EQVLException(Code, msg::NilPointerOccured);
}

// A signed 64-bit engine number that must fit 32 bits.
int32_t Fit32(int64_t Value) {
    // Raises instead of cutting off the high bits. GetRecordCount and GetRecNo catch this and
    // answer 0 and -1.
    if (Value > std::numeric_limits<int32_t>::max() || Value < std::numeric_limits<int32_t>::min())
        throw EIntOverflow();
    return static_cast<int32_t>(Value);
}

} // namespace

// ---- Construction -----------------------------------------------------------------------------

TQVLDataSet::TQVLDataSet(TComponent* AOwner)
    : TDataSet(AOwner),
      FQVLConstraintDefs(std::make_unique<TQVLConstraintDefs>()),
      FQVLFieldDefs(std::make_unique<TQVLFieldDefs>()),
      FAdvIndexDefs(std::make_unique<TQVLIndexDefs>()),
      FAdvFieldDefs(std::make_unique<TQVLAdvFieldDefs>()),
      FForeignKeyDefs(std::make_unique<TQVLForeignKeyDefs>()),
      FRestructureIndexDefs(std::make_unique<TIndexDefs>()),
      FRestructureFieldDefs(std::make_unique<TQVLAdvFieldDefs>()),
      FRestructureForeignKeyDefs(std::make_unique<TQVLForeignKeyDefs>()) {
    FLogComponent = this;
}

TQVLDataSet::~TQVLDataSet() {
    // Goes first, while the cursor that may still point at the copy exists.
    FreeEditCopy();
    CloseForDestroy();
    // Flags other than the open cursor's may still hold the database.
    Quietly([&] {
        for (int32_t flag = 0; flag < 16; ++flag)
            if (FlagSet(flag)) SetUseFlag(flag, false);
    });
    // A cursor can be left over when closing failed part of the way.
    if (FHandle != nullptr) Quietly([&] { ReleaseCursor(); });
    // Fields set aside by InternalClose are detached from the dataset, so they have to be deleted
    // here.
    FreeKeptFields();
    FreeSpareBuffers();
}

void TQVLDataSet::FreeEditCopy() noexcept {
    if (FEditRecordBuffer == nullptr) return;
    // The cursor may still point at the copy (a refused post leaves it so): not after this.
    if (FHandle != nullptr && FHandle->FEditRecordBuffer == FEditRecordBuffer)
        FHandle->FEditRecordBuffer = nullptr;
    // With a cursor the copy is freed through it; once the cursor is gone, the shared memory
    // manager takes the block directly. Either way a failure is swallowed, since the destructor
    // comes through here.
    if (FHandle != nullptr)
        Quietly([&] { FHandle->FreeRecordBuffer(FEditRecordBuffer); });
    else
        Quietly([&] { SharedMemoryManager().FreeAndNilMem(FEditRecordBuffer); });
    FEditRecordBuffer = nullptr;
}

// ---- Properties -------------------------------------------------------------------------------

AnsiString TQVLDataSet::GetCurrentVersion() const {
    return GetComponentVersionText();
}

// While the component is being loaded the name is stored unchecked. Later a change needs a closed
// dataset that holds no database.
void TQVLDataSet::SetDatabaseName(const AnsiString& Value) {
    if (IsLoading()) {
        FDatabaseName = Value;
    } else if (Value != FDatabaseName) {
        CheckInactive();
        // A closed dataset may still hold its database through another use flag, such as the
        // provider's. Renaming then would leave FDatabase and the name apart.
        if (FDatabase != nullptr) DatabaseError(msg::DSDataSetOpenDatabase, this);
        FDatabaseName = Value;
        DataEvent(dePropertyChange, 0);
    }
    if (FDatabase != nullptr) FCaseInsensitive = FDatabase->GetCaseInsensitive();
}

void TQVLDataSet::SetSessionName(const AnsiString& Value) {
    CheckInactive();
    FSessionName = Value;
    DataEvent(dePropertyChange, 0);
}

void TQVLDataSet::SetInMemory(bool Value) {
    CheckInactive();
    if (Value != FInMemory) {
        FInMemory = Value;
        // Switching on also sets the database name; switching off leaves the name as it is.
        if (Value) SetDatabaseName("MEMORY");
    }
    if (FDatabase != nullptr) FCaseInsensitive = FDatabase->GetCaseInsensitive();
}

// An open cursor is told at once, so the setting also reaches a dataset that is already open.
void TQVLDataSet::SetCaseInsensitive(bool Value) {
    FCaseInsensitive = Value;
    if (FHandle != nullptr) FHandle->SetCaseInsensitive(Value);
}

// The session of the held database comes first, then the one found by name, then the default
// session, so an unknown name does not fail here.
TQVLSession* TQVLDataSet::DBSession() const {
    if (FDatabase != nullptr && FDatabase->GetSession() != nullptr) return FDatabase->GetSession();
    if (TQVLSessionList* list = SessionList())
        if (TQVLSession* s = list->FindSession(FSessionName)) return s;
    return GetDefaultSession();
}

TQVLBaseSession* TQVLDataSet::GetBaseSession() const {
    return FDatabase != nullptr ? FDatabase->GetHandle() : nullptr;
}

// ---- Database flags ---------------------------------------------------------------------------

TQVLDatabase* TQVLDataSet::OpenDatabase() {
    // There is no session list before the engine is initialised, and without it no session can be
    // found by name.
    TQVLSessionList* list = SessionList();
    if (list == nullptr) throw EQVLException(20007, msg::EngineNotInitialized);
    return list->GetSessionByName(FSessionName)
        ->AcquireDatabase(FDatabaseName, FInMemory, Owner(), FTemporary);
}

void TQVLDataSet::CloseDatabase(TQVLDatabase* Database) {
    if (Database == nullptr) return;
    // A database that belongs to no session is left alone.
    if (TQVLSession* s = Database->GetSession()) s->CloseDatabase(Database);
}

// The sixteen flags work as a set of holders of one database: the first flag set acquires it, the
// last one cleared releases it. With dbfOpened and dbfProvider both set, closing the dataset
// clears just the first and the database stays.
void TQVLDataSet::SetUseFlag(int32_t Flag, bool Value) {
    if (Flag < 0 || Flag > 15) return;
    const uint16_t bit = static_cast<uint16_t>(1u << Flag);
    if (Value) {
        if ((FDBFlags & bit) != 0) return;
        // Another flag already holds the database, so this one joins it.
        if (FDBFlags != 0) {
            FDBFlags |= bit;
            return;
        }
        // Must come before OpenDatabase, which looks in the named session and would otherwise miss
        // a component still listed in the default one.
        MoveNamesakeToItsSession();
        TQVLDatabase* db = OpenDatabase();
        if (db == nullptr)
            throw EQVLException(11245, msg::DataSetCannotOpenDatabase, {FDatabaseName});
        FDatabase = db;
        db->AddDataSet(this);
        // Set last: when the steps above throw, no flag claims a database that was not obtained.
        FDBFlags |= bit;
        return;
    }
    if ((FDBFlags & bit) == 0) return;
    FDBFlags &= static_cast<uint16_t>(~bit);
    if (FDBFlags != 0) return;
    TQVLDatabase* db = FDatabase;
    // The member is cleared before the release, so that code reached from the calls below does not
    // find a database on its way out through this dataset.
    FDatabase = nullptr;
    if (db != nullptr) {
        if (!FIsTable) DetachEngineSessionOfGoneDatabase(*db);
        db->RemoveDataset(this);
        CloseDatabase(db);
    }
}

// Looks the database up in the engine's list of open databases and detaches the session when it is
// no longer there. Remote databases have no entry to look for and are skipped.
void TQVLDataSet::DetachEngineSessionOfGoneDatabase(TQVLDatabase& Database) {
    TQVLBaseSession* session = Database.GetHandle();
    if (session == nullptr || !Database.GetLocalDatabase()) return;
    {
        // The list is shared, so it is locked for the lookup; the lock ends with this block,
        // before the session is touched.
        TQVLDatabaseDataListLock lock;
        const TQVLDatabaseData* data =
            Database.GetInMemory()
                ? FindDatabaseData(true, false, Database.GetDatabaseName(), {})
            : Database.GetTemporary()
                ? FindDatabaseData(false, true, Database.GetDatabaseName(), {})
                : FindDatabaseData(false, false, Database.GetDatabaseFileNameAnsi(),
                                   Database.GetDatabaseFileNameUnicode());
        if (data != nullptr) return;
    }
    // The database went while the query ran (the query dropped it): the engine session lets go
    // of it without a disconnect, which would reach the freed database, and is freed as any
    // other when the component closes.
    session->CloseLocalSessionWithoutDatabase();
}

// When the default session holds a database component of this name and the named session has none,
// that component is moved over, so the dataset opens the existing one instead of a second.
void TQVLDataSet::MoveNamesakeToItsSession() {
    if (FSessionName.empty() || FDatabaseName.empty()) return;
    TQVLSessionList* list = SessionList();
    TQVLSession* def = GetDefaultSession();
    if (list == nullptr || def == nullptr) return;
    TQVLSession* named = list->FindSession(FSessionName);
    // Nothing to do when the named session is unknown, is the default one itself or already knows
    // the database.
    if (named == nullptr || named == def ||
        named->LookupDatabase(FDatabaseName, FInMemory, this, FTemporary) != nullptr)
        return;
    if (TQVLDatabase* namesake = def->LookupDatabase(FDatabaseName, FInMemory, this, FTemporary))
        namesake->JoinNamedSession();
}

void TQVLDataSet::CloseAndDetach() {
    Close();
}

// ---- Opening and closing ----------------------------------------------------------------------

TQVLCursor* TQVLDataSet::ObtainCursor() {
    // The base has no cursor of its own. Unless a descendant supplies one or an external handle is
    // set, OpenCursor raises 20001.
    return nullptr;
}

// Deletes the dataset's own cursor; an external one belongs to someone else and is merely
// forgotten.
void TQVLDataSet::ReleaseCursor() {
    if (FHandle != nullptr && FHandle != FExternalHandle) {
        FHandle->FSettingProjection = false;
        TQVLCursor* own = FHandle;
        // Cleared before the delete, so that code run by the cursor's destructor cannot reach it
        // through the dataset.
        FHandle = nullptr;
        delete own;
    }
    FHandle = nullptr;
}

// Drops the pointer without deleting the cursor: whoever calls this must already have taken it
// over.
void TQVLDataSet::ResetHandle() {
    InternalClose();
    FHandle = nullptr;
}

// Hands the open cursor to the caller, who then owns it; the dataset lets go of fields and buffers
// but does not free the cursor.
std::unique_ptr<TQVLCursor> TQVLDataSet::TakeHandle() {
    if (FHandle == nullptr) return nullptr;
    std::shared_ptr<void> keeper;
    // Taken while the dataset still has the database, and moved into the cursor below, so that the
    // database stays in use as long as the cursor lives. An external cursor gets none.
    if (FDatabase != nullptr && FHandle != FExternalHandle) keeper = FDatabase->KeepInUse();
    std::unique_ptr<TQVLCursor> cursor(FHandle);
    ResetHandle();
    // The cursor outlives its tie to this dataset and must not call back into it.
    cursor->Dataset = nullptr;
    if (keeper) cursor->FSessionKeeper = std::move(keeper);
    return cursor;
}

// Acquires the database, then the cursor, then lets the framework open on it. With InfoQuery both
// are given back at once and just the definitions remain.
void TQVLDataSet::OpenCursor(bool InfoQuery) {
    FDeleteRecordFlag = false;
    SetUseFlag(dbfOpened, true);
    try {
        // A read-only database makes the dataset read-only as well; nothing here resets this
        // later.
        if (FDatabase != nullptr && FDatabase->GetReadOnly()) FReadOnly = true;
        // A handle already set is kept, which is how ApplyProjection reopens on the same cursor.
        if (FHandle == nullptr) FHandle = FExternalHandle != nullptr ? FExternalHandle : ObtainCursor();
        if (FHandle == nullptr) throw EQVLException(20001, msg::DataSetCannotCreateHandle);
        TDataSet::OpenCursor(InfoQuery);
        if (InfoQuery) {
            // The definitions of a closed dataset: the cursor is not kept.
            ReleaseCursor();
            if (FExternalHandle == nullptr) SetUseFlag(dbfOpened, false);
        }
    } catch (...) {
        // Undone in reverse order: the cursor goes while the database is still held. With an
        // external handle the flag stays set.
        Quietly([&] { ReleaseCursor(); });
        if (FExternalHandle == nullptr) Quietly([&] { SetUseFlag(dbfOpened, false); });
        throw;
    }
}

void TQVLDataSet::InternalInitFieldDefs() {
    // The marks are cleared first and set at the very end, so a derivation that throws halfway
    // leaves nothing that claims the definitions are usable.
    FDefinitionsCursor = nullptr;
    FDefinitionsStamp = 0;
    FDefinitionsType = nullptr;
    FieldDefs().Clear();
    if (FHandle == nullptr) return;
    GetTableDefinitions(FHandle);
    AllocateFieldValues();
    // Tables leave the mark empty and so derive their definitions at each open.
    if (!FIsTable) {
        FDefinitionsCursor = FHandle;
        NoteDefinitionsStamp(*FHandle);
    }
}

namespace {

// Every attribute a copy of the definition keeps (a copy leaves out the physical reference).
bool SameFieldDef(const TQVLFieldDef& A, const TQVLFieldDef& B) {
    if (A.GetName() != B.GetName() || A.FObjectID != B.FObjectID ||
        A.FBaseFieldType != B.FBaseFieldType || A.FAdvancedFieldType != B.FAdvancedFieldType ||
        A.FFieldSize != B.FFieldSize || A.FMemoryDataSize != B.FMemoryDataSize ||
        A.FMemoryOffset != B.FMemoryOffset || A.FDiskDataSize != B.FDiskDataSize ||
        A.FDiskOffset != B.FDiskOffset || A.FSequenceDefObjectId != B.FSequenceDefObjectId ||
        A.FBLOBCompressionAlgorithm != B.FBLOBCompressionAlgorithm ||
        A.FBLOBCompressionMode != B.FBLOBCompressionMode || A.FBLOBBlockSize != B.FBLOBBlockSize ||
        A.FAutoincIncrement != B.FAutoincIncrement ||
        A.FAutoincInitialValue != B.FAutoincInitialValue ||
        A.FAutoincMinValue != B.FAutoincMinValue || A.FAutoincMaxValue != B.FAutoincMaxValue ||
        A.FAutoincCycled != B.FAutoincCycled)
        return false;
    // A missing default object and one holding null count as the same: two such fields are equal,
    // one such field against a real default is not.
    const bool noA = A.FDefaultValue == nullptr || A.FDefaultValue->GetIsNull();
    const bool noB = B.FDefaultValue == nullptr || B.FDefaultValue->GetIsNull();
    if (noA || noB) return noA == noB;
    // The types are compared before the values, so equal-looking defaults of different types still
    // differ.
    return A.FDefaultValue->GetDataType() == B.FDefaultValue->GetDataType() &&
           A.FDefaultValue->Compare(*B.FDefaultValue, false, false, false) == cmprEqual;
}

// Compares position by position, so the same definitions in another order count as changed.
bool SameNames(const TQVLMetaObjectDefs& A, const TQVLMetaObjectDefs& B) {
    if (A.Count() != B.Count()) return false;
    for (int32_t i = 0; i < A.Count(); ++i) {
        const TQVLMetaObjectDef* a = A.GetDef(i);
        const TQVLMetaObjectDef* b = B.GetDef(i);
        if (a == nullptr || b == nullptr || a->GetName() != b->GetName() ||
            a->FObjectID != b->FObjectID)
            return false;
    }
    return true;
}

} // namespace

// Reattaches the field objects set aside at the last close when they match the new definitions by
// position in name, type and size. Returns false when there are none or one differs; the caller
// then creates fields.
bool TQVLDataSet::TakeBackKeptFields() {
    if (FKeptFields.empty()) return false;
    TFieldDefs& defs = FieldDefs();
    bool same = static_cast<int32_t>(FKeptFields.size()) == defs.Count();
    for (int32_t i = 0; same && i < defs.Count(); ++i) {
        const TFieldDef* def = defs.Items(i);
        const TField* f = FKeptFields[static_cast<size_t>(i)];
        same = f->FieldName == def->Name && f->DataType() == def->DataType &&
               FKeptFieldSizes[static_cast<size_t>(i)] == def->Size;
    }
    // One difference discards the whole set, since the fields are bound by position.
    if (!same) {
        FreeKeptFields();
        return false;
    }
    // As CreateFields makes them: what a definition says is set again, and what a caller set
    // on the fields of the last open is gone, as with fields made anew.
    for (int32_t i = 0; i < defs.Count(); ++i) {
        const TFieldDef* def = defs.Items(i);
        TField* f = FKeptFields[static_cast<size_t>(i)];
        f->Required = def->Required();
        f->ReadOnly = (def->Attributes & faReadonly) != 0;
        f->DisplayLabel.clear();
        f->OnValidate = nullptr;
        f->OnChange = nullptr;
    }
    FKeptFieldSizes.clear();
    AttachDefaultFields(FKeptFields);
    return true;
}

void TQVLDataSet::FreeKeptFields() noexcept {
    // The member is emptied before the first delete, so that no list of half-deleted fields is
    // visible meanwhile.
    std::vector<TField*> fields = std::move(FKeptFields);
    FKeptFields.clear();
    FKeptFieldSizes.clear();
    for (TField* f : fields) delete f;
}

// Tells whether the definitions of the last open still describe this cursor. Cheap tests come
// first: the same address, equal counts, an unchanged stamp; after those each definition is
// compared.
bool TQVLDataSet::KeptDefinitionsFit(TQVLCursor& Cursor) {
    if (FIsTable || FDefinitionsCursor != &Cursor) return false;
    const TQVLFieldDefs& now = Cursor.FVisibleFieldDefs;
    const TQVLFieldDefs& kept = *FQVLFieldDefs;
    if (now.Count() == 0 || now.Count() != kept.Count() ||
        FieldDefs().Count() != now.Count() || FAdvFieldDefs->Count() != now.Count())
        return false;
    // The cursor's definitions have not changed since they were derived or compared. The type
    // is asked first: the same address may hold another cursor since.
    if (FDefinitionsStamp != 0 && typeid(Cursor) == *FDefinitionsType &&
        static_cast<const TQVLKeptRowsCursor&>(Cursor).DefinitionsStamp() == FDefinitionsStamp)
        return true;
    // No usable stamp, so the fields are compared one by one, then indexes and constraints by name
    // and object ID.
    for (int32_t i = 0; i < now.Count(); ++i)
        if (!SameFieldDef(*now.GetDef(i), *kept.GetDef(i))) return false;
    const TQVLIndexDefs* indexes = Cursor.GetIndexDefs();
    if (indexes == nullptr || !SameNames(*indexes, *FAdvIndexDefs) ||
        !SameNames(Cursor.FConstraintDefs, *FQVLConstraintDefs))
        return false;
    // The comparison succeeded, so the next open can rely on the stamp and skip it.
    NoteDefinitionsStamp(Cursor);
    return true;
}

// Zero means no stamp. A cursor that does not keep rows has none and is compared in full each
// time.
void TQVLDataSet::NoteDefinitionsStamp(const TQVLCursor& Cursor) noexcept {
    const auto* rows = dynamic_cast<const TQVLKeptRowsCursor*>(&Cursor);
    FDefinitionsStamp = rows != nullptr ? rows->DefinitionsStamp() : 0;
    // The exact type is kept beside the stamp because KeptDefinitionsFit casts without a check
    // once the types agree.
    FDefinitionsType = FDefinitionsStamp != 0 ? &typeid(Cursor) : nullptr;
}

// Prepares fields, buffers and filters for a cursor that OpenCursor has already set. A failure
// while the fields are being set up releases the cursor and goes on to the caller.
void TQVLDataSet::InternalOpen() {
    if (FHandle == nullptr) return;
    try {
        FBookmarkSize = DataSetBookmarkSize;
        // Decided before anything is freed, since the kept fields are of use only while their
        // definitions fit.
        const bool kept = KeptDefinitionsFit(*FHandle);
        if (!kept) FreeKeptFields();
        if (kept) {
            // The definitions derived at the last open stand; only the value cells were freed.
            FieldDefs().Updated = true;
            IndexDefs().Updated = true;
            AllocateFieldValues();
        } else {
            FieldDefs().Updated = false;
            FieldDefs().Update();
        }
        // Needs the visible field definitions of the open cursor, as it turns index columns into
        // field numbers.
        BuildIndexFieldMap();
        FreeEditCopy();
        // Fields that already exist, such as those a caller created, take precedence and make the
        // kept ones useless.
        if (FieldCount() != 0) FreeKeptFields();
        // Default fields are reused when they match and created anew otherwise.
        if (FieldCount() == 0 && !TakeBackKeptFields()) CreateFields();
        BindFields(true);
        FVisibleTypes.clear();
        for (int32_t i = 0; i < FHandle->FVisibleFieldDefs.Count(); ++i)
            FVisibleTypes.push_back(FHandle->FVisibleFieldDefs.GetDef(i)->FAdvancedFieldType);
        FHandle->Dataset = this;
    } catch (...) {
        Quietly([&] { ReleaseCursor(); });
        throw;
    }
    // The calculated area follows the bookmark; a cursor reopened by the same dataset (a
    // projection) is not grown twice.
    FHandle->FRecordBufferSize =
        std::max(FHandle->FRecordBufferSize, FHandle->FCalculatedFieldsOffset + FCalcFieldsSize);
    // Comes after the record size was raised, so buffers made for filtering have room for the
    // calculated fields.
    if (Filtered()) ActivateFilters();
    // Only a table seeks by keys (SetKey, FindKey, ranges): a query's result needs no buffers.
    if (FIsTable) AllocateKeyBuffers();
    AfterCursorOpen();
    FInsertOrEditComplete = false;
    // The cursor starts in front of the first record, so the first fetch forward reads that one.
    FHandle->FirstPosition = true;
    FHandle->LastPosition = false;
}

void TQVLDataSet::DoSetActive(bool Value) {
    // An unposted edit or insert is dropped here, while the cursor it needs is still open.
    if (!Value && Active() && (State() == dsEdit || State() == dsInsert)) Cancel();
    TDataSet::DoSetActive(Value);
}

// Releases what belongs to one open, but neither the cursor nor the database: CloseCursor,
// ResetHandle and projection decide about those.
void TQVLDataSet::InternalClose() {
    // The values go; the cells stay for the next open of as many fields.
    EmptyFieldValues();
    FVisibleTypes.clear();
    if (FHandle != nullptr) {
        // Both kinds of buffer were allocated through the cursor and are freed while it is still
        // at hand.
        FreeEditCopy();
        FreeKeyBuffers();
    }
    BindFields(false);
    if (DefaultFields()) {
        // A query set its default fields aside for the next open of the same result; a
        // table, or a query with fields of its own kind, lets them go (BLOB fields too: they
        // carry state of their own from one open to the next).
        FreeKeptFields();
        TFieldDefs& defs = FieldDefs();
        // Plain means that each definition has exactly one data field of the same name at the same
        // position. One calculated or renamed field is enough to have all default fields
        // destroyed.
        bool plain = !FIsTable && FieldCount() == defs.Count();
        for (int32_t i = 0; plain && i < FieldCount(); ++i) {
            const TField* f = Fields(i);
            plain = f->Owner() == this && f->FieldKind == fkData &&
                    !IsBlobFieldType(f->DataType()) &&
                    f->FieldName == defs.Items(i)->Name;
        }
        if (plain) {
            // The sizes are stored beside the fields, so that TakeBackKeptFields can notice a text
            // field whose length has changed.
            for (int32_t i = 0; i < defs.Count(); ++i) FKeptFieldSizes.push_back(defs.Items(i)->Size);
            DetachDefaultFields(FKeptFields);
        } else {
            DestroyFields();
        }
    }
    // The index map describes the closed cursor; emptied, it makes GetIsIndexField answer false.
    FIndexFieldCount = 0;
    FIndexFieldMap.clear();
    FKeySize = 0;
    FIsProjectionSet = false;
}

void TQVLDataSet::CloseCursor() {
    FDeleteRecordFlag = false;
    // The link back is cut first, so that the cursor does not reach into a dataset that is being
    // closed.
    if (FHandle != nullptr) FHandle->Dataset = nullptr;
    TDataSet::CloseCursor();
    // Worked out up front, because clearing the flag below may set FDatabase to null.
    const bool remoteQuery = !FIsTable && FDatabase != nullptr && !FDatabase->GetLocalDatabase();
    if (remoteQuery) {
        // A remote query gives up the database flag before its cursor. In all other cases the
        // cursor goes first, while its database is still held.
        if (FExternalHandle == nullptr) SetUseFlag(dbfOpened, false);
        ReleaseCursor();
    } else {
        ReleaseCursor();
        if (FExternalHandle == nullptr) SetUseFlag(dbfOpened, false);
    }
    // A query keeps the definitions of its result for the next open on the same cursor.
    if (FIsTable || FDefinitionsCursor == nullptr) {
        FreeKeptFields();
        FDefinitionsCursor = nullptr;
        FDefinitionsStamp = 0;
        FDefinitionsType = nullptr;
        FAdvFieldDefs->Clear();
        FAdvIndexDefs->Clear();
    }
}

// Frees an earlier set first, so calling it twice does not leak. The first buffer becomes the
// current one.
void TQVLDataSet::AllocateKeyBuffers() {
    FreeKeyBuffers();
    for (auto& b : FKeyBuffers)
        b = FHandle->AllocateKeyRecordBuffer();
    FKeyBufferPtr = FKeyBuffers[0];
}

void TQVLDataSet::FreeKeyBuffers() noexcept {
    for (auto& b : FKeyBuffers) {
        if (b == nullptr) continue;
        // Key buffers go straight to the memory manager, so this also works when the cursor is
        // already gone.
        Quietly([&] { SharedMemoryManager().FreeAndNilMem(b); });
        b = nullptr;
    }
    FKeyBufferPtr = nullptr;
}

// Lists the field numbers of the active index in key order and adds up their sizes in memory.
// Without an active index, marked by ID -1, the map stays empty and the counts are zero.
void TQVLDataSet::BuildIndexFieldMap() {
    FIndexFieldCount = 0;
    FIndexFieldMap.clear();
    FKeySize = 0;
    if (FHandle == nullptr || FHandle->FIndexID == -1) return;
    const auto* index =
        dynamic_cast<const TQVLIndexDef*>(FHandle->FIndexDefs.GetDefByObjectId(FHandle->FIndexID));
    if (index == nullptr) return;
    for (int32_t i = 0; i < index->GetColumnCount(); ++i) {
        const WideString& name = index->GetIndexColumn(i).GetFieldName();
        const int32_t no = FHandle->FVisibleFieldDefs.GetDefNumberByName(name);
        // An index column that a projection has hidden is passed over, so the map can be shorter
        // than the index.
        if (no < 0) continue;
        // Definitions count from 0 and field numbers from 1: the definition at 0 is stored as 1,
        // which is what GetIsIndexField compares with.
        FIndexFieldMap.push_back(static_cast<uint16_t>(no + 1));
        FKeySize += FHandle->FVisibleFieldDefs.GetDef(no)->FMemoryDataSize;
    }
    FIndexFieldCount = static_cast<int32_t>(FIndexFieldMap.size());
}

bool TQVLDataSet::GetIsIndexField(const TField* Field) const {
    // Field numbers start at 1; a field with zero or less has no column behind it and cannot be in
    // the map.
    if (Field == nullptr || Field->FieldNo() <= 0) return false;
    return std::find(FIndexFieldMap.begin(), FIndexFieldMap.end(),
                     static_cast<uint16_t>(Field->FieldNo())) != FIndexFieldMap.end();
}

// ---- Definitions ------------------------------------------------------------------------------

void TQVLDataSet::GetTableDefinitions(TQVLCursor* Cursor) {
    if (Cursor == nullptr) return;
    // This engine-level copy is what KeptDefinitionsFit compares the cursor with at a later open.
    FQVLFieldDefs->Assign(Cursor->FVisibleFieldDefs);
    QVLFieldDefsToFieldDefs(Cursor->FVisibleFieldDefs, Cursor->FConstraintDefs, FieldDefs());
    QVLFieldDefsToAdvFieldDefs(Cursor->FVisibleFieldDefs, Cursor->FFieldDefs,
                               Cursor->FConstraintDefs, *FAdvFieldDefs);
    UpdateIndexDefinitions(*Cursor);
    QVLConstraintDefsToForeignKeyDefs(Cursor->FConstraintDefs, *FForeignKeyDefs, true);
    FQVLConstraintDefs->Assign(Cursor->FConstraintDefs);
    // The restructure lists start out equal to the current definitions and are overwritten each
    // time these are derived.
    FRestructureFieldDefs->Assign(*FAdvFieldDefs);
    FRestructureForeignKeyDefs->Assign(FForeignKeyDefs.get());
    FieldDefs().Updated = true;
    IndexDefs().Updated = true;
}

// The cursor's indexes pass through three lists in turn: the advanced one, the framework's and the
// restructure copy. Each is made from the one before, so the order matters.
void TQVLDataSet::UpdateIndexDefinitions(TQVLCursor& Cursor) {
    FAdvIndexDefs->Assign(*Cursor.GetIndexDefs());
    QVLIndexDefsToIndexDefs(*FAdvIndexDefs, IndexDefs());
    IndexDefsAssign(IndexDefs(), *FRestructureIndexDefs);
    IndexDefs().Updated = true;
}

void TQVLDataSet::UpdateIndexDefs() {
    // A closed dataset keeps the index definitions it has.
    if (FHandle != nullptr) UpdateIndexDefinitions(*FHandle);
}

void TQVLDataSet::IndexDefsAssign(const TIndexDefs& Source, TIndexDefs& Dest) {
    if (&Source == &Dest) return;
    // The list's own assignment copies every property, the two field lists included.
    Dest.Assign(&Source);
}

void TQVLDataSet::ClearDefinitions() {
    // Without this a query could take the emptied lists for the definitions of its last open.
    FDefinitionsCursor = nullptr;
    FDefinitionsStamp = 0;
    FDefinitionsType = nullptr;
    FieldDefs().Clear();
    IndexDefs().Clear();
    FAdvFieldDefs->Clear();
    FAdvIndexDefs->Clear();
    FForeignKeyDefs->Clear();
}

// Copies the advanced fields, the indexes and the foreign keys; the framework's own field list and
// the restructure lists are left unchanged.
void TQVLDataSet::AssignDefinitions(TQVLDataSet* Source) {
    if (Source == nullptr) return;
    FAdvFieldDefs->Assign(*Source->FAdvFieldDefs);
    IndexDefsAssign(Source->IndexDefs(), IndexDefs());
    FForeignKeyDefs->Assign(Source->FForeignKeyDefs.get());
}

// ---- Record buffers and bookmarks -------------------------------------------------------------

TRecordBuffer TQVLDataSet::AllocRecordBuffer() {
    if (FHandle == nullptr) NilPointer(10052);
    // The dataset's buffers are made together for one cursor: all of its record's size. A
    // buffer kept from the last close serves when it has that size and the cursor has made its
    // scratch buffer already (as its first record buffer would); it is cleared as a new one is.
    const int32_t size = FHandle->FRecordBufferSize;
    // Remembered because FreeRecordBuffer may run after the cursor is gone and still has to know
    // how large the buffer is.
    FBufferSize = size;
    if (!FSpareBuffers.empty() && FSpareBufferSize == size && size > 0 &&
        FHandle->FTempRecordBuffer != nullptr) {
        uint8_t* buffer = FSpareBuffers.back();
        FSpareBuffers.pop_back();
        std::memset(buffer, 0, static_cast<size_t>(size));
        return buffer;
    }
    return FHandle->AllocateRecordBuffer();
}

void TQVLDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
    if (Buffer == nullptr) return;
    // A few buffers stay for the next open (a kept statement opens its query again and again);
    // only buffers of one size are kept.
    if (FBufferSize > 0 && FSpareBuffers.size() < MaxSpareBuffers &&
        (FSpareBuffers.empty() || FSpareBufferSize == FBufferSize)) {
        // The block is about to be reused for other records, so the cursor must drop what it
        // remembers about it.
        if (FHandle != nullptr) FHandle->ForgetBuffer(Buffer);
        FSpareBuffers.push_back(Buffer);
        FSpareBufferSize = FBufferSize;
        // To the caller the buffer is gone, whether it was kept or freed.
        Buffer = nullptr;
        return;
    }
    if (FHandle != nullptr)
        FHandle->FreeRecordBuffer(Buffer);
    else
        SharedMemoryManager().FreeAndNilMem(Buffer);
    Buffer = nullptr;
}

void TQVLDataSet::FreeSpareBuffers() noexcept {
    for (uint8_t*& buffer : FSpareBuffers) {
        // Freed through a local pointer of the type the memory manager takes; the list itself is
        // emptied afterwards.
        void* block = buffer;
        Quietly([&] { SharedMemoryManager().FreeAndNilMem(block); });
    }
    FSpareBuffers.clear();
    FSpareBufferSize = 0;
}

int32_t TQVLDataSet::GetRecordSize() const {
    if (FHandle == nullptr) NilPointer(10055);
    return FHandle->FRecordSize;
}

void TQVLDataSet::ClearCalcFields(TRecordBuffer Buffer) {
    if (Buffer == nullptr) NilPointer(10039);
    // Only the calculated part is zeroed; the stored fields in front of it stay.
    if (FHandle != nullptr && FCalcFieldsSize > 0)
        std::memset(Buffer + FHandle->FCalculatedFieldsOffset, 0,
                    static_cast<size_t>(FCalcFieldsSize));
}

void TQVLDataSet::ClearAndGetCalcFields(uint8_t* RecordBuffer) {
    // Every record read comes here: a dataset without calculated fields has nothing to do.
    if (FCalcFieldsSize <= 0 && !OnCalcFields) {
        // The short way out raises the same error for a null buffer as ClearCalcFields would.
        if (RecordBuffer == nullptr) NilPointer(10039);
        return;
    }
    // Cleared before calculating, so that a field the handler leaves alone does not show the value
    // of an earlier record.
    ClearCalcFields(RecordBuffer);
    GetCalcFields(RecordBuffer);
}

void TQVLDataSet::InternalInitRecord(TRecordBuffer Buffer) {
    if (FHandle == nullptr) NilPointer(10054);
    FHandle->InternalInitRecord(Buffer, true);
}

void TQVLDataSet::InitRecord(TRecordBuffer Buffer) {
    // The framework's step initialises the image through the cursor and clears the
    // calculated area.
    TDataSet::InitRecord(Buffer);
    if (FHandle == nullptr) NilPointer(10054);
    uint8_t* bookmark = Buffer + FHandle->FBookmarkOffset;
    // Page -1 with item 0xFFFF stands for a record that is not stored yet. GetRecNo looks for this
    // ID together with the inserted flag.
    StoreLE<int32_t>(bookmark, -1);
    StoreLE<uint16_t>(bookmark + 4, 0xFFFF);
    bookmark[BookmarkIDSize] = bfInserted;
}

// The bytes 02 00 00 00 05 00 give page 2, item 5. Needs an open cursor, as the offset comes from
// there.
TQVLRecordID TQVLDataSet::BufferRecordID(const uint8_t* Buffer) const {
    const uint8_t* bookmark = Buffer + FHandle->FBookmarkOffset;
    return TQVLRecordID{LoadLE<int32_t>(bookmark), LoadLE<uint16_t>(bookmark + 4)};
}

void TQVLDataSet::GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) {
    if (Buffer == nullptr) NilPointer(10034);
    if (Data == nullptr) NilPointer(10035);
    if (FHandle == nullptr) NilPointer(10036);
    // Copies the six ID bytes; the flag byte behind them stays in the buffer.
    std::memcpy(Data, Buffer + FHandle->FBookmarkOffset, BookmarkIDSize);
}

void TQVLDataSet::SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) {
    if (FHandle == nullptr) NilPointer(10058);
    if (Buffer == nullptr) NilPointer(10061);
    // A null source leaves the record ID in the buffer as it is, whereas a missing cursor or
    // buffer raises an error.
    if (Data == nullptr) return;
    std::memcpy(Buffer + FHandle->FBookmarkOffset, Data, BookmarkIDSize);
}

TBookmarkFlag TQVLDataSet::GetBookmarkFlag(TRecordBuffer Buffer) {
    if (Buffer == nullptr) NilPointer(10059);
    if (FHandle == nullptr) NilPointer(10060);
    const uint8_t flag = Buffer[FHandle->FBookmarkOffset + BookmarkIDSize];
    // A byte outside 1 to 3, zero included, reads as a current record, so a zeroed buffer has a
    // valid flag.
    return flag >= 1 && flag <= 3 ? static_cast<TBookmarkFlag>(flag) : bfCurrent;
}

void TQVLDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
    if (FHandle == nullptr) NilPointer(10057);
    if (Buffer == nullptr) NilPointer(10061);
    // The mask keeps the stored value within 0 to 3, the range GetBookmarkFlag understands.
    Buffer[FHandle->FBookmarkOffset + BookmarkIDSize] = static_cast<uint8_t>(Value & 3);
}

// Sets the position without reading, so a record that is gone shows up at the next fetch.
void TQVLDataSet::SetCursorToBookmark(const uint8_t* Bookmark) {
    FHandle->CurrentRecordID =
        TQVLRecordID{LoadLE<int32_t>(Bookmark), LoadLE<uint16_t>(Bookmark + 4)};
    // Both end marks must go, or the cursor would still count as standing before the first or
    // behind the last record and ignore the ID.
    FHandle->FirstPosition = false;
    FHandle->LastPosition = false;
}

void TQVLDataSet::InternalGotoBookmark(const uint8_t* Bookmark) {
    if (Bookmark == nullptr) NilPointer(10037);
    if (FHandle == nullptr) NilPointer(10038);
    SetCursorToBookmark(Bookmark);
}

void TQVLDataSet::InternalSetToRecord(TRecordBuffer Buffer) {
    if (FHandle == nullptr) NilPointer(10046);
    if (Buffer == nullptr) NilPointer(10047);
    // The ID bytes inside the buffer serve as the bookmark.
    InternalGotoBookmark(Buffer + FHandle->FBookmarkOffset);
}

// ---- Fetch and navigation ---------------------------------------------------------------------

TGetResult TQVLDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
    if (FHandle == nullptr) NilPointer(10041);
    TQVLCursor& c = *FHandle;
    // Right after a post or the start of an edit the cursor already has the record, so asking for
    // the current one copies it instead of reading it again.
    const bool copied = FInsertOrEditComplete && GetMode == gmCurrent;
    if (copied && c.FCurrentRecordBuffer != nullptr && c.FCurrentRecordBuffer != Buffer) {
        // The copy takes the full record size, so the source has to be loaded completely first.
        c.EnsureWholeRecord(c.FCurrentRecordBuffer);
        std::memcpy(Buffer, c.FCurrentRecordBuffer, static_cast<size_t>(c.FRecordSize));
        // The buffer was filled behind the cursor's back; what the cursor remembered about its old
        // contents no longer holds.
        c.ForgetBuffer(Buffer);
    }
    c.FCurrentRecordBuffer = Buffer;
    // Skipped when the position was set on purpose (FDeleteRecordFlag) or the cursor stands at an
    // end, because the record on show would then override it.
    if (!copied && !FDeleteRecordFlag && !c.FirstPosition && !c.LastPosition && Active() &&
        FCurrentRecord >= 0 && FCurrentRecord < FRecordCount) {
        // The cursor continues from the record the framework shows.
        TRecordBuffer shown = Buffers(FCurrentRecord);
        if (shown != nullptr && shown != Buffer && GetBookmarkFlag(shown) == bfCurrent)
            c.CurrentRecordID = BufferRecordID(shown);
    }
    TQVLGetRecordResult result = grrError;
    if (copied) {
        // The copy covers the record only, so calculated fields and bookmark are filled in
        // separately.
        c.GetCalcFieldsAndBookMarkData(false);
        result = grrOK;
    } else {
        try {
            const TQVLGetRecordMode mode = GetMode == gmCurrent ? grmCurrent
                                           : GetMode == gmNext  ? grmNext
                                                                : grmPrior;
            result = c.GetRecordBuffer(mode);
        } catch (const EQVLLockRefused&) {
            // A lock another session or process holds is no unreadable record.
            FInsertOrEditComplete = false;
            FDeleteRecordFlag = false;
            throw;
        } catch (...) {
            // Other failures become an error result, which is raised below as 10026 when DoCheck
            // asks for it and returned as grError otherwise.
            result = grrError;
        }
    }
    // Both flags count for a single fetch. The path that rethrows a refused lock clears them as
    // well.
    FInsertOrEditComplete = false;
    FDeleteRecordFlag = false;
    switch (result) {
    case grrOK:
        return grOK;
    case grrBOF:
        return grBOF;
    case grrEOF:
        return grEOF;
    default:
        if (DoCheck) throw EQVLException(10026, msg::DataSetCannotRetrieveRecord);
        return grError;
    }
}

void TQVLDataSet::InternalFirst() {
    if (FHandle == nullptr) NilPointer(10044);
    FHandle->InternalFirst();
}

void TQVLDataSet::InternalLast() {
    if (FHandle == nullptr) NilPointer(10045);
    FHandle->InternalLast();
}

// A closed dataset, a failing count and a count beyond 32 bits all give 0.
int32_t TQVLDataSet::GetRecordCount() const {
    if (!Active()) return 0;
    if (FHandle == nullptr) NilPointer(10056);
    try {
        return Fit32(FHandle->GetRecordCount());
    } catch (...) {
        return 0;
    }
}

int32_t TQVLDataSet::GetRecNo() const {
    if (State() == dsInsert) return -1;
    if (FHandle == nullptr) NilPointer(10043);
    TRecordBuffer buffer = ActiveBuffer();
    if (buffer == nullptr) return -1;
    TQVLCursor& c = *FHandle;
    // Although the method is const, it moves the cursor onto the active record, because the cursor
    // computes the number from its own position.
    c.FCurrentRecordBuffer = buffer;
    c.FirstPosition = false;
    c.LastPosition = false;
    const TQVLRecordID id = BufferRecordID(buffer);
    c.CurrentRecordID = id;
    // An inserted record without a stored ID has no number yet.
    if (buffer[c.FBookmarkOffset + BookmarkIDSize] == bfInserted && id.PageNo == -1 &&
        id.PageItemNo == 0xFFFF)
        return -1;
    try {
        return Fit32(c.GetRecNo());
    } catch (...) {
        return -1;
    }
}

void TQVLDataSet::DoSetRecNo(int32_t Value) {
    if (FHandle == nullptr) NilPointer(10042);
    // Record numbers start at 1.
    if (Value <= 0) throw EQVLException(11622, msg::DataSetInvalidRecNo, {Value});
    CheckBrowseMode();
    DoBeforeScroll();
    FHandle->SetRecNo(Value);
    // Tells GetRecord to keep the position just set; otherwise it would go back to the record on
    // show and the jump would be lost.
    FDeleteRecordFlag = true;
    Resync(rmCenter);
    DoAfterScroll();
}

void TQVLDataSet::InternalRefresh() {
    // With both flags down the next fetch reads the row again instead of copying the buffered one.
    FDeleteRecordFlag = false;
    FInsertOrEditComplete = false;
    if (!Active() || FHandle == nullptr) return;
    DataEvent(deDataSetChange, 0);
    FHandle->InternalRefresh();
}

// Reads the active record into a buffer of the caller's. An empty dataset, a record not yet stored
// and a failed read give false, without an exception from the read.
bool TQVLDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
    if (FHandle == nullptr || IsEmpty() || FActiveRecord >= FRecordCount) return false;
    TRecordBuffer active = Buffers(FActiveRecord);
    if (GetBookmarkFlag(active) != bfCurrent) return false;
    // The cursor may stand elsewhere, for instance at the last record fetched ahead, so it is
    // first moved to the active one.
    UpdateCursorPos();
    TQVLCursor& c = *FHandle;
    uint8_t* saved = c.FCurrentRecordBuffer;
    c.FCurrentRecordBuffer = Buffer;
    bool ok = false;
    try {
        ok = c.GetRecordBuffer(grmCurrent) == grrOK;
    } catch (...) {
        ok = false;
    }
    // The cursor must not keep pointing at the caller's buffer, which may be gone after the call.
    c.FCurrentRecordBuffer = saved;
    return ok;
}

TQVLRecordID TQVLDataSet::GetCurrentRecordID() {
    if (FHandle == nullptr) NilPointer(11352);
    return FHandle->CurrentRecordID;
}

// Moves the cursor to the bookmark, asks whether the record exists and puts the cursor back, also
// when the question throws. A bookmark shorter than six bytes is invalid.
bool TQVLDataSet::BookmarkValid(const TBookmark& Bookmark) {
    if (Bookmark.size() < static_cast<size_t>(BookmarkIDSize)) return false;
    if (FHandle == nullptr) NilPointer(10064);
    TQVLSavedCursorPosition saved(FHandle);
    SetCursorToBookmark(Bookmark.data());
    bool exists = false;
    try {
        exists = FHandle->IsRecordExists();
    } catch (...) {
        FHandle->RestorePosition(saved.Position);
        throw;
    }
    FHandle->RestorePosition(saved.Position);
    return exists;
}

bool TQVLDataSet::BookmarkVisible(const TBookmark& Bookmark) {
    if (Bookmark.size() < static_cast<size_t>(BookmarkIDSize)) return false;
    if (FHandle == nullptr) NilPointer(10064);
    TQVLCursor& c = *FHandle;
    // The row is read into the spare buffer, which the framework fills again on every move.
    TRecordBuffer spare = Buffers(BufferCount());
    if (spare == nullptr) NilPointer(10064);
    TQVLSavedCursorPosition saved(FHandle);
    TRecordBuffer shown = c.FCurrentRecordBuffer;
    // The destructor puts buffer and position back on each way out, including an exception from
    // the read.
    struct TRestore {
        TQVLCursor& C;
        TQVLSavedCursorPosition& Saved;
        TRecordBuffer Shown;
        ~TRestore() {
            C.FCurrentRecordBuffer = Shown;
            C.RestorePosition(Saved.Position);
        }
    } restore{c, saved, shown};
    // The record is named through the bookmark area of the spare buffer; the cursor's
    // CurrentRecordID is not set here.
    std::memcpy(spare + c.FBookmarkOffset, Bookmark.data(), static_cast<size_t>(BookmarkIDSize));
    c.FCurrentRecordBuffer = spare;
    return c.RereadCurrentRecord();
}

bool TQVLDataSet::GotoBookmarkIfVisible(const TBookmark& Bookmark) {
    // Stricter than BookmarkVisible: the size must match the dataset's bookmark size, not just
    // cover the record ID.
    if (static_cast<int32_t>(Bookmark.size()) != BookmarkSize()) return false;
    CheckBrowseMode();
    // The move reads the row again and takes one that fails the restrictions, or is gone, for
    // a failed read. Between the look and the move another session may change the row: a move
    // that then fails looks again, and passes over a row that is now out of the rows. A read
    // that keeps failing on a row the look still finds is a fault, and goes out as it is.
    constexpr int32_t Tries = 8;
    for (int32_t tryNo = 1;; ++tryNo) {
        if (!BookmarkVisible(Bookmark)) return false;
        DoBeforeScroll();
        InternalGotoBookmark(Bookmark.data());
        try {
            Resync(rmExact | rmCenter);
        } catch (const EQVLException& e) {
            // Only 10026, the code GetRecord raises for an unreadable record, leads to another
            // try. Tries 1 to 7 go round again, the eighth lets the error out.
            if (e.NativeError() != 10026 || tryNo == Tries) throw;
            continue;
        } catch (const EDatabaseError&) {
            if (tryNo == Tries) throw;
            continue;
        }
        // Reached by the try that succeeded, so the after-scroll event comes once, while the
        // before-scroll event comes with each try.
        DoAfterScroll();
        return true;
    }
}

// Compares by record number in the cursor's current order: bookmarks on records 3 and 7 give -1.
// The same pair can compare differently under another index.
int32_t TQVLDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
    const bool nil1 = Bookmark1.size() < static_cast<size_t>(BookmarkIDSize);
    const bool nil2 = Bookmark2.size() < static_cast<size_t>(BookmarkIDSize);
    if (nil1 || nil2) {
        if (nil1 && nil2) return 0;
        // A bookmark too short to hold an ID sorts behind a usable one; two such bookmarks are
        // equal.
        return nil1 ? 1 : -1;
    }
    if (FHandle == nullptr) NilPointer(10063);
    TQVLCursor& c = *FHandle;
    TQVLSavedCursorPosition saved(FHandle);
    uint8_t* savedBuffer = c.FCurrentRecordBuffer;
    // Reading goes into a buffer of its own, so the record the framework shows is not overwritten.
    uint8_t* scratch = c.AllocateRecordBuffer();
    struct Restore {
        TQVLCursor& C;
        uint8_t*& Scratch;
        uint8_t* SavedBuffer;
        const uint8_t* Position;
        ~Restore() {
            // Position and buffer are restored before the scratch buffer is freed, so the cursor
            // no longer points at it.
            C.RestorePosition(Position);
            C.FCurrentRecordBuffer = SavedBuffer;
            Quietly([&] { C.FreeRecordBuffer(Scratch); });
        }
    } restore{c, scratch, savedBuffer, saved.Position};
    c.FCurrentRecordBuffer = scratch;
    auto number = [&](const TBookmark& B) -> int64_t {
        SetCursorToBookmark(B.data());
        // A record that is gone counts as -1 and so sorts before every existing one; two of them
        // compare as equal.
        if (!c.IsRecordExists()) return -1;
        // The check for existence may move the cursor, so the position is set again before the
        // number is asked for.
        SetCursorToBookmark(B.data());
        return c.GetRecNo();
    };
    const int64_t n1 = number(Bookmark1);
    const int64_t n2 = number(Bookmark2);
    if (n1 == n2) return 0;
    return n1 > n2 ? 1 : -1;
}

// Moves this dataset to the record on which Source stands. A record ID has a meaning only within
// its own table, so both must be open on the same table of the same database.
void TQVLDataSet::GotoCurrent(TQVLDataSet* Source) {
    if (Source == nullptr || !Active() || !Source->Active() || FHandle == nullptr ||
        Source->FHandle == nullptr)
        DatabaseError(msg::DSGotoCurrentNotOpened);
    // Names are compared by their checksums.
    auto same = [](const WideString& A, const WideString& B) {
        return GetWideStringCRC(A, true) == GetWideStringCRC(B, true);
    };
    if (!same(AnsiToWide(FDatabaseName), AnsiToWide(Source->FDatabaseName)) ||
        !same(FHandle->FTableName, Source->FHandle->FTableName) ||
        FTemporary != Source->FTemporary || FInMemory != Source->FInMemory)
        DatabaseError(msg::DSGotoCurrentDifferent);
    // Source's cursor may have run ahead of its active record; it is brought back before its
    // position is copied.
    Source->UpdateCursorPos();
    FHandle->FirstPosition = Source->FHandle->FirstPosition;
    FHandle->LastPosition = Source->FHandle->LastPosition;
    FHandle->CurrentRecordID = Source->FHandle->CurrentRecordID;
    CheckBrowseMode();
    DoBeforeScroll();
    // With rmExact a record that cannot be fetched is an error rather than a move to a neighbour.
    Resync(rmExact | rmCenter);
    DoAfterScroll();
}

// ---- Projection and cursor services -----------------------------------------------------------

void TQVLDataSet::ApplyProjection(const TQVLWideStringList* FieldNamesList,
                                  const TQVLWideStringList* AliasList) {
    if (FHandle == nullptr) NilPointer(10320);
    FHandle->FSettingProjection = false;
    FIsProjectionSet = false;
    // Nothing to reopen when the visible fields already carry the wanted aliases in the same
    // order.
    if (FieldNamesList != nullptr && AliasList != nullptr &&
        FAdvFieldDefs->Count() == FieldNamesList->Count()) {
        bool same = AliasList->Count() == FieldNamesList->Count();
        for (int32_t i = 0; same && i < FAdvFieldDefs->Count(); ++i)
            same = FAdvFieldDefs->GetDef(i)->Name == AliasList->GetStrings(i);
        if (same) return;
    }
    TQVLCursor* cursor = FHandle;
    cursor->ApplyProjection(FieldNamesList, AliasList);
    cursor->FSettingProjection = true;
    TQVLCursor* external = FExternalHandle;
    // Lending the cursor to the dataset as an external one keeps Close from deleting it, and from
    // giving up the database flag, so Open can continue on it.
    FExternalHandle = cursor;
    try {
        Close();
        // Close has cleared the handle; set again, it makes OpenCursor skip obtaining a new
        // cursor.
        FHandle = cursor;
        Open();
    } catch (...) {
        // The earlier external handle comes back on failure too, or the dataset would go on
        // treating its own cursor as a foreign one.
        FExternalHandle = external;
        cursor->FSettingProjection = false;
        throw;
    }
    FExternalHandle = external;
    cursor->FSettingProjection = false;
    // Set after the reopening, because InternalClose resets it.
    FIsProjectionSet = true;
    cursor->FIsProjectionSet = true;
}

void TQVLDataSet::LockTable(bool bWriteMode) {
    // Raises on a closed dataset, before the handle is used.
    CheckActive();
    FHandle->LockTable(bWriteMode);
}

void TQVLDataSet::UnlockTable(bool bWriteMode) {
    CheckActive();
    FHandle->UnlockTable(bWriteMode);
}

bool TQVLDataSet::HoldStatementRead() {
    CheckActive();
    return FHandle->HoldStatementRead();
}

int32_t TQVLDataSet::GetDiskRecordSize() {
    if (!Active()) throw EQVLException(11627, msg::DataSetNotOpened);
    if (FHandle == nullptr) NilPointer(11628);
    const int32_t size = FHandle->GetDiskRecordSize();
    // Zero or less cannot be a record's size and is reported instead of returned.
    if (size <= 0) throw EQVLException(11629, msg::DataSetInvalidRecordSize);
    return size;
}

// Gives the largest page size up to 65535 bytes that is filled by whole records with nothing left
// over.
int32_t TQVLDataSet::GetOptimalPageSize() {
    if (!Active()) throw EQVLException(11623, msg::DataSetNotOpened);
    if (FHandle == nullptr) NilPointer(11624);
    const int32_t size = FHandle->GetDiskRecordSize();
    // Also guards the division below against zero.
    if (size <= 0) throw EQVLException(11626, msg::DataSetInvalidRecordSize);
    constexpr int32_t room = LargestPageSize - PageHeaderBytes;
    // A record larger than 65514 bytes gets a page that holds just that one, beyond the usual
    // limit.
    if (size > room) return size + PageHeaderBytes;
    // The integer division drops the unused rest: for 100 bytes, 65514 / 100 is 655 records, so
    // 65500 + 21 = 65521.
    return room / size * size + PageHeaderBytes;
}

} // namespace qvl
