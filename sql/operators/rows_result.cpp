/*
 * Builds a statement's result as packed record images in one byte vector. A caller takes a blank
 * record from NewRow, fills in its fields and calls AppendRow, which copies the record's stored
 * part to the end of FRows. When the next row would pass QVLMaxRowsResultBytes, or a table already
 * exists, AppendRow posts it to that table instead; BuildTable makes the table and replays the
 * kept rows into it in order. Row N is found by multiplication, so the layout must not change
 * while rows are kept. StartRows comes before each refill of the same object.
 */
#include "sql/operators/rows_result.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/definition_conversions.h"
#include "dataset/components/qvl_table.h"
#include "platform/unicode.h"
#include "storage/table/field_manager.h"

namespace qvl {

TQVLRowsResultCursor::TQVLRowsResultCursor(const TQVLAdvFieldDefs& Columns,
                                           const AnsiString& SessionName, bool CaseInsensitive)
    : FSessionName(SessionName) {
    FColumns.Assign(Columns);
    FCaseInsensitive = CaseInsensitive;
    FReadOnly = true;
    FTableName = u"";
    // The definitions change only here and in the kept-rows cursor: a reader may trust them
    // by their stamp.
    FStampsDefinitions = true;
    // InternalInitFieldDefs follows the definitions, here and in StartRows, because it works on
    // what has just been put in FFieldDefs.
    SetColumnDefinitions();
    InternalInitFieldDefs();
    FIsOpen = true;
    FirstPosition = true;
    LastPosition = false;
}

void TQVLRowsResultCursor::SetColumnDefinitions() {
    TQVLIndexDefs noIndexes;
    TQVLConstraintDefs constraints;
    FFieldDefs.FEngineVersion = DefaultEngineVersion;
    AdvFieldDefsToQVLFieldDefs(FColumns, FFieldDefs, noIndexes, false, constraints);
    // Set again after the conversion, so the version ends as DefaultEngineVersion whatever the
    // conversion left there.
    FFieldDefs.FEngineVersion = DefaultEngineVersion;
}

// Compares position by position, so the same columns in another order do not match. Name, type and
// size count; the BLOB settings of a definition do not.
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
        // DropTable returns its failure instead of throwing it, so the cursor's own definitions
        // are back in place before the error is passed on.
        std::exception_ptr failure = DropTable();
        // The table may have changed the definitions: the kept ones come back.
        FFieldDefs.Clear();
        SetColumnDefinitions();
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
    // At least one byte, so data() points at real storage even for a record size of 0. The call
    // also wipes the previous row, whose pointer must no longer be in use.
    FNewRow.assign(static_cast<size_t>(std::max(FRecordBufferSize, 1)), 0);
    TQVLCursor::InternalInitRecord(FNewRow.data(), true);
    return FNewRow.data();
}

void TQVLRowsResultCursor::AppendRow() {
    const size_t stored = static_cast<size_t>(FStoredRecordSize);
    // The bound is inclusive. With 100 stored bytes a row, 2621 rows take 262100 of the 262144
    // bytes; row 2622 would make 262200 and goes to the table. Once FTable is set, later rows
    // follow it there, which keeps their order.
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
    // The post reads the table's current buffer, so that pointer is swapped for this row and put
    // back on success and on failure, before the guard frees the buffer.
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
    // A post can also fail by setting FErrorCode without throwing, which is why the code is
    // cleared before the call and checked after it.
    if (t.FErrorCode != 0)
        throw EQVLException(t.FErrorCode, WideToUtf8(t.GetErrorMessage()));
}

// FRows is given up after the last post has succeeded, so a failure on the way leaves the kept
// rows as they were.
std::unique_ptr<TQVLCursor> TQVLRowsResultCursor::BuildTable() {
    auto component = std::make_unique<TQVLTable>(nullptr);
    if (!FSessionName.empty()) component->SetSessionName(FSessionName);
    component->SetTemporary(true);
    component->SetTableName(u"");
    component->SetCaseInsensitive(FCaseInsensitive);
    component->ClearDefinitions();
    component->AdvFieldDefs().Assign(FColumns);
    component->CreateTable();
    component->Open();
    // The table's cursor keeps the temporary database (and its session) in use by itself.
    std::unique_ptr<TQVLCursor> table = component->TakeHandle();
    component.reset();
    if (table == nullptr) throw EQVLException(12424, msg::NilPointerOccured);
    // The rows kept so far keep their numbers (and so their ids) in the table.
    bool same = table->FFieldDefs.Count() == FFieldDefs.Count() &&
                table->FRecordSize == FRecordSize;
    // The images are copied as raw bytes, so each field needs the same offset and size in both
    // layouts. Equal counts and record sizes alone would not reveal two fields that changed
    // places.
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
        // A failure to close is swallowed so that the caller gets the error that stopped the copy.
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
    // clear() keeps the capacity; this asks for the memory back, as the rows now live in the
    // table. FRecordCount keeps its value.
    FRows.shrink_to_fit();
    return table;
}

// N must lie from 0 to below FRecordCount while the rows are still in FRows; nothing is checked
// here. The pointer holds until FRows next grows or is cleared.
const uint8_t* TQVLRowsResultCursor::KeptRow(int64_t N) const {
    return FRows.data() + static_cast<size_t>(N) * static_cast<size_t>(FStoredRecordSize);
}

void TQVLRowsResultCursor::ForgetRows() {
    FRows.clear();
    FRecordCount = 0;
}

} // namespace qvl
