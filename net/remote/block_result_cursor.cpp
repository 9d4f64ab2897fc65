#include "net/remote/block_result_cursor.h"

#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "core/field_types.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "engines/temporary/temporary_record_manager.h"
#include "net/command/request_bodies.h"
#include "net/remote/client_replies.h"
#include "platform/endian.h"
#include "storage/page/temporary_page_manager.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/field_manager.h"

namespace qvl {

namespace {

// The reader met something the block does not serve, or a stream that does not read through:
// the temporary table takes the result (and reports what is wrong with it).
struct TNotABlock {};

template <typename T> T Read(TQVLStream& Stream) {
    return LoadValueFromStream<T>(Stream, 11218);
}

} // namespace

// ---- The reader ----------------------------------------------------------------------------------

std::unique_ptr<TQVLCursor> ReceiveBlockResult(TQVLMemoryStream& Stream, int64_t BlockLimit) {
    // A session that keeps no record block (MaxCacheSize not above 0) takes every result as a
    // temporary table.
    if (BlockLimit <= 0) return nullptr;
    const int64_t start = Stream.GetPosition();
    auto cursor = std::make_unique<TQVLBlockResultCursor>();
    TQVLBlockResultCursor& c = *cursor;
    try {
        // Fields, as the temporary table reads them.
        TQVLFieldDefs& fields = c.FFieldDefs;
        fields.FEngineVersion = DefaultEngineVersion;
        fields.LoadFromStream(Stream);
        if (fields.Count() == 0) throw TNotABlock{};
        fields.RecalcFieldOffsets();
        for (int32_t i = 0; i < fields.Count(); ++i)
            if (IsBLOBBaseType(fields.GetDef(i)->FBaseFieldType)) throw TNotABlock{};
        // Indexes: none, so the records are read in their stored order. The page store that
        // follows the index list is read (and checked) and dropped.
        {
            TQVLIndexDefs indexes;
            indexes.LoadFromStream(Stream);
            if (indexes.Count() != 0) throw TNotABlock{};
            TQVLTemporaryPageManager pages;
            pages.LoadFromStream(Stream);
            if (pages.GetPageCount() != 0) throw TNotABlock{};
        }
        // The record-manager block, with the checks of the temporary record manager.
        const TQVLFieldDef& last = *fields.GetDef(fields.Count() - 1);
        const int64_t stored = int64_t{last.FMemoryOffset} + last.FMemoryDataSize;
        if (stored <= 0 || stored > std::numeric_limits<int32_t>::max()) throw TNotABlock{};
        const int32_t recordSize = Read<int32_t>(Stream);
        const int64_t count = Read<int64_t>(Stream);
        const int32_t recordsPerPage = Read<int32_t>(Stream);
        const int32_t pageSize = Read<int32_t>(Stream);
        const int32_t allocBy = Read<int32_t>(Stream);
        if (recordSize != stored || count < 0 || count >= TemporaryRecordIDLimit ||
            recordsPerPage < 0 || pageSize != int64_t{std::max(recordsPerPage, 1)} * recordSize ||
            allocBy <= 0 || int64_t{allocBy} * recordSize > std::numeric_limits<int32_t>::max())
            throw TNotABlock{};
        // Larger than a block: the temporary table holds it (and may keep it in a file).
        if (count > BlockLimit / recordSize) throw TNotABlock{};
        const int64_t bytes = count * recordSize;
        if (bytes > StreamBytesLeft(Stream)) throw TNotABlock{};
        const int64_t recordsAt = Stream.GetPosition();
        Stream.Seek(bytes, soCurrent);
        if (Read<int64_t>(Stream) != 0) throw TNotABlock{};
        // The cursor as the temporary table's would stand after its open, then the projection.
        c.FTableName = AnsiToWide(MakeUniqueName("TEMPORARY_TABLE_"));
        c.FTemporary = true;
        c.InternalInitFieldDefs();
        std::vector<int32_t> references;
        if (ReadStaticResultProjection(Stream, c.FVisibleFieldDefs, references)) {
            for (int32_t i = 0; i < c.FVisibleFieldDefs.Count(); ++i)
                c.FVisibleFieldDefs.GetDef(i)->FFieldNoReference =
                    references[static_cast<size_t>(i)];
            CheckVisibleFieldReferences(c);
            c.FIsProjectionSet = true;
        }
        const int64_t end = Stream.GetPosition();
        const uint8_t* memory = Stream.GetMemory();
        c.FStreamBytes.assign(memory + start, memory + end);
        c.FRecordsOffset = static_cast<size_t>(recordsAt - start);
        c.FStoredRecordSize = recordSize;
        c.FRecordCount = count;
        c.FIsOpen = true;
        c.FirstPosition = true;
        c.LastPosition = false;
        return cursor;
    } catch (const TNotABlock&) {
    } catch (const EQVLException&) {
    } catch (const std::bad_alloc&) {
    }
    Stream.Seek(start, soBeginning);
    return nullptr;
}

// ---- The cursor ----------------------------------------------------------------------------------

TQVLBlockResultCursor::TQVLBlockResultCursor() {
    FTemporary = true;
}

TQVLBlockResultCursor::~TQVLBlockResultCursor() {
    try {
        CloseTable();
    } catch (...) {
    }
}

bool TQVLBlockResultCursor::Served() const noexcept {
    return FTable == nullptr && !FilterRecord && FSQLFilterExpression == nullptr &&
           FRangeStartBuffer == nullptr && FRangeEndBuffer == nullptr && FIndexID == -1;
}

TQVLCursor& TQVLBlockResultCursor::Table() {
    if (FTable != nullptr) return *FTable;
    TQVLMemoryStream stream;
    if (!FStreamBytes.empty()) {
        if (FStreamBytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw ERangeError();
        stream.Write(FStreamBytes.data(), static_cast<int32_t>(FStreamBytes.size()));
        stream.Seek(0, soBeginning);
    }
    std::unique_ptr<TQVLCursor> table = ReceiveStaticResult(stream);
    table->FReadOnly = FReadOnly;
    table->FIsClientCursor = FIsClientCursor;
    table->FCaseInsensitive = FCaseInsensitive;
    FTable = std::move(table);
    return *FTable;
}

void TQVLBlockResultCursor::HandOver() {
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

void TQVLBlockResultCursor::TakeBack() {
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

void TQVLBlockResultCursor::TakeBackDefinitions() {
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
auto TQVLBlockResultCursor::Delegate(TCall&& Call, bool Definitions) {
    TQVLCursor& t = Table();
    HandOver();
    struct TBack {
        TQVLBlockResultCursor& C;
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

template <typename TCall> auto TQVLBlockResultCursor::DelegateWithDefinitions(TCall&& Call) {
    return Delegate(std::forward<TCall>(Call), true);
}

// ---- Served from the block -----------------------------------------------------------------------

void TQVLBlockResultCursor::CloseTable() {
    std::exception_ptr failure;
    if (FTable != nullptr) {
        try {
            HandOver();
            FTable->CloseTable();
        } catch (...) {
            failure = std::current_exception();
        }
        FTable.reset();
    }
    FFieldDefs.Clear();
    if (!FSettingProjection) FVisibleFieldDefs.Clear();
    FIndexDefs.Clear();
    FConstraintDefs.Clear();
    FBLOBStreams.clear();
    FIsOpen = false;
    CloseTableBase();
    if (failure) std::rethrow_exception(failure);
}

void TQVLBlockResultCursor::InternalInitFieldDefs() {
    if (FTable != nullptr) {
        DelegateWithDefinitions([](TQVLCursor& t) { t.InternalInitFieldDefs(); });
        return;
    }
    // As the temporary table's cursor lays its records out.
    FFieldDefs.RecalcFieldOffsets();
    for (int32_t i = 0; i < FFieldDefs.Count(); ++i) FFieldDefs.GetDef(i)->FFieldNoReference = i;
    if (!FSettingProjection) {
        FVisibleFieldDefs.Assign(FFieldDefs);
        for (int32_t i = 0; i < FVisibleFieldDefs.Count(); ++i)
            FVisibleFieldDefs.GetDef(i)->FFieldNoReference = i;
    }
    SetRemoteRecordLayout(*this);
}

void TQVLBlockResultCursor::OpenTableByFieldDefs(TQVLFieldDefs* FieldDefs,
                                                 TQVLIndexDefs* IndexDefs,
                                                 TQVLConstraintDefs* ConstraintDefs) {
    if (FIsOpen && FTable == nullptr) return;
    DelegateWithDefinitions(
        [&](TQVLCursor& t) { t.OpenTableByFieldDefs(FieldDefs, IndexDefs, ConstraintDefs); });
}

void TQVLBlockResultCursor::UpdateTableDefinitions() {
    if (FTable != nullptr) {
        DelegateWithDefinitions([](TQVLCursor& t) { t.UpdateTableDefinitions(); });
        return;
    }
    if (FIsOpen) InternalInitFieldDefs();
}

bool TQVLBlockResultCursor::IsRecordExists() {
    if (FTable != nullptr) return Delegate([](TQVLCursor& t) { return t.IsRecordExists(); });
    return FRecordCount > 0 && TemporaryRecordNumber(CurrentRecordID) < FRecordCount;
}

int64_t TQVLBlockResultCursor::GetRecordCount() {
    if (!Served()) return Delegate([](TQVLCursor& t) { return t.GetRecordCount(); });
    return FRecordCount;
}

TQVLGetRecordResult TQVLBlockResultCursor::GetRecordBuffer(TQVLGetRecordMode GetRecordMode) {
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
    // A number past the records (an id from elsewhere) reads nothing, as the table's store.
    if (result == grrOK && n >= FRecordCount) result = grrError;
    if (result == grrOK) {
        std::memcpy(FCurrentRecordBuffer,
                    FStreamBytes.data() + FRecordsOffset +
                        static_cast<size_t>(n) * static_cast<size_t>(FStoredRecordSize),
                    static_cast<size_t>(FStoredRecordSize));
        FirstPosition = false;
        LastPosition = false;
    }
    CurrentRecordID = TemporaryRecordID(n);
    if (result == grrOK) GetCalcFieldsAndBookMarkData(false);
    return result;
}

bool TQVLBlockResultCursor::RereadCurrentRecord() {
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

void TQVLBlockResultCursor::SetRecNo(int64_t Value) {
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

int64_t TQVLBlockResultCursor::GetRecNo() {
    if (!Served()) return Delegate([](TQVLCursor& t) { return t.GetRecNo(); });
    if (FirstPosition || LastPosition || FRecordCount == 0) return -1;
    return TemporaryRecordNumber(CurrentRecordID) + 1;
}

void TQVLBlockResultCursor::InternalRefresh() {
    if (!Served()) {
        Delegate([](TQVLCursor& t) { t.InternalRefresh(); });
        return;
    }
    // The rows of a static result do not change.
    TQVLCursor::InternalRefresh();
}

void TQVLBlockResultCursor::DisableRecordBitmap() {
    if (FTable != nullptr) Delegate([](TQVLCursor& t) { t.DisableRecordBitmap(); });
}

void TQVLBlockResultCursor::DeactivateFilters() {
    if (FTable != nullptr) Delegate([](TQVLCursor& t) { t.DeactivateFilters(); });
}

void TQVLBlockResultCursor::ResetRange() {
    if (FTable != nullptr) {
        Delegate([](TQVLCursor& t) { t.ResetRange(); });
        return;
    }
    FRangeStartBuffer = FRangeEndBuffer = nullptr;
}

void TQVLBlockResultCursor::ClearBLOBStreams(bool WriteOnly) {
    if (FTable != nullptr) {
        Delegate([&](TQVLCursor& t) { t.ClearBLOBStreams(WriteOnly); });
        return;
    }
    if (!WriteOnly) FBLOBStreams.clear();
}

// ---- Served by the temporary table --------------------------------------------------------------

void TQVLBlockResultCursor::SetCaseInsensitive(bool Value) {
    TQVLCursor::SetCaseInsensitive(Value);
    if (FTable != nullptr) Delegate([&](TQVLCursor& t) { t.SetCaseInsensitive(Value); });
}

void TQVLBlockResultCursor::CreateTable(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                                        TQVLConstraintDefs* ConstraintDefs) {
    DelegateWithDefinitions(
        [&](TQVLCursor& t) { t.CreateTable(FieldDefs, IndexDefs, ConstraintDefs); });
}

void TQVLBlockResultCursor::DeleteTable(bool Cascade) {
    Delegate([&](TQVLCursor& t) { t.DeleteTable(Cascade); });
}

void TQVLBlockResultCursor::EmptyTable() {
    Delegate([](TQVLCursor& t) { t.EmptyTable(); });
}

void TQVLBlockResultCursor::RenameTable(const WideString& NewTableName) {
    Delegate([&](TQVLCursor& t) { t.RenameTable(NewTableName); });
    FTableName = FTable->FTableName;
}

void TQVLBlockResultCursor::RenameField(const WideString& FieldName,
                                        const WideString& NewFieldName) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.RenameField(FieldName, NewFieldName); });
}

bool TQVLBlockResultCursor::RepairTable(AnsiString& Log, TQVLBaseSession* NewSession,
                                        TQVLConstraintDefs* ConstraintDefs) {
    return Delegate(
        [&](TQVLCursor& t) { return t.RepairTable(Log, NewSession, ConstraintDefs); });
}

void TQVLBlockResultCursor::AddForeignKey(TQVLConstraintDefForeignKey* ConstraintDef) {
    Delegate([&](TQVLCursor& t) { t.AddForeignKey(ConstraintDef); });
}

void TQVLBlockResultCursor::DeleteConstraint(const WideString& Name, bool Cascade,
                                             bool FKPartialDelete) {
    Delegate([&](TQVLCursor& t) { t.DeleteConstraint(Name, Cascade, FKPartialDelete); });
}

void TQVLBlockResultCursor::LoadTableFromStream(TQVLStream& Stream) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.LoadTableFromStream(Stream); });
}

void TQVLBlockResultCursor::SaveTableToStream(TQVLStream& Stream,
                                              TQVLCompressionAlgorithm CompressionAlgorithm,
                                              uint8_t CompressionMode, int32_t BlockSize,
                                              bool SkipCheckIsTableOpened, bool DoNotCloseTable) {
    Delegate([&](TQVLCursor& t) {
        t.SaveTableToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize,
                            SkipCheckIsTableOpened, DoNotCloseTable);
    });
}

WideString TQVLBlockResultCursor::ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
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

void TQVLBlockResultCursor::InternalInitRecord(uint8_t* RecordBuffer, bool InsertMode) {
    if (FTable == nullptr) {
        TQVLCursor::InternalInitRecord(RecordBuffer, InsertMode);
        return;
    }
    Delegate([&](TQVLCursor& t) { t.InternalInitRecord(RecordBuffer, InsertMode); });
}

TQVLIndexDefs* TQVLBlockResultCursor::GetIndexDefs() {
    if (FTable == nullptr) return TQVLCursor::GetIndexDefs();
    return Delegate([](TQVLCursor& t) { return t.GetIndexDefs(); });
}

void TQVLBlockResultCursor::AddIndex(TQVLIndexDef* IndexDef) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.AddIndex(IndexDef); });
}

void TQVLBlockResultCursor::DeleteIndex(const WideString& Name) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.DeleteIndex(Name); });
}

void TQVLBlockResultCursor::DeleteAllIndexes() {
    DelegateWithDefinitions([](TQVLCursor& t) { t.DeleteAllIndexes(); });
}

WideString TQVLBlockResultCursor::FindIndex(const TQVLWideStringList* FieldNamesList,
                                            const TQVLWideStringList* AscDescList,
                                            const TQVLWideStringList* CaseSensitivityList) {
    return Delegate([&](TQVLCursor& t) {
        return t.FindIndex(FieldNamesList, AscDescList, CaseSensitivityList);
    });
}

void TQVLBlockResultCursor::InternalInsert() {
    if (FTable != nullptr) Delegate([](TQVLCursor& t) { t.InternalInsert(); });
}

void TQVLBlockResultCursor::InternalEdit() {
    Delegate([](TQVLCursor& t) { t.InternalEdit(); });
}

void TQVLBlockResultCursor::InternalCancel(bool ToInsert) {
    Delegate([&](TQVLCursor& t) { t.InternalCancel(ToInsert); });
}

void TQVLBlockResultCursor::InternalPost(bool ToInsert) {
    Delegate([&](TQVLCursor& t) { t.InternalPost(ToInsert); });
}

void TQVLBlockResultCursor::InternalDelete() {
    Delegate([](TQVLCursor& t) { t.InternalDelete(); });
}

void TQVLBlockResultCursor::DeleteVisibleRecords() {
    Delegate([](TQVLCursor& t) { t.DeleteVisibleRecords(); });
}

void TQVLBlockResultCursor::UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                                                 const std::vector<TQVLVariant*>& Values,
                                                 bool SkipFKCheck) {
    Delegate([&](TQVLCursor& t) { t.UpdateVisibleRecords(FieldNames, Values, SkipFKCheck); });
}

void TQVLBlockResultCursor::ApplyProjection(const TQVLWideStringList* FieldNamesList,
                                            const TQVLWideStringList* AliasList) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.ApplyProjection(FieldNamesList, AliasList); });
}

void TQVLBlockResultCursor::ActivateFilters(const WideString& FilterText, bool CaseInsensitive,
                                            bool PartialKey) {
    Delegate([&](TQVLCursor& t) { t.ActivateFilters(FilterText, CaseInsensitive, PartialKey); });
}

bool TQVLBlockResultCursor::Locate(const WideString& KeyFields,
                                   const std::vector<TQVLVariant*>& KeyValues,
                                   bool CaseInsensitive, bool PartialKey) {
    return Delegate([&](TQVLCursor& t) {
        return t.Locate(KeyFields, KeyValues, CaseInsensitive, PartialKey);
    });
}

bool TQVLBlockResultCursor::FindKey(TQVLSearchCondition SearchCondition) {
    return Delegate([&](TQVLCursor& t) { return t.FindKey(SearchCondition); });
}

void TQVLBlockResultCursor::ApplyRange(uint8_t* StartBuffer, uint8_t* EndBuffer,
                                       int32_t StartKeyFieldCount, int32_t EndKeyFieldCount,
                                       bool StartExclusive, bool EndExclusive) {
    Delegate([&](TQVLCursor& t) {
        t.ApplyRange(StartBuffer, EndBuffer, StartKeyFieldCount, EndKeyFieldCount,
                     StartExclusive, EndExclusive);
    });
}

void TQVLBlockResultCursor::SetSQLFilter(TQVLSearchExpression* FilterExpr) {
    Delegate([&](TQVLCursor& t) { t.SetSQLFilter(FilterExpr); });
}

TQVLStream* TQVLBlockResultCursor::InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                                            TQVLBLOBOpenMode OpenMode) {
    return Delegate([&](TQVLCursor& t) {
        return t.InternalCreateBlobStream(ToInsert, FieldNo, OpenMode);
    });
}

void TQVLBlockResultCursor::InternalCloseBLOB(int32_t FieldNo) {
    Delegate([&](TQVLCursor& t) { t.InternalCloseBLOB(FieldNo); });
}

TQVLStream* TQVLBlockResultCursor::CreatePhysicalBLOBReadStream(int32_t PhysicalNo) {
    return Delegate([&](TQVLCursor& t) { return t.CreatePhysicalBLOBReadStream(PhysicalNo); });
}

void TQVLBlockResultCursor::ClosePhysicalBLOB(int32_t PhysicalNo) {
    Delegate([&](TQVLCursor& t) { t.ClosePhysicalBLOB(PhysicalNo); });
}

int64_t TQVLBlockResultCursor::LastAutoincValue(int32_t FieldNo) {
    return Delegate([&](TQVLCursor& t) { return t.LastAutoincValue(FieldNo); });
}

void TQVLBlockResultCursor::SetLastAutoincValue(int64_t Value, int32_t FieldNo) {
    Delegate([&](TQVLCursor& t) { t.SetLastAutoincValue(Value, FieldNo); });
}

TQVLTableState TQVLBlockResultCursor::GetTableState() {
    return Delegate([](TQVLCursor& t) { return t.GetTableState(); });
}

void TQVLBlockResultCursor::LockTable(bool bWriteMode) {
    Delegate([&](TQVLCursor& t) { t.LockTable(bWriteMode); });
}

void TQVLBlockResultCursor::UnlockTable(bool bWriteMode) {
    Delegate([&](TQVLCursor& t) { t.UnlockTable(bWriteMode); });
}

} // namespace qvl
