/*
 * Runs a batch move as one pass over the source. Execute opens what is closed, pairs the fields,
 * creates the side tables and starts RecordLoop, which hands each source record to AppendRecord,
 * UpdateRecord or DeleteRecord by FMode. Those share CopyFieldValues, PostOrViolate, FindKey and
 * HandleProblem, which work on the paired field vectors, the counters and the side tables. Pairing
 * has to follow opening, and the field pointers are dropped again before Execute returns. Whatever
 * fails, Execute first puts both datasets back and then rethrows.
 */
#include "dataset/components/batch_move.h"

#include <algorithm>
#include <exception>

#include "core/qvl_exception.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/database.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "platform/exception.h"

namespace qvl {

namespace {

constexpr std::string_view InvalidParameters = "Invalid batch move parameters";
constexpr std::string_view InvalidCommitCount = "Invalid batch move commit count";
constexpr std::string_view NeedsActiveIndex =
    "Invalid batch move - destination table should have active index for this mode";
constexpr std::string_view KeyViolationAbort =
    "Batch move aborted due to key violation in destination table. Error message: ";
constexpr std::string_view TrimmingAbort =
    "Batch move aborted due to problem with fields trimming in destination table";

bool IsLargeInt(const TField* Field) { return Field->DataType() == ftLargeint; }
bool IsBlobField(const TField* Field) { return dynamic_cast<const TBlobField*>(Field) != nullptr; }

// "Dest=Source": the destination side and the source side (at most 255 characters).
void SplitMapping(const WideString& Entry, WideString& Dest, WideString& Source) {
    // The split is at the first equals sign, so "A=B=C" gives Dest "A" and Source "B=C". The 255
    // limit cuts the source side alone.
    const size_t eq = Entry.find(u'=');
    if (eq == WideString::npos) {
        Dest = Source = Entry;
        return;
    }
    Dest = Entry.substr(0, eq);
    Source = Entry.substr(eq + 1, 255);
}

// Copies Source into Dest, a large integer as a 64-bit integer (a NULL one clears).
void CopyValue(TField* Dest, const TField* Source) {
    if (Source->IsNull()) {
        Dest->Clear();
    } else if (IsLargeInt(Source)) {
        Dest->SetAsLargeInt(Source->GetAsLargeInt());
    } else {
        Dest->Assign(Source);
    }
}

} // namespace

TQVLBatchMove::TQVLBatchMove(TComponent* AOwner)
    : TComponent(AOwner), FMappings(std::make_unique<TStringList>()) {}

// Both links go through the setters, so that the free notifications asked for there are withdrawn
// and neither dataset calls back into a destroyed object.
TQVLBatchMove::~TQVLBatchMove() {
    SetSource(nullptr);
    SetDestination(nullptr);
}

// The old link is given up before the new one is stored. When source and destination name one
// component, the notification stays until the second of the two properties lets go of it.
void TQVLBatchMove::SetDestination(TQVLTable* Value) {
    if (FDestination == Value) return;
    // The link is shared when the other property names the same component.
    if (FDestination != nullptr && static_cast<TComponent*>(FDestination) != FSource)
        RemoveFreeNotification(FDestination);
    FDestination = Value;
    if (FDestination != nullptr) FreeNotification(FDestination);
}

void TQVLBatchMove::SetSource(TQVLDataSet* Value) {
    if (FSource == Value) return;
    if (FSource != nullptr && static_cast<TComponent*>(FSource) != FDestination)
        RemoveFreeNotification(FSource);
    FSource = Value;
    if (FSource != nullptr) FreeNotification(FSource);
}

// Both pointers are tested, since one component may sit in both properties. After either is
// cleared, Execute refuses to run instead of using a freed dataset.
void TQVLBatchMove::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    if (AComponent == FDestination) FDestination = nullptr;
    if (AComponent == FSource) FSource = nullptr;
}

// FDestination must not be null here. Execute has checked that for the calls made during a move;
// RollbackOpen, which promises not to throw, checks it itself.
TQVLDatabase* TQVLBatchMove::DestinationDatabase() const { return FDestination->Database(); }

// Does nothing without an open transaction, so RecordLoop may call it once more at the end even if
// the last batch has just been committed.
void TQVLBatchMove::Commit(bool Flush) {
    TQVLDatabase* db = DestinationDatabase();
    if (db != nullptr && db->GetInTransaction()) db->Commit(Flush);
}

// Runs while another error is on its way out or after an abort, so a failing rollback is swallowed
// and cannot replace the first error.
void TQVLBatchMove::RollbackOpen() noexcept {
    Quietly([&] {
        TQVLDatabase* db = FDestination != nullptr ? DestinationDatabase() : nullptr;
        if (db != nullptr && db->GetInTransaction()) db->Rollback();
    });
}

// The steps up to the record loop sit in one try block whose error is kept in failure; the
// restoring below then runs on success and on failure alike.
void TQVLBatchMove::Execute() {
    if (FDestination == nullptr || FSource == nullptr ||
        static_cast<TDataSet*>(FDestination) == static_cast<TDataSet*>(FSource))
        DatabaseError(InvalidParameters, this);
    // RecordLoop takes the remainder of the record number by CommitCount, so zero would divide by
    // zero.
    if (UseTransactions && CommitCount <= 0) DatabaseError(InvalidCommitCount, this);
    const bool sourceActive = FSource->Active();
    const bool destActive = FDestination->Active();
    // From here on there is no early return: the matching EnableControls calls stand at the end.
    FSource->DisableControls();
    FDestination->DisableControls();
    TBookmark position;
    std::exception_ptr failure;
    try {
        if (!sourceActive) FSource->Open();
        FSource->CheckBrowseMode();
        // A bookmark is taken just for a source the caller had open; one opened here is closed
        // again and needs no position.
        if (sourceActive) position = FSource->GetBookmark();
        FMode = Mode;
        if (FMode == batCopy) {
            PrepareCopy();
            // With the new table created, a copy is an append into an empty table. Mode itself
            // stays batCopy, and RecordLoop reads it to report the operation.
            FMode = batAppend;
        }
        if (!FDestination->Active()) FDestination->Open();
        FDestination->CheckBrowseMode();
        // These three modes look records up by key in FindKey, which fills in the fields of the
        // active index and can find nothing without one.
        if ((FMode == batUpdate || FMode == batAppendUpdate || FMode == batDelete) &&
            FDestination->IndexFieldCount() < 1)
            DatabaseError(NeedsActiveIndex);
        MapFields();
        // Problem and key-violation tables receive source records and take the source's structure;
        // the changed-records table receives destination records as they were before the change.
        if (!ProblemTableName.empty()) FProblemTable = MakeSideTable(ProblemTableName, true);
        if (!KeyViolTableName.empty()) FKeyViolTable = MakeSideTable(KeyViolTableName, true);
        if (!ChangedTableName.empty()) FChangedTable = MakeSideTable(ChangedTableName, false);
        // A transaction the caller already has open is used as it is, and the commits and
        // rollbacks of the move then end it.
        if (UseTransactions && DestinationDatabase() != nullptr &&
            !DestinationDatabase()->GetInTransaction())
            DestinationDatabase()->StartTransaction();
        try {
            RecordLoop();
        } catch (...) {
            if (UseTransactions) RollbackOpen();
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // An error may leave a record half inserted or edited. It is cancelled before the destination
    // is moved or closed, so that neither step posts it.
    Quietly([&] {
        if (FDestination->State() != dsBrowse && FDestination->Active()) FDestination->Cancel();
    });
    if (destActive) Quietly([&] { FDestination->First(); });
    if (!position.empty()) Quietly([&] { FSource->GotoBookmark(position); });
    if (!sourceActive) Quietly([&] { FSource->Close(); });
    if (!destActive) Quietly([&] { FDestination->Close(); });
    FProblemTable.reset();
    FKeyViolTable.reset();
    FChangedTable.reset();
    // The vectors hold plain pointers to fields owned by the two datasets, which may just have
    // been closed.
    FSourceFields.clear();
    FDestFields.clear();
    FSource->EnableControls();
    FDestination->EnableControls();
    if (failure) std::rethrow_exception(failure);
}

// The destination becomes a new table with the source's structure (the mapped fields only,
// under their destination names, when Mappings is set).
void TQVLBatchMove::PrepareCopy() {
    // Rebuilds the destination's definitions and creates the table. The source is already open,
    // the destination is still closed, and Execute opens it afterwards.
    FDestination->Close();
    TQVLAdvFieldDefs& defs = FDestination->AdvFieldDefs();
    TQVLAdvFieldDefs& sourceDefs = FSource->AdvFieldDefs();
    if (FMappings->Count() > 0) {
        defs.Clear();
        for (int32_t i = 0; i < FMappings->Count(); ++i) {
            WideString dest, source;
            SplitMapping(FMappings->Get(i), dest, source);
            TQVLAdvFieldDef* from = sourceDefs.Find(source);
            if (from == nullptr) DatabaseError(InvalidParameters, this);
            TQVLAdvFieldDef* def = defs.Add(dest, from->DataType, from->Size, from->Required);
            (void)def;
        }
        // The source's indexes and keys name source fields, which a mapping may rename or
        // leave out: the new table gets none of them.
        FDestination->IndexDefs().Clear();
        FDestination->ForeignKeyDefs().Clear();
    } else {
        defs.Assign(sourceDefs);
        FDestination->IndexDefs().Assign(&FSource->IndexDefs());
        FDestination->ForeignKeyDefs().Assign(&FSource->ForeignKeyDefs());
    }
    FDestination->FieldDefs().Clear();
    FDestination->CreateTable();
}

// Fills two parallel vectors: entry i of FSourceFields goes into entry i of FDestFields. Both
// datasets must be open, as the fields are looked up on them.
void TQVLBatchMove::MapFields() {
    FSourceFields.clear();
    FDestFields.clear();
    if (FMappings->Count() > 0) {
        // Every entry must name fields both sides have, before anything moves.
        for (int32_t i = 0; i < FMappings->Count(); ++i) {
            WideString dest, source;
            SplitMapping(FMappings->Get(i), dest, source);
            TField* from = FSource->FindField(source);
            TField* to = FDestination->FindField(dest);
            if (from == nullptr || to == nullptr) DatabaseError(InvalidParameters, this);
            FSourceFields.push_back(from);
            FDestFields.push_back(to);
        }
        return;
    }
    // With five source fields and three destination fields the first three pair up and the other
    // two are not moved.
    const int32_t count = std::min(FSource->FieldCount(), FDestination->FieldCount());
    for (int32_t i = 0; i < count; ++i) {
        FSourceFields.push_back(FSource->Fields(i));
        FDestFields.push_back(FDestination->Fields(i));
    }
}

// The side table lives in the destination's session and database. It has no owning component, so
// the unique_ptr alone frees it, at the end of Execute.
std::unique_ptr<TQVLTable> TQVLBatchMove::MakeSideTable(const WideString& Name, bool FromSource) {
    auto table = std::make_unique<TQVLTable>(nullptr);
    table->SetSessionName(FDestination->GetSessionName());
    table->SetInMemory(FDestination->GetInMemory());
    table->SetDatabaseName(FDestination->GetDatabaseName());
    table->SetTableName(Name);
    table->SetExclusive(true);
    table->AdvFieldDefs().Assign(FromSource ? FSource->AdvFieldDefs()
                                            : FDestination->AdvFieldDefs());
    table->CreateTable();
    table->Open();
    return table;
}

void TQVLBatchMove::RecordLoop() {
    const bool limited = RecordCount > 0;
    const int64_t total = limited ? RecordCount : FSource->RecordCount();
    // A limited move starts at the source's current record, so the source is rewound for an
    // unlimited one alone.
    if (!limited) FSource->First();
    FMovedCount = FKeyViolCount = FProblemCount = FChangedCount = 0;
    // Indexed by TQVLBatchMode, so the order must match that enum: append, update, append or
    // update, copy, delete.
    static constexpr TQVLTableOperation Operations[] = {tbopBatchAppend, tbopBatchUpdate,
                                                        tbopBatchAppendUpdate, tbopBatchCopy,
                                                        tbopBatchDelete};
    const TQVLTableOperation operation = Operations[Mode];
    int64_t processed = 0;
    while (!FSource->Eof() && (!limited || processed < RecordCount)) {
        TQVLDatabase* db = DestinationDatabase();
        // The commit of a full batch ended the transaction, so the next record starts a new one.
        if (UseTransactions && db != nullptr && !db->GetInTransaction()) db->StartTransaction();
        switch (FMode) {
        case batAppend:
        case batCopy:
            AppendRecord();
            break;
        case batUpdate:
        case batAppendUpdate:
            UpdateRecord();
            break;
        case batDelete:
            DeleteRecord();
            break;
        }
        // Next comes before the commit so that Eof already tells whether this was the last record.
        // With 2500 records and a CommitCount of 1000, the commits after 1000 and 2000 do not ask
        // for a flush, and the one after the loop commits the last 500 with it.
        FSource->Next();
        ++processed;
        if (UseTransactions && processed % CommitCount == 0)
            Commit(FSource->Eof() || (limited && processed == RecordCount));
        if (OnProgress) {
            bool abort = false;
            // A source that counts no records reports nothing it cannot divide.
            const double progress = total > 0 ? std::min(1.0, double(processed) / double(total))
                                              : 1.0;
            OnProgress(FDestination, progress, operation, abort);
            // An abort undoes the records since the last commit; earlier batches stay. The
            // counters are not turned back, so they still include the undone records.
            if (abort) {
                if (UseTransactions) RollbackOpen();
                return;
            }
        }
    }
    if (UseTransactions) Commit(true);
}

// Each mapped source value into its destination field; False when a value does not survive
// (trimmed, converted) or cannot be written.
bool TQVLBatchMove::CopyFieldValues() {
    // The destination must be in insert or edit state. On False the record is left pending and
    // partly filled, and the caller has to cancel it.
    try {
        for (size_t i = 0; i < FSourceFields.size(); ++i) {
            TField* from = FSourceFields[i];
            TField* to = FDestFields[i];
            if (from->IsNull()) {
                to->Clear();
                continue;
            }
            if (IsLargeInt(from)) {
                const int64_t value = from->GetAsLargeInt();
                to->SetAsLargeInt(value);
                // Large integers are read back and compared as 64-bit numbers, without a detour
                // through text.
                if (to->GetAsLargeInt() != value) return false;
                continue;
            }
            to->Assign(from);
            // The value is read back as text: "abcdef" cut to "abc" by a shorter field counts as
            // lost, as does a value that became NULL. BLOB fields are left out of the comparison.
            if (!IsBlobField(to) && (to->IsNull() || to->GetAsWideString() != from->GetAsWideString()))
                return false;
        }
    } catch (const std::exception&) {
        // A conversion that raises is a problem record like a trimmed one, so AbortOnProblem
        // decides about both.
        return false;
    }
    return true;
}

// Any standard exception from Post is taken as a key violation. With AbortOnKeyViol the record
// stays pending here and Execute cancels it; otherwise it is cancelled, the source record is
// logged and the move goes on.
void TQVLBatchMove::PostOrViolate() {
    try {
        FDestination->Post();
        ++FMovedCount;
    } catch (const std::exception& e) {
        if (AbortOnKeyViol) DatabaseError(AnsiString(KeyViolationAbort) + e.what());
        FDestination->Cancel();
        HandleProblem(FKeyViolTable.get(), FKeyViolCount, *FSource);
    }
}

void TQVLBatchMove::AppendRecord() {
    FDestination->Insert();
    if (CopyFieldValues()) {
        PostOrViolate();
        return;
    }
    if (AbortOnProblem) DatabaseError(TrimmingAbort);
    FDestination->Cancel();
    HandleProblem(FProblemTable.get(), FProblemCount, *FSource);
}

// Puts the destination on the record whose index fields equal the mapped source values. Index
// fields with a NULL source value or without a mapping are left unset, and if two mappings fill
// one field the first is used.
bool TQVLBatchMove::FindKey() {
    FDestination->SetKey();
    for (int32_t k = 0; k < FDestination->IndexFieldCount(); ++k) {
        TField* keyField = FDestination->GetIndexField(k);
        for (size_t i = 0; i < FDestFields.size(); ++i) {
            if (FDestFields[i] != keyField) continue;
            if (!FSourceFields[i]->IsNull()) CopyValue(keyField, FSourceFields[i]);
            break;
        }
    }
    return FDestination->GotoKey();
}

void TQVLBatchMove::UpdateRecord() {
    if (FindKey()) {
        // Logged before Edit, while the fields still hold the old values. The count rises even if
        // the new values are refused later, so ChangedCount can exceed MovedCount.
        HandleProblem(FChangedTable.get(), FChangedCount, *FDestination);
        FDestination->Edit();
    } else if (FMode == batAppendUpdate) {
        FDestination->Insert();
    } else {
        // In plain update mode a source record without a match is skipped and enters no counter.
        return;
    }
    if (CopyFieldValues()) {
        PostOrViolate();
        return;
    }
    if (AbortOnProblem) DatabaseError(TrimmingAbort);
    FDestination->Cancel();
    HandleProblem(FProblemTable.get(), FProblemCount, *FSource);
}

void TQVLBatchMove::DeleteRecord() {
    if (!FindKey()) return;
    // The record has to be copied before Delete, since afterwards the destination stands
    // elsewhere.
    HandleProblem(FChangedTable.get(), FChangedCount, *FDestination);
    try {
        FDestination->Delete();
        ++FMovedCount;
    } catch (const std::exception& e) {
        if (AbortOnKeyViol) DatabaseError(AnsiString(KeyViolationAbort) + e.what());
        HandleProblem(FKeyViolTable.get(), FKeyViolCount, *FSource);
    }
}

// The counter rises even without a table, so the counts are right when no side table is named.
// Fields are copied by position, as far as both sides have them.
void TQVLBatchMove::HandleProblem(TQVLTable* Table, int64_t& Counter, TDataSet& From) {
    ++Counter;
    if (Table == nullptr) return;
    Table->Append();
    const int32_t count = std::min(Table->FieldCount(), From.FieldCount());
    for (int32_t i = 0; i < count; ++i) {
        const TField* from = From.Fields(i);
        TField* to = Table->Fields(i);
        if (IsLargeInt(from) && from->IsNull()) continue;
        CopyValue(to, from);
    }
    Table->Post();
}

// ---- TQVLTable.BatchMove --------------------------------------------------------------------

int64_t TQVLTable::BatchMove(TQVLDataSet* ASource, TQVLBatchMode AMode) {
    // A temporary mover with its default options: it stops at the first problem or violation,
    // commits every 1000 records and writes no side tables. If Execute raises, its destructor
    // still unlinks both datasets.
    TQVLBatchMove move(nullptr);
    move.SetDestination(this);
    move.SetSource(ASource);
    move.Mode = AMode;
    move.OnProgress = OnProgress;
    move.Execute();
    return move.MovedCount();
}

} // namespace qvl
