#include "sql/operators/rows_result.h"

#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/definition_conversions.h"
#include "dataset/components/qvl_table.h"
#include "engines/temporary/temporary_record_manager.h"
#include "platform/endian.h"
#include "platform/unicode.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/field_manager.h"

namespace qvl {

TQVLRowsResultCursor::TQVLRowsResultCursor(const TQVLAdvFieldDefs& Columns,
                                           const AnsiString& SessionName, bool CaseInsensitive)
    : FSessionName(SessionName) {
    FColumns.Assign(Columns);
    FTemporary = true;
    FCaseInsensitive = CaseInsensitive;
    FReadOnly = true;
    FTableName = u"";
    // The engine's definitions of the columns, as the temporary table is made with them.
    TQVLIndexDefs noIndexes;
    TQVLConstraintDefs constraints;
    FFieldDefs.FEngineVersion = DefaultEngineVersion;
    AdvFieldDefsToQVLFieldDefs(FColumns, FFieldDefs, noIndexes, false, constraints);
    FFieldDefs.FEngineVersion = DefaultEngineVersion;
    InternalInitFieldDefs();
    FIsOpen = true;
    FirstPosition = true;
    LastPosition = false;
}

TQVLRowsResultCursor::~TQVLRowsResultCursor() {
    try {
        CloseTable();
    } catch (...) {
    }
}

void TQVLRowsResultCursor::SetLayout() {
    // As the temporary table's cursor lays its records out.
    TQVLFieldDefs& fields = FFieldDefs;
    fields.RecalcFieldOffsets();
    const int32_t count = fields.Count();
    if (count == 0) {
        FFieldValuesOffset = FBookmarkOffset = FKeyOffset = 0;
        FKeyBufferSize = FRecordSize = FRecordBufferSize = FCalculatedFieldsOffset = 0;
        FStoredRecordSize = 0;
        return;
    }
    const TQVLFieldDef& first = *fields.GetDef(0);
    const TQVLFieldDef& last = *fields.GetDef(count - 1);
    const int32_t end = last.FMemoryOffset + last.FMemoryDataSize;
    FFieldValuesOffset = first.FMemoryOffset;
    FBookmarkOffset = FKeyOffset = end;
    FKeyBufferSize = end + KeyStateSize;
    FRecordSize = FRecordBufferSize = FCalculatedFieldsOffset = end + RecordBookmarkSize;
    FStoredRecordSize = end;
}

bool TQVLRowsResultCursor::SameColumns(const TQVLAdvFieldDefs& Columns) const {
    if (Columns.Count() != FColumns.Count()) return false;
    for (int32_t i = 0; i < Columns.Count(); ++i) {
        const TQVLAdvFieldDef& a = *Columns.GetDef(i);
        const TQVLAdvFieldDef& b = *FColumns.GetDef(i);
        if (a.Name != b.Name || a.DataType != b.DataType || a.Size != b.Size) return false;
    }
    return true;
}

void TQVLRowsResultCursor::StartRows() {
    if (FTable != nullptr) {
        std::exception_ptr failure;
        try {
            HandOver();
            FTable->CloseTable();
        } catch (...) {
            failure = std::current_exception();
        }
        FTable.reset();
        FTableComponent.reset();
        // The table may have changed the definitions: the kept ones come back.
        FFieldDefs.Clear();
        TQVLIndexDefs noIndexes;
        TQVLConstraintDefs constraints;
        FFieldDefs.FEngineVersion = DefaultEngineVersion;
        AdvFieldDefsToQVLFieldDefs(FColumns, FFieldDefs, noIndexes, false, constraints);
        FFieldDefs.FEngineVersion = DefaultEngineVersion;
        FIndexDefs.Clear();
        FConstraintDefs.Clear();
        FIsProjectionSet = false;
        InternalInitFieldDefs();
        if (failure) std::rethrow_exception(failure);
    }
    FRows.clear();
    FRecordCount = 0;
    FIsOpen = true;
    FirstPosition = true;
    LastPosition = false;
    CurrentRecordID = TQVLRecordID{-1, 0};
    FErrorCode = 0;
    FErrorMessage.clear();
}

uint8_t* TQVLRowsResultCursor::NewRow() {
    FNewRow.assign(static_cast<size_t>(std::max(FRecordBufferSize, 1)), 0);
    TQVLCursor::InternalInitRecord(FNewRow.data(), true);
    return FNewRow.data();
}

void TQVLRowsResultCursor::AppendRow() {
    const size_t stored = static_cast<size_t>(FStoredRecordSize);
    if (FTable == nullptr && static_cast<int64_t>(FRows.size() + stored) <= QVLMaxRowsResultBytes) {
        FRows.insert(FRows.end(), FNewRow.begin(), FNewRow.begin() + static_cast<ptrdiff_t>(stored));
        ++FRecordCount;
        return;
    }
    // Past the memory bound: the rest goes to the temporary table.
    TQVLCursor& t = Table();
    uint8_t* buffer = t.AllocateRecordBuffer();
    struct TFree {
        TQVLCursor& C;
        uint8_t*& B;
        ~TFree() {
            try {
                C.FreeRecordBuffer(B);
            } catch (...) {
            }
        }
    } release{t, buffer};
    uint8_t* const saved = t.FCurrentRecordBuffer;
    std::memcpy(buffer, FNewRow.data(), stored);
    t.FCurrentRecordBuffer = buffer;
    t.FErrorCode = 0;
    try {
        t.InternalPost(true);
    } catch (...) {
        t.FCurrentRecordBuffer = saved;
        throw;
    }
    t.FCurrentRecordBuffer = saved;
    if (t.FErrorCode != 0)
        throw EQVLException(t.FErrorCode, WideToUtf8(t.GetErrorMessage()));
}

bool TQVLRowsResultCursor::Served() const noexcept {
    return FTable == nullptr && !FilterRecord && FSQLFilterExpression == nullptr &&
           FRangeStartBuffer == nullptr && FRangeEndBuffer == nullptr && FIndexID == -1;
}

TQVLCursor& TQVLRowsResultCursor::Table() {
    if (FTable != nullptr) return *FTable;
    auto component = std::make_unique<TQVLTable>(nullptr);
    if (!FSessionName.empty()) component->SetSessionName(FSessionName);
    component->SetTemporary(true);
    component->SetTableName(u"");
    component->SetCaseInsensitive(FCaseInsensitive);
    component->ClearDefinitions();
    component->AdvFieldDefs().Assign(FColumns);
    component->CreateTable();
    component->Open();
    std::unique_ptr<TQVLCursor> table(component->Handle());
    component->ResetHandle();
    if (table == nullptr) throw EQVLException(12424, msg::NilPointerOccured);
    // The rows kept so far keep their numbers (and so their ids) in the table.
    bool same = table->FFieldDefs.Count() == FFieldDefs.Count() &&
                table->FRecordSize == FRecordSize;
    for (int32_t i = 0; same && i < FFieldDefs.Count(); ++i)
        same = table->FFieldDefs.GetDef(i)->FMemoryOffset == FFieldDefs.GetDef(i)->FMemoryOffset &&
               table->FFieldDefs.GetDef(i)->FMemoryDataSize == FFieldDefs.GetDef(i)->FMemoryDataSize;
    if (!same) {
        try {
            table->CloseTable();
        } catch (...) {
        }
        throw EQVLException(12424, msg::NilPointerOccured);
    }
    uint8_t* buffer = table->AllocateRecordBuffer();
    uint8_t* const saved = table->FCurrentRecordBuffer;
    try {
        const size_t stored = static_cast<size_t>(FStoredRecordSize);
        for (int64_t n = 0; n < FRecordCount; ++n) {
            std::memcpy(buffer, FRows.data() + static_cast<size_t>(n) * stored, stored);
            table->FCurrentRecordBuffer = buffer;
            table->FErrorCode = 0;
            table->InternalPost(true);
            if (table->FErrorCode != 0)
                throw EQVLException(table->FErrorCode, WideToUtf8(table->GetErrorMessage()));
        }
    } catch (...) {
        table->FCurrentRecordBuffer = saved;
        table->FreeRecordBuffer(buffer);
        try {
            table->CloseTable();
        } catch (...) {
        }
        throw;
    }
    table->FCurrentRecordBuffer = saved;
    table->FreeRecordBuffer(buffer);
    table->FReadOnly = FReadOnly;
    table->FCaseInsensitive = FCaseInsensitive;
    FRows.clear();
    FRows.shrink_to_fit();
    FTableComponent = std::move(component);
    FTable = std::move(table);
    return *FTable;
}

void TQVLRowsResultCursor::HandOver() {
    TQVLCursor& t = *FTable;
    t.FCurrentRecordBuffer = FCurrentRecordBuffer;
    t.FEditRecordBuffer = FEditRecordBuffer;
    t.CurrentRecordID = CurrentRecordID;
    t.FirstPosition = FirstPosition;
    t.LastPosition = LastPosition;
    t.Dataset = Dataset;
    t.FilterRecord = FilterRecord;
    t.FKeyBuffer = FKeyBuffer;
    t.FKeyFieldCount = FKeyFieldCount;
    // The dataset widens the record buffers for its calculated fields.
    t.FRecordBufferSize = FRecordBufferSize;
    t.FIndexName = FIndexName;
    t.FIndexID = FIndexID;
    t.FRangeStartBuffer = FRangeStartBuffer;
    t.FRangeEndBuffer = FRangeEndBuffer;
    t.FRangeStartExclusive = FRangeStartExclusive;
    t.FRangeEndExclusive = FRangeEndExclusive;
    t.FRangeStartKeyFieldCount = FRangeStartKeyFieldCount;
    t.FRangeEndKeyFieldCount = FRangeEndKeyFieldCount;
    t.FSQLFilterExpression = FSQLFilterExpression;
    t.FReadOnly = FReadOnly;
    t.FCaseInsensitive = FCaseInsensitive;
    t.FSettingProjection = FSettingProjection;
    t.FIsDesignMode = FIsDesignMode;
}

void TQVLRowsResultCursor::TakeBack() {
    TQVLCursor& t = *FTable;
    CurrentRecordID = t.CurrentRecordID;
    FirstPosition = t.FirstPosition;
    LastPosition = t.LastPosition;
    FErrorCode = t.FErrorCode;
    FErrorMessage = t.FErrorMessage;
    FIndexName = t.FIndexName;
    FIndexID = t.FIndexID;
    FKeyFieldCount = t.FKeyFieldCount;
    FRangeStartBuffer = t.FRangeStartBuffer;
    FRangeEndBuffer = t.FRangeEndBuffer;
    FRangeStartExclusive = t.FRangeStartExclusive;
    FRangeEndExclusive = t.FRangeEndExclusive;
    FRangeStartKeyFieldCount = t.FRangeStartKeyFieldCount;
    FRangeEndKeyFieldCount = t.FRangeEndKeyFieldCount;
    FSQLFilterExpression = t.FSQLFilterExpression;
    FIsOpen = t.FIsOpen;
}

void TQVLRowsResultCursor::TakeBackDefinitions() {
    TQVLCursor& t = *FTable;
    FFieldDefs.Assign(t.FFieldDefs);
    FVisibleFieldDefs.Assign(t.FVisibleFieldDefs);
    FIndexDefs.Assign(t.FIndexDefs);
    FConstraintDefs.Assign(t.FConstraintDefs);
    FIsProjectionSet = t.FIsProjectionSet;
    FFieldValuesOffset = t.FFieldValuesOffset;
    FBookmarkOffset = t.FBookmarkOffset;
    FKeyOffset = t.FKeyOffset;
    FKeyBufferSize = t.FKeyBufferSize;
    FRecordSize = t.FRecordSize;
    FRecordBufferSize = t.FRecordBufferSize;
    FCalculatedFieldsOffset = t.FCalculatedFieldsOffset;
    FComment = t.FComment;
}

template <typename TCall>
auto TQVLRowsResultCursor::Delegate(TCall&& Call, bool Definitions) {
    TQVLCursor& t = Table();
    HandOver();
    struct TBack {
        TQVLRowsResultCursor& C;
        bool Definitions;
        ~TBack() {
            try {
                C.TakeBack();
                if (Definitions) C.TakeBackDefinitions();
            } catch (...) {
            }
        }
    } back{*this, Definitions};
    return Call(t);
}

template <typename TCall> auto TQVLRowsResultCursor::DelegateWithDefinitions(TCall&& Call) {
    return Delegate(std::forward<TCall>(Call), true);
}

// ---- Served from the kept rows ------------------------------------------------------------------

void TQVLRowsResultCursor::CloseTable() {
    std::exception_ptr failure;
    if (FTable != nullptr) {
        try {
            HandOver();
            FTable->CloseTable();
        } catch (...) {
            failure = std::current_exception();
        }
        FTable.reset();
        FTableComponent.reset();
    }
    FRows.clear();
    FRecordCount = 0;
    FBLOBStreams.clear();
    FIsOpen = false;
    CloseTableBase();
    if (failure) std::rethrow_exception(failure);
}

void TQVLRowsResultCursor::InternalInitFieldDefs() {
    if (FTable != nullptr) {
        DelegateWithDefinitions([](TQVLCursor& t) { t.InternalInitFieldDefs(); });
        return;
    }
    FFieldDefs.RecalcFieldOffsets();
    for (int32_t i = 0; i < FFieldDefs.Count(); ++i) FFieldDefs.GetDef(i)->FFieldNoReference = i;
    if (!FSettingProjection) {
        FVisibleFieldDefs.Assign(FFieldDefs);
        for (int32_t i = 0; i < FVisibleFieldDefs.Count(); ++i)
            FVisibleFieldDefs.GetDef(i)->FFieldNoReference = i;
    }
    SetLayout();
}

void TQVLRowsResultCursor::OpenTableByFieldDefs(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                                                TQVLConstraintDefs* ConstraintDefs) {
    if (FIsOpen && FTable == nullptr) return;
    DelegateWithDefinitions(
        [&](TQVLCursor& t) { t.OpenTableByFieldDefs(FieldDefs, IndexDefs, ConstraintDefs); });
}

void TQVLRowsResultCursor::UpdateTableDefinitions() {
    if (FTable != nullptr) {
        DelegateWithDefinitions([](TQVLCursor& t) { t.UpdateTableDefinitions(); });
        return;
    }
    if (FIsOpen) InternalInitFieldDefs();
}

bool TQVLRowsResultCursor::IsRecordExists() {
    if (FTable != nullptr) return Delegate([](TQVLCursor& t) { return t.IsRecordExists(); });
    return FRecordCount > 0 && TemporaryRecordNumber(CurrentRecordID) < FRecordCount;
}

int64_t TQVLRowsResultCursor::GetRecordCount() {
    if (!Served()) return Delegate([](TQVLCursor& t) { return t.GetRecordCount(); });
    return FRecordCount;
}

TQVLGetRecordResult TQVLRowsResultCursor::GetRecordBuffer(TQVLGetRecordMode GetRecordMode) {
    if (!Served())
        return Delegate([&](TQVLCursor& t) { return t.GetRecordBuffer(GetRecordMode); });
    if (!FIsOpen || FCurrentRecordBuffer == nullptr || FRecordBufferSize < FStoredRecordSize)
        return grrError;
    if (FRecordCount == 0) return grrEOF;
    // The temporary record manager's walk over records numbered from 0.
    int64_t n = TemporaryRecordNumber(CurrentRecordID);
    TQVLGetRecordResult result = grrError;
    if (FirstPosition) {
        if (GetRecordMode == grmNext) {
            n = 0;
            result = grrOK;
        } else if (GetRecordMode == grmPrior) {
            result = grrBOF;
        }
    } else if (LastPosition) {
        if (GetRecordMode == grmNext) {
            result = grrEOF;
        } else if (GetRecordMode == grmPrior) {
            n = FRecordCount - 1;
            result = grrOK;
        }
    } else if (GetRecordMode == grmCurrent) {
        result = n < FRecordCount ? grrOK : grrError;
    } else if (GetRecordMode == grmNext) {
        if (n >= FRecordCount - 1) {
            result = grrEOF;
        } else {
            ++n;
            result = grrOK;
        }
    } else if (GetRecordMode == grmPrior) {
        if (n < 1) {
            result = grrBOF;
        } else {
            --n;
            result = grrOK;
        }
    }
    if (result == grrOK && (n < 0 || n >= FRecordCount)) result = grrError;
    if (result == grrOK) {
        std::memcpy(FCurrentRecordBuffer,
                    FRows.data() + static_cast<size_t>(n) * static_cast<size_t>(FStoredRecordSize),
                    static_cast<size_t>(FStoredRecordSize));
        FirstPosition = false;
        LastPosition = false;
    }
    CurrentRecordID = TemporaryRecordID(n);
    if (result == grrOK) GetCalcFieldsAndBookMarkData(false);
    return result;
}

bool TQVLRowsResultCursor::RereadCurrentRecord() {
    if (FTable != nullptr) return Delegate([](TQVLCursor& t) { return t.RereadCurrentRecord(); });
    if (FCurrentRecordBuffer == nullptr || FBookmarkOffset < 0 ||
        int64_t{FBookmarkOffset} + KeyStateSize > FRecordBufferSize)
        throw EQVLException(20132, msg::NilPointerOccured);
    const uint8_t* bookmark = FCurrentRecordBuffer + FBookmarkOffset;
    CurrentRecordID = TQVLRecordID{LoadLE<int32_t>(bookmark), LoadLE<uint16_t>(bookmark + 4)};
    if (!Served()) return Delegate([](TQVLCursor& t) { return t.RereadCurrentRecord(); });
    const bool first = FirstPosition, lastPos = LastPosition;
    FirstPosition = LastPosition = false;
    const bool ok = IsRecordExists() && GetRecordBuffer(grmCurrent) == grrOK;
    if (!ok) {
        FirstPosition = first;
        LastPosition = lastPos;
    }
    return ok;
}

void TQVLRowsResultCursor::SetRecNo(int64_t Value) {
    if (!Served()) {
        Delegate([&](TQVLCursor& t) { t.SetRecNo(Value); });
        return;
    }
    if (FRecordCount == 0) return;
    if (Value >= FRecordCount) Value = FRecordCount;
    if (Value < 1) Value = 1;
    FirstPosition = LastPosition = false;
    CurrentRecordID = TemporaryRecordID(Value < 2 ? 0 : Value - 1);
}

int64_t TQVLRowsResultCursor::GetRecNo() {
    if (!Served()) return Delegate([](TQVLCursor& t) { return t.GetRecNo(); });
    if (FirstPosition || LastPosition || FRecordCount == 0) return -1;
    return TemporaryRecordNumber(CurrentRecordID) + 1;
}

void TQVLRowsResultCursor::InternalRefresh() {
    if (!Served()) {
        Delegate([](TQVLCursor& t) { t.InternalRefresh(); });
        return;
    }
    // The rows of a read-only result do not change.
    TQVLCursor::InternalRefresh();
}

void TQVLRowsResultCursor::DisableRecordBitmap() {
    if (FTable != nullptr) Delegate([](TQVLCursor& t) { t.DisableRecordBitmap(); });
}

void TQVLRowsResultCursor::DeactivateFilters() {
    if (FTable != nullptr) Delegate([](TQVLCursor& t) { t.DeactivateFilters(); });
}

void TQVLRowsResultCursor::ResetRange() {
    if (FTable != nullptr) {
        Delegate([](TQVLCursor& t) { t.ResetRange(); });
        return;
    }
    FRangeStartBuffer = FRangeEndBuffer = nullptr;
}

void TQVLRowsResultCursor::ClearBLOBStreams(bool WriteOnly) {
    if (FTable != nullptr) {
        Delegate([&](TQVLCursor& t) { t.ClearBLOBStreams(WriteOnly); });
        return;
    }
    if (!WriteOnly) FBLOBStreams.clear();
}

// ---- Served by the temporary table --------------------------------------------------------------

void TQVLRowsResultCursor::SetCaseInsensitive(bool Value) {
    TQVLCursor::SetCaseInsensitive(Value);
    if (FTable != nullptr) Delegate([&](TQVLCursor& t) { t.SetCaseInsensitive(Value); });
}

void TQVLRowsResultCursor::CreateTable(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                                        TQVLConstraintDefs* ConstraintDefs) {
    DelegateWithDefinitions(
        [&](TQVLCursor& t) { t.CreateTable(FieldDefs, IndexDefs, ConstraintDefs); });
}

void TQVLRowsResultCursor::DeleteTable(bool Cascade) {
    Delegate([&](TQVLCursor& t) { t.DeleteTable(Cascade); });
}

void TQVLRowsResultCursor::EmptyTable() {
    Delegate([](TQVLCursor& t) { t.EmptyTable(); });
}

void TQVLRowsResultCursor::RenameTable(const WideString& NewTableName) {
    Delegate([&](TQVLCursor& t) { t.RenameTable(NewTableName); });
    FTableName = FTable->FTableName;
}

void TQVLRowsResultCursor::RenameField(const WideString& FieldName,
                                        const WideString& NewFieldName) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.RenameField(FieldName, NewFieldName); });
}

bool TQVLRowsResultCursor::RepairTable(AnsiString& Log, TQVLBaseSession* NewSession,
                                        TQVLConstraintDefs* ConstraintDefs) {
    return Delegate(
        [&](TQVLCursor& t) { return t.RepairTable(Log, NewSession, ConstraintDefs); });
}

void TQVLRowsResultCursor::AddForeignKey(TQVLConstraintDefForeignKey* ConstraintDef) {
    Delegate([&](TQVLCursor& t) { t.AddForeignKey(ConstraintDef); });
}

void TQVLRowsResultCursor::DeleteConstraint(const WideString& Name, bool Cascade,
                                             bool FKPartialDelete) {
    Delegate([&](TQVLCursor& t) { t.DeleteConstraint(Name, Cascade, FKPartialDelete); });
}

void TQVLRowsResultCursor::LoadTableFromStream(TQVLStream& Stream) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.LoadTableFromStream(Stream); });
}

void TQVLRowsResultCursor::SaveTableToStream(TQVLStream& Stream,
                                              TQVLCompressionAlgorithm CompressionAlgorithm,
                                              uint8_t CompressionMode, int32_t BlockSize,
                                              bool SkipCheckIsTableOpened, bool DoNotCloseTable) {
    Delegate([&](TQVLCursor& t) {
        t.SaveTableToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize,
                            SkipCheckIsTableOpened, DoNotCloseTable);
    });
}

WideString TQVLRowsResultCursor::ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
                                                   bool ExportIndexes, bool AddDropIndexCommand,
                                                   bool ExportData, bool ExportBLOBFields,
                                                   bool UseBracketsForNames,
                                                   bool ExportForeignKeys) {
    return Delegate([&](TQVLCursor& t) {
        return t.ExportTableToSQL(ExportStructure, AddDropTableCommand, ExportIndexes,
                                  AddDropIndexCommand, ExportData, ExportBLOBFields,
                                  UseBracketsForNames, ExportForeignKeys);
    });
}

void TQVLRowsResultCursor::InternalInitRecord(uint8_t* RecordBuffer, bool InsertMode) {
    if (FTable == nullptr) {
        TQVLCursor::InternalInitRecord(RecordBuffer, InsertMode);
        return;
    }
    Delegate([&](TQVLCursor& t) { t.InternalInitRecord(RecordBuffer, InsertMode); });
}

TQVLIndexDefs* TQVLRowsResultCursor::GetIndexDefs() {
    if (FTable == nullptr) return TQVLCursor::GetIndexDefs();
    return Delegate([](TQVLCursor& t) { return t.GetIndexDefs(); });
}

void TQVLRowsResultCursor::AddIndex(TQVLIndexDef* IndexDef) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.AddIndex(IndexDef); });
}

void TQVLRowsResultCursor::DeleteIndex(const WideString& Name) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.DeleteIndex(Name); });
}

void TQVLRowsResultCursor::DeleteAllIndexes() {
    DelegateWithDefinitions([](TQVLCursor& t) { t.DeleteAllIndexes(); });
}

WideString TQVLRowsResultCursor::FindIndex(const TQVLWideStringList* FieldNamesList,
                                            const TQVLWideStringList* AscDescList,
                                            const TQVLWideStringList* CaseSensitivityList) {
    return Delegate([&](TQVLCursor& t) {
        return t.FindIndex(FieldNamesList, AscDescList, CaseSensitivityList);
    });
}

void TQVLRowsResultCursor::InternalInsert() {
    if (FTable != nullptr) Delegate([](TQVLCursor& t) { t.InternalInsert(); });
}

void TQVLRowsResultCursor::InternalEdit() {
    Delegate([](TQVLCursor& t) { t.InternalEdit(); });
}

void TQVLRowsResultCursor::InternalCancel(bool ToInsert) {
    Delegate([&](TQVLCursor& t) { t.InternalCancel(ToInsert); });
}

void TQVLRowsResultCursor::InternalPost(bool ToInsert) {
    Delegate([&](TQVLCursor& t) { t.InternalPost(ToInsert); });
}

void TQVLRowsResultCursor::InternalDelete() {
    Delegate([](TQVLCursor& t) { t.InternalDelete(); });
}

void TQVLRowsResultCursor::DeleteVisibleRecords() {
    Delegate([](TQVLCursor& t) { t.DeleteVisibleRecords(); });
}

void TQVLRowsResultCursor::UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                                                 const std::vector<TQVLVariant*>& Values,
                                                 bool SkipFKCheck) {
    Delegate([&](TQVLCursor& t) { t.UpdateVisibleRecords(FieldNames, Values, SkipFKCheck); });
}

void TQVLRowsResultCursor::ApplyProjection(const TQVLWideStringList* FieldNamesList,
                                            const TQVLWideStringList* AliasList) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.ApplyProjection(FieldNamesList, AliasList); });
}

void TQVLRowsResultCursor::ActivateFilters(const WideString& FilterText, bool CaseInsensitive,
                                            bool PartialKey) {
    Delegate([&](TQVLCursor& t) { t.ActivateFilters(FilterText, CaseInsensitive, PartialKey); });
}

bool TQVLRowsResultCursor::Locate(const WideString& KeyFields,
                                   const std::vector<TQVLVariant*>& KeyValues,
                                   bool CaseInsensitive, bool PartialKey) {
    return Delegate([&](TQVLCursor& t) {
        return t.Locate(KeyFields, KeyValues, CaseInsensitive, PartialKey);
    });
}

bool TQVLRowsResultCursor::FindKey(TQVLSearchCondition SearchCondition) {
    return Delegate([&](TQVLCursor& t) { return t.FindKey(SearchCondition); });
}

void TQVLRowsResultCursor::ApplyRange(uint8_t* StartBuffer, uint8_t* EndBuffer,
                                       int32_t StartKeyFieldCount, int32_t EndKeyFieldCount,
                                       bool StartExclusive, bool EndExclusive) {
    Delegate([&](TQVLCursor& t) {
        t.ApplyRange(StartBuffer, EndBuffer, StartKeyFieldCount, EndKeyFieldCount,
                     StartExclusive, EndExclusive);
    });
}

void TQVLRowsResultCursor::SetSQLFilter(TQVLSearchExpression* FilterExpr) {
    Delegate([&](TQVLCursor& t) { t.SetSQLFilter(FilterExpr); });
}

TQVLStream* TQVLRowsResultCursor::InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                                            TQVLBLOBOpenMode OpenMode) {
    return Delegate([&](TQVLCursor& t) {
        return t.InternalCreateBlobStream(ToInsert, FieldNo, OpenMode);
    });
}

void TQVLRowsResultCursor::InternalCloseBLOB(int32_t FieldNo) {
    Delegate([&](TQVLCursor& t) { t.InternalCloseBLOB(FieldNo); });
}

TQVLStream* TQVLRowsResultCursor::CreatePhysicalBLOBReadStream(int32_t PhysicalNo) {
    return Delegate([&](TQVLCursor& t) { return t.CreatePhysicalBLOBReadStream(PhysicalNo); });
}

void TQVLRowsResultCursor::ClosePhysicalBLOB(int32_t PhysicalNo) {
    Delegate([&](TQVLCursor& t) { t.ClosePhysicalBLOB(PhysicalNo); });
}

int64_t TQVLRowsResultCursor::LastAutoincValue(int32_t FieldNo) {
    return Delegate([&](TQVLCursor& t) { return t.LastAutoincValue(FieldNo); });
}

void TQVLRowsResultCursor::SetLastAutoincValue(int64_t Value, int32_t FieldNo) {
    Delegate([&](TQVLCursor& t) { t.SetLastAutoincValue(Value, FieldNo); });
}

TQVLTableState TQVLRowsResultCursor::GetTableState() {
    return Delegate([](TQVLCursor& t) { return t.GetTableState(); });
}

void TQVLRowsResultCursor::LockTable(bool bWriteMode) {
    Delegate([&](TQVLCursor& t) { t.LockTable(bWriteMode); });
}

void TQVLRowsResultCursor::UnlockTable(bool bWriteMode) {
    Delegate([&](TQVLCursor& t) { t.UnlockTable(bWriteMode); });
}

} // namespace qvl
