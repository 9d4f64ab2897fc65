// An index serves `a BETWEEN x AND y` on its first column as it serves `a >= x AND a <= y`:
// the same two scan conditions, keys and checks, so the rows found are those the filter passes.
#pragma once

#include "core/scan_conditions.h"

namespace qvl {

class TQVLExprNode;
class TQVLIndexDef;
class TQVLSearchExpression;

// Whether Node is a BETWEEN (not NOT BETWEEN) of a field of the cursor between two key values
// that IndexDef serves through its first column: both bounds non-NULL (a NULL bound passes no
// row) and held exactly by a key of the field's type, the same case-insensitivity for text.
bool BetweenCanUseIndex(const TQVLExprNode& Node, const TQVLIndexDef* IndexDef);
// Adds the bounds as two scan conditions (the lower bound's key in the entry's key buffer, the
// upper bound's in its second buffer) and records the node in ExtractedConditionsInfo, which
// owns both buffers and, once taken out of Expression, the node.
void AddBetweenAsIndexScanConditions(TQVLExprNode& Node, TQVLScanSearchConditionArray& ScanConditions,
                                     const TQVLIndexDef* IndexDef, TQVLSearchExpression* Expression,
                                     TQVLExtractedConditionsInfo& ExtractedConditionsInfo);

} // namespace qvl
