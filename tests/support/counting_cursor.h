// A cursor that wraps any other cursor and counts the records it reads. Every operation goes
// to the wrapped cursor: the caller's side of the state (buffers, position, filter call-back,
// dataset, range and key buffers) is handed in before the call, and what the call changes
// (position, error code and message; definitions and record layout after a structure call) is
// taken back after it, also when the call raises.
//
// Records read: GetRecordBuffer calls that answer grrOK, and found Locate and FindKey calls.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "storage/session/cursor.h"

namespace qvl::testkit {

// Decorates an owned cursor so that a test can see how much reading its caller caused and can have
// edits and deletes refused. Most overrides pass a lambda to Call, which runs Give, then the
// wrapped operation, then Take, or TakeAll where definitions or layout may have changed. Two sets
// of fields are kept alike this way, and base methods not overridden here work on this cursor's
// own set. A few queries skip the exchange and go straight to FInner. Counting happens in the
// overrides, so calls the wrapped cursor makes on itself are not counted.
class TCountingCursor : public TQVLCursor {
public:
    // Inner must not be null, since TakeAll reads its fields at once. Taking everything here lets
    // a cursor that is already open be wrapped with its definitions and layout in place.
    explicit TCountingCursor(std::unique_ptr<TQVLCursor> Inner) : FInner(std::move(Inner)) {
        TakeAll();
    }
    // FInner is still alive in this body, because members are destroyed after it, so CloseTable
    // can still forward. Each step has its own try: a failed close must not leave the destructor,
    // nor keep the temporary buffer from being freed. That buffer belongs to this cursor; Give
    // does not pass it on.
    ~TCountingCursor() override {
        if (Freed) *Freed = Reads;
        try {
            CloseTable();
        } catch (...) {
        }
        if (FTempRecordBuffer != nullptr) {
            try {
                FreeRecordBuffer(FTempRecordBuffer);
            } catch (...) {
            }
        }
    }

    // Fields changed directly through this reference show up here only after the next forwarded
    // call, and those that Give sets are overwritten by this cursor's values first.
    TQVLCursor& Inner() noexcept { return *FInner; }
    int64_t Reads = 0;         // records read
    // When set, takes Reads as the cursor goes (a statement may free its cursors before the
    // caller looks at them).
    std::shared_ptr<int64_t> Freed;
    int64_t FetchCalls = 0;    // GetRecordBuffer calls, whatever they answered
    int64_t LocateCalls = 0;   // Locate and FindKey calls
    int64_t BlobOpens = 0;     // InternalCreateBlobStream calls
    // A code other than 0 makes InternalEdit / InternalDelete report it with ForcedMessage
    // instead of reaching the wrapped cursor (a remote cursor's refusals).
    int32_t ForcedEditCode = 0;
    int32_t ForcedDeleteCode = 0;
    // One message serves both codes. The codes stay in force until they are set back to 0;
    // ResetCounts does not touch them.
    WideString ForcedMessage;
    void ResetCounts() noexcept { Reads = FetchCalls = LocateCalls = BlobOpens = 0; }

    // ---- Forwarded operations ---------------------------------------------------------------
    void SetCaseInsensitive(bool Value) override {
        // Neither Give nor TakeAll carries this flag, so it has to be set on both cursors here.
        FCaseInsensitive = Value;
        Call(false, [&] { FInner->SetCaseInsensitive(Value); });
    }
    void CreateTable(TQVLFieldDefs* F, TQVLIndexDefs* I, TQVLConstraintDefs* C) override {
        Call(true, [&] { FInner->CreateTable(F, I, C); });
    }
    void DeleteTable(bool Cascade) override {
        Call(true, [&] { FInner->DeleteTable(Cascade); });
    }
    void EmptyTable() override { Call(false, [&] { FInner->EmptyTable(); }); }
    void RenameTable(const WideString& N) override {
        Call(true, [&] { FInner->RenameTable(N); });
    }
    void RenameField(const WideString& F, const WideString& N) override {
        Call(true, [&] { FInner->RenameField(F, N); });
    }
    bool RepairTable(AnsiString& Log, TQVLBaseSession* S, TQVLConstraintDefs* C) override {
        return Call(true, [&] { return FInner->RepairTable(Log, S, C); });
    }
    void AddForeignKey(TQVLConstraintDefForeignKey* C) override {
        Call(true, [&] { FInner->AddForeignKey(C); });
    }
    void DeleteConstraint(const WideString& N, bool Cascade, bool Partial) override {
        Call(true, [&] { FInner->DeleteConstraint(N, Cascade, Partial); });
    }
    void LoadTableFromStream(TQVLStream& S) override {
        Call(true, [&] { FInner->LoadTableFromStream(S); });
    }
    void SaveTableToStream(TQVLStream& S, TQVLCompressionAlgorithm A, uint8_t M, int32_t B,
                           bool Skip, bool DoNotClose) override {
        Call(false, [&] { FInner->SaveTableToStream(S, A, M, B, Skip, DoNotClose); });
    }
    WideString ExportTableToSQL(bool a, bool b, bool c, bool d, bool e, bool f, bool g,
                                bool h) override {
        return Call(false, [&] { return FInner->ExportTableToSQL(a, b, c, d, e, f, g, h); });
    }
    void InternalInitFieldDefs() override {
        Call(true, [&] { FInner->InternalInitFieldDefs(); });
    }
    // A structure call, so the definitions, sizes and offsets are on this cursor as soon as it
    // returns, ready for a caller that reads them to work with record buffers.
    void OpenTableByFieldDefs(TQVLFieldDefs* F, TQVLIndexDefs* I,
                              TQVLConstraintDefs* C) override {
        Call(true, [&] { FInner->OpenTableByFieldDefs(F, I, C); });
    }
    void UpdateTableDefinitions() override {
        Call(true, [&] { FInner->UpdateTableDefinitions(); });
    }
    void CloseTable() override {
        Call(false, [&] { FInner->CloseTable(); });
        FIsOpen = FInner->FIsOpen;
    }
    void InternalInitRecord(uint8_t* RecordBuffer, bool InsertMode) override {
        Call(false, [&] { FInner->InternalInitRecord(RecordBuffer, InsertMode); });
    }
    // Hands out the wrapped cursor's own list, not the copy in FIndexDefs. A change made through
    // the pointer reaches that copy only with the next structure call.
    TQVLIndexDefs* GetIndexDefs() override { return FInner->GetIndexDefs(); }
    void AddIndex(TQVLIndexDef* D) override { Call(true, [&] { FInner->AddIndex(D); }); }
    void DeleteIndex(const WideString& N) override {
        Call(true, [&] { FInner->DeleteIndex(N); });
    }
    void DeleteAllIndexes() override { Call(true, [&] { FInner->DeleteAllIndexes(); }); }
    WideString FindIndex(const TQVLWideStringList* F, const TQVLWideStringList* A,
                         const TQVLWideStringList* C) override {
        return FInner->FindIndex(F, A, C);
    }
    bool IsTemporaryTable() override { return FInner->IsTemporaryTable(); }
    bool IsMemoryTable() override { return FInner->IsMemoryTable(); }
    bool IsRecordExists() override {
        return Call(false, [&] { return FInner->IsRecordExists(); });
    }
    int64_t GetRecordCount() override {
        return Call(false, [&] { return FInner->GetRecordCount(); });
    }
    TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode Mode) override {
        // Counted before the call, so a fetch that raises is included, while Reads grows only on
        // grrOK. A scan that gets three records and then one other answer leaves FetchCalls at 4
        // and Reads at 3.
        ++FetchCalls;
        const TQVLGetRecordResult r = Call(false, [&] { return FInner->GetRecordBuffer(Mode); });
        if (r == grrOK) ++Reads;
        return r;
    }
    void SetRecNo(int64_t Value) override { Call(false, [&] { FInner->SetRecNo(Value); }); }
    int64_t GetRecNo() override {
        return Call(false, [&] { return FInner->GetRecNo(); });
    }
    void InternalRefresh() override { Call(false, [&] { FInner->InternalRefresh(); }); }
    void InternalInsert() override { Call(false, [&] { FInner->InternalInsert(); }); }
    void InternalEdit() override {
        // Returns before Call, so the wrapped cursor is not touched and no Take replaces the
        // forced code with its own.
        if (ForcedEditCode != 0) return Force(ForcedEditCode);
        Call(false, [&] { FInner->InternalEdit(); });
    }
    void InternalCancel(bool ToInsert) override {
        Call(false, [&] { FInner->InternalCancel(ToInsert); });
    }
    void InternalPost(bool ToInsert) override {
        Call(false, [&] { FInner->InternalPost(ToInsert); });
    }
    void InternalDelete() override {
        if (ForcedDeleteCode != 0) return Force(ForcedDeleteCode);
        Call(false, [&] { FInner->InternalDelete(); });
    }
    // The whole set is handled inside the wrapped cursor: Reads does not grow with the rows, and
    // ForcedDeleteCode is not consulted.
    void DeleteVisibleRecords() override {
        Call(false, [&] { FInner->DeleteVisibleRecords(); });
    }
    void UpdateVisibleRecords(const std::vector<WideString>& N,
                              const std::vector<TQVLVariant*>& V, bool Skip) override {
        Call(false, [&] { FInner->UpdateVisibleRecords(N, V, Skip); });
    }
    void DisableRecordBitmap() override {
        Call(false, [&] { FInner->DisableRecordBitmap(); });
    }
    // Goes through TakeAll because the visible definitions and FIsProjectionSet are copied only
    // there.
    void ApplyProjection(const TQVLWideStringList* F, const TQVLWideStringList* A) override {
        Call(true, [&] { FInner->ApplyProjection(F, A); });
    }
    void ActivateFilters(const WideString& Text, bool CaseInsensitive,
                         bool PartialKey) override {
        Call(false, [&] { FInner->ActivateFilters(Text, CaseInsensitive, PartialKey); });
    }
    void DeactivateFilters() override { Call(false, [&] { FInner->DeactivateFilters(); }); }
    bool Locate(const WideString& K, const std::vector<TQVLVariant*>& V, bool CI,
                bool PK) override {
        ++LocateCalls;
        const bool found = Call(false, [&] { return FInner->Locate(K, V, CI, PK); });
        // Adds one read for a hit, however many records the wrapped cursor looked at to find it. A
        // miss adds to LocateCalls alone.
        if (found) ++Reads;
        return found;
    }
    // The key is not an argument: it travels in FKeyBuffer and FKeyFieldCount, which Give sets on
    // the wrapped cursor before the search.
    bool FindKey(TQVLSearchCondition C) override {
        ++LocateCalls;
        const bool found = Call(false, [&] { return FInner->FindKey(C); });
        if (found) ++Reads;
        return found;
    }
    void ResetRange() override {
        // Give and Take leave the range fields out, so this cursor's copy is cleared by hand. Only
        // the pointers are dropped; the buffers are not freed here.
        FRangeStartBuffer = FRangeEndBuffer = nullptr;
        Call(false, [&] { FInner->ResetRange(); });
    }
    void ApplyRange(uint8_t* S, uint8_t* E, int32_t SC, int32_t EC, bool SX, bool EX) override {
        // Keeps the pointers, not copies of the keys. The fields are set before the call, so they
        // hold the new range even when the call raises.
        FRangeStartBuffer = S;
        FRangeEndBuffer = E;
        FRangeStartKeyFieldCount = SC;
        FRangeEndKeyFieldCount = EC;
        FRangeStartExclusive = SX;
        FRangeEndExclusive = EX;
        Call(false, [&] { FInner->ApplyRange(S, E, SC, EC, SX, EX); });
    }
    void SetSQLFilter(TQVLSearchExpression* F) override {
        Call(false, [&] { FInner->SetSQLFilter(F); });
        // Set after the call, so a filter that the wrapped cursor refuses by raising leaves the
        // previous expression in this field.
        FSQLFilterExpression = F;
    }
    TQVLStream* InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                         TQVLBLOBOpenMode Mode) override {
        ++BlobOpens;
        return Call(false,
                    [&] { return FInner->InternalCreateBlobStream(ToInsert, FieldNo, Mode); });
    }
    void InternalCloseBLOB(int32_t FieldNo) override {
        Call(false, [&] { FInner->InternalCloseBLOB(FieldNo); });
    }
    void ClearBLOBStreams(bool WriteOnly) override {
        Call(false, [&] { FInner->ClearBLOBStreams(WriteOnly); });
    }
    int64_t LastAutoincValue(int32_t FieldNo) override {
        return FInner->LastAutoincValue(FieldNo);
    }
    void SetLastAutoincValue(int64_t Value, int32_t FieldNo) override {
        FInner->SetLastAutoincValue(Value, FieldNo);
    }
    TQVLTableState GetTableState() override { return FInner->GetTableState(); }
    void LockTable(bool W) override { Call(false, [&] { FInner->LockTable(W); }); }
    bool HoldStatementRead() override {
        return Call(false, [&] { return FInner->HoldStatementRead(); });
    }
    void UnlockTable(bool W) override { Call(false, [&] { FInner->UnlockTable(W); }); }

private:
    // Reports through the error fields and does not raise, so the caller has to look at
    // FErrorCode. The next forwarded call overwrites both fields in Take.
    void Force(int32_t Code) {
        FErrorCode = Code;
        FErrorMessage = ForcedMessage;
    }
    // Buffers go over as pointers, so both cursors work on the same memory and what the wrapped
    // one writes into a record is visible here without being taken back. The position goes both
    // ways, which lets a caller move the cursor by setting CurrentRecordID on this one.
    void Give() {
        TQVLCursor& i = *FInner;
        i.FCurrentRecordBuffer = FCurrentRecordBuffer;
        i.FEditRecordBuffer = FEditRecordBuffer;
        i.CurrentRecordID = CurrentRecordID;
        i.FirstPosition = FirstPosition;
        i.LastPosition = LastPosition;
        i.FilterRecord = FilterRecord;
        i.Dataset = Dataset;
        i.FSettingProjection = FSettingProjection;
        i.FRecordBufferSize = FRecordBufferSize;
        i.FKeyBuffer = FKeyBuffer;
        i.FKeyFieldCount = FKeyFieldCount;
        // Compared first so that SetIndexName runs only when the caller has chosen another index,
        // not before every forwarded call.
        if (FIndexName != i.FIndexName) i.SetIndexName(FIndexName);
    }
    // Kept to plain state because it follows each ordinary call, record fetches included; copying
    // the definition lists is left to TakeAll.
    void Take() {
        TQVLCursor& i = *FInner;
        CurrentRecordID = i.CurrentRecordID;
        FirstPosition = i.FirstPosition;
        LastPosition = i.LastPosition;
        FErrorCode = i.FErrorCode;
        FErrorMessage = i.FErrorMessage;
        FIsOpen = i.FIsOpen;
    }
    void TakeAll() {
        Take();
        TQVLCursor& i = *FInner;
        FTableName = i.FTableName;
        FSession = i.FSession;
        FInMemory = i.FInMemory;
        FTemporary = i.FTemporary;
        FReadOnly = i.FReadOnly;
        FExclusive = i.FExclusive;
        FIsProjectionSet = i.FIsProjectionSet;
        FFieldDefs.Assign(i.FFieldDefs);
        FVisibleFieldDefs.Assign(i.FVisibleFieldDefs);
        // The references from visible to physical fields are not part of a definition's copy.
        for (int32_t n = 0; n < FFieldDefs.Count(); ++n)
            FFieldDefs.GetDef(n)->FFieldNoReference = i.FFieldDefs.GetDef(n)->FFieldNoReference;
        // The visible list is walked by its own count, apart from the physical one. Assign has
        // just filled it from the wrapped list, so position n means the same definition on both
        // sides.
        for (int32_t n = 0; n < FVisibleFieldDefs.Count(); ++n)
            FVisibleFieldDefs.GetDef(n)->FFieldNoReference =
                i.FVisibleFieldDefs.GetDef(n)->FFieldNoReference;
        FIndexDefs.Assign(i.FIndexDefs);
        FConstraintDefs.Assign(i.FConstraintDefs);
        FRecordBufferSize = i.FRecordBufferSize;
        FRecordSize = i.FRecordSize;
        FKeyBufferSize = i.FKeyBufferSize;
        FKeyOffset = i.FKeyOffset;
        FFieldValuesOffset = i.FFieldValuesOffset;
        FCalculatedFieldsOffset = i.FCalculatedFieldsOffset;
        FBookmarkOffset = i.FBookmarkOffset;
        // Must follow a change the wrapped cursor made to its index name; otherwise the next Give
        // would see a difference and set the old name again.
        FIndexName = i.FIndexName;
        FIndexID = i.FIndexID;
    }
    // The return type follows the step, so one template serves operations with and without a
    // result. Pass true for Structure when the step can change definitions, record layout, table
    // name or index name, or this cursor keeps stale copies.
    template <typename TStep>
    auto Call(bool Structure, TStep&& Step) -> decltype(Step()) {
        Give();
        struct After {
            TCountingCursor& C;
            bool Structure;
            // Runs on a normal return and while an exception passes, so a handler further up finds
            // the wrapped cursor's error code and position here.
            ~After() {
                if (Structure)
                    C.TakeAll();
                else
                    C.Take();
            }
        } after{*this, Structure};
        // The result is made before the guard's destructor runs, and the caller goes on only after
        // the state has been taken back.
        return Step();
    }

    std::unique_ptr<TQVLCursor> FInner;
};

} // namespace qvl::testkit
