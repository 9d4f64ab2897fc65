// Editing of TQVLDataSet with the database component's record events, filters, FindRecord,
// Locate and Lookup, and the bulk changes of SQL statements.
#include <cstring>
#include <memory>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/definition_conversions.h"
#include "dataset/components/qvl_dataset.h"

namespace qvl {

namespace {

// Carries a dataset's edits, deletions, filters and searches to its cursor, with the database
// component's record events fired around single-record changes. An edit keeps a copy of the record
// as it was, and posting passes that copy to the cursor with the active buffer. Values for the
// events are collected into shared old and new arrays, offered to the before handler, which can
// abort, and emptied when the operation ends, also by an exception. Cursor error codes are turned
// into database errors before completion flags are set or after events fire. Searches read into
// spare buffers, so the displayed records change only when a hit is followed by a resync.
[[noreturn]] void NilPointer(int32_t Code) {
    throw EQVLException(Code, msg::NilPointerOccured);
}

// The framework's database error: a fixed text followed by an engine's message.
[[noreturn]] void RaiseWith(std::string_view Prefix, const std::string& Message) {
    throw EDatabaseError(std::string(Prefix) + Message);
}

// Runs Step; an exception becomes the framework's database error Prefix + its message.
template <typename TStep> void Wrapped(std::string_view Prefix, TStep&& Step) {
    try {
        // The EDatabaseError handler must stay ahead of the general one: rethrowing there keeps
        // the error as raised, so nested use does not put a second prefix before its message.
        Step();
    } catch (const EDatabaseError&) {
        throw;
    } catch (const std::exception& E) {
        RaiseWith(Prefix, E.what());
    }
}

// Clears the collected values when the scope ends.
struct ValuesClearer {
    TQVLArrayOfTQVLVariant* First = nullptr;
    TQVLArrayOfTQVLVariant* Second = nullptr;
    ~ValuesClearer() {
        if (First != nullptr) TQVLDataSet::ClearFieldValues(*First);
        if (Second != nullptr) TQVLDataSet::ClearFieldValues(*Second);
    }
};

} // namespace

// ---- Values for events ------------------------------------------------------------------------

void TQVLDataSet::AllocateFieldValues() {
    const auto n = static_cast<size_t>(FAdvFieldDefs->Count());
    // A reopen of as many fields (a kept statement run again) takes the cells its last close
    // emptied, each as a new one is made.
    if (FOldFieldValues.size() == n && FNewFieldValues.size() == n) {
        for (TQVLVariant& v : FOldFieldValues)
            v.Reset();
        for (TQVLVariant& v : FNewFieldValues)
            v.Reset();
        return;
    }
    FreeFieldValues();
    FOldFieldValues = TQVLArrayOfTQVLVariant(n);
    FNewFieldValues = TQVLArrayOfTQVLVariant(n);
}

// Drops the cells themselves, so the next AllocateFieldValues has to build new ones unless there
// are no fields. EmptyFieldValues keeps the cells for reuse.
void TQVLDataSet::FreeFieldValues() noexcept {
    FOldFieldValues.clear();
    FNewFieldValues.clear();
}

void TQVLDataSet::EmptyFieldValues() noexcept {
    for (TQVLVariant& v : FOldFieldValues)
        v.Reset();
    for (TQVLVariant& v : FNewFieldValues)
        v.Reset();
}

// Fills each cell from the field of the same index. Which array is passed decides the copying: the
// test compares addresses, so only FOldFieldValues itself gets copies, not another array with
// equal contents.
void TQVLDataSet::CollectFieldValues(TQVLArrayOfTQVLVariant& Values) {
    FValuesChangedByEventHandler = false;
    // The old values are copies: the record buffer they come from changes while editing.
    const bool copy = &Values == &FOldFieldValues;
    for (size_t n = 0; n < Values.size(); ++n)
        GetFieldValue(Values[n], static_cast<int32_t>(n), true, copy);
    // Reset again after the reads, so that a true flag later means a change made after this
    // collection, such as one by a before-event handler.
    FValuesChangedByEventHandler = false;
}

// Each cell is cleared through Quietly because this function is noexcept and also runs in the
// destructor of ValuesClearer: an exception leaving it would end the program. One cell that fails
// does not keep the others from being cleared.
void TQVLDataSet::ClearFieldValues(TQVLArrayOfTQVLVariant& Values) noexcept {
    for (TQVLVariant& v : Values)
        Quietly([&] { v.Clear(bftUnknown); });
}

// Like the tests that follow, false without a database component. The editing methods therefore
// use FDatabase without a null check of their own once a test has passed.
bool TQVLDataSet::IsBeforeInsertRecordAssigned() const {
    return FDatabase != nullptr && static_cast<bool>(FDatabase->BeforeInsertRecord);
}
bool TQVLDataSet::IsAfterInsertRecordAssigned() const {
    return FDatabase != nullptr && static_cast<bool>(FDatabase->AfterInsertRecord);
}
bool TQVLDataSet::IsBeforeUpdateRecordAssigned() const {
    return FDatabase != nullptr && static_cast<bool>(FDatabase->BeforeUpdateRecord);
}
bool TQVLDataSet::IsAfterUpdateRecordAssigned() const {
    return FDatabase != nullptr && static_cast<bool>(FDatabase->AfterUpdateRecord);
}
bool TQVLDataSet::IsBeforeDeleteRecordAssigned() const {
    return FDatabase != nullptr && static_cast<bool>(FDatabase->BeforeDeleteRecord);
}
bool TQVLDataSet::IsAfterDeleteRecordAssigned() const {
    return FDatabase != nullptr && static_cast<bool>(FDatabase->AfterDeleteRecord);
}
bool TQVLDataSet::IsBeforeExecuteSQLAssigned() const {
    return FDatabase != nullptr && static_cast<bool>(FDatabase->BeforeExecuteSQL);
}
bool TQVLDataSet::IsAfterExecuteSQLAssigned() const {
    return FDatabase != nullptr && static_cast<bool>(FDatabase->AfterExecuteSQL);
}

// The table name handed to the record events; without a cursor, a fixed text stands in for it.
WideString TQVLDataSet::EventTableName() const {
    if (FHandle == nullptr) return AnsiToWide(AnsiString(msg::DataSetUnknownTable));
    return FHandle->FTableName;
}

// ---- Insert, edit, cancel, post ---------------------------------------------------------------

void TQVLDataSet::InternalInsert() {
    if (FReadOnly) return;
    if (FHandle == nullptr) NilPointer(10065);
    FHandle->InternalInsert();
}

// Lets the cursor begin the edit first, and only then sets up the dataset's side: the copy of the
// record and the old values for the update events.
void TQVLDataSet::InternalEdit() {
    if (FReadOnly) return;
    if (FHandle == nullptr) NilPointer(10065);
    TRecordBuffer active = ActiveBuffer();
    if (active == nullptr) NilPointer(10067);
    TQVLCursor& c = *FHandle;
    c.FCurrentRecordBuffer = active;
    Wrapped(msg::DSErrorEditing, [&] { c.InternalEdit(); });
    const int32_t code = c.GetErrorCode();
    // Code -9 gets its own text; the other codes carry the cursor's message.
    if (code == -9) DatabaseError(msg::DSCannotUpdateTemporary);
    if (code != 0) {
        // A refused edit (a remote cursor reports more than the local one) keeps the dataset
        // in browse, without an edit copy.
        throw EDatabaseError(WideToUtf8(c.GetErrorMessage()));
    }
    // Reached only once the cursor has accepted the edit. A copy left from an earlier edit is
    // released before its pointer is overwritten.
    FreeEditCopy();
    FEditRecordBuffer = c.AllocateRecordBuffer();
    // Copied after the cursor's InternalEdit, so whatever that call changed in the active buffer
    // belongs to the record taken as the old one. FRecordSize bytes are copied into a buffer the
    // same cursor allocated.
    std::memcpy(FEditRecordBuffer, active, static_cast<size_t>(c.FRecordSize));
    // The old values are needed if either update event is assigned, because both receive them.
    // They stay collected until InternalPost or InternalCancel clears them.
    if (IsBeforeUpdateRecordAssigned() || IsAfterUpdateRecordAssigned())
        CollectFieldValues(FOldFieldValues);
}

// Discards the dataset's edit copy and collected old values, then lets the cursor undo its side,
// telling it whether an insert or an edit is cancelled.
void TQVLDataSet::InternalCancel() {
    if (State() == dsEdit && (IsBeforeUpdateRecordAssigned() || IsAfterUpdateRecordAssigned()))
        ClearFieldValues(FOldFieldValues);
    if (FHandle == nullptr) NilPointer(10066);
    const bool inserting = State() == dsInsert;
    FreeEditCopy();
    FHandle->FCurrentRecordBuffer = ActiveBuffer();
    FHandle->InternalCancel(inserting);
}

// Order matters throughout: checks, value collection, before event, cursor post, error check,
// completion flag, after event. An abort or a failed post raises before the flag is set, and the
// after event does not fire.
void TQVLDataSet::InternalPost() {
    if (!Active()) throw EQVLException(10029, msg::DataSetNotOpened);
    const bool inserting = State() == dsInsert;
    if (State() != dsEdit && !inserting)
        throw EQVLException(10030, msg::DataSetNotInsertOrEdit);
    if (FReadOnly) throw EQVLException(10032, msg::DataSetReadOnlyMode);
    if (FHandle == nullptr) NilPointer(10048);
    TQVLCursor& c = *FHandle;
    c.FCurrentRecordBuffer = ActiveBuffer();
    // An insert has no old record: the cursor must not keep one from an earlier edit.
    c.FEditRecordBuffer = inserting ? nullptr : FEditRecordBuffer;
    const bool insertEvents = inserting && (IsBeforeInsertRecordAssigned() ||
                                            IsAfterInsertRecordAssigned());
    const bool updateEvents = !inserting && (IsBeforeUpdateRecordAssigned() ||
                                             IsAfterUpdateRecordAssigned());
    // Declared ahead of the collection and the handlers, so the arrays are emptied on each way out
    // of the method, including an abort and a failed post.
    ValuesClearer clearer;
    if (insertEvents) clearer.First = &FNewFieldValues;
    if (updateEvents) {
        // An update uses both arrays. The old values were collected by InternalEdit or
        // RereadEditedRecord, so only the new ones are collected here.
        clearer.First = &FOldFieldValues;
        clearer.Second = &FNewFieldValues;
    }
    if (insertEvents || updateEvents) CollectFieldValues(FNewFieldValues);
    // Taken once, before the post, so the before and after events report the same name.
    const WideString table = insertEvents || updateEvents ? EventTableName() : WideString();
    if (inserting && IsBeforeInsertRecordAssigned()) {
        bool abort = false;
        FDatabase->DoBeforeInsertRecord(FLogComponent, table, FNewFieldValues, abort);
        // DatabaseError raises, so an aborted insert never reaches the cursor's InternalPost.
        if (abort) DatabaseError(msg::DSInsertBlocked, this);
    } else if (!inserting && IsBeforeUpdateRecordAssigned()) {
        bool abort = false;
        FDatabase->DoBeforeUpdateRecord(FLogComponent, table, FOldFieldValues, FNewFieldValues,
                                        abort);
        if (abort) DatabaseError(msg::DSUpdateBlocked, this);
    }
    // A before-event handler may have written through the dataset: the cursor posts the
    // active buffer as it is now.
    c.FCurrentRecordBuffer = ActiveBuffer();
    Wrapped(inserting ? msg::DSErrorInserting : msg::DSErrorUpdating,
            [&] { c.InternalPost(inserting); });
    const int32_t code = c.GetErrorCode();
    if (!inserting && code == 0) {
        // The cursor's pointer is dropped before the buffer is freed, so it is not left pointing
        // at released memory. After a failed update the copy is kept, as the edit can still be
        // posted again or cancelled.
        c.FEditRecordBuffer = nullptr;
        FreeEditCopy();
    }
    if (code != 0) throw EDatabaseError(WideToUtf8(c.GetErrorMessage()));
    // Set before the after event, so the handler already finds the change marked as complete.
    FInsertOrEditComplete = true;
    if (inserting && IsAfterInsertRecordAssigned()) {
        // The flag was reset by the collection above, so it is true only if something changed
        // values since then. The after event then gets the record as posted, not the values seen
        // before the handler ran.
        if (FValuesChangedByEventHandler) CollectFieldValues(FNewFieldValues);
        FDatabase->DoAfterInsertRecord(FLogComponent, table, FNewFieldValues);
    } else if (!inserting && IsAfterUpdateRecordAssigned()) {
        if (FValuesChangedByEventHandler) CollectFieldValues(FNewFieldValues);
        FDatabase->DoAfterUpdateRecord(FLogComponent, table, FOldFieldValues, FNewFieldValues);
    }
}

// Posts the given buffer as a new record, with the same insert events as InternalPost. The second
// argument is ignored, so a request to append makes no difference here.
void TQVLDataSet::InternalAddRecord(TRecordBuffer Buffer, bool) {
    if (!Active()) throw EQVLException(10075, msg::DataSetNotOpened);
    if (State() != dsInsert) throw EQVLException(10076, msg::DataSetNotInsertOrEdit);
    if (FReadOnly) throw EQVLException(10077, msg::DataSetReadOnlyMode);
    if (FHandle == nullptr) NilPointer(10078);
    TQVLCursor& c = *FHandle;
    c.FCurrentRecordBuffer = Buffer;
    const bool events = IsBeforeInsertRecordAssigned() || IsAfterInsertRecordAssigned();
    ValuesClearer clearer;
    if (events) {
        clearer.First = &FNewFieldValues;
        CollectFieldValues(FNewFieldValues);
    }
    const WideString table = events ? EventTableName() : WideString();
    if (IsBeforeInsertRecordAssigned()) {
        bool abort = false;
        FDatabase->DoBeforeInsertRecord(FLogComponent, table, FNewFieldValues, abort);
        if (abort) DatabaseError(msg::DSInsertBlocked, this);
    }
    c.InternalPost(true);
    const int32_t code = c.GetErrorCode();
    // Code -1 gets a formatted message with the table name and two flags written as -1 for true
    // and 0 for false: an in-memory table that is not temporary gives -1 and 0.
    if (code == -1)
        DatabaseErrorFmt(msg::DSErrorAdding,
                         {WideToUtf8(c.FTableName), c.FInMemory ? -1 : 0, c.FTemporary ? -1 : 0});
    if (code != 0) throw EDatabaseError(WideToUtf8(c.GetErrorMessage()));
    FInsertOrEditComplete = true;
    if (IsAfterInsertRecordAssigned()) {
        if (FValuesChangedByEventHandler) CollectFieldValues(FNewFieldValues);
        FDatabase->DoAfterInsertRecord(FLogComponent, table, FNewFieldValues);
    }
}

// ---- Delete -----------------------------------------------------------------------------------

void TQVLDataSet::InternalDelete() {
    if (!Active()) throw EQVLException(10068, msg::DataSetNotOpened);
    if (FReadOnly) throw EQVLException(10069, msg::DataSetReadOnlyMode);
    if (FHandle == nullptr) NilPointer(10070);
    if (ActiveBuffer() == nullptr) NilPointer(10071);
    // An open edit is cancelled before the values are collected, because InternalCancel clears
    // FOldFieldValues in the edit state and the delete events use that same array.
    if (State() == dsEdit) Cancel();
    TQVLCursor& c = *FHandle;
    const bool events = IsBeforeDeleteRecordAssigned() || IsAfterDeleteRecordAssigned();
    ValuesClearer clearer;
    if (events) {
        clearer.First = &FOldFieldValues;
        CollectFieldValues(FOldFieldValues);
    }
    const WideString table = events ? EventTableName() : WideString();
    if (IsBeforeDeleteRecordAssigned()) {
        bool abort = false;
        FDatabase->DoBeforeDeleteRecord(FLogComponent, table, FOldFieldValues, abort);
        if (abort) DatabaseError(msg::DSDeleteBlocked, this);
    }
    // Set after the before event, so the cursor works on the buffer that is active once the
    // handler has run.
    c.FCurrentRecordBuffer = ActiveBuffer();
    Wrapped(msg::DSErrorDeleting, [&] { c.InternalDelete(); });
    const int32_t code = c.GetErrorCode();
    switch (code) {
    case 0:
        break;
    case -10:
        // DatabaseError raises, which is why this case and the two after it have no break.
        DatabaseError(msg::DSCannotDeleteTemporary);
    case -5:
        DatabaseError(msg::DSDeleteModified);
    case -7:
        DatabaseError(msg::DSDeleteDeleted);
    default:
        // -3 and every other failure: never a silent success.
        RaiseWith(msg::DSErrorDeleting, WideToUtf8(c.GetErrorMessage()));
    }
    FDeleteRecordFlag = true;
    if (IsAfterDeleteRecordAssigned())
        FDatabase->DoAfterDeleteRecord(FLogComponent, table, FOldFieldValues);
}

// ---- Bulk changes -----------------------------------------------------------------------------

void TQVLDataSet::DeleteVisibleRecords() {
    if (!Active()) throw EQVLException(11304, msg::DataSetNotOpened);
    if (FReadOnly) throw EQVLException(11305, msg::DataSetReadOnlyMode);
    if (FHandle == nullptr) NilPointer(11306);
    First();
    // Read after First, since moving can change which buffer is the active one.
    FHandle->FCurrentRecordBuffer = ActiveBuffer();
    FHandle->DeleteVisibleRecords();
}

// Has the cursor read the active record again. While editing, the result also becomes the new
// starting point of the edit: the copy and the old values are replaced. False means the cursor
// could not reread, and the copy and old values stay as they were.
bool TQVLDataSet::RereadEditedRecord() {
    const bool editing = State() == dsEdit;
    if (!editing && State() != dsBrowse) throw EQVLException(10030, msg::DataSetNotInsertOrEdit);
    if (FHandle == nullptr) NilPointer(10065);
    TRecordBuffer active = ActiveBuffer();
    // The edit copy is required only in the edit state; in browse there is none to refresh.
    if (active == nullptr || (editing && FEditRecordBuffer == nullptr)) NilPointer(10067);
    TQVLCursor& c = *FHandle;
    c.FCurrentRecordBuffer = active;
    if (!c.RereadCurrentRecord()) return false;
    if (!editing) return true;
    // Overwrites the existing copy in place, so FEditRecordBuffer keeps its address.
    std::memcpy(FEditRecordBuffer, active, static_cast<size_t>(c.FRecordSize));
    // The update events must report the reread record as the old one, matching the copy just
    // replaced.
    if (IsBeforeUpdateRecordAssigned() || IsAfterUpdateRecordAssigned())
        CollectFieldValues(FOldFieldValues);
    return true;
}

// Like DeleteVisibleRecords, goes to the first record and hands the whole change to the cursor;
// the record events are not fired from here.
void TQVLDataSet::UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                                       const std::vector<TQVLVariant*>& Values) {
    if (!Active()) throw EQVLException(11463, msg::DataSetNotOpened);
    if (FReadOnly) throw EQVLException(11464, msg::DataSetReadOnlyMode);
    if (FHandle == nullptr) NilPointer(11465);
    First();
    FHandle->FCurrentRecordBuffer = ActiveBuffer();
    FHandle->UpdateVisibleRecords(FieldNames, Values, false);
}

// ---- Filters ----------------------------------------------------------------------------------

void TQVLDataSet::ActivateFilters() {
    if (FHandle == nullptr) NilPointer(10269);
    if (!Filter().empty())
        FHandle->ActivateFilters(Filter(), (FilterOptions() & foCaseInsensitive) != 0,
                                 (FilterOptions() & foNoPartialCompare) == 0);
    else
        FHandle->DeactivateFilters();
    if (OnFilterRecord())
        FHandle->FilterRecord = &TQVLDataSet::FilterRecord;
    else
        FHandle->FilterRecord = nullptr;
}

void TQVLDataSet::DeactivateFilters() {
    if (FHandle == nullptr) NilPointer(10270);
    FHandle->DeactivateFilters();
    FHandle->FilterRecord = nullptr;
}

// Static, so the cursor can hold it as a plain function pointer; the dataset argument leads back
// to the object. A dataset of another class has no handler to ask, so its record is accepted.
bool TQVLDataSet::FilterRecord(uint8_t* Buffer, TQVLCursorDataset* Dataset) {
    auto* self = dynamic_cast<TQVLDataSet*>(Dataset);
    return self == nullptr || self->InternalFilterRecord(Buffer);
}

// Asks the handler about one record. Exceptions stop here instead of passing into the cursor's
// read, and the answer is then whatever the handler had last set, or true if it had set nothing.
bool TQVLDataSet::InternalFilterRecord(uint8_t* Buffer) {
    if (!Filtered() || !OnFilterRecord()) return true;
    // Saved and put back because a search may already have its own filter buffer set, as
    // LocateRecord does while the cursor reads.
    TRecordBuffer saved = FFilterBuffer;
    FFilterBuffer = Buffer;
    bool accept = true;
    {
        TTempStateGuard guard(*this, dsFilter);
        try {
            OnFilterRecord()(this, accept);
        } catch (const std::exception& E) {
            HandleException(E);
        } catch (...) {
        }
    }
    FFilterBuffer = saved;
    return accept;
}

void TQVLDataSet::SetFilterData(const WideString& Text, TFilterOptions Options) {
    bool changed = false;
    if (Active()) {
        CheckBrowseMode();
        if (FHandle == nullptr) NilPointer(10266);
        // Compared before the fields take the new values; afterwards there would be nothing left
        // to compare with.
        changed = Text != Filter() || Options != FilterOptions();
    }
    FFilterText = Text;
    FFilterOptions = Options;
    if (Active()) {
        // Filters are rebuilt only when they are in force and really differ, but an active dataset
        // goes to its first record in either case.
        if (Filtered() && changed) ActivateFilters();
        First();
    }
}

void TQVLDataSet::SetFilterText(const WideString& Value) {
    SetFilterData(Value, FilterOptions());
}

void TQVLDataSet::SetFilterOptions(TFilterOptions Value) {
    SetFilterData(Filter(), Value);
}

// On a closed dataset only the flag is stored. On an open one the cursor is switched first and the
// flag set afterwards, so if switching raises, the flag keeps its old value.
void TQVLDataSet::SetFiltered(bool Value) {
    if (!Active()) {
        FFiltered = Value;
        return;
    }
    CheckBrowseMode();
    if (FHandle == nullptr) NilPointer(10267);
    if (Value != Filtered()) {
        if (Value)
            ActivateFilters();
        else
            DeactivateFilters();
        FFiltered = Value;
        // The cursor's visible records follow the new filter.
        FHandle->DisableRecordBitmap();
    }
    First();
}

void TQVLDataSet::SetOnFilterRecord(const TFilterRecordEvent& Value) {
    if (!Active()) {
        FOnFilterRecord = Value;
        return;
    }
    if (FHandle == nullptr) NilPointer(10275);
    CheckBrowseMode();
    const bool was = static_cast<bool>(FOnFilterRecord);
    FOnFilterRecord = Value;
    // Only a handler appearing or disappearing alters what the cursor calls. Exchanging one
    // handler for another leaves the installed callback as it is, because InternalFilterRecord
    // fetches the current handler at each call.
    if (was != static_cast<bool>(Value)) {
        if (Filtered())
            ActivateFilters();
        else
            DeactivateFilters();
        FHandle->DisableRecordBitmap();
    }
    if (Filtered()) First();
}

void TQVLDataSet::SetSQLFilter(TQVLSearchExpression* FilterExpr) {
    if (FHandle == nullptr) NilPointer(10300);
    FHandle->SetSQLFilter(FilterExpr);
}

// ---- Searching --------------------------------------------------------------------------------

bool TQVLDataSet::FindRecord(bool Restart, bool GoForward) {
    CheckBrowseMode();
    DoBeforeScroll();
    FFound = false;
    if (FHandle == nullptr) NilPointer(10268);
    UpdateCursorPos();
    CursorPosChanged();
    const bool activated = !Filtered();
    TQVLCursor& c = *FHandle;
    bool found = false;
    {
        // The filters select the record for the search only; the handler sees them active.
        if (activated) {
            // Set before the search because InternalFilterRecord accepts every record while
            // Filtered is false, so the handler would not be asked.
            FFiltered = true;
            try {
                ActivateFilters();
                c.DisableRecordBitmap();
            } catch (...) {
                FFiltered = false;
                Quietly([&] { DeactivateFilters(); });
                throw;
            }
        }
        uint8_t* savedBuffer = c.FCurrentRecordBuffer;
        uint8_t* scratch = c.AllocateRecordBuffer();
        // Undoes the search setup at the end of the block. The cursor gets its own buffer back
        // before the scratch buffer is freed, and the filters go off only if this call turned them
        // on.
        struct Restore {
            TQVLDataSet& D;
            TQVLCursor& C;
            uint8_t*& Scratch;
            uint8_t* Saved;
            bool Deactivate;
            ~Restore() {
                C.FCurrentRecordBuffer = Saved;
                Quietly([&] { C.FreeRecordBuffer(Scratch); });
                if (Deactivate) {
                    D.FFiltered = false;
                    Quietly([&] { D.DeactivateFilters(); });
                    Quietly([&] { C.DisableRecordBitmap(); });
                }
            }
        } restore{*this, c, scratch, savedBuffer, activated};
        c.FCurrentRecordBuffer = scratch;
        // Start position and end flags are noted before the read, which can move the cursor;
        // FindFromHiddenRecord needs the original record.
        const TQVLRecordID start = c.CurrentRecordID;
        const bool startFirst = c.FirstPosition, startLast = c.LastPosition;
        TQVLGetRecordResult result = grrError;
        try {
            if (GoForward) {
                if (Restart) c.InternalFirst();
                result = c.GetRecordBuffer(grmNext);
            } else {
                if (Restart) c.InternalLast();
                result = c.GetRecordBuffer(grmPrior);
            }
        } catch (...) {
            result = grrError;
        }
        found = result == grrOK;
        // The filters hide the record the search starts from: the search goes on from the
        // records that follow it in the unfiltered order.
        if (result == grrError && !Restart && !startFirst && !startLast)
            found = FindFromHiddenRecord(start, GoForward);
    }
    if (found) {
        // Runs after the block has ended, so the surrounding records are loaded with the caller's
        // own filter setting.
        Resync(rmExact | rmCenter);
        FFound = true;
        DoAfterScroll();
    }
    return FFound;
}

// Finds the next match in two passes. With filters off it lists the records beyond Start, then
// with filters on it tests them in that order. For records 1 to 5, Start 2 and a filter passing
// only 4, a forward search lists 3, 4, 5, rejects 3 and stops at 4. An exception counts as not
// found.
bool TQVLDataSet::FindFromHiddenRecord(const TQVLRecordID& Start, bool GoForward) {
    TQVLCursor& c = *FHandle;
    std::vector<TQVLRecordID> following;
    bool found = false;
    try {
        DeactivateFilters();
        c.DisableRecordBitmap();
        c.CurrentRecordID = Start;
        // Both end flags are cleared so the cursor moves on from the record just set instead of
        // from an end position.
        c.FirstPosition = c.LastPosition = false;
        // Bounded by the table's records, counted once.
        const int64_t limit = c.GetRecordCount() + 1;
        for (int64_t n = 0; n < limit; ++n) {
            if (c.GetRecordBuffer(GoForward ? grmNext : grmPrior) != grrOK) break;
            following.push_back(c.CurrentRecordID);
        }
        ActivateFilters();
        c.DisableRecordBitmap();
        for (const TQVLRecordID& id : following) {
            c.CurrentRecordID = id;
            c.FirstPosition = c.LastPosition = false;
            // Reads exactly the listed record under the active filters, so a result other than
            // grrOK moves on to the next one.
            if (c.GetRecordBuffer(grmCurrent) == grrOK) {
                found = true;
                break;
            }
        }
    } catch (...) {
        found = false;
    }
    return found;
}

// Shared by Locate and Lookup. The cursor searches with its buffer set to the spare one, so no
// displayed record is overwritten; bringing the hit into view is left to the caller.
bool TQVLDataSet::LocateRecord(const WideString& KeyFields, const Variant& KeyValues,
                               TLocateOptions Options) {
    if (FHandle == nullptr) NilPointer(10271);
    CheckBrowseMode();
    CursorPosChanged();
    std::vector<WideString> names;
    {
        TQVLWideStringList list;
        SplitFieldNames(&list, KeyFields);
        for (int32_t i = 0; i < list.Count(); ++i)
            names.push_back(list.GetStrings(i));
    }
    std::vector<std::unique_ptr<TQVLVariant>> cells;
    std::vector<TQVLVariant*> values;
    // An array is spread over the key fields unless there is exactly one field; then the whole
    // array is that field's value. With two names and bounds 0 to 1, the count is 1 - 0 + 1 = 2
    // cells.
    const bool many = KeyValues.IsArray() && names.size() != 1;
    const size_t count = many ? static_cast<size_t>(KeyValues.ArrayHighBound() -
                                                    KeyValues.ArrayLowBound() + 1)
                              : 1;
    for (size_t i = 0; i < count; ++i) {
        auto cell = std::make_unique<TQVLVariant>();
        const Variant item =
            many ? KeyValues.ArrayElement(KeyValues.ArrayLowBound() + static_cast<int32_t>(i))
                 : KeyValues;
        // A null or empty item leaves its cell as constructed, keeping its place so later values
        // still line up with their fields.
        if (!item.IsNull() && !item.IsEmpty()) cell->SetAsVariant(item);
        // The cursor gets raw pointers, while the cells own the variants and keep them alive until
        // the search has returned.
        values.push_back(cell.get());
        cells.push_back(std::move(cell));
    }
    // The index just past the displayed buffers, which run from 0 to BufferCount() - 1.
    TRecordBuffer spare = Buffers(BufferCount());
    TQVLCursor& c = *FHandle;
    TRecordBuffer savedFilter = FFilterBuffer;
    // During the search the filter buffer and the dsFilter state go together. Both are restored
    // when the search raises, the state by the guard and the buffer by the handler below.
    FFilterBuffer = spare;
    c.FCurrentRecordBuffer = spare;
    bool found = false;
    {
        TTempStateGuard guard(*this, dsFilter);
        try {
            found = c.Locate(KeyFields, values, (Options & loCaseInsensitive) != 0,
                             (Options & loPartialKey) != 0);
        } catch (...) {
            FFilterBuffer = savedFilter;
            throw;
        }
    }
    FFilterBuffer = savedFilter;
    return found;
}

// Moves the dataset to the found record. The before-scroll event fires even if nothing is found,
// the after-scroll event only on a hit.
bool TQVLDataSet::Locate(const WideString& KeyFields, const Variant& KeyValues,
                         TLocateOptions Options) {
    DoBeforeScroll();
    const bool found = LocateRecord(KeyFields, KeyValues, Options);
    if (found) {
        Resync(rmExact | rmCenter);
        DoAfterScroll();
    }
    return found;
}

// Returns values from the matching record without a resync or scroll events, so the displayed
// records stay as they are. Key options are 0: case matters and partial keys do not match. Without
// a match the result is Null.
Variant TQVLDataSet::Lookup(const WideString& KeyFields, const Variant& KeyValues,
                            const WideString& ResultFields) {
    Variant result = Variant::Null();
    if (!LocateRecord(KeyFields, KeyValues, 0)) return result;
    // The same spare buffer that LocateRecord gave the cursor, so it is used before anything else
    // is read into it.
    TRecordBuffer spare = Buffers(BufferCount());
    TRecordBuffer savedCalc = FCalcBuffer;
    FCalcBuffer = spare;
    try {
        {
            TTempStateGuard guard(*this, dsCalcFields);
            // Calculated fields are worked out first, so that ResultFields may name them too.
            CalculateFields(spare);
        }
        // A new guard, as the first has already restored the state; the values must be read in the
        // dsCalcFields state while FCalcBuffer still points to the found record.
        TTempStateGuard guard(*this, dsCalcFields);
        result = GetFieldValues(ResultFields);
    } catch (...) {
        FCalcBuffer = savedCalc;
        throw;
    }
    FCalcBuffer = savedCalc;
    return result;
}

} // namespace qvl
