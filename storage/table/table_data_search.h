// The record search of the table data: the conditions of a search (a key condition, a search
// expression, the cursor's filters and range) become one list of index conditions and
// expressions; the index conditions of each index are merged into at most a start and an end
// bound, the scan that promises the fewest records is chosen, and one of four strategies runs:
// a scan in the cursor's order, a scan of the cursor's own index, or a scan of another index
// whose hits are put into record-id order or into the cursor's index order.
//
// The helpers below are the steps of TQVLTableData::FindRecord; they compare keys only through
// the table's index manager (the index's own comparison of record images).
#pragma once

#include <cstdint>

#include "core/scan_conditions.h"

namespace qvl {

class TQVLCursor;
class TQVLTableData;

enum TQVLMergeResult {
    mrKeep,    // nothing changed: both conditions stay
    mrChanged, // the first condition now stands for both
    mrEmpty    // no record can satisfy both
};

// Whether the record image satisfies the index condition (scNone never holds).
bool ConditionHolds(TQVLTableData& TableData, const TQVLScanSearchCondition& Condition,
                    const uint8_t* RecordBuffer);
// Merges B into A, two conditions of one index; nothing happens when a key buffer is nil.
TQVLMergeResult MergeConditions(TQVLTableData& TableData, TQVLScanSearchCondition& A,
                                const TQVLScanSearchCondition& B);
// Deletes index conditions that are the same as an earlier one.
void RemoveDuplicateConditions(TQVLTableData& TableData, TQVLScanSearchConditionArray& List);
// Replaces the list by its merged index conditions (grouped by index in order of first
// appearance) followed by its expressions. False when the conditions exclude each other (an
// incompatible expression included); the list is left as it was then.
bool MergeAllConditions(TQVLTableData& TableData, TQVLScanSearchConditionArray& List);
// The item numbers of the scan's start and end conditions (-1 for none), the start being the
// bound met first in the direction of the search.
void ChooseScanConditions(TQVLTableData& TableData, TQVLCursor* Cursor,
                          const TQVLScanSearchConditionArray& List, bool GoForward,
                          int32_t& StartCondition, int32_t& EndCondition);

} // namespace qvl
