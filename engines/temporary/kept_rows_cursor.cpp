/*
 * Presents a fixed set of rows as an open temporary table and builds a real one when a call needs
 * more than reading them. While Served() holds, navigation works on record numbers from 0 to
 * FRecordCount - 1 and copies rows from KeptRow. Other calls go through Delegate, which gets or
 * builds FTable, hands this cursor's state to it, runs the call and takes the resulting state
 * back. Once FTable exists it answers until CloseTable drops it, so edits are seen by later reads.
 * Saving can also learn the frame of such a table's stream once and later write the stream from
 * the rows.
 */
#include "engines/temporary/kept_rows_cursor.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "engines/temporary/temporary_record_manager.h"
#include "platform/endian.h"
#include "storage/schema/record_buffer.h"
#include "storage/table/field_manager.h"

namespace qvl {

TQVLKeptRowsCursor::TQVLKeptRowsCursor() {
    FTemporary = true;
}

// CloseTable can rethrow an error of the temporary table, and an exception leaving a destructor
// ends the program. A ForgetRows of a derived class does not run from here, because that part of
// the object is already gone.
TQVLKeptRowsCursor::~TQVLKeptRowsCursor() {
    try {
        CloseTable();
    } catch (...) {
    }
}

// Filters, ranges and an index can be set in the fields of this cursor while no table exists. Each
// of them rules out reading the rows simply by number, so the next call that asks here builds the
// table.
bool TQVLKeptRowsCursor::Served() const noexcept {
    return FTable == nullptr && !FilterRecord && FSQLFilterExpression == nullptr &&
           FRangeStartBuffer == nullptr && FRangeEndBuffer == nullptr && FIndexID == -1;
}

TQVLCursor& TQVLKeptRowsCursor::Table() {
    if (FTable == nullptr) FTable = BuildTable();
    return *FTable;
}

// Hands the error back rather than throwing, so CloseTable can finish its own cleanup and rethrow
// at the end. FTable is released whether or not its close succeeded.
std::exception_ptr TQVLKeptRowsCursor::DropTable() noexcept {
    std::exception_ptr failure;
    if (FTable == nullptr) return failure;
    try {
        HandOver();
        FTable->CloseTable();
    } catch (...) {
        failure = std::current_exception();
    }
    FTable.reset();
    return failure;
}

// Runs before each delegated call, so that changes made directly to this cursor's fields since the
// last one take effect. FCurrentRecordBuffer is passed as a pointer: a row the table reads lands
// in this cursor's memory, and TakeBack has no row to copy.
void TQVLKeptRowsCursor::HandOver() {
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

// Takes back less than HandOver gives. The buffers, FilterRecord, FReadOnly and FCaseInsensitive
// are among those left out, so a change the table makes to them is overwritten at the next
// HandOver. The error fields and FIsOpen travel in this direction alone.
void TQVLKeptRowsCursor::TakeBack() {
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

// Kept apart from TakeBack because whole definition lists are copied; it runs for the calls that
// ask for it. Offsets and sizes come along with the lists, as they describe the same record
// layout.
void TQVLKeptRowsCursor::TakeBackDefinitions() {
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
    StampDefinitions();
}

// One counter serves all cursors, so two stamps differ unless both are 0. Adding 1 makes the first
// stamp 1 and leaves 0 to mean that stamping is off. Relaxed order is enough, since the number
// only has to be unique.
void TQVLKeptRowsCursor::StampDefinitions() noexcept {
    static std::atomic<uint64_t> next{0};
    FDefinitionsStamp = FStampsDefinitions ? next.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
}

// Table() has to come before HandOver, which writes through FTable. The guard takes the state back
// after Call has produced its result and also when Call throws, so the position and error fields
// are current either way. Its own failures are swallowed, as they must not leave a destructor.
template <typename TCall>
auto TQVLKeptRowsCursor::Delegate(TCall&& Call, bool Definitions) {
    TQVLCursor& t = Table();
    HandOver();
    struct TBack {
        TQVLKeptRowsCursor& C;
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

template <typename TCall> auto TQVLKeptRowsCursor::DelegateWithDefinitions(TCall&& Call) {
    return Delegate(std::forward<TCall>(Call), true);
}

// ---- Served from the kept rows--------------------------------------------------------------------

void TQVLKeptRowsCursor::CloseTable() {
    std::exception_ptr failure = DropTable();
    ForgetRows();
    FBLOBStreams.clear();
    FIsOpen = false;
    CloseTableBase();
    if (failure) std::rethrow_exception(failure);
}

void TQVLKeptRowsCursor::ForgetRows() {}

// Without a table the layout is made here: offsets first, then each field refers to its own index,
// so field 3 has reference 3. The visible list becomes a copy of all fields unless a projection is
// being set, which keeps its own list.
void TQVLKeptRowsCursor::InternalInitFieldDefs() {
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
    SetLayout();
    StampDefinitions();
}

// FStoredRecordSize is the number of bytes in one kept row, as copied by GetRecordBuffer and saved
// to a stream. FRecordBufferSize may be larger, since the dataset can widen it.
void TQVLKeptRowsCursor::SetLayout() noexcept { FStoredRecordSize = SetRecordLayout(); }

void TQVLKeptRowsCursor::OpenTableByFieldDefs(TQVLFieldDefs* FieldDefs,
                                                 TQVLIndexDefs* IndexDefs,
                                                 TQVLConstraintDefs* ConstraintDefs) {
    if (FIsOpen && FTable == nullptr) return;
    DelegateWithDefinitions(
        [&](TQVLCursor& t) { t.OpenTableByFieldDefs(FieldDefs, IndexDefs, ConstraintDefs); });
}

void TQVLKeptRowsCursor::UpdateTableDefinitions() {
    if (FTable != nullptr) {
        DelegateWithDefinitions([](TQVLCursor& t) { t.UpdateTableDefinitions(); });
        return;
    }
    if (FIsOpen) InternalInitFieldDefs();
}

bool TQVLKeptRowsCursor::IsRecordExists() {
    if (FTable != nullptr) return Delegate([](TQVLCursor& t) { return t.IsRecordExists(); });
    return FRecordCount > 0 && TemporaryRecordNumber(CurrentRecordID) < FRecordCount;
}

int64_t TQVLKeptRowsCursor::GetRecordCount() {
    if (!Served()) return Delegate([](TQVLCursor& t) { return t.GetRecordCount(); });
    return FRecordCount;
}

// FirstPosition means before the first row and LastPosition behind the last. With 3 rows and
// FirstPosition set, three calls with grmNext read 0, 1 and 2; the fourth returns grrEOF and
// leaves the number at 2. grmCurrent in either outer position gives grrError, since no row is
// there.
TQVLGetRecordResult TQVLKeptRowsCursor::GetRecordBuffer(TQVLGetRecordMode GetRecordMode) {
    if (!Served())
        return Delegate([&](TQVLCursor& t) { return t.GetRecordBuffer(GetRecordMode); });
    if (!FIsOpen || FCurrentRecordBuffer == nullptr || FRecordBufferSize < FStoredRecordSize)
        return grrError;
    // With no rows the answer is grrEOF for each mode, grmPrior too, and the position stays
    // untouched.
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
    if (result == grrOK && (n < 0 || n >= FRecordCount)) result = grrError;
    if (result == grrOK) {
        std::memcpy(FCurrentRecordBuffer, KeptRow(n), static_cast<size_t>(FStoredRecordSize));
        FirstPosition = false;
        LastPosition = false;
    }
    CurrentRecordID = TemporaryRecordID(n);
    if (result == grrOK) GetCalcFieldsAndBookMarkData(false);
    return result;
}

// The buffer decides which record is read: its bookmark holds the record id as 4 + 2 bytes. With
// no table yet, that id replaces CurrentRecordID first, so HandOver passes it on if a filter or
// range then has the table built.
bool TQVLKeptRowsCursor::RereadCurrentRecord() {
    if (FTable != nullptr) return Delegate([](TQVLCursor& t) { return t.RereadCurrentRecord(); });
    if (FCurrentRecordBuffer == nullptr || FBookmarkOffset < 0 ||
        int64_t{FBookmarkOffset} + KeyStateSize > FRecordBufferSize)
        throw EQVLException(20132, msg::NilPointerOccured);
    const uint8_t* bookmark = FCurrentRecordBuffer + FBookmarkOffset;
    CurrentRecordID = TQVLRecordID{LoadLE<int32_t>(bookmark), LoadLE<uint16_t>(bookmark + 4)};
    if (!Served()) return Delegate([](TQVLCursor& t) { return t.RereadCurrentRecord(); });
    // GetRecordBuffer answers grmCurrent with grrError while one of these flags is set, so both
    // are cleared for the read and put back if it fails.
    const bool first = FirstPosition, lastPos = LastPosition;
    FirstPosition = LastPosition = false;
    const bool ok = IsRecordExists() && GetRecordBuffer(grmCurrent) == grrOK;
    if (!ok) {
        FirstPosition = first;
        LastPosition = lastPos;
    }
    return ok;
}

// Clamps instead of failing and reads no row. With 10 rows, 25 becomes 10 and is record number 9;
// 0 becomes 1 and is record number 0. An empty set keeps its position.
void TQVLKeptRowsCursor::SetRecNo(int64_t Value) {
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

int64_t TQVLKeptRowsCursor::GetRecNo() {
    if (!Served()) return Delegate([](TQVLCursor& t) { return t.GetRecNo(); });
    if (FirstPosition || LastPosition || FRecordCount == 0) return -1;
    return TemporaryRecordNumber(CurrentRecordID) + 1;
}

void TQVLKeptRowsCursor::InternalRefresh() {
    if (!Served()) {
        Delegate([](TQVLCursor& t) { t.InternalRefresh(); });
        return;
    }
    // Kept rows do not change.
    TQVLCursor::InternalRefresh();
}

// No table means no bitmap, so none is built just to switch one off. DeactivateFilters follows the
// same rule, since ActivateFilters goes through Delegate and so creates the table.
void TQVLKeptRowsCursor::DisableRecordBitmap() {
    if (FTable != nullptr) Delegate([](TQVLCursor& t) { t.DisableRecordBitmap(); });
}

void TQVLKeptRowsCursor::DeactivateFilters() {
    if (FTable != nullptr) Delegate([](TQVLCursor& t) { t.DeactivateFilters(); });
}

void TQVLKeptRowsCursor::ResetRange() {
    if (FTable != nullptr) {
        Delegate([](TQVLCursor& t) { t.ResetRange(); });
        return;
    }
    FRangeStartBuffer = FRangeEndBuffer = nullptr;
}

void TQVLKeptRowsCursor::ClearBLOBStreams(bool WriteOnly) {
    if (FTable != nullptr) {
        Delegate([&](TQVLCursor& t) { t.ClearBLOBStreams(WriteOnly); });
        return;
    }
    if (!WriteOnly) FBLOBStreams.clear();
}

// ---- Served by the temporary table --------------------------------------------------------------

void TQVLKeptRowsCursor::SetCaseInsensitive(bool Value) {
    // The base sets the field first, because HandOver copies it into the table's cursor. With no
    // table yet, the value travels with the first delegated call.
    TQVLCursor::SetCaseInsensitive(Value);
    if (FTable != nullptr) Delegate([&](TQVLCursor& t) { t.SetCaseInsensitive(Value); });
}

void TQVLKeptRowsCursor::CreateTable(TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                                        TQVLConstraintDefs* ConstraintDefs) {
    DelegateWithDefinitions(
        [&](TQVLCursor& t) { t.CreateTable(FieldDefs, IndexDefs, ConstraintDefs); });
}

void TQVLKeptRowsCursor::DeleteTable(bool Cascade) {
    Delegate([&](TQVLCursor& t) { t.DeleteTable(Cascade); });
}

void TQVLKeptRowsCursor::EmptyTable() {
    Delegate([](TQVLCursor& t) { t.EmptyTable(); });
}

void TQVLKeptRowsCursor::RenameTable(const WideString& NewTableName) {
    Delegate([&](TQVLCursor& t) { t.RenameTable(NewTableName); });
    // TakeBack does not carry the name, so it is fetched separately. FTable is set here, since
    // Delegate has just used it.
    FTableName = FTable->FTableName;
}

void TQVLKeptRowsCursor::RenameField(const WideString& FieldName,
                                        const WideString& NewFieldName) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.RenameField(FieldName, NewFieldName); });
}

bool TQVLKeptRowsCursor::RepairTable(AnsiString& Log, TQVLBaseSession* NewSession,
                                        TQVLConstraintDefs* ConstraintDefs) {
    return Delegate(
        [&](TQVLCursor& t) { return t.RepairTable(Log, NewSession, ConstraintDefs); });
}

void TQVLKeptRowsCursor::AddForeignKey(TQVLConstraintDefForeignKey* ConstraintDef) {
    Delegate([&](TQVLCursor& t) { t.AddForeignKey(ConstraintDef); });
}

void TQVLKeptRowsCursor::DeleteConstraint(const WideString& Name, bool Cascade,
                                             bool FKPartialDelete) {
    Delegate([&](TQVLCursor& t) { t.DeleteConstraint(Name, Cascade, FKPartialDelete); });
}

void TQVLKeptRowsCursor::LoadTableFromStream(TQVLStream& Stream) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.LoadTableFromStream(Stream); });
}

void TQVLKeptRowsCursor::SaveTableToStream(TQVLStream& Stream,
                                              TQVLCompressionAlgorithm CompressionAlgorithm,
                                              uint8_t CompressionMode, int32_t BlockSize,
                                              bool SkipCheckIsTableOpened, bool DoNotCloseTable) {
    // A temporary table's stream takes no compression: the rows alone make the same bytes.
    if (Served() && WriteStreamFromRows(Stream)) return;
    // A frame is taken only from a table built by this very call, whose content still comes
    // straight from the kept rows, so its stream fits FRecordCount. An older table may have been
    // changed by edits.
    const bool fresh = FTable == nullptr;
    const int64_t start = Stream.GetPosition();
    Delegate([&](TQVLCursor& t) {
        t.SaveTableToStream(Stream, CompressionAlgorithm, CompressionMode, BlockSize,
                            SkipCheckIsTableOpened, DoNotCloseTable);
    });
    if (fresh && FStreamFrame == nullptr) KeepStreamFrame(Stream, start);
}

// A fingerprint of the record format: size and field count, then four numbers for each field, so 3
// fields give 14. A kept frame is used only while this list comes out the same.
std::vector<int64_t> TQVLKeptRowsCursor::StreamLayout() const {
    std::vector<int64_t> layout;
    layout.reserve(static_cast<size_t>(FFieldDefs.Count()) * 4 + 2);
    layout.push_back(FStoredRecordSize);
    layout.push_back(FFieldDefs.Count());
    for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
        const TQVLFieldDef& d = *FFieldDefs.GetDef(i);
        layout.push_back(static_cast<int64_t>(d.FBaseFieldType));
        layout.push_back(static_cast<int64_t>(d.FAdvancedFieldType));
        layout.push_back(d.FMemoryOffset);
        layout.push_back(d.FMemoryDataSize);
    }
    return layout;
}

// Cuts the stream the table has just written into its fixed parts, leaving out the record count
// and the rows. Tables with autoinc or BLOB fields get no frame. A failure here costs the frame,
// not the save already done.
void TQVLKeptRowsCursor::KeepStreamFrame(TQVLStream& Stream, int64_t Start) noexcept {
    try {
        if (FFieldDefs.GetAutoIncFieldsExists() || FStoredRecordSize <= 0) return;
        for (int32_t i = 0; i < FFieldDefs.Count(); ++i)
            if (IsBLOBBaseType(FFieldDefs.GetDef(i)->FBaseFieldType)) return;
        const int64_t end = Stream.GetPosition();
        const int64_t rows = FRecordCount * FStoredRecordSize;
        // ... record size (4), count (8), per page (4), page size (4), per block (4), the
        // records, the BLOB size (8): the end of the table's stream.
        const int64_t records = end - Start - 8 - rows - 24;
        if (Start < 0 || records < 0 || records > (int64_t{1} << 24)) return;
        std::vector<uint8_t> bytes(static_cast<size_t>(records + 24));
        Stream.Seek(Start, soBeginning);
        const bool read = Stream.Read(bytes.data(), static_cast<int32_t>(bytes.size())) ==
                          static_cast<int32_t>(bytes.size());
        uint8_t tail[8] = {};
        Stream.Seek(end - 8, soBeginning);
        const bool tailRead = Stream.Read(tail, 8) == 8;
        // Back to the end of the table's stream, where the save had left it, before the results of
        // the two reads are judged.
        Stream.Seek(end, soBeginning);
        if (!read || !tailRead) return;
        const auto* at = bytes.data() + records;
        // The offset was worked out backwards from the end, so the numbers found there are
        // compared with the known ones before the bytes are kept.
        if (LoadLE<int32_t>(at) != FStoredRecordSize || LoadLE<int64_t>(at + 4) != FRecordCount ||
            LoadLE<int64_t>(tail) != 0)
            return;
        auto frame = std::make_unique<TStreamFrame>();
        // Example: Start 100, end 1000 and 3 rows of 50 bytes make records 900 - 8 - 150 - 24 =
        // 718. Head is the first 722 bytes, up to and including the record size; the 8-byte count
        // is skipped; Mid is the 12 bytes from 730 to 742, where the rows begin.
        frame->Head.assign(bytes.begin(), bytes.begin() + records + 4);
        frame->Mid.assign(bytes.begin() + records + 12, bytes.end());
        frame->Layout = StreamLayout();
        FStreamFrame = std::move(frame);
    } catch (...) {
        FStreamFrame.reset();
    }
}

// Returns false before a single byte is written, so SaveTableToStream can still turn to the table.
// Otherwise the parts go out in the order KeepStreamFrame found them, with the current row count
// between Head and Mid.
bool TQVLKeptRowsCursor::WriteStreamFromRows(TQVLStream& Stream) {
    if (FStreamFrame == nullptr || FStreamFrame->Layout != StreamLayout()) return false;
    const TStreamFrame& f = *FStreamFrame;
    SaveDataToStream(f.Head.data(), static_cast<int32_t>(f.Head.size()), Stream, 11216);
    SaveValueToStream<int64_t>(FRecordCount, Stream, 11216);
    SaveDataToStream(f.Mid.data(), static_cast<int32_t>(f.Mid.size()), Stream, 11213);
    for (int64_t n = 0; n < FRecordCount; ++n)
        SaveDataToStream(KeptRow(n), FStoredRecordSize, Stream, 11210);
    SaveValueToStream<int64_t>(0, Stream, 11194);
    Stream.Seek(0, soEnd);
    return true;
}

WideString TQVLKeptRowsCursor::ExportTableToSQL(bool ExportStructure, bool AddDropTableCommand,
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

void TQVLKeptRowsCursor::InternalInitRecord(uint8_t* RecordBuffer, bool InsertMode) {
    if (FTable == nullptr) {
        TQVLCursor::InternalInitRecord(RecordBuffer, InsertMode);
        return;
    }
    Delegate([&](TQVLCursor& t) { t.InternalInitRecord(RecordBuffer, InsertMode); });
}

TQVLIndexDefs* TQVLKeptRowsCursor::GetIndexDefs() {
    if (FTable == nullptr) return TQVLCursor::GetIndexDefs();
    return Delegate([](TQVLCursor& t) { return t.GetIndexDefs(); });
}

void TQVLKeptRowsCursor::AddIndex(TQVLIndexDef* IndexDef) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.AddIndex(IndexDef); });
}

void TQVLKeptRowsCursor::DeleteIndex(const WideString& Name) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.DeleteIndex(Name); });
}

void TQVLKeptRowsCursor::DeleteAllIndexes() {
    DelegateWithDefinitions([](TQVLCursor& t) { t.DeleteAllIndexes(); });
}

WideString TQVLKeptRowsCursor::FindIndex(const TQVLWideStringList* FieldNamesList,
                                            const TQVLWideStringList* AscDescList,
                                            const TQVLWideStringList* CaseSensitivityList) {
    return Delegate([&](TQVLCursor& t) {
        return t.FindIndex(FieldNamesList, AscDescList, CaseSensitivityList);
    });
}

// Without a table this does nothing: no row changes yet, and InternalPost builds the table when
// there is something to store.
void TQVLKeptRowsCursor::InternalInsert() {
    if (FTable != nullptr) Delegate([](TQVLCursor& t) { t.InternalInsert(); });
}

// HandOver passes CurrentRecordID, so the table has to number its rows as KeptRow does for the
// same record to be edited.
void TQVLKeptRowsCursor::InternalEdit() {
    Delegate([](TQVLCursor& t) { t.InternalEdit(); });
}

void TQVLKeptRowsCursor::InternalCancel(bool ToInsert) {
    Delegate([&](TQVLCursor& t) { t.InternalCancel(ToInsert); });
}

void TQVLKeptRowsCursor::InternalPost(bool ToInsert) {
    Delegate([&](TQVLCursor& t) { t.InternalPost(ToInsert); });
}

void TQVLKeptRowsCursor::InternalDelete() {
    Delegate([](TQVLCursor& t) { t.InternalDelete(); });
}

void TQVLKeptRowsCursor::DeleteVisibleRecords() {
    Delegate([](TQVLCursor& t) { t.DeleteVisibleRecords(); });
}

void TQVLKeptRowsCursor::UpdateVisibleRecords(const std::vector<WideString>& FieldNames,
                                                 const std::vector<TQVLVariant*>& Values,
                                                 bool SkipFKCheck) {
    Delegate([&](TQVLCursor& t) { t.UpdateVisibleRecords(FieldNames, Values, SkipFKCheck); });
}

void TQVLKeptRowsCursor::ApplyProjection(const TQVLWideStringList* FieldNamesList,
                                            const TQVLWideStringList* AliasList) {
    DelegateWithDefinitions([&](TQVLCursor& t) { t.ApplyProjection(FieldNamesList, AliasList); });
}

// The table stays after the filter is removed, since Served() requires that there is none;
// navigation does not go back to the kept rows before CloseTable.
void TQVLKeptRowsCursor::ActivateFilters(const WideString& FilterText, bool CaseInsensitive,
                                            bool PartialKey) {
    Delegate([&](TQVLCursor& t) { t.ActivateFilters(FilterText, CaseInsensitive, PartialKey); });
}

bool TQVLKeptRowsCursor::Locate(const WideString& KeyFields,
                                   const std::vector<TQVLVariant*>& KeyValues,
                                   bool CaseInsensitive, bool PartialKey) {
    return Delegate([&](TQVLCursor& t) {
        return t.Locate(KeyFields, KeyValues, CaseInsensitive, PartialKey);
    });
}

bool TQVLKeptRowsCursor::FindKey(TQVLSearchCondition SearchCondition) {
    return Delegate([&](TQVLCursor& t) { return t.FindKey(SearchCondition); });
}

// TakeBack fetches the range fields from the table and the next HandOver passes them in again;
// missing from either, the range would be lost on a later call.
void TQVLKeptRowsCursor::ApplyRange(uint8_t* StartBuffer, uint8_t* EndBuffer,
                                       int32_t StartKeyFieldCount, int32_t EndKeyFieldCount,
                                       bool StartExclusive, bool EndExclusive) {
    Delegate([&](TQVLCursor& t) {
        t.ApplyRange(StartBuffer, EndBuffer, StartKeyFieldCount, EndKeyFieldCount,
                     StartExclusive, EndExclusive);
    });
}

void TQVLKeptRowsCursor::SetSQLFilter(TQVLSearchExpression* FilterExpr) {
    Delegate([&](TQVLCursor& t) { t.SetSQLFilter(FilterExpr); });
}

// The stream is made by the table's cursor, even for plain reading. InternalCloseBLOB and
// ClearBLOBStreams then reach the same cursor, since FTable is set.
TQVLStream* TQVLKeptRowsCursor::InternalCreateBlobStream(bool ToInsert, int32_t FieldNo,
                                                            TQVLBLOBOpenMode OpenMode) {
    return Delegate([&](TQVLCursor& t) {
        return t.InternalCreateBlobStream(ToInsert, FieldNo, OpenMode);
    });
}

void TQVLKeptRowsCursor::InternalCloseBLOB(int32_t FieldNo) {
    Delegate([&](TQVLCursor& t) { t.InternalCloseBLOB(FieldNo); });
}

TQVLStream* TQVLKeptRowsCursor::CreatePhysicalBLOBReadStream(int32_t PhysicalNo) {
    return Delegate([&](TQVLCursor& t) { return t.CreatePhysicalBLOBReadStream(PhysicalNo); });
}

void TQVLKeptRowsCursor::ClosePhysicalBLOB(int32_t PhysicalNo) {
    Delegate([&](TQVLCursor& t) { t.ClosePhysicalBLOB(PhysicalNo); });
}

int64_t TQVLKeptRowsCursor::LastAutoincValue(int32_t FieldNo) {
    return Delegate([&](TQVLCursor& t) { return t.LastAutoincValue(FieldNo); });
}

void TQVLKeptRowsCursor::SetLastAutoincValue(int64_t Value, int32_t FieldNo) {
    Delegate([&](TQVLCursor& t) { t.SetLastAutoincValue(Value, FieldNo); });
}

TQVLTableState TQVLKeptRowsCursor::GetTableState() {
    return Delegate([](TQVLCursor& t) { return t.GetTableState(); });
}

// The call goes to the table, which is built for it if needed. UnlockTable reaches the same table
// as long as CloseTable does not come between the two.
void TQVLKeptRowsCursor::LockTable(bool bWriteMode) {
    Delegate([&](TQVLCursor& t) { t.LockTable(bWriteMode); });
}

void TQVLKeptRowsCursor::UnlockTable(bool bWriteMode) {
    Delegate([&](TQVLCursor& t) { t.UnlockTable(bWriteMode); });
}

} // namespace qvl
