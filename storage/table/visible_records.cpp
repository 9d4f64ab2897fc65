/*
 * Answers membership, numbering and navigation questions from one array of record ids. Ids arrive
 * through ShowRecord or InsertVisibleRecord and leave through HideRecord, while GetRecord walks
 * the array by position. The sorted flag ties these together: rising appends keep it set along
 * with the largest id, and an append out of order or a placed insert clears it until the array has
 * been emptied. FLastPosition is only a hint, so methods that change the array need not maintain
 * it.
 */
#include "storage/table/visible_records.h"

#include <algorithm>
#include <limits>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "storage/table/table_data_link.h"

namespace qvl {

namespace {

bool SameRecordID(const TQVLRecordID& a, const TQVLRecordID& b) noexcept {
    return a.PageNo == b.PageNo && a.PageItemNo == b.PageItemNo;
}

// Index of the exact id (page and item), whatever the array's order; -1 when absent.
int32_t IndexOfExact(const TQVLRecordIDArray& a, const TQVLRecordID& RecordID) noexcept {
    for (int32_t i = 0; i < a.ItemCount; ++i)
        if (SameRecordID(a[i], RecordID)) return i;
    return -1;
}

} // namespace

TQVLRecordBitmap::TQVLRecordBitmap(TQVLTableDataLink* aTableData) : FTableData(aTableData) {
    if (aTableData == nullptr) throw EQVLException(10425, msg::RecordMapNilPointer);
    FVisibleRecords.FInMemory = aTableData->GetInMemory();
    FVisibleRecords.FTemporary = aTableData->GetTemporary();
}

// The null check comes first, so a refused call leaves the old set and its table link as they
// were.
void TQVLRecordBitmap::Reset(TQVLTableDataLink* aTableData) {
    if (aTableData == nullptr) throw EQVLException(10425, msg::RecordMapNilPointer);
    // A default-built array supplies the growth steps and largest id, undoing what
    // PrepareBitmapForActivation set for the previous table.
    const TQVLRecordIDArray fresh;
    FVisibleRecords.SetSize(0);
    FVisibleRecords.AllocBy = fresh.AllocBy;
    FVisibleRecords.deAllocBy = fresh.deAllocBy;
    FVisibleRecords.MaxAllocBy = fresh.MaxAllocBy;
    FVisibleRecords.FSorted = true;
    FVisibleRecords.FMaxRecordID = fresh.FMaxRecordID;
    FVisibleRecords.FInMemory = aTableData->GetInMemory();
    FVisibleRecords.FTemporary = aTableData->GetTemporary();
    FTableData = aTableData;
    FActive = false;
    FIndexed = false;
    FDistinct = false;
    FBuiltAtRowChange = 0;
    FLastPosition = -1;
}

// Distinct is dropped in both directions, so SetDistinct(true) has to come after SetActive(true).
void TQVLRecordBitmap::SetActive(bool Value) {
    FActive = Value;
    FDistinct = false;
    if (!Value) ClearVisibleRecords();
}

// FMaxRecordID may stay stale here, because ShowRecord overwrites it on an empty array before
// comparing with it.
void TQVLRecordBitmap::ClearVisibleRecords() {
    FVisibleRecords.SetSize(0);
    FVisibleRecords.FSorted = true;
}

void TQVLRecordBitmap::PrepareBitmapForActivation() {
    // MaxAllocBy gets a tenth of the table, and the other two steps a hundredth of that but at
    // least 10. For 50,000 records that is 5,000 and 50; fewer than 10 records divide to 0 and
    // take 1,000 and 10.
    int64_t n = FTableData->InternalGetRecordCount() / 10;
    if (n <= 0) n = 1000;
    // Capped before the cast, since a larger value would not survive narrowing to 32 bits.
    n = std::min<int64_t>(n, std::numeric_limits<int32_t>::max());
    const int32_t maxStep = static_cast<int32_t>(n);
    FVisibleRecords.AllocBy = FVisibleRecords.deAllocBy = std::max<int32_t>(maxStep / 100, 10);
    FVisibleRecords.MaxAllocBy = maxStep;
}

void TQVLRecordBitmap::ShowRecord(const TQVLRecordID& RecordID) {
    TQVLRecordIDArray& a = FVisibleRecords;
    if (a.ItemCount == 0) {
        a.Append(RecordID);
        a.FMaxRecordID = RecordID;
        // One id is in order whatever came before.
        a.FSorted = true;
        return;
    }
    // Once out of order, ids are appended without a duplicate check; IsRecordVisible therefore
    // searches before it calls here.
    if (!a.FSorted) {
        a.Append(RecordID);
        return;
    }
    // Sortedness is judged in the array's own order, the one its binary search relies on.
    const int32_t c = a.CompareRecordID(RecordID, a.FMaxRecordID);
    if (c == 0)
        throw EQVLException(11328, msg::RecordMapDuplicateRecordID,
                            {RecordID.PageNo, RecordID.PageItemNo});
    a.Append(RecordID);
    // For ids A < B < C, showing A, C, B compares B with C, appends it all the same and clears the
    // flag, so the list keeps the order shown.
    if (c > 0)
        a.FMaxRecordID = RecordID;
    else
        a.FSorted = false;
}

void TQVLRecordBitmap::HideRecord(const TQVLRecordID& RecordID) {
    TQVLRecordIDArray& a = FVisibleRecords;
    const int32_t i = a.FindRecordByID(RecordID);
    if (i < 0)
        throw EQVLException(11327, msg::RecordDoesNotExist, {RecordID.PageNo, RecordID.PageItemNo});
    // Delete lowers ItemCount, so i equals the new count exactly when the last entry went: with 3
    // ids, removing index 2 leaves 2.
    a.Delete(i);
    // A sorted set keeps its largest id last: removing it must not leave a stale largest id,
    // which would refuse that id as a duplicate once it is shown again.
    if (a.FSorted && a.ItemCount > 0 && i == a.ItemCount) a.FMaxRecordID = a[a.ItemCount - 1];
}

void TQVLRecordBitmap::InsertVisibleRecord(const TQVLRecordID& RecordID,
                                           const TQVLRecordID& PriorRecordID, bool bFirst,
                                           bool bLast) {
    TQVLRecordIDArray& a = FVisibleRecords;
    int32_t at = a.ItemCount; // last
    // bLast wins when both flags are set. The prior id is looked up before anything changes, so a
    // failed call leaves the set intact.
    if (!bLast && !bFirst) {
        const int32_t prior = IndexOfExact(a, PriorRecordID);
        if (prior < 0)
            throw EQVLException(11332, msg::RecordDoesNotExist,
                                {PriorRecordID.PageNo, PriorRecordID.PageItemNo});
        at = prior + 1;
    } else if (!bLast) {
        at = 0;
    }
    // An id still listed names a record deleted elsewhere whose place was reused: the old entry
    // goes, since a set holding one id twice would send navigation round in a circle.
    const int32_t old = IndexOfExact(a, RecordID);
    a.FSorted = false;
    if (old >= 0) {
        a.Delete(old);
        // Removing an entry in front of the target shifts it left. In A B C D, placing A after C
        // gives at = 3 and old = 0; after the delete at becomes 2 and the result is B C A D.
        if (old < at) --at;
    }
    a.Insert(at, RecordID);
}

// Not const, because in distinct mode the question itself adds the id through ShowRecord.
bool TQVLRecordBitmap::IsRecordVisible(const TQVLRecordID& RecordID) {
    if (FDistinct) {
        // Each record joins the set once: asking twice must neither fail nor list it twice.
        if (FVisibleRecords.FindRecordByID(RecordID) < 0) ShowRecord(RecordID);
        return true;
    }
    return FVisibleRecords.FindRecordByID(RecordID) >= 0;
}

int64_t TQVLRecordBitmap::GetRecNoByRecordID(const TQVLRecordID& RecordID) const {
    const int32_t i = FVisibleRecords.FindRecordByID(RecordID);
    return i < 0 ? -1 : int64_t(i) + 1;
}

TQVLRecordID TQVLRecordBitmap::GetRecordIDByRecNo(int64_t RecNo) const {
    const int64_t count = GetRecordCount();
    if (RecNo < 1 || RecNo > count) {
        // The message carries the zero-based number, so RecNo 0 is reported as -1; the smallest
        // int64_t is passed unchanged because subtracting 1 would overflow.
        const int64_t itemNo = RecNo == std::numeric_limits<int64_t>::min() ? RecNo : RecNo - 1;
        throw EQVLException(11326, msg::RecordMapInvalidItemNumber, {itemNo, count});
    }
    return FVisibleRecords[static_cast<int32_t>(RecNo - 1)];
}

// Outcomes other than grrOK leave RecordID and FLastPosition untouched, so a walk that hits an end
// can turn round from the record it stands on.
void TQVLRecordBitmap::GetRecord(TQVLNavigationInfo& NavigationInfo) const {
    const TQVLRecordIDArray& a = FVisibleRecords;
    TQVLGetRecordResult& result = NavigationInfo.GetRecordResult;
    if (!FActive) {
        result = grrError;
        return;
    }
    // An empty set reports grrEOF whatever the mode, grmPrior included.
    if (a.ItemCount == 0) {
        result = grrEOF;
        return;
    }
    const TQVLGetRecordMode mode = NavigationInfo.GetRecordMode;
    if (NavigationInfo.FirstPosition) {
        if (mode == grmNext) {
            NavigationInfo.RecordID = a[0];
            FLastPosition = 0;
            result = grrOK;
        } else {
            result = mode == grmPrior ? grrBOF : grrError;
        }
        return;
    }
    if (NavigationInfo.LastPosition) {
        if (mode == grmPrior) {
            NavigationInfo.RecordID = a[a.ItemCount - 1];
            FLastPosition = a.ItemCount - 1;
            result = grrOK;
        } else {
            result = mode == grmNext ? grrEOF : grrError;
        }
        return;
    }
    const TQVLRecordID& current = NavigationInfo.RecordID;
    const int32_t last = FLastPosition;
    // The hint counts only if it lies within the array and still holds the current id; after a
    // deletion in front of it the entry differs and the search runs.
    const int32_t i = last >= 0 && last < a.ItemCount && a[last].PageNo == current.PageNo &&
                              a[last].PageItemNo == current.PageItemNo
                          ? last
                          : a.FindRecordByID(current);
    if (i < 0) {
        result = grrError;
        return;
    }
    switch (mode) {
    case grmCurrent:
        FLastPosition = i;
        result = grrOK;
        break;
    case grmNext:
        if (i + 1 >= a.ItemCount) {
            result = grrEOF;
        } else {
            NavigationInfo.RecordID = a[i + 1];
            FLastPosition = i + 1;
            result = grrOK;
        }
        break;
    case grmPrior:
        if (i == 0) {
            result = grrBOF;
        } else {
            NavigationInfo.RecordID = a[i - 1];
            FLastPosition = i - 1;
            result = grrOK;
        }
        break;
    default:
        result = grrError;
        break;
    }
}

} // namespace qvl
