/*
 * Implements what datasets have in common (states, navigation, editing, bookmarks, fields, events)
 * and leaves the work on the real cursor to virtual methods. FBuffers holds FBufferCount + 1
 * buffers: the first FRecordCount form the window of loaded rows, and the one at index
 * FRecordCount is the spare that takes the next fetch. FActiveRecord is the row the user stands
 * on, FCurrentRecord the row the cursor stands on, or -1 when that is not known. Operations first
 * align the two, then call the descendant, refill the window through Resync and report to the data
 * sources through DataEvent.
 */
#include "dataset/framework/dataset.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/messages.h"
#include "dataset/framework/data_links.h"
#include "dataset/framework/index_defs.h"
#include "platform/unicode.h"

namespace qvl {

namespace {

// Function-local statics exist from their first use, so a handler can be installed whatever the
// order in which other static objects are built.
std::mutex& HandlerLock() {
    static std::mutex m;
    return m;
}
TDataSet::TExceptionHandler& Handler() {
    static TDataSet::TExceptionHandler h;
    return h;
}

// Retries of an edit operation whose error handler answers daRetry.
constexpr int MaxOperationRetries = 100;

} // namespace

TDataSet::TDataSet(TComponent* AOwner) : TComponent(AOwner), FFieldDefs(this), FIndexDefs(this) {}

TDataSet::~TDataSet() {
    Destroying();
    // The descendant closed the dataset in its own destructor: the cursor operations are gone
    // by now. Whatever is still linked forgets this dataset.
    for (TDataSource* source : FDataSources) {
        source->FDataSet = nullptr;
        Quietly([&] { source->SetState(dsInactive); });
    }
    FDataSources.clear();
    Quietly([&] { DestroyFields(); });
    // DestroyFields may have been cut short by an exception; a field still listed must not keep
    // pointing to this dataset.
    for (TField* field : FFields)
        field->FDataSet = nullptr;
    FFields.clear();
    DestroyComponents();
}

// Meant for a descendant's destructor, while its cursor methods can still be called. If a handler
// such as BeforeClose throws, Close leaves the dataset active; the state is then forced without
// any event and the cursor closed directly.
void TDataSet::CloseForDestroy() noexcept {
    Destroying();
    if (!Active()) return;
    try {
        Close();
    } catch (const std::exception& E) {
        HandleException(E);
    } catch (...) {
    }
    if (Active()) {
        FState = dsInactive;
        Quietly([&] { CloseCursor(); });
    }
}

void TDataSet::SetApplicationHandleException(TExceptionHandler NewHandler) {
    std::lock_guard<std::mutex> lock(HandlerLock());
    Handler() = std::move(NewHandler);
}

void TDataSet::HandleApplicationException(const std::exception& E) noexcept {
    // Copied under the lock but run outside it: the mutex is not recursive, so a handler that
    // installs another handler would otherwise block itself.
    TExceptionHandler h;
    {
        std::lock_guard<std::mutex> lock(HandlerLock());
        h = Handler();
    }
    if (!h) return;
    // The handler itself must not let anything out: it runs where nothing may propagate.
    Quietly([&] { h(E); });
}

void TDataSet::InternalHandleException(const std::exception& E) noexcept {
    HandleApplicationException(E);
}

// States ---------------------------------------------------------------------------------------

void TDataSet::SetState(TDataSetState Value) {
    if (FState == Value) return;
    FState = Value;
    // A newly entered state starts unmodified, which CheckBrowseMode later relies on to choose
    // between Post and Cancel.
    FModified = false;
    DataEvent(deUpdateState, 0);
}

// Switches the state without telling listeners and without touching FModified. The returned value
// must go back through RestoreState.
TDataSetState TDataSet::SetTempState(TDataSetState Value) {
    TDataSetState old = FState;
    FState = Value;
    return old;
}

void TDataSet::RestoreState(TDataSetState Value) {
    FState = Value;
}

void TDataSet::CheckActive() const {
    if (FState == dsInactive) DatabaseError(msg::DSDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
    if (FState != dsInactive) DatabaseError(msg::DSDataSetOpen, this);
}

// Ends a pending edit before an operation that needs a settled record. UpdateRecord comes before
// the test of FModified because links may only then hand over their values and so mark the record
// changed; an untouched record is cancelled, not posted.
void TDataSet::CheckBrowseMode() {
    CheckActive();
    DataEvent(deCheckBrowseMode, 0);
    switch (FState) {
    case dsEdit:
    case dsInsert:
        UpdateRecord();
        if (FModified)
            Post();
        else
            Cancel();
        break;
    case dsSetKey:
        Post();
        break;
    default:
        break;
    }
}

bool TDataSet::GetCanModify() const {
    return true;
}

// Opening and closing --------------------------------------------------------------------------

void TDataSet::DoSetActive(bool Value) {
    if (Value == Active()) return;
    if (Value) {
        // Stands outside the try block, so a handler that throws here stops the opening while
        // there is nothing to undo yet.
        Fire(BeforeOpen);
        FState = dsOpening;
        try {
            OpenCursor(false);
            AllocateBuffers();
            FState = dsInactive;
            SetState(dsBrowse);
            ClearBuffers();
            FCurrentRecord = -1;
            GetNextRecords();
            // Loading the first row cleared this flag in ActivateBuffers, so it is set again. An
            // empty dataset ends up with both FBOF and FEOF true.
            FBOF = true;
            FEOF = FRecordCount == 0;
        } catch (...) {
            FState = dsInactive;
            Quietly([&] { CloseCursor(); });
            throw;
        }
        Fire(AfterOpen);
        if (!IsEmpty()) DoAfterScroll();
    } else {
        Fire(BeforeClose);
        // Listeners hear of the closing while buffers and fields still exist; CloseCursor then
        // takes them away.
        SetState(dsInactive);
        CloseCursor();
        Fire(AfterClose);
    }
}

void TDataSet::OpenCursor(bool InfoQuery) {
    if (InfoQuery)
        InternalInitFieldDefs();
    else
        InternalOpen();
}

void TDataSet::CloseCursor() {
    FreeBuffers();
    ClearBuffers();
    FKeyBuffer = FCalcBuffer = FFilterBuffer = nullptr;
    InternalClose();
    BindFields(false);
    // Fields supplied by CreateFields or AttachDefaultFields last for one opening. Without that
    // flag they stay, unbound, for the next one.
    if (FDefaultFields) DestroyFields();
}

void TDataSet::InitFieldDefs() {
    if (IsCursorOpen()) {
        InternalInitFieldDefs();
        return;
    }
    // A closed dataset opens its cursor for the definitions only.
    OpenCursor(true);
}

void TDataSet::AllocateBuffers() {
    FreeBuffers();
    // One buffer more than the window: with FBufferCount 10 there are eleven, ten for rows and one
    // spare. They start as null so that the catch block frees only those really allocated.
    FBuffers.assign(static_cast<size_t>(FBufferCount) + 1, nullptr);
    try {
        for (auto& b : FBuffers)
            b = AllocRecordBuffer();
    } catch (...) {
        FreeBuffers();
        throw;
    }
}

void TDataSet::FreeBuffers() noexcept {
    for (auto& b : FBuffers)
        if (b != nullptr) Quietly([&] { FreeRecordBuffer(b); });
    FBuffers.clear();
}

void TDataSet::SetBufferCount(int32_t Value) {
    // The buffers are sized at opening, so the count may change only while the dataset is closed.
    CheckInactive();
    if (Value < 1 || Value > 1024) DatabaseErrorFmt(msg::DSBufferCountInvalid, {Value}, this);
    FBufferCount = Value;
}

TRecordBuffer TDataSet::Buffers(int32_t Index) const {
    if (Index < 0 || Index >= static_cast<int32_t>(FBuffers.size())) throw ERangeError();
    return FBuffers[static_cast<size_t>(Index)];
}

// Picks the buffer that belongs to the state, which is why CalculateFields switches the state
// before any field is read or written. In the browse and edit states an empty window gives null.
TRecordBuffer TDataSet::ActiveBuffer() const {
    switch (FState) {
    case dsBrowse:
    case dsEdit:
    case dsInsert:
    case dsNewValue:
    case dsOldValue:
    case dsCurValue:
        return IsEmpty() ? nullptr : FBuffers[static_cast<size_t>(FActiveRecord)];
    case dsSetKey:
        return FKeyBuffer;
    case dsCalcFields:
    case dsInternalCalc:
        return FCalcBuffer;
    case dsFilter:
        return FFilterBuffer;
    default:
        return nullptr;
    }
}

// The ring -------------------------------------------------------------------------------------

void TDataSet::ClearBuffers() noexcept {
    // Resets the bookkeeping only; the buffers stay allocated, and their contents no longer count
    // as rows.
    FRecordCount = 0;
    FActiveRecord = 0;
    FCurrentRecord = -1;
    FBOF = true;
    FEOF = true;
}

// Makes the record already placed in buffer 0 the only row, both active and under the cursor.
void TDataSet::ActivateBuffers() noexcept {
    FRecordCount = 1;
    FActiveRecord = 0;
    FCurrentRecord = 0;
    FBOF = false;
    FEOF = false;
}

// Moves one buffer pointer to another index and shifts those in between by one; no record is
// copied. From A B C D, a move of 0 to 3 gives B C D A, and a move of 3 to 0 gives D A B C.
void TDataSet::MoveBuffer(int32_t CurIndex, int32_t NewIndex) {
    if (CurIndex == NewIndex) return;
    auto b = FBuffers.begin();
    // A step of a row turns a window of a buffer or two: written out, not a general rotation.
    if (CurIndex + 1 == NewIndex || NewIndex + 1 == CurIndex) {
        std::swap(b[CurIndex], b[NewIndex]);
        return;
    }
    if (CurIndex < NewIndex)
        std::rotate(b + CurIndex, b + CurIndex + 1, b + NewIndex + 1);
    else
        std::rotate(b + NewIndex, b + CurIndex, b + CurIndex + 1);
}

void TDataSet::SetCurrentRecord(int32_t Index) {
    if (FCurrentRecord == Index) return;
    TRecordBuffer buffer = FBuffers[static_cast<size_t>(Index)];
    // An inserted row carries the bookmark of the row it was placed before, so the cursor can be
    // set from it as from a stored one. Rows flagged bfBOF or bfEOF have no such neighbour and
    // send the cursor to an end.
    switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted:
        InternalSetToRecord(buffer);
        break;
    case bfBOF:
        InternalFirst();
        break;
    case bfEOF:
        InternalLast();
        break;
    }
    // Stored only after the move succeeded, so an exception does not leave a false position
    // behind.
    FCurrentRecord = Index;
}

void TDataSet::UpdateCursorPos() {
    // Moving within the window changes FActiveRecord alone, so the cursor can lag behind until an
    // operation needs it here.
    if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

bool TDataSet::GetNextRecord() {
    TGetMode mode = gmNext;
    if (FRecordCount > 0) {
        SetCurrentRecord(FRecordCount - 1);
        if (FState == dsInsert && FCurrentRecord == FActiveRecord &&
            GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
            mode = gmCurrent;
    }
    // The fetch goes into the spare, so a failure leaves the rows of the window untouched.
    const bool ok = GetRecord(FBuffers[static_cast<size_t>(FRecordCount)], mode, true) == grOK;
    if (!ok) {
        CursorPosChanged();
        return false;
    }
    if (FRecordCount == 0) {
        ActivateBuffers();
    } else {
        // In a growing window the spare already lies right behind the last row, and counting it is
        // enough. A full window turns instead: with three rows 1 2 3 and 4 in the spare, it
        // becomes 2 3 4 and the buffer of 1 is the new spare.
        if (FRecordCount < FBufferCount)
            ++FRecordCount;
        else
            MoveBuffer(0, FRecordCount);
        FCurrentRecord = FRecordCount - 1;
    }
    return true;
}

bool TDataSet::GetPriorRecord() {
    if (FRecordCount > 0) SetCurrentRecord(0);
    const bool ok = GetRecord(FBuffers[static_cast<size_t>(FRecordCount)], gmPrior, true) == grOK;
    if (!ok) {
        CursorPosChanged();
        return false;
    }
    if (FRecordCount == 0) {
        ActivateBuffers();
    } else {
        // The spare moves to the front and pushes the rows down. While the window grows,
        // FActiveRecord rises with them to keep the same record active: rows 5 6 with 6 active at
        // index 1 become 4 5 6 with 6 at index 2. In a full window the last row becomes the spare.
        MoveBuffer(FRecordCount, 0);
        if (FRecordCount < FBufferCount) {
            ++FRecordCount;
            ++FActiveRecord;
        }
        FCurrentRecord = 0;
    }
    return true;
}

int32_t TDataSet::GetNextRecords() {
    int32_t n = 0;
    // Stops at a full window or at the first failed fetch, so the window may stay partly filled.
    while (FRecordCount < FBufferCount && GetNextRecord())
        ++n;
    return n;
}

int32_t TDataSet::GetPriorRecords() {
    int32_t n = 0;
    while (FRecordCount < FBufferCount && GetPriorRecord())
        ++n;
    return n;
}

// Navigation -----------------------------------------------------------------------------------

void TDataSet::DoBeforeScroll() {
    Fire(BeforeScroll);
}
void TDataSet::DoAfterScroll() {
    Fire(AfterScroll);
}

void TDataSet::First() {
    CheckBrowseMode();
    DoBeforeScroll();
    try {
        ClearBuffers();
        InternalFirst();
        GetNextRecord();
        GetNextRecords();
    } catch (...) {
        // The old rows are already gone from the window, so listeners must be told even when
        // loading fails.
        FBOF = true;
        DataEvent(deDataSetChange, 0);
        throw;
    }
    FBOF = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

void TDataSet::Last() {
    CheckBrowseMode();
    DoBeforeScroll();
    try {
        ClearBuffers();
        InternalLast();
        GetPriorRecord();
        GetPriorRecords();
        // The window was filled backwards from the end, so the last record lies at its bottom:
        // with three rows loaded, index 2.
        FActiveRecord = FRecordCount > 0 ? FRecordCount - 1 : 0;
    } catch (...) {
        FEOF = true;
        DataEvent(deDataSetChange, 0);
        throw;
    }
    FEOF = true;
    DataEvent(deDataSetChange, 0);
    DoAfterScroll();
}

// Returns the signed number of rows really moved. With two records left, MoveBy(5) returns 2 and
// sets FEOF. The flag is set only when a step fails, so standing on the last record is not yet the
// end.
int32_t TDataSet::MoveBy(int32_t Distance) {
    CheckBrowseMode();
    int32_t result = 0;
    DoBeforeScroll();
    if ((Distance > 0 && !FEOF) || (Distance < 0 && !FBOF)) {
        FBOF = false;
        FEOF = false;
        try {
            while (Distance > 0) {
                if (FActiveRecord < FRecordCount - 1) {
                    ++FActiveRecord;
                } else {
                    // Read before the fetch, which changes FRecordCount. A grown window needs the
                    // active index moved to its new last row; a full one has turned, so the same
                    // index already names the new record.
                    const bool growing = FRecordCount < FBufferCount;
                    if (!GetNextRecord()) {
                        FEOF = true;
                        break;
                    }
                    if (growing) FActiveRecord = FRecordCount - 1;
                }
                --Distance;
                ++result;
            }
            while (Distance < 0) {
                if (FActiveRecord > 0) {
                    --FActiveRecord;
                } else if (!GetPriorRecord()) {
                    FBOF = true;
                    break;
                } else {
                    // GetPriorRecord raises the index in a growing window to keep the old record
                    // active, but a step back wants the newly loaded first row.
                    FActiveRecord = 0;
                }
                ++Distance;
                --result;
            }
        } catch (...) {
            DataEvent(deDataSetChange, 0);
            throw;
        }
        DataEvent(deDataSetScroll, 0);
        DoAfterScroll();
    }
    return result;
}

void TDataSet::StepNext() {
    // The short path is equal to MoveBy(1) only if no source listens, the window is full, and both
    // the active row and the cursor are on its last row. With a window of 10, reading from the
    // start takes nine steps through MoveBy before it applies.
    if (FState != dsBrowse || FEOF || !FDataSources.empty() || FDisableCount != 0 ||
        FRecordCount != FBufferCount || FRecordCount <= 0 || FActiveRecord != FRecordCount - 1 ||
        FCurrentRecord != FRecordCount - 1) {
        MoveBy(1);
        return;
    }
    DoBeforeScroll();
    // As MoveBy's step past the window's end: the spare buffer takes the record, and the
    // window turns so that it is the last (and active) one.
    FBOF = false;
    if (GetRecord(FBuffers[static_cast<size_t>(FRecordCount)], gmNext, true) != grOK) {
        CursorPosChanged();
        FEOF = true;
    } else {
        MoveBuffer(0, FRecordCount);
        FCurrentRecord = FRecordCount - 1;
    }
    DoAfterScroll();
}

// Rebuilds the window around the place where the cursor stands, so the cursor must be positioned
// beforehand. With rmExact that very record must be found; otherwise the next or else the prior
// one will do, and if there is none the window is left empty.
void TDataSet::Resync(TResyncMode Mode) {
    TRecordBuffer spare = FBuffers[static_cast<size_t>(FRecordCount)];
    if ((Mode & rmExact) != 0) {
        CursorPosChanged();
        if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError(msg::DSRecordNotFound, this);
    } else if (GetRecord(spare, gmCurrent, false) != grOK &&
               GetRecord(spare, gmNext, false) != grOK &&
               GetRecord(spare, gmPrior, false) != grOK) {
        ClearBuffers();
        DataEvent(deDataSetChange, 0);
        return;
    }
    // The number of rows wanted above the record: with rmCenter and ten buffers (10 - 1) / 2 = 4,
    // otherwise the old active index, so that the row keeps its place in the window.
    int32_t count = (Mode & rmCenter) != 0 ? (FBufferCount - 1) / 2 : FActiveRecord;
    MoveBuffer(FRecordCount, 0);
    ActivateBuffers();
    try {
        while (count > 0 && GetPriorRecord())
            --count;
        // Rows below fill what is left, and a second pass upwards uses any room remaining near the
        // end of the data. With five buffers, two rows above and only one below, it adds a third
        // row above if there is one.
        GetNextRecords();
        GetPriorRecords();
    } catch (...) {
        DataEvent(deDataSetChange, 0);
        throw;
    }
    DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
    CheckBrowseMode();
    Fire(BeforeRefresh);
    UpdateCursorPos();
    InternalRefresh();
    Resync(0);
    Fire(AfterRefresh);
}

void TDataSet::InternalRefresh() {}

int32_t TDataSet::GetRecordCount() const {
    return -1;
}
int32_t TDataSet::GetRecNo() const {
    return -1;
}
void TDataSet::DoSetRecNo(int32_t) {}

// Editing --------------------------------------------------------------------------------------

template <typename Op>
void TDataSet::CheckOperation(Op Operation, const TDataSetErrorEvent& ErrorEvent) {
    // The cursor is aligned on each attempt because an error handler may have moved it. Only
    // EDatabaseError is offered to the handler, and after MaxOperationRetries retries, that is 101
    // attempts, the error goes out regardless.
    for (int attempt = 0;; ++attempt) {
        try {
            UpdateCursorPos();
            Operation();
            return;
        } catch (const EDatabaseError& E) {
            if (!ErrorEvent || attempt >= MaxOperationRetries) throw;
            // Preset, so a handler that sets nothing lets the original error through. With
            // daAbort, EAbort takes its place.
            TDataAction action = daFail;
            ErrorEvent(this, E, action);
            if (action == daFail) throw;
            if (action == daAbort) throw EAbort();
        }
    }
}

void TDataSet::InitRecord(TRecordBuffer Buffer) {
    InternalInitRecord(Buffer);
    ClearCalcFields(Buffer);
    // Callers may replace this flag afterwards: Insert in an empty window sets bfBOF, Append sets
    // bfEOF.
    SetBookmarkFlag(Buffer, bfInserted);
}

void TDataSet::InternalCancel() {}
void TDataSet::InternalEdit() {}
void TDataSet::InternalInsert() {}

void TDataSet::DoOnNewRecord() {
    Fire(OnNewRecord);
}

void TDataSet::BeginInsertAppend() {
    // A pending edit is settled and a read-only dataset refused before any insert event fires or
    // the window is changed.
    CheckBrowseMode();
    if (!CanModify()) DatabaseError(msg::DSDataSetReadOnly, this);
    Fire(BeforeInsert);
    DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
    SetState(dsInsert);
    try {
        DoOnNewRecord();
    } catch (...) {
        // A handler that throws gives up the new row: the cursor returns to the place the row
        // stands for, and Resync reloads the window without it.
        Quietly([&] { UpdateCursorPos(); });
        SetState(dsBrowse);
        Quietly([&] { Resync(0); });
        throw;
    }
    // Values filled in by OnNewRecord do not count as changes, so CheckBrowseMode cancels a new
    // row that was left untouched.
    FModified = false;
    DataEvent(deDataSetChange, 0);
    Fire(AfterInsert);
    DoAfterScroll();
}

void TDataSet::Insert() {
    BeginInsertAppend();
    std::vector<uint8_t> oldCurrent;
    if (FRecordCount > 0) {
        UpdateCursorPos();
        // The bookmark of the active row goes into the new buffer, so the cursor can later find
        // the place of the insertion.
        oldCurrent.assign(static_cast<size_t>(FBookmarkSize), 0);
        if (FBookmarkSize > 0)
            GetBookmarkData(FBuffers[static_cast<size_t>(FActiveRecord)], oldCurrent.data());
    }
    // The spare becomes the new row in front of the active one: A B C with B active turns into A,
    // new, B, C. In a full window the last row falls out and its buffer becomes the spare.
    MoveBuffer(FRecordCount, FActiveRecord);
    TRecordBuffer buffer = FBuffers[static_cast<size_t>(FActiveRecord)];
    InitRecord(buffer);
    if (FRecordCount == 0)
        SetBookmarkFlag(buffer, bfBOF);
    else if (FBookmarkSize > 0)
        SetBookmarkData(buffer, oldCurrent.data());
    if (FRecordCount < FBufferCount) ++FRecordCount;
    // The cursor is not on the new row, and -1 makes the next SetCurrentRecord really position it.
    FCurrentRecord = -1;
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Append() {
    BeginInsertAppend();
    ClearBuffers();
    TRecordBuffer buffer = FBuffers[0];
    InitRecord(buffer);
    SetBookmarkFlag(buffer, bfEOF);
    // Set by hand instead of through ActivateBuffers, which would clear FEOF and claim that the
    // cursor is on this row. With FCurrentRecord still -1, GetPriorRecords follows the bfEOF flag
    // to the end of the data and loads the last records above the new row.
    FRecordCount = 1;
    FActiveRecord = 0;
    FBOF = false;
    GetPriorRecords();
    FActiveRecord = FRecordCount - 1;
    FCurrentRecord = -1;
    InternalInsert();
    EndInsertAppend();
}

void TDataSet::Edit() {
    if (FState == dsEdit || FState == dsInsert) return;
    if (FRecordCount == 0) return Insert();
    CheckBrowseMode();
    if (!CanModify()) DatabaseError(msg::DSDataSetReadOnly, this);
    Fire(BeforeEdit);
    // Runs before the state changes, so if it fails the dataset stays in browse state.
    CheckOperation([&] { InternalEdit(); }, OnEditError);
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange, 0);
    Fire(AfterEdit);
}

void TDataSet::UpdateRecord() {
    if (FState != dsEdit && FState != dsInsert && FState != dsSetKey)
        DatabaseError(msg::DSNotEditing, this);
    DataEvent(deUpdateRecord, 0);
}

void TDataSet::DoPost() {
    UpdateRecord();
    // In dsSetKey there is no record to post; only the values pending in the links have been
    // collected.
    if (FState != dsEdit && FState != dsInsert) return;
    DataEvent(deCheckBrowseMode, 0);
    Fire(BeforePost);
    // If this throws, the state is still dsEdit or dsInsert, so the values can be corrected and
    // posted again.
    CheckOperation([&] { InternalPost(); }, OnPostError);
    // Browse state must come before Resync, since GetNextRecord may choose another fetch mode
    // while the state is dsInsert.
    SetState(dsBrowse);
    Resync(0);
    Fire(AfterPost);
}

void TDataSet::DoCancel() {
    if (FState != dsEdit && FState != dsInsert) return;
    DataEvent(deCheckBrowseMode, 0);
    Fire(BeforeCancel);
    // Kept because SetState changes the state below. Cancelling an insert leaves the new row for
    // another record, so only then do the scroll events fire.
    const bool wasInserting = FState == dsInsert;
    if (wasInserting) DoBeforeScroll();
    UpdateCursorPos();
    InternalCancel();
    SetState(dsBrowse);
    Resync(0);
    Fire(AfterCancel);
    if (wasInserting) DoAfterScroll();
}

void TDataSet::Delete() {
    CheckActive();
    // A row still being inserted is not stored, so deleting it means cancelling it.
    if (FState == dsInsert) return Cancel();
    if (FRecordCount == 0) DatabaseError(msg::DSDataSetEmpty, this);
    // Only the event is sent, CheckBrowseMode is not called: a pending edit goes away with its
    // record and is not posted first.
    DataEvent(deCheckBrowseMode, 0);
    Fire(BeforeDelete);
    DoBeforeScroll();
    CheckOperation([&] { InternalDelete(); }, OnDeleteError);
    SetState(dsBrowse);
    Resync(0);
    Fire(AfterDelete);
    DoAfterScroll();
}

// Bookmarks ------------------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() const {
    TRecordBuffer active = ActiveBuffer();
    if (active == nullptr || FBookmarkSize <= 0) return {};
    auto* self = const_cast<TDataSet*>(this);
    // A new row may hold the bookmark of its neighbour, so bookmarks are given out only for rows
    // flagged bfCurrent.
    if (self->GetBookmarkFlag(active) != bfCurrent) return {};
    TBookmark out(static_cast<size_t>(FBookmarkSize));
    self->GetBookmarkData(active, out.data());
    return out;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
    if (Bookmark.empty()) return;
    CheckBrowseMode();
    // The size is compared first because InternalGotoBookmark gets a bare pointer without a
    // length. BookmarkValid answers false by default, so a descendant must override it before any
    // bookmark is accepted.
    if (static_cast<int32_t>(Bookmark.size()) != FBookmarkSize || !BookmarkValid(Bookmark))
        DatabaseError(msg::DSRecordNotFound, this);
    DoBeforeScroll();
    InternalGotoBookmark(Bookmark.data());
    Resync(rmExact | rmCenter);
    DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) {
    return false;
}

int32_t TDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
    // An empty bookmark sorts before a filled one and equals another empty one. Two filled ones
    // compare as equal unless a descendant knows their order.
    if (Bookmark1.empty() || Bookmark2.empty())
        return Bookmark1.empty() == Bookmark2.empty() ? 0 : Bookmark1.empty() ? -1 : 1;
    return 0;
}

// Descendant answers with neutral defaults -----------------------------------------------------

void TDataSet::ClearCalcFields(TRecordBuffer) {}
void TDataSet::CloseBlob(TField*) {}
void TDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool) {
    // Both buffers must hold at least DataSize() bytes; the last parameter is not used in this
    // default.
    std::memcpy(Dest, Source, static_cast<size_t>(Field->DataSize()));
}
bool TDataSet::GetIsIndexField(const TField*) const {
    return false;
}
std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) {
    return nullptr;
}
bool TDataSet::GetCurrentRecord(TRecordBuffer) {
    return false;
}
bool TDataSet::GetFieldData(const TField*, void*) {
    return false;
}
void TDataSet::SetFieldData(TField*, const void*) {}

bool TDataSet::FindRecord(bool, bool) {
    return false;
}

bool TDataSet::Locate(const WideString&, const Variant&, TLocateOptions) {
    return false;
}

Variant TDataSet::Lookup(const WideString&, const Variant&, const WideString&) {
    return Variant::Null();
}

void TDataSet::SetFiltered(bool Value) {
    if (Active()) {
        CheckBrowseMode();
        if (FFiltered != Value) {
            FFiltered = Value;
            // The current row may not belong to the newly filtered set, so the window is reloaded
            // from the start. A closed dataset only stores the value.
            First();
        }
        return;
    }
    FFiltered = Value;
}

void TDataSet::SetFilterOptions(TFilterOptions Value) {
    if (Active()) CheckBrowseMode();
    FFilterOptions = Value;
}

void TDataSet::SetFilterText(const WideString& Value) {
    if (Active()) CheckBrowseMode();
    FFilterText = Value;
}

void TDataSet::SetOnFilterRecord(const TFilterRecordEvent& Value) {
    if (Active()) CheckBrowseMode();
    FOnFilterRecord = Value;
}

// Fields ---------------------------------------------------------------------------------------

TField* TDataSet::Fields(int32_t Index) const {
    if (Index < 0 || Index >= FieldCount()) throw ERangeError();
    return FFields[static_cast<size_t>(Index)];
}

TField* TDataSet::FindField(const WideString& FieldName) const {
    // As TFieldDefs::IndexOf: same length first, then as written, then upper-cased.
    for (TField* f : FFields) {
        if (f->FieldName.size() != FieldName.size()) continue;
        if (f->FieldName == FieldName || SameUpperCase(f->FieldName, FieldName)) return f;
    }
    return nullptr;
}

TField* TDataSet::FieldByName(const WideString& FieldName) const {
    TField* f = FindField(FieldName);
    if (f == nullptr) DatabaseErrorFmt(msg::DSFieldNotFound, {FieldName}, this);
    return f;
}

Variant TDataSet::GetFieldValues(const WideString& FieldNames) const {
    const std::vector<WideString> names = SplitFieldList(FieldNames);
    // One name gives the plain value; several, such as "A;B", give an array in the order of the
    // names.
    if (names.size() == 1) return FieldByName(names[0])->GetValue();
    Variant::VariantArray values;
    for (const WideString& name : names)
        values.Items.push_back(FieldByName(name)->GetValue());
    return Variant(std::move(values));
}

void TDataSet::AddField(TField* Field) {
    FFields.push_back(Field);
    Field->FDataSet = this;
}

void TDataSet::RemoveField(TField* Field) noexcept {
    FFields.erase(std::remove(FFields.begin(), FFields.end(), Field), FFields.end());
    Field->FDataSet = nullptr;
}

void TDataSet::CreateFields() {
    FFieldDefs.Update();
    for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
        TFieldDef* def = FFieldDefs.Items(i);
        // A field that already exists under this name is kept, and only the missing ones are made.
        if (FindField(def->Name) != nullptr) continue;
        TField* field = CreateFieldOfType(this, def->DataType, def->Size);
        if (field == nullptr) continue; // a type without a field class is not shown
        field->FieldName = def->Name;
        field->Required = def->Required();
        field->ReadOnly = (def->Attributes & faReadonly) != 0;
        AddField(field);
    }
    FDefaultFields = true;
}

// Hands the field objects over without destroying them, so AttachDefaultFields can take them back.
// With FDefaultFields cleared, CloseCursor does not try to destroy them.
void TDataSet::DetachDefaultFields(std::vector<TField*>& Into) noexcept {
    Into.clear();
    Into.swap(FFields);
    for (TField* f : Into) f->FDataSet = nullptr;
    FDefaultFields = false;
}

void TDataSet::AttachDefaultFields(std::vector<TField*>& Fields) {
    if (FFields.empty()) {
        FFields.swap(Fields);
        for (TField* f : FFields) f->FDataSet = this;
    } else {
        FFields.reserve(FFields.size() + Fields.size());
        for (TField* f : Fields) AddField(f);
    }
    Fields.clear();
    FDefaultFields = true;
}

void TDataSet::DestroyFields() {
    // RemoveField shortens FFields, so the loop runs over a copy. Fields with another owner are
    // unlinked but not deleted.
    std::vector<TField*> fields = FFields;
    for (TField* f : fields) {
        RemoveField(f);
        if (f->Owner() == this) delete f;
    }
    FDefaultFields = false;
}

// Ties data fields to their definitions by name and lays the other fields out one after another in
// the calculated part of the record. Two such fields of 4 and 8 bytes get offsets 0 and 5 and make
// FCalcFieldsSize 14. Unbinding resets the numbers of data fields and the size.
void TDataSet::BindFields(bool Binding) {
    FCalcFieldsSize = 0;
    for (TField* f : FFields) {
        if (!Binding) {
            if (f->FieldKind == fkData) f->FFieldNo = 0;
            continue;
        }
        if (f->FieldKind == fkData) {
            TFieldDef* def = FFieldDefs.FindDef(f->FieldName);
            if (def == nullptr) DatabaseErrorFmt(msg::DSFieldNotFound, {f->FieldName}, this);
            f->FFieldNo = def->FieldNo;
        } else {
            if (f->FieldKind == fkLookup &&
                (f->LookupDataSet == nullptr || f->KeyFields.empty() ||
                 f->LookupKeyFields.empty() || f->LookupResultField.empty()))
                DatabaseErrorFmt(msg::DSLookupInfoError, {f->DisplayName()}, this);
            f->FFieldNo = -1;
            // One flag byte, then the value.
            f->FOffset = FCalcFieldsSize;
            FCalcFieldsSize += f->DataSize() + 1;
        }
    }
}

void TDataSet::GetCalcFields(TRecordBuffer Buffer) {
    if (FCalcFieldsSize > 0 || OnCalcFields) CalculateFields(Buffer);
}

void TDataSet::CalculateFields(TRecordBuffer Buffer) {
    TRecordBuffer oldCalc = FCalcBuffer;
    FCalcBuffer = Buffer;
    // Puts the previous buffer back on every way out, exceptions included, so a nested calculation
    // does not disturb the outer one.
    struct RestoreCalc {
        TRecordBuffer& Slot;
        TRecordBuffer Old;
        ~RestoreCalc() { Slot = Old; }
    } restoreCalc{FCalcBuffer, oldCalc};
    // In this state ActiveBuffer answers the buffer being calculated, and field changes do not
    // mark the record as modified.
    TTempStateGuard guard(*this, dsCalcFields);
    ClearCalcFields(Buffer);
    for (TField* f : FFields) {
        if (f->FieldKind != fkLookup) continue;
        Variant key = GetFieldValues(f->KeyFields);
        bool hasKey = !(key.IsEmpty() || key.IsNull());
        // Without a key the result is null and the lookup dataset is not asked.
        Variant value =
            hasKey ? f->LookupDataSet->Lookup(f->LookupKeyFields, key, f->LookupResultField)
                   : Variant::Null();
        f->SetValue(value);
    }
    // Comes last, so the handler can already read the lookup values. Switching AutoCalcFields off
    // silences the handler but not the lookups.
    if (AutoCalcFields && OnCalcFields) OnCalcFields(this);
}

// Controls and data events ---------------------------------------------------------------------

void TDataSet::DisableControls() {
    // Calls may nest; only the outermost clears the record of events held back.
    if (FDisableCount == 0) {
        FEnableEvent = false;
        FStateChanged = false;
    }
    ++FDisableCount;
}

void TDataSet::EnableControls() {
    if (FDisableCount == 0) return;
    // Only the last matching call reports, with at most one state event and one data event however
    // many were held back. The state goes first, so links are active again before they hear of
    // data.
    if (--FDisableCount > 0) return;
    if (FStateChanged) DataEvent(deUpdateState, 0);
    if (FEnableEvent) DataEvent(deDataSetChange, 0);
    FStateChanged = false;
    FEnableEvent = false;
}

void TDataSet::DataEvent(TDataEvent Event, intptr_t Info) {
    switch (Event) {
    case deFieldChange: {
        auto* field = reinterpret_cast<TField*>(Info);
        if (FState == dsEdit || FState == dsInsert || FState == dsSetKey) FModified = true;
        // Only data fields start a recalculation, so a change to a calculated or lookup field does
        // not set off another one.
        if (field != nullptr && field->FieldKind == fkData && AutoCalcFields &&
            (FState == dsEdit || FState == dsInsert) && FCalcFieldsSize > 0)
            GetCalcFields(ActiveBuffer());
        if (field != nullptr && field->OnChange) field->OnChange(field);
        break;
    }
    default:
        break;
    }
    // With controls disabled, events are reduced to two flags for EnableControls to replay. The
    // two exceptions pass at once, because posting depends on them to collect the values pending
    // in the links.
    if (FDisableCount > 0) {
        if (Event == deUpdateState)
            FStateChanged = true;
        else if (Event != deCheckBrowseMode && Event != deUpdateRecord)
            FEnableEvent = true;
        if (Event != deCheckBrowseMode && Event != deUpdateRecord) return;
    }
    if (FDataSources.empty()) return; // the common case: nothing listens
    // A handler may attach or detach sources during the loop, so it runs over a copy.
    std::vector<TDataSource*> sources = FDataSources;
    for (TDataSource* source : sources)
        source->DataEvent(Event, Info);
}

bool TDataSet::IsLinkedTo(const TDataSource* Source) const {
    return Source != nullptr && Source->IsLinkedTo(this);
}

void TDataSet::AddDataSource(TDataSource* Source) {
    // Listed once however often it is added, so an event reaches a source only once.
    if (std::find(FDataSources.begin(), FDataSources.end(), Source) == FDataSources.end())
        FDataSources.push_back(Source);
}

void TDataSet::RemoveDataSource(TDataSource* Source) noexcept {
    FDataSources.erase(std::remove(FDataSources.begin(), FDataSources.end(), Source),
                       FDataSources.end());
}

} // namespace qvl
