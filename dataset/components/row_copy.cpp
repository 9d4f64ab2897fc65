/*
 * Copies rows from one dataset into another and goes on past refused values and rows, writing what
 * went wrong to Log. CopyDataSetRows pairs source and destination fields once through
 * BuildFieldMap, then for record after record inserts a row, hands the pairs to CopyValue and
 * posts. Import, restructure and repair also track the furthest value copied into autoincrement
 * fields, and move the destination's sequences there after the loop. Progress goes out and a
 * request to abort comes back through Report.
 */
#include "dataset/components/row_copy.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/field_types.h"
#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/fields.h"
#include "engines/local/local_cursor.h"
#include "platform/format.h"
#include "platform/text.h"
#include "storage/session/cursor.h"
#include "storage/table/table_data.h"

namespace qvl {

namespace {

// One source field and its target, looked up once before the loop rather than for every record.
// The pointers are borrowed from the datasets.
struct TQVLFieldCopyRecord {
    TField* src = nullptr;
    TField* Dest = nullptr;
    // Destination position, which also indexes the advanced field definitions and the autoinc list
    // in CopyDataSetRows.
    int32_t Index = 0;
    // Stays null when the copy does not track the destination; the loop then skips the
    // autoincrement bookkeeping for this pair.
    TQVLAdvFieldDef* AdvFldDef = nullptr;
};

const WideString CRLF = u"\r\n";

// Returns true when the handler asks to stop. Only the dataset picked by ProgressOnSource is
// asked, and only if it is a TQVLTable; otherwise the result is false and the copy runs on.
bool Report(TDataSet* Source, TDataSet* Destination, bool ProgressOnSource, double Progress,
            TQVLTableOperation Operation) {
    bool abort = false;
    auto* table = dynamic_cast<TQVLTable*>(ProgressOnSource ? Source : Destination);
    if (table != nullptr) table->DoProgress(Progress, Operation, abort);
    return abort;
}

// Source fields without a destination are left out, so the map can be shorter than the source's
// field list.
std::vector<TQVLFieldCopyRecord> BuildFieldMap(TDataSet* Source, TDataSet* Destination,
                                               const TQVLWideStringList* FieldNames, bool ByName,
                                               TQVLDataSet* Tracked) {
    std::vector<TQVLFieldCopyRecord> map;
    for (int32_t i = 0; i < Source->FieldCount(); ++i) {
        TField* src = Source->Fields(i);
        TQVLFieldCopyRecord entry;
        entry.src = src;
        if (ByName) {
            // Both lookups must succeed: the definition gives the position, the field object is
            // what gets written.
            const int32_t index = Destination->FieldDefs().IndexOf(src->FieldName);
            if (index < 0 || index >= Destination->FieldDefs().Count()) continue;
            entry.Dest = Destination->FindField(src->FieldName);
            if (entry.Dest == nullptr) continue;
            entry.Index = index;
        } else {
            // Source field i goes to the i-th listed name, or to position i when the list is
            // absent or too short. With names B, A and destination fields A, B, C, source fields
            // 0, 1, 2 go to positions 1, 0, 2.
            int32_t index = i;
            if (FieldNames != nullptr && FieldNames->Count() > 0 && i < FieldNames->Count())
                index = Destination->FieldDefs().IndexOf(FieldNames->GetStrings(i));
            if (index < 0 || index >= Destination->FieldCount()) continue;
            entry.Dest = Destination->Fields(index);
            entry.Index = index;
        }
        if (Tracked != nullptr && entry.Index < Tracked->AdvFieldDefs().Count())
            entry.AdvFldDef = Tracked->AdvFieldDefs().GetDef(entry.Index);
        map.push_back(entry);
    }
    return map;
}

// Types whose stored bytes are the value itself, the same for two fields of the same type
// and size: copying them is what converting the value would store.
bool StoredAsValue(TFieldType Type) noexcept {
    switch (Type) {
    case ftString: case ftFixedChar: case ftWideString: case ftSmallint: case ftInteger:
    case ftWord: case ftLargeint: case ftBoolean: case ftFloat: case ftDate: case ftTime:
    case ftDateTime: case ftTimeStamp:
        return true;
    default:
        return false;
    }
}

// A value between fields of the same type and size is copied as its stored bytes, without the
// round trip through a variant (and, for text, through wide text); a text's bytes after its
// end are zeroed, as storing the text leaves them. False when the fields differ.
bool CopyStoredBytes(const TQVLFieldCopyRecord& Entry) {
    TField& src = *Entry.src;
    TField& dest = *Entry.Dest;
    const int32_t size = src.DataSize();
    // The 4096 limit is the size of the stack buffer below; longer fields take the conversions in
    // CopyValue.
    if (src.DataType() != dest.DataType() || !StoredAsValue(src.DataType()) || size <= 0 ||
        size != dest.DataSize() || size > 4096)
        return false;
    alignas(8) uint8_t data[4096];
    // False from GetData is taken as a null source. Clearing the destination completes the copy,
    // hence the true result.
    if (!src.GetData(data)) {
        dest.Clear();
        return true;
    }
    if (src.DataType() == ftWideString) {
        // Looks for a zero two-byte unit. In a 12-byte field holding "ab", end stops at 4 and
        // bytes 4 to 11 are zeroed.
        int32_t end = 0;
        while (end + 1 < size && (data[end] != 0 || data[end + 1] != 0)) end += 2;
        std::memset(data + end, 0, static_cast<size_t>(size - end));
    } else if (src.DataType() == ftString || src.DataType() == ftFixedChar) {
        // No zero byte means the text fills the field, so there is no tail to clear.
        const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size_t(size)));
        if (end != nullptr)
            std::memset(data + (end - data), 0, static_cast<size_t>(size - (end - data)));
    }
    dest.SetData(data);
    return true;
}

// Null is handled before the conversions, so that a null source does not arrive as a converted
// value such as 0 or an empty text.
void CopyValue(const TQVLFieldCopyRecord& Entry) {
    if (CopyStoredBytes(Entry)) return;
    if (Entry.src->IsNull()) {
        Entry.Dest->Clear();
    } else if (Entry.Dest->DataType() == ftLargeint) {
        Entry.Dest->SetAsLargeInt(Entry.src->GetAsLargeInt());
    } else if (Entry.Dest->DataType() == ftBytes) {
        Entry.Dest->SetAsString(Entry.src->GetAsString());
    } else {
        Entry.Dest->Assign(Entry.src);
    }
}

// The value the table's sequence of field FieldNo last handed out, when the engine tells it.
bool SequenceLastValue(TQVLTable& Table, int32_t FieldNo, int64_t& Value) {
    // A null handle fails the cast too, so a closed table answers false just like a cursor that is
    // not local.
    auto* local = dynamic_cast<TQVLLocalCursor*>(Table.Handle());
    if (local == nullptr || local->GetTableData() == nullptr) return false;
    return local->GetTableData()->GetSequenceLastValue(FieldNo, local->FSession, Value);
}

} // namespace

// N is the record that could not be fetched: 4 gives "#4" and "3 records".
WideString RowCopyAbortedText(int32_t N) {
    return CRLF +
           AnsiToWide(Format("Cannot retieve record #%d, operation aborted. "
                             "%d records were successfully copied",
                             {N, N - 1})) +
           CRLF;
}

// Failures of First, Next, a field copy or a post are logged instead of thrown.
void CopyDataSetRows(TDataSet* Source, TDataSet* Destination, bool ProgressOnSource,
                     WideString& Log, const TQVLWideStringList* FieldNames, bool ByName,
                     TQVLTableOperation Operation) {
    Log.clear();
    Source->CheckBrowseMode();
    // A source may report fewer records than it holds (or none): progress never divides by 0,
    // never passes 100, and the copy goes on to the source's end.
    const int64_t recordCount = std::max<int64_t>(Source->RecordCount(), 1);
    int64_t n = 1;
    // An abort here returns before the bookmark is taken and the cursor flag is set, so nothing
    // has to be undone.
    if (Report(Source, Destination, ProgressOnSource, 0, Operation)) {
        Log = u"Operation aborted";
        return;
    }
    TBookmark bookmark = Source->GetBookmark();
    TQVLDataSet* tracked = nullptr;
    if (Operation == tbopImport || Operation == tbopRestructure || Operation == tbopRepair)
        tracked = dynamic_cast<TQVLDataSet*>(Destination);
    // The flag stays on during the loop and is lowered before the sequences are set. The loop
    // therefore leaves by break; a return inside it would leave the flag on.
    if (tracked != nullptr && tracked->Handle() != nullptr)
        tracked->Handle()->FDirectSetAutoInc = true;
    // Per destination field position: the value to continue after, once one was copied.
    std::vector<std::optional<int64_t>> autoinc;
    // A failed First skips only the loop; lowering the flag, freeing the bookmark and the last
    // report still happen.
    bool firstOk = true;
    try {
        Source->First();
    } catch (const std::exception&) {
        Log += u"Cannot retrieve first record";
        firstOk = false;
    }
    if (firstOk) {
        const std::vector<TQVLFieldCopyRecord> map =
            BuildFieldMap(Source, Destination, FieldNames, ByName, tracked);
        int32_t lastReported = 0;
        // A copy into a table by a statement refuses the whole row a field refuses a value of;
        // the other copies store NULL in that field and go on.
        const bool refuseRow = Operation == tbopCopy;
        while (!Source->Eof()) {
            Destination->Insert();
            bool refused = false;
            for (const TQVLFieldCopyRecord& entry : map) {
                try {
                    CopyValue(entry);
                } catch (const std::exception& e) {
                    if (refuseRow) {
                        Log += AnsiToWide(Format(
                                   "Error copying table. Record #%d was not inserted: field '%s' "
                                   "refused its value: %s",
                                   {n, WideToAnsi(entry.Dest->FieldName), e.what()})) +
                               CRLF;
                        refused = true;
                        break;
                    }
                    Log += AnsiToWide(Format(
                               "Error copying table. Record #%d, field '%s' was copied with Null "
                               "value due to error: %s",
                               {n, WideToAnsi(entry.src->FieldName), e.what()})) +
                           CRLF;
                    // If clearing is refused as well, the row still goes on to Post, which decides
                    // about it.
                    try {
                        entry.Dest->Clear();
                    } catch (const std::exception&) {
                    }
                }
                // A value that failed and was cleared is null here and does not count for the
                // sequence.
                if (entry.AdvFldDef == nullptr ||
                    !IsAutoIncAdvancedType(entry.AdvFldDef->DataType) || entry.Dest->IsNull())
                    continue;
                const int64_t value = entry.Dest->DataType() == ftLargeint
                                          ? entry.Dest->GetAsLargeInt()
                                          : static_cast<int32_t>(entry.Dest->GetAsLargeInt());
                // Grown on demand: field 3 coming first makes four entries, 0 to 2 empty. The
                // reference below must be taken after the resize, which can move the entries.
                if (static_cast<size_t>(entry.Index) >= autoinc.size())
                    autoinc.resize(static_cast<size_t>(entry.Index) + 1);
                std::optional<int64_t>& last = autoinc[static_cast<size_t>(entry.Index)];
                // Keeps the furthest value in the direction of the increment: 5, 9, 7 leave 9 with
                // increment 1, and 5 with increment -1.
                const bool up = entry.AdvFldDef->AutoincIncrement >= 0;
                if (!last || (up ? value > *last : value < *last)) last = value;
            }
            try {
                if (refused)
                    Destination->Cancel();
                else
                    Destination->Post();
            } catch (const std::exception& e) {
                Log += AnsiToWide(Format("Error copying table. Record #%d was not imported due "
                                         "to error: %s",
                                         {n, e.what()})) +
                       CRLF;
                // Drops the rejected row so that it is not still pending at the next Insert.
                try {
                    Destination->Cancel();
                } catch (const std::exception&) {
                }
            }
            // Raised before Next, so a failure there names the record that could not be read.
            ++n;
            double progress = 0;
            try {
                Source->Next();
                // As n is already one ahead, 4 records give 50, 75, 100 and then 125, cut to 100.
                progress = std::min(100.0, static_cast<double>(n) * 100.0 /
                                               static_cast<double>(recordCount));
            } catch (const std::exception&) {
                Log += RowCopyAbortedText(n);
                break;
            }
            const int32_t whole = static_cast<int32_t>(progress);
            // Reporting only when the whole percent rises keeps the loop to at most 100 handler
            // calls, however many records there are.
            if (whole > lastReported) {
                if (Report(Source, Destination, ProgressOnSource, progress, Operation)) {
                    Log += CRLF + u"Operation aborted";
                    break;
                }
                lastReported = whole;
            }
        }
    }
    if (tracked != nullptr) {
        if (tracked->Handle() != nullptr) tracked->Handle()->FDirectSetAutoInc = false;
        auto* table = dynamic_cast<TQVLTable*>(tracked);
        if (table != nullptr && table->Handle() != nullptr) {
            for (size_t i = 0; i < autoinc.size(); ++i) {
                if (!autoinc[i] || i >= static_cast<size_t>(table->AdvFieldDefs().Count()))
                    continue;
                const TQVLAdvFieldDef* def = table->AdvFieldDefs().GetDef(static_cast<int32_t>(i));
                if (!IsAutoIncAdvancedType(def->DataType)) continue;
                // A sequence that is already ahead of the copied values stays where it is.
                int64_t current = 0;
                // With increment 1 and 9 as the furthest copied value, a sequence at 12 is left
                // alone and one at 5 moves to 9. An unknown position is set without comparing.
                const bool known = SequenceLastValue(*table, static_cast<int32_t>(i), current);
                const bool up = def->AutoincIncrement >= 0;
                if (!known || (up ? *autoinc[i] > current : *autoinc[i] < current))
                    table->SetLastAutoincValue(*autoinc[i], static_cast<int32_t>(i));
            }
        }
    }
    try {
        // Returns the source to where it stood before First. A failure is ignored, and the
        // bookmark is freed either way.
        Source->GotoBookmark(bookmark);
    } catch (const std::exception&) {
    }
    Source->FreeBookmark(bookmark);
    // Also sent after an abort inside the loop; the answer is dropped because nothing is left to
    // stop.
    Report(Source, Destination, ProgressOnSource, 100, Operation);
}

} // namespace qvl
