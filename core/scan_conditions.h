// Scan search conditions: what the record search hands between the expression evaluator and the
// indexes. A condition either carries a whole expression, or is an index condition (an index, a
// comparison and a key record buffer holding the key values).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/expression.h"
#include "core/shared_types.h"

namespace qvl {

class TQVLScanSearchCondition {
public:
    TQVLSearchCondition Condition = scNone;
    uint8_t* KeyRecordBuffer = nullptr;   // not owned
    int32_t KeyFieldCount = 0;            // leading index fields the key has
    int32_t IndexID = -1;                 // -1: no index
    TQVLSearchExpression* Expression = nullptr; // not owned; none for an index condition

    // Copies the five fields (the references, not what they refer to).
    void Assign(const TQVLScanSearchCondition& Source);
};

// One comparison taken out of an expression as an index condition. The key buffer is freed with
// FreeKeyBuffer (the allocator's own release), and so is the all-NULL key of the bound that keeps
// NULL keys out of a range open towards them (nil when the comparison needs none). An entry freed
// without being returned to its expression frees its key buffers and its node.
struct TQVLExtractedConditionInfo {
    void* KeyBuffer = nullptr;
    void* NullBoundKeyBuffer = nullptr;
    void (*FreeKeyBuffer)(void*) = nullptr;
    TQVLSearchExpressionNode* Node = nullptr;
    TQVLSearchExpression* Expression = nullptr;

    TQVLExtractedConditionInfo() = default;
    TQVLExtractedConditionInfo(const TQVLExtractedConditionInfo&) = delete;
    TQVLExtractedConditionInfo& operator=(const TQVLExtractedConditionInfo&) = delete;
    ~TQVLExtractedConditionInfo();

    void ReleaseKeyBuffer() noexcept;
};
using TQVLExtractedConditionsInfo = std::vector<std::unique_ptr<TQVLExtractedConditionInfo>>;

class TQVLScanSearchConditionArray {
public:
    std::vector<std::unique_ptr<TQVLScanSearchCondition>> Items; // owned conditions

    int32_t Count() const noexcept { return static_cast<int32_t>(Items.size()); }

    // Appends a condition that carries a whole expression.
    void AddExpression(TQVLSearchExpression* Expression);
    // Appends a copy of an index condition; 10388 when it has neither an expression nor an index.
    void AddCondition(const TQVLScanSearchCondition& ScanSearchCondition);
    // Makes a copy of the condition the only one, in the first item's place when there is one
    // (a list kept for a repeated look-up allocates nothing once it held a condition); 10388 as
    // AddCondition.
    void SetOnlyCondition(const TQVLScanSearchCondition& ScanSearchCondition);
    // Frees the condition at ItemNo and closes the gap; 10413 outside the array, 10414 when the
    // slot is empty.
    void Delete(int32_t ItemNo);
    // Lets every expression condition take out the comparisons an index of IndexDefs can serve;
    // they are appended here as index conditions and recorded in ExtractedConditionsInfo.
    void ExtractConditionsFromExpressions(const TQVLIndexDefs* IndexDefs,
                                          TQVLExtractedConditionsInfo& ExtractedConditionsInfo);
    // Puts every recorded comparison back into its expression and frees the entries in order.
    // An entry without expression, node or key buffer raises 20060, 20061 or 20062; the entries
    // handled before it are gone from the list, the rest stay in it.
    void ReturnConditionsToExpressions(TQVLExtractedConditionsInfo& ExtractedConditionsInfo);
};

} // namespace qvl
