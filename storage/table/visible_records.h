// A cursor's visible-record set: the ids of exactly the records a restricted cursor shows (by a
// filter, a range or a search result), in the order it shows them, with navigation and record
// numbers over them. It belongs to one cursor and does not lock.
#pragma once

#include <cstdint>

#include "core/growable_arrays.h"
#include "core/shared_types.h"

namespace qvl {

class TQVLTableDataLink;

class TQVLRecordBitmap {
public:
    // 10425 without table data. The set starts empty, inactive, not indexed, not distinct.
    explicit TQVLRecordBitmap(TQVLTableDataLink* aTableData);
    TQVLRecordBitmap(const TQVLRecordBitmap&) = delete;
    TQVLRecordBitmap& operator=(const TQVLRecordBitmap&) = delete;
    // The set as the constructor leaves it, for aTableData (10425 without one): empty (its
    // storage freed), inactive, not indexed, not distinct, with the default growth steps. A
    // cursor that goes back to its table takes its set again this way instead of a new one.
    void Reset(TQVLTableDataLink* aTableData);

    TQVLRecordIDArray& VisibleRecords() noexcept { return FVisibleRecords; }
    const TQVLRecordIDArray& VisibleRecords() const noexcept { return FVisibleRecords; }
    TQVLTableDataLink* TableData() const noexcept { return FTableData; }

    bool GetActive() const noexcept { return FActive; }
    // Stores the value and clears Distinct; switching off also empties the set.
    void SetActive(bool Value);
    bool GetIndexed() const noexcept { return FIndexed; }
    void SetIndexed(bool Value) noexcept { FIndexed = Value; }
    bool GetDistinct() const noexcept { return FDistinct; }
    void SetDistinct(bool Value) noexcept { FDistinct = Value; }

    int64_t GetRecordCount() const noexcept { return FVisibleRecords.ItemCount; }
    // 1-based position of the id in the set, -1 when absent.
    int64_t GetRecNoByRecordID(const TQVLRecordID& RecordID) const;
    // The id at 1-based position RecNo; 11326 outside 1 .. count.
    TQVLRecordID GetRecordIDByRecNo(int64_t RecNo) const;
    // With Distinct every record is visible and joins the set once; otherwise membership.
    bool IsRecordVisible(const TQVLRecordID& RecordID);
    // Puts a record inserted through the cursor at the cursor's place: last, first, or right
    // after PriorRecordID (11332 when that is not in the set). The set becomes unsorted.
    void InsertVisibleRecord(const TQVLRecordID& RecordID, const TQVLRecordID& PriorRecordID,
                             bool bFirst, bool bLast);
    // Appends a visible record; while sorted, the largest id again fails with 11328.
    void ShowRecord(const TQVLRecordID& RecordID);
    // Removes a record; 11327 when it is not in the set.
    void HideRecord(const TQVLRecordID& RecordID);
    void ClearVisibleRecords();
    // Fills RecordID and GetRecordResult of NavigationInfo from the set; the caller reads the
    // record. The position flags are left as they are.
    void GetRecord(TQVLNavigationInfo& NavigationInfo) const;
    // Sizes the growth steps from the table's record count before the set is filled.
    void PrepareBitmapForActivation();
    // The table's row change count taken before the set was filled.
    uint64_t GetBuiltAtRowChange() const noexcept { return FBuiltAtRowChange; }
    void SetBuiltAtRowChange(uint64_t Value) noexcept { FBuiltAtRowChange = Value; }

private:
    TQVLRecordIDArray FVisibleRecords;
    TQVLTableDataLink* FTableData;
    bool FActive = false;
    bool FIndexed = false;
    bool FDistinct = false;
    uint64_t FBuiltAtRowChange = 0;
    // Where GetRecord left the cursor last: a walk finds its place there without a search
    // (checked against the id asked for, so any change of the set only costs the search).
    mutable int32_t FLastPosition = -1;
};

} // namespace qvl
